/*
 * Builds dispatcher event records, sends them, and reads back what the dispatcher left in them.
 * EvdSetUp runs once per process: it describes a fake module per listener plus the dispatcher,
 * overwrites the dispatcher and probe files with the real objects, starts everything through the
 * module manager, and throws if any module is not running. Every sender goes through NewEvent,
 * which addresses the record from the core to the dispatcher. Finish then sends the record and
 * releases it, copying the sync send's results first. Receivers and WaitReceivers read "recv"
 * lines from the fake modules' journal.
 */
#include "evd_util.h"
#include "kz_test_env.h"
#include "qaxd_module_mgr.h"
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Each listener ID with its journal stem. NameOf falls back to HexId for IDs not in the table.
struct Named {
    uint32_t id;
    const char *stem;
};
const Named kNames[] = {{kAmScan, "evd_amscan"},     {kMetaInv, "evd_metainv"}, {kPluvex, "evd_pluvex"},
                        {kScanCtrl, "evd_scanctrl"}, {kBridge, "evd_bridge"},   {kFullScan, "evd_fullscan"},
                        {kProbe, "evd_probe"}};

// Throws instead of returning null, so every sender can use the record without checking it.
qaxd_event_t *NewEvent(uint32_t type, uint64_t size)
{
    qaxd_event_t *ev = qaxd_event_alloc(size);
    if (!ev)
        throw std::runtime_error("event allocation");
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_MODULE_CORE;
    ev->type = type;
    return ev;
}

// After a sync send the record may have been readdressed (the tests see "to" set to the last
// listener), so action, flags, to and from are copied before the record is released. An async send
// returns a default Sent with action -1.
Sent Finish(qaxd_event_t *ev, bool sync)
{
    Sent s;
    if (sync) {
        send_qaxd_event_sync(ev);
        if (ev->result)
            s.action = static_cast<int>(static_cast<EventDispatchResult *>(ev->result)->action);
        s.dispatch_flags = ev->dispatch_flags;
        s.to = ev->to;
        s.from = ev->from;
    } else {
        send_qaxd_event_async(ev);
    }
    qaxd_event_release(ev);
    return s;
}

} // namespace

std::string NameOf(uint32_t module_id)
{
    for (const auto &n : kNames)
        if (n.id == module_id)
            return n.stem;
    return HexId(module_id);
}

void EvdSetUp(const std::vector<std::pair<uint32_t, std::string>> &listener_args)
{
    // done is set only after every check passes. A setup that throws can therefore be retried by
    // the next call.
    static bool done = false;
    if (done)
        return;
    std::vector<FakeSpec> fakes = {{"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""}};
    for (const auto &n : kNames) {
        std::string args;
        // If a listener ID appears more than once, its last argument string wins.
        for (const auto &a : listener_args)
            if (a.first == n.id)
                args = a.second;
        fakes.push_back({"CORE", n.stem, n.id, 0, args});
    }
    const ModuleEnv &env = ModuleEnv::SetUp(fakes);
    // The mapping names them like fake modules; the objects are the real dispatcher and the probe.
    KzWriteFile(env.ModulePath("qaxd_evdispatcher"), KzReadFile(KzAgentPath("lib/qaxd_evdispatcher.so")), 0755);
    KzWriteFile(env.ModulePath("evd_probe"), KzReadFile(KzBuildPath(EVD_PROBE_MODULE)), 0755);
    std::vector<std::string> none;
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    for (const auto &n : kNames)
        if (!ModuleMgr::GetInstance()->IsModuleStarted(n.id))
            throw std::runtime_error(std::string("not started: ") + n.stem);
    if (!ModuleMgr::GetInstance()->IsModuleStarted(QAXD_EVENT_DISPATCHER))
        throw std::runtime_error("dispatcher not started");
    done = true;
}

int Register(uint32_t module_id, const std::vector<qaxd_dispatch_event_entry> &entries)
{
    // The entry count comes from the vector, so an empty vector registers with a count of 0.
    return QAXDDispatchEventRegister(module_id, static_cast<uint32_t>(entries.size()), entries.data());
}

// A count of 0 with no list asks the dispatcher to drop every listener of the module.
int UnregisterAll(uint32_t module_id) { return QAXDDispatchEventUnregister(module_id, 0, nullptr); }

Sent SendSync(uint32_t type, int result_type)
{
    qaxd_event_t *ev = NewEvent(type, 0);
    // A negative result_type sends without a result, so Sent.action stays -1.
    if (result_type >= 0) {
        ev->result = EventDispatchResultCreate(static_cast<uint32_t>(result_type));
        ev->result_size = sizeof(EventDispatchResult);
        ev->result_destructor = EventDispatchResultFree;
    }
    return Finish(ev, true);
}

void SendAsync(uint32_t type) { Finish(NewEvent(type, 0), false); }

void SendPayload(uint32_t type, const void *payload, size_t size, bool sync)
{
    qaxd_event_t *ev = NewEvent(type, size);
    // NewEvent already sized the payload. A size of 0 skips the copy entirely.
    if (size)
        memcpy(ev->payload, payload, size);
    Finish(ev, sync);
}

Sent SendOwned(uint32_t type, void *payload, size_t size, void (*destructor)(void *), bool sync)
{
    // The caller's buffer is attached rather than copied. The record's destructor frees it when
    // the record is released.
    qaxd_event_t *ev = NewEvent(type, 0);
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    return Finish(ev, sync);
}

Metrics GetMetrics()
{
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_DISPATCHER_GET_METRICS, 0);
    auto *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    send_qaxd_event_sync(ev);
    // The counts are copied out of r->data before the release, because the release frees the
    // result through its destructor.
    const auto *m = static_cast<const EventDispatchResultMetrics *>(r->data);
    Metrics out;
    out.sync = m->syncProviders;
    out.async = m->asyncProviders;
    qaxd_event_release(ev);
    return out;
}

std::vector<std::string> Receivers(const Journal &journal, uint32_t type)
{
    std::vector<std::string> out;
    for (const auto &line : journal.Find({{"ev", "recv"}, {"type", HexId(type)}}))
        out.push_back(line.at("mod"));
    return out;
}

bool WaitReceivers(const Journal &journal, uint32_t type, size_t n)
{
    // Uses >= so lines beyond n do not make the wait fail.
    return WaitFor([&] { return Receivers(journal, type).size() >= n; });
}
