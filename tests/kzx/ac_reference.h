// The pattern automaton built the plain way, step by step as its description gives it:
// every node with 256 child links, completion in place, numbering, emission and counter
// numbering. Tests compare the product builder's tables with these byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzx_format.h"

struct RefTables {
    kzx_tagauto ta {};
    std::vector<uint32_t> dense, owindex, owlist, fail, firstrule, counters;
    std::vector<kzx_rule> rules;
    std::string stats; // the statistics lines
    int errors = 0;    // counted errors ("too many counters")
    size_t nodes = 0;
};

// One tag: the rules (literal part at pool + pat + lead, len - lead - trail bytes),
// the counter count and the registered counter rules (counter number to rule index).
void RefBuildTag(const std::vector<kzx_rule> &rules, const std::string &pool, int ncounters,
                 const std::vector<uint32_t> &counter_rule, RefTables &out);
