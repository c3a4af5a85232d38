// Small status payloads: pattern versions, cloud connection and health-check notices,
// and the notification request.
//
// The notification request is described once as two owned texts and once as the VM
// identifier text and a pointer to the sender's list of strings, which the sender reads
// after its synchronous send. The list is the sender's own (a C++ object, not a heap
// text), so the destructor frees the identifier only.
#pragma once

#include <stdint.h>

#define QAXD_PATTERN_NAME_SIZE 64

// One node of the pattern-versions answer of scan control.
typedef struct qaxd_pattern_version {
    char name[QAXD_PATTERN_NAME_SIZE];
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint64_t timestamp; // seconds
    struct qaxd_pattern_version *next;
} qaxd_pattern_version;

typedef struct qaxd_tuvo_connection_event {
    int32_t connected; // 1 connected, 0 disconnected
    char *server;      // owned
    char *detail;      // owned, none when connected
} qaxd_tuvo_connection_event;

typedef struct qaxd_hc_cat_common_event {
    int32_t category_state; // 1 connected, 2 disconnected
    char *state_text;       // owned
} qaxd_hc_cat_common_event;

typedef struct qaxd_get_notifications {
    char *vm_id; // owned
    void *list;  // the sender's std::list<std::string>, not owned
} qaxd_get_notifications;

#ifdef __cplusplus
extern "C" {
#endif

void qaxd_event_free_patterns_version(void *node);   // every node of the list
void qaxd_event_free_tuvo_connection(void *event);   // two texts and the record
void qaxd_event_free_hc_cat_common(void *event);     // text and the record
void qaxd_event_free_get_notifications(void *event); // identifier and the record

#ifdef __cplusplus
}
#endif
