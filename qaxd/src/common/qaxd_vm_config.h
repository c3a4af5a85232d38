// qaxd_vm_config: one VM's assignment of anti-malware policies, built by the command
// bridge from the VM policy and delivered with the VM-config event (destructor
// qaxd_event_free_vm_config).
//
// Names are the command bridge's. Where the descriptions differ: the record's own
// description puts the sensor block's text last, the bridge lists filtering_rules_override
// among the words; the text is last here. The "further settings" before the sensor block
// and the "further words" after it, which nobody names or fills, are left out.
#pragma once

#include <stdint.h>

#include "qaxd_am_config.h"
#include "qaxd_vmid.h"

#define QAXD_HOURS_PER_WEEK 168
#define QAXD_VM_CONFIG_NO_INDEX 255

typedef struct qaxd_sensor_config {
    int32_t sensor_indicator_enabled;
    int32_t sensor_activity_enabled;
    int32_t calculate_all_file_hashes;
    int32_t activity_data_format;
    int32_t activity_debug_mode;
    int32_t w7_nuro_enabled;
    int32_t p3vx_ioc_enabled;
    int32_t file_chmod_event_enabled;
    int32_t file_delete_event_enabled;
    int32_t file_types_all_supported;
    char *filtering_rules_override; // owned
} qaxd_sensor_config;

typedef struct qaxd_vm_config {
    KzAm_VmId uuid;
    int32_t conf_from_agent; // copied by scan control
    int32_t n_am_config;
    qaxd_am_config **am_configs;         // owned array of n_am_config owned records (entries may be none)
    uint8_t ss_idx;                      // scheduled-scan policy index, 255 none
    uint8_t ms_idx;                      // manual-scan policy index, 255 none
    int8_t rts_idx[QAXD_HOURS_PER_WEEK]; // real-time policy index per hour of the week, -1 none
    qaxd_sensor_config sensor;
    char *kernel_exclude_folder;
    char *kernel_exclude_file;
    char *kernel_exclude_process;
    char *kernel_exclude_folder_all;
    char *kernel_exclude_file_all;
    char *kernel_exclude_process_all;
} qaxd_vm_config;

#ifdef __cplusplus
extern "C" {
#endif

// A zeroed record for the VM (at most 47 characters of uuid), both indexes 255, all hour
// entries -1; n > 0 also gives n_am_config = n and a zeroed array of n pointers.
// NULL when memory runs out.
qaxd_vm_config *qaxd_event_new_vm_config(const char *uuid, int n);
// Frees every AM configuration of the array (n_am_config of them) and the array, the
// sensor text, the six owned texts and the record. NULL is ignored.
void qaxd_event_free_vm_config(void *config);
// Frees the sensor text and clears it; the record stays.
void qaxd_event_free_sensor_config(qaxd_sensor_config *sensor);

#ifdef __cplusplus
}
#endif
