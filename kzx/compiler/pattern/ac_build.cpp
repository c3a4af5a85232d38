// The pattern automaton (see ac_build.h).
#include "ac_build.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "kzx_containers.h"

namespace {

inline uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Prints the message and hands exit status 1 to kzx_end; it is declared noreturn, so the catch
// blocks that call it need no return path after it.
[[noreturn]] void out_of_memory(const char *what)
{
    (void)fputs(what, stderr);
    kzx_end(1);
}

void counted(ac_context *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 256-byte buffer, so longer messages are cut short by vsnprintf. The text goes to
// the ctx->error callback with ctx->user when one is set, otherwise to ctx->err (or stderr) with
// an "error: " prefix.
void counted(ac_context *ctx, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (ctx->error)
        ctx->error(ctx->user, msg);
    else
        (void)fprintf(ctx->err ? ctx->err : stderr, "error: %s\n", msg);
}

// ---- children while patterns are inserted: an open-addressing hash ----

inline uint64_t child_key(uint32_t parent, uint8_t byte) { return ((static_cast<uint64_t>(parent) << 8) | byte) + 1; }

// Multiplicative hash of the key, masked with the table size minus one, so the table size must be
// a power of two. hash_grow keeps it one by starting at 1024 and doubling. child_key adds 1, so a
// real key is never 0, which marks an empty slot; e.g. parent 3, byte 0x61 gives key 0x362.
inline size_t child_slot(const ac_builder *b, uint64_t key)
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (b->hkeys.size() - 1);
}

// Returns the child id, or 0 when absent: the root is never anyone's child, so 0 cannot be a real
// answer here.
uint32_t hash_find(const ac_builder *b, uint32_t parent, uint8_t byte)
{
    // An empty table has size 0, and masking with size minus one would wrap, so return before
    // probing.
    if (b->hkeys.empty())
        return 0;
    uint64_t key = child_key(parent, byte);
    // Linear probing always meets an empty slot because hash_put keeps the table at most half
    // full.
    for (size_t i = child_slot(b, key);; i = (i + 1) & (b->hkeys.size() - 1)) {
        if (b->hkeys[i] == key)
            return b->hvals[i];
        if (!b->hkeys[i])
            return 0;
    }
}

// Declared ahead because hash_grow reinserts through hash_put and hash_put calls hash_grow.
void hash_put(ac_builder *b, uint32_t parent, uint8_t byte, uint32_t child);

// Moves the old arrays aside, allocates twice the size (1024 on first use) and reinserts every
// occupied slot. It decodes parent and byte from key minus one. Reinsertion cannot trigger another
// growth: at most s/2 entries go into 2s slots.
void hash_grow(ac_builder *b)
{
    std::vector<uint64_t> keys;
    std::vector<uint32_t> vals;
    keys.swap(b->hkeys);
    vals.swap(b->hvals);
    size_t n = keys.empty() ? 1024 : keys.size() * 2;
    b->hkeys.assign(n, 0);
    b->hvals.assign(n, 0);
    // hash_put recounts each reinserted entry, so the count starts again from zero.
    b->hcount = 0;
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i]) {
            uint64_t k = keys[i] - 1;
            hash_put(b, static_cast<uint32_t>(k >> 8), static_cast<uint8_t>(k & 255), vals[i]);
        }
}

void hash_put(ac_builder *b, uint32_t parent, uint8_t byte, uint32_t child)
{
    // Grows before the insert once the load would pass one half; e.g. with 512 entries in 1024
    // slots, (512+1)*2 = 1026 > 1024 grows to 2048. An empty table (size 0) always grows here
    // first.
    if ((b->hcount + 1) * 2 > b->hkeys.size())
        hash_grow(b);
    uint64_t key = child_key(parent, byte);
    size_t i = child_slot(b, key);
    // No duplicate check: addpattern1 only inserts after hash_find found no child, and hash_grow
    // reinserts distinct keys.
    while (b->hkeys[i])
        i = (i + 1) & (b->hkeys.size() - 1);
    b->hkeys[i] = key;
    b->hvals[i] = child;
    b->hcount++;
}

// ---- children after insertion: sorted per parent ----

uint32_t child_of(const ac_builder *b, uint32_t n, uint8_t byte)
{
    // The root's children live in a direct 256-entry array instead of the sorted list.
    if (n == 0)
        return b->root_kids[byte];
    const ac_node &node = b->nodes[n];
    // After finish_insertion each node's children occupy kids[node.kids .. node.kids+nkids),
    // sorted by edge byte, so a binary search finds the byte; 0 means no child.
    const uint32_t *k = b->kids.data() + node.kids;
    uint32_t lo = 0, hi = node.nkids;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint8_t mb = b->nodes[k[mid]].byte;
        if (mb == byte)
            return k[mid];
        if (mb < byte)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

// Builds the sorted child lists and the depth order once insertion is over, and drops
// the hash.
void finish_insertion(ac_builder *b)
{
    // n counts the root too; the root has no edge byte, so both sorts below start at id 1 or treat
    // it as depth 0.
    const uint32_t n = static_cast<uint32_t>(b->nodes.size());
    // Nodes by edge byte, then stably by parent: each parent's children by byte.
    std::vector<uint32_t> bybyte(n > 0 ? n - 1 : 0);
    // Counting sort on the edge byte: count[b+1] counts byte b, and the prefix sums turn count[b]
    // into the first output position for byte b.
    uint32_t count[257] = {0};
    for (uint32_t i = 1; i < n; i++)
        count[b->nodes[i].byte + 1]++;
    for (int c = 0; c < 256; c++)
        count[c + 1] += count[c];
    for (uint32_t i = 1; i < n; i++)
        bybyte[count[b->nodes[i].byte]++] = i;
    // Each node's slice of kids starts at the running sum of nkids; e.g. root nkids 2 and node 1
    // nkids 1 give offsets 0 and 2.
    uint32_t at = 0;
    for (uint32_t i = 0; i < n; i++) {
        b->nodes[i].kids = at;
        at += b->nodes[i].nkids;
    }
    b->kids.assign(at, 0);
    // fill is a per-parent cursor. Because bybyte is already in byte order, each parent's children
    // land in its slice sorted by byte, as child_of's binary search requires.
    std::vector<uint32_t> fill(n, 0);
    for (uint32_t i : bybyte) {
        uint32_t p = b->nodes[i].parent;
        b->kids[b->nodes[p].kids + fill[p]++] = i;
    }
    // Swapping with an empty vector releases the storage, which clear() would keep. From here
    // hash_find sees an empty table.
    std::vector<uint64_t>().swap(b->hkeys);
    std::vector<uint32_t>().swap(b->hvals);
    b->hcount = 0;

    // Second counting sort, by depth, into b->order: the root comes first and every node follows
    // all shallower ones. add_faillinks and the dense rows rely on this, since a fail target is
    // always shallower.
    uint32_t maxdepth = 0;
    for (const ac_node &node : b->nodes)
        maxdepth = std::max(maxdepth, node.depth);
    std::vector<uint32_t> dcount(static_cast<size_t>(maxdepth) + 2, 0);
    for (const ac_node &node : b->nodes)
        dcount[node.depth + 1]++;
    for (uint32_t d = 0; d <= maxdepth; d++)
        dcount[d + 1] += dcount[d];
    b->order.assign(n, 0);
    for (uint32_t i = 0; i < n; i++)
        b->order[dcount[b->nodes[i].depth]++] = i;
}

// Node 0 is the root, zero-filled, and own gets a dummy entry so that index 0 can end own lists
// and mean "no head".
void make_root(ac_builder *b)
{
    b->nodes.emplace_back();
    ac_node &root = b->nodes.back();
    memset(&root, 0, sizeof root);
    b->own.resize(1); // entry 0 means "none"
}

// Target encoding shared by dense rows and one-way lists: state x 4, + 2 one-way, + 1
// accepting.
inline uint32_t enc(const ac_node &t) { return t.state * 4 + ((t.flags & AC_ONEWAY) ? 2u : 0u) + (t.nrules ? 1u : 0u); }

// The node's path for the debug dump: printable bytes as they are, others as \xNN.
void print_path(const ac_builder *b, uint32_t n, FILE *fp)
{
    const ac_node &node = b->nodes[n];
    // path_end points one past the last byte of the pattern that created the node, so the depth
    // bytes before it are the path, in that pattern's original case. The pattern buffer must still
    // be alive.
    const uint8_t *p = node.path_end - node.depth;
    for (uint32_t i = 0; i < node.depth; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7f)
            (void)fputc(p[i], fp);
        else
            (void)fprintf(fp, "\\x%02x", p[i]);
    }
}

// Shows "root" for node 0; otherwise the id, depth and path, then '*' if the node has any rule
// (own or inherited) and '!' if it has no children.
void print_name(const ac_builder *b, uint32_t n, FILE *fp)
{
    if (n == 0) {
        (void)fputs("root", fp);
        return;
    }
    const ac_node &node = b->nodes[n];
    (void)fprintf(fp, "id %u depth %u: ", n, node.depth);
    print_path(b, n, fp);
    if (node.nrules || node.own_head)
        (void)fputc('*', fp);
    if (!node.nkids)
        (void)fputc('!', fp);
}

// Children of a node in byte order (before or after insertion ends).
std::vector<uint32_t> children_of(const ac_builder *b, uint32_t n)
{
    std::vector<uint32_t> out;
    // linked marks that the sorted kids arrays exist. Before that, all 256 bytes are probed
    // through root_kids or the hash, which also yields byte order.
    if (b->linked) {
        const uint32_t *k = b->kids.data() + b->nodes[n].kids;
        out.assign(k, k + b->nodes[n].nkids);
    } else {
        for (int c = 0; c < 256; c++) {
            uint32_t kid = n == 0 ? b->root_kids[c] : hash_find(b, n, static_cast<uint8_t>(c));
            if (kid)
                out.push_back(kid);
        }
    }
    return out;
}

} // namespace

// Maps a class letter to a number: a 1, d 2, w 3, s 4, p 8, c 16, '.' 255, and -1 for anything
// else.
int getclass(int letter)
{
    switch (letter) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case '.': return 255;
    case 'A':
    case 'D':
    case 'W':
    case 'S':
    case 'P':
    // An upper-case letter gives 255 minus its lower-case value, e.g. 'D' gives 253 and 'P' gives
    // 247.
    case 'C': return 255 - getclass(letter + 32);
    default: return -1;
    }
}

// Swapping with a default-built builder resets every member, and the old storage is released when
// fresh goes out of scope. seq is carried over so sequence numbers keep rising across resets.
void ac_reset(ac_builder *b)
{
    uint32_t seq = b->seq;
    ac_builder fresh;
    std::swap(*b, fresh);
    b->seq = seq;
}

void initpattern(kzx_tagauto *ta) { memset(ta, 0, sizeof *ta); }

// A node's own rules form a list in b->own linked by next indices, ascending by seq and ended by
// 0. Returns 0 if that seq is already present, else 1.
int insertrule1(ac_builder *b, ac_node *node, const kzx_rule *rule, uint32_t seq)
{
    std::vector<ac_own_entry> &own = b->own;
    // Fast path, and the usual one since addpattern1 passes ++seq: a seq above the tail's is
    // appended without walking. own_tail is only read when own_head is set.
    if (node->own_head && own[node->own_tail].seq < seq) {
        own.push_back({seq, 0, rule});
        own[node->own_tail].next = static_cast<uint32_t>(own.size() - 1);
        node->own_tail = static_cast<uint32_t>(own.size() - 1);
        return 1;
    }
    uint32_t prev = 0, cur = node->own_head;
    // Stops at the first entry whose seq is not below the new one; prev is the entry to link
    // after.
    while (cur && own[cur].seq < seq) {
        prev = cur;
        cur = own[cur].next;
    }
    if (cur && own[cur].seq == seq)
        return 0;
    own.push_back({seq, cur, rule});
    uint32_t at = static_cast<uint32_t>(own.size() - 1);
    // With no prev the new entry becomes the head. With no cur it is also the new tail, so the
    // fast path stays correct.
    if (prev)
        own[prev].next = at;
    else
        node->own_head = at;
    if (!cur)
        node->own_tail = at;
    return 1;
}

// Follows the existing trie along the folded bytes as far as it matches, then appends one node per
// remaining byte. The rule is attached to the last node. For example, after "ab", inserting "AC"
// reuses the 'a' node and adds only a 'c' node. An empty pattern attaches the rule to the root.
void addpattern1(ac_builder *b, const uint8_t *bytes, size_t length, const kzx_rule *rule)
{
    try {
        if (b->nodes.empty())
            make_root(b);
        uint32_t cur = 0;
        size_t i = 0;
        for (; i < length; i++) {
            uint32_t next = cur == 0 ? b->root_kids[fold(bytes[i])] : hash_find(b, cur, fold(bytes[i]));
            if (!next)
                break;
            cur = next;
        }
        for (; i < length; i++) {
            const uint8_t fb = fold(bytes[i]);
            // The new id is the current size; the node reference is taken only after emplace_back,
            // which may move the vector.
            const uint32_t id = static_cast<uint32_t>(b->nodes.size());
            b->nodes.emplace_back();
            ac_node &node = b->nodes.back();
            memset(&node, 0, sizeof node);
            node.parent = cur;
            node.depth = b->nodes[cur].depth + 1;
            node.byte = fb;
            // Points into the caller's bytes; print_path reads back from here.
            node.path_end = bytes + i + 1;
            if (cur == 0)
                b->root_kids[fb] = id;
            else
                hash_put(b, cur, fb, id);
            // nkids is counted now so finish_insertion can size each node's slice of kids.
            b->nodes[cur].nkids++;
            cur = id;
        }
        // Each added pattern takes the next sequence number, so rule lists end up in insertion
        // order. The node pointer stays valid because insertrule1 only grows own.
        insertrule1(b, &b->nodes[cur], rule, ++b->seq);
    } catch (const std::bad_alloc &) {
        out_of_memory("addpatern: memory allocation failed\n");
    }
}

// Builds Aho-Corasick fail links in depth order, then each node's full rule list.
void add_faillinks(ac_builder *b)
{
    try {
        if (b->nodes.empty())
            make_root(b);
        finish_insertion(b);
        std::vector<ac_node> &nodes = b->nodes;
        for (uint32_t n : b->order) {
            ac_node &node = nodes[n];
            // Nodes at depth 0 and 1 fail to the root, since their longest proper suffix is empty.
            if (node.depth <= 1) {
                node.fail = 0;
                continue;
            }
            uint32_t target = 0;
            // Walks the parent's fail chain for a node with a child on the same byte; reaching the
            // root falls back to root_kids, which may itself be 0. For example, with "ab" and "b",
            // node "ab" has parent "a" failing to the root, so its target is root_kids['b'], the
            // "b" node.
            for (uint32_t f = nodes[node.parent].fail;; f = nodes[f].fail) {
                if (f == 0) {
                    target = b->root_kids[node.byte];
                    break;
                }
                if (uint32_t c = child_of(b, f, node.byte)) {
                    target = c;
                    break;
                }
            }
            node.fail = target;
            if (target)
                nodes[target].flags |= AC_FAILTARGET;
        }
        // Rule lists, merged along fail links in depth order: a fail target is shallower,
        // so its list is complete when it is merged. A node with no rules of its own
        // shares its target's list.
        b->lists.clear();
        for (uint32_t n : b->order) {
            ac_node &node = nodes[n];
            // The root inherits nothing; every other node inherits the complete list of its fail
            // target.
            const uint32_t from = n == 0 ? 0 : node.fail;
            const uint32_t inherited = n == 0 ? 0 : nodes[from].nrules;
            if (!node.own_head) {
                node.list = inherited ? nodes[from].list : 0;
                node.nrules = inherited;
                continue;
            }
            const uint32_t at = static_cast<uint32_t>(b->lists.size());
            // inh points into b->lists, which is only appended to after the merge. Merging into a
            // separate vector keeps the pointer from being invalidated by a reallocation.
            const ac_rule_entry *inh = inherited ? &b->lists[nodes[from].list] : nullptr;
            std::vector<ac_rule_entry> merged;
            uint32_t i = 0;
            uint32_t o = node.own_head;
            while (o || i < inherited) {
                // Both inputs are ascending by seq, so this is a plain merge; e.g. own seq 1 with
                // inherited seq 2 gives [1, 2].
                if (o && (i >= inherited || b->own[o].seq < inh[i].seq)) {
                    merged.push_back({b->own[o].seq, b->own[o].rule});
                    o = b->own[o].next;
                } else if (o && b->own[o].seq == inh[i].seq) {
                    // Already in the list: listed once.
                    merged.push_back({b->own[o].seq, b->own[o].rule});
                    o = b->own[o].next;
                    i++;
                } else {
                    merged.push_back(inh[i++]);
                }
            }
            b->lists.insert(b->lists.end(), merged.begin(), merged.end());
            node.list = at;
            node.nrules = static_cast<uint32_t>(merged.size());
        }
        // Set only after everything succeeded; compilepattern and children_of test it.
        b->linked = true;
    } catch (const std::bad_alloc &) {
        out_of_memory("addpatern: memory allocation failed\n");
    }
}

// Marks deep nodes with few children as one-way, meaning their transitions become a child list
// instead of a 256-entry row. The flag is recomputed from scratch, so running this again changes
// nothing.
void optimizepattern(ac_builder *b)
{
    for (ac_node &node : b->nodes) {
        bool oneway = node.depth > AC_DENSE_DEPTH && node.nkids < AC_DENSE_CHILDREN;
        node.flags = static_cast<uint8_t>(oneway ? (node.flags | AC_ONEWAY) : (node.flags & ~AC_ONEWAY));
    }
    b->optimized = true;
}

int compilepattern(ac_context *ctx, ac_builder *b, kzx_tagauto *ta, ac_tables *out)
{
    // Runs the earlier phases if the caller skipped them.
    if (!b->linked)
        add_faillinks(b);
    if (!b->optimized)
        optimizepattern(b);
    std::vector<ac_node> &nodes = b->nodes;
    const uint32_t total = static_cast<uint32_t>(nodes.size());
    int rc = 0;
    try {
        // Numbering: the root 0, the dense states in id order, then the one-way states.
        uint32_t next = 1;
        uint32_t noneway = 0, branches = 0;
        nodes[0].state = 0;
        // Dense states get consecutive numbers in id order. For example, with ids 0–4 where 2 and
        // 4 are one-way, ids 0, 1 and 3 get states 0, 1 and 2; ndense is 3; then ids 2 and 4 get 3
        // and 4.
        for (uint32_t n = 1; n < total; n++) {
            if (nodes[n].flags & AC_ONEWAY) {
                noneway++;
                branches += nodes[n].nkids;
            } else {
                nodes[n].state = next++;
            }
        }
        const uint32_t ndense = next;
        if (ctx->diag)
            (void)fprintf(ctx->diag, "total %u; simple tr: %u totbranch=%u\n", total, noneway, branches);
        for (uint32_t n = 1; n < total; n++)
            if (nodes[n].flags & AC_ONEWAY)
                nodes[n].state = next++;
        b->ndense = ndense;
        b->noneway = noneway;
        b->branches = branches;

        // Each node gets its own copy of its rule list, so shared lists are counted once per node.
        uint64_t slots = 0;
        for (const ac_node &node : nodes)
            slots += node.nrules;
        if (slots >= 0x7fffffff) {
            counted(ctx, "tag %d: too many rule entries in the automaton", ctx->tag);
            return -1;
        }
        // Slot 0 of rules is left unused, so firstrule 0 means no rules. Each one-way node's list
        // takes its children plus one terminator.
        out->dense.assign(static_cast<size_t>(ndense) * 256, 0);
        out->owindex.assign(total, 0);
        out->owlist.assign(static_cast<size_t>(noneway) + branches, 0);
        out->fail.assign(total, 0);
        out->firstrule.assign(total, 0);
        out->rules.assign(slots + 1, kzx_rule {});
        out->counters.assign(1, 0);
        out->side.clear();

        // Fail entries, rule lists and one-way lists, node by node in id order.
        uint32_t slot = 1;
        uint32_t pos = 0;
        for (uint32_t n = 0; n < total; n++) {
            const ac_node &node = nodes[n];
            // Tables are indexed by state, not id. A fail entry is the target's state times 2 plus
            // its one-way bit. The root keeps 0.
            if (n) {
                const ac_node &f = nodes[node.fail];
                out->fail[node.state] = f.state * 2 + ((f.flags & AC_ONEWAY) ? 1u : 0u);
            }
            if (node.nrules) {
                out->firstrule[node.state] = slot;
                const ac_rule_entry *list = &b->lists[node.list];
                bool same_len = true;
                uint8_t any67 = 0;
                // Copies the list. Bits 6–7 of any rule are collected onto the first rule, and bit
                // 5 there says all rules share a length. Bit 3 marks only the last one; e.g. three
                // rules at slot 5 fill slots 5–7, and bit 3 goes on slot 7.
                for (uint32_t i = 0; i < node.nrules; i++) {
                    kzx_rule &r = out->rules[slot + i];
                    r = *list[i].rule;
                    same_len = same_len && r.len == list[0].rule->len;
                    any67 |= static_cast<uint8_t>(r.flags & 0xc0);
                    // Bit 3 ends a compiled list; an init rule's own bit 3 must not end it early.
                    r.flags &= static_cast<uint8_t>(~8u);
                }
                out->rules[slot].flags |= static_cast<uint8_t>(any67 | (same_len ? 0x20 : 0));
                out->rules[slot + node.nrules - 1].flags |= 8;
                slot += node.nrules;
            }
            if (node.flags & AC_ONEWAY) {
                out->owindex[node.state] = pos;
                const uint32_t *k = b->kids.data() + node.kids;
                for (uint32_t i = 0; i < node.nkids; i++) {
                    const ac_node &kid = nodes[k[i]];
                    // Only the first overflow is reported. The loop still fills the tables, and
                    // the error comes back through rc.
                    if (kid.state >= AC_ONEWAY_TARGET_LIMIT && rc == 0) {
                        counted(ctx, "tag %d: automaton too large (%u states; a one-way transition reaches at most %u)",
                                ctx->tag, total, AC_ONEWAY_TARGET_LIMIT);
                        rc = -1;
                    }
                    // An entry is enc(kid) shifted left by 12 with the byte below. The terminator
                    // 256 cannot match a real entry, whose low byte is below 256 and whose state
                    // is never the root.
                    out->owlist[pos++] = (enc(kid) << 12) | kid.byte;
                }
                out->owlist[pos++] = 256;
            }
        }

        // Dense rows in depth order: a row is the row of the first dense node on the fail
        // chain, overlaid with the children of the one-way nodes passed on the way and
        // then with the node's own children; A-Z answer like a-z.
        std::vector<uint32_t> chain;
        // Depth order guarantees that the fail target's row is already complete when it is copied.
        // The root row holds only its children, and every other byte stays 0, which means the
        // root.
        for (uint32_t n : b->order) {
            const ac_node &node = nodes[n];
            if (node.flags & AC_ONEWAY)
                continue;
            uint32_t *row = &out->dense[static_cast<size_t>(node.state) * 256];
            if (n) {
                chain.clear();
                uint32_t f = node.fail;
                // Collects the one-way nodes on the fail chain up to the first dense node or the
                // root, whose row is the base.
                while (f && (nodes[f].flags & AC_ONEWAY)) {
                    chain.push_back(f);
                    f = nodes[f].fail;
                }
                memcpy(row, &out->dense[static_cast<size_t>(nodes[f].state) * 256], 256 * sizeof(uint32_t));
                // The chain is applied from the far end back, so the nearest fail node's children
                // overwrite deeper fallbacks, and the node's own children overwrite all of them.
                for (size_t c = chain.size(); c-- > 0;) {
                    const uint32_t *k = b->kids.data() + nodes[chain[c]].kids;
                    for (uint32_t i = 0; i < nodes[chain[c]].nkids; i++)
                        row[nodes[k[i]].byte] = enc(nodes[k[i]]);
                }
            }
            const uint32_t *k = b->kids.data() + node.kids;
            for (uint32_t i = 0; i < node.nkids; i++)
                row[nodes[k[i]].byte] = enc(nodes[k[i]]);
            // Patterns are stored folded, so upper-case input bytes copy their lower-case entries.
            for (int c = 'A'; c <= 'Z'; c++)
                row[c] = row[c + 32];
        }

        if (ctx->stats) {
            // Child counts as the completion leaves them: a dense node (not the root) also
            // counts the slots its fail chain filled, i.e. every folded byte that leads
            // below depth 1.
            std::vector<uint32_t> depth_of(total);
            // depth_of is indexed by state, because row entries hold states (entry >> 2).
            for (const ac_node &node : nodes)
                depth_of[node.state] = node.depth;
            for (uint32_t n = 0; n < total; n++) {
                const ac_node &node = nodes[n];
                uint32_t count = node.nkids;
                if (n && !(node.flags & AC_ONEWAY)) {
                    const uint32_t *row = &out->dense[static_cast<size_t>(node.state) * 256];
                    count = 0;
                    for (int c = 0; c < 256; c++)
                        if (!(c >= 'A' && c <= 'Z') && depth_of[row[c] >> 2] >= 2)
                            count++;
                }
                (void)fprintf(ctx->stats, "%u\t%u\t%u\t%s\n", node.state, node.depth, count, node.nrules ? "*" : "");
            }
        }

        // first_matching equals first_oneway here, since states are not renumbered for accepting.
        // owlist is null when no one-way node exists. counters holds a single zero until
        // ac_number_counters runs.
        memset(ta, 0, sizeof *ta);
        ta->nowlist = static_cast<uint32_t>(out->owlist.size());
        ta->nstates = total;
        ta->total_states = total;
        ta->list_slots = static_cast<uint32_t>(slots);
        ta->first_oneway = ndense;
        ta->first_matching = ndense;
        ta->ndense = ndense;
        out->side.assign(out->rules.size() * 16, 0);
        ta->dense = out->dense.data();
        ta->owindex = out->owindex.data();
        ta->owlist = out->owlist.empty() ? nullptr : out->owlist.data();
        ta->fail = out->fail.data();
        ta->firstrule = out->firstrule.data();
        ta->rules = out->rules.data();
        ta->side = out->side.data();
        ta->counters = out->counters.data();
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    return rc;
}

// Truncates rules to the compiled lists plus slot 0, dropping slots from an earlier call. It then
// appends the rules the counters need. Table entry c names the rule slot for counter c; 0 is
// unused, 1..ncounters are the counters and the init rules follow.
int ac_number_counters(ac_context *ctx, const ac_counter_input *in, kzx_tagauto *ta, ac_tables *out)
{
    int rc = 0;
    try {
        const uint32_t used = ta->list_slots;
        out->rules.resize(used + 1);
        int ncounters = std::max(in->ncounters, 0);
        ta->ncounters = static_cast<uint32_t>(ncounters);
        int ninit = 0;
        for (int i = 0; i < in->nrules; i++)
            if (in->rules[i].flags & 8)
                ninit++;
        // For example, ncounters 3 and two init rules give numbers 4 and 5, and a table of 6
        // entries.
        out->counters.assign(static_cast<size_t>(ncounters) + ninit + 1, 0);
        std::vector<uint32_t> &table = out->counters;
        const int last = ncounters + ninit;
        // append may reallocate rules, which is why the scan below copies each rule by value and
        // ta->rules is reset at the end.
        auto append = [&](const kzx_rule &r) {
            out->rules.push_back(r);
            return static_cast<uint32_t>(out->rules.size() - 1);
        };
        // The counter rule registered for number c, copied into the next free slot.
        auto counter_rule = [&](int c) {
            // Skips numbers without a registered rule, or whose registered index lies outside
            // in->rules.
            if (static_cast<size_t>(c) >= in->ncounter_rule || !in->counter_rule[c])
                return;
            uint32_t idx = in->counter_rule[c];
            if (idx >= static_cast<uint32_t>(in->nrules))
                return;
            table[c] = append(in->rules[idx]);
        };
        // Init rules take the numbers after the counters.
        int number = ncounters;
        for (int i = 0; i < in->nrules; i++) {
            if (!(in->rules[i].flags & 8))
                continue;
            // Numbers past AC_MAX_COUNTER are skipped; only the first is reported.
            if (++number > AC_MAX_COUNTER) {
                if (rc == 0)
                    counted(ctx, "too many counters");
                rc = -1;
                continue;
            }
            table[number] = append(in->rules[i]);
        }
        // Counters named by rules in the state lists and in the slots appended so far.
        for (size_t s = 1; s < out->rules.size(); s++) {
            const kzx_rule r = out->rules[s];
            const int c = r.counter;
            if (c == 0 || c > last || table[c])
                continue;
            // A rule with a trail becomes its counter's entry itself. With flag 2 it also pulls in
            // the rule registered for the next counter.
            if (r.trail) {
                table[c] = static_cast<uint32_t>(s);
                if ((r.flags & 2) && c + 1 <= ncounters) {
                    if (c + 1 > AC_MAX_COUNTER) {
                        if (rc == 0)
                            counted(ctx, "too many counters");
                        rc = -1;
                    } else if (!table[c + 1]) {
                        counter_rule(c + 1);
                    }
                }
            } else {
                counter_rule(c);
            }
        }
        ta->extra_slots = static_cast<uint32_t>(out->rules.size() - 1 - used);
        ta->ncounters_m1 = static_cast<uint32_t>(table.size() - 1);
        out->side.assign(out->rules.size() * 16, 0);
        ta->rules = out->rules.data();
        ta->side = out->side.data();
        ta->counters = table.data();
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    return rc;
}

// The rule's text is len bytes at pat in the pool: the first lead and last trail bytes are class
// positions, and the middle is the literal. For example, pat 10, len 6, lead 1 and trail 2 give
// pool+11 with length 3. Empty, all-class and out-of-pool rules return false.
bool ac_literal(const kzx_rule *rule, const char *pool, size_t poolsize, const uint8_t **bytes, size_t *length)
{
    const size_t len = rule->len;
    const size_t classes = static_cast<size_t>(rule->lead) + rule->trail;
    // pat < poolsize is tested first, so poolsize - pat cannot wrap.
    if (!len || classes >= len || !pool || rule->pat >= poolsize || len > poolsize - rule->pat)
        return false;
    *bytes = reinterpret_cast<const uint8_t *>(pool) + rule->pat + rule->lead;
    *length = len - classes;
    return true;
}

// Runs the whole pipeline for one tag: reset, insert the literal part of every rule, fail links,
// one-way marking, compile, counters. Rules without a usable literal still count in pattern_chars
// but add no node.
int ac_build_tag(ac_context *ctx, ac_builder *b, const ac_tag_input *in, kzx_tagauto *ta, ac_tables *out,
                 ac_summary *sum)
{
    ac_reset(b);
    const ac_counter_input &ci = in->counters;
    ac_summary s;
    s.rules = ci.nrules;
    for (int i = 0; i < ci.nrules; i++) {
        const kzx_rule *r = &ci.rules[i];
        const uint8_t *bytes;
        size_t length;
        if (!r->len)
            continue;
        s.pattern_chars += r->len;
        if (ac_literal(r, in->pool, in->poolsize, &bytes, &length))
            addpattern1(b, bytes, length, r);
    }
    add_faillinks(b);
    optimizepattern(b);
    int rc = compilepattern(ctx, b, ta, out);
    // Counters are numbered even when compilation reported an error, and either failure makes the
    // result -1.
    if (ac_number_counters(ctx, &ci, ta, out) < 0)
        rc = -1;
    s.orig_states = static_cast<int>(b->nodes.size());
    s.total_states = static_cast<int>(ta->total_states);
    s.firstoneway = static_cast<int>(ta->first_oneway);
    s.firstmatching = static_cast<int>(ta->first_matching);
    s.total_accepting = s.total_states - s.firstmatching;
    s.rulesize = static_cast<int>(ta->list_slots);
    if (sum)
        *sum = s;
    return rc;
}

// Sets bit apptype of the folded byte's bitmap row; e.g. apptype 13 sets bit 5 of byte 1.
void ac_single_byte(kzx_bytemap *map, uint8_t byte, uint8_t apptype)
{
    (*map)[fold(byte)][apptype / 8] |= static_cast<uint8_t>(1u << (apptype % 8));
}

size_t ac_builder_bytes(const ac_builder *b)
{
    // Uses capacities, so this reports what is allocated rather than what is used.
    return b->nodes.capacity() * sizeof(ac_node) + b->hkeys.capacity() * sizeof(uint64_t) +
           b->hvals.capacity() * sizeof(uint32_t) + b->kids.capacity() * sizeof(uint32_t) +
           b->own.capacity() * sizeof(ac_own_entry) + b->lists.capacity() * sizeof(ac_rule_entry) +
           b->order.capacity() * sizeof(uint32_t) + sizeof *b;
}

void dumppset(const ac_builder *b, FILE *fp)
{
    (void)fprintf(fp, "%zu nodes\n", b->nodes.size());
    for (uint32_t n = 0; n < b->nodes.size(); n++) {
        const ac_node &node = b->nodes[n];
        (void)fprintf(fp, "node %03u (", n);
        if (n == 0)
            (void)fputs("root", fp);
        else
            print_path(b, n, fp);
        (void)fputs(") ", fp);
        if (node.nrules || node.own_head)
            (void)fputs("* ", fp);
        // XXX marks a one-way node.
        if (node.flags & AC_ONEWAY)
            (void)fputs("XXX ", fp);
        if (!node.nkids)
            (void)fputs("! ", fp);
        if (n && node.fail) {
            (void)fputs("fail-> ", fp);
            print_name(b, node.fail, fp);
        }
        (void)fputc('\n', fp);
        for (uint32_t kid : children_of(b, n)) {
            uint8_t c = b->nodes[kid].byte;
            (void)fprintf(fp, "\t%02x '%c' -> %u (", c, c >= 0x20 && c < 0x7f ? c : '.', kid);
            print_name(b, kid, fp);
            (void)fputs(")\n", fp);
        }
    }
}

// Prints the subtree below node, indented two spaces per depth level. Recursion goes as deep as
// the trie, and an out-of-range id prints nothing.
void dumptrie(const ac_builder *b, uint32_t node, FILE *fp)
{
    if (node >= b->nodes.size())
        return;
    (void)fprintf(fp, "%*s", static_cast<int>(2 * b->nodes[node].depth), "");
    print_name(b, node, fp);
    (void)fputc('\n', fp);
    for (uint32_t kid : children_of(b, node))
        dumptrie(b, kid, fp);
}
