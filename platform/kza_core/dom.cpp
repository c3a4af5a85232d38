// The root settings tree, its Lua class "SLB.Dom", stored settings, agent events and the
// SQLite settings journal.
#include "kza_core_app.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace KzaCore {

namespace {

const char *const kDomClass = "SLB.Dom";

std::string JsonEscape(const std::string &in)
{
    std::string out;
    out.reserve(in.size() + 2);
    for (unsigned char c : in) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                (void)snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Reads a small regular file whole (no link followed); false when absent or too large.
bool ReadSmallFile(const std::string &path, std::string &out, size_t cap)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // The size is checked before reading and again while reading, so a file that grows past cap
    // after fstat still fails.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= cap;
    out.clear();
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Interrupted reads are retried. Any other error, or end of file, ends the loop, and only
        // end of file counts as success.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > cap)
            ok = false;
    }
    close(fd);
    return ok;
}

// The userdata of an "SLB.Dom" object.
struct DomBox {
    // The userdata holds only this pointer and no __gc is set, so collecting it leaves the CDom
    // alone.
    CDom *dom;
};

// Raises a Lua error when argument 1 is not an "SLB.Dom" object.
CDom *CheckDom(lua_State *L) { return static_cast<DomBox *>(luaL_checkudata(L, 1, kDomClass))->dom; }

// dom:get(name) -> boolean, integer, string, or nil when absent.
int DomGet(lua_State *L)
{
    CDom *dom = CheckDom(L);
    size_t len = 0;
    const char *name = luaL_checklstring(L, 2, &len);
    {
        bool b = false;
        long long i = 0;
        wxString text;
        // Lookup fills all three outputs; the kind it returns picks which one goes to Lua.
        switch (dom->Lookup(wxString::FromUTF8(name, len), b, i, text)) {
        case CDom::NONE: lua_pushnil(L); break;
        case CDom::BOOLEAN: lua_pushboolean(L, b ? 1 : 0); break;
        case CDom::INTEGER: lua_pushinteger(L, static_cast<lua_Integer>(i)); break;
        case CDom::TEXT: {
            std::string v = Utf8(text);
            lua_pushlstring(L, v.data(), v.size());
            break;
        }
        }
    }
    return 1;
}

// dom:set(name, value): a boolean, a number (integral numbers are kept as integers) or a
// string; nil removes the name.
int DomSet(lua_State *L)
{
    CDom *dom = CheckDom(L);
    size_t len = 0;
    const char *name = luaL_checklstring(L, 2, &len);
    // The type is checked before any conversion, so a table or function gives an argument error
    // instead of being stored.
    int type = lua_type(L, 3);
    if (type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING && type != LUA_TNIL)
        return luaL_argerror(L, 3, "boolean, number, string or nil expected");
    size_t vlen = 0;
    const char *text = type == LUA_TSTRING ? lua_tolstring(L, 3, &vlen) : nullptr;
    lua_Number num = type == LUA_TNUMBER ? lua_tonumber(L, 3) : 0;
    bool flag = type == LUA_TBOOLEAN && lua_toboolean(L, 3) != 0;
    {
        wxString key = wxString::FromUTF8(name, len);
        if (type == LUA_TNIL)
            dom->Remove(key);
        else if (type == LUA_TBOOLEAN)
            dom->Set(key, flag);
        else if (type == LUA_TSTRING)
            dom->Set(key, wxString::FromUTF8(text, vlen));
        else if (num == static_cast<lua_Number>(static_cast<long long>(num)))
            dom->Set(key, static_cast<long long>(num));
        else
            dom->Set(key, wxString::FromCDouble(num));
    }
    return 0;
}

int DomToString(lua_State *L)
{
    CheckDom(L);
    // Shows the class name only, not the tree's contents.
    lua_pushstring(L, kDomClass);
    return 1;
}

// Result of one module search, built before anything goes back to Lua so that no C++
// object is alive when Lua raises an error.
struct Found {
    std::string chunk;
    std::string chunkName;
    std::string archive;
    std::string notes;
    bool found = false;
};

// 16 MiB cap for each module read from an archive.
const uint64_t kMaxModuleBytes = 16U << 20;

// Turns "a.b" into "a/b" and tries "a/b.lua", then "a/b/init.lua", in each archive of the
// ";"-separated list, stopping at the first hit. Empty entries are skipped. Each archive without
// the module adds a line to notes for Lua's error message.
void SearchArchives(const std::string &list, const std::string &module, Found &f)
{
    std::string base = module;
    for (char &c : base)
        if (c == '.')
            c = '/';
    const std::vector<std::string> candidates = {base + ".lua", base + "/init.lua"};
    size_t pos = 0;
    // pos <= size lets the entry after the last ';' be read; after it pos is size + 1 and the loop
    // ends.
    while (pos <= list.size() && !f.found) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string archive = list.substr(pos, end - pos);
        pos = end + 1;
        if (archive.empty())
            continue;
        std::string data;
        if (!ReadZipMember(archive, candidates, data, kMaxModuleBytes, &f.chunkName)) {
            f.notes.append("\n\tno module '").append(module).append("' in archive '").append(archive).append("'");
            continue;
        }
        f.chunk.swap(data);
        f.archive = archive;
        f.found = true;
    }
}

int ZipSearcher(lua_State *L)
{
    size_t len = 0;
    const char *name = luaL_checklstring(L, 1, &len);
    // The upvalue is the CDom that RegisterLoader stored as a light userdata.
    auto *dom = static_cast<CDom *>(lua_touserdata(L, lua_upvalueindex(1)));
    int status = LUA_OK;
    bool found = false;
    {
        Found f;
        SearchArchives(Utf8(dom->Get("app.lua.zippath")), std::string(name, len), f);
        found = f.found;
        if (!found) {
            // Lua's searcher protocol: a miss returns a string explaining it, and a hit returns
            // the loader function plus the archive name as its extra value.
            lua_pushlstring(L, f.notes.data(), f.notes.size());
        } else {
            // Mode "t" accepts text chunks only and refuses precompiled bytecode.
            status = luaL_loadbufferx(L, f.chunk.data(), f.chunk.size(), f.chunkName.c_str(), "t");
            if (status == LUA_OK)
                lua_pushlstring(L, f.archive.data(), f.archive.size());
        }
    }
    if (!found)
        return 1;
    if (status != LUA_OK)
        return luaL_error(L, "error loading module '%s' from archive:\n\t%s", name, lua_tostring(L, -1));
    return 2;
}

} // namespace

std::string CoreDataDir() { return RootedPath("/var/opt/kz_agent/kza_core"); }

// Accepts a single path component: non-empty, at most 255 bytes, not "." or "..", and without '/'
// or NUL.
bool IsPlainFileName(const wxString &name)
{
    std::string n = Utf8(name);
    return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

// Creates each prefix in turn, so "/a/b/c" tries "/a", then "/a/b", then "/a/b/c". EEXIST is
// accepted at every step, so the final stat checks that the last one is a directory and not a
// file.
bool MakeDirs(const std::string &path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AppendLine(const std::string &path, const std::string &text)
{
    // Appends with O_APPEND, creates the file with mode 0600 and refuses a symbolic link. The
    // function returns true only when every byte was written.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == text.size();
}

// The arguments are ignored; each call returns a new empty tree that the caller owns.
CDom *CDom::New(CDom *, const char *, const char *, bool) { return new CDom(); }

CDom::~CDom() = default;

// A boolean prints as "true" or "false", an integer in decimal, and text as stored.
wxString CDom::Text(const Value &v)
{
    switch (v.kind) {
    case Value::BOOL: return v.b ? "true" : "false";
    case Value::INT: return wxString::Format("%lld", v.i);
    case Value::TEXT: break;
    }
    return v.s;
}

void CDom::Store(const wxString &name, const Value &v)
{
    {
        // The scope ends before the trace switch below, so that call runs without m_lock held.
        std::lock_guard<std::mutex> g(m_lock);
        m_values[name] = v;
    }
    // The trace lists of the launcher's settings switch the agent core's trace lines on.
    if (name == "app.trace" || name == "app.trace+")
        CLog2Disk::SetTraceComponents(Text(v));
}

void CDom::Set(const wxString &name, bool value) { Store(name, Value {Value::BOOL, value, 0, wxString()}); }
void CDom::Set(const wxString &name, long long value) { Store(name, Value {Value::INT, false, value, wxString()}); }
void CDom::Set(const wxString &name, const wxString &value) { Store(name, Value {Value::TEXT, false, 0, value}); }

// True when the name existed.
bool CDom::Remove(const wxString &name)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_values.erase(name) > 0;
}

// A missing name and an empty text both give an empty string; Has tells them apart.
wxString CDom::Get(const wxString &name) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_values.find(name);
    return it == m_values.end() ? wxString() : Text(it->second);
}

// False only when the name is absent. Text counts as true when it is "true" in any case, or "1",
// so "yes" gives false.
bool CDom::Get(const wxString &name, bool &value) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_values.find(name);
    if (it == m_values.end())
        return false;
    const Value &v = it->second;
    if (v.kind == Value::BOOL)
        value = v.b;
    else if (v.kind == Value::INT)
        value = v.i != 0;
    else
        value = v.s.IsSameAs("true", false) || v.s == "1";
    return true;
}

// Copies all three fields whatever the kind; only the one matching the result carries the value.
CDom::ValueKind CDom::Lookup(const wxString &name, bool &b, long long &i, wxString &s) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_values.find(name);
    if (it == m_values.end())
        return NONE;
    const Value &v = it->second;
    b = v.b;
    i = v.i;
    s = v.s;
    return v.kind == Value::BOOL ? BOOLEAN : v.kind == Value::INT ? INTEGER : TEXT;
}

bool CDom::Has(const wxString &name) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_values.count(name) > 0;
}

// A boolean gives 1 or 0. Text must parse whole as an integer, so "12" gives 12 and "12a" gives
// false.
bool CDom::GetInt(const wxString &name, long long &value) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_values.find(name);
    if (it == m_values.end())
        return false;
    const Value &v = it->second;
    if (v.kind == Value::INT) {
        value = v.i;
        return true;
    }
    if (v.kind == Value::BOOL) {
        value = v.b ? 1 : 0;
        return true;
    }
    long long n = 0;
    if (!v.s.ToLongLong(&n))
        return false;
    value = n;
    return true;
}

wxArrayString CDom::Names(const wxString &prefix) const
{
    std::lock_guard<std::mutex> g(m_lock);
    wxArrayString out;
    // The map is sorted by name, so the names starting with prefix form one run beginning at
    // lower_bound(prefix). The loop stops at the first name outside it.
    for (auto it = m_values.lower_bound(prefix); it != m_values.end() && it->first.StartsWith(prefix); ++it)
        out.Add(it->first);
    return out;
}

wxString CDom::GetPluginWorkdirWx(const wxString &plugin) const
{
    // Allowing only a plain name keeps the result one directory below the base.
    if (!IsPlainFileName(plugin))
        return wxString();
    return wxString::FromUTF8(RootedPath(("/var/opt/kz_agent/" + Utf8(plugin)).c_str()).c_str());
}

wxString CDom::GetPluginFile(const wxString &plugin, const wxString &file) const
{
    wxString dir = GetPluginWorkdirWx(plugin);
    if (dir.empty() || !IsPlainFileName(file))
        return wxString();
    return dir + "/" + file;
}

// Reads settings.ini from the data directory (at most 1 MiB) and returns the value of the first
// "name=value" line whose key equals name. A trailing CR is dropped, so "app.x=5\r\n" gives "5"
// for "app.x".
bool CDom::SettingRetrieve(const wxString &name, wxString &value) const
{
    std::string text;
    if (!ReadSmallFile(CoreDataDir() + "/settings.ini", text, 1U << 20))
        return false;
    std::string key = Utf8(name);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        // Requiring eq == key.size() keeps "app.x" from matching a line "app.xy=1".
        if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            value = wxString::FromUTF8(line.c_str() + eq + 1);
            return true;
        }
    }
    return false;
}

// Appends the event as one JSON object per line, holding only the attributes that aren't null, for
// example {"eventNumber":7,"text":"a\"b"}.
bool CDom::AgentEventWrite(const CAgentEvent &e)
{
    std::string line = "{";
    auto field = [&](const char *name, const std::string &json) {
        // The first field follows "{" directly, and each later one is preceded by a comma.
        if (line.size() > 1)
            line += ",";
        line += "\"";
        line += name;
        line += "\":";
        line += json;
    };
    if (!e.IsAttributeNull(&e.eventNumber))
        field("eventNumber", std::to_string(e.eventNumber));
    if (!e.IsAttributeNull(&e.severity))
        field("severity", std::to_string(e.severity));
    if (!e.IsAttributeNull(&e.timeMillis))
        field("timeMillis", std::to_string(e.timeMillis));
    if (!e.IsAttributeNull(&e.timeSeconds))
        field("timeSeconds", std::to_string(e.timeSeconds));
    if (!e.IsAttributeNull(&e.text))
        field("text", "\"" + JsonEscape(Utf8(e.text)) + "\"");
    line += "}\n";
    std::string dir = CoreDataDir();
    if (!MakeDirs(dir, 0700) || !AppendLine(dir + "/agent_events.jsonl", line)) {
        wxLogError("kza_core: cannot record agent event %d in %s", e.eventNumber, wxString::FromUTF8(dir.c_str()));
        return false;
    }
    return true;
}

void CDom::PushLua(lua_State *L)
{
    auto *box = static_cast<DomBox *>(lua_newuserdata(L, sizeof(DomBox)));
    box->dom = this;
    // luaL_newmetatable returns 0 when the class already exists in this state, so the methods are
    // set up once and later pushes reuse them.
    if (luaL_newmetatable(L, kDomClass)) {
        static const luaL_Reg methods[] = {{"get", DomGet}, {"set", DomSet}, {nullptr, nullptr}};
        luaL_newlib(L, methods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, DomToString);
        lua_setfield(L, -2, "__tostring");
    }
    // Leaves the userdata, now with its metatable, on top of the stack.
    lua_setmetatable(L, -2);
}

void CDom::RegisterLoader(lua_State *L)
{
    // package.searchers[2..] move up one place; ours goes to 2, after the preload table.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    // With 4 searchers, entries 4, 3 and 2 move to 5, 4 and 3. Going from the top down means none
    // is overwritten before it is copied; the zip searcher then takes slot 2.
    int n = static_cast<int>(lua_rawlen(L, -1));
    for (int i = n; i >= 2; i--) {
        lua_rawgeti(L, -1, i);
        lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, ZipSearcher, 1);
    lua_rawseti(L, -2, 2);
    // Pops the searchers table and package, leaving the stack as it was.
    lua_pop(L, 2);
}

// --- agent events, severities, SQLite settings --------------------------------------------

CAgentEvent::CAgentEvent() : XMLObject(false, true), eventNumber(0), severity(0), timeMillis(0), timeSeconds(0)
{
    // Each field is registered by its address; AgentEventWrite passes the same addresses to
    // IsAttributeNull.
    AddAttribute(L"text", &text, false);
    AddAttribute(L"eventNumber", &eventNumber, 0, false);
    AddAttribute(L"severity", &severity, 0, false);
    AddAttribute(L"timeMillis", &timeMillis, 0, false);
    AddAttribute(L"timeSeconds", &timeSeconds, 0, false);
}

// wx levels map as follows: fatal to 4, error to 3, warning to 2, and message, status and info to
// 1. More verbose levels, such as debug and trace, map to 0.
int ToSeverity(int logLevel)
{
    if (logLevel <= wxLOG_FatalError)
        return 4;
    if (logLevel == wxLOG_Error)
        return 3;
    if (logLevel == wxLOG_Warning)
        return 2;
    if (logLevel <= wxLOG_Info)
        return 1;
    return 0;
}

bool CSqliteDatabase::InitializeSQLite(CDom *root)
{
    if (!root)
        return false;
    std::string lines;
    // Names matches by prefix, so "sqlite.config" and any name beginning with it are written, one
    // JSON line each.
    wxArrayString names = root->Names("sqlite.config");
    for (const wxString &name : names)
        lines +=
            "{\"key\":\"" + JsonEscape(Utf8(name)) + "\",\"value\":\"" + JsonEscape(Utf8(root->Get(name))) + "\"}\n";
    std::string dir = CoreDataDir();
    // With no matching settings no file or directory is touched, and that counts as success.
    if (lines.empty())
        return true;
    return MakeDirs(dir, 0700) && AppendLine(dir + "/sqlite.jsonl", lines);
}

void CSqliteDatabase::ShutdownSQLite() {}

} // namespace KzaCore
