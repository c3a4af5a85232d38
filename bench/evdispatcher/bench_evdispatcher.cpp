// Event dispatcher throughput and latency: synchronous dispatches of a real-time file
// event (timed, as on the hot path) to 1, 2, 4 and 8 listeners (copies of the fake module
// answering "allow", journal off) from 1 to 32 sending threads, through the real module
// manager and the real dispatcher module. Beside it, in the same run and with the same
// listeners and threads:
//  - BM_DirectCallBaseline: each listener's receive-event entry called directly (what the
//    listeners cost by themselves);
//  - BM_SendToListenersBaseline: one synchronous send straight to each listener (the event
//    core without the dispatcher).
// Time is the mean wall time of one dispatch per thread; p50_ns and p99_ns sample every
// 16th dispatch; items_per_second is the dispatch rate of all threads together.
#include "kz_test_env.h"
#include "qaxd_content_mgr.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// Listener modules: the seven with a timing group and one without.
const uint32_t kListenerIds[8] = {0x500400, 0x525800, 0x596000, 0x57d000, 0x419000, 0x519000, 0x44b000, 0x47d000};
const char *const kListenerArgs = "journal_events=0,act=1";

// One file event per listener count, registered by the first n listeners.
uint32_t EventFor(int listeners)
{
    switch (listeners) {
    case 1: return 0x11908c;
    case 2: return 0x11908d;
    case 4: return 0x11908f;
    default: return 0x119093;
    }
}

std::string Stem(int i) { return "bench_l" + std::to_string(i); }

struct Direct {
    const qaxd_operations *ops;
    void *ctx;
};
std::vector<Direct> g_direct; // private instances of the listener entries, for the baseline

void SetUpOnce()
{
    const std::string &root = KzTestRoot();
    const std::string lib = root + "/opt/kz_agent/lib/", work = root + "/var/opt/kz_agent/am/";
    KzWriteFile(lib + "qaxd_evdispatcher.so", KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
    std::string xml = "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">"
                      "<Module name=\"qaxd_evdispatcher.so\" args=\"\" id=\"0x119000\"/>";
    for (int i = 0; i < 8; i++) {
        KzWriteFile(lib + Stem(i) + ".so", KzReadFile(KzToolPath("fakemod.so")), 0755);
        char id[16];
        snprintf(id, sizeof(id), "%x", kListenerIds[i]);
        setenv(("FAKEMOD_ID_" + Stem(i)).c_str(), id, 1);
        xml += "<Module name=\"" + Stem(i) + ".so\" args=\"" + kListenerArgs + "\" id=\"0x" + id + "\"/>";
    }
    xml += "</Feature></Product></FeatureSetMapping>";
    KzWriteFile(work + "mapping.xml", xml);
    if (!ContentMgr::GetInstance()->EncryptFile((work + "mapping.xml").c_str(),
                                                (work + "feature_set_mapping.cfg").c_str()) ||
        chdir(work.c_str()) != 0)
        throw std::runtime_error("bench set-up");
    qaxd_log_mask = qaxd_log_mask_for_level(3);
    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !ModuleMgr::GetInstance()->Init() ||
        !init_qaxd_ctx())
        throw std::runtime_error("bench framework");
    qaxd_event_thread_stop();
    bool ok = ModuleMgr::GetInstance()->InitAllModules();
    qaxd_event_thread_resume();
    if (!ok || !ModuleMgr::GetInstance()->StartAllModules())
        throw std::runtime_error("bench modules");

    for (int n : {1, 2, 4, 8})
        for (int i = 0; i < n; i++) {
            qaxd_dispatch_event_entry e = {EventFor(n), static_cast<uint32_t>(i), QAXD_DISPATCH_MODE_SYNC, 0};
            QAXDDispatchEventRegister(kListenerIds[i], 1, &e);
        }
    for (int i = 0; i < 8; i++) {
        void *h = dlopen((lib + Stem(i) + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto get = h ? reinterpret_cast<qaxd_get_operations_func>(dlsym(h, "get_qaxd_operations")) : nullptr;
        if (!get)
            throw std::runtime_error("listener not loaded");
        const qaxd_operations *ops = get();
        g_direct.push_back({ops, ops->init(kListenerArgs)});
    }
}

void SetUp()
{
    static std::once_flag once;
    std::call_once(once, SetUpOnce);
}

qaxd_event_t *NewEvent(uint32_t to, uint32_t type)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = to;
    ev->from = 0x319000;
    ev->type = type;
    ev->result = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    ev->result_size = sizeof(EventDispatchResult);
    ev->result_destructor = EventDispatchResultFree;
    return ev;
}

// Runs step once per iteration, timing every 16th; reports percentiles and the rate.
template <typename Step>
void Measure(benchmark::State &state, Step step)
{
    std::vector<uint32_t> samples;
    samples.reserve(1 << 16);
    uint64_t i = 0;
    for (auto _ : state) {
        if ((i++ & 15) == 0 && samples.size() < samples.capacity()) {
            auto t0 = std::chrono::steady_clock::now();
            step();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
            samples.push_back(static_cast<uint32_t>(std::min<int64_t>(ns.count(), UINT32_MAX)));
        } else {
            step();
        }
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["p50_ns"] = benchmark::Counter(samples[samples.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_ns"] = benchmark::Counter(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
                                                      benchmark::Counter::kAvgThreads);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Dispatch(benchmark::State &state)
{
    SetUp();
    const int listeners = static_cast<int>(state.range(0));
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_DISPATCHER, EventFor(listeners));
    bool answered = true;
    Measure(state, [&] {
        ev->to = QAXD_EVENT_DISPATCHER; // a dispatch leaves the last listener's ID here
        send_qaxd_event_sync(ev);
        answered = answered && ev->dispatch_flags == 1;
    });
    if (!answered)
        state.SkipWithError("a dispatch went unanswered");
    qaxd_event_release(ev);
}

void BM_SendToListenersBaseline(benchmark::State &state)
{
    SetUp();
    const int listeners = static_cast<int>(state.range(0));
    qaxd_event_t *ev = NewEvent(kListenerIds[0], EventFor(listeners));
    Measure(state, [&] {
        for (int i = 0; i < listeners; i++) {
            ev->to = kListenerIds[i];
            send_qaxd_event_sync(ev);
        }
    });
    qaxd_event_release(ev);
}

void BM_DirectCallBaseline(benchmark::State &state)
{
    SetUp();
    const int listeners = static_cast<int>(state.range(0));
    qaxd_event_t *ev = NewEvent(kListenerIds[0], EventFor(listeners));
    Measure(state, [&] {
        for (int i = 0; i < listeners; i++) {
            void *result = nullptr;
            unsigned long size = 0;
            benchmark::DoNotOptimize(g_direct[i].ops->receive_event(g_direct[i].ctx, ev, &result, &size));
        }
    });
    qaxd_event_release(ev);
}

void Shapes(benchmark::internal::Benchmark *b)
{
    // Every listener count with every thread count.
    for (int listeners : {1, 2, 4, 8})
        b->Arg(listeners);
    for (int threads : {1, 2, 4, 8, 16, 32})
        b->Threads(threads);
}

BENCHMARK(BM_Dispatch)->ArgName("listeners")->Apply(Shapes)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_SendToListenersBaseline)->ArgName("listeners")->Apply(Shapes)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_DirectCallBaseline)->ArgName("listeners")->Apply(Shapes)->UseRealTime()->MinTime(0.2);

} // namespace

BENCHMARK_MAIN();
