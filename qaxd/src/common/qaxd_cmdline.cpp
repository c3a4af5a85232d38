#include "qaxd_cmdline.h"
#include <cstring>

namespace {

// Appends to a bounded buffer; remembers whether anything had to be cut.
struct Writer {
    char *buf;
    size_t size;
    size_t len = 0;
    bool cut = false;

    void put(char c)
    {
        if (len + 1 < size)
            buf[len++] = c;
        else
            cut = true;
    }
    void puts(const char *s)
    {
        for (; *s; s++)
            put(*s);
    }
    // Text to go between single quotes: a quote ends the quoted part, adds an escaped
    // quote and opens a new quoted part.
    void quoted(const char *s)
    {
        for (; *s; s++) {
            if (*s == '\'')
                puts("'\\''");
            else
                put(*s);
        }
    }
};

} // namespace

extern "C" int qaxd_gen_cmdline(char *buffer, size_t size, const char *dir, const char *name, const char *const *args,
                                const char *extra)
{
    if (!buffer || size == 0)
        return -1;
    Writer w {buffer, size};
    w.put('\'');
    w.quoted(dir ? dir : "");
    if (name && *name) {
        w.put('/');
        w.quoted(name);
    }
    w.put('\'');
    for (const char *const *a = args; a && *a; a++) {
        w.put(' ');
        w.put('\'');
        w.quoted(*a);
        w.put('\'');
    }
    if (extra && *extra) {
        w.put(' ');
        w.puts(extra);
    }
    buffer[w.len] = '\0';
    return w.cut ? -1 : 0;
}
