// Diagnostics shared by every part of the compiler.
#pragma once

struct pinfo;

// ---- diagnostics (every part) ----
// A counted error of the document, prefixed with the line and the open filter,
// application type or context; the 11th ends the compilation with status 1.
void errf(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A note with the line; never counted.
void notef(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
