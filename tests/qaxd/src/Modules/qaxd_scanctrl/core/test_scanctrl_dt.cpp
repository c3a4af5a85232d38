// Data-type table: built-in rows, the ini file's amendments, the dump read back.
#include <gtest/gtest.h>

#include <string>

#include "events_util.h"
#include "kz_test_env.h"
#include "scanctrl_dt.h"

namespace {

class ScanctrlDt : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = KzTempDir("dt");
        LogCapture::Install();
    }
    // The table is reset after each test so later tests see only the built-in rows.
    void TearDown() override { ResetDataTypeTable(); }
    std::string dir_;
};

TEST_F(ScanctrlDt, BuiltInRows)
{
    // A missing ini leaves the 220 built-in rows. Lookup (28,7) has no exact row and falls to the
    // type's -1 row, while type 9999 has none at all.
    InitDataTypeTable((dir_ + "/missing.ini").c_str());
    ASSERT_EQ(DataTypeTableCount(), 220u);
    EXPECT_STREQ(DataTypeTable()[0].mime, "unknown/unknown");
    const DataTypeRow *html = DataTypeLookup(28, 1);
    ASSERT_NE(html, nullptr);
    EXPECT_STREQ(html->mime, "text/html");
    EXPECT_STREQ(html->exts, "*");
    EXPECT_TRUE(DataTypeExtIn(html->claimed, "HTM"));
    EXPECT_STREQ(DataTypeLookup(28, 7)->mime, "text/plain"); // sub type -1 row
    EXPECT_STREQ(DataTypeLookup(4003, 3)->exts, ";xap;");
    EXPECT_STREQ(DataTypeLookup(1006, 0)->mime, "font/ttf");
    EXPECT_EQ(DataTypeLookup(9999, -1), nullptr);
}

// Only lines under a DataTypeTable section apply (the name matched in any case, CRLF accepted);
// lines before any section or under another section are ignored. 4002 is replaced with lower-cased
// extensions and 9999 is added, giving 221. The four-field line is logged, and 6015 after it keeps
// its built-in pdf type.
TEST_F(ScanctrlDt, IniAmendsAndExtendsAndStopsAtABadLine)
{
    std::string ini = dir_ + "/dt.ini";
    KzWriteFile(ini, "4002\t-1\tignored/before\t;x;\t;x;\n"
                     "[datatypetable]\r\n"
                     "4002\t-1\timage/JPEG2\t;JPG;JPEG;\t;JPG;\n"
                     "9999\t-1\tapplication/x-new\t;NEW;\t*\n"
                     "[ZeaObjectTypeTable]\n"
                     "6015\t-1\tignored/after\t*\t*\n"
                     "[DataTypeTable]\n"
                     "6005\t-1\timage/gif2\t;gif;\t;gif;\n"
                     "6008\t-1\tfour-fields\t;rtf;\n"
                     "6015\t-1\tnever/read\t*\t*\n");
    InitDataTypeTable(ini.c_str());
    EXPECT_EQ(DataTypeTableCount(), 221u);
    const DataTypeRow *jpeg = DataTypeLookup(4002, -1);
    EXPECT_STREQ(jpeg->mime, "image/JPEG2");
    EXPECT_STREQ(jpeg->exts, ";jpg;jpeg;");
    EXPECT_STREQ(jpeg->claimed, ";jpg;");
    EXPECT_STREQ(DataTypeLookup(9999, 5)->exts, ";new;");
    EXPECT_STREQ(DataTypeLookup(6005, -1)->mime, "image/gif2");
    EXPECT_STREQ(DataTypeLookup(6008, -1)->mime, "application/rtf");
    EXPECT_STREQ(DataTypeLookup(6015, -1)->mime, "application/pdf");
    EXPECT_TRUE(LogCapture::Contains("Invalid line: '6008','-1','four-fields',';rtf;',''"));

    // The dump reads back as an ini file giving the same table.
    std::string dump = dir_ + "/dt_qvdt.dbg";
    // The dump starts with the section header and CRLF and has one tab-separated line per row;
    // reading it back keeps 221 rows, and dumping again gives identical text.
    DumpDataTypeTable(dump.c_str());
    std::string text = KzReadFile(dump);
    EXPECT_EQ(text.rfind("[DataTypeTable]\r\n", 0), 0u);
    EXPECT_NE(text.find("9999\t-1\tapplication/x-new\t;new;\t*\r\n"), std::string::npos);
    InitDataTypeTable(dump.c_str());
    EXPECT_EQ(DataTypeTableCount(), 221u);
    EXPECT_STREQ(DataTypeLookup(4002, -1)->mime, "image/JPEG2");
    DumpDataTypeTable((dump + "2").c_str());
    EXPECT_EQ(KzReadFile(dump + "2"), text);
    // Reset drops the ini's rows and changes: 220 rows and the built-in jpeg type return.
    ResetDataTypeTable();
    EXPECT_EQ(DataTypeTableCount(), 220u);
    EXPECT_STREQ(DataTypeLookup(4002, -1)->mime, "image/jpeg");
}

// An empty field is a field: it neither makes its line look short nor stops the reading.
TEST_F(ScanctrlDt, EmptyFieldIsKeptAndLaterLinesApply)
{
    std::string ini = dir_ + "/dt.ini";
    KzWriteFile(ini, "[DataTypeTable]\n"
                     "6005\t-1\timage/gif2\t;gif;\t;gif;\n"
                     "9998\t-1\t\t;empty;\t*\n"
                     "9999\t-1\tapplication/x-new\t;new;\t\n"
                     "6008\t-1\tfour-fields\t;rtf;\n");
    // 222 is the 220 built-in rows plus 9998 with an empty type and 9999 with an empty claimed
    // field; the short 6008 line is still refused and logged.
    InitDataTypeTable(ini.c_str());
    EXPECT_EQ(DataTypeTableCount(), 222u);
    EXPECT_STREQ(DataTypeLookup(6005, -1)->mime, "image/gif2");
    const DataTypeRow *empty = DataTypeLookup(9998, -1);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->mime, "");
    EXPECT_STREQ(empty->exts, ";empty;");
    const DataTypeRow *added = DataTypeLookup(9999, -1);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->mime, "application/x-new");
    EXPECT_STREQ(added->claimed, "");
    EXPECT_STREQ(DataTypeLookup(6008, -1)->mime, "application/rtf");
    EXPECT_TRUE(LogCapture::Contains("Invalid line: '6008','-1','four-fields',';rtf;',''"));
}

} // namespace
