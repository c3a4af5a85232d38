// Script-language sniffer: JavaScript (a "var" declaration and a function
// definition with its brace) or VBScript (a "dim" declaration and a block
// construct) in the first bytes of a text file.
#include <stddef.h>
#include <stdint.h>

#include "bt_tables.h"
#include "bt_unit.h"
#include "scan_states.h"

namespace {

// States kept in ctx->state between calls. Each path that abandons a function header or an "end"
// check returns to JS_KEYWORD, which searches for the next keyword.
enum {
    JS_KEYWORD = 0,
    JS_SPACE_FUNCNAME = 1,
    JS_FUNCNAME = 2,
    JS_SPACE_PARENTHESIS = 3,
    JS_FUNCTION_ARGS = 4,
    JS_SPACE_BRACE = 5,
    VBS_END_BLOCK = 6,
};

// One reading position: the unconsumed data [cur, end) and the character size.
struct reader {
    scan_ctx *ctx;
    // Earliest byte that may be read before the current position; word_before never looks below
    // it.
    const uint8_t *lookbehind;
    // One past the last whole unit of this call's data, that is cur plus the rounded length.
    const uint8_t *end;
    // Where the caller resumes; every helper below writes it before returning.
    const uint8_t **pcur;
    int enc;
    size_t us;

    int byte_at(const uint8_t *p) const { return bt_byte_at(p, enc); }
    size_t avail(const uint8_t *p) const { return (size_t)(end - p); }
    // True when at least chars whole units remain from p; in UTF-16, has(p, 1) needs two bytes.
    bool has(const uint8_t *p, size_t chars) const { return avail(p) >= chars * us; }
    // Runs off the data: everything is consumed, more is needed.
    int need_more() const
    {
        *pcur = end;
        return 0;
    }
    // Stops without consuming p, so a partial match is retried from its start once more data
    // arrives.
    int wait_at(const uint8_t *p) const
    {
        *pcur = p;
        return 0;
    }
    // Consumes chars units from p and returns -1, so the call is repeated from *pcur in the
    // current state.
    int advance(const uint8_t *p, size_t chars) const
    {
        *pcur = p + chars * us;
        return -1;
    }
    // The character before p is available and a letter or digit.
    bool word_before(const uint8_t *p) const
    {
        // With no unit before p within reach, the keyword counts as starting a word.
        if (p - us < lookbehind)
            return false;
        int c = byte_at(p - us);
        return bt_is_ascii_letter(c) || (c >= '0' && c <= '9');
    }
};

bool is_blank(int c) { return c == '\t' || c == ' ' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_ident(int c) { return bt_is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$'; }

// A language is named only when both of its marks are in ctx->mask. JavaScript is tested first, so
// with all four marks set the result is 64.
int verdict(const scan_ctx *ctx)
{
    if ((ctx->mask & (SCAN_JS_VAR | SCAN_JS_FUNCTION)) == (SCAN_JS_VAR | SCAN_JS_FUNCTION))
        return SCAN_LANG_JAVASCRIPT;
    if ((ctx->mask & (SCAN_VBS_DIM | SCAN_VBS_BLOCK)) == (SCAN_VBS_DIM | SCAN_VBS_BLOCK))
        return SCAN_LANG_VBSCRIPT;
    return -1;
}

// "keyword" + blank at p. Returns 1 taken, 0 not taken (the reader has
// advanced), or -2 when more data is needed (position kept at p).
int keyword_blank(const reader &r, const bt_str *kw, const uint8_t *p, int *rc)
{
    int full = 0;
    // A match that stops only because the data ended (result 0 without full) waits at p, so a
    // keyword split across calls is not skipped.
    if (bt_str_match(kw, p, r.avail(p), &full) == 0 && !full) {
        *rc = r.wait_at(p);
        return -2;
    }
    // Example: in "avar x" at 'v', the 'a' before it is a letter, so only one unit is skipped.
    if (!full || r.word_before(p)) {
        *rc = r.advance(p, 1);
        return 0;
    }
    const uint8_t *after = p + kw->len;
    if (!r.has(after, 1)) {
        *rc = r.wait_at(p);
        return -2;
    }
    // Keyword bytes counted in units, plus the one following character: "dim" in 8-bit text is
    // 3/1+1 = 4 units. The keyword is skipped even when that character is not blank, and then 0 is
    // returned.
    size_t chars = kw->len / r.us + 1;
    *rc = r.advance(p, chars);
    return is_blank(r.byte_at(after)) ? 1 : 0;
}

int js_keyword(const reader &r, const uint8_t *cur)
{
    scan_ctx *ctx = r.ctx;
    // Jumps to the next character flagged as a possible keyword start; when there is none, all the
    // data is consumed.
    size_t off = bt_chars_find(bt_chars_js_chars, BT_JS_KEY_START, cur, r.avail(cur), r.enc);
    if (off >= r.avail(cur))
        return r.need_more();
    const uint8_t *p = cur + off;
    int c = r.byte_at(p);
    int rc = -1;
    switch (c) {
    case 'd':
    case 'D':
        // Each mark is set at most once. Once it is present, its keyword is stepped over one unit
        // at a time.
        if (ctx->mask & SCAN_VBS_DIM)
            return r.advance(p, 1);
        if (keyword_blank(r, &bt_str_vbs_dim[r.enc], p, &rc) == 1) {
            ctx->mask |= SCAN_VBS_DIM;
            int v = verdict(ctx);
            if (v == SCAN_LANG_VBSCRIPT)
                return v;
        }
        return rc;
    case 'e':
    case 'E':
        if (ctx->mask & SCAN_VBS_BLOCK)
            return r.advance(p, 1);
        // "end" plus a blank hands the following word to VBS_END_BLOCK.
        if (keyword_blank(r, &bt_str_vbs_end[r.enc], p, &rc) == 1)
            ctx->state = VBS_END_BLOCK;
        return rc;
    // Only a lowercase v is dispatched for var, while d, e and f take both cases.
    case 'v':
        if (ctx->mask & SCAN_JS_VAR)
            return r.advance(p, 1);
        if (keyword_blank(r, &bt_str_js_var[r.enc], p, &rc) == 1) {
            ctx->mask |= SCAN_JS_VAR;
            int v = verdict(ctx);
            if (v == SCAN_LANG_JAVASCRIPT)
                return v;
        }
        return rc;
    case 'f':
    case 'F': {
        if (ctx->mask & SCAN_JS_FUNCTION)
            return r.advance(p, 1);
        const bt_str *kw = &bt_str_js_function[r.enc];
        int full = 0;
        if (bt_str_match(kw, p, r.avail(p), &full) == 0 && !full)
            return r.wait_at(p);
        if (!full || r.word_before(p))
            return r.advance(p, 1);
        const uint8_t *after = p + kw->len;
        if (!r.has(after, 1))
            return r.wait_at(p);
        int n = r.byte_at(after);
        // "function(" goes straight to the arguments and a blank leads to the name. Anything else
        // leaves the state at JS_KEYWORD. In all three cases the keyword and that character are
        // consumed.
        if (n == '(')
            ctx->state = JS_FUNCTION_ARGS;
        else if (is_blank(n))
            ctx->state = JS_SPACE_FUNCNAME;
        return r.advance(p, kw->len / r.us + 1);
    }
    default: return r.advance(p, 1);
    }
}

int vbs_end_block(const reader &r, const uint8_t *cur)
{
    scan_ctx *ctx = r.ctx;
    const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_BLANK, cur, r.avail(cur), r.enc);
    if (!r.has(p, 1))
        return r.need_more();
    const bt_str *e = nullptr;
    // The last argument tells the matcher whether the context's EOF bit is set.
    int m = bt_gstrs_match(&bt_gstrs_vbs_tags[r.enc], p, r.avail(p), (ctx->mask & SCAN_BIT(SCAN_BIT_EOF)) != 0, &e);
    if (!e) {
        if (m == 0)
            return r.wait_at(p);
        ctx->state = JS_KEYWORD;
        return r.advance(p, 1);
    }
    const uint8_t *after = p + e->len;
    if (!r.has(after, 1))
        return r.wait_at(p);
    ctx->state = JS_KEYWORD;
    *r.pcur = after;
    if (is_blank(r.byte_at(after))) {
        ctx->mask |= SCAN_VBS_BLOCK;
        int v = verdict(ctx);
        if (v == SCAN_LANG_VBSCRIPT)
            return v;
    }
    return -1;
}

} // namespace

int scan_script_language_buf(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                             const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    // Drops a trailing partial unit, so every read below sees whole characters.
    len = bt_round_len(len, enc);
    reader r {ctx, lookbehind, cur + len, pcur, enc, bt_unit_size(enc)};
    switch (ctx->state) {
    case JS_KEYWORD: return js_keyword(r, cur);
    case JS_SPACE_FUNCNAME: {
        const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_BLANK | BT_JS_EOL, cur, len, enc);
        if (!r.has(p, 1))
            return r.need_more();
        int c = r.byte_at(p);
        // The first character of a name is consumed here, so JS_FUNCNAME starts on the rest of it.
        ctx->state = c == '(' ? JS_FUNCTION_ARGS : is_ident(c) ? JS_FUNCNAME : JS_KEYWORD;
        return r.advance(p, 1);
    }
    case JS_FUNCNAME: {
        const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_IDENT, cur, len, enc);
        if (!r.has(p, 1))
            return r.need_more();
        int c = r.byte_at(p);
        // At the end of the name, ( goes to the arguments and a blank (line ends included) goes to
        // the wait for (. Anything else abandons the header.
        ctx->state = c == '(' ? JS_FUNCTION_ARGS : is_blank(c) ? JS_SPACE_PARENTHESIS : JS_KEYWORD;
        return r.advance(p, 1);
    }
    case JS_SPACE_PARENTHESIS: {
        const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_BLANK | BT_JS_EOL, cur, len, enc);
        if (!r.has(p, 1))
            return r.need_more();
        ctx->state = r.byte_at(p) == '(' ? JS_FUNCTION_ARGS : JS_KEYWORD;
        return r.advance(p, 1);
    }
    case JS_FUNCTION_ARGS: {
        // Skips what the table flags as identifier, blank or line end. Then ) ends the list, a
        // comma keeps the state, and any other character abandons the header.
        const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_IDENT | BT_JS_BLANK | BT_JS_EOL, cur, len, enc);
        if (!r.has(p, 1))
            return r.need_more();
        int c = r.byte_at(p);
        if (c == ')')
            ctx->state = JS_SPACE_BRACE;
        else if (c != ',')
            ctx->state = JS_KEYWORD;
        return r.advance(p, 1);
    }
    case JS_SPACE_BRACE: {
        // Only blanks are skipped, not line ends, so a header followed by a line break can be told
        // from one followed by {.
        const uint8_t *p = cur + bt_chars_skip(bt_chars_js_chars, BT_JS_BLANK, cur, len, enc);
        if (!r.has(p, 1))
            return r.need_more();
        int c = r.byte_at(p);
        if (c == '{') {
            ctx->state = JS_KEYWORD;
            // The -1 from advance is dropped: *pcur is already set, and the result is the verdict
            // or -1.
            r.advance(p, 1);
            ctx->mask |= SCAN_JS_FUNCTION;
            int v = verdict(ctx);
            return v == SCAN_LANG_JAVASCRIPT ? v : -1;
        }
        // A function header that ends its line sets the VBScript block mark instead of the
        // JavaScript one.
        if (c == '\r' || c == '\n') {
            r.advance(p, 1);
            ctx->mask |= SCAN_VBS_BLOCK;
            int v = verdict(ctx);
            return v == SCAN_LANG_VBSCRIPT ? v : -1;
        }
        ctx->state = JS_KEYWORD;
        return r.advance(p, 1);
    }
    case VBS_END_BLOCK: return vbs_end_block(r, cur);
    // An unknown state consumes all the data without a verdict.
    default: return r.need_more();
    }
}
