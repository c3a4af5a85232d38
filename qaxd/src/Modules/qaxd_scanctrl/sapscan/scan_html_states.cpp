// The HTML state machine of text and binary scans: data, tag name, attribute
// names and values, comments, conditional comments, raw text; the seeding of
// the IE-mode child; the XSLT step; the small machine for XSL constructor
// names and meta charsets.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "bt_decode.h"
#include "qaxd_log.h"
#include "scan_decoders.h"
#include "scan_frame.h"
#include "scan_html_internal.h"
#include "scan_states.h"

using namespace sapscan_html;

namespace {

// Tag bits, cleared whenever a tag ends. The back-quote bit goes with them:
// left set, it would make a back quote end every later value.
const uint64_t kTagBits = HB_VALUE_SQ | HB_VALUE_DQ | HB_ELEM_IFRAME | HB_ELEM_XML_STYLESHEET | HB_ATTR_SRCDOC |
                          HB_ATTR_URL | HB_ELEM_XSL_ELEMENT | HB_ELEM_XSL_ATTRIBUTE | HB_ATTR_XSL_NAME | HB_ELEM_META |
                          HB_ATTR_CONTENT | HB_ATTR_STYLE | HB_ELEM_STYLE | HB_ATTR_META_CHARSET | HB_COLLECT_URL |
                          HB_VALUE_BQ;
// Bits cleared when one attribute ends (end_of_attr). The element bits stay set, so later
// attributes of the same tag still see HB_ELEM_IFRAME, HB_ELEM_META and the rest. The quote bits
// are included so the next value starts unquoted.
const uint64_t kAttrBits = HB_VALUE_SQ | HB_VALUE_DQ | HB_VALUE_BQ | HB_ATTR_SRCDOC | HB_ATTR_URL | HB_ATTR_XSL_NAME |
                           HB_ATTR_CONTENT | HB_ATTR_STYLE | HB_ATTR_META_CHARSET | HB_COLLECT_URL;
// Content bits of an XSL attribute constructor. end_of_tag sets HB_CONTENT_SCAN for xsl:attribute,
// and the name value's inner reading adds HTML or URI. The data state feeds the text to an inner
// context while they are set and clears them at the next "<".
const uint64_t kContentBits = HB_CONTENT_HTML | HB_CONTENT_URI | HB_CONTENT_SCAN;
// Attributes whose value is read by an inner context. scan_html_attr_equal_space makes a new inner
// context only when one of these bits is set.
const uint64_t kInterest =
    HB_ATTR_SRCDOC | HB_ATTR_URL | HB_ATTR_XSL_NAME | HB_ATTR_CONTENT | HB_ATTR_STYLE | HB_ATTR_META_CHARSET;

// A positive decision that stays inside scan_html_pcdata, which answers it by clearing
// HB_PCDATA_COMMENT and returning -1.
const int kPcdataCommentEnd = 46; // decision of the raw-text state: "-->" while in "<!--"

// Character at p in the scan encoding, as bt_byte_at gives it.
inline int ch(const uint8_t *p, int enc) { return bt_byte_at(p, enc); }

inline bool in_class(const uint8_t *p, int enc, unsigned bits)
{
    // A negative value from ch is in no class, so the class table is only indexed with values of 0
    // and above.
    int c = ch(p, enc);
    return c >= 0 && (bt_chars_html_chars[c] & bits);
}

// A blank, "/", "=", ">", VT or NUL: the end of an attribute name.
inline bool name_end(const uint8_t *p, int enc)
{
    // name_end is checked after a keyword match, so a longer name that merely starts with a
    // keyword is not taken for it.
    return in_class(p, enc, BT_HTML_BLANK | BT_HTML_SLASH | BT_HTML_EQUAL | BT_HTML_GT | BT_HTML_NUL_VT);
}

// NUL and VT are the characters whose handling differs between readings. Outside a speculative
// reading and without an IE-mode child they mostly raise the -3 request.
inline bool is_nul_vt(int c) { return c == 0 || c == '\v'; }

// Offset of the first "<" in n bytes, or n when there is none, so callers test off < n. In 8-bit
// the search uses memchr; other encodings go through the class table with unit stepping.
size_t find_lt(const uint8_t *p, size_t n, int enc)
{
    if (enc == BT_ENC_8BIT) {
        const void *r = memchr(p, '<', n);
        return r ? (size_t)((const uint8_t *)r - p) : n;
    }
    return bt_chars_find(bt_chars_html_chars, BT_HTML_LT, p, n, enc);
}

// Elements whose raw text may fork an ignored-block reading (-9) in scan_html_pcdata, and whose
// start tags are only recorded in block_elem_id inside such a reading.
bool is_ignored_block_elem(uint32_t id) { return id == BT_ID_IFRAME || id == BT_ID_NOFRAMES || id == BT_ID_NOSCRIPT; }

// Open-child bit of the kind a fork request asks for (none for -4, -5).
int open_bit_of_request(int rc)
{
    // A fork request is the negated child kind, so -rc selects the kind. Kinds without an
    // open-child bit give -1, and the caller then sets no bit.
    switch (-rc) {
    case SCAN_KIND_SERVER_SCRIPT: return SCAN_BIT_OPEN_SERVER_SCRIPT;
    case SCAN_KIND_IE_MODE: return SCAN_BIT_OPEN_IE_MODE;
    case SCAN_KIND_OPEN_COMMENT: return SCAN_BIT_OPEN_COMMENT;
    case SCAN_KIND_UTF7: return SCAN_BIT_OPEN_UTF7;
    case SCAN_KIND_PCDATA_COMMENT: return SCAN_BIT_OPEN_PCDATA_COMMENT;
    case SCAN_KIND_IGNORED_BLOCK: return SCAN_BIT_OPEN_IGNORED_BLOCK;
    case SCAN_KIND_OPEN_QUOTE: return SCAN_BIT_OPEN_QUOTE;
    default: return -1;
    }
}

// Fork requests are carried out only for contexts that run under
// scan_bin_buf_for_active_content: the root and the forked children.
bool forks_taken(const scan_ctx *ctx) { return ctx->root == ctx || ctx->kind >= SCAN_KIND_SERVER_SCRIPT; }

// Marks only the first child of that kind in list order. Children are linked at the head, so this
// is the one most recently linked. The framework later destroys it as stuck.
void set_stuck_on_first_child(scan_ctx *ctx, int kind)
{
    for (scan_child *n = ctx->children; n; n = n->next) {
        if (n->ctx->kind == kind) {
            n->ctx->mask |= kStuck;
            return;
        }
    }
}

// Passes over the whole chunk and reports 0, so the framework keeps nothing of it and calls again
// with new bytes.
int consume_all(const uint8_t *cur, size_t len, const uint8_t **pcur)
{
    *pcur = cur + len;
    return 0;
}

// End of tag (after ">" was passed).
int end_of_tag(scan_ctx *ctx, const uint8_t *p, const uint8_t **pcur)
{
    *pcur = p;
    // The mask is saved before the tag bits are cleared so that the element bits can still choose
    // the next state. For style, the raw-text state gets a fresh inner context for CSS. For other
    // raw-text elements, state 9 runs without one. For xsl:attribute, the data state runs with
    // HB_CONTENT_SCAN and a new inner context. Otherwise the data state resumes. HB_ELEM_PCDATA is
    // not among the tag bits, so it survives the clear.
    uint64_t m = ctx->mask;
    ctx->mask &= ~kTagBits;
    if (m & HB_ELEM_STYLE) {
        ctx->state = 9;
        new_inner(ctx);
    } else if (m & HB_ELEM_PCDATA) {
        ctx->state = 9;
        free_inner(ctx);
    } else if (m & HB_ELEM_XSL_ATTRIBUTE) {
        ctx->state = 0;
        ctx->mask |= HB_CONTENT_SCAN;
        new_inner(ctx);
    } else {
        ctx->state = 0;
        free_inner(ctx);
    }
    return -1;
}

// Back to state 2, between attributes. The value's inner reading is dropped, so a result still
// pending in it is not seen again.
int end_of_attr(scan_ctx *ctx, const uint8_t *p, const uint8_t **pcur)
{
    *pcur = p;
    ctx->mask &= ~kAttrBits;
    ctx->state = 2;
    free_inner(ctx);
    return -1;
}

// State 2 reads the rest of the start tag first. end_of_tag then moves to raw text (state 9)
// because HB_ELEM_PCDATA is set. elem_id is kept so scan_html_pcdata can recognise the matching
// end tag.
void raw_text_element(scan_ctx *ctx, uint32_t id)
{
    ctx->state = 2;
    ctx->mask |= HB_ELEM_PCDATA;
    if (id == BT_ID_IFRAME)
        ctx->mask |= HB_ELEM_IFRAME;
    if (id == BT_ID_STYLE)
        ctx->mask |= HB_ELEM_STYLE;
    ctx->elem_id = id;
}

// ---------------------------------------------------------------------------
// XSLT step

int scan_html_xslt(scan_ctx *ctx, int enc)
{
    // The collected bytes are the xml-stylesheet reference gathered through HB_COLLECT_URL.
    // Without them there is nothing to transform. Only encoding values 0 to 2 are handled.
    if (!ctx->collect || ctx->collect_len == 0)
        return 0;
    if (enc < 0 || enc > 2)
        return 0;
    std::string ref;
    // 8-bit bytes are copied as they are. Other encodings are converted to 8-bit into a buffer of
    // the collected size. out starts at that size, receives the count written, and the string is
    // cut to it.
    if (enc == BT_ENC_8BIT) {
        ref.assign((const char *)ctx->collect, ctx->collect_len);
    } else {
        ref.resize(ctx->collect_len);
        size_t out = ref.size();
        bt_convert(ctx->collect, ctx->collect_len, enc, (uint8_t *)&ref[0], &out, BT_ENC_8BIT);
        ref.resize(out);
    }
    // Cuts the reference at its first zero byte.
    ref.resize(strnlen(ref.c_str(), ref.size()));
    const char *name = ctx->root ? ctx->root->name : nullptr;
    // "#" names the document itself, so the root's file name stands in as the style sheet
    // reference. For example, href="#" in a scan of page.xml gives ref "page.xml".
    if (ref == "#") {
        if (!name)
            return 0;
        ref = name;
    }
    // No transform runs without a root name, or with an empty reference or one that is still "#".
    if (!name || ref == "#" || ref.empty())
        return 0;
    QAXD_LOG(QAXD_LOG_NOTICE, "scan_html_xslt(%s,%s) doing", name, ref.c_str());
    // The output is scanned by a context made as a child of ctx, so it counts toward the tree's
    // SCAN_MAX_CTX. When the tree is full, the step finds nothing. The verdict is read from that
    // context's XSLT-matched bit only when xslt_transform returns 0, and the context is freed
    // before returning.
    scan_ctx *out_ctx = scan_new_ctx(ctx, SCAN_CHILD_BUF, 0);
    if (!out_ctx)
        return 0;
    scan_xslt_arg arg {out_ctx, enc};
    int found = 0;
    if (xslt_transform((const uint8_t *)name, strlen(name), (const uint8_t *)ref.data(), ref.size(), &arg,
                       scan_html_xslt_result, scan_html_xslt_result_final) == 0)
        found = (out_ctx->mask & SCAN_BIT(SCAN_BIT_XSLT_MATCHED)) ? 1 : 0;
    scan_free_ctx(out_ctx);
    QAXD_LOG(QAXD_LOG_NOTICE, "scan_html_xslt(%s,%s) done = %d", name, ref.c_str(), found);
    return found;
}

// ---------------------------------------------------------------------------
// State 0: data

// Result of one step of state 0: a "<" that starts nothing was passed over
// and the step may run again at once.
const int kDataAgain = -1000;

// One step of the data state. It returns a fork request (-2 to -10), -1 after progress, 0 to wait
// for more bytes, kDataAgain for a skipped "<", or a positive finding.
int scan_html_data_step(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    size_t us = bt_unit_size(enc);
    const uint8_t *end = cur + len;
    uint64_t m = ctx->mask;

    // A meta charset naming UTF-7 was seen (HB_CHARSET_UTF7), but no UTF-7 reading is open or
    // running. The root, or a speculative child at depth 1, then asks for the UTF-7 fork (-7)
    // without consuming anything.
    if ((m & HB_CHARSET_UTF7) && !(m & (SCAN_BIT(SCAN_BIT_UTF7_STREAM) | SCAN_BIT(SCAN_BIT_OPEN_UTF7))) &&
        (ctx->depth == 0 || (speculative(ctx) && ctx->depth == 1))) {
        *pcur = cur;
        return -7;
    }

    size_t off = find_lt(cur, len, enc);
    bool found = off < len;

    // Text of an XSL attribute constructor that makes HTML or a URL.
    if ((m & HB_CONTENT_SCAN) && (m & (HB_CONTENT_HTML | HB_CONTENT_URI))) {
        // Text of an XSL constructor up to the "<" (or the whole chunk) goes to the inner context
        // with the HTML or URI state. It is final only when a "<" closes it.
        size_t consumed = 0;
        int rc;
        if (m & HB_CONTENT_HTML)
            rc = feed_inner(ctx, pre_scan_html_decode, scan_html_buf_for_active_content, cur, off, enc, enc,
                            found ? 1u : 0u, found, &consumed);
        else
            rc = feed_inner(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content, cur, off, enc, enc,
                            found ? 3u : 2u, found, &consumed);
        if (rc > 0)
            return rc;
        // No "<" yet: the position stops where the inner reading stopped, so bytes it did not take
        // are offered again with the next chunk.
        if (!found) {
            *pcur = consumed < off ? cur + consumed : end;
            return 0;
        }
    } else if (!found) {
        return consume_all(cur, len, pcur);
    }

    // At a "<" the inner reading of the preceding text has ended, so it is released before the tag
    // is examined.
    free_inner(ctx);
    const uint8_t *lt = cur + off;
    *pcur = lt;
    size_t n = (size_t)(end - lt);

    // The root asks for the server-script fork (-2) at every "<" until that child is open. When
    // the tree refuses it, fork_scan_right_ctx sets the open bit in its place and the request
    // stops.
    if (ctx->depth == 0 && !(ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_SERVER_SCRIPT)))
        return -2;

    const bt_str *e = nullptr;
    // M_MORE means the bytes so far could still become a keyword. The step waits with *pcur at the
    // "<" unless end of input is flagged, in which case gmatch decides.
    int mr = gmatch(&bt_gstrs_html_script_tags[enc], lt, n, at_eof(ctx), &e);
    if (mr == M_MORE)
        return 0;
    // The comment and conditional-comment ids, from BT_ID_COMMENT to BT_ID_COND_ENDIF, are taken
    // as matched. Every other tag name counts only when a blank, "/" or ">" follows it.
    if (e && !(e->id >= BT_ID_COMMENT && e->id <= BT_ID_COND_ENDIF)) {
        if (e->len + us > n)
            return 0; // the character after the name is not here yet
        const uint8_t *after = lt + e->len;
        int c = ch(after, enc);
        if (in_class(after, enc, BT_HTML_BLANK | BT_HTML_SLASH | BT_HTML_GT)) {
            // taken
        } else if (is_nul_vt(c)) {
            if (!speculative(ctx)) {
                if (!ie_open(ctx))
                    return -3;
                e = nullptr;
            }
        } else {
            e = nullptr;
        }
    }

    // A "<" ends XSL constructor text, so the XSLT step runs once and the content bits are
    // cleared. A match there is a finding (1).
    if (ctx->mask & kContentBits) {
        int x = scan_html_xslt(ctx, enc);
        ctx->mask &= ~kContentBits;
        if (x)
            return 1;
    }

    // No keyword: the character after "<" decides. The step waits when that character is not in
    // this chunk.
    if (!e) {
        if (lt + us >= end)
            return 0;
        int c = ch(lt + us, enc);
        // A speculative reading never raises requests here. A letter, "/", "!" or "?" starts a tag
        // name, anything else stays in data, and one unit is passed either way.
        if (speculative(ctx)) {
            if (bt_is_ascii_letter(c) || c == '/' || c == '!' || c == '?')
                ctx->state = 1;
            *pcur = lt + us;
            return -1;
        }
        // For example, "<<" or "< " starts no tag. Only the "<" is passed, and the next "<" is
        // examined by the loop in scan_html_data. With a UTF-7 charset or content bits set, -1 is
        // returned instead, so the loop stops there.
        if (c == '<' || (c != 0 && c != '/' && c != '!' && c != '?' && !bt_is_ascii_letter(c))) {
            // A "<" that starts nothing: read on in this call, so a run of them
            // does not cost a pass of the framework (and of every child) each.
            *pcur = lt + us;
            return (ctx->mask & (HB_CHARSET_UTF7 | kContentBits)) ? -1 : kDataAgain;
        }
        // "<" followed by NUL needs the IE-mode child. With that child open, the "<" is passed
        // over.
        if (c == 0) {
            if (!ie_open(ctx))
                return -3;
            *pcur = lt + us;
            return -1;
        }
        // "</" followed by a letter is an end tag name (state 1). "</" followed by anything else
        // is read to ">" as a comment (state 8), which first needs the IE-mode child. The step
        // waits when the third character is not in this chunk.
        if (c == '/') {
            if (lt + 2 * us >= end)
                return 0;
            if (bt_is_ascii_letter(ch(lt + 2 * us, enc))) {
                ctx->state = 1;
                *pcur = lt + us;
                return -1;
            }
            if (!ie_open(ctx))
                return -3;
            ctx->state = 8;
            *pcur = lt + us;
            return -1;
        }
        // "<!" or "<?" that matched no keyword is read to the next ">" as a comment, which needs
        // the IE-mode child.
        if (c == '!' || c == '?') {
            if (!ie_open(ctx))
                return -3;
            ctx->state = 8;
            *pcur = lt + us;
            return -1;
        }
        if (bt_is_ascii_letter(c))
            ctx->state = 1;
        *pcur = lt + us;
        return -1;
    }

    // The ignored-block bit marks a reading forked for an iframe, noframes or noscript block. In
    // such a reading, elements that count as findings elsewhere are only parsed.
    const uint8_t *past = lt + e->len;
    bool ignored = (ctx->mask & SCAN_BIT(SCAN_BIT_IGNORED_BLOCK)) != 0;
    switch (e->id) {
    // A script element outside an ignored block is a finding (1). Inside one, it is parsed as raw
    // text so its end tag is found.
    case BT_ID_SCRIPT:
        if (!ignored) {
            ctx->elem_id = BT_ID_SCRIPT;
            return 1;
        }
        *pcur = past;
        raw_text_element(ctx, BT_ID_SCRIPT);
        return -1;
    // The xml-stylesheet instruction is read like a tag. The element bit lets a URL attribute
    // start collecting its reference for scan_html_xslt.
    case BT_ID_XML_STYLESHEET:
        ctx->state = 2;
        ctx->mask |= HB_ELEM_XML_STYLESHEET;
        *pcur = past;
        return -1;
    // In an open-comment reading, "<!--" is read from the "!" as a one-line comment up to ">".
    // Elsewhere, the root or a speculative depth-1 child without an open-comment child asks for
    // that fork (-6) with *pcur still at the "<". Otherwise the long comment state starts past the
    // keyword.
    case BT_ID_COMMENT:
        if (ctx->kind == SCAN_KIND_OPEN_COMMENT) {
            ctx->state = 8;
            *pcur = lt + us;
            return -1;
        }
        if (!(ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_COMMENT)) &&
            (ctx->depth == 0 || (speculative(ctx) && ctx->depth == 1)))
            return -6;
        ctx->state = 7;
        *pcur = past;
        return -1;
    // A non-speculative reading needs the IE-mode child and then reads the conditional as a
    // comment. A speculative reading enters the comment state and asks for fork -4.
    case BT_ID_COND_IF:
        if (!speculative(ctx)) {
            if (!ie_open(ctx))
                return -3;
            ctx->state = 7;
            *pcur = past;
            return -1;
        }
        ctx->state = 7;
        *pcur = past;
        return -4;
    // The revealed conditional is read to ">" in a non-speculative reading, which needs the
    // IE-mode child. A speculative reading continues as a tag name and asks for fork -5.
    case BT_ID_COND_REVEAL_IF:
        if (!speculative(ctx)) {
            if (!ie_open(ctx))
                return -3;
            ctx->state = 8;
            *pcur = past;
            return -1;
        }
        ctx->state = 1;
        *pcur = past;
        return -5;
    case BT_ID_COND_ENDIF:
        ctx->state = 0;
        *pcur = past;
        return -1;
    // Inside an ignored-block reading, these start tags are only parsed for attributes. The first
    // one is kept in block_elem_id, where 0 means none open. Outside such a reading they are
    // raw-text elements.
    case BT_ID_IFRAME:
    case BT_ID_NOFRAMES:
    case BT_ID_NOSCRIPT:
        *pcur = past;
        if (ignored) {
            ctx->state = 2;
            if (ctx->block_elem_id == 0)
                ctx->block_elem_id = e->id;
            return -1;
        }
        raw_text_element(ctx, e->id);
        return -1;
    // Attributes of xsl:element and xsl:attribute are read with the element bit set, so their name
    // attribute is handed to scan_attr_value_buf_for_active_content.
    case BT_ID_XSL_ELEMENT:
        ctx->state = 2;
        ctx->mask |= HB_ELEM_XSL_ELEMENT;
        *pcur = past;
        return -1;
    case BT_ID_XSL_ATTRIBUTE:
        ctx->state = 2;
        ctx->mask |= HB_ELEM_XSL_ATTRIBUTE;
        *pcur = past;
        return -1;
    case BT_ID_TITLE:
    case BT_ID_STYLE:
    case BT_ID_TEXTAREA:
        *pcur = past;
        raw_text_element(ctx, e->id);
        return -1;
    case BT_ID_META:
        ctx->state = 2;
        ctx->mask |= HB_ELEM_META;
        *pcur = past;
        return -1;
    // An end tag clears block_elem_id only when it closes the block element recorded there.
    case BT_ID_IFRAME_END:
    case BT_ID_NOFRAMES_END:
    case BT_ID_NOSCRIPT_END: {
        uint32_t open = e->id == BT_ID_IFRAME_END     ? BT_ID_IFRAME
                        : e->id == BT_ID_NOFRAMES_END ? BT_ID_NOFRAMES
                                                      : BT_ID_NOSCRIPT;
        if (ctx->block_elem_id == open)
            ctx->block_elem_id = 0;
        ctx->state = 2;
        *pcur = past;
        return -1;
    }
    // The rest of these XSL tags is read as a tag name up to ">".
    case BT_ID_XSL_ATTRIBUTE_END:
    case BT_ID_XSL_VALUE_OF:
    case BT_ID_XSL_TEXT:
        ctx->state = 1;
        *pcur = past;
        return -1;
    // Any other table entry is a finding, and its id is returned as the result. In an ignored
    // block it is only parsed as a tag.
    default: // applet, object, embed and anything else the table holds
        if (!ignored)
            return e->id;
        ctx->state = 1;
        *pcur = past;
        return -1;
    }
}

// State 0 runs its steps in one call over a run of "<" that start nothing, so
// such a run does not cost a pass of the framework (and of every child) each.
int scan_html_data(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                   int enc)
{
    // Runs steps while they report a skipped "<", continuing from where the last one stopped. When
    // the chunk is used up, the result is -1.
    const uint8_t *end = cur + len;
    for (;;) {
        int rc = scan_html_data_step(ctx, lookbehind, cur, (size_t)(end - cur), pcur, enc);
        if (rc != kDataAgain)
            return rc;
        cur = *pcur;
        if (cur >= end)
            return -1;
    }
}

// ---------------------------------------------------------------------------
// States 1 to 5: tag name, attributes

int scan_html_tag_name(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    // The tag name is passed up to ">", a blank, "/", NUL or VT. ">" ends the tag, and a blank or
    // "/" leads to the attributes. NUL or VT moves a speculative reading to the attributes, asks
    // for the IE-mode fork with *pcur at that character, or, with that child open, is passed as
    // part of the name.
    size_t us = bt_unit_size(enc);
    size_t off =
        bt_chars_find(bt_chars_html_chars, BT_HTML_GT | BT_HTML_BLANK | BT_HTML_SLASH | BT_HTML_NUL_VT, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    int c = ch(p, enc);
    if (c == '>')
        return end_of_tag(ctx, p + us, pcur);
    if (is_nul_vt(c)) {
        if (speculative(ctx)) {
            ctx->state = 2;
        } else if (!ie_open(ctx)) {
            *pcur = p;
            return -3;
        }
        *pcur = p + us;
        return -1;
    }
    ctx->state = 2;
    *pcur = p + us;
    return -1;
}

// Between attributes: blanks and "/" are skipped, and in a speculative reading NUL and VT too. A
// "=" with no name before it starts a value in a speculative reading. Otherwise it needs the
// IE-mode child and is read as a name.
int scan_html_elem(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    size_t us = bt_unit_size(enc);
    const uint8_t *end = cur + len;
    unsigned skip = BT_HTML_BLANK | BT_HTML_SLASH | (speculative(ctx) ? (unsigned)BT_HTML_NUL_VT : 0u);
    size_t off = bt_chars_skip(bt_chars_html_chars, skip, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    *pcur = p;
    int c = ch(p, enc);
    if (c == '=') {
        if (speculative(ctx)) {
            ctx->state = 5;
        } else {
            if (!ie_open(ctx))
                return -3;
            ctx->state = 3;
        }
        *pcur = p + us;
        return -1;
    }
    if (c == '>')
        return end_of_tag(ctx, p + us, pcur);
    // Names beginning with "o" or "O" are matched against the event-handler table. For example,
    // "onload=" is followed by "=", a name end, so BT_ID_EVENT is returned as a finding. "onloadx"
    // is not a name end, so one unit is passed and the rest is read as a plain name.
    bool final = at_eof(ctx);
    const bt_str *e = nullptr;
    if (c == 'o' || c == 'O') {
        int r = gmatch(&bt_gstrs_html_event_tags[enc], p, (size_t)(end - p), final, &e);
        if (r == M_MORE)
            return 0;
        ctx->state = 3;
        if (r == M_NO) {
            *pcur = p + us;
            return -1;
        }
        // The matched name's next character is not here. The state returns to 2 with *pcur at the
        // name, so the whole match runs again when more bytes arrive.
        if (p + e->len + us > end) {
            ctx->state = 2;
            return 0;
        }
        if (name_end(p + e->len, enc)) {
            *pcur = p + e->len;
            return BT_ID_EVENT;
        }
        *pcur = p + us;
        return -1;
    }
    if (is_nul_vt(c) && !speculative(ctx) && !ie_open(ctx))
        return -3;
    // Other names go through the attribute table. A name not in it is passed in state 3.
    int r = gmatch(&bt_gstrs_html_attr_tags[enc], p, (size_t)(end - p), final, &e);
    if (r == M_MORE)
        return 0;
    if (r == M_NO) {
        ctx->state = 3;
        *pcur = p + us;
        return -1;
    }
    if (p + e->len + us > end)
        return 0;
    ctx->state = 3;
    if (!name_end(p + e->len, enc)) {
        *pcur = p + us;
        return -1;
    }
    *pcur = p + e->len;
    // The mask from before this match decides. srcdoc counts only on an iframe and charset only on
    // a meta element. A URL attribute collects only on xml-stylesheet while nothing has been
    // collected yet, so the first such attribute supplies the reference.
    uint64_t m = ctx->mask;
    switch (e->id) {
    case BT_ID_SRCDOC:
        if (m & HB_ELEM_IFRAME)
            ctx->mask |= HB_ATTR_SRCDOC;
        break;
    case BT_ID_URL_ATTR:
        ctx->mask |= HB_ATTR_URL;
        if ((m & HB_ELEM_XML_STYLESHEET) && ctx->collect_len == 0)
            ctx->mask |= HB_COLLECT_URL;
        break;
    case BT_ID_NAME:
        if (m & (HB_ELEM_XSL_ELEMENT | HB_ELEM_XSL_ATTRIBUTE))
            ctx->mask |= HB_ATTR_XSL_NAME;
        break;
    case BT_ID_CONTENT: ctx->mask |= HB_ATTR_CONTENT; break;
    case BT_ID_STYLE_ATTR: ctx->mask |= HB_ATTR_STYLE; break;
    case BT_ID_CHARSET:
        if (m & HB_ELEM_META)
            ctx->mask |= HB_ATTR_META_CHARSET;
        break;
    default: break;
    }
    return -1;
}

// Reads the rest of an attribute name. "=" starts the value, and "/" ends the attribute. A blank
// leads to state 4, which looks for a "=" after blanks. NUL and VT follow the same rule as in the
// tag name.
int scan_html_attr_name(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    size_t us = bt_unit_size(enc);
    size_t off =
        bt_chars_find(bt_chars_html_chars, BT_HTML_GT | BT_HTML_BLANK | BT_HTML_EQUAL | BT_HTML_SLASH | BT_HTML_NUL_VT,
                      cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    int c = ch(p, enc);
    *pcur = p + us;
    if (c == '=') {
        ctx->state = 5;
        return -1;
    }
    if (c == '>')
        return end_of_tag(ctx, p + us, pcur);
    if (c == '/')
        return end_of_attr(ctx, p + us, pcur);
    if (is_nul_vt(c)) {
        if (speculative(ctx)) {
            ctx->state = 4;
        } else if (!ie_open(ctx)) {
            *pcur = p;
            return -3;
        }
        return -1;
    }
    ctx->state = 4;
    return -1;
}

// After a name and blanks, any character other than "=", ">", "/" or a refused NUL or VT starts
// the next attribute. end_of_attr is given p itself, so state 2 reads that character again.
int scan_html_attr_space_equal(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur,
                               int enc)
{
    size_t us = bt_unit_size(enc);
    unsigned skip = BT_HTML_BLANK | (speculative(ctx) ? (unsigned)BT_HTML_NUL_VT : 0u);
    size_t off = bt_chars_skip(bt_chars_html_chars, skip, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    int c = ch(p, enc);
    *pcur = p;
    if (c == '=') {
        ctx->state = 5;
        *pcur = p + us;
        return -1;
    }
    if (c == '>')
        return end_of_tag(ctx, p + us, pcur);
    if (c == '/')
        return end_of_attr(ctx, p + us, pcur);
    if (is_nul_vt(c) && !speculative(ctx) && !ie_open(ctx))
        return -3;
    return end_of_attr(ctx, p, pcur);
}

// After "=", blanks are skipped. quote_rc asks for the open-quote fork (-10) at each opening quote
// until that child is open.
int scan_html_attr_equal_space(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur,
                               int enc)
{
    size_t us = bt_unit_size(enc);
    bool spec = speculative(ctx);
    unsigned skip = BT_HTML_BLANK | (spec ? (unsigned)BT_HTML_NUL_VT : 0u);
    size_t off = bt_chars_skip(bt_chars_html_chars, skip, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    int c = ch(p, enc);
    *pcur = p;
    bool interest = (ctx->mask & kInterest) != 0;
    int quote_rc = (ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_QUOTE)) ? -1 : -10;
    // A new inner context is made only for attributes of interest, and it replaces any earlier
    // one.
    if (c == '"' || c == '\'') {
        ctx->state = 6;
        ctx->mask |= c == '"' ? HB_VALUE_DQ : HB_VALUE_SQ;
        *pcur = p + us;
        if (interest)
            new_inner(ctx);
        return quote_rc;
    }
    // A non-speculative reading, with the IE-mode child open, reads from the back quote as an
    // unquoted value and sets no quote bit. A speculative reading takes it as a quote.
    if (c == '`') {
        if (!spec) {
            if (!ie_open(ctx))
                return -3;
            ctx->state = 6;
            if (interest)
                new_inner(ctx);
            return -1;
        }
        ctx->state = 6;
        ctx->mask |= HB_VALUE_BQ;
        *pcur = p + us;
        if (interest)
            new_inner(ctx);
        return quote_rc;
    }
    if (c == '>')
        return end_of_tag(ctx, p + us, pcur);
    if (is_nul_vt(c) && !spec && !ie_open(ctx))
        return -3;
    // Any other character starts an unquoted value, and *pcur stays on it so state 6 reads it as
    // the value's first character.
    ctx->state = 6;
    if (interest)
        new_inner(ctx);
    return -1;
}

// ---------------------------------------------------------------------------
// State 6: attribute value

int scan_html_attr_value(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    // The value ends at its closing quote. Without the IE-mode child, NUL also ends a quoted
    // value. An unquoted value ends at ">", a blank, or NUL or VT, which count in every
    // speculative reading and only without the IE-mode child otherwise.
    size_t us = bt_unit_size(enc);
    const uint8_t *end = cur + len;
    uint64_t m = ctx->mask;
    bool spec = speculative(ctx), ie = ie_open(ctx);
    unsigned term;
    if (m & (HB_VALUE_SQ | HB_VALUE_DQ | HB_VALUE_BQ)) {
        term = (m & HB_VALUE_SQ) ? BT_HTML_SQUOTE : (m & HB_VALUE_DQ) ? BT_HTML_DQUOTE : BT_HTML_BQUOTE;
        if (!ie)
            term |= BT_HTML_NUL;
    } else if (spec) {
        term = BT_HTML_GT | BT_HTML_BLANK | BT_HTML_NUL_VT;
    } else {
        term = BT_HTML_GT | BT_HTML_BLANK | (ie ? 0u : (unsigned)BT_HTML_NUL_VT);
    }
    size_t off = bt_chars_find(bt_chars_html_chars, term, cur, len, enc);
    bool found = off < len;
    const uint8_t *t = cur + off;
    *pcur = cur;
    // The value closes here, so an open-quote child is marked stuck, and this context's matched[1]
    // is cleared.
    if (found) {
        if (is_nul_vt(ch(t, enc)) && !spec && !ie)
            return -3;
        if (m & SCAN_BIT(SCAN_BIT_OPEN_QUOTE))
            set_stuck_on_first_child(ctx, SCAN_KIND_OPEN_QUOTE);
        ctx->matched[1] = 0;
    }

    // consumed starts at the value's length, so a value that no inner context reads counts as
    // fully taken.
    size_t consumed = off;
    int rc = 0;
    unsigned f1 = found ? 1u : 0u, f3 = found ? 3u : 2u;
    // Each attribute of interest feeds the value text, up to the terminator, to its own kind of
    // inner reading. srcdoc is read as HTML, a URL by the URI state, content by the meta-content
    // state, and style as CSS.
    if (m & HB_ATTR_SRCDOC) {
        rc = feed_inner(ctx, pre_scan_html_decode, scan_html_buf_for_active_content, cur, off, enc, enc, f1, found,
                        &consumed);
    } else if (m & HB_ATTR_URL) {
        // The inner URI context learns whether the URL is a style sheet reference and whether to
        // collect it, before its first bytes arrive.
        if (ctx->inner) {
            if (m & HB_ELEM_XML_STYLESHEET)
                ctx->inner->mask |= HB_URI_STYLESHEET_REF;
            if (m & HB_COLLECT_URL)
                ctx->inner->mask |= SCAN_BIT(SCAN_BIT_COLLECT);
        }
        rc = feed_inner(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content, cur, off, enc, enc, f3, found,
                        &consumed);
    } else if (m & HB_ATTR_CONTENT) {
        rc = feed_inner(ctx, pre_scan_html_decode, scan_meta_content_buf_for_active_content, cur, off, enc, enc, f3,
                        found, &consumed);
    } else if (m & HB_ATTR_STYLE) {
        rc = feed_inner(ctx, pre_scan_css, scan_css_buf_for_active_content, cur, off, enc, enc, f3, found, &consumed);
    } else if ((m & HB_ATTR_XSL_NAME) && (m & (HB_ELEM_XSL_ELEMENT | HB_ELEM_XSL_ATTRIBUTE))) {
        // xsl:element names are checked in inner state 1 and xsl:attribute names in state 2. After
        // the feed, an xsl:attribute takes the HTML or URI content bit its name selected. An inner
        // state of 0 means the name has been decided, so the bit is cleared and later chunks of
        // the value are not fed.
        bool attr = !(m & HB_ELEM_XSL_ELEMENT);
        if (ctx->inner)
            ctx->inner->state = attr ? 2 : 1;
        rc = feed_inner(ctx, pre_scan_html_decode, scan_attr_value_buf_for_active_content, cur, off, enc, enc, f1,
                        found, &consumed);
        if (ctx->inner) {
            if (attr)
                ctx->mask |= ctx->inner->mask & (HB_CONTENT_HTML | HB_CONTENT_URI);
            if (ctx->inner->state == 0)
                ctx->mask &= ~HB_ATTR_XSL_NAME;
        }
    } else if (m & HB_ATTR_META_CHARSET) {
        // Inner state 3 checks the charset for UTF-7 and sets the parent's HB_CHARSET_UTF7 on a
        // match.
        if (ctx->inner)
            ctx->inner->state = 3;
        rc = feed_inner(ctx, pre_scan_html_decode, scan_attr_value_buf_for_active_content, cur, off, enc, enc, f1,
                        found, &consumed);
        if (ctx->inner && ctx->inner->state == 0)
            ctx->mask &= ~HB_ATTR_META_CHARSET;
    }
    if (rc > 0)
        return rc;
    // No terminator yet: wait, keeping the bytes the inner reading did not take.
    if (!found) {
        *pcur = consumed < off ? cur + consumed : end;
        return 0;
    }
    // The terminator is passed. ">" also ends the tag, and any other terminator ends only the
    // attribute.
    if (ch(t, enc) == '>')
        return end_of_tag(ctx, t + us, pcur);
    return end_of_attr(ctx, t + us, pcur);
}

// ---------------------------------------------------------------------------
// States 7, 8, 10: comments

int scan_html_ml_comment(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                         int enc)
{
    // Stops at each ">" inside the comment. A NUL is stopped at only outside a speculative reading
    // and without the IE-mode child, and it raises the -3 request.
    size_t us = bt_unit_size(enc);
    bool spec = speculative(ctx), ie = ie_open(ctx);
    unsigned bits = BT_HTML_GT | ((!spec && !ie) ? (unsigned)BT_HTML_NUL : 0u);
    size_t off = bt_chars_find(bt_chars_html_chars, bits, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    const uint8_t *p = cur + off;
    if (ch(p, enc) == 0) {
        *pcur = p;
        return -3;
    }
    *pcur = p + us;
    // The comment-end markers are checked on units before the ">", so at least three units of
    // look-behind and chunk are needed. With fewer, the ">" is passed over.
    if ((size_t)(p - lookbehind) < 3 * us)
        return -1;
    int full = 0;
    // The four units ending at ">" are compared with bt_str_html_comment_excl_end. A speculative
    // reading stays in the comment. Otherwise that end needs the IE-mode child, and -3 is returned
    // with *pcur at the ">".
    bt_str_match(&bt_str_html_comment_excl_end[enc], p - 3 * us, 4 * us, &full);
    if (full) {
        if (spec)
            return -1;
        if (!ie) {
            *pcur = p;
            return -3;
        }
        ctx->state = 0;
        return -1;
    }
    bt_str_match(&bt_str_html_comment_end[enc], p - 2 * us, 3 * us, &full);
    // A regular end over three units closes the comment. An open-comment child is marked stuck,
    // and matched[0] of this context is cleared.
    if (full) {
        if (ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_COMMENT))
            set_stuck_on_first_child(ctx, SCAN_KIND_OPEN_COMMENT);
        ctx->state = 0;
        ctx->matched[0] = 0;
    }
    return -1;
}

// Reads up to ">" and leaves *pcur on it, so the data state sees the ">" as text. When
// HB_COND_REVEAL is set, the excluding state follows instead of data.
int scan_html_sl_comment(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    size_t off = bt_chars_find(bt_chars_html_chars, BT_HTML_GT, cur, len, enc);
    if (off >= len)
        return consume_all(cur, len, pcur);
    *pcur = cur + off;
    if (ctx->mask & HB_COND_REVEAL) {
        ctx->mask &= ~HB_COND_REVEAL;
        ctx->state = 10;
    } else {
        ctx->state = 0;
    }
    return -1;
}

// Searches for the end marker of a revealed conditional. Until it is found, *pcur stops at the
// search offset so a partial marker at the chunk's end is kept, except at end of input.
int scan_html_excluding_cond_reveal(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    int full = 0;
    const bt_str *s = &bt_str_html_cond_reveal_end[enc];
    size_t off = bt_str_search(s, cur, len, enc, &full);
    if (!full) {
        // At the end of input a possible start of the marker cannot grow.
        *pcur = at_eof(ctx) ? cur + len : cur + std::min(off, len);
        return 0;
    }
    scan_ctx *parent = ctx->parent;
    // This reading is marked stuck when its parent is in the data state and neither context has a
    // block element open.
    if (parent && parent->state == 0 && parent->block_elem_id == 0 && ctx->block_elem_id == 0)
        ctx->mask |= kStuck;
    *pcur = cur + off + s->len;
    ctx->state = 0;
    ctx->mask &= ~HB_ELEM_PCDATA;
    ctx->elem_id = 0;
    return -1;
}

// ---------------------------------------------------------------------------
// State 9: raw text

int scan_html_pcdata(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                     int enc)
{
    // Raw text stops at "<", at ">" while inside a "<!--", and at NUL unless the reading is
    // speculative or has the IE-mode child. n is the byte count taken and r the decision, which
    // are applied after the CSS feed.
    size_t us = bt_unit_size(enc);
    const uint8_t *end = cur + len;
    uint64_t m = ctx->mask;
    bool spec = speculative(ctx), ie = ie_open(ctx);
    unsigned bits = BT_HTML_LT | ((m & HB_PCDATA_COMMENT) ? (unsigned)BT_HTML_GT : 0u) |
                    ((!spec && !ie) ? (unsigned)BT_HTML_NUL : 0u);
    size_t off = bt_chars_find(bt_chars_html_chars, bits, cur, len, enc);
    // An iframe, noframes or noscript body forks an ignored-block reading (-9) at a "<", unless
    // this reading is one or such a child is already open.
    bool ignoring = is_ignored_block_elem(ctx->elem_id) &&
                    !(m & (SCAN_BIT(SCAN_BIT_IGNORED_BLOCK) | SCAN_BIT(SCAN_BIT_OPEN_IGNORED_BLOCK)));
    size_t n;
    int r;
    if (off >= len) {
        n = len;
        r = 0;
    } else {
        const uint8_t *p = cur + off;
        int c = ch(p, enc);
        if (c == 0) {
            n = off;
            r = -3;
        } else if (c == '>') {
            // A ">" preceded by two "-" units ends a comment inside the raw text. Without that
            // look-behind the ">" is just text.
            bool dashes = (size_t)(p - lookbehind) >= 2 * us && ch(p - 2 * us, enc) == '-' && ch(p - us, enc) == '-';
            r = dashes ? kPcdataCommentEnd : -1;
            n = off + us;
        } else {
            const bt_str *e = nullptr;
            int mr = gmatch(&bt_gstrs_html_pcdata_end_tags[enc], p, (size_t)(end - p), at_eof(ctx), &e);
            // The element's own end tag inside a "<!--" asks for the raw-text-comment fork (-8)
            // with *pcur at the "<". This happens only when no such child is open and this reading
            // is not one. Otherwise the end tag is consumed and closes the element.
            if (mr == M_YES && e->id == ctx->elem_id) {
                if ((m & HB_PCDATA_COMMENT) && !(m & SCAN_BIT(SCAN_BIT_OPEN_PCDATA_COMMENT)) &&
                    ctx->kind != SCAN_KIND_PCDATA_COMMENT) {
                    n = off;
                    r = -8;
                } else {
                    n = off + e->len;
                    r = e->id;
                }
            } else if (mr == M_YES) {
                // Another table entry is consumed and returned as its id, but the ignored-block
                // request takes precedence. BT_ID_COMMENT from this table later marks the "<!--"
                // opening.
                if (ignoring) {
                    n = off;
                    r = -9;
                } else {
                    n = off + e->len;
                    r = e->id;
                }
            } else if (mr == M_MORE) {
                n = off;
                r = 0;
            } else if (ignoring) {
                n = off;
                r = -9;
            } else {
                n = off + us;
                r = -1;
            }
        }
    }

    // Style text goes to the CSS inner reading. It is final when a decision was made here. When
    // the reading took fewer bytes and nothing was decided, the state waits at that point.
    if (ctx->elem_id == BT_ID_STYLE && ctx->inner) {
        size_t consumed = n;
        int rc = feed_inner(ctx, pre_scan_css, scan_css_buf_for_active_content, cur, n, enc, enc, r != 0 ? 3u : 2u,
                            r != 0, &consumed);
        if (rc > 0)
            return rc;
        if (consumed < n && r == 0) {
            *pcur = cur + consumed;
            return 0;
        }
    }

    *pcur = cur + n;
    // Negative decisions come back with *pcur at the stop. For -3, -8 and -9 that is the character
    // itself, so the fork starts there.
    if (r < 0)
        return r;
    // The own end tag returns to attribute reading with the raw-text bits cleared. In a
    // raw-text-comment reading still inside the comment, the end tag is passed and the text goes
    // on.
    if (r > 0 && (uint32_t)r == ctx->elem_id) {
        if (ctx->kind == SCAN_KIND_PCDATA_COMMENT && (ctx->mask & HB_PCDATA_COMMENT))
            return -1;
        ctx->state = 2;
        ctx->mask &= ~(HB_ELEM_PCDATA | HB_PCDATA_COMMENT);
        ctx->elem_id = 0;
        return -1;
    }
    if (r == BT_ID_COMMENT) {
        ctx->mask |= HB_PCDATA_COMMENT;
        return -1;
    }
    if (r == kPcdataCommentEnd) {
        ctx->mask &= ~HB_PCDATA_COMMENT;
        return -1;
    }
    // -1 after any progress, and 0 when nothing could be taken yet, such as a partial end tag at
    // the chunk's end.
    return n ? -1 : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Inner contexts

namespace sapscan_html {

// Releasing the inner context also lowers the root's context count through scan_free_ctx.
void free_inner(scan_ctx *ctx)
{
    if (!ctx->inner)
        return;
    scan_free_ctx(ctx->inner);
    ctx->inner = nullptr;
}

// At most one inner context exists at a time. It is none when the tree is full, and feed_inner
// then passes the text over.
void new_inner(scan_ctx *ctx)
{
    free_inner(ctx);
    ctx->inner = scan_new_ctx(ctx, SCAN_CHILD_BUF, 0);
}

int feed_inner(scan_ctx *ctx, scan_decoder_fn decoder, scan_state_fn state, const uint8_t *p, size_t n, int enc,
               int scan_enc, unsigned flags, bool final, size_t *consumed)
{
    scan_ctx *in = ctx->inner;
    *consumed = n;
    // Without a reading (the tree was full) or with one that ended, the text
    // is passed over rather than waited on.
    if (!in || (in->mask & kStuck))
        return 0;
    // The end-of-input bit follows each call's final flag, so an inner reading decides a pending
    // match only when the outer text has ended.
    if (final)
        in->mask |= kEof;
    else
        in->mask &= ~kEof;
    int rc = 0;
    uint64_t before = in->offset;
    size_t used = scan_next_buf(in, decoder, state, p, n, enc, scan_enc, flags, &rc);
    // The end of the text still gets its pass when it brought no new bytes, so
    // what waited for more is decided.
    if (final && rc <= 0 && in->offset == before && !(in->mask & kStuck) && in->fill > in->data)
        rc = scan_buf(in, state, scan_enc < 0 ? (in->sniffed_enc > 0 ? in->sniffed_enc : 0) : scan_enc);
    // A URI reading that found nothing gets its end-of-URL pass for data: content still waiting.
    if (final && rc <= 0 && state == scan_uri_buf_for_active_content)
        rc = scan_uri_finish(in);
    *consumed = used;
    return rc;
}

} // namespace sapscan_html

// ---------------------------------------------------------------------------
// Public states

int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                     const uint8_t **pcur, int enc)
{
    // The encoding is normalised, and len goes through bt_round_len for it, before any state sees
    // the chunk.
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    // A missing look-behind, or one past cur, becomes cur. Look-back checks such as the comment
    // end then see no bytes before the chunk.
    if (!lookbehind || lookbehind > cur)
        lookbehind = cur;
    int rc;
    switch (ctx->state) {
    case 0: rc = scan_html_data(ctx, lookbehind, cur, len, pcur, enc); break;
    case 1: rc = scan_html_tag_name(ctx, lookbehind, cur, len, pcur, enc); break;
    case 2: rc = scan_html_elem(ctx, lookbehind, cur, len, pcur, enc); break;
    case 3: rc = scan_html_attr_name(ctx, lookbehind, cur, len, pcur, enc); break;
    case 4: rc = scan_html_attr_space_equal(ctx, lookbehind, cur, len, pcur, enc); break;
    case 5: rc = scan_html_attr_equal_space(ctx, lookbehind, cur, len, pcur, enc); break;
    case 6: rc = scan_html_attr_value(ctx, lookbehind, cur, len, pcur, enc); break;
    case 7: rc = scan_html_ml_comment(ctx, lookbehind, cur, len, pcur, enc); break;
    case 8: rc = scan_html_sl_comment(ctx, lookbehind, cur, len, pcur, enc); break;
    case 9: rc = scan_html_pcdata(ctx, lookbehind, cur, len, pcur, enc); break;
    case 10: rc = scan_html_excluding_cond_reveal(ctx, lookbehind, cur, len, pcur, enc); break;
    // An unknown state passes the chunk over and finds nothing.
    default: return consume_all(cur, len, pcur);
    }
    // An inner reading (srcdoc, a data: URL, XSL text) has no child list: a
    // fork it asks for counts as refused, so it reads on in its own way instead
    // of asking again at the same place until it is taken for stuck.
    if (rc <= -2 && rc >= -10 && !forks_taken(ctx)) {
        // Example: an inner srcdoc reading that meets "<" followed by NUL returns -3. It gets the
        // IE-mode bit here, so its later NULs take the IE-open paths. -4 and -5 have no bit and
        // only become -1.
        int bit = open_bit_of_request(rc);
        if (bit >= 0)
            ctx->mask |= SCAN_BIT(bit);
        rc = -1;
    }
    return rc;
}

// The small machine for names and charsets in attribute values. State 1 checks an xsl:element
// name, state 2 an xsl:attribute name, and state 3 a meta charset. State 0 passes everything over,
// so each value is decided once.
int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len,
                                           const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    size_t us = bt_unit_size(enc);
    *pcur = cur;
    if (!ctx || !cur)
        return 0;
    bool final = at_eof(ctx);
    const bt_str *e = nullptr;
    switch (ctx->state) {
    case 1: {
        // A name found in the XSL script table is a finding, and its id is returned.
        int r = gmatch(&bt_gstrs_html_xsl_script_tags[enc], cur, len, final, &e);
        if (r == M_YES)
            return e->id;
        if (r == M_MORE)
            return 0;
        ctx->state = 0;
        return -1;
    }
    case 2: {
        int c = ch(cur, enc);
        // The table is chosen by the first character, as in scan_html_elem. A name found in
        // neither table moves to state 0.
        const bt_gstrs *g = (c == 'o' || c == 'O') ? &bt_gstrs_html_event_tags[enc] : &bt_gstrs_html_attr_tags[enc];
        int r = gmatch(g, cur, len, final, &e);
        if (r == M_MORE)
            return 0;
        if (r == M_NO) {
            ctx->state = 0;
            *pcur = cur + us;
            return -1;
        }
        const uint8_t *after = cur + e->len;
        // A letter or digit after the match means a longer name, which is not taken. Without a
        // next character the step waits, unless end of input is flagged.
        if (after + us <= cur + len) {
            if (is_alnum_char(after, enc)) {
                ctx->state = 0;
                *pcur = after;
                return -1;
            }
        } else if (!final) {
            return 0;
        }
        *pcur = after;
        // "name" settles nothing further. srcdoc and URL names select the HTML or URI content bit,
        // which the outer context copies. Any other match is returned as a finding.
        switch (e->id) {
        case BT_ID_NAME: ctx->state = 0; return -1;
        case BT_ID_SRCDOC: ctx->mask |= HB_CONTENT_HTML; return -1;
        case BT_ID_URL_ATTR: ctx->mask |= HB_CONTENT_URI; return -1;
        default: return e->id;
        }
    }
    case 3: {
        // For example, a charset value matching bt_str_meta_content_utf7 sets HB_CHARSET_UTF7 on
        // the outer context, whose data state then asks for the UTF-7 fork. With or without a
        // match, state 0 follows.
        int r = smatch(&bt_str_meta_content_utf7[enc], cur, len, final);
        if (r == M_MORE)
            return 0;
        if (r == M_YES) {
            if (ctx->parent)
                ctx->parent->mask |= HB_CHARSET_UTF7;
        } else {
            *pcur = cur + us;
        }
        ctx->state = 0;
        return -1;
    }
    default: return consume_all(cur, len, pcur);
    }
}

// Copies into a newly forked child the bytes just before pos that its state needs, so the child
// rereads the construct from its start. The copy does nothing when pos is outside ctx's
// look-behind and data.
void scan_html_seed_ie_child(scan_ctx *ctx, scan_ctx *child, const uint8_t *pos, int enc)
{
    if (!ctx || !child || !pos || !ctx->lookbehind || pos < ctx->lookbehind || pos > ctx->fill)
        return;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    // back is bounded by both the look-behind before pos and the child's free buffer space. It is
    // then rounded for the encoding.
    size_t back = std::min((size_t)(pos - ctx->lookbehind), (size_t)(child->data_end - child->fill));
    back = bt_round_len(back, enc);
    if (back == 0)
        return;
    const uint8_t *from = pos - back;
    size_t seed = 0;
    // Last character at or after from (stepping back from pos) that is in the
    // class; none: null.
    auto last_of = [&](auto pred) -> const uint8_t * {
        // Steps back one unit at a time from pos, without going below from.
        for (const uint8_t *q = pos; q >= from + us;) {
            q -= us;
            if (pred(q))
                return q;
        }
        return nullptr;
    };
    switch (child->state) {
    case 1:
    case 9: {
        // The bytes from the last "<" are copied. For example, with "<abc" ending at pos in 8-bit,
        // seed is 4. A child in the tag-name state is reset to data with its tag bits cleared, so
        // it reads "<abc" again from the "<".
        const uint8_t *q = last_of([&](const uint8_t *x) { return ch(x, enc) == '<'; });
        if (!q)
            return;
        seed = (size_t)(pos - q);
        if (child->state == 1) {
            child->state = 0;
            child->elem_id = 0;
            child->mask &= ~kTagBits;
        }
        break;
    }
    case 3: {
        // The bytes after the last quote, "/" or HTML space are copied, which is the partial
        // attribute name. The child then rereads it from state 2 with its attribute bits cleared.
        const uint8_t *q = last_of([&](const uint8_t *x) {
            int c = ch(x, enc);
            return c == '\'' || c == '"' || c == '/' || is_html_space_char(x, enc);
        });
        if (!q)
            return;
        seed = (size_t)(pos - q - us);
        if (seed) {
            child->state = 2;
            child->mask &= ~kAttrBits;
        }
        break;
    }
    case 6: {
        uint64_t m = child->mask;
        // The bytes after the value's opening quote are copied, or after "=" or a space when the
        // value is unquoted.
        const uint8_t *q = last_of([&](const uint8_t *x) {
            int c = ch(x, enc);
            if (m & HB_VALUE_SQ)
                return c == '\'';
            if (m & HB_VALUE_DQ)
                return c == '"';
            return c == '=' || is_html_space_char(x, enc);
        });
        if (!q)
            return;
        seed = (size_t)(pos - q - us);
        break;
    }
    // A long comment is seeded with the three units before pos.
    case 7: seed = 3 * us; break;
    default: return;
    }
    // Nothing is copied when no seed was found or it does not fit within back.
    if (seed == 0 || seed > back)
        return;
    memcpy(child->fill, pos - seed, seed);
    child->fill += seed;
    // offset advances with the seeded bytes, so positions in the child count them as already fed.
    child->offset += seed;
}
