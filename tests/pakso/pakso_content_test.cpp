// Copies and migrations between two stores opened on files, flushed and loaded again.
#include "pakso_test_util.h"

#include <vector>

using pk_test::TempDir;

namespace {

// Events recorded on the destination store as "event path"; old values are not kept.
std::vector<std::string> g_events;

void record(pakso_handle *, unsigned long event, const char *path, const char *)
{
    g_events.push_back(std::to_string(event) + " " + path);
}

class Pair : public testing::Test {
protected:
    // Opens the source with type 0 and the destination with type 1, each on its own file; only the
    // destination gets the hook and a cleared dirty flag. A failed ASSERT here ends only this
    // helper, not the test body.
    void open(const char *src_text, const char *dst_text)
    {
        KzWriteFile(dir_ / "src.xml", src_text);
        KzWriteFile(dir_ / "dst.xml", dst_text);
        src = pakso_open((dir_ / "src.xml").c_str(), 0);
        dst = pakso_open((dir_ / "dst.xml").c_str(), 1);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        dst->dirty = 0;
        pakso_reg_hook(dst, record);
        g_events.clear();
    }
    // Flushes the destination, closes it and returns the file as a new store prints it.
    std::string flushed()
    {
        EXPECT_EQ(pakso_flush(dst), 0);
        pakso_close(dst);
        // Set to null so TearDown does not close the same handle a second time.
        dst = nullptr;
        // Read back with a new store, so the result shows what reached the file rather than the
        // document held in memory.
        pakso_handle *again = pakso_open((dir_ / "dst.xml").c_str(), 0);
        EXPECT_NE(again, nullptr);
        char *p = pakso_print(again);
        std::string s = p ? p : "";
        free(p);
        pakso_close(again);
        return s;
    }
    void TearDown() override
    {
        pakso_close(src);
        pakso_close(dst);
    }
    TempDir dir_;
    pakso_handle *src = nullptr;
    pakso_handle *dst = nullptr;
};

TEST_F(Pair, GetContentAppendsEveryMatchWithComments)
{
    open("<cfg><m n=\"1\"><!-- one -->a</m><m n=\"2\"><x/><!-- two --></m></cfg>", "<cfg><keep/></cfg>");
    EXPECT_EQ(pakso_get_content(src, dst, "m"), 0);
    EXPECT_EQ(dst->dirty, 1);
    // Each of the two m elements is copied to the end of the destination root with its comments
    // and text, and each copy reports event 0 on /m.
    EXPECT_EQ(g_events, (std::vector<std::string> {"0 /m", "0 /m"}));
    EXPECT_EQ(flushed(), "<cfg>\n\t<keep/>\n\t<m n=\"1\"><!-- one -->a</m>\n\t<m n=\"2\">\n\t\t<x/>\n\t\t<!-- two -->\n"
                         "\t</m>\n</cfg>\n");
}

TEST_F(Pair, GetContentMissingPath)
{
    open("<cfg/>", "<cfg/>");
    // A path without a match gives -3 and leaves dirty at 0; a null source gives -1.
    EXPECT_EQ(pakso_get_content(src, dst, "none"), -3);
    EXPECT_EQ(dst->dirty, 0);
    EXPECT_EQ(pakso_get_content(nullptr, dst, "x"), -1);
}

TEST_F(Pair, SetContentOfTheRootTakesEverything)
{
    open("<cfg v=\"2\"><HEAD_CHECK/><!-- c --><a/><TAIL_CHECK/></cfg>", "<!-- top --><cfg v=\"1\"><old/></cfg>");
    // With an empty path the whole root element is replaced, attributes and check elements
    // included, while the comment before it stays; this gives one event 1 on "/".
    EXPECT_EQ(pakso_set_content(dst, src, 0, ""), 0);
    EXPECT_EQ(g_events, (std::vector<std::string> {"1 /"}));
    EXPECT_EQ(flushed(),
              "<!-- top -->\n<cfg v=\"2\">\n\t<HEAD_CHECK/>\n\t<!-- c -->\n\t<a/>\n\t<TAIL_CHECK/>\n</cfg>\n");
}

TEST_F(Pair, SetContentOfAPathLeavesTheChecksOut)
{
    open("<cfg><HEAD_CHECK/><!-- c --><a x=\"1\"/><b/><TAIL_CHECK/></cfg>", "<cfg><slot><old/></slot><z/></cfg>");
    // For a path, HEAD_CHECK and TAIL_CHECK are not copied: the other children take slot's place
    // before z, reported as events 0 and then event 2 for the removed slot.
    EXPECT_EQ(pakso_set_content(dst, src, 0, "slot"), 0);
    EXPECT_EQ(g_events, (std::vector<std::string> {"0 /", "0 /a", "0 /b", "2 /slot"}));
    EXPECT_EQ(flushed(), "<cfg>\n\t<!-- c -->\n\t<a x=\"1\"/>\n\t<b/>\n\t<z/>\n</cfg>\n");
}

TEST_F(Pair, AddContentMakesTheMissingPathUnlessTold)
{
    open("<cfg><a/><!-- c --></cfg>", "<cfg/>");
    // Flag 1 requires the path to exist, giving -3 and no change; with 0, the missing x/y is made
    // and the source's children go under it.
    EXPECT_EQ(pakso_add_content(dst, src, 1, "x/y"), -3);
    EXPECT_EQ(dst->dirty, 0);
    EXPECT_EQ(pakso_add_content(dst, src, 0, "x/y"), 0);
    EXPECT_EQ(flushed(), "<cfg>\n\t<x>\n\t\t<y>\n\t\t\t<a/>\n\t\t\t<!-- c -->\n\t\t</y>\n\t</x>\n</cfg>\n");
}

TEST_F(Pair, ReplaceStopsAtTheFirstFailedInsertionAndKeepsTheNode)
{
    // An attribute cannot be replaced by elements: -6, and the attribute stays.
    open("<cfg><a/></cfg>", "<cfg><x k=\"v\"/><x k=\"w\"/></cfg>");
    // The attribute cannot take elements, so the call fails with -6: dirty stays 0 and both
    // attributes are still there.
    EXPECT_EQ(pakso_set_content(dst, src, 1, "x/@k"), -6);
    EXPECT_EQ(dst->dirty, 0);
    EXPECT_EQ(flushed(), "<cfg>\n\t<x k=\"v\"/>\n\t<x k=\"w\"/>\n</cfg>\n");
}

TEST_F(Pair, OtherRootsThroughTheirOwnPrefix)
{
    open("<app><m/></app>", "<settings><s/></settings>");
    EXPECT_EQ(pakso_get_content(src, dst, "m"), 0);
    EXPECT_EQ(pakso_add_content(dst, src, 0, "s"), 0);
    EXPECT_EQ(flushed(), "<settings>\n\t<s>\n\t\t<m/>\n\t</s>\n\t<m/>\n</settings>\n");
}

TEST_F(Pair, MigrationKeepsTheDestinationsTextsAndCount)
{
    open("<cfg><list><b id=\"1\" s=\"x\"/><b id=\"2\"/><b id=\"3\"/></list></cfg>",
         "<cfg><list><b id=\"a\">t0</b><b>t1</b><b>t2</b><b>t3</b><b>t4</b></list></cfg>");
    // Attributes come from the source and texts from the destination, matched by position; the
    // destination ends with the source's three b items, so t3 and t4 go.
    EXPECT_EQ(pakso_migrate_content(dst, src, 0, ""), 0);
    EXPECT_EQ(flushed(),
              "<cfg>\n\t<list>\n\t\t<b id=\"1\" s=\"x\">t0</b>\n\t\t<b id=\"2\">t1</b>\n\t\t<b id=\"3\">t2</b>\n"
              "\t</list>\n</cfg>\n");
}

TEST_F(Pair, MigrationReportsMissingPaths)
{
    open("<cfg><have a=\"1\"><sub/></have><missing/><t>text</t></cfg>", "<cfg><have/><t/></cfg>");
    // With flag 2, each source path the destination lacks is reported as event 3 and not copied;
    // the one attribute that is added still reports event 0.
    EXPECT_EQ(pakso_migrate_content(dst, src, 2, ""), 0);
    EXPECT_EQ(g_events, (std::vector<std::string> {"0 /have/@a", "3 /have[0]/sub", "3 /missing", "3 /t[0]/#text"}));
    EXPECT_EQ(flushed(), "<cfg>\n\t<have a=\"1\"/>\n\t<t/>\n</cfg>\n");
}

TEST_F(Pair, MigrationNeedsThePathWithFlag1)
{
    open("<cfg><a/></cfg>", "<cfg/>");
    EXPECT_EQ(pakso_migrate_content(dst, src, 1, "x"), -3);
    EXPECT_EQ(pakso_migrate_content(dst, src, 0, "x"), 0);
    EXPECT_EQ(flushed(), "<cfg>\n\t<x>\n\t\t<a/>\n\t</x>\n</cfg>\n");
}

TEST_F(Pair, MigrationEndsWhereThePathNoLongerFits)
{
    // Ten nested levels of 120-character names add 121 path characters each, so the path outgrows
    // the limit within the ten levels; the migration returns -2 and logs an error.
    std::string name(120, 'n');
    std::string text = "<cfg>";
    for (int i = 0; i < 10; ++i) {
        text += "<" + name + ">";
    }
    for (int i = 0; i < 10; ++i) {
        text += "</" + name + ">";
    }
    text += "</cfg>";
    open(text.c_str(), "<cfg/>");
    pk_test::LogCapture log;
    EXPECT_EQ(pakso_migrate_content(dst, src, 0, ""), -2);
    EXPECT_NE(log.text().find("ERROR libpakso pakso_migrate_content: path"), std::string::npos);
}

TEST_F(Pair, MigrationReturnsTheFirstFailure)
{
    // A prefix that names no root element: every path to make would need a second root,
    // refused with -6; the migration goes on and returns that first failure.
    open("<cfg><a><b/><b/></a></cfg>", "<cfg><a x=\"1\"/></cfg>");
    ASSERT_EQ(pakso_set_xroot(dst, "other"), 0);
    EXPECT_EQ(pakso_migrate_content(dst, src, 0, ""), -6);
}

} // namespace
