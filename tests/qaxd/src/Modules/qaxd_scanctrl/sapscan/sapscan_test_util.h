// Helpers shared by the toolkit tests: text in the three scanner encodings,
// written independently of the code under test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

using bytes_t = std::vector<uint8_t>;

inline bytes_t B(const std::string &s) { return bytes_t(s.begin(), s.end()); }

inline const uint8_t *U(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

inline std::string S(const bytes_t &b) { return std::string(b.begin(), b.end()); }

// Code points of valid UTF-8 text.
inline std::vector<uint32_t> code_points(const std::string &utf8)
{
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t b = (uint8_t)utf8[i];
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; k++)
            v = (v << 6) | ((uint8_t)utf8[i + k] & 0x3F);
        cps.push_back(v);
        i += n;
    }
    return cps;
}

inline void put_unit16(bytes_t &out, uint32_t u, int enc)
{
    if (enc == 1) {
        out.push_back((uint8_t)u);
        out.push_back((uint8_t)(u >> 8));
    } else {
        out.push_back((uint8_t)(u >> 8));
        out.push_back((uint8_t)u);
    }
}

// UTF-8 text in encoding enc (0: unchanged; 1, 2: UTF-16 with surrogate pairs).
inline bytes_t E(const std::string &utf8, int enc)
{
    if (enc == 0)
        return B(utf8);
    bytes_t out;
    for (uint32_t v : code_points(utf8)) {
        if (v >= 0x10000) {
            v -= 0x10000;
            put_unit16(out, 0xD800 + (v >> 10), enc);
            put_unit16(out, 0xDC00 + (v & 0x3FF), enc);
        } else {
            put_unit16(out, v, enc);
        }
    }
    return out;
}

inline size_t unit(int enc) { return enc == 0 ? 1 : 2; }
