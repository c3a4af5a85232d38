// VM list: one record per protected VM with the configuration info of each scan kind and
// of each hour of the week. Every filled slot holds one reference on its info.
#include <strings.h>

#include <cstring>

#include "qaxd_log.h"
#include "scanctrl.h"

// These tags are compared by address, as in the config manager; internal linkage keeps them
// private to this file.
const char kVmManagerTag[] = "scanctrl_am_vm_manager_t";
const char kVmTag[] = "scanctrl_am_vm_t";

// Calls fn on each configuration slot of a VM: the fields ms and ss and every entry of rts. Null
// slots are passed too, so each fn must skip them itself.
template <typename Fn>
static void for_each_slot(_scanctrl_vm *vm, Fn fn)
{
    fn(vm->ms);
    fn(vm->ss);
    for (_scanctrl_am_config_info *info : vm->rts)
        fn(info);
}

// Drops one reference for each non-null slot. It leaves the pointers in place and frees no info,
// even at zero.
static void clear_vm_config(_scanctrl_vm *vm)
{
    QAXD_LOG_DEBUG("[SCAN] -->%s(%p)", "clear_vm_config", (void *)vm);
    for_each_slot(vm, [](_scanctrl_am_config_info *info) {
        if (info)
            am_config_info_ref_dec(info);
    });
    QAXD_LOG_DEBUG("[SCAN] <--%s(%p)", "clear_vm_config", (void *)vm);
}

// Takes one reference for each non-null slot. It is paired with clear_vm_config when one record's
// slots replace another's.
static void update_vm_config(_scanctrl_vm *vm)
{
    QAXD_LOG_DEBUG("[SCAN] -->%s(%p)", "update_vm_config", (void *)vm);
    for_each_slot(vm, [](_scanctrl_am_config_info *info) {
        if (info)
            am_config_info_ref_inc(info);
    });
    QAXD_LOG_DEBUG("[SCAN] <--%s(%p)", "update_vm_config", (void *)vm);
}

// calloc zeroes the VM list pointer and every other field. m_hash compares string keys and frees
// neither keys nor values when destroyed.
_scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void)
{
    QAXD_LOG_DEBUG("[SCAN] -->qaxd_am_vm_manager_new()");
    auto *list = static_cast<_scanctrl_am_vm_manager *>(calloc(1, sizeof(_scanctrl_am_vm_manager)));
    if (!list) {
        QAXD_LOG_ERR("[SCAN] pvm_manager calloc() failed.");
        return nullptr;
    }
    list->type = kVmManagerTag;
    list->m_hash = g_hash_table_new(g_str_hash, g_str_equal);
    QAXD_LOG_DEBUG("[SCAN] <--qaxd_am_vm_manager_new()");
    return list;
}

const char *scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager *list)
{
    return list && list->type == kVmManagerTag ? list->type : nullptr;
}

const char *scanctrl_am_vm_check(const _scanctrl_vm *vm) { return vm && vm->type == kVmTag ? vm->type : nullptr; }

// Deleting each VM releases its slot references before the hash and list nodes are freed. The
// infos themselves are freed by the config manager's delete.
void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager *list)
{
    QAXD_LOG_DEBUG("[SCAN] -->qaxd_am_vm_manager_delete()");
    if (!scanctrl_am_vm_manager_check(list)) {
        QAXD_LOG_ERR("[SCAN] scanctrl_am_vm_manager_check() failed.");
        return;
    }
    QAXD_LOG_DEBUG("[SCAN] scanctrl_am_vm_manager count=%u", g_list_length(list->m_vmlist));
    int cleaned = 0;
    for (GList *l = list->m_vmlist; l; l = l->next) {
        scanctrl_am_vm_delete(static_cast<_scanctrl_vm *>(l->data));
        ++cleaned;
    }
    g_hash_table_destroy(list->m_hash);
    QAXD_LOG_DEBUG("[SCAN] scanctrl_am_vm_manager clean count=%d", cleaned);
    g_list_free(list->m_vmlist);
    list->type = nullptr;
    free(list);
    QAXD_LOG_DEBUG("[SCAN] <--qaxd_am_vm_manager_delete()");
}

// Returns a zeroed record with every slot null and an empty uuid, so deleting it before it is
// filled releases nothing.
_scanctrl_vm *scanctrl_am_vm_new(void)
{
    QAXD_LOG_DEBUG("[SCAN] -->scanctrl_am_vm_new");
    auto *vm = static_cast<_scanctrl_vm *>(calloc(1, sizeof(_scanctrl_vm)));
    if (!vm) {
        QAXD_LOG_ERR("[SCAN] qaxd_am_vm_new()");
        return nullptr;
    }
    vm->type = kVmTag;
    QAXD_LOG_DEBUG("[SCAN] <--scanctrl_am_vm_new %p", (void *)vm);
    return vm;
}

// Releases the record's slot references, then clears the tag and frees the record. A pointer that
// fails the tag check is only logged.
void scanctrl_am_vm_delete(_scanctrl_vm *vm)
{
    QAXD_LOG_DEBUG("[SCAN] -->scanctrl_am_vm_delete");
    if (!scanctrl_am_vm_check(vm)) {
        QAXD_LOG_ERR("[SCAN] ERROR scanctrl_am_vm_delete()");
        QAXD_LOG_DEBUG("[SCAN] %s pvm_in=%p", "scanctrl_am_vm_delete", (void *)vm);
        return;
    }
    clear_vm_config(vm);
    vm->type = nullptr;
    free(vm);
    QAXD_LOG_DEBUG("[SCAN] <--scanctrl_am_vm_delete()");
}

// Compares at most QAXD_VMID_SIZE characters of the two uuids, ignoring case. A null on either
// side compares unequal.
int scanctrl_am_vm_equal(const _scanctrl_vm *a, const _scanctrl_vm *b)
{
    return a && b && strncasecmp(a->uuid, b->uuid, QAXD_VMID_SIZE) == 0;
}

// For a uuid already listed, the stored record is updated in place and returned, and vm is not
// stored, so the caller keeps it. For a new uuid, vm itself is stored and returned, and no
// references are taken for its slots here, though deleting the record later drops one per slot.
_scanctrl_vm *scanctrl_am_vm_add(_scanctrl_am_vm_manager *list, _scanctrl_vm *vm)
{
    if (!scanctrl_am_vm_manager_check(list)) {
        QAXD_LOG_ERR("[SCAN] ERROR qaxd_am_vm_add(): pvm_manager type error.");
        return nullptr;
    }
    if (!vm) {
        QAXD_LOG_ERR("[SCAN] scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return nullptr;
    }
    for (GList *l = list->m_vmlist; l; l = l->next) {
        auto *stored = static_cast<_scanctrl_vm *>(l->data);
        if (scanctrl_am_vm_equal(stored, vm)) {
            QAXD_LOG_DEBUG("[SCAN] %s [%s]", "pvm is found.", vm->uuid);
            // Order matters: the old slots' references are dropped before memcpy overwrites those
            // pointers. The new slots' references are taken so the stored record owns them once it
            // holds the same pointers.
            clear_vm_config(stored);
            update_vm_config(vm);
            memcpy(stored, vm, sizeof(*stored));
            return stored;
        }
    }
    QAXD_LOG_DEBUG("[SCAN] %s [%s]", "vm is not found, and new vm", vm->uuid);
    list->m_vmlist = g_list_prepend(list->m_vmlist, vm);
    QAXD_LOG_DEBUG("[SCAN] %s[%p] count=%u", "pvm_manager->m_vmlist", (void *)list->m_vmlist,
                   g_list_length(list->m_vmlist));
    return vm;
}

// Makes a byte-for-byte copy without taking a reference on any slot. It returns nullptr for null
// input or a failed allocation.
_scanctrl_vm *scanctrl_am_vm_copy(const _scanctrl_vm *vm)
{
    if (!vm)
        return nullptr;
    auto *copy = static_cast<_scanctrl_vm *>(malloc(sizeof(_scanctrl_vm)));
    if (copy)
        memcpy(copy, vm, sizeof(*copy));
    return copy;
}
