// A stand-in for the full-scan scheduler (0x232000) whose receive-event runs a callback
// that the test process sets: the test sees each report on the thread that sends it.
#include "qaxd_module_mgr.h"
#include <stdlib.h>

extern "C" {
__attribute__((visibility("default"))) void (*rt_probe_callback)(qaxd_event_t *event) = NULL;
}

namespace {

void *probe_init(const char *) { return malloc(1); }
void probe_destroy(void *ctx) { free(ctx); }
int probe_start(void *) { return 0; }
void probe_stop(void *) {}
uint32_t probe_interested(void *) { return 0x232000; }
int probe_receive(void *, qaxd_event_t *event, void **, unsigned long *)
{
    void (*cb)(qaxd_event_t *) = __atomic_load_n(&rt_probe_callback, __ATOMIC_SEQ_CST);
    if (cb)
        cb(event);
    return 0;
}
uint32_t probe_id(void) { return 0x232000; }

const qaxd_operations probe_ops = {probe_init,    probe_destroy, probe_start, probe_stop, probe_interested,
                                   probe_receive, probe_id,      NULL,        NULL};

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &probe_ops;
}
