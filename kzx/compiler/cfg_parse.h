// The rule-document parser's dispatcher: the expat element handlers, which hand each
// element to the handler of the parse state it stands in (elements/), and close the
// constructs at their end tags. The character-data handler is the assembler's
// (cfg_asm.h).
#pragma once

#include <expat.h>

void XMLCALL kzx_start_element(void *user, const XML_Char *name, const XML_Char **attrs);
void XMLCALL kzx_end_element(void *user, const XML_Char *name);
