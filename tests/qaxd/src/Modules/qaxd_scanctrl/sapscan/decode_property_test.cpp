// Seeded random properties on hostile input (run under AddressSanitizer in CI):
// - every decoder, fed random input in random chunk splits with a random room
//   per call, never reads or writes outside what it is given, and its output
//   equals one final call over the whole input;
// - the group matcher and the single-string search agree with a plain model
//   on random text around every keyword of every table.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "bt_decode.h"
#include "bt_tables.h"
#include "decode_harness.h"
#include "sapscan_test_util.h"
#include "scan_decoders.h"

namespace {

// Each seeded property runs this many random cases per subject; only the group-match test uses its
// own count of 400 per table and encoding.
const int kRounds = 1500;

// Setup initialises the decode layer and then the tables once for the whole suite, and teardown
// releases them in the reverse order.
class DecodeProperty : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bt_decode_init();
        bt_tables_init();
    }
    static void TearDownTestSuite()
    {
        bt_tables_fini();
        bt_decode_fini();
    }
};

// Random text over an alphabet that hits the decoders' syntax often.
bytes_t random_text(std::mt19937 &rng, const std::string &alphabet, size_t max_len)
{
    // The step count n runs from 0 to max_len inclusive, but one step may add a run of up to 19
    // '0' bytes, so the result can be longer than max_len.
    size_t n = rng() % (max_len + 1);
    bytes_t b;
    for (size_t k = 0; k < n; k++) {
        // One step in 16 adds an arbitrary byte, one in 16 adds a run of 0 to 19 '0' characters,
        // and the other 14 pick from the alphabet.
        uint32_t r = rng() % 16;
        if (r == 0) {
            b.push_back((uint8_t)rng()); // any byte at all
        } else if (r == 1) {
            // a long run of zeros or digits, as padded references have
            size_t run = rng() % 20;
            for (size_t j = 0; j < run; j++)
                b.push_back('0');
        } else {
            // The alphabet must not be empty. A character listed several times, like '%' in
            // "%%%...", is picked that many times as often.
            b.push_back((uint8_t)alphabet[rng() % alphabet.size()]);
        }
    }
    return b;
}

// Bytes of random text in encoding enc: 8-bit as is, UTF-16 unit per byte
// with now and then a unit outside ASCII or half a surrogate pair.
bytes_t in_encoding(std::mt19937 &rng, const bytes_t &b, int enc)
{
    // Encoding 0 returns the 8-bit text unchanged. Encodings 1 and 2 write one 16-bit unit per
    // input byte through put_unit16.
    if (enc == 0)
        return b;
    bytes_t out;
    for (uint8_t c : b) {
        uint32_t u = c;
        // One byte in 24 becomes a unit from 0xD800 to 0xDFFF (half a surrogate pair), and one in
        // 24 becomes a unit from 0x100 to 0xFFFF.
        uint32_t r = rng() % 24;
        if (r == 0)
            u = 0xD800 + rng() % 0x800;
        else if (r == 1)
            u = 0x100 + rng() % 0xFF00;
        put_unit16(out, u, enc);
    }
    // This is reached only for encodings 1 and 2, so one input in eight ends with an odd byte that
    // is not a whole unit.
    if (rng() % 8 == 0)
        out.push_back((uint8_t)rng()); // an odd trailing byte
    return out;
}

std::vector<size_t> random_splits(std::mt19937 &rng, size_t n)
{
    std::vector<size_t> s;
    // With fewer than two bytes, no offset fits strictly between 0 and n, and n - 1 would be a
    // zero modulus below.
    if (n < 2)
        return s;
    size_t k = rng() % 7;
    // Up to six offsets, each from 1 to n-1; e.g. n=5 gives offsets in 1..4. Sorting and removing
    // duplicates leaves the strictly ascending, nonzero offsets below n that feed_chunks expects,
    // so no chunk is empty.
    for (size_t i = 0; i < k; i++)
        s.push_back(1 + rng() % (n - 1));
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

std::function<size_t(size_t)> random_rooms(std::mt19937 &rng)
{
    // Only the drawn seed is captured, so the room sequence depends only on the call index and
    // stays the same after rng moves on.
    uint32_t seed = rng();
    bool plenty_room = seed % 4 == 0;
    return [seed, plenty_room](size_t call) -> size_t {
        // A quarter of the runs return 0, which feed_chunks treats as plenty of room on every
        // call.
        if (plenty_room)
            return 0;
        // Otherwise each call gets 1 to 48 bytes. call * 2654435761u is computed in size_t and cut
        // to 32 bits before the XOR with the seed.
        return 1 + (seed ^ (uint32_t)(call * 2654435761u)) % 48;
    };
}

// One decoder under test, with the alphabet its random text is drawn from and an optional reset
// that clears its carried state.
struct subject {
    const char *name;
    std::string alphabet;
    // make receives the encoding by reference, so the decoder it returns reads check_subject's enc
    // at every call, and a new enc each round takes effect without rebuilding the decoder.
    std::function<decode_fn(int &enc)> make; // decoder bound to an encoding variable
    std::function<void()> reset;
};

// Every round compares a chunked run with random splits and rooms against a single final chunk of
// the same input. Both the output bytes and the count left unconsumed must match, and neither run
// may break the guards. A failed ASSERT returns from this helper only, so the calling test goes on
// to the next subject.
void check_subject(const subject &s, uint32_t seed)
{
    std::mt19937 rng(seed);
    int enc = 0;
    decode_fn dec = s.make(enc);
    for (int round = 0; round < kRounds; round++) {
        enc = (int)(rng() % 3);
        bytes_t in = in_encoding(rng, random_text(rng, s.alphabet, 120), enc);
        // With no splits, the whole input is one final chunk, and plenty() makes the room four
        // bytes per pending byte plus 16. reset runs first, so the two runs start from the same
        // state.
        stream_result whole = feed_chunks(dec, in, {}, plenty(), true, s.reset);
        ASSERT_TRUE(whole.guard_ok) << s.name;
        std::vector<size_t> splits = random_splits(rng, in.size());
        stream_result r = feed_chunks(dec, in, splits, random_rooms(rng), true, s.reset);
        ASSERT_TRUE(r.guard_ok) << s.name << " round " << round;
        ASSERT_EQ(r.out, whole.out) << s.name << " round " << round << " enc " << enc << " input " << S(in);
        ASSERT_EQ(r.left, whole.left) << s.name << " round " << round;
    }
}

TEST_F(DecodeProperty, ToolkitDecodersInRandomChunksMatchOneFinalCall)
{
    // UTF-7 state lives outside the decoder: bit 0 carries the final flag into each call, and the
    // other bits are what bt_utf7_decode keeps between calls. The subject's reset clears it before
    // each run.
    unsigned utf7_state = 0;
    const subject subjects[] = {
        {"url", "%%%0123456789abcdefABCDEFxz+",
         [](int &enc) -> decode_fn {
             return [&enc](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
                 return bt_url_decode_flags(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
             };
         },
         nullptr},
        {"html", "&&&&##;;;xX0123456789abcdefltgampuoTNLewin\t\r\n",
         [](int &enc) -> decode_fn {
             return [&enc](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
                 return bt_html_decode(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
             };
         },
         nullptr},
        {"html drop", "&&&&##;;;xX0123456789abcdefltgampuoTNLewin\t\r\n",
         [](int &enc) -> decode_fn {
             return [&enc](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
                 return bt_html_decode(in, n, out, ol, enc, (final ? BT_DECODE_FINAL : 0) | BT_HTML_DROP_CRLF_TAB);
             };
         },
         nullptr},
        {"utf7", "++---ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ !.",
         [&](int &enc) -> decode_fn {
             return [&enc, &utf7_state](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
                 // Only bit 0 is rewritten, so state that the decoder left in the higher bits
                 // survives into the next chunk.
                 utf7_state = (utf7_state & ~1u) | (final ? 1u : 0u);
                 return bt_utf7_decode(in, n, out, ol, enc, &utf7_state);
             };
         },
         [&] { utf7_state = 0; }},
    };
    // Consecutive seeds give each subject its own random input that can be reproduced.
    uint32_t seed = 1000;
    for (const auto &s : subjects)
        check_subject(s, seed++);
}

TEST_F(DecodeProperty, ScannerDecodersInRandomChunksMatchOneFinalCall)
{
    // The scanner decoders keep their state in ctx, and ctx_decoder captures it by reference.
    // Replacing it with a zeroed value in reset therefore clears whatever a run carried before the
    // next one starts.
    scan_ctx ctx {};
    auto reset = [&] { ctx = scan_ctx {}; };
    const subject subjects[] = {
        {"pre_scan_html_decode", "&&&&##;;;xX0123456789abcdefltgamp\t\n",
         [&](int &enc) { return ctx_decoder(ctx, pre_scan_html_decode, enc, 0); }, reset},
        {"pre_scan_html_decode drop", "&&&&##;;;xX0123456789abcdefltgamp\t\n",
         [&](int &enc) { return ctx_decoder(ctx, pre_scan_html_decode, enc, BT_HTML_DROP_CRLF_TAB); }, reset},
        {"pre_scan_url_decode", "%%%0123456789abcdefx",
         [&](int &enc) { return ctx_decoder(ctx, pre_scan_url_decode, enc, 0); }, reset},
        {"pre_scan_utf7_decode", "++--AGEYgBjxyz09/ !",
         [&](int &enc) { return ctx_decoder(ctx, pre_scan_utf7_decode, enc, 0); }, reset},
    };
    uint32_t seed = 2000;
    for (const auto &s : subjects)
        check_subject(s, seed++);
}

// Base64 ends decoding at the first malformed symbol, so chunks equal one call
// only for well-formed streams; malformed ones must still stay in bounds.
TEST_F(DecodeProperty, Base64InRandomChunks)
{
    std::mt19937 rng(3000);
    int enc = 0;
    decode_fn dec = [&enc](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
        return bt_base64_decode(in, n, out, ol, enc, final ? BT_DECODE_FINAL : 0);
    };
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < kRounds; round++) {
        enc = (int)(rng() % 3);
        // Well-formed: groups, some padded, with blanks and percent-escapes between symbols.
        std::string text;
        // Up to 11 groups of four symbols. One group in five ends in one or two '=' signs, and a
        // padded group may stand before unpadded ones.
        size_t groups = rng() % 12;
        for (size_t g = 0; g < groups; g++) {
            int pad = rng() % 5 == 0 ? 1 + (int)(rng() % 2) : 0;
            for (int k = 0; k < 4; k++) {
                // One symbol in six is preceded by one of space, tab, CR, LF, VT or FF.
                if (rng() % 6 == 0)
                    text += " \t\r\n\v\f"[rng() % 6];
                char c = k >= 4 - pad ? '=' : alpha[rng() % 64];
                // One symbol in eight is written as an uppercase percent-escape, e.g. '+' becomes
                // "%2B". The 4-byte buffer holds the three characters and the terminator.
                if (rng() % 8 == 0) {
                    char esc[4];
                    snprintf(esc, sizeof(esc), "%%%02X", (unsigned char)c);
                    text += esc;
                } else {
                    text += c;
                }
            }
        }
        bytes_t in = E(text, enc);
        // The base64 closure holds no state between calls, so no reset is passed.
        stream_result whole = feed_chunks(dec, in, {}, plenty());
        ASSERT_TRUE(whole.guard_ok);
        stream_result r = feed_chunks(dec, in, random_splits(rng, in.size()), random_rooms(rng));
        ASSERT_TRUE(r.guard_ok);
        ASSERT_EQ(r.out, whole.out) << text << " enc " << enc;
        // A well-formed stream must be consumed completely even when split and squeezed into small
        // rooms.
        ASSERT_EQ(r.left, 0u);

        // Malformed: bounds only.
        bytes_t junk = in_encoding(rng, random_text(rng, std::string(alpha) + "=%% \n", 80), enc);
        stream_result j = feed_chunks(dec, junk, random_splits(rng, junk.size()), random_rooms(rng));
        ASSERT_TRUE(j.guard_ok);
    }
}

TEST_F(DecodeProperty, SniffAndCharacterAccessStayInBounds)
{
    std::mt19937 rng(4000);
    for (int round = 0; round < kRounds; round++) {
        // Lengths run from 0 to 199. About a third of the bytes are zero, so both 8-bit and UTF-16
        // shapes occur.
        bytes_t b(rng() % 200);
        for (auto &x : b)
            x = rng() % 3 ? (uint8_t)rng() : 0;
        std::unique_ptr<uint8_t[]> p = heap_copy(b);
        // The result must lie in -1..2 for either value (0 or 1) of the third argument.
        int s = sniff_encoding(p.get(), b.size(), (int)(rng() % 2));
        ASSERT_TRUE(s >= -1 && s <= 2);
        for (int enc = 0; enc < 3; enc++) {
            size_t i = 0, guard = 0;
            // Each call must advance by its returned count and yield a code point no higher than
            // 0x10FFFF. A zero count ends the walk, and the guard caps it at 1000 steps.
            while (i < b.size() && guard++ < 1000) {
                uint32_t v;
                size_t r = bt_get_value(p.get() + i, b.size() - i, &v, enc);
                if (r == 0)
                    break;
                ASSERT_LE(v, 0x10FFFFu);
                i += r;
            }
            ASSERT_LE(i, b.size());
        }
    }
}

// Plain model of a group match, written from the definition: the longest row
// that matches wins; a row cut by the end of the data leaves the answer open
// unless the data is final.
int model_match(const std::vector<bytes_t> &rows, const bt_str *src, const bytes_t &in, int enc, int final, int *id,
                size_t *len)
{
    // Only whole units are compared: with 2-byte units, 7 bytes of input give n = 6.
    size_t us = unit(enc);
    size_t n = in.size() / us * us;
    size_t shortest = SIZE_MAX;
    for (const auto &r : rows)
        shortest = std::min(shortest, r.size());
    *id = -1;
    // Input shorter than every row returns 0 with no id, whatever final is.
    if (n < shortest)
        return 0;
    // Units are compared one by one (encoding 1 is read low byte first, encoding 2 high byte
    // first), and case is folded only when both units are ASCII letters.
    auto eq = [&](const bytes_t &row, size_t k) {
        for (size_t i = 0; i < k; i += us) {
            uint32_t a = us == 1 ? row[i] : enc == 1 ? row[i] | row[i + 1] << 8 : row[i] << 8 | row[i + 1];
            uint32_t b = us == 1 ? in[i] : enc == 1 ? in[i] | in[i + 1] << 8 : in[i] << 8 | in[i + 1];
            if (a < 128 && isalpha((int)a) && b < 128 && isalpha((int)b)) {
                a = (uint32_t)tolower((int)a);
                b = (uint32_t)tolower((int)b);
            }
            if (a != b)
                return false;
        }
        return true;
    };
    // partial marks a row longer than the data whose first n bytes still match. A full match of
    // equal length found later replaces an earlier one, because the test is >=.
    bool partial = false;
    size_t best = 0;
    for (size_t k = 0; k < rows.size(); k++) {
        const bytes_t &row = rows[k];
        if (row.size() <= n) {
            if (eq(row, row.size()) && row.size() >= best) {
                best = row.size();
                *id = src[k].id;
                *len = row.size();
            }
        } else if (eq(row, n)) {
            partial = true;
        }
    }
    // 1 means no row matches or could still match.
    if (*id < 0 && !partial)
        return 1;
    // A longer row that might still match keeps the answer open until the data is final. With rows
    // "a" and "ab" and input "a", a non-final call gives id -1 and 0, and a final call gives the
    // id of "a" with length 1.
    if (partial && !final)
        *id = -1;
    return 0;
}

TEST_F(DecodeProperty, GroupMatchAgreesWithAPlainModel)
{
    // Each group pairs its matchers, indexed by encoding, with the source rows they were built
    // from; the model compares against those rows, encoded the same way.
    struct grp {
        bt_gstrs *g;
        const bt_str *rows;
        size_t count;
    } groups[] = {
        {bt_gstrs_html_script_tags, utf8_html_script_tags, BT_N_HTML_SCRIPT_TAGS},
        {bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags, BT_N_HTML_XSL_SCRIPT_TAGS},
        {bt_gstrs_html_event_tags, utf8_html_event_tags, BT_N_HTML_EVENT_TAGS},
        {bt_gstrs_html_attr_tags, utf8_html_attr_tags, BT_N_HTML_ATTR_TAGS},
        {bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags, BT_N_HTML_PCDATA_END_TAGS},
        {bt_gstrs_html_file_tags, utf8_html_file_tags, BT_N_HTML_FILE_TAGS},
        {bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags, BT_N_HTML_FILE_LEADING_TAGS},
        {bt_gstrs_vbs_tags, utf8_vbs_tags, BT_N_VBS_TAGS},
        {bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags, BT_N_URI_SCHEME_TAGS},
        {bt_gstrs_uri_charset_tags, utf8_uri_charset_tags, BT_N_URI_CHARSET_TAGS},
        {bt_gstrs_asp_tags, utf8_asp_tags, BT_N_ASP_TAGS},
        {bt_gstrs_css_tags, utf8_css_tags, BT_N_CSS_TAGS},
    };
    std::mt19937 rng(5000);
    for (const auto &gr : groups) {
        for (int enc = 0; enc < 3; enc++) {
            std::vector<bytes_t> rows;
            for (size_t k = 0; k < gr.count; k++)
                rows.push_back(E(std::string((const char *)gr.rows[k].text, gr.rows[k].len), enc));
            for (int round = 0; round < 400; round++) {
                // A row, its case shuffled, cut or extended, sometimes with one unit changed.
                const bt_str &row = gr.rows[rng() % gr.count];
                // Each character's case flips with even odds. One time in three the text is cut to
                // a random length, one time in three a character from "-a=> \x01!" is appended,
                // and one time in five one position becomes any printable ASCII character.
                std::string t((const char *)row.text, row.len);
                for (char &c : t)
                    if (rng() % 2)
                        c = (char)(isupper((unsigned char)c) ? tolower((unsigned char)c) : toupper((unsigned char)c));
                if (rng() % 3 == 0)
                    t.resize(rng() % (t.size() + 1));
                if (rng() % 3 == 0)
                    t += std::string("-a=> \x01!")[rng() % 7];
                if (!t.empty() && rng() % 5 == 0)
                    t[rng() % t.size()] = (char)(' ' + rng() % 95);
                bytes_t in = E(t, enc);
                // Dropping the last byte leaves a half unit for UTF-16, which the model ignores by
                // rounding the length down to whole units.
                if (rng() % 6 == 0 && !in.empty())
                    in.pop_back(); // cut inside a unit
                std::unique_ptr<uint8_t[]> p = heap_copy(in);
                int final = (int)(rng() % 2);
                const bt_str *e = nullptr;
                int rc = bt_gstrs_match(&gr.g[enc], p.get(), in.size(), final, &e);
                int want_id;
                size_t want_len = 0;
                int want = model_match(rows, gr.rows, in, enc, final, &want_id, &want_len);
                ASSERT_EQ(rc, want) << t << " enc " << enc;
                // A null entry must go with an undecided or failed match; otherwise the entry's id
                // and length must equal the model's.
                if (want_id < 0) {
                    ASSERT_EQ(e, nullptr) << t << " enc " << enc;
                } else {
                    ASSERT_NE(e, nullptr) << t << " enc " << enc;
                    ASSERT_EQ(e->id, want_id) << t << " enc " << enc;
                    ASSERT_EQ(e->len, want_len) << t << " enc " << enc;
                }
            }
        }
    }
}

TEST_F(DecodeProperty, StringSearchAgreesWithAPlainModel)
{
    std::mt19937 rng(6000);
    const char *keys[] = {"-->", "</style", "script", "Var", "<%--", "x"};
    for (int round = 0; round < kRounds; round++) {
        int enc = (int)(rng() % 3);
        size_t us = unit(enc);
        std::string key = keys[rng() % 6];
        // The encoding is passed to bt_str_init as a flag and to bt_str_search as enc; case
        // folding is switched on at random.
        unsigned flags = (rng() % 2 ? BT_NOCASE : 0) | (enc == 1 ? BT_UTF16LE : enc == 2 ? BT_UTF16BE : 0);
        bt_str s;
        ASSERT_EQ(bt_str_init(&s, U(key.c_str()), key.size(), flags), 0);
        std::string text;
        size_t n = rng() % 40;
        // The pool repeats the keyword's own characters along with mixed-case lookalikes, so full,
        // partial and near matches all occur often.
        std::string pool = key + "SCRIPTsTyLe<>-%x ";
        for (size_t k = 0; k < n; k++)
            text += pool[rng() % pool.size()];
        bytes_t in = in_encoding(rng, B(text), enc);
        std::unique_ptr<uint8_t[]> p = heap_copy(in);
        int full = -1;
        size_t at = bt_str_search(&s, p.get(), in.size(), enc, &full);

        // Model: the first aligned position where the keyword matches, or where its
        // first character stands with too little data after it.
        bytes_t k16 = E(key, enc);
        // want defaults to the aligned end m, meaning the keyword was not found; want_full stays 0
        // unless a full match is seen.
        size_t m = in.size() / us * us, want = m;
        int want_full = 0;
        auto unit_eq = [&](size_t i, size_t j) {
            uint32_t a = us == 1 ? in[i] : enc == 1 ? in[i] | in[i + 1] << 8 : in[i] << 8 | in[i + 1];
            uint32_t b = us == 1 ? k16[j] : enc == 1 ? k16[j] | k16[j + 1] << 8 : k16[j] << 8 | k16[j + 1];
            if ((flags & BT_NOCASE) && a < 128 && b < 128) {
                a = (uint32_t)tolower((int)a);
                b = (uint32_t)tolower((int)b);
            }
            return a == b;
        };
        for (size_t i = 0; i + us <= m; i += us) {
            if (!unit_eq(i, 0))
                continue;
            // A first unit that matches with less data after it than the keyword needs counts as a
            // possible match cut off by the end. E.g. key "-->" in "a--" gives position 1 with
            // full 0.
            if (m - i < k16.size()) {
                want = i;
                break;
            }
            bool ok = true;
            for (size_t j = 0; j < k16.size() && ok; j += us)
                ok = unit_eq(i + j, j);
            // A full match stops the scan at its position. A mismatch after the first unit moves
            // on to the next aligned position.
            if (ok) {
                want = i;
                want_full = 1;
                break;
            }
        }
        ASSERT_EQ(at, want) << key << " in " << text << " enc " << enc;
        ASSERT_EQ(full, want_full) << key << " in " << text << " enc " << enc;
        // Each round builds its own keyword with bt_str_init, and it is released here.
        bt_str_fini(&s);
    }
}

} // namespace
