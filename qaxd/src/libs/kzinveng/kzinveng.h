// The inventory engine's exported interface: metadata queries answered from two caches,
// with missing results computed by the host's two helpers.
#pragma once
#include "kzinv_log.h"
#include "kzinv_status.h"
#include "metainv_query.h"
#include <cstddef>
#include <cstdint>

#define KZINV_ENGINE_VERSION "1.1.1035"

// Cache selectors of kzinv_flush_cache and kzinv_set_cache_capacity.
enum { KZINV_CACHE_HASH = 0, KZINV_CACHE_FILE_TYPE = 1 };

// Has the same shape as kzinv_query, so a helper receives the caller's query records and userData.
typedef int (*kzinv_helper_fn)(metadata_input_s *in, metadata_output_s *out, void *userData);

// Given to kzinv_init: both helpers are required.
typedef struct metadata_query_fptrs_s {
    // Called to compute a hash result that is missing from the hash cache.
    kzinv_helper_fn hashHelper;
    kzinv_helper_fn fileTypeHelper;
} metadata_query_fptrs_s;

// The layout is fixed by the assertions below: a 32-byte version text followed by twenty 64-bit
// counters.
typedef struct kzinv_metrics_s {
    char engineVersion[32];
    int64_t numOfCacheQuery;
    int64_t numOfCacheMiss;
    int64_t numOfCacheHit;
    int64_t numOfCachePartialHit;
    int64_t numOfCacheOutOfDate;
    int64_t numOfCacheNodeWipeOut;
    int64_t numOfFileTypeCacheHit;
    int64_t numOfFileTypeCacheMiss;
    int64_t numOfFileTypeCacheOutOfDate;
    int64_t numOfFileTypeCacheNodeWipeOut;
    int64_t numOfFileTypeHelpFuncCalled;
    int64_t numOfCacheUpdateMetaDataSuccess;
    int64_t numOfCacheUpdateMetaDataFailure;
    // Keeps the last two counters at offsets 176 and 184, so adding counters here would move them.
    int64_t reserved[5];
    int64_t numOfHelpFuncCalled;
    int64_t numOfWaitInHashCalculation;
} kzinv_metrics_s;
// Worked out: 32 bytes of text plus 20 counters of 8 bytes is 32 + 160 = 192.
static_assert(sizeof(kzinv_metrics_s) == 192, "metrics record is 192 bytes");
static_assert(offsetof(kzinv_metrics_s, numOfCacheQuery) == 32, "metrics record layout");
// The six hash cache counters fill bytes 32 to 79, so the first file type counter starts at 32 + 6
// * 8 = 80.
static_assert(offsetof(kzinv_metrics_s, numOfFileTypeCacheHit) == 80, "metrics record layout");
static_assert(offsetof(kzinv_metrics_s, numOfCacheUpdateMetaDataSuccess) == 120, "metrics record layout");
// Thirteen counters lie before this field, so it starts at 32 + 13 * 8 = 136. The five reserved
// slots then reach 176.
static_assert(offsetof(kzinv_metrics_s, reserved) == 136, "metrics record layout");
static_assert(offsetof(kzinv_metrics_s, numOfHelpFuncCalled) == 176, "metrics record layout");
static_assert(offsetof(kzinv_metrics_s, numOfWaitInHashCalculation) == 184, "metrics record layout");

extern "C" {
int kzinv_init(metadata_query_fptrs_s *helpers);
int kzinv_deinit(void);
int kzinv_get_status(void);
int kzinv_query(metadata_input_s *in, metadata_output_s *out, void *userData);
int kzinv_get_metrics(kzinv_metrics_s *metrics, uint32_t size, uint32_t *copied);
void kzinv_dump_metrics(void);
int kzinv_reset_metrics(void);
// The cache argument is one of the KZINV_CACHE_* selectors, and any other value gives
// KZINV_STATUS_INVALID_PARAMETER.
int kzinv_flush_cache(int cache);
int kzinv_set_cache_capacity(int cache, uint32_t capacity);
int kzinv_update_metadata(metadata_input_s *in, metadata_output_s *out);
void kzinv_dump_cache(void);
int kzinv_register_log_cb(kzinv_log_cb callback);
// Profiling state is one process-wide atomic flag. It is shared by every caller and is not tied to
// kzinv_init.
int kzinv_profiling_set_enable(bool enable);
int kzinv_profiling_get_enable(bool *enable);
// The engine keeps no database: each answers KZINV_STATUS_DB_NOT_SUPPORTED.
int kzinv_db_init(void);
int kzinv_db_set_enable(bool enable);
int kzinv_db_get_enable(bool *enable);
int kzinv_db_get_status(void);
}
