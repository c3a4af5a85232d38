// The agent launcher: a wxBase console application that publishes its settings in the
// agent core's root settings tree, installs plug-in packages, runs the agent application's
// Lua module on a script thread, and in background mode supervises it.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/datetime.h>
#include <wx/intl.h>

#include "kza_core_app.h"

class wxCmdLineParser;

// Every framework log message goes to the agent core's disk log.
class CAgentAppTraits : public wxConsoleAppTraits {
public:
    wxLog *CreateLogTarget() override;
};

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    void OnUnhandledException() override;
    wxAppTraits *CreateTraits() override;

    // Templates split on ';', values on ','; each template once per value with "@"
    // replaced, joined by ';'. Values empty: the templates unchanged.
    static wxString ExpandPathTemplates(const wxString &templates, const wxString &values);
    // Appends the pieces of text between delimiter characters; no empty pieces.
    static void Tokenize(wxArrayString &list, const wxString &text, const wxString &delimiters);
    // From the package name: the text between the first and the second '-'.
    static wxString PluginNameFromPackage(const wxString &packageName);
    // Trailing '/' removed, but "/" kept.
    static wxString NoTrailingSeparator(const wxString &path);
    // Made absolute against base (empty: the current folder), "~" and ".." resolved, no
    // trailing '/'.
    static wxString AbsolutePath(const wxString &path, const wxString &base, bool folder);
    // Files (no hidden ones, no folders) of folder matching pattern, sorted by name.
    static wxArrayString ListFiles(const wxString &folder, const wxString &pattern);
    static void InitOpenSSL();
    static void ShutdownLibraries();

    // Archive search list ("app.lua.zippath") from the core archives, -z and -e.
    void ExpandZippath();
    void UninstallOldPlugins();
    void InstallNewPlugins();
    static bool UninstallPluginZipCB(void *context, const KzaCore::ZipEntry *entry, const wxString &destination);
    static bool InstallPluginZipCB(void *context, const KzaCore::ZipEntry *entry, const wxString &destination);

    KzaCore::CDom *GetDom() const { return m_dom; }
    KzaCore::CLuaInterpreter *GetLua() const { return m_lua; }
    void SetLua(KzaCore::CLuaInterpreter *lua) { m_lua = lua; }
    bool IsMainAgent() const { return m_mainAgent; }
    bool IsBackground() const { return m_background; }
    bool InstallPlugins() const { return m_installPlugins; }
    const wxString &UnitTestScript() const { return m_unitTest; }
    // The argument vector as the program was started (index 0: the program).
    const wxArrayString &Arguments() const { return m_args; }

    // The script thread's end: the main loop ends with this status as soon as it runs.
    void RequestLoopExit(int status);
    // The restart monitor of background mode (returns its exit status; see KzaMonitorClock).
    int RunMonitor();

private:
    bool CheckPackage(const wxString &path) const;
    void FillEvent(KzaCore::CAgentEvent &event, const wxString &path) const;
    // Checks, unzips and reports one package of the application folder.
    void HandlePackage(const wxString &path, bool install);
    static void SetEvent(KzaCore::CAgentEvent &event, int number, int severity);
    int RunBackground();
    int RunPath();
    bool SetupProviders();

    KzaCore::CDom *m_dom = nullptr;
    KzaCore::CLuaInterpreter *m_lua = nullptr;
    wxDateTime m_start;
    bool m_installPlugins = false;
    bool m_mainAgent = false;
    bool m_background = false;
    wxString m_extDir;
    wxString m_unitTest;
    wxString m_zipList;
    wxString m_pidFile;
    wxString m_exePath;
    wxArrayString m_args;
    wxLocale m_locale;
    std::atomic<int> m_exitStatus {0};
};

// The single application object.
inline CAgentApp *KzaApp() { return static_cast<CAgentApp *>(wxApp::GetInstance()); }

// --- run modes (restart monitor) -------------------------------------------------------

// The restart rules of the monitor: a ring of the last 8 start times. Before each start,
// Starts(now) counts the starts within the last 512 seconds: more than 7 gives up, n > 0
// waits 2^(n-1) seconds.
class RestartRing {
public:
    static const int kSize = 8;
    static const int kWindow = 512;
    // Number of recorded starts later than now - 512.
    int Recent(int64_t now) const;
    // Delay in milliseconds before a start with n recent starts (0 for none).
    static int DelayMs(int n);
    void Record(int64_t now);

private:
    int64_t m_times[kSize] = {};
    int m_index = 0;
};

// Seams of the monitor, so tests drive the ring, the delays and the waits without waiting.
struct MonitorClock {
    std::function<int64_t()> now;     // seconds since 1970
    std::function<void(int)> sleepMs; // the restart delay
    // When set, starts a child and waits for it in place of fork: its raw wait status, or
    // -1 when it could not start.
    std::function<int()> runChild;
};
MonitorClock &KzaMonitorClock();
