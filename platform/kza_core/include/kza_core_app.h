// Agent-core services for programs that host the agent application (the launcher): the
// root settings tree, the Lua interpreter and its module loader over ZIP archives, runnable
// threads, the disk log and trace lines, the crash handler, pid files, running programs
// without a shell, agent events and a checked ZIP extraction. Where each keeps its files
// under KZ_ROOT is listed in ../README.md.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/string.h>

#include "kza_core.h"

struct lua_State;

namespace KzaCore {

class CAgentEvent;

// Folder of the agent core's own files: settings, journals, the agent database.
std::string CoreDataDir();
// The text as UTF-8 bytes (embedded NULs kept).
std::string Utf8(const wxString &s);
// The system's text for an errno value.
wxString ErrorText(int err);
// A plain file name: not empty, no '/', not "." or "..", at most 255 bytes.
bool IsPlainFileName(const wxString &name);
// mkdir -p; created folders get mode.
bool MakeDirs(const std::string &path, mode_t mode);
// The text with control characters written as escapes ("\n", "\r", "\t", "\x1b", and
// "\u0085" for the C1 controls in UTF-8), for log lines that must stay one line each.
std::string EscapeControls(const std::string &text);
// Appends text to a file in one write (created 0600; a link is not followed).
bool AppendLine(const std::string &path, const std::string &text);

// --- settings tree ----------------------------------------------------------------------

// Dotted names ("app.path.bin") mapped to a boolean, a 64-bit integer or a text. One lock
// guards the tree: the launcher's threads and the Lua application share it.
class CDom {
public:
    // New(NULL, NULL, NULL, false) makes a root tree (the only kind this stand-in has).
    static CDom *New(CDom *parent, const char *name, const char *store, bool persistent);
    ~CDom();
    CDom(const CDom &) = delete;
    CDom &operator=(const CDom &) = delete;

    void Set(const wxString &name, bool value);
    void Set(const wxString &name, int value) { Set(name, static_cast<long long>(value)); }
    void Set(const wxString &name, long long value);
    void Set(const wxString &name, const wxString &value);
    void Set(const wxString &name, const char *value) { Set(name, wxString::FromUTF8(value)); }
    void Set(const wxString &name, const wchar_t *value) { Set(name, wxString(value)); }
    bool Remove(const wxString &name);

    // Text of the value ("true"/"false", decimal), empty when absent.
    wxString Get(const wxString &name) const;
    // Writes a boolean (a text "true"/"1" or a non-zero integer is true); untouched when
    // absent. True when the name was present.
    bool Get(const wxString &name, bool &value) const;
    bool Has(const wxString &name) const;
    // Integer value (a text is parsed); false when absent or not a number.
    bool GetInt(const wxString &name, long long &value) const;
    // The stored value with its kind.
    enum ValueKind { NONE, BOOLEAN, INTEGER, TEXT };
    ValueKind Lookup(const wxString &name, bool &b, long long &i, wxString &s) const;
    // Names starting with prefix, in name order.
    wxArrayString Names(const wxString &prefix) const;

    // A plug-in's storage: GetPluginWorkdirWx("diag") is $KZ_ROOT/var/opt/kz_agent/diag.
    // Plug-in names must be plain file names; others give an empty text.
    wxString GetPluginFile(const wxString &plugin, const wxString &file) const;
    wxString GetPluginWorkdirWx(const wxString &plugin) const;

    // The agent's stored settings ("name=value" lines of CoreDataDir()/settings.ini).
    bool SettingRetrieve(const wxString &name, wxString &value) const;
    // Appends the event's set fields as one JSON line to CoreDataDir()/agent_events.jsonl.
    bool AgentEventWrite(const CAgentEvent &event);

    // Installs the module searcher over the archives listed in "app.lua.zippath" (';'
    // separated, searched in order, read at each require) as the second searcher of
    // package.searchers, after the preload table.
    void RegisterLoader(lua_State *L);
    // Pushes this tree as a userdata of class "SLB.Dom" (methods get and set).
    void PushLua(lua_State *L);

private:
    CDom() = default;
    struct Value {
        enum Kind { BOOL, INT, TEXT } kind;
        bool b;
        long long i;
        wxString s;
    };
    static wxString Text(const Value &v);
    void Store(const wxString &name, const Value &v);

    mutable std::mutex m_lock;
    std::map<wxString, Value> m_values;
};

// --- Lua ----------------------------------------------------------------------------------

// One Lua 5.2 state with the standard libraries. print and io.write of a running script go
// to the output stream RunScript was given.
class CLuaInterpreter {
public:
    CLuaInterpreter(bool sandboxed, const wxString &scriptName, bool openLibraries);
    ~CLuaInterpreter();
    CLuaInterpreter(const CLuaInterpreter &) = delete;
    CLuaInterpreter &operator=(const CLuaInterpreter &) = delete;

    lua_State *L() const { return m_L; }
    // Puts extraPath and extraCPath (';' lists) and the application folder's "?.lua" and
    // "lib/?.so" in front of Lua's search paths.
    void SetPackagePaths(const wxString &appFolder, const wxString &extraPath, const wxString &extraCPath);
    // Loads the whole input as one text chunk and calls it with nargs arguments from the
    // stack. 0 with nresults values left on the stack, else the Lua status with the error
    // text kept for GetErrorInfo.
    int RunScript(wxInputStream &input, int nargs, int nresults, const wxString &chunkName, wxOutputStream *output);
    wxString GetErrorInfo() const { return m_error; }

private:
    lua_State *m_L;
    wxString m_error;
};

// --- threads ------------------------------------------------------------------------------

// A joinable thread that runs Run(). Made with the creator's signal mask (POSIX threads
// inherit it), so blocking a signal before start keeps it blocked in the thread. wx log
// calls of the thread go straight to the disk log.
class CRunnable {
public:
    CRunnable(bool detached, int priority, bool autoDelete);
    virtual ~CRunnable();
    CRunnable(const CRunnable &) = delete;
    CRunnable &operator=(const CRunnable &) = delete;

    void SetDom(CDom *dom) { m_dom = dom; }
    CDom *GetDom() const { return m_dom; }
    // Starts the thread (stackKiB: stack size in KiB beyond the default when > 0).
    bool start(int stackKiB, bool joinable, int flags);
    void requestExit() { m_exit = true; }
    bool TestDestroy() const { return m_exit; }
    void join();
    virtual wxString GetThreadName() const { return "CRunnable"; }

    // The signal that stops the agent core's threads' blocking calls.
    static const int SigThreadDelete;

protected:
    virtual void *Entry();
    virtual void OnExit() {}
    virtual void Run() = 0;

private:
    static void *Start(void *self);
    CDom *m_dom = nullptr;
    pthread_t m_thread {};
    volatile bool m_exit = false;
    volatile bool m_started = false;
    bool m_joined = false;
};

// --- log ----------------------------------------------------------------------------------

// The disk log: every wx log message as one line appended to the log file
// ($KZ_ROOT/var/opt/kz_agent/diag/kza_core.log).
class CLog2Disk : public wxLog {
public:
    CLog2Disk();
    // Trace lines of enabled components (see SetTraceComponents): "TRACE [component]
    // function(file:line) text".
    static void LogTrace(const char *component, const char *file, int line, const char *function, const wxString &text);
    static bool LogTraceIsEnabled(const char *component);
    // Enables the components of a comma list ("*" all); additive.
    static void SetTraceComponents(const wxString &list);

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString &msg) override;
};

// Trace line of the calling place.
#define KZA_TRACE(component, ...)                                                                                      \
    do {                                                                                                               \
        if (KzaCore::CLog2Disk::LogTraceIsEnabled(component))                                                          \
            KzaCore::CLog2Disk::LogTrace(component, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__));      \
    } while (0)

// --- process services ---------------------------------------------------------------------

// On SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: writes a dump (signal, application,
// process, stack) to dumpPath (created 0600, no link followed), then dies of the same
// signal. Returns false when the handler could not be installed.
bool InitCrashHandler(const wxString &dumpPath, const wxString &appName, bool fullDump);
// The process ID stored in the file; 0 when there is none or it is not a number.
pid_t ReadPidFile(const wxString &path);
// Stores this process's ID (a new file renamed over the old one, mode 0644).
bool WritePidFile(const wxString &path);
// Owner-only access: folders 0700, files 0600, each only when owned by the effective user;
// links are refused. recursive walks a folder's content too.
bool SecureFileOrDirectory(const wxString &path, bool recursive);
// Runs program with arguments (no shell; argument 0 is the program), collects its standard
// output and error, and waits. True when it ran: exitCode is its exit status, or -signal
// when a signal ended it (error then names the signal). False with error when it could not
// be started.
bool Execute(const wxString &program, const wxArrayString &arguments, wxString &output, int &exitCode, wxString &error);
long long TimeNowMillis();
void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

// --- agent events ----------------------------------------------------------------------

class CAgentEvent : public XMLObject {
public:
    CAgentEvent();
    static const wchar_t *ElementName() { return L"AgentEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    wxString text;
    int eventNumber;
    int severity;
    long long timeMillis;
    long long timeSeconds;
};

// Agent severity of a wx log level: 4 critical (fatal), 3 error, 2 warning, 1 information
// (message, status, info), 0 debug (anything more verbose).
int ToSeverity(int logLevel);

class CSqliteDatabase {
public:
    // Journals the "sqlite.config" keys of the tree to CoreDataDir()/sqlite.jsonl.
    static bool InitializeSQLite(CDom *root);
    static void ShutdownSQLite();
};

// --- ZIP extraction ---------------------------------------------------------------------

struct ZipEntry {
    wxString name;    // as stored (UTF-8)
    std::string root; // the destination folder, as given to Unzip
    std::string relative;
    uint64_t size;
    uint32_t crc;
    unsigned mode; // permission bits kept for the extracted file (0644 when none stored)
    bool isDir;
};

// Answers true to have the entry extracted to destination.
typedef bool (*UnzipCallback)(void *context, const ZipEntry *entry, const wxString &destination);

struct UnzipLimits {
    uint64_t maxEntries = 100000;
    uint64_t maxTotalBytes = 4ULL << 30; // sum of the entries' sizes
};
void SetUnzipLimits(const UnzipLimits &limits);
UnzipLimits GetUnzipLimits();

// Every entry is checked before the first one is handed on: names must stay below the
// destination (no absolute names, no ".." parts, no empty parts), only regular files and
// folders without setuid, setgid or sticky bits, within the limits, and no existing link
// or non-folder on the way. Extracted data goes to a new file in the target folder and is
// renamed over the destination only after its size and CRC proved right; folders on the
// way are opened without following links. False (with a log line) on the first failure;
// files written before it stay.
bool Unzip(const wxString &archive, const wxString &destination, UnzipCallback callback, void *context);
// Reads one member of an archive whole (at most cap bytes, CRC checked); chunkName gets
// "@archive:member". False when the archive or the member is missing or unreadable.
bool ReadZipMember(const std::string &archive, const std::string &member, std::string &out, uint64_t cap,
                   std::string *chunkName);
// The first of members that reads whole, with the archive opened once.
bool ReadZipMember(const std::string &archive, const std::vector<std::string> &members, std::string &out, uint64_t cap,
                   std::string *chunkName);
// Removes root/relative through folders opened without following links; a missing file
// counts as removed.
bool RemoveBelow(const std::string &root, const std::string &relative);

} // namespace KzaCore
