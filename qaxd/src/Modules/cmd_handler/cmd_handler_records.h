// Records the bridge's commands send to other modules; they cross module boundaries, so
// their layouts are pinned.
#pragma once

#include <cstddef>
#include <stdint.h>

// Start a scan (full-scan scheduler, 0x232001): zeroed, the rest reserved.
struct cmd_scan_start_t {
    char vm[48];          // VM identifier, last byte always NUL
    int32_t profile_type; // 2 manual, 3 scheduled, 4 integrity baseline, 5 integrity incremental
    uint32_t scan_type;   // 2 anti-malware, 3 integrity monitoring
    uint8_t reserved[8];
};
static_assert(sizeof(cmd_scan_start_t) == 64, "scan-start record");
static_assert(offsetof(cmd_scan_start_t, profile_type) == 48, "scan-start profile type");
static_assert(offsetof(cmd_scan_start_t, scan_type) == 52, "scan-start scan type");

// Cancel a VM's scan (0x232002).
struct cmd_scan_cancel_t {
    char vm[48];
    int32_t profile_type;
};
static_assert(sizeof(cmd_scan_cancel_t) == 52, "scan-cancel record");
static_assert(offsetof(cmd_scan_cancel_t, profile_type) == 48, "scan-cancel profile type");

// The agent's activation state (0x0ffffc0f).
struct cmd_activation_t {
    char vm[48];
    uint8_t activated;
};
static_assert(sizeof(cmd_activation_t) == 49, "activation record");
static_assert(offsetof(cmd_activation_t, activated) == 48, "activation state");

// A recommendation-scan request (0x54b001); the text is the caller's, valid during the send.
struct cmd_recommendation_scan_t {
    char vm[48];
    int32_t timeout;
    const char *request;
};
static_assert(sizeof(cmd_recommendation_scan_t) == 64, "recommendation-scan record");
static_assert(offsetof(cmd_recommendation_scan_t, timeout) == 48, "recommendation-scan time-out");
static_assert(offsetof(cmd_recommendation_scan_t, request) == 56, "recommendation-scan request");
