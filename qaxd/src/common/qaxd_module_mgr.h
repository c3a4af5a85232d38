// Daemon modules and the module manager.
//
// A daemon module is a shared object that exports
//     extern "C" const qaxd_operations *get_qaxd_operations(void);
// returning its static operations table. The module manager opens it by path (library
// directory + the file name the feature mapping gives), checks the module ID, calls init
// with the module's argument string, then start; at unload it calls notify stop, stop and
// destroy, then closes the shared object. It never calls the interested-event or crash
// slots. Events reach a module's receive-event entry only while it is started.
//
// Rules for module writers: init sends no event (delivery is held while modules are
// initialised); start, stop and notify stop may send events but must not call the module
// manager (its lock is held and not recursive); receive event runs on whatever thread
// delivers (the sender's for synchronous sends, a pool thread otherwise) and must not
// wait for a thread that is loading or unloading modules.
#pragma once
#include "qaxd_event.h"
#include "qaxd_lock.h"
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

extern "C" {

// A module's operations table: nine plain function pointers in this order.
typedef struct qaxd_operations {
    void *(*init)(const char *args); // module context; none = failure
    void (*destroy)(void *ctx);
    int (*start)(void *ctx); // 0 = success
    void (*stop)(void *ctx);
    uint32_t (*interested_event)(void *ctx);
    int (*receive_event)(void *ctx, qaxd_event_t *event, void **result, unsigned long *result_size);
    uint32_t (*module_id)(void);    // required
    void (*crash)(void *ctx);       // may be absent
    void (*notify_stop)(void *ctx); // may be absent
} qaxd_operations;

typedef const qaxd_operations *(*qaxd_get_operations_func)(void);

} // extern "C"

// One record per module the feature manager knows. Fields up to `started` change only
// under the manager's lock; the rest guard deliveries that run without it.
struct _qaxd_module {
    uint32_t module_id = 0;
    std::string path;    // full path of the shared object
    std::string args;    // argument string handed to init
    void *ctx = nullptr; // module context; none while not loaded
    void *lib = nullptr; // loader handle; none while not loaded
    const qaxd_operations *ops = nullptr;
    std::atomic<bool> started {false};

    // Deliveries in flight into this module. Unload waits until the other threads'
    // deliveries have returned before destroy and close.
    std::atomic<int> inflight {0};
    std::atomic<int> waiters {0};
    std::mutex guard_mutex;
    std::condition_variable guard_cond;
    // When the unloading thread is itself inside a delivery into this module, destroy
    // and close wait until that delivery returns; until then the module cannot be loaded.
    std::atomic<const void *> release_owner {nullptr};
    void *release_lib = nullptr;
    const qaxd_operations *release_ops = nullptr;
    void *release_ctx = nullptr;
};
typedef _qaxd_module qaxd_module_t;

class ModuleMgr {
public:
    static ModuleMgr *GetInstance();
    static const char *ModuleDumpFile; // "modules.dmp", relative to the working directory

    virtual ~ModuleMgr();

    bool Init();
    bool InitAllModules();
    bool StartAllModules();
    void StopAllModules();
    void ReleaseAllModules();
    bool ReloadModule(uint32_t module_id);
    // Unloads the modules no active feature needs, loads and starts those they need.
    // CORE and TEST are appended to features.
    bool ReactToActiveFeatures(std::vector<std::string> &features);
    bool ActiveModulesReady();
    bool IsModuleStarted(uint32_t module_id); // lock-free: may be asked from inside a delivery
    // Delivers one event; no manager lock. -1 for an unknown module, 0 when the module
    // is not started, else the module's answer.
    int HandleEvent(qaxd_event_t *event, void **result, unsigned long *result_size);
    void WriteModuleDumpFile();

    bool LoadModule(qaxd_module_t *module);
    bool StartModule(qaxd_module_t *module);
    void StopModule(qaxd_module_t *module);
    void NotifyStopModule(qaxd_module_t *module);
    void UnloadModule(qaxd_module_t *module);
    void SendDisableHookEvent();

private:
    ModuleMgr();
    ModuleMgr(const ModuleMgr &) = delete;
    ModuleMgr &operator=(const ModuleMgr &) = delete;

    bool GetAlwaysActiveIDs(std::vector<uint32_t> &ids);
    static bool IsLoaded(const qaxd_module_t *module) { return module->lib && module->ops; }
    int WaitForDeliveries(qaxd_module_t *module);
    void FinishPostponedRelease(qaxd_module_t *module);
    static void ReleaseAtExit();

    std::map<uint32_t, qaxd_module_t *> m_modules; // ascending ID: the start order
    LockMutex m_lock;
};
