// The inventory module in the daemon's start-up order, in a process of its own
// (build/tools/modhost), with a fake module that sends it what it must refuse or ignore.
#include "events_util.h"
#include "kz_test_env.h"
#include <gtest/gtest.h>

namespace {

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(MetaInvHost, StartRefusalsIgnoredEventsEngineDebugLinesAndStop)
{
    const std::string lib = KzTestRoot() + "/opt/kz_agent/lib/";
    const std::string dir = KzTempDir("metainv_host");
    for (const char *name : {"qaxd_metainv.so", "libkzinveng.so", "libnovk.so", "libqaxd_utilMetaInv.so"})
        KzWriteFile(lib + name, KzReadFile(KzAgentPath(std::string("lib/") + name)), 0755);
    InstallFake(lib, "h_sender");
    const std::string journal = dir + "/journal.log";
    // After the inventory has started (higher ID): a query without payload, a process
    // query and the three process events.
    WriteMapping(dir + "/feature_set_mapping.cfg",
                 {"CORE:qaxd_metainv.so:419000",
                  "CORE:h_sender.so:47d000:send_start=419000:419001:sync+419000:419003:sync:0:24+419000:"
                  "119102:sync+419000:119104:sync+419000:119108:sync+419000:4190ff:sync"});
    KzWriteFile(dir + "/kz_am.ini", "");
    KzWriteFile(dir + "/kzinveng.ini", "LogLevel = 4\n");
    ToolRun run =
        RunTool({KzToolPath("modhost"), "-d", dir, "-P", "1", "-f", dir + "/kz_am.ini", "-o", "debug_level=8"},
                {"FAKEMOD_JOURNAL=" + journal, "FAKEMOD_ID_h_sender=47d000"});
    ASSERT_EQ(run.status, 0) << run.err;

    EXPECT_TRUE(Has(run.err, "[METAINV] Engine initialized successfully")) << run.err;
    EXPECT_TRUE(Has(run.err, "[KZINVENG] Set config LogLevel to 4"));
    EXPECT_TRUE(Has(run.err, "[KZINVENG] Init LRUCache successfully")); // a DEBUG line of the engine
    EXPECT_TRUE(Has(run.err, "[KZINVENG] KZ Inventory Engine init successfully"));
    EXPECT_TRUE(Has(run.err, "[METAINV] Invalid data for QAXD_EVENT_METAINV_QUERY event"));
    EXPECT_TRUE(Has(run.err, "[METAINV] Unsupported event: 4190ff"));
    EXPECT_FALSE(Has(run.err, "[METAINV] Unsupported event: 119102"));
    EXPECT_FALSE(Has(run.err, "[METAINV] Unsupported event: 419003"));
    EXPECT_TRUE(Has(run.err, "[METAINV] All threads leaves successfully, retry=0"));
    EXPECT_TRUE(Has(run.err, "[KZINVENG] Cache Metrics: Query=0"));
    EXPECT_TRUE(Has(run.err, "[METAINV] Engine de-initialized successfully"));
    EXPECT_TRUE(Has(run.err, "[METAINV] Metainv has stopped"));
    EXPECT_LT(run.err.find("[METAINV] Engine de-initialized successfully"),
              run.err.find("[METAINV] Metainv has stopped"));
    Journal j(journal);
    EXPECT_EQ(j.Find({{"ev", "send"}, {"mod", "h_sender"}}).size(), 6u);
}

} // namespace
