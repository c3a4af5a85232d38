// The health-check engine and the fail-open monitor inside this process: registration,
// the fail-open mask and its file, the health-check thread's wake-ups and stop, and the
// monitor's three-failure rule and recovery. Each test uses service IDs of its own, so
// the tests also pass one after another in one process (the engine is a singleton).
#include "hc_engine.h"
#include "hc_monitor_thread.h"
#include "kz_test_env.h"
#include "log_capture.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs once around the whole test program, SetUp before the first test and TearDown after the
// last, so every test shares one working directory and one engine instance.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        KzTestRoot();
        // The engine keeps "health_state" in the working directory.
        ASSERT_EQ(0, chdir(KzTempDir("hc_engine").c_str()));
    }
    // Stops the health-check thread in case a failed test left it running. The thread tests show
    // that stopping an engine that is not running returns 0.
    void TearDown() override { FiniHCEngine(); }
};

// The pointer exists only so that the registration runs during static initialization, before the
// tests start. gtest owns and deletes the Env object.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Polls done about once a millisecond until it returns true or the limit passes. With the default
// 10000ms, a condition that never holds costs about ten seconds and yields false, which callers
// turn into a failed assertion instead of a hang.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10000ms)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs f on another thread; false when it has not returned within the limit (the
// thread is then left behind: the test has failed anyway).
template <typename F>
bool ReturnsWithin(F f, std::chrono::milliseconds limit)
{
    // The task sits in a shared_ptr that the detached thread also holds, so it stays alive when
    // the caller gives up and returns while f is still running.
    auto task = std::make_shared<std::packaged_task<void()>>(f);
    std::future<void> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

// Decoded view of the state file. When the file does not exist, present stays false and every
// other field stays zero.
struct StateFile {
    bool present = false;
    size_t size = 0;
    uint32_t count = 0;
    uint8_t states[2] = {0, 0};
    // Bytes 6 to 9 of the file, in host byte order: the mask compared with GetFailOpenMask.
    uint32_t mask = 0;
    unsigned mode = 0;
};

StateFile ReadStateFile()
{
    StateFile f;
    struct stat st;
    if (stat(HC_STATE_FILE, &st) != 0)
        return f;
    std::string bytes = KzReadFile(HC_STATE_FILE);
    f.present = true;
    f.size = bytes.size();
    // Keeps only the permission bits, so a file private to its owner reads as 0600.
    f.mode = st.st_mode & 0777;
    // A file of any size other than 10 leaves count, states and mask at zero, while present and
    // size still report what was found.
    if (bytes.size() == 10) {
        memcpy(&f.count, bytes.data(), 4);
        memcpy(f.states, bytes.data() + 4, 2);
        memcpy(&f.mask, bytes.data() + 6, 4);
    }
    return f;
}

// Files other than the state file that a writer left behind.
int LeftoverFiles()
{
    int n = 0;
    DIR *d = opendir(".");
    // Counts entries named HC_STATE_FILE followed by a dot. Comparing one character past the name
    // keeps the state file itself out of the count. If opendir fails, the loop body never runs and
    // the result is 0.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strncmp(e->d_name, HC_STATE_FILE ".", strlen(HC_STATE_FILE) + 1) == 0)
            n++;
    if (d)
        closedir(d);
    return n;
}

// A service check that the test can hold inside the check.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    // Counts checks that reached Pass, while calls counts those that got through, so entered minus
    // calls is the number held at the gate.
    int entered = 0;
    int calls = 0;
    bool healthy = true;

    // entered is raised and announced before waiting, so WaitEntered sees a check stuck behind a
    // closed gate. calls grows only after the gate lets it through.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m);
        entered++;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        calls++;
        cv.notify_all();
    }
    // No notify is needed, because closing the gate makes no waiter's condition true.
    void Close()
    {
        std::lock_guard<std::mutex> lock(m);
        open = false;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool WaitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return entered >= n; });
    }
    bool WaitCalls(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return calls >= n; });
    }
    int Entered()
    {
        std::lock_guard<std::mutex> lock(m);
        return entered;
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

// Shared by every test that uses GateCheck, so each test takes a snapshot of Entered or Calls
// first and checks only the change.
Gate g_gate;

// Check routine handed to InitHCSrvData. It blocks while the gate is closed, then stores
// g_gate.healthy in the record under the gate's mutex, which Pass has already released.
void *GateCheck(void *service)
{
    g_gate.Pass();
    hc_srv_data_t *rec = HCSrvDataFromService(service);
    std::lock_guard<std::mutex> lock(g_gate.m);
    rec->healthy = g_gate.healthy;
    return nullptr;
}

std::atomic<int> g_checkA {0}, g_checkB {0};
void *CheckA(void *service)
{
    g_checkA++;
    HCSrvDataFromService(service)->healthy = true;
    return nullptr;
}
void *CheckB(void *service)
{
    g_checkB++;
    HCSrvDataFromService(service)->healthy = true;
    return nullptr;
}

// ------------------------------------------------------------------ registration

TEST(HCEngineRegistration, DuplicateServiceAndUnknownCategoryAreRefused)
{
    HCEngine *engine = HCEngine::GetInstance();
    HCEngine::InitHCSrvData(0, 0, nullptr, CheckA, nullptr); // ignored, no crash

    hc_srv_data_t a, b, c;
    // Filling the record with 0xff first shows that InitHCSrvData sets each field checked below
    // itself, rather than finding zeroed memory.
    memset(&a, 0xff, sizeof(a));
    HCEngine::InitHCSrvData(0, 20, &a, CheckA, nullptr);
    EXPECT_EQ(20u, a.service);
    EXPECT_EQ(0u, a.type);
    EXPECT_FALSE(a.healthy);
    EXPECT_EQ(nullptr, a.errorString);
    EXPECT_EQ(nullptr, a.should_run_hc);
    HCEngine::InitHCSrvData(0, 20, &b, CheckB, nullptr);
    HCEngine::InitHCSrvData(7, 21, &c, CheckB, nullptr);

    EXPECT_TRUE(engine->RegisterSrv(&a));
    EXPECT_FALSE(engine->RegisterSrv(&b)); // same service ID
    EXPECT_FALSE(engine->RegisterSrv(&c)); // no category 7
    EXPECT_FALSE(engine->RegisterSrv(nullptr));

    // The counters are compared right after the engine's own DoHealthCheck, so its run is expected
    // to be finished when the call returns.
    int a0 = g_checkA, b0 = g_checkB;
    engine->DoHealthCheck();
    EXPECT_EQ(a0 + 1, g_checkA.load()); // the first record stays registered
    EXPECT_EQ(b0, g_checkB.load());

    engine->UnregisterSrv(&b); // not in the list: only the (shared) bit goes
    engine->UnregisterSrv(&a);
    engine->DoHealthCheck();
    EXPECT_EQ(a0 + 1, g_checkA.load());
    // ID 20 is free again after a was unregistered, so b, refused earlier, now registers.
    EXPECT_TRUE(engine->RegisterSrv(&b));
    engine->UnregisterSrv(&b);
}

// ------------------------------------------------------------------ fail-open mask and file

TEST(HCEngineFailOpen, OneWritePerChangeIntoAPrivateFile)
{
    LogCapture log;
    HCEngine *engine = HCEngine::GetInstance();
    engine->UpdateServiceFailOpenState(2, true);
    engine->UpdateServiceFailOpenState(2, true);
    // The second call with the same value changes nothing, so the update and the file write are
    // each logged once.
    EXPECT_EQ(1, log.Count("[HealthCheck] Update service failopen state to 0x"));
    EXPECT_EQ(1, log.Count("[HealthCheck] Write services fail-oepn state: 0x"));
    EXPECT_TRUE(engine->GetFailOpenMask() & 0x4);

    StateFile f = ReadStateFile();
    ASSERT_TRUE(f.present);
    EXPECT_EQ(10u, f.size);
    EXPECT_EQ(2u, f.count);
    EXPECT_EQ(engine->GetFailOpenMask(), f.mask);
    EXPECT_EQ(0600u, f.mode);
    EXPECT_EQ(0, LeftoverFiles());

    // Service IDs name bits by their low five bits.
    engine->UpdateServiceFailOpenState(2 + 32, false);
    // 34 & 31 = 2, so clearing service 34 clears the same 0x4 bit as service 2, in memory and in
    // the file.
    EXPECT_FALSE(engine->GetFailOpenMask() & 0x4);
    EXPECT_FALSE(ReadStateFile().mask & 0x4);
    engine->UpdateServiceFailOpenState(2, false);
    // Bit 0x4 is already clear, so this call writes nothing. The count stays at two: the set, then
    // the clear through service 34.
    EXPECT_EQ(2, log.Count("[HealthCheck] Write services fail-oepn state: 0x"));
}

TEST(HCEngineFailOpen, FileNeverEndsOlderThanMemory)
{
    // In each round every thread changes its own bit at the same moment; once they
    // are done, the file must hold the newest mask whichever writer came last.
    HCEngine *engine = HCEngine::GetInstance();
    // The threads own service IDs 10 to 21. all = 0xfff << 10 covers exactly their bits, which
    // keeps other tests' bits out of the comparison.
    const int kThreads = 12, kRounds = 600;
    const uint32_t all = ((1u << kThreads) - 1) << 10;
    std::mutex m;
    std::condition_variable cv;
    // round starts at -1 so that no thread begins before the main thread opens round 0. done
    // counts finished updates over all rounds.
    int round = -1, done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Example: for r = 1, thread 5 (binary 101) has bit 1 clear and turns its bit off; for
            // r = 2 it turns it on. So most rounds change several bits at once.
            for (int r = 0; r < kRounds; r++) {
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return round >= r; });
                }
                // Round r sets the bits of the threads whose number has bit (r % 4) set.
                engine->UpdateServiceFailOpenState(10 + t, ((t >> (r % 4)) & 1) != 0);
                std::lock_guard<std::mutex> lock(m);
                done++;
                cv.notify_all();
            }
        });
    int stale = 0;
    for (int r = 0; r < kRounds; r++) {
        std::unique_lock<std::mutex> lock(m);
        round = r;
        cv.notify_all();
        // Waits until all 12 updates of round r are in, that is done = (r + 1) * 12. The threads
        // are then blocked waiting for round r + 1, so nothing writes while the file is read.
        cv.wait(lock, [&] { return done == (r + 1) * kThreads; });
        lock.unlock();
        if ((ReadStateFile().mask & all) != (engine->GetFailOpenMask() & all))
            stale++;
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, stale) << "rounds whose file held an older mask than memory";
    EXPECT_EQ(0, LeftoverFiles());
    // The engine outlives this test, so its bits are cleared again, and the file must show them
    // clear.
    for (int t = 0; t < kThreads; t++)
        engine->UpdateServiceFailOpenState(10 + t, false);
    EXPECT_EQ(0u, ReadStateFile().mask & all);
}

// ------------------------------------------------------------------ health-check thread

TEST(HCEngineThread, RequestRightAfterStartIsServedAndStopIsPrompt)
{
    HCEngine *engine = HCEngine::GetInstance();
    hc_srv_data_t rec;
    HCEngine::InitHCSrvData(0, 22, &rec, GateCheck, nullptr);
    ASSERT_TRUE(engine->RegisterSrv(&rec));
    for (int i = 0; i < 30; i++) {
        int before = g_gate.Calls();
        ASSERT_EQ(0, InitHCEngine());
        // The thread may not be waiting yet: the request must still be served.
        DoHealthCheck();
        ASSERT_TRUE(g_gate.WaitCalls(before + 1)) << "request lost in round " << i;
        ASSERT_TRUE(WaitFor([&] { return !engine->IsDoHCThreadDoing(); }));
        // ReturnsWithin turns a stop that hangs into one failed round instead of a blocked suite.
        ASSERT_TRUE(ReturnsWithin([] { FiniHCEngine(); }, 10000ms)) << "round " << i;
    }
    engine->UnregisterSrv(&rec);
}

TEST(HCEngineThread, StopRightAfterARequestNeverHangs)
{
    HCEngine *engine = HCEngine::GetInstance();
    hc_srv_data_t rec;
    HCEngine::InitHCSrvData(0, 23, &rec, GateCheck, nullptr);
    ASSERT_TRUE(engine->RegisterSrv(&rec));
    // The stop follows the request at once, whether or not the run has started or finished. Only
    // that the stop returns is checked.
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(0, InitHCEngine());
        DoHealthCheck();
        ASSERT_TRUE(ReturnsWithin([] { FiniHCEngine(); }, 10000ms)) << "round " << i;
    }
    // Stopping twice, or without a start, is harmless.
    EXPECT_EQ(0, FiniHCEngine());
    engine->UnregisterSrv(&rec);
}

TEST(HCEngineThread, RequestDuringARunIsRefusedNotQueued)
{
    LogCapture log;
    HCEngine *engine = HCEngine::GetInstance();
    hc_srv_data_t rec;
    HCEngine::InitHCSrvData(0, 24, &rec, GateCheck, nullptr);
    ASSERT_TRUE(engine->RegisterSrv(&rec));
    ASSERT_EQ(0, InitHCEngine());
    int entered = g_gate.Entered(), calls = g_gate.Calls();
    // With the gate closed, the next run stops inside GateCheck and keeps the thread busy for as
    // long as the test needs.
    g_gate.Close();
    DoHealthCheck();
    // Only once the check has entered is the thread known to be busy, so the two requests below
    // meet a running check.
    ASSERT_TRUE(g_gate.WaitEntered(entered + 1));
    EXPECT_TRUE(engine->IsDoHCThreadDoing());
    DoHealthCheck();
    DoHealthCheck();
    EXPECT_EQ(2, log.Count("[HealthCheck] Doing health check now, give up"));

    // The record cannot go while its check runs: unregistering waits for the run.
    std::atomic<bool> unregistered {false};
    std::thread unreg([&] {
        engine->UnregisterSrv(&rec);
        unregistered = true;
    });
    // A 100ms pause: if UnregisterSrv did not wait for the run, it would have returned by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(unregistered.load());
    g_gate.Open();
    unreg.join();
    ASSERT_TRUE(WaitFor([&] { return !engine->IsDoHCThreadDoing(); }));
    // This pause gives any queued request time to run. calls + 1 shows that only the held run took
    // place.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls + 1, g_gate.Calls());
    EXPECT_EQ(0, FiniHCEngine());
    EXPECT_EQ(1, log.Count("Create DOHCThread successfully"));
}

// ------------------------------------------------------------------ monitor thread

struct Recovery {
    std::mutex m;
    std::condition_variable cv;
    bool result = false;
    // While true, a callback blocks inside RecoveryCallback.
    bool hold = false;
    int calls = 0;
    int running = 0;
};
Recovery g_rec;

// Announces itself through running before waiting on hold, so WaitRecoveryRunning can see a held
// callback. calls is raised and result is read after the release, both under the mutex.
bool RecoveryCallback()
{
    std::unique_lock<std::mutex> lock(g_rec.m);
    g_rec.running++;
    g_rec.cv.notify_all();
    g_rec.cv.wait(lock, [] { return !g_rec.hold; });
    g_rec.running--;
    g_rec.calls++;
    g_rec.cv.notify_all();
    return g_rec.result;
}

void SetRecovery(bool result, bool hold)
{
    std::lock_guard<std::mutex> lock(g_rec.m);
    g_rec.result = result;
    g_rec.hold = hold;
}

int RecoveryCalls()
{
    std::lock_guard<std::mutex> lock(g_rec.m);
    return g_rec.calls;
}

bool WaitRecoveryRunning()
{
    std::unique_lock<std::mutex> lock(g_rec.m);
    return g_rec.cv.wait_for(lock, 10s, [] { return g_rec.running > 0; });
}

bool WaitRecoveryCalls(int n)
{
    std::unique_lock<std::mutex> lock(g_rec.m);
    return g_rec.cv.wait_for(lock, 10s, [&] { return g_rec.calls >= n; });
}

TEST(HCMonitor, ThirdFailureTurnsFailOpenOn)
{
    LogCapture log;
    HCEngine *engine = HCEngine::GetInstance();
    // This monitor is never started, so failure counting and status updates run directly on the
    // test thread. Service 5 owns bit 1 << 5.
    HCMonitorThread mt;
    mt.m_name = "PluvexEngineMT";
    mt.m_serviceID = 5;
    EXPECT_EQ(3, HCMonitorThread::TriggerFailOpenCount);

    mt.IncreaseFailureCount();
    mt.IncreaseFailureCount();
    // Successes in between do not reset the count.
    for (int i = 0; i < 10; i++)
        mt.UpdateMonitorStatus(true);
    EXPECT_FALSE(mt.IsFailOpened());
    EXPECT_EQ(2, mt.GetFailureCount());
    EXPECT_FALSE(engine->GetFailOpenMask() & (1u << 5));

    // The third failure reaches TriggerFailOpenCount = 3, so the monitor fail-opens and the bit is
    // set in memory and in the file.
    mt.IncreaseFailureCount();
    EXPECT_TRUE(mt.IsFailOpened());
    EXPECT_TRUE(engine->GetFailOpenMask() & (1u << 5));
    EXPECT_TRUE(ReadStateFile().mask & (1u << 5));
    EXPECT_EQ(1, log.Count("[MT] PluvexEngineMT: Turn ON Fail-Open mode"));

    // Failures while fail-opened change nothing.
    mt.IncreaseFailureCount();
    mt.IncreaseFailureCount();
    EXPECT_EQ(3, mt.GetFailureCount());
    EXPECT_EQ(1, log.Count("Turn ON Fail-Open mode"));
    mt.UpdateMonitorStatus(false);
    EXPECT_TRUE(mt.IsFailOpened());

    // A success while fail-opened leaves fail-open, resets the count to 0 and clears bit 5. A
    // failed status, just above, did not.
    mt.UpdateMonitorStatus(true);
    EXPECT_FALSE(mt.IsFailOpened());
    EXPECT_EQ(0, mt.GetFailureCount());
    EXPECT_FALSE(engine->GetFailOpenMask() & (1u << 5));
}

TEST(HCMonitor, RecoveryThroughTheMonitorThread)
{
    LogCapture log;
    HCEngine *engine = HCEngine::GetInstance();
    HCMonitorThread mt;
    mt.m_name = "RecoveryMT";
    mt.m_serviceID = 6;
    mt.m_callback = RecoveryCallback;
    int calls = RecoveryCalls();
    SetRecovery(false, false);
    ASSERT_TRUE(mt.ThreadStart());
    EXPECT_EQ(1, log.Count("[MT] RecoveryMT: Monitor thread started"));
    for (int i = 0; i < 3; i++)
        mt.IncreaseFailureCount();
    ASSERT_TRUE(mt.IsFailOpened());

    // The server is still away: the check fails, fail-open stays.
    mt.SendSignal();
    ASSERT_TRUE(WaitRecoveryCalls(calls + 1));
    // Waiting until checking ends makes sure the thread has handled the false result before
    // IsFailOpened is read.
    ASSERT_TRUE(WaitFor([&] { return !mt.IsChecking(); }));
    EXPECT_TRUE(mt.IsFailOpened());

    // The server is back: the next request switches fail-open off, once.
    int writes = log.Count("Write services fail-oepn state");
    SetRecovery(true, false);
    mt.SendSignal();
    ASSERT_TRUE(WaitFor([&] { return !mt.IsFailOpened(); }));
    ASSERT_TRUE(WaitFor([&] { return !mt.IsChecking(); }));
    EXPECT_EQ(0, mt.GetFailureCount());
    EXPECT_FALSE(engine->GetFailOpenMask() & (1u << 6));
    EXPECT_FALSE(ReadStateFile().mask & (1u << 6));
    EXPECT_EQ(1, log.Count("[MT] RecoveryMT: Turn OFF Fail-Open mode"));
    EXPECT_EQ(writes + 1, log.Count("Write services fail-oepn state"));
    EXPECT_GE(log.Count("[MT] RecoveryMT: Receive signal"), 2);

    // A successful check while not fail-opened changes nothing.
    mt.SendSignal();
    // calls + 3 is the third callback of this test, after the failing one and the succeeding one.
    ASSERT_TRUE(WaitRecoveryCalls(calls + 3));
    ASSERT_TRUE(WaitFor([&] { return !mt.IsChecking(); }));
    EXPECT_EQ(1, log.Count("Turn OFF Fail-Open mode"));
    mt.ThreadStop();
    EXPECT_EQ(1, log.Count("[MT] RecoveryMT: Monitor thread stopped"));
}

TEST(HCMonitor, SignalWhileCheckingIsDropped)
{
    LogCapture log;
    HCMonitorThread mt;
    mt.m_name = "BusyMT";
    mt.m_serviceID = 7;
    mt.m_callback = RecoveryCallback;
    int calls = RecoveryCalls();
    SetRecovery(false, true);
    ASSERT_TRUE(mt.ThreadStart());
    mt.SendSignal();
    // Once the callback is running, the monitor is known to be checking, so the next two signals
    // meet a busy thread.
    ASSERT_TRUE(WaitRecoveryRunning());
    EXPECT_TRUE(mt.IsChecking());
    mt.SendSignal();
    mt.SendSignal();
    EXPECT_EQ(2, log.Count("[MT] BusyMT: Doing monitor checking, give up"));
    SetRecovery(false, false);
    g_rec.cv.notify_all();
    ASSERT_TRUE(WaitRecoveryCalls(calls + 1));
    ASSERT_TRUE(WaitFor([&] { return !mt.IsChecking(); }));
    // This pause gives a queued signal time to start a second check. calls + 1 shows that none
    // did.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls + 1, RecoveryCalls()); // no second check was queued
    mt.ThreadStop();
}

TEST(HCMonitor, StopIsCooperativeAndRequestsAreNotLost)
{
    LogCapture log;
    {
        HCMonitorThread idle;
        idle.ThreadStop(); // never started: nothing happens
        EXPECT_EQ(0, log.Count("Canceling monitor thread"));
    }

    HCMonitorThread mt;
    mt.m_name = "StopMT";
    mt.m_serviceID = 8;
    mt.m_callback = RecoveryCallback;
    SetRecovery(false, false);
    // Each round waits for the callback before stopping, and its signal goes out right after
    // ThreadStart, possibly before the thread is waiting.
    for (int i = 0; i < 50; i++) {
        int calls = RecoveryCalls();
        ASSERT_TRUE(mt.ThreadStart());
        // Sent before the thread may be waiting: still served.
        mt.SendSignal();
        ASSERT_TRUE(WaitRecoveryCalls(calls + 1)) << "request lost in round " << i;
        ASSERT_TRUE(ReturnsWithin([&] { mt.ThreadStop(); }, 10000ms)) << "round " << i;
    }
    // These rounds stop right after the signal without waiting for the callback. Only that the
    // stop returns within ten seconds is checked.
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(mt.ThreadStart());
        mt.SendSignal();
        ASSERT_TRUE(ReturnsWithin([&] { mt.ThreadStop(); }, 10000ms)) << "round " << i;
    }

    // A check under way finishes before the thread ends.
    SetRecovery(false, true);
    ASSERT_TRUE(mt.ThreadStart());
    int calls = RecoveryCalls();
    mt.SendSignal();
    ASSERT_TRUE(WaitRecoveryRunning());
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        mt.ThreadStop();
        stopped = true;
    });
    std::this_thread::sleep_for(100ms);
    // The stop has not returned after 100ms, so ThreadStop waits for the held check, which then
    // completes as the only callback.
    EXPECT_FALSE(stopped.load());
    SetRecovery(false, false);
    g_rec.cv.notify_all();
    stopper.join();
    EXPECT_EQ(calls + 1, RecoveryCalls());
}

} // namespace
