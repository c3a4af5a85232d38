// Recording stand-ins of the command server's event senders and of the bridge frame's
// gate and notification queue, for tests of the bridge's conversions without sockets.
#pragma once

#include <string>
#include <vector>

struct SentEvent {
    unsigned code;
    std::string vm;      // empty for a global event
    std::string channel; // "am" or "ac"
    bool global;
    bool has_body;
    std::string body;
};

// Records one sent event; what the senders return.
int FakeSendersRecord(unsigned code, const char *vm, const char *channel, bool global, const char *data, size_t len);

struct FakeSenders {
    static std::vector<SentEvent> Take(); // and clear
    static void SetResult(int rc);        // what every sender returns (default 1)
    static void SetGate(bool open);       // should_execute_ipc_command (default open)
    static int notifications_calls;
};
