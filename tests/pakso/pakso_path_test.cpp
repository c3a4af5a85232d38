// The path language: evaluation to matches and rest, path making, and the store's deep
// copy.
#include "pakso_test_util.h"

namespace {

// The third module has no attributes. The values 255, 0x10, 0.25 and 12 feed the integer, double
// and hex comparisons. The id and x attributes let describe tell the a and b elements apart.
const char kDoc[] = "<cfg>"
                    "<module name=\"scan\" size=\"12\" ratio=\"0.25\" mask=\"255\"/>"
                    "<module name=\"ods\" size=\"5\" ratio=\"0.75\" mask=\"0x10\"/>"
                    "<module/>"
                    "<a id=\"1\" y=\"2\"><b x=\"1\" y=\"2\"/></a>"
                    "<a id=\"2\" y=\"2\"><b x=\"2\"/></a>"
                    "<a id=\"3\" y=\"3\"><b x=\"1\"/><b x=\"9\"/></a>"
                    "</cfg>";

// Gives "#document", "@name=value", or the element name plus the first of its name, id or x
// attributes. For example <a id="1"> gives "a:1", <b x="9"> gives "b:9" and <module/> gives
// "module".
std::string describe(IXML_Node *n)
{
    switch (n->nodeType) {
    case eDOCUMENT_NODE: return "#document";
    case eATTRIBUTE_NODE: return std::string("@") + n->nodeName + "=" + n->nodeValue;
    default: {
        std::string s = n->nodeName;
        for (const char *k : {"name", "id", "x"}) {
            const char *v = ixmlElement_getAttribute(reinterpret_cast<IXML_Element *>(n), const_cast<char *>(k));
            if (v) {
                return s + ":" + v;
            }
        }
        return s;
    }
    }
}

struct PathCase {
    const char *name;
    const char *path;
    const char *matches; // space-separated descriptions
    // The part of the path left unevaluated, "" when every step was taken.
    const char *rest;
};

// For example, "[last()]" picks the attribute-less third module. "!=" skips that module because it
// has no name at all. "0xFFU" compares as a double equal to scan's mask 255. When the first step
// fails, as in "/x/y", the document node is the only match and the whole path after the root is
// the rest.
const PathCase kPathCases[] = {
    {"empty_steps_skipped", "/cfg//module/", "module:scan module:ods module", ""},
    {"position_counts_from_zero", "/cfg/module[1]", "module:ods", ""},
    {"position_in_hex", "/cfg/module[0x1]", "module:ods", ""},
    {"last", "/cfg/module[last()]", "module", ""},
    {"last_then_position_zero", "/cfg/module[last()][0]", "module", ""},
    {"string_comparison", "/cfg/module[@name=\"scan\"]", "module:scan", ""},
    {"integer_comparison", "/cfg/module[@size>=10]", "module:scan", ""},
    {"spaces_around_operator", "/cfg/module[@size > 6]", "module:scan", ""},
    {"double_comparison", "/cfg/module[@ratio<0.5]", "module:scan", ""},
    {"unsigned_read_as_double", "/cfg/module[@mask=0xFFU]", "module:scan", ""},
    {"not_equal_misses_missing_attribute", "/cfg/module[@name!=\"scan\"]", "module:ods", ""},
    {"lone_bang_is_not_equal", "/cfg/module[@size!5]", "module:scan", ""},
    {"attribute_exists", "/cfg/module[@name]", "module:scan module:ods", ""},
    {"any_attribute", "/cfg/module[@*]", "module:scan module:ods", ""},
    {"star_with_position", "/cfg/*[2]", "module", ""},
    {"nested_child_predicate_then_own", "/cfg/a[b[@x=1]][@y=2]", "a:1", ""},
    // Left open by the language, kept as evaluated: the predicate after a child test
    // applies to that child.
    {"child_then_predicate_tests_the_child", "/cfg/a[b][@y=2]", "a:1", ""},
    // last() inside a nested predicate cuts the step's own candidates.
    {"last_inside_nested_cuts_the_step", "/cfg/a[b[last()]]", "a:3", ""},
    {"nested_position_counts_the_childs_name", "/cfg/a[b[1]]", "a:3", ""},
    {"attribute_step", "/cfg/a/@id", "@id=1 @id=2 @id=3", ""},
    {"any_attribute_step_selects_nothing", "/cfg/a/@*", "a:1 a:2 a:3", "@*"},
    {"first_step_not_the_root", "/x/y", "#document", "x/y"},
    {"rest_after_the_last_match", "/cfg/a/b/c/d", "b:1 b:2 b:1 b:9", "c/d"},
    {"predicate_matching_nothing", "/cfg/module[9]/x", "cfg", "module[9]/x"},
    {"slashes_only", "///", "#document", ""},
    {"unterminated_string", "/cfg/module[@name=\"sc", "cfg", "module[@name=\"sc"},
};

class Eval : public testing::TestWithParam<PathCase> {};

// Parses kDoc, evaluates the case's path from the document node, joins the match descriptions with
// spaces and compares them and the rest.
TEST_P(Eval, MatchesAndRest)
{
    const PathCase &c = GetParam();
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlParseBufferEx_PK(kDoc, &doc), 0);
    // A copy, since evaluation takes a writable char pointer into the path.
    std::string path = c.path;
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_PK(&doc->n, &path[0], &rest);
    std::string got;
    for (IXML_NodeList *l = list; l; l = l->next) {
        got += (got.empty() ? "" : " ") + describe(l->nodeItem);
    }
    EXPECT_EQ(got, c.matches);
    // rest is set even when no step past the root matched.
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, c.rest);
    ixmlNodeList_free(list);
    ixmlNode_free_PK(&doc->n);
}

INSTANTIATE_TEST_SUITE_P(Cases, Eval, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

TEST(Eval, TwoHundredFiftySixItemsAtMost)
{
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlParseBufferEx_PK("<cfg><m/></cfg>", &doc), 0);
    // 256 items that hold, then one that does not: it is never parsed.
    std::string path = "/cfg/m";
    // Each "[0]" keeps the single m, so 256 of them still hold.
    for (int i = 0; i < 256; ++i) {
        path += "[0]";
    }
    path += "[5]";
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_PK(&doc->n, &path[0], &rest);
    // One m and an empty rest: "[5]" would have selected nothing and left a rest, so it was
    // dropped without effect.
    EXPECT_EQ(ixmlNodeList_length(list), 1u);
    EXPECT_STREQ(rest, "");
    ixmlNodeList_free(list);
    ixmlNode_free_PK(&doc->n);
}

struct MakeCase {
    const char *name;
    // The number of empty b elements placed under p before the chain is made.
    int existing_b; // b children of the parent
    const char *rest;
    const char *printed; // nullptr: it fails
};

// Indexes count from zero. b[2] after two existing b appends the third. After one existing b it
// fails, since it would skip index 1. On a newly made element only index 0 is taken.
const MakeCase kMakeCases[] = {
    {"index_after_existing", 2, "b[2]/c", "<p>\n\t<b/>\n\t<b/>\n\t<b>\n\t\t<c/>\n\t</b>\n</p>\n"},
    {"index_past_existing", 1, "b[2]/c", nullptr},
    {"index_zero_later_ignored", 0, "b/c[0]", "<p>\n\t<b>\n\t\t<c/>\n\t</b>\n</p>\n"},
    {"index_later", 0, "b/c[1]", nullptr},
    {"not_a_letter", 0, "1b", nullptr},
    {"index_not_decimal", 0, "b[x]", nullptr},
    {"index_unclosed", 0, "b[2", nullptr},
    {"text_after_index", 0, "b[0]x", nullptr},
    {"predicate_not_an_index", 0, "b[@a=1]", nullptr},
    {"not_an_xml_name", 0, "b c/d", nullptr},
    {"leading_and_repeated_slashes", 0, "//b//c", "<p>\n\t<b>\n\t\t<c/>\n\t</b>\n</p>\n"},
};

class Make : public testing::TestWithParam<MakeCase> {};

// parents holds only p. pathMakeNode_PK builds a detached chain from rest, returns its top and
// sets last to its deepest element. The test attaches top to p only to print the result.
TEST_P(Make, Chain)
{
    const MakeCase &c = GetParam();
    std::string text = "<p>";
    for (int i = 0; i < c.existing_b; ++i) {
        text += "<b/>";
    }
    text += "</p>";
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlParseBufferEx_PK(text.c_str(), &doc), 0);
    IXML_Node *p = ixmlNode_getFirstChild(&doc->n);
    // A one-item list, its next left null.
    IXML_NodeList parents {p, nullptr};
    std::string rest = c.rest;
    IXML_Element *last = nullptr;
    IXML_Element *top = ixmlNode_pathMakeNode_PK(doc, &parents, &rest[0], &last);
    if (!c.printed) {
        EXPECT_EQ(top, nullptr);
    } else {
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(ixmlNode_getParentNode(&top->n), nullptr) << "not attached";
        EXPECT_EQ(ixmlNode_getFirstChild(&last->n), nullptr);
        ASSERT_EQ(ixmlNode_appendChild(p, &top->n), 0);
        char *s = ixmlPrintNode_PK(&doc->n);
        EXPECT_STREQ(s, c.printed);
        free(s);
    }
    ixmlNode_free_PK(&doc->n);
}

INSTANTIATE_TEST_SUITE_P(Cases, Make, testing::ValuesIn(kMakeCases),
                         [](const testing::TestParamInfo<MakeCase> &i) { return std::string(i.param.name); });

// Cloning into another document must give the copy that owner. Equal printed texts show that the
// comments, the CDATA, the escaped attribute and the last sibling all came across.
TEST(DeepCopy, KeepsCommentsAndEverySibling)
{
    IXML_Document *doc = nullptr;
    const char text[] = "<cfg a=\"1\"><!-- first --><m x=\"&amp;\">t<![CDATA[c]]></m><!--last--><n/></cfg>";
    ASSERT_EQ(ixmlParseBufferEx_PK(text, &doc), 0);
    IXML_Document *other = nullptr;
    ASSERT_EQ(ixmlCreateDocumentEx_PK(&other), 0);
    IXML_Node *copy = ixmlNode_cloneNode_PK(other, ixmlNode_getFirstChild(&doc->n));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ixmlNode_getOwnerDocument(copy), other);
    ASSERT_EQ(ixmlNode_appendChild(&other->n, copy), 0);
    char *a = ixmlPrintNode_PK(&doc->n);
    char *b = ixmlPrintNode_PK(&other->n);
    EXPECT_STREQ(a, b);
    free(a);
    free(b);
    ixmlNode_free_PK(&doc->n);
    ixmlNode_free_PK(&other->n);
}

// 50000 siblings under one element.
TEST(DeepCopy, FiftyThousandChildrenOnASmallStack)
{
    std::string text = "<cfg>";
    for (int i = 0; i < 50000; ++i) {
        text += "<e/>";
    }
    text += "</cfg>";
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlParseBufferEx_PK(text.c_str(), &doc), 0);
    IXML_Node *copy = nullptr;
    // 256 KiB: ixml's clone needed more than 1 MiB.
    pk_test::on_small_stack([&] { copy = ixmlNode_cloneNode_PK(doc, ixmlNode_getFirstChild(&doc->n)); }, 256 * 1024);
    ASSERT_NE(copy, nullptr);
    // Counts the copied e children to show that every sibling was cloned.
    IXML_NodeList *kids = ixmlNode_getChildsByTagName_PK(copy, "e");
    EXPECT_EQ(ixmlNodeList_length(kids), 50000u);
    ixmlNodeList_free(kids);
    ixmlNode_free_PK(copy);
    ixmlNode_free_PK(&doc->n);
}

} // namespace
