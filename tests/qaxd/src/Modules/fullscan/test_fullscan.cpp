// The full-scan scheduler through the module manager: options and replies, the task
// queue with its refusals, pending tasks, preemption, stop, resume retries, parking of
// dying tasks, migration saves with the state file, activation, and the two task kinds.
#include "fullscan_util.h"
#include "kz_test_env.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const uint32_t kStarted = 0x132001, kPaused = 0x132002, kResumed = 0x132003, kStopped = 0x132004;

std::vector<uint32_t> Types(const std::vector<BridgeReport> &reports)
{
    std::vector<uint32_t> out;
    for (const auto &r : reports)
        out.push_back(r.type);
    return out;
}

BridgeReport Last(const Journal &journal, const std::string &vm, uint32_t type)
{
    BridgeReport last {};
    for (const auto &r : BridgeReports(journal, vm))
        if (r.type == type)
            last = r;
    return last;
}

int SetWorker(uint32_t n) { return SendToFullScan(QAXD_EVENT_MANUALSCAN_SET_WORKER_COUNT, &n, sizeof(n)); }

std::string StateFile(const std::string &vm)
{
    return KzTestRoot() + "/var/opt/kz_agent/guests/" + vm + "/am/kz_am.vmotion";
}

// The fake executor answers every command and never walks: tasks run until stopped.
FsEnvOptions FakeExecutor(const std::string &extra = "")
{
    FsEnvOptions o;
    o.real_executor = false;
    o.executor_args = "reply_hex_ffffc09=" + OdsAnswerHex(0) + ",reply_hex_ffffc0a=" + OdsAnswerHex(0) +
                      ",reply_hex_ffffc0b=" + OdsAnswerHex(0) + ",reply_hex_ffffc0c=" + OdsAnswerHex(0);
    if (!extra.empty())
        o.executor_args += "," + extra;
    return o;
}

// The scheduler's answer to a VM query: am profile and state, im profile and state.
std::vector<uint32_t> QueryVm(const std::string &vm)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kFullScan;
    ev->from = 0x132000;
    ev->type = QAXD_EVENT_COMMON_QUERY_VM;
    ev->payload = strdup(vm.c_str());
    ev->payload_size = vm.size() + 1;
    send_qaxd_event_sync(ev);
    std::vector<uint32_t> out;
    auto *r = static_cast<EventDispatchResult *>(ev->result);
    if (IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        auto *w = static_cast<qaxd_dispatch_query_vm_data *>(r->data);
        out.assign(w->word, w->word + 4);
    }
    qaxd_event_release(ev);
    return out;
}

} // namespace

TEST(FullScanModule, OptionsAndReplies)
{
    const ModuleEnv &env = FsSetUp(FakeExecutor());
    struct Case {
        std::string args, line;
    } cases[] = {
        {"nr_worker=4,check_vm_config=0", "full_scan module is initialized: nr_worker=4"},
        {"nr_worker=3,bogus,nr_worker=9", "full_scan module is initialized: nr_worker=3"},
    };
    for (const auto &c : cases) {
        env.SetArgs("qaxd_fullscan", c.args);
        LogCapture::Clear();
        ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(kFullScan));
        EXPECT_TRUE(LogCapture::Contains(c.line)) << c.args;
    }
    // Any other event: 0 in a 4-byte reply.
    EXPECT_EQ(SendToFullScan(0x232077, nullptr, 0), 0);
    EXPECT_EQ(SetWorker(1024), -1);
    EXPECT_EQ(SetWorker(1023), 0);
    EXPECT_EQ(SetWorker(1), 0);
    // VM query without a task: am and im profile 1, state 4.
    EXPECT_EQ(QueryVm("vm-none"), (std::vector<uint32_t> {1, 4, 1, 4}));
}

TEST(FullScanModule, RefusalsPendingAndActivation)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(SetWorker(0), 0); // tasks stay queued
    EXPECT_EQ(StartScan("vm-q", 2, 2), 0);
    EXPECT_EQ(StartScan("vm-q", 2, 2), -16);
    EXPECT_EQ(StartScan("vm-q", 5, 5), 0); // another scan type: pending
    EXPECT_EQ(StartScan("../x", 2, 2), -1);
    EXPECT_EQ(StartScan("", 2, 2), -1);
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_START_SCAN, "short", 6), -1);
    EXPECT_EQ(StopScan("vm-none", 2), -2);
    // Activation 0 drops queued and pending tasks without reports.
    EXPECT_EQ(StartScan("vm-act", 2, 2), 0);
    EXPECT_EQ(StartScan("vm-act", 4, 3), 0);
    qaxd_full_scan_activation act {};
    strcpy(act.uuid, "vm-act");
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_AGENT_ACTIVATION, &act, sizeof(act)), 0);
    EXPECT_EQ(StartScan("vm-act", 2, 2), 0); // gone, so accepted again
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_AGENT_ACTIVATION, nullptr, 0), -1);
    EXPECT_TRUE(BridgeReports(journal, "vm-act").empty());
    EXPECT_EQ(StopScan("vm-act", 2), 0); // queued: cleaned up at once
    ASSERT_TRUE(WaitBridge(journal, "vm-act", kStopped));
    // Workers back: the first task runs, the pending one waits for it.
    ASSERT_EQ(SetWorker(1), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-q", kStarted, 1));
    EXPECT_EQ(StopScan("vm-q", 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-q", kStopped, 1));
    ASSERT_TRUE(WaitBridge(journal, "vm-q", kStarted, 2));
    std::vector<BridgeReport> reports = BridgeReports(journal, "vm-q");
    EXPECT_EQ(Types(reports), (std::vector<uint32_t> {kStarted, kStopped, kStarted}));
    EXPECT_EQ(reports[1].status.reason, 1);
    EXPECT_EQ(reports[2].status.scan_type, 5);
    EXPECT_EQ(StopScan("vm-q", 5), 0);
}

TEST(FullScanModule, ManualScanPreemptsAScheduledOne)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-s", 3, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-s", kStarted));
    ASSERT_EQ(StartScan("vm-m", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-s", kPaused));
    ASSERT_TRUE(WaitBridge(journal, "vm-m", kStarted));
    // The manual scan ends: the scheduled one resumes.
    SendFinished("vm-m", 0, 5, 1);
    ASSERT_TRUE(WaitBridge(journal, "vm-m", kStopped));
    BridgeReport done = Last(journal, "vm-m", kStopped);
    EXPECT_EQ(done.status.files, 5u);
    EXPECT_EQ(done.status.infected, 1u);
    EXPECT_EQ(done.status.task_alive, 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-s", kResumed));
    EXPECT_EQ(Types(BridgeReports(journal, "vm-s")), (std::vector<uint32_t> {kStarted, kPaused, kResumed}));
    // STOP_ODS to scan control and the executor for the manual one, PAUSE and RESUME to the
    // executor for the scheduled one.
    std::vector<std::string> traffic = OdsTraffic(journal);
    EXPECT_NE(std::find(traffic.begin(), traffic.end(), HexId(0x319000) + ":" + HexId(0x0ffffc0a)), traffic.end());
    EXPECT_NE(std::find(traffic.begin(), traffic.end(), HexId(0x319000) + ":" + HexId(0x0ffffc0b)), traffic.end());
    EXPECT_EQ(StopScan("vm-s", 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-s", kStopped));
    EXPECT_EQ(Last(journal, "vm-s", kStopped).status.reason, 1);
}

TEST(FullScanModule, ResumeThatKeepsFailingEndsTheTask)
{
    FsEnvOptions o = FakeExecutor("reply_hex_ffffc0b=" + OdsAnswerHex(-11));
    o.fullscan_args = "resume_retry=6";
    FsSetUp(o);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-r", 3, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-r", kStarted));
    ASSERT_EQ(StartScan("vm-r2", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-r", kPaused));
    SendFinished("vm-r2", 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-r", kStopped));
    BridgeReport r = Last(journal, "vm-r", kStopped);
    EXPECT_EQ(r.status.reason, 4);
    EXPECT_EQ(r.status.detail_rc, -11);
    EXPECT_EQ(journal.Find({{"ev", "recv"}, {"mod", "fs_executor"}, {"type", HexId(0x0ffffc0b)}}).size(), 7u);
}

TEST(FullScanModule, StopCountsFromTheExecutor)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    // Counts 0, 0, 0 keep those of the finished report.
    journal.Mark();
    ASSERT_EQ(StartScan("vm-c", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-c", kStarted));
    SendFinished("vm-c", 0, 3, 2);
    ASSERT_TRUE(WaitBridge(journal, "vm-c", kStopped));
    EXPECT_EQ(Last(journal, "vm-c", kStopped).status.files, 3u);
    EXPECT_EQ(Last(journal, "vm-c", kStopped).status.infected, 2u);
    // Counts 10, 1, 0 replace them.
    ModuleEnv::Get().SetArgs("fs_executor", "journal_payload=64,reply_hex=" + OdsAnswerHex(0, 10, 1, 0));
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(0x319000));
    journal.Mark();
    ASSERT_EQ(StartScan("vm-c2", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-c2", kStarted));
    SendFinished("vm-c2", 0, 3, 2);
    ASSERT_TRUE(WaitBridge(journal, "vm-c2", kStopped));
    EXPECT_EQ(Last(journal, "vm-c2", kStopped).status.files, 10u);
    EXPECT_EQ(Last(journal, "vm-c2", kStopped).status.infected, 1u);
}

TEST(FullScanModule, KindsAskTheirModulesFirst)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    struct Case {
        int scan_type;
        uint32_t module;
    } cases[] = {{2, 0x47d000}, {5, 0x525800}};
    int n = 0;
    for (const auto &c : cases) {
        std::string vm = "vm-kind" + std::to_string(n++);
        journal.Mark();
        ASSERT_EQ(StartScan(vm, 2, c.scan_type), 0);
        ASSERT_TRUE(WaitBridge(journal, vm, kStarted));
        SendFinished(vm, 0);
        ASSERT_TRUE(WaitBridge(journal, vm, kStopped));
        std::vector<std::string> expect = {
            HexId(c.module) + ":" + HexId(0x0ffffc09), HexId(0x319000) + ":" + HexId(0x0ffffc09),
            HexId(c.module) + ":" + HexId(0x0ffffc0c), HexId(0x319000) + ":" + HexId(0x0ffffc0c)};
        EXPECT_EQ(OdsTraffic(journal), expect) << c.scan_type;
    }
}

// A scan type whose module is not running (6: integrity monitoring, outside the daemon)
// fails at its start: one line, a stopped report with reason 2, and the executor is never
// asked to walk or stop.
TEST(FullScanModule, StartForAModuleNotRunningFailsWithoutTheExecutor)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    LogCapture::Clear();
    ASSERT_EQ(StartScan("vm-none6", 7, 6), 0); // queued: the start fails on the worker
    ASSERT_TRUE(WaitBridge(journal, "vm-none6", kStopped));
    std::vector<BridgeReport> reports = BridgeReports(journal, "vm-none6");
    EXPECT_EQ(Types(reports), (std::vector<uint32_t> {kStopped}));
    EXPECT_EQ(reports[0].status.reason, 2);
    EXPECT_EQ(reports[0].status.detail_rc, -1);
    EXPECT_EQ(reports[0].status.task_alive, 0);
    EXPECT_TRUE(OdsTraffic(journal).empty());
    EXPECT_TRUE(LogCapture::Contains("send_qaxd_event_sync(start module ods) failed: -1"));
    EXPECT_FALSE(LogCapture::Contains("is not found, skipped"));
    EXPECT_FALSE(LogCapture::Contains("task->op->stop() failed"));
    // The VM is free again for the next start.
    ASSERT_EQ(StartScan("vm-none6", 7, 6), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-none6", kStopped, 2));
}

TEST(FullScanModule, DyingTasksAreParkedAndSaved)
{
    FsEnvOptions o = FakeExecutor();
    o.fullscan_args = "dying_timeout=1";
    FsSetUp(o);
    KzMakeDirs(KzTestRoot() + "/var/opt/kz_agent/guests/vm-d/am");
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-d", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStarted));
    SendFinished("vm-d", 6);
    // Parked with its state saved, then cleaned up by the dying thread with reason 6.
    // The file exists from its open on; the record is whole once it ends in its time.
    std::string record;
    ASSERT_TRUE(WaitFor([&] {
        if (access(StateFile("vm-d").c_str(), F_OK) != 0)
            return false;
        record = KzReadFile(StateFile("vm-d"));
        return record.find("record_time=") != std::string::npos;
    }));
    struct stat st;
    ASSERT_EQ(stat(StateFile("vm-d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(record.find("profile_type=2\nscan_type=2\nstate=1\n"), std::string::npos);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStopped, 1, 20));
    EXPECT_EQ(Last(journal, "vm-d", kStopped).status.reason, 6);
    EXPECT_NE(access(StateFile("vm-d").c_str(), F_OK), 0);

    // A migration save of a running task appends a record; of a parked one frees it
    // without a report and keeps the file.
    journal.Mark();
    ASSERT_EQ(StartScan("vm-d", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStarted));
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_VMOTION_SAVE, "vm-d", 5), 0);
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_VMOTION_SAVE, "vm-d", 5), 0);
    std::string two = KzReadFile(StateFile("vm-d"));
    size_t records = 0;
    for (size_t at = 0; (at = two.find("record_time=", at)) != std::string::npos; ++at)
        ++records;
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(StopScan("vm-d", 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStopped));
    EXPECT_NE(access(StateFile("vm-d").c_str(), F_OK), 0); // a stopped task removes it

    // A link planted at the state file's name is not followed.
    std::string victim = KzTempDir("victim") + "/file";
    KzWriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), StateFile("vm-d").c_str()), 0);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-d", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStarted));
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_VMOTION_SAVE, "vm-d", 5), 0);
    EXPECT_EQ(KzReadFile(victim), "keep");
    EXPECT_EQ(StopScan("vm-d", 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d", kStopped));
}

TEST(FullScanModule, DyingWithoutTimeoutIsCleanedUpAtOnce)
{
    FsEnvOptions o = FakeExecutor();
    o.fullscan_args = "dying_timeout=0";
    FsSetUp(o);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-d0", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-d0", kStarted));
    SendFinished("vm-d0", 6);
    ASSERT_TRUE(WaitBridge(journal, "vm-d0", kStopped, 1, 5));
    EXPECT_EQ(Last(journal, "vm-d0", kStopped).status.reason, 6);
}

TEST(FullScanModule, FinishedReportForAPausedTaskIsCleanedUpElsewhere)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-p", 3, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-p", kStarted));
    ASSERT_EQ(StartScan("vm-p2", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-p", kPaused));
    // The paused report goes out before the task is back in its queue; a finished report
    // in between belongs to the running task and is applied at its resume.
    ASSERT_TRUE(WaitFor([] { return QueryVm("vm-p") == std::vector<uint32_t> {3, 2, 1, 4}; }));
    // The walker had passed its last gate: its finished report comes for the queued task.
    std::string me = std::to_string(syscall(SYS_gettid));
    SendFinished("vm-p", 0, 4);
    ASSERT_TRUE(WaitBridge(journal, "vm-p", kStopped));
    BridgeReport r = Last(journal, "vm-p", kStopped);
    EXPECT_EQ(r.status.files, 4u);
    EXPECT_NE(r.tid, me); // not on the thread that delivered the report
    auto stops = journal.Find({{"ev", "recv"}, {"mod", "fs_executor"}, {"type", HexId(0x0ffffc0c)}});
    ASSERT_FALSE(stops.empty());
    EXPECT_NE(stops.back().at("tid"), me);
    SendFinished("vm-p2", 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-p2", kStopped));
}

TEST(FullScanModule, WorkerPoolThatCannotBeCreated)
{
    FsSetUp(FakeExecutor());
    auto **seam = static_cast<GThreadPool *(**)(GFunc, gpointer, gint, gboolean, GError **)>(
        FullScanSymbol("full_scan_pool_new"));
    ASSERT_NE(seam, nullptr);
    auto saved = *seam;
    *seam = [](GFunc, gpointer, gint, gboolean, GError **) -> GThreadPool * { return nullptr; };
    // A second context of the loaded module, started with the failing seam.
    void *h = dlopen(ModuleEnv::Get().ModulePath("qaxd_fullscan").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto get = reinterpret_cast<const qaxd_operations *(*)(void)>(dlsym(h, "get_qaxd_operations"));
    const qaxd_operations *ops = get();
    void *ctx = ops->init("check_vm_config=0");
    ASSERT_NE(ctx, nullptr);
    LogCapture::Clear();
    ops->start(ctx);
    EXPECT_TRUE(LogCapture::Contains("g_thread_pool_new() failed"));
    qaxd_event_t *ev = qaxd_event_alloc(sizeof(qaxd_full_scan_start_req));
    ev->type = QAXD_EVENT_MANUALSCAN_START_SCAN;
    auto *req = static_cast<qaxd_full_scan_start_req *>(ev->payload);
    strcpy(req->uuid, "vm-nopool");
    req->profile_type = 2;
    req->scan_type = 3;
    void *reply = nullptr;
    unsigned long len = 0;
    EXPECT_EQ(ops->receive_event(ctx, ev, &reply, &len), -1);
    free(reply);
    qaxd_event_release(ev);
    *seam = saved;
    ops->notify_stop(ctx);
    ops->stop(ctx);
    ops->destroy(ctx);
    dlclose(h);
}

TEST(FullScanModule, RestoreStopVmAndSaveOfAParkedTask)
{
    FsEnvOptions o = FakeExecutor();
    o.fullscan_args = "dying_timeout=60";
    FsSetUp(o);
    auto *pass_ms = static_cast<int *>(FullScanSymbol("full_scan_pass_sleep_ms"));
    ASSERT_NE(pass_ms, nullptr);
    *pass_ms = 10;
    KzMakeDirs(KzTestRoot() + "/var/opt/kz_agent/guests/vm-x/am");
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    // Parked, then a migration save frees it without a report and keeps the file.
    ASSERT_EQ(StartScan("vm-x", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-x", kStarted));
    SendFinished("vm-x", 6);
    ASSERT_TRUE(WaitFor([&] { return access(StateFile("vm-x").c_str(), F_OK) == 0; }));
    qaxd_full_scan_restore r {};
    strcpy(r.uuid, "vm-x");
    r.profile_type = 2;
    r.scan_type = 3;
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_RESTORE_SCAN, &r, sizeof(r)), 0); // other type: pending
    r.scan_type = 2;
    r.state = 2;
    r.files = 9;
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_RESTORE_SCAN, &r, sizeof(r)), 0); // replaces the parked one
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_RESTORE_SCAN, &r, sizeof(r)), -16);
    strcpy(r.uuid, "../bad");
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_RESTORE_SCAN, &r, sizeof(r)), -1);
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_MANUALSCAN_RESTORE_SCAN, nullptr, 0), -1);
    // The restored task (state 2) is resumed, not started.
    ASSERT_TRUE(WaitBridge(journal, "vm-x", kResumed));
    EXPECT_EQ(BridgeReports(journal, "vm-x").size(), 2u); // started (first task), resumed
    SendFinished("vm-x", 6);
    // Parked again: a second record follows the first parking's.
    ASSERT_TRUE(WaitFor([&] {
        std::string text = KzReadFile(StateFile("vm-x"));
        size_t first = text.find("record_time=");
        return first != std::string::npos && text.find("record_time=", first + 1) != std::string::npos;
    }));
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_VMOTION_SAVE, "vm-x", 5), 0);
    EXPECT_EQ(access(StateFile("vm-x").c_str(), F_OK), 0);
    EXPECT_EQ(Last(journal, "vm-x", kStopped).type, 0u); // no stopped report
    // Stop VM cleans the pending one's VM up: the parked task of the pending type goes now.
    ASSERT_TRUE(WaitBridge(journal, "vm-x", kStarted, 2)); // the pending scan type 3 runs
    SendFinished("vm-x", 6, 0, 0, 3);
    EXPECT_EQ(SendToFullScan(QAXD_EVENT_COMMON_STOP_VM, "vm-x", 5), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-x", kStopped));
    EXPECT_EQ(Last(journal, "vm-x", kStopped).status.reason, 6);
    EXPECT_EQ(Last(journal, "vm-x", kStopped).status.scan_type, 3);
}

TEST(FullScanModule, PriorityScanPreemptsAndIsRefusedBesideARunningTask)
{
    FsSetUp(FakeExecutor());
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-a", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-a", kStarted));
    EXPECT_EQ(StartScan("vm-a", 2, 4), -16); // the VM has a running task
    ASSERT_EQ(StartScan("vm-b", 2, 4), 0);   // another VM: the manual task is paused for it
    ASSERT_TRUE(WaitBridge(journal, "vm-a", kPaused));
    ASSERT_TRUE(WaitBridge(journal, "vm-b", kStarted));
    SendFinished("vm-b", 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-a", kResumed));
    EXPECT_EQ(StopScan("vm-a", 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-a", kStopped));
}
