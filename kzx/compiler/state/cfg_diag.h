// Diagnostics shared by every part of the compiler.
#pragma once

#include <cstddef>

struct pinfo;

// ---- diagnostics (every part) ----
// A counted error of the document, prefixed with the line and the open filter,
// application type or context; the 11th ends the compilation with status 1.
void errf(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A note with the line; never counted.
void notef(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// An internal fault of the compiler: "internal error...exiting" on standard error, then
// the compilation ends with status 1.
[[noreturn]] void xw_panic();
// The formatted text on standard output; nothing for a null format.
void xw_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text and a newline on standard error.
void XW_Fingerprint_Debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The buffer on standard output, flushed, when *enable is set.
void produce_output(void *ctx, const char *buf, size_t len, const int *enable);
