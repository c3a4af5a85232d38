// The worker: start-up in a fixed order, the main loop on the core queue, and shutdown
// under a watchdog.
#include "hc_engine.h"
#include "qaxd_agent_version.h"
#include "qaxd_cmdline.h"
#include "qaxd_daemon.h"
#include "qaxd_dispatch.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include "qaxd_states.h"
#include "qaxd_time.h"
#include "scancache.h"
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

// The main loop runs while this is 1; the main thread, the signal thread and the crash
// handlers write it.
std::atomic<int> g_running {1};
static_assert(std::atomic<int>::is_always_lock_free, "written from signal handlers");
// Set once the event context exists: before that the signal thread must not create it
// (its pools depend on the thread-pool mode fixed later in start-up).
std::atomic<bool> g_core_events {false};
volatile sig_atomic_t g_in_crash = 0;
bool g_log_started = false;
qaxd_options g_opts;

const int kCrashSignals[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};
const int kThreadSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}; // taken by the signal thread
const uint64_t kMainLoopWaitUs = 10ull * 1000 * 1000;
const useconds_t kLogGraceUs = 200 * 1000;
const int kLogDrainPolls = 200; // of kLogDrainPollUs: two seconds at most
const useconds_t kLogDrainPollUs = 10 * 1000;

void close_hook_fds()
{
    for (int *fd : {&qaxd_rtscan_hook_fd, &qaxd_bm_hook_fd, &qaxd_fanotify_hook_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void crash_handler(int)
{
    g_in_crash = 1;
    close_hook_fds();
    g_running.store(0);
    abort();
}

void abort_handler(int)
{
    if (!g_in_crash)
        close_hook_fds();
    g_running.store(0);
}

bool install_signal_handling()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = crash_handler;
    for (int sig : kCrashSignals)
        if (sigaction(sig, &sa, nullptr) != 0)
            return false;
    sa.sa_handler = abort_handler;
    if (sigaction(SIGABRT, &sa, nullptr) != 0)
        return false;
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0)
        return false;
    // The signal thread waits for these; no handler may take them first.
    sa.sa_handler = SIG_DFL;
    for (int sig : kThreadSignals)
        if (sigaction(sig, &sa, nullptr) != 0)
            return false;
    return true;
}

void crash_signal_set(sigset_t &set)
{
    sigemptyset(&set);
    for (int sig : kCrashSignals)
        sigaddset(&set, sig);
}

void request_exit()
{
    // Logged before the exit is asked for: the main loop may end the process (and the
    // log) as soon as it sees the request.
    QAXD_LOG(QAXD_LOG_INFO, "shutdown process");
    bool sent = false;
    if (g_core_events.load()) {
        sent = qaxd::send_async(qaxd::Module::Core, qaxd::Module::Core, QAXD_EVENT_CORE_EXIT) != -1;
    }
    if (!sent)
        g_running.store(0); // the main loop notices within one wait
}

void *signal_thread(void *)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kThreadSignals)
        sigaddset(&set, sig);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        switch (sig) {
        case SIGINT:
        case SIGTERM: request_exit(); break;
        case SIGUSR1:
        case SIGUSR2: {
            int old = __atomic_load_n(&qaxd_debug_level, __ATOMIC_RELAXED);
            int next = sig == SIGUSR1 ? old + 1 : old - 1;
            QAXD_LOG(QAXD_LOG_EMERG, "debug_level changed: %d->%d\n", old, next);
            qaxd_set_debug_level(next);
            break;
        }
        default: break;
        }
    }
    return nullptr;
}

// Blocks the signal thread's signals (and SIGALRM) in the main thread, so every thread
// created from here on inherits the block, then starts the signal thread.
void start_signal_thread()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kThreadSignals)
        sigaddset(&set, sig);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    crash_signal_set(set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_t thread;
    int e = pthread_create(&thread, nullptr, signal_thread, nullptr);
    if (e == 0)
        pthread_detach(thread);
    else
        (void)fprintf(stderr, "pthread_create signal thread failed: %s(%d)\n", qaxd_strerror(e), e);
}

[[noreturn]] void startup_failed()
{
    // The log thread writes what is queued; modules may be half up, so no exit handlers.
    if (g_log_started)
        qaxd_log_fini();
    (void)fflush(nullptr);
    _exit(1);
}

void run_init_stop_all()
{
    std::string init = QAXDPrefix::GetInstance()->GetInitFile();
    size_t slash = init.rfind('/');
    std::string dir = slash == std::string::npos ? "." : init.substr(0, slash);
    std::string name = slash == std::string::npos ? init : init.substr(slash + 1);
    const char *args[] = {"stopAll", nullptr};
    char command[4096];
    if (qaxd_gen_cmdline(command, sizeof(command), dir.c_str(), name.c_str(), args, nullptr) != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "init command for %s does not fit, not run", init.c_str());
        return;
    }
    qaxd_run_shell(command);
}

void *main_exit(void *)
{
    int timeout = qaxd_exit_timeout;
    QAXD_LOG(QAXD_LOG_CRIT, "[MainExit] >> %s Countdown %d", __func__, timeout);
    for (int n = timeout; n >= 1; n--) {
        QAXD_LOG(QAXD_LOG_CRIT, "[MainExit] Countdown %d/%d seconds ...", n, timeout);
        struct timespec ts = {1, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    }
    QAXD_LOG(QAXD_LOG_CRIT, "[MainExit] << %s", __func__);
    if (timeout <= 0)
        _exit(1); // no time-out: no grace either
    // A moment for the log thread to write the lines above; shutdown is hung anyway. On a
    // busy machine the log thread may not even run within the grace: first wait (bounded,
    // hung threads may keep logging) until it has taken every queued line.
    for (int i = 0; i < kLogDrainPolls; i++) {
        qaxd_log_stats stats = qaxd_log_get_stats();
        if (stats.created == stats.freed)
            break;
        usleep(kLogDrainPollUs);
    }
    usleep(kLogGraceUs);
    _exit(1);
    return nullptr;
}

void main_runloop()
{
    qaxd_wx_log_start();
    while (g_running.load() == 1) {
        if (qaxd_is_daemon && getppid() != qaxd_monitor_pid) {
            QAXD_LOG(QAXD_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", static_cast<unsigned>(getppid()),
                     static_cast<unsigned>(qaxd_monitor_pid), static_cast<unsigned>(getpid()));
            g_running.store(0);
            break;
        }
        qaxd_event_t *event = qaxd_core_queue_pop(kMainLoopWaitUs);
        if (event) {
            switch (event->type) {
            case QAXD_EVENT_CORE_RELOAD_MODULE:
                QAXD_LOG(QAXD_LOG_NOTICE, "event is received. reload module\n");
                if (event->payload && event->payload_size >= sizeof(uint32_t)) {
                    uint32_t module_id;
                    memcpy(&module_id, event->payload, sizeof(module_id));
                    ModuleMgr::GetInstance()->ReloadModule(module_id);
                } else {
                    QAXD_LOG(QAXD_LOG_ERR, "reload module event without module ID");
                }
                break;
            case QAXD_EVENT_CORE_THREAD_POOL_CHANGED:
                g_running.store(0);
                if (QAXDStates::GetInstance()->SetRestartReason(QAXD_RESTART_REASON_CHANGE_THREAD_POOL))
                    QAXD_LOG(QAXD_LOG_CRIT, "Change thread pool mode, exit application");
                else
                    QAXD_LOG(QAXD_LOG_CRIT, "Set restart reason %d failed", QAXD_RESTART_REASON_CHANGE_THREAD_POOL);
                break;
            case QAXD_EVENT_CORE_EXIT:
                g_running.store(0);
                QAXD_LOG(QAXD_LOG_CRIT, "event is received. exit application");
                break;
            default: break;
            }
            qaxd_event_release(event);
        }
        qaxd_wx_log_flush();
    }
}

[[noreturn]] void shutdown()
{
    pthread_t watchdog;
    int e = pthread_create(&watchdog, nullptr, main_exit, nullptr);
    if (e == 0) {
        pthread_detach(watchdog);
        QAXD_LOG(QAXD_LOG_CRIT, "Create main_exit thread successfully");
    } else {
        QAXD_LOG(QAXD_LOG_ERR, "pthread_create main_exit failed: %s(%d)", qaxd_strerror(e), e);
    }
    QAXD_LOG(QAXD_LOG_INFO, "wait child threads");
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    FiniHCEngine();
    scancache_flush_all();
    QAXDStates::GetInstance()->DeinitStates();
    crypto_term();
    qaxd_wx_fini();
    QAXD_LOG(QAXD_LOG_INFO, "end");
    qaxd_log_fini();
    exit(0); // NOLINT(concurrency-mt-unsafe): the worker's only exit; the watchdog ends with _exit
}

} // namespace

int qaxd_main_send_event(uint32_t event_id, qaxd::Module target, bool sync)
{
    qaxd::Event event(target, qaxd::Module::Core, event_id);
    if (!event)
        return -1;
    int rc = sync ? event.send_sync() : event.send_async();
    event.reset();
    if (rc != 0) {
        QAXD_LOG(QAXD_LOG_CRIT, "[MAIN] send event 0x%.08x to 0x%.08x failed: %d", event_id, qaxd::id_of(target), rc);
        return rc;
    }
    QAXD_LOG(QAXD_LOG_NOTICE, "[MAIN] send event 0x%.08x to 0x%.08x ok", event_id, qaxd::id_of(target));
    return 0;
}

int qaxd_worker_main(int argc, char **argv)
{
    // 1-2: start time, locale, paths, command line.
    qaxd_started_time_us = QAXDTimeNsToUs(QAXDTimeGetTimeStampNS());
    (void)setlocale(LC_CTYPE, ""); // NOLINT(concurrency-mt-unsafe): no other thread exists yet
    QAXDPrefix::Init();
    g_running.store(1);
    qaxd_options_defaults(g_opts);
    int rc = qaxd_parse_options(argc, argv, g_opts);
    if (rc != QAXD_OPTIONS_CONTINUE)
        return rc;

    // 3-4: log key, daemon mode (returns in the worker child only).
    qaxd_log_key_init();
    if (g_opts.daemon && qaxd_do_daemon(g_opts) != 0) {
        QAXD_LOG(QAXD_LOG_CRIT, "daemon error. exit");
        return 1;
    }

    // 5-6: signal handling before any thread exists.
    install_signal_handling();
    start_signal_thread();

    // 7-9: work directory, ini file, thread-pool mode, init script.
    if (chdir(g_opts.work_dir.c_str()) != 0) {
        // Everything below reads and writes relative to it.
        (void)fprintf(stderr, "chdir(%s) failed: %s\n", g_opts.work_dir.c_str(), qaxd_strerror(errno));
        QAXD_LOG(QAXD_LOG_CRIT, "chdir(%s) failed: %s", g_opts.work_dir.c_str(), qaxd_strerror(errno));
        startup_failed();
    }
    qaxd_read_ini_file(qaxd_ini_file);
    qaxd_thread_pool_mode_set_default();
    if (qaxd_rthook_support)
        run_init_stop_all();

    // 10-12: log, OpenSSL, settings lines.
    qaxd_set_debug_level(qaxd_debug_level);
    qaxd_log_init();
    g_log_started = true;
    crypto_init(g_opts.fips);
    qaxd_wx_init();
    QAXD_LOG(QAXD_LOG_INFO, "Log setting: %dMB*%d, queue size =%d", qaxd_log_file_MB, qaxd_log_file_count,
             qaxd_log_queue_size);
    QAXD_LOG(QAXD_LOG_CRIT, "Pid (%u/%u) using parameter dir = %s", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(getppid()), g_opts.work_dir.c_str());
    QAXD_LOG(QAXD_LOG_CRIT,
             "qaxd_version=%s, qaxd_running_platform=%d, qaxd_rthook_support=%d, qaxd_thread_pool_mode=%d",
             QAXD_VERSION, static_cast<int>(qaxd_running_platform), qaxd_rthook_support ? 1 : 0, qaxd_thread_pool_mode);
    QAXD_LOG(QAXD_LOG_CRIT, "qaxd_sync_process_tp_cnt=%d, qaxd_sync_file_tp_cnt=%d, qaxd_async_common_tp_cnt=%d",
             qaxd_sync_process_tp_cnt, qaxd_sync_file_tp_cnt, qaxd_async_common_tp_cnt);

    // 13-16: states file, agent version, features, module records.
    QAXDStates *states = QAXDStates::GetInstance();
    states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
    states->SetWorkingFolder(g_opts.work_dir.c_str());
    if (!states->InitStates())
        startup_failed();
    AgentVersion::GetInstance()->ReadAgentVersionFromFile();
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->Init(qaxd_running_platform, qaxd_rthook_support);
    if (!features->LoadFeatureSetMappingFile())
        startup_failed();
    features->ParseArgumentFile(qaxd_ini_file);
    features->Dump();
    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (!modules->Init())
        startup_failed();

    // 17-19: event context, module init with delivery held, module start.
    if (!init_qaxd_ctx()) {
        QAXD_LOG(QAXD_LOG_CRIT, "memory allocation error, exit");
        startup_failed();
    }
    g_core_events.store(true);
    qaxd_event_thread_stop();
    if (!modules->InitAllModules()) {
        QAXD_LOG(QAXD_LOG_CRIT, "Init plugins failed, abort");
        startup_failed();
    }
    qaxd_event_thread_resume();
    if (!modules->StartAllModules()) {
        QAXD_LOG(QAXD_LOG_CRIT, "Start plugins failed, abort");
        startup_failed();
    }

    // 20-24: dispatcher dump, configuration, state ready, health check.
    EventDispatchDump();
    if (qaxd_main_send_event(QAXD_EVENT_MGMT_RELOAD_ALL_CONFIG, qaxd::Module::Bridge, true) != 0) {
        QAXD_LOG(QAXD_LOG_CRIT, "Reload all config failed");
        startup_failed();
    }
    QAXD_LOG(QAXD_LOG_CRIT, "Reload all config done");
    if (qaxd_main_send_event(QAXD_EVENT_DISPATCHER_STATE_READY, qaxd::Module::Dispatcher, false) != 0) {
        QAXD_LOG(QAXD_LOG_CRIT, "Notify state ready failed");
        startup_failed();
    }
    if (InitHCEngine() != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "Init HC engine failed");
        startup_failed();
    }
    QAXD_LOG(QAXD_LOG_CRIT, "Change QAXD state ready done");

    // 25-26: SIGALRM stays blocked, crash signals open; the signal thread keeps the rest.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    crash_signal_set(set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    main_runloop();
    shutdown();
}
