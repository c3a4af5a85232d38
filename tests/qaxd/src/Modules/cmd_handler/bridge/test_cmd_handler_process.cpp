// The command bridge inside the real qaxd (-n) with the real dispatcher; fake modules stand
// in for the modules the commands address. Commands go through the command socket with
// amctl; the fakes' journal shows what each command sent.
#include "bridge_util.h"
#include "daemon_test_util.h"
#include "kz_test_env.h"
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Builds a record of size bytes filled with a repeating pattern (byte i is 0x40 + i % 32), then
// writes len in host byte order at len_offset when all four bytes fit. For example, Record(60, 56,
// 60) ends with a length word equal to its own size, while Record(8, 8, 8) holds no length word at
// all.
std::string Record(size_t size, size_t len_offset, uint32_t len)
{
    std::string rec(size, '\0');
    for (size_t i = 0; i < size; i++)
        rec[i] = static_cast<char>(0x40 + i % 32);
    // The length word is written only when len_offset + 4 <= size. A record too short for its
    // length word is exactly what the command 30 row relies on.
    if (len_offset + 4 <= size)
        memcpy(&rec[len_offset], &len, 4);
    return rec;
}

// The hex form of Record, for fake options of the form reply_hex_<type>.
std::string RecordHex(size_t size, size_t len_offset, uint32_t len) { return Hex(Record(size, len_offset, len)); }

// Six 64-bit counters in host order as hex. The command 48 row expects them, in this order, as the
// JSON fields session, sessionRejected, sessionTotal, sessionLastTime, scanTotal and scanLastTime.
std::string CountersHex()
{
    uint64_t c[6] = {1, 2, 3, 4, 5, 1700000000000ull};
    return Hex(std::string(reinterpret_cast<const char *>(c), sizeof(c)));
}

using Fakes = std::vector<std::pair<std::string, std::string>>;

// An agent root with the real dispatcher and bridge, plus fakes named fake_<name>_0x<id>.
class Bridge {
public:
    // Copies the real dispatcher, the bridge and their two libraries, with the key, into the agent
    // root. It then writes a mapping with the dispatcher and the bridge under CORE plus one line
    // per fake, and starts the daemon. For example, the fake "fs_0x232000" with "reply_232001=5"
    // becomes
    // "CORE:fake_fs_0x232000.so:232000:journal=<journal>,journal_payload=64,reply_232001=5".
    explicit Bridge(const Fakes &fakes, const std::string &bridge_args = "", bool monitored = false)
        : agent("bridge"), monitored(monitored)
    {
        // The libraries are copied with mode 0755 and the key with 0600, from the built agent tree
        // into this root's own folders.
        for (const char *lib : {"qaxd_evdispatcher.so", "qaxd_cmdhandler.so", "libkzam.so", "libkza_core.so"})
            KzWriteFile(agent.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
        KzWriteFile(agent.bin_dir + "kza_core.key", KzReadFile(KzAgentPath("kza_core.key")), 0600);
        // bridge_args goes after the bridge's last colon, where the fakes put their option
        // strings.
        std::vector<std::string> specs = {"CORE:qaxd_evdispatcher.so:119000:",
                                          "CORE:qaxd_cmdhandler.so:132000:" + bridge_args};
        for (const auto &f : fakes) {
            // "FEATURE/name" puts a fake under another feature than CORE.
            size_t slash = f.first.find('/');
            // For example, "AM/am_0x47d000" gives the feature "AM" and the stem
            // "fake_am_0x47d000", while a name without a slash stays under CORE.
            std::string feature = slash == std::string::npos ? "CORE" : f.first.substr(0, slash);
            std::string stem = "fake_" + f.first.substr(slash == std::string::npos ? 0 : slash + 1);
            agent.InstallFake(stem);
            // The id is the text after the last "_0x", so "fake_sc_0x47d000" gives "47d000". The
            // name must contain "_0x" for this to work.
            std::string id = stem.substr(stem.rfind("_0x") + 3);
            // Every fake writes to the same journal, and each test tells the fakes apart by the
            // journal's "mod" field. The fake's own options follow after a comma only when there
            // are any.
            specs.push_back(feature + ":" + stem + ".so:" + id + ":journal=" + agent.journal + ",journal_payload=64" +
                            (f.second.empty() ? "" : "," + f.second));
        }
        agent.WriteMapping(specs);
        Start();
        // The socket path is set after Start returns, so callers must wait in Ready before they
        // send any command.
        socket = agent.work_dir + "am_cmd_socket";
    }
    // Under the monitor, pid is the starting process, which returns at once.
    void Start()
    {
        // "-n" goes in front only when the daemon is not monitored. With the monitor, the returned
        // pid is the starting process, and the worker has to be reached through the pid file.
        std::vector<std::string> args = {"-v", "7", "-P", "1", "-d", agent.work_dir};
        if (!monitored)
            args.insert(args.begin(), "-n");
        pid = agent.Start(args);
    }
    // Succeeds only when the log shows that the command thread was created and the socket file
    // then appears. Both waits poll, and the two are joined with &&, so a timeout of either fails
    // the test.
    bool Ready()
    {
        return WaitForLine(agent.LogFile(), "Create cmd_handler_main_thread to accept IPC commands") &&
               WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; });
    }
    AmctlAnswer Run(const std::vector<std::string> &args) { return Amctl(socket, args); }
    std::string Log() const { return KzReadFile(agent.LogFile()); }

    // Owns the root's folders, the journal path and the log that every check reads.
    AgentRoot agent;
    bool monitored;
    // The pid of the most recent Start. It is replaced when a test restarts the daemon.
    pid_t pid;
    std::string socket;
};

// Each fake's option string sets its answers. A plain reply_<type> number is the status amctl
// reports; the rows for fs and sc expect 5 and 3. reply_hex_ and reply_text_ give the answer bytes
// or text for that event type. register=11900a:2:0 makes fake_reg receive the dispatcher's
// 0x0011900a events, which the row for command 11 expects.
const Fakes kFakes = {
    {"fs_0x232000", "reply_232001=5"},
    {"ac_0x525800", "reply_525802=7,reply_hex_525804=" + RecordHex(60, 56, 60) + ",reply_text_525805=inventory," +
                        "reply_hex_525806=0a0b0c,reply_hex_525807=" + RecordHex(8, 8, 8)},
    {"sensor_0x57d000", "reply_text_57d001=hello,reply_text_57d005=h%C3%A9,reply_size_57d005=none"},
    {"sc_0x47d000", "reply_47d009=3"},
    {"sap_0x564000", "reply_hex_564004=" + CountersHex()},
    {"im_0x596000", "reply_hex_596005=" + RecordHex(56, 52, 70) + ",reply_text_596007=baseline"},
    {"reg_0x777000", "register=11900a:2:0"},
};

// One amctl command and its expected effects. result and body are amctl's answer. mod, type, from
// and payload_size must match the first receive event in the journal lines this command added.
// payload_hex is checked only as a prefix.
struct Row {
    std::vector<std::string> args;
    std::string mod, type, from, payload_size, payload_hex; // mod "" = no event expected
    int result;
    std::string body;
};

// Sends each row through the socket and judges it only by the journal lines that appeared after
// it. Because of this, earlier rows cannot satisfy later ones.
TEST(BridgeProcess, EveryFamilyOfCommands)
{
    Bridge b(kFakes);
    ASSERT_TRUE(b.Ready()) << b.agent.Err(b.pid);
    const std::string vm1 = Hex("vm-1");
    const std::string z4 = "00000000";
    // A worked row: "-c 4 -v vm-1" must reach fake_fs with a 64-byte payload. That payload is the
    // 4 name bytes, 44 zero bytes (88 hex digits), then the 32-bit words 2 and 2 and eight zero
    // bytes, so 4 + 44 + 4 + 4 + 8 = 64. Command 6 stops after one word (52 bytes). Result 5 is
    // fake_fs's reply_232001.
    const Row rows[] = {
        // Opaque blobs: a copy of the body; the module's status.
        {{"-c", "26", "-b", "rules"}, "fake_ac_0x525800", "0x00525802", "0x00132000", "5", Hex("rules"), 7, ""},
        {{"-c", "26"}, "fake_ac_0x525800", "0x00525802", "0x00132000", "0", "", 7, ""},
        {{"-c", "24", "-b", "abc"},
         "fake_ac_0x525800",
         "0x00525801",
         "0x00132000",
         "1540",
         Hex("abc") + "0000",
         -1,
         ""},
        // A body longer than the record is cut at the record's end.
        {{"-c", "24", "-b", std::string(2000, 'a')},
         "fake_ac_0x525800",
         "0x00525801",
         "0x00132000",
         "1540",
         Hex(std::string(64, 'a')),
         -1,
         ""},
        {{"-c", "42", "-b", "zzz"}, "fake_im_0x596000", "0x00596002", "0x00132000", "0", "", -1, ""},
        // Record getters: the body lent, the record handed over when its length fits.
        {{"-c", "28", "-b", "q"}, "fake_ac_0x525800", "0x00525804", "0x00132000", "1", Hex("q"), 0, Record(60, 56, 60)},
        {{"-c", "30", "-b", "q"}, "fake_ac_0x525800", "0x00525807", "0x00132000", "1", Hex("q"), 0, ""},
        {{"-c", "45", "-b", "s"}, "fake_im_0x596000", "0x00596005", "0x00132000", "1", Hex("s"), 0, ""},
        // Texts.
        {{"-c", "31", "-b", "ask"}, "fake_sensor_0x57d000", "0x0057d001", "0x00132000", "0", "", 0, "hello"},
        {{"-c", "40", "-b", "cmd"}, "fake_sensor_0x57d000", "0x0057d005", "0x00132000", "0", "", 0, "h\xc3\xa9"},
        {{"-c", "25", "-b", "inv"},
         "fake_ac_0x525800",
         "0x00525805",
         "0x00132000",
         "3",
         Hex("inv"),
         0,
         std::string("inventory", 10)},
        {{"-c", "47", "-b", "b"},
         "fake_im_0x596000",
         "0x00596007",
         "0x00132000",
         "1",
         Hex("b"),
         0,
         std::string("baseline", 9)},
        {{"-c", "29"}, "fake_ac_0x525800", "0x00525806", "0x00132000", "0", "", 0, "\x0a\x0b\x0c"},
        // Switches and reports.
        {{"-c", "20", "-i", "1"}, "fake_sap_0x564000", "0x00564002", "0x00132000", "4", "01000000", 0, ""},
        {{"-c", "36", "-b", "top.txt"}, "fake_sc_0x47d000", "0x0047d00e", "0x00132000", "0", "", 0, ""},
        {{"-c", "36"}, "", "", "", "", "", -1, ""},
        // Scans, restore and VM notices.
        {{"-c", "4", "-v", "vm-1"},
         "fake_fs_0x232000",
         "0x00232001",
         "0x00132000",
         "64",
         vm1 + std::string(88, '0') + "02000000" + "02000000" + "0000000000000000",
         5,
         ""},
        {{"-c", "16", "-v", "vm-1"},
         "fake_fs_0x232000",
         "0x00232001",
         "0x00132000",
         "64",
         vm1 + std::string(88, '0') + "05000000" + "03000000",
         5,
         ""},
        {{"-c", "6", "-v", "vm-1"},
         "fake_fs_0x232000",
         "0x00232002",
         "0x00132000",
         "52",
         vm1 + std::string(88, '0') + "02000000",
         0,
         ""},
        {{"-c", "17", "-v", "vm-1", "-b", "q1"},
         "fake_sc_0x47d000",
         "0x0047d009",
         "0x00100400",
         "3",
         Hex("q1") + "00",
         3,
         ""},
        {{"-c", "11", "-v", "vm-1"}, "fake_reg_0x777000", "0x0011900a", "0x00119000", "5", vm1 + "00", 0, ""},
        {{"-c", "21", "-v", "vm-1", "-i", "1"}, "", "", "", "", "", 0, ""}, // activation module not loaded
        {{"-c", "48"},
         "fake_sap_0x564000",
         "0x00564004",
         "0x00132000",
         "0",
         "",
         0,
         "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,\"sessionLastTime\":4,\"scanTotal\":5,"
         "\"scanLastTime\":1700000000000}"},
    };
    for (const Row &row : rows) {
        std::string what;
        for (const auto &a : row.args)
            what += a + " ";
        // The journal length before the command. Since the journal only grows, fresh holds exactly
        // the lines this command caused.
        size_t before = ReadJournal(b.agent.journal).size();
        AmctlAnswer a = b.Run(row.args);
        // Status 0 means amctl received an answer at all. The ASSERT ends the loop at the first
        // row without one, because its later fields would be meaningless.
        ASSERT_EQ(a.status, 0) << what << a.raw;
        EXPECT_EQ(a.result, row.result) << what;
        EXPECT_EQ(a.body, row.body) << what;
        auto journal = ReadJournal(b.agent.journal);
        std::vector<std::map<std::string, std::string>> fresh(journal.begin() + static_cast<long>(before),
                                                              journal.end());
        // Only the first receive event after the command is compared, even if the command causes
        // more than one.
        int at = JournalIndex(fresh, {{"ev", "recv"}});
        // Rows with an empty mod, such as command 36 without a body and command 21 without its
        // module, must cause no receive event at all.
        if (row.mod.empty()) {
            EXPECT_LT(at, 0) << what;
            continue;
        }
        ASSERT_GE(at, 0) << what;
        EXPECT_EQ(fresh[at]["mod"], row.mod) << what;
        EXPECT_EQ(fresh[at]["type"], row.type) << what;
        EXPECT_EQ(fresh[at]["from"], row.from) << what;
        EXPECT_EQ(fresh[at]["payload_size"], row.payload_size) << what;
        // compare(0, n, expected) == 0 checks only the first n hex digits. A row with an empty
        // payload_hex therefore passes on any payload, and longer payloads are checked only at
        // their start.
        EXPECT_EQ(fresh[at]["payload_hex"].compare(0, row.payload_hex.size(), row.payload_hex), 0)
            << what << fresh[at]["payload_hex"];
    }
    // The record of 28 is handed over whole; that of 30 (too short for its length word) and
    // that of 45 (a length beyond its size) are not.
    std::string log = b.agent.LogFile();
    // WaitForLine polls the log, so lines the bridge writes after it answers still count. The two
    // failed scan starts come from the scan rows, which fake_fs answered with 5.
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - ac_check_running_process_status() answer of 8 bytes"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - im_get_status() answer of 56 bytes does not hold its length (70)"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - start_am_scan(manual) failed: 5"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - start_am_scan(scheduled) failed: 5"));

    // Nobody answers the status query: the start values.
    AmctlAnswer st = b.Run({"-c", "7", "-v", "vm-1"});
    EXPECT_EQ(st.result, 0);
    // Every attribute is searched as a substring of the answer, so their order and any other
    // attributes do not matter.
    for (const char *attr : {"scanFlag=\"false\"", "scanStatus=\"4\"", "scanType=\"2\"", "imScanStatus=\"4\"",
                             "imScanType=\"0\"", "rcScanStatus=\"5\"", "sapAdapterOutOfDate=\"false\"",
                             "driverOfflineReason=\"0\"", "driverFallback=\"false\""})
        EXPECT_NE(st.body.find(attr), std::string::npos) << attr << "\n" << st.body;
    // Command 10 must report the modules as ready once the bridge serves commands.
    AmctlAnswer kzva = b.Run({"-c", "10"});
    EXPECT_NE(kzva.body.find("kzamModulesReady=\"true\""), std::string::npos) << kzva.body;
}

// Unlike in the first test, fake_q registers for the dispatcher's 0x00119009 events and carries
// vm_words for them, so the status of vm-2 below differs from the start values. fake_sc takes the
// place of the scan-control module whose reload is checked.
TEST(BridgeProcess, StatusMappingEngineReloadAndShutdown)
{
    Bridge b(Fakes {{"q_0x778000", "register=119009:2:0,vm_words_119009=2:6:5:1:3:1:1:9:1"},
                    {"sc_0x47d000", "send_start=119000:11900c:async"}});
    ASSERT_TRUE(b.Ready()) << b.agent.Err(b.pid);

    AmctlAnswer st = b.Run({"-c", "7", "-v", "vm-2"});
    EXPECT_EQ(st.result, 0);
    for (const char *attr :
         {"scanFlag=\"true\"", "scanStatus=\"4\"", "scanType=\"1\"", "imScanStatus=\"1\"", "imScanType=\"1\"",
          "rcScanStatus=\"3\"", "sapAdapterOutOfDate=\"true\"", "driverOfflineReason=\"1\"", "driverFallback=\"true\""})
        EXPECT_NE(st.body.find(attr), std::string::npos) << attr << "\n" << st.body;

    // A new engine: the scan-control module is reloaded and its announcement re-applies
    // every stored policy.
    ASSERT_TRUE(WaitForLine(b.agent.LogFile(), "reload all config: done"));
    // done counts the "done" lines written so far. The wait then asks for done + 1, so only a line
    // written after command 8 satisfies it.
    int done = CountLines(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: done");
    EXPECT_EQ(b.Run({"-c", "8"}).result, 0);
    EXPECT_TRUE(
        WaitForLine(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: done", done + 1));
    // At least one "doing" line must belong to the reload that command 8 started, beyond those
    // counted before it.
    EXPECT_GE(CountLines(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: doing"), done + 1);

    // Shutdown from the agent: accepted once, then every command is refused.
    AmctlAnswer twice = b.Run({"-c", "33", "-n", "2"});
    // "-n 2" sends the shutdown twice. The answer as a whole has result 0, and its raw text must
    // show the second one, seq=2, refused with -1.
    EXPECT_EQ(twice.result, 0) << twice.raw;
    EXPECT_NE(twice.raw.find("seq=2 result=-1"), std::string::npos) << twice.raw;
    // The log text must match byte for byte, spelling included.
    EXPECT_TRUE(
        WaitForLine(b.agent.LogFile(), "cmd_handler - Ingore am_stop_process() since QAXD is not at ready state"));
    // The daemon ran with -n, so b.pid is the daemon itself, and it must exit by itself with
    // status 0 after the accepted shutdown.
    int status = b.agent.Wait(b.pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(b.Log().find("[CmdHandler] Stop IPC channel, QAXD is going to shutdown"), std::string::npos);
}

// --- policy application ---------------------------------------------------------------------

const char kSecrets[] = "agentHardenPassword=\"SeCrEtHp1\" databaseKey=\"SeCrEtDb2\" qlkDeviceKey=\"SeCrEtDk3\" "
                        "qlkServerKey=\"SeCrEtSk4\" qlkHardcodeDeviceKey=\"SeCrEtHk5\"";

// Builds a global policy with fixed attributes, including kSecrets. cloud sets tesselEnabled,
// am_feature adds the AM feature with state 1, and objects fill SuspiciousObjects. For example,
// GlobalPolicy(true, false, "") has an empty list and no features.
std::string GlobalPolicy(bool cloud, bool am_feature, const std::string &objects)
{
    return std::string("<AmGlobalConfig agentVersion=\"20.0.1.1000\" threadPoolMode=\"1\" ") + kSecrets + ">" +
           "<TuvoSetting tesselEnabled=\"" + (cloud ? "true" : "false") + "\" tesselServers=\"https://t.invalid/\"/>" +
           "<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"nfs:cifs\"/>" +
           "<ScanCacheSettings maxConcurrentScans=\"2\"/>" + "<SuspiciousObjects>" + objects + "</SuspiciousObjects>" +
           "<Features>" + (am_feature ? "<Feature name=\"AM\" state=\"1\"/>" : "") + "</Features></AmGlobalConfig>";
}

// A single suspicious object. Pushing it makes the list non-empty, so a later push without it
// counts as a change.
const char kObject[] = "<SuspiciousObject id=\"1\" ruleName=\"r\" sha1=\"aa\" detectedAction=\"3\" sourceType=\"0\"/>";

// The journal lines of received events after index from, as (module, type).
std::vector<std::map<std::string, std::string>> Received(const std::string &journal, size_t from)
{
    auto all = ReadJournal(journal);
    std::vector<std::map<std::string, std::string>> out;
    // from is an index into the whole journal, so lines written before the mark are skipped. A
    // from beyond the end gives an empty result.
    for (size_t i = from; i < all.size(); i++)
        if (all[i]["ev"] == "recv")
            out.push_back(all[i]);
    return out;
}

// Returns the first line whose type matches, or -1. at() throws if a line has no "type" field.
int IndexOfType(const std::vector<std::map<std::string, std::string>> &lines, const std::string &type)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].at("type") == type)
            return static_cast<int>(i);
    return -1;
}

// fake_listen registers for the dispatcher's 0x0011900d, 0x0011900e and 0x0011900f events. fake_am
// sits under the AM feature, so a policy's feature list decides whether it runs.
TEST(BridgePolicy, PushesApplyInOrderLoadFeaturesAndReportChanges)
{
    Bridge b(Fakes {{"sap_0x564000", ""},
                    {"fs_0x232000", ""},
                    {"exec_0x319000", ""},
                    {"listen_0x779000", "register=11900d:2:0+11900e:2:0+11900f:2:0"},
                    {"AM/am_0x47d000", ""}});
    ASSERT_TRUE(b.Ready()) << b.agent.Err(b.pid);
    const std::string version_file = b.agent.work_dir + "kz_agent.version";

    // First push: the version file is written, so the agent hears "UpdateComponent".
    size_t mark = ReadJournal(b.agent.journal).size();
    // The first push must be answered with "UpdateComponent".
    AmctlAnswer first = b.Run({"-c", "1", "-b", GlobalPolicy(false, true, kObject)});
    EXPECT_EQ(first.result, 0) << first.raw;
    EXPECT_EQ(first.body, "UpdateComponent");
    // The version file holds agentVersion with its terminating zero byte: 11 characters plus one
    // makes the 12 bytes.
    EXPECT_EQ(KzReadFile(version_file), std::string("20.0.1.1000", 12));
    auto got = Received(b.agent.journal, mark);
    // The first push must send the pattern update, the SAP settings, the worker count, the global
    // record and the skip list to the fakes in this order.
    int pattern = IndexOfType(got, "0x0011900f"), sap = IndexOfType(got, "0x00564001"),
        workers = IndexOfType(got, "0x00232005"), global = IndexOfType(got, "0x0011900d"),
        skip = IndexOfType(got, "0x00319005");
    ASSERT_GE(pattern, 0);
    EXPECT_LT(pattern, sap);
    EXPECT_LT(sap, workers);
    EXPECT_LT(workers, global);
    EXPECT_LT(global, skip);
    // All five events must be received on the same thread as the pattern update.
    for (int i : {pattern, sap, workers, global, skip})
        EXPECT_EQ(got[static_cast<size_t>(i)]["tid"], got[static_cast<size_t>(pattern)]["tid"]);
    // "02000000" is maxConcurrentScans="2" as a 32-bit word, low byte first.
    EXPECT_EQ(got[static_cast<size_t>(workers)]["payload_hex"], "02000000");
    // The skip list is sent with its terminating zero: "nfs:cifs" is 8 characters, so 9 bytes.
    EXPECT_EQ(got[static_cast<size_t>(skip)]["payload_hex"], Hex(std::string("nfs:cifs", 9)));
    auto journal = ReadJournal(b.agent.journal);
    EXPECT_GE(JournalIndex(journal, {{"mod", "fake_am_0x47d000"}, {"ev", "start"}}), 0);

    // The same policy again: no change, no pattern update.
    mark = ReadJournal(b.agent.journal).size();
    // An identical push must get an empty body and no 0x0011900f event.
    AmctlAnswer again = b.Run({"-c", "1", "-b", GlobalPolicy(false, true, kObject)});
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(IndexOfType(Received(b.agent.journal, mark), "0x0011900f"), -1);
    EXPECT_TRUE(WaitForLine(b.agent.LogFile(), "but no update"));

    // The cloud switch toggles: a change even though the version file stays.
    EXPECT_EQ(b.Run({"-c", "1", "-b", GlobalPolicy(true, true, kObject)}).body, "UpdateComponent");

    // Without the feature its module goes; the emptied list is a change.
    mark = ReadJournal(b.agent.journal).size();
    // Without the AM feature, fake_am must stop, searched only from the mark. The list emptied by
    // this push must still produce a pattern update, and its data file must be gone.
    EXPECT_EQ(b.Run({"-c", "1", "-b", GlobalPolicy(true, false, "")}).result, 0);
    journal = ReadJournal(b.agent.journal);
    EXPECT_GE(JournalIndex(journal, {{"mod", "fake_am_0x47d000"}, {"ev", "stop"}}, static_cast<int>(mark)), 0);
    EXPECT_GE(IndexOfType(Received(b.agent.journal, mark), "0x0011900f"), 0);
    EXPECT_NE(access((b.agent.work_dir + "KavelinListCDF.dat").c_str(), F_OK), 0);

    // A VM policy: the SAP settings, then the VM record through the dispatcher. (The agent
    // lays out the VM's folder, where the command server stores the policy.)
    KzMakeDirs(b.agent.root + "/var/opt/kz_agent/guests/vm-9");
    mark = ReadJournal(b.agent.journal).size();
    AmctlAnswer vm = b.Run({"-c", "2", "-v", "vm-9", "-b",
                            "<AmSecurityConfig tenantId=\"1\"><AntiMalwares><AntiMalware id=\"4\"/></AntiMalwares>"
                            "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"4\" antiMalwareType=\"1\"/>"
                            "</AntiMalwareAssignments><FileHashSetting fileHashCalculationEnabled=\"true\" "
                            "fileHashTypeSHA1Enabled=\"true\" maxFileHashFileSizeMB=\"9\"/></AmSecurityConfig>"});
    EXPECT_EQ(vm.result, 0) << vm.raw;
    got = Received(b.agent.journal, mark);
    // The SAP VM settings must come before the VM record. They are 24 bytes, and their first two
    // 32-bit words are 5 and 9.
    int sap_vm = IndexOfType(got, "0x00564003"), vm_record = IndexOfType(got, "0x0011900e");
    ASSERT_GE(sap_vm, 0);
    EXPECT_LT(sap_vm, vm_record);
    EXPECT_EQ(got[static_cast<size_t>(sap_vm)]["payload_size"], "24");
    EXPECT_EQ(got[static_cast<size_t>(sap_vm)]["payload_hex"].substr(0, 16), "0500000009000000");

    // No secret reaches the log or any file of the working folder.
    for (const char *secret : {"SeCrEtHp1", "SeCrEtDb2", "SeCrEtDk3", "SeCrEtSk4", "SeCrEtHk5"}) {
        // The log and each of these files, where it exists, are searched for every secret. A file
        // that was never written is skipped.
        EXPECT_EQ(b.Log().find(secret), std::string::npos) << secret;
        for (const char *file : {"KavelinListCDF.dat", "KavelinListUDF.dat", "kz_agent.version", "amgblcfg.xml"}) {
            std::string path = b.agent.work_dir + file;
            if (access(path.c_str(), F_OK) == 0) {
                EXPECT_EQ(KzReadFile(path).find(secret), std::string::npos) << secret << " in " << file;
            }
        }
    }

    // A restart applies the stored policies at start-up and leaves the version file alone.
    struct stat before;
    // Taken before the restart so that the version file's inode and modification time can be
    // compared afterwards.
    ASSERT_EQ(stat(version_file.c_str(), &before), 0);
    // SIGTERM must end the worker with status 0 before Start runs a new one in the same root.
    kill(b.pid, SIGTERM);
    int status = b.agent.Wait(b.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    mark = ReadJournal(b.agent.journal).size();
    b.Start();
    // Both the global record and the VM record must arrive again with no push, so they come from
    // the stored policies.
    ASSERT_TRUE(WaitUntil([&] {
        auto lines = Received(b.agent.journal, mark);
        return IndexOfType(lines, "0x0011900d") >= 0 && IndexOfType(lines, "0x0011900e") >= 0;
    }));
    struct stat after;
    ASSERT_EQ(stat(version_file.c_str(), &after), 0);
    // The same inode and nanosecond modification time mean the file was neither replaced nor
    // rewritten.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// Runs under the monitor, so the worker can be replaced while the monitor keeps running.
TEST(BridgePolicy, ThreadPoolModeChangeRestartsTheWorkerUnderTheMonitor)
{
    Bridge b(Fakes {}, "", true);
    ASSERT_TRUE(b.Ready()) << b.agent.Err(b.pid);
    std::string policy = GlobalPolicy(false, false, "");
    // Replaces the 18 characters of threadPoolMode="1" with mode 2. This is the only change, so
    // the push should differ from the stored mode alone.
    policy.replace(policy.find("threadPoolMode=\"1\""), 18, "threadPoolMode=\"2\"");
    EXPECT_EQ(b.Run({"-c", "1", "-b", policy}).result, 0);
    EXPECT_TRUE(WaitForLine(b.agent.LogFile(), "cmd_handler - Thread pool mode changed from 1 to 2"));
    EXPECT_TRUE(WaitForLine(b.agent.LogFile(), "Change Thread Pool"));
    // The new worker starts in the pushed mode and applies the stored policy without a restart.
    EXPECT_TRUE(WaitForLine(b.agent.LogFile(), "qaxd_thread_pool_mode=2"));
    EXPECT_TRUE(WaitForLine(b.agent.LogFile(), "cmd_handler - am_set_global_config()"));
    // Exactly one change is logged, so the new worker, which starts in mode 2, must not treat the
    // stored policy as a change again.
    EXPECT_EQ(CountLines(b.agent.LogFile(), "cmd_handler - Thread pool mode changed"), 1);
    // The monitor's pid comes from the pid file. Stopping the monitor must leave no running agent
    // process.
    pid_t monitor = ReadPidFile(b.agent.PidFile());
    ASSERT_GT(monitor, 0);
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return b.agent.Running().empty(); }));
}

} // namespace
