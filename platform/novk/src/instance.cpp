// Engine instances and their settings: configuration identifiers, flags, extension
// tables, layers, extraction limits, paths and callbacks.
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "novk_internal.h"

namespace novk {

// Creates, copies and ends engine instances and carries out the per-instance setting calls of the
// C interface. A handle is an Instance pointer that ToInstance accepts only while its magic word
// is set. Instances come from a per-thread free list and start either from the shared default
// settings or from their parent's settings, patterns and kavelin lists. Every setter writes
// through Mutable, which swaps in a private copy of the Settings first, so parent and children
// never see each other's later changes. Most calls first let NOVK_FORCED return a forced result,
// and most setters journal their arguments and result code.
bool ScriptVersion(uint32_t version[4]);

namespace {

// A scan's child instance costs no allocation once its thread has scanned before.
thread_local FreeList<Instance> t_pool;

} // namespace

// Every entry point checks its handle here. FreeInstance zeroes the magic word before pooling the
// object, so a handle already given to ZEQuit reads as null while its object sits in the pool. A
// later NewInstance may hand out the same address again with the word restored.
Instance *ToInstance(ZEHANDLE handle)
{
    auto *in = static_cast<Instance *>(handle);
    return in && in->magic == Instance::kMagic ? in : nullptr;
}

Instance *NewInstance()
{
    // A pooled object comes back with settings, patterns and kavelin already reset by
    // FreeInstance, so the caller must set settings before anything dereferences it, as ZEInit
    // does.
    Instance *in = t_pool.Get();
    // Needed because FreeInstance zeroed the word, and a newly built object already holds kMagic
    // from its member initializer.
    in->magic = Instance::kMagic;
    return in;
}

void FreeInstance(Instance *in)
{
    // Zeroing the word first makes ToInstance refuse the handle. The resets drop this instance's
    // hold on data it may share with a parent or children, so a pooled object keeps nothing alive.
    in->magic = 0;
    in->settings.reset();
    in->patterns.reset();
    for (auto &k : in->kavelin)
        k.reset();
    // The per-thread list keeps at most 64 objects and deletes the rest, or deletes outright once
    // the thread's list has been destroyed.
    t_pool.Put(in);
}

// Copies even when this instance is the only owner, so each setter pays for one Settings copy,
// including its map and vectors. For example, parent P and child C both point at S; P sets a flag
// and now holds S', while C keeps S. Precondition: settings is not null.
Settings &Instance::Mutable()
{
    // Always a fresh copy: children made earlier keep what they were given.
    auto copy = std::make_shared<Settings>(*settings);
    // Replacing the pointer releases this instance's reference to the old Settings, which lives on
    // only while other instances still share it.
    settings = copy;
    return *copy;
}

std::shared_ptr<const Settings> DefaultSettings()
{
    // Built once on first use, because C++ initializes function-local statics exactly once, even
    // across threads. Every parentless instance shares this object, and it is never written
    // because Mutable always copies before a change.
    static const std::shared_ptr<const Settings> defaults = [] {
        auto s = std::make_shared<Settings>();
        // Only these five flags start at 1. Every other flag is 0, and every other field keeps the
        // Settings member default, e.g. both layer limits at 20 and pattern_path ".".
        s->flags[kExtractArchive] = 1;
        s->flags[kProcessAllFile] = 1;
        s->flags[kProcessAllFileInArc] = 1;
        s->flags[kProcessAllSubDir] = 1;
        s->flags[kScanMacro] = 1;
        return s;
    }();
    return defaults;
}

} // namespace novk

using namespace novk;

namespace {

// Any non-zero value is stored as 1, so the matching getter reads back only 0 or 1, while the
// journal records the value exactly as passed. A bad handle is refused with ZE_ERR_PARAM and still
// journaled.
int SetFlag(const char *call, ZEHANDLE handle, Flag flag, int value)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    if (in)
        in->Mutable().flags[flag] = value ? 1 : 0;
    Journal(call, JsonNum("value", value), rc);
    return rc;
}

// On a valid handle the result is the stored flag itself, not a status code.
int GetFlag(ZEHANDLE handle, Flag flag)
{
    Instance *in = ToInstance(handle);
    return in ? in->settings->flags[flag] : ZE_ERR_PARAM;
}

// The member pointer picks which string is written. A null path is refused, but an empty string is
// accepted and stored. Settings is copied only after validation passes.
int SetPath(const char *call, ZEHANDLE handle, std::string Settings::*field, const char *path)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    int rc = in && path ? 0 : ZE_ERR_PARAM;
    if (rc == 0)
        in->Mutable().*field = path;
    Journal(call, JsonStr("path", path), rc);
    return rc;
}

// The value passes through long, and the apply lambda narrows it to the field's type. No range
// check is made, so any level is accepted.
int SetInt(const char *call, ZEHANDLE handle, long value, void (*apply)(Settings &, long))
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    if (in)
        apply(in->Mutable(), value);
    Journal(call, JsonNum("value", value), rc);
    return rc;
}

// The table index is not checked here; only the three wrapper calls below reach it, each with a
// constant.
int ClearTable(const char *call, ZEHANDLE handle, int table)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    if (in)
        in->Mutable().ext_tables[table].clear();
    Journal(call, std::string(), rc);
    return rc;
}

int AddExt(const char *call, ZEHANDLE handle, int table, const char *ext)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    // Only one leading dot is removed: ".ZIP" is stored as "ZIP" and "..zip" as ".zip". The checks
    // below then run on the stripped text.
    if (ext && *ext == '.')
        ext++;
    // After stripping, the name must be non-empty and at most 63 characters long, so "." alone is
    // refused.
    int rc = in && ext && *ext && strlen(ext) < 64 ? 0 : ZE_ERR_PARAM;
    if (rc == 0) {
        auto &names = in->Mutable().ext_tables[table];
        // Names match without regard to case. Adding "zip" after "ZIP" leaves the table unchanged
        // and still returns 0, and the first spelling and the order of addition are kept.
        bool known =
            std::any_of(names.begin(), names.end(), [&](const std::string &n) { return !strcasecmp(n.c_str(), ext); });
        if (!known)
            names.push_back(ext);
    }
    Journal(call, JsonStr("ext", ext), rc);
    return rc;
}

int SetLayer(const char *call, ZEHANDLE handle, int layers, int Settings::*field)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    // Accepts 1 through ZE_MAX_LAYER inclusive. Anything outside that range, such as 0, leaves the
    // stored layer count untouched.
    int rc = !in ? ZE_ERR_PARAM : layers < 1 || layers > ZE_MAX_LAYER ? ZE_ERR_PARAM : 0;
    if (rc == 0)
        in->Mutable().*field = layers;
    Journal(call, JsonNum("value", layers), rc);
    return rc;
}

int SetLimit(const char *call, ZEHANDLE handle, uint32_t value, uint32_t Settings::*field, uint32_t *out)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    if (in) {
        // The old value is read before the write, so out gets the previous limit. Zero and every
        // other uint32_t value are accepted.
        if (out)
            *out = in->settings.get()->*field;
        in->Mutable().*field = value;
    }
    Journal(call, JsonNum("value", value), rc);
    return rc;
}

int GetLimit(ZEHANDLE handle, uint32_t Settings::*field)
{
    Instance *in = ToInstance(handle);
    // Values above INT32_MAX are clamped, so 0xFFFFFFFF reads back as 2147483647 and never turns
    // into a negative int.
    return in ? static_cast<int>(std::min<uint32_t>(in->settings.get()->*field, INT32_MAX)) : ZE_ERR_PARAM;
}

// A null callback is accepted and clears the stored one. Unlike the other setters, this one never
// journals.
template <typename F>
int SetCallback(const char *call, ZEHANDLE handle, F Settings::*field, F callback)
{
    NOVK_FORCED(call);
    Instance *in = ToInstance(handle);
    if (!in)
        return ZE_ERR_PARAM;
    in->Mutable().*field = callback;
    return 0;
}

} // namespace

extern "C" {

int ZEInit(int reserved, const char *caller, ZEHANDLE parent, ZEHANDLE *handle)
{
    (void)reserved;
    NOVK_FORCED("ZEInit");
    Instance *from = parent ? ToInstance(parent) : nullptr;
    // caller and handle are required. parent is optional, but a non-null parent must be a live
    // instance. On any failure *handle is left unwritten.
    int rc = !caller || !handle || (parent && !from) ? ZE_ERR_PARAM : 0;
    if (rc == 0) {
        Instance *in = NewInstance();
        if (from) {
            // The child shares its parent's pointers, so nothing is copied until either side
            // changes a setting.
            in->settings = from->settings;
            in->patterns = from->patterns;
            // Three entries, the size of the kavelin array.
            for (int t = 0; t < 3; t++)
                in->kavelin[t] = from->kavelin[t];
        } else {
            in->settings = DefaultSettings();
        }
        *handle = in;
    }
    // The journal strings are built only while journaling is on.
    if (JournalOn())
        Journal("ZEInit", JsonStr("caller", caller) + JsonNum("child", parent != nullptr), rc);
    return rc;
}

// An invalid handle returns without journaling. Ending a parent leaves its children working, since
// each holds its own references.
int ZEQuit(ZEHANDLE handle)
{
    NOVK_FORCED("ZEQuit");
    Instance *in = ToInstance(handle);
    if (!in)
        return ZE_ERR_PARAM;
    FreeInstance(in);
    if (JournalOn())
        Journal("ZEQuit", std::string(), 0);
    return 0;
}

int ZEGetVersion(uint32_t *major, uint32_t *minor, uint32_t *revision, uint32_t *build)
{
    NOVK_FORCED("ZEGetVersion");
    // All four outputs are required; if any is null, none of them is written.
    if (!major || !minor || !revision || !build)
        return ZE_ERR_PARAM;
    uint32_t v[4];
    ScriptVersion(v);
    *major = v[0];
    *minor = v[1];
    *revision = v[2];
    *build = v[3];
    return 0;
}

int ZESetConfig(ZEHANDLE handle, uint32_t id, long value, uint32_t *out)
{
    NOVK_FORCED("ZESetConfig");
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    // out gets the previous value, which is 0 for an id never set, cast to uint32_t, so a stored
    // -1 arrives as 0xFFFFFFFF. Any id is accepted and stored.
    if (in) {
        if (out)
            *out = static_cast<uint32_t>(in->settings->Config(id));
        in->Mutable().config[id] = value;
    }
    Journal("ZESetConfig", JsonNum("id", id) + JsonNum("value", value), rc);
    return rc;
}

// An id never set reads as 0. This call neither checks a forced result nor journals.
int ZEGetConfig(ZEHANDLE handle, uint32_t id, long *value)
{
    Instance *in = ToInstance(handle);
    if (!in || !value)
        return ZE_ERR_PARAM;
    *value = in->settings->Config(id);
    return 0;
}

int ZESetConfigEx(ZEHANDLE handle, uint32_t id, void *value, void *out)
{
    (void)out;
    NOVK_FORCED("ZESetConfigEx");
    Instance *in = ToInstance(handle);
    int rc = in ? 0 : ZE_ERR_PARAM;
    std::string args = JsonNum("id", id);
    // Only two ids are accepted here; out is ignored.
    if (rc == 0 && id == ZECFG_TUVO_HANDLE) {
        auto *tuvo = static_cast<ZE_TUVO_HANDLE *>(value);
        // A null value is accepted and clears the stored handle. A non-null one must carry exactly
        // ZE_TUVO_HANDLE_SIZE and a query function. Only the pointer is kept, so the caller's
        // structure must stay valid for as long as the settings hold it.
        if (tuvo && (tuvo->size != ZE_TUVO_HANDLE_SIZE || !tuvo->query))
            rc = ZE_ERR_PARAM;
        else
            in->Mutable().tuvo = tuvo;
        args += JsonNum("handle", tuvo != nullptr);
    } else if (rc == 0 && id == ZECFG_NOVK_RULE_EXCLUSION) {
        const char *rule = static_cast<const char *>(value);
        args += JsonStr("rule", rule);
        if (!rule || !*rule) {
            rc = ZE_ERR_PARAM;
        } else {
            // Rules are appended with no duplicate check, so adding the same rule twice keeps two
            // entries.
            in->Mutable().rule_exclusions.push_back(rule);
        }
    } else if (rc == 0) {
        rc = ZE_ERR_PARAM;
    }
    Journal("ZESetConfigEx", args, rc);
    return rc;
}

int ZEGetConfigEx(ZEHANDLE handle, uint32_t id, void *value)
{
    NOVK_FORCED("ZEGetConfigEx");
    Instance *in = ToInstance(handle);
    int rc = in && value ? 0 : ZE_ERR_PARAM;
    if (rc == 0 && id == ZECFG_ZEAPIX_DETAILS) {
        auto *details = static_cast<ZE_ZEAPIX_DETAILS *>(value);
        // The caller's size field must be at least the size of this structure. flags becomes 1
        // when the ZECFG_ZEAPIX_SCAN_FLAG config is non-zero and 0 otherwise.
        if (details->size < sizeof *details)
            rc = ZE_ERR_PARAM;
        else
            details->flags = in->settings->Config(ZECFG_ZEAPIX_SCAN_FLAG) ? 1u : 0u;
    } else if (rc == 0 && id == ZECFG_TUVO_HANDLE) {
        *static_cast<ZE_TUVO_HANDLE **>(value) = in->settings->tuvo;
    } else if (rc == 0) {
        // For ZECFG_TUVO_HANDLE, value points at a pointer that receives the stored handle, which
        // may be null. Any other id is refused.
        rc = ZE_ERR_PARAM;
    }
    Journal("ZEGetConfigEx", JsonNum("id", id), rc);
    return rc;
}

// Each use defines one setter and one getter. The journal name is joined at compile time, so
// NOVK_FLAG(Log, kLog) journals as "ZESetLogFlag".
#define NOVK_FLAG(Name, flag)                                                                                          \
    int ZESet##Name##Flag(ZEHANDLE handle, int value) { return SetFlag("ZESet" #Name "Flag", handle, flag, value); }   \
    int ZEGet##Name##Flag(ZEHANDLE handle) { return GetFlag(handle, flag); }
NOVK_FLAG(ActiveScan, kActiveScan)
NOVK_FLAG(BackupEncode, kBackupEncode)
NOVK_FLAG(CleanBackup, kCleanBackup)
NOVK_FLAG(CleanZip, kCleanZip)
NOVK_FLAG(Decode, kDecode)
NOVK_FLAG(EncryptTempFile, kEncryptTempFile)
NOVK_FLAG(ExpandLite, kExpandLite)
NOVK_FLAG(ExtractAmg, kExtractAmg)
NOVK_FLAG(ExtractArchive, kExtractArchive)
NOVK_FLAG(KeepDecompressFile, kKeepDecompressFile)
NOVK_FLAG(Log, kLog)
NOVK_FLAG(RedAlert, kRedAlert)
NOVK_FLAG(ScanBP, kScanBP)
NOVK_FLAG(ScanMemory, kScanMemory)
NOVK_FLAG(SmartDecompress, kSmartDecompress)
NOVK_FLAG(SoftMice, kSoftMice)
NOVK_FLAG(ProcessAllFile, kProcessAllFile)
NOVK_FLAG(ProcessAllFileInArc, kProcessAllFileInArc)
NOVK_FLAG(ProcessAllSubDir, kProcessAllSubDir)
NOVK_FLAG(ScanMacro, kScanMacro)
NOVK_FLAG(StripMacro, kStripMacro)
#undef NOVK_FLAG

int ZEClearProcessExcludeExtNameTable(ZEHANDLE handle)
{
    // These six calls reach only three tables, while ZEGetExtNameCount and ZEGetExtName read any
    // table from ZE_EXT_PROCESS_EXCLUDE to ZE_EXT_SPYWARE_EXCLUDE.
    return ClearTable("ZEClearProcessExcludeExtNameTable", handle, ZE_EXT_PROCESS_EXCLUDE);
}
int ZEClearArchProcessExtNameTable(ZEHANDLE handle)
{
    return ClearTable("ZEClearArchProcessExtNameTable", handle, ZE_EXT_ARCH_PROCESS);
}
int ZEClearArchProcessExcludeExtNameTable(ZEHANDLE handle)
{
    return ClearTable("ZEClearArchProcessExcludeExtNameTable", handle, ZE_EXT_ARCH_PROCESS_EXCLUDE);
}
int ZEAddProcessExcludeExtName(ZEHANDLE handle, const char *ext)
{
    return AddExt("ZEAddProcessExcludeExtName", handle, ZE_EXT_PROCESS_EXCLUDE, ext);
}
int ZEAddArchProcessExtName(ZEHANDLE handle, const char *ext)
{
    return AddExt("ZEAddArchProcessExtName", handle, ZE_EXT_ARCH_PROCESS, ext);
}
int ZEAddArchProcessExcludeExtName(ZEHANDLE handle, const char *ext)
{
    return AddExt("ZEAddArchProcessExcludeExtName", handle, ZE_EXT_ARCH_PROCESS_EXCLUDE, ext);
}

int ZEGetExtNameCount(ZEHANDLE handle, int table)
{
    Instance *in = ToInstance(handle);
    // This range check alone keeps table a valid index into ext_tables, for this call and for
    // ZEGetExtName.
    if (!in || table < ZE_EXT_PROCESS_EXCLUDE || table > ZE_EXT_SPYWARE_EXCLUDE)
        return ZE_ERR_PARAM;
    return static_cast<int>(in->settings->ext_tables[table].size());
}

int ZEGetExtName(ZEHANDLE handle, int table, int index, char *name, uint32_t size)
{
    // Checking the handle and table is left to ZEGetExtNameCount.
    int count = ZEGetExtNameCount(handle, table);
    if (count < 0 || !name || size == 0)
        return ZE_ERR_PARAM;
    // An out-of-range index gives ZE_ERR_NOT_FOUND, not ZE_ERR_PARAM.
    if (index < 0 || index >= count)
        return ZE_ERR_NOT_FOUND;
    (void)snprintf(name, size, "%s", ToInstance(handle)->settings->ext_tables[table][index].c_str());
    return 0;
}

int ZESetDecompressLayer(ZEHANDLE handle, int layers)
{
    // Both layer setters share the range check in SetLayer.
    return SetLayer("ZESetDecompressLayer", handle, layers, &Settings::decompress_layer);
}
int ZESetOleEmbedScanLayer(ZEHANDLE handle, int layers)
{
    return SetLayer("ZESetOleEmbedScanLayer", handle, layers, &Settings::ole_layer);
}
int ZEGetDecompressLayer(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    return in ? in->settings->decompress_layer : ZE_ERR_PARAM;
}
int ZEGetOleEmbedScanLayer(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    return in ? in->settings->ole_layer : ZE_ERR_PARAM;
}
// Messages and RTF documents are not taken apart by this engine: one layer each.
int ZEGetMsgScanLayer(ZEHANDLE handle) { return ToInstance(handle) ? 1 : ZE_ERR_PARAM; }
int ZEGetRtfScanLayer(ZEHANDLE handle) { return ToInstance(handle) ? 1 : ZE_ERR_PARAM; }

int ZESetExtractFileCountLimit(ZEHANDLE handle, uint32_t count, uint32_t *out)
{
    // The count and ratio limits report their previous value through out; the size limit has no
    // out parameter.
    return SetLimit("ZESetExtractFileCountLimit", handle, count, &Settings::extract_count, out);
}
int ZESetExtractFileRatioLimit(ZEHANDLE handle, uint32_t ratio, uint32_t *out)
{
    return SetLimit("ZESetExtractFileRatioLimit", handle, ratio, &Settings::extract_ratio, out);
}
int ZESetExtractFileSizeLimit(ZEHANDLE handle, uint32_t megabytes)
{
    return SetLimit("ZESetExtractFileSizeLimit", handle, megabytes, &Settings::extract_size_mb, nullptr);
}
// All three getters go through the INT32_MAX clamp in GetLimit.
int ZEGetExtractFileCountLimit(ZEHANDLE handle) { return GetLimit(handle, &Settings::extract_count); }
int ZEGetExtractFileRatioLimit(ZEHANDLE handle) { return GetLimit(handle, &Settings::extract_ratio); }
int ZEGetExtractFileSizeLimit(ZEHANDLE handle) { return GetLimit(handle, &Settings::extract_size_mb); }

int ZESetVirusHospitalPath(ZEHANDLE handle, const char *path)
{
    // No call in this file sets pattern_path, though ZEGetPath reads it.
    return SetPath("ZESetVirusHospitalPath", handle, &Settings::hospital_path, path);
}
int ZESetTempPath(ZEHANDLE handle, const char *path)
{
    return SetPath("ZESetTempPath", handle, &Settings::temp_path, path);
}
int ZESetExtractPath(ZEHANDLE handle, const char *path)
{
    return SetPath("ZESetExtractPath", handle, &Settings::extract_path, path);
}

int ZESetHeuristicLevel(ZEHANDLE handle, int level)
{
    // The level is stored as given, with no range check.
    return SetInt("ZESetHeuristicLevel", handle, level, [](Settings &s, long v) { s.heuristic_level = (int)v; });
}
int ZESetMemoryDecompressSize(ZEHANDLE handle, uint32_t size)
{
    return SetInt("ZESetMemoryDecompressSize", handle, size,
                  [](Settings &s, long v) { s.memory_decompress_size = (uint32_t)v; });
}
int ZESetZEVerboseLevel(ZEHANDLE handle, int level)
{
    return SetInt("ZESetZEVerboseLevel", handle, level, [](Settings &s, long v) { s.verbose_level = (int)v; });
}
int ZEGetHeuristicLevel(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    return in ? in->settings->heuristic_level : ZE_ERR_PARAM;
}
int ZEGetMemoryDecompressSize(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    return in ? static_cast<int>(in->settings->memory_decompress_size) : ZE_ERR_PARAM;
}
int ZEGetZEVerboseLevel(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    return in ? in->settings->verbose_level : ZE_ERR_PARAM;
}

// Only the four path kinds listed are accepted; any other kind is refused. The copy truncates to
// size - 1 characters.
int ZEGetPath(ZEHANDLE handle, int kind, char *path, uint32_t size)
{
    Instance *in = ToInstance(handle);
    if (!in || !path || size == 0)
        return ZE_ERR_PARAM;
    const Settings &s = *in->settings;
    const std::string *value = kind == ZE_PATH_VIRUS_HOSPITAL ? &s.hospital_path
                               : kind == ZE_PATH_TEMP         ? &s.temp_path
                               : kind == ZE_PATH_PATTERN      ? &s.pattern_path
                               : kind == ZE_PATH_EXTRACT      ? &s.extract_path
                                                              : nullptr;
    if (!value)
        return ZE_ERR_PARAM;
    (void)snprintf(path, size, "%s", value->c_str());
    return 0;
}

// The result is fixed text that needs no instance and ignores every setting. This call also
// accepts ZE_PATH_PATTERN_FILE, which ZEGetPath refuses.
int ZEGetDefaultPath(int kind, char *path, uint32_t size)
{
    if (!path || size == 0)
        return ZE_ERR_PARAM;
    const char *value = kind == ZE_PATH_VIRUS_HOSPITAL ? ""
                        : kind == ZE_PATH_TEMP         ? "/tmp"
                        : kind == ZE_PATH_PATTERN      ? "."
                        : kind == ZE_PATH_EXTRACT      ? ""
                        : kind == ZE_PATH_PATTERN_FILE ? "qxp$sig."
                                                       : nullptr;
    if (!value)
        return ZE_ERR_PARAM;
    (void)snprintf(path, size, "%s", value);
    return 0;
}

// Every valid handle gets ZE_ACTION_UNCHANGE, whatever its settings.
int ZEGetVirusAction(ZEHANDLE handle) { return ToInstance(handle) ? ZE_ACTION_UNCHANGE : ZE_ERR_PARAM; }

int ZESetProcessFileCallBackFunc(ZEHANDLE handle, ZEProcessFileCallBack callback)
{
    // Each callback setter stores into its own Settings field through SetCallback.
    return SetCallback("ZESetProcessFileCallBackFunc", handle, &Settings::process_file, callback);
}
int ZESetPreExtractArchFunc(ZEHANDLE handle, ZEPreExtractArchCallBack callback)
{
    return SetCallback("ZESetPreExtractArchFunc", handle, &Settings::pre_extract, callback);
}
int ZESetPostExtractArchFunc(ZEHANDLE handle, ZEPostExtractArchCallBack callback)
{
    return SetCallback("ZESetPostExtractArchFunc", handle, &Settings::post_extract, callback);
}
int ZESetOleEmbedCallBackFunc(ZEHANDLE handle, ZEOleEmbedCallBack callback)
{
    return SetCallback("ZESetOleEmbedCallBackFunc", handle, &Settings::ole_embed, callback);
}

} // extern "C"
