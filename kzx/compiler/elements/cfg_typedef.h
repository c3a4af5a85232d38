// Type definitions: the elements inside a type (parse state 1) compiled into lexer
// instructions, and the label fix-up after the document. What the payload language
// shares with them is in cfg_payload_int.h.
#pragma once

struct pinfo;

// State 1: an element inside a type definition.
void parseTypedef(pinfo *p, const char *name, const char **attrs);

// Lexer-instruction label fix-up.
void kzx_typedef_fixup(pinfo *p);
