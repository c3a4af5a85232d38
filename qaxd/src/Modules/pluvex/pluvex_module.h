// The prevalence query module (QAXD_EVENT_PREVALENCE): the records other modules exchange with it.
//  - QAXD_EVENT_PREVALENCE_RATE_FILE: payload pluvex_file_rating_request;
//    the result is the rating text (malloc'd, NUL-terminated, size = length + 1).
//  - QAXD_EVENT_PREVALENCE_ENGINE_VERSION: no payload; the result is the
//    feedback engine's version text ("%d.%d.%d", empty when it could not be read).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "qaxd_event_id.h"

#define PLUVEX_MODULE_ID QAXD_EVENT_PREVALENCE

extern "C" {

typedef struct pluvex_file_rating_request {
    char guid[48];          // NUL-terminated; "0000-0000-0000..." stands for the host
    unsigned char sha1[20]; // raw SHA-1 of the file
    unsigned char md5[16];  // raw MD5 of the file
} pluvex_file_rating_request;

// One row of the health-check user texts.
typedef struct pluvex_hc_error_string {
    int32_t code;
    const char *text;
} pluvex_hc_error_string;

extern const pluvex_hc_error_string pluvexHCErrorStrings[6];

} // extern "C"

static_assert(sizeof(pluvex_file_rating_request) == 84, "rating request");
static_assert(offsetof(pluvex_file_rating_request, sha1) == 48, "rating request");
static_assert(offsetof(pluvex_file_rating_request, md5) == 68, "rating request");
