// Opening the files the daemon reads and writes in its own folders so that none can hang
// it (a FIFO or device in place of a file) or redirect it (a link planted in place of a
// file), and reading them with a bound.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

// Largest ini file that is read; anything beyond is ignored.
#define QAXD_INI_READ_MAX ((size_t)1 << 20)

// Opens path for reading when it is a regular file and no link: the open never blocks
// and the type is checked on the descriptor. The descriptor (close-on-exec, blocking
// reads again) or -1 with errno set (ELOOP for a link, EINVAL for anything but a
// regular file).
int qaxd_open_regular(const char *path);

// Reads at most max bytes of the regular file path into out. False with errno set when
// it cannot be opened or read.
bool qaxd_read_regular(const char *path, size_t max, std::string &out);

// Opens path for appending (created with the given mode when missing) without following
// a link at its place and without blocking on a FIFO. A stdio stream or none, errno set.
FILE *qaxd_fopen_append(const char *path, mode_t mode = 0644);

// Replaces path with size bytes of data: a new file of the given mode beside it, written
// whole, synced and renamed over path, so a crash leaves the old or the new content. The
// new file is tmp_path when given (a leftover at that name is removed, never followed),
// else a unique name. Returns 0, QAXD_REPLACE_OPEN_FAILED when the new file could not be
// made, or QAXD_REPLACE_WRITE_FAILED (the new file removed); errno holds the cause.
#define QAXD_REPLACE_OPEN_FAILED 1
#define QAXD_REPLACE_WRITE_FAILED 2
int qaxd_write_replace(const char *path, const void *data, size_t size, mode_t mode, const char *tmp_path = nullptr);
