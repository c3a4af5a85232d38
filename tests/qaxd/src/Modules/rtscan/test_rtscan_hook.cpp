// The hook kind through the executor's event entry: a task of profile type 1 hands its
// walked files over as hook events, scanned inline on the task thread. A seam of the
// module stands in for the real-time hook and gives each file its hook event record; a
// scan probe as the per-file scan service answers each file by its name.
#include "kz_test_env.h"
#include "kza_rtscan_local.h"
#include "rtscan_util.h"
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

const kza_rtscan_hook_event kRecord = {0, 4242, 7, 8, 0100640, 1, 2, 3, 99, 5, "/usr/bin/hooked"};

const kza_rtscan_hook_event *HookRecord(const char *) { return &kRecord; }

struct Seen {
    uint32_t type;
    std::string uuid, target, image;
    uint64_t size;
    uint32_t uid, mode, pid;
};
std::mutex g_lock;
std::vector<Seen> g_seen;

bool EndsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// block.bin: blocked and infected; once.bin: allowed without caching and failed.
void Answer(qaxd_event_t *event)
{
    auto *rq = static_cast<const qaxd_scan_request *>(event->payload);
    std::string target = rq->target ? rq->target : "";
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.push_back({event->type, rq->uuid, target, rq->proc_img_path ? rq->proc_img_path : "", rq->target_size,
                          rq->uid, rq->mode, rq->pid});
    }
    auto *r = static_cast<EventDispatchResult *>(event->result);
    if (!r || !IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN))
        return;
    auto *data = static_cast<qaxd_dispatch_file_scan_data *>(r->data);
    if (EndsWith(target, "/block.bin")) {
        r->action = QAXD_DISPATCH_ACTION_BLOCK;
        data->scan_rc = 2;
    } else if (EndsWith(target, "/once.bin")) {
        r->action = QAXD_DISPATCH_ACTION_FAILED;
        data->scan_rc = 3;
    }
}

std::vector<Seen> TakeSeen()
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

// Loads the executor with these arguments; the seam gives hook records when asked to.
void LoadExecutor(const std::string &rtscan_args, bool records, uint8_t script_rule)
{
    RtEnvOptions o;
    o.scan_probe = true;
    o.rtscan_args = rtscan_args;
    RtSetUp(o);
    SetScanProbe(Answer);
    TakeSeen();
    auto *seam =
        reinterpret_cast<const kza_rtscan_hook_event *(**)(const char *)>(RtscanSymbol("kza_rtscan_hook_event_seam"));
    auto *rule = static_cast<uint8_t *>(RtscanSymbol("kza_rtscan_script_ext_enabled"));
    ASSERT_NE(seam, nullptr);
    ASSERT_NE(rule, nullptr);
    *seam = records ? HookRecord : nullptr;
    *rule = script_rule;
}

std::string HookTree(const std::string &name)
{
    std::string root = KzTempDir(name);
    for (const char *f : {"block.bin", "once.bin", "plain.txt", "run.py"})
        MakeFile(root + "/" + f);
    return root;
}

// A task of profile type 1 over a new tree of HookTree's files, run to its end with a
// fresh log; root receives the tree.
TaskRun RunHook(const std::string &name, std::string *root)
{
    *root = HookTree(name);
    OdsCmd cmd;
    cmd.vm = "vm-" + name;
    cmd.profile = QAXD_SCAN_PROFILE_REALTIME;
    cmd.target_dir = *root;
    LogCapture::Clear();
    return RunTask(cmd);
}

void ExpectCounts(const TaskRun &run, uint32_t files, uint32_t infected, uint32_t failed)
{
    EXPECT_EQ(run.start.result.rc, 0);
    EXPECT_EQ(run.stop.result.files, files);
    EXPECT_EQ(run.stop.result.infected, infected);
    EXPECT_EQ(run.stop.result.failed, failed);
}

std::string Verdict(const std::string &path, const char *what)
{
    return "[RTSCAN]rtscan_scan_file(" + path + ") " + what;
}

std::string ScriptRule(const std::string &path)
{
    return "Update action to allow once due to script ext matched, target=" + path;
}

TEST(RtscanHook, HookEventsAreScannedInlineCountedAndAnswered)
{
    LoadExecutor("", true, 1);
    std::string root;
    ExpectCounts(RunHook("hook", &root), 4, 1, 1);
    EXPECT_TRUE(LogCapture::Contains(Verdict(root + "/block.bin", "block it")));
    EXPECT_TRUE(LogCapture::Contains(Verdict(root + "/once.bin", "allow it once.")));
    EXPECT_TRUE(LogCapture::Contains(Verdict(root + "/plain.txt", "allow it")));
    EXPECT_TRUE(LogCapture::Contains(ScriptRule(root + "/run.py")));
    EXPECT_FALSE(LogCapture::Contains(Verdict(root + "/run.py", "allow it")));
    EXPECT_FALSE(LogCapture::Contains("invalid file event"));

    // Every file reached the listener as OPEN_PRE, its fields from the hook's record.
    std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto &s : seen) {
        SCOPED_TRACE(s.target);
        EXPECT_EQ(s.type, 0x119080u);
        EXPECT_EQ(s.uuid, "vm-hook");
        EXPECT_EQ(s.size, 4242u);
        EXPECT_EQ(s.uid, 7u);
        EXPECT_EQ(s.mode, 0100640u);
        EXPECT_EQ(s.pid, 99u);
        EXPECT_EQ(s.image, "/usr/bin/hooked");
    }
}

TEST(RtscanHook, ScriptRuleOnlyWithTheSwitchAndWithoutHookMode)
{
    struct Case {
        const char *args;
        uint8_t rule;
        bool applies;
    } cases[] = {{"", 0, false}, {"rtscan_hook_mode=1", 1, false}, {"", 1, true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        LoadExecutor(c.args, true, c.rule);
        std::string root;
        ExpectCounts(RunHook("rule" + std::to_string(n++), &root), 4, 1, 1);
        EXPECT_EQ(LogCapture::Contains(ScriptRule(root + "/run.py")), c.applies);
        EXPECT_EQ(LogCapture::Contains(Verdict(root + "/run.py", "allow it")), !c.applies);
        EXPECT_TRUE(LogCapture::Contains(Verdict(root + "/plain.txt", "allow it")));
    }
}

TEST(RtscanHook, WithoutAHookRecordNoRequestIsMade)
{
    LoadExecutor("", false, 1);
    std::string root;
    ExpectCounts(RunHook("norecord", &root), 4, 0, 0);
    EXPECT_EQ(LogCapture::Count("invalid file event"), 4);
    EXPECT_TRUE(TakeSeen().empty());
    // No answer: every file is allowed, the script rule still applies.
    for (const char *f : {"block.bin", "once.bin", "plain.txt"})
        EXPECT_TRUE(LogCapture::Contains(Verdict(root + "/" + f, "allow it"))) << f;
    EXPECT_TRUE(LogCapture::Contains(ScriptRule(root + "/run.py")));
}

} // namespace
