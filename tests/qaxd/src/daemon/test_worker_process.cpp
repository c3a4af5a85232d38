// The worker run as a real process without the monitor (-n): start-up order, the main
// loop's signals, orderly shutdown, the watchdog, settings and start-up failures.
#include "daemon_test_util.h"
#include "kz_test_env.h"
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Returns the exit code of a normal exit and -1 for a negative wait result or a death by signal,
// so a crash never passes as 0 or 1.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The lines of start-up, in their order, at levels 2, 5 and 6.
const char *const kStartupLines[] = {
    "[kz_am/2] | [OSSL] fips_mode=0 | ",
    "[kz_am/2] | [OSSL] OSSL_PROVIDER_available(default)=1 | ",
    "[kz_am/6] | Log setting: 10MB*5, queue size =10000 | ",
    "[kz_am/2] | Pid (",
    "[kz_am/2] | qaxd_version=1.1.0.1553, qaxd_running_platform=1, qaxd_rthook_support=0, qaxd_thread_pool_mode=1 | ",
    "[kz_am/2] | qaxd_sync_process_tp_cnt=8, qaxd_sync_file_tp_cnt=8, qaxd_async_common_tp_cnt=16 | ",
    "[kz_am/5] | [MAIN] send event 0x0013200e to 0x00132000 ok | ",
    "[kz_am/2] | Reload all config done | ",
    "[kz_am/5] | [MAIN] send event 0x00119016 to 0x00119000 ok | ",
    "[kz_am/2] | Change QAXD state ready done | ",
    "wxLogging has been initialized entering main loop | qaxd_log_wx.cpp:",
};

TEST(WorkerProcess, StartsInOrderAndStopsOnSigterm)
{
    AgentRoot agent("worker");
    // The blank in the directory name checks that paths with spaces survive.
    std::string dir = agent.root + "/work dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    agent.StandardModules("", "", dir);
    // -n keeps the worker in the foreground without the monitor, and -v 7 lets lines of levels 0
    // to 6 through.
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1", "-d", dir});
    std::string log = agent.LogFile(dir);
    // The main loop line is the last start-up line, so once it appears the whole start is in the
    // log.
    ASSERT_TRUE(WaitForLine(log, "wxLogging has been initialized entering main loop")) << agent.Err(pid);

    // Each line is searched for only after the previous match, so the lines must appear in this
    // order. at moves only on a match, so one missing line is reported once and the rest are still
    // checked.
    std::vector<std::string> lines = ReadLines(log);
    int at = -1;
    for (const char *text : kStartupLines) {
        int next = LineIndex(lines, text, at + 1);
        EXPECT_GT(next, at) << "missing or out of order: " << text;
        if (next > at)
            at = next;
    }
    // The Pid line carries this worker's pid followed by a slash.
    EXPECT_TRUE(HasLine(log, "Pid (" + std::to_string(pid) + "/"));
    // The work directory is reported with a trailing slash.
    EXPECT_TRUE(HasLine(log, "using parameter dir = " + dir + "/ | "));
    // Every core module is started while the loop runs.
    std::string dump = KzReadFile(dir + "/modules.dmp");
    EXPECT_NE(dump.find("[STARTED] MID=0x00119000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[STARTED] MID=0x00132000"), std::string::npos) << dump;

    // The configuration reload reaches the bridge synchronously on the main thread, before
    // the dispatcher hears that the state is ready.
    auto journal = ReadJournal(agent.journal);
    std::string main_tid = std::to_string(pid);
    int reload = JournalIndex(journal, {{"ev", "recv"}, {"type", "0x0013200e"}, {"from", "0x00100400"}, {"sync", "1"}});
    ASSERT_GE(reload, 0);
    // On Linux the main thread's thread id equals the process id, so this shows that the reload
    // ran on the main thread.
    EXPECT_EQ(journal[reload]["tid"], main_tid);
    // The ready event is sent without waiting, so the journal is polled until the dispatcher has
    // recorded it.
    ASSERT_TRUE(WaitUntil([&] {
        journal = ReadJournal(agent.journal);
        return JournalIndex(journal, {{"ev", "recv"}, {"type", "0x00119016"}}) >= 0;
    }));
    // Matching with sync 0 at a later index shows that the ready event arrived asynchronously and
    // after the reload.
    EXPECT_GT(JournalIndex(journal, {{"ev", "recv"}, {"type", "0x00119016"}, {"sync", "0"}}), reload);
    EXPECT_GE(JournalIndex(journal, {{"ev", "recv"}, {"type", "0x00119003"}, {"sync", "0"}}), 0); // the dump

    // SIGUSR1 and SIGUSR2 move the debug level.
    kill(pid, SIGUSR1);
    ASSERT_TRUE(WaitForLine(log, "[kz_am/0] | debug_level changed: 7->8  | "));
    kill(pid, SIGUSR2);
    ASSERT_TRUE(WaitForLine(log, "[kz_am/0] | debug_level changed: 8->7  | "));

    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0) << agent.Err(pid);
    lines = ReadLines(log);
    // The later searches start from this line, so each shutdown step must follow the exit event.
    int exit_line = LineIndex(lines, "[kz_am/2] | event is received. exit application | ");
    EXPECT_GT(LineIndex(lines, "[kz_am/6] | shutdown process | "), 0);
    EXPECT_GT(exit_line, 0);
    EXPECT_GT(LineIndex(lines, "[kz_am/2] | Create main_exit thread successfully | ", exit_line), exit_line);
    EXPECT_GT(LineIndex(lines, "[kz_am/2] | [OSSL] cleanup done | qaxd_ssl.cpp:"), exit_line);
    EXPECT_GT(LineIndex(lines, "crypto_term"), exit_line);
    EXPECT_GT(LineIndex(lines, "[kz_am/6] | end | "), exit_line);
    // The watchdog's closing line is absent, so the orderly shutdown finished on its own.
    EXPECT_EQ(LineIndex(lines, "[MainExit] << "), -1);

    // Shutdown order: disable-hook event, notify-stop of all, stop of all (descending IDs),
    // then destroy.
    journal = ReadJournal(agent.journal);
    // Event 0x00119013, received synchronously, is the first shutdown step; notify-stop, stop and
    // destroy must follow it in this order.
    int hook = JournalIndex(journal, {{"ev", "recv"}, {"type", "0x00119013"}, {"sync", "1"}});
    int notify_bridge = JournalIndex(journal, {{"ev", "notify_stop"}, {"id", "0x00132000"}});
    int notify_disp = JournalIndex(journal, {{"ev", "notify_stop"}, {"id", "0x00119000"}});
    int stop_bridge = JournalIndex(journal, {{"ev", "stop"}, {"id", "0x00132000"}});
    int stop_disp = JournalIndex(journal, {{"ev", "stop"}, {"id", "0x00119000"}});
    int destroy = JournalIndex(journal, {{"ev", "destroy"}});
    ASSERT_GE(hook, 0);
    EXPECT_LT(hook, notify_bridge);
    EXPECT_LT(notify_bridge, notify_disp);
    EXPECT_LT(notify_disp, stop_bridge);
    EXPECT_LT(stop_bridge, stop_disp);
    EXPECT_LT(stop_disp, destroy);
}

TEST(WorkerProcess, WatchdogEndsAShutdownThatHangs)
{
    AgentRoot agent("watchdog");
    // The dispatcher never returns from the disable-hook event that shutdown sends first.
    agent.StandardModules("sleep_ms_119013=600000");
    // The default ini file lives in the work directory, so this sets a one-second exit timeout
    // without -f.
    KzWriteFile(agent.work_dir + "kz_am.ini", "main=qaxd_exit_timeout=1\n");
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    std::string log = agent.LogFile();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done")) << agent.Err(pid);
    auto begin = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    // When the watchdog ends the process, the status is 1.
    EXPECT_EQ(ExitCode(agent.Wait(pid, 90s)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 90s); // far below the module's hang
    std::vector<std::string> lines = ReadLines(log);
    // The watchdog counts down the one second and then logs its closing line.
    int start = LineIndex(lines, "[kz_am/2] | [MainExit] >> main_exit Countdown 1 | ");
    EXPECT_GE(start, 0);
    EXPECT_GT(LineIndex(lines, "[kz_am/2] | [MainExit] Countdown 1/1 seconds ... | ", start), start);
    EXPECT_GT(LineIndex(lines, "[kz_am/2] | [MainExit] << main_exit | ", start), start);
    // The orderly end line never appears because the watchdog cut shutdown short.
    EXPECT_EQ(LineIndex(lines, "[kz_am/6] | end | "), -1);
}

TEST(WorkerProcess, NonPositiveExitTimeoutEndsTheProcessAtOnce)
{
    for (const char *timeout : {"0", "-3"}) {
        SCOPED_TRACE(timeout);
        AgentRoot agent("no-timeout");
        // A hanging shutdown shows who ended the process: only the watchdog can.
        agent.StandardModules("sleep_ms_119013=600000");
        // Here the timeout comes through -o rather than the ini file.
        pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1", "-o", std::string("qaxd_exit_timeout=") + timeout});
        std::string log = agent.LogFile();
        ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done")) << agent.Err(pid);
        kill(pid, SIGTERM);
        // Status 1 while the module still sleeps shows that the watchdog ended the process. The
        // absent countdown line shows it did so without waiting.
        EXPECT_EQ(ExitCode(agent.Wait(pid, 90s)), 1);
        EXPECT_FALSE(HasLine(log, "[MainExit] Countdown"));
    }
}

// A FIFO (or device) where the worker reads a file neither hangs the start nor keeps
// SIGTERM from ending the worker: the file is refused with its usual line.
TEST(WorkerProcess, FifosInPlaceOfItsFilesAreRefused)
{
    // Each case names the file to replace with a FIFO (none for /dev/zero, which exists already)
    // and any extra arguments, where "@" stands for the agent root. It also gives the lines
    // expected in the log and on standard error, and the exit status: 1 when start-up fails, 0
    // when the worker starts and SIGTERM ends it.
    struct Case {
        const char *name;
        std::string path;              // below the root; made a FIFO
        std::vector<std::string> args; // beyond the usual ones
        std::string log_line, err_line;
        int status; // without SIGTERM when 1 (start-up fails)
    } cases[] = {
        {"key", "/opt/kz_agent/content.key", {}, "Key file ", "", 1},
        {"mapping",
         "/var/opt/kz_agent/am/feature_set_mapping.cfg",
         {},
         "Open input file feature_set_mapping.cfg failed",
         "",
         1},
        {"ini", "/var/opt/kz_agent/am/kz_am.ini", {}, "", "kz_am.ini) failed", 0},
        {"ini -f", "/ini.fifo", {"-f", "@/ini.fifo"}, "", "ini.fifo) failed", 0},
        {"dev zero", "", {"-f", "/dev/zero"}, "", "fopen(/dev/zero) failed", 0},
        {"health", "/var/opt/kz_agent/am/health_state", {}, "", "", 0},
        {"guest",
         "/var/opt/kz_agent/am/kz_am-guest.ini",
         {},
         "[kz_am/5] | >> LOG: fread(kz_am-guest.ini) error",
         "",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentRoot agent("fifo");
        agent.StandardModules();
        if (!c.path.empty()) {
            // mkfifo fails on an existing path, so whatever file stands there is removed first;
            // unlink on a missing path does no harm.
            unlink((agent.root + c.path).c_str());
            ASSERT_EQ(mkfifo((agent.root + c.path).c_str(), 0600), 0);
        }
        std::vector<std::string> args = {"-n", "-v", "7", "-P", "1"};
        for (const auto &a : c.args)
            args.push_back(a[0] == '@' ? agent.root + a.substr(1) : a);
        pid_t pid = agent.Start(args);
        std::string log = agent.LogFile();
        // Only a worker that starts gets SIGTERM; a failing one ends on its own.
        if (c.status == 0) {
            ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done")) << agent.Err(pid);
            if (!c.log_line.empty()) {
                EXPECT_TRUE(WaitForLine(log, c.log_line));
            }
            kill(pid, SIGTERM);
        }
        EXPECT_EQ(ExitCode(agent.Wait(pid)), c.status) << agent.Err(pid);
        // After a failed start the log is complete once the process has exited, so a plain look is
        // enough.
        if (c.status != 0 && !c.log_line.empty()) {
            EXPECT_TRUE(HasLine(log, c.log_line));
        }
        // An empty err_line is found at position 0, so cases without one always pass this check.
        EXPECT_NE(agent.Err(pid).find(c.err_line), std::string::npos) << agent.Err(pid);
        EXPECT_FALSE(HasLine(log, "[MainExit] << main_exit")); // shutdown did not hang
    }
}

TEST(WorkerProcess, GuestListThatCannotBeReadIsLoggedOncePerChange)
{
    AgentRoot agent("guest-dir");
    agent.StandardModules();
    std::string guests = agent.work_dir + "kz_am-guest.ini";
    // A directory where the guest list should be makes every read of it fail.
    ASSERT_EQ(mkdir(guests.c_str(), 0755), 0);
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    std::string log = agent.LogFile();
    const std::string failed = ">> LOG: fread(kz_am-guest.ini) error";
    ASSERT_TRUE(WaitForLine(log, failed)) << agent.Err(pid);
    // The log thread looks again every second; a few of its passes change nothing.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(CountLines(log, failed), 1);
    // A change of the directory is worth one more try (and line).
    KzWriteFile(guests + "/x", "");
    // The third argument waits for a second occurrence of the line.
    ASSERT_TRUE(WaitForLine(log, failed, 2));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);
    // After shutdown there are still only two, so the unchanged directory was never tried again.
    EXPECT_EQ(CountLines(log, failed), 2);
}

// Links planted where the worker writes its dump and its log are replaced or refused,
// never followed: what they point to stays as it was.
TEST(WorkerProcess, LinksAtItsOutputFilesLeaveTheirTargetsAlone)
{
    AgentRoot agent("links");
    agent.StandardModules();
    std::string dump_target = agent.root + "/dump.target", log_target = agent.root + "/log.target";
    KzWriteFile(dump_target, "keep\n");
    KzWriteFile(log_target, "keep\n");
    // Symbolic links stand where the dump and the log file will be written.
    ASSERT_EQ(symlink(dump_target.c_str(), (agent.work_dir + "modules.dmp").c_str()), 0);
    ASSERT_EQ(symlink(log_target.c_str(), agent.LogFile().c_str()), 0);
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    std::string dump = agent.work_dir + "modules.dmp";
    // lstat looks at the link itself, so this waits until the dump is a regular file in place of
    // the link and already lists the bridge as started.
    ASSERT_TRUE(WaitUntil([&] {
        struct stat st;
        return lstat(dump.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               KzReadFile(dump).find("[STARTED] MID=0x00132000") != std::string::npos;
    })) << agent.Err(pid);
    // The log goes to standard output still.
    ASSERT_TRUE(WaitUntil([&] { return agent.Out(pid).find("Change QAXD state ready done") != std::string::npos; }));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);
    // Both targets keep their text after a full run and shutdown.
    EXPECT_EQ(KzReadFile(dump_target), "keep\n");
    EXPECT_EQ(KzReadFile(log_target), "keep\n");
}

TEST(WorkerProcess, IniSettingsOverrideOptionsAndReachTheWorker)
{
    AgentRoot agent("settings");
    agent.StandardModules();
    std::string ini = agent.root + "/other.ini";
    // The two main lines apply in order, and "0x5" is read as 5.
    KzWriteFile(ini, "main=debug_level=7,qaxd_thread_pool_mode=2,qaxd_sync_process_tp_cnt=3\n"
                     "main=qaxd_async_common_tp_cnt=0x5\n");
    std::string logdir = agent.root + "/logs";
    ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
    // -q 0 and -M 0 are clamped to 10000 and 1, as the Log setting line shows, and -g sends the
    // log to its own directory.
    pid_t pid = agent.Start({"-n", "-v", "2", "-P", "1", "-f", ini, "-g", logdir, "-q", "0", "-M", "0"});
    std::string log = agent.LogFile(logdir);
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done")) << agent.Err(pid);
    // -v 2 alone would hide levels 2 to 6; the ini file's debug_level=7 (mask 0x7f) shows them.
    EXPECT_TRUE(HasLine(log, "[kz_am/5] | [MAIN] send event 0x00119016 to 0x00119000 ok"));
    EXPECT_TRUE(HasLine(log, "[kz_am/6] | Log setting: 1MB*5, queue size =10000 | "));
    EXPECT_TRUE(HasLine(log, "qaxd_rthook_support=0, qaxd_thread_pool_mode=2 | "));
    // Settings the ini file leaves alone keep their defaults, so the file pool stays at 8.
    EXPECT_TRUE(HasLine(log, "qaxd_sync_process_tp_cnt=3, qaxd_sync_file_tp_cnt=8, qaxd_async_common_tp_cnt=5 | "));
    // The default log file holds no start-up line, so the log went only to the -g directory.
    EXPECT_FALSE(HasLine(agent.LogFile(), "Log setting")); // the log directory was used
    // SIGINT ends the worker with status 0, as SIGTERM does.
    kill(pid, SIGINT);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);
}

TEST(WorkerProcess, StartupFailuresEndWithStatusOne)
{
    AgentRoot agent("fail");
    // No feature-set mapping.
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 1);
    EXPECT_TRUE(HasLine(agent.LogFile(), "Decrypt file feature_set_mapping.cfg failed"));
    EXPECT_FALSE(HasLine(agent.LogFile(), "Change QAXD state ready done"));

    // A core module whose start fails.
    agent.InstallFake("fake_disp_0x119000");
    // Each mapping line gives the kind, library, module ID and an option for the fake; start_rc=5
    // makes the module's start fail.
    agent.WriteMapping({"CORE:fake_disp_0x119000.so:119000:start_rc=5"});
    pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 1);
    EXPECT_TRUE(HasLine(agent.LogFile(), "[kz_am/2] | Start plugins failed, abort | "));

    // A core module whose init fails.
    agent.WriteMapping({"CORE:fake_disp_0x119000.so:119000:init=fail"});
    pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 1);
    EXPECT_TRUE(HasLine(agent.LogFile(), "[kz_am/2] | Init plugins failed, abort | "));
}

TEST(WorkerProcess, CommandLineThatEndsAtOnce)
{
    AgentRoot agent("cmdline");
    KzWriteFile(agent.root + "/plain", "x");
    // status is the exit code; out and err are text that standard output and standard error must
    // contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, "Options(default)\n  -h              print help\n", ""},
        {{"-n", "-x"}, 0, "  -F              enable FIPS mode.\n", "invalid option -- 'x'"},
        {{"-d", agent.root + "/plain/sub"}, 1, "fail to write directory " + agent.root + "/plain/sub, exit.\n", ""},
        {{"-s", "x"}, 0, "Restart reason (0) count:", ""},
    };
    for (const auto &c : cases) {
        // The last argument tells the cases apart in failure messages.
        SCOPED_TRACE(c.args.back());
        pid_t pid = agent.Start(c.args);
        EXPECT_EQ(ExitCode(agent.Wait(pid)), c.status);
        EXPECT_NE(agent.Out(pid).find(c.out), std::string::npos) << agent.Out(pid);
        // An empty err is found in any text, so only the "-n -x" case really checks standard
        // error.
        EXPECT_NE(agent.Err(pid).find(c.err), std::string::npos) << agent.Err(pid);
    }
}

TEST(WorkerProcess, InitScriptRunsWithStopAllOnlyWithHooks)
{
    // Quotes, blanks and shell syntax in the agent's path stay inside one shell word.
    AgentRoot agent("it's a $(root);`x`");
    agent.StandardModules();
    // The script appends each of its arguments, followed by "|", to init.calls beside itself.
    agent.WriteScript("kz_am.init", "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/init.calls\"\n");
    std::string calls = agent.bin_dir + "init.calls";

    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    ASSERT_TRUE(WaitForLine(agent.LogFile(), "Change QAXD state ready done")) << agent.Err(pid);
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);
    // Without -R the script never runs, so the file is never created.
    EXPECT_NE(access(calls.c_str(), F_OK), 0);

    // With -R hook support is on, and the script runs once with the single argument stopAll.
    pid = agent.Start({"-n", "-v", "7", "-P", "1", "-R"});
    // The log file keeps the first run's lines, so this waits for the second ready line.
    ASSERT_TRUE(WaitForLine(agent.LogFile(), "Change QAXD state ready done", 2)) << agent.Err(pid);
    EXPECT_EQ(KzReadFile(calls), "stopAll|");
    EXPECT_TRUE(HasLine(agent.LogFile(), "qaxd_rthook_support=1"));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);
}

TEST(WorkerProcess, OpensslConfigurationFromTheLibraryDirectory)
{
    AgentRoot agent("ossl");
    agent.StandardModules();
    // Without openssl-default.cnf only a line is logged.
    pid_t pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    ASSERT_TRUE(WaitForLine(agent.LogFile(), "Change QAXD state ready done")) << agent.Err(pid);
    // A missing configuration only logs this line, and start-up goes on.
    EXPECT_TRUE(HasLine(agent.LogFile(), "[kz_am/2] | [OSSL] OSSL_LIB_CTX_load_config(" + agent.lib_dir +
                                             "openssl-default.cnf) failed | "));
    // Without the configuration the base provider is not available.
    EXPECT_TRUE(HasLine(agent.LogFile(), "[OSSL] OSSL_PROVIDER_available(base)=0 | "));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);

    // A configuration there is loaded: it activates the base provider as well.
    KzWriteFile(agent.lib_dir + "openssl-default.cnf", "openssl_conf = openssl_init\n"
                                                       "[openssl_init]\nproviders = provider_sect\n"
                                                       "[provider_sect]\ndefault = default_sect\nbase = base_sect\n"
                                                       "[default_sect]\nactivate = 1\n[base_sect]\nactivate = 1\n");
    // The log is removed so that lines from the earlier run cannot match.
    unlink(agent.LogFile().c_str());
    pid = agent.Start({"-n", "-v", "7", "-P", "1"});
    ASSERT_TRUE(WaitForLine(agent.LogFile(), "Change QAXD state ready done")) << agent.Err(pid);
    // The configuration loaded, so no failure line is logged.
    EXPECT_FALSE(HasLine(agent.LogFile(), "OSSL_LIB_CTX_load_config"));
    EXPECT_TRUE(HasLine(agent.LogFile(), "[OSSL] OSSL_PROVIDER_available(base)=1 | "));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 0);

    // FIPS: its configuration is looked for; this system has no FIPS provider, so the
    // encrypted mapping cannot be read and start-up ends.
    unlink(agent.LogFile().c_str());
    // -F makes the worker look for openssl-fips.cnf instead.
    pid = agent.Start({"-n", "-v", "7", "-P", "1", "-F"});
    EXPECT_EQ(ExitCode(agent.Wait(pid)), 1);
    EXPECT_TRUE(
        HasLine(agent.LogFile(), "[OSSL] OSSL_LIB_CTX_load_config(" + agent.lib_dir + "openssl-fips.cnf) failed"));
    EXPECT_TRUE(HasLine(agent.LogFile(), "[kz_am/2] | [OSSL] fips_mode=1 | "));
    EXPECT_TRUE(HasLine(agent.LogFile(), "[OSSL] OSSL_PROVIDER_available(fips)=0 | "));
}

} // namespace
