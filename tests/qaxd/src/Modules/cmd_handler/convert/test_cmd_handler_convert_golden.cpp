// Scan configurations converted from small VM policies, printed by the record's debug dump and
// compared with a checked-in golden text per case (KZ_UPDATE_GOLDEN=1 rewrites them). The dump
// leaves out the per-type action tables and prints the archive size as a signed number, so
// both are added after it.
#include "cmd_handler.h"
#include "cmd_handler_convert.h"
#include "events_util.h"
#include "kz_test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Deleter so each converted record is freed by qaxd_event_free_vm_config when the test body leaves
// scope, including when an ASSERT returns early.
struct VmDeleter {
    void operator()(qaxd_vm_config *v) const { qaxd_event_free_vm_config(v); }
};
using Vm = std::unique_ptr<qaxd_vm_config, VmDeleter>;

// Lists every case may refer to; ids 98 and 99 name no element.
const char kLists[] = "<ScanDirectoryLists>"
                      "<ScanDirectoryList id=\"6\" items=\"/srv,/home\"/>"
                      "<ScanDirectoryList id=\"7\" items=\"/proc,/sys\"/>"
                      "</ScanDirectoryLists>"
                      "<ScanFileLists>"
                      "<ScanFileList id=\"8\" items=\"/etc/shadow\"/>"
                      "<ScanFileList id=\"10\" items=\"/usr/bin/rsync,/usr/sbin/*d\"/>"
                      "</ScanFileLists>"
                      "<ScanFileExtLists>"
                      "<ScanFileExtList id=\"5\" items=\"exe,dll,so\"/>"
                      "<ScanFileExtList id=\"9\" items=\"log,tmp\"/>"
                      "</ScanFileExtLists>";

// Every hour of the week in real-time schedule 1.
const std::string kAllHours = "<Schedules><Schedule id=\"1\" hours=\"" + std::string(168, '1') + "\"/></Schedules>";

// Builds one assignment that ties configuration id to antiMalwareType; all assignments use
// real-time priority 1 and schedule 1, which kAllHours defines.
std::string Assign(int id, int type)
{
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) + "\" antiMalwareType=\"" +
           std::to_string(type) + "\" antiMalwareRealTimePriority=\"1\" antiMalwareRealTimeScheduleId=\"1\"/>";
}

// One configuration (id 3) scanned on demand.
std::string Manual(const std::string &attrs)
{
    return "<AntiMalwares><AntiMalware id=\"3\" " + attrs + "/></AntiMalwares><AntiMalwareAssignments>" + Assign(3, 1) +
           "</AntiMalwareAssignments>";
}

// The name is both the gtest parameter name and the golden file stem, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
    const char *name;
    std::string inner; // the VM policy's content besides the shared lists and schedule
};

// Each name picks golden/<name>.txt; the archive cases pair 4095 and 4096 so the boundary shows in
// the extract_file_size line, and scan_kinds assigns types 0, 1 and 2 so more than one of the
// dumped slots can be filled.
const Case kCases[] = {
    {"recommended_actions", Manual("scanAction=\"1\" scanCustomActionForGeneric=\"4\" scanCustomActionForVirus=\"3\" "
                                   "unScannableFileAction=\"3\"")},
    {"custom_actions",
     Manual("scanAction=\"2\" scanCustomAction1=\"4\" scanCustomAction2=\"3\" scanCustomActionForOtherThreat=\"1\" "
            "scanCustomActionForTrojan=\"4\" scanCustomActionForVirus=\"3\" scanCustomActionForSpyware=\"5\" "
            "scanCustomActionForPacker=\"2\" scanCustomActionForGeneric=\"9\" scanCustomActionForNovkLevel1=\"1\" "
            "scanCustomActionForNovkLevel2=\"2\" scanCustomActionForNovkLevel3=\"3\" "
            "scanCustomActionForNovkLevel4=\"4\" unScannableFileAction=\"2\" enableNovkDetection=\"true\" "
            "novkDetectionLevel=\"3\"")},
    {"custom_first_action_ends_the_chain",
     Manual("scanAction=\"2\" scanCustomAction1=\"2\" scanCustomAction2=\"3\" scanCustomActionForGeneric=\"3\"")},
    {"archive_limits", Manual("scanCompressed=\"true\" scanCompressedSmaller=\"2\" scanCompressedNumberOfFiles=\"0\" "
                              "scanCompressedLayer=\"3\"")},
    {"archive_largest_before_saturation",
     Manual("scanCompressed=\"true\" scanCompressedSmaller=\"4095\" scanCompressedNumberOfFiles=\"7\"")},
    {"archive_saturated_at_4096_mb",
     Manual("scanCompressed=\"true\" scanCompressedSmaller=\"4096\" scanCompressedNumberOfFiles=\"-5\"")},
    {"archive_off_keeps_limits",
     Manual("scanCompressed=\"false\" scanCompressedSmaller=\"10\" scanCompressedNumberOfFiles=\"3\"")},
    {"exclusion_lists",
     Manual("filesToScan=\"3\" scanFileExtList=\"5\" scanDirList=\"6\" excludedScanDirList=\"7\" "
            "excludedScanFileList=\"8\" excludedScanFileExtList=\"9\" excludedScanProcessFileList=\"10\" "
            "processWildcardExclusionEnabled=\"true\"") +
         "<NovkRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"RULE_A;RULE_B\"/>"
         "<BehaviorMonitoringSetting pathExclusionEnabled=\"true\" pathExclusion=\"/opt/bm\"/>"},
    {"unknown_list_ids", Manual("filesToScan=\"3\" scanFileExtList=\"99\" scanDirList=\"98\" "
                                "excludedScanFileList=\"99\"")},
    {"scan_kinds", "<AntiMalwares>"
                   "<AntiMalware id=\"10\" filesToScan=\"2\" scanFilesActivity=\"3\" cpuUsage=\"7\" cpuLimit=\"0\"/>"
                   "<AntiMalware id=\"20\" filesToScan=\"1\" scanFilesActivity=\"9\" cpuUsage=\"1\" cpuLimit=\"0\"/>"
                   "<AntiMalware id=\"30\" filesToScan=\"1\" scanFilesActivity=\"2\" cpuUsage=\"2\" cpuLimit=\"35\"/>"
                   "</AntiMalwares><AntiMalwareAssignments>" +
                       Assign(10, 0) + Assign(20, 1) + Assign(30, 2) + "</AntiMalwareAssignments>"},
};

// gtest calls this to print a parameter in failure messages, so a failing case shows its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ConvertGolden : public ::testing::TestWithParam<Case> {
protected:
    // Every test runs inside its own temporary directory with log capture installed before the
    // record is dumped; an ASSERT failure here skips the test body.
    void SetUp() override
    {
        KzTestRoot();
        ASSERT_EQ(chdir(KzTempDir("convert-golden").c_str()), 0);
        LogCapture::Install();
    }
};

// Matches a trailing source position such as " | convert.cpp:88:dump_am_config" at the end of a
// logged line.
const std::regex kSourcePosition(" \\| [\\w.]+:[0-9]+:\\w+$");

// The dump of one record, its address masked, then what the dump leaves out.
void DumpInto(const char *kind, const qaxd_am_config *am, std::vector<std::string> &out)
{
    // A header such as "-- manual" keeps the sections apart in the golden text.
    out.push_back(std::string("-- ") + kind);
    // Clearing first leaves only this record's dump in the capture.
    LogCapture::Clear();
    dump_am_config(am);
    // The record's address changes from run to run; only its first occurrence in each line is
    // masked.
    char addr[32];
    snprintf(addr, sizeof(addr), "%p", static_cast<const void *>(am));
    for (std::string line : LogCapture::Lines()) {
        size_t at = line.find(addr);
        if (at != std::string::npos)
            line.replace(at, strlen(addr), "<address>");
        // The source position the log appends would tie the texts to line numbers.
        out.push_back(std::regex_replace(line, kSourcePosition, ""));
    }
    // Printed with std::to_string of the field's own type, so the golden text holds the value as
    // stored rather than as the dump renders it.
    out.push_back("extract_file_size (unsigned) = " + std::to_string(am->extract_file_size));
    // Each line is "first/second" action; novk levels are numbered from 1 to match the policy's
    // Level1..Level4 attributes.
    for (int i = 0; i < QAXD_MALWARE_TYPE_COUNT; i++)
        out.push_back("type " + std::to_string(i) + " = " + std::to_string(am->type_action_1st[i]) + "/" +
                      std::to_string(am->type_action_2nd[i]));
    for (int i = 0; i < QAXD_NOVK_LEVEL_COUNT; i++)
        out.push_back("novk level " + std::to_string(i + 1) + " = " + std::to_string(am->novk_action_1st[i]) + "/" +
                      std::to_string(am->novk_action_2nd[i]));
}

TEST_P(ConvertGolden, DumpMatches)
{
    const Case &c = GetParam();
    // Lists, schedule and case content go into one root element, so list ids from kLists resolve
    // in every case.
    std::string xml = std::string("<AmSecurityConfig>") + kLists + kAllHours + c.inner + "</AmSecurityConfig>";
    KzaPluginAm::CAmVmConfig policy;
    ASSERT_EQ(policy.FromXML(xml.data(), xml.size()), 0) << xml;
    KzAm_VmId vm = "vm-golden";
    Vm record(convert_vm_config(vm, policy, 1));
    ASSERT_TRUE(record);

    std::vector<std::string> lines;
    // The index is narrowed to int8_t so a byte such as 255 becomes -1 and is skipped; any index
    // at or past n_am_config is skipped too, so an empty slot adds no section.
    auto dump = [&](const char *kind, int ix) {
        ix = static_cast<int8_t>(ix);
        if (ix >= 0 && ix < record->n_am_config)
            DumpInto(kind, record->am_configs[ix], lines);
    };
    // The fixed order real-time, manual, scheduled keeps section order stable in the golden text.
    dump("real-time", record->rts_idx[0]);
    dump("manual", record->ms_idx);
    dump("scheduled", record->ss_idx);
    // Without this check, a record with no dumpable slot would match an empty golden file.
    ASSERT_FALSE(lines.empty());

    const std::string path =
        KzSourcePath(std::string("tests/qaxd/src/Modules/cmd_handler/convert/golden/") + c.name + ".txt");
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    // Any value of KZ_UPDATE_GOLDEN, even empty, rewrites the file before the comparison, which
    // then passes.
    if (getenv("KZ_UPDATE_GOLDEN"))
        KzWriteFile(path, text);
    EXPECT_EQ(text, KzReadFile(path));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
