// What the payload language (cfg_payload.cpp) and the type definitions
// (cfg_typedef.cpp) share.
#pragma once

#include <cstdint>

#include "kzx_format.h"

struct pinfo;

// A type element of an application type: the type opens (parse state 1).
void kzx_type_start(pinfo *p, const char **attrs);
// An end tag in parse state 1 (the type itself, or an element inside it); returns what
// kzx_payload_end returns.
int kzx_typedef_end(pinfo *p, const char *name);
// The end of an exec block of a type (parse state 2 back to 1).
void kzx_exec_end(pinfo *p);

// The application-type rules that carry a type's init-code links and pattern-direction
// bits: its first rule, or every rule of its group while that is still open. Returns
// how many (from *first), 0 for none.
int kzx_type_ctrules(pinfo *p, int type, kzx_ctrule **first);
// ORs the bits into byte 16 of those rules.
void kzx_mark_ctrules(pinfo *p, int type, uint8_t bits);
