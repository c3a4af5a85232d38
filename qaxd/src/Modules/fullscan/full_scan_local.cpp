// The local task kind: walks $KZ_ROOT/tmp in the module, one regular file per run step,
// and has scan control scan each through a plug-in over its open descriptor.
//
// /tmp is writable by every local user, so nothing in it is followed or trusted: every
// entry is examined and opened relative to its directory's descriptor, links are never
// followed, and only a descriptor that still is the regular file (or directory) just
// examined is used. Links, FIFOs, sockets and devices are skipped.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_scan_core.h"
#include "full_scan_local.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"

namespace {

const int kMaxDirs = 32;

struct full_scan_local_walker {
    DIR *dirs[kMaxDirs];
    int added[kMaxDirs];
    int depth;
    char path[1024];
    int path_len;
};

bool same_object(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && (a->st_mode & S_IFMT) == (b->st_mode & S_IFMT);
}

// Opens name below the top directory (or the absolute start path when nothing is stacked)
// and stacks it.
int local_scan_push_dir(full_scan_local_walker *w, const char *name, const struct stat *seen)
{
    if (w->path_len >= (int)sizeof(w->path) || w->depth >= kMaxDirs)
        return -1;
    int parent = w->depth > 0 ? dirfd(w->dirs[w->depth - 1]) : AT_FDCWD;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && seen && (fstat(fd, &st) != 0 || !same_object(&st, seen))) {
        close(fd);
        fd = -1;
    }
    DIR *dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        w->path[w->path_len] = '\0';
        return -1;
    }
    int n = snprintf(w->path + w->path_len, sizeof(w->path) - w->path_len, "%s/", name);
    int added = n < (int)sizeof(w->path) - w->path_len ? n : (int)sizeof(w->path) - w->path_len - 1;
    w->dirs[w->depth] = dir;
    w->added[w->depth] = added;
    w->path_len += added;
    w->depth++;
    return 0;
}

void local_scan_pop_dir(full_scan_local_walker *w)
{
    w->depth--;
    closedir(w->dirs[w->depth]);
    w->path_len -= w->added[w->depth];
    w->path[w->path_len] = '\0';
}

void relay_scan_result(qaxd_scan_result *result)
{
    int rc = qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::FullScan, QAXD_EVENT_MGMT_SCAN_RESULT,
                              qaxd::owned_record(result, qaxd_event_free_scan_result));
    if (rc == -1)
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
    else if (rc != 0)
        QAXD_LOG_CRIT("send_qaxd_event_sync(SCAN_SYNC) failed: %d", rc);
}

void send_scan_request(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task, const char *path, int fd)
{
    auto count_failed = [&] {
        pthread_mutex_lock(&ctx->lock);
        task->failed++;
        pthread_mutex_unlock(&ctx->lock);
    };
    qaxd_scan_request *rq = qaxd_event_new_scan_request();
    if (!rq) {
        QAXD_LOG_CRIT("allocate scan_request() failed");
        count_failed();
        return;
    }
    memcpy(rq->uuid, task->uuid, sizeof(rq->uuid));
    rq->uuid[47] = '\0';
    rq->profile_type = (uint16_t)task->profile_type;
    rq->request_kind = QAXD_SCAN_REQUEST_KIND_WALKED;
    rq->event_type = 0;
    rq->kind_word = 1;
    rq->target = strdup(path);
    rq->ioplugin = full_scan_local_ioplugin_new(fd);
    if (!rq->target || !rq->ioplugin) {
        qaxd_event_free_scan_request(rq);
        QAXD_LOG_CRIT("initiate scan_request failed");
        count_failed();
        return;
    }
    qaxd::Event event(qaxd::Module::ScanControl, qaxd::Module::FullScan, QAXD_EVENT_COMMON_SCAN_SYNC,
                      qaxd::owned_record(rq, qaxd_event_free_scan_request));
    if (!event) {
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
        count_failed();
        return;
    }
    int rc = event.send_sync();
    if (rc != 0) {
        QAXD_LOG_CRIT("send_qaxd_event_sync(SCAN_SYNC) failed: %d", rc);
        event.reset();
        count_failed();
        return;
    }
    // Scan control's answer is a scan result record (known by its destructor), or nothing.
    if (!event->result || event->result_destructor != qaxd_event_free_scan_result)
        return;
    auto *result = static_cast<qaxd_scan_result *>(event.take_result());
    event.reset();
    // The scan status (virus_found), not the engine's own status of the outer file.
    int status = result->virus_found;
    const char *target = result->target ? result->target : path;
    if (status == QAXD_SCAN_STATUS_VIRUS) {
        pthread_mutex_lock(&ctx->lock);
        task->infected++;
        pthread_mutex_unlock(&ctx->lock);
        QAXD_LOG_CRIT("full_scan(%s) virus found: %d", target, status);
        relay_scan_result(result);
        return;
    }
    if (status == QAXD_SCAN_STATUS_FAILED) {
        count_failed();
        QAXD_LOG_CRIT("full_scan(%s) failed: %d", target, status);
    } else if (status == QAXD_SCAN_STATUS_UNKNOWN) {
        QAXD_LOG_CRIT("full_scan(%s) unknown: %d", target, status);
    } else {
        QAXD_LOG_CRIT("full_scan(%s) not found: %d", target, status);
    }
    qaxd_event_free_scan_result(result);
}

int local_scan_init(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    task->priv = calloc(1, sizeof(full_scan_local_walker));
    if (!task->priv)
        return -1;
    QAXD_LOG_INFO("local_scan_init()");
    return 0;
}

int local_scan_fini(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    QAXD_LOG_INFO("local_scan_fini()");
    auto *w = static_cast<full_scan_local_walker *>(task->priv);
    while (w && w->depth > 0)
        local_scan_pop_dir(w);
    free(w);
    task->priv = NULL;
    return 0;
}

int local_scan_start(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    QAXD_LOG_INFO("local_scan_start()");
    auto *w = static_cast<full_scan_local_walker *>(task->priv);
    std::string tmp = QAXDPrefix::GetInstance()->Rooted("/tmp");
    // The start directory itself is walked only when it is a real directory.
    return local_scan_push_dir(w, tmp.c_str(), NULL);
}

int local_scan_stop(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    QAXD_LOG_INFO("local_scan_stop()");
    auto *w = static_cast<full_scan_local_walker *>(task->priv);
    while (w->depth > 0)
        local_scan_pop_dir(w);
    return 0;
}

int local_scan_pause(qaxd_full_scan_ctx *, qaxd_full_scan_task *)
{
    QAXD_LOG_INFO("local_scan_pause()");
    return 0;
}

int local_scan_resume(qaxd_full_scan_ctx *, qaxd_full_scan_task *)
{
    QAXD_LOG_INFO("local_scan_resume()");
    return 0;
}

int local_scan_run(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    auto *w = static_cast<full_scan_local_walker *>(task->priv);
    if (w->depth <= 0)
        return -1;
    DIR *dir = w->dirs[w->depth - 1];
    struct dirent *entry = readdir(dir);
    if (!entry) {
        local_scan_pop_dir(w);
        return w->depth == 0 ? 1 : 0;
    }
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return 0;
    char full[1024];
    if (snprintf(full, sizeof(full), "%s%s", w->path, name) >= (int)sizeof(full))
        full[sizeof(full) - 1] = '\0'; // cut, as the path buffer is
    struct stat st;
    // An entry whose status cannot be read is skipped.
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        if (w->depth >= kMaxDirs)
            return -1;
        if (local_scan_push_dir(w, name, &st) != 0)
            QAXD_LOG_INFO("local_scan_run() opendir(%s) failed", full);
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    QAXD_LOG_INFO("local_scan_run() file: %s", full);
    pthread_mutex_lock(&ctx->lock);
    task->files++;
    pthread_mutex_unlock(&ctx->lock);
    int fd = openat(dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat fst;
    if (fd >= 0 && (fstat(fd, &fst) != 0 || !same_object(&fst, &st))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        pthread_mutex_lock(&ctx->lock);
        task->failed++;
        pthread_mutex_unlock(&ctx->lock);
        QAXD_LOG_CRIT("allocate scan_request() failed");
        return 0;
    }
    send_scan_request(ctx, task, full, fd);
    close(fd);
    return 0;
}

int local_scan_finished(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    QAXD_LOG_INFO("local_scan_finished()");
    task->request = FULL_SCAN_REQ_STOP; // called under the scheduler's lock
    return 0;
}

} // namespace

const qaxd_full_scan_task_op qaxd_full_scan_local_op = {
    local_scan_init,   local_scan_start, local_scan_stop,     local_scan_pause,
    local_scan_resume, local_scan_run,   local_scan_finished, local_scan_fini,
};
