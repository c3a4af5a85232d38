// Helpers of the inventory module's tests: digests by the system's own tools, records
// for a query, and a plug-in over memory whose reads can fail or stall.
#pragma once
#include "metainv_query.h"
#include "ze_ioplugin.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Upper-case hex of a digest.
inline std::string Hex(const unsigned char *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The first word a command prints, in upper case ("sha1sum FILE").
inline std::string ToolDigest(const std::string &tool, const std::string &path)
{
    std::string cmd = tool + " '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return "";
    char line[256] = {0};
    std::string word;
    if (fgets(line, sizeof(line), pipe))
        word = std::string(line, strcspn(line, " "));
    pclose(pipe);
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return word;
}

struct QueryRecords {
    explicit QueryRecords(const std::string &p, uint32_t flags) : path(p)
    {
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        in.path = path.c_str();
        in.queryFlags = flags;
        in.fileOperation = METAINV_KEY_PATH | METAINV_KEY_SIZE | METAINV_KEY_MTIME;
        in.invOperation = METAINV_OP_STORE_IN_CACHE;
        user.ioPlugIn = nullptr;
        user.engineHandle = nullptr;
    }
    std::string path;
    metadata_input_s in;
    metadata_output_s out;
    MetaUtilUserData_t user;
};

// A plug-in over a byte string: reads fail from the failAt-th call on (0: never) and
// each read may sleep; the position is visible.
struct MemoryPlugin {
    ZEIOPlugIn plugin;
    std::string data;
    size_t pos = 0;
    std::atomic<int> reads {0};
    int failAt = 0;
    int sleepMs = 0;

    explicit MemoryPlugin(std::string content) : data(std::move(content))
    {
        memset(&plugin, 0, sizeof(plugin));
        plugin.size = ZE_IOPLUGIN_SIZE_WORD;
        plugin.context = this;
        plugin.cf_GetSize = [](void *c, int *size) {
            *size = static_cast<int>(static_cast<MemoryPlugin *>(c)->data.size());
            return 0;
        };
        plugin.cf_Seek = [](void *c, int offset, int *position, int whence) {
            MemoryPlugin *m = static_cast<MemoryPlugin *>(c);
            long base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<long>(m->pos)
                                             : static_cast<long>(m->data.size());
            if (base + offset < 0)
                return -1;
            m->pos = static_cast<size_t>(base + offset);
            if (position)
                *position = static_cast<int>(m->pos);
            return 0;
        };
        plugin.cf_Read = [](void *c, void *buffer, unsigned int length, unsigned int *count) {
            MemoryPlugin *m = static_cast<MemoryPlugin *>(c);
            m->reads++;
            if (m->sleepMs)
                usleep(static_cast<useconds_t>(m->sleepMs) * 1000);
            if (m->failAt && m->reads >= m->failAt)
                return -1;
            size_t n = m->pos < m->data.size() ? std::min<size_t>(length, m->data.size() - m->pos) : 0;
            memcpy(buffer, m->data.data() + m->pos, n);
            m->pos += n;
            *count = static_cast<unsigned int>(n);
            return 0;
        };
    }
};

// Polls until cond holds; false after a generous deadline.
template <class F>
bool Eventually(F cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
