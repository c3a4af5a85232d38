/*
 * Keeps a small record shared between daemon processes in a file mapped with MAP_SHARED: per-cache
 * scan statistics, the last restart reason and a count per reason. GetInstance gives one object
 * per process. InitStates maps the file and acts by the process type, so that type must be set
 * first. The monitor zeroes the record. A worker points each scan cache at its statistics slot,
 * and DeinitSharedMem detaches the caches before unmapping. Restart reasons are set and
 * read-and-cleared with atomic operations across processes. Logger routes messages by process
 * type.
 */
#include "qaxd_states.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// Indexed by the reason value itself, so index 0 is the none reason and each other name sits at
// its reason's number.
const char *const qaxd_restart_reason_string[QAXD_RESTART_REASON_MAX] = {"None", "OOM", "IPC hang",
                                                                         "Change Thread Pool", "FD leaks"};
// While this is null the monitor writes no log lines at all.
char *qaxd_watchdog_log_path = nullptr;
}

// Passes the calling line and function, so the log shows where the macro was used, not where
// Logger is.
#define STATES_LOG(level, fmt, ...) Logger(level, __LINE__, __func__, QAXD_LOG_SOURCE, fmt, ##__VA_ARGS__)

QAXDStates *QAXDStates::GetInstance()
{
    // Never destroyed: threads still running at exit may touch the statistics through the
    // scan caches, and the mapping must outlive them.
    static QAXDStates *instance = new QAXDStates;
    return instance;
}

// Until the process type is changed, InitStates neither zeroes nor attaches, and Logger prints to
// stdout.
QAXDStates::QAXDStates()
    : m_fd(-1), m_addr(nullptr), m_process_type(PROCESS_TYPE_TOOL),
      m_working_folder(QAXDPrefix::GetInstance()->GetWorkDir()), m_stats_attached(false)
{}

QAXDStates::~QAXDStates() { DeinitSharedMem(); }

void QAXDStates::SetWorkingFolder(const char *folder)
{
    // A null folder keeps the current one.
    if (folder)
        m_working_folder = folder;
}

bool QAXDStates::InitSharedMem()
{
    if (m_addr)
        return true; // already mapped (a worker inherits the monitor's mapping)
    std::string path = QAXDPrefix::GetInstance()->GetUnixSHMPath();
    // Owner-only, and never through a link: whoever can write this file decides whether
    // the daemon gets restarted.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        STATES_LOG(QAXD_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), qaxd_strerror(e), e);
        // Each failure path calls DeinitSharedMem, which releases whatever of m_fd and m_addr is
        // already set.
        DeinitSharedMem();
        return false;
    }
    // The descriptor is stored before the checks so that the failure paths close it.
    m_fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        STATES_LOG(QAXD_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), qaxd_strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        // errno is EPERM when the file is regular but owned by another user, and EINVAL when it is
        // not a regular file.
        int e = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        STATES_LOG(QAXD_LOG_ERR, "%s is not a regular file of uid %d (mode %o, uid %d)", path.c_str(),
                   static_cast<int>(geteuid()), static_cast<unsigned>(st.st_mode), static_cast<int>(st.st_uid));
        STATES_LOG(QAXD_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), qaxd_strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    // A file left behind by an older installation may be open to everyone.
    if ((st.st_mode & 077) && fchmod(fd, 0600) != 0) {
        int e = errno;
        STATES_LOG(QAXD_LOG_WARNING, "chmod %s failed: %s(%d)", path.c_str(), qaxd_strerror(e), e);
    }
    // A new file of size 0 is extended, zero-filled, to the record's size. A larger file is left
    // as it is, and only its first sizeof(qaxd_states_shm) bytes are mapped.
    if (st.st_size < static_cast<off_t>(sizeof(qaxd_states_shm)) &&
        ftruncate(fd, static_cast<off_t>(sizeof(qaxd_states_shm))) != 0) {
        int e = errno;
        STATES_LOG(QAXD_LOG_ERR, "Extend %s failed: %s(%d)", path.c_str(), qaxd_strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    void *addr = mmap(nullptr, sizeof(qaxd_states_shm), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        int e = errno;
        STATES_LOG(QAXD_LOG_ERR, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), fd, qaxd_strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    m_addr = static_cast<qaxd_states_shm *>(addr);
    STATES_LOG(QAXD_LOG_CRIT, "Init shared memory successfully");
    return true;
}

bool QAXDStates::InitStates()
{
    if (!InitSharedMem()) {
        STATES_LOG(QAXD_LOG_ERR, "Init QAXD states failed");
        return false;
    }
    if (m_process_type == PROCESS_TYPE_MONITOR) {
        // Zeroing clears the statistics, the restart reason and every restart count.
        memset(m_addr, 0, sizeof(*m_addr));
    } else if (m_process_type == PROCESS_TYPE_WORKER) {
        // Each cache then writes its statistics straight into its slot of the shared record.
        for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++)
            scancache_cfgstats(t, &m_addr->stats[t]);
        m_stats_attached = true;
    }
    STATES_LOG(QAXD_LOG_ERR, "Init QAXD states successfully");
    return true;
}

void QAXDStates::DeinitSharedMem()
{
    // The caches must stop writing into the mapping before it goes away.
    if (m_stats_attached) {
        // Passing nullptr detaches the caches before munmap, so none writes into an unmapped page.
        for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++)
            scancache_cfgstats(t, nullptr);
        m_stats_attached = false;
    }
    if (m_addr) {
        munmap(m_addr, sizeof(qaxd_states_shm));
        m_addr = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    STATES_LOG(QAXD_LOG_CRIT, "Deinit shared memory successfully");
}

void QAXDStates::DeinitStates()
{
    DeinitSharedMem();
    STATES_LOG(QAXD_LOG_CRIT, "Deinit QAXD states successfully");
}

bool QAXDStates::SetRestartReason(int reason)
{
    if (!m_addr) {
        STATES_LOG(QAXD_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    if (reason >= QAXD_RESTART_REASON_OOM && reason < QAXD_RESTART_REASON_MAX) {
        // The index is reason - 1. Following the name table's order, OOM (1) is counted in
        // restart_count[0], which GetRestartReasonCount reads back as oom.
        uint32_t count = __atomic_add_fetch(&m_addr->restart_count[reason - 1], 1u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&m_addr->restart_reason, static_cast<uint32_t>(reason), __ATOMIC_SEQ_CST);
        STATES_LOG(QAXD_LOG_CRIT, "Update restart count for %s, count=%d", qaxd_restart_reason_string[reason],
                   static_cast<int>(count));
    } else {
        // A reason outside the known range records no count and clears the stored reason.
        __atomic_store_n(&m_addr->restart_reason, 0u, __ATOMIC_SEQ_CST);
    }
    return true;
}

int QAXDStates::GetAndClearRestartReason()
{
    if (!m_addr) {
        STATES_LOG(QAXD_LOG_ERR, "Invalid shared memory address");
        return QAXD_RESTART_REASON_NONE;
    }
    // The exchange reads and clears in one step, so a reason set by another process between a read
    // and a clear is not lost.
    uint32_t reason = __atomic_exchange_n(&m_addr->restart_reason, 0u, __ATOMIC_SEQ_CST);
    if (reason >= QAXD_RESTART_REASON_MAX) {
        // Nothing of ours stores such a value; callers index the reason names with it.
        STATES_LOG(QAXD_LOG_ERR, "Invalid restart reason %u in shared memory", reason);
        return QAXD_RESTART_REASON_NONE;
    }
    return static_cast<int>(reason);
}

bool QAXDStates::GetRestartReasonCount(qaxd_restart_reason_count_t &out)
{
    if (!m_addr) {
        STATES_LOG(QAXD_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    // The four slots are read one by one. Another process may update them in between, so they need
    // not be a single snapshot.
    out.oom = __atomic_load_n(&m_addr->restart_count[0], __ATOMIC_SEQ_CST);
    out.ipc_hang = __atomic_load_n(&m_addr->restart_count[1], __ATOMIC_SEQ_CST);
    out.change_thread_pool = __atomic_load_n(&m_addr->restart_count[2], __ATOMIC_SEQ_CST);
    out.fd_leaks = __atomic_load_n(&m_addr->restart_count[3], __ATOMIC_SEQ_CST);
    return true;
}

void QAXDStates::PrintStates()
{
    if (!m_addr) {
        STATES_LOG(QAXD_LOG_ERR, "Can not access shared memory");
        return;
    }
    for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++) {
        const scancache_stats &s = m_addr->stats[t];
        STATES_LOG(QAXD_LOG_DEBUG, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d",
                   scancache_type_name(t), static_cast<int>(s.max), static_cast<int>(s.size), static_cast<int>(s.add),
                   static_cast<int>(s.expire), static_cast<int>(s.evict), static_cast<int>(s.collision));
        STATES_LOG(QAXD_LOG_DEBUG, "  \t query=%d \thit=%d \tmiss=%d", static_cast<int>(s.query),
                   static_cast<int>(s.hit), static_cast<int>(s.miss));
    }
    // The stored reason is only printed, not cleared.
    STATES_LOG(QAXD_LOG_DEBUG, "Restart reason (%d) count:", static_cast<int>(m_addr->restart_reason));
    STATES_LOG(QAXD_LOG_DEBUG, "\tOut of memory: %d", static_cast<int>(m_addr->restart_count[0]));
    STATES_LOG(QAXD_LOG_DEBUG, "\tIPC command hang: %d", static_cast<int>(m_addr->restart_count[1]));
    STATES_LOG(QAXD_LOG_DEBUG, "\tChange thread pool mode: %d", static_cast<int>(m_addr->restart_count[2]));
}

void QAXDStates::Logger(int level, int line, const char *function, const char *file, const char *format, ...)
{
    // vsnprintf cuts a longer message at 1023 characters and always ends it with NUL.
    char message[1024];
    va_list ap;
    va_start(ap, format);
    (void)vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    // The level is kept within 0..31 before it is passed to qaxd_log_enabled.
    bool enabled = level >= 0 && level < 32 && qaxd_log_enabled(level);
    const char *fn = function ? function : "";
    const char *src = file ? file : "";
    switch (m_process_type) {
    case PROCESS_TYPE_MONITOR:
        if (enabled && qaxd_watchdog_log_path) {
            // The watchdog log is opened, appended to and closed for each message, with the same
            // no-link and no-FIFO rules as other daemon files.
            FILE *f = qaxd_fopen_append(qaxd_watchdog_log_path);
            if (f) {
                qaxd_log_log(f, "[kz_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, message, src, line, fn,
                             QAXD_LOG_SOURCE, __LINE__, __func__);
                (void)fclose(f);
            }
        }
        break;
    case PROCESS_TYPE_WORKER:
        // The numeric level travels inside the text, and every message is logged at
        // G_LOG_LEVEL_MESSAGE.
        if (enabled)
            g_log(nullptr, G_LOG_LEVEL_MESSAGE, "[kz_am/%d] | %s [%s:%d:%s] | %s:%d:%s", level, message, src, line, fn,
                  QAXD_LOG_SOURCE, __LINE__, __func__);
        break;
    default:
        // Any other process type prints the bare message to stdout and flushes it at once.
        printf("%s\n", message);
        (void)fflush(stdout);
        break;
    }
}
