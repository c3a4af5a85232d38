// Cache policies (include and exclude patterns, case folding, UTF-8) and the per-VM
// configuration table.
#include "scancache_test_util.h"
#include <gtest/gtest.h>

namespace {

struct MatchCase {
    const char *includes;
    const char *excludes;
    const char *name;
    bool cacheable;
};

const MatchCase kMatchCases[] = {
    {"", "", "/anything/at/all", true},
    {"", "", "/tmp/\xff", true},            // nothing to match against
    {"*.sh", "/tmp/*", "/TMP/A.SH", false}, // included, then excluded
    {"*.sh", "/tmp/*", "/opt/a.sh", true},
    {"*.sh", "/tmp/*", "/opt/a.txt", false}, // not included
    {"", "/tmp/*", "/opt/a.txt", true},
    {"*.SH,*.sh", "", "/x/run.Sh", true},
    {",,*.sh,,", "", "/a.sh", true},
    {"*.sh", "*", "/a.sh", false},
    // Case folding beyond ASCII, either side.
    {"*.\xc3\x84PFEL", "", "/x/Y.\xc3\xa4pfel", true}, // *.ÄPFEL vs /x/Y.äpfel
    {"*.\xc3\xa4pfel", "", "/X/Y.\xc3\x84PFEL", true}, // *.äpfel vs /X/Y.ÄPFEL
    {"",
     "/\xc3\x9c"
     "BER/*",
     "/\xc3\xbc"
     "ber/datei",
     false}, // /ÜBER/* excludes /über/datei
    {"",
     "/\xc3\x9c"
     "BER/*",
     "/uber/datei", true},
    // "?" is one character, not one byte.
    {"/?.txt", "", "/\xc3\xa9.txt", true}, // /é.txt
    {"/?.txt", "", "/ab.txt", false},
    // A name that is not UTF-8 cannot be checked against the lists, so it is not cached.
    {"", "/tmp/*", "/tmp/\xff.sh", false},
    {"*.sh", "", "/a\xc3.sh", false},
};

TEST(ScanCachePolicy, MatchTable)
{
    for (const MatchCase &c : kMatchCases) {
        PolicyWrapper p(1, 2, c.includes, c.excludes, 60, false);
        EXPECT_EQ(p.match(c.name), c.cacheable)
            << "includes=" << c.includes << " excludes=" << c.excludes << " name=" << c.name;
    }
}

TEST(ScanCachePolicy, PatternMapsAreLowerCasedAndUnique)
{
    LogCapture log;
    PolicyWrapper p(1, 2, "*.SH,*.sh,\xff*,*.Exe", nullptr, 60, true);
    std::vector<std::string> keys;
    for (const auto &kv : p.IncludePatterns())
        keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string> {"*.exe", "*.sh"}));
    EXPECT_TRUE(p.ExcludePatterns().empty());
    EXPECT_TRUE(log.Contains("[kz_am/2] | Can't convert utf8 string to lower cases. | "));
    EXPECT_EQ(p.excludes, "");
    EXPECT_EQ(p.flags & SCANCACHE_POLICY_USE_USN, SCANCACHE_POLICY_USE_USN);

    log.Clear();
    EXPECT_TRUE(p.match("/bin/RUN.SH"));
    EXPECT_TRUE(log.Contains("filename /bin/run.sh matches inclusion item *.sh"));
    PolicyWrapper q(1, 2, "", "/tmp/*", 60, false);
    EXPECT_FALSE(q.match("/TMP/x"));
    EXPECT_TRUE(log.Contains("filename /tmp/x matches exclusion item /tmp/*"));
}

TEST(ScanCachePolicy, TableSetGetReplace)
{
    ResetScanCache();
    LogCapture log;
    EXPECT_EQ(scancache_policy_get(1, 2), nullptr);
    EXPECT_TRUE(log.Contains("get policy tenant_id=1 policy_id=2 -> none"));
    scancache_policy_set(1, 2, 60, 0, "*.a", "");
    EXPECT_TRUE(log.Contains("policy set tenant=1 policy=2 expiry=60 use_usn=0 includes=*.a excludes="));
    scancache_policy_s *old = scancache_policy_get(1, 2);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(log.Contains("get policy tenant_id=1 policy_id=2 -> ok"));
    // Tenant first, then policy: (2, 1) is another entry.
    scancache_policy_set(2, 1, 30, 1, "*.b", "");
    scancache_policy_set(1, 2, 90, 0, "*.c", "");
    // The holder of the replaced policy keeps using it until it gives it back.
    EXPECT_TRUE(scancache_policy_match(old, "/x.a"));
    EXPECT_EQ(old->expiry, 60u);
    scancache_policy_put(old);
    scancache_policy_s *now = scancache_policy_get(1, 2);
    ASSERT_NE(now, nullptr);
    EXPECT_FALSE(scancache_policy_match(now, "/x.a"));
    EXPECT_TRUE(scancache_policy_match(now, "/x.C"));
    EXPECT_TRUE(log.Contains("check /x.C against policy includes *.c excludes "));
    scancache_policy_put(now);
    scancache_policy_s *other = scancache_policy_get(2, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->expiry, 30u);
    scancache_policy_put(other);
    EXPECT_FALSE(scancache_policy_match(nullptr, "/x"));
    scancache_policy_put(nullptr);
    ResetScanCache();
}

TEST(ScanCacheVmConfig, SetReplaceAndHold)
{
    ResetScanCache();
    LogCapture log;
    scancache_vm_cfg_set("vm-a", SCANCACHE_TYPE_AM, 5, 9, "text");
    EXPECT_TRUE(log.Contains("set config for <vm-a> type 0 policy=5 tenant=9 id=/ 0->text"));
    scancache_vmconfig_s *old = scancache_vm_cfg_get("vm-a", SCANCACHE_TYPE_AM);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->key, "vm-a/ 0");
    EXPECT_TRUE(log.Contains("get config for <vm-a> type 0 -> policy=5"));
    unsigned char old_digest[SCANCACHE_DIGEST_LEN];
    memcpy(old_digest, old->digest, sizeof(old_digest));
    // The plain look-up finds the same record and takes no reference.
    int32_t held = old->refcount;
    EXPECT_EQ(scancache_vm_cfg_get_("vm-a", SCANCACHE_TYPE_AM), old);
    EXPECT_EQ(old->refcount, held);
    EXPECT_EQ(scancache_vm_cfg_get_("vm-a", SCANCACHE_TYPE_AM_RT), nullptr);
    EXPECT_EQ(scancache_vm_cfg_get_("vm-a", 4), nullptr);

    scancache_vm_cfg_set("vm-a", SCANCACHE_TYPE_AM, 6, 9, "text");
    EXPECT_EQ(old->policy_id, 5u); // still the holder's
    scancache_vm_cfg_put(old);
    scancache_vmconfig_s *now = scancache_vm_cfg_get("vm-a", SCANCACHE_TYPE_AM);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->policy_id, 6u);
    EXPECT_NE(memcmp(now->digest, old_digest, sizeof(old_digest)), 0);
    scancache_vm_cfg_put(now);

    // Types 0 and 1 are separate configurations; equal settings give equal digests.
    scancache_vm_cfg_set("vm-a", SCANCACHE_TYPE_AM_S, 6, 9, "text");
    scancache_vmconfig_s *t0 = scancache_vm_cfg_get("vm-a", SCANCACHE_TYPE_AM);
    scancache_vmconfig_s *t1 = scancache_vm_cfg_get("vm-a", SCANCACHE_TYPE_AM_S);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_NE(t0, t1);
    EXPECT_EQ(t1->key, "vm-a/ 1");
    EXPECT_EQ(memcmp(t0->digest, t1->digest, SCANCACHE_DIGEST_LEN), 0);
    scancache_vm_cfg_put(t0);
    scancache_vm_cfg_put(t1);

    // Refused: types above 3, no VM identifier.
    scancache_vm_cfg_set("vm-a", 4, 1, 1, "");
    scancache_vm_cfg_set(nullptr, SCANCACHE_TYPE_AM, 1, 1, "");
    EXPECT_EQ(scancache_vm_cfg_get("vm-a", 4), nullptr);
    EXPECT_EQ(scancache_vm_cfg_get(nullptr, SCANCACHE_TYPE_AM), nullptr);
    EXPECT_EQ(scancache_vm_cfg_get("vm-b", SCANCACHE_TYPE_AM), nullptr);
    ResetScanCache();
}

} // namespace
