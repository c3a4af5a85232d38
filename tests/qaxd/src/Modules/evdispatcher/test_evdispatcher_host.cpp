// The dispatcher in the daemon's start-up order, in a process of its own
// (build/tools/modhost): modules register in their start entries, a verdict comes back
// to the sender, the shutdown's disable-hook event reaches its listener, and every
// module unregisters on its way out.
#include "evd_util.h"
#include "kz_test_env.h"
#include <gtest/gtest.h>

namespace {

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(DispatcherHost, StartUpRegistrationsVerdictAndShutdown)
{
    const std::string lib = KzTestRoot() + "/opt/kz_agent/lib/";
    const std::string dir = KzTempDir("host");
    const std::string journal = dir + "/journal.log";
    KzWriteFile(lib + "qaxd_evdispatcher.so", KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
    for (const char *stem : {"h_bridge", "h_metainv", "h_scan", "h_amscan"})
        InstallFake(lib, stem);
    WriteMapping(dir + "/feature_set_mapping.cfg",
                 {"CORE:qaxd_evdispatcher.so:119000", "CORE:h_bridge.so:132000:register=11908c:3:0:0",
                  "CORE:h_metainv.so:419000:register=119012:2:0:0",
                  "CORE:h_scan.so:47d000:register=11908c:2:0:0,act_11908c=3",
                  "CORE:h_amscan.so:500400:register=11908c:1:0:0+119013:2:0:0,act_11908c=1"});
    KzWriteFile(dir + "/kz_am.ini", "");
    std::vector<std::string> env = {"FAKEMOD_JOURNAL=" + journal, "FAKEMOD_ID_h_bridge=132000",
                                    "FAKEMOD_ID_h_metainv=419000", "FAKEMOD_ID_h_scan=47d000",
                                    "FAKEMOD_ID_h_amscan=500400"};
    ToolRun run = RunTool({KzToolPath("modhost"), "-d", dir, "-P", "1", "-f", dir + "/kz_am.ini", "-r", "1", "-s",
                           "119000:11908c:sync", "-s", "119000:119003:async"},
                          env);
    ASSERT_EQ(run.status, 0) << run.err;

    // Block from scan control after allow from the per-file service: the bridge is not asked.
    EXPECT_TRUE(Has(run.out, "\"type\":\"0x0011908c\",\"sync\":1,\"rc\":0,\"action\":3,\"dispatch_flags\":5"))
        << run.out;
    Journal j(journal);
    EXPECT_EQ(Receivers(j, 0x11908c), (std::vector<std::string> {"h_amscan", "h_scan"}));

    // The dump of the running map, in ascending event order and delivery order.
    EXPECT_TRUE(Has(run.err, "[EVTDISPATCHER] Event 0x0011908c: moduleID=0x00500400, priority=1, mode=0, flag=0"));
    EXPECT_LT(run.err.find("Event 0x0011908c: moduleID=0x00500400"),
              run.err.find("Event 0x0011908c: moduleID=0x0047d000"));
    EXPECT_LT(run.err.find("Event 0x0011908c: moduleID=0x0047d000"),
              run.err.find("Event 0x0011908c: moduleID=0x00132000"));
    EXPECT_LT(run.err.find("Event 0x00119012: moduleID=0x00419000"),
              run.err.find("Event 0x0011908c: moduleID=0x00500400"));

    // Notify data after each list registration and unregistration while the inventory
    // stand-in listens: scan control's and the per-file service's registrations at start
    // (the one after its own comes while it is still starting and is not delivered), then
    // the per-file service's and scan control's unregistrations at stop.
    auto notifies = j.Find({{"ev", "recv"}, {"type", "0x00119012"}});
    ASSERT_EQ(notifies.size(), 4u);
    for (const auto &n : notifies) {
        EXPECT_EQ(n.at("from"), "0x00119000");
        EXPECT_EQ(n.at("sync"), "1");
        EXPECT_EQ(n.at("payload_size"), "16");
    }

    // Shutdown: the disable-hook event reaches its listener before anybody stops.
    int hook = j.IndexOf({{"ev", "recv"}, {"type", "0x00119013"}, {"mod", "h_amscan"}});
    ASSERT_GE(hook, 0);
    EXPECT_LT(hook, j.IndexOf({{"ev", "stop"}}));
    for (const char *stem : {"h_bridge", "h_metainv", "h_scan", "h_amscan"}) {
        auto reg = j.Find({{"ev", "register"}, {"mod", stem}});
        auto unreg = j.Find({{"ev", "unregister"}, {"mod", stem}});
        ASSERT_EQ(reg.size(), 1u) << stem;
        EXPECT_EQ(reg[0].at("rc"), "0") << stem;
        ASSERT_EQ(unreg.size(), 1u) << stem;
        EXPECT_EQ(unreg[0].at("rc"), "0") << stem;
    }
    // Everybody left before the dispatcher went: nothing to erase.
    EXPECT_FALSE(Has(run.err, "[EVTDISPATCHER] Erase listener"));
    EXPECT_TRUE(Has(run.err, "[EVTDISPATCHER] Unregister event 0x0011908c by moduleID 0x00132000 successfully"));
}

} // namespace
