// The monitor's helpers tested on their own: shell command lines, the restart ring and
// its back-off (with a made-up clock), the live-instance check and the shell runner.
#include "kz_test_env.h"
#include "qaxd_cmdline.h"
#include "qaxd_daemon.h"
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string gen(const char *dir, const char *name, std::vector<const char *> args, const char *extra, size_t size = 512,
                int *rc = nullptr)
{
    std::vector<char> buf(size ? size : 1, 'Z');
    args.push_back(nullptr);
    int r = qaxd_gen_cmdline(size ? buf.data() : nullptr, size, dir, name, args.data(), extra);
    if (rc)
        *rc = r;
    return size ? std::string(buf.data()) : std::string();
}

TEST(GenCmdline, QuotesEveryPartAsOneShellWord)
{
    struct Case {
        const char *dir, *name;
        std::vector<const char *> args;
        const char *extra;
        const char *expect;
    } cases[] = {
        {"/opt/a'b", "x.cleanup", {}, nullptr, "'/opt/a'\\''b/x.cleanup'"},
        {"/opt/kz_agent", "kz_am.cleanup", {}, "2>&1 > /dev/null", "'/opt/kz_agent/kz_am.cleanup' 2>&1 > /dev/null"},
        {"/opt/kz_agent", "kz_am.init", {"stopAll"}, "", "'/opt/kz_agent/kz_am.init' 'stopAll'"},
        {"/d", "n", {"it's", "", "$(x)"}, nullptr, "'/d/n' 'it'\\''s' '' '$(x)'"},
        {"/only/dir", "", {}, nullptr, "'/only/dir'"},
        {"/only/dir", nullptr, {}, nullptr, "'/only/dir'"},
        {"''", "'", {}, nullptr, "''\\'''\\''/'\\'''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        int rc = 1;
        EXPECT_EQ(gen(c.dir, c.name, c.args, c.extra, 512, &rc), c.expect);
        EXPECT_EQ(rc, 0);
    }
}

TEST(GenCmdline, ReportsABufferTooSmallAndStaysTerminated)
{
    const std::string full = "'/opt/kz_agent/kz_am.cleanup' 2>&1 > /dev/null";
    int rc = 1;
    EXPECT_EQ(gen("/opt/kz_agent", "kz_am.cleanup", {}, "2>&1 > /dev/null", full.size() + 1, &rc), full);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gen("/opt/kz_agent", "kz_am.cleanup", {}, "2>&1 > /dev/null", full.size(), &rc),
              full.substr(0, full.size() - 1));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(gen("/opt/a'b", "x", {}, nullptr, 9, &rc), "'/opt/a'");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(gen("/d", "n", {}, nullptr, 1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(qaxd_gen_cmdline(nullptr, 0, "/d", "n", nullptr, nullptr), -1);
}

// The shell sees exactly the words given, however hostile the folder name is.
TEST(GenCmdline, RoundTripThroughTheShell)
{
    std::string dir = KzTempDir("a'b c;$(touch pwned)`id`\"q\"");
    std::string out = dir + "/args.txt";
    KzWriteFile(dir + "/kz_am.init",
                "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n",
                0755);
    char command[4096];
    const char *args[] = {"stopAll", "two words", "it's", nullptr};
    ASSERT_EQ(qaxd_gen_cmdline(command, sizeof(command), dir.c_str(), "kz_am.init", args, "2>/dev/null"), 0);
    std::string cwd = KzTempDir("cwd");
    std::string run = "cd '" + cwd + "' && " + command;
    int status = qaxd_run_shell(run.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(KzReadFile(out), "[stopAll]\n[two words]\n[it's]\n");
    EXPECT_NE(access((cwd + "/pwned").c_str(), F_OK), 0);
}

TEST(RestartRing, BackOffDoublesAndGivesUpAfterEightStartsInTheWindow)
{
    // Delays for 0..8 recent starts.
    const long expect[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000, -1};
    for (int n = 0; n <= 8; n++)
        EXPECT_EQ(qaxd_restart_delay_ms(n), expect[n]) << n;

    // A worker that dies at once: each pass starts right after the previous delay.
    qaxd_start_ring ring;
    time_t now = 1700000000;
    std::vector<long> delays;
    for (int pass = 0; pass < 20; pass++) {
        long d = qaxd_restart_delay_ms(qaxd_start_ring_recent(ring, now));
        delays.push_back(d);
        if (d < 0)
            break;
        now += d / 1000;
        qaxd_start_ring_record(ring, now);
        now += 1; // the worker lives one second
    }
    EXPECT_EQ(delays, (std::vector<long> {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000, -1}));
}

TEST(RestartRing, OnlyStartsInsideTheWindowCount)
{
    qaxd_start_ring ring;
    const time_t now = 1700000000;
    EXPECT_EQ(qaxd_start_ring_recent(ring, now), 0); // the initial zeros are old
    qaxd_start_ring_record(ring, now - 512);         // exactly 512 s ago: outside
    qaxd_start_ring_record(ring, now - 511);
    qaxd_start_ring_record(ring, now);
    EXPECT_EQ(qaxd_start_ring_recent(ring, now), 2);
    EXPECT_EQ(ring.index, 3);
    for (int i = 0; i < 8; i++)
        qaxd_start_ring_record(ring, now - 600);
    EXPECT_EQ(ring.index, 3); // wrapped: eight entries, overwritten in turn
    EXPECT_EQ(qaxd_start_ring_recent(ring, now), 0);

    // Crashes more than 512 s apart are restarted without limit and without delay.
    qaxd_start_ring spaced;
    time_t t = now;
    for (int i = 0; i < 50; i++, t += 513) {
        ASSERT_EQ(qaxd_restart_delay_ms(qaxd_start_ring_recent(spaced, t)), 0);
        qaxd_start_ring_record(spaced, t);
    }
}

class LiveInstance : public ::testing::Test {
protected:
    void SetUp() override { KzTestRoot(); }
    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    pid_t child = -1;
};

TEST_F(LiveInstance, RecognisesTheDaemonByItsProgramFileNotItsName)
{
    EXPECT_FALSE(qaxd_is_live_instance(0));
    EXPECT_FALSE(qaxd_is_live_instance(-1));
    // This test runs the daemon's code from its own program file: it is "the daemon".
    EXPECT_TRUE(qaxd_is_live_instance(getpid()));

    // Another program, even one at the daemon's installed path, is not.
    std::string prog = KzTestRoot() + "/opt/kz_agent/qaxd";
    KzWriteFile(prog, KzReadFile("/bin/sleep"), 0755);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(prog.c_str(), prog.c_str(), "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    char *real = realpath(prog.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string real_prog = real;
    free(real);
    std::string exe = "/proc/" + std::to_string(child) + "/exe";
    ASSERT_TRUE([&] {
        for (int i = 0; i < 6000; i++) { // a minute at most for the exec
            char buf[4096];
            ssize_t n = readlink(exe.c_str(), buf, sizeof(buf) - 1);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == real_prog)
                return true;
            usleep(10000);
        }
        return false;
    }());
    EXPECT_FALSE(qaxd_is_live_instance(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(qaxd_is_live_instance(child)); // gone
    child = -1;
}

TEST(RunShell, ChildStartsWithDefaultSignalStateAndStatusComesBack)
{
    std::string out = KzTempDir("sig") + "/status";
    // The caller blocks and ignores signals, as the worker does.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct sigaction ign, old_pipe;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    // grep replaces the shell, so it reads the state the shell was started with. (The
    // shell's own status read from a child races with the shell, which blocks every signal
    // for moments while it waits for that child.)
    std::string cmd = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + out + "'";
    int status = qaxd_run_shell(cmd.c_str());
    int exit3 = qaxd_run_shell("exit 3");
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(WIFEXITED(exit3));
    EXPECT_EQ(WEXITSTATUS(exit3), 3);
    // The standard signals 1 to 31 (the C library keeps two real-time signals of its own).
    std::string text = KzReadFile(out);
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(sscanf(text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << text;
    EXPECT_EQ(blocked & 0x7fffffffull, 0u) << text;
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << text;
    EXPECT_EQ(qaxd_run_shell(nullptr), -1);
}

} // namespace
