/*
 * Builds every table the matcher uses from the pattern list, in stages. First come the skip
 * filters over pattern starts, then a byte trie, then breadth-first failure links and state
 * numbers. After those come output chains and flat edge arrays, and last the full 256-entry rows
 * for the lowest-numbered states and compact records for the rest. Step answers a transition from
 * a state beyond the dense rows by checking its own edges and then following failure links. Each
 * stage reads vectors the earlier ones filled, so the order of the stages matters.
 */
#include "automaton.h"

#include <algorithm>
#include <deque>

namespace novk {

namespace {

struct TrieNode {
    std::vector<std::pair<uint8_t, uint32_t>> edges; // unsorted while building
    std::vector<uint32_t> patterns;
    uint32_t fail = 0;

    // Linear search, since a trie node has few edges. UINT32_MAX means there is no edge for the
    // byte.
    uint32_t Child(uint8_t byte) const
    {
        for (const auto &e : edges)
            if (e.first == byte)
                return e.second;
        return UINT32_MAX;
    }
};

} // namespace

void Automaton::Build(const std::vector<std::string> &patterns, uint32_t dense_budget)
{
    // One bit per hash value: 2^18 bits in 2^12 words of 64. A hash h sets bit h & 63 of word h >>
    // 6, so h = 130 sets bit 2 of word 2.
    m_filter.assign(size_t(1) << (kFilterBits - 6), 0);
    // One bit for each of the 65536 two-byte values, so 1024 words.
    m_pairs.assign(65536 / 64, 0);
    bool first_seen[256] = {};
    m_first_count = 0;
    for (const std::string &text : patterns) {
        if (text.empty())
            continue;
        if (text.size() < 4) {
            m_filter.clear(); // the skip rule needs four bytes at least
            break;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(text.data());
        uint32_t h = FilterHash(p);
        m_filter[h >> 6] |= uint64_t(1) << (h & 63);
        uint32_t pair = (uint32_t)p[0] | (uint32_t)p[1] << 8;
        m_pairs[pair >> 6] |= uint64_t(1) << (pair & 63);
        if (!first_seen[p[0]]) {
            first_seen[p[0]] = true;
            // Only the first four distinct first bytes are stored, but the count keeps growing. A
            // count above four tells NextCandidate not to use the byte scan.
            if (m_first_count < 4)
                m_first[m_first_count] = p[0];
            m_first_count++;
        }
    }
    size_t shortest = SIZE_MAX;
    for (const std::string &text : patterns)
        if (!text.empty())
            shortest = std::min(shortest, text.size());
    m_inner.clear();
    m_stride = 0;
    // NextCandidate only strides when the stride is at least 4, so the shortest pattern must be at
    // least 6 bytes. For example, a shortest length of 6 gives a stride of 4.
    if (!m_filter.empty() && shortest != SIZE_MAX && shortest >= 6) {
        m_stride = shortest - 2;
        m_inner.assign(size_t(1) << (kInnerBits - 6), 0);
        for (const std::string &text : patterns) {
            const auto *p = reinterpret_cast<const uint8_t *>(text.data());
            // With k below shortest - 2, k + 2 never passes the last byte of even the shortest
            // pattern.
            for (size_t k = 0; !text.empty() && k < m_stride; k++) {
                uint32_t h = InnerHash(p + k);
                m_inner[h >> 6] |= uint64_t(1) << (h & 63);
            }
        }
    }
    // When m_first_count is 1 to 3, the remaining slots are filled, so the four byte comparisons
    // never match a stray zero byte.
    for (unsigned k = m_first_count; k > 0 && k < 4; k++)
        m_first[k] = m_first[0]; // unused slots repeat a real one
    if (m_filter.empty())
        m_pairs.clear();

    std::vector<TrieNode> trie(1);
    m_lengths.assign(patterns.size(), 0);
    for (uint32_t p = 0; p < patterns.size(); p++) {
        const std::string &text = patterns[p];
        m_lengths[p] = static_cast<uint32_t>(text.size());
        if (text.empty())
            continue;
        uint32_t node = 0;
        for (unsigned char c : text) {
            uint32_t next = trie[node].Child(c);
            if (next == UINT32_MAX) {
                next = static_cast<uint32_t>(trie.size());
                trie[node].edges.emplace_back(c, next);
                trie.emplace_back();
            }
            node = next;
        }
        trie[node].patterns.push_back(p);
    }

    // Breadth-first order: failure links, and the numbering that puts shallow states first.
    std::vector<uint32_t> order;
    order.reserve(trie.size());
    std::vector<uint32_t> number(trie.size());
    std::vector<uint8_t> depth(trie.size(), 0);
    std::deque<uint32_t> queue {0};
    while (!queue.empty()) {
        uint32_t node = queue.front();
        queue.pop_front();
        number[node] = static_cast<uint32_t>(order.size());
        order.push_back(node);
        auto &edges = trie[node].edges;
        // Sorting by byte gives each state's edges in byte order in the flat arrays.
        std::sort(edges.begin(), edges.end());
        for (const auto &e : edges) {
            uint32_t child = e.second;
            if (node == 0) {
                trie[child].fail = 0;
            } else {
                uint32_t f = trie[node].fail;
                uint32_t target;
                // Follows the parent's failure chain until some state has an edge for this byte,
                // stopping at the root.
                while ((target = trie[f].Child(e.first)) == UINT32_MAX && f != 0)
                    f = trie[f].fail;
                trie[child].fail = target == UINT32_MAX ? 0 : target;
            }
            // Depth is capped at 3 because Run only tells apart the root and depths 1, 2 and three
            // or more.
            depth[child] = static_cast<uint8_t>(std::min(depth[node] + 1, 3));
            queue.push_back(child);
        }
    }

    const size_t count = order.size();
    // Breadth-first numbers grow with depth: find where two- and three-deep states begin.
    m_first_depth2 = m_shallow = static_cast<uint32_t>(count);
    // Counts down to 1 and skips the root, so the last assignment leaves the lowest such number.
    // If no state is that deep, the value stays at count.
    for (size_t s = count; s-- > 1;) {
        if (depth[order[s]] >= 2)
            m_first_depth2 = static_cast<uint32_t>(s);
        if (depth[order[s]] >= 3)
            m_shallow = static_cast<uint32_t>(s);
    }
    m_fail.assign(count, 0);
    m_out_first.assign(count, UINT32_MAX);
    m_out_pattern.clear();
    m_out_next.clear();
    for (size_t s = 0; s < count; s++) {
        const TrieNode &node = trie[order[s]];
        m_fail[s] = number[node.fail];
        // A failure state has a lower number, so its chain is already built, and this state's own
        // patterns are put in front of it. Walking the own patterns in reverse makes the chain
        // list them in the order they were added.
        uint32_t head = s == 0 ? UINT32_MAX : m_out_first[m_fail[s]];
        for (auto it = node.patterns.rbegin(); it != node.patterns.rend(); ++it) {
            m_out_pattern.push_back(*it);
            m_out_next.push_back(head);
            head = static_cast<uint32_t>(m_out_pattern.size() - 1);
        }
        m_out_first[s] = head;
    }
    auto flagged = [&](uint32_t s) { return m_out_first[s] != UINT32_MAX ? (s | kOutput) : s; };

    std::vector<uint32_t> edge_begin(count + 1, 0);
    m_edge_byte.clear();
    m_edge_next.clear();
    for (size_t s = 0; s < count; s++) {
        edge_begin[s] = static_cast<uint32_t>(m_edge_byte.size());
        for (const auto &e : trie[order[s]].edges) {
            m_edge_byte.push_back(e.first);
            m_edge_next.push_back(flagged(number[e.second]));
        }
    }
    edge_begin[count] = static_cast<uint32_t>(m_edge_byte.size());

    // There is always at least one dense row, so the root is dense and the failure walk in Step
    // always ends.
    m_dense_count = static_cast<uint32_t>(std::min<size_t>(count, std::max<uint32_t>(dense_budget, 1)));
    m_dense.assign((size_t)m_dense_count * 256, 0);
    for (uint32_t s = 0; s < m_dense_count; s++) {
        uint32_t *row = &m_dense[(size_t)s * 256];
        // A failure state is shallower, so it is numbered lower and its row is complete.
        if (s != 0)
            std::copy_n(&m_dense[(size_t)m_fail[s] * 256], 256, row);
        for (uint32_t e = edge_begin[s]; e < edge_begin[s + 1]; e++)
            row[m_edge_byte[e]] = m_edge_next[e];
    }
    m_sparse.clear();
    for (size_t s = m_dense_count; s < count; s++) {
        Sparse sp = {m_fail[s], edge_begin[s], static_cast<uint16_t>(edge_begin[s + 1] - edge_begin[s]), 0, 0};
        if (sp.count == 1) {
            sp.only_byte = m_edge_byte[sp.edges];
            sp.only_next = m_edge_next[sp.edges];
        }
        m_sparse.push_back(sp);
    }
}

uint32_t Automaton::Step(uint32_t state, uint8_t byte) const
{
    for (;;) {
        if (state < m_dense_count)
            return m_dense[(size_t)state * 256 + byte];
        const Sparse &sp = m_sparse[state - m_dense_count];
        if (sp.count == 1) {
            if (sp.only_byte == byte)
                return sp.only_next;
        } else {
            const uint8_t *first = m_edge_byte.data() + sp.edges;
            for (uint32_t e = 0; e < sp.count; e++)
                if (first[e] == byte)
                    return m_edge_next[sp.edges + e];
        }
        // A failure link always points to a lower-numbered state, so this loop reaches a dense
        // state in a bounded number of steps.
        state = sp.fail;
    }
}

} // namespace novk
