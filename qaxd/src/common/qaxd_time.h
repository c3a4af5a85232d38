// Time conversions and time stamps shared by every daemon component.
#pragma once
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

uint64_t QAXDTimeNsToSec(uint64_t ns);
uint64_t QAXDTimeNsToMs(uint64_t ns);
uint64_t QAXDTimeNsToUs(uint64_t ns);
uint64_t QAXDTimeUsToSec(uint64_t us);
uint64_t QAXDTimeUsToMs(uint64_t us);
uint64_t QAXDTimeUsToNs(uint64_t us);
uint64_t QAXDTimeMsToSec(uint64_t ms);
uint64_t QAXDTimeMsToUs(uint64_t ms);
uint64_t QAXDTimeMsToNs(uint64_t ms);
uint64_t QAXDTimeSecToMs(uint64_t s);
uint64_t QAXDTimeSecToUs(uint64_t s);
uint64_t QAXDTimeSecToNs(uint64_t s);

// Wall-clock time in nanoseconds since the epoch.
uint64_t QAXDTimeGetTimeStampNS();

// Access, modification and change times of st, whole seconds only, in nanoseconds.
void QAXDTimeStatToNs(const struct stat *st, uint64_t *atime, uint64_t *mtime, uint64_t *ctime);

// ts = now (realtime clock) + us microseconds: the absolute deadline of a timed wait.
void QAXDTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us);
// The same from a given "now"; the seam that lets tests fix the clock.
void QAXDTimeAddUsTo(struct timespec *ts, const struct timespec *now, uint64_t us);
