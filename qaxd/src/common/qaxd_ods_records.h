// On-demand-scan records: the ODS command payload and its answer, and the synchronous
// on-demand scan's request, response and conversion result.
//
// Where the descriptions differ:
//  - qaxd_event_ods_cmd's profile and scan types are u32 in the record's description, i32
//    where the file scan modules read them; kept u32.
//  - an infected-file node is described once as text, text, word, text, word and once
//    with both the detection's major type and the engine action between the second and
//    the third text; both words are kept, since the command bridge reports both.
//  - the conversion result is described as owning its request, and elsewhere as holding
//    the request record the per-file scan service worked on, which is the event's own
//    payload (freed by the payload destructor). Freeing it in both places would free it
//    twice, so the result borrows its request: its destructor frees the response only.
#pragma once

#include <stdint.h>

#include "qaxd_rtscan_filter.h"
#include "qaxd_vmid.h"

typedef struct qaxd_event_ods_cmd {
    KzAm_VmId uuid;
    uint32_t profile_type;
    uint32_t scan_type;
    qaxd_rtscan_filter *filter; // owned, may be none
    char *target_dir;           // owned, may be none
} qaxd_event_ods_cmd;

typedef struct qaxd_event_ods_cmd_result {
    int32_t rc; // 0 success
    uint32_t files;
    uint32_t infected;
    uint32_t failed;
    qaxd_rtscan_filter *filter; // owned, may be none
} qaxd_event_ods_cmd_result;

typedef struct qaxd_ods_sync_request {
    char *batch_id; // owned
    KzAm_VmId trace_id;
    uint16_t action; // engine action code
    uint32_t n_paths;
    char **paths; // owned array of n_paths owned texts
} qaxd_ods_sync_request;

typedef struct qaxd_ods_sync_infected_file {
    char *path;       // owned
    char *virus_name; // owned
    int32_t major_type;
    uint32_t action;     // engine action code taken
    char *quarantine_id; // owned, may be none
    int32_t error_code;
    struct qaxd_ods_sync_infected_file *next;
} qaxd_ods_sync_infected_file;

typedef struct qaxd_ods_sync_response {
    char *batch_id; // owned
    uint32_t files_scanned;
    uint32_t files_infected;
    qaxd_ods_sync_infected_file *infected_files; // owned list
} qaxd_ods_sync_response;

typedef struct qaxd_convert_ods_sync_result {
    int32_t rc;
    qaxd_ods_sync_request *request;   // borrowed: the event's payload
    qaxd_ods_sync_response *response; // owned
} qaxd_convert_ods_sync_result;

#ifdef __cplusplus
extern "C" {
#endif

qaxd_ods_sync_request *qaxd_event_new_ods_sync_request(void);
qaxd_ods_sync_response *qaxd_event_new_ods_sync_response(void);
qaxd_ods_sync_infected_file *qaxd_event_new_ods_sync_infected_file(void);
qaxd_convert_ods_sync_result *qaxd_event_new_convert_ods_sync_result(void);

// Each frees what its record owns, then the record; NULL is ignored.
void qaxd_event_free_ods_cmd(void *cmd);                    // filter and text
void qaxd_event_free_ods_cmd_result(void *result);          // filter
void qaxd_event_free_ods_sync_request(void *request);       // text and path list
void qaxd_event_free_ods_sync_response(void *response);     // text and infected-file list
void qaxd_event_free_ods_sync_infected_files(void *node);   // every node and its three texts
void qaxd_event_free_convert_ods_sync_result(void *result); // response (the request is borrowed)

#ifdef __cplusplus
}
#endif
