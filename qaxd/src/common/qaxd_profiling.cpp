/*
 * Accumulates elapsed time over CLOCK_MONOTONIC. For each interval, profilingInit zeroes a record,
 * profilingTimeStart and profilingTimeStop stamp it, and profilingTimeDiff adds stop minus start
 * to a running total and bumps the count. The getters turn the total into nanoseconds,
 * milliseconds or a per-count average. ScopeTimer wraps one record: it starts timing on
 * construction when ScopeTimerEnabled is set, then stops, accumulates and logs once on
 * destruction.
 */
#include "qaxd_profiling.h"
#include "qaxd_log.h"
#include <cstring>
#include <ctime>

static void read_clock(int64_t *sec, int64_t *nsec)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
}

void profilingInit(qaxd_profiling_t *record, const char *name)
{
    // Zeroing resets the count and the total; g_strlcpy truncates the name to fit the 32-byte
    // field with its terminator.
    memset(record, 0, sizeof(*record));
    if (name)
        g_strlcpy(record->name, name, sizeof(record->name));
}

void profilingTimeStart(qaxd_profiling_t *record) { read_clock(&record->start.sec, &record->start.nsec); }
void profilingTimeStop(qaxd_profiling_t *record) { read_clock(&record->stop.sec, &record->stop.nsec); }

void profileTimeAdd(qaxd_profiling_t *record, qaxd_profiling_interval_t interval)
{
    record->total.sec += interval.sec;
    record->total.nsec += interval.nsec;
    // Keeps nsec below 10^9: a total of 1 s 800000000 ns plus 0 s 500000000 ns becomes 2 s
    // 300000000 ns.
    while (record->total.nsec > 999999999) {
        record->total.sec += 1;
        record->total.nsec -= 1000000000;
    }
}

qaxd_profiling_interval_t profilingTimeDiff(qaxd_profiling_t *record)
{
    qaxd_profiling_interval_t d;
    int64_t sec = record->stop.sec - record->start.sec;
    int64_t nsec = record->stop.nsec - record->start.nsec;
    // Borrows a second when the nanoseconds go negative: start 5.9 s and stop 7.1 s give 2 s and
    // -800000000 ns, which become 1 s and 200000000 ns.
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000;
    }
    d.sec = static_cast<uint64_t>(sec);
    d.nsec = nsec;
    profileTimeAdd(record, d);
    record->count += 1;
    // Returns the running total after this interval, not the interval itself.
    return {record->total.sec, record->total.nsec};
}

uint64_t profilingGetEscapedTimeNS(const qaxd_profiling_t *record)
{
    return record->total.sec * 1000000000ULL + static_cast<uint64_t>(record->total.nsec);
}

double profilingGetEscapedTimeMS(const qaxd_profiling_t *record)
{
    return static_cast<double>(profilingGetEscapedTimeNS(record)) / 1e6;
}

double profilingGetAverageTimeNS(const qaxd_profiling_t *record)
{
    // An empty record averages to 0 instead of dividing by zero.
    if (record->count == 0)
        return 0;
    return static_cast<double>(profilingGetEscapedTimeNS(record)) / record->count;
}

double profilingGetAverageTimeMS(const qaxd_profiling_t *record)
{
    if (record->count == 0)
        return 0;
    return profilingGetEscapedTimeMS(record) / record->count;
}

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer("") {}

ScopeTimer::ScopeTimer(const char *name) : m_started(false)
{
    // The switch is read only here, so changing it later does not affect timers already built.
    // m_started tells the destructor whether there is anything to stop.
    if (!ScopeTimerEnabled)
        return;
    profilingInit(&m_record, name);
    profilingTimeStart(&m_record);
    m_started = true;
}

ScopeTimer::~ScopeTimer()
{
    if (!m_started)
        return;
    profilingTimeStop(&m_record);
    profilingTimeDiff(&m_record);
    if (qaxd_log_enabled(QAXD_LOG_NOTICE))
        g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kz_am/%d] | [PROFILING] %s used %ld ns, %.3f ms | %s:%d:%s", QAXD_LOG_NOTICE,
              m_record.name, static_cast<long>(profilingGetEscapedTimeNS(&m_record)),
              profilingGetEscapedTimeMS(&m_record), "scope_timer", __LINE__, __func__);
}
