// A stand-in for scan control in the per-file scan service's tests: for each scan request
// it writes one journal line with the request's target, option word and the first bytes
// read through the request's I/O plug-in, then answers the action from its arguments.
// Arguments: journal=PATH, act=N (default 1), read=0 (do not read through the plug-in).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qaxd_dispatch.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_request.h"

namespace {

// Per-load state from the init arguments; an empty journal path means no lines are written.
struct Probe {
    std::string journal;
    uint32_t action = 1;
    bool read = true;
};

// A backslash goes before each quote and backslash, and any byte outside printable ASCII becomes
// '?', so the line stays one flat JSON line; for example a newline in the data is written as ?.
std::string Escape(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e)
            out += '?';
        else
            out += ch;
    }
    return out;
}

void *probe_init(const char *args)
{
    Probe *p = new Probe();
    std::string a = args ? args : "";
    size_t at = 0;
    // Items are split on commas. Items without '=' and unknown keys are ignored, and the loop ends
    // after the item that has no comma after it. act is read with base 0, so act=0x3 also works;
    // read is off only for the exact value "0".
    while (at <= a.size()) {
        size_t end = a.find(',', at);
        std::string item = a.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string k = item.substr(0, eq), v = item.substr(eq + 1);
            if (k == "journal")
                p->journal = v;
            else if (k == "act")
                p->action = (uint32_t)strtoul(v.c_str(), nullptr, 0);
            else if (k == "read")
                p->read = v != "0";
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return p;
}

void probe_destroy(void *ctx) { delete static_cast<Probe *>(ctx); }
int probe_start(void *) { return 0; }
void probe_stop(void *) {}
uint32_t probe_interested(void *) { return QAXD_EVENT_SCANENGINE; }
uint32_t probe_id(void) { return QAXD_EVENT_SCANENGINE; }

int probe_receive(void *ctx, qaxd_event_t *ev, void **, unsigned long *)
{
    Probe *p = static_cast<Probe *>(ctx);
    // Other event types, or a missing payload, return 0 with no line written and no answer given.
    if (ev->type != QAXD_EVENT_SCANENGINE_SCAN_SYNC || !ev->payload)
        return 0;
    qaxd_scan_request *r = static_cast<qaxd_scan_request *>(ev->payload);
    std::string data;
    if (p->read && r->ioplugin && r->ioplugin->cf_Read) {
        char buf[64];
        unsigned got = 0;
        // Rewinds first, so the data starts at offset 0 wherever the service left the plug-in. At
        // most 64 bytes are read, and a non-zero read code leaves data empty.
        if (r->ioplugin->cf_Seek)
            r->ioplugin->cf_Seek(r->ioplugin->context, 0, nullptr, SEEK_SET);
        if (r->ioplugin->cf_Read(r->ioplugin->context, buf, sizeof buf, &got) == 0)
            data.assign(buf, got);
    }
    char line[2048];
    snprintf(line, sizeof line,
             "{\"ev\":\"scan\",\"target\":\"%s\",\"option\":\"0x%x\",\"kind\":\"%u\",\"plugin\":\"%d\","
             "\"data\":\"%s\",\"tid\":\"%d\"}\n",
             Escape(r->target ? r->target : "").c_str(), r->option, r->profile_type, r->ioplugin ? 1 : 0,
             Escape(data).c_str(), (int)gettid());
    if (!p->journal.empty()) {
        // The journal is opened per request in append mode and created if absent; if it cannot be
        // opened, the line is dropped.
        int fd = open(p->journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, line, strlen(line));
            (void)n;
            close(fd);
        }
    }
    EventDispatchResult *res = static_cast<EventDispatchResult *>(ev->result);
    // Only a valid file-scan result is answered: the action from the arguments, and scan_rc 1 for
    // action 1, else 2.
    if (IsValidEventDispatchResult(res, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN)) {
        res->action = p->action;
        static_cast<qaxd_dispatch_file_scan_data *>(res->data)->scan_rc = p->action == 1 ? 1 : 2;
    }
    return 0;
}

const qaxd_operations probe_ops = {probe_init,    probe_destroy, probe_start, probe_stop, probe_interested,
                                   probe_receive, probe_id,      nullptr,     nullptr};

} // namespace

// The only symbol given default visibility; it returns the static operation table.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &probe_ops;
}
