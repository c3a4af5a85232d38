// Payload-inspection language and type definitions (see cfg_payload.h). Not built yet:
// their elements are reported as unrecognised.
#include "cfg_payload.h"

#include "cfg_parse.h"

void parseTypedef(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parsePayloadFilter(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parseConType(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
int kzx_payload_end(pinfo *, const char *) { return 0; }
void kzx_typedef_fixup(pinfo *) {}
void kzx_events_build(pinfo *) {}
