// The pattern automaton: edge cases as tables, the tables compared byte for byte with
// the plain construction, the walker over the emitted tables against a naive folding
// search on random pattern sets and texts, counter numbering, statistics and dump
// lines, and files with real automaton tables through the independent checker and the
// walker program.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ac_build.h"
#include "ac_reference.h"
#include "kz_test_env.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"
#include "kzx_walk.h"

namespace {

// The rules of one tag and their pool. Each rule's code field (+8) names it.
struct TagSet {
    std::vector<kzx_rule> rules;
    std::string pool = std::string(1, '\x1c');
    int ncounters = 0;
    std::vector<uint32_t> counter_rule = std::vector<uint32_t>(8192, 0);

    int add(const std::string &pattern, uint8_t flags = 0, uint8_t lead = 0, uint8_t trail = 0)
    {
        kzx_rule r {};
        r.pat = static_cast<uint32_t>(pool.size());
        r.len = static_cast<uint8_t>(pattern.size());
        r.lead = lead;
        r.trail = trail;
        r.flags = flags;
        r.code = 1000 + static_cast<uint32_t>(rules.size());
        r.key = static_cast<uint16_t>(rules.size());
        pool += pattern;
        rules.push_back(r);
        return static_cast<int>(rules.size() - 1);
    }
    // The literal part of a rule, folded.
    std::string literal(const kzx_rule &r) const
    {
        std::string s = pool.substr(r.pat + r.lead, r.len - r.lead - r.trail);
        for (char &c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return s;
    }
};

struct Built {
    kzx_tagauto ta {};
    ac_tables t;
    ac_builder b;
    ac_summary sum;
    std::string stats, diag;
    std::vector<std::string> errors;
    int rc = 0;
};

void on_error(void *user, const char *msg) { static_cast<Built *>(user)->errors.emplace_back(msg); }

std::string slurp(FILE *fp)
{
    std::string s;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    (void)fclose(fp);
    return s;
}

void Build(const TagSet &set, Built &out, int tag = 0)
{
    FILE *stats = tmpfile();
    FILE *diag = tmpfile();
    ASSERT_TRUE(stats && diag);
    ac_context ctx;
    ctx.tag = tag;
    ctx.stats = stats;
    ctx.diag = diag;
    ctx.error = on_error;
    ctx.user = &out;
    ac_tag_input in;
    in.counters.rules = set.rules.data();
    in.counters.nrules = static_cast<int>(set.rules.size());
    in.counters.ncounters = set.ncounters;
    in.counters.counter_rule = set.counter_rule.data();
    in.counters.ncounter_rule = set.counter_rule.size();
    in.pool = set.pool.data();
    in.poolsize = set.pool.size();
    out.rc = ac_build_tag(&ctx, &out.b, &in, &out.ta, &out.t, &out.sum);
    out.stats = slurp(stats);
    out.diag = slurp(diag);
}

// (end offset, rule code) pairs, sorted.
using Matches = std::vector<std::pair<uint64_t, uint32_t>>;

Matches Walk(const kzx_tagauto &ta, const std::string &text)
{
    Matches m;
    kzx_walk(&ta, 0, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0,
             [&](uint64_t end, uint32_t slot) { m.emplace_back(end, ta.rules[slot].code); });
    std::sort(m.begin(), m.end());
    return m;
}

// Every occurrence of every rule's literal part, A-Z folded.
Matches Naive(const TagSet &set, const std::string &text)
{
    std::string folded = text;
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    Matches m;
    for (const kzx_rule &r : set.rules) {
        if (!r.len || r.lead + r.trail >= r.len)
            continue;
        std::string lit = set.literal(r);
        for (size_t at = folded.find(lit); at != std::string::npos; at = folded.find(lit, at + 1))
            m.emplace_back(at + lit.size(), r.code);
    }
    std::sort(m.begin(), m.end());
    return m;
}

template <class T>
bool SameBytes(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The product tables equal the plain construction's, field by field and byte by byte.
void ExpectSameAsReference(const TagSet &set, const Built &got)
{
    RefTables ref;
    RefBuildTag(set.rules, set.pool, set.ncounters, set.counter_rule, ref);
    EXPECT_EQ(ref.nodes, got.b.nodes.size());
    const kzx_tagauto &a = got.ta, &r = ref.ta;
    EXPECT_EQ(r.nowlist, a.nowlist);
    EXPECT_EQ(r.nstates, a.nstates);
    EXPECT_EQ(r.total_states, a.total_states);
    EXPECT_EQ(r.ndense, a.ndense);
    EXPECT_EQ(r.first_oneway, a.first_oneway);
    EXPECT_EQ(r.first_matching, a.first_matching);
    EXPECT_EQ(r.list_slots, a.list_slots);
    EXPECT_EQ(r.extra_slots, a.extra_slots);
    EXPECT_EQ(r.ncounters, a.ncounters);
    EXPECT_EQ(r.ncounters_m1, a.ncounters_m1);
    EXPECT_TRUE(SameBytes(ref.dense, got.t.dense)) << "dense rows";
    EXPECT_TRUE(SameBytes(ref.owindex, got.t.owindex)) << "one-way index";
    EXPECT_TRUE(SameBytes(ref.owlist, got.t.owlist)) << "one-way list";
    EXPECT_TRUE(SameBytes(ref.fail, got.t.fail)) << "fail table";
    EXPECT_TRUE(SameBytes(ref.firstrule, got.t.firstrule)) << "first-rule table";
    EXPECT_TRUE(SameBytes(ref.rules, got.t.rules)) << "rule table";
    EXPECT_TRUE(SameBytes(ref.counters, got.t.counters)) << "counter table";
    EXPECT_EQ(ref.stats, got.stats);
    EXPECT_EQ(got.t.rules.size() * 16, got.t.side.size());
    EXPECT_TRUE(std::all_of(got.t.side.begin(), got.t.side.end(), [](uint8_t x) { return x == 0; }));
}

struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *root;
    cJSON *at(const char *name) const { return cJSON_GetObjectItemCaseSensitive(root, name); }
};

uint32_t Entry(uint32_t state, bool oneway, bool accepting)
{
    return state * 4 + (oneway ? 2 : 0) + (accepting ? 1 : 0);
}

} // namespace

TEST(KzxAutomaton, BothLetterCasesEndInOneNodeWithBothRulesInOrder)
{
    TagSet set;
    set.add("abc");
    set.add("ABC");
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ("", kzx_walk_validate(&b.ta));
    EXPECT_EQ(4u, b.ta.total_states);
    EXPECT_EQ(4u, b.ta.ndense);
    EXPECT_EQ(2u, b.ta.list_slots);
    const uint32_t *row = b.t.dense.data();
    for (int c : {'a', 'A'})
        EXPECT_EQ(Entry(1, false, false), row[c]);
    for (int c : {'b', 'B'})
        EXPECT_EQ(Entry(2, false, false), row[256 + c]);
    for (int c : {'c', 'C'})
        EXPECT_EQ(Entry(3, false, true), row[512 + c]);
    EXPECT_EQ(0u, row[uint8_t {'x'}]);
    EXPECT_EQ(1u, b.t.firstrule[3]);
    EXPECT_EQ(1000u, b.t.rules[1].code);
    EXPECT_EQ(1001u, b.t.rules[2].code);
    EXPECT_EQ(0x20, b.t.rules[1].flags); // same pattern length over the list
    EXPECT_EQ(0x08, b.t.rules[2].flags); // end of list
    Matches m = Walk(b.ta, "xAbCabc");
    EXPECT_EQ((Matches {{4, 1000}, {4, 1001}, {7, 1000}, {7, 1001}}), m);
    ExpectSameAsReference(set, b);
}

TEST(KzxAutomaton, ARuleReachingANodeTwiceIsListedOnce)
{
    ac_builder b;
    kzx_rule r1 {}, r2 {};
    const uint8_t bc[] = "bc", abc[] = "abc";
    addpattern1(&b, bc, 2, &r1);  // nodes b 1, bc 2; sequence 1
    addpattern1(&b, abc, 3, &r2); // nodes a 3, ab 4, abc 5; sequence 2
    ASSERT_EQ(6u, b.nodes.size());
    // r1 is put into the node of "abc" as well; its fail target "bc" lists it too.
    EXPECT_EQ(1, insertrule1(&b, &b.nodes[5], &r1, 1));
    EXPECT_EQ(0, insertrule1(&b, &b.nodes[5], &r1, 1));
    add_faillinks(&b);
    EXPECT_EQ(2u, b.nodes[5].fail);
    ASSERT_EQ(2u, b.nodes[5].nrules);
    EXPECT_EQ(&r1, b.lists[b.nodes[5].list].rule);
    EXPECT_EQ(&r2, b.lists[b.nodes[5].list + 1].rule);
}

TEST(KzxAutomaton, ATagOfSingleBytesHasDepthOneAcceptingStatesAndMapBits)
{
    TagSet set;
    set.add("a");
    set.add("Z");
    set.add(std::string(1, '\0'));
    set.add("z"); // the same node as "Z"
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ("", kzx_walk_validate(&b.ta));
    EXPECT_EQ(4u, b.ta.total_states);
    EXPECT_EQ(4u, b.ta.ndense);
    EXPECT_EQ(4u, b.ta.list_slots);
    for (int c : {int('a'), int('A'), int('z'), int('Z'), 0})
        EXPECT_EQ(1u, b.t.dense[c] & 1) << c;
    EXPECT_EQ((Matches {{1, 1002}, {2, 1000}, {3, 1001}, {3, 1003}}), Walk(b.ta, std::string("\0aZ", 3)));
    ExpectSameAsReference(set, b);

    kzx_bytemap map {};
    ac_single_byte(&map, 'Z', 9);
    ac_single_byte(&map, 'z', 200);
    ac_single_byte(&map, 0xff, 0);
    EXPECT_EQ(0x02, map[uint8_t {'z'}][1]);
    EXPECT_EQ(0x01, map[uint8_t {'z'}][25]);
    EXPECT_EQ(0x01, map[0xff][0]);
    EXPECT_EQ(0, map[uint8_t {'Z'}][1]);
}

// Depth 3 is dense whatever its children; deeper nodes are one-way below 5 children.
TEST(KzxAutomaton, DenseAndOneWayStatesByDepthAndBranching)
{
    struct Case {
        int kids;
        bool oneway;
    } cases[] = {{4, true}, {5, false}, {1, true}};
    for (const Case &c : cases) {
        TagSet set;
        for (int k = 0; k < c.kids; k++)
            set.add(std::string("abcd") + static_cast<char>('1' + k));
        Built b;
        Build(set, b);
        ASSERT_EQ(0, b.rc);
        EXPECT_EQ("", kzx_walk_validate(&b.ta));
        const ac_node &abc = b.b.nodes[3], &abcd = b.b.nodes[4];
        EXPECT_EQ(0, abc.flags & AC_ONEWAY) << "depth 3, one child";
        EXPECT_EQ(c.oneway, (abcd.flags & AC_ONEWAY) != 0) << c.kids << " children";
        if (c.oneway) {
            // Its list: the children in byte order, then 256.
            const uint32_t *l = &b.t.owlist[b.t.owindex[abcd.state]];
            for (int k = 0; k < c.kids; k++) {
                EXPECT_EQ(static_cast<uint32_t>('1' + k), l[k] & 0xfff);
                EXPECT_EQ(Entry(b.b.nodes[5 + k].state, true, true), l[k] >> 12);
            }
            EXPECT_EQ(256u, l[c.kids]);
        }
        EXPECT_EQ(Naive(set, "xabcd1abcd5ABCD4"), Walk(b.ta, "xabcd1abcd5ABCD4"));
        ExpectSameAsReference(set, b);
    }
}

TEST(KzxAutomaton, ATagWithRulesButNoPatternBytesHasOnlyTheRoot)
{
    TagSet set;
    set.add("");
    set.add("");
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ(1u, b.ta.total_states);
    EXPECT_EQ(1u, b.ta.ndense);
    EXPECT_EQ(256u, b.t.dense.size());
    EXPECT_TRUE(std::all_of(b.t.dense.begin(), b.t.dense.end(), [](uint32_t e) { return e == 0; }));
    EXPECT_EQ(0u, b.ta.nowlist);
    EXPECT_EQ(0u, b.ta.list_slots);
    EXPECT_EQ(1u, b.t.rules.size());
    EXPECT_EQ(2, b.sum.rules);
    EXPECT_EQ(1, b.sum.orig_states);
    EXPECT_EQ("0\t0\t0\t\n", b.stats);
    ExpectSameAsReference(set, b);
}

// Every list ends with bit 3; a list of one rule has bits 3 and 5; bit 5 needs equal
// lengths; bits 6 and 7 of any rule go to the first slot; an init rule's own bit 3
// does not end a list early.
TEST(KzxAutomaton, RuleListFlags)
{
    TagSet set;
    set.add("abcd");
    set.add("bcd", 0x40);
    set.add("cd", 0x80);
    set.add("xy", 0x08); // an init rule with a pattern
    set.add("wxy");
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    auto list = [&](const std::string &path) {
        uint32_t n = 0;
        for (char ch : path)
            n = n == 0 ? b.b.root_kids[static_cast<uint8_t>(ch)] : [&] {
                for (uint32_t i = 0; i < b.b.nodes[n].nkids; i++)
                    if (b.b.nodes[b.b.kids[b.b.nodes[n].kids + i]].byte == static_cast<uint8_t>(ch))
                        return b.b.kids[b.b.nodes[n].kids + i];
                return 0u;
            }();
        std::vector<uint8_t> flags;
        for (uint32_t s = b.t.firstrule[b.b.nodes[n].state];; s++) {
            flags.push_back(b.t.rules[s].flags);
            if (b.t.rules[s].flags & 8)
                break;
        }
        return flags;
    };
    EXPECT_EQ((std::vector<uint8_t> {0x80 | 0x40 | 0x00, 0x40, 0x80 | 0x08}), list("abcd")); // lengths 4, 3, 2
    EXPECT_EQ((std::vector<uint8_t> {0x80 | 0x28}), list("cd"));
    EXPECT_EQ((std::vector<uint8_t> {0x28}), list("xy"));
    EXPECT_EQ((std::vector<uint8_t> {0x00, 0x08}), list("wxy"));
    EXPECT_EQ("", kzx_walk_validate(&b.ta));
    ExpectSameAsReference(set, b);
}

// Counters: a class-only suffix with startcount takes its number and the next, a plain
// startcount rule its own, init rules numbers after the counters; counter rules and init
// rules are appended after the state lists.
TEST(KzxAutomaton, CounterNumbering)
{
    TagSet set;
    int a = set.add("abc\x02", 0x02, 0, 1); // "abc\d" using startcount: counters 1 and 2
    set.rules[a].counter = 1;
    int c2 = set.add("");          // the counter rule of counter 2
    int b2 = set.add("xyz", 0x02); // startcount: counter 3
    set.rules[b2].counter = 3;
    int c3 = set.add("");         // the counter rule of counter 3
    int init = set.add("", 0x08); // an init rule
    set.ncounters = 3;
    set.counter_rule[2] = static_cast<uint32_t>(c2);
    set.counter_rule[3] = static_cast<uint32_t>(c3);
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ(2u, b.ta.list_slots);
    EXPECT_EQ(3u, b.ta.extra_slots);
    EXPECT_EQ(3u, b.ta.ncounters);
    EXPECT_EQ(4u, b.ta.ncounters_m1);
    EXPECT_EQ((std::vector<uint32_t> {0, 1, 4, 5, 3}), b.t.counters);
    ASSERT_EQ(6u, b.t.rules.size());
    EXPECT_EQ(set.rules[init].code, b.t.rules[3].code);
    EXPECT_EQ(set.rules[c2].code, b.t.rules[4].code);
    EXPECT_EQ(set.rules[c3].code, b.t.rules[5].code);
    EXPECT_EQ("", kzx_walk_validate(&b.ta));
    ExpectSameAsReference(set, b);
}

TEST(KzxAutomaton, InitRulesPastTheLastCounterNumberAreCounted)
{
    TagSet set;
    set.add("ab");
    set.add("", 0x08);
    set.add("", 0x08);
    set.ncounters = 8190;
    Built b;
    Build(set, b);
    EXPECT_EQ(-1, b.rc);
    EXPECT_EQ((std::vector<std::string> {"too many counters"}), b.errors);
}

// A one-way transition keeps its target's entry in 20 bits: a state number of 2^18 or
// more cannot be written there, and the tag is refused instead of wrapping.
TEST(KzxAutomaton, AnAutomatonTooLargeForOneWayEntriesIsRefused)
{
    for (size_t len : {static_cast<size_t>(AC_ONEWAY_TARGET_LIMIT - 1), static_cast<size_t>(AC_ONEWAY_TARGET_LIMIT)}) {
        std::string pattern(len, 'q');
        for (size_t i = 0; i < len; i += 7)
            pattern[i] = static_cast<char>('a' + i % 13);
        ac_builder b;
        kzx_rule r {};
        addpattern1(&b, reinterpret_cast<const uint8_t *>(pattern.data()), len, &r);
        add_faillinks(&b);
        optimizepattern(&b);
        Built sink;
        ac_context ctx;
        ctx.tag = 5;
        ctx.error = on_error;
        ctx.user = &sink;
        kzx_tagauto ta {};
        ac_tables t;
        int rc = compilepattern(&ctx, &b, &ta, &t);
        // The deepest node has state len: it fits while len < 2^18.
        if (len < AC_ONEWAY_TARGET_LIMIT) {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(sink.errors.empty());
        } else {
            EXPECT_EQ(-1, rc);
            ASSERT_EQ(1u, sink.errors.size());
            EXPECT_NE(std::string::npos, sink.errors[0].find("tag 5: automaton too large")) << sink.errors[0];
        }
    }
}

TEST(KzxAutomaton, StatisticsDiagnosticsAndDump)
{
    TagSet set;
    set.add("ab");
    set.add("B");
    Built b;
    Build(set, b);
    ASSERT_EQ(0, b.rc);
    // state, depth, child count ("a" completed: its own b and the root's b is depth 1, not counted), "*"
    EXPECT_EQ("0\t0\t2\t\n1\t1\t1\t\n2\t2\t0\t*\n3\t1\t0\t*\n", b.stats);
    EXPECT_EQ("total 4; simple tr: 0 totbranch=0\n", b.diag);
    FILE *fp = tmpfile();
    ASSERT_TRUE(fp);
    dumppset(&b.b, fp);
    EXPECT_EQ("4 nodes\n"
              "node 000 (root) \n"
              "\t61 'a' -> 1 (id 1 depth 1: a)\n"
              "\t62 'b' -> 3 (id 3 depth 1: B*!)\n"
              "node 001 (a) \n"
              "\t62 'b' -> 2 (id 2 depth 2: ab*!)\n"
              "node 002 (ab) * ! fail-> id 3 depth 1: B*!\n"
              "node 003 (B) * ! \n",
              slurp(fp));
    ExpectSameAsReference(set, b);
}

namespace {

// Random pattern sets of the shapes that stress the construction: shared prefixes,
// patterns inside others, case variants, single bytes, long thin tails, wide branches.
TagSet RandomSet(std::mt19937 &rng)
{
    const std::string alpha = "abcABC\x00\xff-";
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto randbytes = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += pick(4) ? alpha[pick(alpha.size())] : static_cast<char>(rng() & 0xff);
        return s;
    };
    TagSet set;
    std::vector<std::string> pats;
    size_t n = 1 + pick(40);
    for (size_t i = 0; i < n; i++) {
        std::string p;
        switch (pats.empty() ? 0 : pick(7)) {
        case 0: p = randbytes(1 + pick(6)); break;
        case 1: { // shared prefix
            const std::string &q = pats[pick(pats.size())];
            p = q.substr(0, 1 + pick(q.size())) + randbytes(1 + pick(4));
            break;
        }
        case 2: { // inside another
            const std::string &q = pats[pick(pats.size())];
            size_t at = pick(q.size());
            p = q.substr(at, 1 + pick(q.size() - at));
            break;
        }
        case 3: { // case variant
            p = pats[pick(pats.size())];
            for (char &c : p)
                if (isalpha(static_cast<unsigned char>(c)) && pick(2))
                    c = static_cast<char>(c ^ 0x20);
            break;
        }
        case 4: p = std::string(1, static_cast<char>(rng() & 0xff)); break;
        case 5: p = randbytes(20 + pick(60)); break; // long thin tail
        case 6: {                                    // wide branch below a deep prefix
            std::string stem = pats[pick(pats.size())] + randbytes(pick(5));
            for (size_t k = 0, m = 3 + pick(8); k < m; k++)
                pats.push_back(stem + static_cast<char>(rng() & 0xff));
            p = stem;
            break;
        }
        }
        if (p.size() > 255)
            p.resize(255);
        pats.push_back(p);
    }
    for (const std::string &p : pats)
        if (!p.empty())
            set.add(p, static_cast<uint8_t>(rng() & 0xc0));
    return set;
}

std::string RandomText(std::mt19937 &rng, const TagSet &set)
{
    std::string t;
    size_t n = 200 + rng() % 2000;
    while (t.size() < n) {
        if (rng() % 3 == 0 && !set.rules.empty()) {
            std::string p = set.literal(set.rules[rng() % set.rules.size()]);
            for (char &c : p)
                if (rng() % 2 && c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 32);
            t += p;
        } else {
            t += "abcABC\x00\xff-"[rng() % 9];
        }
    }
    return t;
}

} // namespace

// The walker over the emitted tables reports exactly the occurrences a naive folding
// search finds, and the tables are those of the plain construction.
TEST(KzxAutomaton, RandomSetsMatchTheNaiveSearchAndThePlainConstruction)
{
    const uint32_t base = BaseSeed();
    for (uint32_t i = 0; i < 300; i++) {
        const uint32_t seed = base + i;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TagSet set = RandomSet(rng);
        Built b;
        Build(set, b);
        ASSERT_EQ(0, b.rc);
        ASSERT_EQ("", kzx_walk_validate(&b.ta));
        for (int k = 0; k < 3; k++) {
            std::string text = RandomText(rng, set);
            ASSERT_EQ(Naive(set, text), Walk(b.ta, text));
        }
        ExpectSameAsReference(set, b);
        if (HasFailure())
            break;
    }
}

// A walk may stop anywhere and go on from the state it returned.
TEST(KzxAutomaton, AWalkCarriesItsStateAcrossPieces)
{
    const uint32_t base = BaseSeed();
    for (uint32_t i = 0; i < 50; i++) {
        SCOPED_TRACE("seed " + std::to_string(base + i));
        std::mt19937 rng(base + i);
        TagSet set = RandomSet(rng);
        Built b;
        Build(set, b);
        std::string text = RandomText(rng, set);
        Matches pieces;
        uint32_t state = 0;
        for (size_t at = 0; at < text.size();) {
            size_t n = std::min(text.size() - at, static_cast<size_t>(1 + rng() % 50));
            state = kzx_walk(&b.ta, state, reinterpret_cast<const uint8_t *>(text.data()) + at, n, at,
                             [&](uint64_t end, uint32_t slot) { pieces.emplace_back(end, b.ta.rules[slot].code); });
            at += n;
        }
        std::sort(pieces.begin(), pieces.end());
        ASSERT_EQ(Naive(set, text), pieces);
    }
}

// Real tables in a compiled file: the independent checker accepts them and names a
// damaged entry; the walker program reads the file and finds what the in-process walk
// finds.
TEST(KzxAutomaton, FilesWithAutomatonTablesPassTheCheckerAndTheWalkerProgram)
{
    std::string dir = KzxTempDir("automaton");
    uint32_t key[9];
    KzxDevKey(key);
    kzx_key_set(key);
    TestConfig cfg;
    ASSERT_TRUE(BuildTestConfig("empty", cfg));
    std::mt19937 rng(7);
    TagSet sets[3];
    Built built[3];
    sets[0] = RandomSet(rng);
    sets[2].add("GET ");
    sets[2].add("get /index");
    sets[2].add("", 0x08);
    for (int t : {0, 2}) {
        Build(sets[t], built[t], t);
        ASSERT_EQ(0, built[t].rc);
        cfg.fset.tag[t] = built[t].ta;
    }
    cfg.fset.ntags = 3;
    ASSERT_EQ(0, WriteConfigFile(cfg.config, dir + "/a.xwf"));
    ProcResult chk = RunChecker(dir + "/a.xwf");
    ASSERT_EQ(0, chk.status) << chk.out << chk.err;
    EXPECT_NE(std::string::npos, chk.out.find("\"automata\"")) << chk.out;

    std::string text = RandomText(rng, sets[0]) + "GET /INDEX.html";
    KzWriteFile(dir + "/text", text);
    for (int t : {0, 2}) {
        ProcResult walk =
            RunProc({KzToolPath("kzx_walk"), "--count", dir + "/a.xwf", std::to_string(t), dir + "/text"});
        ASSERT_EQ(0, walk.status) << walk.err;
        EXPECT_EQ(std::to_string(Walk(built[t].ta, text).size()) + "\n", walk.out);
    }
    ProcResult lines = RunProc({KzToolPath("kzx_walk"), dir + "/a.xwf", "2", dir + "/text"});
    ASSERT_EQ(0, lines.status) << lines.err;
    std::string get_at = std::to_string(text.size() - 11);
    EXPECT_NE(std::string::npos, lines.out.find(get_at + "\t1\t1000\t4\n")) << lines.out;
    ProcResult none = RunProc({KzToolPath("kzx_walk"), dir + "/a.xwf", "1", dir + "/text"});
    EXPECT_EQ(1, none.status);
    EXPECT_NE(std::string::npos, none.err.find("tag 1 has no automaton"));

    // Damaged tables: each change is named by the checker (and the hash no longer fits).
    std::string bytes = KzReadFile(dir + "/a.xwf");
    std::string plain = Unscrambled(bytes, key);
    Json js(chk.out);
    ASSERT_TRUE(js.root);
    const cJSON *tags = js.at("tags");
    ASSERT_EQ(2, cJSON_GetArraySize(tags));
    const cJSON *tables = cJSON_GetObjectItem(cJSON_GetArrayItem(tags, 1), "tables");
    auto table_at = [&](int i) { return static_cast<size_t>(cJSON_GetArrayItem(tables, i)->valuedouble); };
    struct Damage {
        size_t off;
        uint32_t value;
        size_t width;
        const char *named;
    } damages[] = {
        {table_at(0) + 4 * 'g', 4 * 99, 4, "dense row 0 byte 103"},            // target beyond the states
        {table_at(0) + 4 * 'G', 0, 4, "upper-case"},                           // A-Z do not answer like a-z
        {table_at(3), 6, 4, "fail"},                                           // the root's fail entry
        {table_at(4) + 4, 7, 4, "first-rule"},                                 // a list start beyond the slots
        {table_at(5) + 32 * built[2].ta.list_slots + 27, 0, 1, "end of list"}, // bit 3 of the last slot
    };
    for (const Damage &d : damages) {
        std::string p = plain;
        memcpy(&p[d.off], &d.value, d.width);
        KzWriteFile(dir + "/d.xwf", Rescrambled(p, key));
        ProcResult bad = RunChecker(dir + "/d.xwf");
        EXPECT_EQ(1, bad.status) << d.named;
        EXPECT_NE(std::string::npos, bad.out.find(d.named)) << bad.out;
    }
}
