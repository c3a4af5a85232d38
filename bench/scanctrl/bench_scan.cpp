// Files through scan control as the per-file scan service sends them (0x47d00c with the
// file's plug-in and a dispatch result), from 1 and 8 threads over page-cached files,
// beside a plain read of the same files and a read with memmem of one signature, all in
// the same run. The ratio of scans to plain reads is the figure that matters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kz_test_env.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "scanctrl_module_util.h"

namespace {

const int kFiles = 4000;
const size_t kSize = 16 * 1024;
const char kSignature[] = "EVILSIGNATURE";

struct Corpus {
    std::vector<std::string> paths;
    Corpus()
    {
        qaxd_log_mask = 0x7; // the scan path's lines are not part of the figure
        SctrlEnv::Get();
        SendGlobal(Global(1));
        qaxd_am_config *c = qaxd_event_new_am_config();
        c->active_action_enable = 0;
        SendVm(VmConfig("0000-0000-0000", {c}, 0));
        qaxd_log_mask = 0x7;
        std::string dir = KzTempDir("bench-corpus");
        std::string content(kSize, 'x');
        for (size_t i = 0; i < kSize; i += 64)
            content[i] = '\n';
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back(dir + "/f" + std::to_string(i) + ".dat");
            KzWriteFile(paths.back(), content);
        }
        for (const auto &p : paths) { // into the page cache
            std::string warm = KzReadFile(p);
            benchmark::DoNotOptimize(warm);
        }
    }
};

Corpus &corpus()
{
    static Corpus c;
    return c;
}

std::atomic<unsigned> g_next {0};

const std::string &NextPath()
{
    const auto &paths = corpus().paths;
    return paths[g_next.fetch_add(1, std::memory_order_relaxed) % paths.size()];
}

size_t ReadFile(const std::string &path, std::vector<char> &buf, bool search)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += (size_t)n;
        if (search)
            benchmark::DoNotOptimize(memmem(buf.data(), (size_t)n, kSignature, sizeof(kSignature) - 1));
    }
    close(fd);
    return total;
}

void BM_PlainRead(benchmark::State &state)
{
    corpus();
    std::vector<char> buf(64 * 1024);
    size_t bytes = 0;
    for (auto _ : state)
        bytes += ReadFile(NextPath(), buf, false);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_ReadMemmem(benchmark::State &state)
{
    corpus();
    std::vector<char> buf(64 * 1024);
    size_t bytes = 0;
    for (auto _ : state)
        bytes += ReadFile(NextPath(), buf, true);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_ScanctrlScan(benchmark::State &state)
{
    corpus();
    size_t bytes = 0;
    int bad = 0;
    for (auto _ : state) {
        ScanOut out = Scan({NextPath()});
        bad += out.action != 1;
        bytes += kSize;
    }
    if (bad)
        state.SkipWithError("a scan did not pass as clean");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
}

BENCHMARK(BM_PlainRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadMemmem)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScanctrlScan)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    setenv("NOVK_STANDIN_JOURNAL", "", 1); // the engine's journal is not part of the figure
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    qaxd_log_mask = 0;
    g_log_set_default_handler(g_log_default_handler, nullptr);
    return 0;
}
