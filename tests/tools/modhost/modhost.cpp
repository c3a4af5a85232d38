// modhost: the daemon's module start-up order in small, for tests.
//
// In the working directory: the feature-set mapping, the module records, module init
// with event delivery held, delivery resumed, modules started; then optionally the
// start-up reload of active features, a few sends and a short main loop on the core
// queue; at the end stop and release of every module. Each step prints one JSON line on
// standard output; log lines go to standard error, or to DIR/kz_am.log with -g DIR.
// "modules.dmp" is copied to "modules.dmp.started" after start-up and to
// "modules.dmp.react" after -F; the file itself ends with the states after the stop.
// Exit status 1 when a start-up step fails, as the daemon's worker does.
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
// These are defined in host_exports.cpp. The -P and -R options write them before FeatureMgr::Init
// receives them.
extern uint32_t qaxd_running_platform;
extern bool qaxd_rthook_support;
}

namespace {

// One -s option: the destination and event type, a sync or async send, the send flags, the payload
// size passed to qaxd_event_alloc, and how many identical events to send.
struct Send {
    uint32_t to = 0, type = 0, flags = 0;
    bool sync = true;
    uint64_t size = 0;
    int count = 1;
};

// Collected from the command line. An empty work_dir or ini is filled from QAXDPrefix after
// parsing.
struct Options {
    std::string work_dir;
    std::string ini;
    std::string log_dir;
    bool react = false;
    std::vector<std::string> features;
    std::vector<Send> sends;
    int result_type = -1;
    long wait_ms = 0;
    int debug_level = 8; // every level, debug included
};

// Prints one JSON object per step. extra must already be JSON members without braces, and a comma
// is added only when it is non-empty. For example, say("send", true, "\"rc\":0") prints
// {"step":"send","ok":true,"rc":0}. The flush lets a reader on a pipe see each step as it happens.
void say(const char *step, bool ok, const std::string &extra = "")
{
    printf("{\"step\":\"%s\",\"ok\":%s%s%s}\n", step, ok ? "true" : "false", extra.empty() ? "" : ",", extra.c_str());
    fflush(stdout);
}

// Keeps empty fields, including a trailing one: "a,,b," gives "a", "", "b", "". An empty text
// gives one empty field, because the loop still runs when start equals the size.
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

// TO and TYPE are read as hex without needing 0x, FLAGS and SIZE use base 0, and COUNT is decimal.
// For example, "20001:3:sync::64" gives flags 0 from the empty field, size 64 and count 1.
// Unparsable numbers become 0. Only fewer than three fields, or a third field other than sync or
// async, is rejected.
bool parse_send(const std::string &text, Send &s)
{
    std::vector<std::string> f = split(text, ':');
    if (f.size() < 3)
        return false;
    s.to = static_cast<uint32_t>(strtoul(f[0].c_str(), nullptr, 16));
    s.type = static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 16));
    if (f[2] != "sync" && f[2] != "async")
        return false;
    s.sync = f[2] == "sync";
    if (f.size() > 3)
        s.flags = static_cast<uint32_t>(strtoul(f[3].c_str(), nullptr, 0));
    if (f.size() > 4)
        s.size = strtoull(f[4].c_str(), nullptr, 0);
    if (f.size() > 5)
        s.count = atoi(f[5].c_str());
    return true;
}

// The settings of the daemon's "main" ini line that the event core reads.
bool apply_settings(const std::string &list, Options &o)
{
    // Every comma item must be NAME=VALUE; one item without '=', which includes an empty list or a
    // trailing comma, rejects the whole option. Unknown names are ignored. The globals are set as
    // the options are parsed, so qaxd_thread_pool_mode_set_default later sees them. Pool modes of
    // 3 or more become 0.
    for (const auto &item : split(list, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        std::string name = item.substr(0, eq);
        int value = static_cast<int>(strtol(item.c_str() + eq + 1, nullptr, 0));
        if (name == "qaxd_thread_pool_mode")
            qaxd_thread_pool_mode_ini = value < 3 ? value : 0;
        else if (name == "qaxd_max_event")
            qaxd_max_event = value;
        else if (name == "qaxd_sync_process_tp_cnt")
            qaxd_sync_process_tp_cnt = value;
        else if (name == "qaxd_sync_file_tp_cnt")
            qaxd_sync_file_tp_cnt = value;
        else if (name == "qaxd_async_common_tp_cnt")
            qaxd_async_common_tp_cnt = value;
        else if (name == "debug_level")
            o.debug_level = value;
    }
    return true;
}

int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [-d WORKDIR] [-P PLATFORM] [-R] [-f INI] [-o SETTINGS] [-g LOGDIR]\n"
            "          [-F FEATURE,...] [-s TO:TYPE:sync|async[:FLAGS[:SIZE[:COUNT]]]]... [-r RESULT_TYPE] [-w MS]\n",
            prog);
    return 2;
}

// Sends the event count times, each from a fresh allocation. When result_type is non-negative,
// each event carries a new EventDispatchResult with EventDispatchResultFree as its destructor. For
// sync sends the line reports that result's action, plus the dispatch flags and result size read
// back from the event. Async sends print -1 and 0 in those fields without reading the event.
void send_one(const Send &s, int result_type)
{
    for (int i = 0; i < s.count; i++) {
        qaxd_event_t *ev = qaxd_event_alloc(s.size);
        if (!ev) {
            say("send", false);
            return;
        }
        ev->to = s.to;
        ev->from = QAXD_MODULE_CORE;
        ev->type = s.type;
        ev->send_flags = s.flags;
        EventDispatchResult *r = nullptr;
        if (result_type >= 0) {
            r = EventDispatchResultCreate(static_cast<uint32_t>(result_type));
            ev->result = r;
            ev->result_size = sizeof(EventDispatchResult);
            ev->result_destructor = EventDispatchResultFree;
        }
        int rc = s.sync ? send_qaxd_event_sync(ev) : send_qaxd_event_async(ev);
        char extra[256];
        snprintf(extra, sizeof(extra),
                 "\"to\":\"0x%08x\",\"type\":\"0x%08x\",\"sync\":%d,\"rc\":%d,\"action\":%d,\"dispatch_flags\":%u,"
                 "\"result_size\":%llu",
                 s.to, s.type, s.sync ? 1 : 0, rc, (s.sync && r) ? static_cast<int>(r->action) : -1,
                 s.sync ? ev->dispatch_flags : 0u, s.sync ? static_cast<unsigned long long>(ev->result_size) : 0ULL);
        // Without a result object of its own, a sync reply of exactly four bytes is printed as a
        // signed integer. strncat keeps the line inside the 256-byte buffer.
        if (s.sync && !r && ev->result && ev->result_size == sizeof(int32_t)) {
            char more[64];
            snprintf(more, sizeof(more), ",\"reply\":%d", *static_cast<int32_t *>(ev->result));
            strncat(extra, more, sizeof(extra) - strlen(extra) - 1);
        }
        qaxd_event_release(ev);
        say("send", true, extra);
    }
}

// The daemon's main loop in small: exit ends it, reload-module reloads on this thread.
void run_loop(long wait_ms)
{
    // The deadline is fixed once, so time spent handling events counts against wait_ms; each pop
    // waits only for the microseconds left. A null pop ends the loop early. Events other than exit
    // and reload-module are only released, as is a reload event whose payload is under four bytes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        qaxd_event_t *ev = qaxd_core_queue_pop(static_cast<uint64_t>(left.count()));
        if (!ev)
            break;
        bool done = false;
        if (ev->type == QAXD_EVENT_CORE_EXIT) {
            say("core_exit", true);
            done = true;
        } else if (ev->type == QAXD_EVENT_CORE_RELOAD_MODULE && ev->payload && ev->payload_size >= sizeof(uint32_t)) {
            uint32_t id = *static_cast<uint32_t *>(ev->payload);
            bool ok = ModuleMgr::GetInstance()->ReloadModule(id);
            char extra[64];
            snprintf(extra, sizeof(extra), "\"module\":\"0x%08x\"", id);
            say("reload", ok, extra);
        }
        qaxd_event_release(ev);
        if (done)
            break;
    }
}

// Copies "modules.dmp" as it is now, so tests can see the states of each phase.
void snapshot_dump(const char *suffix)
{
    // A dump file that cannot be opened leaves no snapshot and reports no error. Write errors are
    // not checked.
    std::string to = std::string(ModuleMgr::ModuleDumpFile) + "." + suffix;
    FILE *in = fopen(ModuleMgr::ModuleDumpFile, "r");
    FILE *out = in ? fopen(to.c_str(), "w") : nullptr;
    char buf[4096];
    size_t n;
    while (in && out && (n = fread(buf, 1, sizeof(buf), in)) > 0)
        fwrite(buf, 1, n, out);
    if (in)
        fclose(in);
    if (out)
        fclose(out);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int opt;
    // -o is applied as soon as it is parsed, so a later -o overrides an earlier one for the same
    // name. Its debug_level takes effect only when the log mask is set after chdir.
    while ((opt = getopt(argc, argv, "d:P:Rf:o:g:F:s:r:w:h")) != -1) {
        switch (opt) {
        case 'd': o.work_dir = optarg; break;
        case 'P': qaxd_running_platform = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); break;
        case 'R': qaxd_rthook_support = true; break;
        case 'f': o.ini = optarg; break;
        case 'o':
            if (!apply_settings(optarg, o))
                return usage(argv[0]);
            break;
        case 'g': o.log_dir = optarg; break;
        case 'F':
            o.react = true;
            for (const auto &f : split(optarg, ','))
                if (!f.empty())
                    o.features.push_back(f);
            break;
        case 's': {
            Send s;
            if (!parse_send(optarg, s))
                return usage(argv[0]);
            o.sends.push_back(s);
            break;
        }
        case 'r': o.result_type = atoi(optarg); break;
        case 'w': o.wait_ms = atol(optarg); break;
        default: return usage(argv[0]);
        }
    }

    // The prefix must be initialised before the work dir and ini defaults can be read from it. A
    // failed chdir stops the run before any later step.
    QAXDPrefix::Init();
    if (o.work_dir.empty())
        o.work_dir = QAXDPrefix::GetInstance()->GetWorkDir();
    if (o.ini.empty())
        o.ini = QAXDPrefix::GetInstance()->GetConfigIni();
    if (chdir(o.work_dir.c_str()) != 0) {
        say("workdir", false);
        return 1;
    }
    // The mask follows debug_level from -o or the default of 8. The pool default is computed after
    // -o has set qaxd_thread_pool_mode_ini, and the printed mode is the resulting value.
    qaxd_log_mask = qaxd_log_mask_for_level(o.debug_level);
    qaxd_thread_pool_mode_set_default();
    // With -g, logging switches from standard output to files under DIR before any module is
    // loaded.
    if (!o.log_dir.empty()) {
        qaxd_log_path = strdup(o.log_dir.c_str());
        qaxd_log_to_stdout = 0;
        qaxd_log_key_init();
        qaxd_log_init();
    }
    say("mode", true, "\"thread_pool_mode\":" + std::to_string(qaxd_thread_pool_mode));

    FeatureMgr *features = FeatureMgr::GetInstance();
    // Init receives the platform and rthook flag from -P and -R. A mapping failure ends the run,
    // while the result of ParseArgumentFile is not checked.
    features->Init(qaxd_running_platform, qaxd_rthook_support);
    if (!features->LoadFeatureSetMappingFile()) {
        say("mapping", false);
        qaxd_log_fini();
        return 1;
    }
    features->ParseArgumentFile(o.ini.c_str());
    features->Dump();
    say("mapping", true);

    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (!modules->Init()) {
        say("records", false);
        qaxd_log_fini();
        return 1;
    }
    // The context is created after the module records and before any module is initialised; a
    // failure is logged and ends the run.
    if (!init_qaxd_ctx()) {
        QAXD_LOG(QAXD_LOG_CRIT, "memory allocation error, exit");
        say("context", false);
        qaxd_log_fini();
        return 1;
    }
    // Delivery is held for the whole of InitAllModules and resumed only after every module has
    // initialised, before any module is started.
    qaxd_event_thread_stop();
    if (!modules->InitAllModules()) {
        QAXD_LOG(QAXD_LOG_CRIT, "Init plugins failed, abort");
        say("init", false);
        qaxd_log_fini();
        return 1;
    }
    say("init", true);
    qaxd_event_thread_resume();
    if (!modules->StartAllModules()) {
        QAXD_LOG(QAXD_LOG_CRIT, "Start plugins failed, abort");
        say("start", false);
        qaxd_log_fini();
        return 1;
    }
    say("start", true);
    // Captures the states after start-up, before -F or any send can change them.
    snapshot_dump("started");

    // A -F option turns this on even when every name it gives is empty, and the reaction then runs
    // with an empty list.
    if (o.react) {
        std::vector<std::string> f = o.features;
        modules->ReactToActiveFeatures(f);
        snapshot_dump("react");
        say("react", true);
    }
    // Sends run after start-up and the reaction, in command-line order.
    for (const auto &s : o.sends)
        send_one(s, o.result_type);
    if (o.wait_ms > 0)
        run_loop(o.wait_ms);

    // Let queued deliveries finish before the modules go.
    for (int i = 0; i < 500 && qaxd_event_pending_count() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stop comes after a wait of at most 500 times 10 ms, about five seconds, so modules may stop
    // with events still queued. The final line reports how many remain and how many were dropped.
    // Every module is stopped before any is released.
    modules->StopAllModules();
    modules->ReleaseAllModules();
    say("stopped", true,
        "\"pending\":" + std::to_string(qaxd_event_pending_count()) +
            ",\"dropped\":" + std::to_string(qaxd_event_dropped_count()));
    qaxd_log_fini();
    return 0;
}
