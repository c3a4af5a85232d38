// The feature manager. Its singleton keeps what it read for the life of the process, so
// every case reads its mapping in a child process of its own.
#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a forked child; body returns "" or what went wrong.
std::string RunInChild(const std::function<std::string()> &body)
{
    // The child writes its message into the pipe and leaves with _exit, which skips the gtest and
    // atexit teardown inherited by the fork.
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string error;
        try {
            error = body();
        } catch (const std::exception &e) {
            error = std::string("exception: ") + e.what();
        }
        ssize_t w = write(fds[1], error.data(), error.size());
        (void)w;
        close(fds[1]);
        _exit(0);
    }
    // The parent closes its write end first; otherwise read would never see end of file once the
    // child finishes.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a nonzero exit adds a note, so the result is never empty and the caller's
    // comparison with "" fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (child did not exit normally)";
    return out;
}

// gtest assertions made in the child would never reach the parent. This macro instead returns the
// source line and a message as the child's result. The do/while(0) wrapper makes it a single
// statement.
#define CHECK_OR_RETURN(cond, what)                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::ostringstream os_;                                                                                    \
            os_ << __LINE__ << ": " << what;                                                                           \
            return os_.str();                                                                                          \
        }                                                                                                              \
    } while (0)

class FeatureMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzTestRoot();
        // Each test gets its own empty directory, so mapping and ini files do not carry over
        // between tests.
        dir = KzTempDir("features");
    }
    // Writes the mapping, then in a child: cd, load with platform and hook flag, run check.
    std::string Load(const std::vector<std::string> &specs, uint32_t platform, bool hook,
                     const std::function<std::string(FeatureMgr *, bool)> &check)
    {
        // Empty specs write no mapping. This keeps a feature_set_mapping.cfg that the test
        // prepared itself with mkmapping.
        if (!specs.empty())
            WriteMapping(dir + "/feature_set_mapping.cfg", specs);
        std::string d = dir;
        // The lambda captures by value so that the child sees its own copies. The child changes
        // into the directory holding the mapping, installs log capture so check can read the log,
        // and then loads.
        return RunInChild([=] {
            if (chdir(d.c_str()) != 0)
                return std::string("chdir");
            LogCapture::Install();
            FeatureMgr *fm = FeatureMgr::GetInstance();
            fm->Init(platform, hook);
            bool ok = fm->LoadFeatureSetMappingFile();
            return check(fm, ok);
        });
    }
    // Module paths in the loaded info are this directory plus the bare file name from the mapping.
    std::string lib() { return KzTestRoot() + "/opt/kz_agent/lib/"; }
    std::string dir;
};

// Ids are returned in the order GetModuleInfoList gives them; the expectations below show
// ascending order.
std::vector<uint32_t> ids_of(FeatureMgr *fm)
{
    std::vector<QAXDModuleInfo_t> list;
    fm->GetModuleInfoList(list);
    std::vector<uint32_t> ids;
    for (const auto &m : list)
        ids.push_back(m.module_id);
    return ids;
}

// A "-p" spec switches the platform for the specs that follow. Running on platform 2 reads both
// platform 2 sections (ids 0x200, 0x300 and 0x400) and skips the CORE entry of platform 1.
TEST_F(FeatureMgrTest, ReadsOnlyTheElementsOfTheRunningPlatform)
{
    std::string lib_dir = lib();
    EXPECT_EQ(
        Load({"-p", "1", "CORE:a.so:100:x=1", "-p", "2", "CORE:b.so:200:y=2", "AM:c.so:300", "-p", "2", "IM:d.so:400"},
             2, false,
             [lib_dir](FeatureMgr *fm, bool ok) -> std::string {
                 CHECK_OR_RETURN(ok, "load failed");
                 CHECK_OR_RETURN(ids_of(fm) == (std::vector<uint32_t> {0x200, 0x300, 0x400}), "ids");
                 QAXDModuleInfo_t info;
                 CHECK_OR_RETURN(fm->GetModuleInfoByModuleID(0x200, info), "0x200 missing");
                 CHECK_OR_RETURN(info.path == lib_dir + "b.so" && info.args == "y=2", info.path << " " << info.args);
                 CHECK_OR_RETURN(!fm->GetModuleInfoByModuleID(0x100, info), "platform 1 was read");
                 return "";
             }),
        "");
}

// The second definition of 0x47d000, written with a 0x prefix, keeps the path and args of the
// first one. SAP still lists that id among its modules.
TEST_F(FeatureMgrTest, FirstDefinitionOfAModuleWinsAndItsIdServesEveryFeature)
{
    std::string lib_dir = lib();
    EXPECT_EQ(Load({"AM:scan.so:47d000:first=1", "SAP:other.so:0x47d000:second=2", "SAP:sap.so:564000"}, 1, false,
                   [lib_dir](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       QAXDModuleInfo_t info;
                       CHECK_OR_RETURN(fm->GetModuleInfoByModuleID(0x47d000, info), "missing");
                       CHECK_OR_RETURN(info.path == lib_dir + "scan.so" && info.args == "first=1", info.args);
                       std::vector<std::string> f = {"SAP"};
                       std::vector<uint32_t> ids;
                       fm->GetModuleIDByActiveFeatures(f, ids);
                       CHECK_OR_RETURN(ids == (std::vector<uint32_t> {0x47d000, 0x564000}), "SAP ids");
                       return "";
                   }),
              "");
}

// A duplicated AM and the unknown NOPE are tolerated. CORE and TEST are appended to the caller's
// feature vector. Id 0x119000, listed under both CORE and TEST, appears once, and the result is
// sorted. With no features, only the ids of CORE and TEST come back.
TEST_F(FeatureMgrTest, ActiveFeaturesGiveSortedDistinctIdsWithCoreAndTest)
{
    EXPECT_EQ(
        Load({"AM:scan.so:47d000", "AM:amscan.so:500400", "CORE:disp.so:119000", "CORE:bridge.so:132000",
              "TEST:t.so:600400", "TEST:disp.so:119000", "IM:im.so:596000"},
             1, false,
             [](FeatureMgr *fm, bool ok) -> std::string {
                 CHECK_OR_RETURN(ok, "load failed");
                 std::vector<std::string> f = {"AM", "AM", "NOPE"};
                 std::vector<uint32_t> ids;
                 fm->GetModuleIDByActiveFeatures(f, ids);
                 CHECK_OR_RETURN(ids == (std::vector<uint32_t> {0x119000, 0x132000, 0x47d000, 0x500400, 0x600400}),
                                 "ids");
                 CHECK_OR_RETURN(f == (std::vector<std::string> {"AM", "AM", "NOPE", "CORE", "TEST"}), "features");
                 std::vector<std::string> none;
                 ids.clear();
                 fm->GetModuleIDByActiveFeatures(none, ids);
                 CHECK_OR_RETURN(ids == (std::vector<uint32_t> {0x119000, 0x132000, 0x600400}), "always-active");
                 return "";
             }),
        "");
}

// On platform 1 with hook support, rtscan's flag turns to 0 and bmadapter's turns to 1, while
// other modules keep their args. An ini line for the full rtscan path still replaces its args
// afterwards.
TEST_F(FeatureMgrTest, HookSupportOverridesThreeModulesUnlessTheIniSaysOtherwise)
{
    std::vector<std::string> specs = {"AM:libqaxd_kza_rtscan.so:319000:rtscan_hook_enable=1",
                                      "BM:libqaxd_bmadapter.so:519000:bm_hook_enable=0", "CORE:x.so:119000:keep=1"};
    std::string lib_dir = lib();
    KzWriteFile(dir + "/kz_am.ini", "main=debug_level=5\n" + lib_dir + "libqaxd_kza_rtscan.so=from_ini=1\n");
    std::string ini = dir + "/kz_am.ini";
    EXPECT_EQ(Load(specs, 1, true,
                   [lib_dir, ini](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       QAXDModuleInfo_t rt, bm, x;
                       fm->GetModuleInfoByModuleID(0x319000, rt);
                       fm->GetModuleInfoByModuleID(0x519000, bm);
                       fm->GetModuleInfoByModuleID(0x119000, x);
                       CHECK_OR_RETURN(rt.args == "rtscan_hook_enable=0", rt.args);
                       CHECK_OR_RETURN(bm.args == "bm_hook_enable=1", bm.args);
                       CHECK_OR_RETURN(x.args == "keep=1", x.args);
                       fm->ParseArgumentFile(ini.c_str());
                       fm->GetModuleInfoByModuleID(0x319000, rt);
                       CHECK_OR_RETURN(rt.args == "from_ini=1", rt.args);
                       return "";
                   }),
              "");
    // Platform 1 without hooks and platform 2 with hooks both leave the rtscan args as mapped.
    for (uint32_t platform : {1u, 2u}) {
        bool hook = platform == 2; // platform 1 without hooks, platform 2 with: no override
        EXPECT_EQ(Load(platform == 1 ? specs : std::vector<std::string> {"-p", "2", specs[0], specs[1]}, platform, hook,
                       [](FeatureMgr *fm, bool ok) -> std::string {
                           CHECK_OR_RETURN(ok, "load failed");
                           QAXDModuleInfo_t rt;
                           fm->GetModuleInfoByModuleID(0x319000, rt);
                           CHECK_OR_RETURN(rt.args == "rtscan_hook_enable=1", rt.args);
                           return "";
                       }),
                  "")
            << platform;
    }
}

// Ids are read as hexadecimal: 47d000 becomes 4706304 in the debug log. "12zz" keeps its valid
// prefix 0x12 and logs a failure. 1ffffffff is cut to 32 bits, giving 0xffffffff.
TEST_F(FeatureMgrTest, ModuleIdsAreHexadecimalWithOrWithoutPrefix)
{
    EXPECT_EQ(Load({"AM:a.so:47d000", "AM:b.so:0x500400", "AM:c.so:12zz"}, 1, false,
                   [](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       CHECK_OR_RETURN(ids_of(fm) == (std::vector<uint32_t> {0x12, 0x47d000, 0x500400}), "ids");
                       CHECK_OR_RETURN(LogCapture::Contains("Covert plugin ID failed: moduleIDString=12zz"),
                                       "garbage log");
                       CHECK_OR_RETURN(LogCapture::Contains("Covert module ID from 47d000 to 4706304"), "debug log");
                       CHECK_OR_RETURN(fm->CovertModuleID("0x47d000") == 0x47d000, "prefix");
                       CHECK_OR_RETURN(fm->CovertModuleID("1ffffffff") == 0xffffffffu, "truncation");
                       return "";
                   }),
              "");
}

// Names containing a slash, or equal to "." or "..", are refused with a log line, while the other
// modules of the feature still load. In the second load the only module is refused, so no feature
// remains and the load fails.
TEST_F(FeatureMgrTest, ModuleNamesThatAreNotPlainFileNamesAreRefused)
{
    std::string lib_dir = lib();
    EXPECT_EQ(Load({"AM:../evil.so:100", "AM:sub/x.so:200", "AM:..:300", "AM:.:350", "AM:/abs.so:400", "AM:good.so:500",
                    "CORE:core.so:119000"},
                   1, false,
                   [lib_dir](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       CHECK_OR_RETURN(ids_of(fm) == (std::vector<uint32_t> {0x500, 0x119000}), "ids");
                       for (const char *bad : {"../evil.so", "sub/x.so", "..", ".", "/abs.so"})
                           CHECK_OR_RETURN(LogCapture::Contains(std::string("Module name \"") + bad +
                                                                "\" of feature AM is not a plain file name, refused"),
                                           bad);
                       std::vector<std::string> f = {"AM"};
                       std::vector<uint32_t> ids;
                       fm->GetModuleIDByActiveFeatures(f, ids);
                       CHECK_OR_RETURN(ids == (std::vector<uint32_t> {0x500, 0x119000}), "active ids");
                       return "";
                   }),
              "");
    EXPECT_EQ(Load({"AM:../evil.so:100"}, 1, false,
                   [](FeatureMgr *, bool ok) -> std::string {
                       CHECK_OR_RETURN(!ok, "loaded");
                       CHECK_OR_RETURN(LogCapture::Contains("No features found from the XML content"), "log");
                       return "";
                   }),
              "");
}

// A mapping is normally written through the mkmapping tool. A "PLAIN:" entry is written as it
// stands and so fails to parse. The empty entry is encrypted and fails to parse as well.
TEST_F(FeatureMgrTest, BrokenMappingsFailTheLoadWithTheirReason)
{
    struct Case {
        const char *name;
        const char *xml; // encrypted as it stands; none = no file; "PLAIN:" = not encrypted
        const char *log;
    } cases[] = {
        {"missing", nullptr, "Decrypt file feature_set_mapping.cfg failed"},
        {"not encrypted", "PLAIN:<M><P platform=\"1\"><F name=\"AM\"><m name=\"a.so\" id=\"1\"/></F></P></M>",
         "Parse XML buffer failed: rc="},
        {"empty", "", "Parse XML buffer failed: rc="},
        {"feature without name", "<M><P platform=\"1\"><F><m name=\"a.so\" args=\"\" id=\"1\"/></F></P></M>",
         "product platform 1, can not find feature name"},
        {"module without id", "<M><P platform=\"1\"><F name=\"AM\"><m name=\"a.so\" args=\"\"/></F></P></M>",
         "Invalid feature attributes"},
        {"module without name", "<M><P platform=\"1\"><F name=\"AM\"><m id=\"1\"/></F></P></M>",
         "Invalid feature attributes"},
        {"no platform attribute", "<M><P><F name=\"AM\"><m name=\"a.so\" id=\"1\"/></F></P></M>",
         "No features found from the XML content"},
        {"other platform", "<M><P platform=\"2\"><F name=\"AM\"><m name=\"a.so\" id=\"1\"/></F></P></M>",
         "No features found from the XML content"},
    };
    for (const auto &c : cases) {
        std::string cfg = dir + "/feature_set_mapping.cfg";
        // Removing the file keeps an earlier case's mapping from surviving into the next case; the
        // "missing" case depends on this.
        unlink(cfg.c_str());
        if (c.xml) {
            bool plain = strncmp(c.xml, "PLAIN:", 6) == 0;
            KzWriteFile(plain ? cfg : dir + "/mapping.xml", plain ? c.xml + 6 : c.xml);
            if (!plain) {
                ASSERT_EQ(RunTool({KzToolPath("mkmapping"), "--xml", dir + "/mapping.xml", cfg}).status, 0);
            }
        }
        std::string expect = c.log;
        // Empty specs make Load keep the file prepared above.
        EXPECT_EQ(Load({}, 1, false,
                       [expect](FeatureMgr *, bool ok) -> std::string {
                           CHECK_OR_RETURN(!ok, "loaded");
                           CHECK_OR_RETURN(LogCapture::Contains(expect), "no \"" << expect << "\"");
                           return "";
                       }),
                  "")
            << c.name;
    }
}

TEST_F(FeatureMgrTest, MappingWithoutArgumentsGivesAnEmptyArgumentString)
{
    // A module without an args attribute gets an empty argument string. A feature with no modules
    // does not fail the load.
    KzWriteFile(dir + "/mapping.xml",
                "<M><P platform=\"1\"><F name=\"CORE\"><m name=\"a.so\" id=\"119000\"/></F><F name=\"E\"/></P></M>");
    ASSERT_EQ(
        RunTool({KzToolPath("mkmapping"), "--xml", dir + "/mapping.xml", dir + "/feature_set_mapping.cfg"}).status, 0);
    EXPECT_EQ(Load({}, 1, false,
                   [](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       QAXDModuleInfo_t info;
                       CHECK_OR_RETURN(fm->GetModuleInfoByModuleID(0x119000, info) && info.args.empty(), info.args);
                       return "";
                   }),
              "");
}

TEST_F(FeatureMgrTest, IniLinesReplaceArgumentsByFullModulePath)
{
    std::string lib_dir = lib();
    // Each ini line has the form path=args, keyed by the full module path. A later line for the
    // same path wins. A line without "=", an empty line or an empty value is logged as failed. The
    // "main" line is logged. A short name or an unmapped path changes nothing.
    KzWriteFile(dir + "/kz_am.ini", "main=qaxd_max_event=10,debug_level=7\n" + lib_dir + "a.so=ini=1,b=2\r\n" +
                                        "garbage\n\n" + lib_dir + "b.so=\n" + "b.so=short=1\n" + lib_dir +
                                        "a.so=second=1\n" + lib_dir + "zzz.so=x=1");
    std::string ini = dir + "/kz_am.ini";
    EXPECT_EQ(Load({"AM:a.so:100:map=1", "AM:b.so:200:map=2"}, 1, false,
                   [lib_dir, ini](FeatureMgr *fm, bool ok) -> std::string {
                       CHECK_OR_RETURN(ok, "load failed");
                       LogCapture::Clear();
                       CHECK_OR_RETURN(fm->ParseArgumentFile(ini.c_str()), "parse");
                       QAXDModuleInfo_t a, b;
                       fm->GetModuleInfoByModuleID(0x100, a);
                       fm->GetModuleInfoByModuleID(0x200, b);
                       CHECK_OR_RETURN(a.args == "second=1", a.args); // later lines win
                       CHECK_OR_RETURN(b.args == "map=2", b.args);    // the short name matches nothing
                       CHECK_OR_RETURN(LogCapture::Contains("Parse argument line failed: \"garbage\""), "garbage");
                       CHECK_OR_RETURN(LogCapture::Contains("Parse argument line failed: \"\""), "empty line");
                       CHECK_OR_RETURN(LogCapture::Contains("Parse argument line failed: \"" + lib_dir + "b.so=\""),
                                       "nothing after =");
                       CHECK_OR_RETURN(
                           LogCapture::Contains("pluginName=main, pluginArgs=qaxd_max_event=10,debug_level=7"),
                           "main line");
                       // A missing ini file still counts as success.
                       CHECK_OR_RETURN(fm->ParseArgumentFile("/nonexistent/kz_am.ini"), "missing ini");
                       return "";
                   }),
              "");
}

TEST_F(FeatureMgrTest, DumpListsBothMaps)
{
    std::string lib_dir = lib();
    EXPECT_EQ(Load({"AM:a.so:47d000:x=1", "CORE:d.so:119000"}, 1, false,
                   [lib_dir](FeatureMgr *fm, bool) -> std::string {
                       LogCapture::Clear();
                       fm->Dump();
                       // Each expected line is searched for framed as "| line |" in the captured
                       // log.
                       for (std::string line :
                            {std::string(">>> DumpFeatureSetMap(), m_featureSetMap.size()=2"),
                             std::string("  Feature AM contains modules:"), std::string("    Module ID: 0x0047d000"),
                             std::string(">>> DumpModuleInfoMap(), m_ModuleInfoMap.size()=2"),
                             "  Module ID=0x0047d000, Name=" + lib_dir + "a.so, Args=x=1",
                             std::string("<<< DumpModuleInfoMap()")})
                           CHECK_OR_RETURN(LogCapture::Contains("| " + line + " |"), "no \"" << line << "\"");
                       return "";
                   }),
              "");
}

} // namespace
