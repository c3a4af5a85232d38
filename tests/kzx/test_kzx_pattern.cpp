// Rule patterns (segments, escapes, hex pipes, class-only suffixes, the counted errors)
// and the pattern build (the automata of every tag, the single-byte maps, statistics and
// summary lines) on a real compilation; the rules are placed in the tags by the test,
// as the payload language will place them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>

#include "ac_build.h"
#include "cfg_driver.h"
#include "cfg_pattern.h"
#include "kz_test_env.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"
#include "kzx_walk.h"

namespace {

// A compilation of an empty document whose diagnostics are captured.
struct Host {
    std::unique_ptr<kzx_compilation> comp;
    char *errbuf = nullptr;
    size_t errlen = 0;
    FILE *err = nullptr;
    FILE *stats = nullptr;

    Host()
    {
        KzxTestRoot();
        err = open_memstream(&errbuf, &errlen);
        stats = tmpfile();
        kzx_compile_options opt;
        opt.err = err;
        opt.stats = stats;
        opt.preload_dir = KzxTempDir("nopreload");
        comp = std::make_unique<kzx_compilation>(opt);
        const std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n</fset>\n";
        BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
        status = comp->parse(chain);
        BIO_free(chain);
        fflush(err);
        skip = errlen;
        fflush(stats);
        if (ftruncate(fileno(stats), 0) != 0)
            status = -1;
        rewind(stats);
    }
    ~Host()
    {
        comp.reset();
        (void)fclose(err);
        free(errbuf);
        if (stats)
            (void)fclose(stats);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    pinfo &p() { return comp->state(); }
    // What was reported since the document was compiled.
    std::string errors()
    {
        fflush(err);
        return std::string(errbuf + skip, errlen - skip);
    }
    size_t skip = 0;
    std::string stats_text()
    {
        fflush(stats);
        std::string s;
        rewind(stats);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stats)) > 0)
            s.append(buf, n);
        return s;
    }
    int status = -1;

    // The pattern of a new rule of the tag (with the given bound fields), committed as
    // the payload language commits a rule element: its segments, or none after an error.
    std::vector<kzx_rule> Pattern(const std::string &pat, int tag = 0, uint16_t dmin = 0, uint16_t dmax = 0,
                                  uint8_t flags = 0, uint8_t apptype = 1, uint16_t key = 1)
    {
        kzx_tagblock &tb = p().tags[tag];
        while (tb.rules.n <= tb.committed)
            tb.rules.add();
        const int first = tb.committed;
        kzx_rule &r = tb.rules[first];
        memset(&r, 0, sizeof r);
        r.dmin = dmin;
        r.dmax = dmax;
        r.flags = flags;
        r.apptype = apptype;
        r.key = key;
        r.code = 5000 + static_cast<uint32_t>(first);
        std::vector<kzx_rule> segs;
        int rc = kzx_rule_pattern(&p(), tag, pat.data(), pat.size());
        if (rc == 0)
            segs.assign(tb.rules.v + first, tb.rules.v + tb.committed + 1);
        tb.committed++;
        return segs;
    }
    std::string Bytes(const kzx_rule &r) { return std::string(p().pool.v + r.pat, r.len); }
};

} // namespace

TEST(KzxPattern, ClassLetters)
{
    const char *letters = "adwspc.ADWSPC";
    const int codes[] = {1, 2, 3, 4, 8, 16, 255, 254, 253, 252, 251, 247, 239};
    for (int i = 0; letters[i]; i++)
        EXPECT_EQ(codes[i], getclass(letters[i])) << letters[i];
    for (int c : {int('x'), int('b'), int('n'), int('\\'), int('|'), 0, int('E')})
        EXPECT_EQ(-1, getclass(c)) << c;
}

// Segments as the parser leaves them: bytes (class codes included), leading and trailing
// class counts, extended-pattern number, running lengths (bytes 20 and 21), counter.
TEST(KzxPattern, SegmentsOfPatterns)
{
    struct Seg {
        std::string bytes;
        int lead, trail, ext, seg, end, counter;
    };
    struct Case {
        std::string pat;
        std::vector<Seg> segs;
    } cases[] = {
        {"abc", {{"abc", 0, 0, 0, 3, 3, 0}}},
        {"ab\\dcd",
         {{"ab", 0, 0, 1, 0, 3, 0},
          {"\x02"
           "cd",
           1, 0, 1, 3, 3, 0}}},
        {"abc\\d", {{"abc\x02", 0, 1, 0, 1, 1, 1}}},
        {"\\d\\dxy", {{"\x02\x02xy", 2, 0, 0, 4, 4, 0}}},
        {"\\Wab\\.c\\s",
         {{"\xfc"
           "ab",
           1, 0, 1, 0, 3, 0},
          {"\xff"
           "c\x04",
           1, 1, 1, 3, 3, 1}}},
        {"a\\sb\\Pc",
         {{"a", 0, 0, 1, 0, 4, 0},
          {"\x04"
           "b",
           1, 0, 1, 2, 4, 0},
          {"\xf7"
           "c",
           1, 0, 1, 4, 4, 0}}},
        {"a\\nb\\r\\x41\\|\\\\|41 42-43|z", {{"a\nb\rA|\\ABCz", 0, 0, 0, 11, 11, 0}}},
        {"x|00ff|", {{std::string("x\0\xff", 3), 0, 0, 0, 3, 3, 0}}},
    };
    for (const Case &c : cases) {
        Host h;
        ASSERT_EQ(0, h.status);
        std::vector<kzx_rule> segs = h.Pattern(c.pat);
        EXPECT_EQ("", h.errors()) << c.pat;
        ASSERT_EQ(c.segs.size(), segs.size()) << c.pat;
        for (size_t i = 0; i < segs.size(); i++) {
            const Seg &w = c.segs[i];
            const kzx_rule &r = segs[i];
            SCOPED_TRACE(c.pat + " segment " + std::to_string(i));
            EXPECT_EQ(w.bytes, h.Bytes(r));
            EXPECT_EQ(w.bytes.size(), r.len);
            EXPECT_EQ(w.lead, r.lead);
            EXPECT_EQ(w.trail, r.trail);
            EXPECT_EQ(w.ext, r.ext);
            EXPECT_EQ(w.seg, r.extlen_seg);
            EXPECT_EQ(w.end, r.extlen_end);
            EXPECT_EQ(w.counter, r.counter);
            EXPECT_EQ(5000u, r.code); // every segment is a copy of the rule
        }
        // Segments lie back to back and the pool ends after the last one.
        for (size_t i = 1; i < segs.size(); i++)
            EXPECT_EQ(segs[i - 1].pat + segs[i - 1].len, segs[i].pat) << c.pat;
        EXPECT_EQ(static_cast<int>(segs.back().pat + segs.back().len), h.p().pool.n) << c.pat;
        EXPECT_EQ(0, h.p().pat.ext_count - (segs.size() > 1 ? 1 : 0)) << c.pat;
    }
}

TEST(KzxPattern, Errors)
{
    struct Case {
        std::string pat;
        const char *message;
    } cases[] = {
        {"\\d", "invalid pattern: has only char class content and no fixed string part"},
        {"\\d\\W", "invalid pattern: has only char class content and no fixed string part"},
        {"", "invalid pattern: has only char class content and no fixed string part"},
        {"\\", "trailing \\ on pattern"},
        {"ab\\", "missing escape char"},
        {"ab\\q", "unrecognised escape sequence"},
        {"ab\\x4", "missing escaped hex byte"},
        {"ab\\x4z", "invalid escaped hex byte"},
        {"|4|", "parse error in hexpipe"},
        {"|4g|", "parse error in hexpipe"},
        {"|41", "unterminated hexpipe"},
        {"||", "parse error in pattern"},
        {"a\\d||", "parse error in pattern"},
        {std::string(256, 'a'), "pattern segment longer than 255 bytes"},
        {std::string(255, 'a') + "\\d", "pattern segment longer than 255 bytes"},
        {"a\\d" + std::string(200, 'b') + "\\d" + std::string(100, 'c'), "extended pattern longer than 255 bytes"},
    };
    for (const Case &c : cases) {
        Host h;
        ASSERT_EQ(0, h.status);
        EXPECT_TRUE(h.Pattern(c.pat).empty()) << c.pat;
        EXPECT_TRUE(Has(h.errors(), std::string("0: error: ") + c.message)) << c.pat << ": " << h.errors();
        EXPECT_EQ(1, h.p().nerrors) << c.pat;
    }
    Host ok;
    EXPECT_EQ(1u, ok.Pattern(std::string(255, 'a')).size());
    EXPECT_EQ(3u, ok.Pattern("a\\d" + std::string(200, 'b') + "\\d" + std::string(53, 'c')).size());
    EXPECT_EQ("", ok.errors());
}

// Distances count from the pattern's end: each bound that is set grows by the segment's
// length, the offset form one less; a bound that would pass 65535 is an error.
TEST(KzxPattern, DistanceBounds)
{
    Host h;
    std::vector<kzx_rule> s = h.Pattern("abcd", 0, 10, 20);
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(14, s[0].dmin);
    EXPECT_EQ(24, s[0].dmax);
    s = h.Pattern("abcd", 0, 10, 20, 1);
    EXPECT_EQ(13, s[0].dmin);
    EXPECT_EQ(23, s[0].dmax);
    s = h.Pattern("abcd", 0, 0, 20);
    EXPECT_EQ(0, s[0].dmin);
    EXPECT_EQ(24, s[0].dmax);
    s = h.Pattern("ab\\dcd", 0, 10, 20);
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(12, s[0].dmin);
    EXPECT_EQ(15, s[1].dmin);
    EXPECT_EQ(25, s[1].dmax);
    s = h.Pattern("abcd", 0, 1, 65531);
    EXPECT_EQ(65535, s[0].dmax);
    EXPECT_EQ("", h.errors());
    s = h.Pattern("abcd", 0, 1, 65532);
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(Has(h.errors(), "distance constraint too large")) << h.errors();
}

// The 16th extended pattern of a filter is refused; a class-only suffix is not one.
TEST(KzxPattern, ExtendedPatternsPerFilterAndSuffixCounters)
{
    Host h;
    for (int i = 1; i <= 15; i++) {
        std::vector<kzx_rule> s = h.Pattern("a\\db");
        ASSERT_EQ(2u, s.size());
        EXPECT_EQ(i, s[0].ext);
    }
    std::vector<kzx_rule> s = h.Pattern("abc\\d");
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0, s[0].ext);
    EXPECT_EQ(1, s[0].counter);
    EXPECT_EQ("", h.errors());
    EXPECT_TRUE(h.Pattern("x\\dy").empty());
    EXPECT_TRUE(Has(h.errors(), "too many extended patterns in filter(16)")) << h.errors();
    EXPECT_EQ(15, h.p().pat.ext_count);

    // Suffix counters count on from the tag's counter count, up to 8191.
    Host c;
    c.p().tags[3].ncounters = 8190;
    c.p().counter_expected = true;
    s = c.Pattern("ab\\d", 3);
    EXPECT_EQ(8191, s[0].counter);
    EXPECT_TRUE(c.p().counter_expected);
    EXPECT_EQ("", c.errors());
    s = c.Pattern("ab\\d", 3);
    EXPECT_TRUE(Has(c.errors(), "too many counters")) << c.errors();
    EXPECT_EQ(8191, c.p().tags[3].ncounters);
}

// The pattern build over rules placed in the tags: the automata are built and written, the
// independent checker accepts the file, the walker finds the patterns in it, and the
// single-byte maps, statistics and summary lines are there.
TEST(KzxPattern, DriverBuildsEveryTagAndTheFileHoldsTheAutomata)
{
    Host h;
    ASSERT_EQ(0, h.status);
    pinfo &p = h.p();
    ASSERT_EQ(0, fltmap_add(&p.fltmap, 2, 7, "web"));
    h.Pattern("GET ", 0, 0, 0, 0, 2, 7);
    h.Pattern("get /index\\d\\d", 0, 0, 0, 0, 2, 7);
    h.Pattern("x", 0, 0, 0, 0, 9);
    h.Pattern("Q", 7, 0, 0, 0, 3);
    h.Pattern("|00|", 6, 0, 0, 0, 4);
    h.Pattern("ab\\dcd", 2, 0, 0, 0, 2, 7);
    kzx_tagblock &t4 = p.tags[4]; // a tag with an init rule and no pattern
    t4.rules.add()->flags = 8;
    t4.committed = 1;
    t4.ninit = 1;
    p.fset->ntags = 8;
    ASSERT_EQ("", h.errors());
    kzx_build_patterns(&p);

    std::string err = h.errors();
    EXPECT_TRUE(Has(err, "tag 0: rules=3 pattern chars=17; orig states=12, total states=12; compressed states=12 "
                         "firstoneway=5; firstmatching=5 total accepting=7; rulesize=4\n"))
        << err;
    EXPECT_TRUE(Has(err, "tag 2: rules=2 pattern chars=22;")) << err;
    EXPECT_TRUE(Has(err, "tag 4: rules=1 pattern chars=22; orig states=1, total states=1;")) << err;
    EXPECT_TRUE(Has(err, "total subops ")) << err;
    EXPECT_FALSE(Has(err, "tag 1:")) << err;
    std::string stats = h.stats_text();
    EXPECT_TRUE(Has(stats, "0\tGET \t4\tweb\n")) << stats;
    EXPECT_TRUE(Has(stats, "0\tget /index\t10\tweb\n")) << stats;
    EXPECT_TRUE(Has(stats, "6\t\\x00\t1\t?\n")) << stats;
    EXPECT_TRUE(Has(stats, "2\tcd\t2\tweb\n")) << stats;

    EXPECT_EQ(1 << 1, p.firstbyte_a[uint8_t {'x'}][1]); // application type 9
    EXPECT_EQ(1 << 4, p.firstbyte_a[0][0]);             // tag 6, type 4
    EXPECT_EQ(1 << 3, p.firstbyte_b[uint8_t {'q'}][0]); // tag 7, folded, type 3
    EXPECT_EQ(0, p.firstbyte_b[uint8_t {'Q'}][0]);

    std::string dir = KzxTempDir("patbuild");
    uint32_t key[9];
    KzxDevKey(key);
    kzx_key_set(key);
    ASSERT_EQ(0, WriteConfigFile(*h.comp->config(), dir + "/p.xwf"));
    ProcResult chk = RunChecker(dir + "/p.xwf");
    ASSERT_EQ(0, chk.status) << chk.out << chk.err;
    KzWriteFile(dir + "/text", "xx GET /INDEX42 zz");
    ProcResult walk = RunProc({KzToolPath("kzx_walk"), dir + "/p.xwf", "0", dir + "/text"});
    ASSERT_EQ(0, walk.status) << walk.err;
    // "x" at 1 and 2, "GET " at 7, "get /index" and its "x" at 13; slots by node.
    EXPECT_EQ("1\t4\t5002\t1\n2\t4\t5002\t1\n7\t1\t5000\t4\n13\t2\t5001\t12\n13\t3\t5002\t1\n", walk.out);
}
