// Scan control's records and the calls between its parts: module settings, configuration
// infos, the VM list, engine managers and engines, the manager with its engine objects,
// scan filters and the engine-version file.
//
// Every record of scan control begins with a type tag: a pointer to a constant text of
// this module, compared by address before anything else is touched.
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>

#include "qaxd_am_config.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_global_config.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_scan_result.h"
#include "qaxd_tuvo.h"
#include "qaxd_vm_config.h"
#include "zeapi.h"

#define SCTRL_MODULE_ID QAXD_EVENT_SCANENGINE
#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_ACTIVE 8

// ---- Module settings (argument string; defaults until parsed) ----
extern int sctrl_max_objs;
extern int sctrl_mmap_threshold;
extern int sctrl_audit_performance;
extern int sctrl_extract_file_count;
extern int sctrl_extract_file_ratio;
extern int sctrl_extract_file_size;
extern int sctrl_active_content_quick;
extern int sctrl_debug_qvdt;
extern int sctrl_virus_info_count;
extern int sctrl_object_info_count;
extern int sctrl_error_info_count;
extern int sctrl_debug_read_unit;
extern int sctrl_novk_paging_enable;
extern int sctrl_zeapix_enable;
extern int sctrl_filetype_cache_enable;
extern int sctrl_tuvo_try_update;
extern int sctrl_process_wildcard_exclusion_enable;
extern int sctrl_tuvo_ipresolve_mode;

// Module-wide state.
extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;
extern pthread_mutex_t am_engine_mutex;
extern std::atomic<int> sctrl_is_going_to_stop;
extern int sctrl_sap_enable;

// Back to the defaults (tests and a fresh load).
void sctrl_settings_reset(void);
// Parses the module's argument string into the settings above (no string: defaults).
void sctrl_parse_arg(const char *args);

// ---- Configuration manager and infos ----
struct _sctrl_manager;
struct scanctrl_am_engine_t;

typedef struct _scanctrl_am_config_info {
    const char *type;
    qaxd_am_config *config;
    struct timeval created;
    struct timeval created_mono;
    std::atomic<uint32_t> ref;
    scanctrl_am_engine_t *engine; // the engine the configuration thread made last
    char **scan_dir_array;
    char **exception_file_list_array;
    char **exception_dir_list_array;
    char **exception_proc_list_array;
    char **exception_proc_list_array_wildcard;
    int32_t n_exception_proc_list_array_wildcard;
    char **extlist_ProcessExclude_array;
    char **extlist_ProcessBlock_array;
    char **extlist_Process_array;
    char **mime_typelist_ProcessExclude_array;
    char **mime_typelist_ProcessBlock_array;
    char **mime_typelist_Process_array;
    uint32_t extlist_flags;
    // The policy's file-hash settings, worked out (and logged) once per policy rather
    // than for every scan.
    qaxd_scan_hash_config hash_config;
} _scanctrl_am_config_info;

typedef struct _scanctrl_am_config_manager {
    const char *type;
    GList *m_configlist; // newest first
    std::atomic<uint32_t> m_last_id;
    struct _sctrl_manager *m_sctrl_manager;
} _scanctrl_am_config_manager;

_scanctrl_am_config_manager *scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager *manager);
const char *scanctrl_am_config_manager_check(const _scanctrl_am_config_manager *manager);
_scanctrl_am_config_info *scanctrl_am_config_add(_scanctrl_am_config_manager *manager, const qaxd_am_config *config);
uint32_t qaxd_am_config_get_new_id(_scanctrl_am_config_manager *manager);
_scanctrl_am_config_info *am_config_info_new(qaxd_am_config *config);
void am_config_info_delete(_scanctrl_am_config_info *info);
const char *am_config_info_check(const _scanctrl_am_config_info *info);
uint32_t am_config_info_ref_inc(_scanctrl_am_config_info *info);
uint32_t am_config_info_ref_dec(_scanctrl_am_config_info *info);
char **am_config_strsplit(const char *text, int allow_blank);
void am_config_strv_append(char ***array, int32_t *count, const char *text);
int scanctrl_dump_vsc(ZEHANDLE handle);

// Process-exception file and the policy's wildcard entries (set: texts seen so far).
void am_config_set_proc_exception_wildcard_ini(_scanctrl_am_config_info *info, GHashTable *seen);
void am_config_proc_exception_copy(_scanctrl_am_config_info *info, GHashTable *seen);

// ---- VM list ----
typedef struct _scanctrl_vm {
    const char *type;
    KzAm_VmId uuid;
    uint32_t conf_from_agent;
    _scanctrl_am_config_info *rts[QAXD_HOURS_PER_WEEK];
    _scanctrl_am_config_info *ms;
    _scanctrl_am_config_info *ss;
} _scanctrl_vm;

typedef struct _scanctrl_am_vm_manager {
    const char *type;
    GList *m_vmlist; // newest first
    GHashTable *m_hash;
    struct _sctrl_manager *m_sctrl_manager;
} _scanctrl_am_vm_manager;

_scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager *list);
const char *scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager *list);
const char *scanctrl_am_vm_check(const _scanctrl_vm *vm);
_scanctrl_vm *scanctrl_am_vm_new(void);
void scanctrl_am_vm_delete(_scanctrl_vm *vm);
int scanctrl_am_vm_equal(const _scanctrl_vm *a, const _scanctrl_vm *b);
_scanctrl_vm *scanctrl_am_vm_add(_scanctrl_am_vm_manager *list, _scanctrl_vm *vm);
_scanctrl_vm *scanctrl_am_vm_copy(const _scanctrl_vm *vm);

// ---- Engine manager and engines ----
typedef struct scanctrl_am_engine_t {
    const char *type;
    _scanctrl_am_config_info *info;
    ZEHANDLE handle;
    struct scanctrl_am_engine_manager_t *manager; // the generation that made it
} scanctrl_am_engine_t;

typedef struct scanctrl_am_engine_manager_t {
    const char *type;
    ZEHANDLE parent;
    ZE_PATTERN_READ read_info;
    // Engines of this generation. Scans look up and add engines without sctrl_mutex, so
    // the list has its own lock.
    pthread_mutex_t list_lock;
    GList *engines; // newest first
    ZE_TUVO_HANDLE *tuvo_handle;
} scanctrl_am_engine_manager_t;

typedef struct am_time_info {
    GTimer *timer;
    double total;
    double scan;
    double action;
} am_time_info;

// The type texts of the configuration and VM records (their tags), so that a record handed
// to the wrong check can be named.
extern const char kConfigManagerTag[], kConfigInfoTag[], kVmManagerTag[], kVmTag[];

scanctrl_am_engine_manager_t *am_engine_manager_new(uint32_t cloud, ZE_TUVO_HANDLE *handle);
scanctrl_am_engine_manager_t *am_engine_manager_check(void *record);
void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager);
int am_vm_engine_manager_start(_scanctrl_am_config_manager *configs, scanctrl_am_engine_manager_t *manager);
scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, _scanctrl_am_config_info *info);
scanctrl_am_engine_t *am_engine_check(void *record);
void am_engine_delete(scanctrl_am_engine_t *engine);
// Unlinks the engine from its manager's list (no-op when absent); 1 when it was listed.
int am_engine_manager_remove(scanctrl_am_engine_manager_t *manager, scanctrl_am_engine_t *engine);
int am_engine_manager_count(scanctrl_am_engine_manager_t *manager);
// The engine this generation made for the info, made now when missing; none on failure.
scanctrl_am_engine_t *am_engine_for_info(scanctrl_am_engine_manager_t *manager, _scanctrl_am_config_info *info);
void am_engine_set_config(_scanctrl_am_config_info *info, scanctrl_am_engine_t *engine);
void zeapix_set_config(const qaxd_global_config *config);
uint32_t sctrl_zeapix_global(void);

// Malware types by index (detection categories).
#define SCTRL_MALWARE_TYPES 17
extern const char *const qaxd_scan_malware_type_table[SCTRL_MALWARE_TYPES];
// Answer in the event's result (qaxd::answer).
int sctrl_get_engine_version(qaxd_event_t *event);
int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, qaxd_event_t *event);
// "%u.%.3u.%u" of the engine's version words (minor 1..99 scaled up to three digits).
void am_engine_version_text(const uint32_t version[4], char *out, size_t size);
int load_kavelin_list(ZEHANDLE parent, const char *path, int type);
am_time_info *am_time_info_new(void);
void am_time_info_delete(am_time_info *info);
void am_time_info_show(uint32_t id, const am_time_info *info, const char *name);

// Callbacks the engines are given (bodies come with the per-file scan).
extern "C" {
int sctrl_process_file(ZEHANDLE handle, ZEPFCB *pfcb, uint32_t phase, int32_t *action);
int sctrl_pre_exact_arch(ZEHANDLE handle, char *path, char *archive_name, void *user);
int sctrl_post_exact_arch(ZEHANDLE handle, RESOURCE *member, void *user);
int sctrl_process_ole_embed(ZEHANDLE handle, ZE_OLE_EMBED_INFO *info, void *user);
}

// ---- Engine-version file ----
void SetScanEngineVersion(const char *version);
void WriteEngineVersions(void);
void sctrl_engine_versions_reset(void); // empties the map (load and unload of the module)

// ---- Manager and engine objects ----
typedef struct _sctrl_obj {
    uint32_t in_use; // events holding the object (sctrl_mutex); 32 bits, never wraps
    uint8_t shutdown;
    uint8_t state; // SCTRL_STATE_*
    scanctrl_am_engine_manager_t *engine_manager;
    struct _sctrl_manager *manager;
    uint32_t tuvo_enable;
} _sctrl_obj;

enum { SCTRL_STATE_INIT = 1, SCTRL_STATE_READY = 2 };

typedef struct _sctrl_manager {
    uint16_t max_objs;
    uint16_t active;
    uint16_t working_objs;
    _sctrl_obj *objs[SCTRL_MAX_OBJS];
    _scanctrl_am_config_manager *m_pconfig_manager;
    _scanctrl_am_vm_manager *m_pvm_manager;
    void *tuvo_lib;
    tuvo_module_ope *tuvo_ope;
    qaxd_tuvo_ctx *tuvo_ctx;
    uint32_t tuvo_enable;
    uint32_t max_file_scan_size_mb;
    uint32_t conf_from_agent;
    uint8_t stop;
} _sctrl_manager;

_sctrl_obj *sctrl_do_init(uint32_t cloud, ZE_TUVO_HANDLE *handle);
int sctrl_do_start(_sctrl_manager *manager, _sctrl_obj *obj);
int sctrl_do_stop(_sctrl_obj *obj);
void sctrl_do_end(_sctrl_obj *obj);
int scanctrl_restart_sctrl(_sctrl_manager *manager);
void sctrl_manager_clean(_sctrl_manager *manager);
void sctrl_manager_check_state(_sctrl_manager *manager);
int sctrl_manager_get_tuvo_enable(_sctrl_manager *manager);
_scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(_sctrl_obj *obj, const char *uuid, int profile);
// The active object (sctrl_mutex held), or none.
_sctrl_obj *sctrl_active_obj(_sctrl_manager *manager);
// Sweeps infos only their engine still holds (sctrl_mutex held).
void sctrl_collect_config_infos(_sctrl_manager *manager);

// Clock seam of the real-time lookup: local time now.
typedef time_t (*sctrl_clock_fn)(void);
void sctrl_set_clock(sctrl_clock_fn now);
// Hour of the week (0 Sunday 00:xx .. 167 Saturday 23:xx) of a broken-down local time.
int sctrl_hour_of_week(const struct tm *tm);

// ---- Filters, real-time records, the purge ----
qaxd_rtscan_filter *generate_rtscan_filter(const _scanctrl_am_config_info *info);
void rtscan_filter_delete(qaxd_rtscan_filter *filter);
qaxd_rtscan_config *generate_rtscan_config(const qaxd_vm_config *vm, _scanctrl_am_config_info *const *infos);
void rtscan_config_delete(qaxd_rtscan_config *config);
int scanctrl_send_purge_cache_event(void);
