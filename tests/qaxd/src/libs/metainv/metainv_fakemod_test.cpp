// The metadata client against the generic fake module in the inventory's place: it
// journals what reaches it and answers only the process-table question, as the
// system's own inventory leaves most questions unanswered.
#include "kz_test_env.h"
#include "metainvUtil.h"
#include "module_env.h"
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Path of the fake module's journal, set in SetUp and read again on each call to Received.
std::string g_journal;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        KzTestRoot();
        std::string work = KzTempDir("metainv_fakemod");
        ASSERT_EQ(0, chdir(work.c_str()));
        g_journal = work + "/fakemod.jsonl";
        // Starts the generic fake module as id 0x419000 with two options: the journal path and
        // reply_419005=1. The second test's IsProcessInfoTableEnable relies on that reply.
        ASSERT_TRUE(StartTestModules({{"CORE", KzToolPath("fakemod.so"), "fakemod_0x419000.so", 0x419000,
                                       "journal=" + g_journal + ",reply_419005=1"}}));
    }
    void TearDown() override { StopTestModules(); }
};

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Journal lines of received events of one type.
std::vector<std::string> Received(uint32_t type)
{
    char key[40];
    // For type 0x419001 the key reads "type":"0x00419001": %08x gives eight lowercase, zero-padded
    // digits, as the journal lines are matched.
    snprintf(key, sizeof(key), "\"ev\":\"recv\",\"type\":\"0x%08x\"", type);
    std::vector<std::string> out;
    // The whole journal is read again on every call, so the result includes events from earlier
    // tests.
    std::string all = KzReadFile(g_journal);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.find(key) != std::string::npos)
            out.push_back(line);
        // A last line with no newline is still examined, and then the loop ends.
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
}

TEST(MetaInvFakemod, UnansweredQueryIsOneSyncEventFromTheCore)
{
    // Counting first makes the check below about exactly one new event, whatever earlier tests
    // wrote.
    size_t before = Received(0x419001).size();
    MetaInvUtil util;
    MetaUtilQueryOption_t option = MetaUtilQueryOption_t();
    option.queryFlags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(7) | METAINV_RESULT_FILE_TYPE;
    option.path = "/bin/sh";
    util.SetQueryOption(option);
    // The query itself succeeds although the module answers nothing. Each result then reads as not
    // present.
    EXPECT_EQ(METAINV_UTIL_OK, util.QueryMeta());
    int type, subtype;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileType(type, subtype));
    char text[41];
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileSHA1String(text, sizeof(text)));

    std::vector<std::string> lines = Received(0x419001);
    ASSERT_EQ(before + 1, lines.size());
    const std::string &line = lines.back();
    // The journaled receive line must record the sender id, the inventory id as target, the
    // payload byte count and a synchronous send.
    EXPECT_NE(std::string::npos, line.find("\"from\":\"0x00100400\""));
    EXPECT_NE(std::string::npos, line.find("\"to\":\"0x00419000\""));
    EXPECT_NE(std::string::npos, line.find("\"payload_size\":40"));
    EXPECT_NE(std::string::npos, line.find("\"sync\":1"));
}

TEST(MetaInvFakemod, ProcessTableAnswerAndCredentialEvent)
{
    MetaInvUtil util;
    bool enabled = false;
    EXPECT_EQ(METAINV_UTIL_OK, util.IsProcessInfoTableEnable(enabled));
    EXPECT_TRUE(enabled); // the module answered 1
    EXPECT_FALSE(Received(0x419005).empty());

    // The credential query succeeds without an answer, so only the journaled payload size is
    // checked.
    std::map<int, std::string> users = {{0, ""}};
    MetaUtilQueryCredentialOption_t cred = {&users, nullptr};
    EXPECT_EQ(METAINV_UTIL_OK, util.QueryCredential(cred));
    std::vector<std::string> lines = Received(0x419002);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("\"payload_size\":16"));

    std::vector<MetaUtilProcessData_t> procs;
    // The process query gets no records back and reports not present, yet its event still reaches
    // the module.
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetActiveProcessPastTree(1, procs));
    EXPECT_FALSE(Received(0x419003).empty());
}

} // namespace
