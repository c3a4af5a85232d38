// The states file: creation and safety of the file, restart reasons and counters, the
// statistics blocks, the byte layout as another process leaves it, and the logger.
#include "kz_test_env.h"
#include "qaxd_prefix.h"
#include "qaxd_states.h"
#include "scancache_test_util.h"
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test starts with no mapping, no file at the states path and a fresh scan cache. The
// singleton keeps its process type between tests, so TearDown sets it back to tool.
class StatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzTestRoot(); // before QAXDPrefix reads KZ_ROOT
        path = QAXDPrefix::GetInstance()->GetUnixSHMPath();
        states = QAXDStates::GetInstance();
        // The old mapping is released before the file is removed, so the test's own init call
        // creates and maps a new file instead of finding one still mapped by an earlier test.
        states->DeinitStates();
        unlink(path.c_str());
        ResetScanCache();
    }
    void TearDown() override
    {
        states->DeinitStates();
        states->SetProcessType(QAXDStates::PROCESS_TYPE_TOOL);
        unlink(path.c_str());
        ResetScanCache();
    }

    std::string FileBytes() { return KzReadFile(path); }

    // Runs the probe tool; returns its exit status and standard output.
    int Probe(const std::string &args, std::string *out = nullptr)
    {
        // The command runs through the shell; only the probe's standard output is read, and its
        // standard error passes through.
        std::string cmd = KzToolPath("qaxd_states_probe") + " " + args;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return -1;
        std::string text;
        char buf[4096];
        size_t n;
        // Reading to end of file before pclose lets a probe that prints more than the pipe holds
        // finish, instead of blocking while pclose waits for it.
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            text.append(buf, n);
        int status = pclose(p);
        if (out)
            *out = text;
        // A probe killed by a signal gives -1, as a failed popen does, and no test accepts -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string path;
    QAXDStates *states = nullptr;
};

TEST_F(StatesTest, PathFollowsTheRoot)
{
    EXPECT_EQ(path, KzTestRoot() + "/var/opt/kz_agent/am/kz_am.shm");
    EXPECT_EQ(states->GetWorkingFolder(), KzTestRoot() + "/var/opt/kz_agent/am/");
    // A null folder leaves the working folder, derived from the root, unchanged.
    states->SetWorkingFolder(nullptr);
    EXPECT_EQ(states->GetWorkingFolder(), KzTestRoot() + "/var/opt/kz_agent/am/");
}

TEST_F(StatesTest, CreatesOwnerOnlyFileOf164Bytes)
{
    // With the umask cleared, the 0600 mode checked below can only come from the code that creates
    // the file, not from the process's mask.
    mode_t old = umask(0);
    bool ok = states->InitSharedMem();
    umask(old);
    ASSERT_TRUE(ok);
    struct stat st;
    // lstat describes a link itself, so a symbolic link at the path would fail the S_ISREG check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 164);
    EXPECT_EQ(FileBytes(), std::string(164, '\0'));
}

TEST_F(StatesTest, LeftoverFileIsExtendedNeverShrunkAndTightened)
{
    KzWriteFile(path, "0123456789", 0666);
    // The mode given at creation is reduced by the umask, so chmod makes the leftover
    // world-writable for certain before InitSharedMem has to tighten it.
    chmod(path.c_str(), 0666);
    ASSERT_TRUE(states->InitSharedMem());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The ten existing bytes stay, and 154 zero bytes are appended to reach 164.
    EXPECT_EQ(FileBytes(), "0123456789" + std::string(154, '\0'));
    states->DeinitSharedMem();

    // A longer leftover keeps all 200 bytes: InitSharedMem neither truncates nor clears it.
    KzWriteFile(path, std::string(200, 'x'), 0600);
    ASSERT_TRUE(states->InitSharedMem());
    states->DeinitSharedMem();
    EXPECT_EQ(FileBytes(), std::string(200, 'x'));
}

// Whoever can redirect the file decides about daemon restarts: links, devices, pipes and
// directories are refused and nothing behind them is touched.
TEST_F(StatesTest, RefusesLinksAndNonRegularFiles)
{
    states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
    std::string target = KzTempDir("states") + "/target";
    KzWriteFile(target, "keep", 0600);
    // The states path is a link to a file the test owns. The expected error is ELOOP, which open
    // returns when it declines to follow a final link, and the target must still read "keep".
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    {
        LogCapture log;
        EXPECT_FALSE(states->InitStates());
        EXPECT_TRUE(log.Contains("Open " + path + " failed: Too many levels of symbolic links(40)"));
        EXPECT_TRUE(log.Contains("Init QAXD states failed"));
    }
    EXPECT_EQ(KzReadFile(target), "keep");
    // A failed init leaves no mapping behind.
    EXPECT_EQ(states->Mapping(), nullptr);
    unlink(path.c_str());

    // A FIFO and a directory at the path are refused too. Once the directory is gone, the same
    // call succeeds, so the refusals came from the file type alone.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(states->InitSharedMem());
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(states->InitSharedMem());
    rmdir(path.c_str());
    EXPECT_TRUE(states->InitSharedMem());
}

TEST_F(StatesTest, RestartReasonsAndCounters)
{
    // Without a mapping every call refuses and says so.
    {
        states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
        LogCapture log;
        // With nothing mapped, two calls return false, GetAndClearRestartReason gives 0 and
        // PrintStates prints no states. Three invalid-address lines are logged in all.
        qaxd_restart_reason_count_t counts {};
        EXPECT_FALSE(states->SetRestartReason(1));
        EXPECT_EQ(states->GetAndClearRestartReason(), 0);
        EXPECT_FALSE(states->GetRestartReasonCount(counts));
        states->PrintStates();
        EXPECT_EQ(log.Messages({"Invalid shared memory address"}).size(), 3u);
        EXPECT_TRUE(log.Contains("Can not access shared memory"));
    }
    ASSERT_TRUE(states->InitSharedMem());
    struct Step {
        int set;
        uint32_t pending;
        qaxd_restart_reason_count_t counts;
    };
    // Reasons 1 to 4 become the pending reason and add one to counts slot reason-1. For example, 3
    // raises slot 2 from 0 to 1, then to 2. Reasons 0, 7 and -1 still return true, but they clear
    // the pending reason and count nothing.
    const Step steps[] = {
        {3, 3, {0, 0, 1, 0}}, {3, 3, {0, 0, 2, 0}}, {1, 1, {1, 0, 2, 0}}, {0, 0, {1, 0, 2, 0}},
        {4, 4, {1, 0, 2, 1}}, {7, 0, {1, 0, 2, 1}}, {2, 2, {1, 1, 2, 1}}, {-1, 0, {1, 1, 2, 1}},
    };
    for (const Step &s : steps) {
        EXPECT_TRUE(states->SetRestartReason(s.set));
        EXPECT_EQ(states->Mapping()->restart_reason, s.pending) << s.set;
        qaxd_restart_reason_count_t c {};
        ASSERT_TRUE(states->GetRestartReasonCount(c));
        EXPECT_EQ(memcmp(&c, &s.counts, sizeof(c)), 0) << s.set;
    }
    LogCapture log;
    EXPECT_TRUE(states->SetRestartReason(3));
    // count=3 because the steps above already set reason 3 twice.
    EXPECT_TRUE(log.Contains("Update restart count for Change Thread Pool, count=3"));
    // Reading clears the pending reason, so an immediate second read returns 0.
    EXPECT_EQ(states->GetAndClearRestartReason(), 3);
    EXPECT_EQ(states->GetAndClearRestartReason(), 0);

    // A value nobody of ours writes is not handed on as a reason.
    uint32_t junk = 99;
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Offset 144 is where restart_reason lies in the file. The value 99 is written there through a
    // separate descriptor, outside the mapping.
    ASSERT_EQ(pwrite(fd, &junk, 4, 144), 4);
    close(fd);
    // The out-of-range value comes back as 0 and is also cleared in the file.
    EXPECT_EQ(states->GetAndClearRestartReason(), 0);
    EXPECT_EQ(states->Mapping()->restart_reason, 0u);
    EXPECT_STREQ(qaxd_restart_reason_string[QAXD_RESTART_REASON_FD_LEAKS], "FD leaks");
}

TEST_F(StatesTest, MonitorZeroesWorkerAttachesUntilDeinit)
{
    // The file is filled with 0x5a bytes beforehand, so the monitor's zeroing of every byte shows.
    KzWriteFile(path, std::string(164, '\x5a'), 0600);
    states->SetProcessType(QAXDStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(states->InitStates());
    EXPECT_EQ(FileBytes(), std::string(164, '\0'));
    states->DeinitStates();

    // Once a worker attaches, the cache statistics live in the mapping. Every type shows the
    // default capacity 100000, and later cache calls update the mapping directly.
    states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(states->InitStates());
    const qaxd_states_shm *shm = states->Mapping();
    for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++)
        EXPECT_EQ(shm->stats[t].max, 100000u) << t;
    scancache_policy_set(1, 1, 60, 0, "", "");
    scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM_RT, 1, 1, "");
    CacheAdd("vm", SCANCACHE_TYPE_AM_RT, "/rt", 1, "v");
    EXPECT_EQ(shm->stats[SCANCACHE_TYPE_AM_RT].add, 1u);
    EXPECT_EQ(shm->stats[SCANCACHE_TYPE_AM_RT].size, 1u);
    std::string before = FileBytes();
    states->DeinitStates();
    // The caches no longer write into the (now unmapped) file.
    CacheAdd("vm", SCANCACHE_TYPE_AM_RT, "/rt2", 1, "v");
    // After detaching, the cache still stores and serves entries, and adding, reading and flushing
    // leave the file's bytes as they were.
    EXPECT_EQ(CacheGet("vm", SCANCACHE_TYPE_AM_RT, "/rt2"), "v");
    scancache_flush_all();
    EXPECT_EQ(FileBytes(), before);
}

// The monitor maps and zeroes the file, a worker process fills it and asks for a restart,
// and the monitor reads the bytes back.
TEST_F(StatesTest, BytesSharedWithAWorkerProcess)
{
    // The monitor maps and zeroes the file first, so every nonzero byte checked below comes from
    // the probe.
    states->SetProcessType(QAXDStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(states->InitStates());
    ASSERT_EQ(Probe("worker 3"), 0);

    qaxd_states_shm expect {};
    // The field order is max, size, add, expire, evict, collision, query, hit, miss. The values
    // are the ones listed with the probe's worker series, and reason 3 adds one to restart_count
    // slot 2.
    expect.stats[SCANCACHE_TYPE_AM] = scancache_stats {3, 3, 6, 0, 2, 1, 3, 1, 2};
    expect.stats[SCANCACHE_TYPE_AM_S] = scancache_stats {100000, 0, 0, 0, 0, 0, 0, 0, 0};
    expect.stats[SCANCACHE_TYPE_AM_RT] = scancache_stats {5, 0, 0, 0, 0, 0, 1, 0, 1};
    expect.stats[SCANCACHE_TYPE_IM] = scancache_stats {100000, 0, 1, 1, 0, 0, 1, 0, 0};
    expect.restart_reason = 3;
    expect.restart_count[2] = 1;
    std::string want(reinterpret_cast<const char *>(&expect), sizeof(expect));
    std::string got = FileBytes();
    ASSERT_EQ(got.size(), 164u);
    // Comparing four bytes at a time makes a mismatch name its offset.
    for (size_t off = 0; off < 164; off += 4)
        EXPECT_EQ(got.substr(off, 4), want.substr(off, 4)) << "offset " << off;
    // The same bytes through this process's own mapping.
    EXPECT_EQ(memcmp(states->Mapping(), want.data(), 164), 0);

    EXPECT_EQ(states->GetAndClearRestartReason(), 3);
    EXPECT_EQ(states->GetAndClearRestartReason(), 0);

    // A second worker adds to the counters the monitor keeps.
    ASSERT_EQ(Probe("worker 1"), 0);
    qaxd_restart_reason_count_t c {};
    ASSERT_TRUE(states->GetRestartReasonCount(c));
    EXPECT_EQ(c.oom, 1u);
    EXPECT_EQ(c.change_thread_pool, 1u);
    EXPECT_EQ(states->Mapping()->stats[SCANCACHE_TYPE_AM].add, 12u);

    // A plain-tool run prints the file on standard output.
    std::string out;
    ASSERT_EQ(Probe("print", &out), 0);
    EXPECT_NE(out.find("Init shared memory successfully\n"), std::string::npos) << out;
    // The printout shows the counters summed over both runs (evict 4, collision 2, AM-RT query 2).
    // Size is 3 as the last worker left it, and the pending reason is the second probe's 1.
    EXPECT_NE(out.find("AM:\t max=3 \tsize=3 \tadd=12 \texpire=0 \tevict=4 \tcollision=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AM-RT:\t max=5 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0\n"
                       "  \t query=2 \thit=0 \tmiss=2\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Restart reason (1) count:\n\tOut of memory: 1\n\tIPC command hang: 0\n"
                       "\tChange thread pool mode: 1\nDeinit shared memory successfully\n"),
              std::string::npos)
        << out;
}

TEST_F(StatesTest, LoggerWritesWhereTheProcessTypeSays)
{
    // Worker: the daemon log, with the caller's position and the logger's own.
    states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
    {
        LogCapture log;
        ASSERT_TRUE(states->InitSharedMem());
        std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // The line starts with the level-2 tag and the message, then the caller's position in
        // brackets. The logger's own file position follows after the separator.
        EXPECT_EQ(lines[0].rfind("[kz_am/2] | Init shared memory successfully [qaxd_states.cpp:", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(":InitSharedMem] | qaxd_states.cpp:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(":Logger"), std::string::npos) << lines[0];
    }
    states->DeinitSharedMem();

    // Monitor: one line appended per message to the watchdog log, levels per the mask.
    std::string logfile = KzTempDir("monitor") + "/kz_am.log";
    // The path is heap-allocated because it is released with free once this part is done.
    qaxd_watchdog_log_path = strdup(logfile.c_str());
    states->SetProcessType(QAXDStates::PROCESS_TYPE_MONITOR);
    uint32_t old_mask = qaxd_log_mask;
    int old_stdout = qaxd_log_to_stdout;
    // The mask and the stdout flag are changed only around the monitor's init and print, then
    // restored, so later tests log as before.
    qaxd_log_mask = 0x1f;
    qaxd_log_to_stdout = 0;
    ASSERT_TRUE(states->InitStates());
    states->PrintStates(); // level 7: masked out
    qaxd_log_mask = old_mask;
    qaxd_log_to_stdout = old_stdout;
    free(qaxd_watchdog_log_path);
    qaxd_watchdog_log_path = nullptr;
    std::string text = KzReadFile(logfile);
    // Monitor lines carry the "-M" tag, a "[DAEMON]" marker and their level: 2 for the
    // shared-memory line, 3 for the states line.
    EXPECT_NE(text.find(": [kz_am-M/2] | [DAEMON] Init shared memory successfully [qaxd_states.cpp:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(": [kz_am-M/3] | [DAEMON] Init QAXD states successfully [qaxd_states.cpp:"), std::string::npos)
        << text;
    // No "max=" text means PrintStates' level-7 output was held back by the 0x1f mask.
    EXPECT_EQ(text.find("max="), std::string::npos) << text;
    // Without a path a monitor's lines go nowhere (and nothing breaks).
    states->DeinitStates();
}

} // namespace
