// The inventory module QAXD_EVENT_METAINV: its operations table over MetaInvCore.
#include "metainv_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <new>

namespace {

const uint32_t kModuleId = QAXD_EVENT_METAINV;

// Logs a missing context but still returns it, so each caller must check for NULL itself.
MetaInvCore *core_of(void *ctx)
{
    if (!ctx)
        QAXD_LOG_ERR("[METAINV] Can not find module ctx");
    return static_cast<MetaInvCore *>(ctx);
}

void *metainv_init(const char *args)
{
    // With nothrow new, an allocation failure takes the NULL path instead of throwing out of the
    // module's init entry.
    MetaInvCore *core = new (std::nothrow) MetaInvCore();
    if (!core) {
        QAXD_LOG_ERR("[METAINV] Create module context failed");
        return nullptr;
    }
    // A failed Init deletes the core here and returns NULL, so a half-initialised core is never
    // handed out.
    if (core->Init(args) != 0) {
        delete core;
        return nullptr;
    }
    return core;
}

void metainv_destroy(void *ctx) { delete static_cast<MetaInvCore *>(ctx); }

int metainv_start(void *ctx)
{
    MetaInvCore *core = core_of(ctx);
    if (!core)
        return -1;
    // The core starts before its events are registered. metainv_stop reverses this order,
    // unregistering before it stops the core.
    core->Start();
    const qaxd_dispatch_event_entry entries[] = {
        {QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QAXD_DISPATCH_MODE_SYNC, 0},
        {QAXD_EVENT_DISPATCHER_VM_CONFIG, 2, QAXD_DISPATCH_MODE_SYNC, 0},
        {QAXD_EVENT_DISPATCHER_GET_METRICS, 2, QAXD_DISPATCH_MODE_SYNC, 0},
    };
    // Registers the three dispatcher events under the module's own id. The count is taken from the
    // array, so adding an entry needs no other change.
    QAXDDispatchEventRegister(kModuleId, sizeof(entries) / sizeof(entries[0]), entries);
    return 0;
}

void metainv_stop(void *ctx)
{
    MetaInvCore *core = core_of(ctx);
    if (!core)
        return;
    // Called with a count of 0 and no list, before Stop, mirroring the start order.
    QAXDDispatchEventUnregister(kModuleId, 0, nullptr);
    core->Stop();
}

uint32_t metainv_interested_event(void *) { return kModuleId; }

int metainv_receive_event(void *ctx, qaxd_event_t *event, void **, unsigned long *)
{
    MetaInvCore *core = core_of(ctx);
    if (!core || !event)
        return -1;
    return core->ReceiveEvent(event);
}

uint32_t metainv_module_id(void) { return kModuleId; }

void metainv_crash(void *) {}

// Stops the core but, unlike metainv_stop, leaves its event registration in place.
void metainv_notify_stop(void *ctx)
{
    MetaInvCore *core = core_of(ctx);
    if (core)
        core->Stop();
}

// The initializers are positional, so their order must match the field order of qaxd_operations.
const qaxd_operations metainv_module_ope = {
    metainv_init,          metainv_destroy,   metainv_start, metainv_stop,        metainv_interested_event,
    metainv_receive_event, metainv_module_id, metainv_crash, metainv_notify_stop,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &metainv_module_ope;
}
