// KzAm_VmId: the VM identifier carried by commands, payloads and file names: 48 bytes of
// NUL-terminated text. The agent's own host is "0000-0000-0000".
#pragma once

#include <stddef.h>
#include <string.h>

#ifndef KZAM_VMID_DEFINED
#define KZAM_VMID_DEFINED
typedef char KzAm_VmId[48];
#endif

#define QAXD_VMID_SIZE 48
#define QAXD_HOST_VMID "0000-0000-0000"

// Copies at most 47 characters of src into the 48-byte dst, pads with NUL and always
// terminates it. A null src gives the empty identifier.
static inline void qaxd_vmid_copy(char *dst, const char *src)
{
    memset(dst, 0, QAXD_VMID_SIZE);
    if (src)
        strncpy(dst, src, QAXD_VMID_SIZE - 1);
}
