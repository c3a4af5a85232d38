// The payload-inspection language and type definitions: the children of application
// types (state 6), contexts and subroutines (state 2), filters (state 3) and types
// (state 1), the closing of those elements, the type-label fix-up and the event table.
//
// Code is assembled by the exec-code assembler while it is open (cfg_asm.h); this part
// opens and closes the blocks around it: rules with their tags and patterns, init code,
// subroutines, the structured control flow of code (if, for) and the lexer programs of
// type definitions with their side tables (literal strings, regular expressions, byte
// sets).
#pragma once

struct pinfo;

// States 2 and 3: an element inside a context, subroutine, exec block or filter.
void parsePayloadFilter(pinfo *p, const char *name, const char **attrs);
// State 6: an element inside an application type.
void parseConType(pinfo *p, const char *name, const char **attrs);

// A filter starts: the per-filter counts of the payload language.
void kzx_payload_filter_start(pinfo *p);

// Every end tag, after the pending text went to the assembler and before the parser's
// own closings: closes the payload-language and type-definition constructs. Returns 1
// when the element closed a block of instructions (the parser then appends the two
// separator BREAKs), else 0. A context that added instructions is such a block.
int kzx_payload_end(pinfo *p, const char *name);

// The event rules sorted, the event index and its closing rule.
void kzx_events_build(pinfo *p);
