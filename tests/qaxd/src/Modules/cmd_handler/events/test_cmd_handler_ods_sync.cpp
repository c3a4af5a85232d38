// The synchronous on-demand scan of request 5: request texts to reports, with a fake
// per-file scan service answering from a fixture through the real module manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cmd_handler_ods_sync.h"
#include "events_util.h"
#include "fake_senders.h"
#include "kz_test_env.h"
#include "qaxd_module_mgr.h"

namespace {

// The fake scan service answers from this file. SetUp removes it, so a test without one gets no
// answer.
std::string FixturePath() { return KzTestRoot() + "/ods_sync_answer.txt"; }

const std::vector<FakeSpec> &Fakes()
{
    // The suite loads one fake AM module, whose spec points its ods_sync answer at the fixture.
    // The vector is static, so it is built only once.
    static const std::vector<FakeSpec> fakes = {{"AM", "fake_amscan", 0x500400, 0, "ods_sync=" + FixturePath()}};
    return fakes;
}

class OdsSync : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(Fakes());
        // Modules are initialised while the event thread is stopped. The thread is resumed before
        // the modules are started.
        qaxd_event_thread_stop();
        ModuleMgr::GetInstance()->InitAllModules();
        qaxd_event_thread_resume();
        ModuleMgr::GetInstance()->StartAllModules();
    }
    static void TearDownTestSuite() { ModuleMgr::GetInstance()->ReleaseAllModules(); }
    void SetUp() override
    {
        // Each test starts with the gate open and AM active, which undoes what BridgeDaemon-style
        // tests like BridgeCodes switch off.
        FakeSenders::SetGate(true);
        std::vector<std::string> features = {"AM"};
        ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
        unlink(FixturePath().c_str());
        // Marking the journal makes Find return only the lines written during this test.
        journal.Mark();
    }
    std::string Run(const std::string &request)
    {
        KzAm_VmId vm = "0000-0000-0000";
        wxString req = wxString::FromUTF8(request.c_str()), resp;
        // The call returns 0 even when the request fails, because failures are reported through
        // the errorCode inside the response text.
        EXPECT_EQ(0, am_scan_sync_manual(vm, req, resp));
        return std::string(resp.utf8_str());
    }
    Journal journal {ModuleEnv::Get().journal};
};

// This is the tail of every report in which nothing was scanned.
const char kEmpty[] = R"("numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";

// Every request that can't be converted gets errorCode 254. Batch and trace IDs are echoed only in
// the over-long path case, where they parsed before the path was rejected; the others report an
// empty traceID. No case reaches the service.
TEST_F(OdsSync, RequestsThatCannotBeConverted)
{
    const std::string long_path(1024, 'p');
    struct Case {
        const char *name;
        std::string request;
        std::string report;
    } cases[] = {
        {"not JSON", "scan please", std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
        {"missing key", R"({"batchID":"b","traceID":"t","action":1})",
         std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
        {"1024-byte path", R"({"batchID":"b1","traceID":"t1","action":1,"fileLists":["/ok",")" + long_path + "\"]}",
         std::string(R"({"errorCode":254,"batchID":"b1","traceID":"t1",)") + kEmpty},
        {"action as text", R"({"batchID":"b","traceID":"t","action":"3","fileLists":[]})",
         std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
        {"batch as number", R"({"batchID":5,"traceID":"t","action":3,"fileLists":[]})",
         std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
        {"path not a text", R"({"batchID":"b","traceID":"t","action":3,"fileLists":["/a",7]})",
         std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
        {"lists not an array", R"({"batchID":"b","traceID":"t","action":3,"fileLists":"/a"})",
         std::string(R"({"errorCode":254,"traceID":"",)") + kEmpty},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.report, Run(c.request));
    }
    EXPECT_TRUE(journal.Find({{"ev", "ods_sync"}}).empty());
}

TEST_F(OdsSync, ServiceAnswers)
{
    // The fixture gives a return code, scanned and infected counts, then one line per infected
    // file. A quarantine ID of "-" becomes "", and any other ID gets ".qtn" appended.
    KzWriteFile(FixturePath(), "rc 0\ncounts 3 2\n"
                               "file /data/a|Eicar_test_file|1|2|QTN-1|2\n"
                               "file /data/b|Troj.X|3|25|-|-5\n");
    EXPECT_EQ(R"({"errorCode":0,"batchID":"b7","traceID":"t7","numOfFileScanned":3,"numOfFileInfected":2,)"
              R"("infectedFiles":[{"eventType":"am","event":{"path":"/data/a","virusName":"Eicar_test_file",)"
              R"("virusMajorType":1,"action":3,"quarantineID":"QTN-1.qtn","errorCode":0}},)"
              R"({"eventType":"am","event":{"path":"/data/b","virusName":"Troj.X","virusMajorType":3,"action":1,)"
              R"("quarantineID":"","errorCode":-5}}]})",
              Run(R"({"batchID":"b7","traceID":"t7","action":3,"fileLists":["/data/a","/data/b","/data/c"]})"));
    auto lines = journal.Find({{"ev", "ods_sync"}});
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2", lines[0]["action"]); // agent 3 is engine 2
    EXPECT_EQ("3", lines[0]["n_paths"]);
    // Every requested path is passed to the service, including "/data/c", which the answer does
    // not mention.
    EXPECT_EQ("/data/a|/data/b|/data/c", lines[0]["paths"]);
    // The journal's receive line for this message type records which sender delivered the request.
    EXPECT_EQ(HexId(0x132000), journal.Find({{"ev", "recv"}, {"type", HexId(0x500401)}}).at(0)["from"]);
}

TEST_F(OdsSync, ActionsTracesAndEmptyLists)
{
    // The fixture's return code 6 comes back as the report's errorCode.
    KzWriteFile(FixturePath(), "rc 6\ncounts 0 0\n");
    struct Case {
        const char *name;
        std::string request;
        const char *action;
        const char *trace;
    } cases[] = {
        {"unknown action", R"({"batchID":"b","traceID":"t","action":9,"fileLists":[]})", "255", "t"},
        {"action 1", R"({"batchID":"b","traceID":"t","action":1,"fileLists":[]})", "25", "t"},
        {"action 5", R"({"batchID":"b","traceID":"t","action":5,"fileLists":[]})", "0", "t"},
        {"trace of 60 bytes",
         R"({"batchID":"b","traceID":")" + std::string(60, 'x') + R"(","action":4,"fileLists":[]})", "3", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        journal.Mark();
        // A 60-byte trace is cut to 47 bytes, both in the report and in what the service receives.
        std::string trace = c.trace ? c.trace : std::string(47, 'x');
        EXPECT_EQ(R"({"errorCode":6,"batchID":"b","traceID":")" + trace + "\"," + kEmpty, Run(c.request));
        auto lines = journal.Find({{"ev", "ods_sync"}});
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.action, lines[0]["action"]);
        EXPECT_EQ("0", lines[0]["n_paths"]);
        EXPECT_EQ(trace, lines[0]["trace"]);
    }
}

TEST_F(OdsSync, BridgeCodes)
{
    const std::string request = R"({"batchID":"b2","traceID":"t2","action":2,"fileLists":["/x"]})";
    // No answer attached: the request went with the event, so no identifiers.
    EXPECT_EQ(std::string(R"({"errorCode":255,)") + kEmpty, Run(request));

    std::vector<std::string> none;
    // An empty feature list deactivates AM, so the request gets 251 but its identifiers are still
    // echoed.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    EXPECT_EQ(std::string(R"({"errorCode":251,"batchID":"b2","traceID":"t2",)") + kEmpty, Run(request));

    FakeSenders::SetGate(false);
    // With the gate closed the request is refused with 247.
    EXPECT_EQ(std::string(R"({"errorCode":247,)") + kEmpty, Run(request));
    EXPECT_TRUE(journal.Find({{"ev", "ods_sync"}}).size() == 1u); // only the first reached the service
}

} // namespace
