// Captures the daemon's log messages in the test process: installs a GLib default handler
// that keeps each message text, with the " | file:line:function" suffix removed.
#pragma once
#include <string>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(int level = 7); // enables levels up to `level` while it lives
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string &text) const;
    void Clear();
    // Switches debug logging off once n lines have been captured (0: never).
    void SwitchOffAfter(size_t n);

private:
    unsigned saved_mask_;
};
