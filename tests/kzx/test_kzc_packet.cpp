// The packet engine through kzc as a process, read back with the independent checker.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kz_test_env.h"
#include "kzx_testutil.h"

namespace {

// A node by a dotted path; numeric segments index arrays.
const cJSON *At(const cJSON *node, const std::string &path)
{
    size_t at = 0;
    while (node && at <= path.size()) {
        size_t dot = path.find('.', at);
        std::string seg = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (!seg.empty() && isdigit(static_cast<unsigned char>(seg[0])))
            node = cJSON_GetArrayItem(node, std::stoi(seg));
        else
            node = cJSON_GetObjectItemCaseSensitive(node, seg.c_str());
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return node;
}

double Num(const cJSON *node, const std::string &path)
{
    const cJSON *n = At(node, path);
    EXPECT_TRUE(n && cJSON_IsNumber(n)) << path;
    return n && cJSON_IsNumber(n) ? n->valuedouble : -1;
}

std::string Text(const cJSON *node)
{
    char *s = node ? cJSON_PrintUnformatted(node) : nullptr;
    std::string out = s ? s : "(none)";
    free(s);
    return out;
}

class KzcPacket : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzxTestRoot();
        dir = KzxTempDir("kzcpe");
    }
    void TearDown() override { cJSON_Delete(js); }

    // Compiles the document with kzc (-r, plus the given options) into out.xwf and reads
    // it back with the checker.
    ProcResult Compile(const std::string &doc, const std::vector<std::string> &opts = {})
    {
        KzWriteFile(dir + "/rules.xml", doc);
        unlink((dir + "/out.xwf").c_str());
        std::vector<std::string> argv = {KzAgentPath("kzc")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        for (const char *a : {"-r", "-c", "rules.xml", "-o", "out.xwf"})
            argv.emplace_back(a);
        ProcResult r = RunProc(argv, {}, nullptr, dir);
        cJSON_Delete(js);
        js = nullptr;
        if (r.status == 0) {
            ProcResult chk = RunChecker(dir + "/out.xwf");
            EXPECT_EQ(0, chk.status) << chk.out;
            js = cJSON_Parse(chk.out.c_str());
            EXPECT_NE(nullptr, js);
        }
        return r;
    }
    bool Written() { return access((dir + "/out.xwf").c_str(), F_OK) == 0; }
    // The decoded entries of a record.
    const cJSON *Entries(int tag) { return At(js, "records." + std::to_string(tag - 1) + ".entries"); }
    // A document rule by its id (the compiler's own rules have id 0).
    const cJSON *Rule(int id)
    {
        const cJSON *rule;
        cJSON_ArrayForEach(rule, Entries(14))
        {
            if (Num(rule, "id") == id && !(static_cast<int>(Num(rule, "flags119")) & 0x10))
                return rule;
        }
        return nullptr;
    }
    // The entries of record tag named by a slice [first, count].
    std::vector<const cJSON *> Slice(int tag, const cJSON *slice)
    {
        std::vector<const cJSON *> v;
        int first = static_cast<int>(Num(slice, "0")), count = static_cast<int>(Num(slice, "1"));
        for (int i = 0; i < count; i++)
            v.push_back(cJSON_GetArrayItem(Entries(tag), first + i));
        return v;
    }

    std::string dir;
    cJSON *js = nullptr;
};

const std::string kHours = std::string(24, '1') + std::string(144, '0');

const std::string kRules =
    "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<context id=\"5\" name=\"ctx\"/>\n<PacketEngine>\n"
    "<MacList id=\"1\" items=\"00:11:22:33:44:55\"/>\n<PortList id=\"3\" items=\"80,443\"/>\n"
    "<IpList id=\"2\" items=\"192.168.1.0/24,fe80::1-fe80::9\"/>\n<Schedule id=\"4\" hourOfWeek=\"" +
    kHours +
    "\"/>\n"
    "<PacketFilter id=\"1\" type=\"1\" protocol=\"0x0611\" frameType=\"2048\" priority=\"3\" filterAction=\"4\" "
    "interfaces=\"6\"/>\n"
    "<PacketFilter id=\"2\" protocol=\"6\" protocolNot=\"true\" frameType=\"0x86dd\" frameTypeNot=\"1\" "
    "packetDirection=\"1\" disableLog=\"true\" logData=\"1\" name=\"PCAP HDR trace\" bogus=\"ignored\"/>\n"
    "<PacketFilter id=\"3\" log_first_pdu=\"1\" log_first_pdu_time_interval=\"30\" disableLog=\"false\"/>\n"
    "<PacketFilter id=\"4\" logPduFirst=\"1\" packetDirection=\"2\"/>\n"
    "<PacketFilter id=\"10\" priority=\"2\" filterAction=\"0\"/>\n"
    "<PacketFilter id=\"11\" priority=\"2\" filterAction=\"1\"/>\n"
    "<PacketFilter id=\"12\" priority=\"2\" filterAction=\"2\"/>\n"
    "<PacketFilter id=\"13\" priority=\"2\" filterAction=\"3\"/>\n"
    "<PacketFilter id=\"14\" priority=\"2\" filterAction=\"4\"/>\n"
    "<PacketFilter id=\"15\" priority=\"2\" filterAction=\"5\"/>\n"
    "<PacketFilter id=\"16\" filterAction=\"0\" priority=\"7\"/>\n"
    "<PacketFilter id=\"20\" scheduleId=\"4\" context=\"ctx\">\n"
    "  <Flags not=\"1\" anyFlags=\"1\" tcpFlags=\"0x12\" type=\"x\"/>\n"
    "  <SourceInfo macListId=\"1\" ipListId=\"2\" ipNot=\"1\" macNot=\"true\"/>\n"
    "  <DestInfo portListId=\"3\" portNot=\"1\" ipType=\"x\" macType=\"y\" portType=\"z\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"21\" ruleContextId=\"5\">\n"
    "  <SourceInfo mac=\"aa:bb\" ports=\"1000-2000\" ip=\"10.0.0.0\" ipMask=\"8\"/>\n"
    "  <DestInfo ipFrom=\"10.0.0.1\" ipTo=\"10.0.0.7\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"22\" name=\"Allow solicited ICMP replies\" protocol=\"1\">\n"
    "  <Flags icmpType=\"8\" icmpCode=\"3\" anyFlags=\"1\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"23\" protocol=\"1\"><Flags icmpType=\"8\" anyFlags=\"1\"/></PacketFilter>\n"
    "<PacketFilter id=\"24\" name=\"Allow solicited ICMP replies\" protocol=\"1\"/>\n"
    "<PacketFilter id=\"25\" protocol=\"1\"><Flags icmpType=\"11\" anyFlags=\"1\"/></PacketFilter>\n"
    "</PacketEngine>\n</fset>\n";

// Every attribute of a packet rule, as the file holds it.
TEST_F(KzcPacket, RuleFields)
{
    ProcResult r = Compile(kRules);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_NE(nullptr, js);
    struct Want {
        int id;
        std::vector<std::pair<std::string, double>> fields;
    };
    const std::vector<Want> wants = {
        // protocol 0x0611: UDP or TCP; type 1 sets bit 7; logging on by default (bit 6).
        {1,
         {{"type", 1},
          {"proto", 17},
          {"proto2", 6},
          {"frametype", 2048},
          {"priority", 3},
          {"action", 4},
          {"interfaces", 6},
          {"flags118", 0xc0},
          {"flags119", 0}}},
        {2, {{"proto", 6}, {"frametype", 0x86dd}, {"flags118", 0x08 | 0x10 | 0x20}, {"flags119", 0x02 | 0x04}}},
        {3, {{"flags118", 0x40}, {"flags119", 0x08}, {"pdu_interval", 30}, {"interfaces", 0xffffffff}}},
        // Logging the first PDU without an interval logs the data instead.
        {4, {{"flags118", 0x40}, {"flags119", 0x04}, {"pdu_interval", 0}}},
        // filterAction and its priority overrides; priority after it wins.
        {10, {{"action", 3}, {"priority", 4}, {"flags119", 0}}},
        {11, {{"action", 0}, {"priority", 0}}},
        {12, {{"action", 1}, {"priority", 2}}},
        {13, {{"action", 2}, {"priority", 2}}},
        {14, {{"action", 4}, {"priority", 2}}},
        {15, {{"action", 3}, {"priority", 4}, {"flags119", 1}}},
        {16, {{"action", 3}, {"priority", 7}}},
        // Lists, schedule and context by reference.
        {20,
         {{"schedule", 1},
          {"context", 1},
          {"tcpflags", 0x12},
          {"flags118", 0x40 | 0x07},
          {"src.flags", 3},
          {"dst.flags", 4},
          {"src.singles.1", 1},
          {"src.ranges.1", 1},
          {"src.macs.1", 1},
          {"dst.ports.1", 2}}},
        {21, {{"context", 1}, {"src.singles.1", 1}, {"dst.ranges.1", 1}, {"src.ports.1", 1}, {"src.macs.1", 1}}},
        // The ICMP-reply adjustment: type and code 0, any-flags and Flags bits cleared.
        {22, {{"icmptype", 0}, {"icmpcode", 0}, {"flags118", 0x40}}},
        // Not armed: the next rule keeps its Flags.
        {23, {{"icmptype", 8}, {"flags118", 0x46}}},
        // Armed by a rule without Flags: disarmed by the next element.
        {25, {{"icmptype", 11}, {"flags118", 0x46}}},
    };
    for (const Want &w : wants) {
        const cJSON *rule = Rule(w.id);
        ASSERT_NE(nullptr, rule) << w.id;
        for (const auto &f : w.fields)
            EXPECT_EQ(f.second, Num(rule, f.first)) << "rule " << w.id << " " << f.first << "\n" << Text(rule);
    }
    // The referenced entries themselves.
    const cJSON *r20 = Rule(20);
    auto macs = Slice(16, At(r20, "src.macs"));
    EXPECT_EQ("{\"n\":6,\"octets\":[0,17,34,51,68,85,0,0]}", Text(macs[0]));
    auto ports = Slice(17, At(r20, "dst.ports"));
    EXPECT_EQ("{\"lo\":80,\"hi\":80}", Text(ports[0]));
    EXPECT_EQ("{\"lo\":443,\"hi\":443}", Text(ports[1]));
    auto singles = Slice(19, At(r20, "src.singles"));
    EXPECT_EQ("192.168.1.0", std::string(At(singles[0], "addr")->valuestring));
    EXPECT_EQ("255.255.255.0", std::string(At(singles[0], "mask")->valuestring));
    EXPECT_EQ(std::string(24, 'f'), std::string(At(singles[0], "mask_rest")->valuestring));
    auto ranges = Slice(18, At(r20, "src.ranges"));
    EXPECT_EQ("{\"v6\":true,\"addr\":\"fe80::1\",\"last\":\"fe80::9\"}", Text(ranges[0]));
    EXPECT_EQ("{\"hours\":[[0,23]]}", Text(cJSON_GetArrayItem(Entries(15), 1)));
    const cJSON *r21 = Rule(21);
    EXPECT_EQ("255.0.0.0", std::string(At(Slice(19, At(r21, "src.singles"))[0], "mask")->valuestring));
    auto r21range = Slice(18, At(r21, "dst.ranges"));
    EXPECT_EQ("10.0.0.7", std::string(At(r21range[0], "last")->valuestring));
    EXPECT_EQ("{\"lo\":1000,\"hi\":2000}", Text(Slice(17, At(r21, "src.ports"))[0]));
    EXPECT_EQ("{\"n\":2,\"octets\":[170,187,0,0,0,0,0,0]}", Text(Slice(16, At(r21, "src.macs"))[0]));

    // Guest mode leaves out the two rules bound to a context; all others stay.
    const double all = Num(js, "counts.pfrules");
    r = Compile(kRules, {"-g"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(nullptr, Rule(20));
    EXPECT_EQ(nullptr, Rule(21));
    EXPECT_NE(nullptr, Rule(1));
    EXPECT_NE(nullptr, Rule(22));
    EXPECT_EQ(all - 2, Num(js, "counts.pfrules"));
}

// References to lists, schedules and contexts that were never defined, and bad values:
// an error, status 1, no file.
TEST_F(KzcPacket, UnknownIdsWriteNothing)
{
    struct Case {
        std::string rule, message;
    };
    const std::vector<Case> cases = {
        {"<PacketFilter><SourceInfo macListId=\"9\"/></PacketFilter>", "mac list id not previously defined"},
        {"<PacketFilter><DestInfo portListId=\"9\"/></PacketFilter>", "port list id not previously defined"},
        {"<PacketFilter><DestInfo ipListId=\"9\"/></PacketFilter>", "ip list id not previously defined"},
        {"<PacketFilter scheduleId=\"9\"/>", "schedule list id not previously defined"},
        {"<PacketFilter context=\"nope\"/>", "undefined context nope\n"},
        {"<PacketFilter ruleContextId=\"77\"/>", "undefined context 77\n"},
        {"<PacketFilter filterAction=\"6\"/>", "invalid packet filter action"},
        {"<PacketFilter interfaces=\"0\"/>", "filter defined for 0 interfaces"},
        {"<IpList id=\"1\" items=\"1::2::3\"/>", "IPv6 addr error"},
    };
    for (const Case &k : cases) {
        ProcResult r = Compile("<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<PacketEngine>\n" + k.rule +
                               "\n</PacketEngine>\n</fset>\n");
        EXPECT_EQ(1, r.status) << k.rule;
        EXPECT_TRUE(Has(r.err, "4: error: " + k.message + "\n")) << k.rule << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, "1 errors during parsing\n")) << r.err;
        EXPECT_FALSE(Written()) << k.rule;
    }
}

// An error counted after the document was read (the built-in rules come late) still
// means no file: the count is checked again before anything is written.
TEST_F(KzcPacket, LateErrorsWriteNothing)
{
    KzWriteFile(dir + "/out.xwf", "old");
    KzWriteFile(dir + "/rules.xml", "<fset><PacketEngine><PacketFilter protocol=\"6\"/></PacketEngine></fset>\n");
    ProcResult r = RunProc({KzAgentPath("kzc"), "-r", "-c", "rules.xml", "-o", "out.xwf"}, {}, nullptr, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, ": error: agent port not defined\n1 errors during parsing\n")) << r.err;
    EXPECT_EQ("old", KzReadFile(dir + "/out.xwf"));
    // A bad agent port item the same way.
    r = Compile("<fset><SystemSetting name=\"agentPort\" value=\"4118,x\"/><PacketEngine><PacketFilter/>"
                "</PacketEngine></fset>\n");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, ": error: error in kzm port list\n1 errors during parsing\n")) << r.err;
    EXPECT_FALSE(Written());
}

// Micro tables and logging policies as the checker decodes them.
TEST_F(KzcPacket, MicroTablesAndPoliciesReadBack)
{
    // No rules at all: entry 0 lets every protocol and TCP port through; only the ARP,
    // DNS, DHCP and ICMP rules; preset 0 and the ignore policy, highest priority first.
    ProcResult r = Compile("<fset><SystemSetting name=\"agentPort\" value=\"4118\"/>"
                           "<SystemSetting name=\"logRules\" value=\"1\"/><SystemSetting name=\"ignoreStatus1\" "
                           "value=\"123\"/><PacketEngine/></fset>\n");
    ASSERT_EQ(0, r.status) << r.err;
    for (int tag : {2, 3}) {
        EXPECT_EQ("[[0,255]]", Text(At(Entries(tag), "0.proto"))) << tag;
        EXPECT_EQ("[[0,65535]]", Text(At(Entries(tag), "0.tcp"))) << tag;
        EXPECT_EQ("[]", Text(At(Entries(tag), "0.udp"))) << tag;
    }
    EXPECT_EQ(9, Num(js, "counts.pfrules"));
    const cJSON *rule;
    cJSON_ArrayForEach(rule, Entries(14))
    {
        EXPECT_EQ(0x10, Num(rule, "flags119"));
        double f = Num(rule, "frametype"), pr = Num(rule, "proto");
        EXPECT_TRUE(f == 2054 || pr == 17 || pr == 1) << Text(rule);
    }
    EXPECT_EQ(2, Num(js, "counts.logpolicies"));
    EXPECT_EQ(201, Num(Entries(4), "0.id"));
    EXPECT_EQ(100, Num(Entries(4), "0.priority"));
    EXPECT_EQ(123, Num(Entries(4), "0.fields.5.lo"));
    EXPECT_EQ(100, Num(Entries(4), "1.id"));
    EXPECT_EQ(19, Num(Entries(4), "1.fields.12.kind"));

    // Bypass rules: ports 80-81 inbound on all interfaces, UDP 500 outbound on
    // interfaces 2 and 5.
    r = Compile("<fset><SystemSetting name=\"agentPort\" value=\"4118\"/><PacketEngine>"
                "<PacketFilter id=\"7\" frameType=\"2048\" protocol=\"6\" priority=\"4\" filterAction=\"4\" "
                "packetDirection=\"1\"><DestInfo ports=\"80-81\"/></PacketFilter>"
                "<PacketFilter id=\"8\" frameType=\"2048\" protocol=\"17\" priority=\"4\" filterAction=\"4\" "
                "interfaces=\"0x24\"><SourceInfo ports=\"500\"/></PacketFilter>"
                "</PacketEngine></fset>\n");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "note: bypass rule 7 will be handled by micro packet filter as port bypass\n")) << r.err;
    EXPECT_EQ(3, Num(js, "counts.micro"));
    EXPECT_EQ("[[80,81]]", Text(At(Entries(2), "0.tcp")));
    EXPECT_EQ("[[80,81]]", Text(At(Entries(2), "1.tcp"))); // entry 0 OR-ed in
    EXPECT_EQ("[[80,81]]", Text(At(Entries(2), "2.tcp")));
    EXPECT_EQ("[]", Text(At(Entries(3), "0.udp")));
    EXPECT_EQ("[[500,500]]", Text(At(Entries(3), "1.udp")));
    EXPECT_EQ("[[500,500]]", Text(At(Entries(3), "2.udp")));
    EXPECT_EQ(1, Num(js, "micro_index.2"));
    EXPECT_EQ(2, Num(js, "micro_index.5"));
}

} // namespace
