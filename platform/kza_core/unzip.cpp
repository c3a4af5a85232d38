// ZIP extraction that keeps every entry inside its destination folder: all names and
// attributes are checked before the first entry is handed on, data is written to a new
// file and renamed into place only after its size and CRC proved right, and folders on the
// way are opened without following links.
#include "kza_core_app.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include <zip.h>
#include <zlib.h>

namespace KzaCore {

namespace {

// Guards g_limits. Readers take a copy under the lock.
std::mutex g_limitsLock;
UnzipLimits g_limits;

// Splits a relative entry name into its parts; false for names that could leave the
// folder or that no file can have.
bool SplitName(const std::string &name, std::vector<std::string> &parts, bool &isDir, std::string &why)
{
    // "a/b/" gives parts a and b with isDir set. "a//b" and "./a" are refused for an empty or "."
    // part, and "/a" as absolute.
    parts.clear();
    isDir = false;
    if (name.empty()) {
        why = "empty name";
        return false;
    }
    if (name[0] == '/') {
        why = "absolute name";
        return false;
    }
    std::string n = name;
    if (n.back() == '/') {
        isDir = true;
        n.pop_back();
    }
    if (n.empty() || n.size() >= PATH_MAX) {
        why = "bad name length";
        return false;
    }
    size_t pos = 0;
    while (pos <= n.size()) {
        size_t end = n.find('/', pos);
        if (end == std::string::npos)
            end = n.size();
        std::string part = n.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == "." || part == "..") {
            why = part == ".." ? "\"..\" in name" : "empty or \".\" part in name";
            return false;
        }
        if (part.size() > NAME_MAX) {
            why = "name part too long";
            return false;
        }
        parts.push_back(part);
    }
    return true;
}

// Joins the first count parts: a, b, c with count 2 gives "a/b".
std::string Join(const std::vector<std::string> &parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); i++) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// Opens root/parts[0..count) as folders, creating missing ones when create is set; no
// link is followed. -1 with errno on failure.
int OpenFolders(int rootfd, const std::vector<std::string> &parts, size_t count, bool create)
{
    // Works on a duplicate, so the caller's rootfd is never closed. Each step closes the previous
    // folder and keeps errno across that close. With count 0 the duplicate of the root is
    // returned.
    int cur = fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < count && cur >= 0; i++) {
        int next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is accepted when another process made the folder in between. The reopen still
            // refuses a link there.
            if (mkdirat(cur, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                int e = errno;
                close(cur);
                errno = e;
                return -1;
            }
            next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int e = errno;
        close(cur);
        errno = e;
        cur = next;
    }
    return cur;
}

// One checked entry: its archive index, its name split into parts, and what the callback and
// Extract need.
struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;
    ZipEntry info;
};

std::string EntryText(const std::string &name, const std::string &why)
{
    std::string text = "entry '";
    text.append(name).append("': ").append(why);
    return text;
}

bool Fail(const std::string &archive, const std::string &why)
{
    wxLogError("Unzip %s: %s", wxString::FromUTF8(archive.c_str()), wxString::FromUTF8(why.c_str()));
    return false;
}

// Checks every entry of the archive; fills entries in archive order.
bool CheckEntries(zip_t *z, const std::string &archive, const std::string &root, std::vector<Entry> &entries)
{
    // The limits are copied once, so a change during this archive does not apply to it.
    UnzipLimits limits = GetUnzipLimits();
    zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries)
        return Fail(archive, "too many entries (" + std::to_string(count) + ")");
    uint64_t total = 0;
    std::set<std::string> files, folders;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            return Fail(archive, "unreadable entry " + std::to_string(i));
        std::string name = st.name;
        Entry e;
        e.index = i;
        std::string why;
        bool isDir = false;
        if (!SplitName(name, e.parts, isDir, why))
            return Fail(archive, EntryText(name, why));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return Fail(archive, "entry '" + name + "': encrypted");
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        unsigned mode = 0;
        // On Unix archives the mode is in the upper 16 bits. For example 0100755 << 16 yields a
        // regular file with mode 0755. Other systems leave the mode at 0, and the defaults apply.
        if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
            mode = attr >> 16;
            unsigned type = mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                return Fail(archive, "entry '" + name + "': not a regular file or folder (link, device or FIFO)");
            if (type == S_IFDIR && !isDir)
                return Fail(archive, "entry '" + name + "': folder without a folder name");
            if (mode & (S_ISUID | S_ISGID | S_ISVTX))
                return Fail(archive, "entry '" + name + "': setuid, setgid or sticky bit");
        }
        total += st.size;
        // The second test catches a single size large enough to wrap total around.
        if (total > limits.maxTotalBytes || st.size > limits.maxTotalBytes)
            return Fail(archive, "entries too large (" + std::to_string(total) + " bytes)");
        if (isDir && st.size != 0)
            return Fail(archive, "entry '" + name + "': folder with data");
        std::string rel = Join(e.parts, e.parts.size());
        // The 2 covers the joining slash and the terminator.
        if (rel.size() + root.size() + 2 >= PATH_MAX)
            return Fail(archive, "entry '" + name + "': path too long");
        // One name, one kind: no duplicate files, no file where a folder must be.
        for (size_t k = 1; k < e.parts.size(); k++) {
            // Every prefix becomes a folder. A file already recorded at a prefix fails here. A
            // file that comes after a folder of its name fails at the duplicate test below.
            std::string parent = Join(e.parts, k);
            if (files.count(parent))
                return Fail(archive, "entry '" + name + "': below a file entry");
            folders.insert(parent);
        }
        if (isDir) {
            if (files.count(rel))
                return Fail(archive, "entry '" + name + "': folder and file of one name");
            folders.insert(rel);
        } else {
            if (files.count(rel) || folders.count(rel))
                return Fail(archive, "entry '" + name + "': duplicate name");
            files.insert(rel);
        }
        e.info.name = wxString::FromUTF8(name.c_str());
        e.info.root = root;
        e.info.relative = rel;
        e.info.size = st.size;
        e.info.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        e.info.isDir = isDir;
        // Group and other write are removed: 0777 becomes 0755. A result of 0 gets the default
        // 0755 for folders or 0644 for files.
        unsigned perm = mode & 0777 & ~022U;
        e.info.mode = perm ? perm : (isDir ? 0755 : 0644);
        entries.push_back(std::move(e));
    }
    // What is already in the folder: no link or non-folder where the path needs a folder,
    // no folder where a file goes. (Checked again by the no-follow opens while writing.)
    for (const Entry &e : entries) {
        std::string path = root;
        for (size_t k = 0; k < e.parts.size(); k++) {
            path += "/" + e.parts[k];
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                break;
            bool last = k + 1 == e.parts.size();
            if ((!last || e.info.isDir) && !S_ISDIR(st.st_mode))
                return Fail(archive, "entry '" + e.info.relative + "': '" + path + "' is not a folder");
            if (last && !e.info.isDir && S_ISDIR(st.st_mode))
                return Fail(archive, "entry '" + e.info.relative + "': '" + path + "' is a folder");
        }
    }
    return true;
}

// Repeats after partial writes and EINTR. A write of 0 counts as failure so the loop cannot spin.
bool WriteAll(int fd, const char *data, size_t len)
{
    while (len) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string TempName()
{
    static std::atomic<unsigned> counter {0};
    // Unique within the process through the pid and a shared counter. O_EXCL still refuses a name
    // that already exists.
    return ".kzunzip-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Writes one entry: a new file in the target folder, renamed over the destination after
// its size and CRC checked.
bool Extract(zip_t *z, int rootfd, const Entry &e, const std::string &archive)
{
    const ZipEntry &info = e.info;
    // A file needs all its parts but the last opened as folders. A folder needs all of them.
    size_t folders = info.isDir ? e.parts.size() : e.parts.size() - 1;
    int dirfd = OpenFolders(rootfd, e.parts, folders, true);
    if (dirfd < 0) {
        char buf[128];
        return Fail(archive,
                    "entry '" + info.relative + "': cannot open its folder: " + strerror_r(errno, buf, sizeof buf));
    }
    if (info.isDir) {
        close(dirfd);
        return true;
    }
    std::string tmp = TempName();
    int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        close(dirfd);
        return Fail(archive, "entry '" + info.relative + "': cannot create a file in its folder");
    }
    std::string why;
    zip_file_t *zf = zip_fopen_index(z, e.index, 0);
    if (!zf)
        why = std::string("cannot read: ") + zip_strerror(z);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t done = 0;
    // Static so 64 KiB is not placed on the stack, and thread_local so concurrent Unzip calls use
    // separate buffers.
    static thread_local char buf[1 << 16];
    while (zf && why.empty()) {
        zip_int64_t n = zip_fread(zf, buf, sizeof buf);
        if (n < 0) {
            why = std::string("damaged data: ") + zip_file_strerror(zf);
            break;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
        // Stops as soon as the data passes the declared size, which CheckEntries bounded, so no
        // more than that size is written.
        if (done > info.size) {
            why = "more data than its size";
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(n));
        if (!WriteAll(fd, buf, static_cast<size_t>(n)))
            why = "write failed";
    }
    if (zf)
        zip_fclose(zf);
    if (why.empty() && done != info.size)
        why = "less data than its size";
    // When the archive gives no CRC, info.crc is 0, which is also the CRC of a zero-length file.
    if (why.empty() && static_cast<uint32_t>(crc) != info.crc)
        why = "CRC mismatch";
    if (why.empty() && fchmod(fd, info.mode) != 0)
        why = "cannot set its mode";
    // An error reported by close fails the entry too, since a delayed write error can surface
    // there.
    if (close(fd) != 0 && why.empty())
        why = "write failed";
    // renameat replaces an existing file of that name in one step. CheckEntries already refused a
    // folder there.
    if (why.empty() && renameat(dirfd, tmp.c_str(), dirfd, e.parts.back().c_str()) != 0)
        why = "cannot rename into place";
    if (!why.empty())
        (void)unlinkat(dirfd, tmp.c_str(), 0);
    close(dirfd);
    return why.empty() || Fail(archive, EntryText(info.relative, why));
}

} // namespace

void SetUnzipLimits(const UnzipLimits &limits)
{
    std::lock_guard<std::mutex> g(g_limitsLock);
    g_limits = limits;
}

UnzipLimits GetUnzipLimits()
{
    std::lock_guard<std::mutex> g(g_limitsLock);
    return g_limits;
}

// Every entry is checked before anything is written. The callback may skip an entry by returning
// false. The first failed extraction stops the loop, and entries already written stay. Trailing
// slashes are trimmed, so "/a//" becomes "/a" while "/" stays "/".
bool Unzip(const wxString &archive, const wxString &destination, UnzipCallback callback, void *context)
{
    std::string arch = Utf8(archive);
    std::string root = Utf8(destination);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // A link is refused as the archive, O_NONBLOCK keeps a FIFO from blocking the open, and fstat
    // then requires a regular file.
    int fd = open(arch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return Fail(arch, "not a readable regular file");
    }
    int err = 0;
    zip_t *z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    // On failure the descriptor still belongs to this function, so it is closed here.
    if (!z) {
        close(fd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = std::string("not a valid ZIP archive: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Fail(arch, why);
    }
    std::vector<Entry> entries;
    bool ok = CheckEntries(z, arch, root, entries);
    int rootfd = -1;
    if (ok) {
        rootfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootfd < 0)
            ok = Fail(arch, "destination folder '" + root + "' cannot be opened");
    }
    for (size_t i = 0; ok && i < entries.size(); i++) {
        const Entry &e = entries[i];
        wxString dest = wxString::FromUTF8((root + "/" + e.info.relative).c_str());
        if (callback && !callback(context, &e.info, dest))
            continue;
        ok = Extract(z, rootfd, e, arch);
    }
    if (rootfd >= 0)
        close(rootfd);
    // Closes the read-only archive without writing anything.
    zip_discard(z);
    return ok;
}

// Removes one file below root without following links in the folders on the way. "a/b.txt" opens a
// and unlinks b.txt. Names ending in "/" and unsafe names are refused. A missing folder or file
// counts as success.
bool RemoveBelow(const std::string &root, const std::string &relative)
{
    std::vector<std::string> parts;
    bool isDir = false;
    std::string why;
    if (!SplitName(relative, parts, isDir, why) || isDir)
        return false;
    int rootfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0)
        return false;
    int dirfd = OpenFolders(rootfd, parts, parts.size() - 1, false);
    int e = errno;
    close(rootfd);
    if (dirfd < 0)
        return e == ENOENT;
    bool ok = unlinkat(dirfd, parts.back().c_str(), 0) == 0 || errno == ENOENT;
    close(dirfd);
    return ok;
}

// Tries the members in order and keeps the first one that exists, fits within cap and reads
// completely. After a failed attempt, out may hold that attempt's bytes. On success chunkName
// becomes "@archive:member".
bool ReadZipMember(const std::string &archive, const std::vector<std::string> &members, std::string &out, uint64_t cap,
                   std::string *chunkName)
{
    int err = 0;
    zip_t *z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!z)
        return false;
    bool ok = false;
    for (const std::string &member : members) {
        zip_int64_t idx = zip_name_locate(z, member.c_str(), 0);
        zip_stat_t st;
        zip_stat_init(&st);
        if (idx >= 0 && zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
            st.size <= cap) {
            zip_file_t *zf = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
            if (zf) {
                out.assign(static_cast<size_t>(st.size), '\0');
                // A zero-size member skips the read, since out has no first byte to point at.
                zip_int64_t n = st.size ? zip_fread(zf, &out[0], st.size) : 0;
                char extra;
                // The last read checks the CRC; a member longer than its size is refused.
                ok = n == static_cast<zip_int64_t>(st.size) && zip_fread(zf, &extra, 1) == 0;
                zip_fclose(zf);
            }
        }
        if (ok) {
            if (chunkName)
                *chunkName = ("@" + archive).append(":").append(member);
            break;
        }
    }
    zip_discard(z);
    return ok;
}

// The one-member form, with the same results as the list form.
bool ReadZipMember(const std::string &archive, const std::string &member, std::string &out, uint64_t cap,
                   std::string *chunkName)
{
    return ReadZipMember(archive, std::vector<std::string> {member}, out, cap, chunkName);
}

} // namespace KzaCore
