// The daemon's class lock and its scoped form.
#pragma once
#include <pthread.h>

class LockMutex {
public:
    LockMutex() { pthread_mutex_init(&m_mutex, nullptr); }
    virtual ~LockMutex() { pthread_mutex_destroy(&m_mutex); }
    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;

    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }
    pthread_mutex_t *Native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Locks for its lifetime; a null mutex is allowed and does nothing.
class ScopeLock {
public:
    explicit ScopeLock(LockMutex *mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->Lock();
    }
    ~ScopeLock()
    {
        if (m_mutex)
            m_mutex->Unlock();
    }
    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

private:
    LockMutex *m_mutex;
};
