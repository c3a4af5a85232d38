// Text toolkit: character access, numbers, class tables, bt_str and bt_gstrs.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include "bt_text.h"
#include "sapscan_test_util.h"

namespace {

// One decoding case; used is the number of input bytes that one character takes.
struct get_case {
    bytes_t in;
    int enc;
    uint32_t value;
    size_t used;
};

TEST(BtGetValue, DecodesEveryEncodingAndKeepsInvalidBytes)
{
    // A UTF-8 byte that cannot start a valid sequence takes one byte and decodes to 0xDC00 plus
    // that byte, so 0xC3 gives 0xDCC3. In UTF-16, an unpaired surrogate is returned as it is and
    // takes one two-byte unit.
    const get_case cases[] = {
        {{'A'}, 0, 'A', 1},
        {{0xC3, 0xA9}, 0, 0xE9, 2},
        {{0xE2, 0x82, 0xAC}, 0, 0x20AC, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0, 0x1F600, 4},
        {{0xED, 0xA0, 0x80}, 0, 0xD800, 3},       // surrogate values are not rejected
        {{0xC3, 0x28}, 0, 0xDCC3, 1},             // cut sequence
        {{0xE0, 0x80, 0x80}, 0, 0xDCE0, 1},       // overlong
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0, 0xDCF0, 1}, // overlong 4-byte
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0xDCF4, 1}, // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, 0, 0xDCF5, 1},
        {{0xC0, 0x80}, 0, 0xDCC0, 1},
        {{0x80}, 0, 0xDC80, 1}, // lone continuation
        {{0xFF}, 0, 0xDCFF, 1},
        {{0xE2, 0x82}, 0, 0xDCE2, 1},              // cut by the end of the range
        {{0x3D, 0xD8, 0x00, 0xDE}, 1, 0x1F600, 4}, // surrogate pair LE
        {{0xD8, 0x3D, 0xDE, 0x00}, 2, 0x1F600, 4}, // surrogate pair BE
        {{0x3D, 0xD8, 0x41, 0x00}, 1, 0xD83D, 2},  // high surrogate without its low half
        {{0x3D, 0xD8}, 1, 0xD83D, 2},              // high surrogate at the end
        {{0x00, 0xDC}, 1, 0xDC00, 2},              // lone low surrogate
        {{0x41, 0x00, 0x42}, 1, 'A', 2},           // odd trailing byte ignored
        {{0x00, 0x41}, 2, 'A', 2},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        size_t r = bt_get_value(c.in.data(), c.in.size(), &v, c.enc);
        EXPECT_EQ(r, c.used) << "enc " << c.enc << " first byte " << (int)c.in[0];
        EXPECT_EQ(v, c.value) << "enc " << c.enc << " first byte " << (int)c.in[0];
    }
    // v is preset only to have a defined value; the checks cover the empty input and a single byte
    // of UTF-16, both of which take no bytes.
    uint32_t v = 7;
    uint8_t b = 0x41;
    EXPECT_EQ(bt_get_value(&b, 0, &v, 0), 0u);
    EXPECT_EQ(bt_get_value(&b, 1, &v, 1), 0u); // half a unit is nothing
}

struct put_case {
    uint32_t value;
    int enc;
    bytes_t out;
};

TEST(BtPutValue, EncodesAndRefusesTooLittleRoom)
{
    // Values above U+10FFFF are clamped to U+10FFFF in both UTF-8 and UTF-16, and a lone surrogate
    // such as 0xD800 is written as a single unit.
    const put_case cases[] = {
        {'A', 0, {'A'}},
        {0xE9, 0, {0xC3, 0xA9}},
        {0x20AC, 0, {0xE2, 0x82, 0xAC}},
        {0x1F600, 0, {0xF0, 0x9F, 0x98, 0x80}},
        {0x110000, 0, {0xF4, 0x8F, 0xBF, 0xBF}}, // limited to U+10FFFF
        {0xFFFFFFFF, 0, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x1F600, 1, {0x3D, 0xD8, 0x00, 0xDE}},
        {0x1F600, 2, {0xD8, 0x3D, 0xDE, 0x00}},
        {0x110000, 1, {0xFF, 0xDB, 0xFF, 0xDF}},
        {0xD800, 1, {0x00, 0xD8}},
        {'A', 2, {0x00, 0x41}},
    };
    for (const auto &c : cases) {
        uint8_t buf[8];
        // The 0xAA fill shows which bytes the call wrote.
        memset(buf, 0xAA, sizeof(buf));
        size_t w = bt_put_value(buf, sizeof(buf), c.value, c.enc);
        ASSERT_EQ(w, c.out.size()) << std::hex << c.value << " enc " << c.enc;
        EXPECT_EQ(bytes_t(buf, buf + w), c.out) << std::hex << c.value << " enc " << c.enc;
        // One byte less room: nothing written.
        memset(buf, 0xAA, sizeof(buf));
        // With one byte less room than needed, the call writes nothing at all and returns 0; for
        // 'A' in encoding 0 the room is 0.
        EXPECT_EQ(bt_put_value(buf, w - 1, c.value, c.enc), 0u);
        for (uint8_t x : buf)
            EXPECT_EQ(x, 0xAA);
    }
}

TEST(BtPutValue, RoundTripsThroughGetValue)
{
    for (int enc = 0; enc < 3; enc++) {
        // Steps by one up to 0x11000, which covers the whole surrogate range, so lone surrogates
        // must survive both directions; above that it steps by 97 to keep the run short.
        for (uint32_t v = 0; v <= 0x10FFFF; v += (v < 0x11000 ? 1 : 97)) {
            uint8_t buf[4];
            size_t w = bt_put_value(buf, sizeof(buf), v, enc);
            ASSERT_GT(w, 0u);
            uint32_t back = 0;
            // The decoder must take exactly the bytes the encoder wrote, or a scan that reads
            // characters one after another would drift.
            ASSERT_EQ(bt_get_value(buf, w, &back, enc), w) << std::hex << v << " enc " << enc;
            ASSERT_EQ(back, v) << " enc " << enc;
        }
    }
}

TEST(BtConvert, OneUnitPerValueWithinTheRoom)
{
    // A one-byte, a two-byte, a three-byte and a four-byte UTF-8 character, 10 bytes in all.
    bytes_t in = B("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    uint8_t out[16];
    size_t room = sizeof(out);
    // Returns the number of input bytes used and sets room to the number of bytes written; each
    // value becomes exactly one output unit.
    EXPECT_EQ(bt_convert(in.data(), in.size(), 0, out, &room, 1), in.size());
    // The value above U+FFFF keeps its low 16 bits.
    EXPECT_EQ(bytes_t(out, out + room), (bytes_t {'a', 0, 0xE9, 0, 0xAC, 0x20, 0x00, 0xF6}));

    // Room for 5 bytes in UTF-16 allows two units, so only 'a' (1 byte) and the two-byte character
    // are converted, which uses 3 input bytes.
    room = 5; // rounds down to two units
    EXPECT_EQ(bt_convert(in.data(), in.size(), 0, out, &room, 2), 3u);
    EXPECT_EQ(bytes_t(out, out + room), (bytes_t {0, 'a', 0, 0xE9}));

    bytes_t le = E("A\xE2\x82\xAC", 1);
    room = sizeof(out);
    // Converting to encoding 0 also writes one byte per value and keeps only the low 8 bits, so
    // U+20AC becomes 0xAC.
    EXPECT_EQ(bt_convert(le.data(), le.size(), 1, out, &room, 0), 4u);
    EXPECT_EQ(bytes_t(out, out + room), (bytes_t {'A', 0xAC}));

    // With no room, nothing is read, and with empty input room is set to 0.
    room = 0;
    EXPECT_EQ(bt_convert(in.data(), in.size(), 0, out, &room, 0), 0u);
    EXPECT_EQ(room, 0u);
    room = sizeof(out);
    EXPECT_EQ(bt_convert(in.data(), 0, 0, out, &room, 0), 0u);
    EXPECT_EQ(room, 0u);
}

TEST(BtNumbers, ParsersStopAndWrap)
{
    const uint8_t *end = nullptr;
    // bt_dec returns a 64-bit result, so 2^32 comes back whole; the length limits the digits, so a
    // limit of 9 gives 429496729.
    EXPECT_EQ(bt_dec(U("4294967296"), 10, &end), 4294967296ull);
    EXPECT_EQ(bt_dec(U("4294967296"), 9, &end), 429496729ull);
    // bt_dec32 wraps modulo 2^32, so 4294967296 gives 0; bt_dec64 wraps modulo 2^64, so 2^64+1
    // gives 1.
    EXPECT_EQ(bt_dec32(U("4294967296"), 10, nullptr), 0u); // 32-bit wrap-around
    EXPECT_EQ(bt_dec64(U("18446744073709551617"), 20, nullptr), 1u);
    // Parsing stops at the first non-digit and end points at it; there is no sign, so "-1" gives 0
    // with end on the '-'.
    EXPECT_EQ(bt_dec(U("12x4"), 4, &end), 12u);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(bt_dec(U("-1"), 2, &end), 0u);
    EXPECT_EQ(*end, '-');
    // Hex digits are read in either case; bt_hex32 keeps the low 32 bits, so 0x123456789 gives
    // 0x23456789.
    EXPECT_EQ(bt_hex(U("fFfFfFfF1"), 9, nullptr), 0xffffffff1ull);
    EXPECT_EQ(bt_hex(U("fFfFfFfF1"), 8, nullptr), 0xffffffffull);
    EXPECT_EQ(bt_hex32(U("123456789"), 9, nullptr), 0x23456789u);
    EXPECT_EQ(bt_hex64(U("1aG"), 3, &end), 0x1aull);
    EXPECT_EQ(*end, 'G');
    EXPECT_EQ(bt_hex(U(""), 0, &end), 0u);
}

// Space and tab carry bit 1 and '<' carries bit 2; a second add gives space bit 4 too, so a space
// holds 5.
class BtChars : public ::testing::Test {
protected:
    void SetUp() override
    {
        // init clears the whole table first, since the adds only OR bits in.
        bt_chars_init(t);
        bt_chars_add(t, U(" \t"), 2, 1);
        bt_chars_add(t, U("<"), 1, 2);
        bt_chars_add(t, U(" "), 1, 4);
    }
    bt_chars t;
};

TEST_F(BtChars, AddOrsBitsOfSeveralSets)
{
    EXPECT_EQ(t[uint8_t {' '}], 5);
    EXPECT_EQ(t[uint8_t {'\t'}], 1);
    EXPECT_EQ(t[uint8_t {'<'}], 2);
    EXPECT_EQ(t[uint8_t {'a'}], 0);
    bt_chars_init(t);
    EXPECT_EQ(t[uint8_t {' '}], 0);
}

// Expected byte results of the four scans on one input; a scan is given one class bit set at a
// time.
struct chars_case {
    std::string text;
    int enc;
    unsigned bits;
    size_t find, skip, rskip, rfind;
};

TEST_F(BtChars, FindSkipAndReverseScansInEveryEncoding)
{
    // A forward scan returns the byte offset where it stops, or the length of whole units if it
    // never stops. A reverse scan returns the bytes passed from the end plus one unit: "ab  "
    // passes two spaces before 'b', so rskip is 2+1=3 in encoding 0 and 4+2=6 in UTF-16LE.
    const chars_case cases[] = {
        {"ab  ", 0, 1, 2, 0, 3, 1},  {"  ab", 0, 1, 0, 2, 1, 3}, {"    ", 0, 1, 0, 4, 5, 1}, {"abcd", 0, 1, 4, 0, 1, 5},
        {"", 0, 1, 0, 0, 1, 1},      {"a<b", 0, 2, 1, 0, 1, 2},  {"ab  ", 1, 1, 4, 0, 6, 2}, {"  ab", 2, 1, 0, 4, 2, 6},
        {"    ", 1, 1, 0, 8, 10, 2}, {"", 2, 1, 0, 0, 2, 2},
    };
    for (const auto &c : cases) {
        bytes_t in = E(c.text, c.enc);
        SCOPED_TRACE("'" + c.text + "' enc " + std::to_string(c.enc));
        EXPECT_EQ(bt_chars_find(t, c.bits, in.data(), in.size(), c.enc), c.find);
        EXPECT_EQ(bt_chars_skip(t, c.bits, in.data(), in.size(), c.enc), c.skip);
        EXPECT_EQ(bt_chars_rskip(t, c.bits, in.data(), in.size(), c.enc), c.rskip);
        EXPECT_EQ(bt_chars_rfind(t, c.bits, in.data(), in.size(), c.enc), c.rfind);
    }
}

TEST_F(BtChars, Utf16UnitWithHighByteIsNeverInAClass)
{
    // U+0120 has the low byte of a space; U+0020 written with an odd tail.
    const uint8_t le[] = {0x20, 0x01, 0x20, 0x00, 0x20};
    // U+0120 at offset 0 is not a space even though its low byte is, so find stops at the real
    // space at offset 2, and skip stops at once.
    EXPECT_EQ(bt_chars_find(t, 1, le, sizeof(le), 1), 2u);
    EXPECT_EQ(bt_chars_skip(t, 1, le, sizeof(le), 1), 0u);
    // The odd trailing byte is not scanned: rskip passes the space at bytes 2 and 3 and stops on
    // U+0120, giving 2+2=4.
    EXPECT_EQ(bt_chars_rskip(t, 1, le, sizeof(le), 1), 4u);
    const uint8_t be[] = {0x01, 0x20, 0x00, 0x20};
    EXPECT_EQ(bt_chars_find(t, 1, be, sizeof(be), 2), 2u);
    // One byte of big-endian input is no whole unit, so find returns 0 rather than 1.
    EXPECT_EQ(bt_chars_find(t, 1, be, 1, 2), 0u); // no whole character
}

// ---------------------------------------------------------------------------
// bt_str

TEST(BtStr, InitStoresEncodingAndCaseMask)
{
    bt_str s;
    // With BT_NOCASE the text is stored lower-cased and the mask holds 0x20 on ASCII letter bytes
    // only; with UTF-16 the high bytes get a zero mask.
    ASSERT_EQ(bt_str_init(&s, U("aB-"), 3, BT_NOCASE), 0);
    EXPECT_EQ(bytes_t(s.text, s.text + s.len), B("ab-"));
    EXPECT_EQ(bytes_t(s.mask, s.mask + s.len), (bytes_t {0x20, 0x20, 0}));
    bt_str_fini(&s);
    EXPECT_EQ(s.text, nullptr);

    ASSERT_EQ(bt_str_init(&s, U("aB-"), 3, BT_NOCASE | BT_UTF16LE), 0);
    EXPECT_EQ(bytes_t(s.text, s.text + s.len), (bytes_t {'a', 0, 'b', 0, '-', 0}));
    EXPECT_EQ(bytes_t(s.mask, s.mask + s.len), (bytes_t {0x20, 0, 0x20, 0, 0, 0}));
    bt_str_fini(&s);

    ASSERT_EQ(bt_str_init(&s, U("aB-"), 3, BT_NOCASE | BT_UTF16BE), 0);
    EXPECT_EQ(bytes_t(s.text, s.text + s.len), (bytes_t {0, 'a', 0, 'b', 0, '-'}));
    EXPECT_EQ(bytes_t(s.mask, s.mask + s.len), (bytes_t {0, 0x20, 0, 0x20, 0, 0}));
    bt_str_fini(&s);

    // Without BT_NOCASE no mask is allocated and the text is kept as given.
    ASSERT_EQ(bt_str_init(&s, U("GIF89a"), 6, 0), 0);
    EXPECT_EQ(s.mask, nullptr);
    EXPECT_EQ(S(bytes_t(s.text, s.text + s.len)), "GIF89a");
    bt_str_fini(&s);
}

TEST(BtStr, InitRefusesWhatCannotBeStored)
{
    // The stored length is limited to 255 bytes, and UTF-16 doubles it, so 128 characters (256
    // bytes) are refused while 127 (254 bytes) are accepted.
    std::string t255(255, 'x'), t256(256, 'x'), t128(128, 'x');
    bt_str s;
    EXPECT_EQ(bt_str_init(&s, U(t255.c_str()), 255, 0), 0);
    bt_str_fini(&s);
    EXPECT_EQ(bt_str_init(&s, U(t256.c_str()), 256, 0), -EINVAL);
    EXPECT_EQ(bt_str_init(&s, U(t128.c_str()), 128, BT_UTF16LE), -EINVAL); // 256 bytes stored
    EXPECT_EQ(bt_str_init(&s, U(t128.c_str()), 127, BT_UTF16LE), 0);
    bt_str_fini(&s);
    // Empty text, invalid UTF-8, and a character that needs a surrogate pair in UTF-16 are all
    // refused with -EINVAL.
    EXPECT_EQ(bt_str_init(&s, U(""), 0, 0), -EINVAL);
    EXPECT_EQ(bt_str_init(&s, U("a\xFF"), 2, BT_UTF16BE), -EINVAL);            // not UTF-8
    EXPECT_EQ(bt_str_init(&s, U("\xF0\x9F\x98\x80"), 4, BT_UTF16LE), -EINVAL); // needs two units
    EXPECT_EQ(s.text, nullptr);
    // A refused matcher is cleared and never matches.
    int full = 1;
    EXPECT_EQ(bt_str_match(&s, U("anything"), 8, &full), 1);
    EXPECT_EQ(full, 0);
    // A refused matcher's search returns the input length with full 0, the same as when nothing is
    // found.
    EXPECT_EQ(bt_str_search(&s, U("anything"), 8, 0, &full), 8u);
    EXPECT_EQ(full, 0);
}

TEST(BtStr, MatchAnswersMatchMismatchOrUndecided)
{
    bt_str fn, gif;
    ASSERT_EQ(bt_str_init(&fn, U("function"), 8, BT_NOCASE), 0);
    ASSERT_EQ(bt_str_init(&gif, U("GIF89a"), 6, 0), 0);
    // Each case gives the expected return code and full flag: code 0 with full 1 is a match, code
    // 0 with full 0 is undecided, and code 1 is a mismatch.
    struct {
        const bt_str *s;
        std::string in;
        int rc, full;
    } cases[] = {
        {&fn, "func", 0, 0}, // too short: undecided
        {&fn, "fuxx", 0, 0}, // nothing compared while too short
        {&fn, "FUNCTION()", 0, 1},  {&fn, "FuNcTiOn", 0, 1}, {&fn, "funktion", 1, 0},
        {&fn, "functioN!", 0, 1},   {&fn, "FUNCTIO@", 1, 0}, // '@' | 0x20 is not 'n'
        {&gif, "GIF89a....", 0, 1}, {&gif, "gif89a", 1, 0},  // exact string
        {&gif, "GIF87a", 1, 0},
    };
    for (const auto &c : cases) {
        // full is preset to -1 to show that every call writes it.
        int full = -1;
        EXPECT_EQ(bt_str_match(c.s, U(c.in.c_str()), c.in.size(), &full), c.rc) << c.in;
        EXPECT_EQ(full, c.full) << c.in;
    }
    bt_str_fini(&fn);
    bt_str_fini(&gif);
}

TEST(BtStr, CaseIsFoldedOnlyForAsciiLettersInUtf16)
{
    bt_str s;
    ASSERT_EQ(bt_str_init(&s, U("\xC5\xA1x"), 3, BT_NOCASE | BT_UTF16LE), 0); // U+0161 'x'
    int full;
    bytes_t ok = E("\xC5\xA1X", 1), other = E("\xC5\x81X", 1); // U+0141 differs only in its low byte case
    // Only ASCII letter bytes get the case mask, so the low byte of U+0161 must match exactly,
    // while 'X' still matches 'x'.
    EXPECT_EQ(bt_str_match(&s, ok.data(), ok.size(), &full), 0);
    EXPECT_EQ(full, 1);
    EXPECT_EQ(bt_str_match(&s, other.data(), other.size(), &full), 1);
    bt_str_fini(&s);
}

// Expected position in characters, which is scaled to bytes for each encoding, and the expected
// full flag.
struct search_case {
    std::string key;
    unsigned flags;
    std::string text;
    size_t at;
    int full;
};

TEST(BtStr, SearchFindsMatchesAndUndecidedCandidatesInEveryEncoding)
{
    // The result is the byte offset of a full match (full 1), or of the earliest candidate that
    // the end of input cuts off (full 0), or the searched length when there is none. Exact keys do
    // not fold case, so lower-case "pk" is skipped and "PK" at the end is the candidate.
    const search_case cases[] = {
        {"-->", BT_NOCASE, "ab-->cd", 2, 1},
        {"-->", BT_NOCASE, "a-b--", 3, 0},       // candidate cut by the end
        {"-->", BT_NOCASE, "a-b-c", 3, 0},       // a later key byte near the end is a candidate
        {"-->", BT_NOCASE, "a-bcd", 5, 0},       // no candidate: searched length
        {"script", BT_NOCASE, "<SCRIPT>", 1, 1}, // upper-case key letter
        {"script", BT_NOCASE, "sxScript", 2, 1},
        {"script", BT_NOCASE, "abcS", 3, 0},
        {"PK\x03\x04", 0, "xxPK\x03\x04yy", 2, 1},
        {"PK\x03\x04", 0, "xxpk\x03\x04PK", 6, 0},
        {"PK\x03\x04", 0, "xxx", 3, 0},
        {"GIF", 0, "", 0, 0},
    };
    for (int enc = 0; enc < 3; enc++) {
        // Encoding 1 is built with BT_UTF16LE and encoding 2 with BT_UTF16BE; the same number is
        // passed to the search.
        unsigned encflag = enc == 1 ? BT_UTF16LE : enc == 2 ? BT_UTF16BE : 0;
        for (const auto &c : cases) {
            bt_str s;
            ASSERT_EQ(bt_str_init(&s, U(c.key.data()), c.key.size(), c.flags | encflag), 0);
            bytes_t in = E(c.text, enc);
            int full = -1;
            EXPECT_EQ(bt_str_search(&s, in.data(), in.size(), enc, &full), c.at * unit(enc))
                << c.key << " in " << c.text << " enc " << enc;
            EXPECT_EQ(full, c.full) << c.key << " in " << c.text << " enc " << enc;
            bt_str_fini(&s);
        }
    }
}

TEST(BtStr, Utf16SearchIgnoresMisalignedKeyBytes)
{
    bt_str s;
    ASSERT_EQ(bt_str_init(&s, U("-->"), 3, BT_UTF16LE), 0);
    // "-->" bytes at an odd offset: units 0x2D00, 0x2D00, 0x3E00 are not the keyword.
    const uint8_t in[] = {0x41, 0x2D, 0x00, 0x2D, 0x00, 0x3E, 0x00, 0x41};
    int full;
    // No aligned unit matches, so the result is the whole length, 8, with full 0.
    EXPECT_EQ(bt_str_search(&s, in, sizeof(in), 1, &full), 8u);
    EXPECT_EQ(full, 0);
    bt_str_fini(&s);
}

// ---------------------------------------------------------------------------
// bt_gstrs

#define ROW(text, id)                                                                                                  \
    {                                                                                                                  \
        nullptr, U(text), (uint8_t)(sizeof(text) - 1), 0, id                                                           \
    }

// ROW builds a row with no mask and a length that leaves out the literal's terminator. Several
// rows share id 12, so ids need not be unique.
const bt_str comment_rows[] = {ROW("<script", 1), ROW("<!--", 12),    ROW("<style", 30),
                               ROW("<!--!>", 12), ROW("<!---!>", 12), ROW("<!--[if", 13)};

TEST(BtGstrs, InitSortsIndexesAndFindsThePrefix)
{
    bt_gstrs g;
    // Rows are sorted by their bytes, so "<!--" comes before "<script" because '!' sorts below
    // 's'; prefix_len is the length of the prefix that all rows share, here '<'.
    ASSERT_EQ(bt_gstrs_init(&g, comment_rows, 6, BT_NOCASE), 0);
    ASSERT_EQ(g.count, 6u);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < g.count; i++)
        order.push_back(std::string((const char *)g.entries[i].text, g.entries[i].len));
    EXPECT_EQ(order, (std::vector<std::string> {"<!--", "<!--!>", "<!---!>", "<!--[if", "<script", "<style"}));
    EXPECT_EQ(g.prefix_len, 1u);
    EXPECT_EQ(g.prefix[0], '<');
    EXPECT_EQ(g.shortest, 4u);
    EXPECT_EQ(g.longest, 7u);
    // index holds the first sorted position plus one for the byte after the prefix, with 0 meaning
    // no row starts there; run_end is the last position of that run. The four "<!" rows fill
    // positions 0 to 3, so index['!'] is 1 and run_end is 3.
    EXPECT_EQ(g.index[(uint8_t)'!'], 1);
    EXPECT_EQ(g.entries[0].run_end, 3);
    EXPECT_EQ(g.index[(uint8_t)'s'], 5);
    EXPECT_EQ(g.index[(uint8_t)'S'], 5); // upper case shares the run
    EXPECT_EQ(g.entries[4].run_end, 5);
    EXPECT_EQ(g.index[(uint8_t)'x'], 0);
    bt_gstrs_fini(&g);
    // fini clears entries and count, so a released group has nothing left to match against.
    EXPECT_EQ(g.entries, nullptr);
    EXPECT_EQ(g.count, 0u);
}

TEST(BtGstrs, InitRefusesEmptyAndOversizedGroups)
{
    bt_gstrs g;
    // Zero rows and 256 rows are refused with -EINVAL; an empty row gives -1 and leaves the group
    // cleared.
    EXPECT_EQ(bt_gstrs_init(&g, comment_rows, 0, 0), -EINVAL);
    std::vector<bt_str> many(256, bt_str {nullptr, U("x"), 1, 0, 1});
    EXPECT_EQ(bt_gstrs_init(&g, many.data(), many.size(), 0), -EINVAL);
    const bt_str bad[] = {ROW("ok", 1), {nullptr, U(""), 0, 0, 2}};
    EXPECT_EQ(bt_gstrs_init(&g, bad, 2, 0), -1);
    EXPECT_EQ(g.entries, nullptr);
    const bt_str *e = nullptr;
    EXPECT_EQ(bt_gstrs_match(&g, U("ok"), 2, 1, &e), 1); // a cleared group never matches
}

struct gmatch_case {
    std::string in;
    int final;
    int rc;
    const char *entry; // null: no entry
};

TEST(BtGstrs, LongestMatchAndUndecidedAnswersInEveryEncoding)
{
    // A match must start at the first byte: "x<!--" is a mismatch even though a row follows.
    const gmatch_case cases[] = {
        {"<!--!>x", 0, 0, "<!--!>"}, {"<!---!>", 0, 0, "<!---!>"},  {"<!-- x", 0, 0, "<!--"},
        {"<!--!", 0, 0, nullptr}, // "<!--!>" may still come
        {"<!--!", 1, 0, "<!--"},  // end of input: the shorter row stands
        {"<!--[i", 0, 0, nullptr},   {"<SCRIPT ", 0, 0, "<script"}, {"<ScRiPt", 1, 0, "<script"},
        {"<scrip", 0, 0, nullptr},   {"<scrip", 1, 0, nullptr}, // nothing complete, still undecided
        {"<!-", 1, 0, nullptr},                                 // below the shortest: undecided even at the end
        {"<stylx", 0, 1, nullptr},   {"<b>  ", 0, 1, nullptr},      {"x<!--", 0, 1, nullptr},
    };
    for (int enc = 0; enc < 3; enc++) {
        unsigned flags = BT_NOCASE | (enc == 1 ? BT_UTF16LE : enc == 2 ? BT_UTF16BE : 0);
        bt_gstrs g;
        // The group is rebuilt for each encoding, so the same rows are checked as UTF-8, UTF-16LE
        // and UTF-16BE.
        ASSERT_EQ(bt_gstrs_init(&g, comment_rows, 6, flags), 0);
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            const bt_str *e = nullptr;
            EXPECT_EQ(bt_gstrs_match(&g, in.data(), in.size(), c.final, &e), c.rc) << c.in << " enc " << enc;
            if (c.entry) {
                ASSERT_NE(e, nullptr) << c.in << " enc " << enc;
                // The entry's text is stored in the group's encoding, so it is compared with the
                // encoded row.
                EXPECT_EQ(bytes_t(e->text, e->text + e->len), E(c.entry, enc)) << c.in << " enc " << enc;
            } else {
                EXPECT_EQ(e, nullptr) << c.in << " enc " << enc;
            }
        }
        bt_gstrs_fini(&g);
    }
}

TEST(BtGstrs, EntryIsUntouchedWithoutAnAnswer)
{
    bt_gstrs g;
    ASSERT_EQ(bt_gstrs_init(&g, comment_rows, 6, BT_NOCASE), 0);
    // The sentinel shows that the entry pointer is left untouched both when the answer is
    // undecided (code 0) and when it is a mismatch (code 1), so callers must preset it.
    const bt_str sentinel {};
    const bt_str *e = &sentinel;
    EXPECT_EQ(bt_gstrs_match(&g, U("<sc"), 3, 1, &e), 0); // below the shortest entry
    EXPECT_EQ(e, &sentinel);
    EXPECT_EQ(bt_gstrs_match(&g, U("<b>xx"), 5, 0, &e), 1);
    EXPECT_EQ(e, &sentinel);
    bt_gstrs_fini(&g);
}

TEST(BtGstrs, FirstMatchAndNoPartialFlags)
{
    bt_gstrs g;
    const bt_str *e = nullptr;
    // With BT_FIRST_MATCH the first full match in sorted order wins, so "<!--!>" stops at "<!--"
    // instead of the longer row.
    ASSERT_EQ(bt_gstrs_init(&g, comment_rows, 6, BT_NOCASE | BT_FIRST_MATCH), 0);
    EXPECT_EQ(bt_gstrs_match(&g, U("<!--!>"), 6, 0, &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->len, 4); // the first (shortest) full match
    bt_gstrs_fini(&g);

    // With BT_NO_PARTIAL, the 6-byte input still answers code 0 with no entry even though final is
    // set.
    ASSERT_EQ(bt_gstrs_init(&g, comment_rows, 6, BT_NOCASE | BT_NO_PARTIAL), 0);
    e = nullptr;
    EXPECT_EQ(bt_gstrs_match(&g, U("<sxyzw"), 6, 1, &e), 0); // "<script" longer: not compared
    EXPECT_EQ(e, nullptr);
    bt_gstrs_fini(&g);
}

TEST(BtGstrs, PrefixEndingInsideAUtf16UnitStillIgnoresCase)
{
    // Shortest entry is one character, so the LE prefix is its low byte alone.
    const bt_str rows[] = {ROW("a", 1), ROW("ab", 2)};
    for (int enc = 1; enc <= 2; enc++) {
        bt_gstrs g;
        ASSERT_EQ(bt_gstrs_init(&g, rows, 2, BT_NOCASE | (enc == 1 ? BT_UTF16LE : BT_UTF16BE)), 0);
        EXPECT_EQ(g.prefix_len, 1u);
        // Upper-case input must still match when the prefix ends inside a unit; "AB" takes the
        // longer row (id 2), and "A!" falls back to "a" (id 1).
        bytes_t ab = E("AB", enc), a = E("A!", enc);
        const bt_str *e = nullptr;
        EXPECT_EQ(bt_gstrs_match(&g, ab.data(), ab.size(), 0, &e), 0) << enc;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, 2);
        e = nullptr;
        EXPECT_EQ(bt_gstrs_match(&g, a.data(), a.size(), 0, &e), 0) << enc;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, 1);
        bt_gstrs_fini(&g);
    }
}

} // namespace
