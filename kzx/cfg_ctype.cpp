// Application types (see cfg_ctype.h). Not built yet: conType and sslConfig are
// reported as unrecognised.
#include "cfg_ctype.h"

#include "cfg_parse.h"

int parseConTypeElement(pinfo *, const char *, const char **, int) { return 0; }
void kzx_dynport_notes(pinfo *) {}
void analyze_contypes(pinfo *) {}
