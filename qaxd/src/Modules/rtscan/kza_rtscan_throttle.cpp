// CPU limiting of the executor's single worker and the task's CPU report line.
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "kza_rtscan_local.h"
#include "qaxd_log.h"
#include "sol_platform.h"

namespace {

// Reads the calling thread's CPU time in milliseconds; a failed read is logged and gives 0, which
// CheckCPULimit takes as no reading and so skips throttling.
uint32_t thread_cpu_ms(void)
{
    int64_t ms = sol_thread_cpu_ms();
    if (ms < 0) {
        QAXD_LOG_ERR("getrusage() error %d.", -1);
        return 0;
    }
    return (uint32_t)ms;
}

bool format_time(const struct timeval *tv, char *buf, size_t len)
{
    struct tm tm;
    time_t t = tv->tv_sec;
    return localtime_r(&t, &tm) && strftime(buf, len, "%Y-%m-%dT%H:%M:%S%z", &tm) > 0;
}

} // namespace

// A replaceable pointer: CheckCPULimit, DumpCPUTime and the task's start baseline all read CPU
// time through it.
uint32_t (*get_cpu_time)(void) = thread_cpu_ms;

int64_t kza_rtscan_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int GetCPULimit(kza_rtscan_task *task) { return __atomic_load_n(&task->cpu_limit, __ATOMIC_SEQ_CST); }

int SetCPULimit(kza_rtscan_task *task, int limit)
{
    int old = GetCPULimit(task);
    if (limit != old) {
        // The unsigned cast also sends negative limits here, so only 0..100 is ever stored.
        if ((unsigned)limit > 100) {
            QAXD_LOG_ERR("%s() limit(%d) change to 0", __func__, limit);
            limit = 0;
        }
        __atomic_store_n(&task->cpu_limit, limit, __ATOMIC_SEQ_CST);
    }
    // Reread rather than returning limit, so the log and the caller see what is stored.
    int stored = GetCPULimit(task);
    QAXD_LOG_NOTICE("SetCPULimit %d -> %d", old, stored);
    return stored;
}

int CheckCPULimit(kza_rtscan_task *task)
{
    int l = GetCPULimit(task);
    // 0 and 100 both mean no throttling; a sleep is computed at most once per 100 ms window.
    if (l < 1 || l > 99)
        return 0;
    int64_t now = kza_rtscan_monotonic_us();
    if (now - task->cpu_window_start <= 100000)
        return 0;
    int32_t c = (int32_t)get_cpu_time();
    if (c <= 0)
        return 0;
    // The sleep that brings use down to l percent: with l = 25 and 40 ms of CPU since the
    // baseline, 40 * 75 / 25 = 120 ms.
    int32_t s = (int32_t)((c - (int32_t)task->cpu_last_ms) * (100 - l) / l);
    if (s > 1000)
        s = 1000;
    if (s == 0)
        return 0;
    // The baseline moves only when a sleep is due, so small deltas add up to the next check.
    task->cpu_last_ms = (uint32_t)c;
    task->cpu_window_start = kza_rtscan_monotonic_us();
    // A negative result, from a counter that went back, still resets the baseline but gives no
    // sleep.
    if (s < 0)
        return 0;
    task->sleep_ms += (uint32_t)s;
    return s;
}

void DumpCPUTime(kza_rtscan_task *task)
{
    if (!qaxd_log_enabled(QAXD_LOG_NOTICE))
        return;
    struct timeval now, run;
    gettimeofday(&now, NULL);
    char start_text[64], now_text[64];
    if (!format_time(&task->start_time, start_text, sizeof(start_text)) ||
        !format_time(&now, now_text, sizeof(now_text)))
        return;
    GTimeVal_diff(&run, &now, &task->start_time);
    QAXD_LOG_NOTICE("ODS CPU:%d%% file:%d Start: [%s] Now: [%s] Run: [%ld.%05ld] RealCPU: %d/%d/%d Sleep: %d/%d",
                    GetCPULimit(task), (int)__atomic_load_n(&task->nr_file, __ATOMIC_SEQ_CST), start_text, now_text,
                    (long)run.tv_sec, (long)run.tv_usec, (int)task->cpu_start_ms, (int)task->cpu_last_ms,
                    (int)get_cpu_time(), (int)task->sleep_ms, 0);
}
