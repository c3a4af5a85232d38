// The C++ side of the event bus, for the daemon's own code: an owning handle over one event
// record, typed access to what it carries, and send helpers that take module numbers only
// as qaxd::Module. The C interface of qaxd_event.h stays as it is (the records, the pools,
// modules built outside this tree); this layer only puts its rules in one place:
//  - the handle holds one reference and gives it back on every path out of its scope;
//  - a payload or result the record owns is freed by the record's destructors, one lent by
//    the sender is detached before the handle lets go (so a lent part is for synchronous
//    sends only);
//  - a record is read only when it is at least as long as the type it is read as.
//
//     qaxd::Event ev(qaxd::Module::ScanControl, qaxd::Module::FullScan, QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG,
//                    qaxd::owned_record(query));
//     if (!ev)
//         return -12; // the query was freed with the failed allocation
//     ev.send_sync();
//     if (const int32_t *id = ev.result_as<int32_t>())
//         ...
//     // ev's reference, the query and the answer are released here
#pragma once
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qaxd {

// One log line for a payload or result that is missing or shorter than the record its
// reader expects ("part" is "payload" or "result").
void log_short_record(const qaxd_event_t *event, const char *part, size_t need);
// The same for a payload that is not of the record's exact size.
void log_wrong_size(const qaxd_event_t *event, size_t need);

// The payload read as a T: none, with a log line, when it is missing or shorter than T.
template <typename T>
T *payload_as(const qaxd_event_t *event)
{
    if (event && event->payload && event->payload_size >= sizeof(T))
        return static_cast<T *>(event->payload);
    log_short_record(event, "payload", sizeof(T));
    return nullptr;
}

// The payload as a T when it holds one; none, silently, otherwise: for readers to which a
// missing or other record is no fault (a measurement that only looks).
template <typename T>
T *payload_if(const qaxd_event_t *event)
{
    return event && event->payload && event->payload_size >= sizeof(T) ? static_cast<T *>(event->payload) : nullptr;
}

// The payload read as a T where the sender fixes the record's size exactly: none, with a
// log line, when it is missing or of any other size.
template <typename T>
T *payload_exact(const qaxd_event_t *event)
{
    if (event && event->payload && event->payload_size == sizeof(T))
        return static_cast<T *>(event->payload);
    log_wrong_size(event, sizeof(T));
    return nullptr;
}

// The payload as a T when it is exactly one; none, silently, otherwise: for callers whose
// own line for the fault names more than the size.
template <typename T>
T *payload_exact_if(const qaxd_event_t *event)
{
    return event && event->payload && event->payload_size == sizeof(T) ? static_cast<T *>(event->payload) : nullptr;
}

// The result read as a T. A missing result is no fault (nobody answered): none, silently.
// A result shorter than T gives none with a log line.
template <typename T>
T *result_as(const qaxd_event_t *event)
{
    if (!event || !event->result)
        return nullptr;
    if (event->result_size >= sizeof(T))
        return static_cast<T *>(event->result);
    log_short_record(event, "result", sizeof(T));
    return nullptr;
}

// The first int of a result (the status or code most modules answer with); false when
// there is none.
bool result_int(const qaxd_event_t *event, int32_t *value);

// The dispatch result of the given type the sender attached, or none when the record
// carries no valid result of that type.
inline EventDispatchResult *dispatch_result(const qaxd_event_t *event, uint32_t type)
{
    auto *result = static_cast<EventDispatchResult *>(event ? event->result : nullptr);
    return IsValidEventDispatchResult(result, type) ? result : nullptr;
}

// A receiver's answer: the result of the event it handles becomes data (owned by the record
// from now on; destructor none: free); a result there before is freed through its own
// destructor.
void answer(qaxd_event_t *event, void *data, uint64_t size, qaxd_event_destructor destructor = nullptr);

struct Part;
// A receiver that passes the payload on takes it off the event it handles: the caller owns
// it from now on (its destructor comes with it).
Part take_payload(qaxd_event_t *event);

// One part of an event (its payload or its result): data the record owns and frees at its
// last release (destructor none: free), or data lent by the sender. The destructor of a
// lent part is only copied onto the record (receivers may look at it); it is never run.
struct Part {
    void *data = nullptr;
    uint64_t size = 0;
    qaxd_event_destructor destructor = nullptr;
    bool lent = false;
};

inline Part owned(void *data, uint64_t size, qaxd_event_destructor destructor = nullptr)
{
    return Part {data, size, destructor, false};
}
// A record of its own type's size (none when record is none).
template <typename T>
Part owned_record(T *record, qaxd_event_destructor destructor = nullptr)
{
    return Part {record, record ? sizeof(T) : 0, destructor, false};
}
inline Part lent(const void *data, uint64_t size, qaxd_event_destructor destructor = nullptr)
{
    return Part {const_cast<void *>(data), size, destructor, true};
}

// One reference to an event record.
class Event {
public:
    Event() noexcept = default;
    // Takes over a reference the caller holds.
    explicit Event(qaxd_event_t *adopted) noexcept : m_event(adopted) {}
    // A new record carrying payload; empty when none can be allocated, and then an owned
    // payload is freed here.
    Event(Module to, Module from, QAXD_EVENT_ID type, Part payload = Part())
    {
        create(to, from, type, payload.data, payload.size, payload.destructor, payload.lent);
    }
    ~Event() { reset(); }

    Event(Event &&other) noexcept;
    Event &operator=(Event &&other) noexcept;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    explicit operator bool() const noexcept { return m_event != nullptr; }
    qaxd_event_t *get() const noexcept { return m_event; }
    qaxd_event_t *operator->() const noexcept { return m_event; }

    // Replace the payload or the result; a part the record owned before is freed (an owned
    // part given to an empty handle is freed at once).
    void set_payload(Part payload) { attach(true, payload.data, payload.size, payload.destructor, payload.lent); }
    void set_result(Part result) { attach(false, result.data, result.size, result.destructor, result.lent); }
    // Attaches a new dispatch result of the type; none (and nothing attached) when it
    // cannot be allocated.
    EventDispatchResult *attach_dispatch_result(uint32_t type);
    // Takes the result off the record: the caller frees it from now on.
    void *take_result() noexcept;

    template <typename T>
    T *payload_as() const
    {
        return qaxd::payload_as<T>(m_event);
    }
    template <typename T>
    T *result_as() const
    {
        return qaxd::result_as<T>(m_event);
    }

    // The send's result (0 today; the answer travels in the result). An asynchronous send
    // of a record with a lent part is refused with -1 (the queue would outlive the loan).
    int send_sync() const;
    int send_async() const;

    // Hands the reference to the caller: lent parts are detached first.
    qaxd_event_t *release() noexcept;
    // Detaches lent parts and gives the reference back.
    void reset() noexcept;

private:
    // The parts travel as plain arguments, so static analysis sees them handed over.
    void create(Module to, Module from, QAXD_EVENT_ID type, void *data, uint64_t size, qaxd_event_destructor destructor,
                bool lent);
    void attach(bool payload, void *data, uint64_t size, qaxd_event_destructor destructor, bool lent);
    void detach_lent() noexcept;

    qaxd_event_t *m_event = nullptr;
    bool m_lentPayload = false;
    bool m_lentResult = false;
};

// Sends one event synchronously and lets it go: the answer is not read. The send's result,
// or -1 when no event could be made (an owned payload is freed then).
inline int send_sync(Module to, Module from, QAXD_EVENT_ID type, Part payload = Part())
{
    Event event(to, from, type, payload);
    return event ? event.send_sync() : -1;
}

// The same, queued: send_flags choose the pool. The payload must be owned.
inline int send_async(Module to, Module from, QAXD_EVENT_ID type, Part payload = Part(), uint32_t send_flags = 0)
{
    Event event(to, from, type, payload);
    if (!event)
        return -1;
    event->send_flags = send_flags;
    return event.send_async();
}

// Sends synchronously with result attached and hands back the record for its answer;
// empty when none could be made (owned parts are freed then).
inline Event send_for_result(Module to, Module from, QAXD_EVENT_ID type, Part payload = Part(), Part result = Part())
{
    Event event(to, from, type, payload);
    event.set_result(result);
    if (event)
        event.send_sync();
    return event;
}

} // namespace qaxd
