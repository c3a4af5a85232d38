// Per-service fail-open monitor. The owner counts failures on it; at the third the
// service switches to fail-open and its bit is set in the health-check engine's mask.
// While fail-opened the owner wakes the monitor's thread, which runs the owner's
// recovery callback; success switches fail-open off and clears the bit.
#pragma once
#include <cstdint>
#include <pthread.h>
#include <string>

class HCMonitorThread {
public:
    // The failure count at which fail-open turns on.
    static const int TriggerFailOpenCount;

    HCMonitorThread();
    // Stops the thread (a recovery check under way finishes first).
    virtual ~HCMonitorThread();
    HCMonitorThread(const HCMonitorThread &) = delete;
    HCMonitorThread &operator=(const HCMonitorThread &) = delete;

    // False (and logged) when the thread cannot be created. A started monitor stays
    // as it is.
    bool ThreadStart();
    // Asks the thread to end at its wait point and joins it; nothing when not started.
    // Must not be called from the recovery callback.
    void ThreadStop();

    bool IsFailOpened();
    bool IsChecking();
    void SetChecking(bool checking);
    int GetFailureCount();

    // One failure of the service; counts are cumulative until a successful recovery.
    void IncreaseFailureCount();
    // Back to no failures, fail-open off and no check requested, for an owner that stops
    // or starts again; a fail-open bit it had set is cleared.
    void Reset();
    // Result of a recovery check: true while fail-opened switches fail-open off.
    void UpdateMonitorStatus(bool ok);
    // Requests one recovery check; dropped while a check is under way. A request made
    // while the thread is busy elsewhere is kept until it waits again.
    void SendSignal();

    static void *ThreadMonitorEntryFunc(void *arg);

private:
    // Blocks until a check is requested (true) or a stop is requested (false).
    bool WaitSignal();
    // Leaves fail-open mode if in it, and tells the engine; a reset also starts the
    // failure count again when it was not in it. One place, so Reset and a recovered
    // check cannot drift apart.
    void TurnOffFailOpen(bool reset);

    bool m_running;
    bool m_failOpened;  // under m_statusMutex
    int m_failureCount; // under m_statusMutex
    bool m_checking;    // under m_statusMutex

public:
    // Set by the owner before ThreadStart.
    uint32_t m_serviceID;
    std::string m_name;
    bool (*m_callback)(void);

private:
    pthread_t m_thread;
    pthread_mutex_t m_statusMutex;
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_cond;
    bool m_checkRequested; // under m_waitMutex
    bool m_stopRequested;  // under m_waitMutex
};
