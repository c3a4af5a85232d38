// Helpers of the launcher's tests: the application object run in-process with a chosen
// argument vector, packages from the generator, folder snapshots, the log and journals.
#pragma once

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
