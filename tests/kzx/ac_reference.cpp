// The plain construction (see ac_reference.h): a literal rendering of the steps, with no
// regard for memory, as the oracle of the product builder.
#include "ac_reference.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// A rule paired with the number it got in input order; these numbers keep each node's output list
// ordered.
struct RefEntry {
    uint32_t seq;
    const kzx_rule *rule;
};

// child is indexed by lowercased byte. After completion, a dense node's slots also hold borrowed
// targets that are not tree edges. nchildren counts every filled slot, borrowed ones included.
// state stays -1 until numbering.
struct RefNode {
    RefNode *child[256] = {nullptr};
    std::vector<RefEntry> rules; // ascending seq, no duplicates
    int id = 0, depth = 0, nchildren = 0;
    RefNode *parent = nullptr, *fail = nullptr;
    int byte = 0;
    int state = -1;
    bool oneway = false;
};

int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Keeps the list sorted by seq, inserting before the first larger entry: {1,4} plus 3 gives
// {1,3,4}. A seq already present changes nothing and returns 0.
int insertrule(std::vector<RefEntry> &list, const kzx_rule *rule, uint32_t seq)
{
    auto it = list.begin();
    while (it != list.end() && it->seq < seq)
        ++it;
    if (it != list.end() && it->seq == seq)
        return 0;
    list.insert(it, {seq, rule});
    return 1;
}

// Packed link: state times 4, plus 2 for a one-way node, plus 1 when the node has rules. State 5,
// one-way, with rules gives 23.
uint32_t entry(const RefNode *t) { return t->state * 4u + (t->oneway ? 2u : 0u) + (t->rules.empty() ? 0u : 1u); }

} // namespace

void RefBuildTag(const std::vector<kzx_rule> &rules, const std::string &pool, int ncounters,
                 const std::vector<uint32_t> &counter_rule, RefTables &out)
{
    std::vector<std::unique_ptr<RefNode>> store;
    std::vector<RefNode *> nodes;
    auto make = [&]() {
        store.push_back(std::make_unique<RefNode>());
        RefNode *n = store.back().get();
        n->id = static_cast<int>(nodes.size());
        nodes.push_back(n);
        return n;
    };
    RefNode *root = make();
    uint32_t seq = 0;
    for (const kzx_rule &r : rules) {
        // Rules with no length, or whose lead and trail leave no literal byte, get no node and no
        // seq. Numbering of kept rules starts at 1.
        if (!r.len || r.lead + r.trail >= r.len)
            continue;
        const char *p = pool.data() + r.pat + r.lead;
        int len = r.len - r.lead - r.trail;
        RefNode *cur = root;
        // The literal is stored lowercased, so patterns that differ only in ASCII case share one
        // path and one node.
        for (int i = 0; i < len; i++) {
            int b = lower(static_cast<unsigned char>(p[i]));
            if (!cur->child[b]) {
                RefNode *n = make();
                n->depth = cur->depth + 1;
                n->parent = cur;
                n->byte = b;
                cur->child[b] = n;
                cur->nchildren++;
            }
            cur = cur->child[b];
        }
        insertrule(cur->rules, &r, ++seq);
    }

    // Fail links in depth order, then the lists merged.
    std::vector<RefNode *> bydepth = nodes;
    // The stable sort keeps creation order within a depth. Every fail target is shallower than its
    // node, so it is final before the node is reached.
    std::stable_sort(bydepth.begin(), bydepth.end(), [](RefNode *a, RefNode *b) { return a->depth < b->depth; });
    for (RefNode *n : bydepth) {
        if (n->depth <= 1) {
            n->fail = root;
            continue;
        }
        // The walk follows the parent's fail chain until some node has a child on this byte. A
        // failing walk ends at root, whose child or root itself becomes the link.
        RefNode *f = n->parent->fail;
        while (f != root && !f->child[n->byte])
            f = f->fail;
        n->fail = f->child[n->byte] ? f->child[n->byte] : root;
    }
    // Shallower nodes are merged first, so each fail target already holds its own suffixes' rules.
    // One pass therefore gives every node the rules of its whole fail chain, in seq order and
    // without duplicates.
    for (RefNode *n : bydepth)
        if (n != root)
            for (const RefEntry &e : n->fail->rules)
                insertrule(n->rules, e.rule, e.seq);

    // Completion of the dense nodes.
    auto dense = [](const RefNode *n) { return !(n->depth > 3 && n->nchildren < 5); };
    std::vector<bool> isdense(nodes.size());
    for (RefNode *n : nodes)
        isdense[n->id] = dense(n);
    for (RefNode *n : bydepth) {
        if (!isdense[n->id])
            continue;
        // Each empty slot of a dense non-root node is copied from the nearest node on its fail
        // chain that has one, stopping before root. Only dense nodes gain slots this way.
        for (RefNode *f = n->fail; n != root && f != root; f = f->fail)
            for (int b = 0; b < 256; b++)
                if (!n->child[b] && f->child[b]) {
                    n->child[b] = f->child[b];
                    n->nchildren++;
                }
    }
    for (RefNode *n : bydepth) {
        if (!isdense[n->id])
            continue;
        // Slots still empty point at root's child on that byte, or at root itself. Sparse nodes
        // keep only their tree edges.
        for (int b = 0; b < 256; b++)
            if (!n->child[b])
                n->child[b] = root->child[b] ? root->child[b] : root;
    }

    // Numbering.
    root->state = 0;
    int next = 1, oneway = 0;
    for (RefNode *n : nodes) {
        if (n == root)
            continue;
        // Only dense nodes' nchildren grew, so this test splits the nodes exactly as isdense did.
        // Dense states are numbered from 1 in creation order, and one-way states follow after
        // ndense.
        if (n->depth > 3 && n->nchildren < 5) {
            n->oneway = true;
            oneway++;
        } else {
            n->state = next++;
        }
    }
    const int ndense = next;
    for (RefNode *n : nodes)
        if (n->oneway)
            n->state = next++;
    const int total = next;
    char line[64];
    // One line per node in creation order: state, depth, filled slots after completion, and a star
    // when it has rules.
    for (RefNode *n : nodes) {
        (void)snprintf(line, sizeof line, "%d\t%d\t%d\t%s\n", n->state, n->depth, n->nchildren,
                       n->rules.empty() ? "" : "*");
        out.stats += line;
    }

    // Emission.
    size_t slots = 0;
    for (RefNode *n : nodes)
        slots += n->rules.size();
    out.dense.assign(static_cast<size_t>(ndense) * 256, 0);
    out.owindex.assign(total, 0);
    out.owlist.clear();
    out.fail.assign(total, 0);
    out.firstrule.assign(total, 0);
    // Slot 0 stays empty, so a firstrule of 0 means the node has no list.
    out.rules.assign(slots + 1, kzx_rule {});
    uint32_t slot = 1;
    for (RefNode *n : nodes) {
        if (n != root)
            out.fail[n->state] = n->fail->state * 2u + (n->fail->oneway ? 1u : 0u);
        if (!n->rules.empty()) {
            out.firstrule[n->state] = slot;
            // The first entry of each list also carries the OR of every entry's 0xc0 bits, plus
            // 0x20 when all entries share one len. Bit 8 is cleared everywhere and set only on the
            // last entry, which marks the list's end.
            bool same = true;
            uint8_t any = 0;
            for (const RefEntry &e : n->rules) {
                same = same && e.rule->len == n->rules[0].rule->len;
                any |= e.rule->flags & 0xc0;
            }
            for (size_t i = 0; i < n->rules.size(); i++) {
                kzx_rule r = *n->rules[i].rule;
                r.flags &= static_cast<uint8_t>(~8u);
                if (i == 0)
                    r.flags |= static_cast<uint8_t>(any | (same ? 0x20 : 0));
                if (i + 1 == n->rules.size())
                    r.flags |= 8;
                out.rules[slot++] = r;
            }
        }
        if (n->oneway) {
            // Each one-way node owns a run in owlist: one word per filled slot, holding the entry
            // shifted left by 12 with the byte in the low bits. The run is closed by the word 256.
            out.owindex[n->state] = static_cast<uint32_t>(out.owlist.size());
            for (int b = 0; b < 256; b++)
                if (n->child[b])
                    out.owlist.push_back((entry(n->child[b]) << 12) | static_cast<uint32_t>(b));
            out.owlist.push_back(256);
        } else {
            uint32_t *row = &out.dense[static_cast<size_t>(n->state) * 256];
            for (int b = 0; b < 256; b++)
                row[b] = n->child[b] == root ? 0 : entry(n->child[b]);
            // A root target is stored as 0. Then the lowercase entries are copied over 'A' to 'Z',
            // so uppercase input follows the same edges.
            for (int b = 'a'; b <= 'z'; b++)
                row[b - 32] = row[b];
        }
    }

    // Counter numbering.
    int ninit = 0;
    // Each input rule with flag 8 takes the next number after ncounters. Numbers past 8191 count
    // an error and get no rule. Index 0 of counters stays unused.
    for (const kzx_rule &r : rules)
        ninit += (r.flags & 8) ? 1 : 0;
    out.counters.assign(static_cast<size_t>(ncounters) + ninit + 1, 0);
    int number = ncounters;
    for (const kzx_rule &r : rules) {
        if (!(r.flags & 8))
            continue;
        if (++number > 8191) {
            out.errors++;
            continue;
        }
        out.counters[number] = static_cast<uint32_t>(out.rules.size());
        out.rules.push_back(r);
    }
    auto copy_counter = [&](int c) {
        if (c < static_cast<int>(counter_rule.size()) && counter_rule[c]) {
            out.counters[c] = static_cast<uint32_t>(out.rules.size());
            out.rules.push_back(rules[counter_rule[c]]);
        }
    };
    // The size is re-read on each step, so rules appended during the walk are visited too. Only a
    // counter's first assignment sticks. A rule with a trail points the counter at its own slot,
    // and with flag 2 also registers counter c+1 if that is within ncounters. Without a trail, the
    // registered rule is used.
    for (size_t s = 1; s < out.rules.size(); s++) {
        kzx_rule r = out.rules[s];
        int c = r.counter;
        if (!c || c >= static_cast<int>(out.counters.size()) || out.counters[c])
            continue;
        if (r.trail) {
            out.counters[c] = static_cast<uint32_t>(s);
            if ((r.flags & 2) && c + 1 <= ncounters && !out.counters[c + 1])
                copy_counter(c + 1);
        } else {
            copy_counter(c);
        }
    }

    kzx_tagauto &ta = out.ta;
    ta = kzx_tagauto {};
    ta.nowlist = static_cast<uint32_t>(out.owlist.size());
    ta.nstates = ta.total_states = static_cast<uint32_t>(total);
    // first_oneway and first_matching both equal ndense, and extra_slots counts the rules appended
    // after the lists.
    ta.ndense = ta.first_oneway = ta.first_matching = static_cast<uint32_t>(ndense);
    ta.list_slots = static_cast<uint32_t>(slots);
    ta.extra_slots = static_cast<uint32_t>(out.rules.size() - 1 - slots);
    ta.ncounters = static_cast<uint32_t>(ncounters);
    ta.ncounters_m1 = static_cast<uint32_t>(out.counters.size() - 1);
    out.nodes = nodes.size();
}
