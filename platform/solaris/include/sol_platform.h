// Linux forms of the Solaris services the file scan modules call, in one place so the
// modules read as written for Solaris: the mount table "/etc/mnttab", the file-system
// type name of a path, and the calling thread's CPU time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Source of the mount table: the path given here, else $KZ_MNTTAB, else
// /proc/self/mounts. NULL goes back to the default. The source is in the Linux form
// ("special mount_point type options freq passno", space-separated, octal escapes).
void sol_mnttab_set_path(const char *path);

// A read stream of the mount table in the Solaris form, one line per mount:
// "special\tmount_point\ttype\toptions\ttime\n" with the escapes kept. Lines of the
// source with fewer than four fields are passed on as they are (the reader skips them).
// NULL with errno set when the source cannot be read. Close with fclose.
FILE *sol_mnttab_open(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The base type name that statvfs gives on Solaris for the file system holding path: the
// type of the longest mount-table entry whose mount point holds the path. The table is
// parsed once and read again only when its source changes (checked at most once a
// second), so this costs no system call per file. 0 and the name in buf; -1 with errno
// ENOENT when no entry holds the path.
int sol_fs_basetype(const char *path, char *buf, size_t len);

// User plus system CPU time of the calling thread in milliseconds (getrusage of the
// lightweight process on Solaris); -1 with errno on failure.
int64_t sol_thread_cpu_ms(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Memory figures of this process in kilobytes, as "ps -o vsz -o rss" prints them on
// Solaris: the virtual size (VmSize) and the resident size (VmRSS) read from
// /proc/self/status, or from the file named by sol_proc_status_set_path() (tests feed
// fixtures that way; NULL goes back to the default). 0 with both figures set; -1 with
// errno when the file cannot be read or lacks either line (then both are 0).
int sol_proc_mem_kb(int64_t *vsz_kb, int64_t *rss_kb);
void sol_proc_status_set_path(const char *path);

#ifdef __cplusplus
}
#endif
