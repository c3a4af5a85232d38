// The on-demand task kind: the module that owns the scan type answers the scan filter,
// the on-demand scan executor walks the VM's directories, and the task waits for the
// executor's finished report.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "full_scan_core.h"
#include "qaxd_event.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "qaxd_ods_records.h"

namespace {

struct full_scan_epsec_priv {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int finished;
    // The executor was asked to start or resume the task: only then is there a walk to stop.
    // Touched by the task's worker only.
    bool executor_asked;
};

// The module manager's answer for an event that no running module can receive.
constexpr int kNotDelivered = -1;

qaxd::Module module_of(int scan_type)
{
    switch (scan_type) {
    case 3: return qaxd::Module::OdsTarget;
    case 4: return qaxd::Module::Recommendation;
    case 5: return qaxd::Module::AppControl;
    case 6: return qaxd::Module::Integrity;
    default: return qaxd::Module::ScanControl;
    }
}

qaxd_event_ods_cmd *make_ods_cmd(const qaxd_full_scan_task *task, qaxd_rtscan_filter *filter)
{
    auto *cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    if (!cmd) {
        QAXD_LOG_CRIT("malloc(get_rtscan_filter) failed");
        qaxd_event_free_rtscan_filter(filter);
        return NULL;
    }
    memcpy(cmd->uuid, task->uuid, sizeof(cmd->uuid));
    cmd->uuid[47] = '\0';
    cmd->profile_type = (uint32_t)task->profile_type;
    cmd->scan_type = (uint32_t)task->scan_type;
    cmd->filter = filter;
    return cmd;
}

// One synchronous ODS command; the event comes back for its answer (empty when none could
// be made, and then the filter is freed).
qaxd::Event send_ods(const qaxd_full_scan_task *task, qaxd::Module to, uint32_t type, qaxd_rtscan_filter *filter,
                     int *send_rc)
{
    qaxd::Event event(to, qaxd::Module::FullScan, type);
    if (!event) {
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
        qaxd_event_free_rtscan_filter(filter);
        return event;
    }
    event.set_payload(qaxd::owned_record(make_ods_cmd(task, filter), qaxd_event_free_ods_cmd));
    *send_rc = event.send_sync();
    return event;
}

// The executor's answer code: the send's failure, -12 without a whole answer record.
int executor_answer(const qaxd::Event &event, int send_rc, qaxd_event_ods_cmd_result *out)
{
    if (send_rc != 0)
        return send_rc;
    const auto *answer = event.result_as<const qaxd_event_ods_cmd_result>();
    if (!answer)
        return -12;
    if (out)
        *out = *answer;
    return answer->rc;
}

int epsec_ods_init(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    auto *p = static_cast<full_scan_epsec_priv *>(calloc(1, sizeof(full_scan_epsec_priv)));
    if (!p || pthread_mutex_init(&p->lock, NULL) != 0 || pthread_cond_init(&p->cond, NULL) != 0) {
        free(p);
        return -1;
    }
    task->priv = p;
    QAXD_LOG_INFO("%s() done", __func__);
    return 0;
}

int epsec_ods_fini(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    auto *p = static_cast<full_scan_epsec_priv *>(task->priv);
    if (p) {
        pthread_mutex_destroy(&p->lock);
        pthread_cond_destroy(&p->cond);
        free(p);
        task->priv = NULL;
    }
    QAXD_LOG_INFO("%s() done", __func__);
    return 0;
}

int epsec_ods_start(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    QAXD_LOG_CRIT("send_qaxd_event_sync(start module ods) scan_type: %d", task->scan_type);
    qaxd::Module module = module_of(task->scan_type);
    // A start that the scan type's own module cannot receive is no start: the executor
    // would walk the whole VM for nobody (integrity scans belong to a module outside the
    // daemon). The task fails here, as a start whose send failed.
    if (!ModuleMgr::GetInstance()->IsModuleStarted(qaxd::id_of(module))) {
        QAXD_LOG_CRIT("send_qaxd_event_sync(start module ods) failed: %d", kNotDelivered);
        return kNotDelivered;
    }
    int rc = 0;
    qaxd_rtscan_filter *filter = NULL;
    qaxd::Event event = send_ods(task, module, QAXD_EVENT_COMMON_START_ODS, NULL, &rc);
    if (event) {
        if (rc == 0) {
            // The module's answer is handed on as the executor's filter; an answer that is
            // no filter record stays with the event.
            if (event->result && event->result_destructor == qaxd_event_free_rtscan_filter)
                filter = static_cast<qaxd_rtscan_filter *>(event.take_result());
        } else {
            QAXD_LOG_CRIT("send_qaxd_event_sync(start module ods) failed: %d", rc);
        }
        event.reset();
        QAXD_LOG_NOTICE("qaxd_event_release(start module ods) done: %p", (void *)filter);
    }
    static_cast<full_scan_epsec_priv *>(task->priv)->executor_asked = true;
    event = send_ods(task, qaxd::Module::Executor, QAXD_EVENT_COMMON_START_ODS, filter, &rc);
    if (!event)
        return -1;
    rc = executor_answer(event, rc, NULL);
    event.reset();
    if (rc == 0)
        QAXD_LOG_NOTICE("send_qaxd_event_sync(START_ODS) ok");
    else
        QAXD_LOG_CRIT("send_qaxd_event_sync(START_ODS) failed: %d", rc);
    return rc;
}

int epsec_ods_stop(qaxd_full_scan_ctx *ctx, qaxd_full_scan_task *task)
{
    int rc = 0;
    qaxd::Module module = module_of(task->scan_type);
    // A task whose start never reached the executor has nothing to stop: neither the module
    // that could not be reached nor the executor is asked.
    if (!static_cast<full_scan_epsec_priv *>(task->priv)->executor_asked)
        return 0;
    qaxd::Event event = send_ods(task, module, QAXD_EVENT_COMMON_STOP_ODS, NULL, &rc);
    if (event) {
        if (rc != 0)
            QAXD_LOG_NOTICE("qaxd_event_release(stop module ods) failed");
        event.reset();
        QAXD_LOG_NOTICE("qaxd_event_release(stop module ods) done");
    }
    event = send_ods(task, qaxd::Module::Executor, QAXD_EVENT_COMMON_STOP_ODS, NULL, &rc);
    if (!event)
        return -1;
    qaxd_event_ods_cmd_result answer {};
    rc = executor_answer(event, rc, &answer);
    if (event->result && (answer.files || answer.infected || answer.failed)) {
        pthread_mutex_lock(&ctx->lock);
        task->files = answer.files;
        task->infected = answer.infected;
        task->failed = answer.failed;
        pthread_mutex_unlock(&ctx->lock);
    }
    event.reset();
    if (rc == 0)
        QAXD_LOG_NOTICE("send_qaxd_event_sync(STOP_ODS) ok: %d,%d,%d", (int)answer.files, (int)answer.infected,
                        (int)answer.failed);
    else
        QAXD_LOG_CRIT("send_qaxd_event_sync(STOP_ODS) failed: %d", rc);
    return rc;
}

int executor_command(qaxd_full_scan_task *task, uint32_t type, const char *name)
{
    int rc = 0;
    qaxd::Event event = send_ods(task, qaxd::Module::Executor, type, NULL, &rc);
    if (!event)
        return -1;
    rc = executor_answer(event, rc, NULL);
    event.reset();
    if (rc == 0)
        QAXD_LOG_CRIT("send_qaxd_event_sync(%s) ok", name);
    else
        QAXD_LOG_CRIT("send_qaxd_event_sync(%s) failed: %d", name, rc);
    return rc;
}

int epsec_ods_pause(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    return executor_command(task, QAXD_EVENT_RTSCAN_PAUSE_ODS, "PAUSE_ODS");
}

int epsec_ods_resume(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    static_cast<full_scan_epsec_priv *>(task->priv)->executor_asked = true;
    return executor_command(task, QAXD_EVENT_RTSCAN_RESUME_ODS, "RESUME_ODS");
}

int epsec_ods_run(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    auto *p = static_cast<full_scan_epsec_priv *>(task->priv);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    pthread_mutex_lock(&p->lock);
    if (!p->finished)
        pthread_cond_timedwait(&p->cond, &p->lock, &deadline);
    int finished = p->finished;
    pthread_mutex_unlock(&p->lock);
    return finished;
}

int epsec_ods_finished(qaxd_full_scan_ctx *, qaxd_full_scan_task *task)
{
    auto *p = static_cast<full_scan_epsec_priv *>(task->priv);
    pthread_mutex_lock(&p->lock);
    p->finished = 1;
    pthread_cond_signal(&p->cond);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

} // namespace

const qaxd_full_scan_task_op qaxd_full_scan_epsec_op = {
    epsec_ods_init,   epsec_ods_start, epsec_ods_stop,     epsec_ods_pause,
    epsec_ods_resume, epsec_ods_run,   epsec_ods_finished, epsec_ods_fini,
};
