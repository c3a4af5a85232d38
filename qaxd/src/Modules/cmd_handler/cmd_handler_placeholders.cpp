// Event handlers and commands served elsewhere in the bridge once they are built: until
// then each logs nothing more than the routing line and answers 0.
#include "cmd_handler.h"

int handle_agent_event(qaxd_event_t *) { return 0; }
int handle_am_event(qaxd_event_t *) { return 0; }
int handle_qtn_full_event(qaxd_event_t *) { return 0; }
int handle_hc_cat_common_event(qaxd_event_t *) { return 0; }
int handle_tuvo_connection_event(qaxd_event_t *) { return 0; }
int handle_kzam_get_notification_event(qaxd_event_t *) { return 0; }
int handle_ac_event(qaxd_event_t *) { return 0; }
int handle_ac_inv_report(qaxd_event_t *) { return 0; }
int handle_rtim_report(qaxd_event_t *) { return 0; }
int handle_bm_report(qaxd_event_t *) { return 0; }
int handle_im_event(qaxd_event_t *, int) { return 0; }

int am_get_metrics(KzaPluginAm::CMetricsEvent &) { return 0; }
