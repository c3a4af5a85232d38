// Scan request and scan result: constructors and destructors.
#include <glib.h>

#include <cstdlib>

#include "qaxd_ioplugin.h"
#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"

namespace {

// inner_path is released with free and detected_sha1 with g_free, each by the allocator that goes
// with that field.
void free_virus_node(qaxd_scan_virus_info *node)
{
    free(node->inner_path);
    g_free(node->detected_sha1);
    free(node);
}

} // namespace

extern "C" {

qaxd_scan_request *qaxd_event_new_scan_request(void)
{
    return static_cast<qaxd_scan_request *>(calloc(1, sizeof(qaxd_scan_request)));
}

// Takes void * so it fits the event payload destructor. The AM configuration and get_dos_name are
// not released.
void qaxd_event_free_scan_request(void *data)
{
    qaxd_scan_request *request = static_cast<qaxd_scan_request *>(data);
    if (!request)
        return;
    free(request->target);
    free(request->old_target);
    free(request->open_path);
    free(request->proc_text);
    free(request->proc_img_path);
    free(request->last_text);
    free(request->extra_block);
    // The plug-in is handed to qaxd_ioplugin_release, which picks its own free entry or free().
    qaxd_ioplugin_release(request->ioplugin);
    free(request);
}

qaxd_scan_result *qaxd_event_new_scan_result(void)
{
    return static_cast<qaxd_scan_result *>(calloc(1, sizeof(qaxd_scan_result)));
}

void qaxd_event_free_top_virus_info(qaxd_scan_result *result)
{
    if (!result || !result->virus_info.head)
        return;
    qaxd_scan_virus_info *node = result->virus_info.head;
    // Unlinks the head first, so the list stays well-formed before the node is freed.
    result->virus_info.head = node->next;
    // An emptied list also clears tail, so an append through tail never reaches the freed node.
    if (!result->virus_info.head)
        result->virus_info.tail = nullptr;
    // The count stops at 0 even if it was already out of step with the list.
    if (result->virus_info.count > 0)
        result->virus_info.count--;
    free_virus_node(node);
}

void qaxd_event_free_virus_info(qaxd_scan_result *result)
{
    if (!result)
        return;
    // Each pass removes one head node and keeps count and tail consistent, until head is null.
    while (result->virus_info.head)
        qaxd_event_free_top_virus_info(result);
}

void qaxd_event_free_scan_result(void *data)
{
    qaxd_scan_result *result = static_cast<qaxd_scan_result *>(data);
    if (!result)
        return;
    qaxd_event_free_virus_info(result);
    // next is read before the node is freed, because the node's memory is gone afterwards.
    for (qaxd_scan_object_info *o = result->object_info.head; o;) {
        qaxd_scan_object_info *next = o->next;
        free(o->name);
        free(o->mime_type);
        free(o->file_ext);
        free(o);
        o = next;
    }
    for (qaxd_scan_error_info *e = result->error_info.head; e;) {
        qaxd_scan_error_info *next = e->next;
        free(e->name);
        free(e);
        e = next;
    }
    free(result->target);
    free(result->open_path);
    free(result->process_image_path);
    // The request's extra block moves into the result when the result is made.
    free(result->extra_block);
    free(result->mime_type);
    free(result->file_ext);
    // A release function stored with the configuration info takes precedence over plain free().
    if (result->config_info) {
        if (result->config_info_release)
            result->config_info_release(result->config_info);
        else
            free(result->config_info);
    }
    free(result->quarantine_info);
    // Every slot of every detection source is visited, empty or not. g_free ignores null, so an
    // empty slot costs nothing.
    for (qaxd_scan_detection_event &slot : result->detection_events) {
        g_free(slot.name);
        g_free(slot.long_name);
        g_free(slot.malware);
        g_free(slot.sha1);
    }
    // detected_sha1 is borrowed from a detection slot and time_info belongs to scan control, so
    // neither is freed here.
    free(result->md5_string);
    free(result->sha1_string);
    free(result->sha256_string);
    free(result->path_sha1_string);
    free(result->sha1_binary);
    free(result->path_sha1_binary);
    free(result->container_id);
    free(result);
}

} // extern "C"
