// A multi-pattern matcher (Aho-Corasick) built once per pattern load and shared, read
// only, by every scan. The shallowest states carry full 256-entry transition rows (a
// DFA), so typical input costs one table load per byte; deeper states keep their own
// edges and fall back along failure links to a dense state.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
        const uint32_t *dense = m_dense.data();
        const uint32_t dense_count = m_dense_count;
        for (size_t i = 0; i < size; i++) {
            uint32_t s = state & ~kOutput;
            state = s < dense_count ? dense[(size_t)s * 256 + data[i]] : Step(s, data[i]);
            if (state & kOutput)
                Report(state & ~kOutput, i + 1, on_match);
        }
        return state;
    }

    size_t StateCount() const { return m_fail.size(); }
    size_t PatternLength(uint32_t pattern) const { return m_lengths[pattern]; }

private:
    uint32_t Step(uint32_t state, uint8_t byte) const;
    template <typename F>
    void Report(uint32_t state, size_t end, F &on_match) const
    {
        for (uint32_t o = m_out_first[state]; o != UINT32_MAX; o = m_out_next[o])
            on_match(m_out_pattern[o], end);
    }

    uint32_t m_dense_count = 0;
    std::vector<uint32_t> m_dense; // dense_count rows of 256 next states (with kOutput)
    // Sparse states: sorted edges per state, failure link.
    std::vector<uint32_t> m_edge_begin; // per state, into m_edge_byte/m_edge_next; size states+1
    std::vector<uint8_t> m_edge_byte;
    std::vector<uint32_t> m_edge_next; // with kOutput
    std::vector<uint32_t> m_fail;
    // Outputs: per state the first entry of a chain (own patterns, then those of the
    // failure states).
    std::vector<uint32_t> m_out_first;
    std::vector<uint32_t> m_out_pattern;
    std::vector<uint32_t> m_out_next;
    std::vector<uint32_t> m_lengths;
};

} // namespace novk
