// Status payloads: destructors.
#include <cstdlib>

#include "qaxd_status_payloads.h"

extern "C" {

// Reads next before freeing each node, so the whole list goes without touching freed memory; a
// NULL head frees nothing.
void qaxd_event_free_patterns_version(void *data)
{
    qaxd_pattern_version *node = static_cast<qaxd_pattern_version *>(data);
    while (node) {
        qaxd_pattern_version *next = node->next;
        free(node);
        node = next;
    }
}

// Frees both texts, then the record; free accepts the NULL detail that a connected event carries.
void qaxd_event_free_tuvo_connection(void *data)
{
    qaxd_tuvo_connection_event *event = static_cast<qaxd_tuvo_connection_event *>(data);
    if (!event)
        return;
    free(event->server);
    free(event->detail);
    free(event);
}

void qaxd_event_free_hc_cat_common(void *data)
{
    qaxd_hc_cat_common_event *event = static_cast<qaxd_hc_cat_common_event *>(data);
    if (!event)
        return;
    free(event->state_text);
    free(event);
}

// Frees vm_id and the record only; list stays with its sender.
void qaxd_event_free_get_notifications(void *data)
{
    qaxd_get_notifications *request = static_cast<qaxd_get_notifications *>(data);
    if (!request)
        return;
    free(request->vm_id);
    free(request);
}

} // extern "C"
