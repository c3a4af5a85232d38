// Calls between the module's entry, its event switch and the per-file scan.
#pragma once

#include <stdint.h>

#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"
#include "scanctrl.h"

// The largest file to scan, MB, from the last global configuration (0 before it).
uint32_t sctrl_get_max_file_scan_size(void);

// The top-N scanned-files cache of the module.
void sctrl_topn_record(const char *path, uint64_t size, bool open_event, uint64_t micros);
void sctrl_topn_flush(void);
void sctrl_topn_create(void);  // the shared object's load
void sctrl_topn_destroy(void); // its unload
unsigned sctrl_topn_size(void);
// Writes the first ten as the top-N report to fd (closed here).
void sctrl_topn_write_report(int fd);
// Sets the largest file to scan (MB); the per-file scan reads it.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);
char *sctrl_topn_metrics_json(void); // malloc'ed JSON array of the first ten, or none

// Scan requests and every other object-bound event (the object held by the caller).
int sctrl_do_scan(_sctrl_manager *m, ZEIOPlugIn *io, _sctrl_obj *obj, qaxd_scan_request *request,
                  qaxd_scan_result *result);
void scanctrl_determine_send_dispatch_result(qaxd_scan_result *result, uint32_t *action);
void sctrl_send_scan_result_event(qaxd_scan_result *result);
void sctrl_scan_report(int kind, const char *text);
int sctrl_scan_event(_sctrl_manager *m, _sctrl_obj *obj, qaxd_event_t *event, void **result,
                     unsigned long *result_size);

void scanctrl_qaxd_module_destroy_impl(void *ctx);
