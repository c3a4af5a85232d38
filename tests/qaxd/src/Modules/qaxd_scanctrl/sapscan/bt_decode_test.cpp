// Toolkit decoders, encoders and the zero-byte sniff: case tables in every
// encoding, and every chunk split giving the output of one final call.
#include "bt_decode.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "decode_harness.h"
#include "sapscan_test_util.h"

namespace {

// The decoder tables are initialised once before the suite's tests and released after them.
class BtDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bt_decode_init(); }
    static void TearDownTestSuite() { bt_decode_fini(); }
};

// Failure label: the ASCII input and the encoding index.
std::string trace(const std::string &in, int enc) { return "'" + in + "' enc " + std::to_string(enc); }

// ---------------------------------------------------------------------------
// URL

struct url_case {
    std::string in; // ASCII, run in every encoding
    std::string out;
    // Counted in characters; the tests multiply it by unit(enc) to get the bytes of the encoded
    // input.
    size_t used; // characters
};

TEST_F(BtDecode, UrlDecodeCases)
{
    // "used" is how much input was consumed. Anything left over has to be passed in again with the
    // next chunk: for "%41%4", the 3 consumed characters give "A", and the trailing "%4" is kept
    // for later.
    const url_case cases[] = {
        {"%41%4", "A", 3}, // the cut escape waits
        {"%zz", "%zz", 3}, // invalid escape stays "%"
        {"%4", "", 0},
        {"%", "", 0},
        {"a+b%20c", "a+b c", 7}, // "+" is no space
        {"%%41", "%A", 4},
        {"%e9x", "\xE9x", 4}, // escapes give raw bytes
        {"%00.", std::string("\0.", 2), 4},
        {"javascript%3Aalert", "javascript:alert", 18},
    };
    // Each case runs in all three encodings. The URL output is compared as plain bytes whatever
    // the input encoding, unlike the HTML and UTF-7 cases, which convert the expected text with E.
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[64];
            // ol carries the room in and the number of bytes written out.
            size_t ol = sizeof(out);
            EXPECT_EQ(bt_url_decode(in.data(), in.size(), out, &ol, enc), c.used * unit(enc)) << trace(c.in, enc);
            EXPECT_EQ(std::string((char *)out, ol), c.out) << trace(c.in, enc);
        }
    }
}

TEST_F(BtDecode, UrlDecodeWritesUtf16AsUtf8AndKeepsRawBytes)
{
    struct {
        bytes_t in;
        int enc;
        unsigned flags;
        bytes_t out;
        size_t used;
    } cases[] = {
        {E("\xC3\xA9\xE2\x82\xAC", 1), 1, 0, B("\xC3\xA9\xE2\x82\xAC"), 4},
        {E("\xF0\x9F\x98\x80", 2), 2, 0, B("\xF0\x9F\x98\x80"), 4},
        {{0xFF, 0xC3, 0xA9, 0xC3}, 0, 0, {0xFF, 0xC3, 0xA9, 0xC3}, 4}, // bytes kept as they are
        {{0x3D, 0xD8}, 1, 0, {}, 0},                                   // high surrogate waits for its pair
        {{0x3D, 0xD8}, 1, BT_DECODE_FINAL, {0xED, 0xA0, 0xBD}, 2},     // ... unless the input is final
        {{0x3D, 0xD8, 0x41, 0x00}, 1, 0, {0xED, 0xA0, 0xBD, 'A'}, 4},
        {B("%4"), 0, BT_DECODE_FINAL, B("%4"), 2},
    };
    for (const auto &c : cases) {
        uint8_t out[16];
        size_t ol = sizeof(out);
        // Here "used" is already in bytes; it is not scaled by unit.
        EXPECT_EQ(bt_url_decode_flags(c.in.data(), c.in.size(), out, &ol, c.enc, c.flags), c.used);
        EXPECT_EQ(bytes_t(out, out + ol), c.out);
    }
}

TEST_F(BtDecode, UrlDecodeStopsBeforeWhatDoesNotFit)
{
    uint8_t out[4];
    size_t ol = 1;
    // With room for one byte, "%41" is written and "%42" is left unconsumed, so the call returns
    // 3.
    EXPECT_EQ(bt_url_decode(U("%41%42"), 6, out, &ol, 0), 3u);
    EXPECT_EQ(ol, 1u);
    bytes_t euro = E("\xE2\x82\xAC", 1);
    ol = 2;
    // The euro sign in UTF-16 needs 3 bytes of UTF-8. With room 2 nothing is written and nothing
    // is consumed.
    EXPECT_EQ(bt_url_decode(euro.data(), euro.size(), out, &ol, 1), 0u);
    EXPECT_EQ(ol, 0u);
    ol = 0;
    // Zero room: nothing is consumed even for plain text.
    EXPECT_EQ(bt_url_decode(U("abc"), 3, out, &ol, 0), 0u);
}

// ---------------------------------------------------------------------------
// HTML references

struct html_case {
    std::string in; // ASCII, run in every encoding
    unsigned flags;
    std::string out; // UTF-8, converted to the encoding
    size_t used;     // characters
};

TEST_F(BtDecode, HtmlDecodeCases)
{
    // Flag value 1 behaves as end of input in these pairs: "&#x3C" waits with 0 and gives "<" with
    // 1. Value 2 drops tab, CR and LF, including ones that come from references, and 3 does both.
    const html_case cases[] = {
        {"&lt", 0, "", 0}, // may still go on
        {"&lt;", 0, "<", 4},
        {"&LT", 1, "<", 3},
        {"&Lt;", 0, "&Lt;", 4}, // names are case-sensitive
        {"&#60;x", 0, "<x", 6},
        {"&#x3c;", 0, "<", 6},
        {"&#X3C;", 0, "<", 6},
        {"&#x3C", 0, "", 0}, // digits up to the end wait
        {"&#x3C", 1, "<", 5},
        {"&#65&#66;", 1, "AB", 9},
        {"&#;", 1, "&#;", 3}, // no digits: text
        {"&#x;", 1, "&#x;", 4},
        {"&#", 0, "", 0},
        {"&#", 1, "&#", 2},
        {"&", 0, "", 0},
        {"&", 1, "&", 1},
        {"&amp;lt;", 0, "&lt;", 8},
        {"&quotx", 0, "\"x", 6},
        {"&unknown;", 0, "&unknown;", 9},
        {"&midast;&ast;&num;", 0, "**#", 18},
        {"&lpar;&rpar;&colon;&sol;", 0, "():/", 24},
        {"a&#x9;b", 2, "ab", 7}, // dropped TAB
        {"a\tb\r\nc", 2, "abc", 6},
        {"&Tab;&NewLine;", 3, "", 14},
        {"&Tab;&NewLine;", 1, "\t\n", 14},
        {"&#233;", 1, "\xC3\xA9", 6},
        {"&#x1F600;", 0, "\xF0\x9F\x98\x80", 9},
        {"&#x110000;", 0, "\xF4\x8F\xBF\xBF", 10}, // limited to U+10FFFF
        {"&#4294967361;", 0, "A", 13},             // 32-bit wrap-around to 65
    };
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[64];
            size_t ol = sizeof(out);
            EXPECT_EQ(bt_html_decode(in.data(), in.size(), out, &ol, enc, c.flags), c.used * unit(enc))
                << trace(c.in, enc);
            // The expected UTF-8 is converted with E into the input's encoding, so HTML output
            // follows the input encoding.
            EXPECT_EQ(bytes_t(out, out + ol), E(c.out, enc)) << trace(c.in, enc);
        }
    }
}

TEST_F(BtDecode, HtmlDecodeStopsBeforeAReferenceThatDoesNotFit)
{
    uint8_t out[8];
    size_t ol = 1;
    // Room 1: the first "&lt;" is written as "<", and the second reference is not consumed.
    EXPECT_EQ(bt_html_decode(U("&lt;&lt;"), 8, out, &ol, 0, 0), 4u);
    EXPECT_EQ(ol, 1u);
    ol = 3; // a UTF-16 room rounds down to whole units
    bytes_t in = E("&#x1F600;", 1);
    // An odd room of 3 counts as one whole UTF-16 unit. The emoji needs a surrogate pair (4
    // bytes), so nothing is written or consumed.
    EXPECT_EQ(bt_html_decode(in.data(), in.size(), out, &ol, 1, 0), 0u);
    EXPECT_EQ(ol, 0u);
}

TEST_F(BtDecode, HtmlDecodeGetType)
{
    const struct {
        const char *in;
        int type;
    } cases[] = {{"&#x41", 20}, {"&#65", 21}, {"&#X41", 20}, {"&#", 21},       {"&lt", 1},      {"&AMP;", 0},
                 {"&zz", -1},   {"x&lt", -1}, {"&", -1},     {"&midast;", 18}, {"&percnt", 10}, {"", -1}};
    // Hex references give 20 and decimal ones 21, bare "&#" included. Input that does not start
    // with "&", a lone "&", an unknown name and empty input give -1.
    for (int enc = 0; enc < 3; enc++)
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            EXPECT_EQ(bt_html_decode_get_type(in.data(), in.size(), enc), c.type) << trace(c.in, enc);
        }
}

TEST_F(BtDecode, DecodeNumberContinuesAndWraps)
{
    uint32_t v = 0;
    // Digits are read up to the first non-digit, and the count read is returned: "12a" consumes 2.
    EXPECT_EQ(bt_decode_dec(U("12a"), 3, &v, 0), 2u);
    EXPECT_EQ(v, 12u);
    v = 0;
    EXPECT_EQ(bt_decode_hex(U("fFz"), 3, &v, 0), 2u);
    EXPECT_EQ(v, 0xFFu);
    v = 1;
    // v is carried in rather than reset: 1 followed by "2" gives 12, so a number cut across chunks
    // can be resumed.
    EXPECT_EQ(bt_decode_number(U("2"), 1, &v, 0, 0), 1u);
    EXPECT_EQ(v, 12u);
    v = 0;
    // 4294967296 is 2^32, which wraps to 0 in the 32-bit value.
    EXPECT_EQ(bt_decode_dec(U("4294967296"), 10, &v, 0), 10u);
    EXPECT_EQ(v, 0u);
    bytes_t le = E("41x", 1);
    v = 0;
    // Encoding 1 reads "41" as two 2-byte units, so 4 bytes are consumed.
    EXPECT_EQ(bt_decode_hex(le.data(), le.size(), &v, 1), 4u);
    EXPECT_EQ(v, 0x41u);
    const uint8_t wide[] = {'1', 0x01}; // U+0131 is no digit
    v = 0;
    EXPECT_EQ(bt_decode_dec(wide, 2, &v, 1), 0u);
}

// ---------------------------------------------------------------------------
// Base64

struct b64_case {
    std::string in; // ASCII, run in every encoding
    unsigned flags;
    std::string out; // raw bytes
    size_t used;     // characters
};

TEST_F(BtDecode, Base64DecodeCases)
{
    // Flag 1 ends decoding at the end of input ("QUJ" consumes 3 and writes nothing). Flag 4 ends
    // it at a blank. Flag 2 turns off percent-unescaping, so "%51UJD" consumes 6 and writes
    // nothing.
    const b64_case cases[] = {
        {"QUJD", 0, "ABC", 4},       {"QQ==", 0, "A", 4},    {"QUI=", 0, "AB", 4},
        {"QQ==QUI=", 0, "AAB", 8},   {"QQ=A", 0, "", 4}, // symbol after "=": decoding ends, all consumed
        {"QUJDQQ=A", 0, "ABC", 8},                       // what was written stands
        {"=QQQ", 0, "", 4},          {"Q===", 0, "", 4},     {"QU JD", 0, "ABC", 5}, // blanks are skipped
        {"QU\r\n\tJD", 0, "ABC", 7}, {"QU JD", 4, "", 5},                            // ... or end decoding
        {"%51UJD", 0, "ABC", 6},                                                     // percent-escapes are unescaped
        {"QU%3D%3D", 0, "A", 8},     {"%51UJD", 2, "", 6},   {"QU%zz", 0, "", 5},
        {"QUJD%5", 0, "ABC", 4}, // cut escape waits
        {"QUJ", 0, "", 0},       // cut group waits
        {"QUJ", 1, "", 3},       // ... and ends decoding at the end of input
        {"QUJD\n ", 0, "ABC", 6},    {"QUJD!", 0, "ABC", 5}, {"", 1, "", 0},
    };
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[32];
            size_t ol = sizeof(out);
            EXPECT_EQ(bt_base64_decode(in.data(), in.size(), out, &ol, enc, c.flags), c.used * unit(enc))
                << trace(c.in, enc);
            EXPECT_EQ(std::string((char *)out, ol), c.out) << trace(c.in, enc);
        }
    }
    // A unit outside ASCII ends decoding.
    const uint8_t wide[] = {'Q', 0, 'U', 0, 'J', 1, 'D', 0};
    uint8_t out[8];
    size_t ol = sizeof(out);
    // All 8 bytes are consumed, yet nothing is written: the "QU" before the bad unit never
    // completes a group.
    EXPECT_EQ(bt_base64_decode(wide, sizeof(wide), out, &ol, 1, 0), sizeof(wide));
    EXPECT_EQ(ol, 0u);
}

TEST_F(BtDecode, Base64DecodeStopsBeforeAGroupThatDoesNotFit)
{
    uint8_t out[8];
    size_t ol = 4;
    // Room 4 holds the first three bytes but not the second group, so only the first 4 symbols are
    // consumed.
    EXPECT_EQ(bt_base64_decode(U("QUJDRUZH"), 8, out, &ol, 0, 0), 4u);
    EXPECT_EQ(std::string((char *)out, ol), "ABC");
    ol = 2;
    // Room 2 cannot take a full 3-byte group, so nothing is consumed.
    EXPECT_EQ(bt_base64_decode(U("QUJD"), 4, out, &ol, 0, 0), 0u);
    EXPECT_EQ(ol, 0u);
    ol = 1;
    // A padded group that gives one byte fits in room 1, and all 4 symbols are consumed.
    EXPECT_EQ(bt_base64_decode(U("QQ=="), 4, out, &ol, 0, 0), 4u);
    EXPECT_EQ(std::string((char *)out, ol), "A");
}

// ---------------------------------------------------------------------------
// UTF-7

struct utf7_case {
    std::string in; // ASCII, run in every encoding
    // State bits as the table uses them: 1 is the end-of-input flag the caller sets, and 2 marks a
    // run left open for the next call.
    unsigned state;
    std::string out; // UTF-8 (surrogate units written on their own), converted to the encoding
    size_t used;     // characters
    unsigned state_out;
};

TEST_F(BtDecode, Utf7DecodeCases)
{
    const utf7_case cases[] = {
        {"+AGEAYgBj-", 0, "abc", 10, 0},
        {"+-", 0, "+", 2, 0},
        {"Hi Mom -+Jjo--!", 0, "Hi Mom -\xE2\x98\xBA-!", 15, 0},
        {"A+ImIDkQ.", 0, "A\xE2\x89\xA2\xCE\x91.", 9, 0}, // "." ends the run and stays
        {"+", 0, "", 0, 0},
        {"+", 1, "+", 1, 1},
        {"a+AGE", 0, "a", 2, 2},      // the group waits, the run is open
        {"+AGE", 1, "a", 4, 3},       // final: three symbols give one unit
        {"+AG", 1, "`", 3, 3},        // fewer than three: bits left-aligned
        {"AGEAYgBj", 2, "abc", 8, 2}, // inside a run from an earlier chunk
        {"-x", 2, "x", 2, 0},
        {"!x", 2, "!x", 2, 0},
        {"+!", 0, "!", 2, 0},
        {"+2D3eAA-", 0, "\xED\xA0\xBD\xED\xB8\x80", 8, 0},
    };
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[64];
            size_t ol = sizeof(out);
            // The state is a copy per case, so the table's input states are not changed by earlier
            // cases.
            unsigned st = c.state;
            EXPECT_EQ(bt_utf7_decode(in.data(), in.size(), out, &ol, enc, &st), c.used * unit(enc)) << trace(c.in, enc);
            EXPECT_EQ(bytes_t(out, out + ol), E(c.out, enc)) << trace(c.in, enc);
            EXPECT_EQ(st, c.state_out) << trace(c.in, enc);
        }
    }
    uint8_t out[4];
    size_t ol = 2; // the group of three letters does not fit
    unsigned st = 0;
    // Only the "+" is consumed. The open run is kept in st, so a call with more room can continue
    // from the first group.
    EXPECT_EQ(bt_utf7_decode(U("+AGEAYgBj-"), 10, out, &ol, 0, &st), 1u);
    EXPECT_EQ(ol, 0u);
    EXPECT_EQ(st, (unsigned)BT_UTF7_IN_RUN);
}

// ---------------------------------------------------------------------------
// Sniff

TEST(SniffEncoding, ZeroByteCounts)
{
    // UTF-16 text of 40 ASCII characters is told apart, 1 for le and 2 for be, only when final;
    // otherwise -1. 100 characters make 200 bytes, over the 128-byte threshold the table notes, so
    // -1 is not returned.
    std::string ascii40(40, 'x');
    bytes_t le = E(ascii40, 1), be = E(ascii40, 2), le200 = E(std::string(100, 'y'), 1);
    bytes_t zeros(16, 0), mixed = E(std::string(20, 'a'), 1);
    mixed.insert(mixed.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    struct {
        const bytes_t *in;
        int final;
        int want;
    } cases[] = {
        {&le, 1, 1},    {&le, 0, -1},   {&be, 1, 2},
        {&be, 0, -1},   {&le200, 0, 1}, // 128 bytes or more: final whatever the flag says
        {&zeros, 0, 0},                 // zeros at both offsets
    };
    for (const auto &c : cases)
        EXPECT_EQ(sniff_encoding(c.in->data(), c.in->size(), c.final), c.want);
    // Eight bytes with no zeros give 0 even when not final, while two bytes that are not final, or
    // empty input that is not final, give -1.
    EXPECT_EQ(sniff_encoding(U("plain te"), 8, 0), 0);
    EXPECT_EQ(sniff_encoding(U("plain te"), 8, 1), 0);
    EXPECT_EQ(sniff_encoding(U("ab"), 2, 0), -1);
    EXPECT_EQ(sniff_encoding(U(""), 0, 0), -1);
    EXPECT_EQ(sniff_encoding(U(""), 0, 1), 0);
    // 40 bytes of LE text followed by 8 zero bytes, 48 in all, give 0 when final.
    EXPECT_EQ(sniff_encoding(mixed.data(), mixed.size(), 1), 0);
}

// ---------------------------------------------------------------------------
// Every chunk split: the concatenated output equals one final call.

struct split_subject {
    const char *name;
    decode_fn dec;
    std::vector<std::string> inputs; // UTF-8, converted to each encoding
    // Clears decoder state between feeds. Only the UTF-7 subject needs it; the others pass
    // nullptr.
    std::function<void()> reset;
};

void expect_every_split(const split_subject &s, int enc, const bytes_t &in)
{
    // The reference result: the whole input in one final call.
    stream_result whole = feed_chunks(s.dec, in, {}, plenty(), true, s.reset);
    ASSERT_TRUE(whole.guard_ok);
    size_t us = unit(enc);
    // Every single cut point, byte by byte, is tried, so UTF-16 input is also cut inside a unit.
    // Both the output and what is left over must match the one-call result.
    for (size_t a = 1; a < in.size(); a++) {
        stream_result r = feed_chunks(s.dec, in, {a}, plenty(), true, s.reset);
        ASSERT_TRUE(r.guard_ok);
        ASSERT_EQ(r.out, whole.out) << s.name << " enc " << enc << " split " << a << " of " << S(in);
        ASSERT_EQ(r.left, whole.left) << s.name << " split " << a;
        // Pairs of cuts grow quadratically, so they are tried only on inputs up to 48 bytes.
        if (in.size() > 48)
            continue;
        // The second cut steps in whole units from a, so it keeps the same alignment relative to
        // the first.
        for (size_t b = a + us; b < in.size(); b += us) {
            stream_result r2 = feed_chunks(s.dec, in, {a, b}, plenty(), true, s.reset);
            ASSERT_EQ(r2.out, whole.out) << s.name << " enc " << enc << " splits " << a << "," << b << " of " << S(in);
        }
    }
}

TEST_F(BtDecode, EveryChunkSplitGivesTheOutputOfOneFinalCall)
{
    // enc and utf7_state are captured by reference. The lambdas read enc as the loop below sets
    // it, and UTF-7 state persists across the chunks of one feed.
    int enc = 0;
    unsigned utf7_state = 0;
    const std::vector<split_subject> subjects = {
        {"url",
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
             return bt_url_decode_flags(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
         },
         {"javascript%3Aalert(%22x%22)%", "%41%4%zz%%41%e9+", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80%4"},
         nullptr},
        {"html",
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
             return bt_html_decode(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
         },
         {"&lt;script&gt;&#x61;&#98&#X63;&quot&amp;&", "&#;&#x;&Lt;&NewLine;&midast;&#x1F600;\xC3\xA9&#0000000060",
          "a&#x9;&Tab;b&lt"},
         nullptr},
        {"html drop",
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
             return bt_html_decode(in, n, out, ol, enc, (final ? BT_DECODE_FINAL : 0) | BT_HTML_DROP_CRLF_TAB);
         },
         {"a&#x9;&Tab;b\r\n&#10;c&NewLine"},
         nullptr},
        {"base64",
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
             return bt_base64_decode(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
         },
         {"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", "QU JD\n%52%55ZH QQ==QUI=", "QUJD RUZH\t"},
         nullptr},
        {"utf7",
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
             // The other state bits are kept and bit 1 is set only on the final chunk, so an open
             // run carries from chunk to chunk.
             utf7_state = (utf7_state & ~1u) | (final ? 1u : 0u);
             return bt_utf7_decode(in, n, out, ol, enc, &utf7_state);
         },
         {"Hi Mom -+Jjo--! +AGEAYgBjAGQ- +- +2D3eAA-x+ImIDkQ.", "+ADw-script+AD4-", "a+AGEAYg"},
         [&] { utf7_state = 0; }},
    };
    // enc is the variable the lambdas capture, so each subject runs in all three encodings.
    for (const auto &s : subjects)
        for (enc = 0; enc < 3; enc++)
            for (const auto &text : s.inputs)
                expect_every_split(s, enc, E(text, enc));
}

// ---------------------------------------------------------------------------
// Encoders

TEST_F(BtDecode, HtmlEncodeNamesReferenceCharacters)
{
    struct {
        std::string in;
        unsigned flags;
        std::string out;
    } cases[] = {
        {"<a&b>", 0, "&lt;a&amp;b&gt;"},
        {"\t\n\"'=()!?%:/;,+*#", 0,
         "&Tab;&NewLine;&quot;&apos;&equals;&lpar;&rpar;&excl;&quest;&percnt;&colon;&sol;&semi;&comma;&plus;&ast;&"
         "num;"},
        {"x\xC3\xA9", BT_HTML_ENCODE_HEX, "&#x78;&#xe9;"},
        {"x\xC3\xA9", BT_HTML_ENCODE_DEC, "&#120;&#233;"},
        {"x\xC3\xA9<", 0, "x\xC3\xA9&lt;"},
    };
    for (int enc = 0; enc < 3; enc++)
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[256];
            size_t ol = sizeof(out);
            // Every case consumes its whole input, and the output is compared in the input's
            // encoding.
            EXPECT_EQ(bt_html_encode(in.data(), in.size(), out, &ol, enc, c.flags), in.size()) << trace(c.in, enc);
            EXPECT_EQ(bytes_t(out, out + ol), E(c.out, enc)) << trace(c.in, enc);
        }
    uint8_t out[16];
    size_t ol = 5; // room for one "&lt;" only
    // "<<" with room 5: the first "&lt;" takes 4 bytes and the second no longer fits, so 1 input
    // byte is consumed.
    EXPECT_EQ(bt_html_encode(U("<<"), 2, out, &ol, 0, 0), 1u);
    EXPECT_EQ(std::string((char *)out, ol), "&lt;");
    // Named and hexadecimal references may fill the room exactly; a decimal one in 8-bit
    // output only when it is shorter than the room.
    struct {
        const char *in;
        unsigned flags;
        size_t room, used;
        const char *out;
    } rooms[] = {
        {"<", 0, 4, 1, "&lt;"},
        {"A", BT_HTML_ENCODE_HEX, 6, 1, "&#x41;"},
        {"A", BT_HTML_ENCODE_DEC, 5, 0, ""},
        {"A", BT_HTML_ENCODE_DEC, 6, 1, "&#65;"},
        {"AB", BT_HTML_ENCODE_DEC, 10, 1, "&#65;"},
    };
    for (const auto &c : rooms) {
        ol = c.room;
        // For "AB" with room 10: the first "&#65;" (5) is written because 5 < 10; the remaining
        // room is then 5, which is not more than 5, so "B" is left and 1 is returned.
        EXPECT_EQ(bt_html_encode(U(c.in), strlen(c.in), out, &ol, 0, c.flags), c.used) << c.in << " " << c.room;
        EXPECT_EQ(std::string((char *)out, ol), c.out) << c.in << " " << c.room;
    }
    // UTF-16 output takes it when it fits.
    bytes_t a16 = E("A", 1);
    uint8_t out16[16];
    ol = 10;
    // Ten bytes of room take the 10-byte UTF-16 "&#65;" exactly, and 2 input bytes are consumed.
    EXPECT_EQ(bt_html_encode(a16.data(), a16.size(), out16, &ol, 1, BT_HTML_ENCODE_DEC), 2u);
    EXPECT_EQ(bytes_t(out16, out16 + ol), E("&#65;", 1));
}

TEST_F(BtDecode, HtmlEncodeThenDecodeGivesTheText)
{
    // A fixed seed, so every run tests the same 200 texts.
    std::mt19937 rng(20240609);
    for (int round = 0; round < 200; round++) {
        int enc = round % 3;
        std::string text;
        size_t len = rng() % 40;
        for (size_t k = 0; k < len; k++)
            text += (char)(9 + rng() % 118);
        bytes_t in = E(text, enc);
        // Twelve bytes per input byte plus 16 is the room the encoder gets.
        std::vector<uint8_t> enc_out(in.size() * 12 + 16), dec_out(in.size() + 16);
        size_t ol = enc_out.size();
        // Odd rounds use hex references and even rounds the default, with the encoding cycling 0,
        // 1, 2. Decoding with the final flag must consume all encoded bytes and return the input.
        ASSERT_EQ(bt_html_encode(in.data(), in.size(), enc_out.data(), &ol, enc, round % 2 ? BT_HTML_ENCODE_HEX : 0),
                  in.size());
        size_t dl = dec_out.size();
        ASSERT_EQ(bt_html_decode(enc_out.data(), ol, dec_out.data(), &dl, enc, BT_DECODE_FINAL), ol);
        ASSERT_EQ(bytes_t(dec_out.begin(), dec_out.begin() + (long)dl), in) << text;
    }
}

TEST_F(BtDecode, Base64Encode)
{
    uint8_t out[16];
    // Without a room argument, one group is written and at most 3 bytes are consumed: "ABCD"
    // returns 3. The last argument selects the output encoding.
    EXPECT_EQ(base64_encode(U("A"), 1, out, 0), 1u);
    EXPECT_EQ(std::string((char *)out, 4), "QQ==");
    EXPECT_EQ(base64_encode(U("AB"), 2, out, 0), 2u);
    EXPECT_EQ(std::string((char *)out, 4), "QUI=");
    EXPECT_EQ(base64_encode(U("ABCD"), 4, out, 0), 3u);
    EXPECT_EQ(std::string((char *)out, 4), "QUJD");
    EXPECT_EQ(base64_encode(U("A"), 1, out, 2), 1u);
    EXPECT_EQ(bytes_t(out, out + 8), E("QQ==", 2));
    memset(out, 'x', sizeof(out));
    // Empty input in encoding 1 returns 0 and writes eight zero bytes, leaving the ninth
    // untouched.
    EXPECT_EQ(base64_encode(U(""), 0, out, 1), 0u);
    EXPECT_EQ(bytes_t(out, out + 9), (bytes_t {0, 0, 0, 0, 0, 0, 0, 0, 'x'}));

    // Room 7 fits one 4-symbol group but not two, so 3 of the 6 bytes are consumed.
    size_t ol = 7; // one group of four fits
    EXPECT_EQ(bt_base64_encode(U("ABCDEF"), 6, out, &ol, 0), 3u);
    EXPECT_EQ(std::string((char *)out, ol), "QUJD");

    // Random bytes in all encodings, with room 3 per byte plus 16. Decoding the text with the
    // final flag must consume all of it and give the bytes back.
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        int enc = round % 3;
        bytes_t raw(rng() % 50);
        for (auto &b : raw)
            b = (uint8_t)rng();
        std::vector<uint8_t> text(raw.size() * 3 + 16), back(raw.size() + 4);
        size_t tl = text.size();
        ASSERT_EQ(bt_base64_encode(raw.data(), raw.size(), text.data(), &tl, enc), raw.size());
        size_t bl = back.size();
        ASSERT_EQ(bt_base64_decode(text.data(), tl, back.data(), &bl, enc, BT_DECODE_FINAL), tl);
        ASSERT_EQ(bytes_t(back.begin(), back.begin() + (long)bl), raw);
    }
}

TEST_F(BtDecode, Utf7Encode)
{
    struct {
        std::string in;
        unsigned flags;
        std::string out;
    } cases[] = {
        // Space is outside both direct sets, "-" closes a run before a direct "-".
        {"Hi Mom -\xE2\x98\xBA-!", 0, "Hi+ACA-Mom+ACA--+Jjo--!"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC.", 0, "+IKwgrCCsIKw-."},
        // "+" is of the encode set; a run stays open from group to group, also across
        // a surrogate pair that two groups share.
        {"a+b", 0, "a+ACs-b"},
        {"\xE2\x82\xAC+\xE2\x82\xAC", 0, "+IKwAKyCs-"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80", 0, "+IKwgrNg93gA-"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 0, "+IKwgrCCsIKwgrA-"},
        {"\xE2\x82\xAC", 0, "+IKw-"},
        {"ab", BT_UTF7_ENCODE_DIRECT, "+AGEAYg-"},
        {"abcd", BT_UTF7_ENCODE_DIRECT, "+AGEAYgBjAGQ-"},
        {"!", 0, "!"},
        {"!", BT_UTF7_ENCODE_OPTIONAL, "+ACE-"},
    };
    for (int enc = 0; enc < 3; enc++)
        for (const auto &c : cases) {
            bytes_t in = E(c.in, enc);
            uint8_t out[64];
            size_t ol = sizeof(out);
            // Every case consumes all of its input in every encoding.
            EXPECT_EQ(bt_utf7_encode(in.data(), in.size(), out, &ol, enc, c.flags), in.size()) << trace(c.in, enc);
            EXPECT_EQ(bytes_t(out, out + ol), E(c.out, enc)) << trace(c.in, enc);
        }
}

TEST_F(BtDecode, Utf7EncodeThenDecodeGivesWhatWasConsumedInAnyRoom)
{
    // ASCII in and outside the direct sets, "+" and "-", a Latin-1 letter, BMP symbols and one
    // character outside the BMP that needs a surrogate pair.
    const uint32_t pool[] = {'a', 'Z', ' ', '+', '-', '!', '~', '\\', 0xE9, 0x20AC, 0x263A, 0x1F600};
    std::mt19937 rng(7);
    for (int round = 0; round < 400; round++) {
        int enc = round % 3;
        std::string text;
        size_t len = rng() % 12;
        for (size_t k = 0; k < len; k++) {
            uint8_t buf[4];
            // Appends each chosen code point as UTF-8. w is the number of bytes written.
            size_t w = bt_put_value(buf, 4, pool[rng() % (sizeof(pool) / sizeof(pool[0]))], 0);
            text.append((char *)buf, w);
        }
        bytes_t in = E(text, enc);
        // Every fourth round gets a random room of 0 to 23 bytes, forcing partial output; the rest
        // get 512.
        size_t room = round % 4 == 0 ? rng() % 24 : 512;
        guarded_room out(room);
        size_t ol = room;
        unsigned flags = (round % 5 == 0) ? BT_UTF7_ENCODE_DIRECT : 0;
        size_t used = bt_utf7_encode(in.data(), in.size(), out.data(), &ol, enc, flags);
        // guarded_room must be intact after the call, meaning nothing was written past the room.
        ASSERT_TRUE(out.intact());
        ASSERT_LE(ol, room);
        std::vector<uint8_t> back(ol * 4 + 16);
        size_t bl = back.size();
        // Decoding starts with only the final flag, so it must consume all output. The decoded
        // text must match the prefix the encoder reported as consumed.
        unsigned st = BT_DECODE_FINAL;
        ASSERT_EQ(bt_utf7_decode(out.data(), ol, back.data(), &bl, enc, &st), ol);
        EXPECT_EQ(st & BT_UTF7_IN_RUN, 0u); // every run is closed
        bytes_t want(in.begin(), in.begin() + (long)used);
        if (enc == 0) {
            // 8-bit output writes each UTF-16 unit on its own (a pair as two
            // 3-byte forms): compare as UTF-16 units.
            std::vector<uint8_t> b16(bl * 2 + 4);
            size_t lb16 = b16.size();
            // The 8-bit decode output is converted to encoding 1 so it can be compared unit by
            // unit.
            bt_convert(back.data(), bl, 0, b16.data(), &lb16, 1);
            EXPECT_EQ(bytes_t(b16.begin(), b16.begin() + (long)lb16), E(S(want), 1)) << text;
        } else {
            EXPECT_EQ(bytes_t(back.begin(), back.begin() + (long)bl), want) << text;
        }
    }
}

} // namespace
