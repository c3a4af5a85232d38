// The scheduler's two task kinds with the real executor: an anti-malware scan walks
// scan control's include directories through the executor, and the local kind walks
// $KZ_ROOT/tmp itself, by descriptor.
#include "fullscan_util.h"
#include "kz_test_env.h"
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bridge report types this file matches: the anti-malware scan's first report must be
// kStarted, and both tests wait for kStopped.
const uint32_t kStarted = 0x132001, kStopped = 0x132004;

std::string Dir() { return KzTestRoot() + "/scanned"; }

} // namespace

TEST(FullScanKinds, AntiMalwareScanWalksScanControlsDirectories)
{
    FsEnvOptions o;
    // Scan control hands this directory back as the include filter, so only files under it are
    // walked and not_scanned at the root stays out of the targets.
    o.scanctrl_args = "filter_include_ffffc09=" + KzTestRoot() + "/scanned";
    FsSetUp(o);
    // Each name's parent is cut at its last slash and made first, so "d/e/c" creates Dir()/d/e and
    // "a" just Dir(); these three regular files give the expected count of 3.
    for (const char *f : {"a", "d/b", "d/e/c"})
        KzMakeDirs(std::string(Dir() + "/" + f).substr(0, std::string(Dir() + "/" + f).rfind('/'))),
            KzWriteFile(Dir() + "/" + f, "x");
    KzWriteFile(KzTestRoot() + "/not_scanned", "x");
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    // The two tests differ only in the last argument: 2 here and 1 for the local walk.
    ASSERT_EQ(StartScan("vm-am", 2, 2), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-am", kStopped, 1, 30));
    std::vector<BridgeReport> reports = BridgeReports(journal, "vm-am");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].type, kStarted);
    EXPECT_EQ(reports[1].status.reason, 0);
    EXPECT_EQ(reports[1].status.files, 3u);
    std::set<std::string> targets;
    // A set compares the requested targets whatever order the executor walked them in.
    for (const auto &l : journal.Find({{"ev", "request"}, {"uuid", "vm-am"}}))
        targets.insert(l.at("target"));
    EXPECT_EQ(targets, (std::set<std::string> {Dir() + "/a", Dir() + "/d/b", Dir() + "/d/e/c"}));
    // The configuration query went to scan control with the VM and profile type.
    auto q = journal.Find({{"ev", "recv"}, {"mod", "fs_scanctrl"}, {"type", HexId(0x47d008)}});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].at("payload_size"), "56");
}

TEST(FullScanKinds, LocalWalkOfTmpByDescriptor)
{
    FsEnvOptions o;
    // Scan control is given a fixed scan result, so every file scanned counts as infected and
    // infected equals files below.
    o.scanctrl_args = "scan_result_ffffc0d=2";
    FsSetUp(o);
    std::string tmp = KzTestRoot() + "/tmp";
    std::string outside = KzTestRoot() + "/outside";
    KzMakeDirs(std::string(outside + "/secret").substr(0, std::string(outside + "/secret").rfind('/'))),
        KzWriteFile(outside + "/secret", "x");
    KzMakeDirs(std::string(tmp + "/a").substr(0, std::string(tmp + "/a").rfind('/'))), KzWriteFile(tmp + "/a", "x");
    KzMakeDirs(std::string(tmp + "/d/b").substr(0, std::string(tmp + "/d/b").rfind('/'))),
        KzWriteFile(tmp + "/d/b", "x");
    // Links to a file and to a directory outside tmp, plus a FIFO: a walk by descriptor must count
    // none of them, which leaves a and d/b as the 2 files.
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (tmp + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tmp + "/dirlink").c_str()), 0);
    mkfifo((tmp + "/fifo").c_str(), 0600);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    ASSERT_EQ(StartScan("vm-local", 2, 1), 0);
    ASSERT_TRUE(WaitBridge(journal, "vm-local", kStopped, 1, 30));
    BridgeReport stopped = BridgeReports(journal, "vm-local").back();
    EXPECT_EQ(stopped.status.files, 2u);
    EXPECT_EQ(stopped.status.infected, 2u);
    // One scan request per regular file, one scan result per infected file.
    EXPECT_EQ(journal.Find({{"ev", "recv"}, {"mod", "fs_scanctrl"}, {"type", HexId(0x0ffffc0d)}}).size(), 2u);
    // The two scan results may reach the bridge after the stopped report, so they are waited for
    // rather than counted at once.
    ASSERT_TRUE(WaitFor([&] {
        return journal.Find({{"ev", "recv"}, {"mod", "fs_bridge"}, {"type", HexId(0x132006)}}).size() == 2u;
    }));
}
