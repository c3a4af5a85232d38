// The inventory module's helpers, its own I/O plug-in and the credential cache, called
// directly.
#include "events_util.h"
#include "kz_test_env.h"
#include "metainv_credential_cache.h"
#include "metainv_helpers.h"
#include "metainv_ioplugin.h"
#include "metainv_test_util.h"
#include "qaxd_globals.h"
#include "zeapi.h"
#include <chrono>
#include <fstream>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// All three content digest bits. A full success sets exactly these in resultFlags, and FIPS mode
// drops the MD5 one.
const uint32_t kContent = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5;

class HelpersTest : public ::testing::Test {
protected:
    // Log capture is cleared per test so every Count below sees only that test's lines, and each
    // test gets its own temporary directory.
    void SetUp() override
    {
        LogCapture::Install();
        LogCapture::Clear();
        dir = KzTempDir("helpers");
    }
    // Both globals are reset here as well, because an assertion that fails between setting and
    // clearing one ends the test early and would carry the value into later tests.
    void TearDown() override
    {
        qaxd_fips_mode_on = 0;
        qaxd_running_on_kzva = 0;
    }
    std::string dir;
};

// Files that Debian packages ship, with the MD5 their package lists.
std::vector<std::pair<std::string, std::string>> PackagedFiles(size_t want)
{
    // Every seventh list is read, to spread the sample across packages. From each list only the
    // first entry that lstat shows as a readable, non-empty regular file is taken, so symlinks are
    // skipped. With no dpkg lists the result is empty and the caller's size check fails.
    std::vector<std::pair<std::string, std::string>> files;
    glob_t g;
    if (glob("/var/lib/dpkg/info/*.md5sums", 0, nullptr, &g) != 0)
        return files;
    for (size_t i = 0; i < g.gl_pathc && files.size() < want; i += 7) {
        std::ifstream list(g.gl_pathv[i]);
        std::string md5, rel;
        while (list >> md5 >> rel && files.size() < want) {
            std::string path = "/" + rel;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                access(path.c_str(), R_OK) == 0) {
                // Uppercased because Hex writes uppercase digits, so the package MD5 compares
                // directly.
                for (char &c : md5)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                files.emplace_back(path, md5);
                break; // one per package
            }
        }
    }
    globfree(&g);
    return files;
}

TEST_F(HelpersTest, DigestsMatchTheSystemTools)
{
    auto files = PackagedFiles(6);
    // Up to six files are asked for but three suffice, since the sample depends on which packages
    // are installed.
    ASSERT_GE(files.size(), 3u);
    for (const auto &file : files) {
        SCOPED_TRACE(file.first);
        QueryRecords q(file.first, kContent);
        ASSERT_EQ(0, HashHelper(&q.in, &q.out, &q.user));
        EXPECT_EQ(kContent, q.out.resultFlags);
        EXPECT_EQ(file.second, Hex(q.out.md5, 16));
        EXPECT_EQ(ToolDigest("md5sum", file.first), Hex(q.out.md5, 16));
        EXPECT_EQ(ToolDigest("sha1sum", file.first), Hex(q.out.sha1, 20));
        EXPECT_EQ(ToolDigest("sha256sum", file.first), Hex(q.out.sha256, 32));
    }
    // At least one SHA-256 log line per hashed file is expected.
    EXPECT_GE(LogCapture::Count("SHA256: "), 3);
}

TEST_F(HelpersTest, EmptyFileFipsAndPathDigest)
{
    std::string empty = dir + "/empty";
    KzWriteFile(empty, "");
    QueryRecords q(empty, kContent);
    ASSERT_EQ(0, HashHelper(&q.in, &q.out, &q.user));
    EXPECT_EQ(kContent, q.out.resultFlags);
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", Hex(q.out.md5, 16));
    EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Hex(q.out.sha1, 20));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", Hex(q.out.sha256, 32));

    // FIPS mode: no MD5.
    qaxd_fips_mode_on = 1;
    // A fresh record is used because q.out already holds the bits from the first call, which would
    // leave nothing to compute.
    QueryRecords fips(empty, kContent);
    ASSERT_EQ(0, HashHelper(&fips.in, &fips.out, &fips.user));
    EXPECT_EQ(METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256, fips.out.resultFlags);
    qaxd_fips_mode_on = 0;

    // The path's SHA-1 alone still reads the content.
    std::string file = dir + "/abc";
    KzWriteFile(file, "abc");
    // Only the path digest is asked for, yet resultFlags comes back with all three content bits
    // too, and sha1 holds the content's digest.
    QueryRecords p(file, METAINV_RESULT_PATH_SHA1);
    ASSERT_EQ(0, HashHelper(&p.in, &p.out, &p.user));
    EXPECT_EQ(kContent | METAINV_RESULT_PATH_SHA1, p.out.resultFlags);
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Hex(p.out.sha1, 20));
    std::string pathFile = dir + "/pathtext";
    // The path digest is checked by writing the path text itself to a file and hashing that file
    // with sha1sum.
    KzWriteFile(pathFile, file);
    EXPECT_EQ(ToolDigest("sha1sum", pathFile), Hex(p.out.pathSha1, 20));
    // The log line carries the path and its length, which here is the byte count of dir plus
    // "/abc".
    EXPECT_EQ(1,
              LogCapture::Count("[HASH] Calculate file path SHA1: " + file + " (" + std::to_string(file.size()) + ")"));
}

TEST_F(HelpersTest, NothingNeededStartFailures)
{
    // Every wanted bit present: nothing is opened.
    QueryRecords done("/nonexistent/file", METAINV_RESULT_SHA1);
    // Pre-setting the only wanted bit leaves nothing to compute, so the call returns 0 before any
    // open.
    done.out.resultFlags = METAINV_RESULT_SHA1;
    EXPECT_EQ(0, HashHelper(&done.in, &done.out, &done.user));
    EXPECT_EQ(0, LogCapture::Count("open("));

    QueryRecords q("/nonexistent/file", kContent);
    // A missing user record and an unopenable file both return 3, and the two calls log one open
    // failure and one invalid-plugin line between them.
    EXPECT_EQ(3, HashHelper(&q.in, &q.out, nullptr));
    EXPECT_EQ(3, HashHelper(&q.in, &q.out, &q.user));
    EXPECT_EQ(1, LogCapture::Count("open(/nonexistent/file) failed"));
    EXPECT_EQ(1, LogCapture::Count("Invalid IOPlugin for Hash calculation"));

    // With this flag set, even an existing file gives 3 and a second invalid-plugin line, and no
    // result bit is set.
    qaxd_running_on_kzva = 1;
    std::string file = dir + "/f";
    KzWriteFile(file, "x");
    QueryRecords kzva(file, kContent);
    EXPECT_EQ(3, HashHelper(&kzva.in, &kzva.out, &kzva.user));
    EXPECT_EQ(2, LogCapture::Count("Invalid IOPlugin for Hash calculation"));
    EXPECT_EQ(0u, kzva.out.resultFlags);
}

TEST_F(HelpersTest, CallersPluginEndsAtZeroAndReadErrorRestoresFlags)
{
    std::string content(10000, 'q');
    MemoryPlugin memory(content);
    // The plug-in starts mid-content, yet the digest still matches all 10000 bytes and the
    // position is left at 0.
    memory.pos = 5000;
    QueryRecords q("/memory", kContent);
    q.user.ioPlugIn = &memory.plugin;
    ASSERT_EQ(0, HashHelper(&q.in, &q.out, &q.user));
    EXPECT_EQ(0u, memory.pos);
    std::string file = dir + "/q";
    KzWriteFile(file, content);
    EXPECT_EQ(ToolDigest("sha256sum", file), Hex(q.out.sha256, 32));

    MemoryPlugin failing(content);
    failing.failAt = 2;
    QueryRecords f("/memory", kContent);
    // SIZE is set before the call so the check below shows the failure puts the flags back as they
    // were, with no digest bit added.
    f.out.resultFlags = METAINV_RESULT_SIZE;
    f.user.ioPlugIn = &failing.plugin;
    // A read error gives 1 and one log line quoting rc=-1 and the path, and the position still
    // ends at 0.
    EXPECT_EQ(1, HashHelper(&f.in, &f.out, &f.user));
    EXPECT_EQ(METAINV_RESULT_SIZE, f.out.resultFlags);
    EXPECT_EQ(0u, failing.pos);
    EXPECT_EQ(1, LogCapture::Count("[HashValues] Read file content failed: rc=-1, file=/memory"));
}

TEST_F(HelpersTest, OwnPluginRefusesWhatIsNotARegularFile)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string file = dir + "/plain";
    KzWriteFile(file, "plain");
    std::string link = dir + "/link";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    // A FIFO, a character device, a symlink to a regular file and a directory are each refused
    // with exactly one open-failure line naming that path.
    for (const std::string &path : {fifo, std::string("/dev/zero"), link, dir}) {
        EXPECT_EQ(nullptr, CreateMetaInvIOPlugin(path.c_str())) << path;
        EXPECT_EQ(1, LogCapture::Count("open(" + path + ") failed")) << path;
    }
    EXPECT_EQ(nullptr, CreateMetaInvIOPlugin(nullptr));
    ZEIOPlugIn *plugin = CreateMetaInvIOPlugin(file.c_str());
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(72u, plugin->size);
    EXPECT_EQ(nullptr, plugin->cf_SetSize);
    EXPECT_EQ(nullptr, plugin->cf_Replace);
    EXPECT_EQ(nullptr, plugin->cf_GetAttr);
    // The plug-in reads the 5-byte file: seeking to 2 and then asking for 8 bytes returns the 3
    // left, "ain", while a seek to -10 fails with -1 and logs.
    int size = 0, pos = 0;
    EXPECT_EQ(0, plugin->cf_GetSize(plugin->context, &size));
    EXPECT_EQ(5, size);
    EXPECT_EQ(0, plugin->cf_Seek(plugin->context, 2, &pos, SEEK_SET));
    char buffer[8];
    unsigned int n = 0;
    EXPECT_EQ(0, plugin->cf_Read(plugin->context, buffer, sizeof(buffer), &n));
    EXPECT_EQ("ain", std::string(buffer, n));
    EXPECT_EQ(-1, plugin->cf_Seek(plugin->context, -10, &pos, SEEK_SET));
    EXPECT_EQ(1, LogCapture::Count("lseek() = -1"));
    EXPECT_EQ(-1, plugin->cf_Write(plugin->context, buffer, 1, &n)); // opened read-only
    FreeMetaInvIOPlugin(plugin);
    // Freeing null is accepted.
    FreeMetaInvIOPlugin(nullptr);
}

TEST_F(HelpersTest, FileTypeThroughTheEngine)
{
    std::string file = dir + "/page.html";
    KzWriteFile(file, "<html><body>hello</body></html>\n");
    QueryRecords q(file, METAINV_RESULT_FILE_TYPE);
    // Without a user record or without an engine handle the result is 3, and the two calls log one
    // line between them.
    EXPECT_EQ(3, FileTypeHelper(&q.in, &q.out, nullptr));
    EXPECT_EQ(3, FileTypeHelper(&q.in, &q.out, &q.user));
    EXPECT_EQ(1, LogCapture::Count("Invalid zec for file type calculation"));

    // The engine refuses a handle it never made: -2/-2, result 1, no bit.
    ZEHANDLE none = nullptr;
    q.user.engineHandle = &none;
    EXPECT_EQ(1, FileTypeHelper(&q.in, &q.out, &q.user));
    EXPECT_EQ(-2, q.out.fileType);
    EXPECT_EQ(-2, q.out.fileSubType);
    EXPECT_EQ(0u, q.out.resultFlags);
    EXPECT_EQ(1, LogCapture::Count("ZEResourceDataType() failed: "));

    ZEHANDLE engine = nullptr;
    // Skipped when ZEInit yields no engine, since the remaining checks need a working handle.
    if (ZEInit(0, "QAX", nullptr, &engine) != 0 || !engine)
        GTEST_SKIP() << "the scan engine stand-in makes no instance";
    QueryRecords ok(file, METAINV_RESULT_FILE_TYPE);
    ok.user.engineHandle = &engine;
    EXPECT_EQ(0, FileTypeHelper(&ok.in, &ok.out, &ok.user));
    EXPECT_EQ(METAINV_RESULT_FILE_TYPE, ok.out.resultFlags);
    EXPECT_EQ(ZE_DT_HTML, ok.out.fileType);
    EXPECT_EQ(1, LogCapture::Count("File type dt_type(28/1) for file=" + file));
    // Already known: nothing asked.
    EXPECT_EQ(0, FileTypeHelper(&ok.in, &ok.out, &ok.user));
    ZEQuit(engine);
}

// ---- credential cache ----

TEST_F(HelpersTest, CredentialsResolveInTheBackground)
{
    CredentialCache cache;
    ASSERT_TRUE(cache.Init());
    std::map<int, std::string> users = {{0, "x"}};
    std::map<int, std::string> groups = {{0, "x"}};
    MetaUtilQueryCredentialOption_t option = {&users, &groups};
    // The first answer is empty and the names appear only on later queries, once resolved in the
    // background; Eventually keeps querying until both read root.
    ASSERT_TRUE(cache.QueryCredential(&option));
    EXPECT_EQ("", users[0]);
    EXPECT_EQ("", groups[0]);
    EXPECT_TRUE(Eventually([&] {
        cache.QueryCredential(&option);
        return users[0] == "root" && groups[0] == "root";
    }));
    // A null option fails and logs once.
    EXPECT_FALSE(cache.QueryCredential(nullptr));
    EXPECT_EQ(1, LogCapture::Count("[METACRED] Invalid parameter"));

    // An unknown ID stays empty and is asked for on every pass; a NULL user map is fine.
    std::map<int, std::string> unknown = {{1999999999, ""}, {0, ""}};
    MetaUtilQueryCredentialOption_t groupsOnly = {nullptr, &unknown};
    uint64_t before = cache.LookupCount();
    ASSERT_TRUE(cache.QueryCredential(&groupsOnly));
    // ID 0 is answered at once from the names resolved above, while the unknown ID is queued,
    // which raises the lookup count.
    EXPECT_EQ("root", unknown[0]);
    EXPECT_TRUE(Eventually([&] { return cache.LookupCount() > before; }));
    ASSERT_TRUE(cache.QueryCredential(&groupsOnly));
    EXPECT_EQ("", unknown[1999999999]);

    cache.Dump();
    EXPECT_EQ(1, LogCapture::Count("[METACRED] UID=0, Username=root"));
    // The dump lists resolved names only, so the unresolved group ID never appears.
    EXPECT_EQ(0, LogCapture::Count("GID=1999999999"));
    cache.Deinit();
    EXPECT_EQ(1, LogCapture::Count("[METACRED] Exit async query credential thread"));
    // After Deinit a query overwrites a preset value with an empty name.
    users[0] = "x";
    cache.QueryCredential(&option);
    EXPECT_EQ("", users[0]); // emptied
}

TEST_F(HelpersTest, ManyQueriesOneLookupAndRefreshOfOldNames)
{
    CredentialCache cache;
    ASSERT_TRUE(cache.Init());
    std::map<int, std::string> groups = {{0, ""}};
    MetaUtilQueryCredentialOption_t option = {nullptr, &groups};
    uint64_t before = cache.LookupCount();
    // Fifty requests for the same ID are queued before any result is read.
    for (int i = 0; i < 50; i++)
        cache.QueryCredentialByType(1, 0);
    EXPECT_TRUE(Eventually([&] {
        cache.QueryCredential(&option);
        return groups[0] == "root";
    }));
    // A pass looks an ID up once however often it was queued; a pass that began while
    // the queries were still queueing leaves the rest to one more.
    EXPECT_GE(cache.LookupCount() - before, 1u);
    EXPECT_LE(cache.LookupCount() - before, 2u);

    cache.Deinit();
}

TEST_F(HelpersTest, OldNameIsAnsweredAndRefreshed)
{
    // Every stored name is already old (set before the resolver runs).
    int64_t lifetime = CredentialCache::CacheExpireTimePeriodInSecond;
    // A negative lifetime makes every stored name expired already; the inner block destroys the
    // cache before the old lifetime is put back.
    CredentialCache::CacheExpireTimePeriodInSecond = -1;
    {
        CredentialCache cache;
        ASSERT_TRUE(cache.Init());
        // An expired name is still returned, and asking again queues a refresh, seen as a further
        // lookup.
        EXPECT_EQ("", cache.QueryCredentialByType(1, 0));
        ASSERT_TRUE(Eventually([&] { return cache.LookupCount() >= 1; }));
        uint64_t before = cache.LookupCount();
        ASSERT_TRUE(Eventually([&] { return cache.QueryCredentialByType(1, 0) == "root"; }));
        EXPECT_TRUE(Eventually([&] { return cache.LookupCount() > before; })); // refreshed
        cache.Deinit();
    }
    CredentialCache::CacheExpireTimePeriodInSecond = lifetime;
}

TEST_F(HelpersTest, WithoutResolverNothingIsQueued)
{
    CredentialCache cache; // never started
    // Without Init no resolver runs: queries return empty and nothing is looked up.
    EXPECT_EQ("", cache.QueryCredentialByType(0, 0));
    cache.QueryPendingNamesByType(0);
    EXPECT_EQ(0u, cache.LookupCount());
}

} // namespace
