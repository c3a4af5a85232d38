// Hexadecimal text of digests and back.
#include "qaxd_hex.h"

#include <cstring>

extern "C" {

void hash_binary_to_string(const unsigned char *data, char *out, int n, int lower)
{
    if (n <= 0 || !data || !out)
        return;
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (size_t i = 0; i < (size_t)n; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    out[2 * (size_t)n] = '\0';
}

int hash_hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each pair must be two digits: no sign, blank, "0x" prefix or single digit slips through
// the way a "%02X" scan lets it, and a bad pair never leaves the previous content behind.
int hash_string_to_binary(const char *text, unsigned char *out, int n)
{
    if (n <= 0)
        return 0;
    if (!out)
        return -1;
    if (!text) {
        memset(out, 0, (size_t)n);
        return -1;
    }
    for (size_t i = 0; i < (size_t)n; i++) {
        int high = hash_hex_digit_value(text[2 * i]); // a NUL ends the text here
        int low = high < 0 ? -1 : hash_hex_digit_value(text[2 * i + 1]);
        if (low < 0) {
            memset(out, 0, (size_t)n);
            return -1;
        }
        out[i] = (unsigned char)((high << 4) | low);
    }
    return 0;
}

int hash_is_hex_string(const char *text, size_t len)
{
    if (!text)
        return 0;
    for (size_t i = 0; i < len; i++)
        if (hash_hex_digit_value(text[i]) < 0)
            return 0;
    return text[len] == '\0';
}

} // extern "C"
