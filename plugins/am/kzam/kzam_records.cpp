/*
 * Binds each record's XML attribute names to the addresses of the members that hold their values.
 * Every derived constructor runs CAmObject() first, so eventId and recordTime are registered
 * before the record's own attributes. The list constructors only pass flags to XMLObjectList; the
 * child type each list builds comes from its overrides in the header. A new field needs a member
 * in the header and a line here, with the attribute string spelled exactly like the member.
 */
#include "kzam_records.h"

namespace KzaPluginAm {

// eventId is the only attribute in this file registered with true as the last argument, which
// makes it the key named in the header. recordTime and every attribute of the derived records pass
// false.
CAmObject::CAmObject() : KzaCore::XMLObject(false, true)
{
    AddAttribute(L"eventId", &eventId, 0, true);
    AddAttribute(L"recordTime", &recordTime, 0, false);
}

// The int and long long members pass a number before the flag, while the wxString and bool members
// pass only the flag. virusMajorType, the two true-type fields and objProcessIntegrityLevel pass
// -1 where all the other numeric attributes pass 0.
CSqlAmEvent::CSqlAmEvent() : CAmObject()
{
    AddAttribute(L"amConfigId", &amConfigId, 0, false);
    AddAttribute(L"uuid", &uuid, false);
    AddAttribute(L"malwareName", &malwareName, false);
    AddAttribute(L"infectedFilePath", &infectedFilePath, false);
    AddAttribute(L"infectedFileInCompressedFile", &infectedFileInCompressedFile, false);
    AddAttribute(L"containerId", &containerId, false);
    AddAttribute(L"scanType", &scanType, 0, false);
    AddAttribute(L"scanResultAction1", &scanResultAction1, 0, false);
    AddAttribute(L"scanResultAction2", &scanResultAction2, 0, false);
    AddAttribute(L"errorCode", &errorCode, 0, false);
    AddAttribute(L"quarantineFileId", &quarantineFileId, false);
    AddAttribute(L"quarantineFileSizeBytes", &quarantineFileSizeBytes, 0, false);
    AddAttribute(L"scanAction1", &scanAction1, 0, false);
    AddAttribute(L"scanAction2", &scanAction2, 0, false);
    AddAttribute(L"virusMajorType", &virusMajorType, -1, false);
    AddAttribute(L"engineType", &engineType, 0, false);
    AddAttribute(L"engineVersion", &engineVersion, false);
    AddAttribute(L"patternVersion", &patternVersion, false);
    AddAttribute(L"novkDetectionLevel", &novkDetectionLevel, 0, false);
    AddAttribute(L"fileSHA1", &fileSHA1, false);
    AddAttribute(L"quarantineType", &quarantineType, 0, false);
    AddAttribute(L"creationTime", &creationTime, 0, false);
    AddAttribute(L"modificationTime", &modificationTime, 0, false);
    AddAttribute(L"detectedSHA1", &detectedSHA1, false);
    AddAttribute(L"userSid", &userSid, false);
    AddAttribute(L"fileMD5", &fileMD5, false);
    AddAttribute(L"fileSHA256", &fileSHA256, false);
    AddAttribute(L"filterCRC", &filterCRC, false);
    AddAttribute(L"detectionConfidence", &detectionConfidence, 0, false);
    AddAttribute(L"relevantDetectionNames", &relevantDetectionNames, false);
    AddAttribute(L"processPid", &processPid, 0, false);
    AddAttribute(L"processImagePath", &processImagePath, false);
    AddAttribute(L"processChainInfo", &processChainInfo, false);
    AddAttribute(L"infectedFileBaseName", &infectedFileBaseName, false);
    AddAttribute(L"infectedFileSize", &infectedFileSize, 0, false);
    AddAttribute(L"infectedFileTrueType", &infectedFileTrueType, -1, false);
    AddAttribute(L"infectedFileSubTrueType", &infectedFileSubTrueType, -1, false);
    AddAttribute(L"infectedFileSignerInfoList", &infectedFileSignerInfoList, false);
    AddAttribute(L"objProcessPid", &objProcessPid, 0, false);
    AddAttribute(L"objCommandLine", &objCommandLine, false);
    AddAttribute(L"objProcessIntegrityLevel", &objProcessIntegrityLevel, -1, false);
    AddAttribute(L"objProcessUserName", &objProcessUserName, false);
    AddAttribute(L"objProcessUserDomain", &objProcessUserDomain, false);
    AddAttribute(L"objProcessLaunchTime", &objProcessLaunchTime, 0, false);
    // operation is text and remoteAccess is a bool, so both are registered without a number,
    // unlike the pid and time fields around them.
    AddAttribute(L"operation", &operation, false);
    AddAttribute(L"remoteAccess", &remoteAccess, false);
    AddAttribute(L"detectionTime", &detectionTime, 0, false);
}

// Passes false for both base flags, unlike the (false, true) of CAmObject. The constructor body
// stays empty because the child type is fixed by the overrides in the header.
CSqlAmEvents::CSqlAmEvents() : KzaCore::XMLObjectList(false, false) {}

// Shares many attribute names with CSqlAmEvent, but registers scanAction and scanResultAction once
// instead of as numbered pairs. It adds target and targetType, and at the end a targetSHA1,
// targetMD5, targetSHA256 triple beside fileSHA1, fileMD5, fileSHA256.
CSqlVexilEvent::CSqlVexilEvent() : CAmObject()
{
    AddAttribute(L"amConfigId", &amConfigId, 0, false);
    AddAttribute(L"malwareName", &malwareName, false);
    AddAttribute(L"infectedFilePath", &infectedFilePath, false);
    AddAttribute(L"scanType", &scanType, 0, false);
    AddAttribute(L"scanAction", &scanAction, 0, false);
    AddAttribute(L"scanResultAction", &scanResultAction, 0, false);
    AddAttribute(L"errorCode", &errorCode, 0, false);
    AddAttribute(L"engineType", &engineType, 0, false);
    AddAttribute(L"engineVersion", &engineVersion, false);
    AddAttribute(L"patternVersion", &patternVersion, false);
    AddAttribute(L"target", &target, false);
    AddAttribute(L"targetType", &targetType, 0, false);
    AddAttribute(L"sectionId", &sectionId, false);
    AddAttribute(L"policyId", &policyId, false);
    AddAttribute(L"userSid", &userSid, false);
    AddAttribute(L"fileSHA1", &fileSHA1, false);
    AddAttribute(L"fileMD5", &fileMD5, false);
    AddAttribute(L"fileSHA256", &fileSHA256, false);
    AddAttribute(L"processName", &processName, false);
    AddAttribute(L"commandLine", &commandLine, false);
    AddAttribute(L"userName", &userName, false);
    AddAttribute(L"groupName", &groupName, false);
    AddAttribute(L"groupId", &groupId, false);
    AddAttribute(L"cve", &cve, false);
    AddAttribute(L"mitre", &mitre, false);
    AddAttribute(L"processChainInfo", &processChainInfo, false);
    AddAttribute(L"targetFileBaseName", &targetFileBaseName, false);
    // The target file's size, true types and signer list mirror the infectedFile fields of
    // CSqlAmEvent, including -1 for both true types.
    AddAttribute(L"targetFileSize", &targetFileSize, 0, false);
    AddAttribute(L"targetFileTrueType", &targetFileTrueType, -1, false);
    AddAttribute(L"targetFileSubTrueType", &targetFileSubTrueType, -1, false);
    AddAttribute(L"targetFileSignerInfoList", &targetFileSignerInfoList, false);
    AddAttribute(L"modificationTime", &modificationTime, 0, false);
    AddAttribute(L"objProcessPid", &objProcessPid, 0, false);
    AddAttribute(L"objCommandLine", &objCommandLine, false);
    AddAttribute(L"objProcessIntegrityLevel", &objProcessIntegrityLevel, -1, false);
    AddAttribute(L"objProcessUserName", &objProcessUserName, false);
    AddAttribute(L"objProcessUserDomain", &objProcessUserDomain, false);
    AddAttribute(L"objProcessLaunchTime", &objProcessLaunchTime, 0, false);
    AddAttribute(L"operation", &operation, false);
    AddAttribute(L"remoteAccess", &remoteAccess, false);
    AddAttribute(L"detectionTime", &detectionTime, 0, false);
    AddAttribute(L"targetSHA1", &targetSHA1, false);
    AddAttribute(L"targetMD5", &targetMD5, false);
    AddAttribute(L"targetSHA256", &targetSHA256, false);
}

CSqlVexilEvents::CSqlVexilEvents() : KzaCore::XMLObjectList(false, false) {}

// Registers no amConfigId, unlike the two detection records. uid, gid, procUid and procGid are
// wxString members, so they pass only the flag and carry no number.
CSqlAcEvent::CSqlAcEvent() : CAmObject()
{
    AddAttribute(L"operationType", &operationType, false);
    AddAttribute(L"source", &source, 0, false);
    AddAttribute(L"blockReason", &blockReason, 0, false);
    AddAttribute(L"ruleset", &ruleset, false);
    AddAttribute(L"processId", &processId, 0, false);
    AddAttribute(L"fileSize", &fileSize, 0, false);
    AddAttribute(L"lastModificationTime", &lastModificationTime, 0, false);
    AddAttribute(L"createdTime", &createdTime, 0, false);
    // isAuthorized is an int registered with 0, not a bool like remoteAccess in the detection
    // records.
    AddAttribute(L"isAuthorized", &isAuthorized, 0, false);
    AddAttribute(L"md5", &md5, false);
    AddAttribute(L"sha1", &sha1, false);
    AddAttribute(L"sha256", &sha256, false);
    AddAttribute(L"filePath", &filePath, false);
    AddAttribute(L"processName", &processName, false);
    AddAttribute(L"procUser", &procUser, false);
    AddAttribute(L"procGroup", &procGroup, false);
    AddAttribute(L"procUid", &procUid, false);
    AddAttribute(L"procGid", &procGid, false);
    AddAttribute(L"uid", &uid, false);
    AddAttribute(L"gid", &gid, false);
    AddAttribute(L"user", &user, false);
    AddAttribute(L"group", &group, false);
    AddAttribute(L"fileVersion", &fileVersion, false);
    AddAttribute(L"productName", &productName, false);
    AddAttribute(L"companyName", &companyName, false);
    AddAttribute(L"fileDescription", &fileDescription, false);
    AddAttribute(L"fileSignerInfo", &fileSignerInfo, false);
    AddAttribute(L"processSignerInfo", &processSignerInfo, false);
}

CSqlAcEvents::CSqlAcEvents() : KzaCore::XMLObjectList(false, false) {}

// Adds only five wxString attributes to the key and time of CAmObject, so an integrity event
// carries no numeric field of its own.
CSqlImEvent::CSqlImEvent() : CAmObject()
{
    AddAttribute(L"operationType", &operationType, false);
    AddAttribute(L"filePath", &filePath, false);
    AddAttribute(L"user", &user, false);
    AddAttribute(L"process", &process, false);
    AddAttribute(L"oldFilePath", &oldFilePath, false);
}

CSqlImEvents::CSqlImEvents() : KzaCore::XMLObjectList(false, false) {}

} // namespace KzaPluginAm
