// Records the bridge's commands send to modules outside this system (the full-scan
// scheduler's are in qaxd_full_scan_records.h); they cross module boundaries, so their
// layouts are pinned.
#pragma once

#include <cstddef>
#include <stdint.h>

// A recommendation-scan request (QAXD_EVENT_RECOMMENDATION_SCAN); the text is the caller's, valid during the send.
struct cmd_recommendation_scan_t {
    char vm[48];
    int32_t timeout;
    const char *request;
};
static_assert(sizeof(cmd_recommendation_scan_t) == 64, "recommendation-scan record");
static_assert(offsetof(cmd_recommendation_scan_t, timeout) == 48, "recommendation-scan time-out");
static_assert(offsetof(cmd_recommendation_scan_t, request) == 56, "recommendation-scan request");
