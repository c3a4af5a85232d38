// kzc's input chain (kzc_crypto.h).
#include "kzc_crypto.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kzx_format.h"
#include "kzx_settings.h"

namespace {

// The 32-byte password: the "password=" line of the settings file, 64 hex digits.
bool read_password(unsigned char pw[32])
{
    // The buffer leaves room past the 64 digits, so a longer line still reads whole and is then
    // refused by the length check below instead of being cut to 64.
    char text[128];
    if (kzx_setting_read("password", text, sizeof text) != 0)
        return false;
    // Two digits make each byte, high digit first: "0a" gives hi 0 and lo 10, so the byte is 0x0a.
    bool ok = strlen(text) == 64;
    for (size_t i = 0; ok && i < 32; i++) {
        int hi = kzx_hexval(text[2 * i]), lo = kzx_hexval(text[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok)
            pw[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // The text is cleansed whether or not it parsed, since it is the secret setting.
    OPENSSL_cleanse(text, sizeof text);
    if (!ok) {
        (void)fprintf(stderr, "kzc: the password= line of %s must hold 64 hexadecimal digits\n",
                      kzx_key_file().c_str());
        // After a bad digit, the earlier bytes of pw are already filled; they are cleansed before
        // reporting failure.
        OPENSSL_cleanse(pw, 32);
    }
    return ok;
}

} // namespace

BIO *kzc_crypto_setup(FILE *fp, bool raw)
{
    BIO *file = BIO_new_fp(fp, BIO_NOCLOSE);
    if (!file)
        return nullptr;
    if (raw)
        return file;
    unsigned char magic[8], salt[16];
    // The magic and salt are read from the plain file before any cipher is pushed, so the
    // decrypting layer sees only the ciphertext after them.
    if (BIO_read(file, magic, sizeof magic) != static_cast<int>(sizeof magic) ||
        BIO_read(file, salt, sizeof salt) != static_cast<int>(sizeof salt)) {
        (void)fputs("Error reading salt from encrypted input file", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    if (memcmp(magic, "Salted__", 8) != 0) {
        (void)fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
    const EVP_MD *md = EVP_get_digestbyname("sha512");
    if (!cipher || !md) {
        (void)fputs("cipher setup failed: aes-256-cbc or sha512 not available\n", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    int keylen = EVP_CIPHER_get_key_length(cipher), ivlen = EVP_CIPHER_get_iv_length(cipher);
    unsigned char pw[32];
    unsigned char derived[64];
    // AES-256-CBC needs a 32-byte key and a 16-byte IV, 48 bytes in all, which fits the 64-byte
    // buffer.
    if (keylen + ivlen > static_cast<int>(sizeof derived) || !read_password(pw)) {
        BIO_free_all(file);
        return nullptr;
    }
    // One PBKDF2 output supplies both values: the key is its first keylen bytes and the IV the
    // ivlen bytes after them.
    int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pw), sizeof pw, salt, sizeof salt, 1000, md,
                               keylen + ivlen, derived);
    OPENSSL_cleanse(pw, sizeof pw);
    BIO *top = file;
    if (ok == 1 && keylen > 0) {
        BIO *dec = BIO_new(BIO_f_cipher());
        // The last argument 0 selects decryption.
        if (!dec || BIO_set_cipher(dec, cipher, derived, derived + keylen, 0) != 1) {
            BIO_free(dec);
            ok = 0;
        } else {
            top = BIO_push(dec, top);
        }
    }
    // The cipher context has already been set up from derived, so the key material can be wiped
    // here.
    OPENSSL_cleanse(derived, sizeof derived);
    BIO *buffered = ok == 1 ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffered) {
        // BIO_NOCLOSE leaves the caller's FILE open while every BIO of the chain is freed.
        BIO_free_all(top);
        return nullptr;
    }
    return BIO_push(buffered, top);
}

// Frees every layer; the FILE stays open for the caller to close.
void kzc_crypto_cleanup(BIO *chain) { BIO_free_all(chain); }
