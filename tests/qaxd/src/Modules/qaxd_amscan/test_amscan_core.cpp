// AmscanCore in the test process: its options, the global-configuration table, the VM
// configuration's registrations by platform, CPU label and hour, the status and purge
// events, the deferral outcomes and the metrics words. The real dispatcher holds the
// registrations; the probe stands in for scan control; the executor is not loaded, so
// asking it for a request copy fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdlib.h>
#include <string>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "amscan_test_util.h"
#include "deferred_scan.h"
#include "kz_test_env.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_id.h"
#include "qaxd_event_records.h"
#include "qaxd_global_config.h"
#include "qaxd_globals.h"
#include "qaxd_vm_config.h"

extern "C" uint32_t qaxd_running_platform;

namespace {

const uint32_t kListener = 0x600000;

const ModuleEnv &Env()
{
    return AmscanEnv("act=1", {
                                  {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
                                  {"CORE", "fake_khook", QAXD_MODULE_KHOOK, 0, ""},
                                  {"CORE", "fake_listener", kListener, 0, "register=11918d:2:2:0+11918e:2:2:0"},
                              });
}

// Runs an event through the core's receive operation as a synchronous delivery would.
int Deliver(AmscanCore &core, uint32_t type, void *payload, size_t size, void (*destructor)(void *),
            int resultType = -1, uint32_t *action = nullptr)
{
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_AMSCAN, type, payload, size, destructor, resultType);
    int rc = core.RecvEvent(ev, nullptr, nullptr);
    if (action)
        *action = (uint32_t)ActionOf(ev);
    qaxd_event_release(ev);
    return rc;
}

int GlobalConfig(AmscanCore &core, bool am, bool deferred, uint32_t label = 1)
{
    qaxd_global_config *g = qaxd_event_new_global_config(0);
    g->features = am ? QAXD_FEATURE_AM : 0;
    g->write_deferred_scan = deferred ? 1 : 0;
    g->cpu_label_level = label;
    return Deliver(core, QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof(*g), qaxd_event_free_global_config);
}

// hours: -1 none, -2 every hour, else that one hour of the week.
int VmConfig(AmscanCore &core, int hour)
{
    qaxd_vm_config *vm = qaxd_event_new_vm_config("0000-0000-0000", 0);
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; h++)
        vm->rts_idx[h] = (hour == -2 || h == hour) ? 0 : -1;
    return Deliver(core, QAXD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm), qaxd_event_free_vm_config);
}

// Words 1 to 7 of the service's metrics block after the metrics event, from sentinels.
std::vector<uint64_t> MetricsWords(AmscanCore &core)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    uint64_t *w = reinterpret_cast<uint64_t *>(&static_cast<EventDispatchResultMetrics *>(r->data)->rtscan);
    for (int i = 0; i < 7; i++)
        w[i] = 900 + i;
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    EXPECT_EQ(0, core.RecvEvent(ev, nullptr, nullptr));
    std::vector<uint64_t> out(w, w + 7);
    qaxd_event_release(ev);
    return out;
}

bool HasDeferredScan(AmscanCore &core) { return MetricsWords(core)[0] != 900; }

const std::set<std::string> kStandard = {"0x0011908d/0", "0x0011908c/0", "0x0011908f/0",
                                         "0x00119101/0", "0x001191c0/0", "0x001191c1/1"};
const std::set<std::string> kEl = {"0x0011908c/0", "0x0011908f/0", "0x001191c0/1", "0x001191c1/1"};

class AmscanCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Env();
        qaxd_running_platform = 1;
        qaxd_running_on_kzva = 0;
        QAXDDispatchEventUnregister(QAXD_EVENT_AMSCAN, 0, nullptr);
        journal.reset(new Journal(ModuleEnv::Get().journal));
        journal->Mark();
        LogCapture::Clear();
        dir = KzTempDir("amscan_core");
    }
    void TearDown() override
    {
        // Status events travel on their own: they must arrive before the next test marks
        // the journal, or they are counted there.
        EXPECT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }));
        QAXDDispatchEventUnregister(QAXD_EVENT_AMSCAN, 0, nullptr);
        qaxd_running_platform = 1;
        qaxd_running_on_kzva = 0;
        AmscanCore::FlushScanCache();
    }
    size_t Received(uint32_t type) const { return journal->Find({{"ev", "recv"}, {"type", HexId(type)}}).size(); }

    std::unique_ptr<Journal> journal;
    std::string dir;
};

TEST(AmscanArgs, ParseArgCases)
{
    struct Case {
        const char *args;
        int64_t enable;
        uint64_t workers, queue;
        size_t images, storages;
    } cases[] = {
        {nullptr, -1, 1, 16384, 2, 2},
        {"deferred_scan_workers=4,verbose,deferred_scan_queue_size=10", -1, 4, 16384, 2, 2},
        {"deferred_scan_enable=0,deferred_scan_queue_size=10", 0, 1, 10, 2, 2},
        {"containerImg=/a,containerImg=/b,containerStorage=", -1, 1, 16384, 3, 2},
        {"deferred_scan_enable=x", 0, 1, 16384, 2, 2},
        {"=1,deferred_scan_workers=3", -1, 1, 16384, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args ? c.args : "(none)");
        AmscanCore core;
        core.ParseArg(c.args);
        EXPECT_EQ(c.enable, core.deferredScanEnable());
        EXPECT_EQ(c.workers, core.deferredScanWorkers());
        EXPECT_EQ(c.queue, core.deferredScanQueueSize());
        EXPECT_EQ(c.images, core.containerImgPaths().size());
        EXPECT_EQ(c.storages, core.containerStoragePaths().size());
    }
    AmscanCore core;
    core.ParseArg("containerImg=/a,containerImg=/b");
    EXPECT_EQ("/b", core.containerImgPaths().back());
}

// The global-configuration table, step by step, for each value of the module option.
TEST_F(AmscanCoreTest, GlobalConfigurationTable)
{
    struct Step {
        bool am, policy, deferred;
    };
    struct Case {
        const char *option;
        bool appliance;
        std::vector<Step> steps;
    } cases[] = {
        {"",
         false,
         {{true, false, false},
          {true, true, true},
          {true, true, true},
          {true, false, false},
          {false, true, false},
          {false, true, false},
          {true, true, true},
          {false, false, false}}},
        {"deferred_scan_enable=0", false, {{true, true, false}, {true, false, false}, {true, true, false}}},
        {"deferred_scan_enable=1", false, {{true, false, true}, {true, false, true}, {false, false, false}}},
        {"", true, {{true, true, false}, {true, true, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.appliance ? " appliance" : ""));
        qaxd_running_on_kzva = c.appliance ? 1 : 0;
        AmscanCore core;
        core.ParseArg(c.option);
        size_t purges = Received(AMSCAN_EV_KERNEL_CACHE_PURGE);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            AMScanCacheKey key;
            key.GenerateCacheKey("/cached", 1, 1, 1);
            AmscanCore::AMScanCacheMap.AddCacheNode(key, "/cached", nullptr, nullptr, 0);
            EXPECT_EQ(0, GlobalConfig(core, c.steps[i].am, c.steps[i].policy));
            EXPECT_EQ(c.steps[i].deferred, HasDeferredScan(core));
            EXPECT_EQ(0u, AmscanCore::AMScanCacheMap.Size()); // every configuration flushes
            EXPECT_EQ(++purges, Received(AMSCAN_EV_KERNEL_CACHE_PURGE));
        }
    }
    AmscanCore core;
    EXPECT_EQ(-1, Deliver(core, QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr, 0, nullptr));
}

GThreadPool *NoPool(GFunc, gpointer, gint, gboolean, GError **) { return nullptr; }

// A queue that cannot be made: -1, its line, and neither flush nor purge.
TEST_F(AmscanCoreTest, DeferredScanThatCannotBeCreated)
{
    AmscanCore core;
    deferred_scan_pool_new = NoPool;
    AMScanCacheKey key;
    key.GenerateCacheKey("/cached", 1, 1, 1);
    AmscanCore::AMScanCacheMap.AddCacheNode(key, "/cached", nullptr, nullptr, 0);
    EXPECT_EQ(-1, GlobalConfig(core, true, true));
    deferred_scan_pool_new = g_thread_pool_new;
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] Failed to init Deferred Scan"));
    EXPECT_EQ(1u, AmscanCore::AMScanCacheMap.Size());
    EXPECT_EQ(0u, Received(AMSCAN_EV_KERNEL_CACHE_PURGE));
    EXPECT_FALSE(HasDeferredScan(core));
    // The next configuration tries again.
    EXPECT_EQ(0, GlobalConfig(core, true, true));
    EXPECT_TRUE(HasDeferredScan(core));
}

TEST_F(AmscanCoreTest, MetricsWords)
{
    AmscanCore core;
    std::vector<uint64_t> w = MetricsWords(core);
    EXPECT_EQ((std::vector<uint64_t> {900, 901, 902, 903, 904, 0, 0}), w);
    core.ParseArg("deferred_scan_workers=0,deferred_scan_queue_size=1");
    GlobalConfig(core, true, true);
    VmConfig(core, -2);
    // Deferrable events: the copy fails (no executor), nothing is queued.
    std::string file = MakeFile(dir, "m", "m");
    qaxd_file_common_t *fc = FileEvent(file);
    uint32_t action = 0;
    Deliver(core, AMSCAN_EV_RT_OPEN, fc, sizeof(*fc), QAXDFileCommonFree, 1, &action);
    EXPECT_EQ(2u, action);
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] Failed to allocate duplicated scan request data"));
    EXPECT_TRUE(ScansOf(*journal, file).empty());
    EXPECT_EQ((std::vector<uint64_t> {0, 0, 0, 0, 0, 0, 0}), MetricsWords(core));

    // No result, or one without data: -1.
    EXPECT_EQ(-1, Deliver(core, QAXD_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, nullptr));
}

TEST_F(AmscanCoreTest, ApplianceScansCloseEventsAtOnce)
{
    qaxd_running_on_kzva = 1;
    qaxd_running_platform = 2;
    AmscanCore core;
    GlobalConfig(core, true, true);
    EXPECT_FALSE(HasDeferredScan(core));
    std::string file = MakeFile(dir, "va", "appliance");
    qaxd_scan_request *r = qaxd_event_new_scan_request();
    r->profile_type = 1;
    r->target = strdup(file.c_str());
    r->ioplugin = CreateAmscanIOPlugin(file.c_str(), nullptr, 0, 0, -1, nullptr);
    uint32_t action = 0;
    Deliver(core, QAXD_EVENT_DISPATCHER_VA_CLOSE_POST, r, sizeof(*r), qaxd_event_free_scan_request, 1, &action);
    EXPECT_EQ(1u, action);
    ASSERT_EQ(1u, ScansOf(*journal, file).size());
    EXPECT_EQ("appliance", ScansOf(*journal, file)[0]["data"]);
}

// Status events are asynchronous: counted from the test's start, each awaited in turn.
TEST_F(AmscanCoreTest, RegistrationsByPlatformLabelAndHour)
{
    auto statusCounts = [&](size_t on, size_t off) {
        return WaitFor([&] {
            return Received(QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON) == on &&
                   Received(QAXD_EVENT_DISPATCHER_AM_RTSCAN_OFF) == off;
        });
    };
    AmscanCore core;
    GlobalConfig(core, true, false, 1);
    EXPECT_EQ(0, VmConfig(core, -2));
    EXPECT_EQ(kStandard, Registrations());
    EXPECT_TRUE(statusCounts(1, 0));

    GlobalConfig(core, true, false, 3);
    VmConfig(core, -2);
    EXPECT_EQ(kEl, Registrations());
    GlobalConfig(core, true, false, 1);
    VmConfig(core, -2);
    EXPECT_EQ(kStandard, Registrations()); // replaced in place, modes included
    EXPECT_TRUE(statusCounts(3, 0));

    // EL at an hour without real-time scanning: only the EL set's IDs go.
    GlobalConfig(core, true, false, 3);
    VmConfig(core, -1);
    EXPECT_EQ((std::set<std::string> {"0x0011908d/0", "0x00119101/0"}), Registrations());
    EXPECT_TRUE(statusCounts(3, 1));

    // AM off: registrations untouched, status still sent.
    GlobalConfig(core, false, false, 1);
    VmConfig(core, -2);
    EXPECT_EQ((std::set<std::string> {"0x0011908d/0", "0x00119101/0"}), Registrations());
    EXPECT_TRUE(statusCounts(4, 1));

    // A payload that cannot be converted: -1, registrations stay, no status.
    GlobalConfig(core, true, false, 1);
    VmConfig(core, -2);
    EXPECT_TRUE(statusCounts(5, 1));
    size_t purges = Received(AMSCAN_EV_KERNEL_CACHE_PURGE);
    EXPECT_EQ(-1, Deliver(core, QAXD_EVENT_DISPATCHER_VM_CONFIG, nullptr, 0, nullptr));
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] Failed to parse am config from VM config"));
    EXPECT_EQ(kStandard, Registrations());
    EXPECT_EQ(purges + 1, Received(AMSCAN_EV_KERNEL_CACHE_PURGE)); // flushed and purged first
    EXPECT_TRUE(statusCounts(5, 1));
}

TEST_F(AmscanCoreTest, OtherPlatforms)
{
    // Not given: nothing registered, no status.
    qaxd_running_platform = 0;
    AmscanCore core;
    GlobalConfig(core, true, false, 1);
    VmConfig(core, -2);
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] qaxd_running_platform (0) != KZA_RUNNING_PLATFORM_LINUX and skip  "
                                     "AmscanCore::SendRealtimeStatus()"));
    EXPECT_TRUE(Registrations().empty());

    // The appliance: its set once per load of the module, whatever the feature and hour.
    qaxd_running_platform = 2;
    applianceEventsRegistered = 0;
    GlobalConfig(core, false, false, 1);
    LogCapture::Clear();
    VmConfig(core, -1);
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] Register realtime events for KZVA 1"));
    EXPECT_EQ((std::set<std::string> {"0x00119080/0", "0x00119083/0"}), Registrations());
    LogCapture::Clear();
    VmConfig(core, -2);
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] KZVA AmscanCore::RegisterEvents() (done)"));
    EXPECT_EQ(0u, Received(QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON));
    applianceEventsRegistered = 0;
}

time_t g_fake_now;
time_t FakeNow(time_t *t)
{
    if (t)
        *t = g_fake_now;
    return g_fake_now;
}

TEST_F(AmscanCoreTest, HourOfTheWeekInLocalTime)
{
    // The zone is put back at the end: later tests read the hour in the process's own zone.
    const bool hadTz = getenv("TZ") != nullptr;
    const std::string oldTz = hadTz ? getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    tzset();
    AmscanCore::now = FakeNow;
    g_fake_now = 3 * 86400 + 25 * 3600; // Monday 01:00, 1970-01-05
    EXPECT_EQ(25, AmscanCore::HourOfWeek());
    AmscanCore core;
    GlobalConfig(core, true, false, 1);
    VmConfig(core, 25);
    EXPECT_EQ(kStandard, Registrations());
    g_fake_now += 3600;
    VmConfig(core, 25);
    EXPECT_TRUE(Registrations().empty());
    AmscanCore::now = time;
    if (hadTz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(AmscanCoreTest, EnqueueOutcomesAndTheirLines)
{
    AmscanCore core;
    // The request copy the executor would give: without the executor, nothing is queued,
    // so the queue's own refusals are shown by the queue tests; here the sender sees 2
    // at once for every deferrable event and nothing is scanned.
    core.ParseArg("deferred_scan_workers=0");
    GlobalConfig(core, true, true);
    VmConfig(core, -2);
    std::string file = MakeFile(dir, "d", "d");
    for (uint32_t type : {AMSCAN_EV_RT_OPEN, AMSCAN_EV_RT_MODIFY, AMSCAN_EV_RT_1C1}) {
        qaxd_file_common_t *fc = FileEvent(file);
        uint32_t action = 0;
        Deliver(core, type, fc, sizeof(*fc), QAXDFileCommonFree, 1, &action);
        EXPECT_EQ(2u, action);
    }
    EXPECT_EQ(3, LogCapture::Count("[AMSCAN] Failed to allocate duplicated scan request data"));
    EXPECT_TRUE(ScansOf(*journal, file).empty());
}

} // namespace
