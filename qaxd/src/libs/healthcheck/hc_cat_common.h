// Category 0: the services the agent sees as one connection state.
#pragma once
#include "hc_cat_base.h"
#include "qaxd_status_payloads.h"
#include <string>

class HCCategoryCommon : public HCCategoryBase {
public:
    explicit HCCategoryCommon(uint32_t category = 0, uint8_t state = HC_STATE_UNKNOWN);
    ~HCCategoryCommon() override;

    bool ShouldRunHC() override;
    void GenHCEventConnected() override;
    void GenHCEventDisconnected() override;

    // Sends the payload to the command bridge; the payload belongs to the event (or
    // is freed here when no event can be had). Returns the send's result.
    int SendHealthCheckEvent(qaxd_hc_cat_common_event *payload);
    // The unhealthy services' texts joined by "|"; each text used is freed and its
    // field cleared.
    std::string BuildErrorMessage();
};
