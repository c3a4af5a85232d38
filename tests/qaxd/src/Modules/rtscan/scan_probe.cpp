// A stand-in for the per-file scan service (0x500400) that listens for the executor's
// per-file scan event and the hook kind's OPEN_PRE and runs, inside each scan, a callback
// that the test process sets; it answers every file as clean (action 1, scan result code
// 1) unless the callback writes another answer into the result.
#include "qaxd_dispatch.h"
#include "qaxd_module_mgr.h"
#include <stdlib.h>

extern "C" {
__attribute__((visibility("default"))) void (*rt_scan_probe_callback)(qaxd_event_t *event) = NULL;
}

namespace {

const uint32_t kId = 0x500400;
const uint32_t kFileScan = 0x119005;
const uint32_t kOpenPre = 0x119080;

void *probe_init(const char *) { return malloc(1); }
void probe_destroy(void *ctx) { free(ctx); }
int probe_start(void *)
{
    qaxd_dispatch_event_entry entries[] = {{kFileScan, 2, 0, 0}, {kOpenPre, 2, 0, 0}};
    return QAXDDispatchEventRegister(kId, 2, entries) == 0 ? 0 : -1;
}
void probe_stop(void *) { (void)QAXDDispatchEventUnregister(kId, 0, nullptr); }
uint32_t probe_interested(void *) { return kId; }
int probe_receive(void *, qaxd_event_t *event, void **, unsigned long *)
{
    if (event->type != kFileScan && event->type != kOpenPre)
        return 0;
    auto *r = static_cast<EventDispatchResult *>(event->result);
    if (r && IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN)) {
        r->action = 1;
        static_cast<qaxd_dispatch_file_scan_data *>(r->data)->scan_rc = 1;
    }
    void (*cb)(qaxd_event_t *) = __atomic_load_n(&rt_scan_probe_callback, __ATOMIC_SEQ_CST);
    if (cb)
        cb(event);
    return 0;
}
uint32_t probe_id(void) { return kId; }

const qaxd_operations probe_ops = {probe_init,    probe_destroy, probe_start, probe_stop, probe_interested,
                                   probe_receive, probe_id,      NULL,        NULL};

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &probe_ops;
}
