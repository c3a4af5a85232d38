// Internals of the command bridge shared by its source files: the module-wide values, the
// gate every command passes, the event handlers the routing table calls and the helpers
// that build and answer command events.
#pragma once

#include "kzam_bridge.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include <list>
#include <pthread.h>
#include <stdint.h>
#include <string>

#define CMD_HANDLER_MODULE_ID QAXD_EVENT_MGMT

// The command-thread watchdog's summary, also read by the metrics document.
struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

// --- exported module-wide values -------------------------------------------------------
extern int custom_ipc_conn_timeout; // module argument, 0 = not given
extern int qaxd_ipc_conn_timeout;   // seconds; read and written atomically
extern std::string cpuLabel;        // CPU usage label of the last global policy ("UL")

void get_qaxd_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info);
int kzam_get_notifications(const char *vm, std::list<std::string> *list);

static inline int cmd_handler_conn_timeout_get() { return __atomic_load_n(&qaxd_ipc_conn_timeout, __ATOMIC_SEQ_CST); }
static inline void cmd_handler_conn_timeout_set(int v)
{
    __atomic_store_n(&qaxd_ipc_conn_timeout, v, __ATOMIC_SEQ_CST);
}

// --- frame ------------------------------------------------------------------------------
// The three bridge locks; none is held while another is taken.
extern pthread_mutex_t cmd_handler_state_mutex;
extern pthread_mutex_t cmd_handler_config_mutex;
extern pthread_mutex_t cmd_handler_notification_mutex;

// False (with the "Ingore" warning) once the command server's stop flag is set.
bool should_execute_ipc_command(const char *name);
// Parses the module argument string (sets custom_ipc_conn_timeout).
void cmd_handler_parse_args(const char *args);

// --- event handlers the routing table calls (the event side) ---------------------------
int handle_agent_event(qaxd_event_t *event);
int handle_am_event(qaxd_event_t *event);
int handle_qtn_full_event(qaxd_event_t *event);
int handle_hc_cat_common_event(qaxd_event_t *event);
int handle_tuvo_connection_event(qaxd_event_t *event);
int handle_kzam_get_notification_event(qaxd_event_t *event);
int handle_ac_event(qaxd_event_t *event);
int handle_ac_inv_report(qaxd_event_t *event);
int handle_rtim_report(qaxd_event_t *event);
int handle_bm_report(qaxd_event_t *event);
int handle_im_event(qaxd_event_t *event, int agent_code);
// 0, or -1 when the event carries no result.
int handle_check_cmd_thread_status(qaxd_event_t *event);

// --- patterns ---------------------------------------------------------------------------
int build_pattern_softlinks();

// --- notification queues ----------------------------------------------------------------
// Drops a VM's queue (the VM is gone).
void cmd_handler_drop_notifications(const char *vm);
#define CMD_HANDLER_NOTIFY_MAX_TEXTS 100
#define CMD_HANDLER_NOTIFY_MAX_VMS 1024
