// Scanner decoders: the toolkit decoders applied to a context's buffer.
#include "scan_decoders.h"

#include <string.h>

#include <algorithm>

#include "bt_decode.h"
#include "bt_unit.h"

namespace {

// Either bit means a numeric reference's digits reached the end of an earlier input; pending_value
// holds its value so far.
const uint64_t ref_pending = SCAN_BIT(SCAN_BIT_HEX_REF_PENDING) | SCAN_BIT(SCAN_BIT_DEC_REF_PENDING);

size_t room_of(const scan_ctx *ctx)
{
    // room_of gives the free bytes between fill and data_end. It is 0 when the buffer is unset or
    // fill is past data_end, so decoders then write nothing.
    if (!ctx->fill || !ctx->data_end || ctx->fill > ctx->data_end)
        return 0;
    return (size_t)(ctx->data_end - ctx->fill);
}

bool is_crlf_tab(uint32_t v) { return v == '\t' || v == '\n' || v == '\r'; }

// Writes the pending reference's character; false when it does not fit.
bool finish_pending(scan_ctx *ctx, int enc, int drop)
{
    // With drop set, a pending tab, LF or CR is discarded rather than written. If the character
    // does not fit, the pending bits and value stay, so a later call can retry.
    uint32_t v = ctx->pending_value;
    if (!(drop && is_crlf_tab(v))) {
        size_t w = bt_put_value(ctx->fill, room_of(ctx), v, enc);
        if (!w)
            return false;
        ctx->fill += w;
    }
    ctx->mask &= ~ref_pending;
    ctx->pending_value = 0;
    return true;
}

} // namespace

size_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *p, size_t n, int enc, int hex, int drop)
{
    // Continues the pending reference's digits from p. If they run through all n bytes, the
    // reference stays pending and all n are consumed. Otherwise it ends at the first non-digit:
    // its character is written and a ";" right after it is consumed too, so 8-bit "5;x" consumes 2
    // bytes and leaves "x". When the character does not fit, only the digits are consumed.
    if (!ctx)
        return 0;
    enc = bt_enc_norm(enc);
    n = bt_round_len(n, enc);
    uint32_t v = ctx->pending_value;
    size_t d = bt_decode_number(p, n, &v, enc, hex);
    ctx->pending_value = v;
    if (d == n)
        return n;
    bool semi = bt_byte_at(p + d, enc) == ';';
    if (!finish_pending(ctx, enc, drop))
        return d;
    return semi ? d + bt_unit_size(enc) : d;
}

size_t pre_scan_copy(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    enc = bt_enc_norm(enc);
    // Copies as many whole units as fit and reports the same count as consumed, so input beyond
    // the room is left to the caller.
    size_t k = bt_round_len(std::min(n, room_of(ctx)), enc);
    if (k)
        memcpy(ctx->fill, in, k);
    ctx->fill += k;
    *out_len = k;
    return k;
}

size_t pre_scan_strip_nul(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    enc = bt_enc_norm(enc);
    // NUL units are dropped: single zero bytes in 8-bit, zero pairs in 16-bit. The return value
    // counts input read, which exceeds *out_len by the NULs dropped.
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    size_t room = bt_round_len(room_of(ctx), enc);
    uint8_t *out = ctx->fill;
    size_t i = 0, o = 0;
    if (us == 1) {
        while (i < n) {
            // Copy the run up to the next NUL in one go.
            const uint8_t *z = (const uint8_t *)memchr(in + i, 0, n - i);
            size_t run = (z ? (size_t)(z - in) : n) - i;
            size_t k = std::min(run, room - o);
            memcpy(out + o, in + i, k);
            o += k;
            i += k;
            // A run cut short by the room ends the call with i just after the copied part. A NUL
            // needs no room and is passed over.
            if (k < run)
                break; // out of room
            if (z)
                i++; // the NUL itself
        }
    } else {
        for (; i < n; i += 2) {
            // Zero pairs are dropped even when the room is gone; the loop stops at the first
            // non-NUL unit that does not fit, and i is returned there.
            if (in[i] == 0 && in[i + 1] == 0)
                continue;
            if (o + 2 > room)
                break;
            out[o] = in[i];
            out[o + 1] = in[i + 1];
            o += 2;
        }
    }
    ctx->fill += o;
    *out_len = o;
    return i;
}

size_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    // out enters as the room and comes back as the bytes written; only the final flag is passed
    // on.
    size_t out = room_of(ctx);
    size_t used = bt_url_decode_flags(in, n, ctx->fill, &out, enc, flags & BT_DECODE_FINAL);
    ctx->fill += out;
    *out_len = out;
    return used;
}

size_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    size_t out = room_of(ctx);
    size_t used = bt_base64_decode(in, n, ctx->fill, &out, enc,
                                   flags & (BT_DECODE_FINAL | BT_BASE64_STOP_PERCENT | BT_BASE64_STOP_SPACE));
    ctx->fill += out;
    *out_len = out;
    return used;
}

size_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    // The decoder's inside-a-base64-run state is carried between calls in SCAN_BIT_UTF7_IN_RUN, so
    // a run split across inputs goes on decoding in the next one.
    unsigned state =
        (flags & BT_DECODE_FINAL) | ((ctx->mask & SCAN_BIT(SCAN_BIT_UTF7_IN_RUN)) ? (unsigned)BT_UTF7_IN_RUN : 0u);
    size_t out = room_of(ctx);
    size_t used = bt_utf7_decode(in, n, ctx->fill, &out, enc, &state);
    ctx->fill += out;
    if (state & BT_UTF7_IN_RUN)
        ctx->mask |= SCAN_BIT(SCAN_BIT_UTF7_IN_RUN);
    else
        ctx->mask &= ~SCAN_BIT(SCAN_BIT_UTF7_IN_RUN);
    *out_len = out;
    return used;
}

size_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags)
{
    *out_len = 0;
    if (!ctx)
        return 0;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    n = bt_round_len(n, enc);
    int final = static_cast<int>(flags & BT_DECODE_FINAL);
    int drop = static_cast<int>(flags & BT_HTML_DROP_CRLF_TAB);
    uint8_t *start = ctx->fill;
    size_t i = 0;

    // A reference left pending by the previous input is finished first. While it stays pending,
    // this call decodes nothing else.
    if (ctx->mask & ref_pending) {
        i = strip_invalid_encoding(ctx, in, n, enc, (ctx->mask & SCAN_BIT(SCAN_BIT_HEX_REF_PENDING)) != 0, drop);
        if (ctx->mask & ref_pending) {
            // Still pending: either its digits ran to the end of this input too, or
            // its character did not fit. At the end of input the reference ends
            // with the digits.
            if (i == n && final)
                finish_pending(ctx, enc, drop);
            *out_len = (size_t)(ctx->fill - start);
            return i;
        }
    }

    size_t out = room_of(ctx);
    i += bt_html_decode(in + i, n - i, ctx->fill, &out, enc, flags & (BT_DECODE_FINAL | BT_HTML_DROP_CRLF_TAB));
    ctx->fill += out;

    // A long numeric reference the decoder waits on: strip its digits now.
    if (!final && n - i > 13) {
        int type = bt_html_decode_get_type(in + i, n - i, enc);
        if (type == BT_HTML_REF_HEX || type == BT_HTML_REF_DEC) {
            int hex = type == BT_HTML_REF_HEX;
            size_t skip = (hex ? 3 : 2) * us;
            uint32_t probe = 0;
            size_t d = bt_decode_number(in + i + skip, n - i - skip, &probe, enc, hex);
            if (d > 0 && i + skip + d == n) {
                ctx->mask |= SCAN_BIT(hex ? SCAN_BIT_HEX_REF_PENDING : SCAN_BIT_DEC_REF_PENDING);
                ctx->pending_value = 0;
                i += skip + strip_invalid_encoding(ctx, in + i + skip, n - i - skip, enc, hex, drop);
            }
        }
    }
    *out_len = (size_t)(ctx->fill - start);
    return i;
}
