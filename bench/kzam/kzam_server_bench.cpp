// The command server under 1 to 32 agents: requests per second and p50/p99 latency for a
// no-op request (23), a status document (7) and a VM policy push (2), beside a raw
// Unix-socket echo server with the same framing (68-byte header and body in, 12-byte header
// out) measured in the same run.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "kzam_bridge.h"

namespace {

// Loops until exactly n bytes arrive, retrying on EINTR. An error or end of stream part way
// through returns false.
bool ReadAll(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The send-side twin of ReadAll. MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE.
bool WriteAll(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The path is relative to the working directory. On failure the socket is closed and -1 is
// returned.
int Connect(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Env {
    Env()
    {
        // The initializer is never deleted, so wx stays set up for the whole process. Logging is
        // switched off to keep output out of the timings.
        new wxInitializer();
        wxLog::EnableLogging(false);
        char tmpl[] = "/tmp/kzam_bench.XXXXXX";
        root = mkdtemp(tmpl);
        // guests/vm-1 is named after the vm_id that every request carries.
        for (const char *d : {"/am", "/guests", "/guests/vm-1", "/diag"})
            mkdir((root + d).c_str(), 0700);
        if (chdir((root + "/am").c_str()) != 0)
            abort();
        // The server runs on its own thread. Polling every millisecond until its socket file
        // exists stops the first client from connecting too early.
        server = std::thread([] { am_cmd_handler(); });
        while (access(KZAM_CMD_SOCKET_NAME, F_OK) != 0)
            usleep(1000);
        StartEcho();
    }
    ~Env()
    {
        // The stop flag is set before the join so that the handler loop can return.
        kzam_stop_flag_set(1);
        server.join();
        // The root comes from mkdtemp, so quoting it in single quotes is enough for the shell.
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            perror("cleanup");
    }
    // The baseline: same framing, no dispatch.
    void StartEcho()
    {
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, "echo_socket", sizeof a.sun_path - 1);
        unlink("echo_socket");
        if (bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(l, 64) != 0)
            abort();
        std::thread([l] {
            for (;;) {
                int fd = accept(l, nullptr, nullptr);
                if (fd < 0)
                    continue;
                std::thread([fd] {
                    KzAmRqHdr h;
                    std::vector<char> body;
                    // Each request header is followed by data_len body bytes. The reply echoes seq
                    // with both other fields zero, so the client reads no body. Any failed read or
                    // write ends the connection.
                    while (ReadAll(fd, &h, sizeof h)) {
                        body.resize(h.data_len);
                        if (h.data_len && !ReadAll(fd, body.data(), h.data_len))
                            break;
                        KzAmRspHdr r = {h.seq, 0, 0};
                        if (!WriteAll(fd, &r, sizeof r))
                            break;
                    }
                    close(fd);
                }).detach();
            }
        }).detach();
    }
    std::string root;
    std::thread server;
};

Env &env()
{
    static Env *e = new Env();
    return *e;
}

// Each client thread opens its own connection and sends perClient requests one after another,
// waiting for every reply. A sample spans writing the header and body through reading the whole
// reply.
void Run(benchmark::State &state, const char *path, uint32_t code, const std::string &body, int perClient = 1000)
{
    env();
    int clients = static_cast<int>(state.range(0));
    std::vector<double> lat;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> per(clients);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int c = 0; c < clients; ++c) {
            th.emplace_back([&, c] {
                int fd = Connect(path);
                // A client that cannot connect contributes no samples.
                if (fd < 0)
                    return;
                std::string rsp;
                for (int i = 0; i < perClient; ++i) {
                    KzAmRqHdr h;
                    memset(&h, 0, sizeof h);
                    h.seq = static_cast<uint32_t>(i);
                    h.code = code;
                    strcpy(h.vm_id, "vm-1");
                    h.data_len = static_cast<uint32_t>(body.size());
                    auto s = std::chrono::steady_clock::now();
                    KzAmRspHdr r;
                    if (!WriteAll(fd, &h, sizeof h) || !WriteAll(fd, body.data(), body.size()) ||
                        !ReadAll(fd, &r, sizeof r))
                        break;
                    // A body is read only for a zero result with a non-zero length.
                    if (r.result == 0 && r.data_len) {
                        rsp.resize(r.data_len);
                        if (!ReadAll(fd, &rsp[0], r.data_len))
                            break;
                    }
                    per[c].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
                }
                close(fd);
            });
        }
        for (auto &t : th)
            t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto &v : per)
            lat.insert(lat.end(), v.begin(), v.end());
    }
    std::sort(lat.begin(), lat.end());
    // Without samples there is no percentile to index, so the run is marked as failed instead.
    if (lat.empty()) {
        state.SkipWithError("no request completed");
        return;
    }
    // For example, 16 clients × 1000 requests in 2 s gives 8000 requests per second. p99 is then
    // sample 15,840 of 16,000.
    state.counters["req_per_s"] = static_cast<double>(lat.size()) / seconds;
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

// Same code and empty body as BM_NoOp, but against the echo server. The difference between the two
// is the server's own dispatch.
void BM_RawEcho(benchmark::State &s) { Run(s, "echo_socket", 23, ""); }
void BM_NoOp(benchmark::State &s) { Run(s, KZAM_CMD_SOCKET_NAME, 23, ""); }
void BM_StatusDocument(benchmark::State &s) { Run(s, KZAM_CMD_SOCKET_NAME, 7, ""); }
// Sends the same body and count (20 per client) as BM_PolicyPush, so only the server side differs.
void BM_RawEchoPolicySize(benchmark::State &s)
{
    Run(s, "echo_socket", 2,
        "<AmSecurityConfig tenantId=\"1\"><AntiMalwares><AntiMalware id=\"1\" scanAction=\"2\"/>"
        "</AntiMalwares></AmSecurityConfig>",
        20);
}
void BM_PolicyPush(benchmark::State &s)
{
    Run(s, KZAM_CMD_SOCKET_NAME, 2,
        "<AmSecurityConfig tenantId=\"1\"><AntiMalwares><AntiMalware id=\"1\" scanAction=\"2\"/>"
        "</AntiMalwares></AmSecurityConfig>",
        20); // each push is stored and synced: few per client
}

// Clients 1, 4, 16 and 32, one iteration each, timed in real time.
#define CLIENTS ->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_RawEcho) CLIENTS;
BENCHMARK(BM_NoOp) CLIENTS;
BENCHMARK(BM_StatusDocument) CLIENTS;
BENCHMARK(BM_RawEchoPolicySize) CLIENTS;
BENCHMARK(BM_PolicyPush) CLIENTS;

} // namespace

BENCHMARK_MAIN();
