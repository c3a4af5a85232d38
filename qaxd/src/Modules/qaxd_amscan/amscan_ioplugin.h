// The per-file scan service's engine I/O plug-in for local files, used by its deferred
// scans: every slot works on the descriptor the plug-in was created with.
#pragma once

#include <stdint.h>

#include "ze_ioplugin.h"

// FILETIMEDATA: the record of the attribute query for kind 1.
typedef struct FILETIMEDATA {
    uint32_t size; // the caller's room, at least 32
    uint32_t kind; // set to 6
    uint64_t CreateTime;
    uint64_t LastAccessTime; // seconds
    uint64_t LastWriteTime;  // seconds
} FILETIMEDATA;

#define AMSCAN_GETATTR_FILETIME 1u

// A new plug-in over `path` with all twelve slots, or NULL. With fd -1 the path is opened
// read-only without following a final link and must be a regular file; a given fd is
// taken over. `str`, `a`, `b` and `extra` are kept for the caller and read by no slot.
ZEIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *str, uint32_t a, uint32_t b, int fd, const char *extra);
// Closes the descriptor and frees the context and the record. NULL is ignored.
void FreeAmscanIOPlugin(ZEIOPlugIn *plugin);
