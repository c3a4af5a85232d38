// File hashes of a scan result, asked of the metadata inventory through its query client.
#include <cstdlib>
#include <cstring>

#include "metainvUtil.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "scanctrl_quarantine.h"

#define HASH_MD5 1u
#define HASH_SHA1 2u
#define HASH_SHA256 4u
#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u

// Turns the config's file-hash flags into the HASH_* bits wanted per scan, leaving out MD5 while
// FIPS mode is on. The size limit is accepted only from 64 to 512 MB, or else 128 MB is used. For
// example, 256 gives 268435456 bytes, and 32 falls back to 134217728.
void SctrlHashSetConfig(const qaxd_am_config *config, qaxd_scan_hash_config *out)
{
    if (!config || !out)
        return;
    uint32_t flags = config->file_hash_flags;
    out->hashValueCalEnabled = flags & QAXD_AM_HASH_ENABLED ? 1 : 0;
    out->wantedHashTypes = 0;
    if ((flags & QAXD_AM_HASH_MD5) && !qaxd_fips_mode_on)
        out->wantedHashTypes |= HASH_MD5;
    if (flags & QAXD_AM_HASH_SHA1)
        out->wantedHashTypes |= HASH_SHA1;
    if (flags & QAXD_AM_HASH_SHA256)
        out->wantedHashTypes |= HASH_SHA256;
    uint32_t mb = config->maxHashFileSizeMB;
    if (mb >= 64 && mb <= 512) {
        out->maxHashFileSizeBytes = mb * 1048576u;
    } else {
        QAXD_LOG_WARN("[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) "
                      "instead",
                      mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
        out->maxHashFileSizeBytes = HASH_VALUE_FILE_DEFAULT_SIZE_MB * 1048576u;
    }
    QAXD_LOG_DEBUG("[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, wantedHashTypes=0x%.2X, "
                   "maxHashFileSizeMB=%u",
                   qaxd_fips_mode_on, out->hashValueCalEnabled, out->wantedHashTypes,
                   out->maxHashFileSizeBytes / 1048576u);
}

// Allocates a zeroed buffer only while the field is still null, so buffers from earlier calls are
// reused; returns whether the field is set.
template <typename T>
static bool alloc_field(T **field, size_t size)
{
    if (!*field)
        *field = static_cast<T *>(calloc(1, size));
    return *field != nullptr;
}

// Computes, in one metadata query, only the wanted hashes not yet recorded in caledHashTypes, and
// ORs in each type's bit once its outputs are stored. Returns 0 on success, 1 for bad arguments, 2
// when the file is over the limit, 3 when allocation fails, 4 when the query fails and 5 when
// reading a hash fails.
int _SctrlCalculateFileHashes(ZEIOPlugIn *io, qaxd_scan_result *r, unsigned wanted)
{
    if (!io || !r) {
        QAXD_LOG_ERR("[SCAN/%X] Invalid parameter for hash calculation", r ? r->scan_id : 0);
        return 1;
    }
    const char *file = r->target ? r->target : "";
    // A file over the limit returns 2 before anything is allocated.
    if (r->target_size > r->hash_config.maxHashFileSizeBytes) {
        QAXD_LOG_INFO("[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
                      r->scan_id, (unsigned long long)r->target_size, r->hash_config.maxHashFileSizeBytes, file);
        return 2;
    }
    unsigned todo = wanted & ~r->hash_config.caledHashTypes;
    QAXD_LOG_DEBUG("[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", r->scan_id,
                   r->hash_config.caledHashTypes, wanted, todo);
    // String buffers hold the hex digest plus a terminator: 33 for MD5, 41 for SHA1, 65 for
    // SHA256. The binary SHA1 buffers hold 20 bytes.
    if ((todo & HASH_MD5) && !alloc_field(&r->md5_string, 33)) {
        QAXD_LOG_ERR("[SCAN/%X] Allocate MD5 hash string failed: file=%s", r->scan_id, file);
        return 3;
    }
    // SHA1 covers both the file content and the file path, each as a string and in binary.
    if (todo & HASH_SHA1) {
        if (!alloc_field(&r->sha1_string, 41)) {
            QAXD_LOG_ERR("[SCAN/%X] Allocate file SHA1 hash string failed: file=%s", r->scan_id, file);
            return 3;
        }
        if (!alloc_field(&r->path_sha1_string, 41)) {
            QAXD_LOG_ERR("[SCAN/%X] Allocate file path SHA1 hash string failed: file=%s", r->scan_id, file);
            return 3;
        }
        if (!alloc_field(&r->sha1_binary, 20)) {
            QAXD_LOG_ERR("[SCAN/%X] Allocate file SHA1 hash binary failed: file=%s", r->scan_id, file);
            return 3;
        }
        if (!alloc_field(&r->path_sha1_binary, 20)) {
            QAXD_LOG_ERR("[SCAN/%X] Allocate file path SHA1 hash binary failed: file=%s", r->scan_id, file);
            return 3;
        }
    }
    if ((todo & HASH_SHA256) && !alloc_field(&r->sha256_string, 65)) {
        QAXD_LOG_ERR("[SCAN/%X] Allocate SHA256 hash string failed: file=%s", r->scan_id, file);
        return 3;
    }

    MetaInvUtil util;
    MetaUtilQueryOption_t option = {};
    option.queryFlags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(todo);
    option.invOperation = 3;
    // Scan control has applied its own size limit: the inventory's does not apply.
    option.queryOption = METAINV_QUERY_OPTION_IGNORE_SIZE_LIMIT;
    option.callerData = r;
    option.path = r->target;
    option.fileSize = r->target_size;
    option.modificationTime = r->modify_time_ns;
    util.SetQueryOption(option);
    // The scan's IO plug-in is handed to the query as its user data.
    MetaUtilUserData_t user = {io, nullptr};
    util.SetPrivateUserData(user);
    int rc = util.QueryMeta();
    if (rc != 0) {
        QAXD_LOG_ERR("[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d", r->scan_id, rc);
        return 4;
    }
    if (todo & HASH_MD5) {
        if ((rc = util.GetFileMD5String(r->md5_string, 33)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFileMD5String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        r->hash_config.caledHashTypes |= HASH_MD5;
    }
    if (todo & HASH_SHA1) {
        if ((rc = util.GetFileSHA1(r->sha1_binary, 20)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFileSHA1() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        if ((rc = util.GetFilePathSHA1(r->path_sha1_binary, 20)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFilePathSHA1() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        if ((rc = util.GetFileSHA1String(r->sha1_string, 41)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFileSHA1String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        if ((rc = util.GetFilePathSHA1String(r->path_sha1_string, 41)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFilePathSHA1String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        // The SHA1 bit is set only after all four SHA1 outputs succeed, so a partial failure is
        // computed again on the next call.
        r->hash_config.caledHashTypes |= HASH_SHA1;
    }
    if (todo & HASH_SHA256) {
        if ((rc = util.GetFileSHA256String(r->sha256_string, 65)) != 0) {
            QAXD_LOG_ERR("[SCAN/%X] GetFileSHA256String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return 5;
        }
        r->hash_config.caledHashTypes |= HASH_SHA256;
    }
    return 0;
}

// Computes the types configured on the result; a null result returns 1.
int SctrlCalculateFileHashes(ZEIOPlugIn *io, qaxd_scan_result *result)
{
    return _SctrlCalculateFileHashes(io, result, result ? result->hash_config.wantedHashTypes : 0);
}

// Asks for SHA1 alone, whatever types are configured, and still skips it if it was already
// computed.
int SctrlCalculateFileSHA1Hash(ZEIOPlugIn *io, qaxd_scan_result *result)
{
    return _SctrlCalculateFileHashes(io, result, HASH_SHA1);
}
