// Concurrent dispatch while listeners come and go (run under ThreadSanitizer as well):
// no delivery is lost from the counters, no registration is half made, and the map
// ends empty when everybody has left.
#include "evd_util.h"
#include "qaxd_log.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

const uint32_t kTimed = 0x11908d; // file event: counted in the timing blocks
const uint32_t kPlain[] = {0x119060, 0x119061};

TEST(DispatcherStress, DispatchWhileRegisteringAndUnregistering)
{
    std::vector<std::pair<uint32_t, std::string>> args;
    for (uint32_t id : kListeners)
        args.push_back({id, "journal_events=0,act=1"});
    EvdSetUp(args);
    const Metrics before = GetMetrics();
    qaxd_log_mask = 0x0f; // errors and warnings only: thousands of notices would be the test

    const long kSendsPerThread = 3000;
    std::atomic<int> senders_left {6};
    std::atomic<long> sync_timed {0}, async_timed {0}, bad_verdicts {0}, cycles {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (long i = 0; i < kSendsPerThread; i++) {
                uint32_t type = (i % 3 == 0) ? kTimed : kPlain[(i + t) % 2];
                if (i % 4 == 3) {
                    SendAsync(type);
                    if (type == kTimed)
                        async_timed++;
                    continue;
                }
                Sent s = SendSync(type, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
                if (type == kTimed)
                    sync_timed++;
                if ((s.action != 0 && s.action != 1) || (s.dispatch_flags & ~1u))
                    bad_verdicts++;
            }
            senders_left--;
        });
    }
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&, r] {
            const uint32_t mine[3] = {kListeners[3 * r], kListeners[3 * r + 1], kListeners[3 * r + 2]};
            for (int i = 0; senders_left.load() > 0; i++, cycles++) {
                uint32_t id = mine[i % 3];
                uint32_t prio = static_cast<uint32_t>(i % 5), mode = static_cast<uint32_t>(i % 3);
                Register(id, {{kTimed, prio, mode, 0}, {kPlain[0], prio, 2, 1}, {kPlain[1], 4 - prio, mode, 2}});
                switch (i % 4) {
                case 0: {
                    uint32_t ids[] = {kPlain[0], kTimed};
                    QAXDDispatchEventUnregister(id, 2, ids);
                    break;
                }
                case 1: EventDispatchRegister(id, kPlain[1], prio, 2, 0); break;
                case 2: EventDispatchUnregister(id); break;
                default: UnregisterAll(id); break;
                }
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        while (senders_left.load() > 0) {
            GetMetrics();
            SendSync(QAXD_EVENT_DISPATCHER_RESEND_NOTIFY);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(WaitFor([] { return qaxd_event_pending_count() == 0; }, std::chrono::seconds(60)));

    EXPECT_EQ(bad_verdicts.load(), 0);
    const Metrics after = GetMetrics();
    // Every dispatch of the timed event is in its totals, listeners or not.
    const int rec = static_cast<int>(kTimed - 0x11908c);
    EXPECT_EQ(after.sync.file.events[rec].group[EVENT_DISPATCHER_GROUP_TOTAL].count -
                  before.sync.file.events[rec].group[EVENT_DISPATCHER_GROUP_TOTAL].count,
              static_cast<uint64_t>(sync_timed.load()));
    EXPECT_EQ(after.async.file.events[rec].group[EVENT_DISPATCHER_GROUP_TOTAL].count -
                  before.async.file.events[rec].group[EVENT_DISPATCHER_GROUP_TOTAL].count,
              static_cast<uint64_t>(async_timed.load()));
    EXPECT_GT(cycles.load(), 0);

    // Whatever is left goes with one unregister per module; then the map is empty.
    for (uint32_t id : kListeners)
        UnregisterAll(id);
    qaxd_log_mask = 0xff;
    LogCapture::Clear();
    EventDispatchDump();
    ASSERT_TRUE(WaitFor([] { return LogCapture::Contains("<<< DumpEventListenerMap()"); }));
    EXPECT_FALSE(LogCapture::Contains("[EVTDISPATCHER] Event 0x"));
}

} // namespace
