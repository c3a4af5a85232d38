// Delivery in thread-pool mode 2: fixed pools sized from the settings (clamped to a
// working range) and chosen by the send flags.
#include "events_util.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <gtest/gtest.h>

namespace {

// One always-active CORE fake with no options; every event in this file is sent to its id
// 0x132000.
const std::vector<FakeSpec> kFakes = {{"CORE", "m2_sink", 0x132000, 0, ""}};

class Mode2Test : public ::testing::Test {
protected:
    // The thread-pool settings are written before ModuleEnv::SetUp because the pools are built
    // from them when the context is created. The three counts cover the three cases of the range
    // 1..256: 0 is below it, 3 is inside it and 100000 is above it.
    static void SetUpTestSuite()
    {
        LogCapture::Install();
        // An ini value of 2 pins the mode, so set_default yields 2 whatever the stored policy
        // says.
        qaxd_thread_pool_mode_ini = 2;
        qaxd_thread_pool_mode_set_default();
        qaxd_sync_process_tp_cnt = 0; // would leave its events queued for ever
        qaxd_sync_file_tp_cnt = 3;
        qaxd_async_common_tp_cnt = 100000;
        ModuleEnv::SetUp(kFakes); // creates the context
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    }
    void SetUp() override { journal.Mark(); }
    // Sends an empty event asynchronously and then drops only the sender's reference. The queued
    // delivery holds its own reference, as EventRecordTest shows.
    static void send(uint32_t type, uint32_t flags)
    {
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->to = 0x132000;
        ev->type = type;
        ev->send_flags = flags;
        send_qaxd_event_async(ev);
        qaxd_event_release(ev);
    }
    Journal journal {ModuleEnv::Get().journal};
};

TEST_F(Mode2Test, PoolsAreSizedFromTheSettingsWithinAWorkingRange)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    EXPECT_EQ(qaxd_thread_pool_mode, 2);
    // Mode 2 builds neither the main nor the secondary pool; only the four fixed pools exist.
    EXPECT_EQ(ctx->main_pool, nullptr);
    EXPECT_EQ(ctx->secondary_pool, nullptr);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_process_pool), 1);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_file_pool), 3);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->async_common_pool), QAXD_EVENT_POOL_MAX);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->serial_pool), 1);
    // The settings show what runs (the metrics report reads them).
    EXPECT_EQ(qaxd_sync_process_tp_cnt, 1);
    EXPECT_EQ(qaxd_async_common_tp_cnt, QAXD_EVENT_POOL_MAX);
    // Clamping writes the value back into the setting and logs it once. The in-range count of 3 is
    // left alone and logs nothing.
    EXPECT_TRUE(LogCapture::Contains("qaxd_sync_process_tp_cnt=0 is out of range 1..256, using 1"));
    EXPECT_TRUE(LogCapture::Contains("qaxd_async_common_tp_cnt=100000 is out of range 1..256, using 256"));
    EXPECT_FALSE(LogCapture::Contains("qaxd_sync_file_tp_cnt="));
}

TEST_F(Mode2Test, SendFlagsChooseThePool)
{
    // Each entry gives a flag set and the statistics slot that must count it. Plain 0 and
    // SCAN_REPORT go to the serial pool. SERIAL overrides SYNC_FILE. DROPPABLE does not move an
    // event out of SYNC_PROCESS.
    struct {
        uint32_t flags;
        int stat;
    } cases[] = {
        {QAXD_EVENT_SEND_SYNC_PROCESS, QAXD_EVENT_STAT_SYNC_PROCESS},
        {QAXD_EVENT_SEND_SYNC_FILE, QAXD_EVENT_STAT_SYNC_FILE},
        {QAXD_EVENT_SEND_ASYNC_COMMON, QAXD_EVENT_STAT_ASYNC_COMMON},
        {0, QAXD_EVENT_STAT_SERIAL},
        {QAXD_EVENT_SEND_SCAN_REPORT, QAXD_EVENT_STAT_SERIAL},
        {QAXD_EVENT_SEND_SYNC_FILE | QAXD_EVENT_SEND_SERIAL, QAXD_EVENT_STAT_SERIAL},
        {QAXD_EVENT_SEND_SYNC_PROCESS | QAXD_EVENT_SEND_DROPPABLE, QAXD_EVENT_STAT_SYNC_PROCESS},
    };
    for (const auto &c : cases) {
        // The counters are compared before and after each send, so earlier cases do not matter:
        // exactly one slot must rise by exactly one.
        qaxd_event_pool_stat before[QAXD_EVENT_STAT_COUNT];
        for (int i = 0; i < QAXD_EVENT_STAT_COUNT; i++)
            before[i] = qaxd_event_pool_stat_get(i);
        journal.Mark();
        send(0x132001, c.flags);
        // Wait until nothing is pending before reading the journal or the counters, because
        // delivery runs on pool threads.
        ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; })) << "flags " << c.flags;
        EXPECT_EQ(journal.Find({{"ev", "recv"}, {"type", "0x00132001"}}).size(), 1u) << "flags " << c.flags;
        for (int i = 0; i < QAXD_EVENT_STAT_COUNT; i++)
            EXPECT_EQ(qaxd_event_pool_stat_get(i).count - before[i].count, i == c.stat ? 1u : 0u)
                << "flags " << c.flags << " pair " << i;
    }
}

TEST_F(Mode2Test, FixedPoolsNeverResize)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    // With the event thread stopped, all 50 sends pile up as a backlog. The fixed pool must keep
    // its 3 threads, unlike the elastic rule, which grows by 8 while work is queued.
    qaxd_event_thread_stop();
    for (int i = 0; i < 50; i++)
        send(0x132002, QAXD_EVENT_SEND_SYNC_FILE);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_file_pool), 3);
    qaxd_event_thread_resume();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    EXPECT_EQ(journal.Find({{"ev", "recv"}, {"type", "0x00132002"}}).size(), 50u);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_file_pool), 3);
}

} // namespace
