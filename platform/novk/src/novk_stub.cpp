// Calls not built yet answer ZE_ERR_GENERAL.
#include "zeapi.h"

extern "C" {
// Each definition here ignores its arguments, writes through no pointer and returns
// ZE_ERR_GENERAL. That means no call answers ZE_ERR_PARAM, and every output keeps whatever it held
// before. These carry the same extern "C" names and signatures as instance.cpp, so a program can
// link one of the two files but not both. Here *handle is never set, so a caller must check the
// result before using it.
int ZEInit(int, const char *, ZEHANDLE, ZEHANDLE *) { return ZE_ERR_GENERAL; }
// With no instance ever made, there is nothing to release.
int ZEQuit(ZEHANDLE) { return ZE_ERR_GENERAL; }
// None of the four version outputs is written.
int ZEGetVersion(uint32_t *, uint32_t *, uint32_t *, uint32_t *) { return ZE_ERR_GENERAL; }
// No pattern path is stored and no pattern is searched for or read. Each ZE_PATTERN_INFO,
// ZE_PATTERN_READ and name buffer is left as the caller passed it.
int ZESetPatternPath(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
int ZEGetLastPattern(const char *, const char *, ZE_PATTERN_INFO *, int) { return ZE_ERR_GENERAL; }
int ZEFindNewestPattern(ZEHANDLE, const char *, const char *, char *) { return ZE_ERR_GENERAL; }
int ZEReadVirusPattern(ZEHANDLE, ZEHANDLE, const char *, ZE_PATTERN_READ *) { return ZE_ERR_GENERAL; }
int ZEGetPatternProperty(ZEHANDLE, uint32_t, const char *, void *) { return ZE_ERR_GENERAL; }
// The list data is never read.
int ZELoadKavelinList(ZEHANDLE, uint32_t, const void *) { return ZE_ERR_GENERAL; }
// ZESetConfig gives no previous value through out, and ZEGetConfig leaves *value unset; the
// extended forms read and write nothing either.
int ZESetConfig(ZEHANDLE, uint32_t, long, uint32_t *) { return ZE_ERR_GENERAL; }
int ZEGetConfig(ZEHANDLE, uint32_t, long *) { return ZE_ERR_GENERAL; }
int ZESetConfigEx(ZEHANDLE, uint32_t, void *, void *) { return ZE_ERR_GENERAL; }
int ZEGetConfigEx(ZEHANDLE, uint32_t, void *) { return ZE_ERR_GENERAL; }
// Each flag setter fails even for a handle that ZEInit in instance.cpp would have produced.
int ZESetActiveScanFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetBackupEncodeFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetCleanBackupFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetCleanZipFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetDecodeFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetEncryptTempFileFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetExpandLiteFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetExtractAmgFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetExtractArchiveFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetKeepDecompressFileFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetLogFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetRedAlertFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetScanBPFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetScanMemoryFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetSmartDecompressFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetSoftMiceFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetProcessAllFileFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetProcessAllFileInArcFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetProcessAllSubDirFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetScanMacroFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetStripMacroFlag(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
// Each flag getter returns ZE_ERR_GENERAL where instance.cpp returns the stored 0 or 1.
int ZEGetActiveScanFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetBackupEncodeFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetCleanBackupFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetCleanZipFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetDecodeFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetEncryptTempFileFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetExpandLiteFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetExtractAmgFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetExtractArchiveFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetKeepDecompressFileFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetLogFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetRedAlertFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetScanBPFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetScanMemoryFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetSmartDecompressFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetSoftMiceFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetProcessAllFileFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetProcessAllFileInArcFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetProcessAllSubDirFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetScanMacroFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetStripMacroFlag(ZEHANDLE) { return ZE_ERR_GENERAL; }
// Extension tables are neither cleared nor filled.
int ZEClearProcessExcludeExtNameTable(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEClearArchProcessExtNameTable(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEClearArchProcessExcludeExtNameTable(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEAddProcessExcludeExtName(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
int ZEAddArchProcessExtName(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
int ZEAddArchProcessExcludeExtName(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
// No count is given, and ZEGetExtName leaves the name buffer unwritten, without even a terminating
// NUL.
int ZEGetExtNameCount(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZEGetExtName(ZEHANDLE, int, int, char *, uint32_t) { return ZE_ERR_GENERAL; }
// The layer calls fail too, including the message and RTF getters that instance.cpp answers with
// 1.
int ZESetDecompressLayer(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetOleEmbedScanLayer(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZEGetDecompressLayer(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetOleEmbedScanLayer(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetMsgScanLayer(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetRtfScanLayer(ZEHANDLE) { return ZE_ERR_GENERAL; }
// The out pointers of the count and ratio limits are not filled with a previous value.
int ZESetExtractFileCountLimit(ZEHANDLE, uint32_t, uint32_t *) { return ZE_ERR_GENERAL; }
int ZESetExtractFileRatioLimit(ZEHANDLE, uint32_t, uint32_t *) { return ZE_ERR_GENERAL; }
int ZESetExtractFileSizeLimit(ZEHANDLE, uint32_t) { return ZE_ERR_GENERAL; }
int ZEGetExtractFileCountLimit(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetExtractFileRatioLimit(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetExtractFileSizeLimit(ZEHANDLE) { return ZE_ERR_GENERAL; }
// Paths given here are not kept.
int ZESetVirusHospitalPath(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
int ZESetTempPath(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
int ZESetExtractPath(ZEHANDLE, const char *) { return ZE_ERR_GENERAL; }
// The levels and the memory decompress size are neither stored nor returned.
int ZESetHeuristicLevel(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZESetMemoryDecompressSize(ZEHANDLE, uint32_t) { return ZE_ERR_GENERAL; }
int ZESetZEVerboseLevel(ZEHANDLE, int) { return ZE_ERR_GENERAL; }
int ZEGetHeuristicLevel(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetMemoryDecompressSize(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetZEVerboseLevel(ZEHANDLE) { return ZE_ERR_GENERAL; }
// Both path getters leave the caller's buffer unwritten.
int ZEGetPath(ZEHANDLE, int, char *, uint32_t) { return ZE_ERR_GENERAL; }
int ZEGetDefaultPath(int, char *, uint32_t) { return ZE_ERR_GENERAL; }
// No action or virus count is ever reported.
int ZEGetVirusAction(ZEHANDLE) { return ZE_ERR_GENERAL; }
int ZEGetNumberOfVirus(ZEHANDLE) { return ZE_ERR_GENERAL; }
// No resource handle is written to the output. Closing, seeking or reading any handle fails, and
// ZEReadResource leaves its count output unset.
int ZEOpenResource(void *, int, int, int, int, ZE_RESOURCE_HANDLE **) { return ZE_ERR_GENERAL; }
int ZECloseResource(ZE_RESOURCE_HANDLE *) { return ZE_ERR_GENERAL; }
int ZELseekResource(ZE_RESOURCE_HANDLE *, long, int) { return ZE_ERR_GENERAL; }
int ZEReadResource(ZE_RESOURCE_HANDLE *, void *, uint32_t, uint16_t *) { return ZE_ERR_GENERAL; }
// Nothing is scanned or typed, so no data type structure is filled.
int ZEScanResource(ZEHANDLE, RESOURCE *, void *) { return ZE_ERR_GENERAL; }
int ZEResourceDataType(ZEHANDLE, void *, int, int, int, ZE_DATA_TYPE *) { return ZE_ERR_GENERAL; }
int ZEDataTypeFD(ZEHANDLE, ZE_RESOURCE_HANDLE *, void *) { return ZE_ERR_GENERAL; }
// The property buffer is left unwritten.
int ZEGetVirusPropertyByName(ZEHANDLE, const char *, uint32_t, uint32_t, void *) { return ZE_ERR_GENERAL; }
// Callbacks passed here are not stored and so are never called.
int ZESetProcessFileCallBackFunc(ZEHANDLE, ZEProcessFileCallBack) { return ZE_ERR_GENERAL; }
int ZESetPreExtractArchFunc(ZEHANDLE, ZEPreExtractArchCallBack) { return ZE_ERR_GENERAL; }
int ZESetPostExtractArchFunc(ZEHANDLE, ZEPostExtractArchCallBack) { return ZE_ERR_GENERAL; }
int ZESetOleEmbedCallBackFunc(ZEHANDLE, ZEOleEmbedCallBack) { return ZE_ERR_GENERAL; }
// No file named in these calls is opened, read or written, and the backup info structure is left
// unfilled.
int ZECleanVirus(ZEHANDLE, const char *, const char *, uint32_t, void *) { return ZE_ERR_GENERAL; }
int ZEEncBackupFile(const char *, const char *) { return ZE_ERR_GENERAL; }
int ZEGetBackupFileInfo(const char *, ZE_BACKUP_FILE_INFO *) { return ZE_ERR_GENERAL; }
int ZERestoreFile(const char *, const char *) { return ZE_ERR_GENERAL; }
}
