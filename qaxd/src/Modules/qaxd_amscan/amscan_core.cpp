/*
 * Decides the action for each file event the scan module receives: allowed from the scan cache or
 * for network file systems, given FAILED on close when a container runtime's image writes into
 * container storage, or else sent to scan control. The scan runs synchronously with the caller's
 * result lent to it, or, for deferrable types while an enabled DeferredScan exists, as a copied
 * request queued on it. Global and VM configuration events, handled under m_configLock, decide
 * whether the deferred scan exists, rebuild the real-time record and re-register event sets for
 * the current hour of week. Configuration changes flush the static scan cache and ask the kernel
 * hook to purge its own.
 */
#include "amscan_core.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "amscan_config.h"
#include "deferred_scan.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_id.h"
#include "qaxd_event_records.h"
#include "qaxd_global_config.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_program.h"

// The cpu_label_level value that switches Linux real-time registration to kElSet.
#define CPU_LABEL_EL 3

// Static, so every instance shares one cache; entries are added only for realtime-profile scans
// that ended in ALLOW.
AMScanCache AmscanCore::AMScanCacheMap(10000, QAXD_LRU_CACHE_PLAIN);
// HourOfWeek reads the clock through this pointer, so it can be replaced without touching callers.
time_t (*AmscanCore::now)(time_t *) = time;
// Set once the appliance set is registered and never cleared in this file, so later VM
// configurations on that platform skip registration.
int applianceEventsRegistered = 0;

namespace {

const qaxd_dispatch_event_entry kStandardSet[] = {
    {AMSCAN_EV_RT_CLOSE, 2, 0, 0}, {AMSCAN_EV_RT_OPEN, 2, 0, 0}, {AMSCAN_EV_RT_MODIFY, 2, 0, 0},
    {AMSCAN_EV_PROC_101, 2, 0, 0}, {AMSCAN_EV_RT_1C0, 2, 0, 0},  {AMSCAN_EV_RT_1C1, 2, 1, 0},
};
// kStandardSet without RT_CLOSE and PROC_101, and with RT_1C0's third field 1 instead of 0.
const qaxd_dispatch_event_entry kElSet[] = {
    {AMSCAN_EV_RT_OPEN, 2, 0, 0},
    {AMSCAN_EV_RT_MODIFY, 2, 0, 0},
    {AMSCAN_EV_RT_1C0, 2, 1, 0},
    {AMSCAN_EV_RT_1C1, 2, 1, 0},
};
const qaxd_dispatch_event_entry kApplianceSet[] = {
    {QAXD_EVENT_DISPATCHER_VA_OPEN_PRE, 2, 0, 0},
    {QAXD_EVENT_DISPATCHER_VA_CLOSE_POST, 2, 0, 0},
};

// N comes from the array type, so the count passed always matches the set.
template <size_t N>
int Register(const qaxd_dispatch_event_entry (&set)[N])
{
    return QAXDDispatchEventRegister(QAXD_EVENT_AMSCAN, N, set);
}

template <size_t N>
int Unregister(const qaxd_dispatch_event_entry (&set)[N])
{
    // Unregistration goes by id, so only each entry's event_id is passed.
    uint32_t ids[N];
    for (size_t i = 0; i < N; i++)
        ids[i] = set[i].event_id;
    return QAXDDispatchEventUnregister(QAXD_EVENT_AMSCAN, N, ids);
}

// Only these four types may be deferred; FILE_SCAN, VA_OPEN_PRE, RT_CLOSE and RT_1C0 are always
// scanned synchronously.
bool IsDeferrable(uint32_t type)
{
    return type == AMSCAN_EV_RT_MODIFY || type == QAXD_EVENT_DISPATCHER_VA_CLOSE_POST || type == AMSCAN_EV_RT_OPEN ||
           type == AMSCAN_EV_RT_1C1;
}

} // namespace

void AMScanCacheKey::DumpAMScanCacheNode(AMScanCacheKey &, std::string &value, std::string &out)
{
    // Keeps at most the first 4095 characters of the cached value.
    out.assign(value, 0, 4095);
}

// m_deferredScanEnable -1 means no argument set it, leaving each global config's
// write_deferred_scan to decide; ParseArg may append one more path to each pair of container
// defaults.
AmscanCore::AmscanCore()
    : m_isDeferredScanConfigured(false), m_isAmEnabled(false), m_isDeferredScanActive(false), m_deferredScanEnable(-1),
      m_deferredScanWorkers(1), m_deferredScanQueueSize(16384), m_deferredScanPauseInterval(150000),
      m_deferredScanRestInterval(10000),
      m_isContainerCheckEnabled(1), m_containerImgPaths {"/usr/bin/dockerd", "/usr/bin/dockerd-current"},
      m_containerStoragePaths {"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/"}, m_rtscanConfig(nullptr),
      m_cpuLabelCode(1)
{}

AmscanCore::~AmscanCore()
{
    {
        // A copy of the pointer held by a caller of ActiveDeferredScan keeps the object alive
        // after this reset until that copy is released.
        ScopeLock lock(&m_configLock);
        m_deferredScan.reset(); // wakes and joins its workers, releases queued events
    }
    // The cache is static, so destroying any instance empties it for all.
    FlushScanCache();
    AmscanConfigFree(m_rtscanConfig);
}

void AmscanCore::StopDeferScan()
{
    // The pointer is copied under the lock and used outside it, so stopping does not hold
    // m_configLock.
    std::shared_ptr<DeferredScan> ds = ActiveDeferredScan();
    if (ds)
        ds->StopDeferScan();
}

std::shared_ptr<DeferredScan> AmscanCore::ActiveDeferredScan()
{
    ScopeLock lock(&m_configLock);
    return m_deferredScan;
}

// ---------------------------------------------------------------- arguments

void AmscanCore::ParseArg(const char *args)
{
    if (!args)
        return;
    // args longer than 511 characters are cut by snprintf, and strtok_r splits the copy in place.
    // For "deferred_scan_workers=4,containerImg=/opt/rt" workers becomes 4 and /opt/rt joins the
    // image paths.
    char buf[512];
    (void)snprintf(buf, sizeof buf, "%s", args);
    std::string img, storage;
    char *save = nullptr;
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(tok, '=');
        if (!eq || eq == tok || eq[1] == '\0' || eq[1] == '=')
            break; // a token without key or value ends the list
        *eq = '\0';
        char *value = eq + 1;
        // A second '=' ends the value, so "k=v=w" reads v.
        char *end = strchr(value, '=');
        if (end)
            *end = '\0';
        const char *key = tok;
        // Unknown keys are skipped, a repeated key keeps its last value, and strtoul turns
        // non-numeric text into 0.
        if (!strcmp(key, "deferred_scan_enable"))
            m_deferredScanEnable = (int64_t)strtoul(value, nullptr, 10);
        else if (!strcmp(key, "deferred_scan_workers"))
            m_deferredScanWorkers = strtoul(value, nullptr, 10);
        else if (!strcmp(key, "deferred_scan_queue_size"))
            m_deferredScanQueueSize = strtoul(value, nullptr, 10);
        else if (!strcmp(key, "_deferred_scan_pause_interval"))
            m_deferredScanPauseInterval = strtoul(value, nullptr, 10);
        else if (!strcmp(key, "_deferred_scan_rest_interval"))
            m_deferredScanRestInterval = strtoul(value, nullptr, 10);
        else if (!strcmp(key, "containerImg"))
            img = value;
        else if (!strcmp(key, "containerStorage"))
            storage = value;
        else if (!strcmp(key, "isContainerCheckEnabled"))
            m_isContainerCheckEnabled = (int64_t)strtoul(value, nullptr, 10);
    }
    // Extra paths are added to the defaults rather than replacing them, and only the last
    // containerImg and containerStorage count.
    if (!img.empty())
        m_containerImgPaths.push_back(img);
    if (!storage.empty())
        m_containerStoragePaths.push_back(storage);
    QAXD_LOG_NOTICE("deferred_scan_enable=%ld", (long)m_deferredScanEnable);
    QAXD_LOG_NOTICE("deferred_scan_workers=%lu", (unsigned long)m_deferredScanWorkers);
    QAXD_LOG_NOTICE("deferred_scan_queue_size=%lu", (unsigned long)m_deferredScanQueueSize);
    QAXD_LOG_NOTICE("_deferred_scan_pause_interval=%lu", (unsigned long)m_deferredScanPauseInterval);
    QAXD_LOG_NOTICE("_deferred_scan_rest_interval=%lu", (unsigned long)m_deferredScanRestInterval);
    QAXD_LOG_NOTICE("isContainerCheckEnabled=%ld", (long)m_isContainerCheckEnabled);
    QAXD_LOG_NOTICE("containerImg=%s", img.c_str());
    QAXD_LOG_NOTICE("containerStorage=%s", storage.c_str());
}

// ---------------------------------------------------------------- the scan cache

bool AmscanCore::IsEventInScanCache(qaxd_event_t *event, const char *path, uint64_t size, uint64_t mtime,
                                    uint64_t ctime)
{
    // While qaxd_running_on_kzva is set the cache is neither read here nor filled in
    // UpdateScanCacheByEvent.
    if (!event || qaxd_running_on_kzva)
        return false;
    AMScanCacheKey key;
    key.GenerateCacheKey(path, size, mtime, ctime);
    if (!AMScanCacheMap.IsCacheExist(key))
        return false;
    QAXD_LOG_DEBUG("[AMSCAN] Hit AMRT cache, skip scanning, target=%s", path ? path : "");
    return true;
}

void AmscanCore::UpdateScanCacheByEvent(qaxd_event_t *event, const qaxd_scan_request *request)
{
    if (!event || qaxd_running_on_kzva || !request || request->profile_type != QAXD_SCAN_PROFILE_REALTIME)
        return;
    const EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    // Only ALLOW verdicts are cached, so blocked or failed files are scanned again next time.
    if (!result || result->action != QAXD_DISPATCH_ACTION_ALLOW)
        return;
    AMScanCacheKey key;
    key.GenerateCacheKey(request->target, request->target_size, request->mtime_ns, request->ctime_ns);
    AMScanCacheMap.AddCacheNode(key, key.path, AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
    QAXD_LOG_DEBUG("[AMSCAN] Add AMRT cache, target=%s", key.path.c_str());
}

bool AmscanCore::IsMatchContainerProcessImagePath(const char *image) const
{
    // Image paths must match exactly, whereas storage paths match as prefixes:
    // "/var/lib/docker/overlay2/ab" matches the overlay2 entry but not "/var/lib/docker/overlay/".
    for (const std::string &p : m_containerImgPaths)
        if (p == image)
            return true;
    return false;
}

bool AmscanCore::IsMatchContainerStoragePath(const char *path) const
{
    for (const std::string &p : m_containerStoragePaths)
        if (strncmp(path, p.c_str(), p.size()) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------- events

void AmscanCore::SetAction(qaxd_event_t *event, uint32_t action)
{
    // A missing result is logged apart from one dispatch_result does not return as a file-scan
    // result.
    if (!event->result) {
        QAXD_LOG_ERR("[AMSCAN] SetAction to a NULL recv_data");
        return;
    }
    EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    if (!result) {
        QAXD_LOG_ERR("[AMSCAN]  SetAction to an invalid event dispatch result");
        return;
    }
    result->action = action;
}

int AmscanCore::RecvEvent(qaxd_event_t *event, void **, unsigned long *)
{
    // Scan and real-time events return 0 whatever the scan decided, since the verdict travels in
    // the event's result; only the config handlers and metrics report failure.
    if (!event) {
        QAXD_LOG_ERR("[AMSCAN] Receive null event");
        return -1;
    }
    switch (event->type) {
    case QAXD_EVENT_DISPATCHER_FILE_SCAN:
    case QAXD_EVENT_DISPATCHER_VA_OPEN_PRE:
    case QAXD_EVENT_DISPATCHER_VA_CLOSE_POST:
        // A payload payload_as does not return leaves the event unscanned and still returns 0.
        if (auto *request = qaxd::payload_as<qaxd_scan_request>(event))
            DoScan(event, request);
        return 0;
    case AMSCAN_EV_RT_OPEN:
    case AMSCAN_EV_RT_CLOSE:
    case AMSCAN_EV_RT_MODIFY:
    case AMSCAN_EV_RT_1C0:
    case AMSCAN_EV_RT_1C1: RealtimeDecision(event); return 0;
    case AMSCAN_EV_PROC_101:
    case QAXD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK:
    case AMSCAN_MS_SYNC: return 0;
    case QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG: return HandleGlobalConfig(event) == 0 ? 0 : -1;
    case QAXD_EVENT_DISPATCHER_VM_CONFIG: return HandleVMConfig(event) == 0 ? 0 : -1;
    // Cached ALLOW verdicts were reached with the previous patterns, so both caches are emptied.
    case QAXD_EVENT_DISPATCHER_PATTERN_UPDATE:
        FlushScanCache();
        SendKernelCachePurgeEvent();
        QAXD_LOG_DEBUG("[AMSCAN] Flush AMRT cache due to pattern update");
        return 0;
    case QAXD_EVENT_DISPATCHER_GET_METRICS: return HandleMetrics(event);
    default: QAXD_LOG_INFO("[AMSCAN] Unsupported event type"); return 0;
    }
}

void AmscanCore::RealtimeDecision(qaxd_event_t *event)
{
    auto *fc = qaxd::payload_as<qaxd_file_common_t>(event);
    if (!fc || !fc->scan_request)
        return;
    qaxd_scan_request *r = fc->scan_request;
    // Tried only on close events while the container check is enabled and bit 0 of flag_bytes[1]
    // is clear; process image and target must both be present.
    if (event->type == AMSCAN_EV_RT_CLOSE && m_isContainerCheckEnabled && !(fc->common.flag_bytes[1] & 1)) {
        QAXD_LOG_DEBUG("proc_img_path:\"%s\", target:\"%s\"", r->proc_img_path ? r->proc_img_path : "",
                       r->target ? r->target : "");
        if (r->proc_img_path && r->target && IsMatchContainerProcessImagePath(r->proc_img_path) &&
            IsMatchContainerStoragePath(r->target)) {
            QAXD_LOG_DEBUG("Exclude container file path:\"%s\"", r->target);
            SetAction(event, QAXD_DISPATCH_ACTION_FAILED);
            return;
        }
    }
    // Copied before any cache check or scan, so every request sent carries the header's ioplugin.
    r->ioplugin = fc->common.ioplugin; // the header keeps ownership
    if (!qaxd_running_on_kzva && IsEventInScanCache(event, r->target, r->target_size, r->mtime_ns, r->ctime_ns)) {
        SetAction(event, QAXD_DISPATCH_ACTION_ALLOW);
        return;
    }
    // Network file systems are allowed without scanning and without a cache entry.
    if (r->fs_kind == QAXD_FS_KIND_NETWORK) {
        SetAction(event, QAXD_DISPATCH_ACTION_ALLOW);
        return;
    }
    DoScan(event, r);
}

int AmscanCore::DoScan(qaxd_event_t *event, qaxd_scan_request *request)
{
    QAXD_LOG_DEBUG("[AMSCAN] Get AM scan request");
    // The request stays the caller's: lent for the send.
    qaxd::Event scan(qaxd::Module::ScanControl, qaxd::Module::FileScan, QAXD_EVENT_SCANENGINE_SCAN_SYNC,
                     qaxd::lent(request, sizeof(*request), qaxd_event_free_scan_request));
    // Without a scan event the caller's action becomes FAILED and -1 is returned, the only failure
    // DoScan reports.
    if (!scan) {
        QAXD_LOG_ERR("[AMSCAN] Failed to allocate scan event");
        SetAction(event, QAXD_DISPATCH_ACTION_FAILED);
        return -1;
    }
    // Deferrable types leave here only while an enabled DeferredScan exists; otherwise they fall
    // through to the synchronous scan.
    if (IsDeferrable(event->type)) {
        std::shared_ptr<DeferredScan> ds = ActiveDeferredScan();
        if (ds && ds->IsEnable())
            return SendToDeferScan(event, std::move(scan), request, ds.get());
    }
    // Lent too: scan control's verdict lands in the caller's result.
    scan.set_result(qaxd::lent(event->result, event->result_size, event->result_destructor));
    // Blocks until scan control answers; the cache is then updated from the same lent result, so
    // only an ALLOW verdict is remembered.
    scan.send_sync();
    UpdateScanCacheByEvent(scan.get(), request);
    return 0;
}

int AmscanCore::SendToDeferScan(qaxd_event_t *event, qaxd::Event scan, qaxd_scan_request *request,
                                DeferredScan *deferred)
{
    // Set first, so the caller's event carries FAILED on every path below, queued or dropped; the
    // queued scan gets a result record of its own.
    SetAction(event, QAXD_DISPATCH_ACTION_FAILED);

    // The executor answers with a copy of the request that the deferred scan can keep.
    qaxd::Event dup = qaxd::send_for_result(qaxd::Module::Executor, qaxd::Module::FileScan,
                                            QAXD_EVENT_RTSCAN_DUP_SCAN_REQUEST, qaxd::lent(request, sizeof(*request)));
    // The caller's request is only lent for this call, so the executor's copy, taken out before
    // that event is released, is what the queued scan can own.
    auto *copy = static_cast<qaxd_scan_request *>(dup.take_result());
    dup.reset();
    // If the copy or its result record is missing, the copy is released and the event dropped; 0
    // is still returned.
    EventDispatchResult *result = copy ? EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN) : nullptr;
    if (!result) {
        qaxd_event_free_scan_request(copy);
        QAXD_LOG_ERR("[AMSCAN] Failed to allocate duplicated scan request data");
        return 0;
    }
    copy->option |= QAXD_SCAN_OPT_ASYNC;
    // The lent payload set in DoScan is replaced by records the scan event owns, each with its
    // free function.
    scan.set_payload(qaxd::owned_record(copy, qaxd_event_free_scan_request));
    scan.set_result(qaxd::owned_record(result, EventDispatchResultFree));

    qaxd_event_t *queued = scan.release(); // the queue takes the reference
    int rc = deferred->Enqueue(queued);
    if (rc != 0)
        scan = qaxd::Event(queued); // not queued: let go below
    switch (rc) {
    case 0: QAXD_LOG_DEBUG("[AMSCAN] enqueued: %s", request->target ? request->target : ""); return 0;
    case -1: QAXD_LOG_NOTICE("[AMSCAN] out of memory, drop a new event"); break;
    case -2: QAXD_LOG_INFO("[AMSCAN] drop duplicated events"); break;
    case -3: QAXD_LOG_NOTICE("[AMSCAN] deferred queue is full, drop a new event"); break;
    default: QAXD_LOG_ERR("[AMSCAN] Unknown error while pushing in deferred scan queue"); break;
    }
    return 0;
}

int AmscanCore::HandleMetrics(qaxd_event_t *event)
{
    QAXD_LOG_DEBUG("[AMSCAN] Received QAXD_EVENT_DISPATCHER_GET_METRICS event");
    EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_METRICS);
    if (!result || !result->data) {
        QAXD_LOG_ERR("[AMSCAN] Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    // Deferred scan figures go into the rtscan block of the caller's metrics result; with no
    // deferred scan the block is untouched except the reserved words, and a GetMetrics error is
    // only logged.
    EventDispatchRtscanMetrics *block = &static_cast<EventDispatchResultMetrics *>(result->data)->rtscan;
    std::shared_ptr<DeferredScan> ds = ActiveDeferredScan();
    if (ds) {
        int rc = ds->GetMetrics(block);
        if (rc != 0)
            QAXD_LOG_ERR("[AMSCAN] Get Deferred Scan Metrics failed: rc=%d", rc);
    }
    block->reserved[0] = 0;
    block->reserved[1] = 0;
    return 0;
}

// ---------------------------------------------------------------- configuration

bool AmscanCore::CreateDeferredScan()
{
    // Only bad_alloc becomes false; any other exception from DeferredScan's constructor reaches
    // the caller.
    try {
        m_deferredScan = std::make_shared<DeferredScan>(m_deferredScanWorkers, m_deferredScanQueueSize,
                                                        m_deferredScanPauseInterval, m_deferredScanRestInterval);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

int AmscanCore::HandleGlobalConfig(qaxd_event_t *event)
{
    ScopeLock lock(&m_configLock);
    const auto *g = qaxd::payload_as<const qaxd_global_config>(event);
    if (!g)
        return -1;
    // Levels 2 and 3 are kept; any other level becomes 1.
    m_cpuLabelCode = g->cpu_label_level == 2 || g->cpu_label_level == 3 ? g->cpu_label_level : 1;
    QAXD_LOG_DEBUG("HandleGlobalConfig, gCpuUsage = %d", (int)m_cpuLabelCode);
    m_isAmEnabled = (g->features & QAXD_FEATURE_AM) != 0;
    QAXD_LOG_DEBUG("HandleGlobalConfig, AM feature = %d", m_isAmEnabled ? 1 : 0);
    // A deferred_scan_enable argument overrides the payload's write_deferred_scan; argument 0
    // keeps the deferred scan off whatever the payload says.
    long e = m_deferredScanEnable >= 0 ? (long)m_deferredScanEnable : (g->write_deferred_scan ? 1 : 0);
    QAXD_LOG_DEBUG("HandleGlobalConfig, Deferred Scan = %ld", e);
    bool on = e != 0;
    bool off = !on || qaxd_running_on_kzva;
    bool created = true;
    // Trace with AM on: e = 1 first creates the DeferredScan and marks it configured and active, a
    // later e = 0 resets it, a later e = 1 creates a new one, and turning AM off resets it and
    // clears configured. With qaxd_running_on_kzva set, off is always true, so no DeferredScan is
    // created.
    if (m_isDeferredScanConfigured) {
        if (!m_isAmEnabled) {
            m_isDeferredScanConfigured = false;
            m_deferredScan.reset();
            m_isDeferredScanActive = false;
        } else if (on == m_isDeferredScanActive) {
            // nothing changes
        } else if (off) {
            m_deferredScan.reset();
            m_isDeferredScanActive = false;
        } else if (m_deferredScan) {
            m_isDeferredScanActive = true;
        } else {
            created = CreateDeferredScan();
            m_isDeferredScanActive = created;
        }
    } else if (m_isAmEnabled) {
        if (off) {
            m_isDeferredScanActive = false;
        } else if (m_deferredScan) {
            m_isDeferredScanActive = true;
        } else {
            created = CreateDeferredScan();
            m_isDeferredScanActive = created;
        }
        if (created)
            m_isDeferredScanConfigured = true;
    }
    // A failed creation returns before the caches are flushed and, on a first configuration,
    // leaves m_isDeferredScanConfigured false so the next config tries again.
    if (!created) {
        QAXD_LOG_ERR("[AMSCAN] Failed to init Deferred Scan");
        return -1;
    }
    // Runs on every successful global config, even when nothing changed.
    FlushScanCache();
    SendKernelCachePurgeEvent();
    return 0;
}

int AmscanCore::HourOfWeek()
{
    time_t t = now(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    // tm_wday counts from Sunday as 0, so Tuesday 13:00 local time gives 13 + 24 * 2 = 61; the
    // range is 0 to 167.
    return tm.tm_hour + 24 * tm.tm_wday;
}

// False while no real-time record exists, as after a VM config that failed to parse.
bool AmscanCore::RealtimeAppliesNow() const { return m_rtscanConfig && m_rtscanConfig->rts_idx[HourOfWeek()] >= 0; }

int AmscanCore::HandleVMConfig(qaxd_event_t *event)
{
    // Flushed before the lock is taken and before parsing, so even a failed VM config empties both
    // caches.
    FlushScanCache();
    SendKernelCachePurgeEvent();
    ScopeLock lock(&m_configLock);
    // The old record goes first, so a failure leaves m_rtscanConfig NULL and returns before events
    // are re-registered or status sent.
    AmscanConfigFree(m_rtscanConfig);
    m_rtscanConfig = nullptr;
    const auto *vm = qaxd::payload_as<const qaxd_vm_config>(event);
    if (vm)
        m_rtscanConfig = AmscanConfigGenerateFromVMConfig(vm);
    if (!m_rtscanConfig) {
        QAXD_LOG_ERR("[AMSCAN] Failed to parse am config from VM config");
        return -1;
    }
    AmscanConfigDump(m_rtscanConfig);
    RegisterEvents();
    SendRealtimeStatus();
    return 0;
}

void AmscanCore::RegisterEvents()
{
    // The appliance set is registered once, whatever the AM flag or hour.
    if (qaxd_running_platform == KZA_RUNNING_PLATFORM_VA) {
        if (applianceEventsRegistered) {
            QAXD_LOG_INFO("[AMSCAN] KZVA AmscanCore::RegisterEvents() (done)");
            return;
        }
        applianceEventsRegistered = 1;
        QAXD_LOG_WARN("[AMSCAN] Register realtime events for KZVA %d", 1);
        Register(kApplianceSet);
        return;
    }
    if (!m_isAmEnabled)
        return;
    QAXD_LOG_DEBUG("[AMSCAN] Am is enabled");
    bool linux = qaxd_running_platform == KZA_RUNNING_PLATFORM_LINUX;
    // Registration follows the hour of week at the time of the VM config; on Linux with label EL
    // the standard set is withdrawn before the EL set is added, and other platforms register
    // nothing here.
    if (RealtimeAppliesNow()) {
        QAXD_LOG_DEBUG("[AMSCAN] Register realtime events");
        if (linux && m_cpuLabelCode == CPU_LABEL_EL) {
            QAXD_LOG_DEBUG("[AMSCAN] Register realtime events for Cpu Label EL");
            Unregister(kStandardSet);
            Register(kElSet);
        } else if (linux) {
            Register(kStandardSet);
        }
    } else if (linux) {
        // The set withdrawn is chosen by the current label.
        if (m_cpuLabelCode == CPU_LABEL_EL)
            Unregister(kElSet);
        else
            Unregister(kStandardSet);
    }
}

void AmscanCore::SendRealtimeStatus()
{
    if (qaxd_running_platform != KZA_RUNNING_PLATFORM_LINUX) {
        QAXD_LOG_INFO("[AMSCAN] qaxd_running_platform (%d) != KZA_RUNNING_PLATFORM_LINUX and skip  "
                      "AmscanCore::SendRealtimeStatus()",
                      (int)qaxd_running_platform);
        return;
    }
    // Built as OFF and switched to ON only when the current hour has a real-time index; sent
    // asynchronously, with a failure only logged.
    qaxd::Event ev(qaxd::Module::Dispatcher, qaxd::Module::FileScan, QAXD_EVENT_DISPATCHER_AM_RTSCAN_OFF);
    if (!ev)
        return;
    if (RealtimeAppliesNow()) {
        ev->type = QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON;
        QAXD_LOG_INFO("[AMSCAN] AM Realtime Enabled.");
    } else {
        QAXD_LOG_INFO("[AMSCAN] AM Realtime Disabled.");
    }
    if (ev.send_async() != 0)
        QAXD_LOG_ERR("[AMSCAN] Send AM realtime status error.");
}

void AmscanCore::SendKernelCachePurgeEvent()
{
    // Sent synchronously; a failed allocation skips the send silently and a failed send is only
    // logged.
    qaxd::Event ev(qaxd::Module::KernelHook, qaxd::Module::FileScan, AMSCAN_EV_KERNEL_CACHE_PURGE);
    if (ev && ev.send_sync() != 0)
        QAXD_LOG_ERR("[AMSCAN] Send kernel cache purge event failed");
}
