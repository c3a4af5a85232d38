/*
 * Caches user and group names by numeric ID and fills the cache in the background. A query returns
 * whatever name is cached, even an expired one, and queues the ID when the entry is missing or
 * stale. A background thread, started by Init and stopped by Deinit, wakes on each queued ID or
 * once a second and resolves pending users, then groups, through getpwuid_r and getgrgid_r. Each
 * resolved name is stored with an expiry of now plus CacheExpireTimePeriodInSecond; mapLock guards
 * the maps and pendingLock the queues.
 */
#include "metainv_credential_cache.h"
#include "qaxd_log.h"
#include <cerrno>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <vector>

// Entry lifetime in seconds, 600 by default, exported so other code can change it.
__attribute__((visibility("default"))) int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

CredentialCache::~CredentialCache() { Deinit(); }

bool CredentialCache::Init()
{
    // running is set before the thread starts, so the thread's loop does not exit at once.
    running = true;
    try {
        queryThread = std::thread(&CredentialCache::QueryThreadFunction, this);
    } catch (const std::system_error &e) {
        running = false;
        QAXD_LOG_ERR("[METACRED] Create async query thread failed: rc=%d", e.code().value());
        return false;
    }
    QAXD_LOG_DEBUG("[METACRED] Async query credential thread init successfully");
    inited = true;
    return true;
}

void CredentialCache::Deinit()
{
    // exchange lets only the first caller signal and join the thread; a later call, such as the
    // one from the destructor, only flushes the maps.
    if (running.exchange(false)) {
        wakeUp.notify_all();
        QAXD_LOG_NOTICE("[METACRED] Waiting for async query credential thread to stop ...");
        if (queryThread.joinable())
            queryThread.join();
        QAXD_LOG_NOTICE("[METACRED] Async query credential thread stopped ...");
    }
    FlushCache();
    // The mutexes live as long as the object: a query still in flight after a forced
    // stop must not meet destroyed locks.
    inited = false;
}

void CredentialCache::FlushCache()
{
    std::lock_guard<std::mutex> lock(mapLock);
    userMap.clear();
    groupMap.clear();
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    if (!option) {
        QAXD_LOG_ERR("[METACRED] Invalid parameter");
        return false;
    }
    // Map values are filled in place; an ID seen for the first time gets an empty name until the
    // thread resolves it.
    if (option->users)
        for (auto &entry : *option->users)
            entry.second = QueryCredentialByType(0, entry.first);
    if (option->groups)
        for (auto &entry : *option->groups)
            entry.second = QueryCredentialByType(1, entry.first);
    QAXD_LOG_DEBUG("[METACRED] QueryCredential done");
    return true;
}

std::string CredentialCache::QueryCredentialByType(int type, int id)
{
    std::string answer;
    const int64_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> lock(mapLock);
        auto &map = GetCredentailMapByType(type);
        auto it = map.find(id);
        if (it != map.end()) {
            answer = it->second.name;
            // For example, with expireTime 1000 and now 1001 the old name is returned and a
            // refresh is queued.
            if (now <= it->second.expireTime)
                return answer;
        }
    }
    // Without a resolver nothing would ever take the ID: queue none.
    if (!inited)
        return answer;
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        // The same ID can be queued many times; the thread skips repeats within one pass.
        GetPendingListByType(type).push_back(id);
    }
    wakeUp.notify_one();
    return answer;
}

bool CredentialCache::LookUp(int type, int id, std::string &name)
{
    lookups++;
    long hint = sysconf(type == 0 ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
    // The buffer starts at the sysconf hint, or 1024 bytes, and doubles on ERANGE while it is
    // under 1 MiB: 1024, 2048 and so on up to 1048576. After that, ERANGE makes the lookup return
    // false.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        int rc;
        const char *found = nullptr;
        if (type == 0) {
            struct passwd pw, *result = nullptr;
            rc = getpwuid_r(static_cast<uid_t>(id), &pw, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result)
                found = result->pw_name;
        } else {
            struct group gr, *result = nullptr;
            rc = getgrgid_r(static_cast<gid_t>(id), &gr, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result)
                found = result->gr_name;
        }
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Unknown IDs and errors cache nothing, so the next query queues the ID again.
        if (!found)
            return false;
        name = found;
        return true;
    }
}

void CredentialCache::QueryPendingNamesByType(int type)
{
    size_t n;
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        // Only the entries queued by now are handled, and IDs queued during the pass wait for the
        // next wake-up; the lock is taken once per pop, so queries are not blocked while lookups
        // run.
        n = GetPendingListByType(type).size();
    }
    std::set<int> done;
    for (size_t i = 0; i < n; i++) {
        int id;
        {
            std::lock_guard<std::mutex> lock(pendingLock);
            auto &list = GetPendingListByType(type);
            if (list.empty())
                break;
            id = list.front();
            list.pop_front();
        }
        if (done.count(id))
            continue;
        std::string name;
        if (!LookUp(type, id, name))
            continue;
        const int64_t expiry = static_cast<int64_t>(time(nullptr)) + CacheExpireTimePeriodInSecond;
        {
            std::lock_guard<std::mutex> lock(mapLock);
            GetCredentailMapByType(type)[id] = credential_node_t {name, expiry};
        }
        done.insert(id);
    }
}

void CredentialCache::QueryThreadWaitSignal()
{
    std::unique_lock<std::mutex> lock(waitLock);
    // The one-second timeout limits the delay when a notification arrives while the thread is busy
    // and no one is waiting.
    wakeUp.wait_for(lock, std::chrono::seconds(1));
}

void CredentialCache::QueryThreadFunction(CredentialCache *cache)
{
    while (cache->running) {
        cache->QueryThreadWaitSignal();
        // running is checked again between passes, so Deinit does not have to wait for both passes
        // to finish.
        if (cache->running)
            cache->QueryPendingNamesByType(0);
        if (cache->running)
            cache->QueryPendingNamesByType(1);
    }
    QAXD_LOG_NOTICE("[METACRED] Exit async query credential thread");
}

void CredentialCache::Dump()
{
    QAXD_LOG_DEBUG("[METACRED] Dump Credential start");
    {
        std::lock_guard<std::mutex> lock(mapLock);
        for (const auto &entry : userMap)
            QAXD_LOG_DEBUG("[METACRED] UID=%d, Username=%s", entry.first, entry.second.name.c_str());
        for (const auto &entry : groupMap)
            QAXD_LOG_DEBUG("[METACRED] GID=%d, Groupname=%s", entry.first, entry.second.name.c_str());
    }
    QAXD_LOG_DEBUG("[METACRED] Dump Credential end");
}
