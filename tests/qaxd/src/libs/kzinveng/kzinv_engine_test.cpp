// The engine's exported interface and the hash metadata cache behind it, driven with
// the scriptable helpers.
#include "kz_test_env.h"
#include "kzinv_fakes.h"
#include "kzinv_filetype_cache.h"
#include "kzinv_lru_cache.h"
#include "kzinveng.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

metadata_query_fptrs_s g_helpers {&FakeHashHelper, &FakeTypeHelper};

// Release is called before the fields are reset; the fake then returns rc 0, type 5 and subtype 6,
// with the given result bits, no latency and a zero call count.
void ResetFake(FakeHelper &fake, uint32_t bits)
{
    fake.Release();
    fake.rc = 0;
    fake.bits = bits;
    fake.type = 5;
    fake.subtype = 6;
    fake.latencyMs = 0;
    fake.calls = 0;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test works in its own directory, so a "kzinveng.ini" left by one test is not read
        // by another.
        std::string dir = KzTempDir("engine");
        ASSERT_EQ(0, chdir(dir.c_str()));
        EngineLog::Get().Install();
        KZINV_LOG_BASE::LogLevel = KZINV_LOG_INFO;
        ResetFake(HashFake(), METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5);
        ResetFake(TypeFake(), METAINV_RESULT_FILE_TYPE);
        // Deinit is called only when the engine is initialized; on a stopped engine it returns
        // 100, as InterfaceTable shows.
        if (kzinv_get_status() == KZINV_STATUS_INITED)
            kzinv_deinit();
        // Capacities are set while the engine is stopped, before kzinv_init.
        kzinv_set_cache_capacity(KZINV_CACHE_HASH, 4096);
        kzinv_set_cache_capacity(KZINV_CACHE_FILE_TYPE, 4096);
        ASSERT_EQ(0, kzinv_init(&g_helpers));
        // The log is cleared after init, so the counts in a test see only the test's own lines.
        EngineLog::Get().Clear();
    }
    void TearDown() override
    {
        HashFake().Release();
        TypeFake().Release();
        if (kzinv_get_status() == KZINV_STATUS_INITED)
            kzinv_deinit();
    }
    kzinv_metrics_s Metrics()
    {
        kzinv_metrics_s m;
        // Zeroed first, so fields a short copy does not reach read as 0.
        memset(&m, 0, sizeof(m));
        uint32_t copied = 0;
        EXPECT_EQ(0, kzinv_get_metrics(&m, sizeof(m), &copied));
        return m;
    }
    // Polls until cond holds; false after a generous deadline.
    template <class F>
    bool WaitUntil(F cond)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

// Many threads ask for one new file while its hashes are being computed.
TEST_F(EngineTest, ComputesOnceForConcurrentQueries)
{
    // A fresh init per round restarts the counters, so each round's metrics count only its own n
    // queries.
    for (int n : {2, 8, 32}) {
        SCOPED_TRACE(n);
        kzinv_deinit();
        ASSERT_EQ(0, kzinv_init(&g_helpers));
        HashFake().calls = 0;
        EngineLog::Get().Clear();
        HashFake().Hold();
        std::string path = "/new/" + std::to_string(n);
        std::vector<std::unique_ptr<TestQuery>> queries;
        std::vector<int> rcs(n, -1);
        for (int i = 0; i < n; i++)
            queries.emplace_back(new TestQuery(path));
        std::vector<std::thread> threads;
        threads.emplace_back([&] { rcs[0] = kzinv_query(&queries[0]->in, &queries[0]->out, nullptr); });
        // The first query must be inside the helper before the others start, so they find the
        // calculation running instead of racing to start it.
        ASSERT_TRUE(WaitUntil([] { return HashFake().inside.load() == 1; }));
        for (int i = 1; i < n; i++)
            threads.emplace_back([&, i] { rcs[i] = kzinv_query(&queries[i]->in, &queries[i]->out, nullptr); });
        // The helper is released only once all n-1 waiters have logged, so none arrives after the
        // result is stored and skips the wait counter.
        ASSERT_TRUE(EngineLog::Get().WaitFor("[CalHashSet] File hash is calculating, wait for signal: " + path, n - 1));
        HashFake().Release();
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(1, HashFake().calls.load());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(0, rcs[i]);
            EXPECT_EQ(1u, queries[i]->out.cacheExistence);
            EXPECT_EQ(0x11, queries[i]->out.sha1[0]);
        }
        kzinv_metrics_s m = Metrics();
        // For n = 8: 1 miss, 7 hits, 7 waits, 1 helper call, 8 lookups.
        EXPECT_EQ(1, m.numOfCacheMiss);
        EXPECT_EQ(n - 1, m.numOfCacheHit);
        EXPECT_EQ(n - 1, m.numOfWaitInHashCalculation);
        EXPECT_EQ(1, m.numOfHelpFuncCalled);
        EXPECT_EQ(n, m.numOfCacheQuery);
    }
}

// With op 0 the first query's result is not stored, so the woken waiter finds nothing cached and
// calls the helper itself.
TEST_F(EngineTest, WithoutStoreBitWaiterComputesAfterwards)
{
    HashFake().Hold();
    TestQuery first("/nostore", 100, 1000, 0x0e, 0);
    TestQuery second("/nostore", 100, 1000, 0x0e, 0);
    int rc1 = -1, rc2 = -1;
    std::thread a([&] { rc1 = kzinv_query(&first.in, &first.out, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return HashFake().inside.load() == 1; }));
    std::thread b([&] { rc2 = kzinv_query(&second.in, &second.out, nullptr); });
    ASSERT_TRUE(EngineLog::Get().WaitFor("wait for signal: /nostore", 1));
    EXPECT_EQ(1, HashFake().calls.load()); // still waiting, not computing
    // A cache-only query never waits and never computes, also now.
    TestQuery only("/nostore", 100, 1000, 0x0e, METAINV_OP_CACHE_ONLY);
    EXPECT_EQ(0, kzinv_query(&only.in, &only.out, nullptr));
    EXPECT_EQ(0u, only.out.cacheExistence);
    EXPECT_EQ(0u, only.out.resultFlags);
    HashFake().Release();
    a.join();
    b.join();
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    // Two calls: the first query's and the waiter's own after it woke.
    EXPECT_EQ(2, HashFake().calls.load());
    EXPECT_EQ(1u, second.out.cacheExistence);
    kzinv_metrics_s m = Metrics();
    EXPECT_EQ(1, m.numOfWaitInHashCalculation);
    // Three misses: the first query, the cache-only query, and the waiter's lookup. The waiter
    // counts once, as a wait and a miss.
    EXPECT_EQ(3, m.numOfCacheMiss);
    EXPECT_EQ(3, m.numOfCacheQuery);
}

TEST_F(EngineTest, PartialHitKeepsCachedDigestAndStoresBoth)
{
    HashFake().bits = METAINV_RESULT_SHA1;
    TestQuery a("/partial", 100, 1000, METAINV_RESULT_SHA1);
    ASSERT_EQ(0, kzinv_query(&a.in, &a.out, nullptr));
    // The helper now gives only MD5, so the SHA1 in b's result must come from the cached entry.
    HashFake().bits = METAINV_RESULT_MD5;
    TestQuery b("/partial", 100, 1000, METAINV_RESULT_SHA1 | METAINV_RESULT_MD5);
    ASSERT_EQ(0, kzinv_query(&b.in, &b.out, nullptr));
    EXPECT_EQ(0x11, b.out.sha1[0]);
    EXPECT_EQ(0x33, b.out.md5[0]);
    EXPECT_EQ(2, HashFake().calls.load());
    TestQuery c("/partial", 100, 1000, METAINV_RESULT_SHA1 | METAINV_RESULT_MD5);
    ASSERT_EQ(0, kzinv_query(&c.in, &c.out, nullptr));
    // The third query finds both digests cached and calls nothing.
    EXPECT_EQ(2, HashFake().calls.load());
    EXPECT_EQ(1u, c.out.cacheExistence);
    EXPECT_EQ(0x33, c.out.md5[0]);
    kzinv_metrics_s m = Metrics();
    EXPECT_EQ(1, m.numOfCacheMiss);
    EXPECT_EQ(1, m.numOfCachePartialHit);
    EXPECT_EQ(1, m.numOfCacheHit);
}

TEST_F(EngineTest, EvictionAndLookupCounting)
{
    // With capacity 2 the order of use decides eviction: after A, B, A, C the cache holds C and A.
    ASSERT_EQ(0, kzinv_set_cache_capacity(KZINV_CACHE_HASH, 2));
    auto ask = [](const char *path, uint64_t mtime = 1000) {
        TestQuery q(path, 100, mtime);
        EXPECT_EQ(0, kzinv_query(&q.in, &q.out, nullptr));
        return q.out.cacheExistence;
    };
    ask("A");
    ask("B");
    ask("A"); // served: now the newest
    ask("C"); // evicts B
    int calls = HashFake().calls;
    ask("A");
    EXPECT_EQ(calls, HashFake().calls.load());
    // B was evicted by C, so it is computed again, and C goes out.
    ask("B");
    EXPECT_EQ(calls + 1, HashFake().calls.load());
    // Under path-only keys, another time is out of date; time 0 matches any entry.
    TestQuery p("P", 100, 1000);
    p.in.fileOperation = METAINV_KEY_PATH;
    ASSERT_EQ(0, kzinv_query(&p.in, &p.out, nullptr));
    TestQuery zero("P", 100, 0);
    zero.in.fileOperation = METAINV_KEY_PATH;
    // Query P with time 0 is a hit on the entry stored with 1000.
    ASSERT_EQ(0, kzinv_query(&zero.in, &zero.out, nullptr));
    EXPECT_EQ(1u, zero.out.cacheExistence);
    TestQuery late("P", 100, 2000);
    late.in.fileOperation = METAINV_KEY_PATH;
    ASSERT_EQ(0, kzinv_query(&late.in, &late.out, nullptr));
    kzinv_metrics_s m = Metrics();
    // Every lookup lands in exactly one of the four outcome counters. The nine queries are A, B,
    // A, C, A, B and the three queries of P.
    EXPECT_EQ(m.numOfCacheQuery, m.numOfCacheMiss + m.numOfCacheHit + m.numOfCachePartialHit + m.numOfCacheOutOfDate);
    EXPECT_EQ(9, m.numOfCacheQuery);
    EXPECT_EQ(1, m.numOfCacheOutOfDate);
    // Three evictions: B by C, C by the second B, A by the first P.
    EXPECT_EQ(3, m.numOfCacheNodeWipeOut);
}

TEST_F(EngineTest, InsertCacheNodeRefusesPresentKey)
{
    LRUCache cache;
    cache.InitLRUCache();
    TestQuery q("/k");
    LRUCacheKey key(q.in);
    LRUCacheNode *node = new LRUCacheNode(q.in, q.out);
    // A null node is refused with 3 and nothing is inserted.
    EXPECT_EQ(3, cache.InsertCacheNode(key, nullptr));
    EXPECT_EQ(0, cache.InsertCacheNode(key, node));
    LRUCacheNode other(q.in, q.out);
    // The key is already present, so the insert is refused with 201 and the count stays 1. other
    // lives on the stack, so the cache must not keep it.
    EXPECT_EQ(201, cache.InsertCacheNode(key, &other));
    EXPECT_EQ(1u, cache.NodeCount());
}

// Both caches are active a moment before their helper is registered: a query then gets
// an error code instead of a call through a null pointer.
TEST_F(EngineTest, QueryBeforeAHelperIsRegisteredIsRefused)
{
    // Standalone caches with no helper registered: the query returns 102 and stores no node.
    LRUCache hashes;
    hashes.InitLRUCache();
    TestQuery q("/early");
    EXPECT_EQ(102, hashes.Query(&q.in, &q.out, nullptr));
    EXPECT_EQ(0u, hashes.NodeCount());

    FileTypeCache types;
    types.InitLRUCache();
    TestQuery type("/early", 100, 1000, METAINV_RESULT_FILE_TYPE);
    EXPECT_EQ(102, types.Query(&type.in, &type.out, nullptr));
}

TEST_F(EngineTest, InterfaceTable)
{
    // A second init on a running engine returns 101 and leaves it running.
    EXPECT_EQ(101, kzinv_init(&g_helpers));
    EXPECT_EQ(101, kzinv_get_status());
    TestQuery q("/t", 100, 1000, 0x0e);
    // A null input or output is refused with 3.
    EXPECT_EQ(3, kzinv_query(nullptr, &q.out, nullptr));
    EXPECT_EQ(3, kzinv_query(&q.in, nullptr, nullptr));

    // File type alone: the hash helper is not called.
    TestQuery type("/type", 100, 1000, METAINV_RESULT_FILE_TYPE);
    EXPECT_EQ(0, kzinv_query(&type.in, &type.out, nullptr));
    EXPECT_EQ(0, HashFake().calls.load());
    EXPECT_EQ(5, type.out.fileType);

    // 0x102: file type first, its failure does not stop the hash query, the first failure wins.
    struct Case {
        int typeRc, hashRc, expected;
    };
    // {type rc, hash rc, expected}: type failure 7 alone, hash failure 9 alone, both (7 wins),
    // neither. Both helpers are called in every case.
    const Case cases[] = {{7, 0, 7}, {0, 9, 9}, {7, 9, 7}, {0, 0, 0}};
    int i = 0;
    for (const Case &c : cases) {
        TypeFake().rc = c.typeRc;
        HashFake().rc = c.hashRc;
        int typeCalls = TypeFake().calls, hashCalls = HashFake().calls;
        TestQuery both("/both" + std::to_string(i++), 100, 1000, 0x102);
        EXPECT_EQ(c.expected, kzinv_query(&both.in, &both.out, nullptr));
        EXPECT_EQ(typeCalls + 1, TypeFake().calls.load());
        EXPECT_EQ(hashCalls + 1, HashFake().calls.load());
    }
    // Two cases fail with 7; halving with integer division accepts two or three matching lines.
    EXPECT_EQ(1, EngineLog::Get().Count("Error query file type cache 7") / 2);
    TypeFake().rc = 0;
    HashFake().rc = 0;

    // Flags 0: nothing touched.
    TestQuery none("/none", 100, 1000, 0);
    // The output is filled with 0x5a and signerNames is set to null, so the byte comparison proves
    // that flags 0 writes nothing.
    memset(&none.out, 0x5a, sizeof(none.out));
    none.out.signerNames = nullptr;
    metadata_output_s before = none.out;
    EXPECT_EQ(0, kzinv_query(&none.in, &none.out, nullptr));
    EXPECT_EQ(0, memcmp(&before, &none.out, sizeof(before)));

    // Metrics copies.
    unsigned char buffer[600];
    uint32_t copied = 0;
    memset(buffer, 0xee, sizeof(buffer));
    // A 100-byte copy stops at 100 bytes; byte 100 keeps the 0xee fill. The struct starts with the
    // version string.
    EXPECT_EQ(0, kzinv_get_metrics(reinterpret_cast<kzinv_metrics_s *>(buffer), 100, &copied));
    EXPECT_EQ(100u, copied);
    EXPECT_STREQ("1.1.1035", reinterpret_cast<char *>(buffer));
    EXPECT_EQ(0xee, buffer[100]);
    // Asking for 500 copies 192 bytes, the size of the struct; byte 192 is left untouched.
    EXPECT_EQ(0, kzinv_get_metrics(reinterpret_cast<kzinv_metrics_s *>(buffer), 500, &copied));
    EXPECT_EQ(192u, copied);
    EXPECT_EQ(0xee, buffer[192]);
    copied = 77;
    // Size 0 is refused with 3 and copied is not written. A null buffer is refused with 1.
    EXPECT_EQ(3, kzinv_get_metrics(reinterpret_cast<kzinv_metrics_s *>(buffer), 0, &copied));
    EXPECT_EQ(77u, copied);
    EXPECT_EQ(1, kzinv_get_metrics(nullptr, 192, &copied));

    // Capacities: (cache, capacity) -> result and capacity in force.
    EXPECT_EQ(0, kzinv_set_cache_capacity(0, 0));
    EXPECT_EQ(4096u, KZINV_Singleton<LRUCache>::GetInstance()->GetCapacity());
    EXPECT_EQ(0, kzinv_set_cache_capacity(0, 5000));
    EXPECT_EQ(4096u, KZINV_Singleton<LRUCache>::GetInstance()->GetCapacity());
    EXPECT_EQ(3, kzinv_set_cache_capacity(2, 10));
    // Capacity 1 leaves only the newest file type entry, "/both3", from the last loop case.
    EXPECT_EQ(0, kzinv_set_cache_capacity(1, 1));
    EXPECT_EQ(std::vector<std::string>({"/both3"}), KZINV_Singleton<FileTypeCache>::GetInstance()->PathsByRecency());

    // Flushing the file type cache leaves the hash cache.
    size_t hashNodes = KZINV_Singleton<LRUCache>::GetInstance()->NodeCount();
    EXPECT_EQ(0, kzinv_flush_cache(1));
    EXPECT_EQ(0u, KZINV_Singleton<FileTypeCache>::GetInstance()->NodeCount());
    EXPECT_EQ(hashNodes, KZINV_Singleton<LRUCache>::GetInstance()->NodeCount());
    EXPECT_EQ(3, kzinv_flush_cache(2));

    EXPECT_EQ(0, kzinv_reset_metrics());
    EXPECT_EQ(0, Metrics().numOfCacheQuery);
    // Each database call returns 312 here.
    EXPECT_EQ(312, kzinv_db_init());
    EXPECT_EQ(312, kzinv_db_set_enable(true));
    EXPECT_EQ(312, kzinv_db_get_enable(nullptr));
    EXPECT_EQ(312, kzinv_db_get_status());
    bool profiling = true;
    EXPECT_EQ(0, kzinv_profiling_get_enable(&profiling));
    EXPECT_FALSE(profiling);

    // After deinit the status is 100, a second deinit returns 100, and queries, metrics and resets
    // are refused with 100.
    EXPECT_EQ(0, kzinv_deinit());
    EXPECT_EQ(100, kzinv_get_status());
    EXPECT_EQ(100, kzinv_deinit());
    EXPECT_EQ(100, kzinv_query(&q.in, &q.out, nullptr));
    EXPECT_EQ(100, kzinv_get_metrics(reinterpret_cast<kzinv_metrics_s *>(buffer), 192, &copied));
    EXPECT_EQ(100, kzinv_reset_metrics());

    // A missing helper: 102, and no settings file is looked for.
    EngineLog::Get().Clear();
    // A null hash or type helper, or no table at all, makes init fail with 102 before any settings
    // file is opened.
    metadata_query_fptrs_s partial {&FakeHashHelper, nullptr};
    EXPECT_EQ(102, kzinv_init(&partial));
    EXPECT_EQ(102, kzinv_init(nullptr));
    EXPECT_EQ(0, EngineLog::Get().Count("Open config file"));
    EXPECT_EQ(100, kzinv_get_status());
}

TEST_F(EngineTest, UpdateMetadataReturnsStoreCode)
{
    TestQuery q("/upd");
    q.out.resultFlags = METAINV_RESULT_SHA1;
    // Storing through kzinv_update_metadata counts as a success. A null input returns 3 and counts
    // as a failure.
    EXPECT_EQ(0, kzinv_update_metadata(&q.in, &q.out));
    EXPECT_EQ(3, kzinv_update_metadata(nullptr, &q.out));
    kzinv_metrics_s m = Metrics();
    EXPECT_EQ(1, m.numOfCacheUpdateMetaDataSuccess);
    EXPECT_EQ(1, m.numOfCacheUpdateMetaDataFailure);
    TestQuery hit("/upd", 100, 1000, METAINV_RESULT_SHA1);
    EXPECT_EQ(0, kzinv_query(&hit.in, &hit.out, nullptr));
    // The stored SHA1 serves the query without a helper call.
    EXPECT_EQ(0, HashFake().calls.load());
    EXPECT_EQ(1u, hit.out.cacheExistence);
}

TEST_F(EngineTest, SettingsFileAppliedAtInit)
{
    kzinv_deinit();
    // Written into the test directory set in SetUp and removed right after init.
    KzWriteFile("kzinveng.ini", "CacheCapacity=100000\n");
    EngineLog::Get().Clear();
    ASSERT_EQ(0, kzinv_init(&g_helpers));
    unlink("kzinveng.ini");
    auto lines = EngineLog::Get().Matching("Set ");
    ASSERT_EQ(2u, lines.size());
    // The order is asserted: the 4096 capacity line comes first, then the line for the file's
    // CacheCapacity value.
    EXPECT_EQ("Set max cache capacity to 4096", lines[0]);
    EXPECT_EQ("Set config CacheCapacity to 100000", lines[1]);
    EXPECT_EQ(1, EngineLog::Get().Count("KZ Inventory Engine is initializing, version=1.1.1035"));
    EXPECT_EQ(1, EngineLog::Get().Count("KZ Inventory Engine init successfully"));
}

TEST_F(EngineTest, DeinitWakesWaiter)
{
    HashFake().Hold();
    TestQuery a("/held"), b("/held");
    int rcA = -1, rcB = -1;
    std::thread ta([&] { rcA = kzinv_query(&a.in, &a.out, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return HashFake().inside.load() == 1; }));
    std::thread tb([&] { rcB = kzinv_query(&b.in, &b.out, nullptr); });
    // B waits for A's held calculation. Deinit then wakes it with 8 and logs the skip, while A's
    // helper is still held.
    ASSERT_TRUE(EngineLog::Get().WaitFor("wait for signal: /held", 1));
    int rcDeinit = -1;
    std::thread td([&] { rcDeinit = kzinv_deinit(); });
    tb.join();
    EXPECT_EQ(8, rcB);
    EXPECT_EQ(1, EngineLog::Get().Count("[CalHashSet] File hash is skipped due to inactive state: /held"));
    HashFake().Release();
    ta.join();
    td.join();
    // Deinit succeeds once A's helper is released, and A still gets 0.
    EXPECT_EQ(0, rcDeinit);
    EXPECT_EQ(0, rcA);
}

TEST_F(EngineTest, DeinitGivesUpOnSlowHelperAndLateResultLands)
{
    // The helper takes 2000 ms, longer than deinit keeps waiting.
    HashFake().latencyMs = 2000;
    TestQuery a("/slow");
    int rc = -1;
    std::thread t([&] { rc = kzinv_query(&a.in, &a.out, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return HashFake().inside.load() == 1; }));
    EXPECT_EQ(0, kzinv_deinit());
    // Deinit retries ten times, logging each one, then gives up while the helper still runs and
    // still returns 0.
    EXPECT_EQ(10, EngineLog::Get().Count("Deinit LRUCache: Waiting for threads(1) to leave"));
    EXPECT_EQ(1, EngineLog::Get().Count("Deinit LRUCache: Threads(1) still running after max retry"));
    EXPECT_EQ(1, EngineLog::Get().Count("KZ Inventory Engine deinit successfully"));
    t.join();
    EXPECT_EQ(0, rc);
    LRUCache *cache = KZINV_Singleton<LRUCache>::GetInstance();
    EXPECT_FALSE(cache->IsActive());
    // The late result is stored in the cache after it became inactive.
    EXPECT_EQ(std::vector<std::string>({"/slow"}), cache->PathsByRecency());

    ASSERT_EQ(0, kzinv_init(&g_helpers));
    kzinv_metrics_s m = Metrics();
    // Lookups start from zero; the late helper call itself was counted after the zeroing.
    EXPECT_EQ(0, m.numOfCacheQuery);
    EXPECT_EQ(0, m.numOfCacheMiss);
    EXPECT_EQ(1, m.numOfHelpFuncCalled);
}

TEST_F(EngineTest, ProfilingLinesPerQuery)
{
    // Profiling lines are logged only for the query made while profiling is on: one per query at
    // each of the two levels.
    kzinv_profiling_set_enable(true);
    TestQuery q("/prof");
    kzinv_query(&q.in, &q.out, nullptr);
    kzinv_profiling_set_enable(false);
    kzinv_query(&q.in, &q.out, nullptr);
    EXPECT_EQ(1, EngineLog::Get().Count("[PROFILING] KZINV_ENGINE::Query used "));
    EXPECT_EQ(1, EngineLog::Get().Count("[PROFILING] LRUCache::MetaQueryCallback used "));
}

TEST(EngineLibrary, LinksNothingOfTheDaemon)
{
    std::string lib = KzAgentPath("lib/libkzinveng.so");
    ASSERT_EQ(0, access(lib.c_str(), R_OK)) << lib;
    // readelf -d lists the library's dynamic entries; each NEEDED name is taken from between its
    // brackets.
    FILE *pipe = popen(("readelf -d '" + lib + "'").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[512];
    std::vector<std::string> needed;
    while (fgets(line, sizeof(line), pipe)) {
        std::string s(line);
        size_t open = s.find("(NEEDED)");
        if (open == std::string::npos)
            continue;
        size_t a = s.find('['), b = s.find(']');
        needed.push_back(s.substr(a + 1, b - a - 1));
    }
    pclose(pipe);
    ASSERT_FALSE(needed.empty());
    // Names are matched by prefix, so versioned names such as libc.so.6 pass. The sanitizer
    // runtimes are allowed for instrumented builds.
    const char *allowed[] = {"libstdc++.so", "libm.so",    "libgcc_s.so", "libc.so",   "libpthread.so",
                             "ld-linux",     "libasan.so", "libubsan.so", "libtsan.so"};
    for (const std::string &name : needed) {
        bool ok = false;
        for (const char *prefix : allowed)
            ok = ok || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(ok) << name;
    }
}

} // namespace
