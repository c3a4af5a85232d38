// What may be cached, and for how long: the per-VM cache configurations and the cache
// policies. The command bridge fills both tables when it applies VM policies; the cache
// reads them on every lookup and insertion.
#pragma once
#include "scancache.h"
#include <glib.h>
#include <map>
#include <string>

#define SCANCACHE_DIGEST_LEN 32

// One VM's configuration of one cache type, shared by reference count (changed only under
// the configuration table's lock).
struct scancache_vmconfig_s {
    int32_t refcount;
    std::string key; // VM identifier + "/%2d" of the type
    uint32_t policy_id;
    unsigned char digest[SCANCACHE_DIGEST_LEN]; // SHA-256(policy ID, tenant ID, ID text)
    uint32_t tenant_id;
};

#define SCANCACHE_POLICY_USE_USN 0x1u

// The policy interface, shared by reference count (changed only under the policy table's lock).
struct scancache_policy_s {
    int32_t refcount = 1;
    uint32_t tenant_id = 0;
    uint32_t policy_id = 0;
    std::string includes;
    std::string excludes;
    uint32_t expiry = 0; // seconds
    uint32_t flags = 0;  // SCANCACHE_POLICY_USE_USN

    virtual ~scancache_policy_s() = default;
    // True when a file of this name may be cached under this policy.
    virtual bool match(const char *name) const = 0;
};

class PolicyWrapper : public scancache_policy_s {
public:
    PolicyWrapper(uint32_t tenant, uint32_t policy, const char *includes, const char *excludes, uint32_t expiry,
                  bool use_usn);
    ~PolicyWrapper() override;
    PolicyWrapper(const PolicyWrapper &) = delete;
    PolicyWrapper &operator=(const PolicyWrapper &) = delete;

    bool match(const char *name) const override;

    // Lower-cased pattern texts to their compiled specifications, tried in key order.
    typedef std::map<std::string, GPatternSpec *> PatternMap;
    const PatternMap &IncludePatterns() const { return m_includes; }
    const PatternMap &ExcludePatterns() const { return m_excludes; }

private:
    static void BuildPatterns(const std::string &text, PatternMap &out);
    static const char *FirstMatch(const PatternMap &patterns, const char *lower, size_t len);

    PatternMap m_includes;
    PatternMap m_excludes;
};

struct PolicyKey {
    uint32_t tenant_id;
    uint32_t policy_id;
    bool operator<(const PolicyKey &other) const
    {
        if (tenant_id != other.tenant_id)
            return tenant_id < other.tenant_id;
        return policy_id < other.policy_id;
    }
};

extern "C" {

// Stores the configuration of (uuid, type), replacing (and releasing) the one held before.
void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant, const char *id);
// The configuration of (uuid, type) with one more reference, or NULL; give it back with put.
scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
// The same look-up without the lock and without a reference: the caller holds the
// configuration table's lock, or nothing else changes the table meanwhile.
scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type);
void scancache_vm_cfg_put(scancache_vmconfig_s *config);

// Replaces the policy of (tenant, policy). Lists are comma-separated glob patterns
// ("*" any run, "?" one character), matched case-insensitively against whole names.
void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                          const char *excludes);
// The policy of (tenant, policy) with one more reference, or NULL; give it back with put.
scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy);
void scancache_policy_put(scancache_policy_s *policy);
// policy->match(name), logged; false for a NULL policy.
bool scancache_policy_match(const scancache_policy_s *policy, const char *name);

// Empty the tables, dropping the tables' references (tests).
void internal_scancache_policy_reset_for_test(void);
void internal_scancache_vm_cfg_reset_for_test(void);

} // extern "C"
