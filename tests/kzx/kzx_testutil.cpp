/*
 * Builds a throwaway agent root for the test process and runs programs as child processes with
 * their output captured. KzxTestRoot creates the root once and copies the build's key file into
 * it. It also makes an empty dev/kza, exports KZ_ROOT and registers the root's removal at exit.
 * Every other helper reaches it first, so each child inherits that KZ_ROOT. SpawnProc starts a
 * child on three pipes and returns their ends in a Spawned; FinishProc then feeds the pending
 * stdin text while draining stdout and stderr, and reaps the child. RunProc is the two in
 * sequence, and RunChecker runs the Python checker on a file through it.
 */
#include "kzx_testutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "kzx_format.h"

extern char **environ;

namespace {

// The root's path, empty until KzxTestRoot first runs; its emptiness is how the root is created
// only once per process.
std::string g_root;

void remove_root()
{
    // Runs at exit through atexit and does nothing when no root was made. Setting KZ_KEEP_ROOT to
    // any value leaves the folder for inspection.
    if (!g_root.empty() && !getenv("KZ_KEEP_ROOT")) {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", g_root.c_str());
    }
}

} // namespace

const std::string &KzxTestRoot()
{
    // The filter tools need only their own setting and the device, not the daemon's.
    if (g_root.empty()) {
        // mkdtemp replaces the six X's in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kzxroot.XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        g_root = tmpl;
        // Registered only on the first creation, so the removal is queued once.
        atexit(remove_root);
        KzMakeDirs(g_root + "/opt/kz_agent");
        KzMakeDirs(g_root + "/var/run");
        KzMakeDirs(g_root + "/dev");
        // The build's key is copied with mode 0600 so the tools under test read a key below
        // KZ_ROOT rather than the build folder's.
        KzWriteFile(g_root + "/opt/kz_agent/kzx.key", KzReadFile(KzAgentPath("kzx.key")), 0600);
        // An empty regular file takes the device's place; kzfc writes into it and a kzc test
        // compares its contents with a compiled file.
        KzWriteFile(g_root + "/dev/kza", "", 0600);
        // Set after the tree exists; children spawned later inherit it through environ.
        setenv("KZ_ROOT", g_root.c_str(), 1);
    }
    return g_root;
}

std::string KzxTempDir(const std::string &name)
{
    // Counts across calls in this process, so two calls with the same name get "name.1" and
    // "name.2" and never share a folder.
    static int counter = 0;
    std::string dir = KzxTestRoot() + "/tmp/" + name + "." + std::to_string(++counter);
    KzMakeDirs(dir);
    return dir;
}

void KzxDevKey(uint32_t key[9])
{
    std::string text = KzReadFile(KzAgentPath("kzx.key"));
    // The words are parsed from just past the nine characters of "scramble="; a missing line or a
    // parse failure both throw.
    size_t at = text.find("scramble=");
    if (at == std::string::npos || kzx_key_parse(text.c_str() + at + 9, key) != 0)
        throw std::runtime_error("no development scrambler key in the build");
}

Spawned SpawnProc(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string *input,
                  const std::string &cwd)
{
    // Makes sure KZ_ROOT is exported before environ is copied into the child's environment below.
    KzxTestRoot();
    signal(SIGPIPE, SIG_IGN); // a child that exits early must not end the test
    int out[2], err[2], in[2];
    // O_CLOEXEC keeps the parent's ends out of the child, while the dup2 copies at 0, 1 and 2 lose
    // the flag. Without it the child would hold in[1] and its stdin would never reach end of file.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The change of folder happens in the child only; the test process keeps its own working
    // folder.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child gets this process's environment first, then the extra "NAME=VALUE" entries
    // appended after it.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.emplace_back(*e);
    for (const std::string &e : env)
        envs.push_back(e);
    std::vector<char *> envp;
    // envp points into the strings of envs, which stay alive until the function returns, past the
    // spawn.
    for (std::string &e : envs)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH when argv[0] has no slash; a failure to start comes back in rc
    // rather than errno.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The ends given to the child are closed here whether or not the spawn worked, so the read
    // ends see end of file once the child closes its copies.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    Spawned s;
    s.pid = pid;
    s.out = out[0];
    s.err = err[0];
    s.in = in[1];
    // The stdin text is copied and written later by FinishProc; with no input the feed is empty.
    s.feed = input ? *input : "";
    return s;
}

ProcResult FinishProc(Spawned &s)
{
    // Feed stdin and drain both outputs together, so no pipe fills up.
    size_t fed = 0;
    // With nothing to feed, stdin is closed at once so the child sees end of file; otherwise the
    // write end turns non-blocking, so a write larger than the pipe's free space returns part-way
    // instead of stalling while the child waits for its output to be read.
    if (s.feed.empty()) {
        close(s.in);
        s.in = -1;
    } else {
        (void)fcntl(s.in, F_SETFL, O_NONBLOCK);
    }
    ProcResult r;
    bool out_open = true, err_open = true;
    // Loops until both outputs are closed and stdin is done; a descriptor set to -1 in the poll
    // array is ignored by poll.
    while (out_open || err_open || s.in >= 0) {
        pollfd p[3] = {{out_open ? s.out : -1, POLLIN, 0}, {err_open ? s.err : -1, POLLIN, 0}, {s.in, POLLOUT, 0}};
        // On EINTR every revents stays 0 from the initializer, so the pass does nothing and polls
        // again.
        if (poll(p, 3, -1) < 0 && errno != EINTR)
            break;
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            // POLLHUP without POLLIN still needs a read, which returns 0 and marks that stream
            // closed.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            // A read of 0 is end of file, and any error but EINTR also closes that stream, so the
            // loop cannot spin on a broken descriptor.
            if (n > 0)
                (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i ? err_open : out_open) = false;
        }
        if (s.in >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(s.in, s.feed.data() + fed, s.feed.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            // A hard error such as EPIPE from a child that exited unread (SIGPIPE is ignored)
            // counts the rest as fed, so stdin is closed and the loop can end.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fed = s.feed.size();
            if (fed == s.feed.size()) {
                close(s.in);
                s.in = -1;
            }
        }
    }
    close(s.out);
    close(s.err);
    int st = 0;
    // Reaps the child only after its pipes are drained, retrying while interrupted.
    while (waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {}
    // A signalled child reports 128 plus the signal number, as a shell does: SIGKILL, signal 9,
    // gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

ProcResult RunProc(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string *input,
                   const std::string &cwd)
{
    Spawned s = SpawnProc(argv, env, input, cwd);
    return FinishProc(s);
}

ProcResult RunChecker(const std::string &file, const std::vector<std::string> &args)
{
    // The extra arguments come before the file, which is always last on the checker's command
    // line.
    std::vector<std::string> argv = {"/usr/bin/python3", KzSourcePath("tests/tools/kzx_check.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    return RunProc(argv);
}
