/*
 * Implements the inventory's file-backed engine I/O plug-in. CreateMetaInvIOPlugin opens a regular
 * file and stores its descriptor in the record's context pointer. The four entries act on that
 * descriptor through fstat, lseek and the daemon's read and write wrappers, and
 * FreeMetaInvIOPlugin closes it. metainv_helper_plugin decides whether a helper reads through the
 * caller's plug-in or through one of these.
 */
#include "metainv_ioplugin.h"
#include "metainv_helpers.h"
#include "qaxd_globals.h"
#include "qaxd_io.h"
#include "qaxd_log.h"
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define METAINV_EXPORT __attribute__((visibility("default")))

namespace {
// Reverses the cast in CreateMetaInvIOPlugin: the context pointer's value is the descriptor
// itself, not an address.
int fd_of(void *context) { return static_cast<int>(reinterpret_cast<intptr_t>(context)); }
} // namespace

ZEIOPlugIn *metainv_helper_plugin(const MetaUtilUserData_t &user, const char *path, const char *what,
                                  ZEIOPlugIn **opened)
{
    *opened = nullptr;
    ZEIOPlugIn *plugin = user.ioPlugIn;
    // On the virtual appliance no file is opened by path, so a missing caller plug-in yields NULL
    // there.
    if (!plugin && !qaxd_running_on_kzva)
        plugin = *opened = CreateMetaInvIOPlugin(path);
    if (!plugin)
        QAXD_LOG_ERR("Invalid IOPlugin for %s", what);
    return plugin;
}

extern "C" {

METAINV_EXPORT ZEIOPlugIn *CreateMetaInvIOPlugin(const char *path)
{
    if (!path) {
        QAXD_LOG_ERR("Invalid parameter");
        return nullptr;
    }
    // A FIFO would block the reading thread, a device may never end and a link may lead
    // anywhere: only a regular file reached without following a last link is read.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // fstat runs on the opened descriptor rather than stat on the path, so the check applies to
    // the very file that will be read.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    // Also reached when O_NOFOLLOW refused a link or a non-regular file was closed above, so one
    // error line covers every case.
    if (fd < 0) {
        QAXD_LOG_ERR("open(%s) failed", path);
        return nullptr;
    }
    // The nine-word form (size word 72); the trailing words exist and stay zero, so a
    // reader that looks past the size word finds no entry.
    ZEIOPlugIn *plugin = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    if (!plugin) {
        close(fd);
        QAXD_LOG_ERR("open(%s) failed", path);
        return nullptr;
    }
    plugin->size = ZE_IOPLUGIN_SIZE_WORD;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the record's context carries the descriptor
    plugin->context = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    plugin->cf_GetSize = ioplugin_getsize;
    plugin->cf_Seek = ioplugin_seek;
    plugin->cf_Read = ioplugin_read;
    plugin->cf_Write = ioplugin_write;
    return plugin;
}

METAINV_EXPORT void FreeMetaInvIOPlugin(ZEIOPlugIn *plugin)
{
    if (!plugin)
        return;
    int fd = fd_of(plugin->context);
    if (fd >= 0)
        close(fd);
    free(plugin);
}

int ioplugin_getsize(void *context, int *size)
{
    struct stat st;
    int rc = fstat(fd_of(context), &st);
    if (rc != 0) {
        QAXD_LOG_ERR("fstat(%ld) = %d", static_cast<long>(fd_of(context)), rc);
        return -1;
    }
    // Sizes travel in an int, so the reported value is st_size cut to its low 32 bits. For
    // example, a 5 GiB file reports 1 GiB.
    if (size)
        *size = static_cast<int>(static_cast<uint32_t>(st.st_size));
    return 0;
}

int ioplugin_seek(void *context, int offset, int *new_position, int whence)
{
    off_t pos = lseek(fd_of(context), offset, whence);
    // The plug-in interface reports positions as int, so a position that does not fit a
    // non-negative 32-bit int is refused. The descriptor has already moved by then.
    if (pos < 0 || static_cast<int32_t>(pos) < 0) {
        QAXD_LOG_ERR("lseek() = %d", static_cast<int>(pos));
        return -1;
    }
    if (new_position)
        *new_position = static_cast<int>(pos);
    return 0;
}

int ioplugin_read(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    // A short count is still success; callers keep reading until a count of 0.
    ssize_t n = qaxd_read_some(fd_of(context), buffer, length);
    if (n < 0) {
        QAXD_LOG_ERR("read() = %d", static_cast<int>(n));
        return -1;
    }
    if (count)
        *count = static_cast<unsigned int>(n);
    return 0;
}

int ioplugin_write(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    ssize_t n = qaxd_write_some(fd_of(context), buffer, length);
    if (n < 0) {
        QAXD_LOG_ERR("write() = %d", static_cast<int>(n));
        return -1;
    }
    if (count)
        *count = static_cast<unsigned int>(n);
    return 0;
}
}
