// The set of paths whose hashes some thread is computing right now, with the condition
// other queries for those paths wait on.
#pragma once
#include "kzinv_lock.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

class KZINV_Set {
public:
    KZINV_Set() : active(0), count(0) {}
    ~KZINV_Set() = default;
    KZINV_Set(const KZINV_Set &) = delete;
    KZINV_Set &operator=(const KZINV_Set &) = delete;

    // Activates the set, or deactivates it and removes every path.
    void SetActive(bool on);
    // True when the set is active and did not hold the path (it does now).
    bool Insert(std::string_view path);
    // True when the set is active and held the path (it does not now).
    bool Erase(std::string_view path);
    // Waits while another thread computes the path; true when it waited at least once.
    bool WaitWhileCalculating(const char *path);
    void SignalAll() { condLock.SignalAll(); }

    // Wait callbacks: the context of the predicate is a WaitContext, the log
    // functions' argument the path text.
    struct WaitContext {
        KZINV_Set *set;
        std::string_view path;
    };
    static bool PredicateFunc(void *ctx);
    static void PreWaitLogFunc(void *path);
    static void PostWaitLogFunc(void *path);

private:
    uint8_t active;
    std::set<std::string, std::less<>> paths;
    // The number of paths, changed under the mutex: reading 0 tells a query that no
    // computation runs, exactly as testing the predicate under the mutex would.
    std::atomic<size_t> count;
    KZINV_PThread_CondLock condLock;
};
