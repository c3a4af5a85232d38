// Secrets at rest: AES-256-GCM under a key read from a 0600 file of the agent directory.
#include "kza_core.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

namespace KzaCore {

namespace {

// 12 bytes is GCM's standard nonce size. Each encryption draws a fresh random IV and stores it
// ahead of the ciphertext.
const size_t kIvLen = 12;
// The full 16-byte GCM tag, stored right after the ciphertext.
const size_t kTagLen = 16;

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, NUL included, which
// lets callers stop at a string's end.
int HexDigit(wxUniChar c)
{
    unsigned long v = c.GetValue();
    if (v >= '0' && v <= '9')
        return static_cast<int>(v - '0');
    if (v >= 'a' && v <= 'f')
        return static_cast<int>(v - 'a' + 10);
    if (v >= 'A' && v <= 'F')
        return static_cast<int>(v - 'A' + 10);
    return -1;
}

// Read for every operation (secrets are handled a few at a time per policy push), so a
// replaced key file takes effect at once. Reads "key=<64 hex digits>" from the selector's file; the file must be a regular file
// that only its owner can read or write.
bool LoadKey(int selector, unsigned char key[32])
{
    // Only selector 2 has a key file.
    if (selector != 2) {
        wxLogError("kza_core: no key for selector %d", selector);
        return false;
    }
    std::string path = RootedPath("/opt/kz_agent/kza_core.key");
    // O_NOFOLLOW refuses a symbolic link at the last step of the path.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        char reason[128];
        wxLogError("kza_core: cannot open key file %s: %s", wxString::FromUTF8(path.c_str()),
                   wxString::FromUTF8(strerror_r(errno, reason, sizeof(reason))));
        return false;
    }
    struct stat st;
    char buf[256];
    ssize_t n = -1;
    // Any group or other permission bit rejects the file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        wxLogError("kza_core: key file %s must be a regular file of mode 0600", wxString::FromUTF8(path.c_str()));
    } else {
        // At most 255 bytes are read, so the key must lie within them. The NUL added after them
        // bounds strstr.
        n = read(fd, buf, sizeof buf - 1);
    }
    close(fd);
    if (n < 0)
        return false;
    buf[n] = 0;
    const char *p = strstr(buf, "key=");
    bool ok = p != nullptr;
    if (ok) {
        p += 4;
        // Decodes the 64 digits after the first "key=" into 32 bytes, so "key=0a…" gives key[0] =
        // 0x0a. A short or broken key fails at its first non-hex digit, and because hi < 0 skips
        // the second read, nothing past the NUL is touched. Text after the 64 digits is ignored.
        for (size_t i = 0; i < 32 && ok; ++i) {
            int hi = HexDigit(p[2 * i]), lo = hi < 0 ? -1 : HexDigit(p[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            if (ok)
                key[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
    }
    // The file's text is wiped whether or not a key was found.
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) {
        wxLogError("kza_core: key file %s holds no key of 64 hexadecimal digits", wxString::FromUTF8(path.c_str()));
        OPENSSL_cleanse(key, 32);
        return false;
    }
    return true;
}

// Encrypting writes IV, then ciphertext, then tag: a 5-byte secret gives 12 + 5 + 16 = 33 bytes.
// Decrypting expects that layout and writes plaintext only after the tag checks out, so a damaged
// record writes nothing.
bool Gcm(const unsigned char *data, size_t length, wxOutputStream &out, bool encrypt, const unsigned char key[32])
{
    // Lengths must fit the int that the EVP calls take.
    if (length > static_cast<size_t>(INT32_MAX))
        return false;
    // A record shorter than 28 bytes can't hold both the IV and the tag.
    if (!encrypt && length < kIvLen + kTagLen)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // One buffer serves both directions, with 16 spare bytes beyond the largest output.
    std::vector<unsigned char> buf(kIvLen + length + kTagLen + 16);
    bool ok = false;
    int n = 0, fin = 0;
    if (encrypt) {
        unsigned char *iv = buf.data();
        unsigned char *ct = iv + kIvLen;
        ok = RAND_bytes(iv, kIvLen) == 1 && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
             EVP_EncryptUpdate(ctx, ct, &n, data, static_cast<int>(length)) == 1 &&
             EVP_EncryptFinal_ex(ctx, ct + n, &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + n + fin) == 1;
        if (ok)
            ok = out.Write(buf.data(), kIvLen + n + fin + kTagLen).IsOk();
    } else {
        const unsigned char *iv = data;
        const unsigned char *ct = data + kIvLen;
        int ctLen = static_cast<int>(length - kIvLen - kTagLen);
        unsigned char tag[kTagLen];
        memcpy(tag, ct + ctLen, kTagLen);
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
             EVP_DecryptUpdate(ctx, buf.data(), &n, ct, ctLen) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
             EVP_DecryptFinal_ex(ctx, buf.data() + n, &fin) == 1;
        // A record of an empty secret decrypts to nothing and returns true without writing.
        if (ok && n + fin > 0)
            ok = out.Write(buf.data(), n + fin).IsOk();
    }
    // Plaintext or ciphertext is wiped before the buffer is freed.
    OPENSSL_cleanse(buf.data(), buf.size());
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

bool Crypt_SymmKeyOp(const unsigned char *data, size_t length, wxOutputStream &out, bool encrypt, bool, int keySelector)
{
    // Null data is accepted only with a zero length. Gcm then gets the address of a static zero
    // byte as a valid pointer.
    if (!data && length)
        return false;
    unsigned char key[32];
    if (!LoadKey(keySelector, key))
        return false;
    static const unsigned char empty = 0;
    bool ok = Gcm(data ? data : &empty, length, out, encrypt, key);
    // The key is wiped on every path once LoadKey has filled it.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

bool Crypt_SymmKeyOp_and_Cleanse(unsigned char *data, size_t length, wxOutputStream &out, bool encrypt, bool flag,
                                 int keySelector)
{
    bool ok = Crypt_SymmKeyOp(data, length, out, encrypt, flag, keySelector);
    // The caller's input is wiped whether or not the operation succeeded.
    if (data && length)
        OPENSSL_cleanse(data, length);
    return ok;
}

// Two digits per byte, high nibble first: 0xA5 gives "a5", or "A5" when upper is set.
wxString toHexString(const unsigned char *data, size_t length, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return wxString::FromAscii(s.data(), s.size());
}

// An odd length or any non-hex character gives false with out left empty. "0aFf" gives {0x0a,
// 0xff}.
bool fromHexString(const wxString &text, std::vector<unsigned char> &out)
{
    out.clear();
    size_t n = text.length();
    if (n % 2)
        return false;
    out.reserve(n / 2);
    for (size_t i = 0; i < n; i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

// A null path or mode gives nullptr without calling fopen.
FILE *kzFopen(const char *path, const char *mode) { return path && mode ? fopen(path, mode) : nullptr; }

std::string RootedPath(const char *path)
{
    // KZ_ROOT is read once, on the first call, and kept for the life of the process.
    static const std::string root = [] {
        const char *r = getenv("KZ_ROOT");
        return std::string(r ? r : "");
    }();
    if (!path)
        return std::string();
    // Only absolute paths get the root: with KZ_ROOT=/tmp/r, "/etc/x" becomes "/tmp/r/etc/x".
    // Relative paths, and any path when the root is unset or empty, come back unchanged.
    if (path[0] == '/' && !root.empty())
        return root + path;
    return path;
}

} // namespace KzaCore
