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
    size_t n = src ? strnlen(src, QAXD_VMID_SIZE - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    memset(dst + n, 0, QAXD_VMID_SIZE - n);
}

// Identifiers become parts of paths ("../guests/<vm>/quarantined", "<qtn>.qtn"), so each is
// checked once at the boundary. Both take 1 to N of A-Z a-z 0-9 . _ -, not starting with '.'.
static inline int qaxd_id_chars_ok(const char *id, size_t max_len)
{
    if (!id || !id[0] || id[0] == '.')
        return 0;
    size_t n = 0;
    for (const char *p = id; *p; ++p, ++n) {
        char c = *p;
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
        if (!ok || n >= max_len)
            return 0;
    }
    return 1;
}

// A VM identifier: 1 to 47 characters (the host's "0000-0000-0000" passes).
static inline int qaxd_vmid_valid(const char *vmid) { return qaxd_id_chars_ok(vmid, QAXD_VMID_SIZE - 1); }

// A VM identifier held in a fixed 48-byte field: valid only when terminated inside it.
static inline int qaxd_vmid_valid_n(const char *vmid, size_t size)
{
    if (!vmid || size == 0 || !memchr(vmid, 0, size < QAXD_VMID_SIZE ? size : QAXD_VMID_SIZE))
        return 0;
    return qaxd_vmid_valid(vmid);
}

// A quarantine identifier: 1 to 63 characters, never "..".
#define QAXD_QTN_ID_MAX 63
static inline int qaxd_qtn_id_valid(const char *id)
{
    return qaxd_id_chars_ok(id, QAXD_QTN_ID_MAX) && !strstr(id, "..");
}
