// Scanning files end to end through the real module: verdicts, actions on the file,
// quarantine and restore, exclusions, limits and the report to the bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kz_test_env.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "scanctrl_module_util.h"

namespace {

// Equals ScanReq's default VM, so requests without their own vm use the policy that Policy()
// installs.
const char *kHost = "0000-0000-0000";
// Carries the signature of the Test.Sig entry that WriteEnginePattern writes by default.
const std::string kEvil = "hello EVILSIGNATURE world\n";

// Every first-choice entry gets a1 and every second-choice entry a2; active actions are off and
// other cases are denied, under policy id 50.
qaxd_am_config *ScanPolicy(uint8_t a1, uint8_t a2)
{
    qaxd_am_config *c = qaxd_event_new_am_config();
    c->config_id = 50;
    c->active_action_enable = 0;
    memset(c->type_action_1st, a1, sizeof(c->type_action_1st));
    memset(c->type_action_2nd, a2, sizeof(c->type_action_2nd));
    c->action_other = QAXD_ACTION_DENY;
    return c;
}

class ScanctrlScan : public ::testing::Test {
protected:
    // The agent's global configuration is sent once for the suite; each test then installs its own
    // VM policy, which replaces the previous one.
    static void SetUpTestSuite()
    {
        SctrlEnv::Get();
        ASSERT_EQ(SendGlobal(Global(1)).rc, 0);
    }
    void SetUp() override
    {
        dir_ = KzTempDir("scan");
        journal_.Mark();
    }
    // A detection's report travels to the bridge on its own: it must arrive before the
    // next test marks its journal, or it is counted there.
    void TearDown() override { EXPECT_TRUE(Settled()); }
    // True once no event is still pending in the event layer, within WaitFor's limit.
    static bool Settled()
    {
        return WaitFor([] { return qaxd_event_pending_count() == 0; });
    }
    void Policy(qaxd_am_config *c) { ASSERT_EQ(SendVm(VmConfig(kHost, {c}, 0)).rc, 0); }
    std::string File(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        // Mode 0640 is what the restore test expects the file to get back.
        KzWriteFile(path, content, 0640);
        return path;
    }
    size_t Reports() { return Received(journal_, kBridge, QAXD_EVENT_MGMT_SCAN_RESULT); }
    std::string dir_;
    Journal journal_ {ModuleEnv::Get().journal};
};

TEST_F(ScanctrlScan, CleanFilePassesWithoutReport)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    // No line at the default log level for a clean file.
    uint32_t mask = qaxd_log_mask;
    qaxd_log_mask = 0x1f;
    LogCapture::Clear();
    ScanOut out = Scan({File("clean.txt", "nothing to see\n")});
    // The streamed message is built only when the check fails, that is when Lines() has an entry,
    // so Lines()[0] is never read on an empty list.
    EXPECT_TRUE(LogCapture::Lines().empty()) << LogCapture::Lines()[0];
    // The old mask goes back before any ASSERT can leave the test early.
    qaxd_log_mask = mask;
    EXPECT_EQ(out.action, 1);
    EXPECT_EQ(out.scan_rc, 1);
    EXPECT_EQ(out.scanned, 1);
    // Waiting for pending events first ensures a late report would already be counted when
    // Reports() is read.
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(ScanctrlScan, DenyBlocksAndReports)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    std::string path = File("evil.bin", kEvil);
    ScanOut out = Scan({path});
    // Deny gives action 3 and scan result 2 and leaves the file's bytes untouched; the report to
    // the bridge arrives on its own, hence the wait.
    EXPECT_EQ(out.action, 3);
    EXPECT_EQ(out.scan_rc, 2);
    EXPECT_TRUE(WaitFor([&] { return Reports() == 1; }));
    EXPECT_EQ(KzReadFile(path), kEvil);

    // The same file through the synchronous scan event returns a full result, freed by the caller,
    // with the detection list and the first action taken.
    ScanOut full = Scan({path}, QAXD_EVENT_COMMON_SCAN_SYNC);
    ASSERT_NE(full.result, nullptr);
    EXPECT_EQ(full.result->virus_found, 2);
    ASSERT_NE(full.result->virus_info.head, nullptr);
    EXPECT_STREQ(full.result->virus_info.head->virus_name, "Test.Sig");
    EXPECT_EQ(full.result->virus_info.head->major_type, 2); // "Virus"
    EXPECT_EQ(full.result->act_1st, QAXD_ACTION_DENY);
    EXPECT_STRNE(full.result->pattern_version, "");
    qaxd_event_free_scan_result(full.result);
}

TEST_F(ScanctrlScan, DeleteRemovesTheFile)
{
    Policy(ScanPolicy(QAXD_ACTION_DELETE, QAXD_ACTION_BYPASS));
    std::string path = File("evil.del", kEvil);
    ScanOut out = Scan({path});
    EXPECT_EQ(out.action, 3);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(ScanctrlScan, CleanRemovesTheSignature)
{
    Policy(ScanPolicy(QAXD_ACTION_CLEAN, QAXD_ACTION_BYPASS));
    for (uint16_t kind : {0, 1}) { // written back through the plug-in, or replaced by it
        std::string path = File("evil.cln" + std::to_string(kind), kEvil);
        ScanReq req {path};
        req.request_kind = kind;
        ScanOut out = Scan(req, QAXD_EVENT_COMMON_SCAN_SYNC);
        ASSERT_NE(out.result, nullptr);
        EXPECT_EQ(out.result->act_1st, QAXD_ACTION_CLEAN);
        EXPECT_EQ(out.result->act_1st_error_code, 0);
        EXPECT_EQ(KzReadFile(path).find("EVILSIGNATURE"), std::string::npos) << kind;
        qaxd_event_free_scan_result(out.result);
    }
    struct stat st;
    // The folder ./zeapi/tmp under the current directory must exist with mode 0700 after the
    // cleans.
    EXPECT_EQ(stat("./zeapi/tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A write-back that fails part-way leaves the file as it was, and says so.
namespace {
// The plug-in's real write function and a call counter; they are globals because the adjust hook
// is a plain function pointer and cannot capture.
ZEIOWriteFunc g_write = nullptr;
int g_writes = 0;
// Fails the second write with -5 and zero bytes written; every other call goes to the saved real
// write.
int SecondWriteFails(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    if (++g_writes == 2) {
        *count = 0;
        return -5;
    }
    return g_write(context, buffer, length, count);
}
} // namespace

TEST_F(ScanctrlScan, FailedWriteBackPutsTheOriginalBack)
{
    Policy(ScanPolicy(QAXD_ACTION_CLEAN, QAXD_ACTION_BYPASS));
    // 3000 bytes of padding follow the signature; after the failure the whole original must read
    // back unchanged.
    std::string original = kEvil + std::string(3000, 'x');
    std::string path = File("evil.wbk", original);
    ScanReq req {path};
    // A capture-less lambda converts to the function pointer ScanReq::adjust expects; it resets
    // the counter so the scan's writes are counted from zero.
    req.adjust = [](ZEIOPlugIn *io) {
        g_write = io->cf_Write;
        g_writes = 0;
        io->cf_Write = SecondWriteFails;
    };
    ScanOut out = Scan(req, QAXD_EVENT_COMMON_SCAN_SYNC);
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->act_1st, QAXD_ACTION_CLEAN);
    EXPECT_NE(out.result->act_1st_error_code, 0);
    EXPECT_GE(g_writes, 3); // the original went back after the failed write
    EXPECT_EQ(KzReadFile(path), original);
    qaxd_event_free_scan_result(out.result);
}

// Without a plug-in nothing can be quarantined: that is a failure, and the second
// action is taken.
TEST_F(ScanctrlScan, QuarantineWithoutAPluginFails)
{
    Policy(ScanPolicy(QAXD_ACTION_QUARANTINE, QAXD_ACTION_DENY));
    std::string path = File("evil.nop", kEvil);
    ScanReq req {path};
    // Without a plug-in the size must be given here, since 0 would ask the absent plug-in for it.
    req.plugin = false;
    req.size = kEvil.size();
    ScanOut out = Scan(req, QAXD_EVENT_COMMON_SCAN_SYNC);
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->virus_found, 2);
    EXPECT_NE(out.result->act_1st_error_code, 0);
    // The failed first action leaves no quarantine id and the file as it was.
    EXPECT_EQ(out.result->quarantine_info, nullptr);
    EXPECT_EQ(KzReadFile(path), kEvil);
    qaxd_event_free_scan_result(out.result);
}

TEST_F(ScanctrlScan, QuarantineAndRestore)
{
    Policy(ScanPolicy(QAXD_ACTION_QUARANTINE, QAXD_ACTION_DENY));
    std::string path = File("evil.qtn", kEvil);
    ScanOut out = Scan({path}, QAXD_EVENT_COMMON_SCAN_SYNC);
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->act_1st_error_code, 0);
    ASSERT_NE(out.result->quarantine_info, nullptr);
    // quarantine_info holds the id that names the stored copy and serves as the restore payload.
    std::string id = out.result->quarantine_info;
    EXPECT_GT(out.result->quarantine_size, 0);
    ASSERT_NE(out.result->sha1_string, nullptr); // detections carry hashes
    qaxd_event_free_scan_result(out.result);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The quarantined copy sits under the guests folder reached from work, in the host VM's
    // quarantined folder, named by the id plus .qtn, readable by the owner only.
    std::string qtn = SctrlEnv::Get().work + "../guests/0000-0000-0000/quarantined/" + id + ".qtn";
    struct stat st;
    ASSERT_EQ(stat(qtn.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The id is sent with its terminating NUL (size + 1); success restores the bytes and mode 0640
    // and removes the .qtn file.
    Answer a = Deliver(QAXD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, id.c_str(), id.size() + 1);
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(KzReadFile(path), kEvil);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(access(qtn.c_str(), F_OK), 0);
}

TEST_F(ScanctrlScan, StatusesWithoutEngineScan)
{
    qaxd_am_config *c = ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS);
    // The names a.skip and a.blk below match these two lists.
    c->extlist_ProcessExclude = strdup("skip");
    c->extlist_ProcessBlock = strdup("blk");
    c->scan_mode = 2; // real-time: close events only
    Policy(c);
    struct Case {
        const char *name;
        std::string content;
        uint16_t profile, event;
        int action, scan_rc;
    } cases[] = {
        {"a.skip", kEvil, 2, 1, 1, 5},  {"a.blk", kEvil, 2, 1, 1, 9},   {"empty.txt", "", 2, 1, 1, 8},
        {"rt.txt", kEvil, 1, 1, 1, 14}, {"rt2.txt", kEvil, 1, 3, 3, 2}, // dirty open is scanned
    };
    // Each file is scanned with its own profile and event type; for example rt.txt, profile 1 and
    // event 1, passes with result 14 under close-only scanning, while rt2.txt with event 3 is
    // scanned and denied.
    for (const auto &k : cases) {
        ScanReq req {File(k.name, k.content)};
        req.profile = k.profile;
        req.event_type = k.event;
        ScanOut out = Scan(req);
        EXPECT_EQ(out.action, k.action) << k.name;
        EXPECT_EQ(out.scan_rc, k.scan_rc) << k.name;
    }
    qaxd_am_config *open_only = ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS);
    // With scan_mode 1 the request with event type 2 passes with action 2 instead of being denied.
    open_only->scan_mode = 1;
    Policy(open_only);
    ScanReq close {File("rt3.txt", kEvil)};
    close.profile = 1;
    close.event_type = 2;
    EXPECT_EQ(Scan(close).action, 2);
}

TEST_F(ScanctrlScan, MissingDispatchResultIsReported)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    ScanReq req {File("nores.txt", "plain\n")};
    // Without a dispatch result the request still returns 0, and a report still reaches the
    // bridge.
    req.dispatch_result = false;
    EXPECT_EQ(Scan(req).rc, 0);
    EXPECT_TRUE(WaitFor([&] { return Reports() == 1; }));
}

TEST_F(ScanctrlScan, FailedScanPassesUnverified)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    ScanOut out = Scan({File("fail.txt", "NOVK-STANDIN:FAIL -20\n")});
    EXPECT_EQ(out.action, 2);
    EXPECT_EQ(out.scan_rc, 3);
}

TEST_F(ScanctrlScan, UnknownVmAndAsyncRequests)
{
    ScanReq req {File("u.txt", kEvil)};
    req.vm = "vm-nobody";
    ScanOut out = Scan(req);
    // An unknown VM is refused with 12 and action 2; the asynchronous request below returns 0 and
    // leaves the dispatch result's action at 0.
    EXPECT_EQ(out.rc, 12);
    EXPECT_EQ(out.action, 2);
    ScanReq async {File("a.txt", kEvil)};
    async.option = QAXD_SCAN_OPT_ASYNC;
    out = Scan(async);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.action, 0); // untouched
}

TEST_F(ScanctrlScan, ScanEventWithoutARequestLogsItsOwnLine)
{
    // Each scan event with no request, or one too short to be one: refused with 12 and the
    // arm's own error line (the event layer's generic line may come beside it).
    const uint32_t events[] = {QAXD_EVENT_COMMON_SCAN_SYNC,     QAXD_EVENT_COMMON_SCAN_ASYNC,
                               QAXD_EVENT_DISPATCHER_FILE_SCAN, QAXD_EVENT_SCANENGINE_SCAN_SYNC,
                               QAXD_EVENT_SCANENGINE_SCAN_PATH, QAXD_EVENT_SCANENGINE_SCAN_PATH_RESULT};
    // Six event types times two payloads give twelve deliveries; the four-byte word is too short
    // to be a request.
    const uint32_t word = 7;
    struct Case {
        const void *payload;
        size_t size;
    } cases[] = {{nullptr, 0}, {&word, sizeof(word)}};
    for (uint32_t type : events)
        for (const Case &c : cases) {
            SCOPED_TRACE(HexId(type) + " payload of " + std::to_string(c.size) + " bytes");
            LogCapture::Clear();
            EXPECT_EQ(Deliver(type, c.payload, c.size).rc, 12);
            // Exactly one such line per delivery, whatever the event layer adds beside it.
            EXPECT_EQ(LogCapture::Count("[kz_am/3] | Couldn't load scan request. |"), 1);
        }
}

TEST_F(ScanctrlScan, ProcessFileCallbackDumpsTheControlBlock)
{
    // Each call of the engine's callback: its summary line, then the control block with the
    // scanned file's path (debug level), for a clean and a detected file alike.
    Policy(ScanPolicy(QAXD_ACTION_BYPASS, QAXD_ACTION_BYPASS));
    // Both actions are bypass, so the detected file stays in place; status 0 is the clean case and
    // 1 the detected one.
    struct Case {
        const char *name;
        std::string content;
        int status;
    } cases[] = {{"dump-clean.txt", "plain\n", 0}, {"dump-evil.txt", kEvil, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File(c.name, c.content);
        LogCapture::Clear();
        Scan({path});
        // The expected text carries time=1, action=-1, the case's status, the full path, and an
        // empty file name and new name.
        const std::string dump = " sctrl_process_file time=1,action=-1,status[" + std::to_string(c.status) +
                                 "],FilePath[" + path + "],Filename=[],CompressLayer=[0],NewName=[] |";
        int dumps = 0;
        // Only lines that start with the SCAN prefix at level 7 and contain the text count; the
        // dump must appear exactly once per scan.
        for (const std::string &line : LogCapture::Lines())
            if (line.rfind("[kz_am/7] | [SCAN/", 0) == 0 && line.find(dump) != std::string::npos)
                dumps++;
        EXPECT_EQ(dumps, 1);
    }
}

} // namespace
