/*
 * Builds engine I/O plug-ins whose entry functions all share one Context: either a file opened
 * read-only, with a second descriptor for writing opened at the first write, or a caller's string
 * with its own position. Make fills a zeroed ZEIOPlugIn with the entry functions and points its
 * context at the Context, and Free closes the descriptors and releases both. Read and Replace
 * count their calls in the caller's KzIOStats or the Context's own, whose fail fields let a test
 * force those entries to return a chosen code. File writes go through pwrite at the read
 * descriptor's offset, which is then moved, so reads and writes share one position.
 */
#include "kz_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zeapi.h"

namespace {

// In memory mode memory is set and pos is the only position, while fd stays -1, so Ioctl there
// returns -1.
struct Context {
    int fd = -1;  // read-only
    int wfd = -1; // the same file for writing, opened at the first write
    std::string path;
    std::string *memory = nullptr;
    size_t pos = 0;
    KzIOStats *stats = nullptr;
    // Counters used when the caller gives no stats, so Read and Replace can always count through
    // stats.
    KzIOStats own;
};

Context *Ctx(void *c) { return static_cast<Context *>(c); }

// The resource's content, read through the engine's resource calls.
bool ReadAllResource(void *resource, std::string *out)
{
    auto *r = static_cast<ZE_RESOURCE_HANDLE *>(resource);
    // Rewinds first, so the whole resource is copied whatever position earlier reads left, and a
    // read of zero bytes ends the loop.
    if (ZELseekResource(r, 0, SEEK_SET) < 0)
        return false;
    char buffer[1024];
    for (;;) {
        uint16_t got = 0;
        if (ZEReadResource(r, buffer, sizeof buffer, &got) < 0)
            return false;
        if (got == 0)
            return true;
        out->append(buffer, got);
    }
}

int GetSize(void *c, int *size)
{
    Context *x = Ctx(c);
    if (x->memory) {
        *size = static_cast<int>(x->memory->size());
        return 0;
    }
    struct stat st;
    if (fstat(x->fd, &st) != 0)
        return -1;
    *size = static_cast<int>(st.st_size);
    return 0;
}

int Seek(void *c, int offset, int *position, int whence)
{
    Context *x = Ctx(c);
    if (x->memory) {
        // With pos 10 and size 30, SEEK_CUR with offset -4 gives 6 and SEEK_END with offset 5
        // gives 35; a position past the end is allowed, and a later Write fills the gap with zero
        // bytes through resize.
        long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (long)x->pos : (long)x->memory->size();
        if (base + offset < 0)
            return -1;
        x->pos = static_cast<size_t>(base + offset);
        *position = static_cast<int>(x->pos);
        return 0;
    }
    off_t at = lseek(x->fd, offset, whence);
    if (at < 0)
        return -1;
    *position = static_cast<int>(at);
    return 0;
}

int Read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    Context *x = Ctx(c);
    x->stats->reads++;
    // The call is counted before the forced code is returned, and no bytes move.
    if (x->stats->fail_read)
        return x->stats->fail_read;
    if (x->memory) {
        // Reading at or past the end gives a count of 0, not an error.
        size_t n = x->pos < x->memory->size() ? std::min<size_t>(length, x->memory->size() - x->pos) : 0;
        memcpy(buffer, x->memory->data() + x->pos, n);
        x->pos += n;
        *count = static_cast<unsigned>(n);
    } else {
        ssize_t n = read(x->fd, buffer, length);
        if (n < 0)
            return -1;
        *count = static_cast<unsigned>(n);
    }
    x->stats->bytes += *count;
    return 0;
}

// Write access only when a write comes: a file held open for writing cannot be
// executed (ETXTBSY), and tests scan system files and programs other tests run.
int WriteFd(Context *x)
{
    // The /proc/self/fd link reopens the file the read descriptor has open, not whatever now sits
    // at path; it is opened once and kept until Replace or Free closes it.
    if (x->wfd < 0)
        x->wfd = open(("/proc/self/fd/" + std::to_string(x->fd)).c_str(), O_WRONLY | O_CLOEXEC);
    return x->wfd;
}

int Write(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    Context *x = Ctx(c);
    if (x->memory) {
        if (x->memory->size() < x->pos + length)
            x->memory->resize(x->pos + length);
        memcpy(&(*x->memory)[x->pos], buffer, length);
        x->pos += length;
        *count = length;
        return 0;
    }
    // pwrite leaves the read descriptor's offset unmoved, so it is advanced by hand: at offset
    // 100, writing 20 bytes leaves it at 120.
    off_t at = lseek(x->fd, 0, SEEK_CUR);
    ssize_t n = at < 0 || WriteFd(x) < 0 ? -1 : pwrite(x->wfd, buffer, length, at);
    if (n < 0)
        return -1;
    lseek(x->fd, at + n, SEEK_SET);
    *count = static_cast<unsigned>(n);
    return 0;
}

int SetSize(void *c, int size)
{
    Context *x = Ctx(c);
    if (x->memory) {
        x->memory->resize(static_cast<size_t>(size));
        return 0;
    }
    // Truncating needs write access, so the first SetSize also opens the write descriptor.
    return WriteFd(x) >= 0 && ftruncate(x->wfd, size) == 0 ? 0 : -1;
}

// With a resource: the file's content becomes the resource's (a new file renamed over
// the old one, keeping its mode). Without: the file is removed.
int Replace(void *c, void *resource)
{
    Context *x = Ctx(c);
    if (x->stats->fail_replace)
        return x->stats->fail_replace;
    if (!resource) {
        x->stats->deletes++;
        if (x->memory) {
            x->memory->clear();
            return 0;
        }
        if (unlink(x->path.c_str()) != 0)
            return errno == ENOENT ? -2 : -1;
        return 0;
    }
    x->stats->replaces++;
    std::string content;
    if (!ReadAllResource(resource, &content))
        return -96;
    // The caller's string takes the new content and the position restarts at 0.
    if (x->memory) {
        *x->memory = content;
        x->pos = 0;
        return 0;
    }
    struct stat st;
    if (fstat(x->fd, &st) != 0)
        return -72;
    // The temporary file sits beside the target so that rename stays within one file system and
    // swaps the file in one step.
    std::string temp = x->path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return -95;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              fchmod(fd, st.st_mode & 07777) == 0 && rename(temp.c_str(), x->path.c_str()) == 0;
    // On failure the temporary file is removed and the original file is left as it was.
    if (!ok) {
        close(fd);
        unlink(temp.c_str());
        return -97;
    }
    // mkstemp opened the new file for reading and writing, so it becomes fd and later reads see
    // the new content; the old write descriptor points at the replaced file and is dropped, to be
    // reopened on the next write.
    close(x->fd);
    if (x->wfd >= 0)
        close(x->wfd);
    x->fd = fd;
    x->wfd = -1;
    lseek(fd, 0, SEEK_SET);
    return 0;
}

int GetAttr(void *, unsigned int, void *) { return -91; }

int GetAttrEx(void *c, unsigned int mask, void *buffer, int *length)
{
    Context *x = Ctx(c);
    struct stat st = {};
    if (x->memory) {
        st.st_size = static_cast<off_t>(x->memory->size());
        // Memory mode reports a regular file with mode 0644, its size, and zero in every other
        // field.
        st.st_mode = S_IFREG | 0644;
    } else if (fstat(x->fd, &st) != 0) {
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    int used = 0;
    // Offsets count from the start of the current block, so each attribute block is laid out from
    // its own zero.
    auto put64 = [&](int at, uint64_t v) { memcpy(out + used + at, &v, 8); };
    auto put32 = [&](int at, uint32_t v) { memcpy(out + used + at, &v, 4); };
    if (mask & ZE_IOPLUGIN_ATTR_POSIX) {
        // Each block first checks the room left in *length, so a short buffer fails the call
        // instead of being overrun.
        if (*length - used < 104)
            return -1;
        memset(out + used, 0, 104);
        put64(0, 0x1000);
        put32(8, 88);
        put64(16, st.st_dev);
        put64(24, st.st_ino);
        put32(32, st.st_mode);
        put32(36, static_cast<uint32_t>(st.st_nlink));
        put32(40, st.st_uid);
        put32(44, st.st_gid);
        put64(48, st.st_rdev);
        put64(56, static_cast<uint64_t>(st.st_size));
        put64(64, static_cast<uint64_t>(static_cast<int64_t>(st.st_blksize)));
        put64(72, static_cast<uint64_t>(st.st_blocks));
        // Times are whole seconds scaled to nanoseconds, so sub-second parts are lost.
        put64(80, static_cast<uint64_t>(st.st_ctime) * 1000000000ull);
        put64(88, static_cast<uint64_t>(st.st_mtime) * 1000000000ull);
        put64(96, static_cast<uint64_t>(st.st_atime) * 1000000000ull);
        used += 104;
    }
    if (mask & ZE_IOPLUGIN_ATTR_BASIC) {
        if (*length - used < 72)
            return -1;
        memset(out + used, 0, 72);
        put64(0, 1);
        put32(8, 56);
        put32(16, st.st_mode);
        put64(24, static_cast<uint64_t>(st.st_ctime) * 1000000000ull);
        put64(32, static_cast<uint64_t>(st.st_mtime) * 1000000000ull);
        put64(40, static_cast<uint64_t>(st.st_atime) * 1000000000ull);
        put64(48, static_cast<uint64_t>(st.st_size));
        put32(64, st.st_uid);
        put32(68, st.st_gid);
        used += 72;
    }
    // Asking for the on-access attribute fails the whole call after the other blocks were written,
    // and *length is left unchanged.
    if (mask & ZE_IOPLUGIN_ATTR_ONACCESS)
        return -54;
    *length = used;
    return 0;
}

void Free(ZEIOPlugIn *plugin)
{
    Context *x = Ctx(plugin->context);
    if (x->fd >= 0)
        close(x->fd);
    if (x->wfd >= 0)
        close(x->wfd);
    delete x;
    free(plugin);
}

int Ioctl(void *c, unsigned int request, void *arg)
{
    Context *x = Ctx(c);
    return x->fd >= 0 ? ioctl(x->fd, request, arg) : -1;
}

ZEIOPlugIn *Make(Context *x, KzIOStats *stats)
{
    x->stats = stats ? stats : &x->own;
    // calloc leaves every entry not assigned below as null, and Free releases the struct with free
    // to match.
    auto *p = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    p->size = ZE_IOPLUGIN_SIZE_WORD;
    p->context = x;
    p->cf_GetSize = GetSize;
    p->cf_Seek = Seek;
    p->cf_Read = Read;
    p->cf_Write = Write;
    p->cf_SetSize = SetSize;
    p->cf_Replace = Replace;
    p->cf_GetAttr = GetAttr;
    p->cf_GetAttrEx = GetAttrEx;
    p->cf_Free = Free;
    p->cf_Ioctl = Ioctl;
    return p;
}

} // namespace

ZEIOPlugIn *KzFileIOPlugin(const std::string &path, KzIOStats *stats)
{
    // Read-only here; write access waits for the first Write or SetSize, through WriteFd.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto *x = new Context;
    x->fd = fd;
    x->path = path;
    return Make(x, stats);
}

ZEIOPlugIn *KzMemoryIOPlugin(std::string *content, KzIOStats *stats)
{
    auto *x = new Context;
    // The plug-in works on the caller's string itself, starting at position 0.
    x->memory = content;
    return Make(x, stats);
}
