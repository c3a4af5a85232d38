// The engine's own logger: five levels, a threshold, and either the host's callback or
// standard output. The settings are atomics because the host may change them while
// other threads log.
#pragma once
#include <atomic>
#include <cstdint>

enum KZINV_LOG {
    KZINV_LOG_FATAL = 0,
    KZINV_LOG_ERROR = 1,
    KZINV_LOG_WARNING = 2,
    KZINV_LOG_INFO = 3,
    KZINV_LOG_DEBUG = 4,
};

typedef void (*kzinv_log_cb)(uint32_t level, uint32_t line, const char *function, const char *file, const char *message,
                             uint32_t length);

class KZINV_LOG_BASE {
public:
    // Longest message handed on, without its terminating NUL.
    static const int MaxMessageLength = 511;

    KZINV_LOG_BASE() = default;
    virtual ~KZINV_LOG_BASE() = default;
    KZINV_LOG_BASE(const KZINV_LOG_BASE &) = delete;
    KZINV_LOG_BASE &operator=(const KZINV_LOG_BASE &) = delete;

    virtual void Log(uint32_t level, uint32_t line, const char *function, const char *file, const char *format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual int ReadConfig(const char *) { return 0; }

    int RegisterLogCallback(kzinv_log_cb callback);
    static const char *LogLevelToString(uint32_t level);

    // True when a line of this level would be written: lets callers skip the formatting.
    static bool Enabled(uint32_t level)
    {
        return LogEnable.load(std::memory_order_relaxed) &&
               static_cast<int64_t>(static_cast<int32_t>(level)) <=
                   static_cast<int64_t>(LogLevel.load(std::memory_order_relaxed));
    }

    static std::atomic<bool> LogEnable;
    static std::atomic<uint32_t> LogLevel;

private:
    std::atomic<kzinv_log_cb> logCallback {nullptr};
};

class KZINV_LOGGER {
public:
    static KZINV_LOG_BASE *GetInstance();
};

// Base name of a source path, for the log lines.
constexpr const char *kzinv_file_name(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

#define KZINV_LOG_AT(level, ...)                                                                                       \
    do {                                                                                                               \
        if (KZINV_LOG_BASE::Enabled(level))                                                                            \
            KZINV_LOGGER::GetInstance()->Log((level), __LINE__, __func__, kzinv_file_name(__FILE__), __VA_ARGS__);     \
    } while (0)

#define KZINV_LOG_FATAL_MSG(...) KZINV_LOG_AT(KZINV_LOG_FATAL, __VA_ARGS__)
#define KZINV_LOG_ERR(...) KZINV_LOG_AT(KZINV_LOG_ERROR, __VA_ARGS__)
#define KZINV_LOG_WARN(...) KZINV_LOG_AT(KZINV_LOG_WARNING, __VA_ARGS__)
#define KZINV_LOG_INFO_MSG(...) KZINV_LOG_AT(KZINV_LOG_INFO, __VA_ARGS__)
#define KZINV_LOG_DBG(...) KZINV_LOG_AT(KZINV_LOG_DEBUG, __VA_ARGS__)
