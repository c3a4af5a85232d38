// The engine object behind the exported functions: start, stop and the query path.
#pragma once
#include "kzinv_lock.h"
#include "kzinveng.h"
#include <atomic>

class KZINV_ENGINE {
public:
    KZINV_ENGINE() : inited(false), busyCount(0) {}
    virtual ~KZINV_ENGINE() = default;
    KZINV_ENGINE(const KZINV_ENGINE &) = delete;
    KZINV_ENGINE &operator=(const KZINV_ENGINE &) = delete;

    int Init(metadata_query_fptrs_s *helpers);
    int Deinit();
    int Query(metadata_input_s *in, metadata_output_s *out, void *userData);
    int GetMetrics(kzinv_metrics_s *metrics, uint32_t size, uint32_t *copied);
    int ResetMetrics();
    void DumpMetrics();
    int GetStatus();

private:
    bool IsInited() const { return inited.load(); }

    // Serialises Init and Deinit, which test and change inited under it; queries read
    // the flag atomically, so the query path takes no engine-wide lock.
    KZINV_PThread_Lock engineLock;
    std::atomic<bool> inited;
    int busyCount;
};
