// Engine-version file: versions written only where a child names a known library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "events_util.h"
#include "kz_test_env.h"
#include "scanctrl.h"

namespace {

// Each test runs with a fresh temporary directory as its working directory, because every test
// reads and writes engines.xml by relative path. The script named by the environment variable is
// seeded with "version 3.4.5", which is the value the tests expect for libqvufe.so.
class ScanctrlEngineVersions : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = KzTempDir("engver");
        LogCapture::Install();
        // The ASSERT stops the test if chdir fails; otherwise engines.xml would be read and
        // written in whatever directory the process started in.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        script_ = dir_ + "/pluvex.script";
        setenv("PLUVEXUTIL_STANDIN_SCRIPT", script_.c_str(), 1);
        KzWriteFile(script_, "version 3.4.5\n");
        // Clears the versions recorded so far in this process. Without it, a version remembered by
        // an earlier test would survive a failing script here, as the second half of
        // FillsKnownLibrariesOnly shows.
        sctrl_engine_versions_reset();
    }
    // Unsets the variable so that later suites do not follow the path into this test's directory.
    void TearDown() override { unsetenv("PLUVEXUTIL_STANDIN_SCRIPT"); }
    std::string dir_, script_;
};

TEST_F(ScanctrlEngineVersions, FillsKnownLibrariesOnly)
{
    // There are four children. libnovk.so has no version attribute and gets the scan-engine
    // version. libqvufe.so has its 1.0 replaced by the script's 3.4.5. The <Other> child keeps
    // 7.7, since libother.so is not expected to change. The comment must survive the rewrite.
    KzWriteFile("engines.xml", "<?xml version=\"1.0\"?>\n<Engines>\n"
                               "  <Engine soname=\"libnovk.so\"/>\n"
                               "  <Engine name=\"x\" soname=\"libqvufe.so\" version=\"1.0\"/>\n"
                               "  <Other soname=\"libother.so\" version=\"7.7\"/>\n"
                               "  <!-- kept -->\n</Engines>\n");
    SetScanEngineVersion("10.500.1000");
    WriteEngineVersions();
    std::string xml = KzReadFile("engines.xml");
    EXPECT_NE(xml.find("soname=\"libnovk.so\" version=\"10.500.1000\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("soname=\"libqvufe.so\" version=\"3.4.5\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("soname=\"libother.so\" version=\"7.7\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<!-- kept -->"), std::string::npos);
    // The rewrite must leave no engines.xml.new file behind.
    EXPECT_NE(access("engines.xml.new", F_OK), 0);

    // No prevalence version now: the one recorded earlier in this process stays.
    KzWriteFile(script_, "fail\n");
    // The script now fails, but the scan-engine version is still taken from the new setting.
    SetScanEngineVersion("12.345.67");
    WriteEngineVersions();
    xml = KzReadFile("engines.xml");
    EXPECT_NE(xml.find("version=\"12.345.67\""), std::string::npos);
    EXPECT_NE(xml.find("soname=\"libqvufe.so\" version=\"3.4.5\""), std::string::npos);
}

// The script fails from the first call on and no version was recorded before, so libqvufe.so keeps
// the 1.0 already in the file.
TEST_F(ScanctrlEngineVersions, PrevalenceFailureKeepsTheFileValue)
{
    KzWriteFile(script_, "fail\n");
    KzWriteFile("engines.xml", "<Engines><E soname=\"libqvufe.so\" version=\"1.0\"/></Engines>");
    WriteEngineVersions();
    EXPECT_NE(KzReadFile("engines.xml").find("version=\"1.0\""), std::string::npos);
}

// Three cases are checked. A root other than <Engines> is logged and the file is left
// byte-for-byte unchanged. A truncated document is logged with its parse return code. A missing
// file is not created.
TEST_F(ScanctrlEngineVersions, WrongRootOrBrokenFileIsNotRewritten)
{
    SetScanEngineVersion("1.000.1");
    const std::string wrong = "<Libraries><E soname=\"libnovk.so\"/></Libraries>";
    KzWriteFile("engines.xml", wrong);
    LogCapture::Clear();
    WriteEngineVersions();
    EXPECT_EQ(KzReadFile("engines.xml"), wrong);
    EXPECT_TRUE(LogCapture::Contains("Invalid root element"));
    KzWriteFile("engines.xml", "<Engines><E");
    WriteEngineVersions();
    EXPECT_TRUE(LogCapture::Contains("Parse engines.xml failed, rc="));
    unlink("engines.xml");
    WriteEngineVersions();
    EXPECT_NE(access("engines.xml", F_OK), 0);
}

// The minor field v[1] is scaled to three digits: 5 gives 500, 12 gives 120, 0 gives 000 and 345
// stays 345. The text is major.minor.v[3]. v[2] appears in none of the expected texts; for
// example, the 9 in the first case is dropped.
TEST(ScanctrlEngineVersionText, MinorScaledToThreeDigits)
{
    struct Case {
        uint32_t v[4];
        const char *want;
    } cases[] = {
        {{10, 5, 9, 1000}, "10.500.1000"},
        {{10, 12, 0, 7}, "10.120.7"},
        {{1, 0, 0, 3}, "1.000.3"},
        {{2, 345, 0, 67}, "2.345.67"},
    };
    for (const auto &c : cases) {
        char text[32];
        am_engine_version_text(c.v, text, sizeof(text));
        EXPECT_STREQ(text, c.want);
    }
}

} // namespace
