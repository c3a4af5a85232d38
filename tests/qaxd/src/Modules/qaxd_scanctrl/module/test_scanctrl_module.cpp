// The scan-control module through the real module manager and dispatcher: configuration
// events, restarts, queries, metrics, on-demand commands, restore and stopping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kz_test_env.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "qaxd_ods_records.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_status_payloads.h"
#include "scanctrl_module_util.h"

namespace {

const char *kVm = "vm-module";

class ScanctrlModule : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The engine's script (absent until a test writes it); read from the first engine call.
        setenv("NOVK_STANDIN_SCRIPT", Script().c_str(), 1);
        SctrlEnv::Get("mmap_threshold=77,max_objs=3");
    }
    static std::string Script() { return KzTestRoot() + "/novk.script"; }
    static void SetScript(const std::string &text)
    {
        if (text.empty())
            unlink(Script().c_str());
        else
            KzWriteFile(Script(), text);
        usleep(150000); // the engine looks at its script at most every 100 ms
    }
    void SetUp() override { journal_.Mark(); }
    Journal journal_ {ModuleEnv::Get().journal};
};

// Runs first (gtest keeps the order of a file): before any global configuration.
TEST_F(ScanctrlModule, A_BeforeAnyGlobalConfiguration)
{
    EXPECT_TRUE(LogCapture::Contains("*** scanctrl_so_loaded() ***"));
    EXPECT_TRUE(LogCapture::Contains("mmap_threshold=77"));
    EXPECT_TRUE(LogCapture::Contains("scanctrl - scanctrl_loaded() ok"));
    EXPECT_EQ(SendVm(VmConfig(kVm, {qaxd_event_new_am_config()})).rc, 3);
    EXPECT_EQ(QueryConfigId(kVm, 2), -1000); // refused before any answer
    // A pattern update without a live object only announces the engine.
    size_t before = Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED);
    PatternUpdate();
    EXPECT_TRUE(WaitFor([&] { return Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED) > before; }));
}

qaxd_am_config *Policy(uint32_t id)
{
    qaxd_am_config *c = qaxd_event_new_am_config();
    c->config_id = id;
    c->scan_dir_list = strdup("/data");
    return c;
}

// The global configuration and kVm's policies 11, 12, 13 with index 1 (each test may run
// in a process of its own).
void Configure()
{
    ASSERT_EQ(SendGlobal(Global(1)).rc, 0);
    ASSERT_EQ(SendVm(VmConfig(kVm, {Policy(11), Policy(12), Policy(13)}, 1)).rc, 0);
}

TEST_F(ScanctrlModule, B_ConfigurationsAndQueries)
{
    Configure();
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
    EXPECT_EQ(QueryConfigId(kVm, 1), 12);
    EXPECT_EQ(QueryConfigId("vm-unknown", 2), -2);

    // A global configuration not from the agent never replaces one that was.
    LogCapture::Clear();
    EXPECT_EQ(SendGlobal(Global(0)).rc, 0);
    EXPECT_TRUE(LogCapture::Contains("global conf (1 -> 0) is configured by agent, so skip the configuration"));
    // Nor does a VM configuration.
    EXPECT_EQ(SendVm(VmConfig(kVm, {Policy(21)}, 0, 0)).rc, 0);
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
    EXPECT_EQ(SendVm(VmConfig("vm-local", {Policy(31)}, 0, 0)).rc, 0);
    EXPECT_EQ(QueryConfigId("vm-local", 3), 31);
    EXPECT_EQ(SendVm(VmConfig("vm-local", {Policy(32)}, 0, 1)).rc, 0);
    EXPECT_EQ(QueryConfigId("vm-local", 3), 32);

    // Refusals keep the old record.
    std::vector<qaxd_am_config *> many;
    for (int i = 0; i < 1025; ++i)
        many.push_back(Policy(100));
    EXPECT_EQ(SendVm(VmConfig(kVm, many, 0)).rc, -1);
    EXPECT_EQ(SendVm(VmConfig(kVm, {Policy(41), Policy(42), Policy(43)}, 200)).rc, -1);
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);

    // A copy of the VM's policy for a profile.
    struct {
        KzAm_VmId uuid;
        int32_t profile;
        int32_t reserved;
    } q = {};
    qaxd_vmid_copy(q.uuid, kVm);
    q.profile = 3;
    Answer dup = DeliverTake(QAXD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, &q, sizeof(q));
    ASSERT_NE(dup.result, nullptr);
    EXPECT_EQ(static_cast<qaxd_am_config *>(dup.result)->config_id, 12u);
    qaxd_event_free_am_config(dup.result);
    q.profile = 9;
    EXPECT_EQ(DeliverTake(QAXD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, &q, sizeof(q)).rc, -2);
    // A query shorter than its record is refused as a missing payload.
    EXPECT_EQ(Deliver(QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG, &q, 10).value, -2);
}

TEST_F(ScanctrlModule, C_OnDemandStartAnswersTheFilter)
{
    Configure();
    qaxd_event_ods_cmd cmd = {};
    qaxd_vmid_copy(cmd.uuid, kVm);
    cmd.profile_type = 2;
    Answer a = DeliverTake(QAXD_EVENT_COMMON_START_ODS, &cmd, sizeof(cmd));
    EXPECT_EQ(a.rc, 0);
    ASSERT_NE(a.result, nullptr);
    auto *filter = static_cast<qaxd_rtscan_filter *>(a.result);
    ASSERT_EQ(filter->nr_include_dir, 1u);
    EXPECT_STREQ(filter->include_dirs[0], "/data");
    qaxd_event_free_rtscan_filter(filter);
    qaxd_vmid_copy(cmd.uuid, "vm-unknown");
    a = DeliverTake(QAXD_EVENT_COMMON_START_ODS, &cmd, sizeof(cmd));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.result, nullptr);
    qaxd_vmid_copy(cmd.uuid, kVm);
    EXPECT_EQ(DeliverTake(QAXD_EVENT_COMMON_START_ODS, &cmd, 10).result, nullptr); // shorter than its record
    EXPECT_EQ(DeliverTake(QAXD_EVENT_COMMON_STOP_ODS, &cmd, sizeof(cmd)).rc, 0);
}

TEST_F(ScanctrlModule, D_MetricsOfAnEmptyCache)
{
    Configure();
    EventDispatchResult *r2 = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kScanctrl;
    ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    ev->result = r2;
    EXPECT_EQ(ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr), 0);
    auto *m = static_cast<EventDispatchResultMetrics *>(r2->data);
    ASSERT_NE(m->topNScannedFiles, nullptr);
    EXPECT_STREQ(m->topNScannedFiles, "[]");
    ev->result = nullptr;
    qaxd_event_release(ev);
    EventDispatchResultFree(r2);
    EXPECT_EQ(Deliver(QAXD_EVENT_DISPATCHER_GET_METRICS).rc, 15);
}

TEST_F(ScanctrlModule, E_RestoreAnswersItsInt)
{
    Configure();
    EXPECT_EQ(Deliver(QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "nosuchid", 9).value, 404);
    EXPECT_EQ(Deliver(QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "../../etc", 10).value, -1);
    // Read within the payload's size: "nosu", with no NUL inside it.
    EXPECT_EQ(Deliver(QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "nosuchid", 4).value, 404);
    Answer none = Deliver(QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE);
    EXPECT_TRUE(none.has_int);
    EXPECT_EQ(none.value, -1);
}

TEST_F(ScanctrlModule, F_Versions)
{
    Configure();
    Answer e = DeliverTake(QAXD_EVENT_SCANENGINE_GET_ENGINE_VER, nullptr, 0);
    ASSERT_NE(e.result, nullptr);
    EXPECT_STREQ(static_cast<qaxd_pattern_version *>(e.result)->name, "ZEAPI");
    free(e.result);
    Answer p = DeliverTake(QAXD_EVENT_SCANENGINE_GET_PATTERNS_VER, nullptr, 0);
    ASSERT_NE(p.result, nullptr);
    auto *node = static_cast<qaxd_pattern_version *>(p.result);
    EXPECT_STREQ(node->name, "Virus Pattern");
    EXPECT_EQ(node->minor, 123u);
    qaxd_event_free_patterns_version(node);
}

TEST_F(ScanctrlModule, G_PatternUpdateMakesANewGenerationAndPurgesOnce)
{
    Configure();
    size_t purges = Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE);
    size_t loaded = Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED);
    WriteEnginePattern({{"Test.Sig", "EVILSIGNATURE"}, {"Other.Sig", "OTHERSIGNATURE"}});
    PatternUpdate();
    ASSERT_TRUE(WaitFor([&] { return Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE) > purges; }));
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
    usleep(100000);
    EXPECT_EQ(Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE), purges + 1);
    EXPECT_EQ(Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED), loaded);
}

TEST_F(ScanctrlModule, H_DeleteVm)
{
    Configure();
    EXPECT_EQ(Deliver(QAXD_EVENT_DISPATCHER_DELETE_VM, "VM-MODULE", 10).rc, 0);
    EXPECT_EQ(QueryConfigId(kVm, 2), -2);
    LogCapture::Clear();
    EXPECT_EQ(Deliver(QAXD_EVENT_COMMON_DELETE_VM, "vm-none", 8).rc, 0);
    EXPECT_TRUE(LogCapture::Contains("vm not found vm-none"));
}

TEST_F(ScanctrlModule, I_TopNReportOnlyInTheDiagnosticFolder)
{
    Configure();
    std::string diag = SctrlEnv::Get().root + "/var/opt/kz_agent/diag/";
    // As the bridge sends it: the path's text without a payload size.
    auto dump = [](const std::string &path) {
        char *copy = strdup(path.c_str());
        return DeliverOwned(QAXD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, copy, 0, free).rc;
    };
    EXPECT_EQ(dump(diag + "topn.txt"), 0);
    struct stat st;
    ASSERT_EQ(stat((diag + "topn.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dump("plain.txt"), 0);
    EXPECT_EQ(access((diag + "plain.txt").c_str(), F_OK), 0);
    LogCapture::Clear();
    std::string outside = SctrlEnv::Get().root + "/outside.txt";
    EXPECT_EQ(dump(outside), 0);
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    EXPECT_EQ(dump(diag + "../outside.txt"), 0);
    EXPECT_NE(access((diag + "../outside.txt").c_str(), F_OK), 0);
    EXPECT_EQ(LogCapture::Count("top-N report refused"), 2);
}

TEST_F(ScanctrlModule, J_ReloadStartsAFreshInstance)
{
    Configure();
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
    size_t loaded = Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED);
    LogCapture::Clear();
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(kScanctrl));
    EXPECT_TRUE(LogCapture::Contains("*** scanctrl_so_unloading() ***"));
    EXPECT_TRUE(LogCapture::Contains("*** scanctrl_so_loaded() ***"));
    EXPECT_TRUE(WaitFor([&] { return Received(journal_, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED) > loaded; }));
    EXPECT_EQ(QueryConfigId(kVm, 2), -1000); // nothing applied yet: refused
    Configure();                             // as the bridge applies the stored policies again
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
}

// A policy whose engine cannot be made stays listed for the VM slot that uses it: the
// clean-up after the VM configuration must not free it under that slot.
TEST_F(ScanctrlModule, K_PolicyWithoutEngineStaysWithItsVm)
{
    Configure();
    const char *vm = "vm-noengine";
    auto one_slot = [vm](uint32_t id) {
        qaxd_vm_config *c = VmConfig(vm, {Policy(id)}, 0);
        c->ss_idx = 255;
        for (auto &h : c->rts_idx)
            h = -1;
        return c;
    };
    SetScript("rc ZESetOleEmbedCallBackFunc -1\n");
    LogCapture::Clear();
    EXPECT_EQ(SendVm(one_slot(51)).rc, 0);
    SetScript("");
    EXPECT_TRUE(LogCapture::Contains("ZESetOleEmbedCallBackFunc() failed"));
    EXPECT_EQ(QueryConfigId(vm, 2), 51);
    EXPECT_EQ(QueryConfigId(vm, 3), -2);
    // Replacing and deleting the VM drop the slot's reference on the engine-less policy.
    EXPECT_EQ(SendVm(one_slot(52)).rc, 0);
    EXPECT_EQ(QueryConfigId(vm, 2), 52);
    EXPECT_EQ(Deliver(QAXD_EVENT_DISPATCHER_DELETE_VM, vm, strlen(vm) + 1).rc, 0);
    EXPECT_EQ(QueryConfigId(vm, 2), -2);
    EXPECT_EQ(QueryConfigId(kVm, 2), 12);
}

} // namespace
