// The scanner framework driven by small test states: chunked reading, the
// look-behind, the stuck test, the context tree and its forks, children and
// their deferred matches, the end of input, I/O failures.
#include "scan_frame.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "bt_decode.h"
#include "sapscan.h"
#include "sapscan_log_capture.h"
#include "sapscan_test_io.h"
#include "scan_decoders.h"
#include "scan_states.h"

namespace {

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
    // The debug read unit is process-wide state. Clearing it here keeps a test that fails before
    // it resets the unit from capping the reads of later tests.
    void TearDown() override { sapscan_set_debug_read_unit(0); }
};

// A read size of 0 means each read delivers as many bytes as were asked for.
SapscanTestIO io_of(const std::string &bytes, size_t unit = 0)
{
    sapscan_test_faults f;
    f.read_unit = unit;
    return SapscanTestIO(bytes, f);
}

const size_t kUnits[] = {1, 7, 64, 4096};

// ---------------------------------------------------------------------------
// Test states

int calls; // state calls of the current test

// Consumes everything; never finds anything.
int st_consume(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    // Every state below bumps calls, which run() sets to 0 before each scan. A positive return is
    // a find and ends the scan with that value.
    calls++;
    *pcur = cur + len;
    return 0;
}

// Never moves: the framework must call it stuck.
int st_stuck(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t, const uint8_t **pcur, int)
{
    calls++;
    *pcur = cur;
    return -1;
}

// "X" anywhere is found (7). At "{" it waits, consuming nothing, until the
// matching "}" is in the data, then consumes the block.
int st_wait_brace(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    // The "{" wait works like this: for "ab{cd" with no "}", *pcur is left on the "{". The
    // framework must keep those bytes and offer them again with more data after them.
    calls++;
    for (size_t i = 0; i < len; i++) {
        if (cur[i] == 'X')
            return 7;
        if (cur[i] == '{') {
            const void *close = memchr(cur + i, '}', len - i);
            if (!close) {
                *pcur = cur + i;
                return 0;
            }
            *pcur = (const uint8_t *)close + 1;
            // Once the block is closed, it is consumed whole, so an "X" inside it is never seen.
            return -1;
        }
    }
    *pcur = cur + len;
    return 0;
}

// Checks, at every call, that the look-behind holds the bytes the file had
// right before the current position (at least 64 of them when there are).
std::string lb_file;
// Set false by the state below on any mismatch. Each test sets it true first.
bool lb_ok;
int st_check_lookbehind(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *cur, size_t len, const uint8_t **pcur,
                        int)
{
    calls++;
    // pos is the file offset of cur. The look-behind must hold between min(64, pos) and pos bytes,
    // so at offset 10 it holds exactly 10 bytes, and at offset 100 it holds 64 to 100.
    intmax_t pos = scan_ctx_pos(ctx, cur);
    size_t have = (size_t)(cur - lookbehind);
    size_t want = (size_t)std::min<intmax_t>(64, pos);
    // Both the look-behind and the current data are compared byte for byte with the same offsets
    // of the file.
    if (have < want || have > (size_t)pos || memcmp(lookbehind, lb_file.data() + pos - (intmax_t)have, have) != 0 ||
        memcmp(cur, lb_file.data() + pos, len) != 0)
        lb_ok = false;
    // Consume in odd steps so positions fall everywhere.
    *pcur = cur + std::min<size_t>(len, 5);
    return -1;
}

// ---------------------------------------------------------------------------
// Dispatchers for scan_bin_run (they stand where the HTML states will)

// "c" forks a conditional-hidden child (kind 4, no open bit: one child per
// request, as at every conditional comment). "<" asks for the server-script
// child without moving, as the HTML data state does, until its open bit is
// set; "<X" is then found (9).
int disp_flood(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    // A "c" is consumed and then -4 asks for a fork. A "<" asks with -2 and stays in place until
    // the server-script open bit is set. After that, a "<" that is the last byte of the data waits
    // for the next byte.
    calls++;
    for (size_t i = 0; i < len; i++) {
        if (cur[i] == 'c') {
            *pcur = cur + i + 1;
            return -4;
        }
        if (cur[i] == '<') {
            if (!(ctx->mask & SCAN_BIT(SCAN_BIT_OPEN_SERVER_SCRIPT))) {
                *pcur = cur + i;
                return -2;
            }
            if (i + 1 >= len) {
                *pcur = cur + i;
                return 0;
            }
            if (cur[i + 1] == 'X')
                return 9;
        }
    }
    *pcur = cur + len;
    return 0;
}
// scan_bin_run runs the linked children alongside the dispatcher, so the forks the dispatcher asks
// for take part in the scan.
int st_flood_root(scan_ctx *ctx, const uint8_t *lb, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lb, cur, len, pcur, enc, disp_flood);
}

// A child state that finds "!" (5).
int st_find_bang(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    // A child state finds "!" anywhere in what it is given and consumes everything else.
    if (memchr(cur, '!', len))
        return 5;
    *pcur = cur + len;
    return 0;
}

// On its first call links a child of the kind in child_kind running
// st_find_bang; then "Z" is found directly (3), everything else consumed.
int child_kind;
// The one child made by disp_with_child, disp_keep_last or disp_hold. run() clears it before each
// scan, so each scan makes its own child on the first call.
scan_child *made;
int disp_with_child(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    if (!made) {
        made = scan_new_child(ctx, 0, pre_scan_copy, st_find_bang);
        // The kind is set before the child is linked. The open bit matching that kind is set by
        // hand for the two kinds checked in these tests.
        made->ctx->kind = (uint8_t)child_kind;
        scan_link_child(ctx, made);
        if (child_kind == SCAN_KIND_OPEN_COMMENT)
            ctx->mask |= SCAN_BIT(SCAN_BIT_OPEN_COMMENT);
        if (child_kind == SCAN_KIND_OPEN_QUOTE)
            ctx->mask |= SCAN_BIT(SCAN_BIT_OPEN_QUOTE);
    }
    if (memchr(cur, 'Z', len))
        return 3;
    *pcur = cur + len;
    return 0;
}
int st_with_child(scan_ctx *ctx, const uint8_t *lb, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lb, cur, len, pcur, enc, disp_with_child);
}

// Runs one scan through scan_file over bytes.
int run(const std::string &bytes, scan_state_fn st, size_t unit = 0, long max_len = 0, int enc = 0,
        SapscanTestIO *keep = nullptr)
{
    // calls and made are reset before the scan. The plug-in is moved out only after scan_file
    // returns, so the caller can read the counters.
    SapscanTestIO io = io_of(bytes, unit);
    calls = 0;
    made = nullptr;
    int rc = scan_file(io.plugin(), "t", max_len, enc, st);
    if (keep)
        *keep = std::move(io);
    return rc;
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(Frame, EmptyFileEndsAtOnceWithNothing)
{
    // An empty input takes one read, which returns 0 bytes. That ends the scan before any state is
    // called.
    SapscanTestIO io = io_of("");
    calls = 0;
    EXPECT_EQ(scan_file(io.plugin(), "empty", 0, 0, st_wait_brace), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(io.reads, 1u);
    // Every entry point must give 0 on empty input.
    for (auto fn : {sapscan_scan_text, sapscan_scan_bin, sapscan_scan_pdf, sapscan_scan_gifar})
        EXPECT_EQ(fn(io.plugin(), "empty", 0, 0), 0);
    EXPECT_EQ(sapscan_scan_gifar_jar(io.plugin(), "empty", 0), 0);
}

TEST_F(Frame, ReadsTheWholeFileInChunksOfTheFreeRoom)
{
    // The root buffer is 4096 bytes and its data starts 64 bytes in, behind the look-behind. So no
    // read asks for more than 4032 bytes.
    std::string big(100000, 'a');
    for (size_t unit : kUnits) {
        SapscanTestIO io = io_of(big, unit);
        EXPECT_EQ(sapscan_scan_text(io.plugin(), "big", 0, 0), 0); // no markup at all
        EXPECT_EQ(io.bytes_read, big.size());
        EXPECT_LE(io.largest_ask, 4096u - 64u);
    }
}

TEST_F(Frame, MaximumLengthBoundsReadingWhateverTheReadSize)
{
    // The "X" is at offset 150. A max_len of 100 stops the reading after exactly 100 bytes, with
    // no ask larger than that, so nothing is found. A max_len of 151 takes in the X and gives 7.
    std::string bytes = std::string(150, 'a') + "X";
    for (size_t unit : kUnits) {
        SCOPED_TRACE(unit);
        SapscanTestIO io;
        EXPECT_EQ(run(bytes, st_wait_brace, unit, 100, 0, &io), 0);
        EXPECT_EQ(io.bytes_read, 100u);
        EXPECT_LE(io.largest_ask, 100u);
        EXPECT_EQ(run(bytes, st_wait_brace, unit, 151), 7);
    }
}

TEST_F(Frame, DebugReadUnitBoundsEveryRead)
{
    // With the debug unit at 100 every ask is capped at 100. Once it is cleared, the 5001-byte
    // input needs a full 4032-byte ask again.
    sapscan_set_debug_read_unit(100);
    SapscanTestIO io;
    EXPECT_EQ(run(std::string(5000, 'a') + "X", st_wait_brace, 0, 0, 0, &io), 7);
    EXPECT_LE(io.largest_ask, 100u);
    sapscan_set_debug_read_unit(0);
    EXPECT_EQ(run(std::string(5000, 'a') + "X", st_wait_brace, 0, 0, 0, &io), 7);
    EXPECT_EQ(io.largest_ask, 4096u - 64u);
}

TEST_F(Frame, LookBehindKeepsTheBytesBeforeThePosition)
{
    std::string bytes;
    // The pattern repeats only every 53 bytes, so a look-behind shifted by a few bytes would no
    // longer match the file.
    for (int i = 0; i < 20000; i++)
        bytes += (char)('A' + (i * 7) % 53);
    lb_file = bytes;
    for (size_t unit : kUnits) {
        SCOPED_TRACE(unit);
        lb_ok = true;
        run(bytes, st_check_lookbehind, unit);
        EXPECT_TRUE(lb_ok);
        // Each call consumes at most 5 bytes, so 20000 bytes take at least 4000 calls.
        EXPECT_GT(calls, 1000);
    }
}

TEST_F(Frame, SeekFailureReadsNothingAndFindsNothing)
{
    LogCapture log(0x1f);
    for (bool misplace : {false, true}) {
        sapscan_test_faults f;
        // In the misplace case the seek to 0 is reported as 1. Either way the scan must not read,
        // must not call the state, and must log the seek once, two log lines in all.
        f.seek_rc = misplace ? 0 : -5;
        f.seek_misplaces = misplace;
        SapscanTestIO io("X", f);
        calls = 0;
        EXPECT_EQ(scan_file(io.plugin(), "s", 0, 0, st_wait_brace), 0);
        EXPECT_EQ(io.reads, 0u);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(log.count("zeioplugin->cf_Seek() = "), 2u);
}

TEST_F(Frame, ReadFailureStillFinishesWhatWasRead)
{
    std::string bytes = std::string(3000, 'a') + "X" + std::string(3000, 'a') + "Y";
    for (size_t unit : kUnits) {
        SCOPED_TRACE(unit);
        sapscan_test_faults f;
        f.read_unit = unit;
        // The input is 6002 bytes long. At 2000 the failure comes before the X, so exactly 2000
        // bytes are read and nothing is found.
        f.read_fail_at = 3001; // the X was read, nothing after it
        SapscanTestIO io(bytes, f);
        EXPECT_EQ(scan_file(io.plugin(), "r", 0, 0, st_wait_brace), 7);
        f.read_fail_at = 2000;
        SapscanTestIO io2(bytes, f);
        EXPECT_EQ(scan_file(io2.plugin(), "r", 0, 0, st_wait_brace), 0);
        EXPECT_EQ(io2.bytes_read, 2000u);
    }
}

TEST_F(Frame, AKeywordCutByAReadIsFoundOnceTheRestComes)
{
    // The ZIP signature straddles every read boundary in turn.
    for (size_t at = 4020; at < 4040; at++) {
        // With 4032 bytes of room in the first read, the 4-byte signature is split by that read
        // when it starts at offsets 4029 to 4031. The other offsets check the cases just before
        // and after.
        std::string bytes = std::string(at, 'x') + "PK\x03\x04";
        for (size_t unit : kUnits) {
            SapscanTestIO io = io_of(bytes, unit);
            EXPECT_EQ(sapscan_scan_gifar(io.plugin(), "g", 0, 0), 1) << at << "/" << unit;
        }
    }
}

TEST_F(Frame, StuckRootIsLoggedOnceAndTheFileIsStillRead)
{
    LogCapture log(0x1f);
    std::string bytes(10000, 'a');
    SapscanTestIO io;
    // st_stuck never moves. The scan must still log the stuck state once and read all 10000 bytes.
    EXPECT_LE(run(bytes, st_stuck, 0, 0, 0, &io), 0);
    EXPECT_EQ(log.count("scan html content failed (get stuck)"), 1u);
    EXPECT_EQ(io.bytes_read, bytes.size());
}

// A state that waits on its data while the root buffer is full used to leave
// no room for the next read, which then read 0 bytes and ended the file.
TEST_F(Frame, WaitingOnAFullRootBufferDoesNotEndTheReading)
{
    // No "}" ever follows, so the state never lets go of the "{". The test expects the X to be
    // found anyway, every byte to be read, and no read to ask for 0 bytes.
    std::string bytes = "{" + std::string(20000, 'a') + "X";
    for (size_t unit : kUnits) {
        SCOPED_TRACE(unit);
        SapscanTestIO io;
        EXPECT_EQ(run(bytes, st_wait_brace, unit, 0, 0, &io), 7);
        EXPECT_EQ(io.bytes_read, bytes.size());
        for (unsigned ask : io.asks)
            EXPECT_GT(ask, 0u);
    }
    // A block that closes in time is consumed as usual.
    EXPECT_EQ(run("{" + std::string(1000, 'X') + "}" + std::string(100, 'a'), st_wait_brace), 0);
}

// ---------------------------------------------------------------------------
// Context tree

TEST_F(Frame, NewContextsInheritAndCopy)
{
    // A 4096-byte root buffer puts the data 64 bytes in. A 64-byte buffer is refused.
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->root, root);
    EXPECT_EQ(root->ctx_count, 1);
    EXPECT_EQ(root->sniffed_enc, -1);
    EXPECT_EQ(root->data, root->buf + 64);
    EXPECT_EQ(root->data_end, root->buf + 4096);
    EXPECT_EQ(scan_new_ctx(root, 64, 0), nullptr);

    root->mask = SCAN_BIT(SCAN_BIT_SPECULATIVE) | SCAN_BIT(SCAN_BIT_OPEN_IE_MODE) | SCAN_BIT(SCAN_BIT_STUCK) | 0x5;
    root->state = 4;
    root->elem_id = 16;
    root->block_elem_id = 33;
    root->inner = scan_new_ctx(root, 128, 0);
    root->inner->state = 2;
    root->inner->mask = 0x30;

    // Without copying, the new context keeps only the speculative bit and the block element id. It
    // starts in state 0 at depth 1 with no inner context.
    scan_ctx *plain = scan_new_ctx(root, 128, 0);
    EXPECT_EQ(plain->mask, SCAN_BIT(SCAN_BIT_SPECULATIVE));
    EXPECT_EQ(plain->state, 0u);
    EXPECT_EQ(plain->block_elem_id, 33u);
    EXPECT_EQ(plain->depth, 1);
    EXPECT_EQ(plain->inner, nullptr);

    // Copying takes every bit except the stuck one, plus the state and the element id. It also
    // copies the inner context at the next depth, 2.
    scan_ctx *copy = scan_new_ctx(root, 128, 1);
    EXPECT_EQ(copy->mask, root->mask & ~SCAN_BIT(SCAN_BIT_STUCK));
    EXPECT_EQ(copy->state, 4u);
    EXPECT_EQ(copy->elem_id, 16u);
    ASSERT_NE(copy->inner, nullptr);
    EXPECT_EQ(copy->inner->state, 2u);
    EXPECT_EQ(copy->inner->mask, 0x30u);
    EXPECT_EQ(copy->inner->depth, 2);
    EXPECT_EQ(root->ctx_count, 5); // root, its inner, plain, copy and the copy's inner

    // Freeing the copy also frees its inner context: 5 - 2 - 1 leaves 2.
    scan_free_ctx(copy);
    scan_free_ctx(plain);
    EXPECT_EQ(root->ctx_count, 2);
    scan_free_ctx(root);
}

TEST_F(Frame, GrowingABufferKeepsLookBehindAndData)
{
    // The 128-byte buffer has its data at buf+64. The look-behind starts at buf+40, which gives 24
    // bytes of it, and fill marks 10 bytes of data.
    scan_ctx *c = scan_new_ctx(nullptr, 128, 0);
    memcpy(c->buf + 40, "0123456789abcdefghijklmnopqrstuvwx", 34); // 24 look-behind bytes, 10 data
    c->lookbehind = c->buf + 40;
    c->fill = c->data + 10;
    // Growing by 100000 gives 100128 bytes, of which 100064 follow the 64 look-behind bytes. The
    // 34 bytes around data keep the same split.
    ASSERT_EQ(scan_increase_buf(c, 100000), 0);
    EXPECT_EQ(c->buf_size, 100128u);
    EXPECT_EQ(c->data_end - c->data, 100064);
    EXPECT_EQ(c->data - c->lookbehind, 24);
    EXPECT_EQ(std::string((char *)c->lookbehind, (size_t)(c->fill - c->lookbehind)),
              "0123456789abcdefghijklmnopqrstuvwx");
    scan_free_ctx(c);
}

// Forks stop SCAN_INNER_RESERVE contexts short of the limit; the rest stay
// for inner contexts, which stop at 64.
TEST_F(Frame, TheTreeHoldsAtMost64Contexts)
{
    LogCapture log(0xff);
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    int made_count = 0;
    for (int i = 0; i < 100; i++)
        if (fork_scan_right_ctx(root, -4, root->data, 0))
            made_count++;
    // 55 forks plus the root make 56 contexts. That leaves 8 of the 64 for inner contexts, which
    // is what the next loop takes.
    EXPECT_EQ(made_count, 55);
    EXPECT_EQ(root->ctx_count, 56);
    EXPECT_EQ(log.count("Forked cond hidden stream"), 55u);
    EXPECT_EQ(log.count("Fork of cond hidden stream refused"), 45u);
    std::vector<scan_ctx *> inner;
    for (int i = 0; i < 20; i++)
        if (scan_ctx *c = scan_new_ctx(root, 128, 0))
            inner.push_back(c);
    EXPECT_EQ(inner.size(), 8u);
    EXPECT_EQ(root->ctx_count, 64);
    for (scan_ctx *c : inner)
        scan_free_ctx(c);
    EXPECT_EQ(root->ctx_count, 56);
    scan_free_ctx(root);
}

TEST_F(Frame, ForkTableSetsKindsBitsAndStates)
{
    // The root's element id and state are set so that they can be looked for in the children.
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    root->elem_id = 16;
    root->state = 3;
    struct {
        int rc;
        int open_bit; // on the context, -1 none
        uint64_t child_bits;
        uint32_t child_state;
    } rows[] = {
        {-2, 40, 0, 0},
        {-3, 41, SCAN_BIT(35) | SCAN_BIT(40), 3}, // a copy: the bits open so far come along
        {-4, -1, SCAN_BIT(35) | SCAN_BIT(17), 8},
        {-5, -1, SCAN_BIT(35) | SCAN_BIT(18), 8},
        {-6, 42, SCAN_BIT(35), 8},
        {-7, 43, SCAN_BIT(36) | SCAN_BIT(40) | SCAN_BIT(41) | SCAN_BIT(42), 3},
        {-8, 44, SCAN_BIT(40) | SCAN_BIT(41) | SCAN_BIT(42) | SCAN_BIT(43), 3},
        {-9, 45, SCAN_BIT(35) | SCAN_BIT(37), 0},
        {-10, 46, SCAN_BIT(35), 0},
    };
    // The rows run in order on the same root, so later children carry the bits the earlier forks
    // opened. For example, the -8 child has bits 40 to 43, opened by the -2, -3, -6 and -7 rows.
    for (auto &row : rows) {
        SCOPED_TRACE(row.rc);
        scan_child *node = fork_scan_right_ctx(root, row.rc, root->data, 0);
        ASSERT_NE(node, nullptr);
        // Each new child is put at the head of the root's list and has kind -rc.
        EXPECT_EQ(root->children, node);
        EXPECT_EQ(node->ctx->kind, -row.rc);
        EXPECT_EQ(node->ctx->mask, row.child_bits);
        EXPECT_EQ(node->ctx->state, row.child_state);
        if (row.open_bit >= 0) {
            EXPECT_TRUE(root->mask & SCAN_BIT(row.open_bit));
        }
        // The -9 child starts with element id 0 and takes the root's element id as its block
        // element id.
        if (row.rc == -9) {
            EXPECT_EQ(node->ctx->elem_id, 0u);
            EXPECT_EQ(node->ctx->block_elem_id, 16u);
        }
    }
    // The head is the -10 child from the last row. Its state function is not the one the -2 fork
    // gets further below.
    EXPECT_EQ(root->children->state, scan_bin_buf_for_active_content);
    scan_free_ctx(root);
}

// Ending a child clears the open bit of its kind, so that reading can be
// forked again.
TEST_F(Frame, DestroyingAChildClearsItsOpenBit)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_child *ie = fork_scan_right_ctx(root, -3, root->data, 0);
    ASSERT_NE(ie, nullptr);
    EXPECT_TRUE(root->mask & SCAN_BIT(SCAN_BIT_OPEN_IE_MODE));
    // Marking the child stuck and running the root over three bytes is expected to end the child.
    // When it ends, the IE-mode bit is cleared and the root is the only context left.
    ie->ctx->mask |= SCAN_BIT(SCAN_BIT_STUCK);
    memcpy(root->fill, "abc", 3);
    root->fill += 3;
    const uint8_t *pos = root->data;
    scan_bin_run(root, root->lookbehind, root->data, 3, &pos, 0, st_consume);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_FALSE(root->mask & SCAN_BIT(SCAN_BIT_OPEN_IE_MODE));
    EXPECT_EQ(root->ctx_count, 1);
    EXPECT_NE(fork_scan_right_ctx(root, -3, root->data, 0), nullptr);
    scan_free_ctx(root);
}

// A fork the full tree refuses marks its reading as open on the context, so
// the state that asked moves on; the mark goes when a child ends and room is
// back.
TEST_F(Frame, RefusedForkMarksTheReadingOpenUntilAChildEnds)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    // 55 cheap forks use up all the room forks may take.
    for (int i = 0; i < 55; i++)
        ASSERT_NE(fork_scan_right_ctx(root, -4, root->data, 0), nullptr);
    // The refused server-script fork still sets its open bit, and the bit is recorded in
    // refused_bits.
    EXPECT_EQ(fork_scan_right_ctx(root, -2, root->data, 0), nullptr);
    EXPECT_TRUE(root->mask & SCAN_BIT(SCAN_BIT_OPEN_SERVER_SCRIPT));
    EXPECT_EQ(root->refused_bits, SCAN_BIT(SCAN_BIT_OPEN_SERVER_SCRIPT));

    // The child that ends is the head of the list, a conditional-hidden one, not a server-script
    // child. Even so, both the mark and refused_bits are cleared.
    root->children->ctx->mask |= SCAN_BIT(SCAN_BIT_STUCK);
    memcpy(root->fill, "abc", 3);
    root->fill += 3;
    const uint8_t *pos = root->data;
    scan_bin_run(root, root->lookbehind, root->data, 3, &pos, 0, st_consume);
    EXPECT_FALSE(root->mask & SCAN_BIT(SCAN_BIT_OPEN_SERVER_SCRIPT));
    EXPECT_EQ(root->refused_bits, 0u);
    scan_child *node = fork_scan_right_ctx(root, -2, root->data, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ctx->kind, SCAN_KIND_SERVER_SCRIPT);
    EXPECT_EQ(node->state, scan_asp_buf_for_active_content);
    scan_free_ctx(root);
}

// Sixty-three cheap forks fill the tree; the server-script fork the next "<"
// asks for is refused. The scan must go on and still see "<X" (it used to
// stall on that "<" for the rest of the file).
TEST_F(Frame, AForkFloodDoesNotBlindTheRestOfTheFile)
{
    // The 100 "c" bytes ask for 100 forks, and only 55 are accepted. The later "<" is refused a
    // child but gets the open bit, so disp_flood goes on to the "<X" and returns 9.
    std::string bytes = std::string(100, 'c') + std::string(6000, '.') + "<X" + std::string(100, '.');
    for (size_t unit : kUnits) {
        SCOPED_TRACE(unit);
        SapscanTestIO io;
        EXPECT_EQ(run(bytes, st_flood_root, unit, 0, 0, &io), 9);
    }
}

// ---------------------------------------------------------------------------
// Children

TEST_F(Frame, OpenCommentChildReportsOnlyAtTheEndAndOnlyWithoutADirectFind)
{
    child_kind = SCAN_KIND_OPEN_COMMENT;
    SapscanTestIO io;
    std::string bytes = std::string(5000, 'a') + "!" + std::string(5000, 'a');
    // The child sees the "!" early, yet with 64-byte reads all 10001 bytes are read before 5 is
    // reported.
    EXPECT_EQ(run(bytes, st_with_child, 64, 0, 0, &io), 5);
    EXPECT_EQ(io.bytes_read, bytes.size()); // reading went on past the child's find
    // A direct find by the root, "Z", is returned instead of the child's pending 5.
    EXPECT_EQ(run(bytes + "Z", st_with_child), 3);
    child_kind = SCAN_KIND_OPEN_QUOTE;
    EXPECT_EQ(run(bytes, st_with_child), 5);
}

TEST_F(Frame, AnyOtherChildFindEndsTheScanAtOnce)
{
    child_kind = SCAN_KIND_SERVER_SCRIPT;
    SapscanTestIO io;
    // The server-script child's "!" is at offset 0, so the scan must stop long before the 100001
    // bytes are read.
    std::string bytes = "!" + std::string(100000, 'a');
    EXPECT_EQ(run(bytes, st_with_child, 0, 0, 0, &io), 5);
    EXPECT_LT(io.bytes_read, 10000u);
}

TEST_F(Frame, DeferredMatchGoesWithTheChildAndClearsItsBit)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    made = nullptr;
    child_kind = SCAN_KIND_OPEN_COMMENT;
    memcpy(root->fill, "ab!cd", 5);
    root->fill += 5;
    const uint8_t *pos = root->data;
    // The dispatch makes the child, which sees the "!" in the same run. The run itself returns 0,
    // and the child's 5 waits in matched[0] after the child is gone.
    EXPECT_EQ(st_with_child(root, root->lookbehind, root->data, 5, &pos, 0), 0);
    EXPECT_EQ(root->matched[0], 5);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_FALSE(root->mask & SCAN_BIT(SCAN_BIT_OPEN_COMMENT));
    // The deferred 5 comes out only when the context is evaluated.
    EXPECT_EQ(scan_eval_ctx(root, 0), 5);
    scan_free_ctx(root);
}

// A child state that reports 4 once it knows the input has ended; the root
// keeps its last byte until then.
int st_eof_child(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t, const uint8_t **pcur, int)
{
    // The EOF bit is the only thing that lets this child report a find. Until then it consumes
    // nothing.
    if (ctx->mask & SCAN_BIT(SCAN_BIT_EOF))
        return 4;
    *pcur = cur;
    return 0;
}
int disp_keep_last(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    if (!made) {
        made = scan_new_child(ctx, 0, pre_scan_copy, st_eof_child);
        made->ctx->kind = SCAN_KIND_SERVER_SCRIPT;
        scan_link_child(ctx, made);
    }
    *pcur = (ctx->mask & SCAN_BIT(SCAN_BIT_EOF)) ? cur + len : cur + len - 1;
    return 0;
}
int st_keep_last(scan_ctx *ctx, const uint8_t *lb, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lb, cur, len, pcur, enc, disp_keep_last);
}

TEST_F(Frame, EndOfInputReachesChildren)
{
    for (size_t unit : kUnits)
        EXPECT_EQ(run(std::string(9000, 'a'), st_keep_last, unit), 4) << unit;
}

// A decoder that keeps everything back: the parent must show it again, until
// the look-behind no longer reaches that far.
size_t dec_hold(scan_ctx *, const uint8_t *, size_t, size_t *out_len, int, unsigned)
{
    *out_len = 0;
    // The decoder produces nothing and reports 0 bytes used, so each byte stays pending for the
    // child.
    return 0;
}
int disp_hold(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    if (!made) {
        made = scan_new_child(ctx, 0, dec_hold, st_consume);
        made->ctx->kind = SCAN_KIND_SERVER_SCRIPT;
        scan_link_child(ctx, made);
    }
    *pcur = cur + len;
    return 0;
}
int st_hold(scan_ctx *ctx, const uint8_t *lb, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lb, cur, len, pcur, enc, disp_hold);
}

TEST_F(Frame, AChildThatFallsBehindTheLookBehindIsDropped)
{
    LogCapture log(0xff);
    // One-byte reads make the root's data move on while the child has consumed nothing. Once the
    // child is 65 bytes behind, one more than the 64-byte look-behind, it is logged once and
    // destroyed.
    run(std::string(500, 'a'), st_hold, 1);
    EXPECT_EQ(log.count("can't backward(65)"), 1u);
    EXPECT_EQ(log.count("Destroy ctx(2,1)"), 1u);
}

// ---------------------------------------------------------------------------
// scan_next_buf

TEST_F(Frame, NextBufGrowsEnoughForUrlDecodingOfUtf16)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_child *node = scan_new_child(root, 0, pre_scan_url_decode, st_consume);
    std::string in;
    for (int i = 0; i < 1500; i++)
        in += std::string("\x2d\x4e", 2); // U+4E2D, 3 bytes in UTF-8
    int rc = 0;
    size_t used =
        scan_next_buf(node->ctx, pre_scan_url_decode, st_consume, (const uint8_t *)in.data(), in.size(), 1, 0, 0, &rc);
    EXPECT_EQ(used, in.size());
    EXPECT_EQ(node->ctx->offset, 4500u);
    scan_free_child(node);
    scan_free_ctx(root);
}

TEST_F(Frame, NextBufWithoutAContextSkipsOnlyAfterAFind)
{
    int rc = 1;
    // With rc set to a find and no context, 4 of the 5 bytes are reported as used. With rc 0, none
    // are.
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, st_consume, (const uint8_t *)"abcde", 5, 1, 1, 0, &rc), 4u);
    rc = 0;
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, st_consume, (const uint8_t *)"abcde", 5, 0, 0, 0, &rc), 0u);
}

TEST_F(Frame, NextBufSniffsUtf16AndForksItsReading)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_child *node = scan_new_child(root, 0, pre_scan_copy, st_consume);
    std::string text;
    for (int i = 0; i < 3; i++)
        for (char c : std::string("<html><body>plain words and more words here</body></html>"))
            text += {c, '\0'};
    int rc = 0;
    // The first bytes leave the sniff undecided: nothing is scanned yet.
    scan_next_buf(node->ctx, pre_scan_copy, st_consume, (const uint8_t *)text.data(), 6, 0, -1, 0, &rc);
    EXPECT_EQ(node->ctx->sniffed_enc, -1);
    EXPECT_EQ(node->ctx->fill - node->ctx->data, 6);
    scan_next_buf(node->ctx, pre_scan_copy, st_consume, (const uint8_t *)text.data() + 6, text.size() - 6, 0, -1, 0,
                  &rc);
    EXPECT_EQ(node->ctx->sniffed_enc, 1);
    ASSERT_NE(node->ctx->children, nullptr);
    scan_ctx *sniffed = node->ctx->children->ctx;
    EXPECT_EQ(sniffed->kind, SCAN_KIND_SNIFFED);
    // The sniffed reading's offset counts every byte so far, including the 6 held at first.
    EXPECT_EQ(sniffed->offset, text.size());
    // Later bytes go to that reading as well.
    scan_next_buf(node->ctx, pre_scan_copy, st_consume, (const uint8_t *)"a\0b\0", 4, 0, -1, 0, &rc);
    EXPECT_EQ(sniffed->offset, text.size() + 4);
    scan_free_child(node);
    scan_free_ctx(root);
}

TEST_F(Frame, CollectedBytesStayBelow4096)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_child *node = scan_new_child(root, 0, pre_scan_copy, st_consume);
    node->ctx->mask |= SCAN_BIT(SCAN_BIT_COLLECT);
    std::string piece(1000, 'q');
    int rc = 0;
    // Six 1000-byte pieces are offered. Four fit, and the fifth would pass 4096, so the collection
    // stays at exactly 4000.
    for (int i = 0; i < 6; i++)
        scan_next_buf(node->ctx, pre_scan_copy, st_consume, (const uint8_t *)piece.data(), piece.size(), 0, 0, 0, &rc);
    EXPECT_EQ(root->collect_len, 4000u);
    EXPECT_EQ(std::string((char *)root->collect, root->collect_len), std::string(4000, 'q'));
    scan_free_child(node);
    scan_free_ctx(root);
}

// Never consumes anything, so everything given to it stays pending.
int st_wait_forever(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t, const uint8_t **pcur, int)
{
    *pcur = cur;
    return 0;
}

TEST_F(Frame, AChildThatKeepsWaitingDoesNotHoldTheWholeStream)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_child *node = scan_new_child(root, 0, pre_scan_copy, st_wait_forever);
    std::string piece(4000, 'w');
    int rc = 0;
    // 300 pieces of 4000 bytes are each accepted in full, and the offset counts all 1200000 bytes.
    // The buffer may still not grow more than one piece past SCAN_CHILD_BUF_MAX.
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(scan_next_buf(node->ctx, pre_scan_copy, st_wait_forever, (const uint8_t *)piece.data(), piece.size(),
                                0, 0, 0, &rc),
                  piece.size());
    EXPECT_EQ(node->ctx->offset, 1200000u);
    EXPECT_LE(node->ctx->buf_size, (uint32_t)SCAN_CHILD_BUF_MAX + 4000u);
    scan_free_child(node);
    scan_free_ctx(root);
}

// ---------------------------------------------------------------------------
// Encoding query and the JAR entry

TEST_F(Frame, GetEncoding)
{
// Sizes the string by the literal rather than by the first NUL, so embedded zero bytes are kept.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)
    struct {
        std::string bytes;
        int enc, alt;
    } rows[] = {
        {BYTES("\xff\xfe<\0h\0"), 1, 1},
        {BYTES("\xfe\xff\0<\0h"), 2, 2},
        {"\xef\xbb\xbf<html>", 0, 0},
        {"\xff", 0, 0},
        {BYTES("\0"), 0, 2}, // the sniff of one zero byte
        {std::string("<\0h\0t\0m\0l\0>\0 \0w\0o\0r\0d\0s\0 \0a\0n\0d\0 \0m\0o\0r\0e\0", 40), 0, 1},
        {std::string("\0<\0h\0t\0m\0l\0>\0 \0w\0o\0r\0d\0s\0 \0a\0n\0d\0 \0m\0o\0r\0e", 40), 0, 2},
        {"<html><body>", 0, 0},
        {"", 0, 0},
    };
    for (auto &row : rows) {
        for (size_t unit : kUnits) {
            SapscanTestIO io = io_of(row.bytes, unit);
            // alt starts at -7 so that a call which never writes it shows up as a failure.
            int alt = -7;
            EXPECT_EQ(sapscan_get_encoding(io.plugin(), &alt), row.enc) << row.bytes.size() << "/" << unit;
            EXPECT_EQ(alt, row.alt) << row.bytes.size() << "/" << unit;
        }
    }
    sapscan_test_faults f;
    f.seek_rc = -5;
    // Even with a byte-order mark present, a failing seek gives encoding 0 and sets alt to 0.
    SapscanTestIO bad(BYTES("\xff\xfe<\0"), f);
    int alt = -7;
    EXPECT_EQ(sapscan_get_encoding(bad.plugin(), &alt), 0);
    EXPECT_EQ(alt, 0);
    f = {};
    // read_fail_at 0 makes the very first read fail.
    f.read_fail_at = 0;
    SapscanTestIO unreadable(BYTES("\xff\xfe<\0"), f);
    EXPECT_EQ(sapscan_get_encoding(unreadable.plugin(), &alt), 0);
}

TEST_F(Frame, GifarJarReadsOnlyTheSignature)
{
    SapscanTestIO io = io_of("GIF89a" + std::string(100000, 'z'));
    EXPECT_EQ(sapscan_scan_gifar_jar(io.plugin(), "j", 0), 1);
    // Only the 6 signature bytes of the 100006 are read.
    EXPECT_EQ(io.bytes_read, 6u);
}

// ---------------------------------------------------------------------------
// XSLT hook: no transformation runs, the callbacks still feed an inner context.

TEST_F(Frame, XsltHookTransformsNothing)
{
    // The transform runs nothing and returns 0 even though callbacks are given.
    EXPECT_EQ(xslt_init(), 0);
    EXPECT_EQ(xslt_transform((const uint8_t *)"a", 1, (const uint8_t *)"b", 1, nullptr, scan_html_xslt_result,
                             scan_html_xslt_result_final),
              0);
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *inner = scan_new_ctx(root, 128, 0);
    scan_xslt_arg arg {inner, 0};
    std::string out(10000, 'o');
    // The result callback takes all 10000 bytes and feeds them to the inner context, which moves
    // its offset by as much.
    EXPECT_EQ(scan_html_xslt_result((const uint8_t *)out.data(), out.size(), &arg), out.size());
    EXPECT_EQ(inner->offset, out.size());
    // The final callback leaves the XSLT-matched bit unset.
    scan_html_xslt_result_final(&arg);
    EXPECT_FALSE(inner->mask & SCAN_BIT(SCAN_BIT_XSLT_MATCHED));
    scan_free_ctx(inner);
    scan_free_ctx(root);
    xslt_fini();
}

// ---------------------------------------------------------------------------
// Scans on many threads at once share only the read-only tables.

TEST_F(Frame, ParallelScansAgree)
{
    std::string pdf = std::string(20000, ' ') + "<< /JS (x) >>";
    std::string gif = "GIF89a" + std::string(20000, 'P') + "PK\x03\x04";
    std::vector<std::thread> threads;
    // Each thread counts only in its own slot, and the slots are read only after every thread has
    // been joined.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                // Every thread uses its own plug-ins and its own read sizes: 1, 14, 27 and so on
                // for the PDF, and 3, 32, 61 and so on for the GIF. Both scans must find their
                // keyword whatever the chunking.
                SapscanTestIO a = io_of(pdf, (size_t)(t * 13 + 1));
                SapscanTestIO b = io_of(gif, (size_t)(t * 29 + 3));
                if (sapscan_scan_pdf(a.plugin(), "p", 0, 0) != 1)
                    bad[t]++;
                if (sapscan_scan_gifar(b.plugin(), "g", 0, 0) != 1)
                    bad[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0) << t;
}

} // namespace
