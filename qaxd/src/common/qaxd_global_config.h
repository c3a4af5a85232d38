// qaxd_global_config: daemon-wide settings, built by the command bridge from the global
// policy and delivered with the global-config event (destructor
// qaxd_event_free_global_config).
//
// Names: the record's own description names some fields and describes the rest; the names
// the command bridge uses are adopted for those. Where the descriptions differ:
//  - the full-scan worker count is the bridge's max_concurrent_scans (kept u32);
//  - the "extended engine assessment switch" after the extended scan switch is the field
//    the bridge fills from fetchPatternWithNewAuid (fetch_pattern_with_new_auid); scan
//    control copies it and does not use it;
//  - the further word after agent_version is write_deferred_scan (a u32 here, an 8-bit
//    flag in the bridge's description; it only holds 0 or 1);
//  - the further switch and word after driver_fallback are multi_thread_scan and
//    multi_thread_scan_count; the further text is rt_skip_fs_types; the second proxy is
//    kzm_proxy; the last word is cpu_label_level (1 "UL" and others, 2 "L", 3 "EL").
#pragma once

#include <stdint.h>

// Bits of features.
#define QAXD_FEATURE_AC 0x001u
#define QAXD_FEATURE_AM 0x002u
#define QAXD_FEATURE_DPI 0x004u
#define QAXD_FEATURE_FW 0x008u
#define QAXD_FEATURE_ICAP 0x010u
#define QAXD_FEATURE_IM 0x020u
#define QAXD_FEATURE_LI 0x040u
#define QAXD_FEATURE_RELAY 0x080u
#define QAXD_FEATURE_SAP 0x100u
#define QAXD_FEATURE_PLX 0x200u
#define QAXD_FEATURE_SENSOR 0x400u

// A proxy setting, embedded in the global configuration.
typedef struct qaxd_proxy_config {
    uint32_t enable;
    uint32_t type; // 0, 1 or 2
    int32_t port;
    uint32_t auth_enable;
    char *addr; // owned
    char *user; // owned
    char *pass; // owned
} qaxd_proxy_config;

typedef struct qaxd_global_config {
    uint32_t tuvo_enable;
    int32_t n_tuvo_server;
    char **tuvo_servers; // owned list of n_tuvo_server texts
    uint32_t global_server_enable;
    uint32_t disable_verify_peer;
    char *tuvo_global_server;
    uint32_t proxy_enable;
    char *proxy_addr;
    int32_t proxy_port;
    uint32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass;
    char *manager_guid;
    char *agent_guid;
    int32_t max_quarantined_space_mb;
    int32_t max_guest_quarantined_space_mb;
    int32_t max_quarantined_file_size_b;
    int32_t max_file_scan_size_mb;
    uint32_t max_concurrent_scans; // full-scan workers; 0 leaves the count unchanged
    int32_t conf_from_agent;
    uint32_t host_id;
    char *host_guid;
    char *host_name;
    uint32_t tenant_id;
    char *tenant_guid;
    char *tenant_name;
    char *company_id;
    uint8_t sap_feature_on;
    uint32_t zeapix_scan_enabled;
    uint32_t fetch_pattern_with_new_auid;
    char *pluvex_server;
    qaxd_proxy_config pluvex_proxy;
    uint16_t features; // QAXD_FEATURE_*
    char *database_key;
    char *agent_version;
    uint32_t write_deferred_scan;
    uint8_t im_realtime;
    uint8_t container_file_on_access_scan;
    uint32_t thread_pool_mode;
    uint32_t driver_fallback;
    uint8_t multi_thread_scan;
    uint32_t multi_thread_scan_count;
    uint32_t agent_hardening;
    char *agent_harden_password;
    uint32_t pattern_ring_paused;
    char *qlk_host_guid;
    char *qlk_tenant_guid;
    char *qlk_inv_url;
    char *qlk_hardcode_device_key;
    char *qlk_device_key;
    char *qlk_backend_url;
    char *qlk_device_id;
    char *qlk_server_key;
    char *rt_skip_fs_types;
    qaxd_proxy_config kzm_proxy;
    char *cpu_usage;
    uint32_t cpu_label_level;
} qaxd_global_config;

#ifdef __cplusplus
extern "C" {
#endif

// A zeroed record; n > 0 also gives n_tuvo_server = n and a zeroed array of n texts.
// NULL when memory runs out (the record is not leaked).
qaxd_global_config *qaxd_event_new_global_config(int n);
// Frees every server text (n_tuvo_server of them) and the array, every owned text, both
// proxies' texts, then the record. NULL is ignored.
void qaxd_event_free_global_config(void *config);
// Frees the three texts of one embedded proxy and clears them; the record stays.
void qaxd_event_free_proxy_config(qaxd_proxy_config *proxy);

#ifdef __cplusplus
}
#endif
