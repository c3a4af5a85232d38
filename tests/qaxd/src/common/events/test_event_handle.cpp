// The C++ event layer: the owning handle, typed reads of payload and result, the send
// helpers (through a fake module's journal) and the one filler of the scan task report.
#include "events_util.h"
#include "qaxd_event_handle.h"
#include "qaxd_hex.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_vm_status.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <type_traits>

namespace {

// A module number reaches the helpers only as a named qaxd::Module.
static_assert(!std::is_convertible<uint32_t, qaxd::Module>::value, "no module number from a bare integer");
static_assert(!std::is_convertible<int, qaxd::Module>::value, "no module number from a bare integer");
static_assert(qaxd::id_of(qaxd::Module::Bridge) == QAXD_EVENT_MGMT, "names keep their numbers");

const std::vector<FakeSpec> kFakes = {
    {"CORE", "eh_bridge", 0x132000, 0, "journal_payload=104,reply_13200e=7,reply_hex_132009=0100"},
};

std::atomic<int> g_frees {0};
void counting_free(void *p)
{
    g_frees++;
    free(p);
}

struct Record {
    uint64_t a;
    uint64_t b;
};

class EventHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(kFakes);
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
        ASSERT_TRUE(ModuleMgr::GetInstance()->IsModuleStarted(0x132000));
    }
    void SetUp() override
    {
        g_frees = 0;
        journal.Mark();
        LogCapture::Clear();
    }
    std::vector<JournalLine> received() { return journal.Find({{"ev", "recv"}}); }
    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(EventHandleTest, PayloadShorterThanItsRecordReadsAsNoneWithALogLine)
{
    qaxd_event_t *ev = qaxd_event_alloc(sizeof(Record) - 1);
    ev->type = 0x132001;
    ev->from = 0x232000;
    EXPECT_EQ(qaxd::payload_as<Record>(ev), nullptr);
    EXPECT_TRUE(LogCapture::Contains(
        "[EVENT] event 0x00132001 from 0x00232000: payload of 15 bytes is shorter than its record (16 bytes)"));
    // As long as the record, or longer: read in place.
    ev->payload_size = sizeof(Record);
    EXPECT_EQ(qaxd::payload_as<Record>(ev), ev->payload);
    ev->payload_size = sizeof(Record) + 8;
    EXPECT_EQ(qaxd::payload_as<const Record>(ev), ev->payload);
    qaxd_event_release(ev);

    LogCapture::Clear();
    ev = qaxd_event_alloc(0);
    ev->type = 0x132004;
    EXPECT_EQ(qaxd::payload_as<Record>(ev), nullptr);
    EXPECT_TRUE(LogCapture::Contains("[EVENT] event 0x00132004 from 0x00000000 has no payload, expected 16 bytes"));
    EXPECT_EQ(qaxd::payload_as<Record>(nullptr), nullptr);
    qaxd_event_release(ev);
}

TEST_F(EventHandleTest, MissingResultIsNoFaultButAShortOneIsLogged)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = 0x47d008;
    EXPECT_EQ(qaxd::result_as<int32_t>(ev), nullptr);
    int32_t v = 5;
    EXPECT_FALSE(qaxd::result_int(ev, &v));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(LogCapture::Lines().empty());

    ev->result = calloc(1, 4);
    ev->result_size = 2;
    EXPECT_FALSE(qaxd::result_int(ev, &v));
    EXPECT_TRUE(LogCapture::Contains(
        "[EVENT] event 0x0047d008 from 0x00000000: result of 2 bytes is shorter than its record (4 bytes)"));
    ev->result_size = 4;
    memcpy(ev->result, "\x07\x00", 2);
    EXPECT_TRUE(qaxd::result_int(ev, &v));
    EXPECT_EQ(v, 7);
    qaxd_event_release(ev);
}

TEST_F(EventHandleTest, DispatchResultIsReadOnlyWhenItIsOfTheAskedType)
{
    qaxd::Event ev(qaxd::Module::Dispatcher, qaxd::Module::Bridge, QAXD_EVENT_DISPATCHER_GET_METRICS);
    ASSERT_TRUE(ev);
    EXPECT_EQ(qaxd::dispatch_result(ev.get(), QAXD_DISPATCH_RESULT_TYPE_QUERY_VM), nullptr);
    EventDispatchResult *r = ev.attach_dispatch_result(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ev->result_destructor, EventDispatchResultFree);
    EXPECT_EQ(qaxd::dispatch_result(ev.get(), QAXD_DISPATCH_RESULT_TYPE_QUERY_VM), r);
    EXPECT_EQ(qaxd::dispatch_result(ev.get(), QAXD_DISPATCH_RESULT_TYPE_METRICS), nullptr);
}

// Builds an event that owns a counted payload and leaves early on the way.
int LeaveEarly(bool early)
{
    auto *rec = static_cast<Record *>(calloc(1, sizeof(Record)));
    qaxd::Event ev(qaxd::Module::Bridge, qaxd::Module::Core, 0x132001, qaxd::owned_record(rec, counting_free));
    if (!ev || early)
        return -1;
    ev.send_sync();
    return 0;
}

TEST_F(EventHandleTest, HandleFreesTheRecordOnEveryPathOut)
{
    EXPECT_EQ(LeaveEarly(true), -1);
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(LeaveEarly(false), 0);
    EXPECT_EQ(g_frees.load(), 2);
    EXPECT_EQ(received().size(), 1u);

    // A moved-from handle holds nothing; the target frees what it held before.
    qaxd::Event a(qaxd::Module::Bridge, qaxd::Module::Core, 0x132001, qaxd::owned(calloc(1, 8), 8, counting_free));
    qaxd::Event b(qaxd::Module::Bridge, qaxd::Module::Core, 0x132002, qaxd::owned(calloc(1, 8), 8, counting_free));
    b = std::move(a);
    EXPECT_FALSE(a); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(g_frees.load(), 3);
    EXPECT_EQ(b->type, 0x132001u);
    b.reset();
    EXPECT_EQ(g_frees.load(), 4);

    // An owned payload given to an empty handle is freed at once.
    qaxd::Event none;
    none.set_payload(qaxd::owned(calloc(1, 8), 8, counting_free));
    EXPECT_EQ(g_frees.load(), 5);
}

TEST_F(EventHandleTest, LentPartsAreDetachedBeforeTheReferenceGoes)
{
    Record stack = {1, 2};
    qaxd_event_t *raw;
    {
        qaxd::Event ev(qaxd::Module::Bridge, qaxd::Module::Core, 0x132001,
                       qaxd::lent(&stack, sizeof(stack), counting_free));
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev.payload_as<Record>(), &stack);
        EXPECT_EQ(ev->payload_destructor, counting_free); // copied as a label only
        raw = ev.get();
        qaxd_event_retain(raw); // someone else still holds the record after the handle
        // A lent part never goes on a queue.
        EXPECT_EQ(ev.send_async(), -1);
        EXPECT_TRUE(LogCapture::Contains("[EVENT] event 0x00132001 with a lent part cannot be queued"));
    }
    EXPECT_EQ(raw->payload, nullptr);
    EXPECT_EQ(raw->payload_size, 0u);
    EXPECT_EQ(raw->payload_destructor, nullptr);
    EXPECT_EQ(qaxd_event_release(raw), 0);
    EXPECT_EQ(g_frees.load(), 0);
    EXPECT_TRUE(received().empty());
}

TEST_F(EventHandleTest, PayloadPassedOnIsFreedOnceByItsNewOwner)
{
    // A receiver hands the payload of the event it handles to a new event: the old record
    // lets go of it, the new one frees it through the destructor that came with it.
    qaxd::Event received(qaxd::Module::Bridge, qaxd::Module::Executor, 0x132001,
                         qaxd::owned(calloc(1, sizeof(Record)), sizeof(Record), counting_free));
    ASSERT_TRUE(received);
    qaxd::Part part = qaxd::take_payload(received.get());
    EXPECT_EQ(received->payload, nullptr);
    EXPECT_EQ(received->payload_size, 0u);
    EXPECT_EQ(part.size, sizeof(Record));
    EXPECT_EQ(part.destructor, counting_free);
    received.reset();
    EXPECT_EQ(g_frees.load(), 0);
    EXPECT_EQ(qaxd::send_sync(qaxd::Module::Bridge, qaxd::Module::Bridge, 0x132002, part), 0);
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(qaxd::take_payload(nullptr).data, nullptr);
}

TEST_F(EventHandleTest, SendHelpersAddressTheModuleAndHandBackItsAnswer)
{
    auto *n = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    *n = 0x01020304;
    EXPECT_EQ(qaxd::send_sync(qaxd::Module::Bridge, qaxd::Module::ScanControl, 0x132001, qaxd::owned_record(n)), 0);
    qaxd::Event answered = qaxd::send_for_result(qaxd::Module::Bridge, qaxd::Module::FullScan, 0x13200e);
    ASSERT_TRUE(answered);
    int32_t v = 0;
    EXPECT_TRUE(qaxd::result_int(answered.get(), &v));
    EXPECT_EQ(v, 7);
    // A 2-byte answer is no int.
    qaxd::Event shortAnswer = qaxd::send_for_result(qaxd::Module::Bridge, qaxd::Module::FullScan, 0x132009);
    EXPECT_EQ(shortAnswer.result_as<int32_t>(), nullptr);
    EXPECT_TRUE(LogCapture::Contains(
        "[EVENT] event 0x00132009 from 0x00232000: result of 2 bytes is shorter than its record (4 bytes)"));
    EXPECT_EQ(qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::Executor, 0x13200a), 0);
    ASSERT_TRUE(WaitFor([&] { return received().size() == 4; }));

    auto got = received();
    EXPECT_EQ(got[0].at("type"), "0x00132001");
    EXPECT_EQ(got[0].at("from"), "0x0047d000");
    EXPECT_EQ(got[0].at("to"), "0x00132000");
    EXPECT_EQ(got[0].at("sync"), "1");
    EXPECT_EQ(got[0].at("payload_hex"), "04030201");
    EXPECT_EQ(got[1].at("from"), "0x00232000");
    EXPECT_EQ(got[3].at("type"), "0x0013200a");
    EXPECT_EQ(got[3].at("from"), "0x00319000");
    EXPECT_EQ(got[3].at("sync"), "0");
}

TEST_F(EventHandleTest, TaskReportIsFilledInOnePlace)
{
    qaxd::ScanTaskFigures figures = {2, 1, 10, 11, 12, 100, 3, 4};
    std::string longVm(60, 'v');
    const char *detail = "/deep";
    EXPECT_EQ(qaxd::send_scan_vm_status(qaxd::Module::Bridge, qaxd::Module::Executor, QAXD_EVENT_MGMT_SCAN_STOPPED,
                                        longVm.c_str(), figures, 1, -5, 1, detail),
              0);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("type"), "0x00132004");
    EXPECT_EQ(got[0].at("from"), "0x00319000");
    EXPECT_EQ(got[0].at("payload_size"), "104");
    // The record as the bridge reads it: 47 identifier characters and NUL padding, then
    // the words in their order and the borrowed detail pointer.
    qaxd_scan_vm_status want = {};
    memset(want.uuid, 'v', 47);
    want.profile_type = 2;
    want.scan_type = 1;
    want.reason = 1;
    want.detail_rc = -5;
    want.task_alive = 1;
    want.queue_elapsed = 10;
    want.pause_elapsed = 11;
    want.run_elapsed = 12;
    want.files = 100;
    want.infected = 3;
    want.failed = 4;
    want.detail = detail;
    char hex[2 * sizeof(want) + 1];
    hash_binary_to_string(reinterpret_cast<const unsigned char *>(&want), hex, sizeof(want), 1);
    EXPECT_EQ(got[0].at("payload_hex"), hex);
}

} // namespace
