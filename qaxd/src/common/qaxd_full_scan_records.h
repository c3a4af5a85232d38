// Payloads of the full-scan scheduler's events (module QAXD_EVENT_MANUALSCAN), shared with the command
// bridge that sends them and with scan control that answers the configuration query.
// Their layouts cross module boundaries and are fixed below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qaxd_vmid.h"

// Start scan (QAXD_EVENT_MANUALSCAN_START_SCAN): the bridge builds 64 bytes, the scheduler
// reads the first 56 (the head).
typedef struct qaxd_full_scan_start_req {
    KzAm_VmId uuid;
    int32_t profile_type;
    int32_t scan_type;
    uint8_t reserved[8]; // zero
} qaxd_full_scan_start_req;

// The head of the start record: what the scheduler reads.
typedef struct qaxd_full_scan_start_head {
    KzAm_VmId uuid;
    int32_t profile_type;
    int32_t scan_type;
} qaxd_full_scan_start_head;

// Stop scan (QAXD_EVENT_MANUALSCAN_STOP_SCAN): the bridge's cancel record; its int is the scan type.
typedef struct qaxd_full_scan_stop_req {
    KzAm_VmId uuid;
    int32_t scan_type;
} qaxd_full_scan_stop_req;

// Agent activation (QAXD_EVENT_COMMON_AGENT_ACTIVATION).
typedef struct qaxd_full_scan_activation {
    KzAm_VmId uuid;
    uint8_t activated;
} qaxd_full_scan_activation;

// Restore scan (QAXD_EVENT_MANUALSCAN_RESTORE_SCAN): the values of the migration state file plus the three counts.
typedef struct qaxd_full_scan_restore {
    KzAm_VmId uuid;
    int32_t profile_type;
    int32_t scan_type;
    int32_t state;
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t files;
    uint32_t infected;
    uint32_t failed;
} qaxd_full_scan_restore;

// Configuration query to scan control (QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG): 52 bytes read, 4 reserved zero bytes.
typedef struct qaxd_full_scan_vm_config_query {
    KzAm_VmId uuid; // NUL at byte 47
    int32_t profile_type;
    uint8_t reserved[4];
} qaxd_full_scan_vm_config_query;

// scan_type values of a scan task (the start and stop records, the task report); 0 in a
// search matches any. The profile types are QAXD_SCAN_PROFILE_* (qaxd_scan_request.h).
#define QAXD_SCAN_TYPE_LOCAL 1
#define QAXD_SCAN_TYPE_AM 2       // anti-malware
#define QAXD_SCAN_TYPE_IM 3       // integrity
#define QAXD_SCAN_TYPE_PRIORITY 4 // recommendation scan, ahead of the queues

#ifdef __cplusplus
static_assert(sizeof(qaxd_full_scan_start_req) == 64, "start scan record");
static_assert(offsetof(qaxd_full_scan_start_req, scan_type) == 52, "start scan type");
static_assert(sizeof(qaxd_full_scan_start_head) == 56, "start scan head: the part the scheduler reads");
static_assert(sizeof(qaxd_full_scan_stop_req) == 52, "stop scan record");
static_assert(sizeof(qaxd_full_scan_activation) == 49, "activation record");
static_assert(sizeof(qaxd_full_scan_restore) == 84, "restore record");
static_assert(offsetof(qaxd_full_scan_restore, failed) == 80, "restore counts");
static_assert(sizeof(qaxd_full_scan_vm_config_query) == 56, "configuration query record");
#endif
