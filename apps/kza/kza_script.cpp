// The script thread: plug-in packages, the archive list, signals, the Lua interpreter and
// environment, then the application module's "init", "main" and "shutdown".
#include "kza_script.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <wx/mstream.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

// Outside profiler hooks around the wait for SIGTERM; absent here.
extern "C" void profiler_idle() __attribute__((weak));
// Both hooks are weak declarations, so when no definition is linked in their addresses are null;
// OnRunScript tests each one before calling it.
extern "C" void profiler_running() __attribute__((weak));

namespace {

// Set before the handlers are installed: a supervised child dies of SIGINT so that its
// monitor sees the signal.
volatile sig_atomic_t g_dieOfSigint = 0;

// Wraps one string as a one-element argument list, so RunLuaString hands it to the chunk as its
// only "..." value.
wxArrayString One(const wxString &value)
{
    wxArrayString a;
    a.Add(value);
    return a;
}

// Converts to UTF-8 and writes straight to standard error, flushing at once so the message is out
// even if the process ends right after.
void PutErr(const wxString &text)
{
    std::string t = KzaCore::Utf8(text);
    (void)fwrite(t.data(), 1, t.size(), stderr);
    (void)fflush(stderr);
}

// Standard output as a stream that is never closed (the process keeps using it).
class StdoutStream : public wxOutputStream {
protected:
    // Returns the count fwrite actually wrote; a short write also marks the stream with a write
    // error.
    size_t OnSysWrite(const void *buffer, size_t size) override
    {
        size_t n = fwrite(buffer, 1, size, stdout);
        if (n != size)
            m_lasterror = wxSTREAM_WRITE_ERROR;
        return n;
    }
};

} // namespace

CScriptThread::CScriptThread() : KzaCore::CRunnable(false, -1, false) {}

CScriptThread::~CScriptThread() = default;

// Standard output is flushed before the loop exit is requested, so Lua's printed output is out
// first; the script status becomes the loop's exit status.
void CScriptThread::Run()
{
    CAgentApp *app = KzaApp();
    int status = OnRunScript(app);
    (void)fflush(stdout);
    app->RequestLoopExit(status);
}

// Each step must return 0 before the next runs, and the first nonzero status is returned as it is.
// In the foreground, "main" (or the unit tests when a test script is set) is followed by
// "shutdown". In the background, "main" is followed by a wait for SIGTERM and then "shutdown".
int CScriptThread::OnRunScript(CAgentApp *app)
{
    int status = InitLuaApp(app);
    if (status != 0)
        return status;
    if (!app->IsBackground()) {
        status = app->UnitTestScript().empty() ? RunAppMethod(app, "main") : RunUnitTests(app);
        if (status != 0)
            return status;
        return RunAppMethod(app, "shutdown");
    }
    status = RunAppMethod(app, "main");
    if (status != 0)
        return status;
    // InitLuaApp blocked SIGTERM in this same thread, so sigwait takes it here in order instead of
    // AppSignalHandler's _exit(0).
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (profiler_idle)
        profiler_idle();
    int sig = 0;
    // sigwait returns 0 and stores the signal, or returns an error number that is logged.
    int rc = sigwait(&term, &sig);
    if (profiler_running)
        profiler_running();
    if (rc == 0)
        wxLogWarning("sigwait(): caught signal %d", sig);
    else
        wxLogError("sigwait: %d", rc);
    // "shutdown" runs while SIGTERM is still blocked; only after it does a pending SIGTERM reach
    // AppSignalHandler.
    status = RunAppMethod(app, "shutdown");
    (void)pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return status;
}

// With g_dieOfSigint set, SIGINT gets its default action back, is unblocked and raised again, so
// the process ends by the signal itself; _exit(128 + SIGINT), which is 130, runs only if raise
// returns. Otherwise SIGINT and SIGTERM exit with 0, and every other signal routed here returns
// with no effect.
void CScriptThread::AppSignalHandler(int sig)
{
    if (sig == SIGINT && g_dieOfSigint) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        (void)sigaction(SIGINT, &dfl, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        (void)raise(SIGINT);
        _exit(128 + SIGINT);
    }
    if (sig == SIGINT || sig == SIGTERM)
        _exit(0);
}

int CScriptThread::InitLuaApp(CAgentApp *app)
{
    if (app->InstallPlugins()) {
        app->UninstallOldPlugins();
        app->InstallNewPlugins();
    }
    app->ExpandZippath();

    // The flag is set before any handler is installed, so a handler never reads a stale value.
    g_dieOfSigint = app->IsBackground() ? 1 : 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = AppSignalHandler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes calls interrupted by these four signals resume. SigThreadDelete and SIGALRM
    // are installed without it, so a blocking call they interrupt fails with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        (void)sigaction(sig, &sa, nullptr);
    sa.sa_flags = 0;
    (void)sigaction(KzaCore::CRunnable::SigThreadDelete, &sa, nullptr);
    (void)sigaction(SIGALRM, &sa, nullptr);
    // Ignoring SIGPIPE turns a write to a closed pipe or socket into an EPIPE error instead of
    // killing the process.
    sa.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &sa, nullptr);
    (void)sigaction(SIGPIPE, &sa, nullptr);
    // The mask applies to this thread, and threads it creates later inherit it.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &block, nullptr);

    auto *lua = new KzaCore::CLuaInterpreter(false, app->GetAppName() + ".lua", true);
    app->SetLua(lua);
    lua_State *L = lua->L();
    // Without a Lua state, the function returns LUA_ERRMEM.
    if (!L) {
        PutErr("Error setting up Lua:\nno Lua state\n");
        return LUA_ERRMEM;
    }
    // SetupLua runs under lua_pcall with the app as a light-userdata upvalue, so its luaL_error
    // and luaL_checkstack failures come back as a status with the message on the stack.
    lua_pushlightuserdata(L, app);
    lua_pushcclosure(L, SetupLua, 1);
    int status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        PutErr(wxString("Error setting up Lua:\n") + wxString::FromUTF8(msg ? msg : "") + "\n");
        lua_pop(L, 1);
        return status;
    }
    // The application name reaches Lua as a value, never as source text.
    status = RunLuaString(app, "kzaAppModule = require((...));", One(app->GetAppName()));
    if (status != 0)
        return status;
    // "init" runs only after the module has loaded into kzaAppModule.
    return RunAppMethod(app, "init");
}

// Splits the arguments at the first "--", at index d (argc when there is none). For
// {"-x","--","a","b"}, d is 1, giving arg[-1]="-x", arg[0]=app name, arg[1]="a" and arg[2]="b".
// For {"-x","y"}, d is 2, giving arg[-2] and arg[-1], and arg[0] is added after the loop.
int CScriptThread::SetupLua(lua_State *L)
{
    auto *app = static_cast<CAgentApp *>(lua_touserdata(L, lua_upvalueindex(1)));
    // Rejects a call whose upvalue is not the app whose interpreter owns this very state.
    if (!app || !app->GetLua() || app->GetLua()->L() != L)
        return luaL_error(L, "Lua set-up called with a foreign state");
    luaL_checkversion(L);
    const wxArrayString &args = app->Arguments();
    int argc = static_cast<int>(args.size());
    int d = argc;
    for (int i = 0; i < argc; i++) {
        if (args[static_cast<size_t>(i)] == "--") {
            d = i;
            break;
        }
    }
    luaL_checkstack(L, d + 3, "too many arguments to script");

    KzaCore::CDom *dom = app->GetDom();
    // The package paths come from the dom before the loader is registered.
    app->GetLua()->SetPackagePaths(dom->Get("app.path.bin"), dom->Get("app.lua.path"), dom->Get("app.lua.cpath"));
    // The dom value is pushed once and duplicated, so the globals dom0 and dom hold the same
    // value.
    dom->PushLua(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
    dom->RegisterLoader(L);

    // These are size hints: argc-d-1 array slots for the positive indices, and d+1 hash slots for
    // index 0 and the negative ones. For {"-x","--","a","b"} that is 2 and 2.
    lua_createtable(L, argc > d ? argc - d - 1 : 0, d + 1);
    for (int i = 0; i < argc; i++) {
        // At i == d, the "--" itself is replaced by the application name, which lands at arg[0].
        std::string v = KzaCore::Utf8(i == d ? app->GetAppName() : args[static_cast<size_t>(i)]);
        lua_pushlstring(L, v.data(), v.size());
        lua_rawseti(L, -2, i - d);
    }
    if (d == argc) {
        std::string v = KzaCore::Utf8(app->GetAppName());
        lua_pushlstring(L, v.data(), v.size());
        lua_rawseti(L, -2, 0);
    }
    lua_setglobal(L, "arg");
    return 0;
}

// A missing member or a member that is not a function yields 0, so an application without "init",
// "main" or "shutdown" still succeeds.
int CScriptThread::RunAppMethod(CAgentApp *app, const wxString &name)
{
    KZA_TRACE("Appl", "Running app's Lua method '%s'", name);
    // The method name is a value: looked up in the module table, not formatted into code.
    return RunLuaString(
        app, "local m = kzaAppModule[(...)]; if type(m) == 'function' then return m(); else return 0; end;", One(name));
}

int CScriptThread::RunLuaString(CAgentApp *app, const wxString &source, const wxArrayString &args,
                                const wxString &chunkName)
{
    std::string text = KzaCore::Utf8(source);
    wxMemoryInputStream in(text.data(), text.size());
    StdoutStream out;
    // The chunk name falls back to the application name.
    int status = RunChunk(app, in, out, chunkName.empty() ? app->GetAppName() : chunkName, args);
    if (status != 0)
        PutErr(app->GetLua()->GetErrorInfo() + "\n");
    return status;
}

// The arguments are pushed before RunScript, with their count, and one result is asked for. A
// nonzero rc is returned unchanged. On success the result is popped and becomes an int if
// lua_isnumber accepts it, else 0: "return 3" gives 3, and "return 'x'" or no return gives 0.
int CScriptThread::RunChunk(CAgentApp *app, wxInputStream &in, wxOutputStream &out, const wxString &chunkName,
                            const wxArrayString &args)
{
    KZA_TRACE("Appl", "Running chunk '%s'", chunkName);
    lua_State *L = app->GetLua()->L();
    for (const wxString &a : args) {
        std::string v = KzaCore::Utf8(a);
        lua_pushlstring(L, v.data(), v.size());
    }
    int rc = app->GetLua()->RunScript(in, static_cast<int>(args.size()), 1, chunkName, &out);
    (void)fflush(stdout);
    int result = rc;
    if (rc == 0) {
        result = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
        lua_pop(L, 1);
    }
    KZA_TRACE("Appl", "Chunk produced a return value of %d", result);
    return result;
}

int CScriptThread::RunUnitTests(CAgentApp *app)
{
    // Arms a SIGALRM 600 seconds ahead; the chunk is named "kzaunit" for its messages.
    alarm(600);
    // The script reaches the unit-test module as a value (wildcards and all).
    return RunLuaString(app, "kzaunit = require('kzaunit'); return kzaunit((...));", One(app->UnitTestScript()),
                        "kzaunit");
}
