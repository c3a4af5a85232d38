// The event channel: one cached connection per channel ("am", "ac") to the agent's event
// sockets in the parent directory, every event a 68-byte header and its body, all sends
// serialised under one mutex; diagnostics go to "../diag/amEvent.log".
#include "kzam_event.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "KzaPluginIm.h"
#include "kzam_internal.h"
#include "kzam_records.h"
#include "qaxd_peer.h"

namespace {

// strerror without the buffer that all threads share.
const char *ErrText(int e)
{
    // The GNU strerror_r used here returns the message pointer, which is either this thread's
    // buffer or a static text. Callers therefore use the returned pointer, not text.
    static thread_local char text[128];
    return strerror_r(e, text, sizeof text);
}

// Each log line reopens the file. Once the file grows past kEventLogLimit bytes it is renamed to
// kEventLogOld, replacing the previous old log, and the next line starts a new file.
const char kEventLog[] = "../diag/amEvent.log";
const char kEventLogOld[] = "../diag/amEvent-01.log";
const long kEventLogLimit = 0x9FFFFF;

// Serialises every send and guards the cached sockets, the sequence counter, the time-outs and the
// clock. g_fd and g_seq change only while it is held.
std::recursive_mutex g_sendMutex;
// A slot holds the connected socket for its channel, or -1. A failed send closes the slot, so the
// next send reconnects.
int g_fd[2] = {-1, -1}; // am, ac
// Each written header takes the next number, so a retried event goes out under a new one. The
// counter wraps at 2^32.
uint32_t g_seq = 0;

// Values in seconds. The set-timeouts seam changes them, but only connections made afterwards pick
// them up.
int g_ioTimeoutSec = 30;
int g_connectDeadlineSec = 1;
// -1 accepts root or the process's own uid. It is read and stored atomically because the seam
// stores it without the mutex.
long g_allowedPeerUid = -1;

// Clock for log timestamps only. kzam_event_set_clock replaces it.
void RealNow(struct timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }
void (*g_now)(struct timespec *) = RealNow;

// One normalised name gives both the slot and the path: "ac", anything else "am".
bool IsAc(const char *channel) { return channel && strcmp(channel, "ac") == 0; }

// Uses the monotonic clock, so a change of the wall clock cannot stretch or cut the connect
// deadline.
time_t NowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Returns the cached socket for the channel, or builds one; it must run under g_sendMutex because
// it writes the shared slot. With the socket non-blocking, a busy listener answers with an error
// instead of blocking, and that error is retried until the deadline. ECONNREFUSED and ENOENT end
// the attempt at once.
int evt_connect(const char *channel)
{
    bool ac = IsAc(channel);
    int &slot = g_fd[ac ? 1 : 0];
    if (slot >= 0)
        return slot;
    // Example: channel "ac" gives "../event_socket_ac", and any other name, null included, gives
    // "../event_socket_am".
    std::string path = std::string("../") + KZAM_EVENT_SOCKET_PREFIX + (ac ? "ac" : "am");
    slot = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The memset leaves the last byte of sun_path zero, so the path stays terminated even if it is
    // cut short.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int err = 0;
    // A socket that could not be created fails its connects like any other error: they are
    // retried until the deadline.
    if (slot >= 0)
        fcntl(slot, F_SETFL, O_NONBLOCK);
    time_t deadline = NowSeconds() + g_connectDeadlineSec;
    for (;;) {
        // EISCONN counts as connected, because a connect that finished on an earlier pass reports
        // it on the next one.
        if (connect(slot, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 || errno == EISCONN) {
            // The socket goes back to blocking mode, so the send and receive time-outs set next
            // govern all later I/O.
            fcntl(slot, F_SETFL, 0);
            struct timeval tv = {g_ioTimeoutSec, 0};
            if (setsockopt(slot, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
                evt_log("setsockopt() SO_RCVTIMEO failed: %s", ErrText(errno));
            if (setsockopt(slot, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
                evt_log("setsockopt() SO_SNDTIMEO failed: %s", ErrText(errno));
            long uid = -1;
            // The listener's uid is checked before any event is written. A refused peer leaves the
            // slot empty, so the next send tries again.
            if (!qaxd_peer_allowed(slot, __atomic_load_n(&g_allowedPeerUid, __ATOMIC_SEQ_CST), &uid)) {
                evt_log("amsocket %s is served by uid %ld; refused", path.c_str(), uid);
                close(slot);
                slot = -1;
                return -1;
            }
            evt_log("2 connect to amsocket fd=%d on %s", slot, path.c_str());
            return slot;
        }
        err = errno;
        if (err == ECONNREFUSED || err == ENOENT)
            break;
        time_t now = NowSeconds();
        if (now > deadline)
            break;
        // Example: with a 1-second deadline, a failure early in that second sleeps 1 second plus
        // 100 ms. After the sleep, now is past the deadline and the loop ends with the last errno.
        long left = static_cast<long>(deadline - now);
        evt_log("retry connect to amsocket %ld seconds left", left);
        struct timespec wait = {static_cast<time_t>(left), 100000L * 1000};
        nanosleep(&wait, nullptr);
    }
    evt_log("amsocket connect failed errno=%d %s", err, ErrText(err));
    if (slot >= 0)
        close(slot);
    slot = -1;
    return -1;
}

// Sends until every byte has gone, retrying on EINTR. MSG_NOSIGNAL makes a closed peer fail with
// EPIPE instead of raising SIGPIPE. Returns 0 or a negative value on failure, and otherwise the
// size of the last send rather than the total: 100 bytes sent as 60 and 40 return 40.
int evt_write_all(int fd, const char *data, size_t length)
{
    int last = 0;
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<int>(n);
        if (static_cast<size_t>(n) < length)
            evt_log("evt_sync() write: %d <= %d", static_cast<int>(n), static_cast<int>(length));
        last = static_cast<int>(n);
        data += n;
        length -= static_cast<size_t>(n);
    }
    return last;
}

int evt_sync(const KzAm_VmId *vm, uint32_t code, const char *body, int length, const char *channel)
{
    // A header announcing bytes that never follow would shift the agent's reading of every
    // later event.
    if (length < 0 || (length > 0 && !body)) {
        evt_log("evt_sync() refused event_code %u: length %d without its body", code, length);
        return -1;
    }
    KzAmEvtHdr hdr;
    // Zeroing leaves the unused vm_id bytes, is_global and the reserved bits at zero.
    memset(&hdr, 0, sizeof hdr);
    // A NUL-terminated copy of the VM identifier, used only for the log lines.
    char uuid[sizeof hdr.vm_id];
    if (vm) {
        // Up to its NUL (47 characters at most), zero-filled.
        size_t n = strnlen(*vm, sizeof hdr.vm_id - 1);
        memcpy(hdr.vm_id, *vm, n);
        memcpy(uuid, *vm, n);
        uuid[n] = 0;
    } else {
        hdr.is_global = 1;
        strcpy(uuid, "global");
    }
    bool ac = IsAc(channel);
    int result = -1;
    // Makes two attempts: a failed write closes the cached socket so that the second attempt
    // reconnects. The lock is held for one pass at a time and released at the end of each.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_lock<std::recursive_mutex> lock(g_sendMutex);
        int fd = evt_connect(channel);
        // A failed connect ends the send at once, without a second attempt.
        if (fd < 0) {
            evt_log("Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(code),
                    static_cast<int>(g_seq), uuid);
            return result;
        }
        hdr.version = 1;
        hdr.code = code;
        hdr.data_len = static_cast<uint32_t>(length);
        // The sequence number is taken only once a connection exists.
        hdr.seq = g_seq++;
        result = evt_write_all(fd, reinterpret_cast<const char *>(&hdr), sizeof hdr);
        if (result <= 0) {
            int e = errno;
            evt_log("evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", static_cast<int>(hdr.seq), e, ErrText(e));
        } else if (length == 0) {
            // An event with no body ends with its header, and result is the header's last send
            // count.
            return result;
        } else {
            result = evt_write_all(fd, body, static_cast<size_t>(length));
            if (result > 0)
                return result;
            int e = errno;
            evt_log("evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", static_cast<int>(hdr.seq), e, ErrText(e));
        }
        int &slot = g_fd[ac ? 1 : 0];
        close(slot);
        slot = -1;
    }
    // The lock is taken again only to read g_seq for the log line. result keeps the failed write's
    // value, 0 or negative.
    std::lock_guard<std::recursive_mutex> lock(g_sendMutex);
    evt_log("Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(code), static_cast<int>(g_seq),
            uuid);
    return result;
}

// Serialises the record with AppendXML and sends the XML as the body of one am-channel event,
// without a NUL.
int SendRecord(const KzAm_VmId &vm, uint32_t code, const KzaCore::XMLObject &record)
{
    std::string xml;
    record.AppendXML(xml, 0, false);
    return evt_sync(&vm, code, xml.data(), static_cast<int>(xml.size()), "am");
}

} // namespace

// Stamps each line from g_now in local time, writing milliseconds followed by three zeros. If the
// file cannot be opened, the line is dropped silently.
void evt_log(const char *fmt, ...)
{
    struct timespec ts;
    g_now(&ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    (void)strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    FILE *f = KzaCore::kzFopen(kEventLog, "a+");
    if (!f)
        return;
    (void)fprintf(f, "%s.%03d000: ", when, static_cast<int>(ts.tv_nsec / 1000000));
    va_list ap;
    va_start(ap, fmt);
    (void)vfprintf(f, fmt, ap);
    va_end(ap);
    (void)fputc('\n', f);
    // After the append, ftell gives the file size, which decides the rotation.
    long size = ftell(f);
    (void)fclose(f);
    if (size > kEventLogLimit)
        (void)rename(kEventLog, kEventLogOld);
}

// These values apply only to connections made afterwards; a cached socket keeps the time-outs it
// was given.
void kzam_event_set_timeouts(int sendRecvSeconds, int connectDeadlineSeconds)
{
    std::lock_guard<std::recursive_mutex> lock(g_sendMutex);
    g_ioTimeoutSec = sendRecvSeconds;
    g_connectDeadlineSec = connectDeadlineSeconds;
}

// A null clock restores the real-time clock.
void kzam_event_set_clock(void (*now)(struct timespec *))
{
    std::lock_guard<std::recursive_mutex> lock(g_sendMutex);
    g_now = now ? now : RealNow;
}

void kzam_event_set_allowed_peer_uid(long uid) { __atomic_store_n(&g_allowedPeerUid, uid, __ATOMIC_SEQ_CST); }

// Closing under the send mutex means no send is midway. The next send on either channel
// reconnects.
void kzam_event_close_all()
{
    std::lock_guard<std::recursive_mutex> lock(g_sendMutex);
    for (int &fd : g_fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// With no VM, the header is marked global with a zeroed vm_id, and the log lines name it "global".
int kzam_agentSysEvent(const std::string &text)
{
    return evt_sync(nullptr, KzAmEvtHdr::EVT_AGENT_TEXT, text.data(), static_cast<int>(text.size()), "am");
}

// The caller picks the channel; any name but "ac" means the am socket.
int kzam_agentEvent(const KzAm_VmId &vm, const std::string &text, const char *channel)
{
    return evt_sync(&vm, KzAmEvtHdr::EVT_AGENT_TEXT, text.data(), static_cast<int>(text.size()), channel);
}

// Completion events carry only the header, with data_len 0.
int kzam_ac_scan_complete(const KzAm_VmId &vm)
{
    return evt_sync(&vm, KzAmEvtHdr::EVT_AC_SCAN_COMPLETE, nullptr, 0, "ac");
}

int kzam_im_scan_complete(const KzAm_VmId &vm)
{
    return evt_sync(&vm, KzAmEvtHdr::EVT_IM_SCAN_COMPLETE, nullptr, 0, "am");
}

int kzam_rtimEvent(const KzAm_VmId &vm, char *data, int length)
{
    return evt_sync(&vm, KzAmEvtHdr::EVT_RTIM, data, length, "am");
}

// A null vm sends a global event under the caller's code.
int kzam_ac_inv_report(const KzAm_VmId *vm, unsigned code, char *data, int length)
{
    return evt_sync(vm, code, data, length, "am");
}

int kzam_imEvent2(const KzAm_VmId &vm, int code, char *data, int length)
{
    return evt_sync(&vm, static_cast<uint32_t>(code), data, length, "am");
}

int kzam_acEvent(const KzAm_VmId &vm, char *data, int length)
{
    return evt_sync(&vm, KzAmEvtHdr::EVT_AC, data, length, "ac");
}

// Detection and entity records go out as XML text on the am channel, each under its own event
// code.
int kzam_bmEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlVexilEvent &record)
{
    return SendRecord(vm, KzAmEvtHdr::EVT_BM_DETECTION, record);
}

int kzam_imEvents(const KzAm_VmId &vm, KzaPluginIm::CSqlEntity &record)
{
    return SendRecord(vm, KzAmEvtHdr::EVT_IM_ENTITY, record);
}

int kzam_amEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlAmEvent &record)
{
    return SendRecord(vm, KzAmEvtHdr::EVT_AM_DETECTION, record);
}
