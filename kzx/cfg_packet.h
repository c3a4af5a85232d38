// Packet engine: lists, schedules, packet filter rules, logging policies, built-in
// rules and micro tables. Reached from the parser in parse states 4 (children of
// PacketEngine), 5 (children of a PacketFilter) and 7 (children of a LoggingPolicy),
// at the closing of those three elements, and at driver steps 18, 22 and 23.
#pragma once

#include <cstdint>

struct pinfo;

// What only the packet engine keeps while parsing (named lists, the current rule and
// policy, the ICMP-reply adjustment, the coverage flags).
struct kzx_packet_state {};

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

// The 168-character hour-of-week map into map: 1 when it is a real schedule (not all
// alike), else 0. Also used for a filter's schedbits.
int schedattr(pinfo *p, const char *text, uint8_t map[21]);

// Driver step 18: the built-in rules.
void kzx_builtin_rules(pinfo *p);
// Driver steps 22 and 23: sort the packet rules, build the micro tables, sort the
// logging policies (the driver hangs the tables from the configuration afterwards).
void kzx_packet_finish(pinfo *p);
