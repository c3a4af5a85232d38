// The deferred scan queue in a host with the real module manager and a probe as scan
// control: queue rules, workers, sleeps, drops and the metrics words.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "amscan_core.h"
#include "amscan_test_util.h"
#include "deferred_scan.h"
#include "kz_test_env.h"

namespace {

using namespace std::chrono;

// Counts request payloads released through CountingFree; a test sets it to zero before use, and it
// is atomic so any thread that releases an event can bump it.
std::atomic<int> g_freed {0};
// Bumps the counter and then hands the payload to the normal scan-request free, so the payload is
// still released.
void CountingFree(void *request)
{
    g_freed++;
    qaxd_event_free_scan_request(request);
}

// Fills the struct with 0xff bytes first, so any field GetMetrics leaves unwritten reads as all
// ones and fails the equality checks; it also expects GetMetrics to return 0.
EventDispatchRtscanMetrics Metrics(const DeferredScan &ds)
{
    EventDispatchRtscanMetrics m;
    memset(&m, 0xff, sizeof m);
    EXPECT_EQ(0, ds.GetMetrics(&m));
    return m;
}

// Each test starts with a fresh environment and temp folder and a marked journal, so ScansOf sees
// only this test's scans. The log capture is cleared, and the scan cache is flushed before and
// after so an entry from one test cannot turn another's scan into a cache hit.
class DeferredScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AmscanEnv();
        dir = KzTempDir("deferred");
        journal.reset(new Journal(ModuleEnv::Get().journal));
        journal->Mark();
        LogCapture::Clear();
        AmscanCore::FlushScanCache();
    }
    void TearDown() override { AmscanCore::FlushScanCache(); }

    std::string dir;
    std::unique_ptr<Journal> journal;
};

// Zero workers, so nothing is taken out and the three slots only fill. Trace: /a gives 0, a second
// /a gives -2, /b keyed by /open/b gives 0, /open/b gives -2, a plain /b gives 0, and /c meets a
// full queue and gives -3.
TEST_F(DeferredScanTest, QueueRefusesDuplicatesAndFullQueues)
{
    DeferredScan ds(0, 3, 1000, 1000);
    EXPECT_EQ(0, ds.Enqueue(DeferredEvent("/a")));
    qaxd_event_t *dup = DeferredEvent("/a");
    // A refused event is released here by the test; accepted events are left to the queue, which
    // releases them.
    EXPECT_EQ(-2, ds.Enqueue(dup));
    qaxd_event_release(dup);
    // The open path is the key when there is one.
    EXPECT_EQ(0, ds.Enqueue(DeferredEvent("/b", "/open/b")));
    qaxd_event_t *same = DeferredEvent("/open/b");
    EXPECT_EQ(-2, ds.Enqueue(same));
    qaxd_event_release(same);
    // Accepted because the earlier /b entry is keyed by its open path /open/b, not by /b.
    EXPECT_EQ(0, ds.Enqueue(DeferredEvent("/b")));
    qaxd_event_t *full = DeferredEvent("/c");
    EXPECT_EQ(-3, ds.Enqueue(full));
    qaxd_event_release(full);

    // One full drop (/c), two duplicate drops (/a and /open/b), three queued, and nothing sent
    // because there is no worker.
    EventDispatchRtscanMetrics m = Metrics(ds);
    EXPECT_EQ(1u, m.fullDrops);
    EXPECT_EQ(0u, m.memoryDrops);
    EXPECT_EQ(2u, m.duplicateDrops);
    EXPECT_EQ(3u, m.queued);
    EXPECT_EQ(0u, m.scansSent);

    // Taken out, the path is accepted again.
    qaxd_event_t *first = ds.Dequeue();
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("/a", static_cast<qaxd_scan_request *>(first->payload)->target);
    qaxd_event_release(first);
    EXPECT_EQ(0, ds.Enqueue(DeferredEvent("/a")));
    EXPECT_EQ(3u, Metrics(ds).queued);

    // A queue with capacity zero refuses every event with the same -3 it gives a full queue.
    DeferredScan none(0, 0, 1000, 1000);
    qaxd_event_t *ev = DeferredEvent("/a");
    EXPECT_EQ(-3, none.Enqueue(ev));
    qaxd_event_release(ev);
}

// Without workers the events sit in the queue; the destructor releases each through its payload
// destructor, so the count goes from 0 to 3 and no scan is journaled.
TEST_F(DeferredScanTest, WithoutWorkersEventsWaitUntilDeletion)
{
    std::string file = MakeFile(dir, "kept.txt", "content");
    g_freed = 0;
    {
        DeferredScan ds(0, 10, 1000, 1000);
        for (int i = 0; i < 3; i++) {
            // The suffix 0..2 gives each event its own key, so none is refused as a duplicate.
            qaxd_event_t *ev = DeferredEvent(file + std::to_string(i));
            ev->payload_destructor = CountingFree;
            ASSERT_EQ(0, ds.Enqueue(ev));
        }
        EXPECT_EQ(0, g_freed.load());
    }
    EXPECT_EQ(3, g_freed.load());
    EXPECT_TRUE(journal->Find({{"ev", "scan"}}).empty());
}

TEST_F(DeferredScanTest, WorkerScansThroughItsOwnPlugin)
{
    std::string file = MakeFile(dir, "scan me.txt", "deferred bytes");
    DeferredScan ds(1, 10, 2000, 1000);
    ASSERT_EQ(0, ds.Enqueue(DeferredEvent(file)));
    ASSERT_TRUE(WaitFor([&] { return Metrics(ds).scansSent == 1; }));
    std::vector<JournalLine> scans = ScansOf(*journal, file);
    ASSERT_EQ(1u, scans.size());
    // The journal keeps the option word as hex text; of the two bits, only the deferred bit may be
    // set.
    uint32_t option = (uint32_t)strtoul(scans[0]["option"].c_str(), nullptr, 16);
    EXPECT_EQ(QAXD_SCAN_OPT_DEFERRED, option & (QAXD_SCAN_OPT_DEFERRED | QAXD_SCAN_OPT_ASYNC));
    EXPECT_EQ("deferred bytes", scans[0]["data"]);
    EXPECT_EQ(0u, Metrics(ds).queued);
    // Allowed, real-time: now cached under the request's (zero) size and times.
    EXPECT_EQ(1u, AmscanCore::AMScanCacheMap.Size());
}

TEST_F(DeferredScanTest, CacheHitAtDequeueIsNotScanned)
{
    // The key uses size and times 0, matching what the queued request carries, so the worker finds
    // it at dequeue, logs the skip and sends nothing.
    std::string file = MakeFile(dir, "cached.txt", "x");
    AMScanCacheKey key;
    key.GenerateCacheKey(file.c_str(), 0, 0, 0);
    AmscanCore::AMScanCacheMap.AddCacheNode(key, file, AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
    DeferredScan ds(1, 10, 2000, 1000);
    ASSERT_EQ(0, ds.Enqueue(DeferredEvent(file)));
    ASSERT_TRUE(
        WaitFor([&] { return LogCapture::Contains("[AMSCAN] Skip send " + file + " to scan due to cache hit"); }));
    EXPECT_EQ(0u, Metrics(ds).scansSent);
    EXPECT_TRUE(ScansOf(*journal, file).empty());
}

// A missing path, a directory, a FIFO and a symlink to a real file all fail plug-in creation; each
// logs its own line and none is scanned.
TEST_F(DeferredScanTest, UnopenableFilesAreDroppedWithTheirLine)
{
    std::string missing = dir + "/missing";
    std::string folder = dir + "/folder";
    std::string fifo = dir + "/fifo";
    std::string link = dir + "/link";
    KzMakeDirs(folder);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string real = MakeFile(dir, "real", "r");
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    DeferredScan ds(1, 10, 2000, 1000);
    for (const std::string &p : {missing, folder, fifo, link})
        ASSERT_EQ(0, ds.Enqueue(DeferredEvent(p)));
    for (const std::string &p : {missing, folder, fifo, link}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(WaitFor([&] { return LogCapture::Contains("[AMSCAN] Fail to create ioplugin for " + p + "()"); }));
        EXPECT_TRUE(ScansOf(*journal, p).empty());
    }
    EXPECT_EQ(0u, Metrics(ds).scansSent);
}

TEST_F(DeferredScanTest, DeletionWakesSleepersAtOnceStopDoesNot)
{
    // Workers that would sleep for ten minutes: the destructor must not wait for that.
    auto start = steady_clock::now();
    {
        // 600ull*1000*1000 is the ten minutes the comment above speaks of; after their one scan
        // the three workers go back to that sleep, and the block is bounded at 60 s.
        DeferredScan ds(3, 10, 600ull * 1000 * 1000, 600ull * 1000 * 1000);
        std::string file = MakeFile(dir, "one", "1");
        ds.Enqueue(DeferredEvent(file));
        // WaitFor's result is ignored; the block only measures how long the deletion takes.
        WaitFor([&] { return Metrics(ds).scansSent == 1; });
    }
    EXPECT_LT(steady_clock::now() - start, seconds(60));

    // Stop alone: the workers end after their sleep and take nothing more.
    DeferredScan ds(1, 10, 50 * 1000, 1000);
    ds.StopDeferScan();
    EXPECT_FALSE(ds.IsEnable());
    std::string late = MakeFile(dir, "late", "l");
    ASSERT_EQ(0, ds.Enqueue(DeferredEvent(late)));
    // A sleeping worker would see it within the pause interval; a stopped one never does.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(ScansOf(*journal, late).empty());
    EXPECT_EQ(1u, Metrics(ds).queued);
}

} // namespace
