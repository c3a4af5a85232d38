// The command-thread watchdog and the per-VM notification queues.
#include "cmd_handler.h"
#include "qaxd_log.h"
#include "qaxd_time.h"
#include <cstring>
#include <map>

// Fills info from the active command-thread map while holding procCmdThreadMutex. Every entry is
// counted, and each one older than the connection time-out is counted again. shouldRestart is set
// when any over-time thread has a code other than 18 or 30. Each thread gets one log line: DEBUG
// when within time, WARNING for an over-time 18 or 30, CRIT otherwise.
void get_qaxd_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info)
{
    uint64_t now = QAXDTimeGetTimeStampNS();
    const int timeout = cmd_handler_conn_timeout_get();
    // A negative time-out widens to a huge unsigned limit: nothing is ever over time.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(timeout) * 1000000000LL);
    info = cmd_handler_ipc_info_t();
    int summary_level = QAXD_LOG_NOTICE;

    pthread_mutex_lock(&procCmdThreadMutex);
    info.numOfActiveCmdThreads = static_cast<int64_t>(activeCmdThreadMap.size());
    for (const auto &entry : activeCmdThreadMap) {
        const cmd_thread_info *t = entry.second;
        uint64_t start = static_cast<uint64_t>(t->ctime);
        // A thread stamped at or after the reading taken before the lock gets a fresh reading. The
        // raised now then stays in use for every later entry of the loop.
        if (start >= now) {
            uint64_t fresh = QAXDTimeGetTimeStampNS();
            QAXD_LOG_WARN("Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", static_cast<uintmax_t>(now),
                          static_cast<uintmax_t>(fresh));
            now = fresh;
        }
        // Still ahead after a fresh reading: the clock stepped back, so the request is new.
        uint64_t age = start < now ? now - start : 0;
        int level = QAXD_LOG_DEBUG, timedout = 0, restart = 0;
        if (age > limit) {
            timedout = 1;
            info.numOfActiveCmdThreadsOverTimeout++;
            // Recommendation scans and running-process checks may take long by design.
            if (t->code == 18 || t->code == 30) {
                level = QAXD_LOG_WARNING;
            } else {
                level = QAXD_LOG_CRIT;
                restart = 1;
                info.shouldRestart = 1;
            }
            // The summary takes the level of the last over-time thread met in map order. With no
            // thread over time it stays at NOTICE.
            summary_level = level;
        }
        QAXD_LOG(level,
                 "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
                 "timedout=%d, shouldRestart=%d",
                 static_cast<unsigned>(t->tid), t->name, static_cast<int>(t->code), static_cast<uintmax_t>(start),
                 static_cast<uintmax_t>(age), timedout, restart);
    }
    // The summary is written only when some thread is active. It is logged before unlocking, so
    // its counts match the entries just logged.
    if (!activeCmdThreadMap.empty())
        QAXD_LOG(summary_level,
                 "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
                 "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
                 timeout, static_cast<intmax_t>(info.numOfActiveCmdThreads),
                 static_cast<intmax_t>(info.numOfActiveCmdThreadsOverTimeout), info.shouldRestart);
    pthread_mutex_unlock(&procCmdThreadMutex);
}

// Answers the watchdog query by writing 1 into the sender's int result when a restart is needed
// and 0 otherwise. Returns -1 without reading any state when the event carries no int result.
int handle_check_cmd_thread_status(qaxd_event_t *event)
{
    // The sender's result holds the answer.
    int32_t *answer = qaxd::result_as<int32_t>(event);
    if (!answer)
        return -1;
    cmd_handler_ipc_info_t info;
    get_qaxd_ipc_cmd_thread_info(info);
    *answer = info.shouldRestart;
    if (info.shouldRestart == 1)
        QAXD_LOG_CRIT("[CmdHandler] Forced to restart QAXD since one of IPC thread is over timeout.");
    return 0;
}

namespace {

// VM identifier text to its texts, oldest first; under the notification mutex.
std::map<std::string, std::list<std::string>> g_notifications;

// Reads at most sizeof(KzAm_VmId) bytes, so an identifier that fills the whole array without a NUL
// still gives a bounded key.
std::string VmKey(const char *vm) { return std::string(vm, strnlen(vm, sizeof(KzAm_VmId))); }

} // namespace

// Queues one text for a VM, refusing on a closed gate, a null text or a negative length; a zero
// length queues an empty text. A text equal to one already queued is not added again. When the
// queue grows past CMD_HANDLER_NOTIFY_MAX_TEXTS the oldest text is dropped: with a limit of 8, a
// ninth text is appended and the front is popped, leaving 8.
int am_notify(KzAm_VmId &vm, const char *text, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (!text || length < 0) {
        QAXD_LOG_ERR("cmd_handler - %s() refused: no text (length %d)", __func__, length);
        return -1;
    }
    std::string item(text, static_cast<size_t>(length));
    std::string key = VmKey(vm);
    pthread_mutex_lock(&cmd_handler_notification_mutex);
    auto it = g_notifications.find(key);
    if (it == g_notifications.end()) {
        // A queue is created for a new VM only while fewer than CMD_HANDLER_NOTIFY_MAX_VMS queues
        // exist; queues of known VMs keep accepting texts. The lock is released before the refusal
        // is logged.
        if (g_notifications.size() >= CMD_HANDLER_NOTIFY_MAX_VMS) {
            pthread_mutex_unlock(&cmd_handler_notification_mutex);
            QAXD_LOG_ERR("vm[%s] notification refused: %d VMs already have queues", key.c_str(),
                         CMD_HANDLER_NOTIFY_MAX_VMS);
            return -1;
        }
        it = g_notifications.emplace(key, std::list<std::string>()).first;
    }
    std::list<std::string> &queue = it->second;
    int before = static_cast<int>(queue.size());
    int duplicate = 0;
    for (const std::string &t : queue)
        if (t == item) {
            duplicate = 1;
            break;
        }
    if (!duplicate)
        queue.push_back(std::move(item));
    // after is taken before the trim below, so the logged count can read one above the limit.
    int after = static_cast<int>(queue.size());
    if (after > CMD_HANDLER_NOTIFY_MAX_TEXTS)
        queue.pop_front();
    pthread_mutex_unlock(&cmd_handler_notification_mutex);
    QAXD_LOG_INFO("vm[%s] notifications before:%d after:%d duplicate:%d", key.c_str(), before, after, duplicate);
    return 0;
}

// Moves every queued text of the VM to the front of list without copying, ahead of any items list
// already holds. The queue is left empty but keeps its map entry and so still counts toward the VM
// limit. A null vm or list returns 0 with nothing moved.
int kzam_get_notifications(const char *vm, std::list<std::string> *list)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (!vm || !list)
        return 0;
    pthread_mutex_lock(&cmd_handler_notification_mutex);
    auto it = g_notifications.find(VmKey(vm));
    if (it != g_notifications.end())
        list->splice(list->begin(), it->second);
    pthread_mutex_unlock(&cmd_handler_notification_mutex);
    return 0;
}

// Erasing the entry frees the VM's slot toward the VM-count limit. vm must not be null, since
// VmKey reads it.
void cmd_handler_drop_notifications(const char *vm)
{
    pthread_mutex_lock(&cmd_handler_notification_mutex);
    g_notifications.erase(VmKey(vm));
    pthread_mutex_unlock(&cmd_handler_notification_mutex);
}
