// The process-wide health-check engine: services register a check, the command bridge
// requests runs (DoHealthCheck) after it applies a policy, and a changed category state
// goes to the bridge as QAXD_EVENT_MGMT_HC_CAT_COMMON. Beside the health states the
// engine keeps the fail-open mask (bit n: service n works fail-open). Both are kept in
// the file "health_state" of the working directory.
#pragma once
#include "hc_cat_common.h"
#include "hc_srv_data.h"
#include <cstdint>
#include <map>
#include <pthread.h>

// The health-state file, in the process's working directory.
#define HC_STATE_FILE "health_state"
// Category state slots kept by the engine and the file.
#define HC_CATEGORY_SLOTS 2

class HCEngine {
public:
    // Server checks a service's check function tries before it reports unhealthy.
    static const int MaxRetryCount;

    // The engine, built on first use (it reads the health-state file then).
    static HCEngine *GetInstance();
    virtual ~HCEngine();
    HCEngine(const HCEngine &) = delete;
    HCEngine &operator=(const HCEngine &) = delete;

    // Starts the health-check thread: 0, or the thread-creation error.
    int InitHCEngine();
    // Stops the thread and joins it; a run under way finishes first.
    int FiniHCEngine();
    // Requests one run (the body of DoHealthCheck()); returns at once.
    void SignalDoHCThread();
    // One run on the calling thread: every category that should run, then the file
    // when a state changed. The health-check thread calls it for each request.
    void DoHealthCheck();

    // Fills a caller-owned record (healthy false, no error text); NULL is ignored.
    static void InitHCSrvData(uint32_t category, uint32_t service, hc_srv_data_t *data, hc_thread_start_t check,
                              hc_should_run_t should_run);
    // Adds the record to its category: false for an unknown category or a service ID
    // already registered there. Waits while a run of that category is under way.
    bool RegisterSrv(hc_srv_data_t *data);
    void UnregisterSrv(hc_srv_data_t *data);
    // Sets or clears the service's fail-open bit; a change is logged and written to
    // the file. Callers may hold their own locks: the engine calls nobody meanwhile.
    void UpdateServiceFailOpenState(uint32_t service, bool on);

    bool IsDoHCThreadDoing();
    void SetDoHCThreadDoing(bool doing);

    // Current values (diagnostics and tests).
    uint8_t GetHealthState(uint32_t category);
    uint32_t GetFailOpenMask();

private:
    HCEngine();
    static void *DoHealthThreadFunc(void *arg);
    HCCategoryBase *FindCategory(uint32_t category);
    void ReadPersistantStates();
    void WritePersistantStates();

    pthread_t m_thread;
    pthread_mutex_t m_busyMutex;
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_cond;
    bool m_threadStarted;                // changed only by InitHCEngine and FiniHCEngine
    bool m_doing;                        // busy flag, under m_busyMutex
    bool m_DoHCThreadTerminate;          // under m_waitMutex
    bool m_runRequested;                 // under m_waitMutex
    uint8_t m_states[HC_CATEGORY_SLOTS]; // under m_stateMutex
    uint32_t m_failOpenMask;             // under m_stateMutex
    std::map<uint32_t, HCCategoryBase *> m_categories;
    pthread_mutex_t m_stateMutex;
    HCCategoryCommon m_common;
    // Serialises the writers of the health-state file; taken before m_stateMutex.
    pthread_mutex_t m_fileMutex;
    // Serialises InitHCEngine and FiniHCEngine.
    pthread_mutex_t m_lifeMutex;
};

extern "C" {
// HCEngine::GetInstance()->InitHCEngine(): 0, or the thread-creation error.
int InitHCEngine(void);
// HCEngine::GetInstance()->FiniHCEngine().
int FiniHCEngine(void);
// Requests one health-check run; returns at once. The result carries nothing.
int DoHealthCheck(void);
}
