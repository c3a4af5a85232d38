// The inventory module's context: the engine's start and stop, the event handlers and
// the credential cache.
#pragma once
#include "metainv_credential_cache.h"
#include "qaxd_event.h"
#include "qaxd_lock.h"
#include <atomic>
#include <cstdint>
#include <string>

// Largest file hashed until a VM configuration says otherwise: scan control's default.
const uint64_t METAINV_DEFAULT_HASH_SIZE_LIMIT = 128ULL << 20;

class MetaInvCore {
public:
    MetaInvCore() = default;
    virtual ~MetaInvCore() = default;
    MetaInvCore(const MetaInvCore &) = delete;
    MetaInvCore &operator=(const MetaInvCore &) = delete;

    int Init(const char *args);
    int Start() { return 0; }
    int NotifyStop() { return 0; }
    int ReceiveEvent(qaxd_event_t *event);
    int Stop();

    // Module arguments in force.
    uint32_t procinfoTableEnable = 1;
    uint32_t procinfoTableCapacity = 20000;
    std::string procfsPath = "/proc";
    uint32_t debug = 0;

private:
    void ParseArg(const char *args);
    int HandleQuery(qaxd_event_t *event);
    int HandleCredential(qaxd_event_t *event);
    int HandleVmConfig(qaxd_event_t *event);
    int HandleMetrics(qaxd_event_t *event);

    int state = 0; // under lock
    LockMutex lock;
    CredentialCache credentialCache;
    int32_t inFlightCount = 0; // atomic
    std::atomic<uint64_t> hashSizeLimit {METAINV_DEFAULT_HASH_SIZE_LIMIT};
};
