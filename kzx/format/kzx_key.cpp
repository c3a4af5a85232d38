// The filter tools' fixed paths (KZ_ROOT) and the scrambler key setting.
#include "kzx_format.h"
#include "kzx_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

// Guards both g_key_loaded and g_key, so kzx_key_get and kzx_key_set never see a half-copied key.
std::mutex g_key_mutex;
bool g_key_loaded = false;
uint32_t g_key[9];

} // namespace

// Maps a hexadecimal digit of either case to its value 0 to 15, and anything else to -1; for
// example 'B' gives 11.
extern "C" int kzx_hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

extern "C" int kzx_rooted(const char *abspath, char *out, size_t outsz)
{
    // The prefix is read once per process, as every fixed path of the agent is.
    static const std::string prefix = [] {
        const char *r = getenv("KZ_ROOT"); // NOLINT(concurrency-mt-unsafe): read once, before any thread
        return std::string(r ? r : "");
    }();
    int n = snprintf(out, outsz, "%s%s", prefix.c_str(), abspath);
    // snprintf reports the full untruncated length, so n >= outsz means the joined path was cut
    // off and the call fails.
    return n >= 0 && static_cast<size_t>(n) < outsz ? 0 : -1;
}

// Accepts exactly nine words of exactly eight hex digits, split by runs of spaces, tabs or commas;
// only spaces, tabs and CR may follow before the end or a newline.
extern "C" int kzx_key_parse(const char *text, uint32_t key[9])
{
    const char *p = text;
    for (int w = 0; w < 9; w++) {
        if (w > 0) {
            // After eight digits the next character must be a separator, so a nine-digit word is
            // rejected here.
            if (*p != ' ' && *p != '\t' && *p != ',')
                return -1;
            while (*p == ' ' || *p == '\t' || *p == ',')
                p++;
        }
        uint32_t v = 0;
        for (int d = 0; d < 8; d++) {
            int h = kzx_hexval(p[d]);
            if (h < 0)
                return -1;
            // Most significant digit first: "0000001f" yields 31.
            v = v << 4 | static_cast<uint32_t>(h);
        }
        key[w] = v;
        p += 8;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r')
        p++;
    return *p == 0 || *p == '\n' ? 0 : -1;
}

std::string kzx_key_file()
{
    char path[4096];
    return kzx_rooted(KZX_KEY_FILE, path, sizeof path) == 0 ? std::string(path) : std::string();
}

int kzx_setting_read(const char *name, char *value, size_t valuesz)
{
    char path[4096];
    if (kzx_rooted(KZX_KEY_FILE, path, sizeof path) != 0) {
        (void)fprintf(stderr, "kzx: path of %s too long\n", KZX_KEY_FILE);
        return -1;
    }
    // A setting of secrets: a regular file that only its owner may read or write.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        char reason[128];
        (void)fprintf(stderr, "kzx: cannot open %s: %s\n", path, strerror_r(errno, reason, sizeof reason));
        return -1;
    }
    struct stat st {};
    char buf[4096];
    ssize_t n = -1;
    // Any group or other permission bit rejects the file, and the checks use the same descriptor
    // that is then read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
        (void)fprintf(stderr, "kzx: %s must be a regular file of mode 0600\n", path);
    else
        n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = 0;
    int rc = -1;
    size_t namelen = strlen(name);
    for (char *line = buf; line && *line;) {
        char *eol = strchr(line, '\n');
        if (eol)
            *eol = 0;
        // The character after the name must be '=', so a line "scrambleX=" does not match the name
        // "scramble".
        if (strncmp(line, name, namelen) == 0 && line[namelen] == '=') {
            const char *v = line + namelen + 1;
            size_t len = strlen(v);
            while (len > 0 && (v[len - 1] == '\r' || v[len - 1] == ' ' || v[len - 1] == '\t'))
                len--;
            // A value too long for valuesz leaves rc at -1, and the break stops any later line of
            // the same name from being tried.
            if (len + 1 <= valuesz) {
                memcpy(value, v, len);
                value[len] = 0;
                rc = 0;
            }
            break;
        }
        line = eol ? eol + 1 : nullptr;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (rc != 0)
        (void)fprintf(stderr, "kzx: %s holds no %s= line\n", path, name);
    return rc;
}

extern "C" int kzx_key_get(uint32_t key[9])
{
    std::lock_guard<std::mutex> lock(g_key_mutex);
    // The file is read only until a load succeeds; a failure leaves the flag false, so the next
    // call tries again.
    if (!g_key_loaded) {
        char text[256];
        if (kzx_setting_read("scramble", text, sizeof text) != 0)
            return -1;
        int rc = kzx_key_parse(text, g_key);
        OPENSSL_cleanse(text, sizeof text);
        if (rc != 0) {
            (void)fprintf(stderr, "kzx: the scramble= line of %s must hold nine words of 8 hexadecimal digits\n",
                          kzx_key_file().c_str());
            return -1;
        }
        g_key_loaded = true;
    }
    memcpy(key, g_key, sizeof g_key);
    return 0;
}

extern "C" void kzx_key_set(const uint32_t key[9])
{
    std::lock_guard<std::mutex> lock(g_key_mutex);
    // Replaces any loaded key, and later kzx_key_get calls return it without reading the file.
    memcpy(g_key, key, sizeof g_key);
    g_key_loaded = true;
}
