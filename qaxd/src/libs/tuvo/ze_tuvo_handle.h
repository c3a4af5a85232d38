// ZE_TUVO_HANDLE: the cloud-query handle every scan-engine instance receives (engine
// configuration ID 0xff000010). The engine's cloud queries go through its hooks, on the
// engine's scanning threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZE_TUVO_HANDLE_DEFINED
#define ZE_TUVO_HANDLE_DEFINED

#define ZE_CONFIG_TUVO_HANDLE 0xff000010u
#define ZE_TUVO_HANDLE_SIZE 48

// Queries the checksum `crc` (crc_size bytes of kind crc_kind); the answer and its bucket
// are released through the free hook.
typedef int (*ZETuvoQueryFunc)(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
                               uint32_t *result_size, uint32_t flags, void **bucket);
typedef int (*ZETuvoFreeFunc)(void *engine, void *bucket);
typedef int (*ZETuvoLCrcEnumFunc)(void *engine, uint8_t **crc, uint32_t *crc_size);
typedef int (*ZETuvoVInfEnumFunc)(void *engine, uint32_t index, uint8_t **info, uint32_t *info_size);

typedef struct ZE_TUVO_HANDLE {
    uint64_t size;     // ZE_TUVO_HANDLE_SIZE
    uint64_t reserved; // 0
    ZETuvoQueryFunc query;
    ZETuvoFreeFunc free_bucket;
    ZETuvoLCrcEnumFunc lcrc_enum;
    ZETuvoVInfEnumFunc vinf_enum;
} ZE_TUVO_HANDLE;

#endif // ZE_TUVO_HANDLE_DEFINED

#ifdef __cplusplus
}
static_assert(sizeof(ZE_TUVO_HANDLE) == ZE_TUVO_HANDLE_SIZE, "the engine reads six words");
static_assert(offsetof(ZE_TUVO_HANDLE, query) == 16, "query hook after the two words");
static_assert(offsetof(ZE_TUVO_HANDLE, vinf_enum) == 40, "virus information hook last");
#endif
