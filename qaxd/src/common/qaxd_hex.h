// Hexadecimal text of digests and back. Policy files, list files and scan results carry
// SHA-1, SHA-256 and MD5 digests as text; these helpers convert both ways.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the n bytes of data as 2n hexadecimal digits ("%02x" per byte when lower is not
// 0, "%02X" otherwise) followed by a NUL; out holds at least 2n + 1 characters.
// n of 0 or less writes nothing.
void hash_binary_to_string(const unsigned char *data, char *out, int n, int lower);

// Reads n bytes from the first 2n hexadecimal digits of text (upper or lower case).
// Returns 0 on success. Returns -1, with all n bytes of out set to 0, when text is null,
// shorter than 2n characters or holds anything but a hexadecimal digit among them; out is
// never left half written. n of 0 or less reads nothing and returns 0.
int hash_string_to_binary(const char *text, unsigned char *out, int n);

// Value 0..15 of one hexadecimal digit, or -1.
int hash_hex_digit_value(char c);

// 1 when text holds exactly len hexadecimal digits (and nothing after them), else 0.
int hash_is_hex_string(const char *text, size_t len);

#ifdef __cplusplus
}
#endif
