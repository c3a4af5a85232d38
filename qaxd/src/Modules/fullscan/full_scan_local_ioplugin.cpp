/*
 * Makes an open file descriptor usable as the scan engine's I/O plug-in. The descriptor is stored
 * as an integer in the record's context pointer, and each callback turns it back into a descriptor
 * with fd_of. Sizes and positions must fit in an int. Replacing and attribute queries are refused.
 * full_scan_local_ioplugin_new copies the constant template and puts the descriptor into the copy.
 */
#include "full_scan_local.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qaxd_log.h"

namespace {

// The context word holds the descriptor as an integer, put there by full_scan_local_ioplugin_new,
// and every callback reads it back here.
int fd_of(void *ctx) { return (int)(intptr_t)ctx; }

int full_scan_local_getsize(void *ctx, int *size)
{
    struct stat st;
    // A failing fstat or a null size slot returns -1 and leaves *size untouched; for example a 3
    // GiB file is larger than INT_MAX (2147483647) and also returns -1.
    int rc = fstat(fd_of(ctx), &st);
    if (rc != 0) {
        QAXD_LOG_CRIT("fstat(%ld) = %d\n", (long)fd_of(ctx), rc);
        return -1;
    }
    // The size slot is an int: a larger file cannot be described.
    if (st.st_size > INT_MAX || !size)
        return -1;
    *size = (int)st.st_size;
    return 0;
}

int full_scan_local_seek(void *ctx, int offset, int *new_pos, int whence)
{
    // The offset is an int, so one call moves at most about 2 GiB from whence; if the new position
    // is past INT_MAX the call returns -1, although lseek has already moved the descriptor.
    off_t pos = lseek(fd_of(ctx), offset, whence);
    if (pos < 0 || pos > INT_MAX) {
        QAXD_LOG_CRIT("lseek() = %ld\n", (long)pos);
        return -1;
    }
    if (new_pos)
        *new_pos = (int)pos;
    return 0;
}

int full_scan_local_read(void *ctx, void *buf, unsigned int len, unsigned int *got)
{
    // A short read still counts as success: *got holds the byte count, which is 0 at end of file.
    ssize_t n = read(fd_of(ctx), buf, len);
    if (n < 0) {
        QAXD_LOG_CRIT("read() = %d\n", (int)n);
        return -1;
    }
    if (got)
        *got = (unsigned int)n;
    return 0;
}

int full_scan_local_write(void *ctx, void *buf, unsigned int len, unsigned int *put)
{
    // A partial write likewise counts as success, with the number of bytes written in *put.
    ssize_t n = write(fd_of(ctx), buf, len);
    if (n < 0) {
        QAXD_LOG_CRIT("read() = %d\n", (int)n);
        return -1;
    }
    if (put)
        *put = (unsigned int)n;
    return 0;
}

int full_scan_local_setsize(void *ctx, int size)
{
    // ftruncate either shrinks or extends the file to exactly size bytes.
    int rc = ftruncate(fd_of(ctx), size);
    if (rc != 0) {
        QAXD_LOG_CRIT("ftruncate() = %d\n", rc);
        return -1;
    }
    return 0;
}

// The local kind cleans nothing: saying "done" would report an infected file as cleaned
// or deleted while it stays as it was.
int full_scan_local_replace(void *, void *) { return -95; }

// Attribute queries always fail for this kind.
int full_scan_local_getattr_ex(void *, unsigned int, void *, int *) { return -1; }

} // namespace

// The shared template; only the copies made by full_scan_local_ioplugin_new carry a descriptor in
// their context.
const ZEIOPlugIn full_scan_local_ioplugin = {
    ZE_IOPLUGIN_SIZE_WORD,
    NULL,
    full_scan_local_getsize,
    full_scan_local_seek,
    full_scan_local_read,
    full_scan_local_write,
    full_scan_local_setsize,
    full_scan_local_replace,
    NULL,
    full_scan_local_getattr_ex,
    NULL,
    NULL,
};

ZEIOPlugIn *full_scan_local_ioplugin_new(int fd)
{
    // The whole table is copied by value, so each descriptor gets its own record and the shared
    // template is never changed.
    auto *io = static_cast<ZEIOPlugIn *>(malloc(sizeof(ZEIOPlugIn)));
    if (!io)
        return NULL;
    *io = full_scan_local_ioplugin;
    io->context =
        (void *)(intptr_t)fd; // NOLINT(performance-no-int-to-ptr): the record's context carries the descriptor
    return io;
}
