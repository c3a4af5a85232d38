// Inline access to one code unit (a byte, or a 16-bit unit in UTF-16) for the
// toolkit's hot loops. Callers guarantee a whole unit is available.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

static inline int bt_enc_norm(int enc) { return enc == BT_ENC_UTF16LE || enc == BT_ENC_UTF16BE ? enc : BT_ENC_8BIT; }

// Bytes of one unit: 1, or 2 for UTF-16.
static inline size_t bt_unit_size(int enc) { return enc == BT_ENC_UTF16LE || enc == BT_ENC_UTF16BE ? 2 : 1; }

// A length rounded down to whole units.
static inline size_t bt_round_len(size_t n, int enc) { return bt_unit_size(enc) == 2 ? n & ~(size_t)1 : n; }

// The raw unit at p: the byte, or the 16-bit value.
static inline uint32_t bt_unit_at(const uint8_t *p, int enc)
{
    if (enc == BT_ENC_UTF16LE)
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    if (enc == BT_ENC_UTF16BE)
        return ((uint32_t)p[0] << 8) | (uint32_t)p[1];
    return p[0];
}

// The low byte of the unit at p when the unit is a single byte value (high byte
// 0 in UTF-16), else -1. Used to test ASCII characters in any encoding.
static inline int bt_byte_at(const uint8_t *p, int enc)
{
    if (enc == BT_ENC_UTF16LE)
        return p[1] == 0 ? p[0] : -1;
    if (enc == BT_ENC_UTF16BE)
        return p[0] == 0 ? p[1] : -1;
    return p[0];
}

// Writes one unit (low 8 or 16 bits of u); the caller checked the room.
static inline void bt_unit_put(uint8_t *p, uint32_t u, int enc)
{
    if (enc == BT_ENC_UTF16LE) {
        p[0] = (uint8_t)u;
        p[1] = (uint8_t)(u >> 8);
    } else if (enc == BT_ENC_UTF16BE) {
        p[0] = (uint8_t)(u >> 8);
        p[1] = (uint8_t)u;
    } else {
        p[0] = (uint8_t)u;
    }
}

static inline int bt_is_hex_digit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static inline uint32_t bt_hex_value(int c)
{
    return c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
}

static inline int bt_is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
