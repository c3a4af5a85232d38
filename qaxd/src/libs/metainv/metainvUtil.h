// Client of the file metadata inventory: one synchronous event per question, answered
// into records this object owns. One object serves one query on one thread:
// construct; SetQueryOption and SetPrivateUserData; QueryMeta; getters; destroy.
#pragma once
#include "metainv_query.h"
#include <list>
#include <string>
#include <vector>

// Results of the operations.
enum {
    METAINV_UTIL_OK = 0,
    METAINV_UTIL_NOT_PRESENT = 1,  // result flag clear, or no process record came back
    METAINV_UTIL_BAD_BUFFER = 2,   // caller's buffer missing or too small
    METAINV_UTIL_NO_EVENT = 3,     // no event record could be allocated
    METAINV_UTIL_QUERY_FAILED = 4, // send failure or non-zero answer code
    METAINV_UTIL_CACHE_EXISTS = 5, // GetCacheExistence: answered from the cache
};

class MetaInvUtil {
public:
    MetaInvUtil();
    virtual ~MetaInvUtil();
    MetaInvUtil(const MetaInvUtil &) = delete;
    MetaInvUtil &operator=(const MetaInvUtil &) = delete;

    // Copies the description into the query input (key: path, size, mtime) and
    // returns the query option word.
    uint32_t SetQueryOption(MetaUtilQueryOption_t &option);
    void SetPrivateUserData(MetaUtilUserData_t &data);

    // Queries. An unanswered query (no inventory module running) returns 0 with no
    // result flag set, so every getter then returns METAINV_UTIL_NOT_PRESENT.
    int QueryMeta();
    int QueryCredential(MetaUtilQueryCredentialOption_t &option);
    int IsProcessInfoTableEnable(bool &enabled);
    int GetProcessTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &processes,
                       METAINV_PROC_QUERY query);
    int GetProcessMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &process, METAINV_PROC_QUERY query);

    int GetPastTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &processes);
    int GetParentTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &processes);
    int GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> &processes);
    int GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> &processes);
    int GetActiveProcessMeta(int pid, MetaUtilProcessData_t &process);
    int GetPastMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &process);
    int GetParentMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &process);
    int GetActiveProcessParent(int pid, MetaUtilProcessData_t &process);
    int GetActiveProcessPast(int pid, MetaUtilProcessData_t &process);
    int GetProcess(int pid, uint64_t value1, uint64_t value2, MetaUtilProcessData_t &process);

    // Getters, after QueryMeta.
    int GetFileSize(uint64_t &size);
    int GetFileType(int &type, int &subtype);
    int GetFileSHA1(unsigned char *buf, int len);
    int GetFileSHA256(unsigned char *buf, int len);
    int GetFilePathSHA1(unsigned char *buf, int len);
    // MD5 is not available in FIPS mode: the buffer is cleared and the result is
    // METAINV_UTIL_NOT_PRESENT whatever the inventory answered.
    int GetFileMD5(unsigned char *buf, int len);
    // Upper-case hex ("%02X" per byte), NUL-terminated: the buffer holds 2n + 1.
    int GetFileSHA1String(char *buf, int len);
    int GetFileSHA256String(char *buf, int len);
    int GetFilePathSHA1String(char *buf, int len);
    // In FIPS mode an empty text and METAINV_UTIL_NOT_PRESENT.
    int GetFileMD5String(char *buf, int len);
    int GetFileSignerList(std::list<std::string> &signers);
    // METAINV_UTIL_CACHE_EXISTS when the answer came from the inventory cache, else
    // METAINV_UTIL_NOT_PRESENT.
    int GetCacheExistence();

    // Scan control's hash bits (1 MD5, 2 SHA-1, 4 SHA-256) as query flags.
    static uint32_t AMHashFlagToMetaInvHashFlag(uint32_t flags);

    // The records, for the inventory side and tests.
    const metadata_input_s &GetInput() const { return m_input; }
    const metadata_output_s &GetOutput() const { return m_output; }

private:
    int GetDigest(uint32_t flag, const unsigned char *digest, int digest_len, unsigned char *buf, int len);
    int GetDigestString(uint32_t flag, const unsigned char *digest, int digest_len, char *buf, int len);

    metadata_input_s m_input;
    metadata_output_s m_output;
    MetaUtilUserData_t m_userData;
    uint32_t m_queryOption;
};
