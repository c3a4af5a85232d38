// The scan cache: remembers scan outcomes per file version and policy so that a repeated
// request for an unchanged file can be answered without scanning it again.
//
// Four caches, one per cache type, each bounded in entries and evicted by GreedyDual
// (priority H = L + cost; L rises to the priority of each evicted entry). What may be
// cached, and for how long, comes from the per-VM configurations and the cache policies
// (scancache_policy.h). Statistics of every cache live in the states file.
#pragma once
#include <cstddef>
#include <cstdint>

// Cache selector. Type 1 has its own VM configurations but stores its entries in the
// cache of type 0. Values above 3 are refused by every operation.
typedef uint32_t scancache_type_t;
enum {
    SCANCACHE_TYPE_AM = 0,
    SCANCACHE_TYPE_AM_S = 1,
    SCANCACHE_TYPE_AM_RT = 2,
    SCANCACHE_TYPE_IM = 3,
    SCANCACHE_TYPE_COUNT = 4,
};

// Statistics of one cache, one 36-byte block of the states file.
struct scancache_stats {
    uint32_t max;       // capacity in entries
    uint32_t size;      // entries held
    uint32_t add;       // insertions attempted
    uint32_t expire;    // entries dropped as expired on lookup
    uint32_t evict;     // entries evicted for room
    uint32_t collision; // insertions refused as duplicates
    uint32_t query;     // lookups
    uint32_t hit;
    uint32_t miss;
};
static_assert(sizeof(scancache_stats) == 36, "scancache_stats is a 36-byte block of the states file");
static_assert(offsetof(scancache_stats, collision) == 20 && offsetof(scancache_stats, miss) == 32,
              "scancache_stats field order");

// Capacities in entries; 0 means the default of 100000.
struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
};

struct scancache_time_s {
    uint32_t sec;
    uint32_t usec;
};

// A file's attributes as 64-bit fields. The cache keys on the change time, the
// modification time, the size and the file system's update sequence number (USN).
typedef struct _qaxd_file_attr_basic {
    uint64_t file_id;
    uint64_t device;
    uint64_t create_time;
    uint64_t change_time;
    uint64_t modify_time;
    uint64_t access_time;
    uint64_t size;
    uint64_t usn;
} qaxd_file_attr_basic_t;
static_assert(offsetof(_qaxd_file_attr_basic, change_time) == 24 && offsetof(_qaxd_file_attr_basic, size) == 48 &&
                  offsetof(_qaxd_file_attr_basic, usn) == 56,
              "_qaxd_file_attr_basic layout");

#define SCANCACHE_DEFAULT_CAPACITY 100000u

extern "C" {

// Offers one outcome for caching. The cache takes ownership of blob (malloc'ed) in every
// case: it is stored with the entry or freed.
void scancache_add(const char *uuid, scancache_type_t type, const char *name, uint32_t cost,
                   const _qaxd_file_attr_basic *attr, const void *extra, uint32_t extra_len, void *blob,
                   uint32_t blob_len);

// Looks up an outcome. 1 on a hit: *blob_out receives a private copy of the stored blob
// (free it with free(); NULL when the stored blob is empty) and *len_out its length.
// 0 otherwise, with *blob_out NULL and *len_out 0. Either output may be NULL.
int scancache_get(const char *uuid, scancache_type_t type, const char *name, const _qaxd_file_attr_basic *attr,
                  const void *extra, uint32_t extra_len, void **blob_out, uint32_t *len_out);

// Removes every entry of a type's cache (type 1 flushes type 0's); flush_all does 0 to 3.
void scancache_flush(scancache_type_t type);
void scancache_flush_all(void);

// Resizes the IM, AM and AM-RT caches (0 = 100000 each).
void scancache_cfg(const scancache_config_s *config);

// Attaches a statistics block (in the states file) to the cache of a type 0 to 3 and sets
// its max; NULL detaches it, so the block's memory may then go away.
void scancache_cfgstats(scancache_type_t type, scancache_stats *stats);

// Wall-clock time: seconds in the low 32 bits, microseconds in the high 32 bits.
uint64_t scancache_stamp(void);
// Whole milliseconds from start to end (two stamps); 0 when end is before start.
uint32_t scancache_cost(uint64_t start, uint64_t end);

// "AM", "AM-S", "AM-RT", "IM"; "?" for other values.
const char *scancache_type_name(scancache_type_t type);

// Test seams. The clock gives "now" for stamps and expiry (NULL restores the real clock);
// the reset empties every cache and puts L, the sequence counter and the capacity back to
// their initial values, and detaches the statistics.
typedef scancache_time_s (*scancache_clock_fn)(void);
void internal_scancache_set_clock_for_test(scancache_clock_fn clock);
void internal_scancache_reset_for_test(void);

} // extern "C"
