// Scan requests of scan control.
#include "scanctrl_module.h"

int sctrl_scan_event(_sctrl_manager *, _sctrl_obj *, qaxd_event_t *, void **, unsigned long *) { return 0; }
