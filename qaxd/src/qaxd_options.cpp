// Command line and the "main" line of the ini file: both feed the same settings.
#include "qaxd_daemon.h"
#include "qaxd_event.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include "qaxd_states.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const int kLogFileCountMin = 2;
const int kLogFileCountMax = 1000;
const int kLogFileMBMin = 1;
const int kLogFileMBMax = 100;
const int kLogQueueDefault = 10000;
const size_t kSettingsMax = 511; // characters of a settings list that are looked at
const size_t kIniLineMax = 1023;

// A number with base detection (decimal, 0x hexadecimal, leading 0 octal) or, with base
// 10, decimal only. Trailing blanks are allowed; anything else makes it no number.
bool parse_number(const char *text, int base, long long &out)
{
    if (!text)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, base);
    if (end == text || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        end++;
    if (*end)
        return false;
    out = v;
    return true;
}

bool fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

void set_log_path(const char *dir)
{
    free(qaxd_log_path);
    qaxd_log_path = dir ? strdup(dir) : nullptr;
}

void set_ini_file(const char *path)
{
    free(qaxd_ini_file);
    qaxd_ini_file = strdup(path ? path : "");
}

struct Setting {
    const char *name;
    bool u32; // stored as an unsigned 32-bit value; else an int
    void (*apply)(long long value);
};

const Setting kSettings[] = {
    {"debug_level", false, [](long long v) { qaxd_set_debug_level(static_cast<int>(v)); }},
    {"qaxd_mem_limit", true, [](long long v) { qaxd_mem_limit = static_cast<uint32_t>(v); }},
    {"qaxd_max_event", false, [](long long v) { qaxd_max_event = static_cast<int>(v); }},
    {"qaxd_log_file_count", false,
     [](long long v) {
         qaxd_log_file_count = static_cast<int>(v);
         log_count_check();
     }},
    {"qaxd_log_file_MB", false,
     [](long long v) {
         qaxd_log_file_MB = static_cast<int>(v);
         log_MB_check();
     }},
    // Only 1 and 2 force a mode; 0 leaves the choice to the stored policy.
    {"qaxd_thread_pool_mode", false,
     [](long long v) { qaxd_thread_pool_mode_ini = (v >= 0 && v < 3) ? static_cast<int>(v) : 0; }},
    {"qaxd_sync_process_tp_cnt", false, [](long long v) { qaxd_sync_process_tp_cnt = static_cast<int>(v); }},
    {"qaxd_sync_file_tp_cnt", false, [](long long v) { qaxd_sync_file_tp_cnt = static_cast<int>(v); }},
    {"qaxd_async_common_tp_cnt", false, [](long long v) { qaxd_async_common_tp_cnt = static_cast<int>(v); }},
    {"qaxd_exit_timeout", false, [](long long v) { qaxd_exit_timeout = static_cast<int>(v); }},
};

// A numeric option argument; a bad one is reported and ends the parse like an unknown option.
bool option_number(int opt, const char *arg, int base, bool u32, long long &out)
{
    if (parse_number(arg, base, out) &&
        (u32 ? (out >= INT_MIN && out <= static_cast<long long>(UINT32_MAX)) : fits_int(out)))
        return true;
    (void)fprintf(stderr, "invalid number \"%s\" for option -%c\n", arg ? arg : "", opt);
    return false;
}

} // namespace

void qaxd_set_debug_level(int level)
{
    qaxd_debug_level = level;
    qaxd_log_mask = qaxd_log_mask_for_level(level);
    // The system logger follows the same levels (a mask of 0 leaves its mask as it is).
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set by start-up and the signal thread only
    (void)setlogmask(static_cast<int>(qaxd_log_mask & 0xffu));
}

void log_count_check(void)
{
    if (qaxd_log_file_count < kLogFileCountMin) {
        QAXD_LOG(QAXD_LOG_WARNING,
                 "qaxd_log_file_count set too low or out of bounds, has been reset to the minimum log file count");
        qaxd_log_file_count = kLogFileCountMin;
    } else if (qaxd_log_file_count > kLogFileCountMax) {
        QAXD_LOG(QAXD_LOG_WARNING, "qaxd_log_file_count set too high, has been reset to the maximum log file count");
        qaxd_log_file_count = kLogFileCountMax;
    }
}

void log_MB_check(void)
{
    if (qaxd_log_file_MB < kLogFileMBMin) {
        QAXD_LOG(QAXD_LOG_WARNING,
                 "qaxd_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB");
        qaxd_log_file_MB = kLogFileMBMin;
    } else if (qaxd_log_file_MB > kLogFileMBMax) {
        QAXD_LOG(QAXD_LOG_WARNING, "qaxd_log_file_MB set too high, has been reset to the maximum log file MB");
        qaxd_log_file_MB = kLogFileMBMax;
    }
}

int qaxd_apply_settings(const char *list)
{
    if (!list)
        return 0;
    char copy[kSettingsMax + 1];
    g_strlcpy(copy, list, sizeof(copy));
    int applied = 0;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(piece, '=');
        if (!eq || eq == piece || eq[1] == '\0')
            break; // a piece without both a name and a value ends the list
        *eq = '\0';
        const char *name = piece;
        const char *value = eq + 1;
        const Setting *setting = nullptr;
        for (const Setting &s : kSettings)
            if (strcmp(s.name, name) == 0)
                setting = &s;
        if (!setting)
            continue; // unknown names are skipped
        long long v = 0;
        bool ok = parse_number(value, 0, v) &&
                  (setting->u32 ? (v >= INT_MIN && v <= static_cast<long long>(UINT32_MAX)) : fits_int(v));
        if (!ok) {
            // A value that is no number would otherwise become 0 (log off, no event limit).
            QAXD_LOG(QAXD_LOG_WARNING, "setting %s: value \"%s\" is not a number, ignored", name, value);
            continue;
        }
        setting->apply(v);
        applied++;
    }
    return applied;
}

void qaxd_read_ini_file(const char *path)
{
    // Only a regular file, and only its first MiB: a FIFO or device named by -f must
    // neither block the start nor feed it for ever.
    std::string content;
    if (!qaxd_read_regular(path, QAXD_INI_READ_MAX, content)) {
        (void)fprintf(stderr, "fopen(%s) failed\n", path ? path : "");
        return;
    }
    char line[kIniLineMax + 1];
    bool continuation = false; // the rest of a line longer than the buffer
    for (size_t pos = 0; pos < content.size();) {
        // Lines as fgets gives them: up to kIniLineMax characters, the newline included.
        size_t end = content.find('\n', pos);
        size_t take = (end == std::string::npos ? content.size() : end + 1) - pos;
        if (take > kIniLineMax)
            take = kIniLineMax;
        memcpy(line, content.data() + pos, take);
        line[take] = '\0';
        pos += take;
        size_t len = strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        bool skip = continuation;
        // The tail of an over-long line is not a line of its own: a module argument that
        // happens to continue with "main=" must not become daemon settings.
        continuation = !complete;
        if (skip)
            continue;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        const char *value = eq + 1;
        if (*value == '\0' || strcmp(line, "main") != 0)
            continue;
        qaxd_apply_settings(value);
    }
}

void qaxd_usage(void)
{
    puts("Options(default)");
    puts("  -h              print help");
    puts("  -n              no daemon");
    puts("  -s              print stats");
    puts("  -v              debug level 0(off) ~ 8(verbose)");
    printf("  -d workdir      working directory(%s)\n", QAXDPrefix::GetInstance()->GetWorkDir().c_str());
    puts("  -g logdir\t\t  log directory");
    printf("  -c              log file count (%d)\n", 5);
    printf("  -M              log file size\t(%d) MB\n", 10);
    printf("  -q              log queue size (%d)\n", kLogQueueDefault);
    puts("  -F              enable FIPS mode.");
    (void)fflush(stdout);
}

void qaxd_options_defaults(qaxd_options &opts)
{
    QAXDPrefix *prefix = QAXDPrefix::GetInstance();
    opts.work_dir = prefix->GetWorkDir();
    opts.daemon = 1;
    opts.fips = 0;
    qaxd_set_debug_level(5);
    qaxd_mem_limit = 0x20000000;
    qaxd_max_event = 5000;
    qaxd_log_file_count = 5;
    qaxd_log_file_MB = 10;
    qaxd_log_queue_size = kLogQueueDefault;
    set_log_path(nullptr);
    qaxd_thread_pool_mode_ini = 0;
    qaxd_sync_process_tp_cnt = 8;
    qaxd_sync_file_tp_cnt = 8;
    qaxd_async_common_tp_cnt = 16;
    qaxd_exit_timeout = 5;
    qaxd_running_platform = 0;
    qaxd_running_on_kzva = 0;
    qaxd_rthook_support = false;
    set_ini_file(prefix->GetConfigIni().c_str());
}

int qaxd_parse_options(int argc, char **argv, qaxd_options &opts)
{
    optind = 0; // full re-initialisation of getopt (the parser may run more than once)
    int opt;
    long long v = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): parsed before any thread is started
    while ((opt = getopt(argc, argv, "v:d:P:L:f:s:o:g:M:c:q:nhVRF")) != -1) {
        switch (opt) {
        case 'v':
            if (!option_number(opt, optarg, 10, false, v))
                goto usage;
            qaxd_set_debug_level(static_cast<int>(v));
            break;
        case 'd': {
            struct stat st;
            if (stat(optarg, &st) != 0)
                mkdir(optarg, 0755);
            char *real = nullptr;
            if (stat(optarg, &st) != 0 || !S_ISDIR(st.st_mode) || access(optarg, W_OK) != 0 ||
                !(real = realpath(optarg, nullptr))) {
                printf("fail to write directory %s, exit.\n", optarg);
                (void)fflush(stdout);
                return 1;
            }
            // Absolute: the monitor changes into it before the worker does once more.
            opts.work_dir = real;
            if (opts.work_dir.empty() || opts.work_dir.back() != '/')
                opts.work_dir += '/';
            free(real);
            break;
        }
        case 'P':
            if (!option_number(opt, optarg, 0, true, v))
                goto usage;
            qaxd_running_platform = static_cast<uint32_t>(v);
            break;
        case 'L':
            if (!option_number(opt, optarg, 0, true, v))
                goto usage;
            qaxd_mem_limit = static_cast<uint32_t>(v);
            break;
        case 'n': opts.daemon = 0; break;
        case 'h': qaxd_usage(); return 0;
        case 'f': set_ini_file(optarg); break;
        case 'V':
            qaxd_exit_timeout = 20;
            qaxd_running_on_kzva = 1;
            break;
        case 'R': qaxd_rthook_support = true; break;
        case 'F': opts.fips = 1; break;
        case 's': {
            QAXDStates *states = QAXDStates::GetInstance();
            states->SetProcessType(QAXDStates::PROCESS_TYPE_TOOL);
            states->SetWorkingFolder(opts.work_dir.c_str());
            if (!states->InitSharedMem())
                return 1;
            states->PrintStates();
            states->DeinitSharedMem();
            return 0;
        }
        case 'o': qaxd_apply_settings(optarg); break;
        case 'g': set_log_path(optarg); break;
        case 'M':
            if (!option_number(opt, optarg, 0, false, v))
                goto usage;
            qaxd_log_file_MB = static_cast<int>(v);
            log_MB_check();
            break;
        case 'c':
            if (!option_number(opt, optarg, 0, false, v))
                goto usage;
            qaxd_log_file_count = static_cast<int>(v);
            log_count_check();
            break;
        case 'q':
            if (!option_number(opt, optarg, 10, false, v))
                goto usage;
            qaxd_log_queue_size = v < 1 ? kLogQueueDefault : static_cast<int>(v);
            break;
        default: goto usage;
        }
    }
    return QAXD_OPTIONS_CONTINUE;
usage:
    qaxd_usage();
    return 0;
}
