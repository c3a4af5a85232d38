// Real-time scan configuration records of the per-file scan service: one scan filter per
// policy of a VM configuration, the hour-of-week table and a few summary bits. The
// records are the common library's, so its free functions free them as well.
#pragma once

#include <stdint.h>

#include "qaxd_rtscan_filter.h"
#include "qaxd_vm_config.h"

#define AMSCAN_RT_FEATURE_REALTIME 0x1u // some hour of the week has real-time scanning
#define AMSCAN_RT_FEATURE_SENSOR 0x4u   // the VM's sensor indicator or activity is on

// New record for the VM, or NULL when memory runs out (nothing leaked).
qaxd_rtscan_config *AmscanConfigGenerateFromVMConfig(const qaxd_vm_config *vm);
// New filter from the policy's lists, or NULL.
qaxd_rtscan_filter *AmscanConfigGenerateFilter(const qaxd_am_config *am);
// Entries of a comma-separated text: the first runs from the text's first character to
// the end of its first token, later ones are the remaining tokens. NULL and count 0 on
// failure.
char **AmscanConfigCopyStringList(const char *text, uint32_t *count);
void AmscanConfigFree(qaxd_rtscan_config *config);
void AmscanConfigFreeFilter(qaxd_rtscan_filter *filter);
void AmscanConfigFreeStringList(char **list, uint32_t count);
void AmscanConfigDump(const qaxd_rtscan_config *config);

// Test seam: the n-th allocation from now (0 = the next) fails; -1 never.
extern int amscan_config_fail_alloc_at;
