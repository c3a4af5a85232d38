// hc_probe: one process life of the health-check engine, for tests that need a fresh
// engine (its state file is read when the engine is built) or a restart.
//
//   hc_probe WORKDIR SINK_MODULE COMMAND...
//
// In WORKDIR (which holds "health_state") it loads SINK_MODULE as the command bridge
// (0x132000, journal WORKDIR/events.jsonl), runs the commands in order and prints one
// JSON line per command. Commands:
//   svc:ID:H[:TEXT]   fake service ID (category 0) answers healthy (H=1) or not, with TEXT
//   veto:ID / unveto:ID  its should-run callback answers false / true
//   reg:ID / unreg:ID    HCEngine::RegisterSrv / UnregisterSrv
//   run               one engine run on this thread (HCEngine::DoHealthCheck)
//   init / fini       InitHCEngine / FiniHCEngine
//   request:N         DoHealthCheck(); wait for N check calls and the end of the run
//                     (N=0: wait a moment and report that nothing ran)
//   failopen:ID:0|1   HCEngine::UpdateServiceFailOpenState
//   text:ID           the error text left in the service's record
//   state             states, fail-open mask, the file's bytes and mode
// Exit status 0, or 2 when a wait times out or a command is malformed.
#include "hc_engine.h"
#include "module_env.h"
#include "qaxd_event.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct FakeService {
    hc_srv_data_t rec; // first: the record the engine sees
    bool healthy = true;
    std::string text;
    bool veto = false;
};

std::map<uint32_t, FakeService *> g_services;
std::atomic<int> g_calls {0};
std::atomic<bool> g_veto_any {false};

void *FakeCheck(void *service)
{
    hc_srv_data_t *rec = HCSrvDataFromService(service);
    FakeService *s = reinterpret_cast<FakeService *>(rec);
    // What a service's check does: replace (and free) the text it finds.
    free(rec->errorString);
    rec->errorString = nullptr;
    rec->healthy = s->healthy;
    if (!s->healthy && !s->text.empty())
        rec->errorString = strdup(s->text.c_str());
    g_calls.fetch_add(1);
    return nullptr;
}

// The should-run callbacks know no record: any vetoing service vetoes.
bool FakeShouldRun() { return !g_veto_any.load(); }

void update_veto()
{
    bool any = false;
    for (auto &e : g_services)
        any = any || e.second->veto;
    g_veto_any.store(any);
}

std::vector<std::string> split(const std::string &text, char sep, size_t max_parts)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max_parts) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

FakeService *service(uint32_t id)
{
    auto it = g_services.find(id);
    if (it != g_services.end())
        return it->second;
    FakeService *s = new FakeService;
    HCEngine::InitHCSrvData(0, id, &s->rec, FakeCheck, FakeShouldRun);
    g_services[id] = s;
    return s;
}

std::string json(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

bool wait_for(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool wait_events()
{
    return wait_for([] { return qaxd_event_pending_count() == 0; });
}

std::string file_state()
{
    FILE *f = fopen(HC_STATE_FILE, "rb");
    if (!f)
        return "\"file\":\"none\"";
    std::string hex;
    int c;
    while ((c = fgetc(f)) != EOF) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    fclose(f);
    struct stat st;
    stat(HC_STATE_FILE, &st);
    char mode[32];
    snprintf(mode, sizeof(mode), "\"mode\":\"%o\"", st.st_mode & 0777);
    return "\"file\":\"" + hex + "\"," + mode;
}

int fail(const std::string &cmd, const char *why)
{
    printf("{\"cmd\":%s,\"error\":%s}\n", json(cmd).c_str(), json(why).c_str());
    fflush(stdout);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s WORKDIR SINK_MODULE COMMAND...\n", argv[0]);
        return 2;
    }
    if (chdir(argv[1]) != 0) {
        perror(argv[1]);
        return 2;
    }
    std::string journal = std::string(argv[1]) + "/events.jsonl";
    if (!StartTestModules({{"CORE", argv[2], "hc_sink.so", 0x132000, "journal=" + journal}}))
        return 2;

    HCEngine *engine = HCEngine::GetInstance();
    for (int i = 3; i < argc; i++) {
        std::string cmd = argv[i];
        std::vector<std::string> f = split(cmd, ':', 4);
        const std::string &op = f[0];
        uint32_t id = f.size() > 1 ? static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 0)) : 0;
        std::string out = "{\"cmd\":" + json(cmd);
        if (op == "svc" && f.size() >= 3) {
            FakeService *s = service(id);
            s->healthy = f[2] == "1";
            s->text = f.size() > 3 ? f[3] : "";
        } else if (op == "veto" || op == "unveto") {
            service(id)->veto = op == "veto";
            update_veto();
        } else if (op == "reg") {
            out += std::string(",\"ok\":") + (engine->RegisterSrv(&service(id)->rec) ? "true" : "false");
        } else if (op == "unreg") {
            engine->UnregisterSrv(&service(id)->rec);
        } else if (op == "run") {
            int before = g_calls.load();
            engine->DoHealthCheck();
            if (!wait_events())
                return fail(cmd, "events not delivered");
            out += ",\"calls\":" + std::to_string(g_calls.load() - before);
        } else if (op == "init") {
            out += ",\"rc\":" + std::to_string(InitHCEngine());
        } else if (op == "fini") {
            auto t0 = std::chrono::steady_clock::now();
            int rc = FiniHCEngine();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            out += ",\"rc\":" + std::to_string(rc) + ",\"ms\":" + std::to_string(ms.count());
        } else if (op == "request" && f.size() >= 2) {
            int want = static_cast<int>(id);
            int before = g_calls.load();
            DoHealthCheck();
            if (want == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } else if (!wait_for([&] { return g_calls.load() - before >= want; }) ||
                       !wait_for([&] { return !engine->IsDoHCThreadDoing(); }) || !wait_events()) {
                return fail(cmd, "run did not finish");
            }
            out += ",\"calls\":" + std::to_string(g_calls.load() - before);
        } else if (op == "failopen" && f.size() >= 3) {
            engine->UpdateServiceFailOpenState(id, f[2] == "1");
        } else if (op == "text") {
            const char *t = service(id)->rec.errorString;
            out += ",\"text\":" + (t ? json(t) : std::string("null"));
        } else if (op == "state") {
            out += ",\"cat0\":" + std::to_string(engine->GetHealthState(0)) +
                   ",\"cat1\":" + std::to_string(engine->GetHealthState(1)) +
                   ",\"mask\":" + std::to_string(engine->GetFailOpenMask()) + "," + file_state();
        } else {
            return fail(cmd, "unknown command");
        }
        printf("%s}\n", out.c_str());
        fflush(stdout);
    }
    FiniHCEngine();
    for (auto &e : g_services)
        engine->UnregisterSrv(&e.second->rec);
    StopTestModules();
    for (auto &e : g_services) {
        free(e.second->rec.errorString);
        delete e.second;
    }
    return 0;
}
