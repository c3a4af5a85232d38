// Shared pieces of the HTML-family states (scan_html_states.cpp,
// scan_css_uri_states.cpp, scan_asp_states.cpp): the low mask bits of an HTML
// context, the inner-context feed, and small character helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_tables.h"
#include "bt_unit.h"
#include "scan_ctx.h"

// Low bits of an HTML context's mask.
enum : uint64_t {
    HB_VALUE_SQ = SCAN_BIT(0),
    HB_VALUE_DQ = SCAN_BIT(1),
    HB_ELEM_IFRAME = SCAN_BIT(2),
    HB_ELEM_XML_STYLESHEET = SCAN_BIT(3),
    HB_ATTR_SRCDOC = SCAN_BIT(4),
    HB_ATTR_URL = SCAN_BIT(5),
    HB_ELEM_XSL_ELEMENT = SCAN_BIT(6),
    HB_ELEM_XSL_ATTRIBUTE = SCAN_BIT(7),
    HB_ATTR_XSL_NAME = SCAN_BIT(8),
    HB_CONTENT_HTML = SCAN_BIT(9),
    HB_CONTENT_URI = SCAN_BIT(10),
    HB_CONTENT_SCAN = SCAN_BIT(11),
    HB_ELEM_PCDATA = SCAN_BIT(12),
    HB_ELEM_META = SCAN_BIT(13),
    HB_ATTR_CONTENT = SCAN_BIT(14),
    HB_ATTR_STYLE = SCAN_BIT(15),
    HB_ELEM_STYLE = SCAN_BIT(16),
    HB_COND_HIDDEN = SCAN_BIT(17),
    HB_COND_REVEAL = SCAN_BIT(18),
    HB_CHARSET_UTF7 = SCAN_BIT(19),
    HB_PCDATA_COMMENT = SCAN_BIT(20),
    HB_VALUE_BQ = SCAN_BIT(21),
    HB_ATTR_META_CHARSET = SCAN_BIT(22),
    HB_COLLECT_URL = SCAN_BIT(38),
    // Bit of an inner URI context: the URL is the reference of an XML style sheet.
    HB_URI_STYLESHEET_REF = SCAN_BIT(47),
};

namespace sapscan_html {

const uint64_t kSpec = SCAN_BIT(SCAN_BIT_SPECULATIVE);
const uint64_t kEof = SCAN_BIT(SCAN_BIT_EOF);
const uint64_t kStuck = SCAN_BIT(SCAN_BIT_STUCK);

// Outcome of a keyword match at a position.
enum { M_NO = -1, M_MORE = 0, M_YES = 1 };

inline int gmatch(const bt_gstrs *g, const uint8_t *p, size_t n, bool final, const bt_str **e)
{
    *e = nullptr;
    int r = bt_gstrs_match(g, p, n, final ? 1 : 0, e);
    if (*e)
        return M_YES;
    return (r == 0 && !final) ? M_MORE : M_NO;
}

inline int smatch(const bt_str *s, const uint8_t *p, size_t n, bool final)
{
    int full = 0;
    int r = bt_str_match(s, p, n, &full);
    if (full)
        return M_YES;
    return (r == 0 && !final) ? M_MORE : M_NO;
}

inline bool at_eof(const scan_ctx *ctx) { return (ctx->mask & kEof) != 0; }
inline bool speculative(const scan_ctx *ctx) { return (ctx->mask & kSpec) != 0; }
inline bool ie_open(const scan_ctx *ctx) { return (ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_IE_MODE)) != 0; }

// Replaces ctx's inner context with a fresh one (none when the tree is full).
void new_inner(scan_ctx *ctx);
void free_inner(scan_ctx *ctx);

// Feeds n bytes at p into ctx's inner context (decoder, state, scan encoding),
// with the inner end-of-input bit set when final (cleared otherwise) and
// decoder flags. Stores the input bytes taken in *consumed: all of them when
// there is no usable inner context, so the caller never stalls on a missing
// reading. Returns the inner scan's result (> 0 found).
int feed_inner(scan_ctx *ctx, scan_decoder_fn decoder, scan_state_fn state, const uint8_t *p, size_t n, int enc,
               int scan_enc, unsigned flags, bool final, size_t *consumed);

// The end of a URL fed to a URI context: a data: URL content still waiting
// for the encoding sniff is sniffed as final and scanned. Returns the result.
int scan_uri_finish(scan_ctx *ctx);

} // namespace sapscan_html
