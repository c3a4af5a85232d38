/*
 * Builds the prevalence module's engine configuration. The deployment settings (token and default
 * server) are read from a 0600 file by LoadPluvexSettings and stored process-wide by SetSettings.
 * Each PluvexConfig starts from built-in defaults plus those settings, then takes the server,
 * proxy and identity fields of a global configuration. UpdateConfig builds a fresh configuration,
 * compares it with the current one, and copies over only the members that operator== covers.
 */
#include "pluvex_config.h"
#include "pluvex_log.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The deployment settings every default configuration starts from. Written at engine
// start and read by configurations built on the configuration-event thread, so guarded.
std::mutex g_settings_mutex;
// CurrentSettings copies this out whole under the mutex, so a reader never sees a token from one
// SetSettings call paired with a server from another.
PluvexSettings g_settings;

PluvexSettings CurrentSettings()
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_settings;
}

// Only NULL counts as absent; an empty string is taken and overwrites the current value.
bool Present(const char *text) { return text != nullptr; }

} // namespace

bool LoadPluvexSettings(const std::string &path, PluvexSettings &settings, std::string &error)
{
    // O_NONBLOCK: a FIFO planted under the name must not hang the start.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        char reason[128];
        // Uses the GNU strerror_r, which returns a pointer to the message (in reason or a static
        // string) that can be appended directly.
        error = std::string("cannot open: ") + strerror_r(errno, reason, sizeof(reason));
        return false;
    }
    struct stat st;
    // Any group or other permission bit fails the check: 0640 has bits in 077 and is refused,
    // while 0600 and 0400 pass.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        close(fd);
        error = "not a regular file of mode 0600";
        return false;
    }
    char text[2048];
    size_t used = 0;
    ssize_t n;
    // Reads at most 2047 bytes, leaving room for the terminator. Anything past that is ignored,
    // and a read error ends the loop as end of file does.
    while (used < sizeof(text) - 1 && (n = read(fd, text + used, sizeof(text) - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    close(fd);
    text[used] = '\0';
    PluvexSettings found;
    // Later lines win, so a second token= line replaces the first.
    for (char *save = nullptr, *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        // Cuts each line at its first carriage return, so CRLF files give the same values.
        size_t len = strcspn(line, "\r");
        line[len] = '\0';
        if (strncmp(line, "token=", 6) == 0)
            found.token = line + 6;
        else if (strncmp(line, "server=", 7) == 0)
            found.server = line + 7;
    }
    // Wipes the raw buffer that held the token. explicit_bzero, unlike memset, cannot be optimised
    // away as a dead store.
    explicit_bzero(text, sizeof(text));
    if (found.token.empty() || found.server.empty()) {
        error = "no token or no server";
        return false;
    }
    // settings is written only on success, so a failed load leaves the caller's earlier values
    // untouched.
    settings = found;
    return true;
}

// The qualified name calls this class's version directly, with no virtual dispatch.
PluvexConfig::PluvexConfig() { PluvexConfig::SetDefaultConfig(); }

PluvexConfig::PluvexConfig(const qaxd_global_config *global)
{
    PluvexConfig::SetDefaultConfig();
    ApplyGlobal(global);
}

void PluvexConfig::SetSettings(const PluvexSettings &settings)
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = settings;
}

bool PluvexConfig::SetDefaultConfig()
{
    PluvexSettings settings = CurrentSettings();
    // Tenant and company IDs are kept: the daemon does not send its global configuration
    // again after an engine restart, and ratings must go on carrying them.
    m_hostGUID.clear();
    m_server = settings.server;
    m_useProxy = false;
    m_proxyType = 0;
    m_proxyPort = 0;
    m_proxyHost.clear();
    m_proxyUser.clear();
    m_proxyPassword.clear();
    m_rsTimeout = 3;
    m_rsConnTimeout = 3;
    m_authToken = settings.token;
    m_cacheSize = 0x100000;
    m_ratingType = 10;
    m_ratingProtocol = 4;
    m_serverDescription = m_server;
    // True only with both a token and a server. The fields are assigned either way, possibly
    // empty.
    return !settings.token.empty() && !settings.server.empty();
}

void PluvexConfig::ApplyGlobal(const qaxd_global_config *global)
{
    if (!global)
        return;
    if (Present(global->host_guid))
        m_hostGUID = global->host_guid;
    if (Present(global->pluvex_server))
        m_server = global->pluvex_server;
    const qaxd_proxy_config &proxy = global->pluvex_proxy;
    // Without enable, every proxy field keeps its default from SetDefaultConfig: false, 0 and
    // empty strings.
    if (proxy.enable) {
        m_useProxy = true;
        if (Present(proxy.addr)) {
            m_proxyHost = proxy.addr;
            // Kept as the bits it came in; a port outside 0-65535 is refused when sent.
            m_proxyPort = static_cast<uint32_t>(proxy.port);
        }
        if (proxy.auth_enable) {
            if (Present(proxy.user))
                m_proxyUser = proxy.user;
            if (Present(proxy.pass))
                m_proxyPassword = proxy.pass;
        }
        // Maps an incoming type of 0, 1 or 2 to 1, 2 or 3 in the engine's numbering, and any other
        // value to 0.
        m_proxyType = proxy.type == 0 ? 1 : proxy.type == 1 ? 2 : proxy.type == 2 ? 3 : 0;
    }
    m_serverDescription = m_server;
    // For example, server S with proxy host P on port 8080 gives the description "S via proxy P
    // port 8080".
    if (m_useProxy)
        m_serverDescription += " via proxy " + m_proxyHost + " port " + std::to_string(m_proxyPort);
    if (Present(global->tenant_guid))
        m_tenantID = global->tenant_guid;
    if (Present(global->company_id))
        m_companyID = global->company_id;
}

bool PluvexConfig::UpdateConfig(const void *source)
{
    // A complete configuration is built from the defaults plus source and compared as a whole, so
    // a field absent from source reverts to its default instead of keeping its old value.
    PluvexConfig incoming(static_cast<const qaxd_global_config *>(source));
    incoming.DumpConfig();
    // Members outside operator== (timeouts, token, cache size, rating fields) never count as a
    // change, and operator= never copies them.
    if (incoming == *this) {
        m_changed = false;
    } else {
        *this = incoming;
        m_changed = true;
    }
    return true;
}

bool PluvexConfig::operator==(const PluvexConfig &o) const
{
    return m_useProxy == o.m_useProxy && m_proxyType == o.m_proxyType && m_proxyPort == o.m_proxyPort &&
           m_server == o.m_server && m_proxyHost == o.m_proxyHost && m_proxyUser == o.m_proxyUser &&
           m_proxyPassword == o.m_proxyPassword && m_serverDescription == o.m_serverDescription &&
           m_hostGUID == o.m_hostGUID && m_tenantID == o.m_tenantID && m_companyID == o.m_companyID;
}

PluvexConfig &PluvexConfig::operator=(const PluvexConfig &o)
{
    if (this == &o || *this == o)
        return *this;
    m_useProxy = o.m_useProxy;
    m_proxyType = o.m_proxyType;
    m_proxyPort = o.m_proxyPort;
    m_server = o.m_server;
    m_proxyHost = o.m_proxyHost;
    m_proxyUser = o.m_proxyUser;
    m_proxyPassword = o.m_proxyPassword;
    m_serverDescription = o.m_serverDescription;
    m_hostGUID = o.m_hostGUID;
    m_tenantID = o.m_tenantID;
    m_companyID = o.m_companyID;
    return *this;
}

void PluvexConfig::ConvertServerHostString(std::string &host, long &port)
{
    // Worked cases: "[v6]:8443" splits at "]:" into host "[v6]" (brackets kept) and port 8443,
    // giving protocol 1. "host:443" gives port 443 and protocol 4. A bare "host" keeps port 443
    // and protocol 4.
    host = m_server;
    port = 443;
    m_ratingProtocol = 4;
    bool read = false;
    size_t at = m_server.rfind("]:");
    if (at != std::string::npos) {
        host = m_server.substr(0, at + 1);
        // strtol stops at the first non-digit and gives 0 when there are no digits, so "host:"
        // yields port 0 and protocol 1.
        port = strtol(m_server.c_str() + at + 2, nullptr, 10);
        read = true;
    } else if ((at = m_server.rfind(':')) != std::string::npos) {
        host = m_server.substr(0, at);
        port = strtol(m_server.c_str() + at + 1, nullptr, 10);
        read = true;
    }
    if (read)
        m_ratingProtocol = port == 443 ? 4 : 1;
    PLUVEX_ENG_LOG(4, "serverHostRef:%s, portRef:%ld, ratingProtocol:%u", host.c_str(), port, m_ratingProtocol);
}

// Logs every option except the token and the proxy password.
void PluvexConfig::DumpConfig() const
{
    PLUVEX_ENG_LOG(4, "Dump config start");
    PLUVEX_ENG_LOG(4, "HostGUID: %s", m_hostGUID.c_str());
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_CACHE_SIZE: %d bytes", static_cast<int>(m_cacheSize));
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_RATING_TYPE: 0x%.08X", m_ratingType);
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_RATING_PROTOCOL: 0x%.08x", m_ratingProtocol);
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_RS_INFO: Server=%s", m_server.c_str());
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_RS_TIMEOUT: %d seconds", static_cast<int>(m_rsTimeout));
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_RS_CONN_TIMEOUT: %d seconds", static_cast<int>(m_rsConnTimeout));
    PLUVEX_ENG_LOG(4, "QV_CS_OPTION_PROXY_INFO: useProxy=%d, Server=%s, Port=%d, type=%d, name=%s", m_useProxy ? 1 : 0,
                   m_proxyHost.c_str(), static_cast<int>(m_proxyPort), static_cast<int>(m_proxyType),
                   m_proxyUser.c_str());
    PLUVEX_ENG_LOG(4, "Dump config end");
}
