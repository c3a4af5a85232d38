/*
 * Builds a scan task report from the task's figures and outcome and sends it synchronously between
 * two modules. The record is zero-allocated, so fields not set here stay 0.
 */
#include "qaxd_scan_vm_status.h"
#include "qaxd_event_handle.h"
#include <cstdlib>

namespace qaxd {

int send_scan_vm_status(Module to, Module from, QAXD_EVENT_ID type, const char *uuid, const ScanTaskFigures &figures,
                        int32_t reason, int32_t detail_rc, int32_t task_alive, const void *detail)
{
    auto *status = static_cast<qaxd_scan_vm_status *>(calloc(1, sizeof(qaxd_scan_vm_status)));
    if (!status)
        return -1;
    qaxd_vmid_copy(status->uuid, uuid);
    status->profile_type = figures.profile_type;
    status->scan_type = figures.scan_type;
    status->reason = reason;
    status->detail_rc = detail_rc;
    status->task_alive = task_alive;
    status->queue_elapsed = figures.queue_elapsed;
    status->pause_elapsed = figures.pause_elapsed;
    status->run_elapsed = figures.run_elapsed;
    status->files = figures.files;
    status->infected = figures.infected;
    status->failed = figures.failed;
    status->detail = detail;
    // owned_record hands the record to the event. Because send_sync returns only after delivery,
    // the borrowed detail pointer stays valid for the receiver's use.
    Event event(to, from, type, owned_record(status));
    if (!event)
        return -1;
    event.send_sync();
    return 0;
}

} // namespace qaxd
