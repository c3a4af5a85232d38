// qaxd_qtn_full_t: payload of the quarantine-full notice that scan control sends to the
// command bridge (80 bytes, zeroed at allocation, freed with free).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "qaxd_vmid.h"

#define QAXD_QTN_FULL_ALL_GUESTS 0 // the all-guests limit (the only kind sent)

typedef struct qaxd_qtn_full_t {
    KzAm_VmId uuid;     // VM whose quarantine did not fit, at most 47 characters
    uint32_t kind;      // QAXD_QTN_FULL_*
    uint32_t reserved;  // padding, 0
    uint64_t usage_kb;  // usage of all guests, kilobytes (the cached value compared)
    uint64_t limit_mb;  // all-guests limit, MB
    uint64_t file_size; // size of the file that did not fit, bytes
} qaxd_qtn_full_t;

#ifdef __cplusplus
static_assert(sizeof(qaxd_qtn_full_t) == 80, "quarantine-full notice is 80 bytes");
static_assert(offsetof(qaxd_qtn_full_t, kind) == 48, "kind after the identifier");
static_assert(offsetof(qaxd_qtn_full_t, usage_kb) == 56, "usage at 56");
static_assert(offsetof(qaxd_qtn_full_t, limit_mb) == 64, "limit at 64");
static_assert(offsetof(qaxd_qtn_full_t, file_size) == 72, "file size at 72");
#endif
