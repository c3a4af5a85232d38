// The anti-malware configuration record: defaults, release, deep copy, equality, dump.
#include "qaxd_am_config.h"

#include <cstdlib>
#include <cstring>

#include "qaxd_log.h"

namespace {

// A null text counts as a value of its own: two nulls are equal, and null never equals any text,
// not even "". Otherwise strcmp decides.
bool text_equal(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Keeps a null pointer away from %s in the dump.
const char *text_or_null(const char *text) { return text ? text : "(null)"; }

// The block from flags up to scan_mode, compared field by field so that padding bytes
// never make two equal records differ.
bool flags_block_equal(const qaxd_am_config *a, const qaxd_am_config *b)
{
    // The path fields compare as pointers, so a record made by qaxd_am_config_copy, which shares
    // its source's path pointers, compares equal on them.
    return a->flags == b->flags && a->scanlayer_decompress == b->scanlayer_decompress &&
           a->scanlayer_msg == b->scanlayer_msg && a->scanlayer_ole == b->scanlayer_ole &&
           a->scanlayer_rtf == b->scanlayer_rtf && a->extract_file_count == b->extract_file_count &&
           a->extract_file_ratio == b->extract_file_ratio && a->extract_file_size == b->extract_file_size &&
           a->cfg_spyware == b->cfg_spyware && a->cfg_greyarea == b->cfg_greyarea &&
           a->cfg_product_id == b->cfg_product_id && a->cfg_PETrapSensitivity == b->cfg_PETrapSensitivity &&
           a->cfg_ScriptPatternOption == b->cfg_ScriptPatternOption && a->cfg_MailTrap == b->cfg_MailTrap &&
           a->cfg_aggressive == b->cfg_aggressive && a->path_hospital == b->path_hospital &&
           a->path_tmp == b->path_tmp && a->path_extract == b->path_extract && a->path_log == b->path_log &&
           a->heuristic_level == b->heuristic_level && a->memory_decompress_size == b->memory_decompress_size &&
           a->verbose_level == b->verbose_level && a->active_action_enable == b->active_action_enable &&
           a->action_1st == b->action_1st && a->action_2nd == b->action_2nd && a->action_other == b->action_other &&
           a->action_generic == b->action_generic &&
           memcmp(a->type_action_1st, b->type_action_1st, sizeof(a->type_action_1st)) == 0 &&
           memcmp(a->type_action_2nd, b->type_action_2nd, sizeof(a->type_action_2nd)) == 0 &&
           a->cfg_scanole == b->cfg_scanole && a->cfg_scanole_exploit == b->cfg_scanole_exploit &&
           a->scan_network_dir == b->scan_network_dir && a->cpu_limit == b->cpu_limit &&
           a->cpu_usage_level == b->cpu_usage_level && a->bridge_word == b->bridge_word && a->scan_mode == b->scan_mode;
}

} // namespace

extern "C" {

// Any owned text added to the record must be listed here and counted in
// QAXD_AM_CONFIG_OWNED_TEXTS. Otherwise free leaks it, copy shares it and equality ignores it.
void qaxd_am_config_owned_texts(qaxd_am_config *c, char **out[QAXD_AM_CONFIG_OWNED_TEXTS])
{
    // The initializer must hold exactly QAXD_AM_CONFIG_OWNED_TEXTS entries. Too many fails to
    // compile, and too few leaves null addresses that the callers' loops would dereference.
    char **fields[QAXD_AM_CONFIG_OWNED_TEXTS] = {
        &c->extlist_ArchProcessExclude,
        &c->extlist_ArchProcessBlock,
        &c->extlist_ArchProcess,
        &c->extlist_ProcessExclude,
        &c->extlist_ProcessBlock,
        &c->extlist_Process,
        &c->scan_dir_list,
        &c->exception_file_list,
        &c->exception_dir_list,
        &c->exception_proc_list,
        &c->bridge_texts[0],
        &c->bridge_texts[1],
        &c->bridge_texts[2],
        &c->mime_typelist_ProcessExclude,
        &c->mime_typelist_ProcessBlock,
        &c->mime_typelist_Process,
        &c->novk_rule_exclusion,
        &c->bmConfig.path_exclusion,
    };
    // out is really a pointer parameter, so the caller's array must hold all eighteen addresses
    // that this copy writes.
    memcpy(out, fields, sizeof(fields));
}

qaxd_am_config *qaxd_event_new_am_config(void)
{
    // calloc leaves every owned text null. It also leaves at 0 every field not set below:
    // config_id, list_allow_blank_item, exception_proc_wildcard_enabled,
    // novk_rule_exclusion_enabled, soDetectionEnabled, soSubmissionEnabled, file_hash_flags,
    // maxHashFileSizeMB and the bmConfig words.
    qaxd_am_config *c = static_cast<qaxd_am_config *>(calloc(1, sizeof(qaxd_am_config)));
    if (!c)
        return nullptr;
    // Against the named bits, 0x6215b sets SFLAG_ACTIVE_SCAN, SFLAG_EXPAND_LITE and
    // SFLAG_EXTRACT_ARCHIVE but not SFLAG_PROCESS_ALL_FILE, so a fresh record's dump shows 1, 1,
    // 1, 0 for them.
    c->flags = QAXD_AM_CONFIG_DEFAULT_FLAGS;
    c->scanlayer_decompress = 20;
    c->scanlayer_msg = 5;
    c->scanlayer_ole = 20;
    c->scanlayer_rtf = 5;
    c->extract_file_count = 10;
    c->extract_file_ratio = 0;
    // This equals INT32_MAX, so the dump's int cast prints it unchanged.
    c->extract_file_size = 2147483647u;
    c->cfg_spyware = 1;
    c->cfg_greyarea = 255;
    c->cfg_product_id = 2;
    c->cfg_PETrapSensitivity = 1;
    c->cfg_ScriptPatternOption = 0;
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 1;
    // The four paths point at string literals, which is why they are not among the owned texts and
    // are never freed.
    c->path_hospital = QAXD_AM_PATH_HOSPITAL;
    c->path_tmp = QAXD_AM_PATH_TMP;
    c->path_extract = QAXD_AM_PATH_EXTRACT;
    c->path_log = QAXD_AM_PATH_LOG;
    c->heuristic_level = 2;
    c->memory_decompress_size = 409600;
    c->verbose_level = 0;
    c->active_action_enable = 1;
    c->action_1st = QAXD_ACTION_BYPASS;
    c->action_2nd = QAXD_ACTION_BYPASS;
    c->action_other = 0;
    c->action_generic = 0;
    // memset fills bytes, which works here because the tables are uint8_t and 25 fits in a byte.
    // All 17 type entries start as bypass.
    memset(c->type_action_1st, QAXD_ACTION_BYPASS, sizeof(c->type_action_1st));
    memset(c->type_action_2nd, QAXD_ACTION_BYPASS, sizeof(c->type_action_2nd));
    c->cfg_scanole = 1;
    c->cfg_scanole_exploit = 1;
    c->scan_network_dir = 1;
    c->cpu_limit = 0;
    c->cpu_usage_level = 3;
    c->bridge_word = 1;
    c->scan_mode = 3;
    c->cfg_novk_aggressive_level = 4;
    // Each of the four advanced-engine levels starts as bypass for both the first and the second
    // action.
    memset(c->novk_action_1st, QAXD_ACTION_BYPASS, sizeof(c->novk_action_1st));
    memset(c->novk_action_2nd, QAXD_ACTION_BYPASS, sizeof(c->novk_action_2nd));
    c->overwrite_cdf_act = QAXD_ACTION_NOT_SET;
    c->overwrite_udf_act = QAXD_ACTION_NOT_SET;
    c->extlist_flags = 1;
    return c;
}

void qaxd_event_free_am_config(void *config)
{
    // The void pointer is cast back without any check, so only records from this module may be
    // passed.
    qaxd_am_config *c = static_cast<qaxd_am_config *>(config);
    if (!c)
        return;
    char **texts[QAXD_AM_CONFIG_OWNED_TEXTS];
    qaxd_am_config_owned_texts(c, texts);
    // free on a null text does nothing, so fields that were never set need no check.
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
    // The path fields are skipped because they point at literals or at caller-kept texts.
    free(c);
}

qaxd_am_config *qaxd_am_config_copy(const qaxd_am_config *config)
{
    if (!config) {
        QAXD_LOG(QAXD_LOG_ERR, "qaxd_am_config_t_copy(): pold_config is NULL.");
        return nullptr;
    }
    // On failure nothing has been allocated yet, so returning at once leaks nothing.
    qaxd_am_config *copy = static_cast<qaxd_am_config *>(calloc(1, sizeof(qaxd_am_config)));
    if (!copy) {
        QAXD_LOG(QAXD_LOG_ERR, "qaxd_am_config_t_copy(): calloc() failed.");
        return nullptr;
    }
    // The byte copy brings over every scalar, table and path pointer. At this point the owned
    // pointers still alias the source's strings and must not be freed through copy.
    memcpy(copy, config, sizeof(*copy));
    // Drop the borrowed pointers first, so that a failed duplicate frees only what this
    // copy owns.
    char **texts[QAXD_AM_CONFIG_OWNED_TEXTS];
    qaxd_am_config_owned_texts(copy, texts);
    const char *sources[QAXD_AM_CONFIG_OWNED_TEXTS];
    // Each source pointer is saved and the copy's field nulled before any strdup. A failure at
    // entry i then frees only the duplicates made for entries 0..i-1, never the source's strings.
    for (int i = 0; i < QAXD_AM_CONFIG_OWNED_TEXTS; i++) {
        sources[i] = *texts[i];
        *texts[i] = nullptr;
    }
    for (int i = 0; i < QAXD_AM_CONFIG_OWNED_TEXTS; i++) {
        // A null source text stays null in the copy rather than becoming "".
        if (!sources[i])
            continue;
        *texts[i] = strdup(sources[i]);
        if (!*texts[i]) {
            QAXD_LOG(QAXD_LOG_ERR, "qaxd_am_config_t_copy(): strdup() failed.");
            qaxd_event_free_am_config(copy);
            return nullptr;
        }
    }
    // Only these three paths get a default; a null path_extract stays null in the copy.
    if (!copy->path_hospital)
        copy->path_hospital = QAXD_AM_PATH_HOSPITAL;
    if (!copy->path_log)
        copy->path_log = QAXD_AM_PATH_LOG;
    if (!copy->path_tmp)
        copy->path_tmp = QAXD_AM_PATH_TMP;
    return copy;
}

// Cheap scalar tests run first, then the eighteen texts, and the flags block last. Only a mismatch
// in that block is logged.
bool qaxd_am_config_t_equal(const qaxd_am_config *a, const qaxd_am_config *b)
{
    if (!a) {
        QAXD_LOG(QAXD_LOG_ERR, "[AmConfig] qaxd_am_config_t_equal(): a is NULL.");
        return false;
    }
    if (!b) {
        QAXD_LOG(QAXD_LOG_ERR, "[AmConfig] qaxd_am_config_t_equal(): b is NULL.");
        return false;
    }
    // The tests before this line fail on a null argument even when both are null, so two null
    // records never compare equal.
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return false;
    char **ta[QAXD_AM_CONFIG_OWNED_TEXTS];
    char **tb[QAXD_AM_CONFIG_OWNED_TEXTS];
    // The const_cast only lets the address helper run; the loop below reads through those
    // addresses and never writes.
    qaxd_am_config_owned_texts(const_cast<qaxd_am_config *>(a), ta);
    qaxd_am_config_owned_texts(const_cast<qaxd_am_config *>(b), tb);
    // Texts match by content, not by address, so separate heap copies of "a;b" are equal, while
    // null against "" is not.
    for (int i = 0; i < QAXD_AM_CONFIG_OWNED_TEXTS; i++)
        if (!text_equal(*ta[i], *tb[i]))
            return false;
    // These advanced-engine fields lie outside the flags block and so need their own tests.
    if (a->cfg_novk_aggressive_level != b->cfg_novk_aggressive_level ||
        a->novk_rule_exclusion_enabled != b->novk_rule_exclusion_enabled ||
        a->soDetectionEnabled != b->soDetectionEnabled || a->soSubmissionEnabled != b->soSubmissionEnabled)
        return false;
    if (memcmp(a->novk_action_1st, b->novk_action_1st, sizeof(a->novk_action_1st)) != 0 ||
        memcmp(a->novk_action_2nd, b->novk_action_2nd, sizeof(a->novk_action_2nd)) != 0 ||
        a->overwrite_cdf_act != b->overwrite_cdf_act || a->overwrite_udf_act != b->overwrite_udf_act)
        return false;
    if (a->file_hash_flags != b->file_hash_flags || a->maxHashFileSizeMB != b->maxHashFileSizeMB ||
        a->extlist_flags != b->extlist_flags)
        return false;
    if (!text_equal(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion))
        return false;
    // This is the only mismatch that is logged, and it is logged at info level.
    if (!flags_block_equal(a, b)) {
        QAXD_LOG(QAXD_LOG_INFO, "qaxd_am_config_t_equal(): flags are not equal!\n");
        return false;
    }
    // The wildcard flag sits just before the flags block but is checked only here, last.
    return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled;
}

// One line per field; the dump ends as soon as debug logging is switched off.
#define AMCFG_LINE(fmt, ...)                                                                                           \
    do {                                                                                                               \
        if (!qaxd_log_enabled(QAXD_LOG_DEBUG))                                                                         \
            return 0;                                                                                                  \
        QAXD_LOG(QAXD_LOG_DEBUG, "[AmConfig] " fmt, ##__VA_ARGS__);                                                    \
    } while (0)
// The cast to int makes %d match the argument whatever the field's width: uint8_t, uint16_t or
// uint32_t.
#define AMCFG_NUM(label, value) AMCFG_LINE("%s %d", label, (int)(value))
#define AMCFG_TEXT(label, value) AMCFG_LINE("%s %s", label, text_or_null(value))

// The early return hidden in each line macro exits this function, so if debug logging is switched
// off midway, the dump stops partway and still returns 0.
int dump_am_config(const qaxd_am_config *config)
{
    // A null record logs nothing, not even the entry marker.
    if (!config)
        return 0;
    // The entry and exit lines carry the record's address, so a dump without its closing line was
    // cut short by the level check.
    AMCFG_LINE("%s(%p)", "-->dump_am_config", (const void *)config);
    AMCFG_NUM("==config_id =", config->config_id);
    AMCFG_NUM("==list_allow_blank_item =", config->list_allow_blank_item);
    AMCFG_TEXT("==scan_dir_list =", config->scan_dir_list);
    AMCFG_TEXT("==extlist_ArchProcessExclude =", config->extlist_ArchProcessExclude);
    AMCFG_TEXT("==extlist_ArchProcessBlock =", config->extlist_ArchProcessBlock);
    AMCFG_TEXT("==extlist_ArchProcess =", config->extlist_ArchProcess);
    AMCFG_TEXT("==extlist_ProcessExclude =", config->extlist_ProcessExclude);
    AMCFG_TEXT("==extlist_ProcessBlock =", config->extlist_ProcessBlock);
    AMCFG_TEXT("==extlist_Process =", config->extlist_Process);
    AMCFG_TEXT("==mime_typelist_ProcessExclude =", config->mime_typelist_ProcessExclude);
    AMCFG_TEXT("==mime_typelist_ProcessBlock =", config->mime_typelist_ProcessBlock);
    AMCFG_TEXT("==mime_typelist_Process =", config->mime_typelist_Process);
    AMCFG_TEXT("==exception_file_list =", config->exception_file_list);
    AMCFG_TEXT("==exception_dir_list =", config->exception_dir_list);
    AMCFG_TEXT("==exception_proc_list =", config->exception_proc_list);
    AMCFG_NUM("==exception_proc_wildcard_enabled =", config->exception_proc_wildcard_enabled);
    // The whole word is printed as eight hex digits; only the four named bits below get lines of
    // their own.
    AMCFG_LINE("%s  %08X", "==flags =", config->flags);
    AMCFG_LINE("%s  %d", "==SFLAG_ACTIVE_SCAN =", (config->flags & SFLAG_ACTIVE_SCAN) ? 1 : 0);
    AMCFG_LINE("%s  %d", "==SFLAG_PROCESS_ALL_FILE =", (config->flags & SFLAG_PROCESS_ALL_FILE) ? 1 : 0);
    AMCFG_LINE("%s  %d", "==SFLAG_EXTRACT_ARCHIVE =", (config->flags & SFLAG_EXTRACT_ARCHIVE) ? 1 : 0);
    AMCFG_LINE("%s  %d", "==SFLAG_EXPAND_LITE =", (config->flags & SFLAG_EXPAND_LITE) ? 1 : 0);
    AMCFG_NUM("==scanlayer_decompress =", config->scanlayer_decompress);
    AMCFG_NUM("==scanlayer_msg =", config->scanlayer_msg);
    AMCFG_NUM("==scanlayer_ole =", config->scanlayer_ole);
    AMCFG_NUM("==scanlayer_rtf =", config->scanlayer_rtf);
    AMCFG_NUM("==extract_file_count =", config->extract_file_count);
    AMCFG_NUM("==extract_file_ratio =", config->extract_file_ratio);
    AMCFG_NUM("==extract_file_size =", config->extract_file_size);
    AMCFG_NUM("==cfg_spyware =", config->cfg_spyware);
    AMCFG_NUM("==cfg_greyarea =", config->cfg_greyarea);
    // Unlike its neighbours, the product id is printed in hex.
    AMCFG_LINE("%s %08X", "==cfg_product_id =", config->cfg_product_id);
    AMCFG_NUM("==cfg_PETrapSensitivity =", config->cfg_PETrapSensitivity);
    AMCFG_NUM("==cfg_ScriptPatternOption =", config->cfg_ScriptPatternOption);
    AMCFG_NUM("==cfg_MailTrap =", config->cfg_MailTrap);
    AMCFG_NUM("==cfg_aggressive =", config->cfg_aggressive);
    AMCFG_NUM("==cfg_novk_aggressive_level=", config->cfg_novk_aggressive_level);
    AMCFG_NUM("==soDetectionEnabled=", config->soDetectionEnabled);
    AMCFG_NUM("==soSubmissionEnabled=", config->soSubmissionEnabled);
    AMCFG_TEXT("==path_hospital =", config->path_hospital);
    AMCFG_TEXT("==path_tmp =", config->path_tmp);
    AMCFG_TEXT("==path_log =", config->path_log);
    AMCFG_NUM("==heuristic_level =", config->heuristic_level);
    AMCFG_NUM("==memory_decompress_size =", config->memory_decompress_size);
    AMCFG_NUM("==verbose_level =", config->verbose_level);
    AMCFG_NUM("==active_action_enable =", config->active_action_enable);
    AMCFG_NUM("==action_1st =", config->action_1st);
    AMCFG_NUM("==action_2nd =", config->action_2nd);
    AMCFG_NUM("==action_other =", config->action_other);
    AMCFG_NUM("==action_generic =", config->action_generic);
    // Only novk_action_1st is printed, with indices 0..3 labelled as levels 1..4. novk_action_2nd,
    // both per-type tables, path_extract, the bridge fields, the hash fields, extlist_flags and
    // the bmConfig words are not dumped.
    AMCFG_NUM("==action NOVK aggressive level 1 =", config->novk_action_1st[0]);
    AMCFG_NUM("==action NOVK aggressive level 2 =", config->novk_action_1st[1]);
    AMCFG_NUM("==action NOVK aggressive level 3 =", config->novk_action_1st[2]);
    AMCFG_NUM("==action NOVK aggressive level 4 =", config->novk_action_1st[3]);
    AMCFG_NUM("==overwrite_cdf_act =", config->overwrite_cdf_act);
    AMCFG_NUM("==overwrite_udf_act =", config->overwrite_udf_act);
    AMCFG_NUM("==NOVK rule exclusion enabled =", config->novk_rule_exclusion_enabled);
    AMCFG_TEXT("==NOVK rule exclusion =", config->novk_rule_exclusion);
    AMCFG_NUM("==scan_mode =", config->scan_mode);
    AMCFG_LINE("==cpu_usage_level = %d", (int)config->cpu_usage_level);
    AMCFG_LINE("==cpu_limit = %d", (int)config->cpu_limit);
    AMCFG_LINE("==config->cfg_scanole = %d", (int)config->cfg_scanole);
    AMCFG_LINE("==cfg_scanole_exploit = %d", (int)config->cfg_scanole_exploit);
    // This goes through text_or_null, like the other texts, so a missing exclusion prints as
    // "(null)".
    AMCFG_LINE("==BM path exclusion = %s", text_or_null(config->bmConfig.path_exclusion));
    AMCFG_LINE("%s(%p)", "<--dump_am_config", (const void *)config);
    return 0;
}

} // extern "C"
