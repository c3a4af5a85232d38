// The on-demand scan benchmark's measured runs, one per process (each sets up its own
// modules through the module manager in a private agent root):
//   ods_run walk ROOT   a plain descriptor walk of ROOT, then the executor's walk of ROOT
//                       with an allow-only listener (8 workers)
//   ods_run scan ROOT [DETECTIONS]
//                       a manual scan of ROOT (0x232001 to the stopped report and, when
//                       given, that many detection reports) through the
//                       dispatcher, scan control on the engine stand-in reading every
//                       byte, the per-file scan service, the executor and the scheduler
// Each prints "NAME files=F bytes=B seconds=S [detections=D]".
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "events_util.h"
#include "kz_test_env.h"
#include "pipeline_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_global_config.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_ods_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t0, as a double.
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Recursive count of regular files and their sizes; it takes dir_fd, which closedir closes along
// with the DIR, or which is closed directly when fdopendir fails.
void PlainWalk(int dir_fd, uint64_t &files, uint64_t &bytes)
{
    DIR *dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return;
    }
    while (struct dirent *e = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a symbolic link is seen as a link, so it is neither counted as
        // a file nor entered as a directory.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            ++files;
            bytes += (uint64_t)st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW keeps a link at this name from being followed; subdirectories that cannot
            // be opened are skipped.
            int fd = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                PlainWalk(fd, files, bytes);
        }
    }
    closedir(dir);
}

void Quiet()
{
    // Default levels only: the per-file debug lines would measure the logging.
    qaxd_log_mask = 0x1f;
}

int Walk(const std::string &root)
{
    uint64_t files = 0, bytes = 0;
    auto t0 = Clock::now();
    // If ROOT cannot be opened, fdopendir receives -1 and fails, and the walk reports zero files.
    PlainWalk(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), files, bytes);
    printf("walk files=%llu bytes=%llu seconds=%.3f\n", (unsigned long long)files, (unsigned long long)bytes,
           Since(t0));
    fflush(stdout);

    std::string kz = KzTestRoot();
    // An empty mount table inside the private root, named to the modules through KZ_MNTTAB.
    KzWriteFile(kz + "/mnttab", "");
    setenv("KZ_MNTTAB", (kz + "/mnttab").c_str(), 1);
    const ModuleEnv &env = ModuleEnv::SetUp({
        {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
        {"CORE", "libqaxd_kza_rtscan", QAXD_EVENT_RTSCAN, 0, ""},
        {"CORE", "od_listener", QAXD_EVENT_AMSCAN, 0, "register=119005:2:0:0,act=1,scan_rc=1,journal_events=0"},
        {"CORE", "od_sched", QAXD_EVENT_MANUALSCAN, 0, ""},
    });
    // Overwrites the environment's copies of these two modules with the agent's built libraries,
    // made executable.
    for (const char *mod : {"qaxd_evdispatcher", "libqaxd_kza_rtscan"})
        KzWriteFile(env.ModulePath(mod), KzReadFile(KzAgentPath(std::string("lib/") + mod + ".so")), 0755);
    KzMakeDirs(kz + "/var/opt/kz_agent/guests");
    std::vector<std::string> none;
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    Quiet();
    // Multi-threaded scanning with 8 workers, sent synchronously to the dispatcher; the payload
    // pointer is cleared before release because cfg lives on this stack frame.
    qaxd_global_config cfg {};
    cfg.multi_thread_scan = 1;
    cfg.multi_thread_scan_count = 8;
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_EVENT_MGMT;
    ev->type = QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG;
    ev->payload = &cfg;
    ev->payload_size = sizeof(cfg);
    send_qaxd_event_sync(ev);
    ev->payload = nullptr;
    qaxd_event_release(ev);

    Journal journal(env.journal);
    journal.Mark();
    // Allocated with calloc and handed to the event together with qaxd_event_free_ods_cmd as its
    // destructor; target_dir is a strdup copy of ROOT.
    auto *cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    strcpy(cmd->uuid, "0000-0000-0000");
    cmd->profile_type = 2;
    cmd->target_dir = strdup(root.c_str());
    t0 = Clock::now();
    ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_RTSCAN;
    ev->from = QAXD_EVENT_MANUALSCAN;
    ev->type = QAXD_EVENT_COMMON_START_ODS;
    ev->payload = cmd;
    ev->payload_size = sizeof(*cmd);
    ev->payload_destructor = qaxd_event_free_ods_cmd;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    // Polls the journal for the received scan-finished event, for at most 30 minutes; the time
    // below spans from sending the start to that point.
    bool done = WaitFor(
        [&] {
            return !journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED)}}).empty();
        },
        std::chrono::seconds(1800));
    double secs = Since(t0);
    // A second command stops the scan; its result is read before the event is released.
    cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    strcpy(cmd->uuid, "0000-0000-0000");
    ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_RTSCAN;
    ev->from = QAXD_EVENT_MANUALSCAN;
    ev->type = QAXD_EVENT_COMMON_STOP_ODS;
    ev->payload = cmd;
    ev->payload_size = sizeof(*cmd);
    ev->payload_destructor = qaxd_event_free_ods_cmd;
    send_qaxd_event_sync(ev);
    // With no result attached the scanned count is 0.
    uint32_t scanned = ev->result ? static_cast<qaxd_event_ods_cmd_result *>(ev->result)->files : 0;
    qaxd_event_release(ev);
    // The byte figure comes from the plain walk; the executor run reports only files.
    printf("executor files=%u bytes=%llu seconds=%.3f%s\n", scanned, (unsigned long long)bytes, secs,
           done ? "" : " (timed out)");
    return done ? 0 : 1;
}

int Scan(const std::string &root, size_t expected)
{
    PipelineOptions o;
    o.scan_dir = root;
    o.multi_thread = true;
    o.workers = 8;
    o.fullscan_args = "nr_worker=1";
    const ModuleEnv &env = PipelineSetUp(o);
    Quiet();
    Journal journal(env.journal);
    journal.Mark();
    auto t0 = Clock::now();
    if (StartManualScan() != 0) {
        fprintf(stderr, "ods_run: the manual scan was refused\n");
        return 1;
    }
    // Waits up to an hour for the bridge to see the stopped report.
    bool done =
        WaitFor([&] { return BridgeCount(journal, QAXD_EVENT_MGMT_SCAN_STOPPED) > 0; }, std::chrono::seconds(3600));
    // Detection reports travel apart from the stopped report and may arrive after it.
    if (done)
        WaitFor([&] { return BridgeCount(journal, QAXD_EVENT_MGMT_SCAN_RESULT) >= expected; },
                std::chrono::seconds(30));
    double secs = Since(t0);
    size_t detections = BridgeCount(journal, QAXD_EVENT_MGMT_SCAN_RESULT);
    uint32_t files = 0;
    // The file count is taken from the first stopped report the bridge received.
    auto stopped = journal.Find({{"ev", "recv"}, {"mod", "pl_bridge"}, {"type", HexId(QAXD_EVENT_MGMT_SCAN_STOPPED)}});
    if (!stopped.empty() && stopped[0].count("payload_hex")) {
        const std::string &hex = stopped[0].at("payload_hex");
        // The payload must hold at least 88 bytes; bytes 80 to 83 form a little-endian count, read
        // from the highest byte down, so bytes 10 27 00 00 give 0x2710 = 10,000.
        if (hex.size() >= 88 * 2)
            for (int i = 3; i >= 0; --i)
                files = files * 256 + (uint32_t)strtoul(hex.substr(80 * 2 + i * 2, 2).c_str(), nullptr, 16);
    }
    printf("scan files=%u seconds=%.3f detections=%zu%s\n", files, secs, detections, done ? "" : " (timed out)");
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // ROOT is required; DETECTIONS is optional.
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: ods_run walk|scan ROOT [DETECTIONS]\n");
        return 2;
    }
    std::string mode = argv[1], root = argv[2];
    // A DETECTIONS value that is not a number parses as 0, so the scan does not wait for detection
    // reports.
    size_t expected = argc == 4 ? strtoul(argv[3], nullptr, 10) : 0;
    // An unknown mode exits with 2 before any module is set up.
    int rc = mode == "walk" ? Walk(root) : mode == "scan" ? Scan(root, expected) : 2;
    fflush(stdout);
    // The modules' threads are not waited for: the process ends here.
    _exit(rc);
}
