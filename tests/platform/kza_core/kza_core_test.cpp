// The agent-core stand-in's secrets and hex helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <wx/mstream.h>

#include "kz_test_env.h"
#include "kza_core.h"

using KzaCore::Crypt_SymmKeyOp;
using KzaCore::Crypt_SymmKeyOp_and_Cleanse;

namespace {

// Seals a copy of plain with key selector 2 and returns the sealed bytes. Because plain is taken
// by value, the wipe the call does to its input never reaches the caller's vector. When ok is
// given it receives the call's result, so a caller can check for failure and still get whatever
// bytes were written.
std::vector<unsigned char> Seal(std::vector<unsigned char> plain, bool *ok = nullptr)
{
    wxMemoryOutputStream out;
    bool r = Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false, 2);
    if (ok)
        *ok = r;
    // The length is read after the call, so a refused seal gives an empty vector, and CopyTo is
    // skipped when there are zero bytes.
    std::vector<unsigned char> v(out.GetLength());
    if (!v.empty())
        out.CopyTo(v.data(), v.size());
    return v;
}

// Opens with the same key selector 2 that Seal uses. plain is resized to exactly what was written,
// so after a refused open it is empty; the tamper test relies on this.
bool Open(const std::vector<unsigned char> &sealed, std::vector<unsigned char> &plain)
{
    wxMemoryOutputStream out;
    bool r = Crypt_SymmKeyOp(sealed.data(), sealed.size(), out, false, false, 2);
    plain.resize(out.GetLength());
    if (!plain.empty())
        out.CopyTo(plain.data(), plain.size());
    return r;
}

} // namespace

TEST(KzaCoreCrypt, SecretsRoundTripAndEachSealIsFresh)
{
    KzTestRoot();
    // The lengths cover the empty secret, a single byte, the values on either side of 16, and
    // multi-kilobyte inputs.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 4096u, 65536u}) {
        SCOPED_TRACE(len);
        std::vector<unsigned char> plain(len);
        for (size_t i = 0; i < len; ++i)
            plain[i] = static_cast<unsigned char>(i * 7 + 3);
        std::vector<unsigned char> input = plain;
        wxMemoryOutputStream out;
        ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(input.data(), input.size(), out, true, false, 2));
        EXPECT_EQ(input, std::vector<unsigned char>(len, 0)); // the input was wiped
        std::vector<unsigned char> sealed(out.GetLength());
        out.CopyTo(sealed.data(), sealed.size());
        // The sealed form is always 28 bytes longer than the secret, so an empty secret seals to
        // 28 bytes and a 4096-byte one to 4124.
        EXPECT_EQ(sealed.size(), len + 12 + 16);
        std::vector<unsigned char> back;
        ASSERT_TRUE(Open(sealed, back));
        EXPECT_EQ(back, plain);
        // Equal inputs, different outputs (random IV).
        EXPECT_NE(Seal(plain), sealed);
    }
}

TEST(KzaCoreCrypt, TamperedOrShortInputFails)
{
    KzTestRoot();
    std::vector<unsigned char> sealed = Seal({'s', 'e', 'c', 'r', 'e', 't'});
    std::vector<unsigned char> back;
    for (size_t i = 0; i < sealed.size(); ++i) {
        auto t = sealed;
        // The low bit of each byte is flipped in turn, with no byte skipped, and every such open
        // must fail and leave back empty.
        t[i] ^= 0x01;
        EXPECT_FALSE(Open(t, back)) << "byte " << i;
        EXPECT_TRUE(back.empty());
    }
    // 27 bytes is one less than the 28 an empty secret seals to, so no sealed form can be this
    // short.
    EXPECT_FALSE(Open(std::vector<unsigned char>(sealed.begin(), sealed.begin() + 27), back));
    EXPECT_FALSE(Open({}, back));
    wxMemoryOutputStream out;
    EXPECT_FALSE(Crypt_SymmKeyOp(sealed.data(), sealed.size(), out, false, false, 1)); // no such key
}

TEST(KzaCoreCrypt, KeyFileMustBeOwnerOnlyAndPresent)
{
    std::string key = KzTestRoot() + "/opt/kz_agent/kza_core.key";
    std::string content = KzReadFile(key);
    // A key readable by group and others must be refused even though its content is intact.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    bool ok = true;
    Seal({'x'}, &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(unlink(key.c_str()), 0);
    Seal({'x'}, &ok);
    EXPECT_FALSE(ok);
    // A present, owner-only file whose content is not the key is still refused.
    KzWriteFile(key, "key=1234\n", 0600);
    Seal({'x'}, &ok);
    EXPECT_FALSE(ok);
    // Writing the saved content back at mode 0600 must make sealing work again, which shows that
    // the three refusals came from mode, absence and content. It also leaves the key usable
    // afterwards.
    KzWriteFile(key, content, 0600);
    Seal({'x'}, &ok);
    EXPECT_TRUE(ok);
}

TEST(KzaCoreHex, HexTextBothWays)
{
    const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(KzaCore::toHexString(bytes, 4, false), "007fabff");
    EXPECT_EQ(KzaCore::toHexString(bytes, 4, true), "007FABFF");
    std::vector<unsigned char> out;
    // Upper and lower case are both accepted in one string.
    ASSERT_TRUE(KzaCore::fromHexString("007fABff", out));
    EXPECT_EQ(out, std::vector<unsigned char>(bytes, bytes + 4));
    EXPECT_TRUE(KzaCore::fromHexString("", out));
    EXPECT_TRUE(out.empty());
    // Odd lengths, non-hex characters and leading or trailing spaces are all refused. out must be
    // empty after each refusal, never holding a partial decode.
    for (const char *bad : {"0", "abc", "0g", "zz", " 00", "00 "}) {
        EXPECT_FALSE(KzaCore::fromHexString(bad, out)) << bad;
        EXPECT_TRUE(out.empty());
    }
}
