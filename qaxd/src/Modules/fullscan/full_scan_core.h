// The full-scan scheduler's core: every scan task of every VM in seven lists, a worker
// pool that runs them one per worker, the dying-task thread, the event handlers, the
// status reports and the migration state file.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/times.h>

#include "qaxd_event_handle.h"
#include "qaxd_full_scan_records.h"
#include "qaxd_scan_vm_status.h"

#define FULL_SCAN_MODULE_ID QAXD_EVENT_MANUALSCAN

enum {
    FULL_SCAN_LIST_MANUAL = 1,
    FULL_SCAN_LIST_SCHEDULED = 2,
    FULL_SCAN_LIST_RUNNING = 4,
    FULL_SCAN_LIST_CLEANUP = 8,
    FULL_SCAN_LIST_DYING = 16,
    FULL_SCAN_LIST_PENDING = 32,
    FULL_SCAN_LIST_PRIORITY = 64,
    FULL_SCAN_LIST_ALL = 127,
};
#define FULL_SCAN_NR_LISTS 7

enum { FULL_SCAN_TASK_QUEUED = 0, FULL_SCAN_TASK_RUNNING = 1, FULL_SCAN_TASK_PAUSED = 2 };
enum { FULL_SCAN_REQ_NONE = 0, FULL_SCAN_REQ_PAUSE = 1, FULL_SCAN_REQ_STOP = 2 };

struct list_head {
    struct list_head *next, *prev;
};

struct qaxd_full_scan_ctx;
struct qaxd_full_scan_task;

typedef struct qaxd_full_scan_task_op {
    int (*init)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*start)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*stop)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*pause)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*resume)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*run)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*finished)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
    int (*fini)(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
} qaxd_full_scan_task_op;

typedef struct qaxd_full_scan_task {
    KzAm_VmId uuid;
    clock_t stamp;
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    int32_t profile_type;
    int32_t scan_type;
    uint16_t state;
    uint16_t request;
    uint32_t files;
    uint32_t infected;
    uint32_t failed;
    int32_t reason;
    int32_t detail_rc;
    const qaxd_full_scan_task_op *op;
    void *priv;
    struct list_head node;
    // This implementation: a queued task ended by a finished report is cleaned up by the
    // dying thread, never on the thread that delivered the report.
    int deferred_cleanup;
} qaxd_full_scan_task;

typedef struct qaxd_full_scan_ctx {
    volatile int stop;
    int nr_worker;
    int busy;
    pthread_mutex_t lock;
    pthread_cond_t work_cond;
    pthread_t dying_thread;
    pthread_cond_t dying_cond;
    int ntasks;
    int running;
    int running_priority;
    int running_manual;
    int running_scheduled;
    struct list_head lists[FULL_SCAN_NR_LISTS]; // manual, scheduled, running, cleanup, dying, pending, priority
    GThreadPool *pool;
    int dying_started;
} qaxd_full_scan_ctx;

// Options (full_scan_module).
extern int full_scan_nr_worker;
extern int full_scan_check_vm_config;
extern int full_scan_dying_timeout;
extern int full_scan_resume_retry;

#define FULL_SCAN_EXPORT __attribute__((visibility("default")))
extern "C" {
// Clock seams: milliseconds the dying thread waits between looks and stop VM sleeps
// between passes (1000 each).
extern FULL_SCAN_EXPORT int full_scan_dying_wait_ms;
extern FULL_SCAN_EXPORT int full_scan_pass_sleep_ms;
// Creates the worker pool; a seam so tests can make it fail.
extern FULL_SCAN_EXPORT GThreadPool *(*full_scan_pool_new)(GFunc func, gpointer data, gint max, gboolean exclusive,
                                                           GError **error);
}

int qaxd_full_scan_init(int nr_worker, qaxd_full_scan_ctx **out);
void qaxd_full_scan_fini(qaxd_full_scan_ctx *ctx);
int qaxd_full_scan_start(qaxd_full_scan_ctx *ctx);
void qaxd_full_scan_stop(qaxd_full_scan_ctx *ctx);
void qaxd_full_scan_notify_stop(qaxd_full_scan_ctx *ctx);

int qaxd_full_scan_add_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_start_req *start);
int qaxd_full_scan_del_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_stop_req *stop);
int qaxd_full_scan_task_finished(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_scan_vm_status *report);
int qaxd_full_scan_restore_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_restore *restore);
int qaxd_full_scan_handle_set_worker(qaxd_full_scan_ctx *ctx, uint32_t count);
int qaxd_full_scan_query_task(qaxd_full_scan_ctx *ctx, const char *uuid, int scan_type, uint32_t *profile_out);
int qaxd_full_scan_handle_kz_am_save(qaxd_full_scan_ctx *ctx, const char *uuid);
int qaxd_full_scan_handle_stop_vm(qaxd_full_scan_ctx *ctx, const char *uuid);
int qaxd_full_scan_handle_agent_activation(qaxd_full_scan_ctx *ctx, const qaxd_full_scan_activation *payload);

qaxd_full_scan_task *qaxd_full_scan_new_task(qaxd_full_scan_ctx *ctx, const char *uuid, int profile_type,
                                             int scan_type);
void qaxd_full_scan_free_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);

// Task kinds (full_scan_epsec, full_scan_local).
extern const qaxd_full_scan_task_op qaxd_full_scan_epsec_op;
extern const qaxd_full_scan_task_op qaxd_full_scan_local_op;

// Migration state file (full_scan_core).
int save_task_state(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task);
