// The exec-code assembler: character data of the document, assembled into rule-machine
// instructions (pinfo::ops). Reached through the character-data handler, at the start
// and end of every element (pending text), and at driver steps 1, 20 and 24.
#pragma once

#include <expat.h>
#include <string>

struct pinfo;

// What only the assembler keeps (pending text, opcode tables, tag names, labels).
struct kzx_asm_state {
    std::string pending; // text collected since the last hand-over
};

// The expat character-data handler (user data: pinfo).
void XMLCALL text(void *user, const XML_Char *s, int len);
// Hands the collected text to the assembler (or scans it for pragmas outside code).
void processTextData(pinfo *p);

// Driver step 1: opcode-table check and the table-instruction names.
void kzx_asm_setup(pinfo *p);
// Driver step 20: instruction fix-up (dynamic ports, internal jumps, opcode check).
void kzx_asm_fixup(pinfo *p);
// Driver step 24: clearing the opcode tables and the table-instruction names.
void kzx_asm_cleanup(pinfo *p);
