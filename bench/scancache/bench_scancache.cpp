// Scan cache at 100,000 entries: lookups that hit and miss, insertions that evict, and a
// skewed (Zipf) get-or-add workload with its hit ratio, each beside a plain LRU cache that
// uses the same SHA-256 key, lock and copy-out, measured in the same run.
#include "qaxd_log.h"
#include "scancache.h"
#include "scancache_policy.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Capacity in entries for both caches. The hot trace draws only from files 0 to kCapacity-1, so
// once the fill has added those files, every hot lookup can hit.
const uint32_t kCapacity = 100000;
// At ten times the capacity, the skewed trace cannot fit in either cache, so hits depend on which
// files each eviction policy keeps.
const uint32_t kUniverse = 1000000; // distinct files of the skewed workload
// 1,048,576 draws per trace. The timed loops wrap their index modulo this, so the 2,000,000 skewed
// iterations replay the trace almost twice.
const size_t kTraceLen = 1u << 20;
const char *kVm = "bench-vm";

struct Workload {
    std::vector<std::string> names;
    std::vector<uint32_t> hot;    // Zipf over the first kCapacity files
    std::vector<uint32_t> skewed; // Zipf over all kUniverse files

    // Names spread the files over 997 directories by i % 997; file 1000, for example, becomes
    // "/var/data/dir3/file1000.bin". The two traces use different seeds, so their popular files
    // differ.
    Workload()
    {
        names.reserve(kUniverse);
        for (uint32_t i = 0; i < kUniverse; i++)
            names.push_back("/var/data/dir" + std::to_string(i % 997) + "/file" + std::to_string(i) + ".bin");
        hot = Zipf(kCapacity, 0.99, 1);
        skewed = Zipf(kUniverse, 0.99, 2);
    }

    // Ranks drawn from a Zipf law, mapped to files in a random order.
    static std::vector<uint32_t> Zipf(uint32_t n, double s, unsigned seed)
    {
        // cdf[k] holds the unnormalised cumulative weight of ranks 0..k, each rank weighing
        // 1/(k+1)^s. With s = 0.99, rank 0 weighs 1 and rank 1 about 0.503.
        std::vector<double> cdf(n);
        double sum = 0;
        for (uint32_t k = 0; k < n; k++) {
            sum += 1.0 / std::pow(k + 1.0, s);
            cdf[k] = sum;
        }
        std::vector<uint32_t> perm(n);
        for (uint32_t i = 0; i < n; i++)
            perm[i] = i;
        // A fixed seed makes every run draw the same trace. The shuffle maps rank r to file
        // perm[r], so the popular files are not simply the lowest indexes.
        std::mt19937_64 rng(seed);
        std::shuffle(perm.begin(), perm.end(), rng);
        // Draws span [0, sum) because cdf is not normalised. lower_bound picks the first rank
        // whose cumulative weight reaches the draw, so each rank comes up in proportion to its
        // weight; a draw of 0.7 is below cdf[0] = 1 and gives rank 0.
        std::uniform_real_distribution<double> u(0, sum);
        std::vector<uint32_t> trace(kTraceLen);
        for (auto &t : trace)
            t = perm[std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()];
        return trace;
    }
};

// Built on first call, which happens in a benchmark's setup, so the million names and both traces
// are never built inside a timed loop.
const Workload &W()
{
    static Workload w;
    return w;
}

// The version shifts only modify_time, so version 1 of a file keeps its name, change time and
// size. LruCache hashes modify_time into its key, so a new version is a different key there.
_qaxd_file_attr_basic AttrOf(uint32_t i, uint64_t version = 0)
{
    _qaxd_file_attr_basic a {};
    a.change_time = 1700000000 + i;
    a.modify_time = 1700000000 + i + version;
    a.size = 4096 + i;
    return a;
}

// Scan time of a file: skewed too, a few files are expensive.
uint32_t CostOf(uint32_t i) { return 1 + (i * 2654435761u >> 24) % 64 + (i % 50 == 0 ? 500 : 0); }

const char kOutcome[] = "verdict=clean engine=1.2.3 pattern=456";

// Allocates a fresh copy of kOutcome, including its terminating NUL. LruCache frees it on a
// duplicate add, on eviction or in its destructor.
void *Blob()
{
    void *b = malloc(sizeof(kOutcome));
    memcpy(b, kOutcome, sizeof(kOutcome));
    return b;
}

// Clears the cache, policy and per-VM configuration before each scan-cache case, so entries from
// an earlier case do not carry over. It then sets the capacity to kCapacity.
void CacheSetUp()
{
    qaxd_log_mask = 0x0f;
    internal_scancache_reset_for_test();
    internal_scancache_policy_reset_for_test();
    internal_scancache_vm_cfg_reset_for_test();
    scancache_policy_set(1, 1, 86400, 0, "", "/proc/*");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM_RT, 1, 1, "");
    scancache_config_s cfg {0, 0, kCapacity};
    scancache_cfg(&cfg);
}

// Only a return of 1 counts as a hit. The blob is freed either way; on a miss it stays null, and
// free(nullptr) does nothing.
bool CacheGet(uint32_t i, uint64_t version = 0)
{
    _qaxd_file_attr_basic a = AttrOf(i, version);
    void *blob = nullptr;
    uint32_t len = 0;
    int hit = scancache_get(kVm, SCANCACHE_TYPE_AM_RT, W().names[i].c_str(), &a, nullptr, 0, &blob, &len);
    free(blob);
    return hit == 1;
}

// The file's scan cost goes in with the entry, which is the quantity cost_saved is measured in.
void CacheAdd(uint32_t i, uint64_t version = 0)
{
    _qaxd_file_attr_basic a = AttrOf(i, version);
    scancache_add(kVm, SCANCACHE_TYPE_AM_RT, W().names[i].c_str(), CostOf(i), &a, nullptr, 0, Blob(), sizeof(kOutcome));
}

// The baseline: least recently used, same key, same lock discipline, same copy-out.
class LruCache {
public:
    // Reserving twice the capacity avoids rehashing while the cache is filled.
    explicit LruCache(size_t capacity) : m_capacity(capacity) { m_map.reserve(capacity * 2); }
    ~LruCache()
    {
        for (auto &e : m_list)
            free(e.blob);
    }

    // A hit moves the entry to the front (most recent) and copies the blob under the lock. The
    // copy is freed after the lock is released, so a hit pays an allocation and a copy-out, as the
    // scan cache's get does.
    bool Get(uint32_t i, uint64_t version = 0)
    {
        Key k = KeyOf(i, version);
        void *copy = nullptr;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            auto it = m_map.find(k);
            if (it == m_map.end())
                return false;
            m_list.splice(m_list.begin(), m_list, it->second);
            copy = malloc(it->second->len);
            memcpy(copy, it->second->blob, it->second->len);
        }
        free(copy);
        return true;
    }

    // The blob is allocated before the lock is taken. On a duplicate key it is freed, and the
    // existing entry is neither replaced nor promoted. When the cache is full, the back (least
    // recent) entry is evicted before the new one goes to the front, so the size never exceeds
    // m_capacity.
    void Add(uint32_t i, uint64_t version = 0)
    {
        Key k = KeyOf(i, version);
        void *blob = Blob();
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_map.count(k)) {
            free(blob);
            return;
        }
        if (m_list.size() >= m_capacity) {
            free(m_list.back().blob);
            // The map entry is erased before pop_back because its key is read from the back entry.
            m_map.erase(m_list.back().key);
            m_list.pop_back();
        }
        m_list.push_front(Entry {k, blob, sizeof(kOutcome)});
        m_map.emplace(k, m_list.begin());
    }

private:
    struct Key {
        unsigned char d[32];
        bool operator==(const Key &o) const { return memcmp(d, o.d, 32) == 0; }
    };
    // Uses the first sizeof(size_t) bytes of the SHA-256 digest as the hash.
    struct KeyHash {
        size_t operator()(const Key &k) const
        {
            size_t h;
            memcpy(&h, k.d, sizeof(h));
            return h;
        }
    };
    struct Entry {
        Key key;
        void *blob;
        uint32_t len;
    };

    // One digest context per thread, created on first use and re-initialised on each call. The
    // digest covers the name, a policy value of 1, then 8 bytes each of change_time, modify_time
    // and size.
    static Key KeyOf(uint32_t i, uint64_t version)
    {
        static thread_local EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        _qaxd_file_attr_basic a = AttrOf(i, version);
        const std::string &name = W().names[i];
        uint32_t policy = 1;
        Key k;
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, name.data(), name.size());
        EVP_DigestUpdate(ctx, &policy, sizeof(policy));
        EVP_DigestUpdate(ctx, &a.change_time, 8);
        EVP_DigestUpdate(ctx, &a.modify_time, 8);
        EVP_DigestUpdate(ctx, &a.size, 8);
        EVP_DigestFinal_ex(ctx, k.d, &len);
        return k;
    }

    size_t m_capacity;
    std::mutex m_mutex;
    std::list<Entry> m_list;
    // Map values are iterators into m_list; splice and push_front keep them valid, so only
    // eviction must erase them.
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_map;
};

// hit_ratio is hits divided by ops, or 0 when there were no ops.
void Report(benchmark::State &state, uint64_t hits, uint64_t ops)
{
    state.counters["hit_ratio"] = benchmark::Counter(ops ? static_cast<double>(hits) / ops : 0);
    state.SetItemsProcessed(static_cast<int64_t>(ops));
}

// Share of the scan time the hits saved: what GreedyDual optimises for.
void ReportSaved(benchmark::State &state, uint64_t saved, uint64_t total)
{
    state.counters["cost_saved"] = benchmark::Counter(total ? static_cast<double>(saved) / total : 0);
}

// Lookups of cached files, popular ones more often.
void BM_ScanCacheGetHit(benchmark::State &state)
{
    CacheSetUp();
    for (uint32_t i = 0; i < kCapacity; i++)
        CacheAdd(i);
    uint64_t hits = 0, ops = 0;
    size_t t = 0;
    for (auto _ : state) {
        hits += CacheGet(W().hot[t]);
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
}

void BM_LruGetHit(benchmark::State &state)
{
    LruCache lru(kCapacity);
    for (uint32_t i = 0; i < kCapacity; i++)
        lru.Add(i);
    uint64_t hits = 0, ops = 0;
    size_t t = 0;
    for (auto _ : state) {
        hits += lru.Get(W().hot[t]);
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
}

// Lookups of files whose cached version is stale (modification time changed).
void BM_ScanCacheGetMiss(benchmark::State &state)
{
    CacheSetUp();
    for (uint32_t i = 0; i < kCapacity; i++)
        CacheAdd(i);
    uint64_t hits = 0, ops = 0;
    size_t t = 0;
    for (auto _ : state) {
        // Every entry was added with version 0, so at version 1 every lookup is stale and
        // hit_ratio should come out 0.
        hits += CacheGet(W().hot[t], 1);
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
}

void BM_LruGetMiss(benchmark::State &state)
{
    LruCache lru(kCapacity);
    for (uint32_t i = 0; i < kCapacity; i++)
        lru.Add(i);
    uint64_t hits = 0, ops = 0;
    size_t t = 0;
    for (auto _ : state) {
        hits += lru.Get(W().hot[t], 1);
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
}

// Insertions into a full cache: every one evicts.
void BM_ScanCacheAddEvict(benchmark::State &state)
{
    CacheSetUp();
    for (uint32_t i = 0; i < kCapacity; i++)
        CacheAdd(i);
    // Version 1 makes the first pass's keys differ from the fill's (version 0). 1,000,000
    // iterations is exactly one pass over kUniverse files, and each later pass raises the version,
    // so every add is a key not yet cached.
    uint64_t version = 1;
    uint32_t i = 0;
    for (auto _ : state) {
        CacheAdd(i, version);
        if (++i == kUniverse) {
            i = 0;
            version++;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LruAddEvict(benchmark::State &state)
{
    LruCache lru(kCapacity);
    for (uint32_t i = 0; i < kCapacity; i++)
        lru.Add(i);
    uint64_t version = 1;
    uint32_t i = 0;
    for (auto _ : state) {
        lru.Add(i, version);
        if (++i == kUniverse) {
            i = 0;
            version++;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A real-time scanner's loop over a skewed stream of 1,000,000 files: look up, and on a
// miss "scan" and add. Warmed up over one pass of the trace first.
void BM_ScanCacheSkewed(benchmark::State &state)
{
    CacheSetUp();
    // Warm-up: one full pass of the skewed trace, adding each file that misses.
    for (uint32_t f : W().skewed)
        if (!CacheGet(f))
            CacheAdd(f);
    uint64_t hits = 0, ops = 0, saved = 0, total = 0;
    size_t t = 0;
    for (auto _ : state) {
        uint32_t f = W().skewed[t];
        // total sums the cost of every lookup and saved only that of hits, so cost_saved is the
        // share of scan cost the cache avoided.
        total += CostOf(f);
        if (CacheGet(f)) {
            hits++;
            saved += CostOf(f);
        } else {
            CacheAdd(f);
        }
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
    ReportSaved(state, saved, total);
}

void BM_LruSkewed(benchmark::State &state)
{
    LruCache lru(kCapacity);
    for (uint32_t f : W().skewed)
        if (!lru.Get(f))
            lru.Add(f);
    uint64_t hits = 0, ops = 0, saved = 0, total = 0;
    size_t t = 0;
    for (auto _ : state) {
        uint32_t f = W().skewed[t];
        total += CostOf(f);
        if (lru.Get(f)) {
            hits++;
            saved += CostOf(f);
        } else {
            lru.Add(f);
        }
        ops++;
        t = (t + 1) % kTraceLen;
    }
    Report(state, hits, ops);
    ReportSaved(state, saved, total);
}

// Fixed iteration counts: each case fills or warms its cache once, not once per trial run.
BENCHMARK(BM_ScanCacheGetHit)->Iterations(1000000);
BENCHMARK(BM_LruGetHit)->Iterations(1000000);
BENCHMARK(BM_ScanCacheGetMiss)->Iterations(1000000);
BENCHMARK(BM_LruGetMiss)->Iterations(1000000);
BENCHMARK(BM_ScanCacheAddEvict)->Iterations(1000000);
BENCHMARK(BM_LruAddEvict)->Iterations(1000000);
// 2,000,000 iterations over the 1,048,576-entry trace, so the second replay starts from the cache
// state the first one left.
BENCHMARK(BM_ScanCacheSkewed)->Iterations(2000000);
BENCHMARK(BM_LruSkewed)->Iterations(2000000);

} // namespace

BENCHMARK_MAIN();
