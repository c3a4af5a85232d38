// Attribute readers shared by every element handler.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cfg_attr.h"

// Any other text, including an empty one, reads as true.
int boolattr(const char *text) { return strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0 ? 0 : 1; }

// Base 0 reads "0x10" as 16 and "010" as 8.
unsigned long intattr(const char *text) { return strtoul(text, nullptr, 0); }

const char *attr(const char **attrs, const char *name)
{
    // attrs holds name, value pairs ended by a null name; the first match wins.
    for (int i = 0; attrs[i]; i += 2)
        if (strcmp(attrs[i], name) == 0)
            return attrs[i + 1];
    return nullptr;
}
