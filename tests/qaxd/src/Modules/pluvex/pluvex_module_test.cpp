// The prevalence module in this process's module manager, beside the real dispatcher and
// a fake bridge (0x132000): requests, configurations through the dispatcher, refusals,
// fail-open and the health notice.
#include "events_util.h"
#include "hc_engine.h"
#include "kz_test_env.h"
#include "module_env.h"
#include "pluvex_module.h"
#include "pluvex_test_util.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Configured host GUID. A rating request whose GUID is "0000-0000-0000" comes back under this
// GUID, while a named GUID such as "vm-7" is kept.
const char kHostGuid[] = "11111111-2222-3333-4444-555555555555";
// Set afresh in every SetUp and passed to the fake bridge as its journal; the health test reads
// it.
std::string g_bridge_journal;

class Env : public ::testing::Environment {
public:
    // Runs once, before any test, so every test's log lines are captured.
    void SetUp() override { LogCapture::Install(); }
};
// Registered during static initialisation; gtest takes ownership of the environment.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Every test loads and starts the modules afresh, with its own settings file, stand-in
// script and journals and a clean log, and stops and unloads them at its end, as the
// daemon does when it reloads a module.
class PluvexModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluvexTestEnv &env = PluvexTestEnv::SetUp();
        LogCapture::Clear();
        g_bridge_journal = env.work + "/bridge.jsonl";
        // If loading fails, the ASSERT ends the test before any delivery is made.
        ASSERT_TRUE(StartTestModules({
            {"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
            {"CORE", KzToolPath("fakemod.so"), "fake_bridge_0x132000.so", 0x132000, "journal=" + g_bridge_journal},
            {"CORE", KzAgentPath("lib/qaxd_pluvex.so"), "qaxd_pluvex.so", PLUVEX_MODULE_ID, ""},
        }));
    }
    void TearDown() override { StopTestModules(); }
};

// The module manager's return code, plus a copy of any result and the size the module reported.
struct Answer {
    int rc = 0;
    bool has_result = false;
    std::string text;
    // The reported size counts the terminating NUL, so "2.5.1077" reports 9.
    unsigned long size = 0;
};

// One delivery through the module manager, as the event threads make it.
Answer Deliver(uint32_t type, void *payload, uint64_t size, qaxd_event_destructor destructor = nullptr)
{
    // The event bypasses the dispatcher. It is addressed to the module from 0x100400 and handed
    // straight to the manager's HandleEvent.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = PLUVEX_MODULE_ID;
    ev->from = 0x100400;
    ev->type = type;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    void *result = nullptr;
    Answer a;
    a.rc = ModuleMgr::GetInstance()->HandleEvent(ev, &result, &a.size);
    if (result) {
        a.has_result = true;
        // strnlen stops at the reported size, so a result with no NUL is still read only within
        // its size. The caller frees the result with free.
        a.text = std::string(static_cast<char *>(result), strnlen(static_cast<char *>(result), a.size));
        free(result);
    }
    qaxd_event_release(ev);
    return a;
}

// calloc zeroes every field, and snprintf truncates the GUID to fit its field. Both digests are
// filled with the fill byte: with the default 0x22, the answer's sha1 begins "2222".
Answer RateFile(const std::string &guid, unsigned char fill = 0x22)
{
    pluvex_file_rating_request *req = static_cast<pluvex_file_rating_request *>(calloc(1, sizeof(*req)));
    snprintf(req->guid, sizeof(req->guid), "%s", guid.c_str());
    memset(req->sha1, fill, sizeof(req->sha1));
    memset(req->md5, fill, sizeof(req->md5));
    return Deliver(QAXD_EVENT_PREVALENCE_RATE_FILE, req, sizeof(*req));
}

// Sends a configuration through the dispatcher with only the host GUID and the company set.
void ConfigureHost()
{
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.company = "company-9";
    Distribute(spec);
}

TEST_F(PluvexModule, RatesFilesAndAnswersTheVersion)
{
    ConfigureHost();
    // The first distribution in a test always differs from the module's starting configuration.
    EXPECT_TRUE(LogCapture::Contains("New global config is different from current one, update"));
    Answer a = RateFile("0000-0000-0000");
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ(0u, a.text.find(std::string("guid=") + kHostGuid + " sha1=2222"));
    EXPECT_NE(std::string::npos, a.text.find(" clpid=company-9"));
    EXPECT_EQ(a.text.size() + 1, a.size);
    a = RateFile("vm-7");
    EXPECT_EQ(0u, a.text.find("guid=vm-7 "));

    // No payload is needed. The answer "2.5.1077" is 8 characters plus its NUL.
    a = Deliver(QAXD_EVENT_PREVALENCE_ENGINE_VERSION, nullptr, 0);
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ("2.5.1077", a.text);
    EXPECT_EQ(9u, a.size);

    // An equal configuration changes nothing.
    size_t mark = QvLines().size();
    // The mark is the journal's line count before this call. QvOptions then lists only the options
    // set after that point.
    ConfigureHost();
    EXPECT_TRUE(QvOptions(mark).empty());
    EXPECT_TRUE(QvLines("\"call\":\"misuse\"").empty());
}

TEST_F(PluvexModule, RealTimeScanSwitchesAndUnknownEventsAreNotSupported)
{
    // Each switch is sent first through the dispatcher and then delivered directly. The module
    // logs each one as not supported and returns -48.
    for (uint32_t type : {QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON, QAXD_EVENT_DISPATCHER_AM_RTSCAN_OFF}) {
        // Delivered by the dispatcher to its asynchronous listeners.
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->to = QAXD_EVENT_DISPATCHER;
        ev->from = 0x132000;
        ev->type = type;
        send_qaxd_event_async(ev);
        qaxd_event_release(ev);
        std::string line = "[PLUVEX] The event type(" + std::to_string(type) + ") is not supported";
        // The dispatcher delivers asynchronously, so the log line has to be awaited.
        EXPECT_TRUE(WaitFor([&] { return LogCapture::Contains(line); })) << type;
        EXPECT_EQ(-48, Deliver(type, nullptr, 0).rc);
    }
    EXPECT_EQ(-48, Deliver(0x44b00f, nullptr, 0).rc);
    EXPECT_TRUE(QvLines("QV_CS_setOption").size() == 11u); // only the start's options
}

TEST_F(PluvexModule, MalformedRequestsAreRefused)
{
    ConfigureHost();
    size_t rated = QvLines("\"call\":\"QV_CS_rateFileCtx\"").size();
    // A missing payload is refused before the engine is reached.
    EXPECT_EQ(-1, Deliver(QAXD_EVENT_PREVALENCE_RATE_FILE, nullptr, 0).rc);
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] NULL == file_rating"));

    // This payload is 83 bytes, one short of the 84 a request needs, so no result is produced.
    Answer a = Deliver(QAXD_EVENT_PREVALENCE_RATE_FILE, calloc(1, 83), 83);
    EXPECT_EQ(-1, a.rc);
    EXPECT_FALSE(a.has_result);
    EXPECT_TRUE(LogCapture::Contains("Rating request of 83 bytes is too short (84 expected)"));

    pluvex_file_rating_request *req = static_cast<pluvex_file_rating_request *>(calloc(1, sizeof(*req)));
    // All 48 GUID bytes are 'g', so the field has no terminating NUL.
    memset(req->guid, 'g', sizeof(req->guid));
    req->sha1[0] = 1;
    EXPECT_EQ(-1, Deliver(QAXD_EVENT_PREVALENCE_RATE_FILE, req, sizeof(*req)).rc);
    EXPECT_TRUE(LogCapture::Contains("Rating request GUID is not terminated within 48 bytes"));
    // None of the refused requests reached the engine, since the count of rateFileCtx calls is
    // unchanged.
    EXPECT_EQ(rated, QvLines("\"call\":\"QV_CS_rateFileCtx\"").size());

    EXPECT_EQ(-1, Deliver(QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr, 0).rc);
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] NULL == pglobal_config"));

    // A rating text without NUL in its field is read within the field.
    PluvexTestEnv::Get().Script("rate_fill 4096\n");
    a = RateFile("vm");
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ(std::string(4096, 'x'), a.text);
    EXPECT_EQ(4097u, a.size);

    // A failed rating leaves no result.
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -2504\n");
    a = RateFile("vm");
    EXPECT_EQ(-1, a.rc);
    EXPECT_FALSE(a.has_result);
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] GetFileRating() failed, rc=-2504"));
}

TEST_F(PluvexModule, FailOpenRefusesWakesTheMonitorAndRecovers)
{
    ConfigureHost();
    // After three failing ratings the test expects bit 0 of the fail-open mask to be set, and bit
    // 0 of byte 6 of the health_state file too. That file is read relative to the work directory
    // that SetUp changed into.
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -727\n");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(-1, RateFile("vm").rc);
    EXPECT_EQ(3u, QvLines("\"call\":\"QV_CS_rateFileCtx\"").size());
    EXPECT_EQ(1u, HCEngine::GetInstance()->GetFailOpenMask() & 1u);
    EXPECT_EQ(1, KzReadFile("health_state").at(6) & 1);

    // Refused without a rating; the woken monitor probes (the server is still away).
    LogCapture::Clear();
    // This request is refused by fail-open alone: the count of rateFileCtx calls for GUID "vm"
    // stays at 3, and the only new engine call is the monitor's probe.
    EXPECT_EQ(-1, RateFile("vm").rc);
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] fail opened"));
    const std::string probe = "\"sha1\":\"9717cfdc2d023812dbc84a941674eb23a2a8ef06\"";
    ASSERT_TRUE(WaitFor([&] { return QvLines(probe).size() == 1; }));
    EXPECT_EQ(3u, QvLines("\"call\":\"QV_CS_rateFileCtx\",\"guid\":\"vm\"").size());

    // The server is back: the next refused request wakes a probe that succeeds.
    PluvexTestEnv::Get().Script("");
    // The loop keeps asking, because a refused request only wakes the probe; a later request
    // succeeds once the probe has passed.
    ASSERT_TRUE(WaitFor([&] { return RateFile("vm").rc == 0; }));
    // The monitor clears the bit right after it lets ratings through.
    EXPECT_TRUE(WaitFor([] { return (HCEngine::GetInstance()->GetFailOpenMask() & 1u) == 0; }));
    // The health_state byte is cleared together with the mask bit.
    EXPECT_TRUE(WaitFor([] { return (KzReadFile("health_state").at(6) & 1) == 0; }));
}

TEST_F(PluvexModule, HealthCheckNoticeReachesTheBridge)
{
    // This configuration adds a server and a proxy to the host GUID.
    GlobalConfigSpec spec;
    spec.host_guid = kHostGuid;
    spec.server = "pluvex.example";
    spec.proxy = true;
    spec.proxy_host = "proxy.example";
    spec.proxy_port = 8080;
    Distribute(spec);
    PluvexTestEnv::Get().Script("rc QV_CS_rateFileCtx -2408\n");
    // The health check is called directly and synchronously, with the engine scripted to fail with
    // -2408.
    HCEngine::GetInstance()->DoHealthCheck();
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] [HealthCheck] Lost connectivity to backend service (-2408)"));
    Journal bridge(g_bridge_journal);
    // The bridge records an event of type 0x13200b. Delivery to the bridge is asynchronous, hence
    // the wait.
    EXPECT_TRUE(WaitFor([&] { return !bridge.Find({{"ev", "recv"}, {"type", HexId(0x13200b)}}).empty(); }));
    // Health index 0 is expected to be in the disconnected state.
    EXPECT_EQ(HC_STATE_DISCONNECTED, HCEngine::GetInstance()->GetHealthState(0));

    PluvexTestEnv::Get().Script("");
    HCEngine::GetInstance()->DoHealthCheck();
    // After a passing check the state returns to connected, and a second notice reaches the
    // bridge.
    EXPECT_EQ(HC_STATE_CONNECTED, HCEngine::GetInstance()->GetHealthState(0));
    EXPECT_TRUE(WaitFor([&] { return bridge.Find({{"ev", "recv"}, {"type", HexId(0x13200b)}}).size() == 2; }));
}

TEST_F(PluvexModule, NullArgumentsAndDeliveriesAfterDestroy)
{
    std::string path = KzTestRoot() + "/opt/kz_agent/lib/qaxd_pluvex.so";
    // RTLD_NOLOAD only returns a handle if the library is already loaded, here by the module
    // manager, and it adds a reference.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib);
    auto get = reinterpret_cast<qaxd_get_operations_func>(dlsym(lib, "get_qaxd_operations"));
    ASSERT_NE(nullptr, get);
    const qaxd_operations *ops = get();
    EXPECT_EQ(nullptr, ops->crash);
    EXPECT_EQ(PLUVEX_MODULE_ID, ops->module_id());
    qaxd_event_t *ev = qaxd_event_alloc(0);
    // A null context is refused with -22, and "module not init!" is logged.
    EXPECT_EQ(-22, ops->receive_event(nullptr, ev, nullptr, nullptr));
    EXPECT_TRUE(LogCapture::Contains("[PLUVEX] module not init!"));
    // init creates a second context, separate from the manager's, and the parameter string is
    // ignored.
    void *ctx = ops->init("ignored=1");
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(-22, ops->receive_event(ctx, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, ops->start(nullptr));
    EXPECT_TRUE(LogCapture::Contains("pluvex_module_start() failed: ctx == NULL"));
    ops->destroy(ctx);
    // Destroying a null context has to be tolerated.
    ops->destroy(nullptr);
    qaxd_event_release(ev);

    // The flag is module-wide: the manager's own context is refused from now on.
    EXPECT_EQ(-143, RateFile("vm").rc);
    // Destroying the second context also stops deliveries to the manager's context, which now get
    // -143.
    EXPECT_TRUE(LogCapture::Contains("Receive shutdown. PLUVEX object might be destroyed."));
    // This drops the reference taken by the RTLD_NOLOAD dlopen.
    dlclose(lib);
}

} // namespace
