// Scan requests: the result built from the request, the per-file scan on the held engine
// object, the verdict for the dispatcher and the report to the command bridge.
#include <time.h>

#include <atomic>

#include <cstdlib>
#include <cstring>

#include "qaxd_dispatch.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "scanctrl_module.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_scanfile.h"

namespace {

// Reads the monotonic clock in nanoseconds, so wall-clock changes cannot skew the scan timing
// handed to the top-N record; the caller divides the difference by 1000 to get microseconds.
uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Release hook stored as the result's config_info_release; it drops the reference that
// sctrl_scan_event takes on a configuration carried by the request.
void release_info(void *info) { am_config_info_ref_dec(static_cast<_scanctrl_am_config_info *>(info)); }

// These are the only event types sctrl_scan_event acts on; for any other type it returns 0 before
// touching the payload.
bool is_scan_event(uint32_t type)
{
    switch (type) {
    case QAXD_EVENT_COMMON_SCAN_SYNC:
    case QAXD_EVENT_COMMON_SCAN_ASYNC:
    case QAXD_EVENT_DISPATCHER_VA_OPEN_PRE:
    case QAXD_EVENT_DISPATCHER_VA_CLOSE_POST:
    case QAXD_EVENT_DISPATCHER_FILE_SCAN:
    case QAXD_EVENT_SCANENGINE_SCAN_SYNC:
    case QAXD_EVENT_SCANENGINE_SCAN_PATH:
    case QAXD_EVENT_SCANENGINE_SCAN_PATH_RESULT: return true;
    default: return false;
    }
}

// Fills the engine type, pattern version and engine version into the result. sctrl_do_scan calls
// it only when at least one virus record exists. A null engine leaves only the engine type set.
void set_versions(qaxd_scan_result *r, const scanctrl_am_engine_t *engine)
{
    r->engine_type = 0x48000194u;
    QAXD_LOG_INFO("AuEngineType: %d", (int)r->engine_type);
    if (!engine)
        return;
    long v = 0;
    const char *prefix = r->cloud_scan ? "tuvo$oth." : "qxp$sig.";
    // Queries the manager's parent handle when the engine belongs to a manager, and the engine's
    // own handle otherwise; the prefix depends on cloud_scan.
    int rc = ZEGetPatternProperty(engine->manager ? engine->manager->parent : engine->handle, ZEPP_QUERY_VERSION,
                                  prefix, &v);
    // The packed version splits as v / 100000, v / 100 % 1000 and v % 100. For example, v =
    // 1234567 gives 12, 345 and 67, so the text is "12.345.67". On failure pattern_version is left
    // as it was.
    if (rc < 0) {
        QAXD_LOG_ERR("ZEGetPatternProperty() failed =0X%X", (unsigned)rc);
    } else {
        (void)snprintf(r->pattern_version, sizeof(r->pattern_version), "%ld.%03d.%02d", v / 100000,
                       (int)(v / 100 % 1000), (int)(v % 100));
        if (r->cloud_scan)
            QAXD_LOG_INFO("Tuvo Pattern Version: %s", r->pattern_version);
        else
            QAXD_LOG_INFO("ZEAPI Pattern Version: %s", r->pattern_version);
    }
    // The engine version has four parts, joined with dots; if ZEGetVersion fails, engine_version
    // keeps its earlier contents.
    uint32_t ver[4] = {0, 0, 0, 0};
    if (ZEGetVersion(&ver[0], &ver[1], &ver[2], &ver[3]) < 0) {
        QAXD_LOG_ERR("sctrl_scan_callback(): ZEGetVersion() failed.");
    } else {
        (void)snprintf(r->engine_version, sizeof(r->engine_version), "%u.%u.%u.%u", ver[0], ver[1], ver[2], ver[3]);
        QAXD_LOG_INFO("ZEAPI Version: %s", r->engine_version);
    }
}

// Copies the configuration's action settings into the result, because the engine callbacks read
// them from the result and not from the configuration. It runs only when an engine scan is about
// to start.
void copy_actions(qaxd_scan_result *r, const qaxd_am_config *c)
{
    r->active_action_enable = (uint8_t)c->active_action_enable;
    r->act_1st = (uint8_t)c->action_1st;
    r->act_2nd = (uint8_t)c->action_2nd;
    r->other_action = (uint8_t)c->action_other;
    r->action_generic = (uint8_t)c->action_generic;
    memcpy(r->type_action_1st, c->type_action_1st, sizeof(r->type_action_1st));
    memcpy(r->type_action_2nd, c->type_action_2nd, sizeof(r->type_action_2nd));
    r->soSubmissionEnabled = (uint8_t)c->soSubmissionEnabled;
    memcpy(r->novk_action_1st, c->novk_action_1st, sizeof(r->novk_action_1st));
    memcpy(r->novk_action_2nd, c->novk_action_2nd, sizeof(r->novk_action_2nd));
    r->overwrite_cdf_act = c->overwrite_cdf_act;
    r->overwrite_udf_act = c->overwrite_udf_act;
}

// Maximum scan size in megabytes. 0, or any value outside 1..2047, means the 2 GiB default in
// sctrl_do_scan. It is atomic so it can be set and read from different threads without a lock.
std::atomic<uint32_t> g_max_file_scan_size_mb {0};

} // namespace

// Returns the previous limit, so a caller can put it back.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb) { return g_max_file_scan_size_mb.exchange(mb); }
uint32_t sctrl_get_max_file_scan_size(void) { return g_max_file_scan_size_mb.load(); }

// Only writes a debug line: kind 1 is labelled a virus, kind 2 an error, and anything else
// unknown.
void sctrl_scan_report(int kind, const char *text)
{
    QAXD_LOG_DEBUG("[Scan Report][%s] %s", kind == 1 ? "VIRUS" : kind == 2 ? "ERROR" : "UNKNOWN", text ? text : "");
}

// The record is wrapped with its free function, so the sent event owns it; the caller must not use
// r after this call.
void sctrl_send_scan_result_event(qaxd_scan_result *r)
{
    // Sent in the full-scan scheduler's name, as the bridge expects of scan reports.
    if (qaxd::send_async(qaxd::Module::Bridge, qaxd::Module::FullScan, QAXD_EVENT_MGMT_SCAN_RESULT,
                         qaxd::owned_record(r, qaxd_event_free_scan_result), QAXD_EVENT_SEND_SCAN_REPORT) == -1)
        QAXD_LOG_CRIT("qaxd_event_alloc() failed");
}

// Maps the scan status to a dispatcher action and decides, through report_flag, whether the record
// goes to the bridge. report_flag is cleared first, so only virus cases and blocking unscannable
// cases report. In the excluded and default cases *action is left as the caller set it.
void scanctrl_determine_send_dispatch_result(qaxd_scan_result *r, uint32_t *action)
{
    const char *vm = r->uuid;
    const char *target = r->target ? r->target : "";
    r->report_flag = 0;
    // NONE counts as blocking here together with deny, quarantine and delete.
    auto blocking = [](uint8_t a) {
        return a == QAXD_ACTION_DENY || a == QAXD_ACTION_NONE || a == QAXD_ACTION_QUARANTINE || a == QAXD_ACTION_DELETE;
    };
    switch (r->virus_found) {
    case QAXD_SCAN_STATUS_VIRUS:
        QAXD_LOG_WARN("[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", vm, target,
                      r->virus_found, r->act_1st, r->act_2nd, r->act_1st_error_code);
        // A blocking first action blocks unless it failed and the second action is bypass. A clean
        // that failed blocks only when the second action is blocking. For example, DENY with
        // act_1st_error_code = 5 and act_2nd = BYPASS gives ALLOW, while CLEAN with error 5 and
        // act_2nd = QUARANTINE gives BLOCK.
        if (blocking(r->act_1st))
            *action = r->act_1st_error_code != 0 && r->act_2nd == QAXD_ACTION_BYPASS ? QAXD_DISPATCH_ACTION_ALLOW
                                                                                     : QAXD_DISPATCH_ACTION_BLOCK;
        else if (r->act_1st == QAXD_ACTION_CLEAN)
            *action = r->act_1st_error_code != 0 && blocking(r->act_2nd) ? QAXD_DISPATCH_ACTION_BLOCK
                                                                         : QAXD_DISPATCH_ACTION_ALLOW;
        else
            *action = QAXD_DISPATCH_ACTION_ALLOW;
        r->report_flag = 1;
        break;
    case QAXD_SCAN_STATUS_UNSCANNABLE:
        QAXD_LOG_NOTICE("[SCTRL] (%s, %s) unscanable: %d", vm, target, r->virus_found);
        // Unscannable files are blocked and reported only when the first action is deny or
        // quarantine; otherwise the caller's action stands.
        if (r->act_1st == QAXD_ACTION_DENY || r->act_1st == QAXD_ACTION_QUARANTINE) {
            *action = QAXD_DISPATCH_ACTION_BLOCK;
            r->report_flag = 1;
        }
        break;
    case QAXD_SCAN_STATUS_FAILED:
        QAXD_LOG_WARN("[SCTRL]  (%s, %s) failed: %d", vm, target, r->virus_found);
        *action = QAXD_DISPATCH_ACTION_FAILED;
        break;
    case QAXD_SCAN_STATUS_UNKNOWN:
        QAXD_LOG_INFO("[SCTRL] (%s, %s) unknown: %d", vm, target, r->virus_found);
        *action = QAXD_DISPATCH_ACTION_FAILED;
        break;
    case QAXD_SCAN_STATUS_EVENT_NOT_SCANNED:
        QAXD_LOG_INFO("[SCTRL] (%s, %s) event type skipped: %d", vm, target, r->virus_found);
        // A skipped open event keeps the caller's action; only a skipped close event is marked
        // failed.
        if (r->event_type == QAXD_FILE_EVENT_CLOSE)
            *action = QAXD_DISPATCH_ACTION_FAILED;
        break;
    case QAXD_SCAN_STATUS_EXT_EXCLUDED:
    case QAXD_SCAN_STATUS_DIR_EXCLUDED:
    case QAXD_SCAN_STATUS_FILE_EXCLUDED: {
        // In status order: extension, directory, file name.
        static const char *const kExcluded[] = {"extension", "directory", "file name"};
        // The index is the status minus EXT_EXCLUDED. For example, DIR_EXCLUDED gives 1, which is
        // "directory". This depends on the three statuses being consecutive values.
        QAXD_LOG_INFO("[SCTRL] (%s, %s) %s excluded: %d", vm, target,
                      kExcluded[r->virus_found - QAXD_SCAN_STATUS_EXT_EXCLUDED], r->virus_found);
        break;
    }
    default: QAXD_LOG_INFO("[SCTRL] (%s, %s) not found: %d", vm, target, r->virus_found); break;
    }
}

// Runs the per-file scan with the configuration of the result or of its VM. It returns 3 when
// there is no object, 12 when there is no configuration, and otherwise the engine scan's code,
// which is 0 when the scan was skipped. Whether the info came from the request (with a reference
// added here) or from the lookup, its reference is dropped before returning.
int sctrl_do_scan(_sctrl_manager *, ZEIOPlugIn *io, _sctrl_obj *obj, qaxd_scan_request *, qaxd_scan_result *r)
{
    if (!obj) {
        QAXD_LOG_ERR("[SCAN/%X] sctrl_do_scan(): sctrlObj is NULL.", r->scan_id);
        return 3;
    }
    _scanctrl_am_config_info *info = static_cast<_scanctrl_am_config_info *>(r->config_info);
    if (info)
        am_config_info_ref_inc(info);
    else
        info = sctrl_am_get_config_info_by_uuid(obj, r->uuid, r->profile_type);
    if (!info) {
        // Realtime scans without a configuration fail silently with 12; other profiles log the
        // failure.
        if (r->profile_type != QAXD_SCAN_PROFILE_REALTIME)
            QAXD_LOG_ERR("[SCAN/%X] sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.", r->scan_id);
        return 12;
    }
    const qaxd_am_config *c = info->config;
    // Realtime scans never get a CPU limit; other profiles take it from the configuration.
    r->cpu_limit = (int8_t)(r->profile_type == QAXD_SCAN_PROFILE_REALTIME ? 0 : c->cpu_limit);
    r->config_id = (int32_t)c->config_id;
    QAXD_LOG_INFO("[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d)", r->scan_id,
                  r->target ? r->target : "", r->config_id, r->profile_type, r->event_type);
    int rc = 0;
    bool skip = false;
    // Realtime filtering uses scan_mode. An open is skipped without bit 0x1 and a close without
    // bit 0x2. A dirty open is never skipped; when bit 0x2 is missing it is only logged.
    if (r->profile_type == QAXD_SCAN_PROFILE_REALTIME) {
        if (r->event_type == QAXD_FILE_EVENT_OPEN_DIRTY) {
            QAXD_LOG_INFO("[SCAN/%X] RT scan : QAXD_FILE_EVENT_OPEN_DIRTY", r->scan_id);
            if (!(c->scan_mode & 0x2u))
                QAXD_LOG_INFO("[SCAN/%X] write mode - scanning on file dirty open event", r->scan_id);
        } else if ((r->event_type == QAXD_FILE_EVENT_OPEN && !(c->scan_mode & 0x1u)) ||
                   (r->event_type == QAXD_FILE_EVENT_CLOSE && !(c->scan_mode & 0x2u))) {
            QAXD_LOG_INFO("[SCAN/%X] scan target: ignored [%s][event_type=%d]", r->scan_id, r->target, r->event_type);
            r->virus_found = QAXD_SCAN_STATUS_EVENT_NOT_SCANNED;
            skip = true;
        }
    }
    if (!skip) {
        uint32_t mb = sctrl_get_max_file_scan_size();
        // For example, a setting of 100 gives 104857600 bytes, while 0 or 4096 falls back to
        // 2147483648 bytes (2 GiB).
        uint64_t limit = mb >= 1 && mb <= 2047 ? (uint64_t)mb * 1048576ull : 2147483648ull;
        // The plug-in is asked for the size only when the request brought 0; a failed query leaves
        // the size 0, which the next step skips.
        if (r->target_size == 0 && io && io->cf_GetSize) {
            int size = 0;
            int grc = io->cf_GetSize(io->context, &size);
            if (grc != 0)
                QAXD_LOG_ERR("[SCAN/%X] [%s] cf_GetSize(%d) error!", r->scan_id, r->target, grc);
            else
                r->target_size = (uint64_t)(int64_t)size;
        }
        if (r->target_size == 0) {
            r->virus_found = QAXD_SCAN_STATUS_SKIPPED;
            QAXD_LOG_INFO("[SCAN/%X] [%s] target_size(%llu) skip ZEAPI scan:", r->scan_id, r->target,
                          (unsigned long long)r->target_size);
        } else if (r->target_size > limit) {
            r->virus_found = QAXD_SCAN_STATUS_SKIPPED;
            QAXD_LOG_INFO("[SCAN/%X] [%s] target_size(%llu) > (%llu) skip ZEAPI scan:", r->scan_id, r->target,
                          (unsigned long long)r->target_size, (unsigned long long)limit);
        } else {
            QAXD_LOG_INFO("[SCAN/%X] [%s] target_size(%llu) do ZEAPI scan:", r->scan_id, r->target,
                          (unsigned long long)r->target_size);
        }
        // Each later check runs only while the status is still UNKNOWN, so the first reason to
        // skip is the one that stays recorded.
        if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN && c->scan_network_dir == 0 &&
            r->fs_kind == QAXD_FS_KIND_NETWORK) {
            r->virus_found = QAXD_SCAN_STATUS_SKIPPED;
            QAXD_LOG_INFO("[SCAN/%X] (Network Directory) skip ZEAPI scan: [%s]", r->scan_id, r->target);
        }
        if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN) {
            // A nonzero result of the exclude table is a scan status and becomes virus_found as it
            // is.
            int ex = file_in_exclude_table(io ? io->context : nullptr, info, r);
            if (ex != 0) {
                r->virus_found = ex;
                QAXD_LOG_INFO("[SCAN/%X] (Exclude table) skip ZEAPI scan: [%s]", r->scan_id, r->target);
            }
        }
        if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN) {
            QAXD_LOG_INFO("[SCAN/%X] do ZEAPI scan: [%s]", r->scan_id, r->target);
            copy_actions(r, c);
            r->hash_config = info->hash_config;
            QAXD_LOG_INFO("[SCAN/%X] active scan %d = %d", r->scan_id, r->active_action_enable, r->act_1st);
            // The request's own config pointer and release hook are saved and restored after the
            // scan, so sctrl_scan_event later drops the reference it took and not this one.
            void *saved = r->config_info;
            qaxd_config_info_release_fn saved_release = r->config_info_release;
            r->config_info = info; // the content checks read the MIME lists of this info
            // The engine of the held object's generation, never the info's latest one: a
            // newer generation may end while this scan still holds the older object.
            rc = am_engine_scanfile_local(io, am_engine_for_info(obj->engine_manager, info), r->target, r);
            r->config_info = saved;
            r->config_info_release = saved_release;
        }
        // A file excluded or blocked by its type gets one record of its status.
        const char *type_record = nullptr;
        switch (r->virus_found) {
        case QAXD_SCAN_STATUS_EXT_EXCLUDED: type_record = "QV_EXCLUDED_EXTENSION"; break;
        case QAXD_SCAN_STATUS_EXT_BLOCKED: type_record = "QV_BLOCKED_EXTENSION"; break;
        case QAXD_SCAN_STATUS_MIME_EXCLUDED: type_record = "QV_EXCLUDED_MIME_TYPE"; break;
        case QAXD_SCAN_STATUS_MIME_BLOCKED: type_record = "QV_BLOCKED_MIME_TYPE"; break;
        // A skipped file gets an error record with code -89 and the skipped flag, but no type
        // record.
        case QAXD_SCAN_STATUS_SKIPPED:
            sctrl_scan_add_error_info(r, nullptr, (uint32_t)-89);
            r->skipped = 1;
            break;
        default: break;
        }
        if (type_record)
            sctrl_scan_add_virus_info(r, nullptr, type_record, (uint32_t)r->virus_found,
                                      QAXD_MALWARE_TYPE_BLOCKED_FILE_TYPE);
    }
    QAXD_LOG_DEBUG("[SCAN/%X] sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- virus_found:%d, "
                   "error_code:%d, nr_virus:%d, nr_error:%d",
                   r->scan_id, r->virus_found, r->error_code, r->nr_virus, r->nr_error);
    // Versions are filled only when a virus record exists, which covers detections as well as the
    // failed, unscannable and file-type records.
    if (r->virus_info.head)
        set_versions(r, am_engine_for_info(obj->engine_manager, info));
    // The count still held after the drop is returned and is used only in the log line.
    uint32_t ref = am_config_info_ref_dec(info);
    QAXD_LOG_DEBUG("[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", r->scan_id, (void *)obj, r->config_id,
                   (int)ref, rc);
    return rc;
}

// Builds a result from the scan request, runs sctrl_do_scan on it, and then routes the result by
// event type. Dispatcher events fill the dispatch result, then either report the record or free
// it. Path-result and other sync events answer with the record, and async events free it. It
// returns 0 for events it does not handle and 12 on a missing request or allocation failure.
int sctrl_scan_event(_sctrl_manager *m, _sctrl_obj *obj, qaxd_event_t *event, void **, unsigned long *)
{
    if (!is_scan_event(event->type))
        return 0;
    QAXD_LOG_DEBUG(">>Receive Event: QAXD_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)", event->type);
    auto *req = qaxd::payload_as<qaxd_scan_request>(event);
    if (!req) {
        QAXD_LOG_ERR("Couldn't load scan request.");
        return 12;
    }
    // While the module is stopping, requests are dropped with 0 and no answer is built.
    if (sctrl_is_going_to_stop.load()) {
        QAXD_LOG_INFO("Skip scanning sctrl_is_going_to_stop=%d, target=%s", 1, req->target ? req->target : "");
        return 0;
    }
    // Requests flagged async are not scanned here.
    if (req->option & QAXD_SCAN_OPT_ASYNC) {
        QAXD_LOG_DEBUG("Skip scanning for async file event, target=%s", req->target ? req->target : "");
        return 0;
    }
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    if (!r) {
        QAXD_LOG_ERR("malloc() failed.");
        return 12;
    }
    // The copy is bounded by QAXD_VMID_SIZE - 1, so even a request uuid without a terminator
    // leaves the last byte untouched.
    memcpy(r->uuid, req->uuid, strnlen(req->uuid, QAXD_VMID_SIZE - 1)); // the rest stays NUL
    r->profile_type = req->profile_type;
    r->request_kind = req->request_kind;
    r->event_type = req->event_type;
    r->kind_word = req->kind_word;
    r->fs_kind = req->fs_kind;
    r->dos_name_state = req->dos_name_state;
    r->fs_flag = req->fs_flag;
    r->request_word = req->request_word;
    r->get_dos_name = req->get_dos_name;
    r->file_id = req->file_id;
    // The low 32 bits of the file id tag every log line of this scan.
    r->scan_id = (uint32_t)req->file_id;
    r->target = req->target ? strdup(req->target) : nullptr;
    r->open_path = req->open_path ? strdup(req->open_path) : nullptr;
    r->target_size = req->target_size;
    // The MIME_TYPE option is always added, so the content check records the file type and
    // sctrl_post_exact_arch records archive members.
    r->scan_flags = req->option | QAXD_SCAN_OPT_MIME_TYPE;
    r->process_pid = (int32_t)req->pid;
    r->proc_ctime = req->proc_ctime;
    r->proc_execid = req->proc_execid;
    r->process_image_path = req->proc_img_path ? strdup(req->proc_img_path) : nullptr;
    r->create_time_ns = req->ctime_ns;
    r->modify_time_ns = req->mtime_ns;
    r->access_time_ns = req->atime_ns;
    // Ownership of the extra block moves to the result; clearing the request's pointer keeps the
    // request from using or releasing it again.
    r->extra_block = req->extra_block;
    req->extra_block = nullptr;
    // cloud_scan later chooses which pattern version set_versions queries.
    r->cloud_scan = (uint8_t)(m->tuvo_enable ? 1 : 0);
    r->scanned = 0;
    // -1 stays as the config id when sctrl_do_scan returns before it reads a configuration.
    r->config_id = -1;

    _scanctrl_am_config_info *own = nullptr;
    // A configuration carried in the request is added to the manager under sctrl_mutex and
    // referenced. sctrl_do_scan then uses it instead of looking one up by uuid.
    if (req->am_config) {
        pthread_mutex_lock(&sctrl_mutex);
        own = scanctrl_am_config_add(m->m_pconfig_manager, req->am_config);
        if (own)
            am_config_info_ref_inc(own);
        pthread_mutex_unlock(&sctrl_mutex);
        if (own) {
            r->config_info = own;
            r->config_info_release = release_info;
        }
    }
    if (sctrl_audit_performance) {
        am_time_info *t = am_time_info_new();
        r->time_info = t;
        if (t && t->timer)
            g_timer_start(t->timer);
    }
    uint64_t t0 = now_ns();
    int rc = sctrl_do_scan(m, req->ioplugin, obj, req, r);
    uint64_t t1 = now_ns();
    // The reference is dropped and the pointer cleared, so the record sent or answered below
    // carries no configuration reference.
    if (own) {
        am_config_info_ref_dec(own);
        r->config_info = nullptr;
        r->config_info_release = nullptr;
    }
    // A cloud query error is reported back to the cloud module, but only when both its operations
    // and context exist.
    if (r->error_code == ZE_ERR_CLOUD_QUERY) {
        QAXD_LOG_ERR("Tuvo Query error, report to qaxd Tuvo module.");
        if (m->tuvo_ope && m->tuvo_ctx)
            m->tuvo_ope->freeback_query_fail(m->tuvo_ctx, 1);
    }
    // Performance timing is printed and freed before the record leaves this function.
    if (r->time_info) {
        auto *t = static_cast<am_time_info *>(r->time_info);
        if (t->timer) {
            g_timer_stop(t->timer);
            t->total = g_timer_elapsed(t->timer, nullptr);
        }
        am_time_info_show((uint32_t)req->file_id, t, r->target);
        am_time_info_delete(t);
        r->time_info = nullptr;
    }
    // Only scanned realtime files feed the top-N record. An event other than open or close is
    // logged as an error but recorded as an open.
    if (r->profile_type == QAXD_SCAN_PROFILE_REALTIME && r->scanned) {
        bool open_event = true;
        if (r->event_type == QAXD_FILE_EVENT_CLOSE)
            open_event = false;
        else if (r->event_type != QAXD_FILE_EVENT_OPEN)
            QAXD_LOG_ERR("Unsupported event type=%08x", r->event_type);
        sctrl_topn_record(r->target, r->target_size, open_event, (t1 - t0) / 1000);
    }
    switch (event->type) {
    case QAXD_EVENT_DISPATCHER_VA_OPEN_PRE:
    case QAXD_EVENT_DISPATCHER_VA_CLOSE_POST:
    case QAXD_EVENT_DISPATCHER_FILE_SCAN:
    case QAXD_EVENT_SCANENGINE_SCAN_SYNC:
    case QAXD_EVENT_SCANENGINE_SCAN_PATH: {
        EventDispatchResult *dr = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
        // Without dispatch data the verdict cannot be returned, but the record still goes to the
        // bridge.
        if (!dr || !dr->data) {
            QAXD_LOG_ERR("Invalid EventDispatchResult, file=%s", r->target ? r->target : "");
            sctrl_send_scan_result_event(r);
            break;
        }
        auto *data = static_cast<qaxd_dispatch_file_scan_data *>(dr->data);
        data->scan_rc = (uint32_t)r->virus_found;
        data->cpu_limit = r->cpu_limit; // NOLINT(bugprone-signed-char-misuse): a signed limit, kept signed
        data->scanned = r->scanned;
        uint32_t action = QAXD_DISPATCH_ACTION_ALLOW;
        scanctrl_determine_send_dispatch_result(r, &action);
        dr->action = action;
        QAXD_LOG_DEBUG("[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s", (int)action,
                       r->virus_found, r->cpu_limit, r->target ? r->target : "");
        // The record goes to the bridge only when report_flag was set by the verdict; otherwise it
        // is freed here.
        if (r->report_flag)
            sctrl_send_scan_result_event(r);
        else
            qaxd_event_free_scan_result(r);
        break;
    }
    case QAXD_EVENT_SCANENGINE_SCAN_PATH_RESULT: {
        uint32_t action = QAXD_DISPATCH_ACTION_ALLOW;
        // This also sets report_flag on the record before it is answered to the requester.
        scanctrl_determine_send_dispatch_result(r, &action);
        qaxd::answer(event, r, sizeof(*r), qaxd_event_free_scan_result);
        break;
    }
    // Async scans produce no answer, so the record is freed.
    case QAXD_EVENT_COMMON_SCAN_ASYNC: qaxd_event_free_scan_result(r); break;
    default: qaxd::answer(event, r, sizeof(*r), qaxd_event_free_scan_result); break;
    }
    return rc;
}
