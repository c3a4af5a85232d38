// The walker's bound: with n scan threads, never more than 2n - 1 files of a task queued
// or in scan at once, whether the engine is slow (each scan held until the test lets it
// go, so the window fills and stays full) or fast (each scan answered at once, so files
// go through the hand-off as fast as it runs).
#include "kz_test_env.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_module_mgr.h"
#include "rtscan_util.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
bool g_hold = false; // scans wait for a release
int g_releases = 0;  // scans let go and not yet gone
int g_in_scan = 0, g_most_in_scan = 0, g_done = 0;
std::atomic<int> g_most_handed {0}; // most files queued or in scan, as the walker hands one over

void Scan(qaxd_event_t *)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_most_in_scan = std::max(g_most_in_scan, ++g_in_scan);
    g_cv.notify_all();
    g_cv.wait(lock, [] { return !g_hold || g_releases > 0; });
    if (g_hold)
        --g_releases;
    --g_in_scan;
    ++g_done;
    g_cv.notify_all();
}

void Handover(const char *, int files)
{
    int most = g_most_handed.load();
    while (files > most && !g_most_handed.compare_exchange_weak(most, files))
        ;
}

void Reset(bool hold)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hold = hold;
    g_releases = g_in_scan = g_most_in_scan = g_done = 0;
    g_most_handed = 0;
}

template <typename T>
T Locked(const T &value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return value;
}

// Jobs waiting in the executor's worker pool, from its metrics.
int Queued() { return RtMetrics().numOfQueuedTask; }

void SetUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    RtEnvOptions o;
    o.scan_probe = true;
    RtSetUp(o);
    SetScanProbe(Scan);
    auto *seam = reinterpret_cast<void (**)(const char *, int)>(RtscanSymbol("kza_rtscan_handover_seam"));
    ASSERT_NE(seam, nullptr);
    *seam = Handover;
}

} // namespace

TEST(RtscanBound, SlowEngineFillsTheWindowAndNeverPassesIt)
{
    SetUpOnce();
    std::string root = Tree("slow", 40);
    for (int n : {1, 3, 8}) {
        SCOPED_TRACE(n);
        SendGlobalConfig(n > 1, (uint32_t)n);
        Reset(true);
        OdsCmd cmd;
        cmd.vm = "vm-slow" + std::to_string(n);
        cmd.target_dir = root;
        struct LetGo { // whatever happens, no scan stays held
            ~LetGo()
            {
                std::lock_guard<std::mutex> lock(g_lock);
                g_hold = false;
                g_cv.notify_all();
            }
        } let_go;
        ASSERT_EQ(SendOds(QAXD_EVENT_COMMON_START_ODS, cmd).result.rc, 0);
        for (int step = 0; step < 6; ++step) {
            // Every worker holds a scan, the pool holds n - 1 more, and the walker waits
            // for the window: 2n - 1 files, none more however long the scans take.
            ASSERT_TRUE(WaitFor([&] { return Locked(g_in_scan) == n && Queued() >= n - 1; })) << step;
            EXPECT_EQ(Locked(g_in_scan) + Queued(), 2 * n - 1);
            EXPECT_EQ(g_most_handed.load(), 2 * n - 1);
            {
                std::lock_guard<std::mutex> lock(g_lock);
                ++g_releases;
                g_cv.notify_all();
            }
            ASSERT_TRUE(WaitFor([&] { return Locked(g_done) == step + 1; })) << step;
        }
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_hold = false;
            g_cv.notify_all();
        }
        ASSERT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 1, 30));
        OdsAnswer stop = SendOds(QAXD_EVENT_COMMON_STOP_ODS, cmd.vm);
        EXPECT_EQ(stop.result.files, 40u);
        EXPECT_EQ(Locked(g_done), 40);
        EXPECT_EQ(Locked(g_most_in_scan), n);
        EXPECT_EQ(g_most_handed.load(), 2 * n - 1);
        Reports::Install();
        SetScanProbe(Scan);
    }
}

TEST(RtscanBound, FastEngineNeverPassesTheWindow)
{
    SetUpOnce();
    const int files = 3000;
    std::string root = Tree("fast", files);
    // The last count is lower than the threads the pool has: the pool lets the extra ones
    // go as they come back, and the walk must not wait for them.
    for (int n : {1, 2, 8, 1}) {
        SCOPED_TRACE(n);
        SendGlobalConfig(n > 1, (uint32_t)n);
        Reset(false);
        OdsCmd cmd;
        cmd.vm = "vm-fast" + std::to_string(n);
        cmd.target_dir = root;
        TaskRun run = RunTask(cmd, 120);
        EXPECT_EQ(run.stop.result.files, (uint32_t)files);
        EXPECT_EQ(Locked(g_done), files);
        EXPECT_LE(Locked(g_most_in_scan), n);
        EXPECT_LE(g_most_handed.load(), 2 * n - 1);
        EXPECT_GE(g_most_handed.load(), 1);
        Reports::Install();
        SetScanProbe(Scan);
    }
}
