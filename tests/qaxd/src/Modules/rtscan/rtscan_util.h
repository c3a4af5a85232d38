// Helpers of the executor tests: the real executor and dispatcher loaded by the module
// manager from a private agent root, a scheduler probe (0x232000) that hands each report
// to the test, fake modules for the command bridge and the outside modules, ODS commands.
#pragma once
#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_ods_records.h"
#include "qaxd_scan_vm_status.h"
#include <functional>
#include <mutex>
#include <string>
#include <vector>

const uint32_t kRtscan = 0x319000;

struct RtEnvOptions {
    std::string rtscan_args; // added to the executor's argument string
    std::string amscan_args; // the fake per-file scan service (0x500400)
    std::string mnttab;      // mount-table fixture content ("" = an empty table)
    bool scan_probe = false; // the per-file scan service is the scan probe (amscan_args unused)
};

// Runs fn inside every per-file scan the scan probe receives, on the worker's thread
// (none: the probe answers at once). Only with RtEnvOptions::scan_probe.
void SetScanProbe(void (*fn)(qaxd_event_t *event));

// Sets up the environment once per process and starts every module.
const ModuleEnv &RtSetUp(const RtEnvOptions &options = {});

// One ODS command sent to the executor and its answer.
struct OdsAnswer {
    int ret = 0; // receive-event's return
    bool has_result = false;
    qaxd_event_ods_cmd_result result {};
};
struct OdsCmd {
    std::string vm = "vm-1";
    int profile = 2;
    std::string target_dir; // "" = none
    std::vector<std::string> include_dirs, exclude_dirs, include_exts, exclude_exts;
    bool with_filter = false;
};
OdsAnswer SendOds(uint32_t type, const OdsCmd &cmd);
OdsAnswer SendOds(uint32_t type, const std::string &vm);

// Reports the executor sent to the scheduler probe.
struct Report {
    uint32_t type;
    qaxd_scan_vm_status status;
    uint64_t tid;
};
class Reports {
public:
    static void Install(); // resets and hooks the probe
    static std::vector<Report> All();
    static bool WaitCount(uint32_t type, size_t n, int seconds = 15);
    // Runs fn inside the probe's receive-event for every report (on the sender's thread).
    static void OnReport(std::function<void(qaxd_event_t *)> fn);
};

// The executor's ODS metrics, as a GET_METRICS event from the command bridge reads them.
EventDispatchOdsMetrics RtMetrics();

// A new temporary folder holding files f0 .. f<files - 1>.
std::string Tree(const std::string &name, int files);

// A symbol of the loaded executor (a test seam), none when absent.
void *RtscanSymbol(const char *name);

// Sends an event with the given payload to the executor (the payload is copied).
int SendToRtscan(uint32_t type, const void *payload, size_t size, EventDispatchResult *result = nullptr,
                 qaxd_event_t **keep = nullptr);

// The per-file scan service stand-in's arguments that make it answer the walked files:
// registered for the three file-scan event IDs, journaling each request and answering
// with action 1 and scan result code 1 unless extra settings say otherwise.
std::string AmscanArgs(const std::string &extra = "");

// Multi-threaded scanning on or off with a thread count, as the global policy sets it.
void SendGlobalConfig(bool on, uint32_t count);

// Runs one task to its end: START, wait for the scan-finished report, STOP. Returns the
// targets of the requests the per-file scan service received for it, in order.
struct TaskRun {
    OdsAnswer start, stop;
    Report finished {};
    std::vector<JournalLine> requests;
    std::vector<std::string> targets;
};
TaskRun RunTask(const OdsCmd &cmd, int seconds = 30);

// Small file-tree helpers.
void MakeFile(const std::string &path, const std::string &content = "x");
std::string Rel(const std::string &root, const std::string &path); // path below root, else path
