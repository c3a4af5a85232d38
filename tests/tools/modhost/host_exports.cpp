// Data the daemon program exports to the modules it loads. Every test host that loads
// daemon modules links this object and is built with ENABLE_EXPORTS, so modules resolve
// these symbols from the host exactly as they do from qaxd.
#include "qaxd_program.h"

extern "C" {
__attribute__((visibility("default"))) uint32_t qaxd_running_platform = 0;
__attribute__((visibility("default"))) bool qaxd_rthook_support = false;
__attribute__((visibility("default"))) int qaxd_is_daemon = 0;
__attribute__((visibility("default"))) int qaxd_rtscan_hook_fd = -1;
__attribute__((visibility("default"))) int qaxd_bm_hook_fd = -1;
__attribute__((visibility("default"))) int qaxd_fanotify_hook_fd = -1;
}
