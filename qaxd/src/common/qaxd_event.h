// Event records and their delivery.
//
// Daemon modules never call each other: they exchange reference-counted event records.
// A synchronous send runs the target module's receive-event operation in the sender's
// own thread; an asynchronous send queues the record to a thread pool chosen by its send
// flags and the process-wide thread-pool mode. One process-wide context holds the pools,
// the core queue that the daemon's main loop drains, the pending and dropped counts and
// the delivery statistics. Delivery into a module goes through ModuleMgr::HandleEvent.
//
// Ownership: the creator holds one reference. An asynchronous send takes one more for the
// queue, which the handling thread gives back; a synchronous send takes one for the
// duration of the handler. Whoever drops the last reference runs the payload and result
// destructors (none means plain free). A payload or result lent from the sender's stack
// or borrowed from another event is detached (pointer set to none) before the release.
#pragma once
#include "qaxd_event_id.h"
#include <glib.h>
#include <pthread.h>
#include <stdint.h>

extern "C" {

typedef void (*qaxd_event_destructor)(void *data);

// One event; one heap block, zeroed at allocation.
typedef struct _qaxd_event {
    QAXD_MODULE_ID to;                        // target module ID
    QAXD_MODULE_ID from;                      // source module ID
    QAXD_EVENT_ID type;                       // event ID
    qaxd_event_destructor payload_destructor; // frees the payload at the last release; none = free
    void *payload;                            // owned by the record
    uint64_t payload_size;
    qaxd_event_destructor result_destructor; // frees the result at the last release; none = free
    void *result;                            // the answer, usually an EventDispatchResult
    uint64_t result_size;
    uint16_t seq;               // stamped at every send (wraps at 65536)
    volatile int32_t ref_count; // changed atomically only
    uint32_t sync;              // 1 last sent synchronously, 0 asynchronously
    uint32_t send_flags;        // qaxd_event_send_flags, read by asynchronous sends
    uint32_t dispatch_flags;    // qaxd_event_dispatch_flags: the verdicts the dispatcher's listeners gave
    uint64_t send_time;         // wall clock, ns, stamped at every send
    uint64_t handle_time;       // wall clock, ns, stamped when the handler starts
} qaxd_event_t;

// Bits of the send-flags word; only asynchronous sends look at them.
enum qaxd_event_send_flags {
    QAXD_EVENT_SEND_DROPPABLE = 0x2,     // may be dropped when too many events are pending
    QAXD_EVENT_SEND_SERIAL = 0x4,        // mode 1: the one-thread serial pool
    QAXD_EVENT_SEND_SECONDARY = 0x8,     // mode 1: the secondary pool (when 0x4 is clear)
    QAXD_EVENT_SEND_POOL_MASK = 0x3c,    // mode 2: flags & mask selects the pool
    QAXD_EVENT_SEND_ASYNC_COMMON = 0x08, // mode 2: async-common pool
    QAXD_EVENT_SEND_SYNC_PROCESS = 0x10, // mode 2: sync-process pool
    QAXD_EVENT_SEND_SYNC_FILE = 0x20,    // mode 2: sync-file pool
    // Scan control's scan-result report: droppable, serial in both modes.
    QAXD_EVENT_SEND_SCAN_REPORT = QAXD_EVENT_SEND_DROPPABLE | QAXD_EVENT_SEND_SERIAL,
};

// Bits of the dispatch-flags word: the dispatcher sets bit (action - 1) for every listener
// that answered with that dispatch action (QAXD_DISPATCH_ACTION in qaxd_dispatch.h).
enum qaxd_event_dispatch_flags {
    QAXD_EVENT_DISPATCHED_ALLOW = 0x1,
    QAXD_EVENT_DISPATCHED_FAILED = 0x2,
    QAXD_EVENT_DISPATCHED_BLOCK = 0x4, // the chain stopped at this listener
    QAXD_EVENT_DISPATCHED_FOURTH = 0x8,
};

// Statistics pairs of the context, in context order.
enum {
    QAXD_EVENT_STAT_SECONDARY = 0,
    QAXD_EVENT_STAT_MAIN = 1,
    QAXD_EVENT_STAT_SERIAL = 2,
    QAXD_EVENT_STAT_ASYNC_COMMON = 3,
    QAXD_EVENT_STAT_SYNC_PROCESS = 4,
    QAXD_EVENT_STAT_SYNC_FILE = 5,
    QAXD_EVENT_STAT_COUNT = 6,
};

typedef struct qaxd_event_pool_stat {
    volatile uint64_t count;   // records delivered from the pool (atomic)
    volatile uint64_t wait_us; // their total queue wait in microseconds (atomic)
} qaxd_event_pool_stat;

// The process-wide event context, created once and never freed.
typedef struct _qaxd_ctx {
    int running; // 0 holds delivery: handlers wait before delivering
    pthread_mutex_t running_mutex;
    pthread_cond_t running_cond;
    GThreadPool *main_pool;      // mode 1, 8..64 threads (shared GLib pool: see create_ctx)
    GThreadPool *secondary_pool; // mode 1, 8..32 threads (shared GLib pool)
    GThreadPool *serial_pool;    // all modes, 1 thread (exclusive, like the mode-2 pools)
    GAsyncQueue *core_queue;     // records for the daemon core, drained by the main loop
    uint16_t seq;                // sequence counter (pending mutex)
    pthread_mutex_t pending_mutex;
    int pending;              // sent and not yet finished by the handler (pending mutex)
    volatile int32_t dropped; // droppable records refused by the pending limit (atomic)
    qaxd_event_pool_stat stats[QAXD_EVENT_STAT_COUNT];
    GThreadPool *sync_process_pool; // mode 2
    GThreadPool *sync_file_pool;    // mode 2
    GThreadPool *async_common_pool; // mode 2
} qaxd_ctx_t;

// Settings; the daemon sets them from its ini file before the context is created.
extern int qaxd_thread_pool_mode;     // 1 elastic pools, 2 fixed pools (1)
extern int qaxd_thread_pool_mode_ini; // mode forced by the ini file; 0 = not forced (0)
extern int qaxd_max_event;            // pending limit for droppable records; 0 = none (5000)
extern int qaxd_sync_process_tp_cnt;  // mode-2 pool sizes (8, 8, 16); clamped to
extern int qaxd_sync_file_tp_cnt;     // QAXD_EVENT_POOL_MIN..QAXD_EVENT_POOL_MAX when
extern int qaxd_async_common_tp_cnt;  // the context is created

#define QAXD_EVENT_POOL_MIN 1
#define QAXD_EVENT_POOL_MAX 256
// How long a mode-1 pool finds nothing queued at its pushes before it shrinks by a step
// (0: at the first idle push).
extern unsigned qaxd_event_shrink_idle_ms;
// Limits of the elastic mode-1 pools.
#define QAXD_EVENT_MAIN_POOL_MIN 8
#define QAXD_EVENT_MAIN_POOL_MAX 64
#define QAXD_EVENT_SECONDARY_POOL_MIN 8
#define QAXD_EVENT_SECONDARY_POOL_MAX 32

// Records.
qaxd_event_t *qaxd_event_alloc(uint64_t payload_size);
void qaxd_event_retain(qaxd_event_t *event);
// 1 while references remain; 0 when this call freed the record (or event is none).
int qaxd_event_release(qaxd_event_t *event);

// Sends; both always return 0. The answer travels only in the record's result.
int send_qaxd_event_sync(qaxd_event_t *event);
int send_qaxd_event_async(qaxd_event_t *event);

// Delivers one record: the pools' worker function and the synchronous path.
void qaxd_event_handler(void *event, void *unused);

// Hold and resume delivery; both return 0.
int qaxd_event_thread_stop(void);
int qaxd_event_thread_resume(void);

// The context: init creates it by the current qaxd_thread_pool_mode (none on failure;
// a second call returns the existing one); get creates it on first use and aborts
// the process when it cannot.
qaxd_ctx_t *init_qaxd_ctx(void);
qaxd_ctx_t *get_qaxd_ctx(void);

// Elastic resize of a mode-1 pool before a push: 0 idle at min, 1 grown, 2 shrunk,
// 3 busy at max.
int qaxd_thread_pool_adjust(GThreadPool *pool, int min, int max);

bool qaxd_thread_pool_mode_valid(int value);   // value < 3 (0 = unset)
bool qaxd_thread_pool_mode_set(int value);     // value is 1 or 2
bool qaxd_thread_pool_mode_changed(int value); // a pushed mode needs a restart
// Mode from "./amgblcfg.xml" (AmGlobalConfig threadPoolMode), 0 when not usable.
int qaxd_thread_pool_mode_get_from_config(void);
void qaxd_thread_pool_mode_set_default(void);

// Readers for the metrics report: locked pending count, atomic dropped count, one
// statistics pair.
int qaxd_event_pending_count(void);
int qaxd_event_dropped_count(void);
qaxd_event_pool_stat qaxd_event_pool_stat_get(int index);

// Takes one record off the core queue, waiting at most timeout_us microseconds; none
// on time-out. The caller releases the record after handling it.
qaxd_event_t *qaxd_core_queue_pop(uint64_t timeout_us);

} // extern "C"
