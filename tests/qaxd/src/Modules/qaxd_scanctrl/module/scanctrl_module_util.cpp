/*
 * Test helpers that bring up scan control once per process and talk to it through the module
 * manager. SctrlEnv::Get builds the module folder with the real dispatcher and scan-control
 * modules, their agent libraries and a fake inventory, then starts them and waits for the
 * engine-loaded event. Later calls return the same environment. The Deliver family wraps a payload
 * in an event from the core to scan control, passes it to HandleEvent, reads an int reply and
 * releases the event. Scan does the same for scan requests and collects the dispatch result. A
 * global test environment stops and releases the modules at the end.
 */
#include "scanctrl_module_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kz_ioplugin.h"
#include "kz_test_env.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_request.h"

namespace {

// The modules are stopped and released when the tests end, while this thread's
// thread-local state and the log capture still exist (at exit they are gone before the
// module manager's own clean-up runs).
class ReleaseModules : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The modules are stopped before they are released.
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        // Libraries still log from their unload hooks after the capture's lines are gone.
        qaxd_log_mask = 0;
        // Log output goes back to GLib's default handler.
        g_log_set_default_handler(g_log_default_handler, nullptr);
    }
};

::testing::Environment *const g_release = ::testing::AddGlobalTestEnvironment(new ReleaseModules);

} // namespace

const SctrlEnv &SctrlEnv::Get(const std::string &scanctrl_args)
{
    // Created on the first call and never freed; later calls return it and ignore scanctrl_args.
    static SctrlEnv *env = nullptr;
    if (env)
        return *env;
    env = new SctrlEnv();
    env->root = KzTestRoot();
    env->engine_journal = env->root + "/novk.journal";
    setenv("NOVK_STANDIN_JOURNAL", env->engine_journal.c_str(), 0); // a caller may turn it off
    env->inv_journal = env->root + "/inv.journal";
    // FAKEINV_JOURNAL points the fake inventory at inv_journal, overwriting any value already set.
    setenv("FAKEINV_CALLER_IS_RECORD", "1", 1);
    setenv("FAKEINV_JOURNAL", env->inv_journal.c_str(), 1);
    // Five modules, of which only scanctrl gets the caller's arguments.
    const ModuleEnv &m = ModuleEnv::SetUp({{"CORE", "qaxd_evdispatcher", kDispatcher, 0, ""},
                                           {"CORE", "qaxd_scanctrl", kScanctrl, 0, scanctrl_args},
                                           {"CORE", "sc_bridge", kBridge, 0, "register=11900c:2:1:0"},
                                           {"CORE", "sc_exec", kExecutor, 0, ""},
                                           {"CORE", "sc_inv", kInventory, 0, ""}});
    env->work = m.work_dir;
    // The real modules, with the libraries they link beside them as in the agent folder.
    for (const char *mod : {"qaxd_evdispatcher", "qaxd_scanctrl"})
        KzWriteFile(m.ModulePath(mod), KzReadFile(KzAgentPath(std::string("lib/") + mod + ".so")), 0755);
    for (const char *lib : {"libnovk.so", "libgrepo.so", "libqaxd_tuvo.so", "libTUVOHdler.so", "libqaxd_healthcheck.so",
                            "libqaxd_utilPluvex.so", "libqaxd_utilMetaInv.so", "libvorncache.so"})
        KzWriteFile(m.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
    // The inventory module's file is the fake's library.
    KzWriteFile(m.ModulePath("sc_inv"), KzReadFile(KzToolPath("metainv_fakeinv.so")), 0755);
    WriteEnginePattern();
    std::vector<std::string> none;
    // An empty feature list; scan control must be started afterwards, or Get throws.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    if (!ModuleMgr::GetInstance()->IsModuleStarted(kScanctrl))
        throw std::runtime_error("scan control did not start");
    // The engine-loaded event of the start arrives before any test looks.
    Journal journal(m.journal);
    // If the event never arrives, Get throws too.
    if (!WaitFor([&] { return Received(journal, kBridge, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED) > 0; }))
        throw std::runtime_error("no engine-loaded event");
    return *env;
}

void WriteEnginePattern(const std::vector<novk_writer::Sig> &sigs)
{
    novk_writer::WritePattern(ModuleEnv::Get().work_dir, "qxp$sig.", 123, 12, 45, sigs);
}

static Answer Finish(qaxd_event_t *ev, bool take)
{
    Answer a;
    void *block = nullptr;
    unsigned long size = 0;
    a.rc = ModuleMgr::GetInstance()->HandleEvent(ev, &block, &size);
    // Only a reply of exactly sizeof(int) bytes is read as a number; any other reply is freed
    // unread.
    if (block && size == sizeof(int)) {
        a.has_int = true;
        a.value = *static_cast<int *>(block);
    }
    free(block);
    // With take, the result leaves the event and its destructor is cleared, so qaxd_event_release
    // leaves it alone and the caller owns Answer.result.
    if (take) {
        a.result = ev->result;
        ev->result = nullptr;
        ev->result_destructor = nullptr;
    }
    qaxd_event_release(ev);
    return a;
}

static qaxd_event_t *NewEvent(uint32_t type, size_t size)
{
    // The payload area is allocated with the event; DeliverOwned passes 0 and attaches its own.
    qaxd_event_t *ev = qaxd_event_alloc(size);
    ev->from = QAXD_MODULE_CORE;
    ev->to = kScanctrl;
    ev->type = type;
    return ev;
}

Answer Deliver(uint32_t type, const void *payload, size_t size, void *result, void (*result_destructor)(void *))
{
    // A null payload gives an empty event whatever size says.
    qaxd_event_t *ev = NewEvent(type, payload ? size : 0);
    if (payload && size)
        memcpy(ev->payload, payload, size);
    // The result and its destructor go to the event, so they are released with it.
    ev->result = result;
    ev->result_destructor = result_destructor;
    return Finish(ev, false);
}

Answer DeliverTake(uint32_t type, const void *payload, size_t size)
{
    qaxd_event_t *ev = NewEvent(type, payload ? size : 0);
    if (payload && size)
        memcpy(ev->payload, payload, size);
    return Finish(ev, true);
}

Answer DeliverOwned(uint32_t type, void *payload, size_t size, void (*destructor)(void *))
{
    qaxd_event_t *ev = NewEvent(type, 0);
    // The event takes the payload and frees it with destructor when released.
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    return Finish(ev, false);
}

qaxd_global_config *Global(uint32_t from_agent)
{
    qaxd_global_config *c = qaxd_event_new_global_config(0);
    c->conf_from_agent = (int32_t)from_agent;
    // Defaults: 100 MB of quarantine, 10 × 1024 × 1024 = 10485760 bytes per file, and
    // max_file_scan_size_mb 0.
    c->max_quarantined_space_mb = 100;
    c->max_quarantined_file_size_b = 10 * 1024 * 1024;
    c->max_file_scan_size_mb = 0;
    return c;
}

Answer SendGlobal(qaxd_global_config *config)
{
    return DeliverOwned(QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, config, sizeof(*config), qaxd_event_free_global_config);
}

qaxd_vm_config *VmConfig(const char *uuid, std::vector<qaxd_am_config *> policies, uint8_t index, int from_agent)
{
    qaxd_vm_config *c = qaxd_event_new_vm_config(uuid, (int)policies.size());
    for (size_t i = 0; i < policies.size(); ++i)
        c->am_configs[i] = policies[i];
    // One index for ms, ss and every hourly rts slot, narrowed to int8_t.
    c->ms_idx = index;
    c->ss_idx = index;
    for (auto &h : c->rts_idx)
        h = (int8_t)index;
    c->conf_from_agent = from_agent;
    return c;
}

Answer SendVm(qaxd_vm_config *config)
{
    return DeliverOwned(QAXD_EVENT_DISPATCHER_VM_CONFIG, config, sizeof(*config), qaxd_event_free_vm_config);
}

void PatternUpdate()
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->from = QAXD_MODULE_CORE;
    ev->to = kDispatcher;
    ev->type = QAXD_EVENT_DISPATCHER_PATTERN_UPDATE;
    // Sent synchronously to the dispatcher rather than scan control.
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
}

int QueryConfigId(const char *uuid, int profile)
{
    struct {
        KzAm_VmId uuid;
        int32_t profile;
        int32_t reserved;
    } q = {};
    qaxd_vmid_copy(q.uuid, uuid);
    q.profile = profile;
    Answer a = Deliver(QAXD_EVENT_SCANENGINE_QUERY_VM_CONFIG, &q, sizeof(q));
    // -1000 stands for no int reply.
    return a.has_int ? a.value : -1000;
}

size_t Received(const Journal &journal, uint32_t module, uint32_t type)
{
    // Counts journal entries of events that module received with that type.
    return journal.Find({{"ev", "recv"}, {"id", HexId(module)}, {"type", HexId(type)}}).size();
}

ScanOut Scan(const ScanReq &in, uint32_t type)
{
    // Shared across threads so each request gets its own file_id, from 1 upward.
    static std::atomic<uint64_t> ids {1};
    qaxd_scan_request *req = qaxd_event_new_scan_request();
    qaxd_vmid_copy(req->uuid, in.vm);
    req->profile_type = in.profile;
    req->event_type = in.event_type;
    req->request_kind = in.request_kind;
    req->option = in.option;
    req->file_id = ids++;
    req->target = strdup(in.path.c_str());
    req->target_size = in.size;
    req->proc_img_path = in.image ? strdup(in.image) : nullptr;
    // A plug-in is opened only when asked, and adjust may then change its callbacks.
    if (in.plugin)
        req->ioplugin = KzFileIOPlugin(in.path);
    if (in.adjust && req->ioplugin)
        in.adjust(req->ioplugin);
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->from = 0x500400;
    ev->to = kScanctrl;
    ev->type = type;
    ev->payload = req;
    ev->payload_size = sizeof(*req);
    ev->payload_destructor = qaxd_event_free_scan_request;
    EventDispatchResult *dr = nullptr;
    // Type 0x0ffffc0d gets no dispatch result; its event's result is taken as a scan result below.
    if (in.dispatch_result && type != 0x0ffffc0d) {
        dr = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
        ev->result = dr;
        ev->result_size = sizeof(*dr);
        ev->result_destructor = EventDispatchResultFree;
    }
    ScanOut out;
    out.rc = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    // scan_rc and scanned are left unset when the dispatch result has no data.
    if (dr) {
        out.action = (int)dr->action;
        auto *data = static_cast<qaxd_dispatch_file_scan_data *>(dr->data);
        if (data) {
            out.scan_rc = (int)data->scan_rc;
            out.scanned = (int)data->scanned;
        }
    }
    if (type == 0x0ffffc0d) {
        out.result = static_cast<qaxd_scan_result *>(ev->result);
        ev->result = nullptr;
        ev->result_destructor = nullptr;
    }
    qaxd_event_release(ev);
    return out;
}
