// The real-time scan cache at 10,000 entries from 1 to 32 threads: lookups that hit, and
// a lookup that misses followed by the add (which evicts), each beside a plain LRU (a
// hash map and a list under one mutex, same key) measured in the same run; and the whole
// real-time decision for a cache hit (a file event with a type-1 result into the service's
// receive operation) beside the plain LRU's lookup. The ratio of the rates is the figure.
#include <benchmark/benchmark.h>

#include <list>
#include <mutex>
#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "amscan_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_records.h"

namespace {

const int kEntries = 10000;
const int kKeys = 1 << 17;

struct KeyHash {
    size_t operator()(const AMScanCacheKey &k) const
    {
        return std::hash<std::string>()(k.path) ^ (k.size * 0x9e3779b97f4a7c15ull) ^ (k.mtime << 1) ^ k.ctime;
    }
};
struct KeyEq {
    bool operator()(const AMScanCacheKey &a, const AMScanCacheKey &b) const
    {
        return a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime && a.path == b.path;
    }
};

// The baseline: the textbook LRU.
class PlainLru {
public:
    bool Lookup(const AMScanCacheKey &key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        m_list.splice(m_list.end(), m_list, it->second);
        return true;
    }
    void Add(const AMScanCacheKey &key, const std::string &value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            it->second->second = value;
            m_list.splice(m_list.end(), m_list, it->second);
            return;
        }
        m_list.emplace_back(key, value);
        m_index.emplace(key, std::prev(m_list.end()));
        if (m_index.size() > kEntries) {
            m_index.erase(m_list.front().first);
            m_list.pop_front();
        }
    }

private:
    std::mutex m_mutex;
    std::list<std::pair<AMScanCacheKey, std::string>> m_list;
    std::unordered_map<AMScanCacheKey, std::list<std::pair<AMScanCacheKey, std::string>>::iterator, KeyHash, KeyEq>
        m_index;
};

const std::vector<AMScanCacheKey> &Keys()
{
    static std::vector<AMScanCacheKey> keys = [] {
        std::vector<AMScanCacheKey> k(kKeys);
        for (int i = 0; i < kKeys; i++) {
            std::string path = "/home/user" + std::to_string(i % 97) + "/project/src/file" + std::to_string(i) + ".c";
            k[i].GenerateCacheKey(path.c_str(), 1000 + (i % 4096), 1700000000000000000ull + i * 7, 1700000000ull + i);
        }
        return k;
    }();
    return keys;
}

PlainLru &Plain()
{
    static PlainLru plain;
    return plain;
}

void Fill()
{
    static bool done = [] {
        const auto &keys = Keys();
        for (int i = 0; i < kEntries; i++) {
            AmscanCore::AMScanCacheMap.AddCacheNode(keys[i], keys[i].path, AMScanCacheKey::DumpAMScanCacheNode, nullptr,
                                                    0);
            Plain().Add(keys[i], keys[i].path);
        }
        return true;
    }();
    (void)done;
}

// Hits: the first kEntries keys stay cached (the miss cases below add other keys, so each
// hit case fills again first).
template <bool kPlain>
void BM_Hit(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Fill();
    const auto &keys = Keys();
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        const AMScanCacheKey &k = keys[i++ % kEntries];
        bool hit = kPlain ? Plain().Lookup(k) : AmscanCore::AMScanCacheMap.IsCacheExist(k) != 0;
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}

// A miss, then the add after the (allowed) scan, which evicts the oldest entry.
template <bool kPlain>
void BM_MissAdd(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Fill();
    const auto &keys = Keys();
    int i = kEntries + state.thread_index() * (kKeys / 64);
    for (auto _ : state) {
        const AMScanCacheKey &k = keys[kEntries + (i++ % (kKeys - kEntries))];
        if (kPlain) {
            if (!Plain().Lookup(k))
                Plain().Add(k, k.path);
        } else if (!AmscanCore::AMScanCacheMap.IsCacheExist(k)) {
            AmscanCore::AMScanCacheMap.AddCacheNode(k, k.path, AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The receive operation answering a real-time open event from the cache.
void BM_RealtimeDecisionHit(benchmark::State &state)
{
    static AmscanCore core;
    if (state.thread_index() == 0)
        Fill();
    const auto &keys = Keys();
    // One event per cached file this thread visits, built once.
    std::vector<qaxd_event_t *> events;
    for (int j = 0; j < 64; j++) {
        const AMScanCacheKey &k = keys[(state.thread_index() * 997 + j * 131) % kEntries];
        qaxd_file_common_t *fc = QAXDFileCommonAlloc();
        qaxd_scan_request *r = fc->scan_request;
        r->profile_type = QAXD_SCAN_PROFILE_REALTIME;
        r->target = strdup(k.path.c_str());
        r->target_size = k.size;
        r->mtime_ns = k.mtime;
        r->ctime_ns = k.ctime;
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->type = AMSCAN_EV_RT_OPEN;
        ev->payload = fc;
        ev->payload_destructor = QAXDFileCommonFree;
        EventDispatchResult *res = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
        ev->result = res;
        ev->result_size = sizeof(*res);
        ev->result_destructor = EventDispatchResultFree;
        events.push_back(ev);
    }
    size_t i = 0;
    for (auto _ : state) {
        qaxd_event_t *ev = events[i++ % events.size()];
        core.RecvEvent(ev, nullptr, nullptr);
        benchmark::DoNotOptimize(static_cast<EventDispatchResult *>(ev->result)->action);
    }
    for (size_t j = 0; j < events.size(); j++) {
        if (j < i && static_cast<EventDispatchResult *>(events[j]->result)->action != QAXD_DISPATCH_ACTION_ALLOW)
            state.SkipWithError("not answered from the cache");
        qaxd_event_release(events[j]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AmscanCacheHit(benchmark::State &s) { BM_Hit<false>(s); }
void BM_PlainLruHit(benchmark::State &s) { BM_Hit<true>(s); }
void BM_AmscanCacheMissAdd(benchmark::State &s) { BM_MissAdd<false>(s); }
void BM_PlainLruMissAdd(benchmark::State &s) { BM_MissAdd<true>(s); }

#define THREADS ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->Threads(32)->UseRealTime()
BENCHMARK(BM_AmscanCacheHit) THREADS;
BENCHMARK(BM_PlainLruHit) THREADS;
BENCHMARK(BM_RealtimeDecisionHit) THREADS;
BENCHMARK(BM_AmscanCacheMissAdd) THREADS;
BENCHMARK(BM_PlainLruMissAdd) THREADS;

} // namespace

BENCHMARK_MAIN();
