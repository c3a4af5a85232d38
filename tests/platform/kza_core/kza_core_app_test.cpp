// The agent core's launcher services: Lua chunks and the "SLB.Dom" class, the archive
// module loader, running programs, the crash handler, pid files and owner-only paths.
#include "kz_sanitizer.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>

#include <wx/mstream.h>
#include <wx/sstream.h>
#include <zip.h>

extern "C" {
#include <lua.h>
}

#include "kz_test_env.h"
#include "kza_core_app.h"

using namespace KzaCore;

namespace {

// Runs source as a chunk named "test", which is why error texts below read "test:1:". Whatever
// print writes goes to out; printed gets it as UTF-8 only when asked for. Returns RunScript's
// code, 0 on success.
int RunLua(CLuaInterpreter &lua, const std::string &source, std::string *printed = nullptr)
{
    wxMemoryInputStream in(source.data(), source.size());
    wxStringOutputStream out;
    int rc = lua.RunScript(in, 0, 1, "test", &out);
    if (printed)
        *printed = std::string(out.GetString().utf8_str());
    return rc;
}

// Builds a fresh archive at path, truncating any old one. Members come from a std::map, so they
// are added in key order; "a/x.txt" goes in before "top.txt".
void MakeZip(const std::string &path, const std::map<std::string, std::string> &members)
{
    int err = 0;
    // ZIP_CREATE | ZIP_TRUNCATE makes a new archive or empties an existing one, so a rerun never
    // keeps members from before.
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto &m : members) {
        // A freep of 0 leaves the buffer owned by members, so the data must stay alive until
        // zip_close, which here it does.
        zip_source_t *src = zip_source_buffer(z, m.second.data(), m.second.size(), 0);
        // ASSERT in a void helper only returns from MakeZip; the calling test keeps running and
        // later fails on the missing archive.
        ASSERT_GE(zip_file_add(z, m.first.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

} // namespace

// A chunk's results stay on the stack for the caller, errors leave it empty, and each error text
// carries the chunk name, line and a traceback.
TEST(KzaCoreLua, ChunkResultsAndErrorTexts)
{
    CLuaInterpreter lua(false, "t.lua", true);
    ASSERT_NE(lua.L(), nullptr);
    std::string printed;
    EXPECT_EQ(RunLua(lua, "print('hi', 1, true) return 42", &printed), 0);
    EXPECT_EQ(printed, "hi\t1\ttrue\n");
    // The returned 42 stays on the stack until it is popped here; top must then be 0 again.
    EXPECT_EQ(lua_tointeger(lua.L(), -1), 42);
    lua_pop(lua.L(), 1);
    EXPECT_EQ(lua_gettop(lua.L()), 0);

    EXPECT_NE(RunLua(lua, "error('boom')"), 0);
    EXPECT_NE(std::string(lua.GetErrorInfo().utf8_str()).find("test:1: boom"), std::string::npos);
    EXPECT_NE(std::string(lua.GetErrorInfo().utf8_str()).find("stack traceback"), std::string::npos);
    EXPECT_EQ(lua_gettop(lua.L()), 0);

    EXPECT_EQ(RunLua(lua, "return ("), LUA_ERRSYNTAX);
    EXPECT_NE(std::string(lua.GetErrorInfo().utf8_str()).find("test:1:"), std::string::npos);
    // Binary chunks are not loaded.
    EXPECT_NE(RunLua(lua, std::string("\x1bLua", 4)), 0);
    EXPECT_EQ(lua_gettop(lua.L()), 0);
    // The error text is cleared by the next good run.
    EXPECT_EQ(RunLua(lua, "return 1"), 0);
    EXPECT_TRUE(lua.GetErrorInfo().empty());
}

// Values set from C++ are read in Lua through dom:get and dom:set, and Lua's writes are read back
// in C++.
TEST(KzaCoreLua, DomGetAndSet)
{
    CDom *dom = CDom::New(nullptr, nullptr, nullptr, false);
    dom->Set("a.bool", true);
    // 1234567890123 is past 32 bits, so printing it back exactly shows the integer reaches Lua
    // without loss.
    dom->Set("a.int", 1234567890123LL);
    dom->Set("a.text", "t\xc3\xa9xt");
    CLuaInterpreter lua(false, "t.lua", true);
    dom->PushLua(lua.L());
    lua_setglobal(lua.L(), "dom");
    std::string printed;
    // Both branches of math.type and '' or '' give '', so one empty field is printed whether or
    // not math.type exists; that is the "\t\t" in the expected line.
    ASSERT_EQ(RunLua(lua,
                     "print(type(dom:get('a.bool')), dom:get('a.bool'), math.type and '' or '', dom:get('a.int'),"
                     " dom:get('a.text'), dom:get('missing'), tostring(dom))\n"
                     "dom:set('b.bool', false) dom:set('b.int', 7) dom:set('b.text', 'x=y') dom:set('b.real', 1.5)"
                     " dom:set('a.text', nil) return 0",
                     &printed),
              0)
        << lua.GetErrorInfo();
    EXPECT_EQ(printed, "boolean\ttrue\t\t1234567890123\tt\xc3\xa9xt\tnil\tSLB.Dom\n");
    bool b = true;
    EXPECT_TRUE(dom->Get("b.bool", b));
    EXPECT_FALSE(b);
    long long i = 0;
    EXPECT_TRUE(dom->GetInt("b.int", i));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(dom->Get("b.text"), "x=y");
    // The real 1.5 set from Lua reads back as the text "1.5".
    EXPECT_EQ(dom->Get("b.real"), "1.5");
    // Setting a key to nil removes it instead of storing an empty value.
    EXPECT_FALSE(dom->Has("a.text"));
    // Wrong use is a Lua error, not a crash.
    EXPECT_NE(RunLua(lua, "dom:set('x', {})"), 0);
    EXPECT_NE(RunLua(lua, "dom.get(1, 'x')"), 0);
    EXPECT_NE(RunLua(lua, "dom:get()"), 0);
    delete dom;
}

// The list in app.lua.zippath is split on ';' and an archive that cannot be opened is skipped. The
// first archive holding a module wins, so "both" comes from one.kze.
TEST(KzaCoreLua, LoaderSearchesTheArchivesInOrder)
{
    std::string dir = KzTempDir("loader");
    MakeZip(dir + "/one.kze", {{"first.lua", "return 'first from one'"}, {"both.lua", "return 'both from one'"}});
    MakeZip(dir + "/two.kze", {{"second.lua", "return 'second from two'"},
                               {"both.lua", "return 'both from two'"},
                               {"pkg/mod/init.lua", "return 'init of pkg.mod'"},
                               {"bad.lua", "return ("}});
    CDom *dom = CDom::New(nullptr, nullptr, nullptr, false);
    CLuaInterpreter lua(false, "t.lua", true);
    dom->RegisterLoader(lua.L());
    // The first entry, missing.kze, does not exist; require must still find modules in the two
    // later archives.
    dom->Set("app.lua.zippath", dir + "/missing.kze;" + dir + "/one.kze;" + dir + "/two.kze");
    std::string printed;
    ASSERT_EQ(RunLua(lua,
                     "print(require('first')) print(require('second')) print(require('both'))"
                     " print(require('pkg.mod')) return 0",
                     &printed),
              0)
        << lua.GetErrorInfo();
    // "pkg.mod" has no pkg/mod.lua, so it resolves to pkg/mod/init.lua.
    EXPECT_EQ(printed, "first from one\nsecond from two\nboth from one\ninit of pkg.mod\n");
    EXPECT_NE(RunLua(lua, "require('nowhere')"), 0);
    std::string err(lua.GetErrorInfo().utf8_str());
    // The not-found text names the last archive searched, two.kze.
    EXPECT_NE(err.find("no module 'nowhere' in archive '" + dir + "/two.kze'"), std::string::npos) << err;
    EXPECT_NE(RunLua(lua, "require('bad')"), 0);
    // bad.lua is found but does not compile; that gives a load error, not a not-found error.
    EXPECT_NE(std::string(lua.GetErrorInfo().utf8_str()).find("error loading module 'bad'"), std::string::npos);
    // The list is read at each require.
    dom->Set("app.lua.zippath", dir + "/two.kze");
    // package.loaded.both is cleared first; otherwise require would return the cached module from
    // one.kze.
    ASSERT_EQ(RunLua(lua, "package.loaded.both = nil print(require('both')) return 0", &printed), 0);
    EXPECT_EQ(printed, "both from two\n");
    delete dom;
}

// Execute runs a program by path with its arguments as given. Standard error is also in out; err
// is empty exactly when the exit code is 0. A death by signal gives the negated signal number, and
// a program that cannot start gives false and -1.
TEST(KzaCoreProcess, ExecuteExitCodesOutputAndNoShell)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool ran;
        int exitCode;
        std::string output;
    } cases[] = {
        {"/bin/true", {}, true, 0, ""},
        {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
        {"/bin/echo", {"$(id)", "a;b", "*"}, true, 0, "$(id) a;b *\n"},
        {"/bin/sh", {"-c", "kill -9 $$"}, true, -9, ""},
        {"/nonexistent/program", {}, false, -1, ""},
        {"true", {}, false, -1, ""}, // no search of PATH
    };
    for (const Case &c : cases) {
        wxArrayString args;
        for (const std::string &a : c.args)
            args.Add(wxString::FromUTF8(a.c_str()));
        wxString out, err;
        // 12345 is no expected result, so a code Execute failed to set cannot pass.
        int code = 12345;
        EXPECT_EQ(Execute(c.program, args, out, code, err), c.ran) << c.program;
        EXPECT_EQ(code, c.exitCode) << c.program;
        EXPECT_EQ(std::string(out.utf8_str()), c.output) << c.program;
        // err is not empty for exit 3, for the kill and for both failed starts, since each of
        // those has a code other than 0.
        EXPECT_EQ(err.empty(), c.exitCode == 0) << c.program;
    }
    // The program starts with default dispositions and nothing blocked.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    signal(SIGINT, SIG_IGN);
    wxArrayString args;
    args.Add("-c");
    // /proc/self/status lists SigBlk before SigIgn, so the blocked mask is the first line of out.
    args.Add("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    wxString out, err;
    int code = -1;
    EXPECT_TRUE(Execute("/bin/sh", args, out, code, err));
    signal(SIGINT, SIG_DFL);
    // Restores this process's mask and SIGINT at once, before any assertion can end the test.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::string text(out.utf8_str());
    // "SigBlk:\t" is 8 characters, 16 hex digits follow and then a newline: 25 in all.
    ASSERT_EQ(text.substr(0, 25), "SigBlk:\t0000000000000000\n") << text;
    unsigned long long ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8), nullptr, 16);
    // Bit SIGINT-1 of the hex mask is SIGINT's. For SIGINT 2 that is bit 1, value 0x2.
    EXPECT_EQ(ignored & (1ULL << (SIGINT - 1)), 0u) << text;
}

// In a forked child, each signal must produce a dump of mode 0600 that names the application,
// signal and pid, and the child must still die of that signal.
TEST(KzaCoreProcess, CrashHandlerWritesItsDumpThenDiesOfTheSignal)
{
    std::string dir = KzTempDir("crash");
#ifdef KZ_ASAN
    // The address sanitizer keeps SIGSEGV and SIGFPE for itself.
    const int signals[] = {SIGABRT};
#else
    const int signals[] = {SIGSEGV, SIGABRT, SIGFPE};
#endif
    for (int sig : signals) {
        // The dump sits in a "sub" folder the test never makes, so the write path must make it.
        std::string dump = dir + "/sub/app" + std::to_string(sig) + ".mdmp";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Exit 99 means the handler was not installed, and 98 means the signal returned. Either
        // one fails the WIFSIGNALED check below.
        if (pid == 0) {
            if (!InitCrashHandler(wxString::FromUTF8(dump.c_str()), "app", false))
                _exit(99);
            if (sig == SIGSEGV) {
                volatile int *p = nullptr;
                *p = 1; // NOLINT: the crash under test
            }
            raise(sig);
            _exit(98);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        std::string text = KzReadFile(dump);
        EXPECT_NE(text.find("application: app\nsignal: " + std::to_string(sig) + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("pid: " + std::to_string(pid)), std::string::npos);
        EXPECT_NE(text.find("stack:\n"), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(dump.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// A missing file, an unparsable, zero, negative or overflowing number, and a symlink all read as
// 0. A trailing newline is accepted.
TEST(KzaCoreProcess, PidFiles)
{
    std::string dir = KzTempDir("pid");
    std::string path = dir + "/x.pid";
    EXPECT_EQ(ReadPidFile(path), 0);
    ASSERT_TRUE(WritePidFile(path));
    EXPECT_EQ(ReadPidFile(path), getpid());
    for (const char *bad : {"", "abc", "12x", "-5", "0", "99999999999"}) {
        KzWriteFile(path, bad);
        EXPECT_EQ(ReadPidFile(path), 0) << bad;
    }
    KzWriteFile(path, "4321\n");
    EXPECT_EQ(ReadPidFile(path), 4321);
    // A link is neither read nor written through.
    std::string target = dir + "/target";
    KzWriteFile(target, "777\n");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(ReadPidFile(path), 0);
    // Writing through the link is refused. The target keeps "777\n", while the path now holds this
    // pid.
    ASSERT_TRUE(WritePidFile(path));
    EXPECT_EQ(KzReadFile(target), "777\n");
    EXPECT_EQ(ReadPidFile(path), getpid());
}

// Without recursion only the folder becomes 0700 and the file keeps 0666. With recursion, files
// become 0600 and subfolders 0700. A symlink path gives false.
TEST(KzaCoreProcess, SecureFileOrDirectory)
{
    std::string dir = KzTempDir("secure");
    KzMakeDirs(dir + "/d/e");
    KzWriteFile(dir + "/d/f", "x", 0666);
    chmod((dir + "/d").c_str(), 0777);
    EXPECT_TRUE(SecureFileOrDirectory(wxString::FromUTF8((dir + "/d").c_str()), false));
    struct stat st;
    stat((dir + "/d").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stat((dir + "/d/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(SecureFileOrDirectory(wxString::FromUTF8((dir + "/d").c_str()), true));
    stat((dir + "/d/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stat((dir + "/d/e").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(symlink((dir + "/d/f").c_str(), (dir + "/l").c_str()), 0);
    EXPECT_FALSE(SecureFileOrDirectory(wxString::FromUTF8((dir + "/l").c_str()), false));
}

// The plugin paths lie below the test root. A ".." in the plugin or file name gives "".
TEST(KzaCoreDom, ValuesSettingsEventsAndPluginPaths)
{
    KzTestRoot();
    CDom *dom = CDom::New(nullptr, nullptr, nullptr, false);
    dom->Set("x.b", true);
    dom->Set("x.i", 5);
    dom->Set("x.s", wxString("text"));
    EXPECT_EQ(dom->Get("x.b"), "true");
    EXPECT_EQ(dom->Get("x.i"), "5");
    EXPECT_EQ(dom->Get("absent"), "");
    bool b = false;
    EXPECT_FALSE(dom->Get("absent", b));
    wxArrayString names = dom->Names("x.");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "x.b");
    // Plugin folders are var/opt/kz_agent/<plugin> below the test root.
    EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), KzTestRoot() + "/var/opt/kz_agent/diag");
    EXPECT_EQ(dom->GetPluginFile("kza_core", "kz_agent.db"), KzTestRoot() + "/var/opt/kz_agent/kza_core/kz_agent.db");
    EXPECT_EQ(dom->GetPluginFile("..", "x"), "");
    EXPECT_EQ(dom->GetPluginFile("kza_core", "../x"), "");

    std::string core = KzTestRoot() + "/var/opt/kz_agent/kza_core";
    KzMakeDirs(core);
    // The CRLF line must give "2.0" with the '\r' dropped, "b=" a found but empty value, and
    // "kza_version" must not match the longer key "kza_version_new".
    KzWriteFile(core + "/settings.ini", "a=1\nkza_version_new=2.0\r\nb=\n");
    wxString v;
    EXPECT_TRUE(dom->SettingRetrieve("kza_version_new", v));
    EXPECT_EQ(v, "2.0");
    EXPECT_TRUE(dom->SettingRetrieve("b", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(dom->SettingRetrieve("kza_version", v));

    unlink((core + "/agent_events.jsonl").c_str());
    CAgentEvent e;
    e.text = "a|b \"q\"\n";
    // Each field is passed to SetAttributeNull with false before the write. Both fields then
    // appear in the JSON line, with the quote and newline escaped and '|' kept.
    e.SetAttributeNull(&e.text, false);
    e.eventNumber = 5101;
    e.SetAttributeNull(&e.eventNumber, false);
    EXPECT_TRUE(dom->AgentEventWrite(e));
    EXPECT_EQ(KzReadFile(core + "/agent_events.jsonl"), "{\"eventNumber\":5101,\"text\":\"a|b \\\"q\\\"\\n\"}\n");
    // Warning, info and error map to severities 2, 1 and 3.
    EXPECT_EQ(ToSeverity(wxLOG_Warning), 2);
    EXPECT_EQ(ToSeverity(wxLOG_Info), 1);
    EXPECT_EQ(ToSeverity(wxLOG_Error), 3);

    dom->Set("sqlite.config.a", 3);
    unlink((core + "/sqlite.jsonl").c_str());
    // Keys below sqlite.config. are written as one JSON line each, with the value as a string: 3
    // becomes "3".
    EXPECT_TRUE(CSqliteDatabase::InitializeSQLite(dom));
    EXPECT_EQ(KzReadFile(core + "/sqlite.jsonl"), "{\"key\":\"sqlite.config.a\",\"value\":\"3\"}\n");
    delete dom;
}

// The callback sees each entry with its size and destination and decides whether it is extracted.
// A skipped entry is still seen and Unzip still succeeds.
TEST(KzaCoreUnzip, CallbackChoosesEntriesAndDataIsChecked)
{
    std::string dir = KzTempDir("unzip");
    std::string dest = dir + "/dest";
    KzMakeDirs(dest);
    MakeZip(dir + "/a.zip", {{"a/x.txt", "xx"}, {"a/y.txt", "yyy"}, {"top.txt", "t"}});
    struct Seen {
        std::vector<std::string> names;
    } seen;
    auto cb = [](void *ctx, const ZipEntry *e, const wxString &destination) {
        auto *s = static_cast<Seen *>(ctx);
        s->names.push_back(std::string(e->name.utf8_str()) + "=" + std::to_string(e->size) + "@" +
                           std::string(destination.utf8_str()));
        // Returning false for a/y.txt skips only that file: it is seen (3 names) but never
        // written.
        return e->name != "a/y.txt";
    };
    ASSERT_TRUE(Unzip(wxString::FromUTF8((dir + "/a.zip").c_str()), wxString::FromUTF8(dest.c_str()), cb, &seen));
    ASSERT_EQ(seen.names.size(), 3u);
    EXPECT_EQ(seen.names[0], "a/x.txt=2@" + dest + "/a/x.txt");
    EXPECT_EQ(KzReadFile(dest + "/a/x.txt"), "xx");
    EXPECT_NE(access((dest + "/a/y.txt").c_str(), F_OK), 0);
    EXPECT_EQ(KzReadFile(dest + "/top.txt"), "t");
    // No temporary files are left behind.
    std::string listing;
    // Lists dest/a and then dest itself, where the temporary files of extraction would be.
    for (const char *p : {"/a", ""}) {
        DIR *d = opendir((dest + p).c_str());
        while (struct dirent *e = readdir(d))
            listing += std::string(e->d_name) + " ";
        closedir(d);
    }
    EXPECT_EQ(listing.find(".kzunzip"), std::string::npos) << listing;

    EXPECT_TRUE(RemoveBelow(dest, "a/x.txt"));
    EXPECT_NE(access((dest + "/a/x.txt").c_str(), F_OK), 0);
    // Removing a file that is absent still counts as success. A path that leaves dest, through
    // ".." or as an absolute path, gives false.
    EXPECT_TRUE(RemoveBelow(dest, "a/absent"));
    EXPECT_FALSE(RemoveBelow(dest, "../dest/top.txt"));
    EXPECT_FALSE(RemoveBelow(dest, "/etc/passwd"));
    // Missing archive or destination: false.
    EXPECT_FALSE(
        Unzip(wxString::FromUTF8((dir + "/none.zip").c_str()), wxString::FromUTF8(dest.c_str()), nullptr, nullptr));
    EXPECT_FALSE(Unzip(wxString::FromUTF8((dir + "/a.zip").c_str()), wxString::FromUTF8((dir + "/nodir").c_str()),
                       nullptr, nullptr));
}

TEST(KzaCoreLog, ControlCharactersAreEscapedOneMessageOneLine)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text/with 'quotes' and \\ slash", "plain text/with 'quotes' and \\ slash"},
        {"a\n2026-01-01 00:00:00: Error: FORGED\n.txt", "a\\n2026-01-01 00:00:00: Error: FORGED\\n.txt"},
        {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b[2Jdel\x7f", "cr\\rtab\\tnul\\x00esc\\x1b[2Jdel\\x7f"},
        {"nel\xc2\x85 csi\xc2\x9b kept\xc2\xa0\xc3\xa9", "nel\\u0085 csi\\u009b kept\xc2\xa0\xc3\xa9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;

    // Through the disk log: a name from an archive and a traced text each stay on their line.
    std::string log = KzTestRoot() + "/var/opt/kz_agent/diag/kza_core.log";
    std::string dir = KzTempDir("logesc");
    std::string forged = "../a\n2026-01-01 00:00:00: Error: FORGED\n.txt";
    MakeZip(dir + "/a.zip", {{forged, "x"}});
    // SetActiveTarget returns the target it replaces. The disk log is deleted when that target
    // comes back in the next swap.
    wxLog *previous = wxLog::SetActiveTarget(new CLog2Disk());
    CLog2Disk::SetTraceComponents("EscTest");
    // The log's length before the test, so that only this test's lines are checked.
    std::string before;
    {
        std::ifstream f(log);
        before.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The entry name holds "..", so Unzip fails and logs the name with its newlines escaped.
    EXPECT_FALSE(
        Unzip(wxString::FromUTF8((dir + "/a.zip").c_str()), wxString::FromUTF8(dir.c_str()), nullptr, nullptr));
    // forged + 3 drops the leading "../", so the traced text differs from the logged name.
    KZA_TRACE("EscTest", "  extracting: %s", wxString::FromUTF8(forged.c_str() + 3));
    delete wxLog::SetActiveTarget(previous);
    std::string all;
    {
        std::ifstream f(log);
        all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ASSERT_GE(all.size(), before.size());
    std::string added = all.substr(before.size());
    EXPECT_EQ(added.find("\n2026-01-01"), std::string::npos) << added;
    // Exactly two messages were written, so the new text holds exactly two newlines, one per
    // message.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2) << added;
    EXPECT_NE(added.find("entry '../a\\n2026-01-01 00:00:00: Error: FORGED\\n.txt': \"..\" in name"), std::string::npos)
        << added;
    EXPECT_NE(added.find("TRACE [EscTest]   extracting: a\\n2026-01-01 00:00:00: Error: FORGED\\n.txt ("),
              std::string::npos)
        << added;
}
