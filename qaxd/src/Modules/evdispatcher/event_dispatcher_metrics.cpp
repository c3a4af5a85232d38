// Dispatch timings of the file, process and network events, and their copy into the
// metrics result the command bridge collects.
#include "event_dispatcher.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_records.h"
#include <cstddef>

namespace {

// Scan-request option bit that marks a file event for a container file.
const uint32_t kContainerFileOption = 0x100;

// Every process and network record starts with the common header followed by the
// subject process, so one reader serves them all.
static_assert(offsetof(qaxd_process_terminate_t, subject) == sizeof(qaxd_object_common), "subject offset");
// Reading the subject through qaxd_process_terminate_t in SubjectHasContainer is only sound
// because each of these records puts its subject pointer at the same offset, right after the
// common header.
static_assert(offsetof(qaxd_process_mmap_t, subject) == sizeof(qaxd_object_common), "subject offset");
static_assert(offsetof(qaxd_process_exec_post_t, subject) == sizeof(qaxd_object_common), "subject offset");
static_assert(offsetof(qaxd_process_exec_pre_t, subject) == sizeof(qaxd_object_common), "subject offset");
static_assert(offsetof(qaxd_dnsquery_event_t, subject) == sizeof(qaxd_object_common), "subject offset");
static_assert(offsetof(qaxd_network_event_t, subject) == sizeof(qaxd_object_common), "subject offset");
static_assert(offsetof(qaxd_file_common_t, subject) == sizeof(qaxd_object_common), "subject offset");

// Smallest payload size that still covers the subject pointer; shorter payloads are never
// dereferenced.
const size_t kSubjectEnd = sizeof(qaxd_object_common) + sizeof(qaxd_object_process_t *);

bool InRange(uint32_t id, uint32_t first, uint32_t last) { return id >= first && id <= last; }

// A null payload, a short payload, a null subject, a null container ID or an empty container ID
// string all give false.
bool SubjectHasContainer(const qaxd_event_t *event)
{
    if (!event->payload || event->payload_size < kSubjectEnd)
        return false;
    const auto *subject = static_cast<const qaxd_process_terminate_t *>(event->payload)->subject;
    return subject && subject->cid && subject->cid[0];
}

// The counters are written by any dispatching thread; the copy is a snapshot.
inline uint64_t Load(const uint64_t &counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

// Copies the four counters of each group with relaxed atomic loads; counters of one record may
// come from slightly different moments, since writers keep adding while this runs.
void LoadRecord(const EventDispatcherPluginMetrics &from, EventDispatcherPluginMetrics &to)
{
    for (int g = 0; g < EVENT_DISPATCHER_GROUP_COUNT; g++) {
        to.group[g].count = Load(from.group[g].count);
        to.group[g].totalTimeInUs = Load(from.group[g].totalTimeInUs);
        to.group[g].otherNsCount = Load(from.group[g].otherNsCount);
        to.group[g].otherNsTotalTimeInUs = Load(from.group[g].otherNsTotalTimeInUs);
    }
}

// Only the total group of a record goes into a sum, so the per-group detail is never counted
// twice.
void AddToSum(EventDispatcherMetricsCounter &sum, const EventDispatcherPluginMetrics &record)
{
    const EventDispatcherMetricsCounter &total = record.group[EVENT_DISPATCHER_GROUP_TOTAL];
    sum.count += total.count;
    sum.totalTimeInUs += total.totalTimeInUs;
    sum.otherNsCount += total.otherNsCount;
    sum.otherNsTotalTimeInUs += total.otherNsTotalTimeInUs;
}

} // namespace

// Example: the third process ID, PROCESS_FIRST + 2, maps to 12 + 2 = 14, and NETWORK_FIRST maps to
// 27.
int EventDispatcherMetricsIndex(uint32_t id)
{
    if (InRange(id, QAXD_EVENT_DISPATCHER_RT_FILE_FIRST, QAXD_EVENT_DISPATCHER_RT_FILE_LAST))
        return EVENT_DISPATCHER_METRICS_FILE_BASE + static_cast<int>(id - QAXD_EVENT_DISPATCHER_RT_FILE_FIRST);
    if (InRange(id, QAXD_EVENT_DISPATCHER_PROCESS_FIRST, QAXD_EVENT_DISPATCHER_PROCESS_LAST))
        return EVENT_DISPATCHER_METRICS_PROC_BASE + static_cast<int>(id - QAXD_EVENT_DISPATCHER_PROCESS_FIRST);
    if (InRange(id, QAXD_EVENT_DISPATCHER_NETWORK_FIRST, QAXD_EVENT_DISPATCHER_NETWORK_LAST))
        return EVENT_DISPATCHER_METRICS_NET_BASE + static_cast<int>(id - QAXD_EVENT_DISPATCHER_NETWORK_FIRST);
    return -1;
}

// The file check reads the scan request only through payload_if, so a file payload of the wrong
// size yields no request and false.
bool EventDispatcherIsFlagged(const qaxd_event_t *event)
{
    const uint32_t id = event->type;
    if (InRange(id, QAXD_EVENT_DISPATCHER_RT_FILE_FIRST, QAXD_EVENT_DISPATCHER_RT_FILE_LAST)) {
        const auto *file = qaxd::payload_if<const qaxd_file_common_t>(event);
        const qaxd_scan_request *request = file ? file->scan_request : nullptr;
        return request && (request->option & kContainerFileOption);
    }
    // Process IDs outside 101..104 and 107..109 fall through to false, even though they are timed.
    if (InRange(id, QAXD_EVENT_DISPATCHER_PROCESS_101, QAXD_EVENT_DISPATCHER_PROCESS_104) ||
        InRange(id, QAXD_EVENT_DISPATCHER_PROCESS_107, QAXD_EVENT_DISPATCHER_PROCESS_109) ||
        InRange(id, QAXD_EVENT_DISPATCHER_NETWORK_FIRST, QAXD_EVENT_DISPATCHER_NETWORK_LAST))
        return SubjectHasContainer(event);
    return false;
}

void EventDispatcherCopyMetrics(const event_dispatcher_metrics *from, EventProviderMetrics *to)
{
    // Scratch record reused for every entry; LoadRecord overwrites its counters each time.
    EventDispatcherPluginMetrics record;

    // Each sum is reset first, because the result block may hold values from an earlier copy.
    to->file.total = EventDispatcherMetricsCounter {};
    for (int i = 0; i < EVENT_PROVIDER_FILE_EVENTS; i++) {
        LoadRecord(from->plugin[EVENT_DISPATCHER_METRICS_FILE_BASE + i], record);
        AddToSum(to->file.total, record);
        to->file.events[i] = record;
    }

    // QAXD_EVENT_DISPATCHER_PROCESS_105 and _106 count in the sums but have no record of
    // their own.
    to->proc.total = EventDispatcherMetricsCounter {};
    // Write index into proc.events; it lags i by the number of skipped IDs. Example: if
    // PROCESS_105 sits at offset 4, offsets 4 and 5 are skipped and offset 6 lands in events[4].
    int out = 0;
    for (int i = 0; i <= static_cast<int>(QAXD_EVENT_DISPATCHER_PROCESS_LAST - QAXD_EVENT_DISPATCHER_PROCESS_FIRST);
         i++) {
        LoadRecord(from->plugin[EVENT_DISPATCHER_METRICS_PROC_BASE + i], record);
        AddToSum(to->proc.total, record);
        if (i == static_cast<int>(QAXD_EVENT_DISPATCHER_PROCESS_105 - QAXD_EVENT_DISPATCHER_PROCESS_FIRST) ||
            i == static_cast<int>(QAXD_EVENT_DISPATCHER_PROCESS_106 - QAXD_EVENT_DISPATCHER_PROCESS_FIRST))
            continue;
        to->proc.events[out++] = record;
    }

    // The network records follow the same pattern as the file records, with one output entry per
    // timed ID.
    to->net.total = EventDispatcherMetricsCounter {};
    for (int i = 0; i < EVENT_PROVIDER_NET_EVENTS; i++) {
        LoadRecord(from->plugin[EVENT_DISPATCHER_METRICS_NET_BASE + i], record);
        AddToSum(to->net.total, record);
        to->net.events[i] = record;
    }
}
