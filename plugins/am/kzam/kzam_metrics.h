// The metrics document ("MetricsEvent"), the answer to request 22: one fixed tree of embedded
// elements (IM, Sensor, MetaInv, AC, AM, Platform). Every attribute is a public member named
// like the attribute and every child a member named like its element; all attributes start
// without a value except Platform's name ("Solaris").
#pragma once

#include <stdint.h>

#include "kza_core.h"
#include "kzam_records.h"

namespace KzaPluginAm {

// --- items named at run time -------------------------------------------------------------

// A count and its total time. The element name is given by the parent (initElementName).
class CMetricsItemPerf : public KzaCore::XMLObject {
public:
    // The name does not come from a static ElementName as in the fixed classes below;
    // GetElementName returns the stored m_elementName, so this one class serves every differently
    // named item.
    CMetricsItemPerf();
    // Sets the element name from narrow text (current locale conversion); NULL gives none.
    void initElementName(const char *name);
    // The pointer reads the wxString member, so it changes if initElementName is called again and
    // must not outlive this object.
    const wchar_t *ElementName() const { return m_elementName.wc_str(); }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // The parameters are named for count and totalTimeInUs; both are long long, so swapped
    // arguments still compile without complaint.
    void SetMetrics(long long count, long long time);

    // The figures are public, so they can also be written directly instead of through SetMetrics.
    long long count;
    long long totalTimeInUs;

protected:
    // Protected so that derived items, including every event element of the provider groups, use
    // this one name slot instead of keeping their own.
    wxString m_elementName;
};

// The same with the figures of flagged deliveries.
class CMetricsLinuxItemPerf : public CMetricsItemPerf {
public:
    CMetricsLinuxItemPerf();
    // Its parameters match otherNsCount and otherNsTotalTimeInUs, as SetMetrics matches the
    // inherited count and time pair.
    void SetOtherNsMetrics(long long count, long long time);

    // Kept apart from the inherited count and totalTimeInUs, so each such element carries two
    // pairs of figures.
    long long otherNsCount;
    long long otherNsTotalTimeInUs;
};

// A failure item with its own count and time plus three sub-items; the sub-items are plain
// CMetricsItemPerf, so each is named only through initElementName, like any run-time item.
class CMetricsFailureItemPerf : public CMetricsItemPerf {
public:
    CMetricsFailureItemPerf();

    CMetricsItemPerf accessDeny;
    CMetricsItemPerf sharingViolation;
    CMetricsItemPerf fileNotExist;
};

// Not derived from CMetricsItemPerf: it has no count and time pair, only cache figures, and keeps
// its own private name slot.
class CMetricsCacheItemPerf : public KzaCore::XMLObject {
public:
    CMetricsCacheItemPerf();
    void initElementName(const char *name);
    const wchar_t *ElementName() const { return m_elementName.wc_str(); }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Six arguments in field order; hitRate goes into a long long, so a double passed here
    // converts implicitly, and 0.87 would arrive as 0.
    void SetMetrics(long long count, long long totalSize, long long hits, long long checks, long long dropped,
                    long long hitRate);

    long long count;
    long long totalSizeInBytes;
    long long numOfCacheHit;
    long long numOfCacheCheck;
    long long numOfCacheDroppedItem;
    long long cacheHitRate;

private:
    wxString m_elementName;
};

// Like the cache item, it keeps a private name slot and no count and time pair; its only figures
// are the nine filtering counts.
class CMetricsFilteringItemPerf : public KzaCore::XMLObject {
public:
    CMetricsFilteringItemPerf();
    void initElementName(const char *name);
    const wchar_t *ElementName() const { return m_elementName.wc_str(); }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Nine long long parameters in the order of the nine fields below; because all share one type,
    // the compiler does not catch a misplaced argument.
    void SetMetrics(long long active, long long total, long long process, long long file, long long registry,
                    long long connection, long long dnsQuery, long long portListen, long long userAccount);

    long long activeFilteringCount;
    long long totalFilteredCount;
    long long processActTotalFilteredCount;
    long long fileActTotalFilteredCount;
    long long registryActTotalFilteredCount;
    long long connectionActTotalFilteredCount;
    long long dnsQueryActTotalFilteredCount;
    long long portlistenActTotalFilteredCount;
    long long userAccountActTotalFilteredCount;

private:
    wxString m_elementName;
};

// One thread pool of the daemon; named by ThreadPoolEvent.
class CPlatformSpecifiedThreadPoolObject : public KzaCore::XMLObject {
public:
    // There is no setter: the owner fills the figures below directly and names the pool through
    // initElementName.
    CPlatformSpecifiedThreadPoolObject();
    void initElementName(const char *name);
    const wchar_t *ElementName() const { return m_elementName.wc_str(); }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // The thread figures are int, while the two dequeue totals below are long long and so have the
    // wider range.
    int minAllowedThreads;
    int maxAllowedThreads;
    int currentThreads;
    int unprocessedDataCount;
    long long totalDequeueCount;
    long long totalDequeueTimeInUs;

private:
    wxString m_elementName;
};

// The dispatcher's figures of one event: its own totals and one child per listening module.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
public:
    // An event element: it inherits count, time and the otherNs pair from CMetricsLinuxItemPerf,
    // and its tag is whatever name initElementName gave it.
    CProviderLinuxPluginMetricsEvent();

    // The dispatcher's metrics record keeps the module slots in this order, which is not the
    // order of the children (its fifth slot is MetaInv, its sixth BmEngine).
    static const uint32_t kDispatcherSlotModule[7];
    // The child that reports deliveries to one of the seven measured modules; null for any
    // other module.
    CMetricsLinuxItemPerf *ModuleChild(uint32_t moduleId);
    // The child for the n-th module slot of a dispatcher record; null when out of range.
    CMetricsLinuxItemPerf *SlotChild(size_t slot);

    // There are seven module children, one for each of the seven entries of kDispatcherSlotModule;
    // through that table, slot 4 reaches MetaInv, not BmEngine, the fifth member here.
    CMetricsLinuxItemPerf Am;
    CMetricsLinuxItemPerf Ac;
    CMetricsLinuxItemPerf Im;
    CMetricsLinuxItemPerf Sensor;
    CMetricsLinuxItemPerf BmEngine;
    CMetricsLinuxItemPerf MetaInv;
    CMetricsLinuxItemPerf Pluvex;
};

// --- common-metrics bases (no element name of their own) ----------------------------------

class CScanCommonMetrics : public KzaCore::XMLObject {
public:
    // Base of ScanFileSuccess, ScanFileFail and ScanFileSkip; the two totals come from here, and
    // each derived class adds its own breakdown children.
    CScanCommonMetrics();
    void SetMetrics(long long count, long long time);

    long long totalFileScanCount;
    long long totalFileScanTimeInUs;
};

// Group totals of a provider; its children are the group's event elements in event-ID order.
class CProviderCommonMetrics : public KzaCore::XMLObject {
public:
    // Base of the three provider groups; the derived classes supply the tag and the event members,
    // while the four totals here stay attributes of the group element.
    CProviderCommonMetrics();
    void SetMetrics(long long count, long long time);
    // The group-level counterpart of CMetricsLinuxItemPerf::SetOtherNsMetrics, for the second pair
    // of totals.
    void SetOtherNsMetrics(long long count, long long time);
    // The n-th event element of the group; null when out of range.
    CProviderLinuxPluginMetricsEvent *Event(size_t n);
    // Given that the children are the event elements, this is 12 for FileEvents (0x8C to 0x97
    // inclusive), 13 for ProcessEvents and 4 for NetworkEvents.
    size_t EventCount() const { return GetChildCount(); }

    long long totalCount;
    long long totalTimeInUs;
    long long otherNsTotalCount;
    long long otherNsTotalTimeInUs;
};

// An element of six switches and no children; it sits inside the configuration realtimeScan.
class CBMConfigurationMetrics : public KzaCore::XMLObject {
public:
    CBMConfigurationMetrics();
    static const wchar_t *ElementName() { return L"behaviorMonitor"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool suspiciousActivityDetectionEnabled;
    bool antiExploitEnabled;
    bool ransomwareDetectionEnabled;
    bool documentRecoveryEnabled;
    bool mivoEnabled;
    bool mivoReportEnabled;
};

// Two switches; it is the second child of the configuration realtimeScan.
class CMLConfigurationMetrics : public KzaCore::XMLObject {
public:
    CMLConfigurationMetrics();
    static const wchar_t *ElementName() { return L"machineLearning"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool marloFileScanEnabled;
    bool marloBehaviorEnabled;
};

// Settings summary of real-time scanning (under scanConfiguration).
class CRTScanConfigurationMetrics : public KzaCore::XMLObject {
public:
    // Shares the tag realtimeScan with CRealtimeScanCommonMetricsEvent; only the parent tells them
    // apart, scanConfiguration here and AM there.
    CRTScanConfigurationMetrics();
    static const wchar_t *ElementName() { return L"realtimeScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CBMConfigurationMetrics behaviorMonitor;
    CMLConfigurationMetrics machineLearning;
    bool scanEnabled;
    wxString scanSchedule;
};

// A wrapper whose one child is the configuration realtimeScan; AM holds it as its first member.
class CScanConfigurationMetrics : public KzaCore::XMLObject {
public:
    CScanConfigurationMetrics();
    static const wchar_t *ElementName() { return L"scanConfiguration"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CRTScanConfigurationMetrics realtimeScan;
};

// Adds two breakdown items split into remote and local; as CMetricsItemPerf, they get those names
// only through initElementName.
class CMetricsFileScanSuccess : public CScanCommonMetrics {
public:
    CMetricsFileScanSuccess();
    static const wchar_t *ElementName() { return L"ScanFileSuccess"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsItemPerf RemoteScanFileSuccess;
    CMetricsItemPerf LocalScanFileSuccess;
};

// Ten breakdown items, five local and five remote, with each kind once per side; GetAttributeFail
// comes first on the local side but last on the remote side.
class CMetricsFileScanFail : public CScanCommonMetrics {
public:
    CMetricsFileScanFail();
    static const wchar_t *ElementName() { return L"ScanFileFail"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsItemPerf LocalGetAttributeFail;
    CMetricsItemPerf LocalAccessDeny;
    CMetricsItemPerf LocalSharingViolation;
    CMetricsItemPerf LocalFileNotExist;
    CMetricsItemPerf LocalOthers;
    CMetricsItemPerf RemoteAccessDeny;
    CMetricsItemPerf RemoteSharingViolation;
    CMetricsItemPerf RemoteFileNotExist;
    CMetricsItemPerf RemoteOthers;
    CMetricsItemPerf RemoteGetAttributeFail;
};

// Six skip reasons, each with a count and a time, not split into local and remote as ScanFileFail
// is.
class CMetricsFileScanSkip : public CScanCommonMetrics {
public:
    CMetricsFileScanSkip();
    static const wchar_t *ElementName() { return L"ScanFileSkip"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsItemPerf FolderExclusion;
    CMetricsItemPerf ExtensionExclusion;
    CMetricsItemPerf FileExclusion;
    CMetricsItemPerf NetworkDrive;
    CMetricsItemPerf ScanFileCacheHit;
    CMetricsItemPerf Others;
};

// Outcomes of real-time scans (directly under AM).
class CRealtimeScanCommonMetricsEvent : public KzaCore::XMLObject {
public:
    // Holds only the three outcome groups; manualScan and scheduleScan add three task items on top
    // of the same three classes.
    CRealtimeScanCommonMetricsEvent();
    static const wchar_t *ElementName() { return L"realtimeScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsFileScanSuccess ScanFileSuccess;
    CMetricsFileScanFail ScanFileFail;
    CMetricsFileScanSkip ScanFileSkip;
};

// Outcomes are built first, the task items written first.
class CManualScanCommonMetricsEvent : public KzaCore::XMLObject {
public:
    // The same three outcome groups as realtimeScan plus three task items named at run time.
    CManualScanCommonMetricsEvent();
    static const wchar_t *ElementName() { return L"manualScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsFileScanSuccess ScanFileSuccess;
    CMetricsFileScanFail ScanFileFail;
    CMetricsFileScanSkip ScanFileSkip;
    CMetricsItemPerf ManualScanTaskComplete;
    CMetricsItemPerf ManualScanTaskFail;
    CMetricsItemPerf ManualScanTaskCreate;
};

// Mirrors manualScan with ScheduleScan task items; all three scan kinds share the outcome classes,
// so a change to one of those classes reaches all of them.
class CScheduleScanCommonMetricsEvent : public KzaCore::XMLObject {
public:
    CScheduleScanCommonMetricsEvent();
    static const wchar_t *ElementName() { return L"scheduleScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CMetricsFileScanSuccess ScanFileSuccess;
    CMetricsFileScanFail ScanFileFail;
    CMetricsFileScanSkip ScanFileSkip;
    CMetricsItemPerf ScheduleScanTaskComplete;
    CMetricsItemPerf ScheduleScanTaskFail;
    CMetricsItemPerf ScheduleScanTaskCreate;
};

// Three int attributes and three text attributes; metrics, telemetry and psmetric carry their
// content as text rather than as child elements.
class CZeapiEngineMetrics : public KzaCore::XMLObject {
public:
    CZeapiEngineMetrics();
    static const wchar_t *ElementName() { return L"zeapiEngine"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int scanFlag;
    int disableReason;
    int telemetryEnable;
    wxString metrics;
    wxString telemetry;
    wxString psmetric;
};

// A wrapper with a single child; AM holds it as zeapi.
class CCommonZeapiMetrics : public KzaCore::XMLObject {
public:
    CCommonZeapiMetrics();
    static const wchar_t *ElementName() { return L"zeapi"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CZeapiEngineMetrics zeapiEngine;
};

// This is the AM tag under MetricsEvent; Platform has its own AM element,
// CPlatformSpecifiedAMMetricsEvent, with the same tag but only OdsScan inside.
class CAmMetricsEvent : public KzaCore::XMLObject {
public:
    CAmMetricsEvent();
    static const wchar_t *ElementName() { return L"AM"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CScanConfigurationMetrics scanConfiguration;
    CRealtimeScanCommonMetricsEvent realtimeScan;
    CManualScanCommonMetricsEvent manualScan;
    CScheduleScanCommonMetricsEvent scheduleScan;
    CCommonZeapiMetrics zeapi;
};

// One switch and three int counters; this is the only child of the Platform AM element.
class CODScanLinuxMetricsEvent : public KzaCore::XMLObject {
public:
    CODScanLinuxMetricsEvent();
    static const wchar_t *ElementName() { return L"OdsScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool mtOdsEnabled;
    int numOfThreadScanCount;
    int numOfQueuedTask;
    int numOfBypassScan;
};

class CPlatformSpecifiedAMMetricsEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedAMMetricsEvent();
    // Same tag as CAmMetricsEvent, so a search for an AM element by name alone finds either one,
    // depending on whether it starts at MetricsEvent or at Platform.
    static const wchar_t *ElementName() { return L"AM"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CODScanLinuxMetricsEvent OdsScan;
};

// Three text attributes; their lists are carried as single strings, not as child elements.
class CTelemetryMetricsEvent : public KzaCore::XMLObject {
public:
    CTelemetryMetricsEvent();
    static const wchar_t *ElementName() { return L"Telemetry"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString topNScannedFiles;
    wxString topNBusyProcess;
    wxString topNDirPath;
};

// File events 0x11908C to 0x119097, in event-ID order.
class CProviderLinuxFileMetricsEvent : public CProviderCommonMetrics {
public:
    // Twelve event members, one per ID from 0x11908C to 0x119097, so Event(0) is fileCreated and
    // Event(11) is fileRenamed.
    CProviderLinuxFileMetricsEvent();
    static const wchar_t *ElementName() { return L"FileEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxPluginMetricsEvent fileCreated;
    CProviderLinuxPluginMetricsEvent fileTryOpen;
    CProviderLinuxPluginMetricsEvent fileOpened;
    CProviderLinuxPluginMetricsEvent fileModified;
    CProviderLinuxPluginMetricsEvent fileTryDelete;
    CProviderLinuxPluginMetricsEvent fileDeleted;
    CProviderLinuxPluginMetricsEvent fileTryChmod;
    CProviderLinuxPluginMetricsEvent fileChmoded;
    CProviderLinuxPluginMetricsEvent fileTryChown;
    CProviderLinuxPluginMetricsEvent fileChowned;
    CProviderLinuxPluginMetricsEvent fileTryRename;
    CProviderLinuxPluginMetricsEvent fileRenamed;
};

// Process events 0x119100 to 0x119104 and 0x119107 to 0x11910E, in event-ID order.
class CProviderLinuxProcMetricsEvent : public CProviderCommonMetrics {
public:
    // Thirteen members: five for 0x119100 to 0x119104 and eight for 0x119107 to 0x11910E. With no
    // member for 0x119105 or 0x119106, Event(5) is procTerminatePre, for 0x119107, and 0x11910E
    // maps to Event(12), procModifyProcPre.
    CProviderLinuxProcMetricsEvent();
    static const wchar_t *ElementName() { return L"ProcessEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxPluginMetricsEvent procCommon;
    CProviderLinuxPluginMetricsEvent procCreatePre;
    CProviderLinuxPluginMetricsEvent procCreatePost;
    CProviderLinuxPluginMetricsEvent procClonePre;
    CProviderLinuxPluginMetricsEvent procClonePost;
    CProviderLinuxPluginMetricsEvent procTerminatePre;
    CProviderLinuxPluginMetricsEvent procTerminatePost;
    CProviderLinuxPluginMetricsEvent procMmapPre;
    CProviderLinuxPluginMetricsEvent procMmapPost;
    CProviderLinuxPluginMetricsEvent procModifyPre;
    CProviderLinuxPluginMetricsEvent procModifyMemPre;
    CProviderLinuxPluginMetricsEvent procModifyRegsPre;
    CProviderLinuxPluginMetricsEvent procModifyProcPre;
};

// Network events 0x119140 to 0x119143, in event-ID order.
class CProviderLinuxNetMetricsEvent : public CProviderCommonMetrics {
public:
    // Four members for 0x119140 to 0x119143, so Event(n) is the element for ID 0x119140 + n, for n
    // from 0 to 3.
    CProviderLinuxNetMetricsEvent();
    static const wchar_t *ElementName() { return L"NetworkEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxPluginMetricsEvent netDnsQueryPre;
    CProviderLinuxPluginMetricsEvent netConnectPre;
    CProviderLinuxPluginMetricsEvent netListenPost;
    CProviderLinuxPluginMetricsEvent netAcceptPost;
};

// Sync and Async hold separate instances of the same three group classes, so figures recorded
// under one never show up under the other.
class CProviderLinuxSyncMetrics : public KzaCore::XMLObject {
public:
    CProviderLinuxSyncMetrics();
    static const wchar_t *ElementName() { return L"Sync"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxFileMetricsEvent FileEvents;
    CProviderLinuxProcMetricsEvent ProcessEvents;
    CProviderLinuxNetMetricsEvent NetworkEvents;
};

// Same shape as Sync; only the tag differs, so one routine can walk either.
class CProviderLinuxAsyncMetrics : public KzaCore::XMLObject {
public:
    CProviderLinuxAsyncMetrics();
    static const wchar_t *ElementName() { return L"Async"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxFileMetricsEvent FileEvents;
    CProviderLinuxProcMetricsEvent ProcessEvents;
    CProviderLinuxNetMetricsEvent NetworkEvents;
};

// Holding both Sync and Async gives two copies of every group, 2 × (12 + 13 + 4) = 58 event
// elements in all.
class CPlatformSpecifiedProviderMetricsEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedProviderMetricsEvent();
    static const wchar_t *ElementName() { return L"EventProvider"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CProviderLinuxSyncMetrics Sync;
    CProviderLinuxAsyncMetrics Async;
};

// Status of the process as attributes only; every figure is int except the text cpuLabel.
class CPlatformSpecifiedProcessStatusMetricsEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedProcessStatusMetricsEvent();
    static const wchar_t *ElementName() { return L"ProcessStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int pid;
    int ppid;
    int threads;
    // The kilobyte figures are int, so they reach at most 2147483647 KB, about 2 TiB.
    int virtualMemSizeInKb;
    int virtualMemMaxSizeInKb;
    int physicalMemSizeInKb;
    int physicalMemMaxSizeInKb;
    int heapMemLimitSizeInKb;
    int heapMemAllocatedSizeInKb;
    int heapMemAllocatedMaxSizeInKb;
    int heapMemAllocatedInUsedSizeInKb;
    int heapMemFreedSizeInKb;
    int outOfMemRestartCount;
    int cmdThreadHangedRestartCount;
    int threadPoolModeChangedRestartCount;
    int fdLeaksRestartCount;
    wxString cpuLabel;
};

// Six pool children of one class, so only the names they are given tell them apart in the output.
class CPlatformSpecifiedThreadPoolEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedThreadPoolEvent();
    static const wchar_t *ElementName() { return L"ThreadPoolEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CPlatformSpecifiedThreadPoolObject syncThreadPool;
    CPlatformSpecifiedThreadPoolObject asyncThreadPool;
    CPlatformSpecifiedThreadPoolObject singleThreadPool;
    CPlatformSpecifiedThreadPoolObject syncProcessThreadPool;
    CPlatformSpecifiedThreadPoolObject syncFileThreadPool;
    CPlatformSpecifiedThreadPoolObject asyncCommonThreadPool;
    // These four counters belong to the element as a whole, beside the pools rather than inside
    // any one of them.
    int maxConcurrentEventCount;
    int concurrentEventCount;
    int dropEventCount;
    int mode;
};

// Two int attributes and no children.
class CPlatformSpecifiedIPCStatusEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedIPCStatusEvent();
    static const wchar_t *ElementName() { return L"IPCStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int numOfActiveCmdThreads;
    int numOfActiveCmdThreadsOverTimeout;
};

// A flat element: states and switches as int, the kernel version and the registered event lists as
// text, and no child elements.
class CPlatformSpecifiedRealTimeHookEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedRealTimeHookEvent();
    static const wchar_t *ElementName() { return L"RealTimeHook"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString kernelVersion;
    int realTimeHookSupported;
    int realTimeHookEnabled;
    int kspFound;
    int realTimeHookInstalled;
    int realTimeHookState;
    wxString realTimeHookRegEvents;
    int nativeHookEnabled;
    int nativeHookFanotifySupported;
    int nativeHookFanotifyInstalled;
    int nativeHookFanotifyState;
    wxString nativeHookFanotifyRegEvents;
    int driverOffline;
    int driverFallback;
};

// A single text attribute carrying a whole report, the same layout as Sensor.
class CPlatformSpecifiedBmMetricsEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedBmMetricsEvent();
    static const wchar_t *ElementName() { return L"Bm"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString metricsReport;
};

// A single int attribute; this is the first child of Config.
class CLinuxContainerConfigMetrics : public KzaCore::XMLObject {
public:
    CLinuxContainerConfigMetrics();
    static const wchar_t *ElementName() { return L"Container"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int containerProtection;
};

// Six text attributes, three kinds each in a plain form and an All form, with the lists carried as
// strings.
class CLinuxKernelExclusion : public KzaCore::XMLObject {
public:
    CLinuxKernelExclusion();
    static const wchar_t *ElementName() { return L"KernelExclusion"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString file;
    wxString dir;
    wxString process;
    wxString fileAll;
    wxString dirAll;
    wxString processAll;
};

// Groups the container and kernel exclusion settings; this is the last element member of Platform.
class CPlatformSpecifiedConfigMetrics : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedConfigMetrics();
    static const wchar_t *ElementName() { return L"Config"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CLinuxContainerConfigMetrics Container;
    CLinuxKernelExclusion KernelExclusion;
};

class CPlatformSpecifiedMetricsEvent : public KzaCore::XMLObject {
public:
    CPlatformSpecifiedMetricsEvent();
    static const wchar_t *ElementName() { return L"Platform"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Stores the UTF-8 text (empty for NULL or invalid UTF-8) and marks name present.
    void SetName(const char *text);

    CPlatformSpecifiedAMMetricsEvent AM;
    CTelemetryMetricsEvent Telemetry;
    CPlatformSpecifiedProviderMetricsEvent EventProvider;
    CPlatformSpecifiedProcessStatusMetricsEvent ProcessStatus;
    CPlatformSpecifiedThreadPoolEvent ThreadPoolEvent;
    CPlatformSpecifiedIPCStatusEvent IPCStatus;
    CPlatformSpecifiedRealTimeHookEvent RealTimeHook;
    CPlatformSpecifiedBmMetricsEvent Bm;
    CPlatformSpecifiedConfigMetrics Config;
    // The only attribute that starts with a value; SetName(NULL) leaves it present but empty
    // rather than restoring that value.
    wxString name;
};

// Fifteen long long counters and the text imengine, with no child elements.
class CIMMetricsEvent : public KzaCore::XMLObject {
public:
    CIMMetricsEvent();
    static const wchar_t *ElementName() { return L"IM"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    long long evtPostClose;
    long long evtPostRename;
    long long evtPostDelete;
    long long evtPostCHOWN;
    long long evtPostCHMOD;
    long long evtQFullDropped;
    long long evtDedupDropped;
    long long filterExtension;
    long long filterFolder;
    long long filterExclusion;
    long long ctrlSendReport;
    long long ctrlSendReportError;
    long long scanSuccess;
    long long scanRetries;
    long long scanFailedDirs;
    wxString imengine;
};

// A single text attribute, the same layout as Platform's Bm.
class CSensorMetricsEvent : public KzaCore::XMLObject {
public:
    CSensorMetricsEvent();
    static const wchar_t *ElementName() { return L"Sensor"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString metricsReport;
};

// Flat counters in two blocks, each opened by its own version text: engineVersion before the cache
// figures and processTableVersion before the process figures.
class CMetaInvMetricsEvent : public KzaCore::XMLObject {
public:
    CMetaInvMetricsEvent();
    static const wchar_t *ElementName() { return L"MetaInv"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString engineVersion;
    long long numOfCacheQuery;
    long long numOfCacheMiss;
    long long numOfCacheHit;
    long long numOfCachePartialHit;
    long long numOfCacheOutOfDate;
    long long numOfCacheNodeWipeOut;
    long long numOfFileTypeCacheHit;
    long long numOfFileTypeCacheMiss;
    long long numOfFileTypeCacheOutOfDate;
    long long numOfFileTypeCacheNodeWipeOut;
    long long numOfFileTypeHelpFuncCalled;
    wxString processTableVersion;
    long long numOfProcessClone;
    long long numOfProcessCreate;
    long long numOfProcessNode;
    long long numOfProcessQuery;
    long long numOfProcessQueryMiss;
    long long numOfProcessMemError;
    long long numOfProcessTerminateNotRecv;
    long long numOfProcessTerminateNotFound;
    long long numOfProcessEventBypass;
    long long numOfProcessActive;
    long long numOfProcessInfoTableRebuild;
    long long numOfHelpFuncCalled;
    long long numOfWaitInHashCalculation;
};

// Derives from CAmObject, like CMetricsEvent, and not from XMLObject directly; it is a flat
// element of many counters plus the text acengine.
class CAcMetricsEvent : public CAmObject {
public:
    CAcMetricsEvent();
    static const wchar_t *ElementName() { return L"AC"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int inventoryBuildStatus;
    long long inventoryScanTimeStart;
    long long inventoryScanTimeEnd;
    long long inventoryDriveVisited;
    long long inventoryAdsVisited;
    long long inventoryCloudFileVisited;
    long long inventoryFolderVisited;
    long long inventoryItemsVisited;
    long long inventoryItemsInventoried;
    long long inventoryBytesInventoried;
    long long inventoryAborted;
    long long inventoryHashError;
    long long inventoryStoreItemError;
    long long importCount;
    long long importSuccess;
    long long importFail;
    long long inventoryReportSent;
    long long inventoryReportError;
    long long eventReportSent;
    long long eventReportError;
    long long eventReportDedup;
    long long eventReportDropped;
    long long eventReportInQueue;
    long long evtPreCreateProcess;
    long long evtPreCreateProcessEx;
    long long evtPreCreateProcessHandled;
    long long evtPreMmapProcess;
    long long evtPreMmapProcessHandled;
    long long evtPreCreateProcessWithCmdLine;
    long long acProcessAllowCache;
    long long acProcessAllowBuilding;
    long long acProcessAllowImportingRuleset;
    long long acProcessAllow;
    long long acProcessBlock;
    long long acProcessBlockUnrecognized;
    long long acProcessAllowUnrecognizedDetectOnly;
    long long acProcessErrorHash;
    long long acProcessErrorSid;
    long long acProcessErrorFileInfo;
    long long acProcessErrorLongPath;
    long long acProcessHashCount;
    long long evtFilePreCreate;
    long long evtFilePreCreateHandled;
    long long evtFilePostClose;
    long long evtFilePostChmod;
    long long evtFileRename;
    long long evtFileCloudFileIgnore;
    long long evtFileRemoteFileIgnore;
    long long evtFileCloudFileExecution;
    long long evtFileRemoteFileExecution;
    long long evtFileNotInterestedFile;
    long long acFileAllowCache;
    long long acFileAllowBuilding;
    long long acFileAllowImportingRuleset;
    long long acFileAllow;
    long long acFileBlock;
    long long acFileUnrecognizedLockdown;
    long long acFileUnrecognizedDetectOnly;
    long long acFileDrift;
    long long acFileErrorHash;
    long long acFileProcessImgPath;
    long long acFileErrorFileInfo;
    long long acFileHashCount;
    long long evtFilePreCreateFromContainer;
    long long evtFilePostCloseFromContainer;
    long long evtFilePostChmodFromContainer;
    long long evtFilePostRenameFromContainer;
    long long evtPreCreateProcessFromContainer;
    long long evtPreMmapProcessFromContainer;
    long long ctrlInterpreterMatched;
    long long ctrlMsiInstallationMatched;
    long long ctrlNotInFixedDriveForWL;
    long long ctrlDropFileEvtReportQueueFull;
    long long ctrlDropProcessEvtReportQueueFull;
    wxString acengine;
    long long engStart;
    long long engStartError;
    long long engStop;
    long long engStopError;
    long long engStoreItem;
    long long engStoreItemError;
    long long engAppCtl;
    long long engAppCtlError;
    long long engGetInventory;
    long long engGetInventoryError;
    long long engSetRuleset;
    long long engSetRulesetError;
    long long engGetMetrics;
    long long engGetMetricsError;
    long long engSetConfig;
    long long engSetConfigError;
    long long engPurgeDb;
    long long engPurgeDbError;
    long long engFlushDbBuffer;
    long long engFlushDbBufferError;
    // A bool here, while IM's scanSuccess is a long long counter; the retry and failed-directory
    // figures after it stay counters.
    bool acScanSuccess;
    long long acScanRetries;
    long long acScanFailedDirs;
};

// A list element whose items are CAcMetricsEvent objects, each written under the tag AC.
class CAcMetricsEvents : public KzaCore::XMLObjectList {
public:
    CAcMetricsEvents();
    static const wchar_t *ElementName() { return L"AcMetricsEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Reuses the item class's static name, so a change to the AC tag reaches the list as well.
    const wchar_t *ChildElementName() const override { return CAcMetricsEvent::ElementName(); }
    // Allocates a new item with new on each call; whoever receives the pointer is responsible for
    // deleting it.
    KzaCore::XMLObject *CreateListElement() const override { return new CAcMetricsEvent(); }
};

// The answer to request 22: the whole fixed tree in one object.
class CMetricsEvent : public CAmObject {
public:
    // Root of the fixed tree: the members hold IM, MetaInv, Sensor, AC, AM and Platform in that
    // order, followed by the root's own attributes.
    CMetricsEvent();
    static const wchar_t *ElementName() { return L"MetricsEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CIMMetricsEvent IM;
    CMetaInvMetricsEvent MetaInv;
    CSensorMetricsEvent Sensor;
    CAcMetricsEvent AC;
    CAmMetricsEvent AM;
    CPlatformSpecifiedMetricsEvent Platform;
    // Root attributes: two time stamps named in microseconds and an elapsed figure named in
    // seconds, so the units differ within one element.
    long long formatVersion;
    long long KzspState;
    wxString version;
    long long startTimeInUs;
    long long currentTimeInUs;
    long long elapsedTimeInSec;
};

// A list of whole trees, each item written under the tag MetricsEvent.
class CMetricsEvents : public KzaCore::XMLObjectList {
public:
    CMetricsEvents();
    static const wchar_t *ElementName() { return L"MetricsEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CMetricsEvent::ElementName(); }
    // Each call builds a complete CMetricsEvent with all of its embedded elements; the caller
    // receives ownership of the allocation.
    KzaCore::XMLObject *CreateListElement() const override { return new CMetricsEvent(); }
};

} // namespace KzaPluginAm
