// The event dispatcher module as the daemon runs it: loaded by the module manager, with
// copies of the fake module as listeners that register through the client API.
#include "evd_util.h"
#include "qaxd_module_mgr.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

// Verdicts per event of the verdict table (fakemod "act_<event>").
const std::vector<std::pair<uint32_t, std::string>> kArgs = {
    {kAmScan, "act_119030=1,act_119031=4,act_119032=2,act_119033=3,act_119034=5,act_119035=2"},
    {kMetaInv, "act_119030=4,act_119031=3,act_119033=1"},
    {kPluvex, "act_119031=1,act_119033=1,act_119035=1"},
    // While handling 0x119040: a nested synchronous dispatch and a nested list registration.
    {kBridge, "send_on_119040=119000:119041:sync+119000:119017:sync:0:16"},
};

class DispatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EvdSetUp(kArgs); }
    void SetUp() override
    {
        journal.Mark();
        LogCapture::Clear();
    }
    void TearDown() override
    {
        for (uint32_t id : kListeners)
            UnregisterAll(id);
        UnregisterAll(kProbe);
        WaitFor([] { return qaxd_event_pending_count() == 0; });
    }
    Names received(uint32_t type) { return Receivers(journal, type); }
    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(DispatcherTest, DeliversInAscendingPriorityAndReRegistrationKeepsThePlace)
{
    const uint32_t ev = 0x119020;
    ASSERT_EQ(Register(kScanCtrl, {{ev, 2, 0, 0}}), 0);
    ASSERT_EQ(Register(kBridge, {{ev, 1, 0, 0}}), 0);
    ASSERT_EQ(Register(kFullScan, {{ev, 2, 0, 0}}), 0);
    Sent s = SendSync(ev);
    EXPECT_EQ(received(ev), (Names {"evd_bridge", "evd_scanctrl", "evd_fullscan"}));
    // The record keeps the last listener's addressing.
    EXPECT_EQ(s.to, kFullScan);
    EXPECT_EQ(s.from, QAXD_EVENT_DISPATCHER);
    EXPECT_TRUE(LogCapture::Contains("[EVTDISPATCHER] Register event 0x00119020 by moduleID 0x0047d000 successfully"));

    // Overwritten in place, also through the single-listener form.
    journal.Mark();
    ASSERT_EQ(EventDispatchRegister(kScanCtrl, ev, 5, 0, 0), 0);
    EXPECT_TRUE(LogCapture::Contains("[EVTDISPATCHER] Event 0x00119020 has been overwriten by moduleID 0x0047d000"));
    // A newcomer goes after the entries of its own priority and before greater ones.
    ASSERT_EQ(Register(kAmScan, {{ev, 1, 0, 0}}), 0);
    ASSERT_EQ(Register(kMetaInv, {{ev, 0, 0, 0}}), 0);
    SendSync(ev);
    EXPECT_EQ(received(ev), (Names {"evd_metainv", "evd_bridge", "evd_amscan", "evd_scanctrl", "evd_fullscan"}));

    // A module naming the same event twice in one list keeps one entry: the second
    // overwrites the first where it stands.
    journal.Mark();
    ASSERT_EQ(Register(kPluvex, {{ev, 9, 0, 0}, {ev, 0, 0, 0}}), 0);
    SendSync(ev);
    EXPECT_EQ(received(ev),
              (Names {"evd_metainv", "evd_bridge", "evd_amscan", "evd_scanctrl", "evd_fullscan", "evd_pluvex"}));
}

TEST_F(DispatcherTest, UnregisterByListByModuleAndSingleForm)
{
    const uint32_t a = 0x119021, b = 0x119022;
    for (uint32_t id : {kScanCtrl, kBridge, kFullScan})
        ASSERT_EQ(Register(id, {{a, 2, 0, 0}, {b, 2, 0, 0}}), 0);

    uint32_t only_a[] = {a};
    EXPECT_EQ(QAXDDispatchEventUnregister(kScanCtrl, 1, only_a), 0);
    // The line names the function that removed the listener.
    EXPECT_TRUE(
        LogCapture::Contains("[EVTDISPATCHER] Unregister event 0x00119021 by moduleID 0x0047d000 successfully"));
    EXPECT_TRUE(LogCapture::Contains(":UnregisterEventListener"));
    EXPECT_FALSE(LogCapture::Contains(":operator()"));
    EXPECT_EQ(UnregisterAll(kBridge), 0);
    EXPECT_EQ(EventDispatchUnregister(kFullScan), 0); // all of its listeners, single form
    SendSync(a);
    SendSync(b);
    EXPECT_EQ(received(a), Names {});
    EXPECT_EQ(received(b), Names {"evd_scanctrl"});

    // Nobody left: the sender finds its result untouched and no verdict.
    journal.Mark();
    EXPECT_EQ(UnregisterAll(kScanCtrl), 0);
    Sent s = SendSync(b, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    EXPECT_EQ(s.action, 0);
    EXPECT_EQ(s.dispatch_flags, 0u);
    EXPECT_EQ(s.to, QAXD_EVENT_DISPATCHER);
    EXPECT_TRUE(journal.Find({{"ev", "recv"}}).empty());
    // Unregistering what is not registered changes nothing and says nothing.
    LogCapture::Clear();
    EXPECT_EQ(UnregisterAll(kScanCtrl), 0);
    EXPECT_FALSE(LogCapture::Contains("Unregister event"));
}

TEST_F(DispatcherTest, ModeDecidesWhichArrivalsAListenerTakes)
{
    const uint32_t ev = 0x119023;
    ASSERT_EQ(Register(kAmScan, {{ev, 1, QAXD_DISPATCH_MODE_SYNC, 0}}), 0);
    ASSERT_EQ(Register(kMetaInv, {{ev, 2, QAXD_DISPATCH_MODE_ASYNC, 0}}), 0);
    ASSERT_EQ(Register(kPluvex, {{ev, 3, QAXD_DISPATCH_MODE_BOTH, 0}}), 0);
    ASSERT_EQ(Register(kScanCtrl, {{ev, 4, 7, 0}}), 0); // no such mode: takes nothing

    SendSync(ev);
    EXPECT_EQ(received(ev), (Names {"evd_amscan", "evd_pluvex"}));

    journal.Mark();
    SendAsync(ev);
    ASSERT_TRUE(WaitFor([&] { return journal.Find({{"ev", "done"}, {"type", HexId(ev)}}).size() == 2; }));
    WaitFor([] { return qaxd_event_pending_count() == 0; });
    EXPECT_EQ(received(ev), (Names {"evd_metainv", "evd_pluvex"}));
    // Each listener still gets it synchronously, on the pool thread that delivered it.
    auto lines = journal.Find({{"ev", "recv"}, {"type", HexId(ev)}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("sync"), "1");
    EXPECT_EQ(lines[0].at("from"), HexId(QAXD_EVENT_DISPATCHER));
    EXPECT_EQ(lines[0].at("tid"), lines[1].at("tid"));
}

TEST_F(DispatcherTest, VerdictsMergeIntoDispatchFlagsAndABlockEndsTheChain)
{
    struct {
        uint32_t event;
        Names called;
        uint32_t flags;
        int action; // what the sender reads last
    } cases[] = {
        {0x119030, {"evd_amscan", "evd_metainv", "evd_pluvex"}, 0x9, 4}, // allow + fourth
        {0x119031, {"evd_amscan", "evd_metainv"}, 0x8 | 0x4, 3},         // fourth, then block
        {0x119032, {"evd_amscan", "evd_metainv", "evd_pluvex"}, 0x2, 2}, // failed, kept by the others
        {0x119033, {"evd_amscan"}, 0x4, 3},                              // block first: nobody else
        {0x119034, {"evd_amscan", "evd_metainv", "evd_pluvex"}, 0x0, 5}, // unknown verdict adds nothing
        {0x119035, {"evd_amscan", "evd_metainv", "evd_pluvex"}, 0x3, 1}, // failed, then allow
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Register(kAmScan, {{c.event, 1, 0, 0}}), 0);
        ASSERT_EQ(Register(kMetaInv, {{c.event, 2, 0, 0}}), 0);
        ASSERT_EQ(Register(kPluvex, {{c.event, 3, 0, 0}}), 0);
        journal.Mark();
        LogCapture::Clear();
        Sent s = SendSync(c.event, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
        EXPECT_EQ(received(c.event), c.called) << HexId(c.event);
        EXPECT_EQ(s.dispatch_flags, c.flags) << HexId(c.event);
        EXPECT_EQ(s.action, c.action) << HexId(c.event);
        EXPECT_EQ(LogCapture::Contains("[EVTDISPATCHER] Dispatch event " + HexId(c.event) + " stopped"),
                  (c.flags & 4) != 0)
            << HexId(c.event);
    }
    // Without a result nothing is read and nothing merged.
    journal.Mark();
    Sent s = SendSync(0x119030, -1);
    EXPECT_EQ(s.dispatch_flags, 0u);
    EXPECT_EQ(received(0x119030).size(), 3u);
}

// A result block smaller than the verdict word (a listener's reply stored by the event
// core) is not read as a verdict.
TEST_F(DispatcherTest, TooSmallResultIsNotReadAsAVerdict)
{
    const uint32_t ev = 0x119024;
    ASSERT_EQ(Register(kScanCtrl, {{ev, 1, 0, 0}}), 0);
    qaxd_event_t *rec = qaxd_event_alloc(0);
    rec->to = QAXD_EVENT_DISPATCHER;
    rec->from = QAXD_MODULE_CORE;
    rec->type = ev;
    rec->result = calloc(1, 2);
    rec->result_size = 2;
    send_qaxd_event_sync(rec);
    EXPECT_EQ(rec->dispatch_flags, 0u);
    EXPECT_EQ(received(ev).size(), 1u);
    qaxd_event_release(rec);
}

TEST_F(DispatcherTest, MalformedRegistrationPayloadsAreRefusedAndChangeNothing)
{
    const uint32_t ev = 0x119025;
    ASSERT_EQ(Register(kScanCtrl, {{ev, 1, 0, 0}}), 0);
    LogCapture::Clear();

    qaxd_dispatch_register_data one = {ev, kBridge, 0, 0, 0};
    uint32_t scanctrl = kScanCtrl;
    qaxd_dispatch_event_list no_entries = {kBridge, 2, {nullptr}};
    qaxd_dispatch_event_list no_ids = {kScanCtrl, 1, {nullptr}};
    qaxd_dispatch_event_entry entry = {ev, 0, 0, 0};
    qaxd_dispatch_event_list good_list = {kBridge, 1, {&entry}};
    unsigned char big[32] = {};
    memcpy(big, &one, sizeof(one));
    memcpy(big + 16, &scanctrl, 4);
    unsigned char big_list[32] = {};
    memcpy(big_list, &good_list, sizeof(good_list));
    struct {
        uint32_t type;
        const void *payload;
        size_t size;
        const char *message;
    } cases[] = {
        {QAXD_EVENT_DISPATCHER_REGISTER, nullptr, 0, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER, &one, 16, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER, &one, 19, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER, big, 21, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_UNREGISTER, nullptr, 0, "Unregister failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_UNREGISTER, &scanctrl, 3, "Unregister failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_UNREGISTER, big + 16, 8, "Unregister failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER_LIST, &good_list, 12, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER_LIST, big_list, 20, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER_LIST, nullptr, 0, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_REGISTER_LIST, &no_entries, 16, "Register failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_UNREGISTER_LIST, &no_ids, 12, "Unregister failed: invalid event format"},
        {QAXD_EVENT_DISPATCHER_UNREGISTER_LIST, &no_ids, 16, "Unregister failed: invalid event format"},
    };
    for (const auto &c : cases) {
        LogCapture::Clear();
        journal.Mark();
        SendPayload(c.type, c.payload, c.size);
        EXPECT_EQ(LogCapture::Count(std::string("[EVTDISPATCHER] ") + c.message), 1) << HexId(c.type) << " " << c.size;
        EXPECT_FALSE(LogCapture::Contains("successfully")) << HexId(c.type) << " " << c.size;
        SendSync(ev);
        EXPECT_EQ(received(ev), Names {"evd_scanctrl"}) << HexId(c.type) << " " << c.size;
    }
    // The same records with the right sizes do act.
    journal.Mark();
    SendPayload(QAXD_EVENT_DISPATCHER_REGISTER, &one, sizeof(one));
    SendPayload(QAXD_EVENT_DISPATCHER_UNREGISTER, &scanctrl, sizeof(scanctrl));
    SendSync(ev);
    EXPECT_EQ(received(ev), Names {"evd_bridge"});
}

TEST_F(DispatcherTest, TheDispatcherCannotListenToItself)
{
    const uint32_t ev = 0x119026;
    ASSERT_EQ(Register(kAmScan, {{ev, 2, 0, 0}}), 0);
    EXPECT_EQ(EventDispatchRegister(QAXD_EVENT_DISPATCHER, ev, 1, 0, 0), 0); // sends cannot fail
    EXPECT_TRUE(LogCapture::Contains("[EVTDISPATCHER] Register event 0x00119026 refused: moduleID 0x00119000 is the "
                                     "dispatcher itself"));
    SendSync(ev); // would recurse without end
    EXPECT_EQ(received(ev), Names {"evd_amscan"});
}

// Listeners may use the dispatcher while it dispatches to them: the map lock is free.
TEST_F(DispatcherTest, ListenerDispatchesAndRegistersFromInsideADispatch)
{
    ASSERT_EQ(Register(kProbe, {{QAXD_EVENT_DISPATCHER_NOTIFY_EVENT, 2, 0, 0}}), 0);
    ASSERT_EQ(Register(kBridge, {{0x119040, 2, 0, 0}}), 0);
    ASSERT_EQ(Register(kAmScan, {{0x119041, 2, 0, 0}}), 0);
    journal.Mark();
    SendSync(0x119040);
    int outer = journal.IndexOf({{"ev", "recv"}, {"mod", "evd_bridge"}, {"type", "0x00119040"}});
    int nested = journal.IndexOf({{"ev", "recv"}, {"mod", "evd_amscan"}, {"type", "0x00119041"}});
    int notify = journal.IndexOf({{"ev", "notify"}, {"mod", "evd_probe"}});
    int done = journal.IndexOf({{"ev", "done"}, {"mod", "evd_bridge"}, {"type", "0x00119040"}});
    ASSERT_GE(outer, 0);
    EXPECT_LT(outer, nested);
    EXPECT_LT(nested, notify);
    EXPECT_LT(notify, done);
}

// Each dispatch works on its own copy of the list.
TEST_F(DispatcherTest, ListenerRemovedDuringADispatchStillGetsThatEvent)
{
    const uint32_t ev = 0x119042; // the probe unregisters the module named in the payload
    ASSERT_EQ(Register(kProbe, {{ev, 1, 0, 0}}), 0);
    ASSERT_EQ(Register(kScanCtrl, {{ev, 2, 0, 0}}), 0);
    uint32_t victim = kScanCtrl;
    SendPayload(ev, &victim, sizeof(victim));
    EXPECT_EQ(received(ev), Names {"evd_scanctrl"}); // the probe does not journal this event
    EXPECT_TRUE(
        LogCapture::Contains("[EVTDISPATCHER] Unregister event 0x00119042 by moduleID 0x0047d000 successfully"));
    journal.Mark();
    SendPayload(ev, &victim, sizeof(victim));
    EXPECT_TRUE(received(ev).empty());
}

TEST_F(DispatcherTest, DumpLogsEveryListener)
{
    ASSERT_EQ(Register(kScanCtrl, {{0x119027, 3, 1, 1}, {0x119028, 2, 2, 3}}), 0);
    ASSERT_EQ(Register(kBridge, {{0x119027, 1, 0, 0}}), 0);
    EventDispatchDump(); // asynchronous, from the core
    ASSERT_TRUE(WaitFor([] { return LogCapture::Contains("<<< DumpEventListenerMap()"); }));
    std::vector<std::string> lines;
    for (const auto &l : LogCapture::Lines())
        if (l.find("[EVTDISPATCHER] Event 0x") != std::string::npos)
            lines.push_back(l.substr(l.find("Event 0x"), l.find(" | ", l.find("Event 0x")) - l.find("Event 0x")));
    EXPECT_EQ(lines, (std::vector<std::string> {
                         "Event 0x00119027: moduleID=0x00132000, priority=1, mode=0, flag=0",
                         "Event 0x00119027: moduleID=0x0047d000, priority=3, mode=1, flag=1",
                         "Event 0x00119028: moduleID=0x0047d000, priority=2, mode=2, flag=3",
                     }));
    EXPECT_TRUE(LogCapture::Contains("[kz_am/7] | [EVTDISPATCHER] >>> DumpEventListenerMap()"));
    EXPECT_TRUE(LogCapture::Contains("[kz_am/5] | [EVTDISPATCHER] Event 0x00119027: moduleID=0x00132000"));
}

TEST_F(DispatcherTest, GetMetricsWithoutAResultCallsNobodyAndWithAnInvalidOneSkipsOnlyTheCopy)
{
    ASSERT_EQ(Register(kMetaInv, {{QAXD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0}}), 0);
    const char *refusal = "[kz_am/3] | [METAINV] Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event";

    // No result at all.
    SendSync(QAXD_EVENT_DISPATCHER_GET_METRICS, -1);
    EXPECT_EQ(LogCapture::Count(refusal), 1);
    EXPECT_TRUE(received(QAXD_EVENT_DISPATCHER_GET_METRICS).empty());

    // Results of another type, or of type 6 with data of the wrong size: the dispatcher
    // leaves them as they are but still asks its listeners.
    struct {
        uint32_t type;
        uint32_t data_size;
    } cases[] = {{QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN, 12},
                 {QAXD_DISPATCH_RESULT_TYPE_METRICS, 100},
                 {QAXD_DISPATCH_RESULT_TYPE_METRICS, 16775},
                 {QAXD_DISPATCH_RESULT_TYPE_METRICS, 0}};
    for (const auto &c : cases) {
        LogCapture::Clear();
        qaxd_event_t *rec = qaxd_event_alloc(0);
        rec->to = QAXD_EVENT_DISPATCHER;
        rec->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
        auto *r = static_cast<EventDispatchResult *>(calloc(1, sizeof(EventDispatchResult)));
        r->type = c.type;
        r->data_size = c.data_size;
        r->data = c.data_size ? malloc(c.data_size) : nullptr;
        if (r->data)
            memset(r->data, 0xa5, c.data_size);
        rec->result = r;
        rec->result_size = sizeof(*r);
        rec->result_destructor = EventDispatchResultFree;
        send_qaxd_event_sync(rec);
        EXPECT_EQ(LogCapture::Count(refusal), 1) << c.type << " " << c.data_size;
        for (uint32_t i = 0; i < c.data_size; i++)
            ASSERT_EQ(static_cast<unsigned char *>(r->data)[i], 0xa5) << c.type << " " << c.data_size << " at " << i;
        qaxd_event_release(rec);
    }
    EXPECT_EQ(received(QAXD_EVENT_DISPATCHER_GET_METRICS).size(), sizeof(cases) / sizeof(cases[0]));

    // A valid one reaches the listeners with the result attached.
    LogCapture::Clear();
    GetMetrics();
    EXPECT_FALSE(LogCapture::Contains(refusal));
    auto got = journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_DISPATCHER_GET_METRICS)}});
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0]) + 1);
    EXPECT_EQ(got.back().at("mod"), "evd_metainv");
    EXPECT_EQ(got.back().at("has_result"), "1");
}

TEST_F(DispatcherTest, DisableHookOfTheShutdownReachesItsListeners)
{
    ASSERT_EQ(Register(kScanCtrl, {{QAXD_EVENT_DISPATCHER_DISABLE_HOOK, 2, 0, 0}}), 0);
    ModuleMgr::GetInstance()->SendDisableHookEvent();
    auto got = journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_DISPATCHER_DISABLE_HOOK)}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("mod"), "evd_scanctrl");
}

} // namespace
