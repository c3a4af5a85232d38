// Pattern files by prefix and minor, versions, major types, sharing, and settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "novk_test_util.h"

namespace {

// This is the single signature shared by the pattern tests below.
const std::vector<novk_writer::Sig> kSigs = {{"Troj_Alpha", "ALPHA-SIGNATURE"}};

TEST(NovkPattern, NewestFileOfAPrefixIsFoundLoadedAndVersioned)
{
    KzTestRoot();
    std::string dir = KzTempDir("novk_ptn");
    // The directory holds two qxp$sig. files numbered 99 and 345, one qvblack. file, and two
    // qxp$sig. names with garbage content; the newest search below must settle on 345.
    ASSERT_TRUE(novk_writer::WritePattern(dir, "qxp$sig.", 99, 11, 1, {}));
    ASSERT_TRUE(novk_writer::WritePattern(dir, "qxp$sig.", 345, 12, 67, kSigs));
    ASSERT_TRUE(novk_writer::WritePattern(dir, "qvblack.", 7, 1, 0, {{"Black_One", "black-listed"}}));
    WriteAll(dir + "/qxp$sig.9999", "not a pattern");
    WriteAll(dir + "/qxp$sig.abc", "not a pattern");

    ZEHANDLE h;
    ASSERT_EQ(ZEInit(0, "QAX", nullptr, &h), 0);
    ASSERT_EQ(ZESetPatternPath(h, dir.c_str()), 0);
    char name[ZE_MAX_PATTERN_NAME];
    // The name buffer receives only the numeric suffix, "345", while ZEGetLastPattern reports the
    // full file name.
    EXPECT_EQ(ZEFindNewestPattern(h, dir.c_str(), "qxp$sig.", name), 345);
    EXPECT_STREQ(name, "345");
    EXPECT_EQ(ZEFindNewestPattern(h, dir.c_str(), "tzaptn.", name), ZE_ERR_NOT_FOUND);
    ZE_PATTERN_INFO info;
    // The last argument 1 asks for the content to be checked, and status 0 means the file passed.
    ASSERT_EQ(ZEGetLastPattern(dir.c_str(), "qxp$sig.", &info, 1), 0);
    EXPECT_STREQ(info.name, "qxp$sig.345");
    EXPECT_EQ(info.number, 345);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(ZEGetLastPattern(dir.c_str(), "tuvo$oth.", &info, 0), ZE_ERR_NOT_FOUND);

    long version = 0;
    // Before any pattern is read the version query fails, so a version exists only once the prefix
    // is loaded.
    EXPECT_EQ(ZEGetPatternProperty(h, ZEPP_QUERY_VERSION, "qxp$sig.", &version), ZE_ERR_NOT_FOUND);
    ZE_PATTERN_READ read {};
    // A null second argument reads from the path set on h rather than taking patterns from another
    // handle.
    ASSERT_EQ(ZEReadVirusPattern(h, nullptr, "qxp$sig.", &read), 0);
    ASSERT_EQ(ZEReadVirusPattern(h, nullptr, "qvblack.", &read), 0);
    // After both reads the struct reports two files and two signatures, one from each file.
    EXPECT_EQ(read.files, 2u);
    EXPECT_EQ(read.signatures, 2u);
    EXPECT_EQ(ZEReadVirusPattern(h, nullptr, "qvwhite.", &read), ZE_ERR_NOT_FOUND);
    ASSERT_EQ(ZEGetPatternProperty(h, ZEPP_QUERY_VERSION, "qxp$sig.", &version), 0);
    // The expected versions equal the fourth argument times 100000, plus the number times 100,
    // plus the fifth argument: 12*100000 + 345*100 + 67 = 1234567, and 1*100000 + 7*100 + 0 =
    // 100700.
    EXPECT_EQ(version, 1234567);
    ASSERT_EQ(ZEGetPatternProperty(h, ZEPP_QUERY_VERSION, "qvblack.", &version), 0);
    EXPECT_EQ(version, 100700);
    // The count is two loaded signatures plus one.
    EXPECT_EQ(ZEGetNumberOfVirus(h), 3); // the test file counts

    ZE_MAJOR_TYPE_QUERY query = {0, nullptr};
    // The major-type query works in two calls: first with null entries to get the count, then with
    // a buffer of that size to fill it.
    int count = ZEGetPatternProperty(h, ZEPP_QUERY_MAJOR, nullptr, &query);
    ASSERT_EQ(count, 16);
    std::vector<ZE_MAJOR_TYPE> types(static_cast<size_t>(count));
    query.entries = types.data();
    ASSERT_EQ(ZEGetPatternProperty(h, ZEPP_QUERY_MAJOR, nullptr, &query), 16);
    EXPECT_STREQ(types[3].name, "Test_Virus");
    EXPECT_STREQ(types[9].name, "Blocked File Type");
    ZEQuit(h);
}

TEST(NovkPattern, DamagedPatternFilesAreRefused)
{
    KzTestRoot();
    std::string dir = KzTempDir("novk_bad");
    std::string text = novk_writer::PatternText(1, 0, kSigs);
    // Flipping the low bit of one byte damages the content while keeping the file name valid.
    text[30] ^= 1;
    WriteAll(dir + "/qxp$sig.001", text);
    ZE_PATTERN_INFO info;
    ASSERT_EQ(ZEGetLastPattern(dir.c_str(), "qxp$sig.", &info, 0), 0);
    EXPECT_EQ(info.status, 0); // not validated
    // Only the checking form, with last argument 1, reports the damage.
    ASSERT_EQ(ZEGetLastPattern(dir.c_str(), "qxp$sig.", &info, 1), 0);
    EXPECT_EQ(info.status, ZE_ERR_BAD_PATTERN);
    ZEHANDLE h;
    ASSERT_EQ(ZEInit(0, "QAX", nullptr, &h), 0);
    ASSERT_EQ(ZESetPatternPath(h, dir.c_str()), 0);
    EXPECT_EQ(ZEReadVirusPattern(h, nullptr, "qxp$sig.", nullptr), ZE_ERR_BAD_PATTERN);
    RESOURCE r = {const_cast<char *>("/dev/null"), nullptr, nullptr, 0, 0};
    // The refused read leaves the handle without patterns, so a scan reports ZE_ERR_NO_PATTERN
    // instead of running.
    EXPECT_EQ(ZEScanResource(h, &r, nullptr), ZE_ERR_NO_PATTERN);
    ZEQuit(h);
}

TEST(NovkPattern, ChildrenShareWhatTheParentLoaded)
{
    KzTestRoot();
    std::string dir = KzTempDir("novk_share");
    // Engine writes its pattern as qxp$sig.123, which is the file removed below.
    Engine engine(dir, kSigs);
    // The pattern file is no longer needed once loaded.
    ASSERT_EQ(unlink((dir + "/qxp$sig.123").c_str()), 0);
    ZEHANDLE orphan;
    ASSERT_EQ(ZEInit(0, "QAX", nullptr, &orphan), 0);
    // The orphan has no parent but takes the engine's loaded patterns through the second argument,
    // giving two viruses and version 12*100000 + 123*100 + 45.
    EXPECT_EQ(ZEReadVirusPattern(orphan, engine.engine(), nullptr, nullptr), 0);
    EXPECT_EQ(ZEGetNumberOfVirus(orphan), 2);
    long version;
    ASSERT_EQ(ZEGetPatternProperty(orphan, ZEPP_QUERY_VERSION, "qxp$sig.", &version), 0);
    EXPECT_EQ(version, 1212345);
    ZEQuit(orphan);
    Recorder rec;
    // The engine still detects after the orphan quits, so quitting a sharer leaves the source's
    // patterns in place.
    ASSERT_EQ(engine.ScanBytes("ALPHA-SIGNATURE", &rec), 0);
    EXPECT_EQ(rec.Detections().size(), 1u);
    // A child takes its parent's settings; changing the child leaves the parent alone.
    ZEHANDLE child;
    // The layer is set before the child is created so that the child starts with 5.
    ASSERT_EQ(ZESetDecompressLayer(engine.engine(), 5), 0);
    ASSERT_EQ(ZEInit(0, "QAX", engine.engine(), &child), 0);
    EXPECT_EQ(ZEGetDecompressLayer(child), 5);
    ASSERT_EQ(ZESetDecompressLayer(child, 2), 0);
    EXPECT_EQ(ZEGetDecompressLayer(engine.engine()), 5);
    ZEQuit(child);
}

// An instance may still be used and ended from a static destructor, after the thread's
// own lists are gone.
struct EndedAtExit {
    // This stays null unless the test below runs, so the destructor does nothing otherwise.
    ZEHANDLE handle = nullptr;
    ~EndedAtExit()
    {
        if (!handle)
            return;
        static char path[] = "/dev/null";
        static RESOURCE r = {path, path, nullptr, 0, 0};
        static ZEHANDLE child = nullptr;
        // A child of the ended-at-exit handle scans /dev/null and is quit before that handle
        // itself.
        if (ZEInit(0, "QAX", handle, &child) == 0) {
            ZEScanResource(child, &r, nullptr);
            ZEQuit(child);
        }
        ZEQuit(handle);
    }
} g_ended_at_exit;

TEST(NovkPattern, InstancesCanOutliveTheThreadsLists)
{
    KzTestRoot();
    Engine engine(KzTempDir("novk_exit"), kSigs);
    // The handle lives in a global, so it is ended only by the static destructor at process exit.
    ASSERT_EQ(ZEInit(0, "QAX", nullptr, &g_ended_at_exit.handle), 0);
    // It shares the patterns of an Engine that is destroyed when this test ends, so it outlives
    // the handles it took them from.
    ASSERT_EQ(ZEReadVirusPattern(g_ended_at_exit.handle, engine.engine(), nullptr, nullptr), 0);
    Recorder rec;
    ASSERT_EQ(engine.ScanBytes("ALPHA-SIGNATURE", &rec), 0);
}

TEST(NovkPattern, SettingsKeepWhatTheyAreGiven)
{
    ZEHANDLE h;
    ASSERT_EQ(ZEInit(0, "QAX", nullptr, &h), 0);
    struct Flag {
        int (*set)(ZEHANDLE, int);
        int (*get)(ZEHANDLE);
    } flags[] = {
        {ZESetActiveScanFlag, ZEGetActiveScanFlag},
        {ZESetBackupEncodeFlag, ZEGetBackupEncodeFlag},
        {ZESetCleanBackupFlag, ZEGetCleanBackupFlag},
        {ZESetCleanZipFlag, ZEGetCleanZipFlag},
        {ZESetDecodeFlag, ZEGetDecodeFlag},
        {ZESetEncryptTempFileFlag, ZEGetEncryptTempFileFlag},
        {ZESetExpandLiteFlag, ZEGetExpandLiteFlag},
        {ZESetExtractAmgFlag, ZEGetExtractAmgFlag},
        {ZESetExtractArchiveFlag, ZEGetExtractArchiveFlag},
        {ZESetKeepDecompressFileFlag, ZEGetKeepDecompressFileFlag},
        {ZESetLogFlag, ZEGetLogFlag},
        {ZESetRedAlertFlag, ZEGetRedAlertFlag},
        {ZESetScanBPFlag, ZEGetScanBPFlag},
        {ZESetScanMemoryFlag, ZEGetScanMemoryFlag},
        {ZESetSmartDecompressFlag, ZEGetSmartDecompressFlag},
        {ZESetSoftMiceFlag, ZEGetSoftMiceFlag},
        {ZESetProcessAllFileFlag, ZEGetProcessAllFileFlag},
        {ZESetProcessAllFileInArcFlag, ZEGetProcessAllFileInArcFlag},
        {ZESetScanMacroFlag, ZEGetScanMacroFlag},
        {ZESetStripMacroFlag, ZEGetStripMacroFlag},
    };
    for (const auto &f : flags) {
        // The value 7 reads back as 1, so each getter reports any nonzero value as 1.
        for (int v : {1, 0, 7}) {
            ASSERT_EQ(f.set(h, v), 0);
            EXPECT_EQ(f.get(h), v ? 1 : 0);
        }
        // A null handle is rejected for every flag.
        EXPECT_EQ(f.set(nullptr, 1), ZE_ERR_PARAM);
    }
    // previous starts at 9 so that the 0 written back is shown to come from the call.
    uint32_t previous = 9;
    ASSERT_EQ(ZESetConfig(h, ZECFG_GREY_FLAG, 255, &previous), 0);
    EXPECT_EQ(previous, 0u);
    ASSERT_EQ(ZESetConfig(h, ZECFG_GREY_FLAG, 0, &previous), 0);
    EXPECT_EQ(previous, 255u);
    // 0, 21 and -1 are refused, and the layer stays at 20.
    for (int bad : {0, 21, -1})
        EXPECT_EQ(ZESetDecompressLayer(h, bad), ZE_ERR_PARAM);
    EXPECT_EQ(ZEGetDecompressLayer(h), 20);
    // A null previous pointer is accepted when the caller doesn't want the old value.
    ASSERT_EQ(ZESetExtractFileCountLimit(h, 10, nullptr), 0);
    ASSERT_EQ(ZESetExtractFileCountLimit(h, 20, &previous), 0);
    EXPECT_EQ(previous, 10u);
    EXPECT_EQ(ZEGetExtractFileCountLimit(h), 20);
    ASSERT_EQ(ZESetConfig(h, ZECFG_ZEAPIX_SCAN_FLAG, 1, nullptr), 0);
    ZE_ZEAPIX_DETAILS details = {8, 0};
    ASSERT_EQ(ZEGetConfigEx(h, ZECFG_ZEAPIX_DETAILS, &details), 0);
    EXPECT_EQ(details.flags, 1u);
    // An empty rule name is refused.
    EXPECT_EQ(ZESetConfigEx(h, ZECFG_NOVK_RULE_EXCLUSION, (void *)"", nullptr), ZE_ERR_PARAM);
    ZE_TUVO_HANDLE bad_handle = {12, 0, nullptr, nullptr, nullptr, nullptr};
    // A handle whose first field is 12 rather than ZE_TUVO_HANDLE_SIZE is refused.
    EXPECT_EQ(ZESetConfigEx(h, ZECFG_TUVO_HANDLE, &bad_handle, nullptr), ZE_ERR_PARAM);
    ASSERT_EQ(ZEAddArchProcessExtName(h, ".EXE"), 0);
    // ".EXE" and "exe" collapse into one entry stored as "EXE": the leading dot is dropped, the
    // case is raised and a duplicate is not added again.
    ASSERT_EQ(ZEAddArchProcessExtName(h, "exe"), 0);
    char ext[16];
    ASSERT_EQ(ZEGetExtNameCount(h, ZE_EXT_ARCH_PROCESS), 1);
    ASSERT_EQ(ZEGetExtName(h, ZE_EXT_ARCH_PROCESS, 0, ext, sizeof ext), 0);
    EXPECT_STREQ(ext, "EXE");
    ASSERT_EQ(ZEClearArchProcessExtNameTable(h), 0);
    EXPECT_EQ(ZEGetExtNameCount(h, ZE_EXT_ARCH_PROCESS), 0);
    ASSERT_EQ(ZESetTempPath(h, "/var/tmp"), 0);
    char path[64];
    ASSERT_EQ(ZEGetPath(h, ZE_PATH_TEMP, path, sizeof path), 0);
    EXPECT_STREQ(path, "/var/tmp");
    // With no action ever set, the virus action reads ZE_ACTION_UNCHANGE.
    EXPECT_EQ(ZEGetVirusAction(h), ZE_ACTION_UNCHANGE);
    ASSERT_EQ(ZEQuit(h), 0);
}

} // namespace
