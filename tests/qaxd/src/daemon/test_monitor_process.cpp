// The daemon in daemon mode: the monitor process, its pid file, the clean-up script, the
// restarts of the worker and the end of supervision.
#include "daemon_test_util.h"
#include "kz_test_env.h"
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string Hex(pid_t pid)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%X", static_cast<unsigned>(pid));
    return buf;
}

// A supervised agent; the root's name has a quote and a blank, so the clean-up script's
// command line must quote them.
class Supervised : public ::testing::Test {
protected:
    Supervised() : agent("it's supervised") {}

    void SetUp() override
    {
        agent.WriteScript("kz_am.cleanup", "echo run >> \"$(dirname \"$0\")/cleanup.runs\"\n");
        log = agent.LogFile();
    }

    // Starts the daemon; the caller returns at once and the monitor stays.
    pid_t StartDaemon()
    {
        pid_t caller = agent.Start({"-v", "7", "-P", "1"});
        EXPECT_EQ(ExitCode(agent.Wait(caller)), 0) << agent.Err(caller);
        // The pid file names the monitor once it is one of this agent's processes (a stale
        // file is replaced).
        pid_t monitor = 0;
        bool up = WaitUntil([&] {
            monitor = ReadPidFile(agent.PidFile());
            for (pid_t p : agent.Running())
                if (p == monitor)
                    return true;
            return false;
        });
        EXPECT_TRUE(up);
        return up ? monitor : -1;
    }

    int CleanupRuns() const { return static_cast<int>(ReadLines(agent.bin_dir + "cleanup.runs").size()); }

    bool WaitAllGone(std::chrono::milliseconds limit = 60s)
    {
        return WaitUntil([&] { return agent.Running().empty(); }, limit);
    }

    AgentRoot agent;
    std::string log;
};

TEST_F(Supervised, RunsTheWorkerRefusesASecondStartAndEndsOnSigterm)
{
    agent.StandardModules();
    pid_t monitor = StartDaemon();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done"));
    auto workers = WorkerPids(log);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].second, monitor);
    EXPECT_TRUE(Alive(workers[0].first));
    EXPECT_EQ(CleanupRuns(), 1);
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | No pidfile found | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] do restart trashing control 0. | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] fork child process " + Hex(workers[0].first) + ":" + Hex(monitor) +
                                 ":" + Hex(monitor) + " is_running:1 | "));
    EXPECT_NE(KzReadFile(agent.work_dir + "modules.dmp").find("[STARTED] MID=0x00119000"), std::string::npos);

    // A second daemon finds the running one and leaves, however its path is spelt.
    const std::string running =
        "[kz_am-M/2] | Error: " + agent.PidFile() + " (" + std::to_string(monitor) + ") is running. | ";
    for (const std::string &program : {agent.Qaxd(), std::string("./qaxd")}) {
        SCOPED_TRACE(program);
        int before = CountLines(log, running);
        pid_t second = agent.Start({"-v", "7", "-P", "1"}, {}, agent.bin_dir, program);
        EXPECT_EQ(ExitCode(agent.Wait(second)), 1);
        EXPECT_EQ(CountLines(log, running), before + 1);
        EXPECT_EQ(ReadPidFile(agent.PidFile()), monitor);
        EXPECT_TRUE(Alive(monitor));
    }
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | Process " + std::to_string(monitor) + " is kz_am | "));
    EXPECT_EQ(CountLines(log, "[kz_am-M/2] | another kz_am process is already running, exiting | "), 2);
    EXPECT_EQ(WorkerPids(log).size(), 1u);

    // SIGUSR1 to the monitor reaches the worker.
    kill(monitor, SIGUSR1);
    ASSERT_TRUE(WaitForLine(log, "debug_level changed: 7->8"));
    EXPECT_TRUE(WaitForLine(log, "[kz_am-M/4] | [DAEMON] pass_signal: 10 to child | "));

    kill(monitor, SIGTERM);
    ASSERT_TRUE(WaitAllGone());
    std::vector<std::string> lines = ReadLines(log);
    int term = LineIndex(lines, "[kz_am-M/2] | [DAEMON] signal:15 doing " + Hex(monitor) + "/" + Hex(monitor) + "/");
    int exit_event = LineIndex(lines, "[kz_am/2] | event is received. exit application | ");
    int exited = LineIndex(lines, "[kz_am-M/2] | [DAEMON] Child process exited with status 0 | ");
    int end =
        LineIndex(lines, "[kz_am-M/2] | Monitor process " + std::to_string(monitor) + "(" + Hex(monitor) + ") end. | ");
    int removed = LineIndex(lines, "[kz_am-M/2] | Pid " + Hex(monitor) + "/" + Hex(monitor) + " delete pid file. | ");
    EXPECT_GE(term, 0);
    EXPECT_GE(exit_event, 0);
    EXPECT_GT(exited, exit_event);
    EXPECT_GT(end, exited);
    EXPECT_GT(removed, end);
    EXPECT_NE(access(agent.PidFile().c_str(), F_OK), 0);
    EXPECT_EQ(CleanupRuns(), 1);
    EXPECT_EQ(WorkerPids(log).size(), 1u);
}

TEST_F(Supervised, CrashedWorkerIsRestartedAndForceKillEndsSupervision)
{
    agent.StandardModules();
    pid_t monitor = StartDaemon();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done"));
    pid_t first = WorkerPids(log).at(0).first;

    // The crash handler aborts: the monitor sees SIGABRT, waits 1 s and starts a new worker.
    kill(first, SIGSEGV);
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done", 2));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Child process terminated by signal: 6 | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Delaying 1000ms before restart 1 | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] do restart trashing control 1. | "));
    auto workers = WorkerPids(log);
    ASSERT_EQ(workers.size(), 2u);
    pid_t second = workers[1].first;
    EXPECT_NE(second, first);
    EXPECT_EQ(workers[1].second, monitor);
    EXPECT_EQ(CleanupRuns(), 2);
    EXPECT_EQ(ReadPidFile(agent.PidFile()), monitor);

    // SIGKILL is taken as an order: no restart.
    kill(second, SIGKILL);
    ASSERT_TRUE(WaitAllGone());
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Child process terminated by force kill | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | Monitor process " + std::to_string(monitor) + "("));
    EXPECT_NE(access(agent.PidFile().c_str(), F_OK), 0);
    EXPECT_EQ(WorkerPids(log).size(), 2u);
    EXPECT_EQ(CleanupRuns(), 2);
}

TEST_F(Supervised, RestartReasonRestartsAndAnOrderlyExitEnds)
{
    std::string fifo = agent.root + "/control.fifo";
    agent.StandardModules("control=" + fifo);
    pid_t monitor = StartDaemon();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done"));

    // A thread-pool mode change makes the worker store restart reason 3 and end.
    ASSERT_TRUE(WriteControl(fifo, "send 100400:100403:async"));
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done", 2));
    EXPECT_TRUE(HasLine(log, "[kz_am/2] | Change thread pool mode, exit application | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Restart child process due to Change Thread Pool detected | "));
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Delaying 1000ms before restart 1 | "));
    EXPECT_EQ(WorkerPids(log).size(), 2u);

    // The core exit event from a module: an orderly end without a reason ends the monitor.
    ASSERT_TRUE(WriteControl(fifo, "exit"));
    ASSERT_TRUE(WaitAllGone());
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | Monitor process " + std::to_string(monitor) + "("));
    EXPECT_EQ(WorkerPids(log).size(), 2u);
    EXPECT_NE(access(agent.PidFile().c_str(), F_OK), 0);

    // The counter stays in the states file after the monitor ended.
    pid_t tool = agent.Start({"-s", "x"});
    EXPECT_EQ(ExitCode(agent.Wait(tool)), 0);
    EXPECT_NE(agent.Out(tool).find("\tChange thread pool mode: 1\n"), std::string::npos) << agent.Out(tool);
}

TEST_F(Supervised, StalePidFilesAreReplaced)
{
    agent.StandardModules();
    // No process ever has the number pid_max (pids stay below it); a pid of a process that
    // just ended could be handed out again while the test runs on a busy machine.
    pid_t dead = static_cast<pid_t>(std::stol(KzReadFile("/proc/sys/kernel/pid_max")));
    ASSERT_GT(dead, 1);
    // Another program of the agent, alive (the launcher, say).
    std::string other = agent.bin_dir + "kz_launcher";
    KzWriteFile(other, KzReadFile("/bin/sleep"), 0755);
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        execl(other.c_str(), other.c_str(), "300", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper {launcher};
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        // A live process that is not the daemon.
        {std::to_string(getpid()) + "\n",
         {"Process " + std::to_string(getpid()) + " not running, r_code= 0 | ",
          "(" + std::to_string(getpid()) + ") is not running, and delete the file. | "}},
        {std::to_string(launcher) + "\n",
         {"Process " + std::to_string(launcher) + " not running, r_code= 0 | ",
          "(" + std::to_string(launcher) + ") is not running, and delete the file. | "}},
        {std::to_string(dead) + "\n",
         {"Process " + std::to_string(dead) + " not running, r_code= -1 | ",
          "(" + std::to_string(dead) + ") is not running, and delete the file. | "}},
        {"garbage\n", {"[kz_am-M/2] | Could not read pid from pidfile " + agent.PidFile() + " | "}},
        // Process group numbers are no pids.
        {"0\n", {"[kz_am-M/2] | Could not read pid from pidfile "}},
        {"-1\n", {"[kz_am-M/2] | Could not read pid from pidfile "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        unlink(log.c_str());
        KzWriteFile(agent.PidFile(), c.content);
        pid_t monitor = StartDaemon();
        ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done"));
        EXPECT_NE(monitor, getpid());
        EXPECT_EQ(KzReadFile(agent.PidFile()), std::to_string(monitor) + "\n");
        EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | Error: " + agent.PidFile() +
                                     " present, kz_am is probably already running. | "));
        for (const auto &l : c.lines)
            EXPECT_TRUE(HasLine(log, l)) << l;
        kill(monitor, SIGTERM);
        ASSERT_TRUE(WaitAllGone());
        EXPECT_NE(access(agent.PidFile().c_str(), F_OK), 0);
    }
}

TEST_F(Supervised, WorkerLeavesWhenTheMonitorIsGone)
{
    agent.StandardModules();
    pid_t monitor = StartDaemon();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done"));
    pid_t worker = WorkerPids(log).at(0).first;
    kill(monitor, SIGKILL);
    // Noticed at the next pass of the main loop, at most 10 s later.
    ASSERT_TRUE(WaitAllGone(70s));
    EXPECT_TRUE(HasLine(log, "[kz_am/3] | ppid 1 != " + Hex(monitor) + " exit, and pid " + Hex(worker) +
                                 " break mainloop | ") ||
                HasLine(log, " != " + Hex(monitor) + " exit, and pid " + Hex(worker) + " break mainloop | "));
    EXPECT_TRUE(HasLine(log, "[kz_am/6] | end | "));
}

TEST_F(Supervised, WorkerThatFailsToStartEndsTheMonitor)
{
    // No feature-set mapping: the worker ends with status 1 and no restart reason. (All of
    // it may be over before the pid file could be looked at.)
    pid_t caller = agent.Start({"-v", "7", "-P", "1"});
    EXPECT_EQ(ExitCode(agent.Wait(caller)), 0);
    ASSERT_TRUE(WaitForLine(log, "[kz_am-M/2] | Monitor process "));
    ASSERT_TRUE(WaitAllGone());
    EXPECT_TRUE(HasLine(log, "[kz_am-M/2] | [DAEMON] Child process exited with status 256 | "));
    EXPECT_TRUE(HasLine(log, "delete pid file. | "));
    EXPECT_EQ(WorkerPids(log).size(), 1u);
    EXPECT_EQ(CleanupRuns(), 1);
    EXPECT_NE(access(agent.PidFile().c_str(), F_OK), 0);
}

} // namespace
