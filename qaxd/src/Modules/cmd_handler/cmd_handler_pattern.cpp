// Pattern links: scan control finds its pattern files in the working folder, while the
// agent installs them into "../patterns"; one symbolic link per pattern entry joins them.
#include "cmd_handler.h"
#include "qaxd_log.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPatternDir[] = "../patterns";
const size_t kPathMax = 128; // link names and targets hold at most 127 characters

bool Skip(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Deletes the working folder's links into the pattern folder; other entries stay.
void RemovePatternLinks()
{
    DIR *dir = opendir(".");
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        if (Skip(e->d_name))
            continue;
        char path[kPathMax];
        if (snprintf(path, sizeof(path), "./%s", e->d_name) >= static_cast<int>(sizeof(path)))
            continue; // longer than any link this code makes
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        char target[kPathMax];
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n < 0)
            continue;
        target[n] = '\0';
        if (strncmp(target, kPatternDir, sizeof(kPatternDir) - 1) == 0) {
            QAXD_LOG_DEBUG("remove existing symbolic link=%s", path);
            unlink(path);
        }
    }
    closedir(dir);
}

// Rebuilds come from the command thread, policy pushes and update requests at once; one
// rebuild's removal must not run into another's creation, or links go missing.
pthread_mutex_t g_rebuild_mutex = PTHREAD_MUTEX_INITIALIZER;

int RebuildPatternLinks()
{
    RemovePatternLinks();
    DIR *dir = opendir(kPatternDir);
    if (!dir)
        return 0;
    int rc = 0;
    while (struct dirent *e = readdir(dir)) {
        if (Skip(e->d_name))
            continue;
        char oldpath[kPathMax], newpath[kPathMax];
        if (snprintf(oldpath, sizeof(oldpath), "%s/%s", kPatternDir, e->d_name) >= static_cast<int>(sizeof(oldpath)) ||
            snprintf(newpath, sizeof(newpath), "./%s", e->d_name) >= static_cast<int>(sizeof(newpath))) {
            // A cut name would link the wrong file, or a file of another name.
            QAXD_LOG_ERR("pattern entry %s skipped: its link name or target exceeds %zu characters", e->d_name,
                         kPathMax - 1);
            continue;
        }
        rc = symlink(oldpath, newpath);
        if (rc == 0) {
            QAXD_LOG_DEBUG("oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
            continue;
        }
        int err = errno;
        QAXD_LOG_ERR("%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", qaxd_strerror(err), err, oldpath,
                     newpath, rc);
        break;
    }
    closedir(dir);
    return rc;
}

} // namespace

int build_pattern_softlinks()
{
    pthread_mutex_lock(&g_rebuild_mutex);
    int rc = RebuildPatternLinks();
    pthread_mutex_unlock(&g_rebuild_mutex);
    return rc;
}
