/*
 * Serves file type lookups. The cache is searched under cacheLock. On a miss or a stale entry, the
 * registered helper computes the type outside the lock, and the result is stored only when the
 * caller asks for it.
 */
#include "kzinv_filetype_cache.h"
#include <cinttypes>

int FileTypeCache::Query(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    if (!active.load())
        return KZINV_STATUS_INACTIVE;
    if (!out || !in)
        return KZINV_STATUS_INVALID_PARAMETER;
    int r = QueryLRUCache(in, out);
    KZINV_LOG_DBG("FileTypeCache::Query [%s] result=%d", in->path ? in->path : "", r);
    if (r == LOOKUP_HIT) {
        out->cacheExistence = 1;
        return KZINV_STATUS_OK;
    }
    // Any lookup result other than hit, miss or out of date returns 0 without calling the helper.
    if (r != LOOKUP_MISS && r != LOOKUP_OUT_OF_DATE)
        return KZINV_STATUS_OK;

    out->cacheExistence = 0;
    kzinv_meta_query_fn helper = metaQueryCallback.load();
    // With no helper registered, the query fails with KZINV_STATUS_INVALID_CALLBACK.
    // HelpFuncCalled still counts the attempt, as it does for a helper that fails.
    int c = helper ? helper(in, out, userData) : static_cast<int>(KZINV_STATUS_INVALID_CALLBACK);
    KZINV_LOG_DBG("Get file type result [%d]. Keep in cache [%d]", c,
                  (in->invOperation & METAINV_OP_STORE_IN_CACHE) ? 1 : 0);
    KZINV_atomic_increment_64(&metrics.HelpFuncCalled);
    if (c != 0)
        return c;
    out->cacheExistence = 1;
    if (in->invOperation & METAINV_OP_STORE_IN_CACHE)
        return UpdateCache(in, out);
    return KZINV_STATUS_OK;
}

int FileTypeCache::QueryLRUCache(metadata_input_s *in, metadata_output_s *out)
{
    KZINV_ScopeLock guard(&cacheLock);
    KeyMap::iterator entry;
    int r = FindEntry(*in, entry);
    if (r != LOOKUP_FOUND)
        return r;
    FileTypeCacheNode *node = *entry->second;
    KZINV_atomic_increment_64(&metrics.Hit);
    KZINV_LOG_DBG("Cache query: cache hits, %s", node->path.c_str());
    node->GetDataFromCacheNode(*out);
    // Updates the entry's place in the recency order with LRU_UPDATE while the lock is still held.
    LRUCacheNodeUpdate(entry->first, node, LRU_UPDATE);
    return LOOKUP_HIT;
}

void FileTypeCache::LRUCacheNodeWipe() { WipeOldest(&metrics.WipeOuts); }

int FileTypeCache::GetMetrics(FileTypeCacheMetrics_s &m) const
{
    // Starts from a zeroed struct before ReadMetrics fills it.
    m = FileTypeCacheMetrics_s();
    ReadMetrics(m);
    return KZINV_STATUS_OK;
}

void FileTypeCache::DumpMetrics() const
{
    FileTypeCacheMetrics_s m;
    GetMetrics(m);
    KZINV_LOG_DBG("File type cache Metrics: Hit=%jd, Miss=%jd, Out-of-date=%jd, WipeOuts=%jd, "
                  "numOfHelpFuncCalled=%jd",
                  static_cast<intmax_t>(m.Hit), static_cast<intmax_t>(m.Miss), static_cast<intmax_t>(m.OutOfDate),
                  static_cast<intmax_t>(m.WipeOuts), static_cast<intmax_t>(m.HelpFuncCalled));
}
