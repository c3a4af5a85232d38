// Packet engine: lists, schedules and packet filter rules. Reached from the parser in
// parse states 4 (children of PacketEngine) and 5 (children of a PacketFilter) and at the
// closing of a PacketFilter. Logging policies (state 7) are in cfg_packet_log.h, the
// built-in rules, the final sort and the micro tables in cfg_packet_builtin.h.
//
// The address, port, MAC and schedule readers are shared with the logging policies and
// the filter definitions.
#pragma once

#include <cstdint>

#include "kzx_format.h"

#include "cfg_packet_state.h"

struct pinfo;

// State 4: a child of PacketEngine (MacList, IpList, PortList, Schedule, LoggingPolicy,
// PacketFilter); entering a PacketFilter or LoggingPolicy sets its state with
// kzx_set_state.
void parsePacketFilter(pinfo *p, const char *name, const char **attrs);
// State 5: a child of a PacketFilter (Flags, SourceInfo, DestInfo).
void parsePacketRule(pinfo *p, const char *name, const char **attrs);

// Closing of a PacketFilter, called by the parser's end handler before the state goes
// back to 4.
void kzx_packet_filter_end(pinfo *p);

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
