// Command-socket client: sends a request header and body and prints each response as
// "seq=S result=R len=L" followed by the body bytes.
//   amctl [-s SOCKET] -c CODE [-q SEQ] [-v VM] [-g] [-b TEXT | -f FILE | -x HEX | -i INT]
//         [-l LEN] [-p PIECE] [-n COUNT] [-H MS] [-N] [-o FILE]
//   -s socket path (default "am_cmd_socket", relative paths as given)
//   -b may be given more than once: one request per body, in order, on one connection
//   (a batch costs one client start, which is slow in sanitizer builds)
//   -l announce LEN body bytes whatever is sent; -p send the header in pieces of PIECE
//   bytes; -n send the request COUNT times on one connection; -H hold the connection open
//   MS milliseconds after the last response; -N send and close without reading;
//   -o write response bodies to FILE instead of standard output.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "kzam_proto.h"

namespace {

bool WriteAll(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request: the header (in pieces of PIECE bytes when PIECE > 0) and the body; the
// header announces ANNOUNCE bytes when ANNOUNCE >= 0, else the body's length.
bool SendRequest(int fd, uint32_t seq, uint32_t code, const std::string &vm, bool global, const std::string &body,
                 long announce, long piece)
{
    KzAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.version = 1;
    hdr.seq = seq;
    hdr.code = code;
    memcpy(hdr.vm_id, vm.data(), vm.size() < sizeof hdr.vm_id ? vm.size() : sizeof hdr.vm_id);
    hdr.data_len = static_cast<uint32_t>(announce >= 0 ? announce : static_cast<long>(body.size()));
    hdr.is_global = global ? 1 : 0;
    const char *h = reinterpret_cast<const char *>(&hdr);
    size_t step = piece > 0 ? static_cast<size_t>(piece) : sizeof hdr;
    for (size_t off = 0; off < sizeof hdr; off += step) {
        if (!WriteAll(fd, h + off, off + step > sizeof hdr ? sizeof hdr - off : step))
            return false;
        if (piece > 0)
            usleep(20 * 1000);
    }
    return body.empty() || WriteAll(fd, body.data(), body.size());
}

// Prints one response; 0, or the exit code for a connection that ended early.
int ReadResponse(int fd, FILE *out)
{
    KzAmRspHdr rsp;
    if (!ReadAll(fd, &rsp, sizeof rsp)) {
        fprintf(stderr, "amctl: connection closed without a response\n");
        return 3;
    }
    printf("seq=%u result=%d len=%u\n", rsp.seq, rsp.result, rsp.data_len);
    if (rsp.result == 0 && rsp.data_len > 0) {
        std::string rbody(rsp.data_len, '\0');
        if (!ReadAll(fd, &rbody[0], rbody.size())) {
            fprintf(stderr, "amctl: response body cut short\n");
            return 3;
        }
        fwrite(rbody.data(), 1, rbody.size(), out);
        if (out == stdout)
            fputc('\n', stdout);
    }
    fflush(stdout);
    return 0;
}

int Usage()
{
    fprintf(stderr, "usage: amctl [-s SOCKET] -c CODE [-q SEQ] [-v VM] [-g] [-b TEXT|-f FILE|-x HEX|-i INT] "
                    "[-l LEN] [-p PIECE] [-n COUNT] [-H MS] [-N] [-o FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string sock = KZAM_CMD_SOCKET_NAME, body, vm = QAXD_HOST_VMID;
    std::vector<std::string> moreBodies; // the second and later -b texts
    int textBodies = 0;
    const char *outPath = nullptr;
    long code = -1, seq = 1, announce = -1, piece = 0, count = 1, holdMs = 0;
    bool global = false, noRead = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:c:q:v:gb:f:x:i:l:p:n:H:No:")) != -1) {
        switch (opt) {
        case 's': sock = optarg; break;
        case 'c': code = atol(optarg); break;
        case 'q': seq = atol(optarg); break;
        case 'v': vm = optarg; break;
        case 'g': global = true; break;
        case 'b':
            if (textBodies++ == 0)
                body = optarg;
            else
                moreBodies.emplace_back(optarg);
            break;
        case 'f': {
            FILE *f = fopen(optarg, "rb");
            if (!f) {
                perror(optarg);
                return 1;
            }
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                body.append(buf, n);
            fclose(f);
            break;
        }
        case 'x':
            for (size_t i = 0; optarg[i] && optarg[i + 1]; i += 2) {
                char b[3] = {optarg[i], optarg[i + 1], 0};
                body.push_back(static_cast<char>(strtol(b, nullptr, 16)));
            }
            break;
        case 'i': {
            int v = atoi(optarg);
            body.assign(reinterpret_cast<char *>(&v), sizeof v);
            break;
        }
        case 'l': announce = atol(optarg); break;
        case 'p': piece = atol(optarg); break;
        case 'n': count = atol(optarg); break;
        case 'H': holdMs = atol(optarg); break;
        case 'N': noRead = true; break;
        case 'o': outPath = optarg; break;
        default: return Usage();
        }
    }
    if (code < 0)
        return Usage();

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "amctl: socket path too long\n");
        return 1;
    }
    memcpy(addr.sun_path, sock.data(), sock.size());
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "amctl: connect %s: %s\n", sock.c_str(), strerror(errno));
        return 1;
    }
    FILE *out = outPath ? fopen(outPath, "wb") : stdout;
    if (!out) {
        perror(outPath);
        return 1;
    }
    std::vector<std::string> bodies {body};
    bodies.insert(bodies.end(), moreBodies.begin(), moreBodies.end());
    long sent = 0;
    for (const std::string &text : bodies) {
        for (long n = 0; n < count; ++n, ++sent) {
            if (!SendRequest(fd, static_cast<uint32_t>(seq + sent), static_cast<uint32_t>(code), vm, global, text,
                             announce, piece)) {
                fprintf(stderr, "amctl: send failed: %s\n", strerror(errno));
                return 1;
            }
            if (noRead)
                continue;
            int rc = ReadResponse(fd, out);
            if (rc != 0)
                return rc;
        }
    }
    if (holdMs > 0)
        usleep(static_cast<useconds_t>(holdMs) * 1000);
    close(fd);
    if (out != stdout)
        fclose(out);
    return 0;
}
