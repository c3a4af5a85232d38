// Exclusion matching and the verdict mapping: tables of cases over real configuration infos.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events_util.h"
#include "kz_test_env.h"
#include "scanctrl_module.h"
#include "scanctrl_scanfile.h"

namespace {

// Each list is a comma-separated string. A nullptr leaves the matching configuration field null.
// extlist_flags defaults to 1, and both wildcard extension cases below set it to 3.
struct Policy {
    const char *scan_dirs = nullptr, *ex_dirs = nullptr, *ex_files = nullptr, *ex_procs = nullptr;
    const char *ext_exclude = nullptr, *ext_block = nullptr, *ext_only = nullptr;
    uint32_t extlist_flags = 1;
    uint8_t blank = 0;
    uint32_t proc_wildcard = 0;
};

// Builds a configuration info from a freshly made configuration, copying every list that is set.
_scanctrl_am_config_info *Info(const Policy &p)
{
    qaxd_am_config *c = qaxd_event_new_am_config();
    // The lambda maps nullptr to nullptr, so an unset list stays absent rather than becoming an
    // empty string.
    auto dup = [](const char *t) { return t ? strdup(t) : nullptr; };
    c->scan_dir_list = dup(p.scan_dirs);
    c->exception_dir_list = dup(p.ex_dirs);
    c->exception_file_list = dup(p.ex_files);
    c->exception_proc_list = dup(p.ex_procs);
    c->extlist_ProcessExclude = dup(p.ext_exclude);
    c->extlist_ProcessBlock = dup(p.ext_block);
    c->extlist_Process = dup(p.ext_only);
    c->extlist_flags = p.extlist_flags;
    c->list_allow_blank_item = p.blank;
    c->exception_proc_wildcard_enabled = p.proc_wildcard;
    return am_config_info_new(c);
}

// A file to decide on. profile defaults to 1 and request_kind to 0. image is the path of the
// process behind the request, or nullptr when there is none.
struct Target {
    const char *path;
    uint16_t profile = 1;
    uint16_t request_kind = 0;
    const char *image = nullptr;
};

// Builds a new info and a new scan result for every call so that cases share no state, runs the
// exclusion check and frees both. The check is called with a null first argument, and its return
// code is the verdict.
int Decide(const Policy &p, const Target &t)
{
    _scanctrl_am_config_info *info = Info(p);
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    r->target = strdup(t.path);
    r->profile_type = t.profile;
    r->request_kind = t.request_kind;
    r->process_image_path = t.image ? strdup(t.image) : nullptr;
    int rc = file_in_exclude_table(nullptr, info, r);
    qaxd_event_free_scan_result(r);
    am_config_info_delete(info);
    return rc;
}

class ScanctrlExclude : public ::testing::Test {
protected:
    // Runs once per suite, so every test in it shares the same root, log capture and reset
    // settings.
    static void SetUpTestSuite()
    {
        KzTestRoot();
        LogCapture::Install();
        sctrl_settings_reset();
    }
};

// The expected codes follow the case names. 0 means the file is scanned. 5 is an excluded or
// not-allowed extension. 6 is outside the scan directories or inside an excluded directory. 7 is
// an excluded file. 9 is a blocked extension. 15 is an excluded process.
TEST_F(ScanctrlExclude, DecisionTable)
{
    struct Case {
        const char *name;
        Policy p;
        Target t;
        int want;
    };
    Policy dirs;
    dirs.scan_dirs = "/data";
    Policy wild_dirs;
    wild_dirs.scan_dirs = "/da*";
    Policy exe;
    exe.ext_exclude = "exe";
    Policy exe_wild;
    exe_wild.ext_exclude = "e*";
    exe_wild.extlist_flags = 3;
    Policy only_exe;
    only_exe.ext_only = "exe";
    Policy only_star;
    only_star.ext_only = "*";
    only_star.extlist_flags = 3;
    Policy only_blank;
    only_blank.ext_only = "exe,";
    only_blank.blank = 1;
    Policy block;
    block.ext_block = "exe";
    Policy tmp;
    tmp.ex_dirs = "/tmp";
    Policy files;
    files.ex_files = "/srv/a.txt,*.log";
    Policy proc;
    proc.ex_procs = "/usr/bin/*";
    proc.proc_wildcard = 1;
    proc.ex_files = "/srv/a.txt";
    proc.ext_exclude = "exe";
    // Some cases need a note. The walker case uses profile 3 and request kind 1, and is not
    // restricted to /data. ".profile" counts as the extension "profile", so it is rejected by a
    // scan-only list of "exe". A ":stream" suffix skips extension tests entirely. Under proc,
    // /srv/a.txt gives 15 rather than 7, but b.exe gives 5 before the process is considered.
    const std::vector<Case> cases = {
        {"outside scan dirs", dirs, {"/other/x.txt"}, 6},
        {"inside scan dirs", dirs, {"/data/x.txt"}, 0},
        {"walker of a scheduled scan not restricted", dirs, {"/other/x.txt", 3, 1}, 0},
        {"wildcard scan dirs restrict nothing", wild_dirs, {"/other/x.txt"}, 0},
        {"excluded extension ignoring case", exe, {"/data/x.EXE"}, 5},
        {"excluded extension by wildcard", exe_wild, {"/data/x.exe"}, 5},
        {"no extension against scan-only list", only_exe, {"/data/noext"}, 5},
        {"no extension against *", only_star, {"/data/noext"}, 0},
        {"blank entry scans files without extension", only_blank, {"/data/noext"}, 0},
        {"hidden file has an extension", only_exe, {"/a/.profile"}, 5},
        {"stream skips extension tests", exe, {"/data/a.exe:stream"}, 0},
        {"blocked extension", block, {"/data/x.exe"}, 9},
        {"excluded directory", tmp, {"/tmp/a"}, 6},
        {"not a sibling directory", tmp, {"/tmpx/a"}, 0},
        {"not the directory itself", tmp, {"/tmp"}, 0},
        {"exact file", files, {"/srv/a.txt"}, 7},
        {"wildcard against the file name", files, {"/var/log/x.log"}, 7},
        {"process pattern beats file and directory", proc, {"/srv/a.txt", 1, 0, "/usr/bin/tar"}, 15},
        {"extension wins over the process", proc, {"/srv/b.exe", 1, 0, "/usr/bin/tar"}, 5},
        {"1024-character path is scanned", exe, {nullptr}, 0},
    };
    // The path is 1 + 1019 + 4 = 1024 characters long. The exe policy would exclude it by
    // extension, yet it is expected to be scanned (0).
    std::string long_path = "/" + std::string(1019, 'p') + ".exe";
    ASSERT_EQ(long_path.size(), 1024u);
    for (const auto &c : cases) {
        Target t = c.t;
        // A null path in the table marks the long-path case, since that string is built at run
        // time.
        if (!t.path)
            t.path = long_path.c_str();
        EXPECT_EQ(Decide(c.p, t), c.want) << c.name;
    }
}

TEST_F(ScanctrlExclude, EveryEntryTriedIsTraced)
{
    // Each entry of an extension or exception list is traced with its index as it is tried,
    // and the hit with its list's name (debug level); entries after the hit are not tried.
    Policy ext;
    ext.ext_exclude = "doc,exe,bat";
    Policy block;
    block.ext_block = "com,exe";
    Policy only;
    only.ext_only = "txt,exe";
    Policy files;
    files.ex_files = "/srv/a.txt,/srv/b.txt";
    Policy dirs;
    dirs.ex_dirs = "/tmp,/var";
    struct Case {
        const char *name;
        Policy p;
        const char *path;
        std::vector<std::string> lines;
        std::string untried;
    } cases[] = {
        {"excluded extension",
         ext,
         "/d/x.exe",
         {"(0)extlist_ProcessExclude_array: [doc]", "(1)extlist_ProcessExclude_array: [exe]",
          "extlist_ProcessExclude_array:  FOUND: exe"},
         "(2)extlist_ProcessExclude_array:"},
        {"blocked extension",
         block,
         "/d/x.exe",
         {"(0)extlist_ProcessBlock_array: [com]", "(1)extlist_ProcessBlock_array: [exe]",
          "extlist_ProcessBlock_array:  FOUND: exe"},
         "(2)extlist_ProcessBlock_array:"},
        {"extension to scan",
         only,
         "/d/x.exe",
         {"(0)extlist_Process_array: [txt]", "(1)extlist_Process_array: [exe]", "extlist_Process_array:  FOUND: exe"},
         "(2)extlist_Process_array:"},
        {"excluded file",
         files,
         "/srv/a.txt",
         {"(0)exception_file_list_array: [/srv/a.txt]", "exception_file_list_array:  FOUND: /srv/a.txt"},
         "(1)exception_file_list_array:"},
        {"excluded directory",
         dirs,
         "/var/x",
         {"(0)exception_dir_list_array: [/tmp]", "(1)exception_dir_list_array: [/var]",
          "exception_dir_list_array:  FOUND: /var"},
         "(2)exception_dir_list_array:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        Decide(c.p, {c.path});
        for (const std::string &line : c.lines)
            EXPECT_EQ(LogCapture::Count("[kz_am/7] | " + line + " |"), 1) << line;
        // The index after the hit never appears, which shows that matching stops at the first hit.
        EXPECT_EQ(LogCapture::Count(c.untried), 0);
    }
}

// With an empty policy the file is scanned, and the extension is recorded as written, in upper
// case.
TEST_F(ScanctrlExclude, ExtensionIsRecordedAndOffsetsFound)
{
    _scanctrl_am_config_info *info = Info(Policy());
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    r->target = strdup("/d/file.PDF");
    EXPECT_EQ(file_in_exclude_table(nullptr, info, r), 0);
    EXPECT_STREQ(r->file_ext, "PDF");
    qaxd_event_free_scan_result(r);
    am_config_info_delete(info);
    int32_t name = -1, ext = -1, stream = -1;
    // Each offset points at the first character after its separator. In "a/b.c:d", the name starts
    // at 2 ('b'), the extension at 4 ('c') and the stream at 6 ('d').
    scanctrl_get_fname_offset("a/b.c:d", &name, &ext, &stream);
    EXPECT_EQ(name, 2);
    EXPECT_EQ(ext, 4);
    EXPECT_EQ(stream, 6);
}

// Presets the action to 1 before the mapping runs, so expecting 1 also covers a row where the
// mapping leaves the action as it was. The result is returned so the caller can read report_flag
// and must free it.
qaxd_scan_result *Verdict(int status, uint8_t a1, int32_t e1, uint8_t a2, uint16_t event_type, uint32_t *action)
{
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    r->virus_found = status;
    r->act_1st = a1;
    r->act_1st_error_code = e1;
    r->act_2nd = a2;
    r->event_type = event_type;
    *action = 1;
    scanctrl_determine_send_dispatch_result(r, action);
    return r;
}

// The columns are status, first action, its error code, second action, event type, and then the
// expected action and report flag. For example, status 2 with first action 2 gives action 3 and a
// report. The same row with error -77 gives action 1, unless the second action is 4. Status 14
// gives action 2 under event type 2 and action 1 under event type 1.
TEST_F(ScanctrlExclude, VerdictMapping)
{
    struct Case {
        int status;
        uint8_t a1;
        int32_t e1;
        uint8_t a2;
        uint16_t event;
        uint32_t action;
        int report;
    } cases[] = {
        {2, 2, 0, 25, 1, 3, 1}, {2, 2, -77, 25, 1, 1, 1}, {2, 2, -77, 4, 1, 3, 1},  {2, 0, 0, 25, 1, 3, 1},
        {2, 3, 0, 2, 1, 1, 1},  {2, 3, -81, 2, 1, 3, 1},  {2, 3, -81, 25, 1, 1, 1}, {2, 25, 0, 25, 1, 1, 1},
        {4, 0, 0, 25, 1, 3, 1}, {4, 2, 0, 25, 1, 3, 1},   {4, 3, 0, 25, 1, 1, 0},   {3, 25, 0, 25, 1, 2, 0},
        {0, 0, 0, 0, 1, 2, 0},  {14, 0, 0, 0, 2, 2, 0},   {14, 0, 0, 0, 1, 1, 0},   {5, 0, 0, 0, 1, 1, 0},
        {9, 0, 0, 0, 1, 1, 0},  {12, 0, 0, 0, 1, 1, 0},   {13, 0, 0, 0, 1, 1, 0},   {15, 0, 0, 0, 1, 1, 0},
        {1, 0, 0, 0, 1, 1, 0},  {8, 0, 0, 0, 1, 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t action = 0;
        qaxd_scan_result *r = Verdict(c.status, c.a1, c.e1, c.a2, c.event, &action);
        EXPECT_EQ(action, c.action) << "status " << c.status << " a1 " << (int)c.a1 << " e1 " << c.e1;
        EXPECT_EQ(r->report_flag, c.report) << "status " << c.status << " a1 " << (int)c.a1;
        qaxd_event_free_scan_result(r);
    }
}

TEST_F(ScanctrlExclude, TopNMetricsAndReport)
{
    // The flush clears anything earlier tests recorded, so the empty state serializes as "[]".
    sctrl_topn_create();
    sctrl_topn_flush();
    char *empty = sctrl_topn_metrics_json();
    EXPECT_STREQ(empty, "[]");
    free(empty);
    // File i is recorded i+1 times with size 100+i, and alternates between open and close,
    // starting with open. /f11 therefore has 12 records, with 6 opens and 6 closes, and leads the
    // list.
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k <= i; ++k)
            sctrl_topn_record(("/f" + std::to_string(i)).c_str(), 100 + i, k % 2 == 0, 7);
    char *json = sctrl_topn_metrics_json();
    std::string text = json;
    free(json);
    EXPECT_EQ(
        text.rfind("[{\"item\":\"/f11\",\"count\":12,\"timeInUs\":7,\"size\":111,\"openCount\":6,\"closeCount\":6}", 0),
        0u)
        << text;
    // The closing quote keeps "/f1" from matching /f10 or /f11. /f0 and /f1 have the lowest counts
    // and fall outside the ten entries kept.
    EXPECT_EQ(text.find("/f1\""), std::string::npos); // only the first ten
    EXPECT_NE(text.find("/f2\""), std::string::npos);
    std::string path = KzTempDir("topn") + "/report";
    FILE *f = fopen(path.c_str(), "w");
    // The writer gets its own duplicate descriptor, so the descriptor behind f is still open when
    // fclose runs.
    sctrl_topn_write_report(dup(fileno(f)));
    fclose(f);
    std::string report = KzReadFile(path);
    EXPECT_EQ(report.rfind("Top 10 Scanned File [1]:\n Name                 = /f11\n Count                = 12\n"
                           " LastScanDuration(us) = 7\n Size                 = 111\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("Top 10 Scanned File [10]:"), std::string::npos);
    EXPECT_EQ(report.find("Top 10 Scanned File [11]:"), std::string::npos);
    sctrl_topn_flush();
    // A flush empties the table completely.
    EXPECT_EQ(sctrl_topn_size(), 0u);
}

} // namespace
