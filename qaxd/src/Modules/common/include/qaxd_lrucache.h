// Keyed least-recently-used caches shared by the daemon modules: a plain LRU with hit
// counts and a per-entry metric, a top-N form that hands out a sorted snapshot, and the
// top-N form for the files real-time scanning handles.
#pragma once
#include <algorithm>
#include <cinttypes>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "qaxd_lock.h"
#include "qaxd_log.h"

// Recency links; the cache's sentinel is a bare link, so keys and values need no
// default constructor.
struct QAXDCacheLink {
    QAXDCacheLink *next;
    QAXDCacheLink *prev;
};

template <typename K, typename V>
struct QAXDCacheNode : QAXDCacheLink {
    typedef void (*DumpFunc)(K &, V &, std::string &out);
    typedef void (*ReleaseFunc)(K &, V &);

    QAXDCacheNode(const K &k, const V &v, DumpFunc d, ReleaseFunc r, uint64_t m)
        : QAXDCacheLink {nullptr, nullptr}, key(k), value(v), dump(d), release(r), hitCount(1), metric(m)
    {}

    K key;
    V value;
    DumpFunc dump;       // may be none
    ReleaseFunc release; // may be none; called when the entry leaves the cache
    uint64_t hitCount;
    uint64_t metric; // for scanned files: the last processing time in microseconds
};

enum {
    QAXD_LRU_CACHE_PLAIN = 0,     // evict the oldest
    QAXD_LRU_CACHE_BY_COUNT = 1,  // of the two oldest, evict the one with fewer hits
    QAXD_LRU_CACHE_BY_METRIC = 2, // of the two oldest, evict the one with the lower metric
};

template <typename K, typename V, typename M = std::map<K, QAXDCacheNode<K, V> *>>
class QAXDLruCache {
public:
    typedef QAXDCacheNode<K, V> Node;
    typedef typename Node::DumpFunc DumpFunc;
    typedef typename Node::ReleaseFunc ReleaseFunc;

    explicit QAXDLruCache(unsigned int capacity = 10000, unsigned int cacheType = QAXD_LRU_CACHE_PLAIN)
        : m_count(0), m_capacity(capacity), m_cacheType(cacheType)
    {
        m_list.next = m_list.prev = &m_list;
    }

    // Releases the lock and the index only: flush a cache before destroying it. Nodes
    // still linked are freed without their release callbacks, so nothing leaks.
    virtual ~QAXDLruCache()
    {
        for (QAXDCacheLink *l = m_list.next; l != &m_list;) {
            QAXDCacheLink *next = l->next;
            delete static_cast<Node *>(l);
            l = next;
        }
    }

    QAXDLruCache(const QAXDLruCache &) = delete;
    QAXDLruCache &operator=(const QAXDLruCache &) = delete;

    // 1 when present (the entry becomes the newest, its hit count unchanged), else 0.
    virtual int IsCacheExist(const K &key)
    {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_index.find(key);
        if (it == m_index.end())
            return 0;
        MoveToNewest(it->second);
        return 1;
    }

    // Adds the entry or refreshes a present one (new value, callbacks and metric, one more
    // hit, newest). Evicts down to the capacity after an addition. Always 1.
    virtual int AddCacheNode(const K &key, const V &value, DumpFunc dump, ReleaseFunc release, unsigned long metric)
    {
        ScopeLock lock(&m_lock);
        return AddLocked(key, value, dump, release, metric, nullptr);
    }

    // 1 and a copy of the value when present (the entry becomes the newest), else 0.
    virtual int GetCacheValue(const K &key, V &value)
    {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_index.find(key);
        if (it == m_index.end())
            return 0;
        MoveToNewest(it->second);
        value = it->second->value;
        return 1;
    }

    // Removes every entry, in eviction order, calling each release callback.
    virtual void FlushCache()
    {
        ScopeLock lock(&m_lock);
        m_index.clear();
        while (m_list.next != &m_list) // as many as m_count; the list is what is walked
            EvictOne(false);
    }

    virtual void DumpCache() const
    {
        ScopeLock lock(&m_lock);
        if (m_list.next == &m_list)
            return;
        QAXD_LOG_DEBUG("[LRUCache] Dump start, size=%d", (int)m_count);
        int index = 0;
        std::string text;
        for (QAXDCacheLink *l = m_list.prev; l != &m_list; l = l->prev) {
            Node *node = static_cast<Node *>(l);
            if (!node->dump)
                continue;
            text.clear();
            node->dump(node->key, node->value, text);
            QAXD_LOG_DEBUG("[NODE %d] %s", index++, text.c_str());
        }
        QAXD_LOG_DEBUG("[LRUCache] Dump end");
    }

    virtual unsigned int Size() const
    {
        ScopeLock lock(&m_lock);
        return m_count;
    }

    // Sets the capacity and evicts down to it at once.
    virtual void Resize(unsigned int capacity)
    {
        ScopeLock lock(&m_lock);
        m_capacity = capacity;
        AdjustLRUCache();
    }

    virtual unsigned int GetCacheType() const { return m_cacheType; }

    // Evicts while the count exceeds the capacity; the caller holds the lock.
    virtual void AdjustLRUCache()
    {
        while (m_count > m_capacity)
            EvictOne(true);
    }

protected:
    // How a present entry takes a new value; none means plain assignment.
    typedef void (*MergeFunc)(V &stored, const V &incoming);

    int AddLocked(const K &key, const V &value, DumpFunc dump, ReleaseFunc release, unsigned long metric,
                  MergeFunc merge)
    {
        std::pair<typename M::iterator, bool> slot = m_index.emplace(key, nullptr);
        if (!slot.second) {
            Node *node = slot.first->second;
            if (merge)
                merge(node->value, value);
            else
                node->value = value;
            node->dump = dump;
            node->release = release;
            node->metric = metric;
            node->hitCount++;
            MoveToNewest(node);
            return 1;
        }
        Node *node;
        try {
            node = new Node(key, value, dump, release, metric);
        } catch (...) {
            m_index.erase(slot.first);
            throw;
        }
        slot.first->second = node;
        LinkNewest(node);
        m_count++;
        AdjustLRUCache();
        return 1;
    }

    void MoveToNewest(Node *node)
    {
        Unlink(node);
        LinkNewest(node);
    }

    // The analyser loses track of the list head that Unlink moves (it writes through the
    // neighbours), so it takes the next victim for the one just deleted.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
    static void Unlink(QAXDCacheLink *l)
    {
        l->prev->next = l->next;
        l->next->prev = l->prev;
    }

    void LinkNewest(QAXDCacheLink *l)
    {
        l->prev = m_list.prev;
        l->next = &m_list;
        m_list.prev->next = l;
        m_list.prev = l;
    }

    // The entry to evict next: the oldest, or its younger neighbour when that one has
    // fewer hits (type 1) or a lower metric (type 2).
    Node *Victim() const
    {
        Node *a = static_cast<Node *>(m_list.next);
        if (a->next != &m_list) { // two entries or more
            Node *b = static_cast<Node *>(a->next);
            if (m_cacheType == QAXD_LRU_CACHE_BY_COUNT && b->hitCount < a->hitCount)
                return b;
            if (m_cacheType == QAXD_LRU_CACHE_BY_METRIC && b->metric < a->metric)
                return b;
        }
        return a;
    }
    // NOLINTEND(clang-analyzer-cplusplus.NewDelete)

    void EvictOne(bool fromIndex)
    {
        Node *victim = Victim();
        Unlink(victim);
        m_count--;
        if (fromIndex)
            m_index.erase(victim->key);
        if (victim->release)
            victim->release(victim->key, victim->value);
        delete victim;
    }

    QAXDCacheLink m_list; // oldest first (m_list.next), newest last (m_list.prev)
    unsigned int m_count;
    M m_index;
    unsigned int m_capacity;
    mutable LockMutex m_lock;
    unsigned int m_cacheType;
};

// One element of a top-N snapshot.
template <typename V>
struct TopNResult {
    V value;
    uint64_t count = 0;         // hit count
    uint64_t processedTime = 0; // metric

    // Descending orders for the snapshot sort.
    static bool CompFuncByCount(const TopNResult &a, const TopNResult &b) { return a.count > b.count; }
    static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b)
    {
        return a.processedTime > b.processedTime;
    }
};

template <typename K, typename V, typename M = std::map<K, QAXDCacheNode<K, V> *>>
class QAXDTopNCache : public QAXDLruCache<K, V, M> {
    typedef QAXDLruCache<K, V, M> Base;

public:
    explicit QAXDTopNCache(unsigned int capacity = 10000, unsigned int cacheType = QAXD_LRU_CACHE_BY_COUNT)
        : Base(capacity, cacheType)
    {}

    virtual void DumpTopNMetadataToFile(FILE *, V &) {}
    virtual void GetTopNMetadataMetrics(cJSON *, V &) {}

    // 1 with a new array of n results sorted by hit count (type 1) or metric (type 2),
    // which the caller deletes with delete[]; else 0 with n = 0 and *out none (no out
    // pointer, type 0, empty cache, no memory). The lock is held only while copying.
    int GetTopN(int &n, TopNResult<V> **out)
    {
        n = 0;
        if (!out)
            return 0;
        *out = nullptr;
        unsigned int type = this->GetCacheType();
        if (type == QAXD_LRU_CACHE_PLAIN)
            return 0;
        TopNResult<V> *results = nullptr;
        unsigned int count;
        {
            ScopeLock lock(&this->m_lock);
            count = this->m_count;
            if (count == 0)
                return 0;
            results = new (std::nothrow) TopNResult<V>[count];
            if (!results)
                return 0;
            TopNResult<V> *r = results;
            for (QAXDCacheLink *l = this->m_list.prev; l != &this->m_list; l = l->prev, r++) {
                const typename Base::Node *node = static_cast<const typename Base::Node *>(l);
                r->value = node->value;
                r->count = node->hitCount;
                r->processedTime = node->metric;
            }
        }
        std::sort(results, results + count,
                  type == QAXD_LRU_CACHE_BY_COUNT ? TopNResult<V>::CompFuncByCount
                                                  : TopNResult<V>::CompFuncByProcessedTime);
        n = (int)count;
        *out = results;
        return 1;
    }
};

// One file seen by real-time scanning.
struct QAXDTopNScannedFilesValue {
    std::string fileName;
    uint64_t size = 0;
    uint64_t openCount = 0;
    uint64_t closeCount = 0;

    static void Dump(std::string &, QAXDTopNScannedFilesValue &v, std::string &out)
    {
        char buf[4096];
        (void)snprintf(buf, sizeof buf, "file[%s] size[%d] openCount[%d] closeCount[%d]", v.fileName.c_str(),
                       (int)v.size, (int)v.openCount, (int)v.closeCount);
        out = buf;
    }
};

template <typename K, typename V, typename M = std::map<K, QAXDCacheNode<K, V> *>>
class QAXDTopNScannedFilesCache : public QAXDTopNCache<K, V, M> {
    typedef QAXDTopNCache<K, V, M> Base;

public:
    explicit QAXDTopNScannedFilesCache(unsigned int capacity = 10000, unsigned int cacheType = QAXD_LRU_CACHE_BY_COUNT)
        : Base(capacity, cacheType)
    {}

    // A present file keeps adding up its open and close counts; name and size follow the
    // newest scan.
    int AddCacheNode(const K &key, const V &value, typename Base::DumpFunc dump, typename Base::ReleaseFunc release,
                     unsigned long metric) override
    {
        ScopeLock lock(&this->m_lock);
        return this->AddLocked(key, value, dump, release, metric, Merge);
    }

    void DumpTopNMetadataToFile(FILE *file, V &value) override
    {
        (void)fprintf(file, " Size                 = %d\n", (int)value.size);
        (void)fprintf(file, " OpenCount            = %d\n", (int)value.openCount);
        (void)fprintf(file, " CloseCount           = %d\n", (int)value.closeCount);
    }

    void GetTopNMetadataMetrics(cJSON *json, V &value) override
    {
        cJSON_AddNumberToObject(json, "size", (double)value.size);
        cJSON_AddNumberToObject(json, "openCount", (double)value.openCount);
        cJSON_AddNumberToObject(json, "closeCount", (double)value.closeCount);
    }

private:
    static void Merge(V &stored, const V &incoming)
    {
        stored.fileName = incoming.fileName;
        stored.size = incoming.size;
        stored.openCount += incoming.openCount;
        stored.closeCount += incoming.closeCount;
    }
};
