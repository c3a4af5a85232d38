// Shared helpers of the scan-cache and states-file tests: a capture of the daemon's log
// lines, a settable clock, and short forms of the cache calls.
#pragma once
#include "qaxd_log.h"
#include "scancache.h"
#include "scancache_policy.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <mutex>
#include <string>
#include <vector>

// Collects every message that reaches GLib's default handler (where QAXD_LOG sends them)
// while it lives, with all levels enabled.
class LogCapture {
public:
    explicit LogCapture(uint32_t mask = 0xff) : m_old_mask(qaxd_log_mask)
    {
        qaxd_log_mask = mask;
        m_old = g_log_set_default_handler(&LogCapture::Handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(m_old, nullptr);
        qaxd_log_mask = m_old_mask;
    }

    // Whole lines as logged.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    // Message texts between "[kz_am/N] | " and the " | file:line:func" suffix, of lines whose
    // message starts with one of the prefixes (all lines when none is given).
    std::vector<std::string> Messages(const std::vector<std::string> &prefixes = {})
    {
        std::vector<std::string> out;
        for (const std::string &line : Lines()) {
            std::string m = MessageOf(line);
            if (prefixes.empty()) {
                out.push_back(m);
                continue;
            }
            for (const std::string &p : prefixes)
                if (m.compare(0, p.size(), p) == 0) {
                    out.push_back(m);
                    break;
                }
        }
        return out;
    }
    bool Contains(const std::string &text)
    {
        for (const std::string &line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

    static std::string MessageOf(const std::string &line)
    {
        size_t start = line.find("] | ");
        size_t end = line.rfind(" | ");
        if (start == std::string::npos || end == std::string::npos || end <= start)
            return line;
        return line.substr(start + 4, end - start - 4);
    }

private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *cap = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> g(cap->m_mutex);
        cap->m_lines.emplace_back(message ? message : "");
    }

    uint32_t m_old_mask;
    GLogFunc m_old;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The cache's clock, set by the test.
inline std::atomic<uint32_t> &TestNow()
{
    static std::atomic<uint32_t> now {1000};
    return now;
}
inline scancache_time_s TestClock() { return scancache_time_s {TestNow().load(), 0}; }

// Everything back to the state of a fresh process, with the test clock at 1000.
inline void ResetScanCache()
{
    internal_scancache_reset_for_test();
    internal_scancache_policy_reset_for_test();
    internal_scancache_vm_cfg_reset_for_test();
    TestNow() = 1000;
    internal_scancache_set_clock_for_test(&TestClock);
}

inline _qaxd_file_attr_basic TestAttr(uint64_t n = 1)
{
    _qaxd_file_attr_basic a {};
    a.file_id = 100 + n;
    a.device = 7;
    a.create_time = 1000;
    a.change_time = 2000 + n;
    a.modify_time = 3000 + n;
    a.access_time = 4000;
    a.size = 500 + n;
    a.usn = 9;
    return a;
}

inline void *BlobOf(const std::string &s)
{
    void *p = malloc(s.size());
    memcpy(p, s.data(), s.size());
    return p;
}

inline void CacheAdd(const char *vm, scancache_type_t type, const std::string &name, uint32_t cost,
                     const std::string &blob, const _qaxd_file_attr_basic &attr = TestAttr())
{
    scancache_add(vm, type, name.c_str(), cost, &attr, nullptr, 0, BlobOf(blob), static_cast<uint32_t>(blob.size()));
}

// The blob found for name, or "<miss>".
inline std::string CacheGet(const char *vm, scancache_type_t type, const std::string &name,
                            const _qaxd_file_attr_basic &attr = TestAttr())
{
    void *blob = reinterpret_cast<void *>(0x1);
    uint32_t len = 12345;
    int r = scancache_get(vm, type, name.c_str(), &attr, nullptr, 0, &blob, &len);
    if (r != 1)
        return (blob == nullptr && len == 0) ? "<miss>" : "<miss with outputs set>";
    std::string out(static_cast<const char *>(blob), len);
    free(blob);
    return out;
}
