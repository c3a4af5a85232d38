// Module entry points of the event dispatcher (qaxd_evdispatcher, module QAXD_EVENT_DISPATCHER).
// The module manager opens this object by name and takes the table below from
// get_qaxd_operations, the only symbol it exports.
#include "event_dispatcher.h"
#include "qaxd_module_mgr.h"
#include <new>

namespace {

void *event_dispatcher_init(const char *args)
{
    (void)args; // the dispatcher takes no settings
    return new (std::nothrow) EventDispatcher();
}

void event_dispatcher_destroy(void *ctx) { delete static_cast<EventDispatcher *>(ctx); }

int event_dispatcher_start(void *ctx)
{
    if (ctx)
        static_cast<EventDispatcher *>(ctx)->SetState(EventDispatcher::STATE_STARTED);
    return 0;
}

void event_dispatcher_stop(void *ctx)
{
    if (ctx)
        static_cast<EventDispatcher *>(ctx)->SetState(EventDispatcher::STATE_STOPPED);
}

uint32_t event_dispatcher_interested_event(void *) { return QAXD_EVENT_DISPATCHER; }

int event_dispatcher_receive_event(void *ctx, qaxd_event_t *event, void **result, unsigned long *result_size)
{
    (void)result; // listeners answer in the record's own result
    (void)result_size;
    if (!ctx || !event)
        return -1;
    return static_cast<EventDispatcher *>(ctx)->ReceiveEvent(event);
}

uint32_t event_dispatcher_module_id(void) { return QAXD_EVENT_DISPATCHER; }

void event_dispatcher_crash(void *) {}

void event_dispatcher_notify_stop(void *ctx)
{
    if (ctx)
        static_cast<EventDispatcher *>(ctx)->SetState(EventDispatcher::STATE_STOPPED);
}

const qaxd_operations event_dispatcher_ops = {
    event_dispatcher_init,
    event_dispatcher_destroy,
    event_dispatcher_start,
    event_dispatcher_stop,
    event_dispatcher_interested_event,
    event_dispatcher_receive_event,
    event_dispatcher_module_id,
    event_dispatcher_crash,
    event_dispatcher_notify_stop,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &event_dispatcher_ops;
}
