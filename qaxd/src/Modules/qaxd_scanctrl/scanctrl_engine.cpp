// Engine managers (one per generation: the parent instance with the loaded patterns and
// Kavelin lists) and engines (one per configuration info, sharing the parent's patterns).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qaxd_am_config.h"
#include "qaxd_hex.h"
#include "qaxd_log.h"
#include "qaxd_status_payloads.h"
#include "scanctrl.h"
#include "scanctrl_scanfile.h"

// Managers and engines are recognised by comparing their type pointer with the address of these
// arrays, not with their text. Only records made in this module pass am_engine_manager_check and
// am_engine_check, and the delete functions set the pointer to null before freeing.
static const char kEngineManagerTag[] = "scanctrl_am_engine_manager_t";
static const char kEngineTag[] = "scanctrl_am_engine_t";

// This is a relative name, so the file is written in the process's current directory. A manager
// truncates it when it starts, then adds one line for each pattern that loads.
static const char kPatternInfoFile[] = "pattern.info";

// The Kavelin lists the command bridge writes hold at most this many entries; a count
// above it is treated as a corrupt file.
#define SCTRL_KAVELIN_MAX_ENTRIES 1000000u

namespace {

// prefix names a pattern file kind and is used both in engine queries and to build a file name.
// display is the text reported by sctrl_get_patterns_version.
struct PatternName {
    const char *prefix;
    const char *display;
};

// sctrl_get_patterns_version prepends one node per kind, so its answer lists these kinds in
// reverse order and leaves out any kind with no loaded version.
const PatternName kPatternNames[] = {
    {"qxp$sig.", "Virus Pattern"},
    {"qvblack.", "Morvane Pattern"},
    {"qvwhite.", "Morvane Exception Pattern"},
    {"tzaptn.", "Spyware Active Monitoring Pattern"},
    {"tuvo$oth.", "Tessel Agent Pattern"},
};

// Written by the configuration thread, read when engines are made (also by scans that
// make one for an older generation).
std::atomic<uint32_t> g_zeapix_switch {0};
std::atomic<uint32_t> g_zeapix_assessment {0};

// Opening with "w" empties the file. A failed open only logs, so lines from an earlier generation
// can remain.
void pattern_info_clear()
{
    FILE *file = fopen(kPatternInfoFile, "w");
    if (!file) {
        QAXD_LOG_WARN("[SCAN] clear pattern info failed\n");
        return;
    }
    (void)fclose(file);
}

// The file is reopened in append mode on each call, so each call adds one line of prefix and name
// after whatever is already there. A failed open or write only logs.
void pattern_info_append(const char *prefix, const char *name)
{
    FILE *file = fopen(kPatternInfoFile, "a");
    if (!file || fprintf(file, "%s%s\n", prefix, name) < 0) {
        QAXD_LOG_WARN("[SCAN] save pattern info failed\n");
        if (file)
            (void)fclose(file);
        return;
    }
    (void)fclose(file);
}

// The parent and every engine are configured from the same global switch. A failing ZESetConfig is
// logged and ignored.
void set_paging(ZEHANDLE handle)
{
    if (sctrl_novk_paging_enable) {
        if (ZESetConfig(handle, ZECFG_PAGING_FLAG, 7, nullptr) != 0)
            QAXD_LOG_ERR("[SCAN] ZESetConfig() failed - ZECFG_PAGING_FLAG");
    } else {
        QAXD_LOG_NOTICE("[SCAN] Disable ZECFG_PAGING_FLAG");
    }
}

// ZEQuit runs under am_engine_mutex, the same lock engine_create holds around ZEInit and
// ZEReadVirusPattern. An engine teardown therefore never overlaps those calls.
void quit_locked(ZEHANDLE handle)
{
    pthread_mutex_lock(&am_engine_mutex);
    ZEQuit(handle);
    pthread_mutex_unlock(&am_engine_mutex);
}

// Loads the newest file of an optional pattern kind; never fails the manager.
void read_optional_pattern(scanctrl_am_engine_manager_t *manager, const char *prefix)
{
    char name[ZE_MAX_PATTERN_NAME] = {0};
    // The found name is used only for the log and pattern.info. ZEReadVirusPattern is given the
    // prefix, and a failure at either step returns without writing pattern.info.
    if (ZEFindNewestPattern(manager->parent, ".", prefix, name) < 0) {
        QAXD_LOG_ERR("[SCAN] ZEAPI pattern %s not found.", prefix);
        return;
    }
    QAXD_LOG_NOTICE("[SCAN] %s%s found.", prefix, name);
    int rc = ZEReadVirusPattern(manager->parent, nullptr, prefix, &manager->read_info);
    if (rc < 0) {
        QAXD_LOG_ERR("[SCAN] ZEReadVirusPattern() failed. error: %s %d", prefix, rc);
        return;
    }
    pattern_info_append(prefix, name);
}

void log_pattern_versions(ZEHANDLE parent)
{
    // Each row pairs a pattern prefix with the format used to print its version.
    static const char *const kReported[][2] = {
        {"qxp$sig.", "(1) qxp$sig Ptn Ver = %ld.%03d.%02d"},
        {"tuvo$oth.", "(2) other Ptn Ver = %ld.%03d.%02d"},
        {"qvblack.", "(3) black Ptn Ver = %ld.%03d.%02d"},
        {"qvwhite.", "(4) white Ptn Ver = %ld.%03d.%02d"},
    };
    QAXD_LOG_CRIT("[SCAN] ZEAPI pattern version List (%ld)", (long)(intptr_t)parent);
    long version = 0;
    for (const auto &entry : kReported) {
        int rc = ZEGetPatternProperty(parent, ZEPP_QUERY_VERSION, entry[0], &version);
        if (rc < 0)
            QAXD_LOG_ERR("[SCAN] ZEGetPatternProperty() failed = 0X%X", (unsigned)rc);
        // The version is split as version / 100000, then version / 100 % 1000, then version % 100.
        // For example, 1234567 prints as 12.345.67, with the middle part padded to three digits.
        char line[96];
        (void)snprintf(line, sizeof(line), entry[1], version / 100000, (int)(version / 100 % 1000),
                       (int)(version % 100));
        QAXD_LOG_CRIT("[SCAN] %s", line);
    }
}

void log_major_types(ZEHANDLE parent)
{
    ZE_MAJOR_TYPE_QUERY query = {0, nullptr};
    // The first call, made with an empty query, returns how many major types exist. A result below
    // one ends the function with an error log.
    int count = ZEGetPatternProperty(parent, ZEPP_QUERY_MAJOR, nullptr, &query);
    if (count < 1) {
        QAXD_LOG_ERR("[SCAN] ERROR ZEGetPatternProperty(ZEPP_QUERY_MAJOR) %d", count);
        return;
    }
    query.count = count;
    query.entries = static_cast<ZE_MAJOR_TYPE *>(calloc((size_t)count, sizeof(ZE_MAJOR_TYPE)));
    if (!query.entries) {
        QAXD_LOG_ERR("[SCAN] ERROR malloc()");
        return;
    }
    // The second call fills the array. Only min(filled, count) entries are read, so a negative or
    // short answer reads fewer entries or none.
    int filled = ZEGetPatternProperty(parent, ZEPP_QUERY_MAJOR, nullptr, &query);
    QAXD_LOG_INFO("[SCAN] The number of major types :(%d)", count);
    for (int i = 0; i < filled && i < count; ++i) {
        // The entry's name field can fill its whole width with no terminator, so it is copied into
        // a buffer one byte longer and terminated there.
        char name[sizeof(query.entries[i].name) + 1];
        memcpy(name, query.entries[i].name, sizeof(query.entries[i].name));
        name[sizeof(name) - 1] = '\0';
        int match = -1;
        // This is a linear exact-text search of qaxd_scan_malware_type_table. An engine type with
        // no match is only logged as an error.
        for (int t = 0; t < SCTRL_MALWARE_TYPES; ++t) {
            if (strcmp(qaxd_scan_malware_type_table[t], name) == 0) {
                match = t;
                break;
            }
        }
        if (match >= 0)
            QAXD_LOG_INFO("[SCAN] ZEAPI(%d)[%s] qaxd:(%d)[%s]", i, name, match, qaxd_scan_malware_type_table[match]);
        else
            QAXD_LOG_ERR("[SCAN] BUG!!! (%d) Name:%s", i, name);
    }
    free(query.entries);
}

} // namespace

// A name's index here is the module's malware type number. log_major_types reports that index for
// each engine type, so reordering the table changes those numbers.
const char *const qaxd_scan_malware_type_table[SCTRL_MALWARE_TYPES] = {"Joke",
                                                                       "Trojan",
                                                                       "Virus",
                                                                       "Test_Virus",
                                                                       "Spyware",
                                                                       "Packer",
                                                                       "Generic",
                                                                       "Other",
                                                                       "Active Content",
                                                                       "Blocked File Type",
                                                                       "CVE Exploit",
                                                                       "Heuristic File",
                                                                       "CDF_",
                                                                       "UDF_",
                                                                       "Vexil",
                                                                       "Vexil Adc",
                                                                       "Predictive Detection"};

// The second field is multiplied by ten until it reaches 100. For {9, 5, x, 1234}, 5 becomes 50
// and then 500, giving "9.500.1234"; 12 becomes 120, while 0 and values of 100 or more are left
// unchanged. version[2] is never printed.
void am_engine_version_text(const uint32_t version[4], char *out, size_t size)
{
    uint32_t minor = version[1];
    while (minor >= 1 && minor <= 99)
        minor *= 10;
    (void)snprintf(out, size, "%u.%.3u.%u", version[0], minor, version[3]);
}

// The file holds a native-order 32-bit count followed by that many 64-byte records. Header and
// entries are built in one block, passed to ZELoadKavelinList, and freed after the call whatever
// its result. A missing file returns 0, other open or read errors return -errno, an allocation
// failure returns -1, and otherwise the engine's code is returned.
int load_kavelin_list(ZEHANDLE parent, const char *path, int type)
{
    const char *kind = type == ZE_KAVELIN_CDF ? "CDF" : "UDF";
    FILE *file = fopen(path, "rb");
    if (!file) {
        int err = errno;
        if (err == ENOENT) {
            QAXD_LOG_INFO("[%s] No %s rules configured.", "load_kavelin_list", kind);
            return 0;
        }
        QAXD_LOG_ERR("[%s] Open %s failed: rc=%d, %s(%d)", "load_kavelin_list", path, -err, qaxd_strerror(err), err);
        return -err;
    }
    uint32_t count = 0;
    errno = 0;
    if (fread(&count, sizeof(count), 1, file) != 1) {
        int err = errno;
        QAXD_LOG_ERR("[%s] Read kavelin list count failed: rc=%d, %s(%d)", "load_kavelin_list", -err,
                     qaxd_strerror(err), err);
        (void)fclose(file);
        return -err;
    }
    QAXD_LOG_NOTICE("[%s] Total %s entries is %u", "load_kavelin_list", kind, count);
    // Sized in 64 bits; a count no list can hold is refused like a failed allocation.
    uint64_t size = sizeof(ZE_KAVELIN_HEADER) + (uint64_t)sizeof(ZE_KAVELIN_ENTRY) * count;
    // A count above the limit skips calloc entirely. For example, a count of 2 allocates the
    // header plus two entries.
    void *block = count <= SCTRL_KAVELIN_MAX_ENTRIES ? calloc(1, (size_t)size) : nullptr;
    if (!block) {
        // errno is meaningful only when calloc was actually tried. A refused count is reported as
        // ENOMEM.
        int err = count <= SCTRL_KAVELIN_MAX_ENTRIES ? errno : ENOMEM;
        QAXD_LOG_ERR("[%s] Allocate memory for KavelinList failed: rc=%d, %s(%d)", "load_kavelin_list", -1,
                     qaxd_strerror(err), err);
        (void)fclose(file);
        return -1;
    }
    auto *header = static_cast<ZE_KAVELIN_HEADER *>(block);
    header->header_size = sizeof(ZE_KAVELIN_HEADER);
    header->count = count;
    header->version = 1;
    header->list_type = (uint16_t)type;
    // The entries start immediately after the header in the same block, matching the header_size
    // written above.
    auto *entries = reinterpret_cast<ZE_KAVELIN_ENTRY *>(header + 1);
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char record[64];
        errno = 0;
        if (fread(record, sizeof(record), 1, file) != 1) {
            int err = errno;
            QAXD_LOG_ERR("[LOAD SOLIST] Read KavelinList entry failed: rc=%d, %s(%d)", -err, qaxd_strerror(err), err);
            if (err != 0) {
                free(block);
                (void)fclose(file);
                return -err;
            }
            break; // end of file: the rest stay zero
        }
        // Each record is laid out as bytes 0-3 filter CRC, 8-11 action, 24-43 SHA-1 and 44-60
        // name, and the other bytes are ignored. Terminating at index 16 keeps at most 16 name
        // characters.
        memcpy(&entries[i].filter_crc, record + 0, 4);
        memcpy(&entries[i].action, record + 8, 4);
        memcpy(entries[i].sha1, record + 24, 20);
        memcpy(entries[i].name, record + 44, 17);
        entries[i].name[16] = '\0';
    }
    (void)fclose(file);
    // This check avoids the per-entry SHA-1 hex conversion unless debug logging is on.
    if (qaxd_log_enabled(QAXD_LOG_DEBUG)) {
        QAXD_LOG_DEBUG("[%s] KavelinList Header: sourceType=%s count: %u", "load_kavelin_list",
                       type == ZE_KAVELIN_CDF ? "CDF_TYPE" : "UDF_TYPE", count);
        for (uint32_t i = 0; i < count; ++i) {
            char sha1[41];
            hash_binary_to_string(entries[i].sha1, sha1, 20, 0);
            QAXD_LOG_DEBUG("[%s][%.6u] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%u", "load_kavelin_list",
                           i, entries[i].name, entries[i].filter_crc, sha1, entries[i].action);
        }
    }
    int rc = ZELoadKavelinList(parent, (uint32_t)size, block);
    if (rc == 0)
        QAXD_LOG_INFO("ZELoadKavelinList() succeeded, rc=%d", rc);
    else
        QAXD_LOG_ERR("ZELoadKavelinList() failed, rc=%d", rc);
    free(block);
    return rc;
}

// A null record, or one whose type is not this exact tag pointer, yields null without logging.
scanctrl_am_engine_manager_t *am_engine_manager_check(void *record)
{
    auto *manager = static_cast<scanctrl_am_engine_manager_t *>(record);
    return manager && manager->type == kEngineManagerTag ? manager : nullptr;
}

scanctrl_am_engine_t *am_engine_check(void *record)
{
    auto *engine = static_cast<scanctrl_am_engine_t *>(record);
    if (!engine) {
        QAXD_LOG_ERR("[SCAN] am_engine_check() faile, pam_engine = NULL.");
        return nullptr;
    }
    if (engine->type != kEngineTag) {
        // The type text is read only through a tag of this module, never through an unknown
        // pointer.
        const char *text = engine->type ? "?" : "(null)";
        // The pointer is compared only against known tag addresses, so the logged text is always
        // one of these strings, "?" or "(null)".
        for (const char *tag : {kEngineManagerTag, kConfigManagerTag, kConfigInfoTag, kVmManagerTag, kVmTag})
            if (engine->type == tag)
                text = tag;
        QAXD_LOG_ERR("[SCAN] am_engine_check() failed pam_engine=%p typeinfo=[%s]", (void *)engine, text);
        return nullptr;
    }
    return engine;
}

// Builds one generation: initialises the parent, publishes the engine version, reads the main
// pattern, which is required, then the optional ones, logs versions and major types, and loads
// both Kavelin lists. cloud picks the tuvo$oth. main pattern, keeps the tuvo handle and skips
// tzaptn. Null is returned if ZEInit, the pattern path, or finding or reading the main pattern
// fails. Failures of optional patterns and Kavelin lists are only logged.
scanctrl_am_engine_manager_t *am_engine_manager_new(uint32_t cloud, ZE_TUVO_HANDLE *handle)
{
    auto *manager = static_cast<scanctrl_am_engine_manager_t *>(calloc(1, sizeof(scanctrl_am_engine_manager_t)));
    if (!manager) {
        QAXD_LOG_ERR("[SCAN] pengine_manager calloc() failed.");
        return nullptr;
    }
    manager->type = kEngineManagerTag;
    pthread_mutex_init(&manager->list_lock, nullptr);

    uint32_t version[4] = {0, 0, 0, 0};
    ZEGetVersion(&version[0], &version[1], &version[2], &version[3]);
    char version_text[32];
    am_engine_version_text(version, version_text, sizeof(version_text));
    QAXD_LOG_CRIT("[SCAN] ZEAPI engine: %s", version_text);

    const char *main_prefix = cloud ? "tuvo$oth." : "qxp$sig.";
    char name[ZE_MAX_PATTERN_NAME] = {0};
    ZE_PATTERN_INFO info;
    int rc;
    // ZEInit has not produced a handle on this path, so it jumps past ZEQuit.
    if (ZEInit(0, "QAX", nullptr, &manager->parent) != 0) {
        QAXD_LOG_ERR("[SCAN] am_vm_engine_manager_new(): ZEInit() failed.");
        goto fail_free;
    }
    manager->tuvo_handle = cloud ? handle : nullptr;
    // pattern.info is emptied before any pattern is read, so afterwards it lists only this
    // generation's files.
    pattern_info_clear();
    sctrl_ensure_tmp_dir(); // the engines' temporary path
    SetScanEngineVersion(version_text);
    WriteEngineVersions();
    set_paging(manager->parent);
    if (ZESetPatternPath(manager->parent, ".") != 0) {
        QAXD_LOG_ERR("[SCAN] am_vm_engine_manager_new(): ZESetPatternPath() failed.");
        goto fail_quit;
    }
    // Both lookups are for the log only. The load below does not use info.
    for (int validate = 0; validate <= 1; ++validate) {
        const char *label = validate ? "(validate)" : "(no validate)";
        memset(&info, 0, sizeof(info));
        rc = ZEGetLastPattern(".", main_prefix, &info, validate);
        if (rc == ZE_ERR_NOT_FOUND)
            QAXD_LOG_ERR("[SCAN] %s Cannot find pattern file!", label);
        else if (rc == 0)
            QAXD_LOG_INFO("%s The newest pattern:%s \tNumber:%d \tStatus:%d", label, info.name, info.number,
                          info.status);
    }
    if (ZEFindNewestPattern(manager->parent, ".", main_prefix, name) < 0) {
        QAXD_LOG_ERR("[SCAN] ZEAPI pattern not found.%s", main_prefix);
        goto fail_quit;
    }
    QAXD_LOG_NOTICE("[SCAN] %s%s %s found.", "ZEAPI pattern ", main_prefix, name);
    rc = ZEReadVirusPattern(manager->parent, nullptr, main_prefix, &manager->read_info);
    if (rc < 0) {
        QAXD_LOG_ERR("[SCAN] ZEReadVirusPattern() failed. error: %s %d", main_prefix, rc);
        goto fail_quit;
    }
    pattern_info_append(main_prefix, name);
    read_optional_pattern(manager, "qvblack.");
    read_optional_pattern(manager, "qvwhite.");
    if (!cloud)
        read_optional_pattern(manager, "tzaptn.");
    if (qaxd_log_enabled(QAXD_LOG_CRIT))
        log_pattern_versions(manager->parent);
    log_major_types(manager->parent);
    load_kavelin_list(manager->parent, "KavelinListCDF.dat", ZE_KAVELIN_CDF);
    load_kavelin_list(manager->parent, "KavelinListUDF.dat", ZE_KAVELIN_UDF);
    return manager;

// fail_quit falls through into fail_free, so the lock and memory are released on both paths.
fail_quit:
    ZEQuit(manager->parent);
fail_free:
    pthread_mutex_destroy(&manager->list_lock);
    free(manager);
    return nullptr;
}

// Before am_engine_delete drops an engine's reference on its info, any info that still points at
// that engine has the link cleared. The parent is quit only after every engine handle has been
// released.
void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager)
{
    if (!am_engine_manager_check(manager)) {
        QAXD_LOG_ERR("[SCAN] <--am_engine_manager_delete");
        return;
    }
    for (GList *l = manager->engines; l; l = l->next) {
        auto *engine = static_cast<scanctrl_am_engine_t *>(l->data);
        if (engine->info && engine->info->engine == engine)
            engine->info->engine = nullptr;
        am_engine_delete(engine);
    }
    g_list_free(manager->engines);
    ZEQuit(manager->parent);
    pthread_mutex_destroy(&manager->list_lock);
    manager->type = nullptr;
    free(manager);
}

// Makes one engine per configuration in the list, skipping any that fail. The result is always 0,
// even when a check fails.
int am_vm_engine_manager_start(_scanctrl_am_config_manager *configs, scanctrl_am_engine_manager_t *manager)
{
    if (!scanctrl_am_config_manager_check(configs) || !am_engine_manager_check(manager))
        return 0;
    for (GList *l = configs->m_configlist; l; l = l->next)
        am_engine_new(manager, static_cast<_scanctrl_am_config_info *>(l->data));
    return 0;
}

// Returns an engine that is not yet listed or linked from info. The reference on info is taken
// only on success, so the failure path has none to release.
static scanctrl_am_engine_t *engine_create(scanctrl_am_engine_manager_t *manager, _scanctrl_am_config_info *info)
{
    auto *engine = static_cast<scanctrl_am_engine_t *>(calloc(1, sizeof(scanctrl_am_engine_t)));
    if (!engine) {
        QAXD_LOG_ERR("[SCAN] %s(%p)", "am_engine_new()", (void *)engine);
        return nullptr;
    }
    engine->type = kEngineTag;
    engine->info = info;
    engine->manager = manager;
    int rc;
    pthread_mutex_lock(&am_engine_mutex);
    rc = ZEInit(0, "QAX", nullptr, &engine->handle);
    pthread_mutex_unlock(&am_engine_mutex);
    if (rc < 0) {
        QAXD_LOG_ERR("[SCAN] am_vm_engine_manager_init(): ZEInit() failed.");
        // The handle is nulled so that the failure path does not quit a handle ZEInit never made.
        engine->handle = nullptr;
        goto fail;
    }
    set_paging(engine->handle);
    // Only cloud managers carry a tuvo handle, so non-cloud engines skip this step.
    if (manager->tuvo_handle) {
        rc = ZESetConfigEx(engine->handle, ZECFG_TUVO_HANDLE, manager->tuvo_handle, nullptr);
        QAXD_LOG_DEBUG("[SCAN] %s(%p) %d", "ZESetConfigEx", (void *)manager->tuvo_handle, rc);
        if (rc != 0) {
            QAXD_LOG_ERR("[SCAN] ZESetConfigEx() failed =0X%X", (unsigned)rc);
            goto fail;
        }
    } else {
        QAXD_LOG_INFO("[SCAN] pengine_manager->m_ptuvo_handle == NULL");
    }
    pthread_mutex_lock(&am_engine_mutex);
    // This read is serialised with ZEInit and ZEQuit under am_engine_mutex.
    rc = ZEReadVirusPattern(engine->handle, manager->parent, nullptr, nullptr);
    pthread_mutex_unlock(&am_engine_mutex);
    if (rc != 0) {
        QAXD_LOG_ERR("[SCAN] am_vm_engine_manager_init(): ZEReadVirusPattern() failed. error code: %d", rc);
        goto fail;
    }
    if ((rc = ZESetProcessFileCallBackFunc(engine->handle, sctrl_process_file)) < 0) {
        QAXD_LOG_ERR("[SCAN] sctrl_engine_scanfile_local(): ZESetProcessFileCallBackFunc() failed. error code: %d", rc);
        goto fail;
    }
    if ((rc = ZESetPreExtractArchFunc(engine->handle, sctrl_pre_exact_arch)) < 0) {
        QAXD_LOG_ERR("[SCAN] sctrl_engine_scanfile_local(): ZESetPreExtractArchFunc() failed. error code: %d", rc);
        goto fail;
    }
    if ((rc = ZESetPostExtractArchFunc(engine->handle, sctrl_post_exact_arch)) < 0) {
        QAXD_LOG_ERR("[SCAN] sctrl_engine_scanfile_local(): ZESetPostExtractArchFunc() failed. error code: %d", rc);
        goto fail;
    }
    if ((rc = ZESetOleEmbedCallBackFunc(engine->handle, sctrl_process_ole_embed)) < 0) {
        QAXD_LOG_ERR("[SCAN] sctrl_engine_scanfile_local(): ZESetOleEmbedCallBackFunc() failed. error code: %d", rc);
        goto fail;
    }
    // The policy is applied after the callbacks are registered. Its errors are only logged and
    // never fail creation.
    am_engine_set_config(info, engine);
    am_config_info_ref_inc(info);
    return engine;

fail:
    QAXD_LOG_ERR("[SCAN] %s(%p)", "am_engine_new()", (void *)engine);
    if (engine->handle)
        quit_locked(engine->handle);
    free(engine);
    return nullptr;
}

// Unlike am_engine_for_info, this also sets info->engine to the new engine. It is added to the
// manager's list under list_lock.
scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, _scanctrl_am_config_info *info)
{
    if (!am_engine_manager_check(manager) || !am_config_info_check(info))
        return nullptr;
    scanctrl_am_engine_t *engine = engine_create(manager, info);
    if (!engine)
        return nullptr;
    pthread_mutex_lock(&manager->list_lock);
    manager->engines = g_list_prepend(manager->engines, engine);
    pthread_mutex_unlock(&manager->list_lock);
    info->engine = engine;
    return engine;
}

// Only null is checked here, not the tags. engine_create runs outside list_lock because it takes
// am_engine_mutex and calls the engine, so the list is searched again afterwards. If another
// thread added one meanwhile, the new engine is deleted, which also drops the info reference
// engine_create took. info->engine is not changed.
scanctrl_am_engine_t *am_engine_for_info(scanctrl_am_engine_manager_t *manager, _scanctrl_am_config_info *info)
{
    if (!manager || !info)
        return nullptr;
    pthread_mutex_lock(&manager->list_lock);
    for (GList *l = manager->engines; l; l = l->next) {
        auto *engine = static_cast<scanctrl_am_engine_t *>(l->data);
        if (engine->info == info) {
            pthread_mutex_unlock(&manager->list_lock);
            return engine;
        }
    }
    pthread_mutex_unlock(&manager->list_lock);
    // Missing in this generation (the info came after it): made here, once.
    scanctrl_am_engine_t *made = engine_create(manager, info);
    if (!made)
        return nullptr;
    pthread_mutex_lock(&manager->list_lock);
    for (GList *l = manager->engines; l; l = l->next) {
        auto *engine = static_cast<scanctrl_am_engine_t *>(l->data);
        if (engine->info == info) { // another scan made it meanwhile
            pthread_mutex_unlock(&manager->list_lock);
            am_engine_delete(made);
            return engine;
        }
    }
    manager->engines = g_list_prepend(manager->engines, made);
    pthread_mutex_unlock(&manager->list_lock);
    return made;
}

// Only unlinks the engine, without freeing it. Returns 1 if the engine was listed, and 0 if it was
// not or the manager is null.
int am_engine_manager_remove(scanctrl_am_engine_manager_t *manager, scanctrl_am_engine_t *engine)
{
    if (!manager)
        return 0;
    pthread_mutex_lock(&manager->list_lock);
    GList *link = g_list_find(manager->engines, engine);
    if (link)
        manager->engines = g_list_delete_link(manager->engines, link);
    pthread_mutex_unlock(&manager->list_lock);
    return link != nullptr;
}

// manager must be non-null, since its lock is taken without any check.
int am_engine_manager_count(scanctrl_am_engine_manager_t *manager)
{
    pthread_mutex_lock(&manager->list_lock);
    int n = (int)g_list_length(manager->engines);
    pthread_mutex_unlock(&manager->list_lock);
    return n;
}

// Releases the handle under am_engine_mutex and drops the info reference. It does not unlink the
// engine from a manager's list; am_engine_manager_remove does that.
void am_engine_delete(scanctrl_am_engine_t *engine)
{
    if (!am_engine_check(engine)) {
        QAXD_LOG_ERR("[SCAN] %s(%p)", "am_engine_delete", (void *)engine);
        return;
    }
    quit_locked(engine->handle);
    am_config_info_ref_dec(engine->info);
    engine->type = nullptr;
    free(engine);
}

// A null config is ignored. am_engine_set_config reads the switch each time it runs, so engines
// already configured keep their setting.
void zeapix_set_config(const qaxd_global_config *config)
{
    if (!config)
        return;
    g_zeapix_switch = config->zeapix_scan_enabled;
    g_zeapix_assessment = config->fetch_pattern_with_new_auid;
}

uint32_t sctrl_zeapix_global(void) { return g_zeapix_switch; }

// Reports fields 0, 1 and 3 of the engine version. The timestamp is the mtime of ./libzeapi.so, or
// the current time if stat fails. With a null event the node is freed and nothing is answered;
// otherwise qaxd::answer receives the node with free as its release function.
int sctrl_get_engine_version(qaxd_event_t *event)
{
    auto *node = static_cast<qaxd_pattern_version *>(calloc(1, sizeof(qaxd_pattern_version)));
    if (!node || !event) {
        free(node);
        return 0;
    }
    uint32_t version[4] = {0, 0, 0, 0};
    ZEGetVersion(&version[0], &version[1], &version[2], &version[3]);
    (void)snprintf(node->name, sizeof(node->name), "ZEAPI");
    node->major = version[0];
    node->minor = version[1];
    node->build = version[3];
    struct stat st;
    node->timestamp = stat("./libzeapi.so", &st) == 0 ? (uint64_t)st.st_mtime : (uint64_t)time(nullptr);
    qaxd::answer(event, node, sizeof(*node), free);
    return 0;
}

// A failed query or a zero version skips that kind. A failed allocation stops the loop and keeps
// the nodes made so far. An invalid manager answers a null list with size 0.
int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, qaxd_event_t *event)
{
    qaxd_pattern_version *head = nullptr;
    if (am_engine_manager_check(manager)) {
        for (const PatternName &kind : kPatternNames) {
            long version = 0;
            int rc = ZEGetPatternProperty(manager->parent, ZEPP_QUERY_VERSION, kind.prefix, &version);
            if (rc < 0) {
                QAXD_LOG_ERR("[SCAN] ZEGetPatternProperty() failed = 0X%X", (unsigned)rc);
                continue;
            }
            if (version == 0)
                continue;
            auto *node = static_cast<qaxd_pattern_version *>(calloc(1, sizeof(qaxd_pattern_version)));
            if (!node)
                break;
            (void)snprintf(node->name, sizeof(node->name), "%s", kind.display);
            node->major = (uint32_t)(version / 100000);
            node->minor = (uint32_t)(version / 100 % 1000);
            node->build = (uint32_t)(version % 100);
            char path[64];
            (void)snprintf(path, sizeof(path), "%s/%s%03u", ".", kind.prefix, node->minor);
            struct stat st;
            node->timestamp = stat(path, &st) == 0 ? (uint64_t)st.st_mtime : (uint64_t)time(nullptr);
            node->next = head;
            head = node;
        }
    }
    if (event) {
        // The size covers one node, or 0 for an empty list. The whole chain is released with the
        // pattern-version free function.
        qaxd::answer(event, head, head ? sizeof(*head) : 0, qaxd_event_free_patterns_version);
    } else {
        qaxd_event_free_patterns_version(head);
    }
    return 0;
}

am_time_info *am_time_info_new(void)
{
    // Null is returned only when the record itself cannot be allocated. A failed timer leaves
    // timer null, and the record is still returned.
    auto *info = static_cast<am_time_info *>(g_try_malloc0(sizeof(am_time_info)));
    if (!info) {
        QAXD_LOG_ERR("[SCAN] g_new0() fail.");
        return nullptr;
    }
    info->timer = g_timer_new();
    if (!info->timer)
        QAXD_LOG_ERR("[SCAN] g_timer_new() fail.");
    return info;
}

void am_time_info_delete(am_time_info *info)
{
    if (!info) {
        QAXD_LOG_ERR("[SCAN] am_time_info_delete()");
        return;
    }
    if (info->timer)
        g_timer_destroy(info->timer);
    g_free(info);
}

void am_time_info_show(uint32_t id, const am_time_info *info, const char *name)
{
    if (!info) {
        QAXD_LOG_ERR("[SCAN] am_time_info_show()");
        return;
    }
    // Prints the scan, action and total times with four decimals. A null name prints as empty.
    QAXD_LOG_NOTICE("[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", (int)id, info->scan, info->action, info->total,
                    name ? name : "");
}
