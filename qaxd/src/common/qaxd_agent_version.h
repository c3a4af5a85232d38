// The version of the agent this daemon belongs to: text and four numbers, kept together.
#pragma once
#include "qaxd_lock.h"
#include <cstdint>
#include <string>

class AgentVersion {
public:
    static AgentVersion *GetInstance();
    virtual ~AgentVersion();

    // Parses "%d.%d.%d.%d"; true when all four numbers were read.
    static bool TearDownVersionString(const char *text, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d);
    bool SetAgentVersion(const char *text);
    bool ReadAgentVersionFromFile();
    bool GetAgentVersionIntegers(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d);
    bool GetAgentFullVersionString(std::string &text);
    void DumpAgentVersion();

private:
    AgentVersion();
    bool Store(const char *text);

    std::string m_text;
    uint32_t m_major, m_minor, m_third, m_fourth;
    LockMutex m_lock;
};
