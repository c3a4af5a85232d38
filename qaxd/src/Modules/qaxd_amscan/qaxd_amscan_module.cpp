// The per-file scan service module (QAXD_EVENT_AMSCAN): its operations table.
#include <new>

#include "amscan_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"

namespace {

// Returns the core as the module context, or nullptr when allocation fails; ParseArg applies the
// argument string before the core is handed back, so the context returned is already configured.
void *amscan_init(const char *args)
{
    AmscanCore *core = new (std::nothrow) AmscanCore();
    if (!core) {
        QAXD_LOG_ERR("[AMSCAN] Failed to init AMSCAN");
        return nullptr;
    }
    core->ParseArg(args);
    QAXD_LOG_ERR("[AMSCAN] AMSCAN is inited");
    return core;
}

void amscan_destroy(void *ctx) { delete static_cast<AmscanCore *>(ctx); }

int amscan_start(void *ctx)
{
    if (!ctx) {
        QAXD_LOG_ERR("[AMSCAN] Cannot find module context");
        return -1;
    }
    // Six dispatcher events are registered for QAXD_EVENT_AMSCAN in one call; the count comes from
    // the array size, so adding a row needs no other change, and the static table outlives this
    // call.
    static const qaxd_dispatch_event_entry start[] = {
        {QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},  {QAXD_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},    {QAXD_EVENT_DISPATCHER_FILE_SCAN, 2, 0, 0},
        {QAXD_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0}, {QAXD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 2, 0, 0},
    };
    QAXDDispatchEventRegister(QAXD_EVENT_AMSCAN, sizeof start / sizeof start[0], start);
    return 0;
}

void amscan_stop(void *) { QAXD_LOG_DEBUG("[AMSCAN] AMSCAN stopped"); }

uint32_t amscan_interested_event(void *) { return QAXD_EVENT_AMSCAN; }

// Forwards every dispatched event to the core, which fills result and len; ctx must be the
// non-null core from amscan_init, since it is not checked here.
int amscan_receive_event(void *ctx, qaxd_event_t *event, void **result, unsigned long *len)
{
    return static_cast<AmscanCore *>(ctx)->RecvEvent(event, result, len);
}

uint32_t amscan_module_id(void) { return QAXD_EVENT_AMSCAN; }

void amscan_crash(void *) { QAXD_LOG_ERR("[AMSCAN] AMSCAN is crashed"); }

// The module's events are unregistered first and the deferred-scan workers stopped after; a null
// context still gets the unregistration.
void amscan_notify_stop(void *ctx)
{
    QAXD_LOG_DEBUG("[AMSCAN] Stopping AMSCAN");
    QAXDDispatchEventUnregister(QAXD_EVENT_AMSCAN, 0, nullptr);
    if (ctx)
        static_cast<AmscanCore *>(ctx)->StopDeferScan();
}

// Positional initializer: each entry lands in the slot of its position, so the order must match
// the fields of qaxd_operations.
const qaxd_operations amscan_module_ops = {
    amscan_init,          amscan_destroy,   amscan_start, amscan_stop,        amscan_interested_event,
    amscan_receive_event, amscan_module_id, amscan_crash, amscan_notify_stop,
};

} // namespace

// C linkage and default visibility let this be looked up by its unmangled name; it returns the
// address of the static table, which lives as long as the library.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &amscan_module_ops;
}
