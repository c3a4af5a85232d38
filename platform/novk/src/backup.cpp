// Encrypted backups (.qtn): AES-256-GCM with a random IV under the key in the agent's
// "novk.key" (mode 0600). Layout: "NOVKQTN1", 12-byte IV, the encrypted header, path and
// content, and the 16-byte tag. Nothing is restored before the tag checks.
#include <fcntl.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "novk_internal.h"

namespace novk {

namespace {

const char kMagic[8] = {'N', 'O', 'V', 'K', 'Q', 'T', 'N', '1'};
constexpr size_t kIv = 12, kTag = 16;
constexpr uint32_t kMaxPath = 65536;

struct Header {
    uint32_t version;
    uint32_t path_len;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint32_t reserved;
    uint64_t time;
    uint64_t size;
};
static_assert(sizeof(Header) == 40, "backup header");

struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Uses the first line that starts with "key=". The value must be exactly 64 hex digits after
// trailing CR and spaces are trimmed, giving 32 key bytes. Any other form, or no such line,
// returns ZE_ERR_NO_KEY.
int ReadKey(uint8_t key[32])
{
    std::ifstream in(Rooted("/opt/kz_agent/novk.key"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "key=") != 0)
            continue;
        std::string hex = line.substr(4);
        while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' '))
            hex.pop_back();
        if (hex.size() != 64)
            return ZE_ERR_NO_KEY;
        for (size_t i = 0; i < 32; i++) {
            unsigned v;
            if (sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1)
                return ZE_ERR_NO_KEY;
            key[i] = static_cast<uint8_t>(v);
        }
        return 0;
    }
    return ZE_ERR_NO_KEY;
}

// Retries when a write is interrupted by a signal and continues after short writes. A zero or
// failed write returns false.
bool WriteAll(int fd, const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns false on end of file before size bytes arrive, so a truncated input counts as a failure.
bool ReadAll(int fd, void *data, size_t size)
{
    uint8_t *p = static_cast<uint8_t *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// dirname may modify its argument, so it is given a copy.
std::string Folder(const std::string &path)
{
    std::string copy = path;
    return dirname(&copy[0]);
}

// A file written beside its target that has no name until it is complete, so a process
// cut while writing leaves nothing behind. Where the file system cannot make a nameless
// file, a named temporary (pattern ending in "XXXXXX") stands in for it.
struct NewFile {
    int fd = -1;
    std::string temp; // the named temporary, while there is one

    NewFile(const std::string &target, const std::string &pattern)
    {
        // O_TMPFILE creates an unnamed file in the target's folder. Because it is in the same file
        // system, linkat can give it its final name later.
        fd = open(Folder(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            temp = pattern;
            // mkostemp replaces the trailing XXXXXX in temp, so temp keeps the real name, which
            // the destructor unlinks on failure.
            fd = mkostemp(&temp[0], O_CLOEXEC); // 0600
            if (fd < 0)
                temp.clear();
        }
    }
    ~NewFile()
    {
        if (fd >= 0)
            close(fd);
        // temp is still set only when publishing did not finish, so the partial file is removed.
        if (!temp.empty())
            unlink(temp.c_str());
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Closes the written file and gives it the target's name, replacing whatever is there
    // (a link included, never followed). False when it could not.
    bool Publish(const std::string &target)
    {
        if (temp.empty()) {
            // Linking succeeds only when the target name is free, and the file then needs nothing
            // more than closing.
            if (LinkAt(target))
                return Close();
            if (errno != EEXIST)
                return false;
            // The name is taken: a unique name of its own first, which the rename moves.
            uint8_t random[6];
            for (int i = 0; i < 64 && temp.empty(); i++) {
                if (RAND_bytes(random, sizeof random) != 1)
                    return false;
                std::string name = target + ".";
                for (uint8_t r : random)
                    name += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[r % 62];
                if (LinkAt(name))
                    temp = name;
                else if (errno != EEXIST)
                    return false;
            }
            if (temp.empty())
                return false;
        }
        if (!Close() || rename(temp.c_str(), target.c_str()) != 0)
            return false;
        // The name now belongs to the target, so clearing it keeps the destructor from unlinking
        // it.
        temp.clear();
        return true;
    }

private:
    bool Close()
    {
        int rc = close(fd);
        fd = -1;
        return rc == 0;
    }

    bool LinkAt(const std::string &name) const
    {
        // AT_EMPTY_PATH links the open descriptor itself to the name.
        if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        // Without the capability that linking by descriptor needs: through the proc link.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
};

// Decrypts a backup. Calls sink(header, path) once the header is in, then
// content(bytes, n) for the content; answers 0 only when the tag checked.
template <typename Head, typename Body>
int Decrypt(const char *backup, Head &&on_header, Body &&on_content)
{
    uint8_t key[32];
    int rc = ReadKey(key);
    if (rc != 0)
        return rc;
    int fd = open(backup, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        OPENSSL_cleanse(key, sizeof key);
        return ZE_ERR_OPEN;
    }
    struct stat st;
    char magic[8];
    uint8_t iv[kIv], tag[kTag];
    rc = ZE_ERR_BAD_BACKUP;
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= static_cast<off_t>(sizeof magic + kIv + kTag + sizeof(Header)) &&
        ReadAll(fd, magic, sizeof magic) && memcmp(magic, kMagic, sizeof magic) == 0 && ReadAll(fd, iv, kIv) &&
        pread(fd, tag, kTag, st.st_size - static_cast<off_t>(kTag)) == static_cast<ssize_t>(kTag) && ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1) {
        int outl = 0;
        // The magic goes in as additional authenticated data. It is not encrypted but it is
        // covered by the tag, just as ZEEncBackupFile adds it.
        EVP_DecryptUpdate(ctx.get(), nullptr, &outl, reinterpret_cast<const uint8_t *>(kMagic), sizeof kMagic);
        // This is the size of the ciphertext between the IV and the tag. The minimum size checked
        // above makes sure it cannot underflow.
        uint64_t left = static_cast<uint64_t>(st.st_size) - sizeof magic - kIv - kTag;
        std::vector<uint8_t> in(65536), out(65536 + 32);
        std::string head; // header and path, as they come in
        Header header {};
        bool have_header = false, ok = true;
        while (left > 0 && ok) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
            ok = ReadAll(fd, in.data(), n) && EVP_DecryptUpdate(ctx.get(), out.data(), &outl, in.data(), (int)n) == 1;
            left -= n;
            size_t used = 0;
            while (ok && !have_header && used < static_cast<size_t>(outl)) {
                // First this gathers the 40 header bytes, then path_len more for the path. For
                // example, with path_len 10 the target is 50 bytes, and an 8-byte chunk moves head
                // from 40 to 48.
                size_t want = head.size() < sizeof header ? sizeof header - head.size()
                                                          : sizeof header + header.path_len - head.size();
                size_t take = std::min(want, static_cast<size_t>(outl) - used);
                head.append(reinterpret_cast<char *>(out.data()) + used, take);
                used += take;
                if (head.size() == sizeof header) {
                    memcpy(&header, head.data(), sizeof header);
                    // Rejects a version other than 1 or an empty or oversized path before any path
                    // bytes are collected.
                    ok = header.version == 1 && header.path_len > 0 && header.path_len < kMaxPath;
                }
                if (ok && head.size() >= sizeof header && head.size() == sizeof header + header.path_len) {
                    have_header = true;
                    ok = on_header(header, head.substr(sizeof header)) == 0;
                }
            }
            // Any plaintext left in this chunk after the header and path is file content.
            if (ok && have_header && used < static_cast<size_t>(outl))
                ok = on_content(out.data() + used, static_cast<size_t>(outl) - used) == 0;
        }
        // The content callback has already run on data that is not yet authenticated. Only a
        // matching tag here gives rc 0, and the callers only act on the result when it is 0.
        if (ok && have_header && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data(), &outl) == 1)
            rc = 0;
    }
    OPENSSL_cleanse(key, sizeof key);
    close(fd);
    return rc;
}

} // namespace

} // namespace novk

using namespace novk;

extern "C" {

int ZEEncBackupFile(const char *source, const char *destination)
{
    NOVK_FORCED("ZEEncBackupFile");
    if (!source || !destination || !*source || !*destination || strlen(source) >= kMaxPath)
        return ZE_ERR_PARAM;
    uint8_t key[32];
    int rc = ReadKey(key);
    int in = -1;
    std::unique_ptr<NewFile> file;
    int out = -1;
    struct stat st;
    if (rc == 0) {
        in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
            rc = ZE_ERR_OPEN;
    }
    if (rc == 0) {
        file = std::make_unique<NewFile>(destination, std::string(destination) + ".XXXXXX");
        out = file->fd;
        if (out < 0)
            rc = ZE_ERR_WRITE;
    }
    if (rc == 0) {
        Cipher ctx(EVP_CIPHER_CTX_new());
        uint8_t iv[kIv], tag[kTag];
        // Owner, group, mode and size come from the open descriptor, so they describe the file
        // actually read.
        Header header {1,
                       static_cast<uint32_t>(strlen(source)),
                       st.st_uid,
                       st.st_gid,
                       st.st_mode,
                       0,
                       static_cast<uint64_t>(time(nullptr)),
                       static_cast<uint64_t>(st.st_size)};
        std::vector<uint8_t> plain(65536), cipher(65536 + 32);
        int outl = 0;
        bool ok = ctx && RAND_bytes(iv, kIv) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &outl, reinterpret_cast<const uint8_t *>(kMagic),
                                    sizeof kMagic) == 1 &&
                  WriteAll(out, kMagic, sizeof kMagic) && WriteAll(out, iv, kIv);
        auto put = [&](const void *data, size_t n) {
            return EVP_EncryptUpdate(ctx.get(), cipher.data(), &outl, static_cast<const uint8_t *>(data), (int)n) ==
                       1 &&
                   WriteAll(out, cipher.data(), static_cast<size_t>(outl));
        };
        // The header and path are encrypted in front of the content, matching the order Decrypt
        // parses them.
        ok = ok && put(&header, sizeof header) && put(source, header.path_len);
        while (ok) {
            ssize_t n = read(in, plain.data(), plain.size());
            if (n < 0 && errno == EINTR)
                continue;
            // A read error gives ZE_ERR_READ. End of file (n == 0) just ends the loop.
            if (n < 0)
                rc = ZE_ERR_READ;
            if (n <= 0)
                break;
            ok = put(plain.data(), static_cast<size_t>(n));
        }
        // The GCM tag exists only after finalizing, so it is written last. fsync runs before
        // publishing so the named backup is complete on disk.
        ok = ok && rc == 0 && EVP_EncryptFinal_ex(ctx.get(), cipher.data(), &outl) == 1 &&
             WriteAll(out, cipher.data(), static_cast<size_t>(outl)) &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1 && WriteAll(out, tag, kTag) &&
             fsync(out) == 0;
        if (!ok && rc == 0)
            rc = ZE_ERR_WRITE;
    }
    OPENSSL_cleanse(key, sizeof key);
    if (in >= 0)
        close(in);
    // The file is given the destination name only after a complete, synced write.
    if (rc == 0 && !file->Publish(destination))
        rc = ZE_ERR_WRITE;
    file.reset(); // a failed backup leaves nothing behind
    Journal("ZEEncBackupFile", JsonStr("source", source) + JsonStr("destination", destination), rc);
    return rc;
}

int ZEGetBackupFileInfo(const char *backup, ZE_BACKUP_FILE_INFO *info)
{
    NOVK_FORCED("ZEGetBackupFileInfo");
    if (!backup || !info)
        return ZE_ERR_PARAM;
    ZE_BACKUP_FILE_INFO found;
    memset(&found, 0, sizeof found);
    // The content callback discards the data, but the whole file is still decrypted so that the
    // tag is checked before info is filled.
    int rc = Decrypt(
        backup,
        [&](const Header &h, const std::string &path) {
            (void)snprintf(found.FileName, sizeof found.FileName, "%s", path.c_str());
            (void)snprintf(found.PlatformName, sizeof found.PlatformName, "%s", "Linux");
            found.FileAttrib = h.mode;
            found.IsUnicode = 0;
            // The 64-bit time is cut to 32 bits for the output structure.
            found.backupTime = static_cast<uint32_t>(h.time);
            return 0;
        },
        [](const uint8_t *, size_t) { return 0; });
    // info is left untouched unless the tag checked.
    if (rc == 0)
        *info = found;
    Journal("ZEGetBackupFileInfo", JsonStr("backup", backup), rc);
    return rc;
}

int ZERestoreFile(const char *backup, const char *target)
{
    NOVK_FORCED("ZERestoreFile");
    if (!backup || !target || !*target)
        return ZE_ERR_PARAM;
    // The fallback temporary is created in the target's folder, so the final rename stays within
    // one file system.
    NewFile file(target, Folder(target) + "/.novk_restore.XXXXXX");
    int fd = file.fd;
    if (fd < 0) {
        Journal("ZERestoreFile", JsonStr("backup", backup) + JsonStr("target", target), ZE_ERR_OPEN);
        return ZE_ERR_OPEN;
    }
    Header header {};
    int rc = Decrypt(
        backup,
        [&](const Header &h, const std::string &) {
            header = h;
            return 0;
        },
        [&](const uint8_t *data, size_t n) { return WriteAll(fd, data, n) ? 0 : ZE_ERR_WRITE; });
    if (rc == 0) {
        // Without the right to give the file away (tests as a plain user) it stays ours.
        if (fchown(fd, header.uid, header.gid) != 0 && errno != EPERM)
            rc = ZE_ERR_WRITE;
        // Only the permission bits are applied. The file-type bits in the stored mode are masked
        // off.
        if (rc == 0 && (fchmod(fd, header.mode & 07777) != 0 || fsync(fd) != 0))
            rc = ZE_ERR_WRITE;
    }
    // Publishing replaces whatever is at target, a link included, without following it.
    if (rc == 0 && !file.Publish(target))
        rc = ZE_ERR_WRITE;
    Journal("ZERestoreFile", JsonStr("backup", backup) + JsonStr("target", target), rc);
    return rc;
}

} // extern "C"
