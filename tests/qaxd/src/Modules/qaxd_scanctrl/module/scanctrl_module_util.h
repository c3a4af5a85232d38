// The real scan-control module in this process's module manager, beside the real event
// dispatcher and fake modules as the command bridge (listening for the engine-loaded
// event) and the on-demand scan executor; pattern files of the engine stand-in in the
// work folder. Events are delivered the way the daemon delivers them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "events_util.h"
#include "novk_writer.h"
#include "qaxd_am_config.h"
#include "qaxd_global_config.h"
#include "qaxd_scan_result.h"
#include "qaxd_vm_config.h"

const uint32_t kScanctrl = 0x47d000, kBridge = 0x132000, kExecutor = 0x319000, kDispatcher = 0x119000,
               kInventory = 0x419000;

struct SctrlEnv {
    std::string work, engine_journal, inv_journal, root;
    static const SctrlEnv &Get(const std::string &scanctrl_args = "");
};

// What a delivery gave back.
struct Answer {
    int rc = 0;           // the module's receive-event result
    bool has_int = false; // an answer block with an int
    int value = 0;
    void *result = nullptr; // the event's result after the delivery (owned by the caller when taken)
};

// Delivers an event to scan control with a copy of the payload bytes (none: no payload).
Answer Deliver(uint32_t type, const void *payload = nullptr, size_t size = 0, void *result = nullptr,
               void (*result_destructor)(void *) = nullptr);
// Delivers an event whose payload the event owns (freed with destructor).
Answer DeliverOwned(uint32_t type, void *payload, size_t size, void (*destructor)(void *));
// Takes the event's result out of a delivery (so it is not freed with the event).
Answer DeliverTake(uint32_t type, const void *payload, size_t size);

// Configurations as the command bridge sends them.
qaxd_global_config *Global(uint32_t from_agent = 1);
Answer SendGlobal(qaxd_global_config *config);
// One VM configuration with the given policies; every index byte set to index.
qaxd_vm_config *VmConfig(const char *uuid, std::vector<qaxd_am_config *> policies, uint8_t index = 0,
                         int from_agent = 1);
Answer SendVm(qaxd_vm_config *config);

// A pattern update as the core sends it, through the dispatcher.
void PatternUpdate();

// The query header (VM identifier, profile) of 0x47d008 and 0x47d00f.
int QueryConfigId(const char *uuid, int profile);

// The bridge's and the executor's journal lines of an event type since the mark.
size_t Received(const Journal &journal, uint32_t module, uint32_t type);

void WriteEnginePattern(const std::vector<novk_writer::Sig> &sigs = {{"Test.Sig", "EVILSIGNATURE"}});

// One scan request as the per-file scan service or the full scan sends it.
struct ScanOut {
    int rc = 0;
    int action = -1;  // the dispatch result's action (-1: none attached or untouched)
    int scan_rc = -1; // its data
    int scanned = -1;
    qaxd_scan_result *result = nullptr; // 0x0ffffc0d: the result handed back (caller frees)
};
struct ScanReq {
    std::string path;
    const char *vm = "0000-0000-0000";
    uint16_t profile = 2;
    uint16_t event_type = 1;
    uint16_t request_kind = 0;
    uint32_t option = 0;
    bool plugin = true;
    uint64_t size = 0;                      // the request's size (0: asked of the plug-in)
    void (*adjust)(ZEIOPlugIn *) = nullptr; // changes the plug-in before the scan
    bool dispatch_result = true;
    const char *image = nullptr;
};
// type 0x47d00c (verdict in the dispatch result) or 0x0ffffc0d (result handed back).
ScanOut Scan(const ScanReq &req, uint32_t type = 0x47d00c);
