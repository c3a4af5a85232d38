// kzfc: hands a compiled filter file to the kernel filter driver, or clears the
// driver's configuration. Only the file's header is read; the driver checks the rest.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzdrv.h"
#include "kzx_format.h"

namespace {

// Name used in messages; main replaces it with the last path part of argv[0].
const char *g_prog = "kzfc";
// Device path with any KZ_ROOT prefix, filled by kzx_rooted in main before clear or load opens it.
char g_device[4096];

void usage(FILE *to)
{
    (void)fprintf(to,
                  "%s - Kelzane Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n  -h               print this "
                  "help\n  -c               clear configuration\n  -l               load configuration "
                  "file\n\nExample:\n  %s -l  /var/opt/kz_agent/config.bin\n",
                  g_prog, g_prog, g_prog);
}

// Every failure: the message, the system's error text when errno was set, exit -1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void error(const char *fmt, ...)
{
    // Saved first, since the flushes and prints below may change errno. A zero errno means no
    // system text is added.
    int saved = errno;
    (void)fflush(stdout);
    (void)fflush(stderr);
    (void)fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    (void)vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (saved != 0) {
        char reason[256];
        (void)fprintf(stderr, "\nERROR: %s", strerror_r(saved, reason, sizeof reason));
    }
    (void)fputc('\n', stderr);
    // exit(-1) reaches the shell as status 255.
    exit(-1); // NOLINT(concurrency-mt-unsafe): single-threaded program
}

// Gives back the ioctl's own result unless it is -1; then it gives the errno that call set.
// Because errno is cleared first, a -1 that sets no errno reads as 0.
int request(int fd, unsigned long req, kza_filter_config_arg *arg)
{
    errno = 0;
    int rc = kzdrv_ioctl(fd, req, arg);
    return rc == -1 ? errno : rc;
}

int clear()
{
    int fd = kzdrv_open(g_device, O_RDWR);
    // The message names KZA_DEVICE itself, not the KZ_ROOT-prefixed path in g_device that was
    // opened.
    if (fd < 0)
        error("open %s failed", KZA_DEVICE);
    kza_filter_config_arg arg;
    memset(&arg, 0, sizeof arg);
    int rc = request(fd, KZA_IOCTL_CLR_FILTER_CONFIG, &arg);
    // KZA_NOT_LOADED from the driver is accepted the same as 0, so clearing still reports success.
    if (rc != 0 && rc != KZA_NOT_LOADED)
        error("ioctl KZA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    (void)kzdrv_close(fd);
    printf("success.\n");
    return 0;
}

int load(const char *path)
{
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        error("open %s failed", path);
    struct stat st {};
    if (fstat(file, &st) != 0)
        error("fstat on %s failed", path);
    // Files shorter than kzx_config (4344 bytes) are refused. This keeps the header copy below
    // inside the mapping.
    if (st.st_size <= static_cast<off_t>(sizeof(kzx_config)) - 1)
        error("%s seems too small, %d bytes", path, static_cast<int>(st.st_size));
    // The request carries a 32-bit length: a file it cannot describe is refused.
    if (st.st_size > static_cast<off_t>(UINT32_MAX))
        error("%s seems too large, %lld bytes", path, static_cast<long long>(st.st_size));
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    if (map == MAP_FAILED)
        error("mmap of %s (%d) failed", path, static_cast<int>(st.st_size));
    kzx_header h;
    // The header is copied out of the mapping into a local and read only from there.
    memcpy(&h, map, sizeof h);
    const uint32_t *v = h.version;
    // The result picks the version line printed here and, if the driver refuses, whether that ends
    // in an error or a warning.
    const bool matched = kzx_header_version_ok(&h) != 0;
    if (matched)
        printf("R%u.%u.%u.%u (%d)\n", v[0], v[1], v[2], v[3], static_cast<int>(KZX_REVISION));
    else
        printf("config revision %d (expected %u)\n", static_cast<int>(h.revision), KZX_REVISION);

    // The device is touched only once the file has been mapped and its header shown.
    int fd = kzdrv_open(g_device, O_RDWR);
    if (fd < 0)
        error("open %s failed", KZA_DEVICE);
    kza_filter_config_arg arg;
    memset(&arg, 0, sizeof arg);
    // The driver gets the mapping's address and the whole file length, which the check above keeps
    // within 32 bits.
    arg.addr = reinterpret_cast<uintptr_t>(map);
    arg.length = static_cast<uint32_t>(size);
    int rc = request(fd, KZA_IOCTL_SET_FILTER_CONFIG, &arg);
    // A successful load returns 0 without printing anything beyond the version line.
    if (rc == 0) {
        (void)kzdrv_close(fd);
        close(file);
        return 0;
    }
    // A refusal of a file whose header matches this build is fatal. A refusal of a file with
    // another revision or version only gives the warning below.
    if (matched)
        error("ioctl(KZA_IOCTL_SET_FILTER_CONFIG) returned error %d.\nERROR: driver R%u.%u.%u.%u didn't accept "
              "configuration.\n       The file %s could be corrupt.\n       Please reactivate your KZ Agent.\n",
              rc, KZX_VERSION_MAJOR, KZX_VERSION_MINOR, KZX_VERSION_PATCH, KZX_VERSION_BUILD, path);
    (void)fflush(stdout);
    (void)fprintf(stderr,
                  "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n         It's normal to "
                  "see this when upgrading KZA.  The KZ Agent will\n         start shortly and configure the "
                  "driver.\n",
                  KZX_VERSION_MAJOR, KZX_VERSION_MINOR, KZX_VERSION_PATCH, KZX_VERSION_BUILD, v[0], v[1], v[2], v[3]);
    (void)kzdrv_close(fd);
    // The refusal of a mismatched file still exits with 0.
    close(file);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Only a non-empty argv[0] replaces the default name.
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        g_prog = slash ? slash + 1 : argv[0];
    }
    // Checked before the options, so even -h fails when the prefixed device path does not fit.
    if (kzx_rooted(KZA_DEVICE, g_device, sizeof g_device) != 0) {
        (void)fprintf(stderr, "%s: KZ_ROOT is too long\n", g_prog);
        return 1;
    }
    // Cleared so the usage-type errors below print no stale system error text.
    errno = 0;
    if (argc < 2) {
        usage(stderr);
        return 1;
    }
    const char *opt = argv[1];
    // Accepts exactly one dash and one letter: "-l" passes, while "-lx", "-" and "l" fall back to
    // usage.
    if (opt[0] != '-' || opt[1] == 0 || opt[2] != 0) {
        usage(stderr);
        return 1;
    }
    switch (opt[1]) {
    case 'h': usage(stdout); return 0;
    case 'c': return clear();
    case 'l':
        if (argc < 3)
            error("need to specify a file to load");
        return load(argv[2]);
    // error never returns, so the switch needs no return after it.
    default: error("unknown option %s; try -h", opt);
    }
}
