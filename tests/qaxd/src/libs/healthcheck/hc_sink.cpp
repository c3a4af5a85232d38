// Stands in for the command bridge (0x132000) in the health-check tests: every
// health-check notice it receives becomes one JSON line (state and text) in the journal
// named by its argument string "journal=PATH".
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "qaxd_status_payloads.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// journal is left empty when the argument string lacks the "journal=" prefix; open("") then fails
// and append drops every line.
struct SinkCtx {
    std::string journal;
};

std::string json_text(const char *s)
{
    std::string out = "\"";
    for (const char *p = s; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void append(const std::string &path, const std::string &line)
{
    // The file is opened per line with O_APPEND, so each line lands at the current end even if
    // another writer appended meanwhile. A failed open drops the line.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A short or failed write is ignored; the test then sees a cut or missing journal line.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

void *sink_init(const char *args)
{
    SinkCtx *c = new SinkCtx;
    if (args && strncmp(args, "journal=", 8) == 0)
        c->journal = args + 8;
    return c;
}

void sink_destroy(void *ctx) { delete static_cast<SinkCtx *>(ctx); }
int sink_start(void *) { return 0; }
void sink_stop(void *) {}
// Both the interest mask and the module id are QAXD_EVENT_MGMT.
uint32_t sink_interested(void *) { return QAXD_EVENT_MGMT; }
uint32_t sink_module_id(void) { return QAXD_EVENT_MGMT; }

int sink_receive(void *ctx, qaxd_event_t *ev, void **, unsigned long *)
{
    SinkCtx *c = static_cast<SinkCtx *>(ctx);
    char head[160];
    snprintf(head, sizeof(head), "{\"type\":\"0x%08x\",\"from\":\"0x%08x\",\"sync\":%u", ev->type, ev->from, ev->sync);
    std::string line = head;
    // State and text are decoded only when the payload is exactly the size of the health-check
    // struct. Any other event or size is logged with its payload size, so an unexpected notice
    // still shows in the journal.
    if (ev->type == QAXD_EVENT_MGMT_HC_CAT_COMMON && ev->payload &&
        ev->payload_size == sizeof(qaxd_hc_cat_common_event)) {
        const qaxd_hc_cat_common_event *hc = static_cast<const qaxd_hc_cat_common_event *>(ev->payload);
        line += ",\"state\":" + std::to_string(hc->category_state);
        line += ",\"text\":" + (hc->state_text ? json_text(hc->state_text) : std::string("null"));
    } else {
        line += ",\"payload_size\":" + std::to_string(ev->payload_size);
    }
    append(c->journal, line + "}\n");
    return 0;
}

// Positional initializer: the order must follow the field order of qaxd_operations. The last two
// entries are null.
const qaxd_operations g_ops = {sink_init,    sink_destroy,   sink_start, sink_stop, sink_interested,
                               sink_receive, sink_module_id, nullptr,    nullptr};

} // namespace

// extern "C" and default visibility keep this symbol unmangled and exported from the shared
// object.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void) { return &g_ops; }
