// Decoders that feed the scanner's child and inner contexts (the
// scan_decoder_fn contract of scan_ctx.h) on top of the toolkit decoders.
// State that must survive between chunks lives in the context: a numeric
// character reference being stripped in pending_value with
// SCAN_BIT_HEX_REF_PENDING / SCAN_BIT_DEC_REF_PENDING, the UTF-7 run in
// SCAN_BIT_UTF7_IN_RUN.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

// Copies as much of the input as fits (whole characters).
size_t pre_scan_copy(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// Copies as much of the input as fits, leaving out NUL characters (a 0 byte;
// in UTF-16 a unit of 0). NULs count as consumed.
size_t pre_scan_strip_nul(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// Percent-decoding into the context (8-bit output); flags: BT_DECODE_FINAL.
size_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// Base64 into the context; flags as bt_base64_decode.
size_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// Character references into the context; flags as bt_html_decode. A numeric
// reference whose digits run to the end of a chunk more than 13 bytes after
// its "&" is taken over by strip_invalid_encoding, so an overlong reference
// (padded with zeros, say) is decoded chunk by chunk instead of stalling.
size_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// UTF-7 into the context; flags: BT_DECODE_FINAL.
size_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// Continues the pending numeric reference (ctx->pending_value, hexadecimal when
// hex) with the digits at p. Digits up to the end: all n bytes consumed, still
// pending. Otherwise a following ";" is consumed, the character appended at
// ctx->fill (unless drop and it is TAB, LF or CR) and the pending bits
// cleared. When the character does not fit, the reference stays pending and
// only the digits are consumed. Returns the bytes consumed.
size_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *p, size_t n, int enc, int hex, int drop);

// Style-sheet text: character references decoded (as pre_scan_html_decode with
// flags), then CSS comments removed, keeping quoted strings whole. A "/" at the
// end of non-final input is held back (bit 48) until the next input shows
// whether a comment starts. Decoder bits of the context: 48 "/" held, 49 "*"
// held inside a comment, 50 inside a comment, 51/52 inside a double/single
// quoted string.
size_t pre_scan_css(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);
