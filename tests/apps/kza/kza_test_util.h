// Helpers of the launcher's tests: the application object run in-process with a chosen
// argument vector, packages from the generator, folder snapshots, the log and journals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "kza.h"

// Builds the application object and runs OnInit (construction, command line, ini, SQLite,
// crash handler) with args as its argument vector; tears everything down at the end.
class KzaAppRun {
public:
    explicit KzaAppRun(const std::vector<std::string> &args);
    ~KzaAppRun();
    KzaAppRun(const KzaAppRun &) = delete;
    KzaAppRun &operator=(const KzaAppRun &) = delete;
    bool ok() const { return m_ok; }
    CAgentApp *app() const { return m_app; }
    std::string Get(const std::string &key) const;
    bool Has(const std::string &key) const;

private:
    std::vector<std::string> m_args;
    std::vector<std::wstring> m_wide;
    std::vector<wchar_t *> m_argv;
    wxAppConsole *m_previous = nullptr;
    int m_argc = 0;
    CAgentApp *m_app = nullptr;
    bool m_ok = false;
};

// Runs the package generator (tests/tools/mkkzp/mkkzp.py) with these arguments.
void MakePackage(const std::string &out, const std::vector<std::string> &args);
// Every file, folder and link below root: "path mode type sha256-or-target" lines.
std::string Snapshot(const std::string &root);
// Lines of the agent-core log written since the mark (a size from LogMark).
size_t LogMark();
std::string LogSince(size_t mark);
// The agent-event journal's lines.
std::vector<std::string> AgentEvents();
void ClearAgentEvents();
// Counts occurrences of needle in text.
int CountOf(const std::string &text, const std::string &needle);

// --- the real program -------------------------------------------------------------------

// An application folder for the real launcher: "bin/<app>" links to the built program (its
// folder is taken from how it was started, its libraries from where it lies), "bin/lib"
// holds the OpenSSL default configuration, "bin/kza_core/<app>.kze" the scripted test
// application and the "kzaunit" module. KZA_TEST_DIR (the "dir"
// folder) holds the application's control file and journal.
struct KzaAgent {
    std::string top, bin, work, dir, exe;
    explicit KzaAgent(const std::string &app = "kzatest");
    void Control(const std::string &text) const;
    std::string Journal() const;
    void Go(const std::string &method) const;
};

struct KzaProc {
    pid_t pid = -1;
    std::string outPath, errPath;
    // Raw wait status; -1 when the process did not end in time (it is then killed).
    int Wait(int timeoutMs = 60000);
    std::string Out() const;
    std::string Err() const;
};

KzaProc StartKza(const KzaAgent &a, const std::vector<std::string> &args);
// Polls cond every 10 ms until it holds or timeoutMs passed.
bool WaitFor(const std::function<bool()> &cond, int timeoutMs = 60000);
// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ProcessGone(pid_t pid);
