// Where the command server (libkzam) and the command bridge module meet. libkzam serves the
// command socket and calls one bridge function per request code; the bridge starts and stops
// the server, reloads the stored policies and watches the command threads through the
// registry below. Both sides are bound by the dynamic linker inside the daemon process.
#pragma once

#include <map>
#include <pthread.h>
#include <stdint.h>
#include <string>

#include <wx/string.h>

#include "kzam_proto.h"

namespace KzaPluginAm {
class CAmGlobalConfig;
class CAmVmConfig;
class CAmStatus;
class CKzvaStatus;
class CMetricsEvent;
} // namespace KzaPluginAm

// Records of the application-control and integrity modules: opaque bytes whose u32 total
// length sits at the offset given here.
struct ac_status;
struct ac_running_process_status;
struct im_status;
#define KZAM_AC_STATUS_LEN_OFFSET 56
#define KZAM_AC_RUNNING_PROCESS_STATUS_LEN_OFFSET 8
#define KZAM_IM_STATUS_LEN_OFFSET 52

// One live connection thread, on that thread's stack for its whole life.
struct cmd_thread_info {
    uint32_t code; // code of the latest request read on the connection, 0 before the first
    uint64_t tid;  // the thread's own id (gettid)
    int64_t ctime; // start of the latest request, ns since the epoch (real-time clock)
    char name[16]; // "CMDFD_%.05d" with the connection's descriptor
};

// Thread id to record; read or changed only under procCmdThreadMutex.
extern std::map<unsigned long, cmd_thread_info *> activeCmdThreadMap;
extern pthread_mutex_t procCmdThreadMutex;
// Non-zero ends the accept loop; set and cleared by the bridge. Access it atomically.
extern int am_cmd_handler_stop;
// Recommendation-scan time-out in seconds (570 until a global policy sets another).
extern int timeoutEpsecScanRequest;

static inline int kzam_stop_flag_get() { return __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST); }
static inline void kzam_stop_flag_set(int v) { __atomic_store_n(&am_cmd_handler_stop, v, __ATOMIC_SEQ_CST); }
static inline int kzam_epsec_timeout_get() { return __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_SEQ_CST); }

// --- exported by libkzam ---------------------------------------------------------------
// Serves "am_cmd_socket" in the working directory until am_cmd_handler_stop is set.
void am_cmd_handler();
// Start routine of a connection thread; arg is a malloc'ed int holding the descriptor.
void *processRequest(void *arg);
// Re-applies the stored global policy, then every stored VM policy. Always 0.
int kzam_reload();
// Diagnostic dump of a request header through wx logging.
void printRQ(KzAmRqHdr *hdr);

// --- exported by the command bridge: one function per request code --------------------
int am_set_global_config(KzaPluginAm::CAmGlobalConfig &cfg, int *changed, int from_agent);                   // 1
int am_set_vm_config(KzAm_VmId &vm, KzaPluginAm::CAmVmConfig &cfg, int from_agent);                          // 2
int am_scan_enqueue_scheduled(KzAm_VmId &vm);                                                                // 3
int am_scan_enqueue_manual(KzAm_VmId &vm);                                                                   // 4
int am_scan_sync_manual(KzAm_VmId &vm, wxString &request, wxString &response);                               // 5
int am_scan_cancel(KzAm_VmId &vm);                                                                           // 6
int am_scan_get_status(KzAm_VmId &vm, KzaPluginAm::CAmStatus &status);                                       // 7
int am_update_engine();                                                                                      // 8
int am_update_pattern();                                                                                     // 9
int am_get_kzva_status(KzaPluginAm::CKzvaStatus &status);                                                    // 10
int am_delete_vm(KzAm_VmId &vm);                                                                             // 11
int am_stop_vm(KzAm_VmId &vm);                                                                               // 12
int am_vmotion_save(KzAm_VmId &vm);                                                                          // 13
int am_vmotion_restore(KzAm_VmId &vm);                                                                       // 14
int im_scan_enqueue_baseline(KzAm_VmId &vm);                                                                 // 15
int im_scan_enqueue_incremental(KzAm_VmId &vm);                                                              // 16
int am_quarantine_file_restore(KzAm_VmId &vm, char *id);                                                     // 17
int am_recommendation_scan(KzAm_VmId &vm, int &timeout, wxString &request, wxString &response);              // 18
int am_notify(KzAm_VmId &vm, const char *text, int length);                                                  // 19
int am_set_sapscan_ability(int enable);                                                                      // 20
int am_set_agent_activation(KzAm_VmId &vm, int activated);                                                   // 21
int am_get_metrics(KzaPluginAm::CMetricsEvent &doc);                                                         // 22
int am_rts_schedule_check();                                                                                 // 23
int ac_build_inventory(KzAm_VmId &vm, void *body, int length);                                               // 24
int ac_get_inventory(KzAm_VmId &vm, void *body, int length, void **text);                                    // 25
int ac_set_rulesets(KzAm_VmId &vm, void *body, int length);                                                  // 26
int ac_set_config(KzAm_VmId &vm, void *body, int length);                                                    // 27
int ac_get_status(KzAm_VmId &vm, void *body, int length, ac_status **out);                                   // 28
int ac_get_metrics(KzAm_VmId &vm, void **data, int *length);                                                 // 29
int ac_check_running_process_status(KzAm_VmId &vm, void *body, int length, ac_running_process_status **out); // 30
int am_get_sensor_indicator(wxString &answer, void *body, int length);                                       // 31
int am_get_sensor_activity(wxString &answer, void *body, int length);                                        // 32
int am_stop_process();                                                                                       // 33
int rtim_set_config(KzAm_VmId &vm, void *body, int length);                                                  // 34
int sensor_set_xdr_config(KzAm_VmId &vm, void *body, int length);                                            // 35
int am_get_rts_topn_scanned_files(char *path, int length);                                                   // 36
int am_get_rts_topn_busy_process(char *path, int length);                                                    // 37
int am_get_rts_topn_dir_path(char *path, int length);                                                        // 38
int am_ipc_hang_test();                                                                                      // 39
int sensor_handle_command(wxString &answer, void *body, int length);                                         // 40
int am_set_self_protection(int enable);                                                                      // 41
int im_build_baseline(KzAm_VmId &vm, void *body, int length);                                                // 42
int im_scan_for_changes(KzAm_VmId &vm, void *body, int length);                                              // 43
int im_set_ruleset(KzAm_VmId &vm, void *body, int length);                                                   // 44
int im_get_status(KzAm_VmId &vm, void *body, int length, im_status **out);                                   // 45
int im_migrate_baseline(KzAm_VmId &vm, void *body, int length);                                              // 46
int im_get_baseline(KzAm_VmId &vm, void *body, int length, void **text);                                     // 47
int sap_get_status(std::string &json);                                                                       // 48
