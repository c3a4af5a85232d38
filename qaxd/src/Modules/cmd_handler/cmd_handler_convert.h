// Policy conversion: the agent's policy objects into the daemon's records, with the
// bridge-wide effects the global policy has (suspicious-object list files, CPU label,
// command-thread time-out, scan-cache sizes).
#pragma once

#include "kzam_policy.h"
#include "qaxd_am_config.h"
#include "qaxd_global_config.h"
#include "qaxd_vm_config.h"
#include <cstddef>
#include <pthread.h>
#include <stdint.h>
#include <string>
#include <vector>

// Serialises whole global conversions (list files, cpuLabel, the time-out, cache sizes).
// Lock order: the command server's policy lock, this lock, the configuration mutex.
extern pthread_mutex_t cmd_handler_convert_mutex;

// Agent action code (1..5) to engine action code; anything else 255.
uint8_t map_agent_action(int action);

qaxd_global_config *convert_global_config(KzaPluginAm::CAmGlobalConfig &policy, int from_agent, int &lists_changed);
int parse_tuvo_servers(qaxd_global_config *record, const char *text);
bool get_active_features(const KzaCore::XMLObjectList &features, std::vector<std::string> &names);
const KzaCore::XMLObject *find_idobject(int id, const KzaCore::XMLObjectList &list);
int get_idobject_index(int id, const KzaCore::XMLObjectList &list);
int count_idobject(const KzaCore::XMLObjectList &list);

qaxd_vm_config *convert_vm_config(KzAm_VmId &vm, KzaPluginAm::CAmVmConfig &policy, int from_agent);
int compact_vm_config(qaxd_vm_config *record);

qaxd_am_config *convert_am_config(const KzaPluginAm::CAmVmConfig &vm_policy, const KzaPluginAm::CAmConfig &config);
wxString normalise_am_config(const KzaPluginAm::CAmConfig &config);

// --- suspicious-object list files --------------------------------------------------------
struct kavelin_entry_t {
    uint32_t filter_crc;
    uint32_t source_type;
    uint32_t detected_action;
    uint32_t reserved0;
    int64_t expire_time;
    uint8_t sha1[20];
    char rule_name[17];
    uint8_t reserved1[3];
};
static_assert(sizeof(kavelin_entry_t) == 64, "list entry");
static_assert(offsetof(kavelin_entry_t, source_type) == 4, "list entry source type");
static_assert(offsetof(kavelin_entry_t, detected_action) == 8, "list entry action");
static_assert(offsetof(kavelin_entry_t, expire_time) == 16, "list entry expiry");
static_assert(offsetof(kavelin_entry_t, sha1) == 24, "list entry digest");
static_assert(offsetof(kavelin_entry_t, rule_name) == 44, "list entry rule name");

void convert_kavelin_list_config(const KzaPluginAm::CAmSuspiciousObjects &objects, int &lists_changed);
int write_kavelin_list_data(const char *tmp_path, const char *list_path, const std::vector<kavelin_entry_t> &entries,
                            int &lists_changed);

// Writes data to path through a new file in the same folder (flushed, fsync'ed, renamed).
// 0, or -errno (logged; the new file removed).
int cmd_handler_replace_file(const std::string &path, const std::string &data);
// The temporary a file is written through ("name.tmp" for "name.ext").
std::string cmd_handler_temporary_of(const std::string &path);
// Removes the temporaries of the version and list files and the command socket that a cut
// left (at module init, before any policy is applied).
void cmd_handler_remove_stale_temporaries();
