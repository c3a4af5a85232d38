/*
 * Collects GLib log messages into one process-wide list guarded by a mutex, cutting off the text
 * after the last " | ". Constructing a LogCapture sets qaxd_log_mask, empties the list and
 * installs the handler; destroying it puts back GLib's default handler and the saved mask.
 */
#include "log_capture.h"

#include <glib.h>

#include <mutex>

#include "qaxd_log.h"

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
size_t g_switch_off_after = 0;

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    std::string text = message ? message : "";
    // Drop the source suffix: the last " | " separates it from the message.
    size_t at = text.rfind(" | ");
    if (at != std::string::npos)
        text.erase(at);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(text);
    // Checked under the lock, so the count and the mask change happen together.
    if (g_switch_off_after && g_lines.size() >= g_switch_off_after)
        qaxd_log_mask = 0x7f; // level 7 off
}
} // namespace

LogCapture::LogCapture(int level) : saved_mask_(qaxd_log_mask)
{
    // For example level 3 gives 0xf (bits 0 to 3) and level 7 gives 0xff.
    qaxd_log_mask = (2u << level) - 1; // levels 0..level
    Clear();
    g_log_set_default_handler(capture, nullptr);
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(g_log_default_handler, nullptr);
    qaxd_log_mask = saved_mask_;
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::Contains(const std::string &text) const
{
    for (const std::string &line : Lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_switch_off_after = 0;
}

void LogCapture::SwitchOffAfter(size_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_switch_off_after = n;
}
