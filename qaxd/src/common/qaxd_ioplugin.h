// Release of an engine I/O plug-in that a request or an event owns.
#pragma once

#include "ze_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frees the plug-in through its own free entry when it has one, else with free().
// A null plug-in is ignored.
void qaxd_ioplugin_release(ZEIOPlugIn *plugin);

#ifdef __cplusplus
}
#endif
