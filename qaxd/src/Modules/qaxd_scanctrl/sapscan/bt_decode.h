// Streaming decoders, encoders and the zero-byte encoding sniff of the text
// toolkit.
//
// Common decoder shape: (input, input length, output, &output length,
// encoding[, flags]) -> input bytes consumed; *output length holds the room on
// entry and the bytes written on return. Lengths (and UTF-16 rooms) are
// rounded down to whole units. A chunk may end anywhere: a decoder consumes
// only what it can decode completely, unless the input is marked final
// (BT_DECODE_FINAL), so feeding the unconsumed rest again in front of the next
// chunk gives the same output as decoding everything at once. Output never
// passes the room.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

enum {
    BT_DECODE_FINAL = 1,        // no more input follows
    BT_HTML_DROP_CRLF_TAB = 2,  // bt_html_decode: drop TAB, LF and CR from the output
    BT_BASE64_STOP_PERCENT = 2, // bt_base64_decode: "%" ends decoding instead of being unescaped
    BT_BASE64_STOP_SPACE = 4,   // bt_base64_decode: whitespace ends decoding instead of being skipped
    BT_UTF7_IN_RUN = 2,         // bt_utf7_decode state: inside a base64 run
};

// Reference ids of bt_html_decode_get_type (0-19 named, in the order of the
// reference characters "&<>\"'=()!?%\t\n:/;,+*#").
enum {
    BT_HTML_REF_HEX = 20, // "&#x" (and "&#X")
    BT_HTML_REF_DEC = 21, // "&#"
};

// Builds the HTML reference matchers (once; later calls return at once until
// bt_decode_fini). Until then bt_html_decode copies "&" literally.
void bt_decode_init(void);
void bt_decode_fini(void);

// Percent-decoding; the output is always 8-bit. "%" with two hexadecimal
// digits gives the byte, "%" with anything else stays "%"; an escape cut by the
// end of the input is left unconsumed. "+" stays "+". UTF-16 characters are
// written as UTF-8; 8-bit input other than escapes is copied byte for byte.
size_t bt_url_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc);
// The same with flags: BT_DECODE_FINAL writes what the input ends with (a cut
// escape, a lone high surrogate) as it stands instead of leaving it unconsumed.
size_t bt_url_decode_flags(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags);

// Character references ("&lt;", "&#60;", "&#x3c;", ...); the output is in the
// input's encoding. flags: BT_DECODE_FINAL, BT_HTML_DROP_CRLF_TAB.
size_t bt_html_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags);

// Id (0-21) of the reference starting at p, or -1 when p does not hold "&" or
// no reference matches (the range counts as final).
int bt_html_decode_get_type(const uint8_t *p, size_t n, int enc);

// Continues *value with the digits at p (value*16 + digit or value*10 + digit,
// 32-bit wrap-around). Returns the bytes of digits consumed.
size_t bt_decode_number(const uint8_t *p, size_t n, uint32_t *value, int enc, int hex);
size_t bt_decode_dec(const uint8_t *p, size_t n, uint32_t *value, int enc);
size_t bt_decode_hex(const uint8_t *p, size_t n, uint32_t *value, int enc);

// Base64 (RFC 4648 alphabet) in groups of four symbols; the output is raw
// bytes. Whitespace is skipped and percent-escapes unescaped unless the flags
// say otherwise. Anything malformed ends decoding: what was written stands and
// the whole input counts as consumed. flags: BT_DECODE_FINAL,
// BT_BASE64_STOP_PERCENT, BT_BASE64_STOP_SPACE.
size_t bt_base64_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags);

// UTF-7 (RFC 2152); the output is in the input's encoding. *state: bit 0
// (BT_DECODE_FINAL) final, bit 1 (BT_UTF7_IN_RUN) inside a base64 run, read and
// written.
size_t bt_utf7_decode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned *state);

// Zero-byte sniff of UTF-16 without a byte-order mark over the first 128
// bytes: 0 8-bit, 1 UTF-16LE, 2 UTF-16BE, -1 undecided (only when not final
// and fewer than 128 bytes are given).
int sniff_encoding(const uint8_t *p, size_t n, int final);

// ---------------------------------------------------------------------------
// Encoders (input and output in the same encoding). Each stops before a
// character whose encoded form does not fit the room.

enum {
    BT_HTML_ENCODE_HEX = 4, // other characters as "&#x%x;"
    BT_HTML_ENCODE_DEC = 8, // other characters as "&#%u;"
};
// The 20 reference characters become their named references.
size_t bt_html_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags);

// One group: 1 to 3 bytes (n) into four base64 characters with "=" padding,
// written as 4 bytes or 4 UTF-16 units; out must have room for them. n of 0
// clears the four characters. Returns the input bytes used.
size_t base64_encode(const uint8_t *in, size_t n, uint8_t *out, int enc);
// Repeats base64_encode while input and room for four characters remain.
size_t bt_base64_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc);

enum {
    BT_UTF7_ENCODE_DIRECT = 16,   // also encode the directly encoded set D
    BT_UTF7_ENCODE_OPTIONAL = 32, // also encode the optional direct set O
};
// Encodes characters outside the direct sets in base64 runs; a run is always
// closed with "-", also when the room ends encoding early.
size_t bt_utf7_encode(const uint8_t *in, size_t n, uint8_t *out, size_t *out_len, int enc, unsigned flags);
