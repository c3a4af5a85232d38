// On-demand-scan records: constructors and destructors.
#include <cstdlib>

#include "qaxd_ods_records.h"

extern "C" {

qaxd_ods_sync_request *qaxd_event_new_ods_sync_request(void)
{
    // calloc zeroes the record, so every pointer starts null and every count starts at 0, and the
    // matching free function can then release a record that was filled only partly. If the
    // allocation fails, the result is null.
    return static_cast<qaxd_ods_sync_request *>(calloc(1, sizeof(qaxd_ods_sync_request)));
}

qaxd_ods_sync_response *qaxd_event_new_ods_sync_response(void)
{
    return static_cast<qaxd_ods_sync_response *>(calloc(1, sizeof(qaxd_ods_sync_response)));
}

qaxd_ods_sync_infected_file *qaxd_event_new_ods_sync_infected_file(void)
{
    return static_cast<qaxd_ods_sync_infected_file *>(calloc(1, sizeof(qaxd_ods_sync_infected_file)));
}

qaxd_convert_ods_sync_result *qaxd_event_new_convert_ods_sync_result(void)
{
    return static_cast<qaxd_convert_ods_sync_result *>(calloc(1, sizeof(qaxd_convert_ods_sync_result)));
}

// It takes void * so it can serve as a generic payload destructor. The filter and the target
// directory are freed before the record that holds the pointers to them.
void qaxd_event_free_ods_cmd(void *data)
{
    qaxd_event_ods_cmd *cmd = static_cast<qaxd_event_ods_cmd *>(data);
    if (!cmd)
        return;
    qaxd_event_free_rtscan_filter(cmd->filter);
    free(cmd->target_dir);
    free(cmd);
}

void qaxd_event_free_ods_cmd_result(void *data)
{
    qaxd_event_ods_cmd_result *result = static_cast<qaxd_event_ods_cmd_result *>(data);
    if (!result)
        return;
    qaxd_event_free_rtscan_filter(result->filter);
    free(result);
}

void qaxd_event_free_ods_sync_request(void *data)
{
    qaxd_ods_sync_request *request = static_cast<qaxd_ods_sync_request *>(data);
    if (!request)
        return;
    free(request->batch_id);
    // The path texts are freed only when the array is set, and exactly n_paths entries are freed,
    // so n_paths must match the array's length.
    if (request->paths) {
        for (uint32_t i = 0; i < request->n_paths; i++)
            free(request->paths[i]);
        free(request->paths);
    }
    free(request);
}

// Frees a whole list starting at the given node; a null node ends the loop at once.
void qaxd_event_free_ods_sync_infected_files(void *data)
{
    qaxd_ods_sync_infected_file *node = static_cast<qaxd_ods_sync_infected_file *>(data);
    while (node) {
        // next is read before the node is freed, because the node's memory cannot be read after
        // free.
        qaxd_ods_sync_infected_file *next = node->next;
        free(node->path);
        free(node->virus_name);
        free(node->quarantine_id);
        free(node);
        node = next;
    }
}

void qaxd_event_free_ods_sync_response(void *data)
{
    qaxd_ods_sync_response *response = static_cast<qaxd_ods_sync_response *>(data);
    if (!response)
        return;
    free(response->batch_id);
    qaxd_event_free_ods_sync_infected_files(response->infected_files);
    free(response);
}

void qaxd_event_free_convert_ods_sync_result(void *data)
{
    qaxd_convert_ods_sync_result *result = static_cast<qaxd_convert_ods_sync_result *>(data);
    if (!result)
        return;
    // The request is the event's payload and is freed by the payload destructor.
    qaxd_event_free_ods_sync_response(result->response);
    free(result);
}

} // extern "C"
