// The command bridge inside the real qaxd (-n) with the real dispatcher; fake modules stand
// in for the modules the commands address. Commands go through the command socket with
// amctl; the fakes' journal shows what each command sent.
#include "bridge_util.h"
#include "daemon_test_util.h"
#include "kz_test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

std::string Record(size_t size, size_t len_offset, uint32_t len)
{
    std::string rec(size, '\0');
    for (size_t i = 0; i < size; i++)
        rec[i] = static_cast<char>(0x40 + i % 32);
    if (len_offset + 4 <= size)
        memcpy(&rec[len_offset], &len, 4);
    return rec;
}

std::string RecordHex(size_t size, size_t len_offset, uint32_t len) { return Hex(Record(size, len_offset, len)); }

std::string CountersHex()
{
    uint64_t c[6] = {1, 2, 3, 4, 5, 1700000000000ull};
    return Hex(std::string(reinterpret_cast<const char *>(c), sizeof(c)));
}

using Fakes = std::vector<std::pair<std::string, std::string>>;

// An agent root with the real dispatcher and bridge, plus fakes named fake_<name>_0x<id>.
class Bridge {
public:
    explicit Bridge(const Fakes &fakes, const std::string &bridge_args = "") : agent("bridge")
    {
        for (const char *lib : {"qaxd_evdispatcher.so", "qaxd_cmdhandler.so", "libkzam.so", "libkza_core.so"})
            KzWriteFile(agent.lib_dir + lib, KzReadFile(KzAgentPath(std::string("lib/") + lib)), 0755);
        KzWriteFile(agent.bin_dir + "kza_core.key", KzReadFile(KzAgentPath("kza_core.key")), 0600);
        std::vector<std::string> specs = {"CORE:qaxd_evdispatcher.so:119000:",
                                          "CORE:qaxd_cmdhandler.so:132000:" + bridge_args};
        for (const auto &f : fakes) {
            std::string stem = "fake_" + f.first;
            agent.InstallFake(stem);
            std::string id = stem.substr(stem.rfind("_0x") + 3);
            specs.push_back("CORE:" + stem + ".so:" + id + ":journal=" + agent.journal + ",journal_payload=64" +
                            (f.second.empty() ? "" : "," + f.second));
        }
        agent.WriteMapping(specs);
        pid = agent.Start({"-n", "-v", "7", "-P", "1", "-d", agent.work_dir});
        socket = agent.work_dir + "am_cmd_socket";
    }
    bool Ready()
    {
        return WaitForLine(agent.LogFile(), "Create cmd_handler_main_thread to accept IPC commands") &&
               WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; });
    }
    AmctlAnswer Run(const std::vector<std::string> &args) { return Amctl(socket, args); }
    std::string Log() const { return KzReadFile(agent.LogFile()); }

    AgentRoot agent;
    pid_t pid;
    std::string socket;
};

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

struct Row {
    std::vector<std::string> args;
    std::string mod, type, from, payload_size, payload_hex; // mod "" = no event expected
    int result;
    std::string body;
};

TEST(BridgeProcess, EveryFamilyOfCommands)
{
    Bridge b(kFakes);
    ASSERT_TRUE(b.Ready()) << b.agent.Err(b.pid);
    const std::string vm1 = Hex("vm-1");
    const std::string z4 = "00000000";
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
        size_t before = ReadJournal(b.agent.journal).size();
        AmctlAnswer a = b.Run(row.args);
        ASSERT_EQ(a.status, 0) << what << a.raw;
        EXPECT_EQ(a.result, row.result) << what;
        EXPECT_EQ(a.body, row.body) << what;
        auto journal = ReadJournal(b.agent.journal);
        std::vector<std::map<std::string, std::string>> fresh(journal.begin() + static_cast<long>(before),
                                                              journal.end());
        int at = JournalIndex(fresh, {{"ev", "recv"}});
        if (row.mod.empty()) {
            EXPECT_LT(at, 0) << what;
            continue;
        }
        ASSERT_GE(at, 0) << what;
        EXPECT_EQ(fresh[at]["mod"], row.mod) << what;
        EXPECT_EQ(fresh[at]["type"], row.type) << what;
        EXPECT_EQ(fresh[at]["from"], row.from) << what;
        EXPECT_EQ(fresh[at]["payload_size"], row.payload_size) << what;
        EXPECT_EQ(fresh[at]["payload_hex"].compare(0, row.payload_hex.size(), row.payload_hex), 0)
            << what << fresh[at]["payload_hex"];
    }
    // The record of 28 is handed over whole; that of 30 (too short for its length word) and
    // that of 45 (a length beyond its size) are not.
    std::string log = b.agent.LogFile();
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - ac_check_running_process_status() answer of 8 bytes"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - im_get_status() answer of 56 bytes does not hold its length (70)"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - start_am_scan(manual) failed: 5"));
    EXPECT_TRUE(WaitForLine(log, "cmd_handler - start_am_scan(scheduled) failed: 5"));

    // Nobody answers the status query: the start values.
    AmctlAnswer st = b.Run({"-c", "7", "-v", "vm-1"});
    EXPECT_EQ(st.result, 0);
    for (const char *attr : {"scanFlag=\"false\"", "scanStatus=\"4\"", "scanType=\"2\"", "imScanStatus=\"4\"",
                             "imScanType=\"0\"", "rcScanStatus=\"5\"", "sapAdapterOutOfDate=\"false\"",
                             "driverOfflineReason=\"0\"", "driverFallback=\"false\""})
        EXPECT_NE(st.body.find(attr), std::string::npos) << attr << "\n" << st.body;
    AmctlAnswer kzva = b.Run({"-c", "10"});
    EXPECT_NE(kzva.body.find("kzamModulesReady=\"true\""), std::string::npos) << kzva.body;

    // Policies are refused until they can be applied.
    EXPECT_EQ(b.Run({"-c", "2", "-v", "vm-1", "-b", "<AmSecurityConfig/>"}).result, -1);
}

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
    int done = CountLines(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: done");
    EXPECT_EQ(b.Run({"-c", "8"}).result, 0);
    EXPECT_TRUE(
        WaitForLine(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: done", done + 1));
    EXPECT_GE(CountLines(b.agent.LogFile(), "cmd_handler_module_receive_event() - reload all config: doing"), done + 1);

    // Shutdown from the agent: accepted once, then every command is refused.
    AmctlAnswer twice = b.Run({"-c", "33", "-n", "2"});
    EXPECT_EQ(twice.result, 0) << twice.raw;
    EXPECT_NE(twice.raw.find("seq=2 result=-1"), std::string::npos) << twice.raw;
    EXPECT_TRUE(
        WaitForLine(b.agent.LogFile(), "cmd_handler - Ingore am_stop_process() since QAXD is not at ready state"));
    int status = b.agent.Wait(b.pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(b.Log().find("[CmdHandler] Stop IPC channel, QAXD is going to shutdown"), std::string::npos);
}

} // namespace
