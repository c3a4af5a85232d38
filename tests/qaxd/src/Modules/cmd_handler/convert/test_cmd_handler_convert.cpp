// Policy conversion: small policy documents read by the real policy classes, converted into
// the daemon's records; the suspicious-object list files read back by an independent reader.
#include "cmd_handler.h"
#include "cmd_handler_convert.h"
#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_safe_file.h"
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Each deleter calls the matching free function, so a Global, Vm or Am record is released when it
// goes out of scope, including when an ASSERT ends a test early.
struct GlobalDeleter {
    void operator()(qaxd_global_config *g) const { qaxd_event_free_global_config(g); }
};
struct VmDeleter {
    void operator()(qaxd_vm_config *v) const { qaxd_event_free_vm_config(v); }
};
struct AmDeleter {
    void operator()(qaxd_am_config *a) const { qaxd_event_free_am_config(a); }
};
using Global = std::unique_ptr<qaxd_global_config, GlobalDeleter>;
using Vm = std::unique_ptr<qaxd_vm_config, VmDeleter>;
using Am = std::unique_ptr<qaxd_am_config, AmDeleter>;

// The smallest server setting, needed because a global policy without tesselServers is rejected,
// as ServerListTable shows.
const char kServers[] = "<TuvoSetting tesselServers=\"s1\"/>";

class Convert : public ::testing::Test {
protected:
    // Changes into a fresh temporary folder, because the list files and the command socket are
    // made in the working folder. custom_ipc_conn_timeout is reset because a table case sets it.
    void SetUp() override
    {
        KzTestRoot();
        dir = KzTempDir("convert");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        LogCapture::Install();
        LogCapture::Clear();
        custom_ipc_conn_timeout = 0;
    }

    // Wraps inner in AmGlobalConfig with the given attributes. The parse must succeed before
    // conversion. The conversion is passed 1, which shows up as conf_from_agent 1. The reported
    // list change is handed out through lists when it is given.
    Global ConvertGlobal(const std::string &inner, const std::string &attrs = "", int *lists = nullptr)
    {
        std::string xml = "<AmGlobalConfig " + attrs + ">" + inner + "</AmGlobalConfig>";
        KzaPluginAm::CAmGlobalConfig policy;
        EXPECT_EQ(policy.FromXML(xml.data(), xml.size()), 0) << xml;
        int changed = 0;
        Global g(convert_global_config(policy, 1, changed));
        if (lists)
            *lists = changed;
        return g;
    }

    // Every VM is converted under the id "vm-convert", which becomes the record's uuid.
    Vm ConvertVm(const std::string &inner, const std::string &attrs = "")
    {
        std::string xml = "<AmSecurityConfig " + attrs + ">" + inner + "</AmSecurityConfig>";
        KzaPluginAm::CAmVmConfig policy;
        EXPECT_EQ(policy.FromXML(xml.data(), xml.size()), 0) << xml;
        KzAm_VmId vm = "vm-convert";
        return Vm(convert_vm_config(vm, policy, 1));
    }

    // Converts the first AntiMalware child. vm_inner supplies the lists and settings that the
    // configuration refers to by id.
    Am ConvertAm(const std::string &config, const std::string &vm_inner = "")
    {
        std::string xml =
            "<AmSecurityConfig><AntiMalwares>" + config + "</AntiMalwares>" + vm_inner + "</AmSecurityConfig>";
        KzaPluginAm::CAmVmConfig policy;
        EXPECT_EQ(policy.FromXML(xml.data(), xml.size()), 0) << xml;
        const auto *c = dynamic_cast<const KzaPluginAm::CAmConfig *>(policy.AntiMalwares.Children()->at(0));
        return Am(convert_am_config(policy, *c));
    }

    std::string dir;
};

// Copies exactly n_tuvo_server entries, so an empty array with a count of 0 gives an empty vector.
std::vector<std::string> Servers(const qaxd_global_config *g)
{
    std::vector<std::string> out;
    for (int i = 0; i < g->n_tuvo_server; i++)
        out.push_back(g->tuvo_servers[i]);
    return out;
}

TEST_F(Convert, GlobalRecordFieldByField)
{
    Global g = ConvertGlobal(
        "<TuvoSetting tesselEnabled=\"true\" tesselServers=\"a,b,c\" useGlobalScanServer=\"true\" "
        "globalScanServer=\"g.example\" disableVerifyPeer=\"true\" tesselProxyIDForGlobal=\"7\"/>"
        "<QuarantineSetting maxQuarantinedSpaceMB=\"11\" maxGuestQuarantinedSpaceMB=\"12\" "
        "maxQuarantinedFileSizeBytes=\"13\"/>"
        "<ScanLimitationSetting maxFileScanSize=\"14\" multiThreadScan=\"true\" multiThreadScanCount=\"15\"/>"
        "<ScanOptionSetting enableWriteDeferredScan=\"true\" skipFileSystemTypeListForRTScan=\"nfs:cifs\"/>"
        "<ZeapiXSetting scanEnabled=\"true\" fetchPatternWithNewAuid=\"true\"/>"
        "<ProxyConfigurations><ProxyConfiguration id=\"7\" host=\"px\" port=\"8080\" type=\"2\" user=\"u\" "
        "password=\"pw\"/><ProxyConfiguration id=\"8\" host=\"py\" port=\"3128\" type=\"1\" password=\"only\"/>"
        "</ProxyConfigurations>"
        "<ScanCacheSettings maxConcurrentScans=\"3\"/>"
        "<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"SENSOR\" state=\"1\"/>"
        "<Feature name=\"FW\" state=\"0\"/><Feature name=\"am\" state=\"1\"/></Features>",
        "kzmGUID=\"m\" agentGUID=\"ag\" hostId=\"5\" hostGuid=\"hg\" hostName=\"hn\" tenantId=\"6\" tenantGuid=\"tg\" "
        "tenantName=\"tn\" companyId=\"co\" sapFeatureOn=\"true\" pluvexServer=\"pv\" pluvexProxyIDForGlobal=\"8\" "
        "kzmProxyIDForGlobal=\"99\" databaseKey=\"dbk\" agentVersion=\"20.0.1.1\" enableImRealtime=\"true\" "
        "threadPoolMode=\"2\" enableDriverFallback=\"true\" agentHardening=\"true\" agentHardenPassword=\"hp\" "
        "patternRingPaused=\"true\" qlkDeviceKey=\"dk\" qlkServerKey=\"sk\" timeoutKzamCommandChannel=\"45\" "
        "cpuUsage=\"L\"");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tuvo_enable, 1u);
    // The comma-separated server text is split into one string per entry, in order.
    EXPECT_EQ(Servers(g.get()), (std::vector<std::string> {"a", "b", "c"}));
    EXPECT_STREQ(g->tuvo_global_server, "g.example");
    EXPECT_EQ(g->disable_verify_peer, 1u);
    EXPECT_EQ(g->proxy_enable, 1u);
    EXPECT_STREQ(g->proxy_addr, "px");
    EXPECT_EQ(g->proxy_port, 8080);
    EXPECT_EQ(g->proxy_auth_enable, 1u);
    EXPECT_STREQ(g->proxy_auth_user, "u");
    EXPECT_STREQ(g->proxy_auth_pass, "pw");
    // A proxy without a user has no authentication, whatever its password.
    EXPECT_EQ(g->pluvex_proxy.enable, 1u);
    EXPECT_EQ(g->pluvex_proxy.type, 1u);
    EXPECT_EQ(g->pluvex_proxy.auth_enable, 0u);
    EXPECT_EQ(g->pluvex_proxy.pass, nullptr);
    // Proxy 7 is used for the cloud servers and proxy 8 for pluvex, while 99 names no proxy, so
    // only the KZM proxy stays off.
    EXPECT_EQ(g->kzm_proxy.enable, 0u); // id 99 names no proxy
    EXPECT_TRUE(LogCapture::Contains("ERROR convert_global_config() invalid KZM proxy setting"));
    EXPECT_STREQ(g->manager_guid, "m");
    EXPECT_STREQ(g->agent_guid, "ag");
    EXPECT_EQ(g->host_id, 5u);
    EXPECT_STREQ(g->host_name, "hn");
    EXPECT_EQ(g->tenant_id, 6u);
    EXPECT_STREQ(g->company_id, "co");
    EXPECT_EQ(g->max_quarantined_space_mb, 11);
    EXPECT_EQ(g->max_guest_quarantined_space_mb, 12);
    EXPECT_EQ(g->max_quarantined_file_size_b, 13);
    EXPECT_EQ(g->max_file_scan_size_mb, 14);
    EXPECT_EQ(g->multi_thread_scan, 1);
    EXPECT_EQ(g->multi_thread_scan_count, 15u);
    EXPECT_EQ(g->max_concurrent_scans, 3u);
    EXPECT_EQ(g->conf_from_agent, 1);
    EXPECT_EQ(g->sap_feature_on, 1);
    EXPECT_EQ(g->zeapix_scan_enabled, 1u);
    EXPECT_EQ(g->fetch_pattern_with_new_auid, 1u);
    EXPECT_STREQ(g->pluvex_server, "pv");
    EXPECT_EQ(g->features, 0x402);
    EXPECT_STREQ(g->database_key, "dbk");
    EXPECT_STREQ(g->agent_version, "20.0.1.1");
    EXPECT_EQ(g->write_deferred_scan, 1u);
    EXPECT_EQ(g->im_realtime, 1);
    EXPECT_EQ(g->thread_pool_mode, 2u);
    EXPECT_EQ(g->driver_fallback, 1u);
    EXPECT_EQ(g->agent_hardening, 1u);
    EXPECT_STREQ(g->agent_harden_password, "hp");
    EXPECT_EQ(g->pattern_ring_paused, 1u);
    EXPECT_STREQ(g->qlk_device_key, "dk");
    EXPECT_STREQ(g->qlk_server_key, "sk");
    EXPECT_STREQ(g->rt_skip_fs_types, "nfs:cifs");
    EXPECT_STREQ(g->cpu_usage, "L");
    // "L" gives level 2, as the label table below confirms, and the label is also kept globally in
    // cpuLabel.
    EXPECT_EQ(g->cpu_label_level, 2u);
    EXPECT_EQ(cpuLabel, "L");
    // The timeout comes from the policy because custom_ipc_conn_timeout is 0.
    EXPECT_EQ(qaxd_ipc_conn_timeout, 45);
    // Secrets reach the record only; nothing of them is logged.
    for (const char *secret : {"hp", "dbk", "dk", "sk", "pw"})
        for (const std::string &line : LogCapture::Lines())
            EXPECT_EQ(line.find(std::string("=") + secret), std::string::npos) << line;
}

// A trailing comma adds no entry, but an empty middle entry is kept. An empty list is accepted
// with a null array, while a missing tesselServers attribute rejects the policy.
// useGlobalScanServer with an empty name leaves tuvo_global_server null.
TEST_F(Convert, ServerListTable)
{
    struct Case {
        std::string tuvo;
        bool accepted;
        std::vector<std::string> servers;
    } cases[] = {
        {"tesselServers=\"a,b,c\"", true, {"a", "b", "c"}},
        {"tesselServers=\"a,b,\"", true, {"a", "b"}},
        {"tesselServers=\"a,,b\"", true, {"a", "", "b"}},
        {"tesselServers=\"\"", true, {}},
        {"", false, {}},
        {"useGlobalScanServer=\"true\" globalScanServer=\"\"", true, {}},
    };
    for (const Case &c : cases) {
        Global g = ConvertGlobal("<TuvoSetting " + c.tuvo + "/>");
        ASSERT_EQ(static_cast<bool>(g), c.accepted) << c.tuvo;
        if (!g)
            continue;
        EXPECT_EQ(Servers(g.get()), c.servers) << c.tuvo;
        if (c.servers.empty()) {
            EXPECT_EQ(g->tuvo_servers, nullptr) << c.tuvo;
        }
        EXPECT_EQ(g->tuvo_global_server, nullptr) << c.tuvo;
    }
    // The rejected case must log why.
    EXPECT_TRUE(LogCapture::Contains("invalid global_config: no tessel servers"));
}

// A nonzero custom timeout wins over the policy (30 over 45). A missing or negative timeout gives
// 600. threadPoolMode 3 and -1 both become 0. EL gives level 3, L gives 2, UL gives 1, and H and
// no label both give 1.
TEST_F(Convert, LabelTimeoutAndThreadPoolModeTable)
{
    struct Case {
        std::string attrs;
        int custom;
        std::string label;
        unsigned level;
        int timeout;
        unsigned mode;
    } cases[] = {
        {"cpuUsage=\"EL\" timeoutKzamCommandChannel=\"45\" threadPoolMode=\"3\"", 0, "EL", 3, 45, 0},
        {"cpuUsage=\"L\" timeoutKzamCommandChannel=\"45\" threadPoolMode=\"1\"", 30, "L", 2, 30, 1},
        {"cpuUsage=\"UL\" threadPoolMode=\"-1\"", 0, "UL", 1, 600, 0},
        {"cpuUsage=\"H\" timeoutKzamCommandChannel=\"-4\"", 0, "H", 1, 600, 0},
        {"", 0, "UL", 1, 600, 0},
    };
    for (const Case &c : cases) {
        custom_ipc_conn_timeout = c.custom;
        cpuLabel = "??";
        Global g = ConvertGlobal(kServers, c.attrs);
        ASSERT_TRUE(g) << c.attrs;
        EXPECT_EQ(cpuLabel, c.label) << c.attrs;
        EXPECT_EQ(g->cpu_label_level, c.level) << c.attrs;
        EXPECT_EQ(qaxd_ipc_conn_timeout, c.timeout) << c.attrs;
        EXPECT_EQ(g->thread_pool_mode, c.mode) << c.attrs;
    }
    // Reset so that later tests use the policy's timeout.
    custom_ipc_conn_timeout = 0;
}

// --- suspicious-object lists --------------------------------------------------------------

std::string Object(int source, int action, long long expire, const std::string &rule = "rule",
                   const std::string &crc = "0x1A2B",
                   const std::string &sha1 = "00112233445566778899aabbccddeeff00112233")
{
    // One SuspiciousObject in the form the list writer reads. The defaults give a valid CRC and a
    // 40-digit sha1, and each test varies only what it checks.
    return "<SuspiciousObject id=\"1\" ruleName=\"" + rule + "\" filterCRC=\"" + crc + "\" sha1=\"" + sha1 +
           "\" detectedAction=\"" + std::to_string(action) + "\" sourceType=\"" + std::to_string(source) +
           "\" expireTime=\"" + std::to_string(expire) + "\"/>";
}

// kServers is included so that every list policy is accepted.
std::string Lists(const std::string &objects)
{
    return std::string(kServers) + "<SuspiciousObjects>" + objects + "</SuspiciousObjects>";
}

// Reads a list file with the separate Python reader. A nonzero exit becomes "malformed
// (<status>)", so a failed comparison shows the exit status.
std::string ReadList(const std::string &path)
{
    ToolRun r = RunTool(
        {"/usr/bin/python3", KzSourcePath("tests/qaxd/src/Modules/cmd_handler/convert/read_kavelin_list.py"), path});
    return r.status == 0 ? r.out : "malformed (" + std::to_string(r.status) + ")";
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Traced from the expected text: source 0 goes to the CDF file and source 2 to the UDF file. The
// CRC "0x1A2B" becomes "1a2b" and "zz" becomes 0. The 20-character rule is cut to 16 characters.
// An uppercase sha1 is lowered, and "12" is padded with zeros to 40 digits. Actions 3, 1 and 6
// appear as 2, 25 and 255.
TEST_F(Convert, ListFilesAreWrittenOnlyWhenTheyChange)
{
    int lists = -1;
    ASSERT_TRUE(ConvertGlobal(Lists(Object(0, 3, 100, std::string(20, 'r')) +
                                    Object(2, 6, -5, "u", "zz", "00112233445566778899AABBCCDDEEFF00112233") +
                                    Object(0, 1, 7, "c2", "ff", "12")),
                              "", &lists));
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(ReadList(dir + "/KavelinListCDF.dat"), "1a2b 0 2 100 00112233445566778899aabbccddeeff00112233 " +
                                                         std::string(16, 'r') + "\n" +
                                                         "ff 0 25 7 1200000000000000000000000000000000000000 c2\n");
    EXPECT_EQ(ReadList(dir + "/KavelinListUDF.dat"), "0 2 255 -5 00112233445566778899aabbccddeeff00112233 u\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/KavelinListCDF.dat").c_str(), &st), 0);
    // The list file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same objects again: no change, no temporary file left.
    LogCapture::Clear();
    lists = -1;
    ASSERT_TRUE(ConvertGlobal(Lists(Object(0, 3, 100, std::string(20, 'r')) +
                                    Object(2, 6, -5, "u", "zz", "00112233445566778899AABBCCDDEEFF00112233") +
                                    Object(0, 1, 7, "c2", "ff", "12")),
                              "", &lists));
    EXPECT_EQ(lists, 0);
    // One "but no update" line per list file, two in all.
    EXPECT_EQ(LogCapture::Count("but no update"), 2);
    EXPECT_FALSE(Exists(dir + "/KavelinListCDF.tmp"));
    EXPECT_FALSE(Exists(dir + "/KavelinListUDF.tmp"));

    // One expiry changes: that file is replaced, the change reported.
    lists = -1;
    ASSERT_TRUE(ConvertGlobal(Lists(Object(0, 3, 101, std::string(20, 'r')) +
                                    Object(2, 6, -5, "u", "zz", "00112233445566778899AABBCCDDEEFF00112233") +
                                    Object(0, 1, 7, "c2", "ff", "12")),
                              "", &lists));
    EXPECT_EQ(lists, 1);
    // Only the CDF expiry changes, from 100 to 101, and that alone counts as a change.
    EXPECT_NE(ReadList(dir + "/KavelinListCDF.dat").find(" 101 "), std::string::npos);

    // Emptied: the files go, which is a change; again empty: nothing happens.
    lists = -1;
    // Emptying the list removes both files and counts as a change. A second empty push finds
    // nothing to remove, so it does not count.
    ASSERT_TRUE(ConvertGlobal(Lists(""), "", &lists));
    EXPECT_EQ(lists, 1);
    EXPECT_FALSE(Exists(dir + "/KavelinListCDF.dat"));
    EXPECT_FALSE(Exists(dir + "/KavelinListUDF.dat"));
    lists = -1;
    ASSERT_TRUE(ConvertGlobal(Lists(""), "", &lists));
    EXPECT_EQ(lists, 0);
}

// The object of source 3 belongs to the UDF list. Its data file must not appear, and the change
// count stays 0.
TEST_F(Convert, UnwritableListIsNoChange)
{
    // A folder in place of the temporary file: the write fails, the list stays as it was.
    ASSERT_EQ(mkdir((dir + "/KavelinListUDF.tmp").c_str(), 0700), 0);
    int lists = -1;
    ASSERT_TRUE(ConvertGlobal(Lists(Object(3, 1, 1)), "", &lists));
    EXPECT_EQ(lists, 0);
    EXPECT_FALSE(Exists(dir + "/KavelinListUDF.dat"));
    EXPECT_TRUE(LogCapture::Contains("KavelinListUDF.tmp failed"));
}

// RLIM_INFINITY marks the open case, where a folder blocks the temporary file. A 2-byte limit
// makes the count write fail, and a 4-byte limit makes the first entry write fail.
TEST_F(Convert, FailedListWritesLogTheFailedStepNotSuccess)
{
    // The file size limit cuts the temporary file after the given bytes (SIGXFSZ ignored:
    // the write fails with EFBIG); a folder in its place keeps it from being opened.
    struct Case {
        const char *name;
        rlim_t limit; // RLIM_INFINITY: a folder at the temporary's place instead
        std::string step;
    } cases[] = {
        {"open", RLIM_INFINITY,
         "[kz_am/3] | [write_kavelin_list_data] Open file KavelinListCDF.tmp failed: File exists(17) |"},
        {"count", 2,
         "[kz_am/3] | [write_kavelin_list_data] Write count to file KavelinListCDF.tmp failed: File too "
         "large(27) |"},
        {"entry", 4,
         "[kz_am/3] | [write_kavelin_list_data] Write entry to file KavelinListCDF.tmp failed: File too "
         "large(27) |"},
    };
    // A first successful write, whose bytes must survive every failed attempt below.
    ASSERT_TRUE(ConvertGlobal(Lists(Object(0, 3, 100))));
    const std::string before = KzReadFile(dir + "/KavelinListCDF.dat");
    // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of ending the test
    // process. The old handler is restored after the loop.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        if (c.limit == RLIM_INFINITY) {
            ASSERT_EQ(mkdir((dir + "/KavelinListCDF.tmp").c_str(), 0700), 0);
        } else {
            struct rlimit cut = old_limit;
            cut.rlim_cur = c.limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
        }
        int lists = -1;
        Global g = ConvertGlobal(Lists(Object(0, 3, 200)), "", &lists);
        // The limit is restored right after the conversion, so the file reads and log checks below
        // run without it.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Removes the folder of the open case. In the other cases no folder exists.
        rmdir((dir + "/KavelinListCDF.tmp").c_str());
        EXPECT_TRUE(g);
        EXPECT_EQ(lists, 0);
        EXPECT_EQ(LogCapture::Count(c.step), 1);
        EXPECT_EQ(
            LogCapture::Count("[kz_am/3] | [write_kavelin_list_data] Write KavelinListCDF.tmp failed, delete it. |"),
            1);
        // A failed write must log no success and make no replacement, delete the temporary file,
        // and leave the data file at its earlier bytes.
        EXPECT_EQ(LogCapture::Count("Write 1 entries successfully"), 0);
        EXPECT_EQ(LogCapture::Count("[cmd_handler_replace_file]"), 0);
        EXPECT_FALSE(Exists(dir + "/KavelinListCDF.tmp"));
        EXPECT_EQ(KzReadFile(dir + "/KavelinListCDF.dat"), before);
    }
    signal(SIGXFSZ, old_handler);

    // Written: the success line, at notice level, after the write.
    LogCapture::Clear();
    // Without the limit or the folder, the same policy now writes its one entry and moves the
    // temporary file into place.
    ASSERT_TRUE(ConvertGlobal(Lists(Object(0, 3, 200))));
    EXPECT_EQ(LogCapture::Count("[kz_am/5] | [write_kavelin_list_data] Write 1 entries successfully, move "
                                "KavelinListCDF.tmp to KavelinListCDF.dat |"),
              1);
}

TEST_F(Convert, WhatACutLeftIsRemovedAtInit)
{
    // A worker cut while it wrote the lists and served commands: the list temporaries and
    // the command socket it bound stay behind. The next worker's module init removes them
    // even if it stops again before its server ever listens.
    KzWriteFile(dir + "/KavelinListCDF.tmp", "cut");
    // Leftovers as a cut worker would leave them.
    KzWriteFile(dir + "/KavelinListUDF.tmp", "cut");
    // Binding a Unix socket to a relative path creates the file in the working folder. Closing the
    // descriptor leaves the file behind.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, "am_cmd_socket", sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(Exists(dir + "/am_cmd_socket"));

    // Must remove both list temporaries and the socket file.
    cmd_handler_remove_stale_temporaries();
    EXPECT_FALSE(Exists(dir + "/KavelinListCDF.tmp"));
    EXPECT_FALSE(Exists(dir + "/KavelinListUDF.tmp"));
    EXPECT_FALSE(Exists(dir + "/am_cmd_socket"));
}

TEST_F(Convert, ConcurrentConversionsReplaceListsWhole)
{
    // Two lists with different contents, so each complete file can be recognised by its bytes.
    const std::string a = Lists(Object(0, 3, 100) + Object(0, 2, 200)), b = Lists(Object(0, 4, 300));
    const std::string list = dir + "/KavelinListCDF.dat";
    ASSERT_TRUE(ConvertGlobal(a));
    const std::string bytes_a = KzReadFile(list);
    ASSERT_TRUE(ConvertGlobal(b));
    const std::string bytes_b = KzReadFile(list);
    ASSERT_NE(bytes_a, bytes_b);

    // Each conversion parses its own policy object, so the writers share nothing but the files.
    auto parse = [](const std::string &xml) {
        auto p = std::make_shared<KzaPluginAm::CAmGlobalConfig>();
        std::string doc = "<AmGlobalConfig>" + xml + "</AmGlobalConfig>";
        EXPECT_EQ(p->FromXML(doc.data(), doc.size()), 0);
        return p;
    };
    std::atomic<bool> done {false};
    std::atomic<int> torn {0}, seen {0};
    // The reader skips reads that fail, such as one caught between removal and replacement. Any
    // other content than bytes_a or bytes_b counts as torn.
    std::thread reader([&] {
        while (!done) {
            std::string now;
            if (!qaxd_read_regular(list.c_str(), 1 << 20, now))
                continue;
            seen++;
            if (now != bytes_a && now != bytes_b)
                torn++;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 60; i++) {
                // (i + t) % 2 makes the two threads convert different lists at each step, 60 times
                // each.
                auto policy = parse((i + t) % 2 ? a : b);
                int changed = 0;
                qaxd_global_config *g = convert_global_config(*policy, 1, changed);
                EXPECT_NE(g, nullptr);
                qaxd_event_free_global_config(g);
            }
        });
    for (auto &w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    // seen > 0 shows that the reader got at least one complete read, so torn == 0 is not passed
    // vacuously.
    EXPECT_GT(seen, 0);
    EXPECT_FALSE(Exists(dir + "/KavelinListCDF.tmp"));
}

// --- VM policies ---------------------------------------------------------------------------

std::string Configs(int n)
{
    // Configs(3) gives the ids 10, 20 and 30, in order.
    std::string out = "<AntiMalwares>";
    for (int i = 1; i <= n; i++)
        out += "<AntiMalware id=\"" + std::to_string(10 * i) + "\"/>";
    return out + "</AntiMalwares>";
}

// 168 is one character for each hour of a week. A shorter text leaves the later hours without an
// entry.
std::string Hours(char on, size_t n = 168) { return std::string(n, on); }

std::string Schedules(const std::vector<std::pair<int, std::string>> &s)
{
    std::string out = "<Schedules>";
    for (const auto &e : s)
        out += "<Schedule id=\"" + std::to_string(e.first) + "\" hours=\"" + e.second + "\"/>";
    return out + "</Schedules>";
}

// type 0 takes part in the real-time hours through its schedule and priority, type 1 becomes the
// manual scan (ms_idx), and type 3 is ignored.
std::string Assign(int id, int type, int priority = 0, int schedule = 0)
{
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) + "\" antiMalwareType=\"" +
           std::to_string(type) + "\" antiMalwareRealTimePriority=\"" + std::to_string(priority) +
           "\" antiMalwareRealTimeScheduleId=\"" + std::to_string(schedule) + "\"/>";
}

std::string Assignments(const std::string &items)
{
    return "<AntiMalwareAssignments>" + items + "</AntiMalwareAssignments>";
}

// Priority 3 beats 5 in every hour in either order. The losing configuration is compacted away, so
// every hour points to index 0.
TEST_F(Convert, RealTimeHoursGoToTheSmallestPriority)
{
    const std::string schedules = Schedules({{1, Hours('1')}, {2, Hours('1')}});
    for (bool reversed : {false, true}) {
        std::string a = Assign(10, 0, 5, 1), b = Assign(20, 0, 3, 2);
        Vm v = ConvertVm(Configs(2) + schedules + Assignments(reversed ? b + a : a + b));
        ASSERT_TRUE(v);
        ASSERT_EQ(v->n_am_config, 1); // the loser is compacted away
        EXPECT_EQ(v->am_configs[0]->config_id, 20u);
        for (int h = 0; h < 168; h++)
            ASSERT_EQ(v->rts_idx[h], 0) << h;
    }
    // Equal priorities: the earlier assignment keeps the hour; 127 and above never win.
    Vm eq = ConvertVm(Configs(3) + schedules +
                      Assignments(Assign(20, 0, 4, 1) + Assign(10, 0, 4, 2) + Assign(30, 0, 300, 1)));
    ASSERT_TRUE(eq);
    ASSERT_EQ(eq->n_am_config, 1);
    EXPECT_EQ(eq->am_configs[0]->config_id, 20u);
    // Priorities below the signed byte's range are clamped, not wrapped into losers.
    Vm low = ConvertVm(Configs(2) + schedules + Assignments(Assign(10, 0, 5, 1) + Assign(20, 0, -1000, 2)));
    ASSERT_TRUE(low);
    EXPECT_EQ(low->am_configs[0]->config_id, 20u);
}

TEST_F(Convert, ScheduleHoursCompactionAndFailures)
{
    // Hour 0 off in the better schedule: it goes to the other one; hours beyond a short text
    // are not covered.
    std::string off = "0" + Hours('1', 167);
    // Hour 0 is off in schedule 1 (priority 1), so configuration 20 (index 1) takes it. Hours 1 to
    // 99 go to configuration 10 (index 0), and so does hour 167, which lies beyond schedule 2's
    // 100 hours. The manual configuration 30 gets index 2, and no scheduled scan gives 255.
    Vm v = ConvertVm(Configs(3) + Schedules({{1, off}, {2, Hours('1', 100)}}) +
                     Assignments(Assign(10, 0, 1, 1) + Assign(20, 0, 9, 2) + Assign(30, 1)));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->n_am_config, 3);
    EXPECT_EQ(v->rts_idx[0], 1);
    EXPECT_EQ(v->rts_idx[1], 0);
    EXPECT_EQ(v->rts_idx[167], 0);
    EXPECT_EQ(v->ms_idx, 2);
    EXPECT_EQ(v->ss_idx, 255);
    // The schedule covers hours 0 to 99, so hour 99 maps to index 0 and hour 100 to -1.
    Vm short_only = ConvertVm(Configs(1) + Schedules({{2, Hours('1', 100)}}) + Assignments(Assign(10, 0, 1, 2)));
    ASSERT_TRUE(short_only);
    EXPECT_EQ(short_only->rts_idx[99], 0);
    EXPECT_EQ(short_only->rts_idx[100], -1);

    // Only the second of three is used (manual): one record, index 0; one used twice keeps one slot.
    Vm m = ConvertVm(Configs(3) + Assignments(Assign(20, 1)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->n_am_config, 1);
    EXPECT_EQ(m->ms_idx, 0);
    EXPECT_EQ(m->am_configs[0]->config_id, 20u);
    EXPECT_EQ(m->rts_idx[5], -1);
    // Configuration 20, used both as manual and as real-time, is stored once, and both indexes
    // point to slot 0.
    Vm both = ConvertVm(Configs(2) + Schedules({{1, Hours('1')}}) + Assignments(Assign(20, 1) + Assign(20, 0, 1, 1)));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->n_am_config, 1);
    EXPECT_EQ(both->ms_idx, 0);
    EXPECT_EQ(both->rts_idx[3], 0);

    // Type 3 is ignored but its id must exist; unknown ids and schedules fail the whole VM.
    EXPECT_TRUE(ConvertVm(Configs(1) + Assignments(Assign(10, 3))));
    EXPECT_FALSE(ConvertVm(Configs(1) + Assignments(Assign(99, 3))));
    EXPECT_FALSE(ConvertVm(Configs(1) + Assignments(Assign(99, 1))));
    EXPECT_TRUE(LogCapture::Contains("Get object index failed: GetAntiMalwareId=99, ix=-1, count=1"));
    EXPECT_FALSE(ConvertVm(Configs(1) + Assignments(Assign(10, 0, 1, 42))));
    EXPECT_TRUE(LogCapture::Contains("get_hour_of_week() failed"));
}

TEST_F(Convert, VmSensorAndKernelExclusions)
{
    // Sensor settings and kernel exclusions are copied from the VM policy into the record
    // unchanged, and both exclusions are logged.
    Vm v = ConvertVm(Configs(1) + Assignments(Assign(10, 1)) +
                         "<SensorDataSetting sensorIndicatorEnabled=\"true\" activityDataFormat=\"3\" "
                         "filteringRulesOverride=\"f\"/>"
                         "<KernelExclusionHiddenSetting kenelExcludeFolder=\"/x\" excludeProcessAll=\"p\"/>",
                     "tenantId=\"4\"");
    ASSERT_TRUE(v);
    EXPECT_STREQ(v->uuid, "vm-convert");
    EXPECT_EQ(v->conf_from_agent, 1);
    EXPECT_EQ(v->sensor.sensor_indicator_enabled, 1);
    EXPECT_EQ(v->sensor.activity_data_format, 3);
    EXPECT_STREQ(v->sensor.filtering_rules_override, "f");
    EXPECT_STREQ(v->kernel_exclude_folder, "/x");
    EXPECT_STREQ(v->kernel_exclude_process_all, "p");
    EXPECT_TRUE(LogCapture::Contains("folder kernel_exclusion: /x"));
    EXPECT_TRUE(LogCapture::Contains("process kernel_exclusion for all: p"));
}

// --- scan configurations -------------------------------------------------------------------

TEST_F(Convert, ScanConfigurationTable)
{
    struct Case {
        std::string attrs;
        std::function<void(const qaxd_am_config &)> check;
    } cases[] = {
        {"scanCompressedNumberOfFiles=\"0\" scanCompressedSmaller=\"2\"",
         [](const qaxd_am_config &r) {
             // A count of 0 gives the default of 10. A size of 2 MB gives 2 * 1048576 = 2097152
             // bytes.
             EXPECT_EQ(r.extract_file_count, 10u);
             EXPECT_EQ(r.extract_file_size, 2097152u);
         }},
        {"scanCompressedNumberOfFiles=\"-5\" scanCompressedSmaller=\"5000\"",
         [](const qaxd_am_config &r) {
             // -5 files gives 0. 5000 MB would be 5242880000 bytes, which is more than 4294967295,
             // so the size stays at the 32-bit maximum.
             EXPECT_EQ(r.extract_file_count, 0u);
             EXPECT_EQ(r.extract_file_size, 0xffffffffu); // saturated, not wrapped
         }},
        {"scanCompressedNumberOfFiles=\"7\"", [](const qaxd_am_config &r) { EXPECT_EQ(r.extract_file_count, 7u); }},
        {"scanAction=\"2\" scanCustomAction1=\"2\" scanCustomAction2=\"3\"",
         [](const qaxd_am_config &r) {
             EXPECT_EQ(r.action_1st, 4);
             EXPECT_EQ(r.action_2nd, 255);
         }},
        {"scanAction=\"2\" scanCustomAction1=\"4\" scanCustomAction2=\"3\" scanCustomActionForVirus=\"3\" "
         "scanCustomActionForTrojan=\"4\" scanCustomActionForGeneric=\"9\"",
         [](const qaxd_am_config &r) {
             EXPECT_EQ(r.action_1st, 3);
             EXPECT_EQ(r.action_2nd, 2);
             EXPECT_EQ(r.type_action_1st[2], 2);
             EXPECT_EQ(r.type_action_2nd[2], 255);
             EXPECT_EQ(r.type_action_1st[1], 3);
             EXPECT_EQ(r.type_action_2nd[1], 2);
             EXPECT_EQ(r.type_action_1st[6], 25);
             EXPECT_EQ(r.type_action_1st[10], 255);
             EXPECT_EQ(r.active_action_enable, 0);
         }},
        {"scanCustomActionForGeneric=\"9\"",
         [](const qaxd_am_config &r) {
             EXPECT_EQ(r.active_action_enable, 1);
             EXPECT_EQ(r.type_action_1st[6], 255);
             EXPECT_EQ(r.type_action_1st[1], 25);
             EXPECT_EQ(r.novk_action_1st[0], 2);
             EXPECT_EQ(r.novk_action_2nd[3], 255);
         }},
        {"cpuUsage=\"2\" cpuLimit=\"0\"",
         [](const qaxd_am_config &r) {
             // cpuUsage 2 with limit 0 gives level 2 and limit 50, while 7 gives level 3 and limit
             // 100.
             EXPECT_EQ(r.cpu_usage_level, 2u);
             EXPECT_EQ(r.cpu_limit, 50);
         }},
        {"cpuUsage=\"7\"",
         [](const qaxd_am_config &r) {
             EXPECT_EQ(r.cpu_usage_level, 3u);
             EXPECT_EQ(r.cpu_limit, 100);
         }},
        {"filesToScan=\"3\" scanFileExtList=\"77\"",
         [](const qaxd_am_config &r) {
             // The list id 77 names no list, so no extension list is set and every file is
             // scanned.
             EXPECT_EQ(r.extlist_Process, nullptr);
             EXPECT_TRUE(r.flags & SFLAG_PROCESS_ALL_FILE);
             EXPECT_FALSE(r.flags & SFLAG_ACTIVE_SCAN);
         }},
        {"filesToScan=\"3\" scanFileExtList=\"5\" scanDirList=\"6\" excludedScanFileList=\"5\"",
         [](const qaxd_am_config &r) {
             EXPECT_STREQ(r.extlist_Process, "exe,dll");
             EXPECT_STREQ(r.scan_dir_list, "/srv,/home");
             EXPECT_STREQ(r.exception_file_list, "/f");
         }},
        {"filesToScan=\"2\" scanFilesActivity=\"3\" scanCompressed=\"true\"",
         [](const qaxd_am_config &r) {
             EXPECT_TRUE(r.flags & SFLAG_ACTIVE_SCAN);
             EXPECT_FALSE(r.flags & SFLAG_PROCESS_ALL_FILE);
             EXPECT_TRUE(r.flags & SFLAG_EXTRACT_ARCHIVE);
             EXPECT_EQ(r.scan_mode, 3u);
         }},
    };
    // The lists that the table cases refer to by id, given as VM policy content.
    const std::string lists =
        "<ScanFileExtLists><ScanFileExtList id=\"5\" items=\"exe,dll\"/></ScanFileExtLists>"
        "<ScanDirectoryLists><ScanDirectoryList id=\"6\" items=\"/srv,/home\"/></ScanDirectoryLists>"
        "<ScanFileLists><ScanFileList id=\"5\" items=\"/f\"/></ScanFileLists>";
    // SCOPED_TRACE labels every failure inside the case's check with its attributes.
    for (const Case &c : cases) {
        Am r = ConvertAm("<AntiMalware id=\"3\" " + c.attrs + "/>", lists);
        ASSERT_TRUE(r) << c.attrs;
        SCOPED_TRACE(c.attrs);
        c.check(*r);
    }
}

TEST_F(Convert, BehaviourMonitoringFollowsTheCpuLabel)
{
    const std::string vm = "<BehaviorMonitoringSetting pathExclusionEnabled=\"true\" pathExclusion=\"/opt\"/>";
    // cpuLabel is global, and it is read during the conversion, so it must be set before each
    // ConvertAm.
    cpuLabel = "EL";
    Am off = ConvertAm("<AntiMalware id=\"3\" mivoEnabled=\"true\" scanCustomActionForBehaviorMonitor=\"3\"/>", vm);
    cpuLabel = "UL";
    Am on = ConvertAm("<AntiMalware id=\"3\" mivoEnabled=\"true\" scanCustomActionForBehaviorMonitor=\"3\"/>", vm);
    ASSERT_TRUE(off && on);
    // Under "EL" behaviour monitoring stays off, and under "UL" it is on with the action and path
    // exclusion set.
    EXPECT_EQ(off->bmConfig.enabled, 0u);
    EXPECT_EQ(on->bmConfig.enabled, 1u);
    EXPECT_EQ(on->bmConfig.action, 2u);
    EXPECT_EQ(on->bmConfig.action_set, 1u);
    EXPECT_STREQ(on->bmConfig.path_exclusion, "/opt");
}

TEST_F(Convert, NormalisedTextIgnoresIdsNamesListsAndActions)
{
    // Returns the normalised text of the first AntiMalware in a VM policy built from attrs.
    auto text = [](const std::string &attrs) {
        std::string xml =
            "<AmSecurityConfig><AntiMalwares><AntiMalware " + attrs + "/></AntiMalwares></AmSecurityConfig>";
        KzaPluginAm::CAmVmConfig policy;
        EXPECT_EQ(policy.FromXML(xml.data(), xml.size()), 0);
        return std::string(
            normalise_am_config(*dynamic_cast<const KzaPluginAm::CAmConfig *>(policy.AntiMalwares.Children()->at(0)))
                .utf8_str());
    };
    std::string a =
        text("id=\"1\" name=\"a\" scanDirList=\"4\" scanAction=\"2\" cpuUsage=\"1\" scanCompressed=\"true\"");
    std::string b =
        text("id=\"2\" name=\"b\" scanDirList=\"5\" scanAction=\"1\" cpuUsage=\"3\" scanCompressed=\"true\"");
    std::string c = text("id=\"2\" name=\"b\" scanCompressed=\"false\"");
    // a and b differ only in id, name, directory list, action and CPU usage, so their texts are
    // equal. c changes scanCompressed, so its text differs, and no text carries the name.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.find("name="), std::string::npos) << a;
}

} // namespace
