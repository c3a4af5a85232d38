// Helpers of the per-file scan service tests: a private agent root with the module
// manager, the scan-control probe (and, where asked, the real dispatcher and fake
// modules), real files, and scan events as the service builds them.
#pragma once

#include <string>
#include <vector>

#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_scan_request.h"

// Starts the module environment once per process: the scan-control probe answering `act`
// plus the given fake modules.
const ModuleEnv &AmscanEnv(const std::string &probeArgs = "act=1", const std::vector<FakeSpec> &more = {},
                           uint32_t platform = 1);

// A file with the given content below a fresh folder; returns its path.
std::string MakeFile(const std::string &dir, const std::string &name, const std::string &content);

// A deferred scan event as the service queues it: to scan control, an owned request copy
// (real-time kind, asynchronous option) and an owned type-1 result.
qaxd_event_t *DeferredEvent(const std::string &target, const std::string &openPath = "");

// "scan" journal lines of the probe for a target since the journal's mark.
std::vector<JournalLine> ScansOf(const Journal &journal, const std::string &target);
