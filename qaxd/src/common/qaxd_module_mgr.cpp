/*
 * ModuleMgr keeps one record per module ID from the feature list, opens each record's shared
 * object, checks the ID it reports, and drives its init, start, notify_stop, stop and destroy
 * entries; HandleEvent routes events to its receive_event. Init fills the records, InitAllModules
 * loads the active IDs, StartAllModules starts them, StopAllModules notifies and then stops them
 * in reverse map order, and ReleaseAllModules unloads them. Each delivery raises the record's
 * inflight count, and an unload waits for that count to fall. If the unloading thread is itself
 * inside that module, the release is parked in the release fields and HandleEvent finishes it when
 * that thread's last frame in the module returns.
 */
#include "qaxd_module_mgr.h"
#include "qaxd_event_handle.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_safe_file.h"
#include "qaxd_time.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// Bare name with no directory, passed as it stands to qaxd_write_replace by WriteModuleDumpFile.
const char *ModuleMgr::ModuleDumpFile = "modules.dmp";

namespace {

// Deliveries the calling thread is inside, innermost first. A chain of synchronous
// sends nests them (dispatcher -> listener -> ...).
struct DeliveryFrame {
    qaxd_module_t *module;
    DeliveryFrame *prev;
};
// Top of this thread's stack of frames; each frame lives on HandleEvent's stack and is unlinked
// before HandleEvent leaves.
thread_local DeliveryFrame *t_frames = nullptr;
thread_local char t_token; // its address identifies the thread

// Distinct for each live thread; UnloadModule stores it in release_owner so HandleEvent can tell
// which thread must finish a postponed release.
const void *ThreadToken() { return &t_token; }

// Counts the calling thread's nested deliveries into this module. For example, the chain
// dispatcher -> A -> B -> A gives 2 for A. Such deliveries cannot return while this thread waits,
// so WaitForDeliveries does not wait for them.
int OwnFrames(const qaxd_module_t *module)
{
    int n = 0;
    for (const DeliveryFrame *f = t_frames; f; f = f->prev)
        if (f->module == module)
            n++;
    return n;
}

// Notifies under guard_mutex because the waiter holds that mutex from its inflight check until it
// sleeps, so the wakeup cannot fall between the two. Without a registered waiter, no lock is
// taken.
void LeaveDelivery(qaxd_module_t *module)
{
    module->inflight.fetch_sub(1);
    if (module->waiters.load() > 0) {
        std::lock_guard<std::mutex> lock(module->guard_mutex);
        module->guard_cond.notify_all();
    }
}

// Clamps to 0 when the clock reads earlier than start, so the unsigned subtraction cannot wrap
// into a huge duration.
uint64_t ElapsedNs(uint64_t start)
{
    uint64_t now = QAXDTimeGetTimeStampNS();
    return now > start ? now - start : 0;
}

} // namespace

ModuleMgr *ModuleMgr::GetInstance()
{
    // Never deleted: pool threads may still look records up while the process exits.
    // The modules themselves are released at exit.
    static ModuleMgr *instance = [] {
        auto *mgr = new ModuleMgr();
        (void)atexit(ReleaseAtExit);
        return mgr;
    }();
    return instance;
}

// Registered once by GetInstance; it unloads the modules but leaves the manager and its records in
// place.
void ModuleMgr::ReleaseAtExit() { GetInstance()->ReleaseAllModules(); }

ModuleMgr::ModuleMgr() = default;

ModuleMgr::~ModuleMgr()
{
    ReleaseAllModules();
    ScopeLock lock(&m_lock);
    for (auto &entry : m_modules)
        delete entry.second;
    m_modules.clear();
}

// Merges the feature list into the map. An ID already present keeps its record and loaded state,
// and only path and args change, which take effect on its next LoadModule; a repeated ID in the
// list overwrites the earlier one. An allocation failure returns false and keeps the records added
// before it.
bool ModuleMgr::Init()
{
    std::vector<QAXDModuleInfo_t> infos;
    FeatureMgr::GetInstance()->GetModuleInfoList(infos);
    ScopeLock lock(&m_lock);
    for (const auto &info : infos) {
        auto it = m_modules.find(info.module_id);
        if (it != m_modules.end() && it->second) {
            // Records are never removed: a delivery may be looking at this one.
            it->second->path = info.path;
            it->second->args = info.args;
            continue;
        }
        auto *module = new (std::nothrow) qaxd_module_t();
        if (!module) {
            QAXD_LOG(QAXD_LOG_CRIT, "[MODULE] Can not allocate module instance: %s", info.path.c_str());
            return false;
        }
        module->module_id = info.module_id;
        module->path = info.path;
        module->args = info.args;
        m_modules[info.module_id] = module;
    }
    return true;
}

// Passes an empty feature list, so FeatureMgr alone decides which IDs count as active; the result
// is always true.
bool ModuleMgr::GetAlwaysActiveIDs(std::vector<uint32_t> &ids)
{
    std::vector<std::string> features;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    for (uint32_t id : ids)
        QAXD_LOG(QAXD_LOG_DEBUG, "[MODULE] Active Module ID = 0x%.08x", id);
    return true;
}

// Loads only active IDs, in map order, and stops at the first failure or null record; modules
// loaded before that stay loaded.
bool ModuleMgr::InitAllModules()
{
    ScopeLock lock(&m_lock);
    std::vector<uint32_t> ids;
    GetAlwaysActiveIDs(ids);
    for (auto &entry : m_modules) {
        if (std::find(ids.begin(), ids.end(), entry.first) == ids.end())
            continue;
        if (!entry.second || !LoadModule(entry.second))
            return false;
    }
    return true;
}

// StartModule refuses a module that is already started, so a second call fails at the first active
// module. The dump is written only when every start succeeded.
bool ModuleMgr::StartAllModules()
{
    ScopeLock lock(&m_lock);
    std::vector<uint32_t> ids;
    GetAlwaysActiveIDs(ids);
    for (auto &entry : m_modules) {
        if (std::find(ids.begin(), ids.end(), entry.first) == ids.end())
            continue;
        if (!entry.second || !StartModule(entry.second))
            return false;
    }
    WriteModuleDumpFile();
    return true;
}

// Delivered synchronously before StopAllModules takes the manager's lock; a failure is only logged
// and shutdown continues.
void ModuleMgr::SendDisableHookEvent()
{
    qaxd::Event event(qaxd::Module::Dispatcher, qaxd::Module::Core, QAXD_EVENT_DISPATCHER_DISABLE_HOOK);
    if (!event) {
        QAXD_LOG(QAXD_LOG_ERR, "Send disable hook event failed: unable to allocate event");
        return;
    }
    int rc = event.send_sync();
    event.reset();
    if (rc != 0)
        QAXD_LOG(QAXD_LOG_ERR, "Send disable hook event failed: rc=%d", rc);
    else
        QAXD_LOG(QAXD_LOG_NOTICE, "Send disable hook event successfully");
}

// Two reverse passes, so every started module gets notify_stop before any module is stopped.
void ModuleMgr::StopAllModules()
{
    SendDisableHookEvent();
    ScopeLock lock(&m_lock);
    uint64_t start = QAXDTimeGetTimeStampNS();
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        if (it->second)
            NotifyStopModule(it->second);
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        if (it->second)
            StopModule(it->second);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Stop all modules done (%llu ns)",
             static_cast<unsigned long long>(ElapsedNs(start)));
    WriteModuleDumpFile();
}

// UnloadModule itself notifies and stops any module still started, so this also works without
// StopAllModules first.
void ModuleMgr::ReleaseAllModules()
{
    ScopeLock lock(&m_lock);
    uint64_t start = QAXDTimeGetTimeStampNS();
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        if (it->second)
            UnloadModule(it->second);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Release all modules done (%llu ns)",
             static_cast<unsigned long long>(ElapsedNs(start)));
}

// If the caller is inside this module's own delivery, UnloadModule only postpones the release and
// sets release_owner. LoadModule then refuses, and the reload returns false with the module
// unloaded.
bool ModuleMgr::ReloadModule(uint32_t module_id)
{
    ScopeLock lock(&m_lock);
    auto it = m_modules.find(module_id);
    if (it == m_modules.end()) {
        QAXD_LOG(QAXD_LOG_ERR, "[MODULE] Invalid module ID (0x%08x) requested", module_id);
        return false;
    }
    qaxd_module_t *module = it->second;
    if (!module) {
        QAXD_LOG(QAXD_LOG_ERR, "[MODULE] Invalid module instance for module ID (0x%08x)", module_id);
        return false;
    }
    UnloadModule(module);
    if (!LoadModule(module) || !StartModule(module))
        return false;
    QAXD_LOG(QAXD_LOG_INFO, "[MODULE] Reload module(%s(%d)) done", module->path.c_str(), static_cast<int>(module_id));
    return true;
}

// The first pass unloads loaded modules whose IDs are no longer enabled, in reverse order. The
// second pass loads and starts enabled modules that are not started. Failures are only logged, and
// the result is always true.
bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> &features)
{
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);

    std::string feature_text;
    for (const auto &name : features)
        feature_text += name + " ";
    std::string id_text;
    for (uint32_t id : ids) {
        // "0x", eight hex digits, a space and the terminator need 12 bytes, so 16 is enough.
        char buf[16];
        (void)snprintf(buf, sizeof(buf), "0x%.08x ", id);
        id_text += buf;
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "Active features: %s", feature_text.c_str());
    QAXD_LOG(QAXD_LOG_DEBUG, "Enable modules: %s", id_text.c_str());

    ScopeLock lock(&m_lock);
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) {
        qaxd_module_t *module = it->second;
        if (!module || !IsLoaded(module) || std::find(ids.begin(), ids.end(), it->first) != ids.end())
            continue;
        QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Unload module %s due to feature is off", module->path.c_str());
        UnloadModule(module);
    }
    for (auto &entry : m_modules) {
        qaxd_module_t *module = entry.second;
        if (!module || module->started.load() || std::find(ids.begin(), ids.end(), entry.first) == ids.end())
            continue;
        QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on", module->path.c_str());
        // Clears a record that is loaded but not started, such as one whose start failed, because
        // LoadModule refuses a loaded record.
        UnloadModule(module);
        if (LoadModule(module))
            StartModule(module);
    }
    WriteModuleDumpFile();
    return true;
}

// Checks every active ID and logs each one that is not started, rather than stopping at the first.
bool ModuleMgr::ActiveModulesReady()
{
    ScopeLock lock(&m_lock);
    std::vector<uint32_t> ids;
    GetAlwaysActiveIDs(ids);
    bool ready = true;
    for (auto &entry : m_modules) {
        if (std::find(ids.begin(), ids.end(), entry.first) == ids.end())
            continue;
        if (!entry.second || !entry.second->started.load()) {
            QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] module %s not ready", entry.second ? entry.second->path.c_str() : "");
            ready = false;
        }
    }
    return ready;
}

bool ModuleMgr::IsModuleStarted(uint32_t module_id)
{
    // Without the manager's lock: records are never removed and the flag is atomic, and a
    // module asking from inside a delivery must not wait for a thread that is unloading
    // (that thread holds the lock while it waits for the delivery to return).
    auto it = m_modules.find(module_id);
    return it != m_modules.end() && it->second && it->second->started.load();
}

// An unknown or null target returns -1. A module that is not started returns 0, and the event is
// dropped without reaching the module.
int ModuleMgr::HandleEvent(qaxd_event_t *event, void **result, unsigned long *result_size)
{
    if (!event)
        return -1;
    auto it = m_modules.find(event->to);
    if (it == m_modules.end()) {
        QAXD_LOG(QAXD_LOG_WARNING, "Event to module ID 0x%.08x is not found, skipped", event->to);
        return -1;
    }
    qaxd_module_t *module = it->second;
    if (!module) {
        QAXD_LOG(QAXD_LOG_WARNING, "Module instance of module ID  0x%.08x is invalid, skipped", event->to);
        return -1;
    }

    // Count the delivery before looking at the started flag: an unload clears the flag
    // first and then waits for the count, so it never destroys the module under us.
    module->inflight.fetch_add(1);
    if (!module->started.load()) {
        LeaveDelivery(module);
        return 0;
    }
    // Read once, after the started check passed; the module's own receive_event may unload it and
    // clear these fields while it runs.
    const qaxd_operations *ops = module->ops;
    void *ctx = module->ctx;
    int rc = 0;
    // A module without receive_event still counts as delivered, with rc 0.
    if (ops && ops->receive_event) {
        // Pushed so that an unload started on this thread from inside the call sees it through
        // OwnFrames.
        DeliveryFrame frame {module, t_frames};
        t_frames = &frame;
        rc = ops->receive_event(ctx, event, result, result_size);
        t_frames = frame.prev;
    }
    LeaveDelivery(module);
    // Only the thread that postponed the release finishes it, and only when its outermost frame
    // into the module unwinds. With A -> B -> A, the inner return still counts one frame, so the
    // outer return performs the destroy and dlclose.
    if (module->release_owner.load() == ThreadToken() && OwnFrames(module) == 0)
        FinishPostponedRelease(module);
    return rc;
}

// Waits with no deadline until only this thread's own frames remain; it logs a warning each time 5
// s pass without a wakeup. It returns the own-frame count.
int ModuleMgr::WaitForDeliveries(qaxd_module_t *module)
{
    int own = OwnFrames(module);
    std::unique_lock<std::mutex> lock(module->guard_mutex);
    module->waiters.fetch_add(1);
    auto started_at = std::chrono::steady_clock::now();
    // Counted before waiting because those frames sit lower on this thread's stack and cannot
    // return until the wait ends.
    while (module->inflight.load() > own) {
        if (module->guard_cond.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout) {
            auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
            QAXD_LOG(QAXD_LOG_WARNING, "[MODULE] Waiting %lld s for %d deliveries into %s to return",
                     static_cast<long long>(waited.count()), module->inflight.load() - own, module->path.c_str());
        }
    }
    module->waiters.fetch_sub(1);
    return own;
}

// Takes the parked fields under guard_mutex, then calls destroy and dlclose outside it.
// release_owner is cleared last, so LoadModule keeps refusing until the code is closed.
void ModuleMgr::FinishPostponedRelease(qaxd_module_t *module)
{
    void *lib;
    const qaxd_operations *ops;
    void *ctx;
    {
        std::lock_guard<std::mutex> lock(module->guard_mutex);
        lib = module->release_lib;
        ops = module->release_ops;
        ctx = module->release_ctx;
        module->release_lib = nullptr;
        module->release_ops = nullptr;
        module->release_ctx = nullptr;
    }
    if (ops && ops->destroy)
        ops->destroy(ctx);
    if (lib)
        dlclose(lib);
    module->release_owner.store(nullptr);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Unload module %s successfully", module->path.c_str());
}

// Refuses a record that is already loaded or one whose postponed release has not yet finished.
bool ModuleMgr::LoadModule(qaxd_module_t *module)
{
    if (!module || IsLoaded(module)) {
        QAXD_LOG(QAXD_LOG_DEBUG, "[MODULE] Invalid load module parameter");
        return false;
    }
    if (module->release_owner.load()) {
        QAXD_LOG(QAXD_LOG_ERR, "[MODULE] Module %s is still being released, load refused", module->path.c_str());
        return false;
    }
    const char *path = module->path.c_str();
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        const char *error = dlerror();
        QAXD_LOG(QAXD_LOG_CRIT, "[MODULE] Open shared object %s failed: %s", path, error ? error : "unknown error");
        return false;
    }
    // Clears any earlier error, so a failure read after dlsym belongs to that lookup.
    dlerror();
    auto get_ops = reinterpret_cast<qaxd_get_operations_func>(dlsym(lib, "get_qaxd_operations"));
    if (!get_ops) {
        const char *error = dlerror();
        QAXD_LOG(QAXD_LOG_CRIT, "[MODULE] Get module %s operations failed: %s", path, error ? error : "not found");
        dlclose(lib);
        return false;
    }
    const qaxd_operations *ops = get_ops();
    uint32_t answered = (ops && ops->module_id) ? ops->module_id() : 0;
    if (!ops || !ops->module_id || answered != module->module_id) {
        // A table without a module-ID entry is shown as answering 0.
        QAXD_LOG(QAXD_LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", path, module->module_id,
                 answered);
        dlclose(lib);
        return false;
    }
    // A missing init or a null context counts as failure.
    void *ctx = ops->init ? ops->init(module->args.c_str()) : nullptr;
    if (!ctx) {
        QAXD_LOG(QAXD_LOG_CRIT, "[MODULE] Load module %s failed", path);
        dlclose(lib);
        return false;
    }
    // Stored only after every check passed, so a failed load leaves the record unloaded and closes
    // the library.
    module->lib = lib;
    module->ops = ops;
    module->ctx = ctx;
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Load module %s successfully", path);
    return true;
}

// A missing start entry counts as success; a module that is already started returns false.
bool ModuleMgr::StartModule(qaxd_module_t *module)
{
    if (!module || !IsLoaded(module)) {
        QAXD_LOG(QAXD_LOG_DEBUG, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (module->started.load())
        return false;
    int rc = module->ops->start ? module->ops->start(module->ctx) : 0;
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "[MODULE] Start module %s failed", module->path.c_str());
        return false;
    }
    module->started.store(true);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Start module %s successfully", module->path.c_str());
    return true;
}

void ModuleMgr::NotifyStopModule(qaxd_module_t *module)
{
    if (!module || !IsLoaded(module) || !module->started.load())
        return;
    uint64_t start = QAXDTimeGetTimeStampNS();
    if (module->ops->notify_stop)
        module->ops->notify_stop(module->ctx);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Notify stop module %s successfully (%llu ns)", module->path.c_str(),
             static_cast<unsigned long long>(ElapsedNs(start)));
}

void ModuleMgr::StopModule(qaxd_module_t *module)
{
    if (!module || !IsLoaded(module) || !module->started.load())
        return;
    uint64_t start = QAXDTimeGetTimeStampNS();
    if (module->ops->stop)
        module->ops->stop(module->ctx);
    // Cleared only after stop returns, so deliveries arriving during stop still reach
    // receive_event; UnloadModule waits for them afterwards.
    module->started.store(false);
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Stop module %s successfully (%llu ns)", module->path.c_str(),
             static_cast<unsigned long long>(ElapsedNs(start)));
}

void ModuleMgr::UnloadModule(qaxd_module_t *module)
{
    if (!module || !IsLoaded(module))
        return;
    if (module->started.load()) {
        NotifyStopModule(module);
        StopModule(module);
    }
    // Deliveries that passed the started flag before stop cleared it may still run.
    int own = WaitForDeliveries(module);
    // Parks lib, ops and ctx and clears the live fields, so IsModuleStarted and HandleEvent treat
    // the module as gone. HandleEvent then runs FinishPostponedRelease on this thread.
    if (own > 0) {
        // This thread is inside the module's own receive-event: destroying the context or
        // closing the code now would pull it from under our own stack.
        {
            std::lock_guard<std::mutex> lock(module->guard_mutex);
            module->release_lib = module->lib;
            module->release_ops = module->ops;
            module->release_ctx = module->ctx;
            module->lib = nullptr;
            module->ops = nullptr;
            module->ctx = nullptr;
        }
        module->release_owner.store(ThreadToken());
        QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Unload module %s when its running delivery returns", module->path.c_str());
        return;
    }
    // Reached only when no delivery is still inside the module, so destroying the context and
    // closing the library cannot cut a running call short.
    if (module->ops->destroy)
        module->ops->destroy(module->ctx);
    dlclose(module->lib);
    module->lib = nullptr;
    module->ops = nullptr;
    module->ctx = nullptr;
    QAXD_LOG(QAXD_LOG_NOTICE, "[MODULE] Unload module %s successfully", module->path.c_str());
}

void ModuleMgr::WriteModuleDumpFile()
{
    // A new file renamed over the old one: a link planted at the name is replaced, never
    // followed, and a reader sees a whole dump.
    std::string text;
    // Room for the longest line, "[STARTED] MID=0x" plus eight hex digits and a newline, which is
    // 25 bytes.
    char line[64];
    for (auto &entry : m_modules) {
        bool started = entry.second && entry.second->started.load();
        (void)snprintf(line, sizeof line, "[%s] MID=0x%.08x\n", started ? "STARTED" : "STOPPED", entry.first);
        text += line;
    }
    (void)qaxd_write_replace(ModuleDumpFile, text.data(), text.size(), 0644);
}
