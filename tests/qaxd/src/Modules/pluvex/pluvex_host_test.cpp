// The prevalence module in the daemon's start-up order, in a process of its own
// (build/tools/modhost): it starts, answers, and stops; without its settings file the
// start fails.
#include "events_util.h"
#include "kz_test_env.h"
#include "pluvex_test_util.h"
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Substring test on captured output; an empty part always matches.
bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs the module in a separate host process. It needs PluvexTestEnv::SetUp first, because Get
// throws otherwise. The module and the dispatcher libraries are copied into the test root's lib
// directory and a fake bridge is installed beside them. A mapping file lists the three modules by
// ID, and an empty kz_am.ini is written. The fake learns its ID through the environment variable.
ToolRun RunHost()
{
    const PluvexTestEnv &env = PluvexTestEnv::Get();
    const std::string lib = env.root + "/opt/kz_agent/lib/";
    KzWriteFile(lib + "qaxd_evdispatcher.so", KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
    KzWriteFile(lib + "qaxd_pluvex.so", KzReadFile(KzAgentPath("lib/qaxd_pluvex.so")), 0755);
    InstallFake(lib, "h_bridge");
    WriteMapping(env.work + "/feature_set_mapping.cfg",
                 {"CORE:qaxd_evdispatcher.so:119000", "CORE:h_bridge.so:132000", "CORE:qaxd_pluvex.so:44b000"});
    KzWriteFile(env.work + "/kz_am.ini", "");
    // There are two synchronous sends to the module's ID. The second one carries an 84-byte
    // payload, the size the module expects for a rating request.
    return RunTool({KzToolPath("modhost"), "-d", env.work, "-P", "1", "-f", env.work + "/kz_am.ini", "-s",
                    "44b000:44b001:sync", "-s", "44b000:44b002:sync:0:84"},
                   {"FAKEMOD_ID_h_bridge=132000"});
}

TEST(PluvexHost, StartsAnswersAndStops)
{
    PluvexTestEnv::SetUp();
    ToolRun run = RunHost();
    // The host must exit with 0. Both of its output streams are shown on failure.
    ASSERT_EQ(0, run.status) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, "[PLUVEX] *** qaxd_pluvex_so_loaded()***")) << run.err;
    EXPECT_TRUE(Has(run.err, "[PLUVEX] pluvex_module_init() done."));
    EXPECT_TRUE(Has(run.err, "[PLUVEX] pluvex_module_start() <<"));
    EXPECT_TRUE(Has(run.err, "[PLUVEX] pluvex_module_stop() <<"));
    EXPECT_TRUE(Has(run.err, "[PLUVEX] pluvex_module_destroy() done"));
    EXPECT_TRUE(Has(run.err, "[PLUVEX] *** qaxd_pluvex_so_unloading() ***"));
    // If the start log were missing, find would return npos and the comparison would fail.
    EXPECT_LT(run.err.find("pluvex_module_start() <<"), run.err.find("pluvex_module_stop() >>"));
    // The zeroed request names no GUID: the engine refuses it and the module answers -1.
    EXPECT_TRUE(Has(run.err, "[PLUVEX] GetFileRating() failed"));
    // The engine is opened and closed exactly once across the whole run.
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_initEng\"").size());
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
    EXPECT_TRUE(QvLines("\"call\":\"misuse\"").empty());
}

TEST(PluvexHost, StartFailsWithoutTheSettingsFile)
{
    // Passing false unlinks the settings file and writes no new one.
    PluvexTestEnv::SetUp(false);
    ToolRun run = RunHost();
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_TRUE(Has(run.err, "SetEngineDefaultConfig() failed")) << run.err;
    EXPECT_TRUE(Has(run.err, "[PLUVEX] Init Pluvex engine failed"));
    EXPECT_TRUE(Has(run.err, "[PLUVEX] pluvex_module_start() encounter error, apply clean up."));
    // The engine is still closed once, by the clean-up that follows the failed start.
    EXPECT_EQ(1u, QvLines("\"call\":\"QV_CS_uninitEng\"").size());
}

} // namespace
