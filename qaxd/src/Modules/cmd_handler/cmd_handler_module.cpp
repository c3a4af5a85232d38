// Frame of the command bridge (module QAXD_EVENT_MGMT): the operations table the module manager
// loads, argument parsing, dispatcher registration, the command thread that runs the
// command server, the gate every command passes and the routing of received events.
#include "cmd_handler.h"
#include "cmd_handler_convert.h"
#include "qaxd_dispatch.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The state mutex guards the command thread's handle and started flag, and
// should_execute_ipc_command holds it while reading the stop flag.
pthread_mutex_t cmd_handler_state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cmd_handler_config_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cmd_handler_notification_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The command thread; written by the state-ready handler and by stop, under the state mutex.
pthread_t th_cmd_handler;
// True from a successful pthread_create until stop claims the thread; stop clears it so the same
// thread is never joined twice.
bool th_cmd_handler_started = false;

// Init allocates this context zeroed and destroy frees it; receive_event hands it to
// start_cmd_thread, whose thread ignores it.
struct cmd_handler_ctx {
    int unused; // no operation reads the context; it only has to exist
};

// Start passes these two events to the dispatcher. The state-ready entry is how receive_event
// comes to start the command thread, and the scan-engine-loaded entry reaches the reload route.
const qaxd_dispatch_event_entry kRegistrations[] = {
    {QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED, 2, QAXD_DISPATCH_MODE_ASYNC, 0},
    {QAXD_EVENT_DISPATCHER_STATE_READY, 1, QAXD_DISPATCH_MODE_ASYNC, 0},
};

// Builds the pattern softlinks before the server starts taking commands. The thread ends only when
// am_cmd_handler returns, and stop waits for that in pthread_join.
void *cmd_handler_main_thread(void *ctx)
{
    (void)ctx;
    QAXD_LOG_INFO("%s()\n", __func__);
    build_pattern_softlinks();
    am_cmd_handler();
    return nullptr;
}

// The check and the create share one critical section, so two state-ready events arriving together
// cannot both create a thread. Returns 0 on success or when a thread already runs, otherwise
// pthread_create's error number.
int start_cmd_thread(void *ctx)
{
    pthread_mutex_lock(&cmd_handler_state_mutex);
    int rc = 0;
    if (th_cmd_handler_started) {
        // A second state-ready notice must not start a second server on the same socket.
        QAXD_LOG_WARN("cmd_handler_main_thread is already running");
    } else {
        rc = pthread_create(&th_cmd_handler, nullptr, cmd_handler_main_thread, ctx);
        // A failed create leaves the flag false, so a later state-ready event can try again.
        th_cmd_handler_started = rc == 0;
    }
    pthread_mutex_unlock(&cmd_handler_state_mutex);
    if (rc != 0)
        QAXD_LOG_CRIT("Can not create cmd_handler_main_thread");
    else
        QAXD_LOG_CRIT("Create cmd_handler_main_thread to accept IPC commands");
    return rc;
}

// The event is ignored. The log names receive_event because this is reached only through its
// routing table.
int reload_all_config(qaxd_event_t *event)
{
    (void)event;
    kzam_reload();
    QAXD_LOG_NOTICE("%s() - reload all config: done", "cmd_handler_module_receive_event");
    return 0;
}

// Each IM event goes to the same handler and differs only in the fixed second argument.
int handle_im_baseline_completed(qaxd_event_t *e) { return handle_im_event(e, 18); }
int handle_im_scan_for_changes_complete(qaxd_event_t *e) { return handle_im_event(e, 19); }
int handle_im_event_fq(qaxd_event_t *e) { return handle_im_event(e, 20); }
int handle_im_partial_baseline_completed(qaxd_event_t *e) { return handle_im_event(e, 21); }

// One row per routed event: the log line, its level, the handler, and whether the handler's
// result becomes the operation's result.
struct Route {
    uint32_t event;
    const char *text;
    int level;
    int (*handler)(qaxd_event_t *event);
    bool handler_result;
};

// receive_event searches this table in order and the first matching row wins. Only the
// check-cmd-thread row passes its handler's result back; every other row returns 0 whatever its
// handler returns. Three events share reload_all_config. State-ready has no row because
// receive_event handles it before the search.
const Route kRoutes[] = {
    {QAXD_EVENT_MGMT_SCAN_STARTED, "scan vm started", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_SCAN_PAUSED, "scan vm paused", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_SCAN_RESUMED, "scan vm resumed", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_SCAN_STOPPED, "scan vm stopped", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_SCAN_STALLED, "scan vm stalled", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_SCAN_RESULT, "scan vm result", QAXD_LOG_INFO, handle_am_event, false},
    {QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED, "scan direcotory depth exceeded", QAXD_LOG_INFO, handle_agent_event, false},
    {QAXD_EVENT_MGMT_QTN_FULL, "scan quarantine full", QAXD_LOG_INFO, handle_qtn_full_event, false},
    {QAXD_EVENT_MGMT_HC_CAT_COMMON, "health check category common event", QAXD_LOG_INFO, handle_hc_cat_common_event,
     false},
    {QAXD_EVENT_MGMT_TUVO_CONNECTION, "tuvo connection event", QAXD_LOG_INFO, handle_tuvo_connection_event, false},
    {QAXD_EVENT_MGMT_NOTIFICATION, "get notifications event", QAXD_LOG_INFO, handle_kzam_get_notification_event, false},
    {QAXD_EVENT_MGMT_RELOAD_ALL_CONFIG, "reload all config: doing", QAXD_LOG_NOTICE, reload_all_config, false},
    {QAXD_EVENT_MGMT_AC_NOTIFICATION, "get ac notifications event", QAXD_LOG_INFO, handle_ac_event, false},
    {QAXD_EVENT_MGMT_AC_INV_REPORT, "get ac inv report event", QAXD_LOG_INFO, handle_ac_inv_report, false},
    {QAXD_EVENT_MGMT_RTIM_REPORT, "get rtim report event", QAXD_LOG_INFO, handle_rtim_report, false},
    {QAXD_EVENT_MGMT_BM_REPORT, "get bm report event", QAXD_LOG_INFO, handle_bm_report, false},
    {QAXD_EVENT_MGMT_CHECK_CMD_THREAD, "get check cmd thread status event", QAXD_LOG_INFO,
     handle_check_cmd_thread_status, true},
    {QAXD_EVENT_MGMT_IM_BASELINE_COMPLETED, "get ImBaselineScanCompleted event", QAXD_LOG_INFO,
     handle_im_baseline_completed, false},
    {QAXD_EVENT_MGMT_IM_SCAN_FOR_CHANGES_COMPLETE, "get ImScanForChangesComplete event", QAXD_LOG_INFO,
     handle_im_scan_for_changes_complete, false},
    {QAXD_EVENT_MGMT_IM_EVENT_FQ, "get IMEventFQ event", QAXD_LOG_INFO, handle_im_event_fq, false},
    {QAXD_EVENT_MGMT_IM_PARTIAL_BASELINE_COMPLETED, "get ImPartialBaselineScanCompleted event", QAXD_LOG_INFO,
     handle_im_partial_baseline_completed, false},
    {QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED, "reload all config: doing", QAXD_LOG_NOTICE, reload_all_config, false},
    {QAXD_EVENT_COMMON_SCANENGINE_LOADED, "reload all config: doing", QAXD_LOG_NOTICE, reload_all_config, false},
};

// Both the stop flag and the started flag are cleared first, so a module initialised again after
// notify_stop and stop accepts commands anew. Then it parses the arguments and removes stale
// temporaries. A failed calloc returns null.
void *cmd_handler_module_init(const char *args)
{
    kzam_stop_flag_set(0);
    pthread_mutex_lock(&cmd_handler_state_mutex);
    th_cmd_handler_started = false;
    pthread_mutex_unlock(&cmd_handler_state_mutex);
    cmd_handler_parse_args(args);
    cmd_handler_remove_stale_temporaries();
    return calloc(1, sizeof(cmd_handler_ctx));
}

void cmd_handler_module_destroy(void *ctx) { free(ctx); }

// Start only registers events; the command thread is created later, when the state-ready event
// arrives.
int cmd_handler_module_start(void *ctx)
{
    (void)ctx;
    printf("%s()\n", __func__);
    (void)fflush(stdout);
    QAXDDispatchEventRegister(CMD_HANDLER_MODULE_ID, sizeof(kRegistrations) / sizeof(kRegistrations[0]),
                              kRegistrations);
    return 0;
}

// Unregistering first keeps a late state-ready event from creating a thread during teardown. The
// handle is copied and the flag cleared under the lock, but the join happens outside it, so the
// winding-down server can still take the state mutex in should_execute_ipc_command.
void cmd_handler_module_stop(void *ctx)
{
    (void)ctx;
    printf("%s()\n", __func__);
    (void)fflush(stdout);
    QAXDDispatchEventUnregister(CMD_HANDLER_MODULE_ID, 0, nullptr);
    pthread_mutex_lock(&cmd_handler_state_mutex);
    bool started = th_cmd_handler_started;
    pthread_t thread = th_cmd_handler;
    th_cmd_handler_started = false;
    pthread_mutex_unlock(&cmd_handler_state_mutex);
    if (started)
        pthread_join(thread, nullptr);
}

uint32_t cmd_handler_module_interested_event(void *ctx)
{
    (void)ctx;
    return CMD_HANDLER_MODULE_ID;
}

// A null event returns 0, and result and result_size are never written. Events matching no row
// also return 0.
int cmd_handler_module_receive_event(void *ctx, qaxd_event_t *event, void **result, unsigned long *result_size)
{
    (void)result;
    (void)result_size;
    if (!event)
        return 0;
    if (event->type == QAXD_EVENT_DISPATCHER_STATE_READY) {
        QAXD_LOG_INFO("%s() - get state ready event", __func__);
        return start_cmd_thread(ctx);
    }
    for (const Route &r : kRoutes) {
        if (r.event != event->type)
            continue;
        QAXD_LOG(r.level, "%s() - %s", __func__, r.text);
        int rc = r.handler(event);
        return r.handler_result ? rc : 0;
    }
    return 0;
}

uint32_t cmd_handler_module_id(void) { return CMD_HANDLER_MODULE_ID; }

// Once the stop flag is set, should_execute_ipc_command refuses every command until init clears
// it.
void cmd_handler_module_notify_stop(void *ctx)
{
    (void)ctx;
    kzam_stop_flag_set(1);
}

} // namespace

extern "C" {
// The entries must follow the field order of qaxd_operations, and the eighth slot is left null.
// Default visibility keeps the table and its getter exported from the module.
__attribute__((visibility("default"))) qaxd_operations cmd_handler_module_ope = {
    cmd_handler_module_init,
    cmd_handler_module_destroy,
    cmd_handler_module_start,
    cmd_handler_module_stop,
    cmd_handler_module_interested_event,
    cmd_handler_module_receive_event,
    cmd_handler_module_id,
    nullptr,
    cmd_handler_module_notify_stop,
};

__attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &cmd_handler_module_ope;
}
}

// The arguments are cut to 511 characters and split into comma-separated key=value items. An item
// lacking a key or a value ends parsing of all later items, so in "x,custom_ipc_conn_timeout=5"
// the timeout stays unchanged. Only custom_ipc_conn_timeout is used, and the last occurrence wins;
// "custom_ipc_conn_timeout=30s" gives 30.
void cmd_handler_parse_args(const char *args)
{
    if (!args)
        return;
    char buf[512];
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *items = nullptr;
    for (char *item = strtok_r(buf, ",", &items); item; item = strtok_r(nullptr, ",", &items)) {
        char *parts = nullptr;
        char *key = strtok_r(item, "=", &parts);
        char *value = key ? strtok_r(nullptr, "=", &parts) : nullptr;
        if (!key || !value)
            break;
        if (strcmp(key, "custom_ipc_conn_timeout") != 0)
            continue;
        // The value's leading decimal digits; none gives 0.
        unsigned v = 0;
        for (const char *d = value; *d >= '0' && *d <= '9'; d++)
            v = v * 10u + static_cast<unsigned>(*d - '0');
        custom_ipc_conn_timeout = static_cast<int>(v);
    }
}

// Reads the stop flag under the state mutex. The name appears only in the warning that is logged
// when the flag is set.
bool should_execute_ipc_command(const char *name)
{
    pthread_mutex_lock(&cmd_handler_state_mutex);
    int stop = kzam_stop_flag_get();
    pthread_mutex_unlock(&cmd_handler_state_mutex);
    if (stop) {
        QAXD_LOG_WARN("cmd_handler - Ingore %s() since QAXD is not at ready state", name);
        return false;
    }
    return true;
}
