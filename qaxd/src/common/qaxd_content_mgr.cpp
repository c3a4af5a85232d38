/*
 * Encrypts and decrypts the daemon's content files with OpenSSL's AES-256-GCM, used as a bare key
 * stream. Every operation goes through Transform, which reads the key and IV again from the key
 * file named by QAXDPrefix on each call and wipes them afterwards, so the singleton holds no key
 * between calls. File operations run read_whole, then transform_whole_file into a buffer of the
 * input size plus 32, and then either hand that buffer to the caller or write it over the output
 * path through qaxd_write_replace. Each failure is logged through CM_LOG and returned as false,
 * and buffers are freed on the failing path.
 */
#include "qaxd_content_mgr.h"
#include "qaxd_hex.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

// Messages of this file name their source as the component, not the file.
#define CM_LOG(fmt, ...)                                                                                               \
    do {                                                                                                               \
        if (qaxd_log_enabled(QAXD_LOG_ERR))                                                                            \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kz_am/%d] | " fmt " | %s:%d:%s", QAXD_LOG_ERR, ##__VA_ARGS__,           \
                  "qaxd_content_mgr", __LINE__, __func__);                                                             \
    } while (0)

namespace {

// Returns the text of the oldest queued OpenSSL error and removes it from the thread's error
// queue. The thread_local buffer keeps threads apart but is overwritten by the same thread's next
// call.
const char *ssl_error()
{
    static thread_local char text[256];
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "no error";
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

// "<hex>" of exactly 2n digits, then the end of the line.
bool parse_hex(const char *text, unsigned char *out, size_t n)
{
    // hash_string_to_binary reports failure as nonzero; after it succeeds, only the character
    // right after the 2n digits is checked.
    if (hash_string_to_binary(text, out, static_cast<int>(n)) != 0)
        return false;
    // Rejects trailing characters: a 65-digit key leaves a digit at text[64] and fails.
    char end = text[2 * n];
    return end == '\0' || end == '\n' || end == '\r' || end == ' ';
}

// Whole file into a new buffer; size checked against what was read.
bool read_whole(const char *path, unsigned char *&data, size_t &size)
{
    int fd = qaxd_open_regular(path);
    // fdopen hands fd to the FILE, so fclose closes it later; fd is closed here only when fdopen
    // fails.
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        CM_LOG("Open input file %s failed", path);
        return false;
    }
    bool ok = false;
    long end = -1;
    // The size comes from seeking to the end, and a negative ftell or a failed rewind stops the
    // read.
    if (fseek(f, 0, SEEK_END) == 0)
        end = ftell(f);
    if (end < 0 || fseek(f, 0, SEEK_SET) != 0) {
        CM_LOG("Open input file %s failed", path);
    } else {
        size = static_cast<size_t>(end);
        // An empty file still gets a one-byte block, so null data always means failure. The fread
        // of 0 bytes then matches size 0 and succeeds.
        data = static_cast<unsigned char *>(malloc(size ? size : 1));
        if (!data) {
            CM_LOG("Can not allocate memory for input file buffer");
        } else {
            size_t got = fread(data, 1, size, f);
            if (got != size) {
                CM_LOG("Read input file incompletely: (%d, %d)", static_cast<int>(got), static_cast<int>(size));
                free(data);
                data = nullptr;
            } else {
                ok = true;
            }
        }
    }
    (void)fclose(f);
    return ok;
}

// Replace path with data so a crash leaves the old or the new content.
bool write_replace(const char *path, const unsigned char *data, size_t size)
{
    // Only QAXD_REPLACE_OPEN_FAILED gets its own message; any other nonzero code is logged as a
    // write failure.
    int rc = qaxd_write_replace(path, data, size, 0600);
    if (rc == QAXD_REPLACE_OPEN_FAILED)
        CM_LOG("Open output file %s failed", path);
    else if (rc != 0)
        CM_LOG("Write output file %s faield", path);
    return rc == 0;
}

} // namespace

ContentMgr *ContentMgr::GetInstance()
{
    // A function-local static built on the first call. The constructor is private, so this is the
    // only instance.
    static ContentMgr instance;
    return &instance;
}

ContentMgr::ContentMgr() = default;
ContentMgr::~ContentMgr() = default;

bool ContentMgr::LoadSettings(const std::string &path, unsigned char key[32], unsigned char iv[16])
{
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO or device before fstat can reject it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        CM_LOG("Open key file %s failed: %s", path.c_str(), qaxd_strerror(errno));
        return false;
    }
    struct stat st;
    // Any group or other permission bit rejects the file, so 0600 and 0400 pass but 0640 does not.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        CM_LOG("Key file %s must be a regular file of mode 0600", path.c_str());
        close(fd);
        return false;
    }
    // Anyone else's file could hand the daemon a key of their choosing.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        CM_LOG("Key file %s must be owned by root or the daemon's user", path.c_str());
        close(fd);
        return false;
    }
    char text[512];
    // A single read of at most 511 bytes leaves room for the terminator; anything past that is
    // never seen.
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
        CM_LOG("Key file %s is empty", path.c_str());
        return false;
    }
    text[n] = '\0';
    bool have_key = false, have_iv = false;
    char *save = nullptr; // strtok's own position is shared by every thread
    // A later key= or iv= line overrides an earlier one and its flag reflects only the last such
    // line, so a malformed last line fails even after a good one.
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        if (strncmp(line, "key=", 4) == 0)
            have_key = parse_hex(line + 4, key, 32);
        else if (strncmp(line, "iv=", 3) == 0)
            have_iv = parse_hex(line + 3, iv, 16);
    }
    // Wipes the hex text so the key does not stay on the stack.
    OPENSSL_cleanse(text, sizeof(text));
    if (!have_key || !have_iv) {
        CM_LOG("Key file %s has no valid key and iv", path.c_str());
        return false;
    }
    return true;
}

bool ContentMgr::Transform(bool encrypt, const unsigned char *in, size_t n, unsigned char *out, size_t &outlen)
{
    unsigned char key[32], iv[16];
    // Key and IV are read again on every call, so a changed key file takes effect on the next
    // transform.
    if (!LoadSettings(QAXDPrefix::GetInstance()->GetContentKeyFile(), key, iv))
        return false;

    bool ok = false;
    // One cipher context per call. Encrypt and decrypt differ only in the init and update calls,
    // since GCM uses the same key stream both ways.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        CM_LOG("EVP_CIPHER_CTX_new() failed: %s", ssl_error());
    } else if ((encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv)
                        : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv)) != 1) {
        if (encrypt)
            CM_LOG("EVP_EncryptInit_ex() failed: %s", ssl_error());
        else
            CM_LOG("EVP_DecryptInit_ex() failed: %s", ssl_error());
    } else {
        ok = true;
        size_t done = 0;
        // Any chunking gives the same key stream; large pieces keep it fast.
        const size_t piece = 1 << 20;
        // Pieces of at most 1 MiB keep each length within the int that EVP_*Update takes. For
        // example, n = 2.5 MiB runs as 1 MiB, 1 MiB, then 0.5 MiB.
        while (ok && done < n) {
            int len = static_cast<int>(n - done < piece ? n - done : piece);
            int produced = 0;
            // Output goes to out + outlen, so the caller's starting outlen acts as an offset into
            // out and grows by what each piece produced.
            int rc = encrypt ? EVP_EncryptUpdate(ctx, out + outlen, &produced, in + done, len)
                             : EVP_DecryptUpdate(ctx, out + outlen, &produced, in + done, len);
            if (rc != 1) {
                if (encrypt)
                    CM_LOG("EVP_EncryptUpdate() failed: %s", ssl_error());
                else
                    CM_LOG("EVP_DecryptUpdate() failed: %s", ssl_error());
                ok = false;
                break;
            }
            outlen += static_cast<size_t>(produced);
            done += static_cast<size_t>(len);
        }
        if (ok) {
            // GCM produces nothing more here; without a tag the decrypt final reports
            // a mismatch, which this format does not carry.
            int extra = 0;
            // The final call's return value is not checked, and its output count is not added to
            // outlen.
            if (encrypt)
                EVP_EncryptFinal_ex(ctx, out + outlen, &extra);
            else
                EVP_DecryptFinal_ex(ctx, out + outlen, &extra);
            // Drops whatever the final call queued, so a later ssl_error does not report it.
            ERR_clear_error();
        }
    }
    // Runs on every path, including a null ctx, which EVP_CIPHER_CTX_free accepts.
    EVP_CIPHER_CTX_free(ctx);
    // Key and IV are wiped whether or not the transform succeeded.
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return ok;
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, size_t n, unsigned char *out, size_t &outlen)
{
    return Transform(true, in, n, out, outlen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, size_t n, unsigned char *out, size_t &outlen)
{
    return Transform(false, in, n, out, outlen);
}

// Reads the whole file and transforms it into a new buffer of its size + 32.
static bool transform_whole_file(ContentMgr *cm, bool encrypt, const char *path, unsigned char *&out, size_t &produced)
{
    unsigned char *in = nullptr;
    size_t size = 0;
    if (!read_whole(path, in, size))
        return false;
    // GCM output is as long as its input, so size + 32 leaves the transform more room than it
    // writes.
    out = static_cast<unsigned char *>(malloc(size + 32));
    if (!out) {
        CM_LOG("Can not allocate memory for output file buffer");
        free(in);
        return false;
    }
    // produced must start at 0 because Transform adds to it rather than setting it.
    produced = 0;
    bool ok = encrypt ? cm->EncryptContentAES256GCM(in, size, out, produced)
                      : cm->DecryptContentAES256GCM(in, size, out, produced);
    // The input is freed before the result is checked, so both paths release it.
    free(in);
    if (!ok) {
        if (encrypt)
            CM_LOG("Encrypt file content failed");
        else
            CM_LOG("Decrypt file content failed");
        free(out);
        out = nullptr;
    }
    return ok;
}

bool ContentMgr::DecryptFileToBuffer(const char *path, unsigned char *&buffer, size_t &length)
{
    unsigned char *out = nullptr;
    size_t produced = 0;
    if (!transform_whole_file(this, false, path, out, produced))
        return false;
    buffer = out;
    length = produced;
    return true;
}

bool ContentMgr::TransformFile(bool encrypt, const char *in_path, const char *out_path)
{
    struct stat a, b;
    // The same device and inode means both paths name one file, even under different names. When
    // out_path does not exist yet, its stat fails and the check passes.
    if (stat(in_path, &a) == 0 && stat(out_path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        CM_LOG("Input file %s and output file %s are the same file", in_path, out_path);
        return false;
    }
    unsigned char *out = nullptr;
    size_t produced = 0;
    if (!transform_whole_file(this, encrypt, in_path, out, produced))
        return false;
    bool ok = write_replace(out_path, out, produced);
    free(out);
    return ok;
}

bool ContentMgr::EncryptFile(const char *in_path, const char *out_path)
{
    return TransformFile(true, in_path, out_path);
}
bool ContentMgr::DecryptFile(const char *in_path, const char *out_path)
{
    return TransformFile(false, in_path, out_path);
}
