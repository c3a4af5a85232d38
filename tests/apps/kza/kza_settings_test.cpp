// The launcher's settings (in-process, chosen argument 0, -w in a temporary folder) and the
// Lua archive search list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "kz_test_env.h"
#include "kza_test_util.h"

namespace {

// A fresh application folder with a work folder beside it.
struct Layout {
    std::string top;
    std::string bin;
    std::string work;
    // Only the bin folder is created here; the work folder is left for the launcher to make, so a
    // test that needs it beforehand (IniKeys) creates it itself.
    explicit Layout(const std::string &name, const std::string &binRel = "bin")
    {
        top = KzTempDir(name);
        bin = top + "/" + binRel;
        work = top + "/work";
        KzMakeDirs(bin);
    }
    // Argument 0 is the executable inside bin, then "-w" and the work folder, then the extra
    // arguments in order. For example, Args("kza", {"-a", "x"}) gives {top/bin/kza, -w, top/work,
    // -a, x}.
    std::vector<std::string> Args(const std::string &exe, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a = {bin + "/" + exe, "-w", work};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

} // namespace

TEST(KzaSettings, InstallRootAndPaths)
{
    struct Case {
        std::string binRel;
        std::string qvRel; // relative to the layout's top; "" means the bin folder itself
    } cases[] = {
        {"opt/Quorvex/agent/bin", "opt/Quorvex/agent"},
        {"usr/local/bin", ""},
        {"Quorvex/bin", "Quorvex"},
        {"opt/agent/bin", ""},
    };
    // Each case gets a fresh layout, so the depth of the bin folder varies while the work folder
    // stays at top/work. Only app.path.qv depends on the case.
    for (const Case &c : cases) {
        Layout l("root", c.binRel);
        KzaAppRun run(l.Args("kza"));
        ASSERT_TRUE(run.ok()) << c.binRel;
        EXPECT_EQ(run.Get("app.path.bin"), l.bin);
        EXPECT_EQ(run.Get("app.path.lib"), l.bin + "/lib");
        EXPECT_EQ(run.Get("app.path.exe"), l.bin + "/kza");
        // An empty qvRel expects the bin folder itself; otherwise it expects an ancestor of bin.
        // For example, binRel "usr/local/bin" expects l.bin, while "opt/agent/bin" also expects
        // l.bin even though it sits under "opt".
        EXPECT_EQ(run.Get("app.path.qv"), c.qvRel.empty() ? l.bin : l.top + "/" + c.qvRel) << c.binRel;
        EXPECT_EQ(run.Get("app.version"), "1.2123.3dc6572");
        EXPECT_EQ(run.Get("app.path.work"), l.work);
        EXPECT_EQ(run.Get("app.path.ini"), l.work + "/kz_agent.ini");
        // The global file's path comes from the shared test root, not from the layout, so it is
        // the same for every case.
        EXPECT_EQ(run.Get("app.path.ini.global"), KzTestRoot() + "/etc/kz_agent.conf");
    }
    // An executable in a one-component folder: "/bin/kza" (only published, never run).
    Layout w("onecomp");
    KzaAppRun run({"/bin/kza", "-w", w.work});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.Get("app.path.qv"), "/bin");
    EXPECT_EQ(run.Get("app.path.bin"), "/bin");
    // "~" and ".." are resolved.
    Layout d("dots");
    // The "../bin/./" detour must collapse back to the plain bin path in app.path.exe.
    KzaAppRun dots({d.bin + "/../bin/./kza", "-w", d.work});
    ASSERT_TRUE(dots.ok());
    EXPECT_EQ(dots.Get("app.path.exe"), d.bin + "/kza");
}

TEST(KzaSettings, StartTimeIsNowInMilliseconds)
{
    Layout l("start");
    long long before = KzaCore::TimeNowMillis();
    KzaAppRun run(l.Args("kza"));
    long long after = KzaCore::TimeNowMillis();
    long long t = std::stoll(run.Get("app.startTime"));
    // The start time must lie between the two clock readings taken around construction, with one
    // millisecond of slack below "before".
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after);
}

TEST(KzaSettings, ApplicationAndEffectiveNames)
{
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string name, display, effective, effShort;
        bool main;
    } cases[] = {
        {"prq_agent", {}, "kz_agent", "prq_agent", "prq_agent", "prqa", true},
        {"kza", {"-a", "kz_agent"}, "kz_agent", "kz_agent", "kz_agent", "kza", true},
        {"kza", {}, "kza", "kza", "kz_agent", "kza", false},
        {"prq_agent", {"-a", "kz_other"}, "kz_other", "prq_other", "prq_agent", "prqa", false},
        {"prqa", {"-a", "myapp"}, "myapp", "myapp", "prq_agent", "prqa", false},
        {"kza.bin", {}, "kza", "kza", "kz_agent", "kza", false},
    };
    for (const Case &c : cases) {
        Layout l("names");
        KzaAppRun run(l.Args(c.exe, c.args));
        ASSERT_TRUE(run.ok()) << c.exe;
        EXPECT_EQ(run.Get("app.name"), c.name) << c.exe;
        EXPECT_EQ(run.Get("app.log.name"), c.display) << c.exe;
        EXPECT_EQ(run.Get("app.name.effective"), c.effective) << c.exe;
        EXPECT_EQ(run.Get("app.name.effective.short"), c.effShort) << c.exe;
        EXPECT_EQ(run.app()->IsMainAgent(), c.main) << c.exe;
        // The local ini file is named after the effective name. So plain "kza" (effective
        // "kz_agent") reads work/kz_agent.ini, which IniKeys relies on.
        EXPECT_EQ(run.Get("app.path.ini"), l.work + "/" + c.effective + ".ini");
    }
}

TEST(KzaSettings, ApplicationNameMustBeAPlainFileName)
{
    // An empty name, a name with a slash, "." and ".." must each make start-up fail, so ok() is
    // false.
    for (const char *bad : {"", "a/b", "/abs", ".", "..", "../x"}) {
        Layout l("badname");
        KzaAppRun run(l.Args("kza", {"-a", bad}));
        EXPECT_FALSE(run.ok()) << "'" << bad << "'";
    }
    Layout l("goodname");
    // Dots, dashes, underscores and digits are accepted in an application name.
    KzaAppRun run(l.Args("kza", {"-a", "x.y-z_1"}));
    EXPECT_TRUE(run.ok());
}

TEST(KzaSettings, OptionsAndSwitches)
{
    Layout l("opts");
    std::string script = l.top + "/t.lua";
    KzWriteFile(script, "return 0\n");
    {
        // -p "am,fw" expands each "@" template in -c and -l once per plugin. A template without
        // "@" ("/y/?.lua") is repeated once per plugin, hence twice. -t drops the quotes
        // ('Appl',"Cmd" becomes Appl,Cmd). -d splits only at the first '=' (key "a", value "b=c").
        // -u switches unit-test mode on because the script file exists.
        KzaAppRun run(l.Args("kza", {"-b", "-i", "-p", "am,fw", "-c", "/c/@/?.so", "-l", "/x/@/?.lua;/y/?.lua", "-t",
                                     "'Appl',\"Cmd\"", "-d", "a=b=c", "-u", script, "-e", "ext"}));
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run.Get("app.background"), "true");
        EXPECT_TRUE(run.app()->IsBackground());
        EXPECT_TRUE(run.app()->InstallPlugins());
        EXPECT_EQ(run.Get("app.plugins"), "am,fw");
        EXPECT_EQ(run.Get("app.lua.cpath"), "/c/am/?.so;/c/fw/?.so");
        EXPECT_EQ(run.Get("app.lua.path"), "/x/am/?.lua;/x/fw/?.lua;/y/?.lua;/y/?.lua");
        EXPECT_EQ(run.Get("app.trace"), "Appl,Cmd");
        EXPECT_EQ(run.Get("a"), "b=c");
        EXPECT_EQ(run.Get("app.mode.unittest"), "true");
        EXPECT_EQ(std::string(run.app()->UnitTestScript().utf8_str()), script);
    }
    {
        // -c without -p: unchanged; no -b, -p, -l: absent.
        KzaAppRun run(l.Args("kza", {"-c", "/c/@/?.so"}));
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run.Get("app.lua.cpath"), "/c/@/?.so");
        // Without those options the keys are not stored at all, rather than stored empty.
        for (const char *absent :
             {"app.background", "app.plugins", "app.lua.path", "app.trace", "app.mode.unittest", "app.fipsmode"})
            EXPECT_FALSE(run.Has(absent)) << absent;
        EXPECT_FALSE(run.app()->IsBackground());
    }
    // Malformed -d values are skipped; a missing -u script leaves unit-test mode off; a
    // wildcard script is taken as it is; -U alone switches the mode on.
    for (const char *d : {"=x", "x"}) {
        KzaAppRun run(l.Args("kza", {"-d", d, "-u", l.top + "/missing.lua"}));
        ASSERT_TRUE(run.ok());
        EXPECT_FALSE(run.Has("x"));
        EXPECT_FALSE(run.Has(""));
        EXPECT_FALSE(run.Has("app.mode.unittest"));
    }
    {
        KzaAppRun run(l.Args("kza", {"-u", l.top + "/*.lua"}));
        EXPECT_EQ(run.Get("app.mode.unittest"), "true");
        // -U turns unit-test mode on without naming a script, so UnitTestScript() stays empty.
        KzaAppRun run2(l.Args("kza", {"-U"}));
        EXPECT_EQ(run2.Get("app.mode.unittest"), "true");
        EXPECT_TRUE(run2.app()->UnitTestScript().empty());
    }
}

TEST(KzaSettings, ExpandPathTemplates)
{
    struct Case {
        const char *templates, *values, *result;
    } cases[] = {
        {"/x/@/?.lua;/y/?.lua", "am,fw", "/x/am/?.lua;/x/fw/?.lua;/y/?.lua;/y/?.lua"},
        {"/x/@/?.lua", "", "/x/@/?.lua"},
        {"/x/@/?.lua;", "am", "/x/am/?.lua"},
        {"/x/@/?.lua", "am,", "/x/am/?.lua"},
        {"/a/@;;/b/@", "p", "/a/p;;/b/p"},
        {"@-@", "a,,b", "a-a;-;b-b"},
        {"", "am", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string(CAgentApp::ExpandPathTemplates(c.templates, c.values).utf8_str()), c.result)
            << c.templates << " / " << c.values;
}

TEST(KzaSettings, WorkFolderFromEnvironmentCreatedOwnerOnly)
{
    std::string base = KzTempDir("workenv");
    // setenv changes the whole test process's environment, and the launcher expands
    // "$KZA_TEST_WORK" in the -w value.
    setenv("KZA_TEST_WORK", base.c_str(), 1);
    Layout l("workenv-bin");
    KzaAppRun run({l.bin + "/kza", "-w", "$KZA_TEST_WORK/a/b/"});
    // The trailing slash is dropped, the missing folders "a" and "b" are created, and the last one
    // must have owner-only permissions 0700.
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.Get("app.path.work"), base + "/a/b");
    struct stat st;
    ASSERT_EQ(stat((base + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Without -w: the executable folder's "work".
    KzaAppRun dflt({l.bin + "/kza"});
    EXPECT_EQ(dflt.Get("app.path.work"), l.bin + "/work");
}

TEST(KzaSettings, IniKeys)
{
    struct Case {
        std::string exe;
        std::string local, global;
        std::map<std::string, std::string> want; // "" value with absent=... below
        std::vector<std::string> absent;
    } cases[] = {
        // Main agent without an ini file: its default trace list, no FIPS mode, no full dump.
        {"kz_agent",
         "",
         "",
         {{"app.trace+", "Appl,Cmd,Srvc,kza.Heartbeat,kza.ListenThread,kza.PluginUtils"}, {"app.fulldump", "false"}},
         {"app.fipsmode"}},
        {"kz_agent",
         "Trace=Appl\nFIPSMode=\nDumpLevel=0\n",
         "",
         {{"app.trace+", "Appl"}, {"app.fipsmode", ""}, {"app.fulldump", "false"}},
         {}},
        {"kz_agent",
         "FIPSMode=1\nDumpLevel=2\nsqlite.config.cache=12\nsqlite.config.bad=abc\nsqlite.configX=-3\n",
         "",
         {{"app.fipsmode", "1"}, {"app.fulldump", "true"}, {"sqlite.config.cache", "12"}, {"sqlite.configX", "-3"}},
         {"sqlite.config.bad"}},
        // Other applications read "<name>.Trace"; empty by default.
        {"kza", "Trace=Main\nkza.Trace=Cmd\n", "", {{"app.trace+", "Cmd"}}, {}},
        {"kza", "", "", {{"app.trace+", ""}}, {}},
        // The global file under the local one.
        {"kz_agent",
         "DumpLevel=0\n",
         "FIPSMode=0\nDumpLevel=5\n",
         {{"app.fipsmode", "0"}, {"app.fulldump", "false"}},
         {}},
    };
    // The global file sits under the shared test root, so it is removed before and after each
    // case; otherwise one case's global settings would leak into the next.
    for (const Case &c : cases) {
        Layout l("ini");
        KzMakeDirs(l.work);
        std::string global = KzTestRoot() + "/etc/kz_agent.conf";
        KzMakeDirs(KzTestRoot() + "/etc");
        unlink(global.c_str());
        if (!c.local.empty())
            KzWriteFile(l.work + "/kz_agent.ini", c.local);
        if (!c.global.empty())
            KzWriteFile(global, c.global);
        KzaAppRun run(l.Args(c.exe));
        ASSERT_TRUE(run.ok());
        for (const auto &kv : c.want) {
            EXPECT_TRUE(run.Has(kv.first)) << c.local << " " << kv.first;
            EXPECT_EQ(run.Get(kv.first), kv.second) << c.local << " " << kv.first;
        }
        for (const std::string &k : c.absent)
            EXPECT_FALSE(run.Has(k)) << c.local << " " << k;
        unlink(global.c_str());
    }
}

TEST(KzaSettings, RunTimeLineOfTheMainAgentAndUnhandledExceptions)
{
    Layout l("exit");
    size_t mark = LogMark();
    {
        KzaAppRun run(l.Args("kza", {"-a", "kz_agent", "-t", "Appl"}));
        ASSERT_TRUE(run.ok());
        struct Thrower {
            std::function<void()> fn;
            const char *text;
        } throwers[] = {
            {[] { throw std::runtime_error("bad"); },
             "std::exception of type \"std::runtime_error\", what() = \"bad\""},
            {[] { throw "narrow"; }, "char * exception 'narrow'"},
            {[] { throw L"wide"; }, "wchar_t * exception 'wide'"},
            {[] { throw -5; }, "int exception -5"},
            {[] { throw 5u; }, "unsigned int exception 5"},
            {[] { throw -6L; }, "long exception -6"},
            {[] { throw 6UL; }, "unsigned long exception 6"},
            {[] { throw -7LL; }, "long long exception -7"},
            {[] { throw 7ULL; }, "unsigned long long exception 7"},
            {[] { throw 1.5; }, "<unknown exception>"},
        };
        for (const Thrower &t : throwers) {
            try {
                // OnUnhandledException is called inside catch(...), while the thrown object is
                // still the active exception. Its log line must name the type and value; the
                // double 1.5 falls to "<unknown exception>".
                t.fn();
            } catch (...) {
                run.app()->OnUnhandledException();
            }
            EXPECT_NE(LogSince(mark).find(std::string("OnUnhandledException() - caught unhandled ") + t.text +
                                          ", terminating app."),
                      std::string::npos)
                << t.text;
        }
        // The "[Appl]" trace line appears because -t Appl enabled that category for this run.
        EXPECT_NE(LogSince(mark).find("[Appl] OnUnhandledException()"), std::string::npos);
    }
    // The run-time line is logged only once the main agent's object is torn down at the end of the
    // scope. "0d 00:00:" expects the run to last under a minute.
    EXPECT_NE(LogSince(mark).find("Run time was 0d 00:00:"), std::string::npos);
    // Not for other applications.
    size_t mark2 = LogMark();
    {
        KzaAppRun run(l.Args("kza"));
    }
    EXPECT_EQ(LogSince(mark2).find("Run time was"), std::string::npos);
}

// --- archive search list ------------------------------------------------------------------

namespace {

// Runs start-up with -t Appl so the trace lines reach the log, then calls ExpandZippath
// explicitly. It returns "<unset>" when app.lua.zippath is absent. A failed start throws, which
// fails the calling test.
std::string ZipPath(const std::vector<std::string> &args, const std::string &exe, const Layout &l,
                    std::string *log = nullptr)
{
    size_t mark = LogMark();
    std::vector<std::string> a = l.Args(exe, {"-t", "Appl"});
    a.insert(a.end(), args.begin(), args.end());
    KzaAppRun run(a);
    if (!run.ok())
        throw std::runtime_error("start-up failed");
    run.app()->ExpandZippath();
    if (log)
        *log = LogSince(mark);
    return run.Has("app.lua.zippath") ? run.Get("app.lua.zippath") : std::string("<unset>");
}

} // namespace

TEST(KzaZippath, OrderOfCoreArchivesPiecesAndExtensionFolders)
{
    Layout l("zip");
    KzMakeDirs(l.bin + "/kza_core");
    KzMakeDirs(l.top + "/ext");
    KzMakeDirs(l.top + "/extp");
    KzMakeDirs(l.bin + "/rel");
    KzMakeDirs(l.top + "/z");
    // Besides the matching archives, the set includes a hidden ".hidden.kze", a "c.txt", and
    // (below) a folder named "dir.kze"; none of them may end up in the list.
    for (const std::string &f : {l.bin + "/kza_core/kza.kze", l.bin + "/kza_core/app1.kze", l.top + "/ext/b.kze",
                                 l.top + "/ext/a.kze", l.top + "/ext/.hidden.kze", l.top + "/ext/c.txt",
                                 l.top + "/extp/p.kze", l.bin + "/rel/r.zip", l.top + "/z/2.zip", l.top + "/z/1.zip"})
        KzWriteFile(f, "x");
    KzMakeDirs(l.top + "/ext/dir.kze");
    setenv("KZA_TEST_Z", (l.top + "/z").c_str(), 1);
    std::string log;
    std::string got = ZipPath({"-a", "app1", "-z", "rel/r.zip;;$KZA_TEST_Z/*.zip;", "-e", "../ext"}, "kza", l, &log);
    // Expected order: the named application's core archive, then kza's core archive, then the -z
    // pieces in their given order. Relative "rel/r.zip" resolves against bin, and wildcard matches
    // are sorted (1.zip before 2.zip). The *.kze files of the extension folders come last, sorted.
    EXPECT_EQ(got, l.bin + "/kza_core/app1.kze;" + l.bin + "/kza_core/kza.kze;" + l.bin + "/rel/r.zip;" + l.top +
                       "/z/1.zip;" + l.top + "/z/2.zip;" + l.top + "/ext/a.kze;" + l.top + "/ext/b.kze;" + l.top +
                       "/extp/p.kze");
    EXPECT_NE(log.find("zipFilespec: rel/r.zip;;$KZA_TEST_Z/*.zip;;" + l.top + "/ext/*.kze;" + l.top + "/extp/*.kze"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Adding extension file '" + l.top + "/z/1.zip' to the search path."), std::string::npos);
    EXPECT_NE(log.find("app.lua.zippath '" + got + "' "), std::string::npos);
    EXPECT_EQ(log.find("no matches"), std::string::npos) << log;

    // The application "kza" lists its core archive once.
    EXPECT_EQ(ZipPath({}, "kza", l), l.bin + "/kza_core/kza.kze");
}

TEST(KzaZippath, MissingPiecesAndEmptyList)
{
    Layout l("zipmiss");
    std::string log;
    // None of the three pieces matches anything, so the key stays unset and the log reports an
    // empty list.
    EXPECT_EQ(ZipPath({"-z", "nothere.zip;/abs/none/*.zip;also?.zip"}, "kza", l, &log), "<unset>");
    EXPECT_EQ(CountOf(log, "nothere.zip: no matches"), 1) << log;
    // Only the plain piece "nothere.zip" reports "no matches"; "*" and "?" patterns that match
    // nothing say nothing.
    EXPECT_EQ(CountOf(log, "no matches"), 1) << log; // wildcard pieces are silent
    EXPECT_NE(log.find("app.lua.zippath empty "), std::string::npos);
    // With no -z and no kza_core folder there is nothing to list, so the key stays unset.
    EXPECT_EQ(ZipPath({}, "kza", l, &log), "<unset>");
}

TEST(KzaZippath, Tokenize)
{
    struct Case {
        const char *text, *delims;
        std::vector<std::string> want;
    } cases[] = {
        {"a;b", ";", {"a", "b"}}, {";;a;;b;", ";", {"a", "b"}},     {"", ";", {}},
        {";;;", ";", {}},         {"a,b;c", ";,", {"a", "b", "c"}}, {"abc", ";", {"abc"}},
    };
    for (const Case &c : cases) {
        wxArrayString list;
        // "keep" checks that Tokenize appends to the list instead of clearing it.
        list.Add("keep");
        CAgentApp::Tokenize(list, c.text, c.delims);
        // Empty tokens from repeated, leading or trailing delimiters are dropped, and every
        // character of delims separates tokens, e.g. "a,b;c" with ";," gives a, b, c.
        ASSERT_EQ(list.size(), c.want.size() + 1) << c.text;
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(std::string(list[i + 1].utf8_str()), c.want[i]);
    }
}
