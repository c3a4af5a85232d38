// The bridge in this process's module manager beside the real dispatcher, writing to the
// agent's event sockets through the real command server; evsink plays the agent. Events are
// built with the common library's constructors and sent as their senders send them.
#include <gtest/gtest.h>

#include <map>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "events_util.h"
#include "kz_test_env.h"
#include "module_env.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_result.h"
#include "qaxd_scan_vm_status.h"
#include "qaxd_status_payloads.h"

namespace {

using Attrs = std::map<std::string, std::string>;

// Filled once by Env::SetUp before any test runs. Each Sink passes it to evsink with -d, and the
// no-listener test reads the command server's log from its diag folder.
std::string g_dir; // the sockets' folder; the process works in g_dir/work

// Global setup and teardown shared by every test here: folders, library copies, log capture and
// then the three modules. All of it is torn down once, after the last test.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string root = KzTestRoot();
        g_dir = KzTempDir("agent_events");
        KzMakeDirs(g_dir + "/work");
        KzMakeDirs(g_dir + "/diag"); // the command server's event log
        // Done before any module starts, so relative paths the process opens resolve inside
        // g_dir/work. A failed chdir ends SetUp here, with no module started.
        ASSERT_EQ(0, chdir((g_dir + "/work").c_str()));
        // Each of the three libraries is read from the agent's build and written as an executable
        // (mode 0755) file under the test root's opt/kz_agent/lib.
        for (const char *lib : {"libkzam.so", "libkza_core.so", "libqaxd_healthcheck.so"})
            KzWriteFile(root + "/opt/kz_agent/lib/" + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
        // Installed ahead of the modules so that their log lines are captured. The no-listener
        // test clears it and then searches it.
        LogCapture::Install();
        // Starts the real dispatcher and command handler, plus a fake module loaded as
        // fake_ac_0x525800.so. The fake module's option text points its journal at
        // g_dir/journal.log.
        ASSERT_TRUE(StartTestModules({
            {"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
            {"CORE", KzAgentPath("lib/qaxd_cmdhandler.so"), "qaxd_cmdhandler.so", 0x132000, ""},
            {"CORE", KzToolPath("fakemod.so"), "fake_ac_0x525800.so", 0x525800,
             "journal=" + g_dir + "/journal.log,journal_payload=104"},
        }));
    }
    void TearDown() override { StopTestModules(); }
};
// Registering at static initialisation makes gtest run Env before the first test. gtest takes
// ownership of the new Env and deletes it.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// evsink on both sockets for the life of the object.
class Sink {
public:
    // Starts evsink on g_dir and polls until its .err file exists and contains "ready".
    // EXPECT_TRUE records a timeout as a failure but lets the constructor finish.
    Sink()
    {
        tool = StartTool({KzToolPath("evsink"), "-d", g_dir});
        std::string err = tool.base + ".err";
        EXPECT_TRUE(WaitFor(
            [&] { return access(err.c_str(), F_OK) == 0 && KzReadFile(err).find("ready") != std::string::npos; }));
    }
    // SIGTERM stops evsink and FinishTool waits for it. So a test's Sink, which lives to the end
    // of its test, leaves no listener behind.
    ~Sink()
    {
        kill(tool.pid, SIGTERM);
        FinishTool(tool);
    }
    // Re-reads the whole .out journal on each call. Every line is one received event, and the
    // tests index its keys: channel, code, vm, is_global, body, body_hex.
    std::vector<JournalLine> Events() const { return Journal(tool.base + ".out").Read(); }
    // True as soon as at least n events are read, within 60 seconds. More than n also passes, so
    // callers check the exact count after draining the queue.
    bool WaitForCount(size_t n) const
    {
        return WaitFor([&] { return Events().size() >= n; }, std::chrono::seconds(60));
    }
    RunningTool tool;
};

// Attributes of the document's root element.
Attrs Parse(const std::string &xml, std::string *element = nullptr)
{
    Attrs out;
    // The element name runs from just after the first '<' to the first space, slash or '>'. For
    // <AntiMalwareEvent a="1"/> it is AntiMalwareEvent.
    size_t i = xml.find('<');
    size_t end = xml.find_first_of(" />", i + 1);
    if (element)
        *element = xml.substr(i + 1, end - i - 1);
    i = end;
    // Each pass takes the next =" that lies before the first '>' from i. The attribute name starts
    // after the last space before that =", and the value ends at the next double quote.
    for (;;) {
        size_t eq = xml.find("=\"", i);
        size_t close = xml.find_first_of(">", i);
        if (eq == std::string::npos || eq > close)
            break;
        size_t name = xml.find_last_of(' ', eq) + 1;
        size_t q = xml.find('"', eq + 2);
        std::string value = xml.substr(eq + 2, q - eq - 2), plain;
        // Decodes the five predefined XML entities, so /srv/a&amp;b/file.bin comes back as
        // /srv/a&b/file.bin. Any other & text is copied as it is.
        for (size_t k = 0; k < value.size(); ++k) {
            static const std::pair<const char *, char> ents[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool done = false;
            for (auto &e : ents)
                if (value.compare(k, strlen(e.first), e.first) == 0) {
                    plain += e.second;
                    // Minus one because the loop's ++k steps past the entity's last character.
                    k += strlen(e.first) - 1;
                    done = true;
                    break;
                }
            if (!done)
                plain += value[k];
        }
        out[xml.substr(name, eq - name)] = plain;
        // The next search starts after the closing quote, so the following attribute of the same
        // tag is found next.
        i = q + 1;
    }
    return out;
}

// Appends a zeroed detection to the result's list: it sets head when the list is empty, then tail
// and count. Its times of 7000000000 and 8000000000 ns come back as 7000 and 8000 ms in
// creationTime and modificationTime.
qaxd_scan_virus_info *AddVirus(qaxd_scan_result *r, const char *name)
{
    auto *v = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(qaxd_scan_virus_info)));
    strncpy(v->virus_name, name, sizeof(v->virus_name) - 1);
    v->major_type = 1;
    v->create_time_ns = 7000000000ull;
    v->modify_time_ns = 8000000000ull;
    if (r->virus_info.tail)
        r->virus_info.tail->next = v;
    else
        r->virus_info.head = v;
    r->virus_info.tail = v;
    r->virus_info.count++;
    return v;
}

// Sent as scan control sends its results: asynchronously, droppable, on the serial pool.
void SendResult(qaxd_scan_result *r)
{
    // Addressed from 0x232000 to the command handler at 0x132000. With qaxd_event_free_scan_result
    // as the payload destructor, the result goes with the event, and the release drops only this
    // function's reference.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x132000;
    ev->from = 0x232000;
    ev->type = QAXD_EVENT_MGMT_SCAN_RESULT;
    ev->payload = r;
    ev->payload_size = sizeof(*r);
    ev->payload_destructor = qaxd_event_free_scan_result;
    ev->send_flags = QAXD_EVENT_SEND_SCAN_REPORT;
    send_qaxd_event_async(ev);
    qaxd_event_release(ev);
}

// Same addressing as SendResult, but sent synchronously with the caller's type and destructor. The
// flat status records pass a null destructor.
void SendSync(uint32_t type, void *payload, size_t size, qaxd_event_destructor d)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x132000;
    ev->from = 0x232000;
    ev->type = type;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = d;
    send_qaxd_event_sync(ev);
    qaxd_event_release(ev);
}

void DrainQueue()
{
    // ASSERT_TRUE inside a void helper returns only from the helper, so a caller keeps running
    // after a 60-second timeout.
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }, std::chrono::seconds(60)));
}

// Three detections go in, and the one named QLMP_internal is expected to produce no event. So
// exactly two documents, in list order, must reach the agent.
TEST(AgentEvents, DetectionDocumentsAttributeByAttribute)
{
    Sink sink;
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    qaxd_vmid_copy(r->uuid, "vm-1");
    r->profile_type = 2;
    r->request_kind = 1;
    r->target = strdup("/srv/a&b/file.bin");
    r->config_id = -1;
    r->act_1st = 5;
    r->act_2nd = 25;
    r->engine_type = 1;
    strcpy(r->engine_version, "12.0.1");
    strcpy(r->pattern_version, "18.500.00");
    r->sha1_string = strdup("ABCDEF");
    r->process_pid = 99;
    AddVirus(r, "Eicar_test_file");
    AddVirus(r, "QLMP_internal");
    AddVirus(r, "Troj.Second")->major_type = 4;
    SendResult(r);
    // Draining after the count of two leaves no queued event that could still arrive as a third.
    // The exact size check below therefore also proves the skip.
    ASSERT_TRUE(sink.WaitForCount(2));
    DrainQueue();
    auto events = sink.Events();
    ASSERT_EQ(2u, events.size());
    const char *names[] = {"Eicar_test_file", "Troj.Second"};
    const char *majors[] = {"1", "4"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("am", events[i]["channel"]);
        EXPECT_EQ("2", events[i]["code"]);
        EXPECT_EQ("vm-1", events[i]["vm"]);
        EXPECT_EQ("0", events[i]["is_global"]);
        std::string element;
        Attrs got = Parse(events[i]["body"], &element);
        EXPECT_EQ("AntiMalwareEvent", element);
        // recordTime follows the clock, so it is only checked positive and then removed. The
        // remaining map must equal want exactly, so extra or missing attributes both fail.
        ASSERT_TRUE(got.count("recordTime"));
        EXPECT_GT(std::stoll(got["recordTime"]), 0);
        got.erase("recordTime");
        // With no config id (-1), act_1st 5 and act_2nd 25 map to scanAction1 0 and scanAction2 1.
        // Profile 2 gives scanType 1, and the escaped & in the path is decoded by Parse.
        const Attrs want = {{"amConfigId", "-1"},
                            {"malwareName", names[i]},
                            {"infectedFilePath", "/srv/a&b/file.bin"},
                            {"scanType", "1"},
                            {"scanResultAction1", "0"},
                            {"scanResultAction2", "0"},
                            {"errorCode", "0"},
                            {"scanAction1", "0"},
                            {"scanAction2", "1"},
                            {"virusMajorType", majors[i]},
                            {"engineType", "1"},
                            {"engineVersion", "12.0.1"},
                            {"patternVersion", "18.500.00"},
                            {"novkDetectionLevel", "0"},
                            {"fileSHA1", "ABCDEF"},
                            {"creationTime", "7000"},
                            {"modificationTime", "8000"},
                            {"processPid", "99"}};
        EXPECT_EQ(want, got);
    }
}

TEST(AgentEvents, TextsCodesAndChannels)
{
    // Four events of different kinds go out. They are keyed by code and is_global because the scan
    // status and the connection notice both arrive as code 1: one for vm-2, one global with an
    // empty vm.
    Sink sink;
    auto *s = static_cast<qaxd_scan_vm_status *>(calloc(1, sizeof(qaxd_scan_vm_status)));
    qaxd_vmid_copy(s->uuid, "vm-2");
    s->profile_type = 2;
    s->scan_type = 1;
    s->queue_elapsed = 30;
    s->run_elapsed = 1200;
    s->files = 5000;
    s->infected = 2;
    SendSync(QAXD_EVENT_MGMT_SCAN_STOPPED, s, sizeof(*s), nullptr);

    auto *tc = static_cast<qaxd_tuvo_connection_event *>(calloc(1, sizeof(qaxd_tuvo_connection_event)));
    tc->connected = 0;
    tc->server = strdup("tessel:443");
    tc->detail = strdup("refused");
    SendSync(QAXD_EVENT_MGMT_TUVO_CONNECTION, tc, sizeof(*tc), qaxd_event_free_tuvo_connection);

    // The payload holds a NUL byte, so its delivery is checked through body_hex: 61 00 63 is a,
    // NUL, c.
    char *ac = static_cast<char *>(malloc(3));
    memcpy(ac, "a\0c", 3);
    SendSync(0x13200f, ac, 3, nullptr);
    char *fq = static_cast<char *>(malloc(2));
    memcpy(fq, "fq", 2);
    SendSync(0x132016, fq, 2, nullptr);

    ASSERT_TRUE(sink.WaitForCount(4));
    auto events = sink.Events();
    std::map<std::string, JournalLine> by_code; // code and is_global
    for (auto &e : events)
        by_code[e["code"] + "/" + e["is_global"]] = e;
    EXPECT_EQ("9002|1|30|1200|0|5000|2", by_code["1/0"]["body"]);
    EXPECT_EQ("vm-2", by_code["1/0"]["vm"]);
    EXPECT_EQ("9012|tessel:443|Error message is refused .", by_code["1/1"]["body"]);
    EXPECT_EQ("", by_code["1/1"]["vm"]);
    EXPECT_EQ("ac", by_code["7/0"]["channel"]);
    EXPECT_EQ("0", by_code["7/0"]["vm"]);
    EXPECT_EQ("610063", by_code["7/0"]["body_hex"]);
    EXPECT_EQ("am", by_code["20/0"]["channel"]);
    EXPECT_EQ("0", by_code["20/0"]["vm"]);
    EXPECT_EQ("fq", by_code["20/0"]["body"]);
}

// Results of a scan, each with one detection named by its sending order.
int SendMany(int count)
{
    for (int i = 0; i < count; ++i) {
        qaxd_scan_result *r = qaxd_event_new_scan_result();
        qaxd_vmid_copy(r->uuid, "vm-n");
        r->target = strdup("/n");
        char name[16];
        // Five zero-padded digits follow the D, so i=42 gives D00042.
        snprintf(name, sizeof(name), "D%05d", i);
        AddVirus(r, name);
        SendResult(r);
    }
    return count;
}

std::vector<int> ReceivedOrder(const Sink &sink)
{
    std::vector<int> out;
    for (auto &e : sink.Events()) {
        // An event carrying a torn key fails the test before its name is read.
        EXPECT_EQ(0u, e.count("torn"));
        std::string name = Parse(e["body"])["malwareName"];
        // substr(1) drops the D, so D00042 becomes 42.
        out.push_back(std::stoi(name.substr(1)));
    }
    return out;
}

TEST(AgentEvents, ManyResultsArriveInSendingOrder)
{
    Sink sink;
    // The cap is raised above the 10000 results so that none is dropped while the queue backs up.
    // It is put back at the end.
    int saved = qaxd_max_event;
    qaxd_max_event = 20000;
    SendMany(10000);
    ASSERT_TRUE(sink.WaitForCount(10000));
    DrainQueue();
    std::vector<int> order = ReceivedOrder(sink);
    ASSERT_EQ(10000u, order.size());
    // Every position must hold its own index: no loss, duplicate or reordering among the 10000
    // results.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(i, order[i]);
    qaxd_max_event = saved;
}

TEST(AgentEvents, DroppedResultsAreCountedAndNoneIsHalfWritten)
{
    Sink sink;
    int saved = qaxd_max_event;
    // A cap of 50, against 500 results held back by the stopped delivery thread, forces drops. The
    // counter is read as a difference so that drops from earlier tests are not counted.
    qaxd_max_event = 50;
    int dropped_before = qaxd_event_dropped_count();
    qaxd_event_thread_stop(); // the queue fills while delivery is held
    SendMany(500);
    qaxd_event_thread_resume();
    DrainQueue();
    int dropped = qaxd_event_dropped_count() - dropped_before;
    EXPECT_GT(dropped, 0);
    // Exactly the results not dropped must arrive: 500 minus the counted drops.
    ASSERT_TRUE(sink.WaitForCount((size_t)(500 - dropped)));
    std::vector<int> order = ReceivedOrder(sink);
    EXPECT_EQ((size_t)(500 - dropped), order.size());
    // Strictly increasing names allow the gaps left by drops, but no reordering or duplicates.
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(order[i - 1], order[i]);
    qaxd_max_event = saved;
}

TEST(AgentEvents, WithoutAListenerEverySendFailsAndIsLogged)
{
    // No Sink is made here, so neither event socket has a listener. The capture is cleared so only
    // this test's lines count.
    LogCapture::Clear();
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    qaxd_vmid_copy(r->uuid, "vm-x");
    r->target = strdup("/x");
    AddVirus(r, "Nobody.Listens");
    SendResult(r);
    auto *s = static_cast<qaxd_scan_vm_status *>(calloc(1, sizeof(qaxd_scan_vm_status)));
    qaxd_vmid_copy(s->uuid, "vm-x");
    SendSync(QAXD_EVENT_MGMT_SCAN_STARTED, s, sizeof(*s), nullptr);
    DrainQueue();
    // WaitFor lets the failure line from the asynchronous send arrive after the queue has drained.
    EXPECT_TRUE(WaitFor([] { return LogCapture::Contains("kzam_amEvent(vm-x,'Nobody.Listens',1) failed"); }));
    // The command server logs every event it gave up on in its own event log.
    std::string log = KzReadFile(g_dir + "/diag/amEvent.log");
    // Code 2 is the detection document and code 1 the scan-started text, as in the earlier tests.
    EXPECT_NE(std::string::npos, log.find("Could not send event - event_code: 2,"));
    EXPECT_NE(std::string::npos, log.find("Could not send event - event_code: 1,"));
}

} // namespace
