// Request 5 through the command socket of the real qaxd (-n) with the real dispatcher and
// bridge: a fake per-file scan service answering from a fixture, and the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include "bridge_daemon.h"
#include "events_util.h"
#include "kz_test_env.h"

namespace {

// A daemon whose per-file scan service is fakemod answering from a fixture ("fake") or
// the real one ("real").
struct Daemon : BridgeDaemon {
    // The daemon's name takes the service kind as a suffix, so the fake and real runs get
    // different names ("odssync_fake", "odssync_real"). Setup is static so it can build the base's
    // setup before the base exists.
    explicit Daemon(const std::string &amscan) : BridgeDaemon("odssync_" + amscan, Setup(amscan)) {}
    static BridgeDaemon::Setup Setup(const std::string &amscan)
    {
        // Only the exact string "fake" selects the fakemod form. Any other value gets the real
        // service. The fake form carries the journal and fixture paths in the module argument
        // string after the ID 500400, so the fake service logs each request to the journal and
        // replies from the fixture.
        if (amscan == "fake")
            return {{"CORE:fake_amscan_0x500400.so:500400:journal=" + Journal() + ",ods_sync=" + Fixture()},
                    {"fake_amscan_0x500400"},
                    {},
                    {},
                    {}};
        return {{"CORE:qaxd_amscan.so:500400:"}, {}, {"qaxd_amscan.so", "libnovk.so"}, {"novk.key"}, {}};
    }
    static std::string Journal() { return KzTestRoot() + "/ods_journal.log"; }
    static std::string Fixture() { return KzTestRoot() + "/ods_answer.txt"; }
    // Sends request code 5 with the JSON as its body. The reply's result and body are checked
    // separately, because a failed request still comes back with result 0.
    AmctlReply Scan(const std::string &json) { return Request({"-c", "5", "-b", json}); }
    // Re-reads the whole journal on every call and keeps only the "ods_sync" lines. The journal
    // grows across rows, so callers compare counts taken before and after a request rather than
    // expect it to be empty.
    std::vector<std::map<std::string, std::string>> Requests()
    {
        std::vector<std::map<std::string, std::string>> out;
        for (auto &line : ReadJournal(Journal()))
            if (line["ev"] == "ods_sync")
                out.push_back(line);
        return out;
    }
};

// The tail shared by every expected report: zero counts and an empty list, plus the closing brace.
// Each row puts errorCode in front, and the batch and trace IDs too when the daemon echoes them.
const std::string kEmpty = R"("numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";

TEST(OdsSyncProcess, RequestsThroughTheCommandSocket)
{
    Daemon d("fake");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    // A single 1024-byte path is rejected with errorCode 254 and the IDs echoed, and the service
    // is never asked.
    const std::string long_path(1024, 'p');
    struct Row {
        const char *name;
        std::string fixture; // empty: no answer attached
        std::string request;
        std::string report;
        // The service does not see the request's action as sent: 3 arrives as "2", 9 as "255" and
        // 2 as "4". That is why the table records what the journal shows.
        const char *action; // as the service saw it; nullptr: the service was not asked
    } rows[] = {
        {"not JSON", "", "[1,", R"({"errorCode":254,"traceID":"",)" + kEmpty, nullptr},
        {"missing key", "", R"({"batchID":"b","traceID":"t","fileLists":[]})",
         R"({"errorCode":254,"traceID":"",)" + kEmpty, nullptr},
        {"1024-byte path", "", R"({"batchID":"b","traceID":"t","action":1,"fileLists":[")" + long_path + "\"]}",
         R"({"errorCode":254,"batchID":"b","traceID":"t",)" + kEmpty, nullptr},
        {"no answer", "", R"({"batchID":"b","traceID":"t","action":3,"fileLists":["/a"]})",
         R"({"errorCode":255,)" + kEmpty, "2"},
        {"unknown action, empty list", "rc 0\ncounts 0 0\n",
         R"({"batchID":"b","traceID":"t","action":9,"fileLists":[]})",
         R"({"errorCode":0,"batchID":"b","traceID":"t",)" + kEmpty, "255"},
        {"detections", "rc 0\ncounts 2 1\nfile /v/x|Eicar|1|3|Q1|2\n",
         R"({"batchID":"b9","traceID":"t9","action":2,"fileLists":["/v/x","/v/y"]})",
         R"({"errorCode":0,"batchID":"b9","traceID":"t9","numOfFileScanned":2,"numOfFileInfected":1,)"
         R"("infectedFiles":[{"eventType":"am","event":{"path":"/v/x","virusName":"Eicar","virusMajorType":1,)"
         R"("action":4,"quarantineID":"Q1.qtn","errorCode":0}}]})",
         "4"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The fixture is removed before every row so a previous row's answer cannot carry over.
        // Rows with an empty fixture run with no file at all, which gives errorCode 255 ("no
        // answer").
        unlink(Daemon::Fixture().c_str());
        if (!r.fixture.empty())
            KzWriteFile(Daemon::Fixture(), r.fixture);
        // The journal count is taken before the request, so each row checks only the line its own
        // request added.
        size_t before = d.Requests().size();
        AmctlReply a = d.Scan(r.request);
        EXPECT_EQ(0, a.result);
        EXPECT_EQ(r.report, a.body);
        auto seen = d.Requests();
        // A null action means the request failed validation before reaching the service, so the
        // journal must not grow.
        if (!r.action) {
            EXPECT_EQ(before, seen.size());
        } else {
            // ASSERT rather than EXPECT, because seen.back() would be invalid if no line had been
            // added.
            ASSERT_EQ(before + 1, seen.size());
            EXPECT_EQ(r.action, seen.back()["action"]);
        }
    }
}

TEST(OdsSyncProcess, RealScanServiceAcceptsAndAttachesNothing)
{
    Daemon d("real");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    // Waits until the agent log names module 0x00500400 before scanning, so the request reaches a
    // loaded service.
    ASSERT_TRUE(WaitForLine(d.agent.LogFile(), "0x00500400")) << KzReadFile(d.agent.LogFile());
    AmctlReply a = d.Scan(R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/etc/hostname"]})");
    EXPECT_EQ(0, a.result);
    // The real service accepts the request but attaches no answer, so the report has errorCode 255
    // and no batch or trace IDs.
    EXPECT_EQ(R"({"errorCode":255,)" + kEmpty, a.body);
    EXPECT_TRUE(WaitForLine(d.agent.LogFile(), "convert_ods_sync_result is NULL"));
}

} // namespace
