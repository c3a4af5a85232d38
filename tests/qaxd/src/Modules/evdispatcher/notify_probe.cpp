// evd_probe: a test module (ID 0x600400) that writes every notify-data event it receives
// to the fake modules' journal, items included, which fakemod cannot show:
//   {"mod":"evd_probe","ev":"notify","sync":1,"count":2,"items":"0x0011900d/1/0 0x0011900e/7/1"}
// On event 0x119042 it unregisters every listener of the module whose ID is the event's
// 4-byte payload, while the dispatch is still running. Argument string: "journal=PATH[,...]".
#include "qaxd_dispatch.h"
#include "qaxd_module_mgr.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct Probe {
    std::string journal;
};

void *probe_init(const char *args)
{
    auto *p = new Probe();
    std::string a = args ? args : "";
    size_t at = a.find("journal=");
    if (at != std::string::npos)
        p->journal =
            a.substr(at + 8, a.find(',', at) == std::string::npos ? std::string::npos : a.find(',', at) - at - 8);
    return p;
}

void probe_destroy(void *ctx) { delete static_cast<Probe *>(ctx); }
int probe_start(void *) { return 0; }
void probe_stop(void *) {}
uint32_t probe_interested(void *) { return 0x600400; }
uint32_t probe_module_id(void) { return 0x600400; }

int probe_receive(void *ctx, qaxd_event_t *ev, void **, unsigned long *)
{
    auto *p = static_cast<Probe *>(ctx);
    if (ev->type == 0x119042 && ev->payload && ev->payload_size == sizeof(uint32_t)) {
        EventDispatchUnregister(*static_cast<const uint32_t *>(ev->payload));
        return 0;
    }
    if (ev->type != QAXD_EVENT_DISPATCHER_NOTIFY_EVENT || p->journal.empty())
        return 0;
    std::string line = "{\"mod\":\"evd_probe\",\"ev\":\"notify\",\"sync\":" + std::to_string(ev->sync);
    if (ev->payload && ev->payload_size == sizeof(EventDispatchNotifyData)) {
        const auto *data = static_cast<const EventDispatchNotifyData *>(ev->payload);
        std::string items;
        for (uint32_t i = 0; data->items && i < data->count; i++) {
            char buf[64];
            snprintf(buf, sizeof(buf), "%s0x%08x/%u/%u", i ? " " : "", data->items[i].event_id, data->items[i].flags,
                     data->items[i].flag_bit1);
            items += buf;
        }
        line += ",\"count\":" + std::to_string(data->count) + ",\"items\":\"" + items + "\"";
    } else {
        line += ",\"bad_payload\":" + std::to_string(ev->payload_size);
    }
    line += "}\n";
    int fd = open(p->journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }
    return 0;
}

const qaxd_operations probe_ops = {probe_init,    probe_destroy,   probe_start, probe_stop, probe_interested,
                                   probe_receive, probe_module_id, nullptr,     nullptr};

} // namespace

extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void)
{
    return &probe_ops;
}
