// qaxd_scan_result: the verdict of one scan. Scan control makes it from the scan request,
// fills it while scanning and sends it to the command bridge (scan-result event) or hands
// it back to the sender as the event's result. Destructor: qaxd_event_free_scan_result.
//
// Groups, in record order: fields copied from the request; the detection list; the
// action settings; status, outcomes and counters; cloud byte and version texts; data
// type, MIME type, extension and the configuration info; the object and error lists;
// quarantine text, advanced actions, detection-event slots, hashes and the final text.
//
// Names: scan control's names hold (virus_info, request_kind, the hash fields of
// hash_config, ...). The command bridge reads the same fields under other names:
//   scan_type            -> request_kind (the second kind word)
//   virus_list           -> virus_info.head
//   file_md5, file_sha1, file_sha256 -> md5_string, sha1_string, sha256_string
// Its further names (path_mode, path_prefix, path_offset, quarantine_info,
// quarantine_size, quarantine_type, config_id, engine_type, process_pid,
// process_image_path, container_id, top_layer_status) are adopted for fields that scan
// control leaves unnamed; the bridge lists quarantine_info before the detection list,
// which is kept in its group (the text that opens the last group) here.
// Detection nodes: the bridge's names inner_path (layered name), major_type (category),
// create_time_ns and modify_time_ns are adopted; status is the record's kind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qaxd_am_config.h"
#include "qaxd_scan_request.h"
#include "qaxd_vmid.h"

// Scan status codes (virus_found).
enum {
    QAXD_SCAN_STATUS_UNKNOWN = 0,
    QAXD_SCAN_STATUS_CLEAN = 1,
    QAXD_SCAN_STATUS_VIRUS = 2,
    QAXD_SCAN_STATUS_FAILED = 3,
    QAXD_SCAN_STATUS_UNSCANNABLE = 4,
    QAXD_SCAN_STATUS_EXT_EXCLUDED = 5,
    QAXD_SCAN_STATUS_DIR_EXCLUDED = 6,
    QAXD_SCAN_STATUS_FILE_EXCLUDED = 7,
    QAXD_SCAN_STATUS_SKIPPED = 8,
    QAXD_SCAN_STATUS_EXT_BLOCKED = 9,
    QAXD_SCAN_STATUS_MIME_EXCLUDED = 10,
    QAXD_SCAN_STATUS_MIME_BLOCKED = 11,
    QAXD_SCAN_STATUS_ACTIVE_CONTENT = 12,
    QAXD_SCAN_STATUS_EXT_UNSUITABLE = 13,
    QAXD_SCAN_STATUS_EVENT_NOT_SCANNED = 14,
    QAXD_SCAN_STATUS_PROC_EXCLUDED = 15,
};

#define QAXD_SCAN_VIRUS_NAME_SIZE 64
#define QAXD_SCAN_VERSION_SIZE 64
#define QAXD_SCAN_PATH_PREFIX_SIZE 5
#define QAXD_SCAN_PATH_MODE_OFFSET 0x100 // the reported path starts path_offset bytes into target

// Detection record: one per detection or per reason the file was not scanned.
typedef struct qaxd_scan_virus_info {
    char virus_name[QAXD_SCAN_VIRUS_NAME_SIZE]; // NUL-terminated, cut at 63 characters
    char *inner_path;                           // owned (free): layered name inside an archive
    uint32_t status;                            // the file status the record stands for (QAXD_SCAN_STATUS_*)
    int32_t major_type;                         // index into the malware type table (QAXD_MALWARE_TYPE_*)
    uint8_t act_1st;                            // actions taken on an archive member
    uint8_t act_2nd;
    int32_t act_1st_error_code;
    int32_t act_2nd_error_code;
    uint64_t create_time_ns;
    uint64_t modify_time_ns;
    char *detected_sha1; // owned (g_free)
    struct qaxd_scan_virus_info *next;
} qaxd_scan_virus_info;

// Object record: one per identified object (the file and each archive member).
typedef struct qaxd_scan_object_info {
    char *name; // owned: "(%s)" layered name
    int32_t dt_type;
    int32_t dt_subtype;
    char *mime_type; // owned
    char *file_ext;  // owned
    uint32_t reserved;
    struct qaxd_scan_object_info *next;
} qaxd_scan_object_info;

// Error record: one per layer the engine reported an error for.
typedef struct qaxd_scan_error_info {
    char *name; // owned: layered name, may be none
    uint32_t error_code;
    struct qaxd_scan_error_info *next;
} qaxd_scan_error_info;

// Detection-event slot of one detection source (UDF, CDF, GLOBAL). The four texts are
// freed with g_free; a slot is empty when its name is none.
typedef struct qaxd_scan_detection_event {
    char *name;
    char *long_name;
    char *malware;
    uint16_t act_1st;
    uint16_t act_2nd;
    int32_t malware_type;
    int32_t level;
    char *sha1; // 40 upper-case hexadecimal digits (UDF and CDF only)
} qaxd_scan_detection_event;

enum { QAXD_DETECTION_UDF = 0, QAXD_DETECTION_CDF = 1, QAXD_DETECTION_GLOBAL = 2, QAXD_DETECTION_SOURCES = 3 };

// Per-scan file-hash settings.
typedef struct qaxd_scan_hash_config {
    uint32_t hashValueCalEnabled;
    uint32_t maxHashFileSizeBytes;
    uint32_t wantedHashTypes; // 1 MD5, 2 SHA-1, 4 SHA-256
    uint32_t caledHashTypes;
} qaxd_scan_hash_config;

typedef void (*qaxd_config_info_release_fn)(void *config_info);

typedef struct qaxd_scan_result {
    // 1. Copied from the request.
    KzAm_VmId uuid;
    uint16_t profile_type;
    uint16_t request_kind;
    uint16_t event_type;
    uint16_t kind_word;
    uint8_t fs_kind;
    uint8_t dos_name_state;
    uint8_t fs_flag;
    uint32_t request_word;
    uint16_t path_mode;                           // QAXD_SCAN_PATH_MODE_OFFSET
    char path_prefix[QAXD_SCAN_PATH_PREFIX_SIZE]; // DOS volume name, as "C:"
    int32_t path_offset;                          // volume prefix length in target
    qaxd_dos_name_cb get_dos_name;
    uint32_t scan_id; // low 32 bits of the file identifier
    uint64_t file_id;
    char *target;    // owned
    char *open_path; // owned: the request's third path
    uint64_t target_size;
    uint32_t scan_flags; // the request's option with QAXD_SCAN_OPT_MIME_TYPE set
    int32_t process_pid;
    uint64_t proc_ctime;
    uint64_t proc_execid;
    uint64_t create_time_ns;
    uint64_t modify_time_ns;
    uint64_t access_time_ns;
    uint64_t *extra_block;    // owned: moved from the request
    char *process_image_path; // owned

    // 2. Detection list.
    struct {
        uint32_t count;
        qaxd_scan_virus_info *head;
        qaxd_scan_virus_info *tail;
    } virus_info;

    // 3. Action settings (from the configuration; act_1st/act_2nd become the chosen ones).
    uint8_t active_action_enable;
    uint8_t act_1st;
    uint8_t act_2nd;
    uint8_t other_action;
    uint8_t action_generic;
    uint8_t type_action_1st[QAXD_MALWARE_TYPE_COUNT];
    uint8_t type_action_2nd[QAXD_MALWARE_TYPE_COUNT];

    // 4. Status, outcomes, counters.
    int32_t virus_found; // QAXD_SCAN_STATUS_*
    int32_t error_code;
    int32_t act_1st_error_code;
    int32_t act_2nd_error_code;
    int32_t engine_action_status;
    int64_t quarantine_size;
    int32_t quarantine_type; // 0 quarantined, 1 backed up
    int8_t cpu_limit;
    uint8_t scanned;
    uint8_t report_flag;
    uint32_t skipped;
    int32_t config_id; // -1: none
    uint32_t engine_type;
    uint32_t nr_virus;
    uint32_t nr_virus_qlmp;
    uint32_t nr_error;
    uint32_t nr_unscanable;
    uint32_t nr_scan_error;
    uint32_t nr_clean;
    uint32_t nr_action_error;
    uint32_t nr_virus_cleaned;
    uint32_t nr_action_deny;
    uint32_t nr_action_quarantine;
    uint32_t nr_virus_in_compressed_file;
    uint32_t max_compress_layer;
    uint32_t archive_action_mode;
    uint32_t corrupted_file;

    // 5. Cloud byte and versions.
    uint8_t cloud_scan;
    char engine_version[QAXD_SCAN_VERSION_SIZE];  // "%u.%u.%u.%u"
    char pattern_version[QAXD_SCAN_VERSION_SIZE]; // "%ld.%03d.%02d"

    // 6. Data type, MIME type, extension, timing, configuration info.
    int32_t dt_type;
    int32_t dt_subtype;
    char *mime_type; // owned
    char *file_ext;  // owned
    void *time_info; // scan control's timing record; scan control frees it
    void *config_info;
    qaxd_config_info_release_fn config_info_release;

    // 7. Object and error lists.
    struct {
        qaxd_scan_object_info *head;
        qaxd_scan_object_info *tail;
        uint32_t count;
    } object_info;
    struct {
        qaxd_scan_error_info *head;
        qaxd_scan_error_info *tail;
        uint32_t count;
    } error_info;

    // 8. Quarantine text, advanced actions, detection events, hashes.
    char *quarantine_info; // owned
    uint8_t soSubmissionEnabled;
    uint8_t novk_action_1st[QAXD_NOVK_LEVEL_COUNT];
    uint8_t novk_action_2nd[QAXD_NOVK_LEVEL_COUNT];
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;
    int32_t novk_detection_level;
    qaxd_scan_detection_event detection_events[QAXD_DETECTION_SOURCES];
    const char *detected_sha1; // borrowed from a detection slot
    qaxd_scan_hash_config hash_config;
    char *md5_string;                // owned, 33 bytes
    char *sha1_string;               // owned, 41 bytes
    char *sha256_string;             // owned, 65 bytes
    char *path_sha1_string;          // owned, 41 bytes
    unsigned char *sha1_binary;      // owned, 20 bytes
    unsigned char *path_sha1_binary; // owned, 20 bytes
    char *container_id;              // owned: the final text
    int32_t top_layer_status;
} qaxd_scan_result;

#ifdef __cplusplus
extern "C" {
#endif

// A zeroed result; NULL when memory runs out.
qaxd_scan_result *qaxd_event_new_scan_result(void);
// Frees everything the result owns (lists, texts, slots, hashes, extra block), releases
// the configuration info through its release function (else free()), then the record.
void qaxd_event_free_scan_result(void *result);
// Frees only the detection nodes of a result, one at a time; the result stays.
void qaxd_event_free_virus_info(qaxd_scan_result *result);
// Unlinks and frees the first detection node and decrements the count.
void qaxd_event_free_top_virus_info(qaxd_scan_result *result);

#ifdef __cplusplus
}
#endif
