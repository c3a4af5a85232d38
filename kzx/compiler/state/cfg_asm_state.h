// The exec-code assembler's own part of the parser state (cfg_asm.h).
#pragma once

#include <cstdint>
#include <string>

#include "kzx_containers.h"
#include "kzx_format.h"

// What only the assembler keeps.
struct kzx_asm_state {
    std::string pending;              // text collected since the last hand-over
    std::string tag_names[KZX_NTAGS]; // declared tag names (1-4 built in)
    kzx_smap parsemap;                // table-instruction mnemonics to their row
    uint8_t opcheck[256] = {0};       // 1: the code is in the opcode table
    uint8_t opbar[256] = {0};         // parse states (bit per state) a code is forbidden in
};
