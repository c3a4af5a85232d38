/*
 * Adapts one file descriptor to the scan engine's I/O plug-in record. CreateAmscanIOPlugin opens
 * or adopts the descriptor, copies the strings into a heap context, and fills the record's slots
 * with the static functions here, each working on that context's descriptor. Size, seek, read,
 * write and truncate map onto single system calls and return -1 when those fail. The attribute
 * slots lay out records from one fstat. The replace slot either unlinks the scanned file or swaps
 * in cleaned content through a temporary file renamed over the name. FreeAmscanIOPlugin closes the
 * descriptor and frees context and record together.
 */
#include "amscan_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qaxd_io.h"
#include "qaxd_log.h"
#include "qaxd_time.h"
#include "zeapi.h"

namespace {

// Heap context behind every slot, made with calloc and released only by FreeContext. FreeContext
// closes fd when it is not negative and frees the three strings, so those must come from malloc
// (strdup here).
struct AmscanIOContext {
    int fd;
    char *path;
    uint32_t a;
    uint32_t b;
    char *str;
    char *extra;
};

AmscanIOContext *Ctx(void *context) { return static_cast<AmscanIOContext *>(context); }

// The size comes from fstat on the descriptor, not the path, so a file renamed since opening still
// answers. The value must fit the engine's int, so a 3 GiB file returns -1 rather than wrapping.
int ioplugin_getsize(void *context, int *size)
{
    AmscanIOContext *c = Ctx(context);
    struct stat st;
    int rc = fstat(c->fd, &st);
    if (rc != 0) {
        QAXD_LOG_ERR("fstat(%d) = %d", c->fd, rc);
        return -1;
    }
    if (st.st_size > INT_MAX)
        return -1; // the engine's int slot cannot hold it
    *size = (int)st.st_size;
    return 0;
}

// The offset is an int, so positions past INT_MAX (2147483647) cannot be requested. A resulting
// position above that is reported as -1 even though the lseek has already taken effect.
int ioplugin_seek(void *context, int offset, int *new_position, int whence)
{
    AmscanIOContext *c = Ctx(context);
    off_t pos = lseek(c->fd, offset, whence);
    if (pos < 0 || pos > INT_MAX) {
        QAXD_LOG_ERR("lseek() = %d", (int)pos);
        return -1;
    }
    if (new_position)
        *new_position = (int)pos;
    return 0;
}

// qaxd_read_some may return fewer bytes than asked, and that short count is passed back. At end of
// file n is 0, so *count is 0 and the call still succeeds.
int ioplugin_read(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    AmscanIOContext *c = Ctx(context);
    ssize_t n = qaxd_read_some(c->fd, buffer, length);
    if (n < 0) {
        QAXD_LOG_ERR("read() = %d", (int)n);
        return -1;
    }
    if (count)
        *count = (unsigned int)n;
    return 0;
}

// When the plug-in opened the file itself the descriptor is read-only, so this write and the
// ftruncate below return -1 there.
int ioplugin_write(void *context, void *buffer, unsigned int length, unsigned int *count)
{
    AmscanIOContext *c = Ctx(context);
    ssize_t n = qaxd_write_some(c->fd, buffer, length);
    if (n < 0) {
        QAXD_LOG_ERR("write() = %d", (int)n);
        return -1;
    }
    if (count)
        *count = (unsigned int)n;
    return 0;
}

int ioplugin_setsize(void *context, int size)
{
    AmscanIOContext *c = Ctx(context);
    int rc = ftruncate(c->fd, size);
    if (rc != 0) {
        printf("ftruncate() = %d\n", rc);
        return -1;
    }
    return 0;
}

// The attribute records of getattr_ex.
#pragma pack(push, 1)
struct AttrHeader {
    uint64_t kind;
    uint32_t length;
    uint32_t pad;
};
#pragma pack(pop)
// The records are written by byte offset, so this 16-byte header (8-byte kind, 4-byte length,
// 4-byte pad) must stay packed. Each record's length field counts only the bytes after the header.
static_assert(sizeof(AttrHeader) == 16, "attribute record header");

// Whole record sizes, header included: the POSIX record ends with atime at 96 + 8 = 104, and the
// basic record ends with gid at 68 + 4 = 72.
const int kPosixRecord = 104;
const int kBasicRecord = 72;

// memcpy writes at any alignment. The template argument fixes the field width, so Put<uint32_t>
// keeps only the low 32 bits of a wider value.
template <typename T>
void Put(char *at, T value)
{
    memcpy(at, &value, sizeof value);
}

void PutPosixRecord(char *r, const struct stat &st)
{
    // Times go from whole seconds to nanoseconds through QAXDTimeSecToNs, so sub-second parts of
    // the stat times are not carried.
    Put<uint64_t>(r + 0, ZE_IOPLUGIN_ATTR_POSIX);
    Put<uint32_t>(r + 8, kPosixRecord - 16);
    Put<uint64_t>(r + 16, st.st_dev);
    Put<uint64_t>(r + 24, st.st_ino);
    Put<uint32_t>(r + 32, st.st_mode);
    Put<uint32_t>(r + 36, (uint32_t)st.st_nlink);
    Put<uint32_t>(r + 40, st.st_uid);
    Put<uint32_t>(r + 44, st.st_gid);
    Put<uint64_t>(r + 48, st.st_rdev);
    Put<uint64_t>(r + 56, (uint64_t)st.st_size);
    // blksize is narrowed to 32 bits and then sign-extended into the 8-byte slot.
    Put<int64_t>(r + 64, (int64_t)(int32_t)st.st_blksize);
    Put<uint64_t>(r + 72, (uint64_t)st.st_blocks);
    Put<uint64_t>(r + 80, QAXDTimeSecToNs(st.st_ctime));
    Put<uint64_t>(r + 88, QAXDTimeSecToNs(st.st_mtime));
    Put<uint64_t>(r + 96, QAXDTimeSecToNs(st.st_atime));
}

void PutBasicRecord(char *r, const struct stat &st)
{
    Put<uint64_t>(r + 0, ZE_IOPLUGIN_ATTR_BASIC);
    Put<uint32_t>(r + 8, kBasicRecord - 16);
    Put<uint32_t>(r + 12, 0);
    Put<uint32_t>(r + 16, st.st_mode);
    Put<uint64_t>(r + 24, QAXDTimeSecToNs(st.st_ctime));
    Put<uint64_t>(r + 32, QAXDTimeSecToNs(st.st_mtime));
    Put<uint64_t>(r + 40, QAXDTimeSecToNs(st.st_atime));
    Put<uint64_t>(r + 48, (uint64_t)st.st_size);
    Put<uint32_t>(r + 64, st.st_uid);
    Put<uint32_t>(r + 68, st.st_gid);
}

// Writes one record per requested bit, POSIX before basic, back to back from the buffer start, and
// returns the bytes used in *length. Example: both bits with *length 200 uses 104 + 72 = 176. With
// *length 150 the POSIX record fits, but the basic check sees 150 - 104 = 46 < 72 and returns -1.
// In that case 104 bytes are already written and *length is unchanged.
int ioplugin_getattr_ex(void *context, unsigned int mask, void *buffer, int *length)
{
    AmscanIOContext *c = Ctx(context);
    if (!c || !buffer || !length)
        return -99;
    char *out = static_cast<char *>(buffer);
    int room = *length;
    int used = 0;
    struct stat st;
    bool haveStat = false;
    struct {
        unsigned int bit;
        int size;
        void (*put)(char *, const struct stat &);
    } records[] = {{ZE_IOPLUGIN_ATTR_POSIX, kPosixRecord, PutPosixRecord},
                   {ZE_IOPLUGIN_ATTR_BASIC, kBasicRecord, PutBasicRecord}};
    for (auto &r : records) {
        if (!(mask & r.bit))
            continue;
        if (room - used < r.size) {
            QAXD_LOG_NOTICE("ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", (int)r.bit, room - used,
                            r.size);
            return -1;
        }
        // fstat runs at most once, and only after some requested record has passed its room check,
        // so both records describe the same fstat.
        if (!haveStat) {
            if (fstat(c->fd, &st) != 0)
                return -1;
            haveStat = true;
        }
        r.put(out + used, st);
        used += r.size;
    }
    // This bit fails the call even after records were written, and *length then keeps the caller's
    // value.
    if (mask & ZE_IOPLUGIN_ATTR_ONACCESS)
        return -54; // no real-time hook behind this plug-in
    *length = used;
    return 0;
}

// Only the file-time kind is answered, and the caller must first set ft->size to its room. The
// checks run in order: kind, then null or closed context, then fstat, then room. On success the
// access and write times are whole seconds and CreateTime is always 0.
int ioplugin_getattr(void *context, unsigned int kind, void *record)
{
    QAXD_LOG_DEBUG("[AMSCAN] >> ioplugin_getattr()");
    int rc;
    AmscanIOContext *c = Ctx(context);
    if (kind != AMSCAN_GETATTR_FILETIME) {
        QAXD_LOG_ERR("ZEIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", (int)kind, -91);
        rc = -91;
    } else if (!c || !record || c->fd < 0) {
        rc = -99;
    } else {
        FILETIMEDATA *ft = static_cast<FILETIMEDATA *>(record);
        struct stat st;
        if (fstat(c->fd, &st) != 0) {
            rc = -1;
        } else if (ft->size < sizeof(FILETIMEDATA)) {
            QAXD_LOG_ERR("pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)", (uintmax_t)ft->size,
                         (uintmax_t)sizeof(FILETIMEDATA));
            rc = -99;
        } else {
            ft->kind = 6;
            ft->CreateTime = 0;
            ft->LastAccessTime = (uint64_t)st.st_atime;
            ft->LastWriteTime = (uint64_t)st.st_mtime;
            QAXD_LOG_DEBUG("LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd", (intmax_t)ft->LastAccessTime,
                           (intmax_t)ft->LastWriteTime, (intmax_t)ft->CreateTime);
            rc = 0;
        }
    }
    QAXD_LOG_DEBUG("[AMSCAN] << ioplugin_getattr()");
    return rc;
}

// The folder and the last component of a path ("." for a bare name).
void SplitPath(const std::string &path, std::string &dir, std::string &name)
{
    // Example: "/a/b" gives "/a" and "b", and "/b" gives "/" and "b". "a/" gives "a" and an empty
    // name, which CheckName rejects.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Outcome of looking for the scanned file under a name.
enum NameState { NAME_IS_FILE, NAME_GONE, NAME_OTHER, NAME_ERROR };

// Opens the name's folder and tells whether the name (not followed) is still the file
// `st` describes. *dirFd is the open folder when the answer is NAME_IS_FILE.
NameState CheckName(const std::string &path, const struct stat &st, int *dirFd, std::string &name)
{
    std::string dir;
    SplitPath(path, dir, name);
    *dirFd = -1;
    // An empty name or a dot entry is reported as another file without touching the disk.
    if (name.empty() || name == "." || name == "..")
        return NAME_OTHER;
    // The identity check and the caller's later unlinkat both resolve the name relative to this
    // one open folder, so both refer to the same folder even if its path changes in between.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno == ENOENT ? NAME_GONE : NAME_ERROR;
    struct stat now;
    if (fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        close(dfd);
        return err == ENOENT ? NAME_GONE : NAME_ERROR;
    }
    // Identity is device plus inode. A hard link or a rename of the same file still matches, while
    // a different file created under the name does not.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(dfd);
        return NAME_OTHER;
    }
    *dirFd = dfd;
    return NAME_IS_FILE;
}

// The path the descriptor's link names now, or "" when it cannot be read.
std::string DescriptorPath(int fd)
{
    char link[64], target[PATH_MAX];
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate its result, hence the byte held back and the '\0' written below.
    // For an unlinked file, Linux reports the old path with " (deleted)" appended, which CheckName
    // then finds gone or other.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        QAXD_LOG_NOTICE("readlink(%s) failed: %s(%d)\n", link, qaxd_strerror(errno), errno);
        return std::string();
    }
    target[n] = '\0';
    return std::string(target, (size_t)n);
}

// Unlinks the scanned file by its path or, when that no longer names it, by the name its
// descriptor link gives; a name that now holds another file is left alone. 0 when
// unlinked or when the file has no name left; -2 when no name of it is found though it
// still has links; -1 on other failures.
int amscan_delete(AmscanIOContext *c)
{
    QAXD_LOG_NOTICE("ioplugin_replace() - amscan_delete(): doing");
    int rc = -1;
    struct stat st;
    if (c->fd < 0 || fstat(c->fd, &st) != 0) {
        QAXD_LOG_NOTICE("ioplugin_replace() - amscan_delete(): done = %d", rc);
        return rc;
    }
    // The context path is tried first, then the descriptor's current link. The loop stops at the
    // first candidate that still names the file, whether its unlink succeeds or not.
    std::string candidates[2] = {c->path, DescriptorPath(c->fd)};
    bool error = false;
    rc = -2;
    for (const std::string &p : candidates) {
        if (p.empty())
            continue;
        int dfd;
        std::string name;
        NameState s = CheckName(p, st, &dfd, name);
        if (s == NAME_ERROR)
            error = true;
        if (s != NAME_IS_FILE)
            continue;
        if (unlinkat(dfd, name.c_str(), 0) == 0) {
            rc = 0;
        } else {
            QAXD_LOG_NOTICE("unlink(%s) failed: %s(%d)", p.c_str(), qaxd_strerror(errno), errno);
            rc = errno == ENOENT ? -2 : -1;
        }
        close(dfd);
        break;
    }
    // Example: no candidate names the file and its link count is 0, giving 0. Link count 1 where
    // one candidate hit NAME_ERROR gives -1. Link count 1 with no errors stays -2.
    if (rc == -2) {
        if (fstat(c->fd, &st) == 0 && st.st_nlink == 0)
            rc = 0; // already gone: nothing names it any more
        else if (error)
            rc = -1;
    }
    // On every path past the first fstat the descriptor is closed and set to -1, so later slots on
    // this context fail their fstat or I/O.
    close(c->fd);
    c->fd = -1;
    QAXD_LOG_NOTICE("ioplugin_replace() - amscan_delete(): done = %d", rc);
    return rc;
}

// Replaces the file's content by the cleaned resource: a new file beside it takes the
// content, the original's owner, group and mode, and is renamed over the name, so a
// failure leaves the original as it was.
int amscan_replace(AmscanIOContext *c, ZE_RESOURCE_HANDLE *resource)
{
    QAXD_LOG_NOTICE("ioplugin_replace() - amscan_replace(): doing");
    int rc = 0;
    int dfd = -1, tmp = -1;
    std::string dir, name, tmpName;
    struct stat st;
    // The resource is rewound so the copy starts from its first byte.
    if ((rc = ZELseekResource(resource, 0, 0)) < 0) {
        QAXD_LOG_INFO("ZELseekResource() failed: %d", rc);
        rc = -72;
    } else if (fstat(c->fd, &st) != 0) {
        QAXD_LOG_INFO("fstat() failed: %d", errno);
        rc = -72;
    } else {
        SplitPath(c->path, dir, name);
        dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Up to 16 names are tried, and only EEXIST leads to another attempt. O_EXCL with
        // O_NOFOLLOW means an existing file or link under the chosen name is never opened. The
        // name part is cut to 128 characters, e.g. ".a.bin.kzclean.<pid>.<random>.0". If the
        // folder cannot be opened, no attempt runs and rc becomes -95.
        for (int attempt = 0; dfd >= 0 && tmp < 0 && attempt < 16; attempt++) {
            char suffix[48];
            (void)snprintf(suffix, sizeof suffix, ".kzclean.%d.%u.%d", (int)getpid(), (unsigned)random(), attempt);
            tmpName = "." + name.substr(0, 128) + suffix;
            tmp = openat(dfd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (tmp < 0 && errno != EEXIST)
                break;
        }
        if (tmp < 0) {
            QAXD_LOG_ERR("open(%s) failed: %s", c->path, qaxd_strerror(errno));
            rc = -95;
        }
    }
    // Copies in 1 KiB blocks until a read reports zero bytes. A read or write failure stops the
    // copy, and the temporary file is unlinked below, so the original name is untouched.
    if (tmp >= 0) {
        char block[1024];
        for (;;) {
            uint16_t got = 0;
            int r = ZEReadResource(resource, block, sizeof block, &got);
            if (r < 0) {
                QAXD_LOG_ERR("ZEReadResource() failed: %d", r);
                rc = -96;
                break;
            }
            if (got == 0)
                break;
            if (!qaxd_write_all(tmp, block, got)) {
                QAXD_LOG_ERR("write(%d) = %d failed: %s", tmp, -1, qaxd_strerror(errno));
                rc = -97;
                break;
            }
        }
        if (rc == 0) {
            // A failed chown is only logged and the replacement goes on. A chmod, fsync or rename
            // failure aborts it. The 07777 mask keeps setuid, setgid and sticky bits as well as
            // rwx. fsync comes before the rename, so the content is on disk before the name points
            // to it.
            if (fchown(tmp, st.st_uid, st.st_gid) != 0)
                QAXD_LOG_NOTICE("fchown(%s) failed: %s", c->path, qaxd_strerror(errno));
            if (fchmod(tmp, st.st_mode & 07777) != 0 || fsync(tmp) != 0 ||
                renameat(dfd, tmpName.c_str(), dfd, name.c_str()) != 0) {
                QAXD_LOG_ERR("replace(%s) failed: %s", c->path, qaxd_strerror(errno));
                rc = -97;
            }
        }
        close(tmp);
        if (rc != 0)
            unlinkat(dfd, tmpName.c_str(), 0);
    }
    if (dfd >= 0)
        close(dfd);
    QAXD_LOG_NOTICE("ioplugin_replace() - amscan_replace(): done = %d", rc);
    return rc;
}

// A null resource means delete. Otherwise the resource's content replaces the file, and c->fd
// keeps referring to the original, now unnamed, content.
int ioplugin_replace(void *context, void *resource)
{
    AmscanIOContext *c = Ctx(context);
    if (!c)
        return -1;
    if (resource)
        return amscan_replace(c, static_cast<ZE_RESOURCE_HANDLE *>(resource));
    return amscan_delete(c);
}

// Passes the request straight to the descriptor and returns ioctl's own result, -1 with errno on
// failure.
int ioplugin_ioctl(void *context, unsigned int request, void *arg)
{
    AmscanIOContext *c = Ctx(context);
    QAXD_LOG_DEBUG("ioplugin_ioctl() - request = 0x%x, argp = 0x%x", request, (unsigned)(uintptr_t)arg);
    int rc = ioctl(c->fd, request, arg);
    QAXD_LOG_DEBUG("ioplugin_ioctl() - rc = %d", rc);
    return rc;
}

// Accepts a partly built context: free takes null strings, and a negative fd is skipped.
void FreeContext(AmscanIOContext *c)
{
    if (!c)
        return;
    if (c->fd >= 0)
        close(c->fd);
    free(c->path);
    free(c->str);
    free(c->extra);
    free(c);
}

// A null input gives null without setting failed. Only a strdup that runs out of memory sets
// failed, and nothing here clears it, so several calls can share one flag.
char *DupOrNull(const char *s, bool &failed)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        failed = true;
    return d;
}

} // namespace

ZEIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *str, uint32_t a, uint32_t b, int fd, const char *extra)
{
    if (!path) {
        QAXD_LOG_ERR("Invalid parameter");
        return nullptr;
    }
    bool opened = false;
    // fd -1 asks the plug-in to open the path itself. Any other value is adopted without a type or
    // open check.
    if (fd == -1) {
        // Opened first and checked on the descriptor, so what is read is what was checked:
        // no final link is followed and a FIFO cannot block the open.
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            QAXD_LOG_DEBUG("open(%s) failed", path);
            return nullptr;
        }
        opened = true;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            QAXD_LOG_DEBUG("stat(%s) failed: %d(%s)", path, errno, qaxd_strerror(errno));
            close(fd);
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            QAXD_LOG_DEBUG("%s is not a regular file, skip", path);
            close(fd);
            return nullptr;
        }
    }
    // Both allocations happen before the check, so one cleanup path handles any mix of failures.
    // On failure only a descriptor opened here is closed.
    AmscanIOContext *c = static_cast<AmscanIOContext *>(calloc(1, sizeof(AmscanIOContext)));
    ZEIOPlugIn *p = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    bool failed = !c || !p;
    if (c) {
        c->fd = fd;
        c->a = a;
        c->b = b;
        c->path = DupOrNull(path, failed);
        c->str = DupOrNull(str, failed);
        c->extra = DupOrNull(extra, failed);
    }
    if (failed) {
        if (c) {
            if (!opened)
                c->fd = -1; // a given descriptor stays the caller's
            FreeContext(c);
        } else if (opened)
            close(fd);
        free(p);
        return nullptr;
    }
    // Every slot is filled, and cf_Free lets the engine release the record through
    // FreeAmscanIOPlugin.
    p->size = ZE_IOPLUGIN_SIZE_WORD;
    p->context = c;
    p->cf_GetSize = ioplugin_getsize;
    p->cf_Seek = ioplugin_seek;
    p->cf_Read = ioplugin_read;
    p->cf_Write = ioplugin_write;
    p->cf_SetSize = ioplugin_setsize;
    p->cf_Replace = ioplugin_replace;
    p->cf_GetAttr = ioplugin_getattr;
    p->cf_GetAttrEx = ioplugin_getattr_ex;
    p->cf_Free = FreeAmscanIOPlugin;
    p->cf_Ioctl = ioplugin_ioctl;
    return p;
}

void FreeAmscanIOPlugin(ZEIOPlugIn *plugin)
{
    if (!plugin)
        return;
    FreeContext(static_cast<AmscanIOContext *>(plugin->context));
    free(plugin);
}
