// The full-scan scheduler's engine I/O plug-in over an open descriptor (the local task
// kind): each request gets a copy whose context word is the descriptor itself.
#pragma once

#include "ze_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ZEIOPlugIn full_scan_local_ioplugin;

// A copy of the template for one descriptor; NULL when memory runs out.
ZEIOPlugIn *full_scan_local_ioplugin_new(int fd);

#ifdef __cplusplus
}
#endif
