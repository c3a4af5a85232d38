// The command server over real sockets: connection handling, the registry, every request
// code through the dispatcher, and the refusals of unsafe input.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kz_test_env.h"
#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_test_server.h"

namespace {

std::string IntBody(int v) { return std::string(reinterpret_cast<char *>(&v), sizeof v); }
std::string Hex(size_t n, const char *byte = "11")
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += byte;
    return s;
}
uint32_t LenWord(const std::string &s, size_t off)
{
    uint32_t v = 0;
    if (s.size() >= off + 4)
        memcpy(&v, s.data() + off, 4);
    return v;
}

struct Row {
    uint32_t code;
    const char *vm;
    std::string body;
    std::string script;
    int rc;
    std::string response;             // expected body (only checked when rc is 0)
    std::vector<std::string> journal; // substrings of the one journal line; empty: no bridge call
};

} // namespace

TEST_F(KzamServerTest, EveryRequestCodeReachesItsBridgeFunction)
{
    const std::string nul(1, '\0');
    const Row rows[] = {
        {2,
         "vm-1",
         "<AmSecurityConfig tenantId=\"5\"/>",
         "",
         0,
         "",
         {"am_set_vm_config", "\"vm\":\"vm-1\"", "\"pushed\":1", "tenantId=\\\"5\\\""}},
        {3, "vm-1", "", "3 rc=7", 7, "", {"am_scan_enqueue_scheduled", "\"vm\":\"vm-1\""}},
        {4, "vm-1", "", "", 0, "", {"am_scan_enqueue_manual", "\"vm\":\"vm-1\""}},
        {5,
         "vm-1",
         "{\"files\":[\"/a\"]}",
         "5 text=report%C3%A9",
         0,
         "report\xC3\xA9",
         {"am_scan_sync_manual", "\"request\":\"{\\\"files\\\":[\\\"/a\\\"]}\""}},
        {6, "vm-1", "", "", 0, "", {"am_scan_cancel", "\"vm\":\"vm-1\""}},
        {7,
         "vm-1",
         "",
         "",
         0,
         "<AmStatus scanFlag=\"true\" scanStatus=\"3\" scanType=\"1\" imScanStatus=\"2\" imScanType=\"1\" "
         "rcScanStatus=\"5\" sapAdapterOutOfDate=\"true\" driverOfflineReason=\"7\" driverFallback=\"true\"/>",
         {"am_scan_get_status", "\"vm\":\"vm-1\""}},
        {8, "", "", "", 0, "", {"am_update_engine"}},
        {9, "", "", "9 rc=2", 2, "", {"am_update_pattern"}},
        {10, "", "", "", 0, "<KzvaStatus kzamModulesReady=\"true\"/>", {"am_get_kzva_status"}},
        {11, "vm-1", "", "", 0, "", {"am_delete_vm", "\"vm\":\"vm-1\""}},
        {12, "vm-1", "", "", 0, "", {"am_stop_vm", "\"vm\":\"vm-1\""}},
        {13, "vm-1", "", "", 0, "", {"am_vmotion_save", "\"vm\":\"vm-1\""}},
        {14, "vm-1", "", "", 0, "", {"am_vmotion_restore", "\"vm\":\"vm-1\""}},
        {15, "vm-1", "", "", 0, "", {"im_scan_enqueue_baseline", "\"vm\":\"vm-1\""}},
        {16, "vm-1", "", "", 0, "", {"im_scan_enqueue_incremental", "\"vm\":\"vm-1\""}},
        {17, "vm-1", "q-123" + nul + "junk", "", 0, "", {"am_quarantine_file_restore", "\"id\":\"q-123\""}},
        {18,
         "vm-1",
         "scan me",
         "18 text=found",
         0,
         "found",
         {"am_recommendation_scan", "\"timeout\":570", "\"request\":\"scan me\""}},
        {19, "vm-1", "hello", "", 0, "", {"am_notify", "\"body\":\"68656c6c6f\"", "\"len\":5"}},
        {20, "", IntBody(1), "", 0, "", {"am_set_sapscan_ability", "\"value\":1"}},
        {21, "vm-1", IntBody(3), "", 0, "", {"am_set_agent_activation", "\"value\":3", "\"vm\":\"vm-1\""}},
        {22, "", "", "22 rc=4", 4, "", {"am_get_metrics"}}, // a failing filler: its result, no body
        {23, "", "", "", 0, "", {"am_rts_schedule_check"}},
        {24, "vm-1", "inv-req", "", 0, "", {"ac_build_inventory", "\"len\":7"}},
        {25, "vm-1", "x", "25 text=inv", 0, "inv" + nul, {"ac_get_inventory"}},
        {26, "vm-1", "", "26 rc=-1", -1, "", {"ac_set_rulesets", "\"len\":0"}},
        {27, "vm-1", "cfg", "", 0, "", {"ac_set_config", "\"body\":\"636667\""}},
        {28, "vm-1", "s", "28 hex=" + Hex(64), 0, "", {"ac_get_status"}},
        {29, "vm-1", "ignored", "29 hex=010203", 0, "\x01\x02\x03", {"ac_get_metrics", "\"len\":0"}},
        {30, "vm-1", "p", "30 hex=" + Hex(16), 0, "", {"ac_check_running_process_status"}},
        {31, "vm-1", "ind", "31 text=i", 0, "i", {"am_get_sensor_indicator", "\"vm\":\"\"", "\"len\":3"}},
        {32, "", "act", "32 text=a rc=4", 4, "", {"am_get_sensor_activity"}},
        {34, "vm-1", "rtim", "", 0, "", {"rtim_set_config", "\"len\":4"}},
        {35, "vm-1", "xdr", "", 0, "", {"sensor_set_xdr_config", "\"len\":3"}},
        {36, "", "top.json", "", 0, "", {"am_get_rts_topn_scanned_files", "\"path\":\"../diag/top.json\""}},
        {37, "", "busy.json", "", 0, "", {"am_get_rts_topn_busy_process", "\"path\":\"../diag/busy.json\""}},
        {38, "", "dirs.json", "", 0, "", {"am_get_rts_topn_dir_path", "\"path\":\"../diag/dirs.json\""}},
        {39, "", "", "", 0, "", {"am_ipc_hang_test"}},
        {40, "", "cmd", "40 text=done", 0, "done", {"sensor_handle_command", "\"len\":3"}},
        {41, "", IntBody(0), "", 0, "", {"am_set_self_protection", "\"value\":0"}},
        {42, "vm-1", "b", "", 0, "", {"im_build_baseline"}},
        {43, "vm-1", "c", "", 0, "", {"im_scan_for_changes"}},
        {44, "vm-1", "r", "", 0, "", {"im_set_ruleset"}},
        {45, "vm-1", "s", "45 hex=" + Hex(60), 0, "", {"im_get_status"}},
        {46, "vm-1", "m", "", 0, "", {"im_migrate_baseline"}},
        {47, "vm-1", "", "47 text=baseline", 0, "baseline" + nul, {"im_get_baseline"}},
        {48, "", "", "48 text={\"session\":1}", 0, "{\"session\":1}", {"sap_get_status"}},
        // Refusals: no bridge call.
        {0, "", "", "", -1, "", {}},
        {49, "", "", "", -1, "", {}},
        {20, "", "ab", "", -1, "", {}},
        {21, "vm-1", "", "", -1, "", {}},
        {41, "", "abc", "", -1, "", {}},
        {3, "..", "", "", -1, "", {}},
        {3, "a/b", "", "", -1, "", {}},
        {7, "", "", "", -1, "", {}},
        {17, "vm-1", "../../etc/passwd", "", -1, "", {}},
        {17, "vm-1", "", "", -1, "", {}},
        {36, "", "", "", -1, "", {}},
        {37, "", "../x", "", -1, "", {}},
        {38, "", "..", "", -1, "", {}},
        // A record whose length word runs past its block is not sent.
        {28, "vm-1", "s", "28 hex=" + Hex(64) + " len=100000", -1, "", {"ac_get_status"}},
        {45, "vm-1", "s", "45 hex=" + Hex(8), -1, "", {"im_get_status"}},
        {29, "vm-1", "", "29 hex=0102 len=50000", -1, "", {"ac_get_metrics"}},
        // A text answer without its NUL is not sent.
        {25, "vm-1", "x", "25 text=inv unterminated=1", -1, "", {"ac_get_inventory"}},
    };
    StartServer();
    KzamClient c;
    ASSERT_TRUE(c.connected());
    uint32_t seq = 100;
    for (const Row &r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " body " + std::to_string(r.body.size()));
        Script(r.script);
        size_t before = Journal().size();
        Response rsp = c.Call(r.code, r.body, r.vm, ++seq);
        ASSERT_TRUE(rsp.ok);
        EXPECT_EQ(rsp.seq, seq);
        EXPECT_EQ(rsp.result, r.rc);
        if (r.rc == 0 && (r.code == 28 || r.code == 30 || r.code == 45)) {
            size_t off = r.code == 28 ? 56 : r.code == 30 ? 8 : 52;
            EXPECT_EQ(rsp.len, rsp.body.size());
            EXPECT_EQ(LenWord(rsp.body, off), rsp.body.size());
        } else if (r.rc == 0) {
            EXPECT_EQ(rsp.body, r.response);
        } else {
            EXPECT_TRUE(rsp.body.empty());
        }
        auto journal = Journal();
        if (r.journal.empty()) {
            EXPECT_EQ(journal.size(), before);
        } else {
            ASSERT_EQ(journal.size(), before + 1);
            for (const std::string &s : r.journal)
                EXPECT_NE(journal.back().find(s), std::string::npos) << s << " in " << journal.back();
        }
    }
}

TEST_F(KzamServerTest, ConnectionEdgeCases)
{
    // A socket file left by an earlier run does not stop the server.
    KzWriteFile(work_ + "/" KZAM_CMD_SOCKET_NAME, "stale");
    StartServer();
    struct stat st;
    ASSERT_EQ(stat(KZAM_CMD_SOCKET_NAME, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No body: the bridge gets none. A header in pieces is one header.
    {
        KzamClient c;
        KzAmRqHdr hdr;
        memset(&hdr, 0, sizeof hdr);
        hdr.seq = 9;
        hdr.code = 19;
        strcpy(hdr.vm_id, "vm-2");
        for (size_t off = 0; off < sizeof hdr; off += 5) {
            ASSERT_TRUE(c.SendRaw(reinterpret_cast<char *>(&hdr) + off, std::min<size_t>(5, sizeof hdr - off)));
            usleep(2000);
        }
        Response r = c.Read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.seq, 9u);
        EXPECT_EQ(r.result, 0);
        EXPECT_NE(Journal().back().find("\"len\":0"), std::string::npos);
        // Two requests back to back are answered in order.
        ASSERT_TRUE(c.Send(4, "", "vm-2", 21));
        ASSERT_TRUE(c.Send(6, "", "vm-2", 22));
        EXPECT_EQ(c.Read().seq, 21u);
        EXPECT_EQ(c.Read().seq, 22u);
    }
    // A failing text answer: the header announces the text, no body follows.
    {
        Script("5 rc=3 text=%C3%A9t%C3%A9");
        KzamClient c;
        Response r = c.Call(5, "", "vm-2", 1);
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.len, 5u); // UTF-8 bytes of the answer
        EXPECT_TRUE(r.body.empty());
        Script("");
        EXPECT_EQ(c.Call(4, "", "vm-2", 2).seq, 2u); // the next header was not taken for a body
    }
    // A VM identifier without its NUL is cut to 47 characters.
    {
        KzamClient c;
        std::string vm(48, 'v');
        Response r = c.Call(4, "", vm.c_str(), 3);
        EXPECT_EQ(r.result, 0);
        EXPECT_NE(Journal().back().find("\"vm\":\"" + std::string(47, 'v') + "\""), std::string::npos);
    }
    // More body announced than sent, then closed: no response, logged, unregistered.
    {
        ClearCapturedLog();
        {
            KzamClient c;
            ASSERT_TRUE(c.Send(19, "abc", "vm-2", 4, 100));
        }
        EXPECT_TRUE(WaitFor([] { return CapturedLog().find("request read body failed") != std::string::npos; }));
        EXPECT_TRUE(WaitFor([] {
            pthread_mutex_lock(&procCmdThreadMutex);
            bool empty = activeCmdThreadMap.empty();
            pthread_mutex_unlock(&procCmdThreadMutex);
            return empty;
        }));
    }
    // A body over the limit: -1 and closed, nothing allocated for it.
    {
        KzamClient c;
        ASSERT_TRUE(c.Send(19, "", "vm-2", 5, static_cast<long>(KZAM_MAX_BODY) + 1));
        Response r = c.Read();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(c.ClosedByPeer(5000));
    }
    // Silent for 3 seconds: closed with a report.
    {
        ClearCapturedLog();
        KzamClient c;
        EXPECT_EQ(c.Call(4, "", "vm-2", 6).result, 0);
        EXPECT_TRUE(c.ClosedByPeer(10000));
        EXPECT_TRUE(WaitFor([] { return CapturedLog().find("agent/log disconnect") != std::string::npos; }));
    }
}

TEST_F(KzamServerTest, RegistryShowsTheRequestUnderWay)
{
    StartServer();
    Script("12 delay_ms=1500\n");
    KzamClient c;
    ASSERT_TRUE(c.Send(4, "", "vm-3", 1));
    ASSERT_EQ(c.Read().result, 0);
    int64_t firstStart = 0;
    ASSERT_TRUE(WaitFor([&] {
        pthread_mutex_lock(&procCmdThreadMutex);
        bool one = activeCmdThreadMap.size() == 1;
        if (one)
            firstStart = activeCmdThreadMap.begin()->second->ctime;
        pthread_mutex_unlock(&procCmdThreadMutex);
        return one;
    }));
    usleep(20 * 1000);
    ASSERT_TRUE(c.Send(12, "", "vm-3", 2));
    char name[16];
    snprintf(name, sizeof name, "CMDFD_%.05d", -1);
    cmd_thread_info seen;
    ASSERT_TRUE(WaitFor([&] {
        pthread_mutex_lock(&procCmdThreadMutex);
        bool ok = activeCmdThreadMap.size() == 1 && activeCmdThreadMap.begin()->second->code == 12;
        if (ok)
            seen = *activeCmdThreadMap.begin()->second;
        pthread_mutex_unlock(&procCmdThreadMutex);
        return ok;
    }));
    EXPECT_EQ(std::string(seen.name).rfind("CMDFD_", 0), 0u);
    EXPECT_EQ(strlen(seen.name), 11u); // "CMDFD_" and five digits
    EXPECT_EQ(activeCmdThreadMap.begin()->first, seen.tid);
    EXPECT_GT(seen.ctime, firstStart); // renewed with the request
    EXPECT_EQ(c.Read().result, 0);
}

TEST_F(KzamServerTest, StopEndsListeningAndAnswersTheRequestUnderWay)
{
    StartServer();
    Script("4 delay_ms=800\n");
    KzamClient busy;
    ASSERT_TRUE(busy.Send(4, "", "vm-4", 77));
    ASSERT_TRUE(WaitFor([&] { return Journal().size() == 1; }));
    kzam_stop_flag_set(1);
    // Within half a second the listener is gone.
    EXPECT_TRUE(WaitFor([] { return !KzamClient().connected(); }, 1500));
    // The server returns only once the request under way is answered and its thread gone.
    StopServer();
    EXPECT_EQ(kzam_live_connections(), 0);
    Response r = busy.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.seq, 77u);
}

TEST_F(KzamServerTest, SocketSetUpFailureIsLoggedAndRetried)
{
    // A folder holds the socket's name: binding fails until it is gone.
    std::string blocker = work_ + "/" KZAM_CMD_SOCKET_NAME;
    KzMakeDirs(blocker);
    kzam_stop_flag_set(0);
    server_ = std::thread([] { am_cmd_handler(); });
    running_ = true;
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("cannot set up command socket") != std::string::npos; }));
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    EXPECT_TRUE(WaitFor([] { return KzamClient().connected(); }));
    // Logged once listen() has returned, so a client may connect just before it.
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("is listening again") != std::string::npos; }));
}

TEST_F(KzamServerTest, AgentThatStopsReadingLosesItsConnection)
{
    StartServer();
    ASSERT_TRUE(WaitFor([] { return kzam_live_connections() == 0; }));
    // Gone before its answer: the write fails and the process lives on.
    Script("4 delay_ms=300\n");
    {
        KzamClient c;
        ASSERT_TRUE(c.Send(4, "", "vm-7", 1));
        ASSERT_TRUE(WaitFor([&] { return Journal().size() == 1; }));
    }
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("write rsp len failed") != std::string::npos; }));
    Script("");
    // Requests keep coming but no answer is read: once an answer cannot be written the
    // connection ends, rather than serving the queue one send time-out at a time.
    KzamClient c;
    ASSERT_EQ(fcntl(c.fd(), F_SETFL, O_NONBLOCK), 0);
    KzAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.code = 23;
    for (;;) {
        ssize_t n = send(c.fd(), &hdr, sizeof hdr, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof hdr))
            continue;
        ASSERT_LT(n, 0);
        ASSERT_EQ(errno, EAGAIN);
        struct pollfd p = {c.fd(), POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0)
            break; // the server stopped reading: it is stuck writing an answer
    }
    EXPECT_TRUE(WaitFor([] { return kzam_live_connections() == 0; }, 20000));
}

TEST_F(KzamServerTest, PeerWithAnotherUidIsRefused)
{
    kzam_set_allowed_peer_uid(12345);
    StartServer(); // its readiness probe is refused as well, but connects
    ClearCapturedLog();
    KzamClient c;
    ASSERT_TRUE(c.connected());
    c.Send(4, "", "vm-5", 1);
    EXPECT_TRUE(c.ClosedByPeer(5000));
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("uid 0 refused") != std::string::npos; }));
    EXPECT_TRUE(Journal().empty());
    kzam_set_allowed_peer_uid(-1);
    KzamClient ok;
    EXPECT_EQ(ok.Call(4, "", "vm-5").result, 0);
}

TEST_F(KzamServerTest, ConnectionsBeyondTheLimitAreClosed)
{
    StartServer();
    // The readiness probe's connection must be gone before the count starts.
    ASSERT_TRUE(WaitFor([] { return kzam_live_connections() == 0; }));
    std::vector<std::unique_ptr<KzamClient>> held;
    for (int i = 0; i < KZAM_MAX_CONNECTIONS; ++i) {
        held.emplace_back(new KzamClient());
        ASSERT_TRUE(held.back()->connected());
    }
    ASSERT_TRUE(WaitFor([] { return kzam_live_connections() == KZAM_MAX_CONNECTIONS; }));
    ClearCapturedLog();
    KzamClient extra;
    EXPECT_TRUE(extra.ClosedByPeer(5000));
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("new connection closed") != std::string::npos; }));
    held.pop_back();
    ASSERT_TRUE(WaitFor([] { return kzam_live_connections() < KZAM_MAX_CONNECTIONS; }));
    KzamClient again;
    EXPECT_EQ(again.Call(4, "", "vm-6").result, 0);
}
