// Dispatch timings per listener module and event, their copy into the metrics result,
// and the notify data announced to event providers.
#include "evd_util.h"
#include "qaxd_event_records.h"
#include <cstddef>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Scan control's module arguments make it a slow listener on 0x11908c. The first test uses those
// 200 ms to separate the whole-dispatch total from the AM group's time.
const std::vector<std::pair<uint32_t, std::string>> kArgs = {
    {kScanCtrl, "sleep_ms_11908c=200"}, // a slow listener without a group of its own
};

// Index of a group, and the counter field of a group.
const int AM = EVENT_DISPATCHER_GROUP_AM;
// Slot of a record's group array that times the whole dispatch, whatever module listens. The loops
// over per-module groups stop just before it.
const int TOTAL = EVENT_DISPATCHER_GROUP_TOTAL;

// Whole records are compared byte for byte, so a change in any counter or time makes them differ.
bool SameRecord(const EventDispatcherPluginMetrics &a, const EventDispatcherPluginMetrics &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}
// Same byte-wise comparison for a whole provider block (file, process and network records with
// their sums).
bool SameBlock(const EventProviderMetrics &a, const EventProviderMetrics &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// The dispatcher is set up once for the suite. Each test starts from a fresh journal mark and an
// empty log capture.
class MetricsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EvdSetUp(kArgs); }
    void SetUp() override
    {
        // Later Find calls see only entries after this mark, so one test's deliveries never count
        // in the next.
        journal.Mark();
        LogCapture::Clear();
    }
    void TearDown() override
    {
        // Listeners registered by a test stay registered until here, so every test's registrations
        // are removed in teardown.
        for (uint32_t id : kListeners)
            UnregisterAll(id);
        UnregisterAll(kProbe);
        // Waiting for the queue to drain keeps a late asynchronous delivery from landing in the
        // next test's metrics or journal.
        WaitFor([] { return qaxd_event_pending_count() == 0; });
    }
    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(MetricsTest, GroupedListenerAndWholeDispatchAreTimedOthersOnlyInTheTotal)
{
    // AM scan at priority 1 and scan control at priority 2 both listen, but only the AM scan
    // module has a group of its own.
    ASSERT_EQ(Register(kAmScan, {{0x11908c, 1, 0, 0}}), 0);
    ASSERT_EQ(Register(kScanCtrl, {{0x11908c, 2, 0, 0}}), 0);
    Metrics before = GetMetrics();
    SendSync(0x11908c);
    Metrics after = GetMetrics();

    // Record 0 is event 0x11908c: file records are indexed by event minus 0x11908c.
    const EventDispatcherPluginMetrics &b = before.sync.file.events[0], &a = after.sync.file.events[0];
    EXPECT_EQ(a.group[AM].count - b.group[AM].count, 1u);
    EXPECT_EQ(a.group[TOTAL].count - b.group[TOTAL].count, 1u);
    // Times are cumulative microseconds, so each test measures only the after-minus-before
    // difference.
    uint64_t am_us = a.group[AM].totalTimeInUs - b.group[AM].totalTimeInUs;
    uint64_t total_us = a.group[TOTAL].totalTimeInUs - b.group[TOTAL].totalTimeInUs;
    // 200 ms sleep = 200000 us, which must show up in the total.
    EXPECT_GE(total_us, 200000u); // the slow listener's time is in the total ...
    EXPECT_LT(am_us, 200000u);    // ... and in no module's group
    // Groups between AM and TOTAL belong to other modules and must be byte-identical.
    for (int g = 1; g < TOTAL; g++)
        EXPECT_EQ(memcmp(&a.group[g], &b.group[g], sizeof(a.group[g])), 0) << g;
    // otherNsCount counts flagged deliveries. This send has no payload with option bit 0x100, so
    // it stays unchanged.
    EXPECT_EQ(a.group[AM].otherNsCount, b.group[AM].otherNsCount); // not flagged
    EXPECT_EQ(after.sync.file.total.count - before.sync.file.total.count, 1u);
    // The file block's sum gains exactly what the record's TOTAL group gained.
    EXPECT_EQ(after.sync.file.total.totalTimeInUs - before.sync.file.total.totalTimeInUs, total_us);
    // Only the record of the sent event moves; every other file record stays as it was.
    for (int i = 1; i < EVENT_PROVIDER_FILE_EVENTS; i++)
        EXPECT_TRUE(SameRecord(after.sync.file.events[i], before.sync.file.events[i])) << i;
    // A synchronous send leaves the asynchronous block untouched.
    EXPECT_TRUE(SameBlock(after.async, before.async));
}

TEST_F(MetricsTest, AsynchronousArrivalsCountInTheAsynchronousBlock)
{
    // The listener must take asynchronous arrivals, or the async send reaches nobody and nothing
    // is timed.
    ASSERT_EQ(Register(kAmScan, {{0x11908d, 1, QAXD_DISPATCH_MODE_BOTH, 0}}), 0);
    Metrics before = GetMetrics();
    // 0x11908d is file record 1.
    SendAsync(0x11908d);
    // Timing is read only after the delivery is journalled as done and the queue is empty; reading
    // earlier could miss the count.
    ASSERT_TRUE(WaitFor([&] { return journal.Find({{"ev", "done"}, {"type", "0x0011908d"}}).size() == 1; }));
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    Metrics after = GetMetrics();
    EXPECT_EQ(after.async.file.events[1].group[AM].count - before.async.file.events[1].group[AM].count, 1u);
    EXPECT_EQ(after.async.file.events[1].group[TOTAL].count - before.async.file.events[1].group[TOTAL].count, 1u);
    EXPECT_EQ(after.async.file.total.count - before.async.file.total.count, 1u);
    EXPECT_TRUE(SameBlock(after.sync, before.sync));
}

// Process events map to records with a gap. 0x119105 and 0x119106 have none, so 0x119107 goes to
// record 5 and 0x11910e to record 12. Network events map from 0x119140, so 0x119143 goes to record
// 3.
TEST_F(MetricsTest, ProcessAndNetworkRecordsAndTheirSums)
{
    struct {
        uint32_t event;
        int proc_record; // copied process record, -1 none
        int net_record;
    } cases[] = {
        {0x119100, 0, -1}, {0x119104, 4, -1},  {0x119105, -1, -1}, {0x119106, -1, -1},
        {0x119107, 5, -1}, {0x11910e, 12, -1}, {0x119140, -1, 0},  {0x119143, -1, 3},
    };
    for (const auto &c : cases) {
        // Registrations pile up across iterations; only the event just sent matters for the
        // differences.
        ASSERT_EQ(Register(kAmScan, {{c.event, 1, 0, 0}}), 0);
        Metrics before = GetMetrics();
        SendSync(c.event);
        Metrics after = GetMetrics();
        // Events from 0x119140 upward are network events; those below are process events.
        bool proc = c.event < 0x119140;
        const EventDispatcherMetricsCounter &tb = proc ? before.sync.proc.total : before.sync.net.total;
        const EventDispatcherMetricsCounter &ta = proc ? after.sync.proc.total : after.sync.net.total;
        // The block sum counts the dispatch even for 0x119105, which has no record of its own.
        EXPECT_EQ(ta.count - tb.count, 1u) << HexId(c.event); // in the sums, copied or not
        for (int i = 0; i < EVENT_PROVIDER_PROC_EVENTS; i++) {
            uint64_t d = after.sync.proc.events[i].group[AM].count - before.sync.proc.events[i].group[AM].count;
            EXPECT_EQ(d, i == c.proc_record ? 1u : 0u) << HexId(c.event) << " proc " << i;
        }
        for (int i = 0; i < EVENT_PROVIDER_NET_EVENTS; i++) {
            uint64_t d = after.sync.net.events[i].group[AM].count - before.sync.net.events[i].group[AM].count;
            EXPECT_EQ(d, i == c.net_record ? 1u : 0u) << HexId(c.event) << " net " << i;
        }
        // Process and network sends never touch the file block's sum.
        EXPECT_EQ(after.sync.file.total.count, before.sync.file.total.count);
    }
}

TEST_F(MetricsTest, EventsOutsideTheTimedRangesLeaveBothBlocks)
{
    // Three of the five events sent below are registered; 0x11910f and 0x119144 have no listener.
    ASSERT_EQ(Register(kAmScan, {{QAXD_EVENT_DISPATCHER_FILE_SCAN, 1, 2, 0}, {0x119080, 1, 2, 0}, {0x119098, 1, 2, 0}}),
              0);
    Metrics before = GetMetrics();
    // 0x11910f lies just past process record 12 (0x11910e) and 0x119144 just past network record 3
    // (0x119143). Each event is sent both ways.
    for (uint32_t ev : {QAXD_EVENT_DISPATCHER_FILE_SCAN, 0x119080u, 0x119098u, 0x11910fu, 0x119144u}) {
        SendSync(ev);
        SendAsync(ev);
    }
    // The asynchronous sends must settle before the second read, or their effect could land after
    // it.
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    Metrics after = GetMetrics();
    EXPECT_TRUE(SameBlock(after.sync, before.sync));
    EXPECT_TRUE(SameBlock(after.async, before.async));
}

// Container deliveries: file events whose scan request has option bit 0x100, process and
// network events whose subject process has a container ID.
TEST_F(MetricsTest, FlaggedDeliveriesAreCountedApart)
{
    // Only the scan request's option bits vary, and bit 0x100 decides the flag.
    auto file_event = [](uint32_t option) {
        qaxd_file_common_t *f = QAXDFileCommonAlloc();
        f->scan_request->option = option;
        return f;
    };
    // A null cid leaves the subject without a container ID; otherwise the ID is duplicated onto
    // the heap.
    auto process_event = [](const char *cid) {
        qaxd_process_terminate_t *p = QAXDProcessTerminateAlloc();
        p->subject = QAXDObjectProcessAlloc();
        p->subject->cid = cid ? strdup(cid) : nullptr;
        return p;
    };
    auto network_event = [](const char *cid) {
        qaxd_network_event_t *n = QAXDNetworkEventAlloc();
        n->subject = QAXDObjectProcessAlloc();
        n->subject->cid = cid ? strdup(cid) : nullptr;
        return n;
    };
    // payload builds a pointer and size. destructor goes with it to SendOwned. flagged is whether
    // otherNsCount should rise by one.
    struct Case {
        const char *what;
        uint32_t event;
        std::function<std::pair<void *, size_t>()> payload;
        void (*destructor)(void *);
        bool flagged;
    };
    // Short or absent payloads must still be counted but never flagged. Process events 0x119100,
    // 0x119105 and 0x11910a stay unflagged even with a container ID.
    std::vector<Case> cases = {
        {"file, bit 0x100", 0x11908f,
         [&] { return std::make_pair<void *, size_t>(file_event(0x100 | 0x1000), sizeof(qaxd_file_common_t)); },
         QAXDFileCommonFree, true},
        {"file, other bits", 0x11908f,
         [&] { return std::make_pair<void *, size_t>(file_event(0x8000), sizeof(qaxd_file_common_t)); },
         QAXDFileCommonFree, false},
        {"file, short payload", 0x11908f, [] { return std::make_pair<void *, size_t>(calloc(1, 8), 8); }, free, false},
        {"file, no payload", 0x11908f, [] { return std::make_pair<void *, size_t>(nullptr, 0); }, free, false},
        {"process, container", 0x119101,
         [&] { return std::make_pair<void *, size_t>(process_event("c0ffee"), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, true},
        {"process 0x119109, container", 0x119109,
         [&] { return std::make_pair<void *, size_t>(process_event("c0ffee"), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, true},
        {"process, empty container ID", 0x119101,
         [&] { return std::make_pair<void *, size_t>(process_event(""), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"process, no container ID", 0x119101,
         [&] { return std::make_pair<void *, size_t>(process_event(nullptr), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"process, no subject", 0x119101,
         [] { return std::make_pair<void *, size_t>(QAXDProcessTerminateAlloc(), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"process, short payload", 0x119101, [] { return std::make_pair<void *, size_t>(calloc(1, 16), 16); }, free,
         false},
        {"process 0x119100 is never flagged", 0x119100,
         [&] { return std::make_pair<void *, size_t>(process_event("c0ffee"), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"process 0x119105 is never flagged", 0x119105,
         [&] { return std::make_pair<void *, size_t>(process_event("c0ffee"), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"process 0x11910a is never flagged", 0x11910a,
         [&] { return std::make_pair<void *, size_t>(process_event("c0ffee"), sizeof(qaxd_process_terminate_t)); },
         QAXDProcessTerminateFree, false},
        {"network, container", 0x119142,
         [&] { return std::make_pair<void *, size_t>(network_event("c0ffee"), sizeof(qaxd_network_event_t)); },
         QAXDNetworkEventFree, true},
        {"network, none", 0x119142,
         [&] { return std::make_pair<void *, size_t>(network_event(nullptr), sizeof(qaxd_network_event_t)); },
         QAXDNetworkEventFree, false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Register(kAmScan, {{c.event, 1, 0, 0}}), 0);
        // File events get record event minus 0x11908c, so 0x11908f is record 3. Others use only
        // their block's sum.
        int index = c.event < 0x119100 ? static_cast<int>(c.event - 0x11908c) : -1;
        // Picks the sum of the block the event belongs to: file, network from 0x119140, or
        // process.
        auto pick = [&](const Metrics &m) -> EventDispatcherMetricsCounter {
            if (index >= 0)
                return m.sync.file.total;
            return c.event >= 0x119140 ? m.sync.net.total : m.sync.proc.total;
        };
        Metrics before = GetMetrics();
        auto p = c.payload();
        // The payload and its destructor go to the dispatcher together; the test does not free
        // them itself.
        SendOwned(c.event, p.first, p.second, c.destructor);
        Metrics after = GetMetrics();
        EXPECT_EQ(pick(after).count - pick(before).count, 1u) << c.what;
        // Even a case with a wrong-sized payload counts once in the sum.
        EXPECT_EQ(pick(after).otherNsCount - pick(before).otherNsCount, c.flagged ? 1u : 0u) << c.what;
        if (index >= 0) {
            const auto &a = after.sync.file.events[index].group[AM], &b = before.sync.file.events[index].group[AM];
            EXPECT_EQ(a.otherNsCount - b.otherNsCount, c.flagged ? 1u : 0u) << c.what;
            EXPECT_EQ(a.count - b.count, 1u) << c.what;
        }
        // Exactly one receiver means the delivery itself happened, whatever the payload's size.
        EXPECT_EQ(Receivers(journal, c.event).size(), 1u) << c.what;
        // A new mark keeps the next case's Receivers from seeing this case's delivery.
        journal.Mark();
    }
}

// The dispatcher writes only its own two blocks of the metrics record.
TEST_F(MetricsTest, OnlyTheDispatcherBlocksOfTheResultAreWritten)
{
    // 0x119090 is file record 4, checked after the request below.
    ASSERT_EQ(Register(kAmScan, {{0x119090, 1, 0, 0}}), 0);
    SendSync(0x119090);
    // The metrics request is built by hand here rather than through GetMetrics.
    qaxd_event_t *rec = qaxd_event_alloc(0);
    rec->to = QAXD_EVENT_DISPATCHER;
    rec->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    auto *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    rec->result = r;
    rec->result_destructor = EventDispatchResultFree; // result size left 0, as some senders do
    send_qaxd_event_sync(rec);
    // Every byte before syncProviders, and from ac onward, must still be zero. So the dispatcher's
    // writes stay within syncProviders up to ac.
    const auto *bytes = static_cast<const unsigned char *>(r->data);
    const size_t from = offsetof(EventDispatchResultMetrics, syncProviders);
    const size_t to = offsetof(EventDispatchResultMetrics, ac);
    for (size_t i = 0; i < sizeof(EventDispatchResultMetrics); i++) {
        if (i < from || i >= to) {
            ASSERT_EQ(bytes[i], 0) << "offset " << i;
        }
    }
    const auto *m = static_cast<const EventDispatchResultMetrics *>(r->data);
    // Record 4 holds the 0x119090 send made above.
    EXPECT_GE(m->syncProviders.file.events[4].group[AM].count, 1u);
    EXPECT_GE(m->syncProviders.file.total.count, 1u);
    // r->data is read before this release, since the result is attached to rec through its
    // destructor.
    qaxd_event_release(rec);
}

// ------------------------------------------------------------------ notify data

class NotifyTest : public MetricsTest {
protected:
    // The items of the last notify the probe received since the mark ("" when none).
    std::string last_items()
    {
        auto got = journal.Find({{"ev", "notify"}, {"mod", "evd_probe"}});
        // The code yields "-" when no notify from the probe was journalled since the mark.
        return got.empty() ? "-" : got.back().at("items");
    }
    size_t notifies() { return journal.Find({{"ev", "notify"}, {"mod", "evd_probe"}}).size(); }
};

TEST_F(NotifyTest, ItemsSummariseModesAndFlagsInAscendingIdOrder)
{
    ASSERT_EQ(Register(kProbe, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 2, 0, 0}}), 0);
    // The probe's own registration already brings a notify, whose only item is its own
    // subscription.
    EXPECT_EQ(last_items(), "0x00119012/1/0");
    ASSERT_EQ(Register(kPluvex, {{0x11918d, 2, 2, 2}, {0x11900e, 2, 1, 3}}), 0);
    ASSERT_EQ(Register(kScanCtrl, {{0x11900d, 2, 0, 1}, {0x119050, 2, 7, 3}}), 0);
    ASSERT_EQ(Register(kMetaInv, {{0x11900d, 2, 0, 0}}), 0);
    // The mark leaves just the notify caused by the AM scan registration.
    journal.Mark();
    // The notify then covers five distinct IDs: 0x11900d, 0x11900e, 0x119012, 0x119050 and
    // 0x11918d. Both 0x11900d and 0x11900e are shared by two listeners.
    ASSERT_EQ(Register(kAmScan, {{0x11900e, 2, 0, 3}}), 0);
    ASSERT_EQ(notifies(), 1u);
    auto got = journal.Find({{"ev", "notify"}, {"mod", "evd_probe"}});
    EXPECT_EQ(got[0].at("count"), "5");
    EXPECT_EQ(got[0].at("sync"), "1");
    // 0x11900d: mode 0 twice, flag bit 0 on one only; 0x11900e: both modes, every listener
    // with both flag bits; 0x119050: a mode that takes nothing still has its flags summarised.
    EXPECT_EQ(last_items(), "0x0011900d/1/0 0x0011900e/7/1 0x00119012/1/0 0x00119050/4/1 0x0011918d/3/1");
}

TEST_F(NotifyTest, ListChangesAndTheResendRequestAnnounceSingleOnesDoNot)
{
    ASSERT_EQ(Register(kProbe, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 2, 0, 0}}), 0);
    ASSERT_EQ(Register(kScanCtrl, {{0x11900d, 2, 0, 0}, {0x11900f, 2, 0, 0}}), 0);
    journal.Mark();
    uint32_t ids[] = {0x11900d};
    // Removing one ID of a list counts as a list change and triggers one notify.
    ASSERT_EQ(QAXDDispatchEventUnregister(kScanCtrl, 1, ids), 0);
    ASSERT_EQ(notifies(), 1u);
    EXPECT_EQ(last_items(), "0x0011900f/1/0 0x00119012/1/0"); // the only listener's ID is gone

    journal.Mark();
    // The single-event register and unregister calls change the map without announcing it.
    EXPECT_EQ(EventDispatchRegister(kBridge, 0x119011, 2, 0, 0), 0);
    EXPECT_EQ(EventDispatchUnregister(kBridge), 0);
    EXPECT_EQ(notifies(), 0u);

    // The resend request announces the current map again, unchanged since the last list change.
    SendSync(QAXD_EVENT_DISPATCHER_RESEND_NOTIFY);
    ASSERT_EQ(notifies(), 1u);
    EXPECT_EQ(last_items(), "0x0011900f/1/0 0x00119012/1/0");
}

TEST_F(NotifyTest, ReachesOnlyListenersThatTakeSynchronousArrivals)
{
    ASSERT_EQ(Register(kProbe, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 2, 0, 0}}), 0);
    // This subscription takes only asynchronous arrivals, so the synchronous notify must skip it.
    ASSERT_EQ(Register(kFullScan, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 1, QAXD_DISPATCH_MODE_ASYNC, 0}}), 0);
    ASSERT_EQ(Register(kBridge, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 3, QAXD_DISPATCH_MODE_BOTH, 0}}), 0);
    journal.Mark();
    SendSync(QAXD_EVENT_DISPATCHER_RESEND_NOTIFY);
    // The probe journals its copy as a notify entry, so among recv entries only the bridge
    // appears.
    EXPECT_EQ(Receivers(journal, QAXD_EVENT_DISPATCHER_NOTIFY_EVENT), std::vector<std::string> {"evd_bridge"});
    EXPECT_EQ(notifies(), 1u);
    auto got = journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_DISPATCHER_NOTIFY_EVENT)}});
    ASSERT_EQ(got.size(), 1u);
    // The notify data is 16 bytes, as in the start-up run of the host test.
    EXPECT_EQ(got[0].at("payload_size"), "16");

    // With nothing registered the notify carries no items and reaches nobody.
    for (uint32_t id : {kProbe, kFullScan, kBridge})
        ASSERT_EQ(UnregisterAll(id), 0);
    journal.Mark();
    // With every listener gone, the resend still runs, but no module journals a recv.
    SendSync(QAXD_EVENT_DISPATCHER_RESEND_NOTIFY);
    EXPECT_TRUE(journal.Find({{"ev", "recv"}}).empty());
}

} // namespace
