// Server-side script reading of a text or binary file (the server-script
// child): a PHP opening tag (6) at once, an ASP block (5) at its closing "%>",
// passing over the comments and strings of the script so that a "%>" inside
// them does not count.
#include "scan_html_internal.h"
#include "scan_states.h"

using namespace sapscan_html;

namespace {

// Gives the ASCII value of the unit, or -1. A UTF-16 unit with a nonzero high byte therefore never
// equals the punctuation compared below.
inline int ch(const uint8_t *p, int enc) { return bt_byte_at(p, enc); }

// The chunk holds no character of interest, so all of it is consumed and 0 ends this call without
// a finding.
int consume_all(const uint8_t *cur, size_t len, const uint8_t **pcur)
{
    *pcur = cur + len;
    return 0;
}

// "<" inside a script, comment or string: only "<?php" counts.
int asp_php(scan_ctx *ctx, const uint8_t *p, const uint8_t *end, const uint8_t **pcur, int enc)
{
    int r = smatch(&bt_str_asp_php[enc], p, (size_t)(end - p), at_eof(ctx));
    *pcur = p;
    if (r == M_YES)
        return BT_ID_PHP_OPEN;
    if (r == M_MORE)
        return 0;
    *pcur = p + bt_unit_size(enc);
    return -1;
}

// "%" followed by ">" closes the block.
int asp_percent(const uint8_t *p, const uint8_t *end, const uint8_t **pcur, int enc)
{
    // Both units must be present. With only '%' at the end, 0 is returned with *pcur on it, so the
    // pair is checked again once more data arrives.
    size_t us = bt_unit_size(enc);
    *pcur = p;
    if (p + 2 * us > end)
        return 0;
    if (ch(p + us, enc) == '>')
        return BT_ID_ASP_OPEN;
    *pcur = p + us;
    return -1;
}

} // namespace

// Returns a keyword id when server script is found. Returns -1 after moving *pcur or ctx->state,
// so the caller calls again. Returns 0 when the chunk is used up or more data is needed at *pcur.
// ctx->state is 0 outside a block, 1 in block code, 2 in a line comment, 3 in a slash-star
// comment, 4 in the comment opened by the BT_ID_ASP_COMMENT tag, and 5 in a double-quoted string.
int scan_asp_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    // Only whole units are kept, so no unit read below runs past end.
    len = bt_round_len(len, enc);
    size_t us = bt_unit_size(enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    const uint8_t *end = cur + len;
    // This is passed to the matchers so that at the end of the data they decide instead of staying
    // undecided.
    bool final = at_eof(ctx);
    auto find = [&](unsigned bits) { return bt_chars_find(bt_chars_asp_chars, bits, cur, len, enc); };
    switch (ctx->state) {
    case 0: {
        size_t off = find(BT_ASP_LT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        *pcur = p;
        const bt_str *e = nullptr;
        int r = gmatch(&bt_gstrs_asp_tags[enc], p, (size_t)(end - p), final, &e);
        if (r == M_MORE)
            return 0;
        if (r == M_NO) {
            *pcur = p + us;
            return -1;
        }
        if (e->id == BT_ID_PHP_OPEN)
            return BT_ID_PHP_OPEN;
        // Any tag entry other than PHP opens a block. The whole tag is skipped, so none of its
        // characters is read again in the new state.
        ctx->state = e->id == BT_ID_ASP_COMMENT ? 4 : 1;
        *pcur = p + e->len;
        return -1;
    }
    case 1: {
        size_t off = find(BT_ASP_BINARY | BT_ASP_SPECIAL | BT_ASP_LT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        *pcur = p + us;
        int c = ch(p, enc);
        switch (c) {
        case '<': {
            const bt_str *e = nullptr;
            int r = gmatch(&bt_gstrs_asp_tags[enc], p, (size_t)(end - p), final, &e);
            if (r == M_MORE) {
                *pcur = p;
                return 0;
            }
            if (r == M_YES && e->id == BT_ID_PHP_OPEN)
                return BT_ID_PHP_OPEN;
            if (r == M_YES && e->id == BT_ID_ASP_COMMENT) {
                ctx->state = 4;
                *pcur = p + e->len;
            }
            // Any other '<', or a tag that is neither PHP nor the comment tag, is passed one unit.
            return -1;
        }
        case 'R':
        case 'r': {
            int r = smatch(&bt_str_asp_rem[enc], p, (size_t)(end - p), final);
            if (r == M_MORE) {
                *pcur = p;
                return 0;
            }
            if (r == M_YES) {
                ctx->state = 2;
                *pcur = p + bt_str_asp_rem[enc].len;
            }
            return -1;
        }
        case '%': return asp_percent(p, end, pcur, enc);
        case '"': ctx->state = 5; return -1;
        // A single quote is handled like a line comment: state 2 runs to the next line feed.
        case '\'': ctx->state = 2; return -1;
        case '/':
            if (p + 2 * us > end) {
                *pcur = p;
                return 0;
            }
            if (ch(p + us, enc) == '/' || ch(p + us, enc) == '*') {
                ctx->state = ch(p + us, enc) == '/' ? 2 : 3;
                *pcur = p + 2 * us;
            }
            return -1;
        default: // a binary or control byte: this is no script
            ctx->state = 0;
            return -1;
        }
    }
    case 2: {
        // A '%>' still closes the block inside a line comment, and a PHP tag still counts. A line
        // feed returns to block code.
        size_t off = find(BT_ASP_LF | BT_ASP_LT | BT_ASP_PERCENT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        if (c == '%')
            return asp_percent(p, end, pcur, enc);
        if (c == '<')
            return asp_php(ctx, p, end, pcur, enc);
        ctx->state = 1;
        *pcur = p + us;
        return -1;
    }
    case 3: {
        size_t off = find(BT_ASP_STAR | BT_ASP_LT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        if (ch(p, enc) == '<')
            return asp_php(ctx, p, end, pcur, enc);
        *pcur = p;
        if (p + 2 * us > end)
            return 0;
        // Only '*' followed by '/' ends the comment. Any other '*' is passed one unit.
        if (ch(p + us, enc) == '/') {
            ctx->state = 1;
            *pcur = p + 2 * us;
        } else {
            *pcur = p + us;
        }
        return -1;
    }
    case 4: {
        size_t off = find(BT_ASP_DASH | BT_ASP_LT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        if (ch(p, enc) == '<')
            return asp_php(ctx, p, end, pcur, enc);
        // A '-' may start the comment's closing keyword. An undecided match waits at the '-'.
        int r = smatch(&bt_str_asp_comment_end[enc], p, (size_t)(end - p), final);
        *pcur = p;
        if (r == M_MORE)
            return 0;
        if (r == M_YES) {
            ctx->state = 1;
            *pcur = p + bt_str_asp_comment_end[enc].len;
        } else {
            *pcur = p + us;
        }
        return -1;
    }
    case 5: {
        size_t off = find(BT_ASP_DQUOTE | BT_ASP_LT);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        if (ch(p, enc) == '<')
            return asp_php(ctx, p, end, pcur, enc);
        // The next double quote closes the string and returns to block code.
        ctx->state = 1;
        *pcur = p + us;
        return -1;
    }
    // An unknown state consumes the chunk without a finding.
    default: return consume_all(cur, len, pcur);
    }
}
