// The filter driver's device seam: real calls on a character device, the stand-in
// device on a regular file (README.md).
#include "kzdrv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzx_format.h"
#include "standin_journal.h"

namespace {

// Guards g_fake only; device calls and journaling run outside it.
std::mutex g_mutex;
std::set<int> g_fake; // descriptors of stand-in devices

// A scripted result: set means a directive matched, and rc and err become the call's return value
// and errno.
struct Forced {
    bool set = false;
    int rc = 0;
    int err = 0;
};

// The script's directive for a call ("open", "set", "clear"), read at every call.
Forced scripted(const char *call)
{
    // Each matching line overwrites f, so the last line for a call wins. "fail set 5" forces rc -1
    // with errno 5; "rc clear -10017" forces rc -10017 with errno 0, and a fourth number would
    // become errno. Other lines are ignored.
    Forced f;
    const char *path = getenv("KZDRV_STANDIN_SCRIPT"); // NOLINT(concurrency-mt-unsafe): no setenv while calls run
    if (!path || !*path)
        return f;
    FILE *fp = fopen(path, "re");
    // A missing or unreadable script means no directive.
    if (!fp)
        return f;
    char line[256];
    while (fgets(line, sizeof line, fp)) {
        char verb[16], what[16];
        int a = 0, b = 0;
        int n = sscanf(line, "%15s %15s %d %d", verb, what, &a, &b);
        if (n >= 3 && strcmp(verb, "fail") == 0 && strcmp(what, call) == 0) {
            f.set = true;
            f.rc = -1;
            f.err = a;
        } else if (n >= 3 && strcmp(verb, "rc") == 0 && strcmp(what, call) == 0) {
            f.set = true;
            f.rc = a;
            f.err = n >= 4 ? b : 0;
        }
    }
    (void)fclose(fp);
    return f;
}

bool is_fake(int fd)
{
    // Takes the lock so it sees descriptors inserted by opens on other threads.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fake.count(fd) != 0;
}

void journal(const std::string &fields) { standin::Journal("KZDRV_STANDIN_JOURNAL", fields); }

std::string request_name(unsigned long request)
{
    // The two known requests go to the journal as quoted names, any other request as its number.
    if (request == KZA_IOCTL_SET_FILTER_CONFIG)
        return "\"set\"";
    if (request == KZA_IOCTL_CLR_FILTER_CONFIG)
        return "\"clear\"";
    return std::to_string(request);
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    // Writes from offset 0 with pwrite, retrying after EINTR and after short writes; a zero-byte
    // write counts as failure, so the loop cannot spin.
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Set-configuration on the stand-in: the argument, then the reader on an aligned copy,
// then the image as handed becomes the device's content.
int fake_set(int fd, const kza_filter_config_arg *arg, int *reader)
{
    // Both reserved fields must be zero and address and length nonzero; failing here returns
    // before the reader runs, so *reader keeps the caller's value.
    if (!arg || arg->reserved0 != 0 || arg->reserved1 != 0 || arg->addr == 0 || arg->length == 0) {
        errno = EINVAL;
        return -1;
    }
    // The argument carries the caller's address as a number, as the driver gets it.
    const auto *image =
        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(arg->addr)); // NOLINT(performance-no-int-to-ptr)
    size_t len = arg->length;
    // The reader unscrambles its own aligned copy; the bytes written come from the caller's
    // image, whose mapping lasts the call.
    auto *work = static_cast<uint8_t *>(aligned_alloc(8, (len + 7) & ~static_cast<size_t>(7)));
    if (!work) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(work, image, len);
    *reader = kzx_read_filters(len, work);
    free(work);
    // A rejected image returns before ftruncate, so the content loaded earlier stays.
    if (*reader != 0) {
        errno = EINVAL;
        return -1;
    }
    // The old content is replaced only after the reader accepts the image, and fsync runs before
    // success is returned.
    if (ftruncate(fd, 0) != 0 || !write_all(fd, image, len) || fsync(fd) != 0)
        return -1; // errno from the failed call
    return 0;
}

int fake_clear(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return -1;
    // An empty file means nothing is loaded; KZA_NOT_LOADED comes back as the return value, with
    // errno 0.
    if (st.st_size == 0)
        return KZA_NOT_LOADED;
    return ftruncate(fd, 0) == 0 ? 0 : -1;
}

} // namespace

extern "C" int kzdrv_open(const char *path, int flags)
{
    Forced f = scripted("open");
    if (f.set) {
        journal("\"call\":\"open\",\"path\":" + standin::JsonStr(path) +
                ",\"rc\":-1,\"errno\":" + std::to_string(f.err));
        errno = f.err;
        return -1;
    }
    struct stat st {};
    int fd;
    bool fake = false;
    // A regular file is opened read-write whatever the caller's flags, without following a symlink
    // at the last step, and checked again with fstat; if a non-regular file took the path after
    // stat, the call fails with ENODEV.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat fst {};
        if (fd >= 0 && (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode))) {
            close(fd);
            fd = -1;
            errno = ENODEV;
        }
        fake = fd >= 0;
    } else {
        // Any other path, including a missing one, is opened with the caller's flags.
        fd = open(path, flags | O_CLOEXEC); // NOLINT(bugprone-*): the caller's flags, as open(2)
    }
    // errno is captured before journaling and restored just before returning, because the
    // journal's own calls may change it.
    int err = fd < 0 ? errno : 0;
    if (fake) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_fake.insert(fd);
    }
    journal("\"call\":\"open\",\"path\":" + standin::JsonStr(path) + ",\"standin\":" + (fake ? "true" : "false") +
            ",\"rc\":" + std::to_string(fd) + ",\"errno\":" + std::to_string(err));
    errno = err;
    return fd;
}

extern "C" int kzdrv_ioctl(int fd, unsigned long request, void *arg)
{
    const auto *a = static_cast<const kza_filter_config_arg *>(arg);
    std::string length = a ? std::to_string(a->length) : "null";
    const char *call = request == KZA_IOCTL_SET_FILTER_CONFIG   ? "set"
                       : request == KZA_IOCTL_CLR_FILTER_CONFIG ? "clear"
                                                                : "other";
    // Requests other than set and clear look up directives under "other".
    Forced f = scripted(call);
    int rc;
    int reader = 1; // 1: the reader did not run
    int err = 0;
    if (f.set) {
        rc = f.rc;
        err = f.err;
    } else if (!is_fake(fd)) {
        errno = 0;
        rc = ioctl(fd, request, arg);
        err = rc == -1 ? errno : 0;
    } else if (request == KZA_IOCTL_SET_FILTER_CONFIG) {
        errno = 0;
        rc = fake_set(fd, a, &reader);
        err = rc == -1 ? errno : 0;
    } else if (request == KZA_IOCTL_CLR_FILTER_CONFIG) {
        errno = 0;
        rc = fake_clear(fd);
        err = rc == -1 ? errno : 0;
    } else {
        rc = -1;
        err = ENOTTY;
    }
    std::string fields = "\"call\":\"ioctl\",\"fd\":" + std::to_string(fd) + ",\"request\":" + request_name(request) +
                         ",\"length\":" + length;
    // The reader's result is journaled only when fake_set ran it.
    if (reader != 1)
        fields += ",\"reader\":" + std::to_string(reader);
    fields += ",\"rc\":" + std::to_string(rc) + ",\"errno\":" + std::to_string(err);
    journal(fields);
    errno = err;
    return rc;
}

extern "C" int kzdrv_close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_fake.erase(fd);
    }
    int rc = close(fd);
    int err = rc == 0 ? 0 : errno;
    journal("\"call\":\"close\",\"fd\":" + std::to_string(fd) + ",\"rc\":" + std::to_string(rc));
    errno = err;
    return rc;
}
