// The per-file scan service module through the module manager: the real dispatcher and
// executor, the probe as scan control, fake modules as the kernel-hook side and as a
// listener of the real-time status events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "amscan_test_util.h"
#include "kz_test_env.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_id.h"
#include "qaxd_event_records.h"
#include "qaxd_global_config.h"
#include "qaxd_module_mgr.h"
#include "qaxd_vm_config.h"

extern "C" uint32_t qaxd_running_platform;

namespace {

const uint32_t kListener = 0x600000;

const ModuleEnv &Env()
{
    qaxd_running_platform = 1;
    return AmscanEnv("act=1", {
                                  {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
                                  {"CORE", "libqaxd_kza_rtscan", QAXD_EVENT_RTSCAN, 0, ""},
                                  {"CORE", "fake_khook", QAXD_MODULE_KHOOK, 0, ""},
                                  {"CORE", "qaxd_amscan", QAXD_EVENT_AMSCAN, 0,
                                   "_deferred_scan_pause_interval=20000,_deferred_scan_rest_interval=1000"},
                                  {"CORE", "fake_listener", kListener, 0, "register=11918d:2:2:0+11918e:2:2:0"},
                              });
}

// Sends an event to the dispatcher synchronously; returns the attached result's action.
int Send(uint32_t type, void *payload, size_t size, void (*destructor)(void *), int resultType = 1)
{
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_DISPATCHER, type, payload, size, destructor, resultType);
    send_qaxd_event_sync(ev);
    int action = ActionOf(ev);
    qaxd_event_release(ev);
    return action;
}

void GlobalConfig(bool am, bool deferred, uint32_t label = 1)
{
    qaxd_global_config *g = qaxd_event_new_global_config(0);
    g->features = am ? QAXD_FEATURE_AM : 0;
    g->write_deferred_scan = deferred ? 1 : 0;
    g->cpu_label_level = label;
    Send(QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof(*g), qaxd_event_free_global_config, 4);
}

void VmConfig(bool realtimeNow)
{
    qaxd_vm_config *vm = qaxd_event_new_vm_config("0000-0000-0000", 0);
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; h++)
        vm->rts_idx[h] = realtimeNow ? 0 : -1;
    Send(QAXD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm), qaxd_event_free_vm_config, 4);
}

int SendFileEvent(uint32_t type, qaxd_file_common_t *fc) { return Send(type, fc, sizeof(*fc), QAXDFileCommonFree); }

class AmscanModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Env();
        dir = KzTempDir("amscan_module");
        journal.reset(new Journal(ModuleEnv::Get().journal));
        journal->Mark();
        LogCapture::Clear();
    }
    std::string dir;
    std::unique_ptr<Journal> journal;
};

TEST_F(AmscanModuleTest, FileScanRequestReachesScanControlInTheCallersThread)
{
    std::string file = MakeFile(dir, "walked.txt", "walked file");
    qaxd_scan_request *r = qaxd_event_new_scan_request();
    r->profile_type = QAXD_SCAN_PROFILE_MANUAL;
    r->target = strdup(file.c_str());
    r->ioplugin = CreateAmscanIOPlugin(file.c_str(), nullptr, 0, 0, -1, nullptr);
    EXPECT_EQ(1, Send(QAXD_EVENT_DISPATCHER_FILE_SCAN, r, sizeof(*r), qaxd_event_free_scan_request));
    std::vector<JournalLine> scans = ScansOf(*journal, file);
    ASSERT_EQ(1u, scans.size());
    EXPECT_EQ(std::to_string(gettid()), scans[0]["tid"]);
    EXPECT_EQ("walked file", scans[0]["data"]);

    // No payload: nothing, the result untouched.
    EXPECT_EQ(0, Send(QAXD_EVENT_DISPATCHER_FILE_SCAN, nullptr, 0, nullptr));
    // Accepted and changing nothing.
    EXPECT_EQ(0, Send(AMSCAN_MS_SYNC, nullptr, 0, nullptr));
    EXPECT_EQ(0, Send(QAXD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, nullptr, 0, nullptr));
}

TEST_F(AmscanModuleTest, RealtimeDecision)
{
    GlobalConfig(true, false);
    VmConfig(true);
    ASSERT_TRUE(WaitFor([&] {
        return !journal->Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON)}}).empty();
    }));
    EXPECT_FALSE(journal->Find({{"ev", "recv"}, {"type", HexId(AMSCAN_EV_KERNEL_CACHE_PURGE)}}).empty());

    KzMakeDirs(dir + "/overlay2");
    std::string storage = "/var/lib/docker/overlay2/";
    AmscanCore probe; // the same container lists as the module's defaults
    ASSERT_TRUE(probe.IsMatchContainerStoragePath((storage + "x").c_str()));
    std::string file = MakeFile(dir, "rt.txt", "real-time");

    // Container engine in its storage: 2, not scanned. The file's path is made to look
    // like storage by the request only.
    qaxd_file_common_t *fc = FileEvent(file, "/usr/bin/dockerd");
    free(fc->scan_request->target);
    fc->scan_request->target = strdup((storage + "layer/rt.txt").c_str());
    EXPECT_EQ(2, SendFileEvent(AMSCAN_EV_RT_CLOSE, fc));
    EXPECT_TRUE(ScansOf(*journal, storage + "layer/rt.txt").empty());
    // Exempted by the header's bit, or an image that only begins like the engine's: scanned.
    for (auto c : {std::make_pair("/usr/bin/dockerd", true), std::make_pair("/usr/bin/dockerd-x", false)}) {
        fc = FileEvent(file, c.first, 0, c.second);
        free(fc->scan_request->target);
        fc->scan_request->target = strdup((storage + "layer/rt.txt").c_str());
        fc->scan_request->target_size = 1000 + c.second; // a fresh cache key each time
        EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_CLOSE, fc));
    }
    EXPECT_EQ(2u, ScansOf(*journal, storage + "layer/rt.txt").size());

    // Allowed and cached: the next event on the unchanged file is answered with no scan.
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(file)));
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(file)));
    EXPECT_EQ(1u, ScansOf(*journal, file).size());

    // Network file system: 1 without a scan, never cached.
    std::string nfs = MakeFile(dir, "nfs.txt", "remote");
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(nfs, nullptr, QAXD_FS_KIND_NETWORK)));
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(nfs, nullptr, QAXD_FS_KIND_NETWORK)));
    EXPECT_TRUE(ScansOf(*journal, nfs).empty());
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(nfs)));
    EXPECT_EQ(1u, ScansOf(*journal, nfs).size());

    // A pattern update empties the cache and purges the kernel's.
    journal->Mark();
    Send(QAXD_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, 0, nullptr, 4);
    EXPECT_FALSE(journal->Find({{"ev", "recv"}, {"type", HexId(AMSCAN_EV_KERNEL_CACHE_PURGE)}}).empty());
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(file)));
    EXPECT_EQ(1u, ScansOf(*journal, file).size());
}

TEST_F(AmscanModuleTest, DeferredEventsAnsweredAtOnceAndScannedLater)
{
    GlobalConfig(true, true);
    VmConfig(true);
    std::string file = MakeFile(dir, "deferred.txt", "later");
    EXPECT_EQ(2, SendFileEvent(AMSCAN_EV_RT_OPEN, FileEvent(file)));
    ASSERT_TRUE(WaitFor([&] { return ScansOf(*journal, file).size() == 1; }));
    JournalLine scan = ScansOf(*journal, file)[0];
    EXPECT_EQ(QAXD_SCAN_OPT_DEFERRED,
              strtoul(scan["option"].c_str(), nullptr, 16) & (QAXD_SCAN_OPT_DEFERRED | QAXD_SCAN_OPT_ASYNC));
    EXPECT_EQ("later", scan["data"]);
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] enqueued: " + file));

    // Not deferrable: scanned at once.
    std::string closed = MakeFile(dir, "closed.txt", "now");
    EXPECT_EQ(1, SendFileEvent(AMSCAN_EV_RT_CLOSE, FileEvent(closed)));
    EXPECT_EQ(1u, ScansOf(*journal, closed).size());

    // The metrics block: words 1 to 5 from the queue, 6 and 7 zero. The queue counts a scan
    // once its request has returned, just after the stand-in journals it: wait for the count.
    uint64_t sent = 0, reserved0 = 77, reserved1 = 77;
    auto readMetrics = [&] {
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->to = QAXD_EVENT_DISPATCHER;
        ev->from = QAXD_MODULE_CORE;
        ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
        EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
        EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(r->data);
        m->rtscan.reserved[0] = m->rtscan.reserved[1] = 77;
        ev->result = r;
        ev->result_size = sizeof(*r);
        ev->result_destructor = EventDispatchResultFree;
        send_qaxd_event_sync(ev);
        sent = m->rtscan.scansSent;
        reserved0 = m->rtscan.reserved[0];
        reserved1 = m->rtscan.reserved[1];
        qaxd_event_release(ev);
        return sent == 1;
    };
    EXPECT_TRUE(WaitFor(readMetrics));
    EXPECT_EQ(1u, sent);
    EXPECT_EQ(0u, reserved0);
    EXPECT_EQ(0u, reserved1);

    GlobalConfig(true, false); // deletes the queue
}

// With the executor's copy: each outcome of queuing, with its line.
TEST_F(AmscanModuleTest, EnqueueOutcomes)
{
    AmscanCore core;
    core.ParseArg("deferred_scan_workers=0,deferred_scan_queue_size=2,deferred_scan_enable=1");
    qaxd_global_config *g = qaxd_event_new_global_config(0);
    g->features = QAXD_FEATURE_AM;
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG;
    ev->payload = g;
    ev->payload_size = sizeof(*g);
    ev->payload_destructor = qaxd_event_free_global_config;
    EXPECT_EQ(0, core.RecvEvent(ev, nullptr, nullptr));
    qaxd_event_release(ev);

    std::string a = MakeFile(dir, "a", "a"), b = MakeFile(dir, "b", "b"), c = MakeFile(dir, "c", "c");
    for (const std::string &p : {a, a, b, c}) {
        qaxd_file_common_t *fc = FileEvent(p);
        qaxd_event_t *fe = NewEvent(QAXD_EVENT_AMSCAN, AMSCAN_EV_RT_MODIFY, fc, sizeof(*fc), QAXDFileCommonFree, 1);
        core.RecvEvent(fe, nullptr, nullptr);
        EXPECT_EQ(2, ActionOf(fe));
        qaxd_event_release(fe);
    }
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] enqueued: " + a));
    EXPECT_TRUE(LogCapture::Contains("[AMSCAN] enqueued: " + b));
    EXPECT_EQ(1, LogCapture::Count("[AMSCAN] drop duplicated events"));
    EXPECT_EQ(1, LogCapture::Count("[AMSCAN] deferred queue is full, drop a new event"));
    // Destroyed with two queued: released unscanned.
}

// A reload runs notify stop (every registration removed), destroy and a fresh start:
// only the start set is registered again.
TEST_F(AmscanModuleTest, ReloadLeavesOnlyTheStartSet)
{
    GlobalConfig(true, false);
    VmConfig(true);
    EXPECT_EQ(12u, Registrations().size());
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(QAXD_EVENT_AMSCAN));
    EXPECT_EQ((std::set<std::string> {"0x0011900d/0", "0x0011900e/0", "0x00119010/0", "0x00119005/0", "0x0011900f/0",
                                      "0x00119011/0"}),
              Registrations());
}

} // namespace
