// Text helpers of the bridge's agent events: printf-style formatting into a std::string,
// texts of outside records taken as UTF-8 (bounded for inline arrays) and texts decoded
// from the process locale.
#pragma once

#include <stddef.h>
#include <string>

#include <wx/string.h>

// vsnprintf into a string of the exact length.
std::string cmd_handler_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The text (at most max bytes, stopping at a NUL) as UTF-8; every byte that does not start
// a valid sequence shows as '?'. A null text is the empty string.
wxString cmd_handler_utf8(const char *text, size_t max = (size_t)-1);
// The same for a text that is already a std::string of bytes.
std::string cmd_handler_utf8_bytes(const char *text, size_t max = (size_t)-1);

// Decodes len bytes (stopping at a NUL) from the process locale's multibyte encoding: an
// undecodable or incomplete sequence gives one '?' and consumes one byte.
wxString cmd_handler_from_locale(const char *text, size_t len);

// Never hands a null text to a "%s".
static inline const char *cmd_handler_str(const char *text) { return text ? text : ""; }
