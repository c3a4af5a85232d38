// A health-check category: services whose health is judged together.
#pragma once
#include "hc_srv_data.h"
#include <cstdint>
#include <pthread.h>
#include <vector>

// Health states of a category.
enum {
    HC_STATE_UNKNOWN = 0,      // never judged
    HC_STATE_CONNECTED = 1,    // all registered services healthy
    HC_STATE_DISCONNECTED = 2, // at least one unhealthy
};

class HCCategoryBase {
public:
    HCCategoryBase(uint32_t category, uint8_t state);
    virtual ~HCCategoryBase();
    HCCategoryBase(const HCCategoryBase &) = delete;
    HCCategoryBase &operator=(const HCCategoryBase &) = delete;

    virtual bool ShouldRunHC() = 0;
    // Judges the records after a run; called with the category mutex held.
    virtual void JudgeHealthState();
    virtual void GenHCEventConnected() {}
    virtual void GenHCEventDisconnected() {}

    // False when the service's bit is already registered in this category.
    bool RegisterSrv(hc_srv_data_t *data);
    void UnregisterSrv(hc_srv_data_t *data);
    // One run: every registered check on a thread of its own, joined, then judged.
    void DoHealthCheck();
    static void DumpSrv(const hc_srv_data_t *data);

    uint32_t GetCategoryID() const { return m_category; }
    uint8_t GetState();
    // Sets the state restored from the health-state file (before any run).
    void SetState(uint8_t state);
    uint32_t GetRegisteredMask();

protected:
    pthread_mutex_t m_mutex; // guards the whole category
    uint8_t m_state;
    uint32_t m_category;
    uint32_t m_registered;
    std::vector<hc_srv_data_t *> m_services; // registration order; not owned
};

static inline uint32_t HCServiceBit(uint32_t service) { return 1u << (service & 31u); }
