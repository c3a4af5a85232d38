// Configuration infos: list splitting, the process patterns, sharing of equal policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_prefix.h"
#include "scanctrl.h"

namespace {

// Copies a NULL-terminated string array into a vector; a null array gives an empty vector.
std::vector<std::string> Strings(char **array)
{
    std::vector<std::string> out;
    for (char **p = array; p && *p; ++p)
        out.emplace_back(*p);
    return out;
}

// Frees the split result with g_strfreev; a null result, as from an over-long item, becomes an
// empty vector.
std::vector<std::string> Split(const std::string &text, int blank)
{
    char **array = am_config_strsplit(text.c_str(), blank);
    std::vector<std::string> out = Strings(array);
    g_strfreev(array);
    return out;
}

struct SplitCase {
    const char *text;
    int blank;
    std::vector<std::string> want;
};

// From the cases: one comma separates, and three commas in a row stand for a literal comma (a,,,b
// gives a,b; a,,,,b gives a, and b). Two commas leave an empty item, which is kept only when blank
// is non-zero. Empty text yields no items even with blank set.
TEST(ScanctrlConfig, SplitRule)
{
    const SplitCase cases[] = {
        {"a,b", 0, {"a", "b"}},
        {"a,,b", 0, {"a", "b"}},
        {"a,,,b", 0, {"a,b"}},
        {"exe,,,com", 0, {"exe,com"}},
        {"exe,,com", 0, {"exe", "com"}},
        {",a,", 1, {"", "a", ""}},
        {",a,", 0, {"a"}},
        {"a,,,,b", 0, {"a,", "b"}},
        {"", 1, {}},
        {",,", 0, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Split(c.text, c.blank), c.want) << "text [" << c.text << "] blank " << c.blank;
}

TEST(ScanctrlConfig, SplitItemLength)
{
    // 1023 characters is the longest item that splits; at 1024 the whole split returns null,
    // whatever blank is.
    EXPECT_EQ(Split(std::string(1023, 'x') + ",y", 0).size(), 2u);
    EXPECT_EQ(am_config_strsplit((std::string(1024, 'x') + ",y").c_str(), 0), nullptr);
    EXPECT_EQ(am_config_strsplit(std::string(1024, 'x').c_str(), 1), nullptr);
}

// The count includes the terminating null slot: one append gives 2, and 21 appends give 22 with
// array[21] null.
TEST(ScanctrlConfig, StrvAppendCountsOneAhead)
{
    char **array = nullptr;
    int32_t count = 0;
    am_config_strv_append(&array, &count, "one");
    EXPECT_EQ(count, 2);
    for (int i = 0; i < 20; ++i)
        am_config_strv_append(&array, &count, "more");
    EXPECT_EQ(count, 22);
    EXPECT_EQ(array[count - 1], nullptr);
    EXPECT_STREQ(array[0], "one");
    EXPECT_EQ(Strings(array).size(), 21u);
    g_strfreev(array);
}

class ScanctrlProcPatterns : public ::testing::Test {
protected:
    // The wildcard ini file is removed and the settings and SAP flag reset before and after each
    // test, so a test starts without the file.
    void SetUp() override
    {
        KzTestRoot();
        LogCapture::Install();
        ini_ = QAXDPrefix::GetInstance()->GetProcExceptWildcardIni();
        unlink(ini_.c_str());
        sctrl_settings_reset();
        sctrl_sap_enable = 0;
    }
    void TearDown() override
    {
        unlink(ini_.c_str());
        sctrl_settings_reset();
        sctrl_sap_enable = 0;
    }
    // Builds an info for a policy with the given process list and wildcard switch.
    std::vector<std::string> Patterns(const char *procs, uint32_t wildcard, int32_t *count = nullptr)
    {
        // Builds an info from a fresh config and copies its wildcard array before the info is
        // deleted; count is the info's slot count.
        qaxd_am_config *config = qaxd_event_new_am_config();
        config->exception_proc_list = procs ? strdup(procs) : nullptr;
        config->exception_proc_wildcard_enabled = wildcard;
        _scanctrl_am_config_info *info = am_config_info_new(config);
        std::vector<std::string> out = Strings(info->exception_proc_list_array_wildcard);
        if (count)
            *count = info->n_exception_proc_list_array_wildcard;
        am_config_info_delete(info);
        return out;
    }
    std::string ini_;
};

TEST_F(ScanctrlProcPatterns, FileFirstDuplicatesOnceTrailingBlanksCut)
{
    KzWriteFile(ini_, "/opt/app/bin/*\n/opt/app/bin/*   \r\n/usr/bin/tar\n# comment\n\n/srv/*/run\n");
    int32_t count = 0;
    auto got = Patterns("/usr/bin/tar,/srv/*/run,/home/*/x", 1, &count);
    EXPECT_EQ(got, (std::vector<std::string> {"/opt/app/bin/*", "/srv/*/run", "/home/*/x"}));
    EXPECT_EQ(count, 4);
}

TEST_F(ScanctrlProcPatterns, SwitchDecides)
{
    KzWriteFile(ini_, "/opt/*\n");
    sctrl_process_wildcard_exclusion_enable = -1;
    EXPECT_TRUE(Patterns("/a/*", 0).empty()); // the policy says no
    EXPECT_EQ(Patterns("/a/*", 1).size(), 2u);
    sctrl_process_wildcard_exclusion_enable = 1;
    EXPECT_EQ(Patterns("/a/*", 0).size(), 2u);
    sctrl_process_wildcard_exclusion_enable = 0;
    EXPECT_TRUE(Patterns("/a/*", 1).empty());
}

TEST_F(ScanctrlProcPatterns, SapDefaultsWhenTheSwitchIsOff)
{
    sctrl_sap_enable = 1;
    sctrl_process_wildcard_exclusion_enable = 0;
    int32_t count = 0;
    EXPECT_EQ(Patterns("/a/*", 1, &count),
              (std::vector<std::string> {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch",
                                         "/sapmnt/*/exe/linux*/*/hdbxsengine"}));
    EXPECT_EQ(count, 4);
    sctrl_process_wildcard_exclusion_enable = 1;
    EXPECT_EQ(Patterns("/a/*", 1), (std::vector<std::string> {"/a/*"}));
}

TEST_F(ScanctrlProcPatterns, MissingFileIsLoggedPerInfo)
{
    // Each info built without the ini file logs the missing line, so two infos give two lines.
    LogCapture::Clear();
    Patterns("/a/*", 1);
    Patterns("/b/*", 1);
    EXPECT_EQ(LogCapture::Count("proc_exception_wildcard.ini doesn't exist."), 2);
}

// A 1024-character directory item makes only that split fail; the process extension list is still
// built and extlist_flags stays 1.
TEST(ScanctrlConfig, BrokenListLeavesOnlyThatArrayAbsent)
{
    qaxd_am_config *config = qaxd_event_new_am_config();
    config->exception_dir_list = strdup((std::string(1024, 'd')).c_str());
    config->extlist_Process = strdup("exe,com");
    _scanctrl_am_config_info *info = am_config_info_new(config);
    EXPECT_EQ(info->exception_dir_list_array, nullptr);
    EXPECT_EQ(Strings(info->extlist_Process_array), (std::vector<std::string> {"exe", "com"}));
    EXPECT_EQ(info->extlist_flags, 1u);
    am_config_info_delete(info);
}

// Add keeps a private copy. The same content returns the existing info without taking a reference.
// Changing cfg_spyware gives a second info placed at the list head. A null manager or config gives
// null, and a null manager's new id is 0xFFFFFFFF.
TEST(ScanctrlConfig, EqualPoliciesShareOneInfo)
{
    _scanctrl_am_config_manager *manager = scanctrl_am_config_manager_new();
    qaxd_am_config *a = qaxd_event_new_am_config();
    a->extlist_Process = strdup("exe");
    _scanctrl_am_config_info *first = scanctrl_am_config_add(manager, a);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->config, a); // a private copy
    EXPECT_EQ(scanctrl_am_config_add(manager, a), first);
    EXPECT_EQ(first->ref.load(), 0u); // the caller takes its own reference
    a->cfg_spyware = 0;
    _scanctrl_am_config_info *second = scanctrl_am_config_add(manager, a);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(manager->m_configlist->data, second); // newest first
    EXPECT_EQ(g_list_length(manager->m_configlist), 2u);
    EXPECT_EQ(scanctrl_am_config_add(nullptr, a), nullptr);
    EXPECT_EQ(scanctrl_am_config_add(manager, nullptr), nullptr);
    EXPECT_EQ(qaxd_am_config_get_new_id(manager), 1u);
    EXPECT_EQ(qaxd_am_config_get_new_id(nullptr), 0xFFFFFFFFu);
    qaxd_event_free_am_config(a);
    scanctrl_am_config_manager_delete(manager);
}

// 300 increments reading back as 300 shows the count is wider than eight bits; incrementing a null
// info returns 0.
TEST(ScanctrlConfig, RefCountIsAtomicAndWide)
{
    qaxd_am_config *config = qaxd_event_new_am_config();
    _scanctrl_am_config_info *info = am_config_info_new(config);
    for (int i = 0; i < 300; ++i)
        am_config_info_ref_inc(info);
    EXPECT_EQ(info->ref.load(), 300u);
    for (int i = 0; i < 300; ++i)
        am_config_info_ref_dec(info);
    EXPECT_EQ(am_config_info_ref_inc(nullptr), 0u);
    am_config_info_delete(info);
}

// Each parse starts from defaults: max_objs=3 earlier does not carry over to MAX_OBJS=3, which is
// not recognised and leaves 8. max_objs outside the tested range falls back to 8, and tuvo mode 5
// or -1 to 0. After the bare novk_paging_enable, filetype_cache_enable=1 is not applied while
// audit_performance=1 is. " 7x" reads as 7. With 479 spaces the text is 508 characters and fits;
// with 484 it is 513, and the cut at 511 drops "=1".
TEST(ScanctrlConfig, ArgumentString)
{
    struct Case {
        std::string args;
        int *setting;
        int want;
    } cases[] = {
        {"max_objs=0", &sctrl_max_objs, 8},
        {"max_objs=12", &sctrl_max_objs, 8},
        {"max_objs=3", &sctrl_max_objs, 3},
        {"tuvo_ipresolve_mode=5", &sctrl_tuvo_ipresolve_mode, 0},
        {"tuvo_ipresolve_mode=-1", &sctrl_tuvo_ipresolve_mode, 0},
        {"tuvo_ipresolve_mode=2", &sctrl_tuvo_ipresolve_mode, 2},
        {"audit_performance=1,novk_paging_enable,filetype_cache_enable=1", &sctrl_filetype_cache_enable, 0},
        {"audit_performance=1,novk_paging_enable,filetype_cache_enable=1", &sctrl_audit_performance, 1},
        {"MAX_OBJS=3", &sctrl_max_objs, 8},
        {",,zeapix_enable= 7x,,", &sctrl_zeapix_enable, 7},
        {"mmap_threshold=1" + std::string(479, ' ') + ",debug_qvdt=1", &sctrl_debug_qvdt, 1},
        {"mmap_threshold=1" + std::string(484, ' ') + ",debug_qvdt=1", &sctrl_debug_qvdt, 0}, // cut at 511
    };
    for (const auto &c : cases) {
        sctrl_parse_arg(c.args.c_str());
        EXPECT_EQ(*c.setting, c.want) << c.args.substr(0, 80);
    }
    // A null string leaves the defaults, shown by these two settings.
    sctrl_parse_arg(nullptr);
    EXPECT_EQ(sctrl_virus_info_count, 2147483647);
    EXPECT_EQ(sctrl_zeapix_enable, -1);
}

} // namespace
