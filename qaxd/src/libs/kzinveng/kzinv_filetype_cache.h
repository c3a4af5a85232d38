// The file type cache: each file's type and subtype, computed by the file type helper.
#pragma once
#include "kzinv_lru_cache_t.h"

typedef struct FileTypeCacheMetrics_s {
    int64_t Hit;
    int64_t Miss;
    int64_t OutOfDate;
    int64_t WipeOuts;
    int64_t HelpFuncCalled;
} FileTypeCacheMetrics_s;
static_assert(sizeof(FileTypeCacheMetrics_s) == 5 * sizeof(long), "counters are 64-bit words");

class FileTypeCache : public LRUCacheT<LRUCacheKey, FileTypeCacheNode, FileTypeCacheMetrics_s> {
public:
    FileTypeCache() = default;
    explicit FileTypeCache(unsigned capacity) { SetCapacity(capacity); }

    int Query(metadata_input_s *in, metadata_output_s *out, void *userData) override;
    int GetMetrics(FileTypeCacheMetrics_s &m) const override;
    void DumpMetrics() const override;
    // 1 miss, 2 hit, 4 out of date.
    int QueryLRUCache(metadata_input_s *in, metadata_output_s *out) override;
    void LRUCacheNodeWipe() override;
};
