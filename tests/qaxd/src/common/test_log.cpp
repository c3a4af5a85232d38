// The queued log: line format, mask, flood accounting, rotation and guest logs.
#include "kz_sanitizer.h"
#include "kz_test_env.h"
#include "qaxd_log.h"
#include "qaxd_safe_file.h"
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The text is split on newlines, and a last line with no newline is still returned.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

size_t count_containing(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (const auto &l : lines_of(text))
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    // Names starting with '.' are skipped, which drops . and ... A missing directory gives an
    // empty set.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// Polls the file until it holds the text; false when it has not within the limit.
bool wait_for_text(const std::string &path, const std::string &text, int ms = 30000)
{
    // The file is checked every 5 ms. A read that throws, such as one on a file not yet created,
    // counts as not found. With ms 0, it checks exactly once.
    for (int waited = 0;; waited += 5) {
        try {
            if (KzReadFile(path).find(text) != std::string::npos)
                return true;
        } catch (const std::exception &) {}
        if (waited >= ms)
            return false;
        usleep(5000);
    }
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = KzTempDir("log");
        ASSERT_EQ(chdir(dir.c_str()), 0); // the guest list lives in the working directory
        qaxd_log_to_stdout = 0;
        qaxd_log_mask = qaxd_log_mask_for_level(7);
    }
    void Start()
    {
        // Start sets the global log path to a strdup copy of the directory before init.
        qaxd_log_path = strdup(dir.c_str());
        qaxd_log_init();
    }
    std::string Stop()
    {
        // fini stops the logger before the file is read, so queued lines are in it.
        qaxd_log_fini();
        return KzReadFile(dir + "/kz_am.log");
    }
    std::string dir;
};

} // namespace

TEST(LogMask, FromDebugLevel)
{
    struct {
        int level;
        uint32_t mask;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0x1}, {5, 0x1f}, {7, 0x7f}, {8, 0xff}, {12, 0xff}};
    for (const auto &c : cases)
        EXPECT_EQ(qaxd_log_mask_for_level(c.level), c.mask) << c.level;
}

TEST_F(LogTest, LineFormatAndMask)
{
    // NOTICE is level 5 and outside 0x1f, while WARNING is level 4 and inside it.
    qaxd_log_mask = qaxd_log_mask_for_level(5); // 0x1f: level 5 off, level 4 on
    Start();
    QAXD_LOG(QAXD_LOG_NOTICE, "not written %d", 5);
    QAXD_LOG(QAXD_LOG_WARNING, "written %d", 4);
    QAXD_LOG_ERR("two\r\nlines");
    QAXD_LOG_ERR("%s", std::string(3000, 'x').c_str());
    qaxd_log_set_uuid("0000-0000-0000");
    QAXD_LOG_CRIT("with uuid");
    qaxd_log_set_uuid("");
    std::string text = Stop();

    EXPECT_EQ(count_containing(text, "not written"), 0u);
    // Each line is a microsecond timestamp, then [name/level], the message, and
    // file:line:function. It ends with two hex fields, a number, and an empty uuid field before
    // the final colon.
    std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: \[kz_am/4\] \| written 4 \| test_log\.cpp:\d+:TestBody \| [0-9A-F]+:[0-9A-F]+:\d+::$)");
    size_t matched = 0, long_lines = 0;
    for (const auto &l : lines_of(text)) {
        if (std::regex_match(l, line))
            matched++;
        if (l.find("xxxx") != std::string::npos) {
            // The message text is cut at 2048 characters, prefix and suffix included.
            size_t start = l.find("[kz_am/3]");
            size_t end = l.rfind(" | ");
            EXPECT_EQ(end - start, 2048u);
            long_lines++;
        }
        if (l.find("with uuid") != std::string::npos) {
            EXPECT_NE(l.find(":0000-0000-0000:"), std::string::npos) << l;
        }
    }
    EXPECT_EQ(matched, 1u) << text;
    EXPECT_EQ(long_lines, 1u);
    EXPECT_EQ(count_containing(text, "[kz_am/3] | two  lines | "), 1u) << text;
}

TEST_F(LogTest, SynchronousWriterAndUuidChange)
{
    std::string path = dir + "/sync.log";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // qaxd_log_log writes straight to the given FILE. It adds the timestamp in front and a suffix
    // ending in "::log".
    qaxd_log_log(f, "[kz_am-M/%d] | monitor says %s | x.cpp:1:f", 5, "hi");
    fclose(f);
    std::string text = KzReadFile(path);
    EXPECT_NE(text.find(": [kz_am-M/5] | monitor says hi | x.cpp:1:f | "), std::string::npos) << text;
    EXPECT_NE(text.find("::log\n"), std::string::npos) << text;

    Start();
    qaxd_log_set_uuid("aaaa-1");
    qaxd_log_set_uuid("bbbb-2");
    EXPECT_STREQ(qaxd_log_get_uuid(), "bbbb-2");
    // A uuid containing '/' is refused and clears the thread's uuid.
    qaxd_log_set_uuid("bad/uuid");
    EXPECT_EQ(qaxd_log_get_uuid(), nullptr);
    qaxd_log_set_uuid("");
    text = Stop();
    // Switching straight from one non-empty uuid to another logs one change line.
    EXPECT_EQ(count_containing(text, "thread uuid change 'aaaa-1' -> 'bbbb-2'"), 1u) << text;
}

// Nothing is lost but what the queue limit drops, and the drop counter says how much.
TEST_F(LogTest, FloodLosesOnlyCountedDrops)
{
#if defined(KZ_ASAN) || defined(KZ_TSAN)
    // Sanitizer builds write one tenth of the lines.
    const int per_thread = 10000;
#else
    const int per_thread = 100000;
#endif
    const int threads = 16;
    // With a limit this large, no rotation moves flood lines out of kz_am.log, so counting that
    // one file covers everything written.
    qaxd_log_file_MB = 100000; // every line stays in the one file
    Start();
    qaxd_log_stats before = qaxd_log_get_stats();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; i++)
                QAXD_LOG_ERR("flood %d %d", t, i);
        });
    for (auto &th : pool)
        th.join();
    std::string text = Stop();
    qaxd_log_file_MB = 10;
    qaxd_log_stats after = qaxd_log_get_stats();
    size_t written = count_containing(text, "] | flood ");
    long drops = after.drops - before.drops;
    // Every line is either written or counted as a drop: 16 × 100000 = 1600000 in total.
    EXPECT_EQ(written + static_cast<size_t>(drops), static_cast<size_t>(threads * per_thread));
    EXPECT_GT(written, 0u);
    EXPECT_EQ(after.create_errors, before.create_errors);
}

TEST_F(LogTest, RotationKeepsFileCountNewestLowest)
{
    qaxd_log_file_MB = 1;
    qaxd_log_file_count = 3;
    Start();
    std::string pad(1100, 'p');
    // Each 1000 lines pass 1 MB; the check on lines 1001, 2001, 3001 rotates.
    for (int i = 0; i < 3500; i++) {
        QAXD_LOG_ERR("rot %05d %s", i, pad.c_str());
        // The 20 ms pause every 500 lines lets the writer drain the queue, so no line is dropped
        // and the line positions in the files stay exact.
        if (i % 500 == 0)
            usleep(20000); // stay well inside the queue limit
    }
    std::string current = Stop();
    qaxd_log_file_MB = 10;
    qaxd_log_file_count = 5;

    // A count of 3 keeps the current file plus -01 and -02. After three rotations, the copy
    // holding the first lines has been deleted, -02 is the older copy and -01 the newer.
    EXPECT_EQ(files_in(dir), (std::set<std::string> {"kz_am.log", "kz_am-01.log", "kz_am-02.log"}));
    std::string c01 = KzReadFile(dir + "/kz_am-01.log");
    std::string c02 = KzReadFile(dir + "/kz_am-02.log");
    // Line 1001 is written, then checked: each copy starts one line past a thousand.
    EXPECT_NE(c02.find("rot 01001 "), std::string::npos);
    EXPECT_EQ(c02.find("rot 01000 "), std::string::npos);
    EXPECT_NE(c01.find("rot 02001 "), std::string::npos);
    EXPECT_NE(c01.find("rot 03000 "), std::string::npos);
    EXPECT_NE(current.find("rot 03499 "), std::string::npos);
    // Rotation logs its own rename and check lines, so they end up in the rotated copies.
    EXPECT_NE(c01.find("mv " + dir + "/kz_am.log -> " + dir + "/kz_am-01.log success"), std::string::npos);
    EXPECT_NE(c02.find("Check log rotate kz_am 1/3"), std::string::npos);
    EXPECT_NE(c01.find("Check log rotate kz_am 2/3"), std::string::npos);
}

TEST_F(LogTest, FileCountOneDisablesRotation)
{
    qaxd_log_file_MB = 1;
    qaxd_log_file_count = 1;
    Start();
    std::string pad(1100, 'p');
    for (int i = 0; i < 1500; i++) {
        QAXD_LOG_ERR("norot %05d %s", i, pad.c_str());
        if (i % 500 == 0)
            usleep(20000);
    }
    std::string text = Stop();
    qaxd_log_file_MB = 10;
    qaxd_log_file_count = 5;
    EXPECT_EQ(files_in(dir), (std::set<std::string> {"kz_am.log"}));
    // A count of 1 logs the disable notice once and keeps a single file however large it grows.
    EXPECT_EQ(count_containing(text, "Disable log rotate because log count = 1"), 1u);
}

TEST_F(LogTest, GuestLogsFollowTheGuestList)
{
    const std::string uuid = "4c6f6e67-0000-1111-2222-abcdefabcdef";
    const std::string guest_path = dir + "/kz_am-guest-" + uuid + ".log";
    // The guest list holds one uuid per line and is read from the working directory.
    KzWriteFile(dir + "/kz_am-guest.ini", uuid + "\nother-guest\n");
    Start();
    std::thread worker([&] {
        qaxd_log_set_uuid(uuid.c_str());
        QAXD_LOG_ERR("for the guest");
        // A uuid containing path characters gets a BUG line in the main log and no file.
        qaxd_log_set_uuid("../../escape");
        QAXD_LOG_ERR("bad uuid");
        // A uuid that is well-formed but unlisted is logged only to the main log.
        qaxd_log_set_uuid("not-listed");
        QAXD_LOG_ERR("unlisted guest");
    });
    worker.join();
    // The lines must be written while the guest is still listed.
    ASSERT_TRUE(wait_for_text(dir + "/kz_am.log", "unlisted guest"));
    unlink((dir + "/kz_am-guest.ini").c_str());
    // The list is re-read once a second: a probe line of the guest that reaches the main
    // log but not the guest log shows the removal has been seen.
    bool dropped = false;
    for (int i = 0; i < 600 && !dropped; i++) {
        std::string probe = "probe " + std::to_string(i) + " ";
        std::thread([&] {
            qaxd_log_set_uuid(uuid.c_str());
            QAXD_LOG_ERR("%s", probe.c_str());
        }).join();
        ASSERT_TRUE(wait_for_text(dir + "/kz_am.log", probe));
        // With a wait of 0, the guest log is checked once, right after the probe reached the main
        // log.
        dropped = !wait_for_text(guest_path, probe, 0);
        if (!dropped)
            usleep(50000);
    }
    ASSERT_TRUE(dropped) << "the removed guest list was never noticed";
    std::thread later([&] {
        qaxd_log_set_uuid(uuid.c_str());
        QAXD_LOG_ERR("after removal");
    });
    later.join();
    std::string main = Stop();

    std::string guest = KzReadFile(guest_path);
    EXPECT_EQ(count_containing(guest, "for the guest"), 1u);
    EXPECT_EQ(count_containing(guest, "after removal"), 0u);
    EXPECT_EQ(count_containing(main, "after removal"), 1u);
    EXPECT_GE(count_containing(main, ">> BUG below message should be fixed: (../../escape)"), 1u) << main;
    // Creating a guest file is logged once, even though the guest wrote several lines.
    EXPECT_EQ(count_containing(main, ">>create log for " + uuid), 1u);
    // Only the listed, well-formed guest got a file.
    EXPECT_EQ(files_in(dir), (std::set<std::string> {"kz_am.log", "kz_am-guest-" + uuid + ".log"}));
}

// A short read of the guest list (here a list beyond the size read) keeps the old list; a
// list that cannot be opened drops it. Both lines give the error number.
TEST_F(LogTest, GuestListKeptOnAShortReadDroppedWhenItCannotBeOpened)
{
    const std::string uuid = "guest-short";
    const std::string list = dir + "/kz_am-guest.ini";
    const std::string main_path = dir + "/kz_am.log";
    const std::string guest_path = dir + "/kz_am-guest-" + uuid + ".log";
    auto as_guest = [&](const std::string &text) {
        std::thread([&] {
            qaxd_log_set_uuid(uuid.c_str());
            QAXD_LOG_ERR("%s", text.c_str());
        }).join();
        return wait_for_text(main_path, text);
    };
    auto touch_later = [&](int seconds) {
        // The list's times are moved ahead of anything seen before. The second call uses 20 s, so
        // its times also differ from the first call's 10 s.
        struct timeval later[2] = {{time(nullptr) + seconds, 0}, {time(nullptr) + seconds, 0}};
        ASSERT_EQ(utimes(list.c_str(), later), 0);
    };
    KzWriteFile(list, uuid + "\n");
    Start();
    ASSERT_TRUE(as_guest("while listed"));
    ASSERT_TRUE(wait_for_text(guest_path, "while listed"));

    std::string big;
    // The list is grown past QAXD_INI_READ_MAX so reading it comes up short. The test expects an
    // EFBIG line, and the guest is still logged.
    while (big.size() <= QAXD_INI_READ_MAX)
        big += "other-guest-0000000000000000000000000000\n";
    KzWriteFile(list, big);
    touch_later(10);
    ASSERT_TRUE(wait_for_text(main_path, ">> LOG: fread(kz_am-guest.ini) error " + std::to_string(EFBIG)));
    ASSERT_TRUE(as_guest("after a short read"));
    EXPECT_TRUE(wait_for_text(guest_path, "after a short read"));

    ASSERT_EQ(unlink(list.c_str()), 0);
    // A directory in place of the list makes it fail to read with EINVAL. The list is dropped, so
    // "after the drop" stays out of the guest log.
    ASSERT_EQ(mkdir(list.c_str(), 0700), 0);
    touch_later(20);
    ASSERT_TRUE(wait_for_text(main_path, ">> LOG: fread(kz_am-guest.ini) error " + std::to_string(EINVAL)));
    ASSERT_TRUE(as_guest("after the drop"));
    Stop();
    rmdir(list.c_str());
    EXPECT_EQ(count_containing(KzReadFile(guest_path), "after the drop"), 0u);
}

TEST_F(LogTest, GuestLogRotatesByItsOwnLines)
{
    const std::string uuid = "guest-rot";
    KzWriteFile(dir + "/kz_am-guest.ini", uuid + "\n");
    qaxd_log_file_MB = 1;
    qaxd_log_file_count = 2;
    Start();
    usleep(300000);
    std::string pad(1100, 'g');
    // Main log lines first, so the two counters differ.
    for (int i = 0; i < 300; i++)
        QAXD_LOG_ERR("main only %d", i);
    std::thread worker([&] {
        qaxd_log_set_uuid(uuid.c_str());
        for (int i = 0; i < 1200; i++) {
            // Only guest lines count toward the guest file's size. 1001 lines of about 1100 bytes
            // pass 1 MB, so -01 ends at guest 01000 and the current file starts at guest 01001.
            QAXD_LOG_ERR("guest %05d %s", i, pad.c_str());
            if (i % 400 == 0)
                usleep(20000);
        }
    });
    worker.join();
    Stop();
    qaxd_log_file_MB = 10;
    qaxd_log_file_count = 5;
    std::string rotated = KzReadFile(dir + "/kz_am-guest-" + uuid + "-01.log");
    EXPECT_NE(rotated.find("guest 01000 "), std::string::npos);
    std::string current = KzReadFile(dir + "/kz_am-guest-" + uuid + ".log");
    EXPECT_NE(current.find("guest 01001 "), std::string::npos);
    // The main log, at about 1500 lines but under 1 MB, was not rotated.
    EXPECT_NE(access((dir + "/kz_am-01.log").c_str(), F_OK), 0);
}
