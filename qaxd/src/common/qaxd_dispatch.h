// Client side of the event dispatcher (module QAXD_EVENT_DISPATCHER): listener registration, the
// listener-map dump, the dispatch result that listeners answer in, and the records that
// travel with the dispatcher's own events.
//
// A sender that wants a verdict (qaxd_event_handle.h):
//     qaxd::Event ev(qaxd::Module::Dispatcher, my_module, QAXD_EVENT_DISPATCHER_FILE_SCAN, payload);
//     EventDispatchResult *r = ev.attach_dispatch_result(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
//     ev.send_sync();
//     if (r) ... r->action ...
//     // the handle's release frees the payload and the result
#pragma once
#include "qaxd_event.h"
#include <stdint.h>

extern "C" {

// Verdict a listener writes into the result; the dispatcher stops after a block.
enum QAXD_DISPATCH_ACTION {
    QAXD_DISPATCH_ACTION_NONE = 0, // nobody answered
    QAXD_DISPATCH_ACTION_ALLOW = 1,
    QAXD_DISPATCH_ACTION_FAILED = 2, // failed or skipped (allow without caching)
    QAXD_DISPATCH_ACTION_BLOCK = 3,  // ends the chain
    QAXD_DISPATCH_ACTION_FOURTH = 4,
};

// Which delivery kinds a listener takes.
enum QAXD_DISPATCH_MODE {
    QAXD_DISPATCH_MODE_SYNC = 0,  // events that arrived synchronously
    QAXD_DISPATCH_MODE_ASYNC = 1, // events that arrived asynchronously
    QAXD_DISPATCH_MODE_BOTH = 2,
};

// Listener flag bits, summarised in the notify data.
enum QAXD_DISPATCH_FLAG {
    QAXD_DISPATCH_FLAG_BIT0 = 0x1,
    QAXD_DISPATCH_FLAG_BIT1 = 0x2,
};

enum QAXD_DISPATCH_RESULT_TYPE {
    QAXD_DISPATCH_RESULT_TYPE_NONE = 0,
    QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN = 1,  // 12 bytes: qaxd_dispatch_file_scan_data
    QAXD_DISPATCH_RESULT_TYPE_SCAN_ASYNC = 4, // no data: verdicts of non-synchronous scans
    QAXD_DISPATCH_RESULT_TYPE_QUERY_VM = 5,   // 36 bytes: qaxd_dispatch_query_vm_data
    QAXD_DISPATCH_RESULT_TYPE_METRICS = 6,    // EventDispatchResultMetrics
    QAXD_DISPATCH_RESULT_TYPE_MAX = 6,
};

typedef struct EventDispatchResult {
    uint32_t action; // QAXD_DISPATCH_ACTION
    uint32_t type;   // QAXD_DISPATCH_RESULT_TYPE
    uint32_t data_size;
    void *data;                          // owned
    void (*data_destructor)(void *data); // none = free
} EventDispatchResult;

// Data of a file-scan result (type 1).
typedef struct qaxd_dispatch_file_scan_data {
    uint32_t scan_rc;  // scan status (QAXD_SCAN_STATUS_*)
    int32_t cpu_limit; // CPU limit in percent of the VM's configuration
    uint32_t scanned;
} qaxd_dispatch_file_scan_data;

// Data of a VM-query result (type 5): nine words filled by the modules that answer.
typedef struct qaxd_dispatch_query_vm_data {
    uint32_t word[9];
} qaxd_dispatch_query_vm_data;

// One listener registration in a register-list event.
typedef struct qaxd_dispatch_event_entry {
    uint32_t event_id;
    uint32_t priority; // lower runs first
    uint32_t mode;     // QAXD_DISPATCH_MODE
    uint32_t flag;     // QAXD_DISPATCH_FLAG bits
} qaxd_dispatch_event_entry;

// Payload of 0x119017 (entries) and 0x119018 (event IDs); lives on the sender's stack.
typedef struct qaxd_dispatch_event_list {
    uint32_t module_id;
    uint32_t count;
    union {
        qaxd_dispatch_event_entry *entries; // 0x119017
        uint32_t *event_ids;                // 0x119018
    };
} qaxd_dispatch_event_list;

// Payload of 0x119001.
typedef struct qaxd_dispatch_register_data {
    uint32_t event_id;
    uint32_t module_id;
    uint32_t priority;
    uint32_t mode;
    uint32_t flag;
} qaxd_dispatch_register_data;

// One registered event ID in the notify data.
typedef struct EventDispatchNotifyItem {
    uint32_t event_id;
    uint32_t flags;     // bit 0 some listener takes sync, bit 1 async, bit 2 every listener has flag bit 0
    uint32_t flag_bit1; // 1 when every listener has flag bit 1
} EventDispatchNotifyItem;

// Payload of 0x119012.
typedef struct EventDispatchNotifyData {
    uint32_t count;
    EventDispatchNotifyItem *items; // owned
} EventDispatchNotifyData;

EventDispatchResult *EventDispatchResultCreate(uint32_t type);
// Serves as an event's result destructor; none is ignored.
void EventDispatchResultFree(void *result);
bool IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type);

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
void EventDispatchNotifyDataFree(void *data);

// Register / unregister a module's listeners in one synchronous event; count 0 on
// unregister removes all of the module's listeners. -1 on a bad argument or when no
// event can be allocated, else the send result (0).
int QAXDDispatchEventRegister(uint32_t module_id, uint32_t count, const qaxd_dispatch_event_entry *entries);
int QAXDDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t *event_ids);
// One listener (0x119001) / all listeners of a module (0x119002).
int EventDispatchRegister(uint32_t module_id, uint32_t event_id, uint32_t priority, uint32_t mode, uint32_t flag);
int EventDispatchUnregister(uint32_t module_id);
// Asks the dispatcher to log its listener map.
void EventDispatchDump(void);

} // extern "C"

static_assert(sizeof(EventDispatchResult) == 32, "dispatch result layout");
static_assert(sizeof(qaxd_dispatch_file_scan_data) == 12, "file-scan data layout");
static_assert(sizeof(qaxd_dispatch_query_vm_data) == 36, "query-VM data layout");
static_assert(sizeof(qaxd_dispatch_event_entry) == 16, "entry layout");
static_assert(sizeof(qaxd_dispatch_event_list) == 16, "list layout");
static_assert(sizeof(qaxd_dispatch_register_data) == 20, "register data layout");
static_assert(sizeof(EventDispatchNotifyItem) == 12, "notify item layout");
static_assert(sizeof(EventDispatchNotifyData) == 16, "notify data layout");
