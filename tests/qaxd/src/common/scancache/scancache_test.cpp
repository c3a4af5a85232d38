// The scan cache: GreedyDual eviction, expiry, resize, flush, keys and the fault cases.
#include "scancache_test_util.h"
#include <gtest/gtest.h>

namespace {

const char *kVm = "vm-0001";

class ScanCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetScanCache();
        for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++) {
            stats[t] = scancache_stats {};
            scancache_cfgstats(t, &stats[t]);
        }
        scancache_policy_set(1, 10, 3600, 0, "", "");
        scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 10, 1, "");
    }
    void TearDown() override { ResetScanCache(); }

    void Capacity(uint32_t am)
    {
        scancache_config_s cfg {0, am, 0};
        scancache_cfg(&cfg);
    }
    std::string Get(const std::string &name) { return CacheGet(kVm, SCANCACHE_TYPE_AM, name); }
    void Add(const std::string &name, uint32_t cost) { CacheAdd(kVm, SCANCACHE_TYPE_AM, name, cost, "blob:" + name); }

    scancache_stats stats[SCANCACHE_TYPE_COUNT];
};

const std::vector<std::string> kTreeLines = {"added entry", "evict entry", "refresh entry"};

// Every insertion, hit and eviction, with the H and L values the GreedyDual rule gives.
TEST_F(ScanCacheTest, GreedyDualScenarioStepByStep)
{
    Capacity(3);
    LogCapture log;
    struct Step {
        char op; // 'a' add, 'g' get (expected hit)
        const char *name;
        uint32_t cost;
        std::vector<std::string> lines;
    };
    const std::vector<Step> steps = {
        {'a', "/a", 10, {"added entry seq=0 cost=10 expire=4600(3600) H=10 N->1, L=0"}},
        {'a', "/b", 20, {"added entry seq=1 cost=20 expire=4600(3600) H=20 N->2, L=0"}},
        {'a', "/c", 30, {"added entry seq=2 cost=30 expire=4600(3600) H=30 N->3, L=0"}},
        // A hit gives the entry L + cost again and the newest sequence number.
        {'g', "/a", 0, {"refresh entry H -> L(0) + cost 10 = 10"}},
        {'a', "/d", 5, {"evict entry seq=3 N->2 L->10", "added entry seq=4 cost=5 expire=4600(3600) H=15 N->3, L=10"}},
        // The cheap newcomer goes first although it is the most recent.
        {'a', "/e", 1, {"evict entry seq=4 N->2 L->15", "added entry seq=5 cost=1 expire=4600(3600) H=16 N->3, L=15"}},
        {'g', "/b", 0, {"refresh entry H -> L(15) + cost 20 = 35"}},
        {'a',
         "/f",
         100,
         {"evict entry seq=5 N->2 L->16", "added entry seq=7 cost=100 expire=4600(3600) H=116 N->3, L=16"}},
        {'a', "/g", 0, {"evict entry seq=2 N->2 L->30", "added entry seq=8 cost=0 expire=4600(3600) H=30 N->3, L=30"}},
        {'a', "/h", 5, {"evict entry seq=8 N->2 L->30", "added entry seq=9 cost=5 expire=4600(3600) H=35 N->3, L=30"}},
        // /b (seq 6) and /h (seq 9) share H = 35: the older one is the victim.
        {'a',
         "/i",
         100,
         {"evict entry seq=6 N->2 L->35", "added entry seq=10 cost=100 expire=4600(3600) H=135 N->3, L=35"}},
    };
    for (const Step &s : steps) {
        log.Clear();
        if (s.op == 'a')
            Add(s.name, s.cost);
        else
            EXPECT_EQ(Get(s.name), std::string("blob:") + s.name);
        EXPECT_EQ(log.Messages(kTreeLines), s.lines) << "step " << s.op << " " << s.name;
    }
    EXPECT_EQ(stats[0].add, 9u);
    EXPECT_EQ(stats[0].evict, 6u);
    EXPECT_EQ(stats[0].size, 3u);
    EXPECT_EQ(stats[0].hit, 2u);
    for (const char *gone : {"/a", "/b", "/c", "/d", "/e", "/g"})
        EXPECT_EQ(Get(gone), "<miss>") << gone;
    for (const char *kept : {"/f", "/h", "/i"})
        EXPECT_EQ(Get(kept), std::string("blob:") + kept);
}

TEST_F(ScanCacheTest, CapacityTwoEvictsCheapestAndInflatesL)
{
    Capacity(2);
    LogCapture log;
    Add("/10", 10);
    Add("/20", 20);
    Add("/30", 30);
    EXPECT_EQ(log.Messages({"evict entry", "added entry seq=2"}),
              (std::vector<std::string> {"evict entry seq=0 N->1 L->10",
                                         "added entry seq=2 cost=30 expire=4600(3600) H=40 N->2, L=10"}));
    EXPECT_EQ(Get("/10"), "<miss>");
    EXPECT_EQ(Get("/20"), "blob:/20");
}

TEST_F(ScanCacheTest, ExpiryBoundaryWithTestClock)
{
    scancache_policy_set(1, 10, 60, 0, "", ""); // expiry at 1060
    LogCapture log;
    Add("/x", 5000);
    TestNow() = 1058;
    log.Clear();
    EXPECT_EQ(Get("/x"), "blob:/x");
    EXPECT_EQ(log.Messages({"truncate", "refresh"}),
              (std::vector<std::string> {"truncate cost to remaining expiry 2000 ms",
                                         "refresh entry H -> L(0) + cost 2000 = 2000"}));
    TestNow() = 1060; // expiry equals now: still valid
    log.Clear();
    EXPECT_EQ(Get("/x"), "blob:/x");
    EXPECT_TRUE(log.Contains("truncate cost to remaining expiry 0 ms"));
    TestNow() = 1061;
    log.Clear();
    EXPECT_EQ(Get("/x"), "<miss>");
    EXPECT_TRUE(log.Contains("remove expired entry from cache"));
    EXPECT_EQ(stats[0].expire, 1u);
    EXPECT_EQ(stats[0].size, 0u);
    EXPECT_EQ(stats[0].hit, 2u);
    EXPECT_EQ(Get("/x"), "<miss>");
    EXPECT_EQ(stats[0].miss, 1u);
}

// An expiry time past the 32-bit range stays in the far future instead of wrapping round
// into the past.
TEST_F(ScanCacheTest, LongExpiryDoesNotWrap)
{
    scancache_policy_set(1, 10, 0xffffffffu, 0, "", "");
    Add("/long", 5);
    TestNow() = 500000;
    EXPECT_EQ(Get("/long"), "blob:/long");
    EXPECT_EQ(stats[0].expire, 0u);
}

TEST_F(ScanCacheTest, ResizeKeepsHighestPrioritiesWithoutRaisingL)
{
    uint32_t costs[] = {50, 10, 40, 20, 30};
    for (uint32_t c : costs)
        Add("/" + std::to_string(c), c);
    Capacity(2);
    EXPECT_EQ(stats[0].max, 2u);
    EXPECT_EQ(stats[0].size, 2u);
    EXPECT_EQ(stats[0].evict, 0u);
    for (const char *gone : {"/10", "/20", "/30"})
        EXPECT_EQ(Get(gone), "<miss>") << gone;
    EXPECT_EQ(Get("/40"), "blob:/40");
    EXPECT_EQ(Get("/50"), "blob:/50");
    Capacity(10);
    LogCapture log;
    Add("/7", 7);
    EXPECT_EQ(log.Messages({"added entry"}),
              (std::vector<std::string> {"added entry seq=7 cost=7 expire=4600(3600) H=7 N->3, L=0"}));
}

TEST_F(ScanCacheTest, ZeroCapacitiesMeanDefault)
{
    scancache_config_s small {5, 6, 7};
    scancache_cfg(&small);
    EXPECT_EQ(stats[SCANCACHE_TYPE_IM].max, 5u);
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM].max, 6u);
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM_RT].max, 7u);
    LogCapture log;
    scancache_config_s zero {0, 0, 0};
    scancache_cfg(&zero);
    EXPECT_TRUE(log.Contains("resizing caches to im=0 am=0 am-rt=0"));
    for (scancache_type_t t : {SCANCACHE_TYPE_IM, SCANCACHE_TYPE_AM, SCANCACHE_TYPE_AM_RT})
        EXPECT_EQ(stats[t].max, 100000u) << t;
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM_S].max, 100000u);
}

TEST_F(ScanCacheTest, FlushEmptiesButKeepsLAndSequence)
{
    Capacity(2);
    Add("/a", 10);
    Add("/b", 20);
    Add("/c", 30); // evicts /a, L = 10
    // A blob handed out earlier stays the caller's own after the flush.
    void *blob = nullptr;
    uint32_t len = 0;
    _qaxd_file_attr_basic attr = TestAttr();
    ASSERT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/b", &attr, nullptr, 0, &blob, &len), 1);
    scancache_flush(SCANCACHE_TYPE_AM_S); // type 1 flushes type 0's cache
    EXPECT_EQ(std::string(static_cast<char *>(blob), len), "blob:/b");
    free(blob);
    EXPECT_EQ(stats[0].size, 0u);
    EXPECT_EQ(Get("/b"), "<miss>");
    EXPECT_EQ(Get("/c"), "<miss>");
    LogCapture log;
    Add("/d", 1);
    EXPECT_EQ(log.Messages({"added entry"}),
              (std::vector<std::string> {"added entry seq=4 cost=1 expire=4600(3600) H=11 N->1, L=10"}));
    scancache_flush_all();
    EXPECT_EQ(Get("/d"), "<miss>");
}

// A second insertion of the same file is refused before anything is evicted for it.
TEST_F(ScanCacheTest, DuplicateKeepsFirstAndEvictsNothing)
{
    Capacity(2);
    Add("/big", 50);
    CacheAdd(kVm, SCANCACHE_TYPE_AM, "/small", 10, "small");
    CacheAdd(kVm, SCANCACHE_TYPE_AM, "/big", 50, "second blob");
    EXPECT_EQ(stats[0].collision, 1u);
    EXPECT_EQ(stats[0].evict, 0u);
    EXPECT_EQ(stats[0].add, 3u);
    EXPECT_EQ(stats[0].size, 2u);
    EXPECT_EQ(Get("/big"), "blob:/big");
    EXPECT_EQ(Get("/small"), "small");
}

// What goes into the key: change time, modification time, size, extra bytes, the policy
// and the VM configuration; the USN only when the policy says so.
TEST_F(ScanCacheTest, KeyFields)
{
    struct Case {
        const char *what;
        void (*change)(_qaxd_file_attr_basic &);
        bool use_usn;
        bool hit;
    };
    const Case cases[] = {
        {"same", [](_qaxd_file_attr_basic &) {}, false, true},
        {"ctime", [](_qaxd_file_attr_basic &a) { a.change_time++; }, false, false},
        {"mtime", [](_qaxd_file_attr_basic &a) { a.modify_time++; }, false, false},
        {"size", [](_qaxd_file_attr_basic &a) { a.size++; }, false, false},
        {"file id", [](_qaxd_file_attr_basic &a) { a.file_id++; }, false, true},
        {"atime", [](_qaxd_file_attr_basic &a) { a.access_time++; }, false, true},
        {"usn ignored", [](_qaxd_file_attr_basic &a) { a.usn++; }, false, true},
        {"usn used", [](_qaxd_file_attr_basic &a) { a.usn++; }, true, false},
    };
    for (const Case &c : cases) {
        ResetScanCache();
        scancache_policy_set(1, 10, 3600, c.use_usn, "", "");
        scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 10, 1, "");
        _qaxd_file_attr_basic attr = TestAttr();
        CacheAdd(kVm, SCANCACHE_TYPE_AM, "/k", 1, "v", attr);
        c.change(attr);
        EXPECT_EQ(CacheGet(kVm, SCANCACHE_TYPE_AM, "/k", attr) == "v", c.hit) << c.what;
    }
    ResetScanCache();
    scancache_policy_set(1, 10, 3600, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 10, 1, "");
    _qaxd_file_attr_basic attr = TestAttr();
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/e", 1, &attr, "ab", 2, BlobOf("v"), 1);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/e", &attr, "ab", 2, nullptr, nullptr), 1);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/e", &attr, "ac", 2, nullptr, nullptr), 0);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/e", &attr, nullptr, 0, nullptr, nullptr), 0);
}

TEST_F(ScanCacheTest, HashLogLines)
{
    LogCapture log;
    _qaxd_file_attr_basic attr = TestAttr();
    unsigned char extra[] = {0x0a, 0xff};
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/h", 3, &attr, extra, 2, BlobOf("v"), 1);
    std::vector<std::string> lines = log.Messages({"hashing key", "hashkey"});
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "hashing key policy_id=10 use_usn=0 ctime=2001 mtime=3001 size=501 usn=9 digest=";
    EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    // 32 digest bytes as "xx " pairs, then the extra bytes the same way.
    EXPECT_EQ(lines[0].substr(head.size() + 32 * 3), " extra=0a ff ");
    EXPECT_EQ(lines[1].size(), std::string("hashkey -> ").size() + 32 * 3);
    EXPECT_TRUE(log.Contains("added uuid=vm-0001 fn=/h to cache=0 policy=10 cost=3 file-size=501 extra-sz=2 blob "));
}

// Types 0 and 1 share one cache but not their configurations: the VM digest is part of
// the key, so entries meet only when both types carry equal configurations.
TEST_F(ScanCacheTest, TypesZeroAndOneShareEntriesOnlyWithEqualConfigs)
{
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM_S, 10, 1, "on-demand");
    CacheAdd(kVm, SCANCACHE_TYPE_AM_S, "/s", 1, "via1");
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM].size, 1u);
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM_S].size, 0u);
    EXPECT_EQ(CacheGet(kVm, SCANCACHE_TYPE_AM_S, "/s"), "via1");
    EXPECT_EQ(CacheGet(kVm, SCANCACHE_TYPE_AM, "/s"), "<miss>");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 10, 1, "on-demand");
    EXPECT_EQ(CacheGet(kVm, SCANCACHE_TYPE_AM, "/s"), "via1");
    EXPECT_EQ(CacheGet("other-vm", SCANCACHE_TYPE_AM, "/s"), "<miss>");
}

TEST_F(ScanCacheTest, RefusedAndUnconfiguredRequests)
{
    // Type above 3: blob freed (leak check), outputs cleared.
    CacheAdd(kVm, 4, "/t", 1, "v");
    EXPECT_EQ(CacheGet(kVm, 4, "/t"), "<miss>");
    EXPECT_EQ(CacheGet(kVm, 99, "/t"), "<miss>");
    // A key never added.
    EXPECT_EQ(CacheGet(kVm, SCANCACHE_TYPE_AM, "/never"), "<miss>");
    // No configuration for the VM: nothing stored, lookups miss.
    CacheAdd("unknown", SCANCACHE_TYPE_AM, "/u", 1, "v");
    EXPECT_EQ(CacheGet("unknown", SCANCACHE_TYPE_AM, "/u"), "<miss>");
    CacheAdd(nullptr, SCANCACHE_TYPE_AM, "/u", 1, "v");
    EXPECT_EQ(CacheGet(nullptr, SCANCACHE_TYPE_AM, "/u"), "<miss>");
    // A configuration whose policy does not exist.
    scancache_vm_cfg_set("nopolicy", SCANCACHE_TYPE_AM, 77, 1, "");
    CacheAdd("nopolicy", SCANCACHE_TYPE_AM, "/p", 1, "v");
    EXPECT_EQ(CacheGet("nopolicy", SCANCACHE_TYPE_AM, "/p"), "<miss>");
    // Missing name or attributes.
    scancache_add(kVm, SCANCACHE_TYPE_AM, nullptr, 1, nullptr, nullptr, 0, BlobOf("v"), 1);
    _qaxd_file_attr_basic attr = TestAttr();
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, nullptr, &attr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/n", nullptr, nullptr, 0, nullptr, nullptr), 0);
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/n", 1, &attr, nullptr, 5, BlobOf("v"), 1);
    // A length without a blob would hand a null blob with that length to later readers.
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/nb", 1, &attr, nullptr, 0, nullptr, 8);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/nb", &attr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(stats[0].size, 0u);
    EXPECT_EQ(stats[0].add, 0u);
}

// An entry found while no policy applies (the policy went away after it was added) is a
// miss, not a call through a missing policy.
TEST_F(ScanCacheTest, EntryFoundWithoutPolicyIsAMiss)
{
    Add("/f", 1);
    ASSERT_EQ(Get("/f"), "blob:/f");
    internal_scancache_policy_reset_for_test();
    EXPECT_EQ(Get("/f"), "<miss>");
    EXPECT_EQ(stats[0].hit, 1u);
    EXPECT_EQ(stats[0].miss, 1u);
    EXPECT_EQ(stats[0].query, 2u);
}

TEST_F(ScanCacheTest, PolicyDecidesAddAndHit)
{
    scancache_policy_set(1, 10, 3600, 0, "*.exe", "");
    LogCapture log;
    Add("/tmp/a.txt", 1);
    EXPECT_TRUE(log.Contains("scancache policy match(/tmp/a.txt) -> false not adding"));
    EXPECT_EQ(stats[0].add, 0u);
    Add("/tmp/a.exe", 1);
    EXPECT_EQ(Get("/tmp/a.exe"), "blob:/tmp/a.exe");
    // The policy changes: the entry is still there but no longer served.
    scancache_policy_set(1, 10, 3600, 0, "*.com", "");
    log.Clear();
    EXPECT_EQ(Get("/tmp/a.exe"), "<miss>");
    EXPECT_TRUE(log.Contains("fn=/tmp/a.exe scancache hit but excluded by policy"));
    EXPECT_TRUE(log.Contains("scancache fn=/tmp/a.exe cache status -> 0"));
}

TEST_F(ScanCacheTest, EmptyBlobIsAHitWithoutData)
{
    _qaxd_file_attr_basic attr = TestAttr();
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/empty", 1, &attr, nullptr, 0, nullptr, 0);
    void *blob = reinterpret_cast<void *>(0x1);
    uint32_t len = 9;
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_TYPE_AM, "/empty", &attr, nullptr, 0, &blob, &len), 1);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(ScanCacheTime, CostAndStamp)
{
    auto stamp = [](uint32_t sec, uint32_t usec) { return (static_cast<uint64_t>(usec) << 32) | sec; };
    struct Case {
        uint64_t start, end;
        uint32_t ms;
    } cases[] = {
        {stamp(1, 500000), stamp(2, 400000), 900}, // borrow a second
        {stamp(10, 0), stamp(10, 999), 0},
        {stamp(10, 0), stamp(10, 1000), 1},
        {stamp(10, 250000), stamp(13, 250000), 3000},
        {stamp(20, 0), stamp(10, 0), 0}, // end before start
        {stamp(10, 5), stamp(10, 4), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scancache_cost(c.start, c.end), c.ms) << c.start << " -> " << c.end;

    internal_scancache_set_clock_for_test([]() { return scancache_time_s {0x12345678u, 654321u}; });
    EXPECT_EQ(scancache_stamp(), (static_cast<uint64_t>(654321u) << 32) | 0x12345678u);
    internal_scancache_set_clock_for_test(nullptr);
    uint64_t real = scancache_stamp();
    EXPECT_GT(static_cast<uint32_t>(real), 1600000000u);
    EXPECT_LT(real >> 32, 1000000u);
    EXPECT_STREQ(scancache_type_name(2), "AM-RT");
    EXPECT_STREQ(scancache_type_name(9), "?");
}

} // namespace
