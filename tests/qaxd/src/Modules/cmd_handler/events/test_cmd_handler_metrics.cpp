// The metrics document's memory figures: /proc readings, maxima that outlive smaller
// readings, failed reads, and concurrent samplers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <thread>
#include <vector>

#include "cmd_handler_metrics.h"
#include "fake_senders.h"
#include "kz_test_env.h"
#include "kzam_bridge.h"
#include "kzam_metrics.h"
#include "qaxd_globals.h"
#include "sol_platform.h"

namespace {

// VmSize of this process as the kernel reports it, read independently.
long VmSizeKb()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmSize:") {
            in >> value;
            break;
        }
        std::getline(in, key);
    }
    return value;
}

std::string Status(long vsz, long rss)
{
    return "Name:\tqaxd\nVmSize:\t" + std::to_string(vsz) + " kB\nVmRSS:\t" + std::to_string(rss) + " kB\n";
}

TEST(CmdHandlerMetrics, MemoryFiguresAndTheirMaxima)
{
    cmd_handler_mem_sample now = cmd_handler_sample_memory();
    // Sizes beyond the document's int saturate (sanitizer builds reserve terabytes).
    long vsz = std::min<long>(VmSizeKb(), INT32_MAX);
    EXPECT_NEAR(vsz, now.vsz_kb, vsz / 100 + 1024); // the heap may move a little in between
    EXPECT_GT(now.rss_kb, 0);
    EXPECT_GE(now.vsz_max_kb, now.vsz_kb);
    const int32_t vsz_max = std::max(now.vsz_max_kb, 900000000);

    std::string path = KzTempDir("metrics") + "/status";
    sol_proc_status_set_path(path.c_str());
    KzWriteFile(path, Status(900000000, 50000));
    cmd_handler_mem_sample a = cmd_handler_sample_memory();
    EXPECT_EQ(900000000, a.vsz_kb);
    EXPECT_EQ(vsz_max, a.vsz_max_kb);
    EXPECT_EQ(50000, a.rss_kb);
    EXPECT_GE(a.rss_max_kb, 50000);

    KzWriteFile(path, Status(800000000, 40000));
    cmd_handler_mem_sample b = cmd_handler_sample_memory();
    EXPECT_EQ(800000000, b.vsz_kb);
    EXPECT_EQ(vsz_max, b.vsz_max_kb);
    EXPECT_EQ(40000, b.rss_kb);
    EXPECT_EQ(a.rss_max_kb, b.rss_max_kb);

    KzWriteFile(path, "VmSize:\tlots\n");
    cmd_handler_mem_sample c = cmd_handler_sample_memory();
    EXPECT_EQ(0, c.vsz_kb);
    EXPECT_EQ(0, c.rss_kb);
    EXPECT_EQ(vsz_max, c.vsz_max_kb);
    sol_proc_status_set_path(nullptr);
}

TEST(CmdHandlerMetrics, ConcurrentSamplersKeepTheLargestReading)
{
    std::string dir = KzTempDir("metrics_mt");
    std::vector<std::thread> threads;
    // The reader's path is process-wide: all threads read one file whose figures only grow,
    // replaced whole while they read.
    std::string path = dir + "/status";
    KzWriteFile(path, Status(1000, 10));
    sol_proc_status_set_path(path.c_str());
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                cmd_handler_mem_sample s = cmd_handler_sample_memory();
                EXPECT_GE(s.vsz_max_kb, s.vsz_kb);
                EXPECT_GE(s.rss_max_kb, s.rss_kb);
            }
        });
    for (int v = 2; v <= 50; ++v) {
        std::string tmp = path + ".new";
        KzWriteFile(tmp, Status(1000 * v, 10 * v));
        rename(tmp.c_str(), path.c_str());
    }
    for (auto &th : threads)
        th.join();
    cmd_handler_mem_sample last = cmd_handler_sample_memory();
    EXPECT_EQ(50000, last.vsz_kb);
    EXPECT_GE(last.vsz_max_kb, 50000);
    sol_proc_status_set_path(nullptr);
}

// Without the dispatcher the record comes back as created: zeroed blocks, no texts; the
// daemon's own figures are still filled. A closed gate gives -1 and leaves the document.
TEST(CmdHandlerMetrics, DocumentWithoutListenersAndAfterStop)
{
    uint32_t saved = qaxd_mem_limit;
    qaxd_mem_limit = 536870912;
    KzaPluginAm::CMetricsEvent doc;
    ASSERT_EQ(0, am_get_metrics(doc));
    const auto &ps = doc.Platform.ProcessStatus;
    EXPECT_EQ(524288, ps.heapMemLimitSizeInKb);
    EXPECT_EQ((int)getpid(), ps.pid);
    EXPECT_FALSE(ps.IsAttributeNull(&ps.virtualMemSizeInKb));
    EXPECT_EQ(3, doc.Platform.IPCStatus.numOfActiveCmdThreads);
    EXPECT_EQ(1, doc.Platform.IPCStatus.numOfActiveCmdThreadsOverTimeout);
    EXPECT_TRUE(doc.Sensor.IsAttributeNull(&doc.Sensor.metricsReport));
    EXPECT_TRUE(doc.IM.IsAttributeNull(&doc.IM.imengine));
    EXPECT_FALSE(doc.IM.IsAttributeNull(&doc.IM.evtPostClose));
    EXPECT_EQ(0, doc.KzspState);
    EXPECT_FALSE(doc.IsAttributeNull(&doc.KzspState));
    EXPECT_TRUE(doc.AC.IsAttributeNull(&doc.AC.evtPreCreateProcessEx));

    FakeSenders::SetGate(false);
    KzaPluginAm::CMetricsEvent refused;
    EXPECT_EQ(-1, am_get_metrics(refused));
    EXPECT_TRUE(refused.Platform.ProcessStatus.IsAttributeNull(&refused.Platform.ProcessStatus.pid));
    EXPECT_TRUE(refused.IsAttributeNull(&refused.KzspState));
    FakeSenders::SetGate(true);
    qaxd_mem_limit = saved;
}

} // namespace
