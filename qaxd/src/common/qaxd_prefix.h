// Every fixed file and directory name of the daemon, handed out by one object.
// When the environment variable KZ_ROOT is set, it is put in front of every absolute
// path, so a whole agent can live inside one folder (tests, the demo).
#pragma once
#include <string>

class QAXDPrefix {
public:
    static QAXDPrefix *GetInstance();
    static void Init();
    virtual ~QAXDPrefix();

    int GetRunningMode() const { return m_running_mode; }
    std::string GetAgentName() const { return m_agent_name; }
    std::string GetProcessName() const { return m_process_name; }
    std::string GetQueryName() const { return m_query_name; }
    std::string GetBaseDir() const { return m_base_dir; }
    std::string GetBinDir() const { return m_bin_dir; }
    std::string GetLibDir() const { return m_lib_dir; }
    std::string GetWorkDir() const { return m_work_dir; }
    std::string GetDiagDir() const { return m_diag_dir; }
    std::string GetPatternDir() const { return m_pattern_dir; }
    std::string GetAgentVersionFilePath() const { return m_agent_version_file; }
    std::string GetAgentServiceDir() const { return m_agent_service_dir; }
    std::string GetAgentServiceFilePath() const { return m_agent_service_file; }
    std::string GetAgentPidFilePath() const { return m_agent_pid_file; }
    std::string GetLinuxSHMPath() const { return m_linux_shm_path; }
    std::string GetUnixSHMPath() const { return m_unix_shm_path; }
    std::string GetConfigIni() const { return m_config_ini; }
    std::string GetPidFile() const { return m_pid_file; }
    std::string GetInitFile() const { return m_init_file; }
    std::string GetBmhookFilename() const { return m_bmhook_filename; }
    std::string GetQvhookFilename() const { return m_qvhook_filename; }
    std::string GetAMCmdLine() const { return m_am_cmd_line; }
    std::string GetProcExceptWildcardIni() const { return m_proc_except_wildcard_ini; }
    std::string GetIpv6ConfigDir() const { return m_ipv6_config_dir; }
    // Settings file holding the content manager's key and IV (mode 0600).
    std::string GetContentKeyFile() const { return m_content_key_file; }
    // dir + "/kz_am.log", or the work directory's kz_am.log when dir is null.
    std::string GetLogFile(const char *dir) const;

    // The KZ_ROOT prefix ("" when unset) and a fixed absolute path under it.
    const std::string &GetRoot() const { return m_root; }
    std::string Rooted(const std::string &path) const;

private:
    QAXDPrefix();
    QAXDPrefix(const QAXDPrefix &) = delete;
    QAXDPrefix &operator=(const QAXDPrefix &) = delete;

    std::string m_root;
    int m_running_mode;
    std::string m_agent_name, m_process_name, m_query_name, m_base_dir, m_bin_dir, m_lib_dir, m_work_dir, m_diag_dir,
        m_pattern_dir, m_agent_version_file, m_agent_service_dir, m_agent_service_file, m_agent_pid_file,
        m_linux_shm_path, m_unix_shm_path, m_config_ini, m_pid_file, m_init_file, m_bmhook_filename, m_qvhook_filename,
        m_am_cmd_line, m_proc_except_wildcard_ini, m_ipv6_config_dir, m_content_key_file;
};
