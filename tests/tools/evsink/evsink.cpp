// Listens on "event_socket_am" and "event_socket_ac" in a folder (relative paths) and prints
// one JSON line per event: channel, header fields, VM bytes in hex, and the body as text
// (valid UTF-8 without NUL) or hex.
//   evsink [-d DIR] [-o am|ac] [-n COUNT] [-c CLOSE_AFTER] [-s] [-r RCVBUF] [-w DELAY_MS]
//   -d work in DIR; -o serve one channel only; -n exit after COUNT events in all;
//   -c close each connection after CLOSE_AFTER events (the listener stays; "closed" on
//   standard error);
//   -s accept but never read (a stalled agent); -r receive buffer size; -w wait DELAY_MS
//   between reads of at most 64 bytes (a slow agent).
// Prints "ready" on standard error once both sockets listen.
#include <atomic>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kzam_event.h"

namespace {

std::mutex g_out;
std::atomic<long> g_events {0};
long g_exitAfter = -1, g_closeAfter = -1;
bool g_stall = false;
int g_rcvbuf = 0, g_delayMs = 0;

bool ReadAll(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        size_t want = g_delayMs > 0 && n > 64 ? 64 : n;
        ssize_t r = recv(fd, c, want, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
        if (g_delayMs > 0)
            usleep(static_cast<useconds_t>(g_delayMs) * 1000);
    }
    return true;
}

bool ValidUtf8Text(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (c == 0 || n < 0 || i + n >= s.size() + (n ? 0 : 1))
            return false;
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

std::string Json(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

std::string Hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<const unsigned char *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

void Serve(int fd, std::string channel)
{
    if (g_stall) {
        pause();
        return;
    }
    long mine = 0;
    for (;;) {
        KzAmEvtHdr h;
        if (!ReadAll(fd, &h, sizeof h))
            break;
        std::string body(h.data_len, '\0');
        if (h.data_len && !ReadAll(fd, &body[0], body.size())) {
            std::lock_guard<std::mutex> lock(g_out);
            printf("{\"channel\":\"%s\",\"seq\":%u,\"torn\":true}\n", channel.c_str(), h.seq);
            fflush(stdout);
            break;
        }
        char vm[49];
        memcpy(vm, h.vm_id, 48);
        vm[48] = 0;
        std::string line =
            "{\"channel\":\"" + channel + "\",\"version\":" + std::to_string(h.version) +
            ",\"seq\":" + std::to_string(h.seq) + ",\"code\":" + std::to_string(h.code) + ",\"vm\":" + Json(vm) +
            ",\"vm_hex\":\"" + Hex(h.vm_id, 48) + "\",\"is_global\":" + std::to_string(h.is_global) +
            ",\"flags_reserved\":" + std::to_string(h.flags_reserved) + ",\"data_len\":" + std::to_string(h.data_len);
        if (ValidUtf8Text(body))
            line += ",\"body\":" + Json(body);
        else
            line += ",\"body_hex\":\"" + Hex(body.data(), body.size()) + "\"";
        line += "}\n";
        {
            std::lock_guard<std::mutex> lock(g_out);
            fputs(line.c_str(), stdout);
            fflush(stdout);
        }
        long total = ++g_events;
        if (g_exitAfter > 0 && total >= g_exitAfter)
            _exit(0);
        if (g_closeAfter > 0 && ++mine >= g_closeAfter) {
            close(fd);
            fprintf(stderr, "closed %s after %ld events\n", channel.c_str(), mine);
            return;
        }
    }
    close(fd);
}

int Listen(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        fprintf(stderr, "evsink: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    // A test that dies takes its agent end along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string only;
    int opt;
    while ((opt = getopt(argc, argv, "d:o:n:c:sr:w:")) != -1) {
        switch (opt) {
        case 'd':
            if (chdir(optarg) != 0) {
                perror(optarg);
                return 1;
            }
            break;
        case 'o': only = optarg; break;
        case 'n': g_exitAfter = atol(optarg); break;
        case 'c': g_closeAfter = atol(optarg); break;
        case 's': g_stall = true; break;
        case 'r': g_rcvbuf = atoi(optarg); break;
        case 'w': g_delayMs = atoi(optarg); break;
        default:
            fprintf(stderr, "usage: evsink [-d DIR] [-o am|ac] [-n COUNT] [-c CLOSE_AFTER] [-s] [-r RCVBUF] "
                            "[-w DELAY_MS]\n");
            return 2;
        }
    }
    std::vector<std::pair<int, std::string>> listeners;
    for (const char *ch : {"am", "ac"})
        if (only.empty() || only == ch)
            listeners.emplace_back(Listen(std::string(KZAM_EVENT_SOCKET_PREFIX) + ch), ch);
    fprintf(stderr, "ready\n");
    std::vector<struct pollfd> p;
    for (auto &l : listeners)
        p.push_back({l.first, POLLIN, 0});
    for (;;) {
        if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR)
            return 1;
        for (size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            int fd = accept(p[i].fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (g_rcvbuf > 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_rcvbuf, sizeof g_rcvbuf);
            std::thread(Serve, fd, listeners[i].second).detach();
        }
    }
}
