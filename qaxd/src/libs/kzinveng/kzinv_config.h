// The engine's settings file "kzinveng.ini": key = value lines, read once per Init.
#pragma once
#include <cstdint>
#include <map>
#include <string>

class KZINV_Config {
public:
    KZINV_Config() = default;
    virtual ~KZINV_Config() = default;
    KZINV_Config(const KZINV_Config &) = delete;
    KZINV_Config &operator=(const KZINV_Config &) = delete;

    // 0 after reading, KZINV_STATUS_OPEN_FILE_FAILED when the file cannot be opened.
    int ReadConfig(const std::string &path);
    void ParseLine(const char *line);
    // Applies the settings that are present and well formed; always 0.
    int SetConfig();

    // 0, KZINV_STATUS_CONFIG_NOT_FOUND or KZINV_STATUS_CONFIG_INVALID.
    int GetConfigString(const std::string &key, std::string &value) const;
    int GetConfigInteger(const std::string &key, uint32_t &value) const;
    int GetConfigBool(const std::string &key, bool &value) const;
    void Dump() const;

    static const char *ConfigFilePath;

private:
    std::map<std::string, std::string> configMap;
};
