// fakemod: one configurable fake daemon module for tests. See README.md for its knobs.
//
// Every copy of fakemod.so loaded under its own file name is its own instance (own
// statics, own module ID). Settings come from the module argument string (key=value
// pairs separated by ",") and, for what the manager asks before init (module ID, shape
// of the operations table), from environment variables keyed by the file's stem.
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include "qaxd_ods_records.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- instance identity

std::string g_stem;         // file name without directory and ".so"
// The ID answered by fake_module_id and fake_interested_event, and stamped as the sender of every
// event this copy sends. 0 when neither the environment nor the file name gives one.
uint32_t g_module_id = 0;   // what the module-ID entry answers
// A copy of the journal path kept outside any context, so fake_unloaded can still write after the
// context is deleted or when init never ran.
std::string g_journal_path; // kept for the library destructor's line
// Set once resolve_identity has filled g_stem and g_module_id; the mutex below serializes the
// first fill.
std::atomic<bool> g_resolved {false};
pthread_mutex_t g_resolve_mutex = PTHREAD_MUTEX_INITIALIZER;

// Builds prefix + stem, with each byte that is not a letter or digit turned into '_'. For example,
// "FAKEMOD_ID_" and stem "mod-a.1" give "FAKEMOD_ID_mod_a_1".
std::string env_key(const char *prefix)
{
    std::string key = prefix;
    for (char c : g_stem)
        key += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return key;
}

// The instance's own variable wins; the generic one applies to every copy without its own setting.
const char *env_for_instance(const char *prefix, const char *generic)
{
    const char *v = getenv(env_key(prefix).c_str());
    return v ? v : getenv(generic);
}

// Whole-string unsigned parse: it fails on empty text, trailing characters or an out-of-range
// value, and out is only written on success. Base 0 accepts "0x" and leading-zero octal; base 16
// accepts an optional "0x".
bool parse_u32(const std::string &text, uint32_t &out, int base = 0)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, base);
    if (errno || !end || *end)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Signed parse in any C base, returning fallback for empty text or trailing characters.
long parse_long(const std::string &text, long fallback)
{
    if (text.empty())
        return fallback;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    return (end && *end == '\0') ? v : fallback;
}

// Double-checked: the acquire load skips the lock once resolved, and the release store publishes
// g_stem and g_module_id to threads that see the flag.
void resolve_identity()
{
    if (g_resolved.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_resolve_mutex);
    if (!g_resolved.load(std::memory_order_relaxed)) {
        Dl_info info;
        std::string file = "fakemod.so";
        // dladdr on a function of this library gives the path of this very copy, so copies loaded
        // under different names get different stems.
        if (dladdr(reinterpret_cast<void *>(&resolve_identity), &info) && info.dli_fname)
            file = info.dli_fname;
        size_t slash = file.rfind('/');
        if (slash != std::string::npos)
            file = file.substr(slash + 1);
        // "/x/fakemod_b.so" becomes stem "fakemod_b".
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0)
            file.resize(file.size() - 3);
        g_stem = file;

        uint32_t id = 0;
        const char *env = env_for_instance("FAKEMOD_ID_", "FAKEMOD_ID");
        // An environment ID is tried first and read as hex; if it is missing or invalid, the file
        // name is used.
        if (!(env && parse_u32(env, id, 16))) {
            // Fall back to a "_0x<hex>" or "-0x<hex>" suffix of the file name.
            size_t at = g_stem.find_last_of("_-");
            // "fakemod_0x1a" ends in "_0x1a", which parses as 0x1a. A stem without such a suffix
            // keeps ID 0.
            if (at != std::string::npos && g_stem.compare(at + 1, 2, "0x") == 0)
                parse_u32(g_stem.substr(at + 1), id, 16);
        }
        g_module_id = id;
        // Lets a copy whose init never runs (refused, failing) still note its unloading.
        if (const char *j = getenv("FAKEMOD_JOURNAL"))
            g_journal_path = j;
        g_resolved.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_resolve_mutex);
}

// ---------------------------------------------------------------- configuration

struct SendSpec {
    // A send setting, written "to:type:sync|async[:flags[:payload_size[:count]]]" with to and type
    // in hex. count events are sent one after another.
    uint32_t to = 0;
    uint32_t type = 0;
    bool sync = true;
    uint32_t flags = 0;
    uint64_t payload_size = 0;
    int count = 1;
};

// Settings of one instance, parsed from the init argument string. The per-event maps use the event
// type as key, and key 0 is the fallback that lookup uses.
struct Config {
    std::string name;
    std::string journal;
    bool journal_events = true;
    size_t journal_payload = 0; // bytes of each received payload journaled in hex
    bool init_fail = false;
    int start_rc = 0;
    std::string unregister_on = "stop";
    // Dispatcher registrations, applied as a single call in fake_start.
    std::vector<qaxd_dispatch_event_entry> registrations;
    std::vector<SendSpec> send_start;
    std::string control;
    // Per event ID; key 0 holds the default for every event.
    std::map<uint32_t, uint32_t> act;
    std::map<uint32_t, int> rc;
    std::map<uint32_t, long> sleep_ms;
    std::map<uint32_t, long> reply;
    std::map<uint32_t, std::string> reply_bytes; // reply_hex / reply_text: a result of these bytes
    std::map<uint32_t, bool> reply_is_text;      // reply_text: a NUL follows the bytes
    std::map<uint32_t, std::string> reply_size;  // "none" (all bits) or a number
    // Colon-separated words for a query-VM result; an empty word keeps the value already there.
    std::map<uint32_t, std::string> vm_words;    // type-5 query words "w0:w1:...", empty = keep
    std::map<uint32_t, long> scan_rc;
    std::map<uint32_t, long> cpu_limit;
    std::map<uint32_t, std::string> reply_hex;
    std::map<uint32_t, long> scan_result;
    std::map<uint32_t, std::vector<std::string>> filter_include;
    std::map<uint32_t, long> journal_request;
    std::map<uint32_t, std::vector<SendSpec>> send_on;
    std::map<uint32_t, std::vector<std::string>> react_on;
    std::map<uint32_t, uint32_t> reload_on;
    std::string ods_sync;     // fixture of the synchronous manual scan answer
    std::string metrics_fill; // "texts" or "notexts": fill a metrics result
};

// Every separator yields a field, including empty ones, so "" gives {""} and "a,,b" gives three
// fields. Callers skip the empty fields they do not want.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Example: "2:5:async:0:16:3" gives three async events of type 0x5 to module 0x2, each with flags
// 0 and a 16-byte payload. Fails without the first three fields, with a mode other than sync or
// async, or with a bad number.
bool parse_send_spec(const std::string &text, SendSpec &spec)
{
    std::vector<std::string> f = split(text, ':');
    if (f.size() < 3 || !parse_u32(f[0], spec.to, 16) || !parse_u32(f[1], spec.type, 16))
        return false;
    if (f[2] == "sync")
        spec.sync = true;
    else if (f[2] == "async")
        spec.sync = false;
    else
        return false;
    if (f.size() > 3 && !parse_u32(f[3], spec.flags))
        return false;
    uint32_t size = 0;
    if (f.size() > 4) {
        if (!parse_u32(f[4], size))
            return false;
        spec.payload_size = size;
    }
    uint32_t count = 1;
    if (f.size() > 5 && !parse_u32(f[5], count))
        return false;
    spec.count = static_cast<int>(count);
    return true;
}

// '+' separates specs. Bad specs are reported on stderr and dropped, and the rest are still used.
std::vector<SendSpec> parse_send_list(const std::string &text)
{
    std::vector<SendSpec> out;
    for (const auto &item : split(text, '+')) {
        SendSpec spec;
        if (parse_send_spec(item, spec))
            out.push_back(spec);
        else
            fprintf(stderr, "fakemod: bad send spec \"%s\"\n", item.c_str());
    }
    return out;
}

// Pairs of hex digits; an odd trailing digit is dropped.
std::string decode_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// %XX stands for any byte (so a text can hold "," or "%").
std::string decode_escapes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "key_<hex event>" -> (key, event); plain "key" -> (key, 0).
bool split_event_key(const std::string &key, const char *base, uint32_t &event)
{
    size_t n = strlen(base);
    if (key == base) {
        event = 0;
        return true;
    }
    // Only an underscore followed by a valid hex number counts, so "reply_hex_5" does not match
    // base "reply". The branches below therefore stay distinct whatever their order.
    if (key.size() > n + 1 && key.compare(0, n, base) == 0 && key[n] == '_')
        return parse_u32(key.substr(n + 1), event, 16);
    return false;
}

// Comma-separated items, each "key=value" or a bare "key", which means value "1". Later items
// override earlier ones, and unknown keys are reported on stderr and skipped. The name defaults to
// the file stem, and the journal defaults to FAKEMOD_JOURNAL.
Config parse_config(const char *args)
{
    Config c;
    c.name = g_stem;
    if (const char *j = getenv("FAKEMOD_JOURNAL"))
        c.journal = j;
    for (const auto &item : split(args ? args : "", ',')) {
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "1" : item.substr(eq + 1);
        uint32_t ev = 0;
        if (key == "name")
            c.name = value;
        else if (key == "journal")
            c.journal = value;
        else if (key == "journal_payload")
            c.journal_payload = static_cast<size_t>(parse_long(value, 0));
        else if (key == "journal_events")
            c.journal_events = value != "0";
        else if (key == "init")
            c.init_fail = value == "fail";
        else if (key == "start_rc")
            c.start_rc = static_cast<int>(parse_long(value, 0));
        else if (key == "unregister_on")
            c.unregister_on = value;
        else if (key == "control")
            c.control = value;
        else if (key == "register") {
            // Each registration is "event[:priority[:mode[:flag]]]" with the event in hex. Fields
            // left out keep the initializer's values, and an entry whose event does not parse is
            // skipped.
            for (const auto &r : split(value, '+')) {
                std::vector<std::string> f = split(r, ':');
                qaxd_dispatch_event_entry e = {0, 2, 0, 0};
                if (f.empty() || !parse_u32(f[0], e.event_id, 16))
                    continue;
                if (f.size() > 1)
                    parse_u32(f[1], e.priority);
                if (f.size() > 2)
                    parse_u32(f[2], e.mode);
                if (f.size() > 3)
                    parse_u32(f[3], e.flag);
                c.registrations.push_back(e);
            }
        } else if (key == "send_start")
            c.send_start = parse_send_list(value);
        else if (split_event_key(key, "send_on", ev) && ev)
            c.send_on[ev] = parse_send_list(value);
        else if (split_event_key(key, "react_on", ev) && ev) {
            std::vector<std::string> features;
            // "-" and empty entries are dropped, so "react_on_5=-" reacts with an empty feature
            // list.
            for (const auto &f : split(value, '+'))
                if (!f.empty() && f != "-")
                    features.push_back(f);
            c.react_on[ev] = features;
        } else if (split_event_key(key, "reload_on", ev) && ev) {
            uint32_t id = 0;
            if (parse_u32(value, id, 16))
                c.reload_on[ev] = id;
        } else if (split_event_key(key, "reply_hex", ev)) {
            c.reply_bytes[ev] = decode_hex(value);
            c.reply_is_text[ev] = false;
        } else if (split_event_key(key, "reply_text", ev)) {
            // The text form decodes %XX escapes, so the bytes can hold ',' and other separators.
            // reply_is_text records that a NUL is to follow the bytes.
            c.reply_bytes[ev] = decode_escapes(value);
            c.reply_is_text[ev] = true;
        } else if (split_event_key(key, "reply_size", ev))
            c.reply_size[ev] = value;
        else if (split_event_key(key, "vm_words", ev))
            c.vm_words[ev] = value;
        else if (split_event_key(key, "act", ev))
            c.act[ev] = static_cast<uint32_t>(parse_long(value, 0));
        else if (split_event_key(key, "rc", ev))
            c.rc[ev] = static_cast<int>(parse_long(value, 0));
        else if (split_event_key(key, "sleep_ms", ev))
            c.sleep_ms[ev] = parse_long(value, 0);
        else if (split_event_key(key, "reply", ev))
            c.reply[ev] = parse_long(value, 0);
        else if (split_event_key(key, "scan_rc", ev))
            c.scan_rc[ev] = parse_long(value, 0);
        else if (split_event_key(key, "scan_result", ev))
            c.scan_result[ev] = parse_long(value, 0);
        else if (split_event_key(key, "reply_hex", ev))
            c.reply_hex[ev] = value;
        else if (split_event_key(key, "filter_include", ev))
            c.filter_include[ev] = split(value, '+');
        else if (split_event_key(key, "cpu_limit", ev))
            c.cpu_limit[ev] = parse_long(value, 0);
        else if (key == "ods_sync")
            c.ods_sync = value;
        else if (key == "metrics_fill")
            c.metrics_fill = value;
        else if (split_event_key(key, "journal_request", ev))
            c.journal_request[ev] = parse_long(value, 0);
        else
            fprintf(stderr, "fakemod: unknown setting \"%s\"\n", key.c_str());
    }
    return c;
}

// Looks up the exact event first, then the key-0 default. It returns false and leaves out alone
// when neither exists.
template <typename T>
bool lookup(const std::map<uint32_t, T> &m, uint32_t event, T &out)
{
    auto it = m.find(event);
    if (it == m.end())
        it = m.find(0);
    if (it == m.end())
        return false;
    out = it->second;
    return true;
}

// ---------------------------------------------------------------- journal

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Wall-clock nanoseconds, the same time base as the "t" field of the bridge journal.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Like a JSON string body without the quotes: quote, backslash and control bytes are escaped.
std::string json_escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Appends one JSON object per line. It carries time, instance name, module ID, kernel thread ID
// and event name, plus extra fields, which must already be JSON members. An empty path disables
// journaling.
void journal_write(const std::string &path, const std::string &name, const std::string &what, const std::string &extra)
{
    if (path.empty())
        return;
    char head[256];
    snprintf(head, sizeof(head), "{\"t\":%llu,\"mod\":\"%s\",\"id\":\"0x%08x\",\"tid\":%ld,\"ev\":\"%s\"",
             static_cast<unsigned long long>(now_ns()), json_escape(name).c_str(), g_module_id,
             static_cast<long>(syscall(SYS_gettid)), what.c_str());
    std::string line = head;
    if (!extra.empty())
        line += "," + extra;
    line += "}\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size()); // one write per line: lines never interleave
    (void)w;
    close(fd);
}

std::string hex_field(const char *key, uint32_t v)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "\"%s\":\"0x%08x\"", key, v);
    return buf;
}

std::string num_field(const char *key, long long v)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "\"%s\":%lld", key, v);
    return buf;
}

std::string str_field(const char *key, const std::string &v)
{
    return "\"" + std::string(key) + "\":\"" + json_escape(v) + "\"";
}

// ---------------------------------------------------------------- module context

struct FakeCtx {
    // The settings are fixed after fake_init; received counts every fake_receive_event call and is
    // reported in the destroy line.
    Config cfg;
    std::atomic<uint64_t> received {0};
    // The control thread and its wake pipe exist only while control_running is true; stop_control
    // tears them down.
    pthread_t control_thread {};
    bool control_running = false;
    int wake_pipe[2] = {-1, -1};
};

void journal(FakeCtx *c, const std::string &what, const std::string &extra = "")
{
    journal_write(c->cfg.journal, c->cfg.name, what, extra);
}

// The event's from field is always this copy's module ID. Each event is released right after
// sending. A failed allocation journals send_failed and ends the loop without the summary line.
void do_send(FakeCtx *c, const SendSpec &spec)
{
    for (int i = 0; i < spec.count; i++) {
        qaxd_event_t *ev = qaxd_event_alloc(spec.payload_size);
        if (!ev) {
            journal(c, "send_failed");
            return;
        }
        ev->to = spec.to;
        ev->from = g_module_id;
        ev->type = spec.type;
        ev->send_flags = spec.flags;
        if (spec.sync)
            send_qaxd_event_sync(ev);
        else
            send_qaxd_event_async(ev);
        qaxd_event_release(ev);
    }
    journal(c, "send",
            hex_field("to", spec.to) + "," + hex_field("type", spec.type) + "," + num_field("sync", spec.sync) + "," +
                num_field("flags", spec.flags) + "," + num_field("count", spec.count));
}

// Journaled before and after the manager call, so the journal shows whether the call returned.
void do_react(FakeCtx *c, std::vector<std::string> features)
{
    std::string list;
    for (const auto &f : features)
        list += (list.empty() ? "" : " ") + f;
    journal(c, "react", str_field("features", list));
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    journal(c, "react_done", str_field("features", list));
}

// Journals the reload request and then the manager's result.
void do_reload(FakeCtx *c, uint32_t id)
{
    journal(c, "reload", hex_field("target", id));
    bool ok = ModuleMgr::GetInstance()->ReloadModule(id);
    journal(c, "reload_done", hex_field("target", id) + "," + num_field("ok", ok));
}

// Control commands are "send SPECS", "react FEATURE...", "reload HEXID" and "exit". The last sends
// the core module an async exit event. Any other line is journaled as control and otherwise
// ignored.
void run_control_line(FakeCtx *c, const std::string &line)
{
    std::vector<std::string> words;
    for (const auto &w : split(line, ' '))
        if (!w.empty())
            words.push_back(w);
    if (words.empty())
        return;
    journal(c, "control", str_field("cmd", line));
    if (words[0] == "send" && words.size() >= 2) {
        for (const auto &spec : parse_send_list(words[1]))
            do_send(c, spec);
    } else if (words[0] == "react") {
        do_react(c, std::vector<std::string>(words.begin() + 1, words.end()));
    } else if (words[0] == "reload" && words.size() >= 2) {
        uint32_t id = 0;
        if (parse_u32(words[1], id, 16))
            do_reload(c, id);
    } else if (words[0] == "exit") {
        SendSpec spec;
        spec.to = QAXD_MODULE_CORE;
        spec.type = QAXD_EVENT_CORE_EXIT;
        spec.sync = false;
        do_send(c, spec);
    }
}

// Polls the FIFO and the wake pipe with no timeout; readability on the wake pipe ends the loop.
// The FIFO is non-blocking, so a read with no data just polls again. Partial input waits in
// pending until its newline arrives.
void *control_main(void *arg)
{
    auto *c = static_cast<FakeCtx *>(arg);
    // Read-write, so the FIFO never reports end-of-file when a writer closes it.
    int fd = open(c->cfg.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        journal(c, "control_failed", str_field("path", c->cfg.control));
        return nullptr;
    }
    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {c->wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            run_control_line(c, line);
        }
    }
    close(fd);
    return nullptr;
}

// The flag is cleared first, so a second call returns at once. Joining would wait on itself when a
// control command leads here from the control thread, so that thread is detached instead.
void stop_control(FakeCtx *c)
{
    if (!c->control_running)
        return;
    c->control_running = false;
    ssize_t w = write(c->wake_pipe[1], "x", 1);
    (void)w;
    if (pthread_equal(pthread_self(), c->control_thread))
        pthread_detach(c->control_thread); // stopped by its own command; see README
    else
        pthread_join(c->control_thread, nullptr);
    close(c->wake_pipe[0]);
    close(c->wake_pipe[1]);
    c->wake_pipe[0] = c->wake_pipe[1] = -1;
}

// Skipped when nothing was registered. Otherwise a single call with a count of 0 and no entries is
// made, and its rc is journaled.
void unregister_all(FakeCtx *c)
{
    if (c->cfg.registrations.empty())
        return;
    int rc = QAXDDispatchEventUnregister(g_module_id, 0, nullptr);
    journal(c, "unregister", num_field("rc", rc));
}

// ---------------------------------------------------------------- entries

void *fake_init(const char *args)
{
    // A context owned by the manager from here until fake_destroy deletes it.
    auto *c = new FakeCtx();
    c->cfg = parse_config(args);
    // Updates the copy used by fake_unloaded, so a journal given in the arguments also gets the
    // unloaded line.
    g_journal_path = c->cfg.journal;
    journal(c, "init", str_field("args", args ? args : ""));
    // "init=fail" journals both lines and returns nullptr, so the manager gets no context.
    if (c->cfg.init_fail) {
        journal(c, "init_failed");
        delete c;
        return nullptr;
    }
    return c;
}

void fake_destroy(void *ctx)
{
    auto *c = static_cast<FakeCtx *>(ctx);
    if (!c)
        return;
    stop_control(c);
    journal(c, "destroy", num_field("received", static_cast<long long>(c->received.load())));
    delete c;
}

// A nonzero start_rc is returned before any registration, send or control thread. Otherwise start
// always returns 0, even when the FIFO or thread cannot be set up.
int fake_start(void *ctx)
{
    auto *c = static_cast<FakeCtx *>(ctx);
    journal(c, "start", num_field("rc", c->cfg.start_rc));
    if (c->cfg.start_rc != 0)
        return c->cfg.start_rc;
    if (!c->cfg.registrations.empty()) {
        int rc = QAXDDispatchEventRegister(g_module_id, static_cast<uint32_t>(c->cfg.registrations.size()),
                                           c->cfg.registrations.data());
        journal(c, "register",
                num_field("rc", rc) + "," + num_field("count", static_cast<long long>(c->cfg.registrations.size())));
    }
    for (const auto &spec : c->cfg.send_start)
        do_send(c, spec);
    if (!c->cfg.control.empty()) {
        struct stat st;
        // The FIFO is created only when nothing exists at that path.
        if (stat(c->cfg.control.c_str(), &st) != 0)
            mkfifo(c->cfg.control.c_str(), 0600);
        // control_running is set only when both the pipe and the thread succeed, so stop_control
        // never joins a thread that was not created.
        if (pipe2(c->wake_pipe, O_CLOEXEC) == 0 && pthread_create(&c->control_thread, nullptr, control_main, c) == 0)
            c->control_running = true;
    }
    return 0;
}

void fake_stop(void *ctx)
{
    auto *c = static_cast<FakeCtx *>(ctx);
    // The control thread is stopped first, so no control command runs during or after
    // unregistering.
    stop_control(c);
    if (c->cfg.unregister_on == "stop")
        unregister_all(c);
    journal(c, "stop");
}

void fake_notify_stop(void *ctx)
{
    auto *c = static_cast<FakeCtx *>(ctx);
    if (c->cfg.unregister_on == "notify_stop")
        unregister_all(c);
    journal(c, "notify_stop");
}

// Returns the module ID, whatever context is passed.
uint32_t fake_interested_event(void *) { return g_module_id; }

uint32_t fake_module_id(void)
{
    // May be called before init, so identity is resolved here too.
    resolve_identity();
    return g_module_id;
}

void fake_crash(void *ctx) { journal(static_cast<FakeCtx *>(ctx), "crash"); }

// The fields of a scan request, and the bytes read through its engine I/O plug-in (from
// offset 0 to the end) with their SHA-256, as a scan would read them.
std::string request_fields(const qaxd_scan_request *rq)
{
    std::string f = str_field("uuid", std::string(rq->uuid, strnlen(rq->uuid, sizeof(rq->uuid)))) + "," +
                    num_field("profile_type", rq->profile_type) + "," + num_field("request_kind", rq->request_kind) +
                    "," + num_field("event_type", rq->event_type) + "," + num_field("fs_kind", rq->fs_kind) + "," +
                    num_field("file_id", static_cast<long long>(rq->file_id)) + "," + num_field("option", rq->option) +
                    "," + str_field("target", rq->target ? rq->target : "") + "," +
                    num_field("target_size", static_cast<long long>(rq->target_size)) + "," +
                    num_field("mode", rq->mode) + "," + num_field("uid", rq->uid) + "," +
                    num_field("mtime_ns", static_cast<long long>(rq->mtime_ns)) + "," +
                    num_field("has_ioplugin", rq->ioplugin != nullptr);
    // The content digest needs both read and seek. A failed seek leaves rc nonzero, so nothing is
    // read and the digest is that of no bytes.
    ZEIOPlugIn *io = rq->ioplugin;
    if (io && io->cf_Read && io->cf_Seek) {
        int pos = 0;
        long long bytes = 0;
        int rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md_ctx, EVP_sha256(), nullptr);
        char buf[65536];
        unsigned int got = 0;
        // Reads until a read fails or returns 0 bytes. read_rc is the last rc, 0 after a normal
        // end of file.
        while (rc == 0 && (rc = io->cf_Read(io->context, buf, sizeof(buf), &got)) == 0 && got > 0) {
            EVP_DigestUpdate(md_ctx, buf, got);
            bytes += got;
        }
        EVP_DigestFinal_ex(md_ctx, md, &md_len);
        EVP_MD_CTX_free(md_ctx);
        std::string hex;
        for (unsigned int i = 0; i < md_len; i++) {
            char b[3];
            snprintf(b, sizeof(b), "%02x", md[i]);
            hex += b;
        }
        // -1 when the plug-in has no size callback.
        int size = -1;
        if (io->cf_GetSize)
            io->cf_GetSize(io->context, &size);
        f += "," + num_field("read_rc", rc) + "," + num_field("bytes", bytes) + "," + str_field("sha256", hex) + "," +
             num_field("io_size", size);
    }
    return f;
}

// Fills every field of a metrics record with a value derived from its byte offset o:
// 64-bit and 32-bit counters 1000 + o, bytes (flags) 1 when o is even else 0, inline
// texts "t@o" (or every byte 'u' and no NUL) and owned texts "p@o" (none with texts
// false). Owned texts already there are freed first.
void metrics_fill(EventDispatchResultMetrics *m, bool texts, bool unterminated)
{
    // The 8-byte word loop also writes over the owned pointers, so the free loop must run first
    // and the last loop must set every owned pointer, to a string or to nullptr.
    unsigned char *base = reinterpret_cast<unsigned char *>(m);
    char **owned[] = {&m->im.imengine,     &m->sensor.metricsReport, &m->ac.acengine,
                      &m->spareTexts[0],   &m->spareTexts[1],        &m->topNScannedFiles,
                      &m->topNBusyProcess, &m->topNDirPath,          &m->topNSpare};
    for (char **p : owned) {
        free(*p);
        *p = nullptr;
    }
    for (size_t o = 0; o + 8 <= sizeof(*m); o += 8) {
        // The word at offset 16 gets 1016, so each counter shows where it sits in the record.
        uint64_t v = 1000 + o;
        memcpy(base + o, &v, sizeof(v));
    }
    auto inline_text = [&](char *field, size_t size) {
        memset(field, 0, size);
        if (unterminated)
            memset(field, 'u', size); // every byte used, no NUL
        else
            snprintf(field, size, "t@%zu", static_cast<size_t>(reinterpret_cast<unsigned char *>(field) - base));
    };
    // Stores 1 when the field's offset is even, else 0.
    auto flag = [&](uint8_t *field) { *field = ((reinterpret_cast<unsigned char *>(field) - base) % 2) == 0; };
    // The ods block is zeroed and rebuilt, so its 32-bit counters hold 1000 + their own offset
    // rather than pieces of the 64-bit fill.
    memset(&m->ods, 0, sizeof(m->ods));
    flag(&m->ods.mtOdsEnabled);
    for (int32_t *f : {&m->ods.numOfThreadScanCount, &m->ods.numOfQueuedTask, &m->ods.numOfBypassScan})
        *f = static_cast<int32_t>(1000 + (reinterpret_cast<unsigned char *>(f) - base));
    inline_text(m->metaInv.engineVersion, sizeof(m->metaInv.engineVersion));
    inline_text(m->metaInv.processTableVersion, sizeof(m->metaInv.processTableVersion));
    // Eight bytes around the success flag are cleared before the flag is set.
    memset(&m->ac.acScanSuccess, 0, 8);
    flag(&m->ac.acScanSuccess);
    memset(&m->rtConfig, 0, sizeof(m->rtConfig));
    for (uint8_t *f : {&m->rtConfig.marloFileScanEnabled, &m->rtConfig.mivoEnabled, &m->rtConfig.mivoReportEnabled,
                       &m->rtConfig.scanEnabled})
        flag(f);
    inline_text(m->rtConfig.scanSchedule, sizeof(m->rtConfig.scanSchedule));
    for (char **p : owned) {
        if (!texts) {
            *p = nullptr;
            continue;
        }
        char text[32];
        // For example, a pointer field at offset 200 gets a fresh copy of "p@200". The record now
        // owns it, and the next fill frees it.
        snprintf(text, sizeof(text), "p@%zu", static_cast<size_t>(reinterpret_cast<unsigned char *>(p) - base));
        *p = strdup(text);
    }
}

// The synchronous manual scan request as the journal shows it: paths joined by "|".
std::string ods_sync_fields(const qaxd_ods_sync_request *rq)
{
    std::string paths;
    for (uint32_t i = 0; i < rq->n_paths && rq->paths; i++)
        paths += std::string(i ? "|" : "") + (rq->paths[i] ? rq->paths[i] : "");
    // One byte larger and zeroed, so a trace ID that fills its whole array still ends in NUL.
    char trace[sizeof(rq->trace_id) + 1] = {0};
    memcpy(trace, rq->trace_id, sizeof(rq->trace_id));
    return str_field("batch", rq->batch_id ? rq->batch_id : "") + "," + str_field("trace", trace) + "," +
           num_field("action", rq->action) + "," + num_field("n_paths", rq->n_paths) + "," + str_field("paths", paths);
}

// The answer of the per-file scan service from a fixture file: "rc N", "counts SCANNED
// INFECTED" and one "file PATH|NAME|MAJOR|ACTION|QTN|ERROR" line per infected file (QTN "-"
// for none), in order.
qaxd_convert_ods_sync_result *ods_sync_answer(const std::string &path, qaxd_ods_sync_request *rq)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    // The result keeps rq as its request and is later freed through the event's result destructor.
    // Lines matching none of the three forms are ignored.
    qaxd_convert_ods_sync_result *r = qaxd_event_new_convert_ods_sync_result();
    r->request = rq;
    r->response = qaxd_event_new_ods_sync_response();
    // tail always points at the last next link, so infected files keep their order in the fixture.
    qaxd_ods_sync_infected_file **tail = &r->response->infected_files;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.compare(0, 3, "rc ") == 0) {
            r->rc = static_cast<int32_t>(strtol(l.c_str() + 3, nullptr, 10));
        } else if (l.compare(0, 7, "counts ") == 0) {
            unsigned a = 0, b = 0;
            sscanf(l.c_str() + 7, "%u %u", &a, &b);
            r->response->files_scanned = a;
            r->response->files_infected = b;
        } else if (l.compare(0, 5, "file ") == 0) {
            std::vector<std::string> p = split(l.substr(5), '|');
            // A file line must have exactly six '|' fields or it is skipped.
            if (p.size() != 6)
                continue;
            qaxd_ods_sync_infected_file *n = qaxd_event_new_ods_sync_infected_file();
            n->path = strdup(p[0].c_str());
            n->virus_name = strdup(p[1].c_str());
            n->major_type = static_cast<int32_t>(strtol(p[2].c_str(), nullptr, 10));
            n->action = static_cast<uint32_t>(strtoul(p[3].c_str(), nullptr, 10));
            // "-" means no quarantine ID, which leaves a null pointer.
            n->quarantine_id = p[4] == "-" ? nullptr : strdup(p[4].c_str());
            n->error_code = static_cast<int32_t>(strtol(p[5].c_str(), nullptr, 10));
            *tail = n;
            tail = &n->next;
        }
    }
    fclose(f);
    return r;
}

// Steps run in a fixed order. First come the journal lines, the sleep and the send, react and
// reload actions. Then the fields of a result the caller supplied are set. After that, at most one
// new result is built (sync manual scan, scan result or include filter). Last, the out-block
// replies are written. The configured rc, default 0, is returned.
int fake_receive_event(void *ctx, qaxd_event_t *ev, void **result, unsigned long *result_size)
{
    auto *c = static_cast<FakeCtx *>(ctx);
    const Config &cfg = c->cfg;
    c->received.fetch_add(1, std::memory_order_relaxed);
    std::string fields;
    if (cfg.journal_events) {
        fields = hex_field("type", ev->type) + "," + hex_field("from", ev->from) + "," + hex_field("to", ev->to) + "," +
                 num_field("payload_size", static_cast<long long>(ev->payload_size)) + "," +
                 num_field("sync", ev->sync) + "," + num_field("flags", ev->send_flags) + "," +
                 num_field("seq", ev->seq) + "," + num_field("has_result", ev->result != nullptr);
        if (cfg.journal_payload && ev->payload) {
            // The payload hex is capped at journal_payload bytes, so a payload of 100 with a cap
            // of 16 logs 32 hex digits.
            size_t n =
                ev->payload_size < cfg.journal_payload ? static_cast<size_t>(ev->payload_size) : cfg.journal_payload;
            std::string hex;
            for (size_t i = 0; i < n; i++) {
                char b[3];
                snprintf(b, sizeof(b), "%02x", static_cast<const unsigned char *>(ev->payload)[i]);
                hex += b;
            }
            fields += "," + str_field("payload_hex", hex);
        }
        journal(c, "recv", fields);
    }

    long want_request = 0;
    // Requires a payload, which is read as a scan request.
    if (ev->payload && lookup(cfg.journal_request, ev->type, want_request) && want_request)
        journal(c, "request", request_fields(static_cast<const qaxd_scan_request *>(ev->payload)));

    long ms = 0;
    if (lookup(cfg.sleep_ms, ev->type, ms) && ms > 0) {
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        // nanosleep leaves the remaining time in ts, so an interrupted sleep resumes for what is
        // left.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    }
    // send_on, react_on and reload_on use exact matches only; the key-0 default does not apply to
    // them.
    auto send_it = cfg.send_on.find(ev->type);
    if (send_it != cfg.send_on.end())
        for (const auto &spec : send_it->second)
            do_send(c, spec);
    auto react_it = cfg.react_on.find(ev->type);
    if (react_it != cfg.react_on.end())
        do_react(c, react_it->second);
    auto reload_it = cfg.reload_on.find(ev->type);
    if (reload_it != cfg.reload_on.end())
        do_reload(c, reload_it->second);

    uint32_t action = 0;
    // The action is written only when the caller passed a result and the action is nonzero.
    // scan_rc also needs the result to check as the file-scan type.
    if (ev->result && lookup(cfg.act, ev->type, action) && action) {
        auto *r = static_cast<EventDispatchResult *>(ev->result);
        r->action = action;
        long scan_rc = 0;
        if (lookup(cfg.scan_rc, ev->type, scan_rc) &&
            IsValidEventDispatchResult(r, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN))
            static_cast<qaxd_dispatch_file_scan_data *>(r->data)->scan_rc = static_cast<uint32_t>(scan_rc);
    }
    long cpu_limit = 0;
    // Needs a result of the file-scan type, but no act setting.
    if (ev->result && lookup(cfg.cpu_limit, ev->type, cpu_limit) &&
        IsValidEventDispatchResult(static_cast<EventDispatchResult *>(ev->result), QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN))
        static_cast<qaxd_dispatch_file_scan_data *>(static_cast<EventDispatchResult *>(ev->result)->data)->cpu_limit =
            static_cast<int32_t>(cpu_limit);
    std::string hex;
    std::vector<std::string> include;
    long status = 0;
    // "notexts" fills with null owned texts, and "unterminated" fills inline texts without NUL.
    // Any other nonempty value fills with NUL-terminated texts.
    if (!cfg.metrics_fill.empty() && ev->type == QAXD_EVENT_DISPATCHER_GET_METRICS && ev->result &&
        IsValidEventDispatchResult(static_cast<EventDispatchResult *>(ev->result), QAXD_DISPATCH_RESULT_TYPE_METRICS)) {
        auto *r = static_cast<EventDispatchResult *>(ev->result);
        if (r->data)
            metrics_fill(static_cast<EventDispatchResultMetrics *>(r->data), cfg.metrics_fill != "notexts",
                         cfg.metrics_fill == "unterminated");
    }
    // The payload must be exactly one sync request. The request is always journaled, and an answer
    // is built only when a fixture is set and no result exists yet.
    if (ev->type == AMSCAN_MS_SYNC && ev->payload && ev->payload_size == sizeof(qaxd_ods_sync_request)) {
        auto *rq = static_cast<qaxd_ods_sync_request *>(ev->payload);
        journal(c, "ods_sync", ods_sync_fields(rq));
        if (!cfg.ods_sync.empty() && !ev->result) {
            qaxd_convert_ods_sync_result *r = ods_sync_answer(cfg.ods_sync, rq);
            // A missing fixture file leaves the event without a result.
            if (r) {
                ev->result = r;
                ev->result_size = sizeof(*r);
                ev->result_destructor = qaxd_event_free_convert_ods_sync_result;
            }
        }
    } else if (!ev->result && ev->payload && lookup(cfg.scan_result, ev->type, status)) {
        // A scan result with this file status for the request in the payload.
        qaxd_scan_result *sr = qaxd_event_new_scan_result();
        // The payload is read as the scan request whose UUID and target the result copies.
        const auto *rq = static_cast<const qaxd_scan_request *>(ev->payload);
        if (sr) {
            memcpy(sr->uuid, rq->uuid, sizeof(sr->uuid));
            sr->target = rq->target ? strdup(rq->target) : nullptr;
            // Filled as scan control fills it: the scan status, and the engine's own
            // status of the outer file (1 for a detection).
            sr->virus_found = static_cast<int32_t>(status);
            // Any other status gives the top layer status 0.
            sr->top_layer_status = status == QAXD_SCAN_STATUS_VIRUS ? 1 : 0;
            ev->result = sr;
            ev->result_size = sizeof(*sr);
            ev->result_destructor = qaxd_event_free_scan_result;
        }
    } else if (!ev->result && lookup(cfg.filter_include, ev->type, include)) {
        // A scan filter of include directories, as scan control answers START_ODS.
        auto *f = static_cast<qaxd_rtscan_filter *>(calloc(1, sizeof(qaxd_rtscan_filter)));
        f->nr_include_dir = static_cast<uint32_t>(include.size());
        // One extra zeroed slot keeps the directory array null-terminated.
        f->include_dirs = static_cast<char **>(calloc(include.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < include.size(); i++)
            f->include_dirs[i] = strdup(include[i].c_str());
        ev->result = f;
        ev->result_size = sizeof(*f);
        ev->result_destructor = qaxd_event_free_rtscan_filter;
    } else if (result && result_size && lookup(cfg.reply_hex, ev->type, hex) && hex.size() >= 2) {
        size_t n = hex.size() / 2;
        auto *block = static_cast<unsigned char *>(malloc(n));
        for (size_t i = 0; block && i < n; i++)
            block[i] = static_cast<unsigned char>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
        if (block) {
            *result = block;
            *result_size = n;
        }
    }
    std::string words;
    // Only a result of the query-VM type is changed.
    if (ev->result && lookup(cfg.vm_words, ev->type, words) &&
        IsValidEventDispatchResult(static_cast<EventDispatchResult *>(ev->result),
                                   QAXD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        auto *data = static_cast<qaxd_dispatch_query_vm_data *>(static_cast<EventDispatchResult *>(ev->result)->data);
        std::vector<std::string> w = split(words, ':');
        // Word i of the setting goes to word[i], for at most nine words. "5::7" sets word 0 to 5
        // and word 2 to 7 and keeps word 1.
        for (size_t i = 0; i < w.size() && i < 9; i++)
            if (!w[i].empty())
                data->word[i] = static_cast<uint32_t>(parse_long(w[i], 0));
    }
    std::string bytes;
    if (result && result_size && lookup(cfg.reply_bytes, ev->type, bytes)) {
        bool text = false;
        lookup(cfg.reply_is_text, ev->type, text);
        // One zero byte always follows the copied bytes, and reply_text adds a second. The
        // reported size still counts only the bytes, so "ab%2C" gives size 3 in a 5-byte block.
        char *block = static_cast<char *>(calloc(1, bytes.size() + (text ? 1 : 0) + 1));
        if (block) {
            memcpy(block, bytes.data(), bytes.size());
            std::string size;
            *result = block;
            *result_size = bytes.size();
            // reply_size overrides the reported size without changing the block: "none" reports
            // all bits set, a number reports that number.
            if (lookup(cfg.reply_size, ev->type, size))
                *result_size = size == "none" ? ~0ul : static_cast<unsigned long>(parse_long(size, 0));
        }
    }
    long reply = 0;
    // Runs after reply_bytes, so when both are set this 4-byte integer is what the caller gets.
    if (result && result_size && lookup(cfg.reply, ev->type, reply)) {
        auto *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (block) {
            *block = static_cast<int32_t>(reply);
            *result = block;
            *result_size = sizeof(int32_t);
        }
    }
    int rc = 0;
    lookup(cfg.rc, ev->type, rc);
    if (cfg.journal_events)
        journal(c, "done", hex_field("type", ev->type) + "," + num_field("rc", rc));
    return rc;
}

// Positional, so the entries must follow the order of the fields in qaxd_operations.
const qaxd_operations g_full_ops = {
    fake_init,          fake_destroy,   fake_start, fake_stop,        fake_interested_event,
    fake_receive_event, fake_module_id, fake_crash, fake_notify_stop,
};
// Static, so the pointer returned by get_qaxd_operations stays valid after the call.
qaxd_operations g_shaped_ops; // the table with entries removed by FAKEMOD_OPS

// Runs when this copy is unloaded, using the path saved at identity resolution or by fake_init.
__attribute__((destructor)) void fake_unloaded()
{
    if (!g_journal_path.empty())
        journal_write(g_journal_path, g_stem, "unloaded", "");
}

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    // Resolved first, so the per-instance variable name is built from this copy's stem.
    resolve_identity();
    const char *shape = env_for_instance("FAKEMOD_OPS_", "FAKEMOD_OPS");
    if (!shape || !*shape)
        return &g_full_ops;
    std::string s = shape;
    // Options are matched as substrings and can be combined, as in "no_crash+no_notify_stop". Any
    // nonempty value returns the shaped table even when no option matches, and "no_table" returns
    // no table at all.
    if (s.find("no_table") != std::string::npos)
        return nullptr;
    g_shaped_ops = g_full_ops;
    if (s.find("no_module_id") != std::string::npos)
        g_shaped_ops.module_id = nullptr;
    if (s.find("no_notify_stop") != std::string::npos)
        g_shaped_ops.notify_stop = nullptr;
    if (s.find("no_crash") != std::string::npos)
        g_shaped_ops.crash = nullptr;
    return &g_shaped_ops;
}
