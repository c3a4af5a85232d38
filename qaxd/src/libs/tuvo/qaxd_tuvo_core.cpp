// Cloud query client, run-time half: server list, applying a server to the handler, the
// server-check thread with fail-over and connection events, component updates, error
// texts and the fail-open state.
#include "qaxd_tuvo_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hc_engine.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_status_payloads.h"

extern "C" {
// Shared fail-open state. Its mutex starts null, so qaxd_tuvo_failopen_update_status refuses to
// act until qaxd_tuvo_failopen_init has given it one.
qaxd_tuvo_failopen_t qaxd_tuvo_failopen = {0, 0, 0, nullptr};
// Length in seconds of the error-counting window. A failure that arrives more than this long after
// window_start opens a new window and restarts the count at zero.
int64_t qaxd_tuvo_failopen_period = 60;
// Failures within one window needed to switch the handler to LOCAL_SCAN. With the defaults, three
// failures inside 60 s open the fail-open mode.
int64_t qaxd_tuvo_failopen_threshold = 3;
// Starts at 1, so the first node that passes a check becomes the working server and sends a
// connected event, even when a working server is already set.
int qaxd_tuvo_disconnected = 1;
}

namespace {

// Passed to TuvoChkServerStatusEx by pointer and logged afterwards. check_node copies it into a
// fresh local on every call, so any change the handler makes lasts for one check only.
const uint32_t kServerCheckTimeoutMs = 3000;
// Used both for the remote pattern-info query and for each component update attempt.
const uint32_t kPatternInfoTimeoutMs = 60000;
// Upper bound on update attempts in one tuvo_query_and_update. A busy handler, a cancellation or a
// success ends the loop sooner.
const int kUpdateTries = 5;
// Service number reported to the health-check engine when fail-open is entered or left.
const uint32_t kHealthCheckService = 2;
// Error texts longer than this are refused rather than allocated.
const uint64_t kErrorTextMax = uint64_t {64} * 1024;

// Serialises set_server_config_ex. The check thread and the configuration path can both apply a
// server, and the scan-mode read, server, cache, callback and SSL steps must not interleave.
pthread_mutex_t g_server_config_lock = PTHREAD_MUTEX_INITIALIZER;
// Users of the fail-open state (contexts); the mutex lives while there are any.
pthread_mutex_t g_failopen_life = PTHREAD_MUTEX_INITIALIZER;
// Number of contexts that called qaxd_tuvo_failopen_init and have not yet called fini. The last
// fini frees the mutex of the fail-open state.
int g_failopen_users = 0;

void real_clock(struct timeval *now) { gettimeofday(now, nullptr); }

// Read atomically by qaxd_tuvo_now, so a test can swap the clock while the check thread is
// running.
qaxd_tuvo_clock_fn g_clock = real_clock;
// Pause in microseconds between two passes of the check thread. It is read again at the end of
// every pass, so a change takes effect from the next pass.
uint64_t g_pause_us = 1000000;

// Whole seconds from the clock seam. Node pacing and the fail-open window therefore follow a test
// clock, not the wall clock.
int64_t now_seconds()
{
    struct timeval tv;
    qaxd_tuvo_now(&tv);
    return static_cast<int64_t>(tv.tv_sec);
}

const char *show(const char *text) { return text ? text : "(null)"; }

// A node's global flag, for the SSL options it is checked with: every server is
// verified unless the policy turned verification off.
TUVO_SSL_OPTION_EX ssl_options_for(int global, const char *url, bool log_check)
{
    // Zeroed before the handler fills in its defaults, so any field the defaults leave alone is 0,
    // not stack garbage.
    TUVO_SSL_OPTION_EX ssl;
    memset(&ssl, 0, sizeof(ssl));
    TuvoLoadDefaultSSLOptionEx(TUVO_SSL_OPTION_VERSION, &ssl);
    // Every node gets the same verify-peer value. `global` only chooses which log line is written.
    ssl.bVerifyPeer = tuvo_get_verify_peer() ? 1 : 0;
    if (log_check) {
        if (global == 1)
            QAXD_LOG(QAXD_LOG_INFO, "start to check global RVS [%s] verifypeer:%d", show(url), ssl.bVerifyPeer);
        else
            QAXD_LOG(QAXD_LOG_INFO, "start to check local RVS [%s] verifypeer:%d", show(url), ssl.bVerifyPeer);
    }
    return ssl;
}

// Payload strings are duplicated, so the caller keeps its own url and detail. A failed strdup
// leaves that field null but the event is still sent. A failed allocation or send is logged only
// for disconnect events.
void send_connection_event(int connected, const char *url, const char *detail)
{
    auto *payload = static_cast<qaxd_tuvo_connection_event *>(calloc(1, sizeof(qaxd_tuvo_connection_event)));
    if (payload) {
        payload->connected = connected;
        payload->server = url ? strdup(url) : nullptr;
        payload->detail = detail ? strdup(detail) : nullptr;
    }
    // Sent in scan control's name: the client lives inside it.
    if (!payload || qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::ScanControl, QAXD_EVENT_MGMT_TUVO_CONNECTION,
                                     qaxd::owned_record(payload, qaxd_event_free_tuvo_connection)) == -1) {
        if (!connected)
            QAXD_LOG(QAXD_LOG_ERR, "Create event for Tuvo disconnected event failed: URL=%s", show(url));
    }
}

// After a disconnection: the healthy server checked last, else the global server when
// the policy allows it; the working server stays when there is neither.
void change_working_server(qaxd_tuvo_ctx *ctx)
{
    // Copy of the context's server configuration. Only the server path is replaced, so every other
    // setting goes to the handler unchanged.
    TUVO_SERVER_CONFIG_EX fresh = ctx->m_server_config;
    qaxd_tuvo_server *candidate = nullptr;
    // The working node and any node with errors are skipped. Among the rest, the one with the
    // latest check second wins, and ties keep the earlier node. Example: healthy nodes checked at
    // 1000 and 1200 give the one checked at 1200.
    for (GList *l = ctx->m_servers; l; l = l->next) {
        qaxd_tuvo_server *node = static_cast<qaxd_tuvo_server *>(l->data);
        if (node == ctx->m_working || __atomic_load_n(&node->error_count, __ATOMIC_SEQ_CST) != 0)
            continue;
        if (!candidate || node->check_time.tv_sec > candidate->check_time.tv_sec)
            candidate = node;
    }
    if (!candidate) {
        if (ctx->m_config.global_server_enable) {
            // A working node taken from the list and marked global is kept and applied again. Any
            // other working node makes way for the dedicated m_global_server entry.
            bool working_is_list_global =
                ctx->m_working && ctx->m_working != &ctx->m_global_server && ctx->m_working->global == 1;
            if (working_is_list_global) {
                candidate = ctx->m_working;
            } else {
                candidate = &ctx->m_global_server;
                QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] set Tuvo server to global server: '%s'", show(candidate->url));
            }
        } else {
            QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] global_server_enable=0, can not set Tuvo server to global server");
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "No other Tuvo server");
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "change_working_server");
            // Nothing changes: m_working stays the node that just failed, and the handler keeps
            // its current server.
            return;
        }
    }
    ctx->m_working = candidate;
    // Stamped when the node becomes working. set_server_config then applies the fresh copy with
    // the candidate's path.
    qaxd_tuvo_now(&candidate->working_time);
    tuvo_set_server_path(&fresh, candidate->url);
    set_server_config(ctx, &fresh, candidate->global);
}

// Whether the node is due for a check at `now` (seconds).
bool node_due(qaxd_tuvo_ctx *ctx, qaxd_tuvo_server *node, int64_t now)
{
    // Errors reported through freeback_query_fail make a node due no matter when it was last
    // checked. The count is cleared here, so only the first node looked at in a pass is forced,
    // unless more errors arrive in between.
    uint32_t query_errors = __atomic_load_n(&ctx->m_query_errors, __ATOMIC_SEQ_CST);
    if (query_errors != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "Tuvo Query error times = %u", query_errors);
        __atomic_store_n(&ctx->m_query_errors, 0, __ATOMIC_SEQ_CST);
        return true;
    }
    // A node that has never been checked is always due.
    if (node->check_time.tv_sec == 0 && node->check_time.tv_usec == 0)
        return true;
    int64_t since = now - static_cast<int64_t>(node->check_time.tv_sec);
    int errors = __atomic_load_n(&node->error_count, __ATOMIC_SEQ_CST);
    if (errors > 0) {
        // A failing node is checked again after 60 s, a healthy one after 300 s. Example: a check
        // at second 1000 that failed is due from 1060; one that passed is due from 1300.
        if (since > 59) {
            QAXD_LOG(QAXD_LOG_INFO, "[TUVO] Tuvo [%s] error(%d)/retry(%d)", show(node->url), errors, node->retry_count);
            return true;
        }
        return false;
    }
    return since > 299;
}

// Checks one node and acts on the outcome. `work` is the thread's server configuration.
void check_node(qaxd_tuvo_ctx *ctx, qaxd_tuvo_server *node, int index, TUVO_SERVER_CONFIG_EX *work, GTimer *timer)
{
    uint32_t timeout = kServerCheckTimeoutMs;
    uint32_t detail = 0;
    double total_time = 0;
    int code = 0;

    // The thread's configuration keeps this node's path after the check. A server switch below and
    // the component update both use that path.
    tuvo_set_server_path(work, node->url);
    g_timer_start(timer);
    // A null or empty URL skips the handler call. The code stays 0 and is taken down the success
    // branch.
    if (node->url && node->url[0]) {
        TUVO_SSL_OPTION_EX ssl = ssl_options_for(node->global, node->url, true);
        code = TuvoChkServerStatusEx(work, &ssl, &timeout, &detail, &total_time);
    }
    node->status_code = code;
    node->detail_code = static_cast<int>(detail);
    // retry_count counts checks of a node that was already failing. With the increment below, the
    // working node is declared disconnected at its sixth failure in a row, when retry_count
    // reaches 5.
    if (__atomic_load_n(&node->error_count, __ATOMIC_SEQ_CST) == 0)
        node->retry_count = 0;
    else
        node->retry_count++;
    g_timer_stop(timer);
    // Stamped after the check, so the next check is paced from its end, not its start.
    qaxd_tuvo_now(&node->check_time);

    // The texts only describe the outcome: when they cannot be had, the check still counts.
    tuvo_error_info *info = tuvo_error_info_new(code, node->detail_code);
    if (!info)
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] no error text for %X:%u, going on without it", code, detail);
    const char *error_text = info ? info->error_text : "";
    const char *detail_text = info ? info->detail_text : "";
    double elapsed = g_timer_elapsed(timer, nullptr);
    int errors = __atomic_load_n(&node->error_count, __ATOMIC_SEQ_CST);

    QAXD_LOG(QAXD_LOG_DEBUG,
             "[TUVO] TuvoChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X:%s %u:%s, totalChkTime=%.04f %d/%d",
             index, show(node->url), timeout, elapsed, code, error_text, detail, detail_text, total_time, errors,
             node->retry_count);

    // Any success clears both counters, so a node that failed five times starts again from zero.
    if (code == 0) {
        QAXD_LOG(QAXD_LOG_INFO, "[TUVO] (%d)[%s] Server status OK", index, show(node->url));
        __atomic_store_n(&node->error_count, 0, __ATOMIC_SEQ_CST);
        node->retry_count = 0;
        // A healthy working server is left alone. A node is adopted only while the client counts
        // as disconnected or has no working server. The connected event and flag reset happen even
        // when the node was already working.
        if (__atomic_load_n(&qaxd_tuvo_disconnected, __ATOMIC_SEQ_CST) || !ctx->m_working) {
            if (node != ctx->m_working) {
                ctx->m_working = node;
                qaxd_tuvo_now(&node->working_time);
                QAXD_LOG(QAXD_LOG_INFO, "[TUVO] change Scan server to %s", show(node->url));
                // `work` already carries this node's path from the start of check_node.
                set_server_config(ctx, work, node->global);
            }
            send_connection_event(1, node->url, nullptr);
            __atomic_store_n(&qaxd_tuvo_disconnected, 0, __ATOMIC_SEQ_CST);
        }
        uint32_t local = 0;
        // If the version cannot be read, `local` stays 0, so any server version looks newer to the
        // update step.
        int rc = TuvoGetBloomFilterPatternVersion(&local);
        if (rc != 0)
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoGetBloomFilterPatternVersion() failed =0X%X", rc);
        QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] Query pattern from server %s local:%d", show(node->url), (int)local);
        // Only when init's try_update was non-zero. The update runs on the check thread, so it
        // delays the rest of the pass.
        if (ctx->m_try_update)
            tuvo_query_and_update(work, ctx, local);
        // A passing check is what lets the handler return from LOCAL_SCAN to CLOUD_SCAN.
        qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, true);
    } else {
        QAXD_LOG(QAXD_LOG_ERR,
                 "[TUVO] ERROR TuvoChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X(%s) %u(%s), "
                 "totalChkTime=%.04f %d/%d",
                 index, show(node->url), timeout, elapsed, code, error_text, detail, detail_text, total_time, errors,
                 node->retry_count);
        // Failures of nodes other than the working one only raise their count. That keeps them out
        // of change_working_server until a later check passes.
        __atomic_add_fetch(&node->error_count, 1, __ATOMIC_SEQ_CST);
        // retry_count here still holds the value set before this check. Once past 4, the
        // disconnect event is sent and a replacement is picked.
        if (node->retry_count > 4 && node == ctx->m_working) {
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] (%d) [%s] ERROR current server disconnected.", index, show(node->url));
            gchar *text =
                g_strdup_printf("%s, %d[0x%X](%s)", error_text, node->detail_code, node->detail_code, detail_text);
            send_connection_event(0, node->url, text);
            QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] send disconnect event: %s", text);
            g_free(text);
            __atomic_store_n(&qaxd_tuvo_disconnected, 1, __ATOMIC_SEQ_CST);
            change_working_server(ctx);
            // Reset so the next disconnect of this node again needs a run of failures.
            node->retry_count = 0;
        }
    }
    tuvo_error_info_delete(info);
}

gpointer check_thread_main(gpointer data)
{
    do_check_server(static_cast<qaxd_tuvo_ctx *>(data));
    return nullptr;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- clock seam

void qaxd_tuvo_now(struct timeval *now)
{
    qaxd_tuvo_clock_fn fn = __atomic_load_n(&g_clock, __ATOMIC_SEQ_CST);
    fn(now);
}

void qaxd_tuvo_set_clock(qaxd_tuvo_clock_fn now)
{
    // A null function puts the real clock back.
    __atomic_store_n(&g_clock, now ? now : real_clock, __ATOMIC_SEQ_CST);
}

void qaxd_tuvo_set_check_pause_us(uint64_t us) { __atomic_store_n(&g_pause_us, us, __ATOMIC_SEQ_CST); }

uint64_t qaxd_tuvo_check_pass_count(qaxd_tuvo_ctx *ctx)
{
    // A null context reports 0 passes.
    return ctx ? __atomic_load_n(&ctx->m_passes, __ATOMIC_SEQ_CST) : 0;
}

// ---------------------------------------------------------------- server list

char *tuvo_server_url_normalize(const char *url)
{
    // A null URL gives null. The caller owns the result and frees it with g_free.
    if (!url)
        return nullptr;
    // Blanks first, so a URL written with trailing blanks gets the same form.
    gchar *trimmed = g_strstrip(g_strdup(url));
    size_t n = strlen(trimmed);
    gchar *out;
    // After trimming, a URL ending in 's' or 'S' gets "/?" added, and one ending in "s/" gets "?".
    // So " a/rs " and "a/rs/" both become "a/rs/?", while "a/q" is copied as it is.
    if (n >= 1 && (trimmed[n - 1] == 's' || trimmed[n - 1] == 'S'))
        out = g_strdup_printf("%s/?", trimmed);
    else if (n >= 2 && trimmed[n - 1] == '/' && (trimmed[n - 2] == 's' || trimmed[n - 2] == 'S'))
        out = g_strdup_printf("%s?", trimmed);
    else
        out = g_strdup(trimmed);
    // g_strstrip works in place and returns its argument, so this frees the duplicate made above.
    g_free(trimmed);
    return out;
}

// Appends to the existing list without clearing it. A null context or array adds nothing.
int tuvo_serverlist_new(qaxd_tuvo_ctx *ctx, char **urls, int count, int global)
{
    if (!ctx || !urls)
        return 0;
    int added = 0;
    for (int i = 0; i < count; i++) {
        // The first null entry or failed allocation ends the loop. Nodes added before it stay in
        // the list and are counted in the result.
        if (!urls[i]) {
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s[%d] == NULL", "Tuvo server list", i);
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "tuvo_serverlist_new");
            break;
        }
        qaxd_tuvo_server *node = static_cast<qaxd_tuvo_server *>(calloc(1, sizeof(qaxd_tuvo_server)));
        gchar *url = tuvo_server_url_normalize(urls[i]);
        if (!node || !url) {
            free(node);
            g_free(url);
            break;
        }
        // Copied with strdup so that tuvo_serverlist_delete can release every URL with free.
        node->url = strdup(url);
        g_free(url);
        if (!node->url) {
            free(node);
            break;
        }
        node->global = global;
        ctx->m_servers = g_list_append(ctx->m_servers, node);
        added++;
    }
    return added;
}

// Frees every node and its URL, leaves the list empty and returns how many nodes were freed. A
// null context gives 0.
int tuvo_serverlist_delete(qaxd_tuvo_ctx *ctx)
{
    if (!ctx)
        return 0;
    int freed = 0;
    for (GList *l = ctx->m_servers; l; l = l->next) {
        qaxd_tuvo_server *node = static_cast<qaxd_tuvo_server *>(l->data);
        free(node->url);
        free(node);
        freed++;
    }
    g_list_free(ctx->m_servers);
    ctx->m_servers = nullptr;
    return freed;
}

// ---------------------------------------------------------------- applying a server

int tuvo_set_server_path(TUVO_SERVER_CONFIG_EX *config, const char *url)
{
    if (!config)
        return -1;
    // A null URL leaves the old path in place and still returns 0.
    if (!url) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "utf8_str == NULL");
        return 0;
    }
    // The result is not checked. Per the header, invalid UTF-8 leaves an empty path, and a long
    // URL is cut to TUVO_MAX_PATH characters including the terminator.
    tuvo_utf8_to_wchar(config->wszServerPath, url, TUVO_MAX_PATH);
    return 0;
}

int set_server_config(qaxd_tuvo_ctx *ctx, TUVO_SERVER_CONFIG_EX *config, int global)
{
    return set_server_config_ex(ctx, config, global, nullptr);
}

int set_server_config_ex(qaxd_tuvo_ctx *ctx, TUVO_SERVER_CONFIG_EX *config, int global, int *server_rc)
{
    // Held across all the handler calls below and released on each return path.
    pthread_mutex_lock(&g_server_config_lock);
    if (server_rc)
        *server_rc = 0;
    int mode = 0;
    // If the scan mode cannot be read, nothing is applied and -1 is returned.
    int rc = TuvoGetScanMode(&mode);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] ERROR TuvoGetScanMode() 0X%X", rc);
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] %s", "set_server_config");
        pthread_mutex_unlock(&g_server_config_lock);
        return -1;
    }
    QAXD_LOG(QAXD_LOG_INFO, "%s",
             mode == LOCAL_SCAN ? "[TUVO] TuvoGetScanMode(): LOCAL_SCAN" : "[TUVO] TuvoGetScanMode(): CLOUD_SCAN");
    // A null configuration only logs the scan mode and returns 0. The cache, update callback and
    // SSL options are left untouched.
    if (!config) {
        QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] pserver_config is NULL");
        pthread_mutex_unlock(&g_server_config_lock);
        return 0;
    }
    QAXD_LOG(QAXD_LOG_INFO, "[TUVO] %s [%ls]", "TuvoSetServerConfigEx()", config->wszServerPath);
    // dwLead is set on the caller's structure before it is handed to the handler.
    config->dwLead = TUVO_SERVER_CONFIG_LEAD;
    rc = TuvoSetServerConfigEx(config);
    // A server-config failure is reported only through server_rc. The cache purge, callback and
    // SSL steps still run, and the return value is the SSL result.
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s0X%X", "ERROR TuvoSetServerConfig()", rc);
        if (server_rc)
            *server_rc = rc;
    }
    // Cached query results may have come from the previous server.
    TuvoCachePurge();
    // pattern_ring_paused becomes the `value` argument of tuvo_check_updatable. A value of 1 makes
    // it refuse updates. A null context passes 0.
    RegisterTuvoHandlerAskUpdateCallback(tuvo_check_updatable, ctx ? (int)ctx->m_config.pattern_ring_paused : 0);

    TUVO_SSL_OPTION_EX ssl = ssl_options_for(global, nullptr, false);
    rc = TuvoSetSSLOptionsEx(&ssl);
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] ERROR TuvoSetSSLOptionsEx %d", rc);
    else
        QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] global:%d, TuvoSetSSLOptionsEx verify_peer(%d)", global, ssl.bVerifyPeer);
    pthread_mutex_unlock(&g_server_config_lock);
    return rc;
}

// Returns 1 to allow an update and 0 to refuse one. Only the policy value matters, not the
// versions.
int tuvo_check_updatable(int current_version, int new_version, int value)
{
    (void)current_version;
    (void)new_version;
    if (value == 1) {
        QAXD_LOG(QAXD_LOG_INFO, "[TUVO] tuvo_check_updatable(): Unable to update because of policy setting");
        return 0;
    }
    QAXD_LOG(QAXD_LOG_INFO, "[TUVO] tuvo_check_updatable(): Policy check passed, able to update");
    return 1;
}

// ---------------------------------------------------------------- check thread

uint32_t tuvo_set_terminated(qaxd_tuvo_ctx *ctx, uint32_t value)
{
    // Setting 1 broadcasts, which wakes the check thread from its timed wait between passes.
    pthread_mutex_lock(&ctx->m_mutex);
    uint32_t previous = ctx->m_terminate;
    ctx->m_terminate = value;
    if (value == 1)
        pthread_cond_broadcast(&ctx->m_cond);
    pthread_mutex_unlock(&ctx->m_mutex);
    return previous;
}

uint32_t tuvo_get_terminated(qaxd_tuvo_ctx *ctx)
{
    pthread_mutex_lock(&ctx->m_mutex);
    uint32_t value = ctx->m_terminate;
    pthread_mutex_unlock(&ctx->m_mutex);
    return value;
}

int start_check_server(qaxd_tuvo_ctx *ctx)
{
    // Cleared before the thread test. A thread that still exists keeps running, and no second
    // thread is made.
    tuvo_set_terminated(ctx, 0);
    if (ctx->m_thread) {
        QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] NULL != pctx->m_thread (%p:%d): Skip stop check server thread",
                 (void *)ctx->m_thread, (int)__atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
        return 0;
    }
    QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] NULL == pctx->m_thread: Create check server thread");
    GError *error = nullptr;
    // The thread holds the context pointer, so the context must live until stop_check_server has
    // joined it.
    ctx->m_thread = g_thread_try_new("tuvo_check", check_thread_main, ctx, &error);
    if (!ctx->m_thread) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s%s", "ERROR g_thread_create() ", error ? error->message : "");
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "ERROR start_check_server()");
        if (error)
            g_error_free(error);
        return -1;
    }
    QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] NULL != pctx->m_thread (%p:%d): Start check server thread", (void *)ctx->m_thread,
             (int)__atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
    return 0;
}

int stop_check_server(qaxd_tuvo_ctx *ctx)
{
    if (ctx->m_thread) {
        // The flag stays 1 after the join until the next start clears it. This also makes the
        // download progress callback cancel any running update.
        tuvo_set_terminated(ctx, 1);
        g_thread_join(ctx->m_thread);
        ctx->m_thread = nullptr;
    }
    return 0;
}

int do_check_server(qaxd_tuvo_ctx *ctx)
{
    // The thread works on its own copy taken at start. Later changes to m_server_config reach it
    // only after a stop and a start.
    TUVO_SERVER_CONFIG_EX work = ctx->m_server_config;
    GTimer *timer = g_timer_new();
    __atomic_store_n(&ctx->m_running, 1, __ATOMIC_SEQ_CST);

    while (__atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST)) {
        int index = 0;
        for (GList *l = ctx->m_servers; l; l = l->next) {
            index++;
            // Checked before every node, so a stop waits at most for the node being checked.
            if (tuvo_get_terminated(ctx) == 1) {
                QAXD_LOG(QAXD_LOG_INFO, "tuvo_get_terminated() == 1");
                __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
                break;
            }
            qaxd_tuvo_server *node = static_cast<qaxd_tuvo_server *>(l->data);
            // The time is read for each node, since a check can take up to its timeout.
            if (node_due(ctx, node, now_seconds()))
                check_node(ctx, node, index, &work, timer);
        }
        // Counted even for a pass cut short by termination.
        __atomic_add_fetch(&ctx->m_passes, 1, __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST))
            break;

        struct timespec deadline;
        // pthread_cond_timedwait measures the deadline against the condition variable's clock, so
        // m_cond has to be set to CLOCK_MONOTONIC for this deadline to mean what it says.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        uint64_t pause = __atomic_load_n(&g_pause_us, __ATOMIC_SEQ_CST);
        // Example: a pause of 1 500 000 µs adds 1 s and 500 000 000 ns. If tv_nsec then reaches
        // 10^9, the carry below moves one second over.
        deadline.tv_sec += static_cast<time_t>(pause / 1000000);
        deadline.tv_nsec += static_cast<long>(pause % 1000000) * 1000;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_mutex_lock(&ctx->m_mutex);
        int wait_rc = 0;
        // The loop goes back to waiting after a spurious wake-up. It ends only on termination or
        // once the deadline has passed.
        while (!ctx->m_terminate && wait_rc != ETIMEDOUT)
            wait_rc = pthread_cond_timedwait(&ctx->m_cond, &ctx->m_mutex, &deadline);
        bool terminate = ctx->m_terminate == 1;
        pthread_mutex_unlock(&ctx->m_mutex);
        if (terminate) {
            __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
            QAXD_LOG(QAXD_LOG_INFO, "[TUVO] %s", "Signal to exit do_check_server().");
        }
    }

    g_timer_destroy(timer);
    __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
    return 0;
}

// ---------------------------------------------------------------- component update

int tuvo_download_progress_callback(double total, double downloaded, void *context)
{
    (void)total;
    (void)downloaded;
    qaxd_tuvo_ctx *ctx = static_cast<qaxd_tuvo_ctx *>(context);
    if (!ctx)
        return 0;
    // Returning -1 during a download asks the handler to stop it once the check thread is told to
    // terminate.
    if (tuvo_get_terminated(ctx) == 1) {
        QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] Try to cancel tuvo update process if any");
        return -1;
    }
    return 0;
}

int tuvo_query_and_update(TUVO_SERVER_CONFIG_EX *config, qaxd_tuvo_ctx *ctx, uint32_t local_version)
{
    // With logging off, ssl_options_for ignores `global`, so every server gets the same SSL
    // options here.
    int global = ctx && ctx->m_working ? ctx->m_working->global : 0;
    TUVO_SSL_OPTION_EX ssl = ssl_options_for(global, nullptr, false);
    uint32_t server_version = 0, detail = 0;
    double size = 0;
    int rc = TuvoQueryRemoteServerPtnInfoEx(config, &ssl, kPatternInfoTimeoutMs, &server_version, &size, &detail);
    if (rc != 0) {
        tuvo_error_info *info = tuvo_error_info_new(rc, static_cast<int>(detail));
        if (!info)
            return 0;
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] QueryServerPtnInfo failed.. %d(%s) detail err:%d(%s)", rc, info->error_text,
                 (int)detail, info->detail_text);
        tuvo_error_info_delete(info);
        return 1;
    }
    QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] Server PtnInfo-> Version: %d(%d) Size: %.0f", (int)server_version,
             (int)local_version, size);
    // An update is tried only when the server is newer. Example: local 5 and server 7 update,
    // while 7 and 7 return at once.
    if (local_version >= server_version)
        return 0;
    for (int attempt = 0; attempt < kUpdateTries; attempt++) {
        detail = 0;
        rc = TuvoTryUpdateQuenloComponentsEx(server_version, config, &ssl, kPatternInfoTimeoutMs,
                                             tuvo_download_progress_callback, ctx, &detail);
        if (rc == TUVO_ERR_UPDATE_BUSY) {
            QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] Another update is doing...");
            break;
        }
        if (rc == TUVO_ERR_UPDATE_CANCELLED) {
            QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] Update process is cancelled");
            break;
        }
        if (rc == 0) {
            QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] TryUpdateQuenloComponents successed...");
            break;
        }
        // Any other error is logged and the update is tried again straight away, with no pause.
        tuvo_error_info *info = tuvo_error_info_new(rc, static_cast<int>(detail));
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] (%d) TryUpdateQuenloComponents failed.. %d(%s) detail err:%d(%s)", attempt, rc,
                 info ? info->error_text : "", (int)detail, info ? info->detail_text : "");
        tuvo_error_info_delete(info);
    }
    return 0;
}

// ---------------------------------------------------------------- error texts

tuvo_error_info *tuvo_error_info_new(int code, int detail)
{
    uint64_t error_size = 0, detail_size = 0;
    // Size probe: with null buffers the handler must answer TUVO_ERR_BUFFER_TOO_SMALL and report
    // both lengths. Any other answer gives no texts.
    int rc = TuvoErrorStr(code, static_cast<uint32_t>(detail), nullptr, &error_size, nullptr, &detail_size);
    if (rc != TUVO_ERR_BUFFER_TOO_SMALL) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoErrorStr() failed:%d", rc);
        return nullptr;
    }
    // Either text longer than 64 KiB is refused.
    if (error_size > kErrorTextMax || detail_size > kErrorTextMax) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoErrorStr() failed:%d", rc);
        return nullptr;
    }
    tuvo_error_info *info = static_cast<tuvo_error_info *>(calloc(1, sizeof(tuvo_error_info)));
    if (!info)
        return nullptr;
    info->code = code;
    info->detail = detail;
    info->error_size = error_size;
    info->detail_size = detail_size;
    // One byte more than announced, so the texts stay terminated whatever is written.
    info->error_text = static_cast<char *>(calloc(1, error_size + 1));
    info->detail_text = static_cast<char *>(calloc(1, detail_size + 1));
    if (!info->error_text || !info->detail_text) {
        tuvo_error_info_delete(info);
        return nullptr;
    }
    rc = TuvoErrorStr(code, static_cast<uint32_t>(detail), info->error_text, &info->error_size, info->detail_text,
                      &info->detail_size);
    // The second call must succeed and must not report more than the first call announced.
    if (rc != 0 || info->error_size > error_size || info->detail_size > detail_size) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoErrorStr() failed:%d", rc);
        tuvo_error_info_delete(info);
        return nullptr;
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] TuvoErrorStr() %d:%d:'%s' %d:%d:'%s'", code, (int)info->error_size,
             info->error_text, detail, (int)info->detail_size, info->detail_text);
    return info;
}

// Accepts null and partly built objects, so failure paths in tuvo_error_info_new can call it
// freely.
void tuvo_error_info_delete(tuvo_error_info *info)
{
    if (!info)
        return;
    free(info->error_text);
    free(info->detail_text);
    free(info);
}

// Snapshot of each server's URL and last codes. A failed allocation ends it early and returns the
// events made so far. The caller frees them with tuvo_error_event_delete.
GList *tuvo_error_event_new(GList *servers)
{
    GList *events = nullptr;
    for (GList *l = servers; l; l = l->next) {
        const qaxd_tuvo_server *node = static_cast<const qaxd_tuvo_server *>(l->data);
        tuvo_error_event *ev = static_cast<tuvo_error_event *>(calloc(1, sizeof(tuvo_error_event)));
        if (!ev)
            break;
        ev->url = node->url ? strdup(node->url) : nullptr;
        ev->status_code = node->status_code;
        ev->detail_code = node->detail_code;
        events = g_list_append(events, ev);
    }
    return events;
}

void tuvo_error_event_delete(GList *events)
{
    for (GList *l = events; l; l = l->next) {
        tuvo_error_event *ev = static_cast<tuvo_error_event *>(l->data);
        free(ev->url);
        free(ev);
    }
    g_list_free(events);
}

// ---------------------------------------------------------------- fail-open

int qaxd_tuvo_failopen_init(qaxd_tuvo_failopen_t *state)
{
    if (!state)
        return -1;
    // Serialises init and fini, so only one caller makes or destroys the state mutex.
    pthread_mutex_lock(&g_failopen_life);
    // Only the first user makes the mutex and clears the state. Later users just increase the
    // count.
    if (!state->mutex) {
        pthread_mutex_t *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
        if (!mutex || pthread_mutex_init(mutex, nullptr) != 0) {
            free(mutex);
            pthread_mutex_unlock(&g_failopen_life);
            QAXD_LOG(QAXD_LOG_ERR, "[TUVO] init failopen failed: g_mutex_new()");
            return -1;
        }
        state->fail_opened = 0;
        state->error_count = 0;
        state->window_start = 0;
        state->mutex = mutex;
    }
    g_failopen_users++;
    pthread_mutex_unlock(&g_failopen_life);
    return 0;
}

void qaxd_tuvo_failopen_fini(qaxd_tuvo_failopen_t *state)
{
    if (!state)
        return;
    pthread_mutex_lock(&g_failopen_life);
    // Guards the count against going below zero when fini is called more often than init.
    if (g_failopen_users > 0)
        g_failopen_users--;
    // Only the last user tears the state down. Locking state->mutex first lets an update that is
    // already running finish.
    if (g_failopen_users == 0 && state->mutex) {
        pthread_mutex_lock(state->mutex);
        bool was_open = state->fail_opened != 0;
        state->fail_opened = 0;
        state->error_count = 0;
        state->window_start = 0;
        // The health state must not keep reporting a fail-open nobody is in any more.
        if (was_open)
            HCEngine::GetInstance()->UpdateServiceFailOpenState(kHealthCheckService, false);
        pthread_mutex_unlock(state->mutex);
        pthread_mutex_destroy(state->mutex);
        free(state->mutex);
        state->mutex = nullptr;
    }
    pthread_mutex_unlock(&g_failopen_life);
}

void qaxd_tuvo_failopen_update_status(qaxd_tuvo_failopen_t *state, bool ok)
{
    // Before init, or after the last fini, the call is logged and does nothing.
    if (!state || !state->mutex) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s(): invalid parameter", __func__);
        return;
    }
    pthread_mutex_lock(state->mutex);
    if (ok) {
        // If switching back to CLOUD_SCAN fails, the state stays fail-opened, and the next passing
        // check tries again.
        if (state->fail_opened) {
            int rc = TuvoSetScanMode(CLOUD_SCAN);
            if (rc == 0) {
                state->fail_opened = 0;
                state->error_count = 0;
                state->window_start = 0;
                QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] Recover from fail-open mode ok, set TUVO scan mode to CLOUD_SCAN");
                HCEngine::GetInstance()->UpdateServiceFailOpenState(kHealthCheckService, false);
            } else {
                QAXD_LOG(QAXD_LOG_ERR, "[TUVO] Recover from fail-open mode failed: rc=%d", rc);
            }
        }
    } else if (!state->fail_opened) {
        int64_t now = now_seconds();
        // Example with period 60 and threshold 3: failures at 100, 130 and 150 open fail-open.
        // Failures at 100, 130 and 200 do not, because at 200 the window restarts with a count of
        // 1.
        if (state->window_start == 0) {
            state->window_start = now;
        } else if (now - state->window_start > qaxd_tuvo_failopen_period) {
            state->window_start = now;
            state->error_count = 0;
        }
        state->error_count++;
        if (static_cast<int64_t>(state->error_count) >= qaxd_tuvo_failopen_threshold) {
            // If LOCAL_SCAN cannot be set, fail_opened stays 0. The count keeps rising, so every
            // further failure tries the switch again.
            int rc = TuvoSetScanMode(LOCAL_SCAN);
            if (rc == 0) {
                state->fail_opened = 1;
                QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] Switch to fail-open mode ok, set TUVO scan mode to LOCAL_SCAN");
                HCEngine::GetInstance()->UpdateServiceFailOpenState(kHealthCheckService, true);
            } else {
                QAXD_LOG(QAXD_LOG_ERR, "[TUVO] Switch to fail-open mode failed: rc=%d", rc);
            }
        }
    }
    pthread_mutex_unlock(state->mutex);
}

} // extern "C"
