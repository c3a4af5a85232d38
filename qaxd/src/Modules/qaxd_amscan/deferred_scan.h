// The deferred scan queue of the per-file scan service: real-time scans answered at once
// and run later, one per file path, by a few long-running workers that rest between scans.
#pragma once

#include <atomic>
#include <condition_variable>
#include <glib.h>
#include <mutex>
#include <stdint.h>
#include <string>

#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_lock.h"
#include "unique_queue.h"

// Test seam: how the worker pool is made (g_thread_pool_new).
extern GThreadPool *(*deferred_scan_pool_new)(GFunc func, gpointer data, gint max_threads, gboolean exclusive,
                                              GError **error);

// Key of a queued scan event: the request's open path when it has one, else its target.
std::string getPath(_qaxd_event *event);

class DeferredScan {
public:
    // Throws std::bad_alloc when the worker pool cannot be created.
    DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pauseIntervalUs, uint64_t restIntervalUs);
    ~DeferredScan();
    DeferredScan(const DeferredScan &) = delete;
    DeferredScan &operator=(const DeferredScan &) = delete;

    // 0 queued (the queue owns the event); -1 out of memory, -2 duplicate path, -3 full.
    int Enqueue(_qaxd_event *event);
    _qaxd_event *Dequeue();
    int GetMetrics(EventDispatchRtscanMetrics *block) const;
    bool IsEnable() const { return m_enabled.load(std::memory_order_relaxed); }
    // Workers end after their current scan and sleep; queued events stay.
    void StopDeferScan() { m_enabled.store(false); }

    uint64_t GetUsecsWhenEmpty() const { return m_pauseInterval; }
    uint64_t GetUsecsAfterScan() const { return m_restInterval; }

private:
    static void worker(gpointer data, gpointer self);
    void SendToScan(_qaxd_event *event);
    static void CleanUpScanEvent(_qaxd_event *event);
    void SleepAfterProcessQueue();
    void SleepWithEmptyQueue();
    void Sleep(uint64_t us, bool endWhenQueued);
    bool QueueEmpty();

    UniqueQueue<_qaxd_event *, std::string, getPath> m_queue;
    std::atomic<bool> m_enabled;
    GThreadPool *m_pool;
    LockMutex m_queueLock;
    uint64_t m_workers;
    uint64_t m_capacity;
    uint64_t m_pauseInterval;
    uint64_t m_restInterval;
    std::atomic<uint64_t> m_fullDrops;
    std::atomic<uint64_t> m_memoryDrops;
    std::atomic<uint64_t> m_duplicateDrops;
    std::atomic<uint64_t> m_queued; // the queue's count, readable without the lock
    std::atomic<uint64_t> m_scansSent;
    std::condition_variable m_sleepCond;
    std::mutex m_sleepMutex;
};
