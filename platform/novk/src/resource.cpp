// Resources (a file through its I/O plug-in, a file by path, or bytes in memory) and
// data types.
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "novk_internal.h"

namespace novk {

namespace {

// Resource records for this thread: NewResource takes one and FreeResource hands it back.
// UnlinkOpen searches only this thread's list, so a plug-in handle closed on another thread stays
// linked in its opening thread's list.
thread_local FreeList<Resource> t_resources;
// The plug-in resources open on this thread, newest first: a data-type query over a
// plug-in finds the resource the scan will read and reads the head into it.
thread_local Resource *t_open_plugins = nullptr;

constexpr size_t kSniffBytes = 4096;              // what the data type is told from
constexpr size_t kHeadBytes = size_t {64} * 1024; // a head kept for the scan: its first read

// Pushes r at the head of the list, so OpenOver finds the newest open plug-in resource first.
void LinkOpen(Resource *r)
{
    r->next_open = t_open_plugins;
    t_open_plugins = r;
}

// Unlinks r through a pointer to the previous link. A resource that is not in the list changes
// nothing.
void UnlinkOpen(Resource *r)
{
    for (Resource **at = &t_open_plugins; *at; at = &(*at)->next_open)
        if (*at == r) {
            *at = r->next_open;
            break;
        }
    r->next_open = nullptr;
}

// The newest other resource open on this thread over the same plug-in.
Resource *OpenOver(const ZEIOPlugIn *io, const Resource *except)
{
    // Answers the first match, which is the newest.
    for (Resource *r = t_open_plugins; r; r = r->next_open)
        if (r != except && r->io == io)
            return r;
    return nullptr;
}

// Every field except kind is reset, so the caller must set kind. The value 0xffff in the data
// types stands for "not typed yet".
Resource *NewResource()
{
    Resource *r = t_resources.Get();
    memset(&r->pub, 0, sizeof r->pub);
    Resource *self = r;
    // The handle's private bytes carry the record's address and a mark.
    memcpy(r->pub.rh_private, &self, sizeof self);         // NOLINT(bugprone-sizeof-expression)
    memcpy(r->pub.rh_private + sizeof self, "NOVKRES", 8); // NOLINT(bugprone-sizeof-expression)
    r->pub.rh_DataType = 0xffff;
    r->pub.rh_DataSubType = 0xffff;
    r->io = nullptr;
    r->fd = -1;
    r->data = nullptr;
    r->size = r->pos = 0;
    r->head_len = 0;
    r->head_ok = false;
    r->next_open = nullptr;
    return r;
}

// A memory resource does not own its bytes, and a plug-in resource does not own its plug-in. Only
// a file descriptor is closed here.
void FreeResource(Resource *r)
{
    if (r->kind == Resource::kPlugin)
        UnlinkOpen(r);
    r->head_ok = false;
    if (r->kind == Resource::kFile && r->fd >= 0)
        close(r->fd);
    // Wiping the private bytes removes the mark, so ToResource refuses this handle while the
    // record is free.
    memset(r->pub.rh_private, 0, sizeof r->pub.rh_private);
    t_resources.Put(r);
}

// Case-insensitive prefix test. Answers false when data is shorter than text.
bool StartsWithNoCase(const uint8_t *data, size_t size, const char *text)
{
    size_t n = strlen(text);
    return size >= n && strncasecmp(reinterpret_cast<const char *>(data), text, n) == 0;
}

bool Contains(const uint8_t *data, size_t size, const char *text)
{
    return memmem(data, size, text, strlen(text)) != nullptr;
}

} // namespace

// Turns a public handle into its record. The mark must follow the address in rh_private, else the
// result is nullptr. memcpy reads the address whatever its alignment.
Resource *ToResource(ZE_RESOURCE_HANDLE *handle)
{
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the private bytes hold the record's address
    if (!handle || memcmp(handle->rh_private + sizeof(Resource *), "NOVKRES", 8) != 0)
        return nullptr;
    Resource *r;
    memcpy(&r, handle->rh_private, sizeof r); // NOLINT(bugprone-sizeof-expression): the address itself
    return r;
}

// The bytes are not copied, so they must stay alive and unchanged until the handle is closed.
ZE_RESOURCE_HANDLE *NewMemoryResource(const uint8_t *data, size_t size)
{
    Resource *r = NewResource();
    r->kind = Resource::kMemory;
    r->data = data;
    r->size = size;
    return &r->pub;
}

// Hands the cached head to a scan as its first chunk. This works only for a plug-in resource at
// offset 0 with a valid head. pos moves to the head's end, so the next ReadResource falls past the
// head and seeks the plug-in to head_len before reading on.
bool TakeHead(Resource *r, const uint8_t **data, size_t *size, int16_t *type, int16_t *sub)
{
    if (r->kind != Resource::kPlugin || !r->head_ok || r->pos != 0)
        return false;
    *data = r->head.data();
    *size = r->head_len;
    *type = r->head_type;
    *sub = r->head_sub;
    r->pos = r->head_len;
    return true;
}

// After this, the next plug-in read or seek goes to the plug-in itself.
void DropHead(Resource *r) { r->head_ok = false; }

// Answers the number of bytes read (0 at the end) or a negative error.
long ReadResource(Resource *r, uint8_t *buffer, size_t length)
{
    switch (r->kind) {
    case Resource::kPlugin: {
        if (r->head_ok) {
            // Serves from the cached head. With a 5000-byte head at pos 4096, a 64K request gets
            // 904 bytes.
            if (r->pos < r->head_len) {
                size_t n = std::min(length, r->head_len - r->pos);
                memcpy(buffer, r->head.data() + r->pos, n);
                r->pos += n;
                return static_cast<long>(n);
            }
            // Past the head: the plug-in may stand anywhere (others read through it too).
            long at = static_cast<long>(r->head_len);
            // The head is dropped before seeking, so SeekResource passes the move to the plug-in
            // instead of keeping the head.
            r->head_ok = false;
            int rc = SeekResource(r, at, SEEK_SET);
            if (rc < 0)
                return rc;
        }
        unsigned int count = 0;
        // A request is cut to 1 GiB to fit cf_Read's unsigned count, and a count reported above
        // the request is cut back to it.
        unsigned int want = static_cast<unsigned int>(std::min<size_t>(length, 1u << 30));
        int rc = r->io->cf_Read(r->io->context, buffer, want, &count);
        // Negative plug-in codes pass through; positive ones become ZE_ERR_READ.
        if (rc != 0)
            return rc < 0 ? rc : ZE_ERR_READ;
        return std::min<long>(count, static_cast<long>(want));
    }
    case Resource::kFile: {
        for (;;) {
            // Retries on EINTR. A partial read is returned as it is.
            ssize_t n = read(r->fd, buffer, length);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return ZE_ERR_READ;
        }
    }
    case Resource::kMemory: {
        // pos may stand past size after a seek, which gives 0 bytes.
        size_t n = r->pos < r->size ? std::min(length, r->size - r->pos) : 0;
        if (n > 0) // an empty member has no bytes at all
            memcpy(buffer, r->data + r->pos, n);
        r->pos += n;
        return static_cast<long>(n);
    }
    }
    return ZE_ERR_PARAM;
}

// Answers the new offset or a negative error.
int SeekResource(Resource *r, long offset, int whence)
{
    switch (r->kind) {
    case Resource::kPlugin: {
        if (r->head_ok) {
            // Back to the start keeps the head for the next read; any other move forgets it.
            if ((whence == SEEK_SET && offset == 0) || (whence == SEEK_CUR && offset == -static_cast<long>(r->pos))) {
                r->pos = 0;
                return 0;
            }
            // While the head serves reads, the plug-in's own position does not follow pos, so a
            // move relative to pos is made absolute. For example, pos 100 with SEEK_CUR +10
            // becomes SEEK_SET 110.
            if (whence == SEEK_CUR) {
                offset += static_cast<long>(r->pos);
                whence = SEEK_SET;
            }
            r->head_ok = false;
        }
        int position = 0;
        // offset is cut to int for cf_Seek, and SEEK_END goes to the plug-in unchanged.
        int rc = r->io->cf_Seek(r->io->context, static_cast<int>(offset), &position, whence);
        return rc != 0 ? (rc < 0 ? rc : ZE_ERR_READ) : position;
    }
    case Resource::kFile: {
        off_t at = lseek(r->fd, offset, whence);
        // Offsets above INT32_MAX are refused because the result is an int.
        return at < 0 || at > INT32_MAX ? ZE_ERR_READ : static_cast<int>(at);
    }
    case Resource::kMemory: {
        // A memory resource may seek past its end, and reads there give 0 bytes. An unknown
        // whence, or a target that is negative or above INT32_MAX, gives ZE_ERR_PARAM and leaves
        // pos as it was.
        long base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? static_cast<long>(r->pos)
                                         : static_cast<long>(r->size);
        long at = base + offset;
        if (whence < SEEK_SET || whence > SEEK_END || at < 0 || at > INT32_MAX)
            return ZE_ERR_PARAM;
        r->pos = static_cast<size_t>(at);
        return static_cast<int>(at);
    }
    }
    return ZE_ERR_PARAM;
}

// Tells a data type from the first n bytes. sub stays -1 unless the type has subtypes. The tests
// run in order: the ZIP magic comes first and plain text is tried last.
void SniffDataType(const uint8_t *d, size_t n, int16_t *type, int16_t *sub)
{
    *sub = -1;
    auto is = [&](const char *magic, size_t len) { return n >= len && memcmp(d, magic, len) == 0; };
    if (is("PK\x03\x04", 4) || is("PK\x05\x06", 4)) {
        // A ZIP with "[Content_Types].xml" in the bytes seen is OOXML, with sub 1 for word/, 2 for
        // xl/, 3 for ppt/, else -1. Failing that, META-INF/ makes it a JAR. A name that lies
        // beyond the first n bytes is not seen.
        if (Contains(d, n, "[Content_Types].xml")) {
            *type = ZE_DT_OOXML;
            *sub = static_cast<int16_t>(Contains(d, n, "word/")  ? 1
                                        : Contains(d, n, "xl/")  ? 2
                                        : Contains(d, n, "ppt/") ? 3
                                                                 : -1);
        } else {
            *type = Contains(d, n, "META-INF/") ? ZE_DT_JAR : ZE_DT_ZIP;
        }
    } else if (is("MZ", 2)) {
        *type = ZE_DT_EXE;
    } else if (is("\x7f"
                  "ELF",
                  4)) {
        *type = ZE_DT_ELF;
    } else if (is("%PDF", 4)) {
        *type = ZE_DT_PDF;
    } else if (is("GIF87a", 6) || is("GIF89a", 6)) {
        *type = ZE_DT_GIF;
    } else if (is("\xff\xd8\xff", 3)) {
        *type = ZE_DT_JPEG;
    } else if (is("\x89PNG", 4)) {
        *type = ZE_DT_PNG;
    } else if (is("\x1f\x8b", 2)) {
        *type = ZE_DT_GZIP;
    } else if (is("BZh", 3)) {
        *type = ZE_DT_BZIP2;
    } else if (is("{\\rtf", 5)) {
        *type = ZE_DT_RTF;
    } else if (is("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8)) {
        *type = ZE_DT_MSWORD;
    } else if (is("Rar!", 4)) {
        *type = ZE_DT_RAR;
    } else if (is("\xca\xfe\xba\xbe", 4)) {
        *type = ZE_DT_JAVA_CLASS;
    } else if (n >= 262 && memcmp(d + 257, "ustar", 5) == 0) {
        *type = ZE_DT_TAR;
    } else if (n >= 2 && d[0] == 'B' && d[1] == 'M' && n >= 26) {
        *type = ZE_DT_BMP;
    } else {
        // Leading spaces, tabs and line ends are skipped before the HTML and XML tests, which
        // ignore case, so "  <HTML>" is HTML with sub 1.
        size_t skip = 0;
        while (skip < n && (d[skip] == ' ' || d[skip] == '\t' || d[skip] == '\r' || d[skip] == '\n'))
            skip++;
        const uint8_t *t = d + skip;
        size_t left = n - skip;
        if (StartsWithNoCase(t, left, "<!doctype html") || StartsWithNoCase(t, left, "<html")) {
            *type = ZE_DT_HTML;
            *sub = 1;
            return;
        }
        if (StartsWithNoCase(t, left, "<?xml")) {
            *type = 1003;
            return;
        }
        // The table is built once and marks as 1 the control bytes below 0x20 other than tab, LF,
        // CR and form feed. Every byte from 0x20 up, 0x7f and 0x80-0xff included, counts as text.
        static const struct TextBytes {
            uint8_t bad[256];
            TextBytes()
            {
                for (int c = 0; c < 256; c++)
                    bad[c] = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
            }
        } text_bytes;
        // Only the first 512 bytes are checked. Empty input gives ZE_DT_UNKNOWN.
        size_t look = std::min<size_t>(n, 512);
        unsigned bad = 0;
        for (size_t i = 0; i < look; i++) // no branch per byte
            bad |= text_bytes.bad[d[i]];
        *type = n > 0 && !bad ? ZE_DT_TEXT : ZE_DT_UNKNOWN;
    }
}

} // namespace novk

using namespace novk;

namespace {

// Reads the first bytes of a resource and leaves it (and its plug-in) at offset 0. A
// plug-in resource keeps what it read, up to want bytes, for its next read from offset 0.
int HeadType(Resource *r, int16_t *type, int16_t *sub, size_t want)
{
    // A plug-in that already holds a head answers its cached type without reading again.
    if (r->kind == Resource::kPlugin && r->head_ok) {
        *type = r->head_type;
        *sub = r->head_sub;
        r->pos = 0;
        return 0;
    }
    uint8_t small[kSniffBytes];
    uint8_t *head = small;
    // A plug-in keeps the head in its own buffer, at least kSniffBytes long. Other kinds read into
    // a stack buffer of kSniffBytes.
    if (r->kind == Resource::kPlugin) {
        want = std::max(want, kSniffBytes);
        if (r->head.size() < want)
            r->head.resize(want);
        head = r->head.data();
    } else {
        want = kSniffBytes;
    }
    // head_ok is false at this point, so this seek reaches the plug-in or the file itself.
    int rc = SeekResource(r, 0, SEEK_SET);
    if (rc < 0)
        return rc;
    size_t have = 0;
    // Reads until at least kSniffBytes are in or the end is reached, each read asking for want -
    // have. With want at 64K, a plug-in answering 3000 and then 5000 bytes leaves a head of 8000.
    while (have < kSniffBytes) {
        long n = ReadResource(r, head + have, want - have);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    // Only the first kSniffBytes decide the type.
    SniffDataType(head, std::min(have, kSniffBytes), type, sub);
    // This rewind happens before head_ok is set, so the seek goes to the plug-in and leaves it at
    // 0 as well.
    rc = SeekResource(r, 0, SEEK_SET);
    if (rc < 0)
        return rc;
    // After a failure above, head_ok stays false and nothing is cached.
    if (r->kind == Resource::kPlugin) {
        r->head_len = have;
        r->head_type = *type;
        r->head_sub = *sub;
        r->head_ok = true;
        r->pos = 0;
    }
    return 0;
}

// A plug-in needs at least the ZE_IOPLUGIN_SIZE_WORD size plus both read and seek entries.
// cf_Replace is optional and is used only by ReplaceRoot.
bool UsablePlugin(const ZEIOPlugIn *io)
{
    return io && io->size >= ZE_IOPLUGIN_SIZE_WORD && io->cf_Read && io->cf_Seek;
}

} // namespace

extern "C" {

// mode and the reserved arguments are ignored. The plug-in is not copied (r->io points at it), so
// it must outlive the handle. A path is opened read-only.
int ZEOpenResource(void *source, int type, int mode, int reserved1, int reserved2, ZE_RESOURCE_HANDLE **handle)
{
    (void)mode;
    (void)reserved1;
    (void)reserved2;
    NOVK_FORCED("ZEOpenResource");
    if (!source || !handle || (type != ZE_RESOURCE_IOPLUGIN && type != ZE_RESOURCE_FILE))
        return ZE_ERR_PARAM;
    int rc = 0;
    if (type == ZE_RESOURCE_IOPLUGIN) {
        auto *io = static_cast<ZEIOPlugIn *>(source);
        if (!UsablePlugin(io)) {
            rc = ZE_ERR_PARAM;
        } else {
            Resource *r = NewResource();
            r->kind = Resource::kPlugin;
            r->io = io;
            // Linked so that ZEResourceDataType on this thread can find it.
            LinkOpen(r);
            *handle = &r->pub;
        }
    } else {
        int fd = open(static_cast<const char *>(source), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            rc = ZE_ERR_OPEN;
        } else {
            Resource *r = NewResource();
            r->kind = Resource::kFile;
            r->fd = fd;
            *handle = &r->pub;
        }
    }
    // Only file opens log their path.
    if (JournalOn())
        Journal("ZEOpenResource",
                JsonNum("type", type) +
                    (type == ZE_RESOURCE_FILE ? JsonStr("path", static_cast<const char *>(source)) : ""),
                rc);
    return rc;
}

// FreeResource also unlinks a plug-in resource and closes a file.
int ZECloseResource(ZE_RESOURCE_HANDLE *handle)
{
    Resource *r = ToResource(handle);
    if (!r)
        return ZE_ERR_PARAM;
    FreeResource(r);
    return 0;
}

int ZELseekResource(ZE_RESOURCE_HANDLE *handle, long offset, int whence)
{
    Resource *r = ToResource(handle);
    return r ? SeekResource(r, offset, whence) : ZE_ERR_PARAM;
}

// Reads at most 65535 bytes, so the result fits the 16-bit count.
int ZEReadResource(ZE_RESOURCE_HANDLE *handle, void *buffer, uint32_t length, uint16_t *count)
{
    Resource *r = ToResource(handle);
    if (!r || !buffer || !count)
        return ZE_ERR_PARAM;
    long n = ReadResource(r, static_cast<uint8_t *>(buffer), std::min<uint32_t>(length, 65535));
    if (n < 0)
        return static_cast<int>(n);
    *count = static_cast<uint16_t>(n);
    return 0;
}

// Types source through a temporary resource, which is closed before returning.
int ZEResourceDataType(ZEHANDLE handle, void *source, int type, int reserved1, int reserved2, ZE_DATA_TYPE *data_type)
{
    (void)reserved1;
    (void)reserved2;
    NOVK_FORCED("ZEResourceDataType");
    if (!ToInstance(handle) || !source || !data_type)
        return ZE_ERR_PARAM;
    ZE_RESOURCE_HANDLE *opened = nullptr;
    int rc = ZEOpenResource(source, type, 0, 0, 0, &opened);
    if (rc != 0)
        return rc;
    memset(data_type, 0, sizeof *data_type);
    // When the plug-in is open for a scan on this thread, the head goes there: the scan
    // takes it as its first read.
    Resource *r = ToResource(opened);
    // r itself is linked too, which is why it is excluded. When live exists, its head (up to
    // kHeadBytes) stays cached on it for the scan's TakeHead. Otherwise the head read into r is
    // lost when r is closed.
    Resource *live = type == ZE_RESOURCE_IOPLUGIN ? OpenOver(r->io, r) : nullptr;
    rc = live ? HeadType(live, &data_type->dt_Type, &data_type->dt_SubType, kHeadBytes)
              : HeadType(r, &data_type->dt_Type, &data_type->dt_SubType, kSniffBytes);
    ZECloseResource(opened);
    return rc;
}

int ZEDataTypeFD(ZEHANDLE handle, ZE_RESOURCE_HANDLE *resource, void *user)
{
    (void)user;
    Resource *r = ToResource(resource);
    if (!ToInstance(handle) || !r)
        return ZE_ERR_PARAM;
    int16_t type, sub;
    // The type is stored on the handle as unsigned, so a sub of -1 becomes 0xffff. On failure the
    // handle keeps its old types; user is ignored.
    int rc = HeadType(r, &type, &sub, kSniffBytes);
    if (rc == 0) {
        resource->rh_DataType = static_cast<uint16_t>(type);
        resource->rh_DataSubType = static_cast<uint16_t>(sub);
    }
    return rc;
}

} // extern "C"
