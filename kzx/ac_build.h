// Payload patterns and the pattern automaton: per tag, the rules' literal patterns
// become the tables of the tag's kzx_tagauto (in pinfo::fset) and the single-byte maps
// (pinfo::firstbyte_a, firstbyte_b). Reached at driver step 13.
#pragma once

struct pinfo;

// What only the pattern builder keeps.
struct kzx_pattern_state {};

// Driver step 13: the automata of every tag with patterns, then the summary lines.
void kzx_build_patterns(pinfo *p);
