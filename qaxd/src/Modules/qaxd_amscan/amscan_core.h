// AmscanCore: the per-file scan service. It forwards file scan requests to scan control in
// the caller's thread, answers real-time file events from its scan cache, defers
// deferrable ones to the deferred scan queue, and follows the global and VM
// configurations (registrations by platform, CPU label and hour of the week).
#pragma once

#include <memory>
#include <stdint.h>
#include <string>
#include <time.h>
#include <vector>

#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_lock.h"
#include "qaxd_lrucache.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_scan_request.h"

class DeferredScan;

// Events of the real-time and appliance file hooks the service answers.
#define AMSCAN_EV_RT_OPEN QAXD_EVENT_DISPATCHER_RT_OPEN
#define AMSCAN_EV_RT_CLOSE QAXD_EVENT_DISPATCHER_RT_CLOSE
#define AMSCAN_EV_RT_MODIFY QAXD_EVENT_DISPATCHER_RT_MODIFY
#define AMSCAN_EV_RT_1C0 QAXD_EVENT_DISPATCHER_RT_1C0
#define AMSCAN_EV_RT_1C1 QAXD_EVENT_DISPATCHER_RT_1C1
#define AMSCAN_EV_PROC_101 QAXD_EVENT_DISPATCHER_PROCESS_101
#define AMSCAN_EV_KERNEL_CACHE_PURGE QAXD_EVENT_KHOOK_KERNEL_CACHE_PURGE

// Key of one allowed file in the real-time scan cache. The change time is part of it: a
// rewritten file can be given back its size and modification time, never its change time.
struct AMScanCacheKey {
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint64_t ctime = 0;

    bool GenerateCacheKey(const char *p, uint64_t s, uint64_t m, uint64_t c)
    {
        path = p ? p : "";
        size = s;
        mtime = m;
        ctime = c;
        return true;
    }
    bool operator<(const AMScanCacheKey &o) const
    {
        if (size != o.size)
            return size < o.size;
        if (mtime != o.mtime)
            return mtime < o.mtime;
        if (ctime != o.ctime)
            return ctime < o.ctime;
        return path < o.path;
    }
    static void DumpAMScanCacheNode(AMScanCacheKey &key, std::string &value, std::string &out);
};

typedef QAXDLruCache<AMScanCacheKey, std::string> AMScanCache;

class AmscanCore {
public:
    AmscanCore();
    virtual ~AmscanCore();
    AmscanCore(const AmscanCore &) = delete;
    AmscanCore &operator=(const AmscanCore &) = delete;

    void ParseArg(const char *args);
    int RecvEvent(qaxd_event_t *event, void **result, unsigned long *len);
    void StopDeferScan();

    // The real-time scan cache, shared by every core of the loaded module.
    static AMScanCache AMScanCacheMap;
    static bool IsEventInScanCache(qaxd_event_t *event, const char *path, uint64_t size, uint64_t mtime,
                                   uint64_t ctime);
    static void UpdateScanCacheByEvent(qaxd_event_t *event, const qaxd_scan_request *request);
    static void FlushScanCache() { AMScanCacheMap.FlushCache(); }

    bool IsMatchContainerProcessImagePath(const char *image) const;
    bool IsMatchContainerStoragePath(const char *path) const;

    static void SetAction(qaxd_event_t *event, uint32_t action);

    // Clock seam for the hour of the week (local time).
    static time_t (*now)(time_t *);
    static int HourOfWeek();

    // Options, for tests and logs.
    int64_t deferredScanEnable() const { return m_deferredScanEnable; }
    uint64_t deferredScanWorkers() const { return m_deferredScanWorkers; }
    uint64_t deferredScanQueueSize() const { return m_deferredScanQueueSize; }
    const std::vector<std::string> &containerImgPaths() const { return m_containerImgPaths; }
    const std::vector<std::string> &containerStoragePaths() const { return m_containerStoragePaths; }

private:
    int DoScan(qaxd_event_t *event, qaxd_scan_request *request);
    void RealtimeDecision(qaxd_event_t *event);
    int SendToDeferScan(qaxd_event_t *event, qaxd::Event scan, qaxd_scan_request *request, DeferredScan *deferred);
    std::shared_ptr<DeferredScan> ActiveDeferredScan();
    int HandleGlobalConfig(qaxd_event_t *event);
    int HandleVMConfig(qaxd_event_t *event);
    int HandleMetrics(qaxd_event_t *event);
    void RegisterEvents();
    void SendRealtimeStatus();
    static void SendKernelCachePurgeEvent();
    bool RealtimeAppliesNow() const;
    bool CreateDeferredScan();

    bool m_isDeferredScanConfigured;
    bool m_isAmEnabled;
    bool m_isDeferredScanActive;
    LockMutex m_configLock;
    std::shared_ptr<DeferredScan> m_deferredScan; // the deferral step holds a reference
    int64_t m_deferredScanEnable;
    uint64_t m_deferredScanWorkers;
    uint64_t m_deferredScanQueueSize;
    uint64_t m_deferredScanPauseInterval;
    uint64_t m_deferredScanRestInterval;
    int64_t m_isContainerCheckEnabled;
    std::vector<std::string> m_containerImgPaths;
    std::vector<std::string> m_containerStoragePaths;
    qaxd_rtscan_config *m_rtscanConfig;
    uint32_t m_cpuLabelCode;
};

// Set once per load of the module when the appliance set is registered.
extern int applianceEventsRegistered;
