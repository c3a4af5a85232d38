// Packet engine: lists, schedules, packet filter rules, logging policies, built-in
// rules and micro tables. Reached from the parser in parse states 4 (children of
// PacketEngine), 5 (children of a PacketFilter) and 7 (children of a LoggingPolicy),
// at the closing of those three elements, and by the driver for the built-in rules
// and the final sort.
//
// The address, port, MAC and schedule readers are shared with the application types.
#pragma once

#include <cstdint>
#include <vector>

#include "kzx_containers.h"
#include "kzx_format.h"

struct pinfo;

// A slice (first, count) of the MAC or port-range table.
struct kzx_slice {
    uint32_t first = 0;
    uint32_t count = 0;
};

// What only the packet engine keeps while parsing (named lists, the current rule and
// policy, the ICMP-reply adjustment, the coverage flags).
struct kzx_packet_state {
    std::vector<kzx_slice> mac_lists, port_lists;
    std::vector<kzx_ipspec> ip_lists;
    kzx_imap mac_list_ids, ip_list_ids, port_list_ids, schedule_ids;
    int rule = -1;             // index of the open PacketFilter in pinfo::pfrules
    bool rule_dropped = false; // guest mode removed it: its children fill `scratch`
    kzx_pfrule scratch {};
    int policy = -1;               // index of the open LoggingPolicy
    bool icmp_reply_armed = false; // "Allow solicited ICMP replies" waits for its Flags
    bool agent_covered = false;    // a document rule lets the agent ports in
    bool manager_covered = false;  // a document rule lets the manager ports out
};

// State 4: a child of PacketEngine (MacList, IpList, PortList, Schedule, LoggingPolicy,
// PacketFilter); entering a PacketFilter or LoggingPolicy sets its state with
// kzx_set_state.
void parsePacketFilter(pinfo *p, const char *name, const char **attrs);
// State 5: a child of a PacketFilter (Flags, SourceInfo, DestInfo).
void parsePacketRule(pinfo *p, const char *name, const char **attrs);
// State 7: a child of a LoggingPolicy (Field).
void parseLoggingPolicy(pinfo *p, const char *name, const char **attrs);

// Closings, called by the parser's end handler: PacketEngine after the state went back
// to 0 (presets and ignore policies); PacketFilter and LoggingPolicy before the state
// goes back to 4.
void kzx_packet_engine_end(pinfo *p);
void kzx_packet_filter_end(pinfo *p);
void kzx_logging_policy_end(pinfo *p);

// ---- readers (every message is a counted error of p) ----

// Four fields, each a number (base 0) or '*' (address and mask byte 0); a number gives
// its byte and mask byte 255. address[0] is the first field. Returns the position
// after the fourth field, or null after an error that leaves no address.
const char *parseIpv4(pinfo *p, const char *text, uint8_t address[4], uint8_t mask[4]);
// Hexadecimal groups with at most one "::", optionally ending in a dotted IPv4 address,
// then optionally '/' and a prefix length. Ends at '-' (a range follows; the mask is not
// touched) or at any other character that cannot continue the address; returns that
// position, or null after an error. Bytes in network order.
const char *parseIpv6(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]);
// IPv6 when the item (up to the next ',') holds ':', else IPv4 (into the first four
// bytes). ipv6 tells which.
const char *parseIp(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16], bool *ipv6);
// Comma-separated addresses, prefixes, masks and ranges, appended to the single-address
// and range tables; out receives the slices the call appended.
void parseIpv4List(pinfo *p, const char *text, kzx_ipspec *out);
// An address selector from element attributes (null when absent).
void parseEmbeddedIpList(pinfo *p, kzx_ipspec *out, const char *ipFrom, const char *ipTo, const char *ip,
                         const char *ipMask, const char *ipListId);
// Comma-separated ports and ranges, appended to the port-range table.
void parsePortList(pinfo *p, const char *text, kzx_slice *out);
// Comma-separated MAC addresses (hexadecimal octets separated by ':'), appended to the
// MAC table.
void parseMacList(pinfo *p, const char *text, kzx_slice *out);
// The 168-character hour-of-week map into map: 1 when it is a real schedule (not all
// alike), else 0. Also used for a filter's schedbits.
int schedattr(pinfo *p, const char *text, uint8_t map[21]);

// ---- logging policies ----

// One row of the preset table: priority, protocol, direction, status a, status b,
// options (256: an empty slot).
struct kzx_preset_row {
    uint32_t priority, protocol, direction, status_a, status_b, options;
};
extern const kzx_preset_row preset_logpolicy[29];
// Appends a complete preset policy (nothing for options bit 8).
void buildSimpleLoggingPolicy(pinfo *p, uint32_t id, uint32_t priority, uint32_t protocol, uint32_t direction,
                              uint32_t status_lo, uint32_t status_hi, uint32_t options);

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
