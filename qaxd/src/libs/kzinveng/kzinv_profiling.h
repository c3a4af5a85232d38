// Scoped profiling timers, atomic counter helpers and time helpers of the engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// Each returns the value after the operation.
inline int KZINV_atomic_add_32(int *target, int delta) { return __atomic_add_fetch(target, delta, __ATOMIC_SEQ_CST); }
// __atomic_add_fetch returns the new value, with sequentially consistent order.
inline long KZINV_atomic_add_64(long *target, long delta)
{
    return __atomic_add_fetch(target, delta, __ATOMIC_SEQ_CST);
}
inline int KZINV_atomic_increment_32(int *target) { return KZINV_atomic_add_32(target, 1); }
inline long KZINV_atomic_increment_64(long *target) { return KZINV_atomic_add_64(target, 1); }
inline int KZINV_atomic_decrement_32(int *target) { return KZINV_atomic_add_32(target, -1); }
inline long KZINV_atomic_decrement_64(long *target) { return KZINV_atomic_add_64(target, -1); }
// Adding 0 is an atomic read-modify-write that returns the current value without changing it.
inline int KZINV_atomic_read_32(int *target) { return KZINV_atomic_add_32(target, 0); }
inline long KZINV_atomic_read_64(long *target) { return KZINV_atomic_add_64(target, 0); }
// Counters are zeroed while others may read them.
inline void KZINV_atomic_zero_64(long *target) { __atomic_store_n(target, 0L, __ATOMIC_SEQ_CST); }

// Wall-clock time in nanoseconds.
uint64_t KZINVTimeGetTimeStampNS();
// The division truncates: for example, 1999999999 ns gives 1 s.
inline uint64_t KZINVTimeNsToSec(uint64_t v) { return v / 1000000000ULL; }
inline uint64_t KZINVTimeNsToMs(uint64_t v) { return v / 1000000ULL; }
inline uint64_t KZINVTimeNsToUs(uint64_t v) { return v / 1000ULL; }
inline uint64_t KZINVTimeSecToMs(uint64_t v) { return v * 1000ULL; }
inline uint64_t KZINVTimeSecToUs(uint64_t v) { return v * 1000000ULL; }
inline uint64_t KZINVTimeSecToNs(uint64_t v) { return v * 1000000000ULL; }
inline uint64_t KZINVTimeMsToSec(uint64_t v) { return v / 1000ULL; }
inline uint64_t KZINVTimeMsToUs(uint64_t v) { return v * 1000ULL; }
inline uint64_t KZINVTimeMsToNs(uint64_t v) { return v * 1000000ULL; }
inline uint64_t KZINVTimeUsToSec(uint64_t v) { return v / 1000000ULL; }
inline uint64_t KZINVTimeUsToMs(uint64_t v) { return v / 1000ULL; }
inline uint64_t KZINVTimeUsToNs(uint64_t v) { return v * 1000ULL; }

// Times its own lifetime and logs it at INFO when profiling was on at both ends.
class KZINV_Profiling {
public:
    KZINV_Profiling() : KZINV_Profiling("Default") {}
    // started records whether profiling was on at construction, because only then was a start time
    // taken.
    explicit KZINV_Profiling(const char *name) : name(name), started(false)
    {
        if (EnableProfiling.load(std::memory_order_relaxed)) {
            StartProfiling();
            started = true;
        }
    }
    virtual ~KZINV_Profiling()
    {
        // Profiling turned on inside the scope has no start time, and profiling turned off inside
        // the scope suppresses the line; either way nothing is logged.
        if (started && EnableProfiling.load(std::memory_order_relaxed)) {
            StopProfiling();
            PrintProfilingResult();
        }
    }
    KZINV_Profiling(const KZINV_Profiling &) = delete;
    KZINV_Profiling &operator=(const KZINV_Profiling &) = delete;

    // The monotonic clock is not moved by wall-clock changes, so the elapsed time stays
    // non-negative.
    void StartProfiling() { clock_gettime(CLOCK_MONOTONIC, &startTime); }
    void StopProfiling();
    void PrintProfilingResult();

    static std::atomic<bool> EnableProfiling;

private:
    const char *name; // a literal of the timed scope
    bool started;
    // The times are zeroed so that an unstarted timer holds no garbage.
    struct timespec startTime {};
    struct timespec stopTime {};
    int64_t elapsedSec = 0;
    int64_t elapsedNsec = 0;
};
