// The executor's walker through the module manager: which files of a tree reach the
// per-file scan service (a fake module that journals each request and reads the file
// through the request's plug-in), and the walker's limits and reports.
#include "kz_test_env.h"
#include "rtscan_util.h"
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::set<std::string> RelSet(const std::string &root, const std::vector<std::string> &targets)
{
    std::set<std::string> out;
    for (const auto &t : targets)
        out.insert(Rel(root, t));
    return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

struct TreeCase {
    std::string name;
    std::function<void(const std::string &root, OdsCmd &cmd)> setup;
    std::set<std::string> expect; // paths below root (or absolute outside it)
};

// The directory whose names are replaced at the first hand-over of a walked file, once its
// records have been read (see NamesReplacedAfterTheDirectoryWasRead).
std::string g_swap_dir;
std::vector<std::string> g_swap_names; // its files, sorted
std::string g_swap_first;              // the file handed over first: open on the task thread
std::string g_swap_regular;            // the name given a new regular file
int g_swap_failed = 0;                 // replacements that could not be made

// The walker's hand-over: the one file of the directory open now is the first handed over;
// every other name, read already as a regular file and not opened yet, changes what it is.
void SwapOnHandover(const char *, int)
{
    if (g_swap_dir.empty() || !g_swap_first.empty())
        return;
    for (int fd = 3; fd < 1024 && g_swap_first.empty(); ++fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        for (const auto &name : g_swap_names)
            if (g_swap_dir + "/" + name == target)
                g_swap_first = name;
    }
    int i = 0;
    for (const auto &name : g_swap_names) {
        if (name == g_swap_first)
            continue;
        std::string path = g_swap_dir + "/" + name, tmp = g_swap_dir + "/.new";
        switch (i++) {
        case 0: // a FIFO: never opened for scanning, never blocking the walk
            g_swap_failed += mkfifo(tmp.c_str(), 0600) != 0 || rename(tmp.c_str(), path.c_str()) != 0;
            break;
        case 1: // an empty directory
            g_swap_failed += unlink(path.c_str()) != 0 || mkdir(path.c_str(), 0700) != 0;
            break;
        case 2: // a link: never followed
            g_swap_failed +=
                unlink(path.c_str()) != 0 || symlink((g_swap_dir + "/" + g_swap_first).c_str(), path.c_str()) != 0;
            break;
        default: // another regular file: scanned as it is now
            MakeFile(tmp, "a new and longer content");
            g_swap_failed += rename(tmp.c_str(), path.c_str()) != 0;
            g_swap_regular = name;
        }
    }
}

} // namespace

TEST(RtscanWalk, TreeCases)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    RtSetUp(o);
    const TreeCase cases[] = {
        {"links, FIFOs and sockets are skipped; links are never followed",
         [](const std::string &r, OdsCmd &c) {
             MakeFile(r + "/f1");
             MakeFile(r + "/d/f2");
             MakeFile(r + "/d/e/f3");
             ASSERT_EQ(symlink((r + "/f1").c_str(), (r + "/lf").c_str()), 0);
             ASSERT_EQ(symlink((r + "/d").c_str(), (r + "/ld").c_str()), 0);
             mkfifo((r + "/p").c_str(), 0600);
             c.target_dir = r;
         },
         {"f1", "d/f2", "d/e/f3"}},
        {"include extensions: byte-exact suffix; exclusions then ignored",
         [](const std::string &r, OdsCmd &c) {
             for (const char *f : {"a.exe", "a.EXE", "a.tar.exe", "b.txt"})
                 MakeFile(r + "/" + f);
             c.target_dir = r;
             c.with_filter = true;
             c.include_exts = {"exe"};
             c.exclude_exts = {".exe"};
         },
         {"a.exe", "a.tar.exe"}},
        {"exclude extensions",
         [](const std::string &r, OdsCmd &c) {
             for (const char *f : {"a.exe", "b.txt", "c.txt.gz"})
                 MakeFile(r + "/" + f);
             c.target_dir = r;
             c.with_filter = true;
             c.exclude_exts = {"txt"};
         },
         {"a.exe", "c.txt.gz"}},
        {"include and exclude directories lose a trailing slash",
         [](const std::string &r, OdsCmd &c) {
             MakeFile(r + "/x/f");
             MakeFile(r + "/x/skip/g");
             MakeFile(r + "/y/h");
             MakeFile(r + "/z/i");
             c.with_filter = true;
             c.include_dirs = {r + "/x/", r + "/y"};
             c.exclude_dirs = {r + "/x/skip/"};
         },
         {"x/f", "y/h"}},
        {"wildcard include: only the matched subtree",
         [](const std::string &r, OdsCmd &c) {
             MakeFile(r + "/home/u/docs/f");
             MakeFile(r + "/home/u/docs/sub/g");
             MakeFile(r + "/home/u/h");
             MakeFile(r + "/home/top");
             MakeFile(r + "/home/v/other/k");
             c.with_filter = true;
             c.include_dirs = {r + "/home/*/docs"};
         },
         {"home/u/docs/f", "home/u/docs/sub/g"}},
        {"a wildcard inside another include directory is not walked twice",
         [](const std::string &r, OdsCmd &c) {
             MakeFile(r + "/home/u/a.d/f");
             MakeFile(r + "/home/g");
             c.with_filter = true;
             c.include_dirs = {r + "/home", r + "/home/u/*.d", "*.tmp"};
         },
         {"home/u/a.d/f", "home/g"}},
        {"a top-level link and a top-level file yield nothing",
         [](const std::string &r, OdsCmd &c) {
             MakeFile(r + "/real/f");
             MakeFile(r + "/plain");
             ASSERT_EQ(symlink((r + "/real").c_str(), (r + "/link").c_str()), 0);
             c.with_filter = true;
             c.include_dirs = {r + "/link", r + "/plain"};
         },
         {}},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string root = KzTempDir("tree" + std::to_string(n));
        OdsCmd cmd;
        cmd.vm = "vm-tree" + std::to_string(n++);
        tc.setup(root, cmd);
        TaskRun run = RunTask(cmd);
        ASSERT_EQ(run.start.result.rc, 0);
        EXPECT_EQ(RelSet(root, run.targets), tc.expect);
        EXPECT_EQ(run.finished.status.files, tc.expect.size());
        EXPECT_EQ(run.stop.result.files, tc.expect.size());
        // Every file reached the listener whole through its plug-in.
        for (const auto &rq : run.requests) {
            EXPECT_EQ(rq.at("has_ioplugin"), "1");
            EXPECT_EQ(rq.at("read_rc"), "0");
            EXPECT_EQ(rq.at("bytes"), rq.at("target_size"));
            EXPECT_EQ(rq.at("io_size"), rq.at("target_size"));
            EXPECT_EQ(rq.at("option"), "0");
            EXPECT_EQ(rq.at("profile_type"), "2");
            EXPECT_EQ(rq.at("request_kind"), "1");
            EXPECT_EQ(rq.at("event_type"), "1");
        }
    }
}

TEST(RtscanWalk, SystemDirectoriesAreNotEntered)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    RtSetUp(o);
    OdsCmd cmd;
    cmd.vm = "vm-sys";
    cmd.with_filter = true;
    cmd.include_dirs = {"/proc", "/sys/"};
    LogCapture::Clear();
    TaskRun run = RunTask(cmd);
    EXPECT_TRUE(run.targets.empty());
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]SKIP Linux system directory /proc"));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]SKIP Linux system directory /sys"));
}

TEST(RtscanWalk, DepthAndPathLengthLimits)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    RtSetUp(o);
    const ModuleEnv &env = ModuleEnv::Get();
    Journal journal(env.journal);
    // Depth: "t" is walked at depth 1 (relative to the work directory); the directory at
    // depth 511 holds a file whose path is 1023 characters; the one at 512 is reported.
    std::string rel = "t";
    for (int depth = 2; depth <= 512; ++depth)
        rel += "/a";
    KzMakeDirs(env.work_dir + rel);
    std::string at511 = rel.substr(0, rel.size() - 2);
    MakeFile(env.work_dir + at511 + "/f");
    OdsCmd cmd;
    cmd.vm = "vm-depth";
    cmd.target_dir = "t";
    journal.Mark();
    LogCapture::Clear();
    TaskRun run = RunTask(cmd, 60);
    ASSERT_EQ(run.targets.size(), 1u);
    EXPECT_EQ(run.targets[0], at511 + "/f");
    EXPECT_EQ(run.targets[0].size(), 1023u);
    auto deep = journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED)}});
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]SKIP - The depth (512) of the folder [" + rel + "] is reached."));
    // The report carries reason 10 and task_alive 1 (offsets 56 and 64 of the record).
    const std::string &hex = deep[0].at("payload_hex");
    EXPECT_EQ(hex.substr(56 * 2, 8), "0a000000");
    EXPECT_EQ(hex.substr(64 * 2, 8), "01000000");

    // Lengths: a file whose path plus name is 1022 is scanned, 1023 is not; a directory
    // beyond the limit is walked under a path marked "/...", yet its files reach scan
    // control under their real paths (what a restore puts back).
    std::string root = KzTempDir("long");
    std::string dir = root;
    while (dir.size() + 201 < 900)
        dir += "/" + Repeat('d', 200);
    KzMakeDirs(dir);
    size_t room = 1022 - dir.size();
    MakeFile(dir + "/" + Repeat('k', room));
    MakeFile(dir + "/" + Repeat('s', room + 1));
    std::string over = Repeat('o', 1023 - dir.size());
    MakeFile(dir + "/" + over + "/inner");
    MakeFile(dir + "/" + over + "/" + Repeat('p', 250) + "/deeper");
    // Past PATH_MAX there is no real path to give: the marked one stays.
    int at = open((dir + "/" + over).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(mkdirat(at, Repeat('q', 250).c_str(), 0755), 0);
        int next = openat(at, Repeat('q', 250).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    int far = openat(at, "far", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(far, 0);
    ASSERT_EQ(write(far, "x", 1), 1);
    close(far);
    close(at);
    OdsCmd lc;
    lc.vm = "vm-long";
    lc.target_dir = root;
    TaskRun lrun = RunTask(lc);
    std::set<std::string> got(lrun.targets.begin(), lrun.targets.end());
    std::set<std::string> expect = {dir + "/" + Repeat('k', room), dir + "/" + over + "/inner",
                                    dir + "/" + over + "/" + Repeat('p', 250) + "/deeper", dir + "/.../far"};
    EXPECT_EQ(got, expect);
}

TEST(RtscanWalk, RemoteMountsFromTheMountTable)
{
    std::string root = KzTestRoot() + "/remote";
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    o.mnttab = "/dev/r " + root + " ext4 rw 0 0\n" + "srv:/n " + root + "/nfs nfs rw 0 0\n" + "/dev/l " + root +
               "/nfs/local ext4 rw 0 0\n" + "srv:/m " + root + "/nfs/local/deep nfs rw 0 0\n";
    RtSetUp(o);
    MakeFile(root + "/f0");
    MakeFile(root + "/nfs/f1");
    MakeFile(root + "/nfs/local/f2");
    MakeFile(root + "/nfs/local/deep/f3");
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "nfs", 4);
    OdsCmd cmd;
    cmd.vm = "vm-nfs";
    cmd.with_filter = true;
    cmd.include_dirs = {root, root + "/nfs"};
    LogCapture::Clear();
    TaskRun run = RunTask(cmd);
    // The local mount inside the remote one is walked once, its own remote mount not at all.
    EXPECT_EQ(run.targets.size(), 2u);
    EXPECT_EQ(RelSet(root, run.targets), (std::set<std::string> {"f0", "nfs/local/f2"}));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]Scanned local directory [" + root + "/nfs/local]"));

    // Not on the skipped list: nfs is walked, and its files carry the network kind.
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "cifs", 5);
    cmd.vm = "vm-nfs2";
    cmd.include_dirs = {root + "/nfs"};
    run = RunTask(cmd);
    std::map<std::string, std::string> kinds;
    for (const auto &rq : run.requests)
        kinds[Rel(root, rq.at("target"))] = rq.at("fs_kind");
    EXPECT_EQ(kinds, (std::map<std::string, std::string> {
                         {"nfs/f1", "2"}, {"nfs/local/f2", "0"}, {"nfs/local/deep/f3", "2"}}));
}

TEST(RtscanWalk, LookupAndTaskReferenceLines)
{
    // A file no mount-table entry holds has a failed file-system look-up: an error line of
    // its own, and it is scanned all the same. Each worker notes the task reference it
    // drops; a worker that wakes the waiting task thread notes the lock around it. The slow
    // listener keeps the task thread waiting for the last file, in the middle of one of its
    // 100 ms waits. The worker wakes it only while it waits, not in the instant between two
    // waits, so a run without a wake is tried again.
    std::string root = KzTestRoot() + "/lookup";
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("sleep_ms_119005=150");
    o.mnttab = "srv:/n " + root + "/nfs nfs rw 0 0\n";
    RtSetUp(o);
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "cifs", 5);
    MakeFile(root + "/plain/f1");
    MakeFile(root + "/plain/f2");
    MakeFile(root + "/nfs/f3");
    struct Case {
        std::string dir;
        size_t files;
        std::vector<std::string> lines; // each exactly once
        std::string absent;
    } cases[] = {
        {root + "/plain",
         2,
         {"[kz_am/3] | statvfs(" + root + "/plain/f1) No such file or directory |",
          "[kz_am/3] | statvfs(" + root + "/plain/f2) No such file or directory |"},
         "NFS: "},
        {root + "/nfs", 1, {"[kz_am/6] | NFS: " + root + "/nfs/f3 |"}, "statvfs("},
    };
    auto count = [](const std::string &head, const std::string &tail) {
        int n = 0;
        for (const std::string &line : LogCapture::Lines())
            if (line.find(head) != std::string::npos && line.find(tail) != std::string::npos)
                n++;
        return n;
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        int wakes = 0;
        for (int attempt = 0; attempt < 5 && wakes == 0; attempt++) {
            OdsCmd cmd;
            cmd.vm = "vm-lookup" + std::to_string(n++);
            cmd.target_dir = c.dir;
            LogCapture::Clear();
            TaskRun run = RunTask(cmd);
            EXPECT_EQ(run.targets.size(), c.files);
            for (const std::string &line : c.lines)
                EXPECT_EQ(LogCapture::Count(line), 1) << line;
            EXPECT_EQ(LogCapture::Count(c.absent), 0);
            const std::string stack = "[kz_am/7] | [RTSCAN][" + cmd.vm + "][STACK] ";
            const std::string task = stack + "task " + cmd.vm + " refcnt is ";
            EXPECT_EQ(count(task, " now, I can't free this task |") +
                          count(task + "ZERO now, I can free this task |", ""),
                      static_cast<int>(c.files));
            wakes = count(task, " now, try to wake up other waiting file or kza_rtscan_do_task_thread |");
            EXPECT_EQ(LogCapture::Count(stack + "lock hold... |"), wakes);
            EXPECT_EQ(LogCapture::Count(stack + "broadcrast signal finished... |"), wakes);
            EXPECT_EQ(LogCapture::Count(stack + "lock free... |"), wakes);
        }
        EXPECT_GE(wakes, 1);
    }
}

// A root file system of a skipped type (a diskless host on NFS): the mount point "/"
// holds every path, and a remote "/" holds every local mount. A mount point that is a
// prefix of a path only when a '/' follows it would leave "/" holding nothing but itself:
// the remote root would be walked from any directory below it, and from "/" itself no
// local mount would be walked.
TEST(RtscanWalk, RootMountHoldsEveryPath)
{
    std::string root = KzTestRoot() + "/nfsroot";
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    o.mnttab = "srv:/ / nfs rw 0 0\n/dev/l " + root + "/local ext4 rw 0 0\n";
    RtSetUp(o);
    MakeFile(root + "/f0");
    MakeFile(root + "/local/f1");
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "nfs", 4);
    struct Case {
        std::string dir;
        std::set<std::string> expect;
    } cases[] = {{root, {"local/f1"}}, {"/", {"local/f1"}}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        OdsCmd cmd;
        cmd.vm = "vm-nfsroot" + std::to_string(n++);
        cmd.with_filter = true;
        cmd.include_dirs = {c.dir};
        LogCapture::Clear();
        TaskRun run = RunTask(cmd);
        EXPECT_EQ(RelSet(root, run.targets), c.expect);
        EXPECT_TRUE(LogCapture::Contains("[RTSCAN]SKIP Linux Network directory [nfs:" + c.dir + "]"));
        EXPECT_TRUE(LogCapture::Contains("[RTSCAN]Scan local directory [" + root + "/local] in network directory [" +
                                         c.dir + "]"));
    }
}

TEST(RtscanWalk, EventIdsByProfileAndCounts)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("scan_rc_119014=2,scan_rc_11901b=3");
    RtSetUp(o);
    std::string root = KzTempDir("ids");
    MakeFile(root + "/a");
    MakeFile(root + "/b");
    Journal journal(ModuleEnv::Get().journal);
    struct Case {
        int profile;
        uint32_t event;
        uint32_t infected, failed;
    } cases[] = {{2, 0x119005, 0, 0}, {5, 0x119005, 0, 0}, {6, 0x119014, 2, 0}, {7, 0x11901b, 0, 2}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        OdsCmd cmd;
        cmd.vm = "vm-ids" + std::to_string(n++);
        cmd.profile = c.profile;
        cmd.target_dir = root;
        journal.Mark();
        TaskRun run = RunTask(cmd);
        EXPECT_EQ(journal.Find({{"ev", "recv"}, {"type", HexId(c.event)}, {"mod", "rt_amscan"}}).size(), 2u);
        EXPECT_EQ(run.stop.result.infected, c.infected);
        EXPECT_EQ(run.stop.result.failed, c.failed);
        EXPECT_EQ(run.finished.status.infected, c.infected);
        for (const auto &rq : run.requests)
            EXPECT_EQ(rq.at("profile_type"), std::to_string(c.profile));
    }
}

TEST(RtscanWalk, ThousandthFileWritesTheCpuLine)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs("journal_events=0,journal_request=0");
    RtSetUp(o);
    std::string root = KzTempDir("many");
    for (int i = 0; i < 1001; ++i)
        MakeFile(root + "/f" + std::to_string(i));
    SendGlobalConfig(true, 8);
    OdsCmd cmd;
    cmd.vm = "vm-many";
    cmd.target_dir = root;
    LogCapture::Clear();
    TaskRun run = RunTask(cmd, 60);
    EXPECT_EQ(run.stop.result.files, 1001u);
    EXPECT_EQ(LogCapture::Count(") (1000) | "), 1);
    EXPECT_GE(LogCapture::Count("ODS CPU:"), 2); // start and 1000th file (the end line may follow the report)
    EXPECT_EQ(LogCapture::Count("ODS CPU:100% file:0 "), 1);
    EXPECT_EQ(LogCapture::Count(" file:1000 Start: ["), 1);
}

// Names the directory's records call regular files are replaced between the read of the
// directory and their open: only what is a regular file when opened is scanned and
// counted, as it is then.
TEST(RtscanWalk, NamesReplacedAfterTheDirectoryWasRead)
{
    RtEnvOptions o;
    o.amscan_args = AmscanArgs();
    RtSetUp(o);
    auto *seam = reinterpret_cast<void (**)(const char *, int)>(RtscanSymbol("kza_rtscan_handover_seam"));
    ASSERT_NE(seam, nullptr);
    std::string root = KzTempDir("swap");
    g_swap_names = {"f0", "f1", "f2", "f3", "f4"};
    for (const auto &name : g_swap_names)
        MakeFile(root + "/" + name);
    g_swap_dir = root;
    *seam = SwapOnHandover;
    OdsCmd cmd;
    cmd.vm = "vm-swap";
    cmd.target_dir = root;
    TaskRun run = RunTask(cmd);
    *seam = nullptr;
    g_swap_dir.clear();
    ASSERT_FALSE(g_swap_first.empty());
    ASSERT_FALSE(g_swap_regular.empty());
    ASSERT_EQ(g_swap_failed, 0);
    EXPECT_EQ(RelSet(root, run.targets), (std::set<std::string> {g_swap_first, g_swap_regular}));
    EXPECT_EQ(run.finished.status.files, 2u);
    EXPECT_EQ(run.stop.result.files, 2u);
    for (const auto &rq : run.requests) {
        bool replaced = Rel(root, rq.at("target")) == g_swap_regular;
        EXPECT_EQ(rq.at("target_size"), replaced ? "24" : "1");
        EXPECT_EQ(rq.at("bytes"), rq.at("target_size"));
    }
}
