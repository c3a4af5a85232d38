// Log producers (1, 4, 16 threads) against a raw GAsyncQueue push of the same records,
// both drained by one consumer thread: the ratio shows what formatting, the record and
// the GLib handler add on the caller's side.
#include "qaxd_log.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void start_log()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    char tmpl[] = "/tmp/kzbench.XXXXXX";
    char *dir = mkdtemp(tmpl);
    qaxd_log_path = strdup(dir ? dir : "/tmp");
    qaxd_log_to_stdout = 0;
    qaxd_log_file_count = 2;
    qaxd_log_mask = qaxd_log_mask_for_level(7);
    qaxd_log_init();
}

void BM_LogProducer(benchmark::State &state)
{
    if (state.thread_index() == 0)
        start_log();
    qaxd_log_stats before = qaxd_log_get_stats();
    int i = 0;
    for (auto _ : state)
        QAXD_LOG_ERR("benchmark message %d from a producer thread with some text", i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qaxd_log_stats after = qaxd_log_get_stats();
        state.counters["drops"] = after.drops - before.drops;
    }
}
BENCHMARK(BM_LogProducer)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Baseline: the bare queue with a consumer freeing what it pops.
struct RawQueue {
    GAsyncQueue *queue = g_async_queue_new();
    std::atomic<bool> stop {false};
    std::thread consumer {[this] {
        while (!stop) {
            void *p = g_async_queue_timeout_pop(queue, 100000);
            while (p) {
                free(p);
                p = g_async_queue_try_pop(queue);
            }
        }
    }};
    ~RawQueue()
    {
        stop = true;
        consumer.join();
    }
};

void BM_RawAsyncQueuePush(benchmark::State &state)
{
    static RawQueue raw;
    for (auto _ : state) {
        void *p = malloc(128);
        memcpy(p, "benchmark message from a producer thread", 40);
        if (g_async_queue_length(raw.queue) < 10000)
            g_async_queue_push(raw.queue, p);
        else
            free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAsyncQueuePush)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
