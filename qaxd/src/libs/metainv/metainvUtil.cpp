/*
 * Implements MetaInvUtil, the client that asks the file metadata inventory for hashes, file types,
 * signers, credentials and process records through synchronous daemon events. Every query starts
 * from new_query_event. For file and process queries the zeroed payload holds pointers into this
 * object's own records or the caller's vector, and the answering side fills them during send_sync.
 * The payload's rc is read before the event is reset, and a failed send or a non-zero answer code
 * yields METAINV_UTIL_QUERY_FAILED. The getters then read m_output only where its resultFlags bit
 * is set, and MD5 is withheld in FIPS mode.
 */
#include "metainvUtil.h"
#include "qaxd_event.h"
#include "qaxd_event_handle.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qaxd_globals.h" // the daemon's FIPS switch, set once at start-up

namespace {

// Logged once for either failure: the event itself could not be made, or its payload record could
// not be allocated.
const char kAllocFailed[] = "MetaInvUtilUnable to allocate memory for qaxd event";

// A query to the inventory carrying a zeroed record of payload_size bytes (none for 0);
// empty, logged, when it cannot be made.
qaxd::Event new_query_event(uint64_t payload_size, QAXD_EVENT_ID type)
{
    // calloc zeroes the record, so the payload's rc field reads 0 until the answering side writes
    // it.
    void *record = payload_size ? calloc(1, payload_size) : nullptr;
    // The event owns the record, and resetting or destroying the event releases it. A failed
    // calloc is passed on with size 0, so the event never claims bytes it does not hold.
    qaxd::Event event(qaxd::Module::MetaInv, qaxd::Module::Core, type, qaxd::owned(record, record ? payload_size : 0));
    // Two failures are checked: the event could not be built, or a payload was asked for and its
    // allocation failed.
    if (!event || (payload_size && !record)) {
        QAXD_LOG_ERR("%s", kAllocFailed);
        return qaxd::Event();
    }
    return event;
}

const char kHexDigits[] = "0123456789ABCDEF";

// True while the process runs in FIPS mode (the daemon's qaxd_fips_mode_on).
bool fips_mode_on() { return __atomic_load_n(&qaxd_fips_mode_on, __ATOMIC_RELAXED) != 0; }

} // namespace

MetaInvUtil::MetaInvUtil() : m_userData(), m_queryOption(0)
{
    // Zeroing first leaves resultFlags at 0. Every getter therefore answers
    // METAINV_UTIL_NOT_PRESENT until a query fills the record.
    memset(&m_input, 0, sizeof(m_input));
    m_input.version = METAINV_INPUT_VERSION;
    m_input.size = METAINV_INPUT_SIZE;
    memset(&m_output, 0, sizeof(m_output));
    m_output.version = METAINV_OUTPUT_VERSION;
    m_output.size = METAINV_OUTPUT_SIZE;
}

MetaInvUtil::~MetaInvUtil()
{
    // The answering side allocates the signer slots with new[], and this object, as the record's
    // owner, releases them.
    delete[] m_output.signerNames;
    m_output.signerNames = nullptr;
}

uint32_t MetaInvUtil::SetQueryOption(MetaUtilQueryOption_t &option)
{
    m_input.callerData = option.callerData;
    m_input.path = option.path;
    m_input.fileSize = option.fileSize;
    m_input.modificationTime = option.modificationTime;
    m_input.deviceID = option.deviceID;
    m_input.fileID = option.fileID;
    m_input.queryFlags = option.queryFlags;
    m_input.invOperation = option.invOperation;
    // The cache key is always path, size and mtime. The option's deviceID and fileID are copied
    // into the input but are not part of the key.
    m_input.fileOperation = METAINV_KEY_PATH | METAINV_KEY_SIZE | METAINV_KEY_MTIME;
    m_queryOption = option.queryOption;
    return m_queryOption;
}

void MetaInvUtil::SetPrivateUserData(MetaUtilUserData_t &data) { m_userData = data; }

int MetaInvUtil::QueryMeta()
{
    qaxd::Event event = new_query_event(sizeof(MetaUtilQueryData_t), QAXD_EVENT_METAINV_QUERY);
    if (!event)
        return METAINV_UTIL_NO_EVENT;
    // The payload points into this object, so the object must stay alive until send_sync returns.
    auto *data = event.payload_as<MetaUtilQueryData_t>();
    data->input = &m_input;
    data->output = &m_output;
    data->userData = &m_userData;
    data->queryOption = &m_queryOption;

    int rc = event.send_sync();
    // The answer code sits in the event's own payload record, so it has to be read before reset
    // releases that record.
    int query_rc = data->rc;
    event.reset();
    if (rc != 0 || query_rc != 0) {
        QAXD_LOG_ERR("MetaInvUtil%s: send_qaxd_event_sync() failed, rc=%d, query_rc=%d, KZINV_STATUS_OK=%d",
                     "QueryMeta", rc, query_rc, 0);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t &option)
{
    qaxd::Event event = new_query_event(0, QAXD_EVENT_METAINV_QUERY_CREDENTIAL);
    if (!event)
        return METAINV_UTIL_NO_EVENT;
    // The caller's record is lent, not owned, so resetting the event leaves the caller's maps in
    // place.
    event.set_payload(qaxd::lent(&option, sizeof(option))); // the caller keeps it
    int rc = event.send_sync();
    event.reset();
    if (rc != 0) {
        QAXD_LOG_ERR("MetaInvUtil%s: send_qaxd_event_sync() failed, rc=%d", "QueryCredential", rc);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::IsProcessInfoTableEnable(bool &enabled)
{
    // The flag starts out true, so every failure path below leaves the caller with enabled ==
    // true.
    enabled = true;
    qaxd::Event event = new_query_event(0, QAXD_EVENT_METAINV_PROC_TABLE_ENABLED);
    if (!event)
        return METAINV_UTIL_NO_EVENT;
    int rc = event.send_sync();
    // The answer is one int; a shorter result is no answer.
    int32_t value = 0;
    // The answer must hold a whole int. A send error or a shorter result counts as a failed query.
    if (rc != 0 || !qaxd::result_int(event.get(), &value))
        return METAINV_UTIL_QUERY_FAILED;
    // Only the value 1 means enabled. Any other int the inventory answers means disabled.
    enabled = value == 1;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetProcessTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &processes,
                                METAINV_PROC_QUERY query)
{
    qaxd::Event event = new_query_event(sizeof(MetaUtilProcessQueryData_t), QAXD_EVENT_METAINV_PROC_QUERY);
    if (!event)
        return METAINV_UTIL_NO_EVENT;
    // Old entries are cleared before the query, so a failed or empty answer cannot leave stale
    // processes that look like results.
    processes.clear();
    auto *data = event.payload_as<MetaUtilProcessQueryData_t>();
    data->query = static_cast<uint32_t>(query);
    data->descriptor = &descriptor;
    data->processes = &processes;
    int rc = event.send_sync();
    int query_rc = data->rc;
    event.reset();
    if (rc != 0 || query_rc != 0)
        return METAINV_UTIL_QUERY_FAILED;
    // The query can succeed and still return no process records. That case is reported as
    // METAINV_UTIL_NOT_PRESENT, not as success.
    return processes.empty() ? METAINV_UTIL_NOT_PRESENT : METAINV_UTIL_OK;
}

int MetaInvUtil::GetProcessMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &process,
                                METAINV_PROC_QUERY query)
{
    std::vector<MetaUtilProcessData_t> processes;
    int rc = GetProcessTree(descriptor, processes, query);
    if (rc == METAINV_UTIL_OK)
        process = processes.front();
    return rc;
}

int MetaInvUtil::GetPastTree(process_info_descriptor_t &d, std::vector<MetaUtilProcessData_t> &v)
{
    return GetProcessTree(d, v, METAINV_PROC_QUERY_PAST_TREE);
}

int MetaInvUtil::GetParentTree(process_info_descriptor_t &d, std::vector<MetaUtilProcessData_t> &v)
{
    return GetProcessTree(d, v, METAINV_PROC_QUERY_PARENT_TREE);
}

int MetaInvUtil::GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> &v)
{
    // For queries by active pid both values are 0. Only GetProcess fills them.
    process_info_descriptor_t d = {pid, 0, 0};
    return GetProcessTree(d, v, METAINV_PROC_QUERY_ACTIVE_PARENT_TREE);
}

int MetaInvUtil::GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> &v)
{
    process_info_descriptor_t d = {pid, 0, 0};
    return GetProcessTree(d, v, METAINV_PROC_QUERY_ACTIVE_PAST_TREE);
}

int MetaInvUtil::GetActiveProcessMeta(int pid, MetaUtilProcessData_t &p)
{
    process_info_descriptor_t d = {pid, 0, 0};
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_ACTIVE_PROCESS_META);
}

int MetaInvUtil::GetPastMeta(process_info_descriptor_t &d, MetaUtilProcessData_t &p)
{
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_PAST);
}

int MetaInvUtil::GetParentMeta(process_info_descriptor_t &d, MetaUtilProcessData_t &p)
{
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_PARENT);
}

int MetaInvUtil::GetActiveProcessParent(int pid, MetaUtilProcessData_t &p)
{
    process_info_descriptor_t d = {pid, 0, 0};
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_ACTIVE_PARENT);
}

int MetaInvUtil::GetActiveProcessPast(int pid, MetaUtilProcessData_t &p)
{
    process_info_descriptor_t d = {pid, 0, 0};
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_ACTIVE_PAST);
}

int MetaInvUtil::GetProcess(int pid, uint64_t value1, uint64_t value2, MetaUtilProcessData_t &p)
{
    process_info_descriptor_t d = {pid, value1, value2};
    return GetProcessMeta(d, p, METAINV_PROC_QUERY_PROCESS_BY_ID);
}

int MetaInvUtil::GetFileSize(uint64_t &size)
{
    if (!(m_output.resultFlags & METAINV_RESULT_SIZE))
        return METAINV_UTIL_NOT_PRESENT;
    size = m_output.fileSize;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetFileType(int &type, int &subtype)
{
    if (!(m_output.resultFlags & METAINV_RESULT_FILE_TYPE))
        return METAINV_UTIL_NOT_PRESENT;
    type = m_output.fileType;
    subtype = m_output.fileSubType;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetDigest(uint32_t flag, const unsigned char *digest, int digest_len, unsigned char *buf, int len)
{
    if (!(m_output.resultFlags & flag))
        return METAINV_UTIL_NOT_PRESENT;
    // The caller's buffer must hold the whole digest, and exactly digest_len bytes are copied. For
    // example, SHA-256 needs 32 bytes, so a 20-byte buffer gets METAINV_UTIL_BAD_BUFFER and
    // nothing is written.
    if (!buf || len < digest_len)
        return METAINV_UTIL_BAD_BUFFER;
    memcpy(buf, digest, static_cast<size_t>(digest_len));
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetDigestString(uint32_t flag, const unsigned char *digest, int digest_len, char *buf, int len)
{
    if (!(m_output.resultFlags & flag))
        return METAINV_UTIL_NOT_PRESENT;
    // Each byte needs two characters plus one NUL at the end. SHA-1's 20 bytes therefore need len
    // >= 41, and len 40 is rejected.
    if (!buf || digest_len < 0 || len < digest_len * 2 + 1)
        return METAINV_UTIL_BAD_BUFFER;
    for (size_t i = 0; i < static_cast<size_t>(digest_len); i++) {
        // The high nibble comes first. For example, byte 0x3F becomes "3F".
        buf[2 * i] = kHexDigits[digest[i] >> 4];
        buf[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
    }
    buf[2 * static_cast<size_t>(digest_len)] = '\0';
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetFileSHA1(unsigned char *buf, int len)
{
    return GetDigest(METAINV_RESULT_SHA1, m_output.sha1, METAINV_SHA1_LEN, buf, len);
}

int MetaInvUtil::GetFileSHA256(unsigned char *buf, int len)
{
    return GetDigest(METAINV_RESULT_SHA256, m_output.sha256, METAINV_SHA256_LEN, buf, len);
}

int MetaInvUtil::GetFilePathSHA1(unsigned char *buf, int len)
{
    return GetDigest(METAINV_RESULT_PATH_SHA1, m_output.pathSha1, METAINV_SHA1_LEN, buf, len);
}

int MetaInvUtil::GetFileMD5(unsigned char *buf, int len)
{
    // MD5 is not a FIPS digest: whatever the answer holds is not handed out, and an
    // all-zero digest must not pass for a result.
    if (fips_mode_on()) {
        // The whole caller buffer is zeroed, not just the MD5 length, so no earlier contents can
        // be read as a digest.
        if (buf && len > 0)
            memset(buf, 0, static_cast<size_t>(len));
        return METAINV_UTIL_NOT_PRESENT;
    }
    return GetDigest(METAINV_RESULT_MD5, m_output.md5, METAINV_MD5_LEN, buf, len);
}

int MetaInvUtil::GetFileSHA1String(char *buf, int len)
{
    return GetDigestString(METAINV_RESULT_SHA1, m_output.sha1, METAINV_SHA1_LEN, buf, len);
}

int MetaInvUtil::GetFileSHA256String(char *buf, int len)
{
    return GetDigestString(METAINV_RESULT_SHA256, m_output.sha256, METAINV_SHA256_LEN, buf, len);
}

int MetaInvUtil::GetFilePathSHA1String(char *buf, int len)
{
    return GetDigestString(METAINV_RESULT_PATH_SHA1, m_output.pathSha1, METAINV_SHA1_LEN, buf, len);
}

int MetaInvUtil::GetFileMD5String(char *buf, int len)
{
    if (fips_mode_on()) {
        // Only the first character is written, which makes the text empty. A zero-length buffer is
        // left untouched.
        if (buf && len > 0)
            buf[0] = '\0';
        return METAINV_UTIL_NOT_PRESENT;
    }
    return GetDigestString(METAINV_RESULT_MD5, m_output.md5, METAINV_MD5_LEN, buf, len);
}

int MetaInvUtil::GetFileSignerList(std::list<std::string> &signers)
{
    if (!(m_output.resultFlags & METAINV_RESULT_SIGNERS))
        return METAINV_UTIL_NOT_PRESENT;
    // The flag can be set with no slot array. That case is a success with no names added.
    if (!m_output.signerNames)
        return METAINV_UTIL_OK;
    // Slot i starts i * 257 bytes into the array, and signerCount bounds the walk. Names are
    // appended to the caller's list, which is not cleared first.
    for (uint32_t i = 0; i < m_output.signerCount; i++) {
        const char *slot = m_output.signerNames + static_cast<size_t>(i) * METAINV_SIGNER_NAME_LEN;
        // A slot is at most 257 bytes, also when its NUL is missing.
        signers.push_back(std::string(slot, strnlen(slot, METAINV_SIGNER_NAME_LEN)));
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetCacheExistence()
{
    // Only the exact value 1 counts as a cache answer. The zeroed record of an unanswered query
    // gives METAINV_UTIL_NOT_PRESENT.
    return m_output.cacheExistence == 1 ? METAINV_UTIL_CACHE_EXISTS : METAINV_UTIL_NOT_PRESENT;
}

uint32_t MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t flags)
{
    // Bits other than 0x1, 0x2 and 0x4 are ignored. For example, flags 0x3 give MD5 | SHA1 |
    // PATH_SHA1 = 0x02A, because the SHA-1 bit also requests the path's SHA-1.
    uint32_t out = 0;
    if (flags & 0x1)
        out |= METAINV_RESULT_MD5;
    if (flags & 0x2)
        out |= METAINV_RESULT_SHA1 | METAINV_RESULT_PATH_SHA1;
    if (flags & 0x4)
        out |= METAINV_RESULT_SHA256;
    return out;
}
