// Streaming decoders, encoders and the zero-byte encoding sniff.
#include "bt_decode.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <mutex>

#include "bt_unit.h"

namespace {

// Each row holds the reference text and its length without the terminating NUL, with the id cast
// to 16 bits; the other fields start as null and zero.
#define ROW(text, id)                                                                                                  \
    {                                                                                                                  \
        nullptr, reinterpret_cast<const uint8_t *>(text), (uint8_t)(sizeof(text) - 1), 0, (uint16_t)(id)               \
    }

// Reference prefixes without ";" from which the matchers in html_ref_groups are built: upper- and
// lower-case spellings share an id, "&ast" and "&midast" both give id 18, and "&#X" has no row
// because resolve_ref and bt_html_decode_get_type derive it from "&#".
const bt_str html_ref_rows[] = {
    ROW("&amp", 0),
    ROW("&AMP", 0),
    ROW("&lt", 1),
    ROW("&LT", 1),
    ROW("&gt", 2),
    ROW("&GT", 2),
    ROW("&quot", 3),
    ROW("&QUOT", 3),
    ROW("&apos", 4),
    ROW("&equals", 5),
    ROW("&lpar", 6),
    ROW("&rpar", 7),
    ROW("&excl", 8),
    ROW("&quest", 9),
    ROW("&percnt", 10),
    ROW("&Tab", 11),
    ROW("&NewLine", 12),
    ROW("&colon", 13),
    ROW("&sol", 14),
    ROW("&semi", 15),
    ROW("&comma", 16),
    ROW("&plus", 17),
    ROW("&ast", 18),
    ROW("&midast", 18),
    ROW("&num", 19),
    ROW("&#x", BT_HTML_REF_HEX),
    ROW("&#", BT_HTML_REF_DEC),
};
// Pins the row count, so adding or dropping a reference has to update this check too.
static_assert(sizeof(html_ref_rows) / sizeof(html_ref_rows[0]) == 27, "27 reference rows");

// Characters of the named references by id.
const char ref_chars[20] = {'&', '<',  '>',  '"', '\'', '=', '(', ')', '!', '?',
                            '%', '\t', '\n', ':', '/',  ';', ',', '+', '*', '#'};

// Encoded form of each named reference, indexed by the same id as ref_chars; bt_html_encode writes
// these.
const char *const ref_texts[20] = {
    "&amp;",    "&lt;",  "&gt;",      "&quot;",  "&apos;", "&equals;", "&lpar;",  "&rpar;", "&excl;", "&quest;",
    "&percnt;", "&Tab;", "&NewLine;", "&colon;", "&sol;",  "&semi;",   "&comma;", "&plus;", "&ast;",  "&num;",
};

// byte -> 1 + reference id for the 20 reference characters, 0 otherwise.
constexpr std::array<uint8_t, 256> make_ref_inverse()
{
    // The character list is repeated here so the table can be built at compile time; storing i + 1
    // leaves 0 for "not a reference character". Example: '<' is index 1, so its entry is 2 and
    // bt_html_encode picks ref_texts[1], "&lt;".
    std::array<uint8_t, 256> t {};
    const char chars[20] = {'&', '<',  '>',  '"', '\'', '=', '(', ')', '!', '?',
                            '%', '\t', '\n', ':', '/',  ';', ',', '+', '*', '#'};
    for (int i = 0; i < 20; i++)
        t[(uint8_t)chars[i]] = (uint8_t)(i + 1);
    return t;
}
constexpr std::array<uint8_t, 256> ref_inverse = make_ref_inverse();

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// byte -> base64 value 0-63, -1 for any other byte.
constexpr std::array<int8_t, 256> make_b64_values()
{
    // Every byte starts at -1, then the 64 alphabet bytes get their positions: 'A' 0, 'a' 26, '0'
    // 52, '+' 62, '/' 63. "=" stays -1, so callers handle padding on their own.
    std::array<int8_t, 256> t {};
    for (auto &v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[(uint8_t)b64_alphabet[i]] = (int8_t)i;
    return t;
}
constexpr std::array<int8_t, 256> b64_values = make_b64_values();

// UTF-7 classes: 16 the directly encoded set D, 32 the optional direct set O,
// 8 everything else (space, TAB, CR, LF and "+" included).
constexpr std::array<uint8_t, 256> make_utf7_classes()
{
    // Classes are single bits so the encoder can test a byte against a mask of the sets it must
    // encode; bytes not listed, controls and bytes 128-255 included, keep class 8.
    std::array<uint8_t, 256> t {};
    for (auto &v : t)
        v = 8;
    for (int c = 'A'; c <= 'Z'; c++)
        t[c] = 16;
    for (int c = 'a'; c <= 'z'; c++)
        t[c] = 16;
    for (int c = '0'; c <= '9'; c++)
        t[c] = 16;
    const char d[] = "'(),-./:?";
    for (const char *p = d; *p; p++)
        t[(uint8_t)*p] = 16;
    const char o[] = "!\"#$%&*;<=>@[]^_`{|}";
    for (const char *p = o; *p; p++)
        t[(uint8_t)*p] = 32;
    return t;
}
constexpr std::array<uint8_t, 256> utf7_classes = make_utf7_classes();

// decode_mutex guards decode_ready and the three matchers; html_ref_groups is indexed by the
// normalized encoding and filled by bt_decode_init for 8-bit, UTF-16LE and UTF-16BE in that order.
std::mutex decode_mutex;
bool decode_ready = false;
bt_gstrs html_ref_groups[3];

// The six bytes the C locale treats as whitespace.
inline bool is_b64_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "%" at p with m bytes available: 3 units and the escaped byte, 1 unit and
// "%" when no two hexadecimal digits follow, 0 when fewer than 3 units remain.
size_t percent_escape(const uint8_t *p, size_t m, int enc, uint8_t *byte)
{
    // The two digits are read one and two units after the "%", so in UTF-16 the escape spans three
    // units. Example in 8-bit: "%4a" gives byte 0x4A and 3; "%zq" gives "%" and 1, so the caller
    // moves past only the "%". A negative bt_byte_at result fails the check before bt_is_hex_digit
    // sees it.
    size_t us = bt_unit_size(enc);
    if (m < 3 * us)
        return 0;
    int h = bt_byte_at(p + us, enc);
    int l = bt_byte_at(p + 2 * us, enc);
    if (h >= 0 && l >= 0 && bt_is_hex_digit(h) && bt_is_hex_digit(l)) {
        *byte = (uint8_t)((bt_hex_value(h) << 4) | bt_hex_value(l));
        return 3 * us;
    }
    *byte = '%';
    return us;
}

// LITERAL: emit the "&" as text; WAIT: stop here until more input comes; DONE: replace len bytes
// with value.
enum ref_kind { REF_LITERAL, REF_WAIT, REF_DONE };
struct ref_info {
    ref_kind kind;
    int id;
    size_t len; // bytes of the reference, ";" included
    uint32_t value;
};

// The reference at p (which holds "&"), m bytes available.
ref_info resolve_ref(const uint8_t *p, size_t m, int enc, int final)
{
    // A match result of 1 sends the "&" out as text. Any other result without a row means no
    // prefix is complete yet, and the text may still grow into one in the next chunk, so it waits
    // unless the input is final.
    size_t us = bt_unit_size(enc);
    const bt_str *e = nullptr;
    if (bt_gstrs_match(&html_ref_groups[enc], p, m, final, &e) == 1)
        return {REF_LITERAL, -1, 0, 0};
    if (!e)
        return {final ? REF_LITERAL : REF_WAIT, -1, 0, 0};
    int id = e->id;
    size_t len = e->len;
    // The extra unit is read only when it lies inside the input.
    if (id == BT_HTML_REF_DEC && len + us <= m && bt_byte_at(p + len, enc) == 'X') {
        // HTML reads "&#X" as hexadecimal too.
        id = BT_HTML_REF_HEX;
        len += us;
    }
    // Numeric references go on with decimal or hexadecimal digits after the prefix. Digits that
    // run to the end of the input may continue in the next chunk, so non-final "&#6" waits, while
    // final it gives value 6 and consumes all m bytes.
    if (id >= BT_HTML_REF_HEX) {
        uint32_t v = 0;
        size_t d = bt_decode_number(p + len, m - len, &v, enc, id == BT_HTML_REF_HEX);
        if (len + d == m) {
            if (!final)
                return {REF_WAIT, id, 0, 0};
            // "&#" without digits is text, not the character 0.
            if (d == 0)
                return {REF_LITERAL, id, 0, 0};
            return {REF_DONE, id, m, v};
        }
        if (d == 0)
            return {REF_LITERAL, id, 0, 0};
        // The ";" is optional. Example in 8-bit: "&#60x" gives '<' with a length of 4, leaving "x"
        // as text; "&#60;x" gives a length of 5.
        size_t end = len + d;
        if (bt_byte_at(p + end, enc) == ';')
            end += us;
        return {REF_DONE, id, end, v};
    }
    // A named reference maps to its character; when the input ends right after the prefix a ";"
    // may still follow, so non-final "&lt" waits, and final it resolves to '<' with len 3.
    uint32_t v = (uint8_t)ref_chars[id];
    if (len == m) {
        if (!final)
            return {REF_WAIT, id, 0, 0};
        return {REF_DONE, id, len, v};
    }
    if (bt_byte_at(p + len, enc) == ';')
        len += us;
    return {REF_DONE, id, len, v};
}

inline bool is_crlf_tab(uint32_t v) { return v == '\t' || v == '\n' || v == '\r'; }

} // namespace

// Idempotent under the lock: a second call returns at once, and one call builds all three matchers
// before decode_ready is set.
void bt_decode_init(void)
{
    std::lock_guard<std::mutex> lock(decode_mutex);
    if (decode_ready)
        return;
    const unsigned flags[3] = {0, BT_UTF16LE, BT_UTF16BE};
    for (int enc = 0; enc < 3; enc++)
        bt_gstrs_init(&html_ref_groups[enc], html_ref_rows, sizeof(html_ref_rows) / sizeof(html_ref_rows[0]),
                      flags[enc]);
    decode_ready = true;
}

// Releases the matchers and clears decode_ready so a later bt_decode_init builds them again.
void bt_decode_fini(void)
{
    std::lock_guard<std::mutex> lock(decode_mutex);
    if (!decode_ready)
        return;
    for (auto &g : html_ref_groups)
        bt_gstrs_fini(&g);
    decode_ready = false;
}

// ---------------------------------------------------------------------------
// URL

size_t bt_url_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc)
{
    return bt_url_decode_flags(in, n, out, out_len, enc, 0);
}

size_t bt_url_decode_flags(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags)
{
    // The return value counts input bytes consumed and *out_len gets the bytes written; both stop
    // at the first item that cannot be finished, so the caller re-feeds the input from the
    // returned offset.
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    size_t room = *out_len;
    int final = static_cast<int>(flags & BT_DECODE_FINAL);
    size_t i = 0, o = 0;
    while (i < n) {
        // Copies the span up to the next "%" or the end as far as the room allows; a short copy
        // means the room is full, otherwise control falls through to the "%" handling below.
        if (enc == BT_ENC_8BIT) {
            // Everything but "%" is copied as it stands: valid UTF-8 is rewritten
            // byte for byte anyway, and an invalid byte keeps its identity.
            const void *pc = memchr(in + i, '%', n - i);
            size_t run = (pc ? (size_t)((const uint8_t *)pc - in) : n) - i;
            size_t c = run < room - o ? run : room - o;
            if (c)
                memcpy(out + o, in + i, c);
            o += c;
            i += c;
            if (c < run || i >= n)
                break;
        } else if (bt_unit_at(in + i, enc) != '%') {
            // A UTF-16 unit other than "%" is read as a whole character with bt_get_value and
            // written in 8-bit form; when bt_put_value writes nothing the room is full and the
            // character stays unconsumed. The surrogate check tests n - i == 2, that is, the last
            // unit of the chunk.
            uint32_t u = bt_unit_at(in + i, enc);
            // A high surrogate at the end may be joined by the next chunk.
            if (u >= 0xD800 && u <= 0xDBFF && n - i == 2 && !final)
                break;
            uint32_t v;
            size_t r = bt_get_value(in + i, n - i, &v, enc);
            size_t w = bt_put_value(out + o, room - o, v, BT_ENC_8BIT);
            if (!w)
                break;
            o += w;
            i += r;
            continue;
        }
        uint8_t b;
        size_t r = percent_escape(in + i, n - i, enc, &b);
        // Zero means fewer than three units remain. Non-final, the "%" and its tail stay
        // unconsumed for the next chunk; final, the "%" is written alone and the following units
        // are handled on their own, so a final "%4" gives "%4".
        if (r == 0) {
            if (!final)
                break;
            b = '%';
            r = us;
        }
        // The room check comes after the escape is parsed, so a full output leaves i on the "%".
        if (o >= room)
            break;
        out[o++] = b;
        i += r;
    }
    *out_len = o;
    return i;
}

// ---------------------------------------------------------------------------
// HTML character references

size_t bt_decode_number(const uint8_t *p, size_t n, uint32_t *value, int enc, int hex)
{
    // Starts from *value instead of zero, so digits split across chunks can be joined by calling
    // again. Example: hex "3c" from 0 gives 0x3C and returns 2 * us; a further call with "d" gives
    // 0x3CD. Values wrap modulo 2^32.
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    uint32_t v = *value;
    size_t i = 0;
    for (; i < n; i += us) {
        int c = bt_byte_at(p + i, enc);
        if (hex ? !(c >= 0 && bt_is_hex_digit(c)) : !(c >= '0' && c <= '9'))
            break;
        v = hex ? (v << 4) + bt_hex_value(c) : v * 10u + (uint32_t)(c - '0');
    }
    *value = v;
    return i;
}

size_t bt_decode_dec(const uint8_t *p, size_t n, uint32_t *value, int enc)
{
    return bt_decode_number(p, n, value, enc, 0);
}

size_t bt_decode_hex(const uint8_t *p, size_t n, uint32_t *value, int enc)
{
    return bt_decode_number(p, n, value, enc, 1);
}

int bt_html_decode_get_type(const uint8_t *p, size_t n, int enc)
{
    // Matches with final set and reports "&#X" as BT_HTML_REF_HEX, the same way resolve_ref does.
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    if (n < us || bt_byte_at(p, enc) != '&')
        return -1;
    const bt_str *e = nullptr;
    if (bt_gstrs_match(&html_ref_groups[enc], p, n, 1, &e) != 0 || !e)
        return -1;
    if (e->id == BT_HTML_REF_DEC && e->len + us <= n && bt_byte_at(p + e->len, enc) == 'X')
        return BT_HTML_REF_HEX;
    return e->id;
}

size_t bt_html_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags)
{
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    // The room is rounded down to whole units so UTF-16 output is never cut inside a unit.
    size_t room = bt_round_len(*out_len, enc);
    int final = static_cast<int>(flags & BT_DECODE_FINAL);
    int drop = static_cast<int>(flags & BT_HTML_DROP_CRLF_TAB);
    size_t i = 0, o = 0;
    while (i < n) {
        // Without dropping, 8-bit text up to the next "&" is copied in one step; with
        // BT_HTML_DROP_CRLF_TAB or UTF-16 every unit goes through the else branch so TAB, LF and
        // CR can be skipped one at a time.
        if (enc == BT_ENC_8BIT && !drop) {
            const void *pa = memchr(in + i, '&', n - i);
            size_t run = (pa ? (size_t)((const uint8_t *)pa - in) : n) - i;
            size_t c = run < room - o ? run : room - o;
            if (c)
                memcpy(out + o, in + i, c);
            o += c;
            i += c;
            if (c < run || i >= n)
                break;
        } else {
            // Units other than "&" are copied raw in the input encoding, so UTF-16 surrogates pass
            // through unchanged.
            int c = bt_byte_at(in + i, enc);
            if (c != '&') {
                if (drop && c >= 0 && is_crlf_tab((uint32_t)c)) {
                    i += us;
                    continue;
                }
                if (o + us > room)
                    break;
                memcpy(out + o, in + i, us);
                o += us;
                i += us;
                continue;
            }
        }
        // WAIT leaves the "&" and everything after it unconsumed. LITERAL copies only the "&" unit
        // and goes on, so the text after it is scanned again as ordinary input.
        ref_info ref = resolve_ref(in + i, n - i, enc, final);
        if (ref.kind == REF_WAIT)
            break;
        if (ref.kind == REF_LITERAL) {
            if (o + us > room)
                break;
            memcpy(out + o, in + i, us);
            o += us;
            i += us;
            continue;
        }
        // Dropping also covers references that decode to TAB, LF or CR, such as "&Tab;",
        // "&NewLine;" or "&#13;"; they are consumed without output.
        if (drop && is_crlf_tab(ref.value)) {
            i += ref.len;
            continue;
        }
        // The value is written in the input's encoding; zero bytes written means it does not fit,
        // and the whole reference stays unconsumed.
        size_t w = bt_put_value(out + o, room - o, ref.value, enc);
        if (!w)
            break;
        o += w;
        i += ref.len;
    }
    *out_len = o;
    return i;
}

// ---------------------------------------------------------------------------
// Base64

size_t bt_base64_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags)
{
    // The return value is the input bytes consumed and *out_len the bytes written; on an ordinary
    // stop a group cut by the chunk end or by the room is rolled back, so re-feeding from the
    // returned offset is exact.
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    size_t room = *out_len;
    int final = static_cast<int>(flags & BT_DECODE_FINAL);
    size_t i = 0, o = 0;
    while (i < n && o < room) {
        // Groups of four plain symbols, the common case, without the checks below.
        while (i + 4 * us <= n && room - o >= 3) {
            int c0 = bt_byte_at(in + i, enc), c1 = bt_byte_at(in + i + us, enc);
            int c2 = bt_byte_at(in + i + 2 * us, enc), c3 = bt_byte_at(in + i + 3 * us, enc);
            if ((c0 | c1 | c2 | c3) < 0)
                break;
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds -1 for bytes outside the alphabet
            int v0 = b64_values[c0], v1 = b64_values[c1], v2 = b64_values[c2], v3 = b64_values[c3];
            if ((v0 | v1 | v2 | v3) < 0)
                break;
            uint32_t acc = (uint32_t)v0 << 18 | (uint32_t)v1 << 12 | (uint32_t)v2 << 6 | (uint32_t)v3;
            out[o] = (uint8_t)(acc >> 16);
            out[o + 1] = (uint8_t)(acc >> 8);
            out[o + 2] = (uint8_t)acc;
            o += 3;
            i += 4 * us;
        }
        if (i >= n || o >= room)
            break;
        // group keeps where this group began, so a group cut by the chunk end or by the room can
        // be rolled back and read again later.
        size_t group = i;
        int k = 0, pad = -1;
        uint32_t acc = 0;
        while (k < 4) {
            // Input ends inside a group. With no symbols yet only blanks were skipped, so i stays
            // past them; with symbols pending, final input is malformed and non-final input rolls
            // back to group.
            if (i >= n) {
                // Only blanks since the last group: nothing is pending.
                if (k == 0)
                    goto done;
                if (final)
                    goto abort;
                i = group;
                goto done;
            }
            int c = bt_byte_at(in + i, enc);
            size_t clen = us;
            // An escape is decoded to the byte it stands for and then treated like that byte, so
            // "%2B" is the symbol '+'. A "%" without two hex digits (r == us) is malformed; one
            // cut by the end rolls back or, final, aborts.
            if (c == '%') {
                if (flags & BT_BASE64_STOP_PERCENT)
                    goto abort;
                uint8_t b;
                size_t r = percent_escape(in + i, n - i, enc, &b);
                if (r == 0) {
                    if (final)
                        goto abort;
                    i = group;
                    goto done;
                }
                if (r == us)
                    goto abort;
                c = b;
                clen = r;
            }
            if (c >= 0 && is_b64_space(c)) {
                if (flags & BT_BASE64_STOP_SPACE)
                    goto abort;
                i += clen;
                continue;
            }
            if (c >= 0 && b64_values[c] >= 0) {
                // A symbol after "=" is malformed, as in "QQ=A".
                if (pad >= 0)
                    goto abort;
                acc = (acc << 6) | (uint32_t)b64_values[c];
            } else if (c == '=' && (k == 2 || k == 3)) {
                // "=" gets here only as the third or fourth symbol; pad remembers the first one,
                // and acc is still shifted so the data bits keep their place. Example: "QQ=="
                // gives acc 0x410000, pad 2 and one byte, 'A'.
                if (pad < 0)
                    pad = k;
                acc <<= 6;
            } else {
                goto abort;
            }
            k++;
            i += clen;
        }
        // Bytes from the group: 3 without padding, 1 when "=" came third, 2 when it came fourth.
        // If they do not fit, the group is rolled back and the loop ends.
        size_t nb = pad < 0 ? 3 : pad == 2 ? 1 : 2;
        if (room - o < nb) {
            i = group;
            break;
        }
        out[o] = (uint8_t)(acc >> 16);
        if (nb > 1)
            out[o + 1] = (uint8_t)(acc >> 8);
        if (nb > 2)
            out[o + 2] = (uint8_t)acc;
        o += nb;
    }
// Ordinary exit: i counts only whole groups and skipped blanks.
done:
    *out_len = o;
    return i;
// Malformed input: the bytes already written stand, the bits of the group being read are dropped,
// and n is returned.
abort:
    *out_len = o;
    return n;
}

// ---------------------------------------------------------------------------
// UTF-7

size_t bt_utf7_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned *state)
{
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    size_t room = bt_round_len(*out_len, enc);
    int final = static_cast<int>(*state & BT_DECODE_FINAL);
    // The run flag in *state carries an open base64 run from one chunk to the next and is written
    // back at the end.
    bool run = (*state & BT_UTF7_IN_RUN) != 0;
    size_t i = 0, o = 0;
    while (i < n) {
        // Outside a run, 8-bit text up to the next "+" is copied in one step; a short copy means
        // the room is full.
        if (!run && enc == BT_ENC_8BIT && in[i] != '+') {
            const void *pp = memchr(in + i, '+', n - i);
            size_t span = (pp ? (size_t)((const uint8_t *)pp - in) : n) - i;
            size_t c = span < room - o ? span : room - o;
            if (c)
                memcpy(out + o, in + i, c);
            o += c;
            i += c;
            if (c < span)
                break;
            continue;
        }
        if (!run) {
            // "+-" is a literal "+", and "+" followed by anything else opens a run. A "+" that is
            // the last unit waits for the next chunk, or is written as it stands when final.
            if (bt_unit_at(in + i, enc) == '+') {
                if (i + us < n) {
                    if (bt_unit_at(in + i + us, enc) == '-') {
                        if (o + us > room)
                            break;
                        bt_unit_put(out + o, '+', enc);
                        o += us;
                        i += 2 * us;
                    } else {
                        run = true;
                        i += us;
                    }
                } else {
                    if (!final || o + us > room)
                        break;
                    bt_unit_put(out + o, '+', enc);
                    o += us;
                    i += us;
                }
                continue;
            }
            // Any other unit outside a run is copied raw in the input encoding.
            if (o + us > room)
                break;
            memcpy(out + o, in + i, us);
            o += us;
            i += us;
            continue;
        }
        // Inside a run: a group of up to 8 symbols (48 bits, 3 units).
        size_t j = i;
        // A group is read ahead from i to j before anything is written, so it can be dropped whole
        // if the input or the room ends.
        int k = 0;
        uint64_t acc = 0;
        while (k < 8 && j < n) {
            int c = bt_byte_at(in + j, enc);
            int v = c >= 0 ? b64_values[c] : -1;
            if (v < 0)
                break;
            acc = (acc << 6) | (uint64_t)v;
            k++;
            j += us;
        }
        // ended means a non-base64 unit closed the run inside the input. A short group at the end
        // of non-final input waits with the run flag still set, so the next chunk re-reads it with
        // more symbols.
        bool ended = k < 8 && j < n;
        if (k < 8 && j >= n && !final)
            break;
        uint32_t units[3];
        int nu = 0;
        if (k > 0 && k < 3) {
            units[nu++] = (uint32_t)(acc << (16 - 6 * k)) & 0xFFFF;
        } else if (k >= 3) {
            // Whole 16-bit units in 6k bits: 3 to 5 symbols give one unit, 6 or 7 give two, 8 give
            // three, and leftover low bits are dropped. Example: "AGE" packs to 388, and shifting
            // right by 2 gives 0x61, 'a'.
            int want = k == 8 ? 3 : k >= 6 ? 2 : 1;
            for (int t = 0; t < want; t++)
                units[nu++] = (uint32_t)(acc >> (6 * k - 16 * (t + 1))) & 0xFFFF;
        }
        // The units are first encoded into tmp, so a group that does not fit the room is not
        // written at all and i stays at its start.
        uint8_t tmp[12];
        size_t w = 0;
        for (int t = 0; t < nu; t++)
            w += bt_put_value(tmp + w, sizeof(tmp) - w, units[t], enc);
        if (o + w > room)
            break;
        if (w)
            memcpy(out + o, tmp, w);
        o += w;
        i = j;
        // A "-" that ends the run is consumed; any other closing unit stays and is read next as
        // direct text.
        if (ended) {
            run = false;
            if (bt_unit_at(in + i, enc) == '-')
                i += us;
        } else if (j >= n) {
            // A full group at the very end of the input ends the loop with the run still open.
            break;
        }
    }
    *state = (*state & ~(unsigned)BT_UTF7_IN_RUN) | (run ? (unsigned)BT_UTF7_IN_RUN : 0u);
    *out_len = o;
    return i;
}

// ---------------------------------------------------------------------------
// Zero-byte sniff

int sniff_encoding(const uint8_t *p, size_t n, int final)
{
    // Only the first 128 bytes are looked at, and from 128 bytes on the answer is final; even and
    // odd count zero bytes at even and odd offsets.
    size_t m = n < 128 ? n : 128;
    if (n >= 128)
        final = 1;
    size_t even = 0, odd = 0, pairs = 0, i = 0;
    for (; i + 2 <= m; i += 2) {
        if (p[i] == 0)
            even++;
        if (p[i + 1] == 0)
            odd++;
        pairs++;
        // More than three zeros at both offsets, or four pairs with no zero at all, decide 8-bit
        // at once.
        if (even > 3 && odd > 3)
            return 0;
        if (pairs == 4 && even + odd == 0)
            return 0;
    }
    // An odd last byte counts toward the even offsets.
    if (i < m && p[i] == 0)
        even++;
    if (even > 3 && odd > 3)
        return 0;
    if (!final)
        return -1;
    // Little-endian when 2 * odd exceeds m / 2 and the even offsets hold at most three zeros: 128
    // bytes of "a\0b\0..." give odd 64 and even 0, so 1. The mirror case gives 2, and anything
    // else is 0.
    if (even <= 3 && 2 * odd > m / 2)
        return 1;
    if (2 * even > m / 2 && odd <= 3)
        return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// Encoders

namespace {
// Writes ASCII text as units of enc when it fits; returns the bytes written or 0.
size_t put_ascii(uint8_t *out, size_t room, const char *text, size_t len, int enc)
{
    // All or nothing: nothing is written unless the whole text fits.
    size_t us = bt_unit_size(enc);
    if (len * us > room)
        return 0;
    for (size_t k = 0; k < len; k++)
        bt_unit_put(out + k * us, (uint8_t)text[k], enc);
    return len * us;
}
} // namespace

size_t bt_html_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags)
{
    // Reads one character at a time: reference characters below 256 become their named reference,
    // others a numeric reference when a flag asks for one (hexadecimal wins when both are set),
    // and the rest are copied in their original bytes. Example: '<' becomes "&lt;", and with
    // BT_HTML_ENCODE_HEX the value 0xE9 becomes "&#xe9;".
    enc = bt_enc_norm(enc);
    n = bt_round_len(n, enc);
    size_t room = bt_round_len(*out_len, enc);
    size_t i = 0, o = 0;
    while (i < n) {
        uint32_t v;
        size_t r = bt_get_value(in + i, n - i, &v, enc);
        if (!r)
            break;
        char buf[24];
        const char *text = nullptr;
        bool decimal = false;
        if (v < 256 && ref_inverse[v]) {
            text = ref_texts[ref_inverse[v] - 1];
        } else if (flags & BT_HTML_ENCODE_HEX) {
            (void)snprintf(buf, sizeof(buf), "&#x%x;", (unsigned)v);
            text = buf;
        } else if (flags & BT_HTML_ENCODE_DEC) {
            (void)snprintf(buf, sizeof(buf), "&#%u;", (unsigned)v);
            text = buf;
            decimal = true;
        }
        if (text) {
            size_t len = strlen(text);
            // In 8-bit output a decimal reference needs one byte more room than it takes.
            if (decimal && enc == BT_ENC_8BIT && len >= room - o)
                break;
            size_t w = put_ascii(out + o, room - o, text, len, enc);
            if (!w)
                break;
            o += w;
        } else {
            // Unchanged characters are copied whole or not at all.
            if (r > room - o)
                break;
            memcpy(out + o, in + i, r);
            o += r;
        }
        i += r;
    }
    *out_len = o;
    return i;
}

size_t base64_encode(const uint8_t *in, size_t n, uint8_t *out, int enc)
{
    // Takes at most three bytes; missing bytes stay zero in acc and their symbols become "=".
    // Example: "Ma" packs to 0x4D6100 and gives "TWE=".
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    if (n == 0) {
        memset(out, 0, 4 * us);
        return 0;
    }
    size_t m = n < 3 ? n : 3;
    uint32_t acc = (uint32_t)in[0] << 16;
    if (m > 1)
        acc |= (uint32_t)in[1] << 8;
    if (m > 2)
        acc |= in[2];
    char sym[4] = {b64_alphabet[(acc >> 18) & 63], b64_alphabet[(acc >> 12) & 63],
                   m > 1 ? b64_alphabet[(acc >> 6) & 63] : '=', m > 2 ? b64_alphabet[acc & 63] : '='};
    for (int k = 0; k < 4; k++)
        bt_unit_put(out + k * us, (uint8_t)sym[k], enc);
    return m;
}

size_t bt_base64_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc)
{
    enc = bt_enc_norm(enc);
    // Each group uses up to three input bytes and always writes four characters, so only the last
    // group can carry "="; the loop stops when fewer than 4 * unit-size bytes of room remain.
    // Example: 5 bytes with 16 bytes of room give two groups, the second ending in "=", and return
    // 5.
    size_t group = 4 * bt_unit_size(enc);
    size_t room = *out_len;
    size_t i = 0, o = 0;
    while (i < n && room - o >= group) {
        i += base64_encode(in + i, n - i, out + o, enc);
        o += group;
    }
    *out_len = o;
    return i;
}

size_t bt_utf7_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags)
{
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    // room is counted in characters here and turned back into bytes at the end.
    size_t room = bt_round_len(*out_len, enc) / us; // in characters
    // set always holds class 8 and the flags add D or O; direct() is true only below 256 for a
    // class not in set, so by default D and O are written directly, and with BT_UTF7_ENCODE_DIRECT
    // letters and digits are encoded too.
    unsigned set = 8u | (flags & (BT_UTF7_ENCODE_DIRECT | BT_UTF7_ENCODE_OPTIONAL));
    // "+" is of class 8, so it is always encoded.
    auto direct = [&](uint32_t v) { return v < 256 && !(utf7_classes[v] & set); };
    size_t i = 0, o = 0;
    bool run = false;
    // A run is one stream of 16-bit units written three at a time as 8 symbols; only its
    // last group may be shorter (1 or 2 units as 3 or 6 symbols), so a run stays open
    // from group to group, and a surrogate pair may span two groups.
    uint32_t units[4];
    int pending = 0; // units taken but not written yet (at most 2 between characters)
    // Symbols needed for k pending units: 16, 32 or 48 bits round up to 3, 6 or 8 six-bit symbols.
    auto syms = [](int k) { return k == 0 ? 0 : k == 1 ? 3 : k == 2 ? 6 : 8; };
    auto put = [&](uint32_t c) {
        bt_unit_put(out + o * us, c, enc);
        o++;
    };
    // Packs k units and shifts left so the bits fill whole symbols, then writes them top first.
    // Example: 'a' (0x61) alone shifts by 2 to 388 and becomes "AGE", so a non-direct "a" encodes
    // as "+AGE-".
    auto put_group = [&](int k) {
        uint64_t acc = 0;
        for (int t = 0; t < k; t++)
            acc = (acc << 16) | units[t];
        int nsym = syms(k);
        acc <<= nsym * 6 - k * 16;
        for (int s = nsym - 1; s >= 0; s--)
            put((uint8_t)b64_alphabet[(acc >> (6 * s)) & 63]);
    };
    // Ends the run: its short last group, then "-" (room for both is always kept).
    auto close_run = [&]() {
        if (!run)
            return;
        put_group(pending);
        pending = 0;
        put('-');
        run = false;
    };
    while (i < n) {
        uint32_t v;
        size_t r = bt_get_value(in + i, n - i, &v, enc);
        if (!r)
            break;
        if (direct(v)) {
            // A direct character after a run also needs room for the run's pending symbols and its
            // "-".
            size_t need = (run ? (size_t)syms(pending) + 1 : 0) + 1;
            if (o + need > room)
                break;
            close_run();
            put(v);
            i += r;
            continue;
        }
        // Characters above 0xFFFF take two units. Example of the room needed: with 2 units pending
        // inside a run, such a character makes k 4, so one full group (8), one pending unit (3)
        // and "-" (1) need 12 characters.
        int add = v >= 0x10000 ? 2 : 1;
        int k = pending + add;
        // The opening "+", the whole groups written now, what stays pending and the "-".
        size_t need = (run ? 0 : 1) + (size_t)(8 * (k / 3) + syms(k % 3)) + 1;
        if (o + need > room)
            break;
        if (!run)
            put('+');
        run = true;
        if (add == 2) {
            // (v >> 10) + 0xD7C0 equals 0xD800 + ((v - 0x10000) >> 10). Example: U+1F600 gives
            // 0xD83D and 0xDE00.
            units[pending++] = (v >> 10) + 0xD7C0;
            units[pending++] = 0xDC00 + (v & 0x3FF);
        } else {
            units[pending++] = v;
        }
        // pending can reach 4 (two left plus a pair); three units go out and the fourth moves to
        // the front.
        if (pending >= 3) {
            put_group(3);
            pending -= 3;
            units[0] = units[3];
        }
        i += r;
    }
    // Closing here writes the last short group and "-", for which room was reserved at each step.
    close_run();
    *out_len = o * us;
    return i;
}
