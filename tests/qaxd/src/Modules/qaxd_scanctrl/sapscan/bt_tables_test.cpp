// Keyword tables: every row compiled in every encoding, the table edge cases,
// the class tables, and the init/fini life cycle.
#include <gtest/gtest.h>
#include <string.h>

#include <cctype>

#include "bt_tables.h"
#include "sapscan_test_util.h"

namespace {

// The whole suite shares the compiled global matchers, so bt_tables_init runs once before its
// first test and bt_tables_fini once after its last; a test that calls fini itself would leave the
// later tests matching nothing.
class BtTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bt_tables_init(); }
    static void TearDownTestSuite() { bt_tables_fini(); }
};

// Ties one keyword group's compiled matchers to the rows they were built from, so a single loop
// can check every group against its own source.
struct group_ref {
    const char *name;
    bt_gstrs *compiled; // three encodings
    const bt_str *rows;
    size_t count;
};

// Each compiled pointer is indexed with encodings 0 to 2 by the tests, so it must reach three
// matchers, and count must equal the number of source rows.
const group_ref html_groups[] = {
    {"script", bt_gstrs_html_script_tags, utf8_html_script_tags, BT_N_HTML_SCRIPT_TAGS},
    {"xsl script", bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags, BT_N_HTML_XSL_SCRIPT_TAGS},
    {"event", bt_gstrs_html_event_tags, utf8_html_event_tags, BT_N_HTML_EVENT_TAGS},
    {"attr", bt_gstrs_html_attr_tags, utf8_html_attr_tags, BT_N_HTML_ATTR_TAGS},
    {"pcdata end", bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags, BT_N_HTML_PCDATA_END_TAGS},
    {"file", bt_gstrs_html_file_tags, utf8_html_file_tags, BT_N_HTML_FILE_TAGS},
    {"file leading", bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags, BT_N_HTML_FILE_LEADING_TAGS},
    {"vbs", bt_gstrs_vbs_tags, utf8_vbs_tags, BT_N_VBS_TAGS},
    {"uri scheme", bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags, BT_N_URI_SCHEME_TAGS},
    {"uri charset", bt_gstrs_uri_charset_tags, utf8_uri_charset_tags, BT_N_URI_CHARSET_TAGS},
    {"asp", bt_gstrs_asp_tags, utf8_asp_tags, BT_N_ASP_TAGS},
    {"css", bt_gstrs_css_tags, utf8_css_tags, BT_N_CSS_TAGS},
};

// Copies exactly len bytes, so a row's text needs no terminator.
std::string row_text(const bt_str &r) { return std::string((const char *)r.text, r.len); }

// Flips the case of ASCII letters only; the cast to unsigned char keeps bytes above 0x7F from
// being passed to islower and toupper as negative values.
std::string swap_case(std::string s)
{
    for (char &c : s)
        c = std::islower((unsigned char)c) ? (char)std::toupper((unsigned char)c)
                                           : (char)std::tolower((unsigned char)c);
    return s;
}

// Returns the entry only for result code 0, so a null result covers both a mismatch (code 1) and
// an undecided answer (code 0 with no entry); callers that must tell them apart pass rc.
const bt_str *match(const bt_gstrs &g, const bytes_t &in, int final, int *rc = nullptr)
{
    const bt_str *e = nullptr;
    int r = bt_gstrs_match(&g, in.data(), in.size(), final, &e);
    if (rc)
        *rc = r;
    return r == 0 ? e : nullptr;
}

TEST_F(BtTables, EveryHtmlRowMatchesItselfInEveryEncodingAndCase)
{
    for (const auto &gr : html_groups) {
        for (int enc = 0; enc < 3; enc++) {
            const bt_gstrs &g = gr.compiled[enc];
            // The compiled count must equal the source count, so no row is dropped or merged while
            // building.
            ASSERT_EQ(g.count, gr.count) << gr.name << " enc " << enc;
            // Keywords of at most 40 characters fit any single-string matcher.
            EXPECT_LE(g.longest, 80u) << gr.name;
            for (size_t i = 0; i < gr.count; i++) {
                std::string text = row_text(gr.rows[i]);
                // Each row is tried both as written and with its letter case swapped, so every
                // compiled group must fold ASCII case.
                for (const std::string &t : {text, swap_case(text)}) {
                    bytes_t in = E(t + " ", enc); // a following character keeps longer rows out
                    const bt_str *e = match(g, in, 0);
                    ASSERT_NE(e, nullptr) << gr.name << ": " << t << " enc " << enc;
                    EXPECT_EQ(e->id, gr.rows[i].id) << gr.name << ": " << t << " enc " << enc;
                    // The matched length is in bytes, so it scales with the encoding: a
                    // six-character row is 6 bytes long in encoding 0 and 12 bytes in either
                    // UTF-16 encoding.
                    EXPECT_EQ(e->len, text.size() * unit(enc)) << gr.name << ": " << t << " enc " << enc;
                }
            }
        }
    }
}

// The same tag, encoded for one encoding, must be found only by the matcher built for that
// encoding; final is 1, so a match must be complete.
TEST_F(BtTables, ScriptTagIsFoundOnlyByTheMatcherOfItsEncoding)
{
    for (const char *t : {"<script>", "<SCRIPT>", "<ScRiPt>"}) {
        for (int enc = 0; enc < 3; enc++) {
            bytes_t in = E(t, enc);
            for (int m = 0; m < 3; m++) {
                const bt_str *e = match(bt_gstrs_html_script_tags[m], in, 1);
                if (m == enc) {
                    ASSERT_NE(e, nullptr) << t << " enc " << enc;
                    EXPECT_EQ(e->id, BT_ID_SCRIPT);
                } else {
                    EXPECT_EQ(e, nullptr) << t << " enc " << enc << " matcher " << m;
                }
            }
        }
    }
}

// Expected result of one longest-match case; id is the expected row id and a null row means code 0
// with no entry.
struct longest_case {
    bt_gstrs *g;
    std::string in;
    int final;
    const char *row; // expected row text, null: undecided
    int id;
};

TEST_F(BtTables, LongestRowWinsAndCutRowsWait)
{
    // The expected row can be shorter than the input and differ in case: "<!-- a" yields "<!--" (4
    // characters), and "</XSL:ATTRIBUTE>" yields the 15-character row "</xsl:attribute".
    const longest_case cases[] = {
        {bt_gstrs_html_script_tags, "<!--!>", 0, "<!--!>", 12},
        {bt_gstrs_html_script_tags, "<!-- a", 0, "<!--", 12},
        {bt_gstrs_html_script_tags, "<!--[if IE]>", 0, "<!--[if", 13},
        {bt_gstrs_html_script_tags, "<![endif]-->", 0, "<![endif]-->", 15},
        {bt_gstrs_html_script_tags, "</XSL:ATTRIBUTE>", 0, "</xsl:attribute", 47},
        {bt_gstrs_uri_charset_tags, "utf-16le;", 0, "utf-16le", 24},
        {bt_gstrs_uri_charset_tags, "utf-16be,", 0, "utf-16be", 25},
        {bt_gstrs_uri_charset_tags, "utf-16;", 0, "utf-16", 24},
        {bt_gstrs_uri_charset_tags, "utf-16", 0, nullptr, 0}, // "utf-16le" may follow
        {bt_gstrs_uri_charset_tags, "utf-16", 1, "utf-16", 24},
        {bt_gstrs_html_attr_tags, "srcdoc=", 0, "srcdoc", 17},
        {bt_gstrs_html_attr_tags, "src=", 0, "src", 18},
        {bt_gstrs_html_attr_tags, "srcd", 0, nullptr, 0},
        {bt_gstrs_html_event_tags, "ONLOAD=", 0, "onload", 10},
        {bt_gstrs_html_event_tags, "onloadeddata ", 0, "onloadeddata", 10},
        {bt_gstrs_uri_scheme_tags, "JavaScript:alert(1)", 0, "javascript:", 21},
        {bt_gstrs_css_tags, "EXPRESSION(", 0, "expression(", 42},
        {bt_gstrs_asp_tags, "<%-- x", 0, "<%--", 37},
        {bt_gstrs_asp_tags, "<%= x", 0, "<%", 5},
        {bt_gstrs_html_file_tags, "<!doctype HTML public \"-//w3c//dtd xhtml 1.0", 0,
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64},
    };
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &c : cases) {
            int rc = -1;
            const bt_str *e = match(c.g[enc], E(c.in, enc), c.final, &rc);
            // Every case, including the undecided ones, must answer code 0; only a real mismatch
            // would give 1.
            EXPECT_EQ(rc, 0) << c.in << " enc " << enc;
            if (!c.row) {
                EXPECT_EQ(e, nullptr) << c.in << " enc " << enc;
                continue;
            }
            ASSERT_NE(e, nullptr) << c.in << " enc " << enc;
            EXPECT_EQ(e->id, c.id) << c.in << " enc " << enc;
            // The length comes from the expected row, not from the input: "utf-16le;" matches 8
            // bytes in encoding 0 and 16 bytes in UTF-16.
            EXPECT_EQ(e->len, strlen(c.row) * unit(enc)) << c.in << " enc " << enc;
        }
    }
}

TEST_F(BtTables, ExactEightBitGroupsAndStrings)
{
    for (size_t i = 0; i < BT_N_FILE_TYPE_TAGS; i++) {
        // Builds the input straight from the row bytes with no encoding step, since these groups
        // are compared byte for byte.
        bytes_t in(utf8_file_type_tags[i].text, utf8_file_type_tags[i].text + utf8_file_type_tags[i].len);
        // The appended '!' stops any longer row from taking the match, and final is 1, so each row
        // must be matched in full.
        in.push_back('!');
        const bt_str *e = match(bt_gstrs_file_type_tags, in, 1);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->id, utf8_file_type_tags[i].id) << i;
        EXPECT_EQ(e->len, utf8_file_type_tags[i].len) << i;
    }
    EXPECT_EQ(match(bt_gstrs_file_type_tags, B("car 2.00"), 1), nullptr);

    // Hex escapes for either letter, with hex digits in either case, must still be recognised as
    // the same name.
    for (const char *t : {"/JS ", "/#4aS ", "/#4AS ", "/J#53 ", "/#4a#53 ", "/#4A#53 "}) {
        const bt_str *e = match(bt_gstrs_pdf_js, B(t), 1);
        ASSERT_NE(e, nullptr) << t;
        EXPECT_EQ(e->id, BT_ID_PDF_JS);
    }
    int rc = 0;
    // The plain lower-case spelling is refused with code 1, so the name's letters are compared
    // exactly.
    EXPECT_EQ(match(bt_gstrs_pdf_js, B("/js "), 1, &rc), nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(match(bt_gstrs_pdf_js, B("/#4b#53"), 1, &rc), nullptr);

    // An exact-string match returns 0 and sets full to 1 once all of its bytes are present.
    int full = 0;
    EXPECT_EQ(bt_str_match(&bt_str_pkzip, U("PK\x03\x04"), 4, &full), 0);
    EXPECT_EQ(full, 1);
    EXPECT_EQ(bt_str_match(&bt_str_gif_89, U("GIF89a"), 6, &full), 0);
    EXPECT_EQ(full, 1);
    // The lower-case form of an exact string gives 1, so these single strings do not fold case.
    EXPECT_EQ(bt_str_match(&bt_str_gif_87, U("gif87a"), 6, &full), 1);
    EXPECT_EQ(bt_str_match(&bt_str_pdf_script, U("/SCRIPT"), 7, &full), 0);
    EXPECT_EQ(full, 1);
}

TEST_F(BtTables, SingleStringsMatchInEveryEncodingIgnoringCase)
{
    // Each bt_str pointer reaches three matchers indexed by encoding; the texts mix upper and
    // lower case to check that case is ignored.
    struct {
        bt_str *s;
        const char *text;
    } strs[] = {
        {bt_str_html_comment_end, "-->"},
        {bt_str_html_comment_excl_end, "--!>"},
        {bt_str_html_style_end, "</STYLE"},
        {bt_str_html_cond_reveal_end, "<![ENDIF]>"},
        {bt_str_uri_charset, "Charset"},
        {bt_str_uri_base64, "BASE64"},
        {bt_str_meta_content_url, "URL"},
        {bt_str_meta_content_charset, "charSET"},
        {bt_str_meta_content_utf7, "UTF-7"},
        {bt_str_js_var, "Var"},
        {bt_str_js_function, "Function"},
        {bt_str_vbs_dim, "DIM"},
        {bt_str_vbs_end, "End"},
        {bt_str_asp_rem, "REM"},
        {bt_str_asp_comment, "<%--"},
        {bt_str_asp_comment_end, "--%>"},
        {bt_str_asp_php, "<?PHP"},
    };
    for (const auto &st : strs) {
        for (int enc = 0; enc < 3; enc++) {
            bytes_t in = E(st.text, enc);
            int full = 0;
            EXPECT_EQ(bt_str_match(&st.s[enc], in.data(), in.size(), &full), 0) << st.text << " enc " << enc;
            EXPECT_EQ(full, 1) << st.text << " enc " << enc;
            // Search is given the whole keyword, so it must report a full match at byte offset 0
            // in every encoding.
            EXPECT_EQ(bt_str_search(&st.s[enc], in.data(), in.size(), enc, &full), 0u) << st.text << " enc " << enc;
            EXPECT_EQ(full, 1);
        }
    }
}

// Each table maps a byte value to a set of class bits, and one byte can carry several bits, as NUL
// does in the HTML table.
TEST_F(BtTables, ClassTablesHoldTheirSets)
{
    // html
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'>'}], BT_HTML_GT);
    for (char c : std::string(" \t\r\n\f"))
        EXPECT_EQ(bt_chars_html_chars[(uint8_t)c], BT_HTML_BLANK) << (int)c;
    EXPECT_EQ(bt_chars_html_chars[0], BT_HTML_NUL_VT | BT_HTML_NUL);
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'\v'}], BT_HTML_NUL_VT);
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'`'}], BT_HTML_BQUOTE);
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'<'}], BT_HTML_LT);
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'a'}], 0);
    // uri: blanks are also control characters, VT is a blank
    EXPECT_EQ(bt_chars_uri_chars[uint8_t {' '}], BT_URI_BLANK | BT_URI_CTRL);
    EXPECT_EQ(bt_chars_uri_chars[uint8_t {'\v'}], BT_URI_BLANK | BT_URI_CTRL);
    EXPECT_EQ(bt_chars_uri_chars[1], BT_URI_CTRL);
    EXPECT_EQ(bt_chars_uri_chars[0], 0);
    EXPECT_EQ(bt_chars_uri_chars[uint8_t {'!'}], 0);
    EXPECT_EQ(bt_chars_uri_chars[uint8_t {'J'}], BT_URI_J);
    EXPECT_EQ(bt_chars_uri_chars[uint8_t {';'}], BT_URI_SEP);
    // meta content
    EXPECT_EQ(bt_chars_meta_content_chars[uint8_t {'\v'}], BT_META_BLANK);
    EXPECT_EQ(bt_chars_meta_content_chars[uint8_t {','}], BT_META_SEP);
    // js: "V" is no keyword start, "v" is
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'v'}], BT_JS_KEY_START | BT_JS_IDENT);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'V'}], BT_JS_IDENT);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'E'}], BT_JS_KEY_START | BT_JS_IDENT);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'$'}], BT_JS_IDENT);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'\v'}], BT_JS_BLANK);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'\r'}], BT_JS_EOL);
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'{'}], BT_JS_PAREN);
    // '{' is in the paren class but '}' is not.
    EXPECT_EQ(bt_chars_js_chars[uint8_t {'}'}], 0);
    // asp
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'\t'}], 0);
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'\n'}], BT_ASP_LF);
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'\r'}], 0);
    EXPECT_EQ(bt_chars_asp_chars[1], BT_ASP_BINARY);
    EXPECT_EQ(bt_chars_asp_chars[0], 0);
    EXPECT_EQ(bt_chars_asp_chars[126], 0);
    EXPECT_EQ(bt_chars_asp_chars[127], BT_ASP_BINARY);
    EXPECT_EQ(bt_chars_asp_chars[255], BT_ASP_BINARY);
    // Quote, '<' and '%' each carry the special bit plus a bit of their own; 'R' carries the
    // special bit alone.
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'"'}], BT_ASP_SPECIAL | BT_ASP_DQUOTE);
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'<'}], BT_ASP_SPECIAL | BT_ASP_LT);
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'%'}], BT_ASP_SPECIAL | BT_ASP_PERCENT);
    EXPECT_EQ(bt_chars_asp_chars[uint8_t {'R'}], BT_ASP_SPECIAL);
    // css, pdf
    EXPECT_EQ(bt_chars_css_chars[uint8_t {'U'}], BT_CSS_KEY_START);
    EXPECT_EQ(bt_chars_css_chars[uint8_t {'\v'}], 0);
    EXPECT_EQ(bt_chars_css_chars[uint8_t {')'}], BT_CSS_RPAREN);
    EXPECT_EQ(bt_chars_pdf_chars[uint8_t {'\v'}], BT_PDF_BLANK);
    EXPECT_EQ(bt_chars_pdf_chars[uint8_t {'/'}], 0);
}

// Runs outside the fixture, so it controls init and fini directly and can check the state each one
// leaves behind.
TEST(BtTablesLifecycle, FiniLeavesMatchersThatNeverMatchAndInitRebuilds)
{
    bt_tables_init();
    bt_tables_init(); // second call changes nothing
    // The input is encoded as UTF-16LE and tested against the UTF-16LE matcher at index 1.
    bytes_t in = E("<script>", 1);
    EXPECT_NE(match(bt_gstrs_html_script_tags[1], in, 1), nullptr);
    // After fini the matchers still exist but answer 1, a mismatch, instead of finding the tag.
    bt_tables_fini();
    int rc = 0;
    EXPECT_EQ(match(bt_gstrs_html_script_tags[1], in, 1, &rc), nullptr);
    EXPECT_EQ(rc, 1);
    // full is preset to 1 to show that a released string matcher writes 0 into it.
    int full = 1;
    EXPECT_EQ(bt_str_match(&bt_str_gif_87, U("GIF87a"), 6, &full), 1);
    EXPECT_EQ(full, 0);
    EXPECT_EQ(bt_chars_html_chars[uint8_t {'>'}], BT_HTML_GT); // class tables stay
    bt_tables_fini();                                          // again: nothing to release
    // init after fini must rebuild the matchers, so the same input matches again.
    bt_tables_init();
    EXPECT_NE(match(bt_gstrs_html_script_tags[1], in, 1), nullptr);
    // Ends with the tables released, pairing its own init call.
    bt_tables_fini();
}

} // namespace
