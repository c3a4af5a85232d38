// The scan-control module (QAXD_EVENT_SCANENGINE): operations table, life cycle and the event switch.
// Configuration work and engine-object changes run under sctrl_mutex; scans and queries
// hold an in-use count on the active engine object instead, never the lock.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_ods_records.h"
#include "qaxd_prefix.h"
#include "qaxd_vmid.h"
#include "scanctrl_dt.h"
#include "scanctrl_module.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_scanfile.h"

namespace {

// Runs when the shared object is loaded, before the module's init. It sets up the top-N cache and
// clears the engine versions.
__attribute__((constructor)) void scanctrl_so_loaded()
{
    QAXD_LOG_WARN("*** scanctrl_so_loaded() ***");
    sctrl_topn_create();
    sctrl_engine_versions_reset();
}

// Undoes the load-time setup when the shared object is unloaded, after the module's destroy.
__attribute__((destructor)) void scanctrl_so_unloading()
{
    sctrl_topn_destroy();
    sctrl_engine_versions_reset();
    QAXD_LOG_WARN("*** scanctrl_so_unloading() ***");
}

// Passed to TUVO at init, so the TUVO module can request a cache purge through this module's
// event.
void purge_callback(void) { scanctrl_send_purge_cache_event(); }

// -1 when no event could be made.
int send_simple(qaxd::Module to, uint32_t type) { return qaxd::send_async(to, qaxd::Module::ScanControl, type); }

// Tells the dispatcher the engine is loaded. A return of -1 (no event made) is not logged.
void scanctrl_loaded()
{
    int rc = send_simple(qaxd::Module::Dispatcher, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED);
    if (rc == 0)
        QAXD_LOG_NOTICE("scanctrl - scanctrl_loaded() ok");
    else if (rc != -1)
        QAXD_LOG_CRIT("scanctrl - scanctrl_loaded() failed: %d", rc);
}

// Tells the executor the engine is unloaded. As with the load notice, -1 is not logged.
void scanctrl_unloaded()
{
    int rc = send_simple(qaxd::Module::Executor, QAXD_EVENT_COMMON_SCANENGINE_UNLOADED);
    if (rc == 0)
        QAXD_LOG_NOTICE("scanctrl - scanctrl_unloaded() ok");
    else if (rc != -1)
        QAXD_LOG_CRIT("scanctrl - scanctrl_unloaded() failed: %d", rc);
}

// A text payload, read only within the payload's size, and never past max. A sender that
// gives no size (the bridge's top-N request) is read up to max.
std::string payload_text(const qaxd_event_t *event, size_t max)
{
    if (!event->payload)
        return std::string();
    // For example, payload_size 10 with max 36 gives limit 10, payload_size 100 gives 36, and
    // payload_size 0 gives 36. strnlen then stops at the first NUL, so bytes after it are dropped.
    size_t limit = event->payload_size && event->payload_size < max ? (size_t)event->payload_size : max;
    const char *p = static_cast<const char *>(event->payload);
    return std::string(p, strnlen(p, limit));
}

// Returns an int to the caller in a calloc'ed block through result and result_size. When either
// out pointer is null or the allocation fails, nothing is set.
void answer_int(void **result, unsigned long *result_size, int value)
{
    if (!result || !result_size)
        return;
    int *block = static_cast<int *>(calloc(1, sizeof(int)));
    if (!block)
        return;
    *block = value;
    *result = block;
    *result_size = sizeof(int);
}

// Checks the debug level first, so a normal run formats nothing. Null strings print as empty, and
// servers are listed only when the array exists.
void dump_global_config(const qaxd_global_config *c)
{
    if (!qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG_DEBUG("conf_from_agent: %d", c->conf_from_agent);
    QAXD_LOG_DEBUG("[TUVO Setting]");
    QAXD_LOG_DEBUG("tuvo_enable = %u", c->tuvo_enable);
    QAXD_LOG_DEBUG("global_server_enable = %u", c->global_server_enable);
    QAXD_LOG_DEBUG("tuvo_global_server = %s", c->tuvo_global_server ? c->tuvo_global_server : "");
    QAXD_LOG_DEBUG("n_tuvo_server = %d", c->n_tuvo_server);
    for (int i = 0; i < c->n_tuvo_server && c->tuvo_servers; ++i)
        QAXD_LOG_DEBUG("%stuvo_servers[%d] = %s", "", i, c->tuvo_servers[i] ? c->tuvo_servers[i] : "");
    QAXD_LOG_DEBUG("proxy_enable = %u", c->proxy_enable);
    QAXD_LOG_DEBUG("proxy_addr = %s", c->proxy_addr ? c->proxy_addr : "");
    QAXD_LOG_DEBUG("proxy_port = %d", c->proxy_port);
    QAXD_LOG_DEBUG("proxy_auth_enable = %u", c->proxy_auth_enable);
    QAXD_LOG_DEBUG("proxy_auth_user = %s", c->proxy_auth_user ? c->proxy_auth_user : "");
    QAXD_LOG_DEBUG("[Quarantine Setting]");
    QAXD_LOG_DEBUG("max_quarantined_space_mb = %d", c->max_quarantined_space_mb);
    QAXD_LOG_DEBUG("max_guest_quarantined_space_mb = %d", c->max_guest_quarantined_space_mb);
    QAXD_LOG_DEBUG("max_quarantined_file_size_b = %d", c->max_quarantined_file_size_b);
    QAXD_LOG_DEBUG("[Scan Setting]");
    QAXD_LOG_DEBUG("max_file_scan_size_mb = %d", c->max_file_scan_size_mb);
    unsigned f = c->features;
    QAXD_LOG_DEBUG("[Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, plx=%d, "
                   "sensor=%d",
                   !!(f & QAXD_FEATURE_AC), !!(f & QAXD_FEATURE_AM), !!(f & QAXD_FEATURE_DPI), !!(f & QAXD_FEATURE_FW),
                   !!(f & QAXD_FEATURE_ICAP), !!(f & QAXD_FEATURE_IM), !!(f & QAXD_FEATURE_LI),
                   !!(f & QAXD_FEATURE_RELAY), !!(f & QAXD_FEATURE_SAP), !!(f & QAXD_FEATURE_PLX),
                   !!(f & QAXD_FEATURE_SENSOR));
}

// Applies a global configuration under sctrl_mutex. It returns 0 on a null config or when a
// non-agent config would replace an agent one. A TUVO set_config failure returns that code before
// anything else is applied. Otherwise it sets quarantine, zeapix, SAP and the maximum scan size,
// restarts a generation when needed, and starts or stops TUVO server checks.
int handle_global_config(_sctrl_manager *m, const qaxd_global_config *c)
{
    if (!c) {
        QAXD_LOG_ERR("NULL == pglobal_config");
        return 0;
    }
    // For example, stored 1 and incoming 0 is skipped, while 0 to 1, 1 to 1 and 0 to 0 are
    // applied.
    if (c->conf_from_agent == 0 && m->conf_from_agent == 1) {
        QAXD_LOG_CRIT("global conf (%d -> %d) is configured by agent, so skip the configuration", 1, 0);
        return 0;
    }
    QAXD_LOG_WARN("working_objs:%d - global conf (%d -> %d) is configuring...", m->working_objs, m->conf_from_agent,
                  c->conf_from_agent);
    uint32_t old_tuvo = m->tuvo_enable;
    if (m->tuvo_ope && m->tuvo_ctx) {
        int rc = m->tuvo_ope->set_config(m->tuvo_ctx, const_cast<qaxd_global_config *>(c));
        if (rc != 0) {
            QAXD_LOG_ERR("ERROR %s", "scanctrl_qaxd_module_handle_global_config_event");
            return rc;
        }
        // tuvo_enable changes only after TUVO has accepted the config; without TUVO it is forced
        // to 0.
        m->tuvo_enable = c->tuvo_enable;
    } else {
        m->tuvo_enable = 0;
        QAXD_LOG_NOTICE("TUVO is not available. Turn off TUVO");
    }
    quarantine_set_config(c);
    zeapix_set_config(c);
    sctrl_sap_enable = c->sap_feature_on ? 1 : 0;
    uint32_t old_max = m->max_file_scan_size_mb;
    m->max_file_scan_size_mb = (uint32_t)c->max_file_scan_size_mb;
    sctrl_set_max_file_scan_size(m->max_file_scan_size_mb);
    QAXD_LOG_INFO("max file scan size: old[%d] MB -> now[%d] MB", (int)old_max, (int)m->max_file_scan_size_mb);
    QAXD_LOG_DEBUG("%s[%d] now[%d]", "last", (int)old_tuvo, (int)m->tuvo_enable);
    int rc = 0;
    // The first global config creates the first engine object. Later ones restart only when the
    // TUVO flag flipped, because each object's engine manager is built with the flag it had at
    // init.
    if (m->working_objs == 0 || m->tuvo_enable != old_tuvo)
        rc = scanctrl_restart_sctrl(m);
    // The config source is recorded only when no restart was needed or the restart succeeded. A
    // failed restart keeps the earlier source.
    if (rc == 0)
        m->conf_from_agent = (uint32_t)c->conf_from_agent;
    // Runs even when the restart failed, so server checking follows the new flag either way.
    if (m->tuvo_ope && m->tuvo_ctx) {
        if (m->tuvo_enable) {
            QAXD_LOG_INFO("Need to check server, start it!");
            m->tuvo_ope->start(m->tuvo_ctx);
        } else {
            QAXD_LOG_INFO("Do not need to check server, stop it!");
            m->tuvo_ope->stop(m->tuvo_ctx);
        }
    }
    QAXD_LOG_NOTICE("%sold[%d] new[%d].", "TUVO enable change ", (int)old_tuvo, (int)m->tuvo_enable);
    return rc;
}

// Case-insensitive match on at most n characters. Returns the first VM that matches.
_scanctrl_vm *find_vm(_sctrl_manager *m, const char *uuid, size_t n)
{
    for (GList *l = m->m_pvm_manager ? m->m_pvm_manager->m_vmlist : nullptr; l; l = l->next) {
        auto *vm = static_cast<_scanctrl_vm *>(l->data);
        if (strncasecmp(vm->uuid, uuid, n) == 0)
            return vm;
    }
    return nullptr;
}

// Builds a VM from an assignment. Each listed am config is added to the config manager, and the
// ms, ss and per-hour rts slots point at them by index, each filled slot taking one reference.
// Returns -1 on a null config, a count outside 0..1024, a failed add or an index out of range.
int handle_vm_config(_sctrl_manager *m, const qaxd_vm_config *c)
{
    static const char kErr[] = "ERROR scanctrl_qaxd_module_handle_am_assignment_event()";
    if (!c)
        return -1;
    char uuid[QAXD_VMID_SIZE + 1];
    memcpy(uuid, c->uuid, QAXD_VMID_SIZE);
    uuid[QAXD_VMID_SIZE] = '\0';
    QAXD_LOG_INFO("vm [%s] conf_from_agent:%d.", uuid, c->conf_from_agent);
    if (c->conf_from_agent == 0) {
        // A non-agent config is dropped when the stored VM came from the agent, mirroring the
        // global-config rule.
        _scanctrl_vm *stored = find_vm(m, uuid, 49);
        if (stored && stored->conf_from_agent) {
            QAXD_LOG_CRIT("vm [%s] is configured by agent, so skip the configuration", uuid);
            return 0;
        }
        if (stored)
            QAXD_LOG_INFO("vm [%s] is not configured by agent.", uuid);
    } else {
        QAXD_LOG_INFO("vm [%s] is configuring by agent.", uuid);
    }
    if (c->n_am_config > 1024 || c->n_am_config < 0) {
        QAXD_LOG_ERR("%s", kErr);
        return -1;
    }
    std::vector<_scanctrl_am_config_info *> infos((size_t)c->n_am_config, nullptr);
    for (int i = 0; i < c->n_am_config; ++i) {
        infos[i] = scanctrl_am_config_add(m->m_pconfig_manager, c->am_configs ? c->am_configs[i] : nullptr);
        if (!infos[i]) {
            QAXD_LOG_ERR("qaxd_am_config_t_add() ERROR.");
            QAXD_LOG_ERR("%s", kErr);
            return -1;
        }
    }
    _scanctrl_vm *vm = scanctrl_am_vm_new();
    if (!vm) {
        QAXD_LOG_ERR("%s", kErr);
        return -1;
    }
    memcpy(vm->uuid, c->uuid, QAXD_VMID_SIZE);
    vm->uuid[QAXD_VMID_SIZE - 1] = '\0';
    vm->conf_from_agent = (uint32_t)c->conf_from_agent;
    struct Slot {
        _scanctrl_am_config_info **slot;
        uint8_t index;
        const char *message;
    };
    // One table covers ms, ss and every hour's rts slot. Each entry holds the field it fills, the
    // index into infos and the message for a bad index.
    std::vector<Slot> slots;
    slots.reserve(2 + QAXD_HOURS_PER_WEEK);
    slots.push_back({&vm->ms, c->ms_idx, "ERROR manual_scan_index >= pset_am_vm_config->n_am_config "});
    slots.push_back({&vm->ss, c->ss_idx, "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config "});
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; ++h)
        slots.push_back(
            {&vm->rts[h], (uint8_t)c->rts_idx[h], "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config"});
    for (const Slot &s : slots) {
        // A slot left at QAXD_VM_CONFIG_NO_INDEX stays null, and a lookup for that profile or hour
        // then returns null.
        if (s.index == QAXD_VM_CONFIG_NO_INDEX)
            continue;
        // For example, with n_am_config 3, index 2 is used and index 3 deletes the VM and fails.
        if (s.index >= c->n_am_config) {
            QAXD_LOG_ERR("%sindex[%d] [%d]", s.message, s.index, c->n_am_config);
            scanctrl_am_vm_delete(vm);
            return -1;
        }
        *s.slot = infos[s.index];
        // This is why an info shared by many hours carries one reference per hour plus its
        // engine's.
        am_config_info_ref_inc(infos[s.index]);
    }
    _scanctrl_vm *stored = scanctrl_am_vm_add(m->m_pvm_manager, vm);
    // When the add hands back a different stored VM, the new one is not kept and is deleted here.
    if (stored != vm)
        scanctrl_am_vm_delete(vm);
    // Runs after the VM is stored, so infos the new VM references survive and those only a
    // replaced VM held can go.
    sctrl_collect_config_infos(m);
    return 0;
}

// Deletes the VM whose identifier is the payload. Returns 0 also when there is no VM manager, no
// payload or no match.
int handle_delete_vm(_sctrl_manager *m, const qaxd_event_t *event)
{
    if (!m->m_pvm_manager) {
        QAXD_LOG_ERR("NULL == sctrl_M->m_pvm_manager");
        return 0;
    }
    std::string uuid = payload_text(event, QAXD_VMID_SIZE);
    if (!event->payload)
        return 0;
    for (GList *l = m->m_pvm_manager->m_vmlist; l; l = l->next) {
        auto *vm = static_cast<_scanctrl_vm *>(l->data);
        // Case-insensitive comparison over QAXD_VMID_SIZE characters. Only the first match is
        // removed.
        if (strncasecmp(vm->uuid, uuid.c_str(), QAXD_VMID_SIZE) == 0) {
            QAXD_LOG_DEBUG("%s[%s]", "vm found, and delete", uuid.c_str());
            m->m_pvm_manager->m_vmlist = g_list_delete_link(m->m_pvm_manager->m_vmlist, l);
            scanctrl_am_vm_delete(vm);
            return 0;
        }
    }
    QAXD_LOG_ERR("vm not found %s", uuid.c_str());
    QAXD_LOG_ERR("ERROR %s", "scanctrl_qaxd_module_handle_delete_vm_config_event");
    return 0;
}

// The report goes only into the daemon's diagnostic folder, under a plain file name.
int open_topn_report(const std::string &requested)
{
    // Trailing slashes are trimmed on both sides, so "/diag/" and "/diag" compare equal, while "/"
    // stays "/".
    std::string diag = QAXDPrefix::GetInstance()->GetDiagDir();
    while (diag.size() > 1 && diag.back() == '/')
        diag.pop_back();
    // For example, with diag "/var/diag", "/var/diag/top.txt" gives "top.txt", "top.txt" alone is
    // accepted, and "/tmp/top.txt" or "../top.txt" return -1.
    std::string name = requested;
    size_t slash = requested.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = requested.substr(0, slash);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (dir != diag)
            return -1;
        name = requested.substr(slash + 1);
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return -1;
    int dirfd = open(diag.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return -1;
    unlinkat(dirfd, name.c_str(), 0);
    // Works relative to the directory descriptor. Any existing entry of that name is unlinked
    // first, then O_EXCL with O_NOFOLLOW creates a new regular file, so an existing file or link
    // of that name is never written through.
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only the directory descriptor is closed here. The returned one goes to
    // sctrl_topn_write_report, which closes it.
    close(dirfd);
    return fd;
}

// Always returns 0; a refused path is only logged.
int handle_topn_dump(const qaxd_event_t *event)
{
    std::string path = payload_text(event, 4096);
    if (!event->payload)
        return 0;
    int fd = open_topn_report(path);
    if (fd < 0) {
        QAXD_LOG_ERR("top-N report refused: %s is not a plain file name in the diagnostic folder", path.c_str());
        return 0;
    }
    sctrl_topn_write_report(fd);
    return 0;
}

// Puts the top-N JSON into the metrics dispatch result. The old string is freed only when a new
// one exists, so it is kept when there is none. Returns 15 when the event carries no metrics
// result.
int handle_metrics(qaxd_event_t *event)
{
    EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_METRICS);
    if (!result || !result->data) {
        QAXD_LOG_ERR("Invalide dispatch result pointer");
        return 15;
    }
    auto *metrics = static_cast<EventDispatchResultMetrics *>(result->data);
    char *text = sctrl_topn_metrics_json();
    if (text) {
        free(metrics->topNScannedFiles);
        metrics->topNScannedFiles = text;
    }
    return 0;
}

// The header of the object-bound queries: VM identifier and profile type.
struct VmProfile {
    KzAm_VmId uuid;
    int32_t profile;
};

// Returns null when the payload is missing or does not fit a VmProfile. A non-null info must have
// its reference dropped by the caller.
_scanctrl_am_config_info *lookup_info(_sctrl_obj *obj, const qaxd_event_t *event)
{
    const auto *q = qaxd::payload_as<const VmProfile>(event);
    return q ? sctrl_am_get_config_info_by_uuid(obj, q->uuid, q->profile) : nullptr;
}

// Handles the events that need an engine object. The caller holds an in_use count on obj and does
// not hold sctrl_mutex, which the config lookup takes itself. Any other type goes to
// sctrl_scan_event.
int object_bound(_sctrl_manager *m, _sctrl_obj *obj, qaxd_event_t *event, void **result, unsigned long *result_size)
{
    switch (event->type) {
    case QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG: {
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG");
        // -2 is the answer when no config info matches.
        int value = -2;
        _scanctrl_am_config_info *info = lookup_info(obj, event);
        if (info) {
            value = (int)info->config->config_id;
            // The id is read while the reference is held, and the reference is dropped right
            // after.
            am_config_info_ref_dec(info);
        }
        answer_int(result, result_size, value);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG");
        return 0;
    }
    case QAXD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG: {
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG");
        int rc = -2;
        _scanctrl_am_config_info *info = lookup_info(obj, event);
        if (info) {
            qaxd_am_config *copy = qaxd_am_config_copy(info->config);
            // The reference is dropped once the copy exists, so the answer does not depend on the
            // info.
            am_config_info_ref_dec(info);
            if (!copy) {
                QAXD_LOG_ERR("qaxd_am_config_t_copy() ERROR.");
            } else {
                // The copy goes out with the event together with its free function.
                qaxd::answer(event, copy, sizeof(*copy), qaxd_event_free_am_config);
                rc = 0;
            }
        }
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG");
        return rc;
    }
    case QAXD_EVENT_SCANENGINE_GET_PATTERNS_VER: {
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_PATTERNS_VER");
        int rc = sctrl_get_patterns_version(obj->engine_manager, event);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_PATTERNS_VER");
        return rc;
    }
    case QAXD_EVENT_COMMON_START_ODS: {
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_COMMON_START_ODS");
        // Returns 0 whether or not a filter was produced; the caller sees a missing answer
        // instead.
        if (const auto *cmd = qaxd::payload_as<const qaxd_event_ods_cmd>(event)) {
            _scanctrl_am_config_info *info = sctrl_am_get_config_info_by_uuid(obj, cmd->uuid, (int)cmd->profile_type);
            if (info) {
                qaxd_rtscan_filter *filter = generate_rtscan_filter(info);
                am_config_info_ref_dec(info);
                if (filter)
                    qaxd::answer(event, filter, sizeof(*filter), qaxd_event_free_rtscan_filter);
            }
        }
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_COMMON_START_ODS");
        return 0;
    }
    case QAXD_EVENT_COMMON_STOP_ODS:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_COMMON_STOP_ODS");
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_COMMON_STOP_ODS");
        return 0;
    case QAXD_EVENT_SCANENGINE_QUERY_VM:
    case QAXD_EVENT_COMMON_QUERY_VM:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUERY_VM");
        // A VM query only resets the quarantine status and answers nothing.
        quarantine_reset_status();
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUERY_VM");
        return 0;
    default: return sctrl_scan_event(m, obj, event, result, result_size);
    }
}

} // namespace

extern "C" {

// Parses the arguments, loads the data-type table and starts SAP, then allocates a manager with no
// active object and creates its config and VM managers. TUVO operations come from the built-in
// getter or libqaxd_tuvo.so. A missing TUVO is only logged, while missing managers fail init
// through destroy_impl. No engine object is made here; the first global config makes it.
static void *scanctrl_qaxd_module_init(const char *args)
{
    sctrl_parse_arg(args);
    InitDataTypeTable("./dt.ini");
    if (sctrl_debug_qvdt)
        DumpDataTypeTable("./dt_qvdt.dbg");
    am_engine_sap_init();
    auto *m = static_cast<_sctrl_manager *>(calloc(1, sizeof(_sctrl_manager)));
    if (!m) {
        QAXD_LOG_ERR("SCTRL initialization failed.");
        ResetDataTypeTable();
        return nullptr;
    }
    // Bounds the search for free slots and the cleanup loops. destroy_impl walks the full
    // SCTRL_MAX_OBJS table instead.
    m->max_objs = (uint16_t)sctrl_max_objs;
    m->active = SCTRL_NO_ACTIVE;
    m->m_pconfig_manager = scanctrl_am_config_manager_new();
    m->m_pvm_manager = scanctrl_am_vm_manager_new();

    m->tuvo_ope = get_tuvo_operations();
    if (!m->tuvo_ope) {
        m->tuvo_lib = dlopen("libqaxd_tuvo.so", RTLD_NOW);
        if (!m->tuvo_lib) {
            QAXD_LOG_CRIT("%s", dlerror());
        } else {
            QAXD_LOG_CRIT("dlopen(libqaxd_tuvo.so) success %p", m->tuvo_lib);
            auto get = reinterpret_cast<get_tuvo_operations_t>(dlsym(m->tuvo_lib, "get_tuvo_operations"));
            if (!get)
                QAXD_LOG_CRIT("%s", dlerror());
            else
                m->tuvo_ope = get();
        }
    }
    // TUVO gets the purge callback, the try-update setting and the IP-resolve mode. A failed init
    // leaves tuvo_ctx null, and every TUVO call then checks for it.
    if (m->tuvo_ope) {
        _tuvo_init_option option = {purge_callback, (uint32_t)sctrl_tuvo_try_update,
                                    (uint32_t)sctrl_tuvo_ipresolve_mode};
        m->tuvo_ctx = m->tuvo_ope->init(&option);
        if (!m->tuvo_ctx)
            QAXD_LOG_CRIT("initialization Tuvo module error");
    } else {
        QAXD_LOG_CRIT("initialization Tuvo module error");
        QAXD_LOG_CRIT("Tuvo is not supporterd.");
    }
    if (!m->m_pconfig_manager || !m->m_pvm_manager) {
        QAXD_LOG_ERR("scanctrl_qaxd_module_init");
        scanctrl_qaxd_module_destroy_impl(m);
        return nullptr;
    }
    quarantine_reset_limits();
    quarantine_check_usage();
    // TUVO stays off until a global config turns it on.
    m->tuvo_enable = 0;
    // Both sub-managers point back to the manager only after init can no longer fail.
    m->m_pconfig_manager->m_sctrl_manager = m;
    m->m_pvm_manager->m_sctrl_manager = m;
    QAXD_LOG_DEBUG("SCTRL module has initialized.");
    return m;
}

static void scanctrl_qaxd_module_destroy(void *ctx) { scanctrl_qaxd_module_destroy_impl(ctx); }

// Clears stop under the lock so receive_event accepts events again, then registers the six
// dispatcher events and announces the load. A null context returns 3.
static int scanctrl_qaxd_module_start(void *ctx)
{
    auto *m = static_cast<_sctrl_manager *>(ctx);
    if (!m) {
        QAXD_LOG_ERR("scanctrl_qaxd_module_start(): sctrl_M is null.");
        return 3;
    }
    pthread_mutex_lock(&sctrl_mutex);
    m->stop = 0;
    pthread_mutex_unlock(&sctrl_mutex);
    static const qaxd_dispatch_event_entry kEntries[] = {
        {QAXD_EVENT_SCANENGINE_QUERY_VM, 2, 0, 0},       {QAXD_EVENT_DISPATCHER_DELETE_VM, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},  {QAXD_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0}, {QAXD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    };
    QAXDDispatchEventRegister(SCTRL_MODULE_ID, sizeof(kEntries) / sizeof(kEntries[0]), kEntries);
    scanctrl_loaded();
    QAXD_LOG_DEBUG("SCTRL module has started.");
    return 0;
}

// Stops new deliveries, announces the unload, then waits up to 60 rounds of about one second for
// every object to drain. Each round marks all objects for shutdown and frees the idle ones. A
// finishing scan signals sctrl_cond, which cuts the wait short.
static int scanctrl_qaxd_module_stop_impl(void *ctx)
{
    auto *m = static_cast<_sctrl_manager *>(ctx);
    if (!m)
        return 3;
    QAXDDispatchEventUnregister(SCTRL_MODULE_ID, 0, nullptr);
    scanctrl_unloaded();
    pthread_mutex_lock(&sctrl_mutex);
    for (int round = 0; round < 60; ++round) {
        // Set under the lock, so every later receive_event returns 3 before touching an object.
        m->stop = 1;
        for (int i = 0; i < m->max_objs; ++i)
            if (m->objs[i])
                m->objs[i]->shutdown = 1;
        // Leaves as soon as cleaning has emptied the table; the last round does not wait.
        if (m->working_objs == 0)
            break;
        sctrl_manager_clean(m);
        if (round == 59)
            break;
        QAXD_LOG_DEBUG("SCTRL module stop pending...");
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        // The wait releases sctrl_mutex, so running scans can lock it and drop in_use. The
        // deadline is absolute, one second ahead on CLOCK_REALTIME.
        pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &deadline);
    }
    pthread_mutex_unlock(&sctrl_mutex);
    // Runs after the lock is released, whether or not every object drained.
    if (m->tuvo_ctx && m->tuvo_ope)
        m->tuvo_ope->stop(m->tuvo_ctx);
    sctrl_topn_flush();
    QAXD_LOG_DEBUG("SCTRL module has stopped.");
    return 0;
}

static void scanctrl_qaxd_module_stop(void *ctx) { scanctrl_qaxd_module_stop_impl(ctx); }

// The table wants two id functions, one taking the context and one not. Both return the same id.
static uint32_t scanctrl_qaxd_module_id_fn(void *) { return SCTRL_MODULE_ID; }
static uint32_t scanctrl_qaxd_module_id(void) { return SCTRL_MODULE_ID; }

// Only sets an atomic flag, without the lock, so it can be called while events run.
static void scanctrl_qaxd_module_notify_stop(void *) { sctrl_is_going_to_stop.store(1); }

// Every delivered event passes here. Under sctrl_mutex it cleans old generations, runs the purge
// check and refuses events once stopping. Config, restart and pattern events come first because
// they work without an active object. The events after that need one; those not handled under the
// lock run in object_bound with in_use held and the lock released.
static int scanctrl_qaxd_module_receive_event(void *ctx, qaxd_event_t *event, void **result, unsigned long *result_size)
{
    auto *m = static_cast<_sctrl_manager *>(ctx);
    if (!m) {
        QAXD_LOG_ERR("SCTRL object has NOT been initialized.");
        return 3;
    }
    if (!event) {
        QAXD_LOG_ERR("Event is empty.");
        return 8;
    }
    pthread_mutex_lock(&sctrl_mutex);
    // Cleaning on every event frees an old generation at the first event after its last scan ends.
    if (m->working_objs > 1) {
        QAXD_LOG_NOTICE("We found that there are more than 1 working objects: %d", m->working_objs);
        sctrl_manager_clean(m);
    }
    sctrl_manager_check_state(m);
    if (m->stop) {
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_ERR("Receiving shutdown. SCTRL object might be destroyed.");
        return 3;
    }
    int rc = 0;
    switch (event->type) {
    case QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG");
        if (const auto *config = qaxd::payload_as<const qaxd_global_config>(event))
            dump_global_config(config);
        sctrl_topn_flush();
        rc = handle_global_config(m, qaxd::payload_if<const qaxd_global_config>(event));
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG");
        pthread_mutex_unlock(&sctrl_mutex);
        return rc;
    case QAXD_EVENT_SCANENGINE_RESTART:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_RESTART");
        // With no object yet, a restart only announces the load again and returns 0.
        if (m->working_objs == 0)
            scanctrl_loaded();
        else
            rc = scanctrl_restart_sctrl(m);
        // After a successful restart the previous active object is marked for shutdown, and it is
        // freed here at once if idle.
        if (m->working_objs > 1) {
            QAXD_LOG_NOTICE("We found that there are more than 1 working objects: %d", m->working_objs);
            sctrl_manager_clean(m);
        }
        sctrl_manager_check_state(m);
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_RESTART");
        return rc;
    case QAXD_EVENT_DISPATCHER_PATTERN_UPDATE: {
        // The lock is released before sending, since the restart arrives later as its own
        // QAXD_EVENT_SCANENGINE_RESTART event and is handled under the lock there. -1 (no event
        // made) becomes 15.
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_DISPATCHER_PATTERN_UPDATE");
        sctrl_topn_flush();
        rc = send_simple(qaxd::Module::ScanControl, QAXD_EVENT_SCANENGINE_RESTART);
        if (rc == -1)
            rc = 15;
        else if (rc != 0)
            QAXD_LOG_ERR("Send event to restart SCTRLENGINE failed: %d", rc);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_DISPATCHER_PATTERN_UPDATE");
        return rc;
    }
    default: break;
    }
    // Until a generation exists, every remaining event returns 3.
    if (m->active >= SCTRL_MAX_OBJS) {
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_ERR("SCTRL object has NOT been initialized.");
        return 3;
    }
    switch (event->type) {
    case QAXD_EVENT_DISPATCHER_VM_CONFIG:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_DISPATCHER_VM_CONFIG");
        sctrl_topn_flush();
        rc = handle_vm_config(m, qaxd::payload_as<const qaxd_vm_config>(event));
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_DISPATCHER_VM_CONFIG");
        pthread_mutex_unlock(&sctrl_mutex);
        return rc;
    case QAXD_EVENT_DISPATCHER_DELETE_VM:
    case QAXD_EVENT_COMMON_DELETE_VM:
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_COMMON_DELETE_VM");
        rc = handle_delete_vm(m, event);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_COMMON_DELETE_VM");
        pthread_mutex_unlock(&sctrl_mutex);
        return rc;
    case QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE: {
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE");
        int value = -1;
        if (!m->m_pvm_manager) {
            QAXD_LOG_ERR("NULL == sctrl_M->m_pvm_manager");
            QAXD_LOG_ERR("ERROR %s", "scanctrl_qaxd_module_handle_quarantine_file_restore_event");
        } else if (!event->payload) {
            QAXD_LOG_ERR("NULL == qid");
            QAXD_LOG_ERR("ERROR %s", "scanctrl_qaxd_module_handle_quarantine_file_restore_event");
        } else {
            // The identifier is read within the payload and at most QAXD_QTN_ID_MAX + 2 bytes.
            // restore_file's value is the answer, while the event itself returns 0.
            value = restore_file(payload_text(event, QAXD_QTN_ID_MAX + 2).c_str());
        }
        answer_int(result, result_size, value);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE");
        pthread_mutex_unlock(&sctrl_mutex);
        return 0;
    }
    case QAXD_EVENT_SCANENGINE_GET_ENGINE_VER:
        // Engine version, top-N and metrics need no engine object, so the lock is released before
        // them.
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_ENGINE_VER");
        rc = sctrl_get_engine_version(event);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_ENGINE_VER");
        return rc;
    case QAXD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES");
        rc = handle_topn_dump(event);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES");
        return rc;
    case QAXD_EVENT_DISPATCHER_GET_METRICS:
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_INFO(">>Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_METRICS");
        rc = handle_metrics(event);
        QAXD_LOG_INFO("<<Receive Event: %s", "QAXD_EVENT_SCANENGINE_GET_METRICS");
        return rc;
    default: break;
    }
    _sctrl_obj *obj = sctrl_active_obj(m);
    if (!obj) {
        pthread_mutex_unlock(&sctrl_mutex);
        QAXD_LOG_ERR("SCTRL object has NOT been initialized.");
        return 3;
    }
    // in_use is raised before the lock is released, so sctrl_manager_clean cannot free obj while
    // object_bound runs. The call then runs unlocked because the lookups inside take sctrl_mutex
    // themselves.
    obj->in_use++;
    pthread_mutex_unlock(&sctrl_mutex);
    rc = object_bound(m, obj, event, result, result_size);
    pthread_mutex_lock(&sctrl_mutex);
    // The count is dropped under the lock, and the signal wakes the stop loop waiting for objects
    // to drain.
    uint32_t left = --obj->in_use;
    pthread_cond_signal(&sctrl_cond);
    pthread_mutex_unlock(&sctrl_mutex);
    QAXD_LOG_DEBUG("[SCAN]<<Receive Event: QAXD_EVENT_SCANENGINE_SCAN_SYNC (%d)", (int)left);
    return rc;
}

// The order of the entries is positional, so init, destroy, start, stop, the id and receive
// functions, a null slot and notify_stop must stay in this order.
static const qaxd_operations scanctrl_qaxd_module_ope = {
    scanctrl_qaxd_module_init,        scanctrl_qaxd_module_destroy,
    scanctrl_qaxd_module_start,       scanctrl_qaxd_module_stop,
    scanctrl_qaxd_module_id_fn,       scanctrl_qaxd_module_receive_event,
    scanctrl_qaxd_module_id,          nullptr,
    scanctrl_qaxd_module_notify_stop,
};

// The symbol the module manager resolves to find this module's operations.
__attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &scanctrl_qaxd_module_ope;
}

} // extern "C"

// Frees the manager and every object not in use, the VM manager before the config manager, then
// TUVO. SAP and the data-type table are shut down after the manager is freed, mirroring init. It
// also runs on the partial manager from a failed init, where objs and TUVO fields may be null.
void scanctrl_qaxd_module_destroy_impl(void *ctx)
{
    auto *m = static_cast<_sctrl_manager *>(ctx);
    if (!m) {
        QAXD_LOG_ERR("scanctrl_qaxd_module_destroy(): sctrl_M is null.");
        return;
    }
    for (int i = 0; i < SCTRL_MAX_OBJS; ++i) {
        _sctrl_obj *obj = m->objs[i];
        if (!obj)
            continue;
        if (obj->in_use > 0) {
            // The module manager lets no delivery run into a module it destroys; an object
            // still held means a scan outlived stop: leaving it beats ending it under
            // that scan.
            QAXD_LOG_ERR("SCTRL object %d still in use (%u) at destroy: left alone", i, obj->in_use);
            continue;
        }
        sctrl_do_end(obj);
        m->objs[i] = nullptr;
    }
    scanctrl_am_vm_manager_delete(m->m_pvm_manager);
    scanctrl_am_config_manager_delete(m->m_pconfig_manager);
    if (m->tuvo_ctx && m->tuvo_ope)
        m->tuvo_ope->fini(m->tuvo_ctx);
    // The library is closed only after fini, since tuvo_ope may point into it.
    if (m->tuvo_lib)
        dlclose(m->tuvo_lib);
    free(m);
    am_engine_sap_fini();
    ResetDataTypeTable();
    QAXD_LOG_DEBUG("SCTRL module has destroyed.");
}
