// What the daemon's modules and libraries read of the program that loads them. The program
// (qaxd, or a test host) defines these and exports them; a module resolves them by name at
// load time and never declares them itself.
#pragma once
#include <stdint.h>

// Values of qaxd_running_platform (-P).
enum KZA_RUNNING_PLATFORM {
    KZA_RUNNING_PLATFORM_NONE = 0,
    KZA_RUNNING_PLATFORM_LINUX = 1,
    KZA_RUNNING_PLATFORM_VA = 2, // the virtual appliance
};

extern "C" {
extern int qaxd_is_daemon;             // 1 once daemon mode was entered
extern uint32_t qaxd_running_platform; // -P: KZA_RUNNING_PLATFORM
extern bool qaxd_rthook_support;       // -R: real-time hooks supported
// Kernel hook descriptors that hook modules may store; the crash handlers close them.
extern int qaxd_rtscan_hook_fd;
extern int qaxd_bm_hook_fd;
extern int qaxd_fanotify_hook_fd;
}
