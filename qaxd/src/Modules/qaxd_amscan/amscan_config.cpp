/*
 * Turns a VM configuration into the real-time scan record: each policy's comma-separated
 * directory, process and extension texts become heap string lists in a filter, the filters fill an
 * array sized by the policy count, and the hour-of-week indexes and feature bits sit beside them.
 * Every allocation passes a countdown so a test can make one chosen allocation fail, and each
 * builder frees what it had built before returning NULL. The free functions accept NULL and partly
 * filled records, because lists never set stay NULL with count 0 from calloc.
 */
#include "amscan_config.h"

#include <stdlib.h>
#include <string.h>

#include "qaxd_log.h"

int amscan_config_fail_alloc_at = -1;

namespace {

bool AllocAllowed()
{
    if (amscan_config_fail_alloc_at < 0)
        return true;
    // Post-decrement: set to 2, the first two allocations succeed, the third fails and leaves the
    // counter at -1, so later ones succeed again; one setting makes exactly one allocation fail.
    return amscan_config_fail_alloc_at-- != 0;
}

void *Calloc(size_t n, size_t size) { return AllocAllowed() ? calloc(n, size) : nullptr; }

char *Strndup(const char *s, size_t n) { return AllocAllowed() ? strndup(s, n) : nullptr; }

} // namespace

// count is zeroed first so every failure path leaves it 0.
char **AmscanConfigCopyStringList(const char *text, uint32_t *count)
{
    *count = 0;
    if (!text)
        return nullptr;
    // Tokens are runs of non-commas; the first entry starts at the text's first character.
    size_t len = strlen(text);
    uint32_t n = 0;
    // This pass only counts tokens so the pointer array is allocated once at its final size;
    // ",a,,b" counts 2.
    for (size_t i = 0; i < len;) {
        while (i < len && text[i] == ',')
            i++;
        if (i == len)
            break;
        n++;
        while (i < len && text[i] != ',')
            i++;
    }
    if (n == 0)
        n = 1; // no token: the whole text is the one entry
    char **list = static_cast<char **>(Calloc(n, sizeof(char *)));
    if (!list)
        return nullptr;
    size_t i = 0;
    // The first entry keeps leading commas because start is not moved for e == 0: ",a,,b" gives
    // ",a" and "b", "a,b" gives "a" and "b", and ",,," (n forced to 1) gives ",,," whole.
    for (uint32_t e = 0; e < n; e++) {
        size_t start = i;
        while (i < len && text[i] == ',')
            i++;
        if (e > 0)
            start = i;
        while (i < len && text[i] != ',')
            i++;
        list[e] = Strndup(text + start, i - start);
        if (!list[e]) {
            // Only the e entries already duplicated are freed.
            AmscanConfigFreeStringList(list, e);
            return nullptr;
        }
    }
    *count = n;
    return list;
}

void AmscanConfigFreeStringList(char **list, uint32_t count)
{
    // With count 0 only the array is freed, so count must equal the number of filled entries.
    if (!list || count == 0) {
        free(list);
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

void AmscanConfigFreeFilter(qaxd_rtscan_filter *filter)
{
    if (!filter)
        return;
    AmscanConfigFreeStringList(filter->include_dirs, filter->nr_include_dir);
    AmscanConfigFreeStringList(filter->exclude_dirs, filter->nr_exclude_dir);
    AmscanConfigFreeStringList(filter->exclude_procs, filter->nr_exclude_proc);
    AmscanConfigFreeStringList(filter->include_exts, filter->nr_include_ext);
    AmscanConfigFreeStringList(filter->exclude_exts, filter->nr_exclude_ext);
    free(filter);
}

void AmscanConfigFree(qaxd_rtscan_config *config)
{
    if (!config)
        return;
    if (config->filters) {
        // Slots left NULL by the builder pass AmscanConfigFreeFilter's NULL check.
        for (int32_t i = 0; i < config->nr_config; i++)
            AmscanConfigFreeFilter(config->filters[i]);
        free(config->filters);
    }
    free(config);
}

// A NULL text leaves its list NULL and count 0. On a copy failure the whole filter is freed; the
// failing list is NULL with its count already zeroed by AmscanConfigCopyStringList.
qaxd_rtscan_filter *AmscanConfigGenerateFilter(const qaxd_am_config *am)
{
    qaxd_rtscan_filter *f = static_cast<qaxd_rtscan_filter *>(Calloc(1, sizeof(qaxd_rtscan_filter)));
    if (!f)
        return nullptr;
    struct {
        const char *text;
        char ***list;
        uint32_t *count;
    } lists[] = {
        {am->scan_dir_list, &f->include_dirs, &f->nr_include_dir},
        {am->exception_dir_list, &f->exclude_dirs, &f->nr_exclude_dir},
        {am->exception_proc_list, &f->exclude_procs, &f->nr_exclude_proc},
        {am->extlist_Process, &f->include_exts, &f->nr_include_ext},
        {am->extlist_ProcessExclude, &f->exclude_exts, &f->nr_exclude_ext},
    };
    for (auto &l : lists) {
        if (!l.text)
            continue;
        *l.list = AmscanConfigCopyStringList(l.text, l.count);
        if (!*l.list) {
            AmscanConfigFreeFilter(f);
            return nullptr;
        }
    }
    // Inverted sense: a policy that scans network directories stores 0, one that does not stores
    // 1.
    f->cfg_not_scan_network_directory = am->scan_network_dir ? 0 : 1;
    return f;
}

qaxd_rtscan_config *AmscanConfigGenerateFromVMConfig(const qaxd_vm_config *vm)
{
    qaxd_rtscan_config *c = static_cast<qaxd_rtscan_config *>(Calloc(1, sizeof(qaxd_rtscan_config)));
    if (!c)
        return nullptr;
    c->ms_idx = (int8_t)vm->ms_idx; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
    c->ss_idx = (int8_t)vm->ss_idx; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; h++) {
        c->rts_idx[h] = (int8_t)vm->rts_idx[h]; // NOLINT(bugprone-signed-char-misuse): 255 (none) becomes -1
        // After the cast only VM values 0 to 127 are non-negative, so any hour holding one of them
        // sets the REALTIME bit.
        if (c->rts_idx[h] >= 0)
            c->rtFeaturesOn |= AMSCAN_RT_FEATURE_REALTIME;
    }
    if (vm->sensor.sensor_indicator_enabled || vm->sensor.sensor_activity_enabled)
        c->rtFeaturesOn |= AMSCAN_RT_FEATURE_SENSOR;
    memcpy(c->uuid, vm->uuid, sizeof(c->uuid));
    // calloc(0) may give NULL; an empty array is never read, so only n > 0 needs one.
    int32_t n = vm->n_am_config;
    // n <= 0 still allocates one slot, so NULL here always means out of memory, while nr_config
    // stays 0.
    c->filters = static_cast<qaxd_rtscan_filter **>(Calloc(n > 0 ? n : 1, sizeof(qaxd_rtscan_filter *)));
    if (!c->filters) {
        free(c);
        return nullptr;
    }
    // nr_config is set before filling so AmscanConfigFree, on a later failure, walks all n slots;
    // unfilled ones are still NULL from Calloc.
    c->nr_config = n > 0 ? n : 0;
    if (n <= 0)
        return c;
    for (int32_t i = 0; i < n; i++) {
        // A NULL am_configs array leaves every slot NULL, as a single missing policy does.
        const qaxd_am_config *am = vm->am_configs ? vm->am_configs[i] : nullptr;
        if (!am)
            continue; // a missing policy leaves its filter none
        c->filters[i] = AmscanConfigGenerateFilter(am);
        if (!c->filters[i]) {
            AmscanConfigFree(c);
            return nullptr;
        }
    }
    return c;
}

void AmscanConfigDump(const qaxd_rtscan_config *config)
{
    // Nothing is formatted when debug logging is off.
    if (!config || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG_DEBUG(">>> %s() uuid=%s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x", "AmscanConfigDump",
                   config->uuid, config->nr_config, config->ms_idx, config->ss_idx, config->rtFeaturesOn);
    char hours[QAXD_HOURS_PER_WEEK + 1];
    // Hours without real-time scanning print '*', others '0' plus the index, so index 2 prints
    // '2'.
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; h++)
        hours[h] = config->rts_idx[h] < 0 ? '*' : (char)('0' + config->rts_idx[h]);
    hours[QAXD_HOURS_PER_WEEK] = '\0';
    for (int32_t i = 0; i < config->nr_config; i++) {
        const qaxd_rtscan_filter *f = config->filters ? config->filters[i] : nullptr;
        if (f) {
            QAXD_LOG_DEBUG("  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, nr_exclude_ext=%d, "
                           "nr_exclude_dir=%d, nr_exclude_proc=%d, cfg_not_scan_network_directory=%d",
                           i, f->nr_include_ext, f->nr_include_dir, f->nr_exclude_ext, f->nr_exclude_dir,
                           f->nr_exclude_proc, f->cfg_not_scan_network_directory);
            struct {
                const char *name;
                char **list;
                uint32_t count;
            } lists[] = {
                {"include_exts", f->include_exts, f->nr_include_ext},
                {"include_dirs", f->include_dirs, f->nr_include_dir},
                {"exclude_exts", f->exclude_exts, f->nr_exclude_ext},
                {"exclude_dirs", f->exclude_dirs, f->nr_exclude_dir},
                {"exclude_procs", f->exclude_procs, f->nr_exclude_proc},
            };
            for (auto &l : lists)
                for (uint32_t k = 0; l.list && k < l.count; k++)
                    if (l.list[k])
                        QAXD_LOG_DEBUG("    %s[%d]=%s", l.name, (int)k, l.list[k]);
        }
        // The hour table is logged once per config entry, so a record with nr_config 0 logs only
        // the opening and closing lines.
        QAXD_LOG_DEBUG("  rts_idx: %s", hours);
    }
    QAXD_LOG_DEBUG("<<< %s()", "AmscanConfigDump");
}
