// Keyword tables of the active-content scanner and their compiled forms.
//
// Every name the scanner recognises (tags, attributes, URI schemes, charsets,
// PDF keys, file signatures, script keywords) is written once below as a
// constant row table. bt_tables_init compiles them into group matchers
// (bt_gstrs_*), single-keyword matchers (bt_str_*) and character-class tables
// (bt_chars_*). The HTML family is compiled once per scanner encoding and
// matched without regard to ASCII case: index the arrays by the encoding
// number (0 8-bit, 1 UTF-16LE, 2 UTF-16BE).
#pragma once

#include "bt_text.h"

// Ids of the keyword rows, shared by the tables (one id may appear in several).
enum bt_tag_id {
    BT_ID_SCRIPT = 1,             // "<script", "script", "</script"
    BT_ID_APPLET = 2,             // "<applet", "applet"
    BT_ID_OBJECT = 3,             // "<object", "object"
    BT_ID_EMBED = 4,              // "<embed", "embed"
    BT_ID_ASP_OPEN = 5,           // "<%"
    BT_ID_PHP_OPEN = 6,           // "<?php"
    BT_ID_EVENT = 10,             // every event-handler attribute
    BT_ID_XML_STYLESHEET = 11,    // "<?xml-stylesheet"
    BT_ID_COMMENT = 12,           // "<!--", "<!--!>", "<!---!>"
    BT_ID_COND_IF = 13,           // "<!--[if"
    BT_ID_COND_REVEAL_IF = 14,    // "<![if"
    BT_ID_COND_ENDIF = 15,        // "<![endif]-->"
    BT_ID_IFRAME = 16,            // "<iframe", "</iframe" as a raw-text end tag
    BT_ID_SRCDOC = 17,            // "srcdoc"
    BT_ID_URL_ATTR = 18,          // attributes holding a URL
    BT_ID_DATA_URI = 19,          // "data:"
    BT_ID_HTTP_URI = 20,          // "http://", "https://"
    BT_ID_JAVASCRIPT_URI = 21,    // "javascript:"
    BT_ID_VBSCRIPT_URI = 22,      // "vbscript:"
    BT_ID_UTF8 = 23,              // "utf-8"
    BT_ID_UTF16LE = 24,           // "utf-16", "utf-16le"
    BT_ID_UTF16BE = 25,           // "utf-16be"
    BT_ID_XSL_ELEMENT = 26,       // "<xsl:element"
    BT_ID_XSL_ATTRIBUTE = 27,     // "<xsl:attribute"
    BT_ID_NAME = 28,              // "name"
    BT_ID_TITLE = 29,             // "<title", "</title"
    BT_ID_STYLE = 30,             // "<style", "</style"
    BT_ID_TEXTAREA = 31,          // "<textarea", "</textarea"
    BT_ID_NOFRAMES = 32,          // "<noframes", "</noframes"
    BT_ID_NOSCRIPT = 33,          // "<noscript", "</noscript"
    BT_ID_META = 34,              // "<meta"
    BT_ID_CONTENT = 35,           // "content"
    BT_ID_CHARSET = 36,           // "charset"
    BT_ID_ASP_COMMENT = 37,       // "<%--"
    BT_ID_PERCENT = 38,           // "%"
    BT_ID_PHP = 39,               // "?php"
    BT_ID_STYLE_ATTR = 40,        // "style" (attribute)
    BT_ID_CSS_URL = 41,           // "url("
    BT_ID_CSS_EXPRESSION = 42,    // "expression("
    BT_ID_IFRAME_END = 43,        // "</iframe"
    BT_ID_NOFRAMES_END = 44,      // "</noframes"
    BT_ID_NOSCRIPT_END = 45,      // "</noscript"
    BT_ID_XSL_ATTRIBUTE_END = 47, // "</xsl:attribute"
    BT_ID_XSL_VALUE_OF = 48,      // "<xsl:value-of"
    BT_ID_XSL_TEXT = 49,          // "<xsl:text"
    BT_ID_VBS_BLOCK = 128,        // VBScript block openers

    // utf8_file_type_tags
    BT_ID_FT_CAR = 1,
    BT_ID_FT_KEP = 2,
    BT_ID_FT_SIM = 3,
    BT_ID_FT_UTF8_BOM = 4,
    BT_ID_FT_UTF16LE_BOM = 5,
    BT_ID_FT_UTF16BE_BOM = 6,

    // utf8_pdf_js_tags
    BT_ID_PDF_JS = 7,
};

// Bits of the text-file tables (utf8_html_file_tags, utf8_html_file_leading_tags).
enum {
    BT_FILE_HTML = 2,
    BT_FILE_SCRIPT = 6, // HTML and a script tag
    BT_FILE_XML = 8,
    BT_FILE_SVG = 16,
    BT_FILE_XSL = 32,
    BT_FILE_XHTML = 64,
    BT_FILE_HTA = 256,
};

// ---------------------------------------------------------------------------
// Source rows, in the order of their definition.

enum {
    BT_N_HTML_FILE_TAGS = 14,
    BT_N_HTML_FILE_LEADING_TAGS = 34,
    BT_N_VBS_TAGS = 2,
    BT_N_HTML_SCRIPT_TAGS = 26,
    BT_N_ASP_TAGS = 3,
    BT_N_HTML_XSL_SCRIPT_TAGS = 6,
    BT_N_HTML_EVENT_TAGS = 130,
    BT_N_HTML_ATTR_TAGS = 22,
    BT_N_URI_SCHEME_TAGS = 5,
    BT_N_URI_CHARSET_TAGS = 4,
    BT_N_HTML_PCDATA_END_TAGS = 8,
    BT_N_FILE_TYPE_TAGS = 9,
    BT_N_CSS_TAGS = 2,
    BT_N_PDF_JS_TAGS = 6,
};

extern const bt_str utf8_html_file_tags[BT_N_HTML_FILE_TAGS];
extern const bt_str utf8_html_file_leading_tags[BT_N_HTML_FILE_LEADING_TAGS];
extern const bt_str utf8_vbs_tags[BT_N_VBS_TAGS];
extern const bt_str utf8_html_script_tags[BT_N_HTML_SCRIPT_TAGS];
extern const bt_str utf8_asp_tags[BT_N_ASP_TAGS];
extern const bt_str utf8_html_xsl_script_tags[BT_N_HTML_XSL_SCRIPT_TAGS];
extern const bt_str utf8_html_event_tags[BT_N_HTML_EVENT_TAGS];
extern const bt_str utf8_html_attr_tags[BT_N_HTML_ATTR_TAGS];
extern const bt_str utf8_uri_scheme_tags[BT_N_URI_SCHEME_TAGS];
extern const bt_str utf8_uri_charset_tags[BT_N_URI_CHARSET_TAGS];
extern const bt_str utf8_html_pcdata_end_tags[BT_N_HTML_PCDATA_END_TAGS];
extern const bt_str utf8_file_type_tags[BT_N_FILE_TYPE_TAGS];
extern const bt_str utf8_css_tags[BT_N_CSS_TAGS];
extern const bt_str utf8_pdf_js_tags[BT_N_PDF_JS_TAGS];

// ---------------------------------------------------------------------------
// Compiled forms. A matcher that could not be built stays cleared and never
// matches.

// 8-bit, exact.
extern bt_gstrs bt_gstrs_file_type_tags;
extern bt_gstrs bt_gstrs_pdf_js;
extern bt_str bt_str_pkzip;      // "PK" 03 04
extern bt_str bt_str_pdf_script; // "/SCRIPT"
extern bt_str bt_str_gif_89;     // "GIF89a"
extern bt_str bt_str_gif_87;     // "GIF87a"

// Per encoding, case ignored.
extern bt_gstrs bt_gstrs_html_script_tags[3];
extern bt_gstrs bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs bt_gstrs_html_event_tags[3];
extern bt_gstrs bt_gstrs_html_attr_tags[3];
extern bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs bt_gstrs_html_file_tags[3];
extern bt_gstrs bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs bt_gstrs_vbs_tags[3];
extern bt_gstrs bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs bt_gstrs_uri_charset_tags[3];
extern bt_gstrs bt_gstrs_asp_tags[3];
extern bt_gstrs bt_gstrs_css_tags[3];

extern bt_str bt_str_html_comment_end[3];      // "-->"
extern bt_str bt_str_html_comment_excl_end[3]; // "--!>"
extern bt_str bt_str_html_style_end[3];        // "</style"
extern bt_str bt_str_html_cond_reveal_end[3];  // "<![endif]>"
extern bt_str bt_str_uri_charset[3];           // "charset"
extern bt_str bt_str_uri_base64[3];            // "base64"
extern bt_str bt_str_meta_content_url[3];      // "url"
extern bt_str bt_str_meta_content_charset[3];  // "charset"
extern bt_str bt_str_meta_content_utf7[3];     // "utf-7"
extern bt_str bt_str_js_var[3];                // "var"
extern bt_str bt_str_js_function[3];           // "function"
extern bt_str bt_str_vbs_dim[3];               // "dim"
extern bt_str bt_str_vbs_end[3];               // "end"
extern bt_str bt_str_asp_rem[3];               // "rem"
extern bt_str bt_str_asp_comment[3];           // "<%--"
extern bt_str bt_str_asp_comment_end[3];       // "--%>"
extern bt_str bt_str_asp_php[3];               // "<?php"

// ---------------------------------------------------------------------------
// Character-class tables and their class bits.

extern bt_chars bt_chars_html_chars;
extern bt_chars bt_chars_uri_chars;
extern bt_chars bt_chars_meta_content_chars;
extern bt_chars bt_chars_js_chars;
extern bt_chars bt_chars_asp_chars;
extern bt_chars bt_chars_css_chars;
extern bt_chars bt_chars_pdf_chars;

enum { // bt_chars_html_chars
    BT_HTML_GT = 1,
    BT_HTML_BLANK = 2, // space, TAB, CR, LF, FF
    BT_HTML_SQUOTE = 4,
    BT_HTML_DQUOTE = 8,
    BT_HTML_EQUAL = 16,
    BT_HTML_SLASH = 32,
    BT_HTML_NUL_VT = 64,
    BT_HTML_NUL = 128,
    BT_HTML_LT = 256,
    BT_HTML_BQUOTE = 512,
};
enum { // bt_chars_uri_chars
    BT_URI_J = 1,
    BT_URI_D = 2,
    BT_URI_BLANK = 4, // WS5 and VT
    BT_URI_SEP = 8,   // "," ";"
    BT_URI_CTRL = 16, // backquote and bytes 1..32
};
enum { // bt_chars_meta_content_chars
    BT_META_BLANK = 1,
    BT_META_SEP = 2,
};
enum {                   // bt_chars_js_chars
    BT_JS_KEY_START = 1, // v F f d D e E
    BT_JS_IDENT = 2,
    BT_JS_BLANK = 4,  // TAB, space, FF, VT
    BT_JS_EOL = 8,    // LF, CR
    BT_JS_PAREN = 16, // ( ) {
};
enum { // bt_chars_asp_chars
    BT_ASP_BINARY = 1,
    BT_ASP_SPECIAL = 2, // ' R r / < % "
    BT_ASP_LF = 4,
    BT_ASP_STAR = 8,
    BT_ASP_DASH = 16,
    BT_ASP_DQUOTE = 32,
    BT_ASP_LT = 64,
    BT_ASP_PERCENT = 128,
};
enum {                    // bt_chars_css_chars
    BT_CSS_KEY_START = 1, // u e U E
    BT_CSS_BLANK = 2,
    BT_CSS_SQUOTE = 4,
    BT_CSS_DQUOTE = 8,
    BT_CSS_RPAREN = 16,
    BT_CSS_SLASH = 32,
};
enum { // bt_chars_pdf_chars
    BT_PDF_BLANK = 1,
};

// Compiles every matcher above (in a fixed order: the 8-bit exact ones, then
// the HTML family for encodings 0, 1, 2) and builds the class tables. Runs
// once; later calls return at once until bt_tables_fini. Must not overlap a
// scan.
void bt_tables_init(void);
// Releases every compiled matcher; the class tables stay as they are.
void bt_tables_fini(void);
