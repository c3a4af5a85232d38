/*
 * Adds profiling, metrics and a set of in-progress paths to the cache template, so that concurrent
 * queries for one file wait instead of each running the helper. Query counts itself in busyCount
 * and waits in CalHashSet while another thread computes the same path. It then looks the path up
 * under the cache lock. On a miss, partial hit or stale entry, it marks the path, calls the
 * registered helper without the cache lock, and stores the result if asked. Finally it unmarks the
 * path and wakes all waiters. Deinit makes the cache and set inactive, wakes waiters, waits for
 * busyCount to drain, then flushes.
 */
#include "kzinv_lru_cache.h"
#include <cinttypes>

LRUCache::LRUCache() : busyCount(0) { ZeroMetrics(); }

int LRUCache::InitLRUCache()
{
    KZINV_LOG_DBG("Init LRUCache successfully");
    // The set is activated before the cache, so a query that sees the cache active finds the set
    // accepting insertions.
    CalHashSet.SetActive(true);
    KZINV_ScopeLock guard(&cacheLock);
    active.store(true);
    return KZINV_STATUS_OK;
}

int LRUCache::DeinitLRUCache()
{
    {
        // After this, new queries return KZINV_STATUS_INACTIVE; queries already past that check
        // are waited for below.
        KZINV_ScopeLock guard(&cacheLock);
        active.store(false);
        ZeroMetrics();
    }
    // Deactivating empties the set and zeroes its count, so waiters' predicate turns false and new
    // waits return at once.
    CalHashSet.SetActive(false);
    // Waiters wake, find the path gone and the cache inactive.
    CalHashSet.SignalAll();

    // Each query holds busyCount for its whole run, so this lets running queries finish before the
    // flush, for at most 1 s.
    KZINV_WaitForThreads(&busyCount, "Deinit LRUCache");

    int rc = FlushCache();
    if (rc != KZINV_STATUS_OK) {
        KZINV_LOG_WARN("Deinit LRUCache flush cache failed: rc=%d", rc);
        return rc;
    }
    KZINV_LOG_DBG("Deinit LRUCache successfully");
    return KZINV_STATUS_OK;
}

int LRUCache::UpdateMetaData(metadata_input_s *in, metadata_output_s *out)
{
    // UpdateCache takes the cache lock itself, so the guard is taken only afterwards, to count the
    // outcome.
    int rc = UpdateCache(in, out);
    KZINV_ScopeLock guard(&cacheLock);
    KZINV_atomic_increment_64(rc == KZINV_STATUS_OK ? &metrics.UpdateMetaDataSuccess : &metrics.UpdateMetaDataFailure);
    return rc;
}

int LRUCache::UpdateCache(metadata_input_s *in, metadata_output_s *out)
{
    KZINV_Profiling profiling("LRUCache::UpdateCache");
    return LRUCacheT::UpdateCache(in, out);
}

int LRUCache::FlushCache()
{
    KZINV_Profiling profiling("LRUCache::FlushCache");
    LRUCacheT::FlushCache();
    return KZINV_STATUS_OK;
}

int LRUCache::ResetMetrics()
{
    // Counted in busyCount so that Deinit waits for it.
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    return LRUCacheT::ResetMetrics();
}

int LRUCache::GetMetrics(LRUCacheMetrics_s &m) const
{
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    ReadMetrics(m);
    return KZINV_STATUS_OK;
}

void LRUCache::DumpMetrics() const
{
    LRUCacheMetrics_s m;
    // Each counter is read atomically but without the cache lock, so the set is not one consistent
    // snapshot.
    GetMetrics(m);
    KZINV_LOG_DBG("Cache Metrics: Query=%jd, Miss=%jd, Hit=%jd, PartialHit=%jd, Out-of-date=%jd, WipeOuts=%jd, "
                  "numOfCacheUpdateMetaDataSuccess=%jd, numOfCacheUpdateMetaDataFailure=%jd, "
                  "numOfHelpFuncCalled=%jd, numOfWaitInHashCalculation=%jd",
                  static_cast<intmax_t>(m.Query), static_cast<intmax_t>(m.Miss), static_cast<intmax_t>(m.Hit),
                  static_cast<intmax_t>(m.PartialHit), static_cast<intmax_t>(m.OutOfDate),
                  static_cast<intmax_t>(m.WipeOuts), static_cast<intmax_t>(m.UpdateMetaDataSuccess),
                  static_cast<intmax_t>(m.UpdateMetaDataFailure), static_cast<intmax_t>(m.HelpFuncCalled),
                  static_cast<intmax_t>(m.WaitInHashCalculation));
}

void LRUCache::LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *node, LRU_OPERATION op)
{
    KZINV_Profiling profiling("LRUCache::LRUCacheNodeUpdate");
    LRUCacheT::LRUCacheNodeUpdate(key, node, op);
}

void LRUCache::LRUCacheNodeWipe()
{
    KZINV_Profiling profiling("LRUCache::LRUCacheNodeWipe");
    WipeOldest(&metrics.WipeOuts);
}

int LRUCache::InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *node)
{
    if (!node)
        return KZINV_STATUS_INVALID_PARAMETER;
    KZINV_ScopeLock guard(&cacheLock);
    // On a duplicate key the node is not taken. Otherwise the cache owns it. It enters at the
    // front, so eviction removes the oldest node: at capacity 4096, the insert makes 4097 and the
    // back node is deleted.
    if (Find(key.View()) != keyMap.end())
        return KZINV_STATUS_EXISTS;
    LRUCacheNodeUpdate(key, node, LRU_INSERT);
    LRUCacheNodeWipe();
    return KZINV_STATUS_OK;
}

int LRUCache::QueryLRUCache(metadata_input_s *in, metadata_output_s *out)
{
    KZINV_Profiling profiling("LRUCache::QueryLRUCache");
    KZINV_ScopeLock guard(&cacheLock);
    // Counted before the lookup; FindEntry adds Miss or OutOfDate itself.
    KZINV_atomic_increment_64(&metrics.Query);
    KeyMap::iterator entry;
    int r = FindEntry(*in, entry);
    if (r != LOOKUP_FOUND)
        return r;
    LRUCacheNode *node = *entry->second;
    node->GetDataFromCacheNode(*out);
    // Every requested flag must be present. For example, queryFlags 0b110 with resultFlags 0b010
    // gives 0b010, which differs from 0b110, so the result is a partial hit.
    if ((out->resultFlags & in->queryFlags) == in->queryFlags) {
        KZINV_atomic_increment_64(&metrics.Hit);
        KZINV_LOG_DBG("Cache query: cache hits, %s", node->path.c_str());
        r = LOOKUP_HIT;
    } else {
        KZINV_atomic_increment_64(&metrics.PartialHit);
        KZINV_LOG_DBG("Cache query: cache partial hits, %s", node->path.c_str());
        r = LOOKUP_PARTIAL_HIT;
    }
    // Both a hit and a partial hit move the node to the front.
    LRUCacheNodeUpdate(entry->first, node, LRU_UPDATE);
    return r;
}

int LRUCache::Query(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    KZINV_Profiling profiling("LRUCache::Query");
    KZINV_ScopeRefCnt busy(&busyCount, 32);
    if (!active.load())
        return KZINV_STATUS_INACTIVE;
    if (!out || !in)
        return KZINV_STATUS_INVALID_PARAMETER;
    // A null path is treated as the empty string for the set and for the logs.
    const char *path = in->path ? in->path : "";
    const bool cacheOnly = (in->invOperation & METAINV_OP_CACHE_ONLY) != 0;

    // A cache-only query never computes, so it does not wait for others either.
    if (!cacheOnly) {
        if (CalHashSet.WaitWhileCalculating(path))
            KZINV_atomic_increment_64(&metrics.WaitInHashCalculation);
        // Deinit may have run during the wait.
        if (!active.load()) {
            KZINV_LOG_WARN("[CalHashSet] File hash is skipped due to inactive state: %s", path);
            return KZINV_STATUS_INACTIVE;
        }
    }

    KZINV_LOG_DBG("Free to calculate file hash: %s", path);
    int r = QueryLRUCache(in, out);
    if (r == LOOKUP_HIT) {
        out->cacheExistence = 1;
        return KZINV_STATUS_OK;
    }
    if (r != LOOKUP_MISS && r != LOOKUP_PARTIAL_HIT && r != LOOKUP_OUT_OF_DATE)
        return KZINV_STATUS_OK;
    // A miss, partial hit or stale entry reports no usable cache entry; a cache-only query stops
    // here with OK.
    out->cacheExistence = 0;
    if (cacheOnly)
        return KZINV_STATUS_OK;
    if (!active.load()) {
        KZINV_LOG_WARN("File hash calculation is skipped due to inactive state: %s", path);
        return KZINV_STATUS_INACTIVE;
    }

    // A failed insertion (another thread computes it too) does not stop this one.
    bool inserted = CalHashSet.Insert(path);
    if (inserted)
        KZINV_LOG_DBG("[CalHashSet] Insert CalHashSet succeed: %s", path);
    else
        KZINV_LOG_DBG("[CalHashSet] Insert CalHashSet failed: %s", path);

    int result;
    {
        // The cache lock is not held here, so other paths are served while the helper runs.
        KZINV_Profiling callbackProfiling("LRUCache::MetaQueryCallback");
        KZINV_LOG_DBG("Calling query callback for file %s", path);
        kzinv_meta_query_fn helper = metaQueryCallback.load();
        // Without a registered helper the result is KZINV_STATUS_INVALID_CALLBACK, and the call is
        // still counted.
        result = helper ? helper(in, out, userData) : static_cast<int>(KZINV_STATUS_INVALID_CALLBACK);
        KZINV_atomic_increment_64(&metrics.HelpFuncCalled);
    }
    if (result == KZINV_STATUS_OK) {
        out->cacheExistence = 1;
        // The stored result is kept only on request, and the store's own status replaces the
        // helper's.
        if (in->invOperation & METAINV_OP_STORE_IN_CACHE)
            result = UpdateCache(in, out);
    }

    // Only the thread that inserted the path erases it, so a thread whose insert failed leaves the
    // other's mark alone.
    if (inserted) {
        if (CalHashSet.Erase(path))
            KZINV_LOG_DBG("[CalHashSet] Erase CalHashSet succeed: %s", path);
        else
            KZINV_LOG_DBG("[CalHashSet] Erase CalHashSet failed: %s", path);
    } else {
        KZINV_LOG_DBG("[CalHashSet] Erase CalHashSet skipped: %s", path);
    }
    // The broadcast happens in every case; woken waiters re-check the predicate and wait again if
    // the path is still marked.
    CalHashSet.SignalAll();
    KZINV_LOG_INFO_MSG("[CalHashSet] File hash calculation is done, broadcast signal: %s", path);
    return result;
}
