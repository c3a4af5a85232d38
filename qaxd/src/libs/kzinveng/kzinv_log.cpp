/*
 * Formats a log line into a 512-byte stack buffer and passes it to the registered callback, or
 * otherwise writes it with a local timestamp to standard output. The enable flag and level
 * threshold are static atomics shared by every instance. The callback belongs to the instance: it
 * is stored with release order and loaded with acquire order.
 */
#include "kzinv_log.h"
#include <cstdarg>
#include <cstdio>
#include <ctime>

std::atomic<bool> KZINV_LOG_BASE::LogEnable {true};
std::atomic<uint32_t> KZINV_LOG_BASE::LogLevel {KZINV_LOG_INFO};

KZINV_LOG_BASE *KZINV_LOGGER::GetInstance()
{
    static KZINV_LOG_BASE logger;
    return &logger;
}

const char *KZINV_LOG_BASE::LogLevelToString(uint32_t level)
{
    switch (level) {
    case KZINV_LOG_FATAL: return "FATAL";
    case KZINV_LOG_ERROR: return "ERROR";
    case KZINV_LOG_WARNING: return "WARNING";
    case KZINV_LOG_INFO: return "INFO";
    case KZINV_LOG_DEBUG: return "DEBUG";
    default: return "";
    }
}

int KZINV_LOG_BASE::RegisterLogCallback(kzinv_log_cb callback)
{
    // A null callback is refused with 1, and any callback already registered stays in place.
    if (!callback)
        return 1;
    logCallback.store(callback, std::memory_order_release);
    return 0;
}

void KZINV_LOG_BASE::Log(uint32_t level, uint32_t line, const char *function, const char *file, const char *format, ...)
{
    if (!Enabled(level))
        return;
    char message[MaxMessageLength + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole message would have had. For example, a 600-character
    // message gives n = 600, which is clamped to 511 so the length passed on matches what the
    // buffer holds.
    int n = vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // A negative return is a formatting error; an empty message is logged instead.
    if (n < 0) {
        n = 0;
        message[0] = '\0';
    } else if (n > MaxMessageLength) {
        n = MaxMessageLength;
    }

    kzinv_log_cb callback = logCallback.load(std::memory_order_acquire);
    // A registered callback replaces the standard output line entirely.
    if (callback) {
        callback(level, line, function, file, message, static_cast<uint32_t>(n));
        return;
    }
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r fills a caller-owned struct, so threads logging at once do not share a result.
    localtime_r(&now, &local);
    (void)strftime(stamp, sizeof(stamp), "%Y %m %d %X ", &local);
    (void)fprintf(stdout, "%s [%s] %s %s|%u|%s\n", stamp, LogLevelToString(level), message, file, line, function);
    (void)fflush(stdout);
}
