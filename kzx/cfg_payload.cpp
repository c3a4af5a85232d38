// Payload-inspection language and type definitions (see cfg_payload.h). Not built yet:
// their elements are reported as unrecognised.
#include "cfg_payload.h"

#include <cstring>

#include "cfg_parse.h"

void parseTypedef(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parsePayloadFilter(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parseConType(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
// A context whose code added instructions closed a block (the parser then appends the
// separator); the payload language's own constructs come with it.
int kzx_payload_end(pinfo *p, const char *name)
{
    return strcmp(name, "context") == 0 && kzx_closes(p, PS_CODE) && p->depth == 1 && p->cur_context >= 0 &&
           p->ops.n > p->context_code_start;
}
void kzx_typedef_fixup(pinfo *) {}
void kzx_events_build(pinfo *) {}
