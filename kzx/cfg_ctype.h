// Application types: conType and sslConfig, the application-type rule table, dynamic
// ports, equivalent types, the per-port checks. Reached from the parser for the two
// top-level elements and at driver steps 6 and 9; the tables it fills that reach the
// file (rules, first-rule indexes, per-type flags, dynamic-port pairs, the type count
// and the id map) are members of pinfo.
#pragma once

#include <cstdint>

struct pinfo;

// What only the application types keep while parsing.
struct kzx_ctype_state {
    uint32_t next_dynport = 65537; // the next dynamic port number
};

// conType (ssl 0) or sslConfig (ssl 1) at the top level: 1 when handled (it raises the
// nesting depth and enters state 6 with kzx_set_state), 0 when it is not (the parser
// then reports "unrecognised element").
int parseConTypeElement(pinfo *p, const char *name, const char **attrs, int ssl);

// Driver step 6: notes for dynamic ports referenced but never defined.
void kzx_dynport_notes(pinfo *p);
// Driver step 9: the per-port checks.
void analyze_contypes(pinfo *p);
