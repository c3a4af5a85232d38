// Stand-in of the prevalence utility library: the version comes from a script file, and
// every call is journalled. See README.md.
#include "PluvexUtil.h"
#include "standin_journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char kDefaultVersion[] = "1.2.1035";

// The script: "version TEXT" sets the answer, "fail" makes GetVersion answer false. The
// file is read at every call: the call is rare, and tests change the answer on the fly.
bool scripted_version(std::string &version)
{
    version = kDefaultVersion;
    const char *path = getenv("PLUVEXUTIL_STANDIN_SCRIPT");
    FILE *f = path && *path ? fopen(path, "re") : nullptr;
    if (!f)
        return true;
    bool ok = true;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "#\r\n")] = '\0';
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (strncmp(p, "version", 7) == 0 && (p[7] == ' ' || p[7] == '\t')) {
            p += 8;
            while (*p == ' ' || *p == '\t')
                p++;
            size_t n = strlen(p);
            while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
                n--;
            version.assign(p, n);
            ok = true;
        } else if (strncmp(p, "fail", 4) == 0 && (p[4] == '\0' || p[4] == ' ' || p[4] == '\t')) {
            ok = false;
        }
    }
    (void)fclose(f);
    return ok;
}

} // namespace

PluvexUtil *PluvexUtil::GetInstance()
{
    static PluvexUtil instance;
    return &instance;
}

bool PluvexUtil::GetVersion(std::string &version)
{
    std::string v;
    bool ok = scripted_version(v);
    if (ok)
        version = v;
    standin::Journal("PLUVEXUTIL_STANDIN_JOURNAL",
                     "\"call\":\"GetVersion\",\"ok\":" + std::string(ok ? "true" : "false") +
                         (ok ? ",\"version\":" + standin::JsonStr(v) : std::string()));
    return ok;
}
