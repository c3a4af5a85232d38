/*
 * Rewrites the Linux mount table as a read stream in the Solaris mnttab layout. The source is the
 * path set by sol_mnttab_set_path, else KZ_MNTTAB, else the default. Each call to sol_mnttab_open
 * reads the source again.
 */
#include "sol_platform.h"

#include <errno.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

std::mutex g_path_lock;
std::string g_path; // empty: environment or default

const char *kDefaultSource = "/proc/self/mounts";

} // namespace

extern "C" void sol_mnttab_set_path(const char *path)
{
    std::lock_guard<std::mutex> lock(g_path_lock);
    g_path = path ? path : "";
}

static std::string mnttab_source(void)
{
    std::string path;
    {
        // The override is copied under the lock so a concurrent sol_mnttab_set_path cannot change
        // the string while it is read.
        std::lock_guard<std::mutex> lock(g_path_lock);
        path = g_path;
    }
    // An override cleared with NULL falls back to the environment, and an empty variable falls
    // back to the default.
    if (path.empty()) {
        const char *env = getenv("KZ_MNTTAB");
        path = env && *env ? env : kDefaultSource;
    }
    return path;
}

extern "C" FILE *sol_mnttab_open(void)
{
    FILE *in = fopen(mnttab_source().c_str(), "re");
    if (!in)
        return NULL;
    char *out_buf = NULL;
    size_t out_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    if (!out) {
        int e = errno;
        (void)fclose(in);
        errno = e;
        return NULL;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        if (line[n - 1] == '\n')
            line[--n] = '\0';
        // Fields are separated by single spaces; the escapes (\040 and friends) keep
        // spaces inside a field out of the way.
        char *fields[6] = {};
        int count = 0;
        char *save = NULL;
        // Only the first six tokens are kept, and freq and passno are dropped: "/dev/sda1 / ext4
        // rw 0 0" becomes "/dev/sda1\t/\text4\trw\t0".
        for (char *tok = strtok_r(line, " \t", &save); tok && count < 6; tok = strtok_r(NULL, " \t", &save))
            fields[count++] = tok;
        if (count < 4) {
            for (int i = 0; i < count; ++i)
                (void)fprintf(out, i ? "\t%s" : "%s", fields[i]);
            (void)fputc('\n', out);
            continue;
        }
        (void)fprintf(out, "%s\t%s\t%s\t%s\t0\n", fields[0], fields[1], fields[2], fields[3]);
    }
    free(line);
    (void)fclose(in);
    if (fclose(out) != 0) {
        free(out_buf);
        return NULL;
    }
    // A read stream that owns its buffer ("w+" with none given: fclose frees it).
    FILE *result = fmemopen(NULL, out_len + 1, "w+");
    if (result && out_len && fwrite(out_buf, 1, out_len, result) != out_len) {
        (void)fclose(result);
        result = NULL;
    }
    free(out_buf);
    if (result)
        rewind(result);
    return result;
}
