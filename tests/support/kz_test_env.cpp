/*
 * Creates one temporary agent root per process on the first KzTestRoot call, copies the content
 * key and any optional keys into it, exports KZ_ROOT and registers its removal at exit; later
 * calls return the cached path. The path helpers prefer an environment variable over the
 * build-time folder. KzTempDir numbers each folder it makes below the root, so repeated names stay
 * distinct.
 */
#include "kz_test_env.h"
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v ? v : fallback;
}

std::string g_root;

void remove_root()
{
    // Setting KZ_KEEP_ROOT to any value keeps the folder after exit.
    if (!g_root.empty() && !getenv("KZ_KEEP_ROOT")) {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", g_root.c_str());
    }
}

} // namespace

const std::string &KzTestRoot()
{
    if (!g_root.empty())
        return g_root;
    char tmpl[] = "/tmp/kzroot.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    g_root = tmpl;
    for (const char *d : {"/opt/kz_agent/lib", "/var/opt/kz_agent/am", "/var/opt/kz_agent/diag",
                          "/var/opt/kz_agent/pattern", "/var/opt/kz_agent/guests", "/var/run"})
        KzMakeDirs(g_root + d);
    // content.key is required, since KzReadFile throws when the built one is missing; the other
    // keys are copied only when readable.
    std::string key = KzReadFile(KzAgentPath("content.key"));
    KzWriteFile(g_root + "/opt/kz_agent/content.key", key, 0600);
    // The keys of stand-ins that are part of the build: the agent core's stored secrets,
    // the scan engine's backups.
    for (const char *name : {"kza_core.key", "novk.key"})
        if (access(KzAgentPath(name).c_str(), R_OK) == 0)
            KzWriteFile(g_root + "/opt/kz_agent/" + name, KzReadFile(KzAgentPath(name)), 0600);
    // Exported only once the tree is filled, overwriting any KZ_ROOT already set.
    setenv("KZ_ROOT", g_root.c_str(), 1);
    atexit(remove_root);
    return g_root;
}

std::string KzAgentPath(const std::string &name) { return env_or("KZ_AGENT_DIR", KZ_BUILD_AGENT_DIR) + "/" + name; }
std::string KzToolPath(const std::string &name) { return env_or("KZ_TOOLS_DIR", KZ_BUILD_TOOLS_DIR) + "/" + name; }
std::string KzSourcePath(const std::string &rel) { return env_or("KZ_SOURCE_DIR", KZ_BUILD_SOURCE_DIR) + "/" + rel; }

void KzMakeDirs(const std::string &path)
{
    std::string cur;
    // Each prefix ending in a slash is created, skipping the leading "/", then the full path;
    // mkdir errors such as an existing folder are ignored. For "/a/b/c" this makes /a, /a/b, then
    // /a/b/c.
    for (size_t i = 0; i < path.size(); i++) {
        cur += path[i];
        if (path[i] == '/' && cur.size() > 1)
            mkdir(cur.c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

std::string KzReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void KzWriteFile(const std::string &path, const std::string &content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    // open applies mode only when it creates the file, and the umask can trim it, so fchmod sets
    // it in every case.
    fchmod(fd, mode);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = write(fd, content.data() + done, content.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    close(fd);
}

std::string KzTempDir(const std::string &name)
{
    // Repeated names get rising numbers: KzTempDir("scan") twice gives ROOT/tmp/scan.1, then
    // ROOT/tmp/scan.2, creating the root first if needed.
    static int counter = 0;
    std::string dir = KzTestRoot() + "/tmp/" + name + "." + std::to_string(++counter);
    KzMakeDirs(dir);
    return dir;
}
