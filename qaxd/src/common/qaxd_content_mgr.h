// Encrypted files of the daemon (above all the feature-set mapping): AES-256-GCM key
// stream, no header and no tag, ciphertext as long as the plaintext. Key and IV are a
// setting read from QAXDPrefix::GetContentKeyFile() (mode 0600; "key=<64 hex>" and
// "iv=<32 hex>" lines), never compiled in.
#pragma once
#include <cstddef>
#include <string>

class ContentMgr {
public:
    static ContentMgr *GetInstance();
    virtual ~ContentMgr();

    // Transform n bytes of in into out + outlen, adding the bytes produced to outlen.
    bool EncryptContentAES256GCM(const unsigned char *in, size_t n, unsigned char *out, size_t &outlen);
    bool DecryptContentAES256GCM(const unsigned char *in, size_t n, unsigned char *out, size_t &outlen);
    // Plaintext of a whole file in a new malloc'ed buffer the caller frees.
    bool DecryptFileToBuffer(const char *path, unsigned char *&buffer, size_t &length);
    // Whole file to whole file. The output is replaced only after the input was read and
    // transformed, and never when both name the same file.
    bool EncryptFile(const char *in_path, const char *out_path);
    bool DecryptFile(const char *in_path, const char *out_path);

    // Reads and checks the key file; false (with a log line) when it is missing,
    // readable by others, or malformed.
    static bool LoadSettings(const std::string &path, unsigned char key[32], unsigned char iv[16]);

private:
    ContentMgr();
    bool Transform(bool encrypt, const unsigned char *in, size_t n, unsigned char *out, size_t &outlen);
    bool TransformFile(bool encrypt, const char *in_path, const char *out_path);
};
