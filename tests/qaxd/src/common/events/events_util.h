// Helpers of the event, module-manager and feature-manager tests: a private agent root
// with fake modules, the fake modules' journal, captured log lines, and running tools.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <stdint.h>
#include <string>
#include <vector>

// Log lines of this process, captured through GLib's default handler (every level on).
class LogCapture {
public:
    static void Install();
    static void Clear();
    static std::vector<std::string> Lines();
    static bool Contains(const std::string &text);
    static int Count(const std::string &text);
};

// One fake module of a mapping: feature, file stem, the ID the mapping gives and the ID
// the module answers (0: the same), and its argument string.
struct FakeSpec {
    std::string feature;
    std::string stem;
    uint32_t id;
    uint32_t answers;
    std::string args;
};

// The process-wide test environment: KZ_ROOT, fake modules copied into the library
// directory, the encrypted mapping in the work directory (also the current directory),
// the feature manager loaded and the module records made, the event context created.
struct ModuleEnv {
    std::string root, lib_dir, work_dir, journal;
    static const ModuleEnv &SetUp(const std::vector<FakeSpec> &fakes, uint32_t platform = 1);
    static const ModuleEnv &Get();
    std::string ModulePath(const std::string &stem) const { return lib_dir + stem + ".so"; }
    // New argument string for a module (journal added), effective at its next load.
    void SetArgs(const std::string &stem, const std::string &args) const;
};

// Flat JSON objects of the fake modules' journal.
using JournalLine = std::map<std::string, std::string>;
class Journal {
public:
    explicit Journal(const std::string &path);
    void Mark(); // later reads see only lines written after this
    std::vector<JournalLine> Read() const;
    // Lines matching every given field.
    std::vector<JournalLine> Find(const JournalLine &match) const;
    // Index of the first line matching, -1 when none.
    int IndexOf(const JournalLine &match) const;

private:
    std::string m_path;
    size_t m_offset = 0;
};

std::string HexId(uint32_t id); // "0x%08x" as the journal writes it

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program, standard output and error to files; returns the exit status (-1 when
// it did not exit normally).
struct ToolRun {
    int status = -1;
    std::string out, err;
};
ToolRun RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                const std::string &cwd = "");
// The same in two steps, for a program the test talks to while it runs.
struct RunningTool {
    int pid = -1;
    std::string base;
};
RunningTool StartTool(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      const std::string &cwd = "");
ToolRun FinishTool(const RunningTool &tool);

// Writes an encrypted mapping with build/tools/mkmapping ("FEATURE:FILE:ID[:ARGS]" specs;
// "-p", "N" pairs start platform elements).
void WriteMapping(const std::string &path, const std::vector<std::string> &specs);

// Copies build/tools/fakemod.so to lib_dir/stem.so.
void InstallFake(const std::string &lib_dir, const std::string &stem);

// Whether the shared object at path is mapped in this process now.
bool IsMapped(const std::string &path);
