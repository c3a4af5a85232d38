// Top-N scanned-files cache at 10,000 and 100,000 entries: AddCacheNode of new keys (each
// evicting one when full) and IsCacheExist of present keys, beside a plain LRU of a map and
// a list with the same key, lock and value, measured in the same run.
#include <benchmark/benchmark.h>

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qaxd_lrucache.h"

namespace {

// Keys are file names and values carry the name, size and open count.
typedef QAXDTopNScannedFilesCache<std::string, QAXDTopNScannedFilesValue> Cache;

// The list grows on demand and never shrinks, so after a larger case it is longer than n. Callers
// loop over their own n, not over names.size().
const std::vector<std::string> &Names(size_t n)
{
    static std::vector<std::string> names;
    while (names.size() < n)
        names.push_back("/var/data/dir" + std::to_string(names.size() % 997) + "/file" + std::to_string(names.size()) +
                        ".bin");
    return names;
}

QAXDTopNScannedFilesValue Value(const std::string &name)
{
    QAXDTopNScannedFilesValue v;
    v.fileName = name;
    v.size = 4096;
    v.openCount = 1;
    return v;
}

// The baseline: the textbook LRU.
class PlainLru {
public:
    explicit PlainLru(size_t capacity) : capacity_(capacity) {}
    // An existing key takes the new value and moves to the back (most recent). A new key is
    // appended, and the front is evicted only once the size passes capacity, so the list briefly
    // holds capacity + 1 entries.
    void Add(const std::string &key, const QAXDTopNScannedFilesValue &value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = value;
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        order_.emplace_back(key, value);
        index_[key] = std::prev(order_.end());
        if (order_.size() > capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }
    bool Exists(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end())
            return false;
        order_.splice(order_.end(), order_, it->second);
        return true;
    }

private:
    typedef std::list<std::pair<std::string, QAXDTopNScannedFilesValue>> List;
    size_t capacity_;
    std::mutex mutex_;
    List order_;
    // An ordered map, so each lookup costs about log2(n) string comparisons: around 17 at 100,000
    // entries.
    std::map<std::string, List::iterator> index_;
};

void BM_TopN_Add(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    // Twice n names: the fill uses the first n and the timed loop starts at n. In PlainLru, by the
    // time the index wraps to 0, the n adds of names n..2n-1 have evicted names 0..n-1, so every
    // timed add inserts a new key.
    const auto &names = Names(2 * n);
    Cache cache((unsigned)n, QAXD_LRU_CACHE_BY_COUNT);
    for (size_t i = 0; i < n; ++i)
        cache.AddCacheNode(names[i], Value(names[i]), QAXDTopNScannedFilesValue::Dump, nullptr, i);
    size_t i = n;
    for (auto _ : state) {
        const std::string &key = names[i];
        cache.AddCacheNode(key, Value(key), QAXDTopNScannedFilesValue::Dump, nullptr, i);
        if (++i == names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Plain_Add(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    const auto &names = Names(2 * n);
    PlainLru cache(n);
    for (size_t i = 0; i < n; ++i)
        cache.Add(names[i], Value(names[i]));
    size_t i = n;
    for (auto _ : state) {
        cache.Add(names[i], Value(names[i]));
        if (++i == names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TopN_Exists(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    // The list may be longer than n from an earlier Add case, but the loop wraps at n, so only
    // filled keys are looked up.
    const auto &names = Names(n);
    Cache cache((unsigned)n, QAXD_LRU_CACHE_BY_COUNT);
    for (size_t i = 0; i < n; ++i)
        cache.AddCacheNode(names[i], Value(names[i]), QAXDTopNScannedFilesValue::Dump, nullptr, i);
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += (size_t)cache.IsCacheExist(names[i]);
        if (++i == n)
            i = 0;
    }
    // Consumes hits so the lookups are not removed as unused.
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}

void BM_Plain_Exists(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    const auto &names = Names(n);
    PlainLru cache(n);
    for (size_t i = 0; i < n; ++i)
        cache.Add(names[i], Value(names[i]));
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += cache.Exists(names[i]);
        if (++i == n)
            i = 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Plain_Add)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TopN_Add)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Plain_Exists)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TopN_Exists)->Arg(10000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
