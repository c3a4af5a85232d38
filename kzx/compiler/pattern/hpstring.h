// Literal strings of type definitions: a Horspool search table (kzx_hpstring) with
// optional case folding of A-Z.
#pragma once

#include <cstdint>

#include "kzx_format.h"

// Builds the shift table for the m pattern bytes and stores m and the folding flag.
// With folding the pattern bytes are lower-cased in place (A-Z only) and each shift
// entry is given to both letter cases. The pool offset is the caller's to fill.
void hp_prep(uint8_t *pattern, uint32_t m, kzx_hpstring *table, int fold);

// The first occurrence of the pattern in text[start..n): the offset just past it, or -1.
// With folding each text byte is lower-cased before it is compared. An empty pattern is
// found at start.
long hp_scan(const kzx_hpstring *table, const uint8_t *pattern, const uint8_t *text, long n, long start);
