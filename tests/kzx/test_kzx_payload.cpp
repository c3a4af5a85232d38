// The payload-inspection language and type definitions, in process: rule documents
// compiled through the compilation object, with the instruction array, the lexer
// program, the rules of each tag and the side tables compared with what the language
// makes of them, and every message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "cfg_driver.h"
#include "kzx_testutil.h"

namespace {

struct Compiled {
    int status = -1;
    std::string err;
    std::unique_ptr<kzx_compilation> comp;
    pinfo &p() { return comp->state(); }

    // Instructions from..to (exclusive; -1: to the end) as "op:S" words.
    std::string Ops(int from, int to = -1)
    {
        std::string s;
        pinfo &q = p();
        for (int i = from; i < (to < 0 ? q.ops.n : to); i++)
            s += (s.empty() ? "" : " ") + std::to_string(q.ops[i].op) + ":" + std::to_string(q.ops[i].s);
        return s;
    }
    // Lexer instructions from..to as "code:arg" words.
    std::string Lex(int from = 0, int to = -1)
    {
        std::string s;
        pinfo &q = p();
        for (int i = from; i < (to < 0 ? q.lex.n : to); i++)
            s += (s.empty() ? "" : " ") + std::to_string(q.lex[i].code) + ":" +
                 std::to_string(static_cast<int32_t>(q.lex[i].arg));
        return s;
    }
    const kzx_rule &Rule(int tag, int i) { return p().tags[tag].rules[i]; }
};

Compiled Compile(const std::string &doc)
{
    Compiled c;
    char *errbuf = nullptr;
    size_t errlen = 0;
    FILE *err = open_memstream(&errbuf, &errlen);
    FILE *out = fopen("/dev/null", "w");
    kzx_compile_options opt;
    opt.err = err;
    opt.out = out;
    opt.preload_dir = KzxTempDir("nopreload");
    c.comp = std::make_unique<kzx_compilation>(opt);
    BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    c.status = c.comp->parse(chain);
    BIO_free(chain);
    (void)fclose(err);
    (void)fclose(out);
    c.err.assign(errbuf, errlen);
    free(errbuf);
    return c;
}

// Application type 1 (document id 1, TCP port 80) with the given children, then the
// rest of the document.
std::string Doc(const std::string &contype, const std::string &rest, const std::string &attrs = "")
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<conType ctype=\"1\" name=\"web\" "
           "port=\"80\" tcp=\"1\"" +
           attrs + ">" + contype + "</conType>\n" + rest + "\n</fset>\n";
}

// A filter of application type 1 with id 7 around the given children.
std::string Filter(const std::string &body, const std::string &contype = "", const std::string &attrs = "")
{
    return Doc(contype, "<filter id=\"7\" name=\"f\" ctype=\"1\">" + body + "</filter>", attrs);
}

class KzxPayload : public ::testing::Test {
protected:
    void SetUp() override { KzxTestRoot(); }
};

// Errors: each document reports the message (and no file would be written).
struct Bad {
    std::string doc, message;
};
void ExpectErrors(const std::vector<Bad> &cases)
{
    for (const Bad &b : cases) {
        Compiled c = Compile(b.doc);
        EXPECT_EQ(1, c.status) << b.doc;
        EXPECT_TRUE(Has(c.err, ": " + b.message + "\n")) << b.doc << "\n" << c.err;
    }
}

} // namespace

// if/then/else chains assemble to IFTHEN (65) and jumps (64, from the internal 66) over
// the closing NOPs; the rule's code starts at 1 (0 is the first BREAK).
TEST_F(KzxPayload, ConditionalCode)
{
    struct Case {
        std::string code, ops;
    };
    const std::vector<Case> cases = {
        // IFTHEN skips to the instruction after the closing NOP.
        {"<if>eq r0 1<then/>load r1 1</if>", "2:1 0:0 65:6 21:1 0:0 1:0 1:0"},
        // The else jump leaves over the else part; IFTHEN lands right after the jump.
        {"<if>eq r0 1<then/>load r1 1<else/>load r1 2</if>", "2:1 0:0 65:7 21:1 0:0 64:9 21:2 0:0 1:0 1:0"},
        // elseif starts a new condition with its own then.
        {"<if>eq r0 1<then/>load r1 1<elseif/>eq r0 2<then/>load r1 2<else/>load r1 3</if>",
         "2:1 0:0 65:7 21:1 0:0 64:15 2:2 0:0 65:13 21:2 0:0 64:15 21:3 0:0 1:0 1:0"},
        // Two ifs starting at one index keep their own ends: the outer else jump goes
        // past the outer if (16), not to the end of the inner one (9).
        {"<if><if>eq r0 1<then/>load r1 1<else/>load r1 2</if><then/>load r2 1<else/>load r2 2</if>",
         "2:1 0:0 65:7 21:1 0:0 64:9 21:2 0:0 0:0 65:14 21:1 0:0 64:16 21:2 0:0 1:0 1:0"},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Filter("<rule pat=\"abc\">" + k.code + "</rule>"));
        ASSERT_EQ(0, c.status) << k.code << "\n" << c.err;
        EXPECT_EQ(k.ops, c.Ops(1)) << k.code;
        EXPECT_EQ(1u, c.Rule(0, 0).code);
    }
    ExpectErrors({
        {Filter("<rule pat=\"a\"><if>eq r0 1<then/>load r1 1<else/>load r1 2<else/>load r1 3</if></rule>"),
         "filter=\"f\" rule=1: extraneous else clause"},
        {Filter("<rule pat=\"a\"><if>eq r0 1<then/>load r1 1<then/>load r1 2</if></rule>"), "misplaced <then/> clause"},
        {Filter("<rule pat=\"a\">load r0 1<then/></rule>"), "<then/> not directly inside <if>"},
        {Filter("<rule pat=\"a\"><if>eq r0 1<else/>load r1 1</if></rule>"), "else without preceding <then> clause"},
        {Filter("<rule pat=\"a\"><if>eq r0 1</if></rule>"), "missing <then> clause"},
        {Filter("<rule pat=\"a\">load r0 1<elseif/></rule>"), "else/elsif not directly inside <if>"},
    });
}

// for: TABLE_FIRST, IFTHEN, the body, TABLE_NEXT, a jump back to the IFTHEN,
// TABLE_ENDFOR; continue lands on TABLE_NEXT, break and the IFTHEN on TABLE_ENDFOR.
TEST_F(KzxPayload, TableLoops)
{
    Compiled c =
        Compile(Filter("<rule pat=\"abc\"><for map=\"t0\" i=\"t1\" v=\"r2\"><continue/><break/></for></rule>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("118:1 65:7 64:5 64:7 119:1 64:2 120:0 1:0 1:0", c.Ops(1));
    // Operands: D the map, S the i register, T the v register, T flagged a register.
    for (int i : {1, 5}) {
        EXPECT_EQ(0x20, c.p().ops[i].flags) << i;
        EXPECT_EQ(2u, c.p().ops[i].t) << i;
    }
    // An if inside the body is passed on the way to the loop.
    c = Compile(Filter("<rule pat=\"abc\"><for map=\"t3\" i=\"t1\" v=\"r2\"><if>eq r2 0<then/><continue/></if>"
                       "<break/></for></rule>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("118:1 65:11 2:0 0:0 65:8 64:9 0:0 64:11 119:1 64:2 120:0 1:0 1:0", c.Ops(1));
    EXPECT_EQ(0x23, c.p().ops[1].flags);
    ExpectErrors({
        {Filter("<rule pat=\"a\"><break/></rule>"), "<break/continue> not inside <for>"},
        {Filter("<rule pat=\"a\"><if>eq r0 1<then/><continue/></if></rule>"), "<break/continue> not inside <for>"},
        {Filter("<rule pat=\"a\"><for map=\"t0\" i=\"t1\"></for></rule>"),
         "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"},
        {Filter("<rule pat=\"a\"><for map=\"x\" i=\"t1\" v=\"t2\"></for></rule>"),
         "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"},
        {Filter("<rule pat=\"a\"><for map=\"t0\" i=\"t1\" v=\"t2\" w=\"1\"></for></rule>"), "unrecognised attribute"},
    });
}

// A rule whose code uses startcount is followed by its counter: the counter's rule is
// registered under the counter number and takes the previous rule's tag.
TEST_F(KzxPayload, Counters)
{
    Compiled c = Compile(Filter("<bwd pat=\"abc\">startcount</bwd><counter>load r0 1</counter><rule pat=\"x\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    const kzx_tagblock &tb = c.p().tags[1];
    ASSERT_EQ(2, tb.committed);
    EXPECT_EQ(1, tb.ncounters);
    EXPECT_EQ(1, tb.ninit_counter);
    EXPECT_EQ(1, c.Rule(1, 0).counter);
    EXPECT_EQ(2, c.Rule(1, 0).flags & 2);
    ASSERT_GT(tb.counter_rule.size(), 1u);
    EXPECT_EQ(1u, tb.counter_rule[1]);
    EXPECT_EQ(4u, c.Rule(1, 1).code);
    EXPECT_EQ(1, c.p().tags[0].committed);
    // The file's counter table of tag 1 names the slot the counter rule was copied into.
    const kzx_tagauto &ta = c.comp->config()->fset->tag[1];
    ASSERT_GE(ta.ncounters_m1, 1u);
    EXPECT_EQ(4u, ta.rules[ta.counters[1]].code);
    EXPECT_EQ(1u, ta.extra_slots);
    // A counter whose own pattern ends in a class (allocating a suffix counter) or is cut
    // into segments is recorded under the number startcount gave, at its first slot.
    for (const char *pat : {"zz\\d", "zz\\dyy"}) {
        SCOPED_TRACE(pat);
        Compiled k = Compile(
            Filter(std::string("<rule pat=\"abc\">startcount</rule><counter pat=\"") + pat + "\">load r0 1</counter>"));
        ASSERT_EQ(0, k.status) << k.err;
        const kzx_tagblock &t0 = k.p().tags[0];
        ASSERT_GT(t0.counter_rule.size(), 2u);
        EXPECT_EQ(1, k.Rule(0, 0).counter);
        EXPECT_EQ(1u, t0.counter_rule[1]);
        EXPECT_EQ(0u, t0.counter_rule[2]);
        EXPECT_EQ(4u, k.Rule(0, 1).code);
        const kzx_tagauto &a0 = k.comp->config()->fset->tag[0];
        ASSERT_GE(a0.ncounters_m1, 1u);
        EXPECT_EQ(4u, a0.rules[a0.counters[1]].code);
    }
    ExpectErrors({
        // The next rule element is taken as the counter whatever its name.
        {Filter("<rule pat=\"abc\">startcount</rule><rule pat=\"x\">load r0 1</rule>"),
         "filter=\"f\" rule=2: missing counter"},
        // The filter ends while a counter is expected.
        {Filter("<rule pat=\"abc\">startcount</rule>"), "missing counter"},
        {Filter("<counter>load r0 1</counter>"), "counter without rule"},
        {Filter("<rule event=\"e\">startcount</rule>", "<event name=\"e\"/>"), "cannot use startcount in sub"},
    });
}

// Distance and offset bounds count from the end of the pattern; values above 65535 are
// errors, not cut to 16 bits.
TEST_F(KzxPayload, DistanceAndOffsetBounds)
{
    struct Case {
        std::string attrs;
        int dmin, dmax, flags0;
    };
    const std::vector<Case> cases = {
        {"dist=\"10,20\"", 14, 24, 0}, {"offset=\"10,20\"", 13, 23, 1},   {"dist=\"5\"", 9, 9, 0},
        {"distmin=\"3\"", 7, 0, 0},    {"within=\"65531\"", 0, 65535, 0}, {"distmax=\"8\" distmin=\"2\"", 6, 12, 0},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Filter("<rule pat=\"abcd\" " + k.attrs + ">load r0 1</rule>"));
        ASSERT_EQ(0, c.status) << k.attrs << "\n" << c.err;
        EXPECT_EQ(k.dmin, c.Rule(0, 0).dmin) << k.attrs;
        EXPECT_EQ(k.dmax, c.Rule(0, 0).dmax) << k.attrs;
        EXPECT_EQ(k.flags0, c.Rule(0, 0).flags & 1) << k.attrs;
    }
    ExpectErrors({
        {Filter("<rule pat=\"a\" distmin=\"70000\"/>"), "distmin value 70000 out of range (0-65535)"},
        {Filter("<rule pat=\"a\" within=\"65536\"/>"), "within value 65536 out of range (0-65535)"},
        {Filter("<rule pat=\"a\" distmax=\"-1\"/>"), "distmax value -1 out of range (0-65535)"},
        {Filter("<rule pat=\"a\" dist=\"1,70000\"/>"), "dist value 1,70000 out of range (0-65535)"},
        {Filter("<rule pat=\"a\" offset=\"-1\"/>"), "offset value -1 out of range (0-65535)"},
        {Filter("<rule pat=\"a\" gap=\"\\d\"/>"), "must specify (max)distance constraint with gap"},
        {Filter("<rule pat=\"a\" gap=\"d\" within=\"4\"/>"), "invalid gap class"},
        {Filter("<rule pat=\"a\" colour=\"red\"/>"), "unrecognised attribute\n"},
    });
    Compiled g = Compile(Filter("<rule pat=\"ab\" gap=\"\\W\" within=\"4\" case=\"1\" state=\"3\" cmask=\"5\" "
                                "ctest=\"0x1a\">load r0 1</rule>"));
    ASSERT_EQ(0, g.status) << g.err;
    EXPECT_EQ(252, g.Rule(0, 0).gap);
    EXPECT_EQ(4, g.Rule(0, 0).flags & 4);
    EXPECT_EQ(3, g.Rule(0, 0).state);
    EXPECT_EQ(0xa5, g.Rule(0, 0).conn);
    // The filter's state, cmask and ctest are every rule's defaults.
    g = Compile(Doc("", "<filter id=\"7\" ctype=\"1\" state=\"9\" cmask=\"2\" ctest=\"3\"><rule pat=\"a\"/></filter>"));
    ASSERT_EQ(0, g.status) << g.err;
    EXPECT_EQ(9, g.Rule(0, 0).state);
    EXPECT_EQ(0x32, g.Rule(0, 0).conn);
    EXPECT_TRUE(Has(g.err, "note: rule does not have code block\n")) << g.err;
}

// Tags: uri 2, uriquery 3, bwd and rev 1, others 0 (a pragma tag replaces the 0 and 1,
// never uri's 2 or 3); in an inbound type 0 and 1 become 6 and 7 unless a pragma
// selected the tag.
TEST_F(KzxPayload, TagsOfRules)
{
    const std::string body = "<uri pat=\"a\"/><uriquery pat=\"b\"/><rule pat=\"c\"/><bwd pat=\"d\"/><rev pat=\"e\"/>"
                             "<rule pat=\"f\" reverse=\"1\"/><rule pat=\"g\" tag=\"setcount\"/>"
                             "<fwd pat=\"h\" tag=\"#9\"/>\n#pragma tag(5)\n<rule pat=\"i\"/><uri pat=\"j\"/>";
    struct Case {
        std::string attrs;
        int tags[16];
    };
    const std::vector<Case> cases = {
        {"", {1, 3, 2, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {" inbound=\"1\"", {0, 0, 2, 1, 1, 1, 1, 3, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Filter(body, "", k.attrs));
        ASSERT_EQ(0, c.status) << k.attrs << "\n" << c.err;
        for (int t = 0; t < KZX_NTAGS; t++)
            EXPECT_EQ(k.tags[t], c.p().tags[t].committed) << "tag " << t << k.attrs;
        EXPECT_EQ(10, c.p().tag_count) << k.attrs;
    }
    // A uri rule of an inbound type keeps tag 2; a rule gets tag 6.
    Compiled in = Compile(Filter("<uri pat=\"a\"/><rule pat=\"b\"/>", "", " inbound=\"1\""));
    ASSERT_EQ(0, in.status) << in.err;
    EXPECT_EQ(1, in.p().tags[2].committed);
    EXPECT_EQ(1, in.p().tags[6].committed);
    EXPECT_EQ(7, in.p().tag_count);
    // The type's TCP bit goes to every rule (bit 6); its rule records which directions
    // have patterns (bits 5 and 6 of byte 16), an init rule without pattern both.
    Compiled d = Compile(Filter("<rule pat=\"a\"/>"));
    EXPECT_EQ(0x40, d.Rule(0, 0).flags & 0xc0);
    EXPECT_EQ(0x20, d.p().ctrules[0].flags & 0x60);
    d = Compile(Filter("<init>load r0 1</init>"));
    ASSERT_EQ(0, d.status) << d.err;
    EXPECT_EQ(0x60, d.p().ctrules[0].flags & 0x60);
    EXPECT_EQ(8, d.Rule(0, 0).flags & 8);
    EXPECT_EQ(1, d.p().tags[0].ninit);
    ExpectErrors({{Filter("<rule pat=\"a\" tag=\"16\"/>"), "tag out of range"},
                  {Filter("<rule pat=\"a\" tag=\"nosuch\"/>"), "invalid tag name"}});
}

// A rule element without attributes (not init, not a counter) contributes nothing; a
// rule inside a rule is refused.
TEST_F(KzxPayload, RulesThatOpenNothing)
{
    Compiled c = Compile(Filter("<rule>load r0 1</rule><rule pat=\"a\">load r0 2</rule>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(1, c.p().tags[0].committed);
    EXPECT_EQ("21:2 1:0 1:0", c.Ops(1));
    // Alone it leaves the filter without rules: discarded.
    c = Compile(Filter("<rule>load r0 1</rule>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(1u, c.comp->config()->fset->nfilters);
    ExpectErrors({{Filter("<rule pat=\"a\"><rule pat=\"b\"/></rule>"), "unexpected element"},
                  {Filter("<bogus/>"), "unexpected element"},
                  {Filter("<rule pat=\"a\" event=\"x\">load r0 1</rule>", "<event name=\"x\"/>"),
                   "pattern cannot be specified for event rule"},
                  {Filter("<rule pat=\"a\">jump 1</rule>"), "jump outside instruction block"}});
}

// Init code of an application type: blocks of one direction form a chain, newest
// first; subroutines are closed even when empty.
TEST_F(KzxPayload, InitCodeAndSubroutines)
{
    Compiled c = Compile(Doc("<fwd>load r0 1</fwd><fwd>load r0 2</fwd><bwd>load r0 3</bwd><sub name=\"s\"/>"
                             "<sub name=\"t\">load r1 1</sub>",
                             "<filter id=\"1\" ctype=\"1\"><rule pat=\"a\">call s; call t</rule></filter>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("21:1 1:0 1:0 21:2 64:1 1:0 1:0 21:3 1:0 1:0 1:0 1:0 21:1 1:0 1:0 63:11 63:13 1:0 1:0", c.Ops(1));
    EXPECT_EQ(4u, c.p().ctrules[0].fwdinit);
    EXPECT_EQ(8u, c.p().ctrules[0].bwdinit);
    ExpectErrors({
        {Doc("<fwd/>", ""), "apptype=\"web\": empty fwd init code"},
        {Doc("<bwd>\n</bwd>", ""), "empty bwd init code"},
        {Doc("<sub/>", ""), "missing <name> for sub"},
        {Doc("<sub name=\"s\"/><sub name=\"s\"/>", ""), "duplicate sub definition"},
        {Doc("<sub name=\"s\"><rule/></sub>", ""), "unrecognised element rule"},
        {Doc("<bogus/>", ""), "unrecognised element"},
        {Filter("<rule pat=\"a\">call nosub</rule>"), "sub name not found"},
    });
}

// Variables: global and connection variables of an application type, global ones in
// contexts and subroutines, filter-scoped ones known as "id:name".
TEST_F(KzxPayload, Variables)
{
    Compiled c = Compile(Filter("<var name=\"x\" scope=\"filter\"/><var name=\"y\" scope=\"local\"/>"
                                "<rule pat=\"a\">loadvar r0 x; storevar r1 7:y; loadvar r2 h:c; gloadvar r3 h:g</rule>",
                                "<var name=\"h:c\" scope=\"connection\"/><var name=\"h:g\" scope=\"global\"/>"
                                "<sub name=\"s\"><var name=\"s:g\" scope=\"global\"/></sub>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(3u, c.p().type_conn_vars[1]);
    EXPECT_EQ(2u, c.p().nglobals);
    EXPECT_EQ(1, smap_find(&c.p().conn_vars, "7:x"));
    EXPECT_EQ(1, smap_find(&c.p().conn_var_types, "7:x"));
    // loadvar finds x as 7:x: (type << 16) | index.
    const int code = static_cast<int>(c.Rule(0, 0).code);
    EXPECT_EQ("28:65537 29:65538 28:65536 30:0", c.Ops(code, code + 4));
    ExpectErrors({
        {Filter("<var name=\"a:b\" scope=\"filter\"/>"), "filter scoped variable 'a:b' must not contain ':'"},
        {Filter("<var name=\"x\" scope=\"global\"/>"), "global variable 'x' must be defined in conType"},
        {Filter("<var name=\"x\"/>"), "scope=filter|local must be specified for variable 'x'"},
        {Filter("<var name=\"x\" scope=\"filter\"/><var name=\"x\" scope=\"filter\"/>"),
         "duplicate var definition 7:x"},
        {Filter("<var name=\"x\" scope=\"filter\"/>", "<var name=\"7:x\" scope=\"global\"/>"),
         "variable '7:x' is not globally unique"},
        {Filter("<var scope=\"filter\"/>"), "missing <name> for var"},
        {Filter("<var name=\"x\" scope=\"filter\" y=\"1\"/>"), "unrecognised attribute"},
        {Doc("<var name=\"x\" scope=\"global\"/>", ""), "variable name x is not of form prefix:name"},
        {Doc("<var name=\"a:x\"/>", ""), "scope=connection|global must be specified for variable a:x"},
        {Doc("<var name=\"a:x\" scope=\"both\"/>", ""), "scope=connection|global must be specified for variable a:x"},
        {Doc("<var name=\"a:x\" scope=\"global\"/><var name=\"a:x\" scope=\"local\"/>", ""),
         "variable a:x is not globally unique"},
        {Doc("<var name=\"a:x\" scope=\"global\"/><var name=\"a:x\" scope=\"global\"/>", ""),
         "duplicate var definition a:x"},
        {Doc("", "<context id=\"1\" name=\"c\"><var name=\"a:y\" scope=\"connection\"/></context>"),
         "context=\"c\": variable name a:y only global scope allowed in sub/context"},
        {Doc("", "<context id=\"1\" name=\"c\"><var name=\"a:y\"/></context>"),
         "scope=global must be specified for variable a:y"},
        {Doc("", "<context id=\"1\" name=\"c\"><var name=\"y\" scope=\"global\"/></context>"),
         "variable name y is not of form prefix:name"},
        {Filter("<rule pat=\"a\">loadvar r0 nosuch</rule>"), "undefined variable name nosuch"},
    });
}

// Events: numbered in order of definition; event rules sorted by event and code, the
// index naming each event's first rule, a closing rule with the number of events.
TEST_F(KzxPayload, Events)
{
    Compiled c = Compile(
        Filter("<rule event=\"b\">load r0 1</rule><rule event=\"a\">load r0 2</rule><rule event=\"b\">load r0 3</rule>"
               "<rule pat=\"x\">signal b</rule>",
               "<event name=\"a\"/><event name=\"b\"/><event name=\"c\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    const kzx_fset *fs = c.comp->config()->fset;
    ASSERT_EQ(3u, fs->nevents);
    ASSERT_EQ(4u, fs->neventrules);
    const uint32_t events[] = {0, 1, 0};
    const uint32_t order[][2] = {{0, 4}, {1, 1}, {1, 7}, {3, 0}}; // event, code
    for (int e = 0; e < 3; e++)
        EXPECT_EQ(events[e], fs->events[e]) << e;
    for (int r = 0; r < 4; r++) {
        EXPECT_EQ(order[r][0], fs->eventrules[r].pat) << r;
        EXPECT_EQ(order[r][1], fs->eventrules[r].code) << r;
    }
    EXPECT_EQ(0, c.p().tags[0].committed - 1); // event rules are in no tag
    EXPECT_TRUE(Has(c.err, "note: event \"c\" defined but never used\n")) << c.err;
    EXPECT_EQ("111:1", c.Ops(static_cast<int>(c.Rule(0, 0).code), static_cast<int>(c.Rule(0, 0).code) + 1));
    // No events: only the closing rule.
    Compiled none = Compile(Filter("<rule pat=\"x\"/>"));
    ASSERT_EQ(0, none.status) << none.err;
    EXPECT_EQ(0u, none.comp->config()->fset->nevents);
    EXPECT_EQ(1u, none.comp->config()->fset->neventrules);
    ExpectErrors({
        {Filter("<rule event=\"zz\">load r0 1</rule>"), "event name 'zz' not defined"},
        {Doc("<event name=\"a\"/><event name=\"a\"/>", ""), "duplicate event definition a"},
        {Doc("<event/>", ""), "missing <name> for event"},
        {Filter("<rule event=\"a\">signal a</rule>", "<event name=\"a\"/>"),
         "cannot signal another event from inside an event rule"},
    });
}

// Log bands, URI options and filter options.
TEST_F(KzxPayload, Options)
{
    Compiled c = Compile(Filter("<log_options band=\"uri\" drop=\"0\" data=\"1\" passive=\"1\"/>"
                                "<log_options band=\"#3\" drop=\"2\"/><log_options band=\"global\" drop=\"1\"/>"
                                "<urioptions raw_disallowed=\"|00 7f|\" uri_disallowed=\"|2f-5c|\" latin1_uri=\"1\" "
                                "max_pathlen=\"1024\" detect_traversal=\"3\" ctrl_raw=\"0\"/>"
                                "<urioptions query_disallowed=\"|26|\" max_pathdepth=\"65535\"/>"
                                "<filter_options packet_reset=\"1\" message_reset=\"1\" debug_mode=\"1\"/>"
                                "<rule pat=\"a\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    const uint32_t bands[9] = {1, 3, 3, 2, 3, 2, 3, 3, 3};
    for (int b = 0; b < 9; b++)
        EXPECT_EQ(bands[b], c.p().logband[b]) << b;
    const kzx_urioptions &u = c.p().uri;
    EXPECT_EQ(0x01, u.raw_disallowed[0]);
    EXPECT_EQ(0x80, u.raw_disallowed[15]);
    EXPECT_EQ(0x80, u.uri_disallowed[5]);  // 0x2f
    EXPECT_EQ(0x10, u.uri_disallowed[11]); // 0x5c
    EXPECT_EQ(0x40, u.query_disallowed[4]);
    EXPECT_EQ(0x09, u.flags); // raw list, latin1_uri
    EXPECT_EQ(1024, u.max_pathlen);
    EXPECT_EQ(65535, u.max_pathdepth);
    EXPECT_EQ(3, u.detect_traversal);
    const kzx_fltdef &f = c.p().fltdef[1];
    EXPECT_EQ(3, f.flags24 & 3);
    EXPECT_EQ(2, f.flags25 & 2);
    EXPECT_TRUE(c.p().debug_logging);
    ExpectErrors({
        {Filter("<log_options drop=\"1\"/>"), "no log band specified"},
        {Filter("<log_options band=\"#9\"/>"), "invalid log band"},
        {Filter("<log_options band=\"sys\" colour=\"1\"/>"), "unrecognised log option"},
        {Filter("<urioptions raw_disallowed=\"|0|\"/>"), "invalid hex char list"},
        {Filter("<urioptions uri_disallowed=\"2f\"/>"), "invalid hex char list"},
        {Filter("<urioptions max_pathlen=\"70000\"/>"), "max_pathlen value 70000 out of range (0-65535)"},
        {Filter("<urioptions colour=\"1\"/>"), "unrecognised attribute"},
        {Filter("<filter_options colour=\"1\"/>"), "unrecognised attribute"},
        {Doc("", "<context id=\"1\" name=\"c\"><log_options band=\"uri\"/></context>"),
         "unrecognised element log_options"},
    });
}

// Type definitions: lexer programs as tables (type number 1 is the first type's first
// instruction after its opening marker).
TEST_F(KzxPayload, TypeDefinitions)
{
    struct Case {
        std::string body, lex;
    };
    const std::vector<Case> cases = {
        // Integers after a default endianness; min and max in attribute order.
        {"<le/><int2 min=\"1\" max=\"9\"/><be/><int2/><int4 max=\"7\" min=\"2\"/><byte/><int/>",
         "1:0 24:1 25:9 3:0 4:0 25:7 24:2 0:1 4:0"},
        // try without catch: an empty catch part, the try naming it, the body's jump to
        // the try's end.
        {"<try><byte/></try>", "42:4 0:1 36:6 44:1 45:1 43:1"},
        {"<try><byte/><catch/><peek/></try>", "42:4 0:1 36:7 44:1 17:1 45:1 43:1"},
        // while with a do and a break inside a limit: leave one block, jump past the loop.
        {"<while><byte/><do/><limit len=\"4\"><break/></limit></while>", "0:1 38:8 40:4 39:1 36:8 41:4 36:1"},
        // continue jumps back to the condition; a catch is passed without counting.
        {"<while><do/><try><catch/><continue/></try></while>", "38:9 42:4 36:7 44:2 36:1 45:2 43:2 36:1"},
        // Two ifs at one index keep their own ends.
        {"<if><if><byte/><then/><peek/></if><then/><byte/><else/><peek/></if>", "0:1 37:4 17:1 37:7 0:1 36:8 17:1"},
        {"<if><byte/><then/><peek/><elseif/><hex/><then/><dec/><else/><num base=\"8\"/></if>",
         "0:1 37:5 17:1 36:13 50:0 18:16 37:11 50:0 18:10 36:13 50:0 18:8"},
        // An empty condition: the then entry stands where the if started, and is still
        // set (and an else after it is not taken as a second one).
        {"<if><then/><byte/></if>", "37:3 0:1"},
        {"<if><then/><byte/><else/><peek/></if>", "37:4 0:1 36:5 17:1"},
        {"<choice><case val=\"1\"><byte/></case><case default=\"1\"><peek/></case></choice>",
         "20:0 22:1 0:1 33:9 23:0 17:1 33:9 21:0"},
        {"<loop/><byte/><rep/><loop/><rep/>", "31:0 0:1 32:2 31:0 32:5"},
        // An empty limit ends with the next element.
        {"<limit len=\"2\"/><byte/><tokbuf><tok delim=\"|2c|\" cont=\"1\"/></tokbuf>",
         "40:2 0:1 41:0 46:0 16:POOL 47:5"},
        {"<skip levels=\"2\"/><scan tag=\"uri\" break=\"1\"/><process/><plug plug=\"http:header\"/><t/><f/><ret/>",
         "27:2 28:2 26:0 29:2 27:0 51:3 53:0 54:0 55:0"},
        {"<dstring reg=\"r3\" nocase=\"1\"/><dstring reg=\"c1\" hold=\"1\"/><bytescan pat=\"\xc3\xa9\"/>"
         "<bytescan byte=\"0x7f\"/><blob len=\"12\"/><blob/>",
         "11:3 7:-1 12:1 10:9 8:-1 12:1 14:195 14:127 5:12 5:0"},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Doc("<type name=\"t:a\">" + k.body + "</type>", ""));
        ASSERT_EQ(0, c.status) << k.body << "\n" << c.err;
        ASSERT_GE(c.p().lex.n, 2);
        std::string want = k.lex;
        size_t at = want.find("POOL");
        if (at != std::string::npos) // the edit string's pool offset
            want.replace(at, 4, std::to_string(c.p().lex[5].arg));
        EXPECT_EQ(want, c.Lex(1, c.p().lex.n - 1)) << k.body;
        EXPECT_EQ(55u, c.p().lex[0].code);
        EXPECT_STREQ("t:a", c.p().pool.v + c.p().lex[0].arg);
        EXPECT_EQ("55:0", c.Lex(c.p().lex.n - 1));
        EXPECT_EQ(1, smap_find(&c.p().type_names, "t:a"));
    }
}

// Literal strings, regular expressions and byte sets of types.
TEST_F(KzxPayload, TypeSideTables)
{
    Compiled c = Compile(Doc("<type name=\"t:a\"><istr pat=\"GeT\"/><string pat=\"A|42|\" hold=\"1\"/>"
                             "<regex pat=\"ab?c\"/><munch pat=\"^ab\"/><munch pat=\"\\r\\n\"/></type>",
                             ""));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("7:0 8:1 13:0 15:0 15:1", c.Lex(1, 6));
    ASSERT_EQ(2, c.p().literals.n);
    const kzx_hpstring &get = c.p().literals[0];
    EXPECT_EQ(3u, get.m);
    EXPECT_EQ(1u, get.fold);
    EXPECT_EQ(0, memcmp("\x03get", c.p().pool.v + get.pat, 4));
    EXPECT_EQ(2u, get.shift[uint8_t {'g'}]);
    EXPECT_EQ(2u, get.shift[uint8_t {'G'}]);
    EXPECT_EQ(1u, get.shift[uint8_t {'E'}]);
    EXPECT_EQ(3u, get.shift[uint8_t {'t'}]);
    const kzx_hpstring &ab = c.p().literals[1];
    EXPECT_EQ(0u, ab.fold);
    EXPECT_EQ(0, memcmp("\x02"
                        "AB",
                        c.p().pool.v + ab.pat, 3));
    EXPECT_EQ(1u, ab.shift[uint8_t {'A'}]);
    EXPECT_EQ(2u, ab.shift[uint8_t {'a'}]);
    ASSERT_EQ(1, c.p().regexes.n);
    EXPECT_EQ(2u, c.p().regexes[0].optional);
    EXPECT_EQ(4u, c.p().regexes[0].accepting);
    ASSERT_EQ(2, c.p().bytesets.n);
    int members = 0;
    for (int b = 0; b < 256; b++)
        members += c.p().bytesets[0].member[b];
    EXPECT_EQ(254, members);
    EXPECT_EQ(0, c.p().bytesets[0].member[uint8_t {'a'}]);
    EXPECT_EQ(0, c.p().bytesets[0].member[uint8_t {'b'}]);
    EXPECT_EQ(1, c.p().bytesets[1].member[uint8_t {'\r'}] & c.p().bytesets[1].member[uint8_t {'\n'}]);
    EXPECT_EQ(0, c.p().bytesets[1].member[uint8_t {'r'}]);
}

// Exec code inside a type, code written directly in it, types called by name.
TEST_F(KzxPayload, ExecCodeAndTypeReferences)
{
    Compiled c = Compile(Doc("<type name=\"t:a\"><byte/></type>"
                             "<type name=\"t:b\"><exec>modinsert scan 1</exec><exec>load r0 1</exec><exec>\n</exec>"
                             "load r1 2<t:a/><struct name=\"t:a\"/><onerror handler=\"t:b\"/></type>",
                             "<filter id=\"1\" ctype=\"1\"><rule pat=\"a\">lex t:b</rule></filter>"));
    ASSERT_EQ(0, c.status) << c.err;
    // t:a is 1; t:b is 4: modinsert's block marked by {27, 0}, the empty exec dropped,
    // the direct code referenced where it stands.
    EXPECT_EQ("55:" + std::to_string(c.p().lex[3].arg) + " 27:0 30:1 30:4 30:7 6:1 6:1 34:4 55:0", c.Lex(3));
    EXPECT_EQ("70:1 1:0 1:0 21:1 1:0 1:0 21:2 1:0 1:0", c.Ops(1, 10));
    EXPECT_EQ(1, c.p().ops[1].flags & 15);
    EXPECT_EQ(4, smap_find(&c.p().type_names, "t:b"));
    EXPECT_EQ("67:4", c.Ops(static_cast<int>(c.Rule(0, 0).code), static_cast<int>(c.Rule(0, 0).code) + 1));
    EXPECT_TRUE(Has(c.err, "apptype=\"web\": empty exec block\n")) << c.err;
    // The type's name labels the separator before it.
    EXPECT_STREQ("t:b", c.p().pool.v + c.p().ops[0].s);
}

// Code written directly in a type stays inside the element it stands in: it is
// referenced at that element's end tag as well as at the next element's start, so code
// before </if> is part of the then-branch, not placed after the if.
TEST_F(KzxPayload, DirectCodeBeforeAnEndTagStaysInsideTheElement)
{
    Compiled c = Compile(Doc("<type name=\"a:b\"><if><byte/><then/>add r1 1</if><peek/></type>", ""));
    ASSERT_EQ(0, c.status) << c.err;
    // byte, then (skipping to 4), the code's reference inside the branch, then peek.
    EXPECT_EQ("0:1 37:4 30:1 17:1", c.Lex(1, c.p().lex.n - 1));
    EXPECT_EQ("11:1 1:0 1:0", c.Ops(1));
}

TEST_F(KzxPayload, TypeDefinitionErrors)
{
    auto T = [](const std::string &body) { return Doc("<type name=\"t:a\">" + body + "</type>", ""); };
    ExpectErrors({
        {T("<int4/>"), "no preceeding default endian in type"},
        {T("<le/><int min=\"9\" max=\"1\"/>"), "int constraint error min > max"},
        {T("<string/>"), "missing pat attribute"},
        {T("<regex/>"), "missing pat attribute"},
        {T("<regex pat=\"a*\"/>"), "error in regexp"},
        {T("<string pat=\"\\q\"/>"), "unrecognised escape char"},
        {T("<dstring/>"), "missing <reg> for dstring"},
        {T("<limit/>"), "limit missing required len attribute"},
        {T("<bytescan byte=\"256\"/>"), "byte scan out of range"},
        {T("<bytescan/>"), "byte scan out of range"},
        {T("<munch/>"), "missing munch set"},
        {T("<num base=\"17\"/>"), "unsupported base"},
        {T("<catch/>"), "catch must be at top level inside try block"},
        {T("<try><catch/><catch/></try>"), "catch must be at top level inside try block"},
        {T("<do/>"), "do must be inside while loop"},
        {T("<while><byte/></while>"), "error in while loop, possible missing <do/> clause?"},
        {T("<break/>"), "break/continue not within loop"},
        {T("<then/>"), "<then/> not directly inside <if>"},
        {T("<if><byte/><then/><then/></if>"), "misplaced <then/> clause"},
        {T("<if><byte/><else/></if>"), "else without preceding <then> clause"},
        {T("<if><then/><else/><else/></if>"), "extraneous else clause"},
        {T("<if><byte/></if>"), "missing <then> clause"},
        {T("<elseif/>"), "else/elsif not directly inside <if>"},
        {T("<loop/><loop/>"), "nested loop not allowed"},
        {T("<rep/>"), "no loop start defined for rep"},
        {T("<choice><choice/></choice>"), "choices can not be nested"},
        {T("<case val=\"3\"/>"), "case can only be used inside a choice"},
        {T("<struct/>"), "missing <name> for type"},
        {T("<struct name=\"x:y\"/>"), "struct name not found"},
        {T("<tok/>"), "missing delim set"},
        {T("<tokcmp/>"), "missing tokcmp pat"},
        {T("<plug/>"), "missing plugin name"},
        {T("<dbg/>"), "missing dbg name"},
        {T("<onerror/>"), "missing handler= for <onerror>"},
        {T("<onerror handler=\"x:y\"/>"), "handler struct name not found"},
        {T("<bogus/>"), "unrecognised element"},
        {T("<byte colour=\"1\"/>"), "unrecognised attribute"},
        {T("<exec>log \"x\"</exec>"), "instruction not allowed in this context"},
        {Doc("<type/>", ""), "missing <name> for type"},
        {Doc("<type name=\"ab\"/>", ""), "type name ab is not of form prefix:name"},
        {Doc("<type name=\"t:a\"/><type name=\"t:a\"/>", ""), "duplicate type definition t:a"},
        {Filter("<rule pat=\"a\">lex t:nosuch</rule>"), "lex type not defined"},
    });
    // A case outside a choice is reported and still written; an unknown plug is a note.
    Compiled c = Compile(T("<case val=\"3\"><byte/></case><plug plug=\"http:nosuch\"/>"));
    EXPECT_EQ(1, c.status);
    EXPECT_EQ("22:3 0:1 33:0", c.Lex(1, 4));
    EXPECT_TRUE(Has(c.err, "note: apptype=\"web\": plug name 'http:nosuch' not known\n")) << c.err;
    EXPECT_TRUE(Has(c.err, "1 errors during parsing\n")) << c.err;
}
