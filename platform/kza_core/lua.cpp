// The Lua interpreter wrapper: one Lua 5.2 state, search paths, chunks run in protected mode
// with a traceback, print sent to the caller's output stream.
#include "kza_core_app.h"

#include <stdio.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace KzaCore {

namespace {

// The output of the chunk being run, for print.
struct PrintTarget {
    // Null means print writes to stdout. RunScript sets it only for the length of one chunk.
    wxOutputStream *out;
};

// Sends text to the chunk's stream when one is set, otherwise to stdout. The fwrite result is
// ignored, so a short write to stdout goes unreported.
void Emit(PrintTarget *target, const char *text, size_t len)
{
    if (target && target->out)
        target->out->Write(text, len);
    else
        (void)fwrite(text, 1, len, stdout);
}

// Replaces the global print. The light-userdata upvalue points at the PrintTarget held in the
// registry. Each argument is converted with the global tostring, arguments are separated by tabs,
// and a newline ends the line, so print(1, "a") emits "1\ta\n".
int Print(lua_State *L)
{
    auto *target = static_cast<PrintTarget *>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = lua_gettop(L);
    // tostring stays at the top of the stack. Each pass pushes a copy of it, calls that copy and
    // pops the result, so the stack is the same before every iteration.
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char *text = lua_tolstring(L, -1, &len);
        // lua_tolstring returns null only when tostring gave back something that is neither a
        // string nor a number.
        if (!text)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1)
            Emit(target, "\t", 1);
        Emit(target, text, len);
        lua_pop(L, 1);
    }
    Emit(target, "\n", 1);
    // Only stdout is flushed. A caller's stream is left to its owner.
    if (!target || !target->out)
        (void)fflush(stdout);
    return 0;
}

// Message handler for lua_pcall in RunScript. A string message gets a traceback starting at level
// 1. An object with __tostring is replaced by that method's result, with no traceback. Anything
// else becomes a fixed text. Exactly one value is returned in every branch.
int Traceback(lua_State *L)
{
    const char *msg = lua_tostring(L, 1);
    if (msg) {
        luaL_traceback(L, L, msg, 1);
    } else if (!lua_isnoneornil(L, 1) && luaL_callmeta(L, 1, "__tostring")) {
        // an error object with a text form
    } else {
        lua_pushstring(L, "(error object is not a string)");
    }
    return 1;
}

} // namespace

// The first two parameters are unused. When luaL_newstate fails, m_L stays null and every other
// method checks it before touching the state.
CLuaInterpreter::CLuaInterpreter(bool, const wxString &, bool openLibraries) : m_L(luaL_newstate())
{
    if (!m_L)
        return;
    if (openLibraries)
        luaL_openlibs(m_L);
    auto *target = static_cast<PrintTarget *>(lua_newuserdata(m_L, sizeof(PrintTarget)));
    target->out = nullptr;
    // The registry reference keeps the userdata alive. The closure below holds only a light
    // pointer to it, which does not stop the collector.
    lua_setfield(m_L, LUA_REGISTRYINDEX, "kza_core.print");
    lua_pushlightuserdata(m_L, target);
    lua_pushcclosure(m_L, Print, 1);
    lua_setglobal(m_L, "print");
}

CLuaInterpreter::~CLuaInterpreter()
{
    if (m_L)
        lua_close(m_L);
}

// Prepends the extra entry, then the application folder entry, to package.path and package.cpath.
// For example, extraPath "/x/?.lua" with appFolder "/opt/a" gives "/x/?.lua;/opt/a/?.lua;"
// followed by the old path. The method does nothing when there is no package table.
void CLuaInterpreter::SetPackagePaths(const wxString &appFolder, const wxString &extraPath, const wxString &extraCPath)
{
    if (!m_L)
        return;
    lua_getglobal(m_L, "package");
    if (!lua_istable(m_L, -1)) {
        lua_pop(m_L, 1);
        return;
    }
    const char *fields[2] = {"path", "cpath"};
    for (int k = 0; k < 2; k++) {
        std::string value;
        std::string extra = Utf8(k == 0 ? extraPath : extraCPath);
        if (!extra.empty())
            value = extra + ";";
        if (!appFolder.empty())
            value += Utf8(appFolder) + (k == 0 ? "/?.lua;" : "/lib/?.so;");
        lua_getfield(m_L, -1, fields[k]);
        // A missing or non-string field counts as empty, so the new value then ends with ";".
        const char *old = lua_tostring(m_L, -1);
        value += old ? old : "";
        lua_pop(m_L, 1);
        lua_pushlstring(m_L, value.data(), value.size());
        lua_setfield(m_L, -2, fields[k]);
    }
    lua_pop(m_L, 1);
}

// Expects the caller to have pushed nargs arguments already. The whole input is read into memory
// and loaded in text mode only, so precompiled chunks are refused. Returns the Lua status, and
// m_error carries the message.
int CLuaInterpreter::RunScript(wxInputStream &input, int nargs, int nresults, const wxString &chunkName,
                               wxOutputStream *output)
{
    m_error.clear();
    if (!m_L) {
        m_error = "no Lua state";
        return LUA_ERRMEM;
    }
    std::string source;
    char buf[8192];
    while (input.IsOk() && !input.Eof()) {
        input.Read(buf, sizeof buf);
        size_t n = input.LastRead();
        if (n == 0)
            break;
        source.append(buf, n);
    }
    // With the "=" prefix, Lua uses the name exactly as given in error messages.
    std::string name = "=" + Utf8(chunkName);
    int status = luaL_loadbufferx(m_L, source.data(), source.size(), name.c_str(), "t");
    if (status != LUA_OK) {
        m_error = wxString::FromUTF8(lua_tostring(m_L, -1));
        // A failed load leaves only the error above the caller's arguments, so both are popped and
        // the stack returns to its level before the call.
        lua_pop(m_L, 1 + nargs);
        return status;
    }
    // For example, with 5 values on the stack and nargs 2, func is 4. The chunk moves to 4 and its
    // arguments to 5 and 6. The handler is then inserted at 4, putting the chunk at 5.
    int func = lua_gettop(m_L) - nargs; // where the chunk goes, below its arguments
    lua_insert(m_L, func);
    lua_pushcfunction(m_L, Traceback);
    lua_insert(m_L, func);
    lua_getfield(m_L, LUA_REGISTRYINDEX, "kza_core.print");
    auto *target = static_cast<PrintTarget *>(lua_touserdata(m_L, -1));
    lua_pop(m_L, 1);
    // The previous stream is restored after the call, so a RunScript nested inside a running chunk
    // hands print back to the outer stream.
    wxOutputStream *previous = target ? target->out : nullptr;
    if (target)
        target->out = output;
    status = lua_pcall(m_L, nargs, nresults, func);
    if (target)
        target->out = previous;
    if (status != LUA_OK) {
        const char *msg = lua_tostring(m_L, -1);
        m_error = msg ? wxString::FromUTF8(msg) : wxString("(error object is not a string)");
        lua_pop(m_L, 1);
    }
    // Removing the handler shifts any results down, so the results occupy the places where the
    // chunk and its arguments were.
    lua_remove(m_L, func); // the message handler
    return status;
}

} // namespace KzaCore
