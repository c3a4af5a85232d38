// Stand-in of the cloud-query handler: scripted answers, a journal of calls, simulated
// latency and downloads. See README.md for the script and journal formats.
#include "tuvo_handler.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- texts

std::string to_utf8(const wchar_t *w, size_t max)
{
    // Encodes each wide character as UTF-8 by its code point range, stopping at the first zero or
    // after max characters, so a buffer with no terminator still ends at max. Example: 0xE9 is
    // below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3f) = 0xA9.
    std::string out;
    for (size_t i = 0; i < max && w[i]; i++) {
        // Going through uint32_t makes a negative wchar_t a very large value, which falls through
        // to the '?' branch.
        uint32_t c = static_cast<uint32_t>(w[i]); // NOLINT(bugprone-signed-char-misuse): w is wide, not a char
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x110000) {
            // Four-byte form for 0x10000 up to 0x10FFFF; for example 0x1F600 gives F0 9F 98 80.
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            // Values at or above 0x110000 lie outside Unicode and are written as a single '?'.
            out += '?';
        }
    }
    return out;
}

size_t wlen(const wchar_t *w, size_t max)
{
    // Counts characters up to the first zero, but never past max, so a full buffer with no
    // terminator gives max.
    size_t n = 0;
    while (n < max && w[n])
        n++;
    return n;
}

std::string json_str(const std::string &s)
{
    // Builds a quoted JSON string literal. Each byte is read as unsigned char, so UTF-8 bytes of
    // 0x80 and above pass through unchanged instead of being taken for control characters.
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                (void)snprintf(b, sizeof(b), "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------- journal

// Appends one JSON line: {"t":..,"tid":..,"call":NAME<fields>}. One write per line, so
// lines of concurrent threads never mix.
void journal(const char *call, const std::string &fields)
{
    // The variable is read on every call, so journaling can be switched on or off while the
    // program runs; unset or empty means no journal at all.
    const char *path = getenv("TUVO_STANDIN_JOURNAL");
    if (!path || !*path)
        return;
    // Wall-clock nanoseconds since the epoch, so lines from several processes can be ordered
    // against each other.
    long long t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char head[128];
    (void)snprintf(head, sizeof(head), "{\"t\":%lld,\"tid\":%ld,\"call\":", t, static_cast<long>(syscall(SYS_gettid)));
    // Every field fragment starts with its own comma, as built by num and str, so they can be
    // appended straight after the call name.
    std::string line = head + json_str(call) + fields + "}\n";
    // The file is opened and closed for each line, so a deleted journal is recreated on the next
    // call; a new file gets mode 0600.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A failed or short write only loses the line; it never changes the result of the call being
    // journaled.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// Builds one field fragment: num("rc", 0) gives ,"rc":0.
std::string num(const char *key, long long v) { return std::string(",\"") + key + "\":" + std::to_string(v); }

// Same as num, but the value is an escaped JSON string.
std::string str(const char *key, const std::string &v) { return std::string(",\"") + key + "\":" + json_str(v); }

// ---------------------------------------------------------------- script

struct ServerRule {
    // OK answers at once, FAIL answers with code and detail, and SLOW waits ms before succeeding
    // or timing out, as decided in contact.
    enum Kind { OK, FAIL, SLOW } kind = OK;
    long code = 0;   // FAIL
    long detail = 0; // FAIL
    long ms = 0;     // SLOW
};

// Parsed script. The defaults here apply when there is no script or a key is missing: pattern
// version 100 locally and on the server, a size of 3 MiB, and an instant download that succeeds.
struct Script {
    std::map<std::string, ServerRule> servers;
    ServerRule any;
    // Keys are the exported function names, because callers pass __func__.
    std::map<std::string, long> rc; // forced result per call name
    long bloom_version = 100;
    long server_version = 100;
    // 3.0 * 1048576 = 3145728 bytes.
    double server_size = 3.0 * 1048576;
    long download_ms = 0;
    long download_result = 0;
    bool query_event = false;
    long query_event_type = 0;
    long query_event_param = 0;

    // Returns true only when the script names this call; otherwise value is left untouched.
    bool forced(const char *call, long &value) const
    {
        auto it = rc.find(call);
        if (it == rc.end())
            return false;
        value = it->second;
        return true;
    }
    // Matches the URL exactly; any other URL gets the "*" rule, which stays OK unless the script
    // sets it.
    const ServerRule &server(const std::string &url) const
    {
        auto it = servers.find(url);
        return it == servers.end() ? any : it->second;
    }
};

// Base 0 follows C rules: "0x20000004" is hex and "010" is octal 8. Text that is not a number
// gives 0.
long parse_num(const std::string &s) { return strtol(s.c_str(), nullptr, 0); }

// Reads the script line by line. Text after '#' is dropped, the rest is split into
// whitespace-separated words, unknown keys and lines with too few words are skipped, and a later
// line overrides an earlier one for the same key.
std::shared_ptr<const Script> parse_script(const std::string &text)
{
    auto s = std::make_shared<Script>();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a trailing newline is still taken, and pos jumps to the end so the
        // loop stops.
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> w;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
                i++;
            size_t start = i;
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                i++;
            if (i > start)
                w.push_back(line.substr(start, i - start));
        }
        if (w.empty())
            continue;
        const std::string &key = w[0];
        // Form: server URL fail [code [detail]], or server URL slow [ms]. Any other third word
        // leaves the rule OK, which lets a later line put a URL back to normal.
        if (key == "server" && w.size() >= 3) {
            ServerRule r;
            if (w[2] == "fail") {
                r.kind = ServerRule::FAIL;
                // A bare "fail" means a connection failure: TUVO_ERR_CONNECT with detail
                // TUVO_DETAIL_CONNECT (7).
                r.code = w.size() > 3 ? parse_num(w[3]) : TUVO_ERR_CONNECT;
                r.detail = w.size() > 4 ? parse_num(w[4]) : TUVO_DETAIL_CONNECT;
            } else if (w[2] == "slow") {
                r.kind = ServerRule::SLOW;
                r.ms = w.size() > 3 ? parse_num(w[3]) : 0;
            }
            // "*" sets the fallback rule for every URL that has no line of its own.
            if (w[1] == "*")
                s->any = r;
            else
                s->servers[w[1]] = r;
        } else if (key == "rc" && w.size() >= 3) {
            s->rc[w[1]] = parse_num(w[2]);
        } else if (key == "bloom_version" && w.size() >= 2) {
            s->bloom_version = parse_num(w[1]);
        } else if (key == "server_version" && w.size() >= 2) {
            s->server_version = parse_num(w[1]);
        } else if (key == "server_size" && w.size() >= 2) {
            // strtod, so the size may have a fraction or an exponent, such as 2.5e6.
            s->server_size = strtod(w[1].c_str(), nullptr);
        } else if (key == "download_ms" && w.size() >= 2) {
            s->download_ms = parse_num(w[1]);
        } else if (key == "download_result" && w.size() >= 2) {
            s->download_result = parse_num(w[1]);
        } else if (key == "query_event" && w.size() >= 2) {
            // Once set, the flag stays on for this script. Only a script without a query_event
            // line turns it off again.
            s->query_event = true;
            s->query_event_type = parse_num(w[1]);
            s->query_event_param = w.size() > 2 ? parse_num(w[2]) : 0;
        }
    }
    return s;
}

std::mutex g_script_mutex;
// Points to const, so a thread that already holds a script keeps it alive and unchanged while a
// reload swaps in a new one.
std::shared_ptr<const Script> g_script = std::make_shared<Script>();
// stat of the file the current script came from; compared on every call to notice a change.
struct stat g_script_stat;
// True while g_script came from a file, so that losing the file resets to the defaults only once.
bool g_script_loaded = false;

// The current script: re-read whenever the file named by TUVO_STANDIN_SCRIPT changes.
std::shared_ptr<const Script> script()
{
    // The whole check-and-reload runs under this mutex, so only one thread parses a changed file.
    std::lock_guard<std::mutex> lock(g_script_mutex);
    const char *path = getenv("TUVO_STANDIN_SCRIPT");
    struct stat st;
    // With no path set, or a file that cannot be stat'ed (for example removed), calls fall back to
    // the default script.
    if (!path || !*path || stat(path, &st) != 0) {
        if (g_script_loaded) {
            g_script = std::make_shared<Script>();
            g_script_loaded = false;
        }
        return g_script;
    }
    // The file counts as changed when its inode, size or modification time (to the nanosecond)
    // differs, for example when it is replaced by a rename.
    if (g_script_loaded && st.st_ino == g_script_stat.st_ino && st.st_size == g_script_stat.st_size &&
        st.st_mtim.tv_sec == g_script_stat.st_mtim.tv_sec && st.st_mtim.tv_nsec == g_script_stat.st_mtim.tv_nsec)
        return g_script;
    std::string text;
    // If the file cannot be opened after stat succeeded, text stays empty, so the default script
    // is loaded and remembered for this stat.
    FILE *f = fopen(path, "r");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        (void)fclose(f);
    }
    g_script = parse_script(text);
    g_script_stat = st;
    g_script_loaded = true;
    return g_script;
}

// A result forced by the script for this call, else `normal`.
long result_of(const char *call, long normal)
{
    // Every exported call passes __func__, so an "rc NAME VALUE" line uses the function's exact
    // name.
    long v;
    return script()->forced(call, v) ? v : normal;
}

// ---------------------------------------------------------------- handler state

std::mutex g_mutex; // guards everything below
bool g_initialized = false;
int g_scan_mode = CLOUD_SCAN;
// Default of 5000 ms until TuvoSetQueryTimeout changes it; initialize keeps the current value.
uint32_t g_query_timeout = 5000;
uint32_t g_force_period = 0;
TUVO_SERVER_CONFIG_EX g_server_config;
TUVO_SSL_OPTION_EX g_ssl;
// Set by TuvoSetSSLOptionsEx and cleared again by each successful initialize.
bool g_ssl_set = false;
TUVO_EVENT_CALLBACK g_event_cb = nullptr;
void *g_event_ctx = nullptr;
TUVO_UPDATE_PROGRESS_CALLBACK g_progress_cb = nullptr;
TUVO_ASK_UPDATE_CALLBACK g_ask_cb = nullptr;
int g_ask_value = 0;
long g_local_version = -1; // -1: the script's bloom_version
// An atomic flag rather than a field under g_mutex, because it is held across the whole simulated
// download while g_mutex is taken and released inside that download.
std::atomic<bool> g_update_running {false};
// Event callbacks under way; TuvoHandlerDeinitialize waits for them, since its caller
// frees the callback's context right after it.
int g_events_running = 0;
// Notified when g_events_running drops to zero.
std::condition_variable g_events_done;

// Zeroing leaves the CA file empty, which the header defines as the system trust store; both
// checks are switched on.
void fill_default_ssl(TUVO_SSL_OPTION_EX *o)
{
    memset(o, 0, sizeof(*o));
    o->dwStructSize = sizeof(*o);
    o->dwStructVer = TUVO_SSL_OPTION_VERSION;
    o->bVerifyPeer = 1;
    o->bVerifyHost = 1;
}

// Callers hold g_mutex. Because script() takes g_script_mutex, the lock order is always g_mutex
// first, so script() must never take g_mutex.
long local_version_locked() { return g_local_version >= 0 ? g_local_version : script()->bloom_version; }

// Runs the registered event callback on a thread of the handler and waits for it.
int fire_event(int32_t type, uint32_t param, int32_t version)
{
    // Callback and context are copied and counted under the lock. TuvoHandlerDeinitialize
    // therefore either clears them before this point, and nothing is delivered, or waits until
    // this delivery ends.
    TUVO_EVENT_CALLBACK cb;
    void *ctx;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        cb = g_event_cb;
        ctx = g_event_ctx;
        if (cb)
            g_events_running++;
    }
    // Journaled even when nothing is registered, with delivered 0.
    journal("event", num("type", type) + num("param", param) + num("delivered", cb ? 1 : 0));
    if (!cb)
        return -1;
    TUVO_EVENT ev = {type, param, version};
    // The callback runs on a thread of its own, as the header promises, and join makes the call
    // synchronous, so ev and the captured references stay valid. The callback's return value is
    // ignored.
    std::thread t([&] { cb(&ev, ctx); });
    t.join();
    // The count drops only after join, so Deinitialize cannot return while the callback still
    // runs. A callback that calls TuvoHandlerDeinitialize would wait for itself forever.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_events_running == 0)
        g_events_done.notify_all();
    return 0;
}

// Unknown codes are shown in hex: TUVO_ERR_BUFFER_TOO_SMALL has no case and gives "Error
// 0x20000015", and the query code -1 gives "Error 0xFFFFFFFF".
std::string error_text(int code)
{
    switch (code) {
    case TUVO_OK: return "Success";
    case TUVO_ERR_NOT_INITIALIZED: return "Handler not initialized";
    case TUVO_ERR_INVALID_PARAM: return "Invalid parameter";
    case TUVO_ERR_CONNECT: return "Cannot connect to server";
    case TUVO_ERR_TIMEOUT: return "Server time-out";
    case TUVO_ERR_SERVER: return "Server error";
    case TUVO_ERR_UPDATE_BUSY: return "Another update is running";
    case TUVO_ERR_UPDATE_CANCELLED: return "Update cancelled";
    case TUVO_ERR_UPDATE_FORBIDDEN: return "Update not allowed";
    default: {
        char b[40];
        (void)snprintf(b, sizeof(b), "Error 0x%X", static_cast<unsigned>(code));
        return b;
    }
    }
}

// Unknown details are shown in decimal, so detail 6 gives "Detail 6".
std::string detail_text(uint32_t detail)
{
    switch (detail) {
    case TUVO_DETAIL_NONE: return "No error";
    case TUVO_DETAIL_CONNECT: return "Couldn't connect to server";
    case TUVO_DETAIL_TIMEOUT: return "Operation timed out";
    default: return "Detail " + std::to_string(detail);
    }
}

// Outcome of contacting a server by the script: code and detail; sleeps for slow ones.
int contact(const std::string &url, uint32_t timeout_ms, uint32_t *detail)
{
    // The rule is copied, so it stays valid after the temporary script pointer is released.
    ServerRule r = script()->server(url);
    *detail = TUVO_DETAIL_NONE;
    switch (r.kind) {
    case ServerRule::OK: return TUVO_OK;
    // A failing code and detail are whatever the script wrote, so any number can be produced, not
    // only the TUVO_ERR_* values.
    case ServerRule::FAIL: *detail = static_cast<uint32_t>(r.detail); return static_cast<int>(r.code);
    case ServerRule::SLOW: {
        // Sleeps for the shorter of the two times. Example: slow 8000 with a time-out of 5000
        // sleeps 5000 and returns TUVO_ERR_TIMEOUT with detail 28, while slow 300 sleeps 300 and
        // succeeds. A delay equal to the time-out also counts as a time-out.
        long wait = r.ms < static_cast<long>(timeout_ms) ? r.ms : static_cast<long>(timeout_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        if (r.ms >= static_cast<long>(timeout_ms)) {
            *detail = TUVO_DETAIL_TIMEOUT;
            return TUVO_ERR_TIMEOUT;
        }
        return TUVO_OK;
    }
    }
    // Reached only for a kind outside the enum.
    return TUVO_OK;
}

} // namespace

extern "C" {

// Reports the fixed version 3.1.0.1024. The record is filled whenever info is given, even when the
// script forces a failing result.
int TuvoHandlerGetVersionInfo(TUVO_VERSION_INFO *info)
{
    int rc = info ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    if (info) {
        info->dwMajor = 3;
        info->dwMinor = 1;
        info->dwBuild = 0;
        info->dwRevision = 1024;
    }
    journal(__func__, num("rc", rc));
    return rc;
}

// The record is filled whenever the pointer and version are valid, even under a forced failing
// result. flags is only journaled. Defaults are option word 20000, dwOption1 3 and the scheduled
// thread on, with every directory empty.
int TuvoLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, TUVO_GLOBAL_CONFIG *config)
{
    int rc = TUVO_OK;
    if (!config || version != TUVO_GLOBAL_CONFIG_VERSION)
        rc = TUVO_ERR_INVALID_PARAM;
    else
        rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (config && version == TUVO_GLOBAL_CONFIG_VERSION) {
        memset(config, 0, sizeof(*config));
        config->dwStructSize = sizeof(*config);
        config->dwStructVer = version;
        config->qwOption = 20000;
        config->dwOption1 = 3;
        config->bEnableScheduledThread = 1;
    }
    journal(__func__, num("version", version) + num("flags", flags) + num("rc", rc));
    return rc;
}

int TuvoHandlerInitializeEx(TUVO_GLOBAL_CONFIG *config)
{
    int rc;
    std::string fields;
    // An exact size is required as well as the version, so a caller built with a different record
    // layout is rejected.
    if (!config || config->dwStructVer != TUVO_GLOBAL_CONFIG_VERSION || config->dwStructSize != sizeof(*config)) {
        rc = TUVO_ERR_INVALID_PARAM;
    } else {
        rc = static_cast<int>(result_of(__func__, TUVO_OK));
        // The settings are journaled as soon as the record is valid, even when the script forces a
        // failing result.
        fields = num("struct_ver", config->dwStructVer) + num("option", static_cast<long long>(config->qwOption)) +
                 str("work_dir", to_utf8(config->wszWorkingDir, TUVO_MAX_PATH)) +
                 str("temp_dir", to_utf8(config->wszTempDir, TUVO_MAX_PATH)) +
                 str("pattern_dir", to_utf8(config->wszPatternDir, TUVO_MAX_PATH)) +
                 str("log_dir", to_utf8(config->wszLogDir, TUVO_MAX_PATH)) + num("option1", config->dwOption1) +
                 num("option2", config->dwOption2) + num("option3", config->dwOption3) +
                 num("option4", config->bOption4) + num("scheduled_thread", config->bEnableScheduledThread);
    }
    // State is reset only on a zero result, so a forced failure leaves the previous state as it
    // was. Callbacks, query time-out and force period are kept across initialize.
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_initialized = true;
        g_scan_mode = CLOUD_SCAN;
        // Back to following the script's bloom_version until the next successful update.
        g_local_version = -1;
        memset(&g_server_config, 0, sizeof(g_server_config));
        fill_default_ssl(&g_ssl);
        g_ssl_set = false;
    }
    journal(__func__, fields + num("rc", rc));
    return rc;
}

// Clears the callbacks first, so no new delivery can pick them up, then waits for deliveries
// already under way. The result cannot be forced by the script, and scan mode, time-out and the
// downloaded version are left unchanged.
int TuvoHandlerDeinitialize(void)
{
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_initialized = false;
        g_event_cb = nullptr;
        g_event_ctx = nullptr;
        g_progress_cb = nullptr;
        g_ask_cb = nullptr;
        g_events_done.wait(lock, [] { return g_events_running == 0; });
    }
    journal(__func__, num("rc", 0));
    return TUVO_OK;
}

int TuvoSetUserAgent(const wchar_t *user_agent)
{
    // The agent is journaled, up to 4096 characters, but not kept.
    int rc = user_agent ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    journal(__func__, str("ua", user_agent ? to_utf8(user_agent, 4096) : "") + num("rc", rc));
    return rc;
}

int TuvoSetScanMode(int mode)
{
    // Only CLOUD_SCAN and LOCAL_SCAN are accepted; the mode can be set before initialize.
    int rc = (mode == CLOUD_SCAN || mode == LOCAL_SCAN) ? static_cast<int>(result_of(__func__, TUVO_OK))
                                                        : TUVO_ERR_INVALID_PARAM;
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_scan_mode = mode;
    }
    journal(__func__, num("mode", mode) + num("rc", rc));
    return rc;
}

int TuvoGetScanMode(int *mode)
{
    int rc = mode ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    int current;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The mode is read and journaled even when the call fails, but written out only on
        // success.
        current = g_scan_mode;
    }
    if (rc == TUVO_OK)
        *mode = current;
    journal(__func__, num("mode", current) + num("rc", rc));
    return rc;
}

int RegisterTuvoHandlerEventCallback(TUVO_EVENT_CALLBACK callback, void *context)
{
    // A null callback unregisters. Registration works before initialize, and a forced failing
    // result keeps the previous registration.
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_event_cb = callback;
        g_event_ctx = context;
    }
    journal(__func__, num("registered", callback ? 1 : 0) + num("rc", rc));
    return rc;
}

int RegisterTuvoHandlerUpdateProgressCallback(TUVO_UPDATE_PROGRESS_CALLBACK callback, void *reserved)
{
    (void)reserved;
    // Events are not cleared on unregister here; the update loop reads this callback once per
    // update.
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_progress_cb = callback;
    }
    journal(__func__, num("registered", callback ? 1 : 0) + num("rc", rc));
    return rc;
}

int RegisterTuvoHandlerAskUpdateCallback(TUVO_ASK_UPDATE_CALLBACK callback, int value)
{
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ask_cb = callback;
        // Passed to the ask callback as its third argument on every update.
        g_ask_value = value;
    }
    journal(__func__, num("registered", callback ? 1 : 0) + num("value", value) + num("rc", rc));
    return rc;
}

int TuvoGetQueryTimeout(uint32_t *timeout_ms)
{
    int rc = timeout_ms ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    uint32_t v;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        v = g_query_timeout;
    }
    if (rc == TUVO_OK)
        *timeout_ms = v;
    journal(__func__, num("timeout", v) + num("rc", rc));
    return rc;
}

int TuvoSetQueryTimeout(uint32_t timeout_ms)
{
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Any value is accepted, zero included.
        g_query_timeout = timeout_ms;
    }
    journal(__func__, num("timeout", timeout_ms) + num("rc", rc));
    return rc;
}

int TuvoSetForceQueryPeriod(uint32_t seconds)
{
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_force_period = seconds;
    }
    journal(__func__, num("period", seconds) + num("rc", rc));
    return rc;
}

int TuvoSetServerConfigEx(TUVO_SERVER_CONFIG_EX *config)
{
    int rc;
    std::string fields;
    // Only the lead value is checked; the record is then copied whole. Server checks and updates
    // take their own record as an argument, not this stored one.
    if (!config || config->dwLead != TUVO_SERVER_CONFIG_LEAD) {
        rc = TUVO_ERR_INVALID_PARAM;
    } else {
        rc = static_cast<int>(result_of(__func__, TUVO_OK));
        // The password itself is never written, only whether one was handed over.
        fields = str("server", to_utf8(config->wszServerPath, TUVO_MAX_PATH)) + num("use_proxy", config->bUseProxy) +
                 str("proxy", to_utf8(config->wszProxyServer, TUVO_MAX_PATH)) + num("proxy_port", config->dwProxyPort) +
                 str("proxy_user", to_utf8(config->wszProxyUser, TUVO_MAX_CREDENTIAL)) +
                 num("proxy_pass_len", static_cast<long long>(wlen(config->wszProxyPassword, TUVO_MAX_CREDENTIAL)));
    }
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_server_config = *config;
    }
    // The lead is journaled as 0 when no record was given.
    journal(__func__, num("lead", config ? config->dwLead : 0) + fields + num("rc", rc));
    return rc;
}

int TuvoCachePurge(void)
{
    // The result is the only effect: either 0 or the value forced by the script.
    int rc = static_cast<int>(result_of(__func__, TUVO_OK));
    journal(__func__, num("rc", rc));
    return rc;
}

int TuvoLoadDefaultSSLOptionEx(uint32_t version, TUVO_SSL_OPTION_EX *options)
{
    // Fills defaults independently of handler state, so it works before initialize.
    int rc = (options && version == TUVO_SSL_OPTION_VERSION) ? static_cast<int>(result_of(__func__, TUVO_OK))
                                                             : TUVO_ERR_INVALID_PARAM;
    if (options && version == TUVO_SSL_OPTION_VERSION)
        fill_default_ssl(options);
    journal(__func__, num("version", version) + num("rc", rc));
    return rc;
}

int TuvoGetSSLOptionsEx(TUVO_SSL_OPTION_EX *options)
{
    int rc = options ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        *options = g_ssl;
    }
    journal(__func__, num("rc", rc));
    return rc;
}

int TuvoSetSSLOptionsEx(TUVO_SSL_OPTION_EX *options)
{
    // Only the version is checked, not dwStructSize, and the record is copied whole.
    int rc = (options && options->dwStructVer == TUVO_SSL_OPTION_VERSION)
                 ? static_cast<int>(result_of(__func__, TUVO_OK))
                 : TUVO_ERR_INVALID_PARAM;
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ssl = *options;
        g_ssl_set = true;
    }
    // verify_peer is journaled as -1 when no record was given.
    journal(__func__, num("verify_peer", options ? options->bVerifyPeer : -1) + num("rc", rc));
    return rc;
}

int TuvoChkServerStatusEx(TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options, uint32_t *timeout_ms,
                          uint32_t *detail, double *total_time)
{
    // All five pointers are required; any null one returns before anything is measured.
    if (!config || !options || !timeout_ms || !detail || !total_time) {
        journal(__func__, num("rc", TUVO_ERR_INVALID_PARAM));
        return TUVO_ERR_INVALID_PARAM;
    }
    bool init;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        init = g_initialized;
    }
    std::string url = to_utf8(config->wszServerPath, TUVO_MAX_PATH);
    auto start = std::chrono::steady_clock::now();
    int rc;
    *detail = 0;
    if (!init) {
        rc = TUVO_ERR_NOT_INITIALIZED;
    } else {
        long forced;
        // A forced result skips contact and its sleep, so total_time stays close to zero.
        if (script()->forced(__func__, forced))
            rc = static_cast<int>(forced);
        else
            rc = contact(url, *timeout_ms, detail);
    }
    *total_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    journal(__func__, str("server", url) + num("verify_peer", options->bVerifyPeer) + num("timeout", *timeout_ms) +
                          num("use_proxy", config->bUseProxy) + num("detail", *detail) + num("rc", rc));
    return rc;
}

int TuvoErrorStr(int code, uint32_t detail, char *error_text_out, uint64_t *error_size, char *detail_text_out,
                 uint64_t *detail_size)
{
    long forced;
    // A forced result applies only when both size pointers are given, and it skips filling the
    // buffers.
    bool is_forced = script()->forced(__func__, forced);
    std::string e = error_text(code), d = detail_text(detail);
    int rc;
    if (!error_size || !detail_size) {
        rc = TUVO_ERR_INVALID_PARAM;
    } else if (is_forced) {
        rc = static_cast<int>(forced);
    } else if (!error_text_out || !detail_text_out || *error_size < e.size() + 1 || *detail_size < d.size() + 1) {
        *error_size = e.size() + 1;
        *detail_size = d.size() + 1;
        rc = TUVO_ERR_BUFFER_TOO_SMALL;
    } else {
        memcpy(error_text_out, e.c_str(), e.size() + 1);
        memcpy(detail_text_out, d.c_str(), d.size() + 1);
        rc = TUVO_OK;
    }
    journal(__func__,
            num("code", code) + num("detail", detail) + num("buffers", error_text_out ? 1 : 0) + num("rc", rc));
    return rc;
}

int TuvoGetBloomFilterPatternVersion(uint32_t *version)
{
    // No initialize check. The value reported is the last downloaded version, or else the script's
    // bloom_version, which follows edits to the script until an update succeeds.
    int rc = version ? static_cast<int>(result_of(__func__, TUVO_OK)) : TUVO_ERR_INVALID_PARAM;
    long v;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        v = local_version_locked();
    }
    if (rc == TUVO_OK)
        *version = static_cast<uint32_t>(v);
    journal(__func__, num("version", v) + num("rc", rc));
    return rc;
}

int TuvoQueryRemoteServerPtnInfoEx(TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options, uint32_t timeout_ms,
                                   uint32_t *server_version, double *size, uint32_t *detail)
{
    if (!config || !options || !server_version || !size || !detail) {
        journal(__func__, num("rc", TUVO_ERR_INVALID_PARAM));
        return TUVO_ERR_INVALID_PARAM;
    }
    // The URL is matched verbatim against the script's server lines, after conversion to UTF-8.
    std::string url = to_utf8(config->wszServerPath, TUVO_MAX_PATH);
    // The script is taken once, so the forced result, version and size come from one copy. There
    // is no initialize check.
    auto s = script();
    long forced;
    // A forced result skips contact, so detail is not written at all on that path.
    int rc = s->forced(__func__, forced) ? static_cast<int>(forced) : contact(url, timeout_ms, detail);
    // The version and size are written only on success; on failure the caller's values stay, apart
    // from the detail set by contact.
    if (rc == TUVO_OK) {
        *server_version = static_cast<uint32_t>(s->server_version);
        *size = s->server_size;
        *detail = 0;
    }
    journal(__func__, str("server", url) + num("verify_peer", options->bVerifyPeer) + num("timeout", timeout_ms) +
                          num("version", rc == TUVO_OK ? s->server_version : 0) + num("rc", rc));
    return rc;
}

int TuvoTryUpdateQuenloComponentsEx(uint32_t server_version, TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options,
                                    uint32_t timeout_ms, TUVO_DOWNLOAD_PROGRESS_CALLBACK progress, void *context,
                                    uint32_t *detail)
{
    if (!config || !options || !detail) {
        journal(__func__, num("rc", TUVO_ERR_INVALID_PARAM));
        return TUVO_ERR_INVALID_PARAM;
    }
    *detail = 0;
    std::string url = to_utf8(config->wszServerPath, TUVO_MAX_PATH);
    std::string head = str("server", url) + num("version", server_version) + num("verify_peer", options->bVerifyPeer) +
                       num("timeout", timeout_ms);
    long forced;
    auto s = script();
    // A forced result is checked before the busy flag, so it bypasses the ask callback, the
    // download and the event, and cannot collide with a running update.
    if (s->forced(__func__, forced)) {
        journal(__func__, head + num("rc", forced));
        return static_cast<int>(forced);
    }
    bool expected = false;
    // Claims the single update slot atomically. Every return after this point clears the flag
    // again.
    if (!g_update_running.compare_exchange_strong(expected, true)) {
        journal(__func__, head + num("rc", TUVO_ERR_UPDATE_BUSY));
        return TUVO_ERR_UPDATE_BUSY;
    }
    TUVO_ASK_UPDATE_CALLBACK ask;
    TUVO_UPDATE_PROGRESS_CALLBACK logger;
    int ask_value;
    long local;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ask = g_ask_cb;
        ask_value = g_ask_value;
        logger = g_progress_cb;
        local = local_version_locked();
    }
    // The ask callback runs without g_mutex held and gets the local version, then the offered one;
    // an answer of 0 forbids the update and releases the slot.
    if (ask && ask(static_cast<int>(local), static_cast<int>(server_version), ask_value) == 0) {
        g_update_running = false;
        journal(__func__, head + str("phase", "refused") + num("rc", TUVO_ERR_UPDATE_FORBIDDEN));
        return TUVO_ERR_UPDATE_FORBIDDEN;
    }
    journal(__func__, head + str("phase", "start"));
    // A failing contact skips the loop, so its code and detail become the result.
    int rc = contact(url, timeout_ms, detail);
    double total = s->server_size;
    auto start = std::chrono::steady_clock::now();
    const long step_ms = 20;
    // Reports progress every 20 ms in proportion to time. Example: download_ms 1000 and a total of
    // 3145728, at 250 ms done is 786432. The last report always has done equal to total, and
    // download_ms 0 gives a single full report.
    while (rc == TUVO_OK) {
        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        double done = s->download_ms > 0 && elapsed < s->download_ms
                          ? total * static_cast<double>(elapsed) / static_cast<double>(s->download_ms)
                          : total;
        // The registered update-progress callback gets the same numbers, but its return value is
        // ignored; only the per-call progress callback can cancel with -1.
        if (logger)
            logger(total, done);
        if (progress && progress(total, done, context) == -1) {
            rc = TUVO_ERR_UPDATE_CANCELLED;
            break;
        }
        if (done >= total)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    if (rc == TUVO_OK)
        rc = static_cast<int>(s->download_result);
    if (rc == TUVO_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // From here on, TuvoGetBloomFilterPatternVersion reports server_version until the next
        // successful initialize.
        g_local_version = server_version;
    }
    // The slot is released before the event, so the event callback can start another update
    // without getting TUVO_ERR_UPDATE_BUSY.
    g_update_running = false;
    journal(__func__, head + str("phase", "end") + num("rc", rc));
    if (rc == TUVO_OK)
        fire_event(TUVO_NEW_BLOOM_PATTERN_DOWNLOADED, 0, static_cast<int32_t>(server_version));
    return rc;
}

int TuvoQuery(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
              uint32_t *result_size, uint32_t flags, void **bucket)
{
    (void)engine;
    (void)crc;
    bool init;
    int mode;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        init = g_initialized;
        mode = g_scan_mode;
    }
    // The crc bytes are ignored; only kind, size and flags reach the journal.
    auto s = script();
    int rc;
    if (!init) {
        rc = TUVO_ERR_NOT_INITIALIZED;
    } else {
        long forced;
        // A negative TUVO_QUERY_* result is produced with a line such as "rc TuvoQuery -2". The
        // event fires on every cloud-mode query while the script asks for it, and the query waits
        // for the callback.
        rc = s->forced(__func__, forced) ? static_cast<int>(forced) : TUVO_OK;
        // Local scanning never contacts the cloud, so it never sees network errors.
        if (mode == CLOUD_SCAN && s->query_event)
            fire_event(static_cast<int32_t>(s->query_event_type), static_cast<uint32_t>(s->query_event_param), 0);
    }
    // The result is four zeroed bytes from calloc, and the same block is handed back as the
    // bucket, which TuvoFreeBucket releases with free. If calloc fails, the size is 0 and the
    // result stays 0.
    if (rc == TUVO_OK && result && result_size) {
        *result = static_cast<uint8_t *>(calloc(1, 4));
        *result_size = *result ? 4 : 0;
        if (bucket)
            *bucket = *result;
    }
    journal(__func__,
            num("kind", crc_kind) + num("size", crc_size) + num("flags", flags) + num("mode", mode) + num("rc", rc));
    return rc;
}

int TuvoFreeBucket(void *engine, void *bucket)
{
    (void)engine;
    // free ignores a null bucket. The result is always TUVO_OK and cannot be forced.
    free(bucket);
    journal(__func__, num("rc", 0));
    return TUVO_OK;
}

// Sends iVersion 0 and returns fire_event's answer: 0 after the callback ran, or -1 with nothing
// registered.
int TuvoStandinFireEvent(int32_t type, uint32_t param) { return fire_event(type, param, 0); }

} // extern "C"
