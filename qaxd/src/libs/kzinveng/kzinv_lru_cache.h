// The hash metadata cache. Many threads asking for one file at once cost one
// computation: the others wait for it and take the stored result.
#pragma once
#include "kzinv_lru_cache_t.h"
#include "kzinv_set.h"

typedef struct LRUCacheMetrics_s {
    int64_t Query;
    int64_t Miss;
    int64_t Hit;
    int64_t PartialHit;
    int64_t OutOfDate;
    int64_t WipeOuts;
    int64_t UpdateMetaDataSuccess;
    int64_t UpdateMetaDataFailure;
    int64_t HelpFuncCalled;
    int64_t WaitInHashCalculation;
} LRUCacheMetrics_s;
static_assert(sizeof(LRUCacheMetrics_s) == 10 * sizeof(long), "counters are 64-bit words");

class LRUCache : public LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s> {
public:
    LRUCache();
    virtual ~LRUCache() = default;

    int InitLRUCache() override;
    int DeinitLRUCache() override;
    int UpdateMetaData(metadata_input_s *in, metadata_output_s *out) override;
    int UpdateCache(metadata_input_s *in, metadata_output_s *out) override;
    int FlushCache() override;
    int ResetMetrics() override;
    int Query(metadata_input_s *in, metadata_output_s *out, void *userData) override;
    int GetMetrics(LRUCacheMetrics_s &m) const override;
    void DumpMetrics() const override;
    void LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *node, LRU_OPERATION op) override;
    // 1 miss, 2 hit, 3 partial hit, 4 out of date.
    int QueryLRUCache(metadata_input_s *in, metadata_output_s *out) override;
    void LRUCacheNodeWipe() override;

    // 0, 3 without a node, 201 when the key has one already (the caller keeps its node).
    int InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *node);

private:
    KZINV_Set CalHashSet;
    mutable int busyCount;
};
