// On-demand scan tasks through the module manager: the ODS commands, the end-of-task
// report at the scheduler, the task environment, the file IDs, and the faults mended
// around task threads.
#include "kz_test_env.h"
#include "qaxd_module_mgr.h"
#include "rtscan_util.h"
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// The four ODS commands every test sends with SendOds; each answer carries a send return value
// and, when present, a result with rc and counters.
const uint32_t kStart = QAXD_EVENT_COMMON_START_ODS;
const uint32_t kPause = QAXD_EVENT_RTSCAN_PAUSE_ODS;
const uint32_t kResume = QAXD_EVENT_RTSCAN_RESUME_ODS;
const uint32_t kStop = QAXD_EVENT_COMMON_STOP_ODS;

std::string GuestsDir() { return KzTestRoot() + "/var/opt/kz_agent/guests/"; }

// Put in place of the module's thread-creation hook: it returns EAGAIN and starts no thread, so
// the START that calls it must fail.
int FailCreate(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

// The next calls of this thread that fail: the given mutex or condition initialisation
// (1 = the first of its kind from now on); 0 fails none.
thread_local int t_failMutexAt = 0, t_failCondAt = 0;

} // namespace

// The module takes these definitions of this program before the C library's.
extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    using Fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
    // RTLD_NEXT finds the next definition after this program's, which is the C library's; the
    // static keeps it to one lookup.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    // A countdown. With t_failMutexAt = 2, the first call takes it to 1 and succeeds, and the
    // second takes it to 0 and fails with ENOMEM (12 on Linux, the number in the expected log
    // lines). After that the counter stays 0, so later calls pass. Being thread_local, only
    // initialisations on the thread that set it are counted.
    if (t_failMutexAt > 0 && --t_failMutexAt == 0)
        return ENOMEM;
    return real(mutex, attr);
}
extern "C" int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    using Fn = int (*)(pthread_cond_t *, const pthread_condattr_t *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_cond_init"));
    // Same countdown as the mutex one, for condition variables.
    if (t_failCondAt > 0 && --t_failCondAt == 0)
        return ENOMEM;
    return real(cond, attr);
}

TEST(RtscanTasks, CommandsAndAnswers)
{
    RtSetUp();
    EXPECT_EQ(SendOds(kStart, "vm-1").result.rc, 0);
    LogCapture::Clear();
    OdsAnswer again = SendOds(kStart, "vm-1");
    // A second START for a listed VM is refused both in the send's return value and in the
    // answer's rc.
    EXPECT_EQ(again.ret, -1);
    EXPECT_EQ(again.result.rc, -1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN][RTSCAN] the task already in the list!!!"));
    EXPECT_EQ(SendOds(kPause, "vm-1").result.rc, 0);
    EXPECT_EQ(SendOds(kResume, "vm-1").result.rc, 0);
    OdsAnswer stop = SendOds(kStop, "vm-1");
    // STOP's send returns -1, yet it carries an answer whose rc is 0 and whose file count is 0, so
    // only the answer is checked for success.
    EXPECT_EQ(stop.ret, -1);
    ASSERT_TRUE(stop.has_result);
    EXPECT_EQ(stop.result.rc, 0);
    EXPECT_EQ(stop.result.files, 0u);
    LogCapture::Clear();
    EXPECT_EQ(SendOds(kStop, "vm-1").result.rc, -1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]task [vm-1] not found"));
    EXPECT_EQ(SendOds(kPause, "vm-none").result.rc, -1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]task [vm-none] not found"));
    EXPECT_EQ(SendOds(kResume, "vm-none").result.rc, -1);
    // The RESUME log line repeats the tag, unlike the PAUSE one; it is matched exactly as logged.
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN][RTSCAN] task [vm-none] not found"));
    // After STOP deleted it a new START makes a fresh task.
    EXPECT_EQ(SendOds(kStart, "vm-1").result.rc, 0);
    EXPECT_EQ(SendOds(kStop, "vm-1").result.rc, 0);
    // No payload: -1 and no answer.
    qaxd_event_t *ev = nullptr;
    // Without a payload the send fails, but an event is still handed back. It has no result and
    // must still be released.
    EXPECT_EQ(SendToRtscan(kStart, nullptr, 0, nullptr, &ev), -1);
    EXPECT_EQ(ev->result, nullptr);
    qaxd_event_release(ev);
}

TEST(RtscanTasks, ScanFinishedReportReachesTheScheduler)
{
    RtSetUp();
    OdsCmd c;
    c.vm = "vm-report";
    c.profile = 3;
    c.target_dir = KzTempDir("report");
    ASSERT_EQ(SendOds(kStart, c).result.rc, 0);
    ASSERT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 1));
    // at(0) throws if the report list is empty, though WaitCount has already required one report.
    Report r = Reports::All().at(0);
    EXPECT_STREQ(r.status.uuid, "vm-report");
    EXPECT_EQ(r.status.profile_type, 3);
    EXPECT_EQ(r.status.scan_type, 0);
    EXPECT_EQ(r.status.reason, 0);
    EXPECT_EQ(r.status.detail_rc, 0);
    EXPECT_EQ(r.status.task_alive, 0);
    EXPECT_EQ(r.status.files, 0u);
    EXPECT_EQ(r.status.detail, nullptr);
    EXPECT_EQ(SendOds(kStop, c.vm).result.rc, 0);
}

TEST(RtscanTasks, StopFromTheTasksOwnReportIsRefused)
{
    RtSetUp();
    // 99 marks "callback not run yet"; the wait below ends only once the callback has stored the
    // inner STOP's rc.
    std::atomic<int> inner_rc {99};
    // The callback runs where the task delivers its own SCAN_FINISHED report, so this STOP comes
    // from the task's own thread.
    Reports::OnReport([&](qaxd_event_t *event) {
        if (event->type == QAXD_EVENT_MANUALSCAN_SCAN_FINISHED)
            inner_rc = SendOds(kStop, static_cast<qaxd_scan_vm_status *>(event->payload)->uuid).result.rc;
    });
    LogCapture::Clear();
    ASSERT_EQ(SendOds(kStart, "vm-self").result.rc, 0);
    ASSERT_TRUE(Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, 1));
    ASSERT_TRUE(WaitFor([&] { return inner_rc != 99; }));
    EXPECT_EQ(inner_rc, -1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]task [vm-self] STOP on its own thread refused"));
    // The callback is cleared first, so the outer STOP's report cannot send another STOP.
    Reports::OnReport(nullptr);
    EXPECT_EQ(SendOds(kStop, "vm-self").result.rc, 0);
}

TEST(RtscanTasks, ThreadThatCannotStartDeletesTheTask)
{
    RtSetUp();
    auto **seam = static_cast<int (**)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
        RtscanSymbol("kza_rtscan_thread_create"));
    ASSERT_NE(seam, nullptr);
    // The original hook is kept and restored right after the one failing START, so later STARTs
    // create threads normally.
    auto saved = *seam;
    *seam = FailCreate;
    EXPECT_EQ(SendOds(kStart, "vm-nothread").result.rc, -1);
    *seam = saved;
    // Not listed: STOP finds nothing, a new START succeeds.
    EXPECT_EQ(SendOds(kStop, "vm-nothread").result.rc, -1);
    EXPECT_EQ(SendOds(kStart, "vm-nothread").result.rc, 0);
    EXPECT_EQ(SendOds(kStop, "vm-nothread").result.rc, 0);
}

TEST(RtscanTasks, FailedLockInitialisationNamesItsKind)
{
    // The task's two mutexes and two conditions, each failing in turn: the task is refused
    // with the failed call's own line.
    RtSetUp();
    struct Case {
        int mutex_at, cond_at;
        const char *line;
    } cases[] = {
        {1, 0, "[kz_am/3] | [RTSCAN]ERROR pthread_mutex_init() 12 |"},
        {0, 1, "[kz_am/3] | [RTSCAN]ERROR pthread_cond_init() 12 |"},
        {2, 0, "[kz_am/3] | [RTSCAN]ERROR pthread_mutex_init() 12 |"},
        {0, 2, "[kz_am/3] | [RTSCAN]ERROR pthread_cond_init() 12 |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mutex_at) + "/" + std::to_string(c.cond_at));
        LogCapture::Clear();
        // Case {2, 0} lets the first mutex initialisation pass and fails the second, so both of
        // the task's mutexes and both of its conditions are failed once each across the four
        // cases.
        t_failMutexAt = c.mutex_at;
        t_failCondAt = c.cond_at;
        int rc = SendOds(kStart, "vm-nolock").result.rc;
        // Counters are zeroed in case fewer initialisations ran than the countdown expected; a
        // leftover count would fail some later unrelated call.
        t_failMutexAt = t_failCondAt = 0;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(LogCapture::Count(c.line), 1);
        // Exactly one pthread error line per case means no initialisation error is logged after
        // the failed one.
        EXPECT_EQ(LogCapture::Count("[RTSCAN]ERROR pthread_"), 1);
        EXPECT_EQ(LogCapture::Count("[kz_am/3] | [RTSCAN]ERROR kza_task_init() |"), 1);
    }
    // A clean START after every failure shows that no failed attempt left vm-nolock listed.
    EXPECT_EQ(SendOds(kStart, "vm-nolock").result.rc, 0);
    EXPECT_EQ(SendOds(kStop, "vm-nolock").result.rc, 0);
}

TEST(RtscanTasks, QuarantineDirectoryAndInvalidVmIdentifiers)
{
    RtSetUp();
    KzMakeDirs(GuestsDir() + "vm-q");
    ASSERT_EQ(SendOds(kStart, "vm-q").result.rc, 0);
    struct stat st;
    ASSERT_EQ(stat((GuestsDir() + "vm-q/quarantined").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission and special bits, so setuid, setgid or sticky bits would also
    // fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(SendOds(kStop, "vm-q").result.rc, 0);

    LogCapture::Clear();
    // A missing guest directory does not fail the START; only the quarantine creation is logged as
    // failed.
    ASSERT_EQ(SendOds(kStart, "vm-noguest").result.rc, 0);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]create PATH (../guests/vm-noguest/quarantined) is failed"));
    EXPECT_EQ(SendOds(kStop, "vm-noguest").result.rc, 0);

    for (const char *bad : {"../escape", ".hidden", "a/b", ""}) {
        SCOPED_TRACE(bad);
        LogCapture::Clear();
        EXPECT_EQ(SendOds(kStart, bad).result.rc, -1);
        EXPECT_TRUE(LogCapture::Contains("invalid VM identifier"));
        EXPECT_FALSE(LogCapture::Contains("create PATH"));
    }
    struct stat ignored;
    // "../escape" would resolve to guests/../escape, which is var/opt/kz_agent/escape; its absence
    // shows the refused identifier created nothing.
    EXPECT_NE(stat((KzTestRoot() + "/var/opt/kz_agent/escape").c_str(), &ignored), 0);
}

TEST(RtscanTasks, MountTableIsReadSortedFirstLineWins)
{
    RtEnvOptions o;
    // /mnt/a appears twice and its first line (/dev/a, ext4, rw) is expected, not the xfs one.
    // "short line" is the invalid entry that gets skipped, and \040 is the mount-table escape for
    // a space.
    o.mnttab = "/dev/b /mnt/b ext4 rw 0 0\n"
               "/dev/a /mnt/a ext4 rw 0 0\n"
               "/dev/a2 /mnt/a xfs ro 0 0\n"
               "short line\n"
               "/dev/s /mnt/with\\040space ext4 rw 0 0\n";
    RtSetUp(o);
    LogCapture::Clear();
    ASSERT_EQ(SendOds(kStart, "vm-mnt").result.rc, 0);
    std::vector<std::string> targets;
    for (const auto &line : LogCapture::Lines()) {
        size_t at = line.find("[RTSCAN]target:");
        if (at != std::string::npos)
            targets.push_back(line.substr(at, line.find(" | ", at) - at));
    }
    std::vector<std::string> expect = {
        "[RTSCAN]target:/mnt/a source:/dev/a fstype:ext4 options:rw",
        "[RTSCAN]target:/mnt/b source:/dev/b fstype:ext4 options:rw",
        "[RTSCAN]target:/mnt/with space source:/dev/s fstype:ext4 options:rw",
    };
    // The order is by target path, not by the order of the table's lines.
    EXPECT_EQ(targets, expect);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]Skip an invalid kza_mount_fs entry..."));
    EXPECT_EQ(SendOds(kStop, "vm-mnt").result.rc, 0);
}

TEST(RtscanTasks, FileIdsStartAtOneAndWrap)
{
    RtSetUp();
    auto next = reinterpret_cast<uint32_t (*)(void)>(RtscanSymbol("kza_get_fileid"));
    auto reset = reinterpret_cast<void (*)(uint32_t)>(RtscanSymbol("kza_rtscan_reset_fileid"));
    ASSERT_TRUE(next && reset);
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    // After a reset to 0x7ffffffe the next ID is 0x7fffffff, and the one after wraps to 1, never
    // to 0.
    reset(0x7ffffffe);
    EXPECT_EQ(next(), 0x7fffffffu);
    EXPECT_EQ(next(), 1u);
}

TEST(RtscanTasks, UnloadWithTasksListedEndsThemFirst)
{
    RtSetUp();
    ASSERT_EQ(SendOds(kStart, "vm-a").result.rc, 0);
    ASSERT_EQ(SendOds(kStart, "vm-b").result.rc, 0);
    ASSERT_EQ(SendOds(kPause, "vm-b").result.rc, 0);
    LogCapture::Clear();
    std::vector<std::string> none;
    // An empty feature list unloads the module while vm-a runs and vm-b is paused; the release
    // line shows the unload got through both tasks.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]rtscan module is released"));
}
