// Attribute readers shared by every element handler.
#pragma once

// ---- attribute readers ----
int boolattr(const char *text);                         // 0 for "false" (any case) or "0", else 1
unsigned long intattr(const char *text);                // strtoul base 0; not a number: 0
const char *attr(const char **attrs, const char *name); // the value of the named attribute, or nullptr
