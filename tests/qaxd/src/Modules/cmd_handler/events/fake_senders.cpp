/*
 * Replaces the command server's event senders with recorders that append each call to a shared
 * list under a mutex, and fakes the IPC gate, the notifications query and the command-thread info.
 * Every sender funnels into FakeSendersRecord, which stores the code, VM, channel, global flag,
 * whether data was passed and the payload, then returns the result set by SetResult. Take swaps
 * the list out under the lock, so each event is handed to a test once.
 */
#include "fake_senders.h"

#include <list>
#include <mutex>

#include "cmd_handler.h"
#include "kzam_event.h"

namespace {
std::mutex g_mutex;
std::vector<SentEvent> g_sent;
// Senders return 1 and the IPC gate stays open until a test changes them.
int g_rc = 1;
bool g_gate = true;

} // namespace

int FakeSendersRecord(unsigned code, const char *vm, const char *channel, bool global, const char *data, size_t len)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null vm is stored as an empty string, and a null data pointer is recorded apart from an
    // empty buffer through the has-data flag.
    g_sent.push_back({code, vm ? std::string(vm) : std::string(), channel, global, data != nullptr,
                      data ? std::string(data, len) : std::string()});
    return g_rc;
}

static int Record(unsigned code, const char *vm, const char *channel, bool global, const char *data, size_t len)
{
    return FakeSendersRecord(code, vm, channel, global, data, len);
}

int FakeSenders::notifications_calls = 0;

std::vector<SentEvent> FakeSenders::Take()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<SentEvent> out;
    out.swap(g_sent);
    return out;
}
void FakeSenders::SetResult(int rc) { g_rc = rc; }
void FakeSenders::SetGate(bool open) { g_gate = open; }

int kzam_agentSysEvent(const std::string &text) { return Record(1, nullptr, "am", true, text.data(), text.size()); }
int kzam_agentEvent(const KzAm_VmId &vm, const std::string &text, const char *channel)
{
    return Record(1, vm, channel, false, text.data(), text.size());
}
int kzam_im_scan_complete(const KzAm_VmId &vm) { return Record(4, vm, "am", false, nullptr, 0); }
int kzam_rtimEvent(const KzAm_VmId &vm, char *data, int length) { return Record(15, vm, "am", false, data, length); }
int kzam_ac_inv_report(const KzAm_VmId *vm, unsigned code, char *data, int length)
{
    // A null VM pointer marks the report as global.
    return Record(code, vm ? *vm : nullptr, "am", vm == nullptr, data, length);
}
int kzam_imEvent2(const KzAm_VmId &vm, int code, char *data, int length)
{
    return Record(code, vm, "am", false, data, length);
}
int kzam_acEvent(const KzAm_VmId &vm, char *data, int length) { return Record(7, vm, "ac", false, data, length); }

bool should_execute_ipc_command(const char *) { return g_gate; }
int kzam_get_notifications(const char *vm, std::list<std::string> *list)
{
    // Each call is counted and appends one note naming the VM; the caller's list is not cleared
    // first.
    ++FakeSenders::notifications_calls;
    list->push_back(std::string("note for ") + vm);
    return 0;
}

void get_qaxd_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info)
{
    // Fixed counts let tests check how the thread info is reported.
    info.numOfActiveCmdThreads = 3;
    info.numOfActiveCmdThreadsOverTimeout = 1;
    info.shouldRestart = 0;
}
