/*
 * Builds the anti-malware policy, status and request objects by having each constructor register
 * its members with the KzaCore XML base classes. AddAttribute pairs a wide-string key with a
 * member's address, and AddChild nests another object held as a direct member. Nothing is parsed
 * or written in this file; the base classes do that work with the addresses handed over at
 * construction. Composite objects such as CAmVmConfig and CAmGlobalConfig own the smaller settings
 * objects as members, so constructing the top object registers the whole tree. CAmGlobalConfig
 * also has setters for its secret strings that assign the value and then call SetAttributeNull on
 * that member.
 */
#include "kzam_policy.h"

namespace KzaPluginAm {

// The key string, not the member name, is what gets registered, so renaming a member is harmless
// but changing a key changes what the XML layer sees. Integer members are registered with an extra
// numeric argument (0 here); string and flag members are not.
CAmTUVOSetting::CAmTUVOSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"tesselEnabled", &tesselEnabled, false);
    AddAttribute(L"tesselServers", &tesselServers, false);
    AddAttribute(L"useGlobalScanServer", &useGlobalScanServer, false);
    AddAttribute(L"globalScanServer", &globalScanServer, false);
    AddAttribute(L"disableVerifyPeer", &disableVerifyPeer, false);
    // One of the two integer attributes in this object, with proxyPort, so it takes the extra
    // numeric argument 0.
    AddAttribute(L"tesselProxyIDForGlobal", &tesselProxyIDForGlobal, 0, false);
    AddAttribute(L"tesselAllowFallbackToGlobal", &tesselAllowFallbackToGlobal, false);
    AddAttribute(L"proxyHost", &proxyHost, false);
    AddAttribute(L"proxyEnable", &proxyEnable, false);
    AddAttribute(L"proxyUser", &proxyUser, false);
    AddAttribute(L"proxyPasswd", &proxyPasswd, false);
    AddAttribute(L"proxyAuth", &proxyAuth, false);
    AddAttribute(L"proxyPort", &proxyPort, 0, false);
}

// Holds three size limits, all integers registered with 0. The units appear only in the keys: two
// in MB and one in bytes.
CAmQuarantineSetting::CAmQuarantineSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxQuarantinedSpaceMB", &maxQuarantinedSpaceMB, 0, false);
    AddAttribute(L"maxGuestQuarantinedSpaceMB", &maxGuestQuarantinedSpaceMB, 0, false);
    AddAttribute(L"maxQuarantinedFileSizeBytes", &maxQuarantinedFileSizeBytes, 0, false);
}

// Registers a flag and a list-like value, neither with a numeric argument.
CAmAntiSpywareSetting::CAmAntiSpywareSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"approvedListEnabled", &approvedListEnabled, false);
    AddAttribute(L"approvedSpywares", &approvedSpywares, false);
}

// maxFileScanSize and multiThreadScanCount are integers with 0; multiThreadScan is registered
// without one.
CAmScanLimitationSetting::CAmScanLimitationSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileScanSize", &maxFileScanSize, 0, false);
    AddAttribute(L"multiThreadScan", &multiThreadScan, false);
    AddAttribute(L"multiThreadScanCount", &multiThreadScanCount, 0, false);
}

// Registers six attributes and none of them takes a numeric argument.
CAmScanOptionSetting::CAmScanOptionSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"enableQrspRTSWriteEventDeferredScan", &enableQrspRTSWriteEventDeferredScan, false);
    AddAttribute(L"enableWriteDeferredScan", &enableWriteDeferredScan, false);
    AddAttribute(L"skipFileSystemTypeListForOnDemandScan", &skipFileSystemTypeListForOnDemandScan, false);
    AddAttribute(L"skipFileSystemTypeListForRTScan", &skipFileSystemTypeListForRTScan, false);
    AddAttribute(L"disabledOstrelEventIDList", &disabledOstrelEventIDList, false);
    AddAttribute(L"eventDenyListEnabled", &eventDenyListEnabled, false);
}

// Registers four attributes, none with a numeric argument.
CAmZeapiXSetting::CAmZeapiXSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    AddAttribute(L"fetchPatternWithNewAuid", &fetchPatternWithNewAuid, false);
    AddAttribute(L"whiteParentProcessEnabled", &whiteParentProcessEnabled, false);
    AddAttribute(L"enableZeapixAssessmentMode", &enableZeapixAssessmentMode, false);
}

// The keys are registered exactly as spelled here, so a configuration document must use the same
// spelling for these values to be bound.
CTVNFeedbackConfiguration::CTVNFeedbackConfiguration() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"enableFeedback", &enableFeedback, false);
    AddAttribute(L"forceDisablePluvexFeedback", &forceDisablePluvexFeedback, false);
    // industryType, the two feedback intervals, bandwidthLimitation and proxyId are the integer
    // attributes here, each registered with 0.
    AddAttribute(L"industryType", &industryType, 0, false);
    AddAttribute(L"enableSuspiciusFileFeedback", &enableSuspiciusFileFeedback, false);
    AddAttribute(L"feedbackIntevalByMinutes", &feedbackIntevalByMinutes, 0, false);
    AddAttribute(L"feedbackIntevalByThreats", &feedbackIntevalByThreats, 0, false);
    AddAttribute(L"bandwidthLimitation", &bandwidthLimitation, 0, false);
    AddAttribute(L"parentGuid", &parentGuid, false);
    AddAttribute(L"proxyId", &proxyId, 0, false);
}

// The key maxConcurrentScans is also registered by CAmScanSetting. Each object binds it to its own
// member, so the two values stay separate.
CAmScanCacheSetting::CAmScanCacheSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxEntriesAM", &maxEntriesAM, 0, false);
    AddAttribute(L"maxEntriesAMRT", &maxEntriesAMRT, 0, false);
    AddAttribute(L"maxEntriesIM", &maxEntriesIM, 0, false);
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0, false);
}

// Derives from CIdNameObject instead of XMLObject. That base constructor runs before this body, so
// anything it registers comes ahead of these six attributes.
CAmSuspiciousObject::CAmSuspiciousObject() : KzaCore::CIdNameObject(true)
{
    AddAttribute(L"ruleName", &ruleName, false);
    AddAttribute(L"filterCRC", &filterCRC, false);
    AddAttribute(L"sha1", &sha1, false);
    AddAttribute(L"detectedAction", &detectedAction, 0, false);
    AddAttribute(L"sourceType", &sourceType, 0, false);
    AddAttribute(L"expireTime", &expireTime, 0, false);
}

// Adds nothing of its own, and the same holds for every XMLObjectList subclass in this file;
// element handling is left to the base class.
CAmSuspiciousObjects::CAmSuspiciousObjects() : KzaCore::XMLObjectList(true, false) {}

// Two server strings and one integer proxy ID registered with 0, the same shape as the proxy-ID
// attributes in CAmTUVOSetting and CAmGlobalConfig.
CAmMarloSetting::CAmMarloSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"marloServer", &marloServer, false);
    AddAttribute(L"marloBehaviorServer", &marloBehaviorServer, false);
    AddAttribute(L"marloProxyIDForGlobal", &marloProxyIDForGlobal, 0, false);
}

// The member objects are fully constructed before this body runs, so the addresses passed to
// AddChild are valid. The six children are registered in this order.
CAmSetting::CAmSetting() : KzaCore::XMLObject(false, true)
{
    AddChild(&TuvoSetting);
    AddChild(&QuarantineSetting);
    AddChild(&AntiSpywareSetting);
    AddChild(&ScanLimitationSetting);
    AddChild(&ScanOptionSetting);
    AddChild(&ZeapiXSetting);
}

// CAmSetting's constructor body runs first, so the six inherited children are registered before
// any attribute or child added here.
CAmGlobalConfig::CAmGlobalConfig() : CAmSetting()
{
    AddAttribute(L"agentHardening", &agentHardening, false);
    // This member, together with databaseKey, qlkHardcodeDeviceKey, qlkDeviceKey and qlkServerKey,
    // is also written through SetSecret.
    AddAttribute(L"agentHardenPassword", &agentHardenPassword, false);
    AddAttribute(L"kzmGUID", &kzmGUID, false);
    AddAttribute(L"agentGUID", &agentGUID, false);
    AddAttribute(L"timeoutEpsecScanRequest", &timeoutEpsecScanRequest, 0, false);
    AddAttribute(L"timeoutKzamCommandChannel", &timeoutKzamCommandChannel, 0, false);
    AddAttribute(L"sapFeatureOn", &sapFeatureOn, false);
    AddAttribute(L"enablePluvexQuery", &enablePluvexQuery, false);
    AddAttribute(L"pluvexUseGlobalServer", &pluvexUseGlobalServer, false);
    AddAttribute(L"pluvexServer", &pluvexServer, false);
    AddAttribute(L"pluvexProxyIDForGlobal", &pluvexProxyIDForGlobal, 0, false);
    AddAttribute(L"kzmProxyIDForGlobal", &kzmProxyIDForGlobal, 0, false);
    AddAttribute(L"enableFennQuery", &enableFennQuery, false);
    AddAttribute(L"fennUseGlobalServer", &fennUseGlobalServer, false);
    AddAttribute(L"fennServer", &fennServer, false);
    AddAttribute(L"fennProxyIDForGlobal", &fennProxyIDForGlobal, 0, false);
    AddAttribute(L"enableQrspRealtimeScanSystemClean", &enableQrspRealtimeScanSystemClean, false);
    AddAttribute(L"disableQrspCommonScanCache", &disableQrspCommonScanCache, false);
    AddAttribute(L"enableSparseFileQrspScan", &enableSparseFileQrspScan, false);
    AddAttribute(L"additionalPluvexSafetyNetErrCode", &additionalPluvexSafetyNetErrCode, false);
    AddAttribute(L"enableEngineUpdate", &enableEngineUpdate, false);
    // Written through SetDatabaseKey, which depends on this registration because SetSecret passes
    // the same member address to SetAttributeNull.
    AddAttribute(L"databaseKey", &databaseKey, false);
    AddAttribute(L"maxSelfExtractRTScanSizeMB", &maxSelfExtractRTScanSizeMB, 0, false);
    AddAttribute(L"enableQVSignedProcessExclusion", &enableQVSignedProcessExclusion, false);
    AddAttribute(L"disableQrspFileCopyCache", &disableQrspFileCopyCache, false);
    AddAttribute(L"disableQrspRemoteNonPEFileScan", &disableQrspRemoteNonPEFileScan, false);
    AddAttribute(L"agentVersion", &agentVersion, false);
    // hostId and tenantId are integers with 0, while hostGuid, hostName, tenantGuid and tenantName
    // use the form without a numeric argument.
    AddAttribute(L"hostId", &hostId, 0, false);
    AddAttribute(L"hostGuid", &hostGuid, false);
    AddAttribute(L"hostName", &hostName, false);
    AddAttribute(L"tenantId", &tenantId, 0, false);
    AddAttribute(L"tenantGuid", &tenantGuid, false);
    AddAttribute(L"tenantName", &tenantName, false);
    AddAttribute(L"enableWindowsAMSIEventProvider", &enableWindowsAMSIEventProvider, false);
    AddAttribute(L"enableWindowsResumeThreadsForDriverUnload", &enableWindowsResumeThreadsForDriverUnload, false);
    AddAttribute(L"companyId", &companyId, false);
    AddAttribute(L"enableImRealtime", &enableImRealtime, false);
    AddAttribute(L"threadPoolMode", &threadPoolMode, 0, false);
    AddAttribute(L"enableContainerFileOnAccessScan", &enableContainerFileOnAccessScan, false);
    AddAttribute(L"enableDriverFallback", &enableDriverFallback, false);
    AddAttribute(L"deviceControlConfig", &deviceControlConfig, false);
    AddAttribute(L"enableCleanScanTempFilesOnPatternUpdate", &enableCleanScanTempFilesOnPatternUpdate, false);
    AddAttribute(L"enableAmRtsAsyncScanAction", &enableAmRtsAsyncScanAction, false);
    AddAttribute(L"enableWindowsNotifierAMPPL", &enableWindowsNotifierAMPPL, false);
    AddAttribute(L"qlkHostGUID", &qlkHostGUID, false);
    AddAttribute(L"qlkTenantGUID", &qlkTenantGUID, false);
    AddAttribute(L"qlkInvUrl", &qlkInvUrl, false);
    // This key and qlkDeviceKey and qlkServerKey below each have their own setter that goes
    // through SetSecret.
    AddAttribute(L"qlkHardcodeDeviceKey", &qlkHardcodeDeviceKey, false);
    AddAttribute(L"qlkDeviceKey", &qlkDeviceKey, false);
    AddAttribute(L"qlkBackendUrl", &qlkBackendUrl, false);
    AddAttribute(L"qlkDeviceID", &qlkDeviceID, false);
    AddAttribute(L"qlkServerKey", &qlkServerKey, false);
    // patternRingID takes 0, but patternRingPaused on the next line does not.
    AddAttribute(L"patternRingID", &patternRingID, 0, false);
    AddAttribute(L"patternRingPaused", &patternRingPaused, false);
    // Registered here without a numeric argument. CAmConfig registers its own cpuUsage with 0, so
    // the same key is bound with different call forms in the two objects.
    AddAttribute(L"cpuUsage", &cpuUsage, false);
    AddAttribute(L"smartSleepLevel", &smartSleepLevel, 0, false);
    // Children are registered after all attributes. This is the second group of children,
    // following the six registered by CAmSetting.
    AddChild(&NotificationConfiguration);
    AddChild(&TVNFeedbackSetting);
    AddChild(&ProxyConfigurations);
    AddChild(&ScanCacheSettings);
    AddChild(&SuspiciousObjects);
    AddChild(&MarloSetting);
    AddChild(&Features);
}

// Shared by the five secret setters below. It stores the value and then calls SetAttributeNull on
// the same member, so the XML layer's state for that attribute is updated along with the string.
void CAmGlobalConfig::SetSecret(wxString &member, const wxString &value)
{
    // Skips the copy when a caller passes the member itself as the value, for example
    // SetSecret(qlkServerKey, qlkServerKey). SetAttributeNull is still called in that case.
    if (&member != &value)
        member = value;
    // Called with the member's address, the same address given to AddAttribute in the constructor.
    // All five callers pass members registered there: agentHardenPassword, databaseKey,
    // qlkHardcodeDeviceKey, qlkDeviceKey and qlkServerKey.
    SetAttributeNull(&member, false);
}

// Each of these one-line setters forwards to SetSecret with its own member, so they behave the
// same apart from the target.
void CAmGlobalConfig::SetQLKServerKey(const wxString &value) { SetSecret(qlkServerKey, value); }
void CAmGlobalConfig::SetQLKHardcodeDeviceKey(const wxString &value) { SetSecret(qlkHardcodeDeviceKey, value); }
void CAmGlobalConfig::SetQLKDeviceKey(const wxString &value) { SetSecret(qlkDeviceKey, value); }
void CAmGlobalConfig::SetDatabaseKey(const wxString &value) { SetSecret(databaseKey, value); }
void CAmGlobalConfig::SetAgentHardenPassword(const wxString &value) { SetSecret(agentHardenPassword, value); }

// Holds its own maxConcurrentScans and a ScanCacheSettings child. CAmGlobalConfig also has a
// member named ScanCacheSettings, but the two objects register separate instances.
CAmScanSetting::CAmScanSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0, false);
    AddChild(&ScanCacheSettings);
}

// The per-configuration scan policy, built on CIdNameObject like CAmSuspiciousObject. Most of its
// entries are integer action codes or list references registered with 0, plus enable flags.
CAmConfig::CAmConfig() : KzaCore::CIdNameObject(true)
{
    // filesToScan, scanFileExtList, scanDirList and the excluded lists are registered as integers
    // with 0, not as strings.
    AddAttribute(L"filesToScan", &filesToScan, 0, false);
    AddAttribute(L"scanFileExtList", &scanFileExtList, 0, false);
    AddAttribute(L"scanNetworkDirectory", &scanNetworkDirectory, false);
    AddAttribute(L"scanFilesActivity", &scanFilesActivity, 0, false);
    AddAttribute(L"scanCompressed", &scanCompressed, false);
    AddAttribute(L"scanCompressedSmaller", &scanCompressedSmaller, 0, false);
    AddAttribute(L"scanCompressedNumberOfFiles", &scanCompressedNumberOfFiles, 0, false);
    AddAttribute(L"scanCompressedLayer", &scanCompressedLayer, 0, false);
    AddAttribute(L"scanOle", &scanOle, false);
    AddAttribute(L"scanOleExploit", &scanOleExploit, false);
    AddAttribute(L"scanOleLayer", &scanOleLayer, 0, false);
    AddAttribute(L"scanDirList", &scanDirList, 0, false);
    AddAttribute(L"excludedScanDirList", &excludedScanDirList, 0, false);
    AddAttribute(L"excludedScanFileList", &excludedScanFileList, 0, false);
    AddAttribute(L"excludedScanFileExtList", &excludedScanFileExtList, 0, false);
    AddAttribute(L"excludedScanProcessFileList", &excludedScanProcessFileList, 0, false);
    AddAttribute(L"processWildcardExclusionEnabled", &processWildcardExclusionEnabled, false);
    AddAttribute(L"scanAction", &scanAction, 0, false);
    AddAttribute(L"scanCustomAction1", &scanCustomAction1, 0, false);
    AddAttribute(L"scanCustomAction2", &scanCustomAction2, 0, false);
    AddAttribute(L"unScannableFileAction", &unScannableFileAction, 0, false);
    AddAttribute(L"scanCustomActionForVirus", &scanCustomActionForVirus, 0, false);
    AddAttribute(L"scanCustomActionForTrojan", &scanCustomActionForTrojan, 0, false);
    AddAttribute(L"scanCustomActionForPacker", &scanCustomActionForPacker, 0, false);
    AddAttribute(L"scanCustomActionForSpyware", &scanCustomActionForSpyware, 0, false);
    AddAttribute(L"scanCustomActionForGeneric", &scanCustomActionForGeneric, 0, false);
    AddAttribute(L"scanCustomActionForCookie", &scanCustomActionForCookie, 0, false);
    AddAttribute(L"scanCustomActionForOtherThreat", &scanCustomActionForOtherThreat, 0, false);
    AddAttribute(L"enableMorvane", &enableMorvane, false);
    AddAttribute(L"enableSpywareScan", &enableSpywareScan, false);
    // Same key as CAmGlobalConfig's cpuUsage, but registered here with the numeric argument 0.
    AddAttribute(L"cpuUsage", &cpuUsage, 0, false);
    AddAttribute(L"cpuLimit", &cpuLimit, 0, false);
    AddAttribute(L"scanCustomActionForNovkLevel1", &scanCustomActionForNovkLevel1, 0, false);
    AddAttribute(L"scanCustomActionForNovkLevel2", &scanCustomActionForNovkLevel2, 0, false);
    AddAttribute(L"scanCustomActionForNovkLevel3", &scanCustomActionForNovkLevel3, 0, false);
    AddAttribute(L"scanCustomActionForNovkLevel4", &scanCustomActionForNovkLevel4, 0, false);
    AddAttribute(L"enableNovkDetection", &enableNovkDetection, false);
    AddAttribute(L"novkDetectionLevel", &novkDetectionLevel, 0, false);
    AddAttribute(L"correlativeScan", &correlativeScan, false);
    AddAttribute(L"suspiciousActivityDetection", &suspiciousActivityDetection, false);
    AddAttribute(L"ransomwareDetection", &ransomwareDetection, false);
    AddAttribute(L"documentRecovery", &documentRecovery, false);
    AddAttribute(L"realtimeMemoryScan", &realtimeMemoryScan, false);
    AddAttribute(L"antiExploit", &antiExploit, false);
    AddAttribute(L"suspiciousBehaviorEnabled", &suspiciousBehaviorEnabled, false);
    AddAttribute(L"marloScanEnabled", &marloScanEnabled, false);
    AddAttribute(L"scanCustomActionForMarlo", &scanCustomActionForMarlo, 0, false);
    AddAttribute(L"marloBehaviorEnabled", &marloBehaviorEnabled, false);
    AddAttribute(L"vexilUrgentDetectionEnabled", &vexilUrgentDetectionEnabled, false);
    AddAttribute(L"mivoEnabled", &mivoEnabled, false);
    AddAttribute(L"amsiScriptScanEnabled", &amsiScriptScanEnabled, false);
    // The only attribute in this file registered with 1 instead of 0. Its neighbours, such as
    // scanCustomActionForBehaviorMonitor, use 0.
    AddAttribute(L"scanCustomActionForAmsiScriptScan", &scanCustomActionForAmsiScriptScan, 1, false);
    AddAttribute(L"amsiFileScanEnabled", &amsiFileScanEnabled, false);
    AddAttribute(L"scanCustomActionForBehaviorMonitor", &scanCustomActionForBehaviorMonitor, 0, false);
    AddAttribute(L"mivoReportEnabled", &mivoReportEnabled, false);
    AddAttribute(L"normalObjectEnabled", &normalObjectEnabled, false);
    AddAttribute(L"greyDetectionEnabled", &greyDetectionEnabled, false);
    AddAttribute(L"greyProtectionEnabled", &greyProtectionEnabled, false);
    AddAttribute(L"forceGreyProtectionEnabled", &forceGreyProtectionEnabled, false);
}

CAmConfigs::CAmConfigs() : KzaCore::XMLObjectList(true, false) {}

// Four integer fields, each registered with 0, and no children. CAmAssignments holds these as list
// elements.
CAmAssignment::CAmAssignment() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"antiMalwareId", &antiMalwareId, 0, false);
    AddAttribute(L"antiMalwareType", &antiMalwareType, 0, false);
    AddAttribute(L"antiMalwareRealTimePriority", &antiMalwareRealTimePriority, 0, false);
    AddAttribute(L"antiMalwareRealTimeScheduleId", &antiMalwareRealTimeScheduleId, 0, false);
}

CAmAssignments::CAmAssignments() : KzaCore::XMLObjectList(true, false) {}

// Relies entirely on CIdNameItemsObject for its attributes, as does CAmScanFileExtList.
CAmScanFileList::CAmScanFileList() : KzaCore::CIdNameItemsObject(true) {}

CAmScanFileLists::CAmScanFileLists() : KzaCore::XMLObjectList(true, false) {}

CAmScanFileExtList::CAmScanFileExtList() : KzaCore::CIdNameItemsObject(true) {}

CAmScanFileExtLists::CAmScanFileExtLists() : KzaCore::XMLObjectList(true, false) {}

CAmScanDirectoryList::CAmScanDirectoryList() : KzaCore::CIdNameItemsObject(true)
{
    // Unlike the file and extension list classes above, this one also registers an items attribute
    // itself, on top of what CIdNameItemsObject sets up.
    AddAttribute(L"items", &items, false);
}

CAmScanDirectoryLists::CAmScanDirectoryLists() : KzaCore::XMLObjectList(true, false) {}

// Has an id and name from CIdNameObject. expiryTimeSecs is the one integer attribute; useUSN,
// includes and excludes use the form without a numeric argument.
CAmScanCachePolicy::CAmScanCachePolicy() : KzaCore::CIdNameObject(true)
{
    AddAttribute(L"useUSN", &useUSN, false);
    AddAttribute(L"expiryTimeSecs", &expiryTimeSecs, 0, false);
    AddAttribute(L"includes", &includes, false);
    AddAttribute(L"excludes", &excludes, false);
}

CAmScanCachePolicys::CAmScanCachePolicys() : KzaCore::XMLObjectList(true, false) {}

// Has four integer slots registered with 0, keyed amScheduled, amOnDemand, im and amRealTime.
CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : KzaCore::CIdNameObject(true)
{
    AddAttribute(L"amScheduled", &amScheduled, 0, false);
    AddAttribute(L"amOnDemand", &amOnDemand, 0, false);
    AddAttribute(L"im", &im, 0, false);
    AddAttribute(L"amRealTime", &amRealTime, 0, false);
}

// A flag and a value, and neither takes a numeric argument. The same flag-plus-list pairing
// appears in CAmVexilSetting and CAmMarloScanSetting.
CAmNovkRuleSetting::CAmNovkRuleSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"ruleExclusionEnabled", &ruleExclusionEnabled, false);
    AddAttribute(L"ruleExclusion", &ruleExclusion, false);
}

// Registers two flags and nothing else.
CAmConnectedThreatDefenseSetting::CAmConnectedThreatDefenseSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"soDetectionEnabled", &soDetectionEnabled, false);
    AddAttribute(L"soSubmissionEnabled", &soSubmissionEnabled, false);
}

// One element of CCmdLineExceptions, with two attributes and no children.
CCmdLineException::CCmdLineException() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"subjectImg", &subjectImg, false);
    AddAttribute(L"cmd", &cmd, false);
}

CCmdLineExceptions::CCmdLineExceptions() : KzaCore::XMLObjectList(true, false) {}

// The CmdLineExceptions child is registered after the four attributes.
CAmVexilSetting::CAmVexilSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"pathExclusionEnabled", &pathExclusionEnabled, false);
    AddAttribute(L"pathExclusion", &pathExclusion, false);
    AddAttribute(L"pathExploitLoadRemoteLibExclusion", &pathExploitLoadRemoteLibExclusion, false);
    AddAttribute(L"customizedPolicy", &customizedPolicy, false);
    AddChild(&CmdLineExceptions);
}

// maxFileHashFileSizeMB is the only integer here. The other four are flags registered without a
// numeric argument.
CAmFileHashSetting::CAmFileHashSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileHashFileSizeMB", &maxFileHashFileSizeMB, 0, false);
    AddAttribute(L"fileHashCalculationEnabled", &fileHashCalculationEnabled, false);
    AddAttribute(L"fileHashTypeMD5Enabled", &fileHashTypeMD5Enabled, false);
    AddAttribute(L"fileHashTypeSHA1Enabled", &fileHashTypeSHA1Enabled, false);
    AddAttribute(L"fileHashTypeSHA256Enabled", &fileHashTypeSHA256Enabled, false);
}

// maxScanFileSizeMB is the only integer attribute. The exclusion and custom-list values are paired
// with their enable flags.
CAmMarloScanSetting::CAmMarloScanSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"maxScanFileSizeMB", &maxScanFileSizeMB, 0, false);
    AddAttribute(L"fileSHA1ExclusionEnabled", &fileSHA1ExclusionEnabled, false);
    AddAttribute(L"fileSHA1Exclusion", &fileSHA1Exclusion, false);
    AddAttribute(L"customGCLListEnabled", &customGCLListEnabled, false);
    AddAttribute(L"customGCLList", &customGCLList, false);
    AddAttribute(L"customTriggerIDList", &customTriggerIDList, false);
    AddAttribute(L"peImportTableEnabled", &peImportTableEnabled, false);
}

// The first key is long enough that the call is split over two lines, but it is still a single
// AddAttribute call.
CAmKernelExclusionHiddenSetting::CAmKernelExclusionHiddenSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"specialSeparatorExcludedScanProcessFileListForWin",
                 &specialSeparatorExcludedScanProcessFileListForWin, false);
    AddAttribute(L"kenelExcludeFolder", &kenelExcludeFolder, false);
    AddAttribute(L"kenelExcludeFile", &kenelExcludeFile, false);
    AddAttribute(L"excludeProcess", &excludeProcess, false);
    AddAttribute(L"excludeFolderAll", &excludeFolderAll, false);
    AddAttribute(L"excludeFileAll", &excludeFileAll, false);
    AddAttribute(L"excludeProcessAll", &excludeProcessAll, false);
}

// activityDataFormat and activityDebugMode are integers registered with 0. The other ten
// attributes use the form without a numeric argument.
CSensorDataSetting::CSensorDataSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"sensorIndicatorEnabled", &sensorIndicatorEnabled, false);
    AddAttribute(L"sensorActivityEnabled", &sensorActivityEnabled, false);
    AddAttribute(L"activityDataFormat", &activityDataFormat, 0, false);
    AddAttribute(L"activityDebugMode", &activityDebugMode, 0, false);
    AddAttribute(L"filteringRulesOverride", &filteringRulesOverride, false);
    AddAttribute(L"w7NuroEnabled", &w7NuroEnabled, false);
    AddAttribute(L"p3vxIocEnabled", &p3vxIocEnabled, false);
    AddAttribute(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
    AddAttribute(L"fileDeleteEventEnabled", &fileDeleteEventEnabled, false);
    AddAttribute(L"fileTypesAllSupported", &fileTypesAllSupported, false);
    AddAttribute(L"calculateAllFileHashesEnabled", &calculateAllFileHashesEnabled, false);
    AddAttribute(L"fileChmodEventEnabled", &fileChmodEventEnabled, false);
}

// Registers a single flag.
CAppControl::CAppControl() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"trueFileTypeCheck", &trueFileTypeCheck, false);
}

// All five attributes use the form without a numeric argument, including the time and ID fields.
CProtectionLoss::CProtectionLoss() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"version", &version, false);
    AddAttribute(L"engineUpdateTime", &engineUpdateTime, false);
    AddAttribute(L"configID", &configID, false);
    AddAttribute(L"inventoryUpdateTime", &inventoryUpdateTime, false);
    AddAttribute(L"configUpdateTime", &configUpdateTime, false);
}

// One element of CAmExclusionCerts, made of two hash strings and a cn value.
CAmExclusionCert::CAmExclusionCert() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"sha1", &sha1, false);
    AddAttribute(L"sha256", &sha256, false);
    AddAttribute(L"cn", &cn, false);
}

CAmExclusionCerts::CAmExclusionCerts() : KzaCore::XMLObjectList(true, false) {}

// Two flags followed by the AMExclusionCerts list child, so the certificate entries nest under
// this object.
CAmCertExclusion::CAmCertExclusion() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"enable", &enable, false);
    AddAttribute(L"enableOnDemandQueryCert", &enableOnDemandQueryCert, false);
    AddChild(&AMExclusionCerts);
}

// appNameMask is registered as an integer with 0.
CAmAmsiExclusion::CAmAmsiExclusion() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"appNameMask", &appNameMask, 0, false);
}

// The four integer settings here pass -1 instead of the 0 used by integer attributes elsewhere in
// this file. The two enable flags above them take no numeric argument.
CAmProcessMemoryScanSetting::CAmProcessMemoryScanSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"manualProcessMemoryScanEnabled", &manualProcessMemoryScanEnabled, false);
    AddAttribute(L"realtimeProcessMemoryScanEnabled", &realtimeProcessMemoryScanEnabled, false);
    AddAttribute(L"processMemoryScanDeferTimeInSecond", &processMemoryScanDeferTimeInSecond, -1, false);
    AddAttribute(L"novkProcessMemoryScanTimeoutInSecond", &novkProcessMemoryScanTimeoutInSecond, -1, false);
    AddAttribute(L"processMemoryScanScanIntervalInMilliSecond", &processMemoryScanScanIntervalInMilliSecond, -1, false);
    AddAttribute(L"processMemoryScanQueueSize", &processMemoryScanQueueSize, -1, false);
}

// Registers one flag.
CAmUMHSetting::CAmUMHSetting() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"compatInitRoutineEnabled", &compatInitRoutineEnabled, false);
}

// The root of the per-VM policy tree. It registers five attributes and then twenty-one children,
// each a member object whose own constructor has already registered its contents.
CAmVmConfig::CAmVmConfig() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"tenantId", &tenantId, 0, false);
    AddAttribute(L"asyncFeedbackEnabled", &asyncFeedbackEnabled, false);
    AddAttribute(L"xdrWaveFieldsEnabledLevel", &xdrWaveFieldsEnabledLevel, 0, false);
    AddAttribute(L"processChainInfoSizeThresholdInKb", &processChainInfoSizeThresholdInKb, 0, false);
    AddAttribute(L"queryDomainAccountEnabled", &queryDomainAccountEnabled, false);
    // Schedules, BehaviorMonitoringSetting, NotificationConfiguration and the Targets and
    // ProcessMemoryScan children of CAmRequest are constructed outside this file; only their
    // registration as children happens here.
    AddChild(&Schedules);
    AddChild(&AntiMalwareAssignments);
    AddChild(&AntiMalwares);
    AddChild(&ScanFileLists);
    AddChild(&ScanFileExtLists);
    AddChild(&ScanDirectoryLists);
    AddChild(&ScanCachePolicyAssignment);
    AddChild(&ScanCachePolicys);
    AddChild(&NovkRuleSetting);
    AddChild(&ConnectedThreatDefenseSetting);
    AddChild(&BehaviorMonitoringSetting);
    AddChild(&FileHashSetting);
    AddChild(&MarloScanSetting);
    AddChild(&KernelExclusionHiddenSetting);
    AddChild(&SensorDataSetting);
    AddChild(&AppControl);
    AddChild(&ProtectionLoss);
    AddChild(&AMCertExclusion);
    AddChild(&AmsiExclusion);
    AddChild(&ProcessMemoryScanSetting);
    AddChild(&UMHSetting);
}

// Builds on CScanStatus, whose constructor runs first, and adds one integer moduleStatus
// registered with 0.
CAmScanStatus::CAmScanStatus() : KzaCore::CScanStatus() { AddAttribute(L"moduleStatus", &moduleStatus, 0, false); }

// Because it extends CAmScanStatus, moduleStatus and the CScanStatus attributes are registered
// before these six.
CAmStatus::CAmStatus() : CAmScanStatus()
{
    AddAttribute(L"imScanStatus", &imScanStatus, 0, false);
    AddAttribute(L"imScanType", &imScanType, 0, false);
    AddAttribute(L"rcScanStatus", &rcScanStatus, 0, false);
    AddAttribute(L"sapAdapterOutOfDate", &sapAdapterOutOfDate, false);
    AddAttribute(L"driverOfflineReason", &driverOfflineReason, 0, false);
    AddAttribute(L"driverFallback", &driverFallback, false);
}

// Registers one flag.
CKzvaStatus::CKzvaStatus() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"kzamModulesReady", &kzamModulesReady, false);
}

// The keys here use underscores (is_shell_scan, include_system_scan), and they must be matched
// exactly as written.
CAmSpecifiedScanDirectoryList::CAmSpecifiedScanDirectoryList() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"pathlist", &pathlist, false);
    AddAttribute(L"is_shell_scan", &is_shell_scan, false);
    AddAttribute(L"include_system_scan", &include_system_scan, false);
}

// Registers a single scanAll flag.
CAmSpecifiedScanProcessList::CAmSpecifiedScanProcessList() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"scanAll", &scanAll, false);
}

// A command string with two children, Targets and ProcessMemoryScan, registered after cmd.
CAmRequest::CAmRequest() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"cmd", &cmd, false);
    AddChild(&Targets);
    AddChild(&ProcessMemoryScan);
}

} // namespace KzaPluginAm
