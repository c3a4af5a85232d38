// Built-in rules (agent and manager ports, ARP, DNS, DHCP, ICMP fragmentation-needed),
// the sort of the rule table and the micro tables of leading bypass rules.
#include <algorithm>
#include <cstring>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_packet_builtin.h"

namespace {

enum : uint8_t {
    F_FLAGS_NOT = 0x01,
    F_ANY_FLAGS = 0x02,
    F_FLAGS_GIVEN = 0x04,
    F_PROTO_NOT = 0x08,
    F_FRAME_NOT = 0x10,
    F_INBOUND = 0x20,
    F_TYPE1 = 0x80,
};
enum : uint16_t { ETH_IPV4 = 2048, ETH_ARP = 2054, ETH_IPV6 = 34525 };
enum : uint16_t { IP_ICMP = 1, IP_TCP = 6, IP_UDP = 17 };
enum : uint32_t { ACT_ALLOW = 2, ACT_BYPASS = 4 };

// The next item of a comma-separated port list: false at the end of the list. bad is
// set for an item that is not a port (no number, trailing characters, above 65535).
bool next_port(const char *&s, bool &done, unsigned long &port, bool &bad)
{
    if (done)
        return false;
    char *e;
    port = strtoul(s, &e, 0);
    bad = e == s || port > 65535 || (*e != ',' && *e != '\0');
    const char *comma = strchr(s, ',');
    if (comma) {
        s = comma + 1;
    } else {
        done = true;
    }
    return true;
}

kzx_pfrule builtin(uint16_t frametype, uint16_t proto, uint8_t flags118)
{
    kzx_pfrule r {};
    r.type = 1;
    r.id = 0;
    r.ifmask = 0xffffffffu;
    r.action = ACT_ALLOW;
    r.priority = 4;
    r.flags119 = 0x10; // added by the compiler
    r.frametype = frametype;
    r.proto = proto;
    r.flags118 = flags118;
    return r;
}

// A one-port range appended to the port-range table, as an endpoint's port slice.
void one_port(pinfo *p, kzx_endpoint &ep, uint16_t port)
{
    ep.port_first = static_cast<uint32_t>(p->ports.n);
    ep.port_count = 1;
    kzx_portrange *r = p->ports.add();
    r->lo = r->hi = port;
}

kzx_pfrule reversed(const kzx_pfrule &r)
{
    kzx_pfrule c = r;
    std::swap(c.src, c.dst);
    return c;
}

void add(pinfo *p, const kzx_pfrule &r) { *p->pfrules.add() = r; }

void agent_rules(pinfo *p)
{
    if (p->pkt.agent_covered)
        return;
    if (!p->have_agent_ports) {
        errf(p, "agent port not defined");
        return;
    }
    if (p->ctrules.n == 0 && p->pfrules.n == 0) {
        // Nothing filters: the micro tables let every protocol and TCP port through.
        for (kzx_microtable *t : {p->micro_a, p->micro_b}) {
            memset(t[0].proto, 0xff, sizeof t[0].proto);
            memset(t[0].tcp, 0xff, sizeof t[0].tcp);
        }
        return;
    }
    const char *s = p->agent_ports.c_str();
    bool done = false, bad = false;
    unsigned long port;
    while (next_port(s, done, port, bad)) {
        // A port that is not one opens nothing (16 bits of it would be another port).
        if (bad) {
            errf(p, "error in kzm port list");
            continue;
        }
        kzx_pfrule r = builtin(ETH_IPV4, IP_TCP, F_ANY_FLAGS | F_INBOUND | F_TYPE1);
        one_port(p, r.dst, static_cast<uint16_t>(port));
        add(p, r);
        kzx_pfrule c = reversed(r);
        c.flags118 &= static_cast<uint8_t>(~F_INBOUND);
        add(p, c);
    }
}

void manager_rules(pinfo *p)
{
    if (p->pkt.manager_covered || !p->have_manager_ports)
        return;
    const char *s = p->manager_ports.c_str();
    bool done = false, bad = false;
    unsigned long port;
    while (next_port(s, done, port, bad)) {
        if (bad) {
            errf(p, "error in kzm port list");
            continue;
        }
        kzx_pfrule r = builtin(ETH_IPV4, IP_TCP, F_ANY_FLAGS | F_TYPE1);
        one_port(p, r.dst, static_cast<uint16_t>(port));
        add(p, r);
        kzx_pfrule c = reversed(r);
        c.tcpflags = 2;
        c.flags118 = F_FLAGS_NOT | F_INBOUND | F_TYPE1;
        add(p, c);
    }
}

void set_bit(uint8_t *map, unsigned n) { map[n / 8] = static_cast<uint8_t>(map[n / 8] | 1u << (n % 8)); }

// Bits lo to hi (inclusive) of a map; whole bytes at once.
void set_bits(uint8_t *map, uint32_t lo, uint32_t hi)
{
    while (lo <= hi && lo % 8 != 0)
        set_bit(map, lo++);
    while (lo + 7 <= hi) {
        map[lo / 8] = 0xff;
        lo += 8;
    }
    while (lo <= hi)
        set_bit(map, lo++);
}

// The port map of a protocol in an entry: TCP for 6, UDP for 17, null otherwise.
uint8_t *port_map(kzx_microtable &e, unsigned proto)
{
    return proto == IP_TCP ? e.tcp : proto == IP_UDP ? e.udp : nullptr;
}

// The micro-table entry of an interface bit, assigned on first use (both tables share
// the numbering).
unsigned interface_entry(pinfo *p, int bit)
{
    kzx_config *cfg = p->cfg;
    if (cfg->micro_index[bit] == 0)
        cfg->micro_index[bit] = cfg->nmicro++;
    return cfg->micro_index[bit];
}

bool no_addresses(const kzx_endpoint &e)
{
    return e.ip.single_count == 0 && e.ip.range_count == 0 && e.mac_count == 0 && (e.flags & 3) == 0;
}

} // namespace

int ruleFilters3bPortList(pinfo *p, const kzx_pfrule *rule, const kzx_endpoint *endpoint, const char *ports)
{
    // The document is the manager's own policy: any rule of it that lets TCP to the
    // port through, whatever else it restricts, counts.
    bool eligible = rule->priority == 4 && (rule->action == ACT_BYPASS || rule->action == ACT_ALLOW) &&
                    (rule->proto == IP_TCP || rule->proto2 == IP_TCP) && !(rule->flags118 & F_PROTO_NOT);
    bool negated = (endpoint->flags & 4) != 0;
    int covered = 0;
    const char *s = ports;
    bool done = false, bad = false;
    unsigned long port;
    while (next_port(s, done, port, bad)) {
        if (bad) {
            errf(p, "error in agent port list");
            continue;
        }
        bool listed = false;
        for (uint32_t i = 0; i < endpoint->port_count && !listed; i++)
            listed = p->ports[static_cast<int>(endpoint->port_first + i)].lo == port;
        if (eligible && listed != negated)
            covered = 1;
    }
    return covered;
}

void add_antiAgentOffLine_DHCPClient(pinfo *p, uint16_t frametype, uint16_t srcport, uint16_t dstport)
{
    kzx_pfrule r = builtin(frametype, IP_UDP, F_ANY_FLAGS | F_TYPE1);
    one_port(p, r.src, srcport);
    one_port(p, r.dst, dstport);
    add(p, r);
    kzx_pfrule c = reversed(r);
    c.flags118 |= F_INBOUND;
    add(p, c);
}

void kzx_builtin_rules(pinfo *p)
{
    agent_rules(p);
    manager_rules(p);
    // ARP both ways.
    kzx_pfrule arp = builtin(ETH_ARP, 0, F_ANY_FLAGS | F_TYPE1);
    add(p, arp);
    arp.flags118 |= F_INBOUND;
    add(p, arp);
    if (p->force_allow_dhcp_dns != 0) {
        kzx_pfrule dns = builtin(ETH_IPV4, IP_UDP, F_ANY_FLAGS | F_TYPE1);
        one_port(p, dns.dst, 53);
        add(p, dns);
        // Without stateful UDP the answers need a rule of their own.
        if (p->udp_not_stateful) {
            kzx_pfrule c = reversed(dns);
            c.flags118 |= F_INBOUND;
            add(p, c);
        }
    }
    if (p->force_allow_dhcp_dns > 1) {
        add_antiAgentOffLine_DHCPClient(p, ETH_IPV4, 68, 67);
        add_antiAgentOffLine_DHCPClient(p, ETH_IPV6, 546, 547);
    }
    if (p->force_allow_icmp_t3c4 != 0) {
        kzx_pfrule icmp = builtin(ETH_IPV4, IP_ICMP, F_INBOUND | F_TYPE1);
        icmp.icmptype = 3;
        icmp.icmpcode = 4;
        add(p, icmp);
    }
}

bool cmp_pfrule(const kzx_pfrule &a, const kzx_pfrule &b)
{
    if (a.priority != b.priority)
        return a.priority > b.priority;
    return a.action > b.action;
}

void build_microtables(pinfo *p)
{
    FILE *err = p->opt.err;
    for (int i = 0; i < p->pfrules.n; i++) {
        const kzx_pfrule &r = p->pfrules[i];
        if (r.priority != 4 || r.action != ACT_BYPASS)
            break;
        if (r.frametype != ETH_IPV4)
            continue;
        bool inbound = (r.flags118 & F_INBOUND) != 0;
        kzx_microtable *tab = inbound ? p->micro_a : p->micro_b;
        if (r.schedule != 0 || (r.flags118 & (F_PROTO_NOT | F_FRAME_NOT | F_FLAGS_NOT)) || r.tcpflags != 0)
            continue;
        // A condition the micro tables cannot hold (a context, ICMP type or code, a
        // Flags element) keeps the rule in the rule table only: the bypass would
        // otherwise pass more than the rule does.
        if (r.context != 0 || r.icmptype != 0 || r.icmpcode != 0 || (r.flags118 & F_FLAGS_GIVEN))
            continue;
        if (!no_addresses(r.src) || !no_addresses(r.dst))
            continue;
        const kzx_endpoint &used = inbound ? r.dst : r.src;
        const kzx_endpoint &other = inbound ? r.src : r.dst;
        if (other.port_count != 0 || (used.flags & 4))
            continue;
        bool all = r.ifmask == 0xffffffffu;
        if (used.port_count != 0) {
            if (r.proto != IP_TCP && r.proto != IP_UDP)
                continue;
            (void)fprintf(err, "note: bypass rule %d will be handled by micro packet filter as port bypass\n",
                          static_cast<int>(r.id));
            bool tcp = r.proto == IP_TCP || r.proto2 == IP_TCP;
            bool udp = r.proto == IP_UDP || r.proto2 == IP_UDP;
            if (!all && !tcp && !udp) {
                errf(p, "invalid proto for bypass rule");
                continue;
            }
            for (uint32_t k = 0; k < used.port_count; k++) {
                // A range stored high end first holds no port.
                const kzx_portrange &pr = p->ports[static_cast<int>(used.port_first + k)];
                if (pr.lo > pr.hi)
                    continue;
                if (all) {
                    uint8_t *m1 = port_map(tab[0], r.proto);
                    uint8_t *m2 = port_map(tab[0], r.proto2);
                    set_bits(m1, pr.lo, pr.hi);
                    set_bits(m2 ? m2 : m1, pr.lo, pr.hi);
                    continue;
                }
                for (int bit = 1; bit < 32; bit++) {
                    if (!(r.ifmask & 1u << bit))
                        continue;
                    kzx_microtable &e = tab[interface_entry(p, bit)];
                    set_bits(tcp ? e.tcp : e.udp, pr.lo, pr.hi);
                }
            }
        } else {
            if (r.proto == 0)
                continue;
            (void)fprintf(err, "bypass rule %d will be handled by micro packet filter as ip bypass\n",
                          static_cast<int>(r.id));
            // Protocols are 8 bits wide (the reader splits wider values).
            auto mark = [&](kzx_microtable &e) {
                set_bit(e.proto, r.proto & 0xffu);
                if (r.proto2 != 0)
                    set_bit(e.proto, r.proto2 & 0xffu);
            };
            if (all) {
                mark(tab[0]);
            } else {
                for (int bit = 1; bit < 32; bit++)
                    if (r.ifmask & 1u << bit)
                        mark(tab[interface_entry(p, bit)]);
            }
        }
    }
    // Every interface's entry passes what entry 0 passes for all interfaces.
    uint32_t n = p->cfg->nmicro;
    if (n >= 2) {
        for (kzx_microtable *tab : {p->micro_a, p->micro_b}) {
            for (uint32_t e = 1; e < n; e++) {
                for (size_t b = 0; b < sizeof tab[0].proto; b++)
                    tab[e].proto[b] |= tab[0].proto[b];
                for (size_t b = 0; b < sizeof tab[0].tcp; b++) {
                    tab[e].tcp[b] |= tab[0].tcp[b];
                    tab[e].udp[b] |= tab[0].udp[b];
                }
            }
        }
    }
}

void kzx_packet_finish(pinfo *p)
{
    // Stable sorts: rules and policies with equal keys keep document order, so the
    // file's bytes never depend on the sort routine.
    std::stable_sort(p->pfrules.v, p->pfrules.v + p->pfrules.n, cmp_pfrule);
    build_microtables(p);
    std::stable_sort(p->logpolicies.v, p->logpolicies.v + p->logpolicies.n,
                     [](const kzx_logpolicy &a, const kzx_logpolicy &b) { return a.priority > b.priority; });
}
