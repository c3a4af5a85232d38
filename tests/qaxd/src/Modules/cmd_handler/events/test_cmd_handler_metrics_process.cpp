// Request 22 through the real qaxd (-n) with the real dispatcher and bridge: a fake listener
// fills every field of the metrics record from its offset, and an independent checker
// (metrics_check.py) confirms that each attribute holds the value of its own field; the
// daemon's own figures (process status, thread pools by mode, command threads) are read
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <signal.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "bridge_daemon.h"
#include "events_util.h"
#include "kz_test_env.h"

namespace {

// Starts a qaxd whose only core module is the fake metrics listener. The fill mode is appended to
// that module's spec string and chooses how the listener fills the record: "texts", "notexts" or
// "unterminated". Any extra args, such as "-f" and an ini path, go to the daemon's command line.
struct MetricsDaemon : BridgeDaemon {
    MetricsDaemon(const std::string &name, const std::string &fill, const std::vector<std::string> &args = {})
        : BridgeDaemon(name, {{"CORE:fake_metrics_0x777000.so:777000:register=119010:2:0:0,metrics_fill=" + fill},
                              {"fake_metrics_0x777000"},
                              {},
                              {},
                              args})
    {}
    // Request 22; the document's path, or "" when the request failed.
    std::string Metrics(const std::string &stem)
    {
        // The document goes under the agent root, named after the stem. Repeated requests with one
        // stem, as in the IPC test's lambda, overwrite the same file.
        std::string path = agent.root + "/" + stem + ".xml";
        // Request 22 asks for the metrics document and "-o" names the file it is written to.
        AmctlReply r = Request({"-c", "22", "-o", path});
        EXPECT_EQ(0, r.result);
        // A failed request yields an empty path, so callers stop at ASSERT_FALSE(path.empty())
        // instead of trying to parse a file that was never written.
        return r.result == 0 ? path : std::string();
    }
};

// "N passed, 0 failed" of the checker, or its complaints.
std::string Check(const std::string &doc, const std::string &mode)
{
    // The checker is given the document and the same fill mode as the listener, so it knows which
    // values to expect.
    ToolRun run = RunTool(
        {"/usr/bin/python3", KzSourcePath("tests/qaxd/src/Modules/cmd_handler/events/metrics_check.py"), doc, mode});
    // A zero exit becomes "ok", so EXPECT_EQ("ok", ...) prints the checker's own output whenever
    // it fails.
    return run.status == 0 ? std::string("ok") : run.out + run.err;
}

// Walks a slash-separated path from the root, taking the first child element with each name. For
// "Platform/ProcessStatus", the first pass finds the slash at 8, takes "Platform" and moves start
// to 9; the second pass finds no slash, takes "ProcessStatus" and sets start to the path length.
// It returns null as soon as one step is missing.
const tinyxml2::XMLElement *Find(const tinyxml2::XMLDocument &doc, const std::string &path)
{
    const tinyxml2::XMLElement *e = doc.RootElement();
    size_t start = 0;
    while (e && start < path.size()) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        e = e->FirstChildElement(name.c_str());
        start = slash == std::string::npos ? path.size() : slash + 1;
    }
    return e;
}

// The attribute's text, "(absent)" without it, "(no element)" without the element.
std::string Attr(const tinyxml2::XMLDocument &doc, const std::string &path, const char *name)
{
    // An empty path means the attribute sits on the root element itself, as KzspState and the time
    // figures do.
    const tinyxml2::XMLElement *e = path.empty() ? doc.RootElement() : Find(doc, path);
    if (!e)
        return "(no element)";
    const char *v = e->Attribute(name);
    return v ? v : "(absent)";
}

// Reads the daemon's status rather than this process's. Each line's first token is compared with
// key plus ":", and the rest of a non-matching line is skipped. It returns the kB figure, or -1
// when the key is missing or the file can't be read.
long StatusKb(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    long v = -1;
    while (in >> k) {
        if (k == key + ":") {
            in >> v;
            break;
        }
        std::getline(in, k);
    }
    return v;
}

TEST(MetricsProcess, EveryBlockLandsInItsOwnAttributes)
{
    MetricsDaemon d("metrics_texts", "texts");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    std::string path = d.Metrics("doc");
    ASSERT_FALSE(path.empty());
    // Sizes beyond the document's int saturate (sanitizer builds reserve terabytes).
    long vsz = std::min<long>(StatusKb(d.pid, "VmSize"), INT32_MAX);
    EXPECT_EQ("ok", Check(path, "texts"));

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile(path.c_str()));
    const std::string ps = "Platform/ProcessStatus";
    EXPECT_EQ(std::to_string(d.pid), Attr(doc, ps, "pid"));
    EXPECT_EQ(std::to_string(getpid()), Attr(doc, ps, "ppid"));
    EXPECT_EQ("524288", Attr(doc, ps, "heapMemLimitSizeInKb")); // the default limit, 536,870,912 bytes
    // These six process-status figures are expected to be written as zero, not left out.
    for (const char *zero : {"threads", "heapMemAllocatedSizeInKb", "heapMemAllocatedMaxSizeInKb",
                             "heapMemAllocatedInUsedSizeInKb", "heapMemFreedSizeInKb", "outOfMemRestartCount"})
        EXPECT_EQ("0", Attr(doc, ps, zero)) << zero;
    long got_vsz = std::stol(Attr(doc, ps, "virtualMemSizeInKb"));
    // The tolerance is 5% plus 4096 kB, because the daemon's size is read after the request. For
    // example, a vsz of 200000 gives a band of 14000 kB.
    EXPECT_NEAR(vsz, got_vsz, vsz / 20 + 4096);
    EXPECT_GE(std::stol(Attr(doc, ps, "virtualMemMaxSizeInKb")), got_vsz);
    EXPECT_GT(std::stol(Attr(doc, ps, "physicalMemSizeInKb")), 0);
    EXPECT_GE(std::stol(Attr(doc, ps, "physicalMemMaxSizeInKb")), std::stol(Attr(doc, ps, "physicalMemSizeInKb")));
    // This attribute is left out of the document entirely, unlike the zeroed figures above.
    EXPECT_EQ("(absent)", Attr(doc, ps, "fdLeaksRestartCount"));

    EXPECT_EQ("0", Attr(doc, "", "KzspState"));
    long long start = std::stoll(Attr(doc, "", "startTimeInUs"));
    long long now = std::stoll(Attr(doc, "", "currentTimeInUs"));
    EXPECT_GT(start, 0);
    EXPECT_GE(now, start);
    // Elapsed time is the whole seconds in the microsecond difference, so 2,500,000 us gives "2".
    EXPECT_EQ(std::to_string((now - start) / 1000000), Attr(doc, "", "elapsedTimeInSec"));

    const std::string tp = "Platform/ThreadPoolEvent";
    // The default mode is 1. Its three pools report bounds, and the three pools used only in mode
    // 2 have no bound attributes.
    EXPECT_EQ("1", Attr(doc, tp, "mode"));
    EXPECT_EQ("5000", Attr(doc, tp, "maxConcurrentEventCount"));
    struct Pool {
        const char *name, *min, *max;
    } pools[] = {{"syncThreadPool", "8", "64"},
                 {"asyncThreadPool", "8", "32"},
                 {"singleThreadPool", "1", "1"},
                 {"syncProcessThreadPool", "(absent)", "(absent)"},
                 {"syncFileThreadPool", "(absent)", "(absent)"},
                 {"asyncCommonThreadPool", "(absent)", "(absent)"}};
    for (const Pool &p : pools) {
        EXPECT_EQ(p.min, Attr(doc, tp + "/" + p.name, "minAllowedThreads")) << p.name;
        EXPECT_EQ(p.max, Attr(doc, tp + "/" + p.name, "maxAllowedThreads")) << p.name;
    }
    // The single-thread pool reports one running thread.
    EXPECT_EQ("1", Attr(doc, tp + "/singleThreadPool", "currentThreads"));
}

TEST(MetricsProcess, NullTextsLeaveTheirAttributesAbsent)
{
    MetricsDaemon d("metrics_notexts", "notexts");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    std::string path = d.Metrics("doc");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ("ok", Check(path, "notexts"));
    // With null texts the daemon also logs that no sensor metrics exist.
    EXPECT_TRUE(WaitForLine(d.agent.LogFile(), "No Sensor Metrics"));
}

TEST(MetricsProcess, InlineTextsAreReadWithinTheirArrays)
{
    MetricsDaemon d("metrics_unterminated", "unterminated");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    std::string path = d.Metrics("doc");
    ASSERT_FALSE(path.empty());
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile(path.c_str()));
    // The listener fills these texts with no terminator. The expected value is exactly the array
    // length (32 or 256 bytes), so the read stops at the end of the array.
    EXPECT_EQ(std::string(32, 'u'), Attr(doc, "MetaInv", "engineVersion"));
    EXPECT_EQ(std::string(32, 'u'), Attr(doc, "MetaInv", "processTableVersion"));
    EXPECT_EQ(std::string(256, 'u'), Attr(doc, "AM/scanConfiguration/realtimeScan", "scanSchedule"));
    EXPECT_EQ("1232", Attr(doc, "MetaInv", "numOfCacheQuery")); // the field after the text
}

// The ini switches to mode 2 and sizes its three pools to 3, 4 and 5. Each of those pools reports
// its count as min, max and current. The mode-1 sync and async pools lose their attributes, while
// the single pool still reports 1.
TEST(MetricsProcess, FixedPoolsInModeTwo)
{
    std::string ini = KzTempDir("metrics_ini") + "/qaxd.ini";
    KzWriteFile(ini, "main=qaxd_thread_pool_mode=2,qaxd_sync_process_tp_cnt=3,qaxd_sync_file_tp_cnt=4,"
                     "qaxd_async_common_tp_cnt=5\n");
    MetricsDaemon d("metrics_mode2", "texts", {"-f", ini});
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    std::string path = d.Metrics("doc");
    ASSERT_FALSE(path.empty());
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile(path.c_str()));
    const std::string tp = "Platform/ThreadPoolEvent";
    EXPECT_EQ("2", Attr(doc, tp, "mode"));
    struct Pool {
        const char *name, *bound;
    } pools[] = {{"syncThreadPool", "(absent)"}, {"asyncThreadPool", "(absent)"}, {"singleThreadPool", "1"},
                 {"syncProcessThreadPool", "3"}, {"syncFileThreadPool", "4"},     {"asyncCommonThreadPool", "5"}};
    for (const Pool &p : pools) {
        EXPECT_EQ(p.bound, Attr(doc, tp + "/" + p.name, "minAllowedThreads")) << p.name;
        EXPECT_EQ(p.bound, Attr(doc, tp + "/" + p.name, "maxAllowedThreads")) << p.name;
        EXPECT_EQ(p.bound, Attr(doc, tp + "/" + p.name, "currentThreads")) << p.name;
    }
}

TEST(MetricsProcess, CommandThreadsCountAnOpenConnection)
{
    MetricsDaemon d("metrics_ipc", "texts");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    // A failed request or an unreadable document counts as -1, which never equals an expected
    // count, so WaitFor keeps polling.
    auto threads = [&] {
        tinyxml2::XMLDocument doc;
        std::string path = d.Metrics("ipc");
        if (path.empty() || doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
            return -1;
        return std::stoi(Attr(doc, "Platform/IPCStatus", "numOfActiveCmdThreads"));
    };
    int alone = threads();
    // The metrics request's own connection already counts as one command thread.
    ASSERT_GE(alone, 1); // the request's own connection
    RunningTool held = StartTool({KzToolPath("amctl"), "-s", d.socket, "-c", "10", "-H", "60000"});
    // The held amctl's output containing "seq=" shows its connection reached the daemon and is
    // open.
    ASSERT_TRUE(WaitFor([&] {
        return access((held.base + ".out").c_str(), F_OK) == 0 &&
               KzReadFile(held.base + ".out").find("seq=") != std::string::npos;
    }));
    // The thread of the previous request may still be ending: wait for the count to settle.
    EXPECT_TRUE(WaitFor([&] { return threads() == alone + 1; }));
    // Terminating the holder closes its connection, so the count should fall back to the lone
    // value.
    kill(held.pid, SIGTERM);
    FinishTool(held);
    EXPECT_TRUE(WaitFor([&] { return threads() == alone; }));
}

} // namespace
