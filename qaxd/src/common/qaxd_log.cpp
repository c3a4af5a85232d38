/*
 * Asynchronous logger. The GLib default handler turns each message into a LogMessage stamped with
 * time, pid, tid, a sequence number and the thread's uuid, and pushes it onto a bounded queue. A
 * single log thread pops messages in batches and writes each one to the main log. A message whose
 * uuid is listed in the guest list file also goes to that guest's own log. Files are checked for
 * size-based rotation every 1000 lines. qaxd_log_init creates the queue and the thread before
 * installing the handler; qaxd_log_fini wakes the thread, joins it and drains the queue. The
 * module's own lines skip the queue and are written synchronously.
 */
#include "qaxd_log.h"
#include "qaxd_io.h"
#include "qaxd_safe_file.h"
#include "qaxd_tsan.h"
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern "C" {
// 0x1f equals qaxd_log_mask_for_level(5).
uint32_t qaxd_log_mask = 0x1f;
char *qaxd_log_path = nullptr;
// Copied into each log's LogInfo when it is created. A later change affects only files opened
// after it.
int qaxd_log_file_count = 5;
int qaxd_log_file_MB = 10;
// A message is dropped and counted once the queue holds this many. A batch plus backlog of half
// this size makes the log thread report the queue state.
int qaxd_log_queue_size = 10000;
int qaxd_log_to_stdout = 1;
}

namespace {

// t_uuid is kUuidMax bytes, so a thread's uuid keeps at most 47 characters. The message's copy has
// one byte more.
const size_t kUuidMax = 48;
const size_t kDomainMax = 48;
const size_t kTextMax = 2048;
const char *kProcessName = "kz_am";

// One message; the texts live in the same allocation.
struct LogMessage {
    // GLib level flags, or 5 for lines written synchronously by vlog_sync.
    int flags;
    time_t sec;
    long usec;
    int pid;
    int tid;
    int seq;
    char uuid[kUuidMax + 1];
    char domain[kDomainMax + 1];
    size_t text_len;
    // Allocated as sizeof(LogMessage) + len: this one declared byte gives room for the NUL after
    // len text bytes.
    char text[1]; // text_len + 1 bytes
};

struct LogInfo {
    std::string uuid;
    std::string name;
    FILE *file = nullptr;
    // Number of numbered copies believed to exist, capped at file_count - 1.
    int rotated = 0;
    int file_count = 5;
    int file_mb = 10;
    unsigned lines = 0; // this file's own line counter
};

// Counters restart from 0 after 0x7fffffff.
std::atomic<int> g_created {0}, g_freed {0}, g_create_errors {0}, g_drops {0};

// Returns the incremented value, so the first message gets sequence 1. From 0x7fffffff the counter
// wraps to 0. The compare-exchange loop keeps the wrap correct when several threads bump at once.
int bump(std::atomic<int> &c)
{
    int v = c.load(std::memory_order_relaxed), next;
    do {
        next = v >= 0x7fffffff ? 0 : v + 1;
    } while (!c.compare_exchange_weak(v, next, std::memory_order_relaxed));
    return next;
}

GAsyncQueue *g_queue = nullptr; // created once, kept for the life of the process
GThread *g_thread = nullptr;
std::atomic<bool> g_running {false}; // the log thread exists and takes records
std::atomic<bool> g_stop {false};
std::atomic<long> g_log_thread_id {0};
LogInfo *g_main_info = nullptr; // owned by the log thread
// A static sentinel: message_free never frees it and never counts it, and the log loop does not
// write it.
LogMessage g_wakeup;            // pushed by fini so the thread need not wait its second out

thread_local char t_uuid[kUuidMax] = "";

std::atomic<int> g_pid {0};
void reset_pid() { g_pid.store(0, std::memory_order_relaxed); }
// The pid is cached. The fork handler, registered on first use, clears the cache in a child
// process, so the child asks getpid() again.
int current_pid()
{
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static bool registered = (pthread_atfork(nullptr, nullptr, reset_pid), true);
        (void)registered;
        pid = static_cast<int>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Process and thread IDs are asked of the kernel once, not per message.
long current_tid()
{
    static thread_local long tid = 0;
    static thread_local int pid_seen = 0;
    int pid = current_pid();
    // The pid tells a forked child apart, because its thread-local tid copied from the parent
    // would otherwise be stale.
    if (tid == 0 || pid_seen != pid) { // a forked child has new IDs
        tid = static_cast<long>(syscall(SYS_gettid));
        pid_seen = pid;
    }
    return tid;
}

// Only letters, digits and '-' pass, and an empty uuid is rejected. No '/' or '.' can therefore
// reach a guest log file name.
bool valid_uuid(const char *u)
{
    if (!u || !*u)
        return false;
    for (const char *p = u; *p; p++)
        if (!g_ascii_isalnum(*p) && *p != '-')
            return false;
    return true;
}

// Text longer than 2048 bytes is cut. The bytes are copied by length, so the text need not end in
// a NUL at len.
LogMessage *message_new(int flags, const char *domain, const char *uuid, const char *text, size_t len)
{
    if (len > kTextMax)
        len = kTextMax;
    auto *m = static_cast<LogMessage *>(malloc(sizeof(LogMessage) + len));
    if (!m)
        return nullptr;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    m->flags = flags;
    m->sec = tv.tv_sec;
    m->usec = tv.tv_usec;
    m->pid = current_pid();
    m->tid = static_cast<int>(current_tid());
    m->seq = bump(g_created);
    g_strlcpy(m->uuid, uuid ? uuid : "", sizeof(m->uuid));
    g_strlcpy(m->domain, domain ? domain : "", sizeof(m->domain));
    // A line per message: CR and LF inside the text become blanks.
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        m->text[i] = (c == '\r' || c == '\n') ? ' ' : c;
    }
    m->text[len] = '\0';
    m->text_len = len;
    return m;
}

void message_free(LogMessage *m)
{
    if (!m || m == &g_wakeup)
        return;
    free(m);
    bump(g_freed);
}

// Local time of the message's second, cached per thread: most lines share their second.
const char *format_time(time_t sec)
{
    // "%F %R:%S" gives "YYYY-MM-DD HH:MM:SS". The text is formatted again only when the second
    // changes.
    static thread_local time_t cached = -1;
    static thread_local char text[64];
    if (sec != cached) {
        struct tm tm;
        localtime_r(&sec, &tm);
        (void)strftime(text, sizeof(text), "%F %R:%S", &tm);
        cached = sec;
    }
    return text;
}

// Writes one line as "<time>.<usec>: <text> | <pid hex>:<tid hex>:<seq>:<uuid>:<domain>". With a
// null file the line goes only to stdout, when that is enabled.
void write_line(FILE *f, const LogMessage *m)
{
    char head[96];
    int hn = snprintf(head, sizeof(head), "%s.%06ld: ", format_time(m->sec), m->usec);
    char tail[160];
    int tn = snprintf(tail, sizeof(tail), " | %X:%X:%d:%s:%s\n", static_cast<unsigned>(m->pid),
                      static_cast<unsigned>(m->tid), m->seq, m->uuid, m->domain);
    // snprintf returns the untruncated length. Capping it keeps fwrite within the tail buffer.
    if (tn >= static_cast<int>(sizeof(tail)))
        tn = sizeof(tail) - 1;
    auto put = [&](FILE *out) {
        (void)fwrite(head, 1, static_cast<size_t>(hn), out);
        (void)fwrite(m->text, 1, m->text_len, out);
        (void)fwrite(tail, 1, static_cast<size_t>(tn), out);
    };
    if (f)
        put(f);
    if (qaxd_log_to_stdout)
        put(stdout);
}

// vsnprintf returns the full formatted length, which may exceed the buffer; the length is
// therefore capped at kTextMax. A formatting error writes nothing.
void vlog_sync(FILE *f, const char *format, va_list ap)
{
    char text[kTextMax + 1];
    int n = vsnprintf(text, sizeof(text), format, ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < kTextMax ? static_cast<size_t>(n) : kTextMax;
    LogMessage *m = message_new(5, "log", t_uuid, text, len);
    if (!m) {
        bump(g_create_errors);
        return;
    }
    write_line(f, m);
    message_free(m);
}

// The log module's own lines, written at once into one log file.
void log_self(FILE *f, const char *format, ...) G_GNUC_PRINTF(2, 3);
void log_self(FILE *f, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_sync(f, format, ap);
    va_end(ap);
}

// Prefixes the module's own tag and appends the source file, line and function to each line.
#define SELF(f, fmt, ...)                                                                                              \
    log_self(f, "[kz_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, QAXD_LOG_SOURCE, __LINE__, __func__)

// With no log path set, files go into the working directory.
std::string dir() { return qaxd_log_path ? qaxd_log_path : "."; }

std::string file_path(const LogInfo &info) { return dir() + "/" + info.name + ".log"; }

// The name "kz_am" with n = 1 gives "<dir>/kz_am-01.log".
std::string copy_path(const LogInfo &info, int n)
{
    char num[16];
    (void)snprintf(num, sizeof(num), "%02d", n);
    return dir() + "/" + info.name + "-" + num + ".log";
}

// A null uuid opens the main log, which is kept even when its file cannot be opened; its lines
// then reach only stdout. A guest log whose file cannot be opened is discarded and null is
// returned.
LogInfo *info_new(const char *uuid)
{
    auto *info = new LogInfo;
    if (uuid) {
        info->uuid = uuid;
        info->name = std::string(kProcessName) + "-guest-" + uuid;
    } else {
        info->name = kProcessName;
    }
    info->file_count = qaxd_log_file_count;
    info->file_mb = qaxd_log_file_MB;
    std::string path = file_path(*info);
    info->file = qaxd_fopen_append(path.c_str());
    if (info->file) {
        (void)fprintf(stderr, "fopen %s ok.\n", path.c_str());
    } else {
        (void)fprintf(stderr, ">> ERROR fopen %s failed.\n", path.c_str());
        if (uuid) {
            delete info;
            return nullptr;
        }
    }
    return info;
}

void info_free(LogInfo *info)
{
    if (!info)
        return;
    if (info->file)
        (void)fclose(info->file);
    delete info;
}

// Once the current file reaches file_mb MiB, every copy moves up by one number and the current
// file becomes -01. With file_count 5: -03 becomes -04 (replacing the old -04), then -02 becomes
// -03, -01 becomes -02 and the current file becomes -01. The current file is then reopened.
void rotate_check(LogInfo *info)
{
    FILE *f = info->file;
    if (!f) {
        (void)fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", info->name.c_str(), info->rotated,
                      info->file_count, g_drops.load());
        return;
    }
    SELF(f, "Check log rotate %s %d/%d drop:%d %d/%d/%d", info->name.c_str(), info->rotated, info->file_count,
         g_drops.load(), g_created.load(), g_freed.load(), g_create_errors.load());
    std::string cur = file_path(*info);
    struct stat st;
    if (stat(cur.c_str(), &st) != 0) {
        SELF(f, "qaxd_log_rotate() - stat %s", cur.c_str());
        return;
    }
    // The limit is computed in unsigned long long: 10 MB gives 10485760 bytes.
    if (static_cast<unsigned long long>(st.st_size) < static_cast<unsigned long long>(info->file_mb) << 20)
        return;
    // With fewer than two files there is no copy to rotate into, so the file only grows.
    if (info->file_count < 2) {
        SELF(f, "Disable log rotate because log count = %d", info->file_count);
        return;
    }
    info->rotated = info->rotated + 1 < info->file_count - 1 ? info->rotated + 1 : info->file_count - 1;
    for (int n = info->file_count - 2; n >= 0; n--) {
        std::string src = n == 0 ? cur : copy_path(*info, n);
        std::string dst = copy_path(*info, n + 1);
        if (access(src.c_str(), F_OK) != 0) {
            int e = errno;
            SELF(f, "acceess file %s failed (%d) %s", src.c_str(), e, qaxd_strerror(e));
        } else if (access(dst.c_str(), F_OK) == 0 && unlink(dst.c_str()) != 0) {
            int e = errno;
            SELF(f, "delete file %s failed (%d) %s", dst.c_str(), e, qaxd_strerror(e));
        } else if (rename(src.c_str(), dst.c_str()) != 0) {
            int e = errno;
            SELF(f, "mv %s -> %s failed (%d) %s", src.c_str(), dst.c_str(), e, qaxd_strerror(e));
        } else {
            SELF(f, "mv %s -> %s success", src.c_str(), dst.c_str());
        }
    }
    // If reopening fails, the old stream is kept, and it now writes into the renamed -01 copy.
    FILE *fresh = qaxd_fopen_append(cur.c_str());
    if (fresh) {
        (void)fclose(f);
        info->file = fresh;
    }
}

// The uuids of guests that get their own log, one per line in a list file. Reread runs once a
// second.
struct GuestList {
    std::string path;
    bool loaded = false;
    time_t mtime = 0;
    std::vector<std::string> uuids;
    // The last read failed on this very file (a directory, a FIFO, a link, a short
    // read, ...): it is tried and logged again only once it changes.
    bool failed = false;
    dev_t failed_dev = 0;
    ino_t failed_ino = 0;
    time_t failed_mtime = 0;
    off_t failed_size = 0;

    void Failed(const struct stat &st)
    {
        failed = true;
        failed_dev = st.st_dev;
        failed_ino = st.st_ino;
        failed_mtime = st.st_mtime;
        failed_size = st.st_size;
    }

    bool Contains(const std::string &u) const
    {
        for (const auto &x : uuids)
            if (x == u)
                return true;
        return false;
    }

    // A missing file clears the list. An unchanged mtime keeps it. A file that looks the same as
    // the last failed one is not tried again. A file that cannot be opened drops the list. A short
    // read keeps the old list.
    void Reread(FILE *main)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (failed) {
                failed = false;
                if (!loaded)
                    mtime = 0;
            }
            if (loaded) {
                uuids.clear();
                loaded = false;
                SELF(main, ">> LOG: %s modifytime changed! %d -> %d done", path.c_str(), static_cast<int>(mtime), 0);
                mtime = 0;
            }
            return;
        }
        if (loaded && st.st_mtime == mtime)
            return;
        if (failed && st.st_mtime == failed_mtime && st.st_size == failed_size && st.st_dev == failed_dev &&
            st.st_ino == failed_ino)
            return;
        SELF(main, ">> LOG: %s modifytime changed! %d -> %d", path.c_str(), static_cast<int>(mtime),
             static_cast<int>(st.st_mtime));
        int fd = qaxd_open_regular(path.c_str());
        if (fd < 0) {
            // A list that cannot be opened is dropped.
            int err = errno;
            SELF(main, ">> LOG: fread(%s) error %d", path.c_str(), err);
            uuids.clear();
            loaded = false;
            Failed(st);
            mtime = st.st_mtime;
            return;
        }
        // A short read (a read error, a file cut while read, or one beyond the size read)
        // keeps the old list: a part of a list would drop guests.
        struct stat opened;
        // A file larger than QAXD_INI_READ_MAX is read only up to that cap. got then stays below
        // want, and the failure is reported as EFBIG.
        size_t want = fstat(fd, &opened) == 0 && opened.st_size > 0 ? static_cast<size_t>(opened.st_size) : 0;
        std::string content(want < QAXD_INI_READ_MAX ? want : QAXD_INI_READ_MAX, '\0');
        size_t got = 0;
        // An empty file reads nothing and counts as a success, which leaves an empty list.
        bool read_ok = content.empty() || qaxd_read_all(fd, &content[0], content.size(), &got);
        int err = !read_ok ? errno : want > QAXD_INI_READ_MAX ? EFBIG : 0;
        close(fd);
        if (!read_ok || got < want) {
            SELF(main, ">> LOG: fread(%s) error %d", path.c_str(), err);
            Failed(st);
            return;
        }
        failed = false;
        SELF(main, ">> LOG: %s", content.c_str());
        uuids.clear();
        size_t start = 0;
        // Using <= also takes a last line that has no newline. An empty file yields one empty
        // line, which is skipped.
        while (start <= content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                uuids.push_back(line);
            start = end + 1;
        }
        loaded = true;
        mtime = st.st_mtime;
        SELF(main, ">> LOG: %s modifytime changed! %d -> %d done", path.c_str(), static_cast<int>(mtime),
             static_cast<int>(mtime));
    }
};

// Every message goes to the main log. It also goes to a guest log only when its uuid is valid and
// listed. A missing guest log is created on first use.
void handle(LogMessage *m, GuestList &guests, std::unordered_map<std::string, LogInfo *> &table, unsigned &main_lines)
{
    FILE *main = g_main_info->file;
    LogInfo *guest = nullptr;
    if (m->uuid[0]) {
        // Guest log names are built from the uuid: only the plain uuid form is accepted.
        if (!valid_uuid(m->uuid)) {
            SELF(main, ">> BUG below message should be fixed: (%s) ", m->uuid);
        } else if (guests.Contains(m->uuid)) {
            auto it = table.find(m->uuid);
            if (it != table.end()) {
                guest = it->second;
            } else {
                SELF(main, ">>create log for %s", m->uuid);
                guest = info_new(m->uuid);
                if (guest)
                    table[m->uuid] = guest;
                else
                    SELF(main, ">>ERROR qaxd_log_info_new..., use am_log instead!");
            }
        }
    }
    main_lines = main_lines >= 0x7fffffff ? 1 : main_lines + 1;
    write_line(main, m);
    if (guest && guest->file) {
        write_line(guest->file, m);
        guest->lines = guest->lines >= 0x7fffffff ? 1 : guest->lines + 1;
        if (guest->lines % 1000 == 1)
            rotate_check(guest);
    }
    if (main_lines % 1000 == 1)
        rotate_check(g_main_info);
}

// Runs until a stop is requested and the queue is empty. A stop with messages still queued lets
// them be written first.
gpointer log_mainloop(gpointer)
{
    g_log_thread_id = current_tid();
    g_main_info = info_new(nullptr);
    std::unordered_map<std::string, LogInfo *> table;
    GuestList guests;
    guests.path = std::string(kProcessName) + "-guest.ini";
    (void)fprintf(stderr, "--> %s()\n", "qaxd_log_mainloop");

    unsigned main_lines = 0;
    time_t last_check = 0;
    std::vector<LogMessage *> batch;
    batch.reserve(1024);
    for (;;) {
        if (g_stop && g_async_queue_length(g_queue) <= 0)
            break;
        time_t now = time(nullptr);
        // Runs once per second: the guest list is reread, the main log flushed and the files of
        // guests no longer listed are closed.
        if (now != last_check) {
            last_check = now;
            guests.Reread(g_main_info->file);
            if (g_main_info->file) // its own lines show even when nothing else is logged
                (void)fflush(g_main_info->file);
            // Guests no longer listed stop getting lines; close their files.
            for (auto it = table.begin(); it != table.end();) {
                if (!guests.Contains(it->first)) {
                    info_free(it->second);
                    it = table.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The one-second timeout lets the per-second work run even when nothing is logged.
        auto *first = static_cast<LogMessage *>(g_async_queue_timeout_pop(g_queue, G_USEC_PER_SEC));
        if (!first)
            continue;
        batch.clear();
        QAXD_HANDOFF_ACQUIRE(first);
        batch.push_back(first);
        while (auto *more = static_cast<LogMessage *>(g_async_queue_try_pop(g_queue))) {
            QAXD_HANDOFF_ACQUIRE(more);
            batch.push_back(more);
        }
        // The backlog is the batch just taken plus what arrived meanwhile.
        int left = g_async_queue_length(g_queue);
        if (static_cast<int>(batch.size()) + left >= qaxd_log_queue_size / 2)
            SELF(g_main_info->file, ">>log queue = %d/%d/%d drop:%d %d/%d", static_cast<int>(batch.size()), left,
                 qaxd_log_queue_size, g_drops.load(), g_created.load(), g_freed.load());
        for (LogMessage *m : batch) {
            if (m != &g_wakeup)
                handle(m, guests, table, main_lines);
            message_free(m);
        }
        // Guest logs first: a line visible in the main log is then in its guest log too.
        for (auto &kv : table)
            if (kv.second->file)
                (void)fflush(kv.second->file);
        if (g_main_info->file)
            (void)fflush(g_main_info->file);
        if (qaxd_log_to_stdout)
            (void)fflush(stdout);
    }
    for (auto &kv : table)
        info_free(kv.second);
    info_free(g_main_info);
    g_main_info = nullptr;
    (void)fprintf(stderr, "<-- %s()\n", "qaxd_log_mainloop");
    return nullptr;
}

} // namespace

// Level 5 gives (1 << 5) - 1 = 0x1f. Level 0 or below gives 0, and level 8 or above gives 0xff.
uint32_t qaxd_log_mask_for_level(int level)
{
    if (level <= 0)
        return 0;
    if (level >= 8)
        return 0xff;
    return (1u << level) - 1;
}

const char *qaxd_strerror(int errnum)
{
    static thread_local char text[128];
    // The GNU strerror_r may return either a static text or this per-thread buffer; the pointer it
    // returns is the one to use.
    return strerror_r(errnum, text, sizeof(text)); // the GNU form: a static text or ours
}

qaxd_log_stats qaxd_log_get_stats(void)
{
    return {g_created.load(), g_freed.load(), g_create_errors.load(), g_drops.load()};
}

extern "C" {

void qaxd_log_key_init(void)
{
    // The per-thread uuid is thread-local storage: nothing to create, kept as the
    // daemon's first call so the start-up order reads as designed.
}

// A null uuid clears the thread's uuid. The change is logged only when a non-empty uuid is
// replaced by a different one.
void qaxd_log_set_uuid(const char *uuid)
{
    char old[kUuidMax];
    g_strlcpy(old, t_uuid, sizeof(old));
    g_strlcpy(t_uuid, uuid ? uuid : "", 48);
    if (old[0] && strcmp(old, t_uuid) != 0)
        QAXD_LOG_NOTICE("thread uuid change '%s' -> '%s'", old, t_uuid);
}

// Null when the thread has no uuid or when it holds characters outside letters, digits and '-'.
const char *qaxd_log_get_uuid(void) { return valid_uuid(t_uuid) ? t_uuid : nullptr; }

void qaxd_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer)
{
    // GLib messages raised on the log thread itself are written straight into the main log instead
    // of being queued to that same thread.
    if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 && current_tid() == g_log_thread_id && g_main_info) {
        qaxd_log_log(g_main_info->file, "[kz_am/5] | >> Log from log module: %s | %s:%d:%s", message ? message : "none",
                     QAXD_LOG_SOURCE, __LINE__, __func__);
        return;
    }
    const char *text = message ? message : "";
    LogMessage *m = message_new(static_cast<int>(flags), domain, t_uuid, text, strlen(text));
    if (!m) {
        bump(g_create_errors);
        return;
    }
    // Before init or after fini the message is freed without being counted as a drop. Only a full
    // queue counts as one.
    if (g_running.load(std::memory_order_acquire)) {
        if (g_async_queue_length(g_queue) < qaxd_log_queue_size) {
            QAXD_HANDOFF_RELEASE(m);
            g_async_queue_push(g_queue, m);
            return;
        }
        bump(g_drops);
    }
    message_free(m);
}

// Synchronous, and flushed at once, so the line is in the file when the call returns.
void qaxd_log_log(FILE *file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_sync(file, format, ap);
    va_end(ap);
    if (file)
        (void)fflush(file);
}

void qaxd_log_init(void)
{
    // The path is duplicated even for "." so that fini can always free it.
    if (!qaxd_log_path)
        qaxd_log_path = strdup(".");
    g_stop = false;
    // The queue outlives fini and is reused by a later init.
    if (!g_queue) {
        g_queue = g_async_queue_new();
        if (!g_queue) {
            (void)fprintf(stderr, "ERROR g_async_queue_new()\n");
            return;
        }
    }
    GError *error = nullptr;
    g_thread = g_thread_try_new("qaxd_log", log_mainloop, nullptr, &error);
    if (!g_thread) {
        errno = error ? error->code : errno;
        perror("g_thread_create");
        exit(-1); // NOLINT(concurrency-mt-unsafe): start-up; no other thread may exit meanwhile
    }
    // Set only once the thread exists. The GLib handler is installed after that, so from its first
    // message it can queue.
    g_running.store(true, std::memory_order_release);
    g_log_set_default_handler(qaxd_log_handler, const_cast<char *>(kProcessName));
}

void qaxd_log_fini(void)
{
    if (!g_thread)
        return;
    // The sentinel wakes the timed pop at once, so the join does not wait out the one-second
    // timeout.
    g_stop = true;
    QAXD_HANDOFF_RELEASE(&g_wakeup);
    g_async_queue_push(g_queue, &g_wakeup);
    g_thread_join(g_thread);
    g_thread = nullptr;
    g_running.store(false, std::memory_order_release);
    g_log_thread_id = 0;
    // Frees messages queued after the loop ended but before g_running was cleared.
    while (auto *m = static_cast<LogMessage *>(g_async_queue_try_pop(g_queue))) {
        QAXD_HANDOFF_ACQUIRE(m);
        message_free(m);
    }
    free(qaxd_log_path);
    qaxd_log_path = nullptr;
}

} // extern "C"
