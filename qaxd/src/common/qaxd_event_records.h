// Process, network and file event records: the common header first, then owned object
// records and the tag list. See qaxd_object.h for the objects and the conventions.
//
// qaxd_file_common_t is the payload of the real-time file events: the header's I/O
// plug-in and its scan request's plug-in are one object, freed once with the header.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qaxd_object.h"
#include "qaxd_scan_request.h"

typedef struct qaxd_process_common_t {
    qaxd_object_common common;
    qaxd_object_tag *tags;
} qaxd_process_common_t;

typedef struct qaxd_process_terminate_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_process_t *object;
    qaxd_object_tag *tags;
} qaxd_process_terminate_t;

typedef qaxd_process_terminate_t qaxd_process_clone_t;

typedef struct qaxd_process_mmap_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_file_t *object;
    qaxd_object_tag *tags;
} qaxd_process_mmap_t;

typedef struct qaxd_process_exec_post_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_process_t *object;
    qaxd_object_file_t *targetFile;
    qaxd_object_tag *tags;
} qaxd_process_exec_post_t;

typedef struct qaxd_process_exec_pre_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_file_t *object;
    qaxd_object_file_t *targetFile;
    qaxd_object_tag *tags;
} qaxd_process_exec_pre_t;

typedef struct qaxd_dnsquery_event_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_dnsquery_t *object;
    qaxd_object_tag *tags;
} qaxd_dnsquery_event_t;

typedef struct qaxd_network_event_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_object_netconn_t *object;
    qaxd_object_tag *tags;
} qaxd_network_event_t;

// Source and target are objects of the type their code names (QAXD_OBJECT_TYPE_*).
typedef struct qaxd_process_suspicious_t {
    qaxd_object_common common;
    uint32_t evtType;
    uint32_t accessType;
    qaxd_object_process_t *owner;
    uint32_t targetType;
    uint32_t sourceType;
    void *target;
    void *source;
    qaxd_object_tag *tags;
} qaxd_process_suspicious_t;

typedef struct qaxd_file_common_t {
    qaxd_object_common common;
    qaxd_object_process_t *subject;
    qaxd_scan_request *scan_request; // created with the event
} qaxd_file_common_t;

#ifdef __cplusplus
extern "C" {
#endif

qaxd_process_common_t *QAXDProcessCommonAlloc(void);
qaxd_process_terminate_t *QAXDProcessTerminateAlloc(void);
qaxd_process_clone_t *QAXDProcessCloneAlloc(void);
qaxd_process_mmap_t *QAXDProcessMmapAlloc(void);
qaxd_process_exec_post_t *QAXDProcessExecPostAlloc(void);
qaxd_process_exec_pre_t *QAXDProcessExecPreAlloc(void);
qaxd_process_suspicious_t *QAXDProcessSuspiciousAlloc(void);
qaxd_dnsquery_event_t *QAXDDNSQueryEventAlloc(void);
qaxd_network_event_t *QAXDNetworkEventAlloc(void);
// Also creates the event's scan request; NULL (nothing leaked) when either fails.
qaxd_file_common_t *QAXDFileCommonAlloc(void);

// Free the header (data and I/O plug-in), every object, the tag list, then the record.
// The void* forms serve as event payload destructors; NULL is ignored.
void QAXDProcessCommonFree(void *event);
void QAXDProcessTerminateFree(void *event);
void QAXDProcessCloneFree(void *event);
void QAXDProcessMmapFree(void *event);
void QAXDProcessExecPostFree(void *event);
void QAXDProcessExecPreFree(void *event);
// Source and target are freed by their type codes; an unknown code is logged (level 7)
// and that object is left alone.
void QAXDProcessSuspiciousFree(void *event);
void QAXDDNSQueryEventFree(void *event);
void QAXDNetworkEventFree(void *event);
// The request's plug-in, when it is the header's, is detached first and freed once.
void QAXDFileCommonFree(void *event);

// Frees one object of the given type code; false (and a level-7 log) for an unknown code.
bool QAXDObjectFreeByType(uint32_t type, void *object);

// Dumps at debug level 7 (nothing when level 7 is off).
void QAXDProcessCommonDump(const qaxd_process_common_t *event);
void QAXDProcessTerminateDump(const qaxd_process_terminate_t *event);
void QAXDProcessCloneDump(const qaxd_process_clone_t *event);
void QAXDProcessMmapDump(const qaxd_process_mmap_t *event);
void QAXDProcessExecPostDump(const qaxd_process_exec_post_t *event);
void QAXDProcessExecPreDump(const qaxd_process_exec_pre_t *event);
void QAXDProcessSuspiciousDump(const qaxd_process_suspicious_t *event);
void QAXDDNSQueryEventDump(const qaxd_dnsquery_event_t *event);
void QAXDNetworkEventDump(const qaxd_network_event_t *event);
void QAXDFileCommonDump(const qaxd_file_common_t *event);

#ifdef __cplusplus
}
#endif
