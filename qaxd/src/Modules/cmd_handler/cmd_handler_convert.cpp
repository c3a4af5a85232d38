// The global policy into the daemon's qaxd_global_config record, and the module-wide
// values it sets on the way.
#include "cmd_handler_convert.h"
#include "cmd_handler.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "scancache/scancache.h"
#include <cstdlib>
#include <cstring>

// A nonzero value takes precedence over the policy's timeoutKzamCommandChannel in
// convert_global_config, even when it is negative; a negative value then falls back to 600 s there
// as well.
int custom_ipc_conn_timeout = 0;
// Holds 600 s until the first global conversion stores a value through
// cmd_handler_conn_timeout_set; every later value passes the same 600 s fallback, so it never
// drops to zero or below.
int qaxd_ipc_conn_timeout = 600;
// Written only by convert_global_config and read by convert_am_config, both under
// cmd_handler_convert_mutex, so a reader always gets a whole label. A global policy without a
// usable cpuUsage resets it to "UL".
std::string cpuLabel = "UL";
pthread_mutex_t cmd_handler_convert_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A policy text as a new heap string in the local encoding; none when it cannot be converted.
char *Dup(const wxString &text)
{
    // A null buffer, or an empty result from non-empty text, means the conversion to the local
    // encoding failed. Empty text still yields a heap copy of "", not nullptr, so callers must not
    // treat an empty policy value as missing.
    wxCharBuffer mb = text.mb_str();
    if (!mb.data() || (mb.length() == 0 && !text.empty()))
        return nullptr;
    return strdup(mb.data());
}

// The same as a std::string; false when it cannot be converted.
bool Mb(const wxString &text, std::string &out)
{
    // Uses the same failure test as Dup. On failure out is left as it was, so callers test the
    // return value rather than the string.
    wxCharBuffer mb = text.mb_str();
    if (!mb.data() || (mb.length() == 0 && !text.empty()))
        return false;
    out.assign(mb.data(), mb.length());
    return true;
}

const KzaCore::CProxyConfiguration *FindProxy(int id, const KzaCore::XMLObjectList &list)
{
    // nullptr both when no id object has that id and when the object with that id is some other
    // kind.
    return dynamic_cast<const KzaCore::CProxyConfiguration *>(find_idobject(id, list));
}

// Fills an embedded proxy; false when the id names no proxy (the proxy stays disabled).
bool ConvertProxy(int id, const KzaCore::XMLObjectList &list, qaxd_proxy_config &proxy)
{
    // An id of 0 means no proxy is configured. It counts as success, and the proxy keeps whatever
    // the caller initialised it with, which is all zero for the cloud proxy below.
    if (id == 0)
        return true;
    const KzaCore::CProxyConfiguration *p = FindProxy(id, list);
    if (!p)
        return false;
    // enable is set before the strings are copied, so a failed host conversion still leaves an
    // enabled proxy with a null addr.
    proxy.enable = 1;
    proxy.port = p->port;
    proxy.type = static_cast<uint32_t>(p->type);
    proxy.addr = Dup(p->host);
    // Authentication is turned on only by a non-empty user. The password is copied only in that
    // case, so a password without a user is dropped.
    if (!p->user.empty()) {
        proxy.auth_enable = 1;
        proxy.user = Dup(p->user);
        proxy.pass = Dup(p->password);
    }
    return true;
}

uint16_t FeatureBits(const KzaCore::XMLObjectList &features)
{
    static const struct {
        const char *code;
        uint16_t bit;
    } kCodes[] = {{"AC", 0x1},  {"AM", 0x2},     {"DPI", 0x4},   {"FW", 0x8},    {"ICAP", 0x10},   {"IM", 0x20},
                  {"LI", 0x40}, {"RELAY", 0x80}, {"SAP", 0x100}, {"PLX", 0x200}, {"SENSOR", 0x400}};
    uint16_t bits = 0;
    // Only features whose state is 1 count, and only exact, case-sensitive name matches add a bit.
    // Unknown names add nothing, and duplicates change nothing. For example, active "AM" and "FW"
    // give 0x2 | 0x8 = 0x0A.
    for (const KzaCore::XMLObject *item : *features.Children()) {
        const auto *f = dynamic_cast<const KzaCore::CFeature *>(item);
        if (!f || f->state != 1)
            continue;
        std::string name = std::string(f->name.utf8_str());
        for (const auto &c : kCodes)
            if (name == c.code)
                bits |= c.bit;
    }
    return bits;
}

} // namespace

uint8_t map_agent_action(int action)
{
    static const uint8_t kMap[] = {QAXD_ACTION_BYPASS, QAXD_ACTION_DELETE, QAXD_ACTION_QUARANTINE, QAXD_ACTION_CLEAN,
                                   QAXD_ACTION_DENY};
    // Agent codes 1..5 index the table from 0, so 3 gives QAXD_ACTION_QUARANTINE. Codes 0, 6 and
    // negatives give QAXD_ACTION_NOT_SET.
    return action >= 1 && action <= 5 ? kMap[action - 1] : QAXD_ACTION_NOT_SET;
}

const KzaCore::XMLObject *find_idobject(int id, const KzaCore::XMLObjectList &list)
{
    // Children that are not id objects are skipped, and with duplicate ids the first match wins.
    for (const KzaCore::XMLObject *item : *list.Children()) {
        const auto *obj = dynamic_cast<const KzaCore::CIdObject *>(item);
        if (obj && obj->id == id)
            return obj;
    }
    return nullptr;
}

int get_idobject_index(int id, const KzaCore::XMLObjectList &list)
{
    // The index counts every child, including those that are not id objects, so it equals the
    // child's position in Children(). convert_vm_config relies on this when it indexes am_configs.
    int ix = 0;
    for (const KzaCore::XMLObject *item : *list.Children()) {
        const auto *obj = dynamic_cast<const KzaCore::CIdObject *>(item);
        if (obj && obj->id == id)
            return ix;
        ix++;
    }
    return -1;
}

int count_idobject(const KzaCore::XMLObjectList &list) { return static_cast<int>(list.Children()->size()); }

int parse_tuvo_servers(qaxd_global_config *record, const char *text)
{
    // count is an upper bound that also includes the servers the record already holds; the loop
    // below stops at the last item. For "a,b," the text adds 1, and the comma before 'b' adds 1.
    // The trailing comma adds nothing, so the loop yields "a" and "b" with n = 2.
    int count = record->n_tuvo_server;
    if (*text)
        count++;
    for (const char *p = text; *p; p++)
        if (*p == ',' && p[1])
            count++;
    // Empty text leaves the record untouched only when it holds no servers yet.
    if (!*text && count == 0)
        return 0;
    // The extra slot keeps the array null-terminated after the last item.
    char **servers = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (!servers)
        return -1;
    // The record frees what it holds: the array replaces an earlier one only once built.
    int n = 0;
    const char *item = text;
    while (n < count) {
        const char *comma = strchr(item, ',');
        size_t len = comma ? static_cast<size_t>(comma - item) : strlen(item);
        // Empty items between two commas are kept. For example, "a,,b" yields "a", "" and "b".
        servers[n] = strndup(item, len);
        if (!servers[n]) {
            for (int i = 0; i < n; i++)
                free(servers[i]);
            free(servers);
            return -1;
        }
        n++;
        if (!comma || !comma[1])
            break;
        item = comma + 1;
    }
    // The old array is freed only after the new one is complete, so a failed strndup leaves the
    // record's previous servers in place.
    for (int i = 0; i < record->n_tuvo_server && record->tuvo_servers; i++)
        free(record->tuvo_servers[i]);
    free(record->tuvo_servers);
    record->tuvo_servers = servers;
    record->n_tuvo_server = n;
    return 0;
}

bool get_active_features(const KzaCore::XMLObjectList &features, std::vector<std::string> &names)
{
    // Names are appended without clearing the vector, and the result is always true.
    for (const KzaCore::XMLObject *item : *features.Children()) {
        const auto *f = dynamic_cast<const KzaCore::CFeature *>(item);
        if (f && f->state == 1)
            names.push_back(std::string(f->name.utf8_str()));
    }
    return true;
}

qaxd_global_config *convert_global_config(KzaPluginAm::CAmGlobalConfig &policy, int from_agent, int &lists_changed)
{
    // The returned record belongs to the caller. Each failure path frees it and returns nullptr,
    // so the caller never gets a partly built record.
    qaxd_global_config *g = qaxd_event_new_global_config(0);
    if (!g) {
        QAXD_LOG_CRIT("qaxd_event_new_global_config() failed\n");
        return nullptr;
    }
    const KzaPluginAm::CAmTUVOSetting &tuvo = policy.TuvoSetting;
    g->conf_from_agent = from_agent;
    g->agent_hardening = policy.agentHardening;
    g->agent_harden_password = Dup(policy.agentHardenPassword);
    g->manager_guid = Dup(policy.kzmGUID);
    g->agent_guid = Dup(policy.agentGUID);
    g->database_key = Dup(policy.databaseKey);
    g->agent_version = Dup(policy.agentVersion);
    g->host_guid = Dup(policy.hostGuid);
    g->host_name = Dup(policy.hostName);
    g->host_id = static_cast<uint32_t>(policy.hostId);
    g->tenant_guid = Dup(policy.tenantGuid);
    g->tenant_name = Dup(policy.tenantName);
    g->tenant_id = static_cast<uint32_t>(policy.tenantId);
    g->company_id = Dup(policy.companyId);

    g->global_server_enable = tuvo.useGlobalScanServer;
    g->tuvo_enable = tuvo.tesselEnabled;
    // Unlike the other string fields, which may stay null, a failed copy of the global server
    // aborts the conversion.
    if (g->global_server_enable && !tuvo.globalScanServer.empty()) {
        g->tuvo_global_server = Dup(tuvo.globalScanServer);
        if (!g->tuvo_global_server) {
            QAXD_LOG_CRIT("strdup() tuvo_global_server failed\n");
            qaxd_event_free_global_config(g);
            return nullptr;
        }
    }
    std::string servers;
    // A missing or unconvertible server list is accepted only when the global scan server is
    // enabled with the value 1.
    if (!tuvo.IsAttributeNull(&tuvo.tesselServers) && Mb(tuvo.tesselServers, servers)) {
        int rc = parse_tuvo_servers(g, servers.c_str());
        if (rc != 0) {
            QAXD_LOG_CRIT("convert_tuvo_servers() failed: %d\n", rc);
            qaxd_event_free_global_config(g);
            return nullptr;
        }
    } else if (g->global_server_enable != 1) {
        QAXD_LOG_CRIT("invalid global_config: no tessel servers\n");
        qaxd_event_free_global_config(g);
        return nullptr;
    }

    // From here on the conversion has effects; one conversion at a time.
    pthread_mutex_lock(&cmd_handler_convert_mutex);
    // The proxy strings are created here and handed to the record, which then owns them. An
    // unknown id only logs and leaves the cloud proxy disabled.
    qaxd_proxy_config cloud = {};
    if (!ConvertProxy(tuvo.tesselProxyIDForGlobal, policy.ProxyConfigurations, cloud))
        QAXD_LOG_ERR("ERROR %s() invalid proxy setting", __func__);
    g->proxy_enable = cloud.enable;
    g->proxy_addr = cloud.addr;
    g->proxy_port = cloud.port;
    g->proxy_auth_enable = cloud.auth_enable;
    g->proxy_auth_user = cloud.user;
    g->proxy_auth_pass = cloud.pass;

    g->max_quarantined_space_mb = policy.QuarantineSetting.maxQuarantinedSpaceMB;
    g->max_guest_quarantined_space_mb = policy.QuarantineSetting.maxGuestQuarantinedSpaceMB;
    g->max_quarantined_file_size_b = policy.QuarantineSetting.maxQuarantinedFileSizeBytes;
    g->max_file_scan_size_mb = policy.ScanLimitationSetting.maxFileScanSize;
    g->multi_thread_scan = policy.ScanLimitationSetting.multiThreadScan;
    g->multi_thread_scan_count = static_cast<uint32_t>(policy.ScanLimitationSetting.multiThreadScanCount);

    const KzaPluginAm::CAmScanCacheSetting &caches = policy.ScanCacheSettings;
    scancache_config_s sizes = {static_cast<uint32_t>(caches.maxEntriesIM), static_cast<uint32_t>(caches.maxEntriesAM),
                                static_cast<uint32_t>(caches.maxEntriesAMRT)};
    // The cache sizes take effect at once, outside the returned record, so they apply even if the
    // caller later discards the record.
    scancache_cfg(&sizes);

    g->max_concurrent_scans = static_cast<uint32_t>(caches.maxConcurrentScans);
    g->disable_verify_peer = tuvo.disableVerifyPeer;
    g->sap_feature_on = policy.sapFeatureOn;

    // This call can rewrite the suspicious-object list files and reports through lists_changed
    // whether they changed; it runs under the convert lock.
    convert_kavelin_list_config(policy.SuspiciousObjects, lists_changed);

    g->zeapix_scan_enabled = policy.ZeapiXSetting.scanEnabled;
    g->fetch_pattern_with_new_auid = policy.ZeapiXSetting.fetchPatternWithNewAuid;
    if (!ConvertProxy(policy.kzmProxyIDForGlobal, policy.ProxyConfigurations, g->kzm_proxy))
        QAXD_LOG_ERR("ERROR %s() invalid KZM proxy setting", __func__);
    g->pluvex_server = Dup(policy.pluvexServer);
    if (!ConvertProxy(policy.pluvexProxyIDForGlobal, policy.ProxyConfigurations, g->pluvex_proxy))
        QAXD_LOG_ERR("ERROR %s() invalid proxy setting", __func__);
    g->features = FeatureBits(policy.Features);
    g->write_deferred_scan = policy.ScanOptionSetting.enableWriteDeferredScan;
    g->im_realtime = policy.enableImRealtime;
    g->container_file_on_access_scan = policy.enableContainerFileOnAccessScan;

    // A time-out of 0 or less would count every live command as hung: 600 s then.
    int timeout = custom_ipc_conn_timeout ? custom_ipc_conn_timeout : policy.timeoutKzamCommandChannel;
    // For example, no module argument and a policy value of 0 give 600. A module argument of 30
    // gives 30 whatever the policy says.
    if (timeout <= 0) {
        QAXD_LOG_WARN("command time-out %d ignored; %d s kept", timeout, 600);
        timeout = 600;
    }
    // The store is atomic, so the command-thread watchdog can read the new time-out without taking
    // a lock.
    cmd_handler_conn_timeout_set(timeout);

    // A mode is kept only when it is valid and not negative; anything else becomes 0.
    g->thread_pool_mode = qaxd_thread_pool_mode_valid(policy.threadPoolMode) && policy.threadPoolMode >= 0
                              ? static_cast<uint32_t>(policy.threadPoolMode)
                              : 0;
    g->driver_fallback = policy.enableDriverFallback;
    g->pattern_ring_paused = policy.patternRingPaused;
    g->qlk_host_guid = Dup(policy.qlkHostGUID);
    g->qlk_tenant_guid = Dup(policy.qlkTenantGUID);
    g->qlk_inv_url = Dup(policy.qlkInvUrl);
    g->qlk_hardcode_device_key = Dup(policy.qlkHardcodeDeviceKey);
    g->qlk_device_key = Dup(policy.qlkDeviceKey);
    g->qlk_backend_url = Dup(policy.qlkBackendUrl);
    g->qlk_device_id = Dup(policy.qlkDeviceID);
    g->qlk_server_key = Dup(policy.qlkServerKey);

    std::string label;
    // "EL" maps to level 3, "L" to level 2, and any other text, "UL" included, to level 1. A
    // failed strdup leaves cpu_usage null, but cpuLabel is still updated.
    if (!policy.IsAttributeNull(&policy.cpuUsage) && Mb(policy.cpuUsage, label)) {
        g->cpu_usage = strdup(label.c_str());
        cpuLabel = label;
        g->cpu_label_level = label == "EL" ? 3 : label == "L" ? 2 : 1;
    } else {
        cpuLabel = "UL";
        g->cpu_label_level = 1;
    }
    QAXD_LOG_DEBUG("copy global cpu usage to cpuLabel = %s ", cpuLabel.c_str());
    // The lock is released before the last field, which touches only the new record.
    pthread_mutex_unlock(&cmd_handler_convert_mutex);

    g->rt_skip_fs_types = Dup(policy.ScanOptionSetting.skipFileSystemTypeListForRTScan);
    return g;
}
