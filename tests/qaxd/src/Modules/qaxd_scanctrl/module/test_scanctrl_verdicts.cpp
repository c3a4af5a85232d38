// Verdicts per layer through the real module, with detections the engine stand-in is
// asked for by markers: sources and their precedence, detection levels, "QLMP_" names,
// office macros, MIME lists and extensions that do not fit the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "kz_test_env.h"
#include "scanctrl_module_util.h"

namespace {

// Host id for every VM configuration sent by this suite.
const char *kHost = "0000-0000-0000";

class ScanctrlVerdicts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SctrlEnv::Get();
        ASSERT_EQ(SendGlobal(Global(1)).rc, 0);
    }
    void SetUp() override { dir_ = KzTempDir("verdicts"); }
    // Per-type actions are deny then bypass. The level-based actions get distinct codes, index i
    // holding 10+i and 20+i, so the result shows which index was used. In the table below, level 1
    // gives 10/20 and level 3 gives 12/22, so level n picks index n-1.
    qaxd_am_config *Base()
    {
        qaxd_am_config *c = qaxd_event_new_am_config();
        c->active_action_enable = 0;
        memset(c->type_action_1st, QAXD_ACTION_DENY, sizeof(c->type_action_1st));
        memset(c->type_action_2nd, QAXD_ACTION_BYPASS, sizeof(c->type_action_2nd));
        for (int i = 0; i < 4; ++i) {
            c->novk_action_1st[i] = (uint8_t)(10 + i); // unknown codes: nothing is done
            c->novk_action_2nd[i] = (uint8_t)(20 + i);
        }
        c->overwrite_udf_act = 255;
        c->overwrite_cdf_act = 255;
        return c;
    }
    void Policy(qaxd_am_config *c) { ASSERT_EQ(SendVm(VmConfig(kHost, {c}, 0)).rc, 0); }
    // Writes the named file into the temp dir and scans it with event code 0x0ffffc0d. Returns the
    // result record, which may be null; the tests free it.
    qaxd_scan_result *Full(const std::string &name, const std::string &content, uint32_t option = 0)
    {
        std::string path = dir_ + "/" + name;
        KzWriteFile(path, content);
        ScanReq req {path};
        req.option = option;
        return Scan(req, 0x0ffffc0d).result;
    }
    std::string dir_;
};

TEST_F(ScanctrlVerdicts, SourcesLevelsAndNames)
{
    qaxd_am_config *c = Base();
    // Only index 6 of the per-type first actions changes; the other indexes keep deny.
    c->type_action_1st[6] = 255;
    Policy(c);
    struct Case {
        const char *text;
        int status, act1, act2, category;
        const char *name;
    } cases[] = {
        {"NOVK-STANDIN:DETECT name=Lvl3.Sig level=3", 2, 12, 22, 11, "Lvl3.Sig"},
        {"NOVK-STANDIN:DETECT name=Lvl1.Sig level=1", 2, 10, 20, 10, "Lvl1.Sig"},
        {"NOVK-STANDIN:DETECT name=Lvl7.Sig level=7", 2, 0, 25, 7, "Lvl7.Sig"}, // above 4: type 7's pair
        {"NOVK-STANDIN:DETECT name=Udf.Sig source=udf action=4\nNOVK-STANDIN:DETECT name=Glob.Sig", 2, 4, 25, 13,
         nullptr},
        {"NOVK-STANDIN:DETECT name=QLMP_Thing", 8, 25, 255, -1, nullptr},
    };
    // The same file name, v.bin, is rewritten for every case. A category of -1 marks cases where
    // no detection record may be returned.
    for (const auto &k : cases) {
        qaxd_scan_result *r = Full("v.bin", std::string(k.text) + "\n");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->virus_found, k.status) << k.text;
        EXPECT_EQ(r->act_1st, k.act1) << k.text;
        EXPECT_EQ(r->act_2nd, k.act2) << k.text;
        if (k.category >= 0) {
            ASSERT_NE(r->virus_info.head, nullptr) << k.text;
            EXPECT_EQ(r->virus_info.head->major_type, k.category) << k.text;
            if (k.name) {
                EXPECT_STREQ(r->virus_info.head->virus_name, k.name);
            }
        } else {
            EXPECT_EQ(r->virus_info.head, nullptr) << k.text;
        }
        qaxd_event_free_scan_result(r);
    }
}

TEST_F(ScanctrlVerdicts, CdfDecidesWhenTheGlobalPairStartsWithBypass)
{
    qaxd_am_config *c = Base();
    // Every per-type first action is bypass, while the cdf overwrite action is deny. The file
    // holds a global detection first and a cdf one second.
    memset(c->type_action_1st, QAXD_ACTION_BYPASS, sizeof(c->type_action_1st));
    c->overwrite_cdf_act = QAXD_ACTION_DENY;
    Policy(c);
    qaxd_scan_result *r =
        Full("c.bin", "NOVK-STANDIN:DETECT name=Glob.Sig\nNOVK-STANDIN:DETECT name=Cdf.Sig source=cdf action=4\n");
    ASSERT_NE(r, nullptr);
    // The reported pair is deny then bypass, and the head record has major_type 12.
    EXPECT_EQ(r->act_1st, QAXD_ACTION_DENY);
    EXPECT_EQ(r->act_2nd, QAXD_ACTION_BYPASS);
    ASSERT_NE(r->virus_info.head, nullptr);
    EXPECT_EQ(r->virus_info.head->major_type, 12);
    qaxd_event_free_scan_result(r);
}

TEST_F(ScanctrlVerdicts, OfficeMacroIsActiveContent)
{
    Policy(Base());
    // Option 0x4 with a macro-style name gives status 12 both on the result and on the record,
    // with major_type 8.
    qaxd_scan_result *r = Full("m.doc", "NOVK-STANDIN:DETECT name=GenericMac7_XM\n", 0x4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->virus_found, 12);
    ASSERT_NE(r->virus_info.head, nullptr);
    EXPECT_EQ(r->virus_info.head->status, 12u);
    EXPECT_EQ(r->virus_info.head->major_type, 8);
    qaxd_event_free_scan_result(r);
}

TEST_F(ScanctrlVerdicts, MimeListsAndUnsuitableExtensions)
{
    qaxd_am_config *c = Base();
    // The MIME list is a heap copy made with strdup and handed to the config before it is sent.
    c->mime_typelist_ProcessBlock = strdup("application/pdf");
    Policy(c);
    // Option 0x2 on a PDF in the list gives status 11. The file is marked scanned, and the
    // signature line in it is not reported.
    qaxd_scan_result *r = Full("doc.pdf", "%PDF-1.4\nEVILSIGNATURE\n", 0x2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->virus_found, 11);
    EXPECT_EQ(r->scanned, 1); // typed, not scanned for signatures: no detection
    EXPECT_STREQ(r->mime_type, "application/pdf");
    qaxd_event_free_scan_result(r);
    // The policy is re-sent without the MIME list before the next case.
    Policy(Base());
    // A .txt file that starts with a PDF header, scanned with options 0x2 and 0x20, is reported as
    // status 13 with the unsuitable-extension name.
    r = Full("doc.txt", "%PDF-1.4\nplain\n", 0x2 | 0x20);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->virus_found, 13);
    ASSERT_NE(r->virus_info.head, nullptr);
    EXPECT_STREQ(r->virus_info.head->virus_name, "QV_BLOCK_UNSUITABLE_EXTENSION");
    qaxd_event_free_scan_result(r);
}

TEST_F(ScanctrlVerdicts, ActionPairs)
{
    // Bypass keeps a copy of a suspicious file only from level 2 on, when submission is on.
    qaxd_am_config *c = Base();
    // Submission is on, and every level action is bypass in both positions.
    c->soSubmissionEnabled = 1;
    for (int i = 0; i < 4; ++i)
        c->novk_action_1st[i] = c->novk_action_2nd[i] = QAXD_ACTION_BYPASS;
    Policy(c);
    // Level 1 under bypass: no quarantine record is returned.
    qaxd_scan_result *r = Full("l1.bin", "NOVK-STANDIN:DETECT name=Sus.One level=1\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act_1st, QAXD_ACTION_BYPASS);
    EXPECT_EQ(r->quarantine_info, nullptr);
    qaxd_event_free_scan_result(r);
    // The path is built before the scan so the file can be checked afterwards.
    std::string path = dir_ + "/l2.bin";
    // Level 2 under bypass: a quarantine record of type 1 is returned with no error, and the file
    // itself stays in place.
    r = Full("l2.bin", "NOVK-STANDIN:DETECT name=Sus.Two level=2\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act_1st_error_code, 0);
    EXPECT_EQ(r->quarantine_type, 1);
    EXPECT_NE(r->quarantine_info, nullptr);
    qaxd_event_free_scan_result(r);
    EXPECT_EQ(access(path.c_str(), F_OK), 0); // the file stays

    // An unknown action code does nothing and counts as done.
    qaxd_am_config *seven = Base();
    memset(seven->type_action_1st, 7, sizeof(seven->type_action_1st));
    Policy(seven);
    r = Full("seven.bin", "x EVILSIGNATURE\n");
    ASSERT_NE(r, nullptr);
    // The first action is reported as the given code 7.
    EXPECT_EQ(r->act_1st, 7);
    EXPECT_EQ(r->act_1st_error_code, 0);
    qaxd_event_free_scan_result(r);

    // A quarantine that fails (the file is over the limit) is followed by the delete.
    qaxd_global_config *g = Global(1);
    g->max_quarantined_file_size_b = 4;
    ASSERT_EQ(SendGlobal(g).rc, 0);
    qaxd_am_config *q = Base();
    memset(q->type_action_1st, QAXD_ACTION_QUARANTINE, sizeof(q->type_action_1st));
    memset(q->type_action_2nd, QAXD_ACTION_DELETE, sizeof(q->type_action_2nd));
    Policy(q);
    path = dir_ + "/qd.bin";
    r = Full("qd.bin", "x EVILSIGNATURE\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act_1st_error_code, -77);
    EXPECT_EQ(r->act_2nd_error_code, 0);
    qaxd_event_free_scan_result(r);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The default global config is re-sent so later tests run without the 4-byte limit.
    ASSERT_EQ(SendGlobal(Global(1)).rc, 0);
}

} // namespace
