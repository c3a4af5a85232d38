// Calls between the module's entry, its event switch and the per-file scan.
#pragma once

#include <stdint.h>

#include "scanctrl.h"

// The largest file to scan, MB, from the last global configuration.
uint32_t sctrl_largest_file_mb(void);

// The top-N scanned-files cache of the module.
void sctrl_topn_record(const char *path, uint64_t size, bool open_event, uint64_t micros);
void sctrl_topn_flush(void);
char *sctrl_topn_metrics_json(void); // malloc'ed JSON array of the first ten, or none

// Scan requests and every other object-bound event (the object held by the caller).
int sctrl_scan_event(_sctrl_manager *m, _sctrl_obj *obj, qaxd_event_t *event, void **result,
                     unsigned long *result_size);

void scanctrl_qaxd_module_destroy_impl(void *ctx);
