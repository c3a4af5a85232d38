/*
 * Starts and stops the engine and routes each query and metrics request to the two cache
 * singletons. Init reads the settings, sets up the hash cache and then the file type cache,
 * registers their helpers, and only then sets inited. Deinit clears inited before tearing the
 * caches down and waiting for callers to leave. Every public call except DumpMetrics counts itself
 * in busyCount for its whole run, and that count is what Deinit waits on.
 */
#include "kzinv_engine.h"
#include "kzinv_config.h"
#include "kzinv_filetype_cache.h"
#include "kzinv_lru_cache.h"
#include <cstring>

namespace {
LRUCache *hash_cache() { return KZINV_Singleton<LRUCache>::GetInstance(); }
FileTypeCache *file_type_cache() { return KZINV_Singleton<FileTypeCache>::GetInstance(); }
} // namespace

int KZINV_ENGINE::Init(metadata_query_fptrs_s *helpers)
{
    KZINV_ScopeLock guard(&engineLock);
    if (inited.load()) {
        KZINV_LOG_ERR("KZ Inventory Engine init failed: already been initialized");
        return KZINV_STATUS_INITED;
    }
    if (!helpers || !helpers->hashHelper || !helpers->fileTypeHelper) {
        KZINV_LOG_ERR("KZ Inventory Engine register query callback failed: invalid parameter");
        return KZINV_STATUS_INVALID_CALLBACK;
    }
    KZINV_LOG_INFO_MSG("KZ Inventory Engine is initializing, version=%s", KZINV_ENGINE_VERSION);

    KZINV_Config *config = KZINV_Singleton<KZINV_Config>::GetInstance();
    // A missing or unreadable settings file is not an error; the defaults stay in force.
    if (config->ReadConfig(KZINV_Config::ConfigFilePath) == KZINV_STATUS_OK)
        config->SetConfig();

    int rc = hash_cache()->InitLRUCache();
    if (rc != KZINV_STATUS_OK) {
        KZINV_LOG_ERR("KZ Inventory Engine init failed: cache init failed, rc=%d", rc);
        return rc;
    }
    rc = file_type_cache()->InitLRUCache();
    if (rc != KZINV_STATUS_OK) {
        // Undoes the hash cache so that a failed Init leaves neither cache set up.
        hash_cache()->DeinitLRUCache();
        KZINV_LOG_ERR("KZ Inventory Engine init failed: file type cache init failed, rc=%d", rc);
        return rc;
    }
    hash_cache()->RegisterMetaQueryCallback(helpers->hashHelper);
    file_type_cache()->RegisterMetaQueryCallback(helpers->fileTypeHelper);

    // busyCount is kept exact by every caller's scope counter: a caller still leaving
    // a previous run must not drive it below zero, so it is not reset here.
    inited.store(true);
    KZINV_LOG_INFO_MSG("KZ Inventory Engine init successfully");
    return KZINV_STATUS_OK;
}

int KZINV_ENGINE::Deinit()
{
    KZINV_ScopeLock guard(&engineLock);
    if (!inited.load()) {
        KZINV_LOG_ERR("KZ Inventory Engine deinit failed: Engine is not inited");
        return KZINV_STATUS_NOT_INITED;
    }
    // Cleared first, so queries that arrive from now on return KZINV_STATUS_NOT_INITED instead of
    // reaching the caches.
    inited.store(false);
    hash_cache()->DeinitLRUCache();
    file_type_cache()->DeinitLRUCache();

    // Waits about one second at most for counted callers, and returns whether or not they have
    // left.
    KZINV_WaitForThreads(&busyCount, "KZ Inventory Engine deinit");
    KZINV_LOG_WARN("KZ Inventory Engine deinit successfully");
    return KZINV_STATUS_OK;
}

int KZINV_ENGINE::Query(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    // Counted before the inited check, so a caller already past it is visible to Deinit's wait;
    // the count drops again on every return path.
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    KZINV_Profiling profiling("KZINV_ENGINE::Query");
    if (!IsInited())
        return KZINV_STATUS_NOT_INITED;
    if (!in || !out) {
        KZINV_LOG_ERR("Invalid parameter: metaIn=0x%08lx, metaOut=0x%08lx", reinterpret_cast<unsigned long>(in),
                      reinterpret_cast<unsigned long>(out));
        return KZINV_STATUS_INVALID_PARAMETER;
    }
    int result = KZINV_STATUS_OK;
    // The file type bit goes to the file type cache and any other bit to the hash cache. A query
    // may use both, and one with no bits returns 0 without touching either.
    if (in->queryFlags & METAINV_RESULT_FILE_TYPE) {
        result = file_type_cache()->Query(in, out, userData);
        if (result != KZINV_STATUS_OK)
            KZINV_LOG_ERR("Error query file type cache %d", result);
    }
    if (in->queryFlags & ~METAINV_RESULT_FILE_TYPE) {
        int h = hash_cache()->Query(in, out, userData);
        if (h != KZINV_STATUS_OK) {
            KZINV_LOG_ERR("Error query hash cache %d", h);
            // The first failure is the one reported: if both caches fail, the file type cache's
            // code is returned.
            if (result == KZINV_STATUS_OK)
                result = h;
        }
    }
    return result;
}

int KZINV_ENGINE::GetMetrics(kzinv_metrics_s *metrics, uint32_t size, uint32_t *copied)
{
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    KZINV_Profiling profiling("KZINV_ENGINE::GetMetrics");
    if (!IsInited())
        return KZINV_STATUS_NOT_INITED;
    // Only a zero size is rejected here; a null metrics pointer is caught after the counters are
    // gathered.
    if (size == 0) {
        KZINV_LOG_ERR("Invalid metrics data size = %d", size);
        return KZINV_STATUS_INVALID_PARAMETER;
    }
    LRUCacheMetrics_s h;
    int rc = hash_cache()->GetMetrics(h);
    if (rc != KZINV_STATUS_OK) {
        KZINV_LOG_ERR("Get cache metrics failed: rc=%d", rc);
        return rc;
    }
    FileTypeCacheMetrics_s f;
    rc = file_type_cache()->GetMetrics(f);
    if (rc != KZINV_STATUS_OK) {
        KZINV_LOG_ERR("Get file type cache metrics failed: rc=%d", rc);
        return rc;
    }
    kzinv_metrics_s m;
    // Zeroed so that fields not filled below read as 0, and engineVersion stays terminated even
    // when strncpy truncates it.
    memset(&m, 0, sizeof(m));
    strncpy(m.engineVersion, KZINV_ENGINE_VERSION, sizeof(m.engineVersion) - 1);
    m.numOfCacheQuery = h.Query;
    m.numOfCacheMiss = h.Miss;
    m.numOfCacheHit = h.Hit;
    m.numOfCachePartialHit = h.PartialHit;
    m.numOfCacheOutOfDate = h.OutOfDate;
    m.numOfCacheNodeWipeOut = h.WipeOuts;
    m.numOfFileTypeCacheHit = f.Hit;
    m.numOfFileTypeCacheMiss = f.Miss;
    m.numOfFileTypeCacheOutOfDate = f.OutOfDate;
    m.numOfFileTypeCacheNodeWipeOut = f.WipeOuts;
    m.numOfFileTypeHelpFuncCalled = f.HelpFuncCalled;
    m.numOfCacheUpdateMetaDataSuccess = h.UpdateMetaDataSuccess;
    m.numOfCacheUpdateMetaDataFailure = h.UpdateMetaDataFailure;
    m.numOfHelpFuncCalled = h.HelpFuncCalled;
    m.numOfWaitInHashCalculation = h.WaitInHashCalculation;

    if (!metrics) {
        KZINV_LOG_ERR("Memory copy metrics operation failed");
        return KZINV_STATUS_FAILED;
    }
    // Copies at most the struct size, so a caller with a smaller struct gets its prefix: a size of
    // 16 copies the first 16 bytes.
    uint32_t n = size < sizeof(m) ? size : static_cast<uint32_t>(sizeof(m));
    memcpy(metrics, &m, n);
    if (copied)
        *copied = n;
    return KZINV_STATUS_OK;
}

int KZINV_ENGINE::ResetMetrics()
{
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    if (!IsInited())
        return KZINV_STATUS_NOT_INITED;
    hash_cache()->ResetMetrics();
    file_type_cache()->ResetMetrics();
    return KZINV_STATUS_OK;
}

// Takes no busy count and does not check inited.
void KZINV_ENGINE::DumpMetrics()
{
    hash_cache()->DumpMetrics();
    file_type_cache()->DumpMetrics();
}

int KZINV_ENGINE::GetStatus()
{
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    // Reports the state as a status code, where KZINV_STATUS_INITED means the engine is running.
    return IsInited() ? KZINV_STATUS_INITED : KZINV_STATUS_NOT_INITED;
}
