// The rule-document parser's dispatcher: the expat element handlers hand each element
// to the handler of its parse state; the top-level elements without a language of their
// own (contexts, filter definitions, interface configurations) are read here.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cfg_parse.h"

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_asm.h"
#include "cfg_ctype.h"
#include "cfg_packet.h"
#include "cfg_packet_log.h"
#include "cfg_payload.h"
#include "cfg_settings.h"
#include "cfg_typedef.h"

namespace {

// ---- context ----

void context_start(pinfo *p, const XML_Char **attrs)
{
    // Zero-initialised, so a context without flag, cache, subtree or var attributes keeps 0 in
    // each of those fields.
    kzx_context rec {};
    // The state changes before any attribute is read, so even a context rejected below for lacking
    // a name is read as PS_CODE until its end tag. Depth 1 is what kzx_end_element checks to close
    // the context.
    kzx_set_state(p, PS_CODE);
    p->depth = 1;
    // -1 until the record is stored, so context_end leaves the table alone when the element was
    // rejected.
    p->cur_context = -1;
    bool have_id = false;
    const char *name = nullptr;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "id") == 0) {
            rec.id = static_cast<uint32_t>(intattr(v));
            have_id = true;
        } else if (strcmp(a, "on_update") == 0) {
            // The bit is set whatever the attribute's value is, unlike on_locked, which sets or
            // clears bit 8 from its boolean.
            rec.flags |= 2;
        } else if (strcmp(a, "on_locked") == 0) {
            if (boolattr(v))
                rec.flags |= 8;
            else
                rec.flags &= ~8u;
        } else if (strcmp(a, "on_context") == 0) {
            // A dependency resolves only to a context whose element came earlier in the document,
            // and the stored value is the table index, not the document id.
            int idx = smap_find(&p->context_names, v);
            if (idx < 0)
                errf(p, "dependent context %s not previously defined", v);
            else
                rec.on_context = static_cast<uint32_t>(idx);
        } else if (strcmp(a, "on_subtree") == 0) {
            rec.flags |= 4;
            // on_subtree and byvar both write subtree; when both appear, the later attribute wins.
            rec.subtree = static_cast<uint32_t>(addstr_nt(&p->pool, v));
        } else if (strcmp(a, "byvar") == 0) {
            // The last slash splits the value: "a/b/c" gives table "a/b" and var "c".
            const char *slash = strrchr(v, '/');
            if (!slash) {
                errf(p, "missing '/' in tbl var %s", v);
            } else {
                std::string table(v, static_cast<size_t>(slash - v));
                rec.subtree = static_cast<uint32_t>(addstr_nt(&p->pool, table.c_str()));
                rec.var = static_cast<uint32_t>(addstr_nt(&p->pool, slash + 1));
            }
        } else if (strcmp(a, "name") == 0) {
            name = v;
            // The name is kept in erfu until context_end clears it.
            p->erfu.context = v;
            p->erfu.context_set = true;
        } else if (strcmp(a, "cache") == 0) {
            rec.cache = static_cast<uint32_t>(intattr(v));
        } else {
            errf(p, "unrecognised context attribute");
        }
    }
    // A missing id is reported, but the context is still stored, with id 0xffffffff.
    if (!have_id) {
        errf(p, "missing id attribute");
        rec.id = 0xffffffffu;
    }
    // Without a name nothing is stored, since both the name map and the id map are filled only
    // below.
    if (!name) {
        errf(p, "missing name attribute");
        return;
    }
    // The context's code starts at the next op; context_end resets this to 0 if no op follows.
    rec.code = static_cast<uint32_t>(p->ops.n);
    if (p->contexts.n == 0)
        p->contexts.add(); // index 0 is never given out
    // Indices start at 1, so a filter's zeroed context field never refers to a stored context.
    int idx = p->contexts.n;
    *p->contexts.add() = rec;
    p->cur_context = idx;
    p->context_code_start = p->ops.n;
    (void)imap_add(&p->context_ids, static_cast<int>(rec.id), idx);
    // A repeated id or name leaves the earlier mapping in place with no diagnostic, because
    // imap_add and smap_add then return -1; only an allocation failure is reported.
    if (smap_add(&p->context_names, name, idx) == -2)
        errf(p, "out of memory");
}

void context_end(pinfo *p)
{
    p->depth--;
    kzx_set_state(p, PS_TOP);
    // A context whose body emitted no op gets code 0 rather than an offset pointing at whatever
    // follows it.
    if (p->cur_context >= 0 && p->ops.n == p->context_code_start)
        p->contexts[p->cur_context].code = 0;
    p->cur_context = -1;
    p->erfu.context_set = false;
    p->erfu.context.clear();
}

// ---- filter definition ----

// "[!]fmt" with n numbers: the negation bit, the numbers read; false when fewer.
bool timeattr(kzx_fltdef *f, const char *v, const char *fmt, int n, int out[4])
{
    // A leading '!' on any of the time, day, date or yr values sets the same bit 1, so negation is
    // not kept per attribute.
    if (*v == '!') {
        f->negated |= 1;
        v++;
    }
    // All four pointers are passed whatever fmt uses; sscanf ignores the unused ones. A short
    // match returns fewer than n and empty input returns EOF (-1), and both give false.
    int got = sscanf(v, fmt, &out[0], &out[1], &out[2], &out[3]);
    return got == n;
}

void log_options(pinfo *p, kzx_fltdef *f, const char *v)
{
    // Splits on commas: "drop,debug" sets bit 16 of flags24 and bit 2 of flags25, and turns on
    // debug_logging. An empty item, as in "drop," or an empty value, is reported as unrecognised.
    std::string list(v);
    bool disable = false, other = false;
    size_t at = 0;
    // The loop leaves through the break after the last item; at reaches size() only after a
    // trailing comma, which yields one empty item.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string opt = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (opt == "disable") {
            f->flags24 |= 4;
            disable = true;
        } else if (opt == "modify") {
            f->flags24 |= 8;
            other = true;
        } else if (opt == "drop") {
            f->flags24 |= 16;
            other = true;
        } else if (opt == "data") {
            f->flags24 |= 64;
            other = true;
        } else if (opt == "passive") {
            f->flags24 |= 32;
            other = true;
        } else if (opt == "debug") {
            f->flags25 |= 2;
            p->debug_logging = true;
            other = true;
        } else {
            errf(p, "unrecognised log option");
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // disable together with any other option keeps the others and drops only bit 4. The conflict
    // is a note, not an error.
    if (disable && other) {
        notef(p, "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using other "
                 "log options instead.");
        f->flags24 &= static_cast<uint8_t>(~4u);
    }
}

void filter_start(pinfo *p, const XML_Char **attrs)
{
    kzx_fltdef *f = p->fltdef.next(); // counted only when the filter gets a rule
    // Growth zeroes only new space, and a discarded filter leaves its fields in this slot, so the
    // record is cleared here.
    memset(f, 0, sizeof *f);
    f->ctype = 1;
    f->init = 1;
    // Defaults: every interface, and 0xffff in the start fields until a time, day, date or yr
    // attribute sets them.
    f->ifmask = 0xffffffffu;
    f->start_hour = f->start_year = f->start_mday = f->start_month = f->start_wday = 0xffff;
    // Records the string pool's size before any of this filter's strings are appended.
    f->poolsize = static_cast<uint32_t>(p->pool.n);
    // The state, cmask and ctest attributes set these parser fields rather than fields of the
    // record.
    p->cur_state = 255;
    p->cur_cmask = p->cur_ctest = 0;
    // In filter_end, rules_in_filter decides whether the record is kept, and filter_named decides
    // whether its name entry must be removed.
    p->rules_in_filter = 0;
    p->filter_named = false;
    kzx_payload_filter_start(p);
    const char *name = nullptr;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        f = &p->fltdef[p->fltdef.n]; // the pool may move, the table does not here
        int num[4] = {0, 0, 0, 0};
        if (strcmp(a, "init") == 0) {
            f->init = static_cast<uint16_t>(intattr(v));
        } else if (strcmp(a, "state") == 0) {
            p->cur_state = static_cast<int>(intattr(v));
        } else if (strcmp(a, "cmask") == 0) {
            p->cur_cmask = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "ctest") == 0) {
            p->cur_ctest = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "ctype") == 0) {
            // The document's type id is mapped to a table index. The index must lie in [0,
            // KZX_MAX_APPTYPES) because it indexes type_filters and type_flags below; otherwise
            // the filter falls to type 0.
            int t = imap_find(&p->apptype_ids, static_cast<int>(intattr(v)));
            if (t < 0 || t >= KZX_MAX_APPTYPES) {
                errf(p, "filter using contype which has not been defined");
                f->ctype = 0;
            } else {
                f->ctype = static_cast<uint16_t>(t);
            }
        } else if (strcmp(a, "time") == 0) {
            // Example: "!08:00,17:30" sets the negation bit and stores 8, 0, 17, 30. On a short
            // match the numbers that were parsed are still stored and the rest stay 0 from num.
            bool ok = timeattr(f, v, "%d:%d,%d:%d", 4, num);
            f->start_hour = static_cast<uint16_t>(num[0]);
            f->start_minute = static_cast<uint16_t>(num[1]);
            f->end_hour = static_cast<uint16_t>(num[2]);
            f->end_minute = static_cast<uint16_t>(num[3]);
            if (!ok)
                errf(p, "expected time attribute time hh:mm,hh:mm");
        } else if (strcmp(a, "day") == 0) {
            bool ok = timeattr(f, v, "%d,%d", 2, num);
            f->start_wday = static_cast<uint16_t>(num[0]);
            f->end_wday = static_cast<uint16_t>(num[1]);
            if (!ok)
                errf(p, "expected day attribute day dd,dd");
        } else if (strcmp(a, "date") == 0) {
            // Month comes before day: "12-24,12-26" gives start month 12, day 24, end month 12,
            // day 26.
            bool ok = timeattr(f, v, "%d-%d,%d-%d", 4, num);
            f->start_month = static_cast<uint16_t>(num[0]);
            f->start_mday = static_cast<uint16_t>(num[1]);
            f->end_month = static_cast<uint16_t>(num[2]);
            f->end_mday = static_cast<uint16_t>(num[3]);
            if (!ok)
                errf(p, "expected date attribute day mm-dd,mm-dd");
        } else if (strcmp(a, "yr") == 0) {
            bool ok = timeattr(f, v, "%d,%d", 2, num);
            f->start_year = static_cast<uint16_t>(num[0]);
            f->end_year = static_cast<uint16_t>(num[1]);
            if (!ok)
                errf(p, "expected yr attribute yy,yy");
        } else if (strcmp(a, "interfaces") == 0) {
            // The mask is converted to 32 bits. A 0 mask is kept but reported.
            f->ifmask = static_cast<uint32_t>(intattr(v));
            if (f->ifmask == 0)
                errf(p, "filter defined for 0 interfaces");
        } else if (strcmp(a, "schedbits") == 0) {
            // The map starts zeroed, so bytes schedattr leaves untouched are copied as 0. f is
            // re-read after the call, since the call receives the whole parser.
            uint8_t map[21] = {0};
            int real = schedattr(p, v, map);
            f = &p->fltdef[p->fltdef.n];
            memcpy(f->schedbits, map, sizeof map);
            if (real)
                f->flags24 |= 128;
        } else if (strcmp(a, "log") == 0) {
            log_options(p, f, v);
        } else if (strcmp(a, "id") == 0) {
            f->id = static_cast<uint32_t>(intattr(v));
            // A new filter id restarts erfu's rule number at 0.
            p->erfu.rule = 0;
        } else if (strcmp(a, "name") == 0) {
            name = v;
            p->erfu.filter = v;
            p->erfu.filter_set = true;
            // The name is appended to the pool even when no op exists to take its offset; when one
            // does, the last op emitted so far points at it.
            int off = addstr_nt(&p->pool, v);
            if (p->ops.n > 0)
                p->ops[p->ops.n - 1].s = static_cast<uint32_t>(off);
            // An exact, case-sensitive match on this one filter name sets bit 8 of flags25.
            if (strcmp(v, "Bypass Network Scanner Traffic") == 0)
                f->flags25 |= 8;
        } else if (strcmp(a, "log_first_pdu") == 0) {
            // Only bit 0 of flags25 is replaced, from the value's lowest bit: "3" sets it and "2"
            // clears it.
            f->flags25 = static_cast<uint8_t>((f->flags25 & ~1u) | (intattr(v) & 1));
        } else if (strcmp(a, "log_first_pdu_time_interval") == 0) {
            f->pdu_interval = static_cast<uint32_t>(intattr(v));
        } else if (strcmp(a, "context") == 0) {
            // context and ruleContextId resolve to the same table index, one by name and the other
            // by document id; whichever comes later overrides the earlier.
            int idx = smap_find(&p->context_names, v);
            if (idx < 0)
                errf(p, "undefined context %s\n", v);
            else
                f->context = static_cast<uint32_t>(idx);
        } else if (strcmp(a, "ruleContextId") == 0) {
            int idx = imap_find(&p->context_ids, static_cast<int>(intattr(v)));
            if (idx < 0)
                errf(p, "undefined context %s\n", v);
            else
                f->context = static_cast<uint32_t>(idx);
        } else {
            errf(p, "unrecognised attribute");
        }
    }
    f = &p->fltdef[p->fltdef.n];
    // The sequence number counts filters of this type so far: the third filter of type 5 gets seq
    // 2. filter_end gives the number back if the filter is discarded.
    f->seq = p->type_filters[f->ctype]++;
    // CT_INBOUND is read only after all attributes, so the attribute order does not matter.
    if (p->type_flags[f->ctype] & CT_INBOUND)
        f->flags25 |= 4;
    if (name) {
        int rc = fltmap_add(&p->fltmap, f->ctype, f->seq, name);
        // A (type, seq) pair that is already named returns -1 and leaves filter_named false, so
        // filter_end never deletes another filter's name.
        p->filter_named = rc == 0;
        if (rc == -2)
            errf(p, "out of memory");
    }
    // Set last: through PS_FILTER, the filter's child elements go to parsePayloadFilter.
    kzx_set_state(p, PS_FILTER);
}

void filter_end(pinfo *p)
{
    // The record at index n is the one filter_start filled; only n++ makes it part of the table.
    kzx_fltdef *f = &p->fltdef[p->fltdef.n];
    if (p->rules_in_filter > 0) {
        p->fltdef.n++;
    } else {
        // Discarded: its sequence number goes back to its type, and so does the name
        // entry, which would otherwise name the next filter of that number.
        p->type_filters[f->ctype]--;
        if (p->filter_named)
            (void)fltmap_del(&p->fltmap, f->ctype, f->seq);
    }
    // Checked for every filter, kept or discarded, and reset for the next one.
    if (p->counter_expected)
        errf(p, "missing counter");
    p->counter_expected = false;
    p->filter_named = false;
    p->erfu.filter_set = false;
    p->erfu.filter.clear();
    kzx_set_state(p, PS_TOP);
}

// ---- interface configuration ----

struct IfSetting {
    const char *name;
    int slot;
    bool is_bool;
};
const IfSetting kIfSettings[] = {
    {"EnableTCPStatefulInspection", KZX_IF_TCP_STATEFUL, true},
    {"EnableTCPStatefulLogging", KZX_IF_TCP_STATEFUL_LOG, true},
    {"EnableUDPStatefulInspection", KZX_IF_UDP_STATEFUL, true},
    {"EnableUDPStatefulLogging", KZX_IF_UDP_STATEFUL_LOG, true},
    {"EnableICMPStatefulInspection", KZX_IF_ICMP_STATEFUL, true},
    {"EnableICMPStatefulLogging", KZX_IF_ICMP_STATEFUL_LOG, true},
    {"IncomingConnectionLimit", KZX_IF_INCOMING_LIMIT, false},
    {"OutgoingConnectionLimit", KZX_IF_OUTGOING_LIMIT, false},
    {"HalfOpenConnectionLimit", KZX_IF_HALFOPEN_LIMIT, false},
    {"DenyFragmentedPackets", KZX_IF_DENY_FRAGMENTED, true},
    {"DenyTcpEcnFlags", KZX_IF_DENY_TCP_ECN, true},
};
const char *const kIfRetired[] = {
    "AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP", "AllowIncomingPassiveFTP",    "AllowOutgoingPassiveFTP",
    "SynFloodProtectionThreshold", "AckStormDropConnection", "AckStormProtectionThreshold"};
const char *const kIfIgnored[] = {"interfaceName", "name", "statefulConfiguration", "id"};

void interface_config(pinfo *p, const XML_Char **attrs)
{
    kzx_ifconfig rec {};
    rec.nvalues = KZX_IF_NSETTINGS;
    bool have_id = false;
    unsigned long id = 0;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcasecmp(a, "interface") == 0) {
            id = intattr(v);
            have_id = true;
            continue;
        }
        bool done = false;
        // The ignored names are tested first. A match makes the settings and retired loops skip
        // the attribute, so it is neither stored nor reported.
        for (const char *ign : kIfIgnored)
            done = done || strcasecmp(a, ign) == 0;
        for (const IfSetting &s : kIfSettings) {
            if (done || strcasecmp(a, s.name) != 0)
                continue;
            done = true;
            // Boolean settings go through boolattr and limits through intattr; a repeated
            // attribute overwrites its slot.
            rec.value[s.slot] = s.is_bool ? static_cast<uint32_t>(boolattr(v)) : static_cast<uint32_t>(intattr(v));
            // A false UDP setting on any interface sets this parser-wide flag, which nothing here
            // clears.
            if (s.slot == KZX_IF_UDP_STATEFUL && !boolattr(v))
                p->udp_not_stateful = true;
        }
        for (const char *old : kIfRetired) {
            if (!done && strcasecmp(a, old) == 0) {
                // Retired settings are accepted with a note rather than an error.
                notef(p, "Interface setting is no longer supported '%s'", a);
                done = true;
            }
        }
        if (!done)
            errf(p, "unexpected attribute");
    }
    // Without an interface attribute, the settings parsed above are dropped.
    if (!have_id) {
        errf(p, "no interface id specified");
        return;
    }
    // The table at the end holds one 56-byte entry per id up to the largest.
    if (id > 65535) {
        errf(p, "interface id %lu out of range 0-65535", id);
        return;
    }
    // A repeated interface id still appends a record, but the id map keeps pointing at the first
    // one.
    int idx = p->ifconfig.n;
    *p->ifconfig.add() = rec;
    (void)imap_add(&p->interface_ids, static_cast<int>(id), idx);
    // max_interface keeps the largest id seen, which sizes that table.
    if (id > p->max_interface)
        p->max_interface = id;
}

// ---- dispatch ----

void top_level(pinfo *p, const char *name, const XML_Char **attrs)
{
    if (strcmp(name, "conType") == 0 || strcmp(name, "sslConfig") == 0) {
        // The last argument tells parseConTypeElement whether the element was sslConfig; a false
        // return means the element was not accepted.
        if (!parseConTypeElement(p, name, attrs, strcmp(name, "sslConfig") == 0))
            errf(p, "unrecognised element");
    } else if (strcmp(name, "filter") == 0 || strcasecmp(name, "payloadfilter") == 0) {
        filter_start(p, attrs);
    } else if (strcmp(name, "fset") == 0) {
        // its children are read as top-level elements
    } else if (strcasecmp(name, "PacketEngine") == 0) {
        // Only the state changes; PacketEngine's children are then read by parsePacketFilter.
        kzx_set_state(p, PS_PACKETENGINE);
    } else if (strcasecmp(name, "SystemSetting") == 0) {
        parse_system_setting(p, name, attrs);
    } else if (strcmp(name, "context") == 0) {
        context_start(p, attrs);
    } else if (strcasecmp(name, "InterfaceConfig") == 0) {
        interface_config(p, attrs);
    } else {
        errf(p, "unrecognised element");
    }
}

} // namespace

void XMLCALL kzx_start_element(void *user, const XML_Char *name, const XML_Char **attrs)
{
    auto *p = static_cast<pinfo *>(user);
    // Raised before any early return and lowered at the end of kzx_end_element, so the two stay
    // paired for every tag.
    p->xml_depth++;
    // Character data gathered before this tag is handled first, under the state it arrived in,
    // because the handlers below may change the state.
    processTextData(p);
    // On failure the element is reported and not dispatched to any handler.
    if (!kzx_lex_room(p)) {
        errf(p, "alloc typetab failed");
        return;
    }
    switch (p->state) {
    case PS_TOP: top_level(p, name, attrs); break;
    case PS_TYPE: parseTypedef(p, name, attrs); break;
    // A context's body and a filter's body use the same element handler.
    case PS_CODE:
    case PS_FILTER: parsePayloadFilter(p, name, attrs); break;
    case PS_PACKETENGINE: parsePacketFilter(p, name, attrs); break;
    case PS_PACKETFILTER: parsePacketRule(p, name, attrs); break;
    case PS_CONTYPE: parseConType(p, name, attrs); break;
    case PS_LOGPOLICY: parseLoggingPolicy(p, name, attrs); break;
    default: errf(p, "unrecognised element"); break;
    }
}

void XMLCALL kzx_end_element(void *user, const XML_Char *name)
{
    auto *p = static_cast<pinfo *>(user);
    processTextData(p);
    // kzx_payload_end sees every end tag, before any state change below; its result is used only
    // after the construct is closed.
    int closed_block = kzx_payload_end(p, name);
    // An end tag closes a construct only when it ends the element that opened it.
    if (strcmp(name, "context") == 0 && kzx_closes(p, PS_CODE) && p->depth == 1) {
        context_end(p);
    } else if ((strcmp(name, "filter") == 0 || strcasecmp(name, "payloadfilter") == 0) && kzx_closes(p, PS_FILTER)) {
        filter_end(p);
    } else if ((strcmp(name, "conType") == 0 || strcmp(name, "sslConfig") == 0) && kzx_closes(p, PS_CONTYPE)) {
        // conType and sslConfig have no end function of their own, so depth, state and erfu's type
        // name are reset here.
        p->depth--;
        kzx_set_state(p, PS_TOP);
        p->erfu.apptype_set = false;
        p->erfu.apptype.clear();
    } else if (strcasecmp(name, "PacketEngine") == 0 && kzx_closes(p, PS_PACKETENGINE)) {
        kzx_set_state(p, PS_TOP);
        kzx_packet_engine_end(p);
    } else if (strcmp(name, "LoggingPolicy") == 0 && kzx_closes(p, PS_LOGPOLICY)) {
        kzx_logging_policy_end(p);
        // LoggingPolicy and PacketFilter sit inside PacketEngine, so their end returns to
        // PS_PACKETENGINE, not PS_TOP.
        p->state = PS_PACKETENGINE;
    } else if (strcmp(name, "PacketFilter") == 0 && kzx_closes(p, PS_PACKETFILTER)) {
        kzx_packet_filter_end(p);
        p->state = PS_PACKETENGINE;
    }
    // The two ops with value 1 are appended after the construct-closing branch, so context_end's
    // empty-body check has already been made without them.
    if (closed_block) {
        kzx_add_op(p, 1);
        kzx_add_op(p, 1);
    }
    p->xml_depth--;
}
