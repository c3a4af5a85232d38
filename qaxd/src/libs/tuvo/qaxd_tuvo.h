// libqaxd_tuvo: the cloud query client of scan control. It wraps the cloud-query handler:
// fills the query handle lent to every scan-engine instance, turns the global
// configuration into the handler's server, user agent, proxy and certificate settings,
// runs the server-check thread (fail-over, connection events to the command bridge,
// bloom-filter component updates) and switches the handler to local scanning while cloud
// queries keep failing (fail-open, health-check bit 2).
//
// Scan control calls init once, set_config and then start or stop on every global
// configuration, freeback_query_fail after a cloud query error, stop when it cleans up,
// and fini last. init, set_config, start, stop and fini of one context are not called
// concurrently; get_handle's hooks and freeback_query_fail may be called from any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "qaxd_global_config.h"
#include "zeapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __qaxd_tuvo_ctx qaxd_tuvo_ctx;

// Filled by scan control for init.
typedef struct _tuvo_init_option {
    void (*purge_cache)(void); // called when the handler has new bloom-filter patterns
    uint32_t try_update;       // non-zero: the check thread may update the components
    uint32_t ipresolve_mode;   // 0..2; not read by this library
} _tuvo_init_option;

// The operations table, seven entries in this order.
typedef struct tuvo_module_ope {
    qaxd_tuvo_ctx *(*init)(_tuvo_init_option *option);
    void (*fini)(qaxd_tuvo_ctx *ctx);
    int (*start)(qaxd_tuvo_ctx *ctx);
    int (*stop)(qaxd_tuvo_ctx *ctx);
    ZE_TUVO_HANDLE *(*get_handle)(qaxd_tuvo_ctx *ctx);
    int (*set_config)(qaxd_tuvo_ctx *ctx, qaxd_global_config *config);
    void (*freeback_query_fail)(qaxd_tuvo_ctx *ctx, int flag);
} tuvo_module_ope;

typedef tuvo_module_ope *(*get_tuvo_operations_t)(void);

// The table (never none from this library; the type allows a loader to report none).
tuvo_module_ope *get_tuvo_operations(void);

// The entries of the table.
qaxd_tuvo_ctx *qaxd_tuvo_init(_tuvo_init_option *option);
void qaxd_tuvo_fini(qaxd_tuvo_ctx *ctx);
int qaxd_tuvo_start(qaxd_tuvo_ctx *ctx);
int qaxd_tuvo_stop(qaxd_tuvo_ctx *ctx);
ZE_TUVO_HANDLE *qaxd_tuvo_get_handle(qaxd_tuvo_ctx *ctx);
// 0 when applied (or the same configuration was already applied), non-zero otherwise.
// A configuration that could not be applied is not remembered as applied: sending it
// again applies it again.
int qaxd_tuvo_set_config(qaxd_tuvo_ctx *ctx, qaxd_global_config *config);
// flag non-zero: one more cloud query error (the check thread tests a server at once);
// 0 clears the count.
void qaxd_tuvo_freeback_query_fail(qaxd_tuvo_ctx *ctx, int flag);

// Library-wide verify-peer setting (1 unless the policy switches verification off).
int tuvo_set_verify_peer(int value);
int tuvo_get_verify_peer(void);

// Utilities.
bool qaxd_strv_equal(char **a, char **b);
// UTF-8 to at most n wide characters, terminator included: the number of characters
// written, or -1 (none text: destination unchanged; invalid UTF-8: empty destination).
int tuvo_utf8_to_wchar(wchar_t *destination, const char *text, size_t n);
// Logs the versions of the engine's cloud and local patterns (no caller in the daemon).
void qaxd_show_pattern_version(void *engine);
// Checks the configured server once with the handler's current SSL options.
int qaxd_tuvo_check_server_status(qaxd_tuvo_ctx *ctx);
void check_sizeof_system(void);
void qaxd_tuvo_so_loaded(void);
void qaxd_tuvo_so_unloading(void);

// Clock seam. Every time the client reasons about (check pacing, re-checks, the fail-open
// window) comes from this clock; none restores the real clock.
typedef void (*qaxd_tuvo_clock_fn)(struct timeval *now);
void qaxd_tuvo_set_clock(qaxd_tuvo_clock_fn now);
// Pause between two passes of the check thread over the servers (1 s).
void qaxd_tuvo_set_check_pause_us(uint64_t us);
// Passes the check thread has completed (for tests that step the clock).
uint64_t qaxd_tuvo_check_pass_count(qaxd_tuvo_ctx *ctx);

#ifdef __cplusplus
}
#endif
