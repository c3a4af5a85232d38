// The states file: a small file that the monitor and the worker both map, to hand the
// scan-cache statistics, the reason the worker asks to be restarted and the restart
// counters across the process boundary and across worker restarts.
#pragma once
#include "scancache.h"
#include <cstddef>
#include <cstdint>
#include <glib.h>
#include <string>

enum QAXD_RESTART_REASON {
    QAXD_RESTART_REASON_NONE = 0,
    QAXD_RESTART_REASON_OOM = 1,
    QAXD_RESTART_REASON_IPC_HANG = 2,
    QAXD_RESTART_REASON_CHANGE_THREAD_POOL = 3,
    QAXD_RESTART_REASON_FD_LEAKS = 4,
    QAXD_RESTART_REASON_MAX = 5,
};

// "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks".
extern "C" const char *const qaxd_restart_reason_string[QAXD_RESTART_REASON_MAX];

// The monitor's log file (the daemon's log file path); the monitor sets it. While it is
// NULL, a monitor's states messages go nowhere.
extern "C" char *qaxd_watchdog_log_path;

// The four restart counters, in the order of reasons 1 to 4.
struct qaxd_restart_reason_count_t {
    uint32_t oom;
    uint32_t ipc_hang;
    uint32_t change_thread_pool;
    uint32_t fd_leaks;
};
static_assert(sizeof(qaxd_restart_reason_count_t) == 16, "four u32 counters");

// The file's layout: 164 bytes, native byte order, no header.
struct qaxd_states_shm {
    scancache_stats stats[SCANCACHE_TYPE_COUNT];
    uint32_t restart_reason;
    uint32_t restart_count[QAXD_RESTART_REASON_MAX - 1]; // reasons 1 to 4
};
static_assert(sizeof(qaxd_states_shm) == 164, "the states file is 164 bytes");
static_assert(offsetof(qaxd_states_shm, stats[1]) == 36 && offsetof(qaxd_states_shm, stats[3]) == 108,
              "statistics blocks");
static_assert(offsetof(qaxd_states_shm, restart_reason) == 144 && offsetof(qaxd_states_shm, restart_count) == 148,
              "restart reason and counters");

class QAXDStates {
public:
    enum PROCESS_TYPE {
        PROCESS_TYPE_TOOL = 0,    // a plain tool run: messages go to standard output
        PROCESS_TYPE_MONITOR = 1, // zeroes the file when it maps it
        PROCESS_TYPE_WORKER = 2,  // attaches the scan caches' statistics
    };

    static QAXDStates *GetInstance();
    virtual ~QAXDStates();

    void SetProcessType(PROCESS_TYPE type) { m_process_type = type; }
    PROCESS_TYPE GetProcessType() const { return m_process_type; }
    void SetWorkingFolder(const char *folder);
    std::string GetWorkingFolder() const { return m_working_folder; }

    // Open (creating it owner-only, never through a link), extend to 164 bytes, map.
    bool InitSharedMem();
    // InitSharedMem, then by process type: monitor zeroes, worker attaches statistics.
    bool InitStates();
    void DeinitSharedMem();
    void DeinitStates();

    // Reason 1 to 4: count it and make it pending; any other value clears the pending one.
    bool SetRestartReason(int reason);
    // The pending reason (0 to 4), cleared.
    int GetAndClearRestartReason();
    bool GetRestartReasonCount(qaxd_restart_reason_count_t &out);
    void PrintStates();

    // One message, written where this kind of process writes (see the process types).
    void Logger(int level, int line, const char *function, const char *file, const char *format, ...)
        G_GNUC_PRINTF(6, 7);

    // The mapping, for readers in this process (NULL when unmapped).
    const qaxd_states_shm *Mapping() const { return m_addr; }

private:
    QAXDStates();
    QAXDStates(const QAXDStates &) = delete;
    QAXDStates &operator=(const QAXDStates &) = delete;

    int m_fd;
    qaxd_states_shm *m_addr;
    PROCESS_TYPE m_process_type;
    std::string m_working_folder;
    bool m_stats_attached;
};
