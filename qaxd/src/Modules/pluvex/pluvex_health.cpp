// Server health for the health-check engine, fail-open recovery, and the log bridge
// between the feedback engine and the daemon log.
#include "hc_engine.h"
#include "pluvex_engine.h"
#include "pluvex_log.h"
#include "pluvex_module.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The probe: a fixed hash rated for the host.
const char kProbeSHA1[] = "9717CFDC2D023812DBC84A941674EB23A2A8EF06";
// GUID sent with the probe rating.
const char kProbeGUID[] = "0000-0000-0000";
// Marker in the error texts, replaced by the configured server description in
// HealthCheckCallbackFunc.
const char kPlaceholder[] = "__BACKEND_SETTING__";

// Row keys of pluvexHCErrorStrings; GetHCErrorString matches entry.code against these keys, never
// against engine codes.
enum {
    HC_TEXT_NETWORK,
    HC_TEXT_PROXY,
    HC_TEXT_REQUEST_TIMEOUT,
    HC_TEXT_GATEWAY_TIMEOUT,
    HC_TEXT_SERVER,
    HC_TEXT_GENERIC
};

// Checks run in order, so exact codes win before ranges: -747 gives the proxy row, -745 falls to
// the proxy range, -2504 gets the gateway row, and an unlisted code below -799, such as -2506,
// gets the generic row.
int RowForCode(int code)
{
    if (code == -727)
        return HC_TEXT_NETWORK;
    if (code == -747)
        return HC_TEXT_PROXY;
    if (code == -2408)
        return HC_TEXT_REQUEST_TIMEOUT;
    if (code == -2504)
        return HC_TEXT_GATEWAY_TIMEOUT;
    if (code == -2505 || (code >= -2503 && code <= -2500))
        return HC_TEXT_SERVER;
    if (code >= -740)
        return HC_TEXT_NETWORK; // from -740 upwards, 0 and positive codes included
    if (code >= -799)
        return HC_TEXT_PROXY;
    return HC_TEXT_GENERIC;
}

int DaemonLevel(int level)
{
    static const int map[] = {QAXD_LOG_CRIT, QAXD_LOG_ERR, QAXD_LOG_WARNING, QAXD_LOG_INFO, QAXD_LOG_DEBUG};
    // Levels outside 0-4, such as -1 or 9, map to debug instead of indexing past the table.
    return level >= 0 && level <= 4 ? map[level] : QAXD_LOG_DEBUG;
}

void WriteLine(int level, const char *function, const char *file, int line, const char *message)
{
    int daemon = DaemonLevel(level);
    // Disabled daemon levels are skipped; null pieces print as empty text.
    if (qaxd_log_enabled(daemon))
        QAXD_LOG(daemon, "[PLUVEX] %s [%s:%d:%s]", message ? message : "", file ? file : "", line,
                 function ? function : "");
}

} // namespace

// extern "C" with default visibility exports the table under an unmangled name; its first entry,
// the network text, is the fallback of GetHCErrorString.
extern "C" __attribute__((visibility("default"))) const pluvex_hc_error_string pluvexHCErrorStrings[] = {
    {HC_TEXT_NETWORK, "Connection to the Pluvex service timed out.  Please check network connectivity to "
                      "__BACKEND_SETTING__ on the agent's host."},
    {HC_TEXT_PROXY, "Connection to the Pluvex service timed out.  Please check proxy settings in Kelzane Manager > "
                    "Administration > System Settings > Proxies > Kelzane Manager (Software Updates, QSSV, Product "
                    "Registration and Licensing)"},
    {HC_TEXT_REQUEST_TIMEOUT, "A request to the Pluvex service has timed out.  (HTTP error 408)  Please check network "
                              "connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem persists, "
                              "contact your support provider."},
    {HC_TEXT_GATEWAY_TIMEOUT, "A request to the Pluvex service has timed out.  (Gateway error 504)  Please check "
                              "network connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem "
                              "persists, contact your support provider."},
    {HC_TEXT_SERVER, "A request to the Pluvex service has returned a server error (Server error 500, 501, 502, 503, "
                     "505).  If the problem persists, contact your support provider."},
    {HC_TEXT_GENERIC, "A request to the Pluvex service has timed out.  Please check network connectivity to "
                      "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support "
                      "provider."},
};

const char *PluvexEngine::GetHCErrorString(int code)
{
    int row = RowForCode(code);
    for (const pluvex_hc_error_string &entry : pluvexHCErrorStrings)
        if (entry.code == row)
            return entry.text;
    // Reached only if a row is missing from the table.
    return pluvexHCErrorStrings[0].text;
}

void PluvexEngine::HashStringToBinary(const char *hex, unsigned char *out, int n)
{
    // Reads two hex digits per byte, so hex must hold at least 2*n characters; a pair that fails
    // to parse leaves that byte 0.
    for (int i = 0; i < n; i++) {
        unsigned int byte = 0;
        (void)sscanf(hex + 2 * static_cast<size_t>(i), "%02X", &byte);
        out[i] = static_cast<unsigned char>(byte);
    }
}

int PluvexEngine::CheckServerStatus()
{
    unsigned char sha1[20];
    // The 40-digit probe text fills all 20 bytes.
    HashStringToBinary(kProbeSHA1, sha1, sizeof(sha1));
    // The record is large; one per probe on the heap rather than on a check thread's stack.
    QV_CS_RATE_DATA *rate = static_cast<QV_CS_RATE_DATA *>(calloc(1, sizeof(QV_CS_RATE_DATA)));
    // Allocation failure is reported as 0, the same value GetFileRating gives when no handle could
    // be had.
    if (!rate)
        return 0;
    // No MD5 is sent; 1 means the server answered, any other value is the engine's code.
    int rc = GetFileRating(*rate, kProbeGUID, sha1, nullptr);
    free(rate);
    return rc;
}

bool PluvexEngine::ShouldRunHCFunc()
{
    // Reads the atomic flag without the life lock, so it may run beside a start or stop.
    if (GetInstance()->IsStarted())
        return true;
    PLUVEX_LOG(QAXD_LOG_DEBUG, "[HealthCheck] Pluvex engine is not inited, give up");
    return false;
}

void *PluvexEngine::HealthCheckCallbackFunc(void *service)
{
    hc_srv_data_t *data = HCSrvDataFromService(service);
    PluvexEngine *engine = GetInstance();
    int rc = 0;
    // Retries run back to back and only the last code picks the text; with MaxRetryCount 0, rc
    // stays 0, which maps to the network row.
    for (int i = 0; i < HCEngine::MaxRetryCount; i++) {
        rc = engine->CheckServerStatus();
        if (rc == 1) {
            // Clearing the old text keeps a recovered server from reporting a stale error.
            data->healthy = true;
            free(data->errorString);
            data->errorString = nullptr;
            return nullptr;
        }
    }
    std::string text = GetHCErrorString(rc);
    // Only the first marker is replaced; each text holds at most one.
    size_t at = text.find(kPlaceholder);
    if (at != std::string::npos) {
        // The configuration lock is held only while the description is copied in.
        ScopeLock lock(&engine->m_configLock);
        text.replace(at, strlen(kPlaceholder), engine->m_config.m_serverDescription);
    }
    data->healthy = false;
    // data owns errorString: the old text is freed before the strdup copy; a failed strdup leaves
    // it null.
    free(data->errorString);
    data->errorString = strdup(text.c_str());
    PLUVEX_LOG(QAXD_LOG_ERR, "[HealthCheck] Lost connectivity to backend service (%d)", rc);
    return nullptr;
}

// One probe without retries; true only when the rating returns 1.
bool PluvexEngine::FailOpenCallbackFunc() { return GetInstance()->CheckServerStatus() == 1; }

// ---------------------------------------------------------------- log bridge

int qvcse_log_level_convert(int level) { return DaemonLevel(level); }
// Both engines share the same level table.
int qvufe_log_level_convert(int level) { return DaemonLevel(level); }

void qvcse_write_log_cb_func(int level, const char *module, const char *function, const char *file, int line,
                             const char *message)
{
    (void)module;
    // The module name is dropped; every line carries the [PLUVEX] tag instead.
    WriteLine(level, function, file, line, message);
}

void qvufe_write_log_cb_func(int level, const char *module, const char *function, const char *file, int line,
                             const char *message)
{
    (void)module;
    WriteLine(level, function, file, line, message);
}

// Accepts exactly the levels DaemonLevel maps through its table.
int qvcse_check_log_cb_func(int level) { return level >= 0 && level <= 4; }
int qvufe_check_log_cb_func(int level) { return level >= 0 && level <= 4; }

void qvcse_write_log(int level, const char *function, const char *file, int line, const char *format, ...)
{
    // Checking first spares the formatting for disabled levels; WriteLine checks again.
    if (!qaxd_log_enabled(DaemonLevel(level)))
        return;
    // Longer lines are cut to 255 characters plus the terminator.
    char message[256];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // Uses the engine's own sink, so the module's lines and the engine's lines reach the daemon
    // log alike.
    qvcse_write_log_cb_func(level, "Pluvex", function, file, line, message);
}
