// Captures the daemon log lines a test provokes (QAXD_LOG goes through GLib's
// default handler unless the daemon's log thread is set up).
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "qaxd_log.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t mask = 0xff) : saved_mask_(qaxd_log_mask)
    {
        qaxd_log_mask = mask;
        saved_ = g_log_set_default_handler(&LogCapture::handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(saved_, nullptr);
        qaxd_log_mask = saved_mask_;
    }
    size_t count(const std::string &needle) const
    {
        size_t n = 0;
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos)
                n++;
        return n;
    }
    std::vector<std::string> lines;

private:
    static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        static_cast<LogCapture *>(self)->lines.push_back(message ? message : "");
    }
    uint32_t saved_mask_;
    GLogFunc saved_;
};
