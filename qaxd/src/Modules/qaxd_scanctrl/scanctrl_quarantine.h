// Quarantine store, its usage accounting and the file hashes of scan control.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <mutex>
#include <string>

#include "qaxd_global_config.h"
#include "qaxd_scan_result.h"
#include "scanctrl.h"

#define QTN_GUESTS_DIR "../guests"
#define QTN_HOST_VMID "0000-0000-0000"

// Error codes of quarantine_file.
#define QTN_ERR_NO_ROOM (-77)
#define QTN_ERR_WORK_FILE (-95)
#define QTN_ERR_READ (-96)
#define QTN_ERR_INFO_FILE (-97)
#define QTN_ERR_BACKUP (-72)

// One usage record.
struct qtn_info {
    time_t last_check = 0;
    uint32_t status = 0; // global record only: 0 may notify, 1 notified, 2 one status query seen
    uint64_t usage = 0;  // kilobytes, in 4-kilobyte blocks
};

extern pthread_mutex_t qtn_info_lock;
extern uint64_t dedup_cache_ttl;

typedef time_t (*qtn_time_fn)(void);
void qtn_set_clock(qtn_time_fn now); // none: the wall clock
time_t qtn_now(void);

uint64_t qtn_size_kb(uint64_t bytes);
std::string qtn_guest_dir(const char *uuid); // "../guests/<uuid>/quarantined"

void quarantine_set_config(const qaxd_global_config *config);
void quarantine_reset_limits(void); // defaults and empty records (tests, module init)
void quarantine_check_usage(void);
int quarantine_update_usage(const char *uuid);
void quarantine_reset_status(void);
bool quarantine_ok(const char *uuid, uint64_t size);
void send_qtn_full_event(const char *uuid, uint64_t usage_kb, uint64_t limit_mb, uint64_t size);
bool is_updated(time_t last, const char *marker);
uint64_t get_usage(const char *dir);
// Moves a guest's and the total usage by a file's size (negative: a restore).
void qtn_usage_add(const char *uuid, int64_t bytes);
qtn_info qtn_usage_get(const char *uuid); // none: the total

// Temporaries of the store: a quarantine's name reservation or working copy (the six
// letters and digits mkstemp chose), the engine's backup being written ("<id>.qtn." and
// six letters and digits) and the information file being written ("<id>.inf.new"). True
// for such a name, with the identifier of the quarantine it belongs to.
bool qtn_temporary_name(const char *name, std::string *id);
// The list of quarantines in progress, held for a whole pass over a guest's folder so the
// pass never takes a file that a quarantine is about to list.
std::unique_lock<std::mutex> qtn_hold_inflight();
// Under qtn_hold_inflight: removes the temporary name (of quarantine id) in dfd, the folder
// dir, when it belongs to no quarantine in progress and is the daemon's own regular file:
// what a process cut left. True when it was removed.
bool qtn_remove_stale_temporary(int dfd, const char *dir, const char *name, const std::string &id);

int quarantine_file(ZEIOPlugIn *io, qaxd_scan_result *result, char *id, uint64_t *size, int mode);
int restore_file(const char *id);
int copy_file(ZEIOPlugIn *io, int fd, uint64_t size);
// Interval of the guest backup's force ticks (10 s; tests shorten it). 0: the default.
void qtn_set_tick_ms(unsigned ms);

// File hashes.
void SctrlHashSetConfig(const qaxd_am_config *config, qaxd_scan_hash_config *out);
int SctrlCalculateFileHashes(ZEIOPlugIn *io, qaxd_scan_result *result);
int SctrlCalculateFileSHA1Hash(ZEIOPlugIn *io, qaxd_scan_result *result);
int _SctrlCalculateFileHashes(ZEIOPlugIn *io, qaxd_scan_result *result, unsigned wanted);
