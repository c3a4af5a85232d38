// Machines that run on inner contexts of the HTML states: style sheets (and
// their decoder pre_scan_css), URIs with data: URLs, and meta content.
#include <string.h>

#include <algorithm>

#include "bt_decode.h"
#include "scan_decoders.h"
#include "scan_frame.h"
#include "scan_html_internal.h"
#include "scan_states.h"

using namespace sapscan_html;

namespace {

inline int ch(const uint8_t *p, int enc) { return bt_byte_at(p, enc); }

// Marks all len bytes as read and returns 0 (more data needed, nothing kept). The URI states
// subtract 1 from it, so they return -1 (continue) with *pcur at the end.
int consume_all(const uint8_t *cur, size_t len, const uint8_t **pcur)
{
    *pcur = cur + len;
    return 0;
}

// Style-sheet context bits.
const uint64_t kCssUrlSq = SCAN_BIT(0);
const uint64_t kCssUrlDq = SCAN_BIT(1);
// Bits 48..52 carry pre_scan_css's state from one call to the next: a "/" or "*" held back at the
// end of a piece, and whether the text is inside a comment or inside a double- or single-quoted
// string. They lie apart from bits 0 and 1 and from the framework bits of scan_ctx.h, so both can
// share one mask.
const uint64_t kCssHeldSlash = SCAN_BIT(48);
const uint64_t kCssHeldStar = SCAN_BIT(49);
const uint64_t kCssComment = SCAN_BIT(50);
const uint64_t kCssDq = SCAN_BIT(51);
const uint64_t kCssSq = SCAN_BIT(52);

// URI context bits.
const uint64_t kUriBase64 = SCAN_BIT(0);
// Set by a UTF-16 charset parameter of a data: URL. State 7 then scans the payload in that
// encoding instead of leaving it to be sniffed.
const uint64_t kUriUtf16le = SCAN_BIT(2);
const uint64_t kUriUtf16be = SCAN_BIT(3);
// A URL that is of no interest is passed over to its end in this state, so a
// scheme further inside it is not taken for the URL's own (whatever the read
// size).
const uint32_t kUriDone = 8;

// Meta-content context bits.
const uint64_t kMetaSq = SCAN_BIT(0);
// Records the quote that opened the meta content value; state 4 ends the URL at the matching
// quote.
const uint64_t kMetaDq = SCAN_BIT(1);
// Set by a match of bt_str_meta_content_url or bt_str_meta_content_charset before the "=". State 1
// clears them at each separator.
const uint64_t kMetaUrl = SCAN_BIT(2);
const uint64_t kMetaCharset = SCAN_BIT(3);

} // namespace

// ---------------------------------------------------------------------------
// pre_scan_css

size_t pre_scan_css(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags)
{
    *out_len = 0;
    // Decodes character references with pre_scan_html_decode, then compacts the result in place,
    // dropping CSS comments and copying quoted strings as they are. The return value counts input
    // consumed by the decoder; *out_len counts the bytes left once comments are removed.
    if (!ctx || !ctx->fill)
        return 0;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    bool final = flags & BT_DECODE_FINAL;
    bool held_slash = (ctx->mask & kCssHeldSlash) != 0;
    size_t slot = 0;
    // A "/" held from the previous call is written only if the next unit is not "*". It needs one
    // unit of room in front of this call's output, plus at least one unit for decoded data, hence
    // 2 * us.
    if (held_slash) {
        if ((size_t)(ctx->data_end - ctx->fill) < 2 * us)
            scan_increase_buf(ctx, us); // on failure the "/" may be lost
        if ((size_t)(ctx->data_end - ctx->fill) >= 2 * us)
            slot = us;
    }
    uint8_t *w = ctx->fill;
    uint8_t *src = ctx->fill + slot;
    // Decode at fill with the slot kept free at the end, then move the decoded
    // bytes behind the slot for the held "/".
    size_t dec = 0;
    // Shrinking data_end makes the decoder leave slot bytes free, so the decoded run can be moved
    // up by slot without passing the real data_end.
    ctx->data_end -= slot;
    size_t used = pre_scan_html_decode(ctx, in, n, &dec, enc, flags & (BT_DECODE_FINAL | BT_HTML_DROP_CRLF_TAB));
    ctx->data_end += slot;
    // The decoder advanced fill by dec. Moving it back makes fill the start of this call's output,
    // where w begins.
    ctx->fill -= dec;
    if (slot && dec)
        memmove(src, ctx->fill, dec);
    // From here w never passes r. It starts slot bytes behind src, and each write is matched by an
    // advance of r, so the in-place compaction never overwrites unread units.
    const uint8_t *r = src, *end = src + dec;
    uint64_t m = ctx->mask;

    if (held_slash && r < end) {
        m &= ~kCssHeldSlash;
        if (ch(r, enc) == '*') {
            m |= kCssComment;
            r += us;
        } else if (slot) {
            bt_unit_put(w, '/', enc);
            w += us;
        }
    } else if (held_slash && final) {
        m &= ~kCssHeldSlash;
        if (slot) {
            bt_unit_put(w, '/', enc);
            w += us;
        }
    }
    if ((m & kCssHeldStar) && r < end) {
        // A following "/" ends the comment; anything else is read on inside it
        // (another "*" may end it in turn).
        m &= ~kCssHeldStar;
        if (ch(r, enc) == '/') {
            m &= ~kCssComment;
            r += us;
        }
    }
    while (r < end) {
        // Comment bytes are skipped and never written.
        if (m & kCssComment) {
            while (r < end && ch(r, enc) != '*')
                r += us;
            if (r >= end)
                break;
            // A "*" as the last unit may be closed by a "/" at the start of the next call, so it
            // is held.
            if (r + us >= end) {
                m |= kCssHeldStar;
                break;
            }
            if (ch(r + us, enc) == '/') {
                m &= ~kCssComment;
                r += 2 * us;
            } else {
                r += us;
            }
            continue;
        }
        int c = ch(r, enc);
        bool special;
        if (m & kCssDq)
            special = c == '"';
        else if (m & kCssSq)
            special = c == '\'';
        else
            special = c == '"' || c == '\'' || c == '/';
        if (!special) {
            if (w != r)
                memmove(w, r, us);
            w += us;
            r += us;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Toggles the string bit. Outside strings this opens one; inside a string, only the
            // matching quote reaches here, so it closes it.
            m ^= c == '"' ? kCssDq : kCssSq;
            if (w != r)
                memmove(w, r, us);
            w += us;
            r += us;
            continue;
        }
        // "/" outside strings
        if (r + us >= end) {
            if (final) {
                bt_unit_put(w, '/', enc);
                w += us;
            } else {
                m |= kCssHeldSlash;
            }
            break;
        }
        if (ch(r + us, enc) == '*') {
            m |= kCssComment;
            r += 2 * us;
            continue;
        }
        if (w != r)
            memmove(w, r, us);
        w += us;
        r += us;
    }
    ctx->mask = m;
    *out_len = (size_t)(w - ctx->fill);
    ctx->fill = w;
    return used;
}

// ---------------------------------------------------------------------------
// Style sheets

int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    // len is cut to whole units of enc.
    len = bt_round_len(len, enc);
    size_t us = bt_unit_size(enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    const uint8_t *end = cur + len;
    // State 0 searches for a style-sheet tag. State 1 skips blanks and an optional quote after a
    // matched tag. State 2 passes the value to an inner URI context. Any other state reads
    // nothing.
    switch (ctx->state) {
    case 0: {
        size_t off = bt_chars_find(bt_chars_css_chars, BT_CSS_KEY_START, cur, len, enc);
        // With no key-start character left, the whole buffer is read.
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        *pcur = p;
        const bt_str *e = nullptr;
        int r = gmatch(&bt_gstrs_css_tags[enc], p, (size_t)(end - p), at_eof(ctx), &e);
        // A tag cut off by the end of the buffer is kept from p for the next call.
        if (r == M_MORE)
            return 0;
        // Not a tag: the search steps one unit past the key-start character and goes on.
        if (r == M_NO) {
            *pcur = p + us;
            return -1;
        }
        // The expression tag is a result at once. Any other tag leads to its value, read from just
        // after the tag.
        if (e->id == BT_ID_CSS_EXPRESSION)
            return BT_ID_CSS_EXPRESSION;
        ctx->state = 1;
        *pcur = p + e->len;
        return -1;
    }
    case 1: {
        size_t off = bt_chars_skip(bt_chars_css_chars, BT_CSS_BLANK, cur, len, enc);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        // An opening quote decides which terminator state 2 looks for. A fresh inner context
        // receives the value.
        if (c == '\'' || c == '"') {
            ctx->mask |= c == '"' ? kCssUrlDq : kCssUrlSq;
            p += us;
        }
        *pcur = p;
        ctx->state = 2;
        new_inner(ctx);
        return -1;
    }
    case 2: {
        // A quoted value ends at its own quote; an unquoted one ends at ")" or a blank.
        unsigned term = (ctx->mask & kCssUrlSq)   ? (unsigned)BT_CSS_SQUOTE
                        : (ctx->mask & kCssUrlDq) ? (unsigned)BT_CSS_DQUOTE
                                                  : (unsigned)(BT_CSS_RPAREN | BT_CSS_BLANK);
        size_t off = bt_chars_find(bt_chars_css_chars, term, cur, len, enc);
        bool found = off < len;
        size_t consumed = off;
        // The percent-decoder writes 8-bit text, so the URI states read it as such.
        int rc = feed_inner(ctx, pre_scan_url_decode, scan_uri_buf_for_active_content, cur, off, enc, BT_ENC_8BIT,
                            found ? 1u : 0u, found, &consumed);
        // A result from the inner URI states is this machine's result.
        if (rc > 0)
            return rc;
        // Without the terminator, the value is fed as not final. Bytes that feed_inner did not
        // take (consumed below off) are kept from *pcur for the next call; otherwise the buffer is
        // read to its end.
        if (!found) {
            *pcur = consumed < off ? cur + consumed : end;
            return 0;
        }
        // After the terminator the tag search starts again at it, with the quote bits cleared.
        ctx->state = 0;
        ctx->mask &= ~(kCssUrlSq | kCssUrlDq);
        *pcur = cur + off;
        return -1;
    }
    default: return consume_all(cur, len, pcur);
    }
}

// ---------------------------------------------------------------------------
// URIs

int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    size_t us = bt_unit_size(enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    const uint8_t *end = cur + len;
    // final follows the context's EOF bit, so matches and decoders treat partial input as complete
    // only at the end.
    bool final = at_eof(ctx);
    auto skip = [&](unsigned bits) { return bt_chars_skip(bt_chars_uri_chars, bits, cur, len, enc); };
    switch (ctx->state) {
    case 0: {
        // Leading blanks and control characters are skipped before the scheme is matched.
        size_t off = skip(BT_URI_BLANK | BT_URI_CTRL);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        *pcur = p;
        const bt_str *e = nullptr;
        int r = gmatch(&bt_gstrs_uri_scheme_tags[enc], p, (size_t)(end - p), final, &e);
        if (r == M_MORE)
            return 0;
        // With no known scheme, the rest of the URL is passed over in kUriDone. consume_all's 0
        // minus 1 gives -1 (continue) with *pcur at the end.
        if (r == M_NO) {
            ctx->state = kUriDone;
            return consume_all(cur, len, pcur) - 1;
        }
        switch (e->id) {
        case BT_ID_DATA_URI:
            ctx->state = 1;
            *pcur = p + e->len;
            return -1;
        // An http scheme is a result (11) only when the mask carries HB_URI_STYLESHEET_REF;
        // otherwise the URL is passed over.
        case BT_ID_HTTP_URI:
            if (ctx->mask & HB_URI_STYLESHEET_REF)
                return 11;
            ctx->state = kUriDone;
            return consume_all(cur, len, pcur) - 1;
        default: return e->id; // javascript: 21, vbscript: 22
        }
    }
    // States 1 to 6 read the data: header up to its ",". State 2 finds the next separator, 3 reads
    // a parameter, 4 and 5 read a charset parameter and its value, and 6 reads the start of the
    // payload.
    case 1: {
        size_t off = skip(BT_URI_BLANK);
        if (off >= len)
            return consume_all(cur, len, pcur);
        ctx->state = 2;
        *pcur = cur + off;
        return -1;
    }
    case 2: {
        size_t off = bt_chars_find(bt_chars_uri_chars, BT_URI_SEP, cur, len, enc);
        if (off >= len)
            return consume_all(cur, len, pcur);
        // A "," ends the header and leads to the payload; any other separator starts a parameter.
        ctx->state = ch(cur + off, enc) == ',' ? 6 : 3;
        *pcur = cur + off + us;
        return -1;
    }
    case 3: {
        size_t off = skip(BT_URI_BLANK);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        *pcur = p + us;
        if (c == ',') {
            ctx->state = 6;
            return -1;
        }
        // An empty parameter keeps state 3.
        if (c == ';')
            return -1;
        // A parameter starting with b or c is matched against bt_str_uri_base64 or
        // bt_str_uri_charset. After base64, the next separator is sought; after charset, its "=".
        // Other parameters, or a failed match, are passed over to the next separator in state 2.
        if (c == 'b' || c == 'B' || c == 'c' || c == 'C') {
            bool b = c == 'b' || c == 'B';
            const bt_str *s = b ? &bt_str_uri_base64[enc] : &bt_str_uri_charset[enc];
            int r = smatch(s, p, (size_t)(end - p), final);
            // A parameter word cut off by the buffer end is kept from p.
            if (r == M_MORE) {
                *pcur = p;
                return 0;
            }
            if (r == M_YES) {
                if (b)
                    ctx->mask |= kUriBase64;
                ctx->state = b ? 2 : 4;
                *pcur = p + s->len;
                return -1;
            }
        }
        ctx->state = 2;
        return -1;
    }
    case 4: {
        size_t off = skip(BT_URI_BLANK);
        if (off >= len)
            return consume_all(cur, len, pcur);
        int c = ch(cur + off, enc);
        // After the charset word, "=" leads to its value, "," to the payload, and anything else to
        // the next parameter.
        ctx->state = c == '=' ? 5 : c == ',' ? 6 : 3;
        *pcur = cur + off + us;
        return -1;
    }
    case 5: {
        size_t off = skip(BT_URI_BLANK);
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        *pcur = p + us;
        if (c == ',') {
            ctx->state = 6;
            return -1;
        }
        // State 3 is set first, so every outcome but a cut-off match goes on with the next
        // parameter. M_MORE puts state 5 back and keeps p.
        ctx->state = 3;
        if (c == ';')
            return -1;
        const bt_str *e = nullptr;
        int r = gmatch(&bt_gstrs_uri_charset_tags[enc], p, (size_t)(end - p), final, &e);
        if (r == M_MORE) {
            ctx->state = 5;
            *pcur = p;
            return 0;
        }
        if (r == M_YES) {
            // Only the two UTF-16 charsets leave a mark; other charset values are read over with
            // no effect.
            if (e->id == BT_ID_UTF16LE)
                ctx->mask |= kUriUtf16le;
            if (e->id == BT_ID_UTF16BE)
                ctx->mask |= kUriUtf16be;
            *pcur = p + e->len;
        }
        return -1;
    }
    case 6: {
        size_t off = skip(BT_URI_BLANK);
        if (off >= len)
            return consume_all(cur, len, pcur);
        // The payload gets a fresh inner context and is read in state 7.
        ctx->state = 7;
        new_inner(ctx);
        *pcur = cur + off;
        return -1;
    }
    case 7: {
        // -1 leaves the payload's encoding to be sniffed; a UTF-16 charset parameter fixes it
        // instead.
        int scan_enc = (ctx->mask & kUriUtf16le) ? BT_ENC_UTF16LE : (ctx->mask & kUriUtf16be) ? BT_ENC_UTF16BE : -1;
        scan_ctx *in = ctx->inner;
        // A missing or stuck inner context gets nothing more, and the payload is read over.
        if (!in || (in->mask & kStuck))
            return consume_all(cur, len, pcur);
        // The inner context sees EOF exactly when this one does.
        in->mask = (in->mask & ~kEof) | (ctx->mask & kEof);
        // A payload marked base64 is base64-decoded, any other is percent-decoded, and the result
        // is scanned by the HTML states.
        scan_decoder_fn dec = (ctx->mask & kUriBase64) ? pre_scan_base64_decode : pre_scan_url_decode;
        int rc = 0;
        size_t used = scan_next_buf(in, dec, scan_html_buf_for_active_content, cur, len, enc, scan_enc,
                                    final ? (unsigned)BT_DECODE_FINAL : 0u, &rc);
        if (rc > 0)
            return rc;
        *pcur = cur + std::min(used, len);
        // At the end of the URL, a payload still waiting for its sniff is read now; negative
        // results become 0.
        if (final)
            return std::max(0, scan_uri_finish(ctx));
        return 0;
    }
    default: return consume_all(cur, len, pcur);
    }
}

namespace sapscan_html {

int scan_uri_finish(scan_ctx *ctx)
{
    // Only a data: payload in state 7 without a UTF-16 charset is left to the sniff; with such a
    // charset, the encoding is already fixed.
    if (!ctx || ctx->state != 7 || (ctx->mask & (kUriUtf16le | kUriUtf16be)))
        return 0;
    scan_ctx *in = ctx->inner;
    // There is nothing to do when the inner context is missing, stuck, already sniffed or empty.
    if (!in || (in->mask & kStuck) || in->sniffed_enc != -1 || in->fill <= in->data)
        return 0;
    // A content shorter than the sniff wants is sniffed as final when the URL
    // ends, or it would wait for bytes that never come and not be read at all.
    int s = sniff_encoding(in->data, (size_t)(in->fill - in->data), 1);
    in->sniffed_enc = s;
    in->mask |= kEof;
    // One last scan of the collected bytes runs in the sniffed encoding, or in 0 when the sniff
    // gives 0 or less. Its result is returned.
    return scan_buf(in, scan_html_buf_for_active_content, s > 0 ? s : 0);
}

} // namespace sapscan_html

// ---------------------------------------------------------------------------
// Meta content

namespace {

// A scheme at p in the keyword or value position: data: hands the URL to the
// URI machine, another script scheme is the result.
int meta_scheme(scan_ctx *ctx, const uint8_t *p, const uint8_t *end, const uint8_t **pcur, int enc)
{
    // Matches a scheme at p. No match passes one unit and goes to state 1. data: leaves *pcur at
    // p, so the new inner context in state 4 receives the scheme too and its URI machine matches
    // it again. http goes to state 1 past the scheme. Any other scheme is the result.
    const bt_str *e = nullptr;
    int r = gmatch(&bt_gstrs_uri_scheme_tags[enc], p, (size_t)(end - p), at_eof(ctx), &e);
    *pcur = p;
    if (r == M_MORE)
        return 0;
    if (r == M_NO) {
        ctx->state = 1;
        *pcur = p + bt_unit_size(enc);
        return -1;
    }
    if (e->id == BT_ID_DATA_URI) {
        ctx->state = 4;
        new_inner(ctx);
        return -1;
    }
    if (e->id == BT_ID_HTTP_URI) { // cannot start with d or j; kept harmless
        ctx->state = 1;
        *pcur = p + e->len;
        return -1;
    }
    return e->id;
}

int meta_word(scan_ctx *ctx, const bt_str *s, uint64_t bit, const uint8_t *p, const uint8_t *end, const uint8_t **pcur,
              int enc)
{
    // Matches keyword s at p. A match sets bit and goes to state 2 for the "=". No match passes
    // one unit and goes to state 1. A cut-off match keeps p.
    int r = smatch(s, p, (size_t)(end - p), at_eof(ctx));
    *pcur = p;
    if (r == M_MORE)
        return 0;
    if (r == M_YES) {
        ctx->mask |= bit;
        ctx->state = 2;
        *pcur = p + s->len;
        return -1;
    }
    ctx->state = 1;
    *pcur = p + bt_unit_size(enc);
    return -1;
}

} // namespace

int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                             const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    size_t us = bt_unit_size(enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    const uint8_t *end = cur + len;
    auto skip_blanks = [&]() { return bt_chars_skip(bt_chars_meta_content_chars, BT_META_BLANK, cur, len, enc); };
    // The content is read as parts split by BT_META_SEP. State 0 reads a part's first word, 1
    // skips to the next separator, 2 expects "=", 3 reads the value, and 4 feeds a data: URL to an
    // inner context.
    switch (ctx->state) {
    case 0: {
        size_t off = skip_blanks();
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        // The first letter picks the match: d or j a scheme, u the url keyword, c the charset
        // keyword. Anything else skips the part.
        if (c == 'd' || c == 'D' || c == 'j' || c == 'J')
            return meta_scheme(ctx, p, end, pcur, enc);
        if (c == 'u' || c == 'U')
            return meta_word(ctx, &bt_str_meta_content_url[enc], kMetaUrl, p, end, pcur, enc);
        if (c == 'c' || c == 'C')
            return meta_word(ctx, &bt_str_meta_content_charset[enc], kMetaCharset, p, end, pcur, enc);
        ctx->state = 1;
        *pcur = p + us;
        return -1;
    }
    case 1: {
        size_t off = bt_chars_find(bt_chars_meta_content_chars, BT_META_SEP, cur, len, enc);
        if (off >= len)
            return consume_all(cur, len, pcur);
        ctx->state = 0;
        // Each part starts with no keyword bits set.
        ctx->mask &= ~(kMetaUrl | kMetaCharset);
        *pcur = cur + off + us;
        return -1;
    }
    case 2: {
        size_t off = skip_blanks();
        if (off >= len)
            return consume_all(cur, len, pcur);
        ctx->state = ch(cur + off, enc) == '=' ? 3 : 1;
        *pcur = cur + off + us;
        return -1;
    }
    case 3: {
        size_t off = skip_blanks();
        if (off >= len)
            return consume_all(cur, len, pcur);
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        *pcur = p + us;
        // An opening quote is noted and state 3 goes on after it, so the value's first letter is
        // still tested.
        if (c == '\'' || c == '"') {
            ctx->mask |= c == '"' ? kMetaDq : kMetaSq;
            return -1;
        }
        if (c == 'd' || c == 'D' || c == 'j' || c == 'J') {
            // A scheme is looked for only after the url keyword; otherwise the part is skipped.
            if (!(ctx->mask & kMetaUrl)) {
                ctx->state = 1;
                return -1;
            }
            return meta_scheme(ctx, p, end, pcur, enc);
        }
        if (c == 'u' || c == 'U') {
            // After the charset keyword, a match of bt_str_meta_content_utf7 marks the parent with
            // HB_CHARSET_UTF7. Either way the part is then skipped, except that a cut-off match
            // stays in state 3 and keeps p.
            ctx->state = 1;
            if (!(ctx->mask & kMetaCharset))
                return -1;
            int r = smatch(&bt_str_meta_content_utf7[enc], p, (size_t)(end - p), at_eof(ctx));
            if (r == M_MORE) {
                ctx->state = 3;
                *pcur = p;
                return 0;
            }
            if (r == M_YES) {
                if (ctx->parent)
                    ctx->parent->mask |= HB_CHARSET_UTF7;
                *pcur = p + bt_str_meta_content_utf7[enc].len;
            }
            return -1;
        }
        // Any other first letter of the value ends interest in this part.
        ctx->state = 1;
        ctx->mask &= ~(kMetaUrl | kMetaCharset);
        return -1;
    }
    case 4: {
        // q is the quote noted in state 3, or 0 for an unquoted URL.
        unsigned q = (ctx->mask & kMetaSq) ? '\'' : (ctx->mask & kMetaDq) ? '"' : 0;
        size_t off = len;
        if (q) {
            for (size_t i = 0; i < len; i += us)
                if (ch(cur + i, enc) == (int)q) {
                    off = i;
                    break;
                }
        }
        // Unquoted, the URL runs to the end of the content.
        bool found = off < len || (!q && at_eof(ctx));
        size_t consumed = off;
        // The URL is copied unchanged into the inner context, which runs the URI states in the
        // same encoding. It is passed as final once its end is in this buffer.
        int rc = feed_inner(ctx, pre_scan_copy, scan_uri_buf_for_active_content, cur, off, enc, enc, found ? 1u : 0u,
                            found, &consumed);
        if (rc > 0)
            return rc;
        *pcur = cur + std::min(consumed, off);
        if (!found)
            return 0;
        if (consumed < off)
            return 0;
        ctx->state = 1;
        return -1;
    }
    default: return consume_all(cur, len, pcur);
    }
}
