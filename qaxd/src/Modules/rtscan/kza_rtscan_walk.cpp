// The task thread of an on-demand scan task and the per-file scan path: the walk, the
// worker pool's job, the copy of a scan request, script extensions.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "grepo.h"
#include "kza_rtscan_local.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_handle.h"
#include "qaxd_log.h"
#include "qaxd_scan_result.h"
#include "qaxd_time.h"
#include "qaxd_tsan.h"
#include "qaxd_vmid.h"
#include "sol_platform.h"

namespace {

std::set<std::string> *g_script_exts = NULL; // written once at init, read only afterwards

int refcnt_of(const kza_rtscan_task *task) { return __atomic_load_n(&task->refcnt, __ATOMIC_SEQ_CST); }
int load_state_of(const kza_rtscan_task *task) { return __atomic_load_n(&task->state, __ATOMIC_SEQ_CST); }

// Waits on the task's wait_cond for at most ms milliseconds, or until refcnt is at most
// wake_at. A worker drops its reference first and then reads wake_at, and this thread
// publishes wake_at first and then reads refcnt: one of the two sees the other's change,
// so either this thread does not wait or the worker wakes it (under the same lock).
void wait_for_workers(kza_rtscan_task *task, int ms, int wake_at)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += (long)ms * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    pthread_mutex_lock(&task->wait_lock);
    __atomic_store_n(&task->wake_at, wake_at, __ATOMIC_SEQ_CST);
    int rc = 0;
    if (refcnt_of(task) > wake_at)
        rc = pthread_cond_timedwait(&task->wait_cond, &task->wait_lock, &deadline);
    __atomic_store_n(&task->wake_at, -1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&task->wait_lock);
    if (rc != 0 && rc != ETIMEDOUT)
        QAXD_LOG_INFO("[RTSCAN][%s][STACK] pthread_cond_timedwait return error %d", task->uuid, rc);
}

// The hand-off of walked files to the pool's workers. GLib's pool wakes a parked thread
// of its own for every push while one is parked there, and waking a thread on an idle CPU
// costs the pushing walker more than its whole work on a file (the walk is the one thread
// every file passes). So while a walk is on, a worker that finds nothing queued stays out
// of the pool's wait: one of them watches `queued`, first busily, then in short naps that
// end by themselves, and the others sleep on the hand-off's own condition. Workers wake
// sleepers: one that begins a job while more are queued than the busy and watching
// workers take next wakes one more. The walker wakes the napping watcher only when no
// worker is busy (the file would wait for the nap's end otherwise), a sleeper only when
// no worker is busy or watching, or before it waits for the window. The bound on files
// queued or in scan is untouched, and sleepers look again every few milliseconds, so
// nothing queued waits long on a wake-up that was missed.
const int kMaxSpinners = 1;
const int64_t kSpinNs = 20000;   // a watcher looks busily this long, then in short sleeps
const long kNapNs = 50000L;      // a watcher's nap between looks
const long kSleepNs = 20000000L; // a sleeper looks again after this long

int load_int(const int *v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

int64_t monotonic_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The lock orders this wake-up after a sleeper's last look for work (it holds the lock
// from that look until it waits); the signal goes out once the lock is free again, so the
// woken thread does not block on it at once.
void wake_one(kza_rtscan_handoff *h)
{
    pthread_mutex_lock(&h->idle_lock);
    bool any = h->sleepers > 0;
    pthread_mutex_unlock(&h->idle_lock);
    if (any)
        pthread_cond_signal(&h->idle_cond);
}

// Wakes a sleeping worker for queued work that no one is on the way to. A watching
// worker takes one job at once; with busy_take, each busy worker counts for the next one
// too (it comes for it when its job is done), so workers are added only while the queue
// grows faster than the busy ones empty it.
void nudge(kza_rtscan_handoff *h, bool busy_take)
{
    int queued = load_int(&h->queued) - load_int(&h->returning);
    int taken = load_int(&h->spinning) + (busy_take ? load_int(&h->running) : 0);
    if (queued > taken && load_int(&h->sleepers) > 0)
        wake_one(h);
}

// Lets the calling worker go back to the pool for a queued job that no other worker has
// gone back for: it never waits there while a walk is on.
bool try_claim(kza_rtscan_handoff *h)
{
    int returning = load_int(&h->returning);
    while (returning < load_int(&h->queued))
        if (__atomic_compare_exchange_n(&h->returning, &returning, returning + 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    return false;
}

void handoff_job_begin(kza_rtscan_handoff *h)
{
    __atomic_sub_fetch(&h->queued, 1, __ATOMIC_SEQ_CST);
    // One worker that went back for a job has it now (this one, or one the pool woke).
    int returning = load_int(&h->returning);
    while (returning > 0 && !__atomic_compare_exchange_n(&h->returning, &returning, returning - 1, true,
                                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        ;
    __atomic_add_fetch(&h->running, 1, __ATOMIC_SEQ_CST);
    nudge(h, true); // more queued behind this job than the busy workers take: one more
}

void add_ns(struct timespec *t, long ns)
{
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

// The watcher's nap: at most kNapNs, cut short by the walker (see wake_watcher). The
// flag is raised before the last look for work, under the lock the walker takes before
// it signals, so a file queued after that look always ends the nap.
void watcher_nap(kza_rtscan_handoff *h)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_ns(&deadline, kNapNs);
    pthread_mutex_lock(&h->watch_lock);
    __atomic_store_n(&h->napping, 1, __ATOMIC_SEQ_CST);
    if (load_int(&h->walking) > 0 && load_int(&h->queued) <= load_int(&h->returning))
        (void)pthread_cond_timedwait(&h->watch_cond, &h->watch_lock, &deadline);
    __atomic_store_n(&h->napping, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&h->watch_lock);
}

// Ends the watcher's nap, if it naps; false when it does not.
bool wake_watcher(kza_rtscan_handoff *h)
{
    if (!load_int(&h->napping))
        return false;
    pthread_mutex_lock(&h->watch_lock);
    pthread_mutex_unlock(&h->watch_lock);
    pthread_cond_signal(&h->watch_cond);
    return true;
}

// The end of a worker's job while a walk may hand over more: it returns to the pool with
// a claim on a queued job, or when the walks are over. The pool lets a returning worker go
// instead when it has more threads than its maximum (the thread count was lowered): that
// worker's claim stays counted, and no other worker would claim the job. So a worker that
// finds jobs queued and every one claimed for a sleeper's interval goes back without a
// claim of its own; the job it takes uses the stale claim up (handoff_job_begin).
void handoff_job_end(kza_rtscan_handoff *h)
{
    __atomic_sub_fetch(&h->running, 1, __ATOMIC_SEQ_CST);
    if (load_int(&h->walking) == 0 || try_claim(h))
        return;
    int spinners = load_int(&h->spinning);
    while (spinners < kMaxSpinners && !__atomic_compare_exchange_n(&h->spinning, &spinners, spinners + 1, true,
                                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        ;
    if (spinners < kMaxSpinners) {
        // The watcher: it stays until it has a job or the walks are over, or until jobs
        // have waited a sleeper's interval while every one seemed claimed (see below).
        int64_t start = monotonic_ns(), since = 0;
        bool busy = true;
        for (unsigned i = 1; load_int(&h->walking) > 0 && !try_claim(h); ++i) {
            if (busy) {
                __builtin_ia32_pause();
                busy = (i & 63) != 0 || monotonic_ns() - start < kSpinNs;
                continue;
            }
            if (load_int(&h->queued) == 0)
                since = 0;
            else if (since == 0)
                since = monotonic_ns();
            else if (monotonic_ns() - since >= kSleepNs)
                break; // takes over a claim that no one will use
            watcher_nap(h);
        }
        __atomic_sub_fetch(&h->spinning, 1, __ATOMIC_SEQ_CST);
        return;
    }
    pthread_mutex_lock(&h->idle_lock);
    __atomic_add_fetch(&h->sleepers, 1, __ATOMIC_SEQ_CST);
    while (load_int(&h->walking) > 0 && !try_claim(h)) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        add_ns(&deadline, kSleepNs);
        if (pthread_cond_timedwait(&h->idle_cond, &h->idle_lock, &deadline) == ETIMEDOUT && load_int(&h->queued) > 0)
            break; // takes over a claim that no one will use
    }
    __atomic_sub_fetch(&h->sleepers, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&h->idle_lock);
}

void handoff_walk_begin(kza_rtscan_handoff *h) { __atomic_add_fetch(&h->walking, 1, __ATOMIC_SEQ_CST); }

// No more files from this walk: lingering workers go back to the pool's own wait.
void handoff_walk_end(kza_rtscan_handoff *h)
{
    __atomic_sub_fetch(&h->walking, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&h->idle_lock);
    pthread_cond_broadcast(&h->idle_cond);
    pthread_mutex_unlock(&h->idle_lock);
    (void)wake_watcher(h);
}

const int kPathMax = 1024;     // path buffers
const int kMaxDepth = 511;     // deepest directory entered
const size_t kNameRoom = 1022; // path length + name length at most

void path_append(char *path, const char *name)
{
    // Only the root takes no separator (a relative one-character path does). Callers keep
    // the length within kNameRoom; the copy is cut at the buffer all the same.
    size_t len = strnlen(path, kPathMax - 1);
    if (len != 0 && !(len == 1 && path[0] == '/') && len < (size_t)kPathMax - 1)
        path[len++] = '/';
    size_t n = std::min(strlen(name), (size_t)kPathMax - 1 - len);
    memcpy(path + len, name, n);
    path[len + n] = '\0';
}

bool ends_with(const char *text, size_t text_len, const char *suffix)
{
    size_t n = strlen(suffix);
    return n <= text_len && memcmp(text + text_len - n, suffix, n) == 0;
}

bool same_object(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && (a->st_mode & S_IFMT) == (b->st_mode & S_IFMT);
}

// Whether a directory is on a remote file system. Local mounts inside it are walked from
// here (once per task). true: the directory itself is not to be opened.
bool trylistRemoteDir(kza_rtscan_task *task, const char *path, const char *canonical, int depth);

void listDir(kza_rtscan_task *task, int dir_fd, const char *name, int open_fd, char *path, const char *pattern,
             int depth, int may_mark, bool canonical);

// The whole walk of one top-level directory, which may be a mount point from inside a
// remote directory.
void walk_top(kza_rtscan_task *task, const char *dir, char *path, const char *pattern)
{
    __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    listDir(task, AT_FDCWD, dir, -1, path, pattern, 1, 1, false);
    int left = __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    (void)left; // the START command's reference outlives the walk
}

bool trylistRemoteDir(kza_rtscan_task *task, const char *path, const char *canonical, int depth)
{
    const kza_mount_fs *best = NULL;
    size_t best_len = 0, clen = strlen(canonical);
    for (GList *l = task->mounts; l; l = l->next) {
        auto *m = static_cast<const kza_mount_fs *>(l->data);
        size_t mlen = strlen(m->target);
        if (mlen > clen || memcmp(canonical, m->target, mlen) != 0)
            continue;
        // The mount point "/" holds every path (its '/' is the separator).
        if (mlen != clen && canonical[mlen] != '/' && !(mlen == 1 && m->target[0] == '/'))
            continue;
        QAXD_LOG_DEBUG("[RTSCAN][%s] prefix matched. prealdir=%s, target=%s", task->uuid, canonical, m->target);
        if (!best || mlen > best_len) {
            best = m;
            best_len = mlen;
        }
    }
    if (!best)
        return false;
    QAXD_LOG_INFO("[RTSCAN]Check Linux directory %s:[%s] [%s:%s]", best->fstype, best->target, path, canonical);
    if (!kza_rtscan_fs_is_remote(best->fstype))
        return false;
    QAXD_LOG_INFO("[RTSCAN]SKIP Linux Network directory [%s:%s]", best->fstype, path);
    QAXD_LOG_INFO("[RTSCAN]network directory [%s]", path);
    size_t plen = strlen(path);
    for (GList *l = task->mounts; l; l = l->next) {
        auto *m = static_cast<kza_mount_fs *>(l->data);
        size_t mlen = strlen(m->target);
        if (mlen < plen || memcmp(m->target, path, plen) != 0 || kza_rtscan_fs_is_remote(m->fstype))
            continue;
        // A remote "/" holds every local mount.
        if (mlen != plen && m->target[plen] != '/' && !(plen == 1 && path[0] == '/'))
            continue;
        if (m->visited) {
            QAXD_LOG_INFO("[RTSCAN]Scanned local directory [%s] in network directory [%s]", m->target, path);
            continue;
        }
        QAXD_LOG_INFO("[RTSCAN]Scan local directory [%s] in network directory [%s]", m->target, path);
        char *buffer = static_cast<char *>(calloc(1, kPathMax));
        if (!buffer)
            continue;
        (void)snprintf(buffer, kPathMax, "%s", m->target);
        m->visited = 1;
        listDir(task, AT_FDCWD, m->target, -1, buffer, NULL, depth, 1, false);
        free(buffer);
    }
    return true;
}

// The checks before a directory is opened. true: go on and open it.
bool kza_rtscan_dir_check(kza_rtscan_task *task, int dir_fd, const char *path, int depth, bool *canonical)
{
    if (depth > kMaxDepth) {
        QAXD_LOG_INFO("[RTSCAN]SKIP - The depth (%d) of the folder [%s] is reached.", kMaxDepth + 1, path);
        kza_rtscan_send_scan_result(task, QAXD_EVENT_MGMT_DIR_DEPTH_EXCEEDED, QAXD_SCAN_VM_RC_DIR_DEPTH_EXCEEDED, 0, 1,
                                    path);
        return false;
    }
    if (strcmp(path, "/proc") == 0 || strcmp(path, "/sys") == 0) {
        QAXD_LOG_INFO("[RTSCAN]SKIP Linux system directory %s", path);
        return false;
    }
    if (dir_fd == AT_FDCWD) {
        // Entries below a walked directory are known not to be links (fstatat without
        // following them); a top-level path is tested here.
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
            QAXD_LOG_INFO("[RTSCAN]SKIP Linux symbolic directory %s", path);
            return false;
        }
    }
    for (GList *l = task->exclude_dirs; l; l = l->next) {
        if (strcmp(static_cast<const char *>(l->data), path) == 0) {
            QAXD_LOG_INFO("[RTSCAN]SKIP Linux excluded directory:[%s] [%s]", (const char *)l->data, path);
            return false;
        }
    }
    if (!task->mounts)
        return true;
    // Below a canonical path reached without following links the walked path is itself
    // canonical, so only top-level paths need realpath.
    if (*canonical)
        return !trylistRemoteDir(task, path, path, depth);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        QAXD_LOG_ERR("[RTSCAN](%s) is not a folder %d:%s", path, errno, qaxd_strerror(errno));
        return true;
    }
    char *real = realpath(path, NULL);
    if (!real) {
        QAXD_LOG_ERR("[RTSCAN]canonicalize_file_name(%s) %d:%s", path, errno, qaxd_strerror(errno));
        return true;
    }
    *canonical = strcmp(real, path) == 0;
    bool remote = trylistRemoteDir(task, path, real, depth);
    free(real);
    return !remote;
}

// The real absolute path of name in the directory dir_fd, for a file whose walk path was
// shortened: scan control records the path it is given, and a quarantined file can only be
// put back where that path points. NULL when it does not fit PATH_MAX (caller frees).
char *real_path_of(int dir_fd, const char *name)
{
    char link[32], dir[PATH_MAX];
    (void)snprintf(link, sizeof(link), "/proc/self/fd/%d", dir_fd);
    ssize_t n = readlink(link, dir, sizeof(dir));
    if (n <= 0 || n >= (ssize_t)sizeof(dir) || dir[0] != '/')
        return NULL;
    size_t need = (size_t)n + 1 + strlen(name) + 1;
    if (need > PATH_MAX)
        return NULL;
    auto *real = static_cast<char *>(malloc(need));
    if (real)
        (void)snprintf(real, need, "%.*s/%s", (int)n, dir, name);
    return real;
}

// A record for one file: from the task's free list, else all those the workers gave back,
// else (only until a window's worth exists) a new one.
kza_file_slot *take_slot(kza_rtscan_task *task)
{
    kza_file_slot *slot = task->free_slots;
    if (!slot)
        slot = __atomic_exchange_n(&task->returned, (kza_file_slot *)NULL, __ATOMIC_ACQUIRE);
    if (slot) {
        task->free_slots = slot->next;
        return slot;
    }
    slot = static_cast<kza_file_slot *>(calloc(1, sizeof(kza_file_slot)));
    if (!slot)
        return NULL;
    slot->task = task;
    slot->next_made = task->all_slots;
    task->all_slots = slot;
    return slot;
}

// Hands a record back to its task's walk (any thread; the record is not touched after).
void give_back_slot(kza_file_slot *slot)
{
    free(slot->real_path);
    slot->real_path = NULL;
    kza_rtscan_task *task = slot->task;
    kza_file_slot *head = __atomic_load_n(&task->returned, __ATOMIC_RELAXED);
    do
        slot->next = head;
    while (!__atomic_compare_exchange_n(&task->returned, &head, slot, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

// Frees a handed-over file's context and job: its descriptor is closed and its record
// goes back to its task.
void release_file(kza_scan_priv *priv, ods_scan_data *job)
{
    if (priv->fd != -1)
        close(priv->fd);
    priv->fd = -1;
    if (job)
        free(job->text);
    give_back_slot(priv->slot);
}

// The file-system kind of a context from its file system's base type name, with the
// kind's log line.
void apply_fs_type(kza_scan_priv *priv, const char *type, const char *path)
{
    if (strcmp(type, "nfs") == 0) {
        QAXD_LOG_INFO("NFS: %s", path);
        priv->fs_kind = QAXD_FS_KIND_NETWORK;
    } else if (strcmp(type, "smb") == 0) {
        QAXD_LOG_INFO("SMB: %s", path);
        priv->fs_kind = QAXD_FS_KIND_NETWORK;
    } else if (strcmp(type, "smbfs") == 0) {
        QAXD_LOG_INFO("SMBFS: %s", path);
        priv->fs_kind = QAXD_FS_KIND_NETWORK;
    } else if (strcmp(type, "cifs") == 0) {
        QAXD_LOG_INFO("CIFS: %s", path);
        priv->fs_kind = QAXD_FS_KIND_NETWORK;
    } else if (strcmp(type, "usbdevfs") == 0) {
        QAXD_LOG_INFO("USB: %s", path);
    }
}

// A file on another device than its directory is a mount point of its own: it takes its
// own file system's type, not the directory's. False when it is on its directory's device.
bool type_own_mount(kza_scan_priv *priv, dev_t st_dev, dev_t dir_dev)
{
    if (st_dev == dir_dev)
        return false;
    priv->fs_kind = 0;
    char own[64];
    if (sol_fs_basetype(priv->path, own, sizeof(own)) == 0)
        apply_fs_type(priv, own, priv->path);
    else
        QAXD_LOG_ERR("statvfs(%s) %s", priv->path, qaxd_strerror(errno));
    return true;
}

// The file-system type of one walked directory's files, looked up once per directory
// (when its first file is queued): the mount table decides, and a mount point needs no
// device of its own there. A file on another device than its directory is a mount point
// of its own and is looked up alone.
struct DirFsType {
    bool known = false;
    bool typed = false; // a mount-table entry holds the directory
    int error = 0;      // why none does
    dev_t dev = 0;      // the directory's device
    char type[64] = "";
};

// The context of a walked file in its record: the path and name copied into the record,
// and the file system's type from its directory's.
// path holds the directory's path up to dir_len, then "/" and the name. st is the open
// file's status, or NULL when the directory's record said it is a regular file: the
// worker takes it from the descriptor then (see check_walked_file).
void init_walked_priv(kza_rtscan_task *task, kza_file_slot *slot, char *path, size_t dir_len, DirFsType *fs,
                      const char *name, int dir_fd, int fd, const struct stat *st)
{
    kza_scan_priv *priv = &slot->priv;
    memset(priv, 0, sizeof(*priv));
    size_t plen = strlen(path), nlen = strlen(name);
    memcpy(slot->path, path, std::min(plen, sizeof(slot->path) - 1));
    slot->path[std::min(plen, sizeof(slot->path) - 1)] = '\0';
    memcpy(slot->name, name, std::min(nlen, sizeof(slot->name) - 1));
    slot->name[std::min(nlen, sizeof(slot->name) - 1)] = '\0';
    priv->path = slot->path;
    priv->name = slot->name;
    priv->fd = fd;
    priv->pos = 0; // freshly opened
    priv->dir_fd = dir_fd;
    priv->byte2 = 1;
    priv->kind = task->profile_type;
    priv->word = 1;
    priv->handle = &slot->handle;
    if (st) {
        priv->st = *st;
        priv->st_valid = 1;
    }
    priv->slot = slot;
    if (!fs->known) {
        struct stat dir_st;
        fs->known = true;
        fs->dev = fstat(dir_fd, &dir_st) == 0 ? dir_st.st_dev : st ? st->st_dev : 0;
        char cut = path[dir_len];
        path[dir_len] = '\0';
        fs->typed = sol_fs_basetype(dir_len ? path : "/", fs->type, sizeof(fs->type)) == 0;
        fs->error = fs->typed ? 0 : errno;
        path[dir_len] = cut;
    }
    slot->dir_dev = fs->dev;
    if (!st || !type_own_mount(priv, st->st_dev, fs->dev)) {
        if (fs->typed)
            apply_fs_type(priv, fs->type, path);
        else
            QAXD_LOG_ERR("statvfs(%s) %s", path, qaxd_strerror(fs->error));
    }
    QAXD_LOG_DEBUG("[RTSCAN]<-- %s(%s)", __func__, path);
}

uint32_t scan_threads(const kza_rtscan_task *task)
{
    return __atomic_load_n(&task->ctx->ods_state->multiThreadScanCount, __ATOMIC_SEQ_CST);
}

// Whether the task's files queued or in scan fill the window of 2n - 1 (the START
// command's and the walk's references aside).
bool window_full(const kza_rtscan_task *task, uint32_t n) { return (uint32_t)refcnt_of(task) > 2 * n; }

void queue_file(kza_rtscan_task *task, int dir_fd, int *dir_ref, DIR *dir, DirFsType *fs, const char *name, int fd,
                const struct stat *st, char *path, size_t dir_len, bool shortened)
{
    // Back-pressure: the START command, the walk and every file queued or in scan hold a
    // reference; keep the files at 2n - 1 or fewer. Once full, the walk sleeps until the
    // workers have taken half of the queue, so it is woken once per batch, not per file.
    for (;;) {
        uint32_t n = scan_threads(task);
        if (!window_full(task, n) || load_state_of(task) == KZA_TASK_STOP)
            break;
        nudge(&task->ctx->handoff, false); // a full window: every queued file wants a worker
        wait_for_workers(task, 100, (int)std::min(2 * n, n + n / 2 + 2));
    }
    kza_file_slot *slot = take_slot(task);
    if (!slot) {
        QAXD_LOG_ERR("[RTSCAN][%s][STACK] Memory allocation fail", task->uuid);
        close(fd);
        return;
    }
    slot->handle.refcnt = dir_ref;
    slot->handle.dir = dir;
    init_walked_priv(task, slot, path, dir_len, fs, name, dir_fd, fd, st);
    slot->real_path = shortened ? real_path_of(dir_fd, name) : NULL;
    kza_rtscan_file_event_handler(task->profile_type, 1, slot->real_path ? slot->real_path : slot->path, task,
                                  &slot->priv, 0, NULL);
}

void listDir(kza_rtscan_task *task, int dir_fd, const char *name, int open_fd, char *path, const char *pattern,
             int depth, int may_mark, bool canonical)
{
    if (!task) {
        QAXD_LOG_ERR("[RTSCAN]ERROR task == NULL");
        if (open_fd >= 0)
            close(open_fd);
        return;
    }
    int state = kza_task_check(task);
    if (state != KZA_TASK_START && state != KZA_TASK_RESUME) {
        if (state == KZA_TASK_ERROR)
            QAXD_LOG_ERR("[RTSCAN]ERROR task_status == KZA_TASK_ERROR");
        else if (state == KZA_TASK_STOP)
            QAXD_LOG_ERR("[RTSCAN]ERROR task_status == KZA_TASK_STOP");
        else
            QAXD_LOG_ERR("[RTSCAN]BUG!!! stats is KZA_TASK_PAUSE");
        if (open_fd >= 0)
            close(open_fd);
        return;
    }
    if (!kza_rtscan_dir_check(task, dir_fd, path, depth, &canonical)) {
        if (open_fd >= 0)
            close(open_fd);
        return;
    }
    int fd = open_fd;
    if (fd < 0) {
        // Never through a link, never blocking on something that is not a directory.
        fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            QAXD_LOG_ERR("[RTSCAN]Open current dir %s failed: %s", name, qaxd_strerror(errno));
            return;
        }
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        QAXD_LOG_ERR("[RTSCAN]Retrieve DIR point of current dir %s failed: %s", name, qaxd_strerror(errno));
        close(fd);
        return;
    }
    auto *dir_ref = static_cast<int *>(malloc(sizeof(int)));
    if (!dir_ref) {
        QAXD_LOG_ERR("[RTSCAN]Memory allocation failed: %s", qaxd_strerror(errno));
        closedir(dir);
        return;
    }
    *dir_ref = 1;
    DirFsType dir_fs;
    uint32_t bad = 0; // entries of this directory that could not be examined
    size_t path_len = strlen(path);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        state = kza_task_check(task);
        if (state == KZA_TASK_STOP || state == KZA_TASK_ERROR)
            break;
        const char *ename = entry->d_name;
        if (ename[0] == '.' && (ename[1] == '\0' || (ename[1] == '.' && ename[2] == '\0')))
            continue;
        // A regular file by the directory's own record needs no stat of its name: it is
        // opened at once, and the worker checks that the descriptor is a regular file. A
        // name that cannot be opened, and anything else, gets the full examination.
        bool by_record = entry->d_type == DT_REG;
    examine:
        struct stat st;
        if (!by_record && fstatat(fd, ename, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++bad;
            QAXD_LOG_DEBUG("[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d", task->uuid, ename,
                           qaxd_strerror(errno), (int)bad);
            continue;
        }
        bool is_dir = !by_record && S_ISDIR(st.st_mode), is_reg = by_record || S_ISREG(st.st_mode);
        if (!is_dir && !is_reg) {
            if (!pattern && qaxd_log_enabled(QAXD_LOG_DEBUG)) {
                if (S_ISCHR(st.st_mode))
                    QAXD_LOG_DEBUG("[RTSCAN]character device %s/%s", path, ename);
                else if (S_ISBLK(st.st_mode))
                    QAXD_LOG_DEBUG("[RTSCAN]block device %s/%s", path, ename);
                else if (S_ISFIFO(st.st_mode))
                    QAXD_LOG_DEBUG("[RTSCAN]FIFO %s/%s", path, ename);
                else if (S_ISSOCK(st.st_mode))
                    QAXD_LOG_DEBUG("[RTSCAN]socket %s/%s", path, ename);
                else if (S_ISLNK(st.st_mode))
                    QAXD_LOG_DEBUG("[RTSCAN]symbolic file %s/%s", path, ename);
                else
                    QAXD_LOG_DEBUG("[RTSCAN]unknown type file=%s/%s", path, ename);
            }
            continue;
        }
        if (pattern && !is_dir)
            continue;
        if (is_reg) {
            if (path_len + strlen(ename) > kNameRoom) {
                QAXD_LOG_DEBUG("[RTSCAN]File name will be exceeded absolute_fname buffer length, skip scanning. "
                               "(file=%s/%s)",
                               path, ename);
                continue;
            }
            path_append(path, ename);
            size_t full_len = strlen(path);
            bool take = true;
            if (task->include_exts) {
                take = false;
                for (GList *l = task->include_exts; l; l = l->next)
                    if (ends_with(path, full_len, static_cast<const char *>(l->data))) {
                        QAXD_LOG_INFO("[RTSCAN]HIT Linux exts:[%s] [%s]", (const char *)l->data, path);
                        take = true;
                        break;
                    }
            } else {
                for (GList *l = task->exclude_exts; l; l = l->next)
                    if (ends_with(path, full_len, static_cast<const char *>(l->data))) {
                        QAXD_LOG_INFO("[RTSCAN]SKIP Linux exts:[%s] [%s]", (const char *)l->data, path);
                        take = false;
                        break;
                    }
            }
            if (take) {
                QAXD_LOG_DEBUG("[RTSCAN]regular file=%s", path);
                // Opened only now, and only if the name still is the regular file just seen.
                int file_fd = openat(fd, ename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                struct stat fst;
                if (by_record) {
                    // The worker takes the descriptor's status (see check_walked_file),
                    // unless the window is full: then this thread waits anyway.
                    bool checked = false, reg = file_fd >= 0;
                    if (reg && window_full(task, scan_threads(task))) {
                        checked = true;
                        reg = fstat(file_fd, &fst) == 0 && S_ISREG(fst.st_mode);
                    }
                    if (reg) {
                        queue_file(task, fd, dir_ref, dir, &dir_fs, ename, file_fd, checked ? &fst : NULL, path,
                                   path_len, !may_mark);
                        path[path_len] = '\0';
                        continue;
                    }
                    if (file_fd >= 0)
                        close(file_fd);
                    path[path_len] = '\0';
                    by_record = false;
                    goto examine;
                }
                if (file_fd >= 0 && (fstat(file_fd, &fst) != 0 || !same_object(&fst, &st))) {
                    close(file_fd);
                    file_fd = -1;
                    errno = ESTALE;
                }
                if (file_fd < 0) {
                    QAXD_LOG_DEBUG("[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, ename,
                                   qaxd_strerror(errno));
                } else {
                    queue_file(task, fd, dir_ref, dir, &dir_fs, ename, file_fd, &fst, path, path_len, !may_mark);
                }
            }
            path[path_len] = '\0';
            continue;
        }
        // A directory: opened here by descriptor, checked against what fstatat saw, and
        // handed to the child walk.
        int sub_fd = openat(fd, ename, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        struct stat dst;
        if (sub_fd >= 0 && (fstat(sub_fd, &dst) != 0 || !same_object(&dst, &st))) {
            close(sub_fd);
            sub_fd = -1;
            errno = ESTALE;
        }
        if (sub_fd < 0) {
            QAXD_LOG_DEBUG("[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, ename,
                           qaxd_strerror(errno));
            continue;
        }
        if (path_len + strlen(ename) <= kNameRoom) {
            path_append(path, ename);
            const char *child_pattern = pattern;
            if (pattern) {
                if (match_wildcard_utf8(pattern, path)) {
                    QAXD_LOG_INFO("[RTSCAN]matched %s ==> %s", path, pattern);
                    child_pattern = NULL;
                } else {
                    QAXD_LOG_DEBUG("[RTSCAN]not matched, pass wildcard_dir to next recursion %s:", path);
                }
            }
            listDir(task, fd, ename, sub_fd, path, child_pattern, depth + 1, 1, canonical);
            path[path_len] = '\0';
        } else if (may_mark) {
            QAXD_LOG_DEBUG("[RTSCAN]File path truncated. (hier=%d, path=%s)", depth, path);
            (void)snprintf(path + path_len, kPathMax - path_len, "/...");
            listDir(task, fd, ename, sub_fd, path, NULL, depth + 1, 0, false);
            path[path_len] = '\0';
        } else {
            listDir(task, fd, ename, sub_fd, path, NULL, depth + 1, 0, false);
        }
    }
    if (bad) {
        task->skipped_dirs = g_list_append(task->skipped_dirs, g_strdup(path));
        QAXD_LOG_DEBUG("[RTSCAN]Append [%s] to skipped_dirs. num of bad fd: %d", path, (int)bad);
    }
    if (__atomic_sub_fetch(dir_ref, 1, __ATOMIC_SEQ_CST) == 0) {
        QAXD_LOG_INFO("[RTSCAN][%s][STACK] hier=%d, free current_dir_fd address=%p", task->uuid, depth,
                      (void *)dir_ref);
        closedir(dir);
        free(dir_ref);
    }
    QAXD_LOG_DEBUG("[RTSCAN]<-- %s()", __func__);
}

int try_wildcard_target_dir(kza_rtscan_task *task, char *buffer, const char *pattern)
{
    char *star = strchr(buffer, '*');
    if (!star)
        return 0;
    star[1] = '\0';
    char *slash = strrchr(buffer, '/');
    if (!slash) {
        QAXD_LOG_ERR("[RTSCAN]no / symbol in front of * %s:", pattern);
        return 0;
    }
    if (slash == buffer)
        buffer[1] = '\0';
    else
        *slash = '\0';
    size_t len = strlen(buffer);
    for (GList *l = task->include_dirs; l; l = l->next) {
        auto *dir = static_cast<const char *>(l->data);
        if (strcmp(dir, pattern) == 0)
            continue;
        size_t dlen = strlen(dir);
        if (dlen <= len && memcmp(buffer, dir, dlen) == 0 && buffer[dlen] == '/') {
            QAXD_LOG_DEBUG("[RTSCAN]skip found target_dir: [%s] parent scan dir[%s]", buffer, dir);
            return 0;
        }
    }
    QAXD_LOG_DEBUG("[RTSCAN]wildcard dir target path[%s]", buffer);
    return 1;
}

void walk_task(kza_rtscan_task *task)
{
    char path[kPathMax] = "";
    char cut[kPathMax] = "";
    if (!task->include_dirs) {
        QAXD_LOG_INFO("[RTSCAN]HIT - Scan Linux specified directory:[%s].", task->target_dir);
        (void)snprintf(path, sizeof(path), "%s", task->target_dir);
        walk_top(task, task->target_dir, path, NULL);
        return;
    }
    for (GList *l = task->include_dirs; l; l = l->next) {
        auto *dir = static_cast<const char *>(l->data);
        QAXD_LOG_INFO("[RTSCAN]HIT - Scan Linux included directory:[%s].", dir);
        if (strchr(dir, '*')) {
            (void)snprintf(cut, sizeof(cut), "%s", dir);
            if (try_wildcard_target_dir(task, cut, dir)) {
                (void)snprintf(path, sizeof(path), "%s", cut);
                walk_top(task, cut, path, dir);
            }
        } else {
            (void)snprintf(path, sizeof(path), "%s", dir);
            walk_top(task, dir, path, NULL);
        }
        path[0] = cut[0] = '\0';
    }
}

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
    task->cpu_start_ms = task->cpu_last_ms = get_cpu_time();
    DumpCPUTime(task);
    int state = task->ops->query(task);
    QAXD_LOG_DEBUG("[RTSCAN]status:%d", state);
    if (state != KZA_TASK_STOP && state != KZA_TASK_ERROR) {
        handoff_walk_begin(&task->ctx->handoff);
        walk_task(task);
        handoff_walk_end(&task->ctx->handoff);
    }

    QAXD_LOG_WARN("Start waiting for scan worker finished ...");
    time_t noted = time(NULL);
    while (refcnt_of(task) >= 2) {
        if (time(NULL) - noted > 4)
            break;
        wait_for_workers(task, 100, 1);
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
        if (task->profile_type == QAXD_SCAN_PROFILE_APPCTRL)
            kza_rtscan_send_scan_skipped_dirs(task, QAXD_EVENT_MANUALSCAN_SKIPPED_DIRS, QAXD_MODULE_APPCTRL);
        else if (task->profile_type == QAXD_SCAN_PROFILE_IM)
            kza_rtscan_send_scan_skipped_dirs(task, QAXD_EVENT_MANUALSCAN_SKIPPED_DIRS, QAXD_MODULE_IM);
    }
    kza_rtscan_send_scan_result(task, QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, QAXD_SCAN_VM_RC_OK, 0, 0, NULL);
    DumpCPUTime(task);
    QAXD_LOG_DEBUG("[RTSCAN]<--%s()", __func__);
    return NULL;
}

namespace {

// A scan's result on its task's counters.
void count_scan_result(kza_rtscan_task *task, int rc, const char *path)
{
    if (rc == QAXD_SCAN_STATUS_VIRUS)
        __atomic_add_fetch(&task->nr_infected, 1, __ATOMIC_SEQ_CST);
    else if (rc == QAXD_SCAN_STATUS_FAILED)
        __atomic_add_fetch(&task->nr_failed, 1, __ATOMIC_SEQ_CST);
    else if (rc < 0)
        QAXD_LOG_CRIT("kza_rtscan_scan_file(%s) failed: %d", path, rc);
}

// The hook kind, scanned in the calling thread: 1 allow, 0 allow once, -1 block.
int hook_scan_inline(kza_rtscan_task *task, int event_type, const char *path, kza_scan_priv *priv, int word,
                     const char *text)
{
    if (!priv->hook_event)
        if (auto seam = __atomic_load_n(&kza_rtscan_hook_event_seam, __ATOMIC_SEQ_CST))
            priv->hook_event = seam(path);
    int action = QAXD_DISPATCH_ACTION_ALLOW;
    int rc = kza_rtscan_scan_file(task, QAXD_SCAN_PROFILE_REALTIME, event_type, priv, 0, path, &action, word, text);
    if (task)
        count_scan_result(task, rc, path);
    int verdict;
    if (action == QAXD_DISPATCH_ACTION_FAILED) {
        QAXD_LOG_INFO("[RTSCAN]rtscan_scan_file(%s) allow it once.", path);
        verdict = 0;
    } else if (action == QAXD_DISPATCH_ACTION_BLOCK) {
        QAXD_LOG_INFO("[RTSCAN]rtscan_scan_file(%s) block it", path);
        verdict = -1;
    } else if (__atomic_load_n(&kza_rtscan_script_ext_enabled, __ATOMIC_SEQ_CST) && rtscan_hook_mode == 0 &&
               kza_rtscan_script_ext_matched(path)) {
        QAXD_LOG_DEBUG("Update action to allow once due to script ext matched, target=%s", path);
        verdict = 0;
    } else {
        QAXD_LOG_INFO("[RTSCAN]rtscan_scan_file(%s) allow it", path);
        verdict = 1;
    }
    // A walked file was handed over for good: its descriptor and record go back here (the
    // path may be the record's, so this comes last).
    if (priv->slot)
        release_file(priv, NULL);
    return verdict;
}

} // namespace

int kza_rtscan_file_event_handler(int kind, int event_type, const char *path, kza_rtscan_task *task,
                                  kza_scan_priv *priv, int word, const char *text)
{
    QAXD_LOG_DEBUG("[RTSCAN]--> %s(%s)", __func__, path);
    if (task) {
        uint32_t n = __atomic_add_fetch(&task->nr_file, 1, __ATOMIC_SEQ_CST);
        if (n % 1000 == 0) {
            QAXD_LOG_NOTICE("[RTSCAN]do kza_rtscan_scan_file(%s) (%d)", path, (int)n);
            DumpCPUTime(task);
        }
    }
    if (kind == QAXD_SCAN_PROFILE_REALTIME)
        return hook_scan_inline(task, event_type, path, priv, word, text);
    // The walker's record holds the job and the path already (the path given is the record's).
    ods_scan_data *job = &priv->slot->job;
    char *text_copy = text ? strdup(text) : NULL;
    if ((text && !text_copy) || !task) {
        QAXD_LOG_ERR("[RTSCAN]Memory allocation fail: %s", qaxd_strerror(errno));
        free(text_copy);
        release_file(priv, NULL);
        if (task)
            __atomic_add_fetch(&task->nr_failed, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    *job = ods_scan_data {kind, event_type, priv, 0, const_cast<char *>(path), 1, word, text_copy, task};
    int task_ref = __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    if (void (*seam)(const char *, int) = __atomic_load_n(&kza_rtscan_handover_seam, __ATOMIC_RELAXED))
        seam(task->uuid, task_ref - 2); // the START command's and the walk's references aside
    int dir_refs = priv->handle ? __atomic_add_fetch(priv->handle->refcnt, 1, __ATOMIC_SEQ_CST) : 0;
    QAXD_LOG_DEBUG("[RTSCAN][%s] dir_fd = %d, dir_fd_refcnt = %d", task->uuid, priv->dir_fd, dir_refs);
    QAXD_LOG_DEBUG("[RTSCAN][%s] Push file event %s with fd=%d into Queue, task refcnt = %d.", task->uuid, path,
                   priv->fd, task_ref);
    GError *error = NULL;
    QAXD_HANDOFF_RELEASE(job);
    kza_rtscan_handoff *h = &task->ctx->handoff;
    if (!g_thread_pool_push(task->ctx->ods_pool, job, &error)) {
        __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
        int left = priv->handle ? __atomic_sub_fetch(priv->handle->refcnt, 1, __ATOMIC_SEQ_CST) : 0;
        QAXD_LOG_INFO("[RTSCAN][%s] Push event FAILED, recovered dir_fd_refcnt = %d", task->uuid, left);
        release_file(priv, job);
        g_clear_error(&error);
        __atomic_add_fetch(&task->nr_failed, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    // Counted once it is in the pool, so a worker that claims it finds it there.
    __atomic_add_fetch(&h->queued, 1, __ATOMIC_SEQ_CST);
    // Nobody busy would come for it soon: the watcher, else a sleeper.
    if (load_int(&h->running) == 0 && !wake_watcher(h) && load_int(&h->spinning) == 0)
        nudge(h, true);
    QAXD_LOG_DEBUG("[RTSCAN]<-- %s(%s), unprocessed tasks in gthreadpool(%u).", __func__, path,
                   g_thread_pool_unprocessed(task->ctx->ods_pool));
    return 0;
}

namespace {

// A file the directory's record called regular is handed over as the walker opened it: its
// status is taken here, off the walk's thread, and it is scanned only if the descriptor is
// a regular file (any regular file the name led to: the record's inode number may be
// another on overlays). A name that is no longer one (replaced between the directory's
// read and the open) is skipped like a file that changed under the walker, and not
// counted as a walked file.
bool check_walked_file(kza_rtscan_task *task, kza_scan_priv *priv)
{
    if (priv->st_valid)
        return true;
    if (fstat(priv->fd, &priv->st) == 0) {
        if (S_ISREG(priv->st.st_mode)) {
            priv->st_valid = 1;
            type_own_mount(priv, priv->st.st_dev, priv->slot->dir_dev);
            return true;
        }
        errno = ESTALE;
    }
    QAXD_LOG_DEBUG("[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, priv->name,
                   qaxd_strerror(errno));
    __atomic_sub_fetch(&task->nr_file, 1, __ATOMIC_SEQ_CST);
    return false;
}

} // namespace

void ods_event_worker(gpointer data, gpointer user)
{
    auto *job = static_cast<ods_scan_data *>(data);
    QAXD_HANDOFF_ACQUIRE(job);
    auto *ctx = static_cast<qaxd_kza_rtscan_ctx *>(user);
    handoff_job_begin(&ctx->handoff);
    kza_rtscan_task *task = job->task;
    QAXD_LOG_DEBUG("[RTSCAN]--> %s(%s)", __func__, job->path);
    int state = task->ops->query(task);
    if (state == KZA_TASK_STOP || state == KZA_TASK_ERROR) {
        QAXD_LOG_CRIT("[RTSCAN][%s]Found task status is KZA_TASK_STOP, bypass this scan task.", task->uuid);
    } else if (check_walked_file(task, job->priv)) {
        if (!__atomic_load_n(&ctx->ods_state->MTODSEnabled, __ATOMIC_SEQ_CST)) {
            int ms = CheckCPULimit(task);
            if (ms > 0)
                g_usleep((gulong)ms * 1000);
        }
        int rc = kza_rtscan_scan_file(task, job->kind, job->event_type, job->priv, job->request_word, job->path,
                                      &job->action, job->scan_word, job->text);
        count_scan_result(task, rc, job->path);
        QAXD_LOG_DEBUG("[RTSCAN]<-- %s(%s)", __func__, job->path);
    }
    kza_scan_priv *priv = job->priv;
    if (priv->dir_fd >= 0 && priv->handle) {
        if (__atomic_sub_fetch(priv->handle->refcnt, 1, __ATOMIC_SEQ_CST) == 0) {
            QAXD_LOG_DEBUG("[RTSCAN][%s][STACK]dir_fd refcnt is ZERO now, worker can free dir_fd = %d", task->uuid,
                           priv->dir_fd);
            closedir(priv->handle->dir);
            free(priv->handle->refcnt);
        }
    }
    release_file(priv, job);
    // The reference is dropped without a lock, and the task thread is woken only when it
    // waits for this count (see wait_for_workers). `signalling` keeps the task from being
    // freed while this thread still looks at it after its reference is gone.
    __atomic_add_fetch(&task->signalling, 1, __ATOMIC_SEQ_CST);
    int left = __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    if (left == 0)
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] task %s refcnt is ZERO now, I can free this task", task->uuid, task->uuid);
    else
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] task %s refcnt is %d now, I can't free this task", task->uuid, task->uuid,
                       left);
    if (left > 0 && left <= __atomic_load_n(&task->wake_at, __ATOMIC_SEQ_CST)) {
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] task %s refcnt is %d now, try to wake up other waiting file or "
                       "kza_rtscan_do_task_thread",
                       task->uuid, task->uuid, left);
        pthread_mutex_lock(&task->wait_lock);
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] lock hold...", task->uuid);
        pthread_cond_broadcast(&task->wait_cond);
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] broadcrast signal finished...", task->uuid);
        pthread_mutex_unlock(&task->wait_lock);
        QAXD_LOG_DEBUG("[RTSCAN][%s][STACK] lock free...", task->uuid);
    }
    __atomic_sub_fetch(&task->signalling, 1, __ATOMIC_SEQ_CST);
    if (left == 0)
        kza_rtscan_del_task(task);
    handoff_job_end(&ctx->handoff);
    QAXD_HANDOFF_RELEASE(ctx); // seen by the pool's free, which waits for this job
}

namespace {

// A hook file's attributes, option flags and process fields from its hook event record.
bool fill_from_hook_event(qaxd_scan_request *rq, const kza_rtscan_hook_event *ev)
{
    rq->option = ev->option;
    rq->target_size = ev->size;
    rq->uid = ev->uid;
    rq->gid = ev->gid;
    rq->mode = ev->mode;
    rq->atime_ns = ev->atime_ns;
    rq->mtime_ns = ev->mtime_ns;
    rq->ctime_ns = ev->ctime_ns;
    rq->pid = ev->pid;
    rq->proc_execid = ev->proc_execid;
    return !ev->proc_img_path || (rq->proc_img_path = strdup(ev->proc_img_path)) != NULL;
}

qaxd_scan_request *make_scan_request(kza_rtscan_task *task, int kind, int event_type, kza_scan_priv *priv, int word,
                                     const char *path, const char *text)
{
    const bool hook = kind == QAXD_SCAN_PROFILE_REALTIME;
    if (hook && !priv->hook_event) {
        QAXD_LOG_CRIT("invalid file event");
        return NULL;
    }
    qaxd_scan_request *rq = qaxd_event_new_scan_request();
    if (!rq) {
        QAXD_LOG_CRIT("qaxd_event_new_scan_request failed");
        return NULL;
    }
    rq->target = path ? strdup(path) : NULL;
    if (!rq->target || (text && !(rq->open_path = strdup(text)))) {
        qaxd_event_free_scan_request(rq);
        QAXD_LOG_CRIT("qaxd_event_free_scan_request()");
        return NULL;
    }
    qaxd_vmid_copy(rq->uuid, task ? task->uuid : QAXD_HOST_VMID);
    rq->profile_type = (uint16_t)kind;
    rq->request_kind = QAXD_SCAN_REQUEST_KIND_WALKED;
    rq->event_type = (uint16_t)event_type;
    rq->kind_word = 1;
    rq->fs_kind = priv->fs_kind;
    rq->dos_name_state = priv->byte1;
    rq->fs_flag = priv->byte2;
    rq->request_word = (uint32_t)word;
    rq->file_id = kza_get_fileid();
    rq->opTime = QAXDTimeGetTimeStampNS();
    if (hook) {
        if (!fill_from_hook_event(rq, priv->hook_event)) {
            qaxd_event_free_scan_request(rq);
            QAXD_LOG_CRIT("initiate scan_request failed");
            return NULL;
        }
    } else {
        unsigned char attrs[72];
        int len = sizeof(attrs);
        if (kza_rtscan_getattr_ex_cached(priv, 1, attrs, &len, true) != 0) {
            qaxd_event_free_scan_request(rq);
            QAXD_LOG_CRIT("initiate scan_request failed");
            return NULL;
        }
        memcpy(&rq->mode, attrs + 16, 4);
        memcpy(&rq->ctime_ns, attrs + 24, 8);
        memcpy(&rq->mtime_ns, attrs + 32, 8);
        memcpy(&rq->atime_ns, attrs + 40, 8);
        memcpy(&rq->target_size, attrs + 48, 8);
        memcpy(&rq->uid, attrs + 64, 4);
        memcpy(&rq->gid, attrs + 68, 4);
    }
    if (!(rq->option & (QAXD_SCAN_OPT_NO_IOPLUGIN | QAXD_SCAN_OPT_ASYNC))) {
        auto *io = static_cast<ZEIOPlugIn *>(malloc(sizeof(ZEIOPlugIn)));
        if (!io) {
            qaxd_event_free_scan_request(rq);
            QAXD_LOG_CRIT("initiate scan_request failed");
            return NULL;
        }
        *io = kza_rtscan_local_ioplugin;
        io->context = priv;
        rq->ioplugin = io;
    }
    return rq;
}

const uint32_t kHookEvents[14] = {0,
                                  QAXD_EVENT_DISPATCHER_VA_OPEN_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_CLOSE_POST,
                                  0,
                                  QAXD_EVENT_DISPATCHER_VA_OPEN_POST,
                                  QAXD_EVENT_DISPATCHER_VA_CLOSE_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_DELETE_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_DELETE_POST,
                                  QAXD_EVENT_DISPATCHER_VA_RENAME_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_RENAME_POST,
                                  QAXD_EVENT_DISPATCHER_VA_CHOWN_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_CHOWN_POST,
                                  QAXD_EVENT_DISPATCHER_VA_CHMOD_PRE,
                                  QAXD_EVENT_DISPATCHER_VA_CHMOD_POST};

} // namespace

int kza_rtscan_scan_file(kza_rtscan_task *task, int kind, int event_type, kza_scan_priv *priv, int word,
                         const char *path, int *action, int, const char *text)
{
    *action = QAXD_DISPATCH_ACTION_ALLOW;
    qaxd_scan_request *rq = make_scan_request(task, kind, event_type, priv, word, path, text);
    if (!rq) {
        QAXD_LOG_CRIT("make_scan_request() failed");
        return 0;
    }
    // The request goes with the event: its release frees it on every path.
    qaxd::Event event(qaxd::Module::Dispatcher, qaxd::Module::FullScan, QAXD_EVENT_DISPATCHER_FILE_SCAN,
                      qaxd::owned_record(rq, qaxd_event_free_scan_request));
    if (!event) {
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
        return 0;
    }
    bool async = rq->option & QAXD_SCAN_OPT_ASYNC;
    if (!async && !event.attach_dispatch_result(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN)) {
        QAXD_LOG_CRIT("EventDispatchResultCreate() failed");
        return 0;
    }
    uint32_t type;
    if (kind == QAXD_SCAN_PROFILE_APPCTRL)
        type = QAXD_EVENT_DISPATCHER_FILE_SCAN_6;
    else if (kind == QAXD_SCAN_PROFILE_IM)
        type = QAXD_EVENT_DISPATCHER_FILE_SCAN_7;
    else if (kind == QAXD_SCAN_PROFILE_REALTIME)
        type = event_type > 0 && event_type < 14 ? kHookEvents[event_type] : 0;
    else
        type = QAXD_EVENT_DISPATCHER_FILE_SCAN;
    if (!type) {
        QAXD_LOG_WARN("Unsupported file event type: 0x%.08x", (unsigned)event_type);
        return 0;
    }
    kza_rtscan_dump_file_events(type, rq);
    event->type = type;
    QAXD_LOG_DEBUG("[RTSCAN] send event type=0x%.08x from QAXD_EVENT_MANUALSCAN(0x%.08x) to "
                   "QAXD_EVENT_DISPATCHER(0x%.08x)",
                   type, QAXD_EVENT_MANUALSCAN, QAXD_EVENT_DISPATCHER);
    if (async)
        return event.send_async();
    int rc = event.send_sync();
    if (rc != 0) {
        QAXD_LOG_CRIT("send_qaxd_event_sync(SCAN_SYNC) failed: %d", rc);
        return rc;
    }
    int scan_rc;
    auto *answer = static_cast<EventDispatchResult *>(event->result);
    if (!answer) {
        scan_rc = QAXD_SCAN_STATUS_EVENT_NOT_SCANNED;
        QAXD_LOG_NOTICE("send_qaxd_event_sync(SCAN_SYNC) result == NULL");
    } else {
        const uint32_t flags = event->dispatch_flags;
        *action = (flags & QAXD_EVENT_DISPATCHED_BLOCK)    ? QAXD_DISPATCH_ACTION_BLOCK
                  : (flags & QAXD_EVENT_DISPATCHED_FAILED) ? QAXD_DISPATCH_ACTION_FAILED
                                                           : QAXD_DISPATCH_ACTION_ALLOW;
        if (IsValidEventDispatchResult(answer, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN)) {
            auto *data = static_cast<const qaxd_dispatch_file_scan_data *>(answer->data);
            scan_rc = (int)data->scan_rc;
            if (task && data->cpu_limit != GetCPULimit(task))
                SetCPULimit(task, data->cpu_limit);
            QAXD_LOG_DEBUG("[RTSCAN] Dispatch result type=0x%.08x, scan_rc=%d, action=%d, target=%s", type, scan_rc,
                           *action, path);
        } else {
            *action = QAXD_DISPATCH_ACTION_ALLOW;
            scan_rc = QAXD_SCAN_STATUS_UNKNOWN;
            QAXD_LOG_DEBUG("[RTSCAN] No dispatch result found for type=0x%.08x, target=%s", type, path);
        }
    }
    return scan_rc;
}

void kza_rtscan_dump_file_events(uint32_t event_id, const qaxd_scan_request *rq)
{
    extern int rtscan_hook_dump_file_event;
    if (!rtscan_hook_dump_file_event || !qaxd_log_enabled(QAXD_LOG_DEBUG) || !rq)
        return;
    static const char *const kNames[] = {"OPEN_PRE",   "OPEN_POST",   "CLOSE_PRE",  "CLOSE_POST",
                                         "DELETE_PRE", "DELETE_POST", "RENAME_PRE", "RENAME_POST",
                                         "CHOWN_PRE",  "CHOWN_POST",  "CHMOD_PRE",  "CHMOD_POST"};
    const char *kind;
    if (event_id >= QAXD_EVENT_DISPATCHER_VA_FIRST && event_id <= QAXD_EVENT_DISPATCHER_VA_LAST)
        kind = kNames[event_id - QAXD_EVENT_DISPATCHER_VA_FIRST];
    else if (event_id == QAXD_EVENT_DISPATCHER_FILE_SCAN)
        kind = "FILE_MS";
    else
        return;
    QAXD_LOG_DEBUG("[RTSEVT] %s %s uuid=%s kind=%u type=%u fs_kind=%u file_id=%llu option=0x%x target=%s "
                   "size=%llu uid=%u gid=%u mode=0%o",
                   kind, (rq->option & QAXD_SCAN_OPT_ASYNC) ? "ASYNC" : "SYNC", rq->uuid, rq->profile_type,
                   rq->event_type, rq->fs_kind, (unsigned long long)rq->file_id, rq->option,
                   rq->target ? rq->target : "", (unsigned long long)rq->target_size, rq->uid, rq->gid, rq->mode);
}

bool kza_rtscan_script_ext_matched(const char *filename)
{
    if (!filename || !g_script_exts)
        return false;
    const char *base = strrchr(filename, '/');
    base = base ? base + 1 : filename;
    const char *dot = strrchr(base, '.');
    return dot && g_script_exts->count(dot) > 0;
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

void (*kza_rtscan_handover_seam)(const char *uuid, int files) = NULL;
const kza_rtscan_hook_event *(*kza_rtscan_hook_event_seam)(const char *path) = NULL;

int kza_rtscan_handoff_init(kza_rtscan_handoff *h)
{
    memset(h, 0, sizeof(*h));
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool idle_cond = false, watch_cond = false, idle_lock = false;
    if (rc == 0)
        idle_cond = (rc = pthread_cond_init(&h->idle_cond, &attr)) == 0;
    if (rc == 0)
        watch_cond = (rc = pthread_cond_init(&h->watch_cond, &attr)) == 0;
    (void)pthread_condattr_destroy(&attr);
    if (rc == 0)
        idle_lock = (rc = pthread_mutex_init(&h->idle_lock, NULL)) == 0;
    if (rc == 0)
        rc = pthread_mutex_init(&h->watch_lock, NULL);
    if (rc == 0)
        return 0;
    if (idle_lock)
        (void)pthread_mutex_destroy(&h->idle_lock);
    if (watch_cond)
        (void)pthread_cond_destroy(&h->watch_cond);
    if (idle_cond)
        (void)pthread_cond_destroy(&h->idle_cond);
    return -1;
}

void kza_rtscan_handoff_fini(kza_rtscan_handoff *h)
{
    (void)pthread_cond_destroy(&h->idle_cond);
    (void)pthread_mutex_destroy(&h->idle_lock);
    (void)pthread_cond_destroy(&h->watch_cond);
    (void)pthread_mutex_destroy(&h->watch_lock);
}

void kza_rtscan_script_ext_map_init(void)
{
    if (g_script_exts)
        return;
    g_script_exts = new std::set<std::string> {".bat", ".class",    ".cmd", ".ear", ".jar", ".js",  ".lua", ".php",
                                               ".ps1", ".psml",     ".pl",  ".py",  ".pyc", ".pyz", ".rb",  ".vb",
                                               ".vbs", ".vbscript", ".war", ".ws",  ".wsf", ".wsh", ".sh"};
}

uint8_t kza_rtscan_script_ext_enabled = 0;

void kza_rtscan_script_ext_map_fini(void)
{
    delete g_script_exts;
    g_script_exts = NULL;
}
