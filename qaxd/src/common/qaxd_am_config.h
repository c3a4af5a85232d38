// qaxd_am_config: one anti-malware scan policy. The command bridge builds one record per
// policy of a VM and hands them over inside qaxd_vm_config; scan control keeps its own
// copies, compares a new record with the one it holds and copies the action settings into
// each scan result.
//
// Owned texts are heap strings freed with free(); the four engine path fields are not
// owned (they point to fixed texts or to texts the caller keeps alive).
//
// Names: the fields this record's defining description leaves unnamed take the names the
// command bridge uses when it fills them: scan_network_dir, type_action_1st/2nd,
// novk_action_1st/2nd, novk_rule_exclusion_enabled, novk_rule_exclusion, file_hash_flags,
// maxHashFileSizeMB and the bmConfig block. The BM path exclusion is defined as a field of
// its own after the behaviour-monitoring words and described elsewhere as
// bmConfig.path_exclusion; it sits at the same place as the last member of bmConfig.
// Nobody names the extraction path, the further word and the three further texts: they
// are path_extract, bridge_word and bridge_texts here.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qaxd_hex.h"

// Action codes, shared with qaxd_scan_result and the engine.
#define QAXD_ACTION_DENY 0
#define QAXD_ACTION_NONE 1
#define QAXD_ACTION_QUARANTINE 2
#define QAXD_ACTION_CLEAN 3
#define QAXD_ACTION_DELETE 4
#define QAXD_ACTION_BYPASS 25
#define QAXD_ACTION_NOT_SET 255

// Bits of qaxd_am_config.flags.
#define SFLAG_ACTIVE_SCAN 0x00000001u
#define SFLAG_EXPAND_LITE 0x00000040u
#define SFLAG_EXTRACT_ARCHIVE 0x00000100u
#define SFLAG_PROCESS_ALL_FILE 0x00000800u
#define QAXD_AM_CONFIG_DEFAULT_FLAGS 0x6215bu

#define QAXD_MALWARE_TYPE_COUNT 17 // entries of the per-type action tables

// Malware types named outside scan control's table: indices into that table and into the
// per-type action tables; also the categories of the records scan control adds for a file
// it found no malware in.
enum {
    QAXD_MALWARE_TYPE_GENERIC = 6,
    QAXD_MALWARE_TYPE_OTHER = 7, // scan failed, unscannable
    QAXD_MALWARE_TYPE_ACTIVE_CONTENT = 8,
    QAXD_MALWARE_TYPE_BLOCKED_FILE_TYPE = 9, // unsuitable extension, excluded or blocked types
};
#define QAXD_NOVK_LEVEL_COUNT 4 // advanced engine levels 1..4

// Bits of file_hash_flags.
#define QAXD_AM_HASH_ENABLED 0x1u
#define QAXD_AM_HASH_MD5 0x2u
#define QAXD_AM_HASH_SHA1 0x4u
#define QAXD_AM_HASH_SHA256 0x8u

#define QAXD_AM_PATH_HOSPITAL "./zeapi/hospital"
#define QAXD_AM_PATH_TMP "./zeapi/tmp"
#define QAXD_AM_PATH_EXTRACT "./zeapi/extract"
#define QAXD_AM_PATH_LOG "./zeapi/log"

typedef struct qaxd_bm_config_block {
    uint32_t enabled;
    uint32_t report_enabled;
    uint32_t action;
    uint32_t action_set;
    uint32_t path_exclusion_enabled;
    char *path_exclusion; // owned: BM path exclusion
} qaxd_bm_config_block;

typedef struct qaxd_am_config {
    uint32_t config_id;
    uint8_t list_allow_blank_item;
    char *extlist_ArchProcessExclude;
    char *extlist_ArchProcessBlock;
    char *extlist_ArchProcess;
    char *extlist_ProcessExclude;
    char *extlist_ProcessBlock;
    char *extlist_Process;
    char *scan_dir_list;
    char *exception_file_list;
    char *exception_dir_list;
    char *exception_proc_list;
    uint32_t exception_proc_wildcard_enabled;
    // From here up to and including scan_mode the equality test compares one block.
    uint32_t flags;
    uint32_t scanlayer_decompress;
    uint32_t scanlayer_msg;
    uint32_t scanlayer_ole;
    uint32_t scanlayer_rtf;
    uint32_t extract_file_count;
    uint32_t extract_file_ratio;
    uint32_t extract_file_size;
    uint32_t cfg_spyware;
    uint32_t cfg_greyarea;
    uint32_t cfg_product_id;
    uint32_t cfg_PETrapSensitivity;
    uint8_t cfg_ScriptPatternOption;
    uint8_t cfg_MailTrap;
    uint8_t cfg_aggressive;
    const char *path_hospital; // not owned
    const char *path_tmp;      // not owned
    const char *path_extract;  // not owned
    const char *path_log;      // not owned
    uint16_t heuristic_level;
    uint32_t memory_decompress_size;
    uint32_t verbose_level;
    uint16_t active_action_enable;
    uint16_t action_1st;
    uint16_t action_2nd;
    uint16_t action_other;
    uint16_t action_generic;
    uint8_t type_action_1st[QAXD_MALWARE_TYPE_COUNT];
    uint8_t type_action_2nd[QAXD_MALWARE_TYPE_COUNT];
    uint8_t cfg_scanole;
    uint8_t cfg_scanole_exploit;
    uint8_t scan_network_dir; // 1 scans files in network directories, 0 skips them
    uint8_t cpu_limit;
    uint32_t cpu_usage_level;
    uint32_t bridge_word;
    uint32_t scan_mode; // bit 0 scan on open, bit 1 scan on close
    // End of the compared block.
    char *bridge_texts[3];
    char *mime_typelist_ProcessExclude;
    char *mime_typelist_ProcessBlock;
    char *mime_typelist_Process;
    uint32_t cfg_novk_aggressive_level;
    uint8_t novk_action_1st[QAXD_NOVK_LEVEL_COUNT];
    uint8_t novk_action_2nd[QAXD_NOVK_LEVEL_COUNT];
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;
    uint32_t novk_rule_exclusion_enabled;
    char *novk_rule_exclusion; // ';'-separated
    uint32_t soDetectionEnabled;
    uint32_t soSubmissionEnabled;
    uint32_t file_hash_flags;   // QAXD_AM_HASH_*
    uint32_t maxHashFileSizeMB; // largest file to hash
    qaxd_bm_config_block bmConfig;
    // Bit 0x1: the extension lists also govern archive members; bit 0x2: their entries
    // are wildcard patterns. Default 1; no converter changes it.
    uint32_t extlist_flags;
} qaxd_am_config;

typedef qaxd_am_config qaxd_am_config_t;

#define QAXD_AM_CONFIG_OWNED_TEXTS 18

#ifdef __cplusplus
extern "C" {
#endif

// A record with the defaults; NULL when memory runs out.
qaxd_am_config *qaxd_event_new_am_config(void);
// Frees the eighteen owned texts and the record (not the four paths); NULL is ignored.
void qaxd_event_free_am_config(void *config);
// Deep copy: owned texts duplicated, paths shared (a missing hospital, log or tmp path
// takes its default text). NULL in, or no memory: logged, NULL out, nothing leaked.
qaxd_am_config *qaxd_am_config_copy(const qaxd_am_config *config);
// true when both records are present and equal in every compared field (the
// behaviour-monitoring words are not compared; the path fields compare as references).
bool qaxd_am_config_t_equal(const qaxd_am_config *a, const qaxd_am_config *b);
// Logs every field at debug level 7 (nothing when level 7 is off). Returns 0.
int dump_am_config(const qaxd_am_config *config);

// The addresses of the eighteen owned text fields of a record, in freeing order.
void qaxd_am_config_owned_texts(qaxd_am_config *config, char **out[QAXD_AM_CONFIG_OWNED_TEXTS]);

#ifdef __cplusplus
}

#endif
