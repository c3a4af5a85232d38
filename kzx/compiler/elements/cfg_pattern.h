// Rule patterns and the automata of a compilation (the engines are in ../pattern/).
#pragma once

#include <cstddef>
#include <cstdint>

struct pinfo;

// ---- rule patterns ----
//
// A rule pattern is literal bytes (escapes \n \r \| \\ \xHH, hex pipes |41 42|) with
// class escapes (\a \d \w \s \p \c \. and the upper-case complements). The classes
// cut it into segments [literal] [classes literal] ... [classes literal], each a rule of
// its own (an extended pattern), optionally ending in a class-only suffix that stays with
// the last segment and gives it a counter. Only the literal bytes enter the automaton.

// Parses the pattern of the tag's current rule (tags[tag].rules[committed]) in place:
// the raw text lies at pool offset `text` (length bytes), the output goes over it from
// the rule's pattern offset. A class escape appends a copy of the current rule as the
// next segment and commits the current one. Returns the running length, or -1 after a
// counted error.
int parsepat(pinfo *p, int tag, uint32_t text, int length, int base, int continuation);

// The pattern attribute of the tag's current rule: its text appended to the string pool,
// the rule pointed at it and parsed, the pool cut back to the end of the last segment's
// bytes. 0, or -1 after a counted error.
int kzx_rule_pattern(pinfo *p, int tag, const char *text, size_t length);

// The automata of every tag with rules, the single-byte maps, the
// statistics and summary lines, and "total subops".
void kzx_build_patterns(pinfo *p);
