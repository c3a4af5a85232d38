// Stand-in controls: NOVK_STANDIN_SCRIPT (forced results, delays, version) and
// NOVK_STANDIN_JOURNAL (one JSON line per call). Both environment variables are read
// once; without them every check is a test of a static flag.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "novk_internal.h"

namespace novk {

namespace {

// Parsed contents of the script file. Return codes and delays are keyed by exact call name, and
// the four version words are what ScriptVersion returns when no "version" line overrides them.
struct Script {
    std::map<std::string, int> rc;
    std::map<std::string, long> delay_ms;
    uint32_t version[4] = {10, 500, 0, 1000};
};

// Process-wide state, built once from the environment. An empty script_path turns off every forced
// result and delay, and a journal_fd of -1 means nothing is journalled.
struct Controls {
    std::string script_path;
    int journal_fd = -1;
    std::string root;
    std::mutex mutex;
    // Starts as an empty Script, so callers get a non-null pointer even before the first read.
    // Handing out shared_ptr<const Script> lets a caller keep its snapshot while a reload swaps in
    // a new one.
    std::shared_ptr<const Script> script = std::make_shared<Script>();
    struct timespec mtime = {};
    off_t size = -1;
    // Starts far in the past so the first Current() call always gets through the 100 ms gate and
    // stats the file.
    long checked_ms = -1000000;

    Controls()
    {
        if (const char *s = getenv("NOVK_STANDIN_SCRIPT"))
            script_path = s;
        // An empty value leaves the journal off. A failed open also leaves -1, so JournalOn then
        // reports false.
        if (const char *j = getenv("NOVK_STANDIN_JOURNAL"); j && *j)
            journal_fd = open(j, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (const char *r = getenv("KZ_ROOT"))
            root = r;
        // Trailing slashes are dropped so Rooted joins root "/r/" and "/etc" as "/r/etc", not
        // "/r//etc".
        while (!root.empty() && root.back() == '/')
            root.pop_back();
    }

    // The script, re-read when its file changed (looked at no more than every 100 ms).
    std::shared_ptr<const Script> Current()
    {
        struct timespec now;
        // A monotonic clock is not moved by wall-clock changes, and the coarse variant is enough
        // for a 100 ms gate.
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        long now_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
        // The gate test, the stat and the reload all run under the lock, so only one thread parses
        // at a time.
        std::lock_guard<std::mutex> lock(mutex);
        if (now_ms - checked_ms < 100)
            return script;
        checked_ms = now_ms;
        struct stat st;
        // The file is gone. Defaults replace the script only if a file had been loaded (size !=
        // -1), so repeated misses allocate nothing.
        if (stat(script_path.c_str(), &st) != 0) {
            if (size != -1)
                script = std::make_shared<Script>();
            size = -1;
            return script;
        }
        // Only size and nanosecond mtime are compared; when both match, the current snapshot is
        // kept without reopening.
        if (st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec)
            return script;
        size = st.st_size;
        mtime = st.st_mtim;
        // Parsing goes into a fresh Script so no half-read state is visible. Unknown verbs and
        // lines with missing or non-numeric operands are skipped, and a later line for the same
        // call overwrites an earlier one. For example, "rc open -5 # x" gives rc["open"] = -5.
        auto next = std::make_shared<Script>();
        std::ifstream in(script_path);
        std::string line;
        while (std::getline(in, line)) {
            if (auto hash = line.find('#'); hash != std::string::npos)
                line.erase(hash);
            std::istringstream words(line);
            std::string verb, call;
            words >> verb;
            if (verb == "rc") {
                long code;
                if (words >> call >> code)
                    next->rc[call] = static_cast<int>(code);
            } else if (verb == "delay") {
                long ms;
                if (words >> call >> ms)
                    next->delay_ms[call] = ms;
            } else if (verb == "version") {
                uint32_t v[4];
                // The version is applied only when all four numbers parse; a line with three
                // leaves the defaults.
                if (words >> v[0] >> v[1] >> v[2] >> v[3])
                    std::copy(v, v + 4, next->version);
            }
        }
        script = next;
        return script;
    }
};

Controls &controls()
{
    static Controls c;
    return c;
}

} // namespace

// Without a script path, returns false without touching the file. Otherwise it sleeps any scripted
// delay even when no rc is forced, then reports the forced rc, if one exists.
bool Forced(const char *call, int *rc)
{
    Controls &c = controls();
    if (c.script_path.empty())
        return false;
    auto script = c.Current();
    if (auto d = script->delay_ms.find(call); d != script->delay_ms.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
    auto it = script->rc.find(call);
    if (it == script->rc.end())
        return false;
    *rc = it->second;
    return true;
}

bool ScriptVersion(uint32_t version[4])
{
    Controls &c = controls();
    static const Script defaults;
    // Always returns true. With no script path it copies the defaults of a static Script and never
    // stats the file.
    std::shared_ptr<const Script> script = c.script_path.empty() ? nullptr : c.Current();
    const uint32_t *v = script ? script->version : defaults.version;
    std::copy(v, v + 4, version);
    return true;
}

bool JournalOn() { return controls().journal_fd >= 0; }

std::string JsonStr(const char *key, const char *value)
{
    std::string out = ",\"";
    out += key;
    out += "\":";
    if (!value)
        return out + "null";
    out += '"';
    for (const char *p = value; *p; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += *p;
        } else if (ch < 0x20) {
            char esc[8];
            (void)snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += *p;
        }
    }
    return out + '"';
}

std::string JsonNum(const char *key, long value) { return std::string(",\"") + key + "\":" + std::to_string(value); }

void Journal(const char *call, const std::string &args, int rc)
{
    int fd = controls().journal_fd;
    if (fd < 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    (void)snprintf(stamp, sizeof stamp, "%ld.%03ld", static_cast<long>(now.tv_sec), now.tv_nsec / 1000000);
    // args must already be comma-led fields such as JsonStr/JsonNum output, giving
    // {"t":..,"tid":..,"call":..<args>,"rc":N}.
    std::string line = std::string("{\"t\":") + stamp + JsonNum("tid", static_cast<long>(syscall(SYS_gettid))) +
                       JsonStr("call", call) + args + JsonNum("rc", rc) + "}\n";
    // One write per line: O_APPEND keeps lines of parallel scans whole.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
}

// Only absolute paths get the KZ_ROOT prefix; relative or empty paths, and any path when root is
// unset, pass through. Root "/srv/r" with "/etc/a" gives "/srv/r/etc/a".
std::string Rooted(const std::string &path)
{
    const std::string &root = controls().root;
    return root.empty() || path.empty() || path[0] != '/' ? path : root + path;
}

} // namespace novk
