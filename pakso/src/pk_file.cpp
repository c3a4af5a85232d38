// Files: whole reads and writes that continue after short transfers, replacement by a
// new file that is synced and renamed, locks and backup names.
#include "pk_internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// Reads with pread from offset 0, so the descriptor's own position is neither used nor moved. For
// a regular file the size from fstat is checked against cap before anything is read, and the
// string is reserved once. Other descriptors, and files that report size 0, are read until pread
// returns 0. Returns false with errno EFBIG when the text would pass cap, or with pread's errno.
bool pk_read_all(int fd, std::string &out, size_t cap)
{
    out.clear();
    struct stat st {};
    // Only a regular file with a positive size gives a size worth trusting. Pipes and files that
    // report 0 fall through to the read loop with no reservation.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > cap) {
            errno = EFBIG;
            return false;
        }
        out.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        // The cap is checked again for each chunk because the file may grow after fstat or may
        // have reported no size. Example: cap 100000, 65536 bytes held and another 65536 read
        // gives 131072 > cap, so EFBIG.
        if (out.size() + static_cast<size_t>(n) > cap) {
            errno = EFBIG;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
        at += n;
    }
}

// Continues after short writes by advancing p and reducing n by what was written. EINTR is
// retried, so a signal never cuts a write short. Any other error returns false with errno set.
bool pk_write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// l_start 0 and l_len 0 with SEEK_SET cover the whole file, including bytes appended later.
// F_SETLKW waits for a conflicting lock to go.
int pk_lock(int fd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, F_SETLKW, &fl) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int pk_replace_file(const char *path, const char *data, size_t len, const struct stat *like, int *lock_fd,
                    const char **what)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    // Example: "a/b.xml" gives dir "a" and base "b.xml"; "/x" gives dir "/"; "x" gives dir ".".
    // The same split appears in pk_remove_stale_temps, and the two must stay alike for it to find
    // these names.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // A hidden name beside the file; short enough for any name the folder holds.
    std::string tmp = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + "." +
                      (base.size() > 200 ? std::string("pakso") : base) + ".XXXXXX";
    *what = "mkstemp";
    // mkostemp fills the six X in place (hence &tmp[0]) and creates the file exclusively. Example:
    // "a/b.xml" becomes "a/.b.xml." plus six characters.
    int fd = mkostemp(&tmp[0], O_CLOEXEC); // created 0600
    if (fd < 0) {
        return -1;
    }
    // Declared before the first goto so that no jump to fail crosses an initialization.
    int err = 0;
    int dfd = -1;
    if (!pk_write_all(fd, data, len)) {
        *what = "write";
        goto fail;
    }
    if (like) {
        // Owner and group first: a change of owner may clear mode bits that fchmod then
        // sets again.
        struct stat mine {};
        // fchown is tried only when owner or group differ, so a caller who already matches never
        // meets EPERM. A failed change is logged and the replacement goes on.
        if (fstat(fd, &mine) == 0 && (mine.st_uid != like->st_uid || mine.st_gid != like->st_gid) &&
            fchown(fd, like->st_uid, like->st_gid) != 0) {
            // Only root gives a file away; a member of the old group can still give it that.
            int chown_err = errno;
            bool group_kept = mine.st_gid == like->st_gid || fchown(fd, static_cast<uid_t>(-1), like->st_gid) == 0;
            // Restored so that %m prints the first fchown's error, not the group retry's.
            errno = chown_err;
            pk_log("pk_replace_file: fchown(%s, %d, %d): %m%s", path, static_cast<int>(like->st_uid),
                   static_cast<int>(like->st_gid), group_kept ? " (group kept)" : "");
        }
        *what = "fchmod";
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
        // of st_mode.
        if (fchmod(fd, like->st_mode & 07777) != 0) {
            goto fail;
        }
    }
    *what = "fsync";
    // The data is synced before the rename, so that after a crash the name never refers to a file
    // whose contents were not written out.
    if (fsync(fd) != 0) {
        goto fail;
    }
    if (lock_fd) {
        // l_start and l_len stay 0 from the value-initialization, so the lock covers the whole
        // file. F_SETLK does not wait; a refusal goes to fail.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        *what = "lock";
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            goto fail;
        }
    }
    *what = "rename";
    // rename replaces path in one step, so a reader opening path finds either the old file or the
    // new one.
    if (rename(tmp.c_str(), path) != 0) {
        goto fail;
    }
    // Syncing the folder makes the rename itself durable. A folder that cannot be opened or synced
    // is only logged, because the file has already been replaced.
    dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        if (fsync(dfd) != 0) {
            pk_log("pk_replace_file: fsync(%s): %m", dir.c_str());
        }
        close(dfd);
    }
    if (lock_fd) {
        *lock_fd = fd;
    } else {
        close(fd);
    }
    return 0;
fail:
    // errno is saved first because unlink and close may overwrite it. The temporary is removed so
    // that a failed replacement leaves nothing behind.
    err = errno;
    unlink(tmp.c_str());
    close(fd);
    errno = err;
    return -1;
}

void pk_remove_stale_temps(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // A path ending in '/' has an empty base and so no temporaries of its own.
    if (base.empty() || base.size() > 200) {
        return; // a long name's temporaries are named ".pakso.XXXXXX": whose they are is unknown
    }
    // The names pk_replace_file gives its temporaries: "." + base + "." + six characters of
    // mkstemp's alphabet.
    std::string lead = "." + base + ".";
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return;
    }
    // On success fdopendir takes dfd over, so it is closed only when fdopendir fails.
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // Names are collected first and removed after the scan, so readdir never walks a folder that
    // is changing under it.
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t len = strlen(name);
        if (len != lead.size() + 6 || memcmp(name, lead.data(), lead.size()) != 0) {
            continue;
        }
        bool tail_ok = true;
        for (size_t i = lead.size(); i < len; ++i) {
            tail_ok = tail_ok && isalnum(static_cast<unsigned char>(name[i]));
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a symlink with a matching name look like a link, not a file.
        // Only regular files are removed, and links and folders are left alone.
        if (tail_ok && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            stale.emplace_back(name);
        }
    }
    for (const std::string &name : stale) {
        // A name that cannot be removed is passed over silently.
        if (unlinkat(dfd, name.c_str(), 0) == 0) {
            pk_log("pakso_open: removed the stale temporary %s/%s", dir.c_str(), name.c_str());
        }
    }
    closedir(d); // closes dfd
}

// For a symlink the backup sits beside its target; for a regular file it is path plus ".bak".
// Other file types get no name. A path that does not exist gets path plus ".bak" only with
// for_new_file and an existing parent folder.
bool pk_backup_name(const char *path, std::string &out, bool for_new_file)
{
    out.clear();
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char target[1025];
            // readlink adds no NUL and silently cuts a target at the buffer size, so targets
            // longer than 1023 bytes are refused. Example: link "conf/x.xml" to "real.xml" gives
            // "conf/real.xml.bak".
            ssize_t n = readlink(path, target, sizeof target);
            if (n <= 0 || n > 1023) {
                return false; // no name rather than a cut one
            }
            target[n] = '\0';
            const char *slash = strrchr(path, '/');
            if (target[0] != '/' && slash) {
                // A relative target is relative to the link's folder.
                out.assign(path, static_cast<size_t>(slash - path) + 1);
            }
            out += target;
            out += ".bak";
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            out = path;
            out += ".bak";
            return true;
        }
        return false;
    }
    // Errors other than ENOENT, such as EACCES or ENOTDIR, never yield a name.
    if (errno != ENOENT || !for_new_file) {
        return false;
    }
    const char *slash = strrchr(path, '/');
    // A bare name with no '/' gets no name on this path, and neither does a folder part longer
    // than 1022 bytes.
    if (!slash || slash - path > 1022) {
        return false;
    }
    std::string dir(path, static_cast<size_t>(slash - path));
    // For "/x" the folder part is empty and stands for "/".
    if (dir.empty()) {
        dir = "/";
    }
    // stat follows links, so a link to a folder counts as a folder.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    out = path;
    out += ".bak";
    return true;
}
