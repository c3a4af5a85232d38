// The content manager against an independent AES computation, and its file handling.
#include "kz_test_env.h"
#include "qaxd_content_mgr.h"
#include "qaxd_prefix.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This yields deterministic bytes: the same seed always gives the same content, and each generator
// output is cut to one char.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Key and IV as hex, read from the development settings the build wrote.
void dev_key(std::string &key, std::string &iv)
{
    std::string text = KzReadFile(QAXDPrefix::GetInstance()->GetContentKeyFile());
    // The key is 64 hex characters (32 bytes) and the IV is 24 hex characters (12 bytes).
    key = text.substr(text.find("key=") + 4, 64);
    iv = text.substr(text.find("iv=") + 3, 24); // GCM uses the first 12 bytes
}

// Each test gets a new temporary directory, while ContentMgr is a singleton shared by all tests.
class ContentMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzTestRoot();
        dir = KzTempDir("cm");
        cm = ContentMgr::GetInstance();
    }
    std::string dir;
    ContentMgr *cm = nullptr;
};

} // namespace

// GCM without a tag is AES-CTR starting at counter block IV || 00000002.
TEST_F(ContentMgrTest, MatchesOpensslCtrKeyStream)
{
    std::string key, iv;
    dev_key(key, iv);
    std::string plain = random_bytes(4099, 1);
    KzWriteFile(dir + "/plain", plain);
    ASSERT_TRUE(cm->EncryptFile((dir + "/plain").c_str(), (dir + "/mine").c_str()));
    // The 24 hex IV characters plus "00000002" make the 16-byte counter block that openssl
    // expects. Matching output shows the encrypted file is the key stream XORed with the data,
    // with nothing added.
    std::string cmd = "openssl enc -aes-256-ctr -nosalt -K " + key + " -iv " + iv + "00000002 -in " + dir +
                      "/plain -out " + dir + "/theirs";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(KzReadFile(dir + "/mine"), KzReadFile(dir + "/theirs"));
}

TEST_F(ContentMgrTest, RoundTripsEverySize)
{
    // The sizes cover empty input, both sides of one and two 16-byte blocks, a page, and a size
    // just past 1 MiB.
    for (size_t n : {0, 1, 15, 16, 17, 31, 4096, 1 << 20, (1 << 20) + 3}) {
        std::string plain = random_bytes(n, static_cast<unsigned>(n));
        std::string p = dir + "/p", e = dir + "/e", d = dir + "/d";
        KzWriteFile(p, plain);
        ASSERT_TRUE(cm->EncryptFile(p.c_str(), e.c_str())) << n;
        std::string enc = KzReadFile(e);
        EXPECT_EQ(enc.size(), n);
        // Empty input encrypts to itself, so the ciphertext must differ only from one block up.
        if (n >= 16) {
            EXPECT_NE(enc, plain);
        }
        ASSERT_TRUE(cm->DecryptFile(e.c_str(), d.c_str())) << n;
        EXPECT_EQ(KzReadFile(d), plain) << n;

        unsigned char *buf = nullptr;
        // len is preset so the test shows the call overwrites it with the plaintext length. buf is
        // allocated by the call and released with free.
        size_t len = 12345;
        ASSERT_TRUE(cm->DecryptFileToBuffer(e.c_str(), buf, len)) << n;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), plain);
        free(buf);
    }
}

TEST_F(ContentMgrTest, SameKeyStreamForEveryFile)
{
    std::string a = "same-prefix-AAAA", b = "same-prefix-BBBB";
    unsigned char ea[32], eb[32];
    size_t la = 0, lb = 0;
    ASSERT_TRUE(cm->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(a.data()), a.size(), ea, la));
    ASSERT_TRUE(cm->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(b.data()), b.size(), eb, lb));
    EXPECT_EQ(la, a.size());
    // "same-prefix-" is 12 bytes. Because every call uses one key and IV, equal plaintext bytes
    // give equal ciphertext bytes, while the differing last 4 bytes differ.
    EXPECT_EQ(memcmp(ea, eb, 12), 0);
    EXPECT_NE(memcmp(ea + 12, eb + 12, 4), 0);

    // outlen counts on from what the caller had.
    size_t more = 5;
    unsigned char out[64];
    // The output is written at out + more, and more grows by the input length: 5 + 16 = 21.
    ASSERT_TRUE(cm->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(a.data()), a.size(), out, more));
    EXPECT_EQ(more, 5 + a.size());
    EXPECT_EQ(memcmp(out + 5, ea, a.size()), 0);
}

TEST_F(ContentMgrTest, FailuresNeverDestroyTheOutput)
{
    std::string out = dir + "/keep";
    KzWriteFile(out, "precious");
    // Missing input: false, and the existing output is left alone.
    EXPECT_FALSE(cm->EncryptFile((dir + "/missing").c_str(), out.c_str()));
    EXPECT_EQ(KzReadFile(out), "precious");
    // A missing input creates no output either.
    EXPECT_FALSE(cm->DecryptFile((dir + "/missing").c_str(), (dir + "/new").c_str()));
    // A failed decrypt must not leave a new file behind.
    EXPECT_NE(access((dir + "/new").c_str(), F_OK), 0);
    // Input and output naming the same file, directly or through another name.
    EXPECT_FALSE(cm->EncryptFile(out.c_str(), out.c_str()));
    ASSERT_EQ(symlink(out.c_str(), (dir + "/alias").c_str()), 0);
    // The symlink resolves to the input, so this counts as the same file and is refused.
    EXPECT_FALSE(cm->EncryptFile(out.c_str(), (dir + "/alias").c_str()));
    EXPECT_EQ(KzReadFile(out), "precious");
    // The caller's buffer is untouched on failure.
    unsigned char *buf = reinterpret_cast<unsigned char *>(0x1);
    size_t len = 77;
    EXPECT_FALSE(cm->DecryptFileToBuffer((dir + "/missing").c_str(), buf, len));
    EXPECT_EQ(buf, reinterpret_cast<unsigned char *>(0x1));
    EXPECT_EQ(len, 77u);
}

TEST_F(ContentMgrTest, KeySettingMustBePrivateAndWellFormed)
{
    unsigned char key[32], iv[16];
    std::string path = dir + "/key";
    struct {
        const char *text;
        int mode;
        bool ok;
    } cases[] = {
        {"key="
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\niv=000102030405060708090a0b0c0d0e0f\n",
         0600, true},
        {"key="
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\niv=000102030405060708090a0b0c0d0e0f\n",
         0644, false},
        {"key=0011\niv=000102030405060708090a0b0c0d0e0f\n", 0600, false},
        {"key="
         "zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\niv=000102030405060708090a0b0c0d0e0f\n",
         0600, false},
        {"iv=000102030405060708090a0b0c0d0e0f\n", 0600, false},
        {"", 0600, false},
    };
    // Only a mode-0600 file with a full 64-hex key and an iv line loads. Mode 0644, a short key,
    // non-hex digits, a missing key and an empty file each fail.
    for (const auto &c : cases) {
        unlink(path.c_str());
        KzWriteFile(path, c.text, c.mode);
        EXPECT_EQ(ContentMgr::LoadSettings(path, key, iv), c.ok) << c.text << " mode " << std::oct << c.mode;
    }
    EXPECT_FALSE(ContentMgr::LoadSettings(dir + "/none", key, iv));
}
