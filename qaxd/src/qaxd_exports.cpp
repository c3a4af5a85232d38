// Data of the program that the modules it loads import by name.
#include "qaxd_daemon.h"

extern "C" {
// qaxd_do_daemon sets this to 1 before it detaches.
__attribute__((visibility("default"))) int qaxd_is_daemon = 0;
__attribute__((visibility("default"))) uint32_t qaxd_running_platform = 0;
__attribute__((visibility("default"))) bool qaxd_rthook_support = false;
__attribute__((visibility("default"))) char *qaxd_ini_file = nullptr;
__attribute__((visibility("default"))) int qaxd_rtscan_hook_fd = -1;
__attribute__((visibility("default"))) int qaxd_bm_hook_fd = -1;
__attribute__((visibility("default"))) int qaxd_fanotify_hook_fd = -1;
__attribute__((visibility("default"))) int qaxd_debug_level = 5;
// In seconds; qaxd_options_defaults resets it to 5 and -V raises it to 20.
__attribute__((visibility("default"))) int qaxd_exit_timeout = 5;
// Set to the monitor's pid after the second fork; remove_pid_file deletes the pid file only when
// getpid() equals it, so a forked worker never does.
__attribute__((visibility("default"))) pid_t qaxd_monitor_pid = 0;
}
