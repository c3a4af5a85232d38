/*
 * Implements the owning event handle and the receiver helpers. Records come from qaxd_event_alloc,
 * and each part is attached through attach. Whether a part is lent is tracked only in the handle's
 * two flags, never on the record. Reset, release and move assignment detach lent parts before the
 * reference leaves the handle, so a later last release never frees the sender's memory. answer and
 * take_payload work on raw records a receiver is handling, without a handle.
 */
#include "qaxd_event_handle.h"
#include "qaxd_log.h"
#include <cstring>

namespace qaxd {

void log_short_record(const qaxd_event_t *event, const char *part, size_t need)
{
    if (!event) {
        QAXD_LOG_ERR("[EVENT] no event, expected a %s of %zu bytes", part, need);
        return;
    }
    // Only the exact text "payload" selects the payload; any other text reads the result.
    const bool payload = strcmp(part, "payload") == 0;
    const void *data = payload ? event->payload : event->result;
    const uint64_t size = payload ? event->payload_size : event->result_size;
    if (!data)
        QAXD_LOG_ERR("[EVENT] event 0x%.08x from 0x%.08x has no %s, expected %zu bytes", event->type, event->from, part,
                     need);
    else
        QAXD_LOG_ERR("[EVENT] event 0x%.08x from 0x%.08x: %s of %llu bytes is shorter than its record (%zu bytes)",
                     event->type, event->from, part, static_cast<unsigned long long>(size), need);
}

void log_wrong_size(const qaxd_event_t *event, size_t need)
{
    // A present payload here means a wrong size; a missing event or payload goes to
    // log_short_record so the line names that case.
    if (event && event->payload)
        QAXD_LOG_ERR("[EVENT] event 0x%.08x from 0x%.08x: payload of %llu bytes is not its record (%zu bytes)",
                     event->type, event->from, static_cast<unsigned long long>(event->payload_size), need);
    else
        log_short_record(event, "payload", need);
}

bool result_int(const qaxd_event_t *event, int32_t *value)
{
    // result_as already gives none for a missing or short result; memcpy copies the four bytes
    // without relying on the result's alignment.
    const auto *first = result_as<const int32_t>(event);
    if (!first)
        return false;
    memcpy(value, first, sizeof(*value));
    return true;
}

namespace {

void free_part(void *data, qaxd_event_destructor destructor, bool lent)
{
    // Lent data is never freed; a none destructor falls back to free, as at the record's last
    // release.
    if (data && !lent)
        (destructor ? destructor : free)(data);
}

} // namespace

void answer(qaxd_event_t *event, void *data, uint64_t size, qaxd_event_destructor destructor)
{
    // With no record to hold the answer, the data is freed at once, so ownership still passes on
    // every path.
    if (!event) {
        free_part(data, destructor, false);
        return;
    }
    free_part(event->result, event->result_destructor, false);
    event->result = data;
    event->result_size = size;
    event->result_destructor = destructor;
}

Part take_payload(qaxd_event_t *event)
{
    if (!event)
        return Part();
    // The fields are cleared so the record's last release cannot free what the caller now owns.
    Part part = owned(event->payload, event->payload_size, event->payload_destructor);
    event->payload = nullptr;
    event->payload_size = 0;
    event->payload_destructor = nullptr;
    return part;
}

void Event::create(Module to, Module from, QAXD_EVENT_ID type, void *data, uint64_t size,
                   qaxd_event_destructor destructor, bool lent)
{
    // The record starts empty; the payload goes in through attach so its lent flag is kept like
    // any later part.
    m_event = qaxd_event_alloc(0);
    if (!m_event) {
        // On failure an owned part is freed here and a lent one is left to its sender.
        free_part(data, destructor, lent);
        return;
    }
    m_event->to = id_of(to);
    m_event->from = id_of(from);
    m_event->type = type;
    attach(true, data, size, destructor, lent);
}

Event::Event(Event &&other) noexcept
    : m_event(other.m_event), m_lentPayload(other.m_lentPayload), m_lentResult(other.m_lentResult)
{
    other.m_event = nullptr;
    other.m_lentPayload = other.m_lentResult = false;
}

Event &Event::operator=(Event &&other) noexcept
{
    // Without this guard, reset would release the very reference about to be kept.
    if (this != &other) {
        reset();
        m_event = other.m_event;
        m_lentPayload = other.m_lentPayload;
        m_lentResult = other.m_lentResult;
        other.m_event = nullptr;
        other.m_lentPayload = other.m_lentResult = false;
    }
    return *this;
}

void Event::attach(bool payload, void *data, uint64_t size, qaxd_event_destructor destructor, bool lent)
{
    if (!m_event) {
        free_part(data, destructor, lent);
        return;
    }
    void *&slot = payload ? m_event->payload : m_event->result;
    uint64_t &slotSize = payload ? m_event->payload_size : m_event->result_size;
    qaxd_event_destructor &slotDestructor = payload ? m_event->payload_destructor : m_event->result_destructor;
    bool &slotLent = payload ? m_lentPayload : m_lentResult;
    // The replaced part is freed only if it was owned.
    free_part(slot, slotDestructor, slotLent);
    slot = data;
    slotSize = size;
    slotDestructor = destructor;
    // Lent data of none counts as not lent, so lent(nullptr, 0) does not make send_async refuse
    // the record.
    slotLent = lent && data;
}

EventDispatchResult *Event::attach_dispatch_result(uint32_t type)
{
    if (!m_event)
        return nullptr;
    EventDispatchResult *result = EventDispatchResultCreate(type);
    if (!result)
        return nullptr;
    // The pointer returned stays valid only while the record lives, since the record now owns it.
    set_result(owned_record(result, EventDispatchResultFree));
    return result;
}

void *Event::take_result() noexcept
{
    if (!m_event)
        return nullptr;
    void *result = m_event->result;
    m_event->result = nullptr;
    m_event->result_size = 0;
    m_event->result_destructor = nullptr;
    // Clearing the flag keeps the emptied slot from counting as a loan that would block
    // send_async.
    m_lentResult = false;
    return result;
}

int Event::send_sync() const { return m_event ? send_qaxd_event_sync(m_event) : -1; }

int Event::send_async() const
{
    if (!m_event)
        return -1;
    // A lent part lives in the sender's memory, which may be gone before a pool thread handles the
    // record.
    if (m_lentPayload || m_lentResult) {
        QAXD_LOG_ERR("[EVENT] event 0x%.08x with a lent part cannot be queued", m_event->type);
        return -1;
    }
    return send_qaxd_event_async(m_event);
}

void Event::detach_lent() noexcept
{
    if (m_lentPayload) {
        m_event->payload = nullptr;
        m_event->payload_size = 0;
        m_event->payload_destructor = nullptr;
        m_lentPayload = false;
    }
    if (m_lentResult) {
        m_event->result = nullptr;
        m_event->result_size = 0;
        m_event->result_destructor = nullptr;
        m_lentResult = false;
    }
}

qaxd_event_t *Event::release() noexcept
{
    if (m_event)
        detach_lent();
    qaxd_event_t *event = m_event;
    m_event = nullptr;
    return event;
}

void Event::reset() noexcept
{
    if (!m_event)
        return;
    // Detaching first matters when this is the last reference: the destructors then never see lent
    // data.
    detach_lent();
    qaxd_event_release(m_event);
    m_event = nullptr;
}

} // namespace qaxd
