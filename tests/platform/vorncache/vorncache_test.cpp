#include "kz_test_env.h"
#include "vorncache.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Mutable so tests can move time forward between queries; fake_clock reads it on each call.
time_t g_now = 1000000;
time_t fake_clock() { return g_now; }

class VornCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = KzTempDir("vorncache") + "/";
        journal = dir + "journal.jsonl";
        setenv("VORNCACHE_STANDIN_JOURNAL", journal.c_str(), 1);
        vorncache_set_clock(fake_clock);
        memset(file, 0xab, sizeof(file));
        memset(path, 0x12, sizeof(path));
    }
    void TearDown() override
    {
        vorncache_set_clock(nullptr);
        unsetenv("VORNCACHE_STANDIN_JOURNAL");
        unsetenv("VORNCACHE_STANDIN_SCRIPT");
    }
    uint32_t Query(uint64_t ttl = 100)
    {
        memset(name, 0, sizeof(name));
        len = sizeof(name);
        return query_copy_file(dir.c_str(), file, path, 3, "Eicar_test_file", ttl, &len, name);
    }
    std::string dir, journal;
    unsigned char file[20], path[20];
    char name[64];
    uint64_t len = 0;
};

TEST_F(VornCacheTest, MissThenHitWithinTtlThenExpiredWithTheSameName)
{
    ASSERT_EQ(VORN_CACHE_MISS, Query());
    std::string first = name;
    EXPECT_EQ(first.size(), len);
    EXPECT_GT(first.size(), 0u);
    EXPECT_LE(first.size(), 63u);
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef-"));

    // Expiry is tested at its edge: 99 s after the copy, within a ttl of 100, is still a hit, and
    // a hit writes no name.
    g_now += 99;
    EXPECT_EQ(VORN_CACHE_HIT, Query());
    EXPECT_EQ('\0', name[0]);

    g_now += 1; // 100 s after the copy: expired, reported again, and the time renewed
    ASSERT_EQ(VORN_CACHE_TTL_EXPIRED, Query());
    EXPECT_EQ(first, name);
    EXPECT_EQ(VORN_CACHE_HIT, Query());

    path[0] ^= 1; // another path of the same content is another object
    ASSERT_EQ(VORN_CACHE_MISS, Query());
    EXPECT_NE(first, name);

    // The index file in the cache folder must exist and be readable and writable by its owner
    // only.
    struct stat st;
    ASSERT_EQ(0, stat((dir + ".vorncache.idx").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string lines = KzReadFile(journal);
    EXPECT_NE(std::string::npos, lines.find("\"rc\":\"0x20000002\""));
    EXPECT_NE(std::string::npos, lines.find("\"name\":\"Eicar_test_file\",\"ttl\":100"));
}

TEST_F(VornCacheTest, ScriptedAnswersLeaveTheIndexAlone)
{
    std::string script = dir + "script";
    setenv("VORNCACHE_STANDIN_SCRIPT", script.c_str(), 1);
    // A scripted code is answered in place of the real lookup, with a name still filled in.
    KzWriteFile(script, "rc 0x20000003\n");
    ASSERT_EQ(VORN_CACHE_TTL_EXPIRED, Query());
    EXPECT_GT(strlen(name), 0u);
    // A code outside the named results is passed back to the caller unchanged.
    KzWriteFile(script, "rc 0xE0000009\n");
    EXPECT_EQ(0xE0000009u, Query());
    KzWriteFile(script, "clock_offset 0\n");
    EXPECT_EQ(VORN_CACHE_MISS, Query()); // nothing was recorded meanwhile
}

TEST_F(VornCacheTest, BadArgumentsAndAnUnusableFolderAreErrors)
{
    char small[8];
    uint64_t n = sizeof(small);
    EXPECT_EQ(VORN_CACHE_ERR_PARAM, query_copy_file(dir.c_str(), file, path, 0, "x", 1, &n, small));
    EXPECT_EQ(VORN_CACHE_ERR_PARAM, query_copy_file(nullptr, file, path, 0, "x", 1, &len, name));
    len = sizeof(name);
    EXPECT_EQ(VORN_CACHE_ERR_PARAM, query_copy_file(dir.c_str(), nullptr, path, 0, "x", 1, &len, name));
    // A folder that does not exist gives an I/O error rather than a parameter error.
    dir += "missing/";
    EXPECT_EQ(VORN_CACHE_ERR_IO, Query());
}

} // namespace
