/* De-duplication cache of kept suspicious objects: asked before a copy of a suspicious
 * file is kept, it says whether the same object was kept recently. */
#ifndef VORNCACHE_H
#define VORNCACHE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of query_copy_file. */
#define VORN_CACHE_HIT 0x20000002u         /* kept within the time-to-live: do not copy */
#define VORN_CACHE_TTL_EXPIRED 0x20000003u /* kept before; report the copy (name) again */
#define VORN_CACHE_MISS 0xE0000001u        /* not kept: make a new copy under the name */
#define VORN_CACHE_ERR_PARAM 0xE0000002u   /* a missing argument or a short name buffer */
#define VORN_CACHE_ERR_IO 0xE0000003u      /* the folder's index could not be read or written */

/* Asks whether the object (file SHA-1 and path SHA-1, 20 bytes each) was kept in
 * `directory`. On VORN_CACHE_TTL_EXPIRED and VORN_CACHE_MISS the copy's name (1 to 63 of
 * A-Z a-z 0-9 . _ -) is written to `name`, whose size *name_len gives (64); *name_len
 * then holds the name's length. A miss or an expiry records the query time. */
uint32_t query_copy_file(const char *directory, const unsigned char *file_sha1, const unsigned char *path_sha1,
                         int64_t detection_level, const char *detection_name, uint64_t ttl_seconds, uint64_t *name_len,
                         char *name);

/* Test seam: the clock the cache judges time-to-live by (NULL: the wall clock). */
void vorncache_set_clock(time_t (*now)(void));

#ifdef __cplusplus
}
#endif

#endif
