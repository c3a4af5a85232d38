// The exec-code assembler (see cfg_asm.h). Not built yet: character data is dropped.
#include "cfg_asm.h"

#include "cfg_parse.h"

void XMLCALL text(void *, const XML_Char *, int) {}
void processTextData(pinfo *p) { p->as.pending.clear(); }
void kzx_asm_setup(pinfo *) {}
void kzx_asm_fixup(pinfo *) {}
void kzx_asm_cleanup(pinfo *) {}
