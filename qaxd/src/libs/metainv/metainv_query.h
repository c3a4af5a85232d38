// Records of a metadata query to the file metadata inventory. They are the inventory's
// own query records too: the inventory module hands them unchanged to its engine, so
// this header depends on nothing of the daemon.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Values of the version and size words of the two records.
#define METAINV_INPUT_VERSION 1u
#define METAINV_INPUT_SIZE 72u
#define METAINV_OUTPUT_VERSION 1u
#define METAINV_OUTPUT_SIZE 160u

// fileOperation: the input fields that form the cache key.
#define METAINV_KEY_PATH 0x01u
#define METAINV_KEY_SIZE 0x02u
#define METAINV_KEY_MTIME 0x04u
#define METAINV_KEY_DEVICE_ID 0x08u
#define METAINV_KEY_FILE_ID 0x10u

// invOperation.
#define METAINV_OP_STORE_IN_CACHE 0x01u // keep a computed result in the cache
#define METAINV_OP_CACHE_ONLY 0x04u     // answer from the cache only, compute nothing

// queryFlags (wanted) and resultFlags (present).
#define METAINV_RESULT_SIZE 0x001u
#define METAINV_RESULT_SHA1 0x002u
#define METAINV_RESULT_SHA256 0x004u
#define METAINV_RESULT_MD5 0x008u
#define METAINV_RESULT_SIGNERS 0x010u
#define METAINV_RESULT_PATH_SHA1 0x020u
#define METAINV_RESULT_FEEDBACK 0x040u
#define METAINV_RESULT_MTIME 0x080u
#define METAINV_RESULT_FILE_TYPE 0x100u

// Query option word: bit 0 hashes the file even above the inventory's size limit.
#define METAINV_QUERY_OPTION_IGNORE_SIZE_LIMIT 0x1u

#define METAINV_SHA1_LEN 20
#define METAINV_SHA256_LEN 32
#define METAINV_MD5_LEN 16
// One signer name slot: a NUL-terminated name in 257 bytes.
#define METAINV_SIGNER_NAME_LEN 257

struct metadata_input_s {
    uint32_t version;  // METAINV_INPUT_VERSION
    uint32_t size;     // METAINV_INPUT_SIZE
    void *callerData;  // opaque pointer of the caller (scan control: its scan record)
    const char *path;  // not owned
    uint64_t reserved; // 0
    uint64_t fileSize; // bytes
    uint64_t modificationTime;
    uint64_t deviceID;
    uint64_t fileID;
    uint32_t fileOperation; // METAINV_KEY_*
    uint32_t invOperation;  // METAINV_OP_*
    uint32_t queryFlags;    // METAINV_RESULT_* wanted
};

struct metadata_output_s {
    uint32_t version;     // METAINV_OUTPUT_VERSION
    uint32_t size;        // METAINV_OUTPUT_SIZE
    uint32_t resultFlags; // METAINV_RESULT_* present; a field is valid only with its bit
    uint64_t fileSize;
    uint64_t modificationTime;
    uint64_t reserved1;
    uint64_t reserved2;
    unsigned char sha1[METAINV_SHA1_LEN];
    unsigned char sha256[METAINV_SHA256_LEN];
    unsigned char md5[METAINV_MD5_LEN];
    unsigned char pathSha1[METAINV_SHA1_LEN];
    uint32_t signerCount;
    // signerCount slots of METAINV_SIGNER_NAME_LEN bytes, allocated with new[] by the
    // answering side and released with delete[] by the record's owner (or by the next
    // filler, which replaces it).
    char *signerNames;
    int32_t fileType;
    int32_t fileSubType;
    uint32_t feedback;
    uint32_t cacheExistence; // 1 when the answer came from the inventory cache
};

// Handed through to the inventory engine's helpers untouched.
struct ZEIOPlugIn;
typedef struct MetaUtilUserData {
    ZEIOPlugIn *ioPlugIn; // NULL: the inventory opens the path itself
    void *engineHandle;   // pointer to the caller's scan-engine handle (file types)
} MetaUtilUserData_t;

// What a caller hands to MetaInvUtil::SetQueryOption.
typedef struct MetaUtilQueryOption {
    uint32_t unused;
    uint32_t queryFlags;
    uint32_t invOperation;
    uint32_t queryOption; // METAINV_QUERY_OPTION_*
    void *callerData;
    const char *path;
    uint64_t fileSize;
    uint64_t modificationTime;
    uint64_t deviceID;
    uint64_t fileID;
} MetaUtilQueryOption_t;

// Payload of QAXD_EVENT_METAINV_QUERY: allocated (zeroed) with the event; the four
// pointers point into the querying MetaInvUtil object.
typedef struct MetaUtilQueryData {
    int32_t rc; // written by the inventory: 0 success, 3 a pointer missing, else its code
    metadata_input_s *input;
    metadata_output_s *output;
    MetaUtilUserData_t *userData;
    uint32_t *queryOption;
} MetaUtilQueryData_t;
static_assert(sizeof(MetaUtilQueryData_t) == 40, "metadata query payload is 40 bytes");
static_assert(offsetof(MetaUtilQueryData_t, input) == 8, "metadata query payload layout");
static_assert(offsetof(MetaUtilQueryData_t, queryOption) == 32, "metadata query payload layout");

// Payload of QAXD_EVENT_METAINV_QUERY_CREDENTIAL, owned by the caller: the inventory
// writes the name of every ID present in the maps. Either map may be NULL.
typedef struct MetaUtilQueryCredentialOption {
    std::map<int, std::string> *users;
    std::map<int, std::string> *groups;
} MetaUtilQueryCredentialOption_t;

// Process queries (no module of this system answers them).
typedef struct process_info_descriptor {
    int pid;
    uint64_t value1;
    uint64_t value2; // used only by METAINV_PROC_QUERY_PROCESS_BY_ID
} process_info_descriptor_t;

typedef struct MetaUtilProcessData {
    uint32_t pid;
    uint32_t ppid;
    std::string name;
    std::string path;
    uint64_t startTime;
    uint64_t endTime;
    std::string user;
    std::string group;
    uint64_t uid;
    uint64_t gid;
    uint8_t active;
    std::string commandLine;
    uint64_t extra[5];
} MetaUtilProcessData_t;

typedef enum {
    METAINV_PROC_QUERY_ACTIVE_PROCESS_META = 0,
    METAINV_PROC_QUERY_PAST = 1,
    METAINV_PROC_QUERY_PARENT = 2,
    METAINV_PROC_QUERY_PAST_TREE = 3,
    METAINV_PROC_QUERY_PARENT_TREE = 4,
    METAINV_PROC_QUERY_ACTIVE_PARENT = 5,
    METAINV_PROC_QUERY_ACTIVE_PARENT_TREE = 6,
    METAINV_PROC_QUERY_ACTIVE_PAST = 7,
    METAINV_PROC_QUERY_ACTIVE_PAST_TREE = 8,
    METAINV_PROC_QUERY_PROCESS_BY_ID = 9,
} METAINV_PROC_QUERY;

// Payload of QAXD_EVENT_METAINV_PROC_QUERY, allocated (zeroed) with the event.
typedef struct MetaUtilProcessQueryData {
    int32_t rc;
    uint32_t query; // METAINV_PROC_QUERY
    process_info_descriptor_t *descriptor;
    std::vector<MetaUtilProcessData_t> *processes; // filled by the inventory
} MetaUtilProcessQueryData_t;
