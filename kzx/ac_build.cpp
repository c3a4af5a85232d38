// Pattern automaton (see ac_build.h). Not built yet: no tag gets tables.
#include "ac_build.h"

#include "cfg_parse.h"

void kzx_build_patterns(pinfo *p) { (void)fprintf(p->opt.err, "total subops %d\n", p->ops.n); }
