// `kza` from start to the end of a trivial application's "main" in the foreground (process
// start to exit), beside `lua5.2` running the same module, in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include <zip.h>

#include "kz_test_env.h"

// environ is handed to posix_spawn, so every child inherits this process's environment, including
// the KZ_ROOT that Layout sets.
extern char **environ;

namespace {

const std::string kData = KzBuildPath("bench-data");
const std::string kDir = kData + "/kza-start";
// The Lua module both programs run; main returns 0, which becomes the exit status that Spawn
// requires.
const char *const kModule = "return { main = function() return 0 end }\n";

void Layout()
{
    // Builds the layout only once per process. Both benchmarks call Layout, and this flag makes
    // every later call return at once.
    static bool done = false;
    if (done)
        return;
    done = true;
    for (const std::string &d : {kDir + "/root", kDir + "/bin/lib", kDir + "/bin/kza_core", kDir + "/work"})
        KzMakeDirs(d);
    // The old link is removed first so symlink does not fail on a rerun. The link is named
    // benchapp, the same stem as the package under bin/kza_core.
    unlink((kDir + "/bin/benchapp").c_str());
    if (symlink(KzAgentPath("kza").c_str(), (kDir + "/bin/benchapp").c_str()) != 0)
        perror("symlink");
    KzWriteFile(kDir + "/bin/lib/openssl-default.cnf", KzReadFile(KzAgentPath("lib/openssl-default.cnf")));
    std::string kze = kDir + "/bin/kza_core/benchapp.kze";
    unlink(kze.c_str());
    int err = 0;
    // The package is a zip holding benchapp.lua. zip_source_buffer gets freep 0 and the text is a
    // string literal, so the buffer is still there when zip_close reads it.
    zip_t *z = zip_open(kze.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(z, "benchapp.lua", zip_source_buffer(z, kModule, strlen(kModule), 0), 0);
    zip_close(z);
    KzWriteFile(kDir + "/benchapp.lua", kModule);
    // The driver puts kDir first on Lua's search path so require finds the same benchapp.lua. It
    // then exits with main's result.
    KzWriteFile(kDir + "/driver.lua",
                "package.path = '" + kDir +
                    "/?.lua;' .. package.path\nlocal m = require('benchapp')\nos.exit(m.main())\n");
    setenv("KZ_ROOT", (kDir + "/root").c_str(), 1);
}

// Runs one program to its exit and skips the benchmark if the program cannot start or exits with a
// nonzero status. args is taken by value so argv can point into its strings for the whole call.
void Spawn(benchmark::State &state, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output goes to /dev/null, so nothing it prints mixes into the benchmark
    // report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0)
        state.SkipWithError("the program failed");
    posix_spawn_file_actions_destroy(&fa);
}

void BM_KzaStartToMain(benchmark::State &state)
{
    Layout();
    for (auto _ : state)
        Spawn(state, {kDir + "/bin/benchapp", "-w", kDir + "/work"});
}

void BM_Lua52SameModule(benchmark::State &state)
{
    Layout();
    for (auto _ : state)
        Spawn(state, {"/usr/bin/lua5.2", kDir + "/driver.lua"});
}

} // namespace

// Wall time is used because the measured work runs in a child process.
BENCHMARK(BM_KzaStartToMain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua52SameModule)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
