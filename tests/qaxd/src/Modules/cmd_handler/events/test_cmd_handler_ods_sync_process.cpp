// Request 5 through the command socket of the real qaxd (-n) with the real dispatcher and
// bridge: a fake per-file scan service answering from a fixture, and the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include "daemon_test_util.h"
#include "events_util.h"
#include "kz_test_env.h"

namespace {

struct Answer {
    int result = -99;
    std::string body;
};

class Daemon {
public:
    // amscan: "fake" (fakemod answering from the fixture) or "real" (qaxd_amscan.so).
    explicit Daemon(const std::string &amscan) : agent("odssync_" + amscan)
    {
        for (const char *lib : {"qaxd_evdispatcher.so", "qaxd_cmdhandler.so", "libkzam.so", "libkza_core.so"})
            Copy(std::string("lib/") + lib, agent.lib_dir + lib, 0755);
        Copy("kza_core.key", agent.bin_dir + "kza_core.key", 0600);
        std::vector<std::string> specs = {"CORE:qaxd_evdispatcher.so:119000:", "CORE:qaxd_cmdhandler.so:132000:"};
        fixture = agent.root + "/ods_answer.txt";
        if (amscan == "fake") {
            agent.InstallFake("fake_amscan");
            specs.push_back("CORE:fake_amscan.so:500400:journal=" + agent.journal + ",ods_sync=" + fixture);
        } else {
            for (const char *lib : {"qaxd_amscan.so", "libnovk.so"})
                Copy(std::string("lib/") + lib, agent.lib_dir + lib, 0755);
            Copy("novk.key", agent.bin_dir + "novk.key", 0600);
            specs.push_back("CORE:qaxd_amscan.so:500400:");
        }
        agent.WriteMapping(specs);
        pid = agent.Start({"-n", "-v", "7", "-P", "1", "-d", agent.work_dir}, {"FAKEMOD_ID_fake_amscan=500400"});
        socket = agent.work_dir + "am_cmd_socket";
    }
    bool Ready()
    {
        return WaitForLine(agent.LogFile(), "Create cmd_handler_main_thread to accept IPC commands") &&
               WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; });
    }
    Answer Request(const std::string &json)
    {
        ToolRun run = RunTool({KzToolPath("amctl"), "-s", socket, "-c", "5", "-b", json});
        Answer a;
        unsigned len = 0;
        size_t nl = run.out.find('\n');
        if (run.status != 0 || nl == std::string::npos ||
            sscanf(run.out.c_str(), "seq=%*u result=%d len=%u", &a.result, &len) != 2)
            ADD_FAILURE() << "amctl: " << run.status << " " << run.out << run.err;
        else
            a.body = run.out.substr(nl + 1, len);
        return a;
    }
    std::vector<std::map<std::string, std::string>> Requests()
    {
        std::vector<std::map<std::string, std::string>> out;
        for (auto &line : ReadJournal(agent.journal))
            if (line["ev"] == "ods_sync")
                out.push_back(line);
        return out;
    }

    AgentRoot agent;
    pid_t pid;
    std::string socket, fixture;

private:
    static void Copy(const std::string &from, const std::string &to, int mode)
    {
        KzWriteFile(to, KzReadFile(KzAgentPath(from)), mode);
    }
};

const std::string kEmpty = R"("numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";

TEST(OdsSyncProcess, RequestsThroughTheCommandSocket)
{
    Daemon d("fake");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    const std::string long_path(1024, 'p');
    struct Row {
        const char *name;
        std::string fixture; // empty: no answer attached
        std::string request;
        std::string report;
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
        unlink(d.fixture.c_str());
        if (!r.fixture.empty())
            KzWriteFile(d.fixture, r.fixture);
        size_t before = d.Requests().size();
        Answer a = d.Request(r.request);
        EXPECT_EQ(0, a.result);
        EXPECT_EQ(r.report, a.body);
        auto seen = d.Requests();
        if (!r.action) {
            EXPECT_EQ(before, seen.size());
        } else {
            ASSERT_EQ(before + 1, seen.size());
            EXPECT_EQ(r.action, seen.back()["action"]);
        }
    }
}

TEST(OdsSyncProcess, RealScanServiceAcceptsAndAttachesNothing)
{
    Daemon d("real");
    ASSERT_TRUE(d.Ready()) << d.agent.Err(d.pid);
    ASSERT_TRUE(WaitForLine(d.agent.LogFile(), "0x00500400")) << KzReadFile(d.agent.LogFile());
    Answer a = d.Request(R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/etc/hostname"]})");
    EXPECT_EQ(0, a.result);
    EXPECT_EQ(R"({"errorCode":255,)" + kEmpty, a.body);
    EXPECT_TRUE(WaitForLine(d.agent.LogFile(), "convert_ods_sync_result is NULL"));
}

} // namespace
