// Payload patterns and the pattern automaton. For each of the 16 pattern tags the
// literal parts of the rules' patterns are built into one Aho-Corasick automaton and
// emitted as the tables of the tag's kzx_tagauto: full 256-entry rows for the shallow or
// branchy states, short transition lists plus fail links for the thin deep ones, and per
// accepting state the list of its rules. Matching folds A-Z to a-z.
//
// Construction per tag: ac_reset, addpattern1 for every pattern, then add_faillinks,
// optimizepattern, compilepattern and ac_number_counters (ac_build_tag runs them all).
//
// The trie keeps no 256-link array per node: children are found through a hash while
// patterns are inserted and through per-node sorted child lists afterwards, and the
// completed rows of dense states are derived from their fail chains while they are
// emitted. The emitted tables are those of the plain construction (every node with 256
// links, completed in place), at a small fraction of its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kzx_format.h"

// Nodes deeper than this with fewer than AC_DENSE_CHILDREN children are one-way states.
enum { AC_DENSE_DEPTH = 3, AC_DENSE_CHILDREN = 5 };
// Highest counter number of a tag (the counter table of the driver has 8192 entries).
enum { AC_MAX_COUNTER = 8191 };
// One-way list entries keep the target's entry in 20 bits: states from this number on
// cannot be reached through a one-way list.
enum : uint32_t { AC_ONEWAY_TARGET_LIMIT = 1u << 18 };

// A rule of a node's list: the program-wide insertion number and the rule.
struct ac_rule_entry {
    uint32_t seq;
    const kzx_rule *rule;
};

enum {
    AC_ONEWAY = 1,     // a one-way state (thin and deep)
    AC_FAILTARGET = 2, // some node fails to this one
};

// One trie node. Its id is its index in ac_builder::nodes (creation order, the root 0).
struct ac_node {
    uint32_t parent;
    uint32_t fail;
    uint32_t depth;
    uint32_t nkids;    // real children
    uint32_t kids;     // first entry of its children in ac_builder::kids (after insertion)
    uint32_t own_head; // its own rules: a list in ac_builder::own, sorted by seq (0: none)
    uint32_t own_tail;
    uint32_t list;           // its complete rule list (own and inherited along fail links) ...
    uint32_t nrules;         // ... in ac_builder::lists
    uint32_t state;          // state number
    const uint8_t *path_end; // the pattern bytes leading here end here (debug dump)
    uint8_t byte;            // edge byte from the parent, folded
    uint8_t flags;
};

struct ac_own_entry {
    uint32_t seq;
    uint32_t next;
    const kzx_rule *rule;
};

// The builder of one tag, reused (reset) for every tag of a compilation.
struct ac_builder {
    std::vector<ac_node> nodes;
    uint32_t root_kids[256] = {0}; // the root's children by byte (0: none)
    std::vector<uint64_t> hkeys;   // (parent, byte) + 1 while patterns are inserted
    std::vector<uint32_t> hvals;
    size_t hcount = 0;
    std::vector<uint32_t> kids;    // children, grouped by parent, by ascending byte
    std::vector<ac_own_entry> own; // entry 0 unused
    std::vector<ac_rule_entry> lists;
    std::vector<uint32_t> order; // node ids by ascending depth
    bool linked = false;         // fail links computed
    bool optimized = false;
    uint32_t ndense = 0, noneway = 0, branches = 0;
    uint32_t seq = 0; // rule sequence number: runs over the whole compilation
};

// The tables of one tag; the tag's kzx_tagauto points into them.
struct ac_tables {
    std::vector<uint32_t> dense, owindex, owlist, fail, firstrule, counters;
    std::vector<kzx_rule> rules;
    std::vector<uint8_t> side;
};

// Where a construction reports.
struct ac_context {
    int tag = 0;
    FILE *stats = nullptr; // the statistics file: one line per state
    FILE *diag = nullptr;  // diagnostics ("total ..."), when set
    FILE *err = stderr;    // internal consistency reports
    // Counted errors of the document ("too many counters", an automaton too large);
    // without it they go to err.
    void (*error)(void *user, const char *msg) = nullptr;
    void *user = nullptr;
};

// Zeroes the builder for the next tag; the rule sequence number goes on.
void ac_reset(ac_builder *b);
// Clears a tag's description (no automaton).
void initpattern(kzx_tagauto *ta);
// Inserts the pattern bytes (matched with A-Z folded) with the rule: the first call
// makes the root. The bytes must stay in place until the tag is emitted.
void addpattern1(ac_builder *b, const uint8_t *bytes, size_t length, const kzx_rule *rule);
// Inserts the rule into the node's own list by ascending sequence number: 1, or 0 when
// an entry with that number is there already.
int insertrule1(ac_builder *b, ac_node *node, const kzx_rule *rule, uint32_t seq);
// Fail links by depth, and every node's rule list merged with its fail target's.
void add_faillinks(ac_builder *b);
// Marks the one-way nodes; the others (dense) get complete rows when emitted.
void optimizepattern(ac_builder *b);
// Numbers the states and emits the tables (counter table and appended rule slots come
// from ac_number_counters). Returns 0, or -1 after a counted error.
int compilepattern(ac_context *ctx, ac_builder *b, kzx_tagauto *ta, ac_tables *out);

// What the counter numbering needs of a tag: its committed rules in order, its counter
// count, and per counter number the index of the `counter` rule registered for it.
struct ac_counter_input {
    const kzx_rule *rules = nullptr;
    int nrules = 0;
    int ncounters = 0;
    const uint32_t *counter_rule = nullptr; // counter number to rule index, 0: none
    size_t ncounter_rule = 0;
};
// Appends the init and counter rules after the state lists and fills the counter table.
// Returns 0, or -1 after a counted error ("too many counters").
int ac_number_counters(ac_context *ctx, const ac_counter_input *in, kzx_tagauto *ta, ac_tables *out);

// One tag from its rules: the literal parts (pattern bytes at pool + pat, without the
// leading and trailing class bytes) of every rule with a pattern, inserted in order,
// then the whole construction and the counter numbering.
struct ac_tag_input {
    ac_counter_input counters;
    const char *pool = nullptr;
    size_t poolsize = 0;
};
struct ac_summary {
    int rules = 0;          // committed rules
    long pattern_chars = 0; // pattern lengths of this tag
    int orig_states = 0;    // trie nodes
    int total_states = 0;
    int firstoneway = 0;
    int firstmatching = 0;
    int total_accepting = 0;
    int rulesize = 0; // rule slots of state lists
};
int ac_build_tag(ac_context *ctx, ac_builder *b, const ac_tag_input *in, kzx_tagauto *ta, ac_tables *out,
                 ac_summary *sum);

// The literal part of a rule's pattern in the pool: false when the rule has none or its
// bytes do not lie within the pool.
bool ac_literal(const kzx_rule *rule, const char *pool, size_t poolsize, const uint8_t **bytes, size_t *length);

// The single-byte map bit of a one-byte pattern: bit (application type) of the set of
// the byte folded to lower case.
void ac_single_byte(kzx_bytemap *map, uint8_t byte, uint8_t apptype);

// Bytes the builder holds now (capacities), for the benchmark.
size_t ac_builder_bytes(const ac_builder *b);

// Debugging aids: the whole trie with rules, marks and fail links, and a subtree.
void dumppset(const ac_builder *b, FILE *fp);
void dumptrie(const ac_builder *b, uint32_t node, FILE *fp);

// The class code of a class letter (a 1, d 2, w 3, s 4, p 8, c 16, . 255; an upper-case
// letter the complement of its lower-case code), or -1.
int getclass(int letter);
