// The active-content scanner's framework: streams a file through the engine's
// I/O plug-in into a root context and runs a state machine over it, with
// child contexts (second readings of the same bytes) forked on request.
//
// A tree holds at most SCAN_MAX_CTX contexts and lives for one scan. Nothing
// here is shared between scans except the read-only keyword tables, so any
// number of threads may scan at once, each with its own plug-in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"
#include "ze_ioplugin.h"

// Log prefix of a context: "[kind:depth]".
#define SCAN_CTX_FMT "[%d:%d]"
#define SCAN_CTX_ARGS(c) (int)(c)->kind, (int)(c)->depth

// Absolute position of p in ctx's stream (bytes fed so far minus those after p).
static inline intmax_t scan_ctx_pos(const scan_ctx *ctx, const uint8_t *p)
{
    return (intmax_t)ctx->offset - (intmax_t)(ctx->fill - p);
}

// ---------------------------------------------------------------------------
// Contexts

// A new context: a root without parent, else a child of parent's tree (depth,
// root, the speculative and ignored-block bits and block_elem_id inherited;
// with copy, also the parent's mask, state, pending_value, elem_id and an
// inner context like the parent's). None when the tree already holds
// SCAN_MAX_CTX contexts, the size is SCAN_LOOKBEHIND or less, or memory fails.
scan_ctx *scan_new_ctx(scan_ctx *parent, size_t size, int copy);
// A node with a new child context of SCAN_CHILD_BUF bytes; the caller links it
// (scan_link_child). None when the context cannot be made.
scan_child *scan_new_child(scan_ctx *ctx, int copy, scan_decoder_fn decoder, scan_state_fn state);
void scan_link_child(scan_ctx *ctx, scan_child *node); // at the head
void scan_unlink_child(scan_ctx *ctx, scan_child *node);
// Grows the buffer by n bytes, keeping look-behind and data. 0 or -ENOMEM
// (the context unchanged).
int scan_increase_buf(scan_ctx *ctx, size_t n);
// Release a node with its tree, and a context with its inner context, its
// children, its buffer and its collect bytes. Each context freed lowers the
// root's ctx_count. Both accept none.
void scan_free_child(scan_child *node);
void scan_free_ctx(scan_ctx *ctx);

// ---------------------------------------------------------------------------
// Driving

// Reads the file through the plug-in (at most max_len bytes when max_len > 0)
// and runs start over it from state 0. Returns the state's result (> 0 found)
// or 0 / the deferred result of a speculative child.
int scan_file(const ZEIOPlugIn *io, const char *name, long max_len, int enc, scan_state_fn start);
// Runs state over ctx's unconsumed data, then keeps the look-behind and the
// unconsumed rest. Returns the last result of the state.
int scan_buf(scan_ctx *ctx, scan_state_fn state, int enc);
// Decodes input into ctx and scans it; scan_enc -1 asks for the zero-byte
// encoding sniff (a UTF-16 verdict forks a child of kind 1). *rc is the
// caller's running result: above 0 nothing more is scanned. Returns the input
// bytes consumed (all of them when *rc is above 0 or the input was skipped).
size_t scan_next_buf(scan_ctx *ctx, scan_decoder_fn decoder, scan_state_fn state, const uint8_t *input, size_t n,
                     int in_enc, int scan_enc, unsigned flags, int *rc);
// The result a scan ends with when nothing was found directly: matched[0] or
// matched[1] of the root, else of its first child that has one.
int scan_eval_ctx(scan_ctx *root, int rc);

// ---------------------------------------------------------------------------
// Root state of text and binary scans and the fork table

// Runs scan_html_buf_for_active_content over the chunk, feeds every child the
// bytes it consumed, destroys stuck children and forks on request.
int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc);
// The same with another dispatcher in place of the HTML one (tests).
int scan_bin_run(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                 int enc, scan_state_fn dispatch);
// Creates, links and logs the child for fork request rc (-2..-10) at pos. When
// the tree refuses it, the context's open-child bit of that kind is set in its
// place (and remembered in refused_bits) so the asking state moves on. Returns
// the node or none.
scan_child *fork_scan_right_ctx(scan_ctx *ctx, int rc, const uint8_t *pos, int enc);

// Start state of sapscan_scan_gifar_jar: a GIF signature at the position.
int scan_gifar_jar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                   int enc);

// ---------------------------------------------------------------------------
// Character predicates (in UTF-16 the other byte of the unit must be 0)

int is_space_char(const uint8_t *p, int enc);      // TAB LF VT FF CR space
int is_html_space_char(const uint8_t *p, int enc); // TAB LF FF CR space
int is_alnum_char(const uint8_t *p, int enc);      // ASCII letters and digits

// ---------------------------------------------------------------------------
// XSLT hook. In this system no transformation runs: init and transform return
// 0 and no output arrives; the callbacks keep the contract.

struct scan_xslt_arg {
    scan_ctx *ctx; // inner context that scans the output
    int enc;
};
typedef size_t (*xslt_result_fn)(const uint8_t *output, size_t len, void *arg);
typedef void (*xslt_final_fn)(void *arg);
int xslt_init(void);
int xslt_transform(const uint8_t *document, size_t document_len, const uint8_t *style_sheet, size_t style_sheet_len,
                   void *arg, xslt_result_fn result, xslt_final_fn final_cb);
void xslt_fini(void);
size_t scan_html_xslt_result(const uint8_t *output, size_t len, void *arg);
void scan_html_xslt_result_final(void *arg);

// ---------------------------------------------------------------------------
// Memory counter of the calling thread's scans: bytes held by contexts
// (records, buffers, collected bytes). scan_mem_reset starts a new peak from
// what is held now; scan_mem_peak is the largest amount held since.
void scan_mem_reset(void);
size_t scan_mem_peak(void);

// ---------------------------------------------------------------------------
// Module setting debug_read_unit: the largest read the scanner asks for; 0 or
// less means no bound.
void sapscan_set_debug_read_unit(int bytes);
int sapscan_get_debug_read_unit(void);
