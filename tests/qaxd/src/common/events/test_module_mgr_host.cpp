// The daemon's start-up order with real processes: build/tools/modhost loads copies of
// the fake module from an encrypted mapping, as the worker does.
#include "events_util.h"
#include "kz_test_env.h"
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own temporary directory. All six fake module copies are installed up
        // front, so a test only has to name a module in its mapping to have it loaded.
        root = KzTestRoot();
        lib = root + "/opt/kz_agent/lib/";
        dir = KzTempDir("host");
        journal = dir + "/journal.log";
        // h_bad is installed here but is loaded only by tests that add it to the mapping. It has
        // no FAKEMOD_ID entry below, so a test that maps it must push its id onto env.
        for (const char *stem : {"h_disp", "h_bridge", "h_test", "h_scan", "h_amscan", "h_bad"})
            InstallFake(lib, stem);
        // FAKEMOD_JOURNAL sends every module copy's events to one file, which the tests read with
        // Journal. Each FAKEMOD_ID_<stem> sets the id that copy answers with, and these ids match
        // the ones Mapping writes, so the id check at load passes.
        env = {"FAKEMOD_JOURNAL=" + journal, "FAKEMOD_ID_h_disp=119000", "FAKEMOD_ID_h_bridge=132000",
               "FAKEMOD_ID_h_test=600400",   "FAKEMOD_ID_h_scan=47d000", "FAKEMOD_ID_h_amscan=500400"};
    }

    // Writes the mapping that modhost decrypts at start-up: each spec is FEATURE:file:id with
    // optional arguments after a further colon. Extra specs are appended after the five standard
    // ones.
    void Mapping(std::vector<std::string> extra = {})
    {
        std::vector<std::string> specs = {"CORE:h_disp.so:119000", "CORE:h_bridge.so:132000",
                                          "TEST:h_test.so:600400:name=from_mapping", "AM:h_scan.so:47d000",
                                          "AM:h_amscan.so:500400"};
        specs.insert(specs.end(), extra.begin(), extra.end());
        WriteMapping(dir + "/feature_set_mapping.cfg", specs);
    }

    ToolRun Host(std::vector<std::string> args)
    {
        // The caller's arguments go after the fixed ones, so tests can only add options such as
        // -F, -o, -s or -w. RunTool waits for the process and returns its status, stdout and
        // stderr.
        std::vector<std::string> argv = {KzToolPath("modhost"), "-d", dir, "-P", "1", "-f", dir + "/kz_am.ini"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, env);
    }

    // Splits on '\n' and keeps only finished lines. For example "a\nb" gives {"a"}, so a dump
    // written without a final newline loses its last line, and a missing or empty file gives an
    // empty vector.
    std::vector<std::string> Lines(const std::string &file)
    {
        std::vector<std::string> out;
        std::string text = KzReadFile(dir + "/" + file), line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }

    // root is the test install root and lib is its module directory under it. dir holds the
    // mapping, the INI, the dumps and the journal for one test.
    std::string root, lib, dir, journal;
    std::vector<std::string> env;
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The mapping lists the TEST module before the AM ones, yet every dump is sorted by id: 0x119000,
// 0x132000, 0x47d000, 0x500400, 0x600400.
TEST_F(HostTest, StartUpDumpsModulesInAscendingOrderAndPassesIniArguments)
{
    Mapping();
    // The h_test line is keyed by the module's full path, and its arguments replace the mapping's
    // name=from_mapping. The line "garbage" has no '=', is reported, and start-up still goes on.
    KzWriteFile(dir + "/kz_am.ini", "main=debug_level=8\n" + lib + "h_test.so=name=from_ini,x=1\ngarbage\n");
    // -F AM switches the AM feature on, which is why the react dump differs from the started dump.
    ToolRun run = Host({"-F", "AM"});
    ASSERT_EQ(run.status, 0) << run.err;
    // After the start step the two AM modules are loaded but stopped, while CORE and TEST modules
    // run.
    EXPECT_EQ(
        Lines("modules.dmp.started"),
        (std::vector<std::string> {"[STARTED] MID=0x00119000", "[STARTED] MID=0x00132000", "[STOPPED] MID=0x0047d000",
                                   "[STOPPED] MID=0x00500400", "[STARTED] MID=0x00600400"}));
    // Once the switched-on feature has been applied, all five modules run.
    EXPECT_EQ(
        Lines("modules.dmp.react"),
        (std::vector<std::string> {"[STARTED] MID=0x00119000", "[STARTED] MID=0x00132000", "[STARTED] MID=0x0047d000",
                                   "[STARTED] MID=0x00500400", "[STARTED] MID=0x00600400"}));
    // The last dump, modules.dmp, has every module stopped.
    for (const auto &line : Lines("modules.dmp"))
        EXPECT_EQ(line.substr(0, 9), "[STOPPED]");

    Journal j(journal);
    // Exactly one init per module; the module reports the name given by its name= argument as
    // "mod".
    auto init = j.Find({{"ev", "init"}, {"id", "0x00600400"}});
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].at("args"), "name=from_ini,x=1");
    EXPECT_EQ(init[0].at("mod"), "from_ini");
    EXPECT_TRUE(Has(run.err, "Parse argument line failed: \"garbage\""));
    // Held delivery: every init comes before the first start.
    EXPECT_LT(j.IndexOf({{"ev", "init"}, {"id", "0x00600400"}}), j.IndexOf({{"ev", "start"}}));
}

// The module answers 0x132001 where the mapping expects 0x132000. The check happens after loading
// and before init, so the journal shows an unload but no init.
TEST_F(HostTest, ModuleAnsweringTheWrongIdIsRefusedAndUnloaded)
{
    // Among the always-active modules: start-up ends.
    env.push_back("FAKEMOD_ID_h_bad=132001");
    // Written directly rather than through Mapping, so only two CORE modules are loaded and the
    // mismatch is among the always-active ones.
    WriteMapping(dir + "/feature_set_mapping.cfg", {"CORE:h_disp.so:119000", "CORE:h_bad.so:132000"});
    ToolRun run = Host({});
    // A refused CORE module makes start-up fail with exit status 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "[MODULE] Module ID of " + lib + "h_bad.so mismatched: 0x00132000, 0x00132001"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "Init plugins failed, abort"));
    Journal j(journal);
    EXPECT_EQ(j.Find({{"mod", "h_bad"}, {"ev", "unloaded"}}).size(), 1u);
    EXPECT_TRUE(j.Find({{"mod", "h_bad"}, {"ev", "init"}}).empty());

    // In a switched-on feature: refused, the rest goes on.
    unlink(journal.c_str());
    // Replaces the h_bad id pushed above, since it is the last entry of env.
    env.back() = "FAKEMOD_ID_h_bad=519001";
    Mapping({"AM:h_bad.so:519000"});
    KzWriteFile(dir + "/kz_am.ini", "");
    run = Host({"-F", "AM"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "[MODULE] Module ID of " + lib + "h_bad.so mismatched: 0x00519000, 0x00519001"));
    // Sorted by id the react dump reads 119000, 132000, 47d000, 500400, 519000, 600400. Index 4 is
    // the refused module, left stopped, and index 3 is its neighbour, started.
    EXPECT_EQ(Lines("modules.dmp.react")[4], "[STOPPED] MID=0x00519000");
    EXPECT_EQ(Lines("modules.dmp.react")[3], "[STARTED] MID=0x00500400");
    EXPECT_EQ(Journal(journal).Find({{"mod", "h_bad"}, {"ev", "unloaded"}}).size(), 1u);
}

TEST_F(HostTest, ModuleNamesWithPathsAreRefused)
{
    // Both names carry a path part and are refused before loading, so the AM feature still starts
    // its two plain-named modules.
    Mapping({"AM:../h_scan.so:519000", "AM:sub/h_scan.so:525800"});
    KzWriteFile(dir + "/kz_am.ini", "");
    ToolRun run = Host({"-F", "AM"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "Module name \"../h_scan.so\" of feature AM is not a plain file name, refused"));
    EXPECT_TRUE(Has(run.err, "Module name \"sub/h_scan.so\" of feature AM is not a plain file name, refused"));
    // Five lines means neither refused entry was added to the dump.
    EXPECT_EQ(Lines("modules.dmp.react").size(), 5u);
    EXPECT_FALSE(Has(KzReadFile(dir + "/modules.dmp.react"), "0x00519000"));
}

TEST_F(HostTest, MissingMappingEndsStartUp)
{
    // No Mapping call, so feature_set_mapping.cfg does not exist and decrypting it fails.
    ToolRun run = Host({});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "Decrypt file feature_set_mapping.cfg failed"));
    // modhost reports each start-up step as a JSON line on stdout.
    EXPECT_TRUE(Has(run.out, "{\"step\":\"mapping\",\"ok\":false}"));
}

// A valid INI setting (1 or 2) wins. An out-of-range setting falls back to the stored policy, and
// an absent, out-of-range or unparsable policy gives 1. For example, policy 2 with setting 3 gives
// 2.
TEST_F(HostTest, ThreadPoolModeFromIniSettingThenStoredPolicyThenDefault)
{
    Mapping();
    KzWriteFile(dir + "/kz_am.ini", "");
    struct {
        const char *policy; // ./amgblcfg.xml, none = absent
        const char *setting;
        int mode;
    } cases[] = {
        {nullptr, nullptr, 1},
        {"<AmGlobalConfig threadPoolMode=\"2\"/>", nullptr, 2},
        {"<AmGlobalConfig threadPoolMode=\"2\"/>", "qaxd_thread_pool_mode=1", 1},
        {"<AmGlobalConfig threadPoolMode=\"1\"/>", "qaxd_thread_pool_mode=2", 2},
        {"<AmGlobalConfig threadPoolMode=\"2\"/>", "qaxd_thread_pool_mode=3", 2},
        {"<AmGlobalConfig threadPoolMode=\"3\"/>", nullptr, 1},
        {"<AmGlobalConfig threadPoolMode=", nullptr, 1},
    };
    for (const auto &c : cases) {
        // The policy file is removed before each case so one case's file never carries into the
        // next.
        unlink((dir + "/amgblcfg.xml").c_str());
        if (c.policy)
            KzWriteFile(dir + "/amgblcfg.xml", c.policy);
        std::vector<std::string> args;
        if (c.setting)
            args = {"-o", c.setting};
        ToolRun run = Host(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // On failure the message names the case's policy and setting, with "-" for an absent one.
        EXPECT_TRUE(Has(run.out, "\"thread_pool_mode\":" + std::to_string(c.mode)))
            << (c.policy ? c.policy : "-") << " " << (c.setting ? c.setting : "-") << "\n"
            << run.out;
    }
}

TEST_F(HostTest, Mode2PoolOfSizeZeroStillDelivers)
{
    Mapping();
    KzWriteFile(dir + "/kz_am.ini", "");
    // Each -s spec reads as target:type:mode:value:payload size:count. Both send five asynchronous
    // events, so ten deliveries are expected even though both pool sizes are out of range.
    ToolRun run = Host({"-o", "qaxd_thread_pool_mode=2,qaxd_sync_process_tp_cnt=0,qaxd_sync_file_tp_cnt=-5", "-s",
                        "600400:600401:async:0x10:0:5", "-s", "600400:600402:async:0x20:0:5"});
    ASSERT_EQ(run.status, 0) << run.err;
    // pending 0 means every queued event was delivered by the clamped pools.
    EXPECT_TRUE(Has(run.out, "\"pending\":0"));
    EXPECT_TRUE(Has(run.err, "qaxd_sync_process_tp_cnt=0 is out of range 1..256, using 1"));
    EXPECT_TRUE(Has(run.err, "qaxd_sync_file_tp_cnt=-5 is out of range 1..256, using 1"));
    Journal j(journal);
    EXPECT_EQ(j.Find({{"ev", "recv"}, {"type", "0x00600401"}, {"sync", "0"}}).size(), 5u);
    EXPECT_EQ(j.Find({{"ev", "recv"}, {"type", "0x00600402"}, {"sync", "0"}}).size(), 5u);
}

TEST_F(HostTest, CoreExitEventEndsTheMainLoop)
{
    Mapping();
    // At its start the bridge sends event 0x100401 to 0x100400, which ends the main loop.
    KzWriteFile(dir + "/kz_am.ini", lib + "h_bridge.so=send_start=100400:100401:async\n");
    auto t0 = std::chrono::steady_clock::now();
    ToolRun run = Host({"-w", "20000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "{\"step\":\"core_exit\",\"ok\":true}"));
    // Finishing within 10 seconds, well under the -w 20000 given, shows the loop ended on the
    // event rather than by waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The fake module's control file: a test drives sends, a feature switch and the exit.
TEST_F(HostTest, ControlFileDrivesTheFakeModule)
{
    Mapping();
    std::string control = dir + "/control";
    KzWriteFile(dir + "/kz_am.ini", lib + "h_bridge.so=control=" + control + "\n");
    // Built by hand instead of through Host because the tool must run in the background while the
    // test writes to the control file.
    std::vector<std::string> argv = {KzToolPath("modhost"), "-d", dir,    "-P", "1", "-f",
                                     dir + "/kz_am.ini",    "-w", "30000"};
    RunningTool host = StartTool(argv, env);
    // The control file appears in the bridge's start; the target module starts later, and
    // events to a module not yet started are dropped: wait for the whole start-up.
    std::string said = host.base + ".out";
    ASSERT_TRUE(WaitFor(
        [&] { return access(said.c_str(), F_OK) == 0 && Has(KzReadFile(said), "{\"step\":\"start\",\"ok\":true}"); }));
    ASSERT_EQ(access(control.c_str(), F_OK), 0);
    {
        // The module keeps the FIFO open for reading, so this open does not block.
        std::ofstream out(control);
        // '+' joins two sends in one command. The first is asynchronous with a 16-byte payload,
        // repeated 3 times; the second is one synchronous event.
        out << "send 600400:600401:async:0x8:16:3+600400:600402:sync\n" << std::flush;
        // No -F was given, so AM is off until this command switches it on. That starts h_scan
        // exactly once.
        out << "react AM\n" << std::flush;
        // Ends the main loop; FinishTool then waits for the process and collects its output.
        out << "exit\n" << std::flush;
    }
    ToolRun run = FinishTool(host);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "{\"step\":\"core_exit\",\"ok\":true}"));
    Journal j(journal);
    // "from" is the bridge's own id, 0x132000, which shows the events were sent through the
    // bridge.
    EXPECT_EQ(j.Find({{"ev", "recv"}, {"type", "0x00600401"}, {"from", "0x00132000"}, {"payload_size", "16"}}).size(),
              3u);
    EXPECT_EQ(j.Find({{"ev", "recv"}, {"type", "0x00600402"}, {"sync", "1"}}).size(), 1u);
    EXPECT_EQ(j.Find({{"mod", "h_scan"}, {"ev", "start"}}).size(), 1u);
    // One control journal entry for each of the three commands written above.
    EXPECT_EQ(j.Find({{"mod", "h_bridge"}, {"ev", "control"}}).size(), 3u);
}

} // namespace
