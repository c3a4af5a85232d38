// The event dispatcher (module QAXD_EVENT_DISPATCHER): per-event listener lists with priorities and
// delivery modes. An event addressed to the dispatcher is re-sent, in the thread that
// delivered it, to every fitting listener in ascending priority; each verdict is merged
// into the record's dispatch flags and a block ends the chain. The dispatcher also tells
// event providers which IDs have listeners (notify data) and times every delivery of the
// file, process and network events per listener module.
#pragma once
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_lock.h"
#include <map>
#include <stdint.h>
#include <vector>

// One registration.
struct EventListener {
    int moduleID;
    int priority; // lower runs first
    int mode;     // QAXD_DISPATCH_MODE
    int flag;     // QAXD_DISPATCH_FLAG bits
};

// Timed event IDs: the real-time file events, the process events and the network events.
#define EVENT_DISPATCHER_METRICS_FILE_BASE 0
#define EVENT_DISPATCHER_METRICS_PROC_BASE 12
#define EVENT_DISPATCHER_METRICS_NET_BASE 27
#define EVENT_DISPATCHER_METRICS_RECORDS 31

// Timings of one delivery kind (events that arrived synchronously, or asynchronously).
struct event_dispatcher_metrics {
    EventDispatcherPluginMetrics plugin[EVENT_DISPATCHER_METRICS_RECORDS];
};

// The record index of a timed event ID, -1 for every other ID.
int EventDispatcherMetricsIndex(uint32_t event_id);
// Whether a timed event concerns a container: a file event whose scan request carries
// option bit 0x100, or a process or network event whose subject process has a container
// ID. A payload too small for its record is never looked into.
bool EventDispatcherIsFlagged(const qaxd_event_t *event);
// Fills the dispatcher's provider block of a metrics result from one timing block.
void EventDispatcherCopyMetrics(const event_dispatcher_metrics *from, EventProviderMetrics *to);

class EventDispatcher {
public:
    enum State { STATE_CREATED = 0, STATE_STARTED = 2, STATE_STOPPED = 3 };

    EventDispatcher();
    virtual ~EventDispatcher();
    EventDispatcher(const EventDispatcher &) = delete;
    EventDispatcher &operator=(const EventDispatcher &) = delete;

    int ReceiveEvent(qaxd_event_t *event);

    int RegisterEventListener(uint32_t event_id, const EventListener &listener);
    int RegisterEventListenerEx(qaxd_event_t *event);
    int UnregisterEventListener(uint32_t module_id, uint32_t event_id);
    int UnregisterEventListenerEx(qaxd_event_t *event);
    int DispatchEvent(qaxd_event_t *event);
    void SendNotifyDataEvents();
    void DumpEventListenerMap();

    void SetState(int state) { m_state = state; }

private:
    int HandleGetMetrics(qaxd_event_t *event);
    void AddTiming(EventDispatcherPluginMetrics *record, int group, uint64_t us, bool flagged);

    // Field order as the module context is laid out: both timing blocks first.
    event_dispatcher_metrics m_syncMetrics;
    event_dispatcher_metrics m_asyncMetrics;
    std::map<uint32_t, std::vector<EventListener>> m_listenerMap; // ascending event ID
    int m_state;
    LockMutex m_lock; // guards the map; never held while a listener runs
};
