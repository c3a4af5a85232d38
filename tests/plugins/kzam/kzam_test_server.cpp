/*
 * Test scaffolding shared by the kzam server tests. A gtest environment, registered at load time,
 * initializes wxWidgets and redirects wx logging into a mutex-guarded string that tests read and
 * clear. KzamClient speaks the request protocol over a UNIX socket: it sends a KzAmRqHdr followed
 * by the body and reads a KzAmRspHdr, plus a body on success. KzamServerTest builds a temporary
 * folder tree, points the fake bridge at a journal file and a script file there, and runs
 * am_cmd_handler on its own thread between StartServer and StopServer.
 */
#include "kzam_test_server.h"

#include <errno.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include "fakebridge.h"
#include "kz_test_env.h"
#include "kzam_bridge.h"
#include "kzam_internal.h"

namespace {

std::mutex g_logMutex;
std::string g_log;

class CaptureLog : public wxLog {
protected:
    // Server threads log concurrently, so each message is appended under g_logMutex.
    void DoLogTextAtLevel(wxLogLevel, const wxString &msg) override
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log += msg.ToStdString(wxConvUTF8) + "\n";
    }
};

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        init_ = new wxInitializer();
        wxLog::SetActiveTarget(new CaptureLog());
    }
    void TearDown() override
    {
        // SetActiveTarget returns the previous target, which is the CaptureLog installed in SetUp;
        // it is deleted here.
        delete wxLog::SetActiveTarget(nullptr);
        delete init_;
    }

private:
    wxInitializer *init_ = nullptr;
};

// Initializing this namespace-scope constant registers the environment before any test runs,
// without code in main.
const bool g_registered = [] {
    ::testing::AddGlobalTestEnvironment(new WxEnvironment());
    return true;
}();

} // namespace

std::string CapturedLog()
{
    wxLog::FlushActive(); // messages of other threads are buffered until the main thread flushes
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

void ClearCapturedLog()
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

bool WaitFor(const std::function<bool()> &cond, int ms)
{
    // Polls every 10 ms until ms has elapsed, then checks once more. With ms = 100, the condition
    // is tried ten times in the loop and once after it.
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond())
            return true;
        usleep(10 * 1000);
    }
    return cond();
}

KzamClient::KzamClient(const std::string &path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path is cut short enough to keep the terminating zero. A failed connect leaves fd_ at
    // -1.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

KzamClient::~KzamClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool KzamClient::SendRaw(const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Short writes advance the pointer and send the rest.
        ssize_t w = send(fd_, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool KzamClient::Send(uint32_t code, const std::string &body, const char *vm, uint32_t seq, long announce)
{
    KzAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.version = 1;
    hdr.seq = seq;
    hdr.code = code;
    // The VM id is copied without its terminator and cut at the field's size; the memset leaves
    // the rest of the field zero.
    memcpy(hdr.vm_id, vm, strnlen(vm, sizeof hdr.vm_id));
    // A non-negative announce overrides data_len, so a header can claim a length other than that
    // of the body actually sent.
    hdr.data_len = static_cast<uint32_t>(announce >= 0 ? announce : static_cast<long>(body.size()));
    return SendRaw(&hdr, sizeof hdr) && (body.empty() || SendRaw(body.data(), body.size()));
}

Response KzamClient::Read()
{
    Response r;
    KzAmRspHdr h;
    size_t got = 0;
    while (got < sizeof h) {
        ssize_t n = recv(fd_, reinterpret_cast<char *>(&h) + got, sizeof h - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return r;
        got += static_cast<size_t>(n);
    }
    r.ok = true;
    r.seq = h.seq;
    r.result = h.result;
    r.len = h.data_len;
    // A body is read only for a successful result; otherwise r.len still holds the announced
    // length. A short body sets ok back to false.
    if (h.result == 0 && h.data_len > 0) {
        r.body.resize(h.data_len);
        got = 0;
        while (got < h.data_len) {
            ssize_t n = recv(fd_, &r.body[got], h.data_len - got, 0);
            if (n <= 0) {
                r.ok = false;
                return r;
            }
            got += static_cast<size_t>(n);
        }
    }
    return r;
}

Response KzamClient::Call(uint32_t code, const std::string &body, const char *vm, uint32_t seq)
{
    if (!Send(code, body, vm, seq))
        return Response();
    return Read();
}

bool KzamClient::ClosedByPeer(int ms)
{
    // Returns true only when the socket turns readable within ms and the read shows end of stream
    // or a reset. A timeout or pending data gives false.
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void KzamServerTest::SetUp()
{
    std::string base = KzTempDir("kzam") + "/var/opt/kz_agent";
    work_ = base + "/am";
    guests_ = base + "/guests";
    KzMakeDirs(work_);
    KzMakeDirs(guests_);
    KzMakeDirs(base + "/diag");
    // Tests name amgblcfg.xml by a relative path, which resolves in the work folder after this
    // chdir.
    ASSERT_EQ(chdir(work_.c_str()), 0);
    journal_ = base + "/journal.jsonl";
    script_ = base + "/script.txt";
    setenv("FAKEBRIDGE_JOURNAL", journal_.c_str(), 1);
    setenv("FAKEBRIDGE_SCRIPT", script_.c_str(), 1);
    fakebridge_reset();
    kzam_set_allowed_peer_uid(-1);
    ClearCapturedLog();
}

void KzamServerTest::TearDown() { StopServer(); }

void KzamServerTest::StartServer()
{
    kzam_stop_flag_set(0);
    server_ = std::thread([] { am_cmd_handler(); });
    running_ = true;
    std::unique_ptr<KzamClient> probe;
    ASSERT_TRUE(WaitFor([&] {
        probe.reset(new KzamClient());
        return probe->connected();
    }));
    // The probe takes a connection slot once the server accepts it (or is refused for its
    // uid) and frees it when the server reads its end: tests that fill the connection
    // limit start from none.
    ASSERT_TRUE(WaitFor([&] { return kzam_live_connections() > 0 || probe->ClosedByPeer(0); }));
    probe.reset();
    ASSERT_TRUE(WaitFor([] { return kzam_live_connections() == 0; }));
}

void KzamServerTest::StopServer()
{
    // Returns at once when no server runs, so TearDown can call it after tests that never start
    // one.
    if (!running_)
        return;
    // The handler thread ends once the stop flag is set. The flag is cleared again after the join,
    // so a later StartServer begins with it cleared.
    kzam_stop_flag_set(1);
    server_.join();
    running_ = false;
    kzam_stop_flag_set(0);
}

void KzamServerTest::Script(const std::string &lines)
{
    KzWriteFile(script_, lines);
    fakebridge_reset();
}

std::vector<std::string> KzamServerTest::Journal()
{
    std::vector<std::string> lines;
    std::string all;
    // A journal that cannot be read gives an empty list.
    try {
        all = KzReadFile(journal_);
    } catch (...) {
        return lines;
    }
    size_t at = 0;
    // Splits the text on newlines. A final line without a newline is kept, and a trailing newline
    // adds no empty entry: "a\nb\n" gives {"a", "b"}.
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        lines.push_back(all.substr(at, nl - at));
        at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return lines;
}
