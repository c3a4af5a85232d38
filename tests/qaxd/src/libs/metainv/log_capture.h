// Collects the daemon log lines of this process (QAXD_LOG hands them to GLib) so tests
// can look for the exact texts. Debug lines are switched on while a capture lives.
#pragma once
#include "qaxd_log.h"
#include <glib.h>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture()
    {
        m_oldMask = qaxd_log_mask;
        qaxd_log_mask = 0xff;
        m_oldHandler = g_log_set_default_handler(&LogCapture::Handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(m_oldHandler, nullptr);
        qaxd_log_mask = m_oldMask;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines that contain text.
    int Count(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string &line : m_lines)
            if (line.find(text) != std::string::npos)
                n++;
        return n;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
    {
        LogCapture *self = static_cast<LogCapture *>(data);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back(message ? message : "");
    }

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    uint32_t m_oldMask;
    GLogFunc m_oldHandler;
};
