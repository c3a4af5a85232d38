// The command bridge in this process's module manager beside the real dispatcher: its
// argument string, the command-thread watchdog with commands held by fake modules, the
// notification queues (also under many threads) and the pattern links.
#include "bridge_util.h"
#include "cmd_handler.h"
#include "events_util.h"
#include "kz_test_env.h"
#include "module_env.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// While set, this thread's events cannot be made. The bridge's event layer takes this
// definition before its library's.
thread_local bool t_failEventAlloc = false;
// Interposed allocator: on a thread with t_failEventAlloc set it returns null, otherwise it
// forwards to the next definition found after this one.
extern "C" qaxd_event_t *qaxd_event_alloc(uint64_t payload_size)
{
    using Fn = qaxd_event_t *(*)(uint64_t);
    // The RTLD_NEXT lookup runs once, on the first call, as a function-local static.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "qaxd_event_alloc"));
    return t_failEventAlloc ? nullptr : real(payload_size);
}

namespace {

using namespace std::chrono_literals;

// Work folder of the whole run and the process's current directory; the bridge's am_cmd_socket
// appears there.
std::string g_work;

std::string BridgePath() { return QAXDPrefix::GetInstance()->GetLibDir() + "qaxd_cmdhandler.so"; }
template <typename T>
T Bridge(const char *name)
{
    return LoadedSymbol<T>(BridgePath(), name);
}

// Copies the bridge's libraries into the test root, installs log capture and starts the
// dispatcher, the bridge at 0x132000 and two fake modules that sleep 6000 ms on a command.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string root = KzTestRoot();
        g_work = KzTempDir("bridge");
        // The directory change must come before the modules start, because the socket is looked
        // for under g_work.
        ASSERT_EQ(chdir(g_work.c_str()), 0);
        // The libraries the bridge links, beside it as in the agent directory.
        for (const char *lib : {"libkzam.so", "libkza_core.so", "libqaxd_healthcheck.so"})
            KzWriteFile(root + "/opt/kz_agent/lib/" + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
        LogCapture::Install();
        ASSERT_TRUE(StartTestModules({
            {"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
            {"CORE", KzAgentPath("lib/qaxd_cmdhandler.so"), "qaxd_cmdhandler.so", 0x132000, ""},
            // Each holds the command that reaches it, as a hanging module would.
            {"CORE", KzToolPath("fakemod.so"), "fake_hang_0x600400.so", 0x600400, "sleep_ms_600401=6000"},
            {"CORE", KzToolPath("fakemod.so"), "fake_rcmd_0x54b000.so", 0x54b000, "sleep_ms_54b001=6000"},
        }));
    }
    void TearDown() override { StopTestModules(); }
};
// Registered during static initialization, so gtest runs its SetUp before the first test.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// One synchronous delivery to the bridge with an optional int result; the operation's result.
int SendToBridge(uint32_t type, int *answer = nullptr)
{
    // Events are addressed to the bridge (0x132000); when an answer is wanted, a one-int result
    // buffer is attached for the handler to fill and is copied out before the release.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x132000;
    ev->from = 0x100400;
    ev->type = type;
    if (answer) {
        ev->result = calloc(1, sizeof(int));
        ev->result_size = sizeof(int);
    }
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    if (answer)
        memcpy(answer, ev->result, sizeof(int));
    qaxd_event_release(ev);
    return rc;
}

void StartCommandThread()
{
    // Started at most once per run; started is set only after the socket exists, so a failed
    // assertion returns early and a later test tries again.
    static bool started = false;
    if (started)
        return;
    ASSERT_EQ(SendToBridge(QAXD_EVENT_DISPATCHER_STATE_READY), 0);
    ASSERT_TRUE(WaitFor([] { return access((g_work + "/am_cmd_socket").c_str(), F_OK) == 0; }, 30s));
    started = true;
}

TEST(BridgeFrame, ArgumentStringTable)
{
    // Looked up by mangled C++ name in the already loaded bridge module.
    auto parse = Bridge<void (*)(const char *)>("_Z22cmd_handler_parse_argsPKc");
    int *value = Bridge<int *>("custom_ipc_conn_timeout");
    const std::string long_tail(600, 'x');
    struct Case {
        std::string args;
        int expect;
    } cases[] = {
        {"custom_ipc_conn_timeout=30", 30},
        {"foo=1,custom_ipc_conn_timeout=30", 30},
        {",,custom_ipc_conn_timeout==45,,", 45},
        {"custom_ipc_conn_timeout", 0},
        {"a,custom_ipc_conn_timeout=5", 0},
        {"custom_ipc_conn_timeout=abc", 0},
        {"custom_ipc_conn_timeout=12s", 12},
        {"custom_ipc_conn_timeout=1,custom_ipc_conn_timeout=2", 2},
        // Only the first 511 characters count: the value is cut to "12".
        {std::string(482, 'k') + "=1,custom_ipc_conn_timeout=1234", 12},
        {"custom_ipc_conn_timeout=7," + long_tail, 7},
    };
    // The value is zeroed before each case, so a case the parser ignores reads 0. Worked example
    // for the long case: 482 k plus "=1," is 485 chars, the 23-char key and "=" bring it to 509,
    // leaving two digits inside 511.
    for (const Case &c : cases) {
        *value = 0;
        parse(c.args.c_str());
        EXPECT_EQ(*value, c.expect) << c.args.substr(0, 60);
    }
    *value = 0;
}

TEST(BridgeWatchdog, HeldCommandAsksForRestartOnlyOutsideTheExemptCodes)
{
    StartCommandThread();
    auto info_of =
        Bridge<void (*)(cmd_handler_ipc_info_t &)>("_Z28get_qaxd_ipc_cmd_thread_infoR22cmd_handler_ipc_info_t");
    int *timeout = Bridge<int *>("qaxd_ipc_conn_timeout");
    // A 1 s time-out puts the fake modules' 6 s holds over time quickly; the store is atomic
    // because the bridge's threads read it concurrently, and it goes back to 600 at the end.
    __atomic_store_n(timeout, 1, __ATOMIC_SEQ_CST);
    std::string sock = g_work + "/am_cmd_socket";

    // Nothing live: no counts, no restart, no summary.
    cmd_handler_ipc_info_t info;
    info_of(info);
    EXPECT_EQ(info.numOfActiveCmdThreads, 0);
    EXPECT_EQ(info.shouldRestart, 0);
    EXPECT_FALSE(LogCapture::Contains("[CmdHandler] IPC info summary"));

    // A recommendation scan held past the time-out only counts.
    RunningTool rcmd = StartTool({KzToolPath("amctl"), "-s", sock, "-c", "18", "-v", "vm-rc", "-b", "{}"});
    ASSERT_TRUE(WaitFor(
        [&] {
            info_of(info);
            return info.numOfActiveCmdThreadsOverTimeout == 1;
        },
        30s));
    EXPECT_EQ(info.shouldRestart, 0);
    int answer = -1;
    // Event 0x132013 asks the bridge whether a restart is needed; answer 0 means no despite one
    // thread over time.
    EXPECT_EQ(SendToBridge(0x132013, &answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(LogCapture::Contains("code=18,"));
    EXPECT_EQ(FinishTool(rcmd).status, 0);

    // A hang test held past the time-out asks for the restart.
    LogCapture::Clear();
    RunningTool hang = StartTool({KzToolPath("amctl"), "-s", sock, "-c", "39"});
    // Polled until the bridge answers 1, since the held command crosses the time-out at an unknown
    // moment.
    ASSERT_TRUE(WaitFor(
        [&] {
            answer = -1;
            return SendToBridge(0x132013, &answer) == 0 && answer == 1;
        },
        30s));
    EXPECT_TRUE(LogCapture::Contains("[CmdHandler] Forced to restart QAXD since one of IPC thread is over timeout."));
    EXPECT_TRUE(
        LogCapture::Contains("[kz_am/2] | [CmdHandler] IPC info summary: conn_timeout=1, numOfActiveCmdThreads="));
    EXPECT_TRUE(LogCapture::Contains("code=39, "));
    // After the hold ends the command still completes and amctl reports result 0.
    ToolRun done = FinishTool(hang);
    EXPECT_EQ(done.status, 0);
    EXPECT_NE(done.out.find("result=0"), std::string::npos) << done.out;

    // Without a result to answer in, the check fails.
    EXPECT_EQ(SendToBridge(0x132013), -1);
    __atomic_store_n(timeout, 600, __ATOMIC_SEQ_CST);
}

// A request stamped after the watchdog's clock (the real-time clock stepped back) has not
// run for ages: it must not count as hung, nor ask for a restart.
TEST(BridgeWatchdog, RequestStampedInTheFutureIsNotOverTime)
{
    auto info_of =
        Bridge<void (*)(cmd_handler_ipc_info_t &)>("_Z28get_qaxd_ipc_cmd_thread_infoR22cmd_handler_ipc_info_t");
    // The bridge's live-thread map and its mutex are reached directly so a fake entry can be
    // inserted under the same lock the bridge uses.
    auto *live = Bridge<std::map<unsigned long, cmd_thread_info *> *>("activeCmdThreadMap");
    auto *mutex = Bridge<pthread_mutex_t *>("procCmdThreadMutex");
    int *timeout = Bridge<int *>("qaxd_ipc_conn_timeout");
    __atomic_store_n(timeout, 1, __ATOMIC_SEQ_CST);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    cmd_thread_info t = {};
    t.code = 39;
    // Creation time in nanoseconds of the real-time clock, one hour ahead of now.
    t.ctime = (static_cast<int64_t>(ts.tv_sec) + 3600) * 1000000000LL;
    snprintf(t.name, sizeof(t.name), "CMDFD_%.05d", 99);
    pthread_mutex_lock(mutex);
    (*live)[0] = &t; // no live thread has id 0
    pthread_mutex_unlock(mutex);
    cmd_handler_ipc_info_t info;
    // Read while the fake entry is present; the entry is removed before t, a stack object, goes
    // out of scope.
    info_of(info);
    pthread_mutex_lock(mutex);
    live->erase(0);
    pthread_mutex_unlock(mutex);
    __atomic_store_n(timeout, 600, __ATOMIC_SEQ_CST);
    EXPECT_EQ(info.numOfActiveCmdThreads, 1);
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 0);
    EXPECT_EQ(info.shouldRestart, 0);
}

// A repeated state-ready notice must leave the one running server alone: a second server
// would take over the socket and the first thread would never be joined.
TEST(BridgeFrame, SecondStateReadyKeepsTheRunningServer)
{
    StartCommandThread();
    LogCapture::Clear();
    // A second ready notice must still return 0 and only log that the thread runs.
    EXPECT_EQ(SendToBridge(QAXD_EVENT_DISPATCHER_STATE_READY), 0);
    EXPECT_TRUE(LogCapture::Contains("cmd_handler_main_thread is already running"));
    // The original server still answers a command after the repeated notice.
    ToolRun run = FinishTool(StartTool({KzToolPath("amctl"), "-s", g_work + "/am_cmd_socket", "-c", "10"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("result=0"), std::string::npos) << run.out;
}

// --- notification queues ------------------------------------------------------------------

using NotifyFn = int (*)(KzAm_VmId &, const char *, int);
using CollectFn = int (*)(const char *, std::list<std::string> *);
using DeleteFn = int (*)(KzAm_VmId &);

// Bridge entry points resolved once per Queues object; the wrappers below turn strings into the
// fixed-size VM id.
struct Queues {
    NotifyFn notify = Bridge<NotifyFn>("_Z9am_notifyRA48_cPKci");
    CollectFn collect = Bridge<CollectFn>(
        "_Z22kzam_get_notificationsPKcPNSt7__cxx114listINS1_12basic_stringIcSt11char_traitsIcESaIcEEESaIS7_EEE");
    DeleteFn remove = Bridge<DeleteFn>("_Z12am_delete_vmRA48_c");

    int Notify(const std::string &vm, const std::string &text)
    {
        KzAm_VmId id = {};
        // Copying at most size - 1 chars into a zeroed id keeps it terminated; longer names are
        // cut.
        strncpy(id, vm.c_str(), sizeof(id) - 1);
        return notify(id, text.data(), static_cast<int>(text.size()));
    }
    std::list<std::string> Collect(const std::string &vm, int *rc = nullptr)
    {
        std::list<std::string> out;
        int r = collect(vm.c_str(), &out);
        if (rc)
            *rc = r;
        return out;
    }
    int Delete(const std::string &vm)
    {
        KzAm_VmId id = {};
        strncpy(id, vm.c_str(), sizeof(id) - 1);
        return remove(id);
    }
};

TEST(BridgeNotify, QueueKeepsTheNewestHundredOnceEach)
{
    Queues q;
    // 101 notices to one VM: the oldest, "text 0", is dropped and 100 remain.
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(q.Notify("vm-hundred", "text " + std::to_string(i)), 0);
    std::list<std::string> got = q.Collect("vm-hundred");
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "text 1");
    EXPECT_EQ(got.back(), "text 100");
    // Collecting empties the queue, so a second collect finds nothing.
    EXPECT_TRUE(q.Collect("vm-hundred").empty()); // collected once

    LogCapture::Clear();
    EXPECT_EQ(q.Notify("vm-dup", "same"), 0);
    EXPECT_EQ(q.Notify("vm-dup", "same"), 0);
    EXPECT_TRUE(LogCapture::Contains("vm[vm-dup] notifications before:1 after:1 duplicate:1"));
    // The texts go in front of what the caller's list already holds, oldest first.
    EXPECT_EQ(q.Notify("vm-dup", "other"), 0);
    std::list<std::string> list = {"mine"};
    // The raw function is used to hand over a list that already holds an item.
    ASSERT_EQ(q.collect("vm-dup", &list), 0);
    EXPECT_EQ(list, (std::list<std::string> {"same", "other", "mine"}));

    int rc = -1;
    EXPECT_TRUE(q.Collect("vm-never", &rc).empty());
    EXPECT_EQ(rc, 0);
    // An empty text is accepted, while a negative length or a null text is refused with -1.
    EXPECT_EQ(q.Notify("vm-bad", std::string()), 0); // an empty text is a text
    KzAm_VmId id = "vm-bad";
    EXPECT_EQ(q.notify(id, "x", -1), -1);
    EXPECT_EQ(q.notify(id, nullptr, 3), -1);
    EXPECT_EQ(q.Delete("vm-bad"), 0);
    EXPECT_TRUE(q.Collect("vm-bad").empty());
}

TEST(BridgeNotify, QueuesAreCappedAndCollectingCreatesNone)
{
    Queues q;
    std::vector<std::string> made;
    int refused_at = -1;
    // Stops at the first refusal or after one more VM than the cap; made holds only accepted VMs.
    for (int i = 0; i < CMD_HANDLER_NOTIFY_MAX_VMS + 1 && refused_at < 0; i++) {
        std::string vm = "cap-" + std::to_string(i);
        if (q.Notify(vm, "t") == 0)
            made.push_back(vm);
        else
            refused_at = i;
    }
    ASSERT_GE(refused_at, 0) << "no cap";
    EXPECT_TRUE(LogCapture::Contains("notification refused"));
    // Collecting an unknown VM's queue makes no queue: the next notice is still refused.
    EXPECT_TRUE(q.Collect("cap-new").empty());
    EXPECT_EQ(q.Notify("cap-new", "t"), -1);
    // An existing VM's queue still takes texts; a deleted VM frees its place.
    EXPECT_EQ(q.Notify(made.front(), "t2"), 0);
    EXPECT_EQ(q.Delete(made.front()), 0);
    EXPECT_EQ(q.Notify("cap-new", "t"), 0);
    // Swapped in so the cleanup below also deletes the queue made for cap-new.
    made.front() = "cap-new";
    for (const std::string &vm : made)
        q.Delete(vm);
}

TEST(BridgeNotify, ManyThreadsNotifyCollectAndDelete)
{
    Queues q;
    // Threads with t % 4 of 0 or 1 (t = 0, 1, 4, 5) notify, t % 4 == 2 collects and t % 4 == 3
    // deletes every 25th round.
    const int kThreads = 8, kRounds = 300;
    std::atomic<long> collected {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                std::string vm = "mt-" + std::to_string(i % 4);
                switch (t % 4) {
                case 0:
                case 1: q.Notify(vm, "n" + std::to_string(t) + "." + std::to_string(i)); break;
                case 2: collected += static_cast<long>(q.Collect(vm).size()); break;
                default:
                    if (i % 25 == 0)
                        q.Delete(vm);
                }
            }
        });
    for (auto &th : threads)
        th.join();
    long left = 0;
    for (int i = 0; i < 4; i++)
        left += static_cast<long>(q.Collect("mt-" + std::to_string(i)).size());
    // Four notifying threads send 300 texts each, so at most 1200 can ever be seen; drops and
    // deletions only lower the count.
    EXPECT_LE(collected + left, 4L * kRounds);
    for (int i = 0; i < 4; i++)
        q.Delete("mt-" + std::to_string(i));
}

// --- pattern links -------------------------------------------------------------------------

struct PatternDirs {
    std::string base, work, patterns;
    explicit PatternDirs(bool with_patterns = true)
    {
        base = KzTempDir("patterns");
        work = base + "/work";
        patterns = base + "/patterns";
        KzMakeDirs(work);
        if (with_patterns)
            KzMakeDirs(patterns);
    }
    void Pattern(const std::string &name) const { KzWriteFile(patterns + "/" + name, "ptn " + name); }
    std::string Target(const std::string &name) const
    {
        char buf[512];
        // readlink does not terminate the buffer; a missing name or a non-link gives an empty
        // string.
        ssize_t n = readlink((work + "/" + name).c_str(), buf, sizeof(buf));
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    // Runs the rebuild in the work folder, as the command thread does in the daemon's.
    int Rebuild() const
    {
        auto build = Bridge<int (*)()>("_Z23build_pattern_softlinksv");
        char here[4096];
        // -99 and -98 keep directory-change failures apart from the rebuild's own result.
        if (!getcwd(here, sizeof(here)) || chdir(work.c_str()) != 0)
            return -99;
        int rc = build();
        if (chdir(here) != 0)
            return -98;
        return rc;
    }
    std::vector<std::string> ListedPatterns() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(patterns.c_str());
        // Names come back in readdir order, the order a rebuild that stops part way has reached
        // them.
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        return names;
    }
};

// Lines of this process with the log identifier of the thread that logged them.
std::mutex g_tagged_lock;
std::vector<std::pair<std::string, std::string>> g_tagged;
// Records each message with the log identifier of the logging thread at the moment it logged.
void TaggedHandler(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    const char *uuid = qaxd_log_get_uuid();
    std::lock_guard<std::mutex> lock(g_tagged_lock);
    g_tagged.emplace_back(message, uuid ? uuid : "");
}

TEST(BridgeLog, EnqueueNoticeCarriesTheVmItNames)
{
    using EnqueueFn = int (*)(KzAm_VmId &);
    struct Case {
        const char *symbol;
        const char *line;
    } cases[] = {
        {"_Z22am_scan_enqueue_manualRA48_c", "[kz_am/5] | am_scan_enqueue_manual('vm-7') - 2 |"},
        {"_Z25am_scan_enqueue_scheduledRA48_c", "[kz_am/5] | am_scan_enqueue_scheduled('vm-7') - 3 |"},
        {"_Z24im_scan_enqueue_baselineRA48_c", "[kz_am/5] | im_scan_enqueue_baseline('vm-7') - 3 |"},
        {"_Z27im_scan_enqueue_incrementalRA48_c", "[kz_am/5] | im_scan_enqueue_incremental('vm-7') - 3 |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        // The identifier is cleared first, so a tag of "vm-7" can only come from the enqueue call.
        qaxd_log_set_uuid("");
        {
            std::lock_guard<std::mutex> lock(g_tagged_lock);
            g_tagged.clear();
        }
        g_log_set_default_handler(TaggedHandler, nullptr);
        KzAm_VmId vm = "vm-7";
        Bridge<EnqueueFn>(c.symbol)(vm);
        // Puts the usual capture back right after the call; the tagged lines gathered so far stay
        // in g_tagged.
        LogCapture::Install();
        std::lock_guard<std::mutex> lock(g_tagged_lock);
        auto it = std::find_if(g_tagged.begin(), g_tagged.end(),
                               [&](const auto &t) { return t.first.find(c.line) != std::string::npos; });
        ASSERT_NE(it, g_tagged.end());
        EXPECT_EQ(it->second, "vm-7");
    }
    qaxd_log_set_uuid("");
}

// Calls a record getter through its own type (a call through another pointer type is
// undefined, and the sanitizer build says so).
template <typename Out>
int CallGetter(const char *symbol, KzAm_VmId &vm, void *body, int length, void **out)
{
    // The out parameter is typed as the getter declares it, then returned as void * so one table
    // can hold several getters.
    Out *typed = nullptr;
    int rc = Bridge<int (*)(KzAm_VmId &, void *, int, Out **)>(symbol)(vm, body, length, &typed);
    *out = typed;
    return rc;
}

TEST(BridgeLog, RecordGetterWhoseEventCannotBeMadeSaysSoOnlyForRequest30)
{
    struct Case {
        const char *symbol;
        int (*call)(const char *, KzAm_VmId &, void *, int, void **);
        bool fail;
        int lines;
    } cases[] = {
        {"_Z31ac_check_running_process_statusRA48_cPviPP25ac_running_process_status",
         CallGetter<ac_running_process_status>, true, 1},
        {"_Z31ac_check_running_process_statusRA48_cPviPP25ac_running_process_status",
         CallGetter<ac_running_process_status>, false, 0},
        {"_Z13ac_get_statusRA48_cPviPP9ac_status", CallGetter<ac_status>, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + (c.fail ? " without events" : ""));
        LogCapture::Clear();
        KzAm_VmId vm = "vm-8";
        char body[4] = "abc";
        void *out = nullptr;
        // The flag is per thread, so only this thread's allocations fail, and it is cleared at
        // once after the call.
        t_failEventAlloc = c.fail;
        int rc = c.call(c.symbol, vm, body, sizeof(body), &out);
        t_failEventAlloc = false;
        if (c.fail) {
            EXPECT_EQ(rc, -1);
        }
        // Only the first case, the process-status getter without events, logs the allocation
        // failure once; the status getter fails quietly.
        EXPECT_EQ(LogCapture::Count("[kz_am/3] | qaxd_event_alloc failed\n |"), c.lines);
        free(out);
    }
}

TEST(BridgePatterns, RebuildReplacesOnlyItsOwnLinks)
{
    PatternDirs d;
    d.Pattern("b");
    d.Pattern("c");
    // A link into patterns whose target is gone must be removed; the link to a file elsewhere must
    // stay.
    ASSERT_EQ(symlink("../patterns/a", (d.work + "/a").c_str()), 0); // a pattern since removed
    ASSERT_EQ(symlink("/etc/hostname", (d.work + "/x").c_str()), 0);
    KzWriteFile(d.work + "/plain", "kept");
    EXPECT_EQ(d.Rebuild(), 0);
    struct stat st;
    EXPECT_NE(lstat((d.work + "/a").c_str(), &st), 0);
    EXPECT_EQ(d.Target("x"), "/etc/hostname");
    EXPECT_EQ(d.Target("b"), "../patterns/b");
    EXPECT_EQ(d.Target("c"), "../patterns/c");
    EXPECT_EQ(KzReadFile(d.work + "/b"), "ptn b");
    EXPECT_EQ(KzReadFile(d.work + "/plain"), "kept");
    // Again: the same links, nothing else.
    EXPECT_EQ(d.Rebuild(), 0);
    EXPECT_EQ(d.Target("b"), "../patterns/b");
}

TEST(BridgePatterns, RegularFileStopsTheRebuildAtItsName)
{
    PatternDirs d;
    for (const char *n : {"a", "b", "c", "d"})
        d.Pattern(n);
    // A regular file already holds the name b, so the link for b cannot be made.
    KzWriteFile(d.work + "/b", "local");
    LogCapture::Clear();
    EXPECT_EQ(d.Rebuild(), -1);
    EXPECT_TRUE(LogCapture::Contains("newpath=./b symlink() failed, rc=-1"));
    std::vector<std::string> order = d.ListedPatterns();
    // Names before b in readdir order must have links and names after b none, showing the rebuild
    // stops at b.
    bool after = false;
    for (const std::string &n : order) {
        if (n == "b") {
            after = true;
            EXPECT_EQ(KzReadFile(d.work + "/b"), "local");
            continue;
        }
        EXPECT_EQ(d.Target(n).empty(), after) << n;
    }
}

TEST(BridgePatterns, OverlongNamesAreSkippedAndNoFolderIsNoError)
{
    PatternDirs d;
    // "../patterns/" is 12 chars: 12 + 115 = 127 fits, 12 + 120 = 132 does not.
    std::string fits(115, 'f'), too_long(120, 'l'); // "../patterns/" + 115 = 127 characters
    d.Pattern(fits);
    d.Pattern(too_long);
    d.Pattern("e");
    LogCapture::Clear();
    EXPECT_EQ(d.Rebuild(), 0);
    EXPECT_EQ(d.Target(fits), "../patterns/" + fits);
    EXPECT_EQ(d.Target("e"), "../patterns/e");
    EXPECT_TRUE(d.Target(too_long).empty());
    EXPECT_TRUE(LogCapture::Contains("pattern entry " + too_long + " skipped"));

    // Without a patterns folder the rebuild still returns 0 and removes the old link into it.
    PatternDirs none(false);
    ASSERT_EQ(symlink("../patterns/old", (none.work + "/old").c_str()), 0);
    EXPECT_EQ(none.Rebuild(), 0);
    struct stat st;
    EXPECT_NE(lstat((none.work + "/old").c_str(), &st), 0);
}

} // namespace

// The command thread's first rebuild, pushed policies and update requests may rebuild at
// once; whatever the interleaving, every pattern keeps its link.
TEST(BridgePatterns, ConcurrentRebuildsLeaveEveryLink)
{
    PatternDirs d;
    for (int i = 0; i < 40; i++)
        d.Pattern("p" + std::to_string(i));
    auto build = Bridge<int (*)()>("_Z23build_pattern_softlinksv");
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof(here)));
    // The directory is changed once for all threads, because the current directory is shared by
    // the whole process.
    ASSERT_EQ(chdir(d.work.c_str()), 0);
    int missing = 0;
    // Each round runs four rebuilds at once; rounds stop after the first one that leaves a link
    // missing.
    for (int round = 0; round < 30 && missing == 0; round++) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] { build(); });
        for (auto &t : threads)
            t.join();
        for (int i = 0; i < 40; i++)
            if (d.Target("p" + std::to_string(i)).empty())
                missing++;
    }
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(missing, 0);
}
