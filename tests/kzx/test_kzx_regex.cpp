// Regular expressions (bit-parallel tables) and literal strings (Horspool tables) of type
// definitions: tables of edge cases, and random expressions and texts against naive
// matchers of the same dialect and, for literals, memmem.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpstring.h"
#include "hpstring.h"
#include "kzx_testutil.h"

namespace {

uint32_t bit(int p) { return 1u << p; }

// Passes the length explicitly, so the expression needs no terminator and may hold any byte; the
// result is one of the BPREG_ codes.
int Compile(const std::string &re, kzx_bpreg &t) { return bpreg_compile(re.data(), re.size(), &t); }

// Match indexes of a scan over the text, going on after each match; an anchored failure
// ends the list with -2 - index.
std::vector<long> Scan(const kzx_bpreg &t, const std::string &text)
{
    std::vector<long> out;
    // One state word is kept across every call, so after a reported match the automaton goes on
    // from the positions still live rather than restarting.
    uint32_t state = 0;
    size_t at = 0;
    while (at < text.size()) {
        // bpreg_scan reports an index within the slice it was given, so at is added to turn it
        // into an index within the whole text; a negative result means this slice ended with
        // nothing to report.
        long i = bpreg_scan(&t, &state, reinterpret_cast<const uint8_t *>(text.data()) + at, text.size() - at);
        if (i < 0)
            break;
        // A reported byte that leaves the state empty is an anchored failure, not a match.
        // Encoding it as -2 - index keeps it apart from match indexes and from -1: a failure at
        // byte 0 becomes -2, at byte 2 it becomes -4.
        if (!state) {
            out.push_back(-2 - static_cast<long>(at + i));
            break;
        }
        out.push_back(static_cast<long>(at + i));
        // Resumes one byte past the reported one, so the same byte is never reported twice.
        at += static_cast<size_t>(i) + 1;
    }
    return out;
}

} // namespace

TEST(KzxRegex, OptionalPositionMakesABlock)
{
    kzx_bpreg t;
    ASSERT_EQ(BPREG_OK, Compile("ab?c", t));
    EXPECT_EQ(bit(0), t.mask[uint8_t {'a'}]);
    EXPECT_EQ(bit(1), t.mask[uint8_t {'b'}]);
    EXPECT_EQ(bit(2), t.mask[uint8_t {'c'}]);
    // The optional b is position 1: it is flagged in optional and block_end, and the position
    // before it, a, is flagged in block_start. Only the last position, c, is accepting.
    EXPECT_EQ(bit(1), t.optional);
    EXPECT_EQ(bit(0), t.block_start);
    EXPECT_EQ(bit(1), t.block_end);
    EXPECT_EQ(bit(0), t.initial);
    EXPECT_EQ(bit(2), t.accepting);
    EXPECT_EQ(0u, t.repeatable);
    EXPECT_EQ(0u, t.flags);
    // Scan reports the index of the byte that completes a match: in "ac" that is the c at index 1.
    EXPECT_EQ((std::vector<long> {1}), Scan(t, "ac"));
    EXPECT_EQ((std::vector<long> {2}), Scan(t, "abc"));
    EXPECT_EQ((std::vector<long> {}), Scan(t, "abbc"));
    // In "xacabc" the x matches nothing, "ac" ends at 2, and the scan continues to find "abc"
    // ending at 5.
    EXPECT_EQ((std::vector<long> {2, 5}), Scan(t, "xacabc"));
}

TEST(KzxRegex, AlternationAcceptsAndStarts)
{
    kzx_bpreg t;
    ASSERT_EQ(BPREG_OK, Compile("a|b", t));
    // Each side of the "|" is one position that both starts and ends a match, so every a or b is a
    // match by itself; in "abxa" the x is skipped.
    EXPECT_EQ(bit(0) | bit(1), t.accepting);
    EXPECT_EQ(bit(0) | bit(1), t.initial);
    EXPECT_EQ((std::vector<long> {0, 1, 3}), Scan(t, "abxa"));
}

TEST(KzxRegex, NegatedBracketClass)
{
    kzx_bpreg t;
    ASSERT_EQ(BPREG_OK, Compile("x[^0-9]", t));
    for (int b = 0; b < 256; b++) {
        // Every byte outside 0-9, x included, belongs to the class at position 1. The byte x also
        // carries bit 0 from the literal.
        uint32_t want = (b >= '0' && b <= '9') ? 0 : bit(1);
        if (b == 'x')
            want |= bit(0);
        EXPECT_EQ(want, t.mask[b]) << b;
    }
    // In "xax1xx", x then a matches at 1, and the digit 1 kills the state. The x at 4 enters
    // position 0 and the x at 5 completes a match, because x also belongs to the class.
    EXPECT_EQ((std::vector<long> {1, 5}), Scan(t, "xax1xx"));
}

TEST(KzxRegex, Refusals)
{
    // Thirty-one literal positions leave room for exactly one more before the 32-bit state is
    // full.
    const std::string a31(31, 'a');
    struct Case {
        std::string re;
        int rc;
    } cases[] = {
        {"a*", BPREG_TRAILING_Q},
        {"ab+", BPREG_TRAILING_Q},
        {std::string(32, 'a'), BPREG_OK},
        {std::string(33, 'a'), BPREG_POSITIONS},
        {a31 + "b?", BPREG_POSITIONS}, // a quantifier on the 32nd position
        {a31 + "b|", BPREG_POSITIONS},
        {a31 + "?b", BPREG_OK},
        {"a" + std::string(253, '?') + "b", BPREG_OK}, // 255 tokens
        {"a" + std::string(254, '?') + "b", BPREG_TOKENS},
        {"^a" + std::string(252, '?') + "b", BPREG_OK}, // the anchor counts
        {"^a" + std::string(253, '?') + "b", BPREG_TOKENS},
        {"[" + std::string(253, 'a') + "]", BPREG_OK},
        {"[" + std::string(254, 'a') + "]", BPREG_TOKENS},
        {"\\q", BPREG_SYNTAX},
        {"a\\", BPREG_SYNTAX},
        {"\\x4g", BPREG_SYNTAX},
        {"\\x4", BPREG_SYNTAX},
        {"[abc", BPREG_SYNTAX},
        {"[^^a]", BPREG_SYNTAX},
        {"[a-]", BPREG_SYNTAX},
        {"[-a]", BPREG_SYNTAX},
        {"[z-a]", BPREG_SYNTAX},
        {"[\\d-z]", BPREG_SYNTAX},
        {"?a", BPREG_SYNTAX},
        {"a|?b", BPREG_SYNTAX},
        {"|a", BPREG_SYNTAX},
        {"a||b", BPREG_SYNTAX},
        {"a?|b", BPREG_SYNTAX},
        {"a|", BPREG_SYNTAX},
        {"^a|b", BPREG_SYNTAX},
        {"a??b", BPREG_OK},
        {"", BPREG_OK},
    };
    // Each case compiles into a fresh table, so a refusal cannot leave state behind for the next
    // case.
    for (const Case &c : cases) {
        kzx_bpreg t;
        EXPECT_EQ(c.rc, Compile(c.re, t)) << c.re;
    }
}

TEST(KzxRegex, EscapesClassesAndAnchors)
{
    kzx_bpreg t;
    ASSERT_EQ(BPREG_OK, Compile("\\x41\\n\\|\\\".\\.\\\\", t));
    // Position 5 ("\.") is any byte.
    EXPECT_EQ(bit(0) | bit(5), t.mask[uint8_t {'A'}]);
    EXPECT_EQ(bit(1) | bit(5), t.mask[uint8_t {'\n'}]);
    EXPECT_EQ(bit(2) | bit(5), t.mask[uint8_t {'|'}]);
    EXPECT_EQ(bit(3) | bit(5), t.mask[uint8_t {'"'}]);
    EXPECT_EQ(bit(4) | bit(5), t.mask[uint8_t {'.'}]); // an unescaped "." is itself
    // The backslash byte gets bit 6 from the escaped backslash and bit 5 from the any-byte
    // position.
    EXPECT_EQ(bit(5) | bit(6), t.mask[uint8_t {'\\'}]);
    EXPECT_EQ(bit(5), t.mask[uint8_t {'z'}]);

    // Class members: \s 9 10 13 32, \p graphic non-alphanumerics, \c nothing, upper case
    // the complement.
    struct Member {
        char letter;
        int byte;
        bool in;
    } members[] = {{'a', 'Q', true},  {'a', '1', false}, {'d', '7', true}, {'w', '_', false}, {'w', 'z', true},
                   {'s', 9, true},    {'s', 11, false},  {'s', 32, true},  {'p', '!', true},  {'p', '~', true},
                   {'p', ' ', false}, {'p', 127, false}, {'c', 0, false},  {'C', 0, true},    {'D', 'x', true},
                   {'S', ' ', false}, {'.', 0, true}};
    // Each class letter is compiled alone as a one-position expression, and its mask is checked
    // against fillspecial for the same letter, so the compiler and the helper agree on every
    // listed member.
    for (const Member &m : members) {
        std::string re = std::string("\\") + m.letter;
        ASSERT_EQ(BPREG_OK, Compile(re, t)) << re;
        EXPECT_EQ(m.in ? bit(0) : 0u, t.mask[m.byte]) << re << " " << m.byte;
        // The set starts zeroed, so set[m.byte] reads 1 only when fillspecial marked the byte.
        uint8_t set[256] = {0};
        EXPECT_TRUE(fillspecial(nullptr, 0, m.letter, set));
        EXPECT_EQ(m.in, set[m.byte] == 1) << m.letter;
    }
    uint8_t set[256];
    // A letter that names no class is refused by fillspecial.
    EXPECT_FALSE(fillspecial(nullptr, 0, 'x', set));

    // An anchored expression fails at the byte where its state empties; the initial
    // positions stay live, so a repeated first byte still matches.
    ASSERT_EQ(BPREG_OK, Compile("^ab", t));
    // The leading "^" shows up in the table as flags value 1.
    EXPECT_EQ(1u, t.flags);
    EXPECT_EQ((std::vector<long> {-2}), Scan(t, "xab"));
    // "ab" matches at index 1. The x at index 2 then empties the state, which is reported as -2 -
    // 2.
    EXPECT_EQ((std::vector<long> {1, -4}), Scan(t, "abxab"));
    EXPECT_EQ((std::vector<long> {2}), Scan(t, "aab"));
    // Empty expressions: nothing matches; anchored, the first byte fails.
    ASSERT_EQ(BPREG_OK, Compile("", t));
    EXPECT_EQ((std::vector<long> {}), Scan(t, "abc"));
    ASSERT_EQ(BPREG_OK, Compile("^", t));
    // With "^" alone no position exists, so the first byte already empties the state and fails at
    // index 0.
    EXPECT_EQ((std::vector<long> {-2}), Scan(t, "abc"));

    // The state carries over from one call to the next.
    ASSERT_EQ(BPREG_OK, Compile("abc", t));
    uint32_t state = 0;
    // No match yet, so -1; the state left after "ab" lets the single byte "c" complete the match
    // at index 0 of the next call.
    EXPECT_EQ(-1, bpreg_scan(&t, &state, reinterpret_cast<const uint8_t *>("xab"), 3));
    EXPECT_EQ(0, bpreg_scan(&t, &state, reinterpret_cast<const uint8_t *>("c"), 1));
}

namespace {

bool NaiveMember(char letter, int b)
{
    // Upper-case letters name the complement of their lower-case class; adding 32 maps an ASCII
    // upper-case letter to its lower-case form.
    bool upper = letter >= 'A' && letter <= 'Z';
    char l = upper ? static_cast<char>(letter + 32) : letter;
    // Letters are counted only below 128, so no byte with the high bit set is ever alphabetic
    // here.
    bool alpha = isalpha(b) != 0 && b < 128;
    bool digit = b >= '0' && b <= '9';
    bool in = false;
    switch (l) {
    case 'a': in = alpha; break;
    case 'd': in = digit; break;
    case 'w': in = alpha || digit; break;
    case 's': in = b == '\t' || b == '\n' || b == '\r' || b == ' '; break;
    // Graphic ASCII from 33 to 126 minus letters and digits, so space and 127 are excluded.
    case 'p': in = b > 32 && b < 127 && !alpha && !digit; break;
    // Empty on purpose, which makes "C" every byte; any letter not listed also falls through to
    // false.
    case 'c': in = false; break;
    case '.': in = true; break;
    }
    return upper ? !in : in;
}

// A random expression of the dialect, built as positions (the naive matcher's view) and
// rendered as text (the compiler's view).
struct Expr {
    struct Pos {
        bool set[256] = {false};
        // opt marks a "?" or "*" position and rep a "+" or "*" position. alt_after marks a
        // position directly followed by "|".
        bool opt = false, rep = false, alt_after = false;
    };
    std::vector<Pos> pos;
    bool anchored = false;
    std::string text;
    int tokens = 0; // as the tokeniser counts them: every byte, escape and operator
};

std::string ByteText(std::mt19937 &rng, int b)
{
    // ASCII letters and digits are written as themselves. Other bytes use one of the equivalent
    // spellings, chosen at random, so the compiler sees every form.
    if (isalnum(b) && b < 128)
        return std::string(1, static_cast<char>(b));
    if (b == '\n' && rng() % 2)
        return "\\n";
    if (b == '|' && rng() % 2)
        return "\\|";
    // An unescaped "." is the literal byte in this dialect.
    if (b == '.' && rng() % 2)
        return ".";
    char buf[8];
    (void)snprintf(buf, sizeof buf, rng() % 2 ? "\\x%02x" : "\\x%02X", b);
    return buf;
}

Expr RandomExpr(std::mt19937 &rng)
{
    const char letters[] = "adwspcADWSPC.";
    const std::string alpha = "abcAB01.\n|";
    // Two draws in three come from a small alphabet that includes the dialect's special bytes, so
    // random texts hit them often; otherwise any byte.
    auto randbyte = [&]() { return rng() % 3 ? static_cast<uint8_t>(alpha[rng() % alpha.size()]) : rng() & 0xff; };
    Expr e;
    e.anchored = rng() % 4 == 0;
    if (e.anchored) {
        e.text = "^";
        e.tokens++;
    }
    // Usually 1 to 8 positions; one draw in four allows up to 32, the most a 32-bit state can
    // hold.
    int n = 1 + static_cast<int>(rng() % (rng() % 4 ? 8 : 32));
    for (int i = 0; i < n; i++) {
        Expr::Pos p;
        switch (rng() % 4) {
        case 0:
        case 1: {
            int b = randbyte();
            p.set[b] = true;
            e.text += ByteText(rng, b);
            e.tokens++;
            break;
        }
        case 2: {
            char l = letters[rng() % 13];
            for (int b = 0; b < 256; b++)
                p.set[b] = NaiveMember(l, b);
            e.text += std::string("\\") + l;
            e.tokens++;
            break;
        }
        case 3: {
            bool neg = rng() % 3 == 0;
            std::string t = neg ? "[^" : "[";
            // The "[" and "]" count as two tokens, and "^" adds a third.
            e.tokens += neg ? 3 : 2;
            bool in[256] = {false};
            for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; k++) {
                switch (rng() % 3) {
                case 0: {
                    int b = randbyte();
                    in[b] = true;
                    // A "." inside a class is written plainly, as a literal byte.
                    t += b == '.' ? std::string(".") : ByteText(rng, b);
                    e.tokens++;
                    break;
                }
                case 1: {
                    // The bounds are swapped into order because a reversed range such as "[z-a]"
                    // is refused. Equal bounds give a one-byte range, costing three tokens.
                    int lo = randbyte(), hi = randbyte();
                    if (lo > hi)
                        std::swap(lo, hi);
                    for (int b = lo; b <= hi; b++)
                        in[b] = true;
                    t += ByteText(rng, lo) + "-" + ByteText(rng, hi);
                    e.tokens += 3;
                    break;
                }
                case 2: {
                    char l = letters[rng() % 13];
                    for (int b = 0; b < 256; b++)
                        in[b] = in[b] || NaiveMember(l, b);
                    t += std::string("\\") + l;
                    e.tokens++;
                    break;
                }
                }
            }
            for (int b = 0; b < 256; b++)
                p.set[b] = neg ? !in[b] : in[b];
            e.text += t + "]";
            break;
        }
        }
        e.pos.push_back(p);
        const bool last = i == n - 1;
        // Quantifiers never go on the last position, since a trailing quantifier is refused.
        if (!last && rng() % 4 == 0) {
            e.tokens++;
            switch (rng() % 3) {
            case 0:
                e.pos.back().opt = true;
                e.text += "?";
                break;
            case 1:
                e.pos.back().rep = true;
                e.text += "+";
                break;
            case 2:
                e.pos.back().opt = e.pos.back().rep = true;
                e.text += "*";
                break;
            }
        } else if (!last && !e.anchored && rng() % 6 == 0) {
            e.pos.back().alt_after = true;
            e.text += "|";
            e.tokens++;
        }
    }
    return e;
}

// The dialect by positions: a byte enters position i from i - 1 (or from nothing when i
// starts the expression or follows "|"), repeats a "+" or "*" position, and a run of
// optional positions is live in full when the position before it is (always, for a
// run at the start) and otherwise from its first live position on.
uint32_t NaiveStep(const Expr &e, uint32_t s, int b)
{
    // Example for "ab?c" from state bit 0 on byte c: c enters position 2 from position 1 only if
    // bit 1 was live. After byte a, t is bit 0; the run 1..1 follows a live position, so from
    // stays 1 and the state becomes bits 0 and 1.
    const int n = static_cast<int>(e.pos.size());
    uint32_t t = 0;
    for (int i = 0; i < n; i++) {
        if (!e.pos[i].set[b])
            continue;
        bool starts = i == 0 || e.pos[i - 1].alt_after;
        bool from_prev = i > 0 && (s & bit(i - 1));
        bool repeats = e.pos[i].rep && (s & bit(i));
        if (starts || from_prev || repeats)
            t |= bit(i);
    }
    uint32_t out = t;
    for (int a = 0; a < n; a++) {
        // Only the first position of each run of optional positions starts the fill below.
        if (!e.pos[a].opt || (a > 0 && e.pos[a - 1].opt))
            continue;
        int z = a;
        while (z + 1 < n && e.pos[z + 1].opt)
            z++;
        int from = a;
        // If the position before the run was not entered, the fill starts just after the first
        // live member, or not at all. For a run 1..2 with only bit 1 in t, from is 2 and bit 2 is
        // added.
        if (a > 0 && !(t & bit(a - 1))) {
            from = z + 1;
            for (int k = a; k <= z; k++)
                if (t & bit(k)) {
                    from = k + 1;
                    break;
                }
        }
        for (int k = from; k <= z; k++)
            out |= bit(k);
    }
    return out;
}

uint32_t Accepting(const Expr &e)
{
    // RandomExpr always makes at least one position, so the shift is in range. The end of each
    // alternative, before a "|", also accepts.
    uint32_t acc = bit(static_cast<int>(e.pos.size()) - 1);
    for (size_t i = 0; i < e.pos.size(); i++)
        if (e.pos[i].alt_after)
            acc |= bit(static_cast<int>(i));
    return acc;
}

} // namespace

// bpreg_scan, byte by byte, keeps exactly the state of the naive position matcher and
// reports a match or an anchored failure at the same bytes.
TEST(KzxRegex, RandomExpressionsAgainstANaiveMatcher)
{
    // Each expression is rebuilt from base plus its index, and the trace prints that seed and the
    // expression text so a failure can be replayed.
    const uint32_t base = BaseSeed();
    for (uint32_t i = 0; i < 3000; i++) {
        const uint32_t seed = base + i;
        std::mt19937 rng(seed);
        Expr e = RandomExpr(rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + " expression " + e.text);
        kzx_bpreg t;
        // Classes can make an expression longer than the 255-token limit; such text must be
        // refused with BPREG_TOKENS and is not scanned.
        if (e.tokens > 255) {
            ASSERT_EQ(BPREG_TOKENS, Compile(e.text, t));
            continue;
        }
        ASSERT_EQ(BPREG_OK, Compile(e.text, t));
        const uint32_t acc = Accepting(e);
        // Four independent texts per expression, each starting from an empty state on both sides.
        for (int k = 0; k < 4; k++) {
            uint32_t s = 0, naive = 0;
            for (int j = 0, n = static_cast<int>(rng() % 200); j < n; j++) {
                // Half of the bytes come from the expression's own small alphabet, so matches
                // happen often.
                uint8_t b = rng() % 2 ? static_cast<uint8_t>("abcAB01.\n|"[rng() % 10]) : static_cast<uint8_t>(rng());
                long r = bpreg_scan(&t, &s, &b, 1);
                naive = NaiveStep(e, naive, b);
                ASSERT_EQ(naive, s) << "byte " << j;
                // Scanning one byte returns 0 exactly when that byte completes a match or empties
                // an anchored state, and -1 otherwise.
                bool stop = (naive & acc) != 0 || (!naive && e.anchored);
                ASSERT_EQ(stop ? 0 : -1, r) << "byte " << j;
                // After an anchored failure both states are empty and the text is abandoned, as
                // Scan does.
                if (!naive && e.anchored)
                    break;
            }
        }
        // Stops at the first failing seed so one fault does not flood the output.
        if (HasFailure())
            break;
    }
}

TEST(KzxHorspool, ShiftTableAndFoldingSearch)
{
    kzx_hpstring t;
    uint8_t abcd[] = {'a', 'b', 'c', 'd'};
    hp_prep(abcd, 4, &t, 0);
    // With m = 4, a byte's shift is m - 1 minus its last index among the first m - 1 bytes: a at 0
    // gives 3, c at 2 gives 1. The final d and absent bytes such as A get the full 4.
    EXPECT_EQ(3u, t.shift[uint8_t {'a'}]);
    EXPECT_EQ(2u, t.shift[uint8_t {'b'}]);
    EXPECT_EQ(1u, t.shift[uint8_t {'c'}]);
    EXPECT_EQ(4u, t.shift[uint8_t {'d'}]);
    EXPECT_EQ(4u, t.shift[uint8_t {'A'}]);
    EXPECT_EQ(4u, t.m);
    EXPECT_EQ(0u, t.fold);

    uint8_t abc[] = {'A', 'B', 'C'};
    hp_prep(abc, 3, &t, 1);
    EXPECT_EQ(0, memcmp(abc, "abc", 3)); // lower-cased in place
    // With folding, both cases of a share the shift of its last index in "abc": 3 - 1 - 0 = 2.
    EXPECT_EQ(2u, t.shift[uint8_t {'a'}]);
    EXPECT_EQ(2u, t.shift[uint8_t {'A'}]);
    EXPECT_EQ(1u, t.fold);
    const auto *text = reinterpret_cast<const uint8_t *>("xxabcxx");
    // hp_scan returns one past the end of the match: "abc" spans indexes 2 to 4, so 5.
    EXPECT_EQ(5, hp_scan(&t, abc, text, 7, 0));
    EXPECT_EQ(5, hp_scan(&t, abc, reinterpret_cast<const uint8_t *>("xxAbCxx"), 7, 0));
    // Starting at 3 leaves no full occurrence. A text length of 4 cuts off the match, and a start
    // past the length of 7 gives -1.
    EXPECT_EQ(-1, hp_scan(&t, abc, text, 7, 3));
    EXPECT_EQ(-1, hp_scan(&t, abc, text, 4, 0));
    EXPECT_EQ(-1, hp_scan(&t, abc, text, 7, 8));

    uint8_t ABC[] = {'A', 'B', 'C'};
    hp_prep(ABC, 3, &t, 0);
    // Without folding, "ABC" does not find "abc".
    EXPECT_EQ(-1, hp_scan(&t, ABC, text, 7, 0));
    EXPECT_EQ(5, hp_scan(&t, ABC, reinterpret_cast<const uint8_t *>("xxABCxx"), 7, 0));

    // An empty pattern is found where the search starts.
    hp_prep(ABC, 0, &t, 0);
    // Found at the start and returned as is, even at the very end of the text; only a start beyond
    // the length fails.
    EXPECT_EQ(2, hp_scan(&t, ABC, text, 7, 2));
    EXPECT_EQ(7, hp_scan(&t, ABC, text, 7, 7));
    EXPECT_EQ(-1, hp_scan(&t, ABC, text, 7, 8));
}

// Random patterns and texts: the first occurrence at or after a random start, folded
// against a naive search, unfolded against memmem as well.
TEST(KzxHorspool, RandomSearchesAgainstNaiveAndMemmem)
{
    const uint32_t base = BaseSeed();
    for (uint32_t i = 0; i < 5000; i++) {
        const uint32_t seed = base + i;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // One of two alphabets; the four-letter one makes repeats and partial matches frequent,
        // which exercises the shifts.
        const std::string alpha = rng() % 2 ? "aAbB" : "abcdefgABCDEFG\x00\xff";
        auto rnd = [&](size_t n) {
            std::string s;
            for (size_t k = 0; k < n; k++)
                s += alpha[rng() % alpha.size()];
            return s;
        };
        std::string pat = rnd(1 + rng() % 8);
        std::string text = rnd(rng() % 300);
        const int fold = static_cast<int>(rng() % 2);
        std::vector<uint8_t> p(pat.begin(), pat.end());
        kzx_hpstring t;
        hp_prep(p.data(), static_cast<uint32_t>(p.size()), &t, fold);
        // The start is always inside a non-empty text, so the memmem length below cannot wrap; an
        // empty text starts at 0.
        const long start = text.empty() ? 0 : static_cast<long>(rng() % text.size());
        // Folds only ASCII A-Z, the same case mapping the fixed test above shows for hp_prep.
        auto low = [](std::string s) {
            for (char &c : s)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c + 32);
            return s;
        };
        std::string hay = fold ? low(text) : text, needle = fold ? low(pat) : pat;
        size_t at = hay.find(needle, static_cast<size_t>(start));
        // Converted to hp_scan's convention, the index one past the match end, or -1.
        long want = at == std::string::npos ? -1 : static_cast<long>(at + needle.size());
        long got = hp_scan(&t, p.data(), reinterpret_cast<const uint8_t *>(text.data()), static_cast<long>(text.size()),
                           start);
        ASSERT_EQ(want, got) << "pattern " << pat << " fold " << fold;
        if (!fold) {
            const void *m =
                memmem(text.data() + start, text.size() - static_cast<size_t>(start), pat.data(), pat.size());
            // memmem's pointer is turned into the same one-past-the-end index, counted from the
            // start of the whole text.
            long mm = m ? static_cast<long>(static_cast<const char *>(m) - text.data() + pat.size()) : -1;
            ASSERT_EQ(mm, got);
        }
    }
}
