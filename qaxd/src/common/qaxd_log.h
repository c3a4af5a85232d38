// The daemon log: components log through GLib; the common library is GLib's default
// handler, queues each message and one log thread writes the lines, rotates the files
// and keeps per-guest logs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <glib.h>

// Levels, as the syslog priorities.
enum {
    QAXD_LOG_EMERG = 0,
    QAXD_LOG_CRIT = 2,
    QAXD_LOG_ERR = 3,
    QAXD_LOG_WARNING = 4,
    QAXD_LOG_NOTICE = 5,
    QAXD_LOG_INFO = 6,
    QAXD_LOG_DEBUG = 7,
};

// Settings, set by the daemon before qaxd_log_init.
extern "C" {
extern uint32_t qaxd_log_mask;  // bit n enables level n; default 0x1f
extern char *qaxd_log_path;     // log directory; "." when none
extern int qaxd_log_file_count; // files kept per log, the current one included (5)
extern int qaxd_log_file_MB;    // size that triggers rotation (10)
extern int qaxd_log_queue_size; // queued messages at most (10000)
extern int qaxd_log_to_stdout;  // also write every line to standard output (1)

void qaxd_log_key_init(void);
void qaxd_log_init(void);
void qaxd_log_fini(void);
void qaxd_log_set_uuid(const char *uuid);
// The calling thread's uuid when it is non-empty text of letters, digits and "-"; else NULL.
const char *qaxd_log_get_uuid(void);
// Synchronous writer: one line to file and standard output at once (the monitor, the log thread).
void qaxd_log_log(FILE *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
void qaxd_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer user_data);
}

// Mask from the daemon's debug level: <= 0 -> 0, 1..7 -> (1 << d) - 1, >= 8 -> 0xff.
uint32_t qaxd_log_mask_for_level(int level);
// strerror for any thread: the text is built in a buffer of the calling thread, not in
// the one strerror shares between all of them.
const char *qaxd_strerror(int errnum);
static inline bool qaxd_log_enabled(int level) { return (qaxd_log_mask >> level) & 1u; }

// Counters of the log machinery, for tests and the queue line.
struct qaxd_log_stats {
    int created;
    int freed;
    int create_errors;
    int drops;
};
qaxd_log_stats qaxd_log_get_stats(void);

#ifdef __FILE_NAME__
#define QAXD_LOG_SOURCE __FILE_NAME__
#else
#define QAXD_LOG_SOURCE __FILE__
#endif

// The one way to log a leveled message: tests the mask, adds the process tag and the
// source suffix, and hands the text to GLib (so it reaches the log thread).
#define QAXD_LOG_TAGGED(tag, level, fmt, ...)                                                                          \
    do {                                                                                                               \
        if (qaxd_log_enabled(level))                                                                                   \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, tag fmt " | %s:%d:%s", (int)(level), ##__VA_ARGS__, QAXD_LOG_SOURCE,      \
                  __LINE__, __func__);                                                                                 \
    } while (0)

#define QAXD_LOG(level, fmt, ...) QAXD_LOG_TAGGED("[kz_am/%d] | ", level, fmt, ##__VA_ARGS__)

#define QAXD_LOG_CRIT(fmt, ...) QAXD_LOG(QAXD_LOG_CRIT, fmt, ##__VA_ARGS__)
#define QAXD_LOG_ERR(fmt, ...) QAXD_LOG(QAXD_LOG_ERR, fmt, ##__VA_ARGS__)
#define QAXD_LOG_WARN(fmt, ...) QAXD_LOG(QAXD_LOG_WARNING, fmt, ##__VA_ARGS__)
#define QAXD_LOG_NOTICE(fmt, ...) QAXD_LOG(QAXD_LOG_NOTICE, fmt, ##__VA_ARGS__)
#define QAXD_LOG_INFO(fmt, ...) QAXD_LOG(QAXD_LOG_INFO, fmt, ##__VA_ARGS__)
#define QAXD_LOG_DEBUG(fmt, ...) QAXD_LOG(QAXD_LOG_DEBUG, fmt, ##__VA_ARGS__)

// The monitor process writes synchronously with its own tag.
#define QAXD_LOG_MONITOR(file, level, fmt, ...)                                                                        \
    do {                                                                                                               \
        if (qaxd_log_enabled(level))                                                                                   \
            qaxd_log_log(file, "[kz_am-M/%d] | " fmt " | %s:%d:%s", (int)(level), ##__VA_ARGS__, QAXD_LOG_SOURCE,      \
                         __LINE__, __func__);                                                                          \
    } while (0)
