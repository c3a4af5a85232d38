// Built-in packet rules, the final sort and the micro tables.
#pragma once

#include <cstdint>

#include "kzx_format.h"

struct pinfo;

// ---- built-in rules and micro tables ----

// 1 when the rule lets one of the ports of the comma-separated list through the
// endpoint (only a range starting at the port counts), else 0.
int ruleFilters3bPortList(pinfo *p, const kzx_pfrule *rule, const kzx_endpoint *endpoint, const char *ports);
// A built-in UDP rule with the ports, and its reverse copy.
void add_antiAgentOffLine_DHCPClient(pinfo *p, uint16_t frametype, uint16_t srcport, uint16_t dstport);
// Priority descending, then action descending.
bool cmp_pfrule(const kzx_pfrule &a, const kzx_pfrule &b);
// Fills the micro tables from the sorted rule table.
void build_microtables(pinfo *p);

// The built-in rules.
void kzx_builtin_rules(pinfo *p);
// Sort the packet rules, build the micro tables, sort the
// logging policies (the driver hangs the tables from the configuration afterwards).
void kzx_packet_finish(pinfo *p);
