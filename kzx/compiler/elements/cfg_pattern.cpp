// Rule patterns (cut into segments, parsed in place in the string pool) and driver step
// 13 (every tag's automaton, the single-byte maps, statistics and summary lines).
#include "ac_build.h"

#include <cstring>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_pattern.h"

namespace {

// The rule slot at index i of a tag's rule array, made to exist.
kzx_rule &rule_at(kzx_tagblock &tb, int i)
{
    while (tb.rules.n <= i)
        tb.rules.add();
    return tb.rules[i];
}

// Adds a segment's length to a distance bound; a bound that would pass 65535 is an error.
bool grow_bound(pinfo *p, uint16_t &bound, int by)
{
    if (!bound)
        return true;
    if (bound + by > 0xffff) {
        errf(p, "distance constraint too large for the pattern (%d + %d)", bound, by);
        return false;
    }
    bound = static_cast<uint16_t>(bound + by);
    return true;
}

} // namespace

int parsepat(pinfo *p, int tag, uint32_t text, int length, int base, int continuation)
{
    kzx_tagblock &tb = p->tags[tag];
    const int cur = tb.committed;
    const uint32_t start = rule_at(tb, cur).pat; // output goes over the raw text from here
    char *pool = p->pool.v;
    const uint32_t end = text + static_cast<uint32_t>(length);
    uint32_t in = text, out = start;

    // Leading classes.
    int lead = 0;
    while (in < end && pool[in] == '\\') {
        if (end - in < 2) {
            errf(p, "trailing \\ on pattern");
            return -1;
        }
        int code = getclass(static_cast<uint8_t>(pool[in + 1]));
        if (code < 0)
            break;
        pool[out++] = static_cast<char>(code);
        lead++;
        in += 2;
    }
    tb.rules[cur].lead = 0;

    if (in == end) {
        if (!continuation) {
            errf(p, "invalid pattern: has only char class content and no fixed string part");
            return -1;
        }
        if (!lead) {
            errf(p, "parse error in pattern");
            return -1;
        }
        // A class-only suffix: the classes stay with the previous segment, right after
        // its bytes, and give it a counter.
        kzx_rule &prev = tb.rules[cur - 1];
        if (prev.len + lead > 255 || prev.extlen_seg + lead > 255 || base + lead > 255) {
            errf(p, "pattern segment longer than 255 bytes");
            return -1;
        }
        prev.trail = static_cast<uint8_t>(lead);
        prev.len = static_cast<uint8_t>(prev.len + lead);
        prev.extlen_seg = static_cast<uint8_t>(prev.extlen_seg + lead);
        prev.extlen_end = static_cast<uint8_t>(base + lead);
        if (tb.ncounters + 1 > AC_MAX_COUNTER) {
            errf(p, "too many counters");
        } else {
            tb.ncounters++;
            prev.counter = static_cast<uint16_t>(tb.ncounters);
        }
        memset(&tb.rules[cur], 0, sizeof(kzx_rule));
        tb.committed--;
        return base + lead;
    }

    // The literal part, up to the end or the next class escape.
    while (in < end) {
        const uint8_t ch = static_cast<uint8_t>(pool[in]);
        if (ch == '\\') {
            if (end - in < 2) {
                errf(p, "missing escape char");
                return -1;
            }
            const uint8_t e = static_cast<uint8_t>(pool[in + 1]);
            if (e == 'n' || e == 'r' || e == '|' || e == '\\') {
                pool[out++] = static_cast<char>(e == 'n' ? 10 : e == 'r' ? 13 : e);
                in += 2;
            } else if (e == 'x') {
                if (end - in < 4) {
                    errf(p, "missing escaped hex byte");
                    return -1;
                }
                int hi = kzx_hexval(static_cast<uint8_t>(pool[in + 2]));
                int lo = kzx_hexval(static_cast<uint8_t>(pool[in + 3]));
                if (hi < 0 || lo < 0) {
                    errf(p, "invalid escaped hex byte");
                    return -1;
                }
                pool[out++] = static_cast<char>(hi * 16 + lo);
                in += 4;
            } else if (getclass(e) >= 0) {
                break; // a class escape starts the next segment
            } else {
                errf(p, "unrecognised escape sequence");
                return -1;
            }
        } else if (ch == '|') {
            // A hex pipe: pairs of hexadecimal digits up to the next bar; spaces and
            // minus signs are ignored.
            in++;
            int hi = -1;
            while (in < end && pool[in] != '|') {
                const uint8_t c = static_cast<uint8_t>(pool[in++]);
                if (c == ' ' || c == '-')
                    continue;
                int v = kzx_hexval(c);
                if (v < 0) {
                    errf(p, "parse error in hexpipe");
                    return -1;
                }
                if (hi < 0) {
                    hi = v;
                } else {
                    pool[out++] = static_cast<char>(hi * 16 + v);
                    hi = -1;
                }
            }
            if (in == end) {
                errf(p, "unterminated hexpipe");
                return -1;
            }
            if (hi >= 0) {
                errf(p, "parse error in hexpipe");
                return -1;
            }
            in++;
        } else {
            pool[out++] = static_cast<char>(ch);
            in++;
        }
    }

    const int len = static_cast<int>(out - start);
    if (len == lead) {
        // Nothing but classes before an empty hex pipe: no literal byte to match.
        errf(p, "parse error in pattern");
        return -1;
    }
    // The length fields are single bytes: a longer segment or extended pattern would wrap.
    if (len > 255) {
        errf(p, "pattern segment longer than 255 bytes");
        return -1;
    }
    if (base + len > 255) {
        errf(p, "extended pattern longer than 255 bytes");
        return -1;
    }
    {
        kzx_rule &r = tb.rules[cur];
        r.lead = static_cast<uint8_t>(lead);
        r.len = static_cast<uint8_t>(len);
        r.trail = 0;
        if (!grow_bound(p, r.dmin, len) || !grow_bound(p, r.dmax, len))
            return -1;
        if (r.flags & 1) {
            if (r.dmin)
                r.dmin--;
            if (r.dmax)
                r.dmax--;
        }
        r.extlen_seg = r.extlen_end = static_cast<uint8_t>(base + len);
    }
    if (in == end)
        return base + len;

    // A class escape follows: an extended pattern, cut into one more segment. Whether
    // the filter has room for it is known once the rest is parsed: a class-only suffix
    // does not make an extended pattern.
    if (!continuation) {
        p->pat.ext_count++;
        tb.rules[cur].ext = static_cast<uint8_t>(p->pat.ext_count);
    }
    kzx_rule &next = rule_at(tb, cur + 1); // may move the array
    next = tb.rules[cur];
    next.pat = start + static_cast<uint32_t>(len);
    tb.committed++;

    const bool expected = p->counter_expected;
    int rest;
    if (!continuation) {
        tb.rules[cur].extlen_seg = 0;
        rest = parsepat(p, tag, in, static_cast<int>(end - in), 0, 1);
        if (rest >= 0)
            tb.rules[cur].extlen_end = static_cast<uint8_t>(rest);
        if (tb.committed == cur) {
            // Only a class-only suffix followed: not an extended pattern after all.
            p->pat.ext_count--;
            tb.rules[cur].ext = 0;
        } else if (p->pat.ext_count > 15) {
            p->pat.ext_count--;
            errf(p, "too many extended patterns in filter(16)");
            rest = -1;
        }
    } else {
        tb.rules[cur].extlen_seg = static_cast<uint8_t>(base + len);
        rest = parsepat(p, tag, in, static_cast<int>(end - in), base + len, 1);
        if (rest >= 0)
            tb.rules[cur].extlen_end = static_cast<uint8_t>(rest);
    }
    p->counter_expected = expected;
    return rest;
}

int kzx_rule_pattern(pinfo *p, int tag, const char *text, size_t length)
{
    kzx_tagblock &tb = p->tags[tag];
    if (length > 0x7fffffff) {
        errf(p, "pattern segment longer than 255 bytes");
        return -1;
    }
    const int off = addstrn(&p->pool, text, length);
    rule_at(tb, tb.committed).pat = static_cast<uint32_t>(off);
    if (parsepat(p, tag, static_cast<uint32_t>(off), static_cast<int>(length), 0, 0) < 0)
        return -1;
    // The parsed segments are shorter than the raw text: the pool ends after the last one.
    const kzx_rule &last = tb.rules[tb.committed];
    p->pool.n = static_cast<int>(last.pat) + last.len;
    return 0;
}

namespace {

void report_error(void *user, const char *msg) { errf(static_cast<pinfo *>(user), "%s", msg); }

// One statistics line per pattern: tag, body (printable bytes and spaces as they are,
// others as \xNN), body length, the name of the pattern's filter.
void pattern_line(pinfo *p, int tag, const kzx_rule &r)
{
    const uint8_t *bytes;
    size_t length;
    if (!ac_literal(&r, p->pool.v, static_cast<size_t>(p->pool.n), &bytes, &length))
        return;
    FILE *fp = p->opt.stats;
    (void)fprintf(fp, "%d\t", tag);
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f)
            (void)fputc(bytes[i], fp);
        else
            (void)fprintf(fp, "\\x%02x", bytes[i]);
    }
    const char *name = fltmap_find(&p->fltmap, r.apptype, r.key);
    (void)fprintf(fp, "\t%zu\t%s\n", length, name ? name : "?");
}

} // namespace

void kzx_build_patterns(pinfo *p)
{
    kzx_pattern_state &ps = p->pat;
    for (int t = 0; t < KZX_NTAGS; t++) {
        kzx_tagblock &tb = p->tags[t];
        kzx_tagauto *ta = &p->fset->tag[t];
        initpattern(ta);
        if (tb.committed <= 0)
            continue;
        for (int i = 0; i < tb.committed; i++) {
            const kzx_rule &r = tb.rules[i];
            if (!r.len)
                continue;
            // Single-byte patterns of tags 0 and 6 (map A) and 1 and 7 (map B): the
            // application type's bit in the byte's set.
            if (r.len == 1 && r.pat < static_cast<uint32_t>(p->pool.n)) {
                const uint8_t byte = static_cast<uint8_t>(p->pool.v[r.pat]);
                if (t == 0 || t == 6)
                    ac_single_byte(&p->firstbyte_a, byte, r.apptype);
                else if (t == 1 || t == 7)
                    ac_single_byte(&p->firstbyte_b, byte, r.apptype);
            }
            if (p->opt.stats)
                pattern_line(p, t, r);
        }
        ac_context ctx;
        ctx.tag = t;
        ctx.stats = p->opt.stats;
        ctx.diag = kzx_debug ? p->opt.err : nullptr;
        ctx.err = p->opt.err;
        ctx.error = report_error;
        ctx.user = p;
        ac_tag_input in;
        in.counters.rules = tb.rules.v;
        in.counters.nrules = tb.committed;
        in.counters.ncounters = tb.ncounters;
        in.counters.counter_rule = tb.counter_rule.empty() ? nullptr : tb.counter_rule.data();
        in.counters.ncounter_rule = tb.counter_rule.size();
        in.pool = p->pool.v;
        in.poolsize = static_cast<size_t>(p->pool.n);
        ac_summary s;
        (void)ac_build_tag(&ctx, &ps.builder, &in, ta, &ps.tables[t], &s);
        ps.pattern_chars += s.pattern_chars;
        (void)fprintf(p->opt.err,
                      "tag %d: rules=%d pattern chars=%ld; orig states=%d, total states=%d; compressed states=%d "
                      "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                      t, s.rules, ps.pattern_chars, s.orig_states, s.total_states, s.total_states, s.firstoneway,
                      s.firstmatching, s.total_accepting, s.rulesize);
    }
    // The builder's nodes are no longer needed once every tag is emitted.
    ac_reset(&ps.builder);
    (void)fprintf(p->opt.err, "total subops %d\n", p->ops.n);
}
