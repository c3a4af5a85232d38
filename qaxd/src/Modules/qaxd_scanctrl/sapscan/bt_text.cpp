// Text toolkit: character access, numbers, class tables and keyword matchers.
#include "bt_text.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bt_unit.h"

// ---------------------------------------------------------------------------
// Character access

static inline int utf8_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes one character at p into *value and returns the bytes used. It returns 0 only when not
// even one whole unit remains. In UTF-16, a high surrogate followed by a low one is combined: D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and returns 4. Any other unit, including a
// lone surrogate, comes back unchanged with 2.
size_t bt_get_value(const uint8_t *p, size_t n, uint32_t *value, int enc)
{
    enc = bt_enc_norm(enc);
    if (enc != BT_ENC_8BIT) {
        // An odd trailing byte is dropped so that a cut unit is never read.
        n &= ~(size_t)1;
        if (n < 2)
            return 0;
        uint32_t u = bt_unit_at(p, enc);
        if (u >= 0xD800 && u <= 0xDBFF && n >= 4) {
            uint32_t l = bt_unit_at(p + 2, enc);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                *value = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
                return 4;
            }
        }
        *value = u;
        return 2;
    }
    // Lead bytes are decoded as UTF-8. When n > 0 this path always consumes at least one byte,
    // which lets the validation loop in bt_str_init advance.
    if (n == 0)
        return 0;
    uint8_t b0 = p[0];
    if (b0 < 0x80) {
        *value = b0;
        return 1;
    }
    // C0 and C1 are left out because two-byte forms built on them would only give values below
    // 0x80; they fall through to the escape below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (n >= 2 && utf8_cont(p[1])) {
            *value = ((uint32_t)(b0 & 0x1F) << 6) | (p[1] & 0x3F);
            return 2;
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        // The rule "E0 needs a second byte of at least A0" rejects three-byte forms of values
        // below 0x800. For example E0 9F BF would give 0x7FF and is escaped instead.
        if (n >= 3 && utf8_cont(p[1]) && utf8_cont(p[2]) && (b0 != 0xE0 || p[1] >= 0xA0)) {
            *value = ((uint32_t)(b0 & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            return 3;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        // The rule "F0 needs at least 0x90" keeps four-byte values at or above 0x10000, and "F4
        // needs below 0x90" keeps them at or below 0x10FFFF.
        if (n >= 4 && utf8_cont(p[1]) && utf8_cont(p[2]) && utf8_cont(p[3]) && (b0 != 0xF0 || p[1] >= 0x90) &&
            (b0 != 0xF4 || p[1] < 0x90)) {
            *value = ((uint32_t)(b0 & 0x07) << 18) | ((uint32_t)(p[1] & 0x3F) << 12) | ((uint32_t)(p[2] & 0x3F) << 6) |
                     (p[3] & 0x3F);
            return 4;
        }
    }
    // Invalid or cut: keep the byte's identity in the low surrogate range.
    *value = 0xDC00 + b0;
    // Only bytes of 0x80 and above reach this point, so escapes fall in 0xDC80..0xDCFF. For
    // example, a lone 0xC0 gives 0xDCC0 and consumes one byte. bt_str_init looks for that range
    // together with r == 1.
    return 1;
}

// Encodes v at p and returns the bytes written. It returns 0 and writes nothing when `room` is too
// small. Values above 0x10FFFF are clamped first.
size_t bt_put_value(uint8_t *p, size_t room, uint32_t v, int enc)
{
    enc = bt_enc_norm(enc);
    if (v > 0x10FFFF)
        v = 0x10FFFF;
    if (enc != BT_ENC_8BIT) {
        if (v < 0x10000) {
            if (room < 2)
                return 0;
            bt_unit_put(p, v, enc);
            return 2;
        }
        if (room < 4)
            return 0;
        // (v >> 10) + 0xD7C0 equals 0xD800 + ((v - 0x10000) >> 10). For 0x1F600 this gives 0xD83D,
        // and the low unit is 0xDC00 + 0x200 = 0xDE00.
        bt_unit_put(p, (v >> 10) + 0xD7C0, enc);
        bt_unit_put(p + 2, 0xDC00 + (v & 0x3FF), enc);
        return 4;
    }
    if (v < 0x80) {
        if (room < 1)
            return 0;
        p[0] = (uint8_t)v;
        return 1;
    }
    if (v < 0x800) {
        if (room < 2)
            return 0;
        p[0] = (uint8_t)(0xC0 | (v >> 6));
        p[1] = (uint8_t)(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        if (room < 3)
            return 0;
        p[0] = (uint8_t)(0xE0 | (v >> 12));
        p[1] = (uint8_t)(0x80 | ((v >> 6) & 0x3F));
        p[2] = (uint8_t)(0x80 | (v & 0x3F));
        return 3;
    }
    if (room < 4)
        return 0;
    p[0] = (uint8_t)(0xF0 | (v >> 18));
    p[1] = (uint8_t)(0x80 | ((v >> 12) & 0x3F));
    p[2] = (uint8_t)(0x80 | ((v >> 6) & 0x3F));
    p[3] = (uint8_t)(0x80 | (v & 0x3F));
    return 4;
}

// Converts up to in_len bytes, writing one output unit per decoded character through bt_unit_put.
// It never forms surrogate pairs, which is why bt_str_init rejects characters above 0xFFFF
// beforehand. It returns the input bytes consumed and stores the output bytes written in *out_len.
// It stops at the end of the input, when less than one unit of room remains, or when bt_get_value
// returns 0.
size_t bt_convert(const uint8_t *in, size_t in_len, int in_enc, uint8_t *out, size_t *out_len, int out_enc)
{
    in_enc = bt_enc_norm(in_enc);
    out_enc = bt_enc_norm(out_enc);
    size_t room = bt_round_len(*out_len, out_enc);
    size_t us = bt_unit_size(out_enc);
    size_t i = 0, o = 0;
    in_len = bt_round_len(in_len, in_enc);
    while (i < in_len && o + us <= room) {
        uint32_t v;
        size_t r = bt_get_value(in + i, in_len - i, &v, in_enc);
        if (r == 0)
            break;
        bt_unit_put(out + o, v, out_enc);
        o += us;
        i += r;
    }
    *out_len = o;
    return i;
}

// ---------------------------------------------------------------------------
// Numbers

template <typename T>
static T parse_dec(const uint8_t *p, size_t n, const uint8_t **end)
{
    // Reads digits up to the first non-digit or n. *end points just past the last digit, and
    // equals p with a result of 0 when there are none. Overflow wraps modulo the width of T.
    T v = 0;
    size_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        v = (T)(v * 10 + (T)(p[i] - '0'));
    if (end)
        *end = p + i;
    return v;
}

template <typename T>
static T parse_hex(const uint8_t *p, size_t n, const uint8_t **end)
{
    T v = 0;
    size_t i = 0;
    for (; i < n && bt_is_hex_digit(p[i]); i++)
        v = (T)((v << 4) | (T)bt_hex_value(p[i]));
    if (end)
        *end = p + i;
    return v;
}

uint32_t bt_dec32(const uint8_t *p, size_t n, const uint8_t **end) { return parse_dec<uint32_t>(p, n, end); }
uint64_t bt_dec64(const uint8_t *p, size_t n, const uint8_t **end) { return parse_dec<uint64_t>(p, n, end); }
uint64_t bt_dec(const uint8_t *p, size_t n, const uint8_t **end)
{
    // Nine decimal digits top out at 999,999,999, which is below 2^32, so spans of up to 9 bytes
    // are parsed in 32 bits without overflow.
    return n <= 9 ? bt_dec32(p, n, end) : bt_dec64(p, n, end);
}
uint32_t bt_hex32(const uint8_t *p, size_t n, const uint8_t **end) { return parse_hex<uint32_t>(p, n, end); }
uint64_t bt_hex64(const uint8_t *p, size_t n, const uint8_t **end) { return parse_hex<uint64_t>(p, n, end); }
uint64_t bt_hex(const uint8_t *p, size_t n, const uint8_t **end)
{
    // Eight hex digits fill exactly 32 bits (0xFFFFFFFF), so spans of 9 or more bytes switch to 64
    // bits.
    return n < 9 ? bt_hex32(p, n, end) : bt_hex64(p, n, end);
}

// ---------------------------------------------------------------------------
// Class tables

void bt_chars_init(bt_chars table) { memset(table, 0, sizeof(bt_chars)); }

void bt_chars_add(bt_chars table, const uint8_t *chars, size_t n, uint16_t bits)
{
    for (size_t i = 0; i < n; i++)
        table[chars[i]] |= bits;
}

// A negative result from bt_byte_at counts as outside every class.
static inline int in_class(const uint16_t *t, unsigned bits, const uint8_t *p, int enc)
{
    int b = bt_byte_at(p, enc);
    return b >= 0 && (t[b] & bits) != 0;
}

// Returns the byte offset of the first character carrying any of the given bits. If none does, it
// returns n, rounded down to even for UTF-16. In UTF-16 it steps one 2-byte unit at a time.
size_t bt_chars_find(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc)
{
    enc = bt_enc_norm(enc);
    if (enc == BT_ENC_8BIT) {
        for (size_t i = 0; i < n; i++)
            if (table[p[i]] & bits)
                return i;
        return n;
    }
    n &= ~(size_t)1;
    for (size_t i = 0; i < n; i += 2)
        if (in_class(table, bits, p + i, enc))
            return i;
    return n;
}

// Returns the length in bytes of the leading run of characters that carry any of the bits.
size_t bt_chars_skip(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc)
{
    enc = bt_enc_norm(enc);
    if (enc == BT_ENC_8BIT) {
        size_t i = 0;
        while (i < n && (table[p[i]] & bits))
            i++;
        return i;
    }
    n &= ~(size_t)1;
    size_t i = 0;
    while (i < n && in_class(table, bits, p + i, enc))
        i += 2;
    return i;
}

// Walks back from the end to the last character whose membership equals want.
static size_t rscan(const uint16_t *table, unsigned bits, const uint8_t *p, size_t n, int enc, int want)
{
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    // The result is the distance from the found character's start to the end, so that character
    // sits at p + n - result. For example, with 8-bit input "ab  ", blank bits and want 0, the
    // loop passes the two blanks and stops at 'b' (offset 1), returning 3. If no character
    // qualifies, the result is n + us.
    for (size_t i = n; i >= us; i -= us)
        if (in_class(table, bits, p + i - us, enc) == want)
            return n - (i - us);
    return n + us;
}

// rskip locates the last character outside the class, and rfind the last character inside it.
size_t bt_chars_rskip(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc)
{
    return rscan(table, bits, p, n, enc, 0);
}

size_t bt_chars_rfind(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc)
{
    return rscan(table, bits, p, n, enc, 1);
}

// ---------------------------------------------------------------------------
// Single strings

// Compares len bytes of in with text; with a mask, each input byte is ORed
// with its mask byte first (0x20 folds an ASCII letter to lower case).
static inline int str_equal(const uint8_t *in, const uint8_t *text, const uint8_t *mask, size_t len)
{
    // Copying through memcpy avoids unaligned loads. OR and equality work bytewise, so the host's
    // byte order has no effect on the result.
    size_t i = 0;
    if (mask) {
        for (; i + 8 <= len; i += 8) {
            uint64_t a, b, m;
            memcpy(&a, in + i, 8);
            memcpy(&b, text + i, 8);
            memcpy(&m, mask + i, 8);
            if ((a | m) != b)
                return 0;
        }
        for (; i + 4 <= len; i += 4) {
            uint32_t a, b, m;
            memcpy(&a, in + i, 4);
            memcpy(&b, text + i, 4);
            memcpy(&m, mask + i, 4);
            if ((a | m) != b)
                return 0;
        }
        for (; i < len; i++)
            if ((uint8_t)(in[i] | mask[i]) != text[i])
                return 0;
        return 1;
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t a, b;
        memcpy(&a, in + i, 8);
        memcpy(&b, text + i, 8);
        if (a != b)
            return 0;
    }
    for (; i + 4 <= len; i += 4) {
        uint32_t a, b;
        memcpy(&a, in + i, 4);
        memcpy(&b, text + i, 4);
        if (a != b)
            return 0;
    }
    for (; i < len; i++)
        if (in[i] != text[i])
            return 0;
    return 1;
}

// If both UTF-16 flags are set, little-endian wins.
static int str_enc(unsigned flags)
{
    return (flags & BT_UTF16LE) ? BT_ENC_UTF16LE : (flags & BT_UTF16BE) ? BT_ENC_UTF16BE : BT_ENC_8BIT;
}

// Case mask over stored text: 0x20 at the letter byte of every ASCII letter,
// then the letters are lowered in place. A trailing odd byte stays 0.
static void build_case_mask(uint8_t *mask, uint8_t *text, size_t len, int enc)
{
    // Only whole units are inspected. An input byte OR-ed with 0x20 equals the lowered letter only
    // when it is that letter in either case: 'S' (0x53) | 0x20 is 's' (0x73).
    size_t us = bt_unit_size(enc);
    memset(mask, 0, len);
    for (size_t i = 0; i + us <= len; i += us) {
        int c = bt_byte_at(text + i, enc);
        if (c < 0 || !bt_is_ascii_letter(c))
            continue;
        // In UTF-16BE the low byte of a unit is the second one.
        size_t at = enc == BT_ENC_UTF16BE ? i + 1 : i;
        mask[at] = 0x20;
        text[at] = (uint8_t)(text[at] | 0x20);
    }
}

// Returns 0 or a negative errno. On every failure *s is left zeroed and owns no memory.
int bt_str_init(bt_str *s, const uint8_t *text, size_t len, unsigned flags)
{
    memset(s, 0, sizeof(*s));
    int enc = str_enc(flags);
    // An empty keyword would match everywhere and has no first character to
    // index; the stored length is 8 bits.
    if (len == 0 || !text)
        return -EINVAL;
    uint8_t *buf;
    size_t stored;
    if (enc == BT_ENC_8BIT) {
        if (len > 255)
            return -EINVAL;
        // The matcher keeps its own copy, so rows may live in constant tables.
        buf = (uint8_t *)malloc(len);
        if (!buf)
            return -ENOMEM;
        memcpy(buf, text, len);
        stored = len;
    } else {
        if (len > 255)
            return -EINVAL; // 2 bytes per character at least
        // Only valid UTF-8 of 16-bit characters converts into the same
        // characters; anything else would be truncated or escaped.
        for (size_t i = 0; i < len;) {
            uint32_t v;
            size_t r = bt_get_value(text + i, len - i, &v, BT_ENC_8BIT);
            // Characters above 0xFFFF are rejected here because bt_convert would put each one into
            // a single 16-bit unit.
            if ((v >= 0xDC80 && v <= 0xDCFF && r == 1) || v > 0xFFFF)
                return -EINVAL;
            i += r;
        }
        // Each input byte yields at most one 16-bit unit, so 2 * len bytes always suffice:
        // "charset" takes 7 bytes in and 14 out.
        buf = (uint8_t *)malloc(2 * len);
        if (!buf)
            return -ENOMEM;
        size_t out = 2 * len;
        size_t used = bt_convert(text, len, BT_ENC_8BIT, buf, &out, enc);
        // A `used` short of len means the conversion stopped early. The length check keeps the
        // result within the 8-bit len field, so at most 127 UTF-16 characters fit; the
        // 40-character XHTML row stores 80 bytes.
        if (used != len || out > 255) {
            free(buf);
            return -EINVAL;
        }
        stored = out;
    }
    // Without BT_NOCASE, s->mask stays null and str_equal compares exactly.
    if (flags & BT_NOCASE) {
        uint8_t *mask = (uint8_t *)malloc(stored);
        if (!mask) {
            free(buf);
            return -ENOMEM;
        }
        build_case_mask(mask, buf, stored, enc);
        s->mask = mask;
    }
    s->text = buf;
    s->len = (uint8_t)stored;
    return 0;
}

// Accepts null and an already zeroed matcher. It zeroes *s afterwards, so a second call only frees
// null pointers.
void bt_str_fini(bt_str *s)
{
    if (!s)
        return;
    free(s->mask);
    free(const_cast<uint8_t *>(s->text));
    memset(s, 0, sizeof(*s));
}

// Returns 0 when p begins with the keyword (*full = 1) or when n is too short to decide (*full =
// 0). It returns 1 on a mismatch and for an unbuilt matcher.
int bt_str_match(const bt_str *s, const uint8_t *p, size_t n, int *full)
{
    if (!s->text || s->len == 0) { // a matcher that was never built
        *full = 0;
        return 1;
    }
    if (n < s->len) {
        *full = 0;
        return 0;
    }
    if (str_equal(p, s->text, s->mask, s->len)) {
        *full = 1;
        return 0;
    }
    *full = 0;
    return 1;
}

namespace {
// Next occurrence of either of two key bytes, with one memchr per key and the
// last answer kept, so a search stays linear.
struct key_finder {
    // next[k] caches the offset of the next occurrence of key[k] found so far, and valid[k] is
    // false until the first search. When there is only one key, nkeys is 1 and key[1] is unused.
    const uint8_t *p;
    size_t n;
    uint8_t key[2];
    int nkeys;
    size_t next[2];
    bool valid[2];

    size_t find(size_t from)
    {
        size_t best = n;
        for (int k = 0; k < nkeys; k++) {
            // A key is searched again only when its cached position lies behind `from`. A cached n
            // (meaning no more occurrences) is never behind, so each byte is scanned at most once
            // per key.
            if (!valid[k] || next[k] < from) {
                const void *r = from < n ? memchr(p + from, key[k], n - from) : nullptr;
                next[k] = r ? (size_t)((const uint8_t *)r - p) : n;
                valid[k] = true;
            }
            best = std::min(best, next[k]);
        }
        return best;
    }
};
} // namespace

// Returns the offset of the first full match with *full = 1. Otherwise it returns the offset of a
// candidate near the end that more data could complete, with *full = 0. If neither exists it
// returns n.
size_t bt_str_search(const bt_str *s, const uint8_t *p, size_t n, int enc, int *full)
{
    enc = bt_enc_norm(enc);
    *full = 0;
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    if (!s->text || s->len < us)
        return n;
    if (enc == BT_ENC_8BIT && !s->mask) {
        // Exact 8-bit: a full match can only start at or before n - len, an
        // undecided candidate only after it.
        if (n >= s->len) {
            const void *r = memmem(p, n, s->text, s->len);
            if (r) {
                *full = 1;
                return (size_t)((const uint8_t *)r - p);
            }
        }
        // For example, with n = 10 and len = 4, memmem has already failed, so only offsets 7 to 9
        // are tried for a first byte that might begin a match spilling past the end.
        size_t from = n >= s->len ? n - s->len + 1 : 0;
        const void *r = from < n ? memchr(p + from, s->text[0], n - from) : nullptr;
        return r ? (size_t)((const uint8_t *)r - p) : n;
    }
    // The key is the low byte of the first stored character (both cases of a
    // letter when case is ignored); in UTF-16 the other byte of the unit must
    // equal the stored one and the unit must be aligned.
    size_t key_at = enc == BT_ENC_UTF16BE ? 1 : 0;
    uint8_t key = s->text[key_at];
    key_finder kf {p, n, {key, key}, 1, {0, 0}, {false, false}};
    // The stored key was lowered, so the upper-case byte is searched as well: 's' 0x73 also looks
    // for 'S' 0x53.
    if (s->mask && s->mask[key_at] && bt_is_ascii_letter(key)) {
        kf.key[1] = (uint8_t)(key & ~0x20);
        kf.nkeys = 2;
    }
    // In UTF-16 this is the high byte of the first stored unit. It is never masked, so it is
    // compared exactly.
    uint8_t other = us == 2 ? s->text[key_at ^ 1] : 0;
    for (size_t pos = kf.find(0); pos < n; pos = kf.find(pos + 1)) {
        size_t start = pos;
        if (enc == BT_ENC_UTF16LE) {
            // In little-endian, the key must sit at an even offset with the high byte after it.
            // Because n was made even, pos + 1 stays inside the buffer.
            if ((pos & 1) || p[pos + 1] != other)
                continue;
        } else if (enc == BT_ENC_UTF16BE) {
            // In big-endian, the low byte sits at an odd offset, so the unit starts one byte
            // earlier.
            if (!(pos & 1) || p[pos - 1] != other)
                continue;
            start = pos - 1;
        }
        int f;
        // A 0 result with f == 0 means the keyword runs past n, for example the input ends in
        // "<scr" while the search is for "<script".
        if (bt_str_match(s, p + start, n - start, &f) == 0) {
            *full = f;
            return start;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Groups

static int cmp_stored(const bt_str &a, const bt_str &b)
{
    // Comparison is bytewise over the stored, already lowered text, and on a tie the shorter entry
    // sorts first, so "<b" comes before "<base".
    size_t m = std::min(a.len, b.len);
    int c = memcmp(a.text, b.text, m);
    if (c)
        return c;
    return (int)a.len - (int)b.len;
}

// Entries come from calloc, so this also works after a partial init: bt_str_fini on a zeroed entry
// frees only null pointers.
void bt_gstrs_fini(bt_gstrs *g)
{
    if (!g)
        return;
    if (g->entries)
        for (uint32_t i = 0; i < g->count; i++)
            bt_str_fini(&g->entries[i]);
    free(g->entries);
    memset(g, 0, sizeof(*g));
}

// Returns 0, or -EINVAL for bad arguments, or -1 when an allocation or an entry fails. Every
// failure leaves *g zeroed.
int bt_gstrs_init(bt_gstrs *g, const bt_str *rows, size_t count, unsigned flags)
{
    memset(g, 0, sizeof(*g));
    // The index holds 1 + position in 8 bits.
    if (count == 0 || count > 255 || !rows)
        return -EINVAL;
    g->flags = flags;
    g->entries = (bt_str *)calloc(count, sizeof(bt_str));
    if (!g->entries)
        return -1;
    g->count = (uint32_t)count;
    // shortest starts at the maximum value so that the first entry sets it.
    g->shortest = UINT32_MAX;
    for (size_t i = 0; i < count; i++) {
        if (bt_str_init(&g->entries[i], rows[i].text, rows[i].len, flags) != 0) {
            bt_gstrs_fini(g);
            return -1;
        }
        // bt_str_init zeroes the entry, so the row's id is copied after it.
        g->entries[i].id = rows[i].id;
        g->longest = std::max<uint32_t>(g->longest, g->entries[i].len);
        g->shortest = std::min<uint32_t>(g->shortest, g->entries[i].len);
    }
    // Stable, so equal keywords keep their table order.
    std::stable_sort(g->entries, g->entries + count,
                     [](const bt_str &a, const bt_str &b) { return cmp_stored(a, b) < 0; });

    const bt_str &first = g->entries[0];
    // plen is the longest common prefix of all entries, capped at 32 bytes and at one less than
    // each entry's length, so text[plen] exists in every entry. For the charset rows this gives 4
    // ("utf-"). For UTF-16LE rows that all begin with "<", it gives 2 bytes (3C 00).
    uint32_t plen = 32;
    for (size_t i = 0; i < count; i++) {
        const bt_str &e = g->entries[i];
        uint32_t lim = std::min<uint32_t>(plen, std::min<uint32_t>(first.len - 1u, e.len - 1u));
        uint32_t k = 0;
        while (k < lim && e.text[k] == first.text[k])
            k++;
        plen = k;
    }
    g->prefix_len = plen;
    memcpy(g->prefix, first.text, plen);
    // The first entry's mask was built over whole characters, so its first plen
    // bytes are the prefix mask even when the prefix ends inside a UTF-16 unit.
    if (first.mask)
        memcpy(g->prefix_mask, first.mask, plen);

    // Because the entries are sorted and share the prefix, those with the same byte at plen are
    // contiguous. index[b] holds 1 plus the run's first position (0 means no run), and run_end on
    // that first entry holds the run's last position.
    for (size_t i = 0; i < count; i++) {
        uint8_t b = g->entries[i].text[plen];
        if (g->index[b] == 0) {
            g->index[b] = (uint8_t)(i + 1);
            g->entries[i].run_end = (uint8_t)i;
        } else {
            g->entries[g->index[b] - 1].run_end++;
        }
    }
    // The stored text is lowered, so each upper-case letter slot is pointed at the run of its
    // lower-case letter.
    if (flags & BT_NOCASE)
        for (int c = 'a'; c <= 'z'; c++)
            g->index[c - 0x20] = g->index[c];
    return 0;
}

// Returns 1 for no match, and 0 for a hit or for input that could still become one. On a hit
// *entry is the matching entry. It is set to null when only a partial tail matched and final is 0.
int bt_gstrs_match(const bt_gstrs *g, const uint8_t *p, size_t n, int final, const bt_str **entry)
{
    if (!g->entries || g->count == 0)
        return 1;
    if (g->flags & (BT_UTF16LE | BT_UTF16BE))
        n &= ~(size_t)1;
    // Input shorter than every keyword returns 0 without comparing and leaves *entry untouched.
    // Past this check n >= shortest > plen, so p[plen] is readable.
    if (n < g->shortest)
        return 0;
    uint32_t plen = g->prefix_len;
    // The shared prefix is compared once for the whole group.
    if (plen && !str_equal(p, g->prefix, (g->flags & BT_NOCASE) ? g->prefix_mask : nullptr, plen))
        return 1;
    uint32_t i = g->index[p[plen]];
    if (i == 0)
        return 1;
    int result = 1;
    uint32_t last = g->entries[i - 1].run_end;
    // Only the run keyed by the byte after the prefix is walked.
    for (uint32_t k = i - 1; k <= last; k++) {
        const bt_str *e = &g->entries[k];
        if (e->len <= n) {
            // Without BT_FIRST_MATCH, later hits overwrite *entry, and sorting puts longer
            // keywords after their own prefixes. For the input "onfocusin=", "onfocus" hits first
            // and "onfocusin" hits last.
            if (str_equal(p, e->text, e->mask, e->len)) {
                *entry = e;
                if (g->flags & BT_FIRST_MATCH)
                    return 0;
                result = 0;
            }
        } else if (g->flags & BT_NO_PARTIAL) {
            // With BT_NO_PARTIAL, an entry longer than the input yields 0 without any comparison.
            result = 0;
        } else if (str_equal(p, e->text, e->mask, n)) {
            // Only the n available bytes matched, so the keyword may still complete. With final
            // set, any earlier full hit stays in *entry.
            result = 0;
            if (!final)
                *entry = nullptr;
        }
    }
    return result;
}
