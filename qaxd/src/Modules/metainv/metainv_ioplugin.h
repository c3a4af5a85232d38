// The inventory's own engine I/O plug-in over a file it opens by path, and its four
// entries. Exported, so other components can read a file the way the inventory does.
#pragma once
#include "ze_ioplugin.h"

extern "C" {
// A plug-in over the regular file at path (opened read-only, not following a last link,
// never blocking), or NULL with an error line.
ZEIOPlugIn *CreateMetaInvIOPlugin(const char *path);
// Closes the file and frees the record; NULL is allowed.
void FreeMetaInvIOPlugin(ZEIOPlugIn *plugin);

int ioplugin_getsize(void *context, int *size);
int ioplugin_seek(void *context, int offset, int *new_position, int whence);
int ioplugin_read(void *context, void *buffer, unsigned int length, unsigned int *count);
int ioplugin_write(void *context, void *buffer, unsigned int length, unsigned int *count);
}
