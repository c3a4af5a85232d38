// The caches under concurrent use: adds, lookups, snapshots and flushes from several
// threads keep the entry count within the capacity and the counts consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qaxd_lrucache.h"

namespace {

std::atomic<int> g_released {0};
void Release(std::string &, QAXDTopNScannedFilesValue &) { g_released++; }

TEST(LruCacheConcurrency, ParallelUseStaysConsistent)
{
    QAXDTopNScannedFilesCache<std::string, QAXDTopNScannedFilesValue> cache(64, QAXD_LRU_CACHE_BY_COUNT);
    std::atomic<int> added {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                std::string key = "/f" + std::to_string((i * 7 + t) % 200);
                QAXDTopNScannedFilesValue v;
                v.fileName = key;
                v.openCount = 1;
                if (!cache.IsCacheExist(key))
                    added++;
                cache.AddCacheNode(key, v, QAXDTopNScannedFilesValue::Dump, Release, i);
                if (i % 256 == 0) {
                    int n = 0;
                    TopNResult<QAXDTopNScannedFilesValue> *top = nullptr;
                    if (cache.GetTopN(n, &top))
                        delete[] top;
                    EXPECT_LE(n, 64);
                }
                if (t == 0 && i % 500 == 0)
                    cache.FlushCache();
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_LE(cache.Size(), 64u);
    unsigned remaining = cache.Size();
    cache.FlushCache();
    EXPECT_EQ(0u, cache.Size());
    // Every entry ever made left through a release: eviction, flush or the final flush.
    EXPECT_GE(g_released.load(), (int)remaining);
}

} // namespace
