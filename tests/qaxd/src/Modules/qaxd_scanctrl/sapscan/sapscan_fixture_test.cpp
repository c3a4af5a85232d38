// The fixture files of fixtures/ (made by fixtures/make_fixtures.py): the
// file-type table, the script-language sniffer, the PDF and GIF hybrids. Each
// case runs on the real file through a file-backed plug-in that delivers 1, 7,
// 64 or 4096 bytes per read, and must give the same answer every time.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kz_test_env.h"
#include "sapscan.h"
#include "sapscan_log_capture.h"
#include "sapscan_test_io.h"
#include "scan_file_type.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

// Each case is run once per read size. The sizes go from one byte at a time up to 4096 per read.
const size_t kUnits[] = {1, 7, 64, 4096};
const std::string kFixtures = "tests/qaxd/src/Modules/qaxd_scanctrl/sapscan/fixtures";

// Resolves a name under the fixture files directory through KzSourcePath.
std::string fixture(const std::string &name) { return KzSourcePath(kFixtures + "/files/" + name); }

// Blank lines and lines starting with '#' are skipped, and each remaining line is split at tabs.
// If the file is missing there are no rows, so no cases are made.
std::vector<std::vector<std::string>> read_tsv(const std::string &name)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(KzSourcePath(kFixtures + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        rows.push_back(cols);
    }
    return rows;
}

// gtest test names allow only letters, digits and '_', so every other byte becomes '_'. The row
// index keeps the names unique, so "a.pdf" at row 3 becomes "a_pdf_3".
std::string test_name(std::string s, size_t index)
{
    for (char &c : s)
        if (!isalnum((unsigned char)c))
            c = '_';
    return s + "_" + std::to_string(index);
}

// The engine tables are set up once before any test and freed after the last one. gtest takes
// ownership of the Tables object added below.
class Tables : public ::testing::Environment {
public:
    void SetUp() override { sapscan_scan_init(); }
    void TearDown() override { sapscan_scan_fini(); }
};
const ::testing::Environment *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

// ---------------------------------------------------------------------------
// File-type table

struct dtype_case {
    std::string file, ext, why;
    int type, sub, want_type, want_sub;
    size_t index;
};

// The columns are file, type, sub, ext, want_type, want_sub and why. Rows with fewer than seven
// columns are dropped. A column that is not a number makes std::stoi throw while the cases are
// being built.
std::vector<dtype_case> dtype_cases()
{
    std::vector<dtype_case> out;
    for (auto &r : read_tsv("dtype.tsv")) {
        if (r.size() < 7)
            continue;
        // out.size() is read before the push, so each case's index is its position among the kept
        // rows.
        out.push_back(
            {r[0], r[3], r[6], std::stoi(r[1]), std::stoi(r[2]), std::stoi(r[4]), std::stoi(r[5]), out.size()});
    }
    return out;
}

class FileType : public ::testing::TestWithParam<dtype_case> {};

TEST_P(FileType, RefinesTheEnginePair)
{
    const dtype_case &c = GetParam();
    SCOPED_TRACE(c.file + ": " + c.why);
    // The file is opened again for each read size, so the position and the counters start fresh
    // every time.
    for (size_t unit : kUnits) {
        sapscan_test_faults f;
        f.read_unit = unit;
        SapscanTestIO io = SapscanTestIO::open_file(fixture(c.file), f);
        ASSERT_TRUE(io.ok());
        // The row's starting pair goes in, and sapscan_check_dtype rewrites it in place.
        int32_t t = c.type, s = c.sub;
        // In the table, "-" means the file has no extension.
        EXPECT_EQ(sapscan_check_dtype(io.plugin(), c.ext == "-" ? nullptr : c.ext.c_str(), &t, &s), 0);
        EXPECT_EQ(t, c.want_type) << "read unit " << unit;
        EXPECT_EQ(s, c.want_sub) << "read unit " << unit;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FileType, ::testing::ValuesIn(dtype_cases()),
                         [](const ::testing::TestParamInfo<dtype_case> &i) {
                             return test_name(i.param.file, i.param.index);
                         });

// ---------------------------------------------------------------------------
// Scans

struct scan_case {
    std::string file, entry, why;
    std::vector<std::string> forks; // fork lines the log must show
    int enc;
    long max_len;
    int want;
    size_t index;
};

// The columns are file, entry, enc, max_len, want and why, plus an optional seventh column of fork
// names separated by ';'. Each name becomes the log text "Forked <name> - ctx(".
std::vector<scan_case> scan_cases()
{
    std::vector<scan_case> out;
    for (auto &r : read_tsv("scan.tsv")) {
        if (r.size() < 6)
            continue;
        std::vector<std::string> forks;
        if (r.size() > 6) {
            std::stringstream ss(r[6]);
            std::string f;
            // Empty pieces, for example from ";;" or a trailing ';', add no fork line.
            while (std::getline(ss, f, ';'))
                if (!f.empty())
                    forks.push_back("Forked " + f + " - ctx(");
        }
        out.push_back({r[0], r[1], r[5], forks, std::stoi(r[2]), std::stol(r[3]), std::stoi(r[4]), out.size()});
    }
    return out;
}

// Picks the scanner entry point named in the table. "lang" goes straight to scan_file with the
// script-language state and no file name, and "gifar_jar" takes no max_len.
int run_entry(const scan_case &c, const ZEIOPlugIn *io)
{
    if (c.entry == "text")
        return sapscan_scan_text(io, c.file.c_str(), c.max_len, c.enc);
    if (c.entry == "bin")
        return sapscan_scan_bin(io, c.file.c_str(), c.max_len, c.enc);
    if (c.entry == "lang")
        return scan_file(io, nullptr, c.max_len, c.enc, scan_script_language_buf);
    if (c.entry == "pdf")
        return sapscan_scan_pdf(io, c.file.c_str(), c.max_len, c.enc);
    if (c.entry == "gifar")
        return sapscan_scan_gifar(io, c.file.c_str(), c.max_len, c.enc);
    if (c.entry == "gifar_jar")
        return sapscan_scan_gifar_jar(io, c.file.c_str(), c.enc);
    // An unknown entry fails the test. Its return of -100 is then counted as 0 by the comparison
    // below.
    ADD_FAILURE() << "unknown entry " << c.entry;
    return -100;
}

class Scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(Scan, GivesTheSameResultForEveryReadSize)
{
    const scan_case &c = GetParam();
    SCOPED_TRACE(c.file + " (" + c.entry + "): " + c.why);
    for (size_t unit : kUnits) {
        sapscan_test_faults f;
        f.read_unit = unit;
        SapscanTestIO io = SapscanTestIO::open_file(fixture(c.file), f);
        ASSERT_TRUE(io.ok());
        // Fork lines are logged at the notice level (5); the trace lines of the
        // same level come with them, so only the larger reads are watched.
        bool html = c.entry == "text" || c.entry == "bin";
        std::unique_ptr<LogCapture> log;
        // Fork lines are looked for only when the table lists forks and the reads are at least 64
        // bytes. The wider mask 0x3f is used then, and HTML entries otherwise get 0x0f.
        if (!c.forks.empty() && unit >= 64)
            log.reset(new LogCapture(0x3f));
        else if (html)
            log.reset(new LogCapture(0x0f));
        int rc = run_entry(c, io.plugin());
        // Negative results are treated the same as 0, no find, so only positive results have to
        // match the table.
        EXPECT_EQ(rc > 0 ? rc : 0, c.want) << "read unit " << unit;
        if (log) {
            if (unit >= 64) {
                for (const std::string &f : c.forks)
                    EXPECT_GE(log->count(f), 1u) << f << " read unit " << unit;
            }
            // No reading of these files may stall: every state moves on.
            EXPECT_EQ(log->count("(get stuck)"), 0u) << "read unit " << unit;
            EXPECT_EQ(log->count("moved out of the data"), 0u) << "read unit " << unit;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Scan, ::testing::ValuesIn(scan_cases()),
                         [](const ::testing::TestParamInfo<scan_case> &i) {
                             return test_name(i.param.entry + "_" + i.param.file, i.param.index);
                         });

// ---------------------------------------------------------------------------
// Text check pieces and I/O failures of the type check

std::string utf16(const std::string &s, int enc)
{
    // For enc 1 the character byte comes first, and for enc 2 the zero byte does. So "<b" with enc
    // 2 becomes "\0<\0b".
    std::string o;
    for (char c : s) {
        if (enc == 1)
            o += {c, '\0'};
        else
            o += {'\0', c};
    }
    return o;
}

TEST(TextCheck, MatchTagsNeedsAnEndToTheName)
{
    struct {
        std::string text;
        bool leading_done;
        uint32_t bits;
    } rows[] = {
        {"<body>", false, 2},
        {"<body ", true, 2},
        {"<bodyx", false, 0},
        {"<body", false, 0},
        {"<b>", false, 2},
        {"<b>", true, 0},
        {"<abbr>", false, 2},
        {"<abc>", false, 0},
        {"<svg/", true, 16},
        {"<SCRIPT>", true, 6},
        {"<script>", false, 2},
        {"<HTA:application ", false, 256},
        {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0", true, 64},
    };
    // Each row is checked in single-byte form and in both UTF-16 byte orders, and all three must
    // give the same bits.
    for (auto &row : rows) {
        for (int enc = 0; enc < 3; enc++) {
            std::string b = enc ? utf16(row.text, enc) : row.text;
            const uint8_t *p = (const uint8_t *)b.data();
            // The same pointer is passed as the start of the buffer and as the current position,
            // so the tag begins at the start of the buffer.
            EXPECT_EQ(match_tags(row.leading_done, p, p, p + b.size(), enc), row.bits) << row.text << " enc " << enc;
        }
    }
}

// An empty input, a failing size query, a read that fails at offset 2, and a null plug-in all give
// 0. Only the readable "hello" gives 1.
TEST(TextCheck, UnreadableOrEmptyIsNotText)
{
    SapscanTestIO empty("");
    EXPECT_EQ(check_text_file(empty.plugin(), 0, 0, 0), 0u);
    sapscan_test_faults f;
    f.size_rc = -5;
    SapscanTestIO nosize("hello", f);
    EXPECT_EQ(check_text_file(nosize.plugin(), 0, 0, 0), 0u);
    f = {};
    f.read_fail_at = 2;
    SapscanTestIO broken("hello", f);
    EXPECT_EQ(check_text_file(broken.plugin(), 0, 0, 0), 0u);
    SapscanTestIO text("hello");
    EXPECT_EQ(check_text_file(text.plugin(), 0, 0, 0), 1u);
    EXPECT_EQ(check_text_file(nullptr, 0, 0, 0), 0u);
}

TEST(TextCheck, RootTagFailuresAreNoMatch)
{
    const std::string doc = "<note>\n<to>x</to>\n</note>\n";
    // The root name is passed with its closing '>' and a length of 5, so "<nota>" does not match
    // "note>".
    const uint8_t *root = (const uint8_t *)"note>";
    SapscanTestIO ok(doc);
    EXPECT_TRUE(check_root_tag(ok.plugin(), 0, root, 5));
    sapscan_test_faults f;
    f.seek_end_fails = true;
    SapscanTestIO noseek(doc, f);
    EXPECT_FALSE(check_root_tag(noseek.plugin(), 0, root, 5));
    f = {};
    // The document is padded with 300 spaces so that its end lies beyond the start of the file.
    f.size_rc = -5; // the size is unknown: the last 128 bytes are asked for all the same
    SapscanTestIO nosize(std::string(300, ' ') + doc, f);
    EXPECT_TRUE(check_root_tag(nosize.plugin(), 0, root, 5));
    EXPECT_FALSE(check_root_tag(ok.plugin(), 0, (const uint8_t *)"nota>", 5));
    // A one-byte input that is only ">" must not match even part of the root name.
    SapscanTestIO only_gt(">");
    EXPECT_FALSE(check_root_tag(only_gt.plugin(), 0, root, 5));
}

// I/O failures never fail the call: the pair stays as far as it got and the
// extension rules still apply.
TEST(FileTypeIo, FailuresKeepThePairAndApplyTheExtension)
{
    // The capture stays open across all the rows, so the log counts after the loop add up every
    // row.
    LogCapture log(0x1f);
    const std::string html = "<html><body>x</body></html>\n";
    // The fault initialisers fill the fields in declaration order: read_unit, seek_rc,
    // seek_end_fails, seek_misplaces, read_fail_at, read_rc, size_rc. So {0, -5} sets only
    // seek_rc, and a read_fail_at of 0 makes every read fail.
    struct {
        const char *what;
        sapscan_test_faults f;
        const char *ext;
        int want_type, want_sub;
    } rows[] = {
        {"seek fails", {0, -5}, nullptr, 18, 0},
        {"seek misplaces", {0, 0, false, true}, nullptr, 18, 0},
        {"seek fails, js", {0, -5}, "js", -1, 1},
        {"first read fails", {0, 0, false, false, 0}, "otf", -1, 6},
        {"text read fails", {0, 0, false, false, 128}, nullptr, -1, 11},
        {"size fails", {0, 0, false, false, -1, -5, -5}, nullptr, -1, 11},
    };
    for (auto &row : rows) {
        // The input is 28 bytes of markup plus 200 spaces, 228 bytes in all. With read_fail_at 128
        // the first 128 bytes can be read, and any read after them fails.
        SapscanTestIO io(html + std::string(200, ' '), row.f);
        int32_t t = 18, s = 0;
        EXPECT_EQ(sapscan_check_dtype(io.plugin(), row.ext, &t, &s), 0) << row.what;
        EXPECT_EQ(t, row.want_type) << row.what;
        EXPECT_EQ(s, row.want_sub) << row.what;
    }
    EXPECT_GE(log.count("ioplugin->cf_Seek() = "), 3u);
    EXPECT_GE(log.count("ioplugin->cf_Read() failed: -5"), 1u);
    int32_t t = 18, s = 0;
    // Even with no plug-in at all, the extension alone still decides the pair.
    EXPECT_EQ(sapscan_check_dtype(nullptr, "es", &t, &s), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(s, 2);
}

// Signatures are matched over the 128-byte buffer the start of the file was read into,
// zero-padded: a file shorter than a signature that ends in NUL bytes still matches it.
TEST(FileTypeSignatures, MatchOverTheZeroPaddedStart)
{
    // "P\x03" matches no signature, so the pair keeps its starting values -2,-1. This shows that
    // the starting pair survives when nothing is found.
    struct {
        std::string content;
        int want_type, want_sub;
    } rows[] = {
        {std::string("P\x02", 2), -1, 7},         {std::string("P\x02\x00", 3), -1, 7},
        {std::string("P\x02\x00rest", 7), -1, 7}, {std::string("P\x03", 2), -2, -1},
        {std::string("CAR", 3), 28, -1},          {std::string("iTut", 4), -1, 8},
    };
    for (const auto &row : rows) {
        SapscanTestIO io(row.content);
        int32_t t = -2, s = -1;
        EXPECT_EQ(sapscan_check_dtype(io.plugin(), nullptr, &t, &s), 0);
        EXPECT_EQ(t, row.want_type) << row.content.size();
        EXPECT_EQ(s, row.want_sub) << row.content.size();
    }
}

// The driver as a process: one result per file, a summary on standard error.
TEST(Driver, PrintsOneResultPerFileAndASummary)
{
    std::string tool = KzToolPath("sapscan_run");
    // The driver is a separate build target. When it is absent the test is skipped rather than
    // failed.
    if (access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "sapscan_run not built";
    std::string err = KzTempDir("driver") + "/err";
    // Standard error goes to a file in a temporary directory, so the summary can be checked apart
    // from the per-file results on standard output.
    std::string cmd = tool + " pdf -u 7 " + fixture("pdf_js_ref.pdf") + " " + fixture("pdf_no_js.pdf") + " 2>" + err;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    // pclose returns a wait status, which WIFEXITED and WEXITSTATUS decode. A crash or a non-zero
    // exit fails the test.
    int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // There is one line per file, in the order the files were given: the result, a tab, then the
    // path.
    EXPECT_EQ(out, "1\t" + fixture("pdf_js_ref.pdf") + "\n0\t" + fixture("pdf_no_js.pdf") + "\n");
    EXPECT_NE(KzReadFile(err).find("sapscan_run pdf: files 2 bytes "), std::string::npos);
    EXPECT_NE(KzReadFile(err).find(" found 1 "), std::string::npos);

    // This time standard output is sent to the same file so that it can be compared exactly. The
    // summary on standard error is thrown away.
    st = system((tool + " dtype -t 18,0 " + fixture("csv3.txt") + " >" + err + " 2>/dev/null").c_str());
    EXPECT_EQ(KzReadFile(err), "-1,16\t" + fixture("csv3.txt") + "\n");
    st = system((tool + " pdf /nonexistent/file >/dev/null 2>&1").c_str());
    // A file that cannot be opened makes the driver exit with status 2.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

} // namespace
