// Hexadecimal text of digests: both directions, and refusal of malformed text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qaxd_hex.h"

TEST(HexHelpers, BinaryToStringCaseAndRoundTrip)
{
    const unsigned char two[] = {0xAB, 0x0C};
    char out[5];
    hash_binary_to_string(two, out, 2, 1);
    EXPECT_STREQ(out, "ab0c");
    hash_binary_to_string(two, out, 2, 0);
    EXPECT_STREQ(out, "AB0C");

    unsigned char back[2] = {0, 0};
    ASSERT_EQ(hash_string_to_binary("ab0c", back, 2), 0);
    EXPECT_EQ(0, memcmp(back, two, 2));
    ASSERT_EQ(hash_string_to_binary("AB0C", back, 2), 0);
    EXPECT_EQ(0, memcmp(back, two, 2));

    // Every byte value survives the round trip (a SHA-256-sized buffer).
    unsigned char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (unsigned char)i;
    char text[513];
    hash_binary_to_string(all, text, 256, 0);
    unsigned char again[256];
    ASSERT_EQ(hash_string_to_binary(text, again, 256), 0);
    EXPECT_EQ(0, memcmp(all, again, 256));
}

TEST(HexHelpers, NothingForNonPositiveLength)
{
    char out[4] = {'x', 'y', 'z', '\0'};
    hash_binary_to_string(reinterpret_cast<const unsigned char *>("a"), out, 0, 1);
    EXPECT_STREQ(out, "xyz");
    unsigned char bytes[2] = {7, 7};
    EXPECT_EQ(hash_string_to_binary("zz", bytes, 0), 0);
    EXPECT_EQ(hash_string_to_binary("zz", bytes, -3), 0);
    EXPECT_EQ(bytes[0], 7);
}

// Input that a "%02X" scan would accept in part or leave the byte stale for: each must be
// refused and the whole output cleared.
TEST(HexHelpers, RefusesBadDigitsAndShortInput)
{
    struct Case {
        const char *text;
        int n;
    } cases[] = {
        {"ab0", 2},      // short: odd digit count
        {"ab", 2},       // short: one byte missing
        {"", 1},         // empty
        {"g0", 1},       // not a digit
        {"0g", 1},       // second digit bad
        {" f", 1},       // blank that a scan skips
        {"+f", 1},       // sign that a scan accepts
        {"0x", 1},       // prefix
        {"abcd ef", 4},  // blank inside
        {"abcdefgh", 4}, // bad digit in the last pair
    };
    for (const Case &c : cases) {
        unsigned char out[4];
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(hash_string_to_binary(c.text, out, c.n), -1) << c.text;
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(out[i], 0) << c.text << " byte " << i;
    }
    unsigned char out[2] = {1, 1};
    EXPECT_EQ(hash_string_to_binary(nullptr, out, 2), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(hash_string_to_binary("abcd", nullptr, 2), -1);
}

TEST(HexHelpers, LongerTextReadsOnlyTheFirstDigits)
{
    unsigned char out[1];
    EXPECT_EQ(hash_string_to_binary("7fzz", out, 1), 0);
    EXPECT_EQ(out[0], 0x7f);
    EXPECT_EQ(hash_is_hex_string("7fAb", 4), 1);
    EXPECT_EQ(hash_is_hex_string("7fAbz", 4), 0);
    EXPECT_EQ(hash_is_hex_string("7fA", 4), 0);
    EXPECT_EQ(hash_is_hex_string(nullptr, 0), 0);
}
