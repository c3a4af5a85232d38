// On-demand scan tasks of the executor: the task list, the ODS commands, task creation
// with its environment (quarantine directory, mount table, filter lists), the task
// operations, the pause gate, the end-of-task reports and small helpers.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <vector>

#include "kza_rtscan_local.h"
#include "qaxd_log.h"
#include "qaxd_vmid.h"
#include "sol_platform.h"

// Manages on-demand scan tasks for VMs: a list of tasks in ctx->tasks guarded by kza_rtscan_mutex,
// each with a thread created through kza_rtscan_thread_create, which defaults to pthread_create
// and can be replaced. kza_handle_ods_cmd sends each command to start, pause/resume or stop, and
// each answer carries the task's counters. kza_task_init builds a task with its quarantine
// directory, mount list, filter lists and locks, and the task is driven through the ops table. The
// START command takes a reference that STOP drops, and kza_rtscan_del_task frees the task when
// that count reaches zero. The state field is read and written atomically, pause and resume also
// hold task->lock, and kza_task_check blocks its caller while the task is paused.
int (*kza_rtscan_thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = pthread_create;

// Compared with the task in ods_stop and kza_rtscan_end_all_tasks so that a thread never joins
// itself; it stays NULL on any thread that has not set it.
__thread kza_rtscan_task *kza_rtscan_current_task = NULL;

namespace {

// Holds the last id handed out by kza_get_fileid; all tasks share it.
uint32_t g_file_id = 0;

// These are sequentially consistent accessors, because command handlers and the task thread use
// state and the counters without one shared lock.
int load_state(const kza_rtscan_task *task) { return __atomic_load_n(&task->state, __ATOMIC_SEQ_CST); }
void store_state(kza_rtscan_task *task, int state) { __atomic_store_n(&task->state, state, __ATOMIC_SEQ_CST); }
uint32_t load_u32(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// The caller must hold kza_rtscan_mutex. The search is linear, compares at most 48 characters of
// the identifier and returns the first match; pos only feeds the log.
kza_rtscan_task *__kza_rtscan_find_task(GList *tasks, const char *vm_id)
{
    int pos = 0;
    for (GList *l = tasks; l; l = l->next, ++pos) {
        auto *task = static_cast<kza_rtscan_task *>(l->data);
        if (strncmp(task->uuid, vm_id, 48) == 0) {
            QAXD_LOG_DEBUG("[RTSCAN](%d) found [%s:%s]", pos, task->uuid, vm_id);
            return task;
        }
    }
    return NULL;
}

// Finds the task of a command under the module mutex. A task that an earlier STOP already
// stopped and that only lingers for its queued files is reported through *lingering: the
// command must not touch it, since its last worker may free it at any moment.
kza_rtscan_task *kza_rtscan_find_task(qaxd_kza_rtscan_ctx *ctx, const char *vm_id, bool *lingering)
{
    QAXD_LOG_DEBUG("[RTSCAN][RTSCAN] -->%s", __func__);
    pthread_mutex_lock(&kza_rtscan_mutex);
    kza_rtscan_task *task = __kza_rtscan_find_task(ctx->tasks, vm_id);
    *lingering = task && task->cmd_dropped;
    pthread_mutex_unlock(&kza_rtscan_mutex);
    QAXD_LOG_DEBUG("[RTSCAN][RTSCAN] <--%s", __func__);
    return *lingering ? NULL : task;
}

// Runs under kza_rtscan_mutex, so the whole of kza_task_init also runs under it, including the
// mkdir and the mount-table read. A duplicate identifier returns NULL, which keeps at most one
// listed task per identifier.
kza_rtscan_task *__kza_rtscan_add_task(qaxd_kza_rtscan_ctx *ctx, const qaxd_event_ods_cmd *cmd)
{
    if (__kza_rtscan_find_task(ctx->tasks, cmd->uuid)) {
        QAXD_LOG_ERR("[RTSCAN][RTSCAN] the task already in the list!!!");
        return NULL;
    }
    kza_rtscan_task *task = kza_task_init(ctx, cmd->uuid, (int)cmd->profile_type, cmd->target_dir, cmd->filter);
    if (task) {
        ctx->tasks = g_list_append(ctx->tasks, task);
        QAXD_LOG_INFO("[RTSCAN][RTSCAN] add new task [%s]", task->uuid);
    }
    return task;
}

// This is the locking wrapper. NULL means either a duplicate or a failed init; both are logged
// here.
kza_rtscan_task *kza_rtscan_add_task(qaxd_kza_rtscan_ctx *ctx, const qaxd_event_ods_cmd *cmd)
{
    pthread_mutex_lock(&kza_rtscan_mutex);
    kza_rtscan_task *task = __kza_rtscan_add_task(ctx, cmd);
    pthread_mutex_unlock(&kza_rtscan_mutex);
    if (!task) {
        QAXD_LOG_ERR("[RTSCAN][RTSCAN] Add task [%s] failed", cmd->uuid);
        QAXD_LOG_ERR("[RTSCAN][RTSCAN] ERROR %s", __func__);
    }
    return task;
}

// Each counter is loaded on its own, so while the thread runs the three values need not come from
// one instant. rc 0 marks success.
void answer_counters(qaxd_event_ods_cmd_result *answer, const kza_rtscan_task *task)
{
    answer->rc = 0;
    answer->files = load_u32(&task->nr_file);
    answer->infected = load_u32(&task->nr_infected);
    answer->failed = load_u32(&task->nr_failed);
}

void ods_start(qaxd_kza_rtscan_ctx *ctx, const qaxd_event_ods_cmd *cmd, qaxd_event_ods_cmd_result *answer)
{
    // The identifier becomes part of the quarantine path: refuse anything else early.
    if (!qaxd_vmid_valid_n(cmd->uuid, sizeof(cmd->uuid))) {
        QAXD_LOG_ERR("[RTSCAN]START refused: invalid VM identifier");
        answer->rc = -1;
        return;
    }
    kza_rtscan_task *task = kza_rtscan_add_task(ctx, cmd);
    if (!task) {
        answer->rc = -1;
        return;
    }
    // This reference belongs to the command, and ods_stop drops it. The task is freed only when
    // the count reaches zero there.
    __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    if (task->ops->start(task) != 0) {
        // A task without its thread would never report its end; the scan would never finish.
        QAXD_LOG_ERR("[RTSCAN]task [%s] thread not started, task removed", task->uuid);
        // The reference is given back first, so the never-started task is deleted with no count
        // outstanding.
        __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
        kza_rtscan_del_task(task);
        answer->rc = -1;
        return;
    }
    answer_counters(answer, task);
}

void ods_stop(qaxd_kza_rtscan_ctx *ctx, const qaxd_event_ods_cmd *cmd, qaxd_event_ods_cmd_result *answer)
{
    bool lingering = false;
    kza_rtscan_task *task = kza_rtscan_find_task(ctx, cmd->uuid, &lingering);
    if (!task) {
        if (lingering)
            QAXD_LOG_ERR("[RTSCAN]task [%s] already stopped, waiting for its queued files", cmd->uuid);
        else
            QAXD_LOG_ERR("[RTSCAN]task [%s] not found", cmd->uuid);
        answer->rc = -1;
        return;
    }
    if (kza_rtscan_current_task == task) {
        // From a handler of the task's own report: the thread cannot wait for its own end.
        QAXD_LOG_ERR("[RTSCAN]task [%s] STOP on its own thread refused", task->uuid);
        answer->rc = -1;
        return;
    }
    // stop sets STOP and joins the thread, so the counters below are read after the thread has
    // ended.
    task->ops->stop(task);
    answer_counters(answer, task);
    pthread_mutex_lock(&kza_rtscan_mutex);
    // The mark is set under the module mutex, so kza_rtscan_find_task and kza_rtscan_end_all_tasks
    // see it. After this, commands for the same identifier get lingering, and end_all skips the
    // task.
    task->cmd_dropped = 1;
    pthread_mutex_unlock(&kza_rtscan_mutex);
    // Zero means nobody else holds the task, so it is unlisted and freed here. Otherwise it stays
    // listed as lingering, and numOfBypassScan goes up by one.
    int left = __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    if (left == 0) {
        kza_rtscan_del_task(task);
    } else {
        QAXD_LOG_CRIT("[RTSCAN] task [%s] can't be free because of refcnt %d.", cmd->uuid, left);
        __atomic_add_fetch(&ctx->ods_state->numOfBypassScan, 1, __ATOMIC_SEQ_CST);
    }
}

void ods_pause_resume(qaxd_kza_rtscan_ctx *ctx, const qaxd_event_ods_cmd *cmd, qaxd_event_ods_cmd_result *answer,
                      bool pause)
{
    bool lingering = false;
    kza_rtscan_task *task = kza_rtscan_find_task(ctx, cmd->uuid, &lingering);
    if (!task) {
        if (lingering)
            QAXD_LOG_ERR("[RTSCAN]task [%s] already stopped, waiting for its queued files", cmd->uuid);
        else if (pause)
            QAXD_LOG_ERR("[RTSCAN]task [%s] not found", cmd->uuid);
        else
            QAXD_LOG_ERR("[RTSCAN][RTSCAN] task [%s] not found", cmd->uuid);
        answer->rc = -1;
        return;
    }
    // Pause and resume only change the state and the pause times, so the counters are answered at
    // once.
    if (pause)
        task->ops->pause(task);
    else
        task->ops->resume(task);
    answer_counters(answer, task);
}

// Quarantine directory of the VM, below the work directory.
void kza_task_make_quarantine_dir(const char *uuid)
{
    // The path is relative to the process working directory and is cut at 1023 characters.
    // Failures are only logged, and the task is still created.
    char path[1024];
    (void)snprintf(path, sizeof(path), "../guests/%s/quarantined", uuid);
    if (mkdir(path, 0775) == 0) {
        chmod(path, 0775); // the process umask must not narrow it
        QAXD_LOG_INFO("[RTSCAN]create PATH (%s) is successful", path);
    } else if (errno == EEXIST) {
        QAXD_LOG_DEBUG("[RTSCAN]PATH (%s) exists", path);
    } else {
        int e = errno;
        QAXD_LOG_ERR("[RTSCAN]create PATH (%s) is failed: %s errno=%d rc=%d", path, qaxd_strerror(e), e, -1);
    }
}

// Splits one tab-separated mount-table line in place, so the caller's buffer is changed. It reads
// at most five fields and ignores the fifth. For example, "/dev/dsk/x\t/export\tnfs\trw" gives
// source "/dev/dsk/x", target "/export", fstype "nfs" and options "rw". The returned entry is
// calloc'd and must be freed with kza_mount_fs_free.
kza_mount_fs *kza_mount_fs_init(char *line)
{
    char *fields[5] = {};
    int n = 0;
    char *p = line;
    while (n < 5 && p) {
        fields[n++] = p;
        char *tab = strchr(p, '\t');
        if (tab) {
            *tab = '\0';
            p = tab + 1;
        } else {
            p = NULL;
        }
    }
    // A line with fewer than four fields, or with any of the first four empty, gives NULL.
    if (n < 4 || !*fields[0] || !*fields[1] || !*fields[2] || !*fields[3]) {
        QAXD_LOG_ERR("[RTSCAN]Skip an invalid kza_mount_fs entry...");
        return NULL;
    }
    auto *entry = static_cast<kza_mount_fs *>(calloc(1, sizeof(kza_mount_fs)));
    if (!entry) {
        QAXD_LOG_ERR("[RTSCAN]Out of memory - malloc()");
        return NULL;
    }
    // g_strcompress turns backslash escapes in target and source, such as \040, into bytes. fstype
    // and options are copied verbatim.
    entry->target = g_strcompress(fields[1]);
    entry->source = g_strcompress(fields[0]);
    entry->fstype = g_strdup(fields[2]);
    entry->options = g_strdup(fields[3]);
    return entry;
}

// If the table cannot be opened, task->mounts stays NULL. fgets splits a line longer than 1023
// bytes into pieces, and each piece is parsed as its own line. The duplicate check compares every
// entry with the list built so far, so it is quadratic in the number of mounts.
void kza_flt_add_mnts(kza_rtscan_task *task)
{
    FILE *f = sol_mnttab_open();
    if (!f) {
        QAXD_LOG_ERR("[RTSCAN]fopen(%s) failed: %s\n", "/etc/mnttab", qaxd_strerror(errno));
        return;
    }
    char line[1024];
    int number = 0;
    GList *mounts = NULL;
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        // The newline is stripped so that it does not end up inside the options field.
        if (len && line[len - 1] == '\n')
            line[--len] = '\0';
        QAXD_LOG_DEBUG("[RTSCAN](%d) %s", ++number, line);
        kza_mount_fs *entry = kza_mount_fs_init(line);
        if (!entry) {
            QAXD_LOG_ERR("[RTSCAN]kza_mount_fs_init() failed.");
            continue;
        }
        QAXD_LOG_DEBUG("[RTSCAN]=> target:%s source:%s fstype:%s options:%s", entry->target, entry->source,
                       entry->fstype, entry->options);
        if (g_list_find_custom(mounts, entry, (GCompareFunc)kza_mount_fs_cmp))
            kza_mount_fs_free(entry); // the first line for a mount point wins
        else
            mounts = g_list_prepend(mounts, entry);
    }
    (void)fclose(f);
    // After sorting, the list is ascending by mount point. Remote file systems are only logged
    // here.
    mounts = g_list_sort(mounts, (GCompareFunc)kza_mount_fs_cmp);
    for (GList *l = mounts; l; l = l->next) {
        auto *m = static_cast<kza_mount_fs *>(l->data);
        QAXD_LOG_DEBUG("[RTSCAN]target:%s source:%s fstype:%s options:%s", m->target, m->source, m->fstype, m->options);
        if (kza_rtscan_fs_is_remote(m->fstype))
            QAXD_LOG_INFO("[RTSCAN]Remote file system:%s [%s]", m->fstype, m->target);
    }
    task->mounts = mounts;
}

// Copies each non-NULL entry in input order and drops one trailing slash unless the path is "/".
// For example, "/var/" becomes "/var", "/" stays "/" because its length is 1, and "//" becomes
// "/". NULL dirs or n of zero gives an empty list.
GList *filter_dirs(char **dirs, uint32_t n)
{
    GList *out = NULL;
    for (uint32_t i = 0; dirs && i < n; ++i) {
        if (!dirs[i])
            continue;
        size_t len = strlen(dirs[i]);
        char *copy = g_strdup(dirs[i]);
        if (len >= 2 && copy[len - 1] == '/')
            copy[len - 1] = '\0';
        out = g_list_prepend(out, copy);
    }
    return g_list_reverse(out);
}

// Adds a leading dot when it is missing, keeping input order. For example, "exe" becomes ".exe",
// ".pdf" is unchanged and an empty string becomes ".".
GList *filter_exts(char **exts, uint32_t n)
{
    GList *out = NULL;
    for (uint32_t i = 0; exts && i < n; ++i) {
        if (!exts[i])
            continue;
        out = g_list_prepend(out, exts[i][0] == '.' ? g_strdup(exts[i]) : g_strconcat(".", exts[i], NULL));
    }
    return g_list_reverse(out);
}

int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 250000000 ns give 3250000 us.
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A NULL task counts as success. STOP is not checked first, and start_time is set again here,
// replacing the one from init.
int kza_task_start(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    QAXD_LOG_DEBUG("[RTSCAN]-->%s()", __func__);
    gettimeofday(&task->start_time, NULL);
    // STOP is stored before the thread is created, so the thread finds START the first time it
    // reads the state.
    store_state(task, KZA_TASK_START);
    int rc = kza_rtscan_thread_create(&task->thread, NULL, kza_rtscan_do_task_thread, task);
    // thread_running is set only on success, and kza_task_stop joins only when it is set.
    if (rc == 0)
        task->thread_running = 1;
    else
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return rc;
}

// Storing STOP first lets the thread see it and return, so the join below can end. It must not run
// on the task's own thread, which ods_stop checks. A thread paused in kza_task_check is not
// signalled here; it sees STOP at its next 5-second timeout.
int kza_task_stop(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    QAXD_LOG_DEBUG("[RTSCAN]-->%s()", __func__);
    store_state(task, KZA_TASK_STOP);
    int rc = 0;
    if (task->thread_running) {
        rc = pthread_join(task->thread, NULL);
        if (rc)
            QAXD_LOG_ERR("[RTSCAN](%s) pthraed_join (%d)", task->uuid, rc);
        task->thread_running = 0;
    }
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return rc;
}

// The state and pause_time change together under task->lock, and resume measures the pause against
// that time. A second PAUSE overwrites pause_time.
int kza_task_pause(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    QAXD_LOG_DEBUG("[RTSCAN]-->%s()", __func__);
    struct timeval now;
    gettimeofday(&now, NULL);
    pthread_mutex_lock(&task->lock);
    store_state(task, KZA_TASK_PAUSE);
    task->pause_time = now;
    pthread_mutex_unlock(&task->lock);
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return 0;
}

// The state change and the signal happen under task->lock, so a waiter in kza_task_check cannot
// miss them between its state test and its wait. pause_secs holds whole seconds of the latest
// pause only; for example, a pause at 100 s and a resume at 107 s give 7.
int kza_task_resume(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    QAXD_LOG_DEBUG("[RTSCAN]-->%s()", __func__);
    pthread_mutex_lock(&task->lock);
    store_state(task, KZA_TASK_RESUME);
    int rc = pthread_cond_signal(&task->pause_cond);
    struct timeval now;
    gettimeofday(&now, NULL);
    task->pause_secs = (uint32_t)(now.tv_sec - task->pause_time.tv_sec);
    pthread_mutex_unlock(&task->lock);
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return rc;
}

// Returns the raw state, or 0 for NULL.
int kza_task_query(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    int state = load_state(task);
    QAXD_LOG_DEBUG("[RTSCAN]task status:%d", state);
    return state;
}

} // namespace

// The initializer is positional, so the order must match the members of qaxd_kza_rtscan_task_op:
// start, stop, pause, resume, query.
const qaxd_kza_rtscan_task_op qaxd_kza_rtscan_task_op_table = {
    kza_task_start, kza_task_stop, kza_task_pause, kza_task_resume, kza_task_query,
};

// Any event type not listed in the switch is handled as STOP. The answer is calloc'd and handed to
// qaxd::answer with free as its releaser. The function returns -1 on every path, even after
// answering.
int kza_handle_ods_cmd(qaxd_kza_rtscan_ctx *ctx, qaxd_event_t *event)
{
    const auto *cmd = qaxd::payload_as<const qaxd_event_ods_cmd>(event);
    if (!cmd)
        return -1;
    auto *answer = static_cast<qaxd_event_ods_cmd_result *>(calloc(1, sizeof(qaxd_event_ods_cmd_result)));
    if (!answer) {
        QAXD_LOG_CRIT("[RTSCAN] error: malloc return data\n");
        return -1;
    }
    switch (event->type) {
    case QAXD_EVENT_COMMON_START_ODS: ods_start(ctx, cmd, answer); break;
    case QAXD_EVENT_RTSCAN_PAUSE_ODS: ods_pause_resume(ctx, cmd, answer, true); break;
    case QAXD_EVENT_RTSCAN_RESUME_ODS: ods_pause_resume(ctx, cmd, answer, false); break;
    default: ods_stop(ctx, cmd, answer); break;
    }
    qaxd::answer(event, answer, sizeof(*answer), free);
    return -1;
}

// The new task is in STOP state, with target_dir defaulting to "/", a cpu_limit of 100, a wake_at
// of -1, and the CPU window and both times starting now. Filter lists are built only when filter
// is non-NULL.
kza_rtscan_task *kza_task_init(void *ctx, const char *vm_id, int profile_type, const char *target_dir,
                               const qaxd_rtscan_filter *filter)
{
    QAXD_LOG_DEBUG("[RTSCAN]-->%s()", __func__);
    auto *task = static_cast<kza_rtscan_task *>(calloc(1, sizeof(kza_rtscan_task)));
    if (!task) {
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        return NULL;
    }
    qaxd_vmid_copy(task->uuid, vm_id);
    task->state = KZA_TASK_STOP;
    task->ops = &qaxd_kza_rtscan_task_op_table;
    task->ctx = static_cast<qaxd_kza_rtscan_ctx *>(ctx);
    task->profile_type = profile_type;
    task->target_dir = g_strdup(target_dir ? target_dir : "/");
    kza_task_make_quarantine_dir(task->uuid);
    task->cpu_limit = 100;
    task->wake_at = -1;
    task->cpu_window_start = monotonic_us();
    gettimeofday(&task->start_time, NULL);
    task->end_time = task->start_time;
    kza_flt_add_mnts(task);
    if (filter) {
        task->include_dirs = filter_dirs(filter->include_dirs, filter->nr_include_dir);
        task->exclude_dirs = filter_dirs(filter->exclude_dirs, filter->nr_exclude_dir);
        task->include_exts = filter_exts(filter->include_exts, filter->nr_include_ext);
        task->exclude_exts = filter_exts(filter->exclude_exts, filter->nr_exclude_ext);
    }
    int rc;
    bool cond = false; // the failed one is a condition, not a mutex
    // The chain stops at the first failing call. cond records whether that call was a condition
    // init, so the log names the right kind. The quarantine directory stays even when init fails.
    if ((rc = pthread_mutex_init(&task->lock, NULL)) != 0 ||
        (cond = (rc = pthread_cond_init(&task->pause_cond, NULL)) != 0) ||
        (rc = pthread_mutex_init(&task->wait_lock, NULL)) != 0 ||
        (cond = (rc = pthread_cond_init(&task->wait_cond, NULL)) != 0)) {
        if (cond)
            QAXD_LOG_ERR("[RTSCAN]ERROR pthread_cond_init() %d", rc);
        else
            QAXD_LOG_ERR("[RTSCAN]ERROR pthread_mutex_init() %d", rc);
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        g_free(task->target_dir);
        g_list_free_full(task->include_dirs, g_free);
        g_list_free_full(task->exclude_dirs, g_free);
        g_list_free_full(task->include_exts, g_free);
        g_list_free_full(task->exclude_exts, g_free);
        g_list_free_full(task->mounts, kza_mount_fs_free);
        free(task);
        return NULL;
    }
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return task;
}

// Taking and releasing wait_lock lets a thread still inside a wait_lock section leave it before
// the lock is destroyed. Slots are freed along the next_made chain. The return value is the result
// of the last condition destroy only.
int kza_task_fini(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    // A worker may still be waking the task thread right after dropping its reference.
    while (__atomic_load_n(&task->signalling, __ATOMIC_SEQ_CST) > 0)
        sched_yield();
    pthread_mutex_lock(&task->wait_lock);
    pthread_mutex_unlock(&task->wait_lock);
    int rc;
    if ((rc = pthread_mutex_destroy(&task->lock)) != 0)
        QAXD_LOG_ERR("[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    if ((rc = pthread_cond_destroy(&task->pause_cond)) != 0)
        QAXD_LOG_ERR("[RTSCAN]ERROR pthread_cond_destroy() %d", rc);
    if ((rc = pthread_mutex_destroy(&task->wait_lock)) != 0)
        QAXD_LOG_ERR("[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    rc = pthread_cond_destroy(&task->wait_cond);
    if (rc != 0)
        QAXD_LOG_ERR("[RTSCAN]ERROR pthread_cond_destroy() %d", rc);
    g_free(task->target_dir);
    g_list_free_full(task->include_dirs, g_free);
    g_list_free_full(task->exclude_dirs, g_free);
    g_list_free_full(task->include_exts, g_free);
    g_list_free_full(task->exclude_exts, g_free);
    g_list_free_full(task->skipped_dirs, g_free);
    g_list_free_full(task->mounts, kza_mount_fs_free);
    for (kza_file_slot *slot = task->all_slots; slot;) {
        kza_file_slot *next = slot->next_made;
        free(slot);
        slot = next;
    }
    free(task);
    return rc;
}

// The task is unlinked under the module mutex and freed outside it. A NULL task or ctx returns 0
// and frees nothing.
int kza_rtscan_del_task(kza_rtscan_task *task)
{
    QAXD_LOG_INFO("[RTSCAN][RTSCAN] -->%s", __func__);
    if (!task || !task->ctx) {
        QAXD_LOG_ERR("[RTSCAN] %s() NULL== ctx", __func__);
        QAXD_LOG_ERR("[RTSCAN] %s", __func__);
        return 0;
    }
    pthread_mutex_lock(&kza_rtscan_mutex);
    task->ctx->tasks = g_list_remove(task->ctx->tasks, task);
    pthread_mutex_unlock(&kza_rtscan_mutex);
    int rc = kza_task_fini(task);
    QAXD_LOG_INFO("[RTSCAN][RTSCAN] <--%s", __func__);
    return rc;
}

void kza_rtscan_end_all_tasks(qaxd_kza_rtscan_ctx *ctx, int free_them)
{
    std::vector<kza_rtscan_task *> to_join;
    pthread_mutex_lock(&kza_rtscan_mutex);
    // With free_them set, the list is detached under the lock and every task is finalised without
    // stopping or joining its thread. The caller must have ended those threads first, for example
    // by an earlier call with free_them zero.
    if (free_them) {
        GList *tasks = ctx->tasks;
        ctx->tasks = NULL;
        pthread_mutex_unlock(&kza_rtscan_mutex);
        for (GList *l = tasks; l; l = l->next)
            kza_task_fini(static_cast<kza_rtscan_task *>(l->data));
        g_list_free(tasks);
        return;
    }
    // Lingering tasks were joined by their STOP; the others hold the command's reference,
    // so they stay alive while we join them outside the lock.
    for (GList *l = ctx->tasks; l; l = l->next) {
        auto *task = static_cast<kza_rtscan_task *>(l->data);
        if (task->cmd_dropped)
            continue;
        // STOP and the broadcast go under task->lock, so a thread paused in kza_task_check wakes
        // at once rather than at its next timeout.
        pthread_mutex_lock(&task->lock);
        store_state(task, KZA_TASK_STOP);
        pthread_cond_broadcast(&task->pause_cond);
        pthread_mutex_unlock(&task->lock);
        if (task->thread_running && kza_rtscan_current_task != task)
            to_join.push_back(task);
    }
    pthread_mutex_unlock(&kza_rtscan_mutex);
    // The joins run after the module mutex is released, so the joined threads can still take it
    // while they finish.
    for (kza_rtscan_task *task : to_join) {
        pthread_join(task->thread, NULL);
        task->thread_running = 0;
    }
}

// Blocks while the task is paused, waking at least every 5 s on a CLOCK_REALTIME deadline. Every
// second timeout logs the total time; for example, four timeouts log 20 seconds. A wake with the
// state still PAUSE waits again. The function returns the state it last read.
int kza_task_check(kza_rtscan_task *task)
{
    if (!task)
        return 0;
    int state = load_state(task);
    if (state == KZA_TASK_PAUSE) {
        int timeouts = 0;
        for (;;) {
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 5;
            pthread_mutex_lock(&task->lock);
            int rc = 0;
            // The state is tested again under the lock, so a resume that lands between the
            // unlocked test and the wait is not missed.
            if (load_state(task) == KZA_TASK_PAUSE)
                rc = pthread_cond_timedwait(&task->pause_cond, &task->lock, &deadline);
            state = load_state(task);
            pthread_mutex_unlock(&task->lock);
            if (rc == ETIMEDOUT) {
                ++timeouts;
                if (timeouts % 2 == 0)
                    QAXD_LOG_INFO("[RTSCAN]scan task(%p) pause %d seconds.", (void *)task, timeouts * 5);
                if (state == KZA_TASK_PAUSE)
                    continue;
                QAXD_LOG_ERR("[RTSCAN]BUG!!! (no singal) state = %d", state);
                break;
            }
            QAXD_LOG_INFO("[RTSCAN](singal) ODS state = %d", state);
            if (state != KZA_TASK_PAUSE)
                break;
            QAXD_LOG_ERR("[RTSCAN]BUG!!! state = %d", state);
        }
    }
    if (state == KZA_TASK_RESUME) {
        int expected = KZA_TASK_RESUME;
        // A STOP that came meanwhile must win over the resume.
        __atomic_compare_exchange_n(&task->state, &expected, KZA_TASK_START, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    QAXD_LOG_DEBUG("[RTSCAN]<--%s() state (%d) nr_file (%d)", __func__, state, (int)load_u32(&task->nr_file));
    return state;
}

// Collects the task's figures with the counters read atomically.
// QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED goes to Bridge and every other event id goes to FullScan. It
// returns -1 when sending fails and 0 otherwise.
int kza_rtscan_send_scan_result(kza_rtscan_task *task, uint32_t event_id, qaxd_scan_vm_rc_t reason, int detail_rc,
                                int task_alive, const void *detail)
{
    const qaxd::ScanTaskFigures figures = {task->profile_type,
                                           0,
                                           task->pause_secs,
                                           0,
                                           task->run_secs,
                                           load_u32(&task->nr_file),
                                           load_u32(&task->nr_infected),
                                           load_u32(&task->nr_failed)};
    qaxd::Module to = event_id == QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED ? qaxd::Module::Bridge : qaxd::Module::FullScan;
    if (qaxd::send_scan_vm_status(to, qaxd::Module::Executor, event_id, task->uuid, figures, reason, detail_rc,
                                  task_alive, detail) == -1)
        return -1;
    QAXD_LOG_CRIT("send_qaxd_event_sync(QAXD_EVENT_RTSCAN) done");
    return 0;
}

// This is the payload destructor for the skipped-directory list; it frees each string and then the
// list.
void kza_rtscan_free_scan_skipped_dirs(void *dirs) { g_list_free_full(static_cast<GList *>(dirs), g_free); }

// The list's ownership moves into the event, and the field is cleared so kza_task_fini does not
// free it again. If the event cannot be built, the list stays with the task.
int kza_rtscan_send_scan_skipped_dirs(kza_rtscan_task *task, uint32_t event_id, uint32_t target_module)
{
    qaxd::Event event(static_cast<qaxd::Module>(target_module), qaxd::Module::Executor, event_id);
    if (!event)
        return -1;
    event.set_payload(qaxd::owned(task->skipped_dirs, sizeof(GList *), kza_rtscan_free_scan_skipped_dirs));
    task->skipped_dirs = NULL;
    event.send_async();
    QAXD_LOG_CRIT("send_qaxd_event_async(QAXD_EVENT_RTSCAN) done");
    return 0;
}

// Ids run from 1 to 0x7fffffff. When the counter holds 0x7fffffff it is reset to 0, so the call
// after id 0x7fffffff returns 1.
uint32_t kza_get_fileid(void)
{
    uint32_t expected = 0x7fffffff;
    if (__atomic_compare_exchange_n(&g_file_id, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        QAXD_LOG_INFO("%s(%d) reset file id", __func__, __LINE__);
    return __atomic_add_fetch(&g_file_id, 1, __ATOMIC_SEQ_CST);
}

// The next kza_get_fileid returns value+1, or 1 when value is 0x7fffffff.
void kza_rtscan_reset_fileid(uint32_t value) { __atomic_store_n(&g_file_id, value, __ATOMIC_SEQ_CST); }

void kza_mount_fs_free(void *p)
{
    auto *entry = static_cast<kza_mount_fs *>(p);
    if (!entry)
        return;
    g_free(entry->target);
    g_free(entry->source);
    g_free(entry->fstype);
    g_free(entry->options);
    free(entry);
}

// Orders entries by mount point only, using g_strcmp0. A NULL argument in either position gives
// -1.
int kza_mount_fs_cmp(const void *a, const void *b)
{
    if (!a || !b)
        return -1;
    return g_strcmp0(static_cast<const kza_mount_fs *>(a)->target, static_cast<const kza_mount_fs *>(b)->target);
}

// Computes x minus y, normalised so that 0 <= tv_usec < 1000000, and returns 1 when the result is
// negative. For example, x = (5, 200000) and y = (3, 700000) give sec 2 and usec -500000, which
// becomes (1, 500000) with return 0.
int GTimeVal_diff(struct timeval *result, const struct timeval *x, const struct timeval *y)
{
    long sec = x->tv_sec - y->tv_sec;
    long usec = x->tv_usec - y->tv_usec;
    while (usec < 0) {
        usec += 1000000;
        --sec;
    }
    while (usec >= 1000000) {
        usec -= 1000000;
        ++sec;
    }
    result->tv_sec = sec;
    result->tv_usec = usec;
    return sec < 0;
}
