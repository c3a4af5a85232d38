// Memory figures of the process from /proc/self/status in place of a "ps" pipeline: one
// read of a small file, no process started.
#include "sol_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_path_mutex;
std::string g_path; // empty: /proc/self/status

// The number after "key" at the start of a line of text, in kB; false when absent.
bool FindKb(const char *text, const char *key, int64_t *out)
{
    size_t klen = strlen(key);
    for (const char *line = text; line && *line;) {
        if (strncmp(line, key, klen) == 0) {
            char *end = nullptr;
            errno = 0;
            long long v = strtoll(line + klen, &end, 10);
            if (end == line + klen || errno != 0 || v < 0)
                return false;
            *out = v;
            return true;
        }
        line = strchr(line, '\n');
        if (line)
            ++line;
    }
    return false;
}

} // namespace

extern "C" void sol_proc_status_set_path(const char *path)
{
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path ? path : "";
}

extern "C" int sol_proc_mem_kb(int64_t *vsz_kb, int64_t *rss_kb)
{
    *vsz_kb = 0;
    *rss_kb = 0;
    int fd;
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        fd = open(g_path.empty() ? "/proc/self/status" : g_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    char buf[8192];
    size_t used = 0;
    while (used < sizeof(buf) - 1) {
        ssize_t n = read(fd, buf + used, sizeof(buf) - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += (size_t)n;
    }
    int saved = errno;
    close(fd);
    buf[used] = '\0';
    int64_t vsz = 0, rss = 0;
    if (!FindKb(buf, "VmSize:", &vsz) || !FindKb(buf, "VmRSS:", &rss)) {
        errno = used ? EINVAL : (saved ? saved : EIO);
        return -1;
    }
    *vsz_kb = vsz;
    *rss_kb = rss;
    return 0;
}
