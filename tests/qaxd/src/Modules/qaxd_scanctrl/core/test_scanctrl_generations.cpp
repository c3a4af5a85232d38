// Engine objects: restarts into free slots, cleaning of idle old generations, the purge
// once a new generation stands alone, the sweep of infos only their engine holds, and
// scans taking and dropping objects while restarts run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kz_test_env.h"
#include "scanctrl_engine_env.h"

namespace {

// Counts the purge-all-cache events received in the given journal.
size_t Purges(const Journal &journal)
{
    return journal.Find({{"ev", "recv"}, {"type", HexId(QAXD_EVENT_RTSCAN_PURGE_ALL_CACHE)}}).size();
}

class ScanctrlGenerations : public ::testing::Test {
protected:
    // Both journals are marked before each test, because the counts below are taken after that
    // point.
    void SetUp() override
    {
        ScanctrlEnv::Get();
        WritePattern("qxp$sig.", 123, 12, 45);
        sctrl_settings_reset();
        modules_.Mark();
        engine_.Mark();
    }
    // Cleaning and the state check as every event runs them.
    void EventEntry(_sctrl_manager *m)
    {
        pthread_mutex_lock(&sctrl_mutex);
        // Cleaning only runs when more than one object is working, as on the event path. The state
        // check runs every time, and it is what leads to the purge once a new generation stands
        // alone.
        if (m->working_objs > 1)
            sctrl_manager_clean(m);
        sctrl_manager_check_state(m);
        pthread_mutex_unlock(&sctrl_mutex);
    }
    const ScanctrlEnv &env_ = ScanctrlEnv::Get();
    Journal modules_ {ModuleEnv::Get().journal};
    Journal engine_ {ScanctrlEnv::Get().journal};
};

// With a single slot, the second restart finds no free slot. It returns 11 and leaves the active
// index and the working count unchanged.
TEST_F(ScanctrlGenerations, OneSlotRefusesTheSecondRestart)
{
    _sctrl_manager *m = NewManager(1);
    EXPECT_EQ(scanctrl_restart_sctrl(m), 0);
    EXPECT_EQ(m->active, 0);
    EXPECT_EQ(scanctrl_restart_sctrl(m), 11);
    EXPECT_EQ(m->active, 0);
    EXPECT_EQ(m->working_objs, 1);
    DeleteManager(m);
}

// The first restart plus an event gives one purge. The second restart takes slot 1 and marks slot
// 0 for shutdown. The next event ends the idle slot 0. The one after that sees the new object
// alone and purges a second time.
TEST_F(ScanctrlGenerations, TwoSlotsCleanTheOldAndPurgeOnce)
{
    _sctrl_manager *m = NewManager(2);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    EventEntry(m);
    ASSERT_TRUE(WaitFor([&] { return Purges(modules_) == 1; }));
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    EXPECT_EQ(m->active, 1);
    EXPECT_EQ(m->objs[0]->shutdown, 1);
    EXPECT_EQ(m->working_objs, 2);
    EventEntry(m); // the old object is idle: ended, and the new one stands alone
    EXPECT_EQ(m->objs[0], nullptr);
    EXPECT_EQ(m->working_objs, 1);
    EXPECT_EQ(m->objs[1]->state, SCTRL_STATE_READY);
    EventEntry(m);
    EXPECT_EQ(Purges(modules_), 2u);
    DeleteManager(m);
}

// There are three generations. The middle one was never held, so it is ended. The oldest has 256
// holders and stays until its count is reset to 0, and only then does the one purge follow.
TEST_F(ScanctrlGenerations, HeldObjectEndsOnlyOnceIdle)
{
    _sctrl_manager *m = NewManager(8);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    EventEntry(m);
    _sctrl_obj *held = m->objs[0];
    for (int i = 0; i < 256; ++i)
        held->in_use++; // as many holders as would wrap an 8-bit count to 0
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    size_t purges = Purges(modules_);
    EventEntry(m);
    EXPECT_EQ(m->objs[0], held);
    EXPECT_EQ(m->objs[1], nullptr);
    EXPECT_EQ(m->working_objs, 2);
    EventEntry(m);
    EXPECT_EQ(Purges(modules_), purges); // not while the old generation may still give verdicts
    held->in_use = 0;
    EventEntry(m);
    EXPECT_EQ(m->objs[0], nullptr);
    EXPECT_EQ(Purges(modules_), purges + 1);
    DeleteManager(m);
}

// b differs from a only by cfg_spyware, and adding b again returns the same info. Only ia has an
// outside holder. The sweep therefore keeps ia alone in the list, leaves one engine in the manager
// and quits exactly one engine.
TEST_F(ScanctrlGenerations, SweepDeletesOnlyInfosTheirEngineAloneHolds)
{
    _sctrl_manager *m = NewManager(8);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    qaxd_am_config *a = qaxd_event_new_am_config();
    qaxd_am_config *b = qaxd_event_new_am_config();
    b->cfg_spyware = 0;
    _scanctrl_am_config_info *ia = scanctrl_am_config_add(m->m_pconfig_manager, a);
    _scanctrl_am_config_info *ib = scanctrl_am_config_add(m->m_pconfig_manager, b);
    // The engine's configuration leaves the shared copy equal to the policy sent again.
    EXPECT_EQ(scanctrl_am_config_add(m->m_pconfig_manager, b), ib);
    ASSERT_NE(ia->engine, nullptr);
    EXPECT_EQ(ia->ref.load(), 1u);
    am_config_info_ref_inc(ia); // a VM slot holds it
    engine_.Mark();
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_collect_config_infos(m);
    pthread_mutex_unlock(&sctrl_mutex);
    EXPECT_EQ(g_list_length(m->m_pconfig_manager->m_configlist), 1u);
    EXPECT_EQ(m->m_pconfig_manager->m_configlist->data, ia);
    EXPECT_EQ(am_engine_manager_count(m->objs[0]->engine_manager), 1);
    EXPECT_EQ(engine_.Find({{"call", "ZEQuit"}}).size(), 1u);
    (void)ib;
    am_config_info_ref_dec(ia);
    qaxd_event_free_am_config(a);
    qaxd_event_free_am_config(b);
    DeleteManager(m);
}

// The info is created after the second restart, so its own engine belongs to the new generation.
// Looking it up in the old object's manager yields a different engine bound to that manager. A
// repeated lookup returns the same engine, and the info's count is left at 2.
TEST_F(ScanctrlGenerations, ScansUseTheEngineOfTheirGeneration)
{
    _sctrl_manager *m = NewManager(8);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    _sctrl_obj *old = m->objs[0];
    qaxd_am_config *a = qaxd_event_new_am_config();
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    _scanctrl_am_config_info *info = scanctrl_am_config_add(m->m_pconfig_manager, a); // made after the old one
    scanctrl_am_engine_t *newer = info->engine;
    scanctrl_am_engine_t *older = am_engine_for_info(old->engine_manager, info);
    ASSERT_NE(older, nullptr);
    EXPECT_NE(older, newer);
    EXPECT_EQ(older->manager, old->engine_manager);
    EXPECT_EQ(am_engine_for_info(old->engine_manager, info), older);
    EXPECT_EQ(info->ref.load(), 2u);
    qaxd_event_free_am_config(a);
    DeleteManager(m);
}

// Scans take and drop objects and ask for engines while restarts and cleanings run.
TEST_F(ScanctrlGenerations, ScansDuringRestarts)
{
    // Six scanner threads follow the same rule. They take the active object and raise in_use under
    // the mutex, ask for an engine without it, then lower in_use and signal under the mutex again.
    // Meanwhile, the main thread restarts and cleans 20 times, 2 ms apart.
    _sctrl_manager *m = NewManager(8);
    ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
    qaxd_am_config *a = qaxd_event_new_am_config();
    pthread_mutex_lock(&sctrl_mutex);
    _scanctrl_am_config_info *info = scanctrl_am_config_add(m->m_pconfig_manager, a);
    am_config_info_ref_inc(info); // as a VM slot
    pthread_mutex_unlock(&sctrl_mutex);
    std::atomic<bool> stop {false};
    std::atomic<long> scans {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                pthread_mutex_lock(&sctrl_mutex);
                if (m->working_objs > 1)
                    sctrl_manager_clean(m);
                _sctrl_obj *obj = sctrl_active_obj(m);
                if (obj)
                    obj->in_use++;
                pthread_mutex_unlock(&sctrl_mutex);
                // No object is active at this moment, so the thread tries again.
                if (!obj)
                    continue;
                am_config_info_ref_inc(info);
                scanctrl_am_engine_t *engine = am_engine_for_info(obj->engine_manager, info);
                EXPECT_NE(engine, nullptr);
                if (engine) {
                    EXPECT_EQ(engine->manager, obj->engine_manager);
                }
                am_config_info_ref_dec(info);
                pthread_mutex_lock(&sctrl_mutex);
                obj->in_use--;
                // Wakes any thread waiting on sctrl_cond once this holder is gone.
                pthread_cond_signal(&sctrl_cond);
                pthread_mutex_unlock(&sctrl_mutex);
                scans++;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        pthread_mutex_lock(&sctrl_mutex);
        scanctrl_restart_sctrl(m);
        sctrl_manager_clean(m);
        pthread_mutex_unlock(&sctrl_mutex);
        usleep(2000);
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_GT(scans.load(), 0);
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_clean(m);
    pthread_mutex_unlock(&sctrl_mutex);
    // With all holders gone, a final clean leaves only the newest object working.
    EXPECT_EQ(m->working_objs, 1);
    am_config_info_ref_dec(info);
    qaxd_event_free_am_config(a);
    DeleteManager(m);
}

} // namespace
