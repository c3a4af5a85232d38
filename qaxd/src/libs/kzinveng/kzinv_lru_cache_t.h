// The cache template both caches are made of: a key map into a recency list of nodes,
// bounded by a capacity, evicting the least recently used node, under one lock.
#pragma once
#include "kzinv_cache_node.h"
#include "kzinv_lock.h"
#include "kzinv_log.h"
#include "kzinv_profiling.h"
#include "kzinv_status.h"
#include "metainv_query.h"
#include <atomic>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

enum LRU_OPERATION {
    LRU_UPDATE = 1, // an existing node moves to the front
    LRU_INSERT = 2, // a new node enters at the front and its key enters the map
};

// A helper that computes what a cache lacks: 0 and the bits it produced in resultFlags,
// or a failure code.
typedef int (*kzinv_meta_query_fn)(metadata_input_s *in, metadata_output_s *out, void *userData);

// Largest (and default) number of nodes a cache keeps.
const unsigned KZINV_MAX_CACHE_CAPACITY = 4096;

template <class Key, class Node, class Metrics>
class LRUCacheT {
public:
    typedef typename Node::NodeList NodeList;
    typedef typename Node::KeyMap KeyMap;
    // Lookups go through a hash index of the map's keys (views into them), so they cost
    // one hash instead of a path comparison per tree level; the map keeps the order.
    typedef std::unordered_map<LRUCacheKeyView, typename KeyMap::iterator, LRUCacheKeyViewHash, LRUCacheKeyViewEqual>
        KeyIndex;

    LRUCacheT() : active(false), capacity(KZINV_MAX_CACHE_CAPACITY), metaQueryCallback(nullptr), metrics()
    {
        keyIndex.reserve(KZINV_MAX_CACHE_CAPACITY + 1);
    }
    ~LRUCacheT()
    {
        for (Node *node : nodeList)
            delete node;
    }
    LRUCacheT(const LRUCacheT &) = delete;
    LRUCacheT &operator=(const LRUCacheT &) = delete;

    virtual int InitLRUCache()
    {
        KZINV_ScopeLock guard(&cacheLock);
        active.store(true);
        return KZINV_STATUS_OK;
    }
    virtual int DeinitLRUCache()
    {
        {
            KZINV_ScopeLock guard(&cacheLock);
            active.store(false);
        }
        FlushCache();
        ResetMetrics();
        return KZINV_STATUS_OK;
    }
    virtual int UpdateMetaData(metadata_input_s *in, metadata_output_s *out) { return UpdateCache(in, out); }
    virtual int UpdateCache(metadata_input_s *in, metadata_output_s *out)
    {
        if (!in || !out)
            return KZINV_STATUS_INVALID_PARAMETER;
        KZINV_ScopeLock guard(&cacheLock);
        auto it = Find(LRUCacheKeyView(*in));
        if (it != keyMap.end()) {
            Node *node = *it->second;
            node->SetDataToCacheNode(*in, *out);
            LRUCacheNodeUpdate(it->first, node, LRU_UPDATE);
            return KZINV_STATUS_OK;
        }
        Node *node = new (std::nothrow) Node(*in, *out);
        if (!node) {
            KZINV_LOG_ERR("Insufficient memory for create cache node");
            return KZINV_STATUS_NO_MEMORY;
        }
        LRUCacheNodeUpdate(Key(*in), node, LRU_INSERT);
        LRUCacheNodeWipe();
        return KZINV_STATUS_OK;
    }
    virtual int FlushCache()
    {
        KZINV_ScopeLock guard(&cacheLock);
        keyIndex.clear();
        keyMap.clear();
        for (Node *node : nodeList)
            delete node;
        nodeList.clear();
        return KZINV_STATUS_OK;
    }
    virtual int ResetMetrics()
    {
        KZINV_ScopeLock guard(&cacheLock);
        ZeroMetrics();
        return KZINV_STATUS_OK;
    }
    virtual void DumpCache() const
    {
        KZINV_ScopeLock guard(&cacheLock);
        KZINV_LOG_DBG("Cache capacity = %u", capacity);
        DumpCacheMap();
        DumpCacheNodeList();
    }
    virtual int Query(metadata_input_s *in, metadata_output_s *out, void *userData) = 0;
    virtual int GetMetrics(Metrics &m) const = 0;
    virtual void DumpMetrics() const = 0;
    // The caller holds the cache lock.
    virtual void LRUCacheNodeUpdate(const Key &key, Node *node, LRU_OPERATION op)
    {
        if (!node)
            return;
        if (op == LRU_UPDATE) {
            // Moves the node's own list entry: its position stays valid, nothing is allocated.
            nodeList.splice(nodeList.begin(), nodeList, node->mapPosition->second);
            node->mapPosition->second = nodeList.begin();
            KZINV_LOG_DBG("Cache node updated: path=%s", node->path.c_str());
        } else if (op == LRU_INSERT) {
            nodeList.push_front(node);
            auto inserted = keyMap.emplace(key, nodeList.begin());
            node->mapPosition = inserted.first;
            if (inserted.second)
                keyIndex.emplace(inserted.first->first.View(), inserted.first);
            KZINV_LOG_DBG("Insert new cache node: path=%s", node->path.c_str());
        }
    }
    virtual void DumpCacheMap() const
    {
        KZINV_LOG_DBG("CacheMap.size=%u", static_cast<unsigned>(keyMap.size()));
        for (const auto &entry : keyMap)
            entry.first.Dump();
    }
    virtual void DumpCacheNodeList() const
    {
        KZINV_LOG_DBG("CacheNodeList.size=%u", static_cast<unsigned>(nodeList.size()));
        for (const Node *node : nodeList)
            node->Dump();
    }
    virtual int QueryLRUCache(metadata_input_s *in, metadata_output_s *out) = 0;
    // Evicts down to the capacity; the caller holds the cache lock.
    virtual void LRUCacheNodeWipe() = 0;

    // 1 to 4096 as given, anything else 4096; evicts at once.
    void SetCapacity(unsigned n)
    {
        KZINV_ScopeLock guard(&cacheLock);
        capacity = (n >= 1 && n <= KZINV_MAX_CACHE_CAPACITY) ? n : KZINV_MAX_CACHE_CAPACITY;
        KZINV_LOG_INFO_MSG("Set max cache capacity to %u", capacity);
        LRUCacheNodeWipe();
    }
    int RegisterMetaQueryCallback(kzinv_meta_query_fn callback)
    {
        if (!callback) {
            KZINV_LOG_ERR("KZ Inventory Engine register query callback failed: invalid parameter");
            return KZINV_STATUS_INVALID_PARAMETER;
        }
        KZINV_ScopeLock guard(&cacheLock);
        metaQueryCallback.store(callback);
        KZINV_LOG_DBG("KZ Inventory Engine register query callback successfully");
        return KZINV_STATUS_OK;
    }

    // For inspection: the node count, the capacity, the paths from the most recently used.
    size_t NodeCount() const
    {
        KZINV_ScopeLock guard(&cacheLock);
        return nodeList.size();
    }
    unsigned GetCapacity() const
    {
        KZINV_ScopeLock guard(&cacheLock);
        return capacity;
    }
    std::vector<std::string> PathsByRecency() const
    {
        KZINV_ScopeLock guard(&cacheLock);
        std::vector<std::string> paths;
        for (const Node *node : nodeList)
            paths.push_back(node->path);
        return paths;
    }
    bool IsActive() const { return active.load(); }

protected:
    // The map entry of a key, or the map's end; the caller holds the cache lock.
    typename KeyMap::iterator Find(const LRUCacheKeyView &view)
    {
        auto it = keyIndex.find(view);
        return it == keyIndex.end() ? keyMap.end() : it->second;
    }
    enum { LOOKUP_FOUND = 0, LOOKUP_MISS = 1, LOOKUP_HIT = 2, LOOKUP_PARTIAL_HIT = 3, LOOKUP_OUT_OF_DATE = 4 };
    // The lookup shared by both instances, under the cache lock: LOOKUP_FOUND with the
    // entry, or a miss or an out-of-date entry, counted and logged.
    int FindEntry(const metadata_input_s &in, typename KeyMap::iterator &entry)
    {
        const char *path = in.path ? in.path : "";
        entry = Find(LRUCacheKeyView(in));
        if (entry == keyMap.end()) {
            KZINV_atomic_increment_64(&metrics.Miss);
            KZINV_LOG_DBG("Cache query: cache miss, %s", path);
            return LOOKUP_MISS;
        }
        const Node *node = *entry->second;
        if (in.modificationTime != 0 && in.modificationTime != node->mtime) {
            KZINV_atomic_increment_64(&metrics.OutOfDate);
            KZINV_LOG_WARN("Cache query: cache out-of-date, (%llu/%llu) %s",
                           static_cast<unsigned long long>(in.modificationTime),
                           static_cast<unsigned long long>(node->mtime), path);
            return LOOKUP_OUT_OF_DATE;
        }
        return LOOKUP_FOUND;
    }
    // Eviction shared by both instances; the caller holds the cache lock.
    void WipeOldest(long *wipeOuts)
    {
        while (nodeList.size() > capacity) {
            KZINV_LOG_DBG("Reach max cache capacity, start to remove oldest one");
            Node *node = nodeList.back();
            if (!node)
                break;
            keyIndex.erase(node->mapPosition->first.View());
            keyMap.erase(node->mapPosition);
            node->Dump();
            delete node;
            nodeList.pop_back();
            KZINV_atomic_increment_64(wipeOuts);
        }
    }
    // The counters are signed 64-bit words side by side.
    long *Counter(size_t index) const { return reinterpret_cast<long *>(const_cast<Metrics *>(&metrics)) + index; }
    static const size_t CounterCount = sizeof(Metrics) / sizeof(long);
    void ZeroMetrics()
    {
        for (size_t i = 0; i < CounterCount; i++)
            KZINV_atomic_zero_64(Counter(i));
    }
    void ReadMetrics(Metrics &m) const
    {
        long *to = reinterpret_cast<long *>(&m);
        for (size_t i = 0; i < CounterCount; i++)
            to[i] = KZINV_atomic_read_64(Counter(i));
    }

    NodeList nodeList;
    KeyMap keyMap;
    KeyIndex keyIndex;
    mutable KZINV_PThread_Lock cacheLock;
    // Written under the cache lock; read without it on the query path.
    std::atomic<bool> active;
    unsigned capacity;
    std::atomic<kzinv_meta_query_fn> metaQueryCallback;
    Metrics metrics;
};
