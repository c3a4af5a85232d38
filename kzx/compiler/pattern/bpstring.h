// Regular expressions of type definitions: a small bit-parallel dialect of at most 32
// positions, compiled into a kzx_bpreg table. One 32-bit word holds the whole automaton
// state, so a scan costs a few word operations per byte and can be carried from one
// call to the next.
//
// Dialect: bytes, class escapes (\a \d \w \s \p \c \. and their upper-case
// complements), bracket classes ([...] with "^" negation and "-" ranges), the
// quantifiers ? * + on the position before them, and "|" (the position before it
// accepts, the next one starts). An unescaped "." is an ordinary byte; a leading "^"
// anchors the expression.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kzx_format.h"

// Results of bpreg_compile below 0 (the caller reports "error in regexp").
enum {
    BPREG_OK = 0,
    BPREG_SYNTAX = -1,     // bad escape, unclosed or malformed class, misplaced operator
    BPREG_POSITIONS = -2,  // a token after the 32nd position
    BPREG_TOKENS = -3,     // more than 255 tokens
    BPREG_TRAILING_Q = -4, // the expression ends in a quantifier
};

// Compiles the expression (length bytes, no terminator needed) into the table, which is
// cleared first: BPREG_OK, or one of the negative results above.
int bpreg_compile(const char *text, size_t length, kzx_bpreg *table);

// Runs the expression over the bytes from *state (0 to start): the index of the byte at
// which an accepting position became active, or -1 after the last byte; *state is saved
// either way. An anchored expression whose state becomes empty returns that byte's
// index with *state 0 (no match).
long bpreg_scan(const kzx_bpreg *table, uint32_t *state, const uint8_t *bytes, size_t count);

// Marks the members of the class of a class letter (a d w s p c . or an upper-case
// complement): into set[b] = 1 when set is given, else bit `position` of the table's
// byte masks. False for a letter that is not a class.
bool fillspecial(kzx_bpreg *table, int position, int letter, uint8_t *set);

// Whether byte b is a member of the class of the class letter (regular-expression
// membership: \s is 9, 10, 13 and 32; \p the graphic ASCII bytes that are neither
// letters nor digits; \c nothing).
bool bpreg_member(int letter, int b);
