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

#include <cstdint>
#include <string>
#include <vector>

#include "kzx_containers.h"

struct pinfo;

// Kinds of the block stack (the codes of the lexer instructions that open them).
enum {
    KZX_BLK_IF = 37,
    KZX_BLK_LOOP = 38, // a for in code, a while in a type
    KZX_BLK_LIMIT = 40,
    KZX_BLK_TRY = 42,
    KZX_BLK_CATCH = 44,
    KZX_BLK_TOKBUF = 46
};

// One open block. a and b are instruction (code) or lexer-instruction (type) indexes.
// Jumps out of a block name one of its labels, resolved once the whole document is read
// (code labels at the instruction fix-up, type labels at the type-label fix-up). Every label is a key of its
// own: two blocks that start at the same index (an if right inside an if) must not share
// one.
struct kzx_block {
    uint32_t kind = 0;
    uint32_t a = 0, b = 0;
    bool code = false;       // exec code (if, for) rather than a type's lexer program
    bool after_else = false; // an if past its else
    int xml_depth = 0;       // the element that opened it
    int label = 0;           // the end of an if, while or try; the exit of a for
    int label_next = 0;      // a for's continue target
};

// Which element opened parse state 2 below an application type or a type.
enum { KZX_OWNER_NONE = 0, KZX_OWNER_SUB = 1, KZX_OWNER_EXEC = 2 };

// What only the payload language keeps.
struct kzx_payload_state {
    std::vector<kzx_block> stack;
    kzx_imap type_labels; // type-label map (lexer jumps, code 35)
    int next_label = 1;

    // Names: events by number (diagnostics), every variable name (uniqueness).
    std::vector<std::string> event_list;
    kzx_smap all_vars;

    // The rule element being read.
    bool rule_open = false;
    int rule_depth = 0;
    int rule_tag = 0;
    bool rule_event = false;
    bool rule_init_or_counter = false;
    bool rule_counter = false;
    int code_start = 0;
    int prev_tag = 0; // the tag of the last rule (a counter's rule takes it)

    // The child of an application type being read (state 6).
    int c6_depth = -1;
    int c6_start = 0;
    int c6_kind = 0;

    // Parse state 2 below an application type or a type: a subroutine or exec code.
    int code_owner = KZX_OWNER_NONE;
    int exec_ref = -1;  // its {30} entry
    int exec_start = 0; // its first instruction

    // The type being read.
    int endian = 0;             // 0 none, 1 little-endian, 3 big-endian
    int loop_start = 0;         // the index after an open loop, 0 when none
    int type_code_mark = 0;     // instructions from here on were written directly in the type
    int choice_start = -1;      // the {20} entry of the open choice
    bool limit_pending = false; // an empty limit's end comes with the next end tag
};

// State 1: an element inside a type definition.
void parseTypedef(pinfo *p, const char *name, const char **attrs);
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

// Lexer-instruction label fix-up.
void kzx_typedef_fixup(pinfo *p);
// The event rules sorted, the event index and its closing rule.
void kzx_events_build(pinfo *p);
