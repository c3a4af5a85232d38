// Journal lines of the platform stand-ins: one JSON object per call, appended with a
// single write so lines of concurrent threads and processes never mix.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace standin {

// A JSON string literal of s (quotes and control characters escaped).
inline std::string JsonStr(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            (void)snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Lower-case hexadecimal of n bytes.
inline std::string Hex(const unsigned char *b, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Appends {"t":NS,"tid":TID,<fields>} to the file the environment variable `env` names;
// nothing when it is unset.
inline void Journal(const char *env, const std::string &fields)
{
    const char *path = getenv(env);
    if (!path || !*path)
        return;
    long long t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char head[96];
    (void)snprintf(head, sizeof(head), "{\"t\":%lld,\"tid\":%ld,", t, static_cast<long>(syscall(SYS_gettid)));
    std::string line = head + fields + "}\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

} // namespace standin
