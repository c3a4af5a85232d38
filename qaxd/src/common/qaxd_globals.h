// Process-wide values of the daemon that its modules and libraries read. The daemon
// sets them at start; elsewhere (tools, test hosts) they keep their initial values.
#pragma once
#include <stdint.h>

extern "C" {
extern uint64_t qaxd_started_time_us; // wall-clock start time of the daemon, microseconds (0)
extern int qaxd_fips_mode_on;         // 1 when the crypto library runs in FIPS mode (0)
extern int qaxd_running_on_kzva;      // 1 when running on the virtual appliance (0)
extern uint32_t qaxd_mem_limit;       // memory limit in bytes, reported in metrics (0x20000000)
}
