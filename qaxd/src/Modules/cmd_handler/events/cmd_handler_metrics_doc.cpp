// The metrics document of request 22: the modules' blocks of the get-metrics answer, the
// daemon's own figures and the command threads.
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include "cmd_handler.h"
#include "cmd_handler_metrics.h"
#include "cmd_handler_text.h"
#include "kzam_metrics.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_states.h"
#include "qaxd_time.h"

using namespace KzaPluginAm;

// Writes an attribute of an element and marks it present.
#define PUT(elem, member, value)                                                                                       \
    do {                                                                                                               \
        (elem).member = (value);                                                                                       \
        (elem).SetAttributeNull(&(elem).member, false);                                                                \
    } while (0)

namespace {

// Module of each consumer group of the dispatcher's record, in record order.
const uint32_t kGroupModule[EVENT_DISPATCHER_GROUP_TOTAL] = {
    QAXD_EVENT_AMSCAN,  QAXD_MODULE_APPCTRL, QAXD_MODULE_IM,        QAXD_MODULE_SENSOR,
    QAXD_EVENT_METAINV, QAXD_MODULE_BM,      QAXD_EVENT_PREVALENCE,
};

// Copies both pairs of figures: the count with its total time, and the other-namespace count with
// its time, each cast to long long.
void PutCounters(CMetricsLinuxItemPerf &item, const EventDispatcherMetricsCounter &c)
{
    item.SetMetrics((long long)c.count, (long long)c.totalTimeInUs);
    item.SetOtherNsMetrics((long long)c.otherNsCount, (long long)c.otherNsTotalTimeInUs);
}

// One event element: the seven consumer groups to the children of their modules, the
// eighth to the element itself.
void PutEvent(CProviderLinuxPluginMetricsEvent &event, const EventDispatcherPluginMetrics &m)
{
    // A group whose module has no child in this event element is skipped, so its counters are left
    // out of the document.
    for (int g = 0; g < EVENT_DISPATCHER_GROUP_TOTAL; ++g) {
        CMetricsLinuxItemPerf *child = event.ModuleChild(kGroupModule[g]);
        if (child)
            PutCounters(*child, m.group[g]);
    }
    // The counter at index EVENT_DISPATCHER_GROUP_TOTAL, one past the per-module groups, is
    // written to the event element itself.
    PutCounters(event, m.group[EVENT_DISPATCHER_GROUP_TOTAL]);
}

// Writes the provider's totals, then fills its event element k from events[k]. count is the fixed
// event number of that provider kind, and an index with no event element is skipped.
void PutProvider(CProviderCommonMetrics &provider, const EventDispatcherMetricsCounter &total,
                 const EventDispatcherPluginMetrics *events, size_t count)
{
    provider.SetMetrics((long long)total.count, (long long)total.totalTimeInUs);
    provider.SetOtherNsMetrics((long long)total.otherNsCount, (long long)total.otherNsTotalTimeInUs);
    for (size_t k = 0; k < count; ++k) {
        CProviderLinuxPluginMetricsEvent *event = provider.Event(k);
        if (event)
            PutEvent(*event, events[k]);
    }
}

// am_get_metrics calls this twice, once for the synchronous providers and once for the
// asynchronous ones.
void PutProviders(CProviderLinuxFileMetricsEvent &file, CProviderLinuxProcMetricsEvent &proc,
                  CProviderLinuxNetMetricsEvent &net, const EventProviderMetrics &m)
{
    PutProvider(file, m.file.total, m.file.events, EVENT_PROVIDER_FILE_EVENTS);
    PutProvider(proc, m.proc.total, m.proc.events, EVENT_PROVIDER_PROC_EVENTS);
    PutProvider(net, m.net.total, m.net.events, EVENT_PROVIDER_NET_EVENTS);
}

// Every counter is written unconditionally.
void PutIm(CIMMetricsEvent &im, const EventDispatchImMetrics &m)
{
    PUT(im, evtPostClose, m.evtPostClose);
    PUT(im, evtPostRename, m.evtPostRename);
    PUT(im, evtPostDelete, m.evtPostDelete);
    PUT(im, evtPostCHOWN, m.evtPostCHOWN);
    PUT(im, evtPostCHMOD, m.evtPostCHMOD);
    PUT(im, evtQFullDropped, m.evtQFullDropped);
    PUT(im, evtDedupDropped, m.evtDedupDropped);
    PUT(im, filterExtension, m.filterExtension);
    PUT(im, filterFolder, m.filterFolder);
    PUT(im, filterExclusion, m.filterExclusion);
    PUT(im, ctrlSendReport, m.ctrlSendReport);
    PUT(im, ctrlSendReportError, m.ctrlSendReportError);
    PUT(im, scanSuccess, m.scanSuccess);
    PUT(im, scanRetries, m.scanRetries);
    PUT(im, scanFailedDirs, m.scanFailedDirs);
    // imengine is a pointer and is written only when set, so a missing engine text leaves the
    // attribute absent rather than empty.
    if (m.imengine)
        PUT(im, imengine, cmd_handler_utf8(m.imengine));
}

void PutMetaInv(CMetaInvMetricsEvent &mi, const EventDispatchMetaInvMetrics &m)
{
    // engineVersion is a fixed-size array, so its size is passed to the conversion along with the
    // buffer; the same holds for processTableVersion.
    PUT(mi, engineVersion, cmd_handler_utf8(m.engineVersion, sizeof(m.engineVersion)));
    PUT(mi, numOfCacheQuery, m.numOfCacheQuery);
    PUT(mi, numOfCacheMiss, m.numOfCacheMiss);
    PUT(mi, numOfCacheHit, m.numOfCacheHit);
    PUT(mi, numOfCachePartialHit, m.numOfCachePartialHit);
    PUT(mi, numOfCacheOutOfDate, m.numOfCacheOutOfDate);
    PUT(mi, numOfCacheNodeWipeOut, m.numOfCacheNodeWipeOut);
    PUT(mi, numOfFileTypeCacheHit, m.numOfFileTypeCacheHit);
    PUT(mi, numOfFileTypeCacheMiss, m.numOfFileTypeCacheMiss);
    PUT(mi, numOfFileTypeCacheOutOfDate, m.numOfFileTypeCacheOutOfDate);
    PUT(mi, numOfFileTypeCacheNodeWipeOut, m.numOfFileTypeCacheNodeWipeOut);
    PUT(mi, numOfFileTypeHelpFuncCalled, m.numOfFileTypeHelpFuncCalled);
    PUT(mi, processTableVersion, cmd_handler_utf8(m.processTableVersion, sizeof(m.processTableVersion)));
    PUT(mi, numOfProcessClone, m.numOfProcessClone);
    PUT(mi, numOfProcessCreate, m.numOfProcessCreate);
    PUT(mi, numOfProcessNode, m.numOfProcessNode);
    PUT(mi, numOfProcessQuery, m.numOfProcessQuery);
    PUT(mi, numOfProcessQueryMiss, m.numOfProcessQueryMiss);
    PUT(mi, numOfProcessMemError, m.numOfProcessMemError);
    PUT(mi, numOfProcessTerminateNotRecv, m.numOfProcessTerminateNotRecv);
    PUT(mi, numOfProcessTerminateNotFound, m.numOfProcessTerminateNotFound);
    PUT(mi, numOfProcessEventBypass, m.numOfProcessEventBypass);
    PUT(mi, numOfProcessActive, m.numOfProcessActive);
    PUT(mi, numOfProcessInfoTableRebuild, m.numOfProcessInfoTableRebuild);
    PUT(mi, numOfHelpFuncCalled, m.numOfHelpFuncCalled);
    PUT(mi, numOfWaitInHashCalculation, m.numOfWaitInHashCalculation);
}

void PutSensor(CSensorMetricsEvent &sensor, const EventDispatchSensorMetrics &m)
{
    // Without a sensor report, the error is logged and every sensor attribute stays unset.
    if (!m.metricsReport) {
        QAXD_LOG_ERR("No Sensor Metrics");
        return;
    }
    QAXD_LOG_INFO("Got Sensor Metrics");
    QAXD_LOG_INFO("sensor_metrics_data: %s", m.metricsReport);
    PUT(sensor, metricsReport, cmd_handler_utf8(m.metricsReport));
}

void PutAc(CAcMetricsEvent &ac, const EventDispatchAcMetrics &m)
{
    // The build status is written as a plain int.
    PUT(ac, inventoryBuildStatus, (int)m.inventoryBuildStatus);
    PUT(ac, inventoryScanTimeStart, m.inventoryScanTimeStart);
    PUT(ac, inventoryScanTimeEnd, m.inventoryScanTimeEnd);
    // inventoryScanReserved is not reported.
    PUT(ac, inventoryDriveVisited, m.inventoryDriveVisited);
    PUT(ac, inventoryAdsVisited, m.inventoryAdsVisited);
    PUT(ac, inventoryCloudFileVisited, m.inventoryCloudFileVisited);
    PUT(ac, inventoryFolderVisited, m.inventoryFolderVisited);
    PUT(ac, inventoryItemsVisited, m.inventoryItemsVisited);
    PUT(ac, inventoryItemsInventoried, m.inventoryItemsInventoried);
    PUT(ac, inventoryBytesInventoried, m.inventoryBytesInventoried);
    PUT(ac, inventoryAborted, m.inventoryAborted);
    PUT(ac, inventoryHashError, m.inventoryHashError);
    PUT(ac, inventoryStoreItemError, m.inventoryStoreItemError);
    PUT(ac, importCount, m.importCount);
    PUT(ac, importSuccess, m.importSuccess);
    PUT(ac, importFail, m.importFail);
    PUT(ac, inventoryReportSent, m.inventoryReportSent);
    PUT(ac, inventoryReportError, m.inventoryReportError);
    PUT(ac, eventReportSent, m.eventReportSent);
    PUT(ac, eventReportError, m.eventReportError);
    PUT(ac, eventReportDedup, m.eventReportDedup);
    PUT(ac, eventReportDropped, m.eventReportDropped);
    PUT(ac, eventReportInQueue, m.eventReportInQueue);
    PUT(ac, evtPreCreateProcess, m.evtPreCreateProcess);
    PUT(ac, evtPreCreateProcessHandled, m.evtPreCreateProcessHandled);
    PUT(ac, evtPreMmapProcess, m.evtPreMmapProcess);
    PUT(ac, evtPreMmapProcessHandled, m.evtPreMmapProcessHandled);
    PUT(ac, evtPreCreateProcessWithCmdLine, m.evtPreCreateProcessWithCmdLine);
    PUT(ac, acProcessAllowCache, m.acProcessAllowCache);
    PUT(ac, acProcessAllowBuilding, m.acProcessAllowBuilding);
    PUT(ac, acProcessAllowImportingRuleset, m.acProcessAllowImportingRuleset);
    PUT(ac, acProcessErrorHash, m.acProcessErrorHash);
    PUT(ac, acProcessErrorSid, m.acProcessErrorSid);
    PUT(ac, acProcessErrorFileInfo, m.acProcessErrorFileInfo);
    PUT(ac, acProcessErrorLongPath, m.acProcessErrorLongPath);
    PUT(ac, acProcessAllow, m.acProcessAllow);
    PUT(ac, acProcessBlock, m.acProcessBlock);
    PUT(ac, acProcessAllowUnrecognizedDetectOnly, m.acProcessAllowUnrecognizedDetectOnly);
    PUT(ac, acProcessBlockUnrecognized, m.acProcessBlockUnrecognized);
    PUT(ac, evtFilePreCreate, m.evtFilePreCreate);
    PUT(ac, evtFilePreCreateHandled, m.evtFilePreCreateHandled);
    PUT(ac, evtFilePostClose, m.evtFilePostClose);
    PUT(ac, evtFilePostChmod, m.evtFilePostChmod);
    PUT(ac, evtFileRename, m.evtFileRename);
    PUT(ac, evtFileCloudFileIgnore, m.evtFileCloudFileIgnore);
    PUT(ac, evtFileRemoteFileIgnore, m.evtFileRemoteFileIgnore);
    PUT(ac, evtFileCloudFileExecution, m.evtFileCloudFileExecution);
    PUT(ac, evtFileRemoteFileExecution, m.evtFileRemoteFileExecution);
    PUT(ac, evtFileNotInterestedFile, m.evtFileNotInterestedFile);
    PUT(ac, acFileAllowCache, m.acFileAllowCache);
    PUT(ac, acFileAllowBuilding, m.acFileAllowBuilding);
    PUT(ac, acFileAllowImportingRuleset, m.acFileAllowImportingRuleset);
    PUT(ac, acFileAllow, m.acFileAllow);
    PUT(ac, acFileBlock, m.acFileBlock);
    PUT(ac, acFileUnrecognizedLockdown, m.acFileUnrecognizedLockdown);
    PUT(ac, acFileUnrecognizedDetectOnly, m.acFileUnrecognizedDetectOnly);
    PUT(ac, acFileDrift, m.acFileDrift);
    PUT(ac, acFileErrorHash, m.acFileErrorHash);
    PUT(ac, acFileProcessImgPath, m.acFileProcessImgPath);
    PUT(ac, acFileErrorFileInfo, m.acFileErrorFileInfo);
    PUT(ac, evtFilePreCreateFromContainer, m.evtFilePreCreateFromContainer);
    PUT(ac, evtFilePostCloseFromContainer, m.evtFilePostCloseFromContainer);
    PUT(ac, evtFilePostChmodFromContainer, m.evtFilePostChmodFromContainer);
    PUT(ac, evtFilePostRenameFromContainer, m.evtFilePostRenameFromContainer);
    PUT(ac, evtPreCreateProcessFromContainer, m.evtPreCreateProcessFromContainer);
    PUT(ac, evtPreMmapProcessFromContainer, m.evtPreMmapProcessFromContainer);
    PUT(ac, ctrlInterpreterMatched, m.ctrlInterpreterMatched);
    PUT(ac, ctrlMsiInstallationMatched, m.ctrlMsiInstallationMatched);
    PUT(ac, ctrlNotInFixedDriveForWL, m.ctrlNotInFixedDriveForWL);
    PUT(ac, engStart, m.engStart);
    PUT(ac, engStartError, m.engStartError);
    PUT(ac, engStop, m.engStop);
    PUT(ac, engStopError, m.engStopError);
    PUT(ac, engStoreItem, m.engStoreItem);
    PUT(ac, engStoreItemError, m.engStoreItemError);
    PUT(ac, engAppCtl, m.engAppCtl);
    PUT(ac, engAppCtlError, m.engAppCtlError);
    PUT(ac, engGetInventory, m.engGetInventory);
    PUT(ac, engGetInventoryError, m.engGetInventoryError);
    PUT(ac, engSetRuleset, m.engSetRuleset);
    PUT(ac, engSetRulesetError, m.engSetRulesetError);
    PUT(ac, engGetMetrics, m.engGetMetrics);
    PUT(ac, engGetMetricsError, m.engGetMetricsError);
    PUT(ac, engSetConfig, m.engSetConfig);
    PUT(ac, engSetConfigError, m.engSetConfigError);
    PUT(ac, engPurgeDb, m.engPurgeDb);
    PUT(ac, engPurgeDbError, m.engPurgeDbError);
    PUT(ac, engFlushDbBuffer, m.engFlushDbBuffer);
    PUT(ac, engFlushDbBufferError, m.engFlushDbBufferError);
    // Written as a boolean: any non-zero value reads as true.
    PUT(ac, acScanSuccess, m.acScanSuccess != 0);
    PUT(ac, acScanRetries, m.acScanRetries);
    PUT(ac, acScanFailedDirs, m.acScanFailedDirs);
    if (m.acengine)
        PUT(ac, acengine, cmd_handler_utf8(m.acengine));
}

// The machine-learning behaviour flag and four behaviour-monitor flags are always written as
// false. They are present but off. The remaining flags come from the dispatcher's record, with
// non-zero read as true.
void PutRtConfig(CRTScanConfigurationMetrics &rt, const EventDispatchRtConfigMetrics &m)
{
    PUT(rt.machineLearning, marloFileScanEnabled, m.marloFileScanEnabled != 0);
    PUT(rt.machineLearning, marloBehaviorEnabled, false);
    PUT(rt.behaviorMonitor, mivoEnabled, m.mivoEnabled != 0);
    PUT(rt.behaviorMonitor, mivoReportEnabled, m.mivoReportEnabled != 0);
    PUT(rt.behaviorMonitor, suspiciousActivityDetectionEnabled, false);
    PUT(rt.behaviorMonitor, antiExploitEnabled, false);
    PUT(rt.behaviorMonitor, ransomwareDetectionEnabled, false);
    PUT(rt.behaviorMonitor, documentRecoveryEnabled, false);
    PUT(rt, scanEnabled, m.scanEnabled != 0);
    // scanSchedule is a fixed-size array, so its size goes with it to the conversion.
    PUT(rt, scanSchedule, cmd_handler_utf8(m.scanSchedule, sizeof(m.scanSchedule)));
}

// Each top-N text is a pointer and is written only when set. The function takes the whole record
// because these texts are top-level members of it.
void PutTelemetry(CTelemetryMetricsEvent &t, const EventDispatchResultMetrics &m)
{
    if (m.topNScannedFiles)
        PUT(t, topNScannedFiles, cmd_handler_utf8(m.topNScannedFiles));
    if (m.topNBusyProcess)
        PUT(t, topNBusyProcess, cmd_handler_utf8(m.topNBusyProcess));
    if (m.topNDirPath)
        PUT(t, topNDirPath, cmd_handler_utf8(m.topNDirPath));
}

void PutOds(CODScanLinuxMetricsEvent &ods, const EventDispatchOdsMetrics &m)
{
    // The enabled flag becomes a boolean; the three counters are copied as they are.
    PUT(ods, mtOdsEnabled, m.mtOdsEnabled != 0);
    PUT(ods, numOfThreadScanCount, m.numOfThreadScanCount);
    PUT(ods, numOfQueuedTask, m.numOfQueuedTask);
    PUT(ods, numOfBypassScan, m.numOfBypassScan);
}

// The thread count and four heap figures are always reported as 0.
void PutProcessStatus(CPlatformSpecifiedProcessStatusMetricsEvent &ps)
{
    PUT(ps, pid, (int)getpid());
    PUT(ps, ppid, (int)getppid());
    PUT(ps, threads, 0);
    PUT(ps, heapMemAllocatedSizeInKb, 0);
    PUT(ps, heapMemAllocatedMaxSizeInKb, 0);
    PUT(ps, heapMemAllocatedInUsedSizeInKb, 0);
    PUT(ps, heapMemFreedSizeInKb, 0);
    // The limit is qaxd_mem_limit divided by 1024 and cast to int. For example, 2147483648 gives
    // 2097152.
    const int heap_limit = (int)(qaxd_mem_limit / 1024);
    PUT(ps, heapMemLimitSizeInKb, heap_limit);
    // Each sample also raises the process-wide maxima, so every metrics request can push the
    // reported maximum values up.
    cmd_handler_mem_sample mem = cmd_handler_sample_memory();
    qaxd_restart_reason_count_t restarts;
    // restarts is zeroed before the call and again when the call fails. A failure therefore
    // reports 0 for all three reasons, never values the call may have written part of.
    memset(&restarts, 0, sizeof(restarts));
    if (!QAXDStates::GetInstance()->GetRestartReasonCount(restarts)) {
        QAXD_LOG_ERR("Get restart reason count failed");
        memset(&restarts, 0, sizeof(restarts));
    }
    PUT(ps, virtualMemSizeInKb, mem.vsz_kb);
    PUT(ps, virtualMemMaxSizeInKb, mem.vsz_max_kb);
    PUT(ps, physicalMemSizeInKb, mem.rss_kb);
    PUT(ps, physicalMemMaxSizeInKb, mem.rss_max_kb);
    PUT(ps, outOfMemRestartCount, (int)restarts.oom);
    PUT(ps, cmdThreadHangedRestartCount, (int)restarts.ipc_hang);
    PUT(ps, threadPoolModeChangedRestartCount, (int)restarts.change_thread_pool);
    // The twelve values follow the attribute order, with the four heap zeros first.
    QAXD_LOG_DEBUG("[QAXD_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", 0, 0, 0, 0, heap_limit,
                   mem.vsz_kb, mem.vsz_max_kb, mem.rss_kb, mem.rss_max_kb, (int)restarts.oom, (int)restarts.ipc_hang,
                   (int)restarts.change_thread_pool);
}

// The dequeue counters are read with relaxed atomic loads. Each value is read whole, but the two
// need not come from the same moment.
void PutPool(CPlatformSpecifiedThreadPoolObject &e, GThreadPool *pool, const qaxd_event_pool_stat &stat, int min,
             int max)
{
    PUT(e, totalDequeueCount, (long long)__atomic_load_n(&stat.count, __ATOMIC_RELAXED));
    PUT(e, totalDequeueTimeInUs, (long long)__atomic_load_n(&stat.wait_us, __ATOMIC_RELAXED));
    PUT(e, minAllowedThreads, min);
    PUT(e, maxAllowedThreads, max);
    // A missing pool reports 0 for this thread figure and for its backlog, while the counters and
    // limits are still written.
    PUT(e, currentThreads, pool ? g_thread_pool_get_max_threads(pool) : 0);
    PUT(e, unprocessedDataCount, pool ? (int)g_thread_pool_unprocessed(pool) : 0);
}

void PutThreadPools(CPlatformSpecifiedThreadPoolEvent &tp, qaxd_ctx_t *ctx)
{
    PUT(tp, maxConcurrentEventCount, qaxd_max_event);
    PUT(tp, concurrentEventCount, qaxd_event_pending_count());
    PUT(tp, dropEventCount, qaxd_event_dropped_count());
    PUT(tp, mode, qaxd_thread_pool_mode);
    // Mode 1 reports the main and secondary pools with their fixed bounds. Any other mode reports
    // the three sync-process, sync-file and async-common pools, whose minimum and maximum are both
    // their configured count.
    if (qaxd_thread_pool_mode == 1) {
        PutPool(tp.syncThreadPool, ctx->main_pool, ctx->stats[QAXD_EVENT_STAT_MAIN], QAXD_EVENT_MAIN_POOL_MIN,
                QAXD_EVENT_MAIN_POOL_MAX);
        PutPool(tp.asyncThreadPool, ctx->secondary_pool, ctx->stats[QAXD_EVENT_STAT_SECONDARY],
                QAXD_EVENT_SECONDARY_POOL_MIN, QAXD_EVENT_SECONDARY_POOL_MAX);
    } else {
        PutPool(tp.syncProcessThreadPool, ctx->sync_process_pool, ctx->stats[QAXD_EVENT_STAT_SYNC_PROCESS],
                qaxd_sync_process_tp_cnt, qaxd_sync_process_tp_cnt);
        PutPool(tp.syncFileThreadPool, ctx->sync_file_pool, ctx->stats[QAXD_EVENT_STAT_SYNC_FILE],
                qaxd_sync_file_tp_cnt, qaxd_sync_file_tp_cnt);
        PutPool(tp.asyncCommonThreadPool, ctx->async_common_pool, ctx->stats[QAXD_EVENT_STAT_ASYNC_COMMON],
                qaxd_async_common_tp_cnt, qaxd_async_common_tp_cnt);
    }
    // The serial pool is reported in every mode, with 1 as both its minimum and maximum.
    PutPool(tp.singleThreadPool, ctx->serial_pool, ctx->stats[QAXD_EVENT_STAT_SERIAL], 1, 1);
}

} // namespace

// Fills doc from one synchronous get-metrics round trip to the dispatcher, then adds this
// process's own figures. It returns -1 when commands must not run, when the event or its result
// cannot be created, or when sending fails; doc is left untouched in each of these cases.
int am_get_metrics(CMetricsEvent &doc)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("am_get_metrics");
    qaxd::Event event(qaxd::Module::Dispatcher, qaxd::Module::Bridge, QAXD_EVENT_DISPATCHER_GET_METRICS);
    if (!event) {
        QAXD_LOG_ERR("Allocate event failed");
        return -1;
    }
    // The result is attached before sending so that the dispatcher can fill it. It is used only
    // while event is alive in this scope and is not freed here.
    EventDispatchResult *result = event.attach_dispatch_result(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    if (!result) {
        QAXD_LOG_ERR("Can not allocate event dispatch result for QAXD_DISPATCH_RESULT_TYPE_METRICS");
        return -1;
    }
    // Any non-zero return from send_sync fails the whole request.
    int rc = event.send_sync();
    if (rc != 0) {
        QAXD_LOG_ERR("Send event for QAXD_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
        return -1;
    }
    // A result with no data, or with data shorter than the record, counts as no record.
    const EventDispatchResultMetrics *m = result->data && result->data_size >= sizeof(EventDispatchResultMetrics)
                                              ? static_cast<const EventDispatchResultMetrics *>(result->data)
                                              : nullptr;
    // With no record the call still returns 0, and doc keeps none of its attributes set.
    if (!m)
        return 0;
    const uint64_t now_us = QAXDTimeNsToUs(QAXDTimeGetTimeStampNS());
    PUT(doc, startTimeInUs, (long long)qaxd_started_time_us);
    PUT(doc, currentTimeInUs, (long long)now_us);
    // The elapsed time is the microsecond difference converted to seconds. For example, a start
    // 90,000,000 us before now gives 90.
    PUT(doc, elapsedTimeInSec, (long long)QAXDTimeUsToSec(now_us - qaxd_started_time_us));

    PutIm(doc.IM, m->im);
    PutMetaInv(doc.MetaInv, m->metaInv);
    PutSensor(doc.Sensor, m->sensor);
    CPlatformSpecifiedProviderMetricsEvent &ep = doc.Platform.EventProvider;
    PutProviders(ep.Sync.FileEvents, ep.Sync.ProcessEvents, ep.Sync.NetworkEvents, m->syncProviders);
    PutProviders(ep.Async.FileEvents, ep.Async.ProcessEvents, ep.Async.NetworkEvents, m->asyncProviders);
    PutAc(doc.AC, m->ac);

    // Process status, thread pools and command threads come from this process rather than from the
    // record, but they are reached only when the record came back.
    PutProcessStatus(doc.Platform.ProcessStatus);
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    // Without a daemon context the thread-pool element is left unset.
    if (ctx)
        PutThreadPools(doc.Platform.ThreadPoolEvent, ctx);
    // info is zeroed so that any field the call does not write reads as 0.
    cmd_handler_ipc_info_t info;
    memset(&info, 0, sizeof(info));
    get_qaxd_ipc_cmd_thread_info(info);
    PUT(doc.Platform.IPCStatus, numOfActiveCmdThreads, (int)info.numOfActiveCmdThreads);
    PUT(doc.Platform.IPCStatus, numOfActiveCmdThreadsOverTimeout, (int)info.numOfActiveCmdThreadsOverTimeout);
    // KzspState is always reported as 0.
    PUT(doc, KzspState, 0);

    PutRtConfig(doc.AM.scanConfiguration.realtimeScan, m->rtConfig);
    PutTelemetry(doc.Platform.Telemetry, *m);
    PutOds(doc.Platform.AM.OdsScan, m->ods);
    return 0;
}
