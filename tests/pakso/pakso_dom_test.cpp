// The loader, the printer and the node operations of the store's document model.
#include "pakso_test_util.h"

#include <vector>

using pk_test::print;
using pk_test::reprint;

namespace {

// A text to load and the exact text the printer must give for it.
struct LoadCase {
    const char *name;
    const char *text;
    const char *printed; // "#12" for a syntax error
};

// Per these cases, the printer indents with one tab per level, drops white-space-only text, writes
// mixed content on one line and writes named references in lower case.
const LoadCase kLoadCases[] = {
    {"declaration_and_comments_at_their_places",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<cfg a=\"1\">\n  <!-- inside -->\n  <m>v</m>\n"
     "</cfg>\n<!-- tail -->\n",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<cfg a=\"1\">\n\t<!-- inside -->\n\t<m>v</m>\n"
     "</cfg>\n<!-- tail -->\n"},
    {"byte_order_mark_and_space_before_declaration", "\xEF\xBB\xBF \n<?xml version=\"1.0\"?><a/>",
     "<?xml version=\"1.0\"?>\n<a/>\n"},
    {"declaration_without_end", "<?xml version=\"1.0\" <a/>", "#12"},
    {"second_declaration_in_prolog", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", "#12"},
    {"declaration_in_other_case_in_prolog", "<?XML version=\"1.0\"?><a/>", "#12"},
    {"declaration_inside_element", "<a><?xml?></a>", "#12"},
    {"processing_instructions_skipped", "<?style x?><a><?pi y?><b/></a><?tail z?>", "<a>\n\t<b/>\n</a>\n"},
    {"processing_instruction_without_end", "<a><?pi y</a>", "#12"},
    {"doctype_skipped", "<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"x>y.dtd\" [<!ELEMENT a ANY>]>\n<a/>",
     "<?xml version=\"1.0\"?>\n<a/>\n"},
    {"doctype_after_root", "<a/><!DOCTYPE a>", "#12"},
    {"second_doctype", "<!DOCTYPE a><!DOCTYPE a><a/>", "#12"},
    {"empty_comment", "<!----><a/>", "#12"},
    {"comment_ending_in_dash", "<a><!-- x---></a>", "#12"},
    {"comment_without_end", "<a><!-- x </a>", "#12"},
    {"comment_text_kept_as_written", "<a><!--<b>&amp;--></a>", "<a>\n\t<!--<b>&amp;-->\n</a>\n"},
    {"references_in_text", "<a>x &amp; &lt;y&gt; &quot;&apos; &#65;&#x42;&#X43;</a>",
     "<a>x &amp; &lt;y&gt; &quot;&apos; ABC</a>\n"},
    {"named_references_ignore_case", "<a>&AMP;&Lt;</a>", "<a>&amp;&lt;</a>\n"},
    {"unknown_reference", "<a>&nbsp;</a>", "#12"},
    {"reference_without_semicolon", "<a>&amp</a>", "#12"},
    {"reference_to_nul", "<a>&#0;</a>", "#12"},
    {"reference_past_unicode", "<a>&#x110000;</a>", "#12"},
    {"text_with_cdata_end", "<a>x ]]> y</a>", "#12"},
    {"control_character", "<a>\x01</a>", "#12"},
    {"invalid_utf8", "<a>\xff</a>", "#12"},
    {"overlong_utf8", "<a>\xc0\xaf</a>", "#12"},
    {"utf8_text_and_names", "<gr\xc3\xbc\xc3\x9f e\xcc\x81=\"\xe2\x82\xac\">\xf0\x9f\x98\x80</gr\xc3\xbc\xc3\x9f>",
     "<gr\xc3\xbc\xc3\x9f e\xcc\x81=\"\xe2\x82\xac\">\xf0\x9f\x98\x80</gr\xc3\xbc\xc3\x9f>\n"},
    {"white_space_texts_dropped", "<a>\n  <b> x </b>\n\t\r\n</a>", "<a>\n\t<b> x </b>\n</a>\n"},
    {"attribute_values_escaped", "<a v=\"&quot;'&lt;&gt;&amp;\" w='\"'/>",
     "<a v=\"&quot;&apos;&lt;&gt;&amp;\" w=\"&quot;\"/>\n"},
    {"attribute_spaces_around_equals", "<a  v = \"1\"\n w\t=\t'2' />", "<a v=\"1\" w=\"2\"/>\n"},
    {"duplicate_attribute", "<a v=\"1\" v=\"2\"/>", "#12"},
    {"attribute_without_quotes", "<a v=1/>", "#12"},
    {"attribute_with_less_than", "<a v=\"<\"/>", "#12"},
    {"attribute_without_value", "<a v/>", "#12"},
    {"unterminated_attribute", "<a v=\"1/>", "#12"},
    {"mismatched_end_tag", "<a><b></a></b>", "#12"},
    {"unclosed_element", "<a><b/>", "#12"},
    {"end_tag_without_start", "</a>", "#12"},
    {"end_tag_with_space", "<a></a  >", "<a/>\n"},
    {"bad_element_name", "<1a/>", "#12"},
    {"less_than_at_end", "<a></a><", "#12"},
    {"two_root_elements", "<a/><b/>", "#12"},
    {"text_before_root", "x<a/>", "#12"},
    {"text_after_root", "<a/>x", "#12"},
    {"cdata_written_as_cdata", "<a><![CDATA[<x> & ]]]></a>", "<a><![CDATA[<x> & ]]]></a>\n"},
    {"empty_cdata", "<a><![CDATA[]]></a>", "#12"},
    {"cdata_at_top", "<![CDATA[x]]><a/>", "#12"},
    {"mixed_content_keeps_every_sibling", "<r><a>t<b>u</b> v <!--c--><c/></a><d/></r>",
     "<r>\n\t<a>t<b>u</b> v <!--c--><c/></a>\n\t<d/>\n</r>\n"},
    {"cdata_as_first_child_keeps_siblings", "<a><![CDATA[x]]><b/></a>", "<a><![CDATA[x]]><b/></a>\n"},
    {"deep_indentation", "<a><b><c><d>t</d></c></b></a>",
     "<a>\n\t<b>\n\t\t<c>\n\t\t\t<d>t</d>\n\t\t</c>\n\t</b>\n</a>\n"},
    {"white_space_text_by_reference_is_kept", "<a>x<b/> &#32;\t</a>", "<a>x<b/>&#32; \t</a>\n"},
    {"comment_only_document", "<!-- only -->", "<!-- only -->\n"},
};

class Load : public testing::TestWithParam<LoadCase> {};

TEST_P(Load, PrintsAsExpected)
{
    const LoadCase &c = GetParam();
    // Loads the case's text and prints it again; an expected "#12" stands for a load refused with
    // error 12.
    std::string first = reprint(c.text);
    EXPECT_EQ(first, c.printed);
    // Only printed documents are loaded a second time, and that round trip must give the same
    // text.
    if (first[0] != '#') {
        // What the printer writes, the loader reads back to the same text.
        EXPECT_EQ(reprint(first), first);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Load, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

TEST(Loader, Arguments)
{
    IXML_Document *doc = nullptr;
    // Null or empty arguments give 105, a file that cannot be opened gives 101, and an empty file
    // or one with a NUL byte is syntax error 12.
    EXPECT_EQ(ixmlParseBufferEx_PK(nullptr, &doc), 105);
    EXPECT_EQ(ixmlParseBufferEx_PK("", &doc), 105);
    EXPECT_EQ(ixmlParseBufferEx_PK("<a/>", nullptr), 105);
    EXPECT_EQ(ixmlLoadDocumentEx_PK(nullptr, &doc), 105);
    EXPECT_EQ(ixmlLoadDocumentEx_PK("/nonexistent/x.xml", &doc), 101);
    EXPECT_EQ(ixmlCreateDocumentEx_PK(nullptr), 105);
    pk_test::TempDir dir;
    KzWriteFile(dir / "empty.xml", "");
    EXPECT_EQ(ixmlLoadDocumentEx_PK((dir / "empty.xml").c_str(), &doc), 12);
    KzWriteFile(dir / "nul.xml", std::string("<a>\0</a>", 8));
    EXPECT_EQ(ixmlLoadDocumentEx_PK((dir / "nul.xml").c_str(), &doc), 12);
    KzWriteFile(dir / "ok.xml", "<?xml version=\"1.0\"?><a x=\"1\"/>");
    // With a last argument of 1, the declaration is kept: its text, without the <? and ?> marks,
    // is stored as the document node's value.
    ASSERT_EQ(Parser_LoadDocument_PK(&doc, (dir / "ok.xml").c_str(), 1), 0);
    EXPECT_STREQ(doc->n.nodeValue, "xml version=\"1.0\"");
    ixmlNode_free_PK(&doc->n);
}

TEST(Loader, NodesAreIxmlNodes)
{
    IXML_Document *doc = nullptr;
    // The loader builds plain ixml nodes: names with prefix and local part, namespaces from the
    // xmlns attributes, comments without a name and texts named "#text".
    ASSERT_EQ(
        pk_test::reprint("<x:a xmlns:x=\"urn:x\" xmlns=\"urn:d\"><!--c--><x:b k=\"v\">t</x:b><c/></x:a>", &doc)[0],
        '<');
    IXML_Node *a = ixmlNode_getFirstChild(&doc->n);
    EXPECT_STREQ(ixmlNode_getNodeName(a), "x:a");
    EXPECT_STREQ(ixmlNode_getLocalName(a), "a");
    EXPECT_STREQ(ixmlNode_getPrefix(a), "x");
    EXPECT_STREQ(ixmlNode_getNamespaceURI(a), "urn:x");
    IXML_Node *comment = ixmlNode_getFirstChild(a);
    EXPECT_EQ(ixmlNode_getNodeType(comment), eCOMMENT_NODE);
    EXPECT_EQ(ixmlNode_getNodeName(comment), nullptr);
    EXPECT_STREQ(ixmlNode_getNodeValue(comment), "c");
    IXML_Node *b = ixmlNode_getNextSibling(comment);
    EXPECT_STREQ(ixmlNode_getNamespaceURI(b), "urn:x");
    // ixml takes IXML_Element pointers and non-const char strings, hence the casts.
    EXPECT_STREQ(ixmlElement_getAttribute(reinterpret_cast<IXML_Element *>(b), const_cast<char *>("k")), "v");
    EXPECT_STREQ(ixmlNode_getNodeValue(ixmlNode_getFirstChild(b)), "t");
    EXPECT_STREQ(ixmlNode_getNodeName(ixmlNode_getFirstChild(b)), "#text");
    IXML_Node *c = ixmlNode_getNextSibling(b);
    EXPECT_STREQ(ixmlNode_getNamespaceURI(c), "urn:d");
    EXPECT_EQ(ixmlNode_getPreviousSibling(c), b);
    EXPECT_EQ(ixmlNode_getParentNode(c), a);
    EXPECT_EQ(ixmlNode_getOwnerDocument(c), doc);
    // ixml's own calls work on what the loader built.
    IXML_NodeList *all = ixmlDocument_getElementsByTagName(doc, const_cast<char *>("c"));
    EXPECT_EQ(ixmlNodeList_length(all), 1u);
    ixmlNodeList_free(all);
    EXPECT_EQ(
        ixmlElement_setAttribute(reinterpret_cast<IXML_Element *>(c), const_cast<char *>("n"), const_cast<char *>("1")),
        0);
    char *printed = ixmlPrintNode_PK(&doc->n);
    EXPECT_STREQ(
        printed,
        "<x:a xmlns:x=\"urn:x\" xmlns=\"urn:d\">\n\t<!--c-->\n\t<x:b k=\"v\">t</x:b>\n\t<c n=\"1\"/>\n</x:a>\n");
    ixmlFreeDOMString(printed);
    ixmlDocument_free(doc); // ixml's release takes what the loader made
}

TEST(Printer, ToStringForm)
{
    IXML_Document *doc = nullptr;
    pk_test::reprint("<!--top--><a><b/><!--in--></a>", &doc);
    char *s = ixmlNodetoString_PK(&doc->n);
    // ixmlNodetoString_PK leaves out the comment before the root, the newline after the root's
    // start tag and the last newline.
    EXPECT_STREQ(s, "<a>\t<b/>\n\t<!--in-->\n</a>");
    free(s);
    pakso_membuf buf {};
    // Writes the full printed form, outer comment included, into a growing buffer.
    ASSERT_EQ(ixmlPrintDomTree_PK(&doc->n, &buf), 0);
    EXPECT_STREQ(buf.buf, "<!--top-->\n<a>\n\t<b/>\n\t<!--in-->\n</a>\n");
    // Level 2 indents b by two tabs, and the text is appended to what buf already holds.
    ASSERT_EQ(ixmlPrintDomTreeRecursive_PK(ixmlNode_getFirstChild(ixmlNode_getLastChild(&doc->n)), &buf, 2), 0);
    EXPECT_STREQ(buf.buf, "<!--top-->\n<a>\n\t<b/>\n\t<!--in-->\n</a>\n\t\t<b/>\n");
    free(buf.buf);
    // Emptied after the free so the next print starts a new buffer.
    buf = {};
    ASSERT_EQ(ixmlDomTreetoString_PK(&doc->n, &buf), 0);
    EXPECT_STREQ(buf.buf, "<a>\t<b/>\n\t<!--in-->\n</a>");
    free(buf.buf);
    ixmlNode_free_PK(&doc->n);
}

TEST(Printer, EmptyCommentPrintsNothingAndCommentMakerRefusesNull)
{
    // Built by hand: a comment with text and an empty one under the same element.
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlCreateDocumentEx_PK(&doc), 0);
    IXML_Element *r = ixmlDocument_createElement(doc, const_cast<char *>("r"));
    ASSERT_EQ(ixmlNode_appendChild(&doc->n, &r->n), 0);
    IXML_Node *c = nullptr;
    ASSERT_EQ(ixmlDocument_createCommentNodeEx_PK(doc, "note", &c), 0);
    ASSERT_EQ(ixmlNode_appendChild(&r->n, c), 0);
    IXML_Node *empty = nullptr;
    ASSERT_EQ(ixmlDocument_createCommentNodeEx_PK(doc, "", &empty), 0);
    ASSERT_EQ(ixmlNode_appendChild(&r->n, empty), 0);
    // The comment with empty text is still a child of r, yet only "note" is printed.
    char *s = ixmlPrintNode_PK(&doc->n);
    EXPECT_STREQ(s, "<r>\n\t<!--note-->\n</r>\n"); // a comment without text prints nothing
    free(s);
    // A null document or null text is refused with 105.
    EXPECT_EQ(ixmlDocument_createCommentNodeEx_PK(nullptr, "x", &c), 105);
    EXPECT_EQ(ixmlDocument_createCommentNodeEx_PK(doc, nullptr, &c), 105);
    ixmlNode_free_PK(&doc->n);
}

TEST(NodeOps, RemoveAndChildLists)
{
    IXML_Document *doc = nullptr;
    pk_test::reprint("<r a=\"1\" b=\"2\"><m/><!--c--><n/><m x=\"1\"/>t</r>", &doc);
    IXML_Node *r = ixmlNode_getFirstChild(&doc->n);
    // Direct element children named m: two, since the comment and text do not count.
    IXML_NodeList *ms = ixmlNode_getChildsByTagName_PK(r, "m");
    ASSERT_EQ(ixmlNodeList_length(ms), 2u);
    // "*" matches every element child: m, n and the second m.
    IXML_NodeList *all = ixmlNode_getChildsByTagName_PK(r, "*");
    EXPECT_EQ(ixmlNodeList_length(all), 3u);
    // No match gives a null list rather than an empty one.
    EXPECT_EQ(ixmlNode_getChildsByTagName_PK(r, "none"), nullptr);
    IXML_NodeList *sib = nullptr;
    EXPECT_EQ(ixmlNode_getChildsByTagNameRecursive_PK(ixmlNodeList_item(all, 1), "*", &sib), 0);
    EXPECT_EQ(ixmlNodeList_length(sib), 2u); // n and the second m: it does not descend
    EXPECT_EQ(ixmlNode_getChildsByTagNameRecursive_PK(r, "m", &sib), 0);
    EXPECT_EQ(ixmlNodeList_length(sib), 2u); // r itself is no m
    ixmlNodeList_free(sib);
    ixmlNodeList_free(all);

    EXPECT_EQ(ixmlNode_removeNode_PK(nullptr), 105);
    // firstAttr is r's first attribute, a.
    EXPECT_EQ(ixmlNode_removeNode_PK(r->firstAttr), 0); // attribute a
    EXPECT_EQ(ixmlNode_removeNode_PK(ixmlNodeList_item(ms, 0)), 0);
    ixmlNodeList_free(ms);
    char *s = ixmlPrintNode_PK(&doc->n);
    // r keeps a text child, so it still prints as mixed content on one line.
    EXPECT_STREQ(s, "<r b=\"2\"><!--c--><n/><m x=\"1\"/>t</r>\n");
    free(s);
    ixmlNode_free_PK(&doc->n);
}

// Loads text into a store with no file (type 2) and checks the element count of its printed form.
// It then checks that both the printed text and the binary form read back to identical output.
void big_round_trip(const std::string &text, size_t elements)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pakso_load(h, text.c_str()), 0);
    char *printed = pakso_print(h);
    ASSERT_NE(printed, nullptr);
    size_t count = 0;
    // Counts each '<' not followed by '/', that is, every start or empty tag; for example,
    // <cfg><e/></cfg> counts 2.
    for (const char *p = printed; (p = strchr(p, '<')) != nullptr; ++p) {
        count += p[1] != '/';
    }
    EXPECT_EQ(count, elements);
    char *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), 0);
    // Printed text and binary form read back to the same document.
    ASSERT_EQ(pakso_load(h, printed), 0);
    char *again = pakso_print(h);
    EXPECT_TRUE(strcmp(printed, again) == 0);
    ASSERT_EQ(pakso_buf_to_xml(h, buf, static_cast<int>(len)), 0);
    char *buf2 = nullptr;
    uint32_t len2 = 0;
    ASSERT_EQ(pakso_xml_to_buf(h, &buf2, &len2), 0);
    // Reading the binary form and writing it again must give the same bytes.
    EXPECT_TRUE(len == len2 && memcmp(buf, buf2, len) == 0);
    free(printed);
    free(again);
    free(buf);
    free(buf2);
    pakso_close(h); // releases the whole tree
}

TEST(BigDocuments, TwoHundredThousandSiblings)
{
    // 200,000 e elements under cfg make 200,001 elements in all.
    std::string text = "<cfg>";
    for (int i = 0; i < 200000; ++i) {
        text += "<e a=\"" + std::to_string(i) + "\"/>";
    }
    text += "</cfg>";
    pk_test::on_small_stack([&] { big_round_trip(text, 200001); });
}

std::string nested(size_t levels)
{
    // nested(2) gives <n><n>leaf</n></n>: that many elements around one text.
    std::string text;
    for (size_t i = 0; i < levels; ++i) {
        text += "<n>";
    }
    text += "leaf";
    for (size_t i = 0; i < levels; ++i) {
        text += "</n>";
    }
    return text;
}

TEST(BigDocuments, DeepestDocumentOnASmallStack)
{
    // 1,024 levels, the most a document may have, with no recursion on a 64 KiB stack.
    pk_test::on_small_stack([&] { big_round_trip(nested(1024), 1024); }, 64 * 1024);
}

// Deeper nesting is refused like any bad document, by the text loader and the binary
// reader alike: its printed text would grow with the square of the depth.
TEST(BigDocuments, DeeperNestingIsRefused)
{
    pk_test::TempDir dir;
    // Each depth past 1,024 must fail in every way a document can be read.
    for (size_t levels : {1025u, 10000u, 1000000u}) {
        std::string text = nested(levels);
        pakso_handle *h = pakso_open(nullptr, 2);
        ASSERT_NE(h, nullptr);
        h->dirty = 0;
        // A refused load returns -6 and keeps the store's document and dirty flag as they were;
        // this store with no file prints as <cfg/>.
        EXPECT_EQ(pakso_load(h, text.c_str()), -6) << levels;
        EXPECT_EQ(print(h), "<cfg/>\n");
        EXPECT_EQ(h->dirty, 0);
        pakso_close(h);
        KzWriteFile(dir / "deep.xml", text);
        // Opening the file fails for every type, with parse error 12 logged and no .bak copy made.
        for (int type : {0, 1, 2}) {
            pk_test::LogCapture log;
            EXPECT_EQ(pakso_open((dir / "deep.xml").c_str(), type), nullptr) << levels << " type " << type;
            EXPECT_NE(log.text().find("pakso_open: parse " + (dir / "deep.xml") + ": error 12"), std::string::npos);
        }
        EXPECT_FALSE(pk_test::exists(dir / "deep.xml.bak"));
    }

    // Binary form: 1,024 levels read back, one more is refused and leaves the store as it was.
    pakso_handle *h = pakso_open(nullptr, 2);
    // Exactly 1,024 levels pass through the binary form both ways.
    ASSERT_EQ(pakso_load(h, nested(1024).c_str()), 0);
    char *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), 0);
    EXPECT_EQ(pakso_buf_to_xml(h, buf, static_cast<int>(len)), 0);
    free(buf);
    IXML_Node *deepest = &h->document->n;
    // Stops at the innermost n, whose first child is the text leaf.
    while (ixmlNode_getFirstChild(deepest) && ixmlNode_getNodeType(ixmlNode_getFirstChild(deepest)) == eELEMENT_NODE) {
        deepest = ixmlNode_getFirstChild(deepest);
    }
    IXML_Element *extra = nullptr;
    ASSERT_EQ(ixmlDocument_createElementEx(h->document, "x", &extra), IXML_SUCCESS);
    // One element more makes 1,025 levels; writing the binary form still succeeds, but reading it
    // back is refused with -1.
    ASSERT_EQ(ixmlNode_appendChild(deepest, &extra->n), IXML_SUCCESS);
    ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), 0);
    ASSERT_EQ(pakso_load(h, "<cfg><kept/></cfg>"), 0);
    EXPECT_EQ(pakso_buf_to_xml(h, buf, static_cast<int>(len)), -1);
    // The refused read leaves the document that was loaded just before.
    EXPECT_EQ(print(h), "<cfg>\n\t<kept/>\n</cfg>\n");
    free(buf);
    pakso_close(h);
}

} // namespace
