// Stand-in of the de-duplication cache: one small index per folder, scripted answers and
// a journal of calls. See README.md.
#include "vorncache.h"
#include "standin_journal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The index and its lock file live inside each queried folder, so every folder keeps its own
// record and its own lock.
const char kIndexName[] = ".vorncache.idx";
const char kLockName[] = ".vorncache.lock";

// This is atomic so that vorncache_set_clock can swap the clock while another thread is querying;
// nullptr means time(nullptr) is used.
std::atomic<time_t (*)(void)> g_clock {nullptr};
std::mutex g_mutex; // one query at a time in this process; flock orders processes

// With no script file, forced stays false and the offset stays 0, so queries go to the real index.
struct Script {
    bool forced = false;
    uint32_t rc = 0;
    long clock_offset = 0;
};

// "rc CODE" answers CODE to every query and leaves the index alone; "clock_offset S" moves
// the clock by S seconds (for tests of a running daemon). Read at every call.
Script read_script()
{
    Script s;
    const char *path = getenv("VORNCACHE_STANDIN_SCRIPT");
    FILE *f = path && *path ? fopen(path, "re") : nullptr;
    if (!f)
        return s;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        // Each line is cut at its first '#', CR or LF, so comments and line ends never reach
        // sscanf; a line without both a key and a value is skipped.
        line[strcspn(line, "#\r\n")] = '\0';
        char key[32];
        char value[64];
        if (sscanf(line, "%31s %63s", key, value) != 2)
            continue;
        if (strcmp(key, "rc") == 0) {
            s.forced = true;
            // Base 0 accepts hex such as "0xE0000001" as well as decimal, and a later rc line
            // overrides an earlier one.
            s.rc = static_cast<uint32_t>(strtoul(value, nullptr, 0));
        } else if (strcmp(key, "clock_offset") == 0) {
            s.clock_offset = strtol(value, nullptr, 0);
        }
    }
    (void)fclose(f);
    return s;
}

bool name_ok(const std::string &n)
{
    // Because a leading dot and ".." are refused, a name can never be "." or "..", nor start with
    // a dot like the index and lock files.
    if (n.empty() || n.size() > 63 || n[0] == '.' || n.find("..") != std::string::npos)
        return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

struct Entry {
    std::string file, path, name;
    long long time;
};

std::string join(const std::string &dir, const char *leaf)
{
    // Both "/q/" and "/q" give "/q/.vorncache.idx".
    return !dir.empty() && dir.back() == '/' ? dir + leaf : dir + "/" + leaf;
}

// Lines "FILEHEX PATHHEX TIME NAME"; malformed lines are dropped.
bool read_index(const std::string &path, std::vector<Entry> &out)
{
    // A missing index counts as empty and returns true, so the first query in a folder is a miss;
    // any other open failure, such as a symlink refused by O_NOFOLLOW, becomes an I/O error.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return false;
    }
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        char file[48], p[48], name[80];
        long long t;
        if (sscanf(line, "%47s %47s %lld %79s", file, p, &t, name) != 4)
            continue;
        Entry e {file, p, name, t};
        // Entries whose digests are not 40 characters or whose name fails name_ok are dropped
        // here, so the next write_index leaves them out.
        if (e.file.size() == 40 && e.path.size() == 40 && name_ok(e.name))
            out.push_back(e);
    }
    (void)fclose(f);
    return true;
}

bool write_index(const std::string &path, const std::vector<Entry> &entries)
{
    std::string text;
    for (const Entry &e : entries)
        text += e.file + " " + e.path + " " + std::to_string(e.time) + " " + e.name + "\n";
    // The text is written to ".new" and then renamed over the index, so a reader sees either the
    // old index or the whole new one; on failure the temporary file is removed and the old index
    // stays.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // ok keeps a failed write even if close succeeds, and a failed close also fails the write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

uint32_t query(const std::string &dir, const std::string &file, const std::string &path, uint64_t ttl, time_t now,
               std::string &name)
{
    int lock = open(join(dir, kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return VORN_CACHE_ERR_IO;
    // The exclusive lock covers the read, the decision and the write, so two processes cannot both
    // miss on one object and both append it.
    flock(lock, LOCK_EX);
    std::string index = join(dir, kIndexName);
    std::vector<Entry> entries;
    uint32_t rc = VORN_CACHE_ERR_IO;
    if (read_index(index, entries)) {
        Entry *found = nullptr;
        // If the object appears more than once, the last matching entry wins.
        for (Entry &e : entries)
            if (e.file == file && e.path == path)
                found = &e;
        // For example, with an entry kept at 1000 and a ttl of 600, a query at 1599 hits (599 <
        // 600), while one at 1600 expires and resets the time to 1600; a ttl of 0 never hits.
        if (found && now - found->time < static_cast<long long>(ttl)) {
            rc = VORN_CACHE_HIT;
        } else {
            if (found) {
                found->time = now;
                name = found->name;
                rc = VORN_CACHE_TTL_EXPIRED;
            } else {
                // The name follows from the digests, so a re-kept object keeps its name.
                name = file.substr(0, 32) + "-" + path.substr(0, 8);
                entries.push_back(Entry {file, path, name, now});
                rc = VORN_CACHE_MISS;
            }
            // A failed write turns a miss or an expiry into ERR_IO, so the caller's buffer is left
            // untouched even though a name was chosen.
            if (!write_index(index, entries))
                rc = VORN_CACHE_ERR_IO;
        }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return rc;
}

} // namespace

extern "C" uint32_t query_copy_file(const char *directory, const unsigned char *file_sha1,
                                    const unsigned char *path_sha1, int64_t detection_level, const char *detection_name,
                                    uint64_t ttl_seconds, uint64_t *name_len, char *name)
{
    Script script = read_script();
    uint32_t rc;
    std::string copy;
    // The digests are hexed before the arguments are checked, so the journal records them even for
    // a parameter error.
    std::string file = file_sha1 ? standin::Hex(file_sha1, 20) : "";
    std::string path = path_sha1 ? standin::Hex(path_sha1, 20) : "";
    // The 64-byte minimum leaves room for a 63-character name plus the terminating zero that the
    // memset below supplies.
    if (!directory || !*directory || !file_sha1 || !path_sha1 || !name_len || !name || *name_len < 64) {
        rc = VORN_CACHE_ERR_PARAM;
    } else {
        time_t (*clock)(void) = g_clock.load();
        time_t now = (clock ? clock() : time(nullptr)) + script.clock_offset;
        if (script.forced) {
            rc = script.rc;
            // A forced answer derives the name the same way but neither reads nor writes the
            // index.
            copy = file.substr(0, 32) + "-" + path.substr(0, 8);
        } else {
            std::lock_guard<std::mutex> lock(g_mutex);
            rc = query(directory, file, path, ttl_seconds, now, copy);
        }
        if (rc == VORN_CACHE_TTL_EXPIRED || rc == VORN_CACHE_MISS) {
            // The whole buffer is zeroed first so the name ends with a zero byte; *name_len then
            // reports the length without that zero.
            memset(name, 0, *name_len);
            memcpy(name, copy.c_str(), copy.size());
            *name_len = copy.size();
        }
    }
    char code[16];
    (void)snprintf(code, sizeof(code), "0x%08X", rc);
    // Every call is journaled, including parameter errors; copy holds the derived name on any
    // forced answer and is empty on a hit.
    standin::Journal("VORNCACHE_STANDIN_JOURNAL",
                     "\"call\":\"query_copy_file\",\"dir\":" + standin::JsonStr(directory ? directory : "") +
                         ",\"file_sha1\":" + standin::JsonStr(file) + ",\"path_sha1\":" + standin::JsonStr(path) +
                         ",\"level\":" + std::to_string(detection_level) +
                         ",\"name\":" + standin::JsonStr(detection_name ? detection_name : "") +
                         ",\"ttl\":" + std::to_string(ttl_seconds) + ",\"rc\":" + standin::JsonStr(code) +
                         ",\"copy\":" + standin::JsonStr(copy));
    return rc;
}

extern "C" void vorncache_set_clock(time_t (*now)(void)) { g_clock.store(now); }
