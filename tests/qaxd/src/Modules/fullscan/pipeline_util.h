// The whole manual-scan road in this process's module manager: the real dispatcher,
// scan control on the engine stand-in, the per-file scan service, the executor and the
// full-scan scheduler, with a fake command bridge that journals what reaches it.
#pragma once
#include "events_util.h"
#include <string>

struct PipelineOptions {
    std::string scan_dir;       // the manual scan's policy directory
    bool multi_thread = false;  // executor: multi-threaded scanning
    uint32_t workers = 0;       // and its thread count
    std::string fullscan_args;  // e.g. "nr_worker=1"
    bool journal_events = true; // the bridge stand-in journals every event
};

// Releases the modules while the process's state still exists (a test environment's
// TearDown; at exit, static objects the modules use may already be gone).
void PipelineRelease();

// Sets up the modules once per process, applies the global policy and a policy for the
// host VM whose manual scan walks scan_dir.
const ModuleEnv &PipelineSetUp(const PipelineOptions &options);

// Starts a manual scan of the host VM (0x232001) and answers its reply: the anti-malware
// scan, or with scan type 1 the local task that walks $KZ_ROOT/tmp.
int StartManualScan(int scan_type = 2);
// The bridge stand-in's "recv" lines of a type since the journal's mark.
size_t BridgeCount(const Journal &journal, uint32_t type);
