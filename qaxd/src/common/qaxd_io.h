// Whole-buffer reads and writes on a descriptor, for the daemon and its modules: an
// interrupted call is resumed and a short transfer continued. (The command server and the
// platform stand-ins keep their own loops: they do not link this library.)
#pragma once
#include <stddef.h>
#include <sys/types.h>

// Reads until len bytes arrived or the end of the file: true with *got the bytes read
// (less than len only at the end), false on a read error (errno set; *got the bytes read
// before it).
bool qaxd_read_all(int fd, void *buf, size_t len, size_t *got);
// Writes all len bytes: true, or false on an error (errno set; EIO for a write that made
// no progress).
bool qaxd_write_all(int fd, const void *buf, size_t len);

// One read or write, resumed when interrupted before any transfer: what the call gives
// (a short count is no error), or -1 with errno. For callers that pass partial transfers
// on, such as the engine's I/O plug-ins.
ssize_t qaxd_read_some(int fd, void *buf, size_t len);
ssize_t qaxd_write_some(int fd, const void *buf, size_t len);
