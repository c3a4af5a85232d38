// The real launcher program, started as a process with KZ_ROOT in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "kz_test_env.h"
#include "kza_test_util.h"

namespace {

// Code of a process that ended by exiting, or -1 after death by a signal, so a crash never matches
// an expected code such as 0.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

} // namespace

// Bad -d specifications and an unmatched -u pattern only warn on stderr; the launcher still exits
// with 0.
TEST(KzaProgram, DomainVariableAndUnitTestMessages)
{
    KzaAgent a;
    // Each case has the extra arguments and the exact stderr text expected, an empty string
    // meaning stderr stays empty.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-d", "=x"}, "Ignoring invalid domain variable specification '=x': expected name=value format\n"},
        {{"-d", "x"}, "Ignoring invalid domain variable specification 'x': expected name=value format\n"},
        {{"-d", "a=b=c"}, ""},
        {{"-u", "missing.lua"}, "missing.lua: not found\n"},
        {{"-u", "t*.lua"}, ""},
    };
    for (const Case &c : cases) {
        // Every run gets its own work folder first; the case's options follow it.
        std::vector<std::string> args = {"-w", a.work};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KzaProc p = StartKza(a, args);
        int status = p.Wait();
        // The option's value, c.args[1], names the failing case in the message.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args[1] << " " << status << p.Err();
        EXPECT_EQ(p.Err(), c.err) << c.args[1];
    }
}

TEST(KzaProgram, CommandLineErrors)
{
    KzaAgent a("kza");
    // A name with a slash, the parent folder name and an empty name are each rejected with a
    // non-zero code.
    for (const char *bad : {"a/b", "..", ""}) {
        KzaProc p = StartKza(a, {"-w", a.work, "-a", bad});
        EXPECT_NE(ExitCode(p.Wait()), 0) << bad;
        EXPECT_NE(p.Err().find("Invalid application name"), std::string::npos) << p.Err();
    }
    KzaProc p = StartKza(a, {"-w", a.work, "--no-such-option"});
    EXPECT_NE(ExitCode(p.Wait()), 0);
    // Help needs no work folder; only its text on stderr is checked, not its exit code.
    p = StartKza(a, {"--help"});
    p.Wait();
    EXPECT_NE(p.Err().find("list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons."),
              std::string::npos)
        << p.Err();
}
