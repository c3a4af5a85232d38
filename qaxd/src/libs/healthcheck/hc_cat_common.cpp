/*
 * Implements category 0's hooks: a run is allowed only when some service is registered and no
 * registered service's veto callback refuses, and after judging, the connected or disconnected
 * hook builds a zero-filled payload holding its own copy of the state text and hands it to the
 * bridge as an owned record with its free function. The disconnected text is made from the
 * unhealthy services' error texts, and building it consumes them.
 */
#include "hc_cat_common.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_status_payloads.h"
#include <cstdlib>
#include <cstring>

namespace {
const char *const kConnectedText = "Pluvex and Ambrel are connected";
}

HCCategoryCommon::HCCategoryCommon(uint32_t category, uint8_t state) : HCCategoryBase(category, state) {}

HCCategoryCommon::~HCCategoryCommon() {}

bool HCCategoryCommon::ShouldRunHC()
{
    pthread_mutex_lock(&m_mutex);
    // An empty mask gives up before the loop; otherwise the first veto stops the loop, and a
    // record with a NULL callback counts as agreeing.
    if (m_registered == 0) {
        pthread_mutex_unlock(&m_mutex);
        QAXD_LOG_DEBUG("[HealthCheck] No service is registered on category %d, give up", static_cast<int>(m_category));
        return false;
    }
    bool run = true;
    for (hc_srv_data_t *srv : m_services) {
        if (srv->should_run_hc && !srv->should_run_hc()) {
            run = false;
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex);
    return run;
}

static qaxd_hc_cat_common_event *NewHCEvent(int32_t state, const char *text)
{
    // calloc leaves every field not set here zero; strdup gives the payload its own text, so the
    // caller's string may die once this returns.
    qaxd_hc_cat_common_event *ev = static_cast<qaxd_hc_cat_common_event *>(calloc(1, sizeof(*ev)));
    if (!ev)
        return nullptr;
    ev->category_state = state;
    ev->state_text = strdup(text);
    if (!ev->state_text) {
        free(ev);
        return nullptr;
    }
    return ev;
}

void HCCategoryCommon::GenHCEventConnected()
{
    qaxd_hc_cat_common_event *ev = NewHCEvent(HC_STATE_CONNECTED, kConnectedText);
    if (!ev) {
        QAXD_LOG_ERR("[HealthCheck] Unable to allocate memory for CONNECTED event");
        return;
    }
    if (SendHealthCheckEvent(ev) == 0)
        QAXD_LOG_NOTICE("[HealthCheck] Send out CONNECTED event for category %u", m_category);
}

void HCCategoryCommon::GenHCEventDisconnected()
{
    std::string message = BuildErrorMessage();
    qaxd_hc_cat_common_event *ev = NewHCEvent(HC_STATE_DISCONNECTED, message.c_str());
    if (!ev) {
        QAXD_LOG_ERR("[HealthCheck] Unable to allocate memory for DISCONNECTED event");
        return;
    }
    if (SendHealthCheckEvent(ev) == 0)
        QAXD_LOG_NOTICE("[HealthCheck] Send out DISCONNECTED event for category %u", m_category);
}

std::string HCCategoryCommon::BuildErrorMessage()
{
    std::string message;
    bool first = true;
    // Healthy records and records with no text are skipped; for B unhealthy "x", A healthy and C
    // unhealthy "y" the message is "x|y", with the first flag keeping a separator off the front.
    // The texts are freed here, so a second call gives only texts written since, or an empty
    // string.
    for (hc_srv_data_t *srv : m_services) {
        if (srv->healthy || !srv->errorString)
            continue;
        if (!first)
            message += "|";
        message += srv->errorString;
        first = false;
        free(srv->errorString);
        srv->errorString = nullptr;
    }
    return message;
}

int HCCategoryCommon::SendHealthCheckEvent(qaxd_hc_cat_common_event *payload)
{
    // Sent in scan control's name, as the bridge knows the health notices.
    int rc = qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::ScanControl, QAXD_EVENT_MGMT_HC_CAT_COMMON,
                              qaxd::owned_record(payload, qaxd_event_free_hc_cat_common));
    if (rc != 0)
        QAXD_LOG_CRIT("send_qaxd_event_async(QAXD_EVENT_MGMT_HC_CAT_COMMON) failed: %d", rc);
    return rc;
}
