// Engine configuration: one policy turned into the settings of the engine made for it,
// one call at a time; a failing call is logged and the next setting follows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qaxd_log.h"
#include "scanctrl.h"

namespace {

// This is the shared signature of the ZESet*Flag functions, so both tables can call them through
// one loop.
typedef int (*FlagSetter)(ZEHANDLE, int);

// bit is the position in the policy flags word whose value is passed to set.
struct FlagCall {
    int bit;
    FlagSetter set;
    const char *name;
};

// Bits 0-10 are applied before the archive extension setup and kHighFlags bits 14-18 after it.
// Bits 11-13 are read by neither table.
const FlagCall kLowFlags[] = {
    {0, ZESetActiveScanFlag, "ACTIVE_SCAN"},
    {1, ZESetBackupEncodeFlag, "BACKUP_ENCODE"},
    {2, ZESetCleanBackupFlag, "CLEAN_BACKUP"},
    {3, ZESetCleanZipFlag, "CLEAN_ZIP"},
    {4, ZESetDecodeFlag, "DECODE"},
    {5, ZESetEncryptTempFileFlag, "ENCRYPT_TEMP_FILE"},
    {6, ZESetExpandLiteFlag, "EXPAND_LITE"},
    {7, ZESetExtractAmgFlag, "EXTRACT_AMG"},
    {8, ZESetExtractArchiveFlag, "EXTRACT_ARCHIVE"},
    {9, ZESetKeepDecompressFileFlag, "KEEP_DECOMPRESS_FILE"},
    {10, ZESetLogFlag, "LOG"},
};

const FlagCall kHighFlags[] = {
    {14, ZESetRedAlertFlag, "RED_ALERT"},     {15, ZESetScanBPFlag, "SCAN_BP"},
    {16, ZESetScanMemoryFlag, "SCAN_MEMORY"}, {17, ZESetSmartDecompressFlag, "SMART_DECOMPRESS"},
    {18, ZESetSoftMiceFlag, "SOFTMICE"},
};

// Each setter receives 0 or 1 from its bit. For flags 0x105 (bits 0, 2 and 8), ACTIVE_SCAN,
// CLEAN_BACKUP and EXTRACT_ARCHIVE get 1 and every other setter gets 0. A failure is logged by
// name and the remaining setters still run.
template <size_t N>
void apply_flags(ZEHANDLE handle, uint32_t flags, const FlagCall (&calls)[N])
{
    for (const FlagCall &call : calls)
        if (call.set(handle, (int)((flags >> call.bit) & 1u)) < 0)
            QAXD_LOG_ERR("am_engine_set_config() failed: %s", call.name);
}

// The engine's output value is discarded. Only the given failure text is logged.
void set_config(ZEHANDLE handle, uint32_t id, long value, const char *failure)
{
    uint32_t out = 0;
    if (ZESetConfig(handle, id, value, &out) != 0)
        QAXD_LOG_ERR("%s", failure);
}

// Returns false for a null array and for one whose first element is already the null terminator.
bool array_nonempty(char **array) { return array && array[0]; }

} // namespace

// Null info, config or engine returns without changes. Otherwise every setting below is sent in a
// fixed order and each failure is only logged. The policy is read but never written, and the NOVK
// rule string is split on a copy.
void am_engine_set_config(_scanctrl_am_config_info *info, scanctrl_am_engine_t *engine)
{
    if (!info || !info->config || !engine)
        return;
    const qaxd_am_config *c = info->config;
    ZEHANDLE h = engine->handle;
    QAXD_LOG_DEBUG("[SCAN] %s(%p, %ld)", "-->am_engine_set_config", (const void *)c, (long)(intptr_t)h);

    apply_flags(h, c->flags, kLowFlags);
    // The process-all-files flag is always set and the exclude table always cleared, regardless of
    // the policy.
    if (ZESetProcessAllFileFlag(h, 1) < 0)
        QAXD_LOG_ERR("[SCAN] ZESetProcessAllFileFlag(1) failed.");
    if (ZEClearProcessExcludeExtNameTable(h) < 0)
        QAXD_LOG_ERR("[SCAN] ZEClearProcessExcludeExtNameTable() failed.");

    // Include mode applies when a process list exists and bit 0 of extlist_flags is set: archive
    // members are limited to the listed extensions. An array whose first entry is null leaves that
    // table empty.
    if (info->extlist_Process_array && (info->extlist_flags & 0x1u)) {
        QAXD_LOG_INFO("[SCAN] Disable all files flag in compressed file.");
        if (ZESetProcessAllFileInArcFlag(h, 0) < 0)
            QAXD_LOG_ERR("[SCAN] ZESetProcessAllFileInArcFlag(0) failed.");
        if (ZEClearArchProcessExtNameTable(h) < 0)
            QAXD_LOG_ERR("[SCAN] ZEClearArchProcessExtNameTable() failed.");
        for (char **ext = info->extlist_Process_array; *ext; ++ext) {
            int rc = ZEAddArchProcessExtName(h, *ext);
            if (rc < 0)
                QAXD_LOG_ERR("[SCAN] ZEAddArchProcessExtName(%s) failed (%d)", *ext, rc);
            QAXD_LOG_DEBUG("[SCAN] ZEAddArchProcessExtName(%s) return (%d)", *ext, rc);
        }
    } else {
        // Otherwise every archive member is processed. Exclusions are added only when bit 0 is set
        // and the exclude list has entries.
        QAXD_LOG_INFO("[SCAN] Enable all files flag in compressed file.");
        if (ZESetProcessAllFileInArcFlag(h, 1) < 0)
            QAXD_LOG_ERR("[SCAN] ZESetProcessAllFileInArcFlag(1) failed.");
        if (ZEClearArchProcessExcludeExtNameTable(h) < 0)
            QAXD_LOG_ERR("[SCAN] ZEClearArchProcessExcludeExtNameTable() failed.");
        if ((info->extlist_flags & 0x1u) && array_nonempty(info->extlist_ProcessExclude_array)) {
            for (char **ext = info->extlist_ProcessExclude_array; *ext; ++ext) {
                int rc = ZEAddArchProcessExcludeExtName(h, *ext);
                if (rc < 0)
                    QAXD_LOG_ERR("[SCAN] ZEAddArchProcessExcludeExtName(%s) failed (%d)", *ext, rc);
                QAXD_LOG_DEBUG("[SCAN] ZEAddArchProcessExcludeExtName(%s) return (%d)", *ext, rc);
            }
        }
    }

    // The remaining flag bits are applied after the archive extension setup.
    apply_flags(h, c->flags, kHighFlags);
    if (ZESetDecompressLayer(h, (int)c->scanlayer_decompress) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetDecompressLayer() failed. (It should be 1~20) value: %u",
                     c->scanlayer_decompress);
    if (ZESetOleEmbedScanLayer(h, (int)c->scanlayer_ole) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetOleEmbedScanLayer() failed.");

    uint32_t out = 0;
    int rc;
    // A sctrl_extract_* global other than -1 replaces the policy value; for example, a count
    // global of 500 sends 500 whatever the policy says. When a global is used, the engine's value
    // is read back and logged. The size limit setter takes no output argument.
    rc = ZESetExtractFileCountLimit(
        h, sctrl_extract_file_count == -1 ? c->extract_file_count : (uint32_t)sctrl_extract_file_count, &out);
    if (rc != 0)
        QAXD_LOG_ERR("am_engine_set_config():  ZESetExtractFileCountLimit() failed.");
    if (sctrl_extract_file_count != -1)
        QAXD_LOG_INFO("[SCAN] ZEGetExtractFileCountLimit(%d)", ZEGetExtractFileCountLimit(h));
    rc = ZESetExtractFileRatioLimit(
        h, sctrl_extract_file_ratio == -1 ? c->extract_file_ratio : (uint32_t)sctrl_extract_file_ratio, &out);
    if (rc != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetExtractFileRatioLimit() failed.");
    if (sctrl_extract_file_ratio != -1)
        QAXD_LOG_INFO("[SCAN] ZEGetExtractFileRatioLimit(%d)", ZEGetExtractFileRatioLimit(h));
    rc = ZESetExtractFileSizeLimit(h, sctrl_extract_file_size == -1 ? c->extract_file_size
                                                                    : (uint32_t)sctrl_extract_file_size);
    if (rc != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetExtractFileSizeLimit() failed.");
    if (sctrl_extract_file_size != -1)
        QAXD_LOG_INFO("[SCAN] ZEGetExtractFileSizeLimit(%d)", ZEGetExtractFileSizeLimit(h));

    // The grey-area value is sent, not written back into the shared copy of the policy:
    // that copy must stay equal to the same policy sent again.
    long grey = c->cfg_spyware ? 255 : 0;
    set_config(h, ZECFG_GREY_FLAG, grey, "am_engine_set_config(): ZESetConfig() failed - ZECFG_GREY_FLAG");
    set_config(h, ZECFG_PRODUCT_ID, (long)c->cfg_product_id,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_PRODUCT_ID");
    set_config(h, ZECFG_PETRAP_SENSITIVITY, (long)c->cfg_PETrapSensitivity,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_PETRAP_SENSITIVITY");
    // The (int8_t) casts sign-extend a byte value, so 0xFF is sent as -1 and 0x01 as 1.
    set_config(h, ZECFG_PTN_OPTION_FLAG, (long)(int8_t)c->cfg_ScriptPatternOption,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_PTN_OPTION_FLAG");
    set_config(h, ZECFG_MAILTRAP_FLAG, (long)(int8_t)c->cfg_MailTrap,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_MAILTRAP_FLAG");
    set_config(h, ZECFG_AGGRESSIVE_FLAG, (long)(int8_t)c->cfg_aggressive,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_AGGRESSIVE_FLAG");
    // These are always 1, not taken from the policy, and multi-detection below is the same.
    set_config(h, ZECFG_POLICY_CATEGORY_FLAG, 1,
               "am_engine_set_config(): ZESetConfig() failed - ZECFG_POLICY_CATEGORY_FLAG");

    if (ZESetVirusHospitalPath(h, c->path_hospital) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetVirusHospitalPath() failed.");
    if (ZESetTempPath(h, c->path_tmp) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetTempPath() failed.");
    if (ZESetHeuristicLevel(h, c->heuristic_level) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetHeuristicLevel() failed.");
    if (ZESetMemoryDecompressSize(h, c->memory_decompress_size) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetMemoryDecompressSize() failed.");
    if (ZESetZEVerboseLevel(h, (int)c->verbose_level) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetZEVerboseLevel() failed.");
    // The policy record carries no strip-macro byte: the engine is told 0.
    if (ZESetStripMacroFlag(h, 0) != 0)
        QAXD_LOG_ERR("am_engine_set_config(): ZESetStripMacroFlag() failed.");
    QAXD_LOG_DEBUG("[SCAN] ZEGetKeepDecompressFileFlag= %d", ZEGetKeepDecompressFileFlag(h));
    if (c->cfg_scanole) {
        if (ZESetScanMacroFlag(h, 1) < 0)
            QAXD_LOG_ERR("[SCAN] ZESetScanMacroFlag(1) failed.");
    } else if (ZESetScanMacroFlag(h, 0) < 0) {
        QAXD_LOG_ERR("[SCAN] ZESetScanMacroFlag(0) failed.");
    }
    // This flag is only ever turned on. When soDetectionEnabled is 0, nothing is sent and the
    // engine keeps its current value.
    if (c->soDetectionEnabled)
        set_config(h, ZECFG_KAVELIN_FLAG, 1, "ZESetConfig() failed - ZECFG_KAVELIN_FLAG");

    uint32_t global = sctrl_zeapix_global();
    QAXD_LOG_DEBUG("[ZEAPIX] global zeapix = %u, qaxd zeapix = %d", global, sctrl_zeapix_enable);
    // A value of -1 defers to the global switch stored by zeapix_set_config. Any other value
    // overrides it: 0 means off and anything else means on.
    bool zeapix = sctrl_zeapix_enable == -1 ? global != 0 : sctrl_zeapix_enable != 0;
    if (zeapix)
        QAXD_LOG_INFO("[ZEAPIX] ZEAPIX enable. << %s", "am_engine_set_config");
    else
        QAXD_LOG_INFO("[ZEAPIX] ZEAPIX disable. << %s", "am_engine_set_config");
    set_config(h, ZECFG_ZEAPIX_SCAN_FLAG, zeapix ? 1 : 0, "[ZEAPIX] ZESetConfig() failed - ZECFG_ZEAPIX_SCAN_FLAG");
    // The readback is only logged, and neither rc nor flags changes anything.
    ZE_ZEAPIX_DETAILS details = {sizeof(ZE_ZEAPIX_DETAILS), 0};
    rc = ZEGetConfigEx(h, ZECFG_ZEAPIX_DETAILS, &details);
    QAXD_LOG_INFO("[ZEAPIX] zeapix get details zeapiXEnableFlag=%x, rc=%d", details.flags, rc);

    set_config(h, ZECFG_ENABLE_MULTI_DETECTION_FLAG, 1, "ZESetConfig() failed - ZECFG_ENABLE_MULTI_DETECTION_FLAG");
    set_config(h, ZECFG_NOVK_AGGRESSIVE_LEVEL, (long)c->cfg_novk_aggressive_level,
               "ZESetConfig() failed - ZECFG_NOVK_AGGRESSIVE_LEVEL");

    QAXD_LOG_DEBUG("Handling NOVK rule exclusion: novkRuleExclusion=%s",
                   c->novk_rule_exclusion ? c->novk_rule_exclusion : "(null)");
    if (c->novk_rule_exclusion_enabled && c->novk_rule_exclusion) {
        // strtok_r writes terminators into its input, so a copy is split and the policy string
        // stays intact.
        char *copy = strdup(c->novk_rule_exclusion);
        if (!copy) {
            QAXD_LOG_ERR("No memory allocated for adding NOVK rule exclusion setting");
        } else {
            QAXD_LOG_DEBUG("Before adding NOVK rule exlusion: novkRuleExclusion=%s, tmpRuleExclusion=%s",
                           c->novk_rule_exclusion, copy);
            char *save = nullptr;
            // Splitting on ';' skips empty pieces, so "a;;b;" sends "a" and then "b", each in its
            // own call.
            for (char *rule = strtok_r(copy, ";", &save); rule; rule = strtok_r(nullptr, ";", &save)) {
                if (ZESetConfigEx(h, ZECFG_NOVK_RULE_EXCLUSION, rule, nullptr) == 0)
                    QAXD_LOG_INFO("Add NOVK rule exclusion success, rule_name=%s", rule);
                else
                    QAXD_LOG_ERR("Add NOVK rule exclusion failed, rule_name=%s", rule);
            }
            QAXD_LOG_DEBUG("Add NOVK rule exlusion done");
            free(copy);
        }
    }
    QAXD_LOG_DEBUG("Handling NOVK rule exclusion done");
    QAXD_LOG_DEBUG("<--am_engine_set_config()");
}

// Prints key=value lines to stdout: the engine version, three extension tables, flags and layers,
// config values, default and handle paths, limits, virus action and virus count. The first failed
// count, flag, config or path query returns -1. ZEQuit on the handle is reached only when every
// query succeeds, and then 0 is returned.
int scanctrl_dump_vsc(ZEHANDLE handle)
{
    QAXD_LOG_ERR("dump_vsc() test: ACTIVE_SCAN");
    uint32_t version[4] = {0, 0, 0, 0};
    ZEGetVersion(&version[0], &version[1], &version[2], &version[3]);
    char text[32];
    am_engine_version_text(version, text, sizeof(text));
    printf("ENGINE_VERSION=%s\n", text);

    static const struct {
        int table;
        const char *tag;
    } kTables[] = {{ZE_EXT_ARCH_PROCESS, "ARCH_PROCESS_EXT"},
                   {ZE_EXT_PROCESS_EXCLUDE, "PROCESS_EXT"},
                   {ZE_EXT_SPYWARE_EXCLUDE, "SPYWARE_EXCLUDE"}};
    for (const auto &t : kTables) {
        int n = ZEGetExtNameCount(handle, t.table);
        if (n < 0) {
            printf("ZEGetExtNameCount(%s) failed\n", t.tag);
            return -1;
        }
        printf("%s_COUNT=%d\n", t.tag, n);
        // A single name that fails to read is skipped without any output.
        for (int i = 0; i < n; ++i) {
            char name[256];
            if (ZEGetExtName(handle, t.table, i, name, sizeof(name)) == 0)
                printf("%s=%s\n", t.tag, name);
        }
    }
    static const struct {
        int (*get)(ZEHANDLE);
        const char *tag;
    } kFlags[] = {{ZEGetActiveScanFlag, "ACTIVE_SCAN"},
                  {ZEGetBackupEncodeFlag, "BACKUP_ENCODE"},
                  {ZEGetCleanBackupFlag, "CLEAN_BACKUP"},
                  {ZEGetCleanZipFlag, "CLEAN_ZIP"},
                  {ZEGetDecodeFlag, "DECODE"},
                  {ZEGetEncryptTempFileFlag, "ENCRYPT_TEMP_FILE"},
                  {ZEGetExpandLiteFlag, "EXPAND_LITE"},
                  {ZEGetExtractAmgFlag, "EXTRACT_AMG"},
                  {ZEGetExtractArchiveFlag, "EXTRACT_ARCHIVE"},
                  {ZEGetKeepDecompressFileFlag, "KEEP_DECOMPRESS_FILE"},
                  {ZEGetLogFlag, "LOG"},
                  {ZEGetProcessAllFileFlag, "PROCESS_ALL_FILE"},
                  {ZEGetProcessAllFileInArcFlag, "PROCESS_ALL_FILE_IN_ARC"},
                  {ZEGetProcessAllSubDirFlag, "PROCESS_ALL_SUBDIR"},
                  {ZEGetRedAlertFlag, "RED_ALERT"},
                  {ZEGetScanBPFlag, "SCAN_BP"},
                  {ZEGetScanMemoryFlag, "SCAN_MEMORY"},
                  {ZEGetSmartDecompressFlag, "SMART_DECOMPRESS"},
                  {ZEGetSoftMiceFlag, "SOFTMICE"},
                  {ZEGetDecompressLayer, "DECOMPRESS_LAYER"},
                  {ZEGetMsgScanLayer, "MSG_LAYER"},
                  {ZEGetOleEmbedScanLayer, "OLE_LAYER"},
                  {ZEGetRtfScanLayer, "RTF_LAYER"}};
    for (const auto &f : kFlags) {
        int v = f.get(handle);
        if (v < 0) {
            printf("%s failed\n", f.tag);
            return -1;
        }
        printf("%s=%d\n", f.tag, v);
    }
    static const struct {
        uint32_t id;
        const char *tag;
    } kConfigs[] = {{ZECFG_SPYWARE, "SPYWARE"},
                    {ZECFG_GREY_FLAG, "GREYWARE"},
                    {ZECFG_PRODUCT_ID, "PRODUCT_ID"},
                    {ZECFG_PETRAP_SENSITIVITY, "PETRAP_SENSITIVITY"},
                    {ZECFG_PTN_OPTION_FLAG, "PTN_OPTION"},
                    {ZECFG_MAILTRAP_FLAG, "MAILTRAP"},
                    {ZECFG_AGGRESSIVE_FLAG, "AGGRESSIVE"},
                    {ZECFG_SILENT_PTN_REPORT, "SILENT_PTN_REPORT"}};
    for (const auto &c : kConfigs) {
        long v = 0;
        if (ZEGetConfig(handle, c.id, &v) != 0) {
            printf("ZEGetConfig(%s) failed\n", c.tag);
            return -1;
        }
        // The grey value is printed in hex, then one line for each of its low seven bits. For
        // example, 0x05 gives SPYWARE=1, ADWARE=0 and DIALER=1.
        if (c.id == ZECFG_GREY_FLAG) {
            printf("%s=0x%lx\n", c.tag, v);
            static const char *const kGrey[] = {"SPYWARE", "ADWARE",        "DIALER",          "HACKTOOL",
                                                "JOKE",    "REMOTE_ACCESS", "PASSWORD_CRACKER"};
            for (int b = 0; b < 7; ++b)
                printf("GREY_%s=%d\n", kGrey[b], (v >> b) & 1 ? 1 : 0);
        } else {
            printf("%s=%ld\n", c.tag, v);
        }
    }
    static const struct {
        int kind;
        const char *tag;
    } kPaths[] = {{ZE_PATH_VIRUS_HOSPITAL, "VIRUS_HOSPITAL"},
                  {ZE_PATH_PATTERN_FILE, "PATTERN_FILE"},
                  {ZE_PATH_PATTERN, "PATTERN"},
                  {ZE_PATH_TEMP, "TEMP"}};
    for (const auto &p : kPaths) {
        char path[ZE_MAX_PATH];
        if (ZEGetDefaultPath(p.kind, path, sizeof(path)) != 0) {
            printf("ZEGetDefaultPath(%s) failed\n", p.tag);
            return -1;
        }
        printf("DEFAULT_%s_PATH=%s\n", p.tag, path);
    }
    static const struct {
        int kind;
        const char *tag;
    } kHandlePaths[] = {{ZE_PATH_EXTRACT, "EXTRACT"},
                        {ZE_PATH_PATTERN, "PATTERN"},
                        {ZE_PATH_TEMP, "TEMP"},
                        {ZE_PATH_VIRUS_HOSPITAL, "VIRUS_HOSPITAL"}};
    for (const auto &p : kHandlePaths) {
        char path[ZE_MAX_PATH];
        if (ZEGetPath(handle, p.kind, path, sizeof(path)) != 0) {
            printf("ZEGetPath(%s) failed\n", p.tag);
            return -1;
        }
        printf("%s_PATH=%s\n", p.tag, path);
    }
    printf("EXTRACT_FILE_COUNT=%d\n", ZEGetExtractFileCountLimit(handle));
    printf("EXTRACT_FILE_RATIO=%d\n", ZEGetExtractFileRatioLimit(handle));
    printf("EXTRACT_FILE_SIZE=%d\n", ZEGetExtractFileSizeLimit(handle));
    printf("HEURISTIC_LEVEL=%d\n", ZEGetHeuristicLevel(handle));
    printf("MEMORY_DECOMPRESS_SIZE=%d\n", ZEGetMemoryDecompressSize(handle));
    int action = ZEGetVirusAction(handle);
    const char *name = "UNKNOWN";
    // An unlisted code prints UNKNOWN. ZE_ERR_PARAM is named so that a getter error shows as
    // PARAMETER ERROR.
    switch (action) {
    case ZE_ACTION_UNCHANGE: name = "UNCHANGE"; break;
    case ZE_ACTION_RENAME: name = "RENAME"; break;
    case ZE_ACTION_MOVE: name = "MOVE"; break;
    case ZE_ACTION_CLEAN: name = "CLEAN"; break;
    case ZE_ACTION_DELETE: name = "DELETE"; break;
    case ZE_ACTION_ASK: name = "ASK"; break;
    case ZE_ERR_PARAM: name = "PARAMETER ERROR"; break;
    default: break;
    }
    printf("VIRUS_ACTION=%s\n", name);
    printf("NUMBER_OF_VIRUS=%d\n", ZEGetNumberOfVirus(handle));
    (void)fflush(stdout);
    // stdout is flushed first so all the printed lines are out before the handle is quit.
    ZEQuit(handle);
    return 0;
}
