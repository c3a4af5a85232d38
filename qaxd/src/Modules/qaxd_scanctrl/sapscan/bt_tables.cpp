// Keyword tables and their compilation into matchers and class tables.
#include "bt_tables.h"

#include <string.h>

#include <mutex>

// One row: text (its length taken from the literal, so embedded NULs count),
// id.
#define ROW(text, id)                                                                                                  \
    {                                                                                                                  \
        nullptr, reinterpret_cast<const uint8_t *>(text), (uint8_t)(sizeof(text) - 1), 0, (uint16_t)(id)               \
    }

// The first 40 characters of the XHTML document type declaration.
#define XHTML_DOCTYPE "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML"
// ROW stores sizeof minus one in a uint8_t length field, so the macro text must stay at exactly 40
// bytes. Any edit that changes its length stops the build here instead of silently changing the
// keyword that is compiled.
static_assert(sizeof(XHTML_DOCTYPE) - 1 == 40, "XHTML document type text is 40 characters");

// The ids in this table are BT_FILE_* values from the header, not bt_tag_id values. For example
// "<script" carries 6 (BT_FILE_SCRIPT) while the other plain HTML tags carry 2. The rows are
// compiled with BT_NOCASE, so "<HTA:APPLICATION" also matches in lower case.
const bt_str utf8_html_file_tags[] = {
    ROW("<a href", 2),      ROW("<body", 2),
    ROW("<head", 2),        ROW("<html", 2),
    ROW("<img", 2),         ROW("<pre", 2),
    ROW("<script", 6),      ROW("<table", 2),
    ROW("<title", 2),       ROW("<?xml", 8),
    ROW("<svg", 16),        ROW("<xsl:stylesheet", 32),
    ROW(XHTML_DOCTYPE, 64), ROW("<HTA:APPLICATION", 256),
};

// Several rows are prefixes of others, such as "<b" of "<base" and "<body". enc_flags never sets
// BT_FIRST_MATCH, so bt_gstrs_match keeps scanning the run and reports the last hit in sorted
// order. On the input "<body", "<b" matches first and "<body" matches last, so "<body" is the
// reported entry.
const bt_str utf8_html_file_leading_tags[] = {
    ROW("<a", 2),           ROW("<abbr", 2),
    ROW("<acronym", 2),     ROW("<address", 2),
    ROW("<applet", 2),      ROW("<area", 2),
    ROW("<b", 2),           ROW("<base", 2),
    ROW("<bdo", 2),         ROW("<big", 2),
    ROW("<blockquote", 2),  ROW("<body", 2),
    ROW("<br", 2),          ROW("<button", 2),
    ROW("<div", 2),         ROW("<font", 2),
    ROW("<h1", 2),          ROW("<head", 2),
    ROW("<html", 2),        ROW("<iframe", 2),
    ROW("<img", 2),         ROW("<meta", 2),
    ROW("<p", 2),           ROW("<param", 2),
    ROW("<pre", 2),         ROW("<script", 2),
    ROW("<style", 2),       ROW("<table", 2),
    ROW("<title", 2),       ROW("<?xml", 8),
    ROW("<svg", 16),        ROW("<xsl:stylesheet", 32),
    ROW(XHTML_DOCTYPE, 64), ROW("<HTA:APPLICATION", 256),
};

// Both rows share id 128, BT_ID_VBS_BLOCK. Their first letters differ, so bt_gstrs_init finds a
// common prefix of 0 bytes and indexes the group directly by the first character ('i' or 's', and
// their upper-case forms).
const bt_str utf8_vbs_tags[] = {ROW("sub", 128), ROW("if", 128)};

// The three comment openers share id 12. After sorting they run "<!--", "<!--!>", "<!---!>",
// "<!--[if". For the input "<!--[if IE]>", "<!--" matches and then "<!--[if" matches, so the
// reported id is 13. Every row starts with "<", so in 8-bit the index byte is the second
// character.
const bt_str utf8_html_script_tags[] = {
    ROW("<script", 1),           ROW("<applet", 2),         ROW("<object", 3),          ROW("<embed", 4),
    ROW("<?xml-stylesheet", 11), ROW("<!--", 12),           ROW("<!--!>", 12),          ROW("<!---!>", 12),
    ROW("<!--[if", 13),          ROW("<![if", 14),          ROW("<![endif]-->", 15),    ROW("<iframe", 16),
    ROW("<xsl:element", 26),     ROW("<xsl:attribute", 27), ROW("</xsl:attribute", 47), ROW("<xsl:value-of", 48),
    ROW("<xsl:text", 49),        ROW("<noframes", 32),      ROW("<noscript", 33),       ROW("<style", 30),
    ROW("<textarea", 31),        ROW("<title", 29),         ROW("<meta", 34),           ROW("</iframe", 43),
    ROW("</noframes", 44),       ROW("</noscript", 45),
};

// "<%" is a prefix of "<%--". For the input "<%-- x" both rows hit and the later "<%--" (id 37) is
// reported. For "<%=" only "<%" (id 5) matches.
const bt_str utf8_asp_tags[] = {ROW("<%", 5), ROW("<%--", 37), ROW("<?php", 6)};

// Ids 1 to 4 repeat those of the bracketed tags in utf8_html_script_tags. "%" is a single byte,
// and the first letters of the rows differ, so the group has no common prefix.
const bt_str utf8_html_xsl_script_tags[] = {
    ROW("script", 1), ROW("applet", 2), ROW("object", 3), ROW("embed", 4), ROW("%", 38), ROW("?php", 39),
};

// Every row carries id 10 and begins with "on", so in 8-bit the common prefix is "on" and the
// index byte is the third letter. The 130 rows stay within the 255-entry limit of bt_gstrs_init.
// bt_tables_init passes BT_N_HTML_EVENT_TAGS as the row count, so that constant must equal the
// number of rows.
const bt_str utf8_html_event_tags[] = {
    ROW("onabort", 10),
    ROW("onactivate", 10),
    ROW("onafterprint", 10),
    ROW("onafterupdate", 10),
    ROW("onbeforeactivate", 10),
    ROW("onbeforecopy", 10),
    ROW("onbeforecut", 10),
    ROW("onbeforedeactivate", 10),
    ROW("onbeforeeditfocus", 10),
    ROW("onbeforepaste", 10),
    ROW("onbeforeprint", 10),
    ROW("onbeforeunload", 10),
    ROW("onbeforeupdate", 10),
    ROW("onbegin", 10),
    ROW("onblur", 10),
    ROW("onbounce", 10),
    ROW("oncanplay", 10),
    ROW("oncanplaythrough", 10),
    ROW("oncellchange", 10),
    ROW("onchange", 10),
    ROW("onclick", 10),
    ROW("oncontextmenu", 10),
    ROW("oncontrolselect", 10),
    ROW("oncopy", 10),
    ROW("oncut", 10),
    ROW("ondataavailable", 10),
    ROW("ondatasetchanged", 10),
    ROW("ondatasetcomplete", 10),
    ROW("ondblclick", 10),
    ROW("ondeactivate", 10),
    ROW("ondrag", 10),
    ROW("ondragdrop", 10),
    ROW("ondragend", 10),
    ROW("ondragenter", 10),
    ROW("ondragleave", 10),
    ROW("ondragover", 10),
    ROW("ondragstart", 10),
    ROW("ondrop", 10),
    ROW("ondurationchange", 10),
    ROW("onemptied", 10),
    ROW("onend", 10),
    ROW("onended", 10),
    ROW("onerror", 10),
    ROW("onerrorupdate", 10),
    ROW("onfilterchange", 10),
    ROW("onfinish", 10),
    ROW("onfocus", 10),
    ROW("onfocusin", 10),
    ROW("onfocusout", 10),
    ROW("onhashchange", 10),
    ROW("onhelp", 10),
    ROW("oninput", 10),
    ROW("oninvalid", 10),
    ROW("onkeydown", 10),
    ROW("onkeypress", 10),
    ROW("onkeyup", 10),
    ROW("onlayoutcomplete", 10),
    ROW("onload", 10),
    ROW("onloadeddata", 10),
    ROW("onloadedmetadata", 10),
    ROW("onloadstart", 10),
    ROW("onlosecapture", 10),
    ROW("onmediacomplete", 10),
    ROW("onmediaerror", 10),
    ROW("onmessage", 10),
    ROW("onmousedown", 10),
    ROW("onmouseenter", 10),
    ROW("onmouseleave", 10),
    ROW("onmousemove", 10),
    ROW("onmouseout", 10),
    ROW("onmouseover", 10),
    ROW("onmouseup", 10),
    ROW("onmousewheel", 10),
    ROW("onmove", 10),
    ROW("onmoveend", 10),
    ROW("onmovestart", 10),
    ROW("onoffline", 10),
    ROW("ononline", 10),
    ROW("onopen", 10),
    ROW("onoutofsync", 10),
    ROW("onpagehide", 10),
    ROW("onpageshow", 10),
    ROW("onpaste", 10),
    ROW("onpause", 10),
    ROW("onplay", 10),
    ROW("onplaying", 10),
    ROW("onpopstate", 10),
    ROW("onprogress", 10),
    ROW("onpropertychange", 10),
    ROW("onratechange", 10),
    ROW("onreadystatechange", 10),
    ROW("onrepeat", 10),
    ROW("onreset", 10),
    ROW("onresize", 10),
    ROW("onresizeend", 10),
    ROW("onresizestart", 10),
    ROW("onresume", 10),
    ROW("onreverse", 10),
    ROW("onrowsdelete", 10),
    ROW("onrowexit", 10),
    ROW("onrowsinserted", 10),
    ROW("onrowenter", 10),
    ROW("onscroll", 10),
    ROW("onsearch", 10),
    ROW("onseeked", 10),
    ROW("onseeking", 10),
    ROW("onselect", 10),
    ROW("onselectionchange", 10),
    ROW("onselectstart", 10),
    ROW("onshow", 10),
    ROW("onstalled", 10),
    ROW("onstart", 10),
    ROW("onstop", 10),
    ROW("onstorage", 10),
    ROW("onsubmit", 10),
    ROW("onsuspend", 10),
    ROW("onsyncrestored", 10),
    ROW("ontimeupdate", 10),
    ROW("ontoggle", 10),
    ROW("ontouchcancel", 10),
    ROW("ontouchend", 10),
    ROW("ontouchmove", 10),
    ROW("ontouchstart", 10),
    ROW("ontrackchange", 10),
    ROW("onundo", 10),
    ROW("onunload", 10),
    ROW("onurlflip", 10),
    ROW("onvolumechange", 10),
    ROW("onwaiting", 10),
    ROW("onwheel", 10),
};

// URL-holding attributes share id 18, while content, name, srcdoc, style and charset have ids of
// their own. "src" is a prefix of "srcdoc", so the input "srcdoc=" hits both rows and ends on
// "srcdoc" (id 17).
const bt_str utf8_html_attr_tags[] = {
    ROW("action", 18),  ROW("background", 18), ROW("cite", 18),   ROW("classid", 18),    ROW("codebase", 18),
    ROW("content", 35), ROW("data", 18),       ROW("dynsrc", 18), ROW("formaction", 18), ROW("href", 18),
    ROW("icon", 18),    ROW("longdesc", 18),   ROW("lowsrc", 18), ROW("manifest", 18),   ROW("name", 28),
    ROW("profile", 18), ROW("poster", 18),     ROW("src", 18),    ROW("srcdoc", 17),     ROW("usemap", 18),
    ROW("style", 40),   ROW("charset", 36),
};

const bt_str utf8_uri_scheme_tags[] = {
    ROW("data:", 19), ROW("http://", 20), ROW("https://", 20), ROW("javascript:", 21), ROW("vbscript:", 22),
};

// The shortest row, "utf-8", limits the common prefix to "utf-" (4 bytes), so the index byte is
// '1' or '8'. For the input "utf-16be", the sorted run "utf-16", "utf-16be", "utf-16le" hits
// "utf-16" and then "utf-16be", so id 25 is reported.
const bt_str utf8_uri_charset_tags[] = {
    ROW("utf-8", 23),
    ROW("utf-16", 24),
    ROW("utf-16le", 24),
    ROW("utf-16be", 25),
};

// Each closing tag carries the same id as its opener in utf8_html_script_tags, for example
// "</style" is 30 like "<style" and "</iframe" is 16 like "<iframe".
const bt_str utf8_html_pcdata_end_tags[] = {
    ROW("</iframe", 16), ROW("</noframes", 32), ROW("</noscript", 33), ROW("</script", 1),
    ROW("</style", 30),  ROW("</textarea", 31), ROW("</title", 29),    ROW("<!--", 12),
};

// The literal is split after "\0" so that the following '2' cannot join the escape as an octal
// digit. Adjacent literals concatenate, so the row holds 8 bytes with a NUL in place of the space,
// and ROW counts that NUL. These rows compile with flags 0, so matching is byte-exact.
const bt_str utf8_file_type_tags[] = {
    ROW("CAR 2.00", 1),
    ROW("CAR\0"
        "2.00",
        1),
    ROW("CAR 2.01", 1),
    ROW("CAR\0"
        "2.01",
        1),
    ROW("P\x02\x00", 2),
    ROW("iTut", 3),
    ROW("\xEF\xBB\xBF", 4),
    ROW("\xFF\xFE", 5),
    ROW("\xFE\xFF", 6),
};

// Both keywords end in "(", so a bare word does not match. Their first letters u and e (in either
// case) are the bytes flagged BT_CSS_KEY_START in bt_chars_css_chars.
const bt_str utf8_css_tags[] = {ROW("url(", 41), ROW("expression(", 42)};

// All six rows carry id 7. The group is compiled with flags 0, so only these exact byte sequences
// match, with no case folding.
const bt_str utf8_pdf_js_tags[] = {
    ROW("/JS", 7), ROW("/#4aS", 7), ROW("/#4AS", 7), ROW("/J#53", 7), ROW("/#4a#53", 7), ROW("/#4A#53", 7),
};

// ---------------------------------------------------------------------------
// Compiled forms

bt_gstrs bt_gstrs_file_type_tags;
// These five matchers are built once, 8-bit and case-exact, and are not indexed by encoding.
bt_gstrs bt_gstrs_pdf_js;
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;

// Each array holds one matcher per encoding number; element enc is compiled with enc_flags[enc] in
// bt_tables_init.
bt_gstrs bt_gstrs_html_script_tags[3];
bt_gstrs bt_gstrs_html_xsl_script_tags[3];
bt_gstrs bt_gstrs_html_event_tags[3];
bt_gstrs bt_gstrs_html_attr_tags[3];
bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs bt_gstrs_html_file_tags[3];
bt_gstrs bt_gstrs_html_file_leading_tags[3];
bt_gstrs bt_gstrs_vbs_tags[3];
bt_gstrs bt_gstrs_uri_scheme_tags[3];
bt_gstrs bt_gstrs_uri_charset_tags[3];
bt_gstrs bt_gstrs_asp_tags[3];
bt_gstrs bt_gstrs_css_tags[3];

// Single keywords are built per encoding in the same way, from html_strs.
bt_str bt_str_html_comment_end[3];
bt_str bt_str_html_comment_excl_end[3];
bt_str bt_str_html_style_end[3];
bt_str bt_str_html_cond_reveal_end[3];
bt_str bt_str_uri_charset[3];
bt_str bt_str_uri_base64[3];
bt_str bt_str_meta_content_url[3];
bt_str bt_str_meta_content_charset[3];
bt_str bt_str_meta_content_utf7[3];
bt_str bt_str_js_var[3];
bt_str bt_str_js_function[3];
bt_str bt_str_vbs_dim[3];
bt_str bt_str_vbs_end[3];
bt_str bt_str_asp_rem[3];
bt_str bt_str_asp_comment[3];
bt_str bt_str_asp_comment_end[3];
bt_str bt_str_asp_php[3];

// The class tables are indexed by byte value and hold OR-ed class bits. build_class_tables fills
// them, and bt_tables_fini leaves them untouched.
bt_chars bt_chars_html_chars;
bt_chars bt_chars_uri_chars;
bt_chars bt_chars_meta_content_chars;
bt_chars bt_chars_js_chars;
bt_chars bt_chars_asp_chars;
bt_chars bt_chars_css_chars;
bt_chars bt_chars_pdf_chars;

namespace {

// A group_def ties a destination array of three compiled matchers to its source rows. The count
// comes from the header's BT_N_* constant, not from the array itself.
struct group_def {
    bt_gstrs *g; // array of three
    const bt_str *rows;
    size_t count;
};

// The HTML family in its compilation order.
const group_def html_groups[] = {
    {bt_gstrs_html_script_tags, utf8_html_script_tags, BT_N_HTML_SCRIPT_TAGS},
    {bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags, BT_N_HTML_XSL_SCRIPT_TAGS},
    {bt_gstrs_html_event_tags, utf8_html_event_tags, BT_N_HTML_EVENT_TAGS},
    {bt_gstrs_html_attr_tags, utf8_html_attr_tags, BT_N_HTML_ATTR_TAGS},
    {bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags, BT_N_HTML_PCDATA_END_TAGS},
    {bt_gstrs_html_file_tags, utf8_html_file_tags, BT_N_HTML_FILE_TAGS},
    {bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags, BT_N_HTML_FILE_LEADING_TAGS},
    {bt_gstrs_vbs_tags, utf8_vbs_tags, BT_N_VBS_TAGS},
    {bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags, BT_N_URI_SCHEME_TAGS},
    {bt_gstrs_uri_charset_tags, utf8_uri_charset_tags, BT_N_URI_CHARSET_TAGS},
    {bt_gstrs_asp_tags, utf8_asp_tags, BT_N_ASP_TAGS},
    {bt_gstrs_css_tags, utf8_css_tags, BT_N_CSS_TAGS},
};

struct str_def {
    bt_str *s; // array of three
    const char *text;
};

// Lengths here are taken with strlen, so unlike ROW these texts cannot contain an embedded NUL.
const str_def html_strs[] = {
    {bt_str_html_comment_end, "-->"},
    {bt_str_html_comment_excl_end, "--!>"},
    {bt_str_html_style_end, "</style"},
    {bt_str_html_cond_reveal_end, "<![endif]>"},
    {bt_str_uri_charset, "charset"},
    {bt_str_uri_base64, "base64"},
    {bt_str_meta_content_url, "url"},
    {bt_str_meta_content_charset, "charset"},
    {bt_str_meta_content_utf7, "utf-7"},
    {bt_str_js_var, "var"},
    {bt_str_js_function, "function"},
    {bt_str_vbs_dim, "dim"},
    {bt_str_vbs_end, "end"},
    {bt_str_asp_rem, "rem"},
    {bt_str_asp_comment, "<%--"},
    {bt_str_asp_comment_end, "--%>"},
    {bt_str_asp_php, "<?php"},
};

// The array is indexed by encoding number: 0 is 8-bit, 1 is UTF-16LE, 2 is UTF-16BE. All three
// ignore case. None sets BT_FIRST_MATCH or BT_NO_PARTIAL, so group matches report the last hit and
// compare partial tails.
const unsigned enc_flags[3] = {BT_NOCASE, BT_NOCASE | BT_UTF16LE, BT_NOCASE | BT_UTF16BE};

// The mutex serialises bt_tables_init and bt_tables_fini and guards tables_ready. Readers of the
// compiled tables do not take it.
std::mutex tables_mutex;
bool tables_ready = false;

// The wrapper drops bt_str_init's return code. bt_str_init zeroes *s before any check, so a failed
// keyword leaves an unbuilt matcher behind.
void str_init(bt_str *s, const char *text, size_t len, unsigned flags)
{
    bt_str_init(s, reinterpret_cast<const uint8_t *>(text), len, flags);
}

void chars_add(bt_chars t, const char *chars, size_t n, uint16_t bits)
{
    bt_chars_add(t, reinterpret_cast<const uint8_t *>(chars), n, bits);
}
// ADD measures the literal with sizeof, so "\0\v" adds both NUL and VT, where strlen would stop at
// the NUL.
#define ADD(t, lit, bits) chars_add(t, lit, sizeof(lit) - 1, bits)

// The range is inclusive at both ends, and `to` must stay below 256, the table's byte range. Bits
// are OR-ed, so existing classes are kept.
void add_range(bt_chars t, unsigned from, unsigned to, uint16_t bits)
{
    for (unsigned c = from; c <= to; c++)
        t[c] |= bits;
}

void build_class_tables()
{
    // A byte can carry several classes. NUL gets both BT_HTML_NUL_VT and BT_HTML_NUL from two
    // separate ADD calls.
    bt_chars_init(bt_chars_html_chars);
    ADD(bt_chars_html_chars, ">", BT_HTML_GT);
    ADD(bt_chars_html_chars, " \t\r\n\f", BT_HTML_BLANK);
    ADD(bt_chars_html_chars, "'", BT_HTML_SQUOTE);
    ADD(bt_chars_html_chars, "\"", BT_HTML_DQUOTE);
    ADD(bt_chars_html_chars, "=", BT_HTML_EQUAL);
    ADD(bt_chars_html_chars, "/", BT_HTML_SLASH);
    ADD(bt_chars_html_chars, "\0\v", BT_HTML_NUL_VT);
    ADD(bt_chars_html_chars, "\0", BT_HTML_NUL);
    ADD(bt_chars_html_chars, "<", BT_HTML_LT);
    ADD(bt_chars_html_chars, "`", BT_HTML_BQUOTE);

    bt_chars_init(bt_chars_uri_chars);
    ADD(bt_chars_uri_chars, "jJ", BT_URI_J);
    ADD(bt_chars_uri_chars, "dD", BT_URI_D);
    ADD(bt_chars_uri_chars, " \t\r\n\f\v", BT_URI_BLANK);
    ADD(bt_chars_uri_chars, ",;", BT_URI_SEP);
    ADD(bt_chars_uri_chars, "`", BT_URI_CTRL);
    // Bytes 1 to 32 get BT_URI_CTRL, so space, TAB, CR, LF, FF and VT carry both BT_URI_BLANK and
    // BT_URI_CTRL. Byte 0 gets neither.
    add_range(bt_chars_uri_chars, 1, 32, BT_URI_CTRL);

    bt_chars_init(bt_chars_meta_content_chars);
    ADD(bt_chars_meta_content_chars, " \t\r\n\f\v", BT_META_BLANK);
    ADD(bt_chars_meta_content_chars, ";,", BT_META_SEP);

    bt_chars_init(bt_chars_js_chars);
    // These seven letters take both the key-start and identifier bits. The later add_range calls
    // OR BT_JS_IDENT into them again, which changes nothing.
    ADD(bt_chars_js_chars, "vFfdDeE", BT_JS_KEY_START | BT_JS_IDENT);
    add_range(bt_chars_js_chars, 'a', 'z', BT_JS_IDENT);
    add_range(bt_chars_js_chars, 'A', 'Z', BT_JS_IDENT);
    add_range(bt_chars_js_chars, '0', '9', BT_JS_IDENT);
    ADD(bt_chars_js_chars, "$_", BT_JS_IDENT);
    ADD(bt_chars_js_chars, "\t \f\v", BT_JS_BLANK);
    ADD(bt_chars_js_chars, "\n\r", BT_JS_EOL);
    ADD(bt_chars_js_chars, "(){", BT_JS_PAREN);

    bt_chars_init(bt_chars_asp_chars);
    // The order matters here: add_range only sets bits, so TAB, LF and CR are cleared after the
    // 1..31 range is added. Byte 0 is never marked binary.
    add_range(bt_chars_asp_chars, 1, 31, BT_ASP_BINARY);
    bt_chars_asp_chars[(unsigned char)'\t'] &= (uint16_t)~BT_ASP_BINARY;
    bt_chars_asp_chars[(unsigned char)'\n'] &= (uint16_t)~BT_ASP_BINARY;
    bt_chars_asp_chars[(unsigned char)'\r'] &= (uint16_t)~BT_ASP_BINARY;
    add_range(bt_chars_asp_chars, 127, 255, BT_ASP_BINARY);
    // '<', '%' and '"' belong to BT_ASP_SPECIAL and also get their own single-character bits
    // below.
    ADD(bt_chars_asp_chars, "'Rr/<%\"", BT_ASP_SPECIAL);
    ADD(bt_chars_asp_chars, "\n", BT_ASP_LF);
    ADD(bt_chars_asp_chars, "*", BT_ASP_STAR);
    ADD(bt_chars_asp_chars, "-", BT_ASP_DASH);
    ADD(bt_chars_asp_chars, "\"", BT_ASP_DQUOTE);
    ADD(bt_chars_asp_chars, "<", BT_ASP_LT);
    ADD(bt_chars_asp_chars, "%", BT_ASP_PERCENT);

    bt_chars_init(bt_chars_css_chars);
    ADD(bt_chars_css_chars, "ueUE", BT_CSS_KEY_START);
    ADD(bt_chars_css_chars, " \t\r\n\f", BT_CSS_BLANK);
    ADD(bt_chars_css_chars, "'", BT_CSS_SQUOTE);
    ADD(bt_chars_css_chars, "\"", BT_CSS_DQUOTE);
    ADD(bt_chars_css_chars, ")", BT_CSS_RPAREN);
    ADD(bt_chars_css_chars, "/", BT_CSS_SLASH);

    bt_chars_init(bt_chars_pdf_chars);
    ADD(bt_chars_pdf_chars, " \t\r\n\f\v", BT_PDF_BLANK);
}

} // namespace

// The return codes of every init call are dropped, and tables_ready is set even when some matchers
// stayed unbuilt. A second call returns at once only while tables_ready holds.
void bt_tables_init(void)
{
    std::lock_guard<std::mutex> lock(tables_mutex);
    if (tables_ready)
        return;
    // Failures leave cleared matchers that never match; scanning goes on.
    bt_gstrs_init(&bt_gstrs_file_type_tags, utf8_file_type_tags, BT_N_FILE_TYPE_TAGS, 0);
    str_init(&bt_str_pkzip, "PK\x03\x04", 4, 0);
    bt_gstrs_init(&bt_gstrs_pdf_js, utf8_pdf_js_tags, BT_N_PDF_JS_TAGS, 0);
    str_init(&bt_str_pdf_script, "/SCRIPT", 7, 0);
    str_init(&bt_str_gif_89, "GIF89a", 6, 0);
    str_init(&bt_str_gif_87, "GIF87a", 6, 0);
    // d.g[enc] and d.s[enc] are element enc of each three-element array, built with
    // enc_flags[enc]. This gives every HTML-family matcher one compiled copy per encoding.
    for (int enc = 0; enc < 3; enc++) {
        for (const group_def &d : html_groups)
            bt_gstrs_init(&d.g[enc], d.rows, d.count, enc_flags[enc]);
        for (const str_def &d : html_strs)
            str_init(&d.s[enc], d.text, strlen(d.text), enc_flags[enc]);
    }
    // The class tables are rebuilt from scratch: bt_chars_init clears each one before the bits are
    // added.
    build_class_tables();
    tables_ready = true;
}

// Does nothing unless init has completed. Afterwards every matcher is zeroed and tables_ready is
// false, so bt_tables_init can compile everything again.
void bt_tables_fini(void)
{
    std::lock_guard<std::mutex> lock(tables_mutex);
    if (!tables_ready)
        return;
    bt_gstrs_fini(&bt_gstrs_file_type_tags);
    bt_str_fini(&bt_str_pkzip);
    bt_gstrs_fini(&bt_gstrs_pdf_js);
    bt_str_fini(&bt_str_pdf_script);
    bt_str_fini(&bt_str_gif_89);
    bt_str_fini(&bt_str_gif_87);
    // This walks the same group_def and str_def arrays as bt_tables_init, so every per-encoding
    // matcher that was built is released.
    for (int enc = 0; enc < 3; enc++) {
        for (const group_def &d : html_groups)
            bt_gstrs_fini(&d.g[enc]);
        for (const str_def &d : html_strs)
            bt_str_fini(&d.s[enc]);
    }
    tables_ready = false;
}
