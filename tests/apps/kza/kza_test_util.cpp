/*
 * Runs the launcher's application object inside the test process, and provides helpers for
 * starting the real program as a child process and for inspecting folders, the core log and the
 * event journal. KzaAppRun sets the framework up once, installs its own CAgentApp as the
 * framework's instance, runs Initialize and OnInit, and on destruction undoes that in reverse
 * order. KzaAgent builds an application folder with a link to the built program and a generated
 * package. StartKza spawns that program with KZA_TEST_DIR pointing at the agent's folder, and
 * KzaProc::Wait and WaitFor poll until the child ends or a timeout passes.
 */
#include "kza_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <wx/init.h>

#include "kz_test_env.h"

extern char **environ;

namespace {

// The framework is set up once per process with a stand-in application; each run installs
// its own application object over it (setting the framework up again leaks its modules).
void FrameworkOnce()
{
    // The static flag makes the setup run only once per process. Clean-up is deferred to process
    // exit instead of being done per run.
    static bool done = false;
    if (done)
        return;
    done = true;
    static int argc = 1;
    static char arg0[] = "kza_test";
    static char *argv[] = {arg0, nullptr};
    wxApp::SetInstance(nullptr);
    if (!wxEntryStart(argc, argv))
        throw std::runtime_error("cannot set up wxBase");
    atexit([] { wxEntryCleanup(); });
}

} // namespace

KzaAppRun::KzaAppRun(const std::vector<std::string> &args) : m_args(args)
{
    KzTestRoot();
    FrameworkOnce();
    // m_wide is filled completely before any pointers are taken, because a later push_back could
    // reallocate it and move the strings that &w[0] points into. The members keep this storage
    // alive for as long as the application object lives.
    for (const std::string &a : m_args)
        m_wide.push_back(wxString::FromUTF8(a.c_str()).ToStdWstring());
    for (std::wstring &w : m_wide)
        m_argv.push_back(&w[0]);
    m_argv.push_back(nullptr);
    // argc counts the real arguments only, not the trailing null pointer.
    m_argc = static_cast<int>(m_args.size());
    // The previous instance is saved so the destructor can put it back.
    m_previous = wxApp::GetInstance();
    m_app = new CAgentApp();
    wxApp::SetInstance(m_app);
    m_ok = m_app->Initialize(m_argc, m_argv.data());
    m_app->argc = m_argc;
    m_app->argv.Init(m_argc, m_argv.data());
    // OnInit runs only if Initialize succeeded, and m_ok records whether both did.
    m_ok = m_ok && m_app->OnInit();
}

KzaAppRun::~KzaAppRun()
{
    // OnExit is paired only with a successful start-up; CleanUp and restoring the previous
    // instance always happen.
    if (m_ok)
        m_app->OnExit();
    m_app->CleanUp();
    wxApp::SetInstance(m_previous);
    delete m_app;
}

std::string KzaAppRun::Get(const std::string &key) const
{
    return std::string(m_app->GetDom()->Get(wxString::FromUTF8(key.c_str())).utf8_str());
}

bool KzaAppRun::Has(const std::string &key) const { return m_app->GetDom()->Has(wxString::FromUTF8(key.c_str())); }

void MakePackage(const std::string &out, const std::vector<std::string> &args)
{
    // The generator is called as python3 <script> <out> <args...>. posix_spawn is given an
    // absolute interpreter path, so PATH is not searched.
    std::vector<std::string> all = {"/usr/bin/python3", KzSourcePath("tests/tools/mkkzp/mkkzp.py"), out};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run the package generator");
    int status = 0;
    waitpid(pid, &status, 0);
    // A non-zero exit, or an end by signal, throws. The output file is set to mode 0644 only after
    // a successful run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("package generator failed for " + out);
    chmod(out.c_str(), 0644);
}

namespace {

// FNV-1a over the content (the application object's clean-up ends OpenSSL for the process,
// so the tests cannot use its digests after the first run).
std::string ContentHash(const std::string &path)
{
    std::string data = KzReadFile(path);
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // The byte count is appended to the hash, so two files of different sizes always produce
    // different snapshot entries.
    return std::to_string(h) + ":" + std::to_string(data.size());
}

void Walk(const std::string &root, const std::string &rel, std::vector<std::string> &lines)
{
    // A folder that cannot be opened adds no lines, and an entry whose lstat fails is skipped.
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    // Names are sorted so two snapshots of the same tree compare equal as text.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        std::ostringstream line;
        // Each line reads "relative-path mode uid=N kind". The octal mode keeps the setuid, setgid
        // and sticky bits, e.g. "a/b 644 uid=1000 file <hash>:<size>".
        line << r << " " << std::oct << (st.st_mode & 07777) << std::dec << " uid=" << st.st_uid << " ";
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t k = readlink(p.c_str(), buf, sizeof buf);
            // readlink does not add a terminator, so only k bytes are taken; a failed read gives
            // an empty target.
            line << "link " << std::string(buf, k > 0 ? static_cast<size_t>(k) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            line << "dir";
        } else if (S_ISREG(st.st_mode)) {
            line << "file " << ContentHash(p);
        } else {
            line << "other";
        }
        lines.push_back(line.str());
        // lstat reports a link as a link, so only real folders are descended into.
        if (S_ISDIR(st.st_mode))
            Walk(root, r, lines);
    }
}

std::string LogPath() { return KzTestRoot() + "/var/opt/kz_agent/diag/kza_core.log"; }
std::string EventsPath() { return KzTestRoot() + "/var/opt/kz_agent/kza_core/agent_events.jsonl"; }

} // namespace

std::string Snapshot(const std::string &root)
{
    std::vector<std::string> lines;
    Walk(root, "", lines);
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

size_t LogMark()
{
    struct stat st;
    // The mark is the log's current size in bytes, or 0 when the log does not exist yet.
    return stat(LogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string LogSince(size_t mark)
{
    std::string all;
    try {
        all = KzReadFile(LogPath());
    } catch (const std::exception &) {
        return std::string();
    }
    // If the log is missing, or is now shorter than the mark, the result is empty.
    return mark < all.size() ? all.substr(mark) : std::string();
}

std::vector<std::string> AgentEvents()
{
    std::vector<std::string> out;
    std::ifstream in(EventsPath());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

void ClearAgentEvents() { unlink(EventsPath().c_str()); }

int CountOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Matches are counted without overlap: the search resumes after the end of each match.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

// --- the real program -------------------------------------------------------------------

KzaAgent::KzaAgent(const std::string &app)
{
    top = KzTempDir("agent");
    bin = top + "/bin";
    work = top + "/work";
    dir = top + "/test";
    KzMakeDirs(bin + "/lib");
    KzMakeDirs(bin + "/kza_core");
    KzMakeDirs(dir);
    exe = bin + "/" + app;
    // The program is linked rather than copied, and a failed link throws.
    if (symlink(KzAgentPath("kza").c_str(), exe.c_str()) != 0)
        throw std::runtime_error("cannot link kza");
    KzWriteFile(bin + "/lib/openssl-default.cnf", KzReadFile(KzAgentPath("lib/openssl-default.cnf")));
    std::string fixtures = KzSourcePath("tests/tools/kzaapp");
    // The package holds two sources: "<app>.lua" from the kzatest fixture and kzaunit.lua.
    MakePackage(bin + "/kza_core/" + app + ".kze",
                {"src:" + app + ".lua=" + fixtures + "/kzatest.lua", "src:kzaunit.lua=" + fixtures + "/kzaunit.lua"});
}

void KzaAgent::Control(const std::string &text) const { KzWriteFile(dir + "/control", text); }

std::string KzaAgent::Journal() const
{
    try {
        // A journal that has not been written yet reads as an empty string.
        return KzReadFile(dir + "/journal");
    } catch (const std::exception &) {
        return std::string();
    }
}

// Go creates an empty file named "go.<method>" in the test folder.
void KzaAgent::Go(const std::string &method) const { KzWriteFile(dir + "/go." + method, ""); }

int KzaProc::Wait(int timeoutMs)
{
    int status = -1;
    bool done = WaitFor(
        [&] {
            pid_t w = waitpid(pid, &status, WNOHANG);
            // Polling stops once the child is reaped, or when waitpid fails for a reason other
            // than an interrupt; in that case status stays -1.
            return w == pid || (w < 0 && errno != EINTR);
        },
        timeoutMs);
    if (!done) {
        // On timeout the child is killed and then reaped with a blocking wait, so no zombie is
        // left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

std::string KzaProc::Out() const { return KzReadFile(outPath); }
std::string KzaProc::Err() const { return KzReadFile(errPath); }

KzaProc StartKza(const KzaAgent &a, const std::vector<std::string> &args)
{
    // The static counter gives each start its own numbered stdout and stderr files under the
    // agent's top folder.
    static int counter = 0;
    KzaProc p;
    std::vector<std::string> all = {a.exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : all)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "KZA_TEST_DIR=", 13) != 0)
            env.push_back(*e);
    env.push_back("KZA_TEST_DIR=" + a.dir);
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    counter++;
    p.outPath = a.top + "/stdout." + std::to_string(counter);
    p.errPath = a.top + "/stderr." + std::to_string(counter);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File descriptors 1 and 2 of the child are opened on the two output files, truncated at each
    // start.
    posix_spawn_file_actions_addopen(&fa, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test's own signal mask and dispositions do not carry over.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_;
    sigemptyset(&none);
    sigfillset(&all_);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&p.pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start kza");
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return p;
}

bool WaitFor(const std::function<bool()> &cond, int timeoutMs)
{
    // Time is counted by iterations of 10 ms sleeps, not by a clock, so the real wait can exceed
    // timeoutMs. One last check after the loop catches a condition that became true during the
    // final sleep.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

bool ProcessGone(pid_t pid)
{
    std::string stat;
    try {
        stat = KzReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception &) {
        return true;
    }
    // The state letter is two characters after the last ')', because the command name inside the
    // parentheses may itself contain ')'. 'Z' or 'X', a short line, or an unreadable file all
    // count as gone.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}
