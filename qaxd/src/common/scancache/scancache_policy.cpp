/*
 * Keeps two process-wide tables that decide what the scan cache may store: per-VM configurations
 * keyed by VM identifier and cache type, and cache policies keyed by (tenant, policy). Each entry
 * is a reference-counted heap object. The table owns one reference, get adds one under the table's
 * lock and put drops one, so an object replaced by set is freed only after its last holder returns
 * it. Policies compile their comma-separated include and exclude lists into GLib pattern
 * specifications once, at construction, and match lower-cased names against them.
 */
#include "scancache_policy.h"
#include "qaxd_lock.h"
#include "qaxd_log.h"
#include <cstring>
#include <new>
#include <openssl/evp.h>

namespace {

// Both tables live as long as the process; they are never destroyed so that a late
// caller during exit still finds them.
struct VmConfigTable {
    // Guards the map and the reference counts of every configuration in it.
    LockMutex lock;
    std::map<std::string, scancache_vmconfig_s *> map;
};

struct PolicyTable {
    LockMutex lock;
    // A slot may hold NULL when allocation failed in scancache_policy_set; readers treat such a
    // slot as no policy.
    std::map<PolicyKey, scancache_policy_s *> map;
};

VmConfigTable &vm_table()
{
    static VmConfigTable *table = new VmConfigTable;
    return *table;
}

PolicyTable &policy_table()
{
    static PolicyTable *table = new PolicyTable;
    return *table;
}

// Caller holds the VM table's lock.
void vmconfig_unref_locked(scancache_vmconfig_s *config)
{
    // NULL is tolerated so an empty slot can be released without a check; the object is deleted
    // when its last reference goes.
    if (config && --config->refcount == 0)
        delete config;
}

// Caller holds the policy table's lock.
void policy_unref_locked(scancache_policy_s *policy)
{
    if (policy && --policy->refcount == 0)
        delete policy;
}

// Hashes the raw 4 bytes of policy, then of tenant (host byte order), then id without its
// terminating NUL. Returns false when any OpenSSL step fails or the digest is not 32 bytes.
bool vmconfig_digest(uint32_t policy, uint32_t tenant, const char *id, unsigned char *out)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, &policy, sizeof(policy)) == 1 &&
              EVP_DigestUpdate(ctx, &tenant, sizeof(tenant)) == 1 && EVP_DigestUpdate(ctx, id, strlen(id)) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == SCANCACHE_DIGEST_LEN;
    // The context is freed on every path, whether the digest succeeded or not.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The UTF-8 lower-case form of text, or NULL when text is not valid UTF-8 (GLib's case
// mapping assumes valid input). Free with g_free.
gchar *utf8_lower(const char *text)
{
    if (!text || !g_utf8_validate(text, -1, nullptr))
        return nullptr;
    return g_utf8_strdown(text, -1);
}

// "/%2d" of the type, the suffix of a VM configuration's key.
std::string type_suffix(scancache_type_t type)
{
    // Width 2, space-padded: type 2 gives "/ 2", so the key of ("vm1", 2) is "vm1/ 2".
    char buf[16];
    (void)snprintf(buf, sizeof(buf), "/%2d", static_cast<int>(type));
    return buf;
}

// The table key of (uuid, type).
std::string vm_cfg_key(const char *uuid, scancache_type_t type) { return std::string(uuid) + type_suffix(type); }

} // namespace

PolicyWrapper::PolicyWrapper(uint32_t tenant, uint32_t policy, const char *includes_text, const char *excludes_text,
                             uint32_t expiry_secs, bool use_usn)
{
    tenant_id = tenant;
    policy_id = policy;
    // A NULL list becomes empty text, which compiles to no patterns.
    includes = includes_text ? includes_text : "";
    excludes = excludes_text ? excludes_text : "";
    expiry = expiry_secs;
    flags = use_usn ? SCANCACHE_POLICY_USE_USN : 0;
    BuildPatterns(includes, m_includes);
    BuildPatterns(excludes, m_excludes);
}

PolicyWrapper::~PolicyWrapper()
{
    for (auto &kv : m_includes)
        g_pattern_spec_free(kv.second);
    for (auto &kv : m_excludes)
        g_pattern_spec_free(kv.second);
}

void PolicyWrapper::BuildPatterns(const std::string &text, PatternMap &out)
{
    size_t start = 0;
    // Splits on commas. "*.EXE,,*.exe,a?c" yields "*.exe" once and "a?c", because empty items and
    // duplicates after lower-casing are skipped. A trailing comma sets start to size, gives one
    // empty item, and then start passes size. An empty text does nothing.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Lower-casing the pattern pairs with the lower-cased name in match, which makes matching
        // case-insensitive.
        gchar *lower = utf8_lower(item.c_str());
        if (!lower) {
            QAXD_LOG(QAXD_LOG_CRIT, "Can't convert utf8 string to lower cases.");
            continue;
        }
        std::string key(lower);
        g_free(lower);
        if (out.count(key))
            continue;
        GPatternSpec *spec = g_pattern_spec_new(key.c_str());
        if (!spec) {
            QAXD_LOG(QAXD_LOG_CRIT, "Can't allocate pattern spec.");
            continue;
        }
        out.emplace(key, spec);
    }
}

// Tries patterns in the map's key order (sorted lower-cased text) and returns the key of the first
// whole-name match, or NULL. len must be the byte length of lower.
const char *PolicyWrapper::FirstMatch(const PatternMap &patterns, const char *lower, size_t len)
{
    for (const auto &kv : patterns)
        if (g_pattern_spec_match(kv.second, len, lower, nullptr))
            return kv.first.c_str();
    return nullptr;
}

bool PolicyWrapper::match(const char *name) const
{
    // With no patterns at all, every name is cacheable, even NULL.
    if (m_includes.empty() && m_excludes.empty())
        return true;
    if (!name)
        return false;
    gchar *lower = utf8_lower(name);
    if (!lower) {
        // A name the patterns cannot be applied to must not slip past the exclusions.
        gchar *shown = g_strescape(name, nullptr);
        QAXD_LOG(QAXD_LOG_INFO, "filename %s is not valid UTF-8, not cacheable", shown ? shown : "?");
        g_free(shown);
        return false;
    }
    size_t len = strlen(lower);
    bool result = true;
    // Inclusions, when present, must match, and exclusions then veto. With includes "*.exe" and
    // excludes "setup*", "Setup.EXE" becomes "setup.exe" and matches both, so the result is false;
    // "tool.exe" gives true.
    if (!m_includes.empty()) {
        const char *item = FirstMatch(m_includes, lower, len);
        if (item)
            QAXD_LOG(QAXD_LOG_DEBUG, "filename %s matches inclusion item %s", lower, item);
        else
            result = false;
    }
    if (result) {
        const char *item = FirstMatch(m_excludes, lower, len);
        if (item) {
            QAXD_LOG(QAXD_LOG_DEBUG, "filename %s matches exclusion item %s", lower, item);
            result = false;
        }
    }
    g_free(lower);
    return result;
}

extern "C" {

void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant, const char *id)
{
    // A missing id is hashed as empty text.
    if (!id)
        id = "";
    std::string suffix = type_suffix(type);
    // Logged before validation, so refused calls appear in the log too.
    QAXD_LOG(QAXD_LOG_NOTICE, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", uuid ? uuid : "(null)",
             static_cast<int>(type), static_cast<int>(policy), static_cast<int>(tenant), suffix.c_str(), id);
    if (!uuid || type >= SCANCACHE_TYPE_COUNT) {
        QAXD_LOG(QAXD_LOG_ERR, "refused config for <%s> type %u", uuid ? uuid : "(null)", type);
        return;
    }
    auto *config = new (std::nothrow) scancache_vmconfig_s;
    // When the digest fails, the new object is discarded and any earlier configuration for this
    // key stays in place.
    if (!config || !vmconfig_digest(policy, tenant, id, config->digest)) {
        QAXD_LOG(QAXD_LOG_CRIT, "can't alloc vmconfig");
        delete config;
        return;
    }
    // This single reference belongs to the table.
    config->refcount = 1;
    config->key = vm_cfg_key(uuid, type);
    config->policy_id = policy;
    config->tenant_id = tenant;

    VmConfigTable &t = vm_table();
    ScopeLock guard(&t.lock);
    auto it = t.map.find(config->key);
    if (it != t.map.end()) {
        // Drops only the table's reference. Callers that got the old object through
        // scancache_vm_cfg_get keep it until their put.
        vmconfig_unref_locked(it->second);
        it->second = config;
    } else {
        t.map.emplace(config->key, config);
    }
}

scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type)
{
    if (!uuid || type >= SCANCACHE_TYPE_COUNT)
        return nullptr;
    VmConfigTable &t = vm_table();
    auto it = t.map.find(vm_cfg_key(uuid, type));
    return it == t.map.end() ? nullptr : it->second;
}

scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type)
{
    VmConfigTable &t = vm_table();
    ScopeLock guard(&t.lock);
    scancache_vmconfig_s *config = scancache_vm_cfg_get_(uuid, type);
    if (!config)
        return nullptr;
    // Taken under the lock, so a concurrent set cannot free the object between the look-up and the
    // increment.
    config->refcount++;
    QAXD_LOG(QAXD_LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, static_cast<int>(type),
             static_cast<int>(config->policy_id));
    return config;
}

void scancache_vm_cfg_put(scancache_vmconfig_s *config)
{
    if (!config)
        return;
    VmConfigTable &t = vm_table();
    ScopeLock guard(&t.lock);
    // This may delete the configuration, so config must not be used afterwards.
    vmconfig_unref_locked(config);
}

void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                          const char *excludes)
{
    QAXD_LOG(QAXD_LOG_NOTICE, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s",
             static_cast<int>(tenant), static_cast<int>(policy), static_cast<int>(expiry), use_usn,
             includes ? includes : "", excludes ? excludes : "");
    // Patterns are compiled before the lock is taken: lookups need not wait for them.
    scancache_policy_s *fresh =
        new (std::nothrow) PolicyWrapper(tenant, policy, includes, excludes, expiry, use_usn != 0);
    if (!fresh)
        QAXD_LOG(QAXD_LOG_CRIT, "Can't create PolicyWrapper object");
    PolicyTable &t = policy_table();
    ScopeLock guard(&t.lock);
    // operator[] creates an empty slot for a new key, and releasing that NULL does nothing. If
    // allocation failed, NULL is stored and get then reports no policy for this key.
    scancache_policy_s *&slot = t.map[PolicyKey {tenant, policy}];
    policy_unref_locked(slot);
    slot = fresh;
}

scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy)
{
    scancache_policy_s *found = nullptr;
    {
        PolicyTable &t = policy_table();
        ScopeLock guard(&t.lock);
        auto it = t.map.find(PolicyKey {tenant, policy});
        if (it != t.map.end() && it->second) {
            found = it->second;
            found->refcount++;
        }
    }
    // Logged after the lock is released; found stays valid because of the reference taken above.
    QAXD_LOG(QAXD_LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", static_cast<int>(tenant),
             static_cast<int>(policy), found ? "ok" : "none");
    return found;
}

void scancache_policy_put(scancache_policy_s *policy)
{
    if (!policy)
        return;
    PolicyTable &t = policy_table();
    ScopeLock guard(&t.lock);
    policy_unref_locked(policy);
}

bool scancache_policy_match(const scancache_policy_s *policy, const char *name)
{
    if (!policy)
        return false;
    QAXD_LOG(QAXD_LOG_DEBUG, "check %s against policy includes %s excludes %s", name ? name : "(null)",
             policy->includes.c_str(), policy->excludes.c_str());
    return policy->match(name);
}

void internal_scancache_policy_reset_for_test(void)
{
    PolicyTable &t = policy_table();
    ScopeLock guard(&t.lock);
    // Only the table's references are dropped; objects still held by callers live until their put.
    for (auto &kv : t.map)
        policy_unref_locked(kv.second);
    t.map.clear();
}

void internal_scancache_vm_cfg_reset_for_test(void)
{
    VmConfigTable &t = vm_table();
    ScopeLock guard(&t.lock);
    for (auto &kv : t.map)
        vmconfig_unref_locked(kv.second);
    t.map.clear();
}

} // extern "C"
