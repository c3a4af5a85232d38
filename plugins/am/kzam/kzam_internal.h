// libkzam's own pieces shared between its sources and reached by its tests.
#pragma once

#include <stdarg.h>
#include <string>
#include <sys/types.h>

#include <wx/stream.h>

#include "kzam_proto.h"

// The request dispatcher: one request to one bridge call. Writes text answers to text and
// hands a malloc'ed binary answer over through bin/binLen. Returns the request's result.
int do_rq(KzAmRqHdr *hdr, char *body, int length, wxOutputStream &text, void **bin, int *binLen);

// Request 1 and 2: store and apply a pushed policy.
int kzam_push_global_policy(const char *body, int length, wxOutputStream &text);
int kzam_push_vm_policy(KzAm_VmId &vm, const char *body, int length);

// A log line through wx logging, also from a thread that switched wx logging off.
void kzam_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kzam_log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes data to a new 0600 file beside path (links not followed), syncs it and renames it
// over path; the new file is removed when any step fails. 0 or -1 (logged).
int kzam_replace_file(const std::string &path, const char *data, size_t length);

// Test seam: the only peer uid the command socket accepts (-1: root or the process's own).
void kzam_set_allowed_peer_uid(long uid);
// Connection threads alive now.
int kzam_live_connections();
// Counts a connection in before its thread starts (the thread counts itself out); false
// when the connection limit is reached.
bool kzam_connection_begin(int fd);
// Counts a connection out and closes fd: at the end of its thread, or when no thread
// could be started for it.
void kzam_connection_end(int fd);
// The body of a connection thread (processRequest) on the calling thread: serves the
// counted-in connection in *cell (freed) until its peer is done, then closes and counts it
// out. Lets a caller that keeps its threads serve connection after connection.
void kzam_serve_connection(int *cell);

// Event channel seams for tests: socket time-outs and the connect deadline in seconds, the
// event log's clock, the listener uid accepted (-1: root or the process's own), and closing
// both cached connections.
void kzam_event_set_timeouts(int sendRecvSeconds, int connectDeadlineSeconds);
void kzam_event_set_clock(void (*now)(struct timespec *));
void kzam_event_set_allowed_peer_uid(long uid);
void kzam_event_close_all();
// The event log line writer ("../diag/amEvent.log").
void evt_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
