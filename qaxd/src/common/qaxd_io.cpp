/*
 * Repeats read() and write() on a descriptor until the whole buffer has been moved, the end of the
 * file is reached or a real error occurs. An EINTR interruption is simply retried. The _some
 * variants retry only on EINTR and pass short counts back to the caller.
 */
#include "qaxd_io.h"
#include <cerrno>
#include <unistd.h>

bool qaxd_read_all(int fd, void *buf, size_t len, size_t *got)
{
    auto *at = static_cast<char *>(buf);
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = read(fd, at + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            // The end of the file is not an error: ok stays true and *got reports the shorter
            // count.
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    *got = done;
    return ok;
}

bool qaxd_write_all(int fd, const void *buf, size_t len)
{
    const auto *at = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, at, len);
        if (n > 0) {
            at += n;
            len -= static_cast<size_t>(n);
        } else if (n == 0) {
            // A write that moves no bytes would otherwise loop forever, so it fails with EIO.
            errno = EIO;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

ssize_t qaxd_read_some(int fd, void *buf, size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t qaxd_write_some(int fd, const void *buf, size_t len)
{
    ssize_t n;
    do
        n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}
