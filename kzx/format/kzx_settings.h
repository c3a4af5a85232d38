// The filter tools' settings file: opt/kz_agent/kzx.key below KZ_ROOT, mode 0600, one
// "name=value" line per setting ("scramble=" nine 8-digit hexadecimal words, the
// scrambler key table; "password=" 64 hexadecimal digits, the rule-document password).
#pragma once

#include <cstddef>
#include <string>

#define KZX_KEY_FILE "/opt/kz_agent/kzx.key"

// Copies the value of the line "name=..." into value: 0, or -1 after a message on
// standard error (file missing, not a regular file of mode 0600, no such line, value
// too long). The value is a secret: callers cleanse it after use.
int kzx_setting_read(const char *name, char *value, size_t valuesz);

// The settings file's path as it is opened (below KZ_ROOT), for messages about it.
std::string kzx_key_file();
