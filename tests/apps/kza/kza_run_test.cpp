// Run modes with the real program: the Lua host in the foreground, background mode with
// its pid file and restart monitor, FIPS set-up; and the monitor's restart rules in-process
// with a clock seam.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "kza_test_util.h"

namespace {

// A raw status that is not a normal exit maps to -1000 minus the status, so WaitOrphan's -1 gives
// -999 and a SIGSEGV death (status 11) gives -1011; neither can equal a real exit code from 0 to
// 255.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Pid file of the background launcher under the test root.
std::string PidFile(const std::string &app = "kzatest") { return KzTestRoot() + "/var/run/" + app + ".pid"; }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// 0 stands for "no pid": std::stol throws when the content does not begin with a number, and that
// case is caught.
pid_t ReadPid(const std::string &path)
{
    try {
        return static_cast<pid_t>(std::stol(KzReadFile(path)));
    } catch (const std::exception &) {
        return 0;
    }
}

// The child's process ID from the journal line "start <n> pid <pid>".
pid_t ChildPid(const KzaAgent &a, int start)
{
    std::string j = a.Journal();
    // The space after the start number keeps start 1 from matching "start 10 pid".
    std::string key = "start " + std::to_string(start) + " pid ";
    size_t at = j.find(key);
    // std::stol reads only the digits after the key, stopping at the journal line's newline.
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(j.substr(at + key.size())));
}

bool Has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Descendants whose parents end are handed to this test process, so it can wait for the
// monitor and see its exit status.
void BecomeSubreaper() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Waits for an orphaned descendant; its raw status, or -1. Every ended child is reaped
// (the intermediate processes of the daemon start end here too), the one waited for
// among them. Until its parent in the daemon start has ended it is not this process's
// child yet: waiting goes on while it lives.
int WaitOrphan(pid_t pid, int timeoutMs = 60000)
{
    // Stays -1 when the process vanished without being reaped here.
    int status = -1;
    bool ok = WaitFor(
        [&] {
            int st = 0;
            pid_t w;
            // Reaps every ended child without blocking, so the intermediate processes of the
            // daemon start do not stay zombies.
            while ((w = waitpid(-1, &st, WNOHANG)) > 0)
                if (w == pid) {
                    status = st;
                    return true;
                }
            // While the process lives but is not yet this process's child, kill succeeds and
            // waiting goes on; ESRCH means it ended and was reaped elsewhere.
            return kill(pid, 0) != 0 && errno == ESRCH; // gone, reaped elsewhere
        },
        timeoutMs);
    // A timeout also gives -1.
    return ok ? status : -1;
}

// Starts the launcher in background mode and finds the monitor's pid in the pid file; the
// destructor stops whatever is still running and removes the file.
struct Background {
    KzaAgent &a;
    pid_t monitor = 0;
    // Log position taken before the start, so Log() shows only this run's lines.
    size_t mark = 0;
    explicit Background(KzaAgent &agent, std::vector<std::string> extra = {}) : a(agent)
    {
        mark = LogMark();
        // A pid left by an earlier run must not be taken for the new monitor.
        pid_t stale = ReadPid(PidFile());
        std::vector<std::string> args = {"-w", a.work, "-b", "-t", "Appl"};
        args.insert(args.end(), extra.begin(), extra.end());
        KzaProc p = StartKza(a, args);
        // The launcher that was started here ends with 0 once the background process is on its
        // own.
        EXPECT_EQ(ExitCode(p.Wait()), 0);
        // Reads the file until it holds a pid different from the stale one.
        EXPECT_TRUE(WaitFor([&] { return ReadPid(PidFile()) != 0 && ReadPid(PidFile()) != stale; }));
        // After a timeout this may still be 0 or the stale pid.
        monitor = ReadPid(PidFile());
    }
    ~Background()
    {
        // Only a monitor still running is stopped.
        if (monitor > 0 && !ProcessGone(monitor)) {
            kill(monitor, SIGTERM);
            // Releases a "shutdown" held by the control file, so the child can end and the monitor
            // after it.
            a.Go("shutdown");
            WaitOrphan(monitor);
        }
        // The file is removed in every case, so the next Background does not take it as a running
        // instance.
        unlink(PidFile().c_str());
    }
    std::string Log() const { return LogSince(mark); }
};

} // namespace

// --- foreground ---------------------------------------------------------------------------

TEST(KzaForeground, MethodOrderArgumentsSettingsAndInstallBeforeInit)
{
    KzaAgent a;
    // With -i the package is installed before init, which the journal line "installed from the
    // package" shows.
    MakePackage(a.bin + "/p-AM-1.kzp", {"file:installed.txt=from the package"});
    KzaProc p = StartKza(a, {"-w", a.work, "-i", "-a", "kzatest", "-d", "x.y=1", "--", "x", "y"});
    ASSERT_EQ(ExitCode(p.Wait()), 0) << p.Err();
    std::string j = a.Journal();
    // Install, then init, main and shutdown, each once and in this order.
    EXPECT_TRUE(Has(j, "installed from the package\ninit 1\nmain 1\nshutdown 1\n")) << j;
    // Launcher options go to negative indexes counted back from arg[0]: the eight items before
    // "--", the executable included, are arg[-8] to arg[-1]; "--" itself is left out, arg[0] is
    // the application name, and x and y are arg[1] and arg[2].
    for (const std::string &line :
         {"arg[-8]=" + a.exe, std::string("arg[-7]=-w"), "arg[-6]=" + a.work, std::string("arg[-5]=-i"),
          std::string("arg[-4]=-a"), std::string("arg[-3]=kzatest"), std::string("arg[-2]=-d"),
          std::string("arg[-1]=x.y=1"), std::string("arg[0]=kzatest"), std::string("arg[1]=x"), std::string("arg[2]=y"),
          std::string("dom app.name=kzatest string"), std::string("dom app.background=nil nil"),
          std::string("dom kza.HeartbeatNow=true boolean"), std::string("dom app.fulldump=false boolean")})
        EXPECT_TRUE(Has(j, line + "\n")) << line << "\n" << j;
    // The start time differs on each run, so only the key is checked.
    EXPECT_TRUE(Has(j, "dom app.startTime=")) << j;
    EXPECT_FALSE(Has(j, "dom0 differs"));
    // No argument beyond the two given after "--".
    EXPECT_FALSE(Has(j, "arg[3]"));
}

TEST(KzaForeground, NonZeroStatusSkipsTheLaterMethods)
{
    struct Case {
        std::string control;
        int exit;
        std::string journalEnd;
        std::string err;
    } cases[] = {
        {"main=2\n", 2, "init 1\nmain 1\n", "\n"},
        {"init=5\n", 5, "init 1\n", "\n"},
        {"main=error\n", 2, "init 1\nmain 1\n", "scripted failure in main"},
        {"shutdown=7\n", 7, "init 1\nmain 1\nshutdown 1\n", "\n"},
        {"main=0\n", 0, "init 1\nmain 1\nshutdown 1\n", ""},
    };
    for (const Case &c : cases) {
        KzaAgent a;
        a.Control(c.control);
        KzaProc p = StartKza(a, {"-w", a.work});
        EXPECT_EQ(ExitCode(p.Wait()), c.exit) << c.control;
        std::string j = a.Journal();
        // Compares the tail of the journal; std::min keeps substr in range, so a journal shorter
        // than expected, e.g. "init 1\n" against the 14 characters of "init 1\nmain 1\n", is
        // compared whole and fails.
        EXPECT_EQ(j.substr(j.size() - std::min(j.size(), c.journalEnd.size())), c.journalEnd) << c.control << j;
        if (c.err.empty())
            EXPECT_EQ(p.Err(), "") << c.control;
        else
            EXPECT_TRUE(Has(p.Err(), c.err)) << c.control << p.Err();
    }
}

TEST(KzaForeground, ModulesWithoutMethodsAndModulesThatCannotLoad)
{
    struct Case {
        std::string module;
        int exit;
        std::string out, err;
    } cases[] = {
        {"return { main = function() print('mini main') return 0 end }", 0, "mini main\n", ""},
        {"return { main = function() return 'text' end }", 0, "", ""},
        {"return {}", 0, "", ""},
        {"return (", 2, "", "error loading module 'mini'"},
        {"error('cannot start')", 2, "", "cannot start"},
    };
    for (const Case &c : cases) {
        KzaAgent a;
        // The module comes from an extension package under kza_core, named after the application.
        MakePackage(a.bin + "/kza_core/mini.kze", {"file:mini.lua=" + c.module});
        KzaProc p = StartKza(a, {"-w", a.work, "-a", "mini"});
        EXPECT_EQ(ExitCode(p.Wait()), c.exit) << c.module << p.Err();
        EXPECT_EQ(p.Out(), c.out) << c.module;
        if (c.err.empty())
            EXPECT_EQ(p.Err(), "") << c.module;
        else
            EXPECT_TRUE(Has(p.Err(), c.err)) << c.module << p.Err();
    }
    // No module at all; an application name that would be code if formatted into a chunk
    // is only a module name.
    for (const std::string name : {"nothere", "x]]os.exit(9)--"}) {
        KzaAgent a;
        KzaProc p = StartKza(a, {"-w", a.work, "-a", name});
        // A missing module gives 2, not the 9 that os.exit(9) would give if the name were run as
        // code.
        EXPECT_EQ(ExitCode(p.Wait()), 2) << name;
        // The name appears unchanged in the message.
        EXPECT_TRUE(Has(p.Err(), "module '" + name + "' not found")) << p.Err();
    }
}

TEST(KzaForeground, SigtermStaysPendingAndSigintEndsAtOnce)
{
    {
        KzaAgent a;
        a.Control("main=wait\n");
        KzaProc p = StartKza(a, {"-w", a.work});
        // main is held by the control file; the journal shows it has started.
        ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 1\n"); }));
        ASSERT_EQ(kill(p.pid, SIGTERM), 0);
        // Pending for the process, taken by no thread.
        EXPECT_TRUE(WaitFor([&] {
            // The ShdPnd field of /proc status is a hex mask of signals pending for the whole
            // process; bit SIGTERM-1 (bit 14, 0x4000) is set while no thread has taken SIGTERM.
            std::string st = KzReadFile("/proc/" + std::to_string(p.pid) + "/status");
            size_t at = st.find("ShdPnd:\t");
            return at != std::string::npos &&
                   (std::stoull(st.substr(at + 8, 16), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
        }));
        // The pending SIGTERM has not ended the process.
        EXPECT_FALSE(ProcessGone(p.pid));
        // Once main is released, the script ends normally and still runs shutdown.
        a.Go("main");
        EXPECT_EQ(ExitCode(p.Wait()), 0) << a.Journal() << p.Err();
        EXPECT_TRUE(Has(a.Journal(), "main released 1\nshutdown 1\n")) << a.Journal();
    }
    {
        KzaAgent a;
        a.Control("main=wait\n");
        KzaProc p = StartKza(a, {"-w", a.work});
        ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 1\n"); }));
        // SIGINT ends the process at once with 0 and shutdown never runs.
        ASSERT_EQ(kill(p.pid, SIGINT), 0);
        EXPECT_EQ(ExitCode(p.Wait()), 0);
        EXPECT_FALSE(Has(a.Journal(), "shutdown")) << a.Journal();
    }
}

TEST(KzaForeground, UnitTestMode)
{
    KzaAgent a;
    std::string script = a.top + "/tests_a.lua";
    // Only functions whose names start with test run; testOne checks that unit-test mode is
    // visible in the domain.
    KzWriteFile(script, "return { testOne = function() assert(dom:get('app.mode.unittest')) end,\n"
                        "         testTwo = function() error('two failed') end,\n"
                        "         helper = function() error('not a test') end }\n");
    KzWriteFile(a.top + "/tests_b.lua", "return { testThree = function() end }\n");
    KzaProc p = StartKza(a, {"-w", a.work, "-u", script});
    // One failing test gives exit code 1.
    EXPECT_EQ(ExitCode(p.Wait()), 1);
    EXPECT_TRUE(Has(p.Out(), "OK testOne\nFAIL testTwo: ")) << p.Out();
    EXPECT_TRUE(Has(p.Out(), "kzaunit: 1 failure(s)\n"));
    // Holds only when "main" is absent: find then gives npos and substr keeps the whole journal,
    // while any "main" at position k shortens the right side.
    EXPECT_EQ(a.Journal(), a.Journal().substr(0, a.Journal().find("main"))) << "main must not run";
    EXPECT_FALSE(Has(a.Journal(), "shutdown"));
    // A wildcard reaches the module as it is; a script name is a value, never source text.
    KzaAgent b;
    KzWriteFile(b.top + "/t1.lua", "return { testA = function() end }\n");
    KzWriteFile(b.top + "/t2.lua", "return { testB = function() end }\n");
    // No shell runs here, so the pattern reaches the launcher unexpanded; t1 and t2 run in that
    // order.
    KzaProc q = StartKza(b, {"-w", b.work, "-u", b.top + "/t*.lua"});
    EXPECT_EQ(ExitCode(q.Wait()), 0) << q.Err();
    EXPECT_TRUE(Has(q.Out(), "OK testA\nOK testB\nkzaunit: 0 failure(s)\n")) << q.Out();
    // With no failures, shutdown runs; the first run, with a failure, had none.
    EXPECT_TRUE(Has(b.Journal(), "shutdown 1\n"));
    KzaAgent c;
    // A file name holding a quote and Lua code; exit 0 and its test's result show the name was
    // never run as code.
    std::string odd = c.top + "/x\"); os.exit(9) --.lua";
    KzWriteFile(odd, "return { testOdd = function() end }\n");
    KzaProc r = StartKza(c, {"-w", c.work, "-u", odd});
    EXPECT_EQ(ExitCode(r.Wait()), 0) << r.Err();
    EXPECT_TRUE(Has(r.Out(), "OK testOdd\n")) << r.Out();
}

TEST(KzaForeground, MainAgentEndsThroughTheMainLoop)
{
    // The main agent's exit code passes through, and shutdown runs only when it is 0.
    for (int code : {0, 2}) {
        KzaAgent a("kz_agent");
        a.Control("main=" + std::to_string(code) + "\n");
        KzaProc p = StartKza(a, {"-w", a.work, "-a", "kz_agent"});
        EXPECT_EQ(ExitCode(p.Wait()), code);
        EXPECT_EQ(Has(a.Journal(), "shutdown 1"), code == 0);
    }
}

TEST(KzaForeground, Fips)
{
    struct Case {
        std::string ini;
        // fipsSo writes a dummy library, fipsCnf a configuration that loads it, and defaultCnf
        // false removes the default OpenSSL configuration.
        bool fipsSo, fipsCnf, defaultCnf;
        int exit;
        std::string log;
    } cases[] = {
        {"FIPSMode=1\n", false, false, true, 1, "FIPS library doesn't exist"},
        {"FIPSMode=yes\n", true, false, true, 1, "FIPS configuration file doesn't exist"},
        {"FIPSMode=1\n", true, true, true, 1, "FIPS provider is not available"},
        {"FIPSMode=0\n", false, false, true, 0, "FIPS provider is not loaded"},
        {"FIPSMode=\n", false, false, true, 0, "FIPS provider is not loaded"},
        {"", false, false, false, 0, "Unable to load OpenSSL configuration file"},
    };
    for (const Case &c : cases) {
        KzaAgent a;
        // The work folder must exist before the ini file is written into it.
        KzMakeDirs(a.work);
        KzWriteFile(a.work + "/kz_agent.ini", c.ini);
        if (c.fipsSo)
            KzWriteFile(a.bin + "/lib/fips.so", "not a shared object");
        if (c.fipsCnf)
            KzWriteFile(a.bin + "/lib/openssl-fips.cnf",
                        "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n[provider_sect]\n"
                        "fips = fips_sect\n[fips_sect]\nactivate = 1\nmodule = " +
                            a.bin + "/lib/fips.so\n");
        if (!c.defaultCnf)
            unlink((a.bin + "/lib/openssl-default.cnf").c_str());
        size_t mark = LogMark();
        KzaProc p = StartKza(a, {"-w", a.work, "-t", "Appl"});
        EXPECT_EQ(ExitCode(p.Wait()), c.exit) << c.ini;
        std::string log = LogSince(mark);
        EXPECT_TRUE(Has(log, c.log)) << c.ini << log;
        // No case ever gets the provider loaded.
        EXPECT_FALSE(Has(log, "FIPS provider is loaded")) << c.ini;
        // init runs only when start-up set-up succeeded.
        EXPECT_EQ(Has(a.Journal(), "init 1"), c.exit == 0) << c.ini;
    }
}

// --- background ---------------------------------------------------------------------------

TEST(KzaBackground, PidFileSecondStartAndSigtermToTheMonitor)
{
    // Needed before the background start, so the monitor and the child are reparented here and can
    // be waited for.
    BecomeSubreaper();
    KzaAgent a;
    // The child is held in shutdown, so its end is decided by the test.
    a.Control("shutdown=wait\n");
    Background bg(a, {"--", "x"});
    ASSERT_GT(bg.monitor, 0);
    ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 1\n"); }));
    EXPECT_TRUE(Has(a.Journal(), "arg[1]=x\n"));
    EXPECT_TRUE(Has(a.Journal(), "dom app.background=true boolean\n"));
    // "--" does not appear among the arguments.
    EXPECT_TRUE(Has(a.Journal(), "arg[-1]=--\n") == false);

    // A second launcher refuses to start beside it.
    size_t mark = LogMark();
    // A second background start finds the live pid file, logs it and exits with 1.
    KzaProc second = StartKza(a, {"-w", a.work, "-b"});
    EXPECT_EQ(ExitCode(second.Wait()), 1);
    EXPECT_TRUE(Has(LogSince(mark), PidFile() + " present, exiting"));

    // SIGTERM: the pid file goes at once, the child runs "shutdown" (held), no new start.
    pid_t child = ChildPid(a, 1);
    // The first SIGTERM removes the pid file and asks the child to stop; the monitor waits for it.
    ASSERT_EQ(kill(bg.monitor, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !Exists(PidFile()); }));
    EXPECT_TRUE(WaitFor([&] { return Has(a.Journal(), "shutdown 1\n"); }));
    EXPECT_FALSE(ProcessGone(bg.monitor));
    // A second SIGTERM ends the monitor at once with 0, the child still in "shutdown".
    ASSERT_EQ(kill(bg.monitor, SIGTERM), 0);
    // The second SIGTERM ends the monitor with 0 while the child is still in shutdown.
    EXPECT_EQ(ExitCode(WaitOrphan(bg.monitor)), 0);
    EXPECT_FALSE(ProcessGone(child));
    a.Go("shutdown");
    // The child, now an orphan of this process, ends with 0 once released.
    EXPECT_EQ(ExitCode(WaitOrphan(child)), 0);
    EXPECT_TRUE(Has(a.Journal(), "shutdown released 1\n"));
    // No restart followed the SIGTERM.
    EXPECT_FALSE(Has(a.Journal(), "start 2"));
    // The monitor takes SIGTERM through sigwait.
    EXPECT_TRUE(Has(bg.Log(), "sigwait(): caught signal 15"));
}

// After an outside SIGTERM the monitor starts no new child: whatever the stopping child
// does (ends with a code, asks for a restart with 3, crashes), supervision ends.
TEST(KzaBackground, SigtermEndsTheMonitorWithTheChildsCode)
{
    BecomeSubreaper();
    struct Case {
        const char *control;
        int rc;
    } cases[] = {{"shutdown=4\n", 4}, {"shutdown=3\n", 3}, {"shutdown=crash\n", 0}};
    // The test init script records its runs in a ".journal" file; both its journal and ".exit"
    // files are cleared first.
    std::string init = KzTestRoot() + "/opt/kz_agent/SunOS.init";
    KzMakeDirs(KzTestRoot() + "/opt/kz_agent");
    KzWriteFile(init, KzReadFile(KzSourcePath("tests/tools/kzaapp/SunOS.init")), 0755);
    unlink((init + ".journal").c_str());
    unlink((init + ".exit").c_str());
    for (const Case &c : cases) {
        KzaAgent a;
        a.Control(c.control);
        Background bg(a);
        ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 1\n"); }));
        ASSERT_EQ(kill(bg.monitor, SIGTERM), 0);
        EXPECT_EQ(ExitCode(WaitOrphan(bg.monitor)), c.rc) << c.control;
        EXPECT_FALSE(Exists(PidFile()));
        EXPECT_FALSE(Has(a.Journal(), "start 2")) << c.control;
        EXPECT_FALSE(Exists(init + ".journal")) << c.control; // no "stopmod" while stopping
    }
    // The script is removed, so later tests do not find it.
    unlink(init.c_str());
    // A SIGTERM during the restart delay ends the monitor too.
    KzaAgent a;
    // The first two starts crash, so the monitor waits 2000 ms before the third start.
    a.Control("main@1=crash\nmain@2=crash\n");
    Background bg(a);
    // The SIGTERM arrives while the monitor sleeps before restart 2.
    ASSERT_TRUE(WaitFor([&] { return Has(bg.Log(), "Delaying 2000ms before restart 2"); }));
    ASSERT_EQ(kill(bg.monitor, SIGTERM), 0);
    EXPECT_EQ(ExitCode(WaitOrphan(bg.monitor)), 0);
    EXPECT_FALSE(Exists(PidFile()));
    EXPECT_FALSE(Has(a.Journal(), "start 3"));
}

TEST(KzaBackground, StalePidFileAndExitZeroEnds)
{
    BecomeSubreaper();
    KzaAgent a;
    // A pid that no process has: a child that was reaped.
    pid_t dead = fork();
    // The child exits at once and is reaped, so the pid in the file belongs to no running process.
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    KzMakeDirs(KzTestRoot() + "/var/run");
    KzWriteFile(PidFile(), std::to_string(dead) + "\n");
    Background bg(a);
    ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 1\n"); }));
    // The stale file is reported and replaced, not taken as a running instance.
    EXPECT_TRUE(
        Has(bg.Log(), PidFile() + " present (pid=" + std::to_string(dead) + "), but doesn't seem to be running."))
        << bg.Log();
    EXPECT_NE(bg.monitor, dead);
    // The child ends by itself with 0 (SIGTERM to it alone): supervision ends, pid file gone.
    ASSERT_EQ(kill(ChildPid(a, 1), SIGTERM), 0);
    EXPECT_EQ(ExitCode(WaitOrphan(bg.monitor)), 0);
    EXPECT_FALSE(Exists(PidFile()));
    // An exit with 0 ends supervision and removes the pid file.
    EXPECT_TRUE(Has(bg.Log(), "Child process exited with status 0 (exit 0)"));
}

TEST(KzaBackground, CrashAndInterruptAreRestartedAfterTheDelay)
{
    BecomeSubreaper();
    KzaAgent a;
    // Only the first start crashes, so the second runs normally.
    a.Control("main@1=crash\n");
    Background bg(a);
    ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 2\n"); }));
    std::string log = bg.Log();
    EXPECT_TRUE(Has(log, "Child process crashed with status ")) << log;
    EXPECT_TRUE(Has(log, "(signal 11: Segmentation fault)")) << log;
    // The first restart waits 1000 ms.
    EXPECT_TRUE(Has(log, "Delaying 1000ms before restart 1")) << log;
    // The crash leaves a dump named after the application in the diag folder.
    EXPECT_TRUE(Exists(KzTestRoot() + "/var/opt/kz_agent/diag/kzatest.mdmp"));
    // SIGINT to the supervised child: it dies of the signal and is started again.
    ASSERT_EQ(kill(ChildPid(a, 2), SIGINT), 0);
    ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 3\n"); }));
    log = bg.Log();
    // Raw status 2 is death by SIGINT, restarted like other signals.
    EXPECT_TRUE(Has(log, "Child process exited with status 2 (signal 2: Interrupt)")) << log;
    // The second restart within the window doubles the delay to 2000 ms.
    EXPECT_TRUE(Has(log, "Delaying 2000ms before restart 2")) << log;
    // No child ever reached shutdown; each one died instead.
    EXPECT_FALSE(Has(a.Journal(), "shutdown"));
    // Every child starts with nothing blocked but what its script thread blocks itself
    // (SIGINT and SIGTERM), not with the monitor's SIGCHLD block.
    for (int start : {1, 2, 3})
        EXPECT_TRUE(Has(a.Journal(), "sigblk " + std::to_string(start) + " 0000000000004002\n"))
            << start << a.Journal();
}

TEST(KzaBackground, ExitThreeRunsStopmodAndRestarts)
{
    BecomeSubreaper();
    std::string init = KzTestRoot() + "/opt/kz_agent/SunOS.init";
    KzMakeDirs(KzTestRoot() + "/opt/kz_agent");
    // The script's exit code comes from its ".exit" file: 0 by default, 2 when written.
    for (int scriptExit : {0, 2}) {
        // A fresh copy each round; ".journal" is cleared so only this round's run counts.
        KzWriteFile(init, KzReadFile(KzSourcePath("tests/tools/kzaapp/SunOS.init")), 0755);
        unlink((init + ".journal").c_str());
        if (scriptExit)
            KzWriteFile(init + ".exit", std::to_string(scriptExit));
        else
            unlink((init + ".exit").c_str());
        KzaAgent a;
        // The first start exits with 3, which asks for the stopmod script and a restart.
        a.Control("main@1=3\n");
        Background bg(a);
        ASSERT_TRUE(WaitFor([&] { return Has(a.Journal(), "main 2\n"); }));
        // The script ran exactly once, with the argument stopmod.
        EXPECT_EQ(KzReadFile(init + ".journal"), "stopmod\n");
        std::string log = bg.Log();
        // Raw status 768 is 3 << 8, an exit with code 3.
        EXPECT_TRUE(Has(log, "Child process exited with status 768 (exit 3)")) << log;
        if (scriptExit)
            EXPECT_TRUE(Has(log, "Error stopping driver: exited with status 2")) << log;
        else
            EXPECT_TRUE(Has(log, "Driver stopped using " + init)) << log;
        // "Driver stopped using" appears only when the script exits with 0; the restart happens
        // either way.
        EXPECT_EQ(Has(log, "Driver stopped using"), scriptExit == 0) << log;
    }
    unlink(init.c_str());
}

// --- restart rules, in-process with a clock seam -----------------------------------------

namespace {

// Runs the monitor's restart loop in-process with its clock, sleep and child start swapped for
// fakes that record delays and return scripted statuses.
struct FakeMonitor {
    // Fake clock in seconds; only the differences between readings matter.
    int64_t now = 1700000000;
    std::vector<int> delays;
    std::vector<int> statuses; // raw wait statuses, one per start; then exit 0
    // Seconds each start runs before its status is returned; missing entries run 0 seconds.
    std::vector<int> runSeconds;
    size_t started = 0;
    int Run()
    {
        Layout();
        MonitorClock &c = KzaMonitorClock();
        // Saved so the real functions come back after the run.
        MonitorClock saved = c;
        c.now = [this] { return now; };
        c.sleepMs = [this](int ms) {
            delays.push_back(ms);
            // Sleeping moves the clock by whole seconds only: 1500 ms adds 1.
            now += ms / 1000;
        };
        c.runChild = [this] {
            // Once the scripted statuses run out, a start returns 0, which ends the loop.
            int st = started < statuses.size() ? statuses[started] : 0;
            now += started < runSeconds.size() ? runSeconds[started] : 0;
            started++;
            return st;
        };
        // The rules run on a real KzaAppRun; only its clock functions are fake.
        int rc = app->app()->RunMonitor();
        c = saved;
        return rc;
    }
    void Layout()
    {
        std::string top = KzTempDir("monitor");
        KzMakeDirs(top + "/bin");
        // Arguments like a background start, with the executable under a fresh temporary bin
        // folder.
        app.reset(new KzaAppRun({top + "/bin/kza", "-w", top + "/work", "-b"}));
    }
    std::unique_ptr<KzaAppRun> app;
};

// A process killed by a signal without a core dump has the signal number as its raw status.
const int kSegv = SIGSEGV; // raw status of a child killed by SIGSEGV

} // namespace

TEST(KzaMonitorRules, CrashesAtOnceWaitLongerAndGiveUpAtTheNinthStart)
{
    FakeMonitor m;
    m.statuses.assign(20, kSegv);
    size_t mark = LogMark();
    // -1 means the monitor gave up.
    EXPECT_EQ(m.Run(), -1);
    EXPECT_EQ(m.started, 8u);
    // The delay doubles from 1000 ms; the clock moves only by the sleeps, 1+2+4+8+16+32+64 = 127
    // s, so all 8 starts fall within 512 s and the ninth is refused.
    EXPECT_EQ(m.delays, (std::vector<int> {1000, 2000, 4000, 8000, 16000, 32000, 64000}));
    std::string log = LogSince(mark);
    EXPECT_TRUE(Has(log, "Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"))
        << log;
    EXPECT_TRUE(Has(log, "Delaying 64000ms before restart 7"));
}

TEST(KzaMonitorRules, SlowCrashersAreNeverDelayed)
{
    FakeMonitor m;
    m.statuses.assign(30, kSegv);
    // Each run lasts 513 s, longer than the 512 s window, so no earlier start counts as recent and
    // no delay is asked for.
    m.runSeconds.assign(30, 513);
    // The 30 crashes are all restarted; the 31st start returns the default 0.
    EXPECT_EQ(m.Run(), 0); // the 31st start exits 0
    EXPECT_EQ(m.started, 31u);
    EXPECT_TRUE(m.delays.empty());
}

TEST(KzaMonitorRules, ExitCodesAndSignalsDecide)
{
    struct Case {
        std::vector<int> statuses;
        int rc;
        size_t starts;
    } cases[] = {
        {{0}, 0, 1},
        {{5 << 8}, 5, 1},
        {{3 << 8, 3 << 8, 0}, 0, 3},       // exit 3: restarted
        {{SIGTERM}, 0, 1},                 // death by SIGTERM ends supervision
        {{SIGTERM | 0x80}, 0, 1},          // with a core dump too
        {{SIGKILL, SIGHUP, 7 << 8}, 7, 3}, // other signals: restarted
        {{SIGABRT, SIGILL, 0}, 0, 3},
    };
    for (const Case &c : cases) {
        FakeMonitor m;
        m.statuses = c.statuses;
        // Runs of 600 s keep each start outside the 512 s window, so only the statuses decide.
        m.runSeconds.assign(c.statuses.size(), 600);
        EXPECT_EQ(m.Run(), c.rc);
        EXPECT_EQ(m.started, c.starts);
    }
    // No recent restarts, no delay; from one on, 1000 ms doubled per further restart, up to 64000
    // for 7.
    EXPECT_EQ(RestartRing::DelayMs(0), 0);
    EXPECT_EQ(RestartRing::DelayMs(1), 1000);
    EXPECT_EQ(RestartRing::DelayMs(7), 64000);
    RestartRing ring;
    // Eight starts, one per second from 1000 to 1007.
    for (int i = 0; i < 8; i++)
        ring.Record(1000 + i);
    // At 1007 all eight are less than 512 s old.
    EXPECT_EQ(ring.Recent(1007), 8);
    EXPECT_EQ(ring.Recent(1000 + 512), 7); // the first start is 512 s old: not within
    ring.Record(2000);                     // overwrites the oldest
    // After the overwrite the ring holds 1001 to 1007 and 2000; at 2000 only 2000 is within 512 s.
    EXPECT_EQ(ring.Recent(2000), 1);
}
