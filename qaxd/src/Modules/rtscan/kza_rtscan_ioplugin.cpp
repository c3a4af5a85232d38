// The executor's engine I/O plug-in: the engine sizes, reads, seeks and cleans a walked
// file through these slots, with the file's kza_scan_priv as context. The walker's
// descriptor is used as it is; a context without one opens its path on first use.
//
// Replace and delete never act on a name that no longer names the scanned file: a name
// is checked (device and inode, relative to the file's directory) right before it is
// changed, and a replacement is written to a new file beside the original and renamed
// over it only when complete, so a failed clean leaves the original in place.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kza_rtscan_local.h"
#include "qaxd_log.h"
#include "qaxd_time.h"
#include "zeapi.h"

namespace {

bool hook_access(const kza_scan_priv *priv)
{
    return priv->kind == QAXD_SCAN_PROFILE_REALTIME && rtscan_hook_mode == 0;
}

int kza_rtscan_local_open(kza_scan_priv *priv, const char *slot)
{
    if (!priv) {
        QAXD_LOG_ERR("[RTSCAN]%s priv == NULL", slot);
        QAXD_LOG_ERR("[RTSCAN]ERROR %s", slot);
        return -1;
    }
    if (priv->fd == -1) {
        priv->fd = open(priv->path, O_RDONLY | O_CLOEXEC);
        priv->pos = priv->fd < 0 ? -1 : 0;
        if (priv->fd < 0) {
            int e = errno;
            priv->fd = -1;
            QAXD_LOG_ERR("[RTSCAN]ERROR open(%s) %d (%s)", priv->path, e, qaxd_strerror(e));
            QAXD_LOG_ERR("[RTSCAN]ERROR %s", slot);
            return -1;
        }
    }
    return 0;
}

bool same_file(const struct stat *a, const struct stat *b) { return a->st_dev == b->st_dev && a->st_ino == b->st_ino; }

// The scanned file's status now, from its descriptor.
int file_status(kza_scan_priv *priv, struct stat *st)
{
    if (hook_access(priv))
        return kza_rtscan_hook_getattr(priv, st) == 0 ? 0 : -1;
    return fstat(priv->fd, st);
}

// The directory and the name under which the file was walked: the walker's directory
// descriptor, or the parent of the path opened now (*own_dir set, the caller closes it).
int directory_of(const kza_scan_priv *priv, int *dir_fd, const char **name, int *own_dir, char *buf, size_t len)
{
    *own_dir = -1;
    if (priv->dir_fd >= 0 && priv->name) {
        *dir_fd = priv->dir_fd;
        *name = priv->name;
        return 0;
    }
    if (!priv->path || snprintf(buf, len, "%s", priv->path) >= (int)len)
        return -1;
    char *slash = strrchr(buf, '/');
    if (!slash || !slash[1])
        return -1;
    *name = priv->path + (slash - buf) + 1;
    if (slash == buf)
        slash[1] = '\0';
    else
        *slash = '\0';
    *own_dir = open(buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*own_dir < 0)
        return -1;
    *dir_fd = *own_dir;
    return 0;
}

// Unlinks name in dir_fd only while it names the file of st. 0 done; -2 no such file
// there; -1 another failure.
int unlink_if_same(int dir_fd, const char *name, const struct stat *st)
{
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? -2 : -1;
    if (!same_file(&now, st))
        return -2;
    if (unlinkat(dir_fd, name, 0) != 0)
        return errno == ENOENT ? -2 : -1;
    return 0;
}

// The current name of the open file, from its descriptor link, unlinked when it still
// names the file.
int unlink_link_target(int fd, const struct stat *st, const char *path)
{
    char link[64], target[1024];
    (void)snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0) {
        QAXD_LOG_NOTICE("readlink(%s) failed: %s(%d)\n", link, qaxd_strerror(errno), errno);
        return -2;
    }
    target[n] = '\0';
    char dir_buf[1024];
    memcpy(dir_buf, target, (size_t)n + 1);
    char *slash = strrchr(dir_buf, '/');
    if (!slash || target[0] != '/')
        return -2;
    const char *base = target + (slash - dir_buf) + 1;
    if (slash == dir_buf)
        slash[1] = '\0';
    else
        *slash = '\0';
    int dir = open(dir_buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -2;
    int rc = unlink_if_same(dir, base, st);
    close(dir);
    if (rc == -1)
        QAXD_LOG_NOTICE("unlink(%s(org_path=%s)) failed: %s(%d)", target, path ? path : "", qaxd_strerror(errno),
                        errno);
    return rc;
}

int kza_rtscan_local_getsize(void *ctx, int *size)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (!priv || !size)
        return -1;
    struct stat st;
    int rc;
    if (hook_access(priv)) {
        rc = kza_rtscan_hook_getattr(priv, &st);
    } else if (priv->fd == -1) {
        QAXD_LOG_DEBUG("kza_priv->fd == -1");
        rc = lstat(priv->path, &st);
        if (rc != 0)
            QAXD_LOG_CRIT("lstat(%s) = %d %s", priv->path, rc, qaxd_strerror(errno));
    } else {
        rc = fstat(priv->fd, &st);
        if (rc != 0)
            QAXD_LOG_CRIT("fstat(%d) = %d %s", priv->fd, rc, qaxd_strerror(errno));
    }
    // The engine's size slot is an int: a larger file cannot be described.
    if (rc != 0 || st.st_size > INT_MAX)
        return -1;
    *size = (int)st.st_size;
    return 0;
}

// Where reads and writes go while the position is known: the descriptor's own offset is
// left where it is (a seek costs no call) and is set again only before the position is
// given up (forget_position).
void forget_position(kza_scan_priv *priv)
{
    if (priv->fd >= 0 && priv->pos >= 0)
        (void)lseek(priv->fd, priv->pos, SEEK_SET);
    priv->pos = -1;
}

int kza_rtscan_local_seek(void *ctx, int offset, int *new_pos, int whence)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (kza_rtscan_local_open(priv, "kza_rtscan_local_seek") != 0)
        return -1;
    int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR && priv->pos >= 0 ? priv->pos + offset : -1;
    if (to >= 0 && to <= INT_MAX) {
        priv->pos = to;
        if (new_pos)
            *new_pos = (int)to;
        return 0;
    }
    forget_position(priv);
    off_t pos = lseek(priv->fd, offset, whence);
    priv->pos = pos;
    if (pos < 0 || pos > INT_MAX) {
        QAXD_LOG_CRIT("lseek() = %ld\n", (long)pos);
        return -1;
    }
    if (new_pos)
        *new_pos = (int)pos;
    return 0;
}

int kza_rtscan_local_read(void *ctx, void *buf, unsigned int len, unsigned int *got)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (kza_rtscan_local_open(priv, "kza_rtscan_local_read") != 0)
        return -1;
    ssize_t n;
    if (priv->pos >= 0) {
        n = pread(priv->fd, buf, len, priv->pos);
        if (n < 0 && errno == ESPIPE) { // not a file: it reads where it stands
            priv->pos = -1;
            n = read(priv->fd, buf, len);
        }
    } else {
        n = read(priv->fd, buf, len);
    }
    priv->pos = n < 0 || priv->pos < 0 ? -1 : priv->pos + n;
    if (n < 0) {
        QAXD_LOG_CRIT("read(%d) failed(%d): %s(%d)\n", priv->fd, (int)n, qaxd_strerror(errno), errno);
        return -1;
    }
    if (got)
        *got = (unsigned int)n;
    return 0;
}

int kza_rtscan_local_write(void *ctx, void *buf, unsigned int len, unsigned int *put)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (kza_rtscan_local_open(priv, "kza_rtscan_local_write") != 0)
        return -1;
    forget_position(priv);
    ssize_t n = write(priv->fd, buf, len);
    if (n < 0) {
        QAXD_LOG_CRIT("read() = %d\n", (int)n);
        return -1;
    }
    if (put)
        *put = (unsigned int)n;
    return 0;
}

int kza_rtscan_local_setsize(void *ctx, int size)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (kza_rtscan_local_open(priv, "kza_rtscan_local_setsize") != 0)
        return -1;
    forget_position(priv);
    int rc = hook_access(priv) ? kza_rtscan_hook_truncate(priv, size) : ftruncate(priv->fd, size);
    if (rc < 0) {
        QAXD_LOG_CRIT("ftruncate() = %d\n", rc);
        return -1;
    }
    return 0;
}

// Copies the cleaned resource into fd in blocks of 1024 bytes; the bytes copied in *total.
int copy_resource(ZE_RESOURCE_HANDLE *resource, int fd, long *total)
{
    char block[1024];
    *total = 0;
    for (;;) {
        uint16_t got = 0;
        int rc = ZEReadResource(resource, block, sizeof(block), &got);
        if (rc < 0) {
            QAXD_LOG_ERR("ZEReadResource() failed: %d", rc);
            return -96;
        }
        if (got == 0)
            return 0;
        ssize_t n = write(fd, block, got);
        if (n != (ssize_t)got) {
            QAXD_LOG_ERR("write(%d) = %d failed: %s", fd, (int)n, qaxd_strerror(errno));
            return -97;
        }
        *total += got;
    }
}

// A file reported by a real-time hook is rewritten in place.
int modify_local_file(kza_scan_priv *priv, ZE_RESOURCE_HANDLE *resource)
{
    int rc = ZELseekResource(resource, 0, 0);
    if (rc < 0) {
        QAXD_LOG_INFO("ZELseekResource() failed: %d", rc);
        return -72;
    }
    int fd = hook_access(priv)   ? kza_rtscan_hook_reopen(priv, O_WRONLY)
             : priv->dir_fd >= 0 ? openat(priv->dir_fd, priv->name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                                 : open(priv->path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QAXD_LOG_ERR("open(%s) failed: %s", priv->path, qaxd_strerror(errno));
        return -95;
    }
    if (ftruncate(fd, 0) != 0) {
        QAXD_LOG_ERR("ftruncate(%s(%d),0) failed: %s(%d)", priv->path, fd, qaxd_strerror(errno), errno);
        close(fd);
        return -1;
    }
    long total = 0;
    rc = copy_resource(resource, fd, &total);
    if (rc == 0)
        rc = ftruncate(fd, total) == 0 ? 0 : -1;
    close(fd);
    return rc;
}

int replace_local_file(kza_scan_priv *priv, ZE_RESOURCE_HANDLE *resource)
{
    if (kza_rtscan_local_open(priv, "replace_local_file") != 0)
        QAXD_LOG_ERR("[RTSCAN]ERROR %s", "replace_local_file");
    if (priv->flags & 0x8) {
        QAXD_LOG_INFO("replace_local_file(%s) failed: can't be unlinked", priv->path);
        return -95;
    }
    int rc = ZELseekResource(resource, 0, 0);
    if (rc < 0) {
        QAXD_LOG_INFO("ZELseekResource() failed: %d", rc);
        return -72;
    }
    struct stat st;
    if (priv->fd < 0 || fstat(priv->fd, &st) != 0) {
        QAXD_LOG_INFO("fstat() failed: %d", -1);
        return -72;
    }
    int dir_fd, own_dir;
    const char *name;
    char buf[1024];
    if (directory_of(priv, &dir_fd, &name, &own_dir, buf, sizeof(buf)) != 0) {
        QAXD_LOG_ERR("open(%s) failed: %s", priv->path, qaxd_strerror(errno));
        return -95;
    }
    char tmp[NAME_MAX + 1];
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        (void)snprintf(tmp, sizeof(tmp), ".kzclean.%d.%lx.%d", (int)getpid(), (unsigned long)st.st_ino, attempt);
        fd = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        QAXD_LOG_ERR("open(%s) failed: %s", priv->path, qaxd_strerror(errno));
        if (own_dir >= 0)
            close(own_dir);
        return -95;
    }
    long total = 0;
    rc = copy_resource(resource, fd, &total);
    if (rc == 0 && (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0)) {
        QAXD_LOG_ERR("open(%s) failed: %s", priv->path, qaxd_strerror(errno));
        rc = -95;
    }
    if (rc == 0 && fsync(fd) != 0) {
        QAXD_LOG_ERR("write(%d) = %d failed: %s", fd, -1, qaxd_strerror(errno));
        rc = -97;
    }
    close(fd);
    if (rc == 0) {
        // Only over the file that was scanned: a name swapped meanwhile is left alone.
        struct stat now;
        if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(&now, &st) ||
            renameat(dir_fd, tmp, dir_fd, name) != 0)
            rc = -95;
        if (rc != 0)
            QAXD_LOG_ERR("open(%s) failed: %s", priv->path, "the file changed during the scan");
    }
    if (rc != 0)
        unlinkat(dir_fd, tmp, 0);
    if (own_dir >= 0)
        close(own_dir);
    return rc;
}

int delete_local_file(kza_scan_priv *priv)
{
    if (!priv)
        return -1;
    if (kza_rtscan_local_open(priv, "delete_local_file") != 0)
        return -1;
    if (priv->flags & 0x8) {
        QAXD_LOG_INFO("delete_local_file(%s) failed: can't be unlinked", priv->path);
        return -95;
    }
    if (hook_access(priv))
        return kza_rtscan_hook_unlink(priv);
    struct stat st;
    if (fstat(priv->fd, &st) != 0)
        return -1;
    int rc = -2;
    int dir_fd, own_dir;
    const char *name;
    char buf[1024];
    if (directory_of(priv, &dir_fd, &name, &own_dir, buf, sizeof(buf)) == 0) {
        rc = unlink_if_same(dir_fd, name, &st);
        if (rc == -1)
            QAXD_LOG_NOTICE("unlink(%s) failed: %s(%d)", priv->path, qaxd_strerror(errno), errno);
        if (own_dir >= 0)
            close(own_dir);
    }
    if (rc == -2)
        rc = unlink_link_target(priv->fd, &st, priv->path);
    if (rc != -2)
        return rc;
    // No name of the file was found. Only a file without names is gone: empty what
    // remains of it through its descriptor link and count that as done.
    if (fstat(priv->fd, &st) != 0 || st.st_nlink != 0)
        return -2;
    char link[64];
    (void)snprintf(link, sizeof(link), "/proc/self/fd/%d", priv->fd);
    int wfd = open(link, O_WRONLY | O_CLOEXEC);
    if (wfd >= 0 && ftruncate(wfd, 0) == 0)
        QAXD_LOG_NOTICE("ftruncate(%s, 0) ok", priv->path);
    else
        QAXD_LOG_NOTICE("ftruncate(%s, 0) failed: %s(%d)", priv->path, qaxd_strerror(errno), errno);
    if (wfd >= 0)
        close(wfd);
    return 0;
}

int kza_rtscan_local_replace(void *ctx, void *resource)
{
    auto *priv = static_cast<kza_scan_priv *>(ctx);
    if (priv)
        forget_position(priv);
    int rc;
    if (!resource) {
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - delete_local_file(): doing");
        rc = delete_local_file(priv);
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - delete_local_file(): done = %d", rc);
    } else if (!priv) {
        rc = -1;
    } else if (priv->kind == QAXD_SCAN_PROFILE_REALTIME) {
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - modify_local_file(): doing");
        rc = modify_local_file(priv, static_cast<ZE_RESOURCE_HANDLE *>(resource));
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - modify_local_file(): done = %d", rc);
    } else {
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - replace_local_file(): doing");
        rc = replace_local_file(priv, static_cast<ZE_RESOURCE_HANDLE *>(resource));
        QAXD_LOG_NOTICE("kza_rtscan_local_replace() - replace_local_file(): done = %d", rc);
    }
    return rc;
}

void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }

} // namespace

// Attribute records 0x1000, 1 and 8 into the caller's buffer. The executor's own call
// (scan request attributes) may use the status the walker took from the same descriptor.
int kza_rtscan_getattr_ex_cached(kza_scan_priv *priv, unsigned int mask, void *buffer, int *len, bool cached)
{
    if (!priv || !buffer || !len)
        return -1;
    auto *out = static_cast<unsigned char *>(buffer);
    int room = *len, used = 0;
    struct stat st;
    bool have = false;
    auto status = [&]() {
        if (have)
            return 0;
        if (cached && priv->st_valid) {
            st = priv->st;
        } else if (file_status(priv, &st) != 0) {
            // NOLINTNEXTLINE(bugprone-lambda-function-name): the text names the function itself
            QAXD_LOG_NOTICE("kza_rtscan_local_getattr_ex(%d) failed: %s", priv->fd, qaxd_strerror(errno));
            return -1;
        }
        have = true;
        return 0;
    };
    if (mask & 0x1000) {
        if (room - used < 104) {
            QAXD_LOG_NOTICE("kza_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", priv->fd, room - used,
                            104);
            return -1;
        }
        if (status() != 0)
            return -1;
        uint64_t at, mt, ct;
        QAXDTimeStatToNs(&st, &at, &mt, &ct);
        unsigned char *r = out + used;
        put_u64(r, 0x1000);
        put_u32(r + 8, 88);
        put_u64(r + 16, st.st_dev);
        put_u64(r + 24, st.st_ino);
        put_u32(r + 32, st.st_mode);
        put_u32(r + 36, (uint32_t)st.st_nlink);
        put_u32(r + 40, st.st_uid);
        put_u32(r + 44, st.st_gid);
        put_u64(r + 48, st.st_rdev);
        put_u64(r + 56, (uint64_t)st.st_size);
        put_u64(r + 64, (uint64_t)(int64_t)(int32_t)st.st_blksize);
        put_u64(r + 72, (uint64_t)st.st_blocks);
        put_u64(r + 80, ct);
        put_u64(r + 88, mt);
        put_u64(r + 96, at);
        used += 104;
    }
    if (mask & 0x1) {
        if (room - used < 72) {
            QAXD_LOG_NOTICE("kza_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", priv->fd, room - used,
                            72);
            return -1;
        }
        if (status() != 0)
            return -1;
        uint64_t at, mt, ct;
        QAXDTimeStatToNs(&st, &at, &mt, &ct);
        unsigned char *r = out + used;
        put_u64(r, 1);
        put_u32(r + 8, 56);
        put_u32(r + 12, 0);
        put_u32(r + 16, st.st_mode);
        put_u64(r + 24, ct);
        put_u64(r + 32, mt);
        put_u64(r + 40, at);
        put_u64(r + 48, (uint64_t)st.st_size);
        put_u32(r + 64, st.st_uid);
        put_u32(r + 68, st.st_gid);
        used += 72;
    }
    if (mask & 0x8) {
        if (room - used < 1048) {
            QAXD_LOG_NOTICE("rtscan_epsec_getattr_ex() failed: buffer too small");
            return -28;
        }
        if (!hook_access(priv))
            return -54;
        int rc = kza_rtscan_hook_getattr_onaccess(priv, out + used);
        if (rc != 0)
            return rc;
    }
    *len = used;
    return 0;
}

int kza_rtscan_local_getattr_ex(void *priv, unsigned int mask, void *buf, int *len)
{
    return kza_rtscan_getattr_ex_cached(static_cast<kza_scan_priv *>(priv), mask, buf, len, false);
}

const ZEIOPlugIn kza_rtscan_local_ioplugin = {
    ZE_IOPLUGIN_SIZE_WORD,
    NULL,
    kza_rtscan_local_getsize,
    kza_rtscan_local_seek,
    kza_rtscan_local_read,
    kza_rtscan_local_write,
    kza_rtscan_local_setsize,
    kza_rtscan_local_replace,
    NULL,
    kza_rtscan_local_getattr_ex,
    NULL,
    NULL,
};
