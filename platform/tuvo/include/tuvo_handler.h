// libTUVOHdler: the cloud-query handler. It answers the scan engine's checksum queries
// from a cloud reputation server, checks servers, keeps its bloom-filter components up to
// date and reports query problems through an event callback.
//
// This is the development stand-in: every call behaves as its script says (see
// README.md) and is written to a journal, so the cloud query client can be tested without
// a server.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Wide-character buffer lengths of the records below.
#define TUVO_MAX_PATH 1024
#define TUVO_MAX_CREDENTIAL 64

// Record versions the calls accept.
#define TUVO_GLOBAL_CONFIG_VERSION 8
#define TUVO_SSL_OPTION_VERSION 2
#define TUVO_SERVER_CONFIG_LEAD 1

// Result codes. Query results of TuvoQuery are the negative TUVO_QUERY_* codes.
#define TUVO_OK 0
#define TUVO_ERR_NOT_INITIALIZED 0x20000001
#define TUVO_ERR_INVALID_PARAM 0x20000002
#define TUVO_ERR_CONNECT 0x20000003
#define TUVO_ERR_TIMEOUT 0x20000004
#define TUVO_ERR_SERVER 0x20000005
#define TUVO_ERR_UPDATE_BUSY 0x2000000F
#define TUVO_ERR_UPDATE_CANCELLED 0x20000010
#define TUVO_ERR_UPDATE_FORBIDDEN 0x20000011
#define TUVO_ERR_BUFFER_TOO_SMALL 0x20000015

#define TUVO_QUERY_FAIL_GET_RESULT (-1)
#define TUVO_QUERY_TIMEOUT (-2)
#define TUVO_QUERY_INVALID_BUCKETID (-3)
#define TUVO_QUERY_REQUIRE_SS (-4)

// Detail codes of server checks.
#define TUVO_DETAIL_NONE 0
#define TUVO_DETAIL_CONNECT 7
#define TUVO_DETAIL_TIMEOUT 28

// Scan modes.
#define CLOUD_SCAN 0
#define LOCAL_SCAN 1

// Event types reported through the event callback.
#define TUVO_NEW_BLOOM_PATTERN_DOWNLOADED 0
#define TUVO_QUERY_ERR_NETWORK_TIMEOUT 1
#define TUVO_QUERY_ERR_SERVER_ERROR 2
#define TUVO_QUERY_ERR_NETWORK_ERROR 3

typedef struct TUVO_VERSION_INFO {
    uint32_t dwMajor;
    uint32_t dwMinor;
    uint32_t dwBuild;
    uint32_t dwRevision;
} TUVO_VERSION_INFO;

typedef struct TUVO_GLOBAL_CONFIG {
    uint32_t dwStructSize;
    uint32_t dwStructVer;
    uint64_t qwOption; // handler option word
    wchar_t wszWorkingDir[TUVO_MAX_PATH];
    wchar_t wszTempDir[TUVO_MAX_PATH];
    wchar_t wszPatternDir[TUVO_MAX_PATH];
    uint32_t dwOption1; // three handler settings and a switch
    uint32_t dwOption2;
    uint32_t dwOption3;
    uint8_t bOption4;
    wchar_t wszLogDir[TUVO_MAX_PATH];
    uint8_t bEnableScheduledThread; // the handler's own update schedule
} TUVO_GLOBAL_CONFIG;

typedef struct _TUVO_SERVER_CONFIG_EX {
    uint32_t dwLead; // TUVO_SERVER_CONFIG_LEAD
    wchar_t wszServerPath[TUVO_MAX_PATH];
    uint8_t bUseProxy;
    wchar_t wszProxyServer[TUVO_MAX_PATH];
    uint32_t dwProxyPort;
    wchar_t wszProxyUser[TUVO_MAX_CREDENTIAL];
    wchar_t wszProxyPassword[TUVO_MAX_CREDENTIAL];
} TUVO_SERVER_CONFIG_EX;

typedef struct TUVO_SSL_OPTION_EX {
    uint32_t dwStructSize;
    uint32_t dwStructVer;
    uint8_t bVerifyPeer;              // verify the server's certificate
    uint8_t bVerifyHost;              // the certificate must name the server
    wchar_t wszCAFile[TUVO_MAX_PATH]; // empty: the system's trust store
} TUVO_SSL_OPTION_EX;

typedef struct TUVO_EVENT {
    int32_t evtType;  // TUVO_NEW_BLOOM_PATTERN_DOWNLOADED, TUVO_QUERY_ERR_*
    uint32_t dwParam; // e.g. the HTTP status of a server error
    int32_t iVersion; // pattern version for downloads
} TUVO_EVENT;

// Callbacks. The event and progress callbacks run on the handler's own threads.
typedef int (*TUVO_EVENT_CALLBACK)(TUVO_EVENT *event, void *context);
typedef int (*TUVO_UPDATE_PROGRESS_CALLBACK)(double total, double downloaded);
// Asked before an update; answers 0 to forbid, 1 to allow. `value` is the registered value.
typedef int (*TUVO_ASK_UPDATE_CALLBACK)(int current_version, int new_version, int value);
// Progress of one component update; -1 cancels it.
typedef int (*TUVO_DOWNLOAD_PROGRESS_CALLBACK)(double total, double downloaded, void *context);

int TuvoHandlerGetVersionInfo(TUVO_VERSION_INFO *info);
int TuvoLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, TUVO_GLOBAL_CONFIG *config);
int TuvoHandlerInitializeEx(TUVO_GLOBAL_CONFIG *config);
int TuvoHandlerDeinitialize(void);

int TuvoSetUserAgent(const wchar_t *user_agent);
int TuvoSetScanMode(int mode);
int TuvoGetScanMode(int *mode);

int RegisterTuvoHandlerEventCallback(TUVO_EVENT_CALLBACK callback, void *context);
int RegisterTuvoHandlerUpdateProgressCallback(TUVO_UPDATE_PROGRESS_CALLBACK callback, void *reserved);
int RegisterTuvoHandlerAskUpdateCallback(TUVO_ASK_UPDATE_CALLBACK callback, int value);

int TuvoGetQueryTimeout(uint32_t *timeout_ms);
int TuvoSetQueryTimeout(uint32_t timeout_ms);
int TuvoSetForceQueryPeriod(uint32_t seconds);

int TuvoSetServerConfigEx(TUVO_SERVER_CONFIG_EX *config);
int TuvoCachePurge(void);

int TuvoLoadDefaultSSLOptionEx(uint32_t version, TUVO_SSL_OPTION_EX *options);
int TuvoGetSSLOptionsEx(TUVO_SSL_OPTION_EX *options);
int TuvoSetSSLOptionsEx(TUVO_SSL_OPTION_EX *options);

// Checks one server. timeout_ms is in/out (the time-out used); detail receives the
// detail code, total_time the seconds the check took. 0 = reachable.
int TuvoChkServerStatusEx(TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options, uint32_t *timeout_ms,
                          uint32_t *detail, double *total_time);

// Texts of a code and a detail code. Called without buffers it stores the two sizes
// (terminator included) and answers TUVO_ERR_BUFFER_TOO_SMALL; with buffers of those
// sizes it fills them and answers 0.
int TuvoErrorStr(int code, uint32_t detail, char *error_text, uint64_t *error_size, char *detail_text,
                 uint64_t *detail_size);

int TuvoGetBloomFilterPatternVersion(uint32_t *version);
int TuvoQueryRemoteServerPtnInfoEx(TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options, uint32_t timeout_ms,
                                   uint32_t *server_version, double *size, uint32_t *detail);
// Downloads the components of server_version: TUVO_ERR_UPDATE_BUSY while another update
// runs, TUVO_ERR_UPDATE_CANCELLED when the progress callback answered -1.
int TuvoTryUpdateQuenloComponentsEx(uint32_t server_version, TUVO_SERVER_CONFIG_EX *config, TUVO_SSL_OPTION_EX *options,
                                    uint32_t timeout_ms, TUVO_DOWNLOAD_PROGRESS_CALLBACK progress, void *context,
                                    uint32_t *detail);

// The scan engine's cloud query and the release of its result, arguments unchanged.
int TuvoQuery(void *engine, uint32_t crc_kind, const uint8_t *crc, uint32_t crc_size, uint8_t **result,
              uint32_t *result_size, uint32_t flags, void **bucket);
int TuvoFreeBucket(void *engine, void *bucket);

// Stand-in only: delivers one event to the registered event callback on a thread of the
// handler and waits for it. 0, or -1 when no callback is registered.
int TuvoStandinFireEvent(int32_t type, uint32_t param);

#ifdef __cplusplus
}
#endif
