// Packet engine elements: the address, port, MAC and schedule readers, the named lists,
// schedules and packet filter rules with their Flags, SourceInfo and DestInfo.
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_packet.h"
#include "cfg_packet_builtin.h"

// ---- readers ----

namespace {

// Fills the first bytes of a mask with a prefix of bits one-bits, most significant first. For bits
// 20 over 4 bytes: ff, ff, f0, 00.
void set_prefix(uint8_t *mask, size_t bytes, unsigned long bits)
{
    for (size_t i = 0; i < bytes; i++) {
        // The one-bits left for byte i, or 0 once the prefix ends before it.
        unsigned long b = bits > 8 * i ? bits - 8 * i : 0;
        // A byte with 8 or more bits left is ff; otherwise 0xff00 shifted right by b keeps b high
        // bits in the low byte, e.g. b 4 gives f0 and b 0 gives 00.
        mask[i] = static_cast<uint8_t>(b >= 8 ? 0xff : (0xff00u >> b) & 0xff);
    }
}

// A dotted IPv4 address inside an IPv6 text: four decimal fields of at most three
// digits, each at most 255. Null when it is not one.
const char *ipv4_tail(const char *s, uint8_t out[4])
{
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        // Reading up to four digits lets a fourth one show up as digits 4, so "1234" is refused
        // rather than split.
        while (isdigit(static_cast<unsigned char>(*s)) && digits < 4) {
            v = v * 10 + static_cast<unsigned>(*s - '0');
            s++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return nullptr;
        out[i] = static_cast<uint8_t>(v);
        if (i < 3) {
            if (*s != '.')
                return nullptr;
            s++;
        }
    }
    // Points just past the fourth field; the caller goes on from there.
    return s;
}

// parseIpv6 with or without the '/' prefix (the last address of a range has none).
const char *ipv6_address(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16], bool prefix)
{
    // The groups read so far, in text order; the ones after "::" are moved to the end when the
    // address is stored.
    uint16_t groups[8] = {0};
    int n = 0;
    int gap = -1; // groups before "::"
    const char *s = text;
    // Texts that cannot be an address are reported: storing :: with a full mask
    // would make a rule for an address nobody wrote.
    auto refuse = [&]() -> const char * {
        errf(p, "IPv6 addr error");
        return nullptr;
    };
    // A leading colon is allowed only as "::", which opens the gap before any group.
    if (*s == ':') {
        if (s[1] != ':') {
            errf(p, "invalid start sequence\n");
            return nullptr;
        }
        gap = 0;
        s += 2;
    }
    bool first = true;
    // Without a leading "::" the first pass always runs, so a text that starts with neither a hex
    // digit nor "::" fails as a group with no digits. "::" alone skips the loop and gives the
    // all-zero address.
    while (kzx_hexval(*s) >= 0 || (first && gap < 0)) {
        first = false;
        const char *g = s;
        unsigned v = 0;
        int digits = 0;
        while (kzx_hexval(*s) >= 0) {
            // The 0xfffff mask bounds the value during long digit runs; more than four digits are
            // refused below anyway.
            v = (v * 16 + static_cast<unsigned>(kzx_hexval(*s))) & 0xfffff;
            s++;
            digits++;
        }
        // A '.' after the digits means the group was the start of a dotted IPv4 tail, so it is
        // read again from g as decimal fields.
        if (*s == '.') {
            uint8_t v4[4];
            // The tail needs two group slots: with six groups already read (n 6) it just fits,
            // with seven it does not.
            if (2 * n + 4 > 16)
                return refuse();
            const char *e = ipv4_tail(g, v4);
            if (!e)
                return refuse();
            groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
            groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
            s = e;
            // The IPv4 tail always ends the address.
            break;
        }
        // n 8 means a ninth group was about to be stored.
        if (digits == 0 || digits > 4 || n == 8)
            return refuse();
        groups[n++] = static_cast<uint16_t>(v);
        if (*s != ':')
            break;
        // "::" records how many groups come before the gap; a second one is refused.
        if (s[1] == ':') {
            if (gap >= 0)
                return refuse(); // a second "::"
            gap = n;
            s += 2;
            continue;
        }
        // A single ':' must be followed by another group.
        s++;
        if (kzx_hexval(*s) < 0) {
            // A colon that ends the item (end, range dash, prefix slash or list comma) gets its
            // own message.
            if (*s == '\0' || *s == '-' || *s == '/' || *s == ',') {
                errf(p, "IPv6 input buffer error");
                return nullptr;
            }
            return refuse();
        }
    }
    // For "fe80:::1" the loop takes "::" after fe80 and stops at the third colon, which is left
    // here.
    if (*s == ':' || *s == '.')
        return refuse(); // "fe80:::1" and the like
    // "::" must stand for at least one zero group, so it cannot appear with all eight groups
    // present.
    if (gap >= 0 && n == 8) {
        errf(p, "IPv6 address len error");
        return nullptr;
    }
    // Without "::" exactly eight groups are needed.
    if (gap < 0 && n != 8)
        return refuse();
    memset(address, 0, 16);
    // The groups after the gap go to the end of the address. For "fe80::1": n 2, gap 1, so head 1
    // puts fe80 in bytes 0-1 and tail 1 puts 0001 in bytes 14-15.
    size_t tail = gap < 0 ? 0 : static_cast<size_t>(n - gap);
    size_t head = static_cast<size_t>(n) - tail;
    for (size_t i = 0; i < head; i++) {
        address[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        address[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    for (size_t i = 0; i < tail; i++) {
        size_t at = 8 - tail + i;
        address[2 * at] = static_cast<uint8_t>(groups[head + i] >> 8);
        address[2 * at + 1] = static_cast<uint8_t>(groups[head + i]);
    }
    // The end address of a range is read by the caller with prefix false, and the mask is left for
    // it.
    if (*s == '-')
        return s; // a range follows; the mask is not touched
    // Full mask unless a prefix follows; a '/' not followed by a digit is left at s for the caller
    // to report.
    memset(mask, 0xff, 16);
    if (prefix && *s == '/' && isdigit(static_cast<unsigned char>(s[1]))) {
        char *e;
        unsigned long bits = strtoul(s + 1, &e, 10);
        s = e;
        if (bits > 128) {
            // The prefix is reported and then clamped to 128 bits.
            errf(p, "invalid cidr > 128");
            bits = 128;
        }
        // /0 is every address, as for IPv4.
        set_prefix(mask, 16, bits);
    }
    return s;
}

// Where the item that starts at s ends (the next ',' or the end).
const char *item_end(const char *s)
{
    // Items are comma separated; the last one ends at the terminator.
    const char *c = strchr(s, ',');
    return c ? c : s + strlen(s);
}

// Looks for c only inside the current item, so each item of a list is judged on its own.
bool item_holds(const char *s, char c)
{
    const char *e = item_end(s);
    const void *at = memchr(s, c, static_cast<size_t>(e - s));
    return at != nullptr;
}

// An IPv4 value (bytes in text order) as one host-order u32 at the start of 16 bytes.
void store_v4(uint8_t out[16], const uint8_t v[4])
{
    // The value is built with the first text byte highest; memcpy then stores the u32 in the
    // machine's own byte order. The other 12 bytes are zero.
    uint32_t host =
        static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 | v[3];
    memset(out, 0, 16);
    memcpy(out, &host, 4);
}

} // namespace

const char *parseIpv4(pinfo *p, const char *text, uint8_t address[4], uint8_t mask[4])
{
    // Null arguments are reported and nothing is written.
    if (!text || !address || !mask) {
        errf(p, "invalid argument - null pointer");
        return nullptr;
    }
    const char *s = text;
    for (int i = 0; i < 4; i++) {
        // A '*' field matches anything: address byte and mask byte 0.
        if (*s == '*') {
            address[i] = 0;
            mask[i] = 0;
            s++;
        } else if (isdigit(static_cast<unsigned char>(*s))) {
            char *e;
            // Base 0: a leading 0 reads the field as octal and 0x as hex.
            unsigned long v = strtoul(s, &e, 0);
            if (v > 255) {
                errf(p, "invalid ip - field out of range 1-255");
                return nullptr;
            }
            address[i] = static_cast<uint8_t>(v);
            mask[i] = 255;
            s = e;
        } else if (*s) {
            errf(p, "invalid ip field");
        }
        // Fields 0 to 2 must be followed by '.'; "10.1" stops here at the terminator with a
        // separator error.
        if (i < 3) {
            if (*s == '.') {
                s++;
            } else if (*s != '*') {
                errf(p, "invalid ip field seperator");
                return nullptr;
            }
        }
    }
    // Points just after the fourth field, at '/', '-', ',' or the end.
    return s;
}

const char *parseIpv6(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16])
{
    // The public reader always accepts a "/n" prefix.
    return ipv6_address(p, text, address, mask, true);
}

const char *parseIp(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16], bool *ipv6)
{
    *ipv6 = item_holds(text, ':');
    // Any ':' in the item picks IPv6; otherwise all 16 bytes are cleared first, since the IPv4
    // reader writes only four.
    if (*ipv6)
        return parseIpv6(p, text, address, mask);
    memset(address, 0, 16);
    memset(mask, 0, 16);
    return parseIpv4(p, text, address, mask);
}

void parseIpv4List(pinfo *p, const char *text, kzx_ipspec *out)
{
    // The list is a slice of the shared singles and ranges tables: its first indexes now, its
    // counts once the items are stored.
    out->single_first = static_cast<uint32_t>(p->singles.n);
    out->range_first = static_cast<uint32_t>(p->ranges.n);
    const char *s = text;
    // Only the whole text is tested; an empty text stores nothing and both counts stay 0, and
    // every later pass leaves through continue or break.
    while (*text) { // an empty item after a comma is reported by the address reader
        uint8_t a[16] = {0}, m[16] = {0};
        bool v6 = false;
        const char *e = parseIp(p, s, a, m, &v6);
        if (!e)
            break; // reported; the rest of the list is dropped
        // A range: the second address is read without a prefix, and the mask field of the record
        // holds the range end.
        if (*e == '-') {
            uint8_t b[16] = {0}, bm[16] = {0};
            e = v6 ? ipv6_address(p, e + 1, b, bm, false) : parseIpv4(p, e + 1, b, bm);
            if (!e)
                break;
            kzx_iprange *r = p->ranges.add();
            if (v6) {
                memcpy(r->addr, a, 16);
                memcpy(r->mask, b, 16);
                // Flag 1 marks an IPv6 record; IPv4 records keep the 0 of a new entry.
                r->flags = 1;
            } else {
                store_v4(r->addr, a);
                store_v4(r->mask, b);
            }
        } else {
            // Only IPv4 takes a mask or prefix here; the IPv6 reader has already consumed its own
            // "/n".
            bool slash = false;
            if (!v6 && *e == '/') {
                slash = true;
                const char *q = e + 1;
                if (item_holds(q, '.')) {
                    uint8_t mm[4] = {0}, unused[4] = {0};
                    e = parseIpv4(p, q, mm, unused);
                    if (!e)
                        break;
                    memcpy(m, mm, 4);
                } else if (isdigit(static_cast<unsigned char>(*q))) {
                    char *end;
                    unsigned long bits = strtoul(q, &end, 10);
                    e = end;
                    if (bits > 32) {
                        errf(p, "invalid cidr > 32");
                        bits = 32;
                    }
                    set_prefix(m, 4, bits);
                } else {
                    errf(p, "invalid ip format, cidr/mask expected");
                    break;
                }
            }
            {
                kzx_iprange *r = p->singles.add();
                if (v6) {
                    memcpy(r->addr, a, 16);
                    memcpy(r->mask, m, 16);
                    r->flags = 1;
                } else {
                    store_v4(r->addr, a);
                    store_v4(r->mask, m);
                    // With an explicit mask or prefix, the 12 mask bytes after the IPv4 mask are
                    // set to ff; a plain address keeps them 0, with the mask from its fields (ff
                    // each, 00 for '*').
                    if (slash)
                        memset(r->mask + 4, 0xff, 12);
                }
            }
        }
        // A comma starts the next item from just after it.
        if (*e == ',') {
            s = e + 1;
            continue;
        }
        if (*e != '\0')
            errf(p, "invalid ip format, cidr/mask expected");
        break;
    }
    // Counts of the records this call added.
    out->single_count = static_cast<uint32_t>(p->singles.n) - out->single_first;
    out->range_count = static_cast<uint32_t>(p->ranges.n) - out->range_first;
}

void parseEmbeddedIpList(pinfo *p, kzx_ipspec *out, const char *ipFrom, const char *ipTo, const char *ip,
                         const char *ipMask, const char *ipListId)
{
    *out = kzx_ipspec {};
    // Conflicting attributes are reported, and the attributes are still used in this order:
    // ipListId, then ip, then ipFrom and ipTo.
    if ((ip && (ipFrom || ipTo || ipListId)) || ((ipFrom || ipTo) && (ipListId || ipMask)))
        errf(p, "multiple ip definitions");
    // The endpoint takes the named list's slice, pointing at entries already stored; no new
    // entries are added.
    if (ipListId) {
        int idx = imap_find(&p->pkt.ip_list_ids, static_cast<int>(intattr(ipListId)));
        if (idx < 0)
            errf(p, "ip list id not previously defined");
        else
            *out = p->pkt.ip_lists[static_cast<size_t>(idx)];
        return;
    }
    // The attributes are turned into list text for parseIpv4List.
    std::string text;
    if (ip) {
        text = ip;
        // A wildcard address without a mask keeps the wildcard's mask; the default
        // mask would turn 10.1.*.* into the single address 10.1.0.0.
        if (ipMask || !strchr(ip, '*')) {
            text += '/';
            text += ipMask ? ipMask : strchr(ip, ':') ? "128" : "255.255.255.255";
        }
    } else if (ipFrom || ipTo) {
        if (ipFrom && ipTo) {
            // Two ends become the range text "from-to".
            text = std::string(ipFrom) + "-" + ipTo;
        } else {
            errf(p, "missing ipTo or ipFrom");
            // The placeholder address keeps the endpoint well formed after the error.
            text = "0.0.0.0";
        }
    } else {
        // No address attributes: the spec stays empty.
        return;
    }
    parseIpv4List(p, text.c_str(), out);
}

void parsePortList(pinfo *p, const char *text, kzx_slice *out)
{
    // Like the IP lists, the result is a slice of the shared port table.
    out->first = static_cast<uint32_t>(p->ports.n);
    const char *s = text;
    while (*text) { // an empty item after a comma has no number
        char *e;
        // Base 0, as for IPv4 fields. An out-of-range value is reported, but only a missing number
        // stops the list.
        unsigned long lo = strtoul(s, &e, 0);
        if (e == s || lo > 65535) {
            errf(p, "port out of range 0-65535");
            if (e == s)
                break;
        }
        unsigned long hi = lo;
        // "lo-hi" gives a range; a single number is both ends.
        if (*e == '-') {
            s = e + 1;
            hi = strtoul(s, &e, 0);
            if (e == s || hi > 65535) {
                errf(p, "port out of range 0-65535");
                if (e == s)
                    break;
            }
        }
        kzx_portrange *r = p->ports.add();
        r->lo = static_cast<uint16_t>(lo);
        r->hi = static_cast<uint16_t>(hi);
        // A comma continues with the next item; anything else but the end is reported.
        if (*e == ',') {
            s = e + 1;
            continue;
        }
        if (*e != '\0')
            errf(p, "invalid port/port range format");
        break;
    }
    out->count = static_cast<uint32_t>(p->ports.n) - out->first;
}

void parseMacList(pinfo *p, const char *text, kzx_slice *out)
{
    // Addresses are hex octets joined by ':', and addresses are joined by ','.
    out->first = static_cast<uint32_t>(p->macs.n);
    const char *s = text;
    bool stop = false;
    while (*text && !stop) {
        kzx_mac mac {};
        int n = 0;
        for (;;) {
            // A seventh octet is reported, and the rest of this address is skipped up to its
            // comma.
            if (n == 6) {
                errf(p, "mac address too long");
                s = item_end(s); // the rest of this address is dropped
                break;
            }
            char *e;
            unsigned long v = strtoul(s, &e, 16);
            // A bad octet is reported and its value is still stored, 0 when no digits were read.
            if (e == s || v > 255)
                errf(p, "invalid mac address");
            mac.octet[n++] = static_cast<uint8_t>(v);
            s = e;
            if (*s == ':') {
                s++;
                continue;
            }
            // An unexpected separator ends the list once this address is stored.
            if (*s != ',' && *s != '\0') {
                errf(p, "invalid mac seperator");
                stop = true;
            }
            break;
        }
        // The octet count is kept per address, so "00:1a" stores two octets.
        mac.noctets = static_cast<uint16_t>(n);
        *p->macs.add() = mac;
        if (*s == ',')
            s++;
        else
            break;
    }
    out->count = static_cast<uint32_t>(p->macs.n) - out->first;
}

int schedattr(pinfo *p, const char *text, uint8_t map[21])
{
    // 168 characters, one per hour of the week, give 21 bytes of bits.
    memset(map, 0, 21);
    bool alike = true, bad = false;
    for (int i = 0; i < 168; i++) {
        char c = text[i];
        if (c == '\0') {
            errf(p, "bitmap attribute too short");
            bad = true;
            break;
        }
        if (c != '0' && c != '1') {
            errf(p, "invalid bit in bitmap");
            bad = true;
            break;
        }
        // Character i sets bit i%8 of byte i/8, low bit first: character 10 sets bit 2 of byte 1.
        if (c == '1')
            map[i / 8] = static_cast<uint8_t>(map[i / 8] | 1u << (i % 8));
        // Tracks whether every character read matches the first one.
        if (c != text[0])
            alike = false;
    }
    // Extra characters are checked only when all 168 were read.
    if (!bad && text[168] != '\0')
        errf(p, "bitmap schedule too long");
    if (!bad && alike && text[0] == '0')
        errf(p, "schedule makes filter null");
    // 0 when all the characters read were alike (all on or all off), 1 otherwise. schedule ignores
    // this result.
    return alike ? 0 : 1;
}

// ---- PacketEngine children ----

namespace {

// MacList, IpList, PortList: id and items; a complete list is kept, its first id wins.
enum ListKind { LIST_MAC, LIST_IP, LIST_PORT };

void named_list(pinfo *p, ListKind kind, const char **attrs)
{
    // Both attributes are required; each missing one gets its own message, and nothing is stored.
    const char *id = attr(attrs, "id");
    const char *items = attr(attrs, "items");
    if (!id)
        errf(p, "missing id attribute");
    if (!items)
        errf(p, "missing items attribute");
    if (!id || !items)
        return;
    kzx_packet_state &k = p->pkt;
    if (kind == LIST_IP) {
        kzx_ipspec spec {};
        // The items are parsed and the slice is appended whatever imap_add returns; the id map
        // points at the slice's index in the kind's vector.
        parseIpv4List(p, items, &spec);
        (void)imap_add(&k.ip_list_ids, static_cast<int>(intattr(id)), static_cast<int>(k.ip_lists.size()));
        k.ip_lists.push_back(spec);
    } else if (kind == LIST_MAC) {
        kzx_slice sl;
        parseMacList(p, items, &sl);
        (void)imap_add(&k.mac_list_ids, static_cast<int>(intattr(id)), static_cast<int>(k.mac_lists.size()));
        k.mac_lists.push_back(sl);
    } else {
        kzx_slice sl;
        parsePortList(p, items, &sl);
        (void)imap_add(&k.port_list_ids, static_cast<int>(intattr(id)), static_cast<int>(k.port_lists.size()));
        k.port_lists.push_back(sl);
    }
}

void schedule(pinfo *p, const char **attrs)
{
    kzx_schedule rec {};
    bool have_id = false;
    unsigned long id = 0;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "id") == 0) {
            id = intattr(v);
            have_id = true;
        } else if (strcmp(a, "hourOfWeek") == 0) {
            (void)schedattr(p, v, rec.map);
        } else if (strcmp(a, "name") != 0) {
            errf(p, "unrecognised schedule attribute");
        }
    }
    if (!have_id) {
        errf(p, "missing id attribute");
        // A schedule without id is still stored, under id 0xffffffff.
        id = 0xffffffffu;
    }
    if (p->schedules.n == 0)
        p->schedules.add(); // index 0 is never given out
    // The stored index is at least 1, because of the reserved entry.
    int idx = p->schedules.n;
    *p->schedules.add() = rec;
    (void)imap_add(&p->pkt.schedule_ids, static_cast<int>(id), idx);
}

void set_bit(uint8_t &byte, unsigned bit, bool on)
{
    // Sets or clears one bit of a flag byte.
    byte = static_cast<uint8_t>(on ? byte | 1u << bit : byte & ~(1u << bit));
}

// The rule the children of the open PacketFilter fill (the scratch record when guest
// mode removed it).
kzx_pfrule *current_rule(pinfo *p)
{
    // While a rule left out by guest mode is open, its children fill the scratch record.
    kzx_packet_state &k = p->pkt;
    if (k.rule_dropped)
        return &k.scratch;
    // Null once kzx_packet_filter_end has reset the rule to -1.
    return k.rule >= 0 ? &p->pfrules[k.rule] : nullptr;
}

void packet_filter(pinfo *p, const char **attrs)
{
    kzx_packet_state &k = p->pkt;
    // The index is taken before add, so it is the new rule's.
    k.rule = p->pfrules.n;
    k.rule_dropped = false;
    kzx_pfrule *r = p->pfrules.add();
    // Bit 6 (0x40) is the logging bit that disableLog clears.
    r->flags118 = 0x40; // logging on
    r->ifmask = 0xffffffffu;
    kzx_set_state(p, PS_PACKETFILTER);
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "type") == 0) {
            r->type = static_cast<uint32_t>(intattr(v));
            if (r->type == 1)
                r->flags118 |= 0x80;
        } else if (strcmp(a, "id") == 0) {
            r->id = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "interfaces") == 0) {
            r->ifmask = static_cast<uint32_t>(intattr(v));
            if (r->ifmask == 0)
                errf(p, "filter defined for 0 interfaces");
        } else if (strcmp(a, "protocol") == 0) {
            // A value above 255 is split into two bytes: 0x0611 gives proto 0x11 and proto2 0x06.
            unsigned long n = intattr(v);
            r->proto = static_cast<uint16_t>(n);
            if (n & 0xff00) {
                r->proto2 = static_cast<uint16_t>(n >> 8 & 0xff);
                r->proto = static_cast<uint16_t>(n & 0xff);
            }
        } else if (strcmp(a, "protocolNot") == 0) {
            set_bit(r->flags118, 3, boolattr(v));
        } else if (strcmp(a, "frameType") == 0) {
            r->frametype = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "frameTypeNot") == 0) {
            set_bit(r->flags118, 4, boolattr(v));
        } else if (strcmp(a, "priority") == 0) {
            r->priority = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "packetDirection") == 0) {
            // Bit 5 (0x20) is the inbound bit that endpoint_element reads.
            set_bit(r->flags118, 5, intattr(v) == 1);
        } else if (strcmp(a, "filterAction") == 0) {
            // Document actions map to internal codes. Actions 0, 1 and 5 also set priority, so
            // they override a priority attribute before them, and a later one overrides them.
            // Action 5 is action 0 plus bit 0 of flags119.
            switch (intattr(v)) {
            case 0:
                r->action = 3;
                r->priority = 4;
                break;
            case 1:
                r->action = 0;
                r->priority = 0;
                break;
            case 2: r->action = 1; break;
            case 3: r->action = 2; break;
            case 4: r->action = 4; break;
            case 5:
                r->action = 3;
                r->priority = 4;
                r->flags119 |= 1;
                break;
            default: errf(p, "invalid packet filter action"); break;
            }
        } else if (strcmp(a, "log_data") == 0 || strcmp(a, "logData") == 0) {
            // Bit 2 (4) of flags119 logs the data; bit 3 (8) below logs the first PDU and is
            // settled in kzx_packet_filter_end.
            set_bit(r->flags119, 2, boolattr(v));
        } else if (strcmp(a, "log_first_pdu") == 0 || strcmp(a, "logPduFirst") == 0) {
            set_bit(r->flags119, 3, boolattr(v));
        } else if (strcmp(a, "log_first_pdu_time_interval") == 0 || strcmp(a, "logPduPeriod") == 0) {
            r->pdu_interval = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "disableLog") == 0) {
            // disableLog true clears the default logging bit.
            set_bit(r->flags118, 6, !boolattr(v));
        } else if (strcmp(a, "scheduleId") == 0) {
            // The schedule is stored by its table index, not its document id.
            int idx = imap_find(&k.schedule_ids, static_cast<int>(intattr(v)));
            if (idx < 0)
                errf(p, "schedule list id not previously defined");
            else
                r->schedule = static_cast<uint32_t>(idx);
        } else if (strcmp(a, "name") == 0) {
            // Name substrings set flags: "PCAP HDR" sets bit 1 of flags119, and the ICMP-reply
            // name arms the change that the next Flags child applies.
            if (strstr(v, "PCAP HDR"))
                r->flags119 |= 2;
            if (strstr(v, "Allow solicited ICMP replies"))
                k.icmp_reply_armed = true;
        } else if (strcmp(a, "context") == 0) {
            // context and ruleContextId both give the context index, by name or by id; the later
            // one wins.
            int idx = smap_find(&p->context_names, v);
            if (idx < 0)
                errf(p, "undefined context %s\n", v);
            else
                r->context = static_cast<uint32_t>(idx);
        } else if (strcmp(a, "ruleContextId") == 0) {
            int idx = imap_find(&p->context_ids, static_cast<int>(intattr(v)));
            if (idx < 0)
                errf(p, "undefined context %s\n", v);
            else
                r->context = static_cast<uint32_t>(idx);
        }
    }
    // Guest mode leaves out rules bound to a context; the children are still read.
    if (p->opt.guest && r->context != 0) {
        // The rule is copied to scratch, its table entry removed and the freed slot zeroed. k.rule
        // keeps the old index, but current_rule checks rule_dropped first.
        k.scratch = *r;
        p->pfrules.n--;
        memset(&p->pfrules[p->pfrules.n], 0, sizeof(kzx_pfrule));
        k.rule_dropped = true;
    }
}

void logging_policy(pinfo *p, const char **attrs)
{
    kzx_packet_state &k = p->pkt;
    // The policy index is recorded before add, as for filter rules.
    k.policy = p->logpolicies.n;
    kzx_logpolicy *lp = p->logpolicies.add();
    kzx_set_state(p, PS_LOGPOLICY);
    // One frame field by default, memory unset (all ones), and flags 2, the syslog bit.
    lp->fields[0].kind = 1;
    lp->nfields = 1;
    lp->memory = 0xffffffffu;
    lp->flags = 2; // system log
    auto &frame = lp->fields[0].u.frame;
    // The top three bits of the frame flags are cleared; 0x80 and 0x40 are set below when protocol
    // or frameType is given.
    frame.flags &= 0x1f;
    frame.flags16 &= static_cast<uint8_t>(~1u);
    bool memory_set = false;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "id") == 0) {
            lp->id = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "priority") == 0) {
            lp->priority = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "memory") == 0) {
            // Memory is counted in units of 48: 960 gives 20, the lowest accepted; 959 gives 19
            // and is reported.
            lp->memory = static_cast<uint32_t>(intattr(v) / 48);
            memory_set = true;
        } else if (strcmp(a, "pdu") == 0) {
            lp->flags |= 1;
            lp->pdu = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "syslog") == 0) {
            set_bit(lp->flags, 1, boolattr(v));
        } else if (strcmp(a, "bypass") == 0) {
            set_bit(lp->flags, 3, boolattr(v));
        } else if (strcmp(a, "ignore") == 0) {
            set_bit(lp->flags, 2, boolattr(v));
        } else if (strcmp(a, "name") == 0) {
            // ignored
        } else if (strcmp(a, "protocol") == 0) {
            unsigned long n = intattr(v);
            if (n > 255) {
                errf(p, "invalid protocol");
            } else {
                frame.flags |= 0x80;
                frame.proto = static_cast<uint8_t>(n);
            }
        } else if (strcmp(a, "frameType") == 0) {
            unsigned long n = intattr(v);
            if (n > 65535) {
                errf(p, "invalid frametype");
            } else {
                frame.flags |= 0x40;
                // Network byte order, as documents have always been compiled.
                frame.frametype = static_cast<uint16_t>((n & 0xff) << 8 | (n >> 8 & 0xff));
            }
        } else {
            errf(p, "unrecognised attribute");
        }
    }
    // Only an explicit memory attribute is checked; the unset value never fails.
    if (memory_set && lp->memory < 20)
        errf(p, "memory is set too low");
}

} // namespace

void parsePacketFilter(pinfo *p, const char *name, const char **attrs)
{
    // The ICMP-reply arming is cleared at each PacketEngine child, so it only reaches the Flags
    // children of the filter whose name armed it.
    p->pkt.icmp_reply_armed = false;
    // IpList matches in any case; the other names must match exactly.
    if (strcmp(name, "MacList") == 0)
        named_list(p, LIST_MAC, attrs);
    else if (strcasecmp(name, "IpList") == 0)
        named_list(p, LIST_IP, attrs);
    else if (strcmp(name, "PortList") == 0)
        named_list(p, LIST_PORT, attrs);
    else if (strcmp(name, "Schedule") == 0)
        schedule(p, attrs);
    else if (strcmp(name, "LoggingPolicy") == 0)
        logging_policy(p, attrs);
    else if (strcmp(name, "PacketFilter") == 0)
        packet_filter(p, attrs);
    // other names are ignored
}

namespace {

void flags_element(pinfo *p, kzx_pfrule *r, const char **attrs)
{
    // Bit 2 (4) is set first and cleared by icmpCode, so it stays set only when no code is given.
    r->flags118 |= 4;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "not") == 0) {
            set_bit(r->flags118, 0, boolattr(v));
        } else if (strcmp(a, "anyFlags") == 0) {
            set_bit(r->flags118, 1, boolattr(v));
        } else if (strcmp(a, "tcpFlags") == 0) {
            r->tcpflags = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "icmpType") == 0) {
            r->icmptype = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "icmpCode") == 0) {
            r->flags118 &= static_cast<uint8_t>(~4u);
            r->icmpcode = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "type") != 0) {
            errf(p, "unrecognised attribute");
        }
    }
    // Armed by the filter name: bits 1 and 2 are cleared and the ICMP type and code zeroed.
    // Disarming limits this to the first Flags child.
    if (p->pkt.icmp_reply_armed) {
        r->flags118 &= static_cast<uint8_t>(~6u);
        r->icmptype = 0;
        r->icmpcode = 0;
        p->pkt.icmp_reply_armed = false;
    }
}

void endpoint_element(pinfo *p, kzx_pfrule *r, bool dest, const char **attrs)
{
    kzx_packet_state &k = p->pkt;
    kzx_endpoint *ep = dest ? &r->dst : &r->src;
    // The address attributes are only collected in the loop and resolved after it, so their order
    // does not matter and conflicts can be checked together.
    const char *ip = nullptr, *ipMask = nullptr, *ipFrom = nullptr, *ipTo = nullptr, *ipListId = nullptr;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "ipNot") == 0) {
            set_bit(ep->flags, 0, boolattr(v));
        } else if (strcmp(a, "macNot") == 0) {
            set_bit(ep->flags, 1, boolattr(v));
        } else if (strcmp(a, "portNot") == 0) {
            set_bit(ep->flags, 2, boolattr(v));
        } else if (strcmp(a, "ip") == 0) {
            ip = v;
        } else if (strcmp(a, "ipMask") == 0) {
            ipMask = v;
        } else if (strcmp(a, "ipFrom") == 0) {
            ipFrom = v;
        } else if (strcmp(a, "ipTo") == 0) {
            ipTo = v;
        } else if (strcmp(a, "ipListId") == 0) {
            ipListId = v;
        } else if (strcmp(a, "mac") == 0) {
            // mac and macListId both set the same slice; the later attribute wins.
            kzx_slice sl;
            parseMacList(p, v, &sl);
            ep->mac_first = sl.first;
            ep->mac_count = sl.count;
        } else if (strcmp(a, "macListId") == 0) {
            int idx = imap_find(&k.mac_list_ids, static_cast<int>(intattr(v)));
            if (idx < 0) {
                errf(p, "mac list id not previously defined");
            } else {
                ep->mac_first = k.mac_lists[static_cast<size_t>(idx)].first;
                ep->mac_count = k.mac_lists[static_cast<size_t>(idx)].count;
            }
        } else if (strcmp(a, "ports") == 0) {
            kzx_slice sl;
            parsePortList(p, v, &sl);
            ep->port_first = sl.first;
            ep->port_count = sl.count;
        } else if (strcmp(a, "portListId") == 0) {
            int idx = imap_find(&k.port_list_ids, static_cast<int>(intattr(v)));
            if (idx < 0) {
                errf(p, "port list id not previously defined");
            } else {
                ep->port_first = k.port_lists[static_cast<size_t>(idx)].first;
                ep->port_count = k.port_lists[static_cast<size_t>(idx)].count;
            }
        } else if (strcmp(a, "ipType") != 0 && strcmp(a, "macType") != 0 && strcmp(a, "portType") != 0) {
            errf(p, "unrecognised attribute");
        }
    }
    // Coverage of the agent and manager ports, before the addresses are resolved. A
    // rule guest mode left out covers nothing: it is not in the file.
    if (dest && !k.rule_dropped) {
        // Inbound is bit 5 of flags118, set by packetDirection 1 on the PacketFilter.
        bool inbound = (r->flags118 & 0x20) != 0;
        // Each kind of coverage is looked for only until one rule gives a nonzero result; later
        // rules skip the call.
        if (!k.agent_covered && p->have_agent_ports && inbound)
            k.agent_covered = ruleFilters3bPortList(p, r, ep, p->agent_ports.c_str()) != 0;
        if (!k.manager_covered && p->have_manager_ports && !inbound)
            k.manager_covered = ruleFilters3bPortList(p, r, ep, p->manager_ports.c_str()) != 0;
    }
    kzx_ipspec spec {};
    parseEmbeddedIpList(p, &spec, ipFrom, ipTo, ip, ipMask, ipListId);
    // Without any address attribute the endpoint's address is left as it was.
    if (ip || ipFrom || ipTo || ipListId)
        ep->ip = spec;
}

} // namespace

void parsePacketRule(pinfo *p, const char *name, const char **attrs)
{
    kzx_pfrule *r = current_rule(p);
    // Children outside an open PacketFilter are ignored.
    if (!r)
        return;
    if (strcmp(name, "Flags") == 0)
        flags_element(p, r, attrs);
    else if (strcmp(name, "SourceInfo") == 0)
        endpoint_element(p, r, false, attrs);
    else if (strcmp(name, "DestInfo") == 0)
        endpoint_element(p, r, true, attrs);
    // other names are ignored
}

void kzx_packet_filter_end(pinfo *p)
{
    kzx_packet_state &k = p->pkt;
    kzx_pfrule *r = current_rule(p);
    // Logging the first PDU needs its time interval; without one the data is logged.
    if (r && (r->flags119 & 8) && r->pdu_interval == 0) {
        r->flags119 &= static_cast<uint8_t>(~8u);
        r->flags119 |= 4;
    }
    // Closing the rule makes current_rule return null, so stray children are ignored until the
    // next PacketFilter.
    k.rule = -1;
    k.rule_dropped = false;
}
