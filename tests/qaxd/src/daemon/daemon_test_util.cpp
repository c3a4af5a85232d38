/*
 * Lays out a private agent installation under a temporary root, runs qaxd from it as real child
 * processes, and reads back what those processes wrote. Start forks and execs with a merged
 * environment and records each pid's output file base in m_outputs, which Out, Err and KillAll use
 * later. Running finds this root's qaxd processes by scanning /proc, and KillAll, which the
 * destructor also calls, kills them and their process groups. The log, journal, pid-file and FIFO
 * helpers are polled through WaitUntil, which re-checks its condition every 20 ms.
 */
#include "daemon_test_util.h"
#include "kz_test_env.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

void copy_file(const std::string &from, const std::string &to, int mode) { KzWriteFile(to, KzReadFile(from), mode); }

std::string proc_cmdline(pid_t pid)
{
    // The cmdline file holds the arguments separated by NUL bytes, so it is read in binary; a
    // vanished process gives an empty string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The program file a process runs ("" when it cannot be seen).
std::string proc_exe(pid_t pid)
{
    char buf[4096];
    // readlink does not NUL-terminate and may fill the buffer, so one byte is kept back; the error
    // result -1 gives "".
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A zombie still answers signal 0; it no longer runs.
bool is_zombie(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name in stat may hold blanks or ')', so the last ')' is used, and the state
    // letter comes two characters later: in "123 (qaxd) Z 1", ')' is at 9 and 'Z' at 11.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    // The condition is checked before the clock, so a condition met at the last check still
    // counts; a failure returns at most one 20 ms sleep after the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

AgentRoot::AgentRoot(const std::string &name)
{
    root = KzTempDir(name);
    bin_dir = root + "/opt/kz_agent/";
    lib_dir = bin_dir + "lib/";
    work_dir = root + "/var/opt/kz_agent/am/";
    journal = root + "/journal.jsonl";
    for (const std::string &d : {lib_dir, work_dir, root + "/var/opt/kz_agent/diag/", root + "/var/run/"})
        KzMakeDirs(d);
    // The program and its libraries as an installation has them ($ORIGIN/lib).
    copy_file(KzAgentPath("qaxd"), Qaxd(), 0755);
    for (const char *lib : {"libqaxdcommon.so", "libqaxd_healthcheck.so"})
        copy_file(KzAgentPath(std::string("lib/") + lib), lib_dir + lib, 0755);
    // The key gets mode 0600, unlike the executables and libraries, which get 0755.
    copy_file(KzAgentPath("content.key"), bin_dir + "content.key", 0600);
}

AgentRoot::~AgentRoot() { KillAll(); }

void AgentRoot::InstallFake(const std::string &stem) const
{
    copy_file(KzToolPath("fakemod.so"), lib_dir + stem + ".so", 0755);
}

void AgentRoot::WriteMapping(const std::vector<std::string> &specs, const std::string &dir) const
{
    // A given dir has no trailing slash, so one is added; the work dir already ends in one.
    std::vector<std::string> argv = {KzToolPath("mkmapping"),
                                     (dir.empty() ? work_dir : dir + "/") + "feature_set_mapping.cfg"};
    argv.insert(argv.end(), specs.begin(), specs.end());
    std::string cmd = "KZ_ROOT=";
    // Each argument is wrapped in single quotes and every embedded quote becomes '\'', so "it's"
    // becomes 'it'\''s' and reaches mkmapping unchanged.
    auto quote = [](const std::string &s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    cmd += quote(root);
    for (const auto &a : argv)
        cmd += " " + quote(a);
    // A non-zero result, including system's own failure, throws, so a test stops before starting a
    // daemon without a mapping.
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("mkmapping failed: " + cmd);
}

void AgentRoot::StandardModules(const std::string &dispatcher_args, const std::string &bridge_args,
                                const std::string &dir) const
{
    InstallFake("fake_disp_0x119000");
    InstallFake("fake_bridge_0x132000");
    std::string j = "journal=" + journal;
    // Each spec reads CORE:file:id:args, and the extra arguments follow the journal argument after
    // a comma, as in "...:journal=<journal>,control=/x".
    WriteMapping({"CORE:fake_disp_0x119000.so:119000:" + j + (dispatcher_args.empty() ? "" : "," + dispatcher_args),
                  "CORE:fake_bridge_0x132000.so:132000:" + j + (bridge_args.empty() ? "" : "," + bridge_args)},
                 dir);
}

void AgentRoot::WriteScript(const std::string &name, const std::string &body) const
{
    KzWriteFile(bin_dir + name, "#!/bin/sh\n" + body, 0755);
}

pid_t AgentRoot::Start(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::string &cwd, const std::string &program)
{
    // The counter is shared by every AgentRoot, so each run's run.N.out and run.N.err names are
    // unique within its root.
    static int counter = 0;
    std::string base = root + "/run." + std::to_string(++counter);
    std::vector<std::string> argv_s = {program.empty() ? Qaxd() : program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    std::vector<std::string> extra = env;
    extra.push_back("KZ_ROOT=" + root);
    // An inherited entry is dropped when its "NAME=" prefix equals that of an extra entry; an
    // inherited KZ_ROOT=/old is replaced by this root's value, which is appended last.
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &kv : extra)
            replaced = replaced || entry.compare(0, kv.find('=') + 1, kv.substr(0, kv.find('=') + 1)) == 0;
        if (!replaced)
            env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), extra.begin(), extra.end());
    // The pointers refer to argv_s and env_s, built before fork, so the child only opens files,
    // changes its directory, sets its mask and execs; these vectors must not change afterwards.
    std::vector<char *> argv, envp;
    for (auto &a : argv_s)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto &e : env_s)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string out = base + ".out", err = base + ".err";
    std::string dir = cwd.empty() ? root : cwd;

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Parent and child both call setpgid, so the group exists whichever runs first; KillAll
        // later kills the whole group.
        setpgid(0, 0);
        // A foreground daemon must not outlive a test that is killed (time-out).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        // A failed setup step, like a failed execve, gives exit code 127, which Wait reports as a
        // normal exit.
        if (o < 0 || e < 0 || n < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The test runner may block signals; the daemon must start as an init system starts it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve does not search PATH, so a relative program such as "./qaxd" is resolved against
        // the directory chosen by chdir.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // Only pids recorded here have output for Out and Err and are reaped by KillAll.
    m_outputs[pid] = base;
    return pid;
}

int AgentRoot::Wait(pid_t pid, std::chrono::milliseconds limit)
{
    int status = -1;
    bool done = WaitUntil(
        [&] {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = st;
                return true;
            }
            // A negative result means the pid is no child of ours or was already reaped; waiting
            // stops, but the result stays -1.
            return r < 0; // not ours any more
        },
        limit);
    return done ? status : -1;
}

std::string AgentRoot::Out(pid_t pid) const
{
    auto it = m_outputs.find(pid);
    if (it == m_outputs.end())
        return "";
    std::ifstream in(it->second + ".out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string AgentRoot::Err(pid_t pid) const
{
    auto it = m_outputs.find(pid);
    if (it == m_outputs.end())
        return "";
    std::ifstream in(it->second + ".err");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<pid_t> AgentRoot::Running() const
{
    std::vector<pid_t> pids;
    std::string prefix = Qaxd();
    // /proc/<pid>/exe shows a resolved path, so the root's qaxd is resolved too; if that fails,
    // the plain path is compared.
    char *real = realpath(prefix.c_str(), nullptr);
    std::string exe = real ? real : prefix;
    free(real);
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Non-numeric entries such as "self" and trailing garbage are skipped.
        if (*end || pid <= 0)
            continue;
        std::string cmd = proc_cmdline(static_cast<pid_t>(pid));
        // The command-line test includes the NUL after argv[0], so "<bin_dir>qaxd" matches but a
        // longer name such as "<bin_dir>qaxd2" does not; zombies are left out because they have
        // ended and wait only to be reaped.
        if ((proc_exe(static_cast<pid_t>(pid)) == exe ||
             cmd.compare(0, prefix.size() + 1, prefix + std::string(1, '\0')) == 0) &&
            !is_zombie(static_cast<pid_t>(pid)))
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return pids;
}

void AgentRoot::KillAll()
{
    // New processes may appear between a scan and the kills, so the scan is repeated, at most
    // three times, with up to 2 s for each round to empty.
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> pids = Running();
        if (pids.empty())
            break;
        for (pid_t p : pids) {
            pid_t group = getpgid(p);
            // Groups 0 and 1 and the test's own group are never signalled, so a daemon that shares
            // the runner's group cannot take the runner down with it.
            if (group > 1 && group != getpgrp())
                kill(-group, SIGKILL);
            kill(p, SIGKILL);
        }
        WaitUntil([&] { return Running().empty(); }, std::chrono::seconds(2));
    }
    // Started children are reaped without blocking so they do not stay as zombies of the test
    // process.
    for (auto &kv : m_outputs)
        waitpid(kv.first, nullptr, WNOHANG);
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int CountLines(const std::string &path, const std::string &text)
{
    int n = 0;
    // Matching is by substring; a line holding the text twice counts once.
    for (const auto &l : ReadLines(path))
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

bool HasLine(const std::string &path, const std::string &text) { return CountLines(path, text) > 0; }

bool WaitForLine(const std::string &path, const std::string &text, int count, std::chrono::milliseconds limit)
{
    return WaitUntil([&] { return CountLines(path, text) >= count; }, limit);
}

int LineIndex(const std::vector<std::string> &lines, const std::string &text, int from)
{
    // A negative start index is treated as 0.
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::pair<pid_t, pid_t>> WorkerPids(const std::string &log)
{
    std::vector<std::pair<pid_t, pid_t>> out;
    std::regex re("Pid \\(([0-9]+)/([0-9]+)\\) using parameter dir");
    for (const auto &l : ReadLines(log)) {
        std::smatch m;
        if (std::regex_search(l, m, re))
            out.emplace_back(static_cast<pid_t>(std::stol(m[1])), static_cast<pid_t>(std::stol(m[2])));
    }
    return out;
}

// kill with 0 also succeeds for zombies, hence the stat check; pids of 0 or below are refused
// because kill would then address process groups.
bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0 && !is_zombie(pid); }

pid_t ReadPidFile(const std::string &path)
{
    std::ifstream in(path);
    long pid = 0;
    // Unparsable content gives 0; "12abc" reads as 12, and "-1" passes through as -1.
    if (!(in >> pid))
        return 0;
    return static_cast<pid_t>(pid);
}

std::vector<std::map<std::string, std::string>> ReadJournal(const std::string &path)
{
    std::vector<std::map<std::string, std::string>> out;
    // Only keys of lowercase letters and underscores with a quoted string free of quotes or an
    // integer are kept, all stored as text: {"event":"start","mid":119000} gives event=start and
    // mid=119000; a repeated key keeps its last value.
    std::regex field("\"([a-z_]+)\":(\"([^\"]*)\"|(-?[0-9]+))");
    for (const auto &l : ReadLines(path)) {
        std::map<std::string, std::string> m;
        for (auto it = std::sregex_iterator(l.begin(), l.end(), field); it != std::sregex_iterator(); ++it)
            m[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
        out.push_back(m);
    }
    return out;
}

int JournalIndex(const std::vector<std::map<std::string, std::string>> &lines,
                 const std::map<std::string, std::string> &match, int from)
{
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); i++) {
        // Every pair must match; an empty match returns the first index at or after from.
        bool all = true;
        for (const auto &kv : match) {
            auto it = lines[i].find(kv.first);
            all = all && it != lines[i].end() && it->second == kv.second;
        }
        if (all)
            return static_cast<int>(i);
    }
    return -1;
}

bool WriteControl(const std::string &fifo, const std::string &line)
{
    int fd = -1;
    WaitUntil([&] {
        // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so the
        // open is retried until the module opens its end or 60 s pass.
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    });
    if (fd < 0)
        return false;
    std::string text = line + "\n";
    // The line is sent in one write; a short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}
