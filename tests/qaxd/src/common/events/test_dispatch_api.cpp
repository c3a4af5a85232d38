// The dispatcher client API: dispatch results, notify data, and the register,
// unregister and dump events as a stand-in dispatcher receives them.
#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

// A single CORE fake mapped as 0x119000, which the register events below expect as their "to". The
// expected verdict in ListenerAnswersInTheAttachedResult is tied to this argument string.
const std::vector<FakeSpec> kFakes = {
    {"CORE", "da_disp", 0x119000, 0, "journal_payload=20,act_119005=3,scan_rc_119005=2"},
};

class DispatchApiTest : public ::testing::Test {
protected:
    // Reacting to an empty active-feature list must still leave the CORE module started, since
    // every test here sends to it.
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(kFakes);
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
        ASSERT_TRUE(ModuleMgr::GetInstance()->IsModuleStarted(0x119000));
    }
    // Marking and clearing per test makes Find and Contains see only this test's journal lines and
    // log messages.
    void SetUp() override
    {
        journal.Mark();
        LogCapture::Clear();
    }
    // Lines where the fake module noted an event it received.
    std::vector<JournalLine> received() { return journal.Find({{"ev", "recv"}}); }
    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(DispatchApiTest, ResultsCarryTheDataOfTheirType)
{
    // The data size each result type allocates, zero-filled; types 0, 2, 3 and 4 carry no data.
    struct {
        uint32_t type;
        uint32_t size;
    } cases[] = {{0, 0}, {1, 12}, {2, 0}, {3, 0}, {4, 0}, {5, 36}, {6, 16776}};
    for (const auto &c : cases) {
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->action, 0u);
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->data_size, c.size);
        EXPECT_EQ(r->data != nullptr, c.size > 0);
        if (c.size) {
            std::string zeros(c.size, '\0');
            EXPECT_EQ(memcmp(r->data, zeros.data(), c.size), 0);
        }
        EXPECT_TRUE(IsValidEventDispatchResult(r, c.type)) << c.type;
        // The same object fails for a neighbouring type, so validity is tied to the exact type
        // asked for.
        EXPECT_FALSE(IsValidEventDispatchResult(r, c.type + 1)) << c.type;
        EventDispatchResultFree(r);
    }
    // Free accepts null.
    EventDispatchResultFree(nullptr);
}

TEST_F(DispatchApiTest, ValidityChecksTypeAndExactDataSize)
{
    EXPECT_FALSE(IsValidEventDispatchResult(nullptr, 1));
    // r is zeroed; types 7, 8 and the maximum are rejected outright.
    EventDispatchResult r = {};
    for (uint32_t type : {7u, 8u, 0xffffffffu}) {
        r.type = type;
        EXPECT_FALSE(IsValidEventDispatchResult(&r, type)) << type;
    }
    // Large enough for the largest size, 16776; its contents do not matter.
    char data[16776];
    struct {
        uint32_t type, size;
        bool with_data, valid;
    } cases[] = {
        {1, 12, true, true},  {1, 11, true, false},   {1, 12, false, false},   {5, 36, true, true},
        {5, 40, true, false}, {6, 16776, true, true}, {6, 16775, true, false}, {6, 16776, false, false},
        {4, 0, false, true},  {0, 0, false, true},    {2, 5, true, true},
    };
    // Size must match the type exactly, and data must be present when size is non-zero. Type 2
    // with 5 bytes is expected to be valid, although a created type-2 result has none.
    for (const auto &c : cases) {
        r.type = c.type;
        r.data_size = c.size;
        r.data = c.with_data ? data : nullptr;
        EXPECT_EQ(IsValidEventDispatchResult(&r, c.type), c.valid) << c.type << " " << c.size << " " << c.with_data;
    }
}

TEST_F(DispatchApiTest, ReleasingAMetricsResultFreesWhatTheModulesFilledIn)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_TRUE(IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_METRICS));
    EXPECT_EQ(r->data_destructor, EventDispatchResultMetricsFree);
    auto *m = static_cast<EventDispatchResultMetrics *>(r->data);
    m->topNScannedFiles = strdup("[]");
    m->im.imengine = strdup("engine");
    m->sensor.metricsReport = strdup("report");
    ev->result = r;
    // Set as a module would set them. Release must reach the metrics data_destructor, or the three
    // strdup'd strings remain.
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    EXPECT_EQ(qaxd_event_release(ev), 0); // the leak checker sees anything left
}

TEST_F(DispatchApiTest, NotifyDataOwnsItsItems)
{
    EventDispatchNotifyData *d = EventDispatchNotifyDataAlloc();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->items, nullptr);
    d->count = 3;
    // Handed to d: NotifyDataFree must free both the items and d.
    d->items = static_cast<EventDispatchNotifyItem *>(calloc(3, sizeof(EventDispatchNotifyItem)));
    EventDispatchNotifyDataFree(d);
    EventDispatchNotifyDataFree(nullptr);
}

TEST_F(DispatchApiTest, RegisterListSendsOneSynchronousEventWithTheListOnTheStack)
{
    qaxd_dispatch_event_entry entries[2] = {{0x11900d, 2, 0, 0}, {0x11900e, 3, 1, 1}};
    // Synchronous, so the event is already in the journal when this returns, and no WaitFor is
    // needed.
    EXPECT_EQ(QAXDDispatchEventRegister(0x47d000, 2, entries), 0);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("type"), "0x00119017");
    EXPECT_EQ(got[0].at("from"), "0x0047d000");
    EXPECT_EQ(got[0].at("to"), "0x00119000");
    EXPECT_EQ(got[0].at("sync"), "1");
    EXPECT_EQ(got[0].at("payload_size"), "16");
    // Little-endian words: 0x0047d000 is the bytes 00 d0 47 00, then the count 2.
    EXPECT_EQ(got[0].at("payload_hex").substr(0, 16), "00d0470002000000"); // module, count
    EXPECT_TRUE(LogCapture::Contains("Send register event to Event Dispatcher successfully: moduleID=0x0047d000"));

    // Marking again makes the unregister event the only one found. A count of 0 with a null list
    // is accepted.
    journal.Mark();
    EXPECT_EQ(QAXDDispatchEventUnregister(0x47d000, 0, nullptr), 0);
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("type"), "0x00119018");
    EXPECT_EQ(got[0].at("payload_hex").substr(0, 16), "00d0470000000000");
    EXPECT_TRUE(LogCapture::Contains("Send unregister event to Event Dispatcher successfully: moduleID=0x0047d000"));
}

TEST_F(DispatchApiTest, BadRegistrationArgumentsSendNothing)
{
    qaxd_dispatch_event_entry entry = {0x11900d, 2, 0, 0};
    // Rejected cases: count 0, module 0, and a null list. Two failures name 0x47d000 and two name
    // module 0, which the log counts below check.
    EXPECT_EQ(QAXDDispatchEventRegister(0x47d000, 0, &entry), -1);
    EXPECT_EQ(QAXDDispatchEventRegister(0, 1, &entry), -1);
    EXPECT_EQ(QAXDDispatchEventRegister(0x47d000, 1, nullptr), -1);
    EXPECT_EQ(QAXDDispatchEventUnregister(0, 0, nullptr), -1);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(LogCapture::Count("Invalid parameter, moduleID=0x0047d000"), 2);
    EXPECT_EQ(LogCapture::Count("Invalid parameter, moduleID=0x00000000"), 2);
}

TEST_F(DispatchApiTest, SingleRegistrationUnregistrationAndDump)
{
    EXPECT_EQ(EventDispatchRegister(0x500400, 0x11908c, 2, 1, 3), 0);
    EXPECT_EQ(EventDispatchUnregister(0x500400), 0);
    EventDispatchDump();
    // These three sends are asynchronous (the dump shows sync 0), so the test waits until all
    // three arrive.
    ASSERT_TRUE(WaitFor([&] { return received().size() == 3; }));
    auto got = received();
    EXPECT_EQ(got[0].at("type"), "0x00119001");
    EXPECT_EQ(got[0].at("payload_size"), "20");
    // Five little-endian 32-bit words: event 0x11908c, module 0x500400, then the arguments 2, 1
    // and 3 in the order the log line names priority, mode and flag.
    EXPECT_EQ(got[0].at("payload_hex"), "8c901100"
                                        "00045000"
                                        "02000000"
                                        "01000000"
                                        "03000000");
    EXPECT_EQ(got[1].at("type"), "0x00119002");
    EXPECT_EQ(got[1].at("payload_hex"), "00045000");
    EXPECT_EQ(got[2].at("type"), "0x00119003");
    EXPECT_EQ(got[2].at("from"), "0x00100400");
    EXPECT_EQ(got[2].at("sync"), "0");
    EXPECT_TRUE(LogCapture::Contains("Send register event to Event Dispatcher successfully: moduleID=0x00500400, "
                                     "eventID=0x0011908c, priority=2, mode=1, flag=3"));
    EXPECT_TRUE(LogCapture::Contains("Send unregister event to Event Dispatcher successfully: moduleID=0x00500400"));
}

// The pattern of a sender that wants a verdict.
TEST_F(DispatchApiTest, ListenerAnswersInTheAttachedResult)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = 0x232000;
    ev->type = QAXD_EVENT_DISPATCHER_FILE_SCAN;
    ev->send_flags = QAXD_EVENT_SEND_SECONDARY;
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    // The send is synchronous, so the listener's verdict is already written into r when it
    // returns.
    EXPECT_EQ(send_qaxd_event_sync(ev), 0);
    ASSERT_TRUE(IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN));
    EXPECT_EQ(r->action, static_cast<uint32_t>(QAXD_DISPATCH_ACTION_BLOCK));
    EXPECT_EQ(static_cast<qaxd_dispatch_file_scan_data *>(r->data)->scan_rc, 2u);
    // Release also frees r through result_destructor.
    qaxd_event_release(ev);
}

} // namespace
