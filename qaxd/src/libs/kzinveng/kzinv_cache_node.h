// The cache key both caches file results under, and the nodes of the two caches.
// Keys and nodes take no locks: their cache holds its lock while it touches them.
#pragma once
#include "metainv_query.h"
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>

// The key fields of a query, pointing into its input record: lookups build this
// instead of a key, so they copy no path.
struct LRUCacheKeyView {
    uint32_t flags;
    const char *path;
    size_t pathLength;
    uint64_t size;
    uint64_t mtime;
    uint64_t deviceID;
    uint64_t fileID;

    explicit LRUCacheKeyView(const metadata_input_s &in)
        : flags(in.fileOperation), path(in.path ? in.path : ""), pathLength(in.path ? strlen(in.path) : 0),
          size(in.fileSize), mtime(in.modificationTime), deviceID(in.deviceID), fileID(in.fileID)
    {}
    LRUCacheKeyView(uint32_t flags, const std::string &path, uint64_t size, uint64_t mtime, uint64_t deviceID,
                    uint64_t fileID)
        : flags(flags), path(path.data()), pathLength(path.size()), size(size), mtime(mtime), deviceID(deviceID),
          fileID(fileID)
    {}
};

// Strict weak order over keys. Keys of different masks order by their masks, so they
// never meet; keys of one mask compare the fields that mask selects.
bool kzinv_key_less(const LRUCacheKeyView &a, const LRUCacheKeyView &b);

// Hash and equality that agree with the order: keys it calls equivalent (one mask, equal
// selected fields) hash alike and compare equal. They index the map for lookups.
struct LRUCacheKeyViewHash {
    static size_t Mix(size_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
    size_t operator()(const LRUCacheKeyView &k) const
    {
        size_t h = k.flags;
        if (k.flags & METAINV_KEY_PATH)
            h = Mix(h, std::hash<std::string_view>()(std::string_view(k.path, k.pathLength)));
        if (k.flags & METAINV_KEY_SIZE)
            h = Mix(h, k.size);
        if (k.flags & METAINV_KEY_MTIME)
            h = Mix(h, k.mtime);
        if (k.flags & METAINV_KEY_DEVICE_ID)
            h = Mix(h, k.deviceID);
        if (k.flags & METAINV_KEY_FILE_ID)
            h = Mix(h, k.fileID);
        return h;
    }
};
struct LRUCacheKeyViewEqual {
    bool operator()(const LRUCacheKeyView &a, const LRUCacheKeyView &b) const
    {
        const uint32_t f = a.flags;
        return f == b.flags &&
               (!(f & METAINV_KEY_PATH) ||
                (a.pathLength == b.pathLength && memcmp(a.path, b.path, a.pathLength) == 0)) &&
               (!(f & METAINV_KEY_SIZE) || a.size == b.size) && (!(f & METAINV_KEY_MTIME) || a.mtime == b.mtime) &&
               (!(f & METAINV_KEY_DEVICE_ID) || a.deviceID == b.deviceID) &&
               (!(f & METAINV_KEY_FILE_ID) || a.fileID == b.fileID);
    }
};

class LRUCacheKey {
public:
    LRUCacheKey() : flags(0), size(0), mtime(0), deviceID(0), fileID(0) {}
    explicit LRUCacheKey(const metadata_input_s &in)
        : flags(in.fileOperation), path(in.path ? in.path : ""), size(in.fileSize), mtime(in.modificationTime),
          deviceID(in.deviceID), fileID(in.fileID)
    {}
    virtual ~LRUCacheKey() = default;
    LRUCacheKey(const LRUCacheKey &) = default;
    LRUCacheKey &operator=(const LRUCacheKey &) = default;

    LRUCacheKeyView View() const { return LRUCacheKeyView(flags, path, size, mtime, deviceID, fileID); }
    bool operator<(const LRUCacheKey &other) const { return kzinv_key_less(View(), other.View()); }
    // Every field but the mask.
    bool operator==(const LRUCacheKey &other) const
    {
        return path == other.path && size == other.size && mtime == other.mtime && deviceID == other.deviceID &&
               fileID == other.fileID;
    }
    void Dump() const;

    uint32_t flags;
    std::string path;
    uint64_t size;
    uint64_t mtime;
    uint64_t deviceID;
    uint64_t fileID;
};

inline bool operator<(const LRUCacheKey &a, const LRUCacheKeyView &b) { return kzinv_key_less(a.View(), b); }
inline bool operator<(const LRUCacheKeyView &a, const LRUCacheKey &b) { return kzinv_key_less(a, b.View()); }

// A node of the hash cache: the results stored for one key.
class LRUCacheNode {
public:
    typedef std::list<LRUCacheNode *> NodeList;
    typedef std::map<LRUCacheKey, NodeList::iterator, std::less<>> KeyMap;

    LRUCacheNode();
    LRUCacheNode(const metadata_input_s &in, const metadata_output_s &out);
    virtual ~LRUCacheNode();
    LRUCacheNode(const LRUCacheNode &) = delete;
    LRUCacheNode &operator=(const LRUCacheNode &) = delete;

    void SetDataToCacheNode(const metadata_input_s &in, const metadata_output_s &out);
    // 0, or KZINV_STATUS_NO_MEMORY when the signer array could not be allocated.
    int GetDataFromCacheNode(metadata_output_s &out) const;
    void Dump() const;

    uint32_t queryFlags;
    uint32_t fileOperation;
    uint32_t invOperation;
    uint64_t recordTime;
    KeyMap::iterator mapPosition;
    std::string path;
    uint64_t size;
    uint64_t mtime;
    uint32_t signerCount;
    char *signerNames; // signerCount slots of METAINV_SIGNER_NAME_LEN bytes, owned
    unsigned char md5[METAINV_MD5_LEN];
    unsigned char sha1[METAINV_SHA1_LEN];
    unsigned char sha256[METAINV_SHA256_LEN];
    unsigned char pathSha1[METAINV_SHA1_LEN];
    uint64_t deviceID;
    uint64_t fileID;
    uint8_t feedback;
};

// A node of the file type cache.
struct FileTypeCacheNode {
    typedef std::list<FileTypeCacheNode *> NodeList;
    typedef std::map<LRUCacheKey, NodeList::iterator, std::less<>> KeyMap;

    FileTypeCacheNode(const metadata_input_s &in, const metadata_output_s &out);
    void SetDataToCacheNode(const metadata_input_s &in, const metadata_output_s &out);
    int GetDataFromCacheNode(metadata_output_s &out) const;
    void Dump() const;

    KeyMap::iterator mapPosition;
    uint32_t queryFlag;
    std::string path;
    int64_t major;
    int64_t minor;
    uint64_t mtime;
};
