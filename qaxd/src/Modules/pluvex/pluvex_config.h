// What the prevalence module sends to the feedback engine or needs per rating: the
// server and how to reach it, timeouts, cache size, the token and the identities that go
// with every rating. Built from the defaults at start and from each global configuration.
#pragma once
#include "qaxd_global_config.h"
#include <cstdint>
#include <string>

class BaseConfig {
public:
    BaseConfig() : m_changed(false) {}
    virtual bool SetDefaultConfig() = 0;
    virtual bool UpdateConfig(const void *source) = 0;
    virtual void DumpConfig() const = 0;
    virtual ~BaseConfig() {}

    bool IsChanged() const { return m_changed; }

protected:
    bool m_changed;
};

class BaseEngineConfig : public BaseConfig {
public:
    bool m_useProxy = false;
    uint32_t m_proxyType = 0; // the feedback engine's numbering
    uint32_t m_proxyPort = 0;
    std::string m_server; // host or address, optionally ":port"; IPv6 in brackets
    std::string m_proxyHost, m_proxyUser, m_proxyPassword;
    std::string m_serverDescription; // for user messages: server [" via proxy " host " port " port]
};

// The deployment settings: the token and the default server, from a 0600 settings file.
struct PluvexSettings {
    std::string token;
    std::string server;
};

// Reads "token=" and "server=" lines from path, which must be a regular file (no link)
// of mode 0600 or stricter. False with a reason in `error` (never the token itself).
bool LoadPluvexSettings(const std::string &path, PluvexSettings &settings, std::string &error);

class PluvexConfig : public BaseEngineConfig {
public:
    // The defaults, with the deployment settings last handed to SetSettings.
    PluvexConfig();
    explicit PluvexConfig(const qaxd_global_config *global);
    PluvexConfig(const PluvexConfig &) = default;

    // The token and default server used by every later SetDefaultConfig.
    static void SetSettings(const PluvexSettings &settings);

    // False when no deployment settings are known (nothing to reach the server with).
    bool SetDefaultConfig() override;
    // Takes the global configuration; sets the changed flag when it differs. Always true.
    bool UpdateConfig(const void *source) override;
    void DumpConfig() const override;

    // Over the global-configuration members only; assignment copies exactly those.
    bool operator==(const PluvexConfig &other) const;
    PluvexConfig &operator=(const PluvexConfig &other);

    // Splits the server into host and port (443 when none) and sets the rating
    // protocol: 4 for port 443, else 1. The port is read like strtol and may lie outside
    // 0-65535; the caller refuses such a port.
    void ConvertServerHostString(std::string &host, long &port);

    std::string m_hostGUID;
    uint32_t m_rsTimeout = 3;
    uint32_t m_rsConnTimeout = 3;
    std::string m_authToken;
    uint32_t m_cacheSize = 0x100000;
    uint32_t m_ratingType = 10;
    uint32_t m_ratingProtocol = 4;
    std::string m_tenantID;
    std::string m_companyID;

private:
    void ApplyGlobal(const qaxd_global_config *global);
};
