// Cloud scanning: the global configuration's switch starts and stops the cloud client's
// check thread and makes a new generation whose engines query the cloud; a failed cloud
// query (-66) is counted as a cloud error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kz_test_env.h"
#include "qaxd_log.h"
#include "scanctrl_module_util.h"

namespace {

// Builds a global configuration marked as sent by the agent, with the cloud switch given by on;
// the quarantine limits are 100 MB of space and 1 << 20 = 1048576 bytes per file.
qaxd_global_config *CloudGlobal(uint32_t on)
{
    qaxd_global_config *c = qaxd_event_new_global_config(1);
    c->conf_from_agent = 1;
    c->tuvo_enable = on;
    c->tuvo_servers[0] = strdup("https://cloud.invalid/tuvo");
    c->max_quarantined_space_mb = 100;
    c->max_quarantined_file_size_b = 1 << 20;
    return c;
}

TEST(ScanctrlCloud, SwitchAndFailedQueries)
{
    std::string root = KzTestRoot();
    std::string script = root + "/tuvo.script";
    KzWriteFile(script, "rc TuvoQuery -1\n");
    setenv("TUVO_STANDIN_SCRIPT", script.c_str(), 1);
    SctrlEnv::Get();
    novk_writer::WritePattern(SctrlEnv::Get().work, "tuvo$oth.", 200, 13, 1, {{"Cloud.Sig", "CLOUDSIGNATURE"}});
    LogCapture::Clear();
    // Turning the switch on from the module's initial off state logs both the check-thread start
    // and the old[0] new[1] change.
    ASSERT_EQ(SendGlobal(CloudGlobal(1)).rc, 0);
    EXPECT_TRUE(LogCapture::Contains("Need to check server, start it!"));
    EXPECT_TRUE(LogCapture::Contains("TUVO enable change old[0] new[1]."));
    qaxd_am_config *policy = qaxd_event_new_am_config();
    policy->action_other = QAXD_ACTION_DENY;
    ASSERT_EQ(SendVm(VmConfig("0000-0000-0000", {policy}, 0)).rc, 0);

    std::string path = KzTempDir("cloud") + "/f.txt";
    KzWriteFile(path, "asks the cloud\n");
    // Type 0x0ffffc0d hands the scan result back, so the test frees it below; the failed cloud
    // query shows as error -66, an unscannable verdict and the cloud-scan flag.
    ScanOut out = Scan({path}, 0x0ffffc0d);
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->error_code, -66);
    EXPECT_EQ(out.result->virus_found, 4); // unscannable
    EXPECT_EQ(out.result->cloud_scan, 1);
    qaxd_event_free_scan_result(out.result);
    EXPECT_TRUE(LogCapture::Contains("Tuvo Query error, report to qaxd Tuvo module."));

    LogCapture::Clear();
    ASSERT_EQ(SendGlobal(CloudGlobal(0)).rc, 0);
    EXPECT_TRUE(LogCapture::Contains("Do not need to check server, stop it!"));
    EXPECT_TRUE(LogCapture::Contains("TUVO enable change old[1] new[0]."));
}

} // namespace
