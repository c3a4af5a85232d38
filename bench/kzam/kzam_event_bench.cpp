// The event channel from 1, 4 and 16 threads: events per second and p50/p99 latency of a
// text event and of an AntiMalwareEvent record, beside raw writes of the same bytes (header
// and body under one mutex) on a Unix socket to the same kind of draining reader, in the
// same run.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kzam_event.h"
#include "kzam_records.h"

namespace {

const int kPerThread = 2000;

int Listen(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The memset above leaves the last byte of sun_path zero, so a path cut short here still ends
    // in a NUL.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A leftover socket file at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        abort();
    return fd;
}

// Accepts and drains every connection.
void Drain(int l)
{
    // The accepting thread is detached and loops forever. A failed accept is simply retried.
    std::thread([l] {
        for (;;) {
            int fd = accept(l, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Each connection gets its own detached reader that throws the bytes away until the
            // peer closes or recv fails. Without a reader, senders would block once the socket
            // buffer filled.
            std::thread([fd] {
                char buf[65536];
                while (recv(fd, buf, sizeof buf, 0) > 0) {}
                close(fd);
            }).detach();
        }
    }).detach();
}

// Makes a temporary tree with am and diag under one root and moves into root/am, so that the "../"
// socket paths below are created in the root itself.
struct Env {
    Env()
    {
        char tmpl[] = "/tmp/kzam_evbench.XXXXXX";
        std::string root = mkdtemp(tmpl);
        mkdir((root + "/am").c_str(), 0700);
        mkdir((root + "/diag").c_str(), 0700);
        if (chdir((root + "/am").c_str()) != 0)
            abort();
        Drain(Listen("../" KZAM_EVENT_SOCKET_PREFIX "am"));
        Drain(Listen("../raw_socket"));
        // One connection is shared by every thread of the raw benchmarks. rawMutex keeps each
        // header and body together on it.
        raw = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "../raw_socket");
        if (connect(raw, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
            abort();
        record.malwareName = "Eicar_test_file";
        record.infectedFilePath = "/home/user/Downloads/eicar.com";
        record.fileSHA1 = "3395856ce81f2b7382dee72602f798b642f14140";
        record.scanType = 1;
        record.detectionTime = 1709647629;
        record.virusMajorType = 1;
        // Marks each of the six members set above as not null.
        for (const void *m : {(const void *)&record.malwareName, (const void *)&record.infectedFilePath,
                              (const void *)&record.fileSHA1, (const void *)&record.scanType,
                              (const void *)&record.detectionTime, (const void *)&record.virusMajorType})
            record.SetAttributeNull(m, false);
        // recordXml is the record's serialised text. BM_RawRecordBytes sends it as the body, so
        // the raw baseline carries the same bytes as the record.
        record.AppendXML(recordXml, 0, false);
    }
    int raw = -1;
    std::mutex rawMutex;
    KzaPluginAm::CSqlAmEvent record;
    std::string recordXml;
};

Env &env()
{
    // Built once on first use and never destroyed, so the detached threads and the raw socket stay
    // valid until the process exits.
    static Env *e = new Env();
    return *e;
}

const std::string kText = "9001|vm-1|Scan started|2|manual";

// Frames the body with a zeroed header carrying version 1, code 1, vm_id "vm-1" and the body
// length. The lock is held across both sends so that frames from different threads never
// interleave. Any short or failed send aborts, and MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
void RawSend(const std::string &body)
{
    Env &e = env();
    KzAmEvtHdr h;
    memset(&h, 0, sizeof h);
    h.version = 1;
    h.code = 1;
    strcpy(h.vm_id, "vm-1");
    h.data_len = static_cast<uint32_t>(body.size());
    std::lock_guard<std::mutex> lock(e.rawMutex);
    if (send(e.raw, &h, sizeof h, MSG_NOSIGNAL) != sizeof h ||
        send(e.raw, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size()))
        abort();
}

template <typename F>
void Run(benchmark::State &state, F send)
{
    // Setup runs here, before any sender thread exists, so it is neither timed nor raced.
    env();
    int threads = static_cast<int>(state.range(0));
    std::vector<double> lat;
    double secs = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> per(threads);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int t = 0; t < threads; ++t)
            th.emplace_back([&, t] {
                per[t].reserve(kPerThread);
                for (int i = 0; i < kPerThread; ++i) {
                    auto s = std::chrono::steady_clock::now();
                    send();
                    // Records the time of one send() call in microseconds.
                    per[t].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
                }
            });
        for (auto &x : th)
            x.join();
        // The wall time covers thread start and join as well as the sends.
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto &v : per)
            lat.insert(lat.end(), v.begin(), v.end());
    }
    std::sort(lat.begin(), lat.end());
    // For example, 4 threads × 2000 events finishing in 0.5 s gives 16,000 events per second.
    state.counters["events_per_s"] = static_cast<double>(lat.size()) / secs;
    // The samples are sorted, so with 8000 of them p50 is index 4000 and p99 is index 7920.
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

KzAm_VmId g_vm = "vm-1";

void BM_RawText(benchmark::State &s)
{
    Run(s, [] { RawSend(kText); });
}
void BM_TextEvent(benchmark::State &s)
{
    Run(s, [] {
        // Zero or a negative return counts as failure and aborts the run.
        if (kzam_agentEvent(g_vm, kText, "am") <= 0)
            abort();
    });
}
void BM_RawRecordBytes(benchmark::State &s)
{
    Run(s, [] { RawSend(env().recordXml); });
}
void BM_AntiMalwareEvent(benchmark::State &s)
{
    Run(s, [] {
        // The copy is made inside the timed call, so its cost is part of each sample.
        KzaPluginAm::CSqlAmEvent copy(env().record); // the bridge builds one record per detection
        if (kzam_amEvent(g_vm, copy) <= 0)
            abort();
    });
}

// Every benchmark runs once at 1, 4 and 16 threads. Real time is used because the work happens on
// spawned threads rather than the benchmark's own.
#define THREADS ->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_RawText) THREADS;
BENCHMARK(BM_TextEvent) THREADS;
BENCHMARK(BM_RawRecordBytes) THREADS;
BENCHMARK(BM_AntiMalwareEvent) THREADS;

} // namespace

BENCHMARK_MAIN();
