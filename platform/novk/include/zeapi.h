// zeapi.h: the interface of the scan engine libnovk.
//
// Every call answers an int: 0 (or a non-negative count or value where said) for success
// and a negative ZE_ERR_* code for failure, unless its comment says otherwise. An engine
// instance (ZEHANDLE) is made by ZEInit; a child instance made with a parent shares the
// parent's loaded patterns and Kavelin lists (ZEReadVirusPattern(child, parent, NULL,
// NULL)) and carries its own settings and callbacks. Scans of different instances run in
// parallel; one instance scans on one thread at a time. Callbacks run on the thread that
// called ZEScanResource, before it returns, with the user data given to it.
//
// Record layouts that the callers read by offset are fixed by the static_asserts below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ze_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef void *ZEHANDLE;

// ------------------------------------------------------------------ result codes
#define ZE_OK 0
#define ZE_ERR_GENERAL (-1)
#define ZE_ERR_NOT_FOUND (-2) // pattern file, virus name or table entry not found
#define ZE_ERR_NO_MEMORY (-3)
#define ZE_ERR_BAD_PATTERN (-4)    // pattern file unreadable or malformed
#define ZE_ERR_NO_PATTERN (-5)     // the instance has no pattern loaded or shared
#define ZE_ERR_OPEN (-6)           // a file or resource cannot be opened
#define ZE_ERR_READ (-7)           // reading through a resource or plug-in failed
#define ZE_ERR_WRITE (-8)          // writing a file failed
#define ZE_ERR_BAD_BACKUP (-9)     // backup file malformed or failing authentication
#define ZE_ERR_NO_KEY (-10)        // backup key missing or unreadable
#define ZE_ERR_SCAN_FAILED (-20)   // a forced scan failure (marker)
#define ZE_ERR_ENCRYPTED (-65)     // encrypted archive member: unscannable
#define ZE_ERR_CLOUD_QUERY (-66)   // the cloud query failed
#define ZE_ERR_EXTRACT_SIZE (-73)  // archive member over the extraction size limit: unscannable
#define ZE_ERR_EXTRACT_COUNT (-74) // archive over the extraction file count limit: unscannable
#define ZE_ERR_CLEAN_FAILED (-81)  // the file cannot be cleaned
#define ZE_ERR_EXTRACT_RATIO (-82) // archive member over the compression ratio limit: unscannable
#define ZE_ERR_STOP_SCAN (-88)     // callback answer: stop scanning the file
#define ZE_ERR_CORRUPT (-91)       // corrupt or unsupported archive: unscannable
#define ZE_ERR_LAYER_LIMIT (-92)   // archive nested deeper than the decompress layer: unscannable
#define ZE_ERR_PARAM (-99)         // invalid argument

// ------------------------------------------------------------------ limits
#define ZE_MAX_LAYER 20         // layers 0 (the file) to 19 (the deepest archive member)
#define ZE_MAX_PATTERN_NAME 256 // ZEFindNewestPattern's name buffer, ZE_PATTERN_INFO's name
#define ZE_MAX_PATH 1024

// ------------------------------------------------------------------ instances
// ZEInit(0, "QAX", parent or NULL, &handle). A child of a parent is cheap: it refers to
// the parent's patterns (shared, reference-counted), it copies nothing.
int ZEInit(int reserved, const char *caller, ZEHANDLE parent, ZEHANDLE *handle);
int ZEQuit(ZEHANDLE handle);
// The engine's version: major, minor, a revision word, build.
int ZEGetVersion(uint32_t *major, uint32_t *minor, uint32_t *revision, uint32_t *build);

// ------------------------------------------------------------------ patterns
// A pattern file is named by its prefix followed by its minor version as three digits
// ("qxp$sig.123") in the pattern path; its newest file is the one with the highest minor.
typedef struct ZE_PATTERN_INFO {
    char name[ZE_MAX_PATTERN_NAME]; // the file name (prefix and three digits)
    int32_t number;                 // the minor version (the three digits)
    int32_t status;                 // 0 valid, ZE_ERR_BAD_PATTERN when validation failed
} ZE_PATTERN_INFO;

// What ZEReadVirusPattern reports of one load (the caller keeps it for the parent).
typedef struct ZE_PATTERN_READ {
    uint32_t files;      // pattern files loaded into the instance so far
    uint32_t signatures; // signatures loaded into the instance so far
    long version;        // the version of the file just loaded (see ZEPP_QUERY_VERSION)
} ZE_PATTERN_READ;

int ZESetPatternPath(ZEHANDLE handle, const char *path);
// The newest file of a prefix in path. validate 0 only finds it; 1 also checks its
// content (info->status). ZE_ERR_NOT_FOUND when there is none.
int ZEGetLastPattern(const char *path, const char *prefix, ZE_PATTERN_INFO *info, int validate);
// The newest file of a prefix: name receives the part after the prefix (the three digits;
// at least ZE_MAX_PATTERN_NAME bytes). Answers the minor version, or ZE_ERR_NOT_FOUND.
int ZEFindNewestPattern(ZEHANDLE handle, const char *path, const char *prefix, char *name);
// ZEReadVirusPattern(handle, NULL, prefix, &read): loads the newest file of prefix from the
// instance's pattern path into the instance (adding to what it already has).
// ZEReadVirusPattern(child, parent, NULL, NULL): the child shares the parent's patterns.
int ZEReadVirusPattern(ZEHANDLE handle, ZEHANDLE parent, const char *prefix, ZE_PATTERN_READ *read);

#define ZEPP_QUERY_MAJOR 0x1000001u   // value: ZE_MAJOR_TYPE_QUERY*
#define ZEPP_QUERY_VERSION 0x3000001u // name: a prefix; value: long*, major*100000+minor*100+build

// One major malware type: 22 bytes, a 32-bit number and the name.
typedef struct __attribute__((packed)) ZE_MAJOR_TYPE {
    uint32_t type;
    char name[18];
} ZE_MAJOR_TYPE;

// ZEPP_QUERY_MAJOR: with entries NULL the call stores the number of types in count and
// answers it; with entries of count elements it fills them and answers the number written.
typedef struct ZE_MAJOR_TYPE_QUERY {
    int32_t count;
    ZE_MAJOR_TYPE *entries;
} ZE_MAJOR_TYPE_QUERY;

// ZEPP_QUERY_VERSION answers ZE_ERR_NOT_FOUND when no file of that prefix is loaded.
int ZEGetPatternProperty(ZEHANDLE handle, uint32_t property, const char *name, void *value);

// ------------------------------------------------------------------ Kavelin lists
#define ZE_KAVELIN_CDF 1
#define ZE_KAVELIN_UDF 2

typedef struct ZE_KAVELIN_HEADER {
    uint32_t header_size; // 12
    uint32_t count;
    uint16_t version;   // 1
    uint16_t list_type; // ZE_KAVELIN_CDF or ZE_KAVELIN_UDF
} ZE_KAVELIN_HEADER;

typedef struct ZE_KAVELIN_ENTRY {
    uint32_t filter_crc;
    uint8_t sha1[20];
    uint32_t action; // the action the list gives (0 deny, 2 quarantine, 3 clean, 4 delete, 25 bypass)
    char name[17];   // detection name, NUL-terminated
    uint8_t reserved[3];
} ZE_KAVELIN_ENTRY;

// Loads one list (header and entries in one block of size 12 + 48 * count) into the
// instance, replacing an earlier list of the same type. Files whose SHA-1 is listed are
// detected when the instance has ZECFG_KAVELIN_FLAG set.
int ZELoadKavelinList(ZEHANDLE handle, uint32_t size, const void *block);

// ------------------------------------------------------------------ configuration
#define ZECFG_SPYWARE 0x2000001u
#define ZECFG_GREY_FLAG 0x3000001u
#define ZECFG_PRODUCT_ID 0x11000001u
#define ZECFG_PETRAP_SENSITIVITY 0x22000001u
#define ZECFG_PTN_OPTION_FLAG 0xff000002u
#define ZECFG_MAILTRAP_FLAG 0xff000003u
#define ZECFG_AGGRESSIVE_FLAG 0xff000007u
#define ZECFG_PAGING_FLAG 0xff00000au
#define ZECFG_SILENT_PTN_REPORT 0xff00000fu
#define ZECFG_TUVO_HANDLE 0xff000010u // ZESetConfigEx: a ZE_TUVO_HANDLE*; NULL leaves cloud mode
#define ZECFG_POLICY_CATEGORY_FLAG 0xff000028u
#define ZECFG_KAVELIN_FLAG 0xff000029u
#define ZECFG_ENABLE_MULTI_DETECTION_FLAG 0xff00002eu
#define ZECFG_ZEAPIX_SCAN_FLAG 0xff000047u
#define ZECFG_ZEAPIX_DETAILS 0xff000049u // ZEGetConfigEx: a ZE_ZEAPIX_DETAILS*
#define ZECFG_NOVK_AGGRESSIVE_LEVEL 0x1010002u
#define ZECFG_NOVK_RULE_EXCLUSION 0x1010008u // ZESetConfigEx: a rule (signature) name to hide

typedef struct ZE_ZEAPIX_DETAILS {
    uint32_t size;  // 8, set by the caller
    uint32_t flags; // bit 0: the ZEAPIX scan is on
} ZE_ZEAPIX_DETAILS;

// Any identifier is stored; those above also act. out (may be NULL) receives the
// previous value.
int ZESetConfig(ZEHANDLE handle, uint32_t id, long value, uint32_t *out);
int ZEGetConfig(ZEHANDLE handle, uint32_t id, long *value);
int ZESetConfigEx(ZEHANDLE handle, uint32_t id, void *value, void *out);
int ZEGetConfigEx(ZEHANDLE handle, uint32_t id, void *value);

// On/off flags: the setters answer 0 (negative on a bad handle), the getters the flag.
int ZESetActiveScanFlag(ZEHANDLE handle, int value);
int ZESetBackupEncodeFlag(ZEHANDLE handle, int value);
int ZESetCleanBackupFlag(ZEHANDLE handle, int value);
int ZESetCleanZipFlag(ZEHANDLE handle, int value);
int ZESetDecodeFlag(ZEHANDLE handle, int value);
int ZESetEncryptTempFileFlag(ZEHANDLE handle, int value);
int ZESetExpandLiteFlag(ZEHANDLE handle, int value);
int ZESetExtractAmgFlag(ZEHANDLE handle, int value);
int ZESetExtractArchiveFlag(ZEHANDLE handle, int value); // 0: archives are scanned as plain files
int ZESetKeepDecompressFileFlag(ZEHANDLE handle, int value);
int ZESetLogFlag(ZEHANDLE handle, int value);
int ZESetRedAlertFlag(ZEHANDLE handle, int value);
int ZESetScanBPFlag(ZEHANDLE handle, int value);
int ZESetScanMemoryFlag(ZEHANDLE handle, int value);
int ZESetSmartDecompressFlag(ZEHANDLE handle, int value);
int ZESetSoftMiceFlag(ZEHANDLE handle, int value);
int ZESetProcessAllFileFlag(ZEHANDLE handle, int value);      // 0: skip files in the process-exclude table
int ZESetProcessAllFileInArcFlag(ZEHANDLE handle, int value); // 0: only members in the arch-process table
int ZESetProcessAllSubDirFlag(ZEHANDLE handle, int value);
int ZESetScanMacroFlag(ZEHANDLE handle, int value);
int ZESetStripMacroFlag(ZEHANDLE handle, int value);

int ZEGetActiveScanFlag(ZEHANDLE handle);
int ZEGetBackupEncodeFlag(ZEHANDLE handle);
int ZEGetCleanBackupFlag(ZEHANDLE handle);
int ZEGetCleanZipFlag(ZEHANDLE handle);
int ZEGetDecodeFlag(ZEHANDLE handle);
int ZEGetEncryptTempFileFlag(ZEHANDLE handle);
int ZEGetExpandLiteFlag(ZEHANDLE handle);
int ZEGetExtractAmgFlag(ZEHANDLE handle);
int ZEGetExtractArchiveFlag(ZEHANDLE handle);
int ZEGetKeepDecompressFileFlag(ZEHANDLE handle);
int ZEGetLogFlag(ZEHANDLE handle);
int ZEGetRedAlertFlag(ZEHANDLE handle);
int ZEGetScanBPFlag(ZEHANDLE handle);
int ZEGetScanMemoryFlag(ZEHANDLE handle);
int ZEGetSmartDecompressFlag(ZEHANDLE handle);
int ZEGetSoftMiceFlag(ZEHANDLE handle);
int ZEGetProcessAllFileFlag(ZEHANDLE handle);
int ZEGetProcessAllFileInArcFlag(ZEHANDLE handle);
int ZEGetProcessAllSubDirFlag(ZEHANDLE handle);
int ZEGetScanMacroFlag(ZEHANDLE handle);
int ZEGetStripMacroFlag(ZEHANDLE handle);

// Extension tables (names without the dot, compared without case; "*" matches all).
#define ZE_EXT_PROCESS_EXCLUDE 1      // files skipped when the process-all flag is 0
#define ZE_EXT_ARCH_PROCESS 2         // members scanned when the process-all-in-archive flag is 0
#define ZE_EXT_ARCH_PROCESS_EXCLUDE 3 // members skipped when the process-all-in-archive flag is 1
#define ZE_EXT_SPYWARE_EXCLUDE 4      // spyware names not reported
int ZEClearProcessExcludeExtNameTable(ZEHANDLE handle);
int ZEClearArchProcessExtNameTable(ZEHANDLE handle);
int ZEClearArchProcessExcludeExtNameTable(ZEHANDLE handle);
int ZEAddProcessExcludeExtName(ZEHANDLE handle, const char *ext);
int ZEAddArchProcessExtName(ZEHANDLE handle, const char *ext);
int ZEAddArchProcessExcludeExtName(ZEHANDLE handle, const char *ext);
// The number of names in a table, and one name by index (ZE_ERR_NOT_FOUND past the end).
int ZEGetExtNameCount(ZEHANDLE handle, int table);
int ZEGetExtName(ZEHANDLE handle, int table, int index, char *name, uint32_t size);

// Layers: 1 to 20; anything else answers ZE_ERR_PARAM and keeps the old value.
int ZESetDecompressLayer(ZEHANDLE handle, int layers);
int ZESetOleEmbedScanLayer(ZEHANDLE handle, int layers);
int ZEGetDecompressLayer(ZEHANDLE handle);
int ZEGetOleEmbedScanLayer(ZEHANDLE handle);
int ZEGetMsgScanLayer(ZEHANDLE handle);
int ZEGetRtfScanLayer(ZEHANDLE handle);

// Extraction limits of archives (0: no limit). Count: members per archive; ratio: the
// largest uncompressed/compressed ratio of a member; size: the largest member in MB.
// out (may be NULL) receives the previous limit.
int ZESetExtractFileCountLimit(ZEHANDLE handle, uint32_t count, uint32_t *out);
int ZESetExtractFileRatioLimit(ZEHANDLE handle, uint32_t ratio, uint32_t *out);
int ZESetExtractFileSizeLimit(ZEHANDLE handle, uint32_t megabytes);
int ZEGetExtractFileCountLimit(ZEHANDLE handle);
int ZEGetExtractFileRatioLimit(ZEHANDLE handle);
int ZEGetExtractFileSizeLimit(ZEHANDLE handle);

int ZESetVirusHospitalPath(ZEHANDLE handle, const char *path);
int ZESetTempPath(ZEHANDLE handle, const char *path);
int ZESetExtractPath(ZEHANDLE handle, const char *path);
int ZESetHeuristicLevel(ZEHANDLE handle, int level);
int ZESetMemoryDecompressSize(ZEHANDLE handle, uint32_t size);
int ZESetZEVerboseLevel(ZEHANDLE handle, int level);
int ZEGetHeuristicLevel(ZEHANDLE handle);
int ZEGetMemoryDecompressSize(ZEHANDLE handle);
int ZEGetZEVerboseLevel(ZEHANDLE handle);

// Paths of an instance, copied into path (size bytes, NUL-terminated).
#define ZE_PATH_VIRUS_HOSPITAL 0
#define ZE_PATH_TEMP 1
#define ZE_PATH_PATTERN 2
#define ZE_PATH_EXTRACT 3
#define ZE_PATH_PATTERN_FILE 4 // defaults only: the pattern file name prefix
int ZEGetPath(ZEHANDLE handle, int kind, char *path, uint32_t size);
int ZEGetDefaultPath(int kind, char *path, uint32_t size);

// The action the engine takes by itself on a detection (ZE_ACTION_*); always UNCHANGE here.
#define ZE_ACTION_UNCHANGE 0
#define ZE_ACTION_RENAME 1
#define ZE_ACTION_MOVE 2
#define ZE_ACTION_CLEAN 3
#define ZE_ACTION_DELETE 4
#define ZE_ACTION_ASK 9
int ZEGetVirusAction(ZEHANDLE handle);
// The number of signatures the instance detects (shared patterns included).
int ZEGetNumberOfVirus(ZEHANDLE handle);

// ------------------------------------------------------------------ resources
#define ZE_RESOURCE_FILE 0       // ZEOpenResource's source is a path
#define ZE_RESOURCE_IOPLUGIN 144 // ZEOpenResource's source is a ZEIOPlugIn*

// An opened resource. Its first 56 bytes are the engine's own.
typedef struct ZE_RESOURCE_HANDLE {
    uint8_t rh_private[56];
    uint16_t rh_DataType;    // ZE data type; 65535 until known
    uint16_t rh_DataSubType; // 65535 when unknown
    uint32_t rh_reserved;
} ZE_RESOURCE_HANDLE;

// The resource record: what ZEScanResource scans, what the post-extraction callback
// reports of an extracted member and what an embedded object refers to.
typedef struct RESOURCE {
    char *r_File;                 // the path (an embedded object's name)
    char *r_Name;                 // the display name (an archive member's name)
    ZE_RESOURCE_HANDLE *r_Handle; // the opened resource, or NULL
    int32_t r_Type;               // ZE_RESOURCE_IOPLUGIN when opened through a plug-in, else 0
    uint32_t r_reserved;
} RESOURCE;

// ZEOpenResource(io, 144, 1, 0, 0, &h) opens a file through its plug-in (the plug-in stays
// the caller's); ZEOpenResource(path, 0, 0, 0, 0, &h) opens a file by path for reading.
int ZEOpenResource(void *source, int type, int mode, int reserved1, int reserved2, ZE_RESOURCE_HANDLE **handle);
int ZECloseResource(ZE_RESOURCE_HANDLE *handle);
// Answers the new position.
int ZELseekResource(ZE_RESOURCE_HANDLE *handle, long offset, int whence);
// Reads up to length bytes; *count 0 at the end.
int ZEReadResource(ZE_RESOURCE_HANDLE *handle, void *buffer, uint32_t length, uint16_t *count);

// Scans one resource: r_Handle when set, else the file r_File. user is handed to every
// callback (as ZEPFCB.pfcb_UserData). Answers 0 when the scan ran (verdicts go to the
// callbacks), else a negative code (for instance a forced scan failure).
int ZEScanResource(ZEHANDLE handle, RESOURCE *resource, void *user);

// The data type of a file. type must be ZE_RESOURCE_IOPLUGIN (source a ZEIOPlugIn*) or
// ZE_RESOURCE_FILE (a path). The plug-in is read from offset 0 and left at offset 0.
typedef struct ZE_DATA_TYPE {
    int16_t dt_Type;    // as in the data-type table; -2 unknown
    int16_t dt_SubType; // -1 none
    uint32_t dt_reserved[3];
} ZE_DATA_TYPE;
int ZEResourceDataType(ZEHANDLE handle, void *source, int type, int reserved1, int reserved2, ZE_DATA_TYPE *data_type);
// Determines the data type of an opened resource into its rh_DataType and rh_DataSubType.
int ZEDataTypeFD(ZEHANDLE handle, ZE_RESOURCE_HANDLE *resource, void *user);

// Data types the engine reports (a subset of the data-type table's).
#define ZE_DT_UNKNOWN (-2)
#define ZE_DT_MSWORD 1
#define ZE_DT_COM 5
#define ZE_DT_EXE 7
#define ZE_DT_TEXT 18
#define ZE_DT_TAR 20
#define ZE_DT_RAR 25
#define ZE_DT_HTML 28 // sub type 1
#define ZE_DT_PNG 34
#define ZE_DT_BZIP2 121
#define ZE_DT_GZIP 2003
#define ZE_DT_BMP 2001
#define ZE_DT_JPEG 4002
#define ZE_DT_ZIP 4003
#define ZE_DT_JAVA_CLASS 4005
#define ZE_DT_OOXML 4045 // sub type 1 document, 2 sheet, 3 presentation
#define ZE_DT_JAR 4049
#define ZE_DT_GIF 6005
#define ZE_DT_RTF 6008
#define ZE_DT_PDF 6015
#define ZE_DT_ELF 6019

// ------------------------------------------------------------------ virus information
#define ZE_SOURCE_GLOBAL 0
#define ZE_SOURCE_CDF 1
#define ZE_SOURCE_UDF 2

typedef struct ZE_DETECTION_NODE {
    int16_t dn_Valid;   // 0: skip this node
    uint16_t dn_Source; // ZE_SOURCE_*
    uint32_t dn_reserved;
    char *dn_LongName;  // the full detection name, or NULL
    uint8_t *dn_SHA1;   // 20 bytes (list detections), or NULL
    uint16_t dn_Action; // the list entry's action
    uint16_t dn_reserved2[3];
    struct ZE_DETECTION_NODE *dn_Next;
} ZE_DETECTION_NODE;

#define ZE_VIRUS_INFO_SIZE 64

typedef struct ZE_VIRUS_INFO {
    uint32_t vi_Flags;
    uint32_t vi_Id;
    char vi_VirusName[24]; // the name, cut at 23 characters (full name: the nodes' long names)
    uint16_t vi_Size;      // ZE_VIRUS_INFO_SIZE; below 28 there is no detection list
    uint16_t vi_MajorType; // index of the major type (ZEPP_QUERY_MAJOR order)
    uint32_t vi_reserved;
    uint64_t vi_reserved2;
    int32_t vi_DetectionLevel; // 0 pattern, 1 exploit, 2-4 heuristic levels; negative other
    uint32_t vi_reserved3;
    ZE_DETECTION_NODE *vi_DetectionList;
} ZE_VIRUS_INFO;

#define ZEVPN_QUERY_MAJOR 0x1000001u

// ZEVPN_QUERY_MAJOR answer: the pattern's own action pair and major type name.
typedef struct ZE_VIRUS_PROPERTY {
    uint16_t vp_Action1;
    uint16_t vp_Action2;
    char vp_MajorType[18];
} ZE_VIRUS_PROPERTY;

// By a name as given in ZE_VIRUS_INFO.vi_VirusName (or the full name).
int ZEGetVirusPropertyByName(ZEHANDLE handle, const char *name, uint32_t query, uint32_t reserved, void *property);

// ------------------------------------------------------------------ callbacks
// The per-layer control block handed to the process-file callback.
typedef struct ZEPFCB {
    int32_t pfcb_Status;                    // negative: error code; 0 clean; positive: detection
    int32_t pfcb_CompressLayer;             // 0 the file itself, n the n-th archive level
    void *pfcb_UserData;                    // ZEScanResource's user
    char *pfcb_NameInArchive[ZE_MAX_LAYER]; // names of the members by layer (1..layer)
    uint16_t pfcb_Type[ZE_MAX_LAYER];       // data types by layer
    uint16_t pfcb_SubType[ZE_MAX_LAYER];    // sub types by layer
    ZE_VIRUS_INFO *pfcb_VirusInfo;          // the detection, or NULL
    char *pfcb_FileName;                    // the current layer's file name ("" at layer 0)
    char pfcb_NewName[ZE_MAX_PATH];         // the name after an action ("" when unchanged)
    char pfcb_FilePath[4096];               // the scanned file's path
} ZEPFCB;

// Phases of the process-file callback.
#define ZE_PHASE_SCANNED 1 // *action -1: the verdict; else *action is the layer's error action
#define ZE_PHASE_ACTION1 2 // after the engine's first action on a layer (status = its outcome)
#define ZE_PHASE_ACTION2 3 // after the engine's second action

// Actions a callback may leave in *action.
#define ZE_DO_NOTHING (-1)
#define ZE_DO_CLEAN 3
#define ZE_DO_DELETE 4
#define ZE_DO_PASS 25

// Answers: phase 1: 0 (any other value is noted and the scan goes on); phase 2: 0, 1 (act
// again with *action) or ZE_ERR_STOP_SCAN (stop scanning the file; ZEScanResource then
// answers 0); phase 3: 0.
typedef int (*ZEProcessFileCallBack)(ZEHANDLE handle, ZEPFCB *pfcb, uint32_t phase, int32_t *action);
// Before an archive is extracted: path of the file, name of the archive.
typedef int (*ZEPreExtractArchCallBack)(ZEHANDLE handle, char *path, char *archive_name, void *user);
// After a member was extracted (before it is scanned).
typedef int (*ZEPostExtractArchCallBack)(ZEHANDLE handle, RESOURCE *member, void *user);

// Embedded-object information handed to the OLE callback.
typedef struct ZE_OLE_EMBED_INFO {
    int32_t oei_Layer;
    uint16_t oei_DataType;
    uint16_t oei_SubType;
    uint8_t oei_reserved[48];
    RESOURCE *oei_Object; // r_File: the object's name; r_Type: its resource type
} ZE_OLE_EMBED_INFO;

typedef int (*ZEOleEmbedCallBack)(ZEHANDLE handle, ZE_OLE_EMBED_INFO *info, void *user);

int ZESetProcessFileCallBackFunc(ZEHANDLE handle, ZEProcessFileCallBack callback);
int ZESetPreExtractArchFunc(ZEHANDLE handle, ZEPreExtractArchCallBack callback);
int ZESetPostExtractArchFunc(ZEHANDLE handle, ZEPostExtractArchCallBack callback);
int ZESetOleEmbedCallBackFunc(ZEHANDLE handle, ZEOleEmbedCallBack callback);

// ------------------------------------------------------------------ cleaning
// Cleans the file at path in place: the bytes of every signature (and marker) found are
// removed. ZE_ERR_CLEAN_FAILED when nothing cleanable is found or a finding cannot be
// cleaned (the file is then left as it was).
int ZECleanVirus(ZEHANDLE handle, const char *path, const char *virus_name, uint32_t flags, void *reserved);

// ------------------------------------------------------------------ encrypted backups
typedef struct ZE_BACKUP_FILE_INFO {
    char FileName[1024];   // the backed-up file's path (cut at 1023 characters)
    char PlatformName[32]; // "Linux"
    uint64_t FileAttrib;   // the file's mode
    uint32_t IsUnicode;    // 0
    uint32_t backupTime;   // seconds since the epoch
} ZE_BACKUP_FILE_INFO;

// Writes an encrypted copy of source (its content, path, owner, group and mode) to
// destination: created 0600 under a temporary name in destination's folder and renamed
// into place. The key is the agent's "novk.key" (README.md).
int ZEEncBackupFile(const char *source, const char *destination);
int ZEGetBackupFileInfo(const char *backup, ZE_BACKUP_FILE_INFO *info);
// Writes the content back to target: a new file in target's folder, given the recorded
// owner, group and mode, renamed over target (replacing a link, never following it).
int ZERestoreFile(const char *backup, const char *target);

// ------------------------------------------------------------------ cloud queries
// The cloud-query handle every engine instance receives (ZECFG_TUVO_HANDLE). In cloud
// mode the engine's queries go through its hooks, on the scanning thread.
#define ZE_CONFIG_TUVO_HANDLE ZECFG_TUVO_HANDLE
#define ZE_TUVO_HANDLE_SIZE 48

// Queries the checksum `crc` (crc_size bytes of kind crc_kind); the answer and its bucket
// are released through the free hook.
typedef int (*ZETuvoQueryFunc)(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
                               uint32_t *result_size, uint32_t flags, void **bucket);
typedef int (*ZETuvoFreeFunc)(void *engine, void *bucket);
typedef int (*ZETuvoLCrcEnumFunc)(void *engine, uint8_t **crc, uint32_t *crc_size);
typedef int (*ZETuvoVInfEnumFunc)(void *engine, uint32_t index, uint8_t **info, uint32_t *info_size);

typedef struct ZE_TUVO_HANDLE {
    uint64_t size;     // ZE_TUVO_HANDLE_SIZE
    uint64_t reserved; // 0
    ZETuvoQueryFunc query;
    ZETuvoFreeFunc free_bucket;
    ZETuvoLCrcEnumFunc lcrc_enum;
    ZETuvoVInfEnumFunc vinf_enum;
} ZE_TUVO_HANDLE;

// The checksum kind of the engine's cloud queries: the file's SHA-1 (20 bytes). A query
// answer whose first byte is non-zero is a detection named "TUVO_Cloud_Detection".
#define ZE_TUVO_CRC_SHA1 1

#pragma GCC visibility pop
#ifdef __cplusplus
}

static_assert(sizeof(ZE_TUVO_HANDLE) == ZE_TUVO_HANDLE_SIZE, "the engine reads six words");
static_assert(offsetof(ZE_TUVO_HANDLE, query) == 16, "query hook after the two words");
static_assert(offsetof(ZE_TUVO_HANDLE, vinf_enum) == 40, "virus information hook last");

static_assert(sizeof(ZE_MAJOR_TYPE) == 22, "major type entries are 22 bytes");
static_assert(sizeof(ZE_KAVELIN_HEADER) == 12, "Kavelin header");
static_assert(sizeof(ZE_KAVELIN_ENTRY) == 48, "Kavelin entry");
static_assert(offsetof(ZE_KAVELIN_ENTRY, action) == 24 && offsetof(ZE_KAVELIN_ENTRY, name) == 28, "Kavelin entry");
static_assert(sizeof(ZE_ZEAPIX_DETAILS) == 8, "ZEAPIX details");

static_assert(offsetof(ZE_RESOURCE_HANDLE, rh_DataType) == 56, "resource data type");
static_assert(offsetof(ZE_RESOURCE_HANDLE, rh_DataSubType) == 58, "resource sub type");
static_assert(offsetof(RESOURCE, r_Name) == 8, "resource name");
static_assert(offsetof(RESOURCE, r_Handle) == 16, "resource handle");
static_assert(offsetof(RESOURCE, r_Type) == 24, "resource type");
static_assert(sizeof(RESOURCE) == 32, "resource record");

static_assert(offsetof(ZE_DATA_TYPE, dt_SubType) == 2, "data type record");

static_assert(offsetof(ZE_DETECTION_NODE, dn_Source) == 2, "node source");
static_assert(offsetof(ZE_DETECTION_NODE, dn_LongName) == 8, "node long name");
static_assert(offsetof(ZE_DETECTION_NODE, dn_SHA1) == 16, "node SHA-1");
static_assert(offsetof(ZE_DETECTION_NODE, dn_Action) == 24, "node action");
static_assert(offsetof(ZE_DETECTION_NODE, dn_Next) == 32, "node next");

static_assert(offsetof(ZE_VIRUS_INFO, vi_VirusName) == 8, "virus name");
static_assert(offsetof(ZE_VIRUS_INFO, vi_Size) == 32, "virus info size");
static_assert(offsetof(ZE_VIRUS_INFO, vi_DetectionLevel) == 48, "detection level");
static_assert(offsetof(ZE_VIRUS_INFO, vi_DetectionList) == 56, "detection list");
static_assert(sizeof(ZE_VIRUS_INFO) == ZE_VIRUS_INFO_SIZE, "virus info");

static_assert(offsetof(ZE_VIRUS_PROPERTY, vp_Action2) == 2, "property second action");
static_assert(offsetof(ZE_VIRUS_PROPERTY, vp_MajorType) == 4, "property major type");

static_assert(offsetof(ZEPFCB, pfcb_CompressLayer) == 4, "pfcb layer");
static_assert(offsetof(ZEPFCB, pfcb_UserData) == 8, "pfcb user data");
static_assert(offsetof(ZEPFCB, pfcb_NameInArchive) == 16, "pfcb names");
static_assert(offsetof(ZEPFCB, pfcb_Type) == 176, "pfcb types");
static_assert(offsetof(ZEPFCB, pfcb_SubType) == 216, "pfcb sub types");
static_assert(offsetof(ZEPFCB, pfcb_VirusInfo) == 256, "pfcb virus info");
static_assert(offsetof(ZEPFCB, pfcb_FileName) == 264, "pfcb file name");
static_assert(offsetof(ZEPFCB, pfcb_NewName) == 272, "pfcb new name");
static_assert(offsetof(ZEPFCB, pfcb_FilePath) == 1296, "pfcb file path");

static_assert(offsetof(ZE_OLE_EMBED_INFO, oei_DataType) == 4, "OLE data type");
static_assert(offsetof(ZE_OLE_EMBED_INFO, oei_SubType) == 6, "OLE sub type");
static_assert(offsetof(ZE_OLE_EMBED_INFO, oei_Object) == 56, "OLE object");

static_assert(sizeof(ZE_BACKUP_FILE_INFO) == 1072, "backup information record");
static_assert(offsetof(ZE_BACKUP_FILE_INFO, PlatformName) == 1024, "platform name");
static_assert(offsetof(ZE_BACKUP_FILE_INFO, FileAttrib) == 1056, "file attributes");
static_assert(offsetof(ZE_BACKUP_FILE_INFO, IsUnicode) == 1064, "unicode flag");
static_assert(offsetof(ZE_BACKUP_FILE_INFO, backupTime) == 1068, "backup time");
#endif
