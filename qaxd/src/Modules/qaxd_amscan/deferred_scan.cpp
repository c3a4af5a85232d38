/*
 * Runs deferred file scans on a GLib thread pool. Enqueue adds events to a bounded queue under
 * m_queueLock and counts each kind of drop, and a fixed number of long-lived worker tasks drain
 * it. Each worker takes one event and skips it on a scan-cache hit. Otherwise it builds an I/O
 * plug-in over the file, sends the event synchronously, records the result in the cache, and rests
 * before the next event. Shutdown clears m_enabled under the sleep mutex, wakes sleepers, waits
 * for the pool, and releases whatever is still queued.
 */
#include "deferred_scan.h"

#include <chrono>
#include <new>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "qaxd_dispatch.h"
#include "qaxd_ioplugin.h"
#include "qaxd_log.h"
#include "qaxd_scan_request.h"
#include "qaxd_tsan.h"

// Pool creation goes through this pointer rather than a direct call, so it can be replaced at run
// time.
GThreadPool *(*deferred_scan_pool_new)(GFunc, gpointer, gint, gboolean, GError **) = g_thread_pool_new;

std::string getPath(_qaxd_event *event)
{
    // The queue holds only the service's own events, each with its request.
    const auto *r = static_cast<const qaxd_scan_request *>(event->payload);
    if (r->open_path)
        return r->open_path;
    return r->target ? r->target : "";
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pauseIntervalUs, uint64_t restIntervalUs)
    : m_enabled(true), m_pool(nullptr), m_workers(workers), m_capacity(capacity), m_pauseInterval(pauseIntervalUs),
      m_restInterval(restIntervalUs), m_fullDrops(0), m_memoryDrops(0), m_duplicateDrops(0), m_queued(0), m_scansSent(0)
{
    // max_threads -1 leaves the pool unbounded, so each of the m_workers pushed tasks gets its own
    // thread. If creation fails, the constructor throws before any worker starts.
    m_pool = deferred_scan_pool_new(worker, this, -1, FALSE, nullptr);
    if (!m_pool)
        throw std::bad_alloc();
    QAXD_HANDOFF_RELEASE(this); // the pool hands the object to its threads
    // Each task holds one pool thread until the object stops.
    for (uint64_t i = 0; i < m_workers; i++)
        g_thread_pool_push(m_pool, GINT_TO_POINTER(1), nullptr);
}

DeferredScan::~DeferredScan()
{
    {
        // m_enabled is cleared under the sleep mutex, so a worker between its enabled check and
        // its wait cannot miss the notify_all.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_enabled.store(false);
    }
    m_sleepCond.notify_all();
    // With wait TRUE this returns only after every worker task has finished. Events still queued
    // are then released without being scanned.
    g_thread_pool_free(m_pool, FALSE, TRUE);
    QAXD_HANDOFF_ACQUIRE(this); // every worker has returned
    while (_qaxd_event *event = Dequeue())
        CleanUpScanEvent(event);
}

// Capacity is checked before Push, so a capacity of 0 drops every event with -3. Push results 0,
// -1 and -2 are stored, counted as memory drops or counted as duplicates. Any other result returns
// -4 uncounted.
int DeferredScan::Enqueue(_qaxd_event *event)
{
    ScopeLock lock(&m_queueLock);
    if (m_queue.size() >= m_capacity) {
        m_fullDrops++;
        return -3;
    }
    switch (m_queue.Push(event)) {
    case 0: m_queued.store(m_queue.size(), std::memory_order_relaxed); return 0;
    case -1: m_memoryDrops++; return -1;
    case -2: m_duplicateDrops++; return -2;
    default: return -4;
    }
}

// m_queued mirrors the queue size after each change, so GetMetrics can read it without the lock.
_qaxd_event *DeferredScan::Dequeue()
{
    ScopeLock lock(&m_queueLock);
    if (m_queue.empty())
        return nullptr;
    _qaxd_event *event = m_queue.Pop();
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
    return event;
}

bool DeferredScan::QueueEmpty()
{
    ScopeLock lock(&m_queueLock);
    return m_queue.empty();
}

// Relaxed loads: each number is current, but the five need not come from the same instant.
int DeferredScan::GetMetrics(EventDispatchRtscanMetrics *block) const
{
    block->fullDrops = m_fullDrops.load(std::memory_order_relaxed);
    block->memoryDrops = m_memoryDrops.load(std::memory_order_relaxed);
    block->duplicateDrops = m_duplicateDrops.load(std::memory_order_relaxed);
    block->queued = m_queued.load(std::memory_order_relaxed);
    block->scansSent = m_scansSent.load(std::memory_order_relaxed);
    return 0;
}

// After each scan the worker rests m_restInterval even when more is queued. With an empty queue it
// sleeps up to m_pauseInterval; that sleep ends at once if work is already queued, otherwise at
// the deadline or on stop.
void DeferredScan::worker(gpointer, gpointer self)
{
    DeferredScan *ds = static_cast<DeferredScan *>(self);
    QAXD_HANDOFF_ACQUIRE(ds);
    while (ds->IsEnable()) {
        while (_qaxd_event *event = ds->Dequeue()) {
            ds->SendToScan(event);
            CleanUpScanEvent(event);
            ds->SleepAfterProcessQueue();
            if (!ds->IsEnable())
                break;
        }
        if (ds->IsEnable())
            ds->SleepWithEmptyQueue();
    }
    QAXD_HANDOFF_RELEASE(ds);
}

void DeferredScan::SendToScan(_qaxd_event *event)
{
    qaxd_scan_request *r = static_cast<qaxd_scan_request *>(event->payload);
    if (AmscanCore::IsEventInScanCache(event, r->target, r->target_size, r->mtime_ns, r->ctime_ns)) {
        QAXD_LOG_DEBUG("[AMSCAN] Skip send %s to scan due to cache hit", r->target);
        return;
    }
    const char *path = nullptr;
    // open_path is preferred unless flagged not to open. target is used only when it may be opened
    // and the request does not ask to keep its plug-in. The old plug-in is replaced only when
    // creation succeeds, so a failed open falls back to the one already there.
    if (r->open_path && !(r->path_flags & QAXD_SCAN_PATH_NO_OPEN_OPEN_PATH))
        path = r->open_path;
    else if (r->target && !(r->path_flags & QAXD_SCAN_PATH_NO_OPEN_TARGET) &&
             !(r->option & QAXD_SCAN_OPT_KEEP_IOPLUGIN))
        path = r->target;
    if (path) {
        ZEIOPlugIn *plugin = CreateAmscanIOPlugin(path, r->proc_img_path, r->pid, r->proc_words[0], -1, nullptr);
        if (plugin) {
            qaxd_ioplugin_release(r->ioplugin);
            r->ioplugin = plugin;
        }
    }
    if (!r->ioplugin) {
        QAXD_LOG_DEBUG("[AMSCAN] Fail to create ioplugin for %s(%s)", r->target, r->open_path ? r->open_path : "");
        return;
    }
    QAXD_LOG_DEBUG("[AMSCAN] Send %s(%s) to scan", r->target, r->open_path ? r->open_path : "");
    // ASYNC is cleared and DEFERRED set, so the send completes before the cache is updated from
    // the request.
    r->option = (r->option & ~QAXD_SCAN_OPT_ASYNC) | QAXD_SCAN_OPT_DEFERRED;
    send_qaxd_event_sync(event);
    AmscanCore::UpdateScanCacheByEvent(event, r);
    m_scansSent.fetch_add(1, std::memory_order_relaxed);
}

void DeferredScan::CleanUpScanEvent(_qaxd_event *event) { qaxd_event_release(event); }

// The deadline is fixed at entry, so spurious wakeups do not extend the sleep, and a stop ends it
// because IsEnable is checked each round. QueueEmpty takes m_queueLock while m_sleepMutex is held,
// so that lock order must be kept everywhere.
void DeferredScan::Sleep(uint64_t us, bool endWhenQueued)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    while (IsEnable()) {
        if (endWhenQueued && !QueueEmpty())
            break;
        if (m_sleepCond.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
}

void DeferredScan::SleepAfterProcessQueue() { Sleep(m_restInterval, false); }

void DeferredScan::SleepWithEmptyQueue() { Sleep(m_pauseInterval, true); }
