// Time, atomics, locks, buffers, profiling, fixed paths and the agent version.
#include "kz_fresh_process.h"
#include "kz_test_env.h"
#include "qaxd_agent_version.h"
#include "qaxd_atomic.h"
#include "qaxd_buffer.h"
#include "qaxd_lock.h"
#include "qaxd_prefix.h"
#include "qaxd_profiling.h"
#include "qaxd_time.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Each narrowing conversion drops the remainder instead of rounding. For example, 1999999 ns is
// 1.999999 ms but gives 1, and 1999999999 ns gives 1 s. The widening conversions multiply exactly.
TEST(Time, ConversionsTruncate)
{
    EXPECT_EQ(QAXDTimeNsToMs(2000000 - 1), 1u);
    EXPECT_EQ(QAXDTimeNsToSec(1999999999), 1u);
    EXPECT_EQ(QAXDTimeNsToUs(1999), 1u);
    EXPECT_EQ(QAXDTimeUsToMs(1999), 1u);
    EXPECT_EQ(QAXDTimeMsToNs(3), 3000000u);
    EXPECT_EQ(QAXDTimeSecToUs(2), 2000000u);
}

TEST(Time, DeadlineCarriesNanoseconds)
{
    struct {
        uint64_t us;
        time_t sec;
        long nsec;
    } cases[] = {
        {1500000, 12, 100000000}, // 10.6 s + 1.5 s
        {400000, 11, 0},          // exactly reaches the next second
        {0, 10, 600000000},
    };
    // The base time is 10.6 s. Adding 1500000 us makes 1100000000 ns, so one second carries and
    // the result is 12 s plus 100000000 ns. Adding 400000 us makes exactly 1000000000 ns, which
    // becomes 11 s and 0 ns, so tv_nsec stays below one second. Adding zero leaves the base
    // unchanged.
    struct timespec now = {10, 600000000};
    for (const auto &c : cases) {
        struct timespec ts;
        QAXDTimeAddUsTo(&ts, &now, c.us);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.us;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.us;
    }
    struct timespec real;
    // This variant starts from the current clock, so it is only checked loosely: nanoseconds stay
    // normalized and the seconds are within 2 of time().
    QAXDTimeUpdateAddAbsTimeWithUs(&real, 1000);
    EXPECT_LT(real.tv_nsec, 1000000000L);
    EXPECT_NEAR(static_cast<double>(real.tv_sec), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Atomics, CountFromManyThreads)
{
    // All 8 threads share these counters. Only the atomic calls make the totals exact: 8 × 10000
    // increments give 80000, and 8 × 10000 additions of 2 give 160000.
    volatile int64_t counter = 0;
    volatile uint32_t u = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                qaxd_atomic_increment_64(&counter);
                qaxd_atomic_add_u32(&u, 2);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(qaxd_atomic_read_64(&counter), 80000);
    EXPECT_EQ(qaxd_atomic_read_u32(&u), 160000u);
    // The decrement returns the new value, 80000 − 1.
    EXPECT_EQ(qaxd_atomic_decrement_64(&counter), 79999);
}

TEST(Lock, ScopeLockOverNullDoesNothingAndRealOneExcludes)
{
    {
        // A ScopeLock built over nullptr must be safe to construct and to destroy.
        ScopeLock none(nullptr);
    }
    LockMutex m;
    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                // Each increment is a read-modify-write. Without the mutex, the 4 threads would
                // lose updates and the total would fall below 40000.
                ScopeLock lock(&m);
                shared++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(shared, 40000);
}

TEST(Buffer, LastReleaseFreesAndUnreferencedStays)
{
    qaxd_buffer_t *b = qaxd_buffer_alloc(malloc(16));
    ASSERT_NE(b, nullptr);
    // Releasing a buffer whose count is still 0 does not free it, so b can still be read on the
    // next line.
    qaxd_buffer_release(b); // nobody added a reference: still alive
    EXPECT_EQ(b->ref, 0);
    // The test holds this one reference through the threaded loop. Each thread's addref/release
    // pair can then never take the count to zero, and it ends back at 1.
    qaxd_buffer_addref(b);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([b] {
            for (int i = 0; i < 1000; i++) {
                qaxd_buffer_addref(b);
                qaxd_buffer_release(b);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(b->ref, 1);
    qaxd_buffer_release(b); // freed here; LeakSanitizer checks the rest
    // Releasing nullptr must be a no-op.
    qaxd_buffer_release(nullptr);
}

TEST(Profiling, TotalsAndAverages)
{
    qaxd_profiling_t p;
    // The stored name is cut to 31 characters.
    profilingInit(&p, "a-name-that-is-longer-than-thirty-one-characters");
    EXPECT_EQ(strlen(p.name), 31u);
    // With no samples, the average is 0.
    EXPECT_EQ(profilingGetAverageTimeNS(&p), 0);
    // 1.999999999 s plus 0.000000002 s is 2.000000001 s, so the nanosecond field carries into the
    // seconds.
    profileTimeAdd(&p, {1, 999999999});
    profileTimeAdd(&p, {0, 2});
    EXPECT_EQ(p.total.sec, 2u);
    EXPECT_EQ(p.total.nsec, 1);
    p.start = {5, 900000000};
    p.stop = {6, 100000000};
    profilingTimeDiff(&p); // borrows a second: 0.2 s
    // Only profilingTimeDiff counts a sample. The two profileTimeAdd calls left count at 0.
    EXPECT_EQ(p.count, 1);
    // The total is 2.000000001 s plus 0.2 s, which is 2200000001 ns. With a count of 1, the
    // average equals the total.
    EXPECT_EQ(profilingGetEscapedTimeNS(&p), 2200000001u);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeNS(&p), 2200000001.0);
}

// The prefix reads KZ_ROOT once, when first asked: each layout is checked in a fresh process,
// so the environment and the paths of this one stay as KzTestRoot() made them.
TEST(Prefix, InstalledPathsWithoutRoot)
{
    KzExpectInFreshProcess([] {
        unsetenv("KZ_ROOT");
        QAXDPrefix *p = QAXDPrefix::GetInstance();
        // With no root set, the running mode is 0 and every path is the installed absolute one.
        EXPECT_EQ(p->GetRunningMode(), 0);
        EXPECT_EQ(p->GetLibDir(), "/opt/kz_agent/lib/");
        EXPECT_EQ(p->GetWorkDir(), "/var/opt/kz_agent/am/");
        EXPECT_EQ(p->GetAgentVersionFilePath(), "/var/opt/kz_agent/am/kz_agent.version");
        EXPECT_EQ(p->GetInitFile(), "/opt/kz_agent/kz_am.init");
        EXPECT_EQ(p->GetConfigIni(), "/var/opt/kz_agent/am/kz_am.ini");
        EXPECT_EQ(p->GetUnixSHMPath(), "/var/opt/kz_agent/am/kz_am.shm");
        EXPECT_EQ(p->GetProcExceptWildcardIni(), "/var/opt/kz_agent/am/proc_exception_wildcard.ini");
        EXPECT_EQ(p->GetAMCmdLine(), "/opt/kz_agent");
        EXPECT_EQ(p->GetBinDir(), "/opt/kz_agent/");
        // A directory given to GetLogFile gets /kz_am.log appended. nullptr falls back to the work
        // directory.
        EXPECT_EQ(p->GetLogFile("/tmp"), "/tmp/kz_am.log");
        EXPECT_EQ(p->GetLogFile(nullptr), "/var/opt/kz_agent/am/kz_am.log");
        EXPECT_EQ(p->GetProcessName(), "kz_am");
        EXPECT_EQ(p->GetQvhookFilename(), "qvhook.ko");
    });
}

TEST(Prefix, RootPrefixesEveryAbsolutePath)
{
    KzExpectInFreshProcess([] {
        // The doubled trailing slash in the root is not repeated in the joined paths, as the
        // expected /tmp/r/var/... shows.
        setenv("KZ_ROOT", "/tmp/r//", 1);
        QAXDPrefix *p = QAXDPrefix::GetInstance();
        EXPECT_EQ(p->GetWorkDir(), "/tmp/r/var/opt/kz_agent/am/");
        EXPECT_EQ(p->GetAMCmdLine(), "/tmp/r/opt/kz_agent");
        EXPECT_EQ(p->GetPidFile(), "/tmp/r/var/opt/kz_agent/am/kz_am.pid");
        EXPECT_EQ(p->GetAgentPidFilePath(), "/tmp/r/var/run/kz_agent.pid");
        EXPECT_EQ(p->GetContentKeyFile(), "/tmp/r/opt/kz_agent/content.key");
        EXPECT_EQ(p->GetBmhookFilename(), "bmhook.ko"); // a name, not a path
        // A relative log directory is returned as given, without the root.
        EXPECT_EQ(p->GetLogFile("logs"), "logs/kz_am.log");
    });
}

TEST(AgentVersion, ParsesSetsAndRejects)
{
    // Before anything sets it (other tests here do), the version is 0.0.0.0.
    KzExpectInFreshProcess([] {
        std::string text;
        uint32_t a, b, c, d;
        AgentVersion::GetInstance()->GetAgentFullVersionString(text);
        AgentVersion::GetInstance()->GetAgentVersionIntegers(a, b, c, d);
        EXPECT_EQ(text, "0.0.0.0");
        EXPECT_EQ(a + b + c + d, 0u);
    });

    KzTestRoot();
    AgentVersion *v = AgentVersion::GetInstance();
    std::string text;
    uint32_t a, b, c, d;

    EXPECT_TRUE(v->SetAgentVersion("20.0.1.917"));
    v->GetAgentVersionIntegers(a, b, c, d);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c, d}), std::vector<uint32_t>({20, 0, 1, 917}));
    EXPECT_FALSE(v->SetAgentVersion("20.0.1"));
    EXPECT_FALSE(v->SetAgentVersion(nullptr));
    v->GetAgentFullVersionString(text);
    EXPECT_EQ(text, "20.0.1.917");

    a = b = c = d = 7;
    // A failed parse sets all four outputs to 0, overwriting the 7s.
    EXPECT_FALSE(AgentVersion::TearDownVersionString("1.2.x.4", a, b, c, d));
    EXPECT_EQ(a + b + c + d, 0u);
    a = 7;
    EXPECT_FALSE(AgentVersion::TearDownVersionString(nullptr, a, b, c, d));
    EXPECT_EQ(a, 7u); // untouched on a missing text
    // Text after the fourth number is accepted.
    EXPECT_TRUE(AgentVersion::TearDownVersionString("1.2.3.4-beta", a, b, c, d));
}

TEST(AgentVersion, ReadsFileUpToWhiteSpaceOrNul)
{
    KzTestRoot();
    AgentVersion *v = AgentVersion::GetInstance();
    std::string path = QAXDPrefix::GetInstance()->GetAgentVersionFilePath();
    std::string text;

    unlink(path.c_str());
    // A missing version file makes the read fail.
    EXPECT_FALSE(v->ReadAgentVersionFromFile());

    // The 11 bytes include a NUL after the version, and reading stops there.
    KzWriteFile(path, std::string("12.5.0.123\0", 11));
    EXPECT_TRUE(v->ReadAgentVersionFromFile());
    v->GetAgentFullVersionString(text);
    EXPECT_EQ(text, "12.5.0.123");

    // Empty text, whitespace only, three fields and non-numeric text are each rejected.
    for (const char *bad : {"", "   \n", "12.5\n", "garbage"}) {
        KzWriteFile(path, bad);
        EXPECT_FALSE(v->ReadAgentVersionFromFile()) << bad;
    }
    KzWriteFile(path, "3.4.5.6 trailing words\n");
    EXPECT_TRUE(v->ReadAgentVersionFromFile());
    v->GetAgentFullVersionString(text);
    EXPECT_EQ(text, "3.4.5.6");
}
