// The packet engine in process: the address, port, MAC and schedule readers, the
// PacketEngine elements and their errors, logging policies, built-in rules and micro
// tables, compiled through the compilation object.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "cfg_driver.h"
#include "cfg_packet.h"
#include "cfg_packet_builtin.h"
#include "kzx_testutil.h"

namespace {

// Holds the outcome of one compilation. status starts at -1, so a parse that never ran can be told
// apart from a parse that returned. err is everything written to the error and output streams.
// comp owns the parser state and the finished configuration. p() and cfg() dereference comp, so
// they are valid only after Compile has set it.
struct Compiled {
    int status = -1;
    std::string err;
    std::unique_ptr<kzx_compilation> comp;
    pinfo &p() { return comp->state(); }
    kzx_config *cfg() { return comp->config(); }
};

// Compiles one document in memory and returns its status, its messages and the compilation object.
// Both the error stream and the output stream go to one memory stream, so the notes and the errors
// land in a single string, in the order they were written. preload_dir is set to a path that is
// not expected to exist.
Compiled Compile(const std::string &doc, bool guest = false)
{
    Compiled c;
    char *errbuf = nullptr;
    size_t errlen = 0;
    // open_memstream allocates errbuf itself. errbuf and errlen are only brought up to date by
    // fflush or fclose, which is why the stream is closed before the text is copied.
    FILE *err = open_memstream(&errbuf, &errlen);
    kzx_compile_options opt;
    opt.err = err;
    opt.out = err;
    opt.guest = guest;
    opt.preload_dir = "/nonexistent";
    c.comp = std::make_unique<kzx_compilation>(opt);
    // BIO_new_mem_buf makes a read-only BIO over doc's bytes, so doc has to outlive the BIO. It
    // does, because the BIO is freed straight after parse.
    BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    // The tests read a status of 0 as success and 1 as failure with at least one error message.
    c.status = c.comp->parse(chain);
    BIO_free(chain);
    (void)fclose(err);
    // The text is copied into err first, and only then is the buffer freed, because open_memstream
    // left that buffer for the caller to free.
    c.err.assign(errbuf, errlen);
    free(errbuf);
    return c;
}

// Every document needs an agent port: without one, compilation fails with "agent port not
// defined". This line is the default settings block for Pe.
const char kAgent[] = "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n";

// A document with the given settings before a PacketEngine holding body.
std::string Pe(const std::string &body, const std::string &settings = kAgent)
{
    // The result has the shape <fset>, then the settings, then <PacketEngine>, then body, with
    // each closing tag on its own line.
    return "<fset>\n" + settings + "<PacketEngine>\n" + body + "\n</PacketEngine>\n</fset>\n";
}

// ---- formatting of the tables a reader filled ----

std::string V4(const uint8_t *b)
{
    // Reads the first four bytes as one native 32-bit value and prints its most significant byte
    // first. memcpy avoids an unaligned read from the byte table.
    uint32_t v;
    memcpy(&v, b, 4);
    char s[32];
    snprintf(s, sizeof s, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
    return s;
}

std::string V6(const uint8_t *b)
{
    char s[INET6_ADDRSTRLEN];
    // inet_ntop returns null when it cannot format the address, and "?" stands in for the text
    // then.
    return inet_ntop(AF_INET6, b, s, sizeof s) ? s : "?";
}

bool AllBytes(const uint8_t *b, size_t n, uint8_t v)
{
    // Returns true for n == 0, so an empty span counts as uniform.
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

// "S a/m" for a single address ('+' when an IPv4 mask has its other 12 bytes set),
// "R a-b" for a range; "S6"/"R6" for IPv6.
std::string Single(const kzx_iprange &r)
{
    // Bit 0 of flags marks an IPv6 entry. addr and mask are 16 bytes each in both families, and
    // IPv4 uses only the first four bytes of each.
    if (r.flags & 1)
        return "S6 " + V6(r.addr) + "/" + V6(r.mask);
    std::string s = "S " + V4(r.addr) + "/" + V4(r.mask);
    // An IPv4 address whose trailing 12 bytes are not zero is marked "?", so stray data shows up
    // in the expected string.
    if (!AllBytes(r.addr + 4, 12, 0))
        s += "?";
    if (AllBytes(r.mask + 4, 12, 0xff))
        s += "+";
    else if (!AllBytes(r.mask + 4, 12, 0))
        s += "?";
    return s;
}

std::string Range(const kzx_iprange &r)
{
    // For a range, the mask field holds the upper bound. So "R a-b" prints addr as a and mask as
    // b.
    if (r.flags & 1)
        return "R6 " + V6(r.addr) + "-" + V6(r.mask);
    return "R " + V4(r.addr) + "-" + V4(r.mask);
}

// Adds ", " before each item except the first, so an empty selector stays the empty string.
void Join(std::string &out, const std::string &item) { out += (out.empty() ? "" : ", ") + item; }

std::string Selector(pinfo &p, const kzx_ipspec &s)
{
    std::string out;
    for (uint32_t i = 0; i < s.single_count; i++)
        Join(out, Single(p.singles[static_cast<int>(s.single_first + i)]));
    for (uint32_t i = 0; i < s.range_count; i++)
        Join(out, Range(p.ranges[static_cast<int>(s.range_first + i)]));
    return out;
}

std::string Ports(pinfo &p, uint32_t first, uint32_t count)
{
    std::string out;
    // Ranges are printed exactly as stored, lo then hi. A reversed item such as "9000-80" shows up
    // as "P 9000-80", not swapped.
    for (uint32_t i = 0; i < count; i++) {
        const kzx_portrange &r = p.ports[static_cast<int>(first + i)];
        Join(out, "P " + std::to_string(r.lo) + "-" + std::to_string(r.hi));
    }
    return out;
}

std::string Macs(pinfo &p, uint32_t first, uint32_t count)
{
    std::string out;
    for (uint32_t i = 0; i < count; i++) {
        const kzx_mac &m = p.macs[static_cast<int>(first + i)];
        std::string s = "M";
        char o[4];
        // At most eight octets are printed, even if noctets claims more. This keeps the read
        // inside the octet array.
        for (int k = 0; k < m.noctets && k < 8; k++) {
            snprintf(o, sizeof o, "%02x", m.octet[k]);
            s += (k ? ":" : " ") + std::string(o);
        }
        // Bytes past noctets must be zero, or "?" is added. For noctets 3 that is the five bytes
        // from octet[3] to octet[7].
        if (!AllBytes(m.octet + m.noctets, static_cast<size_t>(8 - std::min<int>(m.noctets, 8)), 0))
            s += "?";
        Join(out, s);
    }
    return out;
}

std::string Hex(const uint8_t *b, size_t n)
{
    std::string s;
    char h[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(h, sizeof h, "%02x", b[i]);
        s += h;
    }
    return s;
}

// A parser state of its own for direct reader calls; messages are captured.
struct Reader {
    pinfo p;
    char *buf = nullptr;
    size_t len = 0;
    Reader() { p.opt.err = open_memstream(&buf, &len); }
    ~Reader()
    {
        (void)fclose(p.opt.err);
        free(buf);
    }
    std::string Messages()
    {
        (void)fflush(p.opt.err);
        // The fflush above is what makes buf and len current. Without it, messages still held in
        // the FILE buffer would be missing.
        return std::string(buf, len);
    }
};

// Builds the exact text that a direct reader call writes: each message on its own line, each with
// the "0: error: " prefix.
std::string Errors(std::initializer_list<const char *> msgs)
{
    std::string s;
    for (const char *m : msgs)
        s += std::string("0: error: ") + m + "\n";
    return s;
}

class KzxPacket : public ::testing::Test {
protected:
    void SetUp() override { KzxTestRoot(); }
};

// The readers' edge cases: what each stores and says.
TEST_F(KzxPacket, Readers)
{
    // Each case names a reader, its input text, what that reader stored (printed by the helpers
    // above) and the exact messages. A fresh Reader per case means the pools start empty, so the
    // indices begin at 0 and a stray entry would show up in the counts checks.
    enum Kind { IP, PORT, MAC, SCHED };
    struct Case {
        Kind kind;
        std::string text, stored, messages;
    };
    // A full IPv6 mask, as printed for a single address given without a prefix.
    const std::string ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // 24 ones followed by 144 zeros is a 168-hour week with only its first day set. The 21-byte
    // map holds 168 bits.
    const std::string day(24, '1'), rest(144, '0');
    const std::vector<Case> cases = {
        // IPv4: wildcards, prefixes, dotted masks, ranges, lists.
        {IP, "10.1.*.*", "S 10.1.0.0/255.255.0.0", ""},
        {IP, "10.0.0.0/8", "S 10.0.0.0/255.0.0.0+", ""},
        {IP, "10.0.0.0/255.255.0.0", "S 10.0.0.0/255.255.0.0+", ""},
        {IP, "10.0.0.1-10.0.0.9", "R 10.0.0.1-10.0.0.9", ""},
        {IP, "10.0.0.1,10.0.0.2/32", "S 10.0.0.1/255.255.255.255, S 10.0.0.2/255.255.255.255+", ""},
        {IP, "10.0.0.0/0", "S 10.0.0.0/0.0.0.0+", ""},
        {IP, "0x0a.010.0.1", "S 10.8.0.1/255.255.255.255", ""},
        {IP, "", "", ""},
        {IP, "10.0.0.0/33", "S 10.0.0.0/255.255.255.255+", Errors({"invalid cidr > 32"})},
        {IP, "256.1.1.1", "", Errors({"invalid ip - field out of range 1-255"})},
        {IP, "10.1,2.3.4", "", Errors({"invalid ip field seperator"})},
        {IP, "10.x.0.1", "", Errors({"invalid ip field", "invalid ip field seperator"})},
        {IP, "10.0.0.1x", "S 10.0.0.1/255.255.255.255", Errors({"invalid ip format, cidr/mask expected"})},
        {IP, "10.0.0.1,bad,10.0.0.3", "S 10.0.0.1/255.255.255.255",
         Errors({"invalid ip field", "invalid ip field seperator"})},
        // '/' without a mask is no mask at all (it would have been every address).
        {IP, "10.0.0.0/", "", Errors({"invalid ip format, cidr/mask expected"})},
        // IPv6: prefix, range, embedded IPv4, the family per item.
        {IP, "2001:db8::1/64", "S6 2001:db8::1/ffff:ffff:ffff:ffff::", ""},
        {IP, "fe80::1-fe80::9", "R6 fe80::1-fe80::9", ""},
        {IP, "::ffff:10.1.2.3", "S6 ::ffff:10.1.2.3/" + ones, ""},
        {IP, "1:2:3:4:5:6:7:8", "S6 1:2:3:4:5:6:7:8/" + ones, ""},
        {IP, "10.0.0.1,fe80::1", "S 10.0.0.1/255.255.255.255, S6 fe80::1/" + ones, ""},
        {IP, "::/0", "S6 ::/::", ""}, // every address, as IPv4's /0
        {IP, "fe80::1/129", "S6 fe80::1/" + ones, Errors({"invalid cidr > 128"})},
        {IP, ":1::2", "", Errors({"invalid start sequence\n"})},
        {IP, "fe80::1:", "", Errors({"IPv6 input buffer error"})},
        {IP, "1:2:3:4:5:6:7:1.2.3.4", "", Errors({"IPv6 addr error"})},
        {IP, "::1.2.3.256", "", Errors({"IPv6 addr error"})},
        {IP, "1::2:3:4:5:6:7:8", "", Errors({"IPv6 address len error"})},
        // Refused texts are reported, never stored as :: with a full mask.
        {IP, "12345::1", "", Errors({"IPv6 addr error"})},
        {IP, "1::2::3", "", Errors({"IPv6 addr error"})},
        {IP, "1:2:3", "", Errors({"IPv6 addr error"})},
        {IP, "fe80:::1", "", Errors({"IPv6 addr error"})},
        {IP, "fe80::1-10.0.0.9", "", Errors({"IPv6 addr error"})},
        // Ports.
        {PORT, "80,443,8000-8080", "P 80-80, P 443-443, P 8000-8080", ""},
        {PORT, "0x50, 010", "P 80-80, P 8-8", ""},
        {PORT, "9000-80", "P 9000-80", ""},
        {PORT, "", "", ""},
        {PORT, "70000", "P 4464-4464", Errors({"port out of range 0-65535"})},
        {PORT, "80-x", "", Errors({"port out of range 0-65535"})},
        {PORT, "80,", "P 80-80", Errors({"port out of range 0-65535"})},
        {PORT, "80x,90", "P 80-80", Errors({"invalid port/port range format"})},
        {PORT, "80-90x", "P 80-90", Errors({"invalid port/port range format"})},
        // MACs.
        {MAC, "00:11:22", "M 00:11:22", ""},
        {MAC, "00:11:22:33:44:55,AA", "M 00:11:22:33:44:55, M aa", ""},
        {MAC, "00:11:22:33:44:55:66,aa", "M 00:11:22:33:44:55, M aa", Errors({"mac address too long"})},
        {MAC, "100:11", "M 00:11", Errors({"invalid mac address"})},
        {MAC, "00-11,22", "M 00", Errors({"invalid mac seperator"})},
        {MAC, "zz", "M 00", Errors({"invalid mac address", "invalid mac seperator"})},
        // Schedules: the map and the return value.
        {SCHED, std::string(168, '1'), Hex(std::vector<uint8_t>(21, 0xff).data(), 21) + " r0", ""},
        {SCHED, day + rest, "ffffff" + std::string(36, '0') + " r1", ""},
        {SCHED, std::string(167, '0') + "1", std::string(40, '0') + "80 r1", ""},
        {SCHED, std::string(167, '1'), Hex(std::vector<uint8_t>(21, 0xff).data(), 20) + "7f r0",
         Errors({"bitmap attribute too short"})},
        {SCHED, std::string(169, '1'), Hex(std::vector<uint8_t>(21, 0xff).data(), 21) + " r0",
         Errors({"bitmap schedule too long"})},
        {SCHED, "1" + std::string(99, '0') + "2" + std::string(68, '0'), "01" + std::string(40, '0') + " r1",
         Errors({"invalid bit in bitmap"})},
        {SCHED, std::string(168, '0'), std::string(42, '0') + " r0", Errors({"schedule makes filter null"})},
    };
    // Cases run in order, and a failure names the input text through the streamed c.text.
    for (const Case &c : cases) {
        Reader r;
        std::string stored;
        if (c.kind == IP) {
            // Zero-initialised, so an input that stores nothing, such as "", leaves both counts at
            // 0 and Selector prints "".
            kzx_ipspec s {};
            parseIpv4List(&r.p, c.text.c_str(), &s);
            stored = Selector(r.p, s);
            EXPECT_EQ(static_cast<uint32_t>(r.p.singles.n), s.single_count) << c.text;
            EXPECT_EQ(static_cast<uint32_t>(r.p.ranges.n), s.range_count) << c.text;
        } else if (c.kind == PORT) {
            kzx_slice s;
            parsePortList(&r.p, c.text.c_str(), &s);
            stored = Ports(r.p, s.first, s.count);
        } else if (c.kind == MAC) {
            kzx_slice s;
            parseMacList(&r.p, c.text.c_str(), &s);
            stored = Macs(r.p, s.first, s.count);
        } else {
            uint8_t map[21];
            // The map bits are filled lowest bit first. Hour 0 is bit 0 of byte 0, and hour 167 is
            // bit 7 of byte 20, which gives the "80" at the end of one case. The return value is 0
            // for a week that is all ones or all zeros and 1 for a partial week.
            int real = schedattr(&r.p, c.text.c_str(), map);
            stored = Hex(map, 21) + " r" + std::to_string(real);
        }
        EXPECT_EQ(c.stored, stored) << c.text;
        EXPECT_EQ(c.messages, r.Messages()) << c.text;
    }
}

TEST_F(KzxPacket, AddressReadersDirectly)
{
    // All the calls below share one Reader, so its messages are checked once at the end. The only
    // text expected there is the message for the null input.
    Reader r;
    uint8_t a[16], m[16];
    // parseIpv4 returns the position after the fourth field; a range is left to the caller.
    const char *text = "192.168.1.*-x";
    // For "192.168.1.*" the wildcard field is stored as 0 with a mask byte of 0, and the returned
    // pointer is left on the '-' for the caller to handle.
    const char *e = parseIpv4(&r.p, text, a, m);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ('-', *e);
    EXPECT_EQ(0, memcmp(a, "\xc0\xa8\x01\x00", 4));
    EXPECT_EQ(0, memcmp(m, "\xff\xff\xff\x00", 4));
    // A null text gives a null result and writes "invalid argument - null pointer".
    EXPECT_EQ(nullptr, parseIpv4(&r.p, nullptr, a, m));
    // parseIpv6 stops at '-' without touching the mask.
    memset(m, 0x5a, 16);
    e = parseIpv6(&r.p, "fe80::1-fe80::2", a, m);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ('-', *e);
    EXPECT_TRUE(AllBytes(m, 16, 0x5a));
    // parseIp chooses by the item, not the rest of the list.
    bool v6 = true;
    e = parseIp(&r.p, "10.0.0.1,fe80::1", a, m, &v6);
    EXPECT_FALSE(v6);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(',', *e);
    // Here the first item is IPv6, so v6 comes back true even though a later item is IPv4.
    e = parseIp(&r.p, "fe80::1,10.0.0.1", a, m, &v6);
    EXPECT_TRUE(v6);
    EXPECT_EQ(Errors({"invalid argument - null pointer"}), r.Messages());
}

// Addresses of SourceInfo and DestInfo from ip, ipMask, ipFrom, ipTo and ipListId.
TEST_F(KzxPacket, EmbeddedAddressSelectors)
{
    // attrs goes into the SourceInfo of filter 77. stored is its printed source selector on
    // success. message is the error expected when compilation fails.
    struct Case {
        std::string attrs, stored, message;
    };
    const std::string ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // The wildcard cases confirm that an omitted ipMask does not force 255.255.255.255. The
    // ipListId case reuses the pools of IpList 2. The error cases mix ip with ipFrom or ipTo, or
    // with an ipMask on a range.
    const std::vector<Case> cases = {
        {"ip=\"10.0.0.1\"", "S 10.0.0.1/255.255.255.255+", ""},
        {"ip=\"10.0.0.0\" ipMask=\"255.255.255.0\"", "S 10.0.0.0/255.255.255.0+", ""},
        {"ip=\"10.0.0.0\" ipMask=\"24\"", "S 10.0.0.0/255.255.255.0+", ""},
        {"ip=\"fe80::1\"", "S6 fe80::1/" + ones, ""},
        {"ip=\"fe80::\" ipMask=\"64\"", "S6 fe80::/ffff:ffff:ffff:ffff::", ""},
        // A wildcard keeps its own mask when no ipMask is given (the default mask
        // 255.255.255.255 would make it one address).
        {"ip=\"10.1.*.*\"", "S 10.1.0.0/255.255.0.0", ""},
        {"ip=\"10.9.*.*\"", "S 10.9.0.0/255.255.0.0", ""},
        {"ip=\"10.9.9.*\"", "S 10.9.9.0/255.255.255.0", ""},
        {"ipFrom=\"10.0.0.1\" ipTo=\"10.0.0.5\"", "R 10.0.0.1-10.0.0.5", ""},
        {"ipListId=\"2\"", "S 10.9.9.0/255.255.255.0+, R 10.8.0.1-10.8.0.2", ""},
        {"ipMask=\"255.0.0.0\"", "", ""},
        {"ipFrom=\"10.0.0.1\"", "S 0.0.0.0/255.255.255.255", "missing ipTo or ipFrom"},
        {"ip=\"10.0.0.1\" ipFrom=\"10.0.0.1\" ipTo=\"10.0.0.2\"", "", "multiple ip definitions"},
        {"ipFrom=\"10.0.0.1\" ipTo=\"10.0.0.2\" ipMask=\"8\"", "", "multiple ip definitions"},
        {"ipListId=\"9\"", "", "ip list id not previously defined"},
    };
    for (const Case &k : cases) {
        // Every document also defines IpList 2, so the ipListId="2" case resolves and ipListId="9"
        // does not.
        Compiled c = Compile(Pe("<IpList id=\"2\" items=\"10.9.9.0/24,10.8.0.1-10.8.0.2\"/>\n"
                                "<PacketFilter id=\"77\">\n<SourceInfo " +
                                k.attrs + "/>\n</PacketFilter>"));
        pinfo &p = c.p();
        const kzx_pfrule *rule = nullptr;
        // The rule is found by id in the parser's rule array, not the compiled slice. The built-in
        // rules are added only to the compiled slice.
        for (int i = 0; i < p.pfrules.n; i++)
            if (p.pfrules[i].id == 77)
                rule = &p.pfrules[i];
        // Even a document that fails still keeps filter 77 in the parser state, so the lookup
        // comes before the status is checked.
        ASSERT_NE(nullptr, rule) << k.attrs;
        if (k.message.empty()) {
            EXPECT_EQ(0, c.status) << k.attrs << c.err;
            EXPECT_EQ(k.stored, Selector(p, rule->src.ip)) << k.attrs;
        } else {
            EXPECT_EQ(1, c.status) << k.attrs;
            // Only the message is checked on failure, because the selector left behind then is not
            // defined by these cases.
            EXPECT_TRUE(Has(c.err, "error: " + k.message + "\n")) << k.attrs << c.err;
        }
    }
}

// The lists, schedules and rule children: their errors, and what is kept.
TEST_F(KzxPacket, ElementErrors)
{
    // Each body is compiled alone inside a PacketEngine with the default agent port. The message
    // must appear with its ": error: " prefix, and the status must be 1.
    struct Case {
        std::string body, message;
    };
    // A schedule with only the first 24 hours set: a partial week that can be resolved.
    const std::string day = std::string(24, '1') + std::string(144, '0');
    const std::vector<Case> cases = {
        {"<MacList items=\"00:11\"/>", "missing id attribute"},
        {"<MacList/>", "missing items attribute"},
        {"<IpList id=\"1\"/>", "missing items attribute"},
        {"<PortList id=\"1\"/>", "missing items attribute"},
        {"<Schedule id=\"1\" hourOfWeek=\"" + day + "\" colour=\"x\"/>", "unrecognised schedule attribute"},
        {"<Schedule hourOfWeek=\"" + day + "\"/>", "missing id attribute"},
        {"<PacketFilter interfaces=\"0\"/>", "filter defined for 0 interfaces"},
        {"<PacketFilter filterAction=\"6\"/>", "invalid packet filter action"},
        {"<PacketFilter><Flags colour=\"1\"/></PacketFilter>", "unrecognised attribute"},
        {"<PacketFilter><SourceInfo colour=\"1\"/></PacketFilter>", "unrecognised attribute"},
        {"<PacketFilter><DestInfo macListId=\"3\"/></PacketFilter>", "mac list id not previously defined"},
        {"<PacketFilter><DestInfo portListId=\"3\"/></PacketFilter>", "port list id not previously defined"},
        {"<PacketFilter scheduleId=\"3\"/>", "schedule list id not previously defined"},
        {"<PacketFilter context=\"none\"/>", "undefined context none\n"},
        {"<PacketFilter ruleContextId=\"12\"/>", "undefined context 12\n"},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Pe(k.body));
        EXPECT_EQ(1, c.status) << k.body;
        EXPECT_TRUE(Has(c.err, ": error: " + k.message + "\n")) << k.body << "\n" << c.err;
    }

    // Unknown children are ignored; a repeated list id keeps its first list; a schedule
    // without id is kept all the same; schedule index 0 is never given out.
    Compiled c = Compile(Pe("<Bogus/><PortList id=\"3\" items=\"80\"/><PortList id=\"3\" items=\"90\"/>\n"
                            "<Schedule id=\"5\" hourOfWeek=\"" +
                            day +
                            "\"/>\n<PacketFilter id=\"9\" scheduleId=\"5\"><Bogus/><DestInfo portListId=\"3\"/>"
                            "</PacketFilter>"));
    ASSERT_EQ(0, c.status) << c.err;
    pinfo &p = c.p();
    // Two entries although one Schedule is defined, because index 0 is reserved. The first defined
    // schedule lands at index 1, which is also the value the rule stores.
    EXPECT_EQ(2, p.schedules.n);
    // The first three bytes are the 24 set hours of the first day.
    EXPECT_EQ(0, memcmp(p.schedules[1].map, "\xff\xff\xff", 3));
    const kzx_pfrule *rule = nullptr;
    for (int i = 0; i < p.pfrules.n; i++)
        if (p.pfrules[i].id == 9)
            rule = &p.pfrules[i];
    ASSERT_NE(nullptr, rule);
    EXPECT_EQ(1u, rule->schedule);
    // Port 80 shows that the first PortList with id 3 won over the later one with port 90.
    EXPECT_EQ("P 80-80", Ports(p, rule->dst.port_first, rule->dst.port_count));
}

// ---- logging policies ----

const kzx_logpolicy *PolicyById(Compiled &c, unsigned id)
{
    // Linear search of the compiled configuration's policies. It returns nullptr when no policy
    // has the id, and several callers dereference the result without checking.
    for (uint32_t i = 0; i < c.cfg()->nlogpolicies; i++)
        if (c.cfg()->logpolicies[i].id == id)
            return &c.cfg()->logpolicies[i];
    return nullptr;
}

std::string Kinds(const kzx_logpolicy &lp)
{
    std::string s;
    // Stops at 20 entries, the size of a policy's field array, even if nfields is larger.
    for (uint32_t i = 0; i < lp.nfields && i < 20; i++)
        s += (i ? "," : "") + std::to_string(lp.fields[i].kind);
    return s;
}

std::string Policy(const std::string &attrs, const std::string &fields)
{
    // Every policy is given id 7 and priority 50, so PolicyById(c, 7) finds it and priority can be
    // checked.
    return "<LoggingPolicy id=\"7\" priority=\"50\" " + attrs + ">\n" + fields + "\n</LoggingPolicy>";
}

TEST_F(KzxPacket, LoggingPolicyFieldsAndClosings)
{
    // memory 960 is 20 units; the frame field, ranks and the closing kinds.
    Compiled c = Compile(Pe(Policy("memory=\"960\" pdu=\"9\" syslog=\"false\" protocol=\"6\" frameType=\"2048\"",
                                   "<Field rank=\"0\" name=\"Status\" from=\"10\" to=\"20\"/>\n"
                                   "<Field name=\"DestPort\" from=\"1000\"/>\n"
                                   "<Field name=\"Action\" value=\"*\"/>\n"
                                   "<Field name=\"FilterID\" value=\"0x10\"/>\n"
                                   "<Field name=\"Note\" ignore=\"true\" value=\"1\"/>\n"
                                   "<Field name=\"DestMAC\" value=\"00:11:22\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    const kzx_logpolicy *lp = PolicyById(c, 7);
    ASSERT_NE(nullptr, lp);
    EXPECT_EQ(50, lp->priority);
    // 960 divided by 48 per unit gives 20. 959 is refused as too low.
    EXPECT_EQ(20u, lp->memory);
    EXPECT_EQ(9u, lp->pdu);
    EXPECT_EQ(1, lp->flags); // PDU given, system log off
    EXPECT_EQ("1,6,11,4,5,13,18,19", Kinds(*lp));
    EXPECT_EQ(6, lp->fields[0].u.frame.proto);
    EXPECT_EQ(0xc0, lp->fields[0].u.frame.flags);
    EXPECT_EQ(htons(2048), lp->fields[0].u.frame.frametype); // network byte order, as written
    EXPECT_EQ(10u, lp->fields[1].u.range.lo);
    EXPECT_EQ(20u, lp->fields[1].u.range.hi);
    // DestPort with only from becomes a port range open to the top, 1000..65535, stored in the
    // shared port pool.
    EXPECT_EQ("P 1000-65535", Ports(c.p(), lp->fields[2].u.slice.first, lp->fields[2].u.slice.count));
    EXPECT_EQ(0u, lp->fields[3].u.range.lo);
    EXPECT_EQ(0xffffffffu, lp->fields[3].u.range.hi);
    EXPECT_EQ(16u, lp->fields[4].u.range.lo);
    EXPECT_EQ(16u, lp->fields[4].u.range.hi);
    EXPECT_EQ("M 00:11:22", Macs(c.p(), lp->fields[5].u.slice.first, lp->fields[5].u.slice.count));
    // The closing entry of kind 18 holds the range 0..1.
    EXPECT_EQ(0u, lp->fields[6].u.range.lo);
    EXPECT_EQ(1u, lp->fields[6].u.range.hi);

    // ICMP gets only kind 19; ignore and bypass policies get neither; memory not given
    // stays all ones.
    struct Close {
        std::string attrs, kinds;
    };
    // c is reassigned each time, so the earlier compilation is released before the next one is
    // checked.
    for (const Close &k : std::vector<Close> {{"protocol=\"1\"", "1,6,19"},
                                              {"protocol=\"17\"", "1,6,18,19"},
                                              {"ignore=\"1\"", "1,6"},
                                              {"bypass=\"true\"", "1,6"},
                                              {"ignore=\"false\"", "1,6,18,19"}}) {
        c = Compile(Pe(Policy(k.attrs, "<Field name=\"Status\" value=\"3\"/>")));
        ASSERT_EQ(0, c.status) << k.attrs << c.err;
        EXPECT_EQ(k.kinds, Kinds(*PolicyById(c, 7))) << k.attrs;
        EXPECT_EQ(0xffffffffu, PolicyById(c, 7)->memory);
    }

    // A range field of an address kind keeps its first range record at +14.
    c = Compile(Pe("<IpList id=\"1\" items=\"10.0.0.1-10.0.0.2,10.1.0.1-10.1.0.2\"/>\n" +
                   Policy("", "<Field name=\"SourceIP\" from=\"10.2.0.1\" to=\"10.2.0.9\"/>\n"
                              "<Field name=\"DestIP\" value=\"10.3.0.0\" mask=\"16\"/>\n"
                              "<Field name=\"DestIP\" listId=\"1\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    lp = PolicyById(c, 7);
    EXPECT_EQ("1,10,9,9,18,19", Kinds(*lp));
    EXPECT_EQ(2, lp->fields[1].u.addr.range_first);
    EXPECT_EQ(1, lp->fields[1].u.addr.range_count);
    EXPECT_EQ(0, lp->fields[1].u.addr.single_count);
    EXPECT_EQ("R 10.2.0.1-10.2.0.9", Range(c.p().ranges[lp->fields[1].u.addr.range_first]));
    EXPECT_EQ(0, lp->fields[2].u.addr.single_first);
    EXPECT_EQ(1, lp->fields[2].u.addr.single_count);
    EXPECT_EQ("S 10.3.0.0/255.255.0.0+", Single(c.p().singles[0]));
    EXPECT_EQ(0, lp->fields[3].u.addr.range_first);
    EXPECT_EQ(2, lp->fields[3].u.addr.range_count);
}

TEST_F(KzxPacket, LoggingPolicyErrors)
{
    struct Case {
        std::string attrs, fields, message;
    };
    // Each case changes either the policy attributes or its fields. It must fail with the message
    // shown. Note that from and value together, and listId and mask together, both count as
    // "multiple values".
    const std::vector<Case> cases = {
        {"memory=\"959\"", "", "memory is set too low"},
        {"protocol=\"256\"", "", "invalid protocol"},
        {"frameType=\"65536\"", "", "invalid frametype"},
        {"colour=\"red\"", "", "unrecognised attribute"},
        {"", "<Field rank=\"0\" name=\"Status\"/><Field rank=\"2\" name=\"Action\"/>", "Missing field of rank 2"},
        {"", "<Field name=\"Status\" from=\"10\" to=\"5\"/>", "5 is smaller then 10"},
        {"", "<Column name=\"Status\"/>", "unknown log policy element"},
        {"", "<Field name=\"Colour\"/>", "unknown log policy field name"},
        {"", "<Field value=\"1\"/>", "Missing log policy field"},
        {"", "<Field/>", "Missing log policy field"},
        {"", "<Field name=\"Status\" colour=\"1\"/>", "unrecognised attribute"},
        {"", "<Field name=\"Status\" from=\"1\" value=\"2\"/>", "multiple values"},
        {"", "<Field name=\"DestIP\" listId=\"1\" mask=\"8\"/>", "multiple values"},
        {"", "<Field name=\"Status\" mask=\"1\"/>", "unrecognised attribute"},
        {"", "<Field name=\"DestMAC\" from=\"1\"/>", "unrecognised attribute"},
        {"", "<Field name=\"DestPort\" mask=\"1\"/>", "unrecognised attribute"},
        {"", "<Field name=\"Interface\" listId=\"4\"/>", "mac list id not previously defined"},
        {"", "<Field name=\"SourcePort\" listId=\"4\"/>", "port list id not previously defined"},
        {"", "<Field name=\"SourceIP\" listId=\"4\"/>", "ip list id not previously defined"},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Pe(Policy(k.attrs, k.fields)));
        EXPECT_EQ(1, c.status) << k.attrs << k.fields;
        EXPECT_TRUE(Has(c.err, ": error: " + k.message + "\n")) << k.attrs << k.fields << "\n" << c.err;
    }
    // Exactly one message for the missing rank, and the mismatch is not stored.
    Compiled c = Compile(Pe(Policy("", "<Field rank=\"0\" name=\"Status\"/><Field rank=\"2\" name=\"Action\"/>")));
    EXPECT_EQ(std::string::npos, c.err.find("Missing field of rank 1"));
    c = Compile(Pe(Policy("", "<Field name=\"Status\" from=\"1\" value=\"2\"/>")));
    // The field that had both from and value is not stored. Only the frame field and the two
    // closing kinds remain, and they are read here from the parser state.
    EXPECT_EQ("1,18,19", Kinds(c.p().logpolicies[0]));
}

// Ranks select entries 1 to 19; anything else ends the run at once, never wrapping
// onto the frame field.
TEST_F(KzxPacket, LoggingPolicyRanks)
{
    // Rank r selects entry r + 1, so rank 0 is entry 1, which holds Status (kind 6).
    Compiled c = Compile(Pe(Policy("", "<Field rank=\"0\" name=\"Status\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(6, c.cfg()->logpolicies[0].fields[1].kind);
    std::string eighteen;
    for (int i = 0; i < 18; i++)
        eighteen += "<Field name=\"Action\"/>";
    // The 18 Action fields fill entries 1 to 18, and rank 18 places Status in entry 19. ignore
    // adds no closing kinds, so exactly 20 entries are used.
    c = Compile(Pe(Policy("ignore=\"1\"", eighteen + "<Field rank=\"18\" name=\"Status\" value=\"4\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(20u, c.cfg()->logpolicies[0].nfields);
    EXPECT_EQ(6, c.cfg()->logpolicies[0].fields[19].kind);
    // 19 would select entry 20, past the array. The negative and huge texts must also fail, and
    // must not wrap to a small rank such as 0, which selects entry 1.
    for (const char *rank : {"19", "-1", "4294967295", "18446744073709551615", "99999999999999999999999"}) {
        c = Compile(Pe(Policy("", std::string("<Field rank=\"") + rank + "\" name=\"Status\"/>\n<bogus/>")));
        EXPECT_EQ(1, c.status) << rank;
        EXPECT_TRUE(Has(c.err, ": error: invalid rank\n")) << rank << c.err;
        EXPECT_FALSE(Has(c.err, "errors during parsing")) << rank << c.err; // ended at once
        EXPECT_FALSE(Has(c.err, "unknown log policy element")) << rank << c.err;
        ASSERT_EQ(1, c.p().logpolicies.n);
        EXPECT_EQ(1, c.p().logpolicies[0].fields[0].kind) << rank; // the frame field is untouched
        EXPECT_EQ(1u, c.p().logpolicies[0].nfields) << rank;
    }
    // Appending past entry 19 (no rank) ends the run the same way.
    std::string nineteen;
    // The 19 Status fields fill entries 1 to 19, so the Action field has no entry left.
    for (int i = 0; i < 19; i++)
        nineteen += "<Field name=\"Status\"/>";
    c = Compile(Pe(Policy("ignore=\"1\"", nineteen + "<Field name=\"Action\"/>")));
    EXPECT_EQ(1, c.status);
    EXPECT_TRUE(Has(c.err, ": error: invalid rank\n")) << c.err;
}

// 20 entries hold the frame field, the document's fields and the closing kinds; a
// policy without room gets a counted error instead of entries past its end.
TEST_F(KzxPacket, LoggingPolicyFieldLimit)
{
    // Builds n Status fields with distinct values 0..n-1.
    auto fields = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "<Field name=\"Status\" value=\"" + std::to_string(i) + "\"/>";
        return s;
    };
    struct Case {
        std::string attrs;
        int nfields;
        bool ok;
        unsigned used;
    };
    // Entries needed = 1 frame field + the document's fields + the closing kinds (2 with no
    // protocol, 1 for ICMP, 0 for ignore or bypass). With no protocol, 17 fields give 1 + 17 + 2 =
    // 20 and fit. 18 fields would need 21, so the policy stops at 19 entries and adds no closing
    // kinds. For ICMP, 19 fields need 21, so entries 0 to 19 are used and the error is reported.
    for (const Case &k : std::vector<Case> {{"", 17, true, 20},
                                            {"", 18, false, 19},
                                            {"protocol=\"1\"", 18, true, 20},
                                            {"protocol=\"1\"", 19, false, 20},
                                            {"ignore=\"1\"", 19, true, 20},
                                            {"bypass=\"1\"", 19, true, 20}}) {
        Compiled c = Compile(Pe(Policy(k.attrs, fields(k.nfields))));
        std::string what = k.attrs + " " + std::to_string(k.nfields);
        EXPECT_EQ(k.ok ? 0 : 1, c.status) << what << c.err;
        EXPECT_EQ(!k.ok, Has(c.err, ": error: MAX FIELD LIMIT\n")) << what << c.err;
        const kzx_logpolicy &lp = c.p().logpolicies[0];
        EXPECT_EQ(k.used, lp.nfields) << what;
        // reserved2 comes right after the entry array in the policy, so it stays zero only if
        // nothing was written past entry 19.
        EXPECT_EQ(0u, lp.reserved2) << what; // nothing written past the 20 entries
    }
}

std::string Ids(Compiled &c)
{
    // The policy ids in the order of the compiled configuration, which is sorted.
    std::string s;
    for (uint32_t i = 0; i < c.cfg()->nlogpolicies; i++)
        s += (i ? "," : "") + std::to_string(c.cfg()->logpolicies[i].id);
    return s;
}

TEST_F(KzxPacket, PresetAndIgnorePolicies)
{
    // The settings always keep the agent port, so the only errors possible come from the log
    // settings.
    auto settings = [](const std::string &more) { return std::string(kAgent) + more; };
    auto set = [](const char *n, const char *v) {
        return std::string("<SystemSetting name=\"") + n + "\" value=\"" + v + "\"/>\n";
    };
    struct Case {
        std::string settings, ids;
        std::vector<std::string> notes;
    };
    // Preset N has id 100 + N, and ignore policy k has id 200 + k. A logRules of 0 adds no preset,
    // and then ignoreStatus1 adds no ignore policy either. For logRules 128, preset 7 is noted but
    // no policy is added to the list.
    const std::vector<Case> cases = {
        // Sorted by priority, highest first: presets 126, 117, 116 (10) before 106 (7) ...
        {set("networkDriverGlobalDetectOnlyMode", "true") + set("logRules", "-1"),
         "116,117,126,106,105,104,103,102,101,100",
         {"adding preset log policy 0", "adding preset log policy 16", "adding preset log policy 26"}},
        {set("logRules", "0xffffffff"), "106,105,104,103,102,101,100", {"adding preset log policy 6"}},
        {set("ignoreStatus1", "123") + set("logRules", "0"), "", {}},
        {set("ignoreStatus1", "123") + set("logRules", "1"),
         "201,100",
         {"adding preset log policy 0", "adding log ignore policy 1: code=123"}},
        {set("logRules", "128"), "", {"adding preset log policy 7"}},
        {set("logRules", "0x10000000"), "128", {"adding preset log policy 28"}},
    };
    for (const Case &k : cases) {
        // The PacketEngine body is empty, so only the settings decide which policies exist.
        Compiled c = Compile(Pe("", settings(k.settings)));
        ASSERT_EQ(0, c.status) << k.settings << c.err;
        EXPECT_EQ(k.ids, Ids(c)) << k.settings;
        for (const std::string &n : k.notes)
            EXPECT_TRUE(Has(c.err, ": note: " + n + "\n")) << n << "\n" << c.err;
    }

    // The records: ignore policy 201 for status 123; preset 0 (all directions), 1 (ICMP
    // inbound), 5 (TCP outbound); 21's status range is taken unsigned.
    Compiled c = Compile(
        Pe("", settings(set("logRules", "0x200023") + set("ignoreStatus1", "123") + set("ignoreStatus2", "7"))));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("201,202,121,105,101,100", Ids(c));
    const kzx_logpolicy *ig = PolicyById(c, 201);
    EXPECT_EQ(100, ig->priority);
    EXPECT_EQ(7, ig->flags); // PDU, syslog, ignore
    // An ignore policy has ten entries, with the status range in entry 5 and no closing kinds.
    EXPECT_EQ("1,2,3,4,5,6,7,8,14,13", Kinds(*ig));
    EXPECT_EQ(123u, ig->fields[5].u.range.lo);
    EXPECT_EQ(123u, ig->fields[5].u.range.hi);
    EXPECT_EQ(0xffffffffu, ig->memory);
    const kzx_logpolicy *p0 = PolicyById(c, 100);
    EXPECT_EQ("1,2,3,4,5,6,7,8,14,13,16,18,19", Kinds(*p0));
    EXPECT_EQ(3, p0->flags);
    EXPECT_EQ(0x1f, p0->fields[0].u.frame.flags); // no protocol: bits 5 to 7 cleared
    EXPECT_EQ(0u, p0->fields[1].u.slice.count);   // no interface
    EXPECT_EQ(0u, p0->fields[2].u.range.lo);      // direction: any
    EXPECT_EQ(0xffffffffu, p0->fields[2].u.range.hi);
    EXPECT_EQ(~0ull, p0->fields[10].u.range64.hi);
    const kzx_logpolicy *p1 = PolicyById(c, 101);
    EXPECT_EQ("1,2,3,4,5,6,7,8,13,9,14,10,16,19", Kinds(*p1));
    EXPECT_EQ(2048, p1->fields[0].u.frame.frametype); // host byte order, as written
    EXPECT_EQ(1, p1->fields[0].u.frame.proto);
    EXPECT_EQ(0xdf, p1->fields[0].u.frame.flags);
    EXPECT_EQ(0u, p1->fields[2].u.range.lo);
    EXPECT_EQ(1u, p1->fields[2].u.range.hi);
    const kzx_logpolicy *p5 = PolicyById(c, 105);
    EXPECT_EQ("1,2,3,4,5,6,7,8,14,10,13,12,9,11,16,18,19", Kinds(*p5));
    EXPECT_EQ(2u, p5->fields[2].u.range.lo);
    EXPECT_EQ(3u, p5->fields[2].u.range.hi);
    // For entries 8 to 13 of preset 5, the 16 bytes that follow each entry's first 8 bytes are all
    // zero.
    for (int i = 8; i < 14; i++)
        EXPECT_TRUE(AllBytes(reinterpret_cast<const uint8_t *>(&p5->fields[i]) + 8, 16, 0)) << i;
    const kzx_logpolicy *p21 = PolicyById(c, 121);
    // The status range is stored as unsigned 32-bit. -207 becomes 4294967089 and -200 becomes
    // 4294967096, so lo stays below hi.
    EXPECT_EQ(static_cast<uint32_t>(-207), p21->fields[5].u.range.lo);
    EXPECT_EQ(static_cast<uint32_t>(-200), p21->fields[5].u.range.hi);
    EXPECT_EQ("1,2,3,4,5,6,7,8,14,13", Kinds(*p21));
    // Options 28: packet size and both time stamps.
    c = Compile(Pe("", settings(set("logRules", "0x400"))));
    EXPECT_EQ("1,2,3,4,5,6,7,8,13,9,14,11,10,12,15,16,17,18,19", Kinds(*PolicyById(c, 110)));
}

// Equal priorities keep document order, whatever the sort routine.
TEST_F(KzxPacket, SortsAreStable)
{
    // Policy i and filter i both get priority i % 3. Filters alternate filterAction 3 (odd i) and
    // 2 (even i). With 40 of each, many entries share a priority, so any loss of document order
    // would show.
    std::string body;
    for (int i = 1; i <= 40; i++)
        body += "<LoggingPolicy id=\"" + std::to_string(i) + "\" priority=\"" + std::to_string(i % 3) +
                "\" ignore=\"1\"/>\n<PacketFilter id=\"" + std::to_string(i) + "\" priority=\"" +
                std::to_string(i % 3) + "\" filterAction=\"" + std::to_string(2 + i % 2) + "\"/>\n";
    Compiled c = Compile(Pe(body));
    ASSERT_EQ(0, c.status) << c.err;
    std::string want, got;
    // Expected policy order: priority 2 first (ids 2, 5, 8, ..., 38), then 1, then 0, with
    // document order kept inside each group.
    for (int prio : {2, 1, 0})
        for (int i = 1; i <= 40; i++)
            if (i % 3 == prio)
                want += std::to_string(i) + ",";
    for (uint32_t i = 0; i < c.cfg()->nlogpolicies; i++)
        got += std::to_string(c.cfg()->logpolicies[i].id) + ",";
    EXPECT_EQ(want, got);
    // Rules: priority, then action (filterAction 3 is action 2, filterAction 2 action 1).
    const kzx_netslice &rs = c.cfg()->netcfg->entry[KZX_NET_PFRULES];
    // The compiled rules are read as a raw array of kzx_pfrule from the KZX_NET_PFRULES slice,
    // with count entries.
    const auto *rules = static_cast<const kzx_pfrule *>(rs.ptr);
    want.clear();
    got.clear();
    // Within one priority, action 2 (odd ids) comes before action 1 (even ids). For priority 2
    // that gives 5, 11, 17, ... and then 2, 8, 14, ....
    for (int prio : {2, 1, 0})
        for (int action : {2, 1})
            for (int i = 1; i <= 40; i++)
                if (i % 3 == prio && (i % 2 ? 2 : 1) == action)
                    want += std::to_string(i) + ",";
    for (uint32_t i = 0; i < rs.count; i++)
        if (!(rules[i].flags119 & 0x10))
            got += std::to_string(rules[i].id) + ",";
    EXPECT_EQ(want, got);
}

// ---- built-in rules ----

struct Builtins {
    // rules lists the built-in rules in compiled order. The counters split them by service.
    std::vector<const kzx_pfrule *> rules;
    int agent = 0, manager = 0, arp = 0, dns = 0, dhcp = 0, icmp = 0;
};

// Collects every compiled rule with bit 0x10 of flags119 set, and checks the fields that all
// built-ins share: type 1, action 2, priority 4 and every interface. Each rule is then sorted into
// a service. ARP is matched by frame type 2054, ICMP by protocol 1, DNS as UDP with port 53 on
// either side, and DHCP as any other UDP. TCP with port 4120 on either side counts as manager, and
// all else counts as agent.
Builtins Added(Compiled &c)
{
    Builtins b;
    const kzx_netslice &rs = c.cfg()->netcfg->entry[KZX_NET_PFRULES];
    const auto *rules = static_cast<const kzx_pfrule *>(rs.ptr);
    pinfo &p = c.p();
    // The low end of an endpoint's first port range, or 0 when it has no ports.
    auto port = [&](const kzx_endpoint &e) { return e.port_count ? p.ports[static_cast<int>(e.port_first)].lo : 0; };
    for (uint32_t i = 0; i < rs.count; i++) {
        const kzx_pfrule &r = rules[i];
        if (!(r.flags119 & 0x10))
            continue;
        b.rules.push_back(&r);
        EXPECT_EQ(1u, r.type);
        EXPECT_EQ(2u, r.action);
        EXPECT_EQ(4, r.priority);
        EXPECT_EQ(0xffffffffu, r.ifmask);
        if (r.frametype == 2054)
            b.arp++;
        else if (r.proto == 1)
            b.icmp++;
        else if (r.proto == 17 && (port(r.dst) == 53 || port(r.src) == 53))
            b.dns++;
        else if (r.proto == 17)
            b.dhcp++;
        else if (port(r.dst) == 4120 || port(r.src) == 4120)
            b.manager++;
        else
            b.agent++;
    }
    return b;
}

// An inbound TCP rule to port 7001 that lets traffic through at priority 4. Together with
// agentPort 7001 it already covers the agent port.
const char kInbound7001[] = "<PacketFilter id=\"1\" protocol=\"6\" filterAction=\"4\" priority=\"4\" "
                            "packetDirection=\"1\">"
                            "<DestInfo ports=\"7001\"/></PacketFilter>";

TEST_F(KzxPacket, AgentPortCoverage)
{
    const std::string agent7001 = "<SystemSetting name=\"agentPort\" value=\"7001\"/>\n";
    struct Case {
        std::string name, settings, body;
        int agent;
    };
    // agent is the number of built-in agent rules expected: 0 when a document rule covers the
    // port, and 2 (one pair) per uncovered port otherwise. The cases that give 2 each break one
    // condition: direction, protocol, action, priority, negation, or a range whose low end is not
    // the port.
    const std::vector<Case> cases = {
        {"TCP to 7001 inbound", agent7001, kInbound7001, 0},
        // The document is the manager's own policy: a rule limited to one source still counts.
        {"limited to one source", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"3\" priority=\"4\" packetDirection=\"1\">"
         "<SourceInfo ip=\"192.0.2.7\"/><DestInfo ports=\"7001\"/></PacketFilter>",
         0},
        {"UDP or TCP", agent7001,
         "<PacketFilter protocol=\"0x0611\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "ports=\"7001\"/>"
         "</PacketFilter>",
         0},
        {"negated ports, none listed", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "portNot=\"1\"/>"
         "</PacketFilter>",
         0},
        {"from a port list", agent7001,
         "<PortList id=\"5\" items=\"22,7001\"/><PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\" "
         "packetDirection=\"1\"><DestInfo portListId=\"5\"/></PacketFilter>",
         0},
        {"range starting at the port", "<SystemSetting name=\"agentPort\" value=\"4500\"/>",
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "ports=\"4500-5000\"/>"
         "</PacketFilter>",
         0},
        // Only the low end of a range counts.
        {"range around the port", "<SystemSetting name=\"agentPort\" value=\"4500\"/>",
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "ports=\"4000-5000\"/>"
         "</PacketFilter>",
         2},
        {"outbound", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\"><DestInfo ports=\"7001\"/></PacketFilter>", 2},
        {"UDP", agent7001,
         "<PacketFilter protocol=\"17\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "ports=\"7001\"/>"
         "</PacketFilter>",
         2},
        {"protocol negated", agent7001,
         "<PacketFilter protocol=\"6\" protocolNot=\"1\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\">"
         "<DestInfo ports=\"7001\"/></PacketFilter>",
         2},
        {"a deny rule", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"2\" priority=\"4\" packetDirection=\"1\">"
         "<DestInfo ports=\"7001\"/></PacketFilter>",
         2},
        {"priority 3", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"3\" packetDirection=\"1\">"
         "<DestInfo ports=\"7001\"/></PacketFilter>",
         2},
        {"the port negated", agent7001,
         "<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo "
         "ports=\"7001\" "
         "portNot=\"1\"/></PacketFilter>",
         2},
        {"two agent ports, four rules", "<SystemSetting name=\"agentPort\" value=\"4118, 4119\"/>",
         "<PacketFilter id=\"3\" protocol=\"17\"/>", 4},
    };
    // Every case must compile without errors, so only the count of agent rules differs.
    for (const Case &k : cases) {
        Compiled c = Compile(Pe(k.body, k.settings));
        ASSERT_EQ(0, c.status) << k.name << c.err;
        EXPECT_EQ(k.agent, Added(c).agent) << k.name;
    }

    // The agent pairs: inbound TCP to the port with any flags, then the reverse copy.
    Compiled c =
        Compile(Pe("<PacketFilter protocol=\"17\"/>", "<SystemSetting name=\"agentPort\" value=\"4118,0x1017\"/>"
                                                      "<SystemSetting name=\"managerPort\" value=\"4120\"/>"));
    ASSERT_EQ(0, c.status) << c.err;
    Builtins b = Added(c);
    ASSERT_EQ(4, b.agent);
    pinfo &p = c.p();
    const uint16_t want[] = {4118, 4118, 4119, 4119};
    // Even indices are forward rules, with the port on the destination. Odd indices are their
    // reverse copies, with the port on the source. The other side has no ports in both cases.
    for (int i = 0; i < 4; i++) {
        const kzx_pfrule &r = *b.rules[static_cast<size_t>(i)];
        bool fwd = i % 2 == 0;
        EXPECT_EQ(2048, r.frametype);
        EXPECT_EQ(6, r.proto);
        EXPECT_EQ(fwd ? 0xa2 : 0x82, r.flags118) << i;
        const kzx_endpoint &e = fwd ? r.dst : r.src;
        const kzx_endpoint &o = fwd ? r.src : r.dst;
        ASSERT_EQ(1u, e.port_count);
        EXPECT_EQ(want[i], p.ports[static_cast<int>(e.port_first)].lo);
        EXPECT_EQ(0u, o.port_count);
    }
    // The manager pair: outbound to the port, then inbound from it without a lone SYN.
    ASSERT_EQ(2, b.manager);
    // The manager pair follows the four agent rules, at indices 4 and 5 of the built-in list.
    EXPECT_EQ(0x82, b.rules[4]->flags118);
    EXPECT_EQ(0u, b.rules[4]->tcpflags);
    EXPECT_EQ(1u, b.rules[4]->dst.port_count);
    EXPECT_EQ(0xa1, b.rules[5]->flags118);
    EXPECT_EQ(2u, b.rules[5]->tcpflags);
    EXPECT_EQ(1u, b.rules[5]->src.port_count);

    // A document rule letting TCP out to the manager port suppresses the manager rules.
    c = Compile(
        Pe("<PacketFilter protocol=\"6\" filterAction=\"4\" priority=\"4\"><DestInfo ports=\"4120\"/></PacketFilter>",
           std::string(kAgent) + "<SystemSetting name=\"managerPort\" value=\"4120\"/>"));
    // Only the manager rules go away. The agent port 4118 is still not covered, so its pair stays.
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(0, Added(c).manager);
    EXPECT_EQ(2, Added(c).agent);

    // Guest mode: a rule bound to a context is not in the file, so it covers nothing.
    const std::string ctxdoc =
        "<fset><SystemSetting name=\"agentPort\" value=\"7001\"/><context id=\"1\" "
        "name=\"c\"/><PacketEngine><PacketFilter id=\"1\" context=\"c\" protocol=\"6\" "
        "filterAction=\"4\" priority=\"4\" packetDirection=\"1\"><DestInfo ports=\"7001\"/></PacketFilter>"
        "<PacketFilter id=\"2\" protocol=\"17\"/></PacketEngine></fset>";
    c = Compile(ctxdoc, true);
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(2, Added(c).agent);
    c = Compile(ctxdoc, false);
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(0, Added(c).agent);
}

TEST_F(KzxPacket, AgentAndManagerPortErrors)
{
    struct Case {
        std::string settings, message;
    };
    // Each settings block must produce exactly one error, the one shown, followed by the "1 errors
    // during parsing" summary.
    const std::vector<Case> cases = {
        {"", "agent port not defined"},
        {"<SystemSetting name=\"agentPort\" value=\"41x8\"/>", "error in kzm port list"},
        {"<SystemSetting name=\"agentPort\" value=\"4118,\"/>", "error in kzm port list"},
        // 16 bits of 70000 would be port 4464, a port nobody asked to open.
        {"<SystemSetting name=\"agentPort\" value=\"70000\"/>", "error in kzm port list"},
        {std::string(kAgent) + "<SystemSetting name=\"managerPort\" value=\"x\"/>", "error in kzm port list"},
    };
    for (const Case &k : cases) {
        Compiled c = Compile(Pe("<PacketFilter protocol=\"17\"/>", k.settings));
        EXPECT_EQ(1, c.status) << k.settings;
        EXPECT_TRUE(Has(c.err, ": error: " + k.message + "\n1 errors during parsing\n")) << k.settings << c.err;
    }
    // The coverage check reads the list with its own message.
    Compiled c = Compile(Pe(kInbound7001, "<SystemSetting name=\"agentPort\" value=\"7001;\"/>"));
    EXPECT_EQ(1, c.status);
    EXPECT_TRUE(Has(c.err, ": error: error in agent port list\n")) << c.err;
}

TEST_F(KzxPacket, BasicServiceRules)
{
    // Enables stateful UDP inspection on interface 0. With it, the DNS reply rule is not added.
    const std::string ifc = "<InterfaceConfig interface=\"0\" EnableUDPStatefulInspection=\"true\"/>\n";
    auto set = [](const char *n, const char *v) {
        return std::string("<SystemSetting name=\"") + n + "\" value=\"" + v + "\"/>\n";
    };
    struct Case {
        std::string settings;
        int arp, dns, dhcp, icmp;
    };
    // Counts of ARP, DNS, DHCP and ICMP built-ins for each setting. ARP always stays at 2.
    // forceAllowDhcpDns 1 removes the DHCP rules. forceAllowDhcpDns 0 removes both DNS and DHCP.
    // forceAllowIcmpT3C4 0 removes the ICMP rule.
    const std::vector<Case> cases = {
        {"", 2, 2, 4, 1}, // no interface configuration: UDP is not stateful, DNS answers get a rule
        {ifc, 2, 1, 4, 1},
        {ifc + set("forceAllowDhcpDns", "1"), 2, 1, 0, 1},
        {ifc + set("forceAllowDhcpDns", "0"), 2, 0, 0, 1},
        {set("forceAllowDhcpDns", "0") + set("forceAllowIcmpT3C4", "0"), 2, 0, 0, 0},
        {"<InterfaceConfig interface=\"0\" EnableUDPStatefulInspection=\"false\"/>", 2, 2, 4, 1},
    };
    for (const Case &k : cases) {
        // The TCP rule has no ports and so covers no agent port. The document has a rule, so the
        // agent pair is added before the service rules.
        Compiled c = Compile("<fset>" + std::string(kAgent) + k.settings +
                             "<PacketEngine><PacketFilter protocol=\"6\"/>"
                             "</PacketEngine></fset>");
        ASSERT_EQ(0, c.status) << k.settings << c.err;
        Builtins b = Added(c);
        EXPECT_EQ(k.arp, b.arp) << k.settings;
        EXPECT_EQ(k.dns, b.dns) << k.settings;
        EXPECT_EQ(k.dhcp, b.dhcp) << k.settings;
        EXPECT_EQ(k.icmp, b.icmp) << k.settings;
    }

    // The records, in order after the agent pair: ARP out and in, DNS out (and its
    // reverse), DHCP for IPv4 and IPv6 with their reverses, ICMP type 3 code 4 in.
    Compiled c = Compile(Pe("<PacketFilter protocol=\"6\"/>"));
    Builtins b = Added(c);
    // 2 agent + 2 ARP + 2 DNS + 4 DHCP + 1 ICMP = 11.
    ASSERT_EQ(11u, b.rules.size());
    pinfo &p = c.p();
    // -1 marks an endpoint without ports. This keeps it apart from a real port in the expected
    // table.
    auto port = [&](const kzx_endpoint &e) {
        return e.port_count ? static_cast<int>(p.ports[static_cast<int>(e.port_first)].lo) : -1;
    };
    struct Want {
        uint16_t frame, proto;
        uint8_t f118;
        int src, dst;
    };
    // One row per built-in in compiled order. The DHCP rules use ports 68 and 67 over IPv4 (frame
    // type 2048) and 546 and 547 over IPv6 (frame type 34525), each followed by its reverse.
    const Want want[] = {
        {2048, 6, 0xa2, -1, 4118},   {2048, 6, 0x82, 4118, -1},   {2054, 0, 0x82, -1, -1},  {2054, 0, 0xa2, -1, -1},
        {2048, 17, 0x82, -1, 53},    {2048, 17, 0xa2, 53, -1},    {2048, 17, 0x82, 68, 67}, {2048, 17, 0xa2, 67, 68},
        {34525, 17, 0x82, 546, 547}, {34525, 17, 0xa2, 547, 546}, {2048, 1, 0xa0, -1, -1},
    };
    for (size_t i = 0; i < 11; i++) {
        const kzx_pfrule &r = *b.rules[i];
        EXPECT_EQ(want[i].frame, r.frametype) << i;
        EXPECT_EQ(want[i].proto, r.proto) << i;
        EXPECT_EQ(want[i].f118, r.flags118) << i;
        EXPECT_EQ(want[i].src, port(r.src)) << i;
        EXPECT_EQ(want[i].dst, port(r.dst)) << i;
        EXPECT_EQ(0x10, r.flags119) << i;
    }
    EXPECT_EQ(3, b.rules[10]->icmptype);
    EXPECT_EQ(4, b.rules[10]->icmpcode);
}

// ---- micro tables ----

bool Bit(const uint8_t *map, unsigned n) { return (map[n / 8] >> (n % 8)) & 1; }

// Lists the set bit numbers in ascending order. The bits are read lowest bit first within each
// byte, as Bit does.
std::vector<unsigned> Bits(const uint8_t *map, unsigned nbits)
{
    std::vector<unsigned> v;
    for (unsigned n = 0; n < nbits; n++)
        if (Bit(map, n))
            v.push_back(n);
    return v;
}

// A candidate for the micro tables: IPv4 frames, filterAction 4 and priority 4. "%ID" is a
// placeholder that Bypass replaces.
const std::string kBypass = "<PacketFilter id=\"%ID\" frameType=\"2048\" filterAction=\"4\" priority=\"4\" ";

std::string Bypass(int id, const std::string &attrs, const std::string &children = "")
{
    std::string s = kBypass;
    // Only the first "%ID" is replaced. The template holds exactly one.
    s.replace(s.find("%ID"), 3, std::to_string(id));
    return s + attrs + ">" + children + "</PacketFilter>\n";
}

TEST_F(KzxPacket, MicroTables)
{
    // Ports 80-81 inbound on all interfaces: table A, entry 0's TCP map.
    Compiled c = Compile(Pe(Bypass(7, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"80-81\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_TRUE(Has(c.err, "note: bypass rule 7 will be handled by micro packet filter as port bypass\n")) << c.err;
    EXPECT_EQ(1u, c.cfg()->nmicro);
    // Table A holds inbound destination ports. Each map has one bit per port, 65536 in all, and
    // entry 0 applies to every interface.
    EXPECT_EQ((std::vector<unsigned> {80, 81}), Bits(c.cfg()->micro_a[0].tcp, 65536));
    EXPECT_TRUE(Bits(c.cfg()->micro_a[0].udp, 65536).empty());
    EXPECT_TRUE(Bits(c.cfg()->micro_b[0].tcp, 65536).empty());

    // Ranges across byte boundaries and up to the last port; a reversed range holds none.
    c = Compile(
        Pe(Bypass(7, "protocol=\"17\" packetDirection=\"1\"", "<DestInfo ports=\"5-30,65530-65535,9,20-10\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    std::vector<unsigned> want;
    for (unsigned n = 5; n <= 30; n++)
        want.push_back(n);
    for (unsigned n = 65530; n <= 65535; n++)
        want.push_back(n);
    std::vector<unsigned> got = Bits(c.cfg()->micro_a[0].udp, 65536);
    EXPECT_EQ(want, got);

    // Outbound: table B, the source ports; both protocols of 0x0611; a protocol bypass.
    c = Compile(Pe(Bypass(8, "protocol=\"0x0611\"", "<SourceInfo ports=\"53\"/>") + Bypass(9, "protocol=\"50\"")));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ((std::vector<unsigned> {53}), Bits(c.cfg()->micro_b[0].tcp, 65536));
    EXPECT_EQ((std::vector<unsigned> {53}), Bits(c.cfg()->micro_b[0].udp, 65536));
    EXPECT_EQ((std::vector<unsigned> {50}), Bits(c.cfg()->micro_b[0].proto, 256));
    EXPECT_TRUE(Has(c.err, "\nbypass rule 9 will be handled by micro packet filter as ip bypass\n")) << c.err;

    // Interfaces 2 and 5 (mask 0x24) get entries 1 and 2 in order of first use, bit 5
    // first here; entry 0's maps are OR-ed into both, in both tables.
    c = Compile(Pe(Bypass(1, "protocol=\"17\" interfaces=\"0x20\"", "<SourceInfo ports=\"500\"/>") +
                   Bypass(2, "protocol=\"6\" interfaces=\"0x24\" packetDirection=\"1\"", "<DestInfo ports=\"22\"/>") +
                   Bypass(3, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"443\"/>") +
                   Bypass(4, "protocol=\"47\" interfaces=\"0x4\"")));
    ASSERT_EQ(0, c.status) << c.err;
    kzx_config *cfg = c.cfg();
    EXPECT_EQ(3u, cfg->nmicro);
    EXPECT_EQ(1u, cfg->micro_index[5]);
    EXPECT_EQ(2u, cfg->micro_index[2]);
    for (int bit = 0; bit < 32; bit++) {
        if (bit != 2 && bit != 5) {
            EXPECT_EQ(0u, cfg->micro_index[bit]) << bit;
        }
    }
    // Rule 3's port 443 has no interface limit, so it sits in entry 0 and is also OR-ed into
    // entries 1 and 2 next to rule 2's port 22.
    EXPECT_EQ((std::vector<unsigned> {443}), Bits(cfg->micro_a[0].tcp, 65536));
    EXPECT_EQ((std::vector<unsigned> {22, 443}), Bits(cfg->micro_a[1].tcp, 65536));
    EXPECT_EQ((std::vector<unsigned> {22, 443}), Bits(cfg->micro_a[2].tcp, 65536));
    // Rule 4 is limited to interface bit 2 and has no direction, so protocol 47 goes only into
    // table B, entry 2.
    EXPECT_EQ((std::vector<unsigned> {47}), Bits(cfg->micro_b[2].proto, 256));
    EXPECT_TRUE(Bits(cfg->micro_a[2].proto, 256).empty());
    EXPECT_TRUE(Bits(cfg->micro_b[1].proto, 256).empty());
    EXPECT_EQ((std::vector<unsigned> {500}), Bits(cfg->micro_b[1].udp, 65536));
    EXPECT_TRUE(Bits(cfg->micro_b[0].udp, 65536).empty());
    EXPECT_TRUE(Bits(cfg->micro_b[2].udp, 65536).empty());

    // Rules that are not simple bypasses are passed over; the walk goes on behind them.
    struct Skip {
        std::string name, rule;
    };
    // Each rule below fails one condition for a simple bypass. The port 7 bypass that follows must
    // still be placed, which shows that the walk went on past the refused rule.
    const std::vector<Skip> skips = {
        {"not IPv4", "<PacketFilter id=\"5\" frameType=\"34525\" filterAction=\"4\" priority=\"4\" protocol=\"6\" "
                     "packetDirection=\"1\"><DestInfo ports=\"99\"/></PacketFilter>"},
        {"schedule", Bypass(5, "protocol=\"6\" packetDirection=\"1\" scheduleId=\"1\"", "<DestInfo ports=\"99\"/>")},
        {"protocol negated",
         Bypass(5, "protocol=\"6\" protocolNot=\"1\" packetDirection=\"1\"", "<DestInfo ports=\"99\"/>")},
        {"TCP flags",
         Bypass(5, "protocol=\"6\" packetDirection=\"1\"", "<Flags tcpFlags=\"2\"/><DestInfo ports=\"99\"/>")},
        {"address",
         Bypass(5, "protocol=\"6\" packetDirection=\"1\"", "<SourceInfo ip=\"10.0.0.1\"/><DestInfo ports=\"99\"/>")},
        {"MAC", Bypass(5, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo mac=\"00:11\" ports=\"99\"/>")},
        {"source ports inbound",
         Bypass(5, "protocol=\"6\" packetDirection=\"1\"", "<SourceInfo ports=\"1\"/><DestInfo ports=\"99\"/>")},
        {"negated ports", Bypass(5, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"99\" portNot=\"1\"/>")},
        {"ICMP with ports", Bypass(5, "protocol=\"1\" packetDirection=\"1\"", "<DestInfo ports=\"99\"/>")},
        {"no protocol", Bypass(5, "packetDirection=\"1\"")},
        // Conditions the micro tables cannot hold would widen the bypass.
        {"ICMP type", Bypass(5, "protocol=\"1\" packetDirection=\"1\"", "<Flags icmpType=\"8\"/>")},
        {"ICMP code", Bypass(5, "protocol=\"1\" packetDirection=\"1\"", "<Flags icmpType=\"0\" icmpCode=\"3\"/>")},
        {"Flags element", Bypass(5, "protocol=\"1\" packetDirection=\"1\"", "<Flags anyFlags=\"1\"/>")},
        {"context", Bypass(5, "protocol=\"1\" packetDirection=\"1\" context=\"c\"")},
    };
    // The schedule and the context "c" are defined so that the rules which refer to them resolve
    // without errors.
    const std::string sched =
        "<Schedule id=\"1\" hourOfWeek=\"" + std::string(24, '1') + std::string(144, '0') + "\"/>";
    for (const Skip &k : skips) {
        c = Compile("<fset>" + std::string(kAgent) + "<context id=\"1\" name=\"c\"/><PacketEngine>" + sched + k.rule +
                    Bypass(6, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"7\"/>") +
                    "</PacketEngine></fset>");
        ASSERT_EQ(0, c.status) << k.name << c.err;
        EXPECT_EQ((std::vector<unsigned> {7}), Bits(c.cfg()->micro_a[0].tcp, 65536)) << k.name;
        EXPECT_TRUE(Bits(c.cfg()->micro_a[0].proto, 256).empty()) << k.name;
        EXPECT_FALSE(Has(c.err, "bypass rule 5 ")) << k.name;
    }

    // The walk stops at the first rule that is not priority 4 and action 4.
    c = Compile(Pe("<PacketFilter id=\"1\" frameType=\"2048\" priority=\"5\" filterAction=\"3\" protocol=\"6\"/>" +
                   Bypass(2, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"80\"/>")));
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_TRUE(Bits(c.cfg()->micro_a[0].tcp, 65536).empty());
    // A head rule with priority 4 and action 2, before a bypass rule, directly.
    pinfo &p = c.p();
    kzx_pfrule bypass {};
    for (int i = 0; i < p.pfrules.n; i++)
        if (p.pfrules[i].id == 2)
            bypass = p.pfrules[i];
    ASSERT_EQ(4u, bypass.action);
    // The rule array is rebuilt by hand: n = 0 empties it, and add() appends. The result is two
    // copies of rule 2, the first turned into action 2.
    p.pfrules.n = 0;
    *p.pfrules.add() = bypass;
    p.pfrules[0].action = 2;
    *p.pfrules.add() = bypass;
    // Only entry 0 of table A is cleared. That is the only map the build below is checked against.
    memset(p.micro_a, 0, sizeof(kzx_microtable));
    Reader notes; // the compilation's own stream is closed
    p.opt.err = notes.p.opt.err;
    // The head rule has priority 4 but action 2, which ends the walk. So no port is set and no
    // note is written.
    build_microtables(&p);
    EXPECT_TRUE(Bits(p.micro_a[0].tcp, 65536).empty());
    EXPECT_EQ("", notes.Messages());
    p.pfrules[0].action = 4;
    // With the head back at action 4, both copies are bypasses. Port 80 is set and one note is
    // written per rule.
    build_microtables(&p);
    EXPECT_EQ((std::vector<unsigned> {80}), Bits(p.micro_a[0].tcp, 65536));
    const std::string note = "note: bypass rule 2 will be handled by micro packet filter as port bypass\n";
    EXPECT_EQ(note + note, notes.Messages()); // both rules now
    // Points the state away from the Reader's stream, which is closed when notes goes out of
    // scope.
    p.opt.err = stderr;

    // A document without rules: every protocol and TCP port passes; only ARP, DNS, DHCP
    // and ICMP rules.
    c = Compile(Pe(""));
    ASSERT_EQ(0, c.status) << c.err;
    // With no rules, both tables pass every protocol (32 bytes = 256 bits) and every TCP port
    // (8192 bytes = 65536 bits), and no UDP port.
    for (kzx_microtable *t : {c.cfg()->micro_a, c.cfg()->micro_b}) {
        EXPECT_TRUE(AllBytes(t[0].proto, 32, 0xff));
        EXPECT_TRUE(AllBytes(t[0].tcp, 8192, 0xff));
        EXPECT_TRUE(AllBytes(t[0].udp, 8192, 0));
    }
    Builtins b = Added(c);
    // Nine built-ins: 2 ARP + 2 DNS + 4 DHCP + 1 ICMP. The empty document gets no agent pair.
    EXPECT_EQ(9u, b.rules.size());
    EXPECT_EQ(0, b.agent);
    // The slice holds only the built-ins, so its count matches the nine collected.
    EXPECT_EQ(c.cfg()->netcfg->entry[KZX_NET_PFRULES].count, 9u);
}

} // namespace
