// Module-wide settings of scan control and the parser of its argument string.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qaxd_log.h"
#include "scanctrl.h"

int sctrl_max_objs;
int sctrl_mmap_threshold;
int sctrl_audit_performance;
int sctrl_extract_file_count;
int sctrl_extract_file_ratio;
int sctrl_extract_file_size;
int sctrl_active_content_quick;
int sctrl_debug_qvdt;
int sctrl_virus_info_count;
int sctrl_object_info_count;
int sctrl_error_info_count;
int sctrl_debug_read_unit;
int sctrl_novk_paging_enable;
int sctrl_zeapix_enable;
int sctrl_filetype_cache_enable;
int sctrl_tuvo_try_update;
int sctrl_process_wildcard_exclusion_enable;
int sctrl_tuvo_ipresolve_mode;

pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t am_engine_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> sctrl_is_going_to_stop {0};
int sctrl_sap_enable;

namespace {

struct Setting {
    const char *key;
    int *value;
    int fallback;
    const char *log_name; // as the notice line names it; none: not logged
};

const Setting kSettings[] = {
    {"max_objs", &sctrl_max_objs, SCTRL_MAX_OBJS, nullptr},
    {"mmap_threshold", &sctrl_mmap_threshold, 4096, "mmap_threshold"},
    {"audit_performance", &sctrl_audit_performance, 0, "audit_performance"},
    {"extract_file_count", &sctrl_extract_file_count, -1, "extract_file_count"},
    {"extract_file_ratio", &sctrl_extract_file_ratio, -1, "extract_file_radio"},
    {"extract_file_size", &sctrl_extract_file_size, -1, "extract_file_size"},
    {"active_content_quick", &sctrl_active_content_quick, 0, "active_content_quick"},
    {"debug_qvdt", &sctrl_debug_qvdt, 0, "sctrl_debug_qvdt"},
    {"virus_info_count", &sctrl_virus_info_count, INT_MAX, "virus_info_count"},
    {"object_info_count", &sctrl_object_info_count, INT_MAX, "object_info_count"},
    {"error_info_count", &sctrl_error_info_count, INT_MAX, "error_info_count"},
    {"debug_read_unit", &sctrl_debug_read_unit, INT_MAX, "debug_read_unit"},
    {"novk_paging_enable", &sctrl_novk_paging_enable, 1, "novk_paging_enable"},
    {"zeapix_enable", &sctrl_zeapix_enable, -1, "zeapix_enable"},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, 0, "filetype_cache_enable"},
    {"tuvo_try_update", &sctrl_tuvo_try_update, 1, "tuvo_try_update"},
    {"process_wildcard_exclusion_enable", &sctrl_process_wildcard_exclusion_enable, -1,
     "process_wildcard_exclusion_enable"},
    {"tuvo_ipresolve_mode", &sctrl_tuvo_ipresolve_mode, 0, "tuvo_ipresolve_mode"},
};

} // namespace

// Sets every setting to its fallback, so a key left out of the next argument string never keeps a
// value from an earlier parse.
void sctrl_settings_reset(void)
{
    for (const Setting &s : kSettings)
        *s.value = s.fallback;
}

// Reads "key=value" pairs split by commas, e.g. "max_objs=8,mmap_threshold=0". Each value goes
// through atoi, so text that is not a number gives 0. Keys not in kSettings are skipped, and a key
// given twice keeps its last value.
void sctrl_parse_arg(const char *args)
{
    sctrl_settings_reset();
    if (args) {
        char buf[512];
        // strtok_r writes into the text it splits, so the parse runs on a copy. Only the first 511
        // characters are kept, and a longer string is cut, possibly in the middle of a pair.
        strncpy(buf, args, sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = '\0';
        char *pair_save = nullptr;
        // strtok_r passes over empty fields, so ",," or a leading comma adds no pair.
        for (char *pair = strtok_r(buf, ",", &pair_save); pair; pair = strtok_r(nullptr, ",", &pair_save)) {
            char *kv_save = nullptr;
            char *key = strtok_r(pair, "=", &kv_save);
            // For "a=b=c" the value is "b" and the rest is dropped. "key=" has no value, and "=5"
            // yields key "5" with no value, so both stop the loop.
            char *value = key ? strtok_r(nullptr, "=", &kv_save) : nullptr;
            if (!key || !value)
                break; // a pair without key or value ends the parsing
            for (const Setting &s : kSettings) {
                if (strcmp(key, s.key) == 0) {
                    *s.value = atoi(value);
                    break;
                }
            }
        }
    }
    // Clamped after the parse so that a bad or missing value falls back. For example, max_objs=0
    // or a negative value becomes SCTRL_MAX_OBJS.
    if (sctrl_max_objs < 1 || sctrl_max_objs > SCTRL_MAX_OBJS)
        sctrl_max_objs = SCTRL_MAX_OBJS;
    // Only 0, 1 and 2 are accepted, so a value of 5 is reset to 0.
    if (sctrl_tuvo_ipresolve_mode < 0 || sctrl_tuvo_ipresolve_mode > 2)
        sctrl_tuvo_ipresolve_mode = 0;
    // Every parse writes one notice line per row with a log name, showing the final value after
    // clamping.
    for (const Setting &s : kSettings)
        if (s.log_name)
            QAXD_LOG_NOTICE("[SCAN] %s=%d", s.log_name, *s.value);
}

// Defaults hold before any parse (a test linking the core directly).
namespace {
// Its constructor runs during static initialization and resets the settings from kSettings, which
// is defined earlier in this file.
struct SettingsInit {
    SettingsInit() { sctrl_settings_reset(); }
} settings_init;
} // namespace
