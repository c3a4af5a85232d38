// The cloud query client's context, server nodes, fail-open state and the functions its
// two sources share. Not for scan control: it sees only qaxd_tuvo.h.
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include "qaxd_tuvo.h"
#include "tuvo_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

// One server the check thread tests.
typedef struct qaxd_tuvo_server {
    char *url;                   // owned
    struct timeval working_time; // when it became the working server
    int error_count;             // failed checks since the last success (atomic)
    int retry_count;             // failed checks after the first one
    struct timeval check_time;   // last check; 0 = never checked
    int status_code;             // code of the last check
    int detail_code;             // detail code of the last check
    int global;                  // 1: the entry of the global server
} qaxd_tuvo_server;

struct __qaxd_tuvo_ctx {
    ZE_TUVO_HANDLE m_handle;
    TUVO_GLOBAL_CONFIG m_global_config;
    TUVO_SERVER_CONFIG_EX m_server_config; // read by the check thread; changed only while it is stopped
    void (*m_purge_cache)(void);
    uint32_t m_running;               // check thread running (atomic)
    uint32_t m_terminate;             // under m_mutex
    GList *m_servers;                 // of qaxd_tuvo_server*, owned
    qaxd_tuvo_server m_global_server; // url owned
    qaxd_tuvo_server *m_working;      // a node of m_servers or &m_global_server
    uint32_t m_query_errors;          // atomic
    GThread *m_thread;
    pthread_cond_t m_cond; // monotonic clock
    pthread_mutex_t m_mutex;
    qaxd_global_config m_config; // last configuration; owns its seven texts
    uint32_t m_try_update;
    // Beyond the record: bookkeeping of this implementation.
    int m_config_servers_n; // entries allocated in m_config.tuvo_servers
    bool m_config_applied;  // m_config was applied completely
    uint64_t m_passes;      // check passes completed (atomic)
};

// The library's one fail-open state.
typedef struct qaxd_tuvo_failopen_t {
    uint32_t error_count;
    uint32_t fail_opened;
    int64_t window_start; // seconds; 0 = no window
    pthread_mutex_t *mutex;
} qaxd_tuvo_failopen_t;

extern qaxd_tuvo_failopen_t qaxd_tuvo_failopen;
extern int64_t qaxd_tuvo_failopen_period;    // 60 s
extern int64_t qaxd_tuvo_failopen_threshold; // 3 errors
// 1 while the working server is known to be unreachable (1 after loading).
extern int qaxd_tuvo_disconnected;

// Error texts of a handler code and detail code.
typedef struct tuvo_error_info {
    int32_t code;
    int32_t detail;
    uint64_t error_size;
    uint64_t detail_size;
    char *error_text;
    char *detail_text;
} tuvo_error_info;

typedef struct tuvo_error_event {
    char *url;
    int status_code;
    int detail_code;
} tuvo_error_event;

// Time of the clock seam.
void qaxd_tuvo_now(struct timeval *now);

// Server list.
int tuvo_serverlist_new(qaxd_tuvo_ctx *ctx, char **urls, int count, int global);
int tuvo_serverlist_delete(qaxd_tuvo_ctx *ctx);
// The normalised form of one configured URL (g_free it).
char *tuvo_server_url_normalize(const char *url);

// Applies a server to the handler: the SSL-option call's code, -1 when the scan mode
// cannot be read. server_rc, when given, receives the server-configuration call's code.
int set_server_config(qaxd_tuvo_ctx *ctx, TUVO_SERVER_CONFIG_EX *config, int global);
int set_server_config_ex(qaxd_tuvo_ctx *ctx, TUVO_SERVER_CONFIG_EX *config, int global, int *server_rc);
int tuvo_set_server_path(TUVO_SERVER_CONFIG_EX *config, const char *url);

// Check thread.
int start_check_server(qaxd_tuvo_ctx *ctx);
int stop_check_server(qaxd_tuvo_ctx *ctx);
uint32_t tuvo_set_terminated(qaxd_tuvo_ctx *ctx, uint32_t value);
uint32_t tuvo_get_terminated(qaxd_tuvo_ctx *ctx);
int do_check_server(qaxd_tuvo_ctx *ctx);

// Component update and the handler callbacks it involves.
int tuvo_query_and_update(TUVO_SERVER_CONFIG_EX *config, qaxd_tuvo_ctx *ctx, uint32_t local_version);
int tuvo_check_updatable(int current_version, int new_version, int value);
int tuvo_download_progress_callback(double total, double downloaded, void *context);

tuvo_error_info *tuvo_error_info_new(int code, int detail);
void tuvo_error_info_delete(tuvo_error_info *info);
GList *tuvo_error_event_new(GList *servers);
void tuvo_error_event_delete(GList *events);

// Fail-open.
int qaxd_tuvo_failopen_init(qaxd_tuvo_failopen_t *state);
void qaxd_tuvo_failopen_fini(qaxd_tuvo_failopen_t *state);
void qaxd_tuvo_failopen_update_status(qaxd_tuvo_failopen_t *state, bool ok);

// Handler callbacks and query hooks.
int TuvoEventCallBack(TUVO_EVENT *event, void *context);
int tuvo_crcz_download(double total, double downloaded);
void Tuvo_dump_TUVO_EVENT(TUVO_EVENT *event);
int tuvo_query_crc(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
                   uint32_t *result_size, uint32_t flags, void **bucket);
int tuvo_free_bucket(void *engine, void *bucket);
int tuvo_lcrcenum(void *engine, uint8_t **crc, uint32_t *crc_size);
int tuvo_vinfenum(void *engine, uint32_t index, uint8_t **info, uint32_t *info_size);

// Configuration comparison: true when every setting this library applies is equal.
bool qaxd_global_config_tuvo_equal(const qaxd_global_config *a, const qaxd_global_config *b);

#ifdef __cplusplus
}
#endif
