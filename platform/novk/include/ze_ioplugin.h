// ZEIOPlugIn: the I/O plug-in record through which the scan engine (and the active-content
// scanner) sizes, seeks, reads, writes, resizes and replaces or deletes a file it never
// opens itself. The module that builds a plug-in owns its context; whoever holds the
// record last releases it through its free entry, or with free() when there is none.
//
// Twelve words. The size word is 72 in every plug-in: it counts the nine words the engine
// itself uses (size word up to the replace entry and the attribute query). The
// inventory builds only those nine words for its own reads; any plug-in that is handed to
// another component (scan requests, file events) must be the full twelve-word record,
// with unused entries zero, because releasing it reads the free entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZE_IOPLUGIN_SIZE_WORD 72
#define ZE_IOPLUGIN_ATTR_POSIX 0x1000u // getattr_ex: 104-byte POSIX attribute record
#define ZE_IOPLUGIN_ATTR_BASIC 0x1u    // getattr_ex: 72-byte basic attribute record
#define ZE_IOPLUGIN_ATTR_ONACCESS 0x8u // getattr_ex: on-access record

typedef struct ZEIOPlugIn ZEIOPlugIn;

// Every entry answers 0 for success and a negative code for failure.
typedef int (*ZEIOGetSizeFunc)(void *context, int *size);
typedef int (*ZEIOSeekFunc)(void *context, int offset, int *new_position, int whence);
typedef int (*ZEIOReadFunc)(void *context, void *buffer, unsigned int length, unsigned int *count);
typedef int (*ZEIOWriteFunc)(void *context, void *buffer, unsigned int length, unsigned int *count);
typedef int (*ZEIOSetSizeFunc)(void *context, int size);
// Replaces the file's content by the opened engine resource; a null resource deletes the file.
typedef int (*ZEIOReplaceFunc)(void *context, void *resource);
typedef int (*ZEIOGetAttrFunc)(void *context, unsigned int kind, void *record);
typedef int (*ZEIOGetAttrExFunc)(void *context, unsigned int mask, void *buffer, int *length);
typedef void (*ZEIOFreeFunc)(ZEIOPlugIn *plugin);
typedef int (*ZEIOIoctlFunc)(void *context, unsigned int request, void *arg);

struct ZEIOPlugIn {
    uint64_t size; // ZE_IOPLUGIN_SIZE_WORD
    void *context; // the builder's handle for the file
    ZEIOGetSizeFunc cf_GetSize;
    ZEIOSeekFunc cf_Seek;
    ZEIOReadFunc cf_Read;
    ZEIOWriteFunc cf_Write;
    ZEIOSetSizeFunc cf_SetSize;
    ZEIOReplaceFunc cf_Replace;
    ZEIOGetAttrFunc cf_GetAttr;
    // The three words below are not part of the nine-word form.
    ZEIOGetAttrExFunc cf_GetAttrEx;
    ZEIOFreeFunc cf_Free;
    ZEIOIoctlFunc cf_Ioctl;
};

#ifdef __cplusplus
}
static_assert(sizeof(ZEIOPlugIn) == 96, "ZEIOPlugIn is twelve words");
static_assert(offsetof(ZEIOPlugIn, cf_GetAttr) == 64, "nine-word form ends after the attribute query");
static_assert(offsetof(ZEIOPlugIn, cf_GetAttrEx) == ZE_IOPLUGIN_SIZE_WORD,
              "extension words follow the size word's range");
static_assert(offsetof(ZEIOPlugIn, cf_Free) == 80, "free entry");
static_assert(offsetof(ZEIOPlugIn, cf_Ioctl) == 88, "ioctl entry");
#endif
