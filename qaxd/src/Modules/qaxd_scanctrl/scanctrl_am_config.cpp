// Configuration manager and configuration infos: one shared, reference-counted info per
// distinct policy, with its lists split once and its process patterns gathered.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "scanctrl.h"
#include "scanctrl_quarantine.h"

// Objects are stamped with the address of this array, and the check functions compare addresses,
// not text. Because the array is const at namespace scope, it has internal linkage, so only code
// in this file can stamp an object with it.
const char kConfigManagerTag[] = "scanctrl_am_config_manager_t";
// This is the address-compared tag for configuration infos. am_config_info_new sets it only after
// every list of the info is built.
const char kConfigInfoTag[] = "scanctrl_am_config_info_t";

// Returns a value-initialized manager, or nullptr if allocation fails. The caller releases it with
// scanctrl_am_config_manager_delete.
_scanctrl_am_config_manager *scanctrl_am_config_manager_new(void)
{
    auto *manager = new (std::nothrow) _scanctrl_am_config_manager();
    if (!manager) {
        QAXD_LOG_ERR("[SCAN] pconfig_manager calloc() failed.");
        return nullptr;
    }
    manager->type = kConfigManagerTag;
    return manager;
}

// Returns the tag itself, so callers can test the result as a boolean. It returns nullptr for a
// null manager or for one whose tag is not this file's array.
const char *scanctrl_am_config_manager_check(const _scanctrl_am_config_manager *manager)
{
    return manager && manager->type == kConfigManagerTag ? manager->type : nullptr;
}

// Deletes every info in the list, whatever references remain (am_config_info_delete only logs
// them), then the list nodes, then the manager. Any info pointer held elsewhere, such as in a VM
// slot, dangles afterwards.
void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager *manager)
{
    if (!scanctrl_am_config_manager_check(manager)) {
        QAXD_LOG_ERR("[SCAN] scanctrl_am_config_manager_check() failed.");
        return;
    }
    for (GList *l = manager->m_configlist; l; l = l->next)
        am_config_info_delete(static_cast<_scanctrl_am_config_info *>(l->data));
    g_list_free(manager->m_configlist);
    delete manager;
}

// Hands out ids from an atomic counter as the old value plus one, so a counter at 0 yields 1 and
// concurrent callers get distinct ids. 0xFFFFFFFF marks a null manager; only null is checked here,
// not the type tag.
uint32_t qaxd_am_config_get_new_id(_scanctrl_am_config_manager *manager)
{
    if (!manager) {
        QAXD_LOG_ERR("[SCAN] SCTRL object has NOT been initialized.");
        return 0xFFFFFFFFu;
    }
    return manager->m_last_id.fetch_add(1) + 1;
}

const char *am_config_info_check(const _scanctrl_am_config_info *info)
{
    return info && info->type == kConfigInfoTag ? info->type : nullptr;
}

// Returns the count after the increment, or 0 for a null info.
uint32_t am_config_info_ref_inc(_scanctrl_am_config_info *info)
{
    if (!info)
        return 0;
    return info->ref.fetch_add(1, std::memory_order_seq_cst) + 1;
}

// Returns the count after the decrement; reaching 0 frees nothing here. A null info also yields 0,
// so a result of 0 does not tell the two cases apart.
uint32_t am_config_info_ref_dec(_scanctrl_am_config_info *info)
{
    if (!info)
        return 0;
    return info->ref.fetch_sub(1, std::memory_order_seq_cst) - 1;
}

// Splits a comma list into a NULL-terminated GLib string vector, to be freed with g_strfreev. It
// returns nullptr for null text, for an over-long item, or when no item results.
char **am_config_strsplit(const char *text, int allow_blank)
{
    if (!text)
        return nullptr;
    std::vector<std::string> entries;
    char item[1024];
    size_t len = 0;
    int commas = 0;
    for (const char *p = text; *p; ++p) {
        // commas counts the current run of commas. The third comma is taken as an escaped comma
        // and the run restarts. So "a,,,b" gives the single item "a,b", and four commas give a
        // literal comma followed by a separator.
        if (*p == ',') {
            if (++commas == 3) {
                if (len >= sizeof(item) - 1)
                    return nullptr;
                item[len++] = ',';
                commas = 0;
            }
            continue;
        }
        // A run of one or two commas ends the item only when the next non-comma character arrives.
        // So "a,b" and "a,,b" both give [a, b], and a trailing run is handled after the loop.
        if (commas == 1 || commas == 2) {
            // Empty items, such as the one before "a" in ",a", are kept only with allow_blank:
            // ["", "a"] with it, ["a"] without it.
            if (len > 0 || allow_blank)
                entries.emplace_back(item, len);
            len = 0;
            commas = 0;
        }
        if (len >= sizeof(item) - 1)
            return nullptr; // an item of 1024 characters fails the whole split
        item[len++] = *p;
    }
    // The last item, such as "b" in "a,b", has not been pushed yet.
    if (len > 0)
        entries.emplace_back(item, len);
    // A trailing separator, as in "a,", adds one blank item when blanks are allowed, giving ["a",
    // ""].
    if ((commas == 1 || commas == 2) && allow_blank)
        entries.emplace_back();
    // Both an empty text and a list of only blank items without allow_blank end here, so nullptr
    // alone does not signal an error.
    if (entries.empty())
        return nullptr;
    char **array = g_new0(char *, entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i)
        array[i] = g_strdup(entries[i].c_str());
    return array;
}

// Appends a copy of text and keeps the vector NULL-terminated. *count is the number of strings
// plus the terminating NULL. The first call (array null) sets it to 2, with text at [0] and NULL
// at [1]. The next call resizes to 3 slots and writes [1] and [2].
void am_config_strv_append(char ***array, int32_t *count, const char *text)
{
    if (!*array) {
        *array = g_new0(char *, 16);
        *count = 2;
    } else {
        *array = g_renew(char *, *array, *count + 1);
        *count += 1;
    }
    (*array)[*count - 2] = g_strdup(text);
    (*array)[*count - 1] = nullptr;
}

// Appends to the info's wildcard list every line of the prefix-provided ini file that contains
// '*'. seen owns copies of the accepted patterns, so a pattern repeated in the file, or found
// later in the policy list, is added once. A missing or unreadable file adds nothing.
void am_config_set_proc_exception_wildcard_ini(_scanctrl_am_config_info *info, GHashTable *seen)
{
    std::string path = QAXDPrefix::GetInstance()->GetProcExceptWildcardIni();
    if (access(path.c_str(), F_OK) != 0) {
        int err = errno;
        QAXD_LOG_ERR("path %s doesn't exist. %s(%d)", path.c_str(), qaxd_strerror(err), err);
        return;
    }
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return;
    char line[4096];
    while (fgets(line, sizeof(line), file)) {
        size_t n = strlen(line);
        // Only trailing CR, LF and spaces are trimmed. Leading spaces stay, so " a*" and "a*" are
        // distinct patterns.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
            line[--n] = '\0';
        if (!strchr(line, '*') || g_hash_table_contains(seen, line))
            continue;
        g_hash_table_add(seen, g_strdup(line));
        am_config_strv_append(&info->exception_proc_list_array_wildcard, &info->n_exception_proc_list_array_wildcard,
                              line);
    }
    (void)fclose(file);
}

// Adds the policy's own process exceptions that contain '*', skipping any already in seen. It is
// called after the ini file with the same table, so ini patterns come first and duplicates are
// dropped.
void am_config_proc_exception_copy(_scanctrl_am_config_info *info, GHashTable *seen)
{
    if (!info->exception_proc_list_array)
        return;
    for (char **p = info->exception_proc_list_array; *p; ++p) {
        if (!strchr(*p, '*') || g_hash_table_contains(seen, *p))
            continue;
        g_hash_table_add(seen, g_strdup(*p));
        am_config_strv_append(&info->exception_proc_list_array_wildcard, &info->n_exception_proc_list_array_wildcard,
                              *p);
    }
}

// Leaves *array unchanged when text is null. Otherwise it overwrites *array with the split result,
// which is nullptr when splitting yields nothing or fails; only that case logs a notice.
static void split_into(char ***array, const char *text, int allow_blank, const char *trace)
{
    if (!text)
        return;
    *array = am_config_strsplit(text, allow_blank);
    if (!*array) {
        QAXD_LOG_NOTICE("[SCAN] am_config_strsplit() failed");
        return;
    }
    // Checking the level first skips the loop when debug logging is off.
    if (qaxd_log_enabled(QAXD_LOG_DEBUG))
        for (int i = 0; (*array)[i]; ++i)
            QAXD_LOG_DEBUG("[SCAN] %s[%d] %s", trace, i, (*array)[i]);
}

// Builds an info that takes ownership of config (freed in am_config_info_delete, not by the
// caller) and splits each list once. A list that is absent or splits to nothing leaves its array
// null, and the info is still returned.
_scanctrl_am_config_info *am_config_info_new(qaxd_am_config *config)
{
    auto *info = new (std::nothrow) _scanctrl_am_config_info();
    if (!info) {
        QAXD_LOG_ERR("[SCAN] pconfig_info_new() failed");
        return nullptr;
    }
    info->config = config;
    info->extlist_flags = config->extlist_flags;
    int blank = config->list_allow_blank_item != 0;
    split_into(&info->scan_dir_array, config->scan_dir_list, blank, "add scan_dir_array");
    split_into(&info->exception_dir_list_array, config->exception_dir_list, blank, "add exception_dir_list");
    split_into(&info->exception_file_list_array, config->exception_file_list, blank, "add exception_file_list");
    split_into(&info->exception_proc_list_array, config->exception_proc_list, blank, "add exception_proc_list");

    // The global setting decides first. 1 forces wildcard process exceptions on, -1 defers to the
    // policy's flag, and any other value turns them off. For example, global -1 with policy flag 0
    // gives 0, and then the SAP branch may run.
    int wildcard = sctrl_process_wildcard_exclusion_enable == 1 ||
                   (sctrl_process_wildcard_exclusion_enable == -1 && config->exception_proc_wildcard_enabled != 0);
    if (wildcard) {
        // Keys are g_strdup copies freed by g_free when the table is destroyed. The vector holds
        // its own copies, so destroying seen leaves them intact.
        GHashTable *seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        am_config_set_proc_exception_wildcard_ini(info, seen);
        am_config_proc_exception_copy(info, seen);
        g_hash_table_destroy(seen);
    } else if (sctrl_sap_enable) {
        // These fixed patterns are used only when wildcard exclusion is off and SAP support is on,
        // so the two sources never mix.
        static const char *const kSapPatterns[] = {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch",
                                                   "/sapmnt/*/exe/linux*/*/hdbxsengine"};
        for (const char *pattern : kSapPatterns)
            am_config_strv_append(&info->exception_proc_list_array_wildcard,
                                  &info->n_exception_proc_list_array_wildcard, pattern);
    }

    split_into(&info->extlist_ProcessExclude_array, config->extlist_ProcessExclude, blank,
               "add extlist_ProcessExclude");
    split_into(&info->extlist_ProcessBlock_array, config->extlist_ProcessBlock, blank, "add extlist_ProcessBlock");
    split_into(&info->extlist_Process_array, config->extlist_Process, blank, "add extlist_Process");
    split_into(&info->mime_typelist_ProcessExclude_array, config->mime_typelist_ProcessExclude, blank,
               "add mime_typelist_ProcessExclude");
    split_into(&info->mime_typelist_ProcessBlock_array, config->mime_typelist_ProcessBlock, blank,
               "add mime_typelist_ProcessBlock");
    split_into(&info->mime_typelist_Process_array, config->mime_typelist_Process, blank, "add mime_typelist_Process");

    SctrlHashSetConfig(config, &info->hash_config);
    info->type = kConfigInfoTag;
    gettimeofday(&info->created, nullptr);
    // Both timestamps start from the same gettimeofday value.
    info->created_mono = info->created;
    return info;
}

// Frees the info even if references remain, only logging the count. It frees the owned config and
// every split vector; g_strfreev ignores null vectors.
void am_config_info_delete(_scanctrl_am_config_info *info)
{
    if (!info)
        return;
    uint32_t ref = info->ref.load();
    if (ref > 0)
        QAXD_LOG_ERR("[SCAN] pconfig_info_delete() but ref=%u", ref);
    qaxd_event_free_am_config(info->config);
    char **arrays[] = {info->scan_dir_array,
                       info->exception_file_list_array,
                       info->exception_dir_list_array,
                       info->exception_proc_list_array,
                       info->exception_proc_list_array_wildcard,
                       info->extlist_ProcessExclude_array,
                       info->extlist_ProcessBlock_array,
                       info->extlist_Process_array,
                       info->mime_typelist_ProcessExclude_array,
                       info->mime_typelist_ProcessBlock_array,
                       info->mime_typelist_Process_array};
    for (char **array : arrays)
        g_strfreev(array);
    info->type = nullptr;
    delete info;
}

// Returns the info for config, creating one only if no stored config compares equal, so equal
// policies share one info. Neither path changes the reference count. The caller's config is
// deep-copied, so the caller keeps its own.
_scanctrl_am_config_info *scanctrl_am_config_add(_scanctrl_am_config_manager *manager, const qaxd_am_config *config)
{
    if (!scanctrl_am_config_manager_check(manager)) {
        QAXD_LOG_ERR("[SCAN] ERROR qaxd_am_config_t_add(): pconfig_manager type error.\n");
        return nullptr;
    }
    if (!config) {
        QAXD_LOG_ERR("[SCAN] qaxd_am_config_t_add(): pconfig is NULL.");
        return nullptr;
    }
    for (GList *l = manager->m_configlist; l; l = l->next) {
        auto *info = static_cast<_scanctrl_am_config_info *>(l->data);
        if (qaxd_am_config_t_equal(info->config, config)) {
            if (qaxd_log_enabled(QAXD_LOG_DEBUG)) {
                QAXD_LOG_DEBUG("[SCAN] config from KZM:");
                dump_am_config(config);
                QAXD_LOG_DEBUG("[SCAN] config in KZVA:");
                dump_am_config(info->config);
            }
            QAXD_LOG_NOTICE("[SCAN] scanctrl_am_config_add() old: %u", g_list_length(manager->m_configlist));
            return info;
        }
    }
    qaxd_am_config *copy = qaxd_am_config_copy(config);
    if (!copy) {
        QAXD_LOG_ERR("[SCAN] qaxd_am_config_t_copy() ERROR.");
        return nullptr;
    }
    _scanctrl_am_config_info *info = am_config_info_new(copy);
    if (!info) {
        QAXD_LOG_ERR("[SCAN] am_config_info_new() ERROR.");
        // am_config_info_new did not take the copy on failure, so the copy is freed here.
        qaxd_event_free_am_config(copy);
        return nullptr;
    }
    // An engine is created for the new info only when an sctrl manager is linked and has an active
    // object; its result is not checked.
    _sctrl_obj *obj = manager->m_sctrl_manager ? sctrl_active_obj(manager->m_sctrl_manager) : nullptr;
    if (obj)
        am_engine_new(obj->engine_manager, info);
    // Prepending puts the newest info first, so the duplicate scan above meets it first.
    manager->m_configlist = g_list_prepend(manager->m_configlist, info);
    QAXD_LOG_NOTICE("[SCAN] scanctrl_am_config_add() new: %u", g_list_length(manager->m_configlist));
    return info;
}
