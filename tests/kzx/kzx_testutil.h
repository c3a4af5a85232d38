// Helpers of the filter-tool tests: the private agent root with the filter key, and
// running programs as processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// A private agent root for the process (KZ_ROOT, removed at exit unless KZ_KEEP_ROOT
// is set) with opt/kz_agent/kzx.key and an empty dev/kza (the stand-in device).
const std::string &KzxTestRoot();
// A fresh empty folder below it.
std::string KzxTempDir(const std::string &name);
// Whether part occurs in text (messages, program output).
inline bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// The base seed of a randomised test: KZX_SEED when set, else a random one, printed
// so a failing run can be replayed.
inline uint32_t BaseSeed()
{
    const char *env = getenv("KZX_SEED");
    const uint32_t seed = env ? static_cast<uint32_t>(strtoul(env, nullptr, 0)) : std::random_device {}();
    printf("base seed %u (replay with KZX_SEED=%u)\n", seed, seed);
    return seed;
}
// The development key table of the build (the "scramble=" line of its kzx.key).
void KzxDevKey(uint32_t key[9]);

struct ProcResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};
// Runs argv[0] with the arguments; extra "NAME=VALUE" entries are added to the
// environment (KZ_ROOT is already there); cwd, when given, is its working folder.
// stdin is the text given, or empty.
ProcResult RunProc(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                   const std::string *input = nullptr, const std::string &cwd = "");
// The same in two halves, for a test that acts while the program runs.
struct Spawned {
    int pid = -1;
    int out = -1, err = -1, in = -1;
    std::string feed;
};
Spawned SpawnProc(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                  const std::string *input = nullptr, const std::string &cwd = "");
ProcResult FinishProc(Spawned &s);
// python3 tests/tools/kzx_check.py [args] FILE
ProcResult RunChecker(const std::string &file, const std::vector<std::string> &args = {});
