// Event delivery against a no-op module (a copy of the fake module, journal off):
//  - latency of one synchronous send, beside a direct call of the module's
//    receive-event entry (what the send adds: stamps, counters, lookup, guard);
//  - asynchronous throughput with 1, 4 and 16 producers until every record was handled,
//    beside a raw GThreadPool push of the same number of items to a no-op worker with
//    as many threads as the delivery pool ends with.
// Built once per thread-pool mode (KZ_BENCH_MODE): mode 1 sends to the elastic main pool
// (8..64 threads), mode 2 to the fixed async-common pool (16 threads).
#include "kz_test_env.h"
#include "qaxd_content_mgr.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KZ_BENCH_MODE
#define KZ_BENCH_MODE 1
#endif

namespace {

const uint32_t kSink = 0x132000;
const int kPerProducer = 20000;
const uint32_t kAsyncFlags = KZ_BENCH_MODE == 1 ? 0u : static_cast<uint32_t>(QAXD_EVENT_SEND_ASYNC_COMMON);

void set_up()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const std::string &root = KzTestRoot();
    std::string lib = root + "/opt/kz_agent/lib/", work = root + "/var/opt/kz_agent/am/";
    KzWriteFile(lib + "bench_sink.so", KzReadFile(KzToolPath("fakemod.so")), 0755);
    setenv("FAKEMOD_ID_bench_sink", "132000", 1);
    KzWriteFile(work + "mapping.xml", "<M><P platform=\"1\"><F name=\"CORE\"><m name=\"bench_sink.so\" "
                                      "args=\"journal_events=0\" id=\"132000\"/></F></P></M>");
    if (!ContentMgr::GetInstance()->EncryptFile((work + "mapping.xml").c_str(),
                                                (work + "feature_set_mapping.cfg").c_str()) ||
        chdir(work.c_str()) != 0)
        throw std::runtime_error("bench set-up");
    qaxd_log_mask = qaxd_log_mask_for_level(3);
    qaxd_thread_pool_mode_ini = KZ_BENCH_MODE;
    qaxd_thread_pool_mode_set_default();
    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !ModuleMgr::GetInstance()->Init() ||
        !init_qaxd_ctx())
        throw std::runtime_error("bench framework");
    qaxd_event_thread_stop();
    ModuleMgr::GetInstance()->InitAllModules();
    qaxd_event_thread_resume();
    if (!ModuleMgr::GetInstance()->StartAllModules())
        throw std::runtime_error("bench module");
}

qaxd_event_t *new_event(uint32_t flags)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kSink;
    ev->from = QAXD_MODULE_CORE;
    ev->type = kSink + 1;
    ev->send_flags = flags;
    return ev;
}

void wait_drained()
{
    while (qaxd_event_pending_count() > 0)
        std::this_thread::yield();
}

// --- synchronous latency ---------------------------------------------------------

void BM_SyncSend(benchmark::State &state)
{
    set_up();
    qaxd_event_t *ev = new_event(0);
    for (auto _ : state)
        send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSend);

void BM_SyncSendAllocRelease(benchmark::State &state)
{
    set_up();
    for (auto _ : state) {
        qaxd_event_t *ev = new_event(0);
        send_qaxd_event_sync(ev);
        qaxd_event_release(ev);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSendAllocRelease);

// Baseline: the module's receive-event entry called directly on an instance of its own.
void BM_DirectReceiveBaseline(benchmark::State &state)
{
    set_up();
    std::string path = QAXDPrefix::GetInstance()->GetLibDir() + "bench_sink.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto get = lib ? reinterpret_cast<qaxd_get_operations_func>(dlsym(lib, "get_qaxd_operations")) : nullptr;
    if (!get) {
        state.SkipWithError("module not loaded");
        return;
    }
    const qaxd_operations *ops = get();
    void *ctx = ops->init("journal_events=0");
    qaxd_event_t *ev = new_event(0);
    void *result = nullptr;
    unsigned long size = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ops->receive_event(ctx, ev, &result, &size));
    qaxd_event_release(ev);
    ops->destroy(ctx);
    dlclose(lib);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectReceiveBaseline);

// --- asynchronous throughput -------------------------------------------------------

void BM_AsyncThroughput(benchmark::State &state)
{
    set_up();
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++)
            threads.emplace_back([] {
                for (int i = 0; i < kPerProducer; i++) {
                    qaxd_event_t *ev = new_event(kAsyncFlags);
                    send_qaxd_event_async(ev);
                    qaxd_event_release(ev);
                }
            });
        for (auto &t : threads)
            t.join();
        wait_drained();
    }
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    GThreadPool *pool = KZ_BENCH_MODE == 1 ? ctx->main_pool : ctx->async_common_pool;
    state.counters["pool_threads"] = g_thread_pool_get_max_threads(pool);
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
BENCHMARK(BM_AsyncThroughput)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

std::atomic<long> g_left {0};
void noop_task(gpointer data, gpointer)
{
    free(data);
    g_left.fetch_sub(1, std::memory_order_acq_rel);
}

// Baseline: the same number of heap items pushed into a raw exclusive GThreadPool.
void BM_GThreadPoolPushBaseline(benchmark::State &state)
{
    const int producers = static_cast<int>(state.range(0));
    const int threads_in_pool = KZ_BENCH_MODE == 1 ? 64 : 16;
    GThreadPool *pool = g_thread_pool_new(noop_task, nullptr, threads_in_pool, TRUE, nullptr);
    for (auto _ : state) {
        g_left = static_cast<long>(producers) * kPerProducer;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++)
            threads.emplace_back([pool] {
                for (int i = 0; i < kPerProducer; i++)
                    g_thread_pool_push(pool, malloc(sizeof(qaxd_event_t)), nullptr);
            });
        for (auto &t : threads)
            t.join();
        while (g_left.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
    }
    g_thread_pool_free(pool, FALSE, TRUE);
    state.counters["pool_threads"] = threads_in_pool;
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
BENCHMARK(BM_GThreadPoolPushBaseline)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
