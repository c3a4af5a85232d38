/*
 * Keeps the set of paths being computed under condLock. count mirrors the set's size, so
 * WaitWhileCalculating can skip the lock while nothing is computed. Waiters block on condLock's
 * condition while the predicate finds their path in an active set.
 */
#include "kzinv_set.h"
#include "kzinv_log.h"

void KZINV_Set::SetActive(bool on)
{
    KZINV_ScopeLock guard(&condLock);
    // Deactivating clears the set, which makes every waiter's predicate false.
    active = on ? 1 : 0;
    if (!on) {
        paths.clear();
        count.store(0);
    }
}

bool KZINV_Set::Insert(std::string_view path)
{
    KZINV_ScopeLock guard(&condLock);
    if (!active)
        return false;
    if (!paths.emplace(path).second)
        return false;
    count.store(paths.size());
    return true;
}

bool KZINV_Set::Erase(std::string_view path)
{
    KZINV_ScopeLock guard(&condLock);
    if (!active)
        return false;
    auto it = paths.find(path);
    if (it == paths.end())
        return false;
    paths.erase(it);
    count.store(paths.size());
    return true;
}

bool KZINV_Set::WaitWhileCalculating(const char *path)
{
    // This check takes no lock, so a path inserted right after it is not waited for.
    if (count.load() == 0)
        return false;
    // ctx lives on this stack frame, and the wait returns before the frame ends.
    WaitContext ctx {this, path};
    CondWaitCallbacks_t callbacks {&PredicateFunc, &PreWaitLogFunc,          &PostWaitLogFunc,
                                   &ctx,           const_cast<char *>(path), const_cast<char *>(path)};
    bool waited = false;
    condLock.Wait(waited, callbacks);
    return waited;
}

bool KZINV_Set::PredicateFunc(void *ctx)
{
    if (!ctx)
        return false;
    const WaitContext *wait = static_cast<const WaitContext *>(ctx);
    // An inactive set ends the wait.
    if (!wait->set->active)
        return false;
    return wait->set->paths.find(wait->path) != wait->set->paths.end();
}

void KZINV_Set::PreWaitLogFunc(void *path)
{
    if (path)
        KZINV_LOG_INFO_MSG("[CalHashSet] File hash is calculating, wait for signal: %s", static_cast<char *>(path));
}

void KZINV_Set::PostWaitLogFunc(void *path)
{
    if (path)
        KZINV_LOG_INFO_MSG("[CalHashSet] File hash is calculating, signaled: %s", static_cast<char *>(path));
}
