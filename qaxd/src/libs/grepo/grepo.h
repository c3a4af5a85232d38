// Wildcard matching of paths and names: "*" matches any run of characters (none
// included), "?" exactly one; letters compare case-insensitively. A pattern that ends
// in "/" after a "*" matches everything below that directory.
// Neither function allocates or keeps state: both may be called from any thread.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// NUL-terminated byte strings; only single-byte letters fold (bytes of multi-byte
// UTF-8 sequences compare as they are). Returns 1 on a match, 0 otherwise.
int match_wildcard_utf8(const char *pattern, const char *text);

// NUL-terminated strings of 16-bit units, each unit folded with towupper.
// Returns 1 on a match, 0 otherwise.
int match_wildcard_string(const uint16_t *pattern, const uint16_t *text);

#ifdef __cplusplus
}
#endif
