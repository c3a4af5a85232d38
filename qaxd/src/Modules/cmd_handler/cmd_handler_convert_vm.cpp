// A VM policy into the daemon's qaxd_vm_config record: its scan configurations, which of
// them serves manual, scheduled and (per hour of the week) real-time scans, and the VM's
// scan-cache settings.
#include "cmd_handler.h"
#include "cmd_handler_convert.h"
#include "qaxd_log.h"
#include "scancache/scancache.h"
#include "scancache/scancache_policy.h"
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The items text of the list element with that id, as a new heap string; none when no
// element has that id. fail tells an allocation failure.
char *FindItems(int id, const KzaCore::XMLObjectList &list, bool &fail)
{
    // fail is written only when an element is found, and a success overwrites it with false.
    // Callers therefore stop looking up further lists once fail is set.
    const auto *obj = dynamic_cast<const KzaCore::CIdNameItemsObject *>(find_idobject(id, list));
    if (!obj)
        return nullptr;
    char *copy = strdup(obj->items.utf8_str());
    fail = copy == nullptr;
    return copy;
}

std::string Mb(const wxString &text)
{
    // An unconvertible text gives the same empty string as empty text, so the two cases cannot be
    // told apart downstream.
    wxCharBuffer mb = text.mb_str();
    if (!mb.data() || (mb.length() == 0 && !text.empty()))
        return std::string();
    return std::string(mb.data(), mb.length());
}

// Second actions follow the first: deny, delete and quarantine leave nothing to do after
// them, a failed clean falls back to quarantine.
uint8_t SecondAction(uint8_t first, uint8_t current)
{
    // For example, a first action of QUARANTINE gives NOT_SET, CLEAN gives QUARANTINE, and BYPASS
    // or NOT_SET keep the current second action.
    if (first == QAXD_ACTION_DELETE || first == QAXD_ACTION_QUARANTINE || first == QAXD_ACTION_DENY)
        return QAXD_ACTION_NOT_SET;
    if (first == QAXD_ACTION_CLEAN)
        return QAXD_ACTION_QUARANTINE;
    return current;
}

// Hours of the week of a schedule (local encoding, possibly shorter than 168); false when
// the id names no schedule.
bool HourOfWeek(int schedule_id, const KzaCore::XMLObjectList &schedules, std::string &hours)
{
    // The schedule's hours may come back shorter than a week, or empty after a failed conversion.
    // Both cases are accepted and simply cover fewer hours.
    const auto *s = dynamic_cast<const KzaCore::CSchedule *>(find_idobject(schedule_id, schedules));
    if (!s)
        return false;
    hours = Mb(s->hours);
    return true;
}

int ConvertAssignment(const KzaPluginAm::CAmVmConfig &policy, const KzaPluginAm::CAmAssignment &a,
                      qaxd_vm_config *record, int8_t priority[QAXD_HOURS_PER_WEEK])
{
    // An unknown id gives -1, which is stored in the unsigned index as 255. compact_vm_config
    // reads it back as a signed -1, meaning no configuration.
    int ix = get_idobject_index(a.antiMalwareId, policy.AntiMalwares);
    switch (a.antiMalwareType) {
    // Type 1 sets the manual index and type 2 the scheduled one; a later assignment of the same
    // type replaces an earlier one. Other types, apart from 0, are ignored.
    case 1: record->ms_idx = static_cast<uint8_t>(ix); break;
    case 2: record->ss_idx = static_cast<uint8_t>(ix); break;
    case 0: {
        std::string hours;
        if (!HourOfWeek(a.antiMalwareRealTimeScheduleId, policy.Schedules, hours)) {
            QAXD_LOG_CRIT("get_hour_of_week() failed\n");
            return -1;
        }
        // Priorities outside a signed byte would wrap; they are clamped before comparing.
        int p = a.antiMalwareRealTimePriority;
        // For example, 300 clamps to 127. Since every hour starts at 127 and the test below is
        // strict, such an assignment never takes an hour.
        p = p < SCHAR_MIN ? SCHAR_MIN : p > SCHAR_MAX ? SCHAR_MAX : p;
        // A shorter schedule text covers only the hours it has.
        for (size_t h = 0; h < QAXD_HOURS_PER_WEEK && h < hours.size(); h++) {
            // Any character other than '0' marks the hour active. A lower priority value wins, and
            // on a tie the earlier assignment keeps the hour. For example, A with priority 5 on
            // hours 0-1, then B with priority 3 on hours 1-2, leaves hour 0 to A and hours 1-2 to
            // B.
            if (hours[h] != '0' && priority[h] > p) {
                record->rts_idx[h] = static_cast<int8_t>(ix);
                priority[h] = static_cast<int8_t>(p);
            }
        }
        break;
    }
    default: break;
    }
    return 0;
}

} // namespace

int compact_vm_config(qaxd_vm_config *record)
{
    int n = record->n_am_config;
    std::vector<int> refs(static_cast<size_t>(n), 0), renumber(static_cast<size_t>(n), -1);
    // Indexes outside 0..n-1, including the -1 for no configuration, are not counted.
    auto ref = [&](int ix) {
        if (ix >= 0 && ix < n)
            refs[static_cast<size_t>(ix)]++;
    };
    // The unsigned indexes are read as signed bytes, so 255 is seen as -1.
    ref(static_cast<int8_t>(record->ms_idx));
    ref(static_cast<int8_t>(record->ss_idx));
    for (int8_t ix : record->rts_idx)
        ref(ix);
    int k = 0;
    // Referenced configurations move down and keep their order; unreferenced ones are freed. For
    // example, n = 3 with ms at 2 and every hour at 0 gives refs {168, 0, 1} and renumber {0, -1,
    // 1}: configuration 1 is freed and ms becomes 1.
    for (int i = 0; i < n; i++) {
        if (refs[static_cast<size_t>(i)]) {
            renumber[static_cast<size_t>(i)] = k;
            record->am_configs[k++] = record->am_configs[i];
        } else {
            qaxd_event_free_am_config(record->am_configs[i]);
        }
    }
    // The slots past k still point at moved configurations; clearing them leaves each
    // configuration held once.
    for (int i = k; i < n; i++)
        record->am_configs[i] = nullptr;
    record->n_am_config = k;
    // Out-of-range indexes pass through unchanged. In-range ones always have a new number, because
    // the referenced ones are exactly those that were counted.
    auto renum = [&](int ix) { return ix >= 0 && ix < n ? renumber[static_cast<size_t>(ix)] : ix; };
    if (static_cast<int8_t>(record->ms_idx) >= 0)
        record->ms_idx = static_cast<uint8_t>(renum(static_cast<int8_t>(record->ms_idx)));
    if (static_cast<int8_t>(record->ss_idx) >= 0)
        record->ss_idx = static_cast<uint8_t>(renum(static_cast<int8_t>(record->ss_idx)));
    for (int8_t &ix : record->rts_idx)
        if (ix >= 0)
            ix = static_cast<int8_t>(renum(ix));
    // Always 0, so its result carries no error.
    return 0;
}

qaxd_vm_config *convert_vm_config(KzAm_VmId &vm, KzaPluginAm::CAmVmConfig &policy, int from_agent)
{
    // n counts every child. Any child that is not a CAmConfig fails the whole conversion below, so
    // am_configs[i] always matches child i and the positions returned by get_idobject_index.
    int n = count_idobject(policy.AntiMalwares);
    qaxd_vm_config *record = qaxd_event_new_vm_config(vm, n);
    if (!record) {
        QAXD_LOG_CRIT("qaxd_event_new_vm_config() failed\n");
        return nullptr;
    }
    record->conf_from_agent = from_agent;
    std::vector<const KzaPluginAm::CAmConfig *> configs;
    for (const KzaCore::XMLObject *item : *policy.AntiMalwares.Children()) {
        const auto *c = dynamic_cast<const KzaPluginAm::CAmConfig *>(item);
        qaxd_am_config *am = c ? convert_am_config(policy, *c) : nullptr;
        if (!am) {
            QAXD_LOG_CRIT("convert_am_config() failed\n");
            qaxd_event_free_vm_config(record);
            return nullptr;
        }
        record->am_configs[configs.size()] = am;
        configs.push_back(c);
    }

    int8_t priority[QAXD_HOURS_PER_WEEK];
    // 127 is the largest signed byte, so the first assignment with a lower clamped priority takes
    // each hour.
    memset(priority, 127, sizeof(priority));
    const KzaPluginAm::CAmScanCachePolicyAssignment &cache = policy.ScanCachePolicyAssignment;
    const uint32_t tenant = static_cast<uint32_t>(policy.tenantId);
    for (const KzaCore::XMLObject *item : *policy.AntiMalwareAssignments.Children()) {
        const auto *a = dynamic_cast<const KzaPluginAm::CAmAssignment *>(item);
        if (!a)
            continue;
        // The index check follows ConvertAssignment. An assignment naming an unknown configuration
        // therefore fails the whole VM conversion, and the record, with any index already written,
        // is freed.
        int rc = ConvertAssignment(policy, *a, record, priority);
        if (rc != 0) {
            QAXD_LOG_CRIT("convert_am_assignment() failed: %d\n", rc);
            qaxd_event_free_vm_config(record);
            return nullptr;
        }
        int ix = get_idobject_index(a->antiMalwareId, policy.AntiMalwares);
        if (ix < 0 || ix >= n) {
            QAXD_LOG_CRIT("Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n", a->antiMalwareId, ix, n);
            qaxd_event_free_vm_config(record);
            return nullptr;
        }
        // Assignment types outside 0..2 keep this initial type and cache policy 0 and are still
        // passed to the scan cache.
        scancache_type_t type = 4;
        int cache_policy = 0;
        switch (a->antiMalwareType) {
        case 0: type = SCANCACHE_TYPE_AM_RT, cache_policy = cache.amRealTime; break;
        case 1: type = SCANCACHE_TYPE_AM, cache_policy = cache.amOnDemand; break;
        case 2: type = SCANCACHE_TYPE_AM_S, cache_policy = cache.amScheduled; break;
        default: break;
        }
        // The identity is the configuration text with its per-scan members nulled, so
        // configurations that differ only in those members share scan-cache entries.
        wxString identity = normalise_am_config(*configs[static_cast<size_t>(ix)]);
        // These scan-cache settings take effect at once, outside the returned record, and are not
        // undone if the conversion later fails.
        scancache_vm_cfg_set(vm, type, static_cast<uint32_t>(cache_policy), tenant, identity.utf8_str());
    }
    for (const KzaCore::XMLObject *item : *policy.ScanCachePolicys.Children()) {
        const auto *p = dynamic_cast<const KzaPluginAm::CAmScanCachePolicy *>(item);
        // Policies are keyed by tenant and policy id; an unconvertible include or exclude text is
        // passed as an empty string.
        if (p)
            scancache_policy_set(tenant, static_cast<uint32_t>(p->id), static_cast<uint32_t>(p->expiryTimeSecs),
                                 p->useUSN, Mb(p->includes).c_str(), Mb(p->excludes).c_str());
    }
    scancache_vm_cfg_set(vm, SCANCACHE_TYPE_IM, static_cast<uint32_t>(cache.im), tenant, "");
    // Compaction runs after the scan-cache calls have used the original indexes; its result is
    // ignored because it is always 0.
    compact_vm_config(record);

    const KzaPluginAm::CSensorDataSetting &s = policy.SensorDataSetting;
    record->sensor.sensor_indicator_enabled = s.sensorIndicatorEnabled;
    record->sensor.sensor_activity_enabled = s.sensorActivityEnabled;
    record->sensor.calculate_all_file_hashes = s.calculateAllFileHashesEnabled;
    record->sensor.activity_data_format = s.activityDataFormat;
    record->sensor.activity_debug_mode = s.activityDebugMode;
    // An unconvertible override still yields a heap copy of "", and a failed strdup leaves the
    // field null.
    record->sensor.filtering_rules_override = strdup(Mb(s.filteringRulesOverride).c_str());
    record->sensor.w7_nuro_enabled = s.w7NuroEnabled;
    record->sensor.p3vx_ioc_enabled = s.p3vxIocEnabled;
    record->sensor.file_chmod_event_enabled = s.fileChmodEventEnabled;
    record->sensor.file_delete_event_enabled = s.fileDeleteEventEnabled;
    record->sensor.file_types_all_supported = s.fileTypesAllSupported;

    const KzaPluginAm::CAmKernelExclusionHiddenSetting &k = policy.KernelExclusionHiddenSetting;
    const struct {
        const wxString *text;
        char **field;
        const char *what;
        bool all;
    } kExclusions[] = {
        {&k.kenelExcludeFolder, &record->kernel_exclude_folder, "folder", false},
        {&k.kenelExcludeFile, &record->kernel_exclude_file, "file", false},
        {&k.excludeProcess, &record->kernel_exclude_process, "process", false},
        {&k.excludeFolderAll, &record->kernel_exclude_folder_all, "folder", true},
        {&k.excludeFileAll, &record->kernel_exclude_file_all, "file", true},
        {&k.excludeProcessAll, &record->kernel_exclude_process_all, "process", true},
    };
    // An exclusion that cannot be converted leaves its field as the new record had it. Empty text
    // still gets an empty copy, and only successful copies are logged.
    for (const auto &e : kExclusions) {
        wxCharBuffer mb = e.text->mb_str();
        if (!mb.data() || (mb.length() == 0 && !e.text->empty()))
            continue;
        *e.field = strdup(mb.data());
        if (*e.field)
            QAXD_LOG_INFO("%s kernel_exclusion%s: %s", e.what, e.all ? " for all" : "", *e.field);
    }
    return record;
}

qaxd_am_config *convert_am_config(const KzaPluginAm::CAmVmConfig &vm_policy, const KzaPluginAm::CAmConfig &c)
{
    qaxd_am_config *r = qaxd_event_new_am_config();
    if (!r) {
        QAXD_LOG_CRIT("qaxd_event_new_am_config() failed\n");
        return nullptr;
    }
    bool fail = false;
    r->config_id = static_cast<uint32_t>(c.id);
    // Values 1 and 3 clear the active-scan flag and the 0x20000 bit and set process-all. Only 3
    // also loads an extension list, and any other value does the reverse.
    if (c.filesToScan == 1 || c.filesToScan == 3) {
        r->flags &= ~(SFLAG_ACTIVE_SCAN | 0x20000u);
        r->flags |= SFLAG_PROCESS_ALL_FILE;
        if (c.filesToScan == 3)
            r->extlist_Process = FindItems(c.scanFileExtList, vm_policy.ScanFileExtLists, fail);
    } else {
        r->flags |= SFLAG_ACTIVE_SCAN | 0x20000u;
        r->flags &= ~SFLAG_PROCESS_ALL_FILE;
    }
    // Only 2 and 3 are kept; every other value, 0 included, becomes 1.
    r->scan_mode =
        c.scanFilesActivity == 2 || c.scanFilesActivity == 3 ? static_cast<uint32_t>(c.scanFilesActivity) : 1;
    if (c.scanCompressed)
        r->flags |= SFLAG_EXTRACT_ARCHIVE;
    else
        r->flags &= ~SFLAG_EXTRACT_ARCHIVE;
    // 4,096 MB or more does not fit the byte count: the largest count, not a wrapped one.
    uint64_t smaller = c.scanCompressedSmaller > 0 ? static_cast<uint64_t>(c.scanCompressedSmaller) << 20 : 0;
    // For example, 100 MB gives 104,857,600 bytes. 5,000 MB gives 5,242,880,000, which exceeds
    // 4,294,967,295 and is clamped to it. A value of 0 or less gives 0.
    r->extract_file_size = smaller > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(smaller);
    // An unset count of 0 becomes 10, a negative count becomes 0, and others are kept.
    r->extract_file_count = c.scanCompressedNumberOfFiles == 0  ? 10
                            : c.scanCompressedNumberOfFiles < 0 ? 0
                                                                : static_cast<uint32_t>(c.scanCompressedNumberOfFiles);
    r->scanlayer_decompress = static_cast<uint32_t>(c.scanCompressedLayer);
    const struct {
        char **field;
        int id;
        const KzaCore::XMLObjectList *list;
    } kLists[] = {
        {&r->scan_dir_list, c.scanDirList, &vm_policy.ScanDirectoryLists},
        {&r->exception_dir_list, c.excludedScanDirList, &vm_policy.ScanDirectoryLists},
        {&r->exception_file_list, c.excludedScanFileList, &vm_policy.ScanFileLists},
        {&r->extlist_ProcessExclude, c.excludedScanFileExtList, &vm_policy.ScanFileExtLists},
        {&r->exception_proc_list, c.excludedScanProcessFileList, &vm_policy.ScanFileLists},
    };
    // Only a list that is found replaces its field, and the old value is freed. An id that names
    // no list keeps the record's default, and after the first failed copy no further lists are
    // read.
    for (const auto &l : kLists) {
        if (fail)
            break;
        char *items = FindItems(l.id, *l.list, fail);
        if (items) {
            free(*l.field);
            *l.field = items;
        }
    }
    r->exception_proc_wildcard_enabled = c.processWildcardExclusionEnabled;

    // The eight per-type slots are filled in this order from the policy. The generic slot is then
    // overwritten below, and types past the eighth keep NOT_SET as their first action.
    const int kSlots[8] = {c.scanCustomActionForOtherThreat, c.scanCustomActionForTrojan,
                           c.scanCustomActionForVirus,       c.scanCustomActionForVirus,
                           c.scanCustomActionForSpyware,     c.scanCustomActionForPacker,
                           c.scanCustomActionForGeneric,     c.scanCustomActionForOtherThreat};
    const int kNovk[QAXD_NOVK_LEVEL_COUNT] = {c.scanCustomActionForNovkLevel1, c.scanCustomActionForNovkLevel2,
                                              c.scanCustomActionForNovkLevel3, c.scanCustomActionForNovkLevel4};
    uint8_t generic = map_agent_action(c.scanCustomActionForGeneric);
    // Only scanAction 2 takes the policy's own actions; any other value selects the active-action
    // branch with its fixed defaults.
    if (c.scanAction == 2) {
        r->active_action_enable = 0;
        r->action_1st = map_agent_action(c.scanCustomAction1);
        r->action_2nd = map_agent_action(c.scanCustomAction2);
        // Unlike SecondAction, a first action of CLEAN keeps the configured second action here
        // instead of forcing quarantine.
        if (r->action_1st == QAXD_ACTION_DELETE || r->action_1st == QAXD_ACTION_QUARANTINE ||
            r->action_1st == QAXD_ACTION_DENY)
            r->action_2nd = QAXD_ACTION_NOT_SET;
        memset(r->type_action_1st, QAXD_ACTION_NOT_SET, sizeof(r->type_action_1st));
        memset(r->type_action_2nd, QAXD_ACTION_NOT_SET, sizeof(r->type_action_2nd));
        for (int i = 0; i < 8; i++)
            r->type_action_1st[i] = map_agent_action(kSlots[i]);
        // An unmapped generic code falls back to bypass here, while action_generic below keeps
        // NOT_SET.
        r->type_action_1st[QAXD_MALWARE_TYPE_GENERIC] = generic != QAXD_ACTION_NOT_SET ? generic : QAXD_ACTION_BYPASS;
        // Because the second actions were just set to NOT_SET, a first action of BYPASS leaves the
        // second at NOT_SET. CLEAN turns it into QUARANTINE.
        for (int i = 0; i < QAXD_MALWARE_TYPE_COUNT; i++)
            r->type_action_2nd[i] = SecondAction(r->type_action_1st[i], r->type_action_2nd[i]);
        for (int i = 0; i < QAXD_NOVK_LEVEL_COUNT; i++) {
            r->novk_action_1st[i] = map_agent_action(kNovk[i]);
            r->novk_action_2nd[i] = SecondAction(r->novk_action_1st[i], r->novk_action_2nd[i]);
        }
    } else {
        r->active_action_enable = 1;
        r->action_1st = r->action_2nd = QAXD_ACTION_BYPASS;
        // In this branch only the generic slot of the per-type tables is written; the other slots
        // keep the values the new record came with.
        r->type_action_1st[QAXD_MALWARE_TYPE_GENERIC] = generic;
        r->type_action_2nd[QAXD_MALWARE_TYPE_GENERIC] =
            SecondAction(generic, r->type_action_2nd[QAXD_MALWARE_TYPE_GENERIC]);
        // Fixed defaults: level 1 is quarantined and levels 2-4 are bypassed, with no second
        // action.
        const uint8_t first[QAXD_NOVK_LEVEL_COUNT] = {QAXD_ACTION_QUARANTINE, QAXD_ACTION_BYPASS, QAXD_ACTION_BYPASS,
                                                      QAXD_ACTION_BYPASS};
        memcpy(r->novk_action_1st, first, sizeof(first));
        memset(r->novk_action_2nd, QAXD_ACTION_NOT_SET, sizeof(r->novk_action_2nd));
    }
    // For example, cpuUsage 7 with cpuLimit 0 gives level 3 and a limit of 100, while cpuUsage 1
    // gives 20. A nonzero cpuLimit is kept as its low byte.
    r->cpu_usage_level = c.cpuUsage == 1 || c.cpuUsage == 2 ? static_cast<uint32_t>(c.cpuUsage) : 3;
    r->cpu_limit = static_cast<uint8_t>(c.cpuLimit);
    if (c.cpuLimit == 0)
        r->cpu_limit = r->cpu_usage_level == 1 ? 20 : r->cpu_usage_level == 2 ? 50 : 100;
    r->cfg_scanole = c.scanOle;
    r->cfg_scanole_exploit = c.scanOleExploit;
    r->scanlayer_ole = static_cast<uint32_t>(c.scanOleLayer);
    r->scan_network_dir = c.scanNetworkDirectory;
    r->action_other = map_agent_action(c.unScannableFileAction);
    r->action_generic = generic;
    r->cfg_MailTrap = c.enableMorvane;
    r->cfg_spyware = c.enableSpywareScan;
    // The level applies only while detection is enabled; otherwise it is 0.
    r->cfg_novk_aggressive_level = c.enableNovkDetection ? static_cast<uint32_t>(c.novkDetectionLevel) : 0;

    r->novk_rule_exclusion_enabled = vm_policy.NovkRuleSetting.ruleExclusionEnabled;
    r->soDetectionEnabled = vm_policy.ConnectedThreatDefenseSetting.soDetectionEnabled;
    r->soSubmissionEnabled = vm_policy.ConnectedThreatDefenseSetting.soSubmissionEnabled;
    std::string rule = Mb(vm_policy.NovkRuleSetting.ruleExclusion);
    // The copy is made only when nothing has failed so far, so a single failure stops further
    // allocations.
    if (!fail && !rule.empty()) {
        r->novk_rule_exclusion = strdup(rule.c_str());
        fail = !r->novk_rule_exclusion;
    }
    const KzaPluginAm::CAmFileHashSetting &h = vm_policy.FileHashSetting;
    r->file_hash_flags =
        (h.fileHashCalculationEnabled ? QAXD_AM_HASH_ENABLED : 0) | (h.fileHashTypeMD5Enabled ? QAXD_AM_HASH_MD5 : 0) |
        (h.fileHashTypeSHA1Enabled ? QAXD_AM_HASH_SHA1 : 0) | (h.fileHashTypeSHA256Enabled ? QAXD_AM_HASH_SHA256 : 0);
    r->maxHashFileSizeMB = static_cast<uint32_t>(h.maxFileHashFileSizeMB);

    pthread_mutex_lock(&cmd_handler_convert_mutex);
    // The label is copied under the lock, so a global conversion running at the same time is seen
    // either wholly before or wholly after. The label "EL" turns behaviour monitoring off whatever
    // the configuration says.
    std::string label = cpuLabel;
    pthread_mutex_unlock(&cmd_handler_convert_mutex);
    r->bmConfig.enabled = label == "EL" ? 0 : c.mivoEnabled;
    QAXD_LOG_DEBUG("[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d", label.c_str(),
                   static_cast<int>(r->config_id), static_cast<int>(r->bmConfig.enabled));
    r->bmConfig.report_enabled = c.mivoReportEnabled;
    r->bmConfig.action = map_agent_action(c.scanCustomActionForBehaviorMonitor);
    // action_set is false exactly when the configured code maps to NOT_SET, that is, when it is
    // outside 1..5.
    r->bmConfig.action_set = r->bmConfig.action != QAXD_ACTION_NOT_SET;
    r->bmConfig.path_exclusion_enabled = vm_policy.BehaviorMonitoringSetting.pathExclusionEnabled;
    std::string bm = Mb(vm_policy.BehaviorMonitoringSetting.pathExclusion);
    if (!fail && !bm.empty()) {
        r->bmConfig.path_exclusion = strdup(bm.c_str());
        fail = !r->bmConfig.path_exclusion;
    }
    // Every copy failure so far, from the list lookups to the exclusions, ends here: the whole
    // record is freed and nullptr returned.
    if (fail) {
        QAXD_LOG_CRIT("strdup() failed\n");
        qaxd_event_free_am_config(r);
        return nullptr;
    }
    return r;
}

wxString normalise_am_config(const KzaPluginAm::CAmConfig &config)
{
    // Nulling is done on a copy, so the caller's configuration keeps these members.
    KzaPluginAm::CAmConfig copy(config);
    const void *const kHidden[] = {&copy.id,
                                   &copy.name,
                                   &copy.scanFileExtList,
                                   &copy.scanNetworkDirectory,
                                   &copy.scanFilesActivity,
                                   &copy.scanDirList,
                                   &copy.excludedScanDirList,
                                   &copy.excludedScanFileList,
                                   &copy.excludedScanFileExtList,
                                   &copy.excludedScanProcessFileList,
                                   &copy.scanAction,
                                   &copy.scanCustomAction1,
                                   &copy.scanCustomAction2,
                                   &copy.unScannableFileAction,
                                   &copy.scanCustomActionForVirus,
                                   &copy.scanCustomActionForTrojan,
                                   &copy.scanCustomActionForPacker,
                                   &copy.scanCustomActionForSpyware,
                                   &copy.scanCustomActionForGeneric,
                                   &copy.scanCustomActionForCookie,
                                   &copy.scanCustomActionForOtherThreat,
                                   &copy.cpuUsage};
    // These members are marked null so that the serialised text leaves them out. Configurations
    // that differ only there give the same text.
    for (const void *member : kHidden)
        copy.SetAttributeNull(member, true);
    return copy.toString(false);
}
