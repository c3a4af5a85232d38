// Profiling timers over the monotonic high-resolution clock.
#pragma once
#include <cstdint>

struct qaxd_profiling_t {
    int32_t count;
    struct {
        int64_t sec;
        int64_t nsec;
    } start, stop;
    struct {
        uint64_t sec;
        int64_t nsec; // kept below 10^9
    } total;
    char name[32];
};

struct qaxd_profiling_interval_t {
    uint64_t sec;
    int64_t nsec;
};

void profilingInit(qaxd_profiling_t *record, const char *name);
void profilingTimeStart(qaxd_profiling_t *record);
void profilingTimeStop(qaxd_profiling_t *record);
// Adds stop - start to the total and counts it; returns the new total.
qaxd_profiling_interval_t profilingTimeDiff(qaxd_profiling_t *record);
void profileTimeAdd(qaxd_profiling_t *record, qaxd_profiling_interval_t interval);
uint64_t profilingGetEscapedTimeNS(const qaxd_profiling_t *record);
double profilingGetEscapedTimeMS(const qaxd_profiling_t *record);
double profilingGetAverageTimeMS(const qaxd_profiling_t *record);
double profilingGetAverageTimeNS(const qaxd_profiling_t *record);

// Times its scope when the class-wide switch is on; logs the result at level 5.
class ScopeTimer {
public:
    static bool ScopeTimerEnabled;
    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;

private:
    qaxd_profiling_t m_record;
    bool m_started;
};
