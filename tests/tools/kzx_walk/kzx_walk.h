// A walker over one pattern tag's automaton tables, as the kernel filter driver would
// run them over payload: dense rows for dense states, the one-way list (bytes folded to
// lower case) and fail links for one-way states, and at every accepting state the rule
// slots of its list up to the slot with bit 3 (end of list).
//
// kzx_walk_validate checks the tables once, so that the walk itself needs no bounds
// checks: every target within the states, flags that match the targets, sorted and
// terminated one-way lists, fail chains that end in a dense state, rule lists that end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kzx_format.h"

// Empty when the tables can be walked, else the first problem found.
std::string kzx_walk_validate(const kzx_tagauto *ta);

// Walks n bytes from state (0 at the start of a stream) and returns the state reached.
// For every rule slot of every accepting state entered, calls report(end, slot) with
// end = base + offset just past the byte that entered it.
template <class F>
uint32_t kzx_walk(const kzx_tagauto *ta, uint32_t state, const uint8_t *text, size_t n, uint64_t base, F &&report)
{
    const uint32_t *dense = ta->dense;
    const uint32_t *owindex = ta->owindex;
    const uint32_t *owlist = ta->owlist;
    const uint32_t *fail = ta->fail;
    const uint32_t *firstrule = ta->firstrule;
    const kzx_rule *rules = ta->rules;
    const uint32_t ndense = ta->ndense;
    uint32_t s = state;
    for (size_t i = 0; i < n; i++) {
        const uint32_t c = text[i];
        uint32_t e;
        for (;;) {
            if (s < ndense) {
                e = dense[static_cast<size_t>(s) * 256 + c];
                break;
            }
            const uint32_t fc = c - 'A' < 26 ? c + 32 : c;
            const uint32_t *l = owlist + owindex[s];
            uint32_t x;
            bool hit = false;
            for (; !((x = *l) & 0x100); l++) {
                const uint32_t lb = x & 0xff;
                if (lb >= fc) {
                    hit = lb == fc;
                    break;
                }
            }
            if (hit) {
                e = x >> 12;
                break;
            }
            s = fail[s] >> 1;
        }
        s = e >> 2;
        if (e & 1)
            for (uint32_t slot = firstrule[s];; slot++) {
                report(base + i + 1, slot);
                if (rules[slot].flags & 8)
                    break;
            }
    }
    return s;
}
