/*
 * Starts the scan service's module environment once per process, with the built scan-control probe
 * in the scan-engine slot, optional fakes (or the real built module where one exists) and the
 * modules' shared libraries. It also builds real-time scan and file events and reads the service's
 * dispatcher registrations back from the captured log. Every event built here hands its payload
 * and result to the event along with their destructors, so releasing the event is the caller's
 * only cleanup. g_started links the one-time setup to the global teardown, which stops and
 * releases the modules only after a setup that got the probe started.
 */
#include "amscan_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string.h>
#include <unistd.h>

#include "amscan_ioplugin.h"
#include "kz_test_env.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"

namespace {

// Set only once the probe is known to be started; until then the teardown leaves the module
// manager alone.
bool g_started = false;

// Modules are stopped and released before the process exits, as the daemon does: their
// statics then go with their unloading, not in the order of the exit handlers.
class ReleaseModules : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!g_started)
            return;
        // Stopping comes before releasing, the same order the daemon uses.
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
    }
};
::testing::Environment *const g_release = ::testing::AddGlobalTestEnvironment(new ReleaseModules());

} // namespace

const ModuleEnv &AmscanEnv(const std::string &probeArgs, const std::vector<FakeSpec> &more, uint32_t platform)
{
    // Cached after the first successful call, so later calls return it and ignore their arguments:
    // the first caller's probe arguments, fakes and platform hold for the whole process. If setup
    // throws, env stays null and the next call sets up again.
    static const ModuleEnv *env = nullptr;
    if (env)
        return *env;
    // The probe always comes first under the scan-engine ID; the caller's fakes follow it.
    std::vector<FakeSpec> fakes = {{"CORE", "amscan_scanprobe", QAXD_EVENT_SCANENGINE, 0, probeArgs}};
    fakes.insert(fakes.end(), more.begin(), more.end());
    const ModuleEnv &e = ModuleEnv::SetUp(fakes, platform);
    // The fake placeholder at the probe's module path is overwritten by the probe binary built at
    // AMSCAN_SCAN_PROBE.
    KzWriteFile(e.ModulePath("amscan_scanprobe"), KzReadFile(KzBuildPath(AMSCAN_SCAN_PROBE)), 0755);
    // Stems that name a built module load the real one, with the libraries the modules
    // link found beside them as in the agent directory.
    for (const FakeSpec &f : more) {
        std::string real = KzAgentPath("lib/" + f.stem + ".so");
        if (access(real.c_str(), F_OK) == 0)
            KzWriteFile(e.ModulePath(f.stem), KzReadFile(real), 0755);
    }
    for (const char *lib : {"libgrepo.so", "libnovk.so"})
        KzWriteFile(e.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
    std::vector<std::string> none;
    // An empty feature list; after it the scan engine must be started, or setup fails with an
    // exception.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    if (!ModuleMgr::GetInstance()->IsModuleStarted(QAXD_EVENT_SCANENGINE))
        throw std::runtime_error("scan probe not started");
    g_started = true;
    env = &e;
    return e;
}

// The folder is not created here; an existing file is overwritten.
std::string MakeFile(const std::string &dir, const std::string &name, const std::string &content)
{
    std::string path = dir + "/" + name;
    KzWriteFile(path, content, 0644);
    return path;
}

qaxd_event_t *DeferredEvent(const std::string &target, const std::string &openPath)
{
    qaxd_scan_request *r = qaxd_event_new_scan_request();
    r->profile_type = QAXD_SCAN_PROFILE_REALTIME;
    r->target = strdup(target.c_str());
    // An empty openPath leaves open_path as the new request has it.
    if (!openPath.empty())
        r->open_path = strdup(openPath.c_str());
    r->option = QAXD_SCAN_OPT_ASYNC;
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_SCANENGINE;
    ev->from = QAXD_EVENT_AMSCAN;
    ev->type = QAXD_EVENT_SCANENGINE_SCAN_SYNC;
    ev->payload = r;
    ev->payload_size = sizeof(*r);
    ev->payload_destructor = qaxd_event_free_scan_request;
    EventDispatchResult *res = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
    ev->result = res;
    ev->result_size = sizeof(*res);
    ev->result_destructor = EventDispatchResultFree;
    return ev;
}

std::vector<JournalLine> ScansOf(const Journal &journal, const std::string &target)
{
    return journal.Find({{"ev", "scan"}, {"target", target}});
}

std::set<std::string> Registrations()
{
    // The current line count marks where this dump's output begins; std::min keeps the erase in
    // range if the capture was cleared in the meantime.
    size_t mark = LogCapture::Lines().size();
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_MODULE_CORE;
    ev->type = QAXD_EVENT_DISPATCHER_DUMP;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
    std::vector<std::string> lines = LogCapture::Lines();
    lines.erase(lines.begin(), lines.begin() + std::min(mark, lines.size()));
    std::set<std::string> out;
    for (const std::string &line : lines) {
        // Only the dispatcher's listing lines for module 0x00500400 count. Offset 22 is the length
        // of "[EVTDISPATCHER] Event ", so the 10 characters taken are "0x" and eight hex digits,
        // and the mode is the one character after "mode=", giving for example "0x0011908d/0".
        size_t at = line.find("[EVTDISPATCHER] Event 0x");
        if (at == std::string::npos || line.find("moduleID=0x00500400") == std::string::npos)
            continue;
        size_t m = line.find("mode=");
        out.insert(line.substr(at + 22, 10) + "/" + line.substr(m + 5, 1));
    }
    return out;
}

qaxd_event_t *NewEvent(uint32_t to, uint32_t type, void *payload, size_t size, void (*destructor)(void *),
                       int resultType)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = to;
    // The sender is always CORE; a result is attached only for resultType >= 0.
    ev->from = QAXD_MODULE_CORE;
    ev->type = type;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    if (resultType >= 0) {
        EventDispatchResult *r = EventDispatchResultCreate(resultType);
        ev->result = r;
        ev->result_size = sizeof(*r);
        ev->result_destructor = EventDispatchResultFree;
    }
    return ev;
}

int ActionOf(const qaxd_event_t *event)
{
    // Returns -1 when no result is attached; otherwise the result's action as an int.
    return event->result ? (int)static_cast<const EventDispatchResult *>(event->result)->action : -1;
}

qaxd_file_common_t *FileEvent(const std::string &path, const char *image, uint8_t fsKind, bool exempt)
{
    qaxd_file_common_t *fc = QAXDFileCommonAlloc();
    fc->common.ioplugin = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    // exempt sets bit 0 of the second flag byte.
    if (exempt)
        fc->common.flag_bytes[1] |= 1;
    qaxd_scan_request *r = fc->scan_request;
    r->profile_type = QAXD_SCAN_PROFILE_REALTIME;
    r->target = strdup(path.c_str());
    // When no plug-in could be made over the path, the size stays 0 and the file is not read; the
    // times 42 and 43 are fixed.
    r->target_size = fc->common.ioplugin ? KzReadFile(path).size() : 0;
    r->mtime_ns = 42;
    r->ctime_ns = 43;
    r->fs_kind = fsKind;
    if (image)
        r->proc_img_path = strdup(image);
    return fc;
}
