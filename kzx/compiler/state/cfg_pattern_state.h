// The pattern part's own part of the parser state (cfg_pattern.h).
#pragma once

#include "ac_build.h"
#include "kzx_format.h"

// What the compilation keeps for the pattern part: the builder and the tables of every
// tag, and the extended-pattern count of the filter being defined.
struct kzx_pattern_state {
    ac_builder builder;
    ac_tables tables[KZX_NTAGS];
    int ext_count = 0;      // extended patterns of the open filter (reset when a filter starts)
    long pattern_chars = 0; // summed over the tags built so far
};
