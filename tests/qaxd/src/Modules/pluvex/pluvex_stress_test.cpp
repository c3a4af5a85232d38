// 32 threads rate files through the module while configurations change and the module
// stops under them: the engine sees no call on a closed engine, no unknown or shared
// handle, and no handle left alive at its close.
#include "events_util.h"
#include "kz_test_env.h"
#include "module_env.h"
#include "pluvex_module.h"
#include "pluvex_test_util.h"
#include "qaxd_event.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Builds a rating event whose payload space comes with the event. Odd n uses the zero GUID, and
// even n uses "vm-n"; thread 3 at iteration 5 gives n=3005, odd, so the zero GUID. Both digests
// are filled with n's low byte.
qaxd_event_t *RateEvent(int n)
{
    qaxd_event_t *ev = qaxd_event_alloc(sizeof(pluvex_file_rating_request));
    pluvex_file_rating_request *req = static_cast<pluvex_file_rating_request *>(ev->payload);
    snprintf(req->guid, sizeof(req->guid), n % 2 ? "0000-0000-0000" : "vm-%d", n);
    memset(req->sha1, n & 0xff, sizeof(req->sha1));
    memset(req->md5, n & 0xff, sizeof(req->md5));
    ev->to = PLUVEX_MODULE_ID;
    ev->from = 0x100400;
    ev->type = QAXD_EVENT_PREVALENCE_RATE_FILE;
    return ev;
}

TEST(PluvexStress, RatingsThroughChangesAndAStop)
{
    PluvexTestEnv &env = PluvexTestEnv::SetUp();
    env.Script("rate_ms 2\n");
    // Only the dispatcher and the module are loaded; there is no bridge here.
    ASSERT_TRUE(StartTestModules({
        {"CORE", KzAgentPath("lib/qaxd_evdispatcher.so"), "qaxd_evdispatcher.so", 0x119000, ""},
        {"CORE", KzAgentPath("lib/qaxd_pluvex.so"), "qaxd_pluvex.so", PLUVEX_MODULE_ID, ""},
    }));
    GlobalConfigSpec spec;
    spec.host_guid = "11111111-2222-3333-4444-555555555555";
    Distribute(spec);

    // done ends the workers' loops, and rated counts the events that came back with a result.
    std::atomic<bool> done {false};
    std::atomic<int> rated {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; !done.load(); i++) {
                qaxd_event_t *ev = RateEvent(t * 1000 + i);
                // Each rating goes synchronously through the dispatcher. Workers keep sending
                // during and after the stop, because done is set only after StopTestModules.
                send_qaxd_event_sync(ev);
                if (ev->result)
                    rated++;
                qaxd_event_release(ev);
            }
        });
    // The test waits for more than 100 ratings before the first change.
    ASSERT_TRUE(WaitFor([&] { return rated.load() > 100; }, std::chrono::seconds(60)));
    for (int change = 0; change < 6; change++) {
        // The six changes alternate the server's port, and the proxy is enabled on changes 0 and
        // 3.
        spec.server = change % 2 ? "pluvex.example:8443" : "pluvex.example";
        spec.proxy = change % 3 == 0;
        spec.proxy_host = "proxy.example";
        spec.proxy_port = 3128;
        // After each change more than 32 further ratings are required, on average one per thread.
        int before = rated.load();
        Distribute(spec);
        // Ratings go on after each change.
        ASSERT_TRUE(WaitFor([&] { return rated.load() > before + 32; }, std::chrono::seconds(60))) << change;
    }
    StopTestModules();
    done = true;
    for (auto &t : threads)
        t.join();

    // The streamed [0] is evaluated only when the expectation fails, and then the list is not
    // empty.
    EXPECT_TRUE(QvLines("\"call\":\"misuse\"").empty()) << QvLines("\"call\":\"misuse\"")[0];
    std::vector<std::string> closes = QvLines("\"call\":\"QV_CS_uninitEng\"");
    ASSERT_EQ(1u, closes.size());
    // The single close found no rating handle still alive.
    EXPECT_EQ("0", QvField(closes[0], "live"));
    EXPECT_EQ(8u, QvLines("\"name\":\"QV_CS_OPTION_RS_INFO\"").size()); // start, the host and six changes
}

} // namespace
