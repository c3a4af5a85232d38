// Scan control inside a real qaxd: loaded under CORE beside the real dispatcher and a fake
// bridge, announced to the bridge, stopped and unloaded on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "daemon_test_util.h"
#include "kz_test_env.h"
#include "novk_writer.h"

namespace {

TEST(ScanctrlDaemon, LoadedAnnouncedStoppedAndUnloaded)
{
    AgentRoot agent("scanctrl-daemon");
    // Each library is copied from the agent tree into the test root's lib folder with mode 0755.
    for (const char *lib : {"qaxd_evdispatcher.so", "qaxd_scanctrl.so", "libnovk.so", "libgrepo.so", "libqaxd_tuvo.so",
                            "libTUVOHdler.so", "libqaxd_utilPluvex.so", "libqaxd_utilMetaInv.so", "libvorncache.so"})
        KzWriteFile(agent.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
    agent.InstallFake("fake_bridge");
    // All three modules load under CORE; the fake bridge's id 132000 equals kBridge and the
    // FAKEMOD_ID variable passed below, and it journals what it receives into agent.journal.
    agent.WriteMapping({"CORE:qaxd_evdispatcher.so:119000:", "CORE:qaxd_scanctrl.so:47d000:",
                        "CORE:fake_bridge.so:132000:journal=" + agent.journal + ",register=11900c:2:1:0"});
    novk_writer::WritePattern(agent.work_dir, "qxp$sig.", 123, 12, 45, {{"Demo.Sig", "EVILSIGNATURE"}});
    pid_t pid = agent.Start({"-n", "-v", "8", "-P", "1"}, {"FAKEMOD_ID_fake_bridge=132000"});
    std::string log = agent.LogFile();
    ASSERT_TRUE(WaitForLine(log, "Change QAXD state ready done")) << agent.Err(pid);
    EXPECT_TRUE(HasLine(log, "*** scanctrl_so_loaded() ***"));
    EXPECT_TRUE(HasLine(log, "scanctrl - scanctrl_loaded() ok"));
    // The announcement counts as done once the bridge's journal holds an event of type 0x0011900c.
    ASSERT_TRUE(WaitUntil([&] { return HasLine(agent.journal, "\"type\":\"0x0011900c\""); }));
    // SIGTERM must end the daemon with exit status 0, after the module has logged its stop and its
    // unloading.
    kill(pid, SIGTERM);
    int status = agent.Wait(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(HasLine(log, "SCTRL module has stopped."));
    EXPECT_TRUE(HasLine(log, "*** scanctrl_so_unloading() ***"));
}

} // namespace
