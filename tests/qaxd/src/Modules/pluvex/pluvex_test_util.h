// Shared by the prevalence module's tests: a private agent root with the development
// settings file, the feedback engine stand-in's script and journal, and global
// configurations to hand over.
#pragma once
#include "qaxd_global_config.h"
#include <string>
#include <vector>

struct PluvexTestEnv {
    std::string root, work, script, journal;
    // KZ_ROOT, the settings file copied in anew (removed when `with_settings` is false),
    // the libraries the module links copied beside it, the
    // stand-in's script and journal in a fresh work folder (also the current directory).
    static PluvexTestEnv &SetUp(bool with_settings = true);
    static PluvexTestEnv &Get();
    std::string SettingsPath() const { return root + "/opt/kz_agent/pluvex.key"; }
    void Script(const std::string &text) const;
};

// The stand-in's journal lines, optionally only those containing `part`.
std::vector<std::string> QvLines(const std::string &part = "");
// The value of "key" in one flat JSON line (string without quotes, or a number); "" when absent.
std::string QvField(const std::string &line, const std::string &key);
// Names of the options set, in order, from the lines after `from` (an index into QvLines()).
std::vector<std::string> QvOptions(size_t from = 0);

// A global configuration with the texts the module reads (empty arguments stay NULL).
struct GlobalConfigSpec {
    std::string host_guid, server, tenant, company;
    bool proxy = false;
    uint32_t proxy_type = 0;
    int32_t proxy_port = 0;
    std::string proxy_host;
    bool proxy_auth = false;
    std::string proxy_user, proxy_pass;
};
qaxd_global_config *NewGlobalConfig(const GlobalConfigSpec &spec);
// Sends one to the dispatcher synchronously, as the command bridge distributes it.
void Distribute(const GlobalConfigSpec &spec);

// 20 and 16 bytes of `fill`.
struct Digests {
    unsigned char sha1[20];
    unsigned char md5[16];
    explicit Digests(unsigned char fill);
};
