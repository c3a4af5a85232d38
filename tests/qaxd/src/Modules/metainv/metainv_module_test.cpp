// The inventory module in this process's module manager beside the real dispatcher,
// asked through the metadata query client as scan control asks it.
#include "kz_test_env.h"
#include "kzinveng.h"
#include "log_capture.h"
#include "metainvUtil.h"
#include "metainv_test_util.h"
#include "module_env.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event.h"
#include "qaxd_globals.h"
#include "qaxd_prefix.h"
#include "qaxd_vm_config.h"
#include "zeapi.h"
#include <chrono>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

extern "C" {
// Set to 1 before the modules start. In the hash-limit test, the value 2 lets a declared 300 MB
// file be hashed with no size option, and 1 brings back the 128 MB limit.
extern uint32_t qaxd_running_platform;
}

namespace {

// Counts are cumulative over every test in the process. An expectation of exactly 1 therefore also
// says that no earlier test logged the same line.
LogCapture *g_log = nullptr;
// The per-run temporary directory, which is also the working directory. Every test writes its
// files here.
std::string g_work;

// Starts the dispatcher and the inventory module once for all tests. The last test stops them
// itself, before this TearDown runs.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        KzTestRoot();
        g_work = KzTempDir("metainv_module");
        // A failed ASSERT only returns from SetUp, so the modules are never started and every test
        // then fails on its own expectations.
        ASSERT_EQ(0, chdir(g_work.c_str()));
        g_log = new LogCapture(); // lives for the process: the module logs until the end
        qaxd_running_platform = 1;
        // Parsing stops at the bare key "debug". The argument test therefore sees the default
        // capacity 20000 logged, never the 5 written after it.
        ASSERT_TRUE(
            StartTestModules({{"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
                              {"CORE", KzAgentPath("lib/qaxd_metainv.so"), "qaxd_metainv.so", 0x419000,
                               "procinfo_table_enable=0,debug,procinfo_table_capacity=5"}}));
    }
    void TearDown() override { StopTestModules(); }
};

// Registered during static initialisation, so the modules are up before the first test runs.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// All three digests. In the hash-limit test, a nonzero resultFlags means at least one of them was
// produced.
const uint32_t kHashes = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5;

// One query as scan control makes it: path, size and time of the file (or declared ones).
struct Query {
    MetaInvUtil util;
    MetaUtilUserData_t user = MetaUtilUserData_t();
    int rc = -1;
    Query(const std::string &path, uint32_t flags, uint64_t size = 0, uint32_t option = 0, ZEIOPlugIn *io = nullptr,
          void *engine = nullptr)
    {
        // Zeroed first because the stat result is not checked. A missing file gives size 0 and
        // time 0 instead of garbage.
        struct stat st = {};
        stat(path.c_str(), &st);
        MetaUtilQueryOption_t o = MetaUtilQueryOption_t();
        o.queryFlags = flags;
        o.invOperation = METAINV_OP_STORE_IN_CACHE;
        o.queryOption = option;
        // Borrows the caller's string. It stays valid because QueryMeta runs inside this
        // constructor.
        o.path = path.c_str();
        // A nonzero declared size replaces the real one while the time stays real. For example,
        // the 5-byte file "small" declared as 300 MB is queried with fileSize 314572800.
        o.fileSize = size ? size : static_cast<uint64_t>(st.st_size);
        o.modificationTime = static_cast<uint64_t>(st.st_mtime);
        util.SetQueryOption(o);
        user.ioPlugIn = io;
        user.engineHandle = engine;
        util.SetPrivateUserData(user);
        // Runs the query at construction. Accessors on util then read the stored output.
        rc = util.QueryMeta();
    }
    // 40 hex digits plus the terminator. Any non-OK code gives an empty string, so a failed digest
    // never equals a tool's output.
    std::string Sha1()
    {
        char text[41] = {0};
        return util.GetFileSHA1String(text, sizeof(text)) == METAINV_UTIL_OK ? text : "";
    }
};

// Asks the dispatcher for metrics synchronously. The prefilled processTableVersion and
// numOfProcessQuery show which fields the inventory module leaves untouched.
EventDispatchMetaInvMetrics Metrics(const char *keepVersion = nullptr)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(r->data);
    if (keepVersion)
        strcpy(m->metaInv.processTableVersion, keepVersion);
    // A marker. The metrics test expects it back unchanged.
    m->metaInv.numOfProcessQuery = 77;
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_MODULE_CORE;
    ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    send_qaxd_event_sync(ev);
    // Copied out before the release, because m points into the result that the event owns through
    // its destructor.
    EventDispatchMetaInvMetrics copy = m->metaInv;
    qaxd_event_release(ev);
    return copy;
}

// A VM configuration through the dispatcher: hour entries and the hash limits of its AM
// configurations.
void SendVmConfig(const std::vector<std::pair<int, int>> &hours, const std::vector<uint32_t> &limitsMb,
                  bool nullEntry = false)
{
    // One AM configuration per limit. The hour table maps an index to a configuration number.
    qaxd_vm_config *config = qaxd_event_new_vm_config("vm-1", static_cast<int>(limitsMb.size()));
    for (size_t i = 0; i < limitsMb.size(); i++) {
        // Leaves slot 0 null, so an hour entry pointing at it refers to a missing configuration.
        if (nullEntry && i == 0)
            continue;
        config->am_configs[i] = qaxd_event_new_am_config();
        config->am_configs[i]->maxHashFileSizeMB = limitsMb[i];
    }
    for (auto hour : hours)
        config->rts_idx[hour.first] = static_cast<int8_t>(hour.second);
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = QAXD_EVENT_DISPATCHER;
    ev->from = QAXD_MODULE_CORE;
    ev->type = QAXD_EVENT_DISPATCHER_VM_CONFIG;
    ev->payload = config;
    ev->payload_size = sizeof(*config);
    // The event frees the configuration, so the caller must not free it.
    ev->payload_destructor = qaxd_event_free_vm_config;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
}

TEST(MetaInvModule, ArgumentsParsedUntilABareKey)
{
    // Each line is expected exactly once, which holds because the module starts once for the whole
    // process.
    EXPECT_EQ(1, g_log->Count("procinfo_table_enable=0"));
    EXPECT_EQ(1, g_log->Count("procinfo_table_capacity=20000"));
    EXPECT_EQ(1, g_log->Count("procfs_path=/proc"));
    EXPECT_EQ(1, g_log->Count("[METAINV] Engine initialized successfully"));
    EXPECT_GE(g_log->Count("[KZINVENG] KZ Inventory Engine init successfully"), 1);
}

TEST(MetaInvModule, DigestsThenCacheHitWithoutReading)
{
    std::string file = g_work + "/doc.txt";
    KzWriteFile(file, "first content\n");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    Query first(file, kHashes);
    ASSERT_EQ(METAINV_UTIL_OK, first.rc);
    EXPECT_EQ(ToolDigest("sha1sum", file), first.Sha1());
    char md5[33];
    EXPECT_EQ(METAINV_UTIL_OK, first.util.GetFileMD5String(md5, sizeof(md5)));
    EXPECT_EQ(ToolDigest("md5sum", file), md5);
    char sha256[65];
    EXPECT_EQ(METAINV_UTIL_OK, first.util.GetFileSHA256String(sha256, sizeof(sha256)));
    EXPECT_EQ(ToolDigest("sha256sum", file), sha256);

    // Same size and time, other bytes: the answer comes from the cache, the file is not read.
    std::string expected = first.Sha1();
    // Both texts are 14 bytes long, and the old times are restored below. Path, size and
    // modification time therefore all match the cached entry.
    KzWriteFile(file, "other content\n");
    struct utimbuf times = {st.st_atime, st.st_mtime};
    ASSERT_EQ(0, utime(file.c_str(), &times));
    // The number of helper calls must not move. An unchanged count shows the second answer came
    // without running a helper, that is, without reading the file.
    int64_t helperCalls = Metrics().numOfHelpFuncCalled;
    Query second(file, kHashes);
    ASSERT_EQ(METAINV_UTIL_OK, second.rc);
    EXPECT_EQ(expected, second.Sha1());
    EXPECT_EQ(METAINV_UTIL_CACHE_EXISTS, second.util.GetCacheExistence());
    EXPECT_EQ(helperCalls, Metrics().numOfHelpFuncCalled);

    // The path's SHA-1.
    Query path(file, METAINV_RESULT_PATH_SHA1);
    char text[41];
    ASSERT_EQ(METAINV_UTIL_OK, path.util.GetFilePathSHA1String(text, sizeof(text)));
    std::string textFile = g_work + "/pathtext";
    // The path SHA-1 is compared with the digest of a file holding exactly the path's bytes.
    KzWriteFile(textFile, file);
    EXPECT_EQ(ToolDigest("sha1sum", textFile), text);
}

TEST(MetaInvModule, FileTypeThroughTheEngine)
{
    std::string file = g_work + "/page.html";
    KzWriteFile(file, "<html><body>x</body></html>\n");
    ZEHANDLE none = nullptr;
    // The engine handle is passed by address. A null handle makes the query fail, and both type
    // fields come back as -2.
    Query failing(file, METAINV_RESULT_FILE_TYPE, 0, 0, nullptr, &none);
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, failing.rc);
    int type = 0, subtype = 0;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, failing.util.GetFileType(type, subtype));
    EXPECT_EQ(-2, failing.util.GetOutput().fileType);
    EXPECT_EQ(-2, failing.util.GetOutput().fileSubType);

    ZEHANDLE engine = nullptr;
    // Without an engine instance the successful half of this test cannot run.
    if (ZEInit(0, "QAX", nullptr, &engine) != 0 || !engine)
        GTEST_SKIP() << "the scan engine stand-in makes no instance";
    Query ok(file, METAINV_RESULT_FILE_TYPE, 0, 0, nullptr, &engine);
    EXPECT_EQ(METAINV_UTIL_OK, ok.rc);
    EXPECT_EQ(METAINV_UTIL_OK, ok.util.GetFileType(type, subtype));
    EXPECT_EQ(ZE_DT_HTML, type);
    ZEQuit(engine);
}

TEST(MetaInvModule, HashSizeLimitFromVmConfigurations)
{
    std::string file = g_work + "/small";
    KzWriteFile(file, "small");
    const uint64_t mb = 1ULL << 20;
    auto hashed = [&](uint64_t declared, uint32_t option = 0) {
        Query q(file, kHashes, declared, option);
        EXPECT_EQ(METAINV_UTIL_OK, q.rc);
        return q.util.GetOutput().resultFlags != 0;
    };
    // Until the first VM configuration: 128 MB.
    EXPECT_FALSE(hashed(300 * mb));
    // 300 × 2^20 = 314572800 is over the default limit 134217728 = 128 × 2^20, so nothing is
    // hashed and the skip line is logged.
    EXPECT_EQ(1, g_log->Count("[METAINV] skip file " + file + "(size=314572800, limit=134217728)"));
    EXPECT_TRUE(hashed(100 * mb));
    EXPECT_TRUE(hashed(300 * mb, METAINV_QUERY_OPTION_IGNORE_SIZE_LIMIT));
    qaxd_running_platform = 2;
    EXPECT_TRUE(hashed(300 * mb));
    qaxd_running_platform = 1;

    // The first valid hour entry chooses the configuration, whatever the time.
    SendVmConfig({{0, 7}, {100, 1}, {101, 0}}, {500, 1});
    // Entry {0,7} points past the two configurations. Entry {100,1} is the first usable one, so
    // configuration 1 applies: 1 MB = 1048576 bytes, and a declared 2 MB is refused.
    EXPECT_EQ(1, g_log->Count("[METAINV] Hash Size Limit for is 1048576"));
    EXPECT_FALSE(hashed(2 * mb));
    // All entries none, or a missing configuration: unchanged.
    SendVmConfig({}, {64});
    SendVmConfig({{3, 0}}, {64}, true);
    EXPECT_FALSE(hashed(2 * mb));
    // 4096 MB in 64 bits, not 0.
    SendVmConfig({{0, 0}}, {4096});
    EXPECT_TRUE(hashed(300 * mb));
    EXPECT_EQ(1, g_log->Count("[METAINV] Hash Size Limit for is 4294967296"));
    // On the appliance nothing changes.
    qaxd_running_on_kzva = 1;
    SendVmConfig({{0, 0}}, {1});
    qaxd_running_on_kzva = 0;
    EXPECT_TRUE(hashed(300 * mb));
    // Puts the limit back at 128 MB for the tests that follow.
    SendVmConfig({{0, 0}}, {128});
}

TEST(MetaInvModule, CredentialsAndUnansweredProcessQueries)
{
    MetaInvUtil util;
    std::map<int, std::string> users = {{0, "old"}};
    std::map<int, std::string> groups = {{0, "old"}};
    MetaUtilQueryCredentialOption_t option = {&users, &groups};
    // The first answer holds empty names. The names appear on later calls once the lookup has
    // finished.
    ASSERT_EQ(METAINV_UTIL_OK, util.QueryCredential(option));
    EXPECT_EQ("", users[0]); // not looked up yet: the query never waits for the system
    EXPECT_EQ("", groups[0]);
    EXPECT_TRUE(Eventually([&] {
        util.QueryCredential(option);
        return users[0] == "root" && groups[0] == "root";
    }));
    MetaUtilQueryCredentialOption_t noUsers = {nullptr, &groups};
    EXPECT_EQ(METAINV_UTIL_OK, util.QueryCredential(noUsers));

    bool enabled = false;
    // Fails because the module was started with procinfo_table_enable=0.
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, util.IsProcessInfoTableEnable(enabled));
    MetaUtilProcessData_t process;
    EXPECT_EQ(METAINV_UTIL_NOT_PRESENT, util.GetActiveProcessMeta(1, process));
}

TEST(MetaInvModule, QueriesWithoutTheirRecordLogTheirOwnLines)
{
    // Each query event with no payload, or one too short for its record: the module's own
    // error line (the event layer's generic line may come beside it).
    const uint32_t word = 7;
    struct Case {
        uint32_t type;
        const void *payload;
        size_t size;
        const char *line;
    } cases[] = {
        {QAXD_EVENT_METAINV_QUERY, nullptr, 0,
         "[kz_am/3] | [METAINV] Invalid data for QAXD_EVENT_METAINV_QUERY event |"},
        {QAXD_EVENT_METAINV_QUERY_CREDENTIAL, nullptr, 0,
         "[kz_am/3] | [METAINV] Invalid send_data of QAXD_EVENT_METAINV_QUERY_CREDENTIAL event |"},
        {QAXD_EVENT_METAINV_QUERY_CREDENTIAL, &word, sizeof(word),
         "[kz_am/3] | [METAINV] Invalid send_data of QAXD_EVENT_METAINV_QUERY_CREDENTIAL event |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int before = g_log->Count(c.line);
        qaxd_event_t *ev = qaxd_event_alloc(c.size);
        // The same id the inventory module was started with in SetUp.
        ev->to = 0x419000;
        ev->from = 0x47d000;
        ev->type = c.type;
        // Only the case with a payload copies it. The size 0 cases get an event with no payload
        // bytes.
        if (c.payload)
            memcpy(ev->payload, c.payload, c.size);
        send_qaxd_event_sync(ev);
        qaxd_event_release(ev);
        // Exactly one more of the module's own lines per event, whatever the event layer adds
        // beside it.
        EXPECT_EQ(before + 1, g_log->Count(c.line));
    }
}

TEST(MetaInvModule, MetricsAndAFailingEngine)
{
    std::string file = g_work + "/metrics";
    KzWriteFile(file, "m");
    Query q(file, kHashes);
    EventDispatchMetaInvMetrics m = Metrics("keep");
    EXPECT_STREQ("1.1.1035", m.engineVersion);
    EXPECT_GE(m.numOfCacheQuery, 1);
    EXPECT_GE(m.numOfHelpFuncCalled, 1);
    EXPECT_STREQ("keep", m.processTableVersion);
    EXPECT_EQ(77, m.numOfProcessQuery);

    // The engine stops under the module: its fields become zero, the others stay.
    ASSERT_EQ(0, kzinv_deinit());
    m = Metrics("keep");
    EXPECT_EQ(1, g_log->Count("[METAINV] Get MetaInv Engine Metrics failed: rc=100"));
    EXPECT_STREQ("", m.engineVersion);
    EXPECT_EQ(0, m.numOfCacheQuery + m.numOfHelpFuncCalled + m.numOfFileTypeCacheMiss);
    EXPECT_STREQ("keep", m.processTableVersion);
    EXPECT_EQ(77, m.numOfProcessQuery);
    Query refused(file, kHashes);
    EXPECT_EQ(METAINV_UTIL_QUERY_FAILED, refused.rc);

    // Back with the module's own helpers.
    std::string lib = QAXDPrefix::GetInstance()->GetLibDir() + "qaxd_metainv.so";
    // RTLD_NOLOAD returns the module the manager already loaded, without loading it again.
    void *module = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, module);
    metadata_query_fptrs_s helpers;
    // The C++ mangled names of HashHelper and FileTypeHelper, each taking (metadata_input_s*,
    // metadata_output_s*, void*).
    helpers.hashHelper =
        reinterpret_cast<kzinv_helper_fn>(dlsym(module, "_Z10HashHelperP16metadata_input_sP17metadata_output_sPv"));
    helpers.fileTypeHelper =
        reinterpret_cast<kzinv_helper_fn>(dlsym(module, "_Z14FileTypeHelperP16metadata_input_sP17metadata_output_sPv"));
    // Drops only the reference NOLOAD took. The manager keeps the module loaded, so the pointers
    // stay usable.
    dlclose(module);
    // Brings the engine back so the last test can run a query.
    ASSERT_EQ(0, kzinv_init(&helpers));
}

// Last: it stops the modules.
TEST(MetaInvModule, StopWaitsAboutASecondForAQueryThenForces)
{
    MemoryPlugin slow("slow content");
    // Each read stalls for 2 s, which keeps the query inside the module while the stop runs.
    slow.sleepMs = 2000;
    std::string file = g_work + "/slow";
    KzWriteFile(file, "slow content");
    std::thread query([&] { Query q(file, kHashes, 0, 0, &slow.plugin); });
    // The stop starts only once a read is under way, so the module counts one working thread.
    ASSERT_TRUE(Eventually([&] { return slow.reads > 0; }));
    StopTestModules();
    query.join();
    // The stop logs its wait line ten times, then gives up and forces the stop with the thread
    // still inside.
    EXPECT_EQ(10, g_log->Count("[METAINV] Waiting for threads(1) to leave"));
    EXPECT_EQ(1, g_log->Count("[METAINV] Forced to stop, still 1 working threads"));
    EXPECT_EQ(1, g_log->Count("[METAINV] Engine de-initialized successfully"));
    EXPECT_EQ(1, g_log->Count("[METAINV] Metainv has stopped"));
}

} // namespace
