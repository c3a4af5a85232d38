// State functions of the active-content scanner (the scan_state_fn contract of
// scan_ctx.h). The framework (scan_frame.h) runs them over a context's data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

// ---------------------------------------------------------------------------
// HTML family (scan_html_states.cpp). scan_bin_buf_for_active_content runs
// scan_html_buf_for_active_content over each chunk and turns its fork requests
// (-2..-10) into child contexts.

// The HTML dispatcher: data, tag, attribute, comment, raw-text, URI and meta
// states. May return a fork request -2..-10.
int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                     const uint8_t **pcur, int enc);
// Server-side script (ASP, PHP) reading of a text or binary file; the state of
// the kind-2 child.
int scan_asp_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc);
// Called by the framework right after it forked the IE-mode child (kind 3, a
// copy of ctx) at pos: seeds the child with the end of what ctx consumed, as
// its copied state needs, before any new data reaches it.
void scan_html_seed_ie_child(scan_ctx *ctx, scan_ctx *child, const uint8_t *pos, int enc);

// ---------------------------------------------------------------------------
// Script-language sniffer (scan_script_lang.cpp): 64 JavaScript, 128 VBScript.

enum {
    SCAN_JS_VAR = 1,      // "var" and a blank
    SCAN_JS_FUNCTION = 2, // a function definition reached its "{"
    SCAN_VBS_DIM = 4,     // "dim" and a blank
    SCAN_VBS_BLOCK = 8,   // "end sub", "end if", or a function header ending a line
    SCAN_LANG_JAVASCRIPT = 64,
    SCAN_LANG_VBSCRIPT = 128,
};
int scan_script_language_buf(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                             const uint8_t **pcur, int enc);

// ---------------------------------------------------------------------------
// PDF and GIF hybrids (scan_pdf_gif.cpp): result 1 when found.

// A "/JS" key (also with "#" escapes) whose value is an object reference, a
// literal or hexadecimal string, or "/SCRIPT".
int scan_pdf_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc);
// A ZIP local-file signature anywhere (a GIF that is also a JAR).
int scan_gifar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc);

// ---------------------------------------------------------------------------
// Machines that run on inner contexts of the HTML states.

// One URL: script schemes (21 javascript:, 22 vbscript:), an http(s) style-sheet
// reference (11), a data: URL decoded and scanned as HTML.
int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc);
// The content attribute of a meta tag: its url and charset parts.
int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                             const uint8_t **pcur, int enc);
// Style sheets and style attributes: expression( (42) and url(...).
int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc);
// Names of XSL element and attribute constructors, and a meta charset value
// (inner state 1, 2 or 3).
int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                           const uint8_t **pcur, int enc);
