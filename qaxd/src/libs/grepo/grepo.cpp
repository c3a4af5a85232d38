// One pass over text and pattern with a single backtrack point (the last "*"), so a
// match costs at most length(text) * length(pattern) steps and never recurses.
#include "grepo.h"
#include <cctype>
#include <cwctype>

namespace {

// The C library's upper-case conversion, one byte at a time. toupper is defined only
// for unsigned char values (a plain char above 0x7f is negative). With glibc the
// current locale's table is fetched once per match instead of once per byte.
struct ByteUnit {
    typedef char unit_type;
#ifdef __GLIBC__
    ByteUnit() : table(*__ctype_toupper_loc()) {}
    int fold(char c) const { return table[static_cast<unsigned char>(c)]; }
    const int32_t *table;
#else
    int fold(char c) const { return toupper(static_cast<unsigned char>(c)); }
#endif
};

struct WideUnit {
    typedef uint16_t unit_type;
    wint_t fold(uint16_t c) const { return towupper(static_cast<wint_t>(c)); }
};

template <typename U>
int match_wildcard(const typename U::unit_type *pat, const typename U::unit_type *txt)
{
    typedef typename U::unit_type unit;
    const unit STAR = '*', QMARK = '?', SLASH = '/';

    if (!pat || !txt)
        return 0;
    const U u;

    // Plain phase: up to the first "*".
    while (*txt && *pat != STAR) {
        if (u.fold(*pat) != u.fold(*txt) && *pat != QMARK)
            return 0;
        pat++;
        txt++;
    }

    // Star phase: retry from the pattern after the last "*", one text unit further
    // each time the rest fails to match.
    const unit *mp = pat;
    const unit *cp = txt;
    while (*txt) {
        if (*pat == STAR) {
            if (!*++pat)
                return 1;
            mp = pat;
            cp = txt + 1;
        } else if (*pat && u.fold(*pat) == u.fold(*txt)) {
            // A pattern ending in "/" matches everything below that directory.
            if (*pat == SLASH && !pat[1])
                return 1;
            pat++;
            txt++;
        } else if (*pat == QMARK) {
            pat++;
            txt++;
        } else {
            pat = mp;
            txt = cp++;
        }
    }

    while (*pat == STAR)
        pat++;
    return !*pat;
}

} // namespace

extern "C" int match_wildcard_utf8(const char *pattern, const char *text)
{
    return match_wildcard<ByteUnit>(pattern, text);
}

extern "C" int match_wildcard_string(const uint16_t *pattern, const uint16_t *text)
{
    return match_wildcard<WideUnit>(pattern, text);
}
