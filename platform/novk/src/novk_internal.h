// Inner records of the engine stand-in, shared by its source files.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "automaton.h"
#include "zeapi.h"

namespace novk {

// What a built-in or loaded pattern entry stands for.
enum class SigKind : uint8_t { Signature, TestFile, Marker };

struct Signature {
    std::string name;     // full detection name
    std::string major;    // major type name ("Virus", "Test_Virus", ...)
    std::string bytes;    // what is matched
    int32_t level = 0;    // detection level
    uint16_t action1 = 3; // the pattern's own action pair
    uint16_t action2 = 2;
    bool cleanable = true;
    SigKind kind = SigKind::Signature;
};

struct PatternFile {
    std::string prefix;
    std::string name; // file name
    int minor = 0;
    long version = 0; // major*100000 + minor*100 + build
};

// Everything that pattern loads make; immutable once published, shared by instances.
struct PatternSet {
    std::vector<PatternFile> files;
    std::vector<Signature> sigs; // index = automaton pattern number
    Automaton automaton;
    std::unordered_map<std::string, uint32_t> by_name; // full name and 23-character name
};

struct KavelinList {
    uint16_t type = 0;
    std::vector<ZE_KAVELIN_ENTRY> entries; // sorted by SHA-1
    const ZE_KAVELIN_ENTRY *Find(const uint8_t sha1[20]) const;
};

// The settings of an instance. Children share them with their parent until one side
// changes a setting (copy on write), so a child costs no copy.
struct Settings {
    std::string pattern_path = ".";
    std::string hospital_path, temp_path, extract_path;
    std::map<uint32_t, long> config;
    std::vector<std::string> ext_tables[5];   // ZE_EXT_*
    std::vector<std::string> rule_exclusions; // signature names not reported
    int flags[32] = {};                       // see Flag
    int decompress_layer = 20, ole_layer = 20;
    uint32_t extract_count = 0, extract_ratio = 0, extract_size_mb = 0;
    int heuristic_level = 0, verbose_level = 0;
    uint32_t memory_decompress_size = 0;
    ZE_TUVO_HANDLE *tuvo = nullptr;
    ZEProcessFileCallBack process_file = nullptr;
    ZEPreExtractArchCallBack pre_extract = nullptr;
    ZEPostExtractArchCallBack post_extract = nullptr;
    ZEOleEmbedCallBack ole_embed = nullptr;

    long Config(uint32_t id, long fallback = 0) const
    {
        auto it = config.find(id);
        return it == config.end() ? fallback : it->second;
    }
};

enum Flag {
    kActiveScan,
    kBackupEncode,
    kCleanBackup,
    kCleanZip,
    kDecode,
    kEncryptTempFile,
    kExpandLite,
    kExtractAmg,
    kExtractArchive,
    kKeepDecompressFile,
    kLog,
    kRedAlert,
    kScanBP,
    kScanMemory,
    kSmartDecompress,
    kSoftMice,
    kProcessAllFile,
    kProcessAllFileInArc,
    kProcessAllSubDir,
    kScanMacro,
    kStripMacro,
};

struct Instance {
    uint32_t magic = kMagic;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const PatternSet> patterns;
    std::shared_ptr<const KavelinList> kavelin[3]; // by ZE_KAVELIN_* type

    static constexpr uint32_t kMagic = 0x4e4f564b; // "NOVK"
    Settings &Mutable();                           // copy on write
};

// Objects freed on a thread, kept for its next use (per-scan objects cost no allocation).
// Once the thread's list is gone (thread or process exit: an instance may still be
// ended from a static destructor), objects are simply allocated and deleted.
template <typename T>
class FreeList {
public:
    ~FreeList()
    {
        s_gone = true;
        for (T *t : m_free)
            delete t;
        m_free.clear();
    }
    T *Get()
    {
        if (s_gone || m_free.empty())
            return new T;
        T *t = m_free.back();
        m_free.pop_back();
        return t;
    }
    void Put(T *t)
    {
        if (!s_gone && m_free.size() < 64)
            m_free.push_back(t);
        else
            delete t;
    }

private:
    std::vector<T *> m_free;
    static inline thread_local bool s_gone = false;
};

Instance *ToInstance(ZEHANDLE handle);
Instance *NewInstance();
void FreeInstance(Instance *instance);

// The default settings every parentless instance starts with.
std::shared_ptr<const Settings> DefaultSettings();

// Pattern numbers of the built-in entries of every pattern set.
enum : uint32_t { kTestFileSig = 0, kMarkerSig = 1, kBuiltinSigs = 2 };
std::shared_ptr<PatternSet> BuildPatternSet(std::vector<PatternFile> files, std::vector<Signature> sigs);
// The text the test file marker starts with (assembled at run time).
const std::string &MarkerPrefix();

// Stand-in controls (standin.cpp): a forced result for a call, and the journal.
bool Forced(const char *call, int *rc);
bool ScriptVersion(uint32_t version[4]);
void Journal(const char *call, const std::string &args, int rc);
bool JournalOn();
std::string JsonStr(const char *key, const char *value);
std::string JsonNum(const char *key, long value);
// KZ_ROOT (read once) prefixed to an absolute path.
std::string Rooted(const std::string &path);

// Runs the forced-result check and journals the call; use as `NOVK_CALL("ZEFoo", args)`.
#define NOVK_FORCED(call)                                                                                              \
    do {                                                                                                               \
        int forced_rc_;                                                                                                \
        if (::novk::Forced(call, &forced_rc_)) {                                                                       \
            ::novk::Journal(call, std::string(), forced_rc_);                                                          \
            return forced_rc_;                                                                                         \
        }                                                                                                              \
    } while (0)

// Resources.
struct Resource {
    ZE_RESOURCE_HANDLE pub; // handed out; rh_private holds the back pointer
    enum Kind { kPlugin, kFile, kMemory } kind = kFile;
    ZEIOPlugIn *io = nullptr;
    int fd = -1;
    const uint8_t *data = nullptr; // kMemory
    size_t size = 0;
    size_t pos = 0;
    // A plug-in resource's first bytes, read once for the data type and handed to the
    // scan as its first read from offset 0, so no file's head is read twice. While
    // head_ok, the resource stands at offset 0 and the plug-in where the resource last
    // left it (phys); the first read past the head seeks the plug-in first.
    std::vector<uint8_t> head; // its capacity outlives the resource's reuse
    size_t head_len = 0;
    bool head_ok = false;
    int16_t head_type = 0, head_sub = -1; // the data type of the head's first bytes
    long phys = 0;                        // the plug-in's position while head_ok
    Resource *next_open = nullptr;        // the thread's open plug-in resources
};
Resource *ToResource(ZE_RESOURCE_HANDLE *handle);
ZE_RESOURCE_HANDLE *NewMemoryResource(const uint8_t *data, size_t size);
// Reads up to length bytes at the current position; 0 at the end, negative on failure.
long ReadResource(Resource *resource, uint8_t *buffer, size_t length);
int SeekResource(Resource *resource, long offset, int whence);
// The head a plug-in resource read for its data type, when it stands at offset 0 (its
// next read would give exactly these bytes): the resource then moves past them, as a
// read would have. False otherwise, and nothing changes.
bool TakeHead(Resource *resource, const uint8_t **data, size_t *size, int16_t *type, int16_t *sub);
// Forgets a resource's head, so its next read reads the plug-in.
void DropHead(Resource *resource);

// Data type of content from its first bytes.
void SniffDataType(const uint8_t *data, size_t size, int16_t *type, int16_t *sub);

} // namespace novk
