// The server-check thread: pacing and re-checks on a stepped clock, fail-over with the
// connection events the fake command bridge receives, fail-open recovery, component
// updates and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hc_engine.h"
#include "qaxd_event.h"
#include "qaxd_tuvo_internal.h"
#include "tuvo_test_support.h"

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        TuvoTestSetUpProcess();
        ASSERT_TRUE(StartFakeBridge());
    }
    void TearDown() override { StopFakeBridge(); }
};
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

const char *const A = "https://a.example/q";
const char *const B = "https://b.example/q";

std::atomic<int> g_purges {0};
void count_purge() { g_purges++; }

// Checks of one server that the handler saw, with a given outcome (all when rc < -1).
size_t Checks(const std::string &url, long rc = -2)
{
    size_t n = 0;
    for (const std::string &line : HandlerCalls("TuvoChkServerStatusEx"))
        if (Field(line, "server") == url && (rc < -1 || FieldNum(line, "rc") == rc))
            n++;
    return n;
}

size_t Failures(const std::string &url) { return Checks(url) - Checks(url, 0); }

// Lets queued connection events reach the bridge before their absence is asserted: an
// event counts as pending until the bridge has handled it.
void Settle()
{
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }, 30000));
}

class CheckThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetHandlerScript("");
        ClearHandlerJournal();
        tuvo_set_verify_peer(1);
        __atomic_store_n(&qaxd_tuvo_disconnected, 1, __ATOMIC_SEQ_CST);
        qaxd_tuvo_set_check_pause_us(2000);
        g_purges = 0;
        events_before = ConnectionEvents().size();
    }
    void TearDown() override
    {
        if (ctx) {
            qaxd_tuvo_stop(ctx);
            qaxd_tuvo_fini(ctx);
        }
        qaxd_tuvo_set_check_pause_us(1000000);
    }
    void Start(const std::vector<std::string> &urls, uint32_t try_update = 0,
               const std::function<void(ConfigHolder &)> &more = nullptr, bool wait_first_pass = true)
    {
        _tuvo_init_option option = {count_purge, try_update, 0};
        ctx = qaxd_tuvo_init(&option);
        ASSERT_NE(nullptr, ctx);
        ConfigHolder h;
        h.c->tuvo_enable = 1;
        h.Servers(urls);
        if (more)
            more(h);
        ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
        ASSERT_EQ(0, qaxd_tuvo_start(ctx));
        if (wait_first_pass)
            WaitPasses(1);
    }
    void WaitPasses(uint64_t n)
    {
        uint64_t target = qaxd_tuvo_check_pass_count(ctx) + n;
        ASSERT_TRUE(WaitFor([&] { return qaxd_tuvo_check_pass_count(ctx) >= target; }));
    }
    // Moves the clock and waits for a whole pass that started after the move.
    void Step(int64_t seconds)
    {
        clock.Advance(seconds);
        WaitPasses(2);
    }
    std::vector<std::string> Events()
    {
        std::vector<std::string> all = ConnectionEvents();
        return std::vector<std::string>(all.begin() + static_cast<long>(events_before), all.end());
    }
    bool WaitEvents(size_t n)
    {
        return WaitFor([&] { return Events().size() >= n; });
    }

    FakeClock clock;
    // Outlives TearDown, so the log settings never change under a running thread.
    LogCapture log;
    qaxd_tuvo_ctx *ctx = nullptr;
    size_t events_before = 0;
};

TEST_F(CheckThread, FailoverToTheNextServer)
{
    Start({A, B});
    // The first successful check reports the connection, once.
    ASSERT_TRUE(WaitEvents(1));
    Step(301); // both re-checked after their quiet period
    Settle();
    EXPECT_EQ(std::vector<std::string> {"1"}, Events());
    EXPECT_EQ(2u, Checks(A, 0));
    EXPECT_EQ(2u, Checks(B, 0));

    SetHandlerScript(std::string("server ") + A + " fail\n");
    Step(301); // A fails: first error
    Step(200); // second failure; B was checked with the first and is not due
    for (int i = 0; i < 3; i++)
        Step(61); // third to fifth: failed servers are re-checked after 60 s
    Settle();
    EXPECT_EQ(5u, Failures(A));
    EXPECT_EQ(std::vector<std::string> {"1"}, Events()) << "no disconnection before the sixth failure";
    size_t configs = HandlerCalls("TuvoSetServerConfigEx").size();

    Step(61); // sixth failure in a row: disconnected, and B takes over
    ASSERT_TRUE(WaitEvents(2));
    Settle();
    EXPECT_EQ(6u, Failures(A));
    EXPECT_EQ((std::vector<std::string> {"1", "0"}), Events());
    EXPECT_TRUE(log.Contains("ERROR current server disconnected."));
    EXPECT_TRUE(
        log.Contains("[TUVO] send disconnect event: Cannot connect to server, 7[0x7](Couldn't connect to server)"));
    auto configs_now = HandlerCalls("TuvoSetServerConfigEx");
    ASSERT_EQ(configs + 1, configs_now.size());
    EXPECT_EQ(B, Field(configs_now.back(), "server"));

    // A keeps failing but is no longer the working server: no more events. B's next
    // check reports the connection again.
    Step(61);
    Settle();
    EXPECT_EQ((std::vector<std::string> {"1", "0"}), Events());
    Step(180);
    ASSERT_TRUE(WaitEvents(3));
    Settle();
    EXPECT_EQ((std::vector<std::string> {"1", "0", "1"}), Events());

    // A recovers: counted healthy again, and nothing is reported.
    SetHandlerScript("");
    Step(61);
    Settle();
    EXPECT_EQ(3u, Events().size());
    ASSERT_EQ(0, qaxd_tuvo_stop(ctx));
    EXPECT_EQ(0, static_cast<qaxd_tuvo_server *>(ctx->m_servers->data)->error_count);
    EXPECT_EQ(B, std::string(ctx->m_working->url));
}

TEST_F(CheckThread, OnlyServerWithoutGlobalStaysWorking)
{
    SetHandlerScript(std::string("server ") + A + " fail 0x20000004 28\n");
    Start({A});
    for (int i = 0; i < 5; i++)
        Step(61);
    ASSERT_TRUE(WaitEvents(1));
    Settle();
    EXPECT_EQ(6u, Failures(A));
    EXPECT_EQ(std::vector<std::string> {"0"}, Events());
    EXPECT_TRUE(log.Contains("[TUVO] send disconnect event: Server time-out, 28[0x1C](Operation timed out)"));
    EXPECT_TRUE(log.Contains("[TUVO] global_server_enable=0, can not set Tuvo server to global server"));
    EXPECT_TRUE(log.Contains("[TUVO] No other Tuvo server"));
    EXPECT_EQ(1u, HandlerCalls("TuvoSetServerConfigEx").size()); // only set_config's
    qaxd_tuvo_stop(ctx);
    EXPECT_EQ(A, std::string(ctx->m_working->url));
}

TEST_F(CheckThread, GlobalServerStaysTheWorkingServer)
{
    const char *G = "https://global.example/q";
    SetHandlerScript(std::string("server ") + G + " fail\n");
    Start({A, B}, 0, [&](ConfigHolder &h) {
        h.c->global_server_enable = 1;
        ConfigHolder::Set(&h.c->tuvo_global_server, G);
    });
    for (int i = 0; i < 5; i++)
        Step(61);
    ASSERT_TRUE(WaitEvents(1));
    Settle();
    EXPECT_EQ(std::vector<std::string> {"0"}, Events());
    EXPECT_EQ(6u, Failures(G));
    EXPECT_EQ(0u, Checks(A) + Checks(B)); // local servers are not used with the global one
    // No other server: the global entry is applied again and stays.
    auto configs = HandlerCalls("TuvoSetServerConfigEx");
    ASSERT_EQ(2u, configs.size());
    EXPECT_EQ(G, Field(configs.back(), "server"));
    EXPECT_FALSE(log.Contains("set Tuvo server to global server"));
}

TEST_F(CheckThread, GlobalServerWithoutUrlChecksNothing)
{
    Start({A}, 0, [](ConfigHolder &h) { h.c->global_server_enable = 1; });
    EXPECT_TRUE(log.Contains("[TUVO] Tuvo global server is enabled, but no URL form KZM"));
    Step(301);
    Step(301);
    EXPECT_TRUE(HandlerCalls("TuvoChkServerStatusEx").empty());
    Settle();
    EXPECT_TRUE(Events().empty());
}

TEST_F(CheckThread, QueryErrorsMakeTheThreadCheckAtOnce)
{
    SetHandlerScript(std::string("server ") + A + " fail\n");
    Start({A});
    WaitPasses(3);
    ASSERT_EQ(1u, Checks(A)); // the clock stands still: no re-check
    qaxd_tuvo_freeback_query_fail(ctx, 1);
    ASSERT_TRUE(WaitFor([] { return Checks(A) == 2; }));
    EXPECT_TRUE(log.Contains("Tuvo Query error times = 1"));
    WaitPasses(3);
    EXPECT_EQ(2u, Checks(A));
}

TEST_F(CheckThread, FailOpenEndsWithTheNextSuccessfulCheck)
{
    Start({A});
    ASSERT_TRUE(WaitFor([] { return Checks(A, 0) == 1; }));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_NETWORK_ERROR, 0));
    int mode = -1;
    TuvoGetScanMode(&mode);
    EXPECT_EQ(LOCAL_SCAN, mode);
    EXPECT_NE(0u, HCEngine::GetInstance()->GetFailOpenMask() & 4u);

    // The next check (at once, on a query error report) succeeds and switches back.
    qaxd_tuvo_freeback_query_fail(ctx, 1);
    ASSERT_TRUE(WaitFor([] {
        int m = -1;
        TuvoGetScanMode(&m);
        return m == CLOUD_SCAN;
    }));
    EXPECT_TRUE(WaitFor([] { return (HCEngine::GetInstance()->GetFailOpenMask() & 4u) == 0; }));
    EXPECT_EQ(2u, Checks(A, 0));
}

TEST_F(CheckThread, MissingErrorTextsDoNotEndTheThread)
{
    SetHandlerScript(std::string("server ") + A + " fail\nrc TuvoErrorStr 5\n");
    Start({A});
    for (int i = 0; i < 5; i++)
        Step(61);
    EXPECT_EQ(6u, Failures(A));
    EXPECT_TRUE(log.Contains("[TUVO] TuvoErrorStr() failed:5"));
    ASSERT_TRUE(WaitEvents(1)); // the disconnection is reported without the texts
    EXPECT_TRUE(log.Contains("[TUVO] send disconnect event: , 7[0x7]()"));
    // The texts come back: checks go on as before.
    SetHandlerScript(std::string("server ") + A + " fail\n");
    Step(61);
    EXPECT_EQ(7u, Failures(A));
    EXPECT_EQ(1u, __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
}

TEST_F(CheckThread, EveryServerIsVerifiedUnlessThePolicySaysNot)
{
    Start({A});
    ASSERT_TRUE(WaitFor([] { return Checks(A) == 1; }));
    auto check = HandlerCalls("TuvoChkServerStatusEx");
    EXPECT_EQ(1, FieldNum(check.back(), "verify_peer"));
    EXPECT_EQ(3000, FieldNum(check.back(), "timeout"));
    EXPECT_TRUE(log.Contains(std::string("start to check local RVS [") + A + "] verifypeer:1"));

    ConfigHolder off;
    off.c->tuvo_enable = 1;
    off.c->disable_verify_peer = 1;
    off.Servers({B});
    ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, off.c));
    EXPECT_EQ(nullptr, ctx->m_thread); // stopped for the change
    ASSERT_EQ(0, qaxd_tuvo_start(ctx));
    ASSERT_TRUE(WaitFor([] { return Checks(B) == 1; }));
    check = HandlerCalls("TuvoChkServerStatusEx");
    EXPECT_EQ(0, FieldNum(check.back(), "verify_peer"));
    EXPECT_EQ(0, FieldNum(HandlerCalls("TuvoSetSSLOptionsEx").back(), "verify_peer"));
}

TEST_F(CheckThread, ComponentUpdates)
{
    struct Case {
        const char *name;
        uint32_t try_update;
        const char *script;
        uint32_t paused;
        size_t tries; // update calls
        long last_rc; // of the last one
        const char *log;
    } cases[] = {
        {"same version", 1, "bloom_version 100\nserver_version 100\n", 0, 0, 0,
         "[TUVO] Server PtnInfo-> Version: 100(100) Size: 3145728"},
        {"newer version", 1, "bloom_version 100\nserver_version 200\n", 0, 1, 0,
         "[TUVO] TryUpdateQuenloComponents successed..."},
        {"paused by policy", 1, "bloom_version 100\nserver_version 200\n", 1, 5, TUVO_ERR_UPDATE_FORBIDDEN,
         "[TUVO] (4) TryUpdateQuenloComponents failed.. 536870929(Update not allowed)"},
        {"another update running", 1, "server_version 200\nrc TuvoTryUpdateQuenloComponentsEx 0x2000000F\n", 0, 1,
         TUVO_ERR_UPDATE_BUSY, "[TUVO] Another update is doing..."},
        {"updates not allowed to this client", 0, "bloom_version 100\nserver_version 200\n", 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetHandlerScript(c.script);
        ClearHandlerJournal();
        g_purges = 0;
        log.Clear();
        Start({A}, c.try_update, [&](ConfigHolder &h) { h.c->pattern_ring_paused = c.paused; });
        ASSERT_TRUE(WaitFor([] { return Checks(A, 0) == 1; }));
        WaitPasses(2);
        qaxd_tuvo_stop(ctx);
        qaxd_tuvo_fini(ctx);
        ctx = nullptr;

        EXPECT_EQ(c.try_update ? 1u : 0u, HandlerCalls("TuvoQueryRemoteServerPtnInfoEx").size());
        std::vector<std::string> ends;
        for (const std::string &line : HandlerCalls("TuvoTryUpdateQuenloComponentsEx"))
            if (Field(line, "phase") != "start")
                ends.push_back(line);
        ASSERT_EQ(c.tries, ends.size());
        if (!ends.empty()) {
            EXPECT_EQ(c.last_rc, FieldNum(ends.back(), "rc"));
            EXPECT_EQ(1, FieldNum(ends.back(), "verify_peer"));
        }
        if (*c.log) {
            EXPECT_TRUE(log.Contains(c.log));
        }
        // A completed download announces new patterns: scan control purges its caches.
        EXPECT_EQ(c.last_rc == 0 && c.tries == 1 ? 1 : 0, g_purges.load());
    }
}

TEST_F(CheckThread, StopDuringDownloadReturnsPromptly)
{
    SetHandlerScript("bloom_version 100\nserver_version 200\ndownload_ms 60000\n");
    Start({A}, 1, nullptr, false);
    ASSERT_TRUE(WaitFor([] {
        for (const std::string &line : HandlerCalls("TuvoTryUpdateQuenloComponentsEx"))
            if (Field(line, "phase") == "start")
                return true;
        return false;
    }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(0, qaxd_tuvo_stop(ctx));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_EQ(0u, __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
    auto calls = HandlerCalls("TuvoTryUpdateQuenloComponentsEx");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("end", Field(calls.back(), "phase"));
    EXPECT_EQ(TUVO_ERR_UPDATE_CANCELLED, FieldNum(calls.back(), "rc"));
    EXPECT_TRUE(log.Contains("[TUVO] Try to cancel tuvo update process if any"));
    EXPECT_TRUE(log.Contains("[TUVO] Update process is cancelled"));
    EXPECT_EQ(2u, calls.size()); // start and end: a cancelled download is not tried again
}

TEST_F(CheckThread, StartKeepsOneThreadAndStopJoinsIt)
{
    Start({A});
    GThread *first = ctx->m_thread;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, qaxd_tuvo_start(ctx));
    EXPECT_EQ(first, ctx->m_thread);
    EXPECT_TRUE(log.Contains("Skip stop check server thread"));
    EXPECT_EQ(0, qaxd_tuvo_stop(ctx));
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_TRUE(log.Contains("[TUVO] Signal to exit do_check_server()."));
    // Started again, it checks again (the clock moved past the quiet period).
    clock.Advance(301);
    EXPECT_EQ(0, qaxd_tuvo_start(ctx));
    ASSERT_TRUE(WaitFor([] { return Checks(A) == 2; }));
    // fini of a context whose thread still runs stops the thread first.
    qaxd_tuvo_fini(ctx);
    ctx = nullptr;
    EXPECT_TRUE(log.Contains("check server thread still running at fini"));
}

} // namespace
