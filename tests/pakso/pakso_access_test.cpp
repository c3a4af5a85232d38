// Parameter and path access with change hooks: each operation's result, dirty flag and
// hook events with their paths.
#include "pakso_test_util.h"

#include <vector>

using pk_test::print;

namespace {

// One change-hook call as record() saw it; two events are equal only when number, path and old
// value all match.
struct Event {
    unsigned long event;
    std::string path;
    std::string old; // "(none)" when there was none
    bool operator==(const Event &o) const { return event == o.event && path == o.path && old == o.old; }
};

// Filled by record() for every Store; each Store constructor clears it after registering the hook,
// so a case sees only the events of its own operation.
std::vector<Event> g_events;

// Change hook registered on each Store. The handle is not used; a null path is kept as "(null)"
// and a null old value as "(none)", so no null pointer reaches std::string.
void record(pakso_handle *, unsigned long event, const char *path, const char *old)
{
    g_events.push_back({event, path ? path : "(null)", old ? old : "(none)"});
}

// Formats the events as "event path" plus " old=value" when an old value was given, each ended by
// ';'. For example, event 1 on /m/@s with old value a gives "1 /m/@s old=a;", and no events give
// the empty string the cases expect.
std::string events()
{
    std::string s;
    for (const Event &e : g_events) {
        s += std::to_string(e.event) + " " + e.path + (e.old == "(none)" ? "" : " old=" + e.old) + ";";
    }
    return s;
}

// A store on a file (so the parameter functions may change it) holding text.
class Store {
public:
    // Writes text to s.xml in a fresh temporary directory and opens it with the given type. Type 1
    // is the default; ReadOnlyStores passes 0 to get a store whose parameter writers refuse. h
    // stays null when opening fails, which the tests check before use.
    explicit Store(const char *text, int type = 1)
    {
        KzWriteFile(dir_ / "s.xml", text);
        h = pakso_open((dir_ / "s.xml").c_str(), type);
        if (h) {
            // Cleared so that the dirty flag a case checks comes from its own operation only.
            h->dirty = 0;
            pakso_reg_hook(h, record);
        }
        g_events.clear();
    }
    // The destructor body runs before dir_ is destroyed, so the store is closed while its file
    // still exists. Copying is deleted because two copies would close the same handle.
    ~Store() { pakso_close(h); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    pakso_handle *h = nullptr;

private:
    pk_test::TempDir dir_;
};

// One row of the parameterized test: op runs once on a store opened from doc, then its return
// value, the dirty flag and the events() string are compared with result, dirty and events.
struct OpCase {
    const char *name;
    const char *doc;
    int (*op)(pakso_handle *);
    int result;
    int dirty;
    const char *events;
    const char *printed; // nullptr: not checked
};

// Where a case needs several calls, op folds their results into one number by place value. For
// example, cnt_never_zero expects -300 + 10 + 1: -3 for a predicate that matches nothing, 1 for
// the empty path (the root) and 1 for m.
const OpCase kOps[] = {
    {"set_creates_module_and_attribute", "<cfg/>", [](pakso_handle *h) { return pakso_set(h, "on", "module/@state"); },
     0, 1, "0 /module/@state;", "<cfg>\n\t<module state=\"on\"/>\n</cfg>\n"},
    {"set_to_present_value_reports_nothing", "<cfg><module state=\"on\"/></cfg>",
     [](pakso_handle *h) { return pakso_set(h, "on", "module/@state"); }, 0, 1, "", nullptr},
    {"set_changes_all_reports_first", "<cfg><m s=\"a\"/><m s=\"b\"/></cfg>",
     [](pakso_handle *h) { return pakso_set(h, "x", "m/@s"); }, 0, 1, "1 /m/@s old=a;",
     "<cfg>\n\t<m s=\"x\"/>\n\t<m s=\"x\"/>\n</cfg>\n"},
    {"set_text_added", "<cfg/>", [](pakso_handle *h) { return pakso_set(h, "v", "m/name"); }, 0, 1, "0 /m/name;",
     "<cfg>\n\t<m>\n\t\t<name>v</name>\n\t</m>\n</cfg>\n"},
    {"set_text_changed", "<cfg><m><name>v</name></m></cfg>",
     [](pakso_handle *h) { return pakso_set(h, "w", "m/name"); }, 0, 1, "1 /m/name old=v;",
     "<cfg>\n\t<m>\n\t\t<name>w</name>\n\t</m>\n</cfg>\n"},
    {"set_text_on_element_with_children", "<cfg><m><x/></m></cfg>",
     [](pakso_handle *h) { return pakso_set(h, "w", "/m"); }, -4, 1, "", nullptr},
    {"set_path_without_slash", "<cfg/>", [](pakso_handle *h) { return pakso_set(h, "v", "m"); }, -4, 0, "", nullptr},
    {"set_value_the_file_could_not_hold", "<cfg/>", [](pakso_handle *h) { return pakso_set(h, "\x01", "m/@a"); }, -6, 1,
     "", nullptr},
    {"set_bad_attribute_name", "<cfg><m/></cfg>", [](pakso_handle *h) { return pakso_set(h, "v", "m/@a b"); }, -6, 1,
     "", nullptr},
    {"add_twice_gives_two_items", "<cfg><list/></cfg>",
     [](pakso_handle *h) {
         // Both adds go to the same parent, and each reports event 0 and creates its own item,
         // giving two items rather than one changed item.
         int a = pakso_add(h, "item/@id", "1", "list");
         int b = pakso_add(h, "item/@id", "2", "list");
         // a * 10 + b is 0 only when both calls return 0; a first call failing with -1 would give
         // -10, showing which call failed.
         return a * 10 + b;
     },
     0, 1, "0 /list/item/@id;0 /list/item/@id;",
     "<cfg>\n\t<list>\n\t\t<item id=\"1\"/>\n\t\t<item id=\"2\"/>\n\t</list>\n</cfg>\n"},
    {"add_attribute_to_parent", "<cfg><list/></cfg>", [](pakso_handle *h) { return pakso_add(h, "/@n", "3", "list"); },
     0, 1, "0 /list/@n;", "<cfg>\n\t<list n=\"3\"/>\n</cfg>\n"},
    {"add_makes_the_parent", "<cfg/>", [](pakso_handle *h) { return pakso_add(h, "a/b", "t", "x/y"); }, 0, 1,
     "0 /x/y/a/b;", "<cfg>\n\t<x>\n\t\t<y>\n\t\t\t<a>\n\t\t\t\t<b>t</b>\n\t\t\t</a>\n\t\t</y>\n\t</x>\n</cfg>\n"},
    {"add_empty_relative_path", "<cfg/>", [](pakso_handle *h) { return pakso_add(h, "", "t", "x"); }, -1, 0, "",
     nullptr},
    {"get_element_whose_first_child_is_a_comment", "<cfg><m><!--c-->t</m></cfg>",
     [](pakso_handle *h) {
         // Preset to a non-null value so the case shows whether a failing get clears it: 99 means
         // v was left set, otherwise rc (-4 expected) is returned.
         const char *v = "x";
         int rc = pakso_get(h, &v, 0, "m");
         return v ? 99 : rc;
     },
     -4, 0, "", nullptr},
    {"get_attribute_and_text", "<cfg><m a=\"1\">t</m><m a=\"2\"/></cfg>",
     [](pakso_handle *h) {
         const char *a = nullptr;
         const char *t = nullptr;
         const char *none = "x";
         // Index 1 picks the second match, so the attribute read is "2"; index 0 reads the text
         // "t" of the first m; index 2 is past the two matches and must give -3 and a null value.
         int r1 = pakso_get(h, &a, 1, "m/@a");
         int r2 = pakso_get(h, &t, 0, "m");
         int r3 = pakso_get(h, &none, 2, "m");
         return r1 == 0 && r2 == 0 && r3 == -3 && !none && strcmp(a, "2") == 0 && strcmp(t, "t") == 0 ? 0 : 1;
     },
     0, 0, "", nullptr},
    {"get_with_delete_hands_out_nothing", "<cfg><m>t</m></cfg>",
     [](pakso_handle *h) {
         const char *v = "x";
         // With the delete flag set, the node is removed after the read: the case expects result
         // 0, v null, event 2 for /m and an empty <cfg/>.
         int rc = pakso_path_get(h, &v, 0, 1, "m");
         return v ? 99 : rc;
     },
     0, 1, "2 /m;", "<cfg/>\n"},
    {"del_root_makes_a_new_one", "<!-- c --><cfg><m/></cfg>", [](pakso_handle *h) { return pakso_del(h, ""); }, 0, 1,
     "2 /;", "<!-- c -->\n<cfg/>\n"},
    {"del_every_match", "<cfg><m/><n/><m/></cfg>", [](pakso_handle *h) { return pakso_del(h, "m"); }, 0, 1, "2 /m;",
     "<cfg>\n\t<n/>\n</cfg>\n"},
    {"del_no_match", "<cfg/>", [](pakso_handle *h) { return pakso_del(h, "m"); }, -3, 0, "", nullptr},
    {"mkpath_existing", "<cfg><a><b/></a></cfg>", [](pakso_handle *h) { return pakso_mkpath(h, "a/b"); }, -5, 0, "",
     nullptr},
    {"mkpath_under_every_match", "<cfg><a/><a/></cfg>", [](pakso_handle *h) { return pakso_mkpath(h, "a/b/c"); }, 0, 1,
     "", "<cfg>\n\t<a>\n\t\t<b>\n\t\t\t<c/>\n\t\t</b>\n\t</a>\n\t<a>\n\t\t<b>\n\t\t\t<c/>\n\t\t</b>\n\t</a>\n</cfg>\n"},
    {"mkpath_that_cannot_be_made", "<cfg/>", [](pakso_handle *h) { return pakso_mkpath(h, "a[3]"); }, -4, 0, "",
     nullptr},
    {"cnt_never_zero", "<cfg><m a=\"1\"/></cfg>",
     [](pakso_handle *h) { return pakso_cnt(h, "m[@a=\"2\"]") * 100 + pakso_cnt(h, "") * 10 + pakso_cnt(h, "m"); },
     -300 + 10 + 1, 0, "", nullptr},
    {"add_param_list_value_index_zero", "<cfg><mod><p value=\"a\"/><p value=\"b\"/></mod></cfg>",
     [](pakso_handle *h) { return pakso_add_param_list_value(h, "mod", "p", "z", nullptr, 0); }, 3, 1, "",
     "<cfg>\n\t<mod>\n\t\t<p value=\"z\"/>\n\t\t<p value=\"a\"/>\n\t\t<p value=\"b\"/>\n\t</mod>\n</cfg>\n"},
    {"add_param_list_value_index_past_the_end", "<cfg><mod><p value=\"a\"/><p value=\"b\"/><x/></mod></cfg>",
     [](pakso_handle *h) { return pakso_add_param_list_value(h, "mod", "p", "z", "o", 5); }, 3, 1, "",
     "<cfg>\n\t<mod>\n\t\t<p value=\"a\"/>\n\t\t<p value=\"b\"/>\n\t\t<p value=\"z\" "
     "option=\"o\"/>\n\t\t<x/>\n\t</mod>\n"
     "</cfg>\n"},
    {"del_param_list_value_index_past_the_end", "<cfg><mod><p/><p/></mod></cfg>",
     [](pakso_handle *h) { return pakso_del_param_list_value(h, "mod", "p", 2); }, -2, 0, "", nullptr},
    {"del_param_list_value", "<cfg><mod><p value=\"a\"/><p value=\"b\"/></mod></cfg>",
     [](pakso_handle *h) { return pakso_del_param_list_value(h, "mod", "p", 0); }, 1, 1, "",
     "<cfg>\n\t<mod>\n\t\t<p value=\"b\"/>\n\t</mod>\n</cfg>\n"},
    {"set_param_value_new_module", "<cfg/>",
     [](pakso_handle *h) { return pakso_set_param_value(h, "mod", "p", "1", nullptr); }, 0, 1, "",
     "<cfg>\n\t<mod>\n\t\t<p value=\"1\"/>\n\t</mod>\n</cfg>\n"},
    {"set_param_list_value_updates", "<cfg><x><mod><p value=\"a\"/></mod></x></cfg>",
     [](pakso_handle *h) { return pakso_set_param_list_value(h, "mod", "p", "b", "o", 0); }, 1, 1, "",
     "<cfg>\n\t<x>\n\t\t<mod>\n\t\t\t<p value=\"b\" option=\"o\"/>\n\t\t</mod>\n\t</x>\n</cfg>\n"},
    {"set_param_list_value_appends_after_last", "<cfg><mod><p/><q/></mod></cfg>",
     [](pakso_handle *h) { return pakso_set_param_list_value(h, "mod", "p", "n", nullptr, 4); }, 2, 1, "",
     "<cfg>\n\t<mod>\n\t\t<p/>\n\t\t<p value=\"n\"/>\n\t\t<q/>\n\t</mod>\n</cfg>\n"},
    {"del_param_and_module", "<cfg><mod><p/><p/></mod></cfg>",
     [](pakso_handle *h) {
         // Results are packed as hundreds, tens and ones. When each result is 0 or 1, the expected
         // 101 reads as 1 for removing the p items, 0 for an absent parameter and 1 for removing
         // the module.
         return pakso_del_param(h, "mod", "p") * 100 + pakso_del_param(h, "mod", "none") * 10 +
                pakso_del_module(h, "mod");
     },
     101, 1, "", "<cfg/>\n"},
    {"count_param_list", "<cfg><mod><p/><p/></mod></cfg>",
     [](pakso_handle *h) {
         // Two p items give 20, and subtracting the missing module's count of -2 makes the
         // expected 22.
         return pakso_count_param_list(h, "mod", "p") * 10 - pakso_count_param_list(h, "none", "p");
     },
     22, 0, "", nullptr},
};

class Op : public testing::TestWithParam<OpCase> {};

// Each case gets a fresh Store, so no case sees the document, dirty flag or events of another.
TEST_P(Op, ResultDirtyAndEvents)
{
    const OpCase &c = GetParam();
    Store s(c.doc);
    ASSERT_NE(s.h, nullptr);
    EXPECT_EQ(c.op(s.h), c.result);
    EXPECT_EQ(s.h->dirty, c.dirty);
    EXPECT_EQ(events(), c.events);
    if (c.printed) {
        EXPECT_EQ(print(s.h), c.printed);
    }
}

// Each case is named after its name field, so the names must be unique and valid test names.
INSTANTIATE_TEST_SUITE_P(Cases, Op, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<OpCase> &i) { return std::string(i.param.name); });

// Parameter reads on one document: module mod is a child of the root, while mod2 is nested under
// x.
TEST(Params, Reads)
{
    Store s(
        "<cfg><mod><p value=\"v\" option=\"o\"/><p value=\"w\"/><q/></mod><x><mod2><p value=\"z\"/></mod2></x></cfg>");
    const char *opt = nullptr;
    // The first p of mod has both attributes, so the value "v" comes with the option "o".
    EXPECT_STREQ(pakso_get_param_value(s.h, "mod", "p", &opt), "v");
    EXPECT_STREQ(opt, "o");
    EXPECT_EQ(pakso_get_param_value(s.h, "mod", "q", nullptr), nullptr); // no value attribute
    EXPECT_EQ(pakso_get_param_value(s.h, "mod2", "p", nullptr), nullptr) << "only among the root's children";
    EXPECT_STREQ(pakso_get_param_list_value(s.h, "mod2", "p", 0, nullptr), "z") << "anywhere in the document";
    // Reset so the next check cannot pass on the "o" left by the earlier read; the second p has no
    // option.
    opt = nullptr;
    EXPECT_STREQ(pakso_get_param_list_value(s.h, "mod", "p", 1, &opt), "w");
    EXPECT_EQ(opt, nullptr);
    // Index 2 is past mod's two p items, and a negative index is refused; both give null.
    EXPECT_EQ(pakso_get_param_list_value(s.h, "mod", "p", 2, nullptr), nullptr);
    EXPECT_EQ(pakso_get_param_list_value(s.h, "mod", "p", -1, nullptr), nullptr);
    EXPECT_EQ(pakso_count_param_list(nullptr, "mod", "p"), -1);
}

// A store opened with type 0: each parameter writer below returns -1.
TEST(Params, ReadOnlyStores)
{
    Store snapshot("<cfg><mod><p/></mod></cfg>", 0);
    EXPECT_EQ(pakso_set_param_value(snapshot.h, "mod", "p", "1", nullptr), -1);
    EXPECT_EQ(pakso_set_param_list_value(snapshot.h, "mod", "p", "1", nullptr, 0), -1);
    EXPECT_EQ(pakso_add_param_list_value(snapshot.h, "mod", "p", "1", nullptr, 0), -1);
    EXPECT_EQ(pakso_del_param(snapshot.h, "mod", "p"), -1);
    EXPECT_EQ(pakso_del_param_list_value(snapshot.h, "mod", "p", 0), -1);
    EXPECT_EQ(pakso_del_module(snapshot.h, "mod"), -1);
    // The path operations change any store's document; only a flush decides the file.
    EXPECT_EQ(pakso_set(snapshot.h, "1", "mod/p/@value"), 0);
    // The document was changed by pakso_set, but writing it to this store's file is refused with
    // -1.
    EXPECT_EQ(pakso_flush(snapshot.h), -1);
}

TEST(Paths, FullPathLimit)
{
    Store s("<cfg/>");
    // "/cfg/" and the relative path: 1022 characters pass, 1023 are refused.
    std::string rel1017;
    // Grows "a", "a/a", ... two characters at a time through odd lengths, so it stops at exactly
    // 1017: "a" plus 508 "/a".
    while (rel1017.size() < 1017) {
        rel1017 += rel1017.empty() ? "a" : "/a";
    }
    rel1017.resize(1017, 'a');
    // 1017 plus the five characters of "/cfg/" is 1022, the longest full path accepted.
    ASSERT_EQ(rel1017.size() + 5, 1022u);
    EXPECT_EQ(pakso_mkpath(s.h, rel1017.c_str()), 0);
    EXPECT_EQ(pakso_cnt(s.h, rel1017.c_str()), 1);
    // One character more makes 1023: mkpath returns -2, while cnt and del report -1 for the same
    // path.
    std::string rel1018 = rel1017 + "b";
    EXPECT_EQ(pakso_mkpath(s.h, rel1018.c_str()), -2);
    EXPECT_EQ(pakso_cnt(s.h, rel1018.c_str()), -1);
    EXPECT_EQ(pakso_del(s.h, rel1018.c_str()), -1);
    // 1023 characters in the relative part alone: set under "x/" and add under "x" are both
    // refused with -2.
    std::string long_rel(1023, 'a');
    EXPECT_EQ(pakso_set(s.h, "v", ("x/" + long_rel).c_str()), -2);
    EXPECT_EQ(pakso_add(s.h, long_rel.c_str(), "v", "x"), -2);
}

TEST(Hooks, PathCutAt1024Bytes)
{
    // Ten levels of 150-character names: 1,510 characters of path, of which the right
    // end fits.
    std::string name(150, 'n');
    // Builds elements named n...n0 to n...n9, each name 151 characters, nested inside cfg.
    std::string text = "<cfg>";
    for (int i = 0; i < 10; ++i) {
        text += "<" + name + std::to_string(i) + ">";
    }
    for (int i = 9; i >= 0; --i) {
        text += "</" + name + std::to_string(i) + ">";
    }
    text += "</cfg>";
    Store s(text.c_str());
    // Follows first children from cfg down to the innermost element, n...n9.
    IXML_Node *deep = ixmlNode_getFirstChild(&s.h->document->n);
    while (ixmlNode_getFirstChild(deep)) {
        deep = ixmlNode_getFirstChild(deep);
    }
    // Fires the hook by hand: event 0 on the attribute attr of the deepest element.
    EXPECT_EQ(pakso_hook(s.h, 0, deep, "attr", nullptr), 0);
    ASSERT_EQ(g_events.size(), 1u);
    const std::string &p = g_events[0].path;
    EXPECT_LE(p.size(), 1023u);
    std::string full;
    for (int i = 0; i < 10; ++i) {
        full += "/" + name + std::to_string(i);
    }
    full += "/@attr";
    EXPECT_EQ(full.substr(full.size() - p.size()), p) << "the right end is kept";
    // Each part "/" + name + digit is 152 characters and "/@attr" is 6. Six parts make 918 and
    // seven would make 1070, over the 1023 kept, so the cut falls between whole parts.
    EXPECT_EQ(p.size(), 6u * 152 + 6) << "whole parts only: the three that no longer fit are left out";
    // Without a registered hook, pakso_hook returns -1, and a null hook cannot be registered.
    EXPECT_EQ(pakso_unreg_hook(s.h), 0);
    EXPECT_EQ(pakso_hook(s.h, 0, deep, nullptr, nullptr), -1);
    EXPECT_EQ(pakso_reg_hook(s.h, nullptr), -1);
    // The root is "/", its attribute "/@" and the name.
    pakso_reg_hook(s.h, record);
    g_events.clear();
    IXML_Node *root = ixmlNode_getFirstChild(&s.h->document->n);
    // The root element's own path is "/" and its attribute a becomes "/@a"; the old value is
    // passed through to the hook.
    pakso_hook(s.h, 1, root, nullptr, "old");
    pakso_hook(s.h, 1, root, "a", nullptr);
    EXPECT_EQ(events(), "1 / old=old;1 /@a;");
}

// Event 0 of a value written under several parents comes right after the first parent
// got it, before the copies go to the others.
TEST(Hooks, AddedIsReportedBeforeTheCopies)
{
    // Static because the hook is a captureless lambda passed as a plain function pointer, so it
    // can reach only such variables.
    static int seen_at_hook;
    static std::string seen_path;
    seen_at_hook = -1;
    Store s("<cfg><p/><p/><p/></cfg>");
    pakso_reg_hook(s.h, [](pakso_handle *h, unsigned long event, const char *path, const char *) {
        if (event == 0) {
            // Counts items while the hook runs: 1 means only the first p has its item so far.
            seen_at_hook = pakso_cnt(h, "p/item");
            seen_path = path;
        }
    });
    ASSERT_EQ(pakso_add(s.h, "item/@id", "7", "p"), 0);
    EXPECT_EQ(seen_at_hook, 1);
    EXPECT_EQ(seen_path, "/p/item/@id");
    // All three parents have the item once pakso_add returns.
    EXPECT_EQ(pakso_cnt(s.h, "p/item"), 3);
}

// An empty root name is no prefix (the default "/cfg/"), not "//", which reaches the
// document node.
TEST(Paths, EmptyRootNameMeansNoPrefix)
{
    // After switching to "other" and then to an empty name, paths resolve against the root element
    // again.
    Store s("<cfg><a>1</a></cfg>");
    ASSERT_EQ(pakso_set_xroot(s.h, "other"), 0);
    ASSERT_EQ(pakso_set_xroot(s.h, ""), 0);
    EXPECT_EQ(s.h->prefix, nullptr);
    EXPECT_EQ(s.h->prefix_len, 0);
    const char *v = nullptr;
    EXPECT_EQ(pakso_get(s.h, &v, 0, "a"), 0);
    EXPECT_STREQ(v, "1");
    // The empty path names the root element: one match, and deleting it reports event 2 on "/" and
    // leaves an empty <cfg/>.
    EXPECT_EQ(pakso_cnt(s.h, ""), 1);
    EXPECT_EQ(pakso_del(s.h, ""), 0);
    EXPECT_EQ(events(), "2 /;");
    EXPECT_EQ(print(s.h), "<cfg/>\n");
}

TEST(Paths, NoSecondRootElement)
{
    // The prefix no longer names the root: making a path must not put a second root
    // element into the document.
    Store s("<other><x/></other>");
    ASSERT_EQ(pakso_set_xroot(s.h, "cfg"), 0);
    // mkpath under a prefix cfg that matches no element fails with -6, and the document stays as
    // loaded.
    EXPECT_EQ(pakso_mkpath(s.h, "x"), -6);
    EXPECT_EQ(print(s.h), "<other>\n\t<x/>\n</other>\n");
}

} // namespace
