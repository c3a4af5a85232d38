// The record documents and the event channel, with evsink as the agent's end.
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KzaPluginIm.h"
#include "kz_test_env.h"
#include "kzam_event.h"
#include "kzam_internal.h"
#include "kzam_records.h"
#include "kzam_test_server.h"
#include "xml_test_util.h"

// Passed to posix_spawn so evsink runs with the test's own environment.
extern char **environ;

// While set, creating a socket fails as it does when the process is out of descriptors.
// The event channel's library takes this definition before the C library's.
static std::atomic<bool> g_failSocket {false};
// dlsym(RTLD_NEXT) finds the next socket() in search order, resolved once on the first call; while
// g_failSocket is set, the call fails with EMFILE and makes no descriptor.
extern "C" int socket(int domain, int type, int protocol)
{
    using Fn = int (*)(int, int, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socket"));
    if (g_failSocket.load()) {
        errno = EMFILE;
        return -1;
    }
    return real(domain, type, protocol);
}

namespace {

// One row of record_shapes.inc: a class name for tracing, a factory for a fresh record, and the
// element name and attribute and children descriptions that DescribeAttributes and
// DescribeChildren must give for it.
struct Shape {
    const char *cls;
    std::function<std::unique_ptr<KzaCore::XMLObject>()> make;
    const char *element;
    const char *attributes;
    const char *children;
};

const Shape kRecordShapes[] = {
#include "record_shapes.inc"
};

// The raw JSON value of a field of one evsink line (a string keeps its quotes).
std::string Field(const std::string &line, const std::string &name)
{
    // Takes the first place the quoted key followed by a colon appears in the line, e.g.
    // Field("{\"seq\":5,\"body\":\"a\\\"b\"}", "seq") is 5 and for "body" it is "a\"b" with its
    // quotes and escape.
    std::string key = "\"" + name + "\":";
    size_t at = line.find(key);
    // An absent key answers an empty string, which never equals Str's output because that always
    // carries quotes.
    if (at == std::string::npos)
        return "";
    size_t v = at + key.size(), end = v;
    // A string value ends at the first quote not preceded by a backslash: a backslash skips the
    // character after it.
    if (v < line.size() && line[v] == '"') {
        for (end = v + 1; end < line.size() && line[end] != '"'; ++end)
            if (line[end] == '\\')
                ++end;
        return line.substr(v, end + 1 - v);
    }
    // Any other value, such as a number, runs up to the next comma or closing brace.
    while (end < line.size() && line[end] != ',' && line[end] != '}')
        ++end;
    return line.substr(v, end - v);
}

// The JSON text evsink writes for a string.
std::string Str(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// The agent's end: evsink in the folder above the work folder.
class EventChannelTest : public ::testing::Test {
protected:
    // The channel finds its sockets and log relative to the working folder (the log later shows
    // ../event_socket_ac), so the test runs from base_/am while evsink gets base_ and the log
    // lands in base_/diag. Closing every slot first means no connection survives from an earlier
    // test.
    void SetUp() override
    {
        base_ = KzTempDir("events");
        KzMakeDirs(base_ + "/am");
        KzMakeDirs(base_ + "/diag");
        ASSERT_EQ(chdir((base_ + "/am").c_str()), 0);
        kzam_event_close_all();
        kzam_event_set_timeouts(30, 1);
        // -1 here; RefusedInputSendsNoHeader sets a specific uid to provoke a refusal.
        kzam_event_set_allowed_peer_uid(-1);
    }
    void TearDown() override
    {
        StopSink();
        kzam_event_close_all();
    }
    // Each run numbers its output files with runs_, so a restarted sink never mixes its lines with
    // an earlier run's; extra arguments follow the tool path and -d base_. stdout gets one JSON
    // line per event, stderr goes to a .err file.
    void StartSink(std::vector<std::string> args = {})
    {
        out_ = base_ + "/evsink." + std::to_string(++runs_) + ".jsonl";
        std::string tool = KzToolPath("evsink");
        args.insert(args.begin(), {tool, "-d", base_});
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid_, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The socket file exists from bind(), before listen(): wait for evsink's own word.
        ASSERT_TRUE(WaitFor([&] {
            // KzReadFile throws while the file is not there yet; that counts as not ready.
            try {
                return KzReadFile(out_ + ".err").find("ready\n") != std::string::npos;
            } catch (...) {
                return false;
            }
        }));
    }
    // SIGTERM then waitpid reaps the child before another StartSink. The socket files are unlinked
    // so that a later send finds no file at all, as the no-listener case expects.
    void StopSink()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        unlink((base_ + "/" KZAM_EVENT_SOCKET_PREFIX "am").c_str());
        unlink((base_ + "/" KZAM_EVENT_SOCKET_PREFIX "ac").c_str());
    }
    // Polls until the output holds at least atLeast complete lines or WaitFor gives up, then
    // returns what it read; only newline-ended lines count, so a line still being written is left
    // out. The timeout is not reported, so callers check the size.
    std::vector<std::string> Lines(size_t atLeast = 0)
    {
        std::vector<std::string> lines;
        WaitFor([&] {
            lines.clear();
            std::string all;
            try {
                all = KzReadFile(out_);
            } catch (...) {}
            for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
                lines.push_back(all.substr(at, nl - at));
            return lines.size() >= atLeast;
        });
        return lines;
    }
    std::string EventLog() { return KzReadFile(base_ + "/diag/amEvent.log"); }
    std::string base_, out_;
    pid_t pid_ = -1;
    int runs_ = 0;
};

} // namespace

// Every row of the table is compared with a freshly made record; for a list record, two newly
// created elements must be separate objects yet equal in content and in XML.
TEST(RecordDocuments, FreshRecordsHaveTheirShape)
{
    for (const Shape &s : kRecordShapes) {
        SCOPED_TRACE(s.cls);
        auto o = s.make();
        EXPECT_EQ(AsUtf8(o->GetElementName()), s.element);
        EXPECT_EQ(DescribeAttributes(*o), s.attributes);
        EXPECT_EQ(DescribeChildren(*o), s.children);
        for (size_t i = 0; i < o->GetAttributeCount(); ++i)
            EXPECT_EQ(o->GetAttributeInfo(i).key, i == 0) << AsUtf8(o->GetAttributeInfo(i).name); // eventId only
        if (o->IsList()) {
            auto *list = static_cast<KzaCore::XMLObjectList *>(o.get());
            std::unique_ptr<KzaCore::XMLObject> a(list->CreateListElement()), b(list->CreateListElement());
            EXPECT_NE(a.get(), b.get());
            EXPECT_TRUE(SameObject(*a, *b));
            EXPECT_EQ(ToUtf8Xml(*a), ToUtf8Xml(*b));
        }
    }
    // The attribute counts pin each record's layout, so adding or dropping a field fails here.
    EXPECT_EQ(KzaPluginAm::CSqlAmEvent().GetAttributeCount(), 49u);
    EXPECT_EQ(KzaPluginAm::CSqlVexilEvent().GetAttributeCount(), 46u);
    EXPECT_EQ(KzaPluginAm::CSqlAcEvent().GetAttributeCount(), 30u);
    EXPECT_EQ(KzaPluginAm::CSqlImEvent().GetAttributeCount(), 7u);
    KzaPluginAm::CSqlAmEvent am;
    EXPECT_EQ(am.virusMajorType, -1);
    EXPECT_EQ(am.objProcessIntegrityLevel, -1);
    EXPECT_EQ(am.eventId, 0);
    EXPECT_FALSE(am.remoteAccess);
}

// Only attributes marked present by SetAttributeNull(..., false) are written. uuid is set but
// never marked, so it must not appear, and it is cleared before comparing because FromXML cannot
// bring back what was never written.
TEST(RecordDocuments, OnlyPresentAttributesAreWrittenAndReadBack)
{
    KzaPluginAm::CSqlAmEvent e;
    e.malwareName = L"Eicar_test_file \u00e9";
    e.SetAttributeNull(&e.malwareName, false);
    // 1 << 40 is 1099511627776, past 32 bits, so the written text shows the full 64-bit value.
    e.infectedFileSize = 1LL << 40;
    e.SetAttributeNull(&e.infectedFileSize, false);
    e.remoteAccess = true;
    e.SetAttributeNull(&e.remoteAccess, false);
    e.uuid = "not marked"; // never marked present: not written
    std::string xml = ToUtf8Xml(e);
    // \xC3\xA9 is the UTF-8 form of the é in the wide-string name.
    EXPECT_EQ(xml, "<AntiMalwareEvent malwareName=\"Eicar_test_file \xC3\xA9\" infectedFileSize=\"1099511627776\" "
                   "remoteAccess=\"true\"/>");
    KzaPluginAm::CSqlAmEvent back;
    ASSERT_EQ(back.FromXML(xml.data(), xml.size()), 0);
    e.uuid.clear();
    EXPECT_TRUE(SameObject(e, back));
}

TEST(RecordDocuments, ControlCharactersInAFileNameStillGiveWellFormedXml)
{
    // A file may be named with characters XML 1.0 cannot carry, even as references; the
    // agent's parser must still read the event.
    KzaPluginAm::CSqlAmEvent e;
    // The literal is split after \x01 because "\x01b" would be read as one hex escape. The path
    // mixes 0x01, ESC, DEL, tab and U+FFFF: the check expects 0x01, ESC and U+FFFF each to become
    // U+FFFD, while DEL and tab pass unchanged.
    e.infectedFilePath = wxString::FromUTF8("/tmp/a\x01"
                                            "b\x1b[31m\x7f\tc\xef\xbf\xbf.exe");
    e.SetAttributeNull(&e.infectedFilePath, false);
    std::string dir = KzTempDir("xmlchars");
    KzWriteFile(dir + "/event.xml", ToUtf8Xml(e));
    KzWriteFile(dir + "/check.py", "import sys, xml.etree.ElementTree as ET\n"
                                   "got = ET.parse(sys.argv[1]).getroot().get('infectedFilePath')\n"
                                   "sys.exit(0 if got == '/tmp/a\\ufffdb\\ufffd[31m\\x7f\\tc\\ufffd.exe' else 1)\n");
    // Python's ElementTree stands in for the agent's parser; system() returns 0 only if the file
    // parses and the attribute matches exactly.
    EXPECT_EQ(system(("python3 '" + dir + "/check.py' '" + dir + "/event.xml'").c_str()), 0) << ToUtf8Xml(e);
}

TEST_F(EventChannelTest, EverySenderReachesTheAgent)
{
    StartSink();
    KzAm_VmId vm = "vm-ev-1";
    KzaPluginAm::CSqlAmEvent am;
    am.malwareName = "Eicar";
    am.SetAttributeNull(&am.malwareName, false);
    KzaPluginAm::CSqlVexilEvent bm;
    bm.cve = "CVE-1";
    bm.SetAttributeNull(&bm.cve, false);
    KzaPluginIm::CSqlEntity ent;
    ent.path = "/etc";
    ent.SetAttributeNull(&ent.path, false);
    char data[] = "bytes";
    struct Case {
        std::function<int()> send;
        const char *channel;
        unsigned code;
        bool global;
        std::string body;
    } cases[] = {
        {[] { return kzam_agentSysEvent("9001|sys"); }, "am", 1, true, "9001|sys"},
        {[&] { return kzam_agentEvent(vm, "9002|vm", "am"); }, "am", 1, false, "9002|vm"},
        {[&] { return kzam_agentEvent(vm, "9003|ac", "ac"); }, "ac", 1, false, "9003|ac"},
        // Odd channel names on an empty slot still connect to the "am" socket.
        {[&] {
             kzam_event_close_all();
             return kzam_agentEvent(vm, "odd", "other");
         },
         "am", 1, false, "odd"},
        {[&] {
             kzam_event_close_all();
             return kzam_agentEvent(vm, "null", nullptr);
         },
         "am", 1, false, "null"},
        {[&] { return kzam_ac_scan_complete(vm); }, "ac", 8, false, ""},
        {[&] { return kzam_im_scan_complete(vm); }, "am", 4, false, ""},
        {[&] { return kzam_rtimEvent(vm, data, 5); }, "am", 15, false, "bytes"},
        {[&] { return kzam_ac_inv_report(&vm, 30, data, 5); }, "am", 30, false, "bytes"},
        {[&] { return kzam_ac_inv_report(nullptr, 31, nullptr, 0); }, "am", 31, true, ""},
        {[&] { return kzam_imEvent2(vm, 19, data, 3); }, "am", 19, false, "byt"},
        {[&] { return kzam_acEvent(vm, data, 5); }, "ac", 7, false, "bytes"},
        {[&] { return kzam_bmEvent(vm, bm); }, "am", 17, false, "<AntiMalwareVexilEvent cve=\"CVE-1\"/>"},
        {[&] { return kzam_imEvents(vm, ent); }, "am", 3, false, "<Entity path=\"/etc\"/>"},
        {[&] { return kzam_amEvent(vm, am); }, "am", 2, false, "<AntiMalwareEvent malwareName=\"Eicar\"/>"},
    };
    // Each send adds one line, so after the n-th case the sink must hold exactly n lines.
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        int rc = c.send();
        // A send answers the byte count of its body, and 68 for a case with an empty body.
        EXPECT_EQ(rc, c.body.empty() ? 68 : static_cast<int>(c.body.size()));
        auto lines = Lines(++n);
        ASSERT_EQ(lines.size(), n);
        // Lines of the two channels may arrive in either order: find this one by its body.
        const std::string *line = nullptr;
        for (auto &l : lines)
            if (Field(l, "code") == std::to_string(c.code) && Field(l, "body") == Str(c.body) &&
                Field(l, "channel") == Str(c.channel))
                line = &l;
        ASSERT_TRUE(line) << lines.back();
        EXPECT_EQ(Field(*line, "version"), "1");
        EXPECT_EQ(Field(*line, "is_global"), c.global ? "1" : "0");
        EXPECT_EQ(Field(*line, "flags_reserved"), "0");
        EXPECT_EQ(Field(*line, "data_len"), std::to_string(c.body.size()));
        // vm_hex is 96 hex digits, 48 bytes: "vm-ev-1" gives 14 digits followed by 82 zeros, while
        // a global event carries all zeros.
        std::string vmHex = c.global ? std::string(96, '0') : "766d2d65762d31" + std::string(96 - 14, '0');
        EXPECT_EQ(Field(*line, "vm_hex"), Str(vmHex));
    }
    std::string log = EventLog();
    EXPECT_NE(log.find("2 connect to amsocket"), std::string::npos);
    EXPECT_NE(log.find("on ../event_socket_ac"), std::string::npos);
}

TEST_F(EventChannelTest, FailuresCostAConnectionNotTheChannel)
{
    KzAm_VmId vm = "vm-ev-2";
    // No listener: -1 at once, nothing numbered; the next send connects again.
    EXPECT_EQ(kzam_agentEvent(vm, "lost", "am"), -1);
    EXPECT_NE(EventLog().find("Could not send event - event_code: 1, seq: "), std::string::npos);
    EXPECT_NE(EventLog().find("uuid: vm-ev-2"), std::string::npos);
    EXPECT_EQ(kzam_agentSysEvent("lost"), -1);
    EXPECT_NE(EventLog().find("uuid: global"), std::string::npos);
    StartSink({"-c", "1"}); // the agent closes each connection after one event
    EXPECT_GT(kzam_agentEvent(vm, "first", "am"), 0);
    auto lines = Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The sequence number of the first delivered event is the base for the gap checked below.
    long first = std::stol(Field(lines[0], "seq"));
    // The agent's end is closed now: the next event costs one number and a new connection.
    ASSERT_TRUE(WaitFor([&] { return KzReadFile(out_ + ".err").find("closed am") != std::string::npos; }));
    EXPECT_GT(kzam_agentEvent(vm, "second", "am"), 0);
    lines = Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Field(lines[1], "body"), "\"second\"");
    // first + 2: the write that failed on the closed connection still took first + 1.
    EXPECT_EQ(std::stol(Field(lines[1], "seq")), first + 2);
    EXPECT_NE(EventLog().find("evt_sync() write evt_hdr failed: seq="), std::string::npos);
    StopSink();

    // One channel failing leaves the other alone.
    StartSink({"-o", "am"});
    EXPECT_EQ(kzam_acEvent(vm, const_cast<char *>("x"), 1), -1);
    EXPECT_GT(kzam_agentEvent(vm, "am-still", "am"), 0);
    EXPECT_EQ(Lines(1).size(), 1u);
}

TEST_F(EventChannelTest, ConnectFailuresRetryOnlyWhereTheyMayPass)
{
    // No listener: given up at once. A socket that cannot be made: retried until the
    // deadline (about a second), each wait logged, then given up with the last error.
    struct Case {
        const char *name;
        bool fail_socket;
        bool retries;
        const char *failed;
    } cases[] = {
        {"no listener", false, false, "amsocket connect failed errno=2 No such file or directory\n"},
        {"no socket", true, true, "amsocket connect failed errno=9 Bad file descriptor\n"},
    };
    KzAm_VmId vm = "vm-ev-c";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((base_ + "/diag/amEvent.log").c_str());
        // Cleared right after the call so that the later reads and any sockets the test makes are
        // not refused too.
        g_failSocket = c.fail_socket;
        int rc = kzam_agentEvent(vm, "lost", "am");
        g_failSocket = false;
        EXPECT_EQ(rc, -1);
        std::string log = EventLog();
        // Retry lines are expected only in the case where socket() itself failed.
        EXPECT_EQ(log.find(": retry connect to amsocket ") != std::string::npos, c.retries) << log;
        EXPECT_NE(log.find(c.failed), std::string::npos) << log;
        EXPECT_NE(log.find("Could not send event - event_code: 1, seq: "), std::string::npos);
        if (c.retries) {
            // Every retry line comes before the final failure line.
            EXPECT_LT(log.find(": retry connect to amsocket "), log.find(c.failed));
        }
    }
}

TEST_F(EventChannelTest, StalledAgentEndsInTheSendTimeOutAndEmptiesTheSlot)
{
    // Both time-outs at one second, so the two send attempts end in about 1.5 s or more.
    kzam_event_set_timeouts(1, 1);
    StartSink({"-s", "-r", "4096"});
    KzAm_VmId vm = "vm-ev-3";
    // 8 << 20 is 8388608 bytes, far more than the 4096-byte receive buffer asked of the stalling
    // sink, so the writes block until the send time-out.
    std::string big(8 << 20, 'b');
    auto t0 = std::chrono::steady_clock::now();
    int rc = kzam_rtimEvent(vm, &big[0], static_cast<int>(big.size()));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(rc, 0);
    EXPECT_GE(secs, 1.5); // two attempts, each ended by the one-second send time-out
    EXPECT_NE(EventLog().find("evt_sync() write evt_body failed"), std::string::npos);
    EXPECT_NE(EventLog().find("Could not send event - event_code: 15"), std::string::npos);
    StopSink();
    // The slot is empty: the next send starts with a connect.
    StartSink();
    EXPECT_GT(kzam_rtimEvent(vm, const_cast<char *>("ok"), 2), 0);
    EXPECT_EQ(Lines(1).size(), 1u);
}

TEST_F(EventChannelTest, SlowAgentWithSmallBufferGetsEveryByte)
{
    // A slow reader with a 2048-byte buffer forces many partial writes; the body must still arrive
    // whole and before the next event.
    StartSink({"-r", "2048", "-w", "1"});
    KzAm_VmId vm = "vm-ev-4";
    std::string body;
    // About 200000 bytes of numbered pieces, so a lost or repeated chunk changes the text compared
    // below.
    for (int i = 0; body.size() < 200000; ++i)
        body += "line " + std::to_string(i) + ";";
    EXPECT_EQ(kzam_rtimEvent(vm, &body[0], static_cast<int>(body.size())) > 0, true);
    EXPECT_GT(kzam_agentEvent(vm, "after", "am"), 0);
    auto lines = Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Field(lines[0], "body"), Str(body));
    EXPECT_EQ(Field(lines[1], "body"), "\"after\"");
}

TEST_F(EventChannelTest, RefusedInputSendsNoHeader)
{
    StartSink();
    KzAm_VmId vm = "vm-ev-5";
    // Null data with a length and a negative length are refused before any header goes out, so the
    // sink sees only the two later events and their numbers are consecutive.
    EXPECT_EQ(kzam_rtimEvent(vm, nullptr, 4), -1);
    EXPECT_EQ(kzam_acEvent(vm, const_cast<char *>("x"), -1), -1);
    // A VM identifier without its NUL: 47 characters, zero-filled.
    KzAm_VmId full;
    memset(full, 'v', sizeof full);
    EXPECT_GT(kzam_im_scan_complete(full), 0);
    EXPECT_GT(kzam_im_scan_complete(vm), 0);
    auto lines = Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Field(lines[0], "vm"), Str(std::string(47, 'v')));
    // Consecutive numbers also show the two refusals took no sequence number.
    EXPECT_EQ(std::stol(Field(lines[1], "seq")), std::stol(Field(lines[0], "seq")) + 1);
    // A listener of another uid is refused.
    kzam_event_close_all();
    kzam_event_set_allowed_peer_uid(12345);
    EXPECT_EQ(kzam_im_scan_complete(vm), -1);
    EXPECT_NE(EventLog().find("is served by uid 0; refused"), std::string::npos);
}

namespace {
struct timespec g_fixed;
void FixedClock(struct timespec *ts) { *ts = g_fixed; }
} // namespace

TEST_F(EventChannelTest, EventLogLinesAndRotation)
{
    // TZ=UTC so the timestamp is formatted in UTC whatever the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    g_fixed.tv_sec = 1709647629; // 2024-03-05 14:07:09 UTC
    // 42000999 ns is printed as .042000: microseconds, with the last 999 ns dropped.
    g_fixed.tv_nsec = 42 * 1000000 + 999;
    kzam_event_set_clock(FixedClock);
    evt_log("hello %d", 7);
    EXPECT_EQ(EventLog(), "2024-03-05T14:07:09.042000: hello 7\n");
    std::string chunk(4000, 'x');
    // Appends 4000-byte lines until rotation renames the log to amEvent-01.log; the rotated file
    // must exceed 0x9FFFFF (10485759) bytes and no current log remains until the next line.
    while (access((base_ + "/diag/amEvent-01.log").c_str(), F_OK) != 0)
        evt_log("%s", chunk.c_str());
    struct stat st;
    ASSERT_EQ(stat((base_ + "/diag/amEvent-01.log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0x9FFFFF);
    EXPECT_NE(access((base_ + "/diag/amEvent.log").c_str(), F_OK), 0);
    // The first line after rotation starts a new amEvent.log holding only itself.
    evt_log("after");
    EXPECT_EQ(EventLog(), "2024-03-05T14:07:09.042000: after\n");
    kzam_event_set_clock(nullptr);
}

TEST_F(EventChannelTest, InstalledFileNamesArriveUnchanged)
{
    // The names of installed package files, checked by Python's own XML parser.
    FILE *p = popen("dpkg -L coreutils libc6 tzdata 2>/dev/null", "r");
    ASSERT_TRUE(p);
    std::vector<std::string> names;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        // Names that wxString::FromUTF8 turns into an empty string are skipped, since the event
        // could not carry them.
        if (!s.empty() && !wxString::FromUTF8(s.c_str()).empty())
            names.push_back(s);
    }
    pclose(p);
    ASSERT_GT(names.size(), 100u);
    StartSink();
    KzAm_VmId vm = "vm-ev-6";
    std::string expected = base_ + "/expected.txt";
    std::string all;
    for (const std::string &n : names) {
        KzaPluginAm::CSqlAmEvent e;
        e.infectedFilePath = wxString::FromUTF8(n.c_str());
        e.SetAttributeNull(&e.infectedFilePath, false);
        ASSERT_GT(kzam_amEvent(vm, e), 0);
        all += n + "\n";
    }
    KzWriteFile(expected, all);
    ASSERT_EQ(Lines(names.size()).size(), names.size());
    std::string script = base_ + "/check.py";
    // The script parses each line's JSON, then the body as XML, and compares the paths in order
    // with the names written to expected.txt.
    KzWriteFile(script, "import json, sys, xml.etree.ElementTree as ET\n"
                        "want = open(sys.argv[2], encoding='utf-8').read().split('\\n')[:-1]\n"
                        "got = [ET.fromstring(json.loads(l)['body']).get('infectedFilePath')\n"
                        "       for l in open(sys.argv[1], encoding='utf-8')]\n"
                        "sys.exit(0 if got == want else 1)\n");
    EXPECT_EQ(system(("python3 '" + script + "' '" + out_ + "' '" + expected + "'").c_str()), 0);
}

TEST_F(EventChannelTest, SixteenThreadsOnBothChannels)
{
    StartSink();
    const int kThreads = 16, kEach = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failed {0};
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own VM name and alternates channels with (t + i) % 2; bodies grow by
        // seven dots per event, so sizes vary.
        threads.emplace_back([t, &failed] {
            KzAm_VmId vm;
            snprintf(vm, sizeof vm, "vm-%d", t);
            for (int i = 0; i < kEach; ++i) {
                std::string body = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(i * 7, '.');
                if (kzam_agentEvent(vm, body, (t + i) % 2 ? "ac" : "am") <= 0)
                    ++failed;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
    auto lines = Lines(kThreads * kEach);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> seen(kThreads * kEach, 0);
    std::map<std::string, long> lastSeq;
    // Numbering starts at an unknown value, so the lowest seq seen is taken as the base.
    long base = -1;
    for (const auto &l : lines) {
        long seq = std::stol(Field(l, "seq"));
        if (base < 0 || seq < base)
            base = seq;
    }
    for (const auto &l : lines) {
        ASSERT_EQ(l.find("torn"), std::string::npos);
        long seq = std::stol(Field(l, "seq"));
        std::string ch = Field(l, "channel");
        // Within one channel, lines must arrive in rising sequence order.
        EXPECT_GT(seq, lastSeq.count(ch) ? lastSeq[ch] : -1) << "out of order on " << ch;
        lastSeq[ch] = seq;
        // Every number from base to base + 1599 must appear exactly once across both channels: one
        // shared counter, with no gap and no repeat.
        ASSERT_LT(seq - base, kThreads * kEach);
        ++seen[seq - base];
        std::string body = Field(l, "body");
        // data_len must equal the body minus its two quotes; these bodies hold no characters that
        // need escaping.
        EXPECT_EQ(std::to_string(body.size() - 2), Field(l, "data_len"));
        EXPECT_EQ(body[1], 't');
    }
    for (int c : seen)
        EXPECT_EQ(c, 1);
}
