// The full-scan scheduler's core: task lists, worker pool, dying thread, handlers,
// reports and the migration state file.
#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "full_scan_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_scan_request.h"
#include "qaxd_tsan.h"

// How long the dying thread sleeps when it finds nothing to clean up; it is woken earlier by a
// signal on dying_cond.
int full_scan_dying_wait_ms = 1000;
// Pause between the search passes of qaxd_full_scan_handle_stop_vm.
int full_scan_pass_sleep_ms = 1000;
// qaxd_full_scan_start creates the worker pool through this pointer. A NULL return leaves the
// context without a pool.
GThreadPool *(*full_scan_pool_new)(GFunc, gpointer, gint, gboolean, GError **) = g_thread_pool_new;

namespace {

// ---------------------------------------------------------------- intrusive lists
void list_init(list_head *h) { h->next = h->prev = h; }
bool list_empty(const list_head *h) { return h->next == h; }
// Links n between two adjacent nodes; any list_head must first be list_init'ed, so prev and next
// are never null here.
void list_insert(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
void list_add(list_head *n, list_head *head) { list_insert(n, head, head->next); }
void list_add_tail(list_head *n, list_head *head) { list_insert(n, head->prev, head); }
// A node whose next is NULL is treated as already unlinked. This covers calloc'ed tasks and nodes
// deleted once before, so a second delete does nothing.
void list_del(list_head *n)
{
    if (!n->next)
        return;
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n->prev = NULL;
}
void list_move(list_head *n, list_head *head)
{
    list_del(n);
    list_add(n, head);
}
void list_move_tail(list_head *n, list_head *head)
{
    list_del(n);
    list_add_tail(n, head);
}

// Recovers the task from its embedded node; only nodes that are a qaxd_full_scan_task's node may
// be passed.
qaxd_full_scan_task *task_of(list_head *n)
{
    return reinterpret_cast<qaxd_full_scan_task *>(reinterpret_cast<char *>(n) - offsetof(qaxd_full_scan_task, node));
}

// Returns -1 for any mask that is not exactly one list bit, and list_of indexes with that result
// directly. Callers must therefore pass single-bit masks to list_of.
int index_of(int mask)
{
    for (int i = 0; i < FULL_SCAN_NR_LISTS; ++i)
        if (mask == (1 << i))
            return i;
    return -1;
}

list_head *list_of(qaxd_full_scan_ctx *ctx, int mask) { return &ctx->lists[index_of(mask)]; }

// find_task scans in this order, with pending last. So a pending hit means the VM has no task in
// any other searched list, and do_stop_task relies on that.
const int kSearchOrder[] = {FULL_SCAN_LIST_PRIORITY, FULL_SCAN_LIST_MANUAL,  FULL_SCAN_LIST_SCHEDULED,
                            FULL_SCAN_LIST_RUNNING,  FULL_SCAN_LIST_CLEANUP, FULL_SCAN_LIST_DYING,
                            FULL_SCAN_LIST_PENDING};

// The first task of the VM (and scan type, unless 0) in the lists of *mask; *mask becomes
// the list it was found in, 0 when none.
qaxd_full_scan_task *find_task(qaxd_full_scan_ctx *ctx, const char *uuid, int *mask, int scan_type)
{
    for (int m : kSearchOrder) {
        if (!(*mask & m))
            continue;
        list_head *head = list_of(ctx, m);
        for (list_head *n = head->next; n != head; n = n->next) {
            qaxd_full_scan_task *t = task_of(n);
            // A scan_type of 0 matches a task of any type.
            if (strcmp(t->uuid, uuid) == 0 && (scan_type == 0 || t->scan_type == scan_type)) {
                *mask = m;
                return t;
            }
        }
    }
    *mask = 0;
    return NULL;
}

// Converts times() ticks since the last stamp into whole seconds and restamps. Example: stamp
// 1000, now 1350, hz 100 gives diff 350, so 3 s are returned. The 50 leftover ticks are lost
// because the stamp moves to now. The unsigned subtraction stays correct across a wrap of the tick
// counter.
uint32_t task_elapsed(qaxd_full_scan_task *task)
{
    struct tms t;
    clock_t now = times(&t);
    long hz = sysconf(_SC_CLK_TCK);
    uint32_t diff = (uint32_t)now - (uint32_t)task->stamp;
    task->stamp = now;
    return hz > 0 ? diff / (uint32_t)hz : 0;
}

void stamp(qaxd_full_scan_task *task)
{
    struct tms t;
    task->stamp = times(&t);
}

// Realtime and manual profiles count as manual; every other profile counts as scheduled.
bool is_manual(int profile_type)
{
    return profile_type == QAXD_SCAN_PROFILE_REALTIME || profile_type == QAXD_SCAN_PROFILE_MANUAL;
}

// Priority scan type takes precedence over the profile, so a priority task never counts in
// running_manual or running_scheduled.
int *running_count_of(qaxd_full_scan_ctx *ctx, const qaxd_full_scan_task *task)
{
    if (task->scan_type == QAXD_SCAN_TYPE_PRIORITY)
        return &ctx->running_priority;
    return is_manual(task->profile_type) ? &ctx->running_manual : &ctx->running_scheduled;
}

int send_scan_event(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task, uint32_t id, int reason, int detail_rc,
                    int task_alive)
{
    // The counts are taken under the lock: a finished report may set them meanwhile.
    pthread_mutex_lock(&ctx->lock);
    // Figures are copied under the lock and sent after releasing it, so the synchronous send never
    // holds ctx->lock.
    const qaxd::ScanTaskFigures figures = {task->profile_type,  task->scan_type,   task->queue_elapsed,
                                           task->pause_elapsed, task->run_elapsed, task->files,
                                           task->infected,      task->failed};
    pthread_mutex_unlock(&ctx->lock);
    // Sent in scan control's name, as the bridge has always seen these reports.
    int rc = qaxd::send_scan_vm_status(qaxd::Module::Bridge, qaxd::Module::ScanControl, id, task->uuid, figures, reason,
                                       detail_rc, task_alive);
    // Only -1 is passed back to the caller. Any other failure is logged and reported as 0.
    if (rc == -1)
        return -1;
    if (rc != 0)
        QAXD_LOG_CRIT("send_qaxd_event_sync(SCAN_STOPPED) failed: %d", rc);
    return 0;
}

// The path is relative to the process's working directory, and snprintf truncates it silently if
// it is longer than len.
void state_file_path(const char *uuid, char *buf, size_t len)
{
    (void)snprintf(buf, len, "%s/%s/%s", "../guests", uuid, "am/kz_am.vmotion");
}

// ---------------------------------------------------------------- queueing
void push_jobs(qaxd_full_scan_ctx *ctx)
{
    // Without a pool nothing is queued. Tasks stay in their lists until
    // qaxd_full_scan_handle_set_worker pushes jobs again.
    if (!ctx->pool)
        return;
    // Releases the context for the worker's matching QAXD_HANDOFF_ACQUIRE before the pool can run
    // the job.
    QAXD_HANDOFF_RELEASE(ctx);
    g_thread_pool_push(ctx->pool, ctx, NULL);
    // Tops up jobs to one per task. Example: ntasks 3, and 1 unprocessed after the first push,
    // gives 2 more pushes. If unprocessed already reaches ntasks, more is zero or negative and
    // nothing is added.
    int more = ctx->ntasks - (int)g_thread_pool_unprocessed(ctx->pool);
    for (int i = 0; i < more; ++i)
        g_thread_pool_push(ctx->pool, ctx, NULL);
}

// Only sets the request. The running worker acts on it in run_task before its next op->run call.
void ask_pause(qaxd_full_scan_task *task, const char *what)
{
    task->request = FULL_SCAN_REQ_PAUSE;
    QAXD_LOG_CRIT("%s(%s) done", what, task->uuid);
}

// Asks at most one task to pause: the first running task with a non-manual profile not yet asked,
// else the first such manual one.
void __preempt_nonpriority_task(qaxd_full_scan_ctx *ctx)
{
    list_head *head = list_of(ctx, FULL_SCAN_LIST_RUNNING);
    for (list_head *n = head->next; n != head; n = n->next) {
        qaxd_full_scan_task *t = task_of(n);
        if (!is_manual(t->profile_type) && t->request != FULL_SCAN_REQ_PAUSE) {
            ask_pause(t, "preempt_schedule_task");
            return;
        }
    }
    for (list_head *n = head->next; n != head; n = n->next) {
        qaxd_full_scan_task *t = task_of(n);
        if (is_manual(t->profile_type) && t->request != FULL_SCAN_REQ_PAUSE) {
            ask_pause(t, "preempt_manual_task");
            return;
        }
    }
}

// Only running tasks with a non-manual profile are asked to pause, so a manual request never
// pauses another manual task.
void __preempt_task(qaxd_full_scan_ctx *ctx)
{
    list_head *head = list_of(ctx, FULL_SCAN_LIST_RUNNING);
    for (list_head *n = head->next; n != head; n = n->next) {
        qaxd_full_scan_task *t = task_of(n);
        if (!is_manual(t->profile_type) && t->request != FULL_SCAN_REQ_PAUSE) {
            ask_pause(t, "preempt_task");
            return;
        }
    }
}

// Caller holds ctx->lock, and task must not be linked in any list. Pending tasks wait without a
// wakeup until do_stop_task promotes them.
int __qaxd_full_scan_queue_task(qaxd_full_scan_ctx *ctx, bool pending, int profile_type, qaxd_full_scan_task *task)
{
    if (pending) {
        list_add_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_PENDING));
    } else {
        if (task->scan_type == QAXD_SCAN_TYPE_PRIORITY) {
            list_add_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_PRIORITY));
            // Preemption happens only when every busy worker job is running a task. Example: busy
            // 2, running 2, running_scheduled 1 pauses that scheduled task, which frees a worker
            // for the priority task.
            if (ctx->running == __atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST) &&
                (ctx->running_manual || ctx->running_scheduled))
                __preempt_nonpriority_task(ctx);
        } else if (is_manual(profile_type)) {
            list_add_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_MANUAL));
            if (ctx->running == __atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST) && ctx->running_scheduled)
                __preempt_task(ctx);
        } else {
            list_add_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_SCHEDULED));
        }
        // Wakes one worker waiting in next_task for up to a second.
        pthread_cond_signal(&ctx->work_cond);
    }
    push_jobs(ctx);
    return 0;
}

// ---------------------------------------------------------------- running a task
void do_stop_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    char path[256];
    // A saved task keeps its state file; every other stop removes it.
    if (task->reason != QAXD_SCAN_VM_RC_SAVED) {
        state_file_path(task->uuid, path, sizeof(path));
        unlink(path);
    }
    // op->stop runs only for a task that was started. It is skipped for saved and already-stopped
    // tasks, whose work is no longer active.
    if (task->state != FULL_SCAN_TASK_QUEUED && task->reason != QAXD_SCAN_VM_RC_SAVED &&
        task->reason != QAXD_SCAN_VM_RC_ALREADY_STOPPED) {
        int rc = task->op->stop(ctx, task);
        if (rc != 0)
            QAXD_LOG_NOTICE("task->op->stop() failed: %d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    // Caller must not hold the lock, and the task must already be moved to cleanup or dying by its
    // caller; here it leaves every list.
    list_del(&task->node);
    int mask = FULL_SCAN_LIST_ALL & ~FULL_SCAN_LIST_CLEANUP;
    qaxd_full_scan_task *next = find_task(ctx, task->uuid, &mask, 0);
    // Promotes the VM's next pending task only when no other list holds a task of that VM, which
    // the search order guarantees.
    if (next && mask == FULL_SCAN_LIST_PENDING) {
        list_del(&next->node);
        __qaxd_full_scan_queue_task(ctx, false, next->profile_type, next);
    }
    // The time since the last stamp goes to the bucket of the state the task ended in.
    uint32_t e = task_elapsed(task);
    if (task->state == FULL_SCAN_TASK_QUEUED)
        task->queue_elapsed += e;
    else if (task->state == FULL_SCAN_TASK_PAUSED)
        task->pause_elapsed += e;
    else
        task->run_elapsed += e;
    QAXD_LOG_NOTICE("do_stop_task() - cleanup task[%s(%d:%d)]/%d\n", task->uuid, task->profile_type, task->scan_type,
                    ctx->ntasks);
    pthread_mutex_unlock(&ctx->lock);
    if (task->reason != QAXD_SCAN_VM_RC_SAVED)
        send_scan_event(ctx, task, QAXD_EVENT_MGMT_SCAN_STOPPED, task->reason, task->detail_rc, 0);
    pthread_mutex_lock(&ctx->lock);
    // Freed under the lock because ntasks is changed there.
    qaxd_full_scan_free_task(ctx, task);
    pthread_mutex_unlock(&ctx->lock);
}

void finish_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task, int reason, int detail_rc)
{
    pthread_mutex_lock(&ctx->lock);
    // A task of a dying VM is parked when a dying timeout is set. Its state is saved and it is
    // restamped, so the dying thread measures its age from now.
    bool park = reason == QAXD_SCAN_VM_RC_VM_DYING && full_scan_dying_timeout != 0;
    if (park) {
        save_task_state(ctx, task);
        list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_DYING));
        stamp(task);
    } else {
        list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
    }
    task->reason = reason;
    task->detail_rc = detail_rc;
    // Undoes the counts next_task raised for this task.
    ctx->running--;
    (*running_count_of(ctx, task))--;
    pthread_mutex_unlock(&ctx->lock);
    // A parked task stays in the dying list until the dying thread, a save or a stop-VM handler
    // cleans it up.
    if (!park)
        do_stop_task(ctx, task);
}

// Handlers write task->request under the lock from other threads, so it is read under the lock
// too.
uint16_t request_of(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    pthread_mutex_lock(&ctx->lock);
    uint16_t r = task->request;
    pthread_mutex_unlock(&ctx->lock);
    return r;
}

// Runs op->run repeatedly until it fails or a request appears. Requests are checked only between
// runs, so a long op->run delays a pause or stop.
void run_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    QAXD_LOG_INFO("run_task() - running");
    pthread_mutex_lock(&ctx->lock);
    task->state = FULL_SCAN_TASK_RUNNING;
    pthread_mutex_unlock(&ctx->lock);
    for (;;) {
        uint16_t request = request_of(ctx, task);
        if (request == FULL_SCAN_REQ_PAUSE) {
            QAXD_LOG_INFO("run_task() - pausing");
            int rc = task->op->pause(ctx, task);
            if (rc != 0) {
                QAXD_LOG_CRIT("task->op->pause() failed: %d", rc);
                finish_task(ctx, task, QAXD_SCAN_VM_RC_PAUSE_FAILED, rc);
                return;
            }
            send_scan_event(ctx, task, QAXD_EVENT_MGMT_SCAN_PAUSED, QAXD_SCAN_VM_RC_OK, 0, 1);
            pthread_mutex_lock(&ctx->lock);
            list_del(&task->node);
            // Added at the head, so this paused task is the first one resumed when its list is
            // served next.
            list_add(&task->node,
                     list_of(ctx, is_manual(task->profile_type) ? FULL_SCAN_LIST_MANUAL : FULL_SCAN_LIST_SCHEDULED));
            ctx->running--;
            (*running_count_of(ctx, task))--;
            task->state = FULL_SCAN_TASK_PAUSED;
            // The pause request is cleared so that resume_task does not pause the task again at
            // once.
            task->request = FULL_SCAN_REQ_NONE;
            task->run_elapsed += task_elapsed(task);
            pthread_mutex_unlock(&ctx->lock);
            return;
        }
        if (request == FULL_SCAN_REQ_STOP) {
            QAXD_LOG_INFO("run_task() - stopping");
            finish_task(ctx, task, QAXD_SCAN_VM_RC_STOPPED, 0);
            return;
        }
        // A non-zero return means the operation has already set task->reason and detail_rc, which
        // are read under the lock.
        if (task->op->run(ctx, task) != 0) {
            pthread_mutex_lock(&ctx->lock);
            int reason = task->reason, detail_rc = task->detail_rc;
            pthread_mutex_unlock(&ctx->lock);
            finish_task(ctx, task, reason, detail_rc);
            return;
        }
    }
}

void start_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    // A failed start still goes through finish_task, so the running counts are undone and a stop
    // report is sent.
    int rc = task->op->start(ctx, task);
    if (rc != 0) {
        finish_task(ctx, task, QAXD_SCAN_VM_RC_START_FAILED, rc);
        return;
    }
    send_scan_event(ctx, task, QAXD_EVENT_MGMT_SCAN_STARTED, QAXD_SCAN_VM_RC_OK, 0, 1);
    run_task(ctx, task);
}

void resume_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    // -11 means retry. There are at most full_scan_resume_retry + 1 attempts, with no delay
    // between them and a stop request checked after each retry.
    int rc = -11;
    for (int attempt = 0; attempt <= full_scan_resume_retry; ++attempt) {
        rc = task->op->resume(ctx, task);
        if (rc != -11)
            break;
        if (request_of(ctx, task) == FULL_SCAN_REQ_STOP) {
            finish_task(ctx, task, QAXD_SCAN_VM_RC_STOPPED, 0);
            return;
        }
    }
    if (rc == 0) {
        send_scan_event(ctx, task, QAXD_EVENT_MGMT_SCAN_RESUMED, QAXD_SCAN_VM_RC_OK, 0, 1);
        run_task(ctx, task);
    } else if (request_of(ctx, task) == FULL_SCAN_REQ_STOP) {
        finish_task(ctx, task, QAXD_SCAN_VM_RC_STOPPED, 0);
    } else {
        finish_task(ctx, task, QAXD_SCAN_VM_RC_RESUME_FAILED, rc);
    }
}

// Takes the head task of the priority, manual and scheduled lists, in that order. Pending, dying
// and cleanup tasks are never picked.
qaxd_full_scan_task *next_task(qaxd_full_scan_ctx *ctx, int *prev_state)
{
    pthread_mutex_lock(&ctx->lock);
    qaxd_full_scan_task *task = NULL;
    for (int m : {FULL_SCAN_LIST_PRIORITY, FULL_SCAN_LIST_MANUAL, FULL_SCAN_LIST_SCHEDULED}) {
        list_head *head = list_of(ctx, m);
        if (!list_empty(head)) {
            task = task_of(head->next);
            break;
        }
    }
    // With no work, waits up to one second and returns NULL without retrying, so the job ends.
    if (!task) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        pthread_cond_timedwait(&ctx->work_cond, &ctx->lock, &deadline);
        pthread_mutex_unlock(&ctx->lock);
        return NULL;
    }
    list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_RUNNING));
    ctx->running++;
    (*running_count_of(ctx, task))++;
    *prev_state = task->state;
    task->state = FULL_SCAN_TASK_RUNNING;
    if (*prev_state == FULL_SCAN_TASK_QUEUED)
        task->queue_elapsed += task_elapsed(task);
    else
        task->pause_elapsed += task_elapsed(task);
    pthread_mutex_unlock(&ctx->lock);
    return task;
}

void new_full_scan_worker(gpointer data, gpointer)
{
    auto *ctx = static_cast<qaxd_full_scan_ctx *>(data);
    if (!ctx) {
        QAXD_LOG_ERR("%s() ctx(NULL) arg(%p)", __func__, data);
        return;
    }
    QAXD_HANDOFF_ACQUIRE(ctx);
    // Counted before anything else, so qaxd_full_scan_stop waits for this job.
    __atomic_add_fetch(&ctx->busy, 1, __ATOMIC_SEQ_CST);
    if (!ctx->pool) {
        QAXD_LOG_ERR("%s() task:%p thread pool is NULL", __func__, (void *)NULL);
    } else if (g_thread_pool_get_num_threads(ctx->pool) > (guint)g_thread_pool_get_max_threads(ctx->pool)) {
        QAXD_LOG_NOTICE("(%p) %s(%d) skip enter %u/%d/%d", (void *)ctx, __func__, __LINE__,
                        g_thread_pool_get_num_threads(ctx->pool), g_thread_pool_get_max_threads(ctx->pool),
                        __atomic_load_n(&ctx->nr_worker, __ATOMIC_RELAXED));
        g_thread_pool_push(ctx->pool, ctx, NULL);
    } else if (__atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST)) {
        QAXD_LOG_NOTICE("(%p) %s() skip handle task because ctx->stop=%d", (void *)ctx, __func__,
                        __atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST));
    } else {
        int prev = 0;
        qaxd_full_scan_task *task = next_task(ctx, &prev);
        // Stop is rechecked because next_task may have waited up to a second. A task taken here
        // but not run stays in the running list.
        if (task && !__atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST)) {
            if (prev != FULL_SCAN_TASK_QUEUED)
                resume_task(ctx, task);
            else
                start_task(ctx, task);
        }
    }
    if (__atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST) == 1)
        QAXD_LOG_WARN("(%p) %s() handle task %p nr_worker == 0", (void *)ctx, __func__, (void *)NULL);
    if (__atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST))
        QAXD_LOG_WARN("Fullscan module is stopping and quit task:%p", (void *)NULL);
    // The job's last touch of the context: stop waits for busy to reach 0.
    __atomic_sub_fetch(&ctx->busy, 1, __ATOMIC_SEQ_CST);
}

void *full_scan_dying_worker(void *arg)
{
    auto *ctx = static_cast<qaxd_full_scan_ctx *>(arg);
    QAXD_LOG_INFO("full_scan_dying_worker() started");
    pthread_mutex_lock(&ctx->lock);
    while (!__atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST)) {
        // Cleanups handed over by the finished-report handler come first.
        qaxd_full_scan_task *task = NULL;
        list_head *cleanup = list_of(ctx, FULL_SCAN_LIST_CLEANUP);
        // Cleanups handed over by qaxd_full_scan_task_finished are found by their flag, which is
        // cleared before the task is stopped.
        for (list_head *n = cleanup->next; n != cleanup; n = n->next)
            if (task_of(n)->deferred_cleanup) {
                task = task_of(n);
                task->deferred_cleanup = 0;
                break;
            }
        if (!task) {
            list_head *dying = list_of(ctx, FULL_SCAN_LIST_DYING);
            if (!list_empty(dying)) {
                qaxd_full_scan_task *first = task_of(dying->next);
                struct tms t;
                clock_t now = times(&t);
                long hz = sysconf(_SC_CLK_TCK);
                // Only the first dying task is checked. Tasks are appended when parked, so it is
                // normally the oldest.
                long age = hz > 0 ? (long)((uint32_t)now - (uint32_t)first->stamp) / hz : 0;
                // Ages are compared in seconds. The now > stamp test skips a task while the tick
                // counter reads below its stamp.
                if (now > first->stamp && age >= full_scan_dying_timeout) {
                    task = first;
                    list_move_tail(&task->node, cleanup);
                }
            }
        }
        if (task) {
            // The lock is dropped for do_stop_task, which takes it itself and sends a synchronous
            // report.
            pthread_mutex_unlock(&ctx->lock);
            do_stop_task(ctx, task);
            pthread_mutex_lock(&ctx->lock);
            continue;
        }
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // Carries whole seconds out of tv_nsec. Example: 800,000,000 ns plus 1000 ms is
        // 1,800,000,000 ns, which gives tv_sec + 1 and tv_nsec 800,000,000.
        long ns = deadline.tv_nsec + (long)full_scan_dying_wait_ms * 1000000L;
        deadline.tv_sec += ns / 1000000000L;
        deadline.tv_nsec = ns % 1000000000L;
        pthread_cond_timedwait(&ctx->dying_cond, &ctx->lock, &deadline);
    }
    pthread_mutex_unlock(&ctx->lock);
    return NULL;
}

// Returns the configuration ID, which is 0 or more, or -12 when allocation fails. It returns -1 on
// a send failure or when no integer result comes back, and -2 for a negative ID.
int check_vm_config(const char *uuid, int profile_type)
{
    auto *q = static_cast<qaxd_full_scan_vm_config_query *>(calloc(1, sizeof(qaxd_full_scan_vm_config_query)));
    if (!q)
        return -12;
    (void)snprintf(q->uuid, sizeof(q->uuid), "%s", uuid);
    q->profile_type = profile_type;
    qaxd::Event event(qaxd::Module::ScanControl, qaxd::Module::FullScan, QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG,
                      qaxd::owned_record(q));
    if (!event)
        return -12;
    int rc = event.send_sync();
    int32_t id = 0;
    if (rc != 0) {
        QAXD_LOG_CRIT("send_qaxd_event_sync(QUERY_VM_CONFIG) failed: %d", rc);
        rc = -1;
    } else if (!qaxd::result_int(event.get(), &id)) {
        rc = -1;
    } else {
        rc = id < 0 ? -2 : id;
    }
    return rc;
}

} // namespace

// ---------------------------------------------------------------- state file
int save_task_state(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    if (!task)
        return -2;
    // Priority tasks are never written to the state file.
    if (task->scan_type == QAXD_SCAN_TYPE_PRIORITY)
        return 0;
    uint32_t e = task_elapsed(task);
    // A task with a stop request counts its time as queue time, whatever its state.
    if (task->request == FULL_SCAN_REQ_STOP || task->state == FULL_SCAN_TASK_QUEUED)
        task->queue_elapsed += e;
    else if (task->state == FULL_SCAN_TASK_RUNNING)
        task->run_elapsed += e;
    else
        task->pause_elapsed += e;
    char path[256];
    state_file_path(task->uuid, path, sizeof(path));
    // Never through a link planted at the name; only the daemon reads it.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        int e2 = errno;
        close(fd);
        return -e2;
    }
    (void)fprintf(f,
                  "profile_type=%d\nscan_type=%d\nstate=%d\nqueue_elapsed=%d\npause_elapsed=%d\nrun_elapsed=%d\n"
                  "record_time=%ld\n",
                  task->profile_type, task->scan_type, task->state, (int)task->queue_elapsed, (int)task->pause_elapsed,
                  (int)task->run_elapsed, (long)time(NULL));
    (void)fclose(f);
    return 0;
}

// ---------------------------------------------------------------- tasks
qaxd_full_scan_task *qaxd_full_scan_new_task(qaxd_full_scan_ctx *ctx, const char *uuid, int profile_type, int scan_type)
{
    // Caller holds the lock, because ntasks changes here. memcpy reads sizeof(task->uuid) bytes
    // from uuid, so the caller's buffer must be at least that long.
    auto *task = static_cast<qaxd_full_scan_task *>(calloc(1, sizeof(qaxd_full_scan_task)));
    if (!task)
        return NULL;
    memcpy(task->uuid, uuid, sizeof(task->uuid));
    task->uuid[47] = '\0';
    task->profile_type = profile_type;
    task->scan_type = scan_type;
    // Local scans use the local operations, and every other scan type uses the epsec operations.
    task->op = scan_type == QAXD_SCAN_TYPE_LOCAL ? &qaxd_full_scan_local_op : &qaxd_full_scan_epsec_op;
    if (task->op->init(ctx, task) != 0) {
        free(task);
        return NULL;
    }
    stamp(task);
    ctx->ntasks++;
    return task;
}

// Caller unlinks the task first and holds the lock, because ntasks changes here.
void qaxd_full_scan_free_task(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    if (!task)
        return;
    task->op->fini(ctx, task);
    free(task);
    ctx->ntasks--;
}

// A worker count of 0 is accepted; jobs then wait until qaxd_full_scan_handle_set_worker raises
// it.
int qaxd_full_scan_init(int nr_worker, qaxd_full_scan_ctx **out)
{
    if (!out || nr_worker < 0)
        return -1;
    auto *ctx = static_cast<qaxd_full_scan_ctx *>(calloc(1, sizeof(qaxd_full_scan_ctx)));
    if (!ctx)
        return -1;
    for (auto &l : ctx->lists)
        list_init(&l);
    pthread_mutex_init(&ctx->lock, NULL);
    pthread_cond_init(&ctx->work_cond, NULL);
    pthread_cond_init(&ctx->dying_cond, NULL);
    ctx->nr_worker = nr_worker;
    *out = ctx;
    return 0;
}

// Must follow qaxd_full_scan_stop: it frees tasks without locking and destroys the lock and
// conditions.
void qaxd_full_scan_fini(qaxd_full_scan_ctx *ctx)
{
    if (!ctx)
        return;
    // Tasks left in the lists are freed with the context (their kinds' records too).
    for (auto &l : ctx->lists)
        while (!list_empty(&l)) {
            qaxd_full_scan_task *t = task_of(l.next);
            list_del(&t->node);
            qaxd_full_scan_free_task(ctx, t);
        }
    pthread_cond_destroy(&ctx->work_cond);
    pthread_cond_destroy(&ctx->dying_cond);
    pthread_mutex_destroy(&ctx->lock);
    free(ctx);
}

// A pool failure is logged but not returned, and later adds are refused. Only a failure to create
// the dying thread returns an error.
int qaxd_full_scan_start(qaxd_full_scan_ctx *ctx)
{
    ctx->busy = 0;
    GError *error = NULL;
    ctx->pool = full_scan_pool_new(new_full_scan_worker, ctx, ctx->nr_worker, TRUE, &error);
    if (!ctx->pool) {
        // Without workers no scan can run: start-scan refuses until the module restarts.
        QAXD_LOG_CRIT("g_thread_pool_new() failed: %s", error ? error->message : "unknown");
        g_clear_error(&error);
    }
    int rc = pthread_create(&ctx->dying_thread, NULL, full_scan_dying_worker, ctx);
    if (rc != 0) {
        QAXD_LOG_CRIT("pthread_create() failed: %d", rc);
        return rc;
    }
    ctx->dying_started = 1;
    __atomic_store_n(&ctx->stop, 0, __ATOMIC_SEQ_CST);
    QAXD_LOG_INFO("qaxd_full_scan_start ctx->stop=0");
    return 0;
}

// Stops every queued manual and scheduled task and flags running tasks to stop. Priority, pending
// and dying tasks are left in place. It then sets the thread maximum to 0.
void qaxd_full_scan_notify_stop(qaxd_full_scan_ctx *ctx)
{
    pthread_mutex_lock(&ctx->lock);
    for (;;) {
        list_head *m = list_of(ctx, FULL_SCAN_LIST_MANUAL), *s = list_of(ctx, FULL_SCAN_LIST_SCHEDULED);
        list_head *head = !list_empty(m) ? m : !list_empty(s) ? s : NULL;
        if (!head)
            break;
        qaxd_full_scan_task *task = task_of(head->next);
        list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
        task->reason = QAXD_SCAN_VM_RC_STOPPED;
        task->detail_rc = 0;
        pthread_mutex_unlock(&ctx->lock);
        do_stop_task(ctx, task);
        pthread_mutex_lock(&ctx->lock);
    }
    list_head *running = list_of(ctx, FULL_SCAN_LIST_RUNNING);
    for (list_head *n = running->next; n != running; n = n->next)
        task_of(n)->request = FULL_SCAN_REQ_STOP;
    pthread_cond_broadcast(&ctx->work_cond);
    pthread_cond_signal(&ctx->dying_cond);
    __atomic_store_n(&ctx->stop, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&ctx->lock);
    QAXD_LOG_INFO("%s() >> set worker thread to 0", __func__);
    qaxd_full_scan_handle_set_worker(ctx, 0);
    QAXD_LOG_INFO("%s() << set worker thread to 0", __func__);
}

// Frees the pool, waiting for queued jobs, and then waits for busy to drop to 0 before joining the
// dying thread.
void qaxd_full_scan_stop(qaxd_full_scan_ctx *ctx)
{
    if (ctx->pool) {
        QAXD_LOG_INFO(">> %s g_thread_pool_free", __func__);
        g_thread_pool_free(ctx->pool, TRUE, TRUE);
        // A job of a thread above a lowered maximum may still be finishing.
        while (__atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST) > 0)
            g_usleep(1000);
        QAXD_LOG_INFO("<< %s g_thread_pool_free", __func__);
        ctx->pool = NULL;
    }
    if (ctx->dying_started) {
        pthread_mutex_lock(&ctx->lock);
        __atomic_store_n(&ctx->stop, 1, __ATOMIC_SEQ_CST);
        pthread_cond_signal(&ctx->dying_cond);
        pthread_mutex_unlock(&ctx->lock);
        pthread_join(ctx->dying_thread, NULL);
        ctx->dying_started = 0;
    }
}

// ---------------------------------------------------------------- handlers
int qaxd_full_scan_add_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_start_req *start)
{
    if (!qaxd_vmid_valid_n(uuid, QAXD_VMID_SIZE)) {
        QAXD_LOG_ERR("qaxd_full_scan_add_task() - invalid VM identifier");
        return -1;
    }
    // The configuration query is made only for local and AM scans, and only when
    // full_scan_check_vm_config is set.
    if (full_scan_check_vm_config &&
        (start->scan_type == QAXD_SCAN_TYPE_LOCAL || start->scan_type == QAXD_SCAN_TYPE_AM)) {
        int rc = check_vm_config(uuid, start->profile_type);
        if (rc < 0) {
            QAXD_LOG_CRIT("qaxd_full_scan_add_task() - check_vm_config() failed: %d", rc);
            return rc;
        }
        QAXD_LOG_CRIT("qaxd_full_scan_add_task() - done(): config_id=%d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    if (!ctx->pool) {
        pthread_mutex_unlock(&ctx->lock);
        QAXD_LOG_ERR("qaxd_full_scan_add_task(%s) failed: no worker pool", uuid);
        return -1;
    }
    int mask = FULL_SCAN_LIST_ALL;
    // A task of the same VM and scan type already in any list is refused with -16.
    if (find_task(ctx, uuid, &mask, start->scan_type)) {
        QAXD_LOG_CRIT("qaxd_full_scan_add_task(%s) failed:  %d/%d/%d rc=%d", uuid,
                      __atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST), ctx->running, ctx->running_scheduled, -16);
        pthread_mutex_unlock(&ctx->lock);
        return -16;
    }
    mask = FULL_SCAN_LIST_ALL;
    bool pending = false;
    if (find_task(ctx, uuid, &mask, 0)) {
        // mask is the first list in search order holding the VM. A priority request is refused
        // only when that list is running; any other hit makes the new task pending.
        if (start->scan_type == QAXD_SCAN_TYPE_PRIORITY && mask == FULL_SCAN_LIST_RUNNING) {
            pthread_mutex_unlock(&ctx->lock);
            return -16;
        }
        pending = true;
    }
    qaxd_full_scan_task *task = qaxd_full_scan_new_task(ctx, uuid, start->profile_type, start->scan_type);
    if (!task) {
        pthread_mutex_unlock(&ctx->lock);
        return -1;
    }
    __qaxd_full_scan_queue_task(ctx, pending, start->profile_type, task);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qaxd_full_scan_del_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_stop_req *stop)
{
    pthread_mutex_lock(&ctx->lock);
    int mask = FULL_SCAN_LIST_ALL & ~FULL_SCAN_LIST_CLEANUP;
    qaxd_full_scan_task *task = find_task(ctx, uuid, &mask, stop->scan_type);
    if (!task) {
        QAXD_LOG_CRIT("qaxd_full_scan_del_task(%s) failed:  %d/%d/%d rc=%d", uuid,
                      __atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST), ctx->running, ctx->running_scheduled, -2);
        pthread_mutex_unlock(&ctx->lock);
        return -2;
    }
    // A running task is only flagged. Its worker stops it in run_task, and 0 is returned at once.
    if (mask == FULL_SCAN_LIST_RUNNING) {
        task->request = FULL_SCAN_REQ_STOP;
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
    task->reason = QAXD_SCAN_VM_RC_STOPPED;
    task->detail_rc = 0;
    pthread_mutex_unlock(&ctx->lock);
    do_stop_task(ctx, task);
    return 0;
}

int qaxd_full_scan_task_finished(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_scan_vm_status *report)
{
    pthread_mutex_lock(&ctx->lock);
    // Only queued, paused or running tasks are matched; reports for other tasks are ignored with
    // 0.
    int mask = FULL_SCAN_LIST_MANUAL | FULL_SCAN_LIST_SCHEDULED | FULL_SCAN_LIST_RUNNING;
    qaxd_full_scan_task *task = find_task(ctx, uuid, &mask, report->scan_type);
    if (!task) {
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    task->files = report->files;
    task->infected = report->infected;
    task->failed = report->failed;
    task->reason = report->reason;
    task->detail_rc = report->detail_rc;
    if (mask == FULL_SCAN_LIST_RUNNING) {
        // For a running task the operation handles the report while ctx->lock is held.
        task->op->finished(ctx, task);
    } else if (report->reason == QAXD_SCAN_VM_RC_VM_DYING && full_scan_dying_timeout != 0) {
        save_task_state(ctx, task);
        list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_DYING));
        stamp(task);
    } else {
        // This runs on the thread that sent the report (the executor's task thread): the
        // cleanup, whose stop command joins that very thread, goes to the dying thread.
        list_move_tail(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
        task->deferred_cleanup = 1;
        pthread_cond_signal(&ctx->dying_cond);
    }
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qaxd_full_scan_restore_task(qaxd_full_scan_ctx *ctx, const char *uuid, const qaxd_full_scan_restore *r)
{
    if (!r)
        return -1;
    if (!qaxd_vmid_valid_n(uuid, QAXD_VMID_SIZE)) {
        QAXD_LOG_ERR("qaxd_full_scan_restore_task() - invalid VM identifier");
        return -1;
    }
    QAXD_LOG_NOTICE("qaxd_full_scan_restore_task(%s) new_task profile_type=%d scan_type=%d", uuid, r->profile_type,
                    r->scan_type);
    pthread_mutex_lock(&ctx->lock);
    qaxd_full_scan_task *task = qaxd_full_scan_new_task(ctx, uuid, r->profile_type, r->scan_type);
    if (!task) {
        pthread_mutex_unlock(&ctx->lock);
        QAXD_LOG_CRIT("qaxd_full_scan_new_task() failed");
        return -12;
    }
    task->queue_elapsed = r->queue_elapsed;
    task->pause_elapsed = r->pause_elapsed;
    task->run_elapsed = r->run_elapsed;
    task->files = r->files;
    task->infected = r->infected;
    task->failed = r->failed;
    task->state = (uint16_t)r->state;
    int mask = FULL_SCAN_LIST_ALL;
    qaxd_full_scan_task *old = find_task(ctx, uuid, &mask, r->scan_type);
    // A dying task of the same type is replaced by the restored one, which is queued directly. Any
    // other same-type task refuses the restore with -16.
    if (old && mask == FULL_SCAN_LIST_DYING) {
        list_del(&old->node);
        qaxd_full_scan_free_task(ctx, old);
        __qaxd_full_scan_queue_task(ctx, false, task->profile_type, task);
    } else if (old) {
        QAXD_LOG_CRIT("qaxd_full_scan_restore_task(%s) failed:  %d/%d/%d rc=%d", uuid,
                      __atomic_load_n(&ctx->busy, __ATOMIC_SEQ_CST), ctx->running, ctx->running_scheduled, -16);
        qaxd_full_scan_free_task(ctx, task);
        pthread_mutex_unlock(&ctx->lock);
        return -16;
    } else {
        mask = FULL_SCAN_LIST_ALL;
        // With another task of the VM present, the restored task waits in pending.
        bool pending = find_task(ctx, uuid, &mask, 0) != NULL;
        __qaxd_full_scan_queue_task(ctx, pending, task->profile_type, task);
    }
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qaxd_full_scan_handle_set_worker(qaxd_full_scan_ctx *ctx, uint32_t count)
{
    // Counts above 1023 are refused.
    if (count > 1023) {
        QAXD_LOG_ERR("%s() nr = %d", __func__, (int)count);
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    if (ctx->pool) {
        g_thread_pool_set_max_threads(ctx->pool, (gint)count, NULL);
        // Stored atomically: a worker's notice reads it without the lock.
        __atomic_store_n(&ctx->nr_worker, g_thread_pool_get_max_threads(ctx->pool), __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&ctx->nr_worker, (int)count, __ATOMIC_RELAXED);
    }
    // Reads the global maximum of unused threads, not this pool's setting.
    QAXD_LOG_NOTICE("%s() The new worker thread (%d/%d)", __func__, g_thread_pool_get_max_unused_threads(),
                    ctx->nr_worker);
    // Jobs queued while there were no workers run now.
    if (count > 0)
        push_jobs(ctx);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qaxd_full_scan_query_task(qaxd_full_scan_ctx *ctx, const char *uuid, int scan_type, uint32_t *profile_out)
{
    pthread_mutex_lock(&ctx->lock);
    int mask = FULL_SCAN_LIST_ALL;
    qaxd_full_scan_task *task = find_task(ctx, uuid, &mask, scan_type);
    int answer;
    if (!task) {
        *profile_out = 1;
        answer = 4;
    } else {
        *profile_out = (uint32_t)task->profile_type;
        // 4 is returned when no task is found, with profile 1. Otherwise 3 means a stop was
        // requested, a state up to 2 is returned as is, and any larger state gives 4.
        answer = task->request == FULL_SCAN_REQ_STOP ? 3 : task->state <= 2 ? task->state : 4;
    }
    pthread_mutex_unlock(&ctx->lock);
    return answer;
}

int qaxd_full_scan_handle_kz_am_save(qaxd_full_scan_ctx *ctx, const char *uuid)
{
    pthread_mutex_lock(&ctx->lock);
    int mask = FULL_SCAN_LIST_ALL & ~FULL_SCAN_LIST_CLEANUP;
    qaxd_full_scan_task *task = find_task(ctx, uuid, &mask, 0);
    // A dying task ends as saved: its state file is kept, op->stop is skipped and no stop report
    // is sent.
    if (task && mask == FULL_SCAN_LIST_DYING) {
        list_move(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
        task->reason = QAXD_SCAN_VM_RC_SAVED;
        task->detail_rc = 0;
        pthread_mutex_unlock(&ctx->lock);
        do_stop_task(ctx, task);
        return 0;
    }
    if (task)
        save_task_state(ctx, task);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

// Stops only dying tasks of the VM. It runs passes until no task is found, sleeping after each
// one, and gives up after pass 21 or on module stop.
int qaxd_full_scan_handle_stop_vm(qaxd_full_scan_ctx *ctx, const char *uuid)
{
    int mask = FULL_SCAN_LIST_ALL & ~FULL_SCAN_LIST_CLEANUP;
    for (int pass = 1;; ++pass) {
        pthread_mutex_lock(&ctx->lock);
        int found_mask = mask;
        qaxd_full_scan_task *task = find_task(ctx, uuid, &found_mask, 0);
        if (task && found_mask == FULL_SCAN_LIST_DYING) {
            list_move(&task->node, list_of(ctx, FULL_SCAN_LIST_CLEANUP));
            task->reason = QAXD_SCAN_VM_RC_VM_DYING;
            task->detail_rc = 0;
            pthread_mutex_unlock(&ctx->lock);
            do_stop_task(ctx, task);
        } else {
            if (task)
                QAXD_LOG_NOTICE("qaxd_full_scan_handle_stop_vm(%s): find task on queue(%d) try %d", uuid, found_mask,
                                pass);
            pthread_mutex_unlock(&ctx->lock);
        }
        // Further passes search every list but cleanup again: a task may move between lists.
        if (pass > 20 || __atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST)) {
            QAXD_LOG_WARN("qaxd_full_scan_handle_stop_vm(%s): timeout(%d) or shutdown(%d)", uuid, pass, ctx->stop);
            return 0;
        }
        g_usleep((gulong)full_scan_pass_sleep_ms * 1000);
        // Even when nothing was found, the sleep has already happened before returning.
        if (!task)
            return 0;
    }
}

int qaxd_full_scan_handle_agent_activation(qaxd_full_scan_ctx *ctx, const qaxd_full_scan_activation *payload)
{
    if (!payload)
        return -1;
    if (payload->activated)
        return 0;
    char uuid[QAXD_VMID_SIZE];
    // Copies at most QAXD_VMID_SIZE - 1 bytes and terminates the string, so an unterminated
    // payload ID is bounded.
    memcpy(uuid, payload->uuid, QAXD_VMID_SIZE - 1);
    uuid[QAXD_VMID_SIZE - 1] = '\0';
    pthread_mutex_lock(&ctx->lock);
    for (;;) {
        // Queued, paused and pending tasks of a deactivated VM are freed without op->stop, state
        // file removal or a report.
        int mask = FULL_SCAN_LIST_MANUAL | FULL_SCAN_LIST_SCHEDULED | FULL_SCAN_LIST_PENDING;
        qaxd_full_scan_task *task = find_task(ctx, uuid, &mask, 0);
        if (!task)
            break;
        list_del(&task->node);
        QAXD_LOG_DEBUG("%s() uuid:[%s], delete a %s task", __func__, uuid,
                       mask == FULL_SCAN_LIST_MANUAL      ? "Manual"
                       : mask == FULL_SCAN_LIST_SCHEDULED ? "Schedule"
                                                          : "Pending");
        qaxd_full_scan_free_task(ctx, task);
    }
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}
