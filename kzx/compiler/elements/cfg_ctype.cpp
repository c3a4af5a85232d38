// Application types (see cfg_ctype.h): the conType and sslConfig elements, their rule
// groups and equivalence, dynamic ports, and the per-port checks after parsing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_ctype.h"

namespace {

// Rule flag bits (byte +16 of kzx_ctrule).
enum { R_TLS = 1, R_INBOUND = 2, R_TCP = 4, R_UDP = 8, R_ICMP = 16, R_UMKEY = 128 };

// A dotted IPv4 address in host byte order. 1: an address; 0: not an address;
// -1: an address with a wildcard field.
int exact_ipv4(const char *text, uint32_t *addr)
{
    uint32_t value = 0;
    bool wildcard = false;
    const char *s = text;
    for (int field = 0; field < 4; field++) {
        if (field > 0) {
            if (*s != '.')
                return 0;
            s++;
        }
        if (*s == '*') {
            wildcard = true;
            s++;
            value <<= 8;
            continue;
        }
        if (!isdigit(static_cast<unsigned char>(*s)))
            return 0;
        char *endp = nullptr;
        unsigned long n = strtoul(s, &endp, 0);
        if (n > 255)
            return 0;
        value = (value << 8) | static_cast<uint32_t>(n);
        s = endp;
    }
    if (*s != '\0')
        return 0;
    *addr = value;
    return wildcard ? -1 : 1;
}

void stats(pinfo *p, const char *fmt, int a, int b)
{
    if (p->opt.stats)
        (void)fprintf(p->opt.stats, fmt, a, b);
}

// "%d-%d" gives low and high, a single number both; false when there is no number.
bool port_range(const char *text, uint32_t *lo, uint32_t *hi)
{
    char *end = nullptr;
    long a = strtol(text, &end, 10);
    if (end == text)
        return false;
    long b = a;
    if (*end == '-') {
        const char *second = end + 1;
        long v = strtol(second, &end, 10);
        if (end != second)
            b = v;
    }
    *lo = static_cast<uint32_t>(a);
    *hi = static_cast<uint32_t>(b);
    return true;
}

// Adds (high + 1 - low) to the type's 16-bit port count.
void count_ports(pinfo *p, const kzx_ctrule &r)
{
    if (r.type < KZX_MAX_APPTYPES)
        p->type_ports[r.type] = static_cast<uint16_t>(p->type_ports[r.type] + (r.hi + 1 - r.lo));
}

// The dynamic port an element defines; 0 when it has none after all.
uint32_t define_dynport(pinfo *p, int type, const char *name, uint32_t kzm_id)
{
    kzx_ctype_state &ct = p->ct;
    int referenced = smap_find(&ct.referenced_ports, name);
    uint32_t number;
    if (referenced >= 0) {
        number = static_cast<uint32_t>(referenced);
        (void)smap_del(&ct.referenced_ports, name);
    } else {
        number = ct.next_dynport++;
    }
    int rc = smap_add(&ct.defined_ports, name, static_cast<int>(number));
    if (rc == 0) {
        p->type_dynport[type] = number;
    } else if (rc == -1) {
        uint32_t defined = static_cast<uint32_t>(smap_find(&ct.defined_ports, name));
        number = 0;
        if (p->type_dynport[type] != defined)
            errf(p, "duplicate dynamic port definition");
    } else {
        errf(p, "out of memory");
        number = 0;
    }
    if (kzm_id == 0)
        errf(p, "dynamic port but no dport_id defined");
    kzx_dynport *pair = p->dynports.add();
    pair->kzm_id = kzm_id;
    pair->port = number;
    ct.port_kzm.emplace(number, kzm_id); // the first mapping of a number stays
    return number;
}

// The group from the group start to the end of the table is complete.
void close_group(pinfo *p, int type, bool tls, bool have_ctype, int doc_id)
{
    kzx_ctype_state &ct = p->ct;
    ct.group_open = false;
    int start = ct.group_start;
    int end = p->ctrules.n;
    // Stable, so rules with equal ports keep document order: equivalence and the bytes
    // of the file do not depend on the sort routine.
    std::stable_sort(p->ctrules.v + start, p->ctrules.v + end,
                     [](const kzx_ctrule &a, const kzx_ctrule &b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; });
    if (p->type_ports[type] > 10000)
        for (int i = end - 1; i >= 0 && p->ctrules[i].type == type; i--)
            p->ctrules[i].flags17 |= 1;

    kzx_ctgroup group = {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    int before = ct.groups.count;
    const kzx_ctgroup *present = ctmap_add(&ct.groups, &group);
    if (!present) {
        errf(p, "out of memory");
        return;
    }
    if (ct.groups.count == before) {
        // An equivalent group exists: this type is that one.
        int existing = present->count ? p->ctrules[static_cast<int>(present->first)].type : 0;
        p->ctrules.n = start;
        if (have_ctype)
            (void)imap_add(&p->apptype_ids, doc_id, existing);
        p->cur_apptype = existing;
        p->type_flags[type] = 0;
        p->type_ports[type] = 0;
        p->type_dynport[type] = 0;
        stats(p, "compressing kzm_ctype %d to equivalent ctype %d (internal)\n", doc_id, existing);
        return;
    }
    p->fset->type_first_rule[type] = static_cast<uint32_t>(start);
    ct.group_start = end;
    if (tls)
        return;
    stats(p, "mapping kzm_ctype %d to internal ctype %d (internal)\n", doc_id, type);
    if (imap_add(&p->apptype_ids, doc_id, type) != 0)
        errf(p, "duplicate or out of order contype definitions");
    p->ntypes++;
    if (p->ntypes >= KZX_MAX_APPTYPES)
        errf(p, "too many application types");
}

} // namespace

int cmp_contype(const kzx_ctgroup *a, const kzx_ctgroup *b, void *pinfo_ptr)
{
    const auto *p = static_cast<const pinfo *>(pinfo_ptr);
    if (a->count != b->count)
        return a->count < b->count ? -1 : 1;
    if (a->count == 0)
        return 0;
    const kzx_ctrule *ra = &p->ctrules.v[a->first], *rb = &p->ctrules.v[b->first];
    int ia = ra->flags & R_ICMP, ib = rb->flags & R_ICMP;
    if (ia != ib)
        return ia < ib ? -1 : 1;
    // A group of TLS entries is never equivalent to another group. TLS groups come
    // first, in table order, so the order is total whichever group is the new one.
    int ta = ra->flags & R_TLS, tb = rb->flags & R_TLS;
    if (ta != tb)
        return ta ? -1 : 1;
    if (ta)
        return a->first < b->first ? -1 : a->first > b->first;
    for (uint32_t i = 0; i < a->count; i++) {
        const kzx_ctrule &x = ra[i], &y = rb[i];
        for (int bit : {R_TCP, R_UDP, R_INBOUND}) {
            int bx = x.flags & bit, by = y.flags & bit;
            if (bx != by)
                return bx < by ? -1 : 1;
        }
        if (x.lo != y.lo)
            return x.lo < y.lo ? -1 : 1;
        if (x.hi != y.hi)
            return x.hi < y.hi ? -1 : 1;
    }
    return 0;
}

int parseConTypeElement(pinfo *p, const char *, const char **attrs, int ssl)
{
    kzx_ctype_state &ct = p->ct;
    if (!ct.groups.cmp) {
        ct.groups.cmp = cmp_contype;
        ct.groups.ctx = p;
    }
    p->depth++;
    kzx_set_state(p, PS_CONTYPE);
    // A TLS entry cannot continue an open group of an ordinary type, nor the reverse:
    // the open group closes first, so no rule keeps a type number that is never counted.
    if (ct.group_open && ct.open_tls != (ssl != 0))
        close_group(p, ct.open_type, ct.open_tls, ct.open_have_ctype, ct.open_doc_id);
    if (!ct.group_open)
        ct.group_start = p->ctrules.n;

    kzx_ctrule r {};
    r.ifmask = 0xffffffffu;
    if (ssl)
        r.flags = R_TLS | R_INBOUND | R_TCP;
    bool more = false, have_port = false, have_ctype = false;
    int doc_id = 0;
    uint32_t kzm_id = 0;
    const char *dynport = nullptr;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        auto setbit = [&](int bit, bool on) {
            r.flags = static_cast<uint8_t>(on ? (r.flags | bit) : (r.flags & ~bit));
        };
        if (strcmp(a, "inbound") == 0) {
            setbit(R_INBOUND, intattr(v) & 1);
        } else if (strcmp(a, "more") == 0) {
            more = boolattr(v) != 0;
        } else if (strcmp(a, "sslUmKey") == 0) {
            setbit(R_UMKEY, boolattr(v) != 0);
        } else if (strcmp(a, "id") == 0) {
            r.tlsid = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "interfaces") == 0) {
            r.ifmask = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "specificIP") == 0) {
            uint32_t addr = 0;
            int rc = exact_ipv4(v, &addr);
            if (rc == 0)
                errf(p, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            else if (rc < 0)
                errf(p, "mask not allowed, exact ip address is required");
            else
                r.specific_ip = addr;
        } else if (strcmp(a, "icmp_type") == 0) {
            r.flags |= R_ICMP;
            r.icmptype = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "ctype") == 0) {
            have_ctype = true;
            doc_id = static_cast<int>(intattr(v));
        } else if (strcmp(a, "kzm_id") == 0) {
            kzm_id = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "name") == 0) {
            p->erfu.apptype = v;
            p->erfu.apptype_set = true;
            int off = addstr_nt(&p->pool, v);
            if (p->ops.n > 0)
                p->ops[p->ops.n - 1].s = static_cast<uint32_t>(off);
        } else if (strcmp(a, "udp") == 0) {
            setbit(R_UDP, intattr(v) & 1);
        } else if (strcmp(a, "tcp") == 0) {
            setbit(R_TCP, intattr(v) & 1);
        } else if (strcmp(a, "dynamic_port") == 0) {
            dynport = v;
        } else if (strcmp(a, "port") == 0) {
            have_port = true;
            if (!port_range(v, &r.lo, &r.hi))
                errf(p, "error parsing port/port range");
        }
    }

    // The internal type: the next one for a new type, 0 for TLS entries; an element
    // without ctype takes that of the table's first rule (below).
    int type = 0;
    if (have_ctype) {
        // The per-type tables hold 256 types: none beyond is ever handed out.
        if (p->ntypes >= KZX_MAX_APPTYPES) {
            errf(p, "too many application types");
            return 1;
        }
        type = p->ntypes;
    } else if (!ssl) {
        if (ct.no_ctype_seen)
            type = p->ctrules.n > 0 ? p->ctrules[0].type : ct.no_ctype_first.type;
        else if (p->ctrules.n > 0)
            type = p->ctrules[0].type;
    }
    r.type = static_cast<uint16_t>(type);
    p->cur_apptype = type;

    // Direction.
    if (!ssl) {
        uint8_t &tf = p->type_flags[type];
        bool inbound = (r.flags & R_INBOUND) != 0;
        if (!(tf & CT_DEFINED)) {
            tf = static_cast<uint8_t>(tf | CT_DEFINED | (inbound ? CT_INBOUND : 0));
        } else if (((tf & CT_INBOUND) != 0) != inbound) {
            errf(p, "not all conType with same ctype are in the same direction");
        }
        if (r.flags & R_TCP)
            tf |= CT_TCP;
        if (r.flags & R_UDP)
            tf |= CT_UDP;
    }

    // Dynamic port.
    uint32_t dyn = dynport ? define_dynport(p, type, dynport, kzm_id) : 0;

    // Ports.
    if (have_port && (!(r.flags & (R_TCP | R_UDP)) || (r.flags & R_ICMP)))
        errf(p, "tcp or udp required for port range");
    if (!(r.flags & R_ICMP) && ((r.lo == 0 && r.hi == 0) || r.hi < r.lo))
        errf(p, "invalid port range");

    if (ssl) {
        // TLS entries: one port, a nonzero id, no ctype.
        if (r.specific_ip && r.lo != r.hi)
            errf(p, "port range not supported for ssl config with specificip");
        if (r.tlsid == 0)
            errf(p, "ssl config id cannot be 0");
        if (have_ctype)
            errf(p, "ssl config ctype should not be specified");
    } else if (!have_ctype) {
        // Rules for the type of the table's first rule.
        if (!ct.no_ctype_seen && p->ntypes < 2) {
            errf(p, "no ctype specified");
            return 1;
        }
        if (!ct.no_ctype_seen) {
            ct.no_ctype_seen = true;
            ct.no_ctype_first = p->ctrules.n > 0 ? p->ctrules[0] : kzx_ctrule {};
            p->ctrules.n = 0;
            ct.groups.clear(); // the groups it held are gone
        }
        const kzx_ctrule &first = p->ctrules.n > 0 ? p->ctrules[0] : ct.no_ctype_first;
        r.type = first.type;
        r.fwdinit = first.fwdinit;
        r.bwdinit = first.bwdinit;
        *p->ctrules.add() = r;
        ct.group_start = p->ctrules.n;
        ct.group_open = false;
        return 1;
    }

    // The rule, and the rule of its dynamic port.
    if (dyn) {
        if (!(r.lo == 0 && r.hi == 65535)) {
            *p->ctrules.add() = r;
            count_ports(p, r);
        }
        kzx_ctrule copy = r;
        copy.lo = copy.hi = dyn;
        *p->ctrules.add() = copy;
    } else {
        *p->ctrules.add() = r;
        count_ports(p, r);
    }

    // More elements of the same group follow: keep it open.
    if (more) {
        ct.group_open = true;
        ct.open_type = type;
        ct.open_tls = ssl != 0;
        ct.open_have_ctype = have_ctype;
        ct.open_doc_id = doc_id;
        return 1;
    }
    close_group(p, type, ssl != 0, have_ctype, doc_id);
    return 1;
}

uint32_t kzx_dynport_ref(pinfo *p, const char *name)
{
    kzx_ctype_state &ct = p->ct;
    int defined = smap_find(&ct.defined_ports, name);
    if (defined >= 0)
        return static_cast<uint32_t>(defined);
    // A name named twice before its type keeps its first number, which the type adopts.
    int referenced = smap_find(&ct.referenced_ports, name);
    if (referenced >= 0)
        return static_cast<uint32_t>(referenced);
    uint32_t number = ct.next_dynport++;
    if (smap_add(&ct.referenced_ports, name, static_cast<int>(number)) == -2)
        errf(p, "out of memory");
    return number;
}

bool kzx_dynport_kzm(const pinfo *p, uint32_t port, uint32_t *kzm_id)
{
    auto it = p->ct.port_kzm.find(port);
    if (it == p->ct.port_kzm.end())
        return false;
    *kzm_id = it->second;
    return true;
}

void kzx_ctype_end(pinfo *p)
{
    // A group left open by the document's last element (more="true") closes here, so
    // its rules never name a type that the per-type tables do not count.
    kzx_ctype_state &ct = p->ct;
    if (ct.group_open)
        close_group(p, ct.open_type, ct.open_tls, ct.open_have_ctype, ct.open_doc_id);
    p->ct.referenced_ports.each([p](const char *name, int number) {
        notef(p, "dynamic port %s->%d is referenced but not defined (apptype not applied)", name, number);
    });
}

namespace {

// What the rules matching one port give: duplicate pairs (the type of each), the
// counts per direction, the number of matches.
struct PortView {
    std::vector<int> duplicates;
    int tcp[2] = {0, 0}, udp[2] = {0, 0}, ssl[2] = {0, 0}; // [0] OUT, [1] IN
    int matches = 0;
};

void view_of(const pinfo *p, const std::set<int> &active, PortView *v)
{
    *v = PortView {};
    int prev = -1;
    for (int i : active) {
        const kzx_ctrule &r = p->ctrules[i];
        v->matches++;
        if (r.type != 0 && static_cast<int>(r.type) == prev)
            v->duplicates.push_back(r.type);
        prev = r.type;
        int dir = (r.flags & R_INBOUND) ? 1 : 0;
        if (r.flags & R_TLS) {
            if (r.specific_ip == 0)
                v->ssl[dir]++;
            continue;
        }
        if (r.flags & R_UDP)
            v->udp[dir]++;
        if (r.flags & R_TCP)
            v->tcp[dir]++;
    }
}

void report_port(pinfo *p, const PortView &v, int port)
{
    for (int type : v.duplicates)
        errf(p, "application type %d has duplicate ports or overlapping port ranges for port %d", type, port);
    if (v.matches > 1 && p->opt.stats) {
        (void)fprintf(p->opt.stats, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", port, v.tcp[1], v.udp[1],
                      v.ssl[1]);
        (void)fprintf(p->opt.stats, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", port, v.tcp[0], v.udp[0],
                      v.ssl[0]);
    }
    for (int d = 1; d >= 0; d--)
        if (v.tcp[d] > 16 || v.udp[d] > 16) {
            errf(p, "too many application types apply to port %d", port);
            break;
        }
    for (int d = 1; d >= 0; d--)
        if (v.ssl[d] > 1) {
            errf(p, "ambiguous ssl config, multiple apply to %d", port);
            break;
        }
}

} // namespace

// Every port below 65535, as if the whole table were walked for each: the ports are cut
// into intervals where the set of matching rules does not change, each interval's set
// is looked at once, and its findings are reported for every port in it.
void analyze_contypes(pinfo *p)
{
    const uint32_t kLimit = 65535;                      // ports examined: 0 to 65534
    std::vector<std::pair<uint32_t, int>> starts, ends; // (port, rule)
    for (int i = 0; i < p->ctrules.n; i++) {
        const kzx_ctrule &r = p->ctrules[i];
        if (r.lo > r.hi || r.lo >= kLimit)
            continue;
        starts.emplace_back(r.lo, i);
        ends.emplace_back(r.hi >= kLimit ? kLimit : r.hi + 1, i);
    }
    if (starts.empty())
        return;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    std::set<int> active; // table order
    size_t si = 0, ei = 0;
    uint32_t port = starts[0].first;
    PortView view;
    while (port < kLimit) {
        while (ei < ends.size() && ends[ei].first <= port)
            active.erase(ends[ei++].second);
        while (si < starts.size() && starts[si].first <= port)
            active.insert(starts[si++].second);
        uint32_t next = kLimit;
        if (si < starts.size())
            next = std::min(next, starts[si].first);
        if (ei < ends.size())
            next = std::min(next, ends[ei].first);
        if (!active.empty()) {
            view_of(p, active, &view);
            if (!view.duplicates.empty() || view.matches > 1)
                for (uint32_t q = port; q < next; q++)
                    report_port(p, view, static_cast<int>(q));
        }
        port = next;
    }
}
