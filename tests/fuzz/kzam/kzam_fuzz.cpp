// First byte: 0..127 a request stream over a socket pair, served as a connection thread
// serves it; otherwise a document: read into the class the byte selects, written, read back
// and written again (the two texts must agree), and for the policies pushed and reloaded;
// the record documents of the event channel are among the classes.
#include <condition_variable>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_metrics.h"
#include "kzam_policy.h"
#include "kzam_records.h"

namespace {

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    new wxInitializer(); // kept to the end: wx's own statics go first at exit
    // Refusals are logged; the fuzzer's output stays readable without them.
    struct Drop : wxLog {
        void DoLogTextAtLevel(wxLogLevel, const wxString &) override {}
    };
    wxLog::SetActiveTarget(new Drop());
    char tmpl[] = "/tmp/kzam_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string root = tmpl;
    for (const char *d : {"/am", "/guests", "/guests/vm-1", "/diag"})
        mkdir((root + d).c_str(), 0700);
    if (chdir((root + "/am").c_str()) != 0)
        abort();
}

// The agent's side of one connection, on a thread kept for the whole run (a thread made and
// ended per input costs more than the input: each exit unmaps the sanitizer's per-thread
// memory, and every unmap stops every CPU for a TLB flush). It writes the request stream,
// shuts its writing side and reads the answers until the server closes.
class Peer {
public:
    Peer() : m_thread([this] { Loop(); }) {}
    ~Peer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Start(int fd, const uint8_t *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = fd;
        m_data = data;
        m_size = size;
        m_done = false;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_quit || m_fd >= 0; });
            if (m_fd < 0)
                return;
            int fd = m_fd;
            lock.unlock();
            Talk(fd, m_data, m_size);
            close(fd);
            lock.lock();
            m_fd = -1;
            m_done = true;
            m_cv.notify_all();
        }
    }
    static void Talk(int fd, const uint8_t *data, size_t size)
    {
        size_t off = 0;
        bool writing = true;
        if (size == 0) {
            shutdown(fd, SHUT_WR);
            writing = false;
        }
        char buf[65536];
        for (;;) {
            struct pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (poll(&p, 1, -1) < 0)
                return;
            if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    off += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || off == size) {
                    shutdown(fd, SHUT_WR);
                    writing = false;
                }
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_fd = -1;
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    bool m_done = true, m_quit = false;
    std::thread m_thread;
};

// One connection served on this thread (as a connection thread serves it), the peer
// talking on the other end.
void ServeStream(const uint8_t *data, size_t size)
{
    static Peer *peer = new Peer(); // kept to the end of the process
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    peer->Start(sv[0], data, size);
    if (kzam_connection_begin(sv[1])) {
        int *cell = static_cast<int *>(malloc(sizeof(int)));
        *cell = sv[1];
        kzam_serve_connection(cell); // closes sv[1]
    } else {
        close(sv[1]);
    }
    peer->Wait();
    kzam_stop_flag_set(0); // request 33 raises it
    wxLog::FlushActive();
}

template <typename T>
void RoundTrip(const char *text, size_t size)
{
    T first;
    if (first.FromXML(text, size) != 0)
        return;
    std::string once, twice;
    first.AppendXML(once, 0, false);
    T second;
    if (second.FromXML(once.data(), once.size()) != 0)
        abort(); // what the writer writes the reader must take
    second.AppendXML(twice, 0, true);
    T third(second);
    std::string thrice;
    third.AppendXML(thrice, 0, true);
    if (twice != thrice)
        abort();
    T fourth;
    if (fourth.FromXML(twice.data(), twice.size()) != 0)
        abort();
    std::string last;
    fourth.AppendXML(last, 0, false);
    if (last != once)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size == 0)
        return 0;
    uint8_t sel = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    if (sel < 128) {
        ServeStream(data + 1, len);
        return 0;
    }
    switch (sel % 12) {
    case 10: RoundTrip<KzaPluginAm::CMetricsEvent>(text, len); break;
    case 11: RoundTrip<KzaPluginAm::CAcMetricsEvents>(text, len); break;
    case 6: RoundTrip<KzaPluginAm::CSqlAmEvents>(text, len); break;
    case 7: RoundTrip<KzaPluginAm::CSqlVexilEvents>(text, len); break;
    case 8: RoundTrip<KzaPluginAm::CSqlAcEvent>(text, len); break;
    case 9: RoundTrip<KzaPluginAm::CSqlImEvents>(text, len); break;
    case 0: RoundTrip<KzaPluginAm::CAmGlobalConfig>(text, len); break;
    case 1: RoundTrip<KzaPluginAm::CAmVmConfig>(text, len); break;
    case 2: RoundTrip<KzaPluginAm::CAmStatus>(text, len); break;
    case 3: RoundTrip<KzaPluginAm::CAmRequest>(text, len); break;
    case 4: {
        wxMemoryOutputStream out;
        kzam_push_global_policy(text, static_cast<int>(len), out);
        kzam_reload();
        break;
    }
    default: {
        KzAm_VmId vm = "vm-1";
        kzam_push_vm_policy(vm, text, static_cast<int>(len));
        kzam_reload();
    }
    }
    return 0;
}
