// The daemon program qaxd: a monitor process that keeps one worker process alive, and
// the worker that brings the module framework up, runs the main loop on the core queue
// and shuts everything down under a watchdog.
#pragma once
#include <signal.h>
#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <time.h>

// Data of the program that modules import (the executable exports its symbols) is declared
// in qaxd_program.h; the rest only the program itself reads.
#include "qaxd_event_id.h"
#include "qaxd_program.h"
extern "C" {
extern char *qaxd_ini_file;    // -f: the ini file
extern int qaxd_debug_level;   // -v, "debug_level" (5); the log mask follows it
extern int qaxd_exit_timeout;  // watchdog countdown after the main loop, seconds (5)
extern pid_t qaxd_monitor_pid; // the monitor; the worker compares its parent with it
}

#define QAXD_VERSION "1.1.0.1553"

// ---------------------------------------------------------------- options and ini file

struct qaxd_options {
    std::string work_dir; // absolute, as given by -d or the installed work directory
    int daemon = 1;
    int fips = 0;
};

// Result of the option parser when the program goes on; any other value is the exit status.
enum { QAXD_OPTIONS_CONTINUE = -1 };

// Resets the options record and every setting of the command line to its default.
void qaxd_options_defaults(qaxd_options &opts);
// Parses the command line; prints usage or errors itself.
int qaxd_parse_options(int argc, char **argv, qaxd_options &opts);
void qaxd_usage(void);
// Applies "name=value,name=value" settings (the ini file's "main" value and -o); returns
// how many were applied. A malformed piece ends the list.
int qaxd_apply_settings(const char *list);
// Reads the "main" lines of an ini file; other lines belong to the feature manager.
void qaxd_read_ini_file(const char *path);
// Debug level and the log mask that follows it.
void qaxd_set_debug_level(int level);
// Clamp the log file count (2..1000) and size (1..100 MB), logging what they changed.
void log_count_check(void);
void log_MB_check(void);

// ---------------------------------------------------------------- monitor

#define QAXD_START_RING 8     // start times remembered
#define QAXD_START_WINDOW 512 // seconds: all ring entries inside it means give up

struct qaxd_start_ring {
    time_t start[QAXD_START_RING] = {};
    int index = 0;
};

// How many remembered starts lie within the window before now.
int qaxd_start_ring_recent(const qaxd_start_ring &ring, time_t now);
// Records a start time and moves the index on.
void qaxd_start_ring_record(qaxd_start_ring &ring, time_t when);
// Wait before the next start for n recent starts: -1 give up (all of the ring is recent),
// 0 none, else 2^(n-1) seconds, in milliseconds.
long qaxd_restart_delay_ms(int recent);

// True when pid is a running daemon: it exists and runs this very program file (the
// same device and inode).
bool qaxd_is_live_instance(pid_t pid);
// Enters daemon mode: returns 0 in the worker child, 1 when another instance runs;
// every other path ends the process.
int qaxd_do_daemon(const qaxd_options &opts);
// Runs a command through /bin/sh with default signal dispositions and an empty signal
// mask, and waits for it: the wait status, or -1 when it could not be started.
int qaxd_run_shell(const char *command);

// ---------------------------------------------------------------- worker

int qaxd_worker_main(int argc, char **argv);
// An event without payload from the core to target, sent and released; 0 or the send's
// result, -1 when no event could be allocated.
int qaxd_main_send_event(uint32_t event_id, qaxd::Module target, bool sync);

// OpenSSL set-up and clean-up of the worker.
void crypto_init(int fips);
void crypto_term(void);

// The wxWidgets log target of the worker (components that log through wxWidgets).
void qaxd_wx_init(void);
void qaxd_wx_log_start(void);
void qaxd_wx_log_flush(void);
void qaxd_wx_fini(void);
