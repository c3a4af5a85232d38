// Scan lifecycle texts, status notices and forwarded reports: what reaches the senders for
// each daemon event, the forwarding of application-control and integrity task reports to
// those modules (real module manager, fake modules), and the refusal of bad payloads.
#include <gtest/gtest.h>

#include <list>
#include <stdlib.h>
#include <string.h>

#include "cmd_handler_event.h"
#include "events_util.h"
#include "fake_senders.h"
#include "kz_test_env.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include "qaxd_qtn_full.h"
#include "qaxd_scan_vm_status.h"
#include "qaxd_status_payloads.h"

namespace {

// Two fake modules, at 0x525800 and 0x596000. fake_ac answers with reply=5, which
// ForwardReturnsTheAnswersFirstWord expects back.
const std::vector<FakeSpec> kFakes = {
    {"CORE", "fake_ac", 0x525800, 0, "journal_payload=104,reply=5"},
    {"CORE", "fake_im", 0x596000, 0, "journal_payload=104"},
};

// An event owning a malloc'ed copy of the record, freed by its destructor at the release.
template <typename T>
qaxd_event_t *MakeEvent(uint32_t type, const T &record, qaxd_event_destructor d = nullptr)
{
    // The copy is shallow: pointers inside the record, such as strdup'd texts, are shared with the
    // caller's record, so only one side may free them.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    T *copy = static_cast<T *>(malloc(sizeof(T)));
    memcpy(copy, &record, sizeof(T));
    ev->to = 0x132000;
    ev->from = 0x232000;
    ev->type = type;
    ev->payload = copy;
    ev->payload_size = sizeof(T);
    ev->payload_destructor = d;
    return ev;
}

qaxd_scan_vm_status Status(int profile, int scan_type, int reason = 0)
{
    // Zeroed first, so the detail pointer is null and all counts and elapsed times are 0 until a
    // test sets them.
    qaxd_scan_vm_status s;
    memset(&s, 0, sizeof(s));
    qaxd_vmid_copy(s.uuid, "vm-1");
    s.profile_type = profile;
    s.scan_type = scan_type;
    s.reason = reason;
    return s;
}

std::string Hex(const void *data, size_t len)
{
    // Two lowercase digits per byte, high nibble first: 0x1c gives "1c".
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<const unsigned char *>(data)[i];
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class CmdHandlerEvent : public ::testing::Test {
protected:
    // Modules are initialised while the event thread is held and started after it resumes. This
    // runs once for the suite, as does the release in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        ModuleEnv::SetUp(kFakes);
        qaxd_event_thread_stop();
        ModuleMgr::GetInstance()->InitAllModules();
        qaxd_event_thread_resume();
        ModuleMgr::GetInstance()->StartAllModules();
    }
    static void TearDownTestSuite() { ModuleMgr::GetInstance()->ReleaseAllModules(); }
    void SetUp() override
    {
        // Each test starts with no recorded sends and every sender returning 1. The journal is
        // marked here, and again by the forwarding test before each of its lookups.
        FakeSenders::Take();
        FakeSenders::SetResult(1);
        journal.Mark();
    }
    Journal journal {ModuleEnv::Get().journal};
};

// A code of 0 means nothing is sent. A null text with a non-zero code means one event without a
// body.
struct LifecycleCase {
    const char *name;
    uint32_t type;
    qaxd_scan_vm_status status;
    const char *detail;
    unsigned code; // 0: nothing sent
    const char *text;
};

TEST_F(CmdHandlerEvent, LifecycleTexts)
{
    // Builds a status from arguments in this order: profile, scan type, reason, detail rc and task
    // alive, then queue, run and pause times, files and infected.
    auto st = [](int profile, int scan_type, int reason, int rc, int alive, unsigned q, unsigned run, unsigned pause,
                 unsigned files, unsigned infected) {
        qaxd_scan_vm_status s = Status(profile, scan_type, reason);
        s.detail_rc = rc;
        s.task_alive = alive;
        s.queue_elapsed = q;
        s.run_elapsed = run;
        s.pause_elapsed = pause;
        s.files = files;
        s.infected = infected;
        return s;
    };
    // Type 0x132004 with reason 0 sends 9002|scan type|queue|run|pause|files|infected. Reason 1
    // sends 9006 without the infected count, or 9007 when rc is non-zero, and reason 2 sends 9008.
    // Profile 2 shows as 1, 3 as 2 and 9 as 0. Integrity (scan type 3) uses the 92xx texts, with
    // profile 4 as 0 and 5 as 1.
    const LifecycleCase cases[] = {
        {"completed", 0x132004, st(2, 1, 0, 0, 0, 30, 1200, 0, 5000, 2), nullptr, 1, "9002|1|30|1200|0|5000|2"},
        {"cancel failed", 0x132004, st(3, 1, 1, -3, 1, 0, 0, 0, 0, 0), nullptr, 1,
         "9007|2|cancelling vm scan failed(rc=-3,task_alive=1)"},
        {"cancelled", 0x132004, st(2, 1, 1, 0, 0, 5, 6, 7, 8, 9), nullptr, 1, "9006|1|5|6|7|8"},
        {"start failed", 0x132004, st(2, 1, 2, -4, 0, 11, 0, 0, 0, 0), nullptr, 1,
         "9008|1|11|starting vm scan failed(rc=-4,task_alive=0)"},
        {"terminated", 0x132004, st(2, 1, 5, -1, 1, 1, 2, 3, 4, 0), nullptr, 1,
         "9003|1|1|2|3|4|vm scan terminated(reason=5,rc=-1,task_alive=1)"},
        {"started", 0x132001, st(3, 1, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9001|2|0"},
        {"paused", 0x132002, st(2, 1, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9004|1|vm scan paused"},
        {"resumed", 0x132003, st(9, 1, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9005|0|vm scan resumed"},
        {"stalled", 0x132005, st(2, 1, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9009|1|vm scan stalled"},
        {"too deep", 0x132009, st(2, 1, 10, 0, 0, 0, 0, 0, 0, 0), "/data/a/b", 1,
         "9019|1|/data/a/b|A directory was not scanned because the directory depth exceeded the maximum directory "
         "depth limit."},
        {"too deep, no directory", 0x132009, st(2, 1, 10, 0, 0, 0, 0, 0, 0, 0), nullptr, 1,
         "9019|1||A directory was not scanned because the directory depth exceeded the maximum directory depth "
         "limit."},
        {"integrity started", 0x132001, st(4, 3, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9201|0|0"},
        {"integrity incremental started", 0x132001, st(5, 3, 0, 0, 0, 0, 0, 0, 0, 0), nullptr, 1, "9201|1|0"},
        {"integrity cancelled", 0x132004, st(4, 3, 1, 0, 0, 1, 2, 3, 4, 0), nullptr, 1, "9206|0|1|2|3|4"},
        {"integrity completed", 0x132004, st(4, 3, 0, 0, 0, 1, 2, 3, 4, 0), nullptr, 4, nullptr},
        {"scan type 4", 0x132004, st(2, 4, 0, 0, 0, 1, 2, 3, 4, 0), nullptr, 0, nullptr},
    };
    for (const LifecycleCase &c : cases) {
        SCOPED_TRACE(c.name);
        qaxd_scan_vm_status s = c.status;
        // The detail pointer is set on the copy after the table is built. MakeEvent copies it as a
        // pointer to the literal, and no destructor is given.
        s.detail = c.detail;
        qaxd_event_t *ev = MakeEvent(c.type, s);
        int rc = handle_agent_event(ev);
        qaxd_event_release(ev);
        std::vector<SentEvent> sent = FakeSenders::Take();
        if (c.code == 0) {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(c.code, sent[0].code);
        EXPECT_EQ("vm-1", sent[0].vm);
        EXPECT_EQ("am", sent[0].channel);
        // When a body is sent, the handler passes on the sender's 1. A body-less event, as for a
        // completed integrity scan (code 4), returns 0.
        if (c.text) {
            EXPECT_EQ(1, rc); // the sender's result
            EXPECT_EQ(c.text, sent[0].body);
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_FALSE(sent[0].has_body);
        }
    }
}

TEST_F(CmdHandlerEvent, TaskReportsOfApplicationControlAndIntegrityGoToThoseModules)
{
    // Profile 6 is forwarded to fake_ac and profile 7 to fake_im, and nothing goes to the senders.
    for (int profile : {6, 7}) {
        SCOPED_TRACE(profile);
        journal.Mark();
        qaxd_scan_vm_status s = Status(profile, 1, 0);
        s.files = 77;
        qaxd_event_t *ev = MakeEvent(0x132004, s);
        EXPECT_EQ(0, handle_agent_event(ev));
        EXPECT_EQ(nullptr, ev->payload); // handed over: freed once, by the forwarded event
        EXPECT_EQ(0u, ev->payload_size);
        qaxd_event_release(ev);
        EXPECT_TRUE(FakeSenders::Take().empty());
        const char *mod = profile == 6 ? "fake_ac" : "fake_im";
        auto got = journal.Find({{"mod", mod}, {"ev", "recv"}});
        ASSERT_EQ(1u, got.size());
        // The forwarded event arrives synchronously from 0x132000 with the original type and full
        // size. Only its first 96 bytes, 192 hex digits, are compared.
        EXPECT_EQ(HexId(0x132004), got[0]["type"]);
        EXPECT_EQ(HexId(0x132000), got[0]["from"]);
        EXPECT_EQ("1", got[0]["sync"]);
        EXPECT_EQ(std::to_string(sizeof(s)), got[0]["payload_size"]);
        EXPECT_EQ(Hex(&s, 96), got[0]["payload_hex"].substr(0, 192)); // the detail pointer aside
    }
}

TEST_F(CmdHandlerEvent, ForwardReturnsTheAnswersFirstWord)
{
    void *payload = calloc(1, 8);
    // forward_scan_event takes the target module id, type, payload, size and destructor. fake_ac's
    // reply=5 comes back as 5, and fake_im, which has no reply option, gives 0.
    EXPECT_EQ(5, forward_scan_event(0x525800, 0x132001, payload, 8, nullptr));
    EXPECT_EQ(0, forward_scan_event(0x596000, 0x132001, calloc(1, 8), 8, free));
    // Nobody loaded there: the send is skipped and the payload still freed (ASan).
    EXPECT_EQ(0, forward_scan_event(0x777000, 0x132001, calloc(1, 8), 8, free));
}

TEST_F(CmdHandlerEvent, StatusNotices)
{
    // usage_kb is divided by 1024 and truncated: 1048575 gives 1023, and 1048576 gives 1024.
    auto qtn = [](uint32_t kind, uint64_t usage_kb) {
        qaxd_qtn_full_t q;
        memset(&q, 0, sizeof(q));
        qaxd_vmid_copy(q.uuid, "vm-q");
        q.kind = kind;
        q.usage_kb = usage_kb;
        q.limit_mb = 1000;
        q.file_size = 4242;
        return q;
    };
    // Kind 0 gives the appliance text 9011, and the other tested kinds, 1 and 7, give the vm text
    // 9010. Both go to the vm, not as global events.
    struct Case {
        const char *name;
        qaxd_qtn_full_t q;
        const char *text;
    } cases[] = {
        {"appliance, truncated", qtn(0, 1048575), "9011|1023|1000|4242|appliance quarantine limit"},
        {"appliance, exact", qtn(0, 1048576), "9011|1024|1000|4242|appliance quarantine limit"},
        {"vm kind 1", qtn(1, 2048), "9010|2|1000|4242|vm quarantine limit"},
        {"vm kind 7", qtn(7, 2048), "9010|2|1000|4242|vm quarantine limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qaxd_event_t *ev = MakeEvent(0x13200a, c.q);
        // Returns the sender's result, 1.
        EXPECT_EQ(1, handle_qtn_full_event(ev));
        qaxd_event_release(ev);
        auto sent = FakeSenders::Take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ("vm-q", sent[0].vm);
        EXPECT_FALSE(sent[0].global);
        EXPECT_EQ(c.text, sent[0].body);
    }

    // State 1 sends 9303 with the text, and any other tested state sends 9302. A null text leaves
    // the field after the pipe empty, and all of these are global.
    struct HcCase {
        int state;
        const char *text;
        const char *body;
    } hcs[] = {{1, "Pluvex and Ambrel are connected", "9303|Pluvex and Ambrel are connected"},
               {2, "down", "9302|down"},
               {0, nullptr, "9302|"}};
    for (const HcCase &c : hcs) {
        qaxd_hc_cat_common_event *hc = static_cast<qaxd_hc_cat_common_event *>(calloc(1, sizeof(*hc)));
        hc->category_state = c.state;
        hc->state_text = c.text ? strdup(c.text) : nullptr;
        qaxd_event_t *ev = MakeEvent(0x13200b, *hc, qaxd_event_free_hc_cat_common);
        // Only the struct is freed. Its strdup'd state_text now lives in the event's copy, where
        // qaxd_event_free_hc_cat_common frees it.
        free(hc);
        handle_hc_cat_common_event(ev);
        qaxd_event_release(ev);
        auto sent = FakeSenders::Take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_TRUE(sent[0].global);
        EXPECT_EQ(c.body, sent[0].body);
    }

    // Connected sends 9013 with the server and a fixed text. Not connected sends 9012 with the
    // detail wrapped in "Error message is ... .", and a null server or detail becomes empty text.
    struct TuvoCase {
        int connected;
        const char *server, *detail, *body;
    } tuvos[] = {
        {1, "ts.example:443", nullptr, "9013|ts.example:443|Tessel Server Connected"},
        {0, "ts.example:443", "timeout, 28[0x1C](x)", "9012|ts.example:443|Error message is timeout, 28[0x1C](x) ."},
        {0, nullptr, nullptr, "9012||Error message is  ."}};
    for (const TuvoCase &c : tuvos) {
        // Aggregate order is connected, server, detail. The strdup'd texts go with the event's
        // copy.
        qaxd_tuvo_connection_event tc = {c.connected, c.server ? strdup(c.server) : nullptr,
                                         c.detail ? strdup(c.detail) : nullptr};
        qaxd_event_t *ev = MakeEvent(0x13200c, tc, qaxd_event_free_tuvo_connection);
        handle_tuvo_connection_event(ev);
        // The handler took no reference off: this release frees record and payload, once.
        EXPECT_EQ(0, qaxd_event_release(ev));
        auto sent = FakeSenders::Take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_TRUE(sent[0].global);
        EXPECT_EQ(c.body, sent[0].body);
    }
}

TEST_F(CmdHandlerEvent, ForwardedReports)
{
    // The first field picks the code. Code 12 sends the third, second and fourth fields joined as
    // 3|7|9, and code 13 sends no body; both are global.
    cmd_handler_ac_inv_report inv12 = {12, 7, 3, 9};
    cmd_handler_ac_inv_report inv13 = {13, 7, 3, 9};
    qaxd_event_t *ev = MakeEvent(0x132010, inv12);
    EXPECT_EQ(0, handle_ac_inv_report(ev));
    qaxd_event_release(ev);
    ev = MakeEvent(0x132010, inv13);
    EXPECT_EQ(0, handle_ac_inv_report(ev));
    qaxd_event_release(ev);
    auto sent = FakeSenders::Take();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(12u, sent[0].code);
    EXPECT_TRUE(sent[0].global);
    EXPECT_EQ("3|7|9", sent[0].body);
    EXPECT_EQ(13u, sent[1].code);
    EXPECT_TRUE(sent[1].global);
    EXPECT_FALSE(sent[1].has_body);

    // Holds a NUL and a 0xff byte, so the bodies show the bytes are passed through unchanged
    // rather than as C text.
    const char bytes[6] = {'a', 0, 'b', '\xff', 'c', 'd'};
    // handle_im_event takes the code as its second argument. The capture-less lambdas convert to
    // the plain function pointers the table holds.
    struct Case {
        uint32_t type;
        int (*handler)(qaxd_event_t *);
        unsigned code;
        const char *channel;
    } cases[] = {
        {0x13200f, handle_ac_event, 7, "ac"},
        {0x132011, handle_rtim_report, 15, "am"},
        {0x132014, [](qaxd_event_t *e) { return handle_im_event(e, 18); }, 18, "am"},
        {0x132015, [](qaxd_event_t *e) { return handle_im_event(e, 19); }, 19, "am"},
        {0x132016, [](qaxd_event_t *e) { return handle_im_event(e, 20); }, 20, "am"},
        {0x132017, [](qaxd_event_t *e) { return handle_im_event(e, 21); }, 21, "am"},
    };
    // Each handler is called twice, once with the six bytes and once with no payload. Both calls
    // return 0, the second sends an event without a body, and every event carries vm "0". Only
    // 0x13200f goes on the ac channel.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // MakeEvent copies all six bytes of this local array.
        char copy[6];
        memcpy(copy, bytes, sizeof(copy));
        ev = MakeEvent(c.type, copy);
        EXPECT_EQ(0, c.handler(ev));
        qaxd_event_release(ev);
        ev = qaxd_event_alloc(0); // no payload: an event without body
        ev->type = c.type;
        EXPECT_EQ(0, c.handler(ev));
        qaxd_event_release(ev);
        sent = FakeSenders::Take();
        ASSERT_EQ(2u, sent.size());
        for (const SentEvent &s : sent) {
            EXPECT_EQ(c.code, s.code);
            EXPECT_EQ("0", s.vm);
            EXPECT_EQ(c.channel, s.channel);
        }
        EXPECT_EQ(std::string(bytes, sizeof(bytes)), sent[0].body);
        EXPECT_FALSE(sent[1].has_body);
    }
}

TEST_F(CmdHandlerEvent, NotificationCollection)
{
    std::list<std::string> list;
    // The request holds the vm and the list to fill. The list comes back with one note naming the
    // vm, from the fake notification queue.
    qaxd_get_notifications req = {strdup("vm-n"), &list};
    qaxd_event_t *ev = MakeEvent(0x13200d, req, qaxd_event_free_get_notifications);
    EXPECT_EQ(0, handle_kzam_get_notification_event(ev));
    qaxd_event_release(ev);
    EXPECT_EQ(std::list<std::string>({"note for vm-n"}), list);

    // A request without a list, or without a vm, is refused with -1 before the notification queue
    // is asked, so the call counter stays unchanged.
    int before = FakeSenders::notifications_calls;
    qaxd_get_notifications no_list = {strdup("vm-n"), nullptr};
    ev = MakeEvent(0x13200d, no_list, qaxd_event_free_get_notifications);
    EXPECT_EQ(-1, handle_kzam_get_notification_event(ev));
    qaxd_event_release(ev);
    qaxd_get_notifications no_vm = {nullptr, &list};
    ev = MakeEvent(0x13200d, no_vm, qaxd_event_free_get_notifications);
    EXPECT_EQ(-1, handle_kzam_get_notification_event(ev));
    qaxd_event_release(ev);
    EXPECT_EQ(before, FakeSenders::notifications_calls);
}

TEST_F(CmdHandlerEvent, PayloadsOfTheWrongSizeAreDropped)
{
    struct Case {
        uint32_t type;
        int (*handler)(qaxd_event_t *);
    } cases[] = {
        {0x132004, handle_agent_event},
        {0x13200a, handle_qtn_full_event},
        {0x13200b, handle_hc_cat_common_event},
        {0x13200c, handle_tuvo_connection_event},
        {0x13200d, handle_kzam_get_notification_event},
        {0x132010, handle_ac_inv_report},
    };
    // Each handler refuses both a missing payload and a 4-byte one, smaller than its record, with
    // -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->type = c.type;
        EXPECT_EQ(-1, c.handler(ev)); // none
        ev->payload = calloc(1, 4);
        ev->payload_size = 4;
        EXPECT_EQ(-1, c.handler(ev)); // too small
        qaxd_event_release(ev);
    }
    // A non-zero payload_size with a null payload is still refused.
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = 0x132011;
    ev->payload_size = 10; // a size without bytes
    EXPECT_EQ(-1, handle_rtim_report(ev));
    qaxd_event_release(ev);
    // No refused event reaches any sender.
    EXPECT_TRUE(FakeSenders::Take().empty());
}

TEST_F(CmdHandlerEvent, BehaviourReportWithoutPayloadLogsItsOwnLine)
{
    // A missing report has the handler's error line; a wrongly sized one only the event
    // layer's. Neither reaches the sender.
    const char kLine[] = "[kz_am/3] | Receive BM report error: invalid event format |";
    struct Case {
        size_t size; // 0: no payload
        int lines;
    } cases[] = {{0, 1}, {4, 0}};
    // The capture is cleared for each case, so the count covers only that case's handler call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        LogCapture::Clear();
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->type = 0x132012;
        if (c.size) {
            ev->payload = calloc(1, c.size);
            ev->payload_size = c.size;
        }
        EXPECT_EQ(-1, handle_bm_report(ev));
        qaxd_event_release(ev);
        EXPECT_EQ(LogCapture::Count(kLine), c.lines);
    }
    EXPECT_TRUE(FakeSenders::Take().empty());
}

} // namespace
