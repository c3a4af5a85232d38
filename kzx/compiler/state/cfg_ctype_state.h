// The application types' own part of the parser state (cfg_ctype.h).
#pragma once

#include <cstdint>
#include <map>

#include "kzx_containers.h"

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
