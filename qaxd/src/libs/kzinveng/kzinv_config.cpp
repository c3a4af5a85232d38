/*
 * Reads kzinveng.ini into a key-to-value map and applies the settings it recognises. ReadConfig
 * passes each line through ParseLine. The typed getters check values when asked. SetConfig pushes
 * the logging, database, profiling and hash cache capacity settings to their owners. ReadConfig
 * must run before SetConfig, because the getters only see what has been parsed.
 */
#include "kzinv_config.h"
#include "kzinv_log.h"
#include "kzinv_lru_cache.h"
#include "kzinv_status.h"
#include "kzinveng.h"
#include <cstdio>
#include <cstring>
#include <vector>

const char *KZINV_Config::ConfigFilePath = "kzinveng.ini";

namespace {
// Longest line, in characters, that the file may hold.
const size_t kMaxLine = 255;

bool is_separator(char c) { return c == ' ' || c == '='; }
} // namespace

int KZINV_Config::ReadConfig(const std::string &path)
{
    // The "e" in the mode asks glibc to open the file close-on-exec.
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
        KZINV_LOG_ERR("Open config file %s failed", path.c_str());
        return KZINV_STATUS_OPEN_FILE_FAILED;
    }
    char line[kMaxLine + 1];
    // A line of up to 255 characters plus its newline fits the 256-byte buffer. A longer line
    // stops the reading, the settings already parsed are kept, and the call still returns 0.
    while (fgets(line, sizeof(line), file)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (!feof(file)) {
            // The buffer filled without an end of line: exactly 255 characters are fine,
            // anything longer ends the reading.
            int next = fgetc(file);
            if (next != '\n' && next != EOF)
                break;
        }
        if (len == 0)
            continue;
        ParseLine(line);
    }
    (void)fclose(file);
    return KZINV_STATUS_OK;
}

// Splits on spaces and '=' and accepts exactly two tokens: "LogLevel = 3" gives LogLevel and 3,
// while "a=b=c" gives three tokens and is ignored. A token starting with '#' ends the line, and a
// repeated key keeps its last value.
void KZINV_Config::ParseLine(const char *line)
{
    if (!strchr(line, '='))
        return;
    std::vector<std::string> tokens;
    const char *p = line;
    while (*p) {
        while (*p && is_separator(*p))
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && !is_separator(*p))
            p++;
        if (*start == '#')
            break;
        tokens.emplace_back(start, p - start);
    }
    if (tokens.size() != 2)
        return;
    configMap[tokens[0]] = tokens[1];
}

int KZINV_Config::GetConfigString(const std::string &key, std::string &value) const
{
    auto it = configMap.find(key);
    if (it == configMap.end())
        return KZINV_STATUS_CONFIG_NOT_FOUND;
    value = it->second;
    return KZINV_STATUS_OK;
}

int KZINV_Config::GetConfigInteger(const std::string &key, uint32_t &value) const
{
    std::string text;
    int rc = GetConfigString(key, text);
    if (rc != KZINV_STATUS_OK)
        return rc;
    // Accepts digits only, so signs, spaces and hex are rejected, and an empty value parses as 0.
    // The check after each digit keeps n below 2^32 before the next multiply, so the 64-bit value
    // cannot wrap.
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return KZINV_STATUS_CONFIG_INVALID;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // A number beyond 32 bits cannot be meant: malformed, not wrapped.
        if (n > UINT32_MAX)
            return KZINV_STATUS_CONFIG_INVALID;
    }
    value = static_cast<uint32_t>(n);
    return KZINV_STATUS_OK;
}

int KZINV_Config::GetConfigBool(const std::string &key, bool &value) const
{
    std::string text;
    int rc = GetConfigString(key, text);
    if (rc != KZINV_STATUS_OK)
        return rc;
    if (text != "0" && text != "1")
        return KZINV_STATUS_CONFIG_INVALID;
    value = text == "1";
    return KZINV_STATUS_OK;
}

// Each setting is applied on its own when present and valid; otherwise that setting stays as it
// was. Logging is set first so that the later messages follow it.
int KZINV_Config::SetConfig()
{
    bool flag;
    uint32_t number;
    if (GetConfigBool("LogEnable", flag) == KZINV_STATUS_OK) {
        KZINV_LOG_BASE::LogEnable.store(flag);
        KZINV_LOG_INFO_MSG("Set config LogEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigInteger("LogLevel", number) == KZINV_STATUS_OK) {
        KZINV_LOG_BASE::LogLevel.store(number);
        KZINV_LOG_INFO_MSG("Set config LogLevel to %u", number);
    }
    if (GetConfigBool("DatabaseEnable", flag) == KZINV_STATUS_OK) {
        kzinv_db_set_enable(flag);
        KZINV_LOG_INFO_MSG("Set config DatabaseEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigBool("ProfilingEnable", flag) == KZINV_STATUS_OK) {
        kzinv_profiling_set_enable(flag);
        KZINV_LOG_INFO_MSG("Set config ProfilingEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigInteger("CacheCapacity", number) == KZINV_STATUS_OK) {
        KZINV_Singleton<LRUCache>::GetInstance()->SetCapacity(number);
        KZINV_LOG_INFO_MSG("Set config CacheCapacity to %u", number);
    }
    return KZINV_STATUS_OK;
}

void KZINV_Config::Dump() const
{
    KZINV_LOG_DBG("Dump config map ...");
    for (const auto &entry : configMap)
        KZINV_LOG_DBG("[CONFIG] %s=%s", entry.first.c_str(), entry.second.c_str());
}
