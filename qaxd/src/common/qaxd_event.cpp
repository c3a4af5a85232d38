#include "qaxd_event.h"
#include "qaxd_atomic.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_safe_file.h"
#include "qaxd_time.h"
#include "qaxd_tsan.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tinyxml2.h>
#include <unistd.h>

extern "C" {
int qaxd_thread_pool_mode = 1;
int qaxd_thread_pool_mode_ini = 0;
int qaxd_max_event = 5000;
int qaxd_sync_process_tp_cnt = 8;
int qaxd_sync_file_tp_cnt = 8;
int qaxd_async_common_tp_cnt = 16;
unsigned qaxd_event_shrink_idle_ms = 100;
}

namespace {

const char *kGlobalConfigFile = "./amgblcfg.xml";
const size_t kGlobalConfigMax = 16u << 20;

std::mutex g_ctx_create_mutex;
qaxd_ctx_t *g_ctx = nullptr; // written once under g_ctx_create_mutex, then read-only
// The mode the pools were built for. Delivery follows it even if someone writes
// qaxd_thread_pool_mode later, so a record never meets a pool that does not exist.
int g_ctx_mode = 1;

// What the resize of a mode-1 pool remembers between pushes. Resizing costs the pool's
// lock and moves threads to and from GLib's unused list: a push that would change
// nothing, or shrink a pool that the next burst grows again, skips it.
struct ElasticPool {
    std::mutex resize;                    // one producer resizes at a time; others go on
    std::atomic<int> limit {0};           // the pool's thread limit as last set here
    std::atomic<uint64_t> idle_since {0}; // ns of the first idle push seen, 0 while busy
};
ElasticPool g_elastic_main, g_elastic_secondary;

void elastic_adjust(GThreadPool *pool, ElasticPool &state, int min, int max)
{
    int limit = state.limit.load(std::memory_order_relaxed);
    bool want_resize;
    if (g_thread_pool_unprocessed(pool) > 0) {
        state.idle_since.store(0, std::memory_order_relaxed);
        want_resize = limit < max;
    } else {
        if (limit <= min)
            return;
        uint64_t wait_ns = static_cast<uint64_t>(qaxd_event_shrink_idle_ms) * 1000 * 1000;
        uint64_t now = wait_ns ? QAXDTimeGetTimeStampNS() : 0;
        uint64_t since = state.idle_since.load(std::memory_order_relaxed);
        if (wait_ns && (since == 0 || now < since)) {
            state.idle_since.store(now, std::memory_order_relaxed);
            return;
        }
        want_resize = now - since >= wait_ns;
    }
    if (!want_resize || !state.resize.try_lock())
        return;
    int rc = qaxd_thread_pool_adjust(pool, min, max);
    state.limit.store(static_cast<int>(g_thread_pool_get_max_threads(pool)), std::memory_order_relaxed);
    if (rc == 2) // the next step down waits for another idle stretch
        state.idle_since.store(QAXDTimeGetTimeStampNS(), std::memory_order_relaxed);
    state.resize.unlock();
}

qaxd_ctx_t *ctx_fast() { return __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE); }

int clamp_pool_size(const char *name, int *value)
{
    int v = *value;
    if (v < QAXD_EVENT_POOL_MIN || v > QAXD_EVENT_POOL_MAX) {
        int fixed = v < QAXD_EVENT_POOL_MIN ? QAXD_EVENT_POOL_MIN : QAXD_EVENT_POOL_MAX;
        QAXD_LOG(QAXD_LOG_WARNING, "%s=%d is out of range %d..%d, using %d", name, v, QAXD_EVENT_POOL_MIN,
                 QAXD_EVENT_POOL_MAX, fixed);
        *value = fixed;
    }
    return *value;
}

GThreadPool *new_pool(const char *name, int threads, gboolean exclusive)
{
    GError *error = nullptr;
    GThreadPool *pool = g_thread_pool_new(qaxd_event_handler, nullptr, threads, exclusive, &error);
    // An exclusive pool that could not start all its threads still comes back, with the error.
    if (!pool || error)
        QAXD_LOG(QAXD_LOG_CRIT, "Create thread pool %s (%d threads) failed: %s", name, threads,
                 error ? error->message : "unknown error");
    if (error)
        g_error_free(error);
    return pool;
}

void free_pool(GThreadPool *pool)
{
    if (pool)
        g_thread_pool_free(pool, TRUE, FALSE);
}

qaxd_ctx_t *create_ctx()
{
    auto *ctx = static_cast<qaxd_ctx_t *>(calloc(1, sizeof(qaxd_ctx_t)));
    if (!ctx)
        return nullptr;
    if (pthread_mutex_init(&ctx->pending_mutex, nullptr) != 0) {
        free(ctx);
        return nullptr;
    }
    if (pthread_mutex_init(&ctx->running_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&ctx->pending_mutex);
        free(ctx);
        return nullptr;
    }
    if (pthread_cond_init(&ctx->running_cond, nullptr) != 0) {
        pthread_mutex_destroy(&ctx->running_mutex);
        pthread_mutex_destroy(&ctx->pending_mutex);
        free(ctx);
        return nullptr;
    }
    ctx->running = 1;

    if (qaxd_thread_pool_mode != 1 && qaxd_thread_pool_mode != 2) {
        QAXD_LOG(QAXD_LOG_WARNING, "Invalid thread pool mode %d, using 1", qaxd_thread_pool_mode);
        qaxd_thread_pool_mode = 1;
    }
    g_ctx_mode = qaxd_thread_pool_mode;
    bool ok = true;
    if (qaxd_thread_pool_mode == 1) {
        // The elastic pools are resized by 8 threads at a push, up and down, as the queue
        // fills and empties. An exclusive GLib pool ends the threads a shrink leaves over
        // and creates new ones at the next growth: several thread creations per event under
        // a steady trickle. Shared pools park left-over threads in GLib's unused list and
        // take them back when they grow, so the resize costs no thread creation.
        int unused = g_thread_pool_get_max_unused_threads();
        if (unused >= 0 && unused < QAXD_EVENT_MAIN_POOL_MAX + QAXD_EVENT_SECONDARY_POOL_MAX)
            g_thread_pool_set_max_unused_threads(QAXD_EVENT_MAIN_POOL_MAX + QAXD_EVENT_SECONDARY_POOL_MAX);
        ctx->main_pool = new_pool("main", QAXD_EVENT_MAIN_POOL_MIN, FALSE);
        ctx->secondary_pool = new_pool("secondary", QAXD_EVENT_SECONDARY_POOL_MIN, FALSE);
        ok = ctx->main_pool && ctx->secondary_pool;
        g_elastic_main.limit.store(QAXD_EVENT_MAIN_POOL_MIN);
        g_elastic_secondary.limit.store(QAXD_EVENT_SECONDARY_POOL_MIN);
    } else {
        ctx->sync_process_pool =
            new_pool("sync-process", clamp_pool_size("qaxd_sync_process_tp_cnt", &qaxd_sync_process_tp_cnt), TRUE);
        ctx->sync_file_pool =
            new_pool("sync-file", clamp_pool_size("qaxd_sync_file_tp_cnt", &qaxd_sync_file_tp_cnt), TRUE);
        ctx->async_common_pool =
            new_pool("async-common", clamp_pool_size("qaxd_async_common_tp_cnt", &qaxd_async_common_tp_cnt), TRUE);
        ok = ctx->sync_process_pool && ctx->sync_file_pool && ctx->async_common_pool;
    }
    if (ok) {
        ctx->serial_pool = new_pool("serial", 1, TRUE);
        ok = ctx->serial_pool != nullptr;
    }
    if (ok) {
        ctx->core_queue = g_async_queue_new();
        ok = ctx->core_queue != nullptr;
    }
    if (!ok) {
        free_pool(ctx->main_pool);
        free_pool(ctx->secondary_pool);
        free_pool(ctx->sync_process_pool);
        free_pool(ctx->sync_file_pool);
        free_pool(ctx->async_common_pool);
        free_pool(ctx->serial_pool);
        pthread_cond_destroy(&ctx->running_cond);
        pthread_mutex_destroy(&ctx->running_mutex);
        pthread_mutex_destroy(&ctx->pending_mutex);
        free(ctx);
        return nullptr;
    }
    ctx->seq = 0;
    return ctx;
}

int stat_index(const qaxd_event_t *event)
{
    uint32_t flags = event->send_flags;
    if (g_ctx_mode == 1) {
        if (flags & QAXD_EVENT_SEND_SECONDARY)
            return QAXD_EVENT_STAT_SECONDARY;
        if (flags & QAXD_EVENT_SEND_SERIAL)
            return QAXD_EVENT_STAT_SERIAL;
        return QAXD_EVENT_STAT_MAIN;
    }
    switch (flags & QAXD_EVENT_SEND_POOL_MASK) {
    case QAXD_EVENT_SEND_SYNC_PROCESS: return QAXD_EVENT_STAT_SYNC_PROCESS;
    case QAXD_EVENT_SEND_SYNC_FILE: return QAXD_EVENT_STAT_SYNC_FILE;
    case QAXD_EVENT_SEND_ASYNC_COMMON: return QAXD_EVENT_STAT_ASYNC_COMMON;
    default: return QAXD_EVENT_STAT_SERIAL;
    }
}

GThreadPool *choose_pool(qaxd_ctx_t *ctx, uint32_t flags)
{
    if (g_ctx_mode == 1) {
        if (flags & QAXD_EVENT_SEND_SERIAL)
            return ctx->serial_pool;
        if (flags & QAXD_EVENT_SEND_SECONDARY) {
            elastic_adjust(ctx->secondary_pool, g_elastic_secondary, QAXD_EVENT_SECONDARY_POOL_MIN,
                           QAXD_EVENT_SECONDARY_POOL_MAX);
            return ctx->secondary_pool;
        }
        elastic_adjust(ctx->main_pool, g_elastic_main, QAXD_EVENT_MAIN_POOL_MIN, QAXD_EVENT_MAIN_POOL_MAX);
        return ctx->main_pool;
    }
    switch (flags & QAXD_EVENT_SEND_POOL_MASK) {
    case QAXD_EVENT_SEND_SYNC_PROCESS: return ctx->sync_process_pool;
    case QAXD_EVENT_SEND_SYNC_FILE: return ctx->sync_file_pool;
    case QAXD_EVENT_SEND_ASYNC_COMMON: return ctx->async_common_pool;
    default: return ctx->serial_pool;
    }
}

// Steps shared by both sends: stamp, the handler's reference, sequence and pending count.
// Returns the new pending count.
int begin_send(qaxd_ctx_t *ctx, qaxd_event_t *event)
{
    event->send_time = QAXDTimeGetTimeStampNS();
    qaxd_event_retain(event);
    pthread_mutex_lock(&ctx->pending_mutex);
    ctx->seq = static_cast<uint16_t>(ctx->seq + 1);
    event->seq = ctx->seq;
    int pending = ++ctx->pending;
    pthread_mutex_unlock(&ctx->pending_mutex);
    return pending;
}

void end_pending(qaxd_ctx_t *ctx)
{
    pthread_mutex_lock(&ctx->pending_mutex);
    ctx->pending--;
    pthread_mutex_unlock(&ctx->pending_mutex);
}

} // namespace

extern "C" {

qaxd_event_t *qaxd_event_alloc(uint64_t payload_size)
{
    auto *event = static_cast<qaxd_event_t *>(calloc(1, sizeof(qaxd_event_t)));
    if (!event)
        return nullptr;
    if (payload_size > 0) {
        event->payload = calloc(1, payload_size);
        if (!event->payload) {
            free(event);
            return nullptr;
        }
        event->payload_size = payload_size;
    }
    __atomic_store_n(&event->ref_count, 1, __ATOMIC_SEQ_CST);
    return event;
}

void qaxd_event_retain(qaxd_event_t *event)
{
    if (event)
        qaxd_atomic_increment_32(&event->ref_count);
}

int qaxd_event_release(qaxd_event_t *event)
{
    if (!event)
        return 0;
    int32_t left = qaxd_atomic_decrement_32(&event->ref_count);
    if (left > 0)
        return 1;
    if (left < 0) {
        // Released once more than it was retained: the record is already gone or about to
        // be; freeing it again would corrupt the heap.
        QAXD_LOG(QAXD_LOG_ERR, "Event 0x%.08x released too often (ref_count=%d)", event->type, left);
        return 0;
    }
    if (event->payload)
        (event->payload_destructor ? event->payload_destructor : free)(event->payload);
    if (event->result)
        (event->result_destructor ? event->result_destructor : free)(event->result);
    free(event);
    return 0;
}

int send_qaxd_event_sync(qaxd_event_t *event)
{
    if (!event)
        return 0;
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    event->sync = 1;
    begin_send(ctx, event);
    qaxd_event_handler(event, nullptr);
    return 0;
}

int send_qaxd_event_async(qaxd_event_t *event)
{
    if (!event)
        return 0;
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    event->sync = 0;
    int pending = begin_send(ctx, event);
    // A negative limit is treated like 0 (no limit) rather than dropping every report.
    if (qaxd_max_event > 0 && pending > qaxd_max_event && (event->send_flags & QAXD_EVENT_SEND_DROPPABLE)) {
        qaxd_event_release(event);
        end_pending(ctx);
        qaxd_atomic_increment_32(&ctx->dropped);
        return 0;
    }
    GThreadPool *pool = choose_pool(ctx, event->send_flags);
    GError *error = nullptr;
    uint32_t type = event->type, to = event->to; // the record belongs to the pool once pushed
    QAXD_HANDOFF_RELEASE(event);
    if (!g_thread_pool_push(pool, event, &error)) {
        // GLib queues the record even when it cannot start another thread for it; the
        // pool's running threads take it, so it must not be released here.
        QAXD_LOG(QAXD_LOG_ERR, "Start a thread for event 0x%.08x to 0x%.08x failed: %s", type, to,
                 error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
    }
    return 0;
}

void qaxd_event_handler(void *data, void *)
{
    auto *event = static_cast<qaxd_event_t *>(data);
    if (!event)
        return;
    QAXD_HANDOFF_ACQUIRE(event);
    qaxd_ctx_t *ctx = get_qaxd_ctx();

    event->handle_time = QAXDTimeGetTimeStampNS();
    if (!event->sync) {
        uint64_t wait =
            event->handle_time > event->send_time ? QAXDTimeNsToUs(event->handle_time - event->send_time) : 0;
        qaxd_event_pool_stat &stat = ctx->stats[stat_index(event)];
        qaxd_atomic_add_u64(&stat.wait_us, wait);
        qaxd_atomic_increment_u64(&stat.count);
    }

    pthread_mutex_lock(&ctx->running_mutex);
    while (!ctx->running)
        pthread_cond_wait(&ctx->running_cond, &ctx->running_mutex);
    pthread_mutex_unlock(&ctx->running_mutex);

    if (event->to == QAXD_MODULE_CORE) {
        qaxd_event_retain(event); // the main loop's reference
        QAXD_HANDOFF_RELEASE(event);
        g_async_queue_push(ctx->core_queue, event);
    }

    void *result = nullptr;
    unsigned long result_size = 0;
    ModuleMgr::GetInstance()->HandleEvent(event, &result, &result_size);
    if (result) {
        if (!event->result) {
            event->result = result;
            event->result_size = result_size;
            event->result_destructor = nullptr;
        } else if (result != event->result) {
            // The record already carries an answer: the handed-back block would be lost.
            free(result);
        }
    }

    qaxd_event_release(event);
    end_pending(ctx);
}

int qaxd_event_thread_stop(void)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    pthread_mutex_lock(&ctx->running_mutex);
    ctx->running = 0;
    pthread_mutex_unlock(&ctx->running_mutex);
    return 0;
}

int qaxd_event_thread_resume(void)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    pthread_mutex_lock(&ctx->running_mutex);
    ctx->running = 1;
    pthread_cond_broadcast(&ctx->running_cond);
    pthread_mutex_unlock(&ctx->running_mutex);
    return 0;
}

qaxd_ctx_t *init_qaxd_ctx(void)
{
    qaxd_ctx_t *ctx = ctx_fast();
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> lock(g_ctx_create_mutex);
    if (!g_ctx) {
        ctx = create_ctx();
        if (!ctx)
            return nullptr;
        __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
    }
    return g_ctx;
}

qaxd_ctx_t *get_qaxd_ctx(void)
{
    qaxd_ctx_t *ctx = ctx_fast();
    if (ctx)
        return ctx;
    ctx = init_qaxd_ctx();
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_CRIT, "Can not create the event context, abort");
        abort();
    }
    return ctx;
}

int qaxd_thread_pool_adjust(GThreadPool *pool, int min, int max)
{
    if (!pool)
        return 0;
    int cur = g_thread_pool_get_max_threads(pool);
    int next;
    int rc;
    if (g_thread_pool_unprocessed(pool) > 0) {
        if (cur >= max)
            return 3;
        next = max > cur + 7 ? cur + 8 : max;
        rc = 1;
    } else {
        if (cur <= min)
            return 0;
        next = cur - 8 < min ? min : cur - 8;
        rc = 2;
    }
    GError *error = nullptr;
    if (!g_thread_pool_set_max_threads(pool, next, &error)) {
        QAXD_LOG(QAXD_LOG_ERR, "Resize thread pool %d -> %d failed: %s", cur, next, error ? error->message : "unknown");
        if (error)
            g_error_free(error);
    }
    return rc;
}

bool qaxd_thread_pool_mode_valid(int value) { return value < 3; }

bool qaxd_thread_pool_mode_set(int value) { return value == 1 || value == 2; }

bool qaxd_thread_pool_mode_changed(int value)
{
    return !qaxd_thread_pool_mode_set(qaxd_thread_pool_mode_ini) && qaxd_thread_pool_mode_set(value) &&
           value != qaxd_thread_pool_mode;
}

int qaxd_thread_pool_mode_get_from_config(void)
{
    if (access(kGlobalConfigFile, F_OK) != 0)
        return 0;
    // Read as a regular file only: a FIFO in its place must not hang the start.
    std::string text;
    tinyxml2::XMLDocument doc;
    if (!qaxd_read_regular(kGlobalConfigFile, kGlobalConfigMax, text) ||
        doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        QAXD_LOG(QAXD_LOG_ERR, "Failed to load %s", kGlobalConfigFile);
        return 0;
    }
    int value = 0;
    for (const tinyxml2::XMLElement *e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (strcmp(e->Name(), "AmGlobalConfig") != 0)
            continue;
        int v = 0;
        if (e->QueryIntAttribute("threadPoolMode", &v) == tinyxml2::XML_SUCCESS && qaxd_thread_pool_mode_valid(v))
            value = v;
        break;
    }
    QAXD_LOG(QAXD_LOG_CRIT, "Thread pool mode from config is %d", value);
    return value;
}

void qaxd_thread_pool_mode_set_default(void)
{
    int from_config = qaxd_thread_pool_mode_get_from_config();
    if (qaxd_thread_pool_mode_set(qaxd_thread_pool_mode_ini))
        qaxd_thread_pool_mode = qaxd_thread_pool_mode_ini;
    else if (qaxd_thread_pool_mode_set(from_config))
        qaxd_thread_pool_mode = from_config;
    else
        qaxd_thread_pool_mode = 1;
}

int qaxd_event_pending_count(void)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    pthread_mutex_lock(&ctx->pending_mutex);
    int pending = ctx->pending;
    pthread_mutex_unlock(&ctx->pending_mutex);
    return pending;
}

int qaxd_event_dropped_count(void) { return qaxd_atomic_read_32(&get_qaxd_ctx()->dropped); }

qaxd_event_pool_stat qaxd_event_pool_stat_get(int index)
{
    qaxd_event_pool_stat out = {0, 0};
    if (index < 0 || index >= QAXD_EVENT_STAT_COUNT)
        return out;
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    out.count = qaxd_atomic_read_u64(&ctx->stats[index].count);
    out.wait_us = qaxd_atomic_read_u64(&ctx->stats[index].wait_us);
    return out;
}

qaxd_event_t *qaxd_core_queue_pop(uint64_t timeout_us)
{
    qaxd_ctx_t *ctx = get_qaxd_ctx();
    auto *event = static_cast<qaxd_event_t *>(g_async_queue_timeout_pop(ctx->core_queue, timeout_us));
    if (event)
        QAXD_HANDOFF_ACQUIRE(event);
    return event;
}

} // extern "C"
