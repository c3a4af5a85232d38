/* Feedback engine: prevalence ratings of files by owner GUID and hashes. Two families:
 * QV_CS_* (rating engine, options, hash handles, result cache, logging) and QV_UF_*
 * (per-request context handles, engine version, logging). Every call answers
 * QV_OK (1) on success. */
#ifndef QVUFENG_H
#define QVUFENG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_OK 1
/* The stand-in's own failures; network and server failures are scripted. */
#define QV_ERR_PARAM (-10)
#define QV_ERR_NOT_INIT (-11)
#define QV_ERR_HANDLE (-12)
#define QV_ERR_MEMORY (-13)

/* Engine options (QV_CS_setOption). */
#define QV_CS_OPTION_RS_INFO 1
#define QV_CS_OPTION_PROXY_INFO 2
#define QV_CS_OPTION_RATING_TYPE 3
#define QV_CS_OPTION_CACHE_SIZE 4
#define QV_CS_OPTION_RS_TIMEOUT 6
#define QV_CS_OPTION_RS_CONN_TIMEOUT 8
#define QV_CS_OPTION_RATING_PROTOCOL 9
#define QV_CS_OPTION_AUTH_TOKEN 12
#define QV_CS_OPTION_SSL_MIN_VERSION 16
#define QV_CS_OPTION_SSL_VERIFYPEER 17
#define QV_CS_OPTION_SSL_VERIFYHOST 18
#define QV_CS_OPTION_SSL_CIPHER_SUITES 19

/* Handle options (QV_UF_setHandleOption). */
#define QV_UF_HANDLE_OPTION_GUID 2

/* Hash kinds (QV_CS_setHashToHandle). */
#define QV_CS_HASH_MD5 0
#define QV_CS_HASH_SHA1 1

#define QV_CS_RATE_TEXT_SIZE 4096
#define QV_CS_HOST_SIZE 257
#define QV_CS_USER_SIZE 33
#define QV_CS_PASSWORD_SIZE 65

typedef struct _tagQV_UF_CTX_HANDLE_INTERNAL *QV_UF_CTX_HANDLE;
typedef struct _tagQV_CS_HASH_HANDLE_INTERNAL *QV_CS_HASH_HANDLE;

/* The rating record, exchanged with the engine: 4132 bytes. */
#pragma pack(push, 4)
typedef struct tagQV_CS_RATE_DATA {
    int32_t status;                  /* set to -1 before the call */
    unsigned char reserved[20];      /* the engine's */
    QV_CS_HASH_HANDLE hash;          /* the request's hash handle */
    int32_t flags;                   /* set to 0 before the call */
    char text[QV_CS_RATE_TEXT_SIZE]; /* zeroed before; the engine leaves the rating text */
} QV_CS_RATE_DATA;
#pragma pack(pop)

/* One rating option: kind 1, key and value texts. */
typedef struct tagQV_CS_RATE_OPTION {
    int32_t kind;
    const char *key;
    const char *value;
} QV_CS_RATE_OPTION;

/* QV_CS_OPTION_RS_INFO. */
typedef struct tagQV_CS_SERVER_INFO {
    uint16_t port;
    char host[QV_CS_HOST_SIZE];
    unsigned char unused;
} QV_CS_SERVER_INFO;

/* QV_CS_OPTION_PROXY_INFO: all zero for no proxy. */
typedef struct tagQV_CS_PROXY_INFO {
    uint32_t type;
    uint16_t port;
    char host[QV_CS_HOST_SIZE];
    char user[QV_CS_USER_SIZE];
    char password[QV_CS_PASSWORD_SIZE];
    unsigned char unused[3];
} QV_CS_PROXY_INFO;

#ifdef __cplusplus
static_assert(sizeof(QV_CS_RATE_DATA) == 4132, "rating record");
static_assert(offsetof(QV_CS_RATE_DATA, reserved) == 4, "rating record");
static_assert(offsetof(QV_CS_RATE_DATA, hash) == 24, "rating record");
static_assert(offsetof(QV_CS_RATE_DATA, flags) == 32, "rating record");
static_assert(offsetof(QV_CS_RATE_DATA, text) == 36, "rating record");
static_assert(sizeof(QV_CS_RATE_OPTION) == 24, "rating option");
static_assert(offsetof(QV_CS_RATE_OPTION, key) == 8 && offsetof(QV_CS_RATE_OPTION, value) == 16, "rating option");
static_assert(sizeof(QV_CS_SERVER_INFO) == 260 && offsetof(QV_CS_SERVER_INFO, host) == 2, "server record");
static_assert(sizeof(QV_CS_PROXY_INFO) == 364, "proxy record");
static_assert(offsetof(QV_CS_PROXY_INFO, port) == 4 && offsetof(QV_CS_PROXY_INFO, host) == 6, "proxy record");
static_assert(offsetof(QV_CS_PROXY_INFO, user) == 263 && offsetof(QV_CS_PROXY_INFO, password) == 296, "proxy record");
#endif

/* Log sinks: the engine hands each line with its level (0 fatal .. 4 debug), the module
 * name, and where it was written; the filter says whether a level is wanted. */
typedef void (*QV_LOG_WRITE_FUNC)(int level, const char *module, const char *function, const char *file, int line,
                                  const char *message);
typedef int (*QV_LOG_CHECK_FUNC)(int level);

int QV_CS_initLog(int enable, QV_LOG_WRITE_FUNC write, QV_LOG_CHECK_FUNC check);
int QV_CS_enableLog(int enable);
int QV_UF_initLog(int enable, QV_LOG_WRITE_FUNC write, QV_LOG_CHECK_FUNC check);

int QV_CS_initEng(const char *module_id, const char *product, void *reserved);
int QV_CS_uninitEng(void);
int QV_CS_setOption(int id, const void *value, uint32_t size);
int QV_CS_purgeCache(void);

int QV_UF_initEng(const char *module_id, const char *product, void *reserved);
int QV_UF_getEngineVersion(uint32_t *major, uint32_t *minor, uint32_t *build, void *reserved);
int QV_UF_uninitEng(void);

int QV_UF_initHandle(QV_UF_CTX_HANDLE *handle);
int QV_UF_uninitHandle(QV_UF_CTX_HANDLE *handle);
int QV_UF_cleanHandle(QV_UF_CTX_HANDLE handle);
int QV_UF_setHandleOption(QV_UF_CTX_HANDLE handle, int option, const void *value, uint32_t length);

int QV_CS_initHashHandle(QV_CS_HASH_HANDLE *hash);
int QV_CS_setHashToHandle(QV_CS_HASH_HANDLE hash, int kind, const unsigned char *digest);
int QV_CS_uninitHashHandle(QV_CS_HASH_HANDLE *hash);

/* Rates one file: the hashes of rate->hash, the GUID of the handle; the rating text is
 * left in rate->text. */
int QV_CS_rateFileCtx(void *reserved1, void *reserved2, QV_CS_RATE_DATA *rate, void *reserved3, int reserved4,
                      const QV_CS_RATE_OPTION *options, int option_count, QV_UF_CTX_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
