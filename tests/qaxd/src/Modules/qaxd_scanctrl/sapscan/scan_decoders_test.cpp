// Scanner decoders over a context: appending within the context's room, the
// state kept in the context between chunks, and strip_invalid_encoding.
#include "scan_decoders.h"

#include <gtest/gtest.h>
#include <string.h>

#include "bt_decode.h"
#include "decode_harness.h"
#include "sapscan_test_util.h"

namespace {

// A context with a real buffer laid out as the scanner lays it out.
class ScanDecoders : public ::testing::Test {
protected:
    // The decoder tables are set up once before the first test of the suite and released after its
    // last one.
    static void SetUpTestSuite() { bt_decode_init(); }
    static void TearDownTestSuite() { bt_decode_fini(); }

    // Allocates the lookbehind, data_room bytes of room and 16 guard bytes, all filled with 0xEE.
    // data, lookbehind and fill all start right after the lookbehind, and data_end sits data_room
    // bytes later. guard_at marks the first guard byte so take() can tell whether a decoder wrote
    // past the room.
    void make_ctx(size_t data_room)
    {
        mem.reset(new uint8_t[SCAN_LOOKBEHIND + data_room + 16]);
        memset(mem.get(), 0xEE, SCAN_LOOKBEHIND + data_room + 16);
        // Zeroing the whole context clears mask and pending_value, so no decoder state carries
        // over from an earlier make_ctx call.
        ctx = scan_ctx {};
        ctx.buf_size = (uint32_t)(SCAN_LOOKBEHIND + data_room);
        ctx.buf = mem.get();
        ctx.data = ctx.lookbehind = ctx.fill = ctx.buf + SCAN_LOOKBEHIND;
        ctx.data_end = ctx.data + data_room;
        ctx.sniffed_enc = -1;
        guard_at = ctx.data_end;
    }
    void SetUp() override { make_ctx(64); }

    // Bytes appended so far; the context's data area is emptied afterwards.
    std::string take()
    {
        // Any guard byte that is no longer 0xEE means a decoder wrote beyond data_end.
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(guard_at[k], 0xEE) << "written past data_end";
        std::string s((char *)ctx.data, (size_t)(ctx.fill - ctx.data));
        // Only fill is rewound; mask and pending_value stay, so the next feed continues whatever
        // state the decoder left in the context.
        ctx.fill = ctx.data;
        return s;
    }

    // out starts at 999, so the check below also fails when a decoder never writes out. The check
    // requires out to equal the bytes actually appended at fill. The return value is the count of
    // input bytes consumed.
    size_t feed(scan_decoder_fn fn, const std::string &in, unsigned flags, int enc = 0)
    {
        bytes_t b = E(in, enc);
        size_t before = (size_t)(ctx.fill - ctx.data), out = 999;
        size_t used = fn(&ctx, b.data(), b.size(), &out, enc, flags);
        EXPECT_EQ(out, (size_t)(ctx.fill - ctx.data) - before);
        return used;
    }

    bool pending(int bit) const { return (ctx.mask & SCAN_BIT(bit)) != 0; }

    std::unique_ptr<uint8_t[]> mem;
    scan_ctx ctx;
    uint8_t *guard_at = nullptr;
};

TEST_F(ScanDecoders, AppendAtFillWithinTheRoom)
{
    memcpy(ctx.fill, "xy", 2);
    ctx.fill += 2;
    // All six input bytes are consumed, and "AB" lands after the two bytes already at fill.
    EXPECT_EQ(feed(pre_scan_url_decode, "%41%42", 0), 6u);
    EXPECT_EQ(take(), "xyAB");
    EXPECT_EQ(feed(pre_scan_base64_decode, "QUJD", 0), 4u);
    EXPECT_EQ(take(), "ABC");
    // Input "QU JD" is fully consumed (5 bytes) but yields nothing under BT_BASE64_STOP_SPACE.
    EXPECT_EQ(feed(pre_scan_base64_decode, "QU JD", BT_BASE64_STOP_SPACE), 5u); // decoder bits pass through
    EXPECT_EQ(take(), "");
    EXPECT_EQ(feed(pre_scan_html_decode, "&lt;b&Tab;", BT_HTML_DROP_CRLF_TAB), 10u);
    EXPECT_EQ(take(), "<b");

    // With 3 bytes of room, only "abc" of "abcdef" is consumed; the rest stays with the caller.
    make_ctx(3); // a small room: decoding stops before what does not fit
    EXPECT_EQ(feed(pre_scan_url_decode, "abcdef", 0), 3u);
    EXPECT_EQ(take(), "abc");
    // With fill at data_end there is no room, so nothing at all is consumed.
    ctx.fill = ctx.data_end;
    EXPECT_EQ(feed(pre_scan_html_decode, "abc", 0), 0u);
    ctx.fill = ctx.data;
    EXPECT_EQ(take(), "");
}

TEST_F(ScanDecoders, NoContextDecodesNothing)
{
    // out is preset to 7 to show that a decoder given no context still writes 0 to it.
    size_t out = 7;
    for (scan_decoder_fn fn :
         {pre_scan_url_decode, pre_scan_base64_decode, pre_scan_html_decode, pre_scan_utf7_decode}) {
        out = 7;
        EXPECT_EQ(fn(nullptr, U("abc"), 3, &out, 0, 1), 0u);
        EXPECT_EQ(out, 0u);
    }
}

// "x+AGEA" consumes only "x+" (2 units) and sets the run bit in ctx.mask. The second chunk begins
// with the unconsumed "AGEA", and after "-" ends the run the total output is "xabcy".
TEST_F(ScanDecoders, Utf7RunStateLivesInTheContext)
{
    for (int enc = 0; enc < 3; enc++) {
        ctx.mask = SCAN_BIT(SCAN_BIT_UTF7_STREAM);
        EXPECT_EQ(feed(pre_scan_utf7_decode, "x+AGEA", 0, enc), 2 * unit(enc));
        EXPECT_TRUE(pending(SCAN_BIT_UTF7_IN_RUN));
        EXPECT_EQ(feed(pre_scan_utf7_decode, "AGEAYgBj-y", 0, enc), 10 * unit(enc));
        EXPECT_FALSE(pending(SCAN_BIT_UTF7_IN_RUN));
        EXPECT_TRUE(pending(SCAN_BIT_UTF7_STREAM)); // other bits untouched
        EXPECT_EQ(take(), S(E("xabcy", enc)));
    }
}

TEST_F(ScanDecoders, StripInvalidEncodingKeepsTheNumberAcrossChunks)
{
    for (int enc = 0; enc < 3; enc++) {
        size_t us = unit(enc);
        // The decimal digits "123" are all consumed into pending_value without output. The ";" of
        // the next chunk then emits character 123, "{", clears the mask and leaves "x" unconsumed.
        ctx.mask = SCAN_BIT(SCAN_BIT_DEC_REF_PENDING);
        bytes_t a = E("123", enc), b = E(";x", enc);
        EXPECT_EQ(strip_invalid_encoding(&ctx, a.data(), a.size(), enc, 0, 0), 3 * us); // still pending
        EXPECT_EQ(ctx.pending_value, 123u);
        EXPECT_TRUE(pending(SCAN_BIT_DEC_REF_PENDING));
        EXPECT_EQ(take(), "");
        EXPECT_EQ(strip_invalid_encoding(&ctx, b.data(), b.size(), enc, 0, 0), us); // ";" consumed, "x" not
        EXPECT_EQ(take(), S(E("{", enc)));
        EXPECT_EQ(ctx.mask, 0u);
        EXPECT_EQ(ctx.pending_value, 0u);

        ctx.mask = SCAN_BIT(SCAN_BIT_HEX_REF_PENDING);
        bytes_t h = E("41z", enc);
        // The argument after enc is 1 here for the hex reading. "41" becomes "A", and "z" ends the
        // reference without being consumed.
        EXPECT_EQ(strip_invalid_encoding(&ctx, h.data(), h.size(), enc, 1, 0), 2 * us);
        EXPECT_EQ(take(), S(E("A", enc)));

        ctx.mask = SCAN_BIT(SCAN_BIT_DEC_REF_PENDING);
        bytes_t t = E("9;", enc);
        // The last argument set to 1 makes the finished reference 9, a TAB, produce no output.
        EXPECT_EQ(strip_invalid_encoding(&ctx, t.data(), t.size(), enc, 0, 1), 2 * us); // TAB dropped
        EXPECT_EQ(take(), "");
        EXPECT_EQ(ctx.mask, 0u);
    }
}

TEST_F(ScanDecoders, StripInvalidEncodingWaitsForRoomInsteadOfLosingTheCharacter)
{
    // Room 2 with pending 0x1F6: "00" is consumed, giving 0x1F600. ";" is left unconsumed because
    // its UTF-8 form needs 4 bytes, so the bit stays set until a roomier context accepts ";".
    make_ctx(2);
    ctx.mask = SCAN_BIT(SCAN_BIT_HEX_REF_PENDING);
    ctx.pending_value = 0x1F6;
    EXPECT_EQ(strip_invalid_encoding(&ctx, U("00;"), 3, 0, 1, 0), 2u); // U+1F600 needs 4 bytes
    EXPECT_TRUE(pending(SCAN_BIT_HEX_REF_PENDING));
    EXPECT_EQ(ctx.pending_value, 0x1F600u);
    make_ctx(8);
    ctx.mask = SCAN_BIT(SCAN_BIT_HEX_REF_PENDING);
    ctx.pending_value = 0x1F600;
    EXPECT_EQ(strip_invalid_encoding(&ctx, U(";"), 1, 0, 1, 0), 1u);
    EXPECT_EQ(take(), "\xF0\x9F\x98\x80");
}

struct long_ref_case {
    std::string first, second;
    // Flags for the second call; the first call gets them with the lowest bit cleared.
    unsigned final;
    size_t used_first; // characters
    int bit;           // pending bit after the first chunk, 0: none
    std::string out;   // all output, UTF-8
};

TEST_F(ScanDecoders, LongNumericReferenceIsStrippedChunkByChunk)
{
    const long_ref_case cases[] = {
        // 14 characters from "&" to the end: taken over, digits consumed at once.
        {"ab&#000000000000", "0060;c", 0, 16, SCAN_BIT_DEC_REF_PENDING, "ab<c"},
        {"&#X00000000003C", "3D;", 0, 15, SCAN_BIT_HEX_REF_PENDING, "\xE3\xB0\xBD"},
        {"&#x00000000000", "0041", BT_DECODE_FINAL, 14, SCAN_BIT_HEX_REF_PENDING, "A"}, // ends with the input
        {"&#00000000000009", ";x", BT_HTML_DROP_CRLF_TAB, 16, SCAN_BIT_DEC_REF_PENDING, "x"},
        // 13 bytes or fewer: the decoder just waits.
        {"ab&#0006", "0;", 0, 2, 0, "ab<"},
    };
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.first + "|" + c.second + " enc " + std::to_string(enc));
            ctx.mask = 0;
            ctx.pending_value = 0;
            // used_first counts characters, so it is scaled by the unit size of the encoding.
            EXPECT_EQ(feed(pre_scan_html_decode, c.first, c.final & ~1u, enc), c.used_first * unit(enc));
            if (c.bit) {
                EXPECT_TRUE(pending(c.bit));
            } else {
                EXPECT_EQ(ctx.mask, 0u);
            }
            std::string out = take();
            // The unconsumed tail of the first chunk is fed again in front of the second, as a
            // caller carrying leftovers would. The second call must then consume everything.
            std::string rest = c.first.substr(c.used_first) + c.second;
            EXPECT_EQ(feed(pre_scan_html_decode, rest, c.final, enc), rest.size() * unit(enc));
            out += take();
            EXPECT_EQ(out, S(E(c.out, enc)));
            // After the second call, neither reference bit may still be pending.
            EXPECT_EQ(ctx.mask & (SCAN_BIT(SCAN_BIT_HEX_REF_PENDING) | SCAN_BIT(SCAN_BIT_DEC_REF_PENDING)), 0u);
        }
    }
}

TEST_F(ScanDecoders, PendingReferenceEndsWithAnEmptyFinalInput)
{
    ctx.mask = SCAN_BIT(SCAN_BIT_DEC_REF_PENDING);
    ctx.pending_value = 6;
    // "5" extends the pending 6 to 65 without output. The empty call with BT_DECODE_FINAL then
    // flushes 65 as "A" and clears the mask.
    EXPECT_EQ(feed(pre_scan_html_decode, "5", 0), 1u);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(feed(pre_scan_html_decode, "", BT_DECODE_FINAL), 0u);
    EXPECT_EQ(take(), "A");
    EXPECT_EQ(ctx.mask, 0u);
}

TEST_F(ScanDecoders, EveryChunkSplitOfLongReferencesGivesTheOutputOfOneFinalCall)
{
    int enc = 0;
    scan_ctx c {};
    const std::string inputs[] = {
        "x&#0000000000000000000000000065;y&#x00000000000000041z&#X0000000000000000042",
        "&lt;&#000000000000000009;&#0000000000000000000000000",
    };
    for (unsigned flags : {0u, (unsigned)BT_HTML_DROP_CRLF_TAB}) {
        decode_fn dec = ctx_decoder(c, pre_scan_html_decode, enc, flags);
        // reset zeroes the separate context c before each run, so runs cannot share decoder state.
        auto reset = [&] { c = scan_ctx {}; };
        for (enc = 0; enc < 3; enc++)
            for (const auto &text : inputs) {
                bytes_t in = E(text, enc);
                // The single whole-input run must keep its guard intact and leave no input
                // unconsumed; it is the reference output.
                stream_result whole = feed_chunks(dec, in, {}, plenty(), true, reset);
                ASSERT_TRUE(whole.guard_ok);
                ASSERT_EQ(whole.left, 0u);
                // Each split point a, including those inside a UTF-16 unit, must give the same
                // output as the whole run.
                for (size_t a = 1; a < in.size(); a++) {
                    stream_result r = feed_chunks(dec, in, {a}, plenty(), true, reset);
                    ASSERT_TRUE(r.guard_ok);
                    ASSERT_EQ(r.out, whole.out) << text << " enc " << enc << " split " << a;
                    ASSERT_EQ(r.left, 0u);
                }
            }
    }
}

} // namespace
