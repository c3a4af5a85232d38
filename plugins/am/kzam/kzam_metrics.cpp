/*
 * Builds the metrics document tree that request 22 in the dispatcher fills and writes out. Each
 * class registers its scalar members as named attributes by address and its member objects as
 * children, so serialisation reads whatever the members hold at that moment. Leaf counter classes
 * take their element name at run time through initElementName, which lets one class appear under
 * many names, while container classes only wire children together. The SetMetrics-style setters
 * assign a group of values and clear each value's null mark in the same step. CMetricsEvent is the
 * root; CProviderLinuxPluginMetricsEvent adds a lookup from a dispatcher slot or a module id to
 * its per-module child.
 */
#include "kzam_metrics.h"
#include "qaxd_event_id.h"

#include <wx/strconv.h>

namespace KzaPluginAm {

namespace {

// Converts through the C library's locale conversion; a null name gives an empty element name.
wxString NarrowName(const char *name) { return name ? wxString(name, wxConvLibc) : wxString(); }

} // namespace

// A count and a time pair, registered by address like every attribute in this tree.
CMetricsItemPerf::CMetricsItemPerf() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"count", &count, 0, false);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0, false);
}

// Lets one class serve under many element names. The owner names each instance before adding it as
// a child.
void CMetricsItemPerf::initElementName(const char *name) { m_elementName = NarrowName(name); }

// Assigns both values and clears their null marks together. Setting a member directly leaves its
// mark as it was.
void CMetricsItemPerf::SetMetrics(long long c, long long time)
{
    count = c;
    totalTimeInUs = time;
    SetAttributeNull(&count, false);
    SetAttributeNull(&totalTimeInUs, false);
}

// Registers the other-namespace count and time. SetOtherNsMetrics fills them the way
// CMetricsItemPerf::SetMetrics fills its pair.
CMetricsLinuxItemPerf::CMetricsLinuxItemPerf()
{
    AddAttribute(L"otherNsCount", &otherNsCount, 0, false);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0, false);
}

void CMetricsLinuxItemPerf::SetOtherNsMetrics(long long c, long long time)
{
    otherNsCount = c;
    otherNsTotalTimeInUs = time;
    SetAttributeNull(&otherNsCount, false);
    SetAttributeNull(&otherNsTotalTimeInUs, false);
}

// Three named children. Each name is set before AddChild, so every child already carries its name
// when it is added.
CMetricsFailureItemPerf::CMetricsFailureItemPerf()
{
    accessDeny.initElementName("accessDeny");
    sharingViolation.initElementName("sharingViolation");
    fileNotExist.initElementName("fileNotExist");
    AddChild(&accessDeny);
    AddChild(&sharingViolation);
    AddChild(&fileNotExist);
}

// Six cache counters, all filled at once by SetMetrics.
CMetricsCacheItemPerf::CMetricsCacheItemPerf() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"count", &count, 0, false);
    AddAttribute(L"totalSizeInBytes", &totalSizeInBytes, 0, false);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0, false);
    AddAttribute(L"numOfCacheCheck", &numOfCacheCheck, 0, false);
    AddAttribute(L"numOfCacheDroppedItem", &numOfCacheDroppedItem, 0, false);
    AddAttribute(L"cacheHitRate", &cacheHitRate, 0, false);
}

void CMetricsCacheItemPerf::initElementName(const char *name) { m_elementName = NarrowName(name); }

// members and values are matched by index, so a new counter needs an entry at the same position in
// both arrays and a larger loop bound. Example: index 5 stores hitRate into cacheHitRate and
// clears its mark.
void CMetricsCacheItemPerf::SetMetrics(long long c, long long totalSize, long long hits, long long checks,
                                       long long dropped, long long hitRate)
{
    long long *members[] = {&count,           &totalSizeInBytes,      &numOfCacheHit,
                            &numOfCacheCheck, &numOfCacheDroppedItem, &cacheHitRate};
    long long values[] = {c, totalSize, hits, checks, dropped, hitRate};
    for (size_t i = 0; i < 6; ++i) {
        *members[i] = values[i];
        SetAttributeNull(members[i], false);
    }
}

// Nine filtering counters, filled together by SetMetrics.
CMetricsFilteringItemPerf::CMetricsFilteringItemPerf() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"activeFilteringCount", &activeFilteringCount, 0, false);
    AddAttribute(L"totalFilteredCount", &totalFilteredCount, 0, false);
    AddAttribute(L"processActTotalFilteredCount", &processActTotalFilteredCount, 0, false);
    AddAttribute(L"fileActTotalFilteredCount", &fileActTotalFilteredCount, 0, false);
    AddAttribute(L"registryActTotalFilteredCount", &registryActTotalFilteredCount, 0, false);
    AddAttribute(L"connectionActTotalFilteredCount", &connectionActTotalFilteredCount, 0, false);
    AddAttribute(L"dnsQueryActTotalFilteredCount", &dnsQueryActTotalFilteredCount, 0, false);
    AddAttribute(L"portlistenActTotalFilteredCount", &portlistenActTotalFilteredCount, 0, false);
    AddAttribute(L"userAccountActTotalFilteredCount", &userAccountActTotalFilteredCount, 0, false);
}

void CMetricsFilteringItemPerf::initElementName(const char *name) { m_elementName = NarrowName(name); }

// Uses the same index-matched tables as the cache setter, with nine entries: index 0 stores active
// into activeFilteringCount, and index 8 stores userAccount into userAccountActTotalFilteredCount.
void CMetricsFilteringItemPerf::SetMetrics(long long active, long long total, long long process, long long file,
                                           long long registry, long long connection, long long dnsQuery,
                                           long long portListen, long long userAccount)
{
    long long *members[] = {&activeFilteringCount,
                            &totalFilteredCount,
                            &processActTotalFilteredCount,
                            &fileActTotalFilteredCount,
                            &registryActTotalFilteredCount,
                            &connectionActTotalFilteredCount,
                            &dnsQueryActTotalFilteredCount,
                            &portlistenActTotalFilteredCount,
                            &userAccountActTotalFilteredCount};
    long long values[] = {active, total, process, file, registry, connection, dnsQuery, portListen, userAccount};
    for (size_t i = 0; i < 9; ++i) {
        *members[i] = values[i];
        SetAttributeNull(members[i], false);
    }
}

// Six thread-pool counters. The element name comes from the owner through initElementName, as the
// thread-pool event does for each of its pools.
CPlatformSpecifiedThreadPoolObject::CPlatformSpecifiedThreadPoolObject() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"minAllowedThreads", &minAllowedThreads, 0, false);
    AddAttribute(L"maxAllowedThreads", &maxAllowedThreads, 0, false);
    AddAttribute(L"currentThreads", &currentThreads, 0, false);
    AddAttribute(L"unprocessedDataCount", &unprocessedDataCount, 0, false);
    AddAttribute(L"totalDequeueCount", &totalDequeueCount, 0, false);
    AddAttribute(L"totalDequeueTimeInUs", &totalDequeueTimeInUs, 0, false);
}

void CPlatformSpecifiedThreadPoolObject::initElementName(const char *name) { m_elementName = NarrowName(name); }

// Maps a dispatcher slot index to a module id. The order differs from the child order: slot 4 is
// the MetaInv module and slot 5 the BM module, while BmEngine is added before MetaInv.
const uint32_t CProviderLinuxPluginMetricsEvent::kDispatcherSlotModule[7] = {
    QAXD_EVENT_AMSCAN,  QAXD_MODULE_APPCTRL, QAXD_MODULE_IM,       QAXD_MODULE_SENSOR,
    QAXD_EVENT_METAINV, QAXD_MODULE_BM,      QAXD_EVENT_PREVALENCE};

// Seven per-module children, each named after its module before it is added.
CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent()
{
    Am.initElementName("Am");
    Ac.initElementName("Ac");
    Im.initElementName("Im");
    Sensor.initElementName("Sensor");
    BmEngine.initElementName("BmEngine");
    MetaInv.initElementName("MetaInv");
    Pluvex.initElementName("Pluvex");
    AddChild(&Am);
    AddChild(&Ac);
    AddChild(&Im);
    AddChild(&Sensor);
    AddChild(&BmEngine);
    AddChild(&MetaInv);
    AddChild(&Pluvex);
}

// Maps a module id to its child; an id outside the seven cases gives nullptr.
CMetricsLinuxItemPerf *CProviderLinuxPluginMetricsEvent::ModuleChild(uint32_t moduleId)
{
    switch (moduleId) {
    case QAXD_EVENT_AMSCAN: return &Am;
    case QAXD_MODULE_APPCTRL: return &Ac;
    case QAXD_MODULE_IM: return &Im;
    case QAXD_MODULE_SENSOR: return &Sensor;
    case QAXD_MODULE_BM: return &BmEngine;
    case QAXD_EVENT_METAINV: return &MetaInv;
    case QAXD_EVENT_PREVALENCE: return &Pluvex;
    default: return nullptr;
    }
}

// Example: slot 4 reads QAXD_EVENT_METAINV and returns &MetaInv. Slot 7 or more returns nullptr
// without reading the table.
CMetricsLinuxItemPerf *CProviderLinuxPluginMetricsEvent::SlotChild(size_t slot)
{
    return slot < 7 ? ModuleChild(kDispatcherSlotModule[slot]) : nullptr;
}

// Total file-scan count and time. The success, fail and skip classes below inherit them through
// their CScanCommonMetrics base.
CScanCommonMetrics::CScanCommonMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"totalFileScanCount", &totalFileScanCount, 0, false);
    AddAttribute(L"totalFileScanTimeInUs", &totalFileScanTimeInUs, 0, false);
}

void CScanCommonMetrics::SetMetrics(long long count, long long time)
{
    totalFileScanCount = count;
    totalFileScanTimeInUs = time;
    SetAttributeNull(&totalFileScanCount, false);
    SetAttributeNull(&totalFileScanTimeInUs, false);
}

// Holds a total pair and an other-namespace pair. Each setter marks only its own pair, so the
// other pair keeps its earlier mark.
CProviderCommonMetrics::CProviderCommonMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"totalCount", &totalCount, 0, false);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0, false);
    AddAttribute(L"otherNsTotalCount", &otherNsTotalCount, 0, false);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0, false);
}

void CProviderCommonMetrics::SetMetrics(long long count, long long time)
{
    totalCount = count;
    totalTimeInUs = time;
    SetAttributeNull(&totalCount, false);
    SetAttributeNull(&totalTimeInUs, false);
}

void CProviderCommonMetrics::SetOtherNsMetrics(long long count, long long time)
{
    otherNsTotalCount = count;
    otherNsTotalTimeInUs = time;
    SetAttributeNull(&otherNsTotalCount, false);
    SetAttributeNull(&otherNsTotalTimeInUs, false);
}

// An n at or past the child count gives nullptr. The child is cast without a check, so the result
// is sound only while every child added is a CProviderLinuxPluginMetricsEvent.
CProviderLinuxPluginMetricsEvent *CProviderCommonMetrics::Event(size_t n)
{
    return n < GetChildCount() ? static_cast<CProviderLinuxPluginMetricsEvent *>(GetChild(n)) : nullptr;
}

// Feature switches registered with the two-argument AddAttribute form, unlike the counters, which
// also pass 0.
CBMConfigurationMetrics::CBMConfigurationMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"suspiciousActivityDetectionEnabled", &suspiciousActivityDetectionEnabled, false);
    AddAttribute(L"antiExploitEnabled", &antiExploitEnabled, false);
    AddAttribute(L"ransomwareDetectionEnabled", &ransomwareDetectionEnabled, false);
    AddAttribute(L"documentRecoveryEnabled", &documentRecoveryEnabled, false);
    AddAttribute(L"mivoEnabled", &mivoEnabled, false);
    AddAttribute(L"mivoReportEnabled", &mivoReportEnabled, false);
}

// Two machine-learning switches, held as a child of the real-time scan configuration.
CMLConfigurationMetrics::CMLConfigurationMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"marloFileScanEnabled", &marloFileScanEnabled, false);
    AddAttribute(L"marloBehaviorEnabled", &marloBehaviorEnabled, false);
}

// Two attributes of its own, plus the behaviour-monitor and machine-learning configurations as
// children.
CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    AddAttribute(L"scanSchedule", &scanSchedule, false);
    AddChild(&behaviorMonitor);
    AddChild(&machineLearning);
}

// Holds only the real-time scan configuration.
CScanConfigurationMetrics::CScanConfigurationMetrics() : KzaCore::XMLObject(false, true) { AddChild(&realtimeScan); }

// Besides the inherited totals, splits successes into a remote and a local child.
CMetricsFileScanSuccess::CMetricsFileScanSuccess() : CScanCommonMetrics()
{
    RemoteScanFileSuccess.initElementName("RemoteScanFileSuccess");
    AddChild(&RemoteScanFileSuccess);
    LocalScanFileSuccess.initElementName("LocalScanFileSuccess");
    AddChild(&LocalScanFileSuccess);
}

// Ten failure children, five local and five remote, each named before it is added.
CMetricsFileScanFail::CMetricsFileScanFail() : CScanCommonMetrics()
{
    LocalGetAttributeFail.initElementName("LocalGetAttributeFail");
    AddChild(&LocalGetAttributeFail);
    LocalAccessDeny.initElementName("LocalAccessDeny");
    AddChild(&LocalAccessDeny);
    LocalSharingViolation.initElementName("LocalSharingViolation");
    AddChild(&LocalSharingViolation);
    LocalFileNotExist.initElementName("LocalFileNotExist");
    AddChild(&LocalFileNotExist);
    LocalOthers.initElementName("LocalOthers");
    AddChild(&LocalOthers);
    RemoteAccessDeny.initElementName("RemoteAccessDeny");
    AddChild(&RemoteAccessDeny);
    RemoteSharingViolation.initElementName("RemoteSharingViolation");
    AddChild(&RemoteSharingViolation);
    RemoteFileNotExist.initElementName("RemoteFileNotExist");
    AddChild(&RemoteFileNotExist);
    RemoteOthers.initElementName("RemoteOthers");
    AddChild(&RemoteOthers);
    RemoteGetAttributeFail.initElementName("RemoteGetAttributeFail");
    AddChild(&RemoteGetAttributeFail);
}

// Six skip reasons as named children, on top of the inherited totals.
CMetricsFileScanSkip::CMetricsFileScanSkip() : CScanCommonMetrics()
{
    FolderExclusion.initElementName("FolderExclusion");
    AddChild(&FolderExclusion);
    ExtensionExclusion.initElementName("ExtensionExclusion");
    AddChild(&ExtensionExclusion);
    FileExclusion.initElementName("FileExclusion");
    AddChild(&FileExclusion);
    NetworkDrive.initElementName("NetworkDrive");
    AddChild(&NetworkDrive);
    ScanFileCacheHit.initElementName("ScanFileCacheHit");
    AddChild(&ScanFileCacheHit);
    Others.initElementName("Others");
    AddChild(&Others);
}

// The success, fail and skip children are added without initElementName, unlike the task counters
// in the manual and schedule events.
CRealtimeScanCommonMetricsEvent::CRealtimeScanCommonMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddChild(&ScanFileSuccess);
    AddChild(&ScanFileFail);
    AddChild(&ScanFileSkip);
}

// Three named task counters, then the same three scan-result children as the real-time event.
CManualScanCommonMetricsEvent::CManualScanCommonMetricsEvent() : KzaCore::XMLObject(false, true)
{
    ManualScanTaskComplete.initElementName("ManualScanTaskComplete");
    AddChild(&ManualScanTaskComplete);
    ManualScanTaskFail.initElementName("ManualScanTaskFail");
    AddChild(&ManualScanTaskFail);
    ManualScanTaskCreate.initElementName("ManualScanTaskCreate");
    AddChild(&ManualScanTaskCreate);
    AddChild(&ScanFileSuccess);
    AddChild(&ScanFileFail);
    AddChild(&ScanFileSkip);
}

// Mirrors the manual-scan event, with its task counters named for schedule scans.
CScheduleScanCommonMetricsEvent::CScheduleScanCommonMetricsEvent() : KzaCore::XMLObject(false, true)
{
    ScheduleScanTaskComplete.initElementName("ScheduleScanTaskComplete");
    AddChild(&ScheduleScanTaskComplete);
    ScheduleScanTaskFail.initElementName("ScheduleScanTaskFail");
    AddChild(&ScheduleScanTaskFail);
    ScheduleScanTaskCreate.initElementName("ScheduleScanTaskCreate");
    AddChild(&ScheduleScanTaskCreate);
    AddChild(&ScanFileSuccess);
    AddChild(&ScanFileFail);
    AddChild(&ScanFileSkip);
}

// Three counters and three text attributes, the latter registered with the two-argument form.
CZeapiEngineMetrics::CZeapiEngineMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"scanFlag", &scanFlag, 0, false);
    AddAttribute(L"disableReason", &disableReason, 0, false);
    AddAttribute(L"telemetryEnable", &telemetryEnable, 0, false);
    AddAttribute(L"metrics", &metrics, false);
    AddAttribute(L"telemetry", &telemetry, false);
    AddAttribute(L"psmetric", &psmetric, false);
}

CCommonZeapiMetrics::CCommonZeapiMetrics() : KzaCore::XMLObject(false, true) { AddChild(&zeapiEngine); }

// The AM subtree: the scan configuration, the real-time, manual and schedule scans, and the engine
// metrics.
CAmMetricsEvent::CAmMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddChild(&scanConfiguration);
    AddChild(&realtimeScan);
    AddChild(&manualScan);
    AddChild(&scheduleScan);
    AddChild(&zeapi);
}

// One switch and three counters for on-demand scanning.
CODScanLinuxMetricsEvent::CODScanLinuxMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"mtOdsEnabled", &mtOdsEnabled, false);
    AddAttribute(L"numOfThreadScanCount", &numOfThreadScanCount, 0, false);
    AddAttribute(L"numOfQueuedTask", &numOfQueuedTask, 0, false);
    AddAttribute(L"numOfBypassScan", &numOfBypassScan, 0, false);
}

CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddChild(&OdsScan);
}

// Three top-N attributes, registered with the two-argument form.
CTelemetryMetricsEvent::CTelemetryMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"topNScannedFiles", &topNScannedFiles, false);
    AddAttribute(L"topNBusyProcess", &topNBusyProcess, false);
    AddAttribute(L"topNDirPath", &topNDirPath, false);
}

// Twelve file-operation children on top of the inherited total and other-namespace pairs. The
// attempted and completed forms of delete, chmod, chown and rename each get their own child.
CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent() : CProviderCommonMetrics()
{
    fileCreated.initElementName("fileCreated");
    AddChild(&fileCreated);
    fileTryOpen.initElementName("fileTryOpen");
    AddChild(&fileTryOpen);
    fileOpened.initElementName("fileOpened");
    AddChild(&fileOpened);
    fileModified.initElementName("fileModified");
    AddChild(&fileModified);
    fileTryDelete.initElementName("fileTryDelete");
    AddChild(&fileTryDelete);
    fileDeleted.initElementName("fileDeleted");
    AddChild(&fileDeleted);
    fileTryChmod.initElementName("fileTryChmod");
    AddChild(&fileTryChmod);
    fileChmoded.initElementName("fileChmoded");
    AddChild(&fileChmoded);
    fileTryChown.initElementName("fileTryChown");
    AddChild(&fileTryChown);
    fileChowned.initElementName("fileChowned");
    AddChild(&fileChowned);
    fileTryRename.initElementName("fileTryRename");
    AddChild(&fileTryRename);
    fileRenamed.initElementName("fileRenamed");
    AddChild(&fileRenamed);
}

// Thirteen process-hook children, with the pre and post variants of each hook named separately.
CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent() : CProviderCommonMetrics()
{
    procCommon.initElementName("procCommon");
    AddChild(&procCommon);
    procCreatePre.initElementName("procCreatePre");
    AddChild(&procCreatePre);
    procCreatePost.initElementName("procCreatePost");
    AddChild(&procCreatePost);
    procClonePre.initElementName("procClonePre");
    AddChild(&procClonePre);
    procClonePost.initElementName("procClonePost");
    AddChild(&procClonePost);
    procTerminatePre.initElementName("procTerminatePre");
    AddChild(&procTerminatePre);
    procTerminatePost.initElementName("procTerminatePost");
    AddChild(&procTerminatePost);
    procMmapPre.initElementName("procMmapPre");
    AddChild(&procMmapPre);
    procMmapPost.initElementName("procMmapPost");
    AddChild(&procMmapPost);
    procModifyPre.initElementName("procModifyPre");
    AddChild(&procModifyPre);
    procModifyMemPre.initElementName("procModifyMemPre");
    AddChild(&procModifyMemPre);
    procModifyRegsPre.initElementName("procModifyRegsPre");
    AddChild(&procModifyRegsPre);
    procModifyProcPre.initElementName("procModifyProcPre");
    AddChild(&procModifyProcPre);
}

// Four network-hook children on top of the inherited pairs.
CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent() : CProviderCommonMetrics()
{
    netDnsQueryPre.initElementName("netDnsQueryPre");
    AddChild(&netDnsQueryPre);
    netConnectPre.initElementName("netConnectPre");
    AddChild(&netConnectPre);
    netListenPost.initElementName("netListenPost");
    AddChild(&netListenPost);
    netAcceptPost.initElementName("netAcceptPost");
    AddChild(&netAcceptPost);
}

// File, process and network providers for synchronous delivery; the async class below registers
// the same three.
CProviderLinuxSyncMetrics::CProviderLinuxSyncMetrics() : KzaCore::XMLObject(false, true)
{
    AddChild(&FileEvents);
    AddChild(&ProcessEvents);
    AddChild(&NetworkEvents);
}

CProviderLinuxAsyncMetrics::CProviderLinuxAsyncMetrics() : KzaCore::XMLObject(false, true)
{
    AddChild(&FileEvents);
    AddChild(&ProcessEvents);
    AddChild(&NetworkEvents);
}

// The sync and async provider trees side by side.
CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddChild(&Sync);
    AddChild(&Async);
}

// Process identity, memory sizes in kilobytes and restart counters, plus a CPU label in the
// two-argument form.
CPlatformSpecifiedProcessStatusMetricsEvent::CPlatformSpecifiedProcessStatusMetricsEvent()
    : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"pid", &pid, 0, false);
    AddAttribute(L"ppid", &ppid, 0, false);
    AddAttribute(L"threads", &threads, 0, false);
    AddAttribute(L"virtualMemSizeInKb", &virtualMemSizeInKb, 0, false);
    AddAttribute(L"virtualMemMaxSizeInKb", &virtualMemMaxSizeInKb, 0, false);
    AddAttribute(L"physicalMemSizeInKb", &physicalMemSizeInKb, 0, false);
    AddAttribute(L"physicalMemMaxSizeInKb", &physicalMemMaxSizeInKb, 0, false);
    AddAttribute(L"heapMemLimitSizeInKb", &heapMemLimitSizeInKb, 0, false);
    AddAttribute(L"heapMemAllocatedSizeInKb", &heapMemAllocatedSizeInKb, 0, false);
    AddAttribute(L"heapMemAllocatedMaxSizeInKb", &heapMemAllocatedMaxSizeInKb, 0, false);
    AddAttribute(L"heapMemAllocatedInUsedSizeInKb", &heapMemAllocatedInUsedSizeInKb, 0, false);
    AddAttribute(L"heapMemFreedSizeInKb", &heapMemFreedSizeInKb, 0, false);
    AddAttribute(L"outOfMemRestartCount", &outOfMemRestartCount, 0, false);
    AddAttribute(L"cmdThreadHangedRestartCount", &cmdThreadHangedRestartCount, 0, false);
    AddAttribute(L"threadPoolModeChangedRestartCount", &threadPoolModeChangedRestartCount, 0, false);
    AddAttribute(L"fdLeaksRestartCount", &fdLeaksRestartCount, 0, false);
    AddAttribute(L"cpuLabel", &cpuLabel, false);
}

// Four event counters, then six pool children, each named before it is added.
CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxConcurrentEventCount", &maxConcurrentEventCount, 0, false);
    AddAttribute(L"concurrentEventCount", &concurrentEventCount, 0, false);
    AddAttribute(L"dropEventCount", &dropEventCount, 0, false);
    AddAttribute(L"mode", &mode, 0, false);
    syncThreadPool.initElementName("syncThreadPool");
    AddChild(&syncThreadPool);
    asyncThreadPool.initElementName("asyncThreadPool");
    AddChild(&asyncThreadPool);
    singleThreadPool.initElementName("singleThreadPool");
    AddChild(&singleThreadPool);
    syncProcessThreadPool.initElementName("syncProcessThreadPool");
    AddChild(&syncProcessThreadPool);
    syncFileThreadPool.initElementName("syncFileThreadPool");
    AddChild(&syncFileThreadPool);
    asyncCommonThreadPool.initElementName("asyncCommonThreadPool");
    AddChild(&asyncCommonThreadPool);
}

// Command-thread counts, including the threads past their time-out.
CPlatformSpecifiedIPCStatusEvent::CPlatformSpecifiedIPCStatusEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"numOfActiveCmdThreads", &numOfActiveCmdThreads, 0, false);
    AddAttribute(L"numOfActiveCmdThreadsOverTimeout", &numOfActiveCmdThreadsOverTimeout, 0, false);
}

// Support and state of the real-time hook and of the fanotify path. The kernel version and the
// registered-event lists use the two-argument form.
CPlatformSpecifiedRealTimeHookEvent::CPlatformSpecifiedRealTimeHookEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"kernelVersion", &kernelVersion, false);
    AddAttribute(L"realTimeHookSupported", &realTimeHookSupported, 0, false);
    AddAttribute(L"realTimeHookEnabled", &realTimeHookEnabled, 0, false);
    AddAttribute(L"kspFound", &kspFound, 0, false);
    AddAttribute(L"realTimeHookInstalled", &realTimeHookInstalled, 0, false);
    AddAttribute(L"realTimeHookState", &realTimeHookState, 0, false);
    AddAttribute(L"realTimeHookRegEvents", &realTimeHookRegEvents, false);
    AddAttribute(L"nativeHookEnabled", &nativeHookEnabled, 0, false);
    AddAttribute(L"nativeHookFanotifySupported", &nativeHookFanotifySupported, 0, false);
    AddAttribute(L"nativeHookFanotifyInstalled", &nativeHookFanotifyInstalled, 0, false);
    AddAttribute(L"nativeHookFanotifyState", &nativeHookFanotifyState, 0, false);
    AddAttribute(L"nativeHookFanotifyRegEvents", &nativeHookFanotifyRegEvents, false);
    AddAttribute(L"driverOffline", &driverOffline, 0, false);
    AddAttribute(L"driverFallback", &driverFallback, 0, false);
}

CPlatformSpecifiedBmMetricsEvent::CPlatformSpecifiedBmMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"metricsReport", &metricsReport, false);
}

CLinuxContainerConfigMetrics::CLinuxContainerConfigMetrics() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"containerProtection", &containerProtection, 0, false);
}

// Six kernel exclusion attributes, all in the two-argument form.
CLinuxKernelExclusion::CLinuxKernelExclusion() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"file", &file, false);
    AddAttribute(L"dir", &dir, false);
    AddAttribute(L"process", &process, false);
    AddAttribute(L"fileAll", &fileAll, false);
    AddAttribute(L"dirAll", &dirAll, false);
    AddAttribute(L"processAll", &processAll, false);
}

// Groups the container and kernel-exclusion settings.
CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics() : KzaCore::XMLObject(false, true)
{
    AddChild(&Container);
    AddChild(&KernelExclusion);
}

// The Platform subtree: a name attribute and nine children.
CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"name", &name, false);
    AddChild(&AM);
    AddChild(&Telemetry);
    AddChild(&EventProvider);
    AddChild(&ProcessStatus);
    AddChild(&ThreadPoolEvent);
    AddChild(&IPCStatus);
    AddChild(&RealTimeHook);
    AddChild(&Bm);
    AddChild(&Config);
    // The system's own platform text, kept on every host the daemon runs on.
    SetName("Solaris");
}

// Decodes the text as UTF-8 and marks name as set. A null text gives an empty name that is still
// marked set.
void CPlatformSpecifiedMetricsEvent::SetName(const char *text)
{
    name = text ? wxString::FromUTF8(text) : wxString();
    SetAttributeNull(&name, false);
}

// Event, drop, filter, report and scan counters, with the engine text in the two-argument form.
CIMMetricsEvent::CIMMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"evtPostClose", &evtPostClose, 0, false);
    AddAttribute(L"evtPostRename", &evtPostRename, 0, false);
    AddAttribute(L"evtPostDelete", &evtPostDelete, 0, false);
    AddAttribute(L"evtPostCHOWN", &evtPostCHOWN, 0, false);
    AddAttribute(L"evtPostCHMOD", &evtPostCHMOD, 0, false);
    AddAttribute(L"evtQFullDropped", &evtQFullDropped, 0, false);
    AddAttribute(L"evtDedupDropped", &evtDedupDropped, 0, false);
    AddAttribute(L"filterExtension", &filterExtension, 0, false);
    AddAttribute(L"filterFolder", &filterFolder, 0, false);
    AddAttribute(L"filterExclusion", &filterExclusion, 0, false);
    AddAttribute(L"ctrlSendReport", &ctrlSendReport, 0, false);
    AddAttribute(L"ctrlSendReportError", &ctrlSendReportError, 0, false);
    AddAttribute(L"scanSuccess", &scanSuccess, 0, false);
    AddAttribute(L"scanRetries", &scanRetries, 0, false);
    AddAttribute(L"scanFailedDirs", &scanFailedDirs, 0, false);
    AddAttribute(L"imengine", &imengine, false);
}

CSensorMetricsEvent::CSensorMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"metricsReport", &metricsReport, false);
}

// Cache, file-type cache and process-table counters. The engine and process-table versions use the
// two-argument form.
CMetaInvMetricsEvent::CMetaInvMetricsEvent() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"engineVersion", &engineVersion, false);
    AddAttribute(L"numOfCacheQuery", &numOfCacheQuery, 0, false);
    AddAttribute(L"numOfCacheMiss", &numOfCacheMiss, 0, false);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0, false);
    AddAttribute(L"numOfCachePartialHit", &numOfCachePartialHit, 0, false);
    AddAttribute(L"numOfCacheOutOfDate", &numOfCacheOutOfDate, 0, false);
    AddAttribute(L"numOfCacheNodeWipeOut", &numOfCacheNodeWipeOut, 0, false);
    AddAttribute(L"numOfFileTypeCacheHit", &numOfFileTypeCacheHit, 0, false);
    AddAttribute(L"numOfFileTypeCacheMiss", &numOfFileTypeCacheMiss, 0, false);
    AddAttribute(L"numOfFileTypeCacheOutOfDate", &numOfFileTypeCacheOutOfDate, 0, false);
    AddAttribute(L"numOfFileTypeCacheNodeWipeOut", &numOfFileTypeCacheNodeWipeOut, 0, false);
    AddAttribute(L"numOfFileTypeHelpFuncCalled", &numOfFileTypeHelpFuncCalled, 0, false);
    AddAttribute(L"processTableVersion", &processTableVersion, false);
    AddAttribute(L"numOfProcessClone", &numOfProcessClone, 0, false);
    AddAttribute(L"numOfProcessCreate", &numOfProcessCreate, 0, false);
    AddAttribute(L"numOfProcessNode", &numOfProcessNode, 0, false);
    AddAttribute(L"numOfProcessQuery", &numOfProcessQuery, 0, false);
    AddAttribute(L"numOfProcessQueryMiss", &numOfProcessQueryMiss, 0, false);
    AddAttribute(L"numOfProcessMemError", &numOfProcessMemError, 0, false);
    AddAttribute(L"numOfProcessTerminateNotRecv", &numOfProcessTerminateNotRecv, 0, false);
    AddAttribute(L"numOfProcessTerminateNotFound", &numOfProcessTerminateNotFound, 0, false);
    AddAttribute(L"numOfProcessEventBypass", &numOfProcessEventBypass, 0, false);
    AddAttribute(L"numOfProcessActive", &numOfProcessActive, 0, false);
    AddAttribute(L"numOfProcessInfoTableRebuild", &numOfProcessInfoTableRebuild, 0, false);
    AddAttribute(L"numOfHelpFuncCalled", &numOfHelpFuncCalled, 0, false);
    AddAttribute(L"numOfWaitInHashCalculation", &numOfWaitInHashCalculation, 0, false);
}

// Built on CAmObject rather than directly on XMLObject. It registers inventory, import, report,
// event, decision and engine-call counters, plus the engine text.
CAcMetricsEvent::CAcMetricsEvent() : CAmObject()
{
    AddAttribute(L"inventoryBuildStatus", &inventoryBuildStatus, 0, false);
    AddAttribute(L"inventoryScanTimeStart", &inventoryScanTimeStart, 0, false);
    AddAttribute(L"inventoryScanTimeEnd", &inventoryScanTimeEnd, 0, false);
    AddAttribute(L"inventoryDriveVisited", &inventoryDriveVisited, 0, false);
    AddAttribute(L"inventoryAdsVisited", &inventoryAdsVisited, 0, false);
    AddAttribute(L"inventoryCloudFileVisited", &inventoryCloudFileVisited, 0, false);
    AddAttribute(L"inventoryFolderVisited", &inventoryFolderVisited, 0, false);
    AddAttribute(L"inventoryItemsVisited", &inventoryItemsVisited, 0, false);
    AddAttribute(L"inventoryItemsInventoried", &inventoryItemsInventoried, 0, false);
    AddAttribute(L"inventoryBytesInventoried", &inventoryBytesInventoried, 0, false);
    AddAttribute(L"inventoryAborted", &inventoryAborted, 0, false);
    AddAttribute(L"inventoryHashError", &inventoryHashError, 0, false);
    AddAttribute(L"inventoryStoreItemError", &inventoryStoreItemError, 0, false);
    AddAttribute(L"importCount", &importCount, 0, false);
    AddAttribute(L"importSuccess", &importSuccess, 0, false);
    AddAttribute(L"importFail", &importFail, 0, false);
    AddAttribute(L"inventoryReportSent", &inventoryReportSent, 0, false);
    AddAttribute(L"inventoryReportError", &inventoryReportError, 0, false);
    AddAttribute(L"eventReportSent", &eventReportSent, 0, false);
    AddAttribute(L"eventReportError", &eventReportError, 0, false);
    AddAttribute(L"eventReportDedup", &eventReportDedup, 0, false);
    AddAttribute(L"eventReportDropped", &eventReportDropped, 0, false);
    AddAttribute(L"eventReportInQueue", &eventReportInQueue, 0, false);
    AddAttribute(L"evtPreCreateProcess", &evtPreCreateProcess, 0, false);
    AddAttribute(L"evtPreCreateProcessEx", &evtPreCreateProcessEx, 0, false);
    AddAttribute(L"evtPreCreateProcessHandled", &evtPreCreateProcessHandled, 0, false);
    AddAttribute(L"evtPreMmapProcess", &evtPreMmapProcess, 0, false);
    AddAttribute(L"evtPreMmapProcessHandled", &evtPreMmapProcessHandled, 0, false);
    AddAttribute(L"evtPreCreateProcessWithCmdLine", &evtPreCreateProcessWithCmdLine, 0, false);
    AddAttribute(L"acProcessAllowCache", &acProcessAllowCache, 0, false);
    AddAttribute(L"acProcessAllowBuilding", &acProcessAllowBuilding, 0, false);
    AddAttribute(L"acProcessAllowImportingRuleset", &acProcessAllowImportingRuleset, 0, false);
    AddAttribute(L"acProcessAllow", &acProcessAllow, 0, false);
    AddAttribute(L"acProcessBlock", &acProcessBlock, 0, false);
    AddAttribute(L"acProcessBlockUnrecognized", &acProcessBlockUnrecognized, 0, false);
    AddAttribute(L"acProcessAllowUnrecognizedDetectOnly", &acProcessAllowUnrecognizedDetectOnly, 0, false);
    AddAttribute(L"acProcessErrorHash", &acProcessErrorHash, 0, false);
    AddAttribute(L"acProcessErrorSid", &acProcessErrorSid, 0, false);
    AddAttribute(L"acProcessErrorFileInfo", &acProcessErrorFileInfo, 0, false);
    AddAttribute(L"acProcessErrorLongPath", &acProcessErrorLongPath, 0, false);
    AddAttribute(L"acProcessHashCount", &acProcessHashCount, 0, false);
    AddAttribute(L"evtFilePreCreate", &evtFilePreCreate, 0, false);
    AddAttribute(L"evtFilePreCreateHandled", &evtFilePreCreateHandled, 0, false);
    AddAttribute(L"evtFilePostClose", &evtFilePostClose, 0, false);
    AddAttribute(L"evtFilePostChmod", &evtFilePostChmod, 0, false);
    AddAttribute(L"evtFileRename", &evtFileRename, 0, false);
    AddAttribute(L"evtFileCloudFileIgnore", &evtFileCloudFileIgnore, 0, false);
    AddAttribute(L"evtFileRemoteFileIgnore", &evtFileRemoteFileIgnore, 0, false);
    AddAttribute(L"evtFileCloudFileExecution", &evtFileCloudFileExecution, 0, false);
    AddAttribute(L"evtFileRemoteFileExecution", &evtFileRemoteFileExecution, 0, false);
    AddAttribute(L"evtFileNotInterestedFile", &evtFileNotInterestedFile, 0, false);
    AddAttribute(L"acFileAllowCache", &acFileAllowCache, 0, false);
    AddAttribute(L"acFileAllowBuilding", &acFileAllowBuilding, 0, false);
    AddAttribute(L"acFileAllowImportingRuleset", &acFileAllowImportingRuleset, 0, false);
    AddAttribute(L"acFileAllow", &acFileAllow, 0, false);
    AddAttribute(L"acFileBlock", &acFileBlock, 0, false);
    AddAttribute(L"acFileUnrecognizedLockdown", &acFileUnrecognizedLockdown, 0, false);
    AddAttribute(L"acFileUnrecognizedDetectOnly", &acFileUnrecognizedDetectOnly, 0, false);
    AddAttribute(L"acFileDrift", &acFileDrift, 0, false);
    AddAttribute(L"acFileErrorHash", &acFileErrorHash, 0, false);
    AddAttribute(L"acFileProcessImgPath", &acFileProcessImgPath, 0, false);
    AddAttribute(L"acFileErrorFileInfo", &acFileErrorFileInfo, 0, false);
    AddAttribute(L"acFileHashCount", &acFileHashCount, 0, false);
    AddAttribute(L"evtFilePreCreateFromContainer", &evtFilePreCreateFromContainer, 0, false);
    AddAttribute(L"evtFilePostCloseFromContainer", &evtFilePostCloseFromContainer, 0, false);
    AddAttribute(L"evtFilePostChmodFromContainer", &evtFilePostChmodFromContainer, 0, false);
    AddAttribute(L"evtFilePostRenameFromContainer", &evtFilePostRenameFromContainer, 0, false);
    AddAttribute(L"evtPreCreateProcessFromContainer", &evtPreCreateProcessFromContainer, 0, false);
    AddAttribute(L"evtPreMmapProcessFromContainer", &evtPreMmapProcessFromContainer, 0, false);
    AddAttribute(L"ctrlInterpreterMatched", &ctrlInterpreterMatched, 0, false);
    AddAttribute(L"ctrlMsiInstallationMatched", &ctrlMsiInstallationMatched, 0, false);
    AddAttribute(L"ctrlNotInFixedDriveForWL", &ctrlNotInFixedDriveForWL, 0, false);
    AddAttribute(L"ctrlDropFileEvtReportQueueFull", &ctrlDropFileEvtReportQueueFull, 0, false);
    AddAttribute(L"ctrlDropProcessEvtReportQueueFull", &ctrlDropProcessEvtReportQueueFull, 0, false);
    AddAttribute(L"acengine", &acengine, false);
    AddAttribute(L"engStart", &engStart, 0, false);
    AddAttribute(L"engStartError", &engStartError, 0, false);
    AddAttribute(L"engStop", &engStop, 0, false);
    AddAttribute(L"engStopError", &engStopError, 0, false);
    AddAttribute(L"engStoreItem", &engStoreItem, 0, false);
    AddAttribute(L"engStoreItemError", &engStoreItemError, 0, false);
    AddAttribute(L"engAppCtl", &engAppCtl, 0, false);
    AddAttribute(L"engAppCtlError", &engAppCtlError, 0, false);
    AddAttribute(L"engGetInventory", &engGetInventory, 0, false);
    AddAttribute(L"engGetInventoryError", &engGetInventoryError, 0, false);
    AddAttribute(L"engSetRuleset", &engSetRuleset, 0, false);
    AddAttribute(L"engSetRulesetError", &engSetRulesetError, 0, false);
    AddAttribute(L"engGetMetrics", &engGetMetrics, 0, false);
    AddAttribute(L"engGetMetricsError", &engGetMetricsError, 0, false);
    AddAttribute(L"engSetConfig", &engSetConfig, 0, false);
    AddAttribute(L"engSetConfigError", &engSetConfigError, 0, false);
    AddAttribute(L"engPurgeDb", &engPurgeDb, 0, false);
    AddAttribute(L"engPurgeDbError", &engPurgeDbError, 0, false);
    AddAttribute(L"engFlushDbBuffer", &engFlushDbBuffer, 0, false);
    AddAttribute(L"engFlushDbBufferError", &engFlushDbBufferError, 0, false);
    AddAttribute(L"acScanSuccess", &acScanSuccess, false);
    AddAttribute(L"acScanRetries", &acScanRetries, 0, false);
    AddAttribute(L"acScanFailedDirs", &acScanFailedDirs, 0, false);
}

// A list container for AC metrics events, built with (false, false) where the single objects pass
// (false, true).
CAcMetricsEvents::CAcMetricsEvents() : KzaCore::XMLObjectList(false, false) {}

// Root of the document that request 22 writes with ToXML. It carries the format, state and version
// attributes, timing in microseconds and seconds, and the six module subtrees.
CMetricsEvent::CMetricsEvent() : CAmObject()
{
    AddAttribute(L"formatVersion", &formatVersion, 0, false);
    AddAttribute(L"KzspState", &KzspState, 0, false);
    AddAttribute(L"version", &version, false);
    AddAttribute(L"startTimeInUs", &startTimeInUs, 0, false);
    AddAttribute(L"currentTimeInUs", &currentTimeInUs, 0, false);
    AddAttribute(L"elapsedTimeInSec", &elapsedTimeInSec, 0, false);
    AddChild(&IM);
    AddChild(&Sensor);
    AddChild(&MetaInv);
    AddChild(&AC);
    AddChild(&AM);
    AddChild(&Platform);
}

// A list container for several whole metrics documents.
CMetricsEvents::CMetricsEvents() : KzaCore::XMLObjectList(false, false) {}

} // namespace KzaPluginAm
