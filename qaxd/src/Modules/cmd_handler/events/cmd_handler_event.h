// Daemon events addressed to the command bridge, turned into agent events: anti-malware
// and behaviour-monitoring documents, scan lifecycle texts, status notices and the reports
// of the application-control and integrity modules passed on byte for byte.
//
// Every handler checks its payload against its record first: a missing or wrongly sized
// payload is dropped with a log line and -1 (the events come from other modules).
#pragma once

#include <list>
#include <stdint.h>
#include <string>

#include <wx/string.h>

#include "kzam_event.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_log.h"
#include "qaxd_scan_result.h"

namespace KzaPluginAm {
class CSqlAmEvent;
class CSqlVexilEvent;
} // namespace KzaPluginAm
struct qaxd_bm_report_event_t;

// Inventory summary of the application-control module (QAXD_EVENT_MGMT_AC_INV_REPORT).
struct cmd_handler_ac_inv_report {
    uint32_t code; // event code to send; only 12 carries the counters
    int64_t count_a;
    int64_t count_b;
    int64_t count_c;
};
static_assert(sizeof(cmd_handler_ac_inv_report) == 32, "inventory report layout");
static_assert(offsetof(cmd_handler_ac_inv_report, count_a) == 8, "count_a at 8");

// Provided by the module frame.
int kzam_get_notifications(const char *vm, std::list<std::string> *list);

// Engine action code (QAXD_ACTION_*) as the agent numbers it; a deny reads as the
// real-time deny for profile type 1.
int cmd_handler_agent_action(unsigned engine, unsigned profile_type);

// Scan results (QAXD_EVENT_MGMT_SCAN_RESULT): one document per detection; always 0.
int handle_am_event(qaxd_event_t *event);
int convert_am_event(const qaxd_scan_result *result, const qaxd_scan_virus_info *virus, KzAm_VmId &vm_id,
                     KzaPluginAm::CSqlAmEvent &record);

// Scan task reports (QAXD_EVENT_MGMT_SCAN_STARTED to _STALLED, QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED).
int handle_agent_event(qaxd_event_t *event);
int convert_agent_event(qaxd_event_t *event, KzAm_VmId &vm_id, wxString &text);
int forward_scan_event(uint32_t target_module, uint32_t event_id, void *payload, uint64_t size,
                       qaxd_event_destructor destructor);
int issue_agent_event(const char *vm_id, const char *text);

// Behaviour-monitoring reports (QAXD_EVENT_MGMT_BM_REPORT).
int handle_bm_report(qaxd_event_t *event);
int convert_bm_event(qaxd_bm_report_event_t *report, KzAm_VmId &vm_id, KzaPluginAm::CSqlVexilEvent &record);

// Status notices (QAXD_EVENT_MGMT_QTN_FULL, _HC_CAT_COMMON, _TUVO_CONNECTION).
int handle_qtn_full_event(qaxd_event_t *event);
int issue_agent_event_sys_qtn_full(const char *vm_id, uint64_t usage_kb, uint64_t limit_mb, uint64_t file_size);
int issue_agent_event_vm_qtn_full(const char *vm_id, uint64_t usage_kb, uint64_t limit_mb, uint64_t file_size);
int handle_hc_cat_common_event(qaxd_event_t *event);
int issue_agent_event_hc_cat_common(int code, const char *text);
int handle_tuvo_connection_event(qaxd_event_t *event);
int issue_agent_event_tuvo_server_connected(const char *server);
int issue_agent_event_tuvo_server_disconnected(const char *server, const char *detail);

// Reports of outside modules (QAXD_EVENT_MGMT_NOTIFICATION to _IM_PARTIAL_BASELINE_COMPLETED).
int handle_kzam_get_notification_event(qaxd_event_t *event);
int handle_ac_event(qaxd_event_t *event);
int handle_ac_inv_report(qaxd_event_t *event);
int handle_rtim_report(qaxd_event_t *event);
int handle_im_event(qaxd_event_t *event, int code);

// The agent's scan type of a task or result (shared by the documents and the texts).
int cmd_handler_agent_scan_type(int scan_type, int profile_type);
