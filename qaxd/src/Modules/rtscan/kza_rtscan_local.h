// The on-demand scan executor (module QAXD_EVENT_RTSCAN): module context, scan tasks, their
// environment, the walker's and the workers' records.
//
// A task is held by references (refcnt): the START command's, the task thread's during a
// top-level walk, and one per file queued to the worker pool. Whoever drops the last one
// removes the task from the list and frees it. A directory opened by the walker is held
// the same way by the walker and by every file queued from it.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_ods_records.h"
#include "qaxd_scan_request.h"
#include "qaxd_scan_vm_status.h"

#define RTSCAN_MODULE_ID QAXD_EVENT_RTSCAN

enum kza_task_state {
    KZA_TASK_ERROR = -1,
    KZA_TASK_STOP = 0,
    KZA_TASK_START = 1,
    KZA_TASK_PAUSE = 2,
    KZA_TASK_RESUME = 3,
};

struct kza_rtscan_task;
struct qaxd_operations;

typedef struct qaxd_kza_rtscan_task_op {
    int (*start)(struct kza_rtscan_task *task);
    int (*stop)(struct kza_rtscan_task *task);
    int (*pause)(struct kza_rtscan_task *task);
    int (*resume)(struct kza_rtscan_task *task);
    int (*query)(struct kza_rtscan_task *task);
} qaxd_kza_rtscan_task_op;

typedef struct kza_rtscan_ods_state {
    uint32_t multiThreadScanCount; // pool size last applied
    uint8_t MTODSEnabled;          // multi-threaded scanning on: no throttling
    uint32_t numOfBypassScan;      // STOPs that left their task to the workers (atomic)
} kza_rtscan_ods_state;

// How walkers hand files to the pool's workers without paying a wake-up per file (see
// kza_rtscan_walk.cpp). GLib's pool wakes one of its parked threads for every push while
// any is parked there; so, while a walk is on, a worker that finds nothing queued does not
// park in the pool: one watches `queued` (busily, then in short naps on watch_cond), the
// others sleep on idle_cond, and a sleeper is woken only when work builds up that no one
// else will take.
typedef struct kza_rtscan_handoff {
    int queued;    // jobs pushed to the pool and not begun (atomic)
    int returning; // workers gone back to the pool for one of those (atomic)
    int running;   // jobs being worked on (atomic)
    int spinning;  // workers watching `queued` (atomic)
    int napping;   // the watcher naps on watch_cond (changed under watch_lock, read atomically)
    int walking;   // walks in progress (atomic)
    int sleepers;  // workers on idle_cond (changed under idle_lock, read atomically)
    pthread_mutex_t idle_lock;
    pthread_cond_t idle_cond; // on the monotonic clock
    pthread_mutex_t watch_lock;
    pthread_cond_t watch_cond; // on the monotonic clock
} kza_rtscan_handoff;

typedef struct qaxd_kza_rtscan_ctx {
    GList *tasks; // kza_rtscan_task*, guarded by kza_rtscan_mutex
    GThreadPool *ods_pool;
    kza_rtscan_ods_state *ods_state;
    kza_rtscan_handoff handoff;
} qaxd_kza_rtscan_ctx;

typedef struct kza_mount_fs {
    char *target; // mount point
    char *source; // special
    char *fstype;
    char *options;
    int visited; // walked from inside a remote directory
} kza_mount_fs;

typedef struct kza_rtscan_task {
    qaxd_kza_rtscan_ctx *ctx;
    char uuid[48];
    int profile_type;
    volatile int state;
    uint32_t nr_file;
    uint32_t nr_infected;
    uint32_t nr_failed;
    uint32_t nr_bad_fd;
    uint32_t pause_secs;
    uint32_t run_secs;
    struct timeval pause_time;
    struct timeval start_time;
    struct timeval end_time;
    const qaxd_kza_rtscan_task_op *ops;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t pause_cond;
    char *target_dir;
    GList *include_dirs;
    GList *exclude_dirs;
    GList *include_exts;
    GList *exclude_exts;
    GList *skipped_dirs;
    int cpu_limit;
    int64_t cpu_window_start;
    uint32_t sleep_ms;
    uint32_t cpu_start_ms;
    uint32_t cpu_last_ms;
    GList *mounts; // kza_mount_fs*, ascending by mount point
    int refcnt;
    pthread_mutex_t wait_lock;
    pthread_cond_t wait_cond;
    // Bookkeeping of this implementation (see kza_handle_ods_cmd):
    int thread_running; // the task thread was created and is not joined yet
    int cmd_dropped;    // STOP dropped the command's reference: the task only lingers
    // The task thread waits on wait_cond until refcnt is at most wake_at (-1: it does not
    // wait), under wait_lock. Workers signal only then, so most files cost no wake-up.
    int wake_at;
    int signalling; // workers that dropped their reference and may still wake the thread
    // Records of the files handed to the per-file path, reused so that a walked file costs
    // no allocation: the task thread takes from free_slots and, when that is empty, takes
    // back at once every record the workers returned (a list they push onto atomically).
    struct kza_file_slot *free_slots;
    struct kza_file_slot *returned;
    struct kza_file_slot *all_slots; // every record made, freed with the task
} kza_rtscan_task;

// An open directory shared by the walker and the files queued from it.
typedef struct kza_dir_handle {
    int *refcnt;
    DIR *dir;
} kza_dir_handle;

// The event record of a real-time file hook, from which the hook kind (kind 1) takes the
// request's attributes, option flags and process fields. This system has no such hook:
// the layout is the module's own.
typedef struct kza_rtscan_hook_event {
    uint32_t option; // QAXD_SCAN_OPT_*
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint64_t atime_ns;
    uint64_t mtime_ns;
    uint64_t ctime_ns;
    uint32_t pid;
    uint64_t proc_execid;
    const char *proc_img_path; // may be none
} kza_rtscan_hook_event;

// The context of one walked file; also the context of the executor's I/O plug-in.
typedef struct kza_scan_priv {
    char *path;
    char *name;
    int fd;
    int dir_fd;
    uint8_t fs_kind;
    uint8_t byte1; // 0, carried on to the request
    uint8_t byte2; // 1, carried on to the request
    int kind;
    int word;
    int flags; // 0x8: the plug-in never deletes the file
    kza_dir_handle *handle;
    // The open file's status as taken from the descriptor (by the walker, or for a file
    // the directory's record said is regular, by the worker before the scan); replace and
    // delete act on a name only while it still names this file (device and inode).
    struct stat st;
    int st_valid;
    // Where the plug-in reads next (pread), else -1 (the descriptor's own offset): a seek
    // costs no call.
    int64_t pos;
    // The walker's record this context lives in (its path and name are the record's).
    struct kza_file_slot *slot;
    // Kind 1: the hook's event record; a walked file has none.
    const kza_rtscan_hook_event *hook_event;
} kza_scan_priv;

// One queued file.
typedef struct ods_scan_data {
    int kind;
    int event_type;
    kza_scan_priv *priv;
    int request_word;
    char *path;
    int action;
    int scan_word;
    char *text;
    kza_rtscan_task *task;
} ods_scan_data;

// One walked file's records in one block, taken from its task's free list: the job, the
// context and its directory handle, and the one copy of the path and name that they keep.
typedef struct kza_file_slot {
    ods_scan_data job;
    kza_scan_priv priv;
    kza_dir_handle handle;
    kza_rtscan_task *task;
    struct kza_file_slot *next;      // free or returned list
    struct kza_file_slot *next_made; // the task's list of every record
    char *real_path;                 // allocated: a shortened path's real one (rare)
    dev_t dir_dev;                   // its directory's device: a file on another is a mount point
    char path[1024];
    char name[256];
} kza_file_slot;

// Module-wide data.
extern pthread_mutex_t kza_rtscan_mutex;
extern int rtscan_hook_mode;
extern int rtscan_hook_dump_file_event;
extern int rtscan_engine_status;
extern int kza_check_engine;
extern const qaxd_kza_rtscan_task_op qaxd_kza_rtscan_task_op_table;
#define KZA_RTSCAN_EXPORT __attribute__((visibility("default")))
extern "C" {
// Creates the task thread; a seam so tests can make it fail.
extern KZA_RTSCAN_EXPORT int (*kza_rtscan_thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                                         void *);
// When set, called on the task thread at each hand-over of a walked file with the number
// of the task's files queued or in scan once it is handed over: a seam for tests of the
// walker's bound.
extern KZA_RTSCAN_EXPORT void (*kza_rtscan_handover_seam)(const char *uuid, int files);
// When set, asked for the hook event record of a file handed over as kind 1 without one
// (a walked file of a task of profile type 1): a seam for tests, standing in for the
// real-time hook this system does not have. Its records must outlive the scan.
extern KZA_RTSCAN_EXPORT const kza_rtscan_hook_event *(*kza_rtscan_hook_event_seam)(const char *path);
// The next file ID, 1 to 0x7fffffff; and a setter of the counter for tests of the wrap-around.
KZA_RTSCAN_EXPORT uint32_t kza_get_fileid(void);
KZA_RTSCAN_EXPORT void kza_rtscan_reset_fileid(uint32_t value);
}

// The task whose thread is the calling thread, if any.
extern __thread kza_rtscan_task *kza_rtscan_current_task;

// Skipped file-system list (kza_rtscan_module).
extern "C" {
// The module's operations table, as get_qaxd_operations returns it.
extern KZA_RTSCAN_EXPORT const struct qaxd_operations rtscan_module_ope;
// Logs each entry of the list, numbered from 1 (or that it is empty); the entry count.
KZA_RTSCAN_EXPORT int kza_rtscan_strings_dump(GList *list);
// Calls fn for each skipped file-system type in list order, under the list's lock (fn
// must not change the list).
KZA_RTSCAN_EXPORT void kza_rtscan_foreach_skip_filesystems(void (*fn)(const char *fstype, void *user), void *user);
}
int kza_rtscan_fs_is_remote(const char *fstype);
void kza_rtscan_set_skip_filesystems(const char *text); // NULL: the defaults
void kza_rtscan_clear_skip_filesystems(void);

// Tasks (kza_rtscan_local).
int kza_handle_ods_cmd(qaxd_kza_rtscan_ctx *ctx, qaxd_event_t *event);
kza_rtscan_task *kza_task_init(void *ctx, const char *vm_id, int profile_type, const char *target_dir,
                               const qaxd_rtscan_filter *filter);
int kza_task_fini(kza_rtscan_task *task);
int kza_rtscan_del_task(kza_rtscan_task *task);
int kza_task_check(kza_rtscan_task *task);
int kza_rtscan_send_scan_result(kza_rtscan_task *task, uint32_t event_id, qaxd_scan_vm_rc_t reason, int detail_rc,
                                int task_alive, const void *detail);
int kza_rtscan_send_scan_skipped_dirs(kza_rtscan_task *task, uint32_t event_id, uint32_t target_module);
void kza_rtscan_free_scan_skipped_dirs(void *dirs);
void kza_mount_fs_free(void *entry);
int kza_mount_fs_cmp(const void *a, const void *b);
int GTimeVal_diff(struct timeval *result, const struct timeval *x, const struct timeval *y);
// Ends every listed task and frees it, for module destroy (the pool must still exist).
void kza_rtscan_end_all_tasks(qaxd_kza_rtscan_ctx *ctx, int free_them);

// Walker and per-file path (kza_rtscan_walk).
int kza_rtscan_file_event_handler(int kind, int event_type, const char *path, kza_rtscan_task *task,
                                  kza_scan_priv *priv, int word, const char *text);
int kza_rtscan_scan_file(kza_rtscan_task *task, int kind, int event_type, kza_scan_priv *priv, int word,
                         const char *path, int *action, int word2, const char *text);
void kza_rtscan_dump_file_events(uint32_t event_id, const qaxd_scan_request *request);
extern "C" KZA_RTSCAN_EXPORT bool kza_rtscan_script_ext_matched(const char *filename);
// The script-extension rule of the hook kind: on when set (0 at load; nothing in the
// module changes it).
extern "C" KZA_RTSCAN_EXPORT uint8_t kza_rtscan_script_ext_enabled;

// Throttling (kza_rtscan_throttle).
extern "C" {
// CPU time of the calling thread in milliseconds; a seam for tests of the throttling.
extern KZA_RTSCAN_EXPORT uint32_t (*get_cpu_time)(void);
KZA_RTSCAN_EXPORT int GetCPULimit(kza_rtscan_task *task);
KZA_RTSCAN_EXPORT int SetCPULimit(kza_rtscan_task *task, int limit);
KZA_RTSCAN_EXPORT int CheckCPULimit(kza_rtscan_task *task);
}
void DumpCPUTime(kza_rtscan_task *task);
int64_t kza_rtscan_monotonic_us(void);

// Engine I/O plug-in over a walked file (kza_rtscan_ioplugin).
extern "C" {
extern KZA_RTSCAN_EXPORT const ZEIOPlugIn kza_rtscan_local_ioplugin;
KZA_RTSCAN_EXPORT int kza_rtscan_local_getattr_ex(void *priv, unsigned int mask, void *buf, int *len);
}
int kza_rtscan_getattr_ex_cached(kza_scan_priv *priv, unsigned int mask, void *buffer, int *len, bool cached);
void *kza_rtscan_do_task_thread(void *task);
int kza_rtscan_handoff_init(kza_rtscan_handoff *handoff);
void kza_rtscan_handoff_fini(kza_rtscan_handoff *handoff);
void ods_event_worker(gpointer job, gpointer ctx);
qaxd_scan_request *duplicate_scan_request(const qaxd_scan_request *request);
void kza_rtscan_script_ext_map_init(void);
void kza_rtscan_script_ext_map_fini(void);

// Empty real-time hook entries (kza_rtscan_hook_empty).
int kza_rtscan_handle_config(void *config);
int kza_rtscan_handle_purge_cache(void);
int rtscan_handle_query_driver_status(void);
int kza_rtscan_handle_global_config(qaxd_event_t *event);
int kza_rtscan_handle_vm_config(qaxd_event_t *event);
int kza_rtscan_handle_reg_file_events(qaxd_event_t *event);
int kza_rtscan_handle_disable_hook(void);
int kza_rtscan_handle_set_kernel_exclusion(qaxd_event_t *event);
int kza_rtscan_handle_async_scan(qaxd_event_t *event);
void kza_rtscan_handle_crash(void);

int kza_rtscan_hook_getattr(kza_scan_priv *priv, void *stat_buf);
int kza_rtscan_hook_getattr_onaccess(kza_scan_priv *priv, void *attributes);
int kza_rtscan_hook_reopen(kza_scan_priv *priv, int flags);
int kza_rtscan_hook_unlink(kza_scan_priv *priv);
int kza_rtscan_hook_truncate(kza_scan_priv *priv, int size);
int kza_rtscan_hook_load(void);
int kza_rtscan_hook_unload(void);
int rtscan_config_fn(void *arg);
int rtscan_hook_fn(void *arg);
