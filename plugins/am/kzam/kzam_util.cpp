// Logging and file replacement helpers of the command server.
#include "kzam_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <wx/log.h>

namespace {

void LogV(bool error, const char *fmt, va_list ap)
{
    char line[1024];
    (void)vsnprintf(line, sizeof line, fmt, ap);
    // The server loop, the dispatcher and the reload run with wx logging off for their
    // thread; their own new lines are still wanted.
    bool was = wxLog::EnableLogging(true);
    if (error)
        wxLogError("%s", line);
    else
        wxLogWarning("%s", line);
    wxLog::EnableLogging(was);
}

} // namespace

void kzam_log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogV(true, fmt, ap);
    va_end(ap);
}

void kzam_log_warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogV(false, fmt, ap);
    va_end(ap);
}

int kzam_replace_file(const std::string &path, const char *data, size_t length)
{
    std::string tmp = path + ".tmp";
    // A leftover (or planted) temporary name is removed, never followed.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        char reason[128];
        kzam_log_error("[KZAM] cannot create %s: %s", tmp.c_str(), strerror_r(errno, reason, sizeof(reason)));
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    int err = done == length ? 0 : (errno ? errno : EIO);
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        char reason[128];
        kzam_log_error("[KZAM] cannot store %s: %s", path.c_str(), strerror_r(err, reason, sizeof(reason)));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
