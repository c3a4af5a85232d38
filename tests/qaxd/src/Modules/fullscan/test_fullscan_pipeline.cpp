// A manual scan through the whole road: the scheduler asks scan control for the VM's
// configuration and filter, the executor walks the policy's directory, the per-file scan
// service hands each file to scan control, whose engine finds the test file plain and
// inside a ZIP; the bridge stand-in gets the started, stopped and scan-result events.
#include "kz_test_env.h"
#include "novk_test_util.h"
#include "pipeline_util.h"
#include "qaxd_scan_vm_status.h"
#include <gtest/gtest.h>
#include <string.h>

namespace {

class ReleaseModules : public ::testing::Environment {
public:
    void TearDown() override { PipelineRelease(); }
};
::testing::Environment *const g_release = ::testing::AddGlobalTestEnvironment(new ReleaseModules);

qaxd_scan_vm_status StatusOf(const JournalLine &line)
{
    qaxd_scan_vm_status s {};
    const std::string &hex = line.at("payload_hex");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    memcpy(&s, bytes.data(), std::min(bytes.size(), sizeof(s)));
    return s;
}

// One set-up per process: the modules stay loaded for every test of this program.
const ModuleEnv &SetUpOnce()
{
    static const ModuleEnv *env = nullptr;
    if (!env) {
        PipelineOptions o;
        o.scan_dir = KzTestRoot() + "/scanme";
        env = &PipelineSetUp(o);
    }
    return *env;
}

} // namespace

TEST(FullScanPipeline, ManualScanFindsTheTestFilePlainAndZipped)
{
    std::string dir = KzTestRoot() + "/scanme";
    KzMakeDirs(dir + "/sub");
    KzWriteFile(dir + "/clean.txt", "nothing to see\n");
    KzWriteFile(dir + "/sub/eicar.com", TestFileBytes());
    KzWriteFile(dir + "/sub/t.zip", ZipBytes({{"readme.txt", "fine\n"}, {"eicar.com", TestFileBytes()}}));
    const ModuleEnv &env = SetUpOnce();
    Journal journal(env.journal);
    journal.Mark();
    ASSERT_EQ(StartManualScan(), 0);
    // Detection reports travel apart from the stopped report and may reach the bridge after it.
    ASSERT_TRUE(WaitFor([&] { return BridgeCount(journal, 0x132004) == 1 && BridgeCount(journal, 0x132006) >= 2; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(BridgeCount(journal, 0x132001), 1u);
    EXPECT_EQ(BridgeCount(journal, 0x132006), 2u);
    auto stopped = journal.Find({{"ev", "recv"}, {"mod", "pl_bridge"}, {"type", HexId(0x132004)}});
    ASSERT_EQ(stopped.size(), 1u);
    qaxd_scan_vm_status s = StatusOf(stopped[0]);
    EXPECT_STREQ(s.uuid, "0000-0000-0000");
    EXPECT_EQ(s.reason, 0);
    EXPECT_EQ(s.files, 3u);
    EXPECT_EQ(s.infected, 2u);
}

// The local task walks $KZ_ROOT/tmp itself and hands each file to scan control: the test
// file counts as infected, its scan result reaches the bridge, the clean file does not.
TEST(FullScanPipeline, LocalTaskCountsAndReportsTheTestFile)
{
    std::string tmp = KzTestRoot() + "/tmp";
    KzMakeDirs(tmp + "/d");
    KzWriteFile(tmp + "/clean.txt", "nothing to see\n");
    KzWriteFile(tmp + "/d/eicar.com", TestFileBytes());
    const ModuleEnv &env = SetUpOnce();
    Journal journal(env.journal);
    journal.Mark();
    LogCapture::Clear();
    ASSERT_EQ(StartManualScan(1), 0);
    ASSERT_TRUE(WaitFor([&] { return BridgeCount(journal, 0x132004) == 1; }, std::chrono::seconds(60)));
    // The scan result is sent apart from the stopped report.
    EXPECT_TRUE(WaitFor([&] { return BridgeCount(journal, 0x132006) >= 1; }));
    EXPECT_EQ(BridgeCount(journal, 0x132006), 1u);
    auto stopped = journal.Find({{"ev", "recv"}, {"mod", "pl_bridge"}, {"type", HexId(0x132004)}});
    ASSERT_EQ(stopped.size(), 1u);
    qaxd_scan_vm_status s = StatusOf(stopped[0]);
    EXPECT_EQ(s.reason, 0);
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.infected, 1u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_TRUE(LogCapture::Contains("full_scan(" + tmp + "/d/eicar.com) virus found: 2"));
    EXPECT_TRUE(LogCapture::Contains("full_scan(" + tmp + "/clean.txt) not found: 1"));
}
