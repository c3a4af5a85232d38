// Concurrent adds, lookups, flushes, resizes and policy and configuration replacement on
// one cache. Runs under ThreadSanitizer too (label "tsan").
#include "scancache_test_util.h"
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

const char *kVm = "vm-mt";

// Names not divisible by 3 end in ".a", the others in ".b". For example, 4 gives "/data/file4.a"
// and 3 gives "/data/file3.b", so a "*.a" pattern matches two names in three.
std::string NameOf(unsigned i) { return "/data/file" + std::to_string(i) + (i % 3 ? ".a" : ".b"); }

TEST(ScanCacheConcurrency, AddGetFlushAndPolicyReplacement)
{
    ResetScanCache();
    internal_scancache_set_clock_for_test(nullptr);
    // Stats are registered once at the start. The checks at the end read these structures
    // directly, after flush_all too, without querying again.
    scancache_stats stats[SCANCACHE_TYPE_COUNT] = {};
    for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++)
        scancache_cfgstats(t, &stats[t]);
    scancache_config_s cfg {0, 300, 0};
    scancache_cfg(&cfg);
    scancache_policy_set(1, 1, 3600, 0, "", "");
    scancache_policy_set(1, 2, 3600, 0, "*.a", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 1, 1, "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM_S, 1, 1, "");

    const unsigned kNames = 1000, kIters = 4000;
    std::atomic<int> wrong {0}, hits {0};
    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < 3; w++)
        threads.emplace_back([&, w] {
            std::mt19937 rng(w);
            for (unsigned i = 0; i < kIters; i++) {
                unsigned n = rng() % kNames;
                // Odd names go to AM and even names to AM_S. The blob is the name itself, so a
                // reader can tell whether it got the whole entry.
                CacheAdd(kVm, n % 2 ? SCANCACHE_TYPE_AM : SCANCACHE_TYPE_AM_S, NameOf(n), rng() % 100, NameOf(n));
            }
        });
    for (unsigned r = 0; r < 3; r++)
        threads.emplace_back([&, r] {
            std::mt19937 rng(100 + r);
            for (unsigned i = 0; i < kIters; i++) {
                unsigned n = rng() % kNames;
                // CacheGet returns "<miss>" when nothing is found, so these lookups are skipped
                // and not counted as hits.
                std::string got = CacheGet(kVm, n % 2 ? SCANCACHE_TYPE_AM : SCANCACHE_TYPE_AM_S, NameOf(n));
                if (got == "<miss>")
                    continue;
                hits++;
                // The copy must be the entry's whole blob even while others evict and flush.
                if (got != NameOf(n))
                    wrong++;
            }
        });
    // Flushes, resizes and replacements until the workers are done.
    threads.emplace_back([&] {
        unsigned i = 0;
        while (!stop) {
            if (++i % 50 == 0)
                scancache_flush(i % 100 ? SCANCACHE_TYPE_AM : SCANCACHE_TYPE_AM_S);
            // The size limit keeps moving between 200 and 399, so resizes can evict entries while
            // readers are copying.
            scancache_config_s c {0, 200 + i % 200, 0};
            scancache_cfg(&c);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        unsigned i = 0;
        while (!stop) {
            i++;
            // The patterns alternate, and every third round adds an exclusion, so lookups can see
            // the policy change between add and get.
            scancache_policy_set(1, 2, 3600, 0, i % 2 ? "*.a" : "*.b,*.a", i % 3 ? "" : "/data/file1*");
            scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 1 + i % 2, 1, "");
            std::this_thread::yield();
        }
    });
    // The first six threads are the workers. Joining them before stop is set keeps the maintenance
    // threads running for the whole workload.
    for (size_t t = 0; t < 6; t++)
        threads[t].join();
    stop = true;
    for (size_t t = 6; t < threads.size(); t++)
        threads[t].join();

    EXPECT_EQ(wrong.load(), 0);
    const scancache_stats &s = stats[SCANCACHE_TYPE_AM];
    EXPECT_LE(s.size, s.max);
    EXPECT_EQ(s.query, s.hit + s.miss + s.expire);
    // Three readers times 4000 lookups gives 12000, all recorded in the AM stats even though half
    // the lookups are for AM_S.
    EXPECT_EQ(s.query, 3 * kIters) << "lookups of both types land in one cache";
    EXPECT_GE(s.hit, static_cast<uint32_t>(hits.load()));
    // Adds of AM_S entries are counted under AM, so AM_S records none.
    EXPECT_EQ(stats[SCANCACHE_TYPE_AM_S].add, 0u);
    scancache_flush_all();
    // flush_all empties the cache, and the registered stats show it without another query.
    EXPECT_EQ(s.size, 0u);
    ResetScanCache();
}

} // namespace
