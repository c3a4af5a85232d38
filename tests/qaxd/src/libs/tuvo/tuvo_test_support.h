// Shared set-up of the cloud query client's tests: a private agent root and work folder,
// the handler stand-in's script and journal, log capture, a clock the tests step, global
// configurations, and the fake command bridge that receives connection events.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qaxd_global_config.h"

// Work folder (the current directory of the test), script and journal files of the
// handler stand-in. Call once per process, before anything else.
void TuvoTestSetUpProcess();
const std::string &TuvoWorkDir();

// Replaces the handler stand-in's script (atomically: the stand-in sees old or new).
void SetHandlerScript(const std::string &text);
// Empties the handler stand-in's journal.
void ClearHandlerJournal();
// Journal lines of one call (all calls for an empty name).
std::vector<std::string> HandlerCalls(const std::string &call = "");
// Field of a JSON journal line: the text of a string field or the digits of a number.
std::string Field(const std::string &line, const std::string &key);
long FieldNum(const std::string &line, const std::string &key);

// Captures log messages of every level (without the source suffix) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string &text) const;
    size_t Count(const std::string &text) const;
    void Clear();
};

// A clock the test steps; installed into the client while it lives.
class FakeClock {
public:
    explicit FakeClock(int64_t start = 1000000);
    ~FakeClock();
    void Advance(int64_t seconds);
    int64_t Now() const;
};

// Polls `done` every few milliseconds for at most `ms`; its last answer.
bool WaitFor(const std::function<bool()> &done, int ms = 10000);

// An owned global configuration built field by field.
struct ConfigHolder {
    qaxd_global_config *c;
    ConfigHolder();
    ~ConfigHolder();
    ConfigHolder(const ConfigHolder &) = delete;
    ConfigHolder &operator=(const ConfigHolder &) = delete;
    void Servers(const std::vector<std::string> &urls);
    static void Set(char **field, const char *text); // frees the old text; none clears
};

// The fake command bridge (fakemod as module 0x132000), loaded into this process.
bool StartFakeBridge();
void StopFakeBridge();
// Connection events the bridge received: "1" connected, "0" disconnected, in order.
std::vector<std::string> ConnectionEvents();
