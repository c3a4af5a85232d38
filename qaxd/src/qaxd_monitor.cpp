// The monitor process: detaches from the caller, owns the pid file, runs the clean-up
// script and (re)starts the worker with a back-off, forwarding signals to it.
#include "qaxd_cmdline.h"
#include "qaxd_daemon.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include "qaxd_states.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
// Everything here runs in the monitor (or the freshly forked worker before it starts a
// thread), a single-threaded process: exit, sigprocmask and friends are safe.
// NOLINTBEGIN(concurrency-mt-unsafe)

// Monitor state; the handlers touch only the sig_atomic_t values.
volatile sig_atomic_t g_running = 1;
volatile sig_atomic_t g_term_count = 0;
int g_pass = 0;
qaxd_start_ring g_ring;

// What the handlers saw, for the loop to log (handlers do not log).
volatile sig_atomic_t g_term_seen = 0;
volatile sig_atomic_t g_term_sig = 0;
volatile sig_atomic_t g_term_sender = 0;
volatile sig_atomic_t g_pass_seen = 0;
volatile sig_atomic_t g_pass_sig = 0;
volatile sig_atomic_t g_pass_sender = 0;

// One synchronous line into the daemon's log file, opened and closed for each line.
#define MLOG(level, fmt, ...)                                                                                          \
    do {                                                                                                               \
        if (qaxd_log_enabled(level)) {                                                                                 \
            FILE *mlog_file_ = qaxd_watchdog_log_path ? qaxd_fopen_append(qaxd_watchdog_log_path) : nullptr;           \
            QAXD_LOG_MONITOR(mlog_file_, level, fmt, ##__VA_ARGS__);                                                   \
            if (mlog_file_)                                                                                            \
                (void)fclose(mlog_file_);                                                                              \
        }                                                                                                              \
    } while (0)

std::string process_name() { return QAXDPrefix::GetInstance()->GetProcessName(); }
std::string pid_file() { return QAXDPrefix::GetInstance()->GetPidFile(); }

std::string without_trailing_slash(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The first decimal number of a pid file; only a positive pid counts (0 or a negative
// number would address process groups with kill).
bool parse_pid(const char *text, pid_t &pid)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v <= 0 || v > INT_MAX)
        return false;
    pid = static_cast<pid_t>(v);
    return true;
}

bool read_pid_fd(int fd, pid_t &pid)
{
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return parse_pid(buf, pid);
}

bool read_pid_file(const std::string &path, pid_t &pid, bool &present)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    present = fd >= 0;
    if (fd < 0)
        return false;
    bool ok = read_pid_fd(fd, pid);
    close(fd);
    return ok;
}

// Removes the pid file, but only the monitor and only when it holds the monitor's pid.
void remove_pid_file()
{
    if (getpid() != qaxd_monitor_pid) {
        QAXD_LOG(QAXD_LOG_CRIT, "Pid %X/%X try to delete pid file, but it's child.", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(qaxd_monitor_pid));
        return;
    }
    std::string path = pid_file();
    pid_t pid = 0;
    bool present = false;
    bool ok = read_pid_file(path, pid, present);
    if (!present)
        return;
    if (ok && pid == getpid()) {
        MLOG(QAXD_LOG_CRIT, "Pid %X/%X delete pid file.", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(qaxd_monitor_pid));
        unlink(path.c_str());
    } else {
        MLOG(QAXD_LOG_CRIT, "Pid %X/%X should not delete pid file (%d).", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(qaxd_monitor_pid), ok ? static_cast<int>(pid) : 0);
    }
}

void log_signals()
{
    if (g_term_seen) {
        g_term_seen = 0;
        MLOG(QAXD_LOG_CRIT, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d", static_cast<int>(g_term_sig),
             static_cast<unsigned>(getpid()), static_cast<unsigned>(qaxd_monitor_pid),
             static_cast<unsigned>(g_term_sender), static_cast<int>(g_term_count), static_cast<int>(g_running));
    }
    if (g_pass_seen) {
        g_pass_seen = 0;
        int sig = g_pass_sig;
        MLOG(QAXD_LOG_WARNING, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", sig,
             static_cast<unsigned>(getpid()), static_cast<unsigned>(qaxd_monitor_pid),
             static_cast<unsigned>(g_pass_sender), static_cast<int>(g_running));
        MLOG(QAXD_LOG_WARNING, "[DAEMON] pass_signal: %d to child", sig);
    }
}

[[noreturn]] void monitor_end()
{
    log_signals();
    MLOG(QAXD_LOG_CRIT, "Monitor process %d(%X) end.", static_cast<int>(getpid()), static_cast<unsigned>(getpid()));
    QAXDStates::GetInstance()->DeinitStates();
    remove_pid_file();
    exit(0);
}

void on_term(int sig, siginfo_t *info, void *)
{
    int saved = errno;
    pid_t sender = info ? info->si_pid : 0;
    if (sender != getpid()) { // the copy the monitor sent its own group comes back
        g_term_count = g_term_count + 1;
        g_running = 0;
        g_term_sig = sig;
        g_term_sender = sender;
        g_term_seen = 1;
        kill(0, SIGTERM);
    }
    errno = saved;
}

void on_pass(int sig, siginfo_t *info, void *)
{
    int saved = errno;
    pid_t sender = info ? info->si_pid : 0;
    if (sender != getpid()) {
        g_pass_sig = sig;
        g_pass_sender = sender;
        g_pass_seen = 1;
        kill(0, sig);
    }
    errno = saved;
}

void install_monitor_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_term;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    if (sigaction(SIGTERM, &sa, nullptr) != 0) {
        MLOG(QAXD_LOG_ERR, "sigaction() %s ", qaxd_strerror(errno));
        exit(0);
    }
    sa.sa_sigaction = on_pass;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0) {
        MLOG(QAXD_LOG_ERR, "sigaction() %s ", qaxd_strerror(errno));
        exit(0);
    }
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &set, &old) != 0) {
        MLOG(QAXD_LOG_ERR, "sigprocmask() %s ", qaxd_strerror(errno));
        exit(0);
    }
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        MLOG(QAXD_LOG_ERR, "sigprocmask() %s ", qaxd_strerror(errno));
        exit(0);
    }
    const struct {
        int sig;
        const char *name;
    } shown[] = {
        {SIGCHLD, "SIGCHLD"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
    for (const auto &s : shown) {
        if (sigismember(&old, s.sig))
            MLOG(QAXD_LOG_WARNING, "%s is BLOCK.", s.name);
        else
            MLOG(QAXD_LOG_WARNING, "%s is NOT BLOCK.", s.name);
    }
}

// The worker starts with the signals its signal thread takes blocked (a SIGTERM that
// arrives meanwhile stays pending for that thread) and none of the monitor's handlers:
// they would forward its signals to the whole group again.
void worker_signal_setup()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2})
        sigaction(sig, &dfl, nullptr);
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Pid file check before detaching: true when the file names a running instance.
bool another_instance_running()
{
    std::string path = pid_file();
    pid_t pid = 0;
    bool present = false;
    bool ok = read_pid_file(path, pid, present);
    if (!present) {
        MLOG(QAXD_LOG_CRIT, "No pidfile found");
        return false;
    }
    MLOG(QAXD_LOG_CRIT, "Error: %.128s present, %s is probably already running.", path.c_str(), process_name().c_str());
    if (!ok) {
        MLOG(QAXD_LOG_CRIT, "Could not read pid from pidfile %s", path.c_str());
        return false;
    }
    if (qaxd_is_live_instance(pid) && pid != getpid()) {
        MLOG(QAXD_LOG_CRIT, "Error: %.128s (%u) is running.", path.c_str(), static_cast<unsigned>(pid));
        return true;
    }
    MLOG(QAXD_LOG_CRIT, "Process %d not running, r_code= %d", static_cast<int>(pid), 0);
    return false;
}

[[noreturn]] void refuse_start(const std::string &path, pid_t pid)
{
    MLOG(QAXD_LOG_CRIT, "Error: %.128s (%u) is running.", path.c_str(), static_cast<unsigned>(pid));
    MLOG(QAXD_LOG_CRIT, "Application %.128s exit!", process_name().c_str());
    exit(1);
}

void write_pid_file()
{
    std::string path = pid_file();
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        MLOG(QAXD_LOG_CRIT, "Error: %.128s present, kz_am is probably already running.", path.c_str());
        pid_t pid = 0;
        bool ok = read_pid_fd(fd, pid);
        close(fd);
        if (ok && pid != getpid() && qaxd_is_live_instance(pid))
            refuse_start(path, pid);
        unlink(path.c_str());
        if (ok)
            MLOG(QAXD_LOG_CRIT, "Error: %.128s (%u) is not running, and delete the file.", path.c_str(),
                 static_cast<unsigned>(pid));
    }
    // Exclusive creation: of two monitors that got this far at the same time only one
    // writes the file; the other sees the winner's pid and leaves.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        pid_t pid = 0;
        bool present = false;
        if (read_pid_file(path, pid, present))
            refuse_start(path, pid);
        MLOG(QAXD_LOG_CRIT, "another %s process is already running, exiting", process_name().c_str());
        exit(1);
    }
    if (fd < 0) {
        MLOG(QAXD_LOG_ERR, "Unable to write pid file %.128s: %s", path.c_str(), qaxd_strerror(errno));
        return;
    }
    char text[32];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (write(fd, text, static_cast<size_t>(n)) != n)
        MLOG(QAXD_LOG_ERR, "Unable to write pid file %.128s: %s", path.c_str(), qaxd_strerror(errno));
    close(fd);
}

void run_cleanup_script()
{
    QAXDPrefix *prefix = QAXDPrefix::GetInstance();
    std::string dir = without_trailing_slash(prefix->GetBinDir());
    std::string name = prefix->GetProcessName() + ".cleanup";
    char command[256];
    if (qaxd_gen_cmdline(command, sizeof(command), dir.c_str(), name.c_str(), nullptr, "2>&1 > /dev/null") != 0) {
        MLOG(QAXD_LOG_ERR, "[DAEMON] clean-up command for %s does not fit, not run", name.c_str());
        return;
    }
    qaxd_run_shell(command);
}

// Sleeps the back-off; a SIGTERM ends the wait early.
void backoff_wait(long ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (g_running) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc != EINTR)
            break;
        log_signals();
    }
}

// Waits for the worker. True: restart path (the loop decides by the running flag);
// false: the monitor ends.
bool wait_child(pid_t child)
{
    for (;;) {
        if (g_term_count > 2)
            return true;
        int status = 0;
        pid_t r = waitpid(child, &status, 0);
        if (r == child) {
            MLOG(QAXD_LOG_CRIT, "[DAEMON] Child process exited with status %d", status);
            if (WIFEXITED(status)) {
                int reason = QAXDStates::GetInstance()->GetAndClearRestartReason();
                if (reason == QAXD_RESTART_REASON_NONE)
                    return false;
                MLOG(QAXD_LOG_CRIT, "[DAEMON] Restart child process due to %s detected",
                     qaxd_restart_reason_string[reason]);
                return true;
            }
            if (WIFSIGNALED(status)) {
                if (WTERMSIG(status) == SIGKILL) {
                    MLOG(QAXD_LOG_CRIT, "[DAEMON] Child process terminated by force kill");
                    return false;
                }
                MLOG(QAXD_LOG_CRIT, "[DAEMON] Child process terminated by signal: %d", WTERMSIG(status));
                return true;
            }
            return true;
        }
        if (r < 0 && errno == EINTR) {
            log_signals();
            MLOG(QAXD_LOG_WARNING, "[DAEMON] Waiting for child process interrupted - Try again");
            if (g_term_count > 2)
                return true;
            continue;
        }
        MLOG(QAXD_LOG_CRIT, "Error waiting for child process %s", qaxd_strerror(errno));
        return false;
    }
}

// Returns only in the worker child.
void restart_loop()
{
    while (g_running) {
        MLOG(QAXD_LOG_CRIT, "[DAEMON] do restart trashing control %d.", g_pass++);
        run_cleanup_script();
        time_t now = time(nullptr);
        int recent = qaxd_start_ring_recent(g_ring, now);
        long delay = qaxd_restart_delay_ms(recent);
        if (delay < 0) {
            MLOG(QAXD_LOG_CRIT,
                 "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
                 recent, QAXD_START_WINDOW);
            monitor_end();
        }
        if (delay > 0) {
            MLOG(QAXD_LOG_CRIT, "[DAEMON] Delaying %dms before restart %d", static_cast<int>(delay), recent);
            backoff_wait(delay);
        }
        // The forwarded signals stay blocked from the last look at the running flag until
        // the worker exists: a SIGTERM in between is handled after the fork and so reaches
        // the new worker through the group, and the child never runs the monitor's handlers
        // (they would forward the signal back to the monitor as if it came from outside).
        sigset_t forwarded, old_mask;
        sigemptyset(&forwarded);
        for (int sig : {SIGTERM, SIGUSR1, SIGUSR2})
            sigaddset(&forwarded, sig);
        sigprocmask(SIG_BLOCK, &forwarded, &old_mask);
        // A SIGTERM during the clean-up or the back-off: no worker is there to receive it,
        // so none may be started any more.
        if (!g_running) {
            sigprocmask(SIG_SETMASK, &old_mask, nullptr);
            break;
        }
        MLOG(QAXD_LOG_NOTICE, "[DAEMON] fork child is doing (%d)", static_cast<int>(g_running));
        (void)fflush(nullptr);
        pid_t child = fork();
        if (child < 0) {
            int e = errno;
            sigprocmask(SIG_SETMASK, &old_mask, nullptr);
            MLOG(QAXD_LOG_CRIT, "[DAEMON] Unable to fork child %s", qaxd_strerror(e));
            monitor_end();
        }
        if (child == 0) {
            MLOG(QAXD_LOG_CRIT, "[DAEMON] fork child process %X:%X:%X is_running:%d", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(getppid()), static_cast<unsigned>(qaxd_monitor_pid),
                 static_cast<int>(g_running));
            free(qaxd_watchdog_log_path);
            qaxd_watchdog_log_path = nullptr;
            worker_signal_setup();
            return;
        }
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        MLOG(QAXD_LOG_CRIT, "[DAEMON] Monitor process %X:%X:%X is_running:%d", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(getppid()), static_cast<unsigned>(qaxd_monitor_pid), static_cast<int>(g_running));
        if (!wait_child(child))
            monitor_end();
        qaxd_start_ring_record(g_ring, now);
    }
    monitor_end();
}

void close_inherited_descriptors()
{
    if (close_range(3, ~0U, 0) == 0)
        return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (long fd = 3; fd < max; fd++)
        close(static_cast<int>(fd));
}

void stdio_to_dev_null()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    for (int std = 0; std < 3; std++)
        dup2(fd, std);
    if (fd > 2)
        close(fd);
}

} // namespace
// NOLINTEND(concurrency-mt-unsafe)

int qaxd_start_ring_recent(const qaxd_start_ring &ring, time_t now)
{
    int n = 0;
    for (time_t t : ring.start)
        if (t > now - QAXD_START_WINDOW)
            n++;
    return n;
}

void qaxd_start_ring_record(qaxd_start_ring &ring, time_t when)
{
    ring.start[ring.index] = when;
    ring.index = (ring.index + 1) % QAXD_START_RING;
}

long qaxd_restart_delay_ms(int recent)
{
    if (recent >= QAXD_START_RING)
        return -1;
    if (recent <= 0)
        return 0;
    return 1000L << (recent - 1);
}

bool qaxd_is_live_instance(pid_t pid)
{
    if (pid <= 0)
        return false;
    int rc = kill(pid, 0);
    if (rc != 0) {
        MLOG(QAXD_LOG_CRIT, "Process %d not running, r_code= %d", static_cast<int>(pid), rc);
        return false;
    }
    // The same program file, by device and inode: however it was started (another
    // spelling of its path, a link), and never another program of the agent.
    char path[64];
    (void)snprintf(path, sizeof(path), "/proc/%u/exe", static_cast<unsigned>(pid));
    struct stat other, self;
    if (stat(path, &other) != 0) {
        MLOG(QAXD_LOG_CRIT, "Process %d not running due to unexist %s", static_cast<int>(pid), path);
        return false;
    }
    if (stat("/proc/self/exe", &self) == 0 && other.st_dev == self.st_dev && other.st_ino == self.st_ino) {
        MLOG(QAXD_LOG_CRIT, "Process %d is kz_am", static_cast<int>(pid));
        return true;
    }
    return false;
}

int qaxd_run_shell(const char *command)
{
    if (!command)
        return -1;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // The child gets an empty mask and default dispositions: the worker blocks or ignores
    // signals that a script must not inherit.
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The monitor is single-threaded: exit, sigprocmask and friends are safe here.
// NOLINTBEGIN(concurrency-mt-unsafe)
int qaxd_do_daemon(const qaxd_options &opts)
{
    qaxd_is_daemon = 1;
    close_inherited_descriptors();
    if (chdir(opts.work_dir.c_str()) != 0)
        (void)fprintf(stderr, "chdir(%s) failed: %s\n", opts.work_dir.c_str(), qaxd_strerror(errno));
    // The worker logs into the log directory or, without one, its working directory: the
    // monitor writes into the same file.
    free(qaxd_watchdog_log_path);
    std::string log = QAXDPrefix::GetInstance()->GetLogFile(
        qaxd_log_path ? qaxd_log_path : without_trailing_slash(opts.work_dir).c_str());
    qaxd_watchdog_log_path = strdup(log.c_str());
    MLOG(QAXD_LOG_CRIT, "[DAEMON] do_daemon is doing %s", opts.work_dir.c_str());

    if (another_instance_running()) {
        MLOG(QAXD_LOG_CRIT, "another %s process is already running, exiting", process_name().c_str());
        return 1;
    }

    MLOG(QAXD_LOG_NOTICE, "[DAEMON] First fork()");
    (void)fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        MLOG(QAXD_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", qaxd_strerror(errno));
        exit(1); // the caller must learn that the daemon did not start
    }
    if (pid > 0) {
        MLOG(QAXD_LOG_NOTICE, "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
        (void)fflush(nullptr);
        _exit(0);
    }

    setsid();
    if (chdir(opts.work_dir.c_str()) != 0)
        MLOG(QAXD_LOG_ERR, "[DAEMON] chdir(%s) failed: %s", opts.work_dir.c_str(), qaxd_strerror(errno));
    QAXDStates *states = QAXDStates::GetInstance();
    states->SetProcessType(QAXDStates::PROCESS_TYPE_MONITOR);
    states->SetWorkingFolder(opts.work_dir.c_str());
    if (!states->InitStates())
        _exit(0);

    MLOG(QAXD_LOG_NOTICE, "[DAEMON] Second fork()");
    (void)fflush(nullptr);
    pid = fork();
    if (pid < 0) {
        MLOG(QAXD_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", qaxd_strerror(errno));
        _exit(0);
    }
    if (pid > 0) {
        MLOG(QAXD_LOG_NOTICE, "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
        (void)fflush(nullptr);
        _exit(0);
    }

    qaxd_monitor_pid = getpid();
    install_monitor_signals();
    stdio_to_dev_null();
    write_pid_file();
    restart_loop();
    return 0;
}
// NOLINTEND(concurrency-mt-unsafe)
