// Scanning one file: exclusions, the engine scan in a child instance, verdicts per layer,
// detection actions and the active-content checks.
#pragma once

#include <stdint.h>

#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"
#include "scanctrl.h"

// Per-scan user data handed to the engine and reached by every callback.
struct sctrl_scan_user {
    qaxd_scan_result *result;
    ZEIOPlugIn *io;
};

// Exclusions: the matchers answer the scan status an excluded or blocked file takes
// (QAXD_SCAN_STATUS_*), 0 when the file is to be scanned.
int file_in_exclude_table(void *ctx, const _scanctrl_am_config_info *info, qaxd_scan_result *result);
int wildcard_matching(void *ctx, const char *path, const char *dir, const _scanctrl_am_config_info *info,
                      qaxd_scan_result *result);
int wildcard_folder_matching(void *ctx, const char *path, const char *dir, const _scanctrl_am_config_info *info,
                             qaxd_scan_result *result);
int wildcard_filename_matching(const char *path, const _scanctrl_am_config_info *info);
int wildcard_process_matching(const char *image, const _scanctrl_am_config_info *info);
int exclusion_matching(const char *text, char **patterns);
int scanctrl_mime_type_matching(const char *mime, char **patterns);
int cmp_path(void *ctx, qaxd_scan_result *result, const char *configured, int directory);
int path_prefix_differs(const char *path, const char *dir);
void scanctrl_get_fname_offset(const char *path, int32_t *name, int32_t *ext, int32_t *stream);

// Records of a scan result.
int sctrl_scan_add_virus_info(qaxd_scan_result *result, const char *layered, const char *name, uint32_t kind,
                              uint32_t category);
qaxd_scan_error_info *sctrl_scan_add_error_info(qaxd_scan_result *result, const char *layered, uint32_t code);
qaxd_scan_object_info *sctrl_scan_add_object_info(qaxd_scan_result *result, const char *name, const char *ext,
                                                  int32_t type, int32_t sub, uint32_t *mismatch);

// One file.
int am_engine_scanfile_local(ZEIOPlugIn *io, scanctrl_am_engine_t *engine, const char *target,
                             qaxd_scan_result *result);
int am_engine_scan_content(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *result);
// The active-content scanner's tables and settings, from module init to destroy.
void am_engine_sap_init(void);
void am_engine_sap_fini(void);
int am_engine_check_mime_type(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *result);
int am_engine_scan_active_content(ZEIOPlugIn *io, qaxd_scan_result *result);
int am_engine_metainv_filetype_query(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *result, const char *path,
                                     uint32_t operation, int32_t *type, int32_t *sub);
int sctrl_engine_take_action_local(ZEIOPlugIn *io, ZEHANDLE child, qaxd_scan_result *result);

// "./zeapi/tmp" (0700) for the clean copies and the engine's own temporary files.
bool sctrl_ensure_tmp_dir(void);
