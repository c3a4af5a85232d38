/*
 * Builds and frees dispatch result and notify records, and wraps listener registration in events
 * sent to the dispatcher module. The result type fixes the size of a result's data block. Its
 * destructor is free, or EventDispatchResultMetricsFree for metrics. IsValidEventDispatchResult
 * checks a received result against the same sizes. The four registration calls each build one
 * event naming qaxd::Module::Dispatcher and the caller's module, send it synchronously and return
 * the send result, or -1 when the event could not be built. The dump request is the one call here
 * sent asynchronously.
 */
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_handle.h"
#include "qaxd_log.h"
#include <cstdlib>

extern "C" {

EventDispatchResult *EventDispatchResultCreate(uint32_t type)
{
    // calloc leaves action at QAXD_DISPATCH_ACTION_NONE and data_destructor null, which
    // EventDispatchResultFree treats as free.
    auto *result = static_cast<EventDispatchResult *>(calloc(1, sizeof(EventDispatchResult)));
    if (!result)
        return nullptr;
    result->type = type;
    size_t size = 0;
    // Types that carry data get a zeroed block of their record's size, for example 12 bytes for
    // FILE_SCAN and 36 for QUERY_VM. Any other type, such as SCAN_ASYNC, gets no data and a
    // data_size of 0.
    switch (type) {
    case QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN: size = sizeof(qaxd_dispatch_file_scan_data); break;
    case QAXD_DISPATCH_RESULT_TYPE_QUERY_VM: size = sizeof(qaxd_dispatch_query_vm_data); break;
    case QAXD_DISPATCH_RESULT_TYPE_METRICS:
        size = sizeof(EventDispatchResultMetrics);
        // Metrics data is the only kind here with its own destructor; the other types fall back to
        // free.
        result->data_destructor = EventDispatchResultMetricsFree;
        break;
    default: break;
    }
    if (size) {
        result->data = calloc(1, size);
        // When the data block cannot be made the result itself is freed, so callers get either a
        // complete result or nullptr.
        if (!result->data) {
            free(result);
            return nullptr;
        }
        result->data_size = static_cast<uint32_t>(size);
    }
    return result;
}

void EventDispatchResultFree(void *p)
{
    auto *result = static_cast<EventDispatchResult *>(p);
    if (!result)
        return;
    // Uses the destructor the result carries, or free when there is none.
    if (result->data)
        (result->data_destructor ? result->data_destructor : free)(result->data);
    free(result);
}

bool IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type)
{
    // The type must match the one asked for and lie between 0 and QAXD_DISPATCH_RESULT_TYPE_MAX.
    if (!result || result->type != type || result->type > QAXD_DISPATCH_RESULT_TYPE_MAX)
        return false;
    size_t need = 0;
    switch (type) {
    case QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN: need = sizeof(qaxd_dispatch_file_scan_data); break;
    case QAXD_DISPATCH_RESULT_TYPE_QUERY_VM: need = sizeof(qaxd_dispatch_query_vm_data); break;
    case QAXD_DISPATCH_RESULT_TYPE_METRICS: need = sizeof(EventDispatchResultMetrics); break;
    // A type without data, such as SCAN_ASYNC, passes on its type alone.
    default: return true;
    }
    // A data-carrying result is valid only when its block exists and has exactly its record's
    // size, for example 12 bytes for FILE_SCAN.
    return result->data && result->data_size == need;
}

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void)
{
    // Zeroed, so count is 0 and items is null until filled.
    return static_cast<EventDispatchNotifyData *>(calloc(1, sizeof(EventDispatchNotifyData)));
}

void EventDispatchNotifyDataFree(void *p)
{
    auto *data = static_cast<EventDispatchNotifyData *>(p);
    if (!data)
        return;
    // items is owned by the record; free accepts null when nothing was filled.
    free(data->items);
    free(data);
}

// Sends a list that lives on the caller's stack synchronously to the dispatcher (lent for
// the send). False when no event could be made.
static bool send_list_sync(uint32_t type, qaxd_dispatch_event_list *list, int *rc)
{
    // The list's module_id becomes the event's second module.
    qaxd::Event event(qaxd::Module::Dispatcher, static_cast<qaxd::Module>(list->module_id), type,
                      qaxd::lent(list, sizeof(*list)));
    // A false event means it could not be made; rc is then left untouched.
    if (!event)
        return false;
    *rc = event.send_sync();
    return true;
}

int QAXDDispatchEventRegister(uint32_t module_id, uint32_t count, const qaxd_dispatch_event_entry *entries)
{
    // All three arguments are required here, unlike unregister, which needs only module_id.
    if (!module_id || !count || !entries) {
        QAXD_LOG(QAXD_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    qaxd_dispatch_event_list list;
    list.module_id = module_id;
    list.count = count;
    // const is cast away only to fit the list's shared union field.
    list.entries = const_cast<qaxd_dispatch_event_entry *>(entries);
    int rc = 0;
    if (!send_list_sync(QAXD_EVENT_DISPATCHER_REGISTER_LIST, &list, &rc)) {
        QAXD_LOG(QAXD_LOG_ERR, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "Send register event to Event Dispatcher failed: moduleID=0x%.08x", module_id);
    else
        QAXD_LOG(QAXD_LOG_DEBUG, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return rc;
}

int QAXDDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t *event_ids)
{
    // count and event_ids are passed on unchecked, so count 0 with null event_ids is an accepted
    // request.
    if (!module_id) {
        QAXD_LOG(QAXD_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    qaxd_dispatch_event_list list;
    list.module_id = module_id;
    list.count = count;
    list.event_ids = const_cast<uint32_t *>(event_ids);
    int rc = 0;
    if (!send_list_sync(QAXD_EVENT_DISPATCHER_UNREGISTER_LIST, &list, &rc)) {
        QAXD_LOG(QAXD_LOG_ERR, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "Send unregister event to Event Dispatcher failed: moduleID=0x%.08x", module_id);
    else
        QAXD_LOG(QAXD_LOG_DEBUG, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return rc;
}

int EventDispatchRegister(uint32_t module_id, uint32_t event_id, uint32_t priority, uint32_t mode, uint32_t flag)
{
    // An allocation failure is checked only after the event is built, so both failures share one
    // log line and return -1.
    auto *data = static_cast<qaxd_dispatch_register_data *>(calloc(1, sizeof(qaxd_dispatch_register_data)));
    if (data) {
        data->event_id = event_id;
        data->module_id = module_id;
        data->priority = priority;
        data->mode = mode;
        data->flag = flag;
    }
    qaxd::Event event(qaxd::Module::Dispatcher, static_cast<qaxd::Module>(module_id), QAXD_EVENT_DISPATCHER_REGISTER,
                      qaxd::owned_record(data, free));
    // The record goes to the event together with free; this function never frees data itself, on
    // success or failure.
    if (!data || !event) {
        QAXD_LOG(QAXD_LOG_ERR,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, eventID=0x%.08x, priority=%d, "
                 "mode=%d, flag=%d",
                 module_id, event_id, static_cast<int>(priority), static_cast<int>(mode), static_cast<int>(flag));
        return -1;
    }
    int rc = event.send_sync();
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR,
                 "Send register event to Event Dispatcher failed: moduleID=0x%.08x, eventID=0x%.08x, priority=%d, "
                 "mode=%d, flag=%d, rc=%d",
                 module_id, event_id, static_cast<int>(priority), static_cast<int>(mode), static_cast<int>(flag), rc);
    else
        QAXD_LOG(QAXD_LOG_DEBUG,
                 "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
                 "priority=%d, mode=%d, flag=%d",
                 module_id, event_id, static_cast<int>(priority), static_cast<int>(mode), static_cast<int>(flag));
    return rc;
}

int EventDispatchUnregister(uint32_t module_id)
{
    // Same pattern as EventDispatchRegister: the module ID alone is the payload, handed to the
    // event together with free.
    auto *id = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (id)
        *id = module_id;
    qaxd::Event event(qaxd::Module::Dispatcher, static_cast<qaxd::Module>(module_id), QAXD_EVENT_DISPATCHER_UNREGISTER,
                      qaxd::owned_record(id, free));
    if (!id || !event) {
        QAXD_LOG(QAXD_LOG_ERR, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x", module_id);
        return -1;
    }
    int rc = event.send_sync();
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "Send unregister event to Event Dispatcher failed: moduleID=0x%.08x, rc=%d", module_id,
                 rc);
    else
        QAXD_LOG(QAXD_LOG_ERR, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return rc;
}

void EventDispatchDump(void)
{
    // send_async takes no payload and nothing is waited for; only a return of -1 counts as
    // failure.
    if (qaxd::send_async(qaxd::Module::Dispatcher, qaxd::Module::Core, QAXD_EVENT_DISPATCHER_DUMP) == -1)
        QAXD_LOG(QAXD_LOG_ERR, "Can out allocate event to dump event dispatcher");
}

} // extern "C"
