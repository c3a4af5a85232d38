// VM list, the configuration lookup by VM and profile, scan filters and real-time records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "events_util.h"
#include "kz_test_env.h"
#include "scanctrl.h"

namespace {

// Builds scan-control VM records and configuration infos by hand and checks the reference counts
// that link them. Assign takes one reference for each filled slot before scanctrl_am_vm_add, and
// the fixture's TearDown deletes the manager and expects a_ and b_ back at 0. The lookup cases
// read those slots through sctrl_am_get_config_info_by_uuid, where profile 1 picks the real-time
// slot for the hour of the week from the clock set with sctrl_set_clock, 2 the ms slot and 3 the
// ss slot. Every info found carries a reference the caller drops. The filter cases turn infos into
// the real-time filter and record.
_scanctrl_am_config_info *NewInfo(const char *dirs = nullptr)
{
    qaxd_am_config *config = qaxd_event_new_am_config();
    if (dirs)
        config->scan_dir_list = strdup(dirs);
    return am_config_info_new(config);
}

_scanctrl_vm *NewVm(const char *uuid)
{
    // The tests fill ms, ss or rts before passing the record to Assign.
    _scanctrl_vm *vm = scanctrl_am_vm_new();
    qaxd_vmid_copy(vm->uuid, uuid);
    return vm;
}

// Adds a VM record the way the VM-configuration handler does: references taken for the
// new record's slots, the new record deleted when a stored one took its content.
_scanctrl_vm *Assign(_scanctrl_am_vm_manager *list, _scanctrl_vm *vm)
{
    // One reference per filled slot, so an info set in all 168 rts slots gains 168.
    auto take = [](_scanctrl_am_config_info *info) {
        if (info)
            am_config_info_ref_inc(info);
    };
    take(vm->ms);
    take(vm->ss);
    for (auto *info : vm->rts)
        take(info);
    _scanctrl_vm *stored = scanctrl_am_vm_add(list, vm);
    // When a stored record with the same identifier took over the content, the new record is
    // deleted; ReplaceKeepsPlace shows b_ keeping the 1 reference taken here.
    if (stored != vm)
        scanctrl_am_vm_delete(vm);
    return stored;
}

class ScanctrlVm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case gets a new manager and two infos, a_ with scan folder /a and b_ with /b, both
        // at 0 references.
        KzTestRoot();
        LogCapture::Install();
        manager_ = static_cast<_sctrl_manager *>(calloc(1, sizeof(_sctrl_manager)));
        manager_->m_pvm_manager = scanctrl_am_vm_manager_new();
        // obj_ holds only the manager, which the lookups go through.
        obj_ = static_cast<_sctrl_obj *>(calloc(1, sizeof(_sctrl_obj)));
        obj_->manager = manager_;
        a_ = NewInfo("/a");
        b_ = NewInfo("/b");
    }
    void TearDown() override
    {
        // Deleting the manager must drop every reference its records hold, which the next two
        // checks confirm.
        scanctrl_am_vm_manager_delete(manager_->m_pvm_manager);
        EXPECT_EQ(a_->ref.load(), 0u);
        EXPECT_EQ(b_->ref.load(), 0u);
        am_config_info_delete(a_);
        am_config_info_delete(b_);
        free(obj_);
        free(manager_);
        // Restores the clock that LookupByProfileAndHourOfWeek replaces.
        sctrl_set_clock(nullptr);
    }
    _sctrl_manager *manager_ = nullptr;
    _sctrl_obj *obj_ = nullptr;
    _scanctrl_am_config_info *a_ = nullptr, *b_ = nullptr;
};

// The time FakeNow answers; each lookup case sets it first.
time_t g_fake_now;
time_t FakeNow() { return g_fake_now; }

// Local time of a wall-clock date.
time_t LocalTime(int year, int mon, int day, int hour, int min)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // tm_isdst -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST_F(ScanctrlVm, ReplaceKeepsPlaceNewGoesFirstCaseFollowsTheNewRecord)
{
    _scanctrl_vm *one = NewVm("vm-one");
    one->ms = a_;
    ASSERT_EQ(Assign(manager_->m_pvm_manager, one), one);
    _scanctrl_vm *two = NewVm("vm-two");
    ASSERT_EQ(Assign(manager_->m_pvm_manager, two), two);
    // A new record goes to the head of the list.
    EXPECT_EQ(manager_->m_pvm_manager->m_vmlist->data, two);
    EXPECT_EQ(a_->ref.load(), 1u);

    _scanctrl_vm *again = NewVm("VM-ONE");
    again->ms = b_;
    // VM-ONE matches vm-one when added, so the stored record is updated in place: its identifier
    // takes the new letter case, ms moves from a_ to b_, and a_'s reference is released.
    EXPECT_EQ(Assign(manager_->m_pvm_manager, again), one);
    EXPECT_STREQ(one->uuid, "VM-ONE");
    EXPECT_EQ(one->ms, b_);
    EXPECT_EQ(a_->ref.load(), 0u);
    EXPECT_EQ(b_->ref.load(), 1u);
    // It keeps position 1, behind vm-two.
    EXPECT_EQ(g_list_nth_data(manager_->m_pvm_manager->m_vmlist, 1), one);

    // The scan lookup compares all 48 bytes exactly: the old letter case finds nothing.
    KzAm_VmId id;
    qaxd_vmid_copy(id, "vm-one");
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(obj_, id, 2), nullptr);
    qaxd_vmid_copy(id, "VM-ONE");
    _scanctrl_am_config_info *found = sctrl_am_get_config_info_by_uuid(obj_, id, 2);
    EXPECT_EQ(found, b_);
    // The lookup adds a reference to what it returns, 1 to 2, which the caller drops.
    EXPECT_EQ(b_->ref.load(), 2u);
    am_config_info_ref_dec(found);
    // Garbage after the terminator makes another identifier.
    id[40] = 'x';
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(obj_, id, 2), nullptr);
}

TEST_F(ScanctrlVm, LookupByProfileAndHourOfWeek)
{
    _scanctrl_vm *vm = NewVm(QAXD_HOST_VMID);
    // Slot 0 is Sunday hour 0 and slot 167 is Saturday hour 23, 6 × 24 + 23.
    vm->rts[0] = a_;
    vm->rts[167] = b_;
    vm->ss = b_;
    Assign(manager_->m_pvm_manager, vm);
    KzAm_VmId id;
    qaxd_vmid_copy(id, QAXD_HOST_VMID);
    sctrl_set_clock(FakeNow);
    struct Case {
        time_t when;
        _scanctrl_am_config_info *want;
    } cases[] = {
        {LocalTime(2026, 12, 13, 0, 30), a_},      // Sunday 00:30
        {LocalTime(2026, 12, 19, 23, 59), b_},     // Saturday 23:59
        {LocalTime(2026, 12, 16, 12, 0), nullptr}, // Wednesday noon: empty slot
    };
    // Profile 1 reads the slot of the current hour: Wednesday noon is 3 × 24 + 12 = 84, which
    // holds nothing.
    for (const auto &c : cases) {
        g_fake_now = c.when;
        _scanctrl_am_config_info *got = sctrl_am_get_config_info_by_uuid(obj_, id, 1);
        EXPECT_EQ(got, c.want);
        am_config_info_ref_dec(got);
    }
    struct tm tm = {};
    tm.tm_wday = 6;
    tm.tm_hour = 23;
    EXPECT_EQ(sctrl_hour_of_week(&tm), 167);
    // Profile 3 answers the ss slot, b_; profile 2 finds no ms set, and profile 4 and a null
    // object answer null.
    _scanctrl_am_config_info *got = sctrl_am_get_config_info_by_uuid(obj_, id, 3);
    EXPECT_EQ(got, b_);
    am_config_info_ref_dec(got);
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(obj_, id, 2), nullptr);
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(obj_, id, 4), nullptr);
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(nullptr, id, 2), nullptr);
}

TEST_F(ScanctrlVm, DeleteListDropsEveryReference)
{
    for (const char *uuid : {"x1", "x2", "x3"}) {
        _scanctrl_vm *vm = NewVm(uuid);
        vm->ms = a_;
        // All 168 slots hold b_, so three such records give 504 references.
        for (auto &slot : vm->rts)
            slot = b_;
        Assign(manager_->m_pvm_manager, vm);
    }
    // A record with no slots still counts in the logged count=4.
    Assign(manager_->m_pvm_manager, NewVm("empty"));
    EXPECT_EQ(a_->ref.load(), 3u);
    EXPECT_EQ(b_->ref.load(), 3u * 168u);
    LogCapture::Clear();
    scanctrl_am_vm_manager_delete(manager_->m_pvm_manager);
    // A new manager, so TearDown has one to delete.
    manager_->m_pvm_manager = scanctrl_am_vm_manager_new();
    EXPECT_TRUE(LogCapture::Contains("scanctrl_am_vm_manager count=4"));
    EXPECT_TRUE(LogCapture::Contains("scanctrl_am_vm_manager clean count=4"));
    EXPECT_EQ(a_->ref.load(), 0u);
    EXPECT_EQ(b_->ref.load(), 0u);
}

TEST_F(ScanctrlVm, TagChecksGuardEveryOperation)
{
    // Zero-filled records and managers are refused by the type checks, with the errors logged
    // below.
    _scanctrl_vm fake = {};
    scanctrl_am_vm_delete(&fake); // logged, untouched
    scanctrl_am_vm_delete(nullptr);
    _scanctrl_am_vm_manager wrong = {};
    _scanctrl_vm *refused = NewVm("z");
    EXPECT_EQ(scanctrl_am_vm_add(&wrong, refused), nullptr);
    scanctrl_am_vm_delete(refused); // a refused record stays the caller's
    // A null record is refused too.
    EXPECT_EQ(scanctrl_am_vm_add(manager_->m_pvm_manager, nullptr), nullptr);
    scanctrl_am_vm_manager_delete(&wrong);
    EXPECT_TRUE(LogCapture::Contains("ERROR scanctrl_am_vm_delete()"));
    EXPECT_TRUE(LogCapture::Contains("ERROR qaxd_am_vm_add(): pvm_manager type error."));
}

TEST(ScanctrlFilter, BuiltFromTheInfoAndFreedByTheSharedDestructor)
{
    qaxd_am_config *config = qaxd_event_new_am_config();
    // The comma-separated list gives two include folders, /a and /b.
    config->scan_dir_list = strdup("/a,/b");
    config->exception_dir_list = strdup("/tmp");
    config->exception_proc_list = strdup("/usr/bin/tar");
    config->scan_network_dir = 1;
    _scanctrl_am_config_info *info = am_config_info_new(config);
    qaxd_rtscan_filter *filter = generate_rtscan_filter(info);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->nr_include_dir, 2u);
    EXPECT_STREQ(filter->include_dirs[1], "/b");
    EXPECT_EQ(filter->nr_exclude_dir, 1u);
    EXPECT_EQ(filter->nr_exclude_proc, 1u);
    EXPECT_EQ(filter->nr_include_ext, 0u);
    EXPECT_EQ(filter->include_exts, nullptr);
    EXPECT_EQ(filter->exclude_exts, nullptr);
    // scan_network_dir 1 sets cfg_not_scan_network_directory to 0, and 0 sets it to 1.
    EXPECT_EQ(filter->cfg_not_scan_network_directory, 0u);
    qaxd_event_free_rtscan_filter(filter);
    info->config->scan_network_dir = 0;
    filter = generate_rtscan_filter(info);
    EXPECT_EQ(filter->cfg_not_scan_network_directory, 1u);
    // Filters are freed either with qaxd_event_free_rtscan_filter or with rtscan_filter_delete,
    // which also takes null.
    rtscan_filter_delete(filter);
    rtscan_filter_delete(nullptr);
    am_config_info_delete(info);
}

TEST(ScanctrlFilter, RealTimeRecord)
{
    qaxd_vm_config *vm = qaxd_event_new_vm_config("vm-rt", 2);
    vm->am_configs[0] = qaxd_event_new_am_config();
    vm->am_configs[1] = qaxd_event_new_am_config();
    _scanctrl_am_config_info *infos[2] = {am_config_info_new(qaxd_am_config_copy(vm->am_configs[0])),
                                          am_config_info_new(qaxd_am_config_copy(vm->am_configs[1]))};
    qaxd_rtscan_config *rt = generate_rtscan_config(vm, infos);
    ASSERT_NE(rt, nullptr);
    // With default indexes the record shows ms_idx and rts_idx at -1 and bit 0x1 of rtFeaturesOn
    // clear.
    EXPECT_EQ(rt->nr_config, 2);
    EXPECT_NE(rt->filters[1], nullptr);
    EXPECT_EQ(rt->ms_idx, -1);
    EXPECT_EQ(rt->rts_idx[0], -1);
    EXPECT_EQ(rt->rtFeaturesOn & 0x1u, 0u);
    rtscan_config_delete(rt);
    // Hour 5 goes to policy 1, ms to policy 0, and the sensor indicator is enabled; the test
    // expects the indexes carried over and rtFeaturesOn at 0x5.
    vm->rts_idx[5] = 1;
    vm->ms_idx = 0;
    vm->sensor.sensor_indicator_enabled = 1;
    rt = generate_rtscan_config(vm, infos);
    EXPECT_EQ(rt->rts_idx[5], 1);
    EXPECT_EQ(rt->ms_idx, 0);
    EXPECT_EQ(rt->rtFeaturesOn, 0x5u);
    rtscan_config_delete(rt);
    for (auto *info : infos)
        am_config_info_delete(info);
    qaxd_event_free_vm_config(vm);
}

} // namespace
