// The pattern parts of the filter compiler under libFuzzer. The first byte chooses:
//  0  a regular expression (up to the first newline) compiled and scanned over the rest;
//  1  a Horspool search (pattern length, folding and start from the next byte) checked
//     against a naive search;
//  2  literal patterns (lines) straight into the automaton builder, the last line as text:
//     the tables must validate and the walk must report what a naive folding search finds;
//  3  rule patterns (lines) through parsepat into three tags, then the pattern build, and the
//     same checks on every tag that compiled without error.
// A wrong answer aborts, like a crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ac_build.h"
#include "bpstring.h"
#include "cfg_driver.h"
#include "cfg_pattern.h"
#include "hpstring.h"
#include "kzx_walk.h"

namespace {

using Matches = std::vector<std::pair<uint64_t, uint32_t>>;

std::vector<std::string> lines(const uint8_t *data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n')
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

std::string fold(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// Walk the tag's tables over the text (in two pieces) and compare with a naive search
// for every rule's literal part; the rule's code field names it.
void check_tag(const kzx_tagauto *ta, const kzx_rule *rules, int nrules, const char *pool, size_t poolsize,
               const std::string &text)
{
    std::string problem = kzx_walk_validate(ta);
    if (!problem.empty()) {
        fprintf(stderr, "tables: %s\n", problem.c_str());
        abort();
    }
    Matches walked, naive;
    const auto *t = reinterpret_cast<const uint8_t *>(text.data());
    size_t half = text.size() / 2;
    uint32_t s =
        kzx_walk(ta, 0, t, half, 0, [&](uint64_t e, uint32_t slot) { walked.emplace_back(e, ta->rules[slot].code); });
    kzx_walk(ta, s, t + half, text.size() - half, half,
             [&](uint64_t e, uint32_t slot) { walked.emplace_back(e, ta->rules[slot].code); });
    const std::string ftext = fold(text);
    for (int i = 0; i < nrules; i++) {
        const uint8_t *bytes;
        size_t length;
        if (!ac_literal(&rules[i], pool, poolsize, &bytes, &length))
            continue;
        std::string lit = fold(std::string(reinterpret_cast<const char *>(bytes), length));
        for (size_t at = ftext.find(lit); at != std::string::npos; at = ftext.find(lit, at + 1))
            naive.emplace_back(at + lit.size(), rules[i].code);
    }
    std::sort(walked.begin(), walked.end());
    std::sort(naive.begin(), naive.end());
    if (walked != naive) {
        fprintf(stderr, "walk found %zu, naive search %zu\n", walked.size(), naive.size());
        abort();
    }
}

void regex(const uint8_t *data, size_t size)
{
    size_t nl = 0;
    while (nl < size && data[nl] != '\n')
        nl++;
    kzx_bpreg t;
    if (bpreg_compile(reinterpret_cast<const char *>(data), nl, &t) != BPREG_OK)
        return;
    uint32_t state = 0;
    size_t at = nl < size ? nl + 1 : size;
    while (at < size) {
        long i = bpreg_scan(&t, &state, data + at, size - at);
        if (i < -1 || i >= static_cast<long>(size - at))
            abort();
        if (i < 0 || !state)
            break;
        at += static_cast<size_t>(i) + 1;
    }
}

void horspool(const uint8_t *data, size_t size)
{
    if (!size)
        return;
    const uint8_t c = data[0];
    size_t m = std::min<size_t>(c % 16, size - 1);
    std::vector<uint8_t> pat(data + 1, data + 1 + m);
    std::string text(reinterpret_cast<const char *>(data + 1 + m), size - 1 - m);
    const int fold_it = c >> 7;
    const long start = std::min<long>((c >> 4) & 7, static_cast<long>(text.size()));
    kzx_hpstring t;
    hp_prep(pat.data(), static_cast<uint32_t>(m), &t, fold_it);
    long got =
        hp_scan(&t, pat.data(), reinterpret_cast<const uint8_t *>(text.data()), static_cast<long>(text.size()), start);
    std::string hay = fold_it ? fold(text) : text;
    std::string needle(pat.begin(), pat.end());
    size_t at = hay.find(needle, static_cast<size_t>(start));
    long want = at == std::string::npos ? -1 : static_cast<long>(at + m);
    if (got != want)
        abort();
}

void automaton(const uint8_t *data, size_t size)
{
    std::vector<std::string> l = lines(data, size);
    std::string text = l.back();
    l.pop_back();
    std::string pool(1, '\x1c');
    std::vector<kzx_rule> rules;
    for (const std::string &p : l) {
        if (rules.size() >= 300)
            break;
        kzx_rule r {};
        r.pat = static_cast<uint32_t>(pool.size());
        r.len = static_cast<uint8_t>(std::min<size_t>(p.size(), 255));
        r.code = static_cast<uint32_t>(rules.size());
        r.flags = static_cast<uint8_t>(p.empty() ? 0 : p[0] & 0xc8);
        pool.append(p, 0, r.len);
        rules.push_back(r);
    }
    ac_builder b;
    ac_tables tables;
    kzx_tagauto ta {};
    ac_context ctx;
    ctx.err = nullptr;
    static FILE *devnull = fopen("/dev/null", "w");
    ctx.err = devnull;
    ac_tag_input in;
    in.counters.rules = rules.data();
    in.counters.nrules = static_cast<int>(rules.size());
    in.pool = pool.data();
    in.poolsize = pool.size();
    if (ac_build_tag(&ctx, &b, &in, &ta, &tables, nullptr) == 0)
        check_tag(&ta, rules.data(), static_cast<int>(rules.size()), pool.data(), pool.size(), text);
}

void patterns(const uint8_t *data, size_t size)
{
    static FILE *devnull = fopen("/dev/null", "w");
    std::vector<std::string> l = lines(data, size);
    std::string text = l.back();
    l.pop_back();
    pinfo p;
    kzx_fset fs {};
    p.fset = &fs;
    p.opt.err = devnull;
    try {
        for (size_t i = 0; i < l.size() && i < 200; i++) {
            const int tag = static_cast<int>(i % 3);
            kzx_tagblock &tb = p.tags[tag];
            while (tb.rules.n <= tb.committed)
                tb.rules.add();
            tb.rules[tb.committed] = kzx_rule {};
            tb.rules[tb.committed].code = static_cast<uint32_t>(i);
            tb.rules[tb.committed].dmin = static_cast<uint16_t>(l[i].size() * 1000);
            if (i % 7 == 0)
                p.pat.ext_count = 0; // a new filter
            (void)kzx_rule_pattern(&p, tag, l[i].data(), l[i].size());
            tb.committed++;
        }
        if (p.nerrors)
            return;
        fs.ntags = 3;
        kzx_build_patterns(&p);
    } catch (const kzx_end_exception &) {
        return;
    }
    if (p.nerrors)
        return;
    for (int t = 0; t < 3; t++)
        if (fs.tag[t].nstates)
            check_tag(&fs.tag[t], p.tags[t].rules.v, p.tags[t].committed, p.pool.v, static_cast<size_t>(p.pool.n),
                      text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    switch (data[0] % 4) {
    case 0: regex(data + 1, size - 1); break;
    case 1: horspool(data + 1, size - 1); break;
    case 2: automaton(data + 1, size - 1); break;
    default: patterns(data + 1, size - 1); break;
    }
    return 0;
}
