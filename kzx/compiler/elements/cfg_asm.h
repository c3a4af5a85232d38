// The exec-code assembler: character data of the document, assembled into rule-machine
// instructions (pinfo::ops) while code is open, or scanned for "#pragma" lines outside
// code. Reached through the character-data handler, at the start and end of every
// element (pending text), and by the driver for setup, instruction fix-up and cleanup. The payload language and
// type definitions reuse the operand readers below (tags, registers, edit strings).
#pragma once

#include <cstdint>
#include <expat.h>

struct pinfo;

// The expat character-data handler (user data: pinfo).
void XMLCALL text(void *user, const XML_Char *s, int len);
// Hands the collected text to the assembler (or scans it for pragmas outside code).
void processTextData(pinfo *p);

// Operand readers.
// An edit string (length byte and bytes) appended to the string pool: its offset, or -1
// after the error was reported.
int addprocstr(pinfo *p, const char *text);
// A tag operand ("#n", n, or a tag name in any case): 0 to 15; 0 after an error.
int kzx_tag_value(pinfo *p, const char *text);
// Register kinds of an operand token.
enum { KZX_NOT_REG = 0, KZX_REG = 1, KZX_TABLE_REG = 2 };
// Whether the token names a register (b0-b7, r0-r7, c0-c7 as 8-15; t0-t7 table
// registers); an invalid one is reported and reads as number 0.
int kzx_register(pinfo *p, const char *token, uint32_t *number);

// Before the document: opcode-table check, the forbidden states, the table-instruction names.
void kzx_asm_setup(pinfo *p);
// Instruction fix-up (dynamic ports, internal jumps, opcode check).
void kzx_asm_fixup(pinfo *p);
// After the compilation: clearing the opcode tables and the table-instruction names.
void kzx_asm_cleanup(pinfo *p);
