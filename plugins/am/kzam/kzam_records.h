// The record documents sent to the agent: anti-malware, behaviour-monitoring,
// application-control and integrity events, each with its list. Every attribute is a public
// member named like the attribute; eventId of the common base is the only key.
#pragma once

#include "kza_core.h"

namespace KzaPluginAm {

// Base of every record document: the record key and its time.
class CAmObject : public KzaCore::XMLObject {
public:
    // Registers eventId and recordTime, which every derived record's constructor runs before
    // adding its own attributes.
    CAmObject();
    // Static so that code without an instance, such as a list naming its children, can obtain the
    // element name. GetElementName returns the same string, so an object and its class always
    // agree; every class below repeats this pair.
    static const wchar_t *ElementName() { return L"AmObject"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // The only attribute registered with the key flag set to true. It is 64-bit like recordTime.
    long long eventId;
    long long recordTime;
};

// One anti-malware detection (event code 2).
class CSqlAmEvent : public CAmObject {
public:
    CSqlAmEvent();
    static const wchar_t *ElementName() { return L"AntiMalwareEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int amConfigId;
    wxString uuid;
    wxString malwareName;
    wxString infectedFilePath;
    wxString infectedFileInCompressedFile;
    wxString containerId;
    int scanType;
    int scanResultAction1;
    int scanResultAction2;
    int errorCode;
    wxString quarantineFileId;
    long long quarantineFileSizeBytes;
    int scanAction1;
    int scanAction2;
    // One of the four int fields of this record registered with -1 instead of 0; the others are
    // the true-type pair and objProcessIntegrityLevel.
    int virusMajorType;
    // A 64-bit member. Its type decides the pointer type the constructor passes to AddAttribute,
    // so changing it to int changes which registration is used.
    long long engineType;
    wxString engineVersion;
    wxString patternVersion;
    int novkDetectionLevel;
    wxString fileSHA1;
    int quarantineType;
    long long creationTime;
    long long modificationTime;
    wxString detectedSHA1;
    wxString userSid;
    wxString fileMD5;
    wxString fileSHA256;
    wxString filterCRC;
    int detectionConfidence;
    wxString relevantDetectionNames;
    int processPid;
    wxString processImagePath;
    wxString processChainInfo;
    wxString infectedFileBaseName;
    long long infectedFileSize;
    int infectedFileTrueType;
    int infectedFileSubTrueType;
    wxString infectedFileSignerInfoList;
    int objProcessPid;
    wxString objCommandLine;
    int objProcessIntegrityLevel;
    wxString objProcessUserName;
    wxString objProcessUserDomain;
    long long objProcessLaunchTime;
    wxString operation;
    // A bool, registered without a number, unlike the int and long long members.
    bool remoteAccess;
    long long detectionTime;
};

// ChildElementName ties each child element to CSqlAmEvent::ElementName, and CreateListElement
// gives out an empty CSqlAmEvent whose registered attributes that element can fill. Both must name
// the same record type.
class CSqlAmEvents : public KzaCore::XMLObjectList {
public:
    CSqlAmEvents();
    static const wchar_t *ElementName() { return L"AntiMalwareEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CSqlAmEvent::ElementName(); }
    // Allocates with new on every call and keeps no pointer to the result.
    KzaCore::XMLObject *CreateListElement() const override { return new CSqlAmEvent(); }
};

// One behaviour-monitoring detection (event code 17).
class CSqlVexilEvent : public CAmObject {
public:
    CSqlVexilEvent();
    static const wchar_t *ElementName() { return L"AntiMalwareVexilEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    int amConfigId;
    wxString malwareName;
    wxString infectedFilePath;
    int scanType;
    int scanAction;
    int scanResultAction;
    int errorCode;
    long long engineType;
    wxString engineVersion;
    wxString patternVersion;
    wxString target;
    // The only int next to the text target. It is registered with 0.
    int targetType;
    wxString sectionId;
    wxString policyId;
    wxString userSid;
    wxString fileSHA1;
    wxString fileMD5;
    wxString fileSHA256;
    wxString processName;
    wxString commandLine;
    wxString userName;
    wxString groupName;
    wxString groupId;
    wxString cve;
    wxString mitre;
    wxString processChainInfo;
    wxString targetFileBaseName;
    long long targetFileSize;
    int targetFileTrueType;
    int targetFileSubTrueType;
    wxString targetFileSignerInfoList;
    long long modificationTime;
    int objProcessPid;
    wxString objCommandLine;
    int objProcessIntegrityLevel;
    wxString objProcessUserName;
    wxString objProcessUserDomain;
    long long objProcessLaunchTime;
    wxString operation;
    bool remoteAccess;
    long long detectionTime;
    // Hashes of the target, kept apart from the fileSHA1, fileMD5 and fileSHA256 of the file
    // fields above.
    wxString targetSHA1;
    wxString targetMD5;
    wxString targetSHA256;
};

// Builds and names CSqlVexilEvent children the same way CSqlAmEvents does for CSqlAmEvent.
class CSqlVexilEvents : public KzaCore::XMLObjectList {
public:
    CSqlVexilEvents();
    static const wchar_t *ElementName() { return L"AntiMalwareVexilEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CSqlVexilEvent::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CSqlVexilEvent(); }
};

// One application-control event; offered for readers of such documents.
class CSqlAcEvent : public CAmObject {
public:
    CSqlAcEvent();
    static const wchar_t *ElementName() { return L"ApplicationControlEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    wxString operationType;
    int source;
    int blockReason;
    wxString ruleset;
    int processId;
    long long fileSize;
    long long lastModificationTime;
    long long createdTime;
    int isAuthorized;
    wxString md5;
    wxString sha1;
    wxString sha256;
    wxString filePath;
    wxString processName;
    wxString procUser;
    wxString procGroup;
    // User and group identifiers are held as text here, not as numbers, so their attributes pass
    // only the flag.
    wxString procUid;
    wxString procGid;
    wxString uid;
    wxString gid;
    wxString user;
    wxString group;
    wxString fileVersion;
    wxString productName;
    wxString companyName;
    wxString fileDescription;
    wxString fileSignerInfo;
    wxString processSignerInfo;
};

// Builds and names CSqlAcEvent children. The list class is the same pattern as the other three,
// with only the record type changed.
class CSqlAcEvents : public KzaCore::XMLObjectList {
public:
    CSqlAcEvents();
    static const wchar_t *ElementName() { return L"ApplicationControlEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CSqlAcEvent::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CSqlAcEvent(); }
};

// One integrity-monitoring event; offered for readers of such documents.
class CSqlImEvent : public CAmObject {
public:
    CSqlImEvent();
    static const wchar_t *ElementName() { return L"IntegrityMonitoringEvent"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    // Text, like the operationType of CSqlAcEvent. oldFilePath is the record's fifth and last
    // field.
    wxString operationType;
    wxString filePath;
    wxString user;
    wxString process;
    wxString oldFilePath;
};

// Builds and names CSqlImEvent children, completing the four record/list pairs.
class CSqlImEvents : public KzaCore::XMLObjectList {
public:
    CSqlImEvents();
    static const wchar_t *ElementName() { return L"IntegrityMonitoringEvents"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CSqlImEvent::ElementName(); }
    KzaCore::XMLObject *CreateListElement() const override { return new CSqlImEvent(); }
};

} // namespace KzaPluginAm
