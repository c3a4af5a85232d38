/*
 * Builds and drives the executor's test environment: RtSetUp installs the modules under a private
 * root once per process and reloads them with new arguments on later calls. A scheduler probe's
 * exported callback pointer is aimed at probe_callback, which records each report into a shared
 * list that Reports reads and waits on. The remaining helpers build events by hand and send them
 * to the executor through the module manager: ODS commands, raw payloads, a global config and a
 * metrics query. RunTask combines START, a wait for the finished report and STOP with a journal
 * lookup. RtSetUp must run first, since every helper resolves modules through ModuleEnv::Get() and
 * the probe's symbols.
 */
#include "rtscan_util.h"
#include "kz_test_env.h"
#include "qaxd_global_config.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <dlfcn.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Guards g_reports and g_hook, which the probe's sender thread and the test thread both touch.
std::mutex g_mutex;
std::vector<Report> g_reports;
std::function<void(qaxd_event_t *)> g_hook;

// The hook is copied under the lock but called after it is released, so a hook may call
// Reports::All or OnReport without deadlocking on the non-recursive mutex.
void probe_callback(qaxd_event_t *event)
{
    std::function<void(qaxd_event_t *)> hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Report r {};
        r.type = event->type;
        // A missing or short payload leaves status zeroed from the value-initialised Report.
        if (event->payload && event->payload_size >= sizeof(qaxd_scan_vm_status))
            memcpy(&r.status, event->payload, sizeof(r.status));
        r.tid = (uint64_t)syscall(SYS_gettid);
        g_reports.push_back(r);
        hook = g_hook;
    }
    if (hook)
        hook(event);
}

void *module_handle(const std::string &path)
{
    // RTLD_NOLOAD returns a handle only when the object is already mapped and never loads it, so
    // an unloaded module yields null.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h); // keep no reference of our own: the module manager owns the object
    return h;
}

char **string_array(const std::vector<std::string> &v)
{
    if (v.empty())
        return nullptr;
    // The array holds exactly v.size() pointers with no terminator, so each caller passes the
    // count beside it; an empty vector gives nullptr.
    char **a = static_cast<char **>(calloc(v.size(), sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i)
        a[i] = strdup(v[i].c_str());
    return a;
}

} // namespace

const ModuleEnv &RtSetUp(const RtEnvOptions &options)
{
    std::string root = KzTestRoot();
    KzWriteFile(root + "/mnttab", options.mnttab);
    setenv("KZ_MNTTAB", (root + "/mnttab").c_str(), 1);
    // These statics outlive each test, so later calls in the same process take the reload branch
    // and compare against the first call's choices.
    static bool installed = false, scan_probe = false;
    static std::string mnttab;
    // The wait is needed only when the mount-table content differs from the previous call's.
    if (installed && options.mnttab != mnttab) {
        // The mount-table reader looks at its source for changes once a second (of the
        // coarse monotonic clock): an earlier test's table may be in use until the next.
        auto second = [] {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
            return now.tv_sec;
        };
        time_t written = second();
        // Polls until the coarse clock's second changes, e.g. written 41 returns once it reads 42;
        // a timeout throws.
        if (!WaitFor([&] { return second() != written; }))
            throw std::runtime_error("the monotonic clock stands still");
    }
    mnttab = options.mnttab;
    if (installed) {
        // A later test of the same process: every module is unloaded and loaded again with
        // this test's arguments, as the daemon reloads them. The shared objects stay as they
        // were installed: rewriting one in place under its mapping would undo the loader's
        // relocations in it.
        if (options.scan_probe != scan_probe)
            throw std::runtime_error("the per-file scan stand-in cannot change within one process");
        const ModuleEnv &env = ModuleEnv::Get();
        // Modules are released before their arguments change; ReactToActiveFeatures below loads
        // them again with the new ones.
        ModuleMgr::GetInstance()->ReleaseAllModules();
        env.SetArgs("libqaxd_kza_rtscan", options.rtscan_args);
        if (!options.scan_probe)
            env.SetArgs("rt_amscan", options.amscan_args);
    } else {
        // The fake libraries at the paths of the dispatcher, executor, scheduler probe and, with
        // scan_probe, rt_amscan are overwritten below with real builds.
        std::vector<FakeSpec> fakes = {
            {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
            {"CORE", "rt_sched_probe", 0x232000, 0, ""},
            {"AM", "libqaxd_kza_rtscan", kRtscan, 0, options.rtscan_args},
            {"CORE", "rt_bridge", 0x132000, 0, "journal_payload=104"},
            {"CORE", "rt_appctrl", 0x525800, 0, ""},
            {"CORE", "rt_im", 0x596000, 0, ""},
            {"CORE", "rt_amscan", 0x500400, 0, options.amscan_args},
        };
        const ModuleEnv &env = ModuleEnv::SetUp(fakes);
        // Modules unloaded at exit still log (the executor's library destructor); by then the
        // captured lines are gone, so logging ends first.
        atexit([] {
            ModuleMgr::GetInstance()->ReleaseAllModules();
            qaxd_log_mask = 0;
        });
        KzWriteFile(env.ModulePath("qaxd_evdispatcher"), KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
        KzWriteFile(env.ModulePath("libqaxd_kza_rtscan"), KzReadFile(KzAgentPath("lib/libqaxd_kza_rtscan.so")), 0755);
        KzWriteFile(env.ModulePath("rt_sched_probe"), KzReadFile(KzBuildPath(RT_SCHED_PROBE)), 0755);
        if (options.scan_probe)
            KzWriteFile(env.ModulePath("rt_amscan"), KzReadFile(KzBuildPath(RT_SCAN_PROBE)), 0755);
        KzMakeDirs(root + "/var/opt/kz_agent/guests");
        installed = true;
        scan_probe = options.scan_probe;
    }
    std::vector<std::string> features = {"AM"};
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    // Only these four IDs are checked; the other fakes may fail to start without an error here.
    for (uint32_t id : {QAXD_EVENT_DISPATCHER, kRtscan, 0x232000u, 0x132000u})
        if (!ModuleMgr::GetInstance()->IsModuleStarted(id))
            throw std::runtime_error("module not started: " + HexId(id));
    // Clears reports left from an earlier test and repoints the probe, whose object may have been
    // reloaded.
    Reports::Install();
    // No scan callback survives from a previous test: the probe answers at once until a test sets
    // one.
    if (options.scan_probe)
        SetScanProbe(nullptr);
    return ModuleEnv::Get();
}

void Reports::Install()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
        g_hook = nullptr;
    }
    void *h = module_handle(ModuleEnv::Get().ModulePath("rt_sched_probe"));
    if (!h)
        throw std::runtime_error("probe not loaded");
    // The probe's exported function pointer is overwritten so its receive-event calls
    // probe_callback.
    auto **slot = reinterpret_cast<void (**)(qaxd_event_t *)>(dlsym(h, "rt_probe_callback"));
    *slot = probe_callback;
}

void SetScanProbe(void (*fn)(qaxd_event_t *event))
{
    void *h = module_handle(ModuleEnv::Get().ModulePath("rt_amscan"));
    auto **slot = h ? reinterpret_cast<void (**)(qaxd_event_t *)>(dlsym(h, "rt_scan_probe_callback")) : nullptr;
    if (!slot)
        throw std::runtime_error("scan probe not loaded");
    // Pairs with the atomic load in the scan probe's receive-event, which runs on worker threads.
    __atomic_store_n(slot, fn, __ATOMIC_SEQ_CST);
}

std::vector<Report> Reports::All()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy so callers iterate without holding the lock.
    return g_reports;
}

bool Reports::WaitCount(uint32_t type, size_t n, int seconds)
{
    // Counts are cumulative since the last Install, so n must include earlier reports of the same
    // type.
    return WaitFor(
        [&] {
            size_t count = 0;
            for (const auto &r : All())
                count += r.type == type;
            return count >= n;
        },
        std::chrono::seconds(seconds));
}

void Reports::OnReport(std::function<void(qaxd_event_t *)> fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(fn);
}

void *RtscanSymbol(const char *name)
{
    void *h = module_handle(ModuleEnv::Get().ModulePath("libqaxd_kza_rtscan"));
    return h ? dlsym(h, name) : nullptr;
}

int SendToRtscan(uint32_t type, const void *payload, size_t size, EventDispatchResult *result, qaxd_event_t **keep)
{
    qaxd_event_t *ev = qaxd_event_alloc(size);
    ev->to = kRtscan;
    ev->from = QAXD_MODULE_CORE;
    ev->type = type;
    // The payload is copied into the event's own storage, so the caller's buffer may go right
    // after.
    if (size)
        memcpy(ev->payload, payload, size);
    if (result) {
        ev->result = result;
        ev->result_size = sizeof(*result);
        // With this destructor the result belongs to the event; when keep is set, the caller owns
        // the event and must release it.
        ev->result_destructor = EventDispatchResultFree;
    }
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    if (keep)
        *keep = ev;
    else
        qaxd_event_release(ev);
    return rc;
}

OdsAnswer SendOds(uint32_t type, const OdsCmd &c)
{
    // calloc zeroes the uuid, so strncpy with size - 1 always leaves it terminated; the command
    // and its filter belong to the event through qaxd_event_free_ods_cmd.
    auto *cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    strncpy(cmd->uuid, c.vm.c_str(), sizeof(cmd->uuid) - 1);
    cmd->profile_type = (uint32_t)c.profile;
    if (!c.target_dir.empty())
        cmd->target_dir = strdup(c.target_dir.c_str());
    if (c.with_filter) {
        auto *f = static_cast<qaxd_rtscan_filter *>(calloc(1, sizeof(qaxd_rtscan_filter)));
        f->nr_include_dir = (uint32_t)c.include_dirs.size();
        f->include_dirs = string_array(c.include_dirs);
        f->nr_exclude_dir = (uint32_t)c.exclude_dirs.size();
        f->exclude_dirs = string_array(c.exclude_dirs);
        f->nr_include_ext = (uint32_t)c.include_exts.size();
        f->include_exts = string_array(c.include_exts);
        f->nr_exclude_ext = (uint32_t)c.exclude_exts.size();
        f->exclude_exts = string_array(c.exclude_exts);
        cmd->filter = f;
    }
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kRtscan;
    ev->from = 0x232000;
    ev->type = type;
    ev->payload = cmd;
    ev->payload_size = sizeof(*cmd);
    ev->payload_destructor = qaxd_event_free_ods_cmd;
    OdsAnswer a;
    a.ret = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    // The result is copied before release, which may free it.
    if (ev->result) {
        a.has_result = true;
        memcpy(&a.result, ev->result, sizeof(a.result));
    }
    qaxd_event_release(ev);
    return a;
}

OdsAnswer SendOds(uint32_t type, const std::string &vm)
{
    // A single empty temporary folder shared by every call, so PAUSE, RESUME or STOP sent this way
    // carries a harmless target.
    static const std::string empty = KzTempDir("empty");
    OdsCmd c;
    c.vm = vm;
    c.target_dir = empty;
    return SendOds(type, c);
}

std::string AmscanArgs(const std::string &extra)
{
    std::string a = "register=119005:2:0:0+119014:2:0:0+11901b:2:0:0,journal_request=1,act=1,scan_rc=1";
    // E.g. AmscanArgs("sleep_ms_119005=20") appends ",sleep_ms_119005=20" to the base settings.
    return extra.empty() ? a : a + "," + extra;
}

void SendGlobalConfig(bool on, uint32_t count)
{
    qaxd_global_config cfg {};
    cfg.multi_thread_scan = on ? 1 : 0;
    cfg.multi_thread_scan_count = count;
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = 0x132000;
    ev->type = QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG;
    // cfg lives on this stack frame, so the payload is nulled before release and the event keeps
    // no pointer to it.
    ev->payload = &cfg; // lent for the synchronous send
    ev->payload_size = sizeof(cfg);
    send_qaxd_event_sync(ev);
    ev->payload = nullptr;
    qaxd_event_release(ev);
}

TaskRun RunTask(const OdsCmd &cmd, int seconds)
{
    TaskRun run;
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();
    // before counts finished reports that already exist; the selection below takes the first one
    // after START, e.g. with before 2 it is the third.
    size_t before = 0;
    for (const auto &r : Reports::All())
        before += r.type == QAXD_EVENT_MANUALSCAN_SCAN_FINISHED;
    run.start = SendOds(QAXD_EVENT_COMMON_START_ODS, cmd);
    // If START fails or the wait times out, finished stays zeroed but STOP is still sent so the
    // VM's task does not linger.
    if (run.start.result.rc == 0 && Reports::WaitCount(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED, before + 1, seconds)) {
        size_t seen = 0;
        for (const auto &r : Reports::All())
            if (r.type == QAXD_EVENT_MANUALSCAN_SCAN_FINISHED && seen++ == before)
                run.finished = r;
    }
    run.stop = SendOds(QAXD_EVENT_COMMON_STOP_ODS, cmd.vm);
    // Only journal lines written since Mark with this VM's uuid count, so earlier tasks' requests
    // are excluded.
    for (const auto &line : journal.Find({{"ev", "request"}, {"uuid", cmd.vm}})) {
        run.requests.push_back(line);
        run.targets.push_back(line.at("target"));
    }
    return run;
}

void MakeFile(const std::string &path, const std::string &content)
{
    size_t slash = path.rfind('/');
    // slash > 0 skips a path like "/x", whose parent would be the empty string; "a/b/c" makes
    // "a/b".
    if (slash != std::string::npos && slash > 0)
        KzMakeDirs(path.substr(0, slash));
    KzWriteFile(path, content);
}

std::string Rel(const std::string &root, const std::string &path)
{
    // The '/' check keeps "/r2/x" from counting as below "/r"; Rel("/r", "/r/x/y") gives "x/y",
    // and Rel("/r", "/r") gives "/r".
    if (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return path;
}

EventDispatchOdsMetrics RtMetrics()
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kRtscan;
    ev->from = 0x132000;
    ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    auto *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    // The metrics are copied out of r->data before release frees the result with the event.
    EventDispatchOdsMetrics m = static_cast<EventDispatchResultMetrics *>(r->data)->ods;
    qaxd_event_release(ev);
    return m;
}

std::string Tree(const std::string &name, int files)
{
    std::string root = KzTempDir(name);
    for (int i = 0; i < files; ++i)
        MakeFile(root + "/f" + std::to_string(i), "content " + std::to_string(i));
    return root;
}
