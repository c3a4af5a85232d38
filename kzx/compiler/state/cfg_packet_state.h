// The packet engine's own part of the parser state (cfg_packet.h).
#pragma once

#include <cstdint>
#include <vector>

#include "kzx_containers.h"
#include "kzx_format.h"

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
