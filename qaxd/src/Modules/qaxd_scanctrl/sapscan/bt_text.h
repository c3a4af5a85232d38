// Text toolkit of the active-content scanner: one character in any of the
// three scanner encodings, number parsing, character-class tables, and
// matchers for one keyword (bt_str) and for a group of keywords (bt_gstrs).
//
// Everything works on byte ranges (pointer and length) that may end in the
// middle of a keyword: the matchers then answer "undecided" so a streaming
// caller can wait for more data. Keywords are stored in the encoding they are
// matched in and ASCII case is folded through masks built once, so no scanned
// text is ever converted. No function reads or writes outside the lengths it
// is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Scanner encodings. In 1 and 2 a character is one 16-bit unit and every
// length is rounded down to an even number before use. Any other number is
// read as 0.
enum {
    BT_ENC_8BIT = 0, // 8-bit; UTF-8 where values are read
    BT_ENC_UTF16LE = 1,
    BT_ENC_UTF16BE = 2,
};

// Build flags of the matchers.
enum {
    BT_FIRST_MATCH = 2, // a group stops at its first full match
    BT_NO_PARTIAL = 4,  // a group does not compare entries longer than the data
    BT_NOCASE = 8,      // ignore ASCII case
    BT_UTF16LE = 16,    // store the keywords as UTF-16LE
    BT_UTF16BE = 32,    // store the keywords as UTF-16BE (neither: 8-bit)
};

// ---------------------------------------------------------------------------
// Character access

// Reads one character at p (n bytes available). Returns the bytes used, 0 when
// nothing is available. UTF-16 joins a surrogate pair (4 bytes); a high
// surrogate without its low half comes alone (2 bytes). In encoding 0 a byte
// that does not start a valid UTF-8 sequence inside the range comes back as
// 0xDC00 + byte (U+DC80..U+DCFF), 1 byte, so the reader never stops on it.
size_t bt_get_value(const uint8_t *p, size_t n, uint32_t *value, int enc);

// Writes one value (limited to 0x10FFFF) at p. Returns the bytes written, 0 and
// nothing written when room is too small.
size_t bt_put_value(uint8_t *p, size_t room, uint32_t value, int enc);

// Re-encodes in_len bytes: every value read in in_enc becomes one unit of
// out_enc (its low 8 bits in encoding 0, its low 16 bits in 1 and 2).
// *out_len holds the room on entry and the bytes written on return. Returns
// the input bytes used.
size_t bt_convert(const uint8_t *in, size_t in_len, int in_enc, uint8_t *out, size_t *out_len, int out_enc);

// ---------------------------------------------------------------------------
// Numbers: digits up to the first other character or n characters; no sign,
// wrap-around instead of overflow checks. end (may be null) receives the stop.

uint32_t bt_dec32(const uint8_t *p, size_t n, const uint8_t **end);
uint64_t bt_dec64(const uint8_t *p, size_t n, const uint8_t **end);
uint64_t bt_dec(const uint8_t *p, size_t n, const uint8_t **end); // 32-bit parser for n <= 9
uint32_t bt_hex32(const uint8_t *p, size_t n, const uint8_t **end);
uint64_t bt_hex64(const uint8_t *p, size_t n, const uint8_t **end);
uint64_t bt_hex(const uint8_t *p, size_t n, const uint8_t **end); // 32-bit parser for n < 9

// ---------------------------------------------------------------------------
// Character-class tables: 256 masks indexed by byte value. A UTF-16 unit is in
// a class only when its high byte is 0 and its low byte is.

typedef uint16_t bt_chars[256];

void bt_chars_init(bt_chars table);
void bt_chars_add(bt_chars table, const uint8_t *chars, size_t n, uint16_t bits);

// Offset of the first character in the class, or the bytes of whole
// characters examined when there is none.
size_t bt_chars_find(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc);
// Bytes of the leading run of characters in the class.
size_t bt_chars_skip(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc);
// Distance from the end back to the start of the last character NOT in the
// class; n plus one character when all are in it (one character when empty).
size_t bt_chars_rskip(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc);
// Distance from the end back to the start of the last character in the
// class; n plus one character when none is (one character when empty).
size_t bt_chars_rfind(const bt_chars table, unsigned bits, const uint8_t *p, size_t n, int enc);

// ---------------------------------------------------------------------------
// Single keyword. Also the row type of the keyword tables (mask null, text
// constant) and the entry type of a group.

struct bt_str {
    uint8_t *mask;       // 0x20 at ASCII letters of the stored text; null when case counts
    const uint8_t *text; // stored text (owned once built), lower case when case is ignored
    uint8_t len;         // bytes of the stored text
    uint8_t run_end;     // inside a group: last position of the run this entry starts
    uint16_t id;         // id of the keyword row
};

// Builds s from len bytes of text (UTF-8 when a UTF-16 form is asked for).
// Returns 0, -ENOMEM, or -EINVAL (empty, longer than 255 bytes once stored, or
// a UTF-16 form asked of text that is not UTF-8 of 16-bit characters). On
// failure s is left cleared; a cleared matcher never matches.
int bt_str_init(bt_str *s, const uint8_t *text, size_t len, unsigned flags);
void bt_str_fini(bt_str *s);

// 0 with *full = 1: match. 1 with *full = 0: no match. 0 with *full = 0:
// undecided, because fewer than len bytes are available (nothing compared).
int bt_str_match(const bt_str *s, const uint8_t *p, size_t n, int *full);

// Offset of the first match (*full = 1), of an undecided candidate near the
// end (*full = 0), or the searched length when there is no candidate.
size_t bt_str_search(const bt_str *s, const uint8_t *p, size_t n, int enc, int *full);

// ---------------------------------------------------------------------------
// Group of keywords: sorted entries, a shared prefix and a 256-entry index on
// the byte after the prefix, so only one run of entries is compared.

struct bt_gstrs {
    uint32_t flags;
    uint8_t index[256]; // 1 + position of the first entry with this byte after the prefix
    uint8_t prefix[32];
    uint8_t prefix_mask[32];
    uint32_t prefix_len;
    uint32_t longest;
    uint32_t shortest;
    uint32_t count;
    bt_str *entries;
};

// Builds g from count rows. Returns 0, -EINVAL for a count of 0 or above 255,
// or -1 when an entry could not be built (g is then cleared; a cleared group
// never matches).
int bt_gstrs_init(bt_gstrs *g, const bt_str *rows, size_t count, unsigned flags);
void bt_gstrs_fini(bt_gstrs *g);

// Matches the group at p (n bytes available). Returns 1 when no keyword of the
// group starts here; 0 with *entry set: the longest matching entry; 0 with
// *entry null: undecided, more data needed. *entry is written only on a full
// match (set) or an undecided longer entry (cleared, unless final), so callers
// clear it first.
int bt_gstrs_match(const bt_gstrs *g, const uint8_t *p, size_t n, int final, const bt_str **entry);
