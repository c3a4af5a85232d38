// The engine's support layer: settings file, logger, profiling, locks, keys and nodes,
// and the file type cache.
#include "kz_test_env.h"
#include "kzinv_cache_node.h"
#include "kzinv_config.h"
#include "kzinv_fakes.h"
#include "kzinv_filetype_cache.h"
#include "kzinv_lock.h"
#include "kzinv_lru_cache.h"
#include <cerrno>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <unistd.h>

// Link-time seam: the engine's lock calls go through here (the test links with
// --wrap=pthread_mutex_lock).
static std::atomic<int> g_lockFailure {0};
extern "C" int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
// While g_lockFailure is nonzero every call through the wrapped symbol returns that code without
// locking the mutex; storing 0 restores real locking.
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex)
{
    int failure = g_lockFailure.load();
    if (failure)
        return failure;
    return __real_pthread_mutex_lock(mutex);
}

namespace {

class SupportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Install and Clear run for every test so counts start from zero; debug level lets every
        // engine line reach the capture.
        EngineLog::Get().Install();
        EngineLog::Get().Clear();
        KZINV_LOG_BASE::LogEnable = true;
        KZINV_LOG_BASE::LogLevel = KZINV_LOG_DEBUG;
        KZINV_Profiling::EnableProfiling = false;
    }
    void TearDown() override
    {
        // Leaves logging on at info level and profiling off, whatever a test changed.
        KZINV_LOG_BASE::LogEnable = true;
        KZINV_LOG_BASE::LogLevel = KZINV_LOG_INFO;
        KZINV_Profiling::EnableProfiling = false;
    }
    // Only info-level lines, so config cases compare exactly the "Set config" messages and ignore
    // debug output.
    std::vector<std::string> Infos()
    {
        std::vector<std::string> out;
        for (const auto &line : EngineLog::Get().Lines())
            if (line.level == KZINV_LOG_INFO)
                out.push_back(line.message);
        return out;
    }
};

// ---- settings file ----

struct ConfigCase {
    const char *name;
    // Expected state after the read: the three logger and profiling globals, the LRUCache
    // singleton capacity, and the info lines in order.
    const char *text; // nullptr: no file
    bool logEnable;
    uint32_t logLevel;
    bool profiling;
    unsigned capacity;
    std::vector<std::string> infos;
};

TEST_F(SupportTest, SettingsFileCases)
{
    // A 300-character comment line ('#' plus 299 'x'); the case expects LogLevel=2 before it
    // applied and ProfilingEnable after it ignored.
    const std::string longComment = "#" + std::string(299, 'x');
    const std::string longCase = "LogLevel=2\n" + longComment + "\nProfilingEnable=1\n";
    // The table expects a setting only for "key = value" with optional spaces and an optional
    // trailing # comment; a third token, a missing '=', booleans other than 0 or 1, and CRLF ends
    // all leave defaults. Repeated keys apply the last value once, and a new LogLevel of 2 or
    // LogEnable=0 suppresses the setting's own info line.
    const std::vector<ConfigCase> cases = {
        {"missing file", nullptr, true, 3, false, 4096, {}},
        {"spaces around =", "LogLevel = 4\n", true, 4, false, 4096, {"Set config LogLevel to 4"}},
        {"trailing comment", "LogLevel = 4 # debug\n", true, 4, false, 4096, {"Set config LogLevel to 4"}},
        {"third token", "LogLevel = 4 5\n", true, 3, false, 4096, {}},
        {"no =", "LogLevel 4\n", true, 3, false, 4096, {}},
        {"leading #", "#LogLevel=4\n", true, 3, false, 4096, {}},
        {"bool yes", "LogEnable=yes\n", true, 3, false, 4096, {}},
        {"bool 10", "LogEnable=10\n", true, 3, false, 4096, {}},
        {"profiling", "ProfilingEnable=1\n", true, 3, true, 4096, {"Set config ProfilingEnable to 1"}},
        {"windows line ends", "LogLevel=4\r\nProfilingEnable=1\r\nCacheCapacity=10\r\n", true, 3, false, 4096, {}},
        {"long line ends the read", longCase.c_str(), true, 2, false, 4096, {}},
        {"repeated key", "LogLevel=2\nLogLevel=4\n", true, 4, false, 4096, {"Set config LogLevel to 4"}},
        {"LogEnable 0 silences itself", "LogEnable=0\n", false, 3, false, 4096, {}},
        {"capacity beyond range",
         "CacheCapacity=100000\n",
         true,
         3,
         false,
         4096,
         {"Set max cache capacity to 4096", "Set config CacheCapacity to 100000"}},
        {"capacity -1 is malformed", "CacheCapacity=-1\n", true, 3, false, 4096, {}},
        {"capacity 10",
         "CacheCapacity = 10\n",
         true,
         3,
         false,
         10,
         {"Set max cache capacity to 10", "Set config CacheCapacity to 10"}},
    };
    std::string dir = KzTempDir("config");
    // ReadConfig is given KZINV_Config::ConfigFilePath, which the missing-file log names as the
    // relative kzinveng.ini, so the working directory must be the temp dir; the chdir persists for
    // later tests.
    ASSERT_EQ(0, chdir(dir.c_str()));
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first gives the missing-file case no file and stops one case's text
        // leaking into the next; unlink failure is ignored.
        unlink("kzinveng.ini");
        if (c.text)
            KzWriteFile("kzinveng.ini", c.text);
        // SetConfig writes process-wide globals and the LRUCache singleton, so each case restarts
        // from info level, profiling off and capacity 4096.
        KZINV_LOG_BASE::LogEnable = true;
        KZINV_LOG_BASE::LogLevel = KZINV_LOG_INFO;
        KZINV_Profiling::EnableProfiling = false;
        KZINV_Singleton<LRUCache>::GetInstance()->SetCapacity(4096);
        EngineLog::Get().Clear();

        KZINV_Config config;
        int rc = config.ReadConfig(KZINV_Config::ConfigFilePath);
        // Only a successful read goes on to SetConfig; a missing file returns
        // KZINV_STATUS_OPEN_FILE_FAILED and logs once.
        if (!c.text) {
            EXPECT_EQ(KZINV_STATUS_OPEN_FILE_FAILED, static_cast<uint32_t>(rc));
            EXPECT_EQ(1, EngineLog::Get().Count("Open config file kzinveng.ini failed"));
        } else {
            EXPECT_EQ(0, rc);
            config.SetConfig();
        }
        EXPECT_EQ(c.logEnable, KZINV_LOG_BASE::LogEnable.load());
        EXPECT_EQ(c.logLevel, KZINV_LOG_BASE::LogLevel.load());
        EXPECT_EQ(c.profiling, KZINV_Profiling::EnableProfiling.load());
        EXPECT_EQ(c.capacity, KZINV_Singleton<LRUCache>::GetInstance()->GetCapacity());
        EXPECT_EQ(c.infos, Infos());
    }
    // Puts the singleton back to 4096 because the last case leaves it at 10.
    KZINV_Singleton<LRUCache>::GetInstance()->SetCapacity(4096);
}

TEST_F(SupportTest, TypedReads)
{
    std::string dir = KzTempDir("typed");
    ASSERT_EQ(0, chdir(dir.c_str()));
    KzWriteFile("kzinveng.ini", "A=12\nB=1x\nC=1\nD=0\nE=2\nF=99999999999\n");
    KZINV_Config config;
    ASSERT_EQ(0, config.ReadConfig("kzinveng.ini"));
    uint32_t n = 0;
    bool b = false;
    std::string s;
    // Integer reads return 601 for text that is not a whole number ("1x") or one too large for
    // uint32_t (F), and 600 for an absent key; bool reads accept only 1 and 0; string reads return
    // the raw text.
    EXPECT_EQ(0, config.GetConfigInteger("A", n));
    EXPECT_EQ(12u, n);
    EXPECT_EQ(601, config.GetConfigInteger("B", n));
    EXPECT_EQ(601, config.GetConfigInteger("F", n));
    EXPECT_EQ(600, config.GetConfigInteger("Z", n));
    EXPECT_EQ(0, config.GetConfigBool("C", b));
    EXPECT_TRUE(b);
    EXPECT_EQ(0, config.GetConfigBool("D", b));
    EXPECT_FALSE(b);
    EXPECT_EQ(601, config.GetConfigBool("E", b));
    EXPECT_EQ(0, config.GetConfigString("B", s));
    EXPECT_EQ("1x", s);
    EngineLog::Get().Clear();
    config.Dump();
    EXPECT_EQ(1, EngineLog::Get().Count("Dump config map ..."));
    EXPECT_EQ(std::vector<std::string>({"[CONFIG] A=12", "[CONFIG] B=1x", "[CONFIG] C=1", "[CONFIG] D=0",
                                        "[CONFIG] E=2", "[CONFIG] F=99999999999"}),
              EngineLog::Get().Matching("[CONFIG]"));
}

// ---- logger ----

TEST_F(SupportTest, LoggerThresholdAndTruncation)
{
    // A message shows when its level is at or below LogLevel: WARNING hides debug and info; at 0
    // error is hidden but fatal still shows.
    KZINV_LOG_BASE::LogLevel = KZINV_LOG_WARNING;
    KZINV_LOG_DBG("debug %s", "hidden");
    KZINV_LOG_INFO_MSG("info hidden");
    KZINV_LOG_WARN("warning shown");
    KZINV_LOG_BASE::LogLevel = 0;
    KZINV_LOG_ERR("error hidden");
    KZINV_LOG_FATAL_MSG("fatal shown");
    auto lines = EngineLog::Get().Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("warning shown", lines[0].message);
    EXPECT_EQ("fatal shown", lines[1].message);

    // Nothing is formatted below the threshold: an argument that would be read is never read.
    KZINV_LOG_BASE::LogLevel = KZINV_LOG_INFO;
    EXPECT_FALSE(KZINV_LOG_BASE::Enabled(KZINV_LOG_DEBUG));
    // With LogEnable off no level passes, fatal included.
    KZINV_LOG_BASE::LogEnable = false;
    EXPECT_FALSE(KZINV_LOG_BASE::Enabled(KZINV_LOG_FATAL));
    KZINV_LOG_BASE::LogEnable = true;

    EngineLog::Get().Clear();
    // A 600-character message comes back cut to 511 characters, and the reported length matches
    // the cut text.
    std::string big(600, 'm');
    KZINV_LOG_ERR("%s", big.c_str());
    lines = EngineLog::Get().Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(511u, lines[0].length);
    EXPECT_EQ(std::string(511, 'm'), lines[0].message);
    // A null callback is refused: the logger method returns 1 and the C entry point 3.
    EXPECT_EQ(1, KZINV_LOGGER::GetInstance()->RegisterLogCallback(nullptr));
    EXPECT_EQ(3, kzinv_register_log_cb(nullptr));
}

TEST_F(SupportTest, LoggerStandardOutputForm)
{
    // A logger with no callback writes to stdout instead.
    KZINV_LOG_BASE fresh; // no callback registered
    testing::internal::CaptureStdout();
    fresh.Log(KZINV_LOG_WARNING, 42, "func", "file.cpp", "hello %d", 7);
    // Raising the threshold to 9 lets the unknown level through; its name is empty, giving " [] "
    // in the line.
    KZINV_LOG_BASE::LogLevel = 9;
    fresh.Log(9, 43, "f", "g.cpp", "odd level");
    std::string out = testing::internal::GetCapturedStdout();
    // "%Y %m %d %X " then " [LEVEL] message file|line|function".
    EXPECT_TRUE(std::regex_search(
        out, std::regex("^\\d{4} \\d{2} \\d{2} \\d{2}:\\d{2}:\\d{2}  \\[WARNING\\] hello 7 file.cpp\\|42\\|func\n")))
        << out;
    EXPECT_NE(std::string::npos, out.find(" [] odd level g.cpp|43|f\n")) << out;
    EXPECT_STREQ("", KZINV_LOG_BASE::LogLevelToString(5));
    EXPECT_STREQ("DEBUG", KZINV_LOG_BASE::LogLevelToString(4));
}

TEST_F(SupportTest, ProfilingOnlyWhenOnAtBothEnds)
{
    {
        // A line is expected only when profiling is on at both construction and destruction: off,
        // late and early log nothing.
        KZINV_Profiling off("off");
    }
    {
        // This block leaves EnableProfiling true, which the "on" block below needs.
        KZINV_Profiling late("late");
        KZINV_Profiling::EnableProfiling = true;
    }
    {
        KZINV_Profiling on("on");
    }
    {
        KZINV_Profiling early("early");
        KZINV_Profiling::EnableProfiling = false;
    }
    KZINV_Profiling::EnableProfiling = true;
    {
        // No name given: the line uses "Default" as the label.
        KZINV_Profiling unnamed;
    }
    auto lines = EngineLog::Get().Matching("[PROFILING]");
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[PROFILING\\] on used 0 \\(s\\) and \\d+ \\(ns\\)")))
        << lines[0];
    EXPECT_EQ(0u, lines[1].find("[PROFILING] Default used "));
}

TEST_F(SupportTest, TimeHelpers)
{
    // Conversions truncate: 3999999999 ns gives 3 s and 3999 ms, and 1999 us gives 1 ms.
    EXPECT_EQ(3u, KZINVTimeNsToSec(3999999999ULL));
    EXPECT_EQ(3999u, KZINVTimeNsToMs(3999999999ULL));
    EXPECT_EQ(2000u, KZINVTimeSecToMs(2));
    EXPECT_EQ(2000000000ULL, KZINVTimeSecToNs(2));
    EXPECT_EQ(1u, KZINVTimeUsToMs(1999));
    EXPECT_EQ(5000u, KZINVTimeUsToNs(5));
    uint64_t now = KZINVTimeGetTimeStampNS();
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(KZINVTimeNsToSec(now)), 2.0);
    int i = 5;
    long l = 5;
    // The atomic helpers return the new value: 5 + 1 = 6, 6 - 3 = 3; 64-bit 5 - 1 = 4, 4 + 10 =
    // 14.
    EXPECT_EQ(6, KZINV_atomic_increment_32(&i));
    EXPECT_EQ(3, KZINV_atomic_add_32(&i, -3));
    EXPECT_EQ(3, KZINV_atomic_read_32(&i));
    EXPECT_EQ(4, KZINV_atomic_decrement_64(&l));
    EXPECT_EQ(14, KZINV_atomic_add_64(&l, 10));
}

// ---- locks ----

bool always_false(void *) { return false; }

TEST_F(SupportTest, WaitAndScopes)
{
    KZINV_PThread_CondLock cond;
    int arg = 0;
    bool waited = false;
    // always_false as predicate means no wait is needed: Wait returns 0 at once and waited stays
    // false. A null predicateArg or a null predicate is rejected with 3.
    CondWaitCallbacks_t callbacks {&always_false, nullptr, nullptr, &arg, nullptr, nullptr};
    EXPECT_EQ(0, cond.Wait(waited, callbacks));
    EXPECT_FALSE(waited);
    callbacks.predicateArg = nullptr;
    EXPECT_EQ(3, cond.Wait(waited, callbacks));
    callbacks.predicate = nullptr;
    callbacks.predicateArg = &arg;
    EXPECT_EQ(3, cond.Wait(waited, callbacks));
    // Signalling with no waiters succeeds.
    EXPECT_EQ(0, cond.Signal());
    EXPECT_EQ(0, cond.SignalAll());

    testing::internal::CaptureStdout();
    {
        // A scope on a null lock does nothing and prints nothing.
        KZINV_ScopeLock none(nullptr);
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    int counter32 = 0;
    long counter64 = 0;
    {
        // Widths 32 and 64 pick int and long counters; the width-16 scope leaves counter32 at 1,
        // and every counted scope drops back on exit.
        KZINV_ScopeRefCnt a(&counter32, 32);
        KZINV_ScopeRefCnt b(&counter64, 64);
        KZINV_ScopeRefCnt c(&counter32, 16);
        EXPECT_EQ(1, counter32);
        EXPECT_EQ(1, counter64);
    }
    EXPECT_EQ(0, counter32);
    EXPECT_EQ(0, counter64);
}

TEST_F(SupportTest, WaitWakesWhenPredicateTurnsFalse)
{
    KZINV_PThread_CondLock cond;
    bool busy = true;
    auto predicate = [](void *p) { return *static_cast<bool *>(p); };
    std::atomic<int> pre {0}, post {0};
    auto count = [](void *p) { (*static_cast<std::atomic<int> *>(p))++; };
    CondWaitCallbacks_t callbacks {predicate, count, count, &busy, &pre, &post};
    bool waited = false;
    std::thread waiter([&] { cond.Wait(waited, callbacks); });
    // Polling pre makes sure the waiter has started its wait before the predicate changes.
    while (pre.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // busy changes under the condition's lock, so the waiter cannot test it between the change and
    // going to sleep.
    cond.Lock();
    busy = false;
    cond.Unlock();
    cond.SignalAll();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_GE(post.load(), 1);
}

TEST_F(SupportTest, FailingLockIsReportedAndRecovers)
{
    KZINV_PThread_Lock lock;
    g_lockFailure = EDEADLK;
    // With the wrapper failing, Lock returns 5 and records the pthread code as the last error.
    EXPECT_EQ(5, lock.Lock());
    EXPECT_EQ(EDEADLK, lock.GetLastErrorCode());
    testing::internal::CaptureStdout();
    {
        KZINV_ScopeLock scope(&lock);
    }
    g_lockFailure = 0;
    std::string out = testing::internal::GetCapturedStdout();
    // The failed lock left the mutex free: the scope's unlock fails too and says so.
    EXPECT_EQ(0u, out.find("[LOCK] lock failed: " + std::to_string(EDEADLK) + "\n")) << out;
    // Once locking works again, a good Lock and Unlock each reset the last error to 0.
    EXPECT_EQ(0, lock.Lock());
    EXPECT_EQ(0, lock.GetLastErrorCode());
    EXPECT_EQ(0, lock.Unlock());
    EXPECT_EQ(0, lock.GetLastErrorCode());
}

// ---- keys and nodes ----

metadata_input_s Input(const char *path, uint32_t mask, uint64_t size = 0, uint64_t mtime = 0, uint64_t dev = 0,
                       uint64_t ino = 0)
{
    // Zeroed first, so unselected fields compare as 0; path may be null.
    metadata_input_s in;
    memset(&in, 0, sizeof(in));
    in.path = path;
    in.fileOperation = mask;
    in.fileSize = size;
    in.modificationTime = mtime;
    in.deviceID = dev;
    in.fileID = ino;
    return in;
}

TEST_F(SupportTest, KeyOrderTable)
{
    struct Case {
        metadata_input_s a, b;
        bool less, greater;
    };
    // Masks compare before fields (1 orders before 7). Under mask 1 paths compare bytewise, a
    // prefix first, and null equals ""; mask 7 orders on mtime while mask 3 does not; mask 0 makes
    // any two paths equivalent.
    const Case cases[] = {
        {Input("abc", 1), Input("abd", 1), true, false},
        {Input("abc", 1), Input("abcd", 1), true, false},
        {Input("", 1), Input("a", 1), true, false},
        {Input(nullptr, 1), Input("", 1), false, false},
        {Input("abc", 1, 5), Input("abc", 1, 6), false, false}, // size not selected: one entry
        {Input("abc", 7, 5, 9), Input("abc", 7, 5, 10), true, false},
        {Input("abc", 3, 5, 9), Input("abc", 3, 5, 10), false, false},
        {Input("x", 0x18, 0, 0, 1, 9), Input("a", 0x18, 0, 0, 2, 1), true, false},
        {Input("x", 0x10, 0, 0, 1, 9), Input("a", 0x10, 0, 0, 2, 1), false, true},
        {Input("a", 0), Input("b", 0), false, false},
        {Input("a", 1), Input("a", 7), true, false}, // masks order first
    };
    for (const Case &c : cases) {
        LRUCacheKey a(c.a), b(c.b);
        SCOPED_TRACE(a.path + " vs " + b.path + " mask " + std::to_string(a.flags));
        EXPECT_EQ(c.less, a < b);
        EXPECT_EQ(c.greater, b < a);
    }
    // Equality does not follow the order: different masks with equal fields are equal, while sizes
    // that the order ignores under mask 1 still make keys unequal.
    EXPECT_TRUE(LRUCacheKey(Input("p", 1, 1)) == LRUCacheKey(Input("p", 7, 1)));
    EXPECT_FALSE(LRUCacheKey(Input("p", 1, 1)) == LRUCacheKey(Input("p", 1, 2)));
}

// The ordering must be a strict weak order whatever masks the senders use.
TEST_F(SupportTest, KeyOrderIsStrictOverMixedMasks)
{
    // A fixed seed makes failures reproducible; tiny value ranges and prefix paths make ties
    // frequent. Irreflexivity, asymmetry and transitivity of both order and equivalence make up
    // the strict weak order std::map and sorting require.
    std::mt19937 rng(12345);
    const char *paths[] = {"", "a", "ab", "b", "abc"};
    std::vector<LRUCacheKey> keys;
    for (int i = 0; i < 60; i++)
        keys.emplace_back(Input(paths[rng() % 5], rng() % 32, rng() % 3, rng() % 3, rng() % 2, rng() % 2));
    for (const auto &a : keys) {
        EXPECT_FALSE(a < a);
        for (const auto &b : keys) {
            if (a < b) {
                EXPECT_FALSE(b < a);
            }
            for (const auto &c : keys) {
                if (a < b && b < c) {
                    ASSERT_TRUE(a < c);
                }
            }
        }
    }
    // Keys the order calls equivalent must be equivalent transitively too.
    auto equiv = [](const LRUCacheKey &x, const LRUCacheKey &y) { return !(x < y) && !(y < x); };
    for (const auto &a : keys) {
        for (const auto &b : keys) {
            for (const auto &c : keys) {
                if (equiv(a, b) && equiv(b, c)) {
                    ASSERT_TRUE(equiv(a, c));
                }
            }
        }
    }
}

metadata_output_s Output(uint32_t flags)
{
    metadata_output_s out;
    memset(&out, 0, sizeof(out));
    out.resultFlags = flags;
    return out;
}

TEST_F(SupportTest, NodeStoresAndServes)
{
    metadata_input_s in = Input("/f", 7, 10, 20, 3, 4);
    metadata_output_s out = Output(METAINV_RESULT_MD5);
    memset(out.md5, 0xaa, sizeof(out.md5));
    LRUCacheNode node(in, out);
    // The node takes SIZE and MTIME bits from the input plus the result bits of the answer.
    EXPECT_EQ(METAINV_RESULT_SIZE | METAINV_RESULT_MTIME | METAINV_RESULT_MD5, node.queryFlags);

    // Zero size and time keep the old ones; digests accumulate.
    metadata_input_s zero = Input("/f", 7, 0, 0);
    // A second answer adds SHA1 beside the stored MD5 rather than replacing it.
    out = Output(METAINV_RESULT_SHA1);
    memset(out.sha1, 0xbb, sizeof(out.sha1));
    node.SetDataToCacheNode(zero, out);
    EXPECT_EQ(10u, node.size);
    EXPECT_EQ(20u, node.mtime);
    EXPECT_EQ(0u, node.deviceID);
    EXPECT_EQ(METAINV_RESULT_SIZE | METAINV_RESULT_MTIME | METAINV_RESULT_MD5 | METAINV_RESULT_SHA1, node.queryFlags);

    metadata_output_s served = Output(0);
    EXPECT_EQ(0, node.GetDataFromCacheNode(served));
    EXPECT_EQ(METAINV_RESULT_SIZE | METAINV_RESULT_MTIME | METAINV_RESULT_MD5 | METAINV_RESULT_SHA1 |
                  METAINV_RESULT_FEEDBACK,
              served.resultFlags);
    EXPECT_EQ(0xaa, served.md5[15]);
    EXPECT_EQ(0xbb, served.sha1[19]);
    EXPECT_EQ(0u, served.feedback); // never received one: bit 0x40 with 0
    EXPECT_EQ(10u, served.fileSize);
    EXPECT_EQ(20u, served.modificationTime);
}

TEST_F(SupportTest, NodeSignersAreReplaced)
{
    metadata_input_s in = Input("/s", 7, 1, 1);
    metadata_output_s out = Output(METAINV_RESULT_SIGNERS | METAINV_RESULT_FEEDBACK);
    out.signerCount = 3;
    out.signerNames = new char[3 * METAINV_SIGNER_NAME_LEN];
    memset(out.signerNames, 0, 3 * METAINV_SIGNER_NAME_LEN);
    strcpy(out.signerNames + 2 * METAINV_SIGNER_NAME_LEN, "third");
    out.signerNames[3 * METAINV_SIGNER_NAME_LEN - 1] = 'z';
    out.feedback = 7;
    LRUCacheNode node(in, out);
    // The node holds its own copy of the signer list, so the caller's buffer can be freed at once.
    delete[] out.signerNames;
    EXPECT_EQ(3u, node.signerCount);
    // The stored feedback is expected to be 1 though the answer carried 7.
    EXPECT_EQ(1, node.feedback);

    metadata_output_s served = Output(0);
    served.signerCount = 1;
    served.signerNames = new char[METAINV_SIGNER_NAME_LEN]; // replaced, not leaked
    node.GetDataFromCacheNode(served);
    ASSERT_EQ(3u, served.signerCount);
    EXPECT_STREQ("third", served.signerNames + 2 * METAINV_SIGNER_NAME_LEN);
    // The last byte of the block survives, so the whole list is copied, not just up to the last
    // name.
    EXPECT_EQ('z', served.signerNames[770]); // 771 bytes copied
    EXPECT_EQ(1u, served.feedback);
    delete[] served.signerNames;

    // An answer without signers removes them; an empty list is kept as such.
    node.SetDataToCacheNode(in, Output(0));
    EXPECT_EQ(0u, node.signerCount);
    EXPECT_EQ(0u, node.queryFlags & METAINV_RESULT_SIGNERS);
    node.SetDataToCacheNode(in, Output(METAINV_RESULT_SIGNERS));
    EXPECT_NE(0u, node.queryFlags & METAINV_RESULT_SIGNERS);
    served = Output(0);
    node.GetDataFromCacheNode(served);
    EXPECT_NE(0u, served.resultFlags & METAINV_RESULT_SIGNERS);
    EXPECT_EQ(0u, served.signerCount);
    EXPECT_EQ(nullptr, served.signerNames);
}

TEST_F(SupportTest, FileTypeNodeRoundTrip)
{
    metadata_input_s in = Input("/t", 7, 1, 0);
    metadata_output_s out = Output(METAINV_RESULT_FILE_TYPE);
    out.fileType = -2;
    out.fileSubType = -2;
    // Negative type values round-trip unchanged.
    FileTypeCacheNode node(in, out);
    EXPECT_EQ(-2, node.major);
    EXPECT_EQ(METAINV_RESULT_FILE_TYPE, node.queryFlag); // time 0: not held
    metadata_output_s served = Output(0);
    node.GetDataFromCacheNode(served);
    EXPECT_EQ(-2, served.fileType);
    EXPECT_EQ(-2, served.fileSubType);
    EXPECT_EQ(METAINV_RESULT_FILE_TYPE, served.resultFlags);
}

// ---- file type cache ----

class FileTypeCacheTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        // TypeFake is shared by the whole process, so its answer and call count are reset here;
        // misses go to it and get type 5, subtype 6.
        TypeFake().rc = 0;
        TypeFake().bits = METAINV_RESULT_FILE_TYPE;
        TypeFake().type = 5;
        TypeFake().subtype = 6;
        TypeFake().calls = 0;
        cache.InitLRUCache();
        cache.RegisterMetaQueryCallback(&FakeTypeHelper);
    }
    int Ask(const char *path, uint64_t mtime = 1000, uint32_t op = METAINV_OP_STORE_IN_CACHE)
    {
        TestQuery q(path, 100, mtime, METAINV_RESULT_FILE_TYPE, op);
        // Records the existence flag and result flags of the last query for the test to check.
        int rc = cache.Query(&q.in, &q.out, nullptr);
        lastExistence = q.out.cacheExistence;
        lastFlags = q.out.resultFlags;
        return rc;
    }
    FileTypeCache cache;
    uint32_t lastExistence = 0;
    uint32_t lastFlags = 0;
};

TEST_F(FileTypeCacheTest, ServingMovesToFrontAndEvictsOldest)
{
    // Capacity 2: A and B miss, A hits and moves to the front, so C evicts B, the least recent.
    // Totals: 1 hit, 3 misses, 1 wipe-out, 3 helper calls.
    cache.SetCapacity(2);
    EXPECT_EQ(0, Ask("A"));
    EXPECT_EQ(0, Ask("B"));
    EXPECT_EQ(0, Ask("A"));
    EXPECT_EQ(1u, lastExistence);
    EXPECT_EQ(0, Ask("C"));
    EXPECT_EQ(std::vector<std::string>({"C", "A"}), cache.PathsByRecency());
    FileTypeCacheMetrics_s m;
    cache.GetMetrics(m);
    EXPECT_EQ(1, m.Hit);
    EXPECT_EQ(3, m.Miss);
    EXPECT_EQ(1, m.WipeOuts);
    EXPECT_EQ(3, m.HelpFuncCalled);
    EXPECT_EQ(1, EngineLog::Get().Count("Node: path=B major=5, minor=6"));
}

TEST_F(FileTypeCacheTest, CapacityTable)
{
    // 0 and values over 4096 become 4096; smaller values are kept.
    const std::pair<unsigned, unsigned> table[] = {{0, 4096}, {5000, 4096}, {4096, 4096}, {1, 1}, {7, 7}};
    for (auto entry : table) {
        cache.SetCapacity(entry.first);
        EXPECT_EQ(entry.second, cache.GetCapacity());
    }
    cache.SetCapacity(4096);
    for (const char *p : {"1", "2", "3", "4", "5"})
        Ask(p);
    EngineLog::Get().Clear();
    // Shrinking from five entries to two evicts the three oldest, one log line each, leaving
    // newest first.
    cache.SetCapacity(2);
    EXPECT_EQ(std::vector<std::string>({"5", "4"}), cache.PathsByRecency());
    EXPECT_EQ(3, EngineLog::Get().Count("Reach max cache capacity, start to remove oldest one"));
    EXPECT_EQ(1, EngineLog::Get().Count("Set max cache capacity to 2"));
    FileTypeCacheMetrics_s m;
    cache.GetMetrics(m);
    EXPECT_EQ(3, m.WipeOuts);
}

TEST_F(FileTypeCacheTest, OutOfDateTimeZeroFailureAndCacheOnly)
{
    EXPECT_EQ(0, Ask("A", 1000));
    EXPECT_EQ(0, Ask("B", 1000));
    // A changed time is another key under mask 7; under path-only keys it is out of date.
    {
        TestQuery q("A", 100, 2000, METAINV_RESULT_FILE_TYPE);
        q.in.fileOperation = METAINV_KEY_PATH;
        TestQuery first("Z", 100, 1000, METAINV_RESULT_FILE_TYPE);
        first.in.fileOperation = METAINV_KEY_PATH;
        // Under a path-only key Z is stored with mtime 1000; asking again with 2000 counts as out
        // of date and calls the helper, whose failure code 9 comes back with no result copied.
        ASSERT_EQ(0, cache.Query(&first.in, &first.out, nullptr));
        TestQuery late("Z", 100, 2000, METAINV_RESULT_FILE_TYPE);
        late.in.fileOperation = METAINV_KEY_PATH;
        TypeFake().rc = 9;
        auto before = cache.PathsByRecency();
        EXPECT_EQ(9, cache.Query(&late.in, &late.out, nullptr)); // out of date, then the helper fails
        EXPECT_EQ(before, cache.PathsByRecency());               // nothing copied, order kept
        EXPECT_EQ(0u, late.out.resultFlags);
        EXPECT_EQ(0u, late.out.cacheExistence);
        TypeFake().rc = 0;
    }
    FileTypeCacheMetrics_s m;
    cache.GetMetrics(m);
    EXPECT_EQ(1, m.OutOfDate);
    // Time 0 hits whatever the entry holds.
    TestQuery zero("Z", 100, 0, METAINV_RESULT_FILE_TYPE);
    zero.in.fileOperation = METAINV_KEY_PATH;
    // Mtime 0 hits whatever the entry holds; earlier queries were all misses, so Hit is 1.
    EXPECT_EQ(0, cache.Query(&zero.in, &zero.out, nullptr));
    EXPECT_EQ(1u, zero.out.cacheExistence);
    EXPECT_EQ(5, zero.out.fileType);
    cache.GetMetrics(m);
    EXPECT_EQ(1, m.Hit);
    // The cache-only bit still computes on a miss.
    int calls = TypeFake().calls;
    // The helper runs and the answer is served, but with no store bit only A, B and Z stay cached.
    EXPECT_EQ(0, Ask("N", 1000, METAINV_OP_CACHE_ONLY));
    EXPECT_EQ(calls + 1, TypeFake().calls.load());
    EXPECT_EQ(1u, lastExistence);
    EXPECT_EQ(3u, cache.NodeCount()); // not stored without the store bit
}

TEST_F(FileTypeCacheTest, InactiveParametersDumpAndDeinit)
{
    TestQuery q("A", 1, 1, METAINV_RESULT_FILE_TYPE);
    // A null input or output record is rejected with 3.
    EXPECT_EQ(3, cache.Query(nullptr, &q.out, nullptr));
    EXPECT_EQ(3, cache.Query(&q.in, nullptr, nullptr));
    EngineLog::Get().Clear();
    cache.DumpCache();
    EXPECT_EQ(std::vector<std::string>({"Cache capacity = 4096", "CacheMap.size=0", "CacheNodeList.size=0"}),
              EngineLog::Get().Matching(""));
    Ask("A");
    Ask("A");
    EngineLog::Get().Clear();
    cache.DumpCache();
    EXPECT_EQ(1, EngineLog::Get().Count("Key: flags=0x00000007, path=A, size=100, mtime=1000"));
    EXPECT_EQ(1, EngineLog::Get().Count("Node: path=A major=5, minor=6, mtime=1000, queryFlag=384"));
    // Deinit empties the cache and zeroes every metric; Query then returns 8.
    EXPECT_EQ(0, cache.DeinitLRUCache());
    EXPECT_EQ(0u, cache.NodeCount());
    FileTypeCacheMetrics_s m;
    cache.GetMetrics(m);
    EXPECT_EQ(0, m.Hit + m.Miss + m.OutOfDate + m.WipeOuts + m.HelpFuncCalled);
    EXPECT_EQ(8, cache.Query(&q.in, &q.out, nullptr));
    // Stores work in either state.
    q.out.resultFlags = METAINV_RESULT_FILE_TYPE;
    // UpdateCache still stores after deinit, and still rejects a null input with 3.
    EXPECT_EQ(0, cache.UpdateCache(&q.in, &q.out));
    EXPECT_EQ(1u, cache.NodeCount());
    EXPECT_EQ(3, cache.UpdateCache(nullptr, &q.out));
}

} // namespace
