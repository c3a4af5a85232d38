// Helpers of the event dispatcher tests: the real dispatcher module loaded through the
// module manager from a private agent root, fake modules as its listeners, the notify
// probe module, and small senders.
#pragma once
#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

// Listener module IDs: three with a timing group of their own, three without.
const uint32_t kAmScan = 0x500400;  // per-file scan service group
const uint32_t kMetaInv = 0x419000; // inventory group
const uint32_t kPluvex = 0x44b000;  // prevalence group
const uint32_t kScanCtrl = 0x47d000;
const uint32_t kBridge = 0x132000;
const uint32_t kFullScan = 0x232000;
const uint32_t kProbe = 0x600400; // the notify probe
const std::vector<uint32_t> kListeners = {kAmScan, kMetaInv, kPluvex, kScanCtrl, kBridge, kFullScan};

// Journal name of a listener module ("evd_amscan", ...).
std::string NameOf(uint32_t module_id);

// Sets up the environment once per process with the given argument strings per listener
// (added to their defaults) and starts every module. The dispatcher is the real module.
void EvdSetUp(const std::vector<std::pair<uint32_t, std::string>> &listener_args = {});

// Registration through the client API, as modules do it.
int Register(uint32_t module_id, const std::vector<qaxd_dispatch_event_entry> &entries);
int UnregisterAll(uint32_t module_id);

// What a sender sees after a synchronous send to the dispatcher.
struct Sent {
    int action = -1; // the attached result's action (-1: no result attached)
    uint32_t dispatch_flags = 0;
    uint32_t to = 0, from = 0; // the record's to and from afterwards
};
// Sends type to the dispatcher, with a result of result_type attached when >= 0.
Sent SendSync(uint32_t type, int result_type = QAXD_DISPATCH_RESULT_TYPE_SCAN_ASYNC);
void SendAsync(uint32_t type);
// Sends a record whose payload is a copy of the given bytes (none when size is 0).
void SendPayload(uint32_t type, const void *payload, size_t size, bool sync = true);
// Sends type with a payload the record owns and frees with destructor.
Sent SendOwned(uint32_t type, void *payload, size_t size, void (*destructor)(void *), bool sync = true);

// The dispatcher's metrics blocks as the command bridge gets them.
struct Metrics {
    EventProviderMetrics sync, async;
};
Metrics GetMetrics();

// Receivers of type (journal "recv" lines since the mark), in delivery order.
std::vector<std::string> Receivers(const Journal &journal, uint32_t type);
// Waits until n "recv" lines of type have appeared since the mark.
bool WaitReceivers(const Journal &journal, uint32_t type, size_t n);
