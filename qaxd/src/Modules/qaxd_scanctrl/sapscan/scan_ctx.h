// The scanning context of the active-content scanner: one reading of the data
// (the file itself, a child reading in another encoding or a decoded stream,
// or an inner context for embedded content), with its buffer and state.
//
// Buffer layout: buf[0..64) is the look-behind area; data = buf + 64 starts
// the data area and data_end = data + buf_size - 64 ends it. The bytes from
// lookbehind to data were consumed last (at most 64, states may look back into
// them); the bytes from data to fill are unconsumed input. Decoders append at
// fill and never beyond data_end.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct scan_child;

struct scan_ctx {
    uint64_t mask;          // flag word: framework bits below, lower bits belong to the states
    uint32_t state;         // current state number
    uint32_t pending_value; // numeric character reference being stripped across buffers
    uint32_t elem_id;       // keyword id of the current element
    uint32_t block_elem_id; // keyword id of the enclosing element whose content is ignored
    int32_t matched[2];     // deferred matches: [0] open-comment child, [1] open-quote child
    int32_t sniffed_enc;    // encoding sniffed from this context's data; -1 until sniffed
    uint8_t depth;          // depth in the tree; 0 for the root
    uint8_t kind;           // kind of context (SCAN_KIND_*)
    uint16_t ctx_count;     // live contexts in the tree; kept on the root
    uint64_t offset;        // bytes fed into this context so far
    uint32_t buf_size;      // size of buf, look-behind included
    uint8_t *buf;           // owned buffer
    uint8_t *data;          // buf + 64
    uint8_t *data_end;      // data + buf_size - 64
    uint8_t *lookbehind;    // first valid look-behind byte, between buf and data
    uint8_t *fill;          // end of the valid data
    scan_ctx *root;         // root of the tree; the root points to itself
    scan_ctx *parent;       // none for the root
    scan_ctx *inner;        // owned nested context for embedded content
    scan_child *children;   // head of the owned child list, newest first
    uint8_t *collect;       // owned bytes appended by children with SCAN_BIT_COLLECT
    uint32_t collect_len;   // bytes in collect, always below 4096
    const char *name;       // file name (root only; informational, not owned)
    // Open-child bits (40..46) set in place of a fork the tree refused (full or
    // out of memory), so the state that asked moves on instead of asking again
    // at the same position; cleared when one of this context's children ends.
    uint64_t refused_bits;
};

enum {
    SCAN_LOOKBEHIND = 64, // look-behind bytes in front of the data area
};

// Context kinds.
enum {
    SCAN_KIND_PLAIN = 0,   // root or inner context
    SCAN_KIND_SNIFFED = 1, // sniffed-encoding stream
    SCAN_KIND_SERVER_SCRIPT = 2,
    SCAN_KIND_IE_MODE = 3,
    SCAN_KIND_COND_HIDDEN = 4,
    SCAN_KIND_COND_REVEAL = 5,
    SCAN_KIND_OPEN_COMMENT = 6,
    SCAN_KIND_UTF7 = 7,
    SCAN_KIND_PCDATA_COMMENT = 8,
    SCAN_KIND_IGNORED_BLOCK = 9,
    SCAN_KIND_OPEN_QUOTE = 10,
};

// Framework bit numbers of scan_ctx.mask (test with SCAN_BIT(n)).
#define SCAN_BIT(n) (UINT64_C(1) << (n))
enum {
    SCAN_BIT_HEX_REF_PENDING = 32, // hexadecimal character reference pending across buffers
    SCAN_BIT_DEC_REF_PENDING = 33, // decimal character reference pending across buffers
    SCAN_BIT_UTF7_IN_RUN = 34,     // the UTF-7 decoder of this context is inside a base64 run
    SCAN_BIT_SPECULATIVE = 35,     // speculative reading; inherited by every child
    SCAN_BIT_UTF7_STREAM = 36,     // this context reads a UTF-7 stream
    SCAN_BIT_IGNORED_BLOCK = 37,   // this context skips an ignored block; inherited
    SCAN_BIT_OPEN_SERVER_SCRIPT = 40,
    SCAN_BIT_OPEN_IE_MODE = 41,
    SCAN_BIT_OPEN_COMMENT = 42,
    SCAN_BIT_OPEN_UTF7 = 43,
    SCAN_BIT_OPEN_PCDATA_COMMENT = 44,
    SCAN_BIT_OPEN_IGNORED_BLOCK = 45,
    SCAN_BIT_OPEN_QUOTE = 46,
    SCAN_BIT_STUCK = 56,        // no progress or finished: skipped and destroyed by the parent
    SCAN_BIT_EOF = 57,          // no more data after the current buffer
    SCAN_BIT_COLLECT = 59,      // append decoded bytes to the parent's collect
    SCAN_BIT_XSLT_MATCHED = 60, // the XSLT output of this context was evaluated and matched
};

// State function: runs over the len bytes from cur (the unconsumed data; the
// bytes from lookbehind to cur were consumed before) and stores the new
// position in *pcur. Returns > 0 found (the scan's result), 0 more data needed
// (everything from *pcur on is kept), -1 continue, -2..-10 continue and fork a
// child of that kind at *pcur (states under scan_bin_buf_for_active_content
// only), any other negative value continue. A state must not grow its own
// context's buffer (its pointers would move); inner and child contexts it may.
typedef int (*scan_state_fn)(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                             const uint8_t **pcur, int enc);

// Decoder of a child or inner context: appends the decoded form of n input
// bytes at ctx->fill (never beyond data_end), advances fill, stores the bytes
// appended in *out_len and returns the input bytes consumed. flags bit 0: the
// input is final; the other bits belong to the decoder.
typedef size_t (*scan_decoder_fn)(scan_ctx *ctx, const uint8_t *in, size_t n, size_t *out_len, int enc, unsigned flags);

// One node of a context's child list (newest first).
struct scan_child {
    scan_ctx *ctx;           // owned child context
    scan_decoder_fn decoder; // turns the parent's bytes into the child's data
    scan_state_fn state;     // state function the child runs
    scan_child *prev;
    scan_child *next;
    uint32_t back; // bytes of the parent's last piece the child did not consume
};

enum {
    SCAN_MAX_CTX = 64, // contexts per tree, inner contexts included
    // Forked readings leave this many of them to inner contexts (attribute
    // values, style sheets, URLs), so a tree filled with speculative readings
    // never leaves a value unread.
    SCAN_INNER_RESERVE = 8,
    SCAN_ROOT_BUF = 4096,    // root buffer, look-behind included
    SCAN_CHILD_BUF = 128,    // first buffer of children and inner contexts
    SCAN_COLLECT_MAX = 4096, // collect stays below this
    // A child or inner context whose state keeps waiting does not grow past
    // this: its oldest waiting bytes are dropped instead.
    SCAN_CHILD_BUF_MAX = 65536 + SCAN_LOOKBEHIND,
};
