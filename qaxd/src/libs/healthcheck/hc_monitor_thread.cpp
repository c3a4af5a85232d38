/*
 * Runs one service's fail-open state machine: IncreaseFailureCount counts failures and at
 * TriggerFailOpenCount turns fail-open on, while the recovery callback, run on the monitor's own
 * thread after SendSignal wakes WaitSignal, turns it off through TurnOffFailOpen when it succeeds.
 * The engine's fail-open bit follows each switch and is updated only after the status mutex is
 * released. m_waitMutex guards the request and stop flags the condition variable waits on,
 * m_statusMutex the count and flags that other threads poll; where both are held, the wait mutex
 * is taken first.
 */
#include "hc_monitor_thread.h"
#include "hc_engine.h"
#include "qaxd_log.h"

const int HCMonitorThread::TriggerFailOpenCount = 3;

HCMonitorThread::HCMonitorThread()
    : m_running(false), m_failOpened(false), m_failureCount(0), m_checking(false), m_serviceID(0), m_callback(nullptr),
      m_thread(), m_checkRequested(false), m_stopRequested(false)
{
    pthread_mutex_init(&m_statusMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_cond_init(&m_cond, nullptr);
}

HCMonitorThread::~HCMonitorThread()
{
    ThreadStop();
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_statusMutex);
}

bool HCMonitorThread::ThreadStart()
{
    if (m_running)
        return true;
    // Cleared before the thread exists, so a stop left over from an earlier ThreadStop does not
    // end the new thread at its first wait.
    pthread_mutex_lock(&m_waitMutex);
    m_stopRequested = false;
    pthread_mutex_unlock(&m_waitMutex);
    int rc = pthread_create(&m_thread, nullptr, ThreadMonitorEntryFunc, this);
    if (rc != 0) {
        QAXD_LOG_ERR("[MT] %s: pthread_create() failed: rc=%d", m_name.c_str(), rc);
        return false;
    }
    m_running = true;
    QAXD_LOG_DEBUG("[MT] %s: Monitor thread started", m_name.c_str());
    return true;
}

void HCMonitorThread::ThreadStop()
{
    if (!m_running)
        return;
    QAXD_LOG_DEBUG("[MT] %s: Canceling monitor thread", m_name.c_str());
    // The thread ends at its wait point, never inside the callback or while holding a
    // lock; the flag is set under the wait mutex so the wake-up cannot be missed.
    pthread_mutex_lock(&m_waitMutex);
    m_stopRequested = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_waitMutex);
    // Joined after the wait mutex is released, as the thread must take that mutex to leave its
    // wait and return.
    pthread_join(m_thread, nullptr);
    m_running = false;
    QAXD_LOG_DEBUG("[MT] %s: Monitor thread stopped", m_name.c_str());
}

bool HCMonitorThread::IsFailOpened()
{
    pthread_mutex_lock(&m_statusMutex);
    bool on = m_failOpened;
    pthread_mutex_unlock(&m_statusMutex);
    return on;
}

bool HCMonitorThread::IsChecking()
{
    pthread_mutex_lock(&m_statusMutex);
    bool checking = m_checking;
    pthread_mutex_unlock(&m_statusMutex);
    return checking;
}

void HCMonitorThread::SetChecking(bool checking)
{
    pthread_mutex_lock(&m_statusMutex);
    m_checking = checking;
    pthread_mutex_unlock(&m_statusMutex);
}

int HCMonitorThread::GetFailureCount()
{
    pthread_mutex_lock(&m_statusMutex);
    int count = m_failureCount;
    pthread_mutex_unlock(&m_statusMutex);
    return count;
}

void HCMonitorThread::IncreaseFailureCount()
{
    pthread_mutex_lock(&m_statusMutex);
    // While fail-opened, further failures neither count nor notify the engine again.
    if (m_failOpened) {
        pthread_mutex_unlock(&m_statusMutex);
        return;
    }
    bool turned_on = false;
    // With TriggerFailOpenCount 3, the first two calls only count; the third makes the count 3,
    // turns fail-open on and sets the service's bit, after which the count stays at 3.
    if (++m_failureCount >= TriggerFailOpenCount) {
        m_failOpened = true;
        turned_on = true;
    }
    pthread_mutex_unlock(&m_statusMutex);
    if (turned_on) {
        QAXD_LOG_NOTICE("[MT] %s: Turn ON Fail-Open mode", m_name.c_str());
        HCEngine::GetInstance()->UpdateServiceFailOpenState(m_serviceID, true);
    }
}

void HCMonitorThread::Reset()
{
    // A pending request is dropped so that a stale wake-up runs no recovery check after the reset.
    pthread_mutex_lock(&m_waitMutex);
    m_checkRequested = false;
    pthread_mutex_unlock(&m_waitMutex);
    TurnOffFailOpen(true);
}

void HCMonitorThread::UpdateMonitorStatus(bool ok)
{
    // A failed check changes nothing: fail-open stays on and the count is kept.
    if (ok)
        TurnOffFailOpen(false);
}

void HCMonitorThread::TurnOffFailOpen(bool reset)
{
    pthread_mutex_lock(&m_statusMutex);
    bool was_open = m_failOpened;
    // Outside fail-open and without a reset nothing is cleared, so a successful check while the
    // count is 2 leaves it at 2.
    if (was_open || reset) {
        m_failOpened = false;
        m_failureCount = 0;
    }
    pthread_mutex_unlock(&m_statusMutex);
    // The health state must not keep reporting a fail-open nobody is in any more.
    if (was_open) {
        QAXD_LOG_NOTICE("[MT] %s: Turn OFF Fail-Open mode%s", m_name.c_str(), reset ? " (reset)" : "");
        HCEngine::GetInstance()->UpdateServiceFailOpenState(m_serviceID, false);
    }
}

void HCMonitorThread::SendSignal()
{
    // Decided under the wait mutex: the thread marks itself checking under the same
    // mutex when it takes a request, so a request is either merged into the pending
    // one, dropped because a check runs, or served by the next check; never queued
    // behind a running check.
    pthread_mutex_lock(&m_waitMutex);
    // A check already under way drops the request; IsChecking takes the status mutex inside the
    // wait mutex, the same order WaitSignal uses.
    if (IsChecking()) {
        pthread_mutex_unlock(&m_waitMutex);
        QAXD_LOG_DEBUG("[MT] %s: Doing monitor checking, give up", m_name.c_str());
        return;
    }
    m_checkRequested = true;
    int rc = pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_waitMutex);
    if (rc != 0)
        QAXD_LOG_ERR("[MT] %s: pthread_cond_signal() failed, rc=%d", m_name.c_str(), rc);
    else
        QAXD_LOG_DEBUG("[MT] %s: Send signal successfully", m_name.c_str());
}

bool HCMonitorThread::WaitSignal()
{
    pthread_mutex_lock(&m_waitMutex);
    while (!m_checkRequested && !m_stopRequested)
        pthread_cond_wait(&m_cond, &m_waitMutex);
    if (m_stopRequested) {
        pthread_mutex_unlock(&m_waitMutex);
        return false;
    }
    m_checkRequested = false;
    // Without a callback checking is never set, so each request is only consumed and none is
    // dropped.
    if (m_callback)
        SetChecking(true);
    pthread_mutex_unlock(&m_waitMutex);
    return true;
}

void *HCMonitorThread::ThreadMonitorEntryFunc(void *arg)
{
    HCMonitorThread *mt = static_cast<HCMonitorThread *>(arg);
    // The loop ends only when WaitSignal reports a stop; checking is cleared after the result is
    // applied, so a request arriving meanwhile is dropped rather than starting a check before
    // fail-open is switched off.
    while (mt->WaitSignal()) {
        QAXD_LOG_DEBUG("[MT] %s: Receive signal", mt->m_name.c_str());
        if (mt->m_callback) {
            bool ok = mt->m_callback();
            mt->UpdateMonitorStatus(ok);
            mt->SetChecking(false);
        }
    }
    return nullptr;
}
