// The scan-control manager's engine objects: one per generation of loaded patterns, the
// active one serving new events while older ones finish the scans that hold them.
#include <cstdlib>
#include <cstring>

#include "qaxd_log.h"
#include "scanctrl.h"

// The wall clock that sctrl_am_get_config_info_by_uuid uses by default to pick a real-time
// profile's hour of the week.
static time_t real_clock(void) { return time(nullptr); }
static sctrl_clock_fn s_clock = real_clock;

// A null function restores the wall clock, so s_clock is never null when it is called.
void sctrl_set_clock(sctrl_clock_fn now) { s_clock = now ? now : real_clock; }

// Sunday midnight maps to 0 and each day adds 24 hours. For example, tm_wday 2 and tm_hour 5 give
// 53. With tm ranges 0..6 and 0..23, the result lies in 0..167, which indexes vm->rts.
int sctrl_hour_of_week(const struct tm *tm) { return tm->tm_wday * 24 + tm->tm_hour; }

// calloc leaves shutdown, in_use and manager at zero or null, which sctrl_manager_clean and
// sctrl_active_obj depend on. If the engine manager cannot be made, the object is freed and the
// function returns null, so a caller never sees a half-built object.
_sctrl_obj *sctrl_do_init(uint32_t cloud, ZE_TUVO_HANDLE *handle)
{
    auto *obj = static_cast<_sctrl_obj *>(calloc(1, sizeof(_sctrl_obj)));
    if (!obj) {
        QAXD_LOG_ERR("[SCAN] sctrl_do_init(): malloc() failed.");
        return nullptr;
    }
    obj->tuvo_enable = cloud;
    obj->engine_manager = am_engine_manager_new(cloud, handle);
    if (!obj->engine_manager) {
        QAXD_LOG_ERR("[SCAN] sctrl_do_init(): am_engine_manager_new() failed.");
        free(obj);
        return nullptr;
    }
    obj->state = SCTRL_STATE_INIT;
    return obj;
}

// Links the object back to its manager before starting the engine manager with the manager's
// config manager. A null object returns 3. Otherwise the result is 0 whatever the start call does.
int sctrl_do_start(_sctrl_manager *manager, _sctrl_obj *obj)
{
    if (!obj) {
        QAXD_LOG_ERR("[SCAN] sctrl_do_start(): sctrlObj is NULL.");
        return 3;
    }
    obj->manager = manager;
    am_vm_engine_manager_start(manager ? manager->m_pconfig_manager : nullptr, obj->engine_manager);
    return 0;
}

// Only checks the argument. The caller still has to call sctrl_do_end to free the object.
int sctrl_do_stop(_sctrl_obj *obj)
{
    if (!obj) {
        QAXD_LOG_ERR("[SCAN] sctrl_do_stop(): sctrlObj is NULL.");
        return 3;
    }
    return 0;
}

// Frees the engine manager first and then the object itself. A null object does nothing.
void sctrl_do_end(_sctrl_obj *obj)
{
    if (!obj)
        return;
    am_engine_manager_delete(obj->engine_manager);
    free(obj);
}

// Returns null when there is no manager or when active is outside both the fixed table and
// max_objs. The second case covers the time before the first generation exists.
_sctrl_obj *sctrl_active_obj(_sctrl_manager *manager)
{
    if (!manager || manager->active >= SCTRL_MAX_OBJS || manager->active >= manager->max_objs)
        return nullptr;
    return manager->objs[manager->active];
}

// Builds a new generation and makes it active, while the previous active object is only marked for
// shutdown. A full table returns 11 and a failed creation returns 9; in both cases active and
// working_objs stay as they were. Both shown callers hold sctrl_mutex.
int scanctrl_restart_sctrl(_sctrl_manager *manager)
{
    QAXD_LOG_NOTICE("[SCAN] -->scanctrl_restart_sctrl()");
    int slot = -1;
    for (int i = 0; i < manager->max_objs; ++i) {
        if (!manager->objs[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        QAXD_LOG_ERR("[SCAN] SCTRL Object table is full. (Couldn't restart now)");
        QAXD_LOG_ERR("[SCAN] ERROR scanctrl_restart_sctrl()");
        QAXD_LOG_NOTICE("[SCAN] <--scanctrl_restart_sctrl()");
        return 11;
    }
    // The handle stays null when TUVO is not available, and the engine manager is then built
    // without it.
    ZE_TUVO_HANDLE *handle = nullptr;
    if (manager->tuvo_ope && manager->tuvo_ctx)
        handle = manager->tuvo_ope->get_handle(manager->tuvo_ctx);
    _sctrl_obj *obj = sctrl_do_init(manager->tuvo_enable, handle);
    if (!obj) {
        QAXD_LOG_ERR("[SCAN] Create new SCTRL object failed. (unable to restart)");
        QAXD_LOG_ERR("[SCAN] ERROR scanctrl_restart_sctrl()");
        QAXD_LOG_NOTICE("[SCAN] <--scanctrl_restart_sctrl()");
        return 9;
    }
    manager->objs[slot] = obj;
    sctrl_do_start(manager, obj);
    // Must run before active is moved. Otherwise the lookup would return the new object and mark
    // it for shutdown.
    _sctrl_obj *old = sctrl_active_obj(manager);
    if (old)
        old->shutdown = 1;
    manager->active = (uint16_t)slot;
    obj->in_use = 0;
    // Counts objects in the table, not active ones. A value above 1 means older generations are
    // waiting to be cleaned.
    manager->working_objs++;
    QAXD_LOG_NOTICE("[SCAN] <--scanctrl_restart_sctrl()");
    return 0;
}

// Returns how many objects were built with TUVO enabled, not a flag. Zero means no generation
// needs the server check.
int sctrl_manager_get_tuvo_enable(_sctrl_manager *manager)
{
    int count = 0;
    for (int i = 0; i < manager->max_objs; ++i) {
        _sctrl_obj *obj = manager->objs[i];
        if (!obj)
            continue;
        QAXD_LOG_DEBUG("[SCAN] sctrl_manager_get_tuvo_enable() [%d] %u", i, obj->tuvo_enable);
        if (obj->tuvo_enable)
            ++count;
    }
    QAXD_LOG_DEBUG("[SCAN] sctrl_manager_get_tuvo_enable() %d", count);
    return count;
}

// Frees every object that is both marked for shutdown and idle. The active object keeps shutdown 0
// except while the module stops, so it survives. Afterwards, TUVO server checking is stopped once
// no remaining object was built with TUVO.
void sctrl_manager_clean(_sctrl_manager *manager)
{
    for (int i = 0; i < manager->max_objs; ++i) {
        _sctrl_obj *obj = manager->objs[i];
        if (!obj)
            continue;
        // in_use counts the events running in object_bound on this object. Ending the object while
        // it is above 0 would free engines under a running scan.
        if (obj->in_use == 0 && obj->shutdown == 1) {
            QAXD_LOG_NOTICE("[SCAN] sctrl_manager_clean() - Cleaning objects: %d", i);
            sctrl_do_stop(obj);
            sctrl_do_end(obj);
            manager->objs[i] = nullptr;
            manager->working_objs--;
        } else {
            QAXD_LOG_NOTICE("[SCAN] sctrl_manager_clean() - don't clean objects: %d shutdown=%d in_use=%u", i,
                            obj->shutdown, obj->in_use);
        }
    }
    if (sctrl_manager_get_tuvo_enable(manager) == 0) {
        QAXD_LOG_INFO("[SCAN] Do not need to check server, stop it!");
        if (manager->tuvo_ope && manager->tuvo_ctx)
            manager->tuvo_ope->stop(manager->tuvo_ctx);
    }
}

// Sends the purge-cache event once per generation: only when the active object is the sole one
// left and is still in INIT. After a restart, working_objs is 2 until the old generation is
// cleaned, so the purge waits until it has gone.
void sctrl_manager_check_state(_sctrl_manager *manager)
{
    _sctrl_obj *obj = sctrl_active_obj(manager);
    if (manager->working_objs == 1 && obj && obj->state == SCTRL_STATE_INIT) {
        QAXD_LOG_NOTICE("[SCAN] SCTRL_STATE_INIT send Purge cache event!");
        scanctrl_send_purge_cache_event();
        obj->state = SCTRL_STATE_READY;
    }
}

// Looks up the VM's config info for profile 1 (real-time, by the hour of the week), 2 (ms) or 3
// (ss). A non-null result carries an extra reference that the caller must drop with
// am_config_info_ref_dec. The function takes sctrl_mutex itself.
_scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(_sctrl_obj *obj, const char *uuid, int profile)
{
    if (!obj || !obj->manager) {
        QAXD_LOG_ERR("[SCAN] sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return nullptr;
    }
    int hour = 0;
    if (profile == 1) {
        time_t now = s_clock();
        struct tm tm;
        localtime_r(&now, &tm);
        hour = sctrl_hour_of_week(&tm);
        // Weekday and hour are logged 1-based, while the index built from them is 0-based.
        QAXD_LOG_DEBUG("[SCAN] %sweekday:%d, hour:%d", "sctrl_am_get_config_info_by_uuid()", tm.tm_wday + 1,
                       tm.tm_hour + 1);
    } else if (profile != 2 && profile != 3) {
        QAXD_LOG_ERR("[SCAN] sctrl_am_get_config_info_by_uuid(): unknown profile type: %d", profile);
        return nullptr;
    }
    pthread_mutex_lock(&sctrl_mutex);
    _scanctrl_am_vm_manager *list = obj->manager->m_pvm_manager;
    _scanctrl_vm *vm = nullptr;
    for (GList *l = list ? list->m_vmlist : nullptr; l; l = l->next) {
        auto *candidate = static_cast<_scanctrl_vm *>(l->data);
        // Exact byte comparison over QAXD_VMID_SIZE. This differs from the case-insensitive match
        // that the module uses when storing and deleting VMs.
        if (memcmp(candidate->uuid, uuid, QAXD_VMID_SIZE) == 0) {
            vm = candidate;
            break;
        }
    }
    if (!vm) {
        pthread_mutex_unlock(&sctrl_mutex);
        // The caller's identifier need not be terminated, so a terminated copy is logged.
        char shown[QAXD_VMID_SIZE + 1];
        memcpy(shown, uuid, QAXD_VMID_SIZE);
        shown[QAXD_VMID_SIZE] = '\0';
        QAXD_LOG_ERR("[SCAN] %s(%s) can not found vm.", "ERROR sctrl_am_get_vm_by_uuid", shown);
        return nullptr;
    }
    // For example, profile 1 on a Tuesday between 05:00 and 05:59 gives rts[53]. An index the VM
    // config left empty yields null here.
    _scanctrl_am_config_info *info = profile == 2 ? vm->ms : profile == 3 ? vm->ss : vm->rts[hour];
    if (!info) {
        QAXD_LOG_DEBUG("[SCAN] Use config_id=NULL");
        pthread_mutex_unlock(&sctrl_mutex);
        return nullptr;
    }
    // The reference is taken before the lock is released. This keeps sctrl_collect_config_infos,
    // which runs under the same lock, from deleting the info while the caller uses it.
    uint32_t ref = am_config_info_ref_inc(info);
    QAXD_LOG_DEBUG("[SCAN] Use config_id=%u ref=%u", info->config->config_id, ref);
    pthread_mutex_unlock(&sctrl_mutex);
    return info;
}

// Deletes every config info referenced by nothing but its own engine, removing that engine from
// its manager first. The walk saves next before a link can be deleted, because g_list_delete_link
// frees the current link.
void sctrl_collect_config_infos(_sctrl_manager *manager)
{
    _scanctrl_am_config_manager *configs = manager->m_pconfig_manager;
    _sctrl_obj *active = sctrl_active_obj(manager);
    scanctrl_am_engine_manager_t *engines = active ? active->engine_manager : nullptr;
    GList *l = configs->m_configlist;
    while (l) {
        GList *next = l->next;
        auto *info = static_cast<_scanctrl_am_config_info *>(l->data);
        uint32_t ref = info->ref.load();
        // Unused when nothing but its own engine holds it; an info whose engine could not
        // be made holds no engine reference, so one VM slot's reference keeps it.
        uint32_t unused = info->engine ? 1 : 0;
        // For example, an info with an engine and ref 1 is deleted, while one also held by a VM
        // slot (ref 2) is kept. An info without an engine is deleted at ref 0 and logged as an
        // error.
        if (ref <= unused) {
            if (ref < 1)
                QAXD_LOG_ERR("[SCAN] scanctrl_am_config_info_t(%p) ref = %u.", (void *)info, ref);
            QAXD_LOG_NOTICE("[SCAN] delete am_config_info [%p]", (void *)info);
            QAXD_LOG_NOTICE("[SCAN] do remove engine(%d) [%p]", engines ? am_engine_manager_count(engines) : 0,
                            (void *)info->engine);
            // The engine that holds the last reference belongs to the active generation:
            // older generations' engines hold references of their own, so their infos
            // never come here.
            if (info->engine) {
                // The engine is detached from the manager that holds it before it is deleted, so
                // that manager keeps no pointer to freed memory.
                am_engine_manager_remove(info->engine->manager, info->engine);
                am_engine_delete(info->engine);
                info->engine = nullptr;
            }
            QAXD_LOG_NOTICE("[SCAN] done remove engine(%d) [%p]", engines ? am_engine_manager_count(engines) : 0,
                            (void *)info->engine);
            am_config_info_delete(info);
            configs->m_configlist = g_list_delete_link(configs->m_configlist, l);
        }
        l = next;
    }
}
