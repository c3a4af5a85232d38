// Shell command lines built from paths and arguments that may hold any character.
#pragma once
#include <stddef.h>

extern "C" {

// Writes into buffer: a single quote, dir, "/" and name (when name is not empty), a
// single quote; then for each entry of args (ended by NULL; args itself may be NULL) a
// blank and the entry between single quotes; then a blank and extra when extra is not
// empty. Every single quote inside dir, name and the entries is written as '\'' so the
// shell sees each of them as one word, whatever they hold. extra is copied as it stands
// (redirections chosen by the caller). Returns 0 when everything fitted, -1 when the
// buffer was too small (the text is then cut, still terminated when size > 0).
int qaxd_gen_cmdline(char *buffer, size_t size, const char *dir, const char *name, const char *const *args,
                     const char *extra);

} // extern "C"
