// Many threads at once on the engine and on the file type cache: run under
// ThreadSanitizer in CI.
#include "kz_test_env.h"
#include "kzinv_fakes.h"
#include "kzinv_filetype_cache.h"
#include "kzinveng.h"
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(KzinvConcurrency, FileTypeCacheQueryStoreFlushResize)
{
    EngineLog::Get().Install();
    KZINV_LOG_BASE::LogLevel = KZINV_LOG_WARNING;
    TypeFake().bits = METAINV_RESULT_FILE_TYPE;
    FileTypeCache cache;
    cache.InitLRUCache();
    cache.RegisterMetaQueryCallback(&FakeTypeHelper);
    std::atomic<bool> stop {false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // (i * 7 + t) % 50 makes all threads hit the same 50 keys in different orders,
                // e.g. t=1, i=3 gives "p22" and t=2, i=10 gives "p22" too.
                TestQuery q("p" + std::to_string((i * 7 + t) % 50), 100, 1 + i % 3, METAINV_RESULT_FILE_TYPE);
                cache.Query(&q.in, &q.out, nullptr);
                // Every tenth query also stores its result, so inserts race with the admin's
                // flushes.
                if (i % 10 == 0)
                    cache.UpdateCache(&q.in, &q.out);
            }
        });
    std::thread admin([&] {
        for (unsigned n = 1; !stop; n++) {
            // n % 40 cycles the capacity from 0 to 39, so capacity 0 is hit as well.
            cache.SetCapacity(n % 40);
            cache.FlushCache();
            FileTypeCacheMetrics_s m;
            cache.GetMetrics(m);
            cache.ResetMetrics();
        }
    });
    for (auto &t : workers)
        t.join();
    stop = true;
    admin.join();
    // The admin's last capacity may be 0, which means the maximum: compare with what holds.
    EXPECT_LE(cache.NodeCount(), cache.GetCapacity());
    // Shrinking below the current count must evict down to the new capacity.
    cache.SetCapacity(7);
    EXPECT_LE(cache.NodeCount(), 7u);
}

TEST(KzinvConcurrency, EngineUnderLoadWithFlushResizeAndRestart)
{
    std::string dir = KzTempDir("concurrency");
    ASSERT_EQ(0, chdir(dir.c_str()));
    EngineLog::Get().Install();
    KZINV_LOG_BASE::LogLevel = KZINV_LOG_WARNING;
    HashFake().bits = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5;
    TypeFake().bits = METAINV_RESULT_FILE_TYPE;
    metadata_query_fptrs_s helpers {&FakeHashHelper, &FakeTypeHelper};
    ASSERT_EQ(0, kzinv_init(&helpers));

    std::atomic<bool> stop {false};
    std::atomic<int> unexpected {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // Every third query uses flags 0x10e instead of 0x0e. Every fifth query is
                // cache-only, the others store their results.
                uint32_t flags = (i % 3 == 0) ? 0x10e : 0x0e;
                uint32_t op = (i % 5 == 0) ? METAINV_OP_CACHE_ONLY : METAINV_OP_STORE_IN_CACHE;
                // (i + t) % 64 spreads the 32 threads over the same 64 paths.
                TestQuery q("/f" + std::to_string((i + t) % 64), 100, 1000, flags, op);
                int rc = kzinv_query(&q.in, &q.out, nullptr);
                // Success, or not inited / inactive around the restart.
                if (rc != 0 && rc != 100 && rc != 8)
                    unexpected++;
            }
        });
    std::thread admin([&] {
        int round = 0;
        while (!stop) {
            // round % 2 alternates between the two caches for the flush and the resize. Capacities
            // run from 1 to 50.
            kzinv_flush_cache(round % 2);
            kzinv_set_cache_capacity(round % 2, 1 + round % 50);
            kzinv_metrics_s m;
            uint32_t copied;
            kzinv_get_metrics(&m, sizeof(m), &copied);
            kzinv_dump_metrics();
            if (round == 20) {
                kzinv_deinit();
                kzinv_init(&helpers);
            }
            round++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &t : threads)
        t.join();
    stop = true;
    admin.join();
    EXPECT_EQ(0, unexpected.load());
    // Whether or not the restart happened before the workers finished, the engine must end up
    // initialized, with the same status a repeated kzinv_init returns in InterfaceTable.
    EXPECT_EQ(101, kzinv_get_status());
    EXPECT_EQ(0, kzinv_deinit());
}

} // namespace
