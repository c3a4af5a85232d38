// The executor's module frame through the module manager: argument string, registrations,
// the event switch, the worker-pool setting, the skipped file-system list, the VM query.
#include "qaxd_dispatch_metrics.h"
#include "qaxd_global_config.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_request.h"
#include "rtscan_util.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Builds a GET_METRICS event with a freshly created METRICS result attached and routes it one of
// two ways: through the dispatcher with send_qaxd_event_sync when to is QAXD_EVENT_DISPATCHER, or
// straight into the module manager otherwise. It then returns the ods block from the result by
// value.
EventDispatchOdsMetrics MetricsVia(uint32_t to)
{
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = to;
    ev->from = 0x132000;
    ev->type = QAXD_EVENT_DISPATCHER_GET_METRICS;
    auto *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_METRICS);
    ev->result = r;
    ev->result_size = sizeof(*r);
    ev->result_destructor = EventDispatchResultFree;
    // The dispatcher route only reaches the executor while it is registered, so the count it
    // reports shows registration. The direct route always reaches the module.
    if (to == QAXD_EVENT_DISPATCHER)
        send_qaxd_event_sync(ev);
    else
        ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    // The block is copied out by value before the event is released, because the event carries
    // EventDispatchResultFree as its result destructor and r is not read after the release.
    EventDispatchOdsMetrics m = static_cast<EventDispatchResultMetrics *>(r->data)->ods;
    qaxd_event_release(ev);
    return m;
}

// A line of the log that ends with exactly this text before the source suffix.
bool HasLine(const std::string &text) { return LogCapture::Contains(text + " | "); }

} // namespace

TEST(RtscanFrame, ArgumentStringCases)
{
    // RtSetUp returns the environment whose journal path fixes the length of the argument prefix.
    const ModuleEnv &env = RtSetUp();
    // The module's argument string begins with "journal=<path>," in these tests.
    const size_t prefix = std::string("journal=" + env.journal + ",").size();
    std::string pad;
    // Adds four-character "x=1," entries while prefix plus pad stays at or below 483, so the loop
    // stops with prefix + pad between 484 and 487. That leaves 24 to 27 characters before the
    // 511th.
    while (prefix + pad.size() + 4 <= 511 - 24)
        pad += "x=1,";
    // "rtscan_hook_fallback=" then digits, cut at the 511th character.
    std::string cut_pair = "rtscan_hook_fallback=123456789";
    // The 30-character pair keeps 24 to 27 of its characters, which always cuts inside the digits.
    size_t keep = 511 - prefix - pad.size();
    // For example, prefix + pad = 485 gives keep = 26. Keeping 26 characters and dropping the
    // 21-character key leaves expect_fallback = "12345".
    std::string expect_fallback = cut_pair.substr(0, keep).substr(strlen("rtscan_hook_fallback="));
    // Each case pairs an argument string with log lines that must all appear after the reload. The
    // cases cover "0x1" read as hex, "010" read as octal (8), and an empty entry between commas
    // not stopping the parse. They also check that a repeated key ends with its last value, and
    // that characters after the leading digits ("7x", "5=6") are dropped.
    struct Case {
        std::string args;
        std::vector<std::string> lines;
    } cases[] = {
        {"rtscan_hook_mode=1,rtscan_hook_dump_file_event=0x1",
         {"rtscan_hook_mode=1", "rtscan_hook_dump_file_event=1", "rtscan_async_queue_thread=1"}},
        {"rtscan_hook_mode=1,bogus,rtscan_hook_enable=1", {"rtscan_hook_mode=1", "rtscan_hook_enable=0"}},
        {"rtscan_hook_max_fcount=010,,rtscan_hook_fallback=0x1f,rtscan_hook_fallback=7x",
         {"rtscan_hook_max_fcount=8", "rtscan_hook_fallback=7"}},
        {"rtscan_hook_enable=5=6,rtscan_async_queue_thread=0", {"rtscan_hook_enable=5", "rtscan_async_queue_thread=0"}},
        // What a new load's string leaves out is back at its initial value.
        {"rtscan_hook_mode=2", {"rtscan_hook_mode=2", "rtscan_hook_enable=0", "rtscan_async_queue_thread=1"}},
        {pad + cut_pair, {"rtscan_hook_fallback=" + expect_fallback}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.substr(0, 80));
        // The arguments are set before ReloadModule so that the reload parses this case's string
        // and not the previous one.
        env.SetArgs("libqaxd_kza_rtscan", c.args);
        // Clearing the log first keeps lines from the previous load from satisfying HasLine.
        LogCapture::Clear();
        ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(kRtscan));
        for (const auto &l : c.lines)
            EXPECT_TRUE(HasLine(l)) << l;
    }
}

TEST(RtscanFrame, RegistersAtStartAndUnregistersAtStop)
{
    RtSetUp();
    // Through the dispatcher: the executor fills its block only while registered.
    EXPECT_EQ(MetricsVia(QAXD_EVENT_DISPATCHER).numOfThreadScanCount, 1);
    std::vector<std::string> none;
    // An empty active-feature list stops the module, which must also unregister it from the
    // dispatcher.
    ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
    ASSERT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(kRtscan));
    // After the stop, the dispatcher no longer reaches the executor, so the block stays at zero.
    EXPECT_EQ(MetricsVia(QAXD_EVENT_DISPATCHER).numOfThreadScanCount, 0);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]rtscan module is released"));
}

TEST(RtscanFrame, UnknownEventAndMetricsWithoutResult)
{
    RtSetUp();
    LogCapture::Clear();
    // An event type the module does not handle returns -1 and logs both the type in decimal and
    // the receive-entry error.
    EXPECT_EQ(SendToRtscan(0x319077, nullptr, 0), -1);
    EXPECT_TRUE(LogCapture::Contains("unknown event: " + std::to_string(0x319077)));
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]ERROR kza_rtscan_receive_event"));
    // GET_METRICS sent without a result object is rejected with -1 instead of being filled.
    EXPECT_EQ(SendToRtscan(QAXD_EVENT_DISPATCHER_GET_METRICS, nullptr, 0), -1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]Invalid recv_data of QAXD_EVENT_DISPATCHER_GET_METRICS event"));
    // The copy event without a payload answers -1 and attaches nothing.
    qaxd_event_t *ev = nullptr;
    // The last argument hands back the event that was sent, so its result can be checked and it
    // must be released here.
    EXPECT_EQ(SendToRtscan(QAXD_EVENT_RTSCAN_DUP_SCAN_REQUEST, nullptr, 0, nullptr, &ev), -1);
    EXPECT_EQ(ev->result, nullptr);
    qaxd_event_release(ev);
}

// Each case sends the global config and then reads the pool size straight from the module.
TEST(RtscanFrame, WorkerPoolSettingFromGlobalConfig)
{
    RtSetUp();
    struct Case {
        bool on;
        uint32_t count;
        int threads;
    } cases[] = {{true, 0, 2}, {true, 1, 2}, {true, 2, 2}, {true, 32, 32}, {true, 33, 32}, {false, 8, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + "/" + std::to_string(c.count));
        SendGlobalConfig(c.on, c.count);
        EventDispatchOdsMetrics m = MetricsVia(kRtscan);
        EXPECT_EQ(m.numOfThreadScanCount, c.threads);
        EXPECT_EQ(m.mtOdsEnabled, c.on ? 1 : 0);
        EXPECT_EQ(m.numOfBypassScan, 0);
    }
}

TEST(RtscanFrame, SkippedFileSystemList)
{
    RtSetUp();
    LogCapture::Clear();
    // Without a payload the current list is logged, numbered from 1. Here the default list has
    // fuse.glusterfs first and nfs ninth.
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, nullptr, 0);
    EXPECT_TRUE(HasLine("[RTSCAN] 1:[fuse.glusterfs]"));
    EXPECT_TRUE(HasLine("[RTSCAN] 9:[nfs]"));
    LogCapture::Clear();
    // The payload length 9 includes the terminating NUL. The list is logged as cifs then nfs, not
    // in input order, and only two entries follow, so the default list was replaced.
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "nfs:cifs", 9);
    EXPECT_TRUE(HasLine("[RTSCAN] 1:[cifs]"));
    EXPECT_TRUE(HasLine("[RTSCAN] 2:[nfs]"));
    EXPECT_FALSE(LogCapture::Contains("[RTSCAN] 3:["));

    // The exported walk over the list, in list order, and the exported dump helper.
    using Fn = void (*)(const char *, void *);
    auto foreach = reinterpret_cast<void (*)(Fn, void *)>(RtscanSymbol("kza_rtscan_foreach_skip_filesystems"));
    auto dump = reinterpret_cast<int (*)(GList *)>(RtscanSymbol("kza_rtscan_strings_dump"));
    ASSERT_NE(foreach, nullptr);
    ASSERT_NE(dump, nullptr);
    std::vector<std::string> types;
    // The captureless lambda converts to Fn. The lone semicolon on the next line ends the call
    // statement.
    foreach ([](const char *t, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(t); }, &types)
        ;
    // The walk yields the same order as the log.
    EXPECT_EQ(types, (std::vector<std::string> {"cifs", "nfs"}));
    LogCapture::Clear();
    GList *list = g_list_append(g_list_append(nullptr, (gpointer) "a"), (gpointer) "b");
    // The dump helper logs each element numbered from 1 and returns the element count. A null list
    // gives 0.
    EXPECT_EQ(dump(list), 2);
    g_list_free(list);
    EXPECT_TRUE(HasLine("[RTSCAN] 2:[b]"));
    EXPECT_EQ(dump(nullptr), 0);

    LogCapture::Clear();
    // A payload holding only the NUL empties the list, so the following walk calls back nothing.
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "", 1);
    EXPECT_TRUE(LogCapture::Contains("[RTSCAN]g_skip_filesystem_list is empty"));
    types.clear();
    foreach ([](const char *t, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(t); }, &types)
        ;
    EXPECT_TRUE(types.empty());
}

TEST(RtscanFrame, OperationsTableIsExported)
{
    RtSetUp();
    auto get = reinterpret_cast<const qaxd_operations *(*)(void)>(RtscanSymbol("get_qaxd_operations"));
    const void *table = RtscanSymbol("rtscan_module_ope");
    ASSERT_NE(get, nullptr);
    ASSERT_NE(table, nullptr);
    // The getter must return the address of the exported table itself.
    EXPECT_EQ(static_cast<const void *>(get()), table);
}

TEST(RtscanFrame, RemoteTypesMatchExactly)
{
    RtEnvOptions o;
    // The three mounts differ only in the type field's case or suffix: nfs, NFS and nfs4.
    o.mnttab = "srv:/a /mnt/a nfs rw 0 0\nsrv:/b /mnt/b NFS rw 0 0\nsrv:/c /mnt/c nfs4 rw 0 0\n";
    RtSetUp(o);
    SendToRtscan(QAXD_EVENT_RTSCAN_SKIP_FILE_SYSTEM, "nfs", 4);
    LogCapture::Clear();
    // Starting an ODS task logs each mount whose type is in the skip list.
    ASSERT_EQ(SendOds(QAXD_EVENT_COMMON_START_ODS, "vm-remote").result.rc, 0);
    EXPECT_TRUE(HasLine("[RTSCAN]Remote file system:nfs [/mnt/a]"));
    // Only the exact lowercase "nfs" mount matches. "NFS" and "nfs4" are not treated as remote.
    EXPECT_EQ(LogCapture::Count("[RTSCAN]Remote file system:"), 1);
    EXPECT_EQ(SendOds(QAXD_EVENT_COMMON_STOP_ODS, "vm-remote").result.rc, 0);
}

TEST(RtscanFrame, VmQueryWritesTheDriverStatusWord)
{
    RtSetUp();
    auto *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_QUERY_VM);
    // The word is preset to a nonzero value so that the answer of 0 shows the module overwrote it.
    static_cast<qaxd_dispatch_query_vm_data *>(r->data)->word[6] = 77;
    qaxd_event_t *ev = nullptr;
    EXPECT_EQ(SendToRtscan(QAXD_EVENT_COMMON_QUERY_VM, "vm-1", 5, r, &ev), 0);
    EXPECT_EQ(static_cast<qaxd_dispatch_query_vm_data *>(r->data)->word[6], 0u);
    qaxd_event_release(ev);
    // No payload: status 1; no result attached: the module attaches one.
    EXPECT_EQ(SendToRtscan(QAXD_EVENT_SCANENGINE_QUERY_VM, nullptr, 0, nullptr, &ev), 0);
    auto *made = static_cast<EventDispatchResult *>(ev->result);
    ASSERT_TRUE(IsValidEventDispatchResult(made, QAXD_DISPATCH_RESULT_TYPE_QUERY_VM));
    // Without a payload the attached result carries status 1.
    EXPECT_EQ(static_cast<qaxd_dispatch_query_vm_data *>(made->data)->word[6], 1u);
    qaxd_event_release(ev);
}

TEST(RtscanFrame, CopyOfAScanRequestOwnsItsPartsAndNoPlugin)
{
    RtSetUp();
    qaxd_scan_request *rq = qaxd_event_new_scan_request();
    strcpy(rq->uuid, "vm-copy");
    rq->file_id = 42;
    rq->target = strdup("/a/b");
    rq->proc_img_path = strdup("/bin/x");
    rq->last_text = strdup("last");
    rq->extra_block = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    rq->extra_block[3] = 7;
    // The original has an I/O plug-in attached so that the copy can be shown to drop it.
    rq->ioplugin = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = kRtscan;
    ev->from = QAXD_EVENT_AMSCAN;
    ev->type = QAXD_EVENT_RTSCAN_DUP_SCAN_REQUEST;
    ev->payload = rq;
    ev->payload_size = sizeof(*rq);
    ev->payload_destructor = qaxd_event_free_scan_request;
    EXPECT_EQ(ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr), 0);
    auto *copy = static_cast<qaxd_scan_request *>(ev->result);
    ASSERT_NE(copy, nullptr);
    ev->result = nullptr;   // the sender takes the copy out
    qaxd_event_release(ev); // frees the original
    // The original was freed by the release above, so these reads show the copy holds its own
    // strings and block.
    EXPECT_STREQ(copy->uuid, "vm-copy");
    EXPECT_EQ(copy->file_id, 42u);
    EXPECT_STREQ(copy->target, "/a/b");
    EXPECT_STREQ(copy->proc_img_path, "/bin/x");
    EXPECT_STREQ(copy->last_text, "last");
    ASSERT_NE(copy->extra_block, nullptr);
    EXPECT_EQ(copy->extra_block[3], 7u);
    EXPECT_EQ(copy->ioplugin, nullptr);
    // The copy is freed with the same destructor as an original request.
    qaxd_event_free_scan_request(copy);
}
