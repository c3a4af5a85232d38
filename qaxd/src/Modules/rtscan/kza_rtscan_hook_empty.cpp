// Entry points of a real-time file hook. This system has no such hook: each entry does
// nothing, and those that should never be reached say so in the log.
#include "kza_rtscan_local.h"
#include "qaxd_log.h"

#define UNEXPECTED() QAXD_LOG_ERR("Unexpected function call: %s", __func__)

int kza_rtscan_handle_config(void *) { return 0; }
int kza_rtscan_handle_purge_cache(void) { return 0; }
int rtscan_handle_query_driver_status(void) { return 0; }
int kza_rtscan_handle_global_config(qaxd_event_t *) { return 0; }
int kza_rtscan_handle_vm_config(qaxd_event_t *) { return 0; }
int kza_rtscan_handle_reg_file_events(qaxd_event_t *) { return 0; }
int kza_rtscan_handle_disable_hook(void) { return 0; }

int kza_rtscan_handle_set_kernel_exclusion(qaxd_event_t *)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_handle_async_scan(qaxd_event_t *)
{
    UNEXPECTED();
    return 0;
}

void kza_rtscan_handle_crash(void) { UNEXPECTED(); }

int kza_rtscan_hook_getattr(kza_scan_priv *, void *)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_getattr_onaccess(kza_scan_priv *, void *)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_reopen(kza_scan_priv *, int)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_unlink(kza_scan_priv *)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_truncate(kza_scan_priv *, int)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_load(void)
{
    UNEXPECTED();
    return 0;
}

int kza_rtscan_hook_unload(void)
{
    UNEXPECTED();
    return 0;
}

int rtscan_config_fn(void *)
{
    UNEXPECTED();
    return 0;
}

int rtscan_hook_fn(void *)
{
    UNEXPECTED();
    return 0;
}
