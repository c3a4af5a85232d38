/*
 * Formats printf-style text into a std::string and turns outside byte texts into UTF-8, or decodes
 * them from the process locale, showing each byte that cannot be read as '?'. cmd_handler_utf8
 * builds on cmd_handler_utf8_bytes, which walks the text one checked UTF-8 sequence at a time.
 */
#include "cmd_handler_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

std::string cmd_handler_format(const char *fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    // First pass into a 256-byte buffer. vsnprintf returns the full length needed, so a longer
    // text is formatted again into a string of exactly that size, with the va_list restarted
    // because the first pass used it up.
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof(small))
        return std::string(small, (size_t)n);
    std::string out((size_t)n, '\0');
    va_start(ap, fmt);
    (void)vsnprintf(&out[0], (size_t)n + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Length of the valid UTF-8 sequence at p (at most avail bytes), 0 when invalid.
static size_t Utf8SeqLen(const unsigned char *p, size_t avail)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (avail < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. For example, C0 80
    // decodes to cp 0, which is below min 0x80, so it is invalid.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

std::string cmd_handler_utf8_bytes(const char *text, size_t max)
{
    std::string out;
    if (!text)
        return out;
    size_t len = strnlen(text, max);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        size_t n = Utf8SeqLen(p + i, len - i);
        // A bad lead byte, a truncated sequence or a bad continuation costs only one byte, so the
        // next byte is tried again as the start of a sequence.
        if (n == 0) {
            out.push_back('?');
            ++i;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

wxString cmd_handler_utf8(const char *text, size_t max)
{
    std::string bytes = cmd_handler_utf8_bytes(text, max);
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

wxString cmd_handler_from_locale(const char *text, size_t len)
{
    wxString out;
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t i = 0;
    while (i < len && text[i] != '\0') {
        wchar_t wc;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): with its own state, mbrtowc shares nothing
        size_t n = mbrtowc(&wc, text + i, len - i, &state);
        if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
            out += L'?';
            // After a failure the conversion state is unspecified, so it is zeroed before decoding
            // resumes at the next byte.
            memset(&state, 0, sizeof(state));
            ++i;
            continue;
        }
        out += wc;
        i += n;
    }
    return out;
}
