// Rule patterns end to end: random sets of <rule pat=...> in a rule document, compiled by
// kzc as a process; the automaton tables of the written file, read back with the file
// reader, are walked over random text and must report exactly the occurrences a naive
// folding search of the patterns finds, in every tag used.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kz_test_env.h"
#include "kzx_format.h"
#include "kzx_testutil.h"
#include "kzx_walk.h"

namespace {

using Matches = std::vector<std::pair<uint64_t, uint32_t>>; // (end offset, rule code start)

struct Rule {
    int tag;                        // 0 (rule), 1 (bwd) or 2 (uri)
    std::string bytes;              // the pattern's bytes
    std::vector<std::string> parts; // its literal parts (segments of an extended pattern)
    std::string text;               // the pattern language, XML-escaped
};

std::string Fold(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// Patterns of shared prefixes, patterns inside others, case variants and bytes given
// as hex pipes (among them the pipe, the backslash, NUL and 0xff); a few are extended
// patterns: class escapes before, between or after literal parts, each part a segment
// of its own in the automaton with the rule's code.
std::vector<Rule> RandomRules(std::mt19937 &rng)
{
    const std::string alpha = "abcABC-/ 0<&\"";
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> pats;
    const size_t n = 1 + pick(50);
    for (size_t i = 0; i < n; i++) {
        std::string p;
        const size_t shape = pats.empty() ? 0 : pick(4);
        if (shape == 1) {
            const std::string &q = pats[pick(pats.size())];
            p = q.substr(0, 1 + pick(q.size()));
        } else if (shape == 2) {
            const std::string &q = pats[pick(pats.size())];
            const size_t at = pick(q.size());
            p = q.substr(at, 1 + pick(q.size() - at));
        } else if (shape == 3) {
            p = pats[pick(pats.size())];
            for (char &c : p)
                if (isalpha(static_cast<unsigned char>(c)) && pick(2))
                    c = static_cast<char>(c ^ 0x20);
        }
        for (size_t k = 0, m = pick(8); k < m && p.size() < 12; k++)
            p += pick(5) ? alpha[pick(alpha.size())] : static_cast<char>(rng() & 0xff);
        if (p.empty())
            p = "x";
        pats.push_back(p);
    }
    std::vector<Rule> rules;
    static const char *const kClasses[] = {"\\d", "\\w", "\\.", "\\s", "\\W"};
    int extended = 0; // at most 15 extended patterns in one filter
    for (const std::string &p : pats) {
        Rule r;
        r.tag = static_cast<int>(pick(3));
        r.bytes = p;
        // Class escapes before the byte at these offsets (0: leading classes, size():
        // a class-only suffix that stays with the last segment).
        std::vector<size_t> cuts;
        if (extended < 12 && pick(4) == 0) {
            extended++;
            for (size_t k = 0, m = 1 + pick(3); k < m; k++)
                cuts.push_back(pick(p.size() + 1));
            std::sort(cuts.begin(), cuts.end());
        }
        r.parts.emplace_back();
        for (size_t i = 0; i <= p.size(); i++) {
            for (size_t cut : cuts)
                if (cut == i) {
                    r.text += kClasses[pick(5)];
                    if (i > 0 && i < p.size() && !r.parts.back().empty())
                        r.parts.emplace_back();
                }
            if (i == p.size())
                break;
            const char c = p[i];
            r.parts.back() += c;
            const auto b = static_cast<unsigned char>(c);
            if (b == '<')
                r.text += "&lt;";
            else if (b == '&')
                r.text += "&amp;";
            else if (b == '"')
                r.text += "&quot;";
            else if (alpha.find(c) != std::string::npos)
                r.text += c;
            else {
                char hex[8];
                (void)snprintf(hex, sizeof hex, "|%02x|", b);
                r.text += hex;
            }
        }
        rules.push_back(r);
    }
    return rules;
}

std::string RandomText(std::mt19937 &rng, const std::vector<Rule> &rules)
{
    std::string t;
    const size_t n = 200 + rng() % 2000;
    while (t.size() < n) {
        if (rng() % 3 == 0) {
            std::string p = rules[rng() % rules.size()].bytes;
            for (char &c : p)
                if (rng() % 2 && c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 32);
            t += p;
        } else {
            t += "abcABC-/ 0<&\"\x00\xff"[rng() % 15];
        }
    }
    return t;
}

// Every occurrence of the literal parts of the tag's patterns, A-Z folded; rule k's code
// starts at 1 + 3k (one instruction, then the two BREAKs that close every rule).
Matches Naive(const std::vector<Rule> &rules, int tag, const std::string &text)
{
    const std::string folded = Fold(text);
    Matches m;
    for (size_t k = 0; k < rules.size(); k++) {
        if (rules[k].tag != tag)
            continue;
        for (const std::string &part : rules[k].parts) {
            const std::string lit = Fold(part);
            for (size_t at = folded.find(lit); at != std::string::npos; at = folded.find(lit, at + 1))
                m.emplace_back(at + lit.size(), static_cast<uint32_t>(1 + 3 * k));
        }
    }
    std::sort(m.begin(), m.end());
    return m;
}

} // namespace

TEST(KzcRules, PatternsCompiledFromDocumentsMatchTheNaiveSearchThroughTheWrittenFile)
{
    const std::string dir = KzxTempDir("rules");
    uint32_t key[9];
    KzxDevKey(key);
    kzx_key_set(key);
    static const char *const kElement[3] = {"rule", "bwd", "uri"};
    const uint32_t base = BaseSeed();
    for (uint32_t i = 0; i < 25; i++) {
        SCOPED_TRACE("seed " + std::to_string(base + i));
        std::mt19937 rng(base + i);
        const std::vector<Rule> rules = RandomRules(rng);
        std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                          "<conType ctype=\"1\" name=\"web\" tcp=\"1\" port=\"80\"/>\n"
                          "<filter id=\"7\" name=\"f\" ctype=\"1\">\n";
        for (const Rule &r : rules)
            doc += std::string("<") + kElement[r.tag] + " pat=\"" + r.text + "\">load r0 1</" + kElement[r.tag] + ">\n";
        doc += "</filter>\n</fset>\n";
        KzWriteFile(dir + "/rules.xml", doc);
        ProcResult c = RunProc({KzAgentPath("kzc"), "-r", "-c", "rules.xml", "-o", "rules.xwf"}, {}, nullptr, dir);
        ASSERT_EQ(0, c.status) << c.err << doc;

        std::string file = KzReadFile(dir + "/rules.xwf");
        void *buf = aligned_alloc(8, (file.size() + 8) / 8 * 8);
        ASSERT_NE(nullptr, buf);
        memcpy(buf, file.data(), file.size());
        ASSERT_EQ(0, kzx_read_filters(file.size(), buf));
        const kzx_fset *fs = static_cast<kzx_config *>(buf)->fset;
        for (int tag = 0; tag < 3; tag++) {
            const std::string text = RandomText(rng, rules);
            const Matches want = Naive(rules, tag, text);
            Matches got;
            if (tag < static_cast<int>(fs->ntags) && fs->tag[tag].nstates) {
                const kzx_tagauto *ta = &fs->tag[tag];
                ASSERT_EQ("", kzx_walk_validate(ta)) << "tag " << tag;
                kzx_walk(ta, 0, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0,
                         [&](uint64_t end, uint32_t slot) { got.emplace_back(end, ta->rules[slot].code); });
                std::sort(got.begin(), got.end());
            }
            EXPECT_EQ(want, got) << "tag " << tag << "\n" << doc;
        }
        free(buf);
        if (HasFailure())
            break;
    }
}
