// Cloud query client: operations table, initialisation, configuration, handler callbacks
// and the query hooks lent to the scan engine.
#include "qaxd_tuvo_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "qaxd_agent_version.h"
#include "qaxd_log.h"

namespace {

// Handed to the handler at init. apply_user_agent replaces it once a configuration carries both a
// manager and an agent GUID.
const wchar_t kDefaultUserAgent[] =
    L"KZ;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB";

// Starts at 1 (verify) and is read and written atomically, because query threads and configuration
// calls can touch it concurrently.
int g_verify_peer = 1;
// The calls and skips counters serve only the "n/total" numbers in the configuration log lines.
int g_set_config_calls = 0;
int g_set_config_skips = 0;

pthread_mutex_t g_crcz_mutex = PTHREAD_MUTEX_INITIALIZER;
// The byte count at the last progress log line. It is reset to 0 when a download starts or
// completes.
double g_crcz_logged = 0; // under g_crcz_mutex

// Aggregate initialisation is positional, so these entries must follow the member order of
// tuvo_module_ope.
tuvo_module_ope g_ops = {
    qaxd_tuvo_init,
    qaxd_tuvo_fini,
    qaxd_tuvo_start,
    qaxd_tuvo_stop,
    qaxd_tuvo_get_handle,
    qaxd_tuvo_set_config,
    qaxd_tuvo_freeback_query_fail,
};

// Turns a function pointer into a void pointer so that %p can log it.
void *fn_address(void (*fn)(void)) { return reinterpret_cast<void *>(fn); }

bool text_equal(const char *a, const char *b)
{
    // Two NULLs compare equal, but a NULL and any text, even an empty one, do not.
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

const char *show(const char *text) { return text ? text : "(null)"; }

// Frees a secret after overwriting it, so it does not linger in freed heap memory.
void free_secret(char *text)
{
    if (text) {
        explicit_bzero(text, strlen(text));
        free(text);
    }
}

// Frees the texts the stored configuration owns and clears it.
void config_free_owned(qaxd_tuvo_ctx *ctx)
{
    // Frees only the texts that config_copy duplicated. The memset then nulls every pointer, so a
    // second call frees nothing twice.
    qaxd_global_config *c = &ctx->m_config;
    if (c->tuvo_servers) {
        // Walks m_config_servers_n, the number of slots actually allocated, not the copied
        // n_tuvo_server field.
        for (int i = 0; i < ctx->m_config_servers_n; i++)
            free(c->tuvo_servers[i]);
        free(c->tuvo_servers);
    }
    free(c->proxy_addr);
    free(c->proxy_auth_user);
    free_secret(c->proxy_auth_pass);
    free(c->tuvo_global_server);
    free(c->manager_guid);
    free(c->agent_guid);
    memset(c, 0, sizeof(*c));
    ctx->m_config_servers_n = 0;
}

bool dup_text(char **field, const char *text)
{
    *field = nullptr;
    if (!text)
        return true;
    *field = strdup(text);
    return *field != nullptr;
}

// Keeps a copy of every field; the seven texts this library reads are duplicated and
// owned. The caller's other texts are not kept: the copy must not point into a record
// its owner frees.
bool config_copy(qaxd_tuvo_ctx *ctx, const qaxd_global_config *src)
{
    qaxd_global_config *c = &ctx->m_config;
    *c = *src;
    c->host_guid = c->host_name = c->tenant_guid = c->tenant_name = c->company_id = nullptr;
    c->pluvex_server = c->database_key = c->agent_version = c->agent_harden_password = nullptr;
    c->qlk_host_guid = c->qlk_tenant_guid = c->qlk_inv_url = c->qlk_hardcode_device_key = nullptr;
    c->qlk_device_key = c->qlk_backend_url = c->qlk_device_id = c->qlk_server_key = nullptr;
    c->rt_skip_fs_types = c->cpu_usage = nullptr;
    c->pluvex_proxy.addr = c->pluvex_proxy.user = c->pluvex_proxy.pass = nullptr;
    c->kzm_proxy.addr = c->kzm_proxy.user = c->kzm_proxy.pass = nullptr;
    c->tuvo_servers = nullptr;
    c->proxy_addr = c->proxy_auth_user = c->proxy_auth_pass = nullptr;
    c->tuvo_global_server = c->manager_guid = c->agent_guid = nullptr;
    ctx->m_config_servers_n = 0;

    // A negative server count is treated as 0, so no array is allocated for it.
    int n = src->n_tuvo_server > 0 ? src->n_tuvo_server : 0;
    if (n > 0) {
        // Has n + 1 zeroed slots: the last stays NULL as a terminator, and slots not yet
        // duplicated stay NULL when a strdup fails.
        c->tuvo_servers = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        if (!c->tuvo_servers)
            return false;
        // Set before the duplication loop, so config_free_owned can release a partly filled array
        // after a failure.
        ctx->m_config_servers_n = n;
        for (int i = 0; i < n; i++) {
            // A missing source array produces n NULL entries rather than a failure.
            const char *url = src->tuvo_servers ? src->tuvo_servers[i] : nullptr;
            if (!dup_text(&c->tuvo_servers[i], url))
                return false;
        }
    }
    // Stops at the first failed strdup. The remaining fields stay NULL from the nulling above, so
    // cleanup is the same in every case.
    return dup_text(&c->proxy_addr, src->proxy_addr) && dup_text(&c->proxy_auth_user, src->proxy_auth_user) &&
           dup_text(&c->proxy_auth_pass, src->proxy_auth_pass) &&
           dup_text(&c->tuvo_global_server, src->tuvo_global_server) && dup_text(&c->manager_guid, src->manager_guid) &&
           dup_text(&c->agent_guid, src->agent_guid);
}

// The user agent "KZ;<version>;<manager>;<agent>[;TENANT_ID=..][;ZRP_ID=..]"; false when
// it could not be handed to the handler.
bool apply_user_agent(const qaxd_global_config *config)
{
    // Without both GUIDs there is nothing to build, and true keeps the default agent text in
    // place.
    if (!config->manager_guid || !config->agent_guid)
        return true;
    std::string version;
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    // For example, version 1.2, manager M, agent A and tenant T give "KZ;1.2;M;A;TENANT_ID=T".
    std::string text = "KZ;" + version + ";" + config->manager_guid + ";" + config->agent_guid;
    if (config->tenant_guid)
        text += std::string(";TENANT_ID=") + config->tenant_guid;
    if (config->company_id)
        text += std::string(";ZRP_ID=") + config->company_id;
    // A first pass with a NULL destination only measures. It returns (size_t)-1 when the text is
    // not valid in the current locale.
    size_t n = mbstowcs(nullptr, text.c_str(), 0);
    // An unconvertible text leaves wide NULL, so it takes the same error path as a failed
    // allocation.
    wchar_t *wide = n == static_cast<size_t>(-1) ? nullptr : static_cast<wchar_t *>(calloc(n + 1, sizeof(wchar_t)));
    if (!wide) {
        QAXD_LOG(QAXD_LOG_ERR, "Failed to allocate Tuvo UserAgent");
        return false;
    }
    (void)mbstowcs(wide, text.c_str(), n + 1);
    int rc = TuvoSetUserAgent(wide);
    QAXD_LOG(QAXD_LOG_INFO, "Tuvo UserAgent: %ls\n", wide);
    // The handler call comes before the buffer is freed, so the buffer is released even when the
    // handler rejects the text.
    free(wide);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] ERROR TuvoSetUserAgent() failed = 0X%X)", rc);
        return false;
    }
    return true;
}

void dump_server_config(const TUVO_SERVER_CONFIG_EX *sc)
{
    // Returns before TuvoGetSSLOptionsEx when debug logging is off, so the handler is not asked
    // just for logging.
    if (!qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "%s", "********** Dump Server Config **********");
    QAXD_LOG(QAXD_LOG_DEBUG, "%s", "Server Config =>");
    QAXD_LOG(QAXD_LOG_DEBUG, "Server Path = %ls", sc->wszServerPath);
    QAXD_LOG(QAXD_LOG_DEBUG, "bUseProxy = %d", sc->bUseProxy);
    if (sc->bUseProxy) {
        QAXD_LOG(QAXD_LOG_DEBUG, "Proxy Server = %ls", sc->wszProxyServer);
        QAXD_LOG(QAXD_LOG_DEBUG, "Proxy Port = %u", sc->dwProxyPort);
        // Credentials are never written to the log, only whether they are in use.
        QAXD_LOG(QAXD_LOG_DEBUG, "Proxy Auth = %d", sc->wszProxyUser[0] != 0);
    }
    TUVO_SSL_OPTION_EX ssl;
    memset(&ssl, 0, sizeof(ssl));
    if (TuvoGetSSLOptionsEx(&ssl) == 0) {
        QAXD_LOG(QAXD_LOG_DEBUG, "%s", "SSL Config =>");
        QAXD_LOG(QAXD_LOG_DEBUG, " Use VerifyPeer= %d", ssl.bVerifyPeer);
    }
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- table and loading

tuvo_module_ope *get_tuvo_operations(void)
{
    QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] Tuvo is supported");
    return &g_ops;
}

void qaxd_tuvo_so_loaded(void) { QAXD_LOG(QAXD_LOG_WARNING, "*** qaxd_tuvo_so_loaded() ***"); }

void qaxd_tuvo_so_unloading(void) { QAXD_LOG(QAXD_LOG_WARNING, "*** qaxd_tuvo_so_unloading() ***"); }

// Runs when the shared object is loaded, before any operation in the table can be called.
__attribute__((constructor)) static void tuvo_library_loaded(void) { qaxd_tuvo_so_loaded(); }

// Runs as the shared object is unloaded, after the last use of the table.
__attribute__((destructor)) static void tuvo_library_unloading(void) { qaxd_tuvo_so_unloading(); }

// ---------------------------------------------------------------- verify peer

int tuvo_set_verify_peer(int value)
{
    // Returns the value it stored, not the previous one.
    __atomic_store_n(&g_verify_peer, value, __ATOMIC_SEQ_CST);
    return value;
}

int tuvo_get_verify_peer(void) { return __atomic_load_n(&g_verify_peer, __ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------- operations

qaxd_tuvo_ctx *qaxd_tuvo_init(_tuvo_init_option *option)
{
    // Fail-open state is set up first. Every failure path below undoes it with
    // qaxd_tuvo_failopen_fini, in reverse order of setup.
    if (qaxd_tuvo_failopen_init(&qaxd_tuvo_failopen) != 0)
        return nullptr;

    qaxd_tuvo_ctx *ctx = static_cast<qaxd_tuvo_ctx *>(calloc(1, sizeof(qaxd_tuvo_ctx)));
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "qaxd_tuvo_ctx calloc() failed.");
        qaxd_tuvo_failopen_fini(&qaxd_tuvo_failopen);
        return nullptr;
    }
    if (pthread_mutex_init(&ctx->m_mutex, nullptr) != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "ERROR g_mutex_new(m_mutex) failed.");
        free(ctx);
        qaxd_tuvo_failopen_fini(&qaxd_tuvo_failopen);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool cond_ok = pthread_condattr_init(&attr) == 0;
    if (cond_ok) {
        // Ties timed waits on m_cond to the monotonic clock, so a change to the wall clock does
        // not stretch or cut them.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        cond_ok = pthread_cond_init(&ctx->m_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!cond_ok) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "ERROR g_cond_new() failed.");
        pthread_mutex_destroy(&ctx->m_mutex);
        free(ctx);
        qaxd_tuvo_failopen_fini(&qaxd_tuvo_failopen);
        return nullptr;
    }

    TUVO_VERSION_INFO version;
    memset(&version, 0, sizeof(version));
    TuvoHandlerGetVersionInfo(&version);
    QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] Tuvo engine: %u.%u.%u.%u", version.dwMajor, version.dwMinor, version.dwBuild,
             version.dwRevision);

    TUVO_GLOBAL_CONFIG *gc = &ctx->m_global_config;
    // A failure here is only logged. Setup goes on with whatever the call left in gc.
    int rc = TuvoLoadDefaultGlobalConfigEx(TUVO_GLOBAL_CONFIG_VERSION, 0, gc);
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] TuvoLoadDefaultGlobalConfigEx() failed =0X%X", rc);
    QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] dwStructSize = %u, dwStructVer = %u", gc->dwStructSize, gc->dwStructVer);
    // The working and pattern directories are both set to the process's current directory at init
    // time.
    gchar *cwd = g_get_current_dir();
    tuvo_utf8_to_wchar(gc->wszWorkingDir, cwd, TUVO_MAX_PATH);
    tuvo_utf8_to_wchar(gc->wszPatternDir, cwd, TUVO_MAX_PATH);
    g_free(cwd);
    tuvo_utf8_to_wchar(gc->wszTempDir, "./zeapi/tmp", TUVO_MAX_PATH);
    // Handler logs go to the daemon's log path, or to the current directory when none is set.
    tuvo_utf8_to_wchar(gc->wszLogDir, qaxd_log_path ? qaxd_log_path : ".", TUVO_MAX_PATH);
    gc->qwOption = 10000;
    gc->dwOption1 = 5;
    gc->dwOption2 = 0;
    gc->dwOption3 = 1;
    gc->bOption4 = 1;
    gc->bEnableScheduledThread = 0;
    QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] set bEnableScheduledThread = false");

    // Records whether the handler came up, so the failure path shuts down only a handler this call
    // initialised.
    bool handler_up = false;
    rc = TuvoHandlerInitializeEx(gc);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] TuvoHandlerInitialize() failed =0X%X", rc);
        goto failed;
    }
    handler_up = true;
    rc = TuvoSetUserAgent(kDefaultUserAgent);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] ERROR TuvoSetUserAgent() failed = 0X%X)", rc);
        goto failed;
    }
    QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] TuvoSetUserAgent() %ls", kDefaultUserAgent);
    rc = TuvoSetScanMode(CLOUD_SCAN);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoSetScanMode(CLOUD_SCAN) failed: %d", rc);
        goto failed;
    }
    QAXD_LOG(QAXD_LOG_ERR, "[TUVO] TuvoSetScanMode(CLOUD_SCAN) ok");

    // The context handed to the event callback is ctx, which TuvoEventCallBack uses to reach the
    // purge cache hook.
    RegisterTuvoHandlerEventCallback(TuvoEventCallBack, ctx);
    RegisterTuvoHandlerUpdateProgressCallback(tuvo_crcz_download, nullptr);

    // These are the query hooks the scan engine receives through qaxd_tuvo_get_handle.
    ctx->m_handle.size = ZE_TUVO_HANDLE_SIZE;
    ctx->m_handle.reserved = 0;
    ctx->m_handle.query = tuvo_query_crc;
    ctx->m_handle.free_bucket = tuvo_free_bucket;
    ctx->m_handle.lcrc_enum = tuvo_lcrcenum;
    ctx->m_handle.vinf_enum = tuvo_vinfenum;
    // With a NULL option there is no purge hook and try_update is 0.
    ctx->m_purge_cache = option ? option->purge_cache : nullptr;
    ctx->m_try_update = option ? option->try_update : 0;
    QAXD_LOG(QAXD_LOG_INFO, "[Tuvo] m_try_update() %d", ctx->m_try_update);
    return ctx;

failed:
    QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_init() failed.");
    // A handler left initialised would refuse the next init of a reloaded module.
    if (handler_up)
        TuvoHandlerDeinitialize();
    pthread_cond_destroy(&ctx->m_cond);
    pthread_mutex_destroy(&ctx->m_mutex);
    free(ctx);
    qaxd_tuvo_failopen_fini(&qaxd_tuvo_failopen);
    return nullptr;
}

void qaxd_tuvo_fini(qaxd_tuvo_ctx *ctx)
{
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "ERROR qaxd_tuvo_fini()");
        return;
    }
    // The caller stops the thread first; a thread left running would use the freed context.
    if (ctx->m_thread) {
        QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] check server thread still running at fini, stop it first");
        stop_check_server(ctx);
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] fini: global config %p, server config %p", (void *)&ctx->m_global_config,
             (void *)&ctx->m_server_config);
    pthread_cond_destroy(&ctx->m_cond);
    pthread_mutex_destroy(&ctx->m_mutex);
    // The handler is shut down before the configuration and server list are freed.
    TuvoHandlerDeinitialize();
    config_free_owned(ctx);
    tuvo_serverlist_delete(ctx);
    free(ctx->m_global_server.url);
    // Overwritten before free because it may hold the proxy user and password as wide text.
    explicit_bzero(&ctx->m_server_config, sizeof(ctx->m_server_config));
    free(ctx);
    qaxd_tuvo_failopen_fini(&qaxd_tuvo_failopen);
}

int qaxd_tuvo_start(qaxd_tuvo_ctx *ctx)
{
    if (!ctx)
        return -1;
    uint32_t version = 0;
    // The pattern version only feeds the log, but its call result becomes this function's return
    // value.
    int rc = TuvoGetBloomFilterPatternVersion(&version);
    if (rc == 0)
        QAXD_LOG(QAXD_LOG_INFO, "[TUVO]TuvoGetBloomFilterPatternVersion() = %u", version);
    else
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s0X%X", "TuvoGetBloomFilterPatternVersion() failed =", rc);
    // The check thread is started only when the stored configuration enables the service, so
    // qaxd_tuvo_set_config must run before start.
    if (ctx->m_config.tuvo_enable) {
        QAXD_LOG(QAXD_LOG_INFO, "Tuvo enable = 1, start check thread.");
        start_check_server(ctx);
    } else {
        QAXD_LOG(QAXD_LOG_INFO, "Tuvo enable = 0, *NOT* to start check thread.");
    }
    // A non-zero result can come back even though the check thread was started.
    return rc;
}

int qaxd_tuvo_stop(qaxd_tuvo_ctx *ctx)
{
    if (!ctx)
        return -1;
    // Without a running thread this is a no-op that still returns 0.
    if (ctx->m_thread)
        stop_check_server(ctx);
    return 0;
}

ZE_TUVO_HANDLE *qaxd_tuvo_get_handle(qaxd_tuvo_ctx *ctx)
{
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "qaxd_tuvo_ctx calloc() failed.");
        return nullptr;
    }
    // The handle lives inside ctx, so it is valid only until qaxd_tuvo_fini.
    return &ctx->m_handle;
}

void qaxd_tuvo_freeback_query_fail(qaxd_tuvo_ctx *ctx, int flag)
{
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "qaxd_tuvo_ctx calloc() failed.");
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "qaxd_tuvo_freeback_query_fail");
        return;
    }
    // A non-zero flag adds one failed query. Zero resets the count, for example after a successful
    // query.
    if (flag)
        __atomic_add_fetch(&ctx->m_query_errors, 1, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&ctx->m_query_errors, 0, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------- configuration

bool qaxd_global_config_tuvo_equal(const qaxd_global_config *a, const qaxd_global_config *b)
{
// Logs which field differs and returns false from the enclosing function.
#define TUVO_DIFFERS(field)                                                                                            \
    do {                                                                                                               \
        QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] config differs: %s", field);                                                  \
        return false;                                                                                                  \
    } while (0)
    // Two NULL records are equal. A NULL and a non-NULL record are not.
    if (!a || !b)
        return a == b;
    if (a->tuvo_enable != b->tuvo_enable)
        TUVO_DIFFERS("tuvo_enable");
    if (a->n_tuvo_server != b->n_tuvo_server)
        TUVO_DIFFERS("n_tuvo_server");
    if (a->global_server_enable != b->global_server_enable)
        TUVO_DIFFERS("global_server_enable");
    if (a->disable_verify_peer != b->disable_verify_peer)
        TUVO_DIFFERS("disable_verify_peer");
    if (!text_equal(a->tuvo_global_server, b->tuvo_global_server)) {
        QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] config differs: tuvo_global_server [%s] -> [%s]", show(a->tuvo_global_server),
                 show(b->tuvo_global_server));
        return false;
    }
    if (a->proxy_enable != b->proxy_enable)
        TUVO_DIFFERS("proxy_enable");
    if (a->proxy_port != b->proxy_port)
        TUVO_DIFFERS("proxy_port");
    if (!text_equal(a->proxy_addr, b->proxy_addr))
        TUVO_DIFFERS("proxy_addr");
    if (a->proxy_auth_enable != b->proxy_auth_enable)
        TUVO_DIFFERS("proxy_auth_enable");
    if (!text_equal(a->proxy_auth_user, b->proxy_auth_user))
        TUVO_DIFFERS("proxy_auth_user");
    if (!text_equal(a->proxy_auth_pass, b->proxy_auth_pass))
        TUVO_DIFFERS("proxy_auth_pass");
    // Server counts were already found equal above, so b's count bounds both arrays. A missing
    // array compares as NULL entries.
    if (b->n_tuvo_server >= 1) {
        for (int i = 0; i < b->n_tuvo_server; i++) {
            const char *old_url = a->tuvo_servers ? a->tuvo_servers[i] : nullptr;
            const char *new_url = b->tuvo_servers ? b->tuvo_servers[i] : nullptr;
            if (!text_equal(old_url, new_url)) {
                QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] config differs: tuvo_servers[%d] [%s] -> [%s]", i, show(old_url),
                         show(new_url));
                return false;
            }
        }
    }
    if (!text_equal(a->manager_guid, b->manager_guid)) {
        QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] config differs: manager_guid [%s] -> [%s]", show(a->manager_guid),
                 show(b->manager_guid));
        return false;
    }
    if (!text_equal(a->agent_guid, b->agent_guid))
        TUVO_DIFFERS("agent_guid");
    return true;
#undef TUVO_DIFFERS
}

int qaxd_tuvo_set_config(qaxd_tuvo_ctx *ctx, qaxd_global_config *config)
{
    int total = __atomic_add_fetch(&g_set_config_calls, 1, __ATOMIC_SEQ_CST);
    if (!ctx || !config) {
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_set_config()");
        return -1;
    }
    // Only a configuration that was fully applied can be skipped. Fields not compared by
    // qaxd_global_config_tuvo_equal cannot force a new apply on their own.
    if (ctx->m_config_applied && qaxd_global_config_tuvo_equal(&ctx->m_config, config)) {
        int skipped = __atomic_add_fetch(&g_set_config_skips, 1, __ATOMIC_SEQ_CST);
        QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] Skip set config because it's the same config %d/%d", skipped, total);
        return 0;
    }
    QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] set config because it's not the same config %d/%d",
             __atomic_load_n(&g_set_config_skips, __ATOMIC_SEQ_CST), total);

    // The check thread is stopped before the stored configuration and server list are replaced.
    // This function does not restart it.
    if (ctx->m_thread)
        stop_check_server(ctx);

    // Until every step below succeeded the configuration counts as not applied, so the
    // same policy sent again is applied again.
    ctx->m_config_applied = false;
    config_free_owned(ctx);
    bool copied = config_copy(ctx, config);
    // The old server list is dropped whether or not the copy succeeded, so m_working is cleared
    // with it.
    tuvo_serverlist_delete(ctx);
    ctx->m_working = nullptr;
    if (!copied) {
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_set_config()");
        // Releases whatever texts config_copy duplicated before it failed.
        config_free_owned(ctx);
        return -1;
    }
    qaxd_global_config *c = &ctx->m_config;

    if (!c->tuvo_enable) {
        // With the service disabled no server list is built, and m_working stays NULL.
        c->n_tuvo_server = 0;
        ctx->m_config_applied = true;
        return 0;
    }

    QAXD_LOG(QAXD_LOG_DEBUG, "[SCAN] old Tuvo global server = [%s]", show(ctx->m_global_server.url));
    free(ctx->m_global_server.url);
    memset(&ctx->m_global_server, 0, sizeof(ctx->m_global_server));

    if (c->global_server_enable) {
        ctx->m_global_server.global = 1;
        if (!c->tuvo_global_server) {
            QAXD_LOG(QAXD_LOG_CRIT, "[TUVO] %s", "Tuvo global server is enabled, but no URL form KZM");
        } else {
            gchar *url = tuvo_server_url_normalize(c->tuvo_global_server);
            // The normalized URL is copied with strdup, so m_global_server.url can be released
            // with plain free like the other texts.
            ctx->m_global_server.url = url ? strdup(url) : nullptr;
            g_free(url);
            // Only the global server URL enters the server list, as a single entry flagged global.
            if (tuvo_serverlist_new(ctx, &c->tuvo_global_server, 1, 1) == 1)
                QAXD_LOG(QAXD_LOG_NOTICE, "Add Tuvo global server(%s) to server list", c->tuvo_global_server);
        }
    } else {
        tuvo_serverlist_new(ctx, c->tuvo_servers, c->n_tuvo_server, 0);
        QAXD_LOG(QAXD_LOG_DEBUG, "[SCAN] Use local Tuvo [%d] servers Only.", c->n_tuvo_server);
    }

    // The working server is the first list entry. When no list was built it is m_global_server,
    // whose url may be NULL.
    ctx->m_working = ctx->m_servers ? static_cast<qaxd_tuvo_server *>(ctx->m_servers->data) : &ctx->m_global_server;
    // The value is 1 when the global server is enabled or when no server list exists, and 0 only
    // for a non-empty local list.
    int working_global = (c->global_server_enable || !ctx->m_servers) ? 1 : 0;
    QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] %s[%s]", "Set Tuvo Scan Server= ", show(ctx->m_working->url));
    tuvo_set_server_path(&ctx->m_server_config, ctx->m_working->url);

    // Uses the caller's record, whose GUIDs are the same texts that were just copied. A failure
    // here only keeps the configuration from counting as applied.
    bool complete = apply_user_agent(config);

    uint32_t timeout = 0;
    int rc = TuvoGetQueryTimeout(&timeout);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_DEBUG, "ERROR TuvoGetQueryTimeout() %d", rc);
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_set_config()");
        // Returning here leaves m_config_applied false, so the same configuration is applied again
        // when it is sent again.
        return -1;
    }
    QAXD_LOG(QAXD_LOG_INFO, "TuvoGetQueryTimeout() %u", timeout);
    // Writes back the handler's own current timeout. The value is not changed.
    rc = TuvoSetQueryTimeout(timeout);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_DEBUG, "ERROR TuvoSetQueryTimeout() %d", rc);
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_set_config()");
        return -1;
    }
    rc = TuvoSetForceQueryPeriod(300);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_DEBUG, "ERROR TuvoSetForceQueryPeriod() %d", rc);
        QAXD_LOG(QAXD_LOG_ERR, "[Tuvo] qaxd_tuvo_set_config()");
        return -1;
    }

    // The proxy serves the global server only; credentials go with it only when the
    // policy says the proxy needs authentication.
    TUVO_SERVER_CONFIG_EX *sc = &ctx->m_server_config;
    // All proxy fields are cleared on every apply, so an earlier proxy or its credentials cannot
    // survive a policy that drops them.
    sc->bUseProxy = 0;
    explicit_bzero(sc->wszProxyServer, sizeof(sc->wszProxyServer));
    explicit_bzero(sc->wszProxyUser, sizeof(sc->wszProxyUser));
    explicit_bzero(sc->wszProxyPassword, sizeof(sc->wszProxyPassword));
    if (c->global_server_enable && c->proxy_enable) {
        sc->bUseProxy = 1;
        if (c->proxy_addr)
            tuvo_utf8_to_wchar(sc->wszProxyServer, c->proxy_addr, TUVO_MAX_PATH);
        sc->dwProxyPort = static_cast<uint32_t>(c->proxy_port);
        if (c->proxy_auth_enable) {
            if (c->proxy_auth_user)
                tuvo_utf8_to_wchar(sc->wszProxyUser, c->proxy_auth_user, TUVO_MAX_CREDENTIAL);
            if (c->proxy_auth_pass)
                tuvo_utf8_to_wchar(sc->wszProxyPassword, c->proxy_auth_pass, TUVO_MAX_CREDENTIAL);
        }
    }

    // Only disable_verify_peer == 1 turns verification off. Any other value keeps it on.
    tuvo_set_verify_peer(c->disable_verify_peer == 1 ? 0 : 1);

    int server_rc = 0;
    rc = set_server_config_ex(ctx, sc, working_global, &server_rc);
    dump_server_config(sc);
    // The configuration counts as applied only when the server config, its result code and the
    // user agent all succeeded.
    if (rc == 0 && server_rc == 0 && complete)
        ctx->m_config_applied = true;
    else
        QAXD_LOG(QAXD_LOG_WARNING, "[TUVO] configuration not applied completely; it is applied again when sent again");
    return rc;
}

// ---------------------------------------------------------------- handler callbacks

void Tuvo_dump_TUVO_EVENT(TUVO_EVENT *event)
{
    if (!event)
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] %sevtType=%d, dwParam=0X%X, iVersion=%d", "TUVO_EVENT: ", event->evtType,
             event->dwParam, event->iVersion);
}

int TuvoEventCallBack(TUVO_EVENT *event, void *context)
{
    qaxd_tuvo_ctx *ctx = static_cast<qaxd_tuvo_ctx *>(context);
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] -->TuvoEventCallBack() thread=%lu ctx=%p", (unsigned long)pthread_self(), context);
    if (!event)
        return 0;
    Tuvo_dump_TUVO_EVENT(event);
    // Network timeouts, network errors and a server error with parameter 404 mark the service
    // unreachable for fail-open. Other events are only logged.
    switch (event->evtType) {
    case TUVO_QUERY_ERR_NETWORK_TIMEOUT:
        QAXD_LOG(QAXD_LOG_DEBUG, "ERROR TuvoEventCallBack() TUVO_QUERY_ERR_NETWORK_TIMEOUT");
        qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
        break;
    case TUVO_QUERY_ERR_SERVER_ERROR:
        if (event->dwParam == 404) {
            QAXD_LOG(QAXD_LOG_NOTICE, "ERROR TuvoEventCallBack() TUVO_QUERY_ERR_SERVER_ERROR");
            qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
        }
        break;
    case TUVO_QUERY_ERR_NETWORK_ERROR:
        QAXD_LOG(QAXD_LOG_NOTICE, "ERROR TuvoEventCallBack() TUVO_QUERY_ERR_NETWORK_ERROR");
        qaxd_tuvo_failopen_update_status(&qaxd_tuvo_failopen, false);
        break;
    case TUVO_NEW_BLOOM_PATTERN_DOWNLOADED:
        QAXD_LOG(QAXD_LOG_WARNING, "TuvoEventCallBack() TUVO_NEW_BLOOM_PATTERN_DOWNLOADED");
        QAXD_LOG(QAXD_LOG_DEBUG, "Send Purge Cache f= %p", ctx ? fn_address(ctx->m_purge_cache) : nullptr);
        // A new bloom pattern invalidates earlier verdicts, so the purge hook given at init is
        // called when one is set.
        if (ctx && ctx->m_purge_cache)
            ctx->m_purge_cache();
        break;
    default: break;
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "<--TuvoEventCallBack()");
    return 0;
}

int tuvo_crcz_download(double total, double downloaded)
{
    pthread_mutex_lock(&g_crcz_mutex);
    // A total of 0 starts a new download and resets the mark.
    if (total == 0) {
        g_crcz_logged = 0;
    } else if (downloaded - g_crcz_logged >= 1048576.0) {
        QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] Download CRCZ %.0f/%.0f", downloaded, total);
        g_crcz_logged = downloaded;
    } else if (downloaded == total) {
        QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] Download CRCZ %.0f/%.0f done", downloaded, total);
        g_crcz_logged = 0;
    }
    pthread_mutex_unlock(&g_crcz_mutex);
    return 0;
}

// ---------------------------------------------------------------- query hooks

int tuvo_query_crc(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
                   uint32_t *result_size, uint32_t flags, void **bucket)
{
    // The handler's code is returned unchanged. The switch below only picks the log line.
    int rc = TuvoQuery(engine, crc_kind, crc, crc_size, result, result_size, flags, bucket);
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] %s[0x%08x]", "tuvo_query_crc() get ", rc);
    switch (rc) {
    case 0: break;
    case TUVO_QUERY_FAIL_GET_RESULT:
        QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] %s", "ERROR TuvoQuery() TUVO_QUERY_FAIL_GET_RESULT");
        break;
    case TUVO_QUERY_TIMEOUT: QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] %s", "ERROR TuvoQuery() TUVO_QUERY_TIMEOUT"); break;
    case TUVO_QUERY_INVALID_BUCKETID:
        QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] %s", "ERROR TuvoQuery() TUVO_QUERY_INVALID_BUCKETID");
        break;
    case TUVO_QUERY_REQUIRE_SS:
        QAXD_LOG(QAXD_LOG_NOTICE, "[TUVO] %s", "ERROR TuvoQuery() TUVO_QUERY_REQUIRE_SS");
        break;
    default: QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "ERROR TuvoQuery() UNKNOWN"); break;
    }
    return rc;
}

int tuvo_free_bucket(void *engine, void *bucket)
{
    int rc = TuvoFreeBucket(engine, bucket);
    QAXD_LOG(QAXD_LOG_DEBUG, "[TUVO] %s%d", "tuvo_free_bucket() get ", rc);
    return rc;
}

int tuvo_lcrcenum(void *engine, uint8_t **crc, uint32_t *crc_size)
{
    (void)engine;
    (void)crc;
    (void)crc_size;
    QAXD_LOG(QAXD_LOG_DEBUG, "-->tuvo_lcrcenum()");
    QAXD_LOG(QAXD_LOG_DEBUG, "<--tuvo_lcrcenum()");
    return 0;
}

int tuvo_vinfenum(void *engine, uint32_t index, uint8_t **info, uint32_t *info_size)
{
    (void)engine;
    (void)index;
    (void)info;
    (void)info_size;
    QAXD_LOG(QAXD_LOG_DEBUG, "-->tuvo_vinfenum()");
    QAXD_LOG(QAXD_LOG_DEBUG, "<--tuvo_vinfenum()");
    return 0;
}

// ---------------------------------------------------------------- utilities

bool qaxd_strv_equal(char **a, char **b)
{
    // Either NULL makes the function log through GLib and return false, even when both are NULL.
    g_return_val_if_fail(a != nullptr, false);
    g_return_val_if_fail(b != nullptr, false);
    if (a == b)
        return true;
    // Both arrays must be NULL-terminated. They are equal only when they have the same length and
    // the same texts in order.
    for (; *a && *b; a++, b++)
        if (strcmp(*a, *b) != 0)
            return false;
    return *a == nullptr && *b == nullptr;
}

int tuvo_utf8_to_wchar(wchar_t *destination, const char *text, size_t n)
{
    if (!text) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "utf8_str == NULL");
        return -1;
    }
    if (!destination || n == 0)
        return -1;
    glong items = 0;
    // Validates the UTF-8 and returns NULL for bad input. items receives the number of code
    // points.
    gunichar *wide = g_utf8_to_ucs4(text, -1, nullptr, &items, nullptr);
    if (!wide) {
        QAXD_LOG(QAXD_LOG_ERR, "[TUVO] %s", "invalid UTF-8 text");
        destination[0] = 0;
        return -1;
    }
    // Copies at most n - 1 code points and terminates the result. For example, "abcdef" with n = 4
    // gives "abc" and returns 3.
    size_t count = static_cast<size_t>(items) < n - 1 ? static_cast<size_t>(items) : n - 1;
    for (size_t i = 0; i < count; i++)
        destination[i] = static_cast<wchar_t>(wide[i]);
    destination[count] = 0;
    g_free(wide);
    return static_cast<int>(count);
}

void qaxd_show_pattern_version(void *engine)
{
    static const struct {
        const char *name;
        const char *label;
    } patterns[] = {
        {"qxp$sig.", "(1) qxp$sig Ptn Ver = "},
        {"tuvo$oth.", "(2) Other Ptn Ver = "},
        {"qvblack.", "(3) black Ptn Ver = "},
        {"qvwhite.", "(4) white Ptn Ver = "},
    };
    QAXD_LOG(QAXD_LOG_INFO, "ZEAPI pattern version List %p", engine);
    for (const auto &p : patterns) {
        long version = 0;
        // A failing pattern is logged and skipped, so the remaining patterns are still listed.
        int rc = ZEGetPatternProperty(engine, ZEPP_QUERY_VERSION, p.name, &version);
        if (rc < 0) {
            QAXD_LOG(QAXD_LOG_ERR, "ZEGetPatternProperty() failed =%d", rc);
            continue;
        }
        // The version is split into three parts. For example, 1234567 prints as 12.345.67 (1234567
        // / 100000, then 12345 % 1000, then 1234567 % 100).
        QAXD_LOG(QAXD_LOG_INFO, "%s%ld.%03d.%02d", p.label, (long)((version / 100000) & 0xffff),
                 (int)((version / 100) % 1000), (int)(version % 100));
    }
}

int qaxd_tuvo_check_server_status(qaxd_tuvo_ctx *ctx)
{
    if (!ctx)
        return -1;
    QAXD_LOG(QAXD_LOG_DEBUG, "Checking server status... %ls", ctx->m_server_config.wszServerPath);
    TUVO_SSL_OPTION_EX ssl;
    memset(&ssl, 0, sizeof(ssl));
    // Without SSL options no server check is made, and the result is -1.
    int rc = TuvoGetSSLOptionsEx(&ssl);
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "TuvoGetSSLOptions()=%d", rc);
        return -1;
    }
    uint32_t timeout = 20000, detail = 0;
    double total = 0;
    // Returns the handler's code. detail carries the check's own error code for the log.
    rc = TuvoChkServerStatusEx(&ctx->m_server_config, &ssl, &timeout, &detail, &total);
    if (rc == 0)
        QAXD_LOG(QAXD_LOG_INFO, "server status: OK.");
    else
        QAXD_LOG(QAXD_LOG_ERR, "%s[0X%X] chkErrorCode=%u", "server status: failed ", rc, detail);
    return rc;
}

void check_sizeof_system(void)
{
    // Prints the sizes to standard output instead of the daemon log.
    printf("sizeof(TUVO_GLOBAL_CONFIG) = %zu\n", sizeof(TUVO_GLOBAL_CONFIG));
    printf("sizeof(TUVO_SERVER_CONFIG_EX) = %zu\n", sizeof(TUVO_SERVER_CONFIG_EX));
    printf("sizeof(TUVO_SSL_OPTION_EX) = %zu\n", sizeof(TUVO_SSL_OPTION_EX));
    printf("sizeof(qaxd_tuvo_ctx) = %zu\n", sizeof(qaxd_tuvo_ctx));
}

} // extern "C"
