#include "pluvex_test_util.h"
#include "kz_test_env.h"
#include "qaxd_event.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace {
PluvexTestEnv g_env;
bool g_set = false;

char *Dup(const std::string &s) { return s.empty() ? nullptr : strdup(s.c_str()); }
} // namespace

PluvexTestEnv &PluvexTestEnv::SetUp(bool with_settings)
{
    g_env.root = KzTestRoot();
    g_env.work = KzTempDir("pluvex");
    if (chdir(g_env.work.c_str()) != 0)
        throw std::runtime_error("chdir " + g_env.work);
    // A fresh file (or none) each time: an earlier test in this process may have changed
    // its mode or removed it, and an existing file keeps its mode when rewritten.
    unlink(g_env.SettingsPath().c_str());
    if (with_settings)
        KzWriteFile(g_env.SettingsPath(), KzReadFile(KzAgentPath("pluvex.key")), 0600);
    // The libraries the module links, beside it as in the agent directory. Each is renamed
    // over the last copy, never rewritten in place: the engine library stays loaded once a
    // module used it (it is bound to a unique C++ symbol), and a mapped file must not change.
    for (const char *lib : {"libqaxd_healthcheck.so", "libqvufeng.so"}) {
        const std::string dest = g_env.root + "/opt/kz_agent/lib/" + lib, tmp = dest + ".new";
        KzWriteFile(tmp, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
        if (rename(tmp.c_str(), dest.c_str()) != 0)
            throw std::runtime_error("rename " + dest);
    }
    g_env.script = g_env.work + "/qvufeng.script";
    g_env.journal = g_env.work + "/qvufeng.jsonl";
    setenv("QVUFENG_STANDIN_SCRIPT", g_env.script.c_str(), 1);
    setenv("QVUFENG_STANDIN_JOURNAL", g_env.journal.c_str(), 1);
    g_set = true;
    return g_env;
}

PluvexTestEnv &PluvexTestEnv::Get()
{
    if (!g_set)
        throw std::runtime_error("PluvexTestEnv::SetUp first");
    return g_env;
}

void PluvexTestEnv::Script(const std::string &text) const
{
    // A new file each time: the stand-in notices the change by inode, size and time.
    std::string tmp = script + ".new";
    KzWriteFile(tmp, text);
    rename(tmp.c_str(), script.c_str());
}

std::vector<std::string> QvLines(const std::string &part)
{
    std::vector<std::string> out;
    std::string all;
    try {
        all = KzReadFile(PluvexTestEnv::Get().journal);
    } catch (...) {
        return out;
    }
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? all.size() : nl + 1;
        if (part.empty() || line.find(part) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

std::string QvField(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    if (line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

std::vector<std::string> QvOptions(size_t from)
{
    std::vector<std::string> all = QvLines(), out;
    for (size_t i = from; i < all.size(); i++)
        if (QvField(all[i], "call") == "QV_CS_setOption")
            out.push_back(QvField(all[i], "name"));
    return out;
}

qaxd_global_config *NewGlobalConfig(const GlobalConfigSpec &spec)
{
    qaxd_global_config *c = qaxd_event_new_global_config(0);
    c->host_guid = Dup(spec.host_guid);
    c->pluvex_server = Dup(spec.server);
    c->tenant_guid = Dup(spec.tenant);
    c->company_id = Dup(spec.company);
    c->pluvex_proxy.enable = spec.proxy;
    c->pluvex_proxy.type = spec.proxy_type;
    c->pluvex_proxy.port = spec.proxy_port;
    c->pluvex_proxy.addr = Dup(spec.proxy_host);
    c->pluvex_proxy.auth_enable = spec.proxy_auth;
    c->pluvex_proxy.user = Dup(spec.proxy_user);
    c->pluvex_proxy.pass = Dup(spec.proxy_pass);
    return c;
}

Digests::Digests(unsigned char fill)
{
    memset(sha1, fill, sizeof(sha1));
    memset(md5, fill, sizeof(md5));
}

void Distribute(const GlobalConfigSpec &spec)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = 0x132000;
    ev->type = QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG;
    ev->payload = NewGlobalConfig(spec);
    ev->payload_size = sizeof(qaxd_global_config);
    ev->payload_destructor = qaxd_event_free_global_config;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
}
