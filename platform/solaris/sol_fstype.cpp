#include "sol_platform.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Mount {
    std::string point;
    std::string type;
};

// Longest mount points first, so the first match is the answer.
struct Table {
    std::vector<Mount> mounts;
};

std::mutex g_lock;
std::shared_ptr<const Table> g_table;
time_t g_checked = 0;           // monotonic second of the last change check
struct stat g_source_stat = {}; // of a fixture file: size and modification time
int g_proc_fd = -1;             // /proc/self/mounts, polled for changes

std::shared_ptr<const Table> parse_table(void)
{
    auto table = std::make_shared<Table>();
    FILE *f = sol_mnttab_open();
    if (!f)
        return table;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        char *fields[4] = {};
        int n = 0;
        char *save = NULL;
        for (char *tok = strtok_r(line, "\t\n", &save); tok && n < 4; tok = strtok_r(NULL, "\t\n", &save))
            fields[n++] = tok;
        if (n < 3)
            continue;
        char *point = g_strcompress(fields[1]);
        table->mounts.push_back({point, fields[2]});
        g_free(point);
    }
    (void)fclose(f);
    // A later mount on the same point hides the earlier one, as statvfs would see it:
    // reversed, then a stable sort keeps the last line of equal mount points first.
    std::reverse(table->mounts.begin(), table->mounts.end());
    std::stable_sort(table->mounts.begin(), table->mounts.end(),
                     [](const Mount &a, const Mount &b) { return a.point.size() > b.point.size(); });
    return table;
}

bool source_changed(void)
{
    const char *env = getenv("KZ_MNTTAB");
    if (env && *env) {
        struct stat st;
        if (stat(env, &st) != 0)
            return g_table == nullptr;
        bool changed = st.st_size != g_source_stat.st_size || st.st_mtim.tv_sec != g_source_stat.st_mtim.tv_sec ||
                       st.st_mtim.tv_nsec != g_source_stat.st_mtim.tv_nsec || st.st_ino != g_source_stat.st_ino;
        g_source_stat = st;
        return changed;
    }
    // The kernel marks /proc/self/mounts readable with POLLPRI after a mount change.
    if (g_proc_fd < 0) {
        g_proc_fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        return true;
    }
    struct pollfd p = {g_proc_fd, POLLPRI, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) {
        close(g_proc_fd);
        g_proc_fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        return true;
    }
    return false;
}

std::shared_ptr<const Table> current_table(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_table || now.tv_sec != g_checked) {
        g_checked = now.tv_sec;
        if (source_changed() || !g_table)
            g_table = parse_table();
    }
    return g_table;
}

} // namespace

extern "C" int sol_fs_basetype(const char *path, char *buf, size_t len)
{
    if (!path || !buf || !len) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<const Table> table = current_table();
    size_t plen = strlen(path);
    for (const Mount &m : table->mounts) {
        size_t mlen = m.point.size();
        if (mlen > plen || memcmp(path, m.point.data(), mlen) != 0)
            continue;
        if (mlen == plen || path[mlen] == '/' || (mlen == 1 && m.point[0] == '/')) {
            (void)snprintf(buf, len, "%s", m.type.c_str());
            return 0;
        }
    }
    errno = ENOENT; // as statvfs of a path no file system holds
    return -1;
}

extern "C" int64_t sol_thread_cpu_ms(void)
{
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0)
        return -1;
    return (int64_t)ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000 + (int64_t)ru.ru_stime.tv_sec * 1000 +
           ru.ru_stime.tv_usec / 1000;
}
