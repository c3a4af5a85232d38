// Packet engine (see cfg_packet.h). Not built yet: its elements are reported as
// unrecognised and its steps leave the tables as they are.
#include "cfg_packet.h"

#include "cfg_parse.h"

void parsePacketFilter(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parsePacketRule(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void parseLoggingPolicy(pinfo *p, const char *, const char **) { errf(p, "unrecognised element"); }
void kzx_packet_engine_end(pinfo *) {}
void kzx_packet_filter_end(pinfo *) {}
void kzx_logging_policy_end(pinfo *) {}
int schedattr(pinfo *, const char *, uint8_t *) { return 0; }
void kzx_builtin_rules(pinfo *) {}
void kzx_packet_finish(pinfo *) {}
