// The payload-inspection language: application-type children (init code, subroutines,
// events, variables), filter children (rules, variables, options, structured control
// flow of code), the closing of those elements, and the event table.
// Type definitions are in cfg_typedef.cpp.
#include "cfg_payload.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_asm.h"
#include "cfg_pattern.h"
#include "cfg_payload_int.h"
#include "cfg_settings.h"

namespace {

// The kind of application-type child parseConType last opened. kzx_payload_end uses it to run
// init_code_end for fwd and bwd init code.
enum { C6_OTHER = 0, C6_FWD = 1, C6_BWD = 2 };

// ---- code blocks: if and for ----

kzx_block *top(pinfo *p) { return p->pl.stack.empty() ? nullptr : &p->pl.stack.back(); }

// The open block that this element is directly inside, when it is an if of code.
kzx_block *parent_if(pinfo *p, bool code)
{
    // Accepts only an if block of the same code/non-code kind that was opened exactly one XML
    // level up. A then or else nested deeper in another element is rejected.
    kzx_block *b = top(p);
    return b && b->kind == KZX_BLK_IF && b->code == code && b->xml_depth == p->xml_depth - 1 ? b : nullptr;
}

// The block this end tag closes: the top one, opened by the element ending now.
kzx_block *closing(pinfo *p, uint32_t kind, bool code)
{
    kzx_block *b = top(p);
    // Matches only a block opened at the current depth, that is, by the element whose end tag is
    // being handled.
    return b && b->kind == kind && b->code == code && b->xml_depth == p->xml_depth ? b : nullptr;
}

// `a` is where the condition code starts, `b` stays 0 until a then clause, and `label` is resolved
// to the end of the if via `code_labels` when it closes.
void code_if(pinfo *p)
{
    kzx_block b;
    b.kind = KZX_BLK_IF;
    b.a = static_cast<uint32_t>(p->ops.n);
    b.code = true;
    b.xml_depth = p->xml_depth;
    b.label = p->pl.next_label++;
    p->pl.stack.push_back(b);
}

void code_then(pinfo *p)
{
    // The separator ends the condition. `b` then records the index of the op 65, whose `s` field
    // code_else or code_if_end later patches to the start of the next branch or the end of the if.
    // The separator means that index is never 0, so 0 can mean "no then yet".
    kzx_add_op(p, 0);
    kzx_block *b = parent_if(p, true);
    if (!b) {
        errf(p, "<then/> not directly inside <if>");
        return;
    }
    if (b->b != 0)
        errf(p, "misplaced <then/> clause");
    b->b = static_cast<uint32_t>(p->ops.n);
    kzx_add_op(p, 65, b->a);
}

void code_else(pinfo *p, bool elseif)
{
    // Ends the then branch with op 66 to the if's end label, then patches the pending op 65 to
    // continue right after it. elseif resets `b` to 0 so a new then is required. else sets `b` to
    // the nonzero `a`, so a later then or else is rejected.
    kzx_add_op(p, 0);
    kzx_block *b = parent_if(p, true);
    if (!b) {
        errf(p, "else/elsif not directly inside <if>");
        return;
    }
    if (b->b == 0) {
        errf(p, "else without preceding <then> clause");
        return;
    }
    if (b->after_else) {
        errf(p, "extraneous else clause");
        return;
    }
    kzx_add_op(p, 66, static_cast<uint32_t>(b->label));
    p->ops[static_cast<int>(b->b)].s = static_cast<uint32_t>(p->ops.n);
    b->b = elseif ? 0 : b->a;
    b->after_else = !elseif;
}

void code_if_end(pinfo *p, kzx_block *b)
{
    // Emits a final separator, points a then without an else at the end, and binds the label to
    // that end for every op 66 the else clauses emitted.
    if (b->b == 0)
        errf(p, "missing <then> clause");
    kzx_add_op(p, 0);
    const auto after = static_cast<uint32_t>(p->ops.n);
    if (b->b != 0 && !b->after_else)
        p->ops[static_cast<int>(b->b)].s = after;
    (void)imap_add(&p->code_labels, b->label, static_cast<int>(after));
    p->pl.stack.pop_back();
}

// Needs each of map, i and v exactly once as a register. Op 118 carries the i and v registers and
// packs the map register's low 4 bits with 0x20.
void code_for(pinfo *p, const char **attrs)
{
    uint32_t reg[3] = {0, 0, 0};
    int given[3] = {0, 0, 0};
    static const char *const kNames[3] = {"map", "i", "v"};
    for (int i = 0; attrs[i]; i += 2) {
        int which = -1;
        for (int k = 0; k < 3; k++)
            if (strcmp(attrs[i], kNames[k]) == 0)
                which = k;
        if (which < 0) {
            errf(p, "unrecognised attribute");
            continue;
        }
        uint32_t n = 0;
        if (kzx_register(p, attrs[i + 1], &n) != KZX_NOT_REG) {
            reg[which] = n;
            given[which]++;
        }
    }
    if (given[0] != 1 || given[1] != 1 || given[2] != 1)
        errf(p, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
    kzx_add_op(p, 118, reg[1], reg[2], static_cast<uint8_t>((reg[0] & 15) | 0x20));
    kzx_block b;
    b.kind = KZX_BLK_LOOP;
    // `a` is the index of the op 65 emitted next. `label` is the break target after the loop, and
    // `label_next` is the continue target.
    b.a = static_cast<uint32_t>(p->ops.n);
    b.code = true;
    b.xml_depth = p->xml_depth;
    b.label = p->pl.next_label++;
    b.label_next = p->pl.next_label++;
    p->pl.stack.push_back(b);
    kzx_add_op(p, 65, 0);
}

// Walks the open blocks from the innermost one. It passes through if blocks of code, stops at any
// non-code block or other kind, and jumps to the nearest loop's exit or continue label.
void code_break(pinfo *p, bool is_break)
{
    std::vector<kzx_block> &st = p->pl.stack;
    for (size_t i = st.size(); i-- > 0;) {
        const kzx_block &b = st[i];
        if (!b.code)
            break;
        if (b.kind == KZX_BLK_IF)
            continue;
        if (b.kind != KZX_BLK_LOOP)
            break;
        if (b.b != 0) {
            errf(p, "misplaced <break/continue> clause");
            return;
        }
        kzx_add_op(p, 66, static_cast<uint32_t>(is_break ? b.label : b.label_next));
        return;
    }
    errf(p, "<break/continue> not inside <for>");
}

// Lays out the loop as [118][65] body [119][64][120]. Continue lands on the copy of op 118's
// operands in op 119, break lands on op 120, and op 65's `s` is patched to op 120's index (the
// value kzx_add_op returns for it).
void code_for_end(pinfo *p)
{
    kzx_block *b = closing(p, KZX_BLK_LOOP, true);
    if (!b) {
        errf(p, "misplace end of <for> construct");
        return;
    }
    const kzx_subop first = p->ops[static_cast<int>(b->a) - 1];
    (void)imap_add(&p->code_labels, b->label_next, p->ops.n);
    kzx_add_op(p, 119, first.s, first.t, first.flags);
    kzx_add_op(p, 64, b->a);
    const int endfor = kzx_add_op(p, 120);
    (void)imap_add(&p->code_labels, b->label, endfor);
    p->ops[static_cast<int>(b->a)].s = static_cast<uint32_t>(endfor);
    p->pl.stack.pop_back();
}

// ---- variables ----

bool has_colon(const char *s) { return strchr(s, ':') != nullptr; }

// Enters a new variable name: "duplicate var definition" when the target map has it,
// the uniqueness message when another map does. True when it is new everywhere.
bool new_var(pinfo *p, kzx_smap *target, const char *name, const char *unique_fmt)
{
    // The target map is checked first for a plain duplicate. `all_vars` then holds every variable
    // name of every map (its value 0 only marks presence): smap_add returns -1 for a name already
    // there and -2 when out of memory.
    if (smap_find(target, name) >= 0) {
        errf(p, "duplicate var definition %s", name);
        return false;
    }
    int rc = smap_add(&p->pl.all_vars, name, 0);
    if (rc == -1)
        errf(p, unique_fmt, name);
    else if (rc == -2)
        errf(p, "out of memory");
    return rc == 0;
}

void add_global(pinfo *p, const char *name)
{
    if (!new_var(p, &p->global_vars, name, "variable %s is not globally unique"))
        return;
    // Globals are numbered in order of definition. `nglobals` grows even when the add fails for
    // lack of memory.
    if (smap_add(&p->global_vars, name, static_cast<int>(p->nglobals)) == -2)
        errf(p, "out of memory");
    p->nglobals++;
}

void add_connection(pinfo *p, const char *name, int type, const char *unique_fmt)
{
    if (!new_var(p, &p->conn_vars, name, unique_fmt))
        return;
    // A type outside the table falls back to type 0. Each type numbers its own connection
    // variables from 0, and `conn_var_types` remembers which type a name belongs to.
    if (type < 0 || type >= KZX_MAX_APPTYPES)
        type = 0;
    if (smap_add(&p->conn_vars, name, static_cast<int>(p->type_conn_vars[type])) == -2 ||
        smap_add(&p->conn_var_types, name, type) == -2)
        errf(p, "out of memory");
    p->type_conn_vars[type]++;
}

// name and scope of a var element; other attributes are reported.
void var_attrs(pinfo *p, const char **attrs, const char **name, const char **scope)
{
    *name = *scope = nullptr;
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "name") == 0)
            *name = attrs[i + 1];
        else if (strcmp(attrs[i], "scope") == 0)
            *scope = attrs[i + 1];
        else
            errf(p, "unrecognised attribute");
    }
}

// A var of an application type: global, or connection (also "local").
void contype_var(pinfo *p, const char **attrs)
{
    const char *name, *scope;
    var_attrs(p, attrs, &name, &scope);
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    if (!has_colon(name)) {
        errf(p, "variable name %s is not of form prefix:name", name);
        return;
    }
    // "local" is taken as connection scope, and any other scope is reported.
    bool global = scope && strcmp(scope, "global") == 0;
    bool conn = scope && (strcmp(scope, "connection") == 0 || strcmp(scope, "local") == 0);
    if (!global && !conn) {
        errf(p, "scope=connection|global must be specified for variable %s", name);
        return;
    }
    if (global)
        add_global(p, name);
    else
        add_connection(p, name, p->cur_apptype, "variable %s is not globally unique");
}

// A var in a context, subroutine or exec block: global only.
void code_var(pinfo *p, const char **attrs)
{
    const char *name, *scope;
    var_attrs(p, attrs, &name, &scope);
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    if (!has_colon(name)) {
        errf(p, "variable name %s is not of form prefix:name", name);
        return;
    }
    if (!scope) {
        errf(p, "scope=global must be specified for variable %s", name);
        return;
    }
    if (strcmp(scope, "global") != 0) {
        errf(p, "variable name %s only global scope allowed in sub/context", name);
        return;
    }
    add_global(p, name);
}

// A var of a filter: a connection variable of the filter's type, known as "id:name".
void filter_var(pinfo *p, const char **attrs)
{
    const char *name, *scope;
    var_attrs(p, attrs, &name, &scope);
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    if (has_colon(name)) {
        errf(p, "filter scoped variable '%s' must not contain ':'", name);
        return;
    }
    if (scope && strcmp(scope, "global") == 0) {
        errf(p, "global variable '%s' must be defined in conType", name);
        return;
    }
    if (!scope || (strcmp(scope, "filter") != 0 && strcmp(scope, "local") != 0)) {
        errf(p, "scope=filter|local must be specified for variable '%s'", name);
        return;
    }
    // The filter being defined is the entry at `fltdef.n`, as in filter_options_element and
    // rule_start. For example, filter id 12 with var "count" registers "12:count" as a connection
    // variable of the filter's type.
    const kzx_fltdef &f = p->fltdef[p->fltdef.n];
    std::string scoped = std::to_string(f.id) + ":" + name;
    add_connection(p, scoped.c_str(), f.ctype, "variable '%s' is not globally unique");
}

// ---- filter options ----

// A 16-bit number: above 65535 is an error (not cut to 16 bits).
bool u16attr(pinfo *p, const char *name, const char *text, uint16_t *out)
{
    const char *s = text;
    while (*s == ' ' || *s == '\t')
        s++;
    // Leading blanks are skipped, and a minus sign is forced to 0x10000 so a negative number is
    // reported instead of wrapping. For example, "70000" and "-1" are both errors and leave `*out`
    // unchanged.
    unsigned long v = *s == '-' ? 0x10000ul : intattr(s);
    if (v > 0xffff) {
        errf(p, "%s value %s out of range (0-65535)", name, text);
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

void setbit8(uint8_t *byte, int bit, bool on)
{
    *byte = static_cast<uint8_t>(on ? (*byte | (1u << bit)) : (*byte & ~(1u << bit)));
}

void log_options_element(pinfo *p, const char **attrs)
{
    // Bands map as uri 5, sys 2, global 0, and "#N" for N from 0 to 8. Any other text parses as 9,
    // which fails the range check. For example, "#3" gives 3, while "#9" and "#3x" are reported
    // and fall back to band 0.
    const char *band_text = attr(attrs, "band");
    int band = 0;
    if (!band_text) {
        errf(p, "no log band specified");
    } else if (strcmp(band_text, "uri") == 0) {
        band = 5;
    } else if (strcmp(band_text, "sys") == 0) {
        band = 2;
    } else if (strcmp(band_text, "global") == 0) {
        band = 0;
    } else {
        char *end = nullptr;
        unsigned long n =
            band_text[0] == '#' && band_text[1] >= '0' && band_text[1] <= '9' ? strtoul(band_text + 1, &end, 10) : 9;
        if (n > 8 || (end && *end)) {
            errf(p, "invalid log band");
            n = 0;
        }
        band = static_cast<int>(n);
    }
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "band") == 0 || strcmp(a, "passive") == 0)
            continue;
        if (strcmp(a, "drop") == 0 || strcmp(a, "data") == 0) {
            // Without a valid band attribute, drop and data are skipped instead of changing band
            // 0.
            if (!band_text)
                continue;
            // drop is bit 1 and data is bit 2 of the band's word. An odd value sets the bit and an
            // even value clears it.
            const uint32_t bit = strcmp(a, "drop") == 0 ? 1u : 2u;
            if (intattr(v) & 1)
                p->logband[band] |= bit;
            else
                p->logband[band] &= ~bit;
        } else {
            errf(p, "unrecognised log option");
        }
    }
}

// One complete hex pipe of byte values ("|20 7f|"), at most 256 bytes, into set bits.
bool hexpipe_set(const char *text, uint8_t set[32])
{
    // Bits are collected in a local set and merged only after the whole list parses, so a bad list
    // changes nothing. For example, "|20 7f|" sets bit 0 of byte 4 (0x20) and bit 7 of byte 15
    // (0x7f).
    size_t n = strlen(text);
    if (n < 2 || text[0] != '|' || text[n - 1] != '|')
        return false;
    uint8_t bits[32] = {0};
    int hi = -1, count = 0;
    for (size_t i = 1; i + 1 < n; i++) {
        char c = text[i];
        if (c == ' ' || c == '-')
            continue;
        int v = kzx_hexval(c);
        if (v < 0)
            return false;
        if (hi < 0) {
            hi = v;
            continue;
        }
        int b = hi * 16 + v;
        hi = -1;
        if (++count > 256)
            return false;
        bits[b / 8] = static_cast<uint8_t>(bits[b / 8] | (1u << (b % 8)));
    }
    if (hi >= 0)
        return false;
    for (int i = 0; i < 32; i++)
        set[i] |= bits[i];
    return true;
}

void urioptions_element(pinfo *p, const char **attrs)
{
    kzx_urioptions &u = p->uri;
    struct Flag {
        const char *name;
        int bit;
    };
    static const Flag kFlags[] = {
        {"latin1_raw", 1}, {"ctrl_raw", 2}, {"latin1_uri", 3}, {"latin1_query", 4}, {"nocheck_traversal", 5}};
    struct Word {
        const char *name;
        uint16_t kzx_urioptions::*field;
    };
    static const Word kWords[] = {
        {"max_pathdepth", &kzx_urioptions::max_pathdepth},
        {"max_pathlen", &kzx_urioptions::max_pathlen},
        {"detect_pathdepth", &kzx_urioptions::detect_pathdepth},
        {"detect_traversal", &kzx_urioptions::detect_traversal},
        {"detect_illegalchar", &kzx_urioptions::detect_illegalchar},
        {"detect_invalidutf8", &kzx_urioptions::detect_invalidutf8},
        {"detect_invalidhex", &kzx_urioptions::detect_invalidhex},
        {"detect_uripathlen", &kzx_urioptions::detect_uripathlen},
        {"detect_disabledchar", &kzx_urioptions::detect_disabledchar},
        {"detect_doubledecode", &kzx_urioptions::detect_doubledecode},
    };
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        // Each of the three disallowed lists is a hex pipe merged into its set. A valid raw list
        // also sets bit 0 of the flags.
        uint8_t *set = strcmp(a, "raw_disallowed") == 0     ? u.raw_disallowed
                       : strcmp(a, "uri_disallowed") == 0   ? u.uri_disallowed
                       : strcmp(a, "query_disallowed") == 0 ? u.query_disallowed
                                                            : nullptr;
        if (set) {
            if (!hexpipe_set(v, set))
                errf(p, "invalid hex char list");
            else if (set == u.raw_disallowed)
                u.flags |= 1;
            continue;
        }
        // `done` keeps a name from matching more than one table entry. The words go through
        // u16attr by member pointer, so each is range checked.
        bool done = false;
        for (const Flag &f : kFlags)
            if (!done && strcmp(a, f.name) == 0) {
                setbit8(&u.flags, f.bit, (intattr(v) & 1) != 0);
                done = true;
            }
        for (const Word &w : kWords)
            if (!done && strcmp(a, w.name) == 0) {
                (void)u16attr(p, a, v, &(u.*w.field));
                done = true;
            }
        if (!done)
            errf(p, "unrecognised attribute");
    }
}

void filter_options_element(pinfo *p, const char **attrs)
{
    // Turning debug_mode on also sets the debug code flag and debug logging. Turning it off clears
    // only the filter bit.
    kzx_fltdef &f = p->fltdef[p->fltdef.n];
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        const bool on = (intattr(v) & 1) != 0;
        if (strcmp(a, "packet_reset") == 0) {
            setbit8(&f.flags24, 0, on);
        } else if (strcmp(a, "message_reset") == 0) {
            setbit8(&f.flags24, 1, on);
        } else if (strcmp(a, "debug_mode") == 0) {
            setbit8(&f.flags25, 1, on);
            if (on) {
                p->code_flags |= KZX_CF_DEBUG;
                p->debug_logging = true;
            }
        } else {
            errf(p, "unrecognised attribute");
        }
    }
}

// ---- rules ----

bool is_rule_element(const char *name)
{
    static const char *const kRules[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};
    for (const char *r : kRules)
        if (strcmp(name, r) == 0)
            return true;
    return false;
}

kzx_rule &rule_slot(kzx_tagblock &tb, int i)
{
    while (tb.rules.n <= i)
        tb.rules.add();
    return tb.rules[i];
}

// "%d,%d" (a single number sets both) into two 16-bit bounds.
bool bounds_attr(pinfo *p, const char *name, const char *text, uint16_t *lo, uint16_t *hi)
{
    // "10,20" gives bounds 10 and 20, and a single "5" sets both to 5. Text with no leading number
    // leaves both bounds as they were and still counts as success.
    long a = 0, b = 0;
    int n = sscanf(text, "%ld,%ld", &a, &b);
    if (n < 1)
        return true;
    if (n == 1)
        b = a;
    if (a < 0 || a > 0xffff || b < 0 || b > 0xffff) {
        errf(p, "%s value %s out of range (0-65535)", name, text);
        return false;
    }
    *lo = static_cast<uint16_t>(a);
    *hi = static_cast<uint16_t>(b);
    return true;
}

void rule_start(pinfo *p, const char *name, const char **attrs)
{
    kzx_payload_state &pl = p->pl;
    // A rule element inside an open rule is rejected before any state is touched.
    if (pl.rule_open) {
        // A rule's code holds no rules: the open one would be overwritten.
        errf(p, "unexpected element");
        return;
    }
    const kzx_fltdef &f = p->fltdef[p->fltdef.n];
    // The rule is built in `cur_rule`, and its code starts at the current end of `ops`.
    p->cur_rule = kzx_rule {};
    p->erfu.rule++;
    pl.code_start = p->ops.n;

    // The tag.
    int tag;
    if (strcmp(name, "uri") == 0) {
        tag = 2;
    } else if (strcmp(name, "uriquery") == 0) {
        tag = 3;
    } else {
        tag = strcmp(name, "bwd") == 0 || strcmp(name, "rev") == 0 ? 1 : 0;
        if (p->pragma_tag)
            tag = p->pragma_tag;
    }
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "reverse") == 0 && boolattr(attrs[i + 1]))
            tag = 1;
        else if (strcmp(attrs[i], "tag") == 0)
            tag = kzx_tag_value(p, attrs[i + 1]);
    }
    if ((f.flags25 & 4) && !p->pragma_tag) {
        if (tag == 0)
            tag = 6;
        else if (tag == 1)
            tag = 7;
    }

    // Init rules and counters.
    const bool init = strcmp(name, "init") == 0;
    bool counter = false;
    // When a counter is pending, the next rule must be a counter element without an event, and it
    // takes the tag of the rule before it.
    if (p->counter_expected) {
        if (strcmp(name, "counter") != 0 || attr(attrs, "event"))
            errf(p, "missing counter");
        counter = true;
        tag = pl.prev_tag;
    } else if (strcmp(name, "counter") == 0) {
        errf(p, "counter without rule");
        return;
    }

    // A rule element without attributes (not init, not a counter) opens nothing.
    if (!attrs[0] && !init && !counter)
        return;
    if (tag < 0 || tag >= KZX_NTAGS)
        tag = 0;

    kzx_rule &r = p->cur_rule;
    pl.rule_open = true;
    pl.rule_depth = p->xml_depth;
    pl.rule_tag = tag;
    pl.rule_event = false;
    pl.rule_counter = counter;
    pl.rule_init_or_counter = init || counter;
    p->cur_tag = tag;
    p->max_jump = 0;
    p->code_flags |= KZX_CF_RULE;
    kzx_tagblock &tb = p->tags[tag];
    if (init) {
        r.flags |= 8;
        tb.ninit++;
    }

    // The filter's values, then the attributes.
    r.key = f.seq;
    r.apptype = static_cast<uint8_t>(f.ctype);
    r.code = static_cast<uint32_t>(pl.code_start);
    r.state = static_cast<uint8_t>(p->cur_state);
    // The low nibble holds cmask and the high nibble ctest. For example, cmask 3 with ctest 5
    // gives 0x53, and the cmask and ctest attributes below replace one nibble each.
    r.conn = static_cast<uint8_t>((p->cur_cmask & 15) | ((p->cur_ctest & 15) << 4));
    const char *pat = nullptr, *event = nullptr;
    bool have_gap = false;
    for (int i = 0; attrs[i]; i += 2) {
        const char *a = attrs[i], *v = attrs[i + 1];
        if (strcmp(a, "pat") == 0) {
            pat = v;
        } else if (strcmp(a, "event") == 0) {
            event = v;
        } else if (strcmp(a, "state") == 0) {
            r.state = static_cast<uint8_t>(intattr(v));
        } else if (strcmp(a, "cmask") == 0) {
            r.conn = static_cast<uint8_t>((r.conn & 0xf0) | (intattr(v) & 15));
        } else if (strcmp(a, "ctest") == 0) {
            r.conn = static_cast<uint8_t>((r.conn & 0x0f) | ((intattr(v) & 15) << 4));
        } else if (strcmp(a, "distmin") == 0) {
            (void)u16attr(p, a, v, &r.dmin);
        } else if (strcmp(a, "distmax") == 0 || strcmp(a, "within") == 0) {
            (void)u16attr(p, a, v, &r.dmax);
        } else if (strcmp(a, "gap") == 0) {
            // A gap must be exactly a backslash and one class letter, such as "\d". It also needs
            // a nonzero maximum distance, checked after the loop.
            int code = v[0] == '\\' && v[1] ? getclass(static_cast<unsigned char>(v[1])) : -1;
            if (code < 0 || v[2]) {
                errf(p, "invalid gap class");
            } else {
                r.gap = static_cast<uint8_t>(code);
                have_gap = true;
            }
        } else if (strcmp(a, "dist") == 0) {
            (void)bounds_attr(p, a, v, &r.dmin, &r.dmax);
        } else if (strcmp(a, "offset") == 0) {
            if (bounds_attr(p, a, v, &r.dmin, &r.dmax))
                r.flags |= 1;
        } else if (strcmp(a, "case") == 0) {
            setbit8(&r.flags, 2, (intattr(v) & 1) != 0);
        } else if (strcmp(a, "reverse") == 0 || strcmp(a, "tag") == 0) {
            // the tag, above
        } else {
            errf(p, "unrecognised attribute\n");
        }
    }
    if (have_gap && r.dmax == 0)
        errf(p, "must specify (max)distance constraint with gap");

    // The type's protocols, and which directions of the type have patterns.
    const uint8_t tflags = f.ctype < KZX_MAX_APPTYPES ? p->type_flags[f.ctype] : 0;
    if (tflags & CT_TCP)
        r.flags |= 0x40;
    if (tflags & CT_UDP)
        r.flags |= 0x80;
    // Pattern rules of tag 0 mark the type's rules 0x20, tag 1 marks them 0x40, and init code
    // marks both. Other tags give 0 bits, which kzx_mark_ctrules ignores.
    if (pat && !event)
        kzx_mark_ctrules(p, f.ctype, tag == 0 ? 0x20 : tag == 1 ? 0x40 : 0);
    else if (init && !event)
        kzx_mark_ctrules(p, f.ctype, 0x60);

    // Event rules.
    if (event) {
        // An event rule stores its event number in `pat` instead of a pool offset. It never takes
        // a tag slot, and rule_end adds it to `eventrules`.
        int ev = smap_find(&p->event_names, event);
        if (ev < 0)
            errf(p, "event name '%s' not defined", event);
        if (pat)
            errf(p, "pattern cannot be specified for event rule");
        r.pat = ev < 0 ? 0 : static_cast<uint32_t>(ev);
        pl.rule_event = true;
        p->code_flags |= KZX_CF_EVENT;
        if (counter)
            p->counter_expected = false;
        return;
    }

    // The rule at the end of the tag's rules. A counter is recorded first: its pattern
    // may allocate a counter of its own (a class-only suffix) and commit segments
    // before the rule's own slot.
    p->tag_count = std::max(p->tag_count, tag + 1);
    // `counter_rule` is sized to AC_MAX_COUNTER+1 on first use. Entry c maps the tag's current
    // counter number to the slot where this counter rule will be committed.
    if (counter) {
        const int c = tb.ncounters;
        if (c >= 1 && c <= AC_MAX_COUNTER) {
            if (tb.counter_rule.size() <= static_cast<size_t>(AC_MAX_COUNTER))
                tb.counter_rule.assign(AC_MAX_COUNTER + 1, 0);
            tb.counter_rule[static_cast<size_t>(c)] = static_cast<uint32_t>(tb.committed);
        }
        p->counter_expected = false;
    }
    // parsepat reads and writes the rule in the tag's slot, so `cur_rule` is placed there first.
    // Afterwards the last segment's slot is copied back, since parsepat may have committed earlier
    // segments. rule_end later stores `r` back into that same slot.
    if (pat) {
        rule_slot(tb, tb.committed) = r;
        (void)kzx_rule_pattern(p, tag, pat, strlen(pat));
        r = rule_slot(tb, tb.committed);
    }
}

// Closes the open rule. An event rule is appended to `eventrules`; any other rule fills the slot
// at `committed`, which then advances. It then checks that no jump reached past the code emitted
// so far.
int rule_end(pinfo *p)
{
    kzx_payload_state &pl = p->pl;
    pl.rule_open = false;
    p->code_flags &= static_cast<uint8_t>(~(KZX_CF_RULE | KZX_CF_EVENT));
    kzx_tagblock &tb = p->tags[pl.rule_tag];
    if (pl.rule_event) {
        *p->eventrules.add() = p->cur_rule;
    } else {
        rule_slot(tb, tb.committed) = p->cur_rule;
        tb.committed++;
        if (pl.rule_init_or_counter)
            tb.ninit_counter++;
    }
    if (p->max_jump >= static_cast<uint32_t>(p->ops.n))
        errf(p, "jump outside instruction block");
    if (p->ops.n == pl.code_start)
        notef(p, "rule does not have code block");
    p->rules_in_filter++;
    pl.prev_tag = pl.rule_tag;
    return 1;
}

// ---- application-type children ----

void sub_start(pinfo *p, const char **attrs)
{
    // The sub's entry is the current end of `ops`. The owner, depth and state change even without
    // a name, so the closing in kzx_payload_end still matches.
    const char *name = attr(attrs, "name");
    if (!name) {
        errf(p, "missing <name> for sub");
    } else {
        int rc = smap_add(&p->subs, name, p->ops.n);
        if (rc == -1)
            errf(p, "duplicate sub definition");
        else if (rc == -2)
            errf(p, "out of memory");
    }
    p->pl.code_owner = KZX_OWNER_SUB;
    p->depth++;
    kzx_set_state(p, PS_CODE);
}

void event_element(pinfo *p, const char **attrs)
{
    // Events are numbered in order of definition. A duplicate is not added to `event_list`, so the
    // numbers stay equal to list positions.
    const char *name = attr(attrs, "name");
    if (!name) {
        errf(p, "missing <name> for event");
        name = "<missing>";
    }
    const int number = static_cast<int>(p->pl.event_list.size());
    int rc = smap_add(&p->event_names, name, number);
    if (rc == -1) {
        errf(p, "duplicate event definition %s", name);
        return;
    }
    if (rc == -2) {
        errf(p, "out of memory");
        return;
    }
    p->pl.event_list.emplace_back(name);
}

// The end of fwd or bwd init code: chained to an older block of the same direction.
void init_code_end(pinfo *p, bool fwd)
{
    // Every init block ends with a jump to the older block of the same direction, and the type's
    // rules then point at the newest one. For example, fwd blocks starting at 40 and then 90: the
    // second ends with op 64 to 40, and the rules point at 90.
    kzx_payload_state &pl = p->pl;
    if (p->ops.n == pl.c6_start) {
        errf(p, fwd ? "empty fwd init code" : "empty bwd init code");
        return;
    }
    kzx_ctrule *first = nullptr;
    int n = kzx_type_ctrules(p, p->cur_apptype, &first);
    if (n == 0)
        return;
    const uint32_t older = fwd ? first->fwdinit : first->bwdinit;
    if (older)
        kzx_add_op(p, 64, older);
    for (int i = 0; i < n; i++)
        (fwd ? first[i].fwdinit : first[i].bwdinit) = static_cast<uint32_t>(pl.c6_start);
}

} // namespace

// The rules of a type that its first rule is taken from: its closed group's first
// rule, or, while its group is still open (more="true"), every rule of the open group,
// since the group is sorted when it closes. Returns how many (at *first), 0 for none.
int kzx_type_ctrules(pinfo *p, int type, kzx_ctrule **first)
{
    const kzx_ctype_state &ct = p->ct;
    if (ct.group_open && ct.open_type == type && ct.group_start < p->ctrules.n) {
        *first = &p->ctrules[ct.group_start];
        return p->ctrules.n - ct.group_start;
    }
    if (type < 0 || type >= KZX_MAX_APPTYPES)
        return 0;
    // Checking that the stored index names a rule of this same type keeps a stale or unset index
    // from marking another type's rule.
    const uint32_t i = p->fset->type_first_rule[type];
    if (i >= static_cast<uint32_t>(p->ctrules.n) || p->ctrules[static_cast<int>(i)].type != type)
        return 0;
    *first = &p->ctrules[static_cast<int>(i)];
    return 1;
}

void kzx_mark_ctrules(pinfo *p, int type, uint8_t bits)
{
    if (!bits)
        return;
    kzx_ctrule *first = nullptr;
    int n = kzx_type_ctrules(p, type, &first);
    for (int i = 0; i < n; i++)
        first[i].flags |= bits;
}

void kzx_payload_filter_start(pinfo *p)
{
    // The extended-pattern count is kept per filter, so parsepat's limit of 16 applies to each
    // filter separately.
    p->pat.ext_count = 0;
    p->pl.rule_open = false;
}

void parseConType(pinfo *p, const char *name, const char **attrs)
{
    kzx_payload_state &pl = p->pl;
    // The depth and code start are recorded for every child, so the PS_CONTYPE case of
    // kzx_payload_end closes only at this element and can tell whether it emitted code.
    pl.c6_depth = p->xml_depth;
    pl.c6_start = p->ops.n;
    pl.c6_kind = C6_OTHER;
    if (strcmp(name, "fwd") == 0) {
        pl.c6_kind = C6_FWD;
    } else if (strcmp(name, "bwd") == 0) {
        pl.c6_kind = C6_BWD;
    } else if (strcmp(name, "sub") == 0) {
        sub_start(p, attrs);
    } else if (strcmp(name, "type") == 0) {
        kzx_type_start(p, attrs);
    } else if (strcmp(name, "event") == 0) {
        event_element(p, attrs);
    } else if (strcmp(name, "var") == 0) {
        contype_var(p, attrs);
    } else {
        errf(p, "unrecognised element");
    }
}

void parsePayloadFilter(pinfo *p, const char *name, const char **attrs)
{
    if (strcmp(name, "if") == 0) {
        code_if(p);
    } else if (strcmp(name, "then") == 0) {
        code_then(p);
    } else if (strcmp(name, "else") == 0 || strcmp(name, "elseif") == 0) {
        // `name[4]` is nonzero only for "elseif", and `name[0]` tells "break" from "continue"
        // below.
        code_else(p, name[4] != '\0');
    } else if (strcmp(name, "for") == 0) {
        code_for(p, attrs);
    } else if (strcmp(name, "break") == 0 || strcmp(name, "continue") == 0) {
        code_break(p, name[0] == 'b');
    } else if (strcmp(name, "var") == 0) {
        if (p->state == PS_FILTER)
            filter_var(p, attrs);
        else
            code_var(p, attrs);
    } else if (p->state != PS_FILTER) {
        errf(p, "unrecognised element %s", name);
    } else if (strcmp(name, "log_options") == 0) {
        log_options_element(p, attrs);
    } else if (strcmp(name, "urioptions") == 0) {
        urioptions_element(p, attrs);
    } else if (strcmp(name, "filter_options") == 0) {
        filter_options_element(p, attrs);
    } else if (strcmp(name, "SystemSetting") == 0) {
        parse_system_setting(p, name, attrs);
    } else if (is_rule_element(name)) {
        rule_start(p, name, attrs);
    } else {
        errf(p, "unexpected element");
    }
}

int kzx_payload_end(pinfo *p, const char *name)
{
    kzx_payload_state &pl = p->pl;
    switch (p->state) {
    case PS_TYPE: return kzx_typedef_end(p, name);
    case PS_CODE:
    case PS_FILTER:
        // An if end tag with no matching block is ignored.
        if (strcmp(name, "if") == 0) {
            if (kzx_block *b = closing(p, KZX_BLK_IF, true))
                code_if_end(p, b);
            return 0;
        }
        if (strcmp(name, "for") == 0) {
            code_for_end(p);
            return 0;
        }
        if (p->state == PS_FILTER) {
            // A rule closes only at the depth where it opened, so end tags of its code elements do
            // not end it.
            if (pl.rule_open && pl.rule_depth == p->xml_depth)
                return rule_end(p);
            return 0;
        }
        if (kzx_closes(p, PS_CODE) && strcmp(name, "sub") == 0 && pl.code_owner == KZX_OWNER_SUB) {
            // Closed with its separator even when empty, so that its entry is a BREAK
            // and not the first instruction of whatever block follows.
            pl.code_owner = KZX_OWNER_NONE;
            p->depth--;
            p->state = PS_CONTYPE;
            return 1;
        }
        if (kzx_closes(p, PS_CODE) && strcmp(name, "exec") == 0 && pl.code_owner == KZX_OWNER_EXEC) {
            pl.code_owner = KZX_OWNER_NONE;
            kzx_exec_end(p);
            return 0;
        }
        // Nonzero only when a top-level context closes after emitting code.
        return strcmp(name, "context") == 0 && kzx_closes(p, PS_CODE) && p->depth == 1 && p->cur_context >= 0 &&
               p->ops.n > p->context_code_start;
    case PS_CONTYPE:
        if (p->xml_depth != pl.c6_depth)
            return 0;
        pl.c6_depth = -1;
        if (pl.c6_kind == C6_FWD || pl.c6_kind == C6_BWD)
            init_code_end(p, pl.c6_kind == C6_FWD);
        // Nonzero when this child emitted any code.
        return p->ops.n > pl.c6_start;
    default: return 0;
    }
}

// Sorts event rules by event number, then by code, with ties kept in order. `events[e]` becomes
// the index of the first rule for event e, and an unused event is noted and keeps 0. A closing
// rule with `pat` equal to the event count follows, so the last event's rules also end where `pat`
// changes. For example, pats [0,0,2] with 3 events gives events [0,0,2] and a closing rule at
// index 3.
void kzx_events_build(pinfo *p)
{
    kzx_vec<kzx_eventrule> &rules = p->eventrules;
    if (rules.n > 1)
        std::stable_sort(rules.v, rules.v + rules.n, [](const kzx_eventrule &a, const kzx_eventrule &b) {
            return a.pat != b.pat ? a.pat < b.pat : a.code < b.code;
        });
    const auto nevents = static_cast<int>(p->pl.event_list.size());
    p->events.clear();
    for (int e = 0; e < nevents; e++)
        *p->events.add() = 0;
    int at = 0;
    for (int e = 0; e < nevents; e++) {
        while (at < rules.n && rules[at].pat < static_cast<uint32_t>(e))
            at++;
        if (at < rules.n && rules[at].pat == static_cast<uint32_t>(e))
            p->events[e] = static_cast<uint32_t>(at);
        else
            (void)fprintf(p->opt.err, "note: event \"%s\" defined but never used\n", p->pl.event_list[e].c_str());
    }
    kzx_eventrule *closing_rule = rules.add();
    closing_rule->pat = static_cast<uint32_t>(nevents);
}
