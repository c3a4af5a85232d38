// Pieces of the HTML states that the fixture table cannot show by result
// alone: the style-sheet decoder across every split of its input, the seed an
// IE-mode child gets, and inner readings that cannot fork.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "sapscan.h"
#include "sapscan_log_capture.h"
#include "scan_decoders.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

class Tables : public ::testing::Environment {
public:
    void SetUp() override { sapscan_scan_init(); }
    void TearDown() override { sapscan_scan_fini(); }
};
const ::testing::Environment *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

std::string enc_str(const std::string &s, int enc)
{
    if (enc == 0)
        return s;
    std::string o;
    for (char c : s) {
        if (enc == 1)
            o += {c, '\0'};
        else
            o += {'\0', c};
    }
    return o;
}

// Feeds text to a fresh context with pre_scan_css in two pieces split at
// `split` (the unconsumed rest of the first goes in front of the second, as
// scan_bin_run does); returns everything the decoder kept.
std::string css_decode(const std::string &text, size_t split, int enc)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *c = scan_new_ctx(root, 128, 0);
    std::string pending;
    const std::string pieces[2] = {text.substr(0, split), text.substr(split)};
    for (int i = 0; i < 2; i++) {
        std::string in = pending + pieces[i];
        unsigned flags = i == 1 ? 1u : 0u;
        if (scan_increase_buf(c, in.size() + 8) != 0)
            ADD_FAILURE();
        size_t out = 0;
        size_t used = pre_scan_css(c, (const uint8_t *)in.data(), in.size(), &out, enc, flags);
        pending = in.substr(used);
    }
    std::string kept((const char *)c->data, (size_t)(c->fill - c->data));
    scan_free_ctx(c);
    scan_free_ctx(root);
    return kept;
}

TEST(PreScanCss, RemovesCommentsAtEverySplitInEveryEncoding)
{
    struct {
        const char *in, *out;
    } rows[] = {
        {"a/*x*/b", "ab"},
        {"expr/**/ession(", "expression("},
        {"a/b/c", "a/b/c"},
        {"\"/*\"x/*y*/z", "\"/*\"xz"},
        {"'/*'/**/'*/'", "'/*''*/'"},
        {"/* a ** b **/c", "c"},
        {"a/", "a/"},
        {"&#47;*x*/y", "y"},
        {"u&#114;l(x)", "url(x)"},
        {"/*unclosed", ""},
    };
    for (auto &row : rows) {
        for (int enc = 0; enc < 3; enc++) {
            std::string in = enc_str(row.in, enc), want = enc_str(row.out, enc);
            size_t us = enc ? 2 : 1;
            for (size_t split = 0; split <= in.size(); split += us)
                EXPECT_EQ(css_decode(in, split, enc), want) << row.in << " enc " << enc << " split " << split;
        }
    }
}

// A context whose consumed bytes end at pos: the framework calls the seeding
// right after forking the IE-mode child (a copy of the context).
struct seeded {
    uint32_t state;
    std::string seed;
};

seeded seed_of(const std::string &consumed, uint32_t state, uint64_t bits, int enc)
{
    std::string b = enc_str(consumed, enc);
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    memcpy(root->data, b.data(), b.size());
    root->fill = root->data + b.size();
    root->offset = b.size();
    root->state = state;
    root->mask |= bits;
    scan_child *node = fork_scan_right_ctx(root, -3, root->fill, enc);
    EXPECT_NE(node, nullptr);
    seeded s {0, ""};
    if (node) {
        s.state = node->ctx->state;
        s.seed.assign((const char *)node->ctx->data, (size_t)(node->ctx->fill - node->ctx->data));
        if (enc) {
            std::string narrow;
            for (size_t i = 0; i + 1 < s.seed.size(); i += 2)
                narrow += s.seed[enc == 1 ? i : i + 1];
            s.seed = narrow;
        }
    }
    scan_free_ctx(root);
    return s;
}

TEST(IeSeed, TheChildReadsTheCurrentConstructAgain)
{
    static const std::string long_prefix = std::string(100, 'x') + "<scrip";
    const uint64_t dq = SCAN_BIT(1), sq = SCAN_BIT(0);
    struct {
        const char *consumed;
        uint32_t state;
        uint64_t bits;
        uint32_t want_state;
        const char *want_seed;
    } rows[] = {
        {"<p>text <scri", 1, 0, 0, "<scri"},
        {"no tag here", 1, 0, 1, ""},
        {"<style>p{} <", 9, 0, 9, "<"},
        {"<img src=x onerr", 3, 0, 2, "onerr"},
        {"<a title=\"javas", 6, dq, 6, "javas"},
        {"<a title='it is", 6, sq, 6, "it is"},
        {"<a title=abc", 6, 0, 6, "abc"},
        {"<!-- x --", 7, 0, 7, " --"},
        {"<img src=x ", 2, 0, 2, ""},
        {long_prefix.c_str(), 1, 0, 0, "<scrip"},
    };
    for (auto &row : rows) {
        for (int enc = 0; enc < 3; enc++) {
            seeded s = seed_of(row.consumed, row.state, row.bits, enc);
            EXPECT_EQ(s.seed, row.want_seed) << row.consumed << " enc " << enc;
            EXPECT_EQ(s.state, row.want_state) << row.consumed << " enc " << enc;
        }
    }
}

// Inner readings run the HTML states directly, without the fork machinery: a
// fork they would ask for counts as refused and they read on, where they used
// to stand at the same place until the stuck test ended them.
TEST(InnerReading, ReadsOnWhereARootWouldFork)
{
    const std::string texts[] = {"</ p><script>", std::string("<p>a\0b</p><script>", 18), "<!-- c --!><script>",
                                 "<a b=`c` onclick=x>", "<noscript><p>x</p></noscript><script>"};
    const int want[] = {1, 1, 1, 10, 1};
    for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
        const std::string &t = texts[i];
        LogCapture log(0x0f);
        scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
        scan_ctx *inner = scan_new_ctx(root, 128, 0);
        root->inner = inner;
        inner->mask |= SCAN_BIT(SCAN_BIT_EOF);
        int rc = 0;
        scan_next_buf(inner, pre_scan_copy, scan_html_buf_for_active_content, (const uint8_t *)t.data(), t.size(), 0, 0,
                      1, &rc);
        EXPECT_EQ(rc, want[i]) << t;
        EXPECT_EQ(log.count("(get stuck)"), 0u) << t;
        scan_free_ctx(root);
    }
}

// The machines that run on inner contexts, fed one byte at a time or whole:
// the same answer either way.
TEST(InnerMachines, SameAnswerForEverySplit)
{
    struct {
        scan_state_fn state;
        scan_decoder_fn decoder;
        const char *text;
        int want;
    } rows[] = {
        {scan_uri_buf_for_active_content, pre_scan_copy, " \x01 JavaScript:x", 21},
        {scan_uri_buf_for_active_content, pre_scan_copy, "x javascript:x", 0},
        {scan_uri_buf_for_active_content, pre_scan_copy, "data:text/html;charset=utf-8;base64,PHNjcmlwdD4=", 1},
        {scan_uri_buf_for_active_content, pre_scan_copy, "data:,%3Cembed%20src=x%3E", 4},
        {scan_uri_buf_for_active_content, pre_scan_copy, "http://example.com/", 0},
        {scan_meta_content_buf_for_active_content, pre_scan_copy, "0; URL=javascript:x", 21},
        {scan_meta_content_buf_for_active_content, pre_scan_copy, "0;url=\"data:,%3Cscript%3E\"", 1},
        {scan_meta_content_buf_for_active_content, pre_scan_copy, "text/html; charset=iso-8859-1", 0},
        {scan_css_buf_for_active_content, pre_scan_css, "a{b:url( 'vbscript:x' )}", 22},
        {scan_css_buf_for_active_content, pre_scan_css, "a{w:Expr/**/ession(1)}", 42},
        {scan_css_buf_for_active_content, pre_scan_css, "a{b:url(a.png) c:d}", 0},
        {scan_asp_buf_for_active_content, pre_scan_copy, "<% a = \"%>\" ' %> \n b %>", 5},
        {scan_asp_buf_for_active_content, pre_scan_copy, "text <? php ?> <?Php", 6},
        {scan_asp_buf_for_active_content, pre_scan_copy, "<% /* %> */ x", 0},
    };
    for (auto &row : rows) {
        std::string t = row.text;
        for (size_t piece : {(size_t)1, (size_t)3, t.size()}) {
            scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
            scan_ctx *c = scan_new_ctx(root, 128, 0);
            root->inner = c;
            int rc = 0;
            std::string pending;
            for (size_t off = 0; off < t.size() && rc <= 0; off += piece) {
                std::string in = pending + t.substr(off, piece);
                bool last = off + piece >= t.size();
                if (last)
                    c->mask |= SCAN_BIT(SCAN_BIT_EOF);
                size_t used = scan_next_buf(c, row.decoder, row.state, (const uint8_t *)in.data(), in.size(), 0, 0,
                                            last ? 1u : 0u, &rc);
                pending = in.substr(std::min(used, in.size()));
            }
            EXPECT_EQ(rc > 0 ? rc : 0, row.want) << t << " piece " << piece;
            scan_free_ctx(root);
        }
    }
}

} // namespace
