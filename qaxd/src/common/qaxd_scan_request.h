// qaxd_scan_request: one file to scan. Built by the on-demand scan executor, the full-scan
// scheduler and the real-time providers, read by the per-file scan service and by scan
// control. Payload destructor: qaxd_event_free_scan_request.
//
// Names and layout: the defining description gives the field order and widths; names it
// leaves open are taken from the file scan modules (uuid, fs_kind, option, target,
// old_target, target_size, pid, proc_execid, uid, gid, mode, syscall_rc, syscall_mode,
// syscall_uid, syscall_gid, opTime, proc_img_path) and from scan control (request_kind,
// event_type). Where the descriptions differ:
//  - after the I/O plug-in the file scan modules see one 64-bit word; the defining
//    description has the DOS-name callback and the request's own AM configuration there.
//    Both pointers are kept (get_dos_name, am_config).
//  - the system-call group is six u32, one u64, three u32 here; the file scan modules
//    count eight u32 and one u64. The first four u32 carry the names they give
//    (return code, mode, uid, gid).
//  - the third path is the "open path" of the file scan modules (open_path), the process
//    text their "further string" (proc_text), the extra word their path-flags word
//    (path_flags).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qaxd_vmid.h"
#include "ze_ioplugin.h"

struct qaxd_am_config;

// option bits; the low byte becomes scan control's scan_flags (with MIME_TYPE always set)
#define QAXD_SCAN_OPT_MIME_TYPE 0x01u        // MIME-type detection
#define QAXD_SCAN_OPT_MIME_LISTS 0x02u       // MIME-type lists and the extension mismatch
#define QAXD_SCAN_OPT_ACTIVE_CONTENT 0x04u   // active-content scan
#define QAXD_SCAN_OPT_OLE_JAVASCRIPT 0x08u   // JavaScript in embedded OLE objects
#define QAXD_SCAN_OPT_MEMBER_ERRORS 0x10u    // error records of archive members, by layered name
#define QAXD_SCAN_OPT_BLOCK_UNSUITABLE 0x20u // block a file whose extension does not fit its type
#define QAXD_SCAN_OPT_INNERMOST_NAME 0x40u   // layered names show only the innermost name
#define QAXD_SCAN_OPT_RECLASSIFY 0x80u       // the scanner's reclassification of the data type
#define QAXD_SCAN_OPT_KEEP_IOPLUGIN 0x0100u  // keep the given plug-in (no new one for a deferred scan)
#define QAXD_SCAN_OPT_NO_IOPLUGIN 0x0800u    // no plug-in object
#define QAXD_SCAN_OPT_ASYNC 0x1000u          // asynchronous request
#define QAXD_SCAN_OPT_DEFERRED 0x8000u       // deferred scan

// path_flags bits
#define QAXD_SCAN_PATH_NO_OPEN_TARGET 0x1u
#define QAXD_SCAN_PATH_NO_OPEN_OPEN_PATH 0x8u

// profile_type values: of a request, and of a scan task (the scan-start record, the task report)
#define QAXD_SCAN_PROFILE_REALTIME 1
#define QAXD_SCAN_PROFILE_MANUAL 2
#define QAXD_SCAN_PROFILE_SCHEDULED 3
#define QAXD_SCAN_PROFILE_IM_BASELINE 4    // integrity scan, baseline
#define QAXD_SCAN_PROFILE_IM_INCREMENTAL 5 // integrity scan, incremental
#define QAXD_SCAN_PROFILE_APPCTRL 6        // a scan of the application-control module
#define QAXD_SCAN_PROFILE_IM 7             // a scan of the integrity module

// request_kind of a walked file (the on-demand scan executor, the full-scan scheduler)
#define QAXD_SCAN_REQUEST_KIND_WALKED 1

// event_type values of a real-time request
#define QAXD_FILE_EVENT_OPEN 1
#define QAXD_FILE_EVENT_CLOSE 2
#define QAXD_FILE_EVENT_OPEN_DIRTY 3

// fs_kind value of a file on a network file system
#define QAXD_FS_KIND_NETWORK 2

// Fills the DOS volume name of a guest file (for drive-letter matching) and its state:
// (I/O context, name buffer, in/out buffer length, file-system-kind byte) -> 0 on success.
typedef int (*qaxd_dos_name_cb)(void *io_context, char *name, int *length, uint8_t *fs_kind);

typedef struct qaxd_scan_request {
    KzAm_VmId uuid;                   // VM whose policy applies
    uint16_t profile_type;            // scan kind: 1 real-time, 2 manual, 3 scheduled
    uint16_t request_kind;            // QAXD_SCAN_REQUEST_KIND_WALKED from the on-demand scan executor
    uint16_t event_type;              // QAXD_FILE_EVENT_*
    uint16_t kind_word;               // fourth kind word (1 from the executor)
    uint8_t fs_kind;                  // QAXD_FS_KIND_NETWORK for network file systems
    uint8_t dos_name_state;           // 1 when the DOS volume name is known (0 from the executor)
    uint8_t fs_flag;                  // 1 from the executor
    uint32_t request_word;            // set by the producer
    uint64_t file_id;                 // identifier the producer assigns to the file
    ZEIOPlugIn *ioplugin;             // owned: released through its free entry, else free()
    qaxd_dos_name_cb get_dos_name;    // may be none
    struct qaxd_am_config *am_config; // the producer's policy, not owned
    uint32_t option;                  // QAXD_SCAN_OPT_*
    char *target;                     // owned: path of the file to scan
    char *old_target;                 // owned: previous path (rename events)
    char *open_path;                  // owned: further path given by the producer
    uint64_t target_size;
    uint32_t pid;           // process that touched the file
    uint32_t proc_words[3]; // related process IDs
    uint64_t proc_ctime;    // change time of that process
    uint64_t proc_execid;   // its execution ID
    char *proc_text;        // owned: text about the triggering process
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint64_t atime_ns;
    uint64_t mtime_ns;
    uint64_t ctime_ns;
    uint64_t op_times[2]; // operation times given by the producer
    uint32_t syscall_rc;
    uint32_t syscall_mode;
    uint32_t syscall_uid;
    uint32_t syscall_gid;
    uint32_t syscall_words[2];
    uint64_t syscall_u64;
    uint32_t syscall_tail[3];
    uint64_t opTime;       // creation stamp, ns (QAXDTimeGetTimeStampNS)
    char *proc_img_path;   // owned
    uint32_t path_flags;   // QAXD_SCAN_PATH_*
    uint64_t *extra_block; // owned: 32 bytes (four u64)
    char *last_text;       // owned
} qaxd_scan_request;

#define QAXD_SCAN_REQUEST_EXTRA_BLOCK_SIZE 32

#ifdef __cplusplus
extern "C" {
#endif

// A zeroed request; NULL when memory runs out.
qaxd_scan_request *qaxd_event_new_scan_request(void);
// Frees the six owned texts, the extra block, the I/O plug-in (its own free entry, else
// free()) and the record. The AM configuration is not the request's. NULL is ignored.
void qaxd_event_free_scan_request(void *request);

#ifdef __cplusplus
}
#endif
