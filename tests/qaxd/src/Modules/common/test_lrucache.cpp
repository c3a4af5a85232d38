// The modules' LRU and top-N cache templates: eviction rules per cache type, hit counts,
// recency, snapshots, reports and the release callbacks.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "log_capture.h"
#include "qaxd_lrucache.h"

namespace {

// ScannedFiles is the scanned-files form whose values carry size and open/close counts. IntTopN is
// the plain top-N form over int values.
typedef QAXDTopNScannedFilesCache<std::string, QAXDTopNScannedFilesValue> ScannedFiles;
typedef QAXDTopNCache<std::string, int> IntTopN;

// Keys handed to Release, in call order. The tests compare this order to learn which entry was
// evicted first.
std::vector<std::string> g_released;
void Release(std::string &key, int &) { g_released.push_back(key); }

// Builds a value recording one open when open is true, otherwise one close. Two adds of the same
// path can then be checked for summed counts.
QAXDTopNScannedFilesValue Scanned(const std::string &path, uint64_t size, bool open)
{
    QAXDTopNScannedFilesValue v;
    v.fileName = path;
    v.size = size;
    v.openCount = open ? 1 : 0;
    v.closeCount = open ? 0 : 1;
    return v;
}

std::string Key(int i) { return "/data/f" + std::to_string(i); }

class LruCacheTest : public ::testing::Test {
protected:
    // Clears the release record so each test sees only its own releases.
    void SetUp() override { g_released.clear(); }
};

// The scanned-files cache at its real size: a 1001st file evicts the oldest, unless the
// second oldest was seen fewer times.
TEST_F(LruCacheTest, CountTypeEvictsOldestOrItsLessHitNeighbour)
{
    struct Case {
        const char *name;
        int oldestHits;
        const char *evicted;
        const char *kept;
    } cases[] = {
        {"equal hits: the oldest goes", 1, "/data/f0", "/data/f1"},
        {"oldest seen twice: the second oldest goes", 2, "/data/f1", "/data/f0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScannedFiles cache(1000, QAXD_LRU_CACHE_BY_COUNT);
        // Each repeated add of Key(0) counts as a hit. With oldestHits 2, f0 has count 2 and f1
        // has count 1, so the 1001st add evicts f1 instead of the oldest entry.
        for (int h = 0; h < c.oldestHits; h++)
            cache.AddCacheNode(Key(0), Scanned(Key(0), 1, true), QAXDTopNScannedFilesValue::Dump, nullptr, 5);
        for (int i = 1; i < 1000; i++)
            cache.AddCacheNode(Key(i), Scanned(Key(i), 1, true), QAXDTopNScannedFilesValue::Dump, nullptr, 5);
        EXPECT_EQ(1000u, cache.Size());
        cache.AddCacheNode(Key(1000), Scanned(Key(1000), 1, true), QAXDTopNScannedFilesValue::Dump, nullptr, 5);
        EXPECT_EQ(1000u, cache.Size());
        EXPECT_FALSE(cache.IsCacheExist(c.evicted));
        EXPECT_TRUE(cache.IsCacheExist(c.kept));
        EXPECT_TRUE(cache.IsCacheExist(Key(1000)));
        cache.FlushCache();
    }
}

TEST_F(LruCacheTest, MetricTypeEvictsTheLowerMetricOfTheTwoOldest)
{
    // The last argument of AddCacheNode is the metric that this type compares on eviction.
    QAXDLruCache<std::string, int> cache(2, QAXD_LRU_CACHE_BY_METRIC);
    cache.AddCacheNode("a", 1, nullptr, Release, 50);
    cache.AddCacheNode("b", 2, nullptr, Release, 10);
    // At capacity 2, adding c compares the two oldest, a (50) and b (10). The lower metric loses,
    // so b is released.
    cache.AddCacheNode("c", 3, nullptr, Release, 99);
    EXPECT_EQ(std::vector<std::string> {"b"}, g_released);
    cache.AddCacheNode("d", 4, nullptr, Release, 70); // oldest a (50) vs c (99): a goes
    EXPECT_EQ((std::vector<std::string> {"b", "a"}), g_released);
    cache.FlushCache();
}

TEST_F(LruCacheTest, OpenAndCloseOfOneFileMakeOneEntry)
{
    ScannedFiles cache(1000, QAXD_LRU_CACHE_BY_COUNT);
    // Open then close of /etc/hosts merge into one entry. Its count is 2, processedTime takes the
    // last metric (7), size takes the last value (12), and the open and close counts add up to 1
    // and 1.
    cache.AddCacheNode("/etc/hosts", Scanned("/etc/hosts", 10, true), QAXDTopNScannedFilesValue::Dump, nullptr, 100);
    cache.AddCacheNode("/etc/hosts", Scanned("/etc/hosts", 12, false), QAXDTopNScannedFilesValue::Dump, nullptr, 7);
    ASSERT_EQ(1u, cache.Size());
    int n = 0;
    TopNResult<QAXDTopNScannedFilesValue> *top = nullptr;
    // GetTopN returns 1, sets n, and allocates an array that the caller frees with delete[].
    ASSERT_EQ(1, cache.GetTopN(n, &top));
    ASSERT_EQ(1, n);
    EXPECT_EQ(2u, top[0].count);
    EXPECT_EQ(7u, top[0].processedTime);
    EXPECT_EQ(12u, top[0].value.size);
    EXPECT_EQ(1u, top[0].value.openCount);
    EXPECT_EQ(1u, top[0].value.closeCount);
    delete[] top;
    cache.FlushCache();
}

TEST_F(LruCacheTest, PlainCacheReplacesTheValueOfAPresentKey)
{
    // Default-constructed, as the plain type. A second add of "k" replaces 1 with 2 rather than
    // adding an entry.
    QAXDLruCache<std::string, int> cache;
    cache.AddCacheNode("k", 1, nullptr, nullptr, 0);
    cache.AddCacheNode("k", 2, nullptr, nullptr, 0);
    int v = 0;
    // GetCacheValue returns 1 and fills v on a hit, and returns 0 on a miss.
    EXPECT_EQ(1, cache.GetCacheValue("k", v));
    EXPECT_EQ(2, v);
    EXPECT_EQ(0, cache.GetCacheValue("other", v));
    EXPECT_EQ(1u, cache.Size());
    cache.FlushCache();
}

// A lookup makes an entry the newest without counting as a hit.
TEST_F(LruCacheTest, LookupsProtectFromEvictionWithoutCountingHits)
{
    // Runs the same scenario once through each lookup call.
    for (int viaGet = 0; viaGet < 2; viaGet++) {
        SCOPED_TRACE(viaGet ? "GetCacheValue" : "IsCacheExist");
        g_released.clear();
        IntTopN cache(3, QAXD_LRU_CACHE_BY_COUNT);
        cache.AddCacheNode("a", 1, nullptr, Release, 0);
        cache.AddCacheNode("b", 2, nullptr, Release, 0);
        cache.AddCacheNode("c", 3, nullptr, Release, 0);
        int v;
        // The lookup makes "a" the newest. When d arrives, b and c are the two oldest, both with
        // count 1, so the oldest, b, is released.
        EXPECT_EQ(1, viaGet ? cache.GetCacheValue("a", v) : cache.IsCacheExist("a"));
        cache.AddCacheNode("d", 4, nullptr, Release, 0);
        EXPECT_EQ(std::vector<std::string> {"b"}, g_released);

        int n = 0;
        TopNResult<int> *top = nullptr;
        // Every count is still 1, which shows the lookup refreshed "a" without adding a hit.
        ASSERT_EQ(1, cache.GetTopN(n, &top));
        for (int i = 0; i < n; i++)
            EXPECT_EQ(1u, top[i].count);
        delete[] top;
        cache.FlushCache();
    }
}

TEST_F(LruCacheTest, TopNIsSortedDescendingByCountOrMetric)
{
    for (unsigned type : {QAXD_LRU_CACHE_BY_COUNT, QAXD_LRU_CACHE_BY_METRIC}) {
        SCOPED_TRACE(type);
        IntTopN cache(10, type);
        // value i: i hits, metric 100 - i
        for (int i = 1; i <= 4; i++)
            for (int h = 0; h < i; h++)
                cache.AddCacheNode(Key(i), i, nullptr, nullptr, 100 - i);
        int n = 0;
        TopNResult<int> *top = nullptr;
        ASSERT_EQ(1, cache.GetTopN(n, &top));
        ASSERT_EQ(4, n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(type == QAXD_LRU_CACHE_BY_COUNT ? 4 - i : 1 + i, top[i].value);
        delete[] top;
        cache.FlushCache();
    }
}

TEST_F(LruCacheTest, TopNGivesNothingForPlainEmptyOrNoOutput)
{
    IntTopN plain(10, QAXD_LRU_CACHE_PLAIN);
    plain.AddCacheNode("a", 1, nullptr, nullptr, 0);
    IntTopN empty(10, QAXD_LRU_CACHE_BY_COUNT);
    IntTopN filled(10, QAXD_LRU_CACHE_BY_COUNT);
    filled.AddCacheNode("a", 1, nullptr, nullptr, 0);

    struct Case {
        const char *name;
        IntTopN *cache;
        bool withOut;
    } cases[] = {{"plain type", &plain, true}, {"empty", &empty, true}, {"no out pointer", &filled, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // n and top start as non-zero values, so the check proves that GetTopN writes 0 and
        // nullptr itself rather than leaving them alone.
        int n = 7;
        TopNResult<int> *top = reinterpret_cast<TopNResult<int> *>(1);
        EXPECT_EQ(0, c.cache->GetTopN(n, c.withOut ? &top : nullptr));
        EXPECT_EQ(0, n);
        if (c.withOut) {
            EXPECT_EQ(nullptr, top);
        }
    }
    plain.FlushCache();
    filled.FlushCache();
}

TEST_F(LruCacheTest, ResizeAndFlushReleaseEveryEntry)
{
    QAXDLruCache<std::string, int> cache(10, QAXD_LRU_CACHE_BY_COUNT);
    for (int i = 0; i < 5; i++)
        cache.AddCacheNode(Key(i), i, nullptr, Release, 0);
    // Shrinking to 3 releases the two oldest, f0 then f1, through the callback.
    cache.Resize(3);
    EXPECT_EQ(3u, cache.Size());
    EXPECT_EQ((std::vector<std::string> {Key(0), Key(1)}), g_released);
    // Resize(0) releases the other three entries (5 in total) and leaves the cache empty.
    cache.Resize(0);
    EXPECT_EQ(0u, cache.Size());
    EXPECT_EQ(5u, g_released.size());
    EXPECT_FALSE(cache.IsCacheExist(Key(4)));

    g_released.clear();
    // Capacity goes back to 10 so four fresh entries fit before the flush.
    cache.Resize(10);
    for (int i = 0; i < 4; i++)
        cache.AddCacheNode(Key(i), i, nullptr, Release, 0);
    cache.FlushCache();
    EXPECT_EQ(0u, cache.Size());
    EXPECT_EQ(4u, g_released.size());
    EXPECT_FALSE(cache.IsCacheExist(Key(0)));
    cache.AddCacheNode(Key(0), 0, nullptr, nullptr, 0); // usable after a flush
    EXPECT_TRUE(cache.IsCacheExist(Key(0)));
    cache.FlushCache();
}

TEST_F(LruCacheTest, DumpLogsEntriesWithACallbackNewestFirst)
{
    LogCapture log(7);
    ScannedFiles cache(10, QAXD_LRU_CACHE_BY_COUNT);
    // Dumping an empty cache logs nothing, not even the start and end lines.
    cache.DumpCache();
    EXPECT_TRUE(log.Lines().empty());

    cache.AddCacheNode("/a", Scanned("/a", 3, true), QAXDTopNScannedFilesValue::Dump, nullptr, 0);
    // /silent has no dump callback. It counts in size=3 but gets no NODE line. NODE numbering
    // counts only printed entries, so /a, the oldest, is NODE 1.
    cache.AddCacheNode("/silent", Scanned("/silent", 3, true), nullptr, nullptr, 0);
    cache.AddCacheNode("/b", Scanned("/b", 4, false), QAXDTopNScannedFilesValue::Dump, nullptr, 0);
    cache.DumpCache();
    std::vector<std::string> lines = log.Lines();
    std::vector<std::string> want = {
        "[kz_am/7] | [LRUCache] Dump start, size=3",
        "[kz_am/7] | [NODE 0] file[/b] size[4] openCount[0] closeCount[1]",
        "[kz_am/7] | [NODE 1] file[/a] size[3] openCount[1] closeCount[0]",
        "[kz_am/7] | [LRUCache] Dump end",
    };
    EXPECT_EQ(want, lines);
    cache.FlushCache();
}

TEST_F(LruCacheTest, ScannedFilesReports)
{
    ScannedFiles cache(10, QAXD_LRU_CACHE_BY_COUNT);
    QAXDTopNScannedFilesValue v = Scanned("/x", 4096, true);
    // closeCount is raised to 3 to show that both the report and the file dump give the stored
    // counts.
    v.closeCount = 3;

    cJSON *json = cJSON_CreateObject();
    cache.GetTopNMetadataMetrics(json, v);
    char *text = cJSON_PrintUnformatted(json);
    EXPECT_STREQ("{\"size\":4096,\"openCount\":1,\"closeCount\":3}", text);
    cJSON_free(text);
    cJSON_Delete(json);

    char *buf = nullptr;
    size_t len = 0;
    // open_memstream collects the dump in buf. fclose must come before reading buf so its contents
    // and length are final.
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_NE(nullptr, mem);
    cache.DumpTopNMetadataToFile(mem, v);
    fclose(mem);
    EXPECT_STREQ(" Size                 = 4096\n OpenCount            = 1\n CloseCount           = 3\n", buf);
    free(buf);

    // The plain top-N form reports nothing of its values.
    IntTopN plain(10, QAXD_LRU_CACHE_BY_COUNT);
    json = cJSON_CreateObject();
    int iv = 1;
    // The plain top-N form adds no members to the object, so it has no child.
    plain.GetTopNMetadataMetrics(json, iv);
    EXPECT_EQ(nullptr, json->child);
    cJSON_Delete(json);
}

// The form a module instantiates with a hash index: same rules.
TEST_F(LruCacheTest, HashIndexedPlainCache)
{
    typedef QAXDCacheNode<std::string, int> Node;
    // The third template argument replaces the index with an unordered_map of node pointers.
    QAXDLruCache<std::string, int, std::unordered_map<std::string, Node *>> cache(2, QAXD_LRU_CACHE_PLAIN);
    // The plain type reports itself as 0.
    EXPECT_EQ(0u, cache.GetCacheType());
    cache.AddCacheNode("a", 1, nullptr, Release, 0);
    cache.AddCacheNode("b", 2, nullptr, Release, 0);
    // This lookup refreshes "a", so adding c evicts b.
    EXPECT_TRUE(cache.IsCacheExist("a"));
    cache.AddCacheNode("c", 3, nullptr, Release, 0);
    EXPECT_EQ(std::vector<std::string> {"b"}, g_released);
    int v = 0;
    EXPECT_EQ(1, cache.GetCacheValue("a", v));
    EXPECT_EQ(1, v);
    cache.FlushCache();
    // The flush releases a and c, on top of the earlier b, for 3 in all.
    EXPECT_EQ(3u, g_released.size());
}

} // namespace
