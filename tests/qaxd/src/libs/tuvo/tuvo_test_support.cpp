#include "tuvo_test_support.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kz_test_env.h"
#include "qaxd_content_mgr.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include "qaxd_tuvo.h"

namespace {

// These are empty until TuvoTestSetUpProcess sets them, so every helper below depends on that call
// coming first.
std::string g_work, g_script, g_journal, g_bridge_journal;

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return out;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline grows the one buffer as needed and returns -1 at end of file or on error, which ends
    // the loop.
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string s(line, static_cast<size_t>(n));
        // Only one trailing newline is dropped, and a last line without one is kept as it is.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    free(line);
    fclose(f);
    return out;
}

// Never destroyed: the event pools' threads may still log while the process exits.
std::mutex &g_log_mutex = *new std::mutex;
// Guarded by g_log_mutex, because capture appends from whichever thread logs.
std::vector<std::string> &g_log_lines = *new std::vector<std::string>;

// Atomic so the handler can test it without the mutex; messages that arrive while it is false are
// dropped.
std::atomic<bool> g_capturing {false};

// The one log handler of the test process. Every level stays enabled for the whole run
// (switching levels would race with the client's threads); lines are kept only while a
// LogCapture lives.
void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    if (!g_capturing)
        return;
    std::string text = message ? message : "";
    // Cuts at the last " | ", so "a | b | src" becomes "a | b"; a message with no separator is
    // kept whole.
    size_t at = text.rfind(" | ");
    if (at != std::string::npos)
        text.erase(at);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.push_back(text);
}

// Seconds, atomic because fake_clock is read on the client's thread while the test steps it.
std::atomic<int64_t> g_fake_now {0};

void fake_clock(struct timeval *now)
{
    now->tv_sec = static_cast<time_t>(g_fake_now.load());
    now->tv_usec = 0;
}

} // namespace

void TuvoTestSetUpProcess()
{
    KzTestRoot();
    g_work = KzTempDir("tuvo_work");
    // The work folder becomes the current directory so relative files such as
    // feature_set_mapping.plain are written there.
    if (chdir(g_work.c_str()) != 0)
        abort();
    g_script = g_work + "/tuvo_script.txt";
    g_journal = g_work + "/tuvo_journal.jsonl";
    g_bridge_journal = g_work + "/bridge.jsonl";
    setenv("TUVO_STANDIN_SCRIPT", g_script.c_str(), 1);
    setenv("TUVO_STANDIN_JOURNAL", g_journal.c_str(), 1);
    qaxd_log_mask = 0xff;
    g_log_set_default_handler(capture, nullptr);
}

const std::string &TuvoWorkDir() { return g_work; }

void SetHandlerScript(const std::string &text)
{
    // The script is written beside the target and renamed over it, so a reader sees the whole old
    // or the whole new file.
    std::string tmp = g_script + ".new";
    KzWriteFile(tmp, text, 0600);
    if (rename(tmp.c_str(), g_script.c_str()) != 0)
        abort();
}

// A journal that does not exist yet is fine: HandlerCalls then finds no lines.
void ClearHandlerJournal() { unlink(g_journal.c_str()); }

std::vector<std::string> HandlerCalls(const std::string &call)
{
    std::vector<std::string> out;
    // Matches the exact text "call":"name", with no space allowed after the colon.
    std::string key = "\"call\":\"" + call + "\"";
    for (const std::string &line : read_lines(g_journal))
        if (call.empty() || line.find(key) != std::string::npos)
            out.push_back(line);
    return out;
}

std::string Field(const std::string &line, const std::string &key)
{
    // The first "key": anywhere in the line wins, even one inside a nested object or a string
    // value.
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos)
        return "<missing>";
    at += k.size();
    if (at < line.size() && line[at] == '"') {
        std::string out;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
            // An escaped character is copied bare, so \" gives " but \n gives n.
            if (line[i] == '\\' && i + 1 < line.size())
                i++;
            out += line[i];
        }
        return out;
    }
    // For a number, e.g. {"rc":7,...}, this gives "7"; with no comma or brace, npos makes substr
    // take the rest of the line.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// A missing field ("<missing>") or any text that is not a number parses as 0.
long FieldNum(const std::string &line, const std::string &key) { return strtol(Field(line, key).c_str(), nullptr, 10); }

LogCapture::LogCapture()
{
    // Cleared before capture starts, so lines from an earlier capture never show up here.
    Clear();
    g_capturing = true;
}

LogCapture::~LogCapture() { g_capturing = false; }

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Returns a copy taken under the lock, so callers can loop over it without holding the mutex.
    return g_log_lines;
}

bool LogCapture::Contains(const std::string &text) const { return Count(text) > 0; }

size_t LogCapture::Count(const std::string &text) const
{
    size_t n = 0;
    for (const std::string &line : Lines())
        if (line.find(text) != std::string::npos)
            n++;
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
}

FakeClock::FakeClock(int64_t start)
{
    g_fake_now = start;
    // g_fake_now keeps its value after the destructor puts nullptr in its place.
    qaxd_tuvo_set_clock(fake_clock);
}

FakeClock::~FakeClock() { qaxd_tuvo_set_clock(nullptr); }

void FakeClock::Advance(int64_t seconds) { g_fake_now += seconds; }

int64_t FakeClock::Now() const { return g_fake_now.load(); }

bool WaitFor(const std::function<bool()> &done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // After the deadline `done` is asked once more, so a condition met during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ConfigHolder::ConfigHolder() : c(qaxd_event_new_global_config(0)) {}

ConfigHolder::~ConfigHolder() { qaxd_event_free_global_config(c); }

void ConfigHolder::Servers(const std::vector<std::string> &urls)
{
    for (int i = 0; i < c->n_tuvo_server; i++)
        free(c->tuvo_servers[i]);
    free(c->tuvo_servers);
    c->n_tuvo_server = static_cast<int32_t>(urls.size());
    // One extra zeroed slot leaves a null after the last URL; an empty list gives a count of 0 and
    // a single null.
    c->tuvo_servers = static_cast<char **>(calloc(urls.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < urls.size(); i++)
        c->tuvo_servers[i] = strdup(urls[i].c_str());
}

void ConfigHolder::Set(char **field, const char *text)
{
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

bool StartFakeBridge()
{
    const char *file = "fakemod_0x132000.so";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSetMapping>\n<Product platform=\"1\">\n"
                      "<Feature name=\"CORE\"><Module name=\"" +
                      std::string(file) + "\" args=\"journal=" + g_bridge_journal +
                      ",journal_payload=4\" id=\"132000\"/></Feature>\n</Product>\n</FeatureSetMapping>\n";
    try {
        KzWriteFile(QAXDPrefix::GetInstance()->GetLibDir() + file, KzReadFile(KzToolPath("fakemod.so")), 0755);
    } catch (...) {
        fprintf(stderr, "cannot copy fakemod.so\n");
        return false;
    }
    KzWriteFile("feature_set_mapping.plain", xml, 0600);
    bool ok = ContentMgr::GetInstance()->EncryptFile("feature_set_mapping.plain", FeatureMgr::FeatureCfg);
    // The plain mapping is removed whether or not encryption succeeded.
    unlink("feature_set_mapping.plain");
    if (!ok)
        return false;
    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile())
        return false;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    if (!mgr->Init())
        return false;
    // resume runs even when InitAllModules fails, so the event thread is never left stopped;
    // StartAllModules runs only after a successful init.
    qaxd_event_thread_stop();
    ok = mgr->InitAllModules();
    qaxd_event_thread_resume();
    return ok && mgr->StartAllModules();
}

void StopFakeBridge()
{
    // Modules are stopped before they are released.
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
}

std::vector<std::string> ConnectionEvents()
{
    std::vector<std::string> out;
    for (const std::string &line : read_lines(g_bridge_journal)) {
        if (line.find("\"ev\":\"recv\"") == std::string::npos ||
            line.find("\"type\":\"0x0013200c\"") == std::string::npos)
            continue;
        // The first field of the payload, little-endian: 1 connected, 0 disconnected.
        std::string hex = Field(line, "payload_hex");
        // Events from any other sender become "?", and payloads other than the two known values
        // are kept as raw hex.
        bool from_client = line.find("\"from\":\"0x0047d000\"") != std::string::npos;
        out.push_back(!from_client ? "?" : hex == "01000000" ? "1" : hex == "00000000" ? "0" : hex);
    }
    return out;
}
