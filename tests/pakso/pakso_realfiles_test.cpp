// Configuration files nobody here wrote (fontconfig's and D-Bus's, from their Debian
// packages) load, print and load again to the same text, survive the binary form, and
// an independent Python reader finds the same elements, attributes, texts and comments
// in the original and in the written file.
#include "kz_test_env.h"
#include "pakso_test_util.h"

#include <algorithm>
#include <glob.h>
#include <vector>

namespace {

std::vector<std::string> real_files()
{
    std::vector<std::string> out;
    for (const char *pattern : {"/etc/fonts/fonts.conf", "/usr/share/fontconfig/conf.avail/*.conf",
                                "/etc/fonts/conf.d/*.conf", "/usr/share/dbus-1/*.conf", "/etc/dbus-1/*.conf"}) {
        glob_t g {};
        if (glob(pattern, 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                out.emplace_back(g.gl_pathv[i]);
            }
        }
        globfree(&g);
    }
    return out;
}

TEST(RealFiles, FontconfigAndDbus)
{
    std::vector<std::string> files = real_files();
    // scripts/install-deps installs fontconfig-config and dbus-system-bus-common.
    ASSERT_GE(std::count_if(files.begin(), files.end(),
                            [](const std::string &f) { return f.find("fontconfig") != std::string::npos; }),
              20);
    ASSERT_TRUE(std::find(files.begin(), files.end(), "/usr/share/dbus-1/system.conf") != files.end());
    pk_test::TempDir dir;
    std::string args;
    int n = 0;
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        pakso_handle *h = pakso_open(f.c_str(), 0); // read-only: nothing is written back there
        ASSERT_NE(h, nullptr);
        char *printed = pakso_print(h);
        ASSERT_NE(printed, nullptr);
        std::string out = dir / (std::to_string(n++) + ".xml");
        KzWriteFile(out, printed);
        ASSERT_EQ(pakso_load(h, printed), 0);
        char *again = pakso_print(h);
        EXPECT_STREQ(printed, again);
        char *buf = nullptr;
        uint32_t len = 0;
        // The binary form starts with the document's first child: a leading comment has
        // no element record.
        bool leading_comment = ixmlNode_getNodeType(ixmlNode_getFirstChild(&h->document->n)) == eCOMMENT_NODE;
        ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), leading_comment ? -1 : 0);
        if (leading_comment) {
            IXML_Node *c = ixmlNode_getFirstChild(&h->document->n);
            while (ixmlNode_getNodeType(c) != eELEMENT_NODE) {
                IXML_Node *next = ixmlNode_getNextSibling(c);
                ixmlNode_removeNode_PK(c);
                c = next;
            }
            ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), 0);
        }
        ASSERT_EQ(pakso_buf_to_xml(h, buf, static_cast<int>(len)), 0);
        char *buf2 = nullptr;
        uint32_t len2 = 0;
        ASSERT_EQ(pakso_xml_to_buf(h, &buf2, &len2), 0);
        EXPECT_TRUE(len == len2 && memcmp(buf, buf2, len) == 0);
        free(buf);
        free(buf2);
        free(printed);
        free(again);
        pakso_close(h);
        args += " '" + f + "' '" + out + "'";
    }
    std::string cmd = "python3 '" + KzSourcePath("tests/pakso/xml_compare.py") + "'" + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string report;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        report += line;
    }
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find(std::to_string(files.size()) + " files alike"), std::string::npos) << report;
    std::cout << report;
}

} // namespace
