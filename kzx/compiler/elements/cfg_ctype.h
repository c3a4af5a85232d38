// Application types: conType and sslConfig, the application-type rule table, dynamic
// ports, equivalent types, the per-port checks. Reached from the parser for the two
// top-level elements, from the assembler for "drule_alloc", and by the driver after the
// document (kzx_ctype_end, analyze_contypes);
// the tables it fills that reach the file (rules, first-rule indexes, per-type flags,
// dynamic-port pairs, the type count and the id map) are members of pinfo.
#pragma once

#include <cstdint>
#include <map>

#include "kzx_containers.h"

struct pinfo;

// What only the application types keep while parsing.
struct kzx_ctype_state {
    uint32_t next_dynport = 65537;         // the next dynamic port number
    kzx_smap defined_ports;                // dynamic-port name to number, defined by a type
    kzx_smap referenced_ports;             // ... named by "drule_alloc" before any type defined it
    std::map<uint32_t, uint32_t> port_kzm; // dynamic port number to manager port id
    kzx_ctmap groups;                      // rule groups of the types, for equivalence
    int group_start = 0;                   // first rule of the open group
    bool group_open = false;               // an element with more="true" left its group open
    int open_type = 0;                     // ... of this type, with the attributes of that element
    bool open_tls = false, open_have_ctype = false;
    int open_doc_id = 0;
    bool no_ctype_seen = false;   // an element without ctype emptied the table
    kzx_ctrule no_ctype_first {}; // the table's first rule when it was emptied
};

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
