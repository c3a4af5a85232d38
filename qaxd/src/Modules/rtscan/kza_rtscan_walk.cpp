// The task thread of an on-demand scan task and the per-file scan path: the walk, the
// worker pool's job, the copy of a scan request, script extensions.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <set>
#include <string>

#include "kza_rtscan_local.h"
#include "qaxd_log.h"

namespace {

std::set<std::string> *g_script_exts = NULL; // written once at init, read only afterwards

int refcnt_of(const kza_rtscan_task *task) { return __atomic_load_n(&task->refcnt, __ATOMIC_SEQ_CST); }

// Waits on the task's wait_cond for at most ms milliseconds.
void wait_for_workers(kza_rtscan_task *task, int ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += (long)ms * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    pthread_mutex_lock(&task->wait_lock);
    int rc = pthread_cond_timedwait(&task->wait_cond, &task->wait_lock, &deadline);
    pthread_mutex_unlock(&task->wait_lock);
    if (rc != 0 && rc != ETIMEDOUT)
        QAXD_LOG_INFO("[RTSCAN][%s][STACK] pthread_cond_timedwait return error %d", task->uuid, rc);
}

void walk_task(kza_rtscan_task *) {}

} // namespace

void *kza_rtscan_do_task_thread(void *arg)
{
    auto *task = static_cast<kza_rtscan_task *>(arg);
    if (!task) {
        QAXD_LOG_ERR("[RTSCAN]ERROR %s()", __func__);
        return NULL;
    }
    kza_rtscan_current_task = task;
    qaxd_log_set_uuid(task->uuid);
    pthread_mutex_lock(&task->lock);
    gettimeofday(&task->end_time, NULL);
    pthread_mutex_unlock(&task->lock);
    int state = task->ops->query(task);
    QAXD_LOG_DEBUG("[RTSCAN]status:%d", state);
    if (state != KZA_TASK_STOP && state != KZA_TASK_ERROR)
        walk_task(task);

    QAXD_LOG_WARN("Start waiting for scan worker finished ...");
    time_t noted = time(NULL);
    while (refcnt_of(task) >= 2) {
        if (time(NULL) - noted > 4)
            break;
        wait_for_workers(task, 100);
    }
    QAXD_LOG_WARN("Stop waiting for scan worker finished ...");
    int left = refcnt_of(task);
    if (left > 1)
        QAXD_LOG_CRIT("[RTSCAN] Task traveler wait 5s, but still some worker not yet finish, just leave anyway with "
                      "refcnt %d.",
                      left);

    pthread_mutex_lock(&task->lock);
    gettimeofday(&task->end_time, NULL);
    task->run_secs = (uint32_t)(task->end_time.tv_sec - task->start_time.tv_sec);
    pthread_mutex_unlock(&task->lock);

    if (task->skipped_dirs) {
        QAXD_LOG_DEBUG("[RTSCAN][%s], Send skipped dirs list to module.", task->uuid);
        if (task->profile_type == 6)
            kza_rtscan_send_scan_skipped_dirs(task, QAXD_EVENT_MANUALSCAN_SKIPPED_DIRS, QAXD_MODULE_APPCTRL);
        else if (task->profile_type == 7)
            kza_rtscan_send_scan_skipped_dirs(task, QAXD_EVENT_MANUALSCAN_SKIPPED_DIRS, QAXD_MODULE_IM);
    }
    kza_rtscan_send_scan_result(task, QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, QAXD_SCAN_VM_RC_OK, 0, 0, NULL);
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return NULL;
}

void ods_event_worker(gpointer data, gpointer)
{
    auto *job = static_cast<ods_scan_data *>(data);
    kza_rtscan_cleanup_ods_scan_priv(job->priv);
    kza_rtscan_cleanup_ods_scan_data(job);
}

qaxd_scan_request *duplicate_scan_request(const qaxd_scan_request *request)
{
    qaxd_scan_request *copy = qaxd_event_new_scan_request();
    if (!copy)
        return NULL;
    *copy = *request;
    copy->ioplugin = NULL; // the plug-in's context belongs to the given request's sender
    copy->target = copy->old_target = copy->open_path = copy->proc_text = copy->proc_img_path = copy->last_text = NULL;
    copy->extra_block = NULL;
    bool ok = true;
    auto dup = [&ok](char *&slot, const char *s) {
        if (ok && s) {
            slot = strdup(s);
            ok = slot != NULL;
        }
    };
    dup(copy->target, request->target);
    dup(copy->old_target, request->old_target);
    dup(copy->open_path, request->open_path);
    dup(copy->proc_text, request->proc_text);
    dup(copy->proc_img_path, request->proc_img_path);
    dup(copy->last_text, request->last_text);
    if (ok && request->extra_block) {
        copy->extra_block = static_cast<uint64_t *>(malloc(QAXD_SCAN_REQUEST_EXTRA_BLOCK_SIZE));
        if (copy->extra_block)
            memcpy(copy->extra_block, request->extra_block, QAXD_SCAN_REQUEST_EXTRA_BLOCK_SIZE);
        else
            ok = false;
    }
    if (!ok) {
        qaxd_event_free_scan_request(copy);
        return NULL;
    }
    return copy;
}

void kza_rtscan_script_ext_map_init(void)
{
    if (g_script_exts)
        return;
    g_script_exts = new std::set<std::string> {".bat", ".class",    ".cmd", ".ear", ".jar", ".js",  ".lua", ".php",
                                               ".ps1", ".psml",     ".pl",  ".py",  ".pyc", ".pyz", ".rb",  ".vb",
                                               ".vbs", ".vbscript", ".war", ".ws",  ".wsf", ".wsh", ".sh"};
}

void kza_rtscan_script_ext_map_fini(void)
{
    delete g_script_exts;
    g_script_exts = NULL;
}
