// The launcher's application object: start-up set-up, command line, ini file and the "app."
// settings it publishes.
#include "kza.h"

#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <typeinfo>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <wx/cmdline.h>
#include <wx/crt.h>
#include <wx/dir.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/utils.h>

namespace {

const char *const kVersion = "1.2123.3dc6572";
const char *const kMainAgent = "kz_agent";
const char *const kMainTrace = "Appl,Cmd,Srvc,kza.Heartbeat,kza.ListenThread,kza.PluginUtils";

bool g_sslInit = false;
bool g_sslDown = false;

wxString Rooted(const char *path) { return wxString::FromUTF8(KzaCore::RootedPath(path).c_str()); }

} // namespace

wxLog *CAgentAppTraits::CreateLogTarget() { return new KzaCore::CLog2Disk(); }

CAgentApp::CAgentApp()
{
    // Called before the first timestamp is taken, so the C library's local-time conversions use
    // the current TZ setting.
    tzset();
    // The start instant is kept for the "app.startTime" setting here and for the run time that
    // OnExit logs.
    m_start = wxDateTime::UNow();
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    {
        wxLogNull quiet; // a system language without catalogues is not an error here
        m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    }
    InitOpenSSL();
    // The settings tree is made in the constructor, so OnInit and the command-line handlers can
    // already write "app." values to it.
    m_dom = KzaCore::CDom::New(nullptr, nullptr, nullptr, false);
    // Milliseconds since 1970: for example, 100 ticks and 250 ms give 100 * 1000 + 250 = 100250.
    m_dom->Set("app.startTime", static_cast<long long>(m_start.GetTicks()) * 1000 + m_start.GetMillisecond());
}

CAgentApp::~CAgentApp()
{
    delete m_lua;
    m_lua = nullptr;
    delete m_dom;
    m_dom = nullptr;
    ShutdownLibraries();
}

// Both this and ShutdownLibraries are static and guarded by their own process-wide flag, so
// repeated calls from the constructor, the destructor and RunPath do the work once.
void CAgentApp::InitOpenSSL()
{
    if (g_sslInit)
        return;
    g_sslInit = true;
    (void)OPENSSL_init_ssl(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG |
                               OPENSSL_INIT_NO_ATEXIT,
                           nullptr);
    KzaCore::OpenSSLThreadSetup();
    // RAND_poll is retried until RAND_status reports a seeded generator, at most 100 times; if it
    // never does, start-up goes on without an error.
    for (int i = 0; i < 100; i++) {
        (void)RAND_poll();
        if (RAND_status() == 1)
            break;
    }
}

void CAgentApp::ShutdownLibraries()
{
    if (g_sslDown)
        return;
    g_sslDown = true;
    // Thread support is shut down first, then OpenSSL's configuration modules and OpenSSL itself,
    // and SQLite last.
    KzaCore::OpenSSLThreadShutdown();
    CONF_modules_unload(1);
    OPENSSL_cleanup();
    KzaCore::CSqliteDatabase::ShutdownSQLite();
}

wxAppTraits *CAgentApp::CreateTraits() { return new CAgentAppTraits(); }

bool CAgentApp::OnInit()
{
    // Kept verbatim for Arguments(), before the framework's own parsing.
    for (int i = 0; i < argc; i++)
        m_args.Add(argv[i]);
    // The program as started; a bare name (found through PATH) is taken from the system.
    wxString arg0 = argc > 0 ? wxString(argv[0]) : wxString();
    // readlink does not write a terminating NUL, so only the n bytes it reports are converted. If
    // it fails, the bare name is made absolute against the current folder.
    if (arg0.empty() || arg0.Find('/') == wxNOT_FOUND) {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            arg0 = wxString::FromUTF8(buf, static_cast<size_t>(n));
    }
    m_exePath = AbsolutePath(arg0, wxString(), false);
    // The folder of the executable; "lib" beside it and the "qv" path are derived from it.
    wxString bin = NoTrailingSeparator(wxFileName(m_exePath).GetPath(wxPATH_GET_VOLUME));
    wxString lib = bin + "/lib";
    wxString qv = bin;
    wxFileName binDir = wxFileName::DirName(bin);
    // The parent replaces "qv" only when bin has more than one folder level and the parent's path
    // contains the same string used as vendor name below. Otherwise qv stays equal to bin.
    if (binDir.GetDirCount() > 1) {
        wxFileName parent = binDir;
        parent.RemoveLastDir();
        wxString parentPath = NoTrailingSeparator(parent.GetPath(wxPATH_GET_VOLUME));
        if (parentPath.Contains("Quorvex"))
            qv = parentPath;
    }
    m_dom->Set("app.path.bin", bin);
    m_dom->Set("app.path.lib", lib);
    m_dom->Set("app.path.qv", qv);
    m_dom->Set("app.version", kVersion);
    SetVendorName(wxGetTranslation("Quorvex"));

    // The base OnInit parses the command line through OnInitCmdLine and OnCmdLineParsed. So the
    // app name and "app.fulldump" read below are the values set there.
    if (!wxAppConsole::OnInit())
        return false;

    bool full = false;
    // The flag stays false when the setting is absent.
    m_dom->Get("app.fulldump", full);
    // The crash dump goes into the "diag" plug-in work folder, named after the application name as
    // set on the command line.
    wxString dump = m_dom->GetPluginWorkdirWx("diag") + "/" + GetAppName() + ".mdmp";
    KzaCore::InitCrashHandler(dump, GetAppName(), full);
    return true;
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.AddOption("a", "appname",
                     "the name of this application (default is based on the name of the executable file).");
    parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
    parser.AddOption("c", "lua_cpath", "add the supplied value at the front of the search path for Lua C libraries.");
    parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
    parser.AddOption("e", "extdir",
                     "extension folder. All *.kze files from this folder are added to the Lua search path.");
    parser.AddSwitch("i", "install_plugins", "install all *.kzp files found in the same folder as the executable.");
    parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.");
    parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
    parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.");
    parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
    parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
    // This switch has no help text. Like -u, it turns on "app.mode.unittest", but it names no
    // script.
    parser.AddSwitch("U", "test", "");
    parser.AddOption("z", "zippath",
                     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
    // Any words after the options are accepted as optional script parameters.
    parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    // Written here, because the settings tree only now takes the exe path computed in OnInit.
    m_dom->Set("app.path.exe", m_exePath);

    // 2. Application and display name.
    wxString name;
    if (parser.Found("a", &name)) {
        // The name makes the dump, pid-file, archive and script names: a plain file name only.
        if (!KzaCore::IsPlainFileName(name)) {
            wxFprintf(stderr, "Invalid application name '%s': expected a plain file name\n", name);
            return false;
        }
        // The name is set at once, because GetAppName is read again in the else branch and by
        // later steps.
        SetAppName(name);
    } else {
        name = GetAppName();
    }
    wxString display = name;
    wxString appName = name;

    // 3. Effective names.
    wxString effective = "kz_agent";
    wxString effectiveShort = "kza";
    // Only an executable whose file name starts with "prq" changes the names. For example, "-a
    // prq_x" gives the internal name "kz_x" and keeps the display name "prq_x". "-a kz_x" keeps
    // "kz_x" and displays "prq_x".
    if (wxFileName(m_exePath).GetName().StartsWith("prq")) {
        wxString rest;
        if (name.StartsWith("prq", &rest))
            appName = "kz" + rest;
        else if (name.StartsWith("kz", &rest))
            display = "prq" + rest;
        effective = "prq_agent";
        effectiveShort = "prqa";
    }
    SetAppName(appName);
    SetAppDisplayName(display);

    // 4.
    m_dom->Set("app.name", appName);
    m_dom->Set("app.log.name", display);
    m_dom->Set("app.name.effective", effective);
    m_dom->Set("app.name.effective.short", effectiveShort);
    // An exact comparison with the main agent's name. It picks the trace key, the default trace
    // list and the run-time log line.
    m_mainAgent = appName == kMainAgent;

    // 5.
    if (parser.Found("b")) {
        m_dom->Set("app.background", true);
        m_background = true;
    }
    // Only recorded here; the flag is read back through InstallPlugins().
    m_installPlugins = parser.Found("i");
    wxString value;
    if (parser.Found("e", &value))
        m_extDir = value;
    wxString plugins;
    if (parser.Found("p", &plugins))
        m_dom->Set("app.plugins", plugins);

    // 6.
    if (parser.Found("c", &value))
        m_dom->Set("app.lua.cpath", ExpandPathTemplates(value, plugins));
    if (parser.Found("l", &value))
        m_dom->Set("app.lua.path", ExpandPathTemplates(value, plugins));
    wxString zip;
    parser.Found("z", &zip);
    // Always set, even when -z is absent; in that case it is empty.
    m_zipList = ExpandPathTemplates(zip, plugins);

    // 7. Work folder: created owner-only (0700: a folder its owner cannot enter is of no
    // use to a launcher that does not run as root), then secured.
    wxString work;
    // With -w, environment variables are expanded and the path is made absolute against the
    // current folder. Without -w, the folder defaults to "work" under the executable's folder.
    if (parser.Found("w", &value))
        work = AbsolutePath(wxExpandEnvVars(value), wxString(), true);
    else
        work = AbsolutePath(m_dom->Get("app.path.bin") + "/work", wxString(), true);
    // Only a folder created here is passed to SecureFileOrDirectory; an existing folder keeps its
    // current permissions.
    if (!wxDirExists(work)) {
        wxFileName::Mkdir(work, 0700, wxPATH_MKDIR_FULL);
        KzaCore::SecureFileOrDirectory(work, false);
    }
    m_dom->Set("app.path.work", work);

    // 8.
    wxString iniLocal = work + "/" + effective + ".ini";
    wxString iniGlobal = Rooted(("/etc/" + effective.ToStdString() + ".conf").c_str());
    m_dom->Set("app.path.ini", iniLocal);
    m_dom->Set("app.path.ini.global", iniGlobal);

    // 9.
    if (parser.Found("t", &value)) {
        // Quotes are removed, so a trace list such as "'Appl,Cmd'" is stored as Appl,Cmd.
        value.Replace("'", "");
        value.Replace("\"", "");
        m_dom->Set("app.trace", value);
    }

    // 10.
    if (parser.Found("d", &value)) {
        // Requires a non-empty name before the first '='. "a=b=c" sets "a" to "b=c", while "=x"
        // and "x" are rejected with a message.
        int eq = value.Find('=');
        if (eq >= 1)
            m_dom->Set(value.Left(static_cast<size_t>(eq)), value.Mid(static_cast<size_t>(eq) + 1));
        else
            wxFprintf(stderr, "Ignoring invalid domain variable specification '%s': expected name=value format\n",
                      value);
    }

    // 11.
    if (parser.Found("u", &value)) {
        // A pattern with '*' or '?' is accepted without a check. A plain path must be a readable
        // file, or unit-test mode stays off.
        bool wild = value.find_first_of("*?") != wxString::npos;
        if (!wild && !wxFileName::IsFileReadable(value)) {
            wxFprintf(stderr, "%s: not found\n", value);
        } else {
            m_unitTest = value;
            m_dom->Set("app.mode.unittest", true);
        }
    }
    if (parser.Found("U"))
        m_dom->Set("app.mode.unittest", true);

    // 12. The ini files; the configuration stays the framework's global one.
    auto *config = new wxFileConfig(appName, GetVendorName(), iniLocal, iniGlobal,
                                    wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
    // wxConfigBase::Set hands back the previous global configuration, which is deleted here. The
    // new one stays installed as the framework's global configuration.
    delete wxConfigBase::Set(config);
    // The main agent reads "Trace" and defaults to kMainTrace. Any other name reads
    // "<appName>.Trace" and defaults to empty.
    wxString traceKey = m_mainAgent ? wxString("Trace") : appName + ".Trace";
    m_dom->Set("app.trace+", config->Read(traceKey, m_mainAgent ? wxString(kMainTrace) : wxString()));
    // "app.fipsmode" is written only when the ini has the entry; SetupProviders treats a missing,
    // empty or "0" value as FIPS off.
    if (config->HasEntry("FIPSMode"))
        m_dom->Set("app.fipsmode", config->Read("FIPSMode", wxString()));
    long dumpLevel = 0;
    config->Read("DumpLevel", &dumpLevel, 0L);
    // Any non-zero DumpLevel asks OnInit for a full crash dump.
    m_dom->Set("app.fulldump", dumpLevel != 0);
    wxString entry;
    long cookie = 0;
    // Only entries of the root group are listed. Those whose names start with "sqlite.config" and
    // whose values parse as integers are copied under the same name, and others are skipped.
    for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
        if (!entry.StartsWith("sqlite.config"))
            continue;
        long long n = 0;
        if (config->Read(entry, wxString()).ToLongLong(&n))
            m_dom->Set(entry, n);
    }

    // 13., 14.
    KzaCore::CSqliteDatabase::InitializeSQLite(m_dom);
    return wxAppConsole::OnCmdLineParsed(parser);
}

int CAgentApp::OnExit()
{
    if (m_mainAgent) {
        // Logged only for the main agent, measured from the constructor's start instant.
        wxTimeSpan run = wxDateTime::UNow() - m_start;
        wxLogInfo("Run time was %s", run.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}

void CAgentApp::OnUnhandledException()
{
    KZA_TRACE("Appl", "OnUnhandledException()");
    wxString what;
    // Without an exception in flight, a bare rethrow would call std::terminate, so that case is
    // named directly.
    if (!std::current_exception()) {
        what = "<unknown exception>";
    } else {
        try {
            // The rethrow lets the catch clauses below classify the current exception by type.
            throw;
        } catch (const std::exception &e) {
            int status = 0;
            // The demangler returns a malloc'ed buffer, or null on failure; on null the raw type
            // name is printed.
            char *type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
            what = wxString::Format("std::exception of type \"%s\", what() = \"%s\"", type ? type : typeid(e).name(),
                                    e.what());
            free(type); // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
        } catch (const char *s) {
            what = wxString::Format("char * exception '%s'", s);
        } catch (const wchar_t *s) {
            what = wxString::Format("wchar_t * exception '%s'", wxString(s));
        } catch (int v) {
            what = wxString::Format("int exception %d", v);
        } catch (unsigned int v) {
            what = wxString::Format("unsigned int exception %u", v);
        } catch (long v) {
            what = wxString::Format("long exception %ld", v);
        } catch (unsigned long v) {
            what = wxString::Format("unsigned long exception %lu", v);
        } catch (long long v) {
            what = wxString::Format("long long exception %lld", v);
        } catch (unsigned long long v) {
            what = wxString::Format("unsigned long long exception %llu", v);
        } catch (...) {
            what = "<unknown exception>";
        }
    }
    wxLogError("OnUnhandledException() - caught unhandled %s, terminating app.", what);
}

wxString CAgentApp::ExpandPathTemplates(const wxString &templates, const wxString &values)
{
    // With no values, nothing is expanded, even '@' inside the templates.
    if (values.empty())
        return templates;
    // Empty text gives no parts, and a trailing separator adds no empty part, but inner empty
    // parts are kept: "a;;b" gives "a", "" and "b".
    auto split = [](const wxString &text, wxUniChar sep) {
        wxArrayString parts;
        if (text.empty())
            return parts;
        wxString cur;
        for (wxUniChar c : text) {
            if (c == sep) {
                parts.Add(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!text.EndsWith(wxString(sep)))
            parts.Add(cur);
        return parts;
    };
    wxArrayString t = split(templates, ';');
    wxArrayString v = split(values, ',');
    wxString result;
    // Template-major order: "x/@;y/@" with "a,b" gives "x/a;x/b;y/a;y/b". Empty templates give an
    // empty result.
    for (const wxString &tmpl : t) {
        for (const wxString &val : v) {
            wxString piece = tmpl;
            piece.Replace("@", val);
            if (!result.empty())
                result += ";";
            result += piece;
        }
    }
    return result;
}

// Any character of delimiters splits the text. The list is appended to, not cleared: "a,,b;" with
// ",;" adds "a" and "b".
void CAgentApp::Tokenize(wxArrayString &list, const wxString &text, const wxString &delimiters)
{
    wxString cur;
    for (wxUniChar c : text) {
        if (delimiters.Find(c) != wxNOT_FOUND) {
            if (!cur.empty())
                list.Add(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        list.Add(cur);
}

wxString CAgentApp::NoTrailingSeparator(const wxString &path)
{
    wxString p = path;
    // Repeated separators are all removed, so "a//" gives "a" and "///" gives "/". An empty path
    // stays empty.
    while (p.length() > 1 && p.EndsWith("/"))
        p.RemoveLast();
    return p;
}

wxString CAgentApp::AbsolutePath(const wxString &path, const wxString &base, bool folder)
{
    // With folder set, the whole path is taken as a folder, so its last part is not split off as a
    // file name.
    wxFileName fn = folder ? wxFileName::DirName(path) : wxFileName(path);
    fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE, base);
    return NoTrailingSeparator(folder ? fn.GetPath(wxPATH_GET_VOLUME) : fn.GetFullPath());
}

wxArrayString CAgentApp::ListFiles(const wxString &folder, const wxString &pattern)
{
    wxArrayString out;
    wxDir dir;
    {
        wxLogNull quiet; // a missing folder is an empty listing
        // The log is silenced, so a missing or unreadable folder gives an empty list without a
        // logged error.
        if (!wxDir::Exists(folder) || !dir.Open(folder))
            return out;
    }
    wxString name;
    // wxDIR_FILES without wxDIR_HIDDEN leaves out folders and hidden files.
    for (bool more = dir.GetFirst(&name, pattern, wxDIR_FILES); more; more = dir.GetNext(&name))
        out.Add(name);
    out.Sort();
    return out;
}

void CAgentApp::RequestLoopExit(int status)
{
    // Stored in the atomic member before queuing; the queued call reads it only when the loop
    // handles it.
    m_exitStatus = status;
    // Queued: when the loop is not running yet it handles the request as soon as it runs.
    CallAfter([this] {
        if (wxEventLoopBase *loop = wxEventLoopBase::GetActive())
            loop->Exit(m_exitStatus);
    });
}
