// Plug-in packages in a temporary application folder: install and uninstall rules, their
// agent events, and hostile packages that must change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "kza_test_util.h"

namespace {

// Builds a fresh application tree under a temporary folder: bin holds the packages and everything
// they install, work is the work folder and ext holds extension files. The constructor also clears
// the agent events and removes the marker, database and settings files under the test root that
// other cases create, so each case starts from the same state.
struct AppFolder {
    std::string top, bin, work, ext;
    AppFolder()
    {
        top = KzTempDir("pkg");
        bin = top + "/bin";
        work = top + "/work";
        ext = top + "/ext";
        KzMakeDirs(bin);
        KzMakeDirs(ext);
        KzMakeDirs(work);
        chmod(work.c_str(), 0700);
        ClearAgentEvents();
        unlink((KzTestRoot() + "/etc/kzva-bld").c_str());
        unlink((KzTestRoot() + "/var/opt/kz_agent/kza_core/kz_agent.db").c_str());
        unlink((KzTestRoot() + "/var/opt/kz_agent/kza_core/settings.ini").c_str());
    }
    // Writes the package into bin and returns its full path, which the tests need because every
    // agent event and most log lines name the package by that path.
    std::string Pkg(const std::string &name, const std::vector<std::string> &entries) const
    {
        std::string path = bin + "/" + name;
        MakePackage(path, entries);
        return path;
    }
    // Both helpers take paths relative to bin, where packages are extracted.
    bool Exists(const std::string &rel) const { return access((bin + "/" + rel).c_str(), F_OK) == 0; }
    std::string Read(const std::string &rel) const { return KzReadFile(bin + "/" + rel); }
};

// What one run left behind: the log written during the run, every agent event recorded so far, and
// whether the run asked for a heartbeat.
struct Outcome {
    std::string log;
    std::vector<std::string> events;
    bool heartbeat = false;
};

// Starts the application on the folder's work directory, then uninstalls and installs packages in
// that order, as one start does. Events are not cleared here, so a second run on the same folder
// sees the first run's events as well.
Outcome RunPlugins(const AppFolder &f, std::vector<std::string> extra = {})
{
    Outcome o;
    // Only the log written after this mark goes into the outcome.
    size_t mark = LogMark();
    std::vector<std::string> args = {f.bin + "/kza", "-w", f.work, "-i", "-t", "Appl"};
    args.insert(args.end(), extra.begin(), extra.end());
    KzaAppRun run(args);
    EXPECT_TRUE(run.ok());
    run.app()->UninstallOldPlugins();
    run.app()->InstallNewPlugins();
    // The heartbeat flag is true only when the run stored the text "true" under kza.HeartbeatNow.
    o.heartbeat = run.Get("kza.HeartbeatNow") == "true";
    o.log = LogSince(mark);
    o.events = AgentEvents();
    return o;
}

// The event of a package: its number and text ("plugin|package|path").
bool HasEvent(const Outcome &o, int number, const std::string &text)
{
    // The number must be followed by a comma, so a search for 5101 cannot match 51010. The text
    // must match in full between its quotes.
    for (const std::string &e : o.events)
        if (e.find("\"eventNumber\":" + std::to_string(number) + ",") != std::string::npos &&
            e.find("\"text\":\"" + text + "\"") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(KzaPlugins, InstallExtractsRenamesAndReports)
{
    AppFolder f;
    // The plugin name is the part after the first dash ("AM"). The package name in the event is
    // the file name without .kzp.
    std::string p = f.Pkg("Feature-AM-SunOS_5.11-20.0.0-1234.x86_64.kzp",
                          {"file:am/am.lua=return {}", "dir:am/data/", "file:am/data/x.txt=one"});
    Outcome o = RunPlugins(f);
    EXPECT_EQ(f.Read("am/am.lua"), "return {}");
    EXPECT_EQ(f.Read("am/data/x.txt"), "one");
    // After extraction the package is renamed with a .done suffix rather than removed.
    EXPECT_FALSE(f.Exists("Feature-AM-SunOS_5.11-20.0.0-1234.x86_64.kzp"));
    EXPECT_TRUE(f.Exists("Feature-AM-SunOS_5.11-20.0.0-1234.x86_64.kzp.done"));
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_TRUE(HasEvent(o, 5101, "AM|Feature-AM-SunOS_5.11-20.0.0-1234.x86_64|" + p)) << o.events[0];
    EXPECT_NE(o.events[0].find("\"severity\":1,"), std::string::npos);
    EXPECT_NE(o.events[0].find("\"timeSeconds\":"), std::string::npos);
    EXPECT_TRUE(o.heartbeat);
    EXPECT_NE(o.log.find("Extracting files from " + p), std::string::npos);
    // The 9 is the length of "return {}".
    EXPECT_NE(o.log.find("  extracting: am/am.lua (9 bytes)"), std::string::npos);
    EXPECT_NE(o.log.find("Successfully extracted files for plugin 'Feature-AM-SunOS_5.11-20.0.0-1234.x86_64'. "
                         "Deleting '" +
                         p + "'"),
              std::string::npos);
    // A second start finds nothing to do: no event, no heartbeat request.
    Outcome again = RunPlugins(f);
    // The one event is still the first run's, because events accumulate across runs: the second
    // run added none.
    EXPECT_TRUE(again.events.size() == 1u);
    EXPECT_FALSE(again.heartbeat);
}

// Packages are handled in name order, and 'p' sorts before 'x', so the order is plain, x-AM-1,
// x-AM-2, x-Tail. x-AM-2 therefore writes common.txt last. The stale x-AM-1 .done file is
// overwritten.
TEST(KzaPlugins, NameOrderPluginNamesAndDoneReplaced)
{
    AppFolder f;
    f.Pkg("x-AM-1.kzp", {"file:common.txt=first", "file:a.txt=a"});
    f.Pkg("x-AM-2.kzp", {"file:common.txt=second"});
    f.Pkg("plain.kzp", {"file:plain.txt=p"});
    f.Pkg("x-Tail.kzp", {"file:tail.txt=t"});
    KzWriteFile(f.bin + "/x-AM-1.kzp.done", "old");
    Outcome o = RunPlugins(f);
    EXPECT_EQ(f.Read("common.txt"), "second");
    EXPECT_EQ(f.Read("a.txt"), "a");
    EXPECT_NE(f.Read("x-AM-1.kzp.done"), "old");
    EXPECT_TRUE(HasEvent(o, 5101, "plain|plain|" + f.bin + "/plain.kzp"));
    EXPECT_TRUE(HasEvent(o, 5101, "Tail|x-Tail|" + f.bin + "/x-Tail.kzp"));
    ASSERT_EQ(o.events.size(), 4u);
    EXPECT_NE(o.events[0].find("|plain|"), std::string::npos);
    EXPECT_NE(o.events[1].find("|x-AM-1|"), std::string::npos);
    EXPECT_NE(o.events[2].find("|x-AM-2|"), std::string::npos);
}

// The cases show the plugin name is the second dash-separated part: "a-b" gives "b", "a--b" an
// empty name, "-x-y" "x", and a name with no dash is kept whole.
TEST(KzaPlugins, PluginNameFromPackage)
{
    struct Case {
        const char *package, *plugin;
    } cases[] = {{"Feature-AM-SunOS_5.11-20.0.0-1234.x86_64", "AM"},
                 {"plain", "plain"},
                 {"a-b", "b"},
                 {"a--b", ""},
                 {"-x-y", "x"}};
    for (const Case &c : cases)
        EXPECT_EQ(std::string(CAgentApp::PluginNameFromPackage(c.package).utf8_str()), c.plugin) << c.package;
}

// A lowercase "relay" package installs like any other.
TEST(KzaPlugins, RelayAndTarnlinkRules)
{
    {
        AppFolder f;
        f.Pkg("p-relay-1.kzp", {"file:relay.txt=r"});
        Outcome o = RunPlugins(f);
        EXPECT_TRUE(f.Exists("relay.txt"));
        EXPECT_TRUE(HasEvent(o, 5101, "relay|p-relay-1|" + f.bin + "/p-relay-1.kzp"));
    }
    {
        // With both Relay and TarnLink packages present, neither installs and both packages are
        // deleted. A single log line names both. The AM package still installs and gives the only
        // event.
        AppFolder f;
        std::string r = f.Pkg("p-Relay-1.kzp", {"file:relay.txt=r"});
        std::string t = f.Pkg("p-TarnLink-1.kzp", {"file:tarn.txt=t"});
        f.Pkg("p-AM-1.kzp", {"file:am.txt=a"});
        Outcome o = RunPlugins(f);
        EXPECT_FALSE(f.Exists("relay.txt"));
        EXPECT_FALSE(f.Exists("tarn.txt"));
        EXPECT_FALSE(f.Exists("p-Relay-1.kzp"));
        EXPECT_FALSE(f.Exists("p-TarnLink-1.kzp"));
        EXPECT_TRUE(f.Exists("am.txt"));
        EXPECT_EQ(CountOf(o.log, "Deleting " + t + " and " + r), 1) << o.log;
        EXPECT_EQ(o.events.size(), 1u);
    }
    {
        // The agent database and a stored new version: both removed without a word.
        AppFolder f;
        // A database together with a settings file holding kza_version_new makes the relay package
        // go away silently. Nothing is installed from it and no warning is logged.
        KzMakeDirs(KzTestRoot() + "/var/opt/kz_agent/kza_core");
        KzWriteFile(KzTestRoot() + "/var/opt/kz_agent/kza_core/kz_agent.db", "db");
        KzWriteFile(KzTestRoot() + "/var/opt/kz_agent/kza_core/settings.ini", "other=1\nkza_version_new=2.0\n");
        f.Pkg("p-relay-1.kzp", {"file:relay.txt=r"});
        f.Pkg("p-AM-1.kzp", {"file:am.txt=a"});
        Outcome o = RunPlugins(f);
        EXPECT_FALSE(f.Exists("p-relay-1.kzp"));
        EXPECT_FALSE(f.Exists("relay.txt"));
        EXPECT_TRUE(f.Exists("am.txt"));
        EXPECT_EQ(o.log.find("Warning: Deleting"), std::string::npos) << o.log;
        EXPECT_EQ(o.events.size(), 1u);
    }
    {
        // Database without the setting: relay installs.
        AppFolder f;
        // AppFolder has just removed settings.ini, so only the database is present here.
        KzWriteFile(KzTestRoot() + "/var/opt/kz_agent/kza_core/kz_agent.db", "db");
        f.Pkg("p-relay-1.kzp", {"file:relay.txt=r"});
        RunPlugins(f);
        EXPECT_TRUE(f.Exists("relay.txt"));
    }
    // Extension files of the other kind.
    struct ExtCase {
        const char *package;
        std::vector<std::string> gone, kept;
    } cases[] = {
        {"p-tarnlink-1.kzp", {"relay.kze", "relay_x.relay.kze.1"}, {"tarnrelay.kze", "other.kze", "xrelay.kze"}},
        {"p-relay-1.kzp", {"tarnrelay.kze", "tarnrelay2.relay.kze"}, {"relay.kze", "other.kze"}},
    };
    for (const ExtCase &c : cases) {
        AppFolder f;
        for (const auto *names : {&c.gone, &c.kept})
            for (const std::string &n : *names)
                KzWriteFile(f.ext + "/" + n, "x");
        f.Pkg(c.package, {"file:pkg.txt=x"});
        // The log must name each deleted file by its full path under f.ext.
        Outcome o = RunPlugins(f, {"-e", "../ext"});
        for (const std::string &n : c.gone) {
            EXPECT_NE(access((f.ext + "/" + n).c_str(), F_OK), 0) << c.package << " " << n;
            EXPECT_NE(o.log.find("Deleting " + f.ext + "/" + n), std::string::npos) << n;
        }
        for (const std::string &n : c.kept)
            EXPECT_EQ(access((f.ext + "/" + n).c_str(), F_OK), 0) << c.package << " " << n;
    }
}

// Without the marker file an uppercase VMWARE package is deleted without being installed, with no
// event and no heartbeat. Agent-Core packages, and any bin file whose name begins with Agent-Core,
// are removed and never installed.
TEST(KzaPlugins, VmwareNeedsTheMarkerAndAgentCoreIsNeverInstalled)
{
    {
        AppFolder f;
        f.Pkg("p-VMWARE-1.kzp", {"file:vm.txt=v"});
        f.Pkg("Agent-Core-1.kzp", {"file:core.txt=c"});
        KzWriteFile(f.bin + "/Agent-Core-notes", "x");
        Outcome o = RunPlugins(f);
        EXPECT_FALSE(f.Exists("p-VMWARE-1.kzp"));
        EXPECT_FALSE(f.Exists("vm.txt"));
        EXPECT_FALSE(f.Exists("Agent-Core-1.kzp"));
        EXPECT_FALSE(f.Exists("Agent-Core-notes"));
        EXPECT_FALSE(f.Exists("core.txt"));
        EXPECT_TRUE(o.events.empty());
        EXPECT_FALSE(o.heartbeat);
        EXPECT_NE(o.log.find("Skip to install vmware plugin in agent mode."), std::string::npos);
    }
    {
        AppFolder f;
        KzMakeDirs(KzTestRoot() + "/etc");
        // The marker under the test root lets the VMWARE package install.
        KzWriteFile(KzTestRoot() + "/etc/kzva-bld", "");
        f.Pkg("p-VMWARE-1.kzp", {"file:vm.txt=v"});
        Outcome o = RunPlugins(f);
        EXPECT_TRUE(f.Exists("vm.txt"));
        EXPECT_TRUE(HasEvent(o, 5101, "VMWARE|p-VMWARE-1|" + f.bin + "/p-VMWARE-1.kzp"));
        // Removed at once so later blocks run without the marker.
        unlink((KzTestRoot() + "/etc/kzva-bld").c_str());
    }
    {
        AppFolder f;
        // The mixed-case "VMware" installs without the marker, so the VMWARE rule is
        // case-sensitive.
        f.Pkg("p-VMware-1.kzp", {"file:vm.txt=v"});
        RunPlugins(f);
        EXPECT_TRUE(f.Exists("vm.txt"));
    }
}

// A .kzu package lists the files to remove, relative to bin. Listed files that are absent, such as
// absent.txt, are tolerated.
TEST(KzaPlugins, UninstallRemovesListedFilesThroughCheckedFolders)
{
    AppFolder f;
    KzMakeDirs(f.bin + "/am");
    KzWriteFile(f.bin + "/am/a.lua", "a");
    KzWriteFile(f.bin + "/keep.txt", "k");
    // A link on the way to a listed file is not followed: the outside file stays.
    std::string outside = f.top + "/outside";
    KzMakeDirs(outside);
    KzWriteFile(outside + "/b.lua", "b");
    // bin/linked points outside the application folder.
    ASSERT_EQ(symlink(outside.c_str(), (f.bin + "/linked").c_str()), 0);
    std::string u = f.Pkg("p-AM-1.kzu", {"file:am/a.lua=", "file:absent.txt=", "file:linked/b.lua="});
    Outcome o = RunPlugins(f);
    // The listed link folder makes the pre-check refuse the package as a whole.
    EXPECT_TRUE(HasEvent(o, 5106, "AM|p-AM-1|" + u));
    EXPECT_TRUE(f.Exists("am/a.lua"));
    EXPECT_EQ(KzReadFile(outside + "/b.lua"), "b");
    EXPECT_TRUE(f.Exists("p-AM-1.kzu"));

    // Second round: the link is gone and events are cleared, so o.events[0] below is this round's
    // 5105 event.
    unlink((f.bin + "/linked").c_str());
    ClearAgentEvents();
    // The dir entry lets the uninstall also cover the am folder, yet keep.txt outside the list
    // stays.
    MakePackage(u, {"file:am/a.lua=", "file:absent.txt=", "dir:am/"});
    o = RunPlugins(f);
    EXPECT_TRUE(HasEvent(o, 5105, "AM|p-AM-1|" + u));
    EXPECT_FALSE(f.Exists("am/a.lua"));
    EXPECT_TRUE(f.Exists("keep.txt"));
    EXPECT_FALSE(f.Exists("p-AM-1.kzu"));
    EXPECT_TRUE(o.heartbeat);
    // Uninstall entries carry no data, hence 0 bytes.
    EXPECT_NE(o.log.find("  removing: am/a.lua (0 bytes)"), std::string::npos);
    EXPECT_NE(o.log.find("Successfully removed files for plugin 'p-AM-1'. Deleting '" + u + "'"), std::string::npos);
    // Severity of 5105 is information, of 5106 a warning.
    EXPECT_NE(o.events[0].find("\"severity\":1,"), std::string::npos);
}

// Each way of spoiling a package is tried on both kinds: an install package is refused with 5102
// and an uninstall package with 5106.
TEST(KzaPlugins, PackagesOthersCouldWriteAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
    } cases[] = {
        {"group-writable", [](const std::string &p) { chmod(p.c_str(), 0664); }},
        {"world-writable", [](const std::string &p) { chmod(p.c_str(), 0646); }},
        {"other-owner", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0); }},
        {"link",
         [](const std::string &p) {
             // The real package moves aside and a symlink takes its name.
             rename(p.c_str(), (p + ".real").c_str());
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        for (const char *ext : {".kzp", ".kzu"}) {
            AppFolder f;
            std::string p = f.Pkg(std::string("p-AM-1") + ext, {"file:am.txt=a"});
            // A file the uninstall would remove, so a refusal can be seen by the file staying.
            if (std::string(ext) == ".kzu")
                KzWriteFile(f.bin + "/am.txt", "keep");
            c.spoil(p);
            Outcome o = RunPlugins(f);
            EXPECT_TRUE(HasEvent(o, std::string(ext) == ".kzp" ? 5102 : 5106, "AM|p-AM-1|" + p)) << c.name;
            EXPECT_NE(o.log.find("Plugin file '" + p + "' isn't readable"), std::string::npos) << c.name;
            EXPECT_NE(o.log.find("Plugin file '" + p + "' refused: "), std::string::npos) << c.name;
            // For .kzp nothing may be extracted, and for .kzu the existing file must remain. The
            // refused package itself keeps its name in both cases.
            EXPECT_EQ(std::string(ext) == ".kzp" ? !f.Exists("am.txt") : f.Exists("am.txt"), true) << c.name;
            EXPECT_TRUE(f.Exists(std::string("p-AM-1") + ext)) << c.name;
        }
    }
}

// bin/x.txt is a symlink to a file outside. Installing x.txt must replace the link with a regular
// file, which lstat confirms, and leave the outside file untouched.
TEST(KzaPlugins, ExistingLinkAtATargetIsReplacedNotFollowed)
{
    AppFolder f;
    std::string outside = f.top + "/outside";
    KzMakeDirs(outside);
    KzWriteFile(outside + "/target.txt", "outside");
    ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (f.bin + "/x.txt").c_str()), 0);
    f.Pkg("p-AM-1.kzp", {"file:x.txt=inside"});
    Outcome o = RunPlugins(f);
    EXPECT_TRUE(HasEvent(o, 5101, "AM|p-AM-1|" + f.bin + "/p-AM-1.kzp"));
    struct stat st;
    ASSERT_EQ(lstat((f.bin + "/x.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(f.Read("x.txt"), "inside");
    EXPECT_EQ(KzReadFile(outside + "/target.txt"), "outside");
}

// Every hostile package is refused with event 5102 and changes nothing in the application
// folder or outside it (names, modes, owners and hashes compared).
TEST(KzaPlugins, HostilePackagesChangeNothing)
{
    struct Case {
        const char *name;
        std::vector<std::string> entries;
        KzaCore::UnzipLimits limits;
    };
    // Each tight limit sits one below what its case needs: 51 entries against a maximum of 50, and
    // 100001 bytes against 100000.
    KzaCore::UnzipLimits dflt;
    KzaCore::UnzipLimits fewEntries;
    fewEntries.maxEntries = 50;
    KzaCore::UnzipLimits fewBytes;
    fewBytes.maxTotalBytes = 100000;
    std::vector<Case> cases = {
        {"absolute", {"file:ok.txt=x", "file:@OUT@/evil.txt=x"}, dflt},
        {"dotdot", {"file:ok.txt=x", "file:../outside/evil.txt=x"}, dflt},
        {"inner-dotdot", {"file:ok.txt=x", "file:a/../../outside/evil.txt=x"}, dflt},
        {"dot-part", {"file:ok.txt=x", "file:a/./b.txt=x"}, dflt},
        {"empty-part", {"file:ok.txt=x", "file:a//b.txt=x"}, dflt},
        {"symlink", {"file:ok.txt=x", "link:lnk=@OUT@"}, dflt},
        {"file-through-link", {"link:lnk=@OUT@", "file:lnk/evil.txt=x"}, dflt},
        {"char-device", {"file:ok.txt=x", "chardev:dev"}, dflt},
        {"fifo", {"file:ok.txt=x", "fifo:fifo"}, dflt},
        {"setuid", {"file:ok.txt=x", "mode:suid:4755=x"}, dflt},
        {"setgid", {"file:ok.txt=x", "mode:sgid:2755=x"}, dflt},
        {"sticky", {"file:ok.txt=x", "mode:sticky:1755=x"}, dflt},
        {"duplicate", {"file:dup.txt=one", "file:dup.txt=two"}, dflt},
        {"file-and-folder", {"file:a=x", "file:a/b=y"}, dflt},
        {"too-many-entries", {"many:f=51"}, fewEntries},
        {"too-many-bytes", {"file:ok.txt=x", "big:big.bin=100001"}, fewBytes},
        {"bad-crc", {"file:ok.txt=x", "file:victim.txt=hello", "--corrupt-crc", "ok.txt"}, dflt},
        {"size-lie", {"big:lie.bin=5000", "--size-lie", "lie.bin"}, dflt},
        {"into-linked-folder", {"file:plugins/evil.txt=x"}, dflt},
        {"over-a-folder", {"file:existing=x"}, dflt},
        {"not-a-zip", {"--garbage"}, dflt},
    };
    // Every case gets the same surroundings: an evil.txt outside, existing ok.txt and victim.txt
    // files, a folder named existing, and bin/plugins linked to the outside folder. A partial
    // write to any of them would change the snapshot.
    for (const Case &c : cases) {
        AppFolder f;
        std::string outside = f.top + "/outside";
        KzMakeDirs(outside);
        KzWriteFile(outside + "/evil.txt", "original");
        KzWriteFile(f.bin + "/ok.txt", "already here");
        KzWriteFile(f.bin + "/victim.txt", "victim");
        KzMakeDirs(f.bin + "/existing");
        ASSERT_EQ(symlink(outside.c_str(), (f.bin + "/plugins").c_str()), 0);
        std::vector<std::string> entries;
        for (std::string e : c.entries) {
            // Only the first @OUT@ is replaced; 5 is its length.
            size_t at = e.find("@OUT@");
            if (at != std::string::npos)
                e.replace(at, 5, outside);
            entries.push_back(e);
        }
        std::string pkg = f.Pkg("h-AM-1.kzp", entries);
        std::string before = Snapshot(f.top);
        // The limits are restored right after the run so the next case starts with the defaults.
        KzaCore::SetUnzipLimits(c.limits);
        Outcome o = RunPlugins(f);
        KzaCore::SetUnzipLimits(dflt);
        EXPECT_EQ(Snapshot(f.top), before) << c.name;
        EXPECT_TRUE(HasEvent(o, 5102, "AM|h-AM-1|" + pkg)) << c.name;
        EXPECT_NE(o.log.find("Unzip " + pkg + ": "), std::string::npos) << c.name << o.log;
        ASSERT_EQ(o.events.size(), 1u) << c.name;
        // Severity 2 for a refused install, against 1 for a successful one.
        EXPECT_NE(o.events[0].find("\"severity\":2,"), std::string::npos);
    }
}

// Called by another caller than Unzip: no context does nothing (false), no entry has
// nothing to do (true); the file an entry names stays in both cases.
TEST(KzaPlugins, CallbacksWithoutContextOrEntryDoNothing)
{
    AppFolder f;
    KzWriteFile(f.bin + "/victim.txt", "v");
    // The entry names bin/victim.txt, the same file as dest, so any write or removal would show.
    KzaCore::ZipEntry entry {};
    entry.name = "victim.txt";
    entry.root = f.bin;
    entry.relative = "victim.txt";
    entry.size = 1;
    entry.mode = 0644;
    wxString dest = wxString::FromUTF8((f.bin + "/victim.txt").c_str());
    // Started without -i, only to obtain an application object to pass as context.
    KzaAppRun run({f.bin + "/kza", "-w", f.work});
    ASSERT_TRUE(run.ok());
    void *app = run.app();
    struct Case {
        void *context;
        const KzaCore::ZipEntry *entry;
        bool install, uninstall;
    } cases[] = {
        {nullptr, &entry, false, false},
        {nullptr, nullptr, false, false},
        {app, nullptr, true, true},
    };
    for (const Case &c : cases) {
        // Rewritten before each case so every case starts with the file present.
        KzWriteFile(f.bin + "/victim.txt", "v");
        EXPECT_EQ(CAgentApp::InstallPluginZipCB(c.context, c.entry, dest), c.install);
        EXPECT_EQ(CAgentApp::UninstallPluginZipCB(c.context, c.entry, dest), c.uninstall);
        EXPECT_TRUE(f.Exists("victim.txt"));
    }
    // With both, the uninstall callback removes the file and extracts nothing.
    EXPECT_FALSE(CAgentApp::UninstallPluginZipCB(app, &entry, dest));
    EXPECT_FALSE(f.Exists("victim.txt"));
}

// A name from a package may hold line breaks: it installs, and every log line that
// names it stays one line with the breaks escaped.
TEST(KzaPlugins, NamesFromPackagesCannotForgeLogLines)
{
    AppFolder f;
    // Each line break in a name could start a forged log line.
    const std::string forged = "\n2026-01-01 00:00:00: Error: FORGED\n";
    const std::string escaped = "\\n2026-01-01 00:00:00: Error: FORGED\\n";
    std::string p = f.Pkg("p-AM-1" + forged + "x.kzp", {"file:a" + forged + ".txt=one"});
    std::string refused = f.Pkg("q-AM-1" + forged + "y.kzp", {"file:b.txt=two"});
    // Mode 0666 makes this package refused, so the refusal log line also gets checked for
    // escaping.
    chmod(refused.c_str(), 0666);
    Outcome o = RunPlugins(f);
    EXPECT_EQ(f.Read("a" + forged + ".txt"), "one");
    EXPECT_TRUE(f.Exists("p-AM-1" + forged + "x.kzp.done"));
    // The raw text with real line breaks must appear nowhere in the log.
    EXPECT_EQ(o.log.find(forged), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("  extracting: a" + escaped + ".txt (3 bytes)"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Successfully extracted files for plugin 'p-AM-1" + escaped + "x'"), std::string::npos);
    EXPECT_NE(o.log.find("Plugin file '" + f.bin + "/q-AM-1" + escaped + "y.kzp' isn't readable"), std::string::npos);
    // The agent events keep the name as it is (a JSON text escapes it on its own).
    std::string json = "AM|p-AM-1" + escaped + "x|" + f.bin + "/p-AM-1" + escaped + "x.kzp";
    EXPECT_TRUE(HasEvent(o, 5101, json)) << (o.events.empty() ? "" : o.events[0]);
}
