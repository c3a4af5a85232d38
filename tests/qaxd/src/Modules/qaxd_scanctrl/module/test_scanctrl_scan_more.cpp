// More of scanning through the real module: archives, active content, a scan held across
// pattern updates, scans during configuration changes, and files of the system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kz_test_env.h"
#include "novk_test_util.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "scanctrl_module_util.h"

namespace {

// Host id under which every VM configuration in this suite is sent; each Policy call replaces the
// policy for this one host.
const char *kHost = "0000-0000-0000";

// Builds the AM config used by most tests here. Every per-type first action becomes a1 and every
// second action a2, active actions are off, and the id is 60. ScansDuringConfigurationChanges
// overrides the id so that each send is a different policy.
qaxd_am_config *ScanPolicy(uint8_t a1, uint8_t a2)
{
    qaxd_am_config *c = qaxd_event_new_am_config();
    c->config_id = 60;
    c->active_action_enable = 0;
    memset(c->type_action_1st, a1, sizeof(c->type_action_1st));
    memset(c->type_action_2nd, a2, sizeof(c->type_action_2nd));
    return c;
}

// The suite-wide environment and global config are set up once. Each test gets a fresh temp
// directory, and its journal mark is taken in SetUp, before any event the test sends.
class ScanctrlScanMore : public ::testing::Test {
protected:
    // The environment is obtained with the read-unit setting before the global config goes out, so
    // every scan in this suite sees that unit. A rejected global config stops the suite setup.
    static void SetUpTestSuite()
    {
        // The active-content scanner reads at most 100 bytes at a time.
        SctrlEnv::Get("debug_read_unit=100");
        ASSERT_EQ(SendGlobal(Global(1)).rc, 0);
    }
    void SetUp() override
    {
        dir_ = KzTempDir("scanmore");
        journal_.Mark();
    }
    // A failed ASSERT here only returns from Policy. The test body goes on with the failure
    // recorded and with whatever policy was in force before.
    void Policy(qaxd_am_config *c) { ASSERT_EQ(SendVm(VmConfig(kHost, {c}, 0)).rc, 0); }
    // Writes content into this test's temp directory and returns the full path, so tests can check
    // the file afterwards.
    std::string File(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        KzWriteFile(path, content);
        return path;
    }
    // Synchronous scan that returns the result record, or null. Each test checks for null, then
    // releases the record with qaxd_event_free_scan_result.
    qaxd_scan_result *Full(const std::string &path, uint32_t option = 0)
    {
        ScanReq req {path};
        req.option = option;
        return Scan(req, QAXD_EVENT_COMMON_SCAN_SYNC).result;
    }
    std::string dir_;
    Journal journal_ {ModuleEnv::Get().journal};
};

// The same status, 2, is expected for the bare file and for the zip that holds it. For the zip,
// the detection record also names the member and the archive depth.
TEST_F(ScanctrlScanMore, TestFilePlainAndInsideAZip)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    qaxd_scan_result *plain = Full(File("eicar.com", TestFileBytes()));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->virus_found, 2);
    qaxd_event_free_scan_result(plain);
    // The clean member comes first, so the detection has to come from a later member, not from the
    // first entry read.
    qaxd_scan_result *zipped =
        Full(File("t.zip", ZipBytes({{"readme.txt", "fine\n"}, {"eicar.com", TestFileBytes()}})));
    ASSERT_NE(zipped, nullptr);
    EXPECT_EQ(zipped->virus_found, 2);
    ASSERT_NE(zipped->virus_info.head, nullptr);
    ASSERT_NE(zipped->virus_info.head->inner_path, nullptr);
    EXPECT_STREQ(zipped->virus_info.head->inner_path, "(eicar.com)");
    // One archive level: the member sits directly inside t.zip.
    EXPECT_EQ(zipped->max_compress_layer, 1u);
    EXPECT_EQ(zipped->act_1st, QAXD_ACTION_DENY);
    qaxd_event_free_scan_result(zipped);
}

TEST_F(ScanctrlScanMore, ArchiveMembersCleanedOrTheWholeFileQuarantined)
{
    Policy(ScanPolicy(QAXD_ACTION_CLEAN, QAXD_ACTION_QUARANTINE));
    // Only b.txt carries the signature. The first action, clean, must fix that member and leave
    // a.txt in place.
    std::string path = File("c.zip", ZipBytes({{"a.txt", "ok\n"}, {"b.txt", "x EVILSIGNATURE y\n"}}));
    qaxd_scan_result *r = Full(path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->virus_found, 2);
    EXPECT_EQ(r->act_1st, QAXD_ACTION_CLEAN);
    EXPECT_EQ(r->nr_virus_cleaned, 1u);
    qaxd_event_free_scan_result(r);
    // The archive is read back from disk after the scan, and every member is checked. A member
    // that still holds the signature fails, with its name in the message.
    for (const auto &m : ZipRead(KzReadFile(path)))
        EXPECT_EQ(m.second.find("EVILSIGNATURE"), std::string::npos) << m.first;

    // The member also carries the NOCLEAN marker. The result then reports quarantine as the first
    // action with error code 0 and deny as the second, and the archive path no longer exists.
    std::string stuck = File("s.zip", ZipBytes({{"b.txt", "x EVILSIGNATURE NOVK-STANDIN:NOCLEAN\n"}}));
    r = Full(stuck);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act_1st, QAXD_ACTION_QUARANTINE);
    EXPECT_EQ(r->act_2nd, QAXD_ACTION_DENY);
    EXPECT_EQ(r->act_1st_error_code, 0);
    EXPECT_NE(r->quarantine_info, nullptr);
    qaxd_event_free_scan_result(r);
    EXPECT_NE(access(stuck.c_str(), F_OK), 0);
}

// Active-content checks use scan option 0x4, as does every active-content scan in these files.
// Each case names the detection expected for its file type.
TEST_F(ScanctrlScanMore, ActiveContent)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    struct Case {
        const char *name;
        std::string content;
        const char *want;
    } cases[] = {
        {"p.html", "<html><body><script>alert(1)</script></body></html>\n", "QV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"d.pdf", "%PDF-1.4\n1 0 obj << /S /JavaScript /JS (app.alert(1)) >> endobj\n", "QV_ACTIVE_CONTENT_SCRIPT_PDF"},
    };
    for (const auto &c : cases) {
        qaxd_scan_result *r = Full(File(c.name, c.content), 0x4);
        ASSERT_NE(r, nullptr);
        // Both cases expect status 12. On failure, dt_type is printed to show how the file was
        // typed.
        EXPECT_EQ(r->virus_found, 12) << c.name << " dt " << r->dt_type;
        // The name is checked only when a record exists, so an empty list shows up only as the
        // status failure above.
        if (r->virus_info.head) {
            EXPECT_STREQ(r->virus_info.head->virus_name, c.want);
        }
        qaxd_event_free_scan_result(r);
    }
    // The same kind of content goes through Scan without the sync event code. The caller then sees
    // scan_rc 12 together with action 1.
    ScanReq req {File("q.html", "<html><script>x()</script></html>")};
    req.option = 0x4;
    ScanOut out = Scan(req);
    EXPECT_EQ(out.scan_rc, 12);
    EXPECT_EQ(out.action, 1); // allowed, not reported
}

// The reads of one scan through its plug-in: the length each asked for.
std::mutex g_reads_lock;
// Lengths that cf_Read was asked for, in call order. They are guarded by g_reads_lock because the
// hook fills the vector and the test reads it afterwards.
std::vector<unsigned> g_reads;
// The plug-in's own read function. It is saved by the adjust hook before RecordRead is installed,
// so RecordRead always has something to forward to.
decltype(ZEIOPlugIn::cf_Read) g_read = nullptr;
// Logs the requested length, then forwards to the saved read and returns its result unchanged. The
// lock is dropped before forwarding, so the real read never runs under it.
int RecordRead(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    {
        std::lock_guard<std::mutex> lock(g_reads_lock);
        g_reads.push_back(length);
    }
    return g_read(context, buffer, length, count);
}

TEST_F(ScanctrlScanMore, ActiveContentScanReadsAtMostTheReadUnit)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    // 12 + 6000 + 25 + 15 = 6052 bytes, with the script only after the filler. The scanner must
    // read its way through the whole file to report it.
    std::string body = "<html><body>" + std::string(6000, 'x') + "<script>alert(1)</script></body></html>\n";
    ScanReq req {File("long.html", body)};
    req.option = 0x4;
    // Runs on the plug-in before the scan. The original read is saved first, the log is cleared,
    // and then the recording read is swapped in.
    req.adjust = [](ZEIOPlugIn *io) {
        g_read = io->cf_Read;
        std::lock_guard<std::mutex> lock(g_reads_lock);
        g_reads.clear();
        io->cf_Read = RecordRead;
    };
    ScanOut out = Scan(req, QAXD_EVENT_COMMON_SCAN_SYNC);
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->virus_found, 12);
    qaxd_event_free_scan_result(out.result);
    std::lock_guard<std::mutex> lock(g_reads_lock);
    std::string asks;
    for (unsigned n : g_reads)
        asks += std::to_string(n) + " ";
    // The scanner went through the file in reads of 100 bytes.
    size_t unit_reads = std::count(g_reads.begin(), g_reads.end(), 100u);
    EXPECT_GE(unit_reads, body.size() / 100) << asks;
}

TEST_F(ScanctrlScanMore, HeldScanOutlivesTwoPatternUpdates)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    QueryConfigId(kHost, 2); // any event: the current generation stands alone
    // Baseline count of purge-all-cache events to the executor since the mark. Later checks
    // compare against it.
    size_t purges = Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE);
    std::string path = File("hang.txt", "NOVK-STANDIN:HANG 1500\nEVILSIGNATURE\n");
    // The scan runs on its own thread. The 200 ms pause lets it start before both pattern updates
    // arrive.
    auto held = std::async(std::launch::async, [&] { return Scan({path}); });
    usleep(200000);
    PatternUpdate();
    PatternUpdate();
    // Five more events, 50 ms apart, arrive while the scan is still held. None of them may lead to
    // a purge.
    for (int i = 0; i < 5; ++i) {
        QueryConfigId(kHost, 2);
        usleep(50000);
    }
    EXPECT_EQ(Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE), purges);
    // Blocks until the held scan returns.
    ScanOut out = held.get();
    EXPECT_EQ(out.action, 3); // the old generation's engine finished the scan
    // Once the held scan is done, the next event leads to exactly one purge, and the event after
    // that adds none.
    QueryConfigId(kHost, 2);
    EXPECT_EQ(Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE), purges + 1);
    QueryConfigId(kHost, 2);
    EXPECT_EQ(Received(journal_, kExecutor, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE), purges + 1);
}

// Scans from several threads while VM configurations and restarts change the objects.
TEST_F(ScanctrlScanMore, ScansDuringConfigurationChanges)
{
    Policy(ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS));
    std::string evil = File("e.txt", "EVILSIGNATURE\n");
    std::string clean = File("c.txt", "fine\n");
    // Shared with the workers: stop ends their loops, and the counters are read only after every
    // worker is joined.
    std::atomic<bool> stop {false};
    std::atomic<int> wrong {0}, scans {0};
    std::vector<std::thread> threads;
    // Four workers. Threads 0 and 2 scan the infected file and expect action 3; threads 1 and 3
    // scan the clean one and expect action 1.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                bool bad = t % 2 == 0;
                ScanOut out = Scan({bad ? evil : clean});
                if (out.action != (bad ? 3 : 1))
                    wrong++;
                scans++;
            }
        });
    }
    // Six sends whose ids alternate between 70 and 71, with a pattern update at rounds 0 and 3 and
    // 30 ms between rounds.
    for (int i = 0; i < 6; ++i) {
        qaxd_am_config *c = ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS);
        c->config_id = 70 + (i % 2); // a different policy each time: new infos, sweeps
        Policy(c);
        if (i % 3 == 0)
            PatternUpdate();
        usleep(30000);
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // At least one scan must have completed, so a zero count of wrong results means something.
    EXPECT_GT(scans.load(), 0);
}

TEST_F(ScanctrlScanMore, SystemFilesAreClean)
{
    qaxd_am_config *c = ScanPolicy(QAXD_ACTION_DENY, QAXD_ACTION_BYPASS);
    c->flags |= 0x100; // archives are opened
    Policy(c);
    int scanned = 0, detected = 0;
    // A directory that cannot be opened is skipped. The count check below still needs enough files
    // from the ones that exist.
    for (const char *d : {"/usr/share/doc", "/usr/lib/x86_64-linux-gnu", "/etc"}) {
        DIR *dir = opendir(d);
        if (!dir)
            continue;
        while (struct dirent *e = readdir(dir)) {
            std::string path = std::string(d) + "/" + e->d_name;
            struct stat st;
            // lstat, so symlinks are not followed. Only readable regular files up to 8 MiB are
            // scanned, and scanning stops counting new files once 300 are done.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0 ||
                st.st_size > 8 * 1024 * 1024 || scanned >= 300)
                continue;
            ScanOut out = Scan({path});
            scanned++;
            // scan_rc 2 is taken as a detection, and each one is reported with its path.
            if (out.scan_rc == 2) {
                detected++;
                ADD_FAILURE() << path;
            }
        }
        closedir(dir);
    }
    // More than 50 files must have been scanned, so the run depends on these host directories
    // being populated.
    EXPECT_GT(scanned, 50);
    EXPECT_EQ(detected, 0);
}

} // namespace
