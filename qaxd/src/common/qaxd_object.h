// Records in which hook and behaviour-monitoring modules describe what happened on a host:
// a common header, object records (process, file, memory, network connection, DNS query,
// API call), tags that classify an event, and the behaviour-monitoring configuration and
// report. No module of this daemon produces or consumes them; they are exported for the
// modules that load beside it.
//
// Conventions: every record is one zeroed heap block; texts are owned heap strings freed
// with free(); object pointers are owned and freed with their type's destructor; every
// destructor accepts NULL. Allocators set the version to 1.
//
// The header's last word is reserved in the record's own description; the real-time file
// events use its bytes as flags (bit 0 of the second byte exempts the event from the
// container exclusion), so it is a union of both views.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <set>
#include <string>
#endif

#include "qaxd_vmid.h"
#include "ze_ioplugin.h"

#define QAXD_OBJECT_VERSION 1

typedef void (*qaxd_object_data_destructor)(void *data);

typedef struct qaxd_object_common {
    uint32_t version;
    uint32_t opType;
    uint64_t opTime;
    KzAm_VmId uuid;
    void *data; // owned: data destructor, else free()
    qaxd_object_data_destructor data_destructor;
    uint32_t flags;
    ZEIOPlugIn *ioplugin; // owned: its free entry, else free()
    union {
        uint64_t reserved;
        uint8_t flag_bytes[8];
    };
} qaxd_object_common;

typedef struct qaxd_object_tag {
    uint32_t version;
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct qaxd_object_tag *next; // the tags of an event form a list
    char *behaviorType;
    uint32_t action;
} qaxd_object_tag;

#define QAXD_APICALL_ARGS 6

typedef struct qaxd_object_apicall_t {
    uint32_t version;
    int32_t apiType;
    uint32_t apiId;
    uint32_t hookNum;
    char *apiName;
    char *args[QAXD_APICALL_ARGS];
    char *rv;
} qaxd_object_apicall_t;

typedef struct qaxd_object_dnsquery_t {
    uint32_t version;
    char *queryPath;
} qaxd_object_dnsquery_t;

typedef struct qaxd_object_netconn_t {
    uint32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} qaxd_object_netconn_t;

#define QAXD_OBJECT_MD5_SIZE 16
#define QAXD_OBJECT_SHA1_SIZE 20
#define QAXD_OBJECT_SHA256_SIZE 32

typedef struct qaxd_object_file_t {
    uint32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    uint32_t uid;
    uint32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    uint8_t *md5;    // owned, 16 bytes
    uint8_t *sha1;   // owned, 20 bytes
    uint8_t *sha256; // owned, 32 bytes
} qaxd_object_file_t;

typedef struct qaxd_object_memory_t {
    uint32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    qaxd_object_file_t *file; // mapped file
} qaxd_object_memory_t;

#define QAXD_PROCESS_NAME_SIZE 16

typedef struct qaxd_object_process_t {
    uint32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid; // container ID
    char name[QAXD_PROCESS_NAME_SIZE];
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    qaxd_object_file_t *image;
    uint32_t ruid;
    uint32_t rgid;
    char *rusername;
    char *rgroupname;
    uint32_t euid;
    uint32_t egid;
    char *eusername;
    char *egroupname;
} qaxd_object_process_t;

// Object type codes of the suspicious event's source and target.
enum {
    QAXD_OBJECT_TYPE_TEXT = 0,
    QAXD_OBJECT_TYPE_FILE = 1,
    QAXD_OBJECT_TYPE_PROCESS = 2,
    QAXD_OBJECT_TYPE_NETCONN = 3,
    QAXD_OBJECT_TYPE_DNSQUERY = 4,
    QAXD_OBJECT_TYPE_MEMORY = 5,
    QAXD_OBJECT_TYPE_APICALL = 6,
    QAXD_OBJECT_TYPE_TAGS = 7,
    QAXD_OBJECT_TYPE_TEXT_8 = 8,
    QAXD_OBJECT_TYPE_TEXT_9 = 9,
};

#define QAXD_BM_VERSION_SIZE 64
#define QAXD_BM_PROCESS_NAME_SIZE 256

// A behaviour-monitoring report; the command bridge turns it into an agent event.
typedef struct qaxd_bm_report_event_t {
    uint32_t version;
    KzAm_VmId uuid;
    char *policy_id;
    char engine_version[QAXD_BM_VERSION_SIZE];
    char pattern_version[QAXD_BM_VERSION_SIZE];
    char *section_id;
    char process_name[QAXD_BM_PROCESS_NAME_SIZE];
    char *file_path;
    char *command_line;
    char *target;
    int32_t target_type;
    uint32_t action;
    int32_t action_result;
    int32_t error_code;
    int32_t uid;
    int32_t gid;
    char *user_name;
    char *group_name;
    char *file_md5;
    char *file_sha1;
    char *file_sha256;
    char *cve;
    char *mitre;
} qaxd_bm_report_event_t;

#ifdef __cplusplus
// The behaviour-monitoring engine configuration: three switches, two values and an ordered
// set of unique texts. A C++ record (the set is a std::set), initialised with
// qaxd_bm_config_init.
struct qaxd_bmengine_config {
    uint8_t switch_1;
    uint8_t switch_2;
    uint8_t switch_3;
    uint32_t value_1;
    uint32_t value_2;
    std::set<std::string> texts;
};

bool qaxd_bm_config_init(qaxd_bmengine_config *config);
bool qaxd_bm_config_copy(const qaxd_bmengine_config *src, qaxd_bmengine_config *dst);

extern "C" {
#endif

bool QAXDObjectCommonInit(qaxd_object_common *common, uint32_t version);
void QAXDObjectCommonUninit(qaxd_object_common *common);

qaxd_object_tag *QAXDObjectTagAlloc(void);
qaxd_object_apicall_t *QAXDObjectAPICallAlloc(void);
qaxd_object_memory_t *QAXDObjectMemoryAlloc(void);
qaxd_object_dnsquery_t *QAXDObjectDNSQueryAlloc(void);
qaxd_object_netconn_t *QAXDObjectNetConnAlloc(void);
qaxd_object_process_t *QAXDObjectProcessAlloc(void);
qaxd_object_file_t *QAXDObjectFileAlloc(void);

// A tag frees its texts, then the tags after it.
void QAXDObjectTagFree(qaxd_object_tag *tag);
void QAXDObjectAPICallFree(qaxd_object_apicall_t *call);
void QAXDObjectMemoryFree(qaxd_object_memory_t *memory);
void QAXDObjectDNSQueryFree(qaxd_object_dnsquery_t *query);
void QAXDObjectNetConnFree(qaxd_object_netconn_t *conn);
void QAXDObjectProcessFree(qaxd_object_process_t *process);
void QAXDObjectFileFree(qaxd_object_file_t *file);

// Deep copy of a tag and of the tags after it; a text that cannot be copied stays none.
// NULL when a tag record cannot be had (nothing leaked).
qaxd_object_tag *QAXDObjectTagClone(const qaxd_object_tag *tag);
// Copies the n tags of the array (each without its successors) into one new list in array
// order; NULL entries are skipped. NULL for n <= 0, or on failure (partial list freed).
qaxd_object_tag *QAXDObjectTagArrayClone(qaxd_object_tag *const *tags, int n);

qaxd_bm_report_event_t *qaxd_event_bm_report_new(void);
void qaxd_event_bm_report_free(void *report);

// Dumps at debug level 7 (nothing when level 7 is off); NULL objects are skipped.
void QAXDObjectProcessDump(const qaxd_object_process_t *process);
void QAXDObjectFileDump(const qaxd_object_file_t *file);
void QAXDObjectMemoryDump(const qaxd_object_memory_t *memory);
void QAXDObjectNetConnDump(const qaxd_object_netconn_t *conn);
void QAXDObjectDNSQueryDump(const qaxd_object_dnsquery_t *query);
void QAXDObjectAPICallDump(const qaxd_object_apicall_t *call);
void QAXDObjectTagDump(const qaxd_object_tag *tags);

#ifdef __cplusplus
}
#endif
