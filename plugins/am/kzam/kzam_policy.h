// The policy and status documents of the anti-malware plug-in: global policy
// ("AmGlobalConfig"), VM policy ("AmSecurityConfig"), status answers and the scan request.
// Every attribute is a public member named exactly like the attribute; every child is an
// embedded member named like its element.
#pragma once

#include "kza_core.h"

namespace KzaPluginAm {

// The tag is "TuvoSetting", which differs in case from the class name. Anything that matches
// elements must compare against ElementName(), not the class name.
class CAmTUVOSetting : public KzaCore::XMLObject {
public:
    CAmTUVOSetting();
    // The static tag lets code get an element name without an instance, as the list classes'
    // ChildElementName() does below. GetElementName() forwards to it, so for every class in this
    // header the virtual and the static name give the same string.
    static const wchar_t *ElementName() { return L"TuvoSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool tesselEnabled;
    wxString tesselServers;
    bool useGlobalScanServer;
    wxString globalScanServer;
    bool disableVerifyPeer;
    // The proxy appears here in two forms: this int id, and the inline host, port, user, password
    // and flags further down. Both sit in the same element and nothing in the type ties one to the
    // other.
    int tesselProxyIDForGlobal;
    bool tesselAllowFallbackToGlobal;
    wxString proxyHost;
    bool proxyEnable;
    wxString proxyUser;
    wxString proxyPasswd;
    bool proxyAuth;
    // proxyPort is a plain int, so the type itself does not confine it to 0..65535.
    int proxyPort;
};

class CAmQuarantineSetting : public KzaCore::XMLObject {
public:
    CAmQuarantineSetting();
    static const wchar_t *ElementName() { return L"QuarantineSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // These are three independent ints. Nothing in this class relates the guest limit to the
    // overall limit.
    int maxQuarantinedSpaceMB;
    int maxGuestQuarantinedSpaceMB;
    // With a 32-bit int the largest storable value is 2147483647. A byte count such as 3000000000
    // does not fit in this field.
    int maxQuarantinedFileSizeBytes;
};

class CAmAntiSpywareSetting : public KzaCore::XMLObject {
public:
    CAmAntiSpywareSetting();
    static const wchar_t *ElementName() { return L"AntiSpywareSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool approvedListEnabled;
    // The approved entries arrive as one wxString, not as a list element. Any splitting into
    // single entries is left to the code that reads this field.
    wxString approvedSpywares;
};

class CAmScanLimitationSetting : public KzaCore::XMLObject {
public:
    CAmScanLimitationSetting();
    static const wchar_t *ElementName() { return L"ScanLimitationSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int maxFileScanSize;
    bool multiThreadScan;
    // The count is stored separately from multiThreadScan, so it keeps its value even while the
    // bool is false.
    int multiThreadScanCount;
};

class CAmScanOptionSetting : public KzaCore::XMLObject {
public:
    CAmScanOptionSetting();
    static const wchar_t *ElementName() { return L"ScanOptionSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool enableQrspRTSWriteEventDeferredScan;
    bool enableWriteDeferredScan;
    // Each list-like option in this element is a single wxString rather than an XMLObjectList
    // child.
    wxString skipFileSystemTypeListForOnDemandScan;
    wxString skipFileSystemTypeListForRTScan;
    wxString disabledOstrelEventIDList;
    bool eventDenyListEnabled;
};

class CAmZeapiXSetting : public KzaCore::XMLObject {
public:
    CAmZeapiXSetting();
    static const wchar_t *ElementName() { return L"ZeapiXSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool scanEnabled;
    bool fetchPatternWithNewAuid;
    bool whiteParentProcessEnabled;
    bool enableZeapixAssessmentMode;
};

// The tag is "TVNFeedbackSetting", not the class name. The member that embeds this type in
// CAmGlobalConfig is named after the tag.
class CTVNFeedbackConfiguration : public KzaCore::XMLObject {
public:
    CTVNFeedbackConfiguration();
    static const wchar_t *ElementName() { return L"TVNFeedbackSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool enableFeedback;
    bool forceDisablePluvexFeedback;
    int industryType;
    bool enableSuspiciusFileFeedback;
    int feedbackIntevalByMinutes;
    int feedbackIntevalByThreats;
    int bandwidthLimitation;
    wxString parentGuid;
    // This is an int proxy reference named proxyId. Elsewhere the same kind of reference is named
    // with a ProxyIDForGlobal suffix.
    int proxyId;
};

// The tag is the plural "ScanCacheSettings" while the class name is singular. The same type is
// embedded both in CAmGlobalConfig and in CAmScanSetting.
class CAmScanCacheSetting : public KzaCore::XMLObject {
public:
    CAmScanCacheSetting();
    static const wchar_t *ElementName() { return L"ScanCacheSettings"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int maxEntriesAM;
    int maxEntriesAMRT;
    int maxEntriesIM;
    // CAmScanSetting also has its own maxConcurrentScans. The two are separate ints, so setting
    // one leaves the other unchanged.
    int maxConcurrentScans;
};

// The id and name come from CIdNameObject; this class adds only the detection fields.
class CAmSuspiciousObject : public KzaCore::CIdNameObject {
public:
    CAmSuspiciousObject();
    static const wchar_t *ElementName() { return L"SuspiciousObject"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString ruleName;
    // filterCRC and sha1 are kept as text, not as numbers or byte arrays.
    wxString filterCRC;
    wxString sha1;
    int detectedAction;
    int sourceType;
    // This is the only long long in the header, giving at least 64 bits. That range is needed for
    // values an int field could not hold.
    long long expireTime;
};

// Represents the "SuspiciousObjects" element, which holds zero or more "SuspiciousObject"
// children.
class CAmSuspiciousObjects : public KzaCore::XMLObjectList {
public:
    CAmSuspiciousObjects();
    static const wchar_t *ElementName() { return L"SuspiciousObjects"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // The child tag is taken from the child class itself, so changing
    // CAmSuspiciousObject::ElementName also changes which children this list expects.
    const wchar_t *ChildElementName() const override { return CAmSuspiciousObject::ElementName(); }
    // A factory hook. Each call allocates a new default-constructed CAmSuspiciousObject and
    // returns it as a base XMLObject pointer.
    KzaCore::XMLObject *CreateListElement() const override { return new CAmSuspiciousObject(); }
};

class CAmMarloSetting : public KzaCore::XMLObject {
public:
    CAmMarloSetting();
    static const wchar_t *ElementName() { return L"MarloSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString marloServer;
    wxString marloBehaviorServer;
    int marloProxyIDForGlobal;
};

// Base of the global policy: the six settings it shares with nothing else.
class CAmSetting : public KzaCore::XMLObject {
public:
    CAmSetting();
    static const wchar_t *ElementName() { return L"AntiMalwareSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // Each child is held by value, so it exists as a C++ object from construction on, whether or
    // not a parsed document contained it.
    CAmTUVOSetting TuvoSetting;
    CAmQuarantineSetting QuarantineSetting;
    CAmAntiSpywareSetting AntiSpywareSetting;
    CAmScanLimitationSetting ScanLimitationSetting;
    CAmScanOptionSetting ScanOptionSetting;
    CAmZeapiXSetting ZeapiXSetting;
};

// Adds its own children to the six inherited from CAmSetting. Its static ElementName hides the
// base one, and the override means an object seen through a CAmSetting pointer still reports
// "AmGlobalConfig".
class CAmGlobalConfig : public CAmSetting {
public:
    CAmGlobalConfig();
    static const wchar_t *ElementName() { return L"AmGlobalConfig"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // Secret setters: assign (unless given the member itself) and mark present.
    void SetQLKServerKey(const wxString &value);
    // The secret members below are public. Assigning one directly, for example databaseKey,
    // bypasses these setters and the marking that the comment above describes.
    void SetQLKHardcodeDeviceKey(const wxString &value);
    void SetQLKDeviceKey(const wxString &value);
    void SetDatabaseKey(const wxString &value);
    void SetAgentHardenPassword(const wxString &value);

private:
    // Takes the target member by non-const reference, so a single body can write whichever member
    // a public setter passes in.
    void SetSecret(wxString &member, const wxString &value);

public:
    // NotificationConfiguration, ProxyConfigurations and Features are KzaCore types, so their
    // contents are defined outside this plug-in.
    KzaCore::CNotificationConfiguration NotificationConfiguration;
    CTVNFeedbackConfiguration TVNFeedbackSetting;
    // This is an embedded child element. The ProxyIDForGlobal ints further down are plain int
    // attributes beside it.
    KzaCore::CProxyConfigurations ProxyConfigurations;
    CAmScanCacheSetting ScanCacheSettings;
    CAmSuspiciousObjects SuspiciousObjects;
    CAmMarloSetting MarloSetting;
    KzaCore::CFeatures Features;
    // The flag and the password are separate members, so a password can be stored while
    // agentHardening is false.
    bool agentHardening;
    wxString agentHardenPassword;
    wxString kzmGUID;
    wxString agentGUID;
    int timeoutEpsecScanRequest;
    int timeoutKzamCommandChannel;
    bool sapFeatureOn;
    // Pluvex and Fenn each come as four fields: an enable flag, a use-global flag, a server string
    // and a proxy id. The two groups have the same shape but share no type.
    bool enablePluvexQuery;
    bool pluvexUseGlobalServer;
    wxString pluvexServer;
    int pluvexProxyIDForGlobal;
    int kzmProxyIDForGlobal;
    bool enableFennQuery;
    bool fennUseGlobalServer;
    wxString fennServer;
    int fennProxyIDForGlobal;
    bool enableQrspRealtimeScanSystemClean;
    bool disableQrspCommonScanCache;
    bool enableSparseFileQrspScan;
    wxString additionalPluvexSafetyNetErrCode;
    bool enableEngineUpdate;
    wxString databaseKey;
    int maxSelfExtractRTScanSizeMB;
    bool enableQVSignedProcessExclusion;
    bool disableQrspFileCopyCache;
    bool disableQrspRemoteNonPEFileScan;
    wxString agentVersion;
    // hostId, hostGuid and hostName, and the tenant triple below, each hold an int id beside two
    // strings. CAmVmConfig carries its own separate tenantId.
    int hostId;
    wxString hostGuid;
    wxString hostName;
    int tenantId;
    wxString tenantGuid;
    wxString tenantName;
    bool enableWindowsAMSIEventProvider;
    bool enableWindowsResumeThreadsForDriverUnload;
    wxString companyId;
    bool enableImRealtime;
    int threadPoolMode;
    bool enableContainerFileOnAccessScan;
    bool enableDriverFallback;
    wxString deviceControlConfig;
    bool enableCleanScanTempFilesOnPatternUpdate;
    bool enableAmRtsAsyncScanAction;
    bool enableWindowsNotifierAMPPL;
    // These qlk fields mix plain values with the three that have dedicated setters above.
    wxString qlkHostGUID;
    wxString qlkTenantGUID;
    wxString qlkInvUrl;
    wxString qlkHardcodeDeviceKey;
    wxString qlkDeviceKey;
    wxString qlkBackendUrl;
    wxString qlkDeviceID;
    wxString qlkServerKey;
    int patternRingID;
    bool patternRingPaused;
    // cpuUsage is a wxString here but an int in CAmConfig. The two attributes share only the name.
    wxString cpuUsage;
    int smartSleepLevel;
};

// Offered for completeness; no document of the system contains it.
class CAmScanSetting : public KzaCore::XMLObject {
public:
    CAmScanSetting();
    static const wchar_t *ElementName() { return L"ScanSettings"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CAmScanCacheSetting ScanCacheSettings;
    // This int is separate from ScanCacheSettings.maxConcurrentScans just above. Setting one
    // leaves the other unchanged.
    int maxConcurrentScans;
};

// Represents the "AntiMalware" element. The id and name come from CIdNameObject; everything else
// is a flat attribute.
class CAmConfig : public KzaCore::CIdNameObject {
public:
    CAmConfig();
    static const wchar_t *ElementName() { return L"AntiMalware"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int filesToScan;
    int scanFileExtList;
    bool scanNetworkDirectory;
    int scanFilesActivity;
    bool scanCompressed;
    int scanCompressedSmaller;
    int scanCompressedNumberOfFiles;
    int scanCompressedLayer;
    bool scanOle;
    bool scanOleExploit;
    int scanOleLayer;
    // These are ints, not embedded lists. The list elements themselves are separate children of
    // CAmVmConfig: ScanFileLists, ScanFileExtLists and ScanDirectoryLists.
    int scanDirList;
    int excludedScanDirList;
    int excludedScanFileList;
    int excludedScanFileExtList;
    int excludedScanProcessFileList;
    bool processWildcardExclusionEnabled;
    // scanAction and the per-kind custom actions below are separate ints. No enum type in this
    // header constrains their values.
    int scanAction;
    int scanCustomAction1;
    int scanCustomAction2;
    int unScannableFileAction;
    int scanCustomActionForVirus;
    int scanCustomActionForTrojan;
    int scanCustomActionForPacker;
    int scanCustomActionForSpyware;
    int scanCustomActionForGeneric;
    int scanCustomActionForCookie;
    int scanCustomActionForOtherThreat;
    bool enableMorvane;
    bool enableSpywareScan;
    // Both CPU fields are ints here, unlike the wxString cpuUsage in CAmGlobalConfig.
    int cpuUsage;
    int cpuLimit;
    // The four level-numbered action ints sit beside the novkDetectionLevel int. Nothing in this
    // class links the level to one of them.
    int scanCustomActionForNovkLevel1;
    int scanCustomActionForNovkLevel2;
    int scanCustomActionForNovkLevel3;
    int scanCustomActionForNovkLevel4;
    bool enableNovkDetection;
    int novkDetectionLevel;
    bool correlativeScan;
    bool suspiciousActivityDetection;
    bool ransomwareDetection;
    bool documentRecovery;
    bool realtimeMemoryScan;
    bool antiExploit;
    bool suspiciousBehaviorEnabled;
    bool marloScanEnabled;
    int scanCustomActionForMarlo;
    bool marloBehaviorEnabled;
    bool vexilUrgentDetectionEnabled;
    bool mivoEnabled;
    bool amsiScriptScanEnabled;
    int scanCustomActionForAmsiScriptScan;
    bool amsiFileScanEnabled;
    int scanCustomActionForBehaviorMonitor;
    bool mivoReportEnabled;
    bool normalObjectEnabled;
    bool greyDetectionEnabled;
    bool greyProtectionEnabled;
    bool forceGreyProtectionEnabled;
};

// Same list shape as CAmSuspiciousObjects: "AntiMalwares" holds "AntiMalware" children, each a new
// CAmConfig from CreateListElement().
class CAmConfigs : public KzaCore::XMLObjectList {
public:
    CAmConfigs();
    static const wchar_t *ElementName() { return L"AntiMalwares"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmConfig::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmConfig(); }
};

// Holds four ints only. The referenced ids are bare numbers, with no embedded objects.
class CAmAssignment : public KzaCore::XMLObject {
public:
    CAmAssignment();
    static const wchar_t *ElementName() { return L"AntiMalwareAssignment"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int antiMalwareId;
    int antiMalwareType;
    int antiMalwareRealTimePriority;
    int antiMalwareRealTimeScheduleId;
};

class CAmAssignments : public KzaCore::XMLObjectList {
public:
    CAmAssignments();
    static const wchar_t *ElementName() { return L"AntiMalwareAssignments"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmAssignment::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmAssignment(); }
};

// Declares no fields of its own. Its content is whatever CIdNameItemsObject carries, under the tag
// "ScanFileList".
class CAmScanFileList : public KzaCore::CIdNameItemsObject {
public:
    CAmScanFileList();
    static const wchar_t *ElementName() { return L"ScanFileList"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

class CAmScanFileLists : public KzaCore::XMLObjectList {
public:
    CAmScanFileLists();
    static const wchar_t *ElementName() { return L"ScanFileLists"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmScanFileList::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmScanFileList(); }
};

// Like CAmScanFileList, it adds only the tag "ScanFileExtList" to CIdNameItemsObject.
class CAmScanFileExtList : public KzaCore::CIdNameItemsObject {
public:
    CAmScanFileExtList();
    static const wchar_t *ElementName() { return L"ScanFileExtList"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

class CAmScanFileExtLists : public KzaCore::XMLObjectList {
public:
    CAmScanFileExtLists();
    static const wchar_t *ElementName() { return L"ScanFileExtLists"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmScanFileExtList::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmScanFileExtList(); }
};

// Its own "items" shares the base's attribute name: reading fills both, writing writes one.
class CAmScanDirectoryList : public KzaCore::CIdNameItemsObject {
public:
    CAmScanDirectoryList();
    static const wchar_t *ElementName() { return L"ScanDirectoryList"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // If CIdNameItemsObject has a member named items, this one hides it for unqualified access.
    // Code using a CAmScanDirectoryList reaches this member, while the same object used as a
    // CIdNameItemsObject reaches the base one.
    wxString items;
};

class CAmScanDirectoryLists : public KzaCore::XMLObjectList {
public:
    CAmScanDirectoryLists();
    static const wchar_t *ElementName() { return L"ScanDirectoryLists"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmScanDirectoryList::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmScanDirectoryList(); }
};

class CAmScanCachePolicy : public KzaCore::CIdNameObject {
public:
    CAmScanCachePolicy();
    static const wchar_t *ElementName() { return L"ScanCachePolicy"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool useUSN;
    // With a 32-bit int the maximum is 2147483647 seconds. Divided by 31536000 seconds per year,
    // that is about 68 years.
    int expiryTimeSecs;
    // includes and excludes are each a single string, not list elements.
    wxString includes;
    wxString excludes;
};

class CAmScanCachePolicys : public KzaCore::XMLObjectList {
public:
    CAmScanCachePolicys();
    static const wchar_t *ElementName() { return L"ScanCachePolicys"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmScanCachePolicy::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmScanCachePolicy(); }
};

// This is a single element inside CAmVmConfig, not a list, while ScanCachePolicys is a list. Its
// four ints cover scheduled, on-demand, realtime and "im" scanning.
class CAmScanCachePolicyAssignment : public KzaCore::CIdNameObject {
public:
    CAmScanCachePolicyAssignment();
    static const wchar_t *ElementName() { return L"ScanCachePolicyAssignment"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int amScheduled;
    int amOnDemand;
    int im;
    int amRealTime;
};

class CAmNovkRuleSetting : public KzaCore::XMLObject {
public:
    CAmNovkRuleSetting();
    static const wchar_t *ElementName() { return L"NovkRuleSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool ruleExclusionEnabled;
    wxString ruleExclusion;
};

class CAmConnectedThreatDefenseSetting : public KzaCore::XMLObject {
public:
    CAmConnectedThreatDefenseSetting();
    static const wchar_t *ElementName() { return L"ConnectedThreatDefenseSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool soDetectionEnabled;
    bool soSubmissionEnabled;
};

// Pairs a subject image with a command line, both kept as text.
class CCmdLineException : public KzaCore::XMLObject {
public:
    CCmdLineException();
    static const wchar_t *ElementName() { return L"CmdLineException"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString subjectImg;
    wxString cmd;
};

class CCmdLineExceptions : public KzaCore::XMLObjectList {
public:
    CCmdLineExceptions();
    static const wchar_t *ElementName() { return L"CmdLineExceptions"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CCmdLineException::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CCmdLineException(); }
};

// The tag is "BehaviorMonitoringSetting", unrelated to the class name. The member in CAmVmConfig
// is named after the tag.
class CAmVexilSetting : public KzaCore::XMLObject {
public:
    CAmVexilSetting();
    static const wchar_t *ElementName() { return L"BehaviorMonitoringSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // The embedded list of CmdLineException entries sits beside the path exclusion strings.
    CCmdLineExceptions CmdLineExceptions;
    bool pathExclusionEnabled;
    wxString pathExclusion;
    wxString pathExploitLoadRemoteLibExclusion;
    wxString customizedPolicy;
};

// The master flag and the three per-algorithm flags are independent bools. Any combination can be
// stored, including every algorithm off while calculation is on.
class CAmFileHashSetting : public KzaCore::XMLObject {
public:
    CAmFileHashSetting();
    static const wchar_t *ElementName() { return L"FileHashSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int maxFileHashFileSizeMB;
    bool fileHashCalculationEnabled;
    bool fileHashTypeMD5Enabled;
    bool fileHashTypeSHA1Enabled;
    bool fileHashTypeSHA256Enabled;
};

class CAmMarloScanSetting : public KzaCore::XMLObject {
public:
    CAmMarloScanSetting();
    static const wchar_t *ElementName() { return L"MarloScanSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int maxScanFileSizeMB;
    bool fileSHA1ExclusionEnabled;
    wxString fileSHA1Exclusion;
    bool customGCLListEnabled;
    wxString customGCLList;
    wxString customTriggerIDList;
    bool peImportTableEnabled;
};

class CAmKernelExclusionHiddenSetting : public KzaCore::XMLObject {
public:
    CAmKernelExclusionHiddenSetting();
    static const wchar_t *ElementName() { return L"KernelExclusionHiddenSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString specialSeparatorExcludedScanProcessFileListForWin;
    wxString kenelExcludeFolder;
    wxString kenelExcludeFile;
    wxString excludeProcess;
    wxString excludeFolderAll;
    wxString excludeFileAll;
    wxString excludeProcessAll;
};

class CSensorDataSetting : public KzaCore::XMLObject {
public:
    CSensorDataSetting();
    static const wchar_t *ElementName() { return L"SensorDataSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool sensorIndicatorEnabled;
    bool sensorActivityEnabled;
    // Two ints among otherwise boolean switches; their values are not constrained by any type
    // here.
    int activityDataFormat;
    int activityDebugMode;
    wxString filteringRulesOverride;
    bool w7NuroEnabled;
    bool p3vxIocEnabled;
    bool hyperSensitiveModeEnabled;
    bool fileDeleteEventEnabled;
    bool fileTypesAllSupported;
    bool calculateAllFileHashesEnabled;
    bool fileChmodEventEnabled;
};

class CAppControl : public KzaCore::XMLObject {
public:
    CAppControl();
    static const wchar_t *ElementName() { return L"AppControl"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool trueFileTypeCheck;
};

// The version and all the time stamps are typed as wxString, not as numeric or time values.
class CProtectionLoss : public KzaCore::XMLObject {
public:
    CProtectionLoss();
    static const wchar_t *ElementName() { return L"ProtectionLoss"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString version;
    wxString engineUpdateTime;
    wxString configID;
    wxString inventoryUpdateTime;
    wxString configUpdateTime;
};

// The certificate is identified by three strings: sha1, sha256 and cn.
class CAmExclusionCert : public KzaCore::XMLObject {
public:
    CAmExclusionCert();
    static const wchar_t *ElementName() { return L"AMExclusionCert"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString sha1;
    wxString sha256;
    wxString cn;
};

class CAmExclusionCerts : public KzaCore::XMLObjectList {
public:
    CAmExclusionCerts();
    static const wchar_t *ElementName() { return L"AMExclusionCerts"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CAmExclusionCert::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CAmExclusionCert(); }
};

// The certificate list is embedded by value, so it exists whatever enable holds.
class CAmCertExclusion : public KzaCore::XMLObject {
public:
    CAmCertExclusion();
    static const wchar_t *ElementName() { return L"AMCertExclusion"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    CAmExclusionCerts AMExclusionCerts;
    bool enable;
    bool enableOnDemandQueryCert;
};

class CAmAmsiExclusion : public KzaCore::XMLObject {
public:
    CAmAmsiExclusion();
    static const wchar_t *ElementName() { return L"AmsiExclusion"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int appNameMask;
};

// By their names, two of these intervals are in seconds and one in milliseconds. Mixing them up
// changes a value by a factor of 1000.
class CAmProcessMemoryScanSetting : public KzaCore::XMLObject {
public:
    CAmProcessMemoryScanSetting();
    static const wchar_t *ElementName() { return L"ProcessMemoryScanSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool manualProcessMemoryScanEnabled;
    bool realtimeProcessMemoryScanEnabled;
    int processMemoryScanDeferTimeInSecond;
    int novkProcessMemoryScanTimeoutInSecond;
    int processMemoryScanScanIntervalInMilliSecond;
    int processMemoryScanQueueSize;
};

class CAmUMHSetting : public KzaCore::XMLObject {
public:
    CAmUMHSetting();
    static const wchar_t *ElementName() { return L"UMHSetting"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool compatInitRoutineEnabled;
};

// Children are built in declaration order; the document order is that of AddChild.
class CAmVmConfig : public KzaCore::XMLObject {
public:
    CAmVmConfig();
    // The tag "AmSecurityConfig" is unrelated to the class name.
    static const wchar_t *ElementName() { return L"AmSecurityConfig"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // There are twenty-one children held by value. Besides construction, declaration order also
    // fixes their destruction, which runs in reverse.
    CAmConfigs AntiMalwares;
    CAmScanFileLists ScanFileLists;
    CAmScanFileExtLists ScanFileExtLists;
    CAmScanDirectoryLists ScanDirectoryLists;
    // Schedules is the only KzaCore child type in this element.
    KzaCore::CSchedules Schedules;
    CAmAssignments AntiMalwareAssignments;
    CAmScanCachePolicys ScanCachePolicys;
    CAmScanCachePolicyAssignment ScanCachePolicyAssignment;
    CAmNovkRuleSetting NovkRuleSetting;
    CAmConnectedThreatDefenseSetting ConnectedThreatDefenseSetting;
    CAmVexilSetting BehaviorMonitoringSetting;
    CAmFileHashSetting FileHashSetting;
    CAmMarloScanSetting MarloScanSetting;
    CAmKernelExclusionHiddenSetting KernelExclusionHiddenSetting;
    CSensorDataSetting SensorDataSetting;
    CAppControl AppControl;
    CProtectionLoss ProtectionLoss;
    CAmCertExclusion AMCertExclusion;
    CAmAmsiExclusion AmsiExclusion;
    CAmProcessMemoryScanSetting ProcessMemoryScanSetting;
    CAmUMHSetting UMHSetting;
    // This tenantId is separate from CAmGlobalConfig::tenantId; each document carries its own
    // copy.
    int tenantId;
    bool asyncFeedbackEnabled;
    int xdrWaveFieldsEnabledLevel;
    int processChainInfoSizeThresholdInKb;
    bool queryDomainAccountEnabled;
};

// Extends KzaCore::CScanStatus with moduleStatus under the tag "AmScanStatus".
class CAmScanStatus : public KzaCore::CScanStatus {
public:
    CAmScanStatus();
    static const wchar_t *ElementName() { return L"AmScanStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int moduleStatus;
};

// Through CAmScanStatus it carries moduleStatus and every CScanStatus member. The override makes
// it report "AmStatus" even through a CAmScanStatus pointer.
class CAmStatus : public CAmScanStatus {
public:
    CAmStatus();
    static const wchar_t *ElementName() { return L"AmStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int imScanStatus;
    int imScanType;
    int rcScanStatus;
    bool sapAdapterOutOfDate;
    int driverOfflineReason;
    bool driverFallback;
};

class CKzvaStatus : public KzaCore::XMLObject {
public:
    CKzvaStatus();
    static const wchar_t *ElementName() { return L"KzvaStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool kzamModulesReady;
};

// The tag is "Targets", which is also the member name CAmRequest uses for it.
class CAmSpecifiedScanDirectoryList : public KzaCore::XMLObject {
public:
    CAmSpecifiedScanDirectoryList();
    static const wchar_t *ElementName() { return L"Targets"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // Every path comes in this one wxString; the class holds no list of separate entries.
    wxString pathlist;
    bool is_shell_scan;
    bool include_system_scan;
};

// The tag is "ProcessMemoryScan", and scanAll is its only field.
class CAmSpecifiedScanProcessList : public KzaCore::XMLObject {
public:
    CAmSpecifiedScanProcessList();
    static const wchar_t *ElementName() { return L"ProcessMemoryScan"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    bool scanAll;
};

// Offered for completeness; no component of the system builds or reads it.
class CAmRequest : public KzaCore::XMLObject {
public:
    CAmRequest();
    static const wchar_t *ElementName() { return L"Request"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // Both children are embedded by value, so a request object always has both, whichever ones a
    // document held.
    CAmSpecifiedScanDirectoryList Targets;
    CAmSpecifiedScanProcessList ProcessMemoryScan;
    // This cmd belongs to Request. CCmdLineException has its own, unrelated cmd.
    wxString cmd;
};

} // namespace KzaPluginAm
