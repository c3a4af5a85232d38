// The command socket server: accept loop, one detached thread per agent connection, and the
// registry of live connection threads the bridge's watchdog reads.
#include <condition_variable>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "qaxd_peer.h"

std::map<unsigned long, cmd_thread_info *> activeCmdThreadMap;
pthread_mutex_t procCmdThreadMutex = PTHREAD_MUTEX_INITIALIZER;
int am_cmd_handler_stop = 0;

namespace {

const int kIoTimeoutSec = 3;
const int kStopWaitMs = 3000;

// Live connections: their descriptors (so a stop can shut their read side) and count.
struct Live {
    std::mutex mutex;
    std::condition_variable gone;
    std::set<int> fds;
    int threads = 0;
    bool serving = false;
};
Live &live()
{
    static Live *l = new Live; // outlives a detached connection thread still running at exit
    return *l;
}

// The bridge unloads this library after each stop of the server: free the record then,
// but only when no server loop or connection thread can reach it any more (at an exit
// without a stop one may, and the record is left to the end of the process).
struct FreeLiveAtUnload {
    ~FreeLiveAtUnload()
    {
        Live *l = &live();
        bool idle;
        {
            std::lock_guard<std::mutex> lock(l->mutex);
            idle = !l->serving && l->threads == 0;
        }
        if (idle)
            delete l;
    }
} free_live_at_unload;

long g_allowedPeerUid = -1;

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// 1: all bytes; 0: end of stream before all arrived; -1: read error or time-out.
int ReadFull(int fd, void *buf, size_t len, size_t *got)
{
    char *p = static_cast<char *>(buf);
    *got = 0;
    while (*got < len) {
        size_t want = len - *got;
        ssize_t n = recv(fd, p + *got, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        *got += static_cast<size_t>(n);
    }
    return 1;
}

// Short writes are continued; no SIGPIPE; the socket's send time-out bounds a stalled peer.
bool WriteFull(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int OpenListener(int *lastErr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char *step = "socket";
    if (fd >= 0) {
        // Owner-only from the moment the file exists: bind takes the socket's own mode.
        step = "fchmod";
        if (fchmod(fd, 0600) == 0) {
            unlink(KZAM_CMD_SOCKET_NAME);
            struct sockaddr_un addr;
            memset(&addr, 0, sizeof addr);
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, KZAM_CMD_SOCKET_NAME, sizeof addr.sun_path - 1);
            step = "bind";
            if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
                step = "listen";
                if (listen(fd, 5) == 0) {
                    if (*lastErr)
                        kzam_log_warning("[KZAM] command socket %s is listening again", KZAM_CMD_SOCKET_NAME);
                    *lastErr = 0;
                    return fd;
                }
            }
        }
    }
    int err = errno;
    if (fd >= 0)
        close(fd);
    // Retried every second: log the first failure of a kind, not every retry.
    char reason[128];
    if (err != *lastErr)
        kzam_log_error("[KZAM] cannot set up command socket %s (%s): %s; retrying every second", KZAM_CMD_SOCKET_NAME,
                       step, strerror_r(err, reason, sizeof(reason)));
    *lastErr = err;
    return -1;
}

void ServeConnection(int fd, cmd_thread_info &info)
{
    for (;;) {
        KzAmRqHdr hdr;
        size_t got;
        int r = ReadFull(fd, &hdr, sizeof hdr, &got);
        if (r == 0)
            return;
        if (r < 0) {
            wxLogSysError("agent/log disconnect");
            return;
        }
        if (!memchr(hdr.vm_id, 0, sizeof hdr.vm_id))
            hdr.vm_id[sizeof hdr.vm_id - 1] = 0;
        pthread_mutex_lock(&procCmdThreadMutex);
        info.code = hdr.code;
        // Each request starts the watchdog's clock anew: a kept connection is not a hang.
        info.ctime = NowNs();
        pthread_mutex_unlock(&procCmdThreadMutex);

        if (hdr.data_len > KZAM_MAX_BODY) {
            kzam_log_error("[KZAM] request %u announces a body of %u bytes (limit %u); connection closed", hdr.code,
                           hdr.data_len, KZAM_MAX_BODY);
            KzAmRspHdr rsp = {hdr.seq, -1, 0};
            WriteFull(fd, &rsp, sizeof rsp);
            return;
        }
        char *body = nullptr;
        if (hdr.data_len > 0) {
            size_t have = 0, room = 0;
            bool ok = true;
            // Pieces of at most 4096 bytes into one buffer that grows with the bytes that
            // arrive, not with the length the header announces.
            while (ok && have < hdr.data_len) {
                if (have == room) {
                    size_t next = room ? room * 2 : 65536;
                    next = next < hdr.data_len ? next : hdr.data_len;
                    char *grown = static_cast<char *>(realloc(body, next));
                    if (!grown)
                        break;
                    body = grown;
                    room = next;
                }
                size_t want = room - have < 4096 ? room - have : 4096;
                ok = ReadFull(fd, body + have, want, &got) == 1;
                have += got;
            }
            ok = ok && have == hdr.data_len;
            if (!ok) {
                wxLogSysError("request read body failed");
                free(body);
                return;
            }
        }

        wxMemoryOutputStream text;
        void *bin = nullptr;
        int binLen = 0;
        int rc = do_rq(&hdr, body, static_cast<int>(hdr.data_len), text, &bin, &binLen);
        free(body);

        size_t textLen = static_cast<size_t>(text.GetLength());
        KzAmRspHdr rsp;
        rsp.seq = hdr.seq;
        rsp.result = rc;
        rsp.data_len = textLen > 0 ? static_cast<uint32_t>(textLen) : static_cast<uint32_t>(binLen);
        // Writes are continued until whole, so a failed one (peer gone, or not reading for
        // the send time-out) leaves a torn answer: the connection ends rather than answer
        // the requests queued behind it, one time-out each.
        bool written = WriteFull(fd, &rsp, sizeof rsp);
        if (!written)
            wxLogSysError("write rsp len failed");
        if (written && rc == 0 && rsp.data_len > 0) {
            if (textLen > 0) {
                const wxStreamBuffer *sb = text.GetOutputStreamBuffer();
                written = WriteFull(fd, sb->GetBufferStart(), textLen);
                if (!written)
                    wxLogSysError("write rsp body failed with utf8");
            } else if (bin && binLen > 0) {
                written = WriteFull(fd, bin, static_cast<size_t>(binLen));
                if (!written)
                    wxLogSysError("write rsp body failed with binary data");
            }
        }
        free(bin);
        if (!written)
            return;
    }
}

} // namespace

void kzam_set_allowed_peer_uid(long uid) { __atomic_store_n(&g_allowedPeerUid, uid, __ATOMIC_SEQ_CST); }

bool kzam_connection_begin(int fd)
{
    Live &l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.threads >= KZAM_MAX_CONNECTIONS)
        return false;
    ++l.threads;
    l.fds.insert(fd);
    return true;
}

void kzam_connection_end(int fd)
{
    Live &l = live();
    // Notified under the lock: once it is released the record may be freed by an unload.
    std::lock_guard<std::mutex> lock(l.mutex);
    l.fds.erase(fd);
    close(fd);
    --l.threads;
    l.gone.notify_all();
}

int kzam_live_connections()
{
    std::lock_guard<std::mutex> lock(live().mutex);
    return live().threads;
}

void kzam_serve_connection(int *cell)
{
    cmd_thread_info info;
    memset(&info, 0, sizeof info);
    info.code = 0;
    info.tid = static_cast<uint64_t>(syscall(SYS_gettid));
    info.ctime = NowNs();
    (void)snprintf(info.name, sizeof info.name, "CMDFD_%.05d", *cell);

    pthread_mutex_lock(&procCmdThreadMutex);
    activeCmdThreadMap[static_cast<unsigned long>(info.tid)] = &info;
    pthread_mutex_unlock(&procCmdThreadMutex);
    int fd = *cell;
    free(cell);

    ServeConnection(fd, info);

    pthread_mutex_lock(&procCmdThreadMutex);
    auto it = activeCmdThreadMap.find(static_cast<unsigned long>(info.tid));
    if (it != activeCmdThreadMap.end())
        activeCmdThreadMap.erase(it);
    pthread_mutex_unlock(&procCmdThreadMutex);

    kzam_connection_end(fd);
}

void *processRequest(void *arg)
{
    kzam_serve_connection(static_cast<int *>(arg));
    pthread_exit(nullptr);
}

void am_cmd_handler()
{
    wxLogNull noLog;
    int lfd = -1;
    int lastErr = 0;
    Live &l = live();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.serving = true;
    }
    while (!kzam_stop_flag_get()) {
        if (lfd < 0) {
            lfd = OpenListener(&lastErr);
            if (lfd < 0) {
                for (int i = 0; i < 10 && !kzam_stop_flag_get(); ++i)
                    usleep(100 * 1000);
                continue;
            }
        }
        struct pollfd p = {lfd, POLLIN, 0};
        int r = poll(&p, 1, 500);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            char reason[128];
            kzam_log_error("[KZAM] waiting on the command socket failed: %s",
                           strerror_r(errno, reason, sizeof(reason)));
            break;
        }
        if (r == 0)
            continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        long uid = -1;
        if (!qaxd_peer_allowed(fd, __atomic_load_n(&g_allowedPeerUid, __ATOMIC_SEQ_CST), &uid)) {
            kzam_log_error("[KZAM] command connection from uid %ld refused", uid);
            close(fd);
            continue;
        }
        struct timeval tv = {kIoTimeoutSec, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (!kzam_connection_begin(fd)) {
            kzam_log_error("[KZAM] %d command connections open; new connection closed", KZAM_MAX_CONNECTIONS);
            close(fd);
            continue;
        }
        int *cell = static_cast<int *>(malloc(sizeof(int)));
        pthread_t th;
        pthread_attr_t attr;
        bool started = false;
        if (cell) {
            *cell = fd;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&th, &attr, processRequest, cell) == 0;
            pthread_attr_destroy(&attr);
        }
        if (!started) {
            free(cell);
            kzam_connection_end(fd);
        }
    }
    if (lfd >= 0) {
        close(lfd);
        // No socket file outlives the server.
        unlink(KZAM_CMD_SOCKET_NAME);
    }

    // The bridge unloads this library after its stop: end the connections first. Shutting
    // the read side lets a request under way answer, then its next read ends the thread.
    std::unique_lock<std::mutex> lock(l.mutex);
    for (int fd : l.fds)
        shutdown(fd, SHUT_RD);
    if (!l.gone.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return l.threads == 0; }))
        kzam_log_warning("[KZAM] %d command connection threads still running at stop", l.threads);
    l.serving = false;
}

void printRQ(KzAmRqHdr *hdr)
{
    wxLogSysError("--------------------version=%d", static_cast<int>(hdr->version));
    wxLogSysError("--------------------seq=%d", static_cast<int>(hdr->seq));
    wxLogSysError("--------------------code=%d", static_cast<int>(hdr->code));
    wxLogSysError("--------------------data_len=%d", static_cast<int>(hdr->data_len));
    wxLogSysError("--------------------is_global=%d", static_cast<int>(hdr->is_global));
    std::string hex;
    char b[4];
    for (size_t i = 0; i < sizeof hdr->vm_id && hdr->vm_id[i]; ++i) {
        (void)snprintf(b, sizeof b, "%X", static_cast<unsigned char>(hdr->vm_id[i]));
        hex += b;
    }
    wxLogSysError("--------------------vm_id=%s", hex.c_str());
}
