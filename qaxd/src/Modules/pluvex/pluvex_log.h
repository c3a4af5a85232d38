// Logging of the prevalence module. Frame lines go to the daemon log with the tag
// "[PLUVEX] "; the engine client's own lines and the feedback engine's lines go through
// one bridge that maps the engine's levels 0-4 to the daemon's 2, 3, 4, 6, 7.
#pragma once
#include "qaxd_log.h"

#define PLUVEX_LOG(level, fmt, ...) QAXD_LOG(level, "[PLUVEX] " fmt, ##__VA_ARGS__)

// The module's own engine-client lines: level 1 failures, 3 the new-handle line, 4 others.
#define PLUVEX_ENG_LOG(level, fmt, ...) qvcse_write_log(level, __func__, QAXD_LOG_SOURCE, __LINE__, fmt, ##__VA_ARGS__)

int qvcse_log_level_convert(int level);
int qvufe_log_level_convert(int level);
// Formats (at most 255 characters) and hands the line to the engine's write sink with
// the module name "Pluvex".
void qvcse_write_log(int level, const char *function, const char *file, int line, const char *format, ...)
    G_GNUC_PRINTF(5, 6);

// The sinks and level filters handed to the feedback engine.
void qvcse_write_log_cb_func(int level, const char *module, const char *function, const char *file, int line,
                             const char *message);
int qvcse_check_log_cb_func(int level);
void qvufe_write_log_cb_func(int level, const char *module, const char *function, const char *file, int line,
                             const char *message);
int qvufe_check_log_cb_func(int level);
