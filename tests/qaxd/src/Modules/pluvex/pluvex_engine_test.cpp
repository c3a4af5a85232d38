// The engine client and its configuration, driven directly against the feedback engine
// stand-in: settings file, option sets, ratings, the handle pool, configuration changes,
// stops with ratings still out, fail-open and the health check.
#include "events_util.h"
#include "hc_engine.h"
#include "kz_test_env.h"
#include "pluvex_engine.h"
#include "pluvex_test_util.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Host GUID given to the global configuration. Ratings for the GUID "0000-0000-0000", with or
// without a suffix, are sent under this value instead.
const char kHostGuid[] = "11111111-2222-3333-4444-555555555555";

class Env : public ::testing::Environment {
public:
    // Installed once for the process. Each test only clears the captured lines.
    void SetUp() override { LogCapture::Install(); }
};
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// One engine object for the whole process, so its state carries from test to test unless a stop
// resets it.
PluvexEngine *Engine() { return PluvexEngine::GetInstance(); }

// Every test has its own settings file, stand-in script and journal and a clean log, and
// leaves the engine stopped (the engine object lives as long as the process).
class PluvexEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluvexTestEnv::SetUp();
        LogCapture::Clear();
    }
    // Stops even after a test's own stop, so a test that fails midway leaves no engine running for
    // the next.
    void TearDown() override { Engine()->StopEngine(); }
};

// Both digests are filled with the given byte. The tests expect 1 for a rating, 0 when no handle
// is given, -1 for bad parameters, and otherwise the engine's code.
int Rate(const char *guid, unsigned char fill = 0x11, std::string *text = nullptr)
{
    Digests d(fill);
    QV_CS_RATE_DATA *rate = static_cast<QV_CS_RATE_DATA *>(calloc(1, sizeof(QV_CS_RATE_DATA)));
    int rc = Engine()->GetFileRating(*rate, guid, d.sha1, d.md5);
    if (text)
        *text = std::string(rate->text, strnlen(rate->text, sizeof(rate->text)));
    free(rate);
    return rc;
}

// Builds a global configuration from the spec, applies it, and frees it. The result is the
// engine's own answer.
bool Change(const GlobalConfigSpec &spec)
{
    qaxd_global_config *c = NewGlobalConfig(spec);
    bool ok = Engine()->UpdateEngineGlobalConfig(c);
    qaxd_event_free_global_config(c);
    return ok;
}

// Journal lines recording a misuse of the engine's calls. Every test that counts them expects
// none.
size_t Misuse() { return QvLines("\"call\":\"misuse\"").size(); }

// Waits until `n` more ratings than `before` hold their handle (a slot is reserved
// before the handle exists, so the busy count alone says too little).
size_t Holding() { return QvLines("\"call\":\"QV_UF_setHandleOption\"").size(); }
// Polls the journal until n more ratings than before hold a handle.
bool WaitHolding(size_t before, size_t n)
{
    return WaitFor([&] { return Holding() >= before + n; });
}

// Ratings wait inside the engine while the gate is closed, so tests need no latencies.
class Gate {
public:
    // The gate is the existence of this file. The script makes each rating wait while the file is
    // there.
    Gate() : m_path(PluvexTestEnv::Get().work + "/gate")
    {
        KzWriteFile(m_path, "");
        PluvexTestEnv::Get().Script("rate_wait " + m_path + "\n");
    }
    // Opens on destruction, so no rating stays blocked after the gate's scope ends.
    ~Gate() { Open(); }
    void Open() { unlink(m_path.c_str()); }

private:
    std::string m_path;
};

// ---------------------------------------------------------------- configuration

TEST(PluvexConfigTest, ServerTextGivesHostPortAndProtocol)
{
    // Settings supply the default server and token that every configuration starts from.
    PluvexConfig::SetSettings({"devtok.kz.0001", "default.example"});
    struct Case {
        const char *server, *host;
        long port;
        uint32_t protocol;
    } cases[] = {
        {"pluvex.example", "pluvex.example", 443, 4},
        {"pluvex.example:8080", "pluvex.example", 8080, 1},
        {"pluvex.example:443", "pluvex.example", 443, 4},
        {"[fe80::1]:443", "[fe80::1]", 443, 4},
        {"[fe80::1]:80", "[fe80::1]", 80, 1},
        {"pluvex.example:x", "pluvex.example", 0, 1},
        {"pluvex.example:70000", "pluvex.example", 70000, 1},
    };
    for (const Case &c : cases) {
        PluvexConfig config;
        config.m_server = c.server;
        std::string host;
        long port = -1;
        config.ConvertServerHostString(host, port);
        EXPECT_EQ(c.host, host) << c.server;
        EXPECT_EQ(c.port, port) << c.server;
        EXPECT_EQ(c.protocol, config.m_ratingProtocol) << c.server;
    }
}

TEST(PluvexConfigTest, GlobalConfigurationProxyAndEquality)
{
    PluvexConfig::SetSettings({"devtok.kz.0001", "default.example"});
    PluvexConfig defaults;
    EXPECT_EQ("default.example", defaults.m_server);
    EXPECT_EQ("default.example", defaults.m_serverDescription);
    EXPECT_EQ("devtok.kz.0001", defaults.m_authToken);

    // Proxy types 0, 1, 2 map to 1, 2, 3; anything else to 0.
    const uint32_t mapped[] = {1, 2, 3, 0, 0};
    for (uint32_t type = 0; type < 5; type++) {
        GlobalConfigSpec spec;
        spec.proxy = true;
        spec.proxy_type = type;
        qaxd_global_config *g = NewGlobalConfig(spec);
        // For example, proxy type 1 becomes 2, and types 3 and 4 both become 0.
        EXPECT_EQ(mapped[type], PluvexConfig(g).m_proxyType) << type;
        qaxd_event_free_global_config(g);
    }

    // Enabled without a host: no host, port 0, and the description says so. The user
    // is taken only with authentication on, the port only with the host.
    GlobalConfigSpec spec;
    spec.server = "srv.example";
    spec.proxy = true;
    spec.proxy_port = 3128;
    spec.proxy_user = "u";
    qaxd_global_config *g = NewGlobalConfig(spec);
    PluvexConfig c(g);
    EXPECT_TRUE(c.m_useProxy);
    EXPECT_EQ("", c.m_proxyHost);
    EXPECT_EQ(0u, c.m_proxyPort);
    EXPECT_EQ("", c.m_proxyUser);
    // The empty host leaves two spaces between "proxy" and "port". The user is dropped because
    // proxy_auth is off.
    EXPECT_EQ("srv.example via proxy  port 0", c.m_serverDescription);

    // Fields the configuration does not read make no difference; nor does the token.
    PluvexConfig current;
    current.UpdateConfig(g);
    // The first update from defaults counts as a change.
    EXPECT_TRUE(current.IsChanged());
    g->tuvo_enable = 1;
    g->max_file_scan_size_mb = 77;
    current.m_authToken = "other.zz.9999";
    current.UpdateConfig(g);
    EXPECT_FALSE(current.IsChanged());
    EXPECT_EQ("other.zz.9999", current.m_authToken); // assignment copies the compared members only
    qaxd_event_free_global_config(g);
}

TEST(PluvexConfigTest, SettingsFileMustBeAPrivateRegularFile)
{
    const std::string dir = KzTempDir("settings");
    const std::string good = dir + "/good.key";
    KzWriteFile(good, "# dev\ntoken=devtok.kz.0001\nserver=pluvex.example\n", 0600);
    PluvexSettings s;
    std::string error;
    // A file with mode 0600, a comment line and both keys.
    ASSERT_TRUE(LoadPluvexSettings(good, s, error)) << error;
    EXPECT_EQ("devtok.kz.0001", s.token);
    EXPECT_EQ("pluvex.example", s.server);

    KzWriteFile(dir + "/open.key", "token=a.bc.1234\nserver=x\n", 0644);
    KzWriteFile(dir + "/notoken.key", "server=x\n", 0600);
    ASSERT_EQ(0, symlink(good.c_str(), (dir + "/link.key").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo.key").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir + "/dir.key").c_str(), 0700));
    // Each bad file is refused and leaves the token empty: missing, group- or world-readable, no
    // token, a symlink even to a good file, a FIFO, or a directory.
    for (const char *bad : {"missing.key", "open.key", "notoken.key", "link.key", "fifo.key", "dir.key"}) {
        PluvexSettings none;
        EXPECT_FALSE(LoadPluvexSettings(dir + "/" + bad, none, error)) << bad;
        EXPECT_TRUE(none.token.empty()) << bad;
    }
}

TEST(PluvexHealthTest, EngineCodesMapToUserTexts)
{
    struct Case {
        int code;
        const char *start;
    } cases[] = {
        {-727, "Connection to the Pluvex service timed out.  Please check network"},
        {-747, "Connection to the Pluvex service timed out.  Please check proxy"},
        {-760, "Connection to the Pluvex service timed out.  Please check proxy"},
        {-2408, "A request to the Pluvex service has timed out.  (HTTP error 408)"},
        {-2504, "A request to the Pluvex service has timed out.  (Gateway error 504)"},
        {-2505, "A request to the Pluvex service has returned a server error"},
        {-2500, "A request to the Pluvex service has returned a server error"},
        {-2503, "A request to the Pluvex service has returned a server error"},
        {0, "Connection to the Pluvex service timed out.  Please check network"},
        {5, "Connection to the Pluvex service timed out.  Please check network"},
        {-740, "Connection to the Pluvex service timed out.  Please check network"},
        {-741, "Connection to the Pluvex service timed out.  Please check proxy"},
        {-800, "A request to the Pluvex service has timed out.  Please check"},
        {-2506, "A request to the Pluvex service has timed out.  Please check"},
    };
    // Only the start of each text is compared. Codes outside the listed groups, such as 0 and 5,
    // fall back to the network text.
    for (const Case &c : cases)
        EXPECT_EQ(0, strncmp(PluvexEngine::GetHCErrorString(c.code), c.start, strlen(c.start))) << c.code;

    unsigned char out[3];
    // Mixed-case hex is accepted. "0aFf7C" gives 0x0a, 0xff, 0x7c.
    PluvexEngine::HashStringToBinary("0aFf7C", out, 3);
    EXPECT_EQ(0x0a, out[0]);
    EXPECT_EQ(0xff, out[1]);
    EXPECT_EQ(0x7c, out[2]);
}

// ---------------------------------------------------------------- start and options

TEST_F(PluvexEngineTest, StartSendsTheDefaultOptionsInOrderWithoutShowingTheToken)
{
    // Before a start, the health check declines to run and logs why.
    EXPECT_FALSE(PluvexEngine::ShouldRunHCFunc());
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] [HealthCheck] Pluvex engine is not inited, give up"));
    ASSERT_TRUE(Engine()->StartEngine());
    EXPECT_TRUE(PluvexEngine::ShouldRunHCFunc());

    std::vector<std::string> init = QvLines("\"call\":\"QV_CS_initEng\"");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ("quorvex.pluvex", QvField(init[0], "module"));
    EXPECT_EQ("Kelzane", QvField(init[0], "product"));
    // Options go out in this fixed order, and the token comes last.
    EXPECT_EQ((std::vector<std::string> {"QV_CS_OPTION_RS_INFO", "QV_CS_OPTION_RATING_TYPE", "QV_CS_OPTION_CACHE_SIZE",
                                         "QV_CS_OPTION_RS_TIMEOUT", "QV_CS_OPTION_RS_CONN_TIMEOUT",
                                         "QV_CS_OPTION_RATING_PROTOCOL", "QV_CS_OPTION_SSL_MIN_VERSION",
                                         "QV_CS_OPTION_SSL_VERIFYPEER", "QV_CS_OPTION_SSL_VERIFYHOST",
                                         "QV_CS_OPTION_SSL_CIPHER_SUITES", "QV_CS_OPTION_AUTH_TOKEN"}),
              QvOptions());
    std::vector<std::string> opts = QvLines("\"call\":\"QV_CS_setOption\"");
    // The server from the test settings, with the implied port 443.
    EXPECT_EQ("pluvex-dev.kelzane.invalid", QvField(opts[0], "host"));
    EXPECT_EQ("443", QvField(opts[0], "port"));
    EXPECT_EQ("10", QvField(opts[1], "value"));
    EXPECT_EQ("1048576", QvField(opts[2], "value"));
    // Index 5 is the rating protocol, 4 for port 443. Index 6 is the TLS minimum version.
    EXPECT_EQ("4", QvField(opts[5], "value"));
    EXPECT_EQ("2", QvField(opts[6], "value"));
    // 14 is the length of "devtok.kz.0001". The journal gets only the length, and the log never
    // shows the token.
    EXPECT_EQ("14", QvField(opts.back(), "token_len"));
    EXPECT_EQ("2.5.1077", Engine()->GetVersion());
    EXPECT_TRUE(
        LogCapture::Contains("QV_CS_setOption(QV_CS_OPTION_RS_INFO=pluvex-dev.kelzane.invalid(443)) successfully"));
    EXPECT_TRUE(LogCapture::Contains("QV_CS_setOption(QV_CS_OPTION_AUTH_TOKEN) successfully"));
    EXPECT_FALSE(LogCapture::Contains("devtok"));
    EXPECT_FALSE(LogCapture::Contains("QV_UF_initEng() failed"));

    EXPECT_TRUE(Engine()->StopEngine());
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, MissingOrUnsafeSettingsFailTheStartAndCloseTheEngine)
{
    const std::string path = PluvexTestEnv::Get().SettingsPath();
    // A group-readable settings file fails the start. The engine that was already opened is closed
    // again, and no options are sent.
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(Engine()->StartEngine());
    EXPECT_TRUE(LogCapture::Contains("SetEngineDefaultConfig() failed"));
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
    EXPECT_TRUE(QvOptions().empty());

    unlink(path.c_str());
    EXPECT_FALSE(Engine()->StartEngine());
    EXPECT_EQ(2u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
    EXPECT_FALSE(Engine()->IsStarted());
    // Ratings after the failed start get 0 because the pool is closed.
    EXPECT_EQ(0, Rate("0000-0000-0000")); // pool closed: no handle
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, FailedVersionReadLeavesAnEmptyVersion)
{
    // A failing version call does not fail the start. The version is left empty.
    PluvexTestEnv::Get().Script("rc QV_UF_getEngineVersion -5\n");
    ASSERT_TRUE(Engine()->StartEngine());
    EXPECT_EQ("", Engine()->GetVersion());
    EXPECT_TRUE(LogCapture::Contains("Can not get Pluvex engine version: rc=-5"));
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_UF_uninitEng\"").size());
    Engine()->StopEngine();
}

TEST_F(PluvexEngineTest, ChangesSendServerProtocolTlsAndProxyOnlyWhenTheyDiffer)
{
    ASSERT_TRUE(Engine()->StartEngine());
    size_t mark = QvLines().size();
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.server = "pluvex.example:8443";
    spec.proxy = true;
    spec.proxy_type = 1;
    spec.proxy_host = "proxy.example";
    spec.proxy_port = 3128;
    spec.proxy_auth = true;
    spec.proxy_user = "puser";
    spec.proxy_pass = "p4ssw0rd-secret";
    // Port 8443 leaves out the four TLS options that port 443 sends.
    ASSERT_TRUE(Change(spec));
    // Port 8443: protocol 1 and no TLS options.
    EXPECT_EQ(
        (std::vector<std::string> {"QV_CS_OPTION_RS_INFO", "QV_CS_OPTION_RATING_PROTOCOL", "QV_CS_OPTION_PROXY_INFO"}),
        QvOptions(mark));
    std::vector<std::string> proxy = QvLines("\"name\":\"QV_CS_OPTION_PROXY_INFO\"");
    ASSERT_EQ(1u, proxy.size());
    // Proxy type 1 in the configuration is sent as 2.
    EXPECT_EQ("2", QvField(proxy[0], "type"));
    EXPECT_EQ("proxy.example", QvField(proxy[0], "host"));
    EXPECT_EQ("3128", QvField(proxy[0], "port"));
    EXPECT_EQ("puser", QvField(proxy[0], "user"));
    // 15 is the length of the password. Only its length reaches the journal, and the log never
    // contains it.
    EXPECT_EQ("15", QvField(proxy[0], "password_len"));
    EXPECT_EQ("1", QvField(QvLines("\"name\":\"QV_CS_OPTION_RATING_PROTOCOL\"").back(), "value"));
    // An applied change ends by purging the rating cache.
    EXPECT_EQ("QV_CS_purgeCache", QvField(QvLines().back(), "call"));
    EXPECT_FALSE(LogCapture::Contains("p4ssw0rd"));

    // The same again: skipped.
    mark = QvLines().size();
    // A configuration equal to the current one sends nothing.
    ASSERT_TRUE(Change(spec));
    EXPECT_TRUE(QvOptions(mark).empty());
    EXPECT_TRUE(LogCapture::Contains("New global config is the same as current one, skip"));

    // Port 443 brings the TLS options back; no proxy sends an all-zero record.
    spec.server = "pluvex.example";
    spec.proxy = false;
    ASSERT_TRUE(Change(spec));
    EXPECT_EQ((std::vector<std::string> {"QV_CS_OPTION_RS_INFO", "QV_CS_OPTION_RATING_PROTOCOL",
                                         "QV_CS_OPTION_SSL_MIN_VERSION", "QV_CS_OPTION_SSL_VERIFYPEER",
                                         "QV_CS_OPTION_SSL_VERIFYHOST", "QV_CS_OPTION_SSL_CIPHER_SUITES",
                                         "QV_CS_OPTION_PROXY_INFO"}),
              QvOptions(mark));
    proxy = QvLines("\"name\":\"QV_CS_OPTION_PROXY_INFO\"");
    // With the proxy off, the proxy record is still sent, with type 0 and no host.
    EXPECT_EQ("0", QvField(proxy.back(), "type"));
    EXPECT_EQ("", QvField(proxy.back(), "host"));
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, FieldsThatDoNotFitTheirRecordsAreRefusedAndRetried)
{
    ASSERT_TRUE(Engine()->StartEngine());
    struct Case {
        const char *what;
        GlobalConfigSpec spec;
        const char *log;
    };
    GlobalConfigSpec base;
    base.server = "pluvex.example";
    base.proxy = true;
    base.proxy_host = "proxy.example";
    base.proxy_port = 8080;
    base.proxy_auth = true;
    base.proxy_user = "u";
    base.proxy_pass = "p";
    std::vector<Case> cases;
    // Each case is one over its limit. The limits are host 256, port 65535, proxy host 256, user
    // 32 and password 64.
    cases.push_back({"host", base, "Server host of 257 characters is too long"});
    cases.back().spec.server = std::string(257, 'h');
    cases.push_back({"port", base, "Server port 65536 is out of range"});
    cases.back().spec.server = "pluvex.example:65536";
    cases.push_back({"proxy host", base, "Proxy host of 257 characters is too long"});
    cases.back().spec.proxy_host = std::string(257, 'p');
    cases.push_back({"user", base, "Proxy user of 33 characters is too long"});
    cases.back().spec.proxy_user = std::string(33, 'u');
    cases.push_back({"password", base, "Proxy password of 65 characters is too long"});
    cases.back().spec.proxy_pass = std::string(65, 'x');
    cases.push_back({"proxy port", base, "Proxy port 70000 is out of range"});
    cases.back().spec.proxy_port = 70000;
    for (const Case &c : cases) {
        LogCapture::Clear();
        EXPECT_FALSE(Change(c.spec)) << c.what;
        EXPECT_TRUE(LogCapture::Contains(c.log)) << c.what;
        // The refused configuration is not taken as applied: the same one is tried again.
        LogCapture::Clear();
        EXPECT_FALSE(Change(c.spec)) << c.what;
        EXPECT_TRUE(LogCapture::Contains(c.log)) << c.what;
        // A refusal leaves the handle pool open, so ratings keep working.
        EXPECT_EQ(1, Rate("vm")) << c.what; // the pool is open again
    }
    // Exactly at the limits: taken.
    base.server = std::string(256, 'h') + ":65535";
    base.proxy_user = std::string(32, 'u');
    base.proxy_pass = std::string(64, 'x');
    EXPECT_TRUE(Change(base));
    EXPECT_EQ("64", QvField(QvLines("\"name\":\"QV_CS_OPTION_PROXY_INFO\"").back(), "password_len"));
    EXPECT_EQ("65535", QvField(QvLines("\"name\":\"QV_CS_OPTION_RS_INFO\"").back(), "port"));
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, ChangeWhoseOptionsFailedIsAppliedAgain)
{
    ASSERT_TRUE(Engine()->StartEngine());
    // A return of 0 from the proxy option counts as failure. The failed change is not recorded as
    // current.
    PluvexTestEnv::Get().Script("rc QV_CS_setOption.2 0\n");
    GlobalConfigSpec spec;
    spec.server = "pluvex.example";
    EXPECT_FALSE(Change(spec));
    EXPECT_TRUE(
        LogCapture::Contains("QV_CS_setOption(QV_CS_OPTION_PROXY_INFO=host=, port=0, user=, type=0) failed: rc=0"));
    size_t mark = QvLines().size();
    PluvexTestEnv::Get().Script("");
    EXPECT_TRUE(Change(spec));
    // Seven options go out: server, protocol, the four TLS options, and proxy. The failed change
    // was resent in full.
    EXPECT_EQ(3u + 4u, QvOptions(mark).size());
    mark = QvLines().size();
    // Once applied, the same configuration is skipped.
    EXPECT_TRUE(Change(spec));
    EXPECT_TRUE(QvOptions(mark).empty());
    Engine()->StopEngine();
}

// ---------------------------------------------------------------- ratings

TEST_F(PluvexEngineTest, RatingsUseTheHostGuidAndTheIdentities)
{
    ASSERT_TRUE(Engine()->StartEngine());
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.tenant = "tenant-1";
    spec.company = "company-9";
    ASSERT_TRUE(Change(spec));

    std::string text;
    // 20 bytes of 0xab give 40 lower-case hex digits for sha1. The md5 is the first 32 of them.
    // Company and tenant follow as clpid and tenantid.
    ASSERT_EQ(1, Rate("0000-0000-0000", 0xab, &text));
    std::string ab;
    for (int i = 0; i < 20; i++)
        ab += "ab";
    EXPECT_EQ(std::string("guid=") + kHostGuid + " sha1=" + ab + " md5=" + ab.substr(0, 32) +
                  " clpid=company-9 tenantid=tenant-1",
              text);
    // A GUID that merely begins with "0000-0000-0000" is also replaced by the host GUID. Any other
    // GUID is sent as given.
    ASSERT_EQ(1, Rate("0000-0000-0000-extra", 0xab, &text));
    EXPECT_EQ(0u, text.find(std::string("guid=") + kHostGuid + " "));
    ASSERT_EQ(1, Rate("vm-guid-7", 0xab, &text));
    EXPECT_EQ(0u, text.find("guid=vm-guid-7 "));
    // One handle served all three.
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_UF_initHandle\"").size());
    EXPECT_EQ(3u, QvLines("\"call\":\"QV_UF_cleanHandle\"").size());

    QV_CS_RATE_DATA *rate = static_cast<QV_CS_RATE_DATA *>(calloc(1, sizeof(QV_CS_RATE_DATA)));
    // Null digests are refused with -1 before any handle is taken.
    EXPECT_EQ(-1, Engine()->GetFileRating(*rate, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, Engine()->GetFileRating(*rate, "vm", nullptr, nullptr));
    free(rate);
    EXPECT_TRUE(LogCapture::Contains("Invalid parameters: GUID is vm, sha1Binary is invalid, md5Binary is invalid"));
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, FailedRatingReleasesItsHandle)
{
    ASSERT_TRUE(Engine()->StartEngine());
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -2408\n");
    // A failed rating destroys its handle instead of pooling it. Busy and free are both 0, and the
    // failure count rises to 1.
    EXPECT_EQ(-2408, Rate("vm"));
    EXPECT_EQ(0, Engine()->BusyHandleCount());
    EXPECT_EQ(0, Engine()->FreeHandleCount());
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_UF_uninitHandle\"").size());
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_uninitHashHandle\"").size());
    EXPECT_EQ(1, Engine()->Monitor().GetFailureCount());
    EXPECT_TRUE(LogCapture::Contains("QV_CS_rateFileCtx() failed: rc=-2408"));
    // A failure before the rating call returns its code without touching the failure count.
    PluvexTestEnv::Get().Script("rc QV_CS_setHashToHandle.0 -3\n");
    EXPECT_EQ(-3, Rate("vm"));
    EXPECT_EQ(1, Engine()->Monitor().GetFailureCount()); // only the rating call counts
    EXPECT_EQ(0, Engine()->BusyHandleCount());
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, At128InFlightTheNextFailsWithoutANewHandle)
{
    ASSERT_TRUE(Engine()->StartEngine());
    Gate gate;
    std::vector<std::thread> threads;
    std::atomic<int> ok {0};
    // Every rating blocks at the gate while holding a handle, until the busy count reaches the
    // maximum of 128.
    for (int i = 0; i < PLUVEX_MAX_HANDLES; i++)
        threads.emplace_back([&] { ok += Rate("vm") == 1; });
    ASSERT_TRUE(WaitFor([] { return Engine()->BusyHandleCount() == PLUVEX_MAX_HANDLES; }));
    // The next rating gets 0 and no handle is created for it.
    EXPECT_EQ(0, Rate("vm"));
    EXPECT_TRUE(LogCapture::Contains("handle count > 128"));
    gate.Open();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(PLUVEX_MAX_HANDLES, ok.load());
    // One handle per blocked rating, and no more.
    EXPECT_EQ(static_cast<size_t>(PLUVEX_MAX_HANDLES), QvLines("\"call\":\"QV_UF_initHandle\"").size());
    PluvexTestEnv::Get().Script("");
    // The script is cleared so the rating doesn't wait. It reuses a pooled handle, so the creation
    // count stays at 128.
    EXPECT_EQ(1, Rate("vm")); // a returned handle serves it
    EXPECT_EQ(static_cast<size_t>(PLUVEX_MAX_HANDLES), QvLines("\"call\":\"QV_UF_initHandle\"").size());
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, ConcurrentFirstRatingsNeverPassTheLimit)
{
    ASSERT_TRUE(Engine()->StartEngine());
    PluvexTestEnv::Get().Script("rate_ms 300\n");
    std::atomic<bool> go {false};
    std::atomic<int> rated {0}, refused {0};
    std::vector<std::thread> threads;
    // 200 ratings start together, and each lasts 300 ms. More of them ask for a handle at once
    // than the pool may hold.
    for (int i = 0; i < 200; i++)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            int rc = Rate("vm");
            (rc == 1 ? rated : refused)++;
        });
    go = true;
    for (auto &t : threads)
        t.join();
    size_t live = 0;
    for (const std::string &line : QvLines("\"call\":\"QV_UF_initHandle\""))
        live = std::max<size_t>(live, std::stoul(QvField(line, "live")));
    EXPECT_LE(live, static_cast<size_t>(PLUVEX_MAX_HANDLES));
    // Every thread got either a rating or a refusal.
    EXPECT_EQ(200, rated.load() + refused.load());
    EXPECT_LE(Engine()->FreeHandleCount(), PLUVEX_MAX_HANDLES);
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

// ---------------------------------------------------------------- changes and stops under ratings

TEST_F(PluvexEngineTest, ChangeWaitsForARatingAndReleasesItsHandle)
{
    ASSERT_TRUE(Engine()->StartEngine());
    GlobalConfigSpec spec;
    {
        Gate gate;
        size_t before = Holding();
        std::thread rating([] { EXPECT_EQ(1, Rate("vm")); });
        // The change starts only once the rating holds its handle.
        ASSERT_TRUE(WaitHolding(before, 1));
        spec.server = "other.example";
        std::thread change([&] { EXPECT_TRUE(Change(spec)); });
        ASSERT_TRUE(WaitFor([] { return LogCapture::Contains("New global config is different from current one"); }));
        // The gate opens while the change is still waiting for busy handles, so the handle returns
        // in time.
        gate.Open(); // while the change drains
        change.join();
        rating.join();
    }
    // The returned handle was destroyed instead of pooled, and no timeout was logged.
    EXPECT_EQ(0, Engine()->FreeHandleCount()); // came back in time and was released
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_UF_uninitHandle\"").size());
    EXPECT_FALSE(LogCapture::Contains("delete all busy handle failed: timeout"));

    // Longer than the drain: the late handle stays for reuse.
    {
        Gate gate;
        size_t before = Holding();
        std::thread slow([] { EXPECT_EQ(1, Rate("vm")); });
        ASSERT_TRUE(WaitHolding(before, 1));
        spec.server = "third.example";
        // The gate stays closed, so the change's wait for busy handles times out.
        EXPECT_TRUE(Change(spec));
        EXPECT_TRUE(LogCapture::Contains("delete all busy handle failed: timeout"));
        gate.Open();
        slow.join();
    }
    // The late handle came back after the timeout and stays in the pool.
    EXPECT_EQ(1, Engine()->FreeHandleCount());
    PluvexTestEnv::Get().Script("");
    EXPECT_EQ(1, Rate("vm"));
    // Two creations in all, one per block. The final rating reused the late handle.
    EXPECT_EQ(2u, QvLines("\"call\":\"QV_UF_initHandle\"").size());
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, StopLeavesTheCloseToTheLastRatingOut)
{
    ASSERT_TRUE(Engine()->StartEngine());
    auto gate = std::make_unique<Gate>();
    std::vector<std::thread> threads;
    size_t before = Holding();
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] { EXPECT_EQ(1, Rate("vm")); });
    ASSERT_TRUE(WaitHolding(before, 4));
    // The stop returns at once while four ratings still hold handles. Closing the engine is left
    // to the last of them.
    EXPECT_TRUE(Engine()->StopEngine());
    EXPECT_TRUE(QvLines("\"call\":\"QV_CS_uninitEng\"").empty()); // still rating
    EXPECT_EQ(0, Rate("vm"));                                     // but no new ratings
    gate->Open();
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(WaitFor([] { return QvLines("\"call\":\"QV_CS_uninitEng\"").size() == 1; }));
    // The close ran with no live handles, after all four handles were destroyed.
    EXPECT_EQ("0", QvField(QvLines("\"call\":\"QV_CS_uninitEng\"")[0], "live"));
    EXPECT_EQ(4u, QvLines("\"call\":\"QV_UF_uninitHandle\"").size());

    // A start right after a stop waits for the close, then opens the engine again.
    ASSERT_TRUE(Engine()->StartEngine());
    gate = std::make_unique<Gate>();
    before = Holding();
    std::thread late([] { EXPECT_EQ(1, Rate("vm")); });
    ASSERT_TRUE(WaitHolding(before, 1));
    EXPECT_TRUE(Engine()->StopEngine());
    gate->Open();
    // This start waits for the pending close first. That makes two closes and three opens in all.
    EXPECT_TRUE(Engine()->StartEngine());
    late.join();
    EXPECT_EQ(2u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
    EXPECT_EQ(3u, QvLines("\"call\":\"QV_CS_initEng\"").size());
    PluvexTestEnv::Get().Script("");
    EXPECT_EQ(1, Rate("vm"));
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

// ---------------------------------------------------------------- fail-open and health

TEST_F(PluvexEngineTest, ThreeFailuresFailOpenAndTheProbeRecovers)
{
    ASSERT_TRUE(Engine()->StartEngine());
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    ASSERT_TRUE(Change(spec));
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -727\n");
    // Three failed ratings in a row switch to fail-open. The state appears in the health mask bit
    // 0 and in bit 0 of byte 6 of the 10-byte health_state file.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(-727, Rate("vm"));
    EXPECT_TRUE(Engine()->Monitor().IsFailOpened());
    EXPECT_EQ(1u, HCEngine::GetInstance()->GetFailOpenMask() & 1u);
    std::string state = KzReadFile("health_state");
    ASSERT_EQ(10u, state.size());
    EXPECT_EQ(1, state[6] & 1);

    Engine()->Monitor().SendSignal(); // the server is still away: nothing changes
    // The probe rating is recognised in the journal by its fixed sha1.
    ASSERT_TRUE(WaitFor([] { return QvLines("\"sha1\":\"9717cfdc2d023812dbc84a941674eb23a2a8ef06\"").size() == 1; }));
    ASSERT_TRUE(WaitFor([] { return !Engine()->Monitor().IsChecking(); }));
    // The probe failed too, so fail-open stays.
    EXPECT_TRUE(Engine()->Monitor().IsFailOpened());

    PluvexTestEnv::Get().Script("");
    // With the failure cleared, the probe succeeds. Fail-open and the mask bit both clear.
    Engine()->Monitor().SendSignal();
    ASSERT_TRUE(WaitFor([] { return !Engine()->Monitor().IsFailOpened(); }));
    EXPECT_TRUE(WaitFor([] { return (HCEngine::GetInstance()->GetFailOpenMask() & 1u) == 0; }));
    Engine()->StopEngine();
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, AStartAfterAStopKeepsOnlyTheTenantAndCompany)
{
    ASSERT_TRUE(Engine()->StartEngine());
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.tenant = "tenant-1";
    spec.company = "company-9";
    ASSERT_TRUE(Change(spec));
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -727\n");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(-727, Rate("vm"));
    ASSERT_TRUE(Engine()->Monitor().IsFailOpened());

    // Nothing probes for recovery after a stop: the fail-open ends with it.
    Engine()->StopEngine();
    EXPECT_FALSE(Engine()->Monitor().IsFailOpened());
    EXPECT_EQ(0u, HCEngine::GetInstance()->GetFailOpenMask() & 1u);
    EXPECT_EQ(0, KzReadFile("health_state").at(6) & 1);

    // Failures count afresh; ratings keep the tenant and company IDs (no global
    // configuration follows a restart), the host GUID is back at its default.
    PluvexTestEnv::Get().Script("");
    ASSERT_TRUE(Engine()->StartEngine());
    // The failure count restarts at 0.
    EXPECT_EQ(0, Engine()->Monitor().GetFailureCount());
    std::string text;
    ASSERT_EQ(1, Rate("vm-guid-7", 0xab, &text));
    EXPECT_NE(std::string::npos, text.find(" clpid=company-9 tenantid=tenant-1")) << text;
    // Without a host GUID, this GUID is sent unchanged and the engine refuses it with
    // QV_ERR_PARAM.
    EXPECT_EQ(QV_ERR_PARAM, Rate("0000-0000-0000")); // no host GUID: the engine refuses it
    EXPECT_EQ(0u, Misuse());
}

TEST_F(PluvexEngineTest, HealthCheckReportsTheServerDescription)
{
    ASSERT_TRUE(Engine()->StartEngine());
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.server = "pluvex.example";
    spec.proxy = true;
    spec.proxy_host = "proxy.example";
    spec.proxy_port = 3128;
    ASSERT_TRUE(Change(spec));
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -2408\n");
    hc_srv_data_t &data = PluvexEngine::HCData;
    // Runs the health check directly. Its rating fails with -2408, which leaves the shared record
    // unhealthy.
    PluvexEngine::HealthCheckCallbackFunc(&data.service);
    EXPECT_FALSE(data.healthy);
    ASSERT_NE(nullptr, data.errorString);
    // The mapped text for -2408, followed by the server description, including the proxy host and
    // port.
    EXPECT_EQ(std::string("A request to the Pluvex service has timed out.  (HTTP error 408)  Please check network "
                          "connectivity to pluvex.example via proxy proxy.example port 3128 on the agent's host.  If "
                          "the problem persists, contact your support provider."),
              data.errorString);
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] [HealthCheck] Lost connectivity to backend service (-2408)"));

    PluvexTestEnv::Get().Script("");
    PluvexEngine::HealthCheckCallbackFunc(&data.service);
    EXPECT_TRUE(data.healthy);
    // A passing check clears the error text as well as setting healthy.
    EXPECT_EQ(nullptr, data.errorString);
    Engine()->StopEngine();
}

} // namespace
