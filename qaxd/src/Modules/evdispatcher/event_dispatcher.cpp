/*
 * Keeps a list of listener modules per event type, ordered by priority, and delivers each event
 * synchronously to the listeners whose mode fits how it arrived, stopping at the first that leaves
 * a block verdict. Control types sent to the dispatcher register or remove listeners, dump the
 * lists, copy out metrics or resend the notify data; every other type is dispatched. m_lock guards
 * the listener map. Dispatch copies a list under the lock and calls listeners with it released.
 * Delivery times per listener group and in total go into separate sync and async metric records.
 */
#include "event_dispatcher.h"
#include "qaxd_atomic.h"
#include "qaxd_event_handle.h"
#include "qaxd_log.h"
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

// Timing is always on; the switch is set when a dispatcher is created.
std::atomic<bool> g_dispatchTiming {false};

// Lists up to this length are copied onto the dispatching thread's stack.
const size_t kInlineListeners = 16;

// Durations come from the monotonic clock: a wall-clock step must not turn into a
// negative (huge) delivery time.
inline uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// BOTH accepts every delivery, SYNC only events that arrived synchronously, ASYNC only the others.
bool ModeFits(int mode, bool arrivedSync)
{
    return mode == QAXD_DISPATCH_MODE_BOTH || (mode == QAXD_DISPATCH_MODE_SYNC && arrivedSync) ||
           (mode == QAXD_DISPATCH_MODE_ASYNC && !arrivedSync);
}

// The verdict a listener left in the record's result: its first word. A block the size
// of which is known and too small for that word is not read.
bool ReadAction(const qaxd_event_t *event, uint32_t *action)
{
    // A result_size of 0 counts as unknown, so the word is read. Any other size below four bytes
    // means the listener left no verdict.
    if (!event->result || (event->result_size != 0 && event->result_size < sizeof(uint32_t)))
        return false;
    *action = *static_cast<const uint32_t *>(event->result);
    return true;
}

} // namespace

EventDispatcher::EventDispatcher() : m_syncMetrics(), m_asyncMetrics(), m_state(STATE_CREATED)
{
    // Each new dispatcher turns the process-wide timing switch on; nothing here turns it off.
    g_dispatchTiming.store(true, std::memory_order_relaxed);
}

EventDispatcher::~EventDispatcher()
{
    ScopeLock lock(&m_lock);
    for (auto &entry : m_listenerMap)
        for (const EventListener &l : entry.second)
            QAXD_LOG(QAXD_LOG_DEBUG,
                     "[EVTDISPATCHER] Erase listener: eventID=0x%.08x, moduleID=0x%.08x, priority=%d, mode=%d",
                     entry.first, static_cast<uint32_t>(l.moduleID), l.priority, l.mode);
    m_listenerMap.clear();
}

int EventDispatcher::ReceiveEvent(qaxd_event_t *event)
{
    QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] Event type 0x%.08x, from=0x%.08x, to=0x%.08x", event->type, event->from,
             event->to);
    switch (event->type) {
    case QAXD_EVENT_DISPATCHER_REGISTER: {
        // Without a register record the request fails and the lists stay untouched.
        const auto *data = qaxd::payload_exact_if<const qaxd_dispatch_register_data>(event);
        if (!data) {
            QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] Register failed: invalid event format");
            return -1;
        }
        EventListener listener = {static_cast<int>(data->module_id), static_cast<int>(data->priority),
                                  static_cast<int>(data->mode), static_cast<int>(data->flag)};
        return RegisterEventListener(data->event_id, listener) == 0 ? 0 : -1;
    }
    case QAXD_EVENT_DISPATCHER_UNREGISTER: {
        const auto *module = qaxd::payload_exact_if<const uint32_t>(event);
        if (!module) {
            QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] Unregister failed: invalid event format");
            return -1;
        }
        // Event ID 0 makes UnregisterEventListener remove the module from every event's list.
        UnregisterEventListener(*module, 0);
        return 0;
    }
    case QAXD_EVENT_DISPATCHER_DUMP: DumpEventListenerMap(); return 0;
    case QAXD_EVENT_DISPATCHER_GET_METRICS: return HandleGetMetrics(event);
    case QAXD_EVENT_DISPATCHER_RESEND_NOTIFY: SendNotifyDataEvents(); return 0;
    case QAXD_EVENT_DISPATCHER_REGISTER_LIST: return RegisterEventListenerEx(event);
    case QAXD_EVENT_DISPATCHER_UNREGISTER_LIST: return UnregisterEventListenerEx(event);
    default: return DispatchEvent(event);
    }
}

int EventDispatcher::RegisterEventListener(uint32_t event_id, const EventListener &listener)
{
    // A listener at the dispatcher's own ID would have every dispatch of the event come
    // straight back here, without end.
    if (static_cast<uint32_t>(listener.moduleID) == QAXD_EVENT_DISPATCHER) {
        QAXD_LOG(QAXD_LOG_ERR,
                 "[EVTDISPATCHER] Register event 0x%.08x refused: moduleID 0x%.08x is the dispatcher itself", event_id,
                 static_cast<uint32_t>(listener.moduleID));
        return -1;
    }
    ScopeLock lock(&m_lock);
    std::vector<EventListener> &list = m_listenerMap[event_id];
    for (EventListener &l : list) {
        if (l.moduleID == listener.moduleID) {
            // Overwritten in place: a module keeps its position in the list.
            l.priority = listener.priority;
            l.mode = listener.mode;
            l.flag = listener.flag;
            QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] Event 0x%.08x has been overwriten by moduleID 0x%.08x", event_id,
                     static_cast<uint32_t>(listener.moduleID));
            return 0;
        }
    }
    // Before the first entry of a greater priority: equal priorities keep registration order.
    auto at =
        std::find_if(list.begin(), list.end(), [&](const EventListener &l) { return l.priority > listener.priority; });
    // Lower priority values are delivered first. For example, with priorities 1, 5, 5, 9 a new 5
    // goes before the 9, after both existing 5s.
    list.insert(at, listener);
    QAXD_LOG(QAXD_LOG_NOTICE, "[EVTDISPATCHER] Register event 0x%.08x by moduleID 0x%.08x successfully", event_id,
             static_cast<uint32_t>(listener.moduleID));
    return 0;
}

int EventDispatcher::RegisterEventListenerEx(qaxd_event_t *event)
{
    const auto *list = qaxd::payload_exact_if<const qaxd_dispatch_event_list>(event);
    // The entries live on the sender's stack; a count without entries cannot be read.
    if (!list || (list->count && !list->entries)) {
        QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] Register failed: invalid event format");
        return -1;
    }
    int rc = 0;
    // Each entry is registered on its own: one failure makes rc -1, but the other entries still go
    // in.
    for (uint32_t i = 0; i < list->count; i++) {
        const qaxd_dispatch_event_entry &e = list->entries[i];
        EventListener listener = {static_cast<int>(list->module_id), static_cast<int>(e.priority),
                                  static_cast<int>(e.mode), static_cast<int>(e.flag)};
        if (RegisterEventListener(e.event_id, listener) != 0)
            rc = -1;
    }
    // Sent after every list request, even a partly failed one, so receivers see the registrations
    // that did succeed.
    SendNotifyDataEvents();
    return rc;
}

int EventDispatcher::UnregisterEventListener(uint32_t module_id, uint32_t event_id)
{
    ScopeLock lock(&m_lock);
    // One list when an event is named, else all of them. (No lambda: the log line names
    // this function.)
    auto it = event_id ? m_listenerMap.find(event_id) : m_listenerMap.begin();
    while (it != m_listenerMap.end()) {
        std::vector<EventListener> &list = it->second;
        auto pos = std::find_if(list.begin(), list.end(),
                                [&](const EventListener &l) { return static_cast<uint32_t>(l.moduleID) == module_id; });
        if (pos != list.end()) {
            list.erase(pos);
            QAXD_LOG(QAXD_LOG_NOTICE, "[EVTDISPATCHER] Unregister event 0x%.08x by moduleID 0x%.08x successfully",
                     it->first, module_id);
        }
        // A list left empty is removed from the map; erase returns the following entry, so the
        // walk goes on.
        it = list.empty() ? m_listenerMap.erase(it) : std::next(it);
        if (event_id)
            break;
    }
    // The result is 0 even when the module was not found.
    return 0;
}

int EventDispatcher::UnregisterEventListenerEx(qaxd_event_t *event)
{
    const auto *list = qaxd::payload_exact_if<const qaxd_dispatch_event_list>(event);
    if (!list || (list->count && !list->event_ids)) {
        QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] Unregister failed: invalid event format");
        return -1;
    }
    int sum = 0;
    // A count of 0 removes the module from every event.
    if (list->count == 0)
        sum = UnregisterEventListener(list->module_id, 0);
    else
        for (uint32_t i = 0; i < list->count; i++)
            sum += UnregisterEventListener(list->module_id, list->event_ids[i]);
    // UnregisterEventListener always returns 0, so every valid request sends the notify data.
    if (sum == 0)
        SendNotifyDataEvents();
    return sum;
}

void EventDispatcher::AddTiming(EventDispatcherPluginMetrics *record, int group, uint64_t us, bool flagged)
{
    EventDispatcherMetricsCounter &c = record->group[group];
    // Atomic updates, because DispatchEvent records timings outside m_lock.
    qaxd_atomic_increment_u64(&c.count);
    qaxd_atomic_add_u64(&c.totalTimeInUs, us);
    // A flagged event is counted both in the group's totals and in its second pair of counters.
    if (flagged) {
        qaxd_atomic_increment_u64(&c.otherNsCount);
        qaxd_atomic_add_u64(&c.otherNsTotalTimeInUs, us);
    }
}

int EventDispatcher::DispatchEvent(qaxd_event_t *event)
{
    const uint32_t type = event->type;
    const bool arrivedSync = event->sync != 0; // every re-send below sets it to 1

    // The copy lets listeners run without m_lock, so a listener may register or unregister during
    // delivery without changing this walk. Lists of up to 16 entries avoid a heap allocation.
    EventListener inlineCopy[kInlineListeners];
    std::vector<EventListener> heapCopy;
    const EventListener *listeners = inlineCopy;
    size_t count = 0;
    {
        ScopeLock lock(&m_lock);
        auto it = m_listenerMap.find(type);
        if (it != m_listenerMap.end()) {
            count = it->second.size();
            if (count <= kInlineListeners) {
                std::copy(it->second.begin(), it->second.end(), inlineCopy);
            } else {
                heapCopy = it->second;
                listeners = heapCopy.data();
            }
        }
    }

    EventDispatcherPluginMetrics *record = nullptr;
    bool flagged = false;
    // A record exists only when timing is on and the type has a metrics index; otherwise no clock
    // is read.
    if (g_dispatchTiming.load(std::memory_order_relaxed)) {
        int index = EventDispatcherMetricsIndex(type);
        if (index >= 0) {
            record = &(arrivedSync ? m_syncMetrics : m_asyncMetrics).plugin[index];
            flagged = EventDispatcherIsFlagged(event);
        }
    }

    QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x to %d modules as below, syncEvent=%d", type,
             static_cast<int>(count), arrivedSync ? 1 : 0);
    // Cleared so that verdicts from an earlier dispatch of the same record do not carry over.
    event->dispatch_flags = 0;
    // One clock read after each listener also starts the next one's time (a few
    // nanoseconds of bookkeeping between them count to the listener); only a debug line
    // in between needs a read of its own.
    const bool debugLines = qaxd_log_enabled(QAXD_LOG_DEBUG);
    const uint64_t start = record ? NowNs() : 0;
    uint64_t last = start;

    for (size_t i = 0; i < count; i++) {
        const EventListener &l = listeners[i];
        if (!ModeFits(l.mode, arrivedSync))
            continue;
        event->from = QAXD_EVENT_DISPATCHER;
        event->to = static_cast<uint32_t>(l.moduleID);
        QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x to module: 0x%.08x", type, event->to);
        // With debug output on, the clock is read after the log line so the logging time is not
        // charged to the listener.
        const uint64_t sent = (record && debugLines) ? NowNs() : last;
        send_qaxd_event_sync(event);
        if (record) {
            last = NowNs();
            int group = EventDispatcherMetricsGroupOf(static_cast<uint32_t>(l.moduleID));
            // A module with no group is timed only in the total.
            if (group >= 0)
                AddTiming(record, group, (last - sent) / 1000, flagged);
        }
        uint32_t action = QAXD_DISPATCH_ACTION_NONE;
        if (!ReadAction(event, &action))
            continue;
        // A block verdict ends delivery: the remaining listeners are not called.
        if (action == QAXD_DISPATCH_ACTION_BLOCK) {
            event->dispatch_flags |= QAXD_EVENT_DISPATCHED_BLOCK;
            QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x stopped", type);
            break;
        }
        // The other verdicts are ORed together, so dispatch_flags can carry several at once.
        if (action == QAXD_DISPATCH_ACTION_ALLOW)
            event->dispatch_flags |= QAXD_EVENT_DISPATCHED_ALLOW;
        else if (action == QAXD_DISPATCH_ACTION_FAILED)
            event->dispatch_flags |= QAXD_EVENT_DISPATCHED_FAILED;
        else if (action == QAXD_DISPATCH_ACTION_FOURTH)
            event->dispatch_flags |= QAXD_EVENT_DISPATCHED_FOURTH;
    }

    if (record)
        AddTiming(record, EVENT_DISPATCHER_GROUP_TOTAL, (last - start) / 1000, flagged);
    return 0;
}

int EventDispatcher::HandleGetMetrics(qaxd_event_t *event)
{
    // Without a result nobody is asked. Only a metrics result of the right type and size
    // takes the dispatcher's blocks; with anything else attached the listeners are still
    // asked (they check the result themselves), only the dispatcher's copy is skipped.
    const auto *result = static_cast<const EventDispatchResult *>(event->result);
    if (!result) {
        QAXD_LOG(QAXD_LOG_ERR, "[METAINV] Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    if ((event->result_size != 0 && event->result_size < sizeof(EventDispatchResult)) ||
        !IsValidEventDispatchResult(result, QAXD_DISPATCH_RESULT_TYPE_METRICS)) {
        QAXD_LOG(QAXD_LOG_ERR, "[METAINV] Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
    } else {
        // The dispatcher's own counters are copied first; the event then goes to the listeners of
        // this type like any other.
        auto *metrics = static_cast<EventDispatchResultMetrics *>(result->data);
        EventDispatcherCopyMetrics(&m_syncMetrics, &metrics->syncProviders);
        EventDispatcherCopyMetrics(&m_asyncMetrics, &metrics->asyncProviders);
    }
    return DispatchEvent(event);
}

void EventDispatcher::SendNotifyDataEvents()
{
    // The event is both from and to the dispatcher.
    qaxd::Event event(qaxd::Module::Dispatcher, qaxd::Module::Dispatcher, QAXD_EVENT_DISPATCHER_NOTIFY_EVENT);
    if (!event) {
        QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to allocate event");
        return;
    }
    EventDispatchNotifyData *data = EventDispatchNotifyDataAlloc();
    if (!data) {
        QAXD_LOG(QAXD_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to allocate send data");
        return;
    }
    event.set_payload(qaxd::owned_record(data, EventDispatchNotifyDataFree));
    {
        ScopeLock lock(&m_lock);
        size_t count = m_listenerMap.size();
        if (count)
            data->items = static_cast<EventDispatchNotifyItem *>(calloc(count, sizeof(EventDispatchNotifyItem)));
        if (data->items) {
            data->count = static_cast<uint32_t>(count);
            EventDispatchNotifyItem *item = data->items;
            for (const auto &entry : m_listenerMap) {
                item->event_id = entry.first;
                // Both start true only for a non-empty list, so an empty list reports neither bit.
                bool allFlag0 = !entry.second.empty(), allFlag1 = !entry.second.empty();
                for (const EventListener &l : entry.second) {
                    // Modes OR together: one SYNC and one ASYNC listener give 1|2 = 3, the same as
                    // one BOTH listener.
                    if (l.mode == QAXD_DISPATCH_MODE_SYNC)
                        item->flags |= 1;
                    else if (l.mode == QAXD_DISPATCH_MODE_ASYNC)
                        item->flags |= 2;
                    else if (l.mode == QAXD_DISPATCH_MODE_BOTH)
                        item->flags |= 3;
                    allFlag0 = allFlag0 && (l.flag & QAXD_DISPATCH_FLAG_BIT0);
                    allFlag1 = allFlag1 && (l.flag & QAXD_DISPATCH_FLAG_BIT1);
                }
                // Bit 4 is set only when every listener of the event has BIT0 in its flag.
                if (allFlag0)
                    item->flags |= 4;
                item->flag_bit1 = allFlag1 ? 1 : 0;
                item++;
            }
        }
    }
    // Sent with the lock released: the listeners of the notify event may register.
    event.send_sync();
}

void EventDispatcher::DumpEventListenerMap()
{
    // The lock is held for the whole dump, so registrations wait until it ends.
    ScopeLock lock(&m_lock);
    QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] >>> %s()", "DumpEventListenerMap");
    for (const auto &entry : m_listenerMap)
        for (const EventListener &l : entry.second)
            QAXD_LOG(QAXD_LOG_NOTICE, "[EVTDISPATCHER] Event 0x%.08x: moduleID=0x%.08x, priority=%d, mode=%d, flag=%d",
                     entry.first, static_cast<uint32_t>(l.moduleID), l.priority, l.mode, l.flag);
    QAXD_LOG(QAXD_LOG_DEBUG, "[EVTDISPATCHER] <<< %s()", "DumpEventListenerMap");
}
