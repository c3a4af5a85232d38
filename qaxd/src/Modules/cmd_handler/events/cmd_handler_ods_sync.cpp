/*
 * Serves a synchronous on-demand scan. convert_ods_sync_request parses the JSON request into a
 * qaxd_ods_sync_request, and am_scan_sync_manual sends that record in an AMSCAN_MS_SYNC event to
 * the file-scan module and waits. convert_ods_sync_report then turns the returned result, or an
 * error code alone, into the JSON response. am_scan_sync_manual returns 0 on every path; failures
 * travel in the report's errorCode.
 */
#include "cmd_handler_ods_sync.h"

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "cmd_handler_event.h"
#include "qaxd_am_config.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_profiling.h"

#define ODS_SYNC_MAX_PATH 1024

namespace {

// Agent action code of a request to the engine's.
uint16_t EngineAction(int agent)
{
    static const uint16_t map[] = {QAXD_ACTION_BYPASS, QAXD_ACTION_DELETE, QAXD_ACTION_QUARANTINE, QAXD_ACTION_CLEAN,
                                   QAXD_ACTION_DENY};
    // Agent codes 1 to 5 map in order to bypass, delete, quarantine, clean and deny. Any other
    // value, including 0 or a negative number, gives QAXD_ACTION_NOT_SET; for example, 3 gives
    // QAXD_ACTION_QUARANTINE.
    return agent >= 1 && agent <= 5 ? map[agent - 1] : QAXD_ACTION_NOT_SET;
}

// Adds a text member unless the text is missing or cannot be created.
void AddText(cJSON *obj, const char *key, const char *text)
{
    if (!text)
        return;
    cJSON *item = cJSON_CreateString(text);
    if (item)
        cJSON_AddItemToObject(obj, key, item);
}

void AddNumber(cJSON *obj, const char *key, double value)
{
    // A number that cannot be created is left out without notice.
    cJSON *item = cJSON_CreateNumber(value);
    if (item)
        cJSON_AddItemToObject(obj, key, item);
}

// Builds one detection as an object whose eventType is "am", with the detection's details under
// "event". Missing path and virus name become empty strings.
cJSON *InfectedFile(const qaxd_ods_sync_infected_file *node)
{
    cJSON *wrap = cJSON_CreateObject();
    cJSON *ev = cJSON_CreateObject();
    // Either both objects are kept or neither is; cJSON_Delete ignores a null pointer.
    if (!wrap || !ev) {
        cJSON_Delete(wrap);
        cJSON_Delete(ev);
        return nullptr;
    }
    AddText(wrap, "eventType", "am");
    AddText(ev, "path", node->path ? node->path : "");
    AddText(ev, "virusName", node->virus_name ? node->virus_name : "");
    AddNumber(ev, "virusMajorType", node->major_type);
    // The engine action is translated with profile type 0.
    AddNumber(ev, "action", cmd_handler_agent_action(node->action, 0));
    // The quarantine ID gains a ".qtn" suffix, so "abc" becomes "abc.qtn". Without an ID the text
    // is empty, and quarantineID is still written as "".
    std::string qtn = node->quarantine_id ? std::string(node->quarantine_id) + ".qtn" : std::string();
    AddText(ev, "quarantineID", qtn.c_str());
    // Error code 2 is reported as 0; every other code passes through unchanged.
    AddNumber(ev, "errorCode", node->error_code == 2 ? 0 : node->error_code);
    cJSON_AddItemToObject(wrap, "event", ev);
    return wrap;
}

} // namespace

// Fills record from a JSON request with batchID, traceID, action and fileLists. Returns -1 on null
// input, unparsable text or a wrongly typed member, and in those cases record is left unchanged.
int convert_ods_sync_request(qaxd_ods_sync_request *record, const char *json)
{
    if (!record || !json)
        return -1;
    cJSON *root = cJSON_Parse(json);
    if (!root)
        return -1;
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
    // Every member is checked before anything is copied: a request of the wrong shape
    // leaves the record as it was.
    bool ok = cJSON_IsString(batch) && cJSON_IsString(trace) && cJSON_IsNumber(action) && cJSON_IsArray(files);
    if (ok) {
        const cJSON *el;
        cJSON_ArrayForEach(el, files)
        {
            if (!cJSON_IsString(el)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        cJSON_Delete(root);
        return -1;
    }
    // The old batch ID is freed before it is replaced. The trace ID is cut to fit the array and is
    // always NUL-terminated.
    free(record->batch_id);
    record->batch_id = strdup(batch->valuestring);
    memset(record->trace_id, 0, sizeof(record->trace_id));
    strncpy(record->trace_id, trace->valuestring, sizeof(record->trace_id) - 1);
    record->action = EngineAction(action->valueint);
    // A failed strdup gives -1, but the trace ID and action have already been written by then.
    int rc = record->batch_id ? 0 : -1;
    int n = cJSON_GetArraySize(files);
    // An empty fileLists allocates no path array and still returns 0.
    if (rc == 0 && n > 0) {
        record->paths = static_cast<char **>(calloc((size_t)n, sizeof(char *)));
        if (!record->paths) {
            record->n_paths = 0;
            rc = -1;
        } else {
            record->n_paths = (uint32_t)n;
            int i = 0;
            const cJSON *el;
            cJSON_ArrayForEach(el, files)
            {
                // A path of 1024 bytes or more stops the copy with -1. n_paths already holds n, so
                // that entry and all later ones stay null from calloc.
                if (strlen(el->valuestring) >= ODS_SYNC_MAX_PATH) {
                    rc = -1;
                    break;
                }
                record->paths[i] = strdup(el->valuestring);
                if (!record->paths[i]) {
                    rc = -1;
                    break;
                }
                ++i;
            }
        }
    }
    cJSON_Delete(root);
    return rc;
}

// Builds the JSON response. A null request leaves out batchID and traceID. A null response gives 0
// for both counts and an empty infectedFiles array. An empty string is returned when the root
// object cannot be created.
std::string convert_ods_sync_report(int code, qaxd_ods_sync_request *request, qaxd_ods_sync_response *response)
{
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return std::string();
    AddNumber(root, "errorCode", code);
    if (request) {
        AddText(root, "batchID", request->batch_id);
        // The trace ID is copied and terminated locally, so an array filled to its end is not read
        // past it.
        char trace[sizeof(request->trace_id)];
        memcpy(trace, request->trace_id, sizeof(trace));
        trace[sizeof(trace) - 1] = '\0';
        AddText(root, "traceID", trace);
    }
    AddNumber(root, "numOfFileScanned", response ? response->files_scanned : 0);
    AddNumber(root, "numOfFileInfected", response ? response->files_infected : 0);
    cJSON *list = cJSON_CreateArray();
    if (list) {
        for (const qaxd_ods_sync_infected_file *node = response ? response->infected_files : nullptr; node;
             node = node->next) {
            cJSON *item = InfectedFile(node);
            if (item)
                cJSON_AddItemToArray(list, item);
        }
        cJSON_AddItemToObject(root, "infectedFiles", list);
    }
    char *printed = cJSON_PrintUnformatted(root);
    // A failed print yields an empty response.
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(root);
    return out;
}

int am_scan_sync_manual(KzAm_VmId &vm, wxString &request, wxString &response)
{
    QAXD_LOG_DEBUG("%s('%s') with request data: %s", __func__, vm, (const char *)request.utf8_str());
    if (!should_execute_ipc_command(__func__)) {
        // While shutting down, the reply is a STOPPING report with no request fields, and the
        // request itself is never parsed.
        response = wxString::FromUTF8(convert_ods_sync_report(ODS_SYNC_RC_STOPPING, nullptr, nullptr).c_str());
        QAXD_LOG_WARN("%s('%s') return with response %d bytes cause kz_am is going to shutdown\n", __func__, vm,
                      (int)response.length());
        return 0;
    }
    qaxd_log_set_uuid(vm);
    QAXD_LOG_NOTICE("%s('%s') with request %d bytes", __func__, vm, (int)request.length());
    {
        const char *step = "start_am_scan_sync";
        ScopeTimer timer(step);
        qaxd_log_set_uuid(QAXD_HOST_VMID);
        QAXD_LOG_INFO("cmd_handler - %s doing", step);
        // code keeps the first failure met, checked in order: allocation, parsing, scan module not
        // started, event allocation, and missing result.
        int code = 0;
        qaxd_ods_sync_request *record = qaxd_event_new_ods_sync_request();
        if (!record) {
            QAXD_LOG_CRIT("ods_sync_request is NULL");
            code = ODS_SYNC_RC_INTERNAL;
        } else if (convert_ods_sync_request(record, request.utf8_str()) != 0) {
            QAXD_LOG_CRIT("convert_ods_sync_request() failed");
            code = ODS_SYNC_RC_BAD_REQUEST;
        } else if (!ModuleMgr::GetInstance()->IsModuleStarted(QAXD_EVENT_AMSCAN)) {
            code = ODS_SYNC_RC_NOT_STARTED;
        } else {
            qaxd::Event event(qaxd::Module::FileScan, qaxd::Module::Bridge, AMSCAN_MS_SYNC);
            if (!event) {
                QAXD_LOG_CRIT("qaxd_event_alloc() failed");
                code = ODS_SYNC_RC_INTERNAL;
            } else {
                event.set_payload(qaxd::owned_record(record, qaxd_event_free_ods_sync_request));
                // Clearing record keeps the free call and the failure report below away from the
                // record the event now owns.
                record = nullptr; // the event owns it now
                event.send_sync();
                // The result is read through the event, so the response is built before
                // event.reset().
                const auto *result = event.result_as<const qaxd_convert_ods_sync_result>();
                if (result) {
                    response = wxString::FromUTF8(
                        convert_ods_sync_report(result->rc, result->request, result->response).c_str());
                    event.reset();
                    QAXD_LOG_NOTICE("cmd_handler - %s(%s)  done", step, QAXD_HOST_VMID);
                } else {
                    QAXD_LOG_CRIT("convert_ods_sync_result is NULL");
                    event.reset();
                    code = ODS_SYNC_RC_INTERNAL;
                }
            }
        }
        // On failure the report carries the batch and trace IDs only while record is still held.
        // That covers a parse failure, which may have written some fields, but not the event
        // paths, where record is already null.
        if (code != 0) {
            QAXD_LOG_NOTICE("cmd_handler - %s(%s)  failed: %d", step, QAXD_HOST_VMID, code);
            response = wxString::FromUTF8(convert_ods_sync_report(code, record, nullptr).c_str());
        }
        qaxd_event_free_ods_sync_request(record);
    }
    QAXD_LOG_DEBUG("Response data: %s", (const char *)response.utf8_str());
    QAXD_LOG_NOTICE("%s('%s') end with response %d bytes\n", __func__, vm, (int)response.length());
    return 0;
}
