// The cloud query client's operations, configuration and handler callbacks against the
// handler stand-in: what reaches the handler (its journal) and what is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hc_engine.h"
#include "kz_test_env.h"
#include "qaxd_agent_version.h"
#include "qaxd_tuvo_internal.h"
#include "tuvo_test_support.h"

namespace {

// Runs the process-wide set-up once, before any test, through gtest's global environment
// mechanism.
class Env : public ::testing::Environment {
public:
    void SetUp() override { TuvoTestSetUpProcess(); }
};
// The result is kept only so that registration happens during static initialisation. gtest takes
// ownership of the Env and deletes it.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Counts the purge requests the client makes through the first member of the init option. It is
// atomic because handler events arrive on other threads.
std::atomic<int> g_purges {0};
void count_purge() { g_purges++; }

// Starts at -1, so the caller sees -1 whenever TuvoGetScanMode leaves the value unwritten.
int ScanMode()
{
    int mode = -1;
    TuvoGetScanMode(&mode);
    return mode;
}

// Isolates bit 2 (value 4) of the engine's fail-open mask. Callers test it for zero or nonzero,
// never for 1.
uint32_t FailOpenBit() { return HCEngine::GetInstance()->GetFailOpenMask() & (1u << 2); }

class TuvoClient : public ::testing::Test {
protected:
    // Resets the handler script, the journal, peer verification and the purge count before init.
    // Each test's journal then holds only the calls from its own init, which is why
    // TableOrderAndInitialisation can expect exactly one TuvoHandlerInitializeEx.
    void SetUp() override
    {
        SetHandlerScript("");
        ClearHandlerJournal();
        tuvo_set_verify_peer(1);
        g_purges = 0;
        ctx = Init();
        ASSERT_NE(nullptr, ctx);
    }
    // ctx is null when a test has already finalised it and cleared the pointer. Stop always runs
    // before fini.
    void TearDown() override
    {
        if (ctx) {
            qaxd_tuvo_stop(ctx);
            qaxd_tuvo_fini(ctx);
        }
    }
    // Creates the context through the operations table, the way the module manager would, with
    // count_purge as the purge callback. try_update fills the option's second member and the third
    // stays 0.
    static qaxd_tuvo_ctx *Init(uint32_t try_update = 0)
    {
        _tuvo_init_option option = {count_purge, try_update, 0};
        return get_tuvo_operations()->init(&option);
    }
    // The last server configuration handed to the handler.
    static std::string LastServerConfig()
    {
        // Returns an empty string when no server configuration was sent. The tests read that as
        // "not applied". Journal entries are text records, read with Field and FieldNum.
        auto calls = HandlerCalls("TuvoSetServerConfigEx");
        return calls.empty() ? "" : calls.back();
    }

    qaxd_tuvo_ctx *ctx = nullptr;
};

TEST_F(TuvoClient, TableOrderAndInitialisation)
{
    // Checks that each slot of the operations table points at the matching exported function. It
    // then checks that the init done in SetUp issued exactly one call of each set-up kind, with
    // the expected fields.
    tuvo_module_ope *ops = get_tuvo_operations();
    ASSERT_NE(nullptr, ops);
    EXPECT_EQ(ops->init, &qaxd_tuvo_init);
    EXPECT_EQ(ops->fini, &qaxd_tuvo_fini);
    EXPECT_EQ(ops->start, &qaxd_tuvo_start);
    EXPECT_EQ(ops->stop, &qaxd_tuvo_stop);
    EXPECT_EQ(ops->get_handle, &qaxd_tuvo_get_handle);
    EXPECT_EQ(ops->set_config, &qaxd_tuvo_set_config);
    EXPECT_EQ(ops->freeback_query_fail, &qaxd_tuvo_freeback_query_fail);

    auto init = HandlerCalls("TuvoHandlerInitializeEx");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ(8, FieldNum(init[0], "struct_ver"));
    EXPECT_EQ(10000, FieldNum(init[0], "option"));
    EXPECT_EQ(5, FieldNum(init[0], "option1"));
    EXPECT_EQ(0, FieldNum(init[0], "option2"));
    EXPECT_EQ(1, FieldNum(init[0], "option3"));
    EXPECT_EQ(1, FieldNum(init[0], "option4"));
    EXPECT_EQ(0, FieldNum(init[0], "scheduled_thread"));
    EXPECT_EQ(TuvoWorkDir(), Field(init[0], "work_dir"));
    EXPECT_EQ(TuvoWorkDir(), Field(init[0], "pattern_dir"));
    EXPECT_EQ("./zeapi/tmp", Field(init[0], "temp_dir"));
    // Before any configuration arrives, the user agent is built from the test environment's
    // identifiers. set_config replaces it only when an agent identifier is present.
    auto ua = HandlerCalls("TuvoSetUserAgent");
    ASSERT_EQ(1u, ua.size());
    EXPECT_EQ("KZ;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB",
              Field(ua[0], "ua"));
    auto mode = HandlerCalls("TuvoSetScanMode");
    ASSERT_EQ(1u, mode.size());
    EXPECT_EQ(CLOUD_SCAN, FieldNum(mode[0], "mode"));
    EXPECT_EQ(1, FieldNum(HandlerCalls("RegisterTuvoHandlerEventCallback").at(0), "registered"));
    EXPECT_EQ(1, FieldNum(HandlerCalls("RegisterTuvoHandlerUpdateProgressCallback").at(0), "registered"));

    // The query handle is a 48-byte table of hooks whose reserved field is zero. Each hook is
    // compared with the client's exported function.
    ZE_TUVO_HANDLE *handle = qaxd_tuvo_get_handle(ctx);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(48u, handle->size);
    EXPECT_EQ(0u, handle->reserved);
    EXPECT_EQ(handle->query, &tuvo_query_crc);
    EXPECT_EQ(handle->free_bucket, &tuvo_free_bucket);
    EXPECT_EQ(handle->lcrc_enum, &tuvo_lcrcenum);
    EXPECT_EQ(handle->vinf_enum, &tuvo_vinfenum);

    // No configuration yet: start runs no thread.
    LogCapture log;
    // No set_config has run, so tuvo_enable is off. start still returns 0 and logs the handler's
    // bloom filter pattern version, but it does not create the check thread.
    EXPECT_EQ(0, qaxd_tuvo_start(ctx));
    EXPECT_TRUE(log.Contains("[TUVO]TuvoGetBloomFilterPatternVersion() = 100"));
    EXPECT_TRUE(log.Contains("Tuvo enable = 0, *NOT* to start check thread."));
}

TEST_F(TuvoClient, InitFailuresReleaseTheHandler)
{
    // Each case makes one handler set-up call fail. handler_was_up says whether initialisation had
    // already succeeded by then, and so must be undone by exactly one TuvoHandlerDeinitialize.
    struct Case {
        const char *call;
        bool handler_was_up;
    } cases[] = {{"TuvoHandlerInitializeEx", false}, {"TuvoSetUserAgent", true}, {"TuvoSetScanMode", true}};
    // The fixture's context is released first so that each Init below starts from nothing. ctx is
    // cleared so that TearDown skips it if an assertion ends the test early.
    qaxd_tuvo_fini(ctx);
    ctx = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        SetHandlerScript(std::string("rc ") + c.call + " 0x20000009\n");
        ClearHandlerJournal();
        LogCapture log;
        EXPECT_EQ(nullptr, Init());
        EXPECT_TRUE(log.Contains("[Tuvo] qaxd_tuvo_init() failed."));
        EXPECT_EQ(c.handler_was_up ? 1u : 0u, HandlerCalls("TuvoHandlerDeinitialize").size());
        // The callbacks are registered only after every set-up call succeeds, so a failed init
        // leaves none pointing at a freed context.
        EXPECT_TRUE(HandlerCalls("RegisterTuvoHandlerEventCallback").empty());
    }
    // Nothing is left behind: a clean init works again.
    SetHandlerScript("");
    // A successful init after three failures shows that no handler state leaked. This context is
    // then left to TearDown.
    ctx = Init();
    ASSERT_NE(nullptr, ctx);
}

// One row per configuration of the table: what the handler receives.
TEST_F(TuvoClient, ConfigurationTable)
{
    std::string version;
    // Pins the agent version so the expected user agents can be built from the full version string
    // rather than written as literals.
    AgentVersion::GetInstance()->SetAgentVersion("7.1.0.2048");
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);

    // Holds the expected outcome for each configuration. The proxy fields, SSL option, purge and
    // force-query checks apply only when applied_to_handler is true. nodes is compared in order.
    struct Case {
        const char *name;
        std::function<void(ConfigHolder &)> build;
        bool applied_to_handler; // TuvoSetServerConfigEx called
        std::string server;      // its server path
        int use_proxy;
        std::string proxy;
        std::string proxy_user;
        long proxy_pass_len;
        int verify_peer;                // TuvoSetSSLOptionsEx
        std::string user_agent;         // "" = not changed by set_config
        std::vector<std::string> nodes; // server list after set_config
        std::string log;                // a line that must be logged
    };
    // Three local servers. The first gains a trailing "/?". The second, ending in /q, stays as it
    // is. The third is trimmed and then normalised, as the table in
    // UrlNormalisationAndMissingEntries shows.
    auto local3 = [](ConfigHolder &h) {
        h.c->tuvo_enable = 1;
        h.Servers({"https://a.example/s", "http://b.example/q", "  https://c.example/S/ "});
    };
    std::vector<Case> cases = {
        {"disabled",
         [&](ConfigHolder &h) {
             local3(h);
             // Turning Tuvo off after filling in the servers shows that a disabled record is never
             // applied and leaves no server list.
             h.c->tuvo_enable = 0;
         },
         false,
         "",
         0,
         "",
         "",
         0,
         -1,
         "",
         {},
         ""},
        {"local servers only",
         local3,
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         1,
         "",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         "[SCAN] Use local Tuvo [3] servers Only."},
        {"local servers, verification switched off",
         [&](ConfigHolder &h) {
             local3(h);
             // disable_verify_peer set to 1 reaches TuvoSetSSLOptionsEx as verify_peer 0. Every
             // other applied row expects 1.
             h.c->disable_verify_peer = 1;
         },
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         0,
         "",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         ""},
        {"proxy ignored for local servers",
         [&](ConfigHolder &h) {
             local3(h);
             // Proxy settings are used only with the global server. With local servers, use_proxy
             // stays 0 and the proxy fields stay empty.
             h.c->proxy_enable = 1;
             ConfigHolder::Set(&h.c->proxy_addr, "proxy.example");
             h.c->proxy_port = 8080;
         },
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         1,
         "",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         ""},
        {"global server only",
         [&](ConfigHolder &h) {
             local3(h);
             // An enabled global server replaces the local list entirely. Its URL is normalised
             // like a local one, and every node's global flag becomes 1.
             h.c->global_server_enable = 1;
             ConfigHolder::Set(&h.c->tuvo_global_server, "https://global.example/tuvo/s");
         },
         true,
         "https://global.example/tuvo/s/?",
         0,
         "",
         "",
         0,
         1,
         "",
         {"https://global.example/tuvo/s/?"},
         "Add Tuvo global server(https://global.example/tuvo/s) to server list"},
        {"global server without URL",
         [&](ConfigHolder &h) {
             local3(h);
             // Enabled but with no URL, the configuration is still applied, with an empty server
             // and an empty list. m_working then falls back to the context's embedded
             // m_global_server.
             h.c->global_server_enable = 1;
         },
         true,
         "",
         0,
         "",
         "",
         0,
         1,
         "",
         {},
         "[TUVO] Tuvo global server is enabled, but no URL form KZM"},
        {"global server through an authenticated proxy",
         [&](ConfigHolder &h) {
             h.c->tuvo_enable = 1;
             h.c->global_server_enable = 1;
             // A URL ending in /q is not normalised. The password reaches the handler only as a
             // length, 7 here, and the port is passed through as 3128.
             ConfigHolder::Set(&h.c->tuvo_global_server, "https://global.example/q");
             h.c->proxy_enable = 1;
             ConfigHolder::Set(&h.c->proxy_addr, "proxy.example");
             h.c->proxy_port = 3128;
             h.c->proxy_auth_enable = 1;
             ConfigHolder::Set(&h.c->proxy_auth_user, "bob");
             ConfigHolder::Set(&h.c->proxy_auth_pass, "hunter2");
         },
         true,
         "https://global.example/q",
         1,
         "proxy.example",
         "bob",
         7,
         1,
         "",
         {"https://global.example/q"},
         ""},
        {"proxy without authentication keeps the credentials back",
         [&](ConfigHolder &h) {
             h.c->tuvo_enable = 1;
             h.c->global_server_enable = 1;
             ConfigHolder::Set(&h.c->tuvo_global_server, "https://global.example/q");
             h.c->proxy_enable = 1;
             ConfigHolder::Set(&h.c->proxy_addr, "proxy.example");
             h.c->proxy_port = 3128;
             // The credentials are present but proxy_auth_enable is 0. The handler therefore gets
             // an empty user and a password length of 0.
             ConfigHolder::Set(&h.c->proxy_auth_user, "bob");
             ConfigHolder::Set(&h.c->proxy_auth_pass, "hunter2");
         },
         true,
         "https://global.example/q",
         1,
         "proxy.example",
         "",
         0,
         1,
         "",
         {"https://global.example/q"},
         ""},
        {"user agent with both identifiers",
         [&](ConfigHolder &h) {
             local3(h);
             // The user agent is KZ;version;manager;agent. TENANT_ID= and ZRP_ID= are appended
             // only when a tenant and company are set, as the next row shows.
             ConfigHolder::Set(&h.c->manager_guid, "M-1");
             ConfigHolder::Set(&h.c->agent_guid, "A-2");
         },
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         1,
         "KZ;" + version + ";M-1;A-2",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         ""},
        {"user agent with tenant and company",
         [&](ConfigHolder &h) {
             local3(h);
             ConfigHolder::Set(&h.c->manager_guid, "M-1");
             ConfigHolder::Set(&h.c->agent_guid, "A-2");
             ConfigHolder::Set(&h.c->tenant_guid, "T-3");
             ConfigHolder::Set(&h.c->company_id, "C-4");
         },
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         1,
         "KZ;" + version + ";M-1;A-2;TENANT_ID=T-3;ZRP_ID=C-4",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         ""},
        {"user agent needs the agent identifier",
         [&](ConfigHolder &h) {
             local3(h);
             // Without agent_guid, set_config sends no user agent at all, so the journal holds no
             // TuvoSetUserAgent call.
             ConfigHolder::Set(&h.c->manager_guid, "M-1");
         },
         true,
         "https://a.example/s/?",
         0,
         "",
         "",
         0,
         1,
         "",
         {"https://a.example/s/?", "http://b.example/q", "https://c.example/S/?"},
         ""},
    };

    // Each row gets a fresh context, so the equal-config skip and an earlier row's server list
    // cannot leak into it. The journal is cleared after Init, so only set_config's own calls are
    // checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qaxd_tuvo_fini(ctx);
        // Peer verification is set back to 1 before every Init so that the row that switched it
        // off does not change later rows.
        tuvo_set_verify_peer(1);
        ctx = Init();
        ASSERT_NE(nullptr, ctx);
        ClearHandlerJournal();
        ConfigHolder h;
        c.build(h);
        LogCapture log;
        EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log));
        }

        std::string sc = LastServerConfig();
        EXPECT_EQ(c.applied_to_handler, !sc.empty());
        if (c.applied_to_handler) {
            EXPECT_EQ(c.server, Field(sc, "server"));
            EXPECT_EQ(c.use_proxy, FieldNum(sc, "use_proxy"));
            EXPECT_EQ(c.proxy, Field(sc, "proxy"));
            EXPECT_EQ(c.proxy_user, Field(sc, "proxy_user"));
            EXPECT_EQ(c.proxy_pass_len, FieldNum(sc, "proxy_pass_len"));
            if (c.use_proxy) {
                // The port is checked only for proxied rows, and each of those uses 3128.
                EXPECT_EQ(3128, FieldNum(sc, "proxy_port"));
            }
            auto ssl = HandlerCalls("TuvoSetSSLOptionsEx");
            ASSERT_FALSE(ssl.empty());
            EXPECT_EQ(c.verify_peer, FieldNum(ssl.back(), "verify_peer"));
            // Every applied configuration purges the cache exactly once and sets a force-query
            // period of 300.
            EXPECT_EQ(1u, HandlerCalls("TuvoCachePurge").size());
            EXPECT_EQ(300, FieldNum(HandlerCalls("TuvoSetForceQueryPeriod").at(0), "period"));
        }
        auto ua = HandlerCalls("TuvoSetUserAgent");
        if (c.user_agent.empty())
            EXPECT_TRUE(ua.empty());
        else
            EXPECT_EQ(c.user_agent, ua.empty() ? "" : Field(ua.back(), "ua"));

        std::vector<std::string> nodes;
        // m_servers is a GList whose data pointers are qaxd_tuvo_server records. Their URLs are
        // collected in list order.
        for (GList *l = ctx->m_servers; l; l = l->next)
            nodes.push_back(static_cast<qaxd_tuvo_server *>(l->data)->url);
        EXPECT_EQ(c.nodes, nodes);
        // Each node's global flag mirrors the record's global_server_enable, so with the global
        // server on, the whole list comes from it.
        for (GList *l = ctx->m_servers; l; l = l->next)
            EXPECT_EQ(h.c->global_server_enable ? 1 : 0, static_cast<qaxd_tuvo_server *>(l->data)->global);
        // When disabled, there is no working server and the stored copy reports zero servers. When
        // enabled, the working server is the list head, or the embedded global server if the list
        // is empty.
        if (!h.c->tuvo_enable) {
            EXPECT_EQ(nullptr, ctx->m_working);
            EXPECT_EQ(0, ctx->m_config.n_tuvo_server);
        } else {
            ASSERT_NE(nullptr, ctx->m_working);
            EXPECT_EQ(ctx->m_servers ? ctx->m_servers->data : &ctx->m_global_server, (void *)ctx->m_working);
        }
    }
}

TEST_F(TuvoClient, SameConfigIsSkippedAndTheThreadKeepsRunning)
{
    ConfigHolder h;
    h.c->tuvo_enable = 1;
    h.Servers({"https://a.example/q"});
    LogCapture log;
    ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
    int skipped = -1, total = -1;
    // Only lines matching the whole pattern fill both counters. The last such line wins, giving
    // the skipped and total counts after this first set_config.
    for (const std::string &line : log.Lines())
        sscanf(line.c_str(), "[kz_am/2] | [TUVO] set config because it's not the same config %d/%d", &skipped, &total);
    // The skip message below must report both counters exactly one higher than here, which shows
    // the next call was counted once and as skipped.
    ASSERT_GE(total, 1);
    ASSERT_EQ(0, qaxd_tuvo_start(ctx));
    ASSERT_NE(nullptr, ctx->m_thread);
    GThread *thread = ctx->m_thread;
    size_t applied = HandlerCalls("TuvoSetServerConfigEx").size();

    // An equal copy (the caller's record is another allocation) and one that differs only
    // in settings this client does not use.
    ConfigHolder same;
    same.c->tuvo_enable = 1;
    same.Servers({"https://a.example/q"});
    // The tenant name and the maximum scan size are changed to show that these fields are outside
    // the comparison.
    ConfigHolder::Set(&same.c->tenant_name, "other tenant");
    same.c->max_file_scan_size_mb = 99;
    EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, same.c));
    EXPECT_TRUE(log.Contains("[TUVO] Skip set config because it's the same config " + std::to_string(skipped + 1) +
                             "/" + std::to_string(total + 1)));
    // The same thread pointer shows the skipped call did not restart the check thread. The
    // unchanged call count shows nothing was resent to the handler.
    EXPECT_EQ(thread, ctx->m_thread);
    EXPECT_EQ(applied, HandlerCalls("TuvoSetServerConfigEx").size());

    // Disabling stops the thread and empties the list; start then runs none.
    h.c->tuvo_enable = 0;
    EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_EQ(nullptr, ctx->m_servers);
    EXPECT_EQ(0, qaxd_tuvo_start(ctx));
    EXPECT_TRUE(log.Contains("Tuvo enable = 0, *NOT* to start check thread."));
    EXPECT_EQ(nullptr, ctx->m_thread);
}

TEST_F(TuvoClient, EverySettingThatMattersIsCompared)
{
    // Fills every compared string field so that each case can change exactly one of them. The
    // global, proxy and authentication flags stay 0 so that a case can switch one on.
    auto base = [](ConfigHolder &h) {
        h.c->tuvo_enable = 1;
        h.Servers({"https://a.example/q", "https://b.example/q"});
        ConfigHolder::Set(&h.c->tuvo_global_server, "https://g.example/q");
        ConfigHolder::Set(&h.c->proxy_addr, "proxy.example");
        ConfigHolder::Set(&h.c->proxy_auth_user, "bob");
        ConfigHolder::Set(&h.c->proxy_auth_pass, "pass-one");
        ConfigHolder::Set(&h.c->manager_guid, "M");
        ConfigHolder::Set(&h.c->agent_guid, "A");
    };
    struct Case {
        const char *field;
        std::function<void(ConfigHolder &)> change;
    } cases[] = {
        {"n_tuvo_server", [](ConfigHolder &h) { h.Servers({"https://a.example/q"}); }},
        {"tuvo_servers[1]",
         [](ConfigHolder &h) {
             h.Servers({"https://a.example/q", "https://c.example/q"});
         }},
        {"global_server_enable", [](ConfigHolder &h) { h.c->global_server_enable = 1; }},
        {"disable_verify_peer", [](ConfigHolder &h) { h.c->disable_verify_peer = 1; }},
        {"tuvo_global_server", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->tuvo_global_server, nullptr); }},
        {"proxy_enable", [](ConfigHolder &h) { h.c->proxy_enable = 1; }},
        {"proxy_port", [](ConfigHolder &h) { h.c->proxy_port = 1; }},
        {"proxy_addr", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->proxy_addr, "other.example"); }},
        {"proxy_auth_enable", [](ConfigHolder &h) { h.c->proxy_auth_enable = 1; }},
        {"proxy_auth_user", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->proxy_auth_user, "alice"); }},
        {"proxy_auth_pass", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->proxy_auth_pass, "pass-two"); }},
        {"manager_guid", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->manager_guid, "M2"); }},
        {"agent_guid", [](ConfigHolder &h) { ConfigHolder::Set(&h.c->agent_guid, nullptr); }},
        {"tuvo_enable", [](ConfigHolder &h) { h.c->tuvo_enable = 0; }},
    };
    // Two equal records are built from base. The first is applied, and the second is confirmed
    // equal to the client's stored copy. Then one field changes, and the log must name that field.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        ConfigHolder first, second;
        base(first);
        base(second);
        ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, first.c));
        ASSERT_TRUE(qaxd_global_config_tuvo_equal(&ctx->m_config, second.c));
        c.change(second);
        LogCapture log;
        EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, second.c));
        EXPECT_TRUE(log.Contains("[TUVO] set config because it's not the same config"));
        EXPECT_TRUE(log.Contains(std::string("[TUVO] config differs: ") + c.field));
        // Even when the password is the field that differs, neither password value appears in any
        // log line.
        for (const std::string &line : log.Lines()) {
            EXPECT_EQ(std::string::npos, line.find("pass-one")) << line;
            EXPECT_EQ(std::string::npos, line.find("pass-two")) << line;
        }
    }
}

TEST_F(TuvoClient, ConfigurationThatFailedIsAppliedAgain)
{
    // result is what set_config returns when that one handler call answers 7. It is -1 for some
    // calls, 7 passed through for the SSL options, and 0 where the failure does not reach the
    // result.
    struct Case {
        const char *call;
        int result; // set_config's result
    } cases[] = {{"TuvoGetQueryTimeout", -1}, {"TuvoSetQueryTimeout", -1},  {"TuvoSetForceQueryPeriod", -1},
                 {"TuvoSetSSLOptionsEx", 7},  {"TuvoSetServerConfigEx", 0}, {"TuvoGetScanMode", -1},
                 {"TuvoSetUserAgent", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        ConfigHolder h;
        h.c->tuvo_enable = 1;
        h.Servers({"https://a.example/q"});
        ConfigHolder::Set(&h.c->manager_guid, "M");
        // A different agent identifier in each case makes each record differ from the previous
        // case's record. The first set_config is then never skipped as equal.
        ConfigHolder::Set(&h.c->agent_guid, std::string("A-").append(c.call).c_str());
        // The script makes only the named handler call return 7. Every other call behaves
        // normally.
        SetHandlerScript(std::string("rc ") + c.call + " 7\n");
        EXPECT_EQ(c.result, qaxd_tuvo_set_config(ctx, h.c));

        // The handler works again and the same policy is sent again: it is applied.
        SetHandlerScript("");
        ClearHandlerJournal();
        LogCapture log;
        // The retry is not skipped even though the record equals the one just sent, because a
        // failed apply must not be stored as the current configuration.
        EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
        EXPECT_FALSE(log.Contains("Skip set config"));
        EXPECT_EQ(1u, HandlerCalls("TuvoSetServerConfigEx").size());
        // Applied completely now: a third copy is skipped.
        EXPECT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
        EXPECT_TRUE(log.Contains("Skip set config"));
    }
}

TEST_F(TuvoClient, ProxyCredentialsAreNeverLogged)
{
    ConfigHolder h;
    h.c->tuvo_enable = 1;
    h.c->global_server_enable = 1;
    ConfigHolder::Set(&h.c->tuvo_global_server, "https://global.example/q");
    h.c->proxy_enable = 1;
    h.c->proxy_auth_enable = 1;
    ConfigHolder::Set(&h.c->proxy_addr, "proxy.example");
    ConfigHolder::Set(&h.c->proxy_auth_user, "secret-user-name");
    ConfigHolder::Set(&h.c->proxy_auth_pass, "S3cret-Passw0rd");
    LogCapture log;
    ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
    // Changing only the password forces a second apply that is not skipped. That apply's logging
    // must hide the new password as well.
    ConfigHolder::Set(&h.c->proxy_auth_pass, "S3cret-Other");
    ASSERT_EQ(0, qaxd_tuvo_set_config(ctx, h.c));
    ASSERT_EQ(0, qaxd_tuvo_start(ctx));
    // Waits until the check thread has contacted the handler at least once, so the thread's
    // logging is included before stop.
    ASSERT_TRUE(WaitFor([] { return !HandlerCalls("TuvoChkServerStatusEx").empty(); }));
    qaxd_tuvo_stop(ctx);
    EXPECT_TRUE(log.Contains("********** Dump Server Config **********"));
    EXPECT_TRUE(log.Contains("Proxy Server = proxy.example"));
    for (const std::string &line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret-user-name")) << line;
        EXPECT_EQ(std::string::npos, line.find("S3cret")) << line;
    }
    // They did reach the handler.
    EXPECT_EQ("secret-user-name", Field(LastServerConfig(), "proxy_user"));
    // 12 is the length of the second password, which shows the changed value reached the handler.
    EXPECT_EQ(12, FieldNum(LastServerConfig(), "proxy_pass_len"));
}

TEST(TuvoServerList, UrlNormalisationAndMissingEntries)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"https://a.example/s", "https://a.example/s/?"},
        {"https://a.example/s/", "https://a.example/s/?"},
        {"https://a.example/S", "https://a.example/S/?"},
        {"https://a.example/S/", "https://a.example/S/?"},
        {"https://a.example/q", "https://a.example/q"},
        {"https://a.example/s/?", "https://a.example/s/?"},
        {"  https://a.example/s\t", "https://a.example/s/?"},
        {" https://a.example/s/ ", "https://a.example/s/?"},
        {"  http://b.example/x  ", "http://b.example/x"},
        {"s", "s/?"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char *out = tuvo_server_url_normalize(c.in);
        EXPECT_STREQ(c.out, out) << "[" << c.in << "]";
        g_free(out);
    }

    // A zeroed context is enough for the server-list functions. No init is needed.
    qaxd_tuvo_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    char a[] = "https://a.example/s", c[] = "https://c.example/q";
    char *urls[] = {a, nullptr, c};
    LogCapture log;
    // The null entry at index 1 is skipped with a log line naming that index. The call returns 1,
    // and the list holds a single node for the first URL.
    EXPECT_EQ(1, tuvo_serverlist_new(&ctx, urls, 3, 0));
    EXPECT_TRUE(log.Contains("[TUVO] Tuvo server list[1] == NULL"));
    EXPECT_TRUE(log.Contains("[TUVO] tuvo_serverlist_new"));
    ASSERT_EQ(1u, g_list_length(ctx.m_servers));
    EXPECT_STREQ("https://a.example/s/?", static_cast<qaxd_tuvo_server *>(ctx.m_servers->data)->url);
    // Delete also returns 1 and leaves m_servers null, so the context's list can be rebuilt.
    EXPECT_EQ(1, tuvo_serverlist_delete(&ctx));
    EXPECT_EQ(nullptr, ctx.m_servers);
}

TEST(TuvoUtilities, StringVectorsAndWideTexts)
{
    // y and y2 are separate arrays with the same text, so equality is by content. A shorter vector
    // compares unequal in either argument order.
    char x[] = "x", y[] = "y", y2[] = "y", z[] = "z";
    char *v1[] = {x, y, nullptr}, *v2[] = {x, y2, nullptr}, *v3[] = {x, nullptr}, *v4[] = {x, z, nullptr};
    EXPECT_TRUE(qaxd_strv_equal(v1, v1));
    EXPECT_TRUE(qaxd_strv_equal(v1, v2));
    EXPECT_FALSE(qaxd_strv_equal(v1, v3));
    EXPECT_FALSE(qaxd_strv_equal(v3, v1));
    EXPECT_FALSE(qaxd_strv_equal(v1, v4));
    {
        LogCapture log;
        // A null vector compares unequal to any vector. Its log output is captured in a scope of
        // its own.
        EXPECT_FALSE(qaxd_strv_equal(nullptr, v1));
    }

    // A buffer of 4 wide characters holds at most 3 characters plus the terminator. "abcdef" is
    // cut to "abc" and 3 is returned.
    wchar_t buf[4] = {L'q', L'q', L'q', L'q'};
    EXPECT_EQ(3, tuvo_utf8_to_wchar(buf, "abcdef", 4));
    EXPECT_EQ(std::wstring(L"abc"), std::wstring(buf));
    // The count is in characters, not bytes: the two-byte é counts as 1, so 2 is returned.
    EXPECT_EQ(2, tuvo_utf8_to_wchar(buf, "h\xc3\xa9", 4));
    EXPECT_EQ(std::wstring(L"h\u00e9"), std::wstring(buf));
    LogCapture log;
    // A null input returns -1 and leaves the buffer as it was.
    EXPECT_EQ(-1, tuvo_utf8_to_wchar(buf, nullptr, 4));
    EXPECT_TRUE(log.Contains("[TUVO] utf8_str == NULL"));
    EXPECT_EQ(std::wstring(L"h\u00e9"), std::wstring(buf)); // unchanged
    // Invalid UTF-8 also returns -1 but, unlike null, leaves an empty string in the buffer.
    EXPECT_EQ(-1, tuvo_utf8_to_wchar(buf, "bad\xff", 4));
    EXPECT_EQ(std::wstring(), std::wstring(buf));
}

TEST(TuvoUtilities, DownloadProgressLogging)
{
    LogCapture log;
    const double MiB = 1048576.0;
    tuvo_crcz_download(0, 0);
    // Six calls report 0.5 to 3 MiB of a 3 MiB total in 0.5 MiB steps, all exact in binary
    // floating point. The line count below shows that only three of them log anything.
    for (double d = 0.5; d <= 3.0; d += 0.5)
        EXPECT_EQ(0, tuvo_crcz_download(3 * MiB, d * MiB));
    std::vector<std::string> lines;
    for (const std::string &l : log.Lines())
        if (l.find("Download CRCZ") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(3u, lines.size());
    // The amounts appear as integer bytes: 1048576, 2097152 and 3145728 are 1, 2 and 3 MiB.
    EXPECT_NE(std::string::npos, lines[0].find("[TUVO] Download CRCZ 1048576/3145728"));
    EXPECT_NE(std::string::npos, lines[1].find("[TUVO] Download CRCZ 2097152/3145728"));
    EXPECT_NE(std::string::npos, lines[2].find("[TUVO] Download CRCZ 3145728/3145728"));
    EXPECT_EQ(std::string::npos, lines[2].find("done"));
    // The last amount is 3 MiB now: only the completion of a download resets it.
    log.Clear();
    // A 2 MiB download completed in one call logs its amount followed by "done".
    tuvo_crcz_download(2 * MiB, 2 * MiB);
    EXPECT_TRUE(log.Contains("[TUVO] Download CRCZ 2097152/2097152 done"));
}

TEST(TuvoUtilities, AskUpdateFollowsThePausePolicy)
{
    LogCapture log;
    // The third argument decides the answer. Of the values tried, only 1 refuses and logs the
    // policy message, while 0 and 7 both allow updating.
    EXPECT_EQ(0, tuvo_check_updatable(1, 2, 1));
    EXPECT_TRUE(log.Contains("[TUVO] tuvo_check_updatable(): Unable to update because of policy setting"));
    EXPECT_EQ(1, tuvo_check_updatable(1, 2, 0));
    EXPECT_EQ(1, tuvo_check_updatable(1, 2, 7));
    EXPECT_TRUE(log.Contains("[TUVO] tuvo_check_updatable(): Policy check passed, able to update"));
}

TEST_F(TuvoClient, QueryHooksPassThroughAndLogCodes)
{
    // The query hook passes the 4-byte CRC to the handler, which reports a size of 4 back. The
    // bucket returned by query is handed back through free_bucket.
    ZE_TUVO_HANDLE *h = qaxd_tuvo_get_handle(ctx);
    const uint8_t crc[4] = {1, 2, 3, 4};
    uint8_t *result = nullptr;
    uint32_t size = 0;
    void *bucket = nullptr;
    EXPECT_EQ(0, h->query(nullptr, 1, crc, 4, &result, &size, 0, &bucket));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(0, h->free_bucket(nullptr, bucket));
    auto q = HandlerCalls("TuvoQuery");
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(4, FieldNum(q[0], "size"));

    struct Case {
        int rc;
        const char *line;
    } cases[] = {{-1, "ERROR TuvoQuery() TUVO_QUERY_FAIL_GET_RESULT"},
                 {-2, "ERROR TuvoQuery() TUVO_QUERY_TIMEOUT"},
                 {-3, "ERROR TuvoQuery() TUVO_QUERY_INVALID_BUCKETID"},
                 {-4, "ERROR TuvoQuery() TUVO_QUERY_REQUIRE_SS"},
                 {-66, "ERROR TuvoQuery() UNKNOWN"}};
    // Each negative code comes back unchanged and is logged by name. A code with no name, such as
    // -66, is logged as UNKNOWN.
    for (const Case &c : cases) {
        SetHandlerScript("rc TuvoQuery " + std::to_string(c.rc) + "\n");
        LogCapture log;
        EXPECT_EQ(c.rc, h->query(nullptr, 1, crc, 4, &result, &size, 0, &bucket));
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // Both enumeration hooks return 0 even when given null arguments.
    EXPECT_EQ(0, h->lcrc_enum(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, h->vinf_enum(nullptr, 0, nullptr, nullptr));
}

TEST_F(TuvoClient, FreebackCountsQueryErrors)
{
    // Each nonzero result adds one to the error count, whatever its value. A zero result resets
    // the count to 0.
    qaxd_tuvo_freeback_query_fail(ctx, 1);
    qaxd_tuvo_freeback_query_fail(ctx, 5);
    EXPECT_EQ(2u, __atomic_load_n(&ctx->m_query_errors, __ATOMIC_SEQ_CST));
    qaxd_tuvo_freeback_query_fail(ctx, 0);
    EXPECT_EQ(0u, __atomic_load_n(&ctx->m_query_errors, __ATOMIC_SEQ_CST));
    LogCapture log;
    // With a null context the call only logs its own name.
    qaxd_tuvo_freeback_query_fail(nullptr, 1);
    EXPECT_TRUE(log.Contains("qaxd_tuvo_freeback_query_fail"));
}

// Handler events on handler threads: which ones count toward fail-open, and the switch
// to local scanning with the health-check bit.
TEST_F(TuvoClient, HandlerEventsDriveFailOpen)
{
    // FakeClock fixes the time the fail-open window is measured against, so Advance controls which
    // errors share a window.
    FakeClock clock;
    ASSERT_EQ(0u, FailOpenBit());
    LogCapture log;
    // A server error with 500 is not counted, but one with 404 is, and so is a network timeout.
    // Two counted errors stay below the switch.
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_SERVER_ERROR, 500)); // not counted
    EXPECT_EQ(0u, qaxd_tuvo_failopen.error_count);
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_SERVER_ERROR, 404));
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_NETWORK_TIMEOUT, 0));
    EXPECT_EQ(2u, qaxd_tuvo_failopen.error_count);
    EXPECT_EQ(CLOUD_SCAN, ScanMode());
    EXPECT_EQ(0u, FailOpenBit());
    // The third counted error comes 59 s after the first, still inside the 60 s window. It
    // switches the handler to local scanning and sets the mask bit.
    clock.Advance(59);
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_NETWORK_ERROR, 0));
    EXPECT_EQ(1u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_EQ(LOCAL_SCAN, ScanMode());
    EXPECT_NE(0u, FailOpenBit());
    EXPECT_TRUE(log.Contains("[TUVO] Switch to fail-open mode ok, set TUVO scan mode to LOCAL_SCAN"));

    // More errors while fail-opened change nothing; a successful check recovers.
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_QUERY_ERR_NETWORK_ERROR, 0));
    // A successful status update clears both the flag and the count, and sets cloud scanning back.
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, true);
    EXPECT_EQ(0u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_EQ(0u, qaxd_tuvo_failopen.error_count);
    EXPECT_EQ(CLOUD_SCAN, ScanMode());
    EXPECT_EQ(0u, FailOpenBit());
    EXPECT_TRUE(log.Contains("[TUVO] Recover from fail-open mode ok, set TUVO scan mode to CLOUD_SCAN"));

    // A new bloom pattern asks scan control to purge its caches.
    EXPECT_EQ(0, TuvoStandinFireEvent(TUVO_NEW_BLOOM_PATTERN_DOWNLOADED, 0));
    EXPECT_EQ(1, g_purges.load());
    EXPECT_TRUE(log.Contains("TuvoEventCallBack() TUVO_NEW_BLOOM_PATTERN_DOWNLOADED"));
}

TEST_F(TuvoClient, FailOpenWindowAndFailedSwitches)
{
    FakeClock clock;
    // The first error opens the window at the current fake time. The second, 10 s later, makes the
    // count 2.
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    clock.Advance(10);
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    EXPECT_EQ(2u, qaxd_tuvo_failopen.error_count);
    // More than 60 s after the window opened: the count restarts at 1.
    clock.Advance(51);
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    EXPECT_EQ(1u, qaxd_tuvo_failopen.error_count);
    EXPECT_EQ(clock.Now(), qaxd_tuvo_failopen.window_start);
    EXPECT_EQ(0u, qaxd_tuvo_failopen.fail_opened);

    // The handler refuses local scanning: still cloud, and the next error tries again.
    SetHandlerScript("rc TuvoSetScanMode 3\n");
    LogCapture log;
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    EXPECT_EQ(0u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_TRUE(log.Contains("[TUVO] Switch to fail-open mode failed: rc=3"));
    EXPECT_EQ(0u, FailOpenBit());
    SetHandlerScript("");
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
    EXPECT_EQ(1u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_NE(0u, FailOpenBit());

    // Recovery refused by the handler: stays fail-opened until a later success.
    SetHandlerScript("rc TuvoSetScanMode 3\n");
    // Recovery is refused the same way. The flag and the mask bit stay set until a later
    // successful update goes through.
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, true);
    EXPECT_EQ(1u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_TRUE(log.Contains("[TUVO] Recover from fail-open mode failed: rc=3"));
    SetHandlerScript("");
    qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, true);
    EXPECT_EQ(0u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_EQ(0u, FailOpenBit());
}

TEST_F(TuvoClient, FiniClearsTheHealthBitWithFailOpen)
{
    FakeClock clock;
    // Three network errors at one fake time reach the threshold, so the context is fail-opened
    // before fini.
    for (int i = 0; i < 3; i++)
        TuvoStandinFireEvent(TUVO_QUERY_ERR_NETWORK_ERROR, 0);
    ASSERT_EQ(1u, qaxd_tuvo_failopen.fail_opened);
    ASSERT_NE(0u, FailOpenBit());
    // fini also undoes fail-open: the mask bit and the flag are cleared and the mutex pointer is
    // left null.
    qaxd_tuvo_fini(ctx);
    ctx = nullptr;
    EXPECT_EQ(0u, FailOpenBit());
    EXPECT_EQ(0u, qaxd_tuvo_failopen.fail_opened);
    EXPECT_EQ(nullptr, qaxd_tuvo_failopen.mutex);
    // The health-state file says so too (count, two states, then the mask).
    std::string state = KzReadFile("health_state");
    ASSERT_EQ(10u, state.size());
    uint32_t mask;
    memcpy(&mask, state.data() + 6, 4);
    EXPECT_EQ(0u, mask & 4u);
}

// fini frees the context the handler's event callback was given: no callback may still
// run when it returns.
TEST_F(TuvoClient, FiniWaitsForHandlerCallbacksUnderWay)
{
    // These are static because the callback is a captureless lambda converted to a plain function
    // pointer, so it can reach shared state only through statics.
    static std::mutex m;
    static std::condition_variable cv;
    static bool entered, release;
    entered = release = false;
    // This purge callback signals that it has been entered and then blocks until released, which
    // holds a handler callback open inside the context.
    _tuvo_init_option option = {[] {
                                    std::unique_lock<std::mutex> lock(m);
                                    entered = true;
                                    cv.notify_all();
                                    cv.wait(lock, [] { return release; });
                                },
                                0, 0};
    // The fixture's context is replaced by one whose purge callback blocks.
    qaxd_tuvo_fini(ctx);
    ctx = qaxd_tuvo_init(&option);
    ASSERT_NE(nullptr, ctx);
    // The event is fired on a separate thread, the way the handler would fire it, so the callback
    // blocks there and not in the test.
    std::thread handler([] { TuvoStandinFireEvent(TUVO_NEW_BLOOM_PATTERN_DOWNLOADED, 0); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [] { return entered; }));
    }
    std::atomic<bool> finished {false};
    // ctx is cleared before fini starts so that TearDown never finalises the same context a second
    // time.
    qaxd_tuvo_ctx *doomed = ctx;
    ctx = nullptr;
    std::thread fini([&] {
        qaxd_tuvo_fini(doomed);
        finished = true;
    });
    // Nothing to poll for: fini must still be waiting while the callback runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If fini had finished after 200 ms, it would have returned while the callback still used the
    // context.
    EXPECT_FALSE(finished.load());
    {
        std::lock_guard<std::mutex> lock(m);
        // release is set under the mutex so that the waiting callback cannot miss the
        // notification.
        release = true;
        cv.notify_all();
    }
    handler.join();
    fini.join();
    EXPECT_TRUE(finished.load());
    // A fresh context is created for TearDown to release.
    ctx = Init();
    ASSERT_NE(nullptr, ctx);
}

TEST(TuvoClientNull, NullContextsAreRefused)
{
    LogCapture log;
    // Every entry point returns -1 or null for a null context. fini only logs.
    EXPECT_EQ(-1, qaxd_tuvo_start(nullptr));
    EXPECT_EQ(-1, qaxd_tuvo_stop(nullptr));
    EXPECT_EQ(nullptr, qaxd_tuvo_get_handle(nullptr));
    EXPECT_EQ(-1, qaxd_tuvo_set_config(nullptr, nullptr));
    qaxd_tuvo_fini(nullptr);
    EXPECT_TRUE(log.Contains("[TUVO] ERROR qaxd_tuvo_fini()"));
    EXPECT_TRUE(log.Contains("[Tuvo] qaxd_tuvo_set_config()"));
    // An all-zero fail-open record is refused with a log line instead of being updated.
    qaxd_tuvo_failopen_t empty = {0, 0, 0, nullptr};
    qaxd_tuvo_failopen_update_status(&empty, false);
    EXPECT_TRUE(log.Contains("[TUVO] qaxd_tuvo_failopen_update_status(): invalid parameter"));
}

} // namespace
