// Event records, the core queue, sequence numbers, the elastic pool rule and the choice
// of the thread-pool mode.
#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace {

const std::vector<FakeSpec> kFakes = {
    {"CORE", "rec_sink", 0x132000, 0, ""}, {"AM", "rec_idle", 0x47d000, 0, ""}, // known, never loaded: a silent target
};

// Modules are loaded with no features active, so only the always-active CORE fake is started.
class EventRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(kFakes);
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    }
    void SetUp() override { LogCapture::Clear(); }
    // Resumes the event thread even when a test failed while it was stopped, so later tests do not
    // stall.
    void TearDown() override { qaxd_event_thread_resume(); }
};

// These count destructor calls so the tests can check that each one runs once. Tests reset them
// before use.
std::atomic<int> g_payload_frees {0}, g_result_frees {0};
void count_payload(void *p)
{
    g_payload_frees++;
    free(p);
}
void count_result(void *p)
{
    g_result_frees++;
    free(p);
}

TEST_F(EventRecordTest, AllocGivesZeroedRecordWithOneReference)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    qaxd_event_t zero;
    memset(&zero, 0, sizeof(zero));
    zero.ref_count = 1;
    // Comparing the whole record against a zeroed one proves that every field except the reference
    // count starts at zero.
    EXPECT_EQ(memcmp(ev, &zero, sizeof(zero)), 0);
    // release returns 0 once the record is gone and 1 while references remain; it does not return
    // the remaining count.
    EXPECT_EQ(qaxd_event_release(ev), 0);

    ev = qaxd_event_alloc(100);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->payload_size, 100u);
    EXPECT_EQ(ev->payload_destructor, nullptr);
    std::string zeros(100, '\0');
    EXPECT_EQ(memcmp(ev->payload, zeros.data(), 100), 0);
    EXPECT_EQ(qaxd_event_release(ev), 0); // plain free of the payload
    EXPECT_EQ(qaxd_event_release(nullptr), 0);
}

TEST_F(EventRecordTest, DestructorsRunOnceAtTheLastRelease)
{
    // Two retains bring the count to 3. Only the third release frees the record, and at that
    // moment each destructor runs exactly once.
    g_payload_frees = g_result_frees = 0;
    qaxd_event_t *ev = qaxd_event_alloc(8);
    ev->payload_destructor = count_payload;
    ev->result = malloc(4);
    ev->result_destructor = count_result;
    qaxd_event_retain(ev);
    qaxd_event_retain(ev);
    EXPECT_EQ(qaxd_event_release(ev), 1);
    EXPECT_EQ(qaxd_event_release(ev), 1);
    EXPECT_EQ(g_payload_frees + g_result_frees, 0);
    EXPECT_EQ(qaxd_event_release(ev), 0);
    EXPECT_EQ(g_payload_frees, 1);
    EXPECT_EQ(g_result_frees, 1);
}

TEST_F(EventRecordTest, QueuedRecordOutlivesTheSendersRelease)
{
    g_payload_frees = 0;
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    // The event thread is stopped so that the async send stays queued. The sleep then shows that
    // the sender's release did not free the payload.
    qaxd_event_thread_stop();
    qaxd_event_t *ev = qaxd_event_alloc(16);
    ev->to = 0x132000;
    ev->type = 0x132abc;
    ev->payload_destructor = count_payload;
    send_qaxd_event_async(ev);
    EXPECT_EQ(qaxd_event_release(ev), 1); // the queue still holds it
    usleep(50 * 1000);
    EXPECT_EQ(g_payload_frees, 0);
    qaxd_event_thread_resume();
    // After resume, the delivery drops the queue's reference and the payload destructor runs.
    // journal reports sync=0 for this send.
    ASSERT_TRUE(WaitFor([] { return g_payload_frees == 1; }));
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    auto got = journal.Find({{"ev", "recv"}, {"type", "0x00132abc"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("payload_size"), "16");
    EXPECT_EQ(got[0].at("sync"), "0");
}

TEST_F(EventRecordTest, CoreEventsReachTheCoreQueueOncePerSendWithTheirOwnReference)
{
    // The core queue must start empty, or the two pops below could return stale events.
    EXPECT_EQ(qaxd_core_queue_pop(1000), nullptr);
    g_payload_frees = 0;
    // An event addressed to the core goes onto the core queue once for each send, sync or async.
    // Each push holds its own reference, so the sender's release returns 1 and both pops return
    // the same record.
    qaxd_event_t *ev = qaxd_event_alloc(4);
    ev->to = QAXD_MODULE_CORE;
    ev->from = QAXD_MODULE_CORE;
    ev->type = QAXD_EVENT_CORE_EXIT;
    ev->payload_destructor = count_payload;
    send_qaxd_event_sync(ev);
    send_qaxd_event_async(ev);
    EXPECT_EQ(qaxd_event_release(ev), 1);

    qaxd_event_t *first = qaxd_core_queue_pop(5 * 1000 * 1000);
    qaxd_event_t *second = qaxd_core_queue_pop(5 * 1000 * 1000);
    EXPECT_EQ(first, ev);
    EXPECT_EQ(second, ev);
    // A third pop finds nothing: two sends give exactly two entries.
    EXPECT_EQ(qaxd_core_queue_pop(20 * 1000), nullptr);
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
    EXPECT_EQ(ev->type, QAXD_EVENT_CORE_EXIT);
    EXPECT_EQ(qaxd_event_release(first), 1);
    // The payload survives the first popped reference and is freed only when the second one is
    // released.
    EXPECT_EQ(g_payload_frees, 0);
    EXPECT_EQ(qaxd_event_release(second), 0);
    EXPECT_EQ(g_payload_frees, 1);
}

TEST_F(EventRecordTest, EverySendStampsTheNextSequenceNumberWrappingAt65536)
{
    // The target is known but not loaded, so every send completes at once and logs nothing. That
    // makes 65536 sends cheap.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x47d000; // known and not loaded: delivered nowhere, silently
    send_qaxd_event_sync(ev);
    uint16_t prev = ev->seq;
    bool wrapped = false;
    // Sending 65536 times on top of the first send guarantees that the 16-bit sequence passes
    // 65535 to 0 exactly once. Each send adds one, the send time never goes backwards and the
    // handle time never comes before the send time.
    for (int i = 0; i < 65536; i++) {
        uint64_t before = ev->send_time;
        send_qaxd_event_sync(ev);
        ASSERT_EQ(ev->seq, static_cast<uint16_t>(prev + 1));
        ASSERT_GE(ev->send_time, before);
        ASSERT_GE(ev->handle_time, ev->send_time);
        wrapped = wrapped || (prev == 65535 && ev->seq == 0);
        prev = ev->seq;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(ev->sync, 1u);
    qaxd_event_release(ev);
    EXPECT_TRUE(LogCapture::Lines().empty());
}

// --- the elastic resize rule on a pool of its own ---------------------------------

struct Gate {
    // Pool tasks block until open is set under the mutex. done counts the tasks that got through.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> done {0};
};

// Each pool thread stays blocked here, so items pushed beyond the thread count remain unprocessed
// and give the resize rule queued work to see.
void gated_task(gpointer, gpointer user)
{
    auto *g = static_cast<Gate *>(user);
    std::unique_lock<std::mutex> lock(g->m);
    g->cv.wait(lock, [g] { return g->open; });
    g->done++;
}

// Records one adjust call: its return code and the pool's maximum thread count afterwards. == and
// << let EXPECT_EQ compare and print whole vectors.
struct Step {
    int rc;
    int limit;
    bool operator==(const Step &o) const { return rc == o.rc && limit == o.limit; }
};
std::ostream &operator<<(std::ostream &os, const Step &s) { return os << "{" << s.rc << "," << s.limit << "}"; }

// Calls adjust repeatedly and records every step, including the one that returns stop_rc. The cap
// of 20 calls bounds a rule that never reaches stop_rc.
std::vector<Step> adjust_until(GThreadPool *pool, int min, int max, int stop_rc)
{
    std::vector<Step> steps;
    for (int i = 0; i < 20; i++) {
        int rc = qaxd_thread_pool_adjust(pool, min, max);
        steps.push_back({rc, static_cast<int>(g_thread_pool_get_max_threads(pool))});
        if (rc == stop_rc)
            break;
    }
    return steps;
}

TEST_F(EventRecordTest, ElasticPoolGrowsBy8WhileWorkIsQueuedAndShrinksBy8WhenIdle)
{
    // In these tables, 1 means the pool grew, 3 means it is at max with work still queued, 2 means
    // it shrank and 0 means it is idle at min. For 10..60, the pool starts at 8 and grows 16, 24 …
    // 56, then to 60 because the cap stops it, then returns 3. It shrinks 52 … 12, then to 10 at
    // the floor, then returns 0.
    struct Case {
        int min, max;
        std::vector<Step> grow, shrink;
    };
    const Case cases[] = {
        {8,
         64,
         {{1, 16}, {1, 24}, {1, 32}, {1, 40}, {1, 48}, {1, 56}, {1, 64}, {3, 64}},
         {{2, 56}, {2, 48}, {2, 40}, {2, 32}, {2, 24}, {2, 16}, {2, 8}, {0, 8}}},
        {10,
         60,
         {{1, 16}, {1, 24}, {1, 32}, {1, 40}, {1, 48}, {1, 56}, {1, 60}, {3, 60}},
         {{2, 52}, {2, 44}, {2, 36}, {2, 28}, {2, 20}, {2, 12}, {2, 10}, {0, 10}}},
    };
    // One gate per case, never reused: GLib's pool hands its end over through futexes the
    // thread sanitizer cannot see, so a reused gate would look like a race.
    static Gate gates[sizeof(cases) / sizeof(cases[0])];
    for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++) {
        const Case &c = cases[n];
        Gate &gate = gates[n];
        // The pool starts at 8 exclusive threads, which is why the first growth step in both cases
        // lands on 16.
        GThreadPool *pool = g_thread_pool_new(gated_task, &gate, 8, TRUE, nullptr);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(qaxd_thread_pool_adjust(pool, c.min, c.max), 0); // idle at or below min
        for (int i = 0; i < 200; i++)
            g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), nullptr);
        // All 8 threads block on the gate, so 192 of the 200 items stay queued. This backlog is
        // what makes adjust grow the pool.
        ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) == 192; }));
        EXPECT_EQ(adjust_until(pool, c.min, c.max, 3), c.grow) << c.min << ".." << c.max;
        {
            // open is set under the lock before notify_all, so no waiting thread can miss the
            // wakeup.
            std::lock_guard<std::mutex> lock(gate.m);
            gate.open = true;
        }
        gate.cv.notify_all();
        // Shrinking is checked only after all 200 tasks ran and the queue is empty, that is, when
        // the pool is idle.
        ASSERT_TRUE(WaitFor([&] { return gate.done == 200 && g_thread_pool_unprocessed(pool) == 0; }));
        EXPECT_EQ(adjust_until(pool, c.min, c.max, 0), c.shrink) << c.min << ".." << c.max;
        // With immediate FALSE and wait TRUE, GLib finishes any remaining work and joins the
        // threads before the gate goes out of scope.
        g_thread_pool_free(pool, FALSE, TRUE);
    }
}

// --- thread-pool mode ----------------------------------------------------------

struct ModeCase {
    // ini is the value of qaxd_thread_pool_mode_ini. expected is the mode after set_default.
    // from_config is what the config reader returns.
    const char *name;
    int ini;
    const char *file; // content of ./amgblcfg.xml, none = no file
    int expected;
    int from_config;
};

TEST_F(EventRecordTest, ModeComesFromTheIniThenTheStoredPolicyThenDefaultsTo1)
{
    // An ini value of 1 or 2 wins over the policy. An ini value of 3 falls through to the policy,
    // so "ini 3" yields 2. A policy value other than 1 or 2, a missing attribute, a different root
    // or broken XML all leave the default of 1. A second top-level element still lets the
    // AmGlobalConfig element be read.
    const ModeCase cases[] = {
        {"nothing", 0, nullptr, 1, 0},
        {"policy 2", 0, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2, 2},
        {"policy 1", 0, "<AmGlobalConfig threadPoolMode=\"1\" other=\"x\"><Sub/></AmGlobalConfig>", 1, 1},
        {"ini 2 over policy 1", 2, "<AmGlobalConfig threadPoolMode=\"1\"/>", 2, 1},
        {"ini 1 over policy 2", 1, "<AmGlobalConfig threadPoolMode=\"2\"/>", 1, 2},
        {"ini 3 is no setting", 3, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2, 2},
        {"policy 3", 0, "<AmGlobalConfig threadPoolMode=\"3\"/>", 1, 0},
        {"policy 0", 0, "<AmGlobalConfig threadPoolMode=\"0\"/>", 1, 0},
        {"policy -1", 0, "<AmGlobalConfig threadPoolMode=\"-1\"/>", 1, -1},
        {"not a number", 0, "<AmGlobalConfig threadPoolMode=\"two\"/>", 1, 0},
        {"no attribute", 0, "<AmGlobalConfig/>", 1, 0},
        {"other root", 0, "<Policy><AmGlobalConfig threadPoolMode=\"2\"/></Policy>", 1, 0},
        {"second top-level element", 0, "<Other/><AmGlobalConfig threadPoolMode=\"2\"/>", 2, 2},
        {"broken XML", 0, "<AmGlobalConfig threadPoolMode=\"2\"", 1, 0},
    };
    // The reader looks for ./amgblcfg.xml, so each case works in a fresh directory and the
    // original directory is restored at the end.
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    for (const auto &c : cases) {
        std::string dir = KzTempDir("mode");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        if (c.file)
            KzWriteFile(dir + "/amgblcfg.xml", c.file);
        LogCapture::Clear();
        qaxd_thread_pool_mode_ini = c.ini;
        // Starting from 7 proves that set_default writes the mode in every case rather than
        // leaving an earlier value.
        qaxd_thread_pool_mode = 7;
        EXPECT_EQ(qaxd_thread_pool_mode_get_from_config(), c.from_config) << c.name;
        qaxd_thread_pool_mode_set_default();
        EXPECT_EQ(qaxd_thread_pool_mode, c.expected) << c.name;
        // Broken XML logs a load failure instead of the mode line, so it is checked separately.
        if (c.file && strcmp(c.name, "broken XML") != 0) {
            EXPECT_TRUE(LogCapture::Contains("Thread pool mode from config is " + std::to_string(c.from_config)))
                << c.name;
        }
        if (strcmp(c.name, "broken XML") == 0) {
            EXPECT_TRUE(LogCapture::Contains("Failed to load ./amgblcfg.xml"));
        }
    }
    ASSERT_EQ(chdir(old_cwd), 0);
    // Restores the globals that later tests and other suites expect.
    qaxd_thread_pool_mode_ini = 0;
    qaxd_thread_pool_mode = 1;
}

TEST_F(EventRecordTest, PushedModeNeedsARestartOnlyWhenTheIniDoesNotPinIt)
{
    // An ini value of 1 or 2 pins the mode, so a pushed mode never counts as a change. With an ini
    // value of 0 or 3, only a pushed 1 or 2 that differs from the running mode counts. Pushed 0
    // and 3 never count.
    struct {
        int ini, running, pushed;
        bool changed;
    } cases[] = {
        {0, 1, 2, true},  {0, 1, 1, false}, {0, 2, 1, true},  {0, 1, 0, false},
        {0, 1, 3, false}, {2, 1, 2, false}, {1, 1, 2, false}, {3, 1, 2, true},
    };
    for (const auto &c : cases) {
        qaxd_thread_pool_mode_ini = c.ini;
        qaxd_thread_pool_mode = c.running;
        EXPECT_EQ(qaxd_thread_pool_mode_changed(c.pushed), c.changed) << c.ini << " " << c.running << " " << c.pushed;
    }
    qaxd_thread_pool_mode_ini = 0;
    qaxd_thread_pool_mode = 1;
    // valid accepts 0 but set refuses it: only 1 and 2 can be set.
    EXPECT_TRUE(qaxd_thread_pool_mode_valid(0));
    EXPECT_TRUE(qaxd_thread_pool_mode_valid(2));
    EXPECT_FALSE(qaxd_thread_pool_mode_valid(3));
    EXPECT_FALSE(qaxd_thread_pool_mode_set(0));
    EXPECT_TRUE(qaxd_thread_pool_mode_set(1));
    EXPECT_TRUE(qaxd_thread_pool_mode_set(2));
    EXPECT_FALSE(qaxd_thread_pool_mode_set(3));
}

} // namespace
