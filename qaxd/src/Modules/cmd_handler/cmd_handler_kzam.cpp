// The command functions the command server calls, one per request code: each passes the
// gate, turns the request into a daemon event for the module that does the work and turns
// that module's answer into its result.
#include "cmd_handler.h"
#include "cmd_handler_convert.h"
#include "cmd_handler_records.h"
#include "hc_engine.h"
#include "kzam_policy.h"
#include "qaxd_agent_version.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_handle.h"
#include "qaxd_full_scan_records.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include "qaxd_scan_request.h"
#include <cJSON.h>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

using qaxd::Module;
// Most requests name the bridge as sender; VM notices, quarantine restore, recommendation scans
// and pattern updates name the core instead.
const Module kBridge = Module::Bridge;
const Module kCore = Module::Core;
// A result_size of all ones marks a text whose length was not given; readers then search for its
// NUL instead of trusting the size.
const uint64_t kNoSize = ~0ull; // result size of a text whose length was not given

// A zeroed copy of the body, or none when there is no body; fail tells an allocation failure.
void *CopyBody(const void *body, int length, bool &fail)
{
    fail = false;
    // A null body or a non-positive length is no body and is not a failure, so callers send an
    // empty payload rather than refuse.
    if (!body || length <= 0)
        return nullptr;
    void *copy = calloc(1, static_cast<size_t>(length));
    if (!copy) {
        fail = true;
        return nullptr;
    }
    memcpy(copy, body, static_cast<size_t>(length));
    return copy;
}

// The copy of a body as an event payload of its length.
qaxd::Part OwnedBody(void *copy, int length) { return qaxd::owned(copy, copy ? static_cast<uint64_t>(length) : 0); }

// The VM identifier as text (at most 47 characters), freshly allocated.
char *VmText(const KzAm_VmId &vm)
{
    // The search stops one byte short of the array, so an identifier with no NUL still gives a
    // terminated copy of sizeof(KzAm_VmId) - 1 characters. A failed allocation returns null, which
    // callers treat as -1.
    size_t n = strnlen(vm, sizeof(KzAm_VmId) - 1);
    char *copy = static_cast<char *>(calloc(1, n + 1));
    if (copy)
        memcpy(copy, vm, n);
    return copy;
}

// "status": the module's first int, -1 when nobody answered (or no event could be made).
int AnswerStatus(const qaxd::Event &ev)
{
    int32_t v = -1;
    // A missing event and a missing int answer both give -1, so a caller cannot tell them apart
    // from a module status of -1.
    return ev && qaxd::result_int(ev.get(), &v) ? v : -1;
}

// "code": a non-zero first int is the module's refusal; anything else is success.
int AnswerCode(const qaxd::Event &ev, bool &failed)
{
    int32_t v = 0;
    // A result with no int in it counts as success and gives 0, the same as an explicit 0.
    failed = qaxd::result_int(ev.get(), &v) && v != 0;
    return failed ? v : 0;
}

// A code-answered command (cancel, activation), logged under name; -1 when no event could
// be made.
int LoggedCode(const char *name, const qaxd::Event &ev)
{
    // A missing event returns -1 without logging; otherwise the module's code is logged as failure
    // or success and returned as is.
    if (!ev)
        return -1;
    bool failed;
    int rc = AnswerCode(ev, failed);
    if (failed)
        QAXD_LOG_NOTICE("cmd_handler - %s() failed: %d", name, rc);
    else
        QAXD_LOG_INFO("cmd_handler - %s() done", name);
    return rc;
}

// The bytes of a text result: by its size, or up to its NUL inside its block when no size
// was given. False when there is no result.
bool ResultText(const qaxd_event_t *ev, const char *&text, size_t &length)
{
    if (!ev || !ev->result)
        return false;
    text = static_cast<const char *>(ev->result);
    // With no given size, the NUL search is bounded by malloc_usable_size, so the result must be a
    // malloc-family block. A text without a NUL stops at the end of that block.
    if (ev->result_size == kNoSize)
        length = strnlen(text, malloc_usable_size(ev->result));
    else
        length = static_cast<size_t>(ev->result_size);
    return true;
}

// "text": valid UTF-8 becomes the answer, invalid UTF-8 an empty one; no result leaves it.
void AnswerText(const qaxd_event_t *ev, wxString &answer)
{
    const char *text;
    size_t length;
    // When there is no result, answer keeps whatever the caller put in it.
    if (ResultText(ev, text, length))
        answer = wxString::FromUTF8(text, length);
}

// Hands the caller a new NUL-terminated copy of the text the module answered (sized by
// the result), or none; -1 when no event could be made.
int AnswerTextCopy(const qaxd::Event &ev, void **text)
{
    if (!ev)
        return -1;
    const char *bytes;
    size_t length;
    char *copy = nullptr;
    // An empty text gives no copy, so *text becomes null just as when there is no result. A failed
    // malloc also leaves *text null and still returns 0.
    if (ResultText(ev.get(), bytes, length) && length > 0) {
        copy = static_cast<char *>(malloc(length + 1));
        if (copy) {
            memcpy(copy, bytes, length);
            copy[length] = '\0';
        }
    }
    // A null text pointer means the caller wants no answer, so the copy is freed here.
    if (text)
        *text = copy;
    else
        free(copy);
    return 0;
}

// "record": the module's record goes to the caller only when its size covers the length word
// the command server reads at len_offset and that length fits inside it. -1 when no event
// could be made.
template <typename T>
int AnswerRecord(qaxd::Event &ev, T **out, size_t len_offset, const char *name)
{
    if (!ev)
        return -1;
    // An empty result returns 0 and leaves *out unchanged, the same as a refused record.
    if (!ev->result || !ev->result_size)
        return 0;
    uint32_t len = 0;
    // For example, with a len_offset of 8 the result must be at least 12 bytes long, and the
    // length word is read from bytes 8 to 11. A result of unknown size is refused because nothing
    // bounds the read.
    bool sized = ev->result_size != kNoSize && ev->result_size >= len_offset + sizeof(len);
    if (sized)
        memcpy(&len, static_cast<const char *>(ev->result) + len_offset, sizeof(len));
    // A length word of 100 inside a 64-byte result is refused. On refusal the result stays with
    // the event and is freed along with it.
    if (!sized || len > ev->result_size) {
        QAXD_LOG_ERR("cmd_handler - %s() answer of %llu bytes does not hold its length (%u); not passed on", name,
                     static_cast<unsigned long long>(ev->result_size), len);
        return 0;
    }
    // take_result moves the block out of the event, so the caller owns it and the event's release
    // no longer frees it.
    if (out)
        *out = static_cast<T *>(ev.take_result());
    return 0;
}

// A copy of the body to a module, answered by its status.
int StatusOfCopy(Module to, uint32_t type, void *body, int length)
{
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -1;
    // The copy goes to the event as an owned payload; a null copy, from an empty body, is sent
    // with size 0.
    return AnswerStatus(qaxd::send_for_result(to, kBridge, type, OwnedBody(copy, length)));
}

// The body lent to a module's record getter, whose record goes to the caller.
template <typename T>
int RecordOf(const char *name, Module to, uint32_t type, void *body, int length, T **out, size_t len_offset)
{
    // RecordOf checks the gate itself, whereas the callers of StatusOfCopy check it before
    // calling.
    if (!should_execute_ipc_command(name))
        return -1;
    // The body stays the command server's.
    qaxd::Event ev = qaxd::send_for_result(to, kBridge, type,
                                           qaxd::lent(body, body && length > 0 ? static_cast<uint64_t>(length) : 0));
    // Only request 30 logs its failed event here; the other record getters fail quietly with -1.
    if (!ev && type == QAXD_EVENT_APPCTRL_CHECK_RUNNING_PROCESS)
        QAXD_LOG_ERR("qaxd_event_alloc failed\n"); // request 30 names its failed allocation
    return AnswerRecord(ev, out, len_offset, name);
}

// The enqueue functions: one scan-start record to the full-scan scheduler.
int start_am_scan(KzAm_VmId &vm, int profile_type, unsigned scan_type)
{
    // The record is freshly zeroed, filled with the VM, the profile and the scan type, and handed
    // to the event as an owned payload. The result is the scheduler's code, or -1 when the record
    // or the event could not be made.
    qaxd_log_set_uuid(vm);
    // The opening log classes realtime profiles as manual too, while the closing log below names
    // only the manual profile as manual.
    const char *kind =
        profile_type == QAXD_SCAN_PROFILE_REALTIME || profile_type == QAXD_SCAN_PROFILE_MANUAL ? "manual" : "scheduled";
    QAXD_LOG_INFO("cmd_handler - %s(%s(%d)) doing", __func__, kind, profile_type);
    auto *rec = static_cast<qaxd_full_scan_start_req *>(calloc(1, sizeof(qaxd_full_scan_start_req)));
    if (!rec)
        return -1;
    qaxd_vmid_copy(rec->uuid, vm);
    rec->profile_type = profile_type;
    rec->scan_type = static_cast<int32_t>(scan_type);
    qaxd::Event ev =
        qaxd::send_for_result(Module::FullScan, kBridge, QAXD_EVENT_MANUALSCAN_START_SCAN, qaxd::owned_record(rec));
    if (!ev)
        return -1;
    bool failed;
    int rc = AnswerCode(ev, failed);
    // The event is released before logging, so the scheduler's answer is freed before the function
    // returns rc.
    ev.reset();
    const char *word = profile_type == QAXD_SCAN_PROFILE_MANUAL ? "manual" : "scheduled";
    if (failed)
        QAXD_LOG_NOTICE("cmd_handler - %s(%s) failed: %d", __func__, word, rc);
    else
        QAXD_LOG_INFO("cmd_handler - %s(%s) done", __func__, word);
    return rc;
}

int Enqueue(const char *name, KzAm_VmId &vm, int profile_type, unsigned scan_type)
{
    if (!should_execute_ipc_command(name))
        return -1;
    qaxd_log_set_uuid(vm);
    // The logged number is the scan type when that type equals 3, and the profile type otherwise.
    QAXD_LOG_NOTICE("%s('%s') - %d", name, vm, scan_type == 3 ? 3 : profile_type);
    return start_am_scan(vm, profile_type, scan_type);
}

// A switch (an int) to a module; the answer is not read.
int SwitchTo(const char *name, Module to, uint32_t type, int value)
{
    // An allocation failure returns -14. A send_sync result of -1 becomes -1, and any other result
    // is reported as success.
    auto *payload = static_cast<int *>(malloc(sizeof(int)));
    if (!payload) {
        QAXD_LOG_CRIT("cmd_handler - %s() send data failed: %d", name, -14);
        return -14;
    }
    *payload = value;
    return qaxd::send_sync(to, kBridge, type, qaxd::owned_record(payload)) == -1 ? -1 : 0;
}

// VM notices: the identifier text to one module, in the core's name; the answer is not read.
int VmNotice(const char *name, KzAm_VmId &vm, Module to, uint32_t type)
{
    qaxd_log_set_uuid(vm);
    QAXD_LOG_NOTICE("cmd_handler - %s(%s) doing", name, vm);
    char *text = VmText(vm);
    if (!text)
        return -1;
    // The payload includes the terminating NUL, so the module gets a terminated identifier text.
    if (qaxd::send_sync(to, kCore, type, qaxd::owned(text, strlen(text) + 1)) == -1)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s(%s) done", name, vm);
    return 0;
}

int am_get_topn_info_internal(const char *name, Module to, uint32_t type, const char *path, int length)
{
    // A null path or a non-positive length is refused before any allocation.
    if (length <= 0 || !path) {
        QAXD_LOG_ERR("Invalid parameter: outputPath=%s, outputPathLen=%d", path ? path : "(null)", length);
        return -1;
    }
    // The extra zeroed byte terminates the copy even when path has no NUL within length. For
    // example, a length of 5 with "abcde" gives a 6-byte block ending in NUL.
    char *copy = static_cast<char *>(calloc(1, static_cast<size_t>(length) + 1));
    if (!copy)
        return -1;
    memcpy(copy, path, static_cast<size_t>(length));
    // Sent without a size: the module reads the path up to its NUL.
    if (qaxd::send_sync(to, kBridge, type, qaxd::owned(copy, 0)) == -1) {
        // This message is logged for any send_sync result of -1, whatever its cause.
        QAXD_LOG_ERR("Failed to allocate event to get topn info, event_type=0x%.08x", type);
        return -1;
    }
    QAXD_LOG_NOTICE("cmd_handler - %s() done (rc=%d)", name, 0);
    return 0;
}

// Word 7 of the VM query: the driver's offline reason as the agent numbers it.
int DriverOfflineReason(uint32_t word)
{
    static const int kMap[] = {0, 1, 7, 8, 9, 10, 11, 12, 13};
    // Words 0 to 8 index the table and any larger word falls back to 1. For example, word 2 gives
    // 7 and word 9 gives 1.
    return word < sizeof(kMap) / sizeof(kMap[0]) ? kMap[word] : 1;
}

// Words 0 to 5 pass through unchanged and any larger word folds to 4; for example, 9 gives 4.
int Status05(uint32_t word) { return word <= 5 ? static_cast<int>(word) : 4; }

template <typename T>
void SetPresent(KzaCore::XMLObject &obj, T &member, T value)
{
    // Clearing the null mark after assigning makes the XML object treat the member as present.
    member = value;
    obj.SetAttributeNull(&member, false);
}

} // namespace

// --- policies ----------------------------------------------------------------------------

namespace {

// The cloud-scan switch of the last global record applied; -1 before the first.
int g_tuvo_switch = -1;

// The SAP module's per-VM settings (QAXD_EVENT_SAP_VM_CONFIG); the text is the policy's, valid during the send.
struct cmd_sap_vm_config_t {
    uint8_t flags; // bit 0 hashing on, bit 1 MD5, bit 2 SHA-1, bit 3 SHA-256
    uint8_t reserved0[3];
    uint32_t max_hash_file_size_mb;
    int32_t rule_exclusion_enabled;
    uint8_t reserved1[4];
    const char *rule_exclusion;
};
// A size of 24 holds only where a pointer takes 8 bytes, so these asserts stop the build wherever
// the layout the SAP module reads would shift.
static_assert(sizeof(cmd_sap_vm_config_t) == 24, "SAP VM record");
static_assert(offsetof(cmd_sap_vm_config_t, max_hash_file_size_mb) == 4, "SAP VM hash size");
static_assert(offsetof(cmd_sap_vm_config_t, rule_exclusion_enabled) == 8, "SAP VM rule switch");
static_assert(offsetof(cmd_sap_vm_config_t, rule_exclusion) == 16, "SAP VM rule text");

// Rewrites the agent version file when it does not hold the version; true when it was.
bool UpdateVersionFile()
{
    std::string version;
    // The version comes from AgentVersion, so the caller must set it there before calling this.
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    std::string path = QAXDPrefix::GetInstance()->GetAgentVersionFilePath();
    std::string held;
    // Only the first 128 bytes are compared, so a longer version whose first 128 bytes match
    // counts as held. The rewrite includes the trailing NUL.
    if (qaxd_read_regular(path.c_str(), 128, held) && strncmp(held.c_str(), version.c_str(), 128) == 0)
        return false;
    // A failed write is logged by the writer and is no rewrite.
    return cmd_handler_replace_file(path, std::string(version.c_str(), version.size() + 1)) == 0;
}

// One notifying step of the global application: a synchronous event whose answer is not read.
void Notify(const char *step, Module to, uint32_t type, qaxd::Part payload)
{
    // The event is released when this function returns, which also releases its owned payload.
    qaxd::Event ev(to, kBridge, type, payload);
    if (!ev) {
        QAXD_LOG_CRIT("cmd_handler - qaxd_event_alloc() fail.");
        return;
    }
    int rc = ev.send_sync();
    if (rc != 0)
        QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", step, rc);
}

void NotifySapState(const qaxd_global_config *g)
{
    // The SAP state is sent as a 64-bit 1 or 0.
    auto *state = static_cast<int64_t *>(malloc(sizeof(int64_t)));
    if (!state) {
        QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", "notify_sap_config", -12);
        return;
    }
    *state = g->sap_feature_on ? 1 : 0;
    Notify("notify_sap_config", Module::Sap, QAXD_EVENT_SAP_STATE, qaxd::owned_record(state));
}

void NotifyWorkers(const qaxd_global_config *g)
{
    // A worker count of 0 sends nothing, so the scheduler keeps its current count.
    if (g->max_concurrent_scans == 0) {
        QAXD_LOG_INFO("cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
        return;
    }
    auto *count = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!count) {
        QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", "notify_num_workers", -12);
        return;
    }
    *count = g->max_concurrent_scans;
    Notify("notify_num_workers", Module::FullScan, QAXD_EVENT_MANUALSCAN_SET_WORKER_COUNT, qaxd::owned_record(count));
}

void NotifySkipFileSystems(KzaPluginAm::CAmGlobalConfig &policy)
{
    const KzaPluginAm::CAmScanOptionSetting &o = policy.ScanOptionSetting;
    char *text = nullptr;
    if (o.IsAttributeParsed(&o.skipFileSystemTypeListForOnDemandScan)) {
        wxCharBuffer mb = o.skipFileSystemTypeListForOnDemandScan.mb_str();
        const char *value = mb.data() ? mb.data() : "";
        // A value starting with ':' is sent as an empty text.
        if (value[0] == ':')
            value = "";
        QAXD_LOG_DEBUG("SkipODSFileSystemType is '%s'", value);
        // A present attribute sends a text of at least one byte, its NUL. An absent attribute, or
        // a failed strdup, sends no payload with size 0.
        text = strdup(value);
    } else {
        QAXD_LOG_DEBUG("No SkipODSFileSystemType attribute");
    }
    Notify("notify_skip_ODS_file_system", Module::Executor, QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM,
           qaxd::owned(text, text ? strlen(text) + 1 : 0));
}

} // namespace

// Converts the policy and applies it under cmd_handler_config_mutex in this order: agent version,
// change flag, pattern update, active features, SAP state, worker count, dispatcher record and
// skipped file systems. A health check follows after the unlock. A thread-pool mode change takes
// the early path instead and applies none of it.
int am_set_global_config(KzaPluginAm::CAmGlobalConfig &policy, int *changed, int from_agent)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    int lists_changed = 0;
    qaxd_global_config *g = convert_global_config(policy, from_agent, lists_changed);
    if (!g)
        return -1;

    // On a mode change the core is told asynchronously, the converted record is freed and 0 is
    // returned, so no other setting of this policy takes effect.
    if (qaxd_thread_pool_mode_changed(static_cast<int>(g->thread_pool_mode))) {
        qaxd::Event ev(kCore, kBridge, QAXD_EVENT_CORE_THREAD_POOL_CHANGED);
        QAXD_LOG_CRIT("cmd_handler - Thread pool mode changed from %u to %u",
                      static_cast<unsigned>(qaxd_thread_pool_mode), g->thread_pool_mode);
        if (ev && ev.send_async() == 0)
            QAXD_LOG_CRIT("cmd_handler - send event for thread pool mode change successfully");
        else
            QAXD_LOG_ERR("cmd_handler - create event for thread pool mode change failed");
        ev.reset();
        qaxd_event_free_global_config(g);
        return 0;
    }

    pthread_mutex_lock(&cmd_handler_config_mutex);
    // Setting the version first lets UpdateVersionFile read the new value.
    AgentVersion::GetInstance()->SetAgentVersion(g->agent_version ? g->agent_version : "");
    // The version file is rewritten only when changed is not null, since the check short-circuits.
    // Because g_tuvo_switch starts at -1, the first applied record with a switch of 0 or 1 sets
    // *changed.
    if (changed && (UpdateVersionFile() || static_cast<int>(g->tuvo_enable) != g_tuvo_switch))
        *changed = 1;
    g_tuvo_switch = static_cast<int>(g->tuvo_enable);
    // am_update_pattern runs its own gate check and dispatcher event while the config mutex is
    // held.
    if (lists_changed)
        am_update_pattern();
    std::vector<std::string> features;
    get_active_features(policy.Features, features);
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    QAXD_LOG_INFO("cmd_handler - sap_feature_on=%d", static_cast<int>(g->sap_feature_on));
    // The SAP state and the worker count read g, so they must be sent before the dispatcher event
    // takes ownership of g below.
    NotifySapState(g);
    NotifyWorkers(g);
    // The record goes with the event; its release frees it.
    Notify("notify_and_free_global_config", Module::Dispatcher, QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG,
           qaxd::owned_record(g, qaxd_event_free_global_config));
    NotifySkipFileSystems(policy);
    pthread_mutex_unlock(&cmd_handler_config_mutex);

    DoHealthCheck();
    QAXD_LOG_CRIT("cmd_handler - %s()", __func__);
    return 0;
}

// Sends the per-VM SAP settings, then the converted VM record to the dispatcher, both under
// cmd_handler_config_mutex. The SAP step is best effort: its failures are logged and the
// dispatcher still gets its record. A health check runs only when the dispatcher accepted the
// record.
int am_set_vm_config(KzAm_VmId &vm, KzaPluginAm::CAmVmConfig &policy, int from_agent)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    qaxd_vm_config *record = convert_vm_config(vm, policy, from_agent);
    if (!record)
        return -1;

    pthread_mutex_lock(&cmd_handler_config_mutex);
    const KzaPluginAm::CAmFileHashSetting &h = policy.FileHashSetting;
    // rule must outlive the SAP send, because sap->rule_exclusion points into its buffer.
    wxCharBuffer rule = policy.NovkRuleSetting.ruleExclusion.mb_str();
    auto *sap = static_cast<cmd_sap_vm_config_t *>(calloc(1, sizeof(cmd_sap_vm_config_t)));
    if (!sap) {
        QAXD_LOG_CRIT("cmd_handler - %s() No enough memory", "notify_sap_config");
    } else {
        // Each hash switch sets one bit. For example, hashing on with SHA-256 only gives 1 | 8 =
        // 9.
        sap->flags = static_cast<uint8_t>((h.fileHashCalculationEnabled ? 1 : 0) | (h.fileHashTypeMD5Enabled ? 2 : 0) |
                                          (h.fileHashTypeSHA1Enabled ? 4 : 0) | (h.fileHashTypeSHA256Enabled ? 8 : 0));
        sap->max_hash_file_size_mb = static_cast<uint32_t>(h.maxFileHashFileSizeMB);
        sap->rule_exclusion_enabled = policy.NovkRuleSetting.ruleExclusionEnabled;
        sap->rule_exclusion = rule.data() ? rule.data() : "";
        qaxd::Event ev(Module::Sap, kBridge, QAXD_EVENT_SAP_VM_CONFIG, qaxd::owned_record(sap));
        if (!ev) {
            QAXD_LOG_CRIT("cmd_handler - %s() qaxd_event_alloc() failed", "notify_sap_config");
        } else {
            int rc = ev.send_sync();
            if (rc != 0)
                QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", "notify_sap_config", rc);
        }
    }
    qaxd::Event ev(Module::Dispatcher, kBridge, QAXD_EVENT_DISPATCHER_VM_CONFIG,
                   qaxd::owned_record(record, qaxd_event_free_vm_config));
    if (!ev) {
        pthread_mutex_unlock(&cmd_handler_config_mutex);
        return -1;
    }
    // Any non-zero result of send_sync becomes -1, and no health check runs in that case.
    int rc = ev.send_sync();
    ev.reset();
    pthread_mutex_unlock(&cmd_handler_config_mutex);
    if (rc != 0)
        return -1;
    DoHealthCheck();
    QAXD_LOG_INFO("cmd_handler - %s('%s')", __func__, vm);
    return 0;
}

// --- scans -------------------------------------------------------------------------------

int am_scan_enqueue_scheduled(KzAm_VmId &vm)
{
    return Enqueue(__func__, vm, QAXD_SCAN_PROFILE_SCHEDULED, QAXD_SCAN_TYPE_AM);
}
int am_scan_enqueue_manual(KzAm_VmId &vm) { return Enqueue(__func__, vm, QAXD_SCAN_PROFILE_MANUAL, QAXD_SCAN_TYPE_AM); }
int im_scan_enqueue_baseline(KzAm_VmId &vm)
{
    return Enqueue(__func__, vm, QAXD_SCAN_PROFILE_IM_BASELINE, QAXD_SCAN_TYPE_IM);
}
int im_scan_enqueue_incremental(KzAm_VmId &vm)
{
    return Enqueue(__func__, vm, QAXD_SCAN_PROFILE_IM_INCREMENTAL, QAXD_SCAN_TYPE_IM);
}

int am_scan_cancel(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    auto *rec = static_cast<qaxd_full_scan_stop_req *>(calloc(1, sizeof(qaxd_full_scan_stop_req)));
    if (!rec)
        return -1;
    qaxd_vmid_copy(rec->uuid, vm);
    rec->scan_type = QAXD_SCAN_TYPE_AM;
    // The record is owned by the event. The result is the scheduler's code, or -1 when the record
    // or the event could not be made.
    return LoggedCode("stop_am_scan", qaxd::send_for_result(Module::FullScan, kBridge, QAXD_EVENT_MANUALSCAN_STOP_SCAN,
                                                            qaxd::owned_record(rec)));
}

int am_scan_get_status(KzAm_VmId &vm, KzaPluginAm::CAmStatus &status)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    QAXD_LOG_NOTICE("%s('%s') doing", __func__, vm);
    char *text = VmText(vm);
    if (!text)
        return -1;
    size_t textSize = strlen(text) + 1;
    qaxd::Event ev(Module::Dispatcher, kBridge, QAXD_EVENT_SCANENGINE_QUERY_VM, qaxd::owned(text, textSize));
    if (!ev)
        return -1;
    EventDispatchResult *r = ev.attach_dispatch_result(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (!r) {
        QAXD_LOG_ERR("Can not allocate event dispatch result for QAXD_DISPATCH_RESULT_TYPE_QUERY_VM");
        return -1;
    }
    // The nine words are seeded before the send, so any word the dispatcher leaves untouched reads
    // back as its seed. For example, a w[0] left at 3 reports a scanType of 2.
    static const uint32_t kStart[9] = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    memcpy(static_cast<qaxd_dispatch_query_vm_data *>(r->data)->word, kStart, sizeof(kStart));
    // The send result is not checked; only the presence of the dispatch result decides between
    // success and -1.
    ev.send_sync();
    const EventDispatchResult *res = qaxd::dispatch_result(ev.get(), QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (!res)
        return -1;
    uint32_t w[9];
    // The words are copied out before the event is released, since the dispatch result lives in
    // the event.
    memcpy(w, static_cast<const qaxd_dispatch_query_vm_data *>(res->data)->word, sizeof(w));
    ev.reset();

    SetPresent(status, status.scanStatus, Status05(w[1]));
    // w[0] maps 2 to 1 and 3 to 2; every other value gives 0.
    SetPresent(status, status.scanType, w[0] == 2 ? 1 : w[0] == 3 ? 2 : 0);
    SetPresent(status, status.imScanStatus, Status05(w[3]));
    SetPresent(status, status.rcScanStatus, Status05(w[4]));
    SetPresent(status, status.imScanType, w[2] == 5 ? 1 : 0);
    SetPresent(status, status.scanFlag, w[5] != 0);
    int offline = DriverOfflineReason(w[7]);
    SetPresent(status, status.driverOfflineReason, offline);
    SetPresent(status, status.driverFallback, w[8] != 0);
    SetPresent(status, status.sapAdapterOutOfDate, w[6] != 0);
    QAXD_LOG_NOTICE("%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, vm, static_cast<int>(w[1]), static_cast<int>(w[0]),
                    static_cast<int>(w[5]), static_cast<int>(w[6]), static_cast<intmax_t>(offline),
                    static_cast<int>(w[8]));
    QAXD_LOG_NOTICE("%s('%s') RCScan status was %d converted %d", __func__, vm, static_cast<int>(w[4]),
                    status.rcScanStatus);
    return 0;
}

int am_quarantine_file_restore(KzAm_VmId &vm, char *id)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    QAXD_LOG_NOTICE("%s('%s') -restore file [%s]\n", __func__, vm, id ? id : "");
    // A null id is sent as an empty text, with the payload sized to include its NUL.
    char *copy = strdup(id ? id : "");
    if (!copy)
        return -1;
    size_t copySize = strlen(copy) + 1;
    qaxd::Event ev = qaxd::send_for_result(Module::ScanControl, kCore, QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE,
                                           qaxd::owned(copy, copySize));
    if (!ev)
        return -1;
    bool failed;
    int rc = AnswerCode(ev, failed);
    ev.reset();
    if (failed)
        QAXD_LOG_NOTICE("cmd_handler - %s(%s) [%s] failed: %d", __func__, vm, id ? id : "", rc);
    else
        QAXD_LOG_NOTICE("cmd_handler - %s(%s) [%s] done", __func__, vm, id ? id : "");
    return rc;
}

int am_set_agent_activation(KzAm_VmId &vm, int activated)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    auto *rec = static_cast<qaxd_full_scan_activation *>(calloc(1, sizeof(qaxd_full_scan_activation)));
    if (!rec)
        return -1;
    qaxd_vmid_copy(rec->uuid, vm);
    // Only the low byte of activated is kept; for example, 256 becomes 0.
    rec->activated = static_cast<uint8_t>(activated);
    return LoggedCode(__func__, qaxd::send_for_result(Module::Activation, kBridge, QAXD_EVENT_COMMON_AGENT_ACTIVATION,
                                                      qaxd::owned_record(rec)));
}

// Returns 0 whenever the gate is open, even when the event or the record could not be made. In
// that case response keeps its previous value. timeout is only read.
int am_recommendation_scan(KzAm_VmId &vm, int &timeout, wxString &request, wxString &response)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    QAXD_LOG_DEBUG("Recommendation scan has been requested uuid = %s\n", vm);
    QAXD_LOG_DEBUG("EPSEC scan request timeout is : %d seconds\n", timeout);
    QAXD_LOG_DEBUG("Request is : %d bytes\n", static_cast<int>(request.length()));
    wxScopedCharBuffer utf8 = request.utf8_str();
    QAXD_LOG_NOTICE("%s('%s') -recommendation scan \n", "do_recommendation_scan", vm);
    qaxd::Event ev(Module::Recommendation, kCore, QAXD_EVENT_RECOMMENDATION_SCAN);
    auto *rec = ev ? static_cast<cmd_recommendation_scan_t *>(calloc(1, sizeof(cmd_recommendation_scan_t))) : nullptr;
    if (rec) {
        memcpy(rec->vm, vm, sizeof(rec->vm));
        rec->timeout = timeout;
        // rec->request points into utf8, which lives until the function returns and so covers the
        // synchronous send.
        rec->request = utf8.data();
        ev.set_payload(qaxd::owned_record(rec));
        ev.send_sync();
        const char *text;
        size_t length;
        // A result size of 0 leaves response unchanged, and an unknown size falls back to the NUL
        // search.
        if (ev->result_size && ResultText(ev.get(), text, length))
            response = wxString::FromUTF8(text, length);
        QAXD_LOG_NOTICE("cmd_handler - %s(%s)  done", "do_recommendation_scan", vm);
    }
    ev.reset();
    QAXD_LOG_DEBUG("Responding with %d bytes\n", static_cast<int>(response.length()));
    return 0;
}

// --- patterns and engine -----------------------------------------------------------------

int am_update_pattern()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() doing", __func__);
    // The links are rebuilt before the dispatcher is told of the update.
    build_pattern_softlinks();
    if (qaxd::send_sync(Module::Dispatcher, kCore, QAXD_EVENT_DISPATCHER_PATTERN_UPDATE) == -1)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() done", __func__);
    return 0;
}

int am_update_engine()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() doing", __func__);
    // The payload names the module to reload. The send is asynchronous, so 0 means only that the
    // reload request was queued.
    auto *id = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!id)
        return -1;
    *id = QAXD_EVENT_SCANENGINE;
    if (qaxd::send_async(kCore, kCore, QAXD_EVENT_CORE_RELOAD_MODULE, qaxd::owned_record(id)) != 0)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() done", __func__);
    return 0;
}

// --- status and VM notices -----------------------------------------------------------------

int am_get_kzva_status(KzaPluginAm::CKzvaStatus &status)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("%s(master agent) doing", __func__);
    // kzamModulesReady mirrors ActiveModulesReady at the moment of the call, and is marked present
    // even when false.
    SetPresent(status, status.kzamModulesReady, ModuleMgr::GetInstance()->ActiveModulesReady());
    QAXD_LOG_NOTICE("%s(master agent) done", __func__);
    return 0;
}

int am_delete_vm(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The queue goes first, so it is gone even when the notice cannot be sent.
    cmd_handler_drop_notifications(vm);
    return VmNotice(__func__, vm, Module::Dispatcher, QAXD_EVENT_DISPATCHER_DELETE_VM);
}

int am_stop_vm(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Each VM notice returns 0 once its event is sent; the module's answer is not read.
    return VmNotice(__func__, vm, Module::FullScan, QAXD_EVENT_COMMON_STOP_VM);
}

int am_vmotion_save(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return VmNotice(__func__, vm, Module::Dispatcher, QAXD_EVENT_DISPATCHER_VMOTION_SAVE);
}

int am_vmotion_restore(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return VmNotice(__func__, vm, Module::Executor, QAXD_EVENT_COMMON_VMOTION_RESTORE);
}

// --- switches and plain notices ----------------------------------------------------------

int am_set_sapscan_ability(int enable)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("cmd_handler - %s() sending enableSapscan (%d) to module", __func__, enable);
    return SwitchTo(__func__, Module::Sap, QAXD_EVENT_SAP_SCAN_ABILITY, enable);
}

int am_set_self_protection(int enable)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("cmd_handler - %s() sending enableSelfprotection (%d) to module", __func__, enable);
    return SwitchTo(__func__, Module::KernelHook, QAXD_EVENT_KHOOK_SELF_PROTECTION, enable);
}

int am_rts_schedule_check()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("am_rts_schedule_check");
    if (qaxd::send_sync(Module::Dispatcher, kBridge, QAXD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK) == -1) {
        QAXD_LOG_ERR("am_rts_schedule_check qaxd_event_alloc() failed");
        return -1;
    }
    return 0;
}

int am_stop_process()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_DEBUG("Receive shutdown notifitcation from agent");
    // The stop flag is set only after the exit event is queued. A result of -1 leaves the flag
    // unset, and any other result is returned after setting it.
    int rc = qaxd::send_async(kCore, kBridge, QAXD_EVENT_CORE_EXIT);
    if (rc == -1) {
        QAXD_LOG_ERR("Failed to allocate event to shutdown process");
        return -1;
    }
    pthread_mutex_lock(&cmd_handler_state_mutex);
    kzam_stop_flag_set(1);
    pthread_mutex_unlock(&cmd_handler_state_mutex);
    QAXD_LOG_CRIT("[CmdHandler] Stop IPC channel, QAXD is going to shutdown");
    QAXD_LOG_NOTICE("cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}

int am_ipc_hang_test()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() doing", __func__);
    if (qaxd::send_sync(Module::IpcHangTest, kCore, QAXD_EVENT_IPC_HANG_TEST) == -1)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() done", __func__);
    return 0;
}

// --- application control -----------------------------------------------------------------

int ac_build_inventory(KzAm_VmId &vm, void *body, int length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The module takes a fixed 1540-byte record. A 2000-byte body is cut to 1540 bytes, and a
    // 100-byte body fills the first 100 bytes while the rest stays zero.
    const size_t kRecord = 1540;
    void *rec = calloc(1, kRecord);
    if (!rec)
        return -1;
    // The record has a fixed size; a shorter body leaves the rest zero.
    if (body && length > 0)
        memcpy(rec, body, static_cast<size_t>(length) < kRecord ? static_cast<size_t>(length) : kRecord);
    return AnswerStatus(qaxd::send_for_result(Module::AppControl, kBridge, QAXD_EVENT_APPCTRL_BUILD_INVENTORY,
                                              qaxd::owned(rec, kRecord)));
}

int ac_get_inventory(KzAm_VmId &vm, void *body, int length, void **text)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    // vm is not used, so log lines of this request carry the host identifier.
    qaxd_log_set_uuid(QAXD_HOST_VMID);
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -1;
    return AnswerTextCopy(
        qaxd::send_for_result(Module::AppControl, kBridge, QAXD_EVENT_APPCTRL_GET_INVENTORY, OwnedBody(copy, length)),
        text);
}

int ac_set_rulesets(KzAm_VmId &, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return StatusOfCopy(Module::AppControl, QAXD_EVENT_APPCTRL_SET_RULESETS, body, length);
}

int ac_set_config(KzAm_VmId &, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return StatusOfCopy(Module::AppControl, QAXD_EVENT_APPCTRL_SET_CONFIG, body, length);
}

int ac_get_status(KzAm_VmId &vm, void *body, int length, ac_status **out)
{
    (void)vm;
    return RecordOf(__func__, Module::AppControl, QAXD_EVENT_APPCTRL_GET_STATUS, body, length, out,
                    KZAM_AC_STATUS_LEN_OFFSET);
}

int ac_get_metrics(KzAm_VmId &vm, void **data, int *length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(QAXD_HOST_VMID);
    qaxd::Event ev = qaxd::send_for_result(Module::AppControl, kBridge, QAXD_EVENT_APPCTRL_GET_METRICS);
    if (!ev)
        return -1;
    int rc = 0;
    const char *bytes;
    size_t n;
    // A result of unknown size is skipped, and n up to INT32_MAX fits the int length. An empty or
    // skipped result returns 0 with *data and *length untouched; only a failed malloc gives -1.
    if (ResultText(ev.get(), bytes, n) && ev->result_size != kNoSize && n > 0 && n <= INT32_MAX) {
        void *copy = malloc(n);
        if (copy) {
            memcpy(copy, bytes, n);
            // When either output pointer is null, the copy is freed and the call still returns 0.
            if (data && length) {
                *data = copy;
                *length = static_cast<int>(n);
            } else {
                free(copy);
            }
        } else {
            rc = -1;
        }
    }
    return rc;
}

int ac_check_running_process_status(KzAm_VmId &vm, void *body, int length, ac_running_process_status **out)
{
    (void)vm;
    return RecordOf(__func__, Module::AppControl, QAXD_EVENT_APPCTRL_CHECK_RUNNING_PROCESS, body, length, out,
                    KZAM_AC_RUNNING_PROCESS_STATUS_LEN_OFFSET);
}

// --- sensor ----------------------------------------------------------------------------------

namespace {

int SensorText(const char *name, uint32_t type, wxString &answer, void *body, int length)
{
    if (!should_execute_ipc_command(name))
        return -1;
    QAXD_LOG_INFO("%s", name);
    bool fail;
    // An empty body gives a null copy, which is sent as no payload.
    void *copy = CopyBody(body, length, fail);
    if (fail) {
        QAXD_LOG_ERR("Allocate req_data failed");
        return -1;
    }
    // Sent without a size, as the sensor module takes it.
    qaxd::Event ev = qaxd::send_for_result(Module::Sensor, kBridge, type, qaxd::owned(copy, 0));
    if (!ev) {
        QAXD_LOG_ERR("Allocate event failed");
        return -1;
    }
    // The answer is left as it was when the module gives no text.
    AnswerText(ev.get(), answer);
    return 0;
}

} // namespace

int am_get_sensor_indicator(wxString &answer, void *body, int length)
{
    return SensorText(__func__, QAXD_EVENT_NQRE_GET_SENSOR_INDICATOR, answer, body, length);
}

int am_get_sensor_activity(wxString &answer, void *body, int length)
{
    return SensorText(__func__, QAXD_EVENT_NQRE_GET_SENSOR_ACTIVITY, answer, body, length);
}

int sensor_handle_command(wxString &answer, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // A null body is refused; length is not used, because the body is sent without a size.
    if (!body) {
        QAXD_LOG_ERR("Empty request");
        return -1;
    }
    (void)length;
    // The body stays the command server's; sent without a size, as the sensor takes it.
    qaxd::Event ev =
        qaxd::send_for_result(Module::Sensor, kBridge, QAXD_EVENT_NQRE_HANDLE_COMMAND, qaxd::lent(body, 0));
    if (!ev)
        return -1;
    AnswerText(ev.get(), answer);
    return 0;
}

int sensor_set_xdr_config(KzAm_VmId &vm, void *body, int length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -1;
    // Only a send_sync result of -1 fails the call; the module's answer is not read.
    return qaxd::send_sync(Module::Sensor, kBridge, QAXD_EVENT_NQRE_SET_XDR_CONFIG, OwnedBody(copy, length)) == -1 ? -1
                                                                                                                   : 0;
}

// --- integrity monitoring ------------------------------------------------------------------

int rtim_set_config(KzAm_VmId &vm, void *body, int length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("rtim_set_config len = %d\n", length);
    // Unlike the other body senders, this request refuses an empty body. A failed copy returns -12
    // instead of -1.
    if (length < 1 || !body)
        return -1;
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -12;
    return AnswerStatus(qaxd::send_for_result(Module::Integrity, kBridge, QAXD_EVENT_IM_SET_CONFIG,
                                              qaxd::owned(copy, static_cast<uint64_t>(length))));
}

// The baseline and change scans take no body: the module works from its own rule set.
int im_build_baseline(KzAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The module's first int is returned as the status, or -1 when there is no answer.
    return AnswerStatus(qaxd::send_for_result(Module::Integrity, kBridge, QAXD_EVENT_IM_BUILD_BASELINE));
}

int im_scan_for_changes(KzAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return AnswerStatus(qaxd::send_for_result(Module::Integrity, kBridge, QAXD_EVENT_IM_SCAN_FOR_CHANGES));
}

int im_set_ruleset(KzAm_VmId &, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return StatusOfCopy(Module::Integrity, QAXD_EVENT_IM_SET_RULESET, body, length);
}

int im_get_status(KzAm_VmId &vm, void *body, int length, im_status **out)
{
    (void)vm;
    return RecordOf(__func__, Module::Integrity, QAXD_EVENT_IM_GET_STATUS, body, length, out,
                    KZAM_IM_STATUS_LEN_OFFSET);
}

int im_migrate_baseline(KzAm_VmId &, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return StatusOfCopy(Module::Integrity, QAXD_EVENT_IM_MIGRATE_BASELINE, body, length);
}

int im_get_baseline(KzAm_VmId &vm, void *body, int length, void **text)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The body stays the command server's.
    qaxd::Event ev = qaxd::send_for_result(Module::Integrity, kBridge, QAXD_EVENT_IM_GET_BASELINE,
                                           qaxd::lent(body, body && length > 0 ? static_cast<uint64_t>(length) : 0));
    // AnswerTextCopy fails only when no event could be made, so an empty baseline still returns 0
    // with *text null.
    if (AnswerTextCopy(ev, text) != 0)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s done", __func__);
    return 0;
}

// --- top-N reports -------------------------------------------------------------------------

int am_get_rts_topn_scanned_files(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, Module::ScanControl, QAXD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, path,
                                     length);
}

int am_get_rts_topn_busy_process(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, Module::KernelHook, QAXD_EVENT_KHOOK_TOPN_BUSY_PROCESS, path, length);
}

int am_get_rts_topn_dir_path(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, Module::KernelHook, QAXD_EVENT_KHOOK_TOPN_DIR_PATH, path, length);
}

// --- SAP ---------------------------------------------------------------------------------------

int sap_get_status(std::string &json)
{
    // json is cleared first, so every failure path leaves it empty, and an empty json is what
    // makes the call return -1.
    json.clear();
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd::Event ev = qaxd::send_for_result(Module::Sap, kBridge, QAXD_EVENT_SAP_GET_STATUS);
    if (!ev)
        return -1;
    static const char *const kKeys[] = {"session",         "sessionRejected", "sessionTotal",
                                        "sessionLastTime", "scanTotal",       "scanLastTime"};
    const size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);
    if (ev->result && ev->result_size) {
        // The answer must hold at least six 64-bit counters, that is 48 bytes. Extra bytes are
        // ignored, and a result of unknown size is refused.
        if (ev->result_size == kNoSize || ev->result_size < kCount * sizeof(uint64_t)) {
            QAXD_LOG_ERR("cmd_handler - %s() answer of %llu bytes is too short", __func__,
                         static_cast<unsigned long long>(ev->result_size));
        } else {
            uint64_t counters[kCount];
            memcpy(counters, ev->result, sizeof(counters));
            cJSON *obj = cJSON_CreateObject();
            bool ok = obj != nullptr;
            for (size_t i = 0; ok && i < kCount; i++)
                ok = cJSON_AddNumberToObject(obj, kKeys[i], static_cast<double>(counters[i])) != nullptr;
            if (ok) {
                char *printed = cJSON_PrintUnformatted(obj);
                // The printed text is copied into json before the cJSON buffer is freed.
                if (printed) {
                    json = printed;
                    cJSON_free(printed);
                }
            }
            cJSON_Delete(obj);
        }
    }
    return json.empty() ? -1 : 0;
}
