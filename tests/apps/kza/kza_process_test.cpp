// The real launcher program, started as a process with KZ_ROOT in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "kza_test_util.h"

extern char **environ;

namespace {

// An application folder whose "kza" is a link to the built program (the program's folder
// is taken from how it was started, its libraries from where it really lies).
struct Agent {
    std::string top, bin, work;
    explicit Agent(const std::string &name = "agent")
    {
        top = KzTempDir(name);
        bin = top + "/bin";
        work = top + "/work";
        KzMakeDirs(bin);
        if (symlink(KzAgentPath("kza").c_str(), (bin + "/kza").c_str()) != 0)
            throw std::runtime_error("cannot link kza");
    }
};

struct Result {
    int status = -1; // raw wait status
    std::string out, err;
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

Result RunKza(const Agent &a, const std::vector<std::string> &args, const std::string &exe = "kza")
{
    std::vector<std::string> all = {a.bin + "/" + exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : all)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::string outPath = a.top + "/stdout", errPath = a.top + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KzTestRoot();
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        return r;
    posix_spawn_file_actions_destroy(&fa);
    waitpid(pid, &r.status, 0);
    r.out = KzReadFile(outPath);
    r.err = KzReadFile(errPath);
    return r;
}

} // namespace

TEST(KzaProgram, DomainVariableAndUnitTestMessages)
{
    KzaAgent a;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-d", "=x"}, "Ignoring invalid domain variable '=x': expected name=value format\n"},
        {{"-d", "x"}, "Ignoring invalid domain variable 'x': expected name=value format\n"},
        {{"-d", "a=b=c"}, ""},
        {{"-u", "missing.lua"}, "missing.lua: not found\n"},
        {{"-u", "t*.lua"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-w", a.work};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KzaProc p = StartKza(a, args);
        int status = p.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args[1] << " " << status << p.Err();
        EXPECT_EQ(p.Err(), c.err) << c.args[1];
    }
}

TEST(KzaProgram, CommandLineErrors)
{
    Agent a;
    for (const char *bad : {"a/b", "..", ""}) {
        Result r = RunKza(a, {"-w", a.work, "-a", bad});
        EXPECT_NE(r.exitCode(), 0) << bad;
        EXPECT_NE(r.err.find("Invalid application name"), std::string::npos) << r.err;
    }
    Result r = RunKza(a, {"-w", a.work, "--no-such-option"});
    EXPECT_NE(r.exitCode(), 0);
    r = RunKza(a, {"--help"});
    EXPECT_NE(r.err.find("list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons."),
              std::string::npos)
        << r.err;
}
