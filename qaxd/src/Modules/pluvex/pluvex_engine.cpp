/*
 * Drives the feedback engine for the prevalence module through one process-wide instance.
 * StartEngine opens the engine, sends the default options, reads the version, starts the failure
 * monitor and registers for health checks; StopEngine undoes these steps. Ratings borrow engine
 * handles from a pool, and m_busyCount counts the handles out. When a stop still finds handles
 * out, it marks the close as pending; the last handle to return closes the engine, and a later
 * start waits for that. m_lifeLock orders start, stop, log control and global updates.
 * m_configLock guards the configuration and version, and m_poolLock guards the pool state.
 */
#include "pluvex_engine.h"
#include "hc_engine.h"
#include "pluvex_log.h"
#include "qaxd_prefix.h"
#include "qaxd_profiling.h"
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const char kModuleId[] = "quorvex.pluvex";
const char kProduct[] = "Kelzane";
const char kHostGuidPrefix[] = "0000-0000-0000";
// A drain waits this many 1 ms steps for busy handles to come back.
const int kDrainSteps = 1002;
// A start waits this long for a closing engine whose last ratings are still out; a
// rating ends within the engine's timeouts (3 + 3 s).
const int kClosingWaitSeconds = 10;

void SleepMs(long ms)
{
    // On EINTR, nanosleep has written the remaining time back into ts, so the loop sleeps only
    // what is left.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

} // namespace

hc_srv_data_t PluvexEngine::HCData;

PluvexEngine *PluvexEngine::GetInstance()
{
    // A function-local static, built on first use.
    static PluvexEngine instance;
    return &instance;
}

PluvexEngine::PluvexEngine()
    : m_engineLogFlag(true), m_configUnapplied(false), m_poolAllow(false), m_busyCount(0), m_stopping(false),
      m_engineOpen(false), m_closePending(false)
{
    // Logging and health-check data are set up once per process here, not on each start.
    pthread_cond_init(&m_closedCond, nullptr);
    QV_CS_initLog(m_engineLogFlag, qvcse_write_log_cb_func, qvcse_check_log_cb_func);
    QV_UF_initLog(m_engineLogFlag, qvufe_write_log_cb_func, qvufe_check_log_cb_func);
    HCEngine::InitHCSrvData(0, 0, &HCData, HealthCheckCallbackFunc, ShouldRunHCFunc);
}

PluvexEngine::~PluvexEngine()
{
    // The module's stop closed the engine; what is left in the lists is dropped without
    // engine calls. The monitor's own destructor stops its thread.
    m_poolLock.Lock();
    m_poolAllow = false;
    m_freeList.clear();
    m_poolLock.Unlock();
    pthread_cond_destroy(&m_closedCond);
}

std::string PluvexEngine::SettingsFile() { return QAXDPrefix::GetInstance()->GetBinDir() + "pluvex.key"; }

// ---------------------------------------------------------------- life cycle

bool PluvexEngine::StartEngine()
{
    ScopeLock life(&m_lifeLock);
    // Starting while already started does nothing and reports success.
    if (m_started.load())
        return true;

    // A stop may have left the engine open for ratings still out; they close it.
    m_poolLock.Lock();
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kClosingWaitSeconds;
    // Loops while a close is pending, until CloseEngine signals or the deadline passes, so
    // spurious wakeups are absorbed. A timeout (non-zero return) ends the loop with closing still
    // true.
    while (m_closePending && pthread_cond_timedwait(&m_closedCond, m_poolLock.Native(), &deadline) == 0) {}
    bool closing = m_closePending;
    m_poolLock.Unlock();
    if (closing) {
        PLUVEX_ENG_LOG(1, "Pluvex engine is still closing, start refused");
        return false;
    }

    int rc = QV_CS_initEng(kModuleId, kProduct, nullptr);
    if (rc != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_CS_initEng() failed: rc=%d", rc);
        return false;
    }
    // m_stopping is cleared under the pool lock, so from here on a returning handle goes back to
    // the free list instead of being deleted.
    m_poolLock.Lock();
    m_engineOpen = true;
    m_stopping = false;
    m_poolLock.Unlock();

    // On failure the engine is closed again through StopEngineLocked; the life lock is already
    // held, which is why the Locked variant is used.
    if (!SetEngineDefaultConfig()) {
        PLUVEX_ENG_LOG(1, "SetEngineDefaultConfig() failed");
        StopEngineLocked();
        return false;
    }
    // A failed version read is not fatal; the version then stays empty.
    ReadEngineVersion();

    m_monitor.m_name = "PluvexEngineMT";
    m_monitor.m_serviceID = 0;
    m_monitor.m_callback = FailOpenCallbackFunc;
    // Failures counted by ratings that outlived the last stop belong to the earlier run.
    m_monitor.Reset();
    if (!m_monitor.ThreadStart()) {
        PLUVEX_ENG_LOG(1, "Start monitoring thread failed");
        StopEngineLocked();
        return false;
    }
    HCEngine::GetInstance()->RegisterSrv(&HCData);
    m_configUnapplied = false;
    PLUVEX_ENG_LOG(4, "Init Pluvex engine ok, version=%s", GetVersion().c_str());
    // The pool opens only after every option, the monitor thread and the health-check registration
    // are in place.
    AllowHandleGet(true);
    m_started = true;
    return true;
}

bool PluvexEngine::StopEngine()
{
    ScopeLock life(&m_lifeLock);
    return StopEngineLocked();
}

bool PluvexEngine::StopEngineLocked()
{
    m_started = false;
    m_poolLock.Lock();
    m_poolAllow = false;
    m_stopping = true;
    // False when the engine was never opened or is already closed; then only the pool, the monitor
    // and the health-check registration are cleared.
    bool open = m_engineOpen;
    m_poolLock.Unlock();
    // Waits up to kDrainSteps 1 ms sleeps for busy handles and then deletes the free ones. Handles
    // still out after that remain counted in m_busyCount.
    DeleteAllHandlesInPool();
    if (open)
        QV_CS_purgeCache();
    // Both wait for a check or probe under way; neither holds a lock a rating needs.
    HCEngine::GetInstance()->UnregisterSrv(&HCData);
    m_monitor.ThreadStop();
    // Nobody probes for recovery from here on: a stopped service is not left fail-opened.
    m_monitor.Reset();

    m_poolLock.Lock();
    // Worked case: two ratings still out after the drain give busy 2. The close is left pending,
    // and whichever of them returns second reaches ReleaseSlot with the count at 0 and calls
    // CloseEngine.
    bool closeNow = m_engineOpen && m_busyCount == 0;
    if (m_engineOpen && !closeNow)
        m_closePending = true;
    int busy = m_busyCount;
    m_poolLock.Unlock();
    if (!open)
        return true;
    if (!closeNow) {
        // Ratings still out clean and release their handles on the engine; the last one
        // out closes it, so no engine call ever follows the close.
        PLUVEX_ENG_LOG(4, "Pluvex engine closes when %d busy handles return", busy);
        return true;
    }
    m_poolLock.Lock();
    m_engineOpen = false;
    m_poolLock.Unlock();
    int rc = QV_CS_uninitEng();
    if (rc != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_CS_uninitEng() failed: rc=%d", rc);
        return false;
    }
    return true;
}

// Called only by the last returning handle of a pending close. It clears the pending flag and
// wakes a StartEngine waiting on m_closedCond, whatever the uninit result.
void PluvexEngine::CloseEngine()
{
    int rc = QV_CS_uninitEng();
    if (rc != QV_OK)
        PLUVEX_ENG_LOG(1, "QV_CS_uninitEng() failed: rc=%d", rc);
    m_poolLock.Lock();
    m_engineOpen = false;
    m_closePending = false;
    pthread_cond_broadcast(&m_closedCond);
    m_poolLock.Unlock();
}

bool PluvexEngine::ReadEngineVersion()
{
    // A failed read leaves no version, not the one an earlier start read.
    {
        ScopeLock lock(&m_configLock);
        m_version.clear();
    }
    // The UF side is opened only for the version query and is closed again on every path.
    int rc = QV_UF_initEng(kModuleId, kProduct, nullptr);
    if (rc != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_UF_initEng() failed, rc=%d", rc);
        QV_UF_uninitEng();
        return false;
    }
    uint32_t major = 0, minor = 0, build = 0;
    rc = QV_UF_getEngineVersion(&major, &minor, &build, nullptr);
    if (rc != QV_OK) {
        PLUVEX_ENG_LOG(1, "Can not get Pluvex engine version: rc=%d", rc);
        QV_UF_uninitEng();
        return false;
    }
    QV_UF_uninitEng();
    char text[32];
    (void)snprintf(text, sizeof(text), "%d.%d.%d", static_cast<int>(major), static_cast<int>(minor),
                   static_cast<int>(build));
    ScopeLock lock(&m_configLock);
    m_version = text;
    return true;
}

std::string PluvexEngine::GetVersion()
{
    ScopeLock lock(&m_configLock);
    return m_version;
}

void PluvexEngine::EngineLogControl(bool enable)
{
    ScopeLock life(&m_lifeLock);
    if (enable == m_engineLogFlag)
        return;
    m_engineLogFlag = enable;
    QV_CS_enableLog(enable);
}

// ---------------------------------------------------------------- options

bool PluvexEngine::SetOption(int id, const void *value, uint32_t size, const std::string &shown)
{
    // Indexed by option id. An id with no name here, or outside the table, is logged as "?".
    static const char *const names[] = {nullptr,
                                        "QV_CS_OPTION_RS_INFO",
                                        "QV_CS_OPTION_PROXY_INFO",
                                        "QV_CS_OPTION_RATING_TYPE",
                                        "QV_CS_OPTION_CACHE_SIZE",
                                        nullptr,
                                        "QV_CS_OPTION_RS_TIMEOUT",
                                        nullptr,
                                        "QV_CS_OPTION_RS_CONN_TIMEOUT",
                                        "QV_CS_OPTION_RATING_PROTOCOL",
                                        nullptr,
                                        nullptr,
                                        "QV_CS_OPTION_AUTH_TOKEN",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "QV_CS_OPTION_SSL_MIN_VERSION",
                                        "QV_CS_OPTION_SSL_VERIFYPEER",
                                        "QV_CS_OPTION_SSL_VERIFYHOST",
                                        "QV_CS_OPTION_SSL_CIPHER_SUITES"};
    const char *name =
        id >= 0 && id < static_cast<int>(sizeof(names) / sizeof(names[0])) && names[id] ? names[id] : "?";
    int rc = QV_CS_setOption(id, value, size);
    // The proxy option counts as set only on a return of exactly 1; every other option counts as
    // set on any positive return.
    bool ok = id == QV_CS_OPTION_PROXY_INFO ? rc == 1 : rc > 0;
    // The token's line names the option only; `shown` never holds a secret.
    const char *eq = id == QV_CS_OPTION_AUTH_TOKEN ? "" : "=";
    if (ok)
        PLUVEX_ENG_LOG(4, "QV_CS_setOption(%s%s%s) successfully", name, eq, shown.c_str());
    else
        PLUVEX_ENG_LOG(1, "QV_CS_setOption(%s%s%s) failed: rc=%d", name, eq, shown.c_str(), rc);
    return ok;
}

bool PluvexEngine::SetU32Option(int id, uint32_t value, const char *format)
{
    char shown[32];
    (void)snprintf(shown, sizeof(shown), format, value);
    return SetOption(id, &value, sizeof(value), shown);
}

// The server record. Fields that do not fit it are refused instead of cut.
bool PluvexEngine::SendServerOption(const std::string &host, long port)
{
    // QV_CS_HOST_SIZE includes the terminator. A host of QV_CS_HOST_SIZE - 1 characters still
    // fits, because the record is zeroed first.
    if (host.size() >= QV_CS_HOST_SIZE) {
        PLUVEX_ENG_LOG(1, "Server host of %zu characters is too long (at most %d), not applied", host.size(),
                       QV_CS_HOST_SIZE - 1);
        return false;
    }
    if (port < 0 || port > 65535) {
        PLUVEX_ENG_LOG(1, "Server port %ld is out of range, not applied", port);
        return false;
    }
    QV_CS_SERVER_INFO server;
    memset(&server, 0, sizeof(server));
    server.port = static_cast<uint16_t>(port);
    // No terminator is copied; the memset above supplies it.
    memcpy(server.host, host.data(), host.size());
    char shown[300];
    (void)snprintf(shown, sizeof(shown), "%s(%u)", server.host, static_cast<unsigned>(server.port));
    return SetOption(QV_CS_OPTION_RS_INFO, &server, sizeof(server), shown);
}

bool PluvexEngine::SendTlsOptions()
{
    // Stops at the first option the engine refuses, and the later options are not sent.
    return SetU32Option(QV_CS_OPTION_SSL_MIN_VERSION, 2, "%u") && SetU32Option(QV_CS_OPTION_SSL_VERIFYPEER, 1, "%u") &&
           SetU32Option(QV_CS_OPTION_SSL_VERIFYHOST, 1, "%u") && SetU32Option(QV_CS_OPTION_SSL_CIPHER_SUITES, 1, "%u");
}

// ConvertServerHostString also writes m_ratingProtocol, so it runs under the config lock. The
// returned copy holds the token and password, which every caller wipes.
PluvexConfig PluvexEngine::ServerSnapshot(std::string &host, long &port)
{
    ScopeLock lock(&m_configLock);
    m_config.ConvertServerHostString(host, port);
    return PluvexConfig(m_config);
}

bool PluvexEngine::SetEngineDefaultConfig()
{
    PluvexSettings settings;
    std::string error;
    if (!LoadPluvexSettings(SettingsFile(), settings, error)) {
        PLUVEX_ENG_LOG(1, "Pluvex settings file %s: %s", SettingsFile().c_str(), error.c_str());
        return false;
    }
    PluvexConfig::SetSettings(settings);
    // Wipes this local copy of the token now that SetSettings holds its own.
    explicit_bzero(&settings.token[0], settings.token.size());
    {
        ScopeLock lock(&m_configLock);
        // Fails when the settings carry no token or no server.
        if (!m_config.SetDefaultConfig())
            return false;
    }
    std::string host;
    long port;
    PluvexConfig config = ServerSnapshot(host, port);
    // The options go in a fixed order and stop at the first failure: server, rating type, cache
    // size, the two timeouts, protocol, the TLS options only when the protocol is 4, and the token
    // last.
    bool ok = SendServerOption(host, port) && SetU32Option(QV_CS_OPTION_RATING_TYPE, config.m_ratingType, "0x%.08X") &&
              SetU32Option(QV_CS_OPTION_CACHE_SIZE, config.m_cacheSize, "%d") &&
              SetU32Option(QV_CS_OPTION_RS_TIMEOUT, config.m_rsTimeout, "%d sec") &&
              SetU32Option(QV_CS_OPTION_RS_CONN_TIMEOUT, config.m_rsConnTimeout, "%d sec") &&
              SetU32Option(QV_CS_OPTION_RATING_PROTOCOL, config.m_ratingProtocol, "0x%.08x") &&
              (config.m_ratingProtocol != 4 || SendTlsOptions()) &&
              SetOption(QV_CS_OPTION_AUTH_TOKEN, config.m_authToken.data(),
                        static_cast<uint32_t>(config.m_authToken.size()), "");
    explicit_bzero(&config.m_authToken[0], config.m_authToken.size());
    return ok;
}

bool PluvexEngine::UpdateEngineGlobalConfig(const qaxd_global_config *global)
{
    if (!global)
        return false;
    ScopeLock life(&m_lifeLock);
    bool changed;
    {
        ScopeLock lock(&m_configLock);
        m_config.UpdateConfig(global);
        // A configuration whose options failed counts as changed until applied.
        changed = m_config.IsChanged() || m_configUnapplied;
    }
    // While not started, the new configuration is only stored and nothing is sent to the engine.
    if (!m_started.load() || !changed) {
        PLUVEX_ENG_LOG(4, "New global config is the same as current one, skip");
        return true;
    }
    PLUVEX_ENG_LOG(4, "New global config is different from current one, update");
    // Closing and draining the pool first means no rating holds a handle while the server or proxy
    // options change.
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
    bool ok = UpdateEngineGlobalConfig_();
    // A failed apply is remembered, so the next global configuration is sent even if it equals
    // this one.
    m_configUnapplied = !ok;
    // The life lock keeps a stop out, so the pool reopens only while started.
    AllowHandleGet(true);
    return ok;
}

bool PluvexEngine::UpdateEngineGlobalConfig_()
{
    std::string host;
    long port;
    PluvexConfig config = ServerSnapshot(host, port);
    // Only the server, protocol, TLS and proxy options are sent again. Rating type, cache size,
    // timeouts and token keep the values sent at start.
    bool ok = SendServerOption(host, port) &&
              SetU32Option(QV_CS_OPTION_RATING_PROTOCOL, config.m_ratingProtocol, "0x%.08x") &&
              (config.m_ratingProtocol != 4 || SendTlsOptions()) && SendProxyOption(config);
    explicit_bzero(&config.m_proxyPassword[0], config.m_proxyPassword.size());
    explicit_bzero(&config.m_authToken[0], config.m_authToken.size());
    if (!ok)
        return false;
    // The cache is purged only after every option succeeded, which drops ratings cached under the
    // earlier server settings.
    QV_CS_purgeCache();
    return true;
}

// The proxy record, all zero without a proxy. Fields that do not fit are refused.
bool PluvexEngine::SendProxyOption(const PluvexConfig &config)
{
    QV_CS_PROXY_INFO proxy;
    memset(&proxy, 0, sizeof(proxy));
    if (config.m_useProxy) {
        // Pairs each proxy text with the record field it goes to, so all three share one length
        // check and one copy.
        struct Field {
            const char *what;
            const std::string &text;
            char *dest;
            size_t size;
        } fields[] = {{"host", config.m_proxyHost, proxy.host, sizeof(proxy.host)},
                      {"user", config.m_proxyUser, proxy.user, sizeof(proxy.user)},
                      {"password", config.m_proxyPassword, proxy.password, sizeof(proxy.password)}};
        for (const Field &f : fields) {
            // A text fits only with room for its terminator; for example, at most 63 characters go
            // into a 64-byte field.
            if (f.text.size() >= f.size) {
                PLUVEX_ENG_LOG(1, "Proxy %s of %zu characters is too long (at most %zu), not applied", f.what,
                               f.text.size(), f.size - 1);
                // The partly filled record may already hold the host or user, so it is wiped
                // before the refusal.
                explicit_bzero(&proxy, sizeof(proxy));
                return false;
            }
            memcpy(f.dest, f.text.data(), f.text.size());
        }
        // Any port above 65535 is refused rather than cut down to 16 bits.
        if (config.m_proxyPort > 65535) {
            PLUVEX_ENG_LOG(1, "Proxy port %d is out of range, not applied", static_cast<int>(config.m_proxyPort));
            explicit_bzero(&proxy, sizeof(proxy));
            return false;
        }
        proxy.type = config.m_proxyType;
        proxy.port = static_cast<uint16_t>(config.m_proxyPort);
    }
    // The password never goes into the shown text, and without a proxy every shown field is empty
    // or 0.
    char shown[400];
    (void)snprintf(shown, sizeof(shown), "host=%s, port=%u, user=%s, type=%u", proxy.host,
                   static_cast<unsigned>(proxy.port), proxy.user, proxy.type);
    bool ok = SetOption(QV_CS_OPTION_PROXY_INFO, &proxy, sizeof(proxy), shown);
    // Wiped after sending, because the record held the proxy password.
    explicit_bzero(&proxy, sizeof(proxy));
    return ok;
}

// ---------------------------------------------------------------- handle pool

void PluvexEngine::AllowHandleGet(bool allow)
{
    ScopeLock lock(&m_poolLock);
    m_poolAllow = allow;
}

int PluvexEngine::CreateHandle(QV_UF_CTX_HANDLE *handle) { return QV_UF_initHandle(handle); }

int PluvexEngine::DeleteHandle(QV_UF_CTX_HANDLE handle)
{
    QV_UF_CTX_HANDLE copy = handle;
    return QV_UF_uninitHandle(&copy);
}

// Returns 1 with a handle, 0 when the pool is closed or full, or the engine's error code when
// creating a handle fails. *handle stays NULL unless 1 is returned.
int PluvexEngine::GetHandleFromPool(QV_UF_CTX_HANDLE *handle)
{
    *handle = nullptr;
    m_poolLock.Lock();
    if (!m_poolAllow) {
        m_poolLock.Unlock();
        PLUVEX_ENG_LOG(1, "get handle while not allowed");
        return 0;
    }
    // Reuse takes the most recently returned handle from the back, while DeleteAllHandlesInPool
    // drains from the front.
    if (!m_freeList.empty()) {
        *handle = m_freeList.back();
        m_freeList.pop_back();
        m_busyCount++;
        m_poolLock.Unlock();
        return 1;
    }
    if (m_busyCount >= PLUVEX_MAX_HANDLES) {
        m_poolLock.Unlock();
        PLUVEX_ENG_LOG(1, "handle count > %d", PLUVEX_MAX_HANDLES);
        return 0;
    }
    // The slot is taken before the handle is made, so concurrent callers can never pass
    // the limit together.
    m_busyCount++;
    m_poolLock.Unlock();

    QV_UF_CTX_HANDLE created = nullptr;
    int rc = CreateHandle(&created);
    if (rc != QV_OK) {
        PLUVEX_ENG_LOG(1, "CreateHandle() failed: rc=%d", rc);
        ReleaseSlot();
        return rc;
    }
    // The pool may have closed while the handle was being made. Then the new handle is deleted and
    // its slot released, which may also close an engine whose close is pending.
    m_poolLock.Lock();
    bool allowed = m_poolAllow;
    int free = static_cast<int>(m_freeList.size()), busy = m_busyCount;
    m_poolLock.Unlock();
    if (!allowed) {
        PLUVEX_ENG_LOG(1, "CreateHandle() while not allowed");
        DeleteHandle(created);
        ReleaseSlot();
        return 0;
    }
    PLUVEX_ENG_LOG(3, "new handle created, free handle count=%d, busy handle count=%d", free, busy);
    *handle = created;
    return 1;
}

void PluvexEngine::ReleaseSlot()
{
    m_poolLock.Lock();
    // For example, with busy 1 and a close pending, the decrement gives 0, so this caller closes
    // the engine, outside the pool lock.
    bool last = --m_busyCount == 0 && m_closePending;
    m_poolLock.Unlock();
    if (last)
        CloseEngine();
}

void PluvexEngine::PutHandleToPool(QV_UF_CTX_HANDLE handle)
{
    if (!handle)
        return;
    // Cleaned before the lock is taken, so a reused handle starts blank and no engine call runs
    // under the pool lock.
    QV_UF_cleanHandle(handle);
    m_poolLock.Lock();
    if (m_stopping) {
        // Back after a stop gave up waiting: the engine closes, so the handle goes.
        m_poolLock.Unlock();
        DeleteHandle(handle);
        ReleaseSlot();
        return;
    }
    // The handle moves from busy to free in one locked step, so a drain never sees it counted in
    // neither place.
    m_busyCount--;
    m_freeList.push_back(handle);
    m_poolLock.Unlock();
}

void PluvexEngine::DeleteAllHandlesInPool()
{
    int steps = 0;
    for (;;) {
        m_poolLock.Lock();
        int busy = m_busyCount;
        m_poolLock.Unlock();
        if (busy == 0)
            break;
        // kDrainSteps sleeps of 1 ms bound the wait to a little over a second. Busy handles left
        // after that are dealt with when they return.
        if (++steps > kDrainSteps) {
            PLUVEX_ENG_LOG(1, "delete all busy handle failed: timeout");
            break;
        }
        SleepMs(1);
    }
    // The free list is emptied one handle at a time, with the lock dropped around each engine
    // call. A handle returned meanwhile is deleted too.
    for (;;) {
        m_poolLock.Lock();
        if (m_freeList.empty()) {
            m_poolLock.Unlock();
            break;
        }
        QV_UF_CTX_HANDLE handle = m_freeList.front();
        m_freeList.pop_front();
        m_poolLock.Unlock();
        DeleteHandle(handle);
    }
}

int PluvexEngine::BusyHandleCount()
{
    ScopeLock lock(&m_poolLock);
    return m_busyCount;
}

int PluvexEngine::FreeHandleCount()
{
    ScopeLock lock(&m_poolLock);
    return static_cast<int>(m_freeList.size());
}

// ---------------------------------------------------------------- rating

int PluvexEngine::GetFileRating(QV_CS_RATE_DATA &rate, const char *guid, const unsigned char *sha1,
                                const unsigned char *md5)
{
    ScopeTimer timer("GetFileRating");
    std::string hostGUID, companyID, tenantID;
    {
        ScopeLock lock(&m_configLock);
        hostGUID = m_config.m_hostGUID;
        companyID = m_config.m_companyID;
        tenantID = m_config.m_tenantID;
    }
    QV_CS_RATE_OPTION options[2];
    int optionCount = 0;
    if (!companyID.empty()) {
        options[optionCount++] = {1, "clpid", companyID.c_str()};
        PLUVEX_ENG_LOG(4, "Company ID: %s", companyID.c_str());
    }
    if (!tenantID.empty()) {
        options[optionCount++] = {1, "tenantid", tenantID.c_str()};
        PLUVEX_ENG_LOG(4, "Tenant GUID: %s", tenantID.c_str());
    }
    // Checked before a handle is taken, so an invalid call uses no pool slot.
    if (!guid || (!sha1 && !md5)) {
        PLUVEX_ENG_LOG(1, "Invalid parameters: GUID is %s, sha1Binary is %s, md5Binary is %s", guid ? guid : "NULL",
                       sha1 ? "valid" : "invalid", md5 ? "valid" : "invalid");
        return -1;
    }

    QV_UF_CTX_HANDLE handle = nullptr;
    int rc = GetHandleFromPool(&handle);
    if (rc != 1) {
        PLUVEX_ENG_LOG(1, "GetHandleFromPool() failed: rc=%d", rc);
        return rc;
    }
    // A GUID starting with kHostGuidPrefix is replaced by the configured host GUID; for example,
    // "0000-0000-0000-1234" is rated under m_hostGUID.
    const std::string &use = strncmp(guid, kHostGuidPrefix, strlen(kHostGuidPrefix)) == 0 ? hostGUID : guid;
    QV_CS_HASH_HANDLE hash = nullptr;
    rc = QV_UF_setHandleOption(handle, QV_UF_HANDLE_OPTION_GUID, use.data(), static_cast<uint32_t>(use.size()));
    if (rc != QV_OK) {
        // Each step runs only when the one before it succeeded, and rc keeps the code of the first
        // failure.
        PLUVEX_ENG_LOG(1, "QV_UF_setHandleOption(QV_UF_HANDLE_OPTION_GUID=%s) failed: rc=%d", use.c_str(), rc);
    } else if ((rc = QV_CS_initHashHandle(&hash)) != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_CS_initHashHandle() failed: rc=%d", rc);
        hash = nullptr;
    } else if (sha1 && (rc = QV_CS_setHashToHandle(hash, QV_CS_HASH_SHA1, sha1)) != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_CS_setHashToHandle(QV_CS_HASH_SHA1) failed: rc=%d", rc);
    } else if (md5 && (rc = QV_CS_setHashToHandle(hash, QV_CS_HASH_MD5, md5)) != QV_OK) {
        PLUVEX_ENG_LOG(1, "QV_CS_setHashToHandle(QV_CS_HASH_MD5) failed: rc=%d", rc);
    } else {
        // The record is reset before each rating, so nothing from an earlier rating carries over
        // into this one.
        rate.status = -1;
        rate.hash = hash;
        rate.flags = 0;
        memset(rate.text, 0, sizeof(rate.text));
        rc = QV_CS_rateFileCtx(nullptr, nullptr, &rate, nullptr, 0, options, optionCount, handle);
        if (rc != QV_OK) {
            PLUVEX_ENG_LOG(1, "QV_CS_rateFileCtx() failed: rc=%d", rc);
            // Only a failed rating call counts toward the monitor's failures; failures in the
            // set-up steps above do not.
            m_monitor.IncreaseFailureCount();
        }
    }
    if (hash)
        QV_CS_uninitHashHandle(&hash);
    // A handle whose set-up or rating failed is not reused. It is deleted and its slot released,
    // which may close an engine whose close is pending.
    if (rc == QV_OK) {
        PutHandleToPool(handle);
    } else {
        PLUVEX_ENG_LOG(4, "DeleteHandle() because of error");
        DeleteHandle(handle);
        ReleaseSlot();
    }
    return rc;
}
