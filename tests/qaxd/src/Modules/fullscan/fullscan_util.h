// Helpers of the full-scan scheduler tests: the real scheduler and dispatcher loaded by
// the module manager from a private agent root, with either the real executor or a fake
// one, and fake modules for scan control, the command bridge, the per-file scan service
// and the outside modules of scan types 3 to 5 (none for 6).
#pragma once
#include "events_util.h"
#include "qaxd_full_scan_records.h"
#include "qaxd_scan_vm_status.h"
#include <string>
#include <vector>

const uint32_t kFullScan = 0x232000;

struct FsEnvOptions {
    std::string fullscan_args; // the scheduler's argument string
    bool real_executor = true; // else a fake 0x319000 with executor_args
    std::string executor_args; // the fake executor's answers
    std::string scanctrl_args; // the fake scan control's answers (added to a config id 7)
    std::string amscan_args;   // the fake per-file scan service (real executor only)
};

const ModuleEnv &FsSetUp(const FsEnvOptions &options = {});

// A synchronous event to the scheduler; returns the int of its 4-byte reply (or -999).
int SendToFullScan(uint32_t type, const void *payload, size_t size, int *ret = nullptr);
int StartScan(const std::string &vm, int profile_type, int scan_type);
int StopScan(const std::string &vm, int scan_type);
void SendFinished(const std::string &vm, int reason, uint32_t files = 0, uint32_t infected = 0, int scan_type = 0);

// Scan status reports the bridge stand-in received (0x132001..0x132004), in order.
struct BridgeReport {
    uint32_t type;
    qaxd_scan_vm_status status;
    std::string tid;
};
std::vector<BridgeReport> BridgeReports(const Journal &journal, const std::string &vm);
bool WaitBridge(const Journal &journal, const std::string &vm, uint32_t type, size_t n = 1, int seconds = 20);

// ODS commands a fake module received, as "to:type" in order.
std::vector<std::string> OdsTraffic(const Journal &journal);

// Hex of a little-endian 32-bit int and an executor answer record (rc and counts).
std::string HexInt(int32_t v);
std::string OdsAnswerHex(int32_t rc, uint32_t files = 0, uint32_t infected = 0, uint32_t failed = 0);

void *FullScanSymbol(const char *name);
