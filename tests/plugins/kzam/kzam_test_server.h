// In-process command server for tests: libkzam with the scripted bridge, serving
// "am_cmd_socket" in a fresh work folder; a small client; captured wx log lines.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "kzam_proto.h"

// Log lines written through wx logging since the last Clear (flushed from every thread).
std::string CapturedLog();
void ClearCapturedLog();

struct Response {
    bool ok = false; // a header arrived
    uint32_t seq = 0;
    int32_t result = 0;
    uint32_t len = 0;
    std::string body;
};

class KzamClient {
public:
    explicit KzamClient(const std::string &path = KZAM_CMD_SOCKET_NAME);
    ~KzamClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool Send(uint32_t code, const std::string &body, const char *vm = "0000-0000-0000", uint32_t seq = 1,
              long announce = -1);
    bool SendRaw(const void *p, size_t n);
    Response Read();
    Response Call(uint32_t code, const std::string &body = "", const char *vm = "0000-0000-0000", uint32_t seq = 1);
    // True when the server closed the connection (waits up to ms).
    bool ClosedByPeer(int ms);

private:
    int fd_ = -1;
};

// Starts the server in a fresh work folder <root>/var/opt/kz_agent/am (the test's current
// directory from then on) with journal and script files of its own.
class KzamServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void StartServer();
    void StopServer();
    void Script(const std::string &lines);
    std::vector<std::string> Journal();
    std::string work_, guests_, journal_, script_;
    std::thread server_;
    bool running_ = false;
};

// Polls cond every 10 ms until it holds or ms pass.
bool WaitFor(const std::function<bool()> &cond, int ms = 10000);
