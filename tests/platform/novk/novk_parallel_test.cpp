// Parallel scans in children of one engine.
#include <gtest/gtest.h>

#include <thread>

#include "kz_test_env.h"
#include "novk_test_util.h"

namespace {

TEST(NovkParallel, ParallelScansShareOneEngine)
{
    KzTestRoot();
    Engine engine(KzTempDir("novk_mt"), {{"Troj_Alpha", "ALPHA-SIGNATURE"}});
    std::string zip = ZipBytes({{"t.txt", TestFileBytes()}, {"c.txt", "clean"}});
    std::vector<std::thread> threads;
    // Each thread adds only to its own slot, so no lock is needed; every scan here should yield
    // exactly one detection, so each slot should reach 150.
    std::vector<int> found(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                Recorder rec;
                // Odd passes scan the zip and even passes the bare test file, so both paths run at
                // once on the shared engine.
                engine.ScanBytes(i % 2 ? zip : TestFileBytes(), &rec);
                found[t] += static_cast<int>(rec.Detections().size());
            }
        });
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(found[t], 150);
}

} // namespace
