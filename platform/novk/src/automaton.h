// A multi-pattern matcher (Aho-Corasick) built once per pattern load and shared, read
// only, by every scan. The shallowest states carry full 256-entry transition rows (a
// DFA), so typical input costs one table load per byte; deeper states keep their own
// edges and fall back along failure links to a dense state.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <string>
#include <vector>

namespace novk {

class Automaton {
public:
    // Bit set in a state number when that state ends at least one pattern.
    static constexpr uint32_t kOutput = 0x80000000u;

    // patterns[i] is pattern i; empty patterns are ignored.
    void Build(const std::vector<std::string> &patterns, uint32_t dense_budget = 4096);

    uint32_t Start() const { return 0; }

    // Feeds bytes from state; calls on_match(pattern, end offset within data + 1) for every
    // pattern occurrence ending in data. Returns the state after the last byte.
    template <typename F>
    uint32_t Feed(uint32_t state, const uint8_t *data, size_t size, F &&on_match) const
    {
        size_t at = 0;
        long last = -1; // the bytes before data may have started a match
        while (at < size) {
            at = Run(state, last, data, size, at);
            if (state & kOutput) {
                state &= ~kOutput;
                Report(state, at, on_match);
            }
        }
        return state;
    }

    size_t StateCount() const { return m_fail.size(); }
    size_t PatternLength(uint32_t pattern) const { return m_lengths[pattern]; }

private:
    // Steps through data from offset i until a state with output is entered (state then
    // carries kOutput) or data ends; answers the offset reached. No call in the loop for
    // dense states, so the state stays in a register.
    //
    // Skipping: every pattern is four bytes or more, and the filter holds the three-byte
    // starts of all of them. A partial match that began at a position whose three bytes
    // are not in the filter dies before it reaches three bytes. So when the state is at
    // most two deep and every position where the partial matches in progress began was
    // checked and is not a candidate (last, the latest candidate or unchecked position,
    // lies before them), the state can return to the root and the positions up to the
    // next candidate can be passed over.
    size_t Run(uint32_t &state, long &last, const uint8_t *data, size_t size, size_t i) const
    {
        const uint32_t *dense = m_dense.data();
        const uint32_t dense_count = m_dense_count;
        const uint64_t *filter = m_filter.empty() ? nullptr : m_filter.data();
        const uint32_t shallow = m_shallow, first_depth2 = m_first_depth2;
        uint32_t s = state;
        while (i < size) {
            if (filter && s < shallow) {
                if (i + 2 >= size || Candidate(filter, data + i)) {
                    last = static_cast<long>(i);
                } else {
                    long depth = s == 0 ? 0 : s < first_depth2 ? 1 : 2;
                    if (last < static_cast<long>(i) - depth) {
                        s = 0;
                        i = NextCandidate(data, i + 1, size);
                        last = static_cast<long>(i);
                        if (i >= size)
                            break;
                    }
                }
            } else if (filter) {
                last = static_cast<long>(i);
            }
            s = __builtin_expect(s < dense_count, 1) ? dense[(size_t)s * 256 + data[i]] : Step(s, data[i]);
            i++;
            if (__builtin_expect(s & kOutput, 0)) {
                state = s;
                return i;
            }
        }
        state = s;
        return size;
    }

    // The first position from i whose three bytes may start a pattern, or the first
    // position too near the end to tell. Few distinct first bytes are looked for sixteen
    // bytes at a time.
    size_t NextCandidate(const uint8_t *data, size_t i, size_t size) const
    {
        const uint64_t *filter = m_filter.data();
#ifdef __SSE2__
        if (m_first_count <= 4) {
            const __m128i f0 = _mm_set1_epi8((char)m_first[0]), f1 = _mm_set1_epi8((char)m_first[1]);
            const __m128i f2 = _mm_set1_epi8((char)m_first[2]), f3 = _mm_set1_epi8((char)m_first[3]);
            for (; i + 16 <= size; i += 16) {
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
                __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, f0), _mm_cmpeq_epi8(b, f1)),
                                         _mm_or_si128(_mm_cmpeq_epi8(b, f2), _mm_cmpeq_epi8(b, f3)));
                for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits; bits &= bits - 1) {
                    size_t p = i + static_cast<unsigned>(__builtin_ctz(bits));
                    if (p + 2 >= size || Candidate(filter, data + p))
                        return p;
                }
            }
        }
#endif
        const uint64_t *pairs = m_pairs.data();
        auto start = [&](size_t p) {
            uint32_t pair = (uint32_t)data[p] | (uint32_t)data[p + 1] << 8;
            return (pairs[pair >> 6] >> (pair & 63) & 1) && Candidate(filter, data + p);
        };
        // Every pattern's first m_stride + 2 bytes hold m_stride three-byte groups, all in
        // m_inner: when the group at the end of a stretch of m_stride positions is not,
        // no pattern starts in the stretch.
        if (const size_t stride = m_stride; stride >= 4) {
            const uint64_t *inner = m_inner.data();
            while (i + stride + 2 <= size) {
                size_t j = i + stride - 1;
                uint32_t h = InnerHash(data + j);
                if (!(inner[h >> 6] >> (h & 63) & 1)) {
                    i += stride;
                    continue;
                }
                for (; i <= j; i++)
                    if (start(i))
                        return i;
            }
        }
        // Eight positions per round without a branch each: most rounds find nothing.
        for (; i + 10 <= size; i += 8) {
            unsigned hit = 0;
            for (unsigned k = 0; k < 8; k++) {
                const uint8_t *p = data + i + k;
                uint32_t pair = (uint32_t)p[0] | (uint32_t)p[1] << 8;
                uint32_t h = FilterHash(p);
                hit |= static_cast<unsigned>((pairs[pair >> 6] >> (pair & 63)) & (filter[h >> 6] >> (h & 63)) & 1) << k;
            }
            if (hit)
                return i + static_cast<unsigned>(__builtin_ctz(hit));
        }
        for (; i + 2 < size; i++)
            if (start(i))
                return i;
        return i;
    }

    static constexpr unsigned kFilterBits = 18;
    static constexpr unsigned kInnerBits = 20;
    static uint32_t InnerHash(const uint8_t *p)
    {
        uint32_t x = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
        return (x * 0x9E3779B1u) >> (32 - kInnerBits);
    }
    static uint32_t FilterHash(const uint8_t *p)
    {
        uint32_t x = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
        return (x * 2654435761u) >> (32 - kFilterBits);
    }
    static bool Candidate(const uint64_t *filter, const uint8_t *p)
    {
        uint32_t h = FilterHash(p);
        return filter[h >> 6] >> (h & 63) & 1;
    }

    uint32_t Step(uint32_t state, uint8_t byte) const __attribute__((noinline));
    template <typename F>
    void Report(uint32_t state, size_t end, F &on_match) const
    {
        for (uint32_t o = m_out_first[state]; o != UINT32_MAX; o = m_out_next[o])
            on_match(m_out_pattern[o], end);
    }

    uint32_t m_dense_count = 0;
    uint32_t m_first_depth2 = 1;   // states are numbered by depth: [1, m_first_depth2) are one deep,
    uint32_t m_shallow = 1;        // [m_first_depth2, m_shallow) two deep
    std::vector<uint32_t> m_dense; // dense_count rows of 256 next states (with kOutput)
    // Sparse states (numbered from m_dense_count): failure link and edges; the one edge
    // most deep states have is kept in the record itself.
    struct Sparse {
        uint32_t fail;
        uint32_t edges; // first edge in m_edge_byte/m_edge_next
        uint16_t count;
        uint8_t only_byte;
        uint32_t only_next; // with kOutput; valid when count is 1
    };
    std::vector<Sparse> m_sparse;
    std::vector<uint8_t> m_edge_byte;
    std::vector<uint32_t> m_edge_next; // with kOutput
    std::vector<uint32_t> m_fail;      // every state's failure link
    // Outputs: per state the first entry of a chain (own patterns, then those of the
    // failure states).
    std::vector<uint32_t> m_out_first;
    std::vector<uint32_t> m_out_pattern;
    std::vector<uint32_t> m_out_next;
    std::vector<uint32_t> m_lengths;
    // Three-byte starts of the patterns (hashed) and their two-byte starts; empty when a
    // pattern is shorter. m_first: the distinct first bytes when there are at most four.
    std::vector<uint64_t> m_filter;
    std::vector<uint64_t> m_pairs;
    // The three-byte groups at offsets 0 to m_stride - 1 of every pattern, m_stride being
    // the shortest pattern's length less two (0: not used).
    std::vector<uint64_t> m_inner;
    size_t m_stride = 0;
    uint8_t m_first[4] = {};
    unsigned m_first_count = 0;
};

} // namespace novk
