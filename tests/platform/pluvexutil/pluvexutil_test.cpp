#include "PluvexUtil.h"
#include "kz_test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

class PluvexUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = KzTempDir("pluvexutil");
        script = dir + "/script";
        journal = dir + "/journal.jsonl";
        setenv("PLUVEXUTIL_STANDIN_SCRIPT", script.c_str(), 1);
        setenv("PLUVEXUTIL_STANDIN_JOURNAL", journal.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PLUVEXUTIL_STANDIN_SCRIPT");
        unsetenv("PLUVEXUTIL_STANDIN_JOURNAL");
    }
    std::string dir, script, journal;
};

TEST_F(PluvexUtilTest, AnswersTheScriptedVersionOrFails)
{
    PluvexUtil *util = PluvexUtil::GetInstance();
    ASSERT_EQ(util, PluvexUtil::GetInstance());

    std::string version;
    EXPECT_TRUE(util->GetVersion(version)); // no script file: the default
    EXPECT_EQ("1.2.1035", version);

    KzWriteFile(script, "# comment\nversion 3.4.5678\n");
    EXPECT_TRUE(util->GetVersion(version));
    EXPECT_EQ("3.4.5678", version);

    // A failing answer must leave the caller's string as it was, which is why a sentinel is stored
    // just before the call.
    KzWriteFile(script, "fail\n");
    version = "kept";
    EXPECT_FALSE(util->GetVersion(version));
    EXPECT_EQ("kept", version);

    // The journal holds one line per call; the checks look for the scripted success and the
    // failure anywhere in it.
    std::string lines = KzReadFile(journal);
    EXPECT_NE(std::string::npos, lines.find("\"call\":\"GetVersion\",\"ok\":true,\"version\":\"3.4.5678\""));
    EXPECT_NE(std::string::npos, lines.find("\"call\":\"GetVersion\",\"ok\":false"));
}

} // namespace
