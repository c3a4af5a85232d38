// User and group names by ID. Queries answer at once from the cache; a resolver thread
// of its own looks up the names that are missing or have grown old.
#pragma once
#include "metainv_query.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

typedef struct credential_node {
    std::string name;
    int64_t expireTime; // seconds since the epoch; looked up again after it
} credential_node_t;

class CredentialCache {
public:
    CredentialCache() = default;
    virtual ~CredentialCache();
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    // True when the resolver thread runs.
    bool Init();
    // Stops and joins the resolver thread and empties the maps.
    void Deinit();
    void FlushCache();
    // Writes the name of every ID of the record's maps; false for a NULL record.
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    // Type 0 users, any other groups.
    std::string QueryCredentialByType(int type, int id);
    // One look-up pass of the resolver.
    void QueryPendingNamesByType(int type);
    static void QueryThreadFunction(CredentialCache *cache);
    void QueryThreadWaitSignal();
    void Dump();

    // System look-ups made so far (for inspection).
    uint64_t LookupCount() const { return lookups.load(); }

    static int64_t CacheExpireTimePeriodInSecond;

private:
    std::map<int, credential_node_t> &GetCredentailMapByType(int type) { return type == 0 ? userMap : groupMap; }
    std::deque<int> &GetPendingListByType(int type) { return type == 0 ? pendingUsers : pendingGroups; }
    bool LookUp(int type, int id, std::string &name);

    std::atomic<bool> inited {false};
    std::map<int, credential_node_t> userMap, groupMap;
    std::mutex mapLock;
    std::deque<int> pendingUsers, pendingGroups;
    std::mutex pendingLock;
    std::condition_variable wakeUp;
    std::mutex waitLock;
    std::atomic<bool> running {false};
    std::thread queryThread;
    std::atomic<uint64_t> lookups {0};
};
