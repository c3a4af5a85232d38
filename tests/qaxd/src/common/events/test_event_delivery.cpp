// Delivery in thread-pool mode 1: holding and resuming, the pending limit, the elastic
// pools, the serial pool, the statistics, and answers handed back by modules.
#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// Target of every send() below. The suite's argument makes type 0x600407 sleep 100 ms.
const uint32_t kSink = 0x600400;
const uint32_t kReply = 0x132000;

const std::vector<FakeSpec> kFakes = {
    {"CORE", "dl_reply", kReply, 0, "reply=42"},
    {"TEST", "dl_sink", kSink, 0, "sleep_ms_600407=100"}, // a slow event: the pool is kept busy
};

class DeliveryTest : public ::testing::Test {
protected:
    // Modules are initialised while delivery is held and started after it resumes. Every test here
    // assumes thread-pool mode 1.
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(kFakes);
        qaxd_event_thread_stop();
        ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
        qaxd_event_thread_resume();
        ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
        ASSERT_EQ(qaxd_thread_pool_mode, 1);
    }
    void SetUp() override
    {
        journal.Mark();
        LogCapture::Clear();
        qaxd_event_shrink_idle_ms = 0; // a step down at every idle push, unless a test says otherwise
    }
    void TearDown() override
    {
        // Resumes delivery in case a failed assertion left it held, drains, and restores a limit
        // of 5000 and a shrink idle time of 100 ms.
        qaxd_event_thread_resume();
        WaitFor([] { return qaxd_event_pending_count() == 0; });
        qaxd_max_event = 5000;
        qaxd_event_shrink_idle_ms = 100;
    }

    // payload is the size passed to qaxd_event_alloc. The caller releases its event right after
    // either kind of send.
    static void send(uint32_t type, uint32_t flags, bool sync = false, uint64_t payload = 0)
    {
        qaxd_event_t *ev = qaxd_event_alloc(payload);
        ev->to = kSink;
        ev->from = QAXD_MODULE_CORE;
        ev->type = type;
        ev->send_flags = flags;
        if (sync)
            send_qaxd_event_sync(ev);
        else
            send_qaxd_event_async(ev);
        qaxd_event_release(ev);
    }
    // type must be in HexId form, for example "0x00600401".
    size_t received(const std::string &type) { return journal.Find({{"ev", "recv"}, {"type", type}}).size(); }

    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(DeliveryTest, HeldDeliveryDropsDroppableRecordsBeyondThePendingLimit)
{
    // With a limit of 10, fifteen droppable sends keep 10 and drop 5. Non-droppable sends are
    // queued past the limit (15 pending). All three scan reports are then dropped, for 8 dropped
    // in total.
    qaxd_max_event = 10;
    int dropped0 = qaxd_event_dropped_count();
    qaxd_event_thread_stop();

    for (int i = 0; i < 15; i++)
        send(0x600401, QAXD_EVENT_SEND_DROPPABLE);
    EXPECT_EQ(qaxd_event_pending_count(), 10);
    EXPECT_EQ(qaxd_event_dropped_count() - dropped0, 5);

    for (int i = 0; i < 5; i++)
        send(0x600402, 0); // never refused
    EXPECT_EQ(qaxd_event_pending_count(), 15);
    for (int i = 0; i < 3; i++)
        send(0x600403, QAXD_EVENT_SEND_SCAN_REPORT); // droppable, serial pool
    EXPECT_EQ(qaxd_event_dropped_count() - dropped0, 8);
    EXPECT_EQ(qaxd_event_pending_count(), 15);

    // After 100 ms nothing has arrived, which shows delivery is held.
    usleep(100 * 1000);
    EXPECT_TRUE(journal.Find({{"ev", "recv"}}).empty());

    qaxd_event_thread_resume();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    EXPECT_EQ(received("0x00600401"), 10u);
    EXPECT_EQ(received("0x00600402"), 5u);
    EXPECT_EQ(received("0x00600403"), 0u);
    EXPECT_EQ(qaxd_event_dropped_count() - dropped0, 8);
}

TEST_F(DeliveryTest, NoLimitMeansNothingIsDropped)
{
    // A limit of 0 means no limit.
    qaxd_max_event = 0;
    int dropped0 = qaxd_event_dropped_count();
    qaxd_event_thread_stop();
    for (int i = 0; i < 50; i++)
        send(0x600404, QAXD_EVENT_SEND_DROPPABLE);
    EXPECT_EQ(qaxd_event_pending_count(), 50);
    qaxd_event_thread_resume();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    EXPECT_EQ(received("0x00600404"), 50u);
    EXPECT_EQ(qaxd_event_dropped_count(), dropped0);
}

TEST_F(DeliveryTest, SynchronousSendWaitsWhileHeldAndIsNeverDropped)
{
    // Limit 1 with two events already held. The droppable synchronous send is still queued (3
    // pending) and blocks until resume instead of being dropped.
    qaxd_max_event = 1;
    int dropped0 = qaxd_event_dropped_count();
    qaxd_event_thread_stop();
    send(0x600405, 0);
    send(0x600405, 0);
    std::atomic<bool> returned {false};
    std::thread sender([&] {
        send(0x600406, QAXD_EVENT_SEND_DROPPABLE, true);
        returned = true;
    });
    // Wait for the send to be counted rather than for a fixed time: a thread that starts
    // late on a busy machine must not fail the test.
    EXPECT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 3; }));
    usleep(100 * 1000);
    EXPECT_FALSE(returned);
    EXPECT_EQ(qaxd_event_pending_count(), 3);
    qaxd_event_thread_resume();
    sender.join();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    auto got = journal.Find({{"ev", "recv"}, {"type", "0x00600406"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("sync"), "1");
    EXPECT_EQ(qaxd_event_dropped_count(), dropped0);
}

// The main pool starts at 8 threads, grows by 8 per push while work is queued, up to
// 64, and shrinks by 8 per push when idle. A burst of slow events keeps work queued.
TEST_F(DeliveryTest, MainPoolGrowsBy8UpTo64UnderLoadAndShrinksBackWhenIdle)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    GThreadPool *pool = ctx->main_pool;
    // Earlier tests of this process may have left it grown: idle pushes bring it down.
    for (int i = 0; i < 8 && g_thread_pool_get_max_threads(pool) > 8; i++) {
        send(0x600410, 0);
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    }
    ASSERT_EQ(g_thread_pool_get_max_threads(pool), 8);

    std::vector<int> limits;
    // The thread limit is recorded after each of 400 slow pushes. Every step must be 0 or ±8, and
    // the limit must reach and end at 64.
    for (int i = 0; i < 400; i++) {
        send(0x600407, 0);
        limits.push_back(g_thread_pool_get_max_threads(pool));
    }
    for (size_t i = 1; i < limits.size(); i++) {
        int step = limits[i] - limits[i - 1];
        EXPECT_TRUE(step == 0 || step == 8 || step == -8)
            << "push " << i << ": " << limits[i - 1] << " -> " << limits[i];
    }
    EXPECT_EQ(*std::max_element(limits.begin(), limits.end()), 64);
    EXPECT_EQ(limits.back(), 64);
    // 400 events of 100 ms on at most 64 threads take about 7 rounds, roughly 0.7 s; 60 s allows
    // for a slow machine.
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(received("0x00600407"), 400u);

    // Idle pushes give nothing back before the pool has stayed idle for the set time.
    qaxd_event_shrink_idle_ms = 60 * 1000;
    for (int i = 0; i < 8; i++) {
        send(0x600408, 0);
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    }
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 64);
    qaxd_event_shrink_idle_ms = 0;

    limits.clear();
    // Each idle push drops 8, from 64 down to 56 … 8; the last push stays at 8, the floor.
    for (int i = 0; i < 8; i++) {
        send(0x600408, 0);
        limits.push_back(g_thread_pool_get_max_threads(pool));
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    }
    EXPECT_EQ(limits, (std::vector<int> {56, 48, 40, 32, 24, 16, 8, 8}));
}

TEST_F(DeliveryTest, SecondaryPoolGrowsUpTo32)
{
    GThreadPool *pool = get_qaxd_ctx()->secondary_pool;
    // While delivery is held, 100 pushes reach the cap of 32, and the serial pool stays at a
    // single thread.
    qaxd_event_thread_stop();
    for (int i = 0; i < 100; i++)
        send(0x600409, QAXD_EVENT_SEND_SECONDARY);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 32);
    EXPECT_EQ(g_thread_pool_get_max_threads(get_qaxd_ctx()->serial_pool), 1);
    qaxd_event_thread_resume();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    // Four idle pushes go 32, 24, 16, 8, 8; the floor is reached on the third.
    for (int i = 0; i < 4; i++) {
        send(0x60040a, QAXD_EVENT_SEND_SECONDARY);
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    }
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 8);
}

TEST_F(DeliveryTest, SerialPoolDeliversOneAtATimeInQueueOrder)
{
    // Payload size i marks the i-th send. The i-th line received must carry i, and every line must
    // show the first line's thread id.
    for (uint64_t i = 1; i <= 100; i++)
        send(0x60040b, QAXD_EVENT_SEND_SERIAL, false, i);
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    auto got = journal.Find({{"ev", "recv"}, {"type", "0x0060040b"}});
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].at("payload_size"), std::to_string(i + 1));
        EXPECT_EQ(got[i].at("tid"), got[0].at("tid"));
    }
}

TEST_F(DeliveryTest, StatisticsCountAsynchronousDeliveriesPerPool)
{
    struct {
        uint32_t flags;
        int stat;
    } cases[] = {
        {0, QAXD_EVENT_STAT_MAIN},
        {QAXD_EVENT_SEND_SECONDARY, QAXD_EVENT_STAT_SECONDARY},
        {QAXD_EVENT_SEND_SERIAL, QAXD_EVENT_STAT_SERIAL},
        {QAXD_EVENT_SEND_SCAN_REPORT, QAXD_EVENT_STAT_SERIAL},
        // Runs on the serial pool but is counted as secondary.
        {QAXD_EVENT_SEND_SERIAL | QAXD_EVENT_SEND_SECONDARY, QAXD_EVENT_STAT_SECONDARY},
    };
    for (const auto &c : cases) {
        // A snapshot of all slots is taken so that counts left by earlier tests drop out of the
        // differences.
        qaxd_event_pool_stat before[QAXD_EVENT_STAT_COUNT];
        for (int i = 0; i < QAXD_EVENT_STAT_COUNT; i++)
            before[i] = qaxd_event_pool_stat_get(i);
        send(0x60040c, c.flags);
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
        // Only the expected slot may rise, and by exactly 1. This shows the asynchronous send is
        // counted once and the synchronous one is not.
        send(0x60040d, c.flags, true); // synchronous sends are not counted
        for (int i = 0; i < QAXD_EVENT_STAT_COUNT; i++) {
            qaxd_event_pool_stat now = qaxd_event_pool_stat_get(i);
            EXPECT_EQ(now.count - before[i].count, i == c.stat ? 1u : 0u) << "flags " << c.flags << " pair " << i;
            if (i == c.stat) {
                // An upper bound of 10 s on the queue wait added.
                EXPECT_LT(now.wait_us - before[i].wait_us, 10000000u); // a queue wait in microseconds
            }
        }
    }
}

TEST_F(DeliveryTest, BlockHandedBackByTheModuleBecomesTheResult)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kReply;
    ev->type = 0x132abc;
    send_qaxd_event_sync(ev);
    // The reply module answers with a 4-byte int of 42. A block handed back in this way carries no
    // destructor.
    ASSERT_NE(ev->result, nullptr);
    EXPECT_EQ(ev->result_size, 4u);
    EXPECT_EQ(ev->result_destructor, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(ev->result), 42);
    // A second answer does not replace the first (and is not leaked).
    void *first = ev->result;
    send_qaxd_event_sync(ev);
    EXPECT_EQ(ev->result, first);
    qaxd_event_release(ev);

    ev = qaxd_event_alloc(0);
    ev->to = kReply;
    // A result attached before an asynchronous send must still be the same pointer after delivery
    // drains.
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    ev->result = r;
    ev->result_destructor = EventDispatchResultFree;
    send_qaxd_event_async(ev);
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    EXPECT_EQ(ev->result, r);
    qaxd_event_release(ev);
}

} // namespace
