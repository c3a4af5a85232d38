// Application types, dynamic ports and exec code in contexts through kzc as a process:
// the statistics file (-s), the messages, and the written file read back by the
// independent checker.
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cfg_ctype.h"
#include "cfg_driver.h"
#include "kz_test_env.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"

namespace {

// Each search resumes one character past the last match, so overlapping occurrences are all
// counted.
int Count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// One compilation of a document (the body between the fset lines, from line 3).
struct Result {
    int status = -1;
    std::string err, stats;
    // The deleter is cJSON_Delete, so copies of a Result share one parsed tree, freed with the
    // last copy.
    std::shared_ptr<cJSON> js; // the checker's summary when a file was written

    // The decoded entries of a record.
    const cJSON *Entries(int tag) const
    {
        // Tags count from 1 and the records array from 0, so tag 11 is index 10. A missing record
        // yields null, and cJSON then returns null for its entries.
        const cJSON *r = cJSON_GetArrayItem(cJSON_GetObjectItem(js.get(), "records"), tag - 1);
        return cJSON_GetObjectItem(r, "entries");
    }
    int Size(int tag) const { return cJSON_GetArraySize(Entries(tag)); }
    double Get(int tag, int index, const char *field) const
    {
        const cJSON *e = cJSON_GetArrayItem(Entries(tag), index);
        // A null field reads the entry itself.
        const cJSON *f = field ? cJSON_GetObjectItem(e, field) : e;
        // A missing field reads as -1, which none of the expected values equals.
        return f ? f->valuedouble : -1;
    }
    double Count(const char *name) const
    {
        // The name must be present in the checker's "counts" object.
        return cJSON_GetObjectItem(cJSON_GetObjectItem(js.get(), "counts"), name)->valuedouble;
    }
};

class KzcCtype : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzxTestRoot();
        dir = KzxTempDir("kzcct");
    }
    Result Compile(const std::string &body)
    {
        Result r;
        KzWriteFile(dir + "/rules.xml",
                    "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n");
        (void)unlink((dir + "/rules.xwf").c_str());
        (void)unlink((dir + "/kzc.stats").c_str());
        // The old output and stats were removed first, so a failed run cannot leave a stale file
        // to be read; -s writes kzc.stats.
        ProcResult p = RunProc({KzAgentPath("kzc"), "-r", "-s", "-c", "rules.xml"}, {}, nullptr, dir);
        r.status = p.status;
        r.err = p.err;
        r.stats = KzReadFile(dir + "/kzc.stats");
        bool written = access((dir + "/rules.xwf").c_str(), F_OK) == 0;
        // A written file must come with status 0, and status 0 must come with a written file.
        EXPECT_EQ(r.status == 0, written) << r.err;
        if (written) {
            ProcResult chk = RunChecker(dir + "/rules.xwf");
            EXPECT_EQ(0, chk.status) << chk.out;
            r.js.reset(cJSON_Parse(chk.out.c_str()), cJSON_Delete);
            EXPECT_NE(nullptr, r.js);
        }
        return r;
    }
    std::string dir;
};

struct Rule {
    // One expected application-type rule of record 11, field for field as the checker names them.
    double lo, hi, flags, many, type;
};

void ExpectRules(const Result &r, const std::vector<Rule> &rules)
{
    // An ASSERT failure returns from this helper only, so a size mismatch skips the per-rule
    // checks while the test goes on.
    ASSERT_EQ(static_cast<int>(rules.size()), r.Size(11));
    for (size_t i = 0; i < rules.size(); i++) {
        int n = static_cast<int>(i);
        EXPECT_EQ(rules[i].lo, r.Get(11, n, "lo")) << i;
        EXPECT_EQ(rules[i].hi, r.Get(11, n, "hi")) << i;
        EXPECT_EQ(rules[i].flags, r.Get(11, n, "flags")) << i;
        EXPECT_EQ(rules[i].many, r.Get(11, n, "many")) << i;
        EXPECT_EQ(rules[i].type, r.Get(11, n, "type")) << i;
    }
}

// Equal port lists, protocols and direction make one group whatever the order of the
// elements; the statistics file says which ids were mapped and which compressed.
TEST_F(KzcCtype, EquivalentTypesAndTheirStatistics)
{
    // Rule flags in the expectations below read 4 for tcp, 8 for udp and 6 for tcp inbound. ctype
    // 11 lists the same tcp ports as 10 in reverse order and compresses into 10's internal type 1.
    // 12 differs because its 8080 is udp.
    Result r = Compile("<conType ctype=\"10\" name=\"http\" tcp=\"1\" port=\"80-81\" more=\"true\"/>\n"
                       "<conType ctype=\"10\" tcp=\"1\" port=\"8080\"/>\n"
                       "<conType ctype=\"11\" name=\"alt\" tcp=\"1\" port=\"8080\" more=\"true\"/>\n"
                       "<conType ctype=\"11\" tcp=\"1\" port=\"80-81\"/>\n"
                       "<conType ctype=\"12\" tcp=\"1\" port=\"80-81\" more=\"true\"/>\n"
                       "<conType ctype=\"12\" udp=\"1\" port=\"8080\"/>\n"
                       // A group of three: sorted and compared when the third closes it.
                       "<conType ctype=\"20\" tcp=\"1\" inbound=\"1\" port=\"300\" more=\"true\"/>\n"
                       "<conType ctype=\"20\" tcp=\"1\" inbound=\"1\" port=\"100\" more=\"true\"/>\n"
                       "<conType ctype=\"20\" tcp=\"1\" inbound=\"1\" port=\"200\"/>\n"
                       "<conType ctype=\"21\" tcp=\"1\" inbound=\"1\" port=\"200\" more=\"true\"/>\n"
                       "<conType ctype=\"21\" tcp=\"1\" inbound=\"1\" port=\"300\" more=\"true\"/>\n"
                       "<conType ctype=\"21\" tcp=\"1\" inbound=\"1\" port=\"100\"/>\n"
                       // The same ports outbound are another type.
                       "<conType ctype=\"22\" tcp=\"1\" port=\"100\" more=\"true\"/>\n"
                       "<conType ctype=\"22\" tcp=\"1\" port=\"200\" more=\"true\"/>\n"
                       "<conType ctype=\"22\" tcp=\"1\" port=\"300\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    // Each port has an IN and an OUT line counting internal types per protocol. 8080 OUT has one
    // tcp type (1) and one udp type (2). Ports 100 to 300 count type 3 inbound and type 4
    // outbound.
    EXPECT_EQ("mapping kzm_ctype 10 to internal ctype 1 (internal)\n"
              "compressing kzm_ctype 11 to equivalent ctype 1 (internal)\n"
              "mapping kzm_ctype 12 to internal ctype 2 (internal)\n"
              "mapping kzm_ctype 20 to internal ctype 3 (internal)\n"
              "compressing kzm_ctype 21 to equivalent ctype 3 (internal)\n"
              "mapping kzm_ctype 22 to internal ctype 4 (internal)\n"
              "port 80 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\n"
              "port 80 OUT has ctypes  2 (tcp) 0 (udp) 0 (ssl)\n"
              "port 81 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\n"
              "port 81 OUT has ctypes  2 (tcp) 0 (udp) 0 (ssl)\n"
              "port 100 IN has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 100 OUT has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 200 IN has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 200 OUT has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 300 IN has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 300 OUT has ctypes  1 (tcp) 0 (udp) 0 (ssl)\n"
              "port 8080 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\n"
              "port 8080 OUT has ctypes  1 (tcp) 1 (udp) 0 (ssl)\n",
              r.stats);
    // Four mapped types plus type 0 make five.
    EXPECT_EQ(5, r.Count("types"));
    // Only internal types 1 to 4 appear, since the compressed ids 11 and 21 leave no rules of
    // their own. Each group comes out sorted by port: ctype 20, given 300, 100, 200, gives 100,
    // 200, 300.
    ExpectRules(r, {{80, 81, 4, 0, 1},
                    {8080, 8080, 4, 0, 1},
                    {80, 81, 4, 0, 2},
                    {8080, 8080, 8, 0, 2},
                    {100, 100, 6, 0, 3},
                    {200, 200, 6, 0, 3},
                    {300, 300, 6, 0, 3},
                    {100, 100, 4, 0, 4},
                    {200, 200, 4, 0, 4},
                    {300, 300, 4, 0, 4}});
    // The names went to the last instruction (the BREAK at 0) as they came.
    EXPECT_EQ(1, r.Size(25));
}

TEST_F(KzcCtype, TheMoreThan10000PortsBit)
{
    Result r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"1000-20000\"/>\n"
                       "<conType ctype=\"2\" tcp=\"1\" port=\"20001-30001\"/>\n"
                       "<conType ctype=\"3\" tcp=\"1\" port=\"30002-40001\"/>\n"
                       "<conType ctype=\"4\" udp=\"1\" port=\"40002-40003\" more=\"true\"/>\n"
                       "<conType ctype=\"4\" udp=\"1\" port=\"50000-60000\"/>");
    // The "many" counts: 1000-20000 is 19001 ports; 20001-30001 is 10001; 30002-40001 is exactly
    // 10000. ctype 4's two rules together hold 2 + 10001 = 10003, and both rules get the bit.
    ASSERT_EQ(0, r.status) << r.err;
    // 19001 and 10001 ports have it, 10000 has not, and 2 + 10001 over two rules has.
    ExpectRules(r, {{1000, 20000, 4, 1, 1},
                    {20001, 30001, 4, 1, 2},
                    {30002, 40001, 4, 0, 3},
                    {40002, 40003, 8, 1, 4},
                    {50000, 60000, 8, 1, 4}});
    // 0-65535 adds nothing to the 16-bit count: no bit.
    r = Compile("<conType ctype=\"1\" udp=\"1\" port=\"0-65535\"/>");
    // 0-65535 holds 65536 ports, which wraps to 0 in a 16-bit count.
    ASSERT_EQ(0, r.status) << r.err;
    ExpectRules(r, {{0, 65535, 8, 0, 1}});
}

TEST_F(KzcCtype, OverlappingPortsAreReportedPerPort)
{
    // 80-82 and 81-83 share ports 81 and 82, one error for each port.
    Result r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"80-82\" more=\"true\"/>\n"
                       "<conType ctype=\"1\" tcp=\"1\" port=\"81-83\"/>");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, ": error: application type 1 has duplicate ports or overlapping port ranges for port 81\n"));
    EXPECT_TRUE(Has(r.err, ": error: application type 1 has duplicate ports or overlapping port ranges for port 82\n"));
    EXPECT_EQ(2, Count(r.err, "overlapping"));
    EXPECT_TRUE(Has(r.err, "2 errors during parsing\n")) << r.err;
    // Eleven ports: the eleventh error ends the run.
    r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"80-100\" more=\"true\"/>\n"
                "<conType ctype=\"1\" tcp=\"1\" port=\"90-120\"/>");
    // 80-100 and 90-120 share ports 90 to 100, eleven in all. The eleventh error, for port 100,
    // ends the run before any summary count.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(11, Count(r.err, "overlapping"));
    EXPECT_TRUE(Has(r.err, "overlapping port ranges for port 100\nexit after 11 errs\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "during parsing"));
    // Port 65535 is never examined.
    r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"65534-65535\" more=\"true\"/>\n"
                "<conType ctype=\"1\" tcp=\"1\" port=\"65534-65535\"/>");
    // Both ranges hold 65534 and 65535, yet only 65534 is reported.
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "overlapping port ranges for port 65534\n"));
    EXPECT_EQ(1, Count(r.err, "overlapping")) << r.err;
}

// Builds n types numbered base+1 to base+n, each a group of the shared port plus a port of its
// own, 5000+base+i. No two groups are equal, so none is compressed into another.
std::string Types(int n, int port, bool inbound, int base)
{
    std::string doc;
    std::string dir = inbound ? " inbound=\"1\"" : "";
    for (int i = 1; i <= n; i++) {
        std::string id = std::to_string(base + i);
        doc +=
            "<conType ctype=\"" + id + "\" tcp=\"1\"" + dir + " port=\"" + std::to_string(port) + "\" more=\"true\"/>";
        doc +=
            "<conType ctype=\"" + id + "\" tcp=\"1\"" + dir + " port=\"" + std::to_string(5000 + base + i) + "\"/>\n";
    }
    return doc;
}

TEST_F(KzcCtype, SeventeenTypesOnOnePort)
{
    // Seventeen inbound tcp types on port 443 exceed the limit for one port and direction, and the
    // error is reported once.
    Result r = Compile(Types(17, 443, true, 0));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, ": error: too many application types apply to port 443\n")) << r.err;
    EXPECT_EQ(1, Count(r.err, "error:"));
    EXPECT_EQ("port 443 IN has ctypes  17 (tcp) 0 (udp) 0 (ssl)\nport 443 OUT has ctypes  0 (tcp) 0 (udp) 0 (ssl)\n",
              r.stats.substr(r.stats.find("port 443")));
    // Sixteen per direction are fine, and so are seventeen on port 65535.
    r = Compile(Types(16, 443, true, 0) + Types(16, 443, false, 100) + Types(17, 65535, true, 200));
    // Sixteen in each direction on 443 fit, and the seventeen types on 65535 pass with no
    // statistics line for that port.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.stats, "port 443 IN has ctypes  16 (tcp) 0 (udp) 0 (ssl)\n"
                             "port 443 OUT has ctypes  16 (tcp) 0 (udp) 0 (ssl)\n"));
    EXPECT_FALSE(Has(r.stats, "port 65535"));
    // Two TLS entries on one port and direction are ambiguous; one with an address is
    // not counted.
    r = Compile("<sslConfig id=\"1\" port=\"443\"/>\n<sslConfig id=\"2\" port=\"443\"/>");
    // Two TLS entries with no address on the same port and direction cannot be told apart.
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, ": error: ambiguous ssl config, multiple apply to 443\n")) << r.err;
    // The entry with specificIP is not counted, so port 443 IN shows one TLS entry.
    r = Compile("<sslConfig id=\"1\" port=\"443\"/>\n<sslConfig id=\"2\" port=\"443\" specificIP=\"10.1.2.3\"/>");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.stats, "port 443 IN has ctypes  0 (tcp) 0 (udp) 1 (ssl)\n")) << r.stats;
}

TEST_F(KzcCtype, TlsEntries)
{
    Result r = Compile("<sslConfig id=\"7\" port=\"443\" specificIP=\"192.168.1.2\" sslUmKey=\"true\" "
                       "interfaces=\"3\"/>\n<sslConfig id=\"8\" port=\"8443\" inbound=\"0\"/>");
    // The second entry, with inbound="0", lacks the 2 that the inbound direction adds elsewhere.
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1, r.Count("types")); // TLS entries are type 0
    ExpectRules(r, {{443, 443, 1 + 2 + 4 + 128, 0, 0}, {8443, 8443, 1 + 4, 0, 0}});
    EXPECT_EQ(0xC0A80102, r.Get(11, 0, "ip"));
    EXPECT_EQ(7, r.Get(11, 0, "tls_id"));
    EXPECT_EQ(3, r.Get(11, 0, "interfaces"));
    // Without an interfaces attribute the mask is all ones.
    EXPECT_EQ(0xffffffff, r.Get(11, 1, "interfaces"));
    EXPECT_EQ("", r.stats); // no type was mapped

    struct Bad {
        std::string element, message;
    };
    const std::vector<Bad> bad = {
        {"<sslConfig id=\"1\" port=\"443\" specificIP=\"10.0.0.*\"/>",
         "mask not allowed, exact ip address is required"},
        {"<sslConfig id=\"1\" port=\"443-444\" specificIP=\"10.0.0.1\"/>",
         "port range not supported for ssl config with specificip"},
        {"<sslConfig port=\"443\"/>", "ssl config id cannot be 0"},
        {"<sslConfig id=\"2\" port=\"443\" ctype=\"5\"/>", "ssl config ctype should not be specified"},
        {"<sslConfig id=\"2\" port=\"443\" specificIP=\"10.0.0\"/>",
         "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"},
        {"<sslConfig id=\"2\" port=\"443\" specificIP=\"10.0.0.256\"/>",
         "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"},
        {"<sslConfig id=\"2\" port=\"443\" tcp=\"0\"/>", "tcp or udp required for port range"},
    };
    for (const Bad &b : bad) {
        Result e = Compile(b.element);
        EXPECT_EQ(1, e.status) << b.element;
        EXPECT_TRUE(Has(e.err, "3: error: " + b.message + "\n")) << b.element << "\n" << e.err;
        EXPECT_TRUE(Has(e.err, "1 errors during parsing\n")) << b.element << "\n" << e.err;
    }
}

TEST_F(KzcCtype, ElementErrors)
{
    struct Bad {
        std::string doc, message;
    };
    const std::vector<Bad> bad = {
        {"<conType ctype=\"1\" name=\"web\" tcp=\"1\" port=\"x80\"/>",
         "3: error: apptype=\"web\": error parsing port/port range\n"},
        {"<conType ctype=\"1\" port=\"80\"/>", "3: error: tcp or udp required for port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" icmp_type=\"3\" port=\"80\"/>",
         "3: error: tcp or udp required for port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\"/>", "3: error: invalid port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"90-80\"/>", "3: error: invalid port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" inbound=\"1\" more=\"true\"/>\n"
         "<conType ctype=\"1\" tcp=\"1\" port=\"81\"/>",
         "4: error: not all conType with same ctype are in the same direction\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"d\"/>",
         "3: error: dynamic port but no dport_id defined\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"d\" kzm_id=\"5\"/>\n"
         "<conType ctype=\"2\" tcp=\"1\" port=\"81\" dynamic_port=\"d\" kzm_id=\"6\"/>",
         "4: error: duplicate dynamic port definition\n"},
        {"<conType tcp=\"1\" port=\"80\"/>", "3: error: no ctype specified\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n<conType ctype=\"1\" udp=\"1\" port=\"81\"/>",
         "4: error: duplicate or out of order contype definitions\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\">\n<bogus/>\n</conType>", "4: error: unrecognised element\n"},
    };
    for (const Bad &b : bad) {
        Result e = Compile(b.doc);
        EXPECT_EQ(1, e.status) << b.doc;
        EXPECT_TRUE(Has(e.err, b.message)) << b.doc << "\n" << e.err;
    }
    // One element of a group may name the group's dynamic port again; ICMP types need
    // no port; an element without ctype after the first type replaces the table.
    Result r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"d\" kzm_id=\"5\" more=\"true\"/>\n"
                       "<conType ctype=\"1\" tcp=\"1\" port=\"81\" dynamic_port=\"d\" kzm_id=\"5\"/>\n"
                       "<conType ctype=\"2\" icmp_type=\"8\"/>");
    // The dynamic port d becomes the rule port 65537, the first number past the 16-bit ports. The
    // ICMP type gets flags 16 and port 0.
    ASSERT_EQ(0, r.status) << r.err;
    ExpectRules(r, {{80, 80, 4, 0, 1}, {81, 81, 4, 0, 1}, {65537, 65537, 4, 0, 1}, {0, 0, 16, 0, 2}});
    EXPECT_EQ(8, r.Get(11, 3, "icmp_type"));
    ASSERT_EQ(2, r.Size(12));
    EXPECT_EQ(65537, r.Get(12, 0, "port"));
    EXPECT_EQ(0, r.Get(12, 1, "port")); // the repeated name gives no second number
    // The elements without ctype after ctype 1 continue type 1 with a new table, so ports 99 and
    // 98 replace port 80.
    r = Compile("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n<conType tcp=\"1\" port=\"99\"/>\n"
                "<conType udp=\"1\" port=\"98\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    ExpectRules(r, {{99, 99, 4, 0, 1}, {98, 98, 8, 0, 1}});
}

// A document whose last element says more="true" still gets its type counted: its
// rules never name a type the per-type records do not hold.
TEST_F(KzcCtype, AGroupLeftOpenClosesAtTheEnd)
{
    // Given 70 then 60, the group's rules come out sorted.
    Result r = Compile("<conType ctype=\"7\" tcp=\"1\" port=\"70\" more=\"true\"/>\n"
                       "<conType ctype=\"7\" tcp=\"1\" port=\"60\" more=\"true\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("mapping kzm_ctype 7 to internal ctype 1 (internal)\n", r.stats);
    EXPECT_EQ(2, r.Count("types"));
    ExpectRules(r, {{60, 60, 4, 0, 1}, {70, 70, 4, 0, 1}});
    // A TLS entry does not join an ordinary type's open group, nor the reverse.
    r = Compile("<conType ctype=\"7\" tcp=\"1\" port=\"70\" more=\"true\"/>\n"
                "<sslConfig id=\"3\" port=\"443\" more=\"true\"/>\n"
                "<conType ctype=\"8\" udp=\"1\" port=\"80\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("mapping kzm_ctype 7 to internal ctype 1 (internal)\n"
              "mapping kzm_ctype 8 to internal ctype 2 (internal)\n",
              r.stats);
    EXPECT_EQ(3, r.Count("types"));
    // The TLS entry keeps type 0 and flags 7 between the two ordinary types' rules.
    ExpectRules(r, {{70, 70, 4, 0, 1}, {443, 443, 7, 0, 0}, {80, 80, 8, 0, 2}});
}

// A dynamic port named by code before the type that defines it gets the type's number;
// one never defined is noted twice and maps to 0; drule_add takes the last value.
TEST_F(KzcCtype, DynamicPortsOfCode)
{
    // The context's code uses p1 before the conType defines it and names q1, which no type
    // defines. Virtual ports are numbered in the order met: p1 is 65537, q1 65538 and p2 65539.
    Result r =
        Compile("<context id=\"1\" name=\"c1\">\n"
                "drule_alloc p1\ndrule_add r0\n"
                "drule_alloc q1\ndrule_add r0\n"
                "drule_alloc p1\n"
                "</context>\n"
                "<conType ctype=\"5\" name=\"dyn\" tcp=\"1\" port=\"0-65535\" dynamic_port=\"p1\" kzm_id=\"42\"/>\n"
                "<conType ctype=\"6\" tcp=\"1\" port=\"7000\" dynamic_port=\"p2\" kzm_id=\"43\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    // The note for p1 must not appear, since p1's type comes later in the document.
    EXPECT_TRUE(Has(r.err, ": note: dynamic port q1->65538 is referenced but not defined (apptype not applied)\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, ": note: could not map virtual port 65538\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "p1->")) << r.err;
    // Port 0-65535 keeps only the rule of the dynamic port.
    ExpectRules(r, {{65537, 65537, 4, 0, 1}, {7000, 7000, 4, 0, 2}, {65539, 65539, 4, 0, 2}});
    ASSERT_EQ(2, r.Size(12));
    EXPECT_EQ(42, r.Get(12, 0, "kzm_id"));
    EXPECT_EQ(65537, r.Get(12, 0, "port"));
    EXPECT_EQ(43, r.Get(12, 1, "kzm_id"));
    EXPECT_EQ(65539, r.Get(12, 1, "port"));
    // Each drule_alloc and drule_add carries the dynamic port's kzm_id as s: 42 for p1 and 0 for
    // q1.
    const double ops[][2] = {{1, 0}, {87, 42}, {97, 42}, {87, 0}, {97, 0}, {87, 42}, {1, 0}};
    // Eight instructions, of which the first seven are checked.
    ASSERT_EQ(8, r.Size(25));
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(ops[i][0], r.Get(25, i, "op")) << i;
        EXPECT_EQ(ops[i][1], r.Get(25, i, "s")) << i;
    }
}

TEST_F(KzcCtype, CodeInContextsReachesTheFile)
{
    Result r = Compile("<context id=\"5\" name=\"c1\">\n"             // 3
                       "  add r1 5 ; !eq r0 1   # two instructions\n" // 4
                       "  loadbe r2 4 r3\n"                           // 5
                       "</context>\n"                                 // 6
                       "<conType ctype=\"1\" name=\"web\" tcp=\"1\" port=\"80\"/>\n"
                       "<context id=\"6\" name=\"empty\"> # nothing\n</context>\n"
                       "<context id=\"7\" name=\"c3\">\n"
                       "  jump 1\n"
                       "  drule_proto tcp\n"
                       "</context>\n"
                       "<filter name=\"F\"/>");
    ASSERT_EQ(0, r.status) << r.err;
    // The code field points into record 25. Context 5 starts at instruction 1 and context 7 at 6,
    // and the empty context 6 reads 0.
    ASSERT_EQ(4, r.Size(20));
    EXPECT_EQ(1, r.Get(20, 1, "code"));
    EXPECT_EQ(0, r.Get(20, 2, "code"));
    EXPECT_EQ(6, r.Get(20, 3, "code"));
    // op, flags, s: the separators follow each block; the type's name went into the
    // separator before it, the filter's into the last one (pool: 0x1c, "web", "F").
    const double ops[][3] = {{1, 0, 0}, {11, 1, 5}, {130, 0, 1}, {26, 0x12, 3}, {1, 0, 0},
                             {1, 0, 1}, {64, 0, 7}, {94, 0, 6},  {1, 0, 0},     {1, 0, 5}};
    // Ten instructions: the initial 0 at index 0, three from context 5, separators at 4 and 5, two
    // from context 7, then separators at 8 and 9.
    ASSERT_EQ(10, r.Size(25));
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(ops[i][0], r.Get(25, i, "op")) << i;
        EXPECT_EQ(ops[i][1], r.Get(25, i, "flags")) << i;
        EXPECT_EQ(ops[i][2], r.Get(25, i, "s")) << i;
    }

    struct Bad {
        std::string doc, message;
    };
    const std::vector<Bad> bad = {
        {"<context id=\"1\" name=\"c1\">\nreplace \"a\" 1\n</context>",
         "4: error: context=\"c1\": unrecognised instruction\n"},
        {"<context id=\"1\" name=\"c1\">\nlog \"x\"\n</context>",
         "4: error: context=\"c1\": instruction not allowed in this context\n"},
        {"<conType ctype=\"1\" name=\"t\" tcp=\"1\" port=\"80\">\nlog x\n</conType>",
         "4: error: apptype=\"t\": instruction not allowed in this context\n"},
        {"<context id=\"1\" name=\"c1\">\ncall nosub\n</context>", "4: error: context=\"c1\": sub name not found\n"},
        {"<context id=\"1\" name=\"c1\">\nadd r1 1\nadd r9 2\n</context>",
         "5: error: context=\"c1\": invalid register\n"},
        {"<filter name=\"f\">\nadd r1 1\n</filter>",
         "4: note: filter=\"f\" rule=0: spurious non comment text between elements\n"},
    };
    // Only the message is checked, because the last case is a note and need not fail the run.
    for (const Bad &b : bad) {
        Result e = Compile(b.doc);
        EXPECT_TRUE(Has(e.err, b.message)) << b.doc << "\n" << e.err;
    }
    // A tag declared outside code is a name for code.
    r = Compile("#pragma declare_tag(5, \"mine\")\n<context id=\"1\" name=\"c\">\nopen MINE\n</context>");
    // The upper-case MINE in the code finds the tag declared as "mine", number 5.
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(57, r.Get(25, 1, "op"));
    EXPECT_EQ(5, r.Get(25, 1, "s"));
}

// No internal type beyond the 256 the per-type tables hold is ever handed out.
TEST_F(KzcCtype, TooManyApplicationTypes)
{
    std::string doc;
    // 254 types count as 255 with type 0, and the 255th declared type is the first refused.
    for (int i = 1; i <= 254; i++)
        doc += "<conType ctype=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"" + std::to_string(i) + "\"/>\n";
    Result r = Compile(doc);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(255, r.Count("types"));
    r = Compile(doc + "<conType ctype=\"255\" tcp=\"1\" port=\"255\"/>");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1, Count(r.err, "error: too many application types\n")) << r.err;
    // Types 255 to 400 add 146 more, but only eleven errors print before the error limit ends the
    // run.
    for (int i = 255; i <= 400; i++)
        doc += "<conType ctype=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"" + std::to_string(i) + "\"/>\n";
    r = Compile(doc);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(11, Count(r.err, "error: too many application types\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "exit after 11 errs\n"));
}

// The checker holds a file's records 7 to 12, 20 and 25 to what a compiler writes: the
// format tests' configuration of random record contents passes the layout checks only.
TEST_F(KzcCtype, CheckerNamesInconsistentRecords)
{
    // Seed 1 keeps the random record contents the same on every run.
    TestConfig c;
    ASSERT_TRUE(BuildTestConfig("full", c, 1));
    ASSERT_EQ(0, WriteConfigFile(c.config, dir + "/random.xwf"));
    EXPECT_EQ(0, RunChecker(dir + "/random.xwf", {"--layout-only"}).status);
    ProcResult full = RunChecker(dir + "/random.xwf");
    EXPECT_EQ(1, full.status);
    for (const char *part : {"first filter", "application-type rule 0 has reserved bits set", "not in the opcode table",
                             "context 1 has reserved bytes set"})
        EXPECT_TRUE(Has(full.out, part)) << part;
}

// ---- in process: what the file does not show ----

struct Compiled {
    int status = -1;
    std::string err;
    std::unique_ptr<kzx_compilation> comp;
    // Valid only while comp is set, which CompileHere always does.
    pinfo &p() { return comp->state(); }
};

Compiled CompileHere(const std::string &body)
{
    Compiled c;
    char *buf = nullptr;
    size_t len = 0;
    // The compilation's error and normal output share one memory buffer, complete only once fclose
    // flushes it.
    FILE *err = open_memstream(&buf, &len);
    kzx_compile_options opt;
    opt.err = err;
    opt.out = err;
    // An empty folder of its own, so no preloaded file affects the compilation.
    opt.preload_dir = KzxTempDir("nopreload");
    c.comp = std::make_unique<kzx_compilation>(opt);
    std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n";
    // The whole document is one memory BIO that parse reads from.
    BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    c.status = c.comp->parse(chain);
    BIO_free(chain);
    (void)fclose(err);
    // buf and len are final only after fclose, and the stream's buffer is freed once copied.
    c.err.assign(buf, len);
    free(buf);
    return c;
}

// Rules with equal ports keep their document order in the sorted group (equal ports
// overlap, so this document fails, but the table is there to look at).
TEST(KzxCtype, GroupSortIsStable)
{
    std::string doc;
    const int n = 40;
    // Odd indexes get port 80 and even ones 90, and interfaces records the index. After a stable
    // sort, entry 0 is document element 1, entry 19 is 39, entry 20 is element 0 and entry 39 is
    // 38.
    for (int i = 0; i < n; i++)
        doc += "<conType ctype=\"1\" tcp=\"1\" port=\"" + std::string(i % 2 ? "80" : "90") + "\" interfaces=\"" +
               std::to_string(i) + "\"" + (i + 1 < n ? " more=\"true\"" : "") + "/>\n";
    Compiled c = CompileHere(doc);
    EXPECT_EQ(1, c.status);
    ASSERT_EQ(n, c.p().ctrules.n);
    for (int i = 0; i < n; i++) {
        const kzx_ctrule &r = c.p().ctrules[i];
        int doc_index = i < n / 2 ? 2 * i + 1 : 2 * (i - n / 2); // the 80s in order, then the 90s
        EXPECT_EQ(i < n / 2 ? 80u : 90u, r.lo) << i;
        EXPECT_EQ(static_cast<uint32_t>(doc_index), r.ifmask) << i;
    }
}

TEST(KzxCtype, EquivalentIdsMapToTheFirstType)
{
    Compiled c = CompileHere("<conType ctype=\"10\" tcp=\"1\" port=\"80\"/>\n"
                             "<conType ctype=\"11\" tcp=\"1\" port=\"80\"/>\n"
                             "<filter name=\"f\" ctype=\"11\"/>");
    ASSERT_EQ(0, c.status) << c.err;
    // Both document ids map to internal type 1, and ntypes is 2, counting type 0.
    EXPECT_EQ(1, imap_find(&c.p().apptype_ids, 10));
    EXPECT_EQ(1, imap_find(&c.p().apptype_ids, 11));
    EXPECT_EQ(2, c.p().ntypes);
    EXPECT_EQ(1, c.p().fltdef[c.p().fltdef.n].ctype);
    EXPECT_EQ(1, c.p().cur_apptype);
}

// The group order is total: TLS groups first (by position), then by contents, so the
// group map finds an equivalent group whichever groups it holds.
TEST(KzxCtype, GroupOrderIsConsistent)
{
    pinfo p;
    // Flag values as the compiled rules use them: TLS 7, tcp 4, udp 8, inbound 2, icmp 16.
    const uint8_t tls = 1 | 2 | 4, tcp = 4, udp = 8, in = 2, icmp = 16;
    struct R {
        uint32_t lo, hi;
        uint8_t flags;
    };
    for (const R &r : std::vector<R> {{443, 443, tls},
                                      {90, 90, tcp},
                                      {80, 80, tcp},
                                      {444, 444, tls},
                                      {80, 80, udp},
                                      {80, 80, tcp | in},
                                      {80, 81, tcp},
                                      {0, 0, icmp},
                                      {80, 80, tcp}}) {
        kzx_ctrule *c = p.ctrules.add();
        c->lo = r.lo;
        c->hi = r.hi;
        c->flags = r.flags;
    }
    const int n = p.ctrules.n;
    std::vector<kzx_ctgroup> g;
    // One group per rule, each starting at that rule's own index.
    for (int i = 0; i < n; i++)
        g.push_back({static_cast<uint32_t>(i), 1});
    auto cmp = [&](int a, int b) { return cmp_contype(&g[a], &g[b], &p); };
    // Checks antisymmetry for every pair and transitivity for every triple, 729 triples in all.
    for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++) {
            EXPECT_EQ(cmp(a, b), -cmp(b, a)) << a << " " << b;
            for (int c = 0; c < n; c++)
                if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                    EXPECT_LT(cmp(a, c), 0) << a << " " << b << " " << c;
                }
        }
    // Indexes 2 and 8 are both 80-80 tcp.
    EXPECT_EQ(0, cmp(2, 8)); // equal ports and protocols
    EXPECT_NE(0, cmp(0, 3)); // TLS entries never
    EXPECT_LT(cmp(0, 1), 0); // TLS groups first
    EXPECT_NE(0, cmp(2, 5)); // direction
    EXPECT_NE(0, cmp(2, 4)); // protocol
    // A group of one rule sorts before a group of two starting at the same rule.
    kzx_ctgroup two = {1, 2}, one = {1, 1}, none = {5, 0}, none2 = {7, 0};
    EXPECT_LT(cmp_contype(&one, &two, &p), 0);
    // Two groups holding no rules compare equal whatever index they start at.
    EXPECT_EQ(0, cmp_contype(&none, &none2, &p));
}

// However many types a document declares, none is numbered past the 256-entry tables.
TEST(KzxCtype, NoTypeBeyondTheTables)
{
    std::string doc;
    // Past id 254 every odd id carries more="true".
    for (int i = 1; i <= 300; i++)
        doc += "<conType ctype=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"" + std::to_string(i) + "\" more=\"" +
               (i > 254 && i % 2 ? "true" : "false") + "\"/>\n";
    Compiled c = CompileHere(doc);
    EXPECT_EQ(1, c.status);
    // The type count stops exactly at the table size, and no rule's type reaches it.
    EXPECT_EQ(KZX_MAX_APPTYPES, c.p().ntypes);
    for (int i = 0; i < c.p().ctrules.n; i++)
        EXPECT_LT(c.p().ctrules[i].type, KZX_MAX_APPTYPES);
}

} // namespace
