/*
 * Builds the shared fixture of the daemon's event, module and feature tests. ModuleEnv::SetUp runs
 * once per process: it lays out a private agent root, copies the fake module in under each
 * FakeSpec stem, writes the mapping through the mkmapping tool, and then initialises the feature
 * manager, the module records and the event context in that order. LogCapture replaces GLib's
 * default handler with one that keeps every message in a mutex-guarded list for tests to search.
 * Journal parses the fake modules' one-object-per-line journal from a marked byte offset.
 * StartTool and FinishTool fork and exec helper programs with their output sent to files.
 */
#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Never destroyed: modules released by exit handlers still log after static destructors ran.
std::mutex &g_log_mutex = *new std::mutex;
// Every captured message, oldest first; it is guarded by g_log_mutex, as is every reader below.
std::vector<std::string> &g_log_lines = *new std::vector<std::string>;

// Domain and level are dropped. A null message is kept as an empty line so that there is still one
// entry per message.
void capture_handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.push_back(message ? message : "");
}

// Set only after every step of SetUp has succeeded, so a SetUp that threw leaves it null and Get
// keeps refusing.
ModuleEnv *g_env = nullptr;

// Turns a stem into text usable in an environment-variable name: each byte that is not a letter or
// digit becomes '_', so "dl-sink.x" gives "dl_sink_x". The unsigned cast keeps isalnum defined for
// bytes above 127.
std::string env_stem(const std::string &stem)
{
    std::string out;
    for (char c : stem)
        out += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

} // namespace

void LogCapture::Install()
{
    // The daemon's own mask is opened first so that messages it would filter reach GLib and
    // therefore the handler.
    qaxd_log_mask = 0xff;
    g_log_set_default_handler(capture_handler, nullptr);
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Returns a copy taken under the lock, so the caller can iterate it while other threads keep
    // logging.
    return g_log_lines;
}

bool LogCapture::Contains(const std::string &text) { return Count(text) > 0; }

// Counts lines that contain the text, not occurrences: a line holding it twice counts once, and
// empty text matches every line.
int LogCapture::Count(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const auto &line : g_log_lines)
        if (line.find(text) != std::string::npos)
            n++;
    return n;
}

std::string HexId(uint32_t id)
{
    char buf[16];
    // For example, 0x47d000 gives "0x0047d000": ten characters, which fit the 16-byte buffer.
    snprintf(buf, sizeof(buf), "0x%08x", id);
    return buf;
}

void InstallFake(const std::string &lib_dir, const std::string &stem)
{
    // Every fake is the same fakemod.so bytes under another name. Fakes differ only by the
    // environment variables and argument string that SetUp gives them.
    KzWriteFile(lib_dir + stem + ".so", KzReadFile(KzToolPath("fakemod.so")), 0755);
}

const ModuleEnv &ModuleEnv::SetUp(const std::vector<FakeSpec> &fakes, uint32_t platform)
{
    // Only the first call builds anything. Later calls ignore their fakes and platform, so every
    // suite in the process shares the first suite's modules.
    if (g_env)
        return *g_env;
    auto *env = new ModuleEnv();
    env->root = KzTestRoot();
    env->lib_dir = env->root + "/opt/kz_agent/lib/";
    env->work_dir = env->root + "/var/opt/kz_agent/am/";
    env->journal = env->root + "/journal.log";
    // Installed before any daemon code runs so that initialisation messages are captured too.
    LogCapture::Install();

    // The list starts with the "-p N" pair so that WriteMapping puts the platform switch ahead of
    // the output path.
    std::vector<std::string> specs = {"-p", std::to_string(platform)};
    for (const auto &f : fakes) {
        InstallFake(env->lib_dir, f.stem);
        char id[16];
        // The environment variable gets the ID the module answers with, as bare hex, and falls
        // back to id when answers is 0. For example, {id 0x119000, answers 0} sets
        // FAKEMOD_ID_da_disp=119000.
        snprintf(id, sizeof(id), "%x", f.answers ? f.answers : f.id);
        setenv(("FAKEMOD_ID_" + env_stem(f.stem)).c_str(), id, 1);
        // The mapping spec instead carries the mapped ID with a 0x prefix, and journal comes first
        // in the arguments. da_disp thus becomes
        // "CORE:da_disp.so:0x119000:journal=<root>/journal.log,journal_payload=20,...".
        snprintf(id, sizeof(id), "0x%x", f.id);
        std::string args = "journal=" + env->journal + (f.args.empty() ? "" : "," + f.args);
        specs.push_back(f.feature + ":" + f.stem + ".so:" + id + ":" + args);
    }
    // Modules whose init never ran still note their unloading here.
    setenv("FAKEMOD_JOURNAL", env->journal.c_str(), 1);
    WriteMapping(env->work_dir + "feature_set_mapping.cfg", specs);
    // The work directory becomes the current directory before any manager loads, as the header's
    // environment promises. A failure throws before the managers are touched.
    if (chdir(env->work_dir.c_str()) != 0)
        throw std::runtime_error("chdir " + env->work_dir);

    // Each step needs the one before it. Any failure throws with g_env still null.
    FeatureMgr::GetInstance()->Init(platform, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile())
        throw std::runtime_error("mapping did not load");
    if (!ModuleMgr::GetInstance()->Init())
        throw std::runtime_error("module records");
    if (!init_qaxd_ctx())
        throw std::runtime_error("event context");
    g_env = env;
    return *g_env;
}

const ModuleEnv &ModuleEnv::Get()
{
    if (!g_env)
        throw std::runtime_error("ModuleEnv::SetUp first");
    return *g_env;
}

void ModuleEnv::SetArgs(const std::string &stem, const std::string &args) const
{
    // Builds the argument string the same way SetUp does, journal first, so the module keeps
    // writing the shared journal. The module records are then remade from the feature manager.
    FeatureMgr::GetInstance()->UpdateModuleArgs(ModulePath(stem),
                                                "journal=" + journal + (args.empty() ? "" : "," + args));
    ModuleMgr::GetInstance()->Init();
}

Journal::Journal(const std::string &path) : m_path(path) {}

void Journal::Mark()
{
    struct stat st;
    // A missing file gives offset 0, so a journal that is created later is read from its start.
    m_offset = stat(m_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

namespace {

// The journal writes flat objects of strings and integers without nesting.
JournalLine parse_line(const std::string &line)
{
    // A hand scanner. It skips spaces, commas and braces, reads a quoted key and an optional
    // colon, then takes either a quoted string or the raw text up to ',' or '}'. For example,
    // {"ev":"recv","sync":1} gives ev=recv and sync=1, with numbers kept as text. It stops at the
    // first non-quote after skipping, and a repeated key keeps its last value.
    JournalLine out;
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == ',' || line[i] == '{' || line[i] == '}'))
            i++;
    };
    // Starts on the opening quote. A backslash is dropped and the next byte is kept as is, so \"
    // yields a quote; no other escapes are decoded. An unterminated string runs to the end of the
    // line.
    auto read_string = [&] {
        std::string s;
        i++; // opening quote
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\' && i + 1 < line.size())
                i++;
            s += line[i++];
        }
        i++;
        return s;
    };
    for (;;) {
        skip();
        if (i >= line.size() || line[i] != '"')
            break;
        std::string key = read_string();
        if (i < line.size() && line[i] == ':')
            i++;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            value = read_string();
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '}')
                value += line[i++];
        }
        out[key] = value;
    }
    return out;
}

} // namespace

std::vector<JournalLine> Journal::Read() const
{
    std::vector<JournalLine> out;
    std::ifstream in(m_path);
    if (!in)
        return out;
    // Starts at the offset recorded by Mark; empty lines are skipped.
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(parse_line(line));
    return out;
}

// Each call rereads the file from the mark. Values are compared as text, so IDs must be given in
// HexId form. An empty match returns every line.
std::vector<JournalLine> Journal::Find(const JournalLine &match) const
{
    std::vector<JournalLine> out;
    for (const auto &line : Read()) {
        bool ok = true;
        for (const auto &kv : match) {
            auto it = line.find(kv.first);
            ok = ok && it != line.end() && it->second == kv.second;
        }
        if (ok)
            out.push_back(line);
    }
    return out;
}

// The index counts only non-empty lines read since the mark.
int Journal::IndexOf(const JournalLine &match) const
{
    std::vector<JournalLine> lines = Read();
    for (size_t i = 0; i < lines.size(); i++) {
        bool ok = true;
        for (const auto &kv : match) {
            auto it = lines[i].find(kv.first);
            ok = ok && it != lines[i].end() && it->second == kv.second;
        }
        if (ok)
            return static_cast<int>(i);
    }
    return -1;
}

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    // done is evaluated at least once, even with a zero limit. The wait polls every 2 ms and can
    // overrun the limit by about one poll.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

RunningTool StartTool(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd)
{
    static int counter = 0;
    RunningTool tool;
    // The base name is unique per process and call: "<root>/run.<pid>.<n>", with .out and .err
    // appended.
    tool.base = KzTestRoot() + "/run." + std::to_string(getpid()) + "." + std::to_string(++counter);
    std::string out_path = tool.base + ".out", err_path = tool.base + ".err";
    // Everything the child needs is built before fork: the parent has threads.
    std::vector<std::string> env_strings;
    // Inherited entries are kept unless a given "NAME=value" has the same name; the comparison
    // covers the name plus '='. For example, {"FAKEMOD_ID_x=5"} replaces an inherited
    // FAKEMOD_ID_x, and the given entries are appended afterwards.
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &kv : env)
            replaced = replaced || entry.compare(0, kv.find('=') + 1, kv.substr(0, kv.find('=') + 1)) == 0;
        if (!replaced)
            env_strings.push_back(entry);
    }
    for (const auto &kv : env)
        env_strings.push_back(kv);
    // These pointers point into env_strings and argv, which stay alive in this frame through
    // execve.
    std::vector<char *> envp;
    for (auto &e : env_strings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const char *dir = cwd.empty() ? nullptr : cwd.c_str();

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    // The child makes only open, dup2, chdir, execve and _exit calls. A failure at any of them
    // exits with 127, which FinishTool reports as status 127. execve does not search PATH, so
    // argv[0] must be a path.
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        if (dir && chdir(dir) != 0)
            _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    tool.pid = pid;
    return tool;
}

ToolRun FinishTool(const RunningTool &tool)
{
    int status = 0;
    // waitpid is retried until it succeeds. A child killed by a signal gives status -1.
    while (waitpid(tool.pid, &status, 0) < 0) {}
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has exited, so the files are complete.
    run.out = KzReadFile(tool.base + ".out");
    run.err = KzReadFile(tool.base + ".err");
    return run;
}

ToolRun RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd)
{
    return FinishTool(StartTool(argv, env, cwd));
}

void WriteMapping(const std::string &path, const std::vector<std::string> &specs)
{
    // For example, specs {"-p","1","CORE:a.so:0x1"} give: mkmapping -p 1 <path> CORE:a.so:0x1.
    std::vector<std::string> argv = {KzToolPath("mkmapping")};
    size_t i = 0;
    // Leading platform switch first, then the output path.
    while (i + 1 < specs.size() && specs[i] == "-p") {
        argv.push_back(specs[i]);
        argv.push_back(specs[i + 1]);
        i += 2;
    }
    argv.push_back(path);
    for (; i < specs.size(); i++)
        argv.push_back(specs[i]);
    ToolRun run = RunTool(argv);
    if (run.status != 0)
        throw std::runtime_error("mkmapping failed: " + run.err);
}

bool IsMapped(const std::string &path)
{
    // RTLD_NOLOAD returns a handle only for an object that is already loaded and never loads one.
    // The dlclose drops the extra reference that this lookup took.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    dlclose(h);
    return true;
}
