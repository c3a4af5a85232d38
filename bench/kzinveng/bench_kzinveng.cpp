// Inventory engine queries per second at 1 to 32 threads, on a warm cache (hits) and on a
// working set twice the capacity (misses, a helper that answers at once, evictions),
// beside a plain std::unordered_map under one std::mutex with the same key (path, size,
// time) and the same copy-out, measured in the same run. The ratio per thread count is
// printed at the end.
#include "kzinveng.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Sets the plain map's size limit and the warm working set. The larger set is twice this.
const unsigned kCapacity = 4096;
// The three digests that every query asks for and that InstantHelper reports.
const uint32_t kWanted = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5;

// Spreads paths over 97 directories, each unique by its index. For example, i = 100 gives
// "/srv/data/dir3/file100.bin".
std::vector<std::string> MakePaths(size_t n)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; i++)
        paths.push_back("/srv/data/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".bin");
    return paths;
}

const std::vector<std::string> &Paths()
{
    static std::vector<std::string> paths = MakePaths(2 * kCapacity);
    return paths;
}

// Fills each digest with a constant byte and sets the wanted flags without delay, so a miss costs
// only the cache's own work.
int InstantHelper(metadata_input_s *, metadata_output_s *out, void *)
{
    memset(out->sha1, 1, sizeof(out->sha1));
    memset(out->sha256, 2, sizeof(out->sha256));
    memset(out->md5, 3, sizeof(out->md5));
    out->resultFlags |= kWanted;
    return 0;
}

// Size and time are derived from the index, so path k always forms the same key. For example, k =
// 5 gives size 4101 and time 1700000005. The result is asked to be stored in the cache.
void Input(metadata_input_s &in, const std::string &path, uint64_t i)
{
    memset(&in, 0, sizeof(in));
    in.path = path.c_str();
    in.fileSize = 4096 + i;
    in.modificationTime = 1700000000 + i;
    in.fileOperation = METAINV_KEY_PATH | METAINV_KEY_SIZE | METAINV_KEY_MTIME;
    in.invOperation = METAINV_OP_STORE_IN_CACHE;
    in.queryFlags = kWanted;
}

// ---- the baseline ----

struct PlainKey {
    std::string path;
    uint64_t size, mtime;
    bool operator==(const PlainKey &o) const { return size == o.size && mtime == o.mtime && path == o.path; }
};
struct PlainKeyHash {
    size_t operator()(const PlainKey &k) const
    {
        // Combines the three parts with XOR. Size is multiplied and time shifted so that equal
        // size and time values do not cancel out.
        return std::hash<std::string>()(k.path) ^ (k.size * 0x9e3779b97f4a7c15ULL) ^ (k.mtime << 1);
    }
};
struct PlainEntry {
    unsigned char sha1[20], sha256[32], md5[16];
    uint32_t flags;
};

class PlainCache {
public:
    void Query(metadata_input_s &in, metadata_output_s &out)
    {
        // The key, including a copy of the path, is built before the lock is taken.
        PlainKey key {in.path, in.fileSize, in.modificationTime};
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = map.find(key);
            if (it != map.end()) {
                memcpy(out.sha1, it->second.sha1, 20);
                memcpy(out.sha256, it->second.sha256, 32);
                memcpy(out.md5, it->second.md5, 16);
                out.resultFlags |= it->second.flags;
                out.cacheExistence = 1;
                return;
            }
        }
        // On a miss the helper runs outside the lock, so concurrent misses do not wait for each
        // other. If two threads miss the same key, emplace keeps the first entry.
        InstantHelper(&in, &out, nullptr);
        PlainEntry entry;
        memcpy(entry.sha1, out.sha1, 20);
        memcpy(entry.sha256, out.sha256, 32);
        memcpy(entry.md5, out.md5, 16);
        entry.flags = out.resultFlags;
        std::lock_guard<std::mutex> lock(mutex);
        // When full, the first element in iteration order is dropped. Eviction is arbitrary, not
        // by age, and the map never holds more than kCapacity.
        if (map.size() >= kCapacity)
            map.erase(map.begin());
        map.emplace(std::move(key), entry);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        map.clear();
    }

private:
    std::mutex mutex;
    std::unordered_map<PlainKey, PlainEntry, PlainKeyHash> map;
};

PlainCache &Plain()
{
    static PlainCache cache;
    return cache;
}

// Working set: 0 the warm kCapacity paths, 1 twice the capacity.
size_t SetSize(int workload) { return workload == 0 ? kCapacity : 2 * kCapacity; }

template <class Fn>
void Run(benchmark::State &state, Fn query)
{
    const size_t n = SetSize(static_cast<int>(state.range(0)));
    const auto &paths = Paths();
    metadata_input_s in;
    metadata_output_s out;
    // Threads walk the set from different points.
    size_t i = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        size_t k = i++ % n;
        Input(in, paths[k], k);
        memset(&out, 0, sizeof(out));
        query(in, out);
        benchmark::DoNotOptimize(out.sha1[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

// Queries the first min(set size, kCapacity) paths, so 4096 in both workloads. After this, set 0
// is fully cached and half of set 1 is.
void Warm(int workload, bool engine)
{
    const auto &paths = Paths();
    for (size_t k = 0; k < SetSize(workload) && k < kCapacity; k++) {
        metadata_input_s in;
        metadata_output_s out;
        Input(in, paths[k], k);
        memset(&out, 0, sizeof(out));
        if (engine)
            kzinv_query(&in, &out, nullptr);
        else
            Plain().Query(in, out);
    }
}

void BM_Engine(benchmark::State &state)
{
    // Only thread 0 clears and warms the cache. The library's start barrier keeps the other
    // threads from entering the loop until it reaches it.
    if (state.thread_index() == 0) {
        kzinv_flush_cache(KZINV_CACHE_HASH);
        Warm(static_cast<int>(state.range(0)), true);
    }
    Run(state, [](metadata_input_s &in, metadata_output_s &out) { kzinv_query(&in, &out, nullptr); });
}

void BM_PlainMap(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        Plain().Clear();
        Warm(static_cast<int>(state.range(0)), false);
    }
    Run(state, [](metadata_input_s &in, metadata_output_s &out) { Plain().Query(in, out); });
}

void Args(benchmark::internal::Benchmark *b)
{
    // Runs both sets at 1, 2, 4, 8, 16 and 32 threads in real time, for at least 0.2 s each.
    b->ArgName("set")->Arg(0)->Arg(1)->UseRealTime()->ThreadRange(1, 32)->MinTime(0.2);
}
BENCHMARK(BM_PlainMap)->Apply(Args);
BENCHMARK(BM_Engine)->Apply(Args);

// Collects the rates and prints engine / baseline per workload and thread count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual, then keeps each run's items_per_second by name for Finalize.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\nInventory engine queries/s against the plain map (ratio = engine / plain):\n");
        for (const auto &entry : rates) {
            const std::string &name = entry.first;
            // Pairs each engine run with the plain run of the same suffix, so "BM_Engine/<rest>"
            // is matched with "BM_PlainMap/<rest>". Runs with no partner, or with a zero rate, are
            // skipped.
            if (name.rfind("BM_Engine", 0) != 0)
                continue;
            std::string plain = "BM_PlainMap" + name.substr(strlen("BM_Engine"));
            auto base = rates.find(plain);
            if (base == rates.end() || base->second <= 0)
                continue;
            printf("  %-40s engine %12.0f  plain %12.0f  ratio %.2f\n", name.c_str() + strlen("BM_Engine/"),
                   entry.second, base->second, entry.second / base->second);
        }
    }

private:
    // An ordered map, so the ratio lines print in name order.
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv)
{
    KZINV_LOG_BASE::LogEnable = false;
    // Both helper slots point to InstantHelper.
    metadata_query_fptrs_s helpers {&InstantHelper, &InstantHelper};
    // The engine must be initialised before any benchmark queries it. If that fails, the program
    // exits with 1.
    if (kzinv_init(&helpers) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kzinv_deinit();
    return 0;
}
