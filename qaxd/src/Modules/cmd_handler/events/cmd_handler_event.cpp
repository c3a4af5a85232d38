// Scan lifecycle texts, status notices and the reports of outside modules, written to the
// agent's event sockets through the command server's senders.
#include "cmd_handler_event.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include "cmd_handler_text.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_full_scan_records.h"
#include "qaxd_log.h"
#include "qaxd_qtn_full.h"
#include "qaxd_scan_vm_status.h"
#include "qaxd_status_payloads.h"

namespace {

// The VM id that pass-through reports from outside modules are filed under.
const KzAm_VmId kVmZero = "0";

// A pass-through payload: any bytes, none when empty; -1 (logged) for a size without bytes
// or one the event channel cannot carry.
int PassThrough(const qaxd_event_t *event, const char *handler, char **data, int *length)
{
    // Rejects a null event, a nonzero size with no bytes, and any size above INT_MAX, since the
    // senders take an int length. A null payload with size 0 is accepted as empty.
    if (!event || (!event->payload && event->payload_size != 0) || event->payload_size > (uint64_t)INT_MAX) {
        // When the event itself is null, type 0 and a null payload are logged instead.
        QAXD_LOG_ERR("%s() - dropped event 0x%X: payload %p of %" PRIu64 " bytes", handler, event ? event->type : 0u,
                     event ? event->payload : nullptr, event ? event->payload_size : 0);
        return -1;
    }
    *data = event->payload_size ? static_cast<char *>(event->payload) : nullptr;
    *length = (int)event->payload_size;
    return 0;
}

} // namespace

// IM scans give 1 only for the incremental profile and 0 otherwise. Other scans give 1 for manual,
// 2 for scheduled, and 0 for any other profile.
int cmd_handler_agent_scan_type(int scan_type, int profile_type)
{
    if (scan_type == QAXD_SCAN_TYPE_IM)
        return profile_type == QAXD_SCAN_PROFILE_IM_INCREMENTAL ? 1 : 0;
    if (profile_type == QAXD_SCAN_PROFILE_MANUAL)
        return 1;
    if (profile_type == QAXD_SCAN_PROFILE_SCHEDULED)
        return 2;
    return 0;
}

// --- scan task reports ---------------------------------------------------------------

int convert_agent_event(qaxd_event_t *event, KzAm_VmId &vm_id, wxString &text)
{
    // The payload is taken as a scan status without any size check. handle_agent_event has already
    // checked it with payload_exact before calling.
    const qaxd_scan_vm_status *s = static_cast<const qaxd_scan_vm_status *>(event->payload);
    memcpy(vm_id, s->uuid, sizeof(KzAm_VmId));
    vm_id[sizeof(KzAm_VmId) - 1] = '\0';
    // The event code is base plus a per-event offset. For example, an IM scan start gives
    // "9201|t|0", and a clean finish of any other scan starts with 9002.
    const int base = s->scan_type == QAXD_SCAN_TYPE_IM ? 9200 : 9000;
    const int t = cmd_handler_agent_scan_type(s->scan_type, s->profile_type);
    std::string out;
    switch (event->type) {
    case QAXD_EVENT_MGMT_SCAN_STARTED: out = cmd_handler_format("%d|%d|%u", base + 1, t, 0u); break;
    case QAXD_EVENT_MGMT_SCAN_PAUSED: out = cmd_handler_format("%d|%d|vm scan paused", base + 4, t); break;
    case QAXD_EVENT_MGMT_SCAN_RESUMED: out = cmd_handler_format("%d|%d|vm scan resumed", base + 5, t); break;
    case QAXD_EVENT_MGMT_SCAN_STOPPED:
        // Stop reasons choose the code: OK gives +2 with the infected count, a cancel with
        // detail_rc 0 gives +6 without it, a failed cancel gives +7, a start failure gives +8, and
        // anything else gives +3.
        if (s->reason == QAXD_SCAN_VM_RC_OK)
            out = cmd_handler_format("%d|%d|%u|%u|%u|%u|%u", base + 2, t, s->queue_elapsed, s->run_elapsed,
                                     s->pause_elapsed, s->files, s->infected);
        else if (s->reason == QAXD_SCAN_VM_RC_STOPPED && s->detail_rc == 0)
            out = cmd_handler_format("%d|%d|%u|%u|%u|%u", base + 6, t, s->queue_elapsed, s->run_elapsed,
                                     s->pause_elapsed, s->files);
        else if (s->reason == QAXD_SCAN_VM_RC_STOPPED)
            out = cmd_handler_format("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", base + 7, t, s->detail_rc,
                                     s->task_alive);
        else if (s->reason == QAXD_SCAN_VM_RC_START_FAILED)
            out = cmd_handler_format("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", base + 8, t,
                                     s->queue_elapsed, s->detail_rc, s->task_alive);
        else
            out = cmd_handler_format("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", base + 3, t,
                                     s->queue_elapsed, s->run_elapsed, s->pause_elapsed, s->files, s->reason,
                                     s->detail_rc, s->task_alive);
        break;
    case QAXD_EVENT_MGMT_SCAN_STALLED: out = cmd_handler_format("%d|%d|vm scan stalled", base + 9, t); break;
    case QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED:
        out = cmd_handler_format("%d|%d|%s|A directory was not scanned because the directory depth exceeded the "
                                 "maximum directory depth limit.",
                                 base + 19, t, cmd_handler_str(static_cast<const char *>(s->detail)));
        break;
    // Other event types leave out empty, so the converted text is empty.
    default: break;
    }
    text = cmd_handler_utf8(out.c_str());
    QAXD_LOG_INFO("convert_agent_event = '%s'", (const char *)text.utf8_str());
    return 0;
}

// Sends the payload to the named module and waits for the reply. Returns -1 when no reply event
// comes back, the reply's first integer when one can be read, and 0 otherwise.
int forward_scan_event(uint32_t target_module, uint32_t event_id, void *payload, uint64_t size,
                       qaxd_event_destructor destructor)
{
    // The target is the task's own module, named by the caller.
    qaxd::Event fwd = qaxd::send_for_result(static_cast<qaxd::Module>(target_module), qaxd::Module::Bridge, event_id,
                                            qaxd::owned(payload, size, destructor));
    if (!fwd)
        return -1;
    int32_t first = 0;
    return qaxd::result_int(fwd.get(), &first) ? first : 0;
}

int handle_agent_event(qaxd_event_t *event)
{
    qaxd_scan_vm_status *s = qaxd::payload_exact<qaxd_scan_vm_status>(event);
    if (!s)
        return -1;
    // Priority scans produce no agent report at all.
    if (s->scan_type == QAXD_SCAN_TYPE_PRIORITY)
        return 0;
    KzAm_VmId vm_id;
    wxString text;
    convert_agent_event(event, vm_id, text);
    std::string bytes(text.utf8_str());
    QAXD_LOG_CRIT("kzam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm_id, bytes.c_str(),
                  s->profile_type, s->scan_type, s->reason, event->type);
    // A successful IM scan finish is reported through the completion call only, never as an agent
    // text.
    if (s->scan_type == QAXD_SCAN_TYPE_IM && event->type == QAXD_EVENT_MGMT_SCAN_STOPPED &&
        s->reason == QAXD_SCAN_VM_RC_OK) {
        wxLogVerbose("calling kzam_im_scan_complete");
        kzam_im_scan_complete(vm_id);
        return 0;
    }
    // App-control and IM profile events go back to their own module. The forward's result is
    // ignored and 0 is returned.
    if (s->profile_type == QAXD_SCAN_PROFILE_APPCTRL || s->profile_type == QAXD_SCAN_PROFILE_IM) {
        // The forwarded event takes the payload over; this one must not free it too.
        qaxd::Part payload = qaxd::take_payload(event);
        forward_scan_event(s->profile_type == QAXD_SCAN_PROFILE_APPCTRL ? QAXD_MODULE_APPCTRL : QAXD_MODULE_IM,
                           event->type, payload.data, payload.size, payload.destructor);
        return 0;
    }
    wxLogVerbose("calling kzam_agentEvent");
    // All remaining events reach the agent as UTF-8 text under the "am" tag.
    return kzam_agentEvent(vm_id, bytes, "am");
}

int issue_agent_event(const char *vm_id, const char *text)
{
    KzAm_VmId vm;
    qaxd_vmid_copy(vm, vm_id);
    return kzam_agentEvent(vm, cmd_handler_utf8_bytes(text), "am");
}

// --- status notices ------------------------------------------------------------------

static int IssueQtnFull(const char *vm_id, const std::string &text)
{
    KzAm_VmId vm;
    qaxd_vmid_copy(vm, vm_id);
    wxLogVerbose("calling kzam_agentEvent(%s)", text.c_str());
    return kzam_agentEvent(vm, text, "am");
}

int issue_agent_event_sys_qtn_full(const char *vm_id, uint64_t usage_kb, uint64_t limit_mb, uint64_t file_size)
{
    // Usage is converted from KB to MB with integer division, so 2047 KB is reported as 1.
    return IssueQtnFull(vm_id, cmd_handler_format("9011|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|appliance quarantine limit",
                                                  usage_kb / 1024, limit_mb, file_size));
}

int issue_agent_event_vm_qtn_full(const char *vm_id, uint64_t usage_kb, uint64_t limit_mb, uint64_t file_size)
{
    return IssueQtnFull(vm_id, cmd_handler_format("9010|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|vm quarantine limit",
                                                  usage_kb / 1024, limit_mb, file_size));
}

int handle_qtn_full_event(qaxd_event_t *event)
{
    qaxd_qtn_full_t *q = qaxd::payload_exact<qaxd_qtn_full_t>(event);
    if (!q)
        return -1;
    KzAm_VmId vm;
    memcpy(vm, q->uuid, sizeof(vm));
    vm[sizeof(vm) - 1] = '\0';
    // Any nonzero kind is reported against the VM limit (9010); kind 0 is reported against the
    // appliance limit (9011).
    if (q->kind != 0)
        return issue_agent_event_vm_qtn_full(vm, q->usage_kb, q->limit_mb, q->file_size);
    return issue_agent_event_sys_qtn_full(vm, q->usage_kb, q->limit_mb, q->file_size);
}

static int IssueSysEvent(const std::string &text)
{
    QAXD_LOG_NOTICE("kzam_agentSysEvent(%s)", text.c_str());
    wxLogVerbose("calling kzam_agentSysEvent");
    return kzam_agentSysEvent(text);
}

int issue_agent_event_hc_cat_common(int code, const char *text)
{
    return IssueSysEvent(cmd_handler_format("%d|%s", code, cmd_handler_utf8_bytes(text).c_str()));
}

int handle_hc_cat_common_event(qaxd_event_t *event)
{
    qaxd_hc_cat_common_event *hc = qaxd::payload_exact<qaxd_hc_cat_common_event>(event);
    if (!hc)
        return -1;
    // A category_state of 1 selects 9303; any other value selects 9302.
    return issue_agent_event_hc_cat_common(hc->category_state == 1 ? 9303 : 9302, hc->state_text);
}

int issue_agent_event_tuvo_server_connected(const char *server)
{
    return IssueSysEvent(cmd_handler_format("9013|%s|Tessel Server Connected", cmd_handler_utf8_bytes(server).c_str()));
}

int issue_agent_event_tuvo_server_disconnected(const char *server, const char *detail)
{
    return IssueSysEvent(cmd_handler_format("9012|%s|Error message is %s .", cmd_handler_utf8_bytes(server).c_str(),
                                            cmd_handler_utf8_bytes(detail).c_str()));
}

// The sender releases its own reference of this event like every other sender; the
// delivering pool releases the queue's. Releasing one more here would free it twice.
int handle_tuvo_connection_event(qaxd_event_t *event)
{
    qaxd_tuvo_connection_event *tc = qaxd::payload_exact<qaxd_tuvo_connection_event>(event);
    if (!tc)
        return -1;
    // Only the value 1 counts as connected; any other value is reported as a disconnect together
    // with its detail text.
    if (tc->connected == 1)
        return issue_agent_event_tuvo_server_connected(tc->server);
    return issue_agent_event_tuvo_server_disconnected(tc->server, tc->detail);
}

// --- reports of outside modules ------------------------------------------------------

int handle_kzam_get_notification_event(qaxd_event_t *event)
{
    qaxd_get_notifications *req = qaxd::payload_exact<qaxd_get_notifications>(event);
    if (!req)
        return -1;
    // Both the VM id and the list are required. When both are missing, the log names only the VM.
    if (!req->vm_id || !req->list) {
        QAXD_LOG_ERR("%s() - dropped notification request without %s", __func__, req->vm_id ? "list" : "VM");
        return -1;
    }
    // The list pointer is read as a std::list<std::string> that the notifications are filled into.
    return kzam_get_notifications(req->vm_id, static_cast<std::list<std::string> *>(req->list));
}

int handle_ac_event(qaxd_event_t *event)
{
    char *data;
    int length;
    if (PassThrough(event, __func__, &data, &length) != 0)
        return -1;
    QAXD_LOG_DEBUG("calling kzam_acEvent");
    // The sender's result is ignored; any accepted payload returns 0.
    kzam_acEvent(kVmZero, data, length);
    return 0;
}

int handle_rtim_report(qaxd_event_t *event)
{
    char *data;
    int length;
    if (PassThrough(event, __func__, &data, &length) != 0)
        return -1;
    wxLogVerbose("calling kzam_rtimEvent");
    kzam_rtimEvent(kVmZero, data, length);
    return 0;
}

int handle_im_event(qaxd_event_t *event, int code)
{
    char *data;
    int length;
    if (PassThrough(event, __func__, &data, &length) != 0)
        return -1;
    QAXD_LOG_DEBUG("calling kzam_imEvent2");
    // The caller's code is passed unchanged together with the raw payload.
    kzam_imEvent2(kVmZero, code, data, length);
    return 0;
}

int handle_ac_inv_report(qaxd_event_t *event)
{
    cmd_handler_ac_inv_report *r = qaxd::payload_exact<cmd_handler_ac_inv_report>(event);
    if (!r)
        return -1;
    wxLogVerbose("calling kzam_ac_inv_report with code(%d)", (int)r->code);
    // Only code 12 carries data. Any other code is sent with no buffer and length 0.
    if (r->code != 12) {
        kzam_ac_inv_report(nullptr, r->code, nullptr, 0);
        return 0;
    }
    char buffer[100];
    // The counts are written in the order b, a, c. Three 64-bit values take at most 20 characters
    // each, so with two separators and the NUL, 100 bytes cannot truncate.
    int length =
        snprintf(buffer, sizeof(buffer), "%" PRId64 "|%" PRId64 "|%" PRId64, r->count_b, r->count_a, r->count_c);
    kzam_ac_inv_report(nullptr, r->code, buffer, length);
    wxLogVerbose("calling kzam_ac_inv_report with code(%d) and (%d)%" PRId64 "|%" PRId64 "|%" PRId64, (int)r->code,
                 length, r->count_b, r->count_a, r->count_c);
    return 0;
}
