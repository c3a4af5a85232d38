// Quarantine usage and limits: the size rule, the limits, the notice cycle, markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_module_mgr.h"
#include "qaxd_qtn_full.h"
#include "scanctrl_quarantine.h"

// Link-time seam (the program links with --wrap=calloc): the notice's payload cannot be
// allocated in a thread that asks for it.
thread_local bool t_fail_notice = false;
// calloc is wrapped at link time. A request fails only while the calling thread has t_fail_notice
// set and the element size equals sizeof(qaxd_qtn_full_t). Every other request goes to the real
// calloc.
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    if (t_fail_notice && size == sizeof(qaxd_qtn_full_t))
        return nullptr;
    return __real_calloc(n, size);
}

namespace {

// This is the identifier under which the qtn_bridge module is registered. That module journals 80
// payload bytes, which the notice test checks.
const uint32_t kBridge = 0x132000;

// The fake clock used by the quarantine code. It is set to 1000000 before each test, and marker
// times are placed relative to it.
time_t g_now;
time_t FakeNow() { return g_now; }

class ScanctrlQtnUsage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp({{"CORE", "qtn_bridge", kBridge, 0, "journal_payload=80"}});
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    }
    void SetUp() override
    {
        const ModuleEnv &env = ModuleEnv::Get();
        guests_ = env.root + "/var/opt/kz_agent/guests";
        // Empties the guests directory so that no store or marker from an earlier test is counted.
        ASSERT_EQ(system(("rm -rf '" + guests_ + "'/*").c_str()), 0);
        quarantine_reset_limits();
        g_now = 1000000;
        qtn_set_clock(FakeNow);
    }
    void TearDown() override { qtn_set_clock(nullptr); }
    std::string Store(const std::string &vm)
    {
        std::string dir = guests_ + "/" + vm + "/quarantined";
        KzMakeDirs(dir);
        return dir;
    }
    // Sets the total and per-guest space limits to the same number of megabytes, and the per-file
    // limit in bytes.
    void Limits(int space_mb, int file_b)
    {
        qaxd_global_config config = {};
        config.max_quarantined_space_mb = space_mb;
        config.max_guest_quarantined_space_mb = space_mb;
        config.max_quarantined_file_size_b = file_b;
        quarantine_set_config(&config);
    }
    size_t Notices(const Journal &journal)
    {
        return journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_MGMT_QTN_FULL)}}).size();
    }
    std::string guests_;
};

// Sizes are rounded up to whole 4096-byte blocks and given in kB. One byte gives 4. 4097 gives 8.
// 100000 bytes is 24.4 blocks, which rounds up to 25 blocks, or 100 kB.
TEST_F(ScanctrlQtnUsage, SizeRule)
{
    const struct {
        uint64_t bytes, kb;
    } cases[] = {{0, 0}, {1, 4}, {4096, 4}, {4097, 8}, {100000, 100}};
    for (const auto &c : cases)
        EXPECT_EQ(qtn_size_kb(c.bytes), c.kb) << c.bytes;
}

// By default, a file of exactly 100000 bytes is allowed and one byte more is refused.
TEST_F(ScanctrlQtnUsage, DefaultFileLimit)
{
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 100001));
    EXPECT_TRUE(quarantine_ok("0000-0000-0000", 100000));
}

// vm-a counts a.qtn (8) and b.qtn (4), which is 12. The file in sub is not counted. The total adds
// d.qtn from the other store (4), giving 16.
TEST_F(ScanctrlQtnUsage, RecountCountsRegularFilesOnly)
{
    std::string dir = Store("vm-a");
    KzWriteFile(dir + "/a.qtn", std::string(4097, 'a'));
    KzWriteFile(dir + "/b.qtn", "b");
    KzMakeDirs(dir + "/sub");
    KzWriteFile(dir + "/sub/c.qtn", std::string(9000, 'c'));
    KzWriteFile(Store("0000-0000-0000") + "/d.qtn", "d");
    quarantine_check_usage();
    EXPECT_EQ(qtn_usage_get("vm-a").usage, 12u);
    EXPECT_EQ(qtn_usage_get(nullptr).usage, 16u);
}

// What a cut left in a store (name reservations, working copies, the engine's backups and
// information files being written) is removed before the store is counted; the store's
// own files and anything else stay.
TEST_F(ScanctrlQtnUsage, RecountRemovesWhatACutLeftAndCountsTheStoreOnly)
{
    // Counting only the kept regular files gives KeepMe.qtn 8, KeepMe.inf 4, notes.txt 4 and
    // ab.qtn.x 4. The empty qtn_flag adds 0 and the symlink adds nothing. The total is 20.
    std::string dir = Store("vm-t");
    const std::vector<std::pair<std::string, size_t>> stale = {
        {"AbC123", 0},
        {"AbC123.qtn.Xy9Zw1", 5000},
        {"QwErTy", 9000},
        {"QwErTy.inf.new", 40},
        {"4f1e8d2c9a0b7e6f5d4c3b2a19080706-0a1b2c3d.qtn.k2J8sQ", 300}};
    const std::vector<std::pair<std::string, size_t>> kept = {
        {"KeepMe.qtn", 4097}, {"KeepMe.inf", 10}, {"qtn_flag", 0}, {"notes.txt", 1}, {"ab.qtn.x", 1}};
    for (const auto &f : stale)
        KzWriteFile(dir + "/" + f.first, std::string(f.second, 's'));
    for (const auto &f : kept)
        KzWriteFile(dir + "/" + f.first, std::string(f.second, 'k'));
    ASSERT_EQ(symlink("KeepMe.qtn", (dir + "/LnK123").c_str()), 0);
    quarantine_check_usage();
    for (const auto &f : stale)
        EXPECT_NE(access((dir + "/" + f.first).c_str(), F_OK), 0) << f.first;
    for (const auto &f : kept)
        EXPECT_EQ(access((dir + "/" + f.first).c_str(), F_OK), 0) << f.first;
    struct stat st;
    EXPECT_EQ(lstat((dir + "/LnK123").c_str(), &st), 0);
    EXPECT_EQ(qtn_usage_get("vm-t").usage, 8u + 4u + 4u + 4u);
    // A recount asked for by the guest's marker cleans up as well.
    KzWriteFile(dir + "/ZzZ999", "left by a cut");
    std::string marker = dir + "/qtn_flag";
    struct timeval times[2] = {{g_now + 61, 0}, {g_now + 61, 0}};
    utimes(marker.c_str(), times);
    EXPECT_TRUE(quarantine_ok("vm-t", 1));
    EXPECT_NE(access((dir + "/ZzZ999").c_str(), F_OK), 0);
    EXPECT_EQ(qtn_usage_get("vm-t").usage, 20u);
}

TEST_F(ScanctrlQtnUsage, RefusedAtTheExactLimitWithOneNoticeEachCycle)
{
    Limits(10, 1 << 30);
    // The usage is 10 MB minus 4096 bytes. A zero-byte request still fits. A 4096-byte file would
    // reach the limit exactly, and that is refused.
    qtn_usage_add("0000-0000-0000", 10 * 1024 * 1024 - 4096); // 4 kB below the limit
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    EXPECT_TRUE(quarantine_ok("0000-0000-0000", 0));
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    ASSERT_TRUE(WaitFor([&] { return Notices(journal) == 1; }));
    auto notice = journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_MGMT_QTN_FULL)}})[0];
    EXPECT_EQ(notice["payload_size"], "80");
    // want is zero-initialized so that its padding bytes match. The payload is compared byte by
    // byte against want: 10236 kB in use, a 10 MB limit and the 4096-byte file.
    qaxd_qtn_full_t want = {};
    qaxd_vmid_copy(want.uuid, "0000-0000-0000");
    want.usage_kb = 10 * 1024 - 4;
    want.limit_mb = 10;
    want.file_size = 4096;
    std::string hex;
    for (size_t i = 0; i < sizeof(want); ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", reinterpret_cast<const unsigned char *>(&want)[i]);
        hex += b;
    }
    EXPECT_EQ(notice["payload_hex"], hex);

    // This adds three more refusals, two status resets and one more notice. The 100 ms pause
    // checks that no third notice arrives late.
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    quarantine_reset_status();
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    quarantine_reset_status();
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    ASSERT_TRUE(WaitFor([&] { return Notices(journal) == 2; }));
    usleep(100000);
    EXPECT_EQ(Notices(journal), 2u);
}

// A notice that could not be made leaves the state free: the next full condition sends
// it, with no status query in between.
TEST_F(ScanctrlQtnUsage, NoticeThatCannotBeMadeIsSentAtTheNextFullCondition)
{
    Limits(10, 1 << 30);
    qtn_usage_add("0000-0000-0000", 10 * 1024 * 1024);
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    LogCapture::Clear();
    t_fail_notice = true;
    // The wrapped calloc fails for the notice payload in this thread only. The failure is logged,
    // and the refusal itself still happens.
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    t_fail_notice = false;
    EXPECT_TRUE(LogCapture::Contains("calloc(qaxd_qtn_full_t) failed"));
    // There is no status reset in between, yet this refusal is expected to produce the first
    // notice.
    EXPECT_FALSE(quarantine_ok("0000-0000-0000", 4096));
    EXPECT_TRUE(WaitFor([&] { return Notices(journal) == 1; }));
}

TEST_F(ScanctrlQtnUsage, MarkersTriggerRecountsAfterSixtySeconds)
{
    std::string dir = Store("vm-m");
    KzWriteFile(dir + "/a.qtn", "a");
    // No recount has run yet, so the usage is 0 even though a.qtn exists.
    EXPECT_TRUE(quarantine_ok("vm-m", 1)); // first look: record made at time 0
    EXPECT_EQ(qtn_usage_get("vm-m").usage, 0u);
    // A guest marker newer than the last check by more than 60 s recounts that guest.
    std::string marker = dir + "/qtn_flag";
    KzWriteFile(marker, "");
    struct timeval times[2] = {{g_now + 61, 0}, {g_now + 61, 0}};
    utimes(marker.c_str(), times);
    // The marker is 61 s newer than the fake clock, so this check recounts the guest: a.qtn gives
    // 4 kB.
    EXPECT_TRUE(quarantine_ok("vm-m", 1));
    EXPECT_EQ(qtn_usage_get("vm-m").usage, 4u);
    unlink(marker.c_str());
    // The global marker only 60 s after the last check: no recount.
    KzWriteFile(dir + "/b.qtn", "b");
    std::string global = guests_ + "/qtn_flag";
    KzWriteFile(global, "");
    struct timeval close_times[2] = {{g_now + 60, 0}, {g_now + 60, 0}};
    utimes(global.c_str(), close_times);
    EXPECT_TRUE(quarantine_ok("vm-m", 1));
    // At exactly 60 s the global marker triggers nothing, and b.qtn is not counted yet. At 61 s it
    // is, giving 4 + 4 = 8.
    EXPECT_EQ(qtn_usage_get(nullptr).usage, 4u);
    struct timeval late[2] = {{g_now + 61, 0}, {g_now + 61, 0}};
    utimes(global.c_str(), late);
    EXPECT_TRUE(quarantine_ok("vm-m", 1));
    EXPECT_EQ(qtn_usage_get(nullptr).usage, 8u);
}

TEST_F(ScanctrlQtnUsage, UsageNeverGoesBelowZero)
{
    // Subtracting more than was added clamps both the total and the guest usage to 0 instead of
    // wrapping, so a later one-byte file still fits.
    qtn_usage_add("0000-0000-0000", 4096);
    qtn_usage_add("0000-0000-0000", -100000);
    EXPECT_EQ(qtn_usage_get(nullptr).usage, 0u);
    EXPECT_EQ(qtn_usage_get("0000-0000-0000").usage, 0u);
    EXPECT_TRUE(quarantine_ok("0000-0000-0000", 1));
}

} // namespace
