/*
 * Converts between seconds, milliseconds, microseconds and nanoseconds by integer multiplication
 * or truncating division, and builds realtime-clock time stamps and absolute deadlines for timed
 * waits. QAXDTimeUpdateAddAbsTimeWithUs reads the clock and leaves the arithmetic to
 * QAXDTimeAddUsTo.
 */
#include "qaxd_time.h"

uint64_t QAXDTimeNsToSec(uint64_t ns) { return ns / 1000000000ULL; }
uint64_t QAXDTimeNsToMs(uint64_t ns) { return ns / 1000000ULL; }
uint64_t QAXDTimeNsToUs(uint64_t ns) { return ns / 1000ULL; }
uint64_t QAXDTimeUsToSec(uint64_t us) { return us / 1000000ULL; }
uint64_t QAXDTimeUsToMs(uint64_t us) { return us / 1000ULL; }
uint64_t QAXDTimeUsToNs(uint64_t us) { return us * 1000ULL; }
uint64_t QAXDTimeMsToSec(uint64_t ms) { return ms / 1000ULL; }
uint64_t QAXDTimeMsToUs(uint64_t ms) { return ms * 1000ULL; }
uint64_t QAXDTimeMsToNs(uint64_t ms) { return ms * 1000000ULL; }
uint64_t QAXDTimeSecToMs(uint64_t s) { return s * 1000ULL; }
uint64_t QAXDTimeSecToUs(uint64_t s) { return s * 1000000ULL; }
uint64_t QAXDTimeSecToNs(uint64_t s) { return s * 1000000000ULL; }

uint64_t QAXDTimeGetTimeStampNS()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds scaled to nanoseconds plus the fraction: 12 s and 500 ns give 12000000500.
    return QAXDTimeSecToNs(static_cast<uint64_t>(ts.tv_sec)) + static_cast<uint64_t>(ts.tv_nsec);
}

void QAXDTimeStatToNs(const struct stat *st, uint64_t *atime, uint64_t *mtime, uint64_t *ctime)
{
    *atime = QAXDTimeSecToNs(static_cast<uint64_t>(st->st_atime));
    *mtime = QAXDTimeSecToNs(static_cast<uint64_t>(st->st_mtime));
    *ctime = QAXDTimeSecToNs(static_cast<uint64_t>(st->st_ctime));
}

// The microsecond remainder adds less than 1e9 ns to a tv_nsec already below 1e9, so one carry is
// enough: 5.9 s plus 200000 us gives nsec 1.1e9, normalised to 6 s and 1e8 ns.
void QAXDTimeAddUsTo(struct timespec *ts, const struct timespec *now, uint64_t us)
{
    ts->tv_sec = now->tv_sec + static_cast<time_t>(us / 1000000ULL);
    ts->tv_nsec = now->tv_nsec + static_cast<long>((us % 1000000ULL) * 1000ULL);
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

void QAXDTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    QAXDTimeAddUsTo(ts, &now, us);
}
