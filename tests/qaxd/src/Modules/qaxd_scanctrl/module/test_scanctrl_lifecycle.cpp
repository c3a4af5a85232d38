// The module's own life cycle, driven through its operations table: stop with and without
// an engine object, events while stopping, notify-stop.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "events_util.h"
#include "kz_ioplugin.h"
#include "kz_test_env.h"
#include "novk_writer.h"
#include "qaxd_event_id.h"
#include "qaxd_global_config.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_scan_request.h"
#include "qaxd_vm_config.h"

namespace {

class ScanctrlLifecycle : public ::testing::Test {
protected:
    // The work folder becomes the current directory and gets the pattern files before the library
    // is opened; RTLD_NOW resolves every symbol at dlopen, so an unresolved one fails the suite
    // here rather than in a test.
    static void SetUpTestSuite()
    {
        KzTestRoot();
        LogCapture::Install();
        std::string work = KzTempDir("lifecycle");
        ASSERT_EQ(chdir(work.c_str()), 0);
        novk_writer::WritePattern(work, "qxp$sig.", 123, 12, 45, {{"Test.Sig", "EVILSIGNATURE"}});
        lib_ = dlopen(KzAgentPath("lib/qaxd_scanctrl.so").c_str(), RTLD_NOW);
        ASSERT_NE(lib_, nullptr) << dlerror();
        auto get = reinterpret_cast<qaxd_get_operations_func>(dlsym(lib_, "get_qaxd_operations"));
        ASSERT_NE(get, nullptr);
        ops_ = get();
    }
    // Turns logging off and puts GLib's default log handler back, so later suites do not keep
    // writing into the capture.
    static void TearDownTestSuite()
    {
        qaxd_log_mask = 0;
        g_log_set_default_handler(g_log_default_handler, nullptr);
    }
    // Delivers an agent-sourced global configuration straight to receive_event with no manager in
    // between; the event owns the payload through its destructor, so releasing the event frees the
    // configuration.
    int Global(void *ctx)
    {
        qaxd_event_t *ev = qaxd_event_alloc(0);
        ev->to = 0x47d000;
        ev->type = QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG;
        qaxd_global_config *c = qaxd_event_new_global_config(0);
        c->conf_from_agent = 1;
        ev->payload = c;
        ev->payload_size = sizeof(*c);
        ev->payload_destructor = qaxd_event_free_global_config;
        int rc = ops_->receive_event(ctx, ev, nullptr, nullptr);
        qaxd_event_release(ev);
        return rc;
    }
    double StopSeconds(void *ctx)
    {
        auto t0 = std::chrono::steady_clock::now();
        ops_->stop(ctx);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    static void *lib_;
    static const qaxd_operations *ops_;
};

void *ScanctrlLifecycle::lib_;
const qaxd_operations *ScanctrlLifecycle::ops_;

TEST_F(ScanctrlLifecycle, StopWithoutObjectReturnsAtOnce)
{
    // With no global configuration there is no engine object yet, so stop has nothing to wait for
    // and must return within half a second.
    void *ctx = ops_->init("max_objs=2");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ops_->start(ctx), 0);
    EXPECT_LT(StopSeconds(ctx), 0.5);
    EXPECT_EQ(Global(ctx), 3); // stopping: every event is refused
    EXPECT_TRUE(LogCapture::Contains("SCTRL module has stopped."));
    ops_->destroy(ctx);
}

TEST_F(ScanctrlLifecycle, StopWithAnIdleObjectWaitsOneRound)
{
    void *ctx = ops_->init(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ops_->start(ctx), 0);
    // The global configuration makes an object that then sits idle; stop takes more than 0.8 s
    // with it, one round of waiting.
    EXPECT_EQ(Global(ctx), 0);
    double s = StopSeconds(ctx);
    EXPECT_GT(s, 0.8);
    EXPECT_LT(s, 10.0);
    ops_->destroy(ctx);
    // The operations table is checked after destroy: module id 0x47d000, no crash handler, and a
    // notify-stop entry present.
    EXPECT_EQ(ops_->module_id(), 0x47d000u);
    EXPECT_EQ(ops_->crash, nullptr);
    ASSERT_NE(ops_->notify_stop, nullptr);
}

TEST_F(ScanctrlLifecycle, StopWaitsForAHeldScan)
{
    // start is not called in this test; the configuration events below are still accepted with 0.
    void *ctx = ops_->init(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Global(ctx), 0);
    qaxd_vm_config *vm = qaxd_event_new_vm_config("0000-0000-0000", 1);
    vm->am_configs[0] = qaxd_event_new_am_config();
    // ms_idx is set to 0, the index of the only policy filled in.
    vm->ms_idx = 0;
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->to = 0x47d000;
    ev->type = QAXD_EVENT_DISPATCHER_VM_CONFIG;
    ev->payload = vm;
    ev->payload_size = sizeof(*vm);
    ev->payload_destructor = qaxd_event_free_vm_config;
    EXPECT_EQ(ops_->receive_event(ctx, ev, nullptr, nullptr), 0);
    qaxd_event_release(ev);

    std::string path = KzTempDir("held") + "/hang.txt";
    KzWriteFile(path, "NOVK-STANDIN:HANG 1500\n");
    std::thread scan([&] {
        qaxd_scan_request *req = qaxd_event_new_scan_request();
        qaxd_vmid_copy(req->uuid, "0000-0000-0000");
        req->profile_type = 2;
        req->target = strdup(path.c_str());
        req->ioplugin = KzFileIOPlugin(path);
        qaxd_event_t *s = qaxd_event_alloc(0);
        s->to = 0x47d000;
        s->type = QAXD_EVENT_COMMON_SCAN_SYNC;
        s->payload = req;
        s->payload_size = sizeof(*req);
        s->payload_destructor = qaxd_event_free_scan_request;
        ops_->receive_event(ctx, s, nullptr, nullptr);
        qaxd_event_release(s);
    });
    usleep(300000); // the scan holds the object now
    double seconds = StopSeconds(ctx);
    // The scan thread is joined only after stop returns, so the measured time covers the wait for
    // the held scan.
    scan.join();
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 30.0);
    EXPECT_TRUE(LogCapture::Contains("SCTRL module stop pending..."));
    ops_->destroy(ctx);
}

} // namespace
