// Detection documents from the scan-result handler to a reader of the agent's event
// socket, beside writing the same prebuilt header and XML bytes to the same socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <list>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "cmd_handler_event.h"
#include "kzam_event.h"
#include "kzam_records.h"
#include "qaxd_scan_result.h"

// The bridge frame's parts the handlers link against; the benchmark needs neither.
bool should_execute_ipc_command(const char *) { return true; }
// Stubs: every command is allowed, and no notifications are reported.
int kzam_get_notifications(const char *, std::list<std::string> *) { return 0; }

namespace {

// g_dir is the temporary root, g_listener is the listening socket (-1 until set up), and g_bytes
// counts the bytes the readers drained.
std::string g_dir;
int g_listener = -1;
std::atomic<long long> g_bytes {0};

// The agent's end: accepts every connection and drains it.
void Serve()
{
    // The loop ends when accept fails. Each connection is read on its own detached thread until
    // EOF or error, then closed.
    for (;;) {
        int fd = accept(g_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::thread([fd] {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0)
                g_bytes += n;
            close(fd);
        }).detach();
    }
}

// Registered with atexit. It removes the socket and the diagnostic log, then the folders deepest
// first; rmdir removes only an empty folder, so any other leftover file keeps its folder.
void CleanUp()
{
    std::string sock = g_dir + "/" + KZAM_EVENT_SOCKET_PREFIX + "am";
    unlink(sock.c_str());
    std::string diag = g_dir + "/diag/amEvent.log";
    unlink(diag.c_str());
    rmdir((g_dir + "/diag").c_str());
    rmdir((g_dir + "/work").c_str());
    rmdir(g_dir.c_str());
}

// The g_listener check makes every later call return at once, so both benchmarks share one
// listener and one folder.
void SetUpOnce()
{
    if (g_listener >= 0)
        return;
    char tmpl[] = "/tmp/kz_bench_events.XXXXXX";
    g_dir = mkdtemp(tmpl);
    std::string work = g_dir + "/work";
    mkdir(work.c_str(), 0700);
    // The working directory becomes the work folder for the rest of the process.
    if (chdir(work.c_str()) != 0)
        abort();
    g_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The handler benchmark and BM_PrebuiltBytesToTheSameSocket both use this same path, g_dir
    // plus the prefix plus "am".
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%sam", g_dir.c_str(), KZAM_EVENT_SOCKET_PREFIX);
    if (bind(g_listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(g_listener, 16) != 0)
        abort();
    // The server thread is detached and never joined; it ends only if accept fails.
    std::thread(Serve).detach();
    atexit(CleanUp);
}

// Builds one result with exactly one virus entry (head and tail are the same node, count 1). Its
// strdup'd strings and the calloc'd entry are freed with the result by
// qaxd_event_free_scan_result.
qaxd_scan_result *MakeResult()
{
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    qaxd_vmid_copy(r->uuid, "0000-0000-0000");
    r->profile_type = 1;
    r->request_kind = 1;
    r->target = strdup("/home/user/downloads/archive-2024/setup_installer_x86_64.bin");
    r->config_id = 3;
    r->act_1st = 3;
    r->engine_type = 1;
    strcpy(r->engine_version, "12.500.1004");
    strcpy(r->pattern_version, "18.921.00");
    r->sha1_string = strdup("3395856CE81F2B7382DEE72602F798B642F14140");
    r->process_pid = 4242;
    r->process_image_path = strdup("/usr/bin/wget");
    auto *v = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(qaxd_scan_virus_info)));
    strcpy(v->virus_name, "Eicar_test_file");
    v->major_type = 1;
    v->create_time_ns = 1700000000000000000ull;
    v->modify_time_ns = 1700000000000000000ull;
    r->virus_info.head = r->virus_info.tail = v;
    r->virus_info.count = 1;
    return r;
}

void BM_DocumentsThroughTheHandler(benchmark::State &state)
{
    SetUpOnce();
    // One event is reused for every iteration. Releasing it after the loop frees the result
    // through the payload destructor.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x132000;
    ev->from = 0x232000;
    ev->type = 0x132006;
    ev->payload = MakeResult();
    ev->payload_size = sizeof(qaxd_scan_result);
    ev->payload_destructor = qaxd_event_free_scan_result;
    for (auto _ : state)
        benchmark::DoNotOptimize(handle_am_event(ev));
    qaxd_event_release(ev);
    state.SetItemsProcessed(state.iterations());
}

void BM_PrebuiltBytesToTheSameSocket(benchmark::State &state)
{
    SetUpOnce();
    qaxd_scan_result *r = MakeResult();
    KzaPluginAm::CSqlAmEvent rec;
    KzAm_VmId vm;
    // The record and its XML are built once, outside the timed loop, so each iteration only sends
    // bytes.
    convert_am_event(r, r->virus_info.head, vm, rec);
    std::string xml;
    rec.AppendXML(xml, 0, false);
    qaxd_event_free_scan_result(r);
    KzAmEvtHdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.version = 1;
    hdr.code = 2;
    memcpy(hdr.vm_id, vm, sizeof(vm));
    // data_len gives the body length that follows the header on the socket.
    hdr.data_len = static_cast<uint32_t>(xml.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%sam", g_dir.c_str(), KZAM_EVENT_SOCKET_PREFIX);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        abort();
    for (auto _ : state) {
        // Header and body as two writes, as the command server's sender writes them.
        hdr.seq++;
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; any short send
        // aborts the run.
        if (send(fd, &hdr, sizeof(hdr), MSG_NOSIGNAL) != (ssize_t)sizeof(hdr) ||
            send(fd, xml.data(), xml.size(), MSG_NOSIGNAL) != (ssize_t)xml.size())
            abort();
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    // doc_bytes reports the size of the XML body sent per iteration.
    state.counters["doc_bytes"] = benchmark::Counter((double)xml.size());
}

// Each benchmark runs for at least one second.
BENCHMARK(BM_DocumentsThroughTheHandler)->MinTime(1.0);
BENCHMARK(BM_PrebuiltBytesToTheSameSocket)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
