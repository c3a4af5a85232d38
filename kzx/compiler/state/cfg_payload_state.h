// The payload language's and type definitions' own part of the parser state
// (cfg_payload.h, cfg_typedef.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzx_containers.h"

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
