// Helpers of the daemon tests: an agent laid out under its own KZ_ROOT with the real
// qaxd and fake modules, started as real processes and always cleaned up.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Limits are generous: they only matter when something is wrong, and the sanitizer build
// on a busy machine takes many seconds to start one daemon.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// One agent directory: root/opt/kz_agent (qaxd, lib/, content.key, scripts) and the work
// directory root/var/opt/kz_agent/am/. Every process started from it is killed when the
// object goes (all processes whose command line starts with the root's qaxd path).
class AgentRoot {
public:
    // A fresh root below the test root; name may hold blanks and quotes.
    explicit AgentRoot(const std::string &name);
    ~AgentRoot();
    AgentRoot(const AgentRoot &) = delete;
    AgentRoot &operator=(const AgentRoot &) = delete;

    std::string root, bin_dir, lib_dir, work_dir, journal;
    std::string Qaxd() const { return bin_dir + "qaxd"; }
    std::string LogFile(const std::string &dir = "") const
    {
        return (dir.empty() ? work_dir : dir + "/") + "kz_am.log";
    }
    std::string PidFile() const { return work_dir + "kz_am.pid"; }

    // Copies fakemod.so to lib/<stem>.so.
    void InstallFake(const std::string &stem) const;
    // Writes the encrypted "feature_set_mapping.cfg" into dir (default: the work dir).
    void WriteMapping(const std::vector<std::string> &specs, const std::string &dir = "") const;
    // The usual mapping: a fake dispatcher (0x119000) and a fake command bridge (0x132000)
    // under CORE, both journaling; extra arguments are appended to each module's own.
    void StandardModules(const std::string &dispatcher_args = "", const std::string &bridge_args = "",
                         const std::string &dir = "") const;
    // A script in the install directory (bin_dir + name), mode 0755.
    void WriteScript(const std::string &name, const std::string &body) const;

    // Starts qaxd with KZ_ROOT set, in its own process group; standard output and error
    // go to files. Returns the pid of the started process. program: how qaxd is named
    // (relative to cwd), its absolute path by default.
    pid_t Start(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::string &cwd = "", const std::string &program = "");
    // Waits for a started process (only those of Start): its wait status, or -1 on time-out.
    int Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string Out(pid_t pid) const;
    std::string Err(pid_t pid) const;

    // Processes now running this root's qaxd (by program file or command line).
    std::vector<pid_t> Running() const;
    void KillAll();

private:
    std::map<pid_t, std::string> m_outputs;
};

// Lines of a file (empty when it does not exist).
std::vector<std::string> ReadLines(const std::string &path);
int CountLines(const std::string &path, const std::string &text);
bool HasLine(const std::string &path, const std::string &text);
// Waits until the file has at least count lines containing text.
bool WaitForLine(const std::string &path, const std::string &text, int count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
// Index of the first line containing text at or after from; -1 when none.
int LineIndex(const std::vector<std::string> &lines, const std::string &text, int from = 0);

// Pids taken from the worker's "Pid (%u/%u) using parameter dir" lines: {pid, parent}.
std::vector<std::pair<pid_t, pid_t>> WorkerPids(const std::string &log);
bool Alive(pid_t pid);
// Pid from a pid file, 0 when none.
pid_t ReadPidFile(const std::string &path);

// Flat JSON lines of the fake modules' journal.
std::vector<std::map<std::string, std::string>> ReadJournal(const std::string &path);
int JournalIndex(const std::vector<std::map<std::string, std::string>> &lines,
                 const std::map<std::string, std::string> &match, int from = 0);

// Writes a line to a fake module's control FIFO once a reader has it open.
bool WriteControl(const std::string &fifo, const std::string &line);
