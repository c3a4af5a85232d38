// Start states outside the HTML family: JavaScript actions in a PDF, and GIF
// images that also hold a ZIP (JAR) archive.
#include <string.h>

#include "bt_tables.h"
#include "bt_unit.h"
#include "qaxd_log.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

enum {
    PDF_DATA = 0,     // looking for a script key
    PDF_JS_SPACE = 1, // blanks after the key
    PDF_JS_DATA = 2,  // the key's value decides
};

// Offset of the next ASCII character c (in UTF-16 a unit at an even offset
// whose other byte is 0), or n when there is none.
size_t find_ascii(const uint8_t *p, size_t n, int enc, uint8_t c)
{
    if (enc == BT_ENC_8BIT) {
        const void *r = memchr(p, c, n);
        return r ? (size_t)((const uint8_t *)r - p) : n;
    }
    for (size_t i = 0; i + 2 <= n; i += 2)
        if (bt_byte_at(p + i, enc) == c)
            return i;
    return n;
}

int pdf_data(scan_ctx *ctx, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc, size_t us)
{
    size_t off = find_ascii(cur, len, enc, '/');
    if (off >= len) {
        *pcur = cur + len;
        return 0;
    }
    const uint8_t *p = cur + off;
    size_t n = len - off;
    const bt_str *e = nullptr;
    int m = bt_gstrs_match(&bt_gstrs_pdf_js, p, n, 1, &e);
    if (!e) {
        *pcur = m == 0 ? p : p + us;
        return m == 0 ? 0 : -1;
    }
    if (n < (size_t)e->len + us) {
        *pcur = p;
        return 0;
    }
    int c = bt_byte_at(p + e->len, enc);
    if ((c >= 0 && (bt_chars_pdf_chars[c] & BT_PDF_BLANK)) || c == '<' || c == '(') {
        QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":pdf script key @%jd/%jd", SCAN_CTX_ARGS(ctx), scan_ctx_pos(ctx, p),
                 (intmax_t)ctx->offset);
        ctx->state = PDF_JS_SPACE;
        *pcur = p + e->len;
    } else {
        *pcur = p + us;
    }
    return -1;
}

int pdf_js_data(scan_ctx *ctx, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc, size_t us)
{
    if (len < us) {
        *pcur = cur;
        return 0;
    }
    int c = bt_byte_at(cur, enc);
    if ((c >= '0' && c <= '9') || c == '(')
        return 1;
    if (c == '<') {
        if (len < 2 * us) {
            *pcur = cur;
            return 0;
        }
        if (bt_is_hex_digit(bt_byte_at(cur + us, enc)))
            return 1;
    } else if (c == '/') {
        int full = 0;
        int m = bt_str_match(&bt_str_pdf_script, cur, len, &full);
        if (full)
            return 1;
        if (m == 0) {
            *pcur = cur;
            return 0;
        }
    }
    // Not a script value (another name, a dictionary, ...): the key was a
    // decoy. Look for the next key from here on, so a later real one is seen.
    ctx->state = PDF_DATA;
    *pcur = cur;
    return -1;
}

} // namespace

int scan_pdf_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    len = bt_round_len(len, enc);
    switch (ctx->state) {
    case PDF_DATA: return pdf_data(ctx, cur, len, pcur, enc, us);
    case PDF_JS_SPACE: {
        size_t skip = bt_chars_skip(bt_chars_pdf_chars, BT_PDF_BLANK, cur, len, enc);
        if (skip >= len) {
            *pcur = cur + len;
            return 0;
        }
        ctx->state = PDF_JS_DATA;
        *pcur = cur + skip;
        return -1;
    }
    case PDF_JS_DATA: return pdf_js_data(ctx, cur, len, pcur, enc, us);
    default: *pcur = cur + len; return 0;
    }
}

int scan_gifar(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    size_t off = find_ascii(cur, len, enc, 'P');
    if (off >= len) {
        *pcur = cur + len;
        return 0;
    }
    const uint8_t *p = cur + off;
    int full = 0;
    int m = bt_str_match(&bt_str_pkzip, p, len - off, &full);
    if (full) {
        QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":zip signature @%jd/%jd", SCAN_CTX_ARGS(ctx), scan_ctx_pos(ctx, p),
                 (intmax_t)ctx->offset);
        return 1;
    }
    if (m == 0) {
        *pcur = p;
        return 0;
    }
    *pcur = p + bt_unit_size(enc);
    return -1;
}
