// Stand-in of the feedback engine: scripted answers, texts and latency, and a journal of
// calls, decoded options, live handles and misuse. See README.md.
#include "qvufeng.h"
#include "standin_journal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

// Context handle: holds the GUID set by QV_UF_setHandleOption. rating is true while
// QV_CS_rateFileCtx uses it, so two overlapping ratings or a release mid-rating can be journalled.
struct _tagQV_UF_CTX_HANDLE_INTERNAL {
    std::string guid;
    bool rating = false; // a rating runs on it now
};

// Hash handle: hex digests filled by QV_CS_setHashToHandle. A rating needs at least one of them
// set.
struct _tagQV_CS_HASH_HANDLE_INTERNAL {
    std::string sha1, md5; // hex; empty when not set
};

namespace {

// Name of the environment variable that standin::Journal is given to pick the journal file.
const char kJournal[] = "QVUFENG_STANDIN_JOURNAL";

using standin::JsonStr;

void journal(const std::string &fields) { standin::Journal(kJournal, fields); }

// num and str start with a comma so they follow call(...), which has none: call("x") + num("rc",1)
// gives "call":"x","rc":1.
std::string num(const char *key, long long v) { return std::string(",\"") + key + "\":" + std::to_string(v); }
std::string str(const char *key, const std::string &v) { return std::string(",\"") + key + "\":" + JsonStr(v); }
std::string call(const char *name) { return std::string("\"call\":") + JsonStr(name); }

// Writes its own journal line, so a misused call yields a misuse line and then the call's line.
void misuse(const char *in, const std::string &what) { journal(call("misuse") + str("in", in) + str("what", what)); }

// A text field of `size` bytes: the text up to its NUL, or false when there is none.
bool field_text(const char *field, size_t size, std::string &out)
{
    // Only the first size bytes are scanned, so a field filled to its end without a NUL fails
    // instead of reading past it.
    const void *nul = memchr(field, 0, size);
    if (!nul)
        return false;
    out.assign(field, static_cast<const char *>(nul) - field);
    return true;
}

// ---------------------------------------------------------------- script

struct Script {
    // The key is the plain call name, or the name plus "." and the option id or hash kind for
    // QV_CS_setOption and QV_CS_setHashToHandle.
    std::map<std::string, long> rc; // forced results: "QV_CS_setOption" or "QV_CS_setOption.2"
    std::string rate_text;          // empty: a text describing the request
    // 4096 fills the whole text, leaving no terminator.
    long rate_fill = 0;             // > 0: that many 'x' instead of a text (4096: no NUL)
    long rate_ms = 0;
    // The name of a gate file: QV_CS_rateFileCtx polls until it no longer exists.
    std::string rate_wait; // ratings wait while this file exists
    unsigned version[3] = {2, 5, 1077};

    bool forced(const std::string &name, long &v) const
    {
        auto it = rc.find(name);
        if (it == rc.end())
            return false;
        v = it->second;
        return true;
    }
};

// Only lines with '#' in the first column are comments, so '#' elsewhere stays part of a value
// such as rate_text. The first word is the key and the rest follows the spaces after it. Unknown
// keys are ignored, and later lines override earlier ones.
std::shared_ptr<const Script> parse_script(FILE *f)
{
    auto s = std::make_shared<Script>();
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '#')
            continue;
        char key[64], a[256];
        int used = 0;
        if (sscanf(line, "%63s %n", key, &used) != 1)
            continue;
        const char *rest = line + used;
        if (strcmp(key, "rate_text") == 0) {
            s->rate_text = rest;
        } else if (strcmp(key, "rc") == 0) {
            long v;
            // %li accepts decimal, 0x hex and leading-0 octal: "rc QV_CS_setOption.2 -10" sets
            // that key to -10.
            if (sscanf(rest, "%255s %li", a, &v) == 2)
                s->rc[a] = v;
        } else if (strcmp(key, "rate_fill") == 0) {
            // strtol with base 0. A non-numeric value gives 0, which turns filling off.
            s->rate_fill = strtol(rest, nullptr, 0);
        } else if (strcmp(key, "rate_wait") == 0) {
            s->rate_wait = rest;
        } else if (strcmp(key, "rate_ms") == 0) {
            s->rate_ms = strtol(rest, nullptr, 0);
        } else if (strcmp(key, "version") == 0) {
            (void)sscanf(rest, "%u.%u.%u", &s->version[0], &s->version[1], &s->version[2]);
        }
    }
    return s;
}

std::mutex g_script_mutex;
std::shared_ptr<const Script> g_script = std::make_shared<Script>();
// Identity of the loaded file; it is meaningful only while g_script_loaded is true.
struct stat g_script_stat;
bool g_script_loaded = false;

// The current script: re-read whenever the file changes (one stat per call).
std::shared_ptr<const Script> script()
{
    // The variable is read on every call, so changing it takes effect on the next call.
    const char *path = getenv("QVUFENG_STANDIN_SCRIPT");
    struct stat st;
    // The stat runs before taking the lock; only comparing and swapping the snapshot is
    // serialised.
    bool present = path && *path && stat(path, &st) == 0;
    std::lock_guard<std::mutex> lock(g_script_mutex);
    // No file: reset to defaults once, on the first miss after a load.
    if (!present) {
        if (g_script_loaded) {
            g_script = std::make_shared<Script>();
            g_script_loaded = false;
        }
        return g_script;
    }
    // The inode is compared as well, so a file replaced by rename is reloaded even when size and
    // mtime match.
    if (g_script_loaded && st.st_ino == g_script_stat.st_ino && st.st_size == g_script_stat.st_size &&
        st.st_mtim.tv_sec == g_script_stat.st_mtim.tv_sec && st.st_mtim.tv_nsec == g_script_stat.st_mtim.tv_nsec)
        return g_script;
    // If the open fails, the old script is kept and the stat is not recorded, so the next call
    // tries again.
    FILE *f = fopen(path, "re");
    if (!f)
        return g_script;
    g_script = parse_script(f);
    (void)fclose(f);
    g_script_stat = st;
    g_script_loaded = true;
    return g_script;
}

// The scripted code for name, or normal if none. Each call goes through script(), so each call
// stats the file.
long result_of(const std::string &name, long normal)
{
    long v;
    return script()->forced(name, v) ? v : normal;
}

// ---------------------------------------------------------------- engine state

std::mutex g_mutex; // guards everything below
bool g_cs_open = false;
bool g_uf_open = false;
// Live handle pointers. Calls check membership before dereferencing, and uninit counts what is
// left.
std::set<QV_UF_CTX_HANDLE> g_handles;
std::set<QV_CS_HASH_HANDLE> g_hashes;

// Atomics let logging read the sinks without holding g_mutex.
struct LogSinks {
    std::atomic<bool> enabled {false};
    std::atomic<QV_LOG_WRITE_FUNC> write {nullptr};
    std::atomic<QV_LOG_CHECK_FUNC> check {nullptr};
};
LogSinks g_cs_log, g_uf_log;

void engine_log(LogSinks &sinks, int level, const char *function, int line, const std::string &message)
{
    QV_LOG_WRITE_FUNC write = sinks.write.load();
    QV_LOG_CHECK_FUNC check = sinks.check.load();
    // A line goes out only when enabled, when write is set, and when check is absent or accepts
    // the level.
    if (!sinks.enabled.load() || !write || (check && !check(level)))
        return;
    // The module name depends on which sink set was passed.
    write(level, &sinks == &g_cs_log ? "qvcse" : "qvufe", function, "qvufeng.cpp", line, message.c_str());
}

// Engine calls that need the rating engine open; false (journalled) otherwise.
bool need_open(const char *in)
{
    if (g_cs_open)
        return true;
    misuse(in, "engine not open");
    return false;
}

bool known_handle(const char *in, QV_UF_CTX_HANDLE h)
{
    // Null pointers and pointers not in the set, such as released ones, are rejected before any
    // dereference.
    if (h && g_handles.count(h))
        return true;
    misuse(in, "unknown handle");
    return false;
}

bool known_hash(const char *in, QV_CS_HASH_HANDLE h)
{
    if (h && g_hashes.count(h))
        return true;
    misuse(in, "unknown hash handle");
    return false;
}

// Journal names of the known option ids. nullptr marks an unknown id, which decode_option rejects.
const char *option_name(int id)
{
    switch (id) {
    case QV_CS_OPTION_RS_INFO: return "QV_CS_OPTION_RS_INFO";
    case QV_CS_OPTION_PROXY_INFO: return "QV_CS_OPTION_PROXY_INFO";
    case QV_CS_OPTION_RATING_TYPE: return "QV_CS_OPTION_RATING_TYPE";
    case QV_CS_OPTION_CACHE_SIZE: return "QV_CS_OPTION_CACHE_SIZE";
    case QV_CS_OPTION_RS_TIMEOUT: return "QV_CS_OPTION_RS_TIMEOUT";
    case QV_CS_OPTION_RS_CONN_TIMEOUT: return "QV_CS_OPTION_RS_CONN_TIMEOUT";
    case QV_CS_OPTION_RATING_PROTOCOL: return "QV_CS_OPTION_RATING_PROTOCOL";
    case QV_CS_OPTION_AUTH_TOKEN: return "QV_CS_OPTION_AUTH_TOKEN";
    case QV_CS_OPTION_SSL_MIN_VERSION: return "QV_CS_OPTION_SSL_MIN_VERSION";
    case QV_CS_OPTION_SSL_VERIFYPEER: return "QV_CS_OPTION_SSL_VERIFYPEER";
    case QV_CS_OPTION_SSL_VERIFYHOST: return "QV_CS_OPTION_SSL_VERIFYHOST";
    case QV_CS_OPTION_SSL_CIPHER_SUITES: return "QV_CS_OPTION_SSL_CIPHER_SUITES";
    default: return nullptr;
    }
}

// Decodes one option into journal fields; false (journalled as misuse) when malformed.
bool decode_option(int id, const void *value, uint32_t size, std::string &fields)
{
    const char *in = "QV_CS_setOption";
    if (!value) {
        misuse(in, "no value");
        return false;
    }
    switch (id) {
    case QV_CS_OPTION_RS_INFO: {
        // The size must equal the record exactly (260 bytes); the port is journalled as stored in
        // it.
        if (size != sizeof(QV_CS_SERVER_INFO)) {
            misuse(in, "server record of " + std::to_string(size) + " bytes");
            return false;
        }
        const QV_CS_SERVER_INFO *s = static_cast<const QV_CS_SERVER_INFO *>(value);
        std::string host;
        if (!field_text(s->host, sizeof(s->host), host)) {
            misuse(in, "unterminated server host");
            return false;
        }
        fields += str("host", host) + num("port", s->port);
        return true;
    }
    case QV_CS_OPTION_PROXY_INFO: {
        if (size != sizeof(QV_CS_PROXY_INFO)) {
            misuse(in, "proxy record of " + std::to_string(size) + " bytes");
            return false;
        }
        const QV_CS_PROXY_INFO *p = static_cast<const QV_CS_PROXY_INFO *>(value);
        std::string host, user, password;
        if (!field_text(p->host, sizeof(p->host), host) || !field_text(p->user, sizeof(p->user), user) ||
            !field_text(p->password, sizeof(p->password), password)) {
            misuse(in, "unterminated proxy field");
            return false;
        }
        // Only the password's length goes into the journal, never its text.
        fields += num("type", p->type) + str("host", host) + num("port", p->port) + str("user", user) +
                  num("password_len", static_cast<long long>(password.size()));
        return true;
    }
    case QV_CS_OPTION_AUTH_TOKEN:
        // A token of 1..1024 bytes. Its contents are not read; only the length is journalled.
        if (size == 0 || size > 1024) {
            misuse(in, "token of " + std::to_string(size) + " bytes");
            return false;
        }
        fields += num("token_len", size);
        return true;
    default:
        // Every other known option is a 4-byte integer: QV_CS_OPTION_RS_TIMEOUT with value 30 and
        // size 4 gives "value":30, while size 8 is misuse.
        if (!option_name(id) || size != sizeof(uint32_t)) {
            misuse(in, "option " + std::to_string(id) + " of " + std::to_string(size) + " bytes");
            return false;
        }
        uint32_t v;
        memcpy(&v, value, sizeof(v));
        fields += num("value", v);
        return true;
    }
}

// A scripted text wins. Otherwise the result is, for example, "guid=G sha1=ab… key=val", with MD5
// added if set and options lacking a key or value dropped.
std::string rating_text(const Script &s, const std::string &guid, const std::string &sha1, const std::string &md5,
                        const QV_CS_RATE_OPTION *options, int count)
{
    if (!s.rate_text.empty())
        return s.rate_text;
    std::string text = "guid=" + guid;
    if (!sha1.empty())
        text += " sha1=" + sha1;
    if (!md5.empty())
        text += " md5=" + md5;
    for (int i = 0; i < count; i++)
        if (options[i].key && options[i].value)
            text += std::string(" ") + options[i].key + "=" + options[i].value;
    return text;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- logging

static int init_log(LogSinks &sinks, const char *name, int enable, QV_LOG_WRITE_FUNC write, QV_LOG_CHECK_FUNC check)
{
    // The sinks are stored even when the script forces a failure result; init_log does not take
    // g_mutex.
    sinks.write = write;
    sinks.check = check;
    sinks.enabled = enable != 0;
    int rc = static_cast<int>(result_of(name, QV_OK));
    journal(call(name) + num("enable", enable) + num("rc", rc));
    return rc;
}

int QV_CS_initLog(int enable, QV_LOG_WRITE_FUNC write, QV_LOG_CHECK_FUNC check)
{
    return init_log(g_cs_log, "QV_CS_initLog", enable, write, check);
}

int QV_UF_initLog(int enable, QV_LOG_WRITE_FUNC write, QV_LOG_CHECK_FUNC check)
{
    return init_log(g_uf_log, "QV_UF_initLog", enable, write, check);
}

int QV_CS_enableLog(int enable)
{
    // Only the rating engine's sinks are switched; the other set changes only through
    // QV_UF_initLog.
    g_cs_log.enabled = enable != 0;
    int rc = static_cast<int>(result_of("QV_CS_enableLog", QV_OK));
    journal(call("QV_CS_enableLog") + num("enable", enable) + num("rc", rc));
    return rc;
}

// ---------------------------------------------------------------- engines

int QV_CS_initEng(const char *module_id, const char *product, void *reserved)
{
    (void)reserved;
    // A forced failure leaves the state alone. Opening an already open engine is journalled as
    // misuse but still succeeds.
    int rc = static_cast<int>(result_of("QV_CS_initEng", QV_OK));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (rc == QV_OK) {
            if (g_cs_open)
                misuse("QV_CS_initEng", "engine already open");
            g_cs_open = true;
        }
    }
    journal(call("QV_CS_initEng") + str("module", module_id ? module_id : "") + str("product", product ? product : "") +
            num("rc", rc));
    // The sink is called after the lock is released, so it may call back into the engine.
    if (rc == QV_OK)
        engine_log(g_cs_log, 4, __func__, __LINE__, "engine opened");
    return rc;
}

int QV_CS_uninitEng(void)
{
    int rc = static_cast<int>(result_of("QV_CS_uninitEng", QV_OK));
    size_t handles, hashes;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The result is ignored: closing an engine that is not open is journalled but proceeds.
        need_open("QV_CS_uninitEng");
        handles = g_handles.size();
        hashes = g_hashes.size();
        // Live handles are reported but not freed; they stay in the sets.
        if (handles)
            misuse("QV_CS_uninitEng", std::to_string(handles) + " handles alive");
        if (hashes)
            misuse("QV_CS_uninitEng", std::to_string(hashes) + " hash handles alive");
        g_cs_open = false; // closed whatever the answer: later calls are misuse
    }
    // "live" counts context handles only; hash handles appear only in the misuse line.
    journal(call("QV_CS_uninitEng") + num("live", static_cast<long long>(handles)) + num("rc", rc));
    return rc;
}

int QV_CS_setOption(int id, const void *value, uint32_t size)
{
    const char *name = option_name(id);
    // decode_option appends the decoded fields to this line.
    std::string fields = call("QV_CS_setOption") + num("id", id) + str("name", name ? name : "?");
    int rc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Not open gives NOT_INIT and a malformed option gives PARAM, before the script is
        // consulted. A valid option looks up the per-id key, then the plain name, then defaults to
        // 1.
        if (!need_open("QV_CS_setOption"))
            rc = QV_ERR_NOT_INIT;
        else if (!decode_option(id, value, size, fields))
            rc = QV_ERR_PARAM;
        else
            rc = static_cast<int>(result_of("QV_CS_setOption." + std::to_string(id), result_of("QV_CS_setOption", 1)));
    }
    journal(fields + num("rc", rc));
    return rc;
}

int QV_CS_purgeCache(void)
{
    int rc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        rc = need_open("QV_CS_purgeCache") ? static_cast<int>(result_of("QV_CS_purgeCache", QV_OK)) : QV_ERR_NOT_INIT;
    }
    journal(call("QV_CS_purgeCache") + num("rc", rc));
    return rc;
}

int QV_UF_initEng(const char *module_id, const char *product, void *reserved)
{
    (void)reserved;
    // Unlike QV_CS_initEng, opening twice is not flagged.
    int rc = static_cast<int>(result_of("QV_UF_initEng", QV_OK));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (rc == QV_OK)
            g_uf_open = true;
    }
    journal(call("QV_UF_initEng") + str("module", module_id ? module_id : "") + str("product", product ? product : "") +
            num("rc", rc));
    return rc;
}

int QV_UF_getEngineVersion(uint32_t *major, uint32_t *minor, uint32_t *build, void *reserved)
{
    (void)reserved;
    // Snapshot taken first; the version fields are read from it even if the file changes during
    // the call.
    std::shared_ptr<const Script> s = script();
    int rc = static_cast<int>(result_of("QV_UF_getEngineVersion", QV_OK));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Checks the feedback engine, not the rating engine. The outputs are written only when rc
        // is QV_OK, so a forced failure leaves them untouched.
        if (!g_uf_open) {
            misuse("QV_UF_getEngineVersion", "engine not open");
            rc = QV_ERR_NOT_INIT;
        } else if (!major || !minor || !build) {
            rc = QV_ERR_PARAM;
        }
    }
    if (rc == QV_OK) {
        *major = s->version[0];
        *minor = s->version[1];
        *build = s->version[2];
    }
    journal(call("QV_UF_getEngineVersion") + num("rc", rc));
    return rc;
}

int QV_UF_uninitEng(void)
{
    int rc = static_cast<int>(result_of("QV_UF_uninitEng", QV_OK));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Closed whatever the result; closing when not open is not flagged.
        g_uf_open = false;
    }
    journal(call("QV_UF_uninitEng") + num("rc", rc));
    return rc;
}

// ---------------------------------------------------------------- handles

int QV_UF_initHandle(QV_UF_CTX_HANDLE *handle)
{
    // The scripted result is fetched first; a forced failure allocates no handle.
    int rc = static_cast<int>(result_of("QV_UF_initHandle", QV_OK));
    size_t live;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A null out-pointer gives PARAM even when the engine is not open.
        if (!handle)
            rc = QV_ERR_PARAM;
        else if (!need_open("QV_UF_initHandle"))
            rc = QV_ERR_NOT_INIT;
        if (rc == QV_OK) {
            *handle = new _tagQV_UF_CTX_HANDLE_INTERNAL;
            g_handles.insert(*handle);
        }
        // Counted on failure too, so the journal always shows the number of live handles.
        live = g_handles.size();
    }
    journal(call("QV_UF_initHandle") + num("live", static_cast<long long>(live)) + num("rc", rc));
    return rc;
}

int QV_UF_uninitHandle(QV_UF_CTX_HANDLE *handle)
{
    // The release result cannot be scripted.
    int rc = QV_OK;
    size_t live;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A null or unknown handle frees nothing.
        if (!handle || !known_handle("QV_UF_uninitHandle", *handle)) {
            rc = QV_ERR_HANDLE;
        } else {
            // With the engine closed, the handle is still freed and nulled but NOT_INIT is
            // returned.
            if (!need_open("QV_UF_uninitHandle"))
                rc = QV_ERR_NOT_INIT;
            if ((*handle)->rating)
                misuse("QV_UF_uninitHandle", "handle released during a rating");
            // Released either way, so a misuse never shows up as a leak too.
            g_handles.erase(*handle);
            delete *handle;
            *handle = nullptr;
        }
        live = g_handles.size();
    }
    journal(call("QV_UF_uninitHandle") + num("live", static_cast<long long>(live)) + num("rc", rc));
    return rc;
}

int QV_UF_cleanHandle(QV_UF_CTX_HANDLE handle)
{
    int rc = QV_OK;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!known_handle("QV_UF_cleanHandle", handle)) {
            rc = QV_ERR_HANDLE;
        } else if (!need_open("QV_UF_cleanHandle")) {
            rc = QV_ERR_NOT_INIT;
        } else {
            if (handle->rating)
                misuse("QV_UF_cleanHandle", "handle cleaned during a rating");
            // Only the GUID is cleared. The handle stays live, and ratings on it fail with PARAM
            // until a new GUID is set.
            handle->guid.clear();
        }
    }
    journal(call("QV_UF_cleanHandle") + num("rc", rc));
    return rc;
}

int QV_UF_setHandleOption(QV_UF_CTX_HANDLE handle, int option, const void *value, uint32_t length)
{
    int rc = static_cast<int>(result_of("QV_UF_setHandleOption", QV_OK));
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!known_handle("QV_UF_setHandleOption", handle)) {
            rc = QV_ERR_HANDLE;
        } else if (!need_open("QV_UF_setHandleOption")) {
            rc = QV_ERR_NOT_INIT;
        } else if (option != QV_UF_HANDLE_OPTION_GUID || !value || length == 0 || length > 1024) {
            rc = QV_ERR_PARAM;
        } else {
            guid.assign(static_cast<const char *>(value), length);
            // With a forced failure the GUID is journalled but the handle keeps its old one.
            if (rc == QV_OK)
                handle->guid = guid;
        }
    }
    journal(call("QV_UF_setHandleOption") + num("option", option) + str("guid", guid) + num("rc", rc));
    return rc;
}

int QV_CS_initHashHandle(QV_CS_HASH_HANDLE *hash)
{
    int rc = static_cast<int>(result_of("QV_CS_initHashHandle", QV_OK));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!hash)
            rc = QV_ERR_PARAM;
        else if (!need_open("QV_CS_initHashHandle"))
            rc = QV_ERR_NOT_INIT;
        if (rc == QV_OK) {
            *hash = new _tagQV_CS_HASH_HANDLE_INTERNAL;
            g_hashes.insert(*hash);
        }
    }
    journal(call("QV_CS_initHashHandle") + num("rc", rc));
    return rc;
}

int QV_CS_setHashToHandle(QV_CS_HASH_HANDLE hash, int kind, const unsigned char *digest)
{
    // The forced key includes the kind: "QV_CS_setHashToHandle.1" for SHA-1.
    int rc = static_cast<int>(result_of("QV_CS_setHashToHandle." + std::to_string(kind), QV_OK));
    std::string value;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!known_hash("QV_CS_setHashToHandle", hash)) {
            rc = QV_ERR_HANDLE;
        } else if (!need_open("QV_CS_setHashToHandle")) {
            rc = QV_ERR_NOT_INIT;
        } else if (!digest || (kind != QV_CS_HASH_SHA1 && kind != QV_CS_HASH_MD5)) {
            rc = QV_ERR_PARAM;
        } else if (rc == QV_OK) {
            // 20 bytes for SHA-1 and 16 for MD5 are read from digest, giving 40 or 32 hex
            // characters. The result replaces an earlier digest of the same kind and leaves the
            // other kind as it was.
            value = standin::Hex(digest, kind == QV_CS_HASH_SHA1 ? 20 : 16);
            (kind == QV_CS_HASH_SHA1 ? hash->sha1 : hash->md5) = value;
        }
    }
    journal(call("QV_CS_setHashToHandle") + num("kind", kind) + str("digest", value) + num("rc", rc));
    return rc;
}

int QV_CS_uninitHashHandle(QV_CS_HASH_HANDLE *hash)
{
    int rc = QV_OK;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!hash || !known_hash("QV_CS_uninitHashHandle", *hash)) {
            rc = QV_ERR_HANDLE;
        } else {
            // As with context handles, a closed engine still frees the handle but returns
            // NOT_INIT.
            if (!need_open("QV_CS_uninitHashHandle"))
                rc = QV_ERR_NOT_INIT;
            g_hashes.erase(*hash);
            delete *hash;
            *hash = nullptr;
        }
    }
    journal(call("QV_CS_uninitHashHandle") + num("rc", rc));
    return rc;
}

// ---------------------------------------------------------------- rating

int QV_CS_rateFileCtx(void *reserved1, void *reserved2, QV_CS_RATE_DATA *rate, void *reserved3, int reserved4,
                      const QV_CS_RATE_OPTION *options, int option_count, QV_UF_CTX_HANDLE handle)
{
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    (void)reserved4;
    // One snapshot drives the forced result, the delay, the gate and the text, so a reload during
    // a rating does not mix two scripts.
    std::shared_ptr<const Script> s = script();
    std::string guid, sha1, md5, opts;
    int rc = QV_OK;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // NOLINTNEXTLINE(bugprone-branch-clone): the last parameter check needs the handle checked first
        if (!rate || option_count < 0 || (option_count > 0 && !options)) {
            rc = QV_ERR_PARAM;
        } else if (!known_handle("QV_CS_rateFileCtx", handle) || !known_hash("QV_CS_rateFileCtx", rate->hash)) {
            rc = QV_ERR_HANDLE;
        } else if (!need_open("QV_CS_rateFileCtx")) {
            rc = QV_ERR_NOT_INIT;
        } else if (handle->guid.empty() || (rate->hash->sha1.empty() && rate->hash->md5.empty())) {
            rc = QV_ERR_PARAM;
        } else {
            // A second concurrent rating is journalled but allowed to go on.
            if (handle->rating)
                misuse("QV_CS_rateFileCtx", "handle used by two ratings at once");
            handle->rating = true;
            guid = handle->guid;
            sha1 = rate->hash->sha1;
            md5 = rate->hash->md5;
        }
        // Options are examined only when the call is accepted. Malformed ones are journalled as
        // misuse and skipped without failing the call, and valid ones become journal fields named
        // by their key.
        for (int i = 0; rc == QV_OK && i < option_count; i++)
            if (options[i].kind != 1 || !options[i].key || !options[i].value)
                misuse("QV_CS_rateFileCtx", "malformed rating option");
            else
                opts += str(options[i].key, options[i].value);
    }
    if (rc == QV_OK) {
        // The delay and the gate wait run without g_mutex, so other calls proceed while the
        // handle's rating flag stays set.
        if (s->rate_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s->rate_ms));
        struct stat gate;
        // Polls every millisecond, with no time limit, until the gate file disappears.
        while (!s->rate_wait.empty() && stat(s->rate_wait.c_str(), &gate) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long forced;
        // A forced result leaves the text untouched. status becomes 0 only if the forced value is
        // QV_OK.
        if (s->forced("QV_CS_rateFileCtx", forced)) {
            rc = static_cast<int>(forced);
        } else if (s->rate_fill > 0) {
            // No NUL is written. A fill under 4096 relies on the text being zeroed beforehand:
            // fill 10 gives "xxxxxxxxxx".
            memset(rate->text, 'x', std::min<size_t>(static_cast<size_t>(s->rate_fill), sizeof(rate->text)));
        } else {
            // snprintf cuts the text to 4095 characters plus NUL.
            std::string text = rating_text(*s, guid, sha1, md5, options, option_count);
            (void)snprintf(rate->text, sizeof(rate->text), "%s", text.c_str());
        }
        if (rc == QV_OK)
            rate->status = 0;
        // The lock is taken again to clear the flag, since the handle may have been released
        // during the wait.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_handles.count(handle)) // released meanwhile: journalled as misuse already
            handle->rating = false;
    }
    // guid, sha1 and md5 stay empty when the call was rejected before the handles were read.
    journal(call("QV_CS_rateFileCtx") + str("guid", guid) + str("sha1", sha1) + str("md5", md5) + opts + num("rc", rc));
    // A failed rating, forced or rejected, is logged at level 1.
    if (rc != QV_OK)
        engine_log(g_cs_log, 1, __func__, __LINE__, "rating failed: " + std::to_string(rc));
    return rc;
}

} // extern "C"
