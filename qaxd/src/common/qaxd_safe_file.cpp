/*
 * Opens, reads and writes the daemon's own files so that a link or a non-regular file at the path
 * cannot redirect or stall it. qaxd_open_regular opens without blocking or following a link,
 * checks the type on the descriptor, then restores blocking I/O. qaxd_read_regular builds on it to
 * read at most max bytes. qaxd_fopen_append applies the same open rules to appending.
 * qaxd_write_replace writes a whole file beside the target and renames it into place.
 */
#include "qaxd_safe_file.h"
#include "qaxd_io.h"
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NONBLOCK kept the open from waiting on a FIFO's other end; reads and writes of the
// file itself should wait as usual.
void clear_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

} // namespace

int qaxd_open_regular(const char *path)
{
    // A null path becomes the empty name, which open rejects with ENOENT. O_NOFOLLOW makes a link
    // at the final name fail with ELOOP.
    int fd = open(path ? path : "", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The type is taken from the open descriptor, not the name, so the object checked is the one
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    clear_nonblock(fd);
    return fd;
}

bool qaxd_read_regular(const char *path, size_t max, std::string &out)
{
    out.clear();
    int fd = qaxd_open_regular(path);
    if (fd < 0)
        return false;
    struct stat st;
    // A size of 0, or a failed fstat, reads nothing. A 3 MiB file with max QAXD_INI_READ_MAX (1
    // MiB) yields its first 1 MiB.
    size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    out.resize(want < max ? want : max);
    size_t got = 0;
    // A file that grows meanwhile is read up to its size at the open; one that shrinks
    // ends early.
    bool ok = out.empty() || qaxd_read_all(fd, &out[0], out.size(), &got);
    // close may overwrite errno, so the read's cause is kept across it.
    int saved = errno;
    close(fd);
    // A short read leaves out trimmed to the bytes actually read.
    out.resize(got);
    errno = saved;
    return ok;
}

FILE *qaxd_fopen_append(const char *path, mode_t mode)
{
    int fd = open(path ? path : "", O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    clear_nonblock(fd);
    FILE *f = fdopen(fd, "a");
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int qaxd_write_replace(const char *path, const void *data, size_t size, mode_t mode, const char *tmp_path)
{
    std::string tmp;
    int fd;
    if (tmp_path) {
        tmp = tmp_path;
        (void)unlink(tmp.c_str());
        // The leftover was unlinked first so that O_EXCL can succeed. O_EXCL with O_CREAT fails on
        // an existing name, including a link, rather than opening it.
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } else {
        tmp = std::string(path) + ".XXXXXX";
        // mkostemp fills in the XXXXXX and creates the file with mode 0600, so fchmod then applies
        // the requested mode.
        fd = mkostemp(&tmp[0], O_CLOEXEC);
        if (fd >= 0 && fchmod(fd, mode) != 0) {
            int err = errno;
            (void)close(fd);
            (void)unlink(tmp.c_str());
            errno = err;
            fd = -1;
        }
    }
    if (fd < 0)
        return QAXD_REPLACE_OPEN_FAILED;
    // err keeps the first failure. Each later step runs only while err is still 0.
    int err = qaxd_write_all(fd, data, size) ? 0 : errno;
    // Syncing before the rename puts the new content on disk before it takes the target's name.
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), path) != 0)
        err = errno;
    if (err) {
        (void)unlink(tmp.c_str());
        errno = err;
        return QAXD_REPLACE_WRITE_FAILED;
    }
    return 0;
}
