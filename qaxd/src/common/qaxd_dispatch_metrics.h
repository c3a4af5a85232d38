// EventDispatchResultMetrics: the data of a metrics dispatch result (type 6).
//
// The command bridge attaches one zeroed record to the get-metrics event; the event
// dispatcher writes its per-event-provider timings into it and every listener of the
// event fills its own block. The bridge then copies the blocks into the metrics document
// in the order they lie here. The record is 16,776 bytes; its destructor frees the nine
// owned texts (module reports) and then the record.
//
// Layout, in order (offsets are checked below):
//   per-file scan service block   7 x u64 (drops, queued, scans sent, two zero words)
//   on-demand scan block          one byte, three i32
//   integrity block               15 x i64, owned engine text
//   inventory block               32-byte text, 11 x i64, 32-byte text, 13 x i64
//   sensor block                  owned report text
//   dispatcher timings            file, process, network for synchronous then
//                                 asynchronous dispatch
//   application-control block     90 x i64, a byte flag in an 8-byte slot, 2 x i64,
//                                 owned engine text
//   real-time scan configuration  four bytes, 256-byte schedule text
//   two spare owned texts, spare words
//   four owned texts that end the record: scan control's top-N scanned files, the
//   top-N busy processes, the top-N directories, one spare
//
// Notes on the sources of this layout:
//  - The on-demand scan counts are described once as unsigned and once as signed 32-bit
//    values; the document takes them as int, so they are int32_t here.
//  - Only the per-file service block, the dispatcher blocks and the nine owned pointers
//    are fixed by the record's users besides the bridge's copy order; the real-time
//    schedule length (256), the two spare owned texts and the spare words are this
//    record's own choice so that the total stays 16,776 bytes.
#pragma once

#include "qaxd_event_id.h"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One group of four counters: deliveries and their time, and the same for flagged
// deliveries (file events for container files, process and network events of processes
// that run in a container: "other namespaces" in the document).
typedef struct EventDispatcherMetricsCounter {
    uint64_t count;
    uint64_t totalTimeInUs;
    uint64_t otherNsCount;
    uint64_t otherNsTotalTimeInUs;
} EventDispatcherMetricsCounter;

// Consumer groups of one event kind, in record order. The last one is the dispatch as
// a whole.
enum {
    EVENT_DISPATCHER_GROUP_AM = 0,       // per-file scan service
    EVENT_DISPATCHER_GROUP_AC = 1,       // application control
    EVENT_DISPATCHER_GROUP_IM = 2,       // integrity monitoring
    EVENT_DISPATCHER_GROUP_SENSOR = 3,   // sensor
    EVENT_DISPATCHER_GROUP_METAINV = 4,  // inventory
    EVENT_DISPATCHER_GROUP_BMENGINE = 5, // behaviour monitoring
    EVENT_DISPATCHER_GROUP_PLUVEX = 6,   // prevalence
    EVENT_DISPATCHER_GROUP_TOTAL = 7,
    EVENT_DISPATCHER_GROUP_COUNT = 8,
};

// The consumer group of a listener module, or -1 when the module is not measured on its own.
static inline int EventDispatcherMetricsGroupOf(uint32_t module_id)
{
    switch (module_id) {
    case QAXD_EVENT_AMSCAN: return EVENT_DISPATCHER_GROUP_AM;
    case QAXD_MODULE_APPCTRL: return EVENT_DISPATCHER_GROUP_AC;
    case QAXD_MODULE_IM: return EVENT_DISPATCHER_GROUP_IM;
    case QAXD_MODULE_SENSOR: return EVENT_DISPATCHER_GROUP_SENSOR;
    case QAXD_EVENT_METAINV: return EVENT_DISPATCHER_GROUP_METAINV;
    case QAXD_MODULE_BM: return EVENT_DISPATCHER_GROUP_BMENGINE;
    case QAXD_EVENT_PREVALENCE: return EVENT_DISPATCHER_GROUP_PLUVEX;
    default: return -1;
    }
}

// Timings of one event ID for one delivery kind (256 bytes).
typedef struct EventDispatcherPluginMetrics {
    EventDispatcherMetricsCounter group[EVENT_DISPATCHER_GROUP_COUNT];
} EventDispatcherPluginMetrics;

#define EVENT_PROVIDER_FILE_EVENTS 12 // 0x11908c..0x119097
#define EVENT_PROVIDER_PROC_EVENTS 13 // 0x119100..0x119104, 0x119107..0x11910e
#define EVENT_PROVIDER_NET_EVENTS 4   // 0x119140..0x119143

// Provider copies: sums of the totals groups over the provider's event IDs, then one
// record per reported event ID.
typedef struct EventProviderFileMetrics {
    EventDispatcherMetricsCounter total;
    EventDispatcherPluginMetrics events[EVENT_PROVIDER_FILE_EVENTS];
} EventProviderFileMetrics;

typedef struct EventProviderProcMetrics {
    EventDispatcherMetricsCounter total;
    EventDispatcherPluginMetrics events[EVENT_PROVIDER_PROC_EVENTS];
} EventProviderProcMetrics;

typedef struct EventProviderNetMetrics {
    EventDispatcherMetricsCounter total;
    EventDispatcherPluginMetrics events[EVENT_PROVIDER_NET_EVENTS];
} EventProviderNetMetrics;

// The dispatcher's block for one delivery kind.
typedef struct EventProviderMetrics {
    EventProviderFileMetrics file;
    EventProviderProcMetrics proc;
    EventProviderNetMetrics net;
} EventProviderMetrics;

// Per-file scan service (deferred scan queue figures).
typedef struct EventDispatchRtscanMetrics {
    uint64_t fullDrops;      // dropped: deferred queue full
    uint64_t memoryDrops;    // dropped: no memory
    uint64_t duplicateDrops; // dropped: duplicate
    uint64_t queued;         // events queued now
    uint64_t scansSent;      // deferred scans sent to scan control
    uint64_t reserved[2];    // written 0
} EventDispatchRtscanMetrics;

// On-demand scan executor.
typedef struct EventDispatchOdsMetrics {
    uint8_t mtOdsEnabled;
    int32_t numOfThreadScanCount;
    int32_t numOfQueuedTask;
    int32_t numOfBypassScan;
} EventDispatchOdsMetrics;

// Integrity monitoring.
typedef struct EventDispatchImMetrics {
    int64_t evtPostClose;
    int64_t evtPostRename;
    int64_t evtPostDelete;
    int64_t evtPostCHOWN;
    int64_t evtPostCHMOD;
    int64_t evtQFullDropped;
    int64_t evtDedupDropped;
    int64_t filterExtension;
    int64_t filterFolder;
    int64_t filterExclusion;
    int64_t ctrlSendReport;
    int64_t ctrlSendReportError;
    int64_t scanSuccess;
    int64_t scanRetries;
    int64_t scanFailedDirs;
    char *imengine; // owned
} EventDispatchImMetrics;

// File metadata inventory.
typedef struct EventDispatchMetaInvMetrics {
    char engineVersion[32];
    int64_t numOfCacheQuery;
    int64_t numOfCacheMiss;
    int64_t numOfCacheHit;
    int64_t numOfCachePartialHit;
    int64_t numOfCacheOutOfDate;
    int64_t numOfCacheNodeWipeOut;
    int64_t numOfFileTypeCacheHit;
    int64_t numOfFileTypeCacheMiss;
    int64_t numOfFileTypeCacheOutOfDate;
    int64_t numOfFileTypeCacheNodeWipeOut;
    int64_t numOfFileTypeHelpFuncCalled;
    char processTableVersion[32];
    int64_t numOfProcessClone;
    int64_t numOfProcessCreate;
    int64_t numOfProcessNode;
    int64_t numOfProcessQuery;
    int64_t numOfProcessQueryMiss;
    int64_t numOfProcessMemError;
    int64_t numOfProcessTerminateNotRecv;
    int64_t numOfProcessTerminateNotFound;
    int64_t numOfProcessEventBypass;
    int64_t numOfProcessActive;
    int64_t numOfProcessInfoTableRebuild;
    int64_t numOfHelpFuncCalled;
    int64_t numOfWaitInHashCalculation;
} EventDispatchMetaInvMetrics;

// Sensor.
typedef struct EventDispatchSensorMetrics {
    char *metricsReport; // owned
} EventDispatchSensorMetrics;

// Application control.
typedef struct EventDispatchAcMetrics {
    int64_t inventoryBuildStatus;
    int64_t inventoryScanTimeStart;
    int64_t inventoryScanTimeEnd;
    int64_t inventoryScanReserved; // not reported
    int64_t inventoryDriveVisited;
    int64_t inventoryAdsVisited;
    int64_t inventoryCloudFileVisited;
    int64_t inventoryFolderVisited;
    int64_t inventoryItemsVisited;
    int64_t inventoryItemsInventoried;
    int64_t inventoryBytesInventoried;
    int64_t inventoryAborted;
    int64_t inventoryHashError;
    int64_t inventoryStoreItemError;
    int64_t importCount;
    int64_t importSuccess;
    int64_t importFail;
    int64_t inventoryReportSent;
    int64_t inventoryReportError;
    int64_t eventReportSent;
    int64_t eventReportError;
    int64_t eventReportDedup;
    int64_t eventReportDropped;
    int64_t eventReportInQueue;
    int64_t evtPreCreateProcess;
    int64_t evtPreCreateProcessHandled;
    int64_t evtPreMmapProcess;
    int64_t evtPreMmapProcessHandled;
    int64_t evtPreCreateProcessWithCmdLine;
    int64_t acProcessAllowCache;
    int64_t acProcessAllowBuilding;
    int64_t acProcessAllowImportingRuleset;
    int64_t acProcessErrorHash;
    int64_t acProcessErrorSid;
    int64_t acProcessErrorFileInfo;
    int64_t acProcessErrorLongPath;
    int64_t acProcessAllow;
    int64_t acProcessBlock;
    int64_t acProcessAllowUnrecognizedDetectOnly;
    int64_t acProcessBlockUnrecognized;
    int64_t evtFilePreCreate;
    int64_t evtFilePreCreateHandled;
    int64_t evtFilePostClose;
    int64_t evtFilePostChmod;
    int64_t evtFileRename;
    int64_t evtFileCloudFileIgnore;
    int64_t evtFileRemoteFileIgnore;
    int64_t evtFileCloudFileExecution;
    int64_t evtFileRemoteFileExecution;
    int64_t evtFileNotInterestedFile;
    int64_t acFileAllowCache;
    int64_t acFileAllowBuilding;
    int64_t acFileAllowImportingRuleset;
    int64_t acFileAllow;
    int64_t acFileBlock;
    int64_t acFileUnrecognizedLockdown;
    int64_t acFileUnrecognizedDetectOnly;
    int64_t acFileDrift;
    int64_t acFileErrorHash;
    int64_t acFileProcessImgPath;
    int64_t acFileErrorFileInfo;
    int64_t evtFilePreCreateFromContainer;
    int64_t evtFilePostCloseFromContainer;
    int64_t evtFilePostChmodFromContainer;
    int64_t evtFilePostRenameFromContainer;
    int64_t evtPreCreateProcessFromContainer;
    int64_t evtPreMmapProcessFromContainer;
    int64_t ctrlInterpreterMatched;
    int64_t ctrlMsiInstallationMatched;
    int64_t ctrlNotInFixedDriveForWL;
    int64_t engStart;
    int64_t engStartError;
    int64_t engStop;
    int64_t engStopError;
    int64_t engStoreItem;
    int64_t engStoreItemError;
    int64_t engAppCtl;
    int64_t engAppCtlError;
    int64_t engGetInventory;
    int64_t engGetInventoryError;
    int64_t engSetRuleset;
    int64_t engSetRulesetError;
    int64_t engGetMetrics;
    int64_t engGetMetricsError;
    int64_t engSetConfig;
    int64_t engSetConfigError;
    int64_t engPurgeDb;
    int64_t engPurgeDbError;
    int64_t engFlushDbBuffer;
    int64_t engFlushDbBufferError;
    uint8_t acScanSuccess;
    uint8_t acScanSuccessPad[7];
    int64_t acScanRetries;
    int64_t acScanFailedDirs;
    char *acengine; // owned
} EventDispatchAcMetrics;

// Real-time scan configuration.
typedef struct EventDispatchRtConfigMetrics {
    uint8_t marloFileScanEnabled;
    uint8_t mivoEnabled;
    uint8_t mivoReportEnabled;
    uint8_t scanEnabled;
    char scanSchedule[256];
} EventDispatchRtConfigMetrics;

#define EVENT_DISPATCH_METRICS_SIZE 16776
#define EVENT_DISPATCH_METRICS_OWNED_COUNT 9

typedef struct EventDispatchResultMetrics {
    EventDispatchRtscanMetrics rtscan;
    EventDispatchOdsMetrics ods;
    EventDispatchImMetrics im;
    EventDispatchMetaInvMetrics metaInv;
    EventDispatchSensorMetrics sensor;
    EventProviderMetrics syncProviders;  // dispatcher: events that arrived synchronously
    EventProviderMetrics asyncProviders; // dispatcher: events that arrived asynchronously
    EventDispatchAcMetrics ac;
    EventDispatchRtConfigMetrics rtConfig;
    char *spareTexts[2]; // owned
    uint64_t spareWords[26];
    char *topNScannedFiles; // owned; scan control's JSON array of its top-N scanned files
    char *topNBusyProcess;  // owned
    char *topNDirPath;      // owned
    char *topNSpare;        // owned
} EventDispatchResultMetrics;

// Data destructor of a metrics dispatch result: frees each present owned text, then the
// record. A null argument is ignored.
void EventDispatchResultMetricsFree(void *data);

#ifdef __cplusplus
}

static_assert(sizeof(EventDispatcherMetricsCounter) == 32, "counter group");
static_assert(sizeof(EventDispatcherPluginMetrics) == 256, "plugin metrics");
static_assert(sizeof(EventProviderFileMetrics) == 32 + 12 * 256, "file provider");
static_assert(sizeof(EventProviderProcMetrics) == 32 + 13 * 256, "process provider");
static_assert(sizeof(EventProviderNetMetrics) == 32 + 4 * 256, "network provider");
static_assert(sizeof(EventProviderMetrics) == 7520, "provider triple");
static_assert(sizeof(EventDispatchRtscanMetrics) == 56, "per-file service block");
static_assert(sizeof(EventDispatchOdsMetrics) == 16, "on-demand scan block");
static_assert(sizeof(EventDispatchImMetrics) == 128, "integrity block");
static_assert(sizeof(EventDispatchMetaInvMetrics) == 256, "inventory block");
static_assert(sizeof(EventDispatchAcMetrics) == 752, "application-control block");
static_assert(offsetof(EventDispatchAcMetrics, acScanSuccess) == 720, "ac flag slot");
static_assert(sizeof(EventDispatchRtConfigMetrics) == 260, "real-time configuration block");

static_assert(offsetof(EventDispatchResultMetrics, rtscan) == 0, "rtscan offset");
static_assert(offsetof(EventDispatchResultMetrics, ods) == 56, "ods offset");
static_assert(offsetof(EventDispatchResultMetrics, im) == 72, "im offset");
static_assert(offsetof(EventDispatchResultMetrics, metaInv) == 200, "metainv offset");
static_assert(offsetof(EventDispatchResultMetrics, sensor) == 456, "sensor offset");
static_assert(offsetof(EventDispatchResultMetrics, syncProviders) == 464, "sync providers offset");
static_assert(offsetof(EventDispatchResultMetrics, asyncProviders) == 7984, "async providers offset");
static_assert(offsetof(EventDispatchResultMetrics, ac) == 15504, "ac offset");
static_assert(offsetof(EventDispatchResultMetrics, rtConfig) == 16256, "rt config offset");
static_assert(offsetof(EventDispatchResultMetrics, spareTexts) == 16520, "spare texts offset");
static_assert(offsetof(EventDispatchResultMetrics, topNScannedFiles) == 16744, "top-N offset");
static_assert(offsetof(EventDispatchResultMetrics, topNSpare) == 16768, "last owned text offset");
static_assert(sizeof(EventDispatchResultMetrics) == EVENT_DISPATCH_METRICS_SIZE, "metrics record size");
#endif
