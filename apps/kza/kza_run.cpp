// Run modes of the launcher: OpenSSL providers, the foreground run path, and background
// mode (pid file, daemon forks, restart monitor).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "kza.h"
#include "kza_script.h"

namespace {

// For the monitor's SIGTERM handler: set before it is installed, read only in it.
char g_pidPath[4096];
// The monitor's own pid, so the SIGTERM handler can tell its own group-wide signal from an outside
// one.
volatile pid_t g_monitorPid = 0;
// Counts outside SIGTERMs: the first stops supervision, and a second one ends the monitor at once.
volatile sig_atomic_t g_termCount = 0;
// Read by the monitor loop and by DefaultSleepMs; once set, it is never cleared.
volatile sig_atomic_t g_stop = 0;

wxString SslError()
{
    // Only the oldest queued error is reported; ERR_clear_error then drops the rest of the queue.
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "no OpenSSL error queued";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return wxString::FromUTF8(buf);
}

void RemovePidFile()
{
    // unlink is allowed in a signal handler; an empty path means no pid file was set.
    if (g_pidPath[0])
        (void)unlink(g_pidPath);
}

// Only calls that are safe in a signal handler.
void MonitorSigtermHandler(int, siginfo_t *info, void *)
{
    // kill(0, SIGTERM) also reaches the monitor itself. That signal is ignored here because the
    // handler's mask keeps it pending until the first call has returned.
    if (info && info->si_pid == g_monitorPid)
        return; // our own group-wide SIGTERM
    if (g_termCount == 0) {
        g_termCount = 1;
        g_stop = 1;
        RemovePidFile();
        (void)kill(0, SIGTERM);
        return;
    }
    (void)kill(0, SIGTERM);
    _exit(0);
}

void DefaultSleepMs(int ms)
{
    // For example, 1500 ms becomes 1 second and 500000000 nanoseconds. After an interruption,
    // nanosleep leaves the time still remaining in ts.
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An outside SIGTERM ends the delay: the monitor then starts no new child.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {}
}

const char *SignalText(int sig)
{
    // sigdescr_np returns null for a number with no description.
    const char *text = sigdescr_np(sig);
    return text ? text : "Unknown Signal";
}

// The child of the monitor: SIGTERM at its default and nothing blocked, whatever the
// monitor had in place, before it takes the run path.
void ResetChildSignals()
{
    // sa_handler SIG_DFL restores the default action for SIGTERM in the child.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(SIGTERM, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe): single-threaded child
}

} // namespace

// --- restart rules --------------------------------------------------------------------------

int RestartRing::Recent(int64_t now) const
{
    // Zero-filled slots count only when now is below 512, so with real clock values a fresh ring
    // reports 0.
    int n = 0;
    for (int64_t t : m_times)
        if (t > now - kWindow)
            n++;
    return n;
}

// Doubles per recent start: n = 1 gives 1000 ms, n = 3 gives 4000 ms and n = 7 gives 64000 ms.
int RestartRing::DelayMs(int n) { return n > 0 ? (1 << (n - 1)) * 1000 : 0; }

void RestartRing::Record(int64_t now)
{
    // Overwrites the oldest of the eight slots, round-robin.
    m_times[m_index] = now;
    m_index = (m_index + 1) % kSize;
}

MonitorClock &KzaMonitorClock()
{
    // By default the clock is time(), the delay is DefaultSleepMs, and runChild is null, so the
    // monitor forks real children.
    static MonitorClock clock {[] { return static_cast<int64_t>(time(nullptr)); }, DefaultSleepMs, nullptr};
    return clock;
}

// --- OnRun ------------------------------------------------------------------------------------

int CAgentApp::OnRun()
{
    if (!SetupProviders())
        return 1;
    if (!m_background) {
        // A foreground run lets messages of any level through.
        wxLog::SetLogLevel(static_cast<wxLogLevel>(10000));
        return RunPath();
    }
    return RunBackground();
}

bool CAgentApp::SetupProviders()
{
    wxString lib = m_dom->Get("app.path.lib");
    (void)OSSL_PROVIDER_set_default_search_path(nullptr, lib.utf8_str());
    wxString mode = m_dom->Get("app.fipsmode");
    // Any value other than empty or "0" (compared case-insensitively) selects FIPS.
    if (!mode.empty() && !mode.IsSameAs("0", false)) {
        wxString fips = lib + "/fips.so";
        wxString cnf = lib + "/openssl-fips.cnf";
        if (!wxFileExists(fips)) {
            wxLogError("FIPS library doesn't exist");
            return false;
        }
        if (!wxFileExists(cnf)) {
            wxLogError("FIPS configuration file doesn't exist");
            return false;
        }
        // Each step is checked: the agent must never run without the FIPS provider it was
        // told to use.
        if (OSSL_LIB_CTX_load_config(nullptr, cnf.utf8_str()) != 1) {
            wxLogError("Unable to load FIPS configuration file %s: %s", cnf, SslError());
            return false;
        }
        if (EVP_default_properties_enable_fips(nullptr, 1) != 1 || OSSL_PROVIDER_available(nullptr, "fips") != 1) {
            wxLogError("FIPS provider is not available: %s", SslError());
            return false;
        }
        KZA_TRACE("Appl", "FIPS provider is loaded");
        return true;
    }
    wxString cnf = lib + "/openssl-default.cnf";
    // The default configuration is optional: a failed load only warns, and the run goes on.
    if (OSSL_LIB_CTX_load_config(nullptr, cnf.utf8_str()) != 1)
        wxLogWarning("Unable to load OpenSSL configuration file %s: %s", cnf, SslError());
    KZA_TRACE("Appl", "FIPS provider is not loaded");
    return true;
}

int CAgentApp::RunPath()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto *thread = new CScriptThread();
    thread->SetDom(m_dom);
    int status = 1;
    // If the script thread fails to start, the event loop never runs and the status stays 1.
    if (thread->start(50, true, 0))
        status = wxAppConsole::OnRun();
    thread->requestExit();
    thread->join();
    delete thread;
    ShutdownLibraries();
    // The framework's state is not torn down: the status is all that leaves the process.
    (void)fflush(nullptr);
    // RunPath never returns; both the foreground run and a monitor child end here.
    _exit(status);
}

int CAgentApp::RunBackground()
{
    // The pid file is named after the display name ("app.log.name") under the rooted /var/run.
    m_pidFile = wxString::FromUTF8(KzaCore::RootedPath("/var/run/").c_str()) + m_dom->Get("app.log.name") + ".pid";
    pid_t pid = KzaCore::ReadPidFile(m_pidFile);
    if (pid != 0) {
        // Any result other than ESRCH, EPERM for example, means a process may exist, so the
        // launcher refuses to start.
        if (kill(pid, 0) == 0 || errno != ESRCH) {
            wxLogError("%.128s present, exiting", m_pidFile);
            return 1;
        }
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile, static_cast<int>(pid));
    }
    (void)fflush(nullptr);
    pid = fork();
    if (pid < 0) {
        wxLogError("Unable to fork: %s", KzaCore::ErrorText(errno));
        return -1;
    }
    if (pid > 0)
        _exit(0);
    (void)setsid();
    if (chdir(m_dom->Get("app.path.work").utf8_str()) != 0) {
        // Not needed: every path the agent uses is absolute.
    }
    pid = fork();
    if (pid < 0) {
        wxLogError("Unable to do 2nd fork: %s", KzaCore::ErrorText(errno));
        return -1;
    }
    if (pid > 0)
        _exit(0);
    // dup2 gives descriptors 0 to 2 without the close-on-exec flag. When open returned one of
    // them, it is kept rather than closed.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, 0);
        (void)dup2(null, 1);
        (void)dup2(null, 2);
        if (null > 2)
            close(null);
    }
    // The pid file is written after both forks, by the process that becomes the monitor.
    if (!KzaCore::WritePidFile(m_pidFile))
        wxLogError("Unable to write %s: %s", m_pidFile, KzaCore::ErrorText(errno));
    return RunMonitor();
}

int CAgentApp::RunMonitor()
{
    std::string pidPath(m_pidFile.utf8_str());
    (void)snprintf(g_pidPath, sizeof g_pidPath, "%s", pidPath.c_str());
    g_monitorPid = getpid();
    MonitorClock &clock = KzaMonitorClock();
    RestartRing ring;
    int lastCode = 0;
    // Once for all children (each child resets both in ResetChildSignals); a test's
    // runChild seam leaves the test process's signals alone.
    if (!clock.runChild) {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        (void)sigprocmask(SIG_BLOCK, &chld, nullptr); // NOLINT(concurrency-mt-unsafe): single-threaded
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = MonitorSigtermHandler;
        sigemptyset(&sa.sa_mask);
        // SIGTERM stays blocked while the handler runs, so the handler never nests inside itself.
        sigaddset(&sa.sa_mask, SIGTERM);
        sa.sa_flags = SA_SIGINFO;
        (void)sigaction(SIGTERM, &sa, nullptr);
    }
    for (;;) {
        int64_t now = clock.now();
        int n = ring.Recent(now);
        // Eight recorded starts within 512 seconds is the most the ring can hold, and it ends
        // supervision.
        if (n > RestartRing::kSize - 1) {
            wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
                       RestartRing::kWindow);
            RemovePidFile();
            return -1;
        }
        if (n > 0) {
            int delay = RestartRing::DelayMs(n);
            wxLogVerbose("Delaying %dms before restart %d", delay, n);
            clock.sleepMs(delay);
        }
        // Stop is kept: after an outside SIGTERM no new child starts.
        if (g_stop) {
            RemovePidFile();
            return lastCode;
        }
        // Recorded before the child starts, so this start counts toward the next check.
        ring.Record(now);

        int status = 0;
        if (clock.runChild) {
            status = clock.runChild();
            if (status == -1) {
                wxLogError("Unable to fork child");
                RemovePidFile();
                return -1;
            }
        } else {
            pid_t child = fork();
            if (child < 0) {
                wxLogError("Unable to fork child: %s", KzaCore::ErrorText(errno));
                RemovePidFile();
                return -1;
            }
            if (child == 0) {
                ResetChildSignals();
                // The child goes straight to the run path, which ends the process with _exit and
                // never returns here.
                return RunPath();
            }
            for (;;) {
                pid_t w = waitpid(child, &status, 0);
                if (w == child)
                    break;
                // An interrupted wait, for example by the SIGTERM handler, is retried; any other
                // error ends supervision.
                if (w < 0 && errno == EINTR) {
                    wxLogWarning("Waiting for child process interrupted - Try again");
                    continue;
                }
                wxLogError("Error waiting for child process: %s", KzaCore::ErrorText(errno));
                RemovePidFile();
                return -1;
            }
        }

        if (WIFEXITED(status)) {
            wxLogVerbose("Child process exited with status %d (exit %d)", status, WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            // Only these four signals are logged as crashes; other signals are logged as verbose.
            if (sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV)
                wxLogError("Child process crashed with status %d (signal %d: %s)", status, sig, SignalText(sig));
            else
                wxLogVerbose("Child process exited with status %d (signal %d: %s)", status, sig, SignalText(sig));
        } else {
            wxLogVerbose("Child process exited with status %d", status);
        }

        // A child killed by SIGTERM ends supervision with status 0 and is not restarted.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
            RemovePidFile();
            return 0;
        }
        // A child ended by a signal gives code 0.
        lastCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        if (g_stop) {
            // The child stopped on the outside SIGTERM (or crashed or asked for a restart
            // while stopping): supervision ends with its code.
            RemovePidFile();
            return lastCode;
        }
        // A child killed by any signal other than SIGTERM is restarted under the ring's rules.
        if (!WIFEXITED(status))
            continue;
        // Exit code 3 asks for a restart. First, "stopmod" is run through the rooted init script
        // if it is executable; the child is restarted whether or not that step worked.
        if (WEXITSTATUS(status) == 3) {
            wxString script = wxString::FromUTF8(KzaCore::RootedPath("/opt/kz_agent/SunOS.init").c_str());
            if (access(script.utf8_str(), X_OK) == 0) {
                wxArrayString args;
                args.Add("stopmod");
                wxString out, err;
                int code = -1;
                bool ran = KzaCore::Execute(script, args, out, code, err);
                // Done only when the script ran and exited 0.
                if (ran && code == 0)
                    wxLogMessage("Driver stopped using %s", script);
                else
                    wxLogError("Error stopping driver: %s", err);
            }
            continue;
        }
        // Any other exit code, 0 included, ends supervision with that code.
        RemovePidFile();
        return WEXITSTATUS(status);
    }
}
