// The metadata query client against a test inventory module loaded by the module
// manager: real synchronous events, real digests of a real file.
#include "fakeinv_script.h"
#include "kz_test_env.h"
#include "log_capture.h"
#include "metainvUtil.h"
#include "module_env.h"
#include "qaxd_module_mgr.h"
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

// The daemon's FIPS switch lives in the common library.
#include "qaxd_globals.h"

namespace {

// Expected uppercase hex digests of the file's three bytes, one per algorithm, compared with the
// string getters. Their first and last bytes are also checked in binary form.
const char *const kSha1Abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const char *const kSha256Abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
const char *const kMd5Abc = "900150983CD24FB0D6963F7D28E17F72";

// Written once in SetUp; every query in this file asks about this path.
std::string g_file; // holds "abc"

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        KzTestRoot();
        // The working directory becomes the temp dir, so files the tests write land there.
        std::string work = KzTempDir("metainv");
        ASSERT_EQ(0, chdir(work.c_str()));
        g_file = work + "/abc.txt";
        KzWriteFile(g_file, "abc");
        // Loads the test inventory under feature INVENTORY and id 0x419000, using the inventory's
        // file name.
        ASSERT_TRUE(
            StartTestModules({{"INVENTORY", KzToolPath("metainv_fakeinv.so"), "qaxd_metainv.so", 0x419000, ""}}));
    }
    void TearDown() override { StopTestModules(); }
};

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Sets the active features with or without INVENTORY, then asserts the module's started state
// matches. The ASSERT returns only from this helper.
void SetInventoryLoaded(bool loaded)
{
    std::vector<std::string> features;
    if (loaded)
        features.push_back("INVENTORY");
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    ASSERT_EQ(loaded, ModuleMgr::GetInstance()->IsModuleStarted(0x419000));
}

class MetaInvTest : public ::testing::Test {
protected:
    // Each test starts with the module loaded and FIPS off, because some tests unload the module
    // or switch FIPS on.
    void SetUp() override
    {
        SetInventoryLoaded(true);
        qaxd_fips_mode_on = 0;
    }
    void TearDown() override { qaxd_fips_mode_on = 0; }

    // One query for the file with the given flags, answered by script.
    int Query(MetaInvUtil &util, uint32_t flags, FakeInvScript &script, uint32_t option_word = 0)
    {
        // The option starts zeroed. callerData reaches fakeinv as input->callerData, so each query
        // carries its own script, and the script must outlive the call. fileSize 3 and mtime 1234
        // are the caller's keys, checked in the input record.
        MetaUtilQueryOption_t option = MetaUtilQueryOption_t();
        option.queryFlags = flags;
        option.invOperation = 3;
        option.queryOption = option_word;
        option.callerData = &script;
        option.path = g_file.c_str();
        option.fileSize = 3;
        option.modificationTime = 1234;
        // SetQueryOption is expected to return the option word it was given.
        EXPECT_EQ(option_word, util.SetQueryOption(option));
        // userData must be present because fakeinv fails with rc 3 when it is null.
        MetaUtilUserData_t user = {nullptr, nullptr};
        util.SetPrivateUserData(user);
        return util.QueryMeta();
    }
};

std::string Sha1Hex(const std::string &text)
{
    // Each snprintf of size 3 writes two digits plus a NUL. The last NUL lands at hex[40] and ends
    // the 40-digit string.
    unsigned char d[20];
    EVP_Digest(text.data(), text.size(), d, nullptr, EVP_sha1(), nullptr);
    char hex[41];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02X", d[i]);
    return hex;
}

TEST_F(MetaInvTest, ConstructorPreparesRecords)
{
    // A fresh client holds versioned input and output records with fixed sizes, no result bits and
    // no signer buffer.
    MetaInvUtil util;
    EXPECT_EQ(1u, util.GetInput().version);
    EXPECT_EQ(72u, util.GetInput().size);
    EXPECT_EQ(1u, util.GetOutput().version);
    EXPECT_EQ(160u, util.GetOutput().size);
    EXPECT_EQ(0u, util.GetOutput().resultFlags);
    EXPECT_EQ(nullptr, util.GetOutput().signerNames);
}

TEST_F(MetaInvTest, QueryReturnsHexDigestsOfTheFile)
{
    MetaInvUtil util;
    FakeInvScript script;
    // Hash flag 7 maps to 0x2e, the three single-hash mappings together, as AMHashFlagMapping
    // shows. Size and file type are added to it.
    uint32_t flags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(7) | METAINV_RESULT_SIZE | METAINV_RESULT_FILE_TYPE;
    script.type = 7;
    script.subtype = -1;
    ASSERT_EQ(METAINV_UTIL_OK, Query(util, flags, script, 1));

    // The input the inventory saw: key on path, size and mtime; the caller's choices.
    const metadata_input_s &in = util.GetInput();
    // fileOperation is not set by Query, so this value comes from the client itself.
    EXPECT_EQ(7u, in.fileOperation);
    EXPECT_EQ(3u, in.invOperation);
    EXPECT_EQ(flags, in.queryFlags);
    EXPECT_STREQ(g_file.c_str(), in.path);
    EXPECT_EQ(3u, in.fileSize);
    EXPECT_EQ(1234u, in.modificationTime);
    EXPECT_EQ(0u, in.deviceID);

    char text[65];
    // Each buffer length is exactly the hex digits plus the NUL.
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSHA1String(text, 41));
    EXPECT_STREQ(kSha1Abc, text);
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSHA256String(text, 65));
    EXPECT_STREQ(kSha256Abc, text);
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileMD5String(text, 33));
    EXPECT_STREQ(kMd5Abc, text);
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFilePathSHA1String(text, 41));
    // The path digest covers the path string, so it matches Sha1Hex of the path, not a digest of
    // the contents.
    EXPECT_EQ(Sha1Hex(g_file), text);

    unsigned char digest[32];
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSHA1(digest, 20));
    EXPECT_EQ(0xA9, digest[0]);
    EXPECT_EQ(0x9D, digest[19]);
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSHA256(digest, 32));
    EXPECT_EQ(0xBA, digest[0]);
    EXPECT_EQ(0xAD, digest[31]);
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileMD5(digest, 16));
    EXPECT_EQ(0x90, digest[0]);
    EXPECT_EQ(0x72, digest[15]);

    uint64_t size = 0;
    // The size comes from fakeinv's stat of the three-byte file.
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSize(size));
    EXPECT_EQ(3u, size);
    int type = 0, subtype = 0;
    ASSERT_EQ(METAINV_UTIL_OK, util.GetFileType(type, subtype));
    EXPECT_EQ(7, type);
    EXPECT_EQ(-1, subtype);
}

TEST_F(MetaInvTest, GetterBufferCodes)
{
    MetaInvUtil util;
    FakeInvScript script;
    ASSERT_EQ(METAINV_UTIL_OK, Query(util, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7), script));
    // Because it was never queried, it reports not present for every result.
    MetaInvUtil empty; // asked nothing: every flag clear

    struct Binary {
        const char *name;
        int (MetaInvUtil::*get)(unsigned char *, int);
        int len;
    } binaries[] = {
        {"SHA1", &MetaInvUtil::GetFileSHA1, 20},
        {"SHA256", &MetaInvUtil::GetFileSHA256, 32},
        {"PathSHA1", &MetaInvUtil::GetFilePathSHA1, 20},
        {"MD5", &MetaInvUtil::GetFileMD5, 16},
    };
    for (const Binary &b : binaries) {
        SCOPED_TRACE(b.name);
        unsigned char buf[64];
        // A null buffer, or a length one below the digest size, is refused as a bad buffer.
        EXPECT_EQ(METAINV_UTIL_BAD_BUFFER, (util.*b.get)(nullptr, 64));
        EXPECT_EQ(METAINV_UTIL_BAD_BUFFER, (util.*b.get)(buf, b.len - 1));
        EXPECT_EQ(METAINV_UTIL_OK, (util.*b.get)(buf, b.len));
        // On a client without the result, NOT_PRESENT wins over the buffer checks, even for a null
        // buffer of length 0.
        EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, (empty.*b.get)(buf, 64));
        EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, (empty.*b.get)(nullptr, 0));
    }

    struct Text {
        const char *name;
        int (MetaInvUtil::*get)(char *, int);
        int len; // digits + NUL
    } texts[] = {
        {"SHA1", &MetaInvUtil::GetFileSHA1String, 41},
        {"SHA256", &MetaInvUtil::GetFileSHA256String, 65},
        {"PathSHA1", &MetaInvUtil::GetFilePathSHA1String, 41},
        {"MD5", &MetaInvUtil::GetFileMD5String, 33},
    };
    for (const Text &t : texts) {
        SCOPED_TRACE(t.name);
        char buf[80];
        // Filling with 'x' makes any write into a refused buffer show at buf[0].
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(METAINV_UTIL_BAD_BUFFER, (util.*t.get)(nullptr, 80));
        EXPECT_EQ(METAINV_UTIL_BAD_BUFFER, (util.*t.get)(buf, t.len - 1));
        EXPECT_EQ('x', buf[0]); // a refused buffer is left alone
        EXPECT_EQ(METAINV_UTIL_OK, (util.*t.get)(buf, t.len));
        // Success writes exactly len - 1 digits and then the NUL.
        EXPECT_EQ(static_cast<size_t>(t.len - 1), strlen(buf));
        EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, (empty.*t.get)(buf, 80));
    }
}

TEST_F(MetaInvTest, DigestsMissingFromTheAnswerAreNotPresent)
{
    MetaInvUtil util;
    FakeInvScript script;
    // Only SHA256 is hidden. File type and size were never asked for, so they are not present
    // either.
    script.drop_flags = METAINV_RESULT_SHA256;
    ASSERT_EQ(METAINV_UTIL_OK, Query(util, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7), script));
    char text[65];
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileSHA256String(text, 65));
    EXPECT_EQ(METAINV_UTIL_OK, util.GetFileSHA1String(text, 41));
    int type, subtype;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileType(type, subtype));
    uint64_t size;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileSize(size));
}

TEST_F(MetaInvTest, NonZeroAnswerCodeFailsTheQuery)
{
    // The capture is made before the query so the failure line is collected. That line shows rc=0
    // from the send and query_rc=7 from the script.
    LogCapture log;
    MetaInvUtil util;
    FakeInvScript script;
    script.rc = 7;
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, Query(util, METAINV_RESULT_SHA1, script));
    EXPECT_EQ(1, log.Count("MetaInvUtilQueryMeta: send_qaxd_event_sync() failed, rc=0, query_rc=7, KZINV_STATUS_OK=0"));
}

TEST_F(MetaInvTest, NoInventoryModuleLoaded)
{
    // With the inventory unloaded the query still returns OK but carries no results.
    SetInventoryLoaded(false);
    MetaInvUtil util;
    FakeInvScript script;
    EXPECT_EQ(METAINV_UTIL_OK,
              Query(util, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7) | METAINV_RESULT_FILE_TYPE, script));
    int type = 0, subtype = 0;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileType(type, subtype));
    char text[65];
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileSHA1String(text, 41));
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetCacheExistence());

    bool enabled = false;
    // On failure the enabled flag comes back true.
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, util.IsProcessInfoTableEnable(enabled));
    EXPECT_TRUE(enabled);

    std::vector<MetaUtilProcessData_t> procs(2);
    process_info_descriptor_t d = {10, 3, 0};
    // The process vector is emptied even though the query finds nothing.
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetPastTree(d, procs));
    EXPECT_TRUE(procs.empty());

    std::map<int, std::string> users = {{0, ""}};
    MetaUtilQueryCredentialOption_t cred = {&users, nullptr};
    // The credential query succeeds, and the names are left as they were.
    EXPECT_EQ(METAINV_UTIL_OK, util.QueryCredential(cred));
    EXPECT_EQ("", users[0]);
    // Reloads the module for the tests that follow, as SetUp does again.
    SetInventoryLoaded(true);
}

TEST_F(MetaInvTest, FipsModeHidesMd5)
{
    // FIPS is switched on before the query. fakeinv still sets the MD5 bit, but the getters hide
    // it.
    qaxd_fips_mode_on = 1;
    MetaInvUtil util;
    FakeInvScript script;
    ASSERT_EQ(METAINV_UTIL_OK, Query(util, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7), script));
    ASSERT_TRUE(util.GetOutput().resultFlags & METAINV_RESULT_MD5); // the inventory did answer MD5

    unsigned char digest[16];
    memset(digest, 0xee, sizeof(digest));
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileMD5(digest, 16));
    // The refused binary buffer is zeroed, and the refused text buffer below becomes an empty
    // string.
    for (unsigned char b : digest)
        EXPECT_EQ(0, b);
    char text[33];
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileMD5String(text, 33));
    EXPECT_STREQ("", text);
    // The FIPS digests are untouched.
    char sha1[41];
    EXPECT_EQ(METAINV_UTIL_OK, util.GetFileSHA1String(sha1, 41));
    EXPECT_STREQ(kSha1Abc, sha1);
}

TEST_F(MetaInvTest, SignerListAndCacheFlag)
{
    {
        MetaInvUtil util;
        FakeInvScript script;
        script.signers[0] = "Kelzane Root CA";
        script.signers[1] = "Kelzane Code Signing";
        script.signer_count = 2;
        script.cache = 1;
        ASSERT_EQ(METAINV_UTIL_OK, Query(util, METAINV_RESULT_SIGNERS, script));
        // Signer names are appended after what the list already holds, and cache 1 reads as cache
        // exists.
        std::list<std::string> signers = {"kept"};
        ASSERT_EQ(METAINV_UTIL_OK, util.GetFileSignerList(signers));
        EXPECT_EQ((std::list<std::string> {"kept", "Kelzane Root CA", "Kelzane Code Signing"}), signers);
        EXPECT_EQ(METAINV_UTIL_CACHE_EXISTS, util.GetCacheExistence());
    }
    {
        MetaInvUtil util;
        FakeInvScript script;
        // Signers are asked for with a count of 0, giving OK and an empty list; cache 0 reads as
        // not present.
        ASSERT_EQ(METAINV_UTIL_OK, Query(util, METAINV_RESULT_SIGNERS, script));
        std::list<std::string> signers;
        EXPECT_EQ(METAINV_UTIL_OK, util.GetFileSignerList(signers));
        EXPECT_TRUE(signers.empty());
        EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetCacheExistence());
    }
    {
        MetaInvUtil util;
        FakeInvScript script;
        // The signer bit was not asked for here, so the signer list is not present.
        ASSERT_EQ(METAINV_UTIL_OK, Query(util, METAINV_RESULT_SHA1, script));
        std::list<std::string> signers;
        EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetFileSignerList(signers));
    }
}

TEST_F(MetaInvTest, CredentialsAreFilledIntoTheCallersMaps)
{
    MetaInvUtil util;
    std::map<int, std::string> users = {{0, ""}, {1000, ""}};
    std::map<int, std::string> groups = {{50, ""}};
    MetaUtilQueryCredentialOption_t cred = {&users, &groups};
    // Names follow fakeinv's rule: user N becomes userN and group N becomes groupN.
    ASSERT_EQ(METAINV_UTIL_OK, util.QueryCredential(cred));
    EXPECT_EQ("user0", users[0]);
    EXPECT_EQ("user1000", users[1000]);
    EXPECT_EQ("group50", groups[50]);
    // Either map may be absent.
    MetaUtilQueryCredentialOption_t only_groups = {nullptr, &groups};
    EXPECT_EQ(METAINV_UTIL_OK, util.QueryCredential(only_groups));
}

TEST_F(MetaInvTest, ProcessQueries)
{
    MetaInvUtil util;
    // Sized to 5 to show the vector is emptied. Descriptor pid 100 with value1 3 yields three
    // records, pids 100 to 102.
    std::vector<MetaUtilProcessData_t> procs(5); // emptied before the query
    process_info_descriptor_t tree = {100, 3, 0};
    ASSERT_EQ(METAINV_UTIL_OK, util.GetPastTree(tree, procs));
    ASSERT_EQ(3u, procs.size());
    EXPECT_EQ(100u, procs[0].pid);
    EXPECT_EQ(102u, procs[2].pid);
    EXPECT_EQ(static_cast<uint32_t>(METAINV_PROC_QUERY_PAST_TREE), procs[0].ppid); // the query the inventory saw

    MetaUtilProcessData_t one;
    // The record returned is the first one fakeinv built, proc0 with pid 200, and extra[4] echoes
    // 99 as the descriptor's value2.
    ASSERT_EQ(METAINV_UTIL_OK, util.GetProcess(200, 2, 99, one));
    EXPECT_EQ(200u, one.pid);
    EXPECT_EQ(static_cast<uint32_t>(METAINV_PROC_QUERY_PROCESS_BY_ID), one.ppid);
    EXPECT_EQ("proc0", one.name);
    EXPECT_EQ("/bin/proc0 --flag", one.commandLine);
    EXPECT_EQ(99u, one.extra[4]);

    // The pid wrappers ask for the pid alone: this inventory then has nothing.
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetActiveProcessMeta(300, one));
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetActiveProcessParentTree(300, procs));
    // A failing answer.
    process_info_descriptor_t bad = {-1, 1, 0};
    // pid -1 makes fakeinv answer rc 5, which the client reports as a failed query.
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, util.GetParentMeta(bad, one));

    bool enabled = true;
    // fakeinv answers the int 0, which reads as disabled.
    EXPECT_EQ(METAINV_UTIL_OK, util.IsProcessInfoTableEnable(enabled));
    EXPECT_FALSE(enabled);
}

TEST(MetaInvFlags, AMHashFlagMapping)
{
    struct {
        uint32_t in, out;
    } cases[] = {{0, 0}, {1, 0x08}, {2, 0x22}, {4, 0x04}, {7, 0x2e}, {8, 0}, {0xff, 0x2e}};
    for (auto c : cases)
        EXPECT_EQ(c.out, MetaInvUtil::AMHashFlagToMetaInvHashFlag(c.in)) << c.in;
}

} // namespace
