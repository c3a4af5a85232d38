#include "pipeline_util.h"
#include "kz_test_env.h"
#include "novk_writer.h"
#include "qaxd_am_config.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_full_scan_records.h"
#include "qaxd_global_config.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_vm_config.h"
#include <stdexcept>
#include <stdlib.h>
#include <string.h>

namespace {

// UUID of the host VM: the VM policy, its guests directory and every manual scan use it.
const char *kHost = "0000-0000-0000";

// Sends a configuration to the dispatcher as if from the management id; the payload is not freed
// here, and its destructor travels with the event.
void ToDispatcher(uint32_t type, void *payload, size_t size, void (*destructor)(void *))
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_EVENT_MGMT;
    ev->type = type;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
}

} // namespace

const ModuleEnv &PipelineSetUp(const PipelineOptions &o)
{
    std::string root = KzTestRoot();
    KzWriteFile(root + "/mnttab", "");
    setenv("KZ_MNTTAB", (root + "/mnttab").c_str(), 1);
    setenv("FAKEINV_CALLER_IS_RECORD", "1", 1);
    setenv("FAKEINV_JOURNAL", (root + "/inv.journal").c_str(), 1);
    std::string bridge = "register=11900c:2:1:0,journal_payload=104";
    if (!o.journal_events)
        bridge += ",journal_events=0";
    const ModuleEnv &env = ModuleEnv::SetUp({
        {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
        {"CORE", "qaxd_scanctrl", QAXD_EVENT_SCANENGINE, 0, ""},
        {"CORE", "qaxd_amscan", QAXD_EVENT_AMSCAN, 0, ""},
        {"CORE", "libqaxd_kza_rtscan", QAXD_EVENT_RTSCAN, 0, ""},
        {"CORE", "qaxd_fullscan", QAXD_EVENT_MANUALSCAN, 0, o.fullscan_args},
        {"CORE", "pl_bridge", QAXD_EVENT_MGMT, 0, bridge},
        {"CORE", "pl_inv", 0x419000, 0, ""},
    });
    for (const char *mod : {"qaxd_evdispatcher", "qaxd_scanctrl", "qaxd_amscan", "libqaxd_kza_rtscan", "qaxd_fullscan"})
        KzWriteFile(env.ModulePath(mod), KzReadFile(KzAgentPath(std::string("lib/") + mod + ".so")), 0755);
    for (const char *lib : {"libnovk.so", "libgrepo.so", "libqaxd_tuvo.so", "libTUVOHdler.so", "libqaxd_healthcheck.so",
                            "libqaxd_utilPluvex.so", "libqaxd_utilMetaInv.so", "libvorncache.so"})
        KzWriteFile(env.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
    KzWriteFile(env.ModulePath("pl_inv"), KzReadFile(KzToolPath("metainv_fakeinv.so")), 0755);
    novk_writer::WritePattern(env.work_dir, "qxp$sig.", 123, 12, 45, {{"Test.Sig", "EVILSIGNATURE"}});
    KzMakeDirs(root + "/var/opt/kz_agent/guests/" + kHost + "/am");
    std::vector<std::string> none;
    // No feature is active and every module here is tagged CORE; the loop below checks that the
    // four scan modules started.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    for (uint32_t id : {QAXD_EVENT_SCANENGINE, QAXD_EVENT_AMSCAN, QAXD_EVENT_RTSCAN, QAXD_EVENT_MANUALSCAN})
        if (!ModuleMgr::GetInstance()->IsModuleStarted(id)) {
            // Before throwing, the module manager's and the scan service's log lines go to stderr.
            for (const auto &line : LogCapture::Lines())
                if (line.find("[MODULE]") != std::string::npos || line.find("AMSCAN") != std::string::npos)
                    fprintf(stderr, "%s\n", line.c_str());
            throw std::runtime_error("module not started: " + HexId(id));
        }
    Journal journal(env.journal);
    if (!WaitFor([&] { return BridgeCount(journal, QAXD_EVENT_DISPATCHER_SCANENGINE_LOADED) > 0; }))
        throw std::runtime_error("no engine-loaded event");

    qaxd_global_config *g = qaxd_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->features = QAXD_FEATURE_AM;
    g->max_quarantined_space_mb = 100;
    // Quarantine limits: 100 MB in all and 10 MiB (10485760 bytes) per file.
    g->max_quarantined_file_size_b = 10 * 1024 * 1024;
    g->multi_thread_scan = o.multi_thread ? 1 : 0;
    g->multi_thread_scan_count = o.workers;
    ToDispatcher(QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof(*g), qaxd_event_free_global_config);

    qaxd_am_config *c = qaxd_event_new_am_config();
    c->config_id = 50;
    c->active_action_enable = 0;
    // No first or second action for any type, and active actions are off.
    memset(c->type_action_1st, QAXD_ACTION_NONE, sizeof(c->type_action_1st));
    memset(c->type_action_2nd, QAXD_ACTION_NONE, sizeof(c->type_action_2nd));
    c->scan_dir_list = strdup(o.scan_dir.c_str());
    c->scanlayer_decompress = 5;
    qaxd_vm_config *vm = qaxd_event_new_vm_config(kHost, 1);
    // A single AM policy: ms_idx and ss_idx both point at slot 0, and every rts_idx is -1.
    vm->am_configs[0] = c;
    vm->ms_idx = 0;
    vm->ss_idx = 0;
    for (auto &h : vm->rts_idx)
        h = -1;
    vm->conf_from_agent = 1;
    ToDispatcher(QAXD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm), qaxd_event_free_vm_config);
    return env;
}

void PipelineRelease()
{
    // Modules are stopped before they are released; then logging is silenced and GLib's default
    // log handler is put back.
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    qaxd_log_mask = 0;
    g_log_set_default_handler(g_log_default_handler, nullptr);
}

int StartManualScan(int scan_type)
{
    qaxd_full_scan_start_req r {};
    // Always the host VM with profile 2; as in the other send helpers, -999 is returned when there
    // is no 4-byte result.
    strcpy(r.uuid, kHost);
    r.profile_type = 2;
    r.scan_type = scan_type;
    qaxd_event_t *ev = qaxd_event_alloc(sizeof(r));
    memcpy(ev->payload, &r, sizeof(r));
    ev->to = QAXD_EVENT_MANUALSCAN;
    ev->from = QAXD_EVENT_MGMT;
    ev->type = QAXD_EVENT_MANUALSCAN_START_SCAN;
    send_qaxd_event_sync(ev);
    int reply = -999;
    if (ev->result && ev->result_size == 4)
        memcpy(&reply, ev->result, 4);
    qaxd_event_release(ev);
    return reply;
}

size_t BridgeCount(const Journal &journal, uint32_t type)
{
    return journal.Find({{"ev", "recv"}, {"mod", "pl_bridge"}, {"type", HexId(type)}}).size();
}
