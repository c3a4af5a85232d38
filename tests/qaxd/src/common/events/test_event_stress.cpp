// Senders on many threads while another thread switches the target's feature on and off:
// deliveries and unloads must never meet (run under AddressSanitizer and ThreadSanitizer).
#include "events_util.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// The module whose feature is switched on and off while senders target it.
const uint32_t kFlip = 0x47d000;
const std::vector<FakeSpec> kFakes = {
    {"CORE", "st_disp", 0x119000, 0, "journal_events=0"},
    {"FLIP", "st_flip", kFlip, 0, "journal_events=0,act=1,reply=7"},
};

TEST(EventStress, SendersAndFeatureSwitchingNeverMeetInsideAModule)
{
    ModuleEnv::SetUp(kFakes);
    qaxd_log_mask = 0x0f; // errors and warnings only: a flood of notices would be the test
    Journal journal(ModuleEnv::Get().journal);
    journal.Mark();

    std::atomic<bool> stop {false};
    std::atomic<long> sent {0}, answered {0};
    std::vector<std::thread> senders;
    // Eight threads send until stopped. Even iterations send synchronously with a file-scan
    // dispatch result, and odd ones send asynchronously, rotating through three flag sets.
    for (int t = 0; t < 8; t++) {
        senders.emplace_back([&, t] {
            static const uint32_t async_flags[] = {0, QAXD_EVENT_SEND_SECONDARY, QAXD_EVENT_SEND_SCAN_REPORT};
            for (long i = 0; !stop.load(); i++) {
                qaxd_event_t *ev = qaxd_event_alloc(8);
                ev->to = kFlip;
                ev->from = 0x232000;
                ev->type = 0x47d0f0 + static_cast<uint32_t>(t);
                if (i % 2 == 0) {
                    EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
                    ev->result = r;
                    ev->result_destructor = EventDispatchResultFree;
                    send_qaxd_event_sync(ev);
                    // ALLOW counts as an answer only when the module actually handled the event.
                    // This is why answered must stay at or below the delivered total.
                    if (r->action == QAXD_DISPATCH_ACTION_ALLOW)
                        answered++;
                } else {
                    ev->send_flags = async_flags[(i / 2) % 3];
                    send_qaxd_event_async(ev);
                }
                // Only the sender's reference is dropped. Queued async events keep theirs until
                // delivery.
                qaxd_event_release(ev);
                sent++;
                if (i % 64 == 63)
                    std::this_thread::yield();
            }
        });
    }

    const int kSwitches = 1000;
    // Even switches turn FLIP on and odd ones turn it off. That gives 500 loads and 500 unloads,
    // and journal must show 500 init and 500 destroy lines.
    for (int i = 0; i < kSwitches; i++) {
        std::vector<std::string> features;
        if (i % 2 == 0)
            features.push_back("FLIP");
        ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    }
    stop = true;
    for (auto &t : senders)
        t.join();
    // The queue is drained before all modules are released, so no queued event is delivered during
    // teardown.
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }, std::chrono::seconds(60)));
    ModuleMgr::GetInstance()->ReleaseAllModules();

    EXPECT_GT(sent.load(), 0);
    EXPECT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(kFlip));
    auto destroys = journal.Find({{"mod", "st_flip"}, {"ev", "destroy"}});
    EXPECT_EQ(destroys.size(), static_cast<size_t>(kSwitches / 2));
    EXPECT_EQ(journal.Find({{"mod", "st_flip"}, {"ev", "init"}}).size(), static_cast<size_t>(kSwitches / 2));
    long delivered = 0;
    // Each destroy line reports how many events that loaded instance received. Their sum is the
    // delivered total.
    for (const auto &d : destroys)
        delivered += std::stol(d.at("received"));
    EXPECT_GT(delivered, 0);
    EXPECT_LE(answered.load(), delivered);
    // After the last unload, the module's library must no longer be mapped into the process.
    EXPECT_FALSE(IsMapped(ModuleEnv::Get().ModulePath("st_flip")));
}

} // namespace
