// qaxd_scan_vm_status: the report of one scan task, sent by the on-demand scan executor
// (scan finished, directory too deep) and by the full-scan scheduler (started, paused,
// resumed, stopped) and read by the scheduler and the command bridge. Payload destructor:
// plain free. The record crosses module boundaries, so its layout is fixed below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qaxd_vmid.h"

// Why a scan task reports or ended (the reason field); detail_rc carries the result code
// that goes with it. Other values come unchanged from a finished report.
typedef enum qaxd_scan_vm_rc_t {
    QAXD_SCAN_VM_RC_OK = 0,      // ended normally; also every started, paused or resumed report
    QAXD_SCAN_VM_RC_STOPPED = 1, // stop command, module stop
    QAXD_SCAN_VM_RC_START_FAILED = 2,
    QAXD_SCAN_VM_RC_PAUSE_FAILED = 3,
    QAXD_SCAN_VM_RC_RESUME_FAILED = 4,
    QAXD_SCAN_VM_RC_VM_DYING = 6,        // the task may be parked until the VM comes back
    QAXD_SCAN_VM_RC_SAVED = 7,           // saved for migration: no stop report, the state file stays
    QAXD_SCAN_VM_RC_ALREADY_STOPPED = 9, // the scanning side has stopped; its stop is skipped
    QAXD_SCAN_VM_RC_DIR_DEPTH_EXCEEDED = 10,
} qaxd_scan_vm_rc_t;

typedef struct qaxd_scan_vm_status {
    KzAm_VmId uuid; // NUL at the last byte
    int32_t profile_type;
    int32_t scan_type;
    int32_t reason; // qaxd_scan_vm_rc_t
    int32_t detail_rc;
    int32_t task_alive;
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t files;
    uint32_t infected;
    uint32_t failed;
    const void *detail; // borrowed, valid during a synchronous send only
} qaxd_scan_vm_status;

#ifdef __cplusplus
static_assert(sizeof(qaxd_scan_vm_status) == 104, "scan task report layout");
static_assert(offsetof(qaxd_scan_vm_status, profile_type) == 48, "profile type");
static_assert(offsetof(qaxd_scan_vm_status, detail_rc) == 60, "detail_rc");
static_assert(offsetof(qaxd_scan_vm_status, run_elapsed) == 76, "run_elapsed");
static_assert(offsetof(qaxd_scan_vm_status, failed) == 88, "failed");
static_assert(offsetof(qaxd_scan_vm_status, detail) == 96, "detail");

#include "qaxd_event_id.h"

namespace qaxd {

// The figures of one scan task that its report carries.
struct ScanTaskFigures {
    int32_t profile_type;
    int32_t scan_type;
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t files;
    uint32_t infected;
    uint32_t failed;
};

// The one place a task report is filled: a new record for the VM (its identifier cut to
// 47 characters) with the figures and the outcome, sent synchronously from `from` to `to`
// and released. 0, or -1 when the record or the event cannot be allocated.
int send_scan_vm_status(Module to, Module from, QAXD_EVENT_ID type, const char *uuid, const ScanTaskFigures &figures,
                        int32_t reason, int32_t detail_rc, int32_t task_alive, const void *detail = nullptr);

} // namespace qaxd
#endif
