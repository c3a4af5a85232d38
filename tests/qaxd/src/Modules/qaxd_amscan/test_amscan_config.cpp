// Real-time scan configuration records: building from VM configurations, the list
// splitting, the dump, and freeing on every allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "amscan_config.h"
#include "kz_test_env.h"
#include "log_capture.h"

namespace {

struct VmDeleter {
    // Frees the record with the common library's own free function for it.
    void operator()(qaxd_vm_config *vm) const { qaxd_event_free_vm_config(vm); }
};
typedef std::unique_ptr<qaxd_vm_config, VmDeleter> VmPtr;
struct RtDeleter {
    void operator()(qaxd_rtscan_config *c) const { AmscanConfigFree(c); }
};
typedef std::unique_ptr<qaxd_rtscan_config, RtDeleter> RtPtr;

// Keeps null as null, so Policy can leave a list absent rather than empty.
char *Dup(const char *s) { return s ? strdup(s) : nullptr; }

qaxd_am_config *Policy(const char *dirs, const char *exDirs, const char *exProcs, const char *exts, const char *exExts,
                       bool scanNetwork)
{
    // calloc zeroes every field not set below.
    qaxd_am_config *am = static_cast<qaxd_am_config *>(calloc(1, sizeof(qaxd_am_config)));
    am->scan_dir_list = Dup(dirs);
    am->exception_dir_list = Dup(exDirs);
    am->exception_proc_list = Dup(exProcs);
    am->extlist_Process = Dup(exts);
    am->extlist_ProcessExclude = Dup(exExts);
    am->scan_network_dir = scanNetwork ? 1 : 0;
    return am;
}

// Two policies, real-time in a few hours, manual scan none.
VmPtr TwoPolicyVm()
{
    VmPtr vm(qaxd_event_new_vm_config("vm-01", 2));
    vm->am_configs[0] = Policy("/home,/srv", "/home/cache", "/usr/bin/rsync", "exe,dll", nullptr, false);
    // Second policy: no include list, an empty exclude-folder text, only "log" excluded, and
    // network folders scanned.
    vm->am_configs[1] = Policy(nullptr, "", nullptr, nullptr, "log", true);
    // 255 becomes -1 in the record, as RecordFromVmConfig expects.
    vm->ms_idx = 255;
    vm->ss_idx = 1;
    vm->rts_idx[0] = 0;
    vm->rts_idx[1] = 1;
    vm->rts_idx[30] = 12; // out of range: copied unchanged, dumped as '<'
    return vm;
}

std::vector<std::string> Split(const char *text)
{
    // n starts at 99, so a call that never sets it would show up as a 99-entry list.
    uint32_t n = 99;
    char **list = AmscanConfigCopyStringList(text, &n);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back(list[i]);
    AmscanConfigFreeStringList(list, n);
    return out;
}

TEST(AmscanConfig, ListSplitting)
{
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b", {"a", "b"}}, {",a,,b,", {",a", "b"}}, {"", {""}}, {",,", {",,"}}, {"one", {"one"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, Split(c.text));
    }
    uint32_t n = 7;
    // Null text gives no list and sets the count to 0.
    EXPECT_EQ(nullptr, AmscanConfigCopyStringList(nullptr, &n));
    EXPECT_EQ(0u, n);
}

TEST(AmscanConfig, RecordFromVmConfig)
{
    VmPtr vm = TwoPolicyVm();
    // Hours left unset and an ms_idx of 255 both come out as -1, and the hours that do have a
    // policy set the real-time bit.
    RtPtr rt(AmscanConfigGenerateFromVMConfig(vm.get()));
    ASSERT_TRUE(rt);
    EXPECT_STREQ("vm-01", rt->uuid);
    EXPECT_EQ(2, rt->nr_config);
    EXPECT_EQ(-1, rt->ms_idx);
    EXPECT_EQ(1, rt->ss_idx);
    EXPECT_EQ(AMSCAN_RT_FEATURE_REALTIME, rt->rtFeaturesOn);
    EXPECT_EQ(12, rt->rts_idx[30]);
    EXPECT_EQ(-1, rt->rts_idx[2]);

    const qaxd_rtscan_filter *f0 = rt->filters[0];
    ASSERT_EQ(2u, f0->nr_include_dir);
    EXPECT_STREQ("/srv", f0->include_dirs[1]);
    EXPECT_EQ(1u, f0->nr_exclude_proc);
    EXPECT_EQ(2u, f0->nr_include_ext);
    EXPECT_EQ(0u, f0->nr_exclude_ext);
    EXPECT_EQ(nullptr, f0->exclude_exts);
    // scan_network_dir false is stored inverted, as 1 in cfg_not_scan_network_directory.
    EXPECT_EQ(1u, f0->cfg_not_scan_network_directory);

    // Absent list: empty; empty text: one empty entry.
    const qaxd_rtscan_filter *f1 = rt->filters[1];
    EXPECT_EQ(0u, f1->nr_include_dir);
    EXPECT_EQ(nullptr, f1->include_dirs);
    ASSERT_EQ(1u, f1->nr_exclude_dir);
    EXPECT_STREQ("", f1->exclude_dirs[0]);
    EXPECT_EQ(0u, f1->cfg_not_scan_network_directory);

    // The common library's free function frees the same record.
    qaxd_event_free_rtscan_config(rt.release());
}

TEST(AmscanConfig, HoursAndSensorBits)
{
    VmPtr none(qaxd_event_new_vm_config("vm-02", 0));
    RtPtr rt(AmscanConfigGenerateFromVMConfig(none.get()));
    ASSERT_TRUE(rt);
    EXPECT_EQ(0, rt->nr_config);
    EXPECT_EQ(0u, rt->rtFeaturesOn);
    // With no policies and no hours set, every one of the 168 hours of the week reads -1.
    for (int h = 0; h < 168; h++)
        EXPECT_EQ(-1, rt->rts_idx[h]);

    // One hour pointing at index 0 is enough for the real-time bit, even with no policies at all.
    none->rts_idx[100] = 0;
    rt.reset(AmscanConfigGenerateFromVMConfig(none.get()));
    EXPECT_EQ(AMSCAN_RT_FEATURE_REALTIME, rt->rtFeaturesOn);

    for (int which = 0; which < 2; which++) {
        VmPtr s(qaxd_event_new_vm_config("vm-03", 0));
        (which ? s->sensor.sensor_activity_enabled : s->sensor.sensor_indicator_enabled) = 1;
        rt.reset(AmscanConfigGenerateFromVMConfig(s.get()));
        EXPECT_EQ(AMSCAN_RT_FEATURE_SENSOR, rt->rtFeaturesOn);
    }
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(AmscanConfig, DumpMatchesGolden)
{
    VmPtr vm = TwoPolicyVm();
    RtPtr rt(AmscanConfigGenerateFromVMConfig(vm.get()));
    VmPtr empty(qaxd_event_new_vm_config("vm-empty", 0));
    RtPtr rt0(AmscanConfigGenerateFromVMConfig(empty.get()));
    LogCapture log(7);
    // The two-policy record is dumped first, then the empty one, in the order the golden file
    // lists them.
    AmscanConfigDump(rt.get());
    AmscanConfigDump(rt0.get());
    std::vector<std::string> lines = log.Lines();
    const std::string golden = KzSourcePath("tests/qaxd/src/Modules/qaxd_amscan/golden/amscan_config_dump.txt");
    // With KZ_UPDATE_GOLDEN set, the golden file is rewritten from this run before the comparison,
    // so the comparison then passes.
    if (getenv("KZ_UPDATE_GOLDEN")) {
        std::ofstream out(golden);
        for (const std::string &line : lines)
            out << line << "\n";
    }
    EXPECT_EQ(ReadLines(golden), lines);
}

// Every allocation, failing in turn, gives none and leaks nothing (the sanitizer build
// checks the leaks).
TEST(AmscanConfig, AllocationFailuresFreeEverything)
{
    VmPtr vm = TwoPolicyVm();
    int failures = 0;
    for (int at = 0;; at++) {
        // Makes allocation number `at` fail, counting from 0. The counter going below zero after
        // the call shows that the failure was used. A record coming back means `at` was past the
        // last allocation, so no failure may have been injected in that run.
        amscan_config_fail_alloc_at = at;
        RtPtr rt(AmscanConfigGenerateFromVMConfig(vm.get()));
        bool injected = amscan_config_fail_alloc_at < 0;
        amscan_config_fail_alloc_at = -1;
        if (rt) {
            EXPECT_FALSE(injected);
            break;
        }
        failures++;
        // Stops the loop if no record ever comes back within 100 allocations.
        ASSERT_LT(at, 100);
    }
    EXPECT_GT(failures, 5);
}

} // namespace
