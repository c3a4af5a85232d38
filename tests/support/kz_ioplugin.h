// Complete engine I/O plug-ins for tests: over a file (all twelve entries, as the file
// scan modules build them) or over bytes in memory. Release with plugin->cf_Free(plugin).
#pragma once

#include <string>

#include "ze_ioplugin.h"

struct KzIOStats {
    unsigned reads = 0;           // cf_Read calls
    unsigned long long bytes = 0; // bytes handed out by cf_Read
    unsigned replaces = 0;        // cf_Replace with a resource
    unsigned deletes = 0;         // cf_Replace without one
    int fail_replace = 0;         // non-zero: cf_Replace answers this
    int fail_read = 0;            // non-zero: cf_Read answers this
};

// A plug-in over the file at path (opened read-only; for writing only once the engine
// writes); nullptr when it cannot be opened. stats, when given, must outlive the plug-in.
ZEIOPlugIn *KzFileIOPlugin(const std::string &path, KzIOStats *stats = nullptr);
// A plug-in over a copy of content; *content receives what cf_Write, cf_SetSize and
// cf_Replace make of it (content must outlive the plug-in).
ZEIOPlugIn *KzMemoryIOPlugin(std::string *content, KzIOStats *stats = nullptr);
