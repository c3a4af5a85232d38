/*
 * Times a span on the monotonic clock and logs it. The separate timestamp helper reads wall-clock
 * time instead.
 */
#include "kzinv_profiling.h"
#include "kzinv_log.h"

std::atomic<bool> KZINV_Profiling::EnableProfiling {false};

uint64_t KZINVTimeGetTimeStampNS()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void KZINV_Profiling::StopProfiling()
{
    clock_gettime(CLOCK_MONOTONIC, &stopTime);
    elapsedSec = stopTime.tv_sec - startTime.tv_sec;
    elapsedNsec = stopTime.tv_nsec - startTime.tv_nsec;
    // The nanosecond difference is carried into the seconds. For example, a start at 1.9 s and a
    // stop at 2.1 s give 1 s and −800000000 ns, which becomes 0 s and 200000000 ns.
    if (elapsedNsec < 0) {
        elapsedNsec += 1000000000LL;
        elapsedSec -= 1;
    }
}

void KZINV_Profiling::PrintProfilingResult()
{
    KZINV_LOG_INFO_MSG("[PROFILING] %s used %ld (s) and %ld (ns)", name, static_cast<long>(elapsedSec),
                       static_cast<long>(elapsedNsec));
}
