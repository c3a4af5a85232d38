// The module manager against real shared objects: copies of the fake module, loaded from
// a private agent root through an encrypted feature mapping.
#include "events_util.h"
#include "kz_test_env.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_module_mgr.h"
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

// Tests the module manager against copies of one fake shared module, one per kFakes entry, each
// giving a feature, a module stem, its ID, a second ID and arguments for the fake. The suite
// installs every copy once; each test then clears captured logs and marks the journal, so later
// journal reads see only lines written from that point. Tests drive the manager through feature
// switches, init/start/stop/release, reloads and event sends. They judge the outcome by the
// journal lines the fakes write (mod, ev, type), by log lines, by the state dump file and by
// whether an object is still mapped. Teardown releases every module, waits for the event queue to
// drain and restores any arguments a test changed, because the manager is a singleton whose state
// outlives each test.
const std::vector<FakeSpec> kFakes = {
    {"CORE", "fake_disp", 0x119000, 0, ""},
    {"CORE", "fake_bridge", 0x132000, 0, ""},
    {"TEST", "fake_test", 0x600400, 0, ""},
    {"AM", "fake_scan", 0x47d000, 0, "act=1,rc=7"},
    {"AM", "fake_amscan", 0x500400, 0, ""},
    {"SAP", "fake_amscan", 0x500400, 0, ""}, // one module in two features
    {"SAP", "fake_sap", 0x564000, 0, ""},
    {"BAD", "fake_badid", 0x519000, 0x519001, ""},
    {"BAD", "fake_initfail", 0x525800, 0, "init=fail"},
    {"BAD", "fake_startfail", 0x532000, 0, "start_rc=3"},
    {"SELF", "fake_self", 0x54b000, 0, ""},
    {"NOSYM", "fake_nosym", 0x57d000, 0, ""},
};

// The manager is a process-wide singleton, so modules loaded by one test stay loaded until
// TearDown releases them.
ModuleMgr *mgr() { return ModuleMgr::GetInstance(); }

// Takes the list by value because ReactToActiveFeatures extends the vector it is given with CORE
// and TEST, as the switching test checks.
void react(std::vector<std::string> features) { mgr()->ReactToActiveFeatures(features); }

// Sends a record without payload from the core; returns the attached result's action.
int send_event(uint32_t to, uint32_t type, bool sync = true)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = to;
    ev->from = QAXD_MODULE_CORE;
    ev->type = type;
    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_SCAN_ASYNC);
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    // Read before sending so an async send returns the action the result was created with; a
    // module may still be filling the result after the call returns.
    int action = static_cast<int>(r->action);
    if (sync) {
        send_qaxd_event_sync(ev);
        // Re-read after the synchronous send: for the started fake_scan, whose arguments hold
        // act=1, this becomes 1.
        action = static_cast<int>(r->action);
    } else {
        send_qaxd_event_async(ev);
    }
    // The result is read only before this release, never after.
    qaxd_event_release(ev);
    return action;
}

// Splits on '\n' only; text after the last newline is dropped, and an empty file gives an empty
// vector.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::string text = KzReadFile(path), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

class ModuleMgrTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every test sees the same installed copies and agent root.
    static void SetUpTestSuite()
    {
        const ModuleEnv &env = ModuleEnv::SetUp(kFakes);
        // A shared object without get_qaxd_operations.
        KzWriteFile(env.ModulePath("fake_nosym"), KzReadFile(KzBuildPath(KZ_NOSYM_MODULE)), 0755);
    }

    // Mark makes the journal checks in each test start from a clean point, even though earlier
    // tests wrote to the same journal.
    void SetUp() override
    {
        LogCapture::Clear();
        journal.Mark();
    }

    void TearDown() override
    {
        // Release comes first, so any unload it triggers still runs while the wait below drains
        // the queue.
        mgr()->ReleaseAllModules();
        // Waits until no queued events are left, so an async send from this test cannot reach
        // modules loaded by the next one.
        WaitFor([] { return qaxd_event_pending_count() == 0; });
        // Restores only stems recorded by set_args, and puts back their kFakes arguments.
        for (const auto &f : kFakes)
            if (changed.count(f.stem))
                env().SetArgs(f.stem, f.args);
        // Clears the variable RefusesModulesThatCannotRun sets, so later loads of fake_self report
        // their ID normally.
        unsetenv("FAKEMOD_OPS_fake_self");
    }

    const ModuleEnv &env() { return ModuleEnv::Get(); }
    // Records the stem so TearDown can put its default arguments back.
    void set_args(const std::string &stem, const std::string &args)
    {
        changed.insert(stem);
        env().SetArgs(stem, args);
    }
    std::string path(const std::string &stem) { return env().ModulePath(stem); }
    // The optional type narrows the match to one event type; tests treat a negative result as not
    // found.
    int index_of(const std::string &mod, const std::string &ev, const std::string &type = "")
    {
        JournalLine m = {{"mod", mod}, {"ev", ev}};
        if (!type.empty())
            m["type"] = type;
        return journal.IndexOf(m);
    }
    // Lists the ev field of every journal line for one module in order, e.g. notify_stop, stop,
    // destroy, unloaded, init, start for a reload.
    std::vector<std::string> lifecycle(const std::string &mod)
    {
        std::vector<std::string> out;
        for (const auto &line : journal.Find({{"mod", mod}}))
            out.push_back(line.at("ev"));
        return out;
    }

    Journal journal {ModuleEnv::Get().journal};
    std::set<std::string> changed;
};

// The event thread is held during InitAllModules and resumed before StartAllModules; the journal
// shows every init before any start, in ascending ID order (0x119000, 0x132000, 0x600400).
TEST_F(ModuleMgrTest, StartUpLoadsCoreAndTestInAscendingOrderAndDumpsStates)
{
    qaxd_event_thread_stop();
    ASSERT_TRUE(mgr()->InitAllModules());
    qaxd_event_thread_resume();
    ASSERT_TRUE(mgr()->StartAllModules());

    std::vector<std::string> order;
    for (const auto &line : journal.Read())
        order.push_back(line.at("ev") + " " + line.at("mod"));
    EXPECT_EQ(order, (std::vector<std::string> {"init fake_disp", "init fake_bridge", "init fake_test",
                                                "start fake_disp", "start fake_bridge", "start fake_test"}));

    // The dump holds every configured ID in ascending order, including ones never loaded, each
    // marked STARTED or STOPPED.
    EXPECT_EQ(
        read_lines(ModuleMgr::ModuleDumpFile),
        (std::vector<std::string> {"[STARTED] MID=0x00119000", "[STARTED] MID=0x00132000", "[STOPPED] MID=0x0047d000",
                                   "[STOPPED] MID=0x00500400", "[STOPPED] MID=0x00519000", "[STOPPED] MID=0x00525800",
                                   "[STOPPED] MID=0x00532000", "[STOPPED] MID=0x0054b000", "[STOPPED] MID=0x00564000",
                                   "[STOPPED] MID=0x0057d000", "[STARTED] MID=0x00600400"}));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Active Module ID = 0x00119000"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Load module " + path("fake_disp") + " successfully"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Start module " + path("fake_test") + " successfully"));

    EXPECT_FALSE(mgr()->StartAllModules()); // already started: the walk stops at once
    EXPECT_TRUE(mgr()->ActiveModulesReady());
    EXPECT_TRUE(mgr()->IsModuleStarted(0x119000));
    EXPECT_FALSE(mgr()->IsModuleStarted(0x47d000));
    EXPECT_FALSE(mgr()->IsModuleStarted(0x999));
}

// Activating AM adds fake_scan and fake_amscan to the CORE and TEST modules, giving five modules
// to stop.
TEST_F(ModuleMgrTest, StopAllSendsDisableHookFirstThenStopsInDescendingOrder)
{
    react({"AM"});
    ASSERT_TRUE(mgr()->IsModuleStarted(0x47d000));
    journal.Mark();
    LogCapture::Clear();
    // Expected order: the disable-hook event (0x00119013) reaches fake_disp first, then every
    // module gets notify_stop in descending ID order, then stop in the same order; done lines are
    // left out.
    mgr()->StopAllModules();

    std::vector<std::string> order;
    for (const auto &line : journal.Read())
        if (line.at("ev") != "done")
            order.push_back(line.at("ev") + " " + line.at("mod") + (line.count("type") ? " " + line.at("type") : ""));
    EXPECT_EQ(order, (std::vector<std::string> {
                         "recv fake_disp 0x00119013", "notify_stop fake_test", "notify_stop fake_amscan",
                         "notify_stop fake_scan", "notify_stop fake_bridge", "notify_stop fake_disp", "stop fake_test",
                         "stop fake_amscan", "stop fake_scan", "stop fake_bridge", "stop fake_disp"}));
    EXPECT_TRUE(LogCapture::Contains("Send disable hook event successfully"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Stop all modules done ("));
    for (const auto &line : read_lines(ModuleMgr::ModuleDumpFile))
        EXPECT_EQ(line.substr(0, 9), "[STOPPED]");

    journal.Mark();
    // Release destroys in the same descending order and unmaps the objects.
    mgr()->ReleaseAllModules();
    std::vector<std::string> destroyed;
    for (const auto &line : journal.Find({{"ev", "destroy"}}))
        destroyed.push_back(line.at("mod"));
    EXPECT_EQ(destroyed,
              (std::vector<std::string> {"fake_test", "fake_amscan", "fake_scan", "fake_bridge", "fake_disp"}));
    EXPECT_FALSE(IsMapped(path("fake_scan")));
}

// Starts BAD as well, so fake_startfail is loaded but not started and fake_initfail is refused.
TEST_F(ModuleMgrTest, RoutesEventsOnlyToStartedModules)
{
    react({"AM", "BAD"});
    LogCapture::Clear();
    journal.Mark();
    void *result = nullptr;
    unsigned long size = 0;

    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x999;
    // An ID the manager does not know gives -1 and one log line.
    EXPECT_EQ(mgr()->HandleEvent(ev, &result, &size), -1);
    EXPECT_EQ(LogCapture::Count("Event to module ID 0x00000999 is not found, skipped"), 1);

    LogCapture::Clear();
    ev->to = 0x564000; // known, not loaded
    // A known ID whose module is not loaded gives 0, with no log and no delivery.
    EXPECT_EQ(mgr()->HandleEvent(ev, &result, &size), 0);
    ev->to = 0x532000; // loaded, its start failed
    EXPECT_EQ(mgr()->HandleEvent(ev, &result, &size), 0);
    EXPECT_TRUE(LogCapture::Lines().empty());
    EXPECT_TRUE(journal.Find({{"ev", "recv"}}).empty());

    ev->to = 0x47d000; // started: answers rc 7
    // fake_scan's arguments hold rc=7, and that return code passes through HandleEvent.
    EXPECT_EQ(mgr()->HandleEvent(ev, &result, &size), 7);
    qaxd_event_release(ev);

    // Through the sends: the result stays as the sender left it unless a started module answers.
    EXPECT_EQ(send_event(0x564000, 0x564001), 0);
    EXPECT_EQ(send_event(0x532000, 0x532001), 0);
    // Only the started module changes the result; its act=1 shows as 1.
    EXPECT_EQ(send_event(0x47d000, 0x47d001), 1);
}

TEST_F(ModuleMgrTest, RefusesModulesThatCannotRun)
{
    // Makes fake_self report no module ID, which shows as 0x00000000 in the mismatch log.
    setenv("FAKEMOD_OPS_fake_self", "no_module_id", 1);
    react({"BAD", "NOSYM", "SELF"});

    EXPECT_TRUE(
        LogCapture::Contains("[MODULE] Module ID of " + path("fake_badid") + " mismatched: 0x00519000, 0x00519001"));
    EXPECT_TRUE(
        LogCapture::Contains("[MODULE] Module ID of " + path("fake_self") + " mismatched: 0x0054b000, 0x00000000"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Get module " + path("fake_nosym") + " operations failed: "));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Load module " + path("fake_initfail") + " failed"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Start module " + path("fake_startfail") + " failed"));
    // Refused objects are closed again; the one whose start failed stays loaded, not started.
    EXPECT_FALSE(IsMapped(path("fake_badid")));
    EXPECT_FALSE(IsMapped(path("fake_self")));
    EXPECT_FALSE(IsMapped(path("fake_nosym")));
    EXPECT_FALSE(IsMapped(path("fake_initfail")));
    // fake_startfail passed loading and init, so it stays mapped though not started.
    EXPECT_TRUE(IsMapped(path("fake_startfail")));
    EXPECT_EQ(journal.Find({{"mod", "fake_badid"}, {"ev", "unloaded"}}).size(), 1u);
    // fake_badid is unloaded without ever being initialised, so the ID check comes before init.
    EXPECT_TRUE(journal.Find({{"mod", "fake_badid"}, {"ev", "init"}}).empty());
    for (uint32_t id : {0x519000u, 0x525800u, 0x532000u, 0x54b000u, 0x57d000u})
        EXPECT_FALSE(mgr()->IsModuleStarted(id)) << std::hex << id;
    EXPECT_TRUE(mgr()->IsModuleStarted(0x119000)); // the walk went on
}

TEST_F(ModuleMgrTest, ReactToActiveFeaturesSwitchesModuleSets)
{
    std::vector<std::string> features = {"AM"};
    mgr()->ReactToActiveFeatures(features);
    // The caller's vector comes back with CORE and TEST appended after its own features.
    EXPECT_EQ(features, (std::vector<std::string> {"AM", "CORE", "TEST"}));
    for (uint32_t id : {0x119000u, 0x132000u, 0x47d000u, 0x500400u, 0x600400u})
        EXPECT_TRUE(mgr()->IsModuleStarted(id)) << std::hex << id;
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Load and start module " + path("fake_scan") + " due to feature is on"));
    EXPECT_TRUE(LogCapture::Contains("Enable modules: 0x00119000 0x00132000 0x0047d000 0x00500400 0x00600400 "));

    journal.Mark();
    // fake_amscan belongs to both AM and SAP, so the switch leaves it untouched and it writes no
    // journal line.
    react({"SAP"});
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Unload module " + path("fake_scan") + " due to feature is off"));
    EXPECT_FALSE(mgr()->IsModuleStarted(0x47d000));
    EXPECT_TRUE(mgr()->IsModuleStarted(0x500400)); // in SAP as well: it stays
    EXPECT_TRUE(mgr()->IsModuleStarted(0x564000));
    EXPECT_TRUE(journal.Find({{"mod", "fake_amscan"}}).empty());

    // An empty list still keeps CORE and TEST, so ActiveModulesReady stays true.
    react({});
    for (uint32_t id : {0x47d000u, 0x500400u, 0x564000u})
        EXPECT_FALSE(mgr()->IsModuleStarted(id)) << std::hex << id;
    EXPECT_TRUE(mgr()->ActiveModulesReady());

    // A repeated feature and an unknown one are accepted; both are kept, with CORE and TEST
    // appended after them.
    features = {"AM", "AM", "NOPE"};
    mgr()->ReactToActiveFeatures(features);
    EXPECT_EQ(features, (std::vector<std::string> {"AM", "AM", "NOPE", "CORE", "TEST"}));
    EXPECT_TRUE(mgr()->IsModuleStarted(0x47d000));
}

TEST_F(ModuleMgrTest, ReloadModuleGivesANewInstance)
{
    react({"AM"});
    journal.Mark();
    ASSERT_TRUE(mgr()->ReloadModule(0x47d000));
    EXPECT_EQ(lifecycle("fake_scan"),
              (std::vector<std::string> {"notify_stop", "stop", "destroy", "unloaded", "init", "start"}));
    // The log prints the ID in decimal: 0x47d000 is 4706304.
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Reload module(" + path("fake_scan") + "(4706304)) done"));
    EXPECT_EQ(send_event(0x47d000, 0x47d001), 1);
    // The new instance gets exactly one delivery, so the old one no longer receives events.
    EXPECT_EQ(journal.Find({{"mod", "fake_scan"}, {"ev", "recv"}}).size(), 1u);

    EXPECT_FALSE(mgr()->ReloadModule(0x12345));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Invalid module ID (0x00012345) requested"));
    // fake_initfail's init fails, so the reload fails and the module stays not started.
    EXPECT_FALSE(mgr()->ReloadModule(0x525800)); // its init fails
    EXPECT_FALSE(mgr()->IsModuleStarted(0x525800));
}

// An unload waits until deliveries running on other threads have left the module.
TEST_F(ModuleMgrTest, UnloadWaitsForDeliveriesInFlight)
{
    // fake_scan now sleeps 300 ms while handling event 0x47dff1, keeping a delivery in flight
    // during the switch.
    set_args("fake_scan", "sleep_ms_47dff1=300");
    // The same check runs for a synchronous and an asynchronous send.
    for (bool sync : {true, false}) {
        react({"AM"});
        journal.Mark();
        std::thread sender([sync] { send_event(0x47d000, 0x47dff1, sync); });
        ASSERT_TRUE(WaitFor([&] { return index_of("fake_scan", "recv", "0x0047dff1") >= 0; }));
        // Switching the feature off while the delivery sleeps must hold destroy until that
        // delivery writes done.
        react({});
        sender.join();
        int done = index_of("fake_scan", "done", "0x0047dff1");
        int destroy = index_of("fake_scan", "destroy");
        ASSERT_GE(done, 0);
        EXPECT_LT(done, destroy) << "sync=" << sync;
        EXPECT_FALSE(IsMapped(path("fake_scan")));
    }
}

// A module whose own receive-event switches its feature off: the unload completes when
// that delivery returns, without deadlock and without pulling the code from under it.
TEST_F(ModuleMgrTest, ModuleUnloadedFromInsideItsOwnDelivery)
{
    // fake_self's handler for 0x54bff1 switches features from inside its own delivery.
    set_args("fake_self", "react_on_54bff1=-");
    react({"SELF"});
    journal.Mark();
    send_event(0x54b000, 0x54bff1);
    // notify_stop and stop run inside the handler, between react and react_done, while destroy and
    // unload wait until the delivery is done.
    EXPECT_EQ(lifecycle("fake_self"), (std::vector<std::string> {"recv", "react", "notify_stop", "stop", "react_done",
                                                                 "done", "destroy", "unloaded"}));
    EXPECT_TRUE(
        LogCapture::Contains("[MODULE] Unload module " + path("fake_self") + " when its running delivery returns"));
    EXPECT_TRUE(LogCapture::Contains("[MODULE] Unload module " + path("fake_self") + " successfully"));
    EXPECT_FALSE(mgr()->IsModuleStarted(0x54b000));
    EXPECT_FALSE(IsMapped(path("fake_self")));

    react({"SELF"}); // loads again normally
    EXPECT_TRUE(mgr()->IsModuleStarted(0x54b000));
}

TEST_F(ModuleMgrTest, ReloadFromInsideOwnDeliveryCannotLoadTheOldInstanceAgain)
{
    // fake_self's handler for 0x54bff2 asks for its own reload while it is still running.
    set_args("fake_self", "reload_on_54bff2=54b000");
    react({"SELF"});
    journal.Mark();
    send_event(0x54b000, 0x54bff2);
    auto done = journal.Find({{"mod", "fake_self"}, {"ev", "reload_done"}});
    ASSERT_EQ(done.size(), 1u);
    // The reload reports failure (ok=0) because the old instance is still being released, and the
    // later react loads a fresh copy.
    EXPECT_EQ(done[0].at("ok"), "0");
    EXPECT_TRUE(
        LogCapture::Contains("[MODULE] Module " + path("fake_self") + " is still being released, load refused"));
    EXPECT_FALSE(IsMapped(path("fake_self")));
    react({"SELF"});
    EXPECT_TRUE(mgr()->IsModuleStarted(0x54b000));
}

// The command bridge applies policies from inside its own event handling.
TEST_F(ModuleMgrTest, BridgeSwitchesFeaturesFromInsideADelivery)
{
    // The bridge switches features from inside its handler for 0x132ff1; fake_scan sleeps on
    // 0x47dff1 and, on 0x47dff2, sends 0x132ff1 to the bridge synchronously.
    set_args("fake_bridge", "react_on_132ff1=-");
    set_args("fake_scan", "sleep_ms_47dff1=300,send_on_47dff2=132000:132ff1:sync");
    react({"AM"});

    // Another thread is inside the module the bridge switches off: the bridge waits for it.
    journal.Mark();
    std::thread sender([] { send_event(0x47d000, 0x47dff1); });
    ASSERT_TRUE(WaitFor([&] { return index_of("fake_scan", "recv", "0x0047dff1") >= 0; }));
    send_event(0x132000, 0x132ff1);
    sender.join();
    EXPECT_LT(index_of("fake_scan", "done", "0x0047dff1"), index_of("fake_scan", "destroy"));
    // Destroy falls before the bridge's react_done, so the bridge's own call waits for the other
    // thread to leave fake_scan.
    EXPECT_LT(index_of("fake_scan", "destroy"), index_of("fake_bridge", "react_done"));
    EXPECT_FALSE(mgr()->IsModuleStarted(0x47d000));

    // The module being switched off is on the bridge's own stack: its release waits.
    react({"AM"});
    journal.Mark();
    // fake_scan itself calls the bridge, so the module being switched off is on the calling stack.
    send_event(0x47d000, 0x47dff2);
    EXPECT_EQ(lifecycle("fake_scan"),
              (std::vector<std::string> {"recv", "notify_stop", "stop", "send", "done", "destroy", "unloaded"}));
    // Here destroy comes after the bridge returns and after fake_scan's delivery is done, since
    // that delivery is still running.
    EXPECT_LT(index_of("fake_bridge", "react_done"), index_of("fake_scan", "destroy"));
    EXPECT_FALSE(IsMapped(path("fake_scan")));
    EXPECT_TRUE(mgr()->IsModuleStarted(0x132000));
}

} // namespace
