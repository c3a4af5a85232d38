// The real qaxd (-n) in a private agent root with the real dispatcher and command bridge
// and fake modules beside them, driven through the command socket with amctl.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "daemon_test_util.h"

struct AmctlReply {
    int result = -99;
    std::string body;
};

class BridgeDaemon {
public:
    struct Setup {
        std::vector<std::string> specs; // more mapping entries "FEATURE:FILE:ID:ARGS"
        std::vector<std::string> fakes; // file stems installed as copies of fakemod
        std::vector<std::string> libs;  // more built libraries of the agent directory
        std::vector<std::string> keys;  // more key files of the agent directory
        std::vector<std::string> args;  // more qaxd options
    };
    BridgeDaemon(const std::string &name, const Setup &setup);
    // The command thread serves the socket.
    bool Ready();
    AmctlReply Request(const std::vector<std::string> &amctl_args);
    // Copies a built file of the agent directory into this root.
    void Copy(const std::string &from, const std::string &to, int mode);

    AgentRoot agent;
    pid_t pid = -1;
    std::string socket;
};
