// The rule-document parser, system settings and compilation driver, in process: many
// documents compiled in one process through the compilation object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_driver.h"
#include "kz_test_env.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"

namespace {

// Runs the rule-document compiler in process and checks its status, diagnostics and built tables.
// Compile feeds each document to a kzx_compilation through a read-only memory BIO and captures the
// error and output streams into strings. Compiled keeps the compilation object alive afterwards,
// so tests can read the parser state (pinfo) and the compiled config after parse returns. Doc
// wraps elements in an fset root carrying the agent port, and Setting builds one SystemSetting
// element. The KzxPreload fixture writes a compiled preload.xwf into a temp directory and passes
// it as the preload directory. Many compilations share one process, so several tests check that an
// early end comes back as a status and the next run starts clean.
struct Compiled {
    // Stays -1 unless parse ran; the tests read 0 as a clean compilation and 1 as one with errors
    // or an early end.
    int status = -1;
    std::string err, out;
    // Owned through a pointer so Compiled can be reassigned (c = Compile(...)). Every accessor
    // below dereferences it, so they are only valid on a Compiled returned by Compile.
    std::unique_ptr<kzx_compilation> comp;
    pinfo &p() { return comp->state(); }
    kzx_config *cfg() { return comp->config(); }
    // Reads the raw settings array by index with no bounds check; an empty document gives 1024
    // slots.
    uint32_t slot(int n) { return cfg()->settings[n]; }
    // The open (or last discarded) filter's record.
    kzx_fltdef &open_filter() { return p().fltdef[p().fltdef.n]; }
};

// Compiles a document held in memory; diagnostics are captured.
Compiled Compile(const std::string &doc, const std::string &preload_dir = "")
{
    // status stays -1 until parse returns; err and out are filled only after both streams are
    // closed.
    Compiled c;
    char *errbuf = nullptr, *outbuf = nullptr;
    size_t errlen = 0, outlen = 0;
    // open_memstream updates errbuf/errlen only on fflush or fclose, so the strings can be taken
    // only after the fclose calls below.
    FILE *err = open_memstream(&errbuf, &errlen);
    FILE *out = open_memstream(&outbuf, &outlen);
    kzx_compile_options opt;
    opt.err = err;
    opt.out = out;
    // An empty argument points the compiler at a directory named nopreload, so ordinary tests
    // never pick up a preload file and get the "can't open preload file" note instead.
    opt.preload_dir = preload_dir.empty() ? KzxTempDir("nopreload") : preload_dir;
    c.comp = std::make_unique<kzx_compilation>(opt);
    // The BIO reads doc's bytes in place, so doc must outlive parse. The size is narrowed to int,
    // which limits a document to INT_MAX bytes.
    BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    // parse reports errors and early ends as a status rather than throwing. Other tests show 1 for
    // parse errors, for the eleventh-error stop and for an internal panic.
    c.status = c.comp->parse(chain);
    BIO_free(chain);
    (void)fclose(err);
    (void)fclose(out);
    // The streams are already closed at this point, so errbuf and errlen hold the final text and
    // length.
    c.err.assign(errbuf, errlen);
    c.out.assign(outbuf, outlen);
    // The buffers belong to the caller once open_memstream has allocated them.
    free(errbuf);
    free(outbuf);
    return c;
}

// A document around the given top-level elements (with the agent port every complete
// compilation needs).
std::string Doc(const std::string &body)
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n";
}

std::string Setting(const std::string &name, const std::string &value)
{
    // Name and value are inserted as given, with no escaping.
    return "<SystemSetting name=\"" + name + "\" value=\"" + value + "\"/>";
}

class KzxParse : public ::testing::Test {
protected:
    // Runs for every test before its body, in this fixture and in KzxPreload, which calls it
    // first.
    void SetUp() override { KzxTestRoot(); }
};

TEST_F(KzxParse, AttributeReaders)
{
    struct B {
        const char *text;
        int value;
    };
    // Only "false" in any letter case and the exact text "0" read as 0. "00", "no" and the empty
    // string all read as 1.
    for (const B &b : std::vector<B> {{"false", 0}, {"FaLsE", 0}, {"0", 0}, {"00", 1}, {"no", 1}, {"", 1}, {"true", 1}})
        EXPECT_EQ(b.value, boolattr(b.text)) << b.text;
    struct I {
        const char *text;
        unsigned long value;
    };
    // Reads like a base-0 unsigned conversion. A 0x prefix is hex (31) and a leading 0 is octal
    // ("010" is 8). Reading stops at the first non-digit ("12abc" is 12), and text with no digits
    // gives 0.
    for (const I &i : std::vector<I> {{"10", 10}, {"0x1f", 31}, {"010", 8}, {"abc", 0}, {"12abc", 12}, {"", 0}})
        EXPECT_EQ(i.value, intattr(i.text)) << i.text;
}

TEST_F(KzxParse, EmptyDocumentBuildsTheDefaults)
{
    // Only the agent port is given, so every table holds just its default entries.
    Compiled c = Compile(Doc(""));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(1024u, c.cfg()->nsettings);
    EXPECT_EQ(1u, c.cfg()->nmicro);
    EXPECT_EQ(1u, c.cfg()->fset->ntypes);
    // One filter even with none defined.
    EXPECT_EQ(1u, c.cfg()->fset->nfilters); // the placeholder
    EXPECT_EQ(1, c.cfg()->fset->noptsets);
    EXPECT_EQ(28, c.cfg()->fset->pool[0]);
    EXPECT_EQ(1u, c.cfg()->fset->nops);
    EXPECT_EQ(1, c.cfg()->fset->ops[0].op);
    // The log band table is compared byte for byte: entry 0 is 0 and the other eight are 3.
    uint32_t bands[9] = {0, 3, 3, 3, 3, 3, 3, 3, 3};
    EXPECT_EQ(0, memcmp(bands, c.cfg()->fset->logband, sizeof bands));
    // No interface configuration: one default entry, UDP not stateful.
    EXPECT_EQ(1u, c.cfg()->netcfg->entry[KZX_NET_IFCONFIG].count);
    // With no interface configuration, UDP stateful inspection counts as off.
    EXPECT_TRUE(c.p().udp_not_stateful);
    EXPECT_TRUE(Has(c.err, ": note: no global interface config provided, using default\n")) << c.err;
    // A missing preload file is only a note; the directory path follows "ignored ".
    EXPECT_TRUE(Has(c.err, "can't open preload file - ignored ")) << c.err;
}

// Errors name the open filter, application type or context.
TEST_F(KzxParse, ErrorPrefixesByContext)
{
    struct Case {
        std::string doc, expect;
    };
    const std::vector<Case> cases = {
        {"<bogus/>", "3: error: unrecognised element\n"},
        {"<filter id=\"4\" name=\"web\"\nbogus=\"1\"/>", "3: error: filter=\"web\" rule=0: unrecognised attribute\n"},
        {"<context id=\"1\" name=\"c1\">\n<x/></context>", "4: error: context=\"c1\": unrecognised element x\n"},
        {"<PAYLOADFILTER name=\"P\" x=\"1\"/>", "3: error: filter=\"P\" rule=0: unrecognised attribute\n"},
        {"<payloadfilter name=\"p\" x=\"1\"/>", "3: error: filter=\"p\" rule=0: unrecognised attribute\n"},
        {"<Filter name=\"f\" x=\"1\"/>", "3: error: unrecognised element\n"},
        {"<filter name=\"f\"/>\n<bogus/>", "4: error: unrecognised element\n"},
        {"<context id=\"1\" name=\"a\"/>\n<bogus/>", "4: error: unrecognised element\n"},
    };
    // Each case holds exactly one error, so each must give status 1 and the summary line with a
    // count of 1.
    for (const Case &k : cases) {
        Compiled c = Compile(Doc(k.doc));
        EXPECT_EQ(1, c.status) << k.doc;
        EXPECT_TRUE(Has(c.err, k.expect)) << k.doc << "\n" << c.err;
        EXPECT_TRUE(Has(c.err, "1 errors during parsing\n")) << c.err;
    }
    // The application-type form (the element that opens it comes with application types).
    pinfo p;
    char *buf = nullptr;
    size_t len = 0;
    p.opt.err = open_memstream(&buf, &len);
    // With only the application type set, both errf and notef use the apptype prefix. errf writes
    // "error:", notef writes "note:", and each appends a newline.
    p.erfu.apptype_set = true;
    p.erfu.apptype = "http";
    errf(&p, "x %d", 5);
    notef(&p, "y");
    // Once a filter is set as well, the filter and rule prefix is used instead of the application
    // type.
    p.erfu.filter_set = true;
    p.erfu.filter = "f";
    p.erfu.rule = 3;
    notef(&p, "z");
    (void)fclose(p.opt.err);
    EXPECT_EQ("0: error: apptype=\"http\": x 5\n0: note: apptype=\"http\": y\n0: note: filter=\"f\" rule=3: z\n",
              std::string(buf, len));
    free(buf);
}

TEST_F(KzxParse, TenErrorsRunToTheEndTheEleventhStops)
{
    std::string ten, eleven;
    for (int i = 0; i < 10; i++)
        ten += "<bad" + std::to_string(i) + "/>\n";
    eleven = ten + "<bad10/>\n<bad11/>\n";
    Compiled c = Compile(Doc(ten));
    EXPECT_EQ(1, c.status);
    EXPECT_TRUE(Has(c.err, "12: error: unrecognised element\n10 errors during parsing\n")) << c.err;
    EXPECT_FALSE(Has(c.err, "exit after"));
    c = Compile(Doc(eleven));
    EXPECT_EQ(1, c.status);
    EXPECT_TRUE(Has(c.err, "13: error: unrecognised element\nexit after 11 errs\n")) << c.err;
    EXPECT_FALSE(Has(c.err, "during parsing"));
    EXPECT_FALSE(Has(c.err, "14: error")) << c.err;
}

// The bytes a compilation writes.
std::string Written(Compiled &c)
{
    // Writes the compiled filters to a temp file and reads them back, so two compilations can be
    // compared byte for byte.
    FILE *tmp = tmpfile();
    EXPECT_EQ(0, kzx_write_filters(c.cfg(), tmp));
    // After writing, ftell is the number of bytes written; rewind moves back to the start before
    // the read.
    std::string s(static_cast<size_t>(ftell(tmp)), '\0');
    rewind(tmp);
    EXPECT_EQ(s.size(), fread(&s[0], 1, s.size(), tmp));
    (void)fclose(tmp);
    return s;
}

TEST_F(KzxParse, FsetAroundElementsChangesNothing)
{
    const std::string agent = Setting("agentPort", "4118");
    const std::string ctx = "<context id=\"3\" name=\"c\"/>";
    // Nesting fset adds nothing. The context table holds entry 0 plus the one defined context,
    // with id 3 at index 1.
    Compiled nested = Compile("<fset><fset>" + agent + ctx + "</fset></fset>");
    Compiled once = Compile("<fset>" + agent + ctx + "</fset>");
    ASSERT_EQ(0, nested.status) << nested.err;
    ASSERT_EQ(0, once.status) << once.err;
    EXPECT_EQ(2u, nested.cfg()->fset->ncontexts);
    EXPECT_EQ(3u, nested.cfg()->fset->contexts[1].id);
    EXPECT_EQ(Written(once), Written(nested));
    // A root other than fset is itself a top-level element.
    Compiled bare = Compile(agent);
    Compiled wrapped = Compile("<fset>" + agent + "</fset>");
    ASSERT_EQ(0, bare.status) << bare.err;
    EXPECT_EQ(Written(wrapped), Written(bare));
}

TEST_F(KzxParse, FilterAttributes)
{
    // "disable" together with "drop" only gets a note and is dropped. The "!" before the time sets
    // negated, and init goes through intattr, so "0x2" is 2.
    Compiled c = Compile(Doc("<filter id=\"7\" name=\"n\" log=\"disable,drop\" time=\"!8:00,17:30\" day=\"1,5\" "
                             "date=\"3-14,4-15\" yr=\"2024,2025\" interfaces=\"6\" init=\"0x2\" "
                             "log_first_pdu=\"3\" log_first_pdu_time_interval=\"60\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_TRUE(Has(c.err, "note: filter=\"n\" rule=0: can't specify log_disabled with other log options. Remove "
                           "\"Disable Event Logging\" and using other log options instead.\n"))
        << c.err;
    // Read after parse; the filter has no rules, so this is its discarded record.
    kzx_fltdef &f = c.open_filter();
    // Only the drop option is left once "disable" is dropped.
    EXPECT_EQ(16, f.flags24); // drop only
    EXPECT_EQ(1, f.negated);
    EXPECT_EQ(8, f.start_hour);
    EXPECT_EQ(0, f.start_minute);
    EXPECT_EQ(17, f.end_hour);
    EXPECT_EQ(30, f.end_minute);
    EXPECT_EQ(1, f.start_wday);
    EXPECT_EQ(5, f.end_wday);
    EXPECT_EQ(3, f.start_month);
    EXPECT_EQ(14, f.start_mday);
    EXPECT_EQ(4, f.end_month);
    EXPECT_EQ(15, f.end_mday);
    EXPECT_EQ(2024, f.start_year);
    EXPECT_EQ(2025, f.end_year);
    EXPECT_EQ(6u, f.ifmask);
    EXPECT_EQ(2, f.init);
    EXPECT_EQ(7u, f.id);
    EXPECT_EQ(1, f.flags25);
    EXPECT_EQ(60u, f.pdu_interval);
    EXPECT_EQ(1, f.ctype);

    // Defaults, and the name's pool offset in the last instruction.
    c = Compile(Doc("<filter name=\"Bypass Network Scanner Traffic\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    kzx_fltdef &g = c.open_filter();
    EXPECT_EQ(0xffffffffu, g.ifmask);
    EXPECT_EQ(0xffff, g.start_hour);
    EXPECT_EQ(0xffff, g.start_year);
    EXPECT_EQ(0, g.end_hour);
    EXPECT_EQ(8, g.flags25);
    // The filter's name is added to the parser's string pool. The instruction's s field is its
    // offset, so pool.v plus that offset reads the name back.
    EXPECT_EQ(1u, g.poolsize);
    EXPECT_STREQ("Bypass Network Scanner Traffic", c.p().pool.v + c.p().ops[0].s);

    struct Bad {
        std::string attr, message;
    };
    // Each entry is a filter with one bad attribute, and each gives status 1 and the quoted error.
    // The undefined-context messages end with an empty line.
    const std::vector<Bad> bad = {
        {"time=\"8\"", "expected time attribute time hh:mm,hh:mm"},
        {"day=\"1\"", "expected day attribute day dd,dd"},
        {"date=\"3-14\"", "expected date attribute day mm-dd,mm-dd"},
        {"yr=\"x\"", "expected yr attribute yy,yy"},
        {"interfaces=\"0\"", "filter defined for 0 interfaces"},
        {"log=\"loud\"", "unrecognised log option"},
        {"ctype=\"99\"", "filter using contype which has not been defined"},
        {"context=\"nope\"", "undefined context nope\n\n"},
        {"ruleContextId=\"12\"", "undefined context 12\n\n"},
        {"colour=\"red\"", "unrecognised attribute"},
    };
    for (const Bad &b : bad) {
        Compiled e = Compile(Doc("<filter " + b.attr + "/>"));
        EXPECT_EQ(1, e.status) << b.attr;
        EXPECT_TRUE(Has(e.err, "error: " + b.message)) << b.attr << "\n" << e.err;
    }
    // A ctype that has not been defined is refused and leaves the filter's ctype at 0.
    Compiled t = Compile(Doc("<filter ctype=\"99\"/>"));
    EXPECT_EQ(0, t.open_filter().ctype);
}

TEST_F(KzxParse, FilterContextsAndDiscardedFilters)
{
    // Contexts a (id 21) and b (id 22) become table indexes 1 and 2. Filter one names b, and
    // filter two names id 21.
    Compiled c = Compile(Doc("<context id=\"21\" name=\"a\"/><context id=\"22\" name=\"b\"/>\n"
                             "<filter name=\"one\" context=\"b\"/>\n<filter name=\"two\" ruleContextId=\"21\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    pinfo &p = c.p();
    // Filters without rules are discarded: each gives its sequence number back.
    EXPECT_EQ(1, p.fltdef.n);
    EXPECT_EQ(0, p.type_filters[1]);
    EXPECT_EQ(0, c.open_filter().seq);
    // The last discarded filter, two, took ruleContextId 21, which resolves to index 1, not to the
    // id itself.
    EXPECT_EQ(1u, c.open_filter().context);
    // ... and its name: the statistics file must never name a released filter.
    EXPECT_EQ(nullptr, fltmap_find(&p.fltmap, 1, 0));
    EXPECT_EQ(0, p.fltmap.count);
    c = Compile(Doc("<context id=\"21\" name=\"a\"/><context id=\"22\" name=\"b\"/>\n<filter context=\"b\"/>"));
    // context="b" resolves by name to index 2.
    EXPECT_EQ(2u, c.open_filter().context);
}

TEST_F(KzxParse, Contexts)
{
    // Three contexts follow entry 0. on_context names an earlier context by name, and byvar is
    // split at its last '/'.
    Compiled c = Compile(Doc("<context id=\"5\" name=\"a\" cache=\"0x10\" on_update=\"\" on_locked=\"true\"/>\n"
                             "<context id=\"6\" name=\"b\" on_context=\"a\" on_subtree=\"sub/tree\"/>\n"
                             "<context id=\"7\" name=\"c\" byvar=\"tbl/x/var\" on_locked=\"false\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    const kzx_fset *fs = c.cfg()->fset;
    ASSERT_EQ(4u, fs->ncontexts);
    const kzx_context *x = fs->contexts;
    EXPECT_EQ(0u, x[0].id);
    EXPECT_EQ(5u, x[1].id);
    // cache goes through intattr, so 0x10 is 16.
    EXPECT_EQ(16u, x[1].cache);
    // on_update and on_locked="true" together give flags 2|8.
    EXPECT_EQ(2u | 8u, x[1].flags);
    EXPECT_EQ(0u, x[1].code); // no code
    // on_context="a" resolves to a's index, 1, and on_subtree sets flag 4.
    EXPECT_EQ(1u, x[2].on_context);
    EXPECT_EQ(4u, x[2].flags);
    EXPECT_STREQ("sub/tree", fs->pool + x[2].subtree);
    // "tbl/x/var" splits at the last '/', giving subtree "tbl/x" and variable "var".
    // on_locked="false" leaves the flags at 0.
    EXPECT_STREQ("tbl/x", fs->pool + x[3].subtree);
    EXPECT_STREQ("var", fs->pool + x[3].var);
    EXPECT_EQ(0u, x[3].flags);

    struct Bad {
        std::string ctx, message;
        // A context with a name is added even when it is refused. One with no name leaves the
        // table unbuilt at 0 entries, not even entry 0.
        int kept; // contexts in the table afterwards (with entry 0)
    };
    const std::vector<Bad> bad = {
        {"<context name=\"a\"/>", "missing id attribute", 2},
        {"<context/>", "missing id attribute", 0},
        {"<context id=\"1\"/>", "missing name attribute", 0},
        {"<context id=\"1\" name=\"a\" colour=\"x\"/>", "context=\"a\": unrecognised context attribute", 2},
        {"<context id=\"1\" name=\"a\" on_context=\"zz\"/>", "dependent context zz not previously defined", 2},
        {"<context id=\"1\" name=\"a\" byvar=\"novar\"/>", "missing '/' in tbl var novar", 2},
    };
    for (const Bad &b : bad) {
        Compiled e = Compile(Doc(b.ctx));
        EXPECT_EQ(1, e.status) << b.ctx;
        EXPECT_TRUE(Has(e.err, b.message)) << b.ctx << "\n" << e.err;
        EXPECT_EQ(b.kept, e.p().contexts.n) << b.ctx;
    }
    Compiled e = Compile(Doc("<context name=\"a\"/>"));
    // A context missing its id is still kept, with id 0xffffffff.
    EXPECT_EQ(0xffffffffu, e.p().contexts[1].id);
    // A dropped context's children are still read as code and its end touches nothing.
    e = Compile(Doc("<context id=\"1\"><rule/></context><bogus/>"));
    EXPECT_TRUE(Has(e.err, "3: error: unrecognised element rule\n3: error: unrecognised element\n")) << e.err;
    EXPECT_EQ(PS_TOP, e.p().state);
}

TEST_F(KzxParse, InterfaceConfigurations)
{
    // Element and attribute names are matched without regard to case. DenyTcpEcnFlags="no" reads
    // as 1 because boolattr treats "no" as true. AckStormDropConnection is accepted with a note.
    Compiled c = Compile(Doc("<InterfaceConfig interface=\"3\" enabletcpstatefulinspection=\"true\" "
                             "IncomingConnectionLimit=\"0x20\" DenyTcpEcnFlags=\"no\" name=\"eth3\" id=\"9\"/>\n"
                             "<interfaceconfig Interface=\"0\" EnableUDPStatefulInspection=\"true\" "
                             "HalfOpenConnectionLimit=\"7\" AckStormDropConnection=\"1\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_TRUE(Has(c.err, "note: Interface setting is no longer supported 'AckStormDropConnection'\n")) << c.err;
    const kzx_netslice &e = c.cfg()->netcfg->entry[KZX_NET_IFCONFIG];
    // The table runs from 0 to the highest id, so ids 0 and 3 size it at four entries. Entries 1
    // and 2 are copies of the global entry 0.
    ASSERT_EQ(4u, e.count); // ids 0 and 3: four entries
    const auto *t = static_cast<const kzx_ifconfig *>(e.ptr);
    EXPECT_EQ(11u, t[0].nvalues);
    EXPECT_EQ(1u, t[0].value[KZX_IF_UDP_STATEFUL]);
    EXPECT_EQ(7u, t[0].value[KZX_IF_HALFOPEN_LIMIT]);
    EXPECT_EQ(0, memcmp(&t[1], &t[0], sizeof t[0]));
    EXPECT_EQ(0, memcmp(&t[2], &t[0], sizeof t[0]));
    EXPECT_EQ(1u, t[3].value[KZX_IF_TCP_STATEFUL]);
    EXPECT_EQ(32u, t[3].value[KZX_IF_INCOMING_LIMIT]);
    EXPECT_EQ(1u, t[3].value[KZX_IF_DENY_TCP_ECN]);
    // Interface 3 does not take entry 0's half-open limit of 7; the values it does not set stay 0.
    EXPECT_EQ(0u, t[3].value[KZX_IF_HALFOPEN_LIMIT]);
    // UDP stateful inspection set on interface 0 clears udp_not_stateful.
    EXPECT_FALSE(c.p().udp_not_stateful);

    // Without an id nothing is kept, but a UDP-stateful "false" still counts.
    Compiled n = Compile(Doc("<InterfaceConfig EnableUDPStatefulInspection=\"false\"/>"));
    EXPECT_EQ(1, n.status);
    EXPECT_TRUE(Has(n.err, "error: no interface id specified")) << n.err;
    EXPECT_TRUE(n.p().udp_not_stateful);
    EXPECT_EQ(0, n.p().ifconfig.n);
    n = Compile(Doc("<InterfaceConfig/>"));
    EXPECT_TRUE(Has(n.err, "error: no interface id specified")) << n.err;
    n = Compile(Doc("<InterfaceConfig interface=\"1\" Speed=\"10\"/>"));
    EXPECT_TRUE(Has(n.err, "error: unexpected attribute")) << n.err;

    // An id past 65535 would size a table of millions of entries, 4294967295 a table of
    // none: both are errors and nothing is kept.
    for (const char *id : {"65536", "4294967295", "0x7fffffff"}) {
        Compiled big = Compile(Doc(std::string("<InterfaceConfig interface=\"") + id + "\"/>"));
        EXPECT_EQ(1, big.status) << id;
        EXPECT_TRUE(Has(big.err, "out of range 0-65535")) << big.err;
        EXPECT_EQ(0, big.p().ifconfig.n);
    }
    // 65535 is the highest id accepted, which makes a table of 65536 entries.
    Compiled top = Compile(Doc("<InterfaceConfig interface=\"65535\"/>"));
    ASSERT_EQ(0, top.status) << top.err;
    EXPECT_EQ(65536u, top.cfg()->netcfg->entry[KZX_NET_IFCONFIG].count);

    // Strict mode keeps TCP stateful inspection of the global entry on.
    Compiled strict = Compile(Doc("<SystemSetting name=\"securityPosture\" value=\"1\"/>"
                                  "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"false\"/>"));
    ASSERT_EQ(0, strict.status) << strict.err;
    EXPECT_TRUE(Has(strict.err, "note: overriding disabled global stateful configuration because of strict mode"));
    const auto *s0 = static_cast<const kzx_ifconfig *>(strict.cfg()->netcfg->entry[0].ptr);
    EXPECT_EQ(1u, s0->value[KZX_IF_TCP_STATEFUL]);
    EXPECT_EQ(1u, s0->value[KZX_IF_TCP_STATEFUL_LOG]);
}

TEST_F(KzxParse, SystemSettings)
{
    struct Case {
        std::string settings;
        std::vector<std::pair<int, uint32_t>> slots;
    };
    // Setting names are matched without regard to case, and values go through intattr, so 0x10 is
    // 16. maxConnectionsTcp 1000 stores 800 (80%) in 31, the value in 32, and 10 (1%) in 38. A
    // second checkPAWS of "-1" leaves the earlier 2. standbySecret1's 64-bit value splits into a
    // low word (2) and a high word (1).
    const std::vector<Case> cases = {
        {Setting("TimeoutUdp", "111"), {{9, 111}}},
        {Setting("TIMEOUTUDP", "0x10"), {{9, 16}}},
        {Setting("maxConnectionsTcp", "1000"), {{31, 800}, {32, 1000}, {38, 10}}},
        {Setting("maxConnectionsTcp", "100000"), {{31, 80000}, {32, 100000}, {38, 1000}}},
        {Setting("maxConnectionsIcmp", "2000000000"), {{35, 1600000000u}, {36, 2000000000u}, {38, 20000000}}},
        {Setting("checkPAWS", "TRUE"), {{97, 3}}},
        {Setting("checkPAWS", "2") + Setting("checkPAWS", "-1"), {{97, 2}}},
        {Setting("checkTCPZeroFlags", "false"), {{99, 0}}},
        {Setting("standbySecret1", "0x100000002"), {{56, 2}, {57, 1}}},
        {Setting("sslRawInspectionDepth", "55") + Setting("securityPosture", "1"),
         {{113, 0}, {70, 3}, {71, 3}, {97, 3}, {101, 3}, {107, 3}, {108, 3}, {109, 3}}},
        {Setting("securityPosture", "1") + Setting("sslRawInspectionDepth", "55"), {{113, 55}}},
        {Setting("securityPosture", "2"), {{71, 0}, {101, 0}, {107, 0}, {108, 0}, {113, 1}}},
        {Setting("securityPosture", "100"), {{71, 2}, {97, 2}, {102, 2}, {106, 2}, {114, 2}, {107, 0}}},
        {Setting("securityPosture", "100") + Setting("securityPosture", "101"), {{71, 0}, {99, 0}, {114, 0}}},
        {Setting("firewallEnabled", "true") + Setting("BLOCKIPV6", "true") + Setting("filterIPv4Tunnels", "5"),
         {{90, 0}, {20, 0}, {76, 0}, {77, 0}, {85, 0}, {86, 0}, {87, 0}, {88, 0}}},
        {Setting("deepPackectInspectionEnabled", "true"), {{91, 0}}},
        {Setting("pduStatefulPeriod", "1500"), {{49, 1}}},
        {Setting("failureHandlingMode", "2"), {{110, 2}, {111, 2}, {112, 2}}},
        {Setting("failureHandlingMode", "4"), {{110, 3}}},
        {Setting("failureHandlingMode", "1") + Setting("checkFailOpenSystemFailure", "2"),
         {{110, 3}, {111, 3}, {112, 3}}},
        {Setting("standbyDestIp", "10.1.2.3"), {{60, 0x0302010a}}},
        {Setting("standbyDestIp", "ten"), {{60, 0xffffffff}}},
        {Setting("nodeMax", "5"), {{41, 5}}},
        {Setting("tcpPAWSWindow", "12"), {{95, 12}}},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Doc(k.settings));
        ASSERT_EQ(0, c.status) << k.settings << "\n" << c.err;
        for (const auto &s : k.slots)
            EXPECT_EQ(s.second, c.slot(s.first)) << k.settings << " slot " << s.first;
    }
    // The port lists are kept as strings. The last agentPort, written with lower-case element and
    // attribute names, replaces the one Doc adds. logRules "-1" sets all 64 bits, and the digit
    // after ignoreStatus indexes ignore_status.
    Compiled c = Compile(Doc(Setting("managerPort", "4120,4122") + Setting("logRules", "-1") +
                             Setting("ignoreStatus1", "123") + Setting("forceAllowDhcpDns", "0") +
                             Setting("forceAllowIcmpT3C4", "0") + "<systemsetting NAME=\"agentPort\" VALUE=\"7\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("4120,4122", c.p().manager_ports);
    EXPECT_EQ("7", c.p().agent_ports);
    EXPECT_EQ(0xfffffffffffffffful, c.p().log_rules);
    EXPECT_EQ(123u, c.p().ignore_status[1]);
    EXPECT_EQ(0u, c.p().force_allow_dhcp_dns);
    EXPECT_EQ(0u, c.p().force_allow_icmp_t3c4);

    struct Bad {
        std::string settings, message;
    };
    // Each refused value or malformed element is an error with status 1. A SystemSetting missing
    // either its name or its value is an invalid setting.
    const std::vector<Bad> bad = {
        {Setting("maxConnectionsTcp", "5"), "error: invalid throttle setting"},
        {Setting("checkPAWS", "7"), "error: invalid check setting value"},
        {Setting("BLOCKIPV6", "yes"), "error: invalid syntax for bool true/false setting"},
        {"<SystemSetting/>", "error: invalid system setting"},
        {"<SystemSetting name=\"MAXIPFRAG\"/>", "error: invalid system setting"},
        {"<SystemSetting value=\"1\"/>", "error: invalid system setting"},
    };
    for (const Bad &b : bad) {
        Compiled e = Compile(Doc(b.settings));
        EXPECT_EQ(1, e.status) << b.settings;
        EXPECT_TRUE(Has(e.err, b.message)) << b.settings << "\n" << e.err;
    }
    // A refused throttle value is still stored: 5 gives 4 (80%) and 5.
    Compiled t = Compile(Doc(Setting("maxConnectionsTcp", "5")));
    EXPECT_EQ(4u, t.slot(31)); // stored all the same
    EXPECT_EQ(5u, t.slot(32));
    // A refused check value leaves the slot at 0.
    Compiled k = Compile(Doc(Setting("checkPAWS", "7")));
    EXPECT_EQ(0u, k.slot(97));
    // Notes, not errors.
    Compiled n =
        Compile(Doc(Setting("noSuchSetting", "9") + "<SystemSetting name=\"MAXIPFRAG\" value=\"3\" x=\"y\"/>"));
    ASSERT_EQ(0, n.status) << n.err;
    EXPECT_TRUE(Has(n.err, "note: unrecognised system setting noSuchSetting=9\n")) << n.err;
    EXPECT_TRUE(Has(n.err, "note: unrecognised attribute\n")) << n.err;
    EXPECT_EQ(3u, n.slot(18));
}

TEST_F(KzxParse, TruncatedDocumentIsAnError)
{
    const std::string doc = Doc("<context id=\"1\" name=\"a\"/>");
    // Cutting the document anywhere leaves the XML unfinished, which is reported as a syntax
    // error.
    for (size_t cut : {doc.size() - 3, doc.size() / 2, size_t(10), size_t(1)}) {
        Compiled c = Compile(doc.substr(0, cut));
        EXPECT_EQ(1, c.status) << cut;
        EXPECT_TRUE(Has(c.err, "error: XML syntax error: ")) << c.err;
    }
    // An empty document gives the XML parser's "no element found".
    Compiled empty = Compile("");
    EXPECT_EQ(1, empty.status);
    EXPECT_TRUE(Has(empty.err, "XML syntax error: no element found")) << empty.err;
}

// The document is read in pieces that grow; a token that spans them (here an attribute
// of the root element, with and without line breaks) is read whole, and line numbers
// after it stay right.
TEST_F(KzxParse, LongTokensAcrossReadPieces)
{
    // Sizes just under and just over 64 KiB, three times that, and just over 1 MiB put the root's
    // attribute across read pieces. Each size is tried with no line breaks in the attribute and
    // with a break every 1000 characters.
    for (size_t size : {size_t(65536 - 40), size_t(65536 + 17), size_t(3 * 65536), size_t((1 << 20) + 5)}) {
        for (size_t line : {size_t(0), size_t(1000)}) {
            std::string pad(size, 'a');
            int breaks = 0;
            for (size_t at = line; line && at < size; at += line, breaks++)
                pad[at] = '\n';
            const std::string head = "<fset pad=\"" + pad +
                                     "\">\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" +
                                     Setting("TimeoutUdp", "777") + "\n";
            // The setting after the long attribute must still be read.
            Compiled c = Compile(head + "</fset>\n");
            ASSERT_EQ(0, c.status) << size << " " << line << c.err;
            EXPECT_EQ(777u, c.slot(9));
            Compiled e = Compile(head + "<bad/>\n</fset>\n");
            EXPECT_EQ(1, e.status);
            EXPECT_TRUE(Has(e.err, std::to_string(4 + breaks) + ": error: unrecognised element\n"))
                << size << " " << line << e.err;
        }
    }
}

// A compiled file written beside the input, as preload.xwf.
class KzxPreload : public KzxParse {
protected:
    // Each test gets a fresh key, directory and sound preload file. The file's bytes are kept so
    // tests can damage copies of them.
    void SetUp() override
    {
        KzxParse::SetUp();
        KzxDevKey(key);
        dir = KzxTempDir("preload");
        BuildTestConfig("preload", full);
        ASSERT_EQ(0, WriteConfigFile(full.config, dir + "/preload.xwf"));
        bytes = KzReadFile(dir + "/preload.xwf");
    }
    // Replaces the preload file with the given bytes.
    void Put(const std::string &b) { KzWriteFile(dir + "/preload.xwf", b); }
    uint32_t key[9];
    std::string dir, bytes;
    TestConfig full;
};

TEST_F(KzxPreload, SeedsTheCompiledTables)
{
    // The preload directory is passed explicitly, so the file written in SetUp is read.
    Compiled c = Compile(Doc(""), dir);
    ASSERT_EQ(0, c.status) << c.err;
    AlignedBuf b(bytes);
    ASSERT_EQ(0, kzx_read_filters(b.size, b.data));
    uint32_t mini = reinterpret_cast<kzx_config *>(b.data)->mini_len;
    // A seeded preload prints one line giving its size and the mini length from its header.
    EXPECT_EQ("config size " + std::to_string(bytes.size()) + " mini size " + std::to_string(mini) + "\n", c.out);
    const kzx_fset *fs = c.cfg()->fset;
    ASSERT_EQ(full.ops.size(), fs->nops);
    EXPECT_EQ(0, memcmp(full.ops.data(), fs->ops, full.ops.size() * sizeof(kzx_subop)));
    EXPECT_EQ(full.lex.size(), fs->nlex);
    EXPECT_EQ(full.regexes.size(), fs->nregexes);
    EXPECT_EQ(full.literals.size(), fs->nliterals);
    EXPECT_EQ(full.bytesets.size(), fs->nbytesets);
    ASSERT_EQ(full.pool.size(), static_cast<size_t>(c.p().pool.n));
    EXPECT_EQ(0, memcmp(full.pool.data(), c.p().pool.v, full.pool.size()));
    EXPECT_EQ(0, memcmp(full.fset.type_first_rule, fs->type_first_rule, sizeof fs->type_first_rule));
    // The preload's application type and its connection variables are seeded too.
    EXPECT_EQ(2u, fs->ntypes);
    EXPECT_EQ(2u, fs->type_conn_vars[1]);
    ASSERT_EQ(full.ctrules.size(), fs->nctrules);
    EXPECT_EQ(0, memcmp(full.ctrules.data(), fs->ctrules, full.ctrules.size() * sizeof(kzx_ctrule)));
    // Not seeded: filters, contexts, settings.
    EXPECT_EQ(1u, fs->nfilters);
    EXPECT_EQ(0u, fs->ncontexts);
    EXPECT_EQ(60000u, c.slot(0));
}

// The plaintext sealed with a fresh hash (as a writer of that content would have).
std::string Resealed(const std::string &bytes, std::string plain, const uint32_t key[9])
{
    // The sound file is read only to find the fset and netcfg offsets inside the plaintext.
    AlignedBuf b(bytes);
    EXPECT_EQ(0, kzx_read_filters(b.size, b.data));
    auto *cfg = reinterpret_cast<kzx_config *>(b.data);
    const size_t fset_at = static_cast<size_t>(reinterpret_cast<uint8_t *>(cfg->fset) - b.data);
    const size_t net_end = static_cast<size_t>(reinterpret_cast<uint8_t *>(cfg->netcfg) - b.data) + 112 + 8;
    // Hashes the first 28 bytes, twenty zero bytes in place of the digest field, the bytes from 48
    // up to the fset, and the bytes from a fixed distance past netcfg to four bytes before the
    // end.
    std::string hashed = plain.substr(0, 28) + std::string(20, '\0') + plain.substr(48, fset_at - 48) +
                         plain.substr(net_end, plain.size() - 4 - net_end);
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(hashed.data(), hashed.size(), md, &n, EVP_sha1(), nullptr);
    // The SHA-1 is written into bytes 28 to 47, and the result is scrambled again with the key.
    memcpy(&plain[28], md, 20);
    return Rescrambled(plain, key);
}

TEST_F(KzxPreload, HeaderAndMagicChecks)
{
    // Another build: the mismatch line, and it is used.
    std::string plain = Unscrambled(bytes, key);
    // The 32-bit field at offset 20 is set to 4124. The mismatch line names 4124 against the
    // expected 4123, yet the file is still seeded.
    uint32_t v = 4124;
    memcpy(&plain[20], &v, 4);
    Put(Resealed(bytes, plain, key));
    Compiled c = Compile(Doc(""), dir);
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_TRUE(Has(c.err, "revision missmatch info=12.6.0.4124:rev=5058 expecting=12.6.0.4123:rev=5058\n")) << c.err;
    EXPECT_TRUE(Has(c.out, "config size ")) << c.out;
    EXPECT_EQ(full.ops.size(), c.cfg()->fset->nops);

    // Another revision or version: ignored after the line.
    for (int off : {0, 8, 12, 16}) {
        std::string b = bytes;
        b[off] ^= 1;
        Put(b);
        Compiled r = Compile(Doc(""), dir);
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(Has(r.err, "revision missmatch")) << r.err;
        EXPECT_FALSE(Has(r.err, "corrupted")) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(1u, r.cfg()->fset->nops);
    }

    std::string tail = bytes;
    // A changed trailing magic byte shows in the reported magic. The file is ignored, but the
    // compilation still succeeds.
    tail[tail.size() - 2] = 0x11;
    Put(tail);
    c = Compile(Doc(""), dir);
    EXPECT_EQ(0, c.status);
    EXPECT_TRUE(Has(c.err, "bad trailing magic ac11edac, corrupt blob\n")) << c.err;
    EXPECT_EQ(1u, c.cfg()->fset->nops);

    std::string body = bytes;
    // A flipped body byte fails the hash check and is reported as corruption.
    body[9000] ^= 4;
    Put(body);
    c = Compile(Doc(""), dir);
    EXPECT_EQ(0, c.status);
    EXPECT_TRUE(Has(c.err, "corrupted preload file - ignored\n")) << c.err;

    // A file of only 20 bytes fails at the read itself.
    Put(bytes.substr(0, 20));
    c = Compile(Doc(""), dir);
    EXPECT_EQ(0, c.status);
    EXPECT_TRUE(Has(c.err, "error reading preload file - ignored\n")) << c.err;
}

// A file whose mini magic is wrong but whose hash was computed over it passes the
// reader; the preload then ends the compilation.
TEST_F(KzxPreload, DamagedMiniMagicEndsTheRun)
{
    AlignedBuf b(bytes);
    ASSERT_EQ(0, kzx_read_filters(b.size, b.data));
    // The mini length comes from the sound file's header.
    const size_t mini = reinterpret_cast<kzx_config *>(b.data)->mini_len;
    std::string plain = Unscrambled(bytes, key);
    // The mini magic is damaged and the digest is recomputed over it, so the reader accepts the
    // file, but the preload step then ends the run with status 1.
    plain[mini - 2] = 0x22;
    Put(Resealed(bytes, plain, key));
    Compiled c = Compile(Doc(""), dir);
    EXPECT_EQ(1, c.status);
    EXPECT_TRUE(Has(c.err, "bad trailing mini magic ac22edac, corrupt blob\n")) << c.err;
}

TEST_F(KzxPreload, OnlyARegularFileBesideTheInput)
{
    // The real file is moved aside, and preload.xwf becomes a symlink to it.
    const std::string real = dir + "/real.xwf";
    ASSERT_EQ(0, rename((dir + "/preload.xwf").c_str(), real.c_str()));
    ASSERT_EQ(0, symlink(real.c_str(), (dir + "/preload.xwf").c_str()));
    Compiled c = Compile(Doc(""), dir);
    EXPECT_EQ(0, c.status);
    // Symlinks are not followed, so nothing is seeded.
    EXPECT_TRUE(Has(c.err, "can't open preload file - ignored " + dir + "/preload.xwf\n")) << c.err;
    EXPECT_EQ(1u, c.cfg()->fset->nops);
    // A FIFO is not waited on.
    unlink((dir + "/preload.xwf").c_str());
    // Opening a FIFO could block until a writer appears, so the test relies on the compiler
    // refusing to open it.
    ASSERT_EQ(0, mkfifo((dir + "/preload.xwf").c_str(), 0600));
    c = Compile(Doc(""), dir);
    EXPECT_TRUE(Has(c.err, "can't open preload file - ignored")) << c.err;
    unlink((dir + "/preload.xwf").c_str());
    // A directory under the preload name is refused the same way.
    ASSERT_EQ(0, mkdir((dir + "/preload.xwf").c_str(), 0700));
    c = Compile(Doc(""), dir);
    EXPECT_TRUE(Has(c.err, "can't open preload file - ignored")) << c.err;
}

TEST_F(KzxPreload, CountsBeyondTheParsersTablesAreIgnored)
{
    // 257 application types (record 5 is not hashed): the reader's count check refuses
    // the file before anything is seeded into the 256-entry tables.
    AlignedBuf b(bytes);
    ASSERT_EQ(0, kzx_read_filters(b.size, b.data));
    const size_t fset_at =
        static_cast<size_t>(reinterpret_cast<uint8_t *>(reinterpret_cast<kzx_config *>(b.data)->fset) - b.data);
    std::string plain = Unscrambled(bytes, key);
    uint32_t n = 257;
    // 257 is written as the type count at a fixed offset in the fset. The digest is not
    // recomputed, since that record is not hashed.
    memcpy(&plain[fset_at + 1800], &n, 4);
    Put(Rescrambled(plain, key));
    Compiled c = Compile(Doc(""), dir);
    EXPECT_EQ(0, c.status);
    EXPECT_TRUE(Has(c.err, "corrupted preload file - ignored\n")) << c.err;
    // Nothing is seeded, so the compiler's single default type remains.
    EXPECT_EQ(1u, c.cfg()->fset->ntypes);
}

// A sealed preload whose counts pass the reader but whose numbers point outside the
// tables they name, or that lacks the pool byte or the instruction the format reserves:
// ignored like a corrupted file, nothing seeded.
TEST_F(KzxPreload, NumbersOutsideTheirTablesAreIgnored)
{
    // Each case damages one field of a freshly built test config, which is then linked and written
    // as the preload.
    const std::vector<std::pair<const char *, void (*)(TestConfig &)>> cases = {
        {"rule type beyond the table", [](TestConfig &t) { t.ctrules[0].type = 60000; }},
        {"rule type not handed out", [](TestConfig &t) { t.ctrules[0].type = 2; }},
        {"rule init code beyond the instructions", [](TestConfig &t) { t.ctrules[0].fwdinit = 5; }},
        {"no application type", [](TestConfig &t) { t.first_filter = t.filter_count = t.conn_vars = {}; }},
        {"empty string pool",
         [](TestConfig &t) {
             t.pool.clear();
             t.lex.clear();
             t.literals.clear();
         }},
        {"pool without its first byte", [](TestConfig &t) { t.pool[0] = 'x'; }},
        {"no instructions",
         [](TestConfig &t) {
             t.ops.clear();
             t.ctrules.clear();
         }},
        {"unknown opcode", [](TestConfig &t) { t.ops[1].op = 250; }},
        {"unresolved internal jump", [](TestConfig &t) { t.ops[1].op = 66; }},
        {"lexer jump beyond the lexer",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {36, 4};
         }},
        {"unresolved lexer label",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {35, 0};
         }},
        {"type name beyond the pool", [](TestConfig &t) { t.lex[0].arg = 11; }},
        {"literal index beyond its table",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {7, 1};
         }},
        {"regex index beyond its table",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {13, 1};
         }},
        {"byte set index beyond its table",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {15, 1};
         }},
        {"exec code beyond the instructions",
         [](TestConfig &t) {
             t.lex[1] = kzx_symbol {30, 5};
         }},
        {"literal beyond the pool", [](TestConfig &t) { t.literals[0].pat = 11; }},
        {"literal running past the pool", [](TestConfig &t) { t.literals[0].m = 11; }},
    };
    // An element without ctype takes the type of the seeded table's first rule.
    const std::string doc = Doc("<conType tcp=\"1\" port=\"90\"/>");
    for (const auto &[what, spoil] : cases) {
        SCOPED_TRACE(what);
        TestConfig t;
        ASSERT_TRUE(BuildTestConfig("preload", t));
        spoil(t);
        // Relinks the config after the change, before it is written out.
        t.link();
        ASSERT_EQ(0, WriteConfigFile(t.config, dir + "/preload.xwf"));
        Compiled c = Compile(doc, dir);
        // The preload is refused, so the conType has no seeded rule to take a type from. Its "no
        // ctype specified" error shows this, and the parser's tables stay at their empty sizes: 1
        // type, a 1-byte pool, and no lexer symbols.
        EXPECT_TRUE(Has(c.err, "corrupted preload file - ignored\n")) << c.err;
        EXPECT_TRUE(Has(c.err, "no ctype specified")) << c.err;
        EXPECT_EQ(1, c.p().ntypes);
        EXPECT_EQ(1, c.p().pool.n);
        EXPECT_EQ(0, c.p().lex.n);
    }
    // The same document over a sound preload: the element takes the seeded rule's type.
    // A type's first rule past the table (as an element without ctype leaves them) is
    // not refused: it is checked where it is used.
    full.fset.type_first_rule[1] = 3;
    ASSERT_EQ(0, WriteConfigFile(full.config, dir + "/preload.xwf"));
    Compiled c = Compile(doc, dir);
    EXPECT_EQ(0, c.status) << c.err;
    EXPECT_FALSE(Has(c.err, "corrupted")) << c.err;
    ASSERT_EQ(1, c.p().ctrules.n);
    EXPECT_EQ(1, c.p().ctrules[0].type);
    EXPECT_EQ(90u, c.p().ctrules[0].lo);
}

// Many documents in one process: every early end comes back as a status and the next
// compilation starts clean.
TEST_F(KzxParse, EarlyEndsComeBackAsStatus)
{
    std::string eleven;
    for (int i = 0; i < 11; i++)
        eleven += "<e/>";
    // Three rounds of an eleven-error stop, an unclosed root and a sound document. The sound one
    // must always succeed with its setting in slot 18, so no state from an early end carries into
    // the next compilation.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(1, Compile(Doc(eleven)).status);
        EXPECT_EQ(1, Compile("<fset>").status);
        Compiled ok = Compile(Doc(Setting("MAXIPFRAG", "9")));
        EXPECT_EQ(0, ok.status) << ok.err;
        EXPECT_EQ(9u, ok.slot(18));
    }
    // An internal error anywhere ends the compilation through the same seam.
    try {
        // kzx_end throws kzx_end_exception carrying the status instead of ending the process, so
        // reaching FAIL means it returned.
        kzx_end(1);
        FAIL();
    } catch (const kzx_end_exception &e) {
        EXPECT_EQ(1, e.status);
    }
}

// The program's diagnostic functions write where and what their table says.
TEST_F(KzxParse, DiagnosticFunctions)
{
    testing::internal::CaptureStdout();
    // xw_warn prints its formatted text to stdout, and a null format prints nothing.
    xw_warn("%d warnings%s", 2, "\n");
    xw_warn(nullptr);
    int on = 1, off = 0;
    // produce_output writes the first len bytes only when the flag it is given points to a nonzero
    // value: "abc" with length 2 gives "ab". A zero flag or a null pointer prints nothing.
    produce_output(nullptr, "abc", 2, &on);
    produce_output(nullptr, "xyz", 3, &off);
    produce_output(nullptr, "xyz", 3, nullptr);
    EXPECT_EQ("2 warnings\nab", testing::internal::GetCapturedStdout());

    testing::internal::CaptureStderr();
    // The fingerprint debug line goes to stderr with a newline added.
    XW_Fingerprint_Debug("fp %s=%u", "tag", 7u);
    EXPECT_EQ("fp tag=7\n", testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    try {
        // xw_panic prints its message to stderr with no newline and throws kzx_end_exception with
        // status 1.
        xw_panic();
        ADD_FAILURE() << "xw_panic returned";
    } catch (const kzx_end_exception &e) {
        EXPECT_EQ(1, e.status);
    }
    EXPECT_EQ("internal error...exiting", testing::internal::GetCapturedStderr());
}

// A stream whose every write throws: a stand-in for a library call failing in a way
// no part of the compiler expects.
ssize_t throwing_write(void *, const char *, size_t) { throw std::runtime_error("stats stream"); }

// An exception out of the middle of a compilation is an internal fault: it ends that
// compilation through xw_panic with status 1 instead of ending the process.
TEST_F(KzxParse, UnexpectedExceptionEndsTheCompilationThroughThePanic)
{
    // Every write to the statistics stream throws a runtime_error.
    cookie_io_functions_t io {};
    io.write = throwing_write;
    FILE *stats = fopencookie(nullptr, "w", io);
    ASSERT_NE(nullptr, stats);
    (void)setvbuf(stats, nullptr, _IONBF, 0);
    kzx_compile_options opt;
    // Diagnostics and output go to /dev/null, so the only stderr text captured is the panic
    // message.
    opt.err = fopen("/dev/null", "w");
    opt.out = opt.err;
    opt.stats = stats;
    opt.preload_dir = KzxTempDir("nopreload");
    const std::string doc = Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>");
    int status = -1;
    testing::internal::CaptureStderr();
    {
        kzx_compilation comp(opt);
        BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
        // The runtime_error does not escape parse. It comes back as status 1, after the panic
        // message.
        status = comp.parse(chain);
        BIO_free(chain);
    }
    EXPECT_EQ("internal error...exiting", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, status);
    (void)fclose(opt.err);
    (void)fclose(stats);
    // The next compilation starts clean.
    EXPECT_EQ(0, Compile(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>")).status);
}

} // namespace
