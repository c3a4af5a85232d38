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
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <cJSON.h>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

const uint32_t kBridge = CMD_HANDLER_MODULE_ID;
const uint32_t kCore = QAXD_MODULE_CORE;
const uint64_t kNoSize = ~0ull; // result size of a text whose length was not given

// An event carrying payload (freed by the event unless destructor says otherwise); none when
// it cannot be allocated, in which case the payload is freed here.
qaxd_event_t *NewEvent(uint32_t to, uint32_t type, uint32_t from, void *payload = nullptr, uint64_t size = 0)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    if (!ev) {
        free(payload);
        return nullptr;
    }
    ev->to = to;
    ev->from = from;
    ev->type = type;
    ev->payload = payload;
    ev->payload_size = size;
    return ev;
}

// Sends a body the command server owns: it travels with the event only during the send.
void SendLent(qaxd_event_t *ev)
{
    send_qaxd_event_sync(ev);
    ev->payload = nullptr;
    ev->payload_size = 0;
}

// Sends one event whose answer is not read; false when it cannot be allocated (the payload
// is then freed). An asynchronous send's status is returned through rc.
bool SendOnce(uint32_t to, uint32_t type, uint32_t from, void *payload = nullptr, uint64_t size = 0, bool async = false,
              int *rc = nullptr)
{
    qaxd_event_t *ev = NewEvent(to, type, from, payload, size);
    if (!ev)
        return false;
    int sent = async ? send_qaxd_event_async(ev) : send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    if (rc)
        *rc = sent;
    return true;
}

// A zeroed copy of the body, or none when there is no body; fail tells an allocation failure.
void *CopyBody(const void *body, int length, bool &fail)
{
    fail = false;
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

// The VM identifier as text (at most 47 characters), freshly allocated.
char *VmText(const KzAm_VmId &vm)
{
    size_t n = strnlen(vm, sizeof(KzAm_VmId) - 1);
    char *copy = static_cast<char *>(calloc(1, n + 1));
    if (copy)
        memcpy(copy, vm, n);
    return copy;
}

void CopyVm(char *dst, const KzAm_VmId &vm)
{
    memcpy(dst, vm, sizeof(KzAm_VmId));
    dst[sizeof(KzAm_VmId) - 1] = '\0';
}

bool ResultInt(const qaxd_event_t *ev, int &value)
{
    if (!ev->result || ev->result_size < sizeof(int))
        return false;
    memcpy(&value, ev->result, sizeof(int));
    return true;
}

// "status": the module's first int, -1 when nobody answered.
int AnswerStatus(const qaxd_event_t *ev)
{
    int v = -1;
    return ResultInt(ev, v) ? v : -1;
}

// "code": a non-zero first int is the module's refusal; anything else is success.
int AnswerCode(const qaxd_event_t *ev, bool &failed)
{
    int v = 0;
    failed = ResultInt(ev, v) && v != 0;
    return failed ? v : 0;
}

// The bytes of a text result: by its size, or up to its NUL inside its block when no size
// was given. False when there is no result.
bool ResultText(const qaxd_event_t *ev, const char *&text, size_t &length)
{
    if (!ev->result)
        return false;
    text = static_cast<const char *>(ev->result);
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
    if (ResultText(ev, text, length))
        answer = wxString::FromUTF8(text, length);
}

// A new NUL-terminated copy of a text result (sized by the result), or none.
void *DupResultText(const qaxd_event_t *ev)
{
    const char *text;
    size_t length;
    if (!ResultText(ev, text, length) || length == 0)
        return nullptr;
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Sends payload (lent: the caller's, detached after the send) and hands the caller a new
// terminated copy of the text the module answers, or none.
int SendForText(uint32_t to, uint32_t type, void *payload, uint64_t size, bool lent, void **text)
{
    qaxd_event_t *ev = NewEvent(to, type, kBridge, lent ? nullptr : payload, size);
    if (!ev)
        return -1;
    if (lent) {
        ev->payload = payload;
        SendLent(ev);
    } else {
        send_qaxd_event_sync(ev);
    }
    void *answer = DupResultText(ev);
    qaxd_event_release(ev);
    if (text)
        *text = answer;
    else
        free(answer);
    return 0;
}

// "record": the module's record goes to the caller only when its size covers the length word
// the command server reads at len_offset and that length fits inside it.
template <typename T>
void AnswerRecord(qaxd_event_t *ev, T **out, size_t len_offset, const char *name)
{
    if (!ev->result || !ev->result_size)
        return;
    uint32_t len = 0;
    bool sized = ev->result_size != kNoSize && ev->result_size >= len_offset + sizeof(len);
    if (sized)
        memcpy(&len, static_cast<const char *>(ev->result) + len_offset, sizeof(len));
    if (!sized || len > ev->result_size) {
        QAXD_LOG_ERR("cmd_handler - %s() answer of %llu bytes does not hold its length (%u); not passed on", name,
                     static_cast<unsigned long long>(ev->result_size), len);
        return;
    }
    if (!out)
        return;
    *out = static_cast<T *>(ev->result);
    ev->result = nullptr;
    ev->result_size = 0;
    ev->result_destructor = nullptr;
}

// The common shape of the blob commands: one synchronous event to target, no source change.
int SendStatus(uint32_t to, uint32_t type, void *payload, uint64_t size)
{
    qaxd_event_t *ev = NewEvent(to, type, kBridge, payload, size);
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    int rc = AnswerStatus(ev);
    qaxd_event_release(ev);
    return rc;
}

// Copy of the body to a module, answered by its status.
int ForwardCopy(const char *name, KzAm_VmId &vm, uint32_t to, uint32_t type, void *body, int length)
{
    (void)vm;
    if (!should_execute_ipc_command(name))
        return -1;
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -1;
    return SendStatus(to, type, copy, copy ? static_cast<uint64_t>(length) : 0);
}

// Lends the body to a record getter and hands its record to the caller.
template <typename T>
int ForwardRecord(const char *name, uint32_t to, uint32_t type, void *body, int length, T **out, size_t len_offset)
{
    if (!should_execute_ipc_command(name))
        return -1;
    // The body stays the command server's: attached only after the event exists.
    qaxd_event_t *ev = NewEvent(to, type, kBridge);
    if (!ev)
        return -1;
    ev->payload = body;
    ev->payload_size = body && length > 0 ? static_cast<uint64_t>(length) : 0;
    SendLent(ev);
    AnswerRecord(ev, out, len_offset, name);
    qaxd_event_release(ev);
    return 0;
}

int SendInt(const char *name, uint32_t to, uint32_t type, int value)
{
    qaxd_event_t *ev = NewEvent(to, type, kBridge);
    if (!ev)
        return -1;
    int *payload = static_cast<int *>(malloc(sizeof(int)));
    if (!payload) {
        qaxd_event_release(ev);
        QAXD_LOG_CRIT("cmd_handler - %s() send data failed: %d", name, -14);
        return -14;
    }
    *payload = value;
    ev->payload = payload;
    ev->payload_size = sizeof(int);
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    return 0;
}

// The enqueue functions: one scan-start record to the full-scan scheduler.
int start_am_scan(KzAm_VmId &vm, int profile_type, unsigned scan_type)
{
    qaxd_log_set_uuid(vm);
    const char *kind = profile_type == 1 || profile_type == 2 ? "manual" : "scheduled";
    QAXD_LOG_INFO("cmd_handler - %s(%s(%d)) doing", __func__, kind, profile_type);
    auto *rec = static_cast<cmd_scan_start_t *>(calloc(1, sizeof(cmd_scan_start_t)));
    if (!rec)
        return -1;
    CopyVm(rec->vm, vm);
    rec->profile_type = profile_type;
    rec->scan_type = scan_type;
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_MANUALSCAN, QAXD_EVENT_MANUALSCAN_START_SCAN, kBridge, rec, sizeof(*rec));
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    bool failed;
    int rc = AnswerCode(ev, failed);
    qaxd_event_release(ev);
    const char *word = profile_type == 2 ? "manual" : "scheduled";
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
    QAXD_LOG_NOTICE("%s('%s') - %d", name, vm, scan_type == 3 ? 3 : profile_type);
    return start_am_scan(vm, profile_type, scan_type);
}

// A code-answered record (cancel, activation): logs under name.
int SendCoded(const char *name, uint32_t to, uint32_t type, uint32_t from, void *payload, uint64_t size)
{
    qaxd_event_t *ev = NewEvent(to, type, from, payload, size);
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    bool failed;
    int rc = AnswerCode(ev, failed);
    qaxd_event_release(ev);
    if (failed)
        QAXD_LOG_NOTICE("cmd_handler - %s() failed: %d", name, rc);
    else
        QAXD_LOG_INFO("cmd_handler - %s() done", name);
    return rc;
}

// VM notices: the identifier text to one module; the answer is not read.
int VmNotice(const char *name, KzAm_VmId &vm, uint32_t to, uint32_t type)
{
    qaxd_log_set_uuid(vm);
    QAXD_LOG_NOTICE("cmd_handler - %s(%s) doing", name, vm);
    char *text = VmText(vm);
    if (!text)
        return -1;
    if (!SendOnce(to, type, kCore, text, strlen(text) + 1))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s(%s) done", name, vm);
    return 0;
}

int am_get_topn_info_internal(const char *name, uint32_t to, uint32_t type, const char *path, int length)
{
    if (length <= 0 || !path) {
        QAXD_LOG_ERR("Invalid parameter: outputPath=%s, outputPathLen=%d", path ? path : "(null)", length);
        return -1;
    }
    char *copy = static_cast<char *>(calloc(1, static_cast<size_t>(length) + 1));
    if (!copy)
        return -1;
    memcpy(copy, path, static_cast<size_t>(length));
    if (!SendOnce(to, type, kBridge, copy, 0)) {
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
    return word < sizeof(kMap) / sizeof(kMap[0]) ? kMap[word] : 1;
}

int Status05(uint32_t word) { return word <= 5 ? static_cast<int>(word) : 4; }

template <typename T>
void SetPresent(KzaCore::XMLObject &obj, T &member, T value)
{
    member = value;
    obj.SetAttributeNull(&member, false);
}

} // namespace

// --- policies ----------------------------------------------------------------------------

namespace {

// The cloud-scan switch of the last global record applied; -1 before the first.
int g_tuvo_switch = -1;

// The SAP module's per-VM settings (0x564003); the text is the policy's, valid during the send.
struct cmd_sap_vm_config_t {
    uint8_t flags; // bit 0 hashing on, bit 1 MD5, bit 2 SHA-1, bit 3 SHA-256
    uint8_t reserved0[3];
    uint32_t max_hash_file_size_mb;
    int32_t rule_exclusion_enabled;
    uint8_t reserved1[4];
    const char *rule_exclusion;
};
static_assert(sizeof(cmd_sap_vm_config_t) == 24, "SAP VM record");
static_assert(offsetof(cmd_sap_vm_config_t, max_hash_file_size_mb) == 4, "SAP VM hash size");
static_assert(offsetof(cmd_sap_vm_config_t, rule_exclusion_enabled) == 8, "SAP VM rule switch");
static_assert(offsetof(cmd_sap_vm_config_t, rule_exclusion) == 16, "SAP VM rule text");

// Rewrites the agent version file when it does not hold the version; true when it was.
bool UpdateVersionFile()
{
    std::string version;
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    std::string path = QAXDPrefix::GetInstance()->GetAgentVersionFilePath();
    std::string held;
    if (qaxd_read_regular(path.c_str(), 128, held) && strncmp(held.c_str(), version.c_str(), 128) == 0)
        return false;
    // A failed write is logged by the writer and is no rewrite.
    return cmd_handler_replace_file(path, std::string(version.c_str(), version.size() + 1)) == 0;
}

// One notifying step of the global application: a synchronous event whose answer is not read.
void Notify(const char *step, uint32_t to, uint32_t type, void *payload, uint64_t size,
            qaxd_event_destructor destructor = nullptr)
{
    qaxd_event_t *ev = NewEvent(to, type, kBridge);
    if (!ev) {
        QAXD_LOG_CRIT("cmd_handler - qaxd_event_alloc() fail.");
        if (destructor)
            destructor(payload);
        else
            free(payload);
        return;
    }
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    int rc = send_qaxd_event_sync(ev);
    if (rc != 0)
        QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", step, rc);
    qaxd_event_release(ev);
}

void NotifySapState(const qaxd_global_config *g)
{
    auto *state = static_cast<int64_t *>(malloc(sizeof(int64_t)));
    if (!state) {
        QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", "notify_sap_config", -12);
        return;
    }
    *state = g->sap_feature_on ? 1 : 0;
    Notify("notify_sap_config", QAXD_MODULE_SAP, 0x564001u, state, sizeof(*state));
}

void NotifyWorkers(const qaxd_global_config *g)
{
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
    Notify("notify_num_workers", QAXD_EVENT_MANUALSCAN, QAXD_EVENT_MANUALSCAN_SET_WORKER_COUNT, count, sizeof(*count));
}

void NotifySkipFileSystems(KzaPluginAm::CAmGlobalConfig &policy)
{
    const KzaPluginAm::CAmScanOptionSetting &o = policy.ScanOptionSetting;
    char *text = nullptr;
    if (o.IsAttributeParsed(&o.skipFileSystemTypeListForOnDemandScan)) {
        wxCharBuffer mb = o.skipFileSystemTypeListForOnDemandScan.mb_str();
        const char *value = mb.data() ? mb.data() : "";
        if (value[0] == ':')
            value = "";
        QAXD_LOG_DEBUG("SkipODSFileSystemType is '%s'", value);
        text = strdup(value);
    } else {
        QAXD_LOG_DEBUG("No SkipODSFileSystemType attribute");
    }
    Notify("notify_skip_ODS_file_system", QAXD_EVENT_RTSCAN, QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, text,
           text ? strlen(text) + 1 : 0);
}

} // namespace

int am_set_global_config(KzaPluginAm::CAmGlobalConfig &policy, int *changed, int from_agent)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    int lists_changed = 0;
    qaxd_global_config *g = convert_global_config(policy, from_agent, lists_changed);
    if (!g)
        return -1;

    if (qaxd_thread_pool_mode_changed(static_cast<int>(g->thread_pool_mode))) {
        qaxd_event_t *ev = NewEvent(kCore, QAXD_EVENT_CORE_THREAD_POOL_CHANGED, kBridge);
        QAXD_LOG_CRIT("cmd_handler - Thread pool mode changed from %u to %u",
                      static_cast<unsigned>(qaxd_thread_pool_mode), g->thread_pool_mode);
        if (ev && send_qaxd_event_async(ev) == 0)
            QAXD_LOG_CRIT("cmd_handler - send event for thread pool mode change successfully");
        else
            QAXD_LOG_ERR("cmd_handler - create event for thread pool mode change failed");
        qaxd_event_release(ev);
        qaxd_event_free_global_config(g);
        return 0;
    }

    pthread_mutex_lock(&cmd_handler_config_mutex);
    AgentVersion::GetInstance()->SetAgentVersion(g->agent_version ? g->agent_version : "");
    if (changed && (UpdateVersionFile() || static_cast<int>(g->tuvo_enable) != g_tuvo_switch))
        *changed = 1;
    g_tuvo_switch = static_cast<int>(g->tuvo_enable);
    if (lists_changed)
        am_update_pattern();
    std::vector<std::string> features;
    get_active_features(policy.Features, features);
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    QAXD_LOG_INFO("cmd_handler - sap_feature_on=%d", static_cast<int>(g->sap_feature_on));
    NotifySapState(g);
    NotifyWorkers(g);
    // The record goes with the event; its release frees it.
    Notify("notify_and_free_global_config", QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof(*g),
           qaxd_event_free_global_config);
    NotifySkipFileSystems(policy);
    pthread_mutex_unlock(&cmd_handler_config_mutex);

    DoHealthCheck();
    QAXD_LOG_CRIT("cmd_handler - %s()", __func__);
    return 0;
}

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
    wxCharBuffer rule = policy.NovkRuleSetting.ruleExclusion.mb_str();
    auto *sap = static_cast<cmd_sap_vm_config_t *>(calloc(1, sizeof(cmd_sap_vm_config_t)));
    if (!sap) {
        QAXD_LOG_CRIT("cmd_handler - %s() No enough memory", "notify_sap_config");
    } else {
        sap->flags = static_cast<uint8_t>((h.fileHashCalculationEnabled ? 1 : 0) | (h.fileHashTypeMD5Enabled ? 2 : 0) |
                                          (h.fileHashTypeSHA1Enabled ? 4 : 0) | (h.fileHashTypeSHA256Enabled ? 8 : 0));
        sap->max_hash_file_size_mb = static_cast<uint32_t>(h.maxFileHashFileSizeMB);
        sap->rule_exclusion_enabled = policy.NovkRuleSetting.ruleExclusionEnabled;
        sap->rule_exclusion = rule.data() ? rule.data() : "";
        qaxd_event_t *ev = NewEvent(QAXD_MODULE_SAP, 0x564003u, kBridge, sap, sizeof(*sap));
        if (!ev) {
            QAXD_LOG_CRIT("cmd_handler - %s() qaxd_event_alloc() failed", "notify_sap_config");
        } else {
            int rc = send_qaxd_event_sync(ev);
            if (rc != 0)
                QAXD_LOG_CRIT("cmd_handler - %s() failed: %d", "notify_sap_config", rc);
            qaxd_event_release(ev);
        }
    }
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_VM_CONFIG, kBridge);
    if (!ev) {
        qaxd_event_free_vm_config(record);
        pthread_mutex_unlock(&cmd_handler_config_mutex);
        return -1;
    }
    ev->payload = record;
    ev->payload_size = sizeof(*record);
    ev->payload_destructor = qaxd_event_free_vm_config;
    int rc = send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    pthread_mutex_unlock(&cmd_handler_config_mutex);
    if (rc != 0)
        return -1;
    DoHealthCheck();
    QAXD_LOG_INFO("cmd_handler - %s('%s')", __func__, vm);
    return 0;
}

// --- scans -------------------------------------------------------------------------------

int am_scan_enqueue_scheduled(KzAm_VmId &vm) { return Enqueue(__func__, vm, 3, 2); }
int am_scan_enqueue_manual(KzAm_VmId &vm) { return Enqueue(__func__, vm, 2, 2); }
int im_scan_enqueue_baseline(KzAm_VmId &vm) { return Enqueue(__func__, vm, 4, 3); }
int im_scan_enqueue_incremental(KzAm_VmId &vm) { return Enqueue(__func__, vm, 5, 3); }

int am_scan_cancel(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(vm);
    auto *rec = static_cast<cmd_scan_cancel_t *>(calloc(1, sizeof(cmd_scan_cancel_t)));
    if (!rec)
        return -1;
    CopyVm(rec->vm, vm);
    rec->profile_type = 2;
    return SendCoded("stop_am_scan", QAXD_EVENT_MANUALSCAN, QAXD_EVENT_MANUALSCAN_STOP_SCAN, kBridge, rec,
                     sizeof(*rec));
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
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_DISPATCHER, QAXD_EVENT_SCANENGINE_QUERY_VM, kBridge, text, strlen(text) + 1);
    if (!ev)
        return -1;
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (!r || !IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        EventDispatchResultFree(r);
        qaxd_event_release(ev);
        QAXD_LOG_ERR("Can not allocate event dispatch result for QAXD_DISPATCH_RESULT_TYPE_QUERY_VM");
        return -1;
    }
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    static const uint32_t kStart[9] = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    memcpy(static_cast<qaxd_dispatch_query_vm_data *>(r->data)->word, kStart, sizeof(kStart));
    send_qaxd_event_sync(ev);
    const auto *res = static_cast<const EventDispatchResult *>(ev->result);
    if (!IsValidEventDispatchResult(res, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        qaxd_event_release(ev);
        return -1;
    }
    uint32_t w[9];
    memcpy(w, static_cast<const qaxd_dispatch_query_vm_data *>(res->data)->word, sizeof(w));
    qaxd_event_release(ev);

    SetPresent(status, status.scanStatus, Status05(w[1]));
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
    char *copy = strdup(id ? id : "");
    if (!copy)
        return -1;
    qaxd_event_t *ev =
        NewEvent(QAXD_EVENT_SCANENGINE, QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, kCore, copy, strlen(copy) + 1);
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    bool failed;
    int rc = AnswerCode(ev, failed);
    qaxd_event_release(ev);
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
    auto *rec = static_cast<cmd_activation_t *>(calloc(1, sizeof(cmd_activation_t)));
    if (!rec)
        return -1;
    CopyVm(rec->vm, vm);
    rec->activated = static_cast<uint8_t>(activated);
    return SendCoded(__func__, QAXD_MODULE_ACTIVATION, QAXD_EVENT_COMMON_AGENT_ACTIVATION, kBridge, rec, sizeof(*rec));
}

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
    qaxd_event_t *ev = NewEvent(QAXD_MODULE_RECOMMENDATION, 0x54b001u, kCore);
    if (ev) {
        auto *rec = static_cast<cmd_recommendation_scan_t *>(calloc(1, sizeof(cmd_recommendation_scan_t)));
        if (rec) {
            memcpy(rec->vm, vm, sizeof(rec->vm));
            rec->timeout = timeout;
            rec->request = utf8.data();
            ev->payload = rec;
            ev->payload_size = sizeof(*rec);
            send_qaxd_event_sync(ev);
            const char *text;
            size_t length;
            if (ev->result_size && ResultText(ev, text, length))
                response = wxString::FromUTF8(text, length);
            QAXD_LOG_NOTICE("cmd_handler - %s(%s)  done", "do_recommendation_scan", vm);
        }
        qaxd_event_release(ev);
    }
    QAXD_LOG_DEBUG("Responding with %d bytes\n", static_cast<int>(response.length()));
    return 0;
}

// --- patterns and engine -----------------------------------------------------------------

int am_update_pattern()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() doing", __func__);
    build_pattern_softlinks();
    if (!SendOnce(QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_PATTERN_UPDATE, kCore))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() done", __func__);
    return 0;
}

int am_update_engine()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s() doing", __func__);
    auto *id = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!id)
        return -1;
    *id = QAXD_EVENT_SCANENGINE;
    int rc = 0;
    if (!SendOnce(kCore, QAXD_EVENT_CORE_RELOAD_MODULE, kCore, id, sizeof(*id), true, &rc) || rc != 0)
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
    return VmNotice(__func__, vm, QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_DELETE_VM);
}

int am_stop_vm(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return VmNotice(__func__, vm, QAXD_EVENT_MANUALSCAN, QAXD_EVENT_COMMON_STOP_VM);
}

int am_vmotion_save(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return VmNotice(__func__, vm, QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_VMOTION_SAVE);
}

int am_vmotion_restore(KzAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return VmNotice(__func__, vm, QAXD_EVENT_RTSCAN, QAXD_EVENT_COMMON_VMOTION_RESTORE);
}

// --- switches and plain notices ----------------------------------------------------------

int am_set_sapscan_ability(int enable)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("cmd_handler - %s() sending enableSapscan (%d) to module", __func__, enable);
    return SendInt(__func__, QAXD_MODULE_SAP, 0x564002u, enable);
}

int am_set_self_protection(int enable)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("cmd_handler - %s() sending enableSelfprotection (%d) to module", __func__, enable);
    return SendInt(__func__, QAXD_MODULE_KHOOK, 0x33200fu, enable);
}

int am_rts_schedule_check()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("am_rts_schedule_check");
    if (!SendOnce(QAXD_EVENT_DISPATCHER, QAXD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, kBridge)) {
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
    int rc = 0;
    if (!SendOnce(kCore, QAXD_EVENT_CORE_EXIT, kBridge, nullptr, 0, true, &rc)) {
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
    if (!SendOnce(QAXD_MODULE_IPC_HANG_TEST, 0x600401u, kCore))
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
    const size_t kRecord = 1540;
    void *rec = calloc(1, kRecord);
    if (!rec)
        return -1;
    // The record has a fixed size; a shorter body leaves the rest zero.
    if (body && length > 0)
        memcpy(rec, body, static_cast<size_t>(length) < kRecord ? static_cast<size_t>(length) : kRecord);
    return SendStatus(QAXD_MODULE_APPCTRL, 0x525801u, rec, kRecord);
}

int ac_get_inventory(KzAm_VmId &vm, void *body, int length, void **text)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(QAXD_HOST_VMID);
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -1;
    return SendForText(QAXD_MODULE_APPCTRL, 0x525805u, copy, copy ? static_cast<uint64_t>(length) : 0, false, text);
}

int ac_set_rulesets(KzAm_VmId &vm, void *body, int length)
{
    return ForwardCopy(__func__, vm, QAXD_MODULE_APPCTRL, 0x525802u, body, length);
}

int ac_set_config(KzAm_VmId &vm, void *body, int length)
{
    return ForwardCopy(__func__, vm, QAXD_MODULE_APPCTRL, 0x525803u, body, length);
}

int ac_get_status(KzAm_VmId &vm, void *body, int length, ac_status **out)
{
    (void)vm;
    return ForwardRecord(__func__, QAXD_MODULE_APPCTRL, 0x525804u, body, length, out, KZAM_AC_STATUS_LEN_OFFSET);
}

int ac_get_metrics(KzAm_VmId &vm, void **data, int *length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_log_set_uuid(QAXD_HOST_VMID);
    qaxd_event_t *ev = NewEvent(QAXD_MODULE_APPCTRL, 0x525806u, kBridge);
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    int rc = 0;
    const char *bytes;
    size_t n;
    if (ResultText(ev, bytes, n) && ev->result_size != kNoSize && n > 0 && n <= INT32_MAX) {
        void *copy = malloc(n);
        if (copy) {
            memcpy(copy, bytes, n);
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
    qaxd_event_release(ev);
    return rc;
}

int ac_check_running_process_status(KzAm_VmId &vm, void *body, int length, ac_running_process_status **out)
{
    (void)vm;
    return ForwardRecord(__func__, QAXD_MODULE_APPCTRL, 0x525807u, body, length, out,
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
    void *copy = CopyBody(body, length, fail);
    if (fail) {
        QAXD_LOG_ERR("Allocate req_data failed");
        return -1;
    }
    qaxd_event_t *ev = NewEvent(QAXD_MODULE_SENSOR, type, kBridge, copy, 0);
    if (!ev) {
        QAXD_LOG_ERR("Allocate event failed");
        return -1;
    }
    send_qaxd_event_sync(ev);
    AnswerText(ev, answer);
    qaxd_event_release(ev);
    return 0;
}

} // namespace

int am_get_sensor_indicator(wxString &answer, void *body, int length)
{
    return SensorText(__func__, 0x57d001u, answer, body, length);
}

int am_get_sensor_activity(wxString &answer, void *body, int length)
{
    return SensorText(__func__, 0x57d002u, answer, body, length);
}

int sensor_handle_command(wxString &answer, void *body, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (!body) {
        QAXD_LOG_ERR("Empty request");
        return -1;
    }
    (void)length;
    qaxd_event_t *ev = NewEvent(QAXD_MODULE_SENSOR, 0x57d005u, kBridge);
    if (!ev)
        return -1;
    ev->payload = body;
    SendLent(ev);
    AnswerText(ev, answer);
    qaxd_event_release(ev);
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
    return SendOnce(QAXD_MODULE_SENSOR, 0x57d004u, kBridge, copy, copy ? static_cast<uint64_t>(length) : 0) ? 0 : -1;
}

// --- integrity monitoring ------------------------------------------------------------------

int rtim_set_config(KzAm_VmId &vm, void *body, int length)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    QAXD_LOG_INFO("rtim_set_config len = %d\n", length);
    if (length < 1 || !body)
        return -1;
    bool fail;
    void *copy = CopyBody(body, length, fail);
    if (fail)
        return -12;
    return SendStatus(QAXD_MODULE_IM, 0x596001u, copy, static_cast<uint64_t>(length));
}

// The baseline and change scans take no body: the module works from its own rule set.
int im_build_baseline(KzAm_VmId &, void *, int)
{
    return should_execute_ipc_command(__func__) ? SendStatus(QAXD_MODULE_IM, 0x596002u, nullptr, 0) : -1;
}

int im_scan_for_changes(KzAm_VmId &, void *, int)
{
    return should_execute_ipc_command(__func__) ? SendStatus(QAXD_MODULE_IM, 0x596003u, nullptr, 0) : -1;
}

int im_set_ruleset(KzAm_VmId &vm, void *body, int length)
{
    return ForwardCopy(__func__, vm, QAXD_MODULE_IM, 0x596004u, body, length);
}

int im_get_status(KzAm_VmId &vm, void *body, int length, im_status **out)
{
    (void)vm;
    return ForwardRecord(__func__, QAXD_MODULE_IM, 0x596005u, body, length, out, KZAM_IM_STATUS_LEN_OFFSET);
}

int im_migrate_baseline(KzAm_VmId &vm, void *body, int length)
{
    return ForwardCopy(__func__, vm, QAXD_MODULE_IM, 0x596006u, body, length);
}

int im_get_baseline(KzAm_VmId &vm, void *body, int length, void **text)
{
    (void)vm;
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (SendForText(QAXD_MODULE_IM, 0x596007u, body, body && length > 0 ? static_cast<uint64_t>(length) : 0, true,
                    text) != 0)
        return -1;
    QAXD_LOG_NOTICE("cmd_handler - %s done", __func__);
    return 0;
}

// --- top-N reports -------------------------------------------------------------------------

int am_get_rts_topn_scanned_files(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, QAXD_EVENT_SCANENGINE, 0x47d00eu, path, length);
}

int am_get_rts_topn_busy_process(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, QAXD_MODULE_KHOOK, 0x33200au, path, length);
}

int am_get_rts_topn_dir_path(char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return am_get_topn_info_internal(__func__, QAXD_MODULE_KHOOK, 0x33200bu, path, length);
}

// --- SAP ---------------------------------------------------------------------------------------

int sap_get_status(std::string &json)
{
    json.clear();
    if (!should_execute_ipc_command(__func__))
        return -1;
    qaxd_event_t *ev = NewEvent(QAXD_MODULE_SAP, 0x564004u, kBridge);
    if (!ev)
        return -1;
    send_qaxd_event_sync(ev);
    static const char *const kKeys[] = {"session",         "sessionRejected", "sessionTotal",
                                        "sessionLastTime", "scanTotal",       "scanLastTime"};
    const size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);
    if (ev->result && ev->result_size) {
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
                if (printed) {
                    json = printed;
                    cJSON_free(printed);
                }
            }
            cJSON_Delete(obj);
        }
    }
    qaxd_event_release(ev);
    return json.empty() ? -1 : 0;
}
