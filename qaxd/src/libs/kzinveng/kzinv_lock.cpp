/*
 * Wraps a pthread mutex and condition variable, and provides the scope helpers the engine builds
 * on. These are a lock held for a block, a counter raised for a block, and a bounded wait for such
 * a counter to reach zero. Each lock records its last pthread result for the messages the scope
 * lock prints.
 */
#include "kzinv_lock.h"
#include "kzinv_log.h"
#include "kzinv_profiling.h"
#include "kzinv_status.h"
#include <cstdio>
#include <unistd.h>

KZINV_PThread_Lock::KZINV_PThread_Lock() : lastError(0) { pthread_mutex_init(&mutex, nullptr); }

KZINV_PThread_Lock::~KZINV_PThread_Lock() { pthread_mutex_destroy(&mutex); }

int KZINV_PThread_Lock::Lock()
{
    int rc = pthread_mutex_lock(&mutex);
    lastError.store(rc, std::memory_order_relaxed);
    return rc == 0 ? KZINV_STATUS_OK : KZINV_STATUS_LOCK_FAILED;
}

int KZINV_PThread_Lock::Unlock()
{
    int rc = pthread_mutex_unlock(&mutex);
    lastError.store(rc, std::memory_order_relaxed);
    return rc == 0 ? KZINV_STATUS_OK : KZINV_STATUS_UNLOCK_FAILED;
}

KZINV_PThread_CondLock::KZINV_PThread_CondLock() { pthread_cond_init(&cond, nullptr); }

KZINV_PThread_CondLock::~KZINV_PThread_CondLock() { pthread_cond_destroy(&cond); }

int KZINV_PThread_CondLock::Signal()
{
    pthread_cond_signal(&cond);
    return KZINV_STATUS_OK;
}

int KZINV_PThread_CondLock::SignalAll()
{
    pthread_cond_broadcast(&cond);
    return KZINV_STATUS_OK;
}

// Tests the predicate with the mutex held and loops, so a spurious wake tests it again. waited is
// only ever set to true, so the caller must start it as false. preWait and postWait run with the
// mutex held.
int KZINV_PThread_CondLock::Wait(bool &waited, CondWaitCallbacks_t &callbacks)
{
    if (!callbacks.predicate || !callbacks.predicateArg)
        return KZINV_STATUS_INVALID_PARAMETER;
    Lock();
    while (callbacks.predicate(callbacks.predicateArg)) {
        waited = true;
        if (callbacks.preWait)
            callbacks.preWait(callbacks.preWaitArg);
        pthread_cond_wait(&cond, &mutex);
        if (callbacks.postWait)
            callbacks.postWait(callbacks.postWaitArg);
    }
    Unlock();
    return KZINV_STATUS_OK;
}

KZINV_ScopeLock::KZINV_ScopeLock(KZINV_Lock *lock) : lock(lock)
{
    // A null lock makes the guard a no-op. A failed lock is printed, and the block runs anyway.
    if (lock && lock->Lock() != KZINV_STATUS_OK) {
        printf("[LOCK] lock failed: %d\n", lock->GetLastErrorCode());
        (void)fflush(stdout);
    }
}

KZINV_ScopeLock::~KZINV_ScopeLock()
{
    if (lock && lock->Unlock() != KZINV_STATUS_OK) {
        printf("[LOCK] unlock failed: %d\n", lock->GetLastErrorCode());
        (void)fflush(stdout);
    }
}

KZINV_ScopeRefCnt::KZINV_ScopeRefCnt(void *counter, int width) : counter(counter), width(width)
{
    if (!counter)
        return;
    // Any width other than 32 or 64 leaves the counter untouched in both the constructor and the
    // destructor, so the two stay balanced.
    if (width == 32)
        KZINV_atomic_increment_32(static_cast<int *>(counter));
    else if (width == 64)
        KZINV_atomic_increment_64(static_cast<long *>(counter));
}

KZINV_ScopeRefCnt::~KZINV_ScopeRefCnt()
{
    if (!counter)
        return;
    if (width == 32)
        KZINV_atomic_decrement_32(static_cast<int *>(counter));
    else if (width == 64)
        KZINV_atomic_decrement_64(static_cast<long *>(counter));
}

void KZINV_WaitForThreads(int *busyCount, const char *who)
{
    const int maxRetries = 10;
    // Reads the counter up to 11 times with 100 ms sleeps between reads, about one second in all,
    // and returns in either case without a status.
    for (int retry = 0;; retry++) {
        int busy = KZINV_atomic_read_32(busyCount);
        if (busy == 0) {
            KZINV_LOG_WARN("%s: All threads leaves successfully, retry=%d", who, retry);
            return;
        }
        if (retry == maxRetries) {
            KZINV_LOG_WARN("%s: Threads(%d) still running after max retry", who, busy);
            return;
        }
        KZINV_LOG_WARN("%s: Waiting for threads(%d) to leave, retry=%d", who, busy, retry);
        usleep(100 * 1000);
    }
}
