// The command socket's wire records: the 68-byte request header and the 12-byte response
// header, native byte order, written and read whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qaxd_vmid.h"

#define KZAM_CMD_SOCKET_NAME "am_cmd_socket"

struct KzAmRqHdr {
    // Request codes 1 to 48. Only 20 and 41 have names of their own in the agent's
    // protocol; the others are named here after the bridge function they reach.
    enum RqType : uint32_t {
        SET_GLOBAL_CONFIG = 1,
        SET_VM_CONFIG = 2,
        SCAN_ENQUEUE_SCHEDULED = 3,
        SCAN_ENQUEUE_MANUAL = 4,
        SCAN_SYNC_MANUAL = 5,
        SCAN_CANCEL = 6,
        SCAN_GET_STATUS = 7,
        UPDATE_ENGINE = 8,
        UPDATE_PATTERN = 9,
        GET_KZVA_STATUS = 10,
        DELETE_VM = 11,
        STOP_VM = 12,
        VMOTION_SAVE = 13,
        VMOTION_RESTORE = 14,
        IM_SCAN_ENQUEUE_BASELINE = 15,
        IM_SCAN_ENQUEUE_INCREMENTAL = 16,
        QUARANTINE_FILE_RESTORE = 17,
        RECOMMENDATION_SCAN = 18,
        NOTIFY = 19,
        SAPSCAN_ABILITY = 20,
        AGENT_ACTIVATION = 21,
        GET_METRICS = 22,
        RTS_SCHEDULE_CHECK = 23,
        AC_BUILD_INVENTORY = 24,
        AC_GET_INVENTORY = 25,
        AC_SET_RULESETS = 26,
        AC_SET_CONFIG = 27,
        AC_GET_STATUS = 28,
        AC_GET_METRICS = 29,
        AC_CHECK_RUNNING_PROCESS_STATUS = 30,
        GET_SENSOR_INDICATOR = 31,
        GET_SENSOR_ACTIVITY = 32,
        STOP_PROCESS = 33,
        RTIM_SET_CONFIG = 34,
        SENSOR_SET_XDR_CONFIG = 35,
        GET_RTS_TOPN_SCANNED_FILES = 36,
        GET_RTS_TOPN_BUSY_PROCESS = 37,
        GET_RTS_TOPN_DIR_PATH = 38,
        IPC_HANG_TEST = 39,
        SENSOR_HANDLE_COMMAND = 40,
        SELF_PROTECTION = 41,
        IM_BUILD_BASELINE = 42,
        IM_SCAN_FOR_CHANGES = 43,
        IM_SET_RULESET = 44,
        IM_GET_STATUS = 45,
        IM_MIGRATE_BASELINE = 46,
        IM_GET_BASELINE = 47,
        SAP_GET_STATUS = 48,
        RQ_LAST = 48
    };

    uint32_t version; // not looked at by the server
    uint32_t seq;     // copied into the response
    uint32_t code;    // RqType
    KzAm_VmId vm_id;  // NUL-terminated text
    uint32_t data_len;
    uint32_t is_global : 1;
    uint32_t flags_reserved : 31;
};

struct KzAmRspHdr {
    uint32_t seq;
    int32_t result;
    uint32_t data_len;
};

static_assert(sizeof(KzAmRqHdr) == 68, "request header is 68 bytes");
static_assert(offsetof(KzAmRqHdr, version) == 0, "version at 0");
static_assert(offsetof(KzAmRqHdr, seq) == 4, "seq at 4");
static_assert(offsetof(KzAmRqHdr, code) == 8, "code at 8");
static_assert(offsetof(KzAmRqHdr, vm_id) == 12, "vm_id at 12");
static_assert(offsetof(KzAmRqHdr, data_len) == 60, "data_len at 60");
static_assert(sizeof(KzAmRspHdr) == 12, "response header is 12 bytes");
static_assert(offsetof(KzAmRspHdr, result) == 4, "result at 4");
static_assert(offsetof(KzAmRspHdr, data_len) == 8, "data_len at 8");

// Largest request body the server accepts; a larger announced length is answered with -1
// and the connection is closed.
#define KZAM_MAX_BODY (64u * 1024u * 1024u)
// Connections served at once; further ones are closed at accept.
#define KZAM_MAX_CONNECTIONS 64
