// Lock and wait primitives of the engine over POSIX threads, with scoped helpers.
#pragma once
#include <atomic>
#include <pthread.h>

// A predicate and optional functions run around each wait, each with its own argument.
typedef struct CondWaitCallbacks {
    bool (*predicate)(void *);
    void (*preWait)(void *);
    void (*postWait)(void *);
    void *predicateArg;
    void *preWaitArg;
    void *postWaitArg;
} CondWaitCallbacks_t;

class KZINV_Lock {
public:
    KZINV_Lock() = default;
    virtual ~KZINV_Lock() = default;
    KZINV_Lock(const KZINV_Lock &) = delete;
    KZINV_Lock &operator=(const KZINV_Lock &) = delete;
    virtual int GetLastErrorCode() const { return 0; }
    virtual int Lock() = 0;
    virtual int Unlock() = 0;
};

class KZINV_CondVar {
public:
    KZINV_CondVar() = default;
    virtual ~KZINV_CondVar() = default;
    KZINV_CondVar(const KZINV_CondVar &) = delete;
    KZINV_CondVar &operator=(const KZINV_CondVar &) = delete;
    virtual int Signal() = 0;
    virtual int SignalAll() = 0;
    virtual int Wait(bool &waited, CondWaitCallbacks_t &callbacks) = 0;
};

class KZINV_PThread_Lock : public KZINV_Lock {
public:
    KZINV_PThread_Lock();
    ~KZINV_PThread_Lock() override;
    int GetLastErrorCode() const override { return lastError.load(std::memory_order_relaxed); }
    // 0, or KZINV_STATUS_LOCK_FAILED / KZINV_STATUS_UNLOCK_FAILED keeping the POSIX number.
    int Lock() override;
    int Unlock() override;

protected:
    pthread_mutex_t mutex;
    // Written after an unlock too, so other threads' locks may race with it.
    std::atomic<int> lastError;
};

class KZINV_PThread_CondLock : public KZINV_CondVar, public KZINV_PThread_Lock {
public:
    KZINV_PThread_CondLock();
    ~KZINV_PThread_CondLock() override;
    int Signal() override;
    int SignalAll() override;
    // Waits while the predicate holds, under this object's own mutex; sets waited when it
    // waited at least once. KZINV_STATUS_INVALID_PARAMETER without predicate or argument.
    int Wait(bool &waited, CondWaitCallbacks_t &callbacks) override;

private:
    pthread_cond_t cond;
};

// Holds a lock for a scope; a failure is printed on standard output and the scope runs on.
class KZINV_ScopeLock {
public:
    explicit KZINV_ScopeLock(KZINV_Lock *lock);
    ~KZINV_ScopeLock();
    KZINV_ScopeLock(const KZINV_ScopeLock &) = delete;
    KZINV_ScopeLock &operator=(const KZINV_ScopeLock &) = delete;

private:
    KZINV_Lock *lock;
};

// Counts a scope in a 32- or 64-bit counter by atomic increment and decrement.
class KZINV_ScopeRefCnt {
public:
    KZINV_ScopeRefCnt(void *counter, int width);
    ~KZINV_ScopeRefCnt();
    KZINV_ScopeRefCnt(const KZINV_ScopeRefCnt &) = delete;
    KZINV_ScopeRefCnt &operator=(const KZINV_ScopeRefCnt &) = delete;

private:
    void *counter;
    int width;
};

// Waits up to 1 s, in steps of 100 ms, for a busy count to reach 0, with one WARNING
// line per look ("<who>: Waiting for threads(%d) to leave, retry=%d" and the like).
void KZINV_WaitForThreads(int *busyCount, const char *who);

// One function-local instance per type, built on first use.
template <class T>
class KZINV_Singleton {
public:
    static T *GetInstance()
    {
        static T instance;
        return &instance;
    }
};
