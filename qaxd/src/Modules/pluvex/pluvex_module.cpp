// Entry points of the prevalence query module (qaxd_pluvex, module QAXD_EVENT_PREVALENCE). The
// module manager opens this object by name and takes the table from get_qaxd_operations.
#include "pluvex_module.h"
#include "pluvex_engine.h"
#include "pluvex_log.h"
#include "qaxd_dispatch.h"
#include "qaxd_event_handle.h"
#include "qaxd_module_mgr.h"
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

// Allocated zeroed by pluvex_module_init and freed by pluvex_module_destroy; start and receive
// treat a NULL context as "not initialized", and nothing reads the field.
struct pluvex_module_ctx {
    bool unused; // the state lives beside the module lock, see below
};

// The destroyed flag lives here, not only in the context, so a receive call that races
// with destroy reads valid memory and is refused.
pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;
// Cleared by init and set by destroy, both under g_module_lock; receive copies it under the same
// lock and refuses the event while it is true.
bool g_destroyed = false;

// Registered under PLUVEX_MODULE_ID by pluvex_module_start once the engine has started. Only the
// global config has its own case in pluvex_module_receive_event; the real-time scan on and off
// notices take its default branch.
const qaxd_dispatch_event_entry kRegistrations[] = {
    {QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QAXD_DISPATCH_MODE_SYNC, 0},
    {QAXD_EVENT_DISPATCHER_AM_RTSCAN_ON, 2, QAXD_DISPATCH_MODE_ASYNC, 0},
    {QAXD_EVENT_DISPATCHER_AM_RTSCAN_OFF, 2, QAXD_DISPATCH_MODE_ASYNC, 0},
};

// Hands a text back as the event's result: a malloc'd copy, size length + 1.
int ReturnText(qaxd_event_t *event, void **result, unsigned long *result_size, const char *text, size_t length)
{
    // Returns 0 when the copy went somewhere and -1 otherwise, leaking nothing. With both result
    // pointers the caller owns the copy; without them the copy becomes the event's answer, freed
    // with free, but only while the event has no result yet, since an existing result is kept and
    // the copy dropped. For the text "1.2.3" the copy is 6 bytes and the size reported 6.
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return -1;
    memcpy(copy, text, length);
    copy[length] = '\0';
    if (result && result_size) {
        *result = copy;
        *result_size = length + 1;
    } else if (!event->result) {
        qaxd::answer(event, copy, length + 1, free);
    } else {
        free(copy);
        return -1;
    }
    return 0;
}

// Each check logs and returns -1 before the engine is asked: payload present, payload accepted by
// payload_if, GUID terminated inside its field, engine not failed open.
int handle_pluvex_rate_file(qaxd_event_t *event, void **result, unsigned long *result_size)
{
    if (!event->payload) {
        PLUVEX_LOG(QAXD_LOG_ERR, "NULL == file_rating");
        return -1;
    }
    const auto *request = qaxd::payload_if<const pluvex_file_rating_request>(event);
    if (!request) {
        PLUVEX_LOG(QAXD_LOG_ERR, "Rating request of %llu bytes is too short (%zu expected)",
                   static_cast<unsigned long long>(event->payload_size), sizeof(pluvex_file_rating_request));
        return -1;
    }
    // Without a NUL inside its 48 bytes the GUID could not be read as a C string within the field.
    if (!memchr(request->guid, 0, sizeof(request->guid))) {
        PLUVEX_LOG(QAXD_LOG_ERR, "Rating request GUID is not terminated within %zu bytes", sizeof(request->guid));
        return -1;
    }
    PluvexEngine *engine = PluvexEngine::GetInstance();
    // While IsFailOpened reports true the monitor is signalled and GetFileRating is not called.
    if (engine->Monitor().IsFailOpened()) {
        engine->Monitor().SendSignal();
        PLUVEX_LOG(QAXD_LOG_ERR, "fail opened");
        return -1;
    }
    // Zeroed, and freed on every path below.
    QV_CS_RATE_DATA *rate = static_cast<QV_CS_RATE_DATA *>(calloc(1, sizeof(QV_CS_RATE_DATA)));
    if (!rate)
        return -1;
    int rc = engine->GetFileRating(*rate, request->guid, request->sha1, request->md5);
    // Only 1 counts as success; 0, negative and any other value fail.
    if (rc != 1) {
        PLUVEX_LOG(QAXD_LOG_ERR, "GetFileRating() failed, rc=%d", rc);
        free(rate);
        return -1;
    }
    // The engine's text is read within its field, terminated or not.
    rc = ReturnText(event, result, result_size, rate->text, strnlen(rate->text, sizeof(rate->text)));
    free(rate);
    return rc;
}

// No answer is attached to the event; the return is only 0 or -1 from UpdateEngineGlobalConfig's
// boolean.
int handle_global_config(qaxd_event_t *event)
{
    const auto *config = qaxd::payload_if<const qaxd_global_config>(event);
    if (!config) {
        PLUVEX_LOG(QAXD_LOG_ERR, "NULL == pglobal_config");
        return -1;
    }
    return PluvexEngine::GetInstance()->UpdateEngineGlobalConfig(config) ? 0 : -1;
}

// args is ignored. Clearing g_destroyed lets a destroyed module be initialized again in the same
// process and accept events once more.
void *pluvex_module_init(const char *args)
{
    (void)args;
    pluvex_module_ctx *ctx = static_cast<pluvex_module_ctx *>(calloc(1, sizeof(pluvex_module_ctx)));
    if (!ctx) {
        PLUVEX_LOG(QAXD_LOG_ERR, "pluvex_module_init(): allocate ctx failed");
        return nullptr;
    }
    pthread_mutex_lock(&g_module_lock);
    g_destroyed = false;
    pthread_mutex_unlock(&g_module_lock);
    PLUVEX_LOG(QAXD_LOG_WARNING, "pluvex_module_init() done.");
    return ctx;
}

// The flag is raised before the context is freed, so a receive call that checks it afterwards
// returns -143.
void pluvex_module_destroy(void *ctx)
{
    pthread_mutex_lock(&g_module_lock);
    g_destroyed = true;
    pthread_mutex_unlock(&g_module_lock);
    free(ctx);
    PLUVEX_LOG(QAXD_LOG_WARNING, "pluvex_module_destroy() done");
}

// The engine starts before registration, so a failed StartEngine leaves no event registered; the
// registration call's own result is not checked.
int pluvex_module_start(void *ctx)
{
    PLUVEX_LOG(QAXD_LOG_CRIT, "pluvex_module_start() >>");
    if (!ctx) {
        PLUVEX_LOG(QAXD_LOG_CRIT, "pluvex_module_start() failed: ctx == NULL");
        return -1;
    }
    if (!PluvexEngine::GetInstance()->StartEngine()) {
        PLUVEX_LOG(QAXD_LOG_ERR, "Init Pluvex engine failed");
        PLUVEX_LOG(QAXD_LOG_ERR, "pluvex_module_start() encounter error, apply clean up.");
        return -1;
    }
    QAXDDispatchEventRegister(PLUVEX_MODULE_ID, sizeof(kRegistrations) / sizeof(kRegistrations[0]), kRegistrations);
    PLUVEX_LOG(QAXD_LOG_CRIT, "pluvex_module_start() <<");
    return 0;
}

void pluvex_module_stop(void *ctx)
{
    (void)ctx;
    PLUVEX_LOG(QAXD_LOG_NOTICE, "pluvex_module_stop() >>");
    // Events are withdrawn first and the engine stopped second, the reverse of start.
    QAXDDispatchEventUnregister(PLUVEX_MODULE_ID, 0, nullptr);
    PluvexEngine::GetInstance()->StopEngine();
    PLUVEX_LOG(QAXD_LOG_WARNING, "pluvex_module_stop() <<");
}

// Reports the same value as pluvex_module_id.
uint32_t pluvex_module_interested_event(void *ctx)
{
    (void)ctx;
    return PLUVEX_MODULE_ID;
}

// NULL context or event gives -22, a destroyed module -143, an unsupported type -48; otherwise the
// handler's 0 or -1 is returned.
int pluvex_module_receive_event(void *ctx, qaxd_event_t *event, void **result, unsigned long *result_size)
{
    if (!ctx) {
        PLUVEX_LOG(QAXD_LOG_ERR, "module not init!");
        return -22;
    }
    if (!event) {
        PLUVEX_LOG(QAXD_LOG_ERR, "receive NULL event!");
        return -22;
    }
    // Only the flag copy is taken under the lock; the handlers run without it.
    pthread_mutex_lock(&g_module_lock);
    bool destroyed = g_destroyed;
    pthread_mutex_unlock(&g_module_lock);
    if (destroyed) {
        PLUVEX_LOG(QAXD_LOG_ERR, "Receive shutdown. PLUVEX object might be destroyed.");
        return -143;
    }
    PLUVEX_LOG(QAXD_LOG_INFO, "pluvex_module_receive_event( %u ) >>", event->type);
    PLUVEX_LOG(QAXD_LOG_INFO, ">> QAXD_EVENT %d <<", static_cast<int>(event->type));
    int rc;
    switch (event->type) {
    case QAXD_EVENT_PREVALENCE_ENGINE_VERSION: {
        // An empty version text still yields a one-byte answer holding only the terminator.
        std::string version = PluvexEngine::GetInstance()->GetVersion();
        rc = ReturnText(event, result, result_size, version.c_str(), version.size());
        break;
    }
    case QAXD_EVENT_PREVALENCE_RATE_FILE: rc = handle_pluvex_rate_file(event, result, result_size); break;
    case QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG: rc = handle_global_config(event); break;
    default: PLUVEX_LOG(QAXD_LOG_INFO, "The event type(%d) is not supported", static_cast<int>(event->type)); rc = -48;
    }
    PLUVEX_LOG(QAXD_LOG_INFO, "pluvex_module_receive_event(), rc=%d <<", rc);
    return rc;
}

uint32_t pluvex_module_id(void) { return PLUVEX_MODULE_ID; }

// Only logs entry and exit.
void pluvex_module_notify_stop(void *ctx)
{
    (void)ctx;
    PLUVEX_LOG(QAXD_LOG_INFO, "pluvex_module_notify_stop() >>");
    PLUVEX_LOG(QAXD_LOG_INFO, "pluvex_module_notify_stop() <<");
}

// Runs when the shared object is loaded; like its unloading partner it only logs.
__attribute__((constructor)) void qaxd_pluvex_so_loaded(void) { PLUVEX_LOG(QAXD_LOG_WARNING, "*** %s()***", __func__); }

__attribute__((destructor)) void qaxd_pluvex_so_unloading(void)
{
    PLUVEX_LOG(QAXD_LOG_WARNING, "*** %s() ***", __func__);
}

} // namespace

// C linkage and default visibility keep the symbol findable by name; the entries are positional,
// so their order must follow qaxd_operations' members.
extern "C" __attribute__((visibility("default"))) const qaxd_operations pluvex_module_ope = {
    pluvex_module_init,
    pluvex_module_destroy,
    pluvex_module_start,
    pluvex_module_stop,
    pluvex_module_interested_event,
    pluvex_module_receive_event,
    pluvex_module_id,
    nullptr, // no crash entry
    pluvex_module_notify_stop,
};

// Returns the address of the static table, which the caller must not free.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &pluvex_module_ope;
}
