// Quarantine usage and limits: cached usage per guest and in total, recounted when a
// change marker says something outside the daemon changed a store, and the one notice
// to the agent that the store is full.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_qtn_full.h"
#include "scanctrl_quarantine.h"

// Keeps a cached quarantine usage in kB for each guest and for all guests, along with the limits
// that decide whether one more file may be quarantined. quarantine_ok tests a file against the
// file limit and the total. Before that, it recounts a guest folder, or every guest folder, when
// that store's qtn_flag marker is more than a minute newer than the cached check; a recount also
// sweeps stale temporaries. qtn_usage_add moves the cache after each quarantine or restore without
// a recount. qtn_info_lock guards g_total and g_guests, and a recount takes the in-flight lock
// while holding it, so that lock order must be kept.
pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Sum over all guests. Its status field is the full-store notice state: 0 free to send, 1 sent, 2
// one reset after sending.
qtn_info g_total;
// Keyed by the identifier cut to QAXD_VMID_SIZE characters; each lookup through guest_locked adds
// a zero entry for an unknown guest.
std::map<std::string, qtn_info> g_guests;

// Read without the lock; the file size is in bytes and the space limits are in MB.
std::atomic<uint64_t> g_max_file_size {100000};
std::atomic<uint64_t> g_max_space_mb {10};
std::atomic<uint64_t> g_max_guest_space_mb {10};

qtn_time_fn g_clock = nullptr;

qtn_info &guest_locked(const char *uuid) { return g_guests[std::string(uuid, strnlen(uuid, QAXD_VMID_SIZE))]; }

} // namespace

// Wall time unless qtn_set_clock gave a clock; passing a null clock restores wall time.
time_t qtn_now(void) { return g_clock ? g_clock() : time(nullptr); }
void qtn_set_clock(qtn_time_fn now) { g_clock = now; }

// Whole 4096-byte blocks in kB: 1 byte gives ((1+4095)>>12)<<2 = 4, 4097 bytes give 8, and 0 gives
// 0.
uint64_t qtn_size_kb(uint64_t bytes) { return ((bytes + 4095) >> 12) << 2; }

void quarantine_set_config(const qaxd_global_config *config)
{
    if (!config)
        return;
    g_max_file_size = (uint64_t)(int64_t)config->max_quarantined_file_size_b;
    g_max_space_mb = (uint64_t)(int64_t)config->max_quarantined_space_mb;
    g_max_guest_space_mb = (uint64_t)(int64_t)config->max_guest_quarantined_space_mb;
}

void quarantine_reset_limits(void)
{
    g_max_file_size = 100000;
    g_max_space_mb = 10;
    g_max_guest_space_mb = 10;
    pthread_mutex_lock(&qtn_info_lock);
    g_total = qtn_info();
    g_guests.clear();
    pthread_mutex_unlock(&qtn_info_lock);
}

// True only when the marker changed more than 60 seconds after the last check: with last 1000, an
// mtime of 1061 counts and 1060 does not. A missing marker means no outside change and is not
// logged.
bool is_updated(time_t last, const char *marker)
{
    struct stat st;
    if (stat(marker, &st) != 0) {
        if (errno != ENOENT)
            QAXD_LOG_ERR("can't stat %s", marker);
        return false;
    }
    QAXD_LOG_DEBUG("check last upd %s = %ld vs %ld last check\n", marker, (long)st.st_mtime, (long)last);
    return st.st_mtime > last + 60;
}

uint64_t get_usage(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0) {
        int err = errno;
        QAXD_LOG_ERR("get usage of %s failed: get stat failed: %s(%d)\n", dir, qaxd_strerror(err), err);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        QAXD_LOG_DEBUG("get usage of %s failed: not a dir\n", dir);
        return 0;
    }
    // Temporaries are removed only in the folder itself, never through a link to it.
    struct stat lst;
    const bool sweep = lstat(dir, &lst) == 0 && S_ISDIR(lst.st_mode);
    std::unique_lock<std::mutex> hold = qtn_hold_inflight();
    DIR *d = opendir(dir);
    if (!d) {
        int err = errno;
        QAXD_LOG_ERR("get usage of %s failed: opendir failed: %s(%d)\n", dir, qaxd_strerror(err), err);
        return 0;
    }
    uint64_t total = 0;
    int removed = 0;
    std::string id;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // A quarantine in progress is no part of the store; what a cut left goes.
        if (qtn_temporary_name(e->d_name, &id)) {
            if (sweep && qtn_remove_stale_temporary(dirfd(d), dir, e->d_name, id))
                removed++;
            continue;
        }
        struct stat fst;
        if (fstatat(dirfd(d), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            QAXD_LOG_DEBUG("get stat of %s/%s failed: get stat failed: %s(%d)\n", dir, e->d_name, qaxd_strerror(err),
                           err);
            continue;
        }
        if (!S_ISREG(fst.st_mode)) {
            QAXD_LOG_DEBUG("%s/%s is not a regular file\n", dir, e->d_name);
            continue;
        }
        // Rounded the same way as qtn_usage_add, so a recount agrees with the cached sums.
        total += qtn_size_kb((uint64_t)fst.st_size);
    }
    closedir(d);
    if (removed > 0)
        QAXD_LOG_NOTICE("quarantine: %d stale temporary files removed from %s", removed, dir);
    QAXD_LOG_DEBUG("check usage of %s at %lu kB\n", dir, (unsigned long)total);
    return total;
}

// Caller holds qtn_info_lock. The total moves by the guest's change, clamped at 0: total 100 with
// old 40 and new 30 gives 90, while total 20 with old 40 and new 10 gives 0 instead of wrapping.
static void update_usage_locked(const char *uuid)
{
    qtn_info &info = guest_locked(uuid);
    std::string dir = qtn_guest_dir(uuid);
    // The count also removes what a cut left behind (at start and at each recount).
    uint64_t now_kb = get_usage(dir.c_str());
    g_total.usage = g_total.usage + now_kb >= info.usage ? g_total.usage + now_kb - info.usage : 0;
    info.usage = now_kb;
    info.last_check = g_total.last_check = qtn_now();
}

int quarantine_update_usage(const char *uuid)
{
    if (!qaxd_vmid_valid(uuid)) {
        QAXD_LOG_ERR("quarantine usage: invalid VM identifier skipped");
        return 0;
    }
    pthread_mutex_lock(&qtn_info_lock);
    update_usage_locked(uuid);
    pthread_mutex_unlock(&qtn_info_lock);
    return 0;
}

// Takes the lock once per guest, so it must be called without qtn_info_lock held.
void quarantine_check_usage(void)
{
    DIR *d = opendir(QTN_GUESTS_DIR);
    if (!d) {
        QAXD_LOG_ERR("open ../guests dir failed\n");
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (!qaxd_vmid_valid(e->d_name))
            continue; // a name that cannot be a VM identifier is no guest store
        QAXD_LOG_DEBUG("find %s in the ../guests\n", e->d_name);
        quarantine_update_usage(e->d_name);
    }
    closedir(d);
}

// Steps the notice state from 1 to 2 to 0, so after a notice two resets must pass before
// quarantine_ok may send another; state 0 stays 0.
void quarantine_reset_status(void)
{
    pthread_mutex_lock(&qtn_info_lock);
    if (g_total.status == 1)
        g_total.status = 2;
    else if (g_total.status == 2)
        g_total.status = 0;
    pthread_mutex_unlock(&qtn_info_lock);
}

// The notice state after a notice: 1 when the send was accepted, else 0, so the next full
// condition tries again.
static void qtn_notice_sent(bool accepted)
{
    pthread_mutex_lock(&qtn_info_lock);
    g_total.status = accepted ? 1 : 0;
    pthread_mutex_unlock(&qtn_info_lock);
}

// The record is released by the bridge through free. rc -1 means no event could be allocated, 0
// means accepted, and anything else means refused; the kind is always all guests.
void send_qtn_full_event(const char *uuid, uint64_t usage_kb, uint64_t limit_mb, uint64_t size)
{
    auto *full = static_cast<qaxd_qtn_full_t *>(calloc(1, sizeof(qaxd_qtn_full_t)));
    if (!full) {
        QAXD_LOG_CRIT("calloc(qaxd_qtn_full_t) failed");
        qtn_notice_sent(false);
        return;
    }
    qaxd_vmid_copy(full->uuid, uuid);
    full->kind = QAXD_QTN_FULL_ALL_GUESTS;
    full->usage_kb = usage_kb;
    full->limit_mb = limit_mb;
    full->file_size = size;
    int rc = qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::ScanControl, QAXD_EVENT_MGMT_QTN_FULL,
                              qaxd::owned_record(full, free));
    if (rc == -1) {
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
        qtn_notice_sent(false);
        return;
    }
    qtn_notice_sent(rc == 0);
    if (rc != 0)
        QAXD_LOG_CRIT("send_qaxd_event_sync(QTN_FULL) failed: %d", rc);
}

// A file above the file limit is refused outright, while one equal to it passes. The lock is
// dropped before the full recount because that recount locks per guest. With a 10 MB limit (10240
// kB) and 10000 kB used, a 1000-byte file (4 kB) passes and a 1 MiB file (1024 kB) is refused.
bool quarantine_ok(const char *uuid, uint64_t size)
{
    uint64_t max_file = g_max_file_size.load();
    QAXD_LOG_DEBUG("check qtn file size %lu vs max %lu\n", (unsigned long)size, (unsigned long)max_file);
    if (size > max_file)
        return false;
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info &info = guest_locked(uuid);
    QAXD_LOG_DEBUG("vm(%s) last cached usage %ld @ %ld", uuid, (long)info.usage, (long)info.last_check);
    std::string marker = qtn_guest_dir(uuid) + "/qtn_flag";
    if (is_updated(info.last_check, marker.c_str()))
        update_usage_locked(uuid);
    uint64_t total = g_total.usage;
    time_t global_last = g_total.last_check;
    pthread_mutex_unlock(&qtn_info_lock);
    QAXD_LOG_DEBUG("last global cached usage %ld", (long)total);
    if (is_updated(global_last, QTN_GUESTS_DIR "/qtn_flag"))
        quarantine_check_usage();
    uint64_t kb = qtn_size_kb(size);
    uint64_t limit_mb = g_max_space_mb.load();
    QAXD_LOG_DEBUG("check used %ld + sz kB %ld > %ld", (long)total, (long)kb, (long)(limit_mb * 1024));
    if (total + kb >= limit_mb * 1024) {
        // The state is claimed before the send, so two scans that find the store full
        // at once send one notice; a notice that does not go out gives it back.
        pthread_mutex_lock(&qtn_info_lock);
        bool notify = g_total.status == 0;
        if (notify)
            g_total.status = 1;
        pthread_mutex_unlock(&qtn_info_lock);
        if (notify)
            send_qtn_full_event(uuid, total, limit_mb, size);
        return false;
    }
    return true;
}

// Negative bytes remove and positive bytes add, both rounded to 4 kB blocks. The check times move
// to now, so a marker must then be over 60 seconds newer to force a recount.
void qtn_usage_add(const char *uuid, int64_t bytes)
{
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info &info = guest_locked(uuid);
    uint64_t kb = qtn_size_kb((uint64_t)(bytes < 0 ? -bytes : bytes));
    if (bytes >= 0) {
        info.usage += kb;
        g_total.usage += kb;
    } else {
        // Never below 0: an unsigned total that wrapped would refuse every quarantine.
        info.usage = info.usage > kb ? info.usage - kb : 0;
        g_total.usage = g_total.usage > kb ? g_total.usage - kb : 0;
    }
    info.last_check = g_total.last_check = qtn_now();
    pthread_mutex_unlock(&qtn_info_lock);
}

// Returns a copy taken under the lock; a null uuid gives the total, and an unknown guest is added
// with zero usage.
qtn_info qtn_usage_get(const char *uuid)
{
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info out = uuid ? guest_locked(uuid) : g_total;
    pthread_mutex_unlock(&qtn_info_lock);
    return out;
}

std::string qtn_guest_dir(const char *uuid) { return std::string(QTN_GUESTS_DIR "/") + uuid + "/quarantined"; }
