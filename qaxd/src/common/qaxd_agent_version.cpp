#include "qaxd_agent_version.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <cstdio>
#include <unistd.h>

AgentVersion *AgentVersion::GetInstance()
{
    // The function-local static is built once, on the first call, and lives until the process
    // exits.
    static AgentVersion instance;
    return &instance;
}

AgentVersion::AgentVersion() : m_text("0.0.0.0"), m_major(0), m_minor(0), m_third(0), m_fourth(0) {}
AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char *text, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d)
{
    if (!text) {
        QAXD_LOG_ERR("Invalid agent version string format: empty string");
        return false;
    }
    int n[4] = {0, 0, 0, 0};
    if (sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) != 4) {
        QAXD_LOG_ERR("Inavlid agent version string format: %s", text);
        // The outputs are zeroed only here; the null-text branch above leaves them untouched.
        a = b = c = d = 0;
        return false;
    }
    a = static_cast<uint32_t>(n[0]);
    b = static_cast<uint32_t>(n[1]);
    c = static_cast<uint32_t>(n[2]);
    d = static_cast<uint32_t>(n[3]);
    return true;
}

bool AgentVersion::Store(const char *text)
{
    uint32_t a, b, c, d;
    if (!TearDownVersionString(text, a, b, c, d))
        return false;
    // The lock is taken only after parsing succeeds, so a malformed string never changes the
    // stored text or numbers.
    ScopeLock lock(&m_lock);
    m_text = text;
    m_major = a;
    m_minor = b;
    m_third = c;
    m_fourth = d;
    return true;
}

bool AgentVersion::SetAgentVersion(const char *text) { return Store(text); }

bool AgentVersion::ReadAgentVersionFromFile()
{
    std::string path = QAXDPrefix::GetInstance()->GetAgentVersionFilePath();
    int fd = qaxd_open_regular(path.c_str());
    // Once fdopen succeeds, fclose also closes fd; if it fails, no FILE owns fd and it must be
    // closed by hand.
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    char word[256] = "";
    // %255s skips leading whitespace and stops at the next one, and its width leaves room for the
    // terminator in the 256-byte buffer.
    int got = fscanf(f, "%255s", word);
    (void)fclose(f);
    // An empty file or a read error returns false and keeps the version already stored.
    if (got != 1 || word[0] == '\0')
        return false;
    return Store(word);
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d)
{
    ScopeLock lock(&m_lock);
    a = m_major;
    b = m_minor;
    c = m_third;
    d = m_fourth;
    return true;
}

bool AgentVersion::GetAgentFullVersionString(std::string &text)
{
    ScopeLock lock(&m_lock);
    text = m_text;
    return true;
}

void AgentVersion::DumpAgentVersion()
{
    std::string text;
    GetAgentFullVersionString(text);
    QAXD_LOG_NOTICE("Agent Version is %s", text.c_str());
}
