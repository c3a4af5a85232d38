/*
 * Connects the inventory engine to the daemon. Init parses the module arguments, sends engine log
 * lines to the daemon log, and starts the engine and the credential cache. ReceiveEvent sends
 * queries, credential lookups, VM configuration and metrics requests to their handlers. Stop tears
 * everything down. A state word guarded by the lock and an atomic in-flight counter make sure Stop
 * does not deinitialize the engine while a handler is running. The hash size limit is set by VM
 * configuration events and decides which files HandleQuery passes to the engine on Linux.
 */
#include "metainv_core.h"
#include "kzinveng.h"
#include "metainv_helpers.h"
#include "qaxd_atomic.h"
#include "qaxd_dispatch.h"
#include "qaxd_dispatch_metrics.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_program.h"
#include "qaxd_vm_config.h"
#include <cinttypes>
#include <cstring>
#include <unistd.h>

extern "C" {
// Exported mirrors of the parsed procinfo_table_enable and debug values, written by ParseArg.
__attribute__((visibility("default"))) int process_info_table_enable_from_parse = 1;
__attribute__((visibility("default"))) int process_info_table_debug = 0;
}

namespace {

const char *kParseSeparators = ",";

// The engine's log lines into the daemon log, at the daemon's level for each.
void KZInvLogCallback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message,
                      uint32_t)
{
    // Engine levels 0 to 4 map in order to CRIT, ERR, WARNING, INFO and DEBUG, and any higher
    // level logs as DEBUG; the enabled check skips formatting lines that would be dropped anyway.
    static const int levels[] = {QAXD_LOG_CRIT, QAXD_LOG_ERR, QAXD_LOG_WARNING, QAXD_LOG_INFO, QAXD_LOG_DEBUG};
    int daemonLevel = level < 5 ? levels[level] : QAXD_LOG_DEBUG;
    if (!qaxd_log_enabled(daemonLevel))
        return;
    QAXD_LOG(daemonLevel, "[KZINVENG] %s | %s:%u:%s", message, file, line, function);
}

// A decimal value as the standard tokenizer leaves it; false when it is not one.
bool parse_unsigned(const char *text, uint32_t &value)
{
    char *end = nullptr;
    errno = 0;
    // Only the leading digits count: "12x" gives 12, while "x" fails and leaves value unchanged.
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || errno != 0)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

void MetaInvCore::ParseArg(const char *args)
{
    if (args) {
        char buffer[512];
        // strtok_r writes into its input, so ParseArg works on a local copy cut to 511 characters.
        strncpy(buffer, args, sizeof(buffer) - 1);
        buffer[sizeof(buffer) - 1] = '\0';
        char *itemSave = nullptr;
        for (char *item = strtok_r(buffer, kParseSeparators, &itemSave); item;
             item = strtok_r(nullptr, kParseSeparators, &itemSave)) {
            char *save = nullptr;
            // Each item is split at "=": "debug=1" gives key debug and value 1, and in "a=b=c" the
            // value is b.
            char *key = strtok_r(item, "=", &save);
            char *value = key ? strtok_r(nullptr, "=", &save) : nullptr;
            if (!key || !value)
                break; // an item without a key and a value ends the parsing
            uint32_t number;
            if (strcmp(key, "procinfo_table_enable") == 0) {
                if (parse_unsigned(value, number)) {
                    procinfoTableEnable = number;
                    process_info_table_enable_from_parse = static_cast<int>(number);
                }
            } else if (strcmp(key, "procinfo_table_capacity") == 0) {
                if (parse_unsigned(value, number))
                    procinfoTableCapacity = number;
            } else if (strcmp(key, "procfs_path") == 0) {
                // The path keeps at most 1023 characters.
                procfsPath.assign(value, strnlen(value, 1023));
            } else if (strcmp(key, "debug") == 0) {
                if (parse_unsigned(value, number)) {
                    debug = number;
                    process_info_table_debug = static_cast<int>(number);
                }
            }
        }
    }
    // These are logged on every first Init, with or without args, so the values in force always
    // appear in the log.
    QAXD_LOG_NOTICE("procinfo_table_enable=%d", static_cast<int>(procinfoTableEnable));
    QAXD_LOG_NOTICE("procinfo_table_capacity=%d", static_cast<int>(procinfoTableCapacity));
    QAXD_LOG_NOTICE("procfs_path=%s", procfsPath.c_str());
}

int MetaInvCore::Init(const char *args)
{
    ScopeLock guard(&lock);
    // A second Init while active changes nothing, not even the arguments.
    if (state == 1) {
        QAXD_LOG_WARN("[METAINV] Metainv has initialized");
        return 0;
    }
    ParseArg(args);
    kzinv_register_log_cb(KZInvLogCallback);
    metadata_query_fptrs_s helpers = {HashHelper, FileTypeHelper};
    // On failure state stays 0, so ReceiveEvent keeps rejecting events and a later Init can try
    // again.
    int rc = kzinv_init(&helpers);
    if (rc != 0) {
        QAXD_LOG_ERR("[METAINV] Engine initialized failed: rc=%d", rc);
        return -1;
    }
    QAXD_LOG_NOTICE("[METAINV] Engine initialized successfully");
    credentialCache.Init();
    // The counter is reset to zero by adding its negation, using only the read and add helpers.
    qaxd_atomic_add_32(&inFlightCount, -qaxd_atomic_read_32(&inFlightCount));
    // state is set last, so events are accepted only once the engine and the cache are ready.
    state = 1;
    return 0;
}

int MetaInvCore::Stop()
{
    ScopeLock guard(&lock);
    if (state == 0) {
        QAXD_LOG_WARN("[METAINV] Metainv has stopped");
        return 0;
    }
    // state is cleared under the lock first; ReceiveEvent checks state under the same lock, so no
    // new event is counted after this point.
    state = 0;
    // The lock stays held while waiting, so new events block, then see state 0 and are rejected.
    // There are up to ten sleeps of 100 ms, about one second, before teardown goes ahead anyway.
    for (int retry = 0;; retry++) {
        int busy = qaxd_atomic_read_32(&inFlightCount);
        if (busy == 0) {
            QAXD_LOG_WARN("[METAINV] All threads leaves successfully, retry=%d", retry);
            break;
        }
        if (retry == 10) {
            QAXD_LOG_ERR("[METAINV] Forced to stop, still %d working threads", busy);
            break;
        }
        QAXD_LOG_DEBUG("[METAINV] Waiting for threads(%d) to leave, retry=%d", busy, retry);
        usleep(100 * 1000);
    }
    // Teardown order is the resolver thread, then the metrics dump, then the engine; an engine
    // deinit failure is only logged, and Stop returns 0 either way.
    credentialCache.Deinit();
    kzinv_dump_metrics();
    int rc = kzinv_deinit();
    if (rc != 0)
        QAXD_LOG_ERR("[METAINV] Engine de-initialized failed: rc=%d", rc);
    else
        QAXD_LOG_NOTICE("[METAINV] Engine de-initialized successfully");
    return 0;
}

int MetaInvCore::ReceiveEvent(qaxd_event_t *event)
{
    {
        ScopeLock guard(&lock);
        if (state != 1) {
            QAXD_LOG_WARN("[METAINV] Reject event due to state is not active, state=%d", state);
            return -1;
        }
        // Counted before the lock goes: a Stop that follows must wait for this event.
        qaxd_atomic_increment_32(&inFlightCount);
    }
    int rc = 0;
    // The listed configuration and process events are accepted with rc 0 and no work; unknown
    // types are logged and also return 0.
    switch (event->type) {
    case QAXD_EVENT_METAINV_QUERY: rc = HandleQuery(event); break;
    case QAXD_EVENT_METAINV_QUERY_CREDENTIAL: rc = HandleCredential(event); break;
    case QAXD_EVENT_DISPATCHER_VM_CONFIG: rc = HandleVmConfig(event); break;
    case QAXD_EVENT_DISPATCHER_GET_METRICS: rc = HandleMetrics(event); break;
    case QAXD_EVENT_DISPATCHER_GLOBAL_CONFIG:
    case QAXD_EVENT_DISPATCHER_PROCESS_102:
    case QAXD_EVENT_DISPATCHER_PROCESS_104:
    case QAXD_EVENT_DISPATCHER_PROCESS_108:
    case QAXD_EVENT_METAINV_PROC_QUERY:
    case QAXD_EVENT_METAINV_PROC_4:
    case QAXD_EVENT_METAINV_PROC_TABLE_ENABLED: break;
    default: QAXD_LOG_WARN("[METAINV] Unsupported event: %x", event->type); break;
    }
    // This balances the increment above on every path through the switch.
    qaxd_atomic_decrement_32(&inFlightCount);
    return rc;
}

int MetaInvCore::HandleQuery(qaxd_event_t *event)
{
    auto *query = qaxd::payload_if<MetaUtilQueryData_t>(event);
    if (!query) {
        QAXD_LOG_ERR("[METAINV] Invalid data for QAXD_EVENT_METAINV_QUERY event");
        return -1;
    }
    // A missing input, output or user pointer is reported to the sender as rc 3 and to the caller
    // as -1.
    if (!query->input || !query->output || !query->userData) {
        query->rc = 3;
        QAXD_LOG_ERR("[METAINV] Invalid query meta parameters");
        return -1;
    }
    const bool ignoreLimit = query->queryOption && (*query->queryOption & METAINV_QUERY_OPTION_IGNORE_SIZE_LIMIT);
    const uint64_t limit = hashSizeLimit.load(std::memory_order_relaxed);
    // The limit applies only on the Linux platform, and only when the option bit does not say to
    // ignore it. A skipped file returns 0 and leaves query->rc as the sender set it.
    if (qaxd_running_platform == KZA_RUNNING_PLATFORM_LINUX && !ignoreLimit && query->input->fileSize > limit) {
        QAXD_LOG_DEBUG("[METAINV] skip file %s(size=%ju, limit=%ju)", query->input->path ? query->input->path : "",
                       static_cast<uintmax_t>(query->input->fileSize), static_cast<uintmax_t>(limit));
        return 0;
    }
    // The engine result reaches the sender through query->rc; the handler returns 0 whatever that
    // result is.
    int rc = kzinv_query(query->input, query->output, query->userData);
    query->rc = rc;
    QAXD_LOG_DEBUG("[METAINV] kzinv_query rc=%d, queryData->rc=%d", rc, query->rc);
    return 0;
}

int MetaInvCore::HandleCredential(qaxd_event_t *event)
{
    QAXD_LOG_DEBUG("[METAINV] Received QAXD_EVENT_METAINV_QUERY_CREDENTIAL event");
    auto *option = qaxd::payload_as<MetaUtilQueryCredentialOption_t>(event);
    if (!option) {
        QAXD_LOG_ERR("[METAINV] Invalid send_data of QAXD_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
    }
    // The record and its maps stay the sender's: only their values are written.
    return credentialCache.QueryCredential(option) ? 0 : -1;
}

int MetaInvCore::HandleVmConfig(qaxd_event_t *event)
{
    // On kzva, or without a payload, nothing changes and the limit keeps its last value.
    if (!event->payload || qaxd_running_on_kzva)
        return 0;
    const auto *config = qaxd::payload_as<const qaxd_vm_config>(event);
    if (!config)
        return 0;
    // The first hour of the week whose entry points to an existing am configuration sets the
    // limit. Entries at or past n_am_config are skipped, and a null configuration at a valid index
    // ends the search with no change. For example, maxHashFileSizeMB 128 gives 128 << 20 =
    // 134217728 bytes.
    for (int hour = 0; hour < QAXD_HOURS_PER_WEEK; hour++) {
        int entry = static_cast<uint8_t>(config->rts_idx[hour]);
        if (entry >= config->n_am_config)
            continue;
        const qaxd_am_config *am = config->am_configs ? config->am_configs[entry] : nullptr;
        if (!am)
            return 0;
        // In 64 bits: 4096 MB and more must not wrap to a limit that skips every file.
        uint64_t limit = static_cast<uint64_t>(am->maxHashFileSizeMB) << 20;
        hashSizeLimit.store(limit, std::memory_order_relaxed);
        QAXD_LOG_DEBUG("[METAINV] Hash Size Limit for is %ju", static_cast<uintmax_t>(limit));
        return 0;
    }
    return 0;
}

int MetaInvCore::HandleMetrics(qaxd_event_t *event)
{
    QAXD_LOG_DEBUG("[METAINV] Received QAXD_EVENT_DISPATCHER_GET_METRICS event");
    EventDispatchResult *result = qaxd::dispatch_result(event, QAXD_DISPATCH_RESULT_TYPE_METRICS);
    if (!result || !result->data) {
        QAXD_LOG_ERR("[METAINV] Invalid result_data of QAXD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    // The handler fills the metrics block inside the dispatcher result attached to this event.
    EventDispatchMetaInvMetrics &block = static_cast<EventDispatchResultMetrics *>(result->data)->metaInv;
    kzinv_metrics_s m;
    memset(&m, 0, sizeof(m));
    uint32_t copied = 0;
    // m is zeroed first, so any field the engine does not copy reads as zero.
    int rc = kzinv_get_metrics(&m, sizeof(m), &copied);
    if (rc != 0) {
        QAXD_LOG_ERR("[METAINV] Get MetaInv Engine Metrics failed: rc=%d", rc);
        memset(&m, 0, sizeof(m)); // exactly the inventory's fields become zero
    }
    // The version bytes are copied raw, at the size of the block's field.
    memcpy(block.engineVersion, m.engineVersion, sizeof(block.engineVersion));
    block.numOfCacheQuery = m.numOfCacheQuery;
    block.numOfCacheMiss = m.numOfCacheMiss;
    block.numOfCacheHit = m.numOfCacheHit;
    block.numOfCachePartialHit = m.numOfCachePartialHit;
    block.numOfCacheOutOfDate = m.numOfCacheOutOfDate;
    block.numOfCacheNodeWipeOut = m.numOfCacheNodeWipeOut;
    block.numOfFileTypeCacheHit = m.numOfFileTypeCacheHit;
    block.numOfFileTypeCacheMiss = m.numOfFileTypeCacheMiss;
    block.numOfFileTypeCacheOutOfDate = m.numOfFileTypeCacheOutOfDate;
    block.numOfFileTypeCacheNodeWipeOut = m.numOfFileTypeCacheNodeWipeOut;
    block.numOfFileTypeHelpFuncCalled = m.numOfFileTypeHelpFuncCalled;
    block.numOfHelpFuncCalled = m.numOfHelpFuncCalled;
    block.numOfWaitInHashCalculation = m.numOfWaitInHashCalculation;
    // The handler returns 0 even when the engine call failed; an all-zero block is what shows the
    // failure.
    return 0;
}
