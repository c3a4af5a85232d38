// Quarantine store: detected files kept as the engine's encrypted backups in the guest's
// quarantine folder, and restored by identifier for the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "qaxd_io.h"
#include "qaxd_log.h"
#include "qaxd_safe_file.h"
#include "qaxd_vmid.h"
#include "scanctrl_quarantine.h"
#include "vorncache.h"

// Quarantines a detected file by having the engine write an encrypted .qtn backup into the guest's
// quarantine folder, and restores a host backup by its identifier. quarantine_file checks space
// through quarantine_ok, makes a working file listed in g_inflight, and fills it from the plug-in;
// for the host, the engine may instead read the original path. It then runs the backup and removes
// the working file and, in mode 0, the original. Half-written names are ones qtn_temporary_name
// recognizes, so the usage recount can sweep those not listed in g_inflight. dedup_cache_ttl is
// the age passed to the dedup cache query when mode is non-zero.
uint64_t dedup_cache_ttl = 43200;

namespace {

// The plug-in's POSIX attribute block (mask 0x1000).
struct PosixAttr {
    uint64_t reserved;
    uint32_t length;
    uint32_t pad;
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    uint64_t times[5];
};
// Header 8+4+4, dev and ino 8+8, four 4-byte fields, rdev and size 8+8, and five 8-byte times make
// 104, the length get_attr passes to the plug-in.
static_assert(sizeof(PosixAttr) == 104, "the plug-in's attribute block is 104 bytes");

// Interval between touches of the scanned file during a guest backup; qtn_set_tick_ms(0) puts
// 10000 back.
unsigned g_tick_ms = 10000;

// Working paths of the quarantines in progress ("<folder>/<id>"). A working file is made
// and listed under the lock, and the sweep of stale temporaries holds it, so the sweep
// never takes a file that a quarantine is about to list.
std::mutex g_inflight_lock;
std::set<std::string> g_inflight;

// Lists the working path of a quarantine in progress until it ends.
class InFlight {
public:
    InFlight() = default;
    ~InFlight() { Drop(); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

    // Under the lock: make(path) creates the working file (a descriptor, or -1); a made
    // file is listed at once.
    template <typename Make>
    int Create(std::string &path, Make make)
    {
        std::lock_guard<std::mutex> hold(g_inflight_lock);
        // make may rewrite path (mkostemp fills the X's), so the listed key is the real file name,
        // in the same "<folder>/<id>" form the sweep builds.
        int fd = make(path);
        if (fd >= 0) {
            g_inflight.insert(path);
            m_path = path;
        }
        return fd;
    }
    // The destructor calls this, so every return from quarantine_file unlists its working file; a
    // Create whose make failed lists nothing.
    void Drop()
    {
        if (m_path.empty())
            return;
        std::lock_guard<std::mutex> hold(g_inflight_lock);
        g_inflight.erase(m_path);
        m_path.clear();
    }

private:
    std::string m_path;
};

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool six_alnum(const char *s, size_t n) { return n == 6 && std::all_of(s, s + n, is_alnum); }

struct qtn_backup_job {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::string source;
    std::string destination;
    int result;
    int done;
};

int get_attr(ZEIOPlugIn *io, PosixAttr *attr)
{
    if (!io->cf_GetAttrEx)
        return -1;
    int length = sizeof(*attr);
    return io->cf_GetAttrEx(io->context, ZE_IOPLUGIN_ATTR_POSIX, attr, &length);
}

// The engine reads the host's file from its path only when that path still names the file
// the plug-in scanned: a regular file with the same device and inode, reached without
// following a link.
bool path_is_scanned_file(ZEIOPlugIn *io, const char *path)
{
    PosixAttr attr = {};
    if (get_attr(io, &attr) != 0)
        return false;
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps open from waiting on a
    // FIFO before the regular-file test rejects it.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_dev == attr.dev &&
                (uint64_t)st.st_ino == attr.ino;
    close(fd);
    return same;
}

// Serves both as the thread body in run_backup_with_ticks and as a direct call for the host;
// either way, result and done are set under the job mutex.
void *exec_ZEEncBackupFile(void *arg)
{
    auto *job = static_cast<qtn_backup_job *>(arg);
    // The .qtn stays the daemon's own (0600): its recorded path decides where a restore
    // writes, so nobody else may own it.
    int rc = ZEEncBackupFile(job->source.c_str(), job->destination.c_str());
    pthread_mutex_lock(&job->mutex);
    job->result = rc;
    job->done = 1;
    pthread_cond_signal(&job->cond);
    pthread_mutex_unlock(&job->mutex);
    return nullptr;
}

// The guest's backup runs on its own thread; while it is slow the scanned file is touched
// every tick so the guest's side does not give up on it.
int run_backup_with_ticks(ZEIOPlugIn *io, qtn_backup_job *job)
{
    pthread_t thread;
    // A thread that does not start gives the negated pthread error, which callers treat as a
    // failed backup.
    int rc = pthread_create(&thread, nullptr, exec_ZEEncBackupFile, job);
    if (rc != 0)
        return -rc;
    pthread_mutex_lock(&job->mutex);
    while (!job->done) {
        struct timespec deadline;
        // The deadline is absolute on CLOCK_REALTIME, the condition's default clock. The carry
        // keeps tv_nsec below one second: 0.9 s now plus a 500 ms tick gives 1.4 s, stored as one
        // more second and 0.4 s.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += g_tick_ms / 1000;
        deadline.tv_nsec += (long)(g_tick_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&job->cond, &job->mutex, &deadline);
        if (!job->done) {
            // The job lock is dropped during the touch so the backup thread can report done
            // without waiting on the plug-in read.
            pthread_mutex_unlock(&job->mutex);
            int pos = 0;
            unsigned char tail[4];
            unsigned int count = 0;
            // Reads the last 4 bytes; the data and any failure are ignored, because only the
            // access matters.
            if (io->cf_Seek && io->cf_Seek(io->context, -4, &pos, SEEK_END) == 0 && io->cf_Read)
                io->cf_Read(io->context, tail, sizeof(tail), &count);
            QAXD_LOG_INFO("quarantine_file(): force tick");
            pthread_mutex_lock(&job->mutex);
        }
    }
    int result = job->result;
    pthread_mutex_unlock(&job->mutex);
    // Joined before returning so the caller may destroy the job's mutex and condition.
    pthread_join(thread, nullptr);
    return result;
}

// Writes the path and its NUL to a new 0600 file renamed into place.
int save_qtn_info(const std::string &inf, const char *path)
{
    // The ".inf.new" suffix is one qtn_temporary_name recognizes, so a write cut short is swept by
    // the next recount.
    std::string tmp = inf + ".new";
    int rc = qaxd_write_replace(inf.c_str(), path, strlen(path) + 1, 0600, tmp.c_str());
    if (rc != 0) {
        int err = errno;
        QAXD_LOG_ERR("quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), path, qaxd_strerror(err), err);
        // A failure to open the new file is reported as a working-file error, and any other
        // failure as an info-file error.
        return rc == QAXD_REPLACE_OPEN_FAILED ? QTN_ERR_WORK_FILE : QTN_ERR_INFO_FILE;
    }
    return 0;
}

int64_t file_size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
}

} // namespace

void qtn_set_tick_ms(unsigned ms) { g_tick_ms = ms ? ms : 10000; }

// Recognizes three temporary forms and yields their owner: a bare six-character name,
// "<owner>.qtn." plus six characters, and "<owner>.inf.new". For "aB3dE9.qtn.Zx81Qa" (17 chars),
// ".qtn." starts at 17-11 and the owner is the first 6 chars. A finished "<id>.qtn" or "<id>.inf"
// matches none of these and is counted as usage. id may be null.
bool qtn_temporary_name(const char *name, std::string *id)
{
    size_t n = strlen(name);
    std::string owner;
    if (six_alnum(name, n)) {
        owner = name; // a reservation or working copy
    } else if (n > 11 && memcmp(name + n - 11, ".qtn.", 5) == 0 && six_alnum(name + n - 6, 6)) {
        owner.assign(name, n - 11); // the engine's backup being written
    } else if (n > 8 && strcmp(name + n - 8, ".inf.new") == 0) {
        owner.assign(name, n - 8); // the information file being written
    } else {
        return false;
    }
    if (!qaxd_qtn_id_valid(owner.c_str()))
        return false;
    if (id)
        *id = owner;
    return true;
}

// Lets get_usage hold g_inflight_lock across its listing; qtn_remove_stale_temporary reads
// g_inflight without locking and relies on that hold.
std::unique_lock<std::mutex> qtn_hold_inflight() { return std::unique_lock<std::mutex>(g_inflight_lock); }

bool qtn_remove_stale_temporary(int dfd, const char *dir, const char *name, const std::string &id)
{
    // A temporary whose owner path is listed belongs to a running quarantine and is kept.
    if (g_inflight.count(std::string(dir).append("/").append(id)))
        return false;
    // Only the daemon's own regular files: its reservations and the engine's backups.
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    return unlinkat(dfd, name, 0) == 0;
}

// Copies size bytes from the start of the file in 16 KiB reads, so 40000 bytes take 16384, 16384
// and 7232. A seek failure returns the plug-in's code. Read errors, a 0-byte read before size is
// reached, and write failures all give QTN_ERR_READ.
int copy_file(ZEIOPlugIn *io, int fd, uint64_t size)
{
    int pos = 0;
    int rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET);
    if (rc != 0)
        return rc;
    static const unsigned kChunk = 16384;
    char *buf = static_cast<char *>(malloc(kChunk));
    if (!buf)
        return QTN_ERR_READ;
    uint64_t left = size;
    int result = 0;
    while (left > 0) {
        unsigned int want = left < kChunk ? (unsigned)left : kChunk;
        unsigned int got = 0;
        rc = io->cf_Read(io->context, buf, want, &got);
        if (rc != 0) {
            QAXD_LOG_ERR("quarantine, cf_Read() failed %d", rc);
            QAXD_LOG_ERR("quarantine failed ");
            result = QTN_ERR_READ;
            break;
        }
        if (got == 0) {
            QAXD_LOG_ERR("cf_Read() 0 Bytes (sz = %d). ", (int)size);
            QAXD_LOG_ERR("quarantine failed ");
            result = QTN_ERR_READ;
            break;
        }
        if (!qaxd_write_all(fd, buf, got)) {
            result = QTN_ERR_READ;
            break;
        }
        left -= got;
    }
    free(buf);
    return result;
}

// On success, returns 0 with id filled and *size_out set to the .qtn size. A dedup hit or a cache
// error also returns 0 without a new backup, and an expired entry returns 0 with the existing id.
// A refused space check clears id. In mode 0, a failure to remove the original returns its error,
// but the backup stays and is counted.
int quarantine_file(ZEIOPlugIn *io, qaxd_scan_result *result, char *id, uint64_t *size_out, int mode)
{
    if (!io || !result || !id || !size_out)
        return -1;
    const char *source = result->open_path && result->open_path[0] ? result->open_path : result->target;
    if (!source)
        return -1;
    const char *uuid = result->uuid;
    if (!qaxd_vmid_valid_n(uuid, QAXD_VMID_SIZE)) {
        QAXD_LOG_ERR("quarantine refused: invalid VM identifier");
        return QTN_ERR_WORK_FILE;
    }
    // The plug-in reports an int size, so a negative value is refused before it is widened.
    int size = 0;
    int rc = io->cf_GetSize(io->context, &size);
    if (rc != 0)
        return rc;
    if (size < 0) {
        QAXD_LOG_ERR("quarantine refused: negative size %d, target=%s", size, source);
        return -1;
    }
    if (!quarantine_ok(uuid, (uint64_t)size)) {
        id[0] = '\0';
        QAXD_LOG_INFO("qtn space check failed");
        return QTN_ERR_NO_ROOM;
    }
    if (!result->sha1_binary || !result->path_sha1_binary) {
        rc = SctrlCalculateFileSHA1Hash(io, result);
        if (rc != 0) {
            QAXD_LOG_ERR("Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, source);
            return rc;
        }
    }

    // The quarantine folder of a VM never scanned on demand does not exist yet.
    std::string dir = qtn_guest_dir(uuid);
    // Errors are ignored here; an existing folder is expected, and any real failure surfaces when
    // the working file cannot be made.
    mkdir(QTN_GUESTS_DIR, 0775);
    mkdir((std::string(QTN_GUESTS_DIR "/") + uuid).c_str(), 0775);
    mkdir(dir.c_str(), 0775);

    std::string work;
    int fd = -1;
    InFlight inflight;
    if (mode == 0) {
        work = dir + "/XXXXXX";
        fd = inflight.Create(work, [](std::string &path) { return mkostemp(&path[0], O_CLOEXEC); });
        if (fd < 0)
            return QTN_ERR_WORK_FILE;
    } else {
        if (!result->virus_info.head) {
            QAXD_LOG_ERR("No virus_info for querying dedup cache");
            return -1;
        }
        char name[64] = {0};
        uint64_t name_len = sizeof(name);
        std::string cache_dir = dir + "/";
        const char *virus = result->virus_info.head->virus_name;
        uint32_t status = query_copy_file(cache_dir.c_str(), result->sha1_binary, result->path_sha1_binary,
                                          result->novk_detection_level, virus, dedup_cache_ttl, &name_len, name);
        QAXD_LOG_DEBUG("VornCache Query: novk_detection_level=%d, virus_name=%s, dedup_cache_ttl=%lu, status=0x%08X, "
                       "copyFileName=%s, target=%s",
                       result->novk_detection_level, virus, (unsigned long)dedup_cache_ttl, status, name, source);
        if (status == VORN_CACHE_HIT) {
            QAXD_LOG_INFO("VornCache HIT: give up copying file %s", source);
            return 0;
        }
        if (status == VORN_CACHE_TTL_EXPIRED) {
            // The existing backup is reported again; *size_out is left as the caller set it when
            // no .qtn is found.
            if (qaxd_qtn_id_valid(name)) {
                (void)snprintf(id, 1024, "%s", name);
                std::string qtn = cache_dir + name + ".qtn";
                struct stat st;
                if (stat(qtn.c_str(), &st) == 0)
                    *size_out = (uint64_t)st.st_size;
            }
            QAXD_LOG_INFO("VornCache TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", id,
                          (unsigned long)*size_out, source);
            return 0;
        }
        // Any other status, or a name that is not a valid id, gives up with 0 so the scan
        // continues.
        if (status != VORN_CACHE_MISS || !qaxd_qtn_id_valid(name)) {
            QAXD_LOG_ERR("VornCache Error: status=0x%.08X, give up copying file %s", status, source);
            return 0;
        }
        work = cache_dir + name;
        fd = inflight.Create(work, [](std::string &path) {
            // O_EXCL with O_NOFOLLOW fails instead of reusing a file or link already at that name.
            return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        });
        if (fd < 0)
            return QTN_ERR_WORK_FILE;
        QAXD_LOG_INFO("VornCache MISS: copy %s to %s", source, work.c_str());
    }
    std::string qtn = work + ".qtn";
    std::string inf = work + ".inf";
    *size_out = 0;

    qtn_backup_job job;
    pthread_mutex_init(&job.mutex, nullptr);
    pthread_cond_init(&job.cond, nullptr);
    job.destination = qtn;
    job.result = 0;
    job.done = 0;
    bool wrote_inf = false;
    bool host = strcmp(uuid, QTN_HOST_VMID) == 0;
    // Declared before the first goto so no jump to done skips an initialization.
    int backup_rc;
    if (host) {
        bool direct = path_is_scanned_file(io, source);
        if (direct) {
            // The working file stays empty and is removed after the backup; it only reserves the
            // id.
            job.source = source;
        } else {
            rc = copy_file(io, fd, (uint64_t)size);
            PosixAttr attr = {};
            if (rc == 0) {
                rc = get_attr(io, &attr);
                if (rc != 0)
                    QAXD_LOG_ERR("quarantine failed - copy_filte_attr() = %d", rc);
            }
            // The copy takes the scanned file's owner and permission bits so the backup records
            // them for restore; a failure to set them is only logged.
            if (rc == 0 && (fchown(fd, attr.uid, attr.gid) != 0 || fchmod(fd, attr.mode & 07777) != 0))
                QAXD_LOG_ERR("quarantine: owner or mode of the copy not set: %s", qaxd_strerror(errno));
            if (rc != 0) {
                close(fd);
                unlink(work.c_str());
                goto done;
            }
            job.source = work;
        }
        close(fd);
        fd = -1; // NOLINT(clang-analyzer-deadcode.DeadStores): marks it closed for any later path
        // The path goes beside the .qtn when the backup record cannot hold it, or when
        // the record names the working copy instead of the file.
        if (strlen(source) + 1 > 1024 || !direct) {
            rc = save_qtn_info(inf, source);
            if (rc != 0) {
                unlink(work.c_str());
                goto done;
            }
            wrote_inf = true;
        }
        exec_ZEEncBackupFile(&job);
        backup_rc = job.result;
        if (backup_rc != 0 && wrote_inf)
            unlink(inf.c_str());
    } else {
        rc = copy_file(io, fd, (uint64_t)size);
        close(fd);
        fd = -1; // NOLINT(clang-analyzer-deadcode.DeadStores): marks it closed for any later path
        if (rc != 0) {
            unlink(work.c_str());
            goto done;
        }
        job.source = work;
        backup_rc = run_backup_with_ticks(io, &job);
    }
    // The working file is removed on both paths after a backup attempt, leaving the .qtn and any
    // .inf as the stored result.
    unlink(work.c_str());
    if (backup_rc != 0) {
        QAXD_LOG_ERR("[SCAN] %s quarantine_file(): ZEEncBackupFile() failed.: %d", "", backup_rc);
        rc = backup_rc == -1 || backup_rc == -2 || backup_rc == -3 ? QTN_ERR_BACKUP : backup_rc;
        goto done;
    }
    {
        const char *slash = strrchr(work.c_str(), '/');
        (void)snprintf(id, 1024, "%s", slash ? slash + 1 : work.c_str());
        int64_t qtn_size = file_size_of(qtn);
        *size_out = (uint64_t)qtn_size;
        rc = 0;
        if (mode == 0) {
            // Mode 0 removes the original through the plug-in, or empties it when it cannot be
            // replaced.
            int del = io->cf_Replace ? io->cf_Replace(io->context, nullptr) : -1;
            if (del != 0) {
                int trunc = io->cf_SetSize ? io->cf_SetSize(io->context, 0) : -1;
                if (trunc != 0) {
                    QAXD_LOG_ERR("[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", "", trunc);
                    rc = trunc;
                }
            }
        }
        qtn_usage_add(uuid, qtn_size);
    }
done:
    pthread_cond_destroy(&job.cond);
    pthread_mutex_destroy(&job.mutex);
    return rc;
}

// Restores only from the host's store. Returns 404 when the .qtn is missing, the engine's code
// when reading or restoring fails, -1 when the .qtn cannot be removed afterwards, and 0 otherwise.
int restore_file(const char *id)
{
    if (!qaxd_qtn_id_valid(id)) {
        QAXD_LOG_ERR("restore refused: invalid quarantine identifier");
        return -1;
    }
    std::string base = std::string(QTN_GUESTS_DIR "/" QTN_HOST_VMID "/quarantined/") + id;
    std::string qtn = base + ".qtn";
    std::string inf = base + ".inf";
    QAXD_LOG_INFO("restore_file(%s)", id);
    struct stat st;
    if (stat(qtn.c_str(), &st) != 0) {
        QAXD_LOG_ERR("ERROR stat (%s) = %d", qtn.c_str(), errno);
        return 404;
    }
    ZE_BACKUP_FILE_INFO info;
    memset(&info, 0, sizeof(info));
    int rc = ZEGetBackupFileInfo(qtn.c_str(), &info);
    if (rc != 0) {
        QAXD_LOG_ERR("ERROR ZEGetBackupFileInfo() %d", rc);
        return rc;
    }
    std::string target;
    // A present, non-empty .inf names the target; its stored NUL ends the string, and at most 4095
    // bytes are read.
    int fd = open(inf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            target = buf;
        }
    }
    if (target.empty()) {
        info.FileName[sizeof(info.FileName) - 1] = '\0';
        target = info.FileName;
    }
    info.PlatformName[sizeof(info.PlatformName) - 1] = '\0';
    QAXD_LOG_INFO("FileName=%s PlatformName=%s FileAttrib=%llo IsUnicode=%u backupTime=%u", info.FileName,
                  info.PlatformName, (unsigned long long)info.FileAttrib, info.IsUnicode, info.backupTime);
    QAXD_LOG_INFO("src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());
    // The engine gives the target the owner, group and mode kept in the backup record.
    rc = ZERestoreFile(qtn.c_str(), target.c_str());
    if (rc != 0) {
        QAXD_LOG_ERR("ERROR ZEReStoreFile() %d", rc);
        return rc;
    }
    int result = 0;
    if (unlink(qtn.c_str()) != 0) {
        QAXD_LOG_ERR("ERROR unlink() %d", errno);
        result = -1;
    }
    unlink(inf.c_str());
    // Usage drops by the .qtn size taken before the restore, even when removing that file failed.
    qtn_usage_add(QTN_HOST_VMID, -(int64_t)st.st_size);
    return result;
}
