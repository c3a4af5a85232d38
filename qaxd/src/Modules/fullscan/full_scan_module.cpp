// Module frame of the full-scan scheduler qaxd_fullscan (QAXD_EVENT_MANUALSCAN): operations table,
// options, start and stop, the event switch and its replies.
#include <stdlib.h>
#include <string.h>

#include "full_scan_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"

// These defaults are overwritten by full_scan_init_options before full_scan_init reads
// full_scan_nr_worker.
int full_scan_nr_worker = 1;
int full_scan_check_vm_config = 1;
int full_scan_dying_timeout = 10;
int full_scan_resume_retry = 6;

namespace {

// Options are comma-separated name=value items; for example "nr_worker=4,resume_retry=3" sets two
// globals. strtok_r writes into its buffer, so it parses a local copy cut to 511 characters.
void full_scan_init_options(const char *args)
{
    char buf[512];
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *save = NULL;
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        char *eq = strchr(tok, '=');
        // An item with no "=", an empty name or an empty value stops all parsing:
        // "nr_worker=4,bad,dying_timeout=5" leaves dying_timeout at 10. Unknown names are skipped,
        // and values go through atoi, so "x" gives 0.
        if (!eq || eq == tok || !eq[1])
            break;
        *eq = '\0';
        int value = atoi(eq + 1);
        if (strcmp(tok, "nr_worker") == 0)
            full_scan_nr_worker = value;
        else if (strcmp(tok, "check_vm_config") == 0)
            full_scan_check_vm_config = value;
        else if (strcmp(tok, "dying_timeout") == 0)
            full_scan_dying_timeout = value;
        else if (strcmp(tok, "resume_retry") == 0)
            full_scan_resume_retry = value;
    }
}

// The core context returned here is what every other operation receives; the result is NULL when
// the core cannot be set up.
void *full_scan_init(const char *args)
{
    if (args)
        full_scan_init_options(args);
    qaxd_full_scan_ctx *ctx = NULL;
    int rc = qaxd_full_scan_init(full_scan_nr_worker, &ctx);
    if (rc != 0) {
        QAXD_LOG_CRIT("full_scan module initiation failed: %d", rc);
        return NULL;
    }
    QAXD_LOG_NOTICE("full_scan module is initialized: nr_worker=%d", full_scan_nr_worker);
    return ctx;
}

void full_scan_destroy(void *ctx)
{
    qaxd_full_scan_fini(static_cast<qaxd_full_scan_ctx *>(ctx));
    QAXD_LOG_INFO("full_scan module is released");
}

int full_scan_start(void *ctx)
{
    QAXD_LOG_INFO("full_scan_start() start");
    qaxd_full_scan_start(static_cast<qaxd_full_scan_ctx *>(ctx));
    static const qaxd_dispatch_event_entry kEntries[] = {
        {QAXD_EVENT_SCANENGINE_QUERY_VM, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_VMOTION_SAVE, 2, 0, 0},
    };
    // The VM query and VM save events are registered only after the core has started.
    QAXDDispatchEventRegister(FULL_SCAN_MODULE_ID, 2, kEntries);
    return 0;
}

void full_scan_stop(void *ctx)
{
    // All of this module's events are unregistered before the core is stopped.
    QAXDDispatchEventUnregister(FULL_SCAN_MODULE_ID, 0, NULL);
    qaxd_full_scan_stop(static_cast<qaxd_full_scan_ctx *>(ctx));
    QAXD_LOG_INFO("full_scan module is stopped\n");
}

void full_scan_notify_stop(void *ctx)
{
    qaxd_full_scan_notify_stop(static_cast<qaxd_full_scan_ctx *>(ctx));
    QAXD_LOG_INFO("full_scan module is notify stopped\n");
}

uint32_t full_scan_interested_event(void *) { return FULL_SCAN_MODULE_ID; }
uint32_t full_scan_module_id(void) { return FULL_SCAN_MODULE_ID; }

// A VM identifier payload: NUL-terminated within its size (and 48 bytes).
bool vm_text(const qaxd_event_t *event, char *out)
{
    // Only a payload with a NUL inside both its size and QAXD_VMID_SIZE is accepted. For example,
    // "vm1\0" with size 4 gives n=3 and is copied with its terminator, while "vm1" with size 3
    // gives n equal to the size and is refused, leaving out unchanged.
    if (!event->payload || !event->payload_size)
        return false;
    size_t n = strnlen(static_cast<const char *>(event->payload), event->payload_size);
    if (n >= QAXD_VMID_SIZE || n == event->payload_size)
        return false;
    memcpy(out, event->payload, n + 1);
    return true;
}

void query_vm(qaxd_full_scan_ctx *ctx, qaxd_event_t *event)
{
    char uuid[QAXD_VMID_SIZE] = "";
    // If the payload is refused, uuid stays empty and both queries still run with it.
    vm_text(event, uuid);
    // Task kinds 2 and 3 fill the am and im slots; each profile starts at 1 and keeps that value
    // unless the query writes it.
    uint32_t am_profile = 1, im_profile = 1;
    int am = qaxd_full_scan_query_task(ctx, uuid, 2, &am_profile);
    int im = qaxd_full_scan_query_task(ctx, uuid, 3, &im_profile);
    QAXD_LOG_NOTICE("full_scan_receive_event() - query scan: am(%d,%d),im(%d,%d)", (int)am_profile, am, (int)im_profile,
                    im);
    // An existing query-VM answer on the event is reused. If the event carries a different kind of
    // answer, it is left alone and these values are dropped. With no answer at all, a new one is
    // attached, to be released by EventDispatchResultFree.
    EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (!result) {
        if (event->result)
            return; // some other answer: left as it was
        result = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
        if (!result)
            return;
        qaxd::answer(event, result, sizeof(*result), EventDispatchResultFree);
    }
    auto *data = static_cast<qaxd_dispatch_query_vm_data *>(result->data);
    // The four words are am profile, am result, im profile and im result; each result is stored as
    // its unsigned bit pattern.
    data->word[0] = am_profile;
    data->word[1] = (uint32_t)am;
    data->word[2] = im_profile;
    data->word[3] = (uint32_t)im;
}

int full_scan_receive_event(void *p, qaxd_event_t *event, void **result, unsigned long *result_len)
{
    auto *ctx = static_cast<qaxd_full_scan_ctx *>(p);
    if (!ctx || !event)
        return -1;
    int rc = 0;
    char uuid[QAXD_VMID_SIZE];
    switch (event->type) {
    case QAXD_EVENT_MANUALSCAN_START_SCAN: {
        QAXD_LOG_INFO("full_scan_receive_event() - start scan");
        // The start head is copied into a zeroed full request, so any field beyond the head starts
        // at zero.
        const auto *start = qaxd::payload_as<const qaxd_full_scan_start_head>(event);
        if (!start) {
            rc = -1;
        } else {
            qaxd_full_scan_start_req copy {};
            memcpy(&copy, start, sizeof(*start));
            rc = qaxd_full_scan_add_task(ctx, copy.uuid, &copy);
        }
        break;
    }
    case QAXD_EVENT_MANUALSCAN_STOP_SCAN: {
        QAXD_LOG_INFO("full_scan_receive_event() - stop scan");
        auto *stop = qaxd::payload_as<const qaxd_full_scan_stop_req>(event);
        // The uuid must contain a NUL within QAXD_VMID_SIZE before it is used as a string; if it
        // does not, rc is -1.
        rc = stop && memchr(stop->uuid, 0, QAXD_VMID_SIZE) ? qaxd_full_scan_del_task(ctx, stop->uuid, stop) : -1;
        break;
    }
    case QAXD_EVENT_MANUALSCAN_SCAN_FINISHED: {
        QAXD_LOG_INFO("full_scan_receive_event() - scan finished");
        auto *report = qaxd::payload_as<const qaxd_scan_vm_status>(event);
        // An unusable report is not treated as an error: rc stays 0.
        if (report && memchr(report->uuid, 0, QAXD_VMID_SIZE))
            rc = qaxd_full_scan_task_finished(ctx, report->uuid, report);
        break;
    }
    case QAXD_EVENT_MANUALSCAN_RESTORE_SCAN: {
        auto *restore = qaxd::payload_as<const qaxd_full_scan_restore>(event);
        // When the payload is missing, the core gets an empty uuid and a null record.
        rc = qaxd_full_scan_restore_task(ctx, restore ? restore->uuid : "", restore);
        QAXD_LOG_CRIT("full_scan_receive_event() - restore scan = %d", rc);
        break;
    }
    case QAXD_EVENT_MANUALSCAN_SET_WORKER_COUNT: {
        auto *count = qaxd::payload_as<const uint32_t>(event);
        rc = count ? qaxd_full_scan_handle_set_worker(ctx, *count) : -1;
        QAXD_LOG_CRIT("full_scan_receive_event() - set worker(%d) = %d", count ? (int)*count : -1, rc);
        break;
    }
    case QAXD_EVENT_SCANENGINE_QUERY_VM:
    // Query events are answered through the result attached to the event, so the int reply block
    // below is not built for them.
    case QAXD_EVENT_COMMON_QUERY_VM: query_vm(ctx, event); return 0;
    case QAXD_EVENT_DISPATCHER_VMOTION_SAVE:
    case QAXD_EVENT_COMMON_VMOTION_SAVE:
        // An unreadable VM id is not an error here: rc stays 0 and the core is not called.
        rc = vm_text(event, uuid) ? qaxd_full_scan_handle_kz_am_save(ctx, uuid) : 0;
        QAXD_LOG_CRIT("full_scan_receive_event() - kz_am save = %d", rc);
        break;
    case QAXD_EVENT_COMMON_STOP_VM:
        rc = vm_text(event, uuid) ? qaxd_full_scan_handle_stop_vm(ctx, uuid) : 0;
        QAXD_LOG_CRIT("full_scan_receive_event() - stop vm = %d", rc);
        break;
    case QAXD_EVENT_COMMON_AGENT_ACTIVATION:
        rc = qaxd_full_scan_handle_agent_activation(ctx, qaxd::payload_as<const qaxd_full_scan_activation>(event));
        QAXD_LOG_INFO("full_scan_receive_event() - agent activation = %d", rc);
        break;
    default: break;
    }
    // The reply is a malloc'd int32 that holds the same rc this function returns.
    if (result && result_len) {
        auto *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (block)
            *block = rc;
        *result = block;
        *result_len = sizeof(int32_t);
    }
    return rc;
}

const qaxd_operations full_scan_module_ope = {
    full_scan_init,
    full_scan_destroy,
    full_scan_start,
    full_scan_stop,
    full_scan_interested_event,
    full_scan_receive_event,
    full_scan_module_id,
    NULL,
    full_scan_notify_stop,
};

} // namespace

// Exported entry point that hands the loader this module's operations table.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &full_scan_module_ope;
}
