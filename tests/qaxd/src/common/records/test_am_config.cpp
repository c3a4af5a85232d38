// The anti-malware configuration record: defaults, equality, deep copy and the debug dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kz_test_env.h"
#include "log_capture.h"
#include "qaxd_am_config.h"

namespace {

// Frees through the library's own destructor, so every owned text goes with the record.
struct ConfigDeleter {
    void operator()(qaxd_am_config *c) const { qaxd_event_free_am_config(c); }
};
using ConfigPtr = std::unique_ptr<qaxd_am_config, ConfigDeleter>;

// A record with every owned text filled with a distinct value.
ConfigPtr FullConfig()
{
    // Returns the empty pointer when allocation fails; callers assert on it.
    ConfigPtr c(qaxd_event_new_am_config());
    if (!c)
        return c;
    c->config_id = 42;
    c->extlist_ArchProcessExclude = strdup("arx");
    c->extlist_ArchProcessBlock = strdup("arb");
    c->extlist_ArchProcess = strdup("zip,rar");
    // The empty item between the commas must survive a copy unchanged.
    c->extlist_ProcessExclude = strdup("log,,tmp");
    c->extlist_ProcessBlock = strdup("scr");
    c->extlist_Process = strdup("exe,dll");
    c->scan_dir_list = strdup("/home,/srv");
    c->exception_file_list = strdup("/etc/passwd");
    c->exception_dir_list = strdup("/proc");
    c->exception_proc_list = strdup("/usr/bin/rsync");
    c->bridge_texts[0] = strdup("b0");
    c->bridge_texts[1] = strdup("b1");
    c->bridge_texts[2] = strdup("b2");
    c->mime_typelist_ProcessExclude = strdup("text/plain");
    c->mime_typelist_ProcessBlock = strdup("application/x-msdownload");
    c->mime_typelist_Process = strdup("application/pdf");
    c->novk_rule_exclusion = strdup("RULE_A;RULE_B");
    c->bmConfig.path_exclusion = strdup("/opt/bm");
    return c;
}

// A missing file gives an empty vector, so a missing golden fails any non-empty dump.
std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(AmConfig, ConstructorDefaults)
{
    ConfigPtr c(qaxd_event_new_am_config());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->config_id, 0u);
    EXPECT_EQ(c->flags, 0x6215bu);
    EXPECT_EQ(c->scanlayer_decompress, 20u);
    EXPECT_EQ(c->scanlayer_msg, 5u);
    EXPECT_EQ(c->scanlayer_ole, 20u);
    EXPECT_EQ(c->scanlayer_rtf, 5u);
    EXPECT_EQ(c->extract_file_count, 10u);
    EXPECT_EQ(c->extract_file_size, 2147483647u);
    EXPECT_EQ(c->cfg_greyarea, 255u);
    EXPECT_EQ(c->cfg_product_id, 2u);
    // The engine paths start as the library's default texts; the equality table shows they are
    // compared by address.
    EXPECT_STREQ(c->path_hospital, "./zeapi/hospital");
    EXPECT_STREQ(c->path_tmp, "./zeapi/tmp");
    EXPECT_STREQ(c->path_extract, "./zeapi/extract");
    EXPECT_STREQ(c->path_log, "./zeapi/log");
    EXPECT_EQ(c->heuristic_level, 2);
    EXPECT_EQ(c->memory_decompress_size, 409600u);
    EXPECT_EQ(c->action_1st, 25);
    EXPECT_EQ(c->action_2nd, 25);
    for (int i = 0; i < QAXD_MALWARE_TYPE_COUNT; i++) {
        EXPECT_EQ(c->type_action_1st[i], 25);
        EXPECT_EQ(c->type_action_2nd[i], 25);
    }
    EXPECT_EQ(c->scan_network_dir, 1);
    EXPECT_EQ(c->cpu_usage_level, 3u);
    EXPECT_EQ(c->bridge_word, 1u);
    EXPECT_EQ(c->scan_mode, 3u);
    EXPECT_EQ(c->cfg_novk_aggressive_level, 4u);
    EXPECT_EQ(c->overwrite_cdf_act, 255);
    EXPECT_EQ(c->overwrite_udf_act, 255);
    EXPECT_EQ(c->novk_action_1st[3], 25);
    // A new record owns no texts.
    EXPECT_EQ(c->scan_dir_list, nullptr);
}

// Which differences make two records unequal, and which do not.
TEST(AmConfig, EqualityTable)
{
    // Same characters at another address: the engine path is compared by pointer, so this row is
    // unequal.
    static const char other_hospital[] = "./zeapi/hospital"; // same text, other address
    struct Row {
        const char *name;
        std::function<void(qaxd_am_config *)> change;
        bool equal;
        // Marks rows for which the equality check logs the level-6 "flags are not equal!" line.
        bool flags_line; // the block from flags to scan_mode differs
    };
    const std::vector<Row> rows = {
        {"nothing", [](qaxd_am_config *) {}, true, false},
        {"config_id", [](qaxd_am_config *c) { c->config_id++; }, false, false},
        {"list_allow_blank_item", [](qaxd_am_config *c) { c->list_allow_blank_item = 1; }, false, false},
        {"one extension list", [](qaxd_am_config *c) { c->extlist_ArchProcess[0] = 'Z'; }, false, false},
        {"extension list removed",
         [](qaxd_am_config *c) {
             // One record with the list and one without are unequal.
             free(c->extlist_Process);
             c->extlist_Process = nullptr;
         },
         false, false},
        {"MIME list", [](qaxd_am_config *c) { c->mime_typelist_ProcessBlock[0] = 'X'; }, false, false},
        {"further text", [](qaxd_am_config *c) { c->bridge_texts[2][1] = '9'; }, false, false},
        {"exception list", [](qaxd_am_config *c) { c->exception_dir_list[1] = 'x'; }, false, false},
        {"rule exclusion text", [](qaxd_am_config *c) { c->novk_rule_exclusion[0] = 'r'; }, false, false},
        {"BM path exclusion", [](qaxd_am_config *c) { c->bmConfig.path_exclusion[1] = 'x'; }, false, false},
        {"same text, new copy",
         [](qaxd_am_config *c) {
             // A fresh allocation with the same text stays equal: owned texts are compared by
             // content, not by address.
             char *t = strdup(c->scan_dir_list);
             free(c->scan_dir_list);
             c->scan_dir_list = t;
         },
         true, false},
        {"advanced level", [](qaxd_am_config *c) { c->cfg_novk_aggressive_level = 2; }, false, false},
        {"rule exclusion switch", [](qaxd_am_config *c) { c->novk_rule_exclusion_enabled = 1; }, false, false},
        {"soDetectionEnabled", [](qaxd_am_config *c) { c->soDetectionEnabled = 1; }, false, false},
        {"soSubmissionEnabled", [](qaxd_am_config *c) { c->soSubmissionEnabled = 1; }, false, false},
        {"advanced first action", [](qaxd_am_config *c) { c->novk_action_1st[2] = 2; }, false, false},
        {"advanced second action", [](qaxd_am_config *c) { c->novk_action_2nd[0] = 255; }, false, false},
        {"overwrite_cdf_act", [](qaxd_am_config *c) { c->overwrite_cdf_act = 0; }, false, false},
        {"overwrite_udf_act", [](qaxd_am_config *c) { c->overwrite_udf_act = 4; }, false, false},
        {"hash switches", [](qaxd_am_config *c) { c->file_hash_flags = 0xf; }, false, false},
        {"hash size limit", [](qaxd_am_config *c) { c->maxHashFileSizeMB = 256; }, false, false},
        {"flags", [](qaxd_am_config *c) { c->flags ^= SFLAG_PROCESS_ALL_FILE; }, false, true},
        {"scan layer", [](qaxd_am_config *c) { c->scanlayer_rtf = 6; }, false, true},
        {"engine path by reference", [](qaxd_am_config *c) { c->path_hospital = other_hospital; }, false, true},
        {"per-type second action", [](qaxd_am_config *c) { c->type_action_2nd[16] = 2; }, false, true},
        {"network-directory switch", [](qaxd_am_config *c) { c->scan_network_dir = 0; }, false, true},
        {"cpu_limit", [](qaxd_am_config *c) { c->cpu_limit = 50; }, false, true},
        {"further word", [](qaxd_am_config *c) { c->bridge_word = 7; }, false, true},
        {"scan_mode", [](qaxd_am_config *c) { c->scan_mode = 1; }, false, true},
        {"process wildcard switch", [](qaxd_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, false, false},
        {"BM enabled", [](qaxd_am_config *c) { c->bmConfig.enabled = 1; }, true, false},
        {"BM report", [](qaxd_am_config *c) { c->bmConfig.report_enabled = 1; }, true, false},
        {"BM action",
         [](qaxd_am_config *c) {
             // Neither the BM switches nor the BM action affect equality; only the BM path
             // exclusion text does.
             c->bmConfig.action = 3;
             c->bmConfig.action_set = 1;
         },
         true, false},
        {"BM path exclusion switch", [](qaxd_am_config *c) { c->bmConfig.path_exclusion_enabled = 1; }, true, false},
    };
    for (const Row &row : rows) {
        // A fresh pair for each row, so the changes never add up.
        ConfigPtr a = FullConfig();
        ConfigPtr b = FullConfig();
        ASSERT_TRUE(a && b);
        row.change(b.get());
        // Constructed per row, which also clears the lines captured for the previous row.
        LogCapture log(7);
        EXPECT_EQ(qaxd_am_config_t_equal(a.get(), b.get()), row.equal) << row.name;
        // Both argument orders must give the same answer.
        EXPECT_EQ(qaxd_am_config_t_equal(b.get(), a.get()), row.equal) << row.name;
        // The expected text keeps the "[kz_am/6]" prefix because the capture cuts only after the
        // last " | "; the message itself ends in '\n'.
        EXPECT_EQ(log.Contains("[kz_am/6] | qaxd_am_config_t_equal(): flags are not equal!\n"), row.flags_line)
            << row.name;
    }
}

TEST(AmConfig, EqualityWithMissingRecord)
{
    ConfigPtr a(qaxd_event_new_am_config());
    // Level 3 is enough because both null messages are logged at level 3.
    LogCapture log(3);
    EXPECT_FALSE(qaxd_am_config_t_equal(nullptr, a.get()));
    EXPECT_FALSE(qaxd_am_config_t_equal(a.get(), nullptr));
    // Two absent records also count as unequal.
    EXPECT_FALSE(qaxd_am_config_t_equal(nullptr, nullptr));
    EXPECT_TRUE(log.Contains("[kz_am/3] | [AmConfig] qaxd_am_config_t_equal(): a is NULL."));
    EXPECT_TRUE(log.Contains("[kz_am/3] | [AmConfig] qaxd_am_config_t_equal(): b is NULL."));
}

TEST(AmConfig, CopyIsDeepAndEqual)
{
    ConfigPtr original = FullConfig();
    ConfigPtr copy(qaxd_am_config_copy(original.get()));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(qaxd_am_config_t_equal(original.get(), copy.get()));
    // Both arrays are filled in the same field order, so index i pairs the same field of both
    // records.
    char **a[QAXD_AM_CONFIG_OWNED_TEXTS];
    char **b[QAXD_AM_CONFIG_OWNED_TEXTS];
    qaxd_am_config_owned_texts(original.get(), a);
    qaxd_am_config_owned_texts(copy.get(), b);
    for (int i = 0; i < QAXD_AM_CONFIG_OWNED_TEXTS; i++) {
        // Non-null at every index shows FullConfig fills every owned text.
        ASSERT_NE(*a[i], nullptr) << i;
        EXPECT_NE(*a[i], *b[i]) << i; // fresh copies
        EXPECT_STREQ(*a[i], *b[i]) << i;
    }
    EXPECT_EQ(copy->path_hospital, original->path_hospital); // shared, not copied
    // The copy outlives the original (ASan catches any shared owned text).
    original.reset();
    EXPECT_STREQ(copy->bmConfig.path_exclusion, "/opt/bm");
    EXPECT_STREQ(copy->extlist_ProcessExclude, "log,,tmp");
}

TEST(AmConfig, CopyWithMissingPathsAndTexts)
{
    ConfigPtr original(qaxd_event_new_am_config());
    // The three paths that have a default get the default text in the copy; path_extract has none
    // and stays null.
    original->path_hospital = nullptr;
    original->path_log = nullptr;
    original->path_tmp = nullptr;
    original->path_extract = nullptr;
    original->scan_dir_list = strdup("/data");
    ConfigPtr copy(qaxd_am_config_copy(original.get()));
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->path_hospital, "./zeapi/hospital");
    EXPECT_STREQ(copy->path_log, "./zeapi/log");
    EXPECT_STREQ(copy->path_tmp, "./zeapi/tmp");
    EXPECT_EQ(copy->path_extract, nullptr);
    EXPECT_EQ(copy->extlist_Process, nullptr);
    EXPECT_STREQ(copy->scan_dir_list, "/data");
    // The defaults are new references: the copy no longer equals its source.
    EXPECT_FALSE(qaxd_am_config_t_equal(original.get(), copy.get()));

    LogCapture log(3);
    // A null source gives null and a level-3 message.
    EXPECT_EQ(qaxd_am_config_copy(nullptr), nullptr);
    EXPECT_TRUE(log.Contains("[kz_am/3] | qaxd_am_config_t_copy(): pold_config is NULL."));
}

// The dump's message texts at level 7, against the checked-in golden file; the record's
// address is masked.
TEST(AmConfig, DumpMatchesGolden)
{
    ConfigPtr c = FullConfig();
    // Non-default values, so the dump shows these settings in their set state.
    c->flags |= SFLAG_PROCESS_ALL_FILE;
    c->exception_proc_wildcard_enabled = 1;
    c->cpu_limit = 20;
    c->novk_action_1st[0] = 2;
    c->novk_rule_exclusion_enabled = 1;
    // Shows how the dump prints a text that is absent.
    free(c->exception_file_list);
    c->exception_file_list = nullptr; // a missing text
    LogCapture log(7);
    EXPECT_EQ(dump_am_config(c.get()), 0);
    std::vector<std::string> lines = log.Lines();
    char addr[32];
    // The record's address differs between runs, so it is replaced before the comparison.
    snprintf(addr, sizeof(addr), "%p", static_cast<void *>(c.get()));
    for (std::string &line : lines) {
        size_t at = line.find(addr);
        if (at != std::string::npos)
            line.replace(at, strlen(addr), "<address>");
    }
    const std::string golden_path = KzSourcePath("tests/qaxd/src/common/records/golden/dump_am_config.txt");
    // With KZ_UPDATE_GOLDEN set the golden is rewritten from this run, so the comparison below
    // always passes.
    if (getenv("KZ_UPDATE_GOLDEN")) {
        std::ofstream out(golden_path);
        for (const std::string &line : lines)
            out << line << "\n";
    }
    EXPECT_EQ(lines, ReadLines(golden_path));
}

TEST(AmConfig, DumpIsSilentBelowDebugAndStopsWhenSwitchedOff)
{
    ConfigPtr c = FullConfig();
    {
        // Level 6 leaves bit 7 clear, so the dump, logged at level 7, produces nothing.
        LogCapture log(6);
        EXPECT_EQ(dump_am_config(c.get()), 0);
        EXPECT_TRUE(log.Lines().empty());
    }
    LogCapture log(7);
    // After three lines the capture clears bit 7, so every later dump line is dropped and the dump
    // still returns 0.
    log.SwitchOffAfter(3);
    EXPECT_EQ(dump_am_config(c.get()), 0);
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[kz_am/7] | [AmConfig] ==list_allow_blank_item = 0");
}
