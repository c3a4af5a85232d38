// Logging policies: the Field children of a LoggingPolicy, its closing, and the preset
// and ignore policies added at the end of PacketEngine.
#include <cstring>
#include <string>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_packet.h"
#include "cfg_packet_log.h"

namespace {

// Kinds stored in a log field's `kind` byte. buildSimpleLoggingPolicy gives entry i the kind i+1,
// so entry 0 holds kind 1 (the frame) and entry 5 holds kind 6 (Status). Kinds 18 and 19 are only
// ever appended as closings. LF_MAX, 20, is the fixed number of entries a policy has.
enum {
    LF_FRAME = 1,
    LF_INTERFACE = 2,
    LF_DIRECTION = 3,
    LF_STATUS = 6,
    LF_DESTIP = 9,
    LF_SOURCEIP = 10,
    LF_DESTPORT = 11,
    LF_SOURCEPORT = 12,
    LF_DESTMAC = 13,
    LF_SOURCEMAC = 14,
    LF_PACKETSIZE = 15,
    LF_TIMESTAMP = 16,
    LF_TIME64 = 17,
    LF_CLOSE_BIT = 18,
    LF_CLOSE_ANY = 19,
    LF_MAX = 20
};

// Indexed by kind, from 0 to 16. Kinds 0 and 1 have no name, so a Field element can never name the
// frame entry.
const char *const kFieldNames[] = {nullptr,      nullptr,   "Interface", "Direction",  "Action",   "FilterID",
                                   "Status",     "Note",    "Flags",     "DestIP",     "SourceIP", "DestPort",
                                   "SourcePort", "DestMAC", "SourceMAC", "PacketSize", "TimeStamp"};

// Linear scan over kinds 2 to 16 only, so TIME64 and the two closing kinds cannot be asked for by
// name. For example, "DestPort" gives 11, and an unknown name gives 0, which callers report as an
// error.
int field_kind(const char *name)
{
    for (int k = LF_INTERFACE; k <= LF_TIMESTAMP; k++)
        if (strcmp(name, kFieldNames[k]) == 0)
            return k;
    return 0;
}

kzx_logpolicy *current_policy(pinfo *p) { return p->pkt.policy >= 0 ? &p->logpolicies[p->pkt.policy] : nullptr; }

// Appends an entry of a kind with a numeric range; false (and "MAX FIELD LIMIT") when
// the policy has no room: 20 entries, never more.
bool append_range(pinfo *p, kzx_logpolicy *lp, int kind, uint32_t lo, uint32_t hi)
{
    // `nfields` counts the entries in use, so the check comes before the increment and the new
    // entry is at most index 19.
    if (lp->nfields >= LF_MAX) {
        errf(p, "MAX FIELD LIMIT");
        return false;
    }
    kzx_logfield &f = lp->fields[lp->nfields++];
    // The whole entry, union included, is cleared, so any bytes the kind does not use are zero.
    memset(&f, 0, sizeof f);
    f.kind = static_cast<uint8_t>(kind);
    f.u.range.lo = lo;
    f.u.range.hi = hi;
    return true;
}

} // namespace

// Handles one child of an open LoggingPolicy and does nothing when none is open. Any other element
// name is reported but then parsed as a Field all the same.
void parseLoggingPolicy(pinfo *p, const char *name, const char **attrs)
{
    kzx_logpolicy *lp = current_policy(p);
    if (!lp)
        return;
    if (strcmp(name, "Field") != 0)
        errf(p, "unknown log policy element");
    const char *rank = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *listId = nullptr, *mask = nullptr,
               *kname = nullptr;
    bool ignore = false;
    // `attrs` alternates name and value and ends with a null name.
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "rank") == 0)
            rank = v;
        else if (strcmp(a, "ignore") == 0)
            ignore = boolattr(v) != 0;
        else if (strcmp(a, "from") == 0)
            from = v;
        else if (strcmp(a, "to") == 0)
            to = v;
        else if (strcmp(a, "value") == 0)
            value = v;
        else if (strcmp(a, "listId") == 0)
            listId = v;
        else if (strcmp(a, "mask") == 0)
            mask = v;
        else if (strcmp(a, "name") == 0)
            kname = v;
        else
            errf(p, "unrecognised attribute");
    }
    // An ignored field is dropped after its attributes are checked, before any rank or kind check.
    if (ignore)
        return;
    // A bad or missing name is only reported here, so the rank is still checked and both errors
    // can show.
    int kind = 0;
    if (!kname) {
        errf(p, "Missing log policy field");
    } else if ((kind = field_kind(kname)) == 0) {
        errf(p, "unknown log policy field name");
    }
    // Entry 0 is the frame field and 20 entries are all there is: a rank outside 0
    // to 18 (negative and huge ones included) never wraps onto another entry.
    unsigned long index = lp->nfields;
    if (rank) {
        // Base 0 also accepts hex and octal. Rank 0 maps to entry 1 and rank 18 to entry 19. Rank
        // 19, or "-1" (which strtoul wraps to a huge value), maps to 20 and is reported below.
        // Without a rank the entry is appended at `nfields`.
        unsigned long r = strtoul(rank, nullptr, 0);
        index = r > 18 ? static_cast<unsigned long>(LF_MAX) : r + 1;
    }
    if (index >= LF_MAX) {
        errf(p, "invalid rank");
        kzx_end(1);
    }
    if (kind == 0)
        return;
    // Only one value source is allowed: a from/to range, or a value (optionally with a mask), or a
    // listId. A value with a mask is the one combination that passes.
    if (((from || to) && (value || mask || listId)) || (listId && (value || mask))) {
        errf(p, "multiple values");
        return;
    }
    kzx_logfield f {};
    kzx_packet_state &k = p->pkt;
    switch (kind) {
    case LF_INTERFACE:
    case LF_DESTMAC:
    case LF_SOURCEMAC: {
        if (mask || from || to)
            errf(p, "unrecognised attribute");
        kzx_slice sl;
        if (listId) {
            // The list id is mapped to an index into `mac_lists`. An unknown id is reported and
            // its slice is left as it was.
            int idx = imap_find(&k.mac_list_ids, static_cast<int>(intattr(listId)));
            if (idx < 0)
                errf(p, "mac list id not previously defined");
            else
                sl = k.mac_lists[static_cast<size_t>(idx)];
        } else if (value) {
            parseMacList(p, value, &sl);
        }
        f.u.slice.first = sl.first;
        f.u.slice.count = sl.count;
        break;
    }
    case LF_DESTPORT:
    case LF_SOURCEPORT: {
        if (mask)
            errf(p, "unrecognised attribute");
        kzx_slice sl;
        if (listId) {
            int idx = imap_find(&k.port_list_ids, static_cast<int>(intattr(listId)));
            if (idx < 0)
                errf(p, "port list id not previously defined");
            else
                sl = k.port_lists[static_cast<size_t>(idx)];
        } else if (value) {
            parsePortList(p, value, &sl);
        } else if (from || to) {
            // A missing bound defaults to the port extremes. For example, from="80" alone becomes
            // the list text "80-65535".
            std::string range = std::string(from ? from : "0") + "-" + (to ? to : "65535");
            parsePortList(p, range.c_str(), &sl);
        }
        f.u.slice.first = sl.first;
        f.u.slice.count = sl.count;
        break;
    }
    case LF_DESTIP:
    case LF_SOURCEIP: {
        kzx_ipspec spec {};
        parseEmbeddedIpList(p, &spec, from, to, value, mask, listId);
        // The log field keeps the IP list offsets and counts in 16 bits. A larger value is
        // reported, but the cast below still stores its low 16 bits.
        if (spec.single_first > 65535 || spec.single_count > 65535 || spec.range_first > 65535 ||
            spec.range_count > 65535)
            errf(p, "max iplist limit for log policy reached");
        f.u.addr.single_first = static_cast<uint16_t>(spec.single_first);
        f.u.addr.single_count = static_cast<uint16_t>(spec.single_count);
        f.u.addr.range_count = static_cast<uint16_t>(spec.range_count);
        // The first range record goes into the free 16 bits, so the ranges can be found.
        f.u.addr.range_first = static_cast<uint16_t>(spec.range_first);
        break;
    }
    default: {
        if (mask || listId)
            errf(p, "unrecognised attribute");
        // Every remaining kind (Direction, Action, FilterID, Status, Note, Flags, PacketSize,
        // TimeStamp) is a 32-bit range. A value of "*" keeps the full 0 to 0xffffffff range, and a
        // lone `from` runs up to 0xffffffff.
        uint32_t lo = 0, hi = 0xffffffffu;
        if (value) {
            if (strcmp(value, "*") != 0)
                lo = hi = static_cast<uint32_t>(strtoul(value, nullptr, 0));
        } else {
            if (from)
                lo = static_cast<uint32_t>(strtoul(from, nullptr, 0));
            if (to)
                hi = static_cast<uint32_t>(strtoul(to, nullptr, 0));
        }
        // An inverted range is reported but still stored.
        if (lo > hi)
            errf(p, "%u is smaller then %u", hi, lo);
        f.u.range.lo = lo;
        f.u.range.hi = hi;
        break;
    }
    }
    f.kind = static_cast<uint8_t>(kind);
    lp = current_policy(p);
    // Storing by index means a later field with the same rank replaces an earlier one. Raising
    // `nfields` past a gap leaves entries of kind 0 behind, which the closing reports. For
    // example, with 2 entries in use, rank 3 writes entry 4 and leaves entries 2 and 3 empty.
    lp->fields[index] = f;
    if (lp->nfields < index + 1)
        lp->nfields = static_cast<uint32_t>(index + 1);
}

// Runs when a LoggingPolicy closes. It checks for unfilled entries, appends the closing entries,
// and ends the current policy.
void kzx_logging_policy_end(pinfo *p)
{
    kzx_logpolicy *lp = current_policy(p);
    if (!lp) {
        errf(p, "closed element without matching start");
        return;
    }
    for (uint32_t i = 0; i < lp->nfields; i++)
        if (lp->fields[i].kind == 0)
            errf(p, "Missing field of rank %d", static_cast<int>(i));
    // Flags 4 and 8 are the bits buildSimpleLoggingPolicy sets for options 2 and 1. Such policies
    // get no closing entries.
    bool quiet = (lp->flags & (4 | 8)) != 0; // ignore or bypass
    const auto &frame = lp->fields[0].u.frame;
    // Frame flag 0x80 together with protocol 1 marks an ICMP frame, which gets only the CLOSE_ANY
    // entry and no CLOSE_BIT.
    bool icmp = (frame.flags & 0x80) && frame.proto == 1;
    // Both closing kinds must fit in the 20 entries.
    uint32_t need = quiet ? 0 : icmp ? 1 : 2;
    // Both closings are checked together, so a policy never gets just one of two. For example, a
    // non-ICMP policy with 19 entries needs 2 more, so 21 > 20 is reported and nothing is
    // appended.
    if (lp->nfields + need > LF_MAX) {
        errf(p, "MAX FIELD LIMIT");
    } else if (!quiet) {
        if (!icmp)
            append_range(p, lp, LF_CLOSE_BIT, 0, 1);
        append_range(p, lp, LF_CLOSE_ANY, 0, 0xffffffffu);
    }
    // Clearing the index makes later Field elements a no-op until the next policy opens.
    p->pkt.policy = -1;
}

// Rows 0 to 6: everything per protocol and direction; 8 to 14 the same with size and
// time fields; 16 to 28 ignore policies for status ranges; 7 and 15 are empty slots.
const kzx_preset_row preset_logpolicy[29] = {
    {1, 0, 0xffffffffu, 0, 0xffffffffu, 8},
    {2, 1, 0, 0, 0xffffffffu, 8},
    {3, 6, 0, 0, 0xffffffffu, 8},
    {4, 17, 0, 0, 0xffffffffu, 8},
    {5, 1, 2, 0, 0xffffffffu, 8},
    {6, 6, 2, 0, 0xffffffffu, 8},
    {7, 17, 2, 0, 0xffffffffu, 8},
    {0, 0, 0, 0, 0, 256},
    {1, 0, 0xffffffffu, 0, 0xffffffffu, 28},
    {2, 1, 0, 0, 0xffffffffu, 28},
    {3, 6, 0, 0, 0xffffffffu, 28},
    {4, 17, 0, 0, 0xffffffffu, 28},
    {5, 1, 2, 0, 0xffffffffu, 28},
    {6, 6, 2, 0, 0xffffffffu, 28},
    {7, 17, 2, 0, 0xffffffffu, 28},
    {0, 0, 0, 0, 0, 256},
    {10, 0, 0xffffffffu, 100, 100, 2},
    {10, 0, 0xffffffffu, 101, 103, 2},
    {10, 0, 0xffffffffu, 121, 123, 2},
    {10, 0, 0xffffffffu, 105, 119, 2},
    {10, 0, 0xffffffffu, 126, 134, 2},
    {10, 0, 0xffffffffu, static_cast<uint32_t>(-200), static_cast<uint32_t>(-207), 2},
    {10, 0, 0xffffffffu, static_cast<uint32_t>(-300), static_cast<uint32_t>(-314), 2},
    {10, 0, 0xffffffffu, static_cast<uint32_t>(-500), static_cast<uint32_t>(-508), 2},
    {10, 0, 0xffffffffu, static_cast<uint32_t>(-700), static_cast<uint32_t>(-714), 2},
    {10, 0, 0xffffffffu, static_cast<uint32_t>(-801), static_cast<uint32_t>(-806), 2},
    {10, 0, 0xffffffffu, 137, 139, 2},
    {10, 0, 0xffffffffu, 139, 139, 2},
    {10, 0, 0xffffffffu, 100, 139, 2},
};

// Appends one complete policy and makes it current while it is built. It fills 8 base entries
// (kinds 1 to 8, Frame through Flags), then the address entries, optional size and time entries,
// and the closings.
void buildSimpleLoggingPolicy(pinfo *p, uint32_t id, uint32_t priority, uint32_t protocol, uint32_t direction,
                              uint32_t status_lo, uint32_t status_hi, uint32_t options)
{
    // Option 256 marks the empty table rows 7 and 15.
    if (options & 256)
        return;
    int at = p->logpolicies.n;
    kzx_logpolicy *lp = p->logpolicies.add();
    p->pkt.policy = at;
    lp->id = static_cast<uint16_t>(id);
    lp->priority = static_cast<uint16_t>(priority);
    lp->memory = 0xffffffffu;
    lp->pdu = 0;
    // Option 2 sets flag 4 and option 1 sets flag 8. kzx_logging_policy_end treats these same two
    // bits as ignore or bypass.
    lp->flags = 3;
    if (options & 2)
        lp->flags |= 4;
    if (options & 1)
        lp->flags |= 8;
    // Each of the 20 entries starts as a full 0 to 0xffffffff range, so the base entries match
    // anything unless they are narrowed below.
    for (kzx_logfield &f : lp->fields) {
        f.u.range.lo = 0;
        f.u.range.hi = 0xffffffffu;
    }
    for (int i = 0; i < 8; i++)
        lp->fields[i].kind = static_cast<uint8_t>(i + 1);
    lp->nfields = 8;
    auto &frame = lp->fields[0].u.frame;
    frame.flags &= 0x1f;
    frame.flags16 &= static_cast<uint8_t>(~1u);
    // Protocol 0 leaves the frame open to any frame type. Otherwise the frame is IPv4 with that
    // protocol, and the 0xc0 flags include the 0x80 bit that the ICMP check in
    // kzx_logging_policy_end tests.
    if (protocol != 0) {
        frame.frametype = 2048; // host byte order, as presets have always been compiled
        frame.proto = static_cast<uint8_t>(protocol);
        frame.flags |= 0xc0;
    }
    // A zeroed interface entry is an empty slice.
    memset(&lp->fields[1].u, 0, sizeof lp->fields[1].u); // no interface
    // Entry 5 has kind 6 (Status) and takes the status range. An ignore policy has a single code
    // here, so lo equals hi.
    lp->fields[5].u.range.lo = status_lo;
    lp->fields[5].u.range.hi = status_hi;
    bool icmp = protocol == 1;
    auto open_entry = [&](int kind) {
        if (lp->nfields >= LF_MAX) {
            errf(p, "MAX FIELD LIMIT");
            return;
        }
        kzx_logfield &f = lp->fields[lp->nfields++];
        memset(&f, 0, sizeof f);
        f.kind = static_cast<uint8_t>(kind);
    };
    // Direction 0xffffffff, read as signed, is negative. Only the two MAC entries are added in
    // that case, with the full range.
    if (static_cast<int32_t>(direction) < 0) {
        // Entries 8 and 9 keep the range every entry got above.
        lp->fields[lp->nfields++].kind = LF_SOURCEMAC;
        lp->fields[lp->nfields++].kind = LF_DESTMAC;
    } else {
        // The direction entry (kind 3) gets a two-value range. For example, direction 2 gives 2 to
        // 3.
        lp->fields[2].u.range.lo = direction;
        lp->fields[2].u.range.hi = direction + 1;
        // Direction bit 2 opens the source side first, otherwise the destination side. Entries
        // opened this way are zeroed. For TCP with direction 0, entries 8 to 13 become DestMAC,
        // DestIP, SourceMAC, DestPort, SourceIP, SourcePort, and `nfields` reaches 14.
        if (direction & 2) {
            for (int kind : {LF_SOURCEMAC, LF_SOURCEIP, LF_DESTMAC})
                open_entry(kind);
            if (icmp) {
                open_entry(LF_DESTIP);
            } else {
                for (int kind : {LF_SOURCEPORT, LF_DESTIP, LF_DESTPORT})
                    open_entry(kind);
            }
        } else {
            for (int kind : {LF_DESTMAC, LF_DESTIP, LF_SOURCEMAC})
                open_entry(kind);
            if (icmp) {
                open_entry(LF_SOURCEIP);
            } else {
                for (int kind : {LF_DESTPORT, LF_SOURCEIP, LF_SOURCEPORT})
                    open_entry(kind);
            }
        }
    }
    // Options 4, 8 and 16 add PacketSize, TimeStamp and TIME64. The rows with options 28 add all
    // three: 14 + 3 = 17 entries, plus 2 closings, gives 19.
    if (options & 4)
        (void)append_range(p, lp, LF_PACKETSIZE, 0, 0xffffffffu);
    for (int kind : {LF_TIMESTAMP, LF_TIME64}) {
        if (!(options & (kind == LF_TIMESTAMP ? 8u : 16u)))
            continue;
        if (lp->nfields >= LF_MAX) {
            errf(p, "MAX FIELD LIMIT");
            continue;
        }
        kzx_logfield &f = lp->fields[lp->nfields++];
        memset(&f, 0, sizeof f);
        f.kind = static_cast<uint8_t>(kind);
        f.u.range64.lo = 0;
        f.u.range64.hi = ~0ull;
    }
    // This mirrors the closing of a parsed policy: an ignore or bypass policy (option 1 or 2) gets
    // no closings, and an ICMP policy gets no CLOSE_BIT.
    if (!(options & 3)) {
        if (!icmp)
            (void)append_range(p, lp, LF_CLOSE_BIT, 0, 1);
        (void)append_range(p, lp, LF_CLOSE_ANY, 0, 0xffffffffu);
    }
    p->pkt.policy = -1;
}

// Runs when PacketEngine closes. Bit i of `log_rules` adds preset row i as policy 100+i, and each
// nonzero ignore status becomes policy 200+k.
void kzx_packet_engine_end(pinfo *p)
{
    if (p->log_rules == 0)
        return;
    uint32_t mask = static_cast<uint32_t>(p->log_rules);
    // All bits set selects a default mask. With setting 16 on, 0x403007F selects rows 0 to 6, 16,
    // 17 and 26; otherwise 0x7F selects rows 0 to 6.
    if (mask == 0xffffffffu)
        mask = p->settings[16] ? 0x403007Fu : 0x7Fu;
    for (int i = 0; i < 29; i++) {
        if (!(mask & 1u << i))
            continue;
        notef(p, "adding preset log policy %d", i);
        const kzx_preset_row &row = preset_logpolicy[i];
        // The two status bounds are ordered as unsigned values. Rows 21 to 25 hold negative codes:
        // for -200 and -207, the smaller unsigned value is -207, so the range is -207 to -200.
        uint32_t lo = row.status_a < row.status_b ? row.status_a : row.status_b;
        uint32_t hi = row.status_a < row.status_b ? row.status_b : row.status_a;
        buildSimpleLoggingPolicy(p, 100u + static_cast<uint32_t>(i), row.priority, row.protocol, row.direction, lo, hi,
                                 row.options);
    }
    // Each nonzero code becomes an ignore policy (options 2) with priority 100, any protocol and
    // all directions, so it gets no closings.
    for (int k = 0; k < 3; k++) {
        uint32_t code = static_cast<uint32_t>(p->ignore_status[k]);
        if (code == 0)
            continue;
        notef(p, "adding log ignore policy %d: code=%d", k, static_cast<int>(code));
        buildSimpleLoggingPolicy(p, 200u + static_cast<uint32_t>(k), 100, 0, 0xffffffffu, code, code, 2);
    }
}
