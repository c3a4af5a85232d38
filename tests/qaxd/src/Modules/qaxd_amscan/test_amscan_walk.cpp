// Files walked by the real executor reach scan control through the real dispatcher and
// the per-file scan service. Not run under ThreadSanitizer: the executor's hand-off of
// walked files through its GLib worker pool carries no annotation the sanitizer can see.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "amscan_test_util.h"
#include "kz_test_env.h"
#include "qaxd_event_id.h"
#include "qaxd_ods_records.h"

namespace {

class AmscanWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AmscanEnv("act=1", {
                               {"CORE", "qaxd_evdispatcher", QAXD_EVENT_DISPATCHER, 0, ""},
                               {"CORE", "libqaxd_kza_rtscan", QAXD_EVENT_RTSCAN, 0, ""},
                               {"CORE", "qaxd_amscan", QAXD_EVENT_AMSCAN, 0, ""},
                               {"CORE", "fake_fullscan", QAXD_EVENT_MANUALSCAN, 0, ""},
                           });
        journal.reset(new Journal(ModuleEnv::Get().journal));
        journal->Mark();
    }
    std::unique_ptr<Journal> journal;
};

// One ODS command from the full-scan side to the executor; the answer's counters.
qaxd_event_ods_cmd_result Ods(uint32_t type, const std::string &dir)
{
    auto *cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    strcpy(cmd->uuid, "vm-walk");
    cmd->profile_type = 2;
    if (!dir.empty())
        cmd->target_dir = strdup(dir.c_str());
    qaxd_event_t *ev = NewEvent(QAXD_EVENT_RTSCAN, type, cmd, sizeof(*cmd), qaxd_event_free_ods_cmd);
    ev->from = QAXD_EVENT_MANUALSCAN;
    send_qaxd_event_sync(ev);
    qaxd_event_ods_cmd_result out {};
    if (ev->result)
        memcpy(&out, ev->result, sizeof out);
    qaxd_event_release(ev);
    return out;
}

// A walked file: the executor's worker sends it through the dispatcher to the service,
// which passes it to scan control in that same thread; the executor counts the verdicts.
TEST_F(AmscanWalkTest, WalkedFilesReachScanControlInTheExecutorsWorkers)
{
    KzMakeDirs(ModuleEnv::Get().root + "/var/opt/kz_agent/guests");
    std::string tree = KzTempDir("walk");
    for (const char *name : {"one.txt", "two.txt", "three.txt"})
        MakeFile(tree, name, name);
    ASSERT_EQ(0, Ods(QAXD_EVENT_COMMON_START_ODS, tree).rc);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !journal->Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_MANUALSCAN_SCAN_FINISHED)}}).empty();
        },
        std::chrono::seconds(30)));
    qaxd_event_ods_cmd_result stop = Ods(QAXD_EVENT_COMMON_STOP_ODS, "");
    EXPECT_EQ(3u, stop.files);
    for (const char *name : {"one.txt", "two.txt", "three.txt"}) {
        SCOPED_TRACE(name);
        std::vector<JournalLine> scans = ScansOf(*journal, tree + "/" + name);
        ASSERT_EQ(1u, scans.size());
        EXPECT_EQ(name, scans[0]["data"]); // read through the executor's plug-in
        EXPECT_NE(std::to_string(gettid()), scans[0]["tid"]);
    }
}

} // namespace
