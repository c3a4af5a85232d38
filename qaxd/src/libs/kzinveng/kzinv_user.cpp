// The exported C functions: each reaches the engine or a cache through its singleton.
#include "kzinv_engine.h"
#include "kzinv_filetype_cache.h"
#include "kzinv_lru_cache.h"

// Gives each function below default visibility, so it is exported from the shared object under its
// C name.
#define KZINV_EXPORT __attribute__((visibility("default")))

namespace {
// Each call fetches the process-wide instance anew. No pointer is cached in this file.
KZINV_ENGINE *engine() { return KZINV_Singleton<KZINV_ENGINE>::GetInstance(); }
LRUCache *hash_cache() { return KZINV_Singleton<LRUCache>::GetInstance(); }
FileTypeCache *file_type_cache() { return KZINV_Singleton<FileTypeCache>::GetInstance(); }
} // namespace

extern "C" {

KZINV_EXPORT int kzinv_init(metadata_query_fptrs_s *helpers) { return engine()->Init(helpers); }

KZINV_EXPORT int kzinv_deinit(void) { return engine()->Deinit(); }

KZINV_EXPORT int kzinv_get_status(void) { return engine()->GetStatus(); }

KZINV_EXPORT int kzinv_query(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    return engine()->Query(in, out, userData);
}

KZINV_EXPORT int kzinv_get_metrics(kzinv_metrics_s *metrics, uint32_t size, uint32_t *copied)
{
    return engine()->GetMetrics(metrics, size, copied);
}

KZINV_EXPORT void kzinv_dump_metrics(void) { engine()->DumpMetrics(); }

KZINV_EXPORT int kzinv_reset_metrics(void) { return engine()->ResetMetrics(); }

// Returns the selected cache's own FlushCache code. A selector other than the two known ones
// changes nothing.
KZINV_EXPORT int kzinv_flush_cache(int cache)
{
    if (cache == KZINV_CACHE_HASH)
        return hash_cache()->FlushCache();
    if (cache == KZINV_CACHE_FILE_TYPE)
        return file_type_cache()->FlushCache();
    return KZINV_STATUS_INVALID_PARAMETER;
}

// Returns KZINV_STATUS_OK for either known cache, whatever SetCapacity does with the value.
KZINV_EXPORT int kzinv_set_cache_capacity(int cache, uint32_t capacity)
{
    if (cache == KZINV_CACHE_HASH)
        hash_cache()->SetCapacity(capacity);
    else if (cache == KZINV_CACHE_FILE_TYPE)
        file_type_cache()->SetCapacity(capacity);
    else
        return KZINV_STATUS_INVALID_PARAMETER;
    return KZINV_STATUS_OK;
}

// The store's own code: a store that failed is not reported as done.
KZINV_EXPORT int kzinv_update_metadata(metadata_input_s *in, metadata_output_s *out)
{
    // Passes on the hash cache's own code unchanged. The file type cache is not touched.
    return hash_cache()->UpdateMetaData(in, out);
}

KZINV_EXPORT void kzinv_dump_cache(void)
{
    KZINV_LOG_DBG(">>> DumpCache");
    hash_cache()->DumpCache();
    file_type_cache()->DumpCache();
}

KZINV_EXPORT int kzinv_register_log_cb(kzinv_log_cb callback)
{
    // A NULL callback is rejected here and never reaches the logger.
    if (!callback)
        return KZINV_STATUS_INVALID_PARAMETER;
    return KZINV_LOGGER::GetInstance()->RegisterLogCallback(callback);
}

KZINV_EXPORT int kzinv_profiling_set_enable(bool enable)
{
    // The flag is a single atomic, so it can be switched while queries run on other threads.
    KZINV_Profiling::EnableProfiling.store(enable);
    return KZINV_STATUS_OK;
}

KZINV_EXPORT int kzinv_profiling_get_enable(bool *enable)
{
    // A NULL pointer is accepted: nothing is written, and the result is still KZINV_STATUS_OK.
    if (enable)
        *enable = KZINV_Profiling::EnableProfiling.load();
    return KZINV_STATUS_OK;
}

// These four take no action: each returns KZINV_STATUS_DB_NOT_SUPPORTED.
KZINV_EXPORT int kzinv_db_init(void) { return KZINV_STATUS_DB_NOT_SUPPORTED; }
KZINV_EXPORT int kzinv_db_set_enable(bool) { return KZINV_STATUS_DB_NOT_SUPPORTED; }
KZINV_EXPORT int kzinv_db_get_enable(bool *) { return KZINV_STATUS_DB_NOT_SUPPORTED; }
KZINV_EXPORT int kzinv_db_get_status(void) { return KZINV_STATUS_DB_NOT_SUPPORTED; }
}
