// Global, VM and real-time configuration records: constructors, destructors, copies.
#include <cstdlib>
#include <cstring>

#include "qaxd_global_config.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_vm_config.h"

namespace {

// Frees the first count entries and then the array, and ignores a null list. Null entries are fine
// because free accepts null, which lets copy_list clean up a partly filled list.
void free_list(char **list, uint32_t count)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

// Copies count texts; an entry that is none stays none. false when memory runs out
// (nothing is left allocated then).
bool copy_list(char *const *src, uint32_t count, char ***dst, uint32_t *dst_count)
{
    *dst = nullptr;
    *dst_count = 0;
    // A missing source or a count of zero is not an error: the outputs stay null and 0, so an
    // empty list copies as empty.
    if (!src || count == 0)
        return true;
    // calloc leaves every slot null, so free_list on a partly filled list frees only what strdup
    // made. With count 3 and src[1] null, the result is {copy, null, copy} and dst_count is 3.
    char **list = static_cast<char **>(calloc(count, sizeof(char *)));
    if (!list)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        if (!src[i])
            continue;
        list[i] = strdup(src[i]);
        if (!list[i]) {
            free_list(list, count);
            return false;
        }
    }
    *dst = list;
    *dst_count = count;
    return true;
}

} // namespace

extern "C" {

qaxd_global_config *qaxd_event_new_global_config(int n)
{
    // calloc zeroes every text pointer, so qaxd_event_free_global_config can free all of them
    // unconditionally, even the ones the caller never set.
    qaxd_global_config *config = static_cast<qaxd_global_config *>(calloc(1, sizeof(qaxd_global_config)));
    if (!config)
        return nullptr;
    // With n of 0 or less, no server array is made and n_tuvo_server stays 0.
    if (n > 0) {
        config->tuvo_servers = static_cast<char **>(calloc((size_t)n, sizeof(char *)));
        if (!config->tuvo_servers) {
            free(config);
            return nullptr;
        }
        config->n_tuvo_server = n;
    }
    return config;
}

void qaxd_event_free_proxy_config(qaxd_proxy_config *proxy)
{
    if (!proxy)
        return;
    free(proxy->addr);
    free(proxy->user);
    free(proxy->pass);
    // The proxy record is a member of the global config and is not freed itself, so its pointers
    // are reset to keep a second call from freeing them again.
    proxy->addr = proxy->user = proxy->pass = nullptr;
}

void qaxd_event_free_global_config(void *data)
{
    qaxd_global_config *c = static_cast<qaxd_global_config *>(data);
    if (!c)
        return;
    // Frees n_tuvo_server entries. The slots made by qaxd_event_new_global_config start null, so
    // servers that were never set cause no harm.
    if (c->tuvo_servers) {
        for (int32_t i = 0; i < c->n_tuvo_server; i++)
            free(c->tuvo_servers[i]);
        free(c->tuvo_servers);
    }
    char *texts[] = {
        c->tuvo_global_server,
        c->proxy_addr,
        c->proxy_auth_user,
        c->proxy_auth_pass,
        c->manager_guid,
        c->agent_guid,
        c->host_guid,
        c->host_name,
        c->tenant_guid,
        c->tenant_name,
        c->company_id,
        c->pluvex_server,
        c->database_key,
        c->agent_version,
        c->agent_harden_password,
        c->qlk_host_guid,
        c->qlk_tenant_guid,
        c->qlk_inv_url,
        c->qlk_hardcode_device_key,
        c->qlk_device_key,
        c->qlk_backend_url,
        c->qlk_device_id,
        c->qlk_server_key,
        c->rt_skip_fs_types,
        c->cpu_usage,
    };
    for (char *t : texts)
        free(t);
    // The two proxy records are embedded in the config, so only their texts are freed before the
    // config itself.
    qaxd_event_free_proxy_config(&c->pluvex_proxy);
    qaxd_event_free_proxy_config(&c->kzm_proxy);
    free(c);
}

qaxd_vm_config *qaxd_event_new_vm_config(const char *uuid, int n)
{
    qaxd_vm_config *config = static_cast<qaxd_vm_config *>(calloc(1, sizeof(qaxd_vm_config)));
    if (!config)
        return nullptr;
    if (n > 0) {
        config->am_configs = static_cast<qaxd_am_config **>(calloc((size_t)n, sizeof(qaxd_am_config *)));
        if (!config->am_configs) {
            free(config);
            return nullptr;
        }
        config->n_am_config = n;
    }
    // Both indexes start at QAXD_VM_CONFIG_NO_INDEX rather than the 0 that calloc left.
    config->ss_idx = QAXD_VM_CONFIG_NO_INDEX;
    config->ms_idx = QAXD_VM_CONFIG_NO_INDEX;
    // Every byte of rts_idx becomes 0xff whatever the element width, so each entry has all bits
    // set.
    memset(config->rts_idx, 0xff, sizeof(config->rts_idx));
    qaxd_vmid_copy(config->uuid, uuid);
    return config;
}

void qaxd_event_free_sensor_config(qaxd_sensor_config *sensor)
{
    if (!sensor)
        return;
    free(sensor->filtering_rules_override);
    sensor->filtering_rules_override = nullptr;
}

void qaxd_event_free_vm_config(void *data)
{
    qaxd_vm_config *c = static_cast<qaxd_vm_config *>(data);
    if (!c)
        return;
    if (c->am_configs) {
        // Each of the n_am_config slots goes to qaxd_event_free_am_config, including slots never
        // filled, which are still null from calloc.
        for (int32_t i = 0; i < c->n_am_config; i++)
            qaxd_event_free_am_config(c->am_configs[i]);
        free(c->am_configs);
    }
    qaxd_event_free_sensor_config(&c->sensor);
    free(c->kernel_exclude_folder);
    free(c->kernel_exclude_file);
    free(c->kernel_exclude_process);
    free(c->kernel_exclude_folder_all);
    free(c->kernel_exclude_file_all);
    free(c->kernel_exclude_process_all);
    free(c);
}

void qaxd_event_free_rtscan_filter(void *data)
{
    qaxd_rtscan_filter *f = static_cast<qaxd_rtscan_filter *>(data);
    if (!f)
        return;
    free_list(f->include_exts, f->nr_include_ext);
    free_list(f->include_dirs, f->nr_include_dir);
    free_list(f->exclude_exts, f->nr_exclude_ext);
    free_list(f->exclude_dirs, f->nr_exclude_dir);
    free_list(f->exclude_procs, f->nr_exclude_proc);
    free(f);
}

void qaxd_event_free_rtscan_filters(qaxd_rtscan_filter **filters, int n)
{
    if (!filters)
        return;
    for (int i = 0; i < n; i++)
        qaxd_event_free_rtscan_filter(filters[i]);
    free(filters);
}

void qaxd_event_free_rtscan_config(void *data)
{
    qaxd_rtscan_config *c = static_cast<qaxd_rtscan_config *>(data);
    if (!c)
        return;
    // nr_config serves as the number of entries in filters.
    qaxd_event_free_rtscan_filters(c->filters, c->nr_config);
    free(c);
}

qaxd_rtscan_filter *qaxd_event_copy_rtscan_filter(const qaxd_rtscan_filter *filter)
{
    if (!filter)
        return nullptr;
    qaxd_rtscan_filter *copy = static_cast<qaxd_rtscan_filter *>(calloc(1, sizeof(qaxd_rtscan_filter)));
    if (!copy)
        return nullptr;
    // The || chain stops at the first list that fails. Lists already copied are freed by
    // qaxd_event_free_rtscan_filter, and the ones not reached are still null with count 0 from
    // calloc.
    if (!copy_list(filter->include_exts, filter->nr_include_ext, &copy->include_exts, &copy->nr_include_ext) ||
        !copy_list(filter->include_dirs, filter->nr_include_dir, &copy->include_dirs, &copy->nr_include_dir) ||
        !copy_list(filter->exclude_exts, filter->nr_exclude_ext, &copy->exclude_exts, &copy->nr_exclude_ext) ||
        !copy_list(filter->exclude_dirs, filter->nr_exclude_dir, &copy->exclude_dirs, &copy->nr_exclude_dir) ||
        !copy_list(filter->exclude_procs, filter->nr_exclude_proc, &copy->exclude_procs, &copy->nr_exclude_proc)) {
        qaxd_event_free_rtscan_filter(copy);
        return nullptr;
    }
    // Besides the five lists, this is the one field taken over; any other field of the copy stays
    // zero.
    copy->cfg_not_scan_network_directory = filter->cfg_not_scan_network_directory;
    return copy;
}

qaxd_rtscan_filter **qaxd_event_copy_rtscan_filters(qaxd_rtscan_filter *const *filters, int n)
{
    // A missing source and an n of 0 or less both return nullptr, the same value a failure
    // returns.
    if (!filters || n <= 0)
        return nullptr;
    qaxd_rtscan_filter **copy = static_cast<qaxd_rtscan_filter **>(calloc((size_t)n, sizeof(qaxd_rtscan_filter *)));
    if (!copy)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // A null source slot stays null in the copy.
        if (!filters[i])
            continue;
        copy[i] = qaxd_event_copy_rtscan_filter(filters[i]);
        if (!copy[i]) {
            // Frees the copies made so far; the later slots are still null from calloc.
            qaxd_event_free_rtscan_filters(copy, n);
            return nullptr;
        }
    }
    return copy;
}

} // extern "C"
