// Engine managers and engines on the engine stand-in: patterns chosen by the cloud switch,
// optional patterns, versions, Kavelin lists and the engine configuration's calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "kz_test_env.h"
#include "qaxd_status_payloads.h"
#include "scanctrl_engine_env.h"

namespace {

class ScanctrlEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The work folder is shared by every test in the process, so pattern files, Kavelin lists
        // and pattern.info from earlier tests are deleted, the script removed, the settings reset
        // and the journal marked.
        const ScanctrlEnv &env = ScanctrlEnv::Get();
        ASSERT_EQ(system(("rm -f '" + env.work + "'/qxp* '" + env.work + "'/tuvo* '" + env.work + "'/qv* '" + env.work +
                          "'/tzaptn* '" + env.work + "'/Kavelin* '" + env.work + "'/pattern.info")
                             .c_str()),
                  0);
        SetScript("");
        sctrl_settings_reset();
        journal_.Mark();
        LogCapture::Clear();
    }
    Journal journal_ {ScanctrlEnv::Get().journal};
};

// Every case returns null, and only the log differs. The config info is named by its type text. A
// record whose first word is null shows (null). A tag with the same text at another address shows
// "?", so the tag is recognised by address, not text.
TEST_F(ScanctrlEngine, RecordThatIsNoEngineIsNamedByItsType)
{
    // A configuration info handed over as an engine is named by its type text; a record
    // without type, or with one that is no record of this module, is not read through.
    _scanctrl_am_config_info *info = am_config_info_new(qaxd_event_new_am_config());
    ASSERT_NE(info, nullptr);
    static const char foreign[] = "scanctrl_am_engine_t"; // same text, another record's tag
    const char *untyped[4] = {nullptr, nullptr, nullptr, nullptr};
    const char *stranger[4] = {foreign, nullptr, nullptr, nullptr};
    struct Case {
        void *record;
        std::string line;
    } cases[] = {
        {nullptr, "[kz_am/3] | [SCAN] am_engine_check() faile, pam_engine = NULL. |"},
        {info, "typeinfo=[scanctrl_am_config_info_t] |"},
        {untyped, "typeinfo=[(null)] |"},
        {stranger, "typeinfo=[?] |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture::Clear();
        EXPECT_EQ(am_engine_check(c.record), nullptr);
        if (c.record) {
            char head[96];
            // The head carries the record's address through %p, so the expected line matches the
            // logged one exactly.
            snprintf(head, sizeof(head), "[kz_am/3] | [SCAN] am_engine_check() failed pam_engine=%p ", c.record);
            EXPECT_EQ(LogCapture::Count(head + c.line), 1);
        } else {
            EXPECT_EQ(LogCapture::Count(c.line), 1);
        }
    }
    am_config_info_delete(info);
}

TEST_F(ScanctrlEngine, CloudSwitchChoosesThePatterns)
{
    // With the switch at 0 the manager loads qxp and tzaptn and lists them in pattern.info (minor
    // 7 written as 007). With 1 it loads only tuvo and keeps the caller's handle pointer. Once the
    // tuvo file is removed, the cloud manager is not created.
    WritePattern("qxp$sig.", 123, 12, 45);
    WritePattern("tuvo$oth.", 200, 13, 1);
    WritePattern("tzaptn.", 7, 1, 1);
    scanctrl_am_engine_manager_t *local = am_engine_manager_new(0, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(KzReadFile("pattern.info"), "qxp$sig.123\ntzaptn.007\n");
    am_engine_manager_delete(local);

    ZE_TUVO_HANDLE handle = {};
    scanctrl_am_engine_manager_t *cloud = am_engine_manager_new(1, &handle);
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(KzReadFile("pattern.info"), "tuvo$oth.200\n");
    EXPECT_EQ(cloud->tuvo_handle, &handle);
    am_engine_manager_delete(cloud);

    unlink("tuvo$oth.200");
    EXPECT_EQ(am_engine_manager_new(1, &handle), nullptr);
    EXPECT_TRUE(LogCapture::Contains("ZEAPI pattern not found.tuvo$oth."));
}

// A missing qvblack, a broken qvwhite and no UDF rules are only logged; the manager is still made.
TEST_F(ScanctrlEngine, OptionalPatternsNeverFailTheManager)
{
    WritePattern("qxp$sig.", 123, 12, 45);
    KzWriteFile("qvwhite.001", "NOVK-PATTERN 1\nbroken\n");
    scanctrl_am_engine_manager_t *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KzReadFile("pattern.info"), "qxp$sig.123\n");
    EXPECT_TRUE(LogCapture::Contains("ZEAPI pattern qvblack. not found."));
    EXPECT_TRUE(LogCapture::Contains("ZEReadVirusPattern() failed. error: qvwhite."));
    EXPECT_TRUE(LogCapture::Contains("No UDF rules configured."));
    qaxd_am_config *config = qaxd_event_new_am_config();
    _scanctrl_am_config_info *info = am_config_info_new(config);
    // The engine takes one reference on the info, and deleting the manager drops it back to 0.
    EXPECT_NE(am_engine_new(m, info), nullptr);
    EXPECT_EQ(info->ref.load(), 1u);
    am_engine_manager_delete(m);
    EXPECT_EQ(info->ref.load(), 0u);
    am_config_info_delete(info);
}

TEST_F(ScanctrlEngine, VersionsAndTheEngineVersionFile)
{
    WritePattern("qxp$sig.", 345, 12, 67);
    KzWriteFile("engines.xml", "<Engines><E soname=\"libnovk.so\"/></Engines>");
    // The script's version numbers reach both engines.xml and sctrl_get_engine_version; the
    // pattern node repeats WritePattern's 12, 345 and 67 and has no successor.
    SetScript("version 10 5 9 1000\n");
    scanctrl_am_engine_manager_t *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(KzReadFile("engines.xml").find("version=\"10.500.1000\""), std::string::npos);

    qaxd_event_t *event = qaxd_event_alloc(0);
    sctrl_get_patterns_version(m, event);
    auto *node = static_cast<qaxd_pattern_version *>(event->result);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "Virus Pattern");
    EXPECT_EQ(node->major, 12u);
    EXPECT_EQ(node->minor, 345u);
    EXPECT_EQ(node->build, 67u);
    EXPECT_EQ(node->next, nullptr);
    sctrl_get_engine_version(event);
    auto *engine = static_cast<qaxd_pattern_version *>(event->result);
    EXPECT_STREQ(engine->name, "ZEAPI");
    EXPECT_EQ(engine->minor, 5u);
    EXPECT_EQ(engine->build, 1000u);
    qaxd_event_release(event);
    am_engine_manager_delete(m);
    unlink("engines.xml");
}

TEST_F(ScanctrlEngine, KavelinCountAboveTheRecords)
{
    WritePattern("qxp$sig.", 123, 12, 45);
    novk_writer::KavelinRecord a, b;
    a.name = "CDF_ONE";
    b.name = "CDF_TWO";
    // Two records are written with a header count of 3, and the loaded size follows the count: 12
    // + 48 * 3 = 156.
    ASSERT_TRUE(novk_writer::WriteKavelin("KavelinListCDF.dat", {a, b}, 3));
    scanctrl_am_engine_manager_t *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    auto loads = EngineCalls(journal_, "ZELoadKavelinList");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["size"], std::to_string(12 + 48 * 3));
    am_engine_manager_delete(m);
    // A count no list holds is refused before anything is allocated.
    ASSERT_TRUE(novk_writer::WriteKavelin("KavelinListCDF.dat", {a}, 0x7fffffff));
    // Counts of 0x7fffffff and 1000001 are both refused with -1, even with no manager.
    EXPECT_EQ(load_kavelin_list(nullptr, "KavelinListCDF.dat", ZE_KAVELIN_CDF), -1);
    ASSERT_TRUE(novk_writer::WriteKavelin("KavelinListCDF.dat", {a}, 1000001)); // one above the most a list holds
    EXPECT_EQ(load_kavelin_list(nullptr, "KavelinListCDF.dat", ZE_KAVELIN_CDF), -1);
}

TEST_F(ScanctrlEngine, ConfigurationCallsInOrder)
{
    WritePattern("qxp$sig.", 123, 12, 45);
    scanctrl_am_engine_manager_t *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    qaxd_am_config *config = qaxd_event_new_am_config();
    // cfg_spyware 0 shows as config 0x3000001 value 0. The rule list a;;b; gives two ZESetConfigEx
    // calls, one each for a and b. An extract size of 50 is logged while no count limit is set,
    // and "exe" with extlist_flags 0 adds no archive exclusion.
    config->cfg_spyware = 0;
    config->novk_rule_exclusion_enabled = 1;
    config->novk_rule_exclusion = strdup("a;;b;");
    config->extlist_ProcessExclude = strdup("exe");
    config->extlist_flags = 0;
    config->soDetectionEnabled = 0;
    _scanctrl_am_config_info *info = am_config_info_new(config);
    sctrl_extract_file_size = 50;
    sctrl_zeapix_enable = 2;
    journal_.Mark();
    ASSERT_NE(am_engine_new(m, info), nullptr);
    auto ids = [&](const char *id) {
        return journal_.Find({{"call", "ZESetConfig"}, {"id", std::to_string(strtoul(id, nullptr, 16))}});
    };
    ASSERT_EQ(ids("0x3000001").size(), 1u);
    EXPECT_EQ(ids("0x3000001")[0]["value"], "0");
    EXPECT_EQ(ids("0xff000047")[0]["value"], "1");
    EXPECT_TRUE(ids("0xff000029").empty());
    EXPECT_EQ(journal_.Find({{"call", "ZESetConfigEx"}, {"id", std::to_string(0x1010008)}}).size(), 2u);
    EXPECT_TRUE(LogCapture::Contains("ZEGetExtractFileSizeLimit(50)"));
    EXPECT_FALSE(LogCapture::Contains("ZEGetExtractFileCountLimit("));
    EXPECT_TRUE(EngineCalls(journal_, "ZEAddArchProcessExcludeExtName").empty());
    // Order: flags 0..10, process-all, archive members, flags 14..18, layers, limits, ids.
    int active = journal_.IndexOf({{"call", "ZESetActiveScanFlag"}});
    int log = journal_.IndexOf({{"call", "ZESetLogFlag"}});
    int all = journal_.IndexOf({{"call", "ZESetProcessAllFileFlag"}});
    int arc = journal_.IndexOf({{"call", "ZESetProcessAllFileInArcFlag"}, {"value", "1"}});
    int red = journal_.IndexOf({{"call", "ZESetRedAlertFlag"}});
    int layer = journal_.IndexOf({{"call", "ZESetDecompressLayer"}});
    int grey = journal_.IndexOf({{"call", "ZESetConfig"}, {"id", std::to_string(0x3000001)}});
    int multi = journal_.IndexOf({{"call", "ZESetConfig"}, {"id", std::to_string(0xff00002e)}});
    EXPECT_TRUE(active >= 0 && active < log && log < all && all < arc && arc < red && red < layer && layer < grey &&
                grey < multi)
        << active << " " << log << " " << all << " " << arc << " " << red << " " << layer << " " << grey << " "
        << multi;

    // The same policy sent again still finds the stored info.
    _scanctrl_am_config_manager *configs = scanctrl_am_config_manager_new();
    // A separately built info from another copy sits at the list head, and add returns it because
    // the content matches.
    qaxd_am_config *again = qaxd_am_config_copy(config);
    configs->m_configlist = g_list_prepend(configs->m_configlist, am_config_info_new(qaxd_am_config_copy(config)));
    EXPECT_EQ(scanctrl_am_config_add(configs, again), configs->m_configlist->data);
    qaxd_event_free_am_config(again);
    scanctrl_am_config_manager_delete(configs);
    am_engine_manager_delete(m);
    am_config_info_delete(info);
    sctrl_settings_reset();
}

} // namespace
