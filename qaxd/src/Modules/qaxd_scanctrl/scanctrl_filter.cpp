// Scan filters and real-time configuration records built from configuration infos, and
// the purge-all-cache event to the on-demand scan executor.
#include <cstdlib>
#include <cstring>

#include "qaxd_log.h"
#include "scanctrl.h"

// Copies a NULL-terminated array into a counted list; false when memory ran out (the
// list is then left empty and nothing is leaked).
static bool copy_list(char *const *src, uint32_t *count, char ***dst)
{
    *count = 0;
    *dst = nullptr;
    // A null source gives an empty list and counts as success.
    if (!src)
        return true;
    uint32_t n = 0;
    while (src[n])
        ++n;
    // Allocates at least one slot, so an existing but empty source still gives a non-null array
    // with count 0.
    char **array = static_cast<char **>(calloc(n ? n : 1, sizeof(char *)));
    if (!array)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        array[i] = strdup(src[i]);
        if (!array[i]) {
            // Frees the copies made so far, so a partial list is never returned.
            for (uint32_t j = 0; j < i; ++j)
                free(array[j]);
            free(array);
            return false;
        }
    }
    *count = n;
    *dst = array;
    return true;
}

qaxd_rtscan_filter *generate_rtscan_filter(const _scanctrl_am_config_info *info)
{
    if (!info)
        return nullptr;
    auto *filter = static_cast<qaxd_rtscan_filter *>(calloc(1, sizeof(qaxd_rtscan_filter)));
    if (!filter)
        return nullptr;
    // Copies the lists in order, stopping at the first failure; rtscan_filter_delete then releases
    // whatever was filled.
    bool ok = copy_list(info->scan_dir_array, &filter->nr_include_dir, &filter->include_dirs) &&
              copy_list(info->exception_dir_list_array, &filter->nr_exclude_dir, &filter->exclude_dirs) &&
              copy_list(info->exception_proc_list_array, &filter->nr_exclude_proc, &filter->exclude_procs) &&
              copy_list(info->extlist_Process_array, &filter->nr_include_ext, &filter->include_exts) &&
              copy_list(info->extlist_ProcessExclude_array, &filter->nr_exclude_ext, &filter->exclude_exts);
    if (!ok) {
        rtscan_filter_delete(filter);
        return nullptr;
    }
    // Network directories are marked as not scanned only when a config exists and its
    // scan_network_dir is 0.
    filter->cfg_not_scan_network_directory = info->config && info->config->scan_network_dir == 0 ? 1 : 0;
    return filter;
}

void rtscan_filter_delete(qaxd_rtscan_filter *filter) { qaxd_event_free_rtscan_filter(filter); }

qaxd_rtscan_config *generate_rtscan_config(const qaxd_vm_config *vm, _scanctrl_am_config_info *const *infos)
{
    if (!vm)
        return nullptr;
    auto *config = static_cast<qaxd_rtscan_config *>(calloc(1, sizeof(qaxd_rtscan_config)));
    if (!config)
        return nullptr;
    memcpy(config->uuid, vm->uuid, sizeof(config->uuid));
    // A negative count is clamped to 0, which leaves filters null.
    config->nr_config = vm->n_am_config > 0 ? vm->n_am_config : 0;
    if (config->nr_config > 0) {
        config->filters = static_cast<qaxd_rtscan_filter **>(calloc(config->nr_config, sizeof(qaxd_rtscan_filter *)));
        if (!config->filters) {
            free(config);
            return nullptr;
        }
        // A failed filter build leaves a null slot instead of failing the whole config; with null
        // infos, every slot is null.
        for (int i = 0; i < config->nr_config; ++i)
            config->filters[i] = infos ? generate_rtscan_filter(infos[i]) : nullptr;
    }
    config->ms_idx = (int8_t)vm->ms_idx; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
    config->ss_idx = (int8_t)vm->ss_idx; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; ++h) {
        config->rts_idx[h] = (int8_t)vm->rts_idx[h]; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
        // Bit 0x1 is set when any hour of the week holds an index that is non-negative after the
        // cast.
        if (config->rts_idx[h] >= 0)
            config->rtFeaturesOn |= 0x1u;
    }
    if (vm->sensor.sensor_indicator_enabled != 0)
        config->rtFeaturesOn |= 0x4u;
    return config;
}

void rtscan_config_delete(qaxd_rtscan_config *config) { qaxd_event_free_rtscan_config(config); }

// Returns the synchronous send result, or -1 when the event could not be allocated.
int scanctrl_send_purge_cache_event(void)
{
    QAXD_LOG_DEBUG("[SCAN] --> purge_cache_event_new_and_send()");
    qaxd::Event event(qaxd::Module::Executor, qaxd::Module::ScanControl, QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE);
    if (!event) {
        QAXD_LOG_CRIT("[SCAN] qaxd_event_alloc() failed");
        QAXD_LOG_ERR("[SCAN] ERROR %s", "scanctrl_send_purge_cache_event");
        return -1;
    }
    QAXD_LOG_INFO("[SCAN] send_qaxd_event_sync(QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    int rc = event.send_sync();
    // Releases the event right after the send, before the result is logged.
    event.reset();
    if (rc != 0)
        QAXD_LOG_CRIT("[SCAN] send_qaxd_event_sync(QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE) failed:%d", rc);
    QAXD_LOG_INFO("[SCAN] send_qaxd_event_sync(QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    QAXD_LOG_DEBUG("[SCAN] <-- purge_cache_event_new_and_send()");
    return rc;
}
