// The synchronous on-demand scan of request 5: a JSON request scanned by the per-file scan
// service in the calling thread, answered with a JSON report.
#pragma once

#include <string>

#include <wx/string.h>

#include "qaxd_ods_records.h"
#include "qaxd_vmid.h"

// Report codes of the bridge itself; other codes come from the scan service.
enum {
    ODS_SYNC_RC_STOPPING = 247,    // the command channel is stopping
    ODS_SYNC_RC_NOT_STARTED = 251, // the per-file scan service is not started
    ODS_SYNC_RC_BAD_REQUEST = 254, // the request JSON cannot be converted
    ODS_SYNC_RC_INTERNAL = 255,    // no record, no event or no answer
};

// Provided by the module frame: false (logged) once the command channel is stopping.
bool should_execute_ipc_command(const char *name);

int am_scan_sync_manual(KzAm_VmId &vm, wxString &request, wxString &response);
// 0, or -1 when the text is not a request of the expected shape (what was copied before the
// fault stays in the record).
int convert_ods_sync_request(qaxd_ods_sync_request *record, const char *json);
// The report; empty when the JSON object cannot be created.
std::string convert_ods_sync_report(int code, qaxd_ods_sync_request *request, qaxd_ods_sync_response *response);
