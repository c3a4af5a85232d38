// Horspool literal search (see hpstring.h).
#include "hpstring.h"

namespace {

inline uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
inline uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

} // namespace

void hp_prep(uint8_t *pattern, uint32_t m, kzx_hpstring *table, int fold)
{
    for (uint32_t &s : table->shift)
        s = m;
    // Every pattern byte is folded, the last one too: a folding search compares
    // lower-cased text with the pattern, so an upper-case byte left anywhere in it could
    // never be found.
    if (fold)
        for (uint32_t i = 0; i < m; i++)
            pattern[i] = lower(pattern[i]);
    for (uint32_t i = 0; i + 1 < m; i++) {
        if (fold)
            table->shift[upper(pattern[i])] = m - 1 - i;
        table->shift[pattern[i]] = m - 1 - i;
    }
    table->m = m;
    table->fold = fold ? 1u : 0u;
}

long hp_scan(const kzx_hpstring *table, const uint8_t *pattern, const uint8_t *text, long n, long start)
{
    const long m = table->m;
    if (start < 0 || n < 0 || start > n)
        return -1;
    if (m == 0)
        return start;
    const bool fold = table->fold != 0;
    const uint8_t last = pattern[m - 1];
    for (long pos = start; pos <= n - m;) {
        const uint8_t c = text[pos + m - 1];
        if ((fold ? lower(c) : c) == last) {
            long j = m - 2;
            if (fold)
                while (j >= 0 && lower(text[pos + j]) == pattern[j])
                    j--;
            else
                while (j >= 0 && text[pos + j] == pattern[j])
                    j--;
            if (j < 0)
                return pos + m;
        }
        // A table from elsewhere may hold a zero shift: still move on.
        const long shift = table->shift[c];
        pos += shift ? shift : 1;
    }
    return -1;
}
