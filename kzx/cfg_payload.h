// The payload-inspection language and type definitions: the children of application
// types (state 6), contexts and subroutines (state 2), filters (state 3) and types
// (state 1), the closing of those elements, and driver steps 8 and 12.
#pragma once

struct pinfo;

// What only the payload language keeps (block stack, label maps, names of subroutines,
// events, variables and types, the current rule).
struct kzx_payload_state {};

// State 1: an element inside a type definition.
void parseTypedef(pinfo *p, const char *name, const char **attrs);
// States 2 and 3: an element inside a context, subroutine or filter.
void parsePayloadFilter(pinfo *p, const char *name, const char **attrs);
// State 6: an element inside an application type.
void parseConType(pinfo *p, const char *name, const char **attrs);

// Every end tag, after the pending text went to the assembler and before the parser's
// own closings: closes the payload-language and type-definition constructs. Returns 1
// when the element closed a block of instructions (the parser then appends the two
// separator BREAKs), else 0. A context that added instructions is such a block.
int kzx_payload_end(pinfo *p, const char *name);

// Driver step 8: lexer-instruction label fix-up.
void kzx_typedef_fixup(pinfo *p);
// Driver step 12: the event rules sorted, the event index and its closing rule.
void kzx_events_build(pinfo *p);
