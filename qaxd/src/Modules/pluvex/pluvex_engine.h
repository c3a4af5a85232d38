// The prevalence module's one object over the feedback engine: opens it, sends the
// option set built from PluvexConfig, keeps a pool of per-request engine handles, rates
// files, re-sends the options when the global configuration changes, and serves the
// server health check and the fail-open monitor.
//
// Locks, never nested in another order than listed:
//  - life lock: start, stop and configuration changes, one at a time; never taken by a
//    rating or a check, so it may be held over engine calls and RegisterSrv/UnregisterSrv.
//  - configuration lock: the texts that ratings and the check read; held only to copy.
//  - pool lock: allow flag, free list, busy count, close state; held only for updates.
#pragma once
#include "hc_monitor_thread.h"
#include "hc_srv_data.h"
#include "pluvex_config.h"
#include "qaxd_global_config.h"
#include "qaxd_lock.h"
#include "qvufeng.h"
#include <atomic>
#include <deque>
#include <string>

class BaseEngine {
public:
    BaseEngine() : m_started(false) {}
    virtual bool StartEngine() = 0;
    virtual bool StopEngine() = 0;
    virtual bool SetEngineDefaultConfig() = 0;
    virtual bool UpdateEngineGlobalConfig(const qaxd_global_config *config) = 0;
    virtual bool ReadEngineVersion() = 0;
    virtual ~BaseEngine() {}

    bool IsStarted() const { return m_started.load(); }

protected:
    std::atomic<bool> m_started; // read without locks by the should-run callback
};

// Handles handed out at most at once.
#define PLUVEX_MAX_HANDLES 128

class PluvexEngine : public BaseEngine {
public:
    static PluvexEngine *GetInstance();
    ~PluvexEngine() override;
    PluvexEngine(const PluvexEngine &) = delete;
    PluvexEngine &operator=(const PluvexEngine &) = delete;

    bool StartEngine() override;
    bool StopEngine() override;
    bool SetEngineDefaultConfig() override;
    bool UpdateEngineGlobalConfig(const qaxd_global_config *config) override;
    bool ReadEngineVersion() override;

    // Rates one file: 1 on success (the text is left in rate.text), else the engine's
    // code, 0 when no handle could be had, -1 for missing arguments.
    int GetFileRating(QV_CS_RATE_DATA &rate, const char *guid, const unsigned char *sha1, const unsigned char *md5);
    std::string GetVersion();
    HCMonitorThread &Monitor() { return m_monitor; }
    void EngineLogControl(bool enable);

    // Health check and fail-open.
    static hc_srv_data_t HCData;
    static bool ShouldRunHCFunc();
    static void *HealthCheckCallbackFunc(void *service);
    static bool FailOpenCallbackFunc();
    int CheckServerStatus();
    static const char *GetHCErrorString(int code);
    static void HashStringToBinary(const char *hex, unsigned char *out, int n);

    // Handle pool.
    void AllowHandleGet(bool allow);
    int GetHandleFromPool(QV_UF_CTX_HANDLE *handle);
    void PutHandleToPool(QV_UF_CTX_HANDLE handle);
    int CreateHandle(QV_UF_CTX_HANDLE *handle);
    int DeleteHandle(QV_UF_CTX_HANDLE handle);
    void DeleteAllHandlesInPool();
    // Counts for tests and diagnostics.
    int BusyHandleCount();
    int FreeHandleCount();

    // The settings file (token and default server), beside the content key.
    static std::string SettingsFile();

private:
    PluvexEngine();
    bool StopEngineLocked();
    bool UpdateEngineGlobalConfig_();
    // A copy of the configuration with the server split into host and port.
    PluvexConfig ServerSnapshot(std::string &host, long &port);
    bool SendServerOption(const std::string &host, long port);
    bool SendTlsOptions();
    bool SendProxyOption(const PluvexConfig &config);
    bool SetOption(int id, const void *value, uint32_t size, const std::string &shown);
    bool SetU32Option(int id, uint32_t value, const char *format);
    // Gives back one busy slot; the last one out after a stop closes the engine.
    void ReleaseSlot();
    void CloseEngine();

    HCMonitorThread m_monitor;
    std::string m_version;  // under the configuration lock
    bool m_engineLogFlag;   // under the life lock
    PluvexConfig m_config;  // under the configuration lock
    bool m_configUnapplied; // options of the stored configuration failed; under the life lock
    bool m_poolAllow;       // pool lock, from here on
    std::deque<QV_UF_CTX_HANDLE> m_freeList;
    int m_busyCount;
    bool m_stopping;     // a stop closed the pool: returning handles are released
    bool m_engineOpen;   // QV_CS_initEng succeeded and the engine is not closed yet
    bool m_closePending; // the engine closes when the busy count reaches 0
    LockMutex m_poolLock;
    pthread_cond_t m_closedCond; // with m_poolLock: a pending close finished
    LockMutex m_configLock;
    LockMutex m_lifeLock;
};
