// qaxd_rtscan_filter: the lists a file scan module filters files by, answered by scan
// control for a VM's configuration; qaxd_rtscan_config: a VM's real-time configuration,
// one filter per policy plus the hour-of-week table. Every list and text is owned.
// Names follow the file scan modules' description (nr_include_ext, include_exts, ...).
#pragma once

#include <stdint.h>

#include "qaxd_vmid.h"

typedef struct qaxd_rtscan_filter {
    uint32_t nr_include_ext;
    char **include_exts;
    uint32_t nr_include_dir;
    char **include_dirs;
    uint32_t nr_exclude_ext;
    char **exclude_exts;
    uint32_t nr_exclude_dir;
    char **exclude_dirs;
    uint32_t nr_exclude_proc;
    char **exclude_procs;
    uint32_t cfg_not_scan_network_directory;
} qaxd_rtscan_filter;

typedef struct qaxd_rtscan_config {
    KzAm_VmId uuid;
    int32_t nr_config;
    qaxd_rtscan_filter **filters; // owned array of nr_config owned filters (entries may be none)
    int32_t rts_idx[168];         // hour of the week -> filter index, -1 none
    int32_t ms_idx;
    int32_t ss_idx;
    uint32_t rtFeaturesOn; // bit 0: real-time scanning in some hour; bit 2: sensor on
} qaxd_rtscan_config;

#ifdef __cplusplus
extern "C" {
#endif

// Frees the five lists (each text, then the array) and the filter. NULL is ignored.
void qaxd_event_free_rtscan_filter(void *filter);
// Frees each of n filters and the array.
void qaxd_event_free_rtscan_filters(qaxd_rtscan_filter **filters, int n);
// Frees each of nr_config filters, the array and the record.
void qaxd_event_free_rtscan_config(void *config);
// Deep copy; a list without an array stays empty. NULL on failure (nothing leaked).
qaxd_rtscan_filter *qaxd_event_copy_rtscan_filter(const qaxd_rtscan_filter *filter);
// Copy of an array of n filters; none entries stay none. NULL on failure.
qaxd_rtscan_filter **qaxd_event_copy_rtscan_filters(qaxd_rtscan_filter *const *filters, int n);

#ifdef __cplusplus
}
#endif
