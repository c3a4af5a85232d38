#include "fullscan_util.h"
#include "kz_test_env.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <dlfcn.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns a hex string into bytes two digits at a time; an odd trailing digit is dropped, so "0a1"
// gives {0x0a}.
std::vector<unsigned char> FromHex(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

} // namespace

const ModuleEnv &FsSetUp(const FsEnvOptions &o)
{
    std::string root = KzTestRoot();
    KzWriteFile(root + "/mnttab", "");
    setenv("KZ_MNTTAB", (root + "/mnttab").c_str(), 1);
    std::string scanctrl = "journal_payload=56,reply_47d008=7" + (o.scanctrl_args.empty() ? "" : "," + o.scanctrl_args);
    std::string amscan = "register=119005:2:0:0,journal_request=1,act=1,scan_rc=1";
    if (!o.amscan_args.empty())
        amscan += "," + o.amscan_args;
    std::string executor = "journal_payload=64," + o.executor_args;
    // Shared by every call in the process: installed marks that the shared objects are already
    // written, and real_executor records which executor they were written with.
    static bool installed = false, real_executor = false;
    if (installed) {
        // A later test of the same process: every module is unloaded and loaded again with
        // this test's arguments, as the daemon reloads them. The shared objects stay as they
        // were installed: rewriting one in place under its mapping would undo the loader's
        // relocations in it.
        if (o.real_executor != real_executor)
            throw std::runtime_error("the executor cannot change between real and fake within one process");
        const ModuleEnv &env = ModuleEnv::Get();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        env.SetArgs("qaxd_fullscan", o.fullscan_args);
        env.SetArgs("fs_scanctrl", scanctrl);
        env.SetArgs("fs_amscan", amscan);
        // The real executor keeps the arguments it was first loaded with.
        if (!o.real_executor)
            env.SetArgs("fs_executor", executor);
    } else {
        std::vector<FakeSpec> fakes = {
            {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
            {"AM", "qaxd_fullscan", kFullScan, 0, o.fullscan_args},
            {"CORE", "fs_scanctrl", 0x47d000, 0, scanctrl},
            {"CORE", "fs_bridge", 0x132000, 0, "journal_payload=104"},
            {"CORE", "fs_appctrl", 0x525800, 0, "journal_payload=64"},
            {"CORE", "fs_integrity", 0x532000, 0, "journal_payload=64"},
            {"CORE", "fs_recommend", 0x54b000, 0, "journal_payload=64"},
            {"CORE", "fs_amscan", 0x500400, 0, amscan},
        };
        if (o.real_executor)
            fakes.push_back({"AM", "libqaxd_kza_rtscan", 0x319000, 0, ""});
        else
            fakes.push_back({"CORE", "fs_executor", 0x319000, 0, executor});
        const ModuleEnv &env = ModuleEnv::SetUp(fakes);
        atexit([] {
            ModuleMgr::GetInstance()->ReleaseAllModules();
            qaxd_log_mask = 0;
        });
        // The dispatcher and scheduler, and the executor when real_executor is set, are the
        // agent's own shared objects copied to their module paths with mode 0755; the other
        // entries stay fakes.
        KzWriteFile(env.ModulePath("qaxd_evdispatcher"), KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
        KzWriteFile(env.ModulePath("qaxd_fullscan"), KzReadFile(KzAgentPath("lib/qaxd_fullscan.so")), 0755);
        if (o.real_executor)
            KzWriteFile(env.ModulePath("libqaxd_kza_rtscan"), KzReadFile(KzAgentPath("lib/libqaxd_kza_rtscan.so")),
                        0755);
        installed = true;
        real_executor = o.real_executor;
    }
    KzMakeDirs(root + "/var/opt/kz_agent/guests");
    KzMakeDirs(root + "/tmp");
    std::vector<std::string> features = {"AM"};
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    for (uint32_t id : {QAXD_EVENT_DISPATCHER, kFullScan, 0x319000u, 0x47d000u, 0x132000u})
        if (!ModuleMgr::GetInstance()->IsModuleStarted(id))
            throw std::runtime_error("module not started: " + HexId(id));
    return ModuleEnv::Get();
}

int SendToFullScan(uint32_t type, const void *payload, size_t size, int *ret)
{
    // The payload is copied into the event's buffer; with size 0 there is nothing to copy and the
    // payload pointer is set to null.
    qaxd_event_t *ev = qaxd_event_alloc(size);
    ev->to = kFullScan;
    ev->from = 0x132000;
    ev->type = type;
    if (size)
        memcpy(ev->payload, payload, size);
    if (!size)
        ev->payload = nullptr;
    send_qaxd_event_sync(ev);
    // -999 stands for no usable reply: no result, or a result that is not exactly 4 bytes.
    int reply = -999;
    if (ev->result && ev->result_size == 4)
        memcpy(&reply, ev->result, 4);
    (void)ret;
    qaxd_event_release(ev);
    return reply;
}

int StartScan(const std::string &vm, int profile_type, int scan_type)
{
    qaxd_full_scan_start_req r {};
    // r is zeroed and at most sizeof(uuid)-1 bytes are copied, so the uuid stays NUL-terminated; a
    // longer name is cut short.
    strncpy(r.uuid, vm.c_str(), sizeof(r.uuid) - 1);
    r.profile_type = profile_type;
    r.scan_type = scan_type;
    return SendToFullScan(QAXD_EVENT_MANUALSCAN_START_SCAN, &r, sizeof(r));
}

int StopScan(const std::string &vm, int scan_type)
{
    qaxd_full_scan_stop_req r {};
    strncpy(r.uuid, vm.c_str(), sizeof(r.uuid) - 1);
    r.scan_type = scan_type;
    return SendToFullScan(QAXD_EVENT_MANUALSCAN_STOP_SCAN, &r, sizeof(r));
}

void SendFinished(const std::string &vm, int reason, uint32_t files, uint32_t infected, int scan_type)
{
    qaxd_scan_vm_status s {};
    strncpy(s.uuid, vm.c_str(), sizeof(s.uuid) - 1);
    s.reason = reason;
    s.files = files;
    s.infected = infected;
    s.scan_type = scan_type;
    SendToFullScan(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, &s, sizeof(s));
}

std::vector<BridgeReport> BridgeReports(const Journal &journal, const std::string &vm)
{
    std::vector<BridgeReport> out;
    // Reports come back in journal order; lines of other types or without a payload_hex field are
    // skipped.
    for (const auto &l : journal.Find({{"ev", "recv"}, {"mod", "fs_bridge"}})) {
        uint32_t type = (uint32_t)strtoul(l.at("type").c_str(), nullptr, 16);
        if (type < 0x132001 || type > 0x132004 || !l.count("payload_hex"))
            continue;
        std::vector<unsigned char> bytes = FromHex(l.at("payload_hex"));
        BridgeReport r {};
        r.type = type;
        memcpy(&r.status, bytes.data(), std::min(bytes.size(), sizeof(r.status)));
        // These pointer bytes come from the journal, not from a live object, so the pointer is
        // cleared.
        r.status.detail = nullptr;
        r.tid = l.at("tid");
        if (vm == r.status.uuid)
            out.push_back(r);
    }
    return out;
}

bool WaitBridge(const Journal &journal, const std::string &vm, uint32_t type, size_t n, int seconds)
{
    // Rereads the whole journal on every poll and counts reports of the type, so n=2 waits for the
    // second one.
    return WaitFor(
        [&] {
            size_t c = 0;
            for (const auto &r : BridgeReports(journal, vm))
                c += r.type == type;
            return c >= n;
        },
        std::chrono::seconds(seconds));
}

std::vector<std::string> OdsTraffic(const Journal &journal)
{
    std::vector<std::string> out;
    for (const auto &l : journal.Find({{"ev", "recv"}})) {
        uint32_t type = (uint32_t)strtoul(l.at("type").c_str(), nullptr, 16);
        if (type >= 0x0ffffc09 && type <= 0x0ffffc0c && l.at("from") == HexId(kFullScan))
            out.push_back(l.at("to") + ":" + l.at("type"));
    }
    return out;
}

std::string HexInt(int32_t v)
{
    char b[9];
    uint32_t u = (uint32_t)v;
    // Bytes lowest first, as a little-endian int lies in memory: 1 gives "01000000", -11
    // (0xfffffff5) gives "f5ffffff"; b holds the 8 digits and the NUL.
    snprintf(b, sizeof(b), "%02x%02x%02x%02x", u & 0xff, (u >> 8) & 0xff, (u >> 16) & 0xff, u >> 24);
    return b;
}

std::string OdsAnswerHex(int32_t rc, uint32_t files, uint32_t infected, uint32_t failed)
{
    // Four 4-byte ints and then 16 zero digits (8 bytes), 24 bytes in all: OdsAnswerHex(0, 10, 1,
    // 0) is "00000000" "0a000000" "01000000" "00000000" followed by the zeros.
    return HexInt(rc) + HexInt((int32_t)files) + HexInt((int32_t)infected) + HexInt((int32_t)failed) +
           "0000000000000000";
}

void *FullScanSymbol(const char *name)
{
    // With RTLD_NOLOAD the scheduler is found only if it is already loaded and is never loaded
    // here; when it is not loaded, null is returned.
    void *h = dlopen(ModuleEnv::Get().ModulePath("qaxd_fullscan").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h ? dlsym(h, name) : nullptr;
}
