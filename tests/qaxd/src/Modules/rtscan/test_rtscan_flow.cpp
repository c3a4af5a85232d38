// The flow of files between the walker, the worker pool and a listener: back-pressure,
// stop and pause during a walk, a listener slower than the task's final wait, and a tree
// that changes under the walker.
#include "kz_test_env.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_module_mgr.h"
#include "rtscan_util.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const uint32_t kStart = QAXD_EVENT_COMMON_START_ODS;
const uint32_t kPause = QAXD_EVENT_RTSCAN_PAUSE_ODS;
const uint32_t kResume = QAXD_EVENT_RTSCAN_RESUME_ODS;
const uint32_t kStop = QAXD_EVENT_COMMON_STOP_ODS;

size_t Requests(const Journal &journal, const std::string &vm)
{
    return journal.Find({{"ev", "request"}, {"uuid", vm}}).size();
}

// Most scan events inside the listener at once, from its recv and done lines.
int MostInListener(const Journal &journal)
{
    std::vector<std::pair<std::string, int>> points;
    for (const auto &l : journal.Find({{"mod", "rt_amscan"}, {"type", HexId(0x119005)}}))
        if (l.at("ev") == "recv" || l.at("ev") == "done")
            points.push_back({l.at("t"), l.at("ev") == "recv" ? 1 : -1});
    std::stable_sort(points.begin(), points.end(), [](const auto &a, const auto &b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    int now = 0, most = 0;
    for (const auto &p : points)
        most = std::max(most, now += p.second);
    return most;
}

} // namespace

TEST(RtscanFlow, BackPressureKeepsAtMostTwoNMinusOneFilesInFlight)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=20");
    RtSetUp(o);
    std::string root = Tree("bp", 40);
    struct Case {
        bool mt;
        uint32_t count;
        int n;
    } cases[] = {{false, 0, 1}, {true, 3, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        SendGlobalConfig(c.mt, c.count);
        Journal journal(ModuleEnv::Get().journal);
        journal.Mark();
        std::atomic<bool> done {false};
        std::atomic<int> most_queued {0};
        std::thread poller([&] {
            while (!done) {
                most_queued = std::max(most_queued.load(), RtMetrics().numOfQueuedTask);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        OdsCmd cmd;
        cmd.vm = "vm-bp" + std::to_string(c.n);
        cmd.target_dir = root;
        TaskRun run = RunTask(cmd, 60);
        done = true;
        poller.join();
        EXPECT_EQ(run.targets.size(), 40u);
        int in_listener = MostInListener(journal);
        // At most n in scan; queued and in scan together at most 2n - 1 (a slow pool
        // thread start may leave them all queued for a moment).
        EXPECT_LE(in_listener, c.n);
        EXPECT_LE(most_queued.load(), 2 * c.n - 1);
    }
}

TEST(RtscanFlow, StopMidWalkReportsAndSkipsQueuedFiles)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=300");
    RtSetUp(o);
    SendGlobalConfig(true, 2);
    std::string root = Tree("stop", 30);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    OdsCmd cmd;
    cmd.vm = "vm-stop";
    cmd.target_dir = root;
    LogCapture::Clear();
    ASSERT_EQ(SendOds(kStart, cmd).result.rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(journal, cmd.vm) >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return RtMetrics().numOfQueuedTask >= 1; }));
    OdsAnswer stop = SendOds(kStop, cmd.vm);
    EXPECT_EQ(stop.result.rc, 0);
    ASSERT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 1));
    EXPECT_TRUE(
        WaitFor([] { return LogCapture::Contains("Found task status is KZA_TASK_STOP, bypass this scan task."); }));
    // Two were in scan when STOP came; the queued one was skipped, none came after.
    EXPECT_LE(Requests(journal, cmd.vm), 2u);
    EXPECT_GE(stop.result.files, 3u);
    EXPECT_LT(stop.result.files, 30u);
}

TEST(RtscanFlow, ListenerSlowerThanTheFinalWaitLeavesALingeringTask)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=6500");
    RtSetUp(o);
    std::string root = Tree("slow", 1);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    OdsCmd cmd;
    cmd.vm = "vm-slow";
    cmd.target_dir = root;
    LogCapture::Clear();
    ASSERT_EQ(SendOds(kStart, cmd).result.rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(journal, cmd.vm) == 1; }));
    OdsAnswer stop = SendOds(kStop, cmd.vm);
    EXPECT_EQ(stop.result.rc, 0);
    EXPECT_EQ(stop.result.files, 1u);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN] Task traveler wait 5s, but still some worker not yet finish"));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN] task [vm-slow] can't be free because of refcnt 1."));
    EXPECT_EQ(RtMetrics().numOfBypassScan, 1);
    // The stopped task lingers for its file: commands for it are refused and touch nothing.
    for (uint32_t type : {kPause, kResume, kStop, kStart})
        EXPECT_EQ(SendOds(type, cmd).result.rc, -1) << std::hex << type;
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]task [vm-slow] already stopped, waiting for its queued files"));
    // Its last worker frees it; then the VM can be scanned again.
    ASSERT_TRUE(WaitFor([&] { return SendOds(kStart, cmd).result.rc == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 2, 30));
    EXPECT_EQ(SendOds(kStop, cmd.vm).result.rc, 0);
}

TEST(RtscanFlow, PauseHoldsTheWalkUntilResumeOrStop)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=100");
    RtSetUp(o);
    std::string root = Tree("pause", 20);
    Journal journal(ModuleEnv::Get().journal);
    // Resume lets it finish.
    journal.Mark();
    OdsCmd cmd;
    cmd.vm = "vm-pr";
    cmd.target_dir = root;
    LogCapture::Clear();
    ASSERT_EQ(SendOds(kStart, cmd).result.rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(journal, cmd.vm) >= 1; }));
    ASSERT_EQ(SendOds(kPause, cmd).result.rc, 0);
    size_t held = Requests(journal, cmd.vm);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(Requests(journal, cmd.vm), held + 1); // at most the one in flight
    ASSERT_EQ(SendOds(kResume, cmd).result.rc, 0);
    ASSERT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 1, 30));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN](singal) ODS state = 3"));
    EXPECT_EQ(SendOds(kStop, cmd.vm).result.files, 20u);

    // A STOP during the pause ends the walk at the gate's next time-out.
    journal.Mark();
    cmd.vm = "vm-ps";
    ASSERT_EQ(SendOds(kStart, cmd).result.rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(journal, cmd.vm) >= 1; }));
    ASSERT_EQ(SendOds(kPause, cmd).result.rc, 0);
    // Once the listener is idle the walker has handed over its last file and sits in the
    // pause gate.
    ASSERT_TRUE(WaitFor([&] {
        return journal.Find({{"ev", "recv"}, {"mod", "rt_amscan"}}).size() ==
               journal.Find({{"ev", "done"}, {"mod", "rt_amscan"}}).size();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    OdsAnswer stop = SendOds(kStop, cmd.vm);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(stop.result.rc, 0);
    EXPECT_LT(stop.result.files, 20u);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]BUG!!! (no singal) state = 0"));
}

TEST(RtscanFlow, TreeChangingUnderTheWalkNeverLeadsOutsideOrBlocks)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    RtSetUp(o);
    std::string root = KzTempDir("swap");
    std::string outside = KzTempDir("outside");
    MakeFile(outside + "/secret", "outside the tree");
    for (int i = 0; i < 20; ++i) {
        MakeFile(root + "/d/f" + std::to_string(i));
        MakeFile(root + "/e" + std::to_string(i) + "/g");
    }
    std::atomic<bool> stop {false};
    std::thread swapper([&] {
        unsigned n = 0;
        while (!stop) {
            int i = n++ % 20;
            std::string f = root + "/d/f" + std::to_string(i);
            std::string e = root + "/e" + std::to_string(i);
            // A file becomes a FIFO, a directory a link out of the tree; then both return.
            unlink(f.c_str());
            mkfifo(f.c_str(), 0600);
            rename(e.c_str(), (e + ".away").c_str());
            EXPECT_EQ(symlink(outside.c_str(), e.c_str()), 0);
            std::this_thread::yield();
            unlink(f.c_str());
            KzWriteFile(f, "x");
            unlink(e.c_str());
            rename((e + ".away").c_str(), e.c_str());
        }
    });
    for (int round = 0; round < 8; ++round) {
        OdsCmd cmd;
        cmd.vm = "vm-swap" + std::to_string(round);
        cmd.target_dir = root;
        TaskRun run = RunTask(cmd, 30);
        EXPECT_EQ(run.stop.result.rc, 0);
        EXPECT_STREQ(run.finished.status.uuid, cmd.vm.c_str()); // the walk ended and reported
        for (const auto &t : run.targets) {
            EXPECT_EQ(t.compare(0, root.size() + 1, root + "/"), 0) << t;
            EXPECT_EQ(t.find("secret"), std::string::npos) << t;
        }
        for (const auto &rq : run.requests)
            EXPECT_EQ(rq.at("read_rc"), "0");
    }
    stop = true;
    swapper.join();
}

TEST(RtscanFlow, ThrottlingOnlyWithOneWorker)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("cpu_limit=90,sleep_ms_119005=110");
    RtSetUp(o);
    // Every CPU reading is 90 ms further on: each decision past the 100 ms window sleeps
    // 90 * (100 - 90) / 90 = 10 ms.
    static std::atomic<uint32_t> cpu {1000};
    auto **seam = static_cast<uint32_t (**)(void)>(RtscanSymbol("get_cpu_time"));
    ASSERT_NE(seam, nullptr);
    *seam = [] { return cpu.fetch_add(90); };
    std::string root = Tree("cpu", 4);
    struct Case {
        bool mt;
        bool sleeps;
    } cases[] = {{false, true}, {true, false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mt);
        SendGlobalConfig(c.mt, 2);
        OdsCmd cmd;
        cmd.vm = "vm-cpu" + std::to_string(n++);
        cmd.target_dir = root;
        LogCapture::Clear();
        TaskRun run = RunTask(cmd);
        EXPECT_EQ(run.stop.result.files, 4u);
        EXPECT_TRUE(LogCapture::Contains("SetCPULimit 100 -> 90"));
        // The task thread's last CPU line, after its report: the milliseconds slept.
        std::string last;
        ASSERT_TRUE(WaitFor([&] {
            for (const auto &l : LogCapture::Lines())
                if (l.find("ODS CPU:90% file:4 ") != std::string::npos)
                    last = l;
            return !last.empty();
        }));
        size_t at = last.find("Sleep: ");
        ASSERT_NE(at, std::string::npos);
        int slept = atoi(last.c_str() + at + 7);
        if (c.sleeps)
            EXPECT_GT(slept, 0);
        else
            EXPECT_EQ(slept, 0);
    }
}

TEST(RtscanFlow, UnloadDuringAPausedWalkEndsTheTaskFirst)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=50");
    RtSetUp(o);
    SendGlobalConfig(true, 2);
    std::string root = Tree("unload", 50);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    OdsCmd cmd;
    cmd.vm = "vm-unload";
    cmd.target_dir = root;
    ASSERT_EQ(SendOds(kStart, cmd).result.rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(journal, cmd.vm) >= 2; }));
    ASSERT_EQ(SendOds(kPause, cmd).result.rc, 0);
    LogCapture::Clear();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> none;
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none); // the executor goes
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(kRtscan));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]rtscan module is released"));
    EXPECT_LT(Requests(journal, cmd.vm), 50u);
}
