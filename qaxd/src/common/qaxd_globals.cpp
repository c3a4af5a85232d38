/*
 * Defines the daemon's process-wide start time, FIPS flag, appliance flag and memory limit,
 * exported with default visibility.
 */
#include "qaxd_globals.h"

extern "C" {
__attribute__((visibility("default"))) uint64_t qaxd_started_time_us = 0;
__attribute__((visibility("default"))) int qaxd_fips_mode_on = 0;
__attribute__((visibility("default"))) int qaxd_running_on_kzva = 0;
__attribute__((visibility("default"))) uint32_t qaxd_mem_limit = 0x20000000;
}
