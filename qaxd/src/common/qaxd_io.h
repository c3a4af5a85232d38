// Whole-buffer reads and writes on a descriptor, for the daemon and its modules: an
// interrupted call is resumed and a short transfer continued. (The command server and the
// platform stand-ins keep their own loops: they do not link this library.)
#pragma once
#include <stddef.h>

// Reads until len bytes arrived or the end of the file: true with *got the bytes read
// (less than len only at the end), false on a read error (errno set; *got the bytes read
// before it).
bool qaxd_read_all(int fd, void *buf, size_t len, size_t *got);
// Writes all len bytes: true, or false on an error (errno set; EIO for a write that made
// no progress).
bool qaxd_write_all(int fd, const void *buf, size_t len);
