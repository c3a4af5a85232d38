// One request 22 round trip over the command socket (the real dispatcher and bridge in this
// process, a listener filling every block), beside one run of the "ps | grep | awk"
// pipeline that the memory figures once came from, measured in the same run.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "events_util.h"
#include "kz_test_env.h"
#include "kzam_proto.h"
#include "module_env.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"

namespace {

std::string g_socket;

bool ReadAll(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SetUpOnce()
{
    if (!g_socket.empty())
        return;
    std::string root = KzTestRoot();
    std::string work = KzTempDir("metrics_bench");
    if (chdir(work.c_str()) != 0)
        abort();
    for (const char *lib : {"libkzam.so", "libkza_core.so", "libqaxd_healthcheck.so"})
        KzWriteFile(root + "/opt/kz_agent/lib/" + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
    if (!StartTestModules({
            {"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
            {"CORE", KzAgentPath("lib/qaxd_cmdhandler.so"), "qaxd_cmdhandler.so", 0x132000, ""},
            {"CORE", KzToolPath("fakemod.so"), "fake_fill_0x777000.so", 0x777000,
             "register=119010:2:0:0,metrics_fill=texts"},
        }))
        abort();
    // State ready: the bridge starts its command thread, which serves the socket here.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x132000;
    ev->from = 0x100400;
    ev->type = QAXD_EVENT_DISPATCHER_STATE_READY;
    ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    qaxd_event_release(ev);
    g_socket = work + "/" + KZAM_CMD_SOCKET_NAME;
    if (!WaitFor([] { return access(g_socket.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
        abort();
}

void BM_Request22RoundTrip(benchmark::State &state)
{
    SetUpOnce();
    size_t bytes = 0;
    for (auto _ : state) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", g_socket.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            abort();
        KzAmRqHdr rq;
        memset(&rq, 0, sizeof(rq));
        rq.version = 1;
        rq.seq = 1;
        rq.code = KzAmRqHdr::GET_METRICS;
        KzAmRspHdr rsp;
        if (write(fd, &rq, sizeof(rq)) != (ssize_t)sizeof(rq) || !ReadAll(fd, &rsp, sizeof(rsp)) || rsp.result != 0)
            abort();
        std::string body(rsp.data_len, '\0');
        if (!ReadAll(fd, &body[0], body.size()))
            abort();
        bytes = body.size();
        close(fd);
    }
    state.counters["doc_bytes"] = benchmark::Counter((double)bytes);
}

void BM_PsPipelineOnce(benchmark::State &state)
{
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "ps -ef -o pid -o vsz -o rss | grep '^ %d' | awk '{print $2\" \"$3}'", (int)getpid());
    // Three programs started and waited for; here procps pads the pid column, so the grep
    // usually finds no line at all: the cost is the same either way.
    long lines = 0;
    for (auto _ : state) {
        FILE *p = popen(cmd, "r");
        if (!p) {
            state.SkipWithError("popen failed");
            break;
        }
        char line[512];
        if (fgets(line, sizeof(line), p))
            ++lines;
        pclose(p);
    }
    state.counters["lines_read"] = benchmark::Counter((double)lines, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Request22RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PsPipelineOnce)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_socket.empty())
        StopTestModules();
    return 0;
}
