// Wildcard matching: the documented edge cases as a table, the 16-bit form against the
// byte form, and a randomized comparison with fnmatch where both define the answer.
#include "grepo.h"
#include <cctype>
#include <clocale>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::u16string widen(const std::string &s)
{
    std::u16string w;
    for (unsigned char c : s)
        w.push_back(c);
    return w;
}

int match16(const std::u16string &p, const std::u16string &t)
{
    return match_wildcard_string(reinterpret_cast<const uint16_t *>(p.c_str()),
                                 reinterpret_cast<const uint16_t *>(t.c_str()));
}

struct Case {
    const char *pattern;
    const char *text;
    int expected;
};

const Case kCases[] = {
    // empty pattern
    {"", "", 1},
    {"", "a", 0},
    // a lone star
    {"*", "", 1},
    {"*", "anything/at/all", 1},
    // prefix with star
    {"a*", "A", 1},
    {"a*", "abc", 1},
    {"a*", "ba", 0},
    // case folding
    {"*.TXT", "notes.txt", 1},
    {"*.txt", "NOTES.TXT", 1},
    {"ABC", "abc", 1},
    {"*.txt", "notes.txt.bak", 0},
    // question mark
    {"?", "x", 1},
    {"?", "", 0},
    {"?", "xy", 0},
    {"a?c", "abc", 1},
    {"a?c", "ac", 0},
    // backtracking to the last star
    {"*b*c", "abxbc", 1},
    {"*b*c", "abxbd", 0},
    {"*aab", "aaaab", 1},
    {"a*b*c*d", "aXbYcZd", 1},
    {"a*b*c*d", "aXbYcZ", 0},
    // trailing "/" after a star matches everything below the directory
    {"/tmp/*/", "/tmp/a/b/c", 1},
    {"*dir/", "/home/dir/file", 1},
    {"/home/*/", "/home/user/file", 1},
    {"/home/*/", "/home/user", 0},
    // but not in the plain phase
    {"/tmp/", "/tmp/x", 0},
    {"dir/", "dir/file", 0},
    {"dir/", "dir/", 1},
    // trailing stars at the end of the text
    {"a**", "a", 1},
    {"a*?", "a", 0},
    {"**", "", 1},
    // pattern longer or shorter than the text
    {"abc", "ab", 0},
    {"ab", "abc", 0},
    // bytes of multi-byte UTF-8 sequences compare as they are
    {"*\xc3\xa9", "caf\xc3\xa9", 1},
    {"*\xc3\x89", "caf\xc3\xa9", 0},
    {"caf?\xa9", "caf\xc3\xa9", 1},
    // brackets and backslashes are plain characters here
    {"[ab]", "[AB]", 1},
    {"[ab]", "a", 0},
    {"a\\*", "a\\xyz", 1},
};

TEST(GrepoMatch, EdgeCaseTable)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
        EXPECT_EQ(c.expected, match_wildcard_utf8(c.pattern, c.text));
        // Every case above is plain ASCII or compares bytes unchanged, so the 16-bit
        // form must agree when each byte becomes one unit.
        EXPECT_EQ(c.expected, match16(widen(c.pattern), widen(c.text)));
    }
}

TEST(GrepoMatch, NullArgumentsDoNotMatch)
{
    EXPECT_EQ(0, match_wildcard_utf8(nullptr, "a"));
    EXPECT_EQ(0, match_wildcard_utf8("*", nullptr));
    EXPECT_EQ(0, match_wildcard_string(nullptr, nullptr));
}

TEST(GrepoMatch, WideUnitsFoldWithTowupper)
{
    // In the C locale towupper folds ASCII only.
    EXPECT_EQ(1, match16(u"*.TXT", u"b\u00e9b\u00e9.txt"));
    EXPECT_EQ(0, match16(u"\u00c9", u"\u00e9"));
    // Units beyond Latin-1 and surrogate halves compare as units.
    EXPECT_EQ(0, match16(u"*\u4e2d?", u"x\u4e2d\U0001F600"));
    EXPECT_EQ(1, match16(u"*\u4e2d??", u"x\u4e2d\U0001F600"));

    const char *old = setlocale(LC_CTYPE, nullptr);
    std::string saved = old ? old : "C";
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(1, match16(u"\u00c9T\u00c9", u"\u00e9t\u00e9"));
    EXPECT_EQ(1, match16(u"*\u0391", u"x\u03b1"));
    // The byte form never folds the bytes of a multi-byte sequence.
    EXPECT_EQ(0, match_wildcard_utf8("\xc3\x89", "\xc3\xa9"));
    setlocale(LC_CTYPE, saved.c_str());
}

// fnmatch (without flags) and this matcher agree on patterns made of letters, "/",
// ".", "?" and "*" that do not end in "/" (fnmatch has no directory rule); both
// inputs are folded first so case does not matter to fnmatch either.
TEST(GrepoMatch, AgreesWithFnmatchOnRandomInputs)
{
    std::mt19937 rng(20240611u);
    const std::string pattern_alphabet = "aAbB/.?*";
    const std::string text_alphabet = "aAbB/.";
    auto random_string = [&](const std::string &alphabet, size_t max_len) {
        std::string s;
        size_t len = rng() % (max_len + 1);
        for (size_t i = 0; i < len; i++)
            s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    auto upper = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    };

    int matches = 0;
    for (int i = 0; i < 200000; i++) {
        std::string pattern = random_string(pattern_alphabet, 8);
        std::string text = random_string(text_alphabet, 10);
        if (!pattern.empty() && pattern.back() == '/')
            continue;
        int expected = fnmatch(upper(pattern).c_str(), upper(text).c_str(), 0) == 0 ? 1 : 0;
        int got = match_wildcard_utf8(pattern.c_str(), text.c_str());
        ASSERT_EQ(expected, got) << "pattern '" << pattern << "' text '" << text << "'";
        ASSERT_EQ(got, match16(widen(pattern), widen(text))) << "pattern '" << pattern << "' text '" << text << "'";
        matches += got;
    }
    // The alphabets are small enough that both answers occur often.
    EXPECT_GT(matches, 1000);
}

// Patterns that do end in "/": where a star precedes it, the matcher answers like
// fnmatch for the pattern with a "*" appended (anything below the directory).
TEST(GrepoMatch, TrailingSlashAfterStarMeansDirectoryPrefix)
{
    std::mt19937 rng(7u);
    const std::string alphabet = "ab/";
    for (int i = 0; i < 50000; i++) {
        std::string head;
        size_t len = rng() % 5;
        for (size_t k = 0; k < len; k++)
            head.push_back(alphabet[rng() % alphabet.size()]);
        std::string pattern = "*" + head + "/";
        std::string text;
        len = rng() % 9;
        for (size_t k = 0; k < len; k++)
            text.push_back(alphabet[rng() % alphabet.size()]);
        int expected = fnmatch((pattern + "*").c_str(), text.c_str(), 0) == 0 ? 1 : 0;
        ASSERT_EQ(expected, match_wildcard_utf8(pattern.c_str(), text.c_str()))
            << "pattern '" << pattern << "' text '" << text << "'";
    }
}

} // namespace
