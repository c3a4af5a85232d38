// Helpers of the per-file scan service tests: a private agent root with the module
// manager, the scan-control probe (and, where asked, the real dispatcher and fake
// modules), real files, and scan events as the service builds them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_event_records.h"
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

// The per-file scan service's registrations as the dispatcher lists them: "0x<event>/<mode>".
std::set<std::string> Registrations();

// An event with the payload it owns and, for resultType >= 0, an attached result.
qaxd_event_t *NewEvent(uint32_t to, uint32_t type, void *payload, size_t size, void (*destructor)(void *),
                       int resultType = -1);
// The attached result's action, -1 without one.
int ActionOf(const qaxd_event_t *event);

// A real-time file event for a file (the header owns a plug-in over it when it exists).
qaxd_file_common_t *FileEvent(const std::string &path, const char *image = nullptr, uint8_t fsKind = 0,
                              bool exempt = false);
