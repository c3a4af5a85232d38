/*
 * Builds, once per process, the daemon's fixed names and paths. The constructor reads KZ_ROOT,
 * strips its trailing slashes and puts it in front of each absolute base path through Rooted, then
 * builds the other paths from those bases by concatenation. GetInstance returns a function-local
 * static, so the first caller constructs it and every later caller shares it; Init only forces
 * that first construction. GetLogFile builds the log name from a given directory or from the work
 * directory.
 */
#include "qaxd_prefix.h"
#include "qaxd_log.h"
#include <cstdlib>

QAXDPrefix *QAXDPrefix::GetInstance()
{
    static QAXDPrefix instance; // thread-safe one-time construction
    return &instance;
}

void QAXDPrefix::Init() { GetInstance(); }

QAXDPrefix::~QAXDPrefix() = default;

std::string QAXDPrefix::Rooted(const std::string &path) const
{
    // Only an absolute path is prefixed, and only when a root is set: with KZ_ROOT=/tmp/a,
    // /opt/kz_agent/ becomes /tmp/a/opt/kz_agent/, while a relative name comes back unchanged.
    if (m_root.empty() || path.empty() || path[0] != '/')
        return path;
    return m_root + path;
}

QAXDPrefix::QAXDPrefix()
{
    // KZ_ROOT is read here and nowhere else in the daemon.
    const char *root = getenv("KZ_ROOT");
    if (root) {
        m_root = root;
        // Trailing slashes are stripped so that the joined path has no doubled slash, since every
        // rooted path starts with one; a root made only of slashes ends up empty and leaves paths
        // unrooted.
        while (!m_root.empty() && m_root.back() == '/')
            m_root.pop_back();
    }

    m_qvhook_filename = "qvhook.ko";
    m_running_mode = 0;
    m_agent_name = "kz_agent";
    m_process_name = "kz_am";
    m_query_name = "kza_query";
    // m_root is set before any Rooted call below, and each derived path is built after the base it
    // extends, so these assignments must keep their order.
    m_base_dir = Rooted("/var/opt/kz_agent/");
    m_bin_dir = Rooted("/opt/kz_agent/");
    m_lib_dir = m_bin_dir + "lib/";
    m_work_dir = m_base_dir + "am/";
    m_diag_dir = m_base_dir + "diag/";
    m_pattern_dir = m_base_dir + "pattern/";
    m_agent_version_file = m_work_dir + m_agent_name + ".version";
    m_agent_service_dir = Rooted("/etc/systemd/system/kz_agent.service.d/");
    m_agent_service_file = Rooted("/usr/lib/systemd/system/kz_agent.service");
    m_agent_pid_file = Rooted("/var/run/kz_agent.pid");
    m_linux_shm_path = Rooted("/dev/shm/kzam");
    m_unix_shm_path = Rooted("/var/opt/kz_agent/am/kz_am.shm");
    m_config_ini = m_work_dir + "kz_am.ini";
    m_pid_file = m_work_dir + "kz_am.pid";
    m_init_file = m_bin_dir + m_process_name + ".init";
    m_bmhook_filename = "bmhook.ko";
    // This is the bin directory without its trailing slash, for example /opt/kz_agent.
    m_am_cmd_line = m_bin_dir.substr(0, m_bin_dir.size() - 1);
    m_proc_except_wildcard_ini = m_work_dir + "proc_exception_wildcard.ini";
    m_ipv6_config_dir = Rooted("/proc/sys/net/ipv6/conf/");
    m_content_key_file = m_bin_dir + "content.key";

    QAXD_LOG(QAXD_LOG_CRIT, "[QAXDPrefix] Mode -> QAXD_KZA_MODE");
}

std::string QAXDPrefix::GetLogFile(const char *dir) const
{
    if (dir)
        return std::string(dir) + "/" + m_process_name + ".log";
    return m_work_dir + m_process_name + ".log";
}
