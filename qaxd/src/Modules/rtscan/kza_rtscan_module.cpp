// Module frame of the on-demand scan executor libqaxd_kza_rtscan (QAXD_EVENT_RTSCAN): operations
// table, argument string, context and worker pool, event switch, pool setting, skipped
// file-system list, ODS metrics and the VM query.
#include <stdlib.h>
#include <string.h>

#include "kza_rtscan_local.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_global_config.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_tsan.h"

// Module-wide lock. The switch holds it around the configuration handlers and the metrics read so
// that they never interleave. The context's task list is also guarded by it.
pthread_mutex_t kza_rtscan_mutex = PTHREAD_MUTEX_INITIALIZER;

// These option globals are written only by parse_arg, from the kOptions table. They are reset to
// their initial values on every init, before the argument string is read.
int rtscan_hook_enable = 0;
int rtscan_hook_mode = 0;
int rtscan_hook_kern_method = 0;
int rtscan_hook_user_method = 0;
int rtscan_hook_max_fcount = 0;
int rtscan_hook_fallback = 0;
int rtscan_hook_exclude_kz_agent = 0;
int rtscan_hook_exclude_sap = 0;
int rtscan_hook_scan_other_ns = 0;
int rtscan_hook_dump_file_event = 0;
int rtscan_hook_exclude_docker_untar = 0;
int rtscan_async_queue_thread = 1;

// Rises by one on either engine-loaded event and falls by one on an unloaded event. It is changed
// outside kza_rtscan_mutex.
int rtscan_engine_status = 0;
// Set to 1 by kza_rtscan_start and back to 0 by kza_rtscan_stop.
int kza_check_engine = 0;
void *rtscan_hook = NULL; // no real-time hook context exists in this system

namespace {

// Replaced only as a whole under g_skip_filesystem_lock. The old list is freed after the unlock,
// so a reader holding the lock never meets freed texts.
GList *g_skip_filesystem_list = NULL; // owned texts
pthread_mutex_t g_skip_filesystem_lock = PTHREAD_MUTEX_INITIALIZER;

// One row per recognised key. The key must match a pair's name exactly, and its int receives the
// parsed value.
struct option_entry {
    const char *key;
    int *value;
    int initial; // the value when the argument string does not set it
};
const option_entry kOptions[] = {
    {"rtscan_hook_enable", &rtscan_hook_enable, 0},
    {"rtscan_hook_mode", &rtscan_hook_mode, 0},
    {"rtscan_hook_kern_method", &rtscan_hook_kern_method, 0},
    {"rtscan_hook_user_method", &rtscan_hook_user_method, 0},
    {"rtscan_hook_max_fcount", &rtscan_hook_max_fcount, 0},
    {"rtscan_hook_fallback", &rtscan_hook_fallback, 0},
    {"rtscan_hook_exclude_kz_agent", &rtscan_hook_exclude_kz_agent, 0},
    {"rtscan_hook_exclude_sap", &rtscan_hook_exclude_sap, 0},
    {"rtscan_hook_scan_other_ns", &rtscan_hook_scan_other_ns, 0},
    {"rtscan_hook_dump_file_event", &rtscan_hook_dump_file_event, 0},
    {"rtscan_hook_exclude_docker_untar", &rtscan_hook_exclude_docker_untar, 0},
    {"rtscan_async_queue_thread", &rtscan_async_queue_thread, 1},
};

// Example: "rtscan_hook_mode=2,rtscan_hook_fallback=0x1" gives mode 2 and fallback 1, because
// strtoul uses base 0. Every other option keeps its initial value. Unknown keys are ignored, and a
// repeated key keeps its last value.
void parse_arg(const char *args)
{
    // The shared object may stay mapped from an earlier load (the loader keeps some
    // objects for good): a key this load's string leaves out has its initial value.
    for (const auto &o : kOptions)
        *o.value = o.initial;
    if (!args)
        return;
    // Arguments longer than 511 characters are cut, so a pair split at that edge is parsed in its
    // shortened form.
    char buf[512];
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *save = NULL;
    for (char *pair = strtok_r(buf, ",", &save); pair; pair = strtok_r(NULL, ",", &save)) {
        char *eq = strchr(pair, '=');
        // A pair with no '=', an empty name, an empty value or a value starting with '=' ends
        // parsing. Settings from earlier pairs stay. For example, in "a=,rtscan_hook_mode=1" the
        // mode is never read.
        if (!eq || eq == pair || eq[1] == '\0' || eq[1] == '=')
            break;
        *eq = '\0';
        char *value = eq + 1;
        // A second '=' ends the value, so "rtscan_hook_mode=3=4" sets 3. A value strtoul cannot
        // read sets 0.
        char *second = strchr(value, '=');
        if (second)
            *second = '\0';
        for (const auto &o : kOptions)
            if (strcmp(o.key, pair) == 0)
                *o.value = (int)(uint32_t)strtoul(value, NULL, 0);
    }
    // Logs every option's final value, not only the ones the string set.
    if (qaxd_log_enabled(QAXD_LOG_NOTICE))
        for (const auto &o : kOptions)
            QAXD_LOG_NOTICE("%s=%d", o.key, *o.value);
}

// The built-in list used when the skip-file-system event carries no payload. Prepending reverses
// the table, so the list runs from "fuse.glusterfs" back to "nfs".
GList *default_skip_filesystems(void)
{
    static const char *const kDefaults[] = {"nfs",       "nfs4",     "smb",       "smbfs",         "cifs",
                                            "glusterfs", "fuse.nfs", "fuse.cifs", "fuse.glusterfs"};
    GList *list = NULL;
    for (const char *t : kDefaults)
        list = g_list_prepend(list, g_strdup(t));
    return list;
}

// Called from the switch under kza_rtscan_mutex. Example: with multi-threaded scanning off the
// size is 1. With it on, a count of 0 or 1 becomes 2, 40 becomes 32, and 8 stays 8. MTODSEnabled
// is stored on every call. The pool is resized only when the size differs from the last one
// applied, and a resize failure is not reported.
void kza_rtscan_handle_worker_pool_setting(qaxd_kza_rtscan_ctx *ctx, const qaxd_global_config *cfg)
{
    QAXD_LOG_CRIT("[RTSCAN] --> %s()", __func__);
    // A null configuration or missing state leaves both the flag and the pool untouched.
    if (cfg && ctx->ods_state) {
        uint32_t size = 1;
        if (cfg->multi_thread_scan) {
            size = cfg->multi_thread_scan_count;
            if (size <= 1) {
                size = 2;
                QAXD_LOG_INFO("[RTSCAN] event_thread_scan_count is invalid, default as 2.");
            } else if (size > 32) {
                size = 32;
                QAXD_LOG_INFO("[RTSCAN] event_thread_scan_count over MAX limit, force it as %d.", 32);
            }
        }
        __atomic_store_n(&ctx->ods_state->MTODSEnabled, cfg->multi_thread_scan ? 1 : 0, __ATOMIC_SEQ_CST);
        if (size != ctx->ods_state->multiThreadScanCount) {
            __atomic_store_n(&ctx->ods_state->multiThreadScanCount, size, __ATOMIC_SEQ_CST);
            QAXD_LOG_INFO("[RTSCAN] worker_pool_setting is changed and need update, new multiThreadScanCount is %d",
                          size);
            g_thread_pool_set_max_threads(ctx->ods_pool, (gint)size, NULL);
        }
    }
    QAXD_LOG_CRIT("[RTSCAN] <-- %s()", __func__);
}

// Needs an event result that already carries a metrics buffer; otherwise it returns -1 and writes
// nothing. ods_state is not checked here: init fails rather than return a context without it.
int kza_rtscan_getOdsMetrics(qaxd_kza_rtscan_ctx *ctx, qaxd_event_t *event)
{
    QAXD_LOG_DEBUG("[RTSCAN]>>Receive QAXD_EVENT_DISPATCHER_GET_METRICS event");
    auto *result = static_cast<EventDispatchResult *>(event->result);
    if (!result) {
        QAXD_LOG_ERR("[RTSCAN]Invalid recv_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    if (!result->data) {
        QAXD_LOG_ERR("[RTSCAN]Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    auto *m = static_cast<EventDispatchResultMetrics *>(result->data);
    // Taken so that the flag and pool figures are read together, between configuration changes.
    pthread_mutex_lock(&kza_rtscan_mutex);
    m->ods.mtOdsEnabled = ctx->ods_state->MTODSEnabled;
    m->ods.numOfThreadScanCount = g_thread_pool_get_max_threads(ctx->ods_pool);
    // The queued-task figure is the pool's count of pushed jobs not yet taken by a worker.
    m->ods.numOfQueuedTask = (int32_t)g_thread_pool_unprocessed(ctx->ods_pool);
    m->ods.numOfBypassScan = (int32_t)__atomic_load_n(&ctx->ods_state->numOfBypassScan, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&kza_rtscan_mutex);
    QAXD_LOG_DEBUG("[RTSCAN][ODS] Metrics: MTODSEnabled=%s, numOfThreadScanCount=%d, numOfnumOfQueuedTask=%d, "
                   "numOfBypassScan=%d",
                   m->ods.mtOdsEnabled ? "Yes" : "No", m->ods.numOfThreadScanCount, m->ods.numOfQueuedTask,
                   m->ods.numOfBypassScan);
    QAXD_LOG_DEBUG("[RTSCAN]<<Receive QAXD_EVENT_DISPATCHER_GET_METRICS event");
    return 0;
}

// The status comes from the driver query only when the event names a VM; with no payload it is 1.
// The event's own result is used when it is a valid VM-query result. Otherwise one is created and
// handed to the event only if the event carries no result; if it does, the new result is freed
// after logging.
void kza_rtscan_query_vm(qaxd_event_t *event)
{
    int status = event->payload ? rtscan_handle_query_driver_status() : 1;
    auto *result = static_cast<EventDispatchResult *>(event->result);
    bool created = false;
    if (!IsValidEventDispatchResult(result, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        result = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
        created = true;
    }
    if (!result)
        return;
    auto *data = static_cast<qaxd_dispatch_query_vm_data *>(result->data);
    data->word[6] = (uint32_t)status;
    const char *vm = event->payload ? (const char *)event->payload : "";
    if (status)
        QAXD_LOG_WARN("handle_query_kza(%s) = %d,%d,%d\n", vm, data->word[1], data->word[0], status);
    else
        QAXD_LOG_INFO("handle_query_kza(%s) = %d,%d,%d\n", vm, data->word[1], data->word[0], status);
    if (created) {
        if (!event->result) {
            event->result = result;
            event->result_size = sizeof(*result);
            event->result_destructor = EventDispatchResultFree;
        } else {
            EventDispatchResultFree(result);
        }
    }
}

// Order of setup: the options, the context, the script-extension map, the ODS state, the handoff
// and then the pool. The pool is created with one thread and the context as its workers' argument,
// and multiThreadScanCount starts at 1 to match it. On failure everything set up so far is undone,
// and the handoff is finished only if its init succeeded. The result is NULL, or a context whose
// state and pool both exist.
void *kza_rtscan_init(const char *args)
{
    parse_arg(args);
    auto *ctx = static_cast<qaxd_kza_rtscan_ctx *>(calloc(1, sizeof(qaxd_kza_rtscan_ctx)));
    if (!ctx)
        return NULL;
    kza_rtscan_script_ext_map_init();
    ctx->ods_state = static_cast<kza_rtscan_ods_state *>(calloc(1, sizeof(kza_rtscan_ods_state)));
    if (ctx->ods_state)
        ctx->ods_state->multiThreadScanCount = 1;
    bool handoff = kza_rtscan_handoff_init(&ctx->handoff) == 0;
    if (ctx->ods_state && handoff)
        ctx->ods_pool = g_thread_pool_new(ods_event_worker, ctx, 1, TRUE, NULL);
    if (!ctx->ods_state || !ctx->ods_pool) {
        kza_rtscan_script_ext_map_fini();
        if (handoff)
            kza_rtscan_handoff_fini(&ctx->handoff);
        free(ctx->ods_state);
        free(ctx);
        return NULL;
    }
    return ctx;
}

// Order matters. The first pass stops and joins the task threads while the pool still exists, so
// no walker pushes into a freed pool. The pool is then freed with wait set, so the workers finish
// the files already queued. The second pass frees whatever is still listed. The handoff is torn
// down only after no worker can touch it.
void kza_rtscan_destroy(void *p)
{
    auto *ctx = static_cast<qaxd_kza_rtscan_ctx *>(p);
    if (!ctx) {
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        QAXD_LOG_INFO("[RTSCAN]rtscan module is released");
        return;
    }
    kza_rtscan_clear_skip_filesystems();
    // Tasks still listed would walk on into a freed module: stop and join them first.
    kza_rtscan_end_all_tasks(ctx, 0);
    g_thread_pool_free(ctx->ods_pool, FALSE, TRUE);
    QAXD_HANDOFF_ACQUIRE(ctx);
    ctx->ods_pool = NULL;
    kza_rtscan_end_all_tasks(ctx, 1);
    kza_rtscan_script_ext_map_fini();
    kza_rtscan_handoff_fini(&ctx->handoff);
    free(ctx->ods_state);
    free(ctx);
    QAXD_LOG_INFO("[RTSCAN]rtscan module is released");
}

// Registers the module for the three dispatcher events it handles, then sets kza_check_engine.
int kza_rtscan_start(void *)
{
    static const qaxd_dispatch_event_entry kEntries[] = {
        {QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_VM_CONFIG, 3, 0, 0},
        {QAXD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    };
    QAXDDispatchEventRegister(RTSCAN_MODULE_ID, 3, kEntries);
    kza_check_engine = 1;
    return 0;
}

// Undoes kza_rtscan_start: removes the module's registrations and clears kza_check_engine.
void kza_rtscan_stop(void *)
{
    QAXDDispatchEventUnregister(RTSCAN_MODULE_ID, 0, NULL);
    kza_check_engine = 0;
}

uint32_t kza_rtscan_interested_event(void *) { return RTSCAN_MODULE_ID; }

uint32_t kza_rtscan_module_id(void) { return RTSCAN_MODULE_ID; }

void kza_rtscan_crash(void *) { kza_rtscan_handle_crash(); }

void kza_rtscan_notify_stop(void *) {}

#define ENTER(name) QAXD_LOG_INFO("[RTSCAN]>>Receive event: " name)
#define LEAVE(name) QAXD_LOG_INFO("[RTSCAN]<<Receive event: " name)

// The four ODS commands go to kza_handle_ods_cmd without taking kza_rtscan_mutex here. The
// configuration-style events run their handlers under it. Any event not listed returns -1.
int receive_event_switch(qaxd_kza_rtscan_ctx *ctx, qaxd_event_t *event)
{
    switch (event->type) {
    case QAXD_EVENT_COMMON_START_ODS: ENTER("QAXD_EVENT_RTSCAN_START_ODS"); return kza_handle_ods_cmd(ctx, event);
    case QAXD_EVENT_RTSCAN_PAUSE_ODS: ENTER("QAXD_EVENT_RTSCAN_PAUSE_ODS"); return kza_handle_ods_cmd(ctx, event);
    case QAXD_EVENT_RTSCAN_RESUME_ODS: ENTER("QAXD_EVENT_RTSCAN_RESUME_ODS"); return kza_handle_ods_cmd(ctx, event);
    case QAXD_EVENT_COMMON_STOP_ODS: ENTER("QAXD_EVENT_RTSCAN_STOP_ODS"); return kza_handle_ods_cmd(ctx, event);
    case QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM: {
        ENTER("QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM");
        // The payload is the sender's text; an unterminated one is read up to its size.
        if (event->payload) {
            // g_strndup stops at the first NUL or at payload_size, whichever comes first, and
            // always adds a terminator.
            char *text = g_strndup((const char *)event->payload, event->payload_size);
            kza_rtscan_set_skip_filesystems(text);
            g_free(text);
        } else {
            // No payload restores the defaults. An empty text gives an empty list, and then no
            // file system is skipped.
            kza_rtscan_set_skip_filesystems(NULL);
        }
        return 0;
    }
    // The copy becomes the event's result and is freed through the event's destructor. A null
    // payload or a failed copy returns -1.
    case QAXD_EVENT_RTSCAN_DUP_SCAN_REQUEST: {
        if (!event->payload)
            return -1;
        qaxd_scan_request *copy = duplicate_scan_request(static_cast<const qaxd_scan_request *>(event->payload));
        if (!copy)
            return -1;
        event->result = copy;
        event->result_size = sizeof(*copy);
        event->result_destructor = qaxd_event_free_scan_request;
        return 0;
    }
    // Purging runs after both the hook and pool settings are applied, all within one hold of the
    // lock. A null payload skips only the pool setting.
    case QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG:
        ENTER("QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_global_config(event);
        kza_rtscan_handle_worker_pool_setting(ctx, static_cast<const qaxd_global_config *>(event->payload));
        kza_rtscan_handle_purge_cache();
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG");
        return 0;
    // Not locked here, because kza_rtscan_getOdsMetrics takes kza_rtscan_mutex itself.
    case QAXD_EVENT_DISPATCHER_GET_METRICS: return kza_rtscan_getOdsMetrics(ctx, event);
    case QAXD_EVENT_DISPATCHER_VM_CONFIG:
        ENTER("QAXD_EVENT_DISPATCHER_VM_CONFIG");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_vm_config(event);
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_DISPATCHER_VM_CONFIG");
        return 0;
    case QAXD_EVENT_DISPATCHER_NOTIFY_EVENT:
        ENTER("QAXD_EVENT_DISPATCHER_NOTIFY_EVENT");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_reg_file_events(event);
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_DISPATCHER_NOTIFY_EVENT");
        return 0;
    case QAXD_EVENT_DISPATCHER_DISABLE_HOOK:
        ENTER("QAXD_EVENT_DISPATCHER_DISABLE_HOOK");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_disable_hook();
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_DISPATCHER_DISABLE_HOOK");
        return 0;
    case QAXD_EVENT_RTSCAN_CONFIG:
        ENTER("QAXD_EVENT_RTSCAN_CONFIG");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_config(event->payload);
        kza_rtscan_handle_purge_cache();
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_RTSCAN_CONFIG");
        return 0;
    // This and the purge-all event both make the same purge call.
    case QAXD_EVENT_RTSCAN_PURGE_CACHE:
        ENTER("QAXD_EVENT_RTSCAN_PURGE_CACHE");
        kza_rtscan_handle_purge_cache();
        LEAVE("QAXD_EVENT_RTSCAN_PURGE_CACHE");
        return 0;
    case QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE:
        ENTER("QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE");
        kza_rtscan_handle_purge_cache();
        LEAVE("QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE");
        return 0;
    case QAXD_EVENT_RTSCAN_SET_KERNEL_EXCLUSION:
        ENTER("QAXD_EVENT_RTSCAN_SET_KERNEL_EXCLUSION");
        pthread_mutex_lock(&kza_rtscan_mutex);
        kza_rtscan_handle_set_kernel_exclusion(event);
        pthread_mutex_unlock(&kza_rtscan_mutex);
        LEAVE("QAXD_EVENT_RTSCAN_SET_KERNEL_EXCLUSION");
        return 0;
    case QAXD_EVENT_COMMON_SCAN_ASYNC:
        ENTER("QAXD_EVENT_COMMON_SCAN_ASYNC");
        kza_rtscan_handle_async_scan(event);
        LEAVE("QAXD_EVENT_COMMON_SCAN_ASYNC");
        return 0;
    // Both the common and the dispatcher loaded events raise the counter.
    case QAXD_EVENT_COMMON_SCANENGINE_LOADED:
    case QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED:
        ENTER("QAXD_EVENT_COMMON_SCANENGINE_LOADED");
        ++rtscan_engine_status;
        return 0;
    case QAXD_EVENT_COMMON_SCANENGINE_UNLOADED:
        ENTER("QAXD_EVENT_COMMON_SCANENGINE_UNLOADED");
        --rtscan_engine_status;
        return 0;
    case QAXD_EVENT_COMMON_QUERY_VM:
    case QAXD_EVENT_SCANENGINE_QUERY_VM:
        QAXD_LOG_INFO("[RTSCAN]>>Receive event: QAXD_EVENT_COMMON_QUERY_VM<<");
        kza_rtscan_query_vm(event);
        return 0;
    // These VM life-cycle events are acknowledged with 0 and otherwise have no effect.
    case QAXD_EVENT_COMMON_DELETE_VM:
    case QAXD_EVENT_DISPATCHER_DELETE_VM:
        QAXD_LOG_INFO("[RTSCAN]>>Receive event: QAXD_EVENT_COMMON_DELETE_VM<<");
        return 0;
    case QAXD_EVENT_COMMON_VMOTION_SAVE:
    case QAXD_EVENT_DISPATCHER_VMOTION_SAVE: ENTER("QAXD_EVENT_COMMON_VMOTION_SAVE"); return 0;
    case QAXD_EVENT_COMMON_VMOTION_RESTORE: ENTER("QAXD_EVENT_COMMON_VMOTION_RESTORE"); return 0;
    default:
        QAXD_LOG_WARN("unknown event: %d", (int)event->type);
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", "kza_rtscan_receive_event");
        return -1;
    }
}

// A null context or event is logged and returns 0, not -1.
int kza_rtscan_receive_event(void *p, qaxd_event_t *event, void **, unsigned long *)
{
    auto *ctx = static_cast<qaxd_kza_rtscan_ctx *>(p);
    if (!ctx) {
        QAXD_LOG_ERR("[RTSCAN]ctx is NULL");
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        return 0;
    }
    if (!event) {
        QAXD_LOG_ERR("[RTSCAN]event is NULL");
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        return 0;
    }
    QAXD_LOG_DEBUG("[RTSCAN]--> %s()", __func__);
    int rc = receive_event_switch(ctx, event);
    QAXD_LOG_DEBUG("[RTSCAN]<-- %s()", __func__);
    return rc;
}

} // namespace

// Positional: the order must follow the fields of qaxd_operations, from init through notify_stop.
const qaxd_operations rtscan_module_ope = {
    kza_rtscan_init,
    kza_rtscan_destroy,
    kza_rtscan_start,
    kza_rtscan_stop,
    kza_rtscan_interested_event,
    kza_rtscan_receive_event,
    kza_rtscan_module_id,
    kza_rtscan_crash,
    kza_rtscan_notify_stop,
};

namespace {

// Logs when the shared object is mapped and when it is unmapped. This shows whether a load reuses
// a mapping that parse_arg must reset.
__attribute__((constructor)) void qaxd_dolm_rtscan_so_loaded(void) { QAXD_LOG_WARN("*** %s()***", __func__); }

__attribute__((destructor)) void qaxd_dolm_rtscan_so_unloading(void) { QAXD_LOG_WARN("*** %s() ***", __func__); }

} // namespace

// Takes no lock: for the shared list the caller must hold g_skip_filesystem_lock, as
// kza_rtscan_set_skip_filesystems does. Example: a list of "cifs" and "nfs" logs "1:[cifs]" and
// "2:[nfs]" and returns 2.
int kza_rtscan_strings_dump(GList *list)
{
    if (!list) {
        QAXD_LOG_NOTICE("[RTSCAN]g_skip_filesystem_list is empty");
        return 0;
    }
    int n = 0;
    for (GList *l = list; l; l = l->next)
        QAXD_LOG_NOTICE("[RTSCAN] %d:[%s]", ++n, (const char *)l->data);
    return n;
}

// fn runs with the list's lock held, so fn must not call kza_rtscan_fs_is_remote or the set and
// clear functions, which would take the same lock again.
void kza_rtscan_foreach_skip_filesystems(void (*fn)(const char *fstype, void *user), void *user)
{
    if (!fn)
        return;
    pthread_mutex_lock(&g_skip_filesystem_lock);
    for (GList *l = g_skip_filesystem_list; l; l = l->next)
        fn(static_cast<const char *>(l->data), user);
    pthread_mutex_unlock(&g_skip_filesystem_lock);
}

// Exact, case-sensitive match: "nfs4" does not match an entry "nfs". A null type, or a cleared
// list, gives 0. Every hit is logged at INFO.
int kza_rtscan_fs_is_remote(const char *fstype)
{
    if (!fstype)
        return 0;
    int hit = 0;
    pthread_mutex_lock(&g_skip_filesystem_lock);
    for (GList *l = g_skip_filesystem_list; l; l = l->next) {
        if (strcmp((const char *)l->data, fstype) == 0) {
            QAXD_LOG_INFO("[RTSCAN]HIT Linux filesystem:[%s] [%s]", (const char *)l->data, fstype);
            hit = 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_skip_filesystem_lock);
    return hit;
}

// Example: "nfs:cifs" gives the list cifs, nfs. "nfs::cifs" also holds an empty entry, which
// matches no reported type. The new list is built before the lock is taken, so holding the lock
// costs only the swap and the dump.
void kza_rtscan_set_skip_filesystems(const char *text)
{
    GList *list = NULL;
    if (!text) {
        list = default_skip_filesystems();
    } else if (*text) {
        char **pieces = g_strsplit(text, ":", -1);
        for (char **p = pieces; *p; ++p)
            list = g_list_prepend(list, g_strdup(*p));
        g_strfreev(pieces);
    }
    pthread_mutex_lock(&g_skip_filesystem_lock);
    GList *old = g_skip_filesystem_list;
    g_skip_filesystem_list = list;
    kza_rtscan_strings_dump(list);
    pthread_mutex_unlock(&g_skip_filesystem_lock);
    g_list_free_full(old, g_free);
}

// After this, until the next set, kza_rtscan_fs_is_remote reports 0 for every type.
void kza_rtscan_clear_skip_filesystems(void)
{
    pthread_mutex_lock(&g_skip_filesystem_lock);
    GList *old = g_skip_filesystem_list;
    g_skip_filesystem_list = NULL;
    pthread_mutex_unlock(&g_skip_filesystem_lock);
    g_list_free_full(old, g_free);
}

// The loader's entry point. It returns the same static table for every load.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &rtscan_module_ope;
}
