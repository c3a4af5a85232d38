// Logging policies: the children of a LoggingPolicy, the closings of PacketEngine and
// LoggingPolicy, the preset policies.
#pragma once

#include <cstdint>

struct pinfo;

// State 7: a child of a LoggingPolicy (Field).
void parseLoggingPolicy(pinfo *p, const char *name, const char **attrs);

// Closings, called by the parser's end handler: PacketEngine after the state went back
// to 0 (presets and ignore policies); LoggingPolicy before the state goes back to 4.
void kzx_packet_engine_end(pinfo *p);
void kzx_logging_policy_end(pinfo *p);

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
