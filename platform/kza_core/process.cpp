// Process services of the agent core: runnable threads, the disk log and trace lines, the
// crash handler, pid files, owner-only paths, running programs without a shell, time and
// OpenSSL thread set-up.
#include "kza_core_app.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include <openssl/crypto.h>
#include <wx/datetime.h>

extern char **environ;

namespace KzaCore {

namespace {

// --- log state -----------------------------------------------------------------------------

struct LogState {
    // Guards every field below. The trace functions take the same lock.
    std::mutex lock;
    std::string path;
    // Folder creation is tried once per process, whether or not it succeeds.
    bool dirMade = false;
    std::set<std::string> trace;
    // Set by a "*" entry. It makes every component traced, including a null one.
    bool traceAll = false;
};

LogState &Log()
{
    static LogState *state = new LogState(); // lives until exit: threads may log late
    return *state;
}

// The path is resolved and the folder made under the lock. The append itself runs after the lock
// is released.
void WriteLogLine(const std::string &line)
{
    LogState &s = Log();
    std::string path;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.path.empty())
            s.path = RootedPath("/var/opt/kz_agent/diag/kza_core.log");
        if (!s.dirMade) {
            // A slash at position 0 means the log sits directly in "/", so there is no folder to
            // make.
            size_t slash = s.path.rfind('/');
            if (slash != std::string::npos && slash > 0)
                (void)MakeDirs(s.path.substr(0, slash), 0700);
            s.dirMade = true;
        }
        path = s.path;
    }
    (void)AppendLine(path, line);
}

// --- crash handler --------------------------------------------------------------------------

char g_dumpPath[PATH_MAX];
// Copied with snprintf, so a longer name is cut to 255 bytes plus the terminator.
char g_dumpApp[256];
bool g_dumpFull;
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The (void)! form discards a result marked warn_unused_result. A short write is not retried.
void PutText(int fd, const char *text) { (void)!write(fd, text, strlen(text)); }

// Builds the digits backwards in a stack buffer with no allocation. For -42, v is 42, the loop
// writes '2' then '4', and the sign goes in front to give "-42". Negating through unsigned long
// also covers LONG_MIN. 24 bytes holds 20 digits, a sign and the terminator.
void PutNumber(int fd, long value)
{
    char buf[24];
    char *p = buf + sizeof buf;
    *--p = '\0';
    bool neg = value < 0;
    unsigned long v = neg ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (neg)
        *--p = '-';
    PutText(fd, p);
}

// Only calls that are safe in a signal handler, except backtrace, which was loaded when
// the handler was installed.
void CrashHandler(int sig, siginfo_t *info, void *)
{
    // O_TRUNC replaces the previous dump. O_NOFOLLOW refuses a link placed at the dump path.
    int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        PutText(fd, "application: ");
        PutText(fd, g_dumpApp);
        PutText(fd, "\nsignal: ");
        PutNumber(fd, sig);
        PutText(fd, "\ncode: ");
        PutNumber(fd, info ? info->si_code : 0);
        PutText(fd, "\npid: ");
        PutNumber(fd, static_cast<long>(getpid()));
        PutText(fd, g_dumpFull ? "\nfull: yes\nstack:\n" : "\nfull: no\nstack:\n");
        void *frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        close(fd);
    }
    // Die of the same signal, with its default action.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
    _exit(128 + sig);
}

} // namespace

// The length is taken from the buffer, so embedded NUL characters are kept.
std::string Utf8(const wxString &s)
{
    wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// The result of strerror_r is used as a string pointer, which is the GNU form. The text may point
// to a static string rather than buf.
wxString ErrorText(int err)
{
    char buf[128];
    return wxString::FromUTF8(strerror_r(err, buf, sizeof buf));
}

// --- runnable threads -----------------------------------------------------------------------

const int CRunnable::SigThreadDelete = SIGRTMIN + 3;

CRunnable::CRunnable(bool, int, bool) {}

// m_exit is set before joining. The destructor then waits until the thread returns, and does not
// wait if it runs on the thread itself.
CRunnable::~CRunnable()
{
    if (m_started && !m_joined) {
        m_exit = true;
        join();
    }
}

// The parameters are ignored. m_started is set before pthread_create, so it is already true when
// the new thread runs, and it is cleared again if creation fails. A second start returns false.
bool CRunnable::start(int, bool, int)
{
    if (m_started)
        return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    m_started = true;
    int rc = pthread_create(&m_thread, &attr, Start, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_started = false;
        wxLogError("Unable to start thread %s: %s", GetThreadName(), ErrorText(rc));
        return false;
    }
    return true;
}

// The thread body: Entry, then OnExit, run with a per-thread CLog2Disk target. Swapping the
// previous target back returns the CLog2Disk, which is deleted at that point.
void *CRunnable::Start(void *self)
{
    auto *r = static_cast<CRunnable *>(self);
    // wx keeps log calls of threads it does not know for the main thread's next idle
    // time; this thread's messages go to the disk log at once.
    // The target is deleted when the thread ends, below.
    wxLog *previous = wxLog::SetThreadActiveTarget(new CLog2Disk()); // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    void *result = r->Entry();
    r->OnExit();
    delete wxLog::SetThreadActiveTarget(previous);
    return result;
}

void *CRunnable::Entry()
{
    Run();
    return nullptr;
}

// Joining from the thread itself returns at once without marking it joined, since pthread_join on
// itself would deadlock.
void CRunnable::join()
{
    if (!m_started || m_joined)
        return;
    if (pthread_equal(m_thread, pthread_self()))
        return;
    (void)pthread_join(m_thread, nullptr);
    m_joined = true;
}

// --- disk log -------------------------------------------------------------------------------

CLog2Disk::CLog2Disk() = default;

std::string EscapeControls(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out.append("\\x").append(1, hex[c >> 4]).append(1, hex[c & 15]);
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // The C1 controls in UTF-8 (NEL among them).
            auto d = static_cast<unsigned char>(text[++i]);
            out.append("\\u00").append(1, hex[d >> 4]).append(1, hex[d & 15]);
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// One message, one line: names and paths from packages and archives may hold line breaks
// and other control characters, which must not forge or hide lines of the log.
void CLog2Disk::DoLogTextAtLevel(wxLogLevel, const wxString &msg) { WriteLogLine(EscapeControls(Utf8(msg)) + "\n"); }

// Adds to the existing set and never removes. " net ,*, ," inserts "net", sets traceAll and skips
// the empty parts. The loop runs while pos is at most the size, so a trailing empty part is also
// visited, and it ends when pos passes the size.
void CLog2Disk::SetTraceComponents(const wxString &list)
{
    std::string text = Utf8(list);
    std::lock_guard<std::mutex> g(Log().lock);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(pos, end - pos);
        pos = end + 1;
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.erase(0, 1);
        if (name == "*")
            Log().traceAll = true;
        else if (!name.empty())
            Log().trace.insert(name);
    }
}

// A null component matches only when traceAll is set.
bool CLog2Disk::LogTraceIsEnabled(const char *component)
{
    std::lock_guard<std::mutex> g(Log().lock);
    return Log().traceAll || (component && Log().trace.count(component) > 0);
}

// Writes unconditionally, so callers check LogTraceIsEnabled first. Only the message text is
// escaped. Component, function and file are written as given.
void CLog2Disk::LogTrace(const char *component, const char *file, int line, const char *function, const wxString &text)
{
    std::string out = Utf8(wxDateTime::UNow().Format("%Y-%m-%d %H:%M:%S")) + " TRACE [" + (component ? component : "") +
                      "] " + EscapeControls(Utf8(text)) + " (" + (function ? function : "") + " " + (file ? file : "") +
                      ":" + std::to_string(line) + ")\n";
    WriteLogLine(out);
}

// --- crash handler, pid files, owner-only paths --------------------------------------------

bool InitCrashHandler(const wxString &dumpPath, const wxString &appName, bool fullDump)
{
    // The values are copied into fixed static buffers, because the handler must not allocate. A
    // path that does not fit with its terminator makes the call return false.
    std::string path = Utf8(dumpPath);
    std::string app = Utf8(appName);
    if (path.empty() || path.size() >= sizeof g_dumpPath)
        return false;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        (void)MakeDirs(path.substr(0, slash), 0700);
    memcpy(g_dumpPath, path.c_str(), path.size() + 1);
    (void)snprintf(g_dumpApp, sizeof g_dumpApp, "%s", app.c_str());
    g_dumpFull = fullDump;
    if (fullDump) {
        // First asks for unlimited core files. If that is not permitted, the soft limit is raised
        // as far as the hard limit.
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &rl) != 0) {
            (void)getrlimit(RLIMIT_CORE, &rl);
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_CORE, &rl);
        }
    }
    // Loads the unwinder now: the first backtrace call may allocate.
    void *frames[2];
    (void)backtrace(frames, 2);
    // A stack of its own, so a stack overflow is dumped too.
    static char *altStack = nullptr;
    // The stack is made once and kept for the process, so a later call does not allocate again.
    // sigaltstack applies to the calling thread.
    if (!altStack) {
        static const size_t size = size_t {64} * 1024;
        altStack = new char[size];
        stack_t ss;
        memset(&ss, 0, sizeof ss);
        ss.ss_sp = altStack;
        ss.ss_size = size;
        (void)sigaltstack(&ss, nullptr);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = CrashHandler;
    // SA_RESETHAND restores the default action on entry, so a fault inside the handler ends the
    // process instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    // sigaction is evaluated before "&& ok", so every signal is installed even after an earlier
    // failure.
    for (int sig : kCrashSignals)
        ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

// Returns 0 for any problem: a missing file, a link, a non-regular file, empty content, a
// non-number, a value outside 1..INT_MAX, or trailing text. "1234\n" gives 1234 and "12x" gives 0.
// At most 31 bytes are read, and O_NONBLOCK keeps open from waiting on a FIFO.
pid_t ReadPidFile(const wxString &path)
{
    std::string p = Utf8(path);
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char buf[32];
    struct stat st;
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 10);
    if (errno != 0 || end == buf || v <= 0 || v > INT_MAX)
        return 0;
    while (*end == '\n' || *end == '\r' || *end == ' ')
        end++;
    return *end == '\0' ? static_cast<pid_t>(v) : 0;
}

// Writes "pid\n" to path.new and renames it over path, so a reader sees either the old file or the
// complete new one. O_EXCL after the unlink refuses a file recreated in between.
bool WritePidFile(const wxString &path)
{
    std::string p = Utf8(path);
    std::string tmp = p + ".new";
    (void)unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
        (void)unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

// Sets 0700 on folders and 0600 on files owned by the effective uid. Links fail the no-follow
// open, and other file types return false. One failing child does not stop its siblings. Below
// depth 64 folders are changed but not entered.
bool SecureAt(int atfd, const char *name, bool recursive, int depth)
{
    int fd = openat(atfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    if (ok)
        ok = fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
    if (ok && recursive && S_ISDIR(st.st_mode) && depth < 64) {
        DIR *d = fdopendir(fd);
        if (d) {
            // The descriptor now belongs to the DIR stream, and closedir closes it, so it must not
            // be closed again below.
            fd = -1;
            while (struct dirent *e = readdir(d)) { // NOLINT(concurrency-mt-unsafe): own stream
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                ok = SecureAt(dirfd(d), e->d_name, true, depth + 1) && ok;
            }
            closedir(d);
        }
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

bool SecureFileOrDirectory(const wxString &path, bool recursive)
{
    // A relative path is resolved from the current directory through AT_FDCWD.
    std::string p = Utf8(path);
    if (p.empty())
        return false;
    return SecureAt(AT_FDCWD, p.c_str(), recursive, 0);
}

// --- running programs -----------------------------------------------------------------------

bool Execute(const wxString &program, const wxArrayString &arguments, wxString &output, int &exitCode, wxString &error)
{
    // Runs the program directly with posix_spawn, without a shell and without a PATH search, so
    // program must be a path. It returns false only when the program could not be started or
    // waited for. Otherwise exitCode and error describe how it ended.
    output.clear();
    error.clear();
    exitCode = -1;
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(Utf8(program));
    for (const wxString &a : arguments)
        args.push_back(Utf8(a));
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int pipefd[2];
    // O_CLOEXEC keeps other programs spawned at the same time from inheriting the pipe and holding
    // it open, which would delay end of file here.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        error = ErrorText(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin reads /dev/null. stdout and stderr share one pipe, so output holds both, interleaved.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    // The program starts with every signal at its default action and none blocked,
    // whatever the caller's threads block or catch.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's write end is closed so that read reaches end of file once the child's copies
    // are closed.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        error = ErrorText(rc);
        return false;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The pipe is read to the end so the child never blocks on a full pipe. Storage stops once
        // 1 MiB is reached, so it can exceed 1 MiB by at most one read: at 1048575 bytes, a
        // 4096-byte read still makes 1052671.
        if (out.size() < (1U << 20)) // a talkative program is drained, not stored whole
            out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    output = wxString::FromUTF8(out.data(), out.size());
    if (w != pid) {
        error = ErrorText(errno);
        return false;
    }
    // A normal exit gives its status, with error set when it is non-zero. A kill by signal 9 gives
    // exitCode -9.
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        if (exitCode != 0)
            error = wxString::Format("exited with status %d", exitCode);
    } else if (WIFSIGNALED(status)) {
        exitCode = -WTERMSIG(status);
        error = wxString::Format("killed by signal %d", WTERMSIG(status));
    }
    return true;
}

// Wall-clock time in milliseconds since the epoch, so it follows changes to the system clock.
long long TimeNowMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // tv_sec 2 with tv_nsec 345678901 gives 2000 + 345 = 2345.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void OpenSSLThreadSetup()
{
    // OpenSSL 3 locks for itself; only its start-up must have run before threads share it.
    (void)OPENSSL_init_crypto(0, nullptr);
}

// Frees OpenSSL's per-thread state of the calling thread, so each thread that used OpenSSL calls
// it itself before ending.
void OpenSSLThreadShutdown() { OPENSSL_thread_stop(); }

} // namespace KzaCore
