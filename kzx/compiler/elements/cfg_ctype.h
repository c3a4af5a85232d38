// Application types: conType and sslConfig, the application-type rule table, dynamic
// ports, equivalent types, the per-port checks. Reached from the parser for the two
// top-level elements, from the assembler for "drule_alloc", and by the driver after the
// document (kzx_ctype_end, analyze_contypes);
// the tables it fills that reach the file (rules, first-rule indexes, per-type flags,
// dynamic-port pairs, the type count and the id map) are members of pinfo.
#pragma once

#include <cstdint>

#include "kzx_containers.h"

struct pinfo;

// conType (ssl 0) or sslConfig (ssl 1) at the top level: always 1 (handled). It raises
// the nesting depth and enters state 6 with kzx_set_state.
int parseConTypeElement(pinfo *p, const char *name, const char **attrs, int ssl);

// The dynamic port number of a name used by "drule_alloc": the number of a port an
// application type defined, else the number already handed out for the name, else a
// new number, recorded as referenced but not defined.
uint32_t kzx_dynport_ref(pinfo *p, const char *name);
// The manager port id of a dynamic port number; false when none is mapped.
bool kzx_dynport_kzm(const pinfo *p, uint32_t port, uint32_t *kzm_id);

// After the document: a group still open at the end of the document is closed; notes for
// dynamic ports referenced but never defined.
void kzx_ctype_end(pinfo *p);
// The per-port checks.
void analyze_contypes(pinfo *p);
// Equivalence of two rule groups of the table (the order of the group map).
int cmp_contype(const kzx_ctgroup *a, const kzx_ctgroup *b, void *pinfo_ptr);
