// The daemon's settings: the settings list of the ini file's "main" line and -o, the ini
// file reader, and the command-line parser with its clamps.
#include "kz_test_env.h"
#include "qaxd_daemon.h"
#include "qaxd_event.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace {

// Holds every message that reaches the GLib default handler during a test, in order. SetUp and
// each table case clear it, so counts cover only the call under test.
std::vector<std::string> g_lines;

// Serves as the GLib default log handler. It drops the domain and level and stores a null message
// as an empty string, so count_lines can search every entry.
void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    g_lines.push_back(message ? message : "");
}

// Counts captured lines that contain text anywhere, not lines equal to it. A line holding text
// twice still counts once, so "[kz_am/4] | " counts every line carrying that prefix.
int count_lines(const std::string &text)
{
    int n = 0;
    for (const auto &l : g_lines)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

// The settings under test live in globals such as qaxd_debug_level as well as in opts. Each test
// therefore starts from the defaults, and TearDown puts them back so one test's values never reach
// the next.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before the defaults are set, because the defaults test later expects the work
        // directory and ini path to begin with KzTestRoot().
        KzTestRoot();
        g_log_set_default_handler(capture, nullptr);
        // Runs after the handler is installed and before the capture is cleared, so anything
        // logged while resetting is caught and then discarded.
        qaxd_options_defaults(opts);
        g_lines.clear();
    }
    void TearDown() override { qaxd_options_defaults(opts); }

    // Builds a main-style argument vector: "qaxd" as argv[0], then args, then a null pointer that
    // argc does not count. args is taken by value, so the pointers into its strings stay valid for
    // the whole call. The parser's return value is passed through unchanged.
    int Parse(std::vector<std::string> args)
    {
        args.insert(args.begin(), "qaxd");
        std::vector<char *> argv;
        // &a[0] gives the writable char * that the parser's char ** needs; args must not grow
        // after this or these pointers would dangle.
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return qaxd_parse_options(static_cast<int>(args.size()), argv.data(), opts);
    }

    qaxd_options opts;
};

// These are the exact clamp warnings; count_lines matches them as substrings of the logged lines.
const char *kCountLow =
    "qaxd_log_file_count set too low or out of bounds, has been reset to the minimum log file count";
const char *kCountHigh = "qaxd_log_file_count set too high, has been reset to the maximum log file count";
const char *kMBLow = "qaxd_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB";
const char *kMBHigh = "qaxd_log_file_MB set too high, has been reset to the maximum log file MB";

// list goes to qaxd_apply_settings, applied is its expected return (the number of pieces that took
// effect), and check asserts the resulting globals.
struct SettingsCase {
    const char *list;
    int applied;
    std::function<void()> check;
    const char *message; // a warning the list must log (none: no warning at all)
};

TEST_F(Settings, ListsSetValuesClampAndStopAtMalformedPieces)
{
    // The clamps are inclusive: log file count 2 to 1000 and log file MB 1 to 100. Each value out
    // of range logs one warning, and a negative count takes the low warning. qaxd_thread_pool_mode
    // values 3 and -1 leave 0 with no message, while 0x2 is read as 2. Names are matched
    // case-sensitively and untrimmed, so both "Debug_level" and " debug_level" miss.
    const SettingsCase cases[] = {
        {"debug_level=7,qaxd_max_event=0", 2,
         [] {
             EXPECT_EQ(qaxd_debug_level, 7);
             // Debug level 7 gives the seven low bits, 0x7f; level 3 gives 0x7 and the default 5
             // gives 0x1f.
             EXPECT_EQ(qaxd_log_mask, 0x7fu);
             // setlogmask(0) only reads the current mask, so this checks that applying the level
             // also set the system logger's mask.
             EXPECT_EQ(setlogmask(0), 0x7f); // the system logger's mask too
             // Zero is accepted for qaxd_max_event; nothing clamps it.
             EXPECT_EQ(qaxd_max_event, 0);
         },
         nullptr},
        {"qaxd_log_file_count=1", 1, [] { EXPECT_EQ(qaxd_log_file_count, 2); }, kCountLow},
        {"qaxd_log_file_count=5000", 1, [] { EXPECT_EQ(qaxd_log_file_count, 1000); }, kCountHigh},
        {"qaxd_log_file_count=-3", 1, [] { EXPECT_EQ(qaxd_log_file_count, 2); }, kCountLow},
        {"qaxd_log_file_MB=0", 1, [] { EXPECT_EQ(qaxd_log_file_MB, 1); }, kMBLow},
        {"qaxd_log_file_MB=101", 1, [] { EXPECT_EQ(qaxd_log_file_MB, 100); }, kMBHigh},
        {"qaxd_log_file_MB=100,qaxd_log_file_count=1000", 2,
         [] {
             // 100 and 1000 are the clamp bounds themselves, so they pass unchanged and log no
             // warning.
             EXPECT_EQ(qaxd_log_file_MB, 100);
             EXPECT_EQ(qaxd_log_file_count, 1000);
         },
         nullptr},
        {"qaxd_thread_pool_mode=3", 1, [] { EXPECT_EQ(qaxd_thread_pool_mode_ini, 0); }, nullptr},
        {"qaxd_thread_pool_mode=0x2", 1, [] { EXPECT_EQ(qaxd_thread_pool_mode_ini, 2); }, nullptr},
        {"qaxd_thread_pool_mode=-1", 1, [] { EXPECT_EQ(qaxd_thread_pool_mode_ini, 0); }, nullptr},
        // Base detection: hexadecimal, octal, decimal.
        {"qaxd_mem_limit=0x1000,qaxd_sync_process_tp_cnt=010,qaxd_sync_file_tp_cnt=12,qaxd_async_common_tp_cnt=0x20,"
         "qaxd_exit_timeout=1",
         5,
         [] {
             EXPECT_EQ(qaxd_mem_limit, 0x1000u);
             // "010" is read as octal, so 8.
             EXPECT_EQ(qaxd_sync_process_tp_cnt, 8);
             EXPECT_EQ(qaxd_sync_file_tp_cnt, 12);
             // "0x20" is read as hexadecimal, so 32.
             EXPECT_EQ(qaxd_async_common_tp_cnt, 32);
             EXPECT_EQ(qaxd_exit_timeout, 1);
         },
         nullptr},
        {"qaxd_mem_limit=0xffffffff", 1, [] { EXPECT_EQ(qaxd_mem_limit, 0xffffffffu); }, nullptr},
        // A bare word ends the list before anything changed.
        {"debug_level", 0, [] { EXPECT_EQ(qaxd_debug_level, 5); }, nullptr},
        {"debug_level=,qaxd_max_event=1", 0, [] { EXPECT_EQ(qaxd_max_event, 5000); }, nullptr},
        {"=3,qaxd_max_event=1", 0, [] { EXPECT_EQ(qaxd_max_event, 5000); }, nullptr},
        // Unknown names are skipped; earlier pieces stay applied when a later one is malformed.
        {"a=1,debug_level=6", 1, [] { EXPECT_EQ(qaxd_debug_level, 6); }, nullptr},
        {"debug_level=6,bogus,qaxd_max_event=7", 1,
         [] {
             // Applied before "bogus" ended the list, so the return value is 1.
             EXPECT_EQ(qaxd_debug_level, 6);
             // The piece after the bare word is never reached, so the default 5000 stays.
             EXPECT_EQ(qaxd_max_event, 5000);
         },
         nullptr},
        {"Debug_level=7, debug_level=7", 0, [] { EXPECT_EQ(qaxd_debug_level, 5); }, nullptr},
        // A value that is no number is refused with a message instead of becoming 0.
        {"qaxd_max_event=abc,debug_level=3", 1,
         [] {
             // The refused value leaves the default, yet the list goes on: debug_level=3 still
             // applies and is the single applied piece.
             EXPECT_EQ(qaxd_max_event, 5000);
             EXPECT_EQ(qaxd_debug_level, 3);
             EXPECT_EQ(setlogmask(0), 0x7);
         },
         "setting qaxd_max_event: value \"abc\" is not a number, ignored"},
        {"qaxd_exit_timeout=99999999999", 0, [] { EXPECT_EQ(qaxd_exit_timeout, 5); },
         "setting qaxd_exit_timeout: value \"99999999999\" is not a number, ignored"},
    };
    // The last case overflows an int, and its value is refused the same way as text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // Each case starts from the defaults and an empty capture, so no case sees another's
        // values or messages.
        qaxd_options_defaults(opts);
        g_lines.clear();
        EXPECT_EQ(qaxd_apply_settings(c.list), c.applied);
        c.check();
        // A case with a message expects that exact warning once. A case without one allows no line
        // with the level-4 prefix at all.
        if (c.message) {
            EXPECT_EQ(count_lines(c.message), 1);
        } else {
            EXPECT_EQ(count_lines("[kz_am/4] | "), 0);
        }
    }
}

TEST_F(Settings, OnlyTheFirst511CharactersOfAListCount)
{
    // "x=" plus 495 ones plus "," is 498 characters, and "debug_level=7" adds 13, ending at
    // character 511. The unknown x is skipped and the level piece still applies.
    std::string filler = "x=" + std::string(495, '1') + ","; // 498 characters
    std::string list = filler + "debug_level=7";             // ends exactly at 511
    ASSERT_EQ(list.size(), 511u);
    EXPECT_EQ(qaxd_apply_settings(list.c_str()), 1);
    EXPECT_EQ(qaxd_debug_level, 7);

    qaxd_options_defaults(opts);
    // 491 x's, "=1," and "qaxd_max_event=" make 509 characters, so the 511-character cut keeps
    // only "12" of "123". The cut value is applied as 12.
    list = std::string(491, 'x') + "=1,qaxd_max_event=123"; // 512 characters: the value is cut to "12"
    ASSERT_EQ(list.size(), 512u);
    EXPECT_EQ(qaxd_apply_settings(list.c_str()), 1);
    EXPECT_EQ(qaxd_max_event, 12);

    qaxd_options_defaults(opts);
    // The cut leaves 510 x's and "=", an empty value. This ends the list as "debug_level=," does,
    // so nothing applies and the level stays at the default 5.
    list = std::string(510, 'x') + "=1,debug_level=7";
    EXPECT_EQ(qaxd_apply_settings(list.c_str()), 0);
    EXPECT_EQ(qaxd_debug_level, 5);
}

TEST_F(Settings, IniFileAppliesOnlyMainLines)
{
    std::string dir = KzTempDir("ini");
    std::string ini = dir + "/kz_am.ini";
    // "/opt/kz_agent/lib/x.so=" is 23 characters, so with 1000 a's the first 1023 characters hold
    // no line feed. The remaining "main=qaxd_max_event=9" must not be taken as a line of its own,
    // which the qaxd_max_event check below confirms.
    std::string long_line = "/opt/kz_agent/lib/x.so=" + std::string(1023 - 23, 'a') + "main=qaxd_max_event=9\n";
    KzWriteFile(ini, "main=debug_level=7,qaxd_exit_timeout=9\n"
                     " main=qaxd_max_event=1\n" // leading blank: not the main line
                     "/opt/kz_agent/lib/qaxd_scanctrl.so=main=1,debug_level=2\n"
                     "main=\n" // empty value: skipped
                     "no equal sign here\n"
                     "MAIN=qaxd_sync_file_tp_cnt=3\n" +
                         long_line +                    // its tail is no line of its own
                         "main=qaxd_exit_timeout=2\r\n" // several main lines, in order
                         "main=qaxd_log_file_MB=0");    // last line without a line feed
    qaxd_read_ini_file(ini.c_str());
    // Only the first main line sets level 7; the scanctrl line's debug_level=2 is not a main line.
    EXPECT_EQ(qaxd_debug_level, 7);
    EXPECT_EQ(qaxd_log_mask, 0x7fu);
    // The first line set 9 and the later "\r\n" line sets 2. Main lines therefore apply in file
    // order, and a trailing carriage return does not spoil the number.
    EXPECT_EQ(qaxd_exit_timeout, 2);
    // Neither the main line led by a blank nor the long line's tail took effect.
    EXPECT_EQ(qaxd_max_event, 5000);
    // "MAIN" in capitals is not matched, so the default 8 stays.
    EXPECT_EQ(qaxd_sync_file_tp_cnt, 8);
    // The last line has no line feed but is still applied, and its 0 is clamped to 1 with one
    // warning.
    EXPECT_EQ(qaxd_log_file_MB, 1);
    EXPECT_EQ(count_lines(kMBLow), 1);
}

TEST_F(Settings, MissingIniFileKeepsDefaults)
{
    std::string path = KzTestRoot() + "/no/such/kz_am.ini";
    testing::internal::CaptureStderr();
    qaxd_read_ini_file(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // The failure goes to standard error as exactly this line rather than to the captured log, and
    // the defaults stay.
    EXPECT_EQ(err, "fopen(" + path + ") failed\n");
    EXPECT_EQ(qaxd_debug_level, 5);
}

TEST_F(Settings, CommandLineOptions)
{
    std::string dir = KzTempDir("opts");
    std::string fresh = dir + "/fresh";
    // "stray" is not an option, yet the -o after it is still parsed and 0x10 becomes 16.
    ASSERT_EQ(
        Parse({"-v", "7",  "-P", "0x2", "-L", "010", "-n",  "-V", "-R",  "-F",    "-f", dir + "/my.ini",      "-g",
               dir,  "-M", "20", "-c",  "7",  "-q",  "300", "-d", fresh, "stray", "-o", "qaxd_max_event=0x10"}),
        QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(qaxd_debug_level, 7);
    EXPECT_EQ(qaxd_log_mask, 0x7fu);
    EXPECT_EQ(setlogmask(0), 0x7f);
    EXPECT_EQ(qaxd_running_platform, 2u);
    // "-L 010" is read as octal, so 8.
    EXPECT_EQ(qaxd_mem_limit, 8u);
    EXPECT_EQ(opts.daemon, 0);
    EXPECT_EQ(qaxd_exit_timeout, 20);
    EXPECT_EQ(qaxd_running_on_kzva, 1);
    EXPECT_TRUE(qaxd_rthook_support);
    EXPECT_EQ(opts.fips, 1);
    EXPECT_STREQ(qaxd_ini_file, (dir + "/my.ini").c_str());
    EXPECT_STREQ(qaxd_log_path, dir.c_str());
    EXPECT_EQ(qaxd_log_file_MB, 20);
    EXPECT_EQ(qaxd_log_file_count, 7);
    EXPECT_EQ(qaxd_log_queue_size, 300);
    EXPECT_EQ(qaxd_max_event, 16);
    // -d creates a missing directory with mode 0755 and keeps it absolute.
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Only the permission bits are compared; the file type is masked out of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The work directory is stored with a trailing slash added.
    EXPECT_EQ(opts.work_dir, fresh + "/");
}

TEST_F(Settings, CommandLineDefaultsAndClamps)
{
    // With no options the parser chooses daemon mode and no FIPS. The work directory sits under
    // the test root with a trailing slash, and the ini file sits inside that work directory.
    ASSERT_EQ(Parse({}), QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(opts.daemon, 1);
    EXPECT_EQ(opts.fips, 0);
    EXPECT_EQ(opts.work_dir, KzTestRoot() + "/var/opt/kz_agent/am/");
    EXPECT_STREQ(qaxd_ini_file, (KzTestRoot() + "/var/opt/kz_agent/am/kz_am.ini").c_str());
    EXPECT_EQ(qaxd_exit_timeout, 5);
    EXPECT_EQ(qaxd_log_mask, 0x1fu);

    // -q 0 falls back to 10000 (as -5 does below), -M 0 rises to 1 and -c 5000 drops to 1000. Each
    // of the two file clamps logs its warning and a line naming its check once.
    ASSERT_EQ(Parse({"-q", "0", "-M", "0", "-c", "5000"}), QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(qaxd_log_queue_size, 10000);
    EXPECT_EQ(qaxd_log_file_MB, 1);
    EXPECT_EQ(qaxd_log_file_count, 1000);
    EXPECT_EQ(count_lines(kMBLow), 1);
    EXPECT_EQ(count_lines(kCountHigh), 1);
    EXPECT_EQ(count_lines("log_MB_check"), 1);
    EXPECT_EQ(count_lines("log_count_check"), 1);

    // -v and -q are decimal only; -v 010 is ten.
    ASSERT_EQ(Parse({"-v", "010", "-q", "-5"}), QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(qaxd_debug_level, 10);
    // The mask stops at eight bits: level 10 gives 0xff, not ten bits.
    EXPECT_EQ(qaxd_log_mask, 0xffu);
    EXPECT_EQ(qaxd_log_queue_size, 10000);
    ASSERT_EQ(Parse({"-v", "0"}), QAXD_OPTIONS_CONTINUE);
    // Level 0 clears every bit.
    EXPECT_EQ(qaxd_log_mask, 0u);

    // -o lists take effect in their place among the options.
    ASSERT_EQ(Parse({"-o", "debug_level=3", "-v", "6"}), QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(qaxd_debug_level, 6);
    ASSERT_EQ(Parse({"-v", "6", "-o", "debug_level=3"}), QAXD_OPTIONS_CONTINUE);
    EXPECT_EQ(qaxd_debug_level, 3);
}

TEST_F(Settings, IniSettingsOverrideTheCommandLine)
{
    std::string ini = KzTempDir("prec") + "/kz_am.ini";
    KzWriteFile(ini, "main=debug_level=7,qaxd_log_file_count=9\n");
    // -f only names the ini file; the caller then reads it, so its settings land after the command
    // line and win over -v 3 and -c 4.
    ASSERT_EQ(Parse({"-v", "3", "-c", "4", "-f", ini}), QAXD_OPTIONS_CONTINUE);
    qaxd_read_ini_file(qaxd_ini_file);
    EXPECT_EQ(qaxd_debug_level, 7);
    EXPECT_EQ(qaxd_log_file_count, 9);
}

// args follow "qaxd", status is Parse's expected return, and usage says whether the usage text
// must appear on standard output.
struct ExitCase {
    std::vector<std::string> args;
    int status;
    bool usage;
    const char *out; // text standard output must hold
};

// These options make Parse return a status instead of QAXD_OPTIONS_CONTINUE. It returns 0 with
// usage for help, unknown options and missing or malformed arguments (-q takes no hexadecimal). It
// returns 1 when -d cannot be made a directory, and 0 after printing stats for -s.
TEST_F(Settings, OptionsThatEndTheProgram)
{
    std::string file = KzTempDir("exit") + "/plain";
    KzWriteFile(file, "x");
    const ExitCase cases[] = {
        {{"-h"}, 0, true, nullptr},
        {{"-x"}, 0, true, nullptr},
        {{"-n", "-v"}, 0, true, nullptr},    // missing argument
        {{"-v", "seven"}, 0, true, nullptr}, // not a number
        {{"-q", "0x10"}, 0, true, nullptr},  // -q is decimal only
        {{"-d", file + "/sub"}, 1, false, "fail to write directory "},
        {{"-d", file}, 1, false, "fail to write directory "},
        {{"-s", "x"}, 0, false, "Restart reason (0) count:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = Parse(c.args);
        std::string out = testing::internal::GetCapturedStdout();
        // Standard error is captured only to keep getopt's complaints out of the test output, but
        // the capture must still be ended before the next case.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(out.find("Options(default)\n") != std::string::npos, c.usage) << out;
        if (c.out) {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        }
    }
}

TEST_F(Settings, UsageText)
{
    testing::internal::CaptureStdout();
    qaxd_usage();
    std::string out = testing::internal::GetCapturedStdout();
    // The defaults shown (5 files, 10 MB, queue 10000) match those the other tests expect, and the
    // work directory follows the test root. The tabs in the -g and -M lines are part of the
    // expected text.
    std::string expect = "Options(default)\n"
                         "  -h              print help\n"
                         "  -n              no daemon\n"
                         "  -s              print stats\n"
                         "  -v              debug level 0(off) ~ 8(verbose)\n"
                         "  -d workdir      working directory(" +
                         KzTestRoot() +
                         "/var/opt/kz_agent/am/)\n"
                         "  -g logdir\t\t  log directory\n"
                         "  -c              log file count (5)\n"
                         "  -M              log file size\t(10) MB\n"
                         "  -q              log queue size (10000)\n"
                         "  -F              enable FIPS mode.\n";
    EXPECT_EQ(out, expect);
}

} // namespace
