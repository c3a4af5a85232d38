// The scanner framework: context tree, chunked reading, the scan loop with
// its stuck test and compaction, decoding into child contexts, the fork table
// of the text and binary root state, and the XSLT hook.
#include "scan_frame.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "bt_decode.h"
#include "bt_tables.h"
#include "bt_unit.h"
#include "qaxd_log.h"
#include "scan_decoders.h"
#include "scan_states.h"

namespace {

// Stuck mark: set on a context whose state cannot get past a position.
const uint64_t kStuck = SCAN_BIT(SCAN_BIT_STUCK);
const uint64_t kEof = SCAN_BIT(SCAN_BIT_EOF);

// Maximum bytes per cf_Read in scan_file; INT_MAX leaves reads limited only by buffer room. It is
// shared by all threads, and relaxed ordering is enough for a single value.
std::atomic<int> debug_read_unit {INT_MAX};

// Bytes held by the contexts of this thread's scans (records, buffers,
// collected bytes) and their peak since the last reset.
thread_local size_t mem_now = 0;
thread_local size_t mem_peak = 0;

// Raises the peak whenever the running total passes it.
void mem_add(size_t n)
{
    mem_now += n;
    if (mem_now > mem_peak)
        mem_peak = mem_now;
}
// Clamped at 0, so freeing more than was counted cannot wrap around.
void mem_sub(size_t n) { mem_now = n > mem_now ? 0 : mem_now - n; }

// A state that keeps returning "continue" without moving its position (while
// changing its state or mask, so the stuck test does not see it) is treated as
// stuck after this many calls.
const int kMaxIdleCalls = 1024;

// Bytes a root keeps when its state waits on a full buffer: room for the
// longest keyword in UTF-16 (80 bytes) and the character after it.
const size_t kKeepWhenFull = 128;

// Bytes between cur and the end of the data, cut to whole units of enc.
size_t unconsumed_units(const scan_ctx *ctx, const uint8_t *cur, int enc)
{
    return bt_round_len((size_t)(ctx->fill - cur), enc);
}

// Keeps the look-behind (at most 64 bytes before cur) and moves the
// unconsumed bytes from cur on to the start of the data area.
void compact(scan_ctx *ctx, const uint8_t *cur)
{
    // d is the look-behind currently held before cur. Fewer than SCAN_LOOKBEHIND bytes are kept
    // whole; otherwise only the last SCAN_LOOKBEHIND bytes are kept, placed at buf so they end at
    // data.
    size_t d = (size_t)(cur - ctx->lookbehind);
    if (d < SCAN_LOOKBEHIND) {
        // The look-behind is moved first. Its destination ends at data, at or below cur, so it
        // cannot overwrite the unconsumed bytes moved next.
        memmove(ctx->data - d, cur - d, d);
        ctx->lookbehind = ctx->data - d;
    } else {
        memmove(ctx->buf, cur - SCAN_LOOKBEHIND, SCAN_LOOKBEHIND);
        ctx->lookbehind = ctx->buf;
    }
    size_t rest = (size_t)(ctx->fill - cur);
    memmove(ctx->data, cur, rest);
    ctx->fill = ctx->data + rest;
}

// A state waits on more data than its buffer holds: drop the oldest waiting
// bytes (they become look-behind), keeping the last keep bytes, so reading
// goes on and the state resumes on what follows. An even count keeps UTF-16
// units whole.
void drop_waiting(scan_ctx *ctx, size_t keep)
{
    // Example: 1000 waiting bytes with keep 128 drops 872. With 131 waiting it drops 2, since 3
    // rounds down to an even count.
    size_t have = (size_t)(ctx->fill - ctx->data);
    if (have <= keep)
        return;
    size_t drop = (have - keep) & ~(size_t)1;
    if (!drop)
        return;
    QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":state waits on a full buffer: skipping %zu bytes @%jd/%jd",
             SCAN_CTX_ARGS(ctx), drop, scan_ctx_pos(ctx, ctx->data), (intmax_t)ctx->offset);
    compact(ctx, ctx->data + drop);
}

// Maps a fork kind to the context bit that marks its child as open; -1 for kinds without such a
// bit.
int open_bit_of_kind(int kind)
{
    switch (kind) {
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

// The fork table of scan_bin_buf_for_active_content, indexed by kind.
struct fork_def {
    // copy makes the child start from the parent's state, mask and inner context; the parent's
    // buffered bytes are not copied.
    const char *name;
    bool copy;
    scan_decoder_fn decoder;
    scan_state_fn state;
    // Bits added to the child's mask after creation.
    uint64_t child_bits;
    int child_state; // -1: keep the state the child got
};

const uint64_t kSpec = SCAN_BIT(SCAN_BIT_SPECULATIVE);

// Index is the kind, -rc for rc from -2 to -10. Entries 0 and 1 are never reached, because
// fork_scan_right_ctx accepts only that range.
const fork_def fork_table[11] = {
    {nullptr, false, nullptr, nullptr, 0, -1},
    {nullptr, false, nullptr, nullptr, 0, -1},
    {"server script stream", false, pre_scan_copy, scan_asp_buf_for_active_content, 0, -1},
    {"IE mode stream", true, pre_scan_strip_nul, scan_bin_buf_for_active_content, kSpec, -1},
    {"cond hidden stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, kSpec | SCAN_BIT(17), 8},
    {"cond reveal stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, kSpec | SCAN_BIT(18), 8},
    {"open ml comment stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, kSpec, 8},
    {"utf7 stream", true, pre_scan_utf7_decode, scan_bin_buf_for_active_content, SCAN_BIT(SCAN_BIT_UTF7_STREAM), -1},
    {"pcdata comment stream", true, pre_scan_copy, scan_bin_buf_for_active_content, 0, -1},
    {"ignored block", false, pre_scan_strip_nul, scan_bin_buf_for_active_content,
     kSpec | SCAN_BIT(SCAN_BIT_IGNORED_BLOCK), 0},
    {"open quote", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, kSpec, 0},
};

// Unlinks, logs and frees a child node, clearing the context's open-child bit
// of its kind. The end of a child also frees room in the tree, so forks
// refused before may be asked for again.
void destroy_child(scan_ctx *ctx, scan_child *node, int rc)
{
    scan_ctx *child = node->ctx;
    QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":Destroy ctx(%d,%d) = %d @%jd/%jd", SCAN_CTX_ARGS(ctx),
             SCAN_CTX_ARGS(child), rc, scan_ctx_pos(ctx, ctx->fill), (intmax_t)ctx->offset);
    // Clearing the open bit lets the parent fork this kind again.
    int bit = open_bit_of_kind(child->kind);
    if (bit >= 0)
        ctx->mask &= ~SCAN_BIT(bit);
    // Forks refused for lack of room were marked open through refused_bits. Clearing those bits
    // here makes the parent ask for them again.
    ctx->mask &= ~ctx->refused_bits;
    ctx->refused_bits = 0;
    // Unlinked before freeing, so the child list never points at freed memory.
    scan_unlink_child(ctx, node);
    scan_free_child(node);
}

} // namespace

// Starts a new peak measurement from the bytes still held.
void scan_mem_reset(void) { mem_peak = mem_now; }
size_t scan_mem_peak(void) { return mem_peak; }

void sapscan_set_debug_read_unit(int bytes) { debug_read_unit.store(bytes, std::memory_order_relaxed); }
int sapscan_get_debug_read_unit(void) { return debug_read_unit.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Contexts

scan_ctx *scan_new_ctx(scan_ctx *parent, size_t size, int copy)
{
    // The buffer must hold more than the look-behind reserve, and its size must fit the 32-bit
    // buf_size.
    if (size <= SCAN_LOOKBEHIND || size > UINT32_MAX)
        return nullptr;
    scan_ctx *root = parent ? parent->root : nullptr;
    // A child is refused once the tree holds SCAN_MAX_CTX contexts.
    if (root && root->ctx_count >= SCAN_MAX_CTX)
        return nullptr;
    // calloc leaves state, mask, children, inner and counters zero.
    scan_ctx *c = (scan_ctx *)calloc(1, sizeof(scan_ctx));
    if (!c)
        return nullptr;
    c->buf = (uint8_t *)malloc(size);
    if (!c->buf) {
        free(c);
        return nullptr;
    }
    mem_add(sizeof(scan_ctx) + size);
    // -1: no encoding sniffed yet; scan_next_buf decides it on the first output.
    c->sniffed_enc = -1;
    c->buf_size = (uint32_t)size;
    // The data area starts after the look-behind reserve; the look-behind starts out empty.
    c->data = c->lookbehind = c->fill = c->buf + SCAN_LOOKBEHIND;
    c->data_end = c->data + (size - SCAN_LOOKBEHIND);
    if (!parent) {
        c->root = c;
        c->ctx_count = 1;
        return c;
    }
    // Depth saturates at UINT8_MAX instead of wrapping.
    c->depth = parent->depth < UINT8_MAX ? (uint8_t)(parent->depth + 1) : UINT8_MAX;
    c->parent = parent;
    c->root = root;
    root->ctx_count++; // NOLINT(clang-analyzer-core.NullDereference): every context has its root
    // A fresh child inherits only the speculative and ignored-block bits.
    c->mask = parent->mask & (SCAN_BIT(SCAN_BIT_SPECULATIVE) | SCAN_BIT(SCAN_BIT_IGNORED_BLOCK));
    c->block_elem_id = parent->block_elem_id;
    if (copy) {
        // A copy reads on from where the parent stands; the parent is running, so
        // a stuck mark it may carry is not the copy's.
        c->mask = parent->mask & ~kStuck;
        c->refused_bits = parent->refused_bits;
        c->state = parent->state;
        c->pending_value = parent->pending_value;
        c->elem_id = parent->elem_id;
        c->block_elem_id = parent->block_elem_id;
        // The copy gets its own inner context, seeded with the parent inner's state and mask.
        if (parent->inner) {
            c->inner = scan_new_ctx(c, SCAN_CHILD_BUF, 0);
            if (!c->inner) {
                // Freeing c also takes it off the root's context count.
                scan_free_ctx(c);
                return nullptr;
            }
            c->inner->mask = parent->inner->mask & ~kStuck;
            c->inner->state = parent->inner->state;
            c->inner->pending_value = parent->inner->pending_value;
            c->inner->elem_id = parent->inner->elem_id;
            c->inner->block_elem_id = parent->inner->block_elem_id;
        }
    }
    return c;
}

scan_child *scan_new_child(scan_ctx *ctx, int copy, scan_decoder_fn decoder, scan_state_fn state)
{
    if (!ctx)
        return nullptr;
    // calloc leaves prev, next and back zero; the node is not linked until scan_link_child.
    scan_child *node = (scan_child *)calloc(1, sizeof(scan_child));
    if (!node)
        return nullptr;
    node->ctx = scan_new_ctx(ctx, SCAN_CHILD_BUF, copy);
    if (!node->ctx) {
        free(node);
        return nullptr;
    }
    node->decoder = decoder;
    node->state = state;
    return node;
}

void scan_link_child(scan_ctx *ctx, scan_child *node)
{
    node->prev = nullptr;
    // New nodes go to the head, so the loops over children visit the newest first.
    node->next = ctx->children;
    if (ctx->children)
        ctx->children->prev = node;
    ctx->children = node;
}

// Works for a node that is not in the list: with no prev and not the head, only its own links are
// cleared.
void scan_unlink_child(scan_ctx *ctx, scan_child *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else if (ctx->children == node)
        ctx->children = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->prev = node->next = nullptr;
}

int scan_increase_buf(scan_ctx *ctx, size_t n)
{
    if (!ctx || !ctx->buf)
        return -ENOMEM;
    size_t size = (size_t)ctx->buf_size + n;
    if (size > UINT32_MAX)
        return -ENOMEM;
    // Offsets are taken before realloc, which may move the block; every pointer is rebuilt from
    // them.
    size_t lb = (size_t)(ctx->lookbehind - ctx->buf);
    size_t fill = (size_t)(ctx->fill - ctx->buf);
    uint8_t *b = (uint8_t *)realloc(ctx->buf, size);
    if (!b)
        return -ENOMEM;
    mem_add(n);
    ctx->buf = b;
    ctx->buf_size = (uint32_t)size;
    ctx->lookbehind = b + lb;
    ctx->fill = b + fill;
    // data stays at buf + SCAN_LOOKBEHIND; only data_end moves, by n.
    ctx->data = b + SCAN_LOOKBEHIND;
    ctx->data_end = ctx->data + (size - SCAN_LOOKBEHIND);
    return 0;
}

void scan_free_child(scan_child *node)
{
    if (!node)
        return;
    scan_free_ctx(node->ctx);
    free(node);
}

void scan_free_ctx(scan_ctx *ctx)
{
    if (!ctx)
        return;
    // The inner context and children go first, each freed through this same function.
    scan_free_ctx(ctx->inner);
    ctx->inner = nullptr;
    while (scan_child *node = ctx->children) {
        ctx->children = node->next;
        scan_free_child(node);
    }
    // Subtracts what mem_add counted for this context: record, buffer and collected bytes.
    mem_sub(sizeof(scan_ctx) + ctx->buf_size + ctx->collect_len);
    free(ctx->buf);
    free(ctx->collect);
    // Only non-root contexts are counted in their root's ctx_count.
    if (ctx->root && ctx->root != ctx && ctx->root->ctx_count > 0)
        ctx->root->ctx_count--;
    free(ctx);
}

// ---------------------------------------------------------------------------
// Driving

int scan_buf(scan_ctx *ctx, scan_state_fn state, int enc)
{
    if (!ctx || !state || !ctx->data)
        return 0;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    const uint8_t *cur = ctx->data;
    // Nothing to scan: the state is not called.
    if (unconsumed_units(ctx, cur, enc) == 0)
        return 0;
    int idle = 0;
    // Calls the state until it reports a match (> 0), asks for more data (0), consumes everything,
    // or makes no progress. A negative rc means go on from the returned position.
    for (;;) {
        uint32_t was_state = ctx->state;
        uint64_t was_mask = ctx->mask;
        const uint8_t *was = cur;
        size_t len = unconsumed_units(ctx, cur, enc);
        QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd",
                 SCAN_CTX_ARGS(ctx), (long)(cur - ctx->data), (long)len, (int)ctx->state, (uintmax_t)ctx->mask,
                 scan_ctx_pos(ctx, cur), (intmax_t)ctx->offset);
        const uint8_t *next = cur;
        int rc = state(ctx, ctx->lookbehind, cur, len, &next, enc);
        QAXD_LOG(QAXD_LOG_NOTICE,
                 SCAN_CTX_FMT ":active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd",
                 SCAN_CTX_ARGS(ctx), (long)(cur - ctx->data), (long)len, rc, (int)ctx->state, (uintmax_t)ctx->mask,
                 scan_ctx_pos(ctx, next), (intmax_t)ctx->offset);
        // A match returns at once and leaves the buffer as it is.
        if (rc > 0)
            return rc;
        // The position stays inside the data and on whole characters, whatever
        // the state handed back.
        if (next < ctx->data || next > ctx->fill) {
            QAXD_LOG(QAXD_LOG_ERR, SCAN_CTX_FMT ":state %d moved out of the data (%ld)", SCAN_CTX_ARGS(ctx),
                     (int)ctx->state, (long)(next - ctx->data));
            next = next < ctx->data ? ctx->data : ctx->fill;
        }
        // UTF-16 positions are rounded down to an even offset.
        if (us == 2)
            next = ctx->data + ((size_t)(next - ctx->data) & ~(size_t)1);
        cur = next;
        // Waiting or done: consumed bytes become look-behind and the rest moves to the start of
        // the data.
        if (rc == 0 || unconsumed_units(ctx, cur, enc) == 0) {
            compact(ctx, cur);
            return rc;
        }
        // Stuck when a call changed nothing. Calls that change state or mask without moving count
        // as idle, and moving resets the count. A state cycling between two states at one position
        // is stuck after 1024 calls.
        bool stuck = ctx->state == was_state && ctx->mask == was_mask && cur == was;
        if (!stuck && cur == was) {
            stuck = ++idle >= kMaxIdleCalls;
        } else if (cur != was) {
            idle = 0;
        }
        if (!stuck)
            continue;
        // Logged only the first time the context gets stuck.
        if (!(ctx->mask & kStuck))
            QAXD_LOG(QAXD_LOG_ERR, SCAN_CTX_FMT ":scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd",
                     SCAN_CTX_ARGS(ctx), (int)ctx->state, (uintmax_t)ctx->mask, scan_ctx_pos(ctx, cur),
                     (intmax_t)ctx->offset);
        ctx->mask |= kStuck;
        // A stuck child or inner context ends: its owner destroys it. The root
        // keeps the bytes from the position it could not pass and is called
        // there again when more data comes; what it consumed before that is
        // gone, so it is not read twice.
        if (ctx->root == ctx)
            compact(ctx, cur);
        return rc;
    }
}

size_t scan_next_buf(scan_ctx *ctx, scan_decoder_fn decoder, scan_state_fn state, const uint8_t *input, size_t n,
                     int in_enc, int scan_enc, unsigned flags, int *rc)
{
    int local_rc = 0;
    if (!rc)
        rc = &local_rc;
    // UTF-16 input is cut to an even length.
    if (bt_enc_norm(in_enc) != BT_ENC_8BIT)
        n &= ~(size_t)1;
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_NOTICE, "[NULL]:invalid context");
        // Without a context nothing is consumed, unless the caller's rc already reports a match.
        return *rc > 0 ? n : 0;
    }
    if (!decoder)
        decoder = pre_scan_copy;
    // A null input acts as empty input, which the final flush uses.
    if (!input)
        n = 0;

    // Room for the decoded input. Percent-decoding writes UTF-16 input as UTF-8
    // and UTF-7 writes its units as UTF-8 in 8-bit output: up to half as much
    // again as they read.
    size_t need = n;
    // Example: 100 input bytes need room for 150.
    if (decoder == pre_scan_url_decode || decoder == pre_scan_utf7_decode)
        need = n + n / 2;
    size_t room = (size_t)(ctx->data_end - ctx->fill);
    // Before growing past SCAN_CHILD_BUF_MAX, the waiting bytes are cut to kKeepWhenFull.
    if (room < need) {
        // A state that keeps waiting does not hold the whole stream in memory.
        if ((size_t)ctx->buf_size + (need - room) > SCAN_CHILD_BUF_MAX) {
            drop_waiting(ctx, kKeepWhenFull);
            room = (size_t)(ctx->data_end - ctx->fill);
        }
    }
    if (room < need) {
        int r = scan_increase_buf(ctx, need - room);
        if (r != 0) {
            QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":scan_increase_buf(%d) failed: %d", SCAN_CTX_ARGS(ctx),
                     (int)(need - room), r);
            // When growth fails, the input counts as consumed without being decoded, so the caller
            // does not offer it again.
            return n;
        }
        QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":scan_increase_buf(%d) done: %ld/%d", SCAN_CTX_ARGS(ctx),
                 (int)(need - room), (long)(ctx->data_end - ctx->fill), (int)ctx->buf_size);
    }

    size_t out = 0;
    // The decoder writes at fill and advances it by out, which the code below reads back as fill -
    // out.
    size_t consumed = decoder(ctx, input, n, &out, in_enc, flags);
    if (consumed > n)
        consumed = n;
    // Nothing produced: no scan, and no change to offset or collected bytes.
    if (out == 0)
        return *rc > 0 ? n : consumed;

    // offset counts decoded bytes, not input bytes.
    ctx->offset += out;
    scan_ctx *parent = ctx->parent;
    // With the collect bit set, the new output is appended to the parent's collected bytes while
    // their total stays below SCAN_COLLECT_MAX. A failed realloc just skips collecting.
    if ((ctx->mask & SCAN_BIT(SCAN_BIT_COLLECT)) && parent && parent->collect_len + out < SCAN_COLLECT_MAX) {
        uint8_t *c = (uint8_t *)realloc(parent->collect, parent->collect_len + out);
        if (c) {
            memcpy(c + parent->collect_len, ctx->fill - out, out);
            mem_add(out);
            parent->collect = c;
            parent->collect_len += (uint32_t)out;
        }
    }

    // The encoding is sniffed once, over all the data so far, and only when the caller gives none.
    // A UTF-16 result forks a SNIFFED child and feeds it everything collected up to now.
    if (ctx->sniffed_enc == -1 && scan_enc == -1) {
        int s = sniff_encoding(ctx->data, (size_t)(ctx->fill - ctx->data), 0);
        if (s == -1)
            return *rc > 0 ? n : consumed; // undecided: the data stays for the next call
        ctx->sniffed_enc = s;
        if (s == BT_ENC_UTF16LE || s == BT_ENC_UTF16BE) {
            scan_child *node = scan_new_child(ctx, 0, pre_scan_copy, state);
            if (node) {
                node->ctx->kind = SCAN_KIND_SNIFFED;
                scan_link_child(ctx, node);
                QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd",
                         SCAN_CTX_ARGS(ctx), SCAN_CTX_ARGS(node->ctx), scan_ctx_pos(ctx, ctx->data),
                         (intmax_t)ctx->offset);
                scan_next_buf(node->ctx, pre_scan_copy, state, ctx->data, (size_t)(ctx->fill - ctx->data), s, s, 0, rc);
            }
        }
    } else if (ctx->sniffed_enc > 0) {
        for (scan_child *node = ctx->children; node; node = node->next) {
            if (node->ctx->kind != SCAN_KIND_SNIFFED)
                continue;
            scan_next_buf(node->ctx, pre_scan_copy, node->state, ctx->fill - out, out, ctx->sniffed_enc,
                          ctx->sniffed_enc, 0, rc);
            break;
        }
    }

    // A match in the sniffed child skips scanning this context.
    if (*rc > 0)
        return n;
    *rc = scan_buf(ctx, state, scan_enc == -1 ? BT_ENC_8BIT : scan_enc);
    return *rc > 0 ? n : consumed;
}

int scan_eval_ctx(scan_ctx *root, int rc)
{
    if (!root)
        return rc;
    // The root's own matches come first, matched[0] before matched[1]. Then come direct children
    // in list order, newest first.
    if (root->matched[0] > 0)
        return root->matched[0];
    if (root->matched[1] > 0)
        return root->matched[1];
    for (scan_child *node = root->children; node; node = node->next) {
        for (int i = 0; i < 2; i++) {
            if (node->ctx->matched[i] > 0) {
                QAXD_LOG(QAXD_LOG_NOTICE, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)", i, node->ctx->matched[i],
                         SCAN_CTX_ARGS(node->ctx));
                return node->ctx->matched[i];
            }
        }
    }
    return rc;
}

int scan_file(const ZEIOPlugIn *io, const char *name, long max_len, int enc, scan_state_fn start)
{
    if (max_len < 0)
        max_len = 0;
    enc = bt_enc_norm(enc);
    if (!io || !io->cf_Seek || !io->cf_Read || !start) {
        QAXD_LOG(QAXD_LOG_ERR, "scan_file(): no plug-in to read [%s]", name ? name : "");
        return 0;
    }
    // The root buffer holds max_len plus the look-behind reserve when that fits, else
    // SCAN_ROOT_BUF. max_len 0 means the whole file and takes SCAN_ROOT_BUF.
    size_t size = (max_len == 0 || max_len > SCAN_ROOT_BUF - SCAN_LOOKBEHIND - 1) ? (size_t)SCAN_ROOT_BUF
                                                                                  : (size_t)max_len + SCAN_LOOKBEHIND;
    scan_ctx *root = scan_new_ctx(nullptr, size, 0);
    if (!root) {
        QAXD_LOG(QAXD_LOG_ERR, "scan_new_ctx() failed");
        return 0;
    }
    root->name = name;

    int rc = 0;
    bool found = false;
    int pos = -1;
    int r = io->cf_Seek(io->context, 0, &pos, 0);
    if (r != 0 || pos != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "zeioplugin->cf_Seek() = %d failed: %d", pos, r);
    } else {
        while (max_len == 0 || root->offset < (uint64_t)max_len) {
            // With the data area full, the waiting bytes are cut to at most 128, or to half the
            // data area when that is smaller.
            if (root->fill >= root->data_end)
                drop_waiting(root, std::min(kKeepWhenFull, (size - SCAN_LOOKBEHIND) / 2));
            size_t room = (size_t)(root->data_end - root->fill);
            size_t chunk = room;
            int unit = sapscan_get_debug_read_unit();
            if (unit > 0 && chunk > (size_t)unit)
                chunk = (size_t)unit;
            // Never past the maximum, so the bytes scanned do not depend on how
            // the plug-in splits its reads.
            if (max_len > 0 && chunk > (uint64_t)max_len - root->offset)
                chunk = (size_t)((uint64_t)max_len - root->offset);
            unsigned int count = 0;
            // Reads straight into the root's buffer at fill.
            r = io->cf_Read(io->context, root->fill, (unsigned int)chunk, &count);
            // A read error ends reading the same way as the end of the file.
            if (r != 0 || count == 0) {
                QAXD_LOG(QAXD_LOG_DEBUG, "zeioplugin->cf_Read(%ld) = %d failed: %d", (long)room, (int)count, r);
                break;
            }
            if (count > chunk)
                count = (unsigned int)chunk;
            root->fill += count;
            root->offset += count;
            rc = scan_buf(root, start, enc);
            if (rc > 0) {
                QAXD_LOG(QAXD_LOG_NOTICE, "scna_file() EOF: found = %d", rc);
                found = true;
                break;
            }
        }
    }
    // Without a match, one last pass with the EOF bit lets states finish what they were waiting
    // on. Matches recorded in matched arrays are then collected.
    if (!found) {
        root->mask |= kEof;
        rc = scan_buf(root, start, enc);
        QAXD_LOG(QAXD_LOG_NOTICE, "scna_file() EOF: scan_buf() = %d", rc);
        if (rc <= 0) {
            rc = scan_eval_ctx(root, rc);
            QAXD_LOG(QAXD_LOG_NOTICE, "scna_file() EOF: scan_eval_ctx() = %d", rc);
        }
    }
    scan_free_ctx(root);
    return rc;
}

// ---------------------------------------------------------------------------
// Root state of text and binary scans

scan_child *fork_scan_right_ctx(scan_ctx *ctx, int rc, const uint8_t *pos, int enc)
{
    // Only rc from -2 to -10 asks for a fork; -rc is the kind.
    if (!ctx || rc > -2 || rc < -10)
        return nullptr;
    int kind = -rc;
    const fork_def &d = fork_table[kind];
    int bit = open_bit_of_kind(kind);
    // SCAN_INNER_RESERVE contexts are held back for inner contexts; a context without a root
    // always has room.
    bool room = !ctx->root || ctx->root->ctx_count < SCAN_MAX_CTX - SCAN_INNER_RESERVE;
    scan_child *node = room ? scan_new_child(ctx, d.copy, d.decoder, d.state) : nullptr;
    if (!node) {
        // The asking state re-examines the same position once the child exists;
        // without a child it would ask forever and stall the context. Mark the
        // reading as open so it moves on without it.
        if (bit >= 0 && !(ctx->mask & SCAN_BIT(bit))) {
            ctx->mask |= SCAN_BIT(bit);
            // Recorded so destroy_child can clear the bit and let the fork be asked for again.
            ctx->refused_bits |= SCAN_BIT(bit);
        }
        QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":Fork of %s refused (%d contexts) @%jd/%jd", SCAN_CTX_ARGS(ctx), d.name,
                 ctx->root ? (int)ctx->root->ctx_count : 0, scan_ctx_pos(ctx, pos), (intmax_t)ctx->offset);
        return nullptr;
    }
    scan_ctx *child = node->ctx;
    child->kind = (uint8_t)kind;
    child->mask |= d.child_bits;
    if (d.child_state >= 0)
        child->state = (uint32_t)d.child_state;
    if (kind == SCAN_KIND_IGNORED_BLOCK) {
        // The ignored-block child starts with no element and remembers the parent's current
        // element as the block's element.
        child->elem_id = 0;
        child->block_elem_id = ctx->elem_id;
    }
    scan_link_child(ctx, node);
    // The open bit keeps the parent state from asking for the same child again.
    if (bit >= 0)
        ctx->mask |= SCAN_BIT(bit);
    QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":Forked %s - ctx(%d,%d) @%jd/%jd", SCAN_CTX_ARGS(ctx), d.name,
             SCAN_CTX_ARGS(child), scan_ctx_pos(ctx, pos), (intmax_t)ctx->offset);
    if (kind == SCAN_KIND_IE_MODE)
        scan_html_seed_ie_child(ctx, child, pos, enc);
    return node;
}

int scan_bin_run(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                 int enc, scan_state_fn dispatch)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    const uint8_t *start = cur;
    // The parent's state runs first; its children then get exactly the bytes it consumed in this
    // call.
    int rc = dispatch(ctx, lookbehind, cur, len, pcur, enc);
    if (rc > 0)
        return rc;
    size_t consumed = *pcur > start ? (size_t)(*pcur - start) : 0;
    consumed = bt_round_len(std::min(consumed, len), enc);
    // Children see the end of input only when the parent consumed all of its data after the EOF
    // bit was set.
    bool eof_now = consumed == len && (ctx->mask & kEof);

    scan_child *next;
    for (scan_child *node = ctx->children; node; node = next) {
        // next is saved first because destroy_child frees the node.
        next = node->next;
        scan_ctx *child = node->ctx;
        if (child->mask & kStuck) {
            destroy_child(ctx, node, 0);
            continue;
        }
        if (eof_now)
            child->mask |= kEof;
        const uint8_t *in = start;
        // back holds bytes the child's decoder left unused last time. They are fed again from the
        // look-behind: with back 3, input starts 3 bytes before start.
        if (node->back) {
            if (start - ctx->lookbehind >= (ptrdiff_t)node->back) {
                in = start - node->back;
            } else {
                QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ": scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd",
                         SCAN_CTX_ARGS(ctx), SCAN_CTX_ARGS(child), (int)node->back, scan_ctx_pos(ctx, start),
                         (intmax_t)ctx->offset);
                // A child whose leftover bytes are gone from the look-behind is marked stuck; the
                // next call destroys it before feeding.
                child->mask |= kStuck;
                continue;
            }
        }
        size_t n = (size_t)(start + consumed - in);
        int child_rc = 0;
        uint64_t fed_before = child->offset;
        // At the end of input the decoder gets its last bytes as final, and a
        // child that gained nothing new still gets its pass with the end bit.
        size_t used =
            scan_next_buf(child, node->decoder, node->state, in, n, enc, enc, eof_now ? BT_DECODE_FINAL : 0, &child_rc);
        if (eof_now && child_rc <= 0 && child->offset == fed_before && !(child->mask & kStuck))
            child_rc = scan_buf(child, node->state, enc);
        // Bytes not consumed this time are remembered for the next call.
        node->back = used < n ? (uint32_t)(n - used) : 0;
        if (child_rc > 0) {
            // Matches in open-comment and open-quote children are kept in the parent's matched
            // slots (first one wins), and the child ends. A match in any other child is returned
            // at once.
            if (child->kind == SCAN_KIND_OPEN_COMMENT) {
                if (!ctx->matched[0])
                    ctx->matched[0] = child_rc;
                child->mask |= kStuck;
            } else if (child->kind == SCAN_KIND_OPEN_QUOTE) {
                if (!ctx->matched[1])
                    ctx->matched[1] = child_rc;
                child->mask |= kStuck;
            } else {
                return child_rc;
            }
        }
        if (child->mask & kStuck)
            destroy_child(ctx, node, child_rc);
    }
    // The fork comes after the children are fed, so the new child receives input from the next
    // call, starting at the requesting position.
    if (rc <= -2 && rc >= -10)
        fork_scan_right_ctx(ctx, rc, *pcur, enc);
    return rc;
}

int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lookbehind, cur, len, pcur, enc, scan_html_buf_for_active_content);
}

int scan_gifar_jar(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    enc = bt_enc_norm(enc);
    len = bt_round_len(len, enc);
    int full = 0;
    // Looks for a full GIF 87a or 89a signature at cur. A match ends the scan with 1.
    int r = bt_str_match(&bt_str_gif_87, cur, len, &full);
    QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd", SCAN_CTX_ARGS(ctx),
             (int)len, r, full, scan_ctx_pos(ctx, cur), (intmax_t)ctx->offset);
    if (full)
        return 1;
    r = bt_str_match(&bt_str_gif_89, cur, len, &full);
    QAXD_LOG(QAXD_LOG_NOTICE, SCAN_CTX_FMT ":bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd", SCAN_CTX_ARGS(ctx),
             (int)len, r, full, scan_ctx_pos(ctx, cur), (intmax_t)ctx->offset);
    if (full)
        return 1;
    // Fewer than 6 bytes without a full match: wait for more data at the same position.
    if (len < 6) {
        *pcur = cur;
        return 0;
    }
    *pcur = cur + bt_unit_size(enc);
    return -1;
}

// ---------------------------------------------------------------------------
// Character predicates

int is_space_char(const uint8_t *p, int enc)
{
    int c = bt_byte_at(p, bt_enc_norm(enc));
    // Unlike is_html_space_char, vertical tab counts as space here.
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

int is_html_space_char(const uint8_t *p, int enc)
{
    int c = bt_byte_at(p, bt_enc_norm(enc));
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

int is_alnum_char(const uint8_t *p, int enc)
{
    int c = bt_byte_at(p, bt_enc_norm(enc));
    return bt_is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// ---------------------------------------------------------------------------
// XSLT hook

int xslt_init(void) { return 0; }

int xslt_transform(const uint8_t *, size_t, const uint8_t *, size_t, void *, xslt_result_fn, xslt_final_fn)
{
    return 0;
}

void xslt_fini(void) {}

size_t scan_html_xslt_result(const uint8_t *output, size_t len, void *arg)
{
    // The result is always reported as fully taken, even when it cannot be scanned.
    scan_xslt_arg *a = (scan_xslt_arg *)arg;
    if (!a || !a->ctx || !output)
        return len;
    scan_ctx *c = a->ctx;
    // After a match, later output is ignored.
    if (c->mask & SCAN_BIT(SCAN_BIT_XSLT_MATCHED))
        return len;
    QAXD_LOG(QAXD_LOG_NOTICE, "scan_html_xslt_result(): [%d]: %.*s", (int)len, (int)std::min<size_t>(len, 4096),
             (const char *)output);
    size_t off = 0;
    while (off < len) {
        // Output is fed in pieces no larger than the root data area.
        size_t piece = std::min<size_t>(len - off, SCAN_ROOT_BUF - SCAN_LOOKBEHIND);
        int rc = 0;
        QAXD_LOG(QAXD_LOG_NOTICE, "scan_next_buf(%d): doing @%jd/%jd", (int)piece, (intmax_t)off, (intmax_t)len);
        size_t used = scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content, output + off, piece, a->enc,
                                    a->enc, 0, &rc);
        QAXD_LOG(QAXD_LOG_NOTICE, "scan_next_buf() = %d: done @%jd/%jd", rc, (intmax_t)(off + used), (intmax_t)len);
        if (rc > 0) {
            c->mask |= SCAN_BIT(SCAN_BIT_XSLT_MATCHED);
            break;
        }
        // A call that consumes nothing ends the loop instead of retrying forever.
        if (used == 0)
            break;
        off += used;
    }
    return len;
}

void scan_html_xslt_result_final(void *arg)
{
    scan_xslt_arg *a = (scan_xslt_arg *)arg;
    if (!a || !a->ctx)
        return;
    scan_ctx *c = a->ctx;
    if (c->mask & SCAN_BIT(SCAN_BIT_XSLT_MATCHED))
        return;
    int rc = 0;
    // Empty input with BT_DECODE_FINAL lets the decoder and states finish on what they still hold.
    scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content, nullptr, 0, a->enc, a->enc, BT_DECODE_FINAL, &rc);
    QAXD_LOG(QAXD_LOG_NOTICE, "scan_next_buf() final: %d", rc);
    if (rc > 0)
        c->mask |= SCAN_BIT(SCAN_BIT_XSLT_MATCHED);
}
