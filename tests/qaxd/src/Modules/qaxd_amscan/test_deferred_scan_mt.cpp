// The deferred scan queue and the scan cache under concurrent use: producers, workers,
// cache lookups, flushes and the deletion of the queue all at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "amscan_core.h"
#include "amscan_test_util.h"
#include "deferred_scan.h"
#include "kz_test_env.h"

namespace {

TEST(DeferredScanConcurrency, ProducersWorkersLookupsFlushesAndDeletion)
{
    AmscanEnv("act=1,read=0");
    std::string dir = KzTempDir("deferred_mt");
    std::vector<std::string> files;
    for (int i = 0; i < 16; i++)
        files.push_back(MakeFile(dir, "f" + std::to_string(i), "data"));

    for (int round = 0; round < 3; round++) {
        auto *ds = new DeferredScan(4, 64, 1000, 100);
        std::atomic<bool> stop {false};
        std::atomic<int> accepted {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; i++) {
                    qaxd_event_t *ev = DeferredEvent(files[(i + t) % files.size()]);
                    if (ds->Enqueue(ev) != 0)
                        qaxd_event_release(ev);
                    else
                        accepted++;
                    qaxd_event_t probe = {};
                    AmscanCore::IsEventInScanCache(&probe, files[i % files.size()].c_str(), 0, 0, 0);
                    EventDispatchRtscanMetrics m;
                    ds->GetMetrics(&m);
                }
            });
        threads.emplace_back([&] {
            while (!stop) {
                AmscanCore::FlushScanCache(); // also while the queue is deleted
                std::this_thread::yield();
            }
        });
        for (int t = 0; t < 4; t++)
            threads[t].join();
        delete ds; // workers may be mid-scan; queued events are released
        stop = true;
        threads.back().join();
        // The run is for the sanitizers; it must at least have put work through the queue.
        EXPECT_GT(accepted.load(), 0) << "round " << round;
    }
    AmscanCore::FlushScanCache();
}

} // namespace
