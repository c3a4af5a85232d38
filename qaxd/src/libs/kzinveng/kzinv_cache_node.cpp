/*
 * Converts query records to and from cache nodes, and orders the cache keys. LRUCacheNode copies a
 * file's size, mtime, digests, signer names and feedback out of an input and output record, and
 * later writes them back into an output record. Its queryFlags records which of those fields hold
 * data. FileTypeCacheNode does the same for mtime and file type. kzinv_key_less gives the key map
 * its order by comparing the mask before any field.
 */
#include "kzinv_cache_node.h"
#include "kzinv_log.h"
#include "kzinv_profiling.h"
#include "kzinv_status.h"
#include <new>

namespace {

void copy_digest(unsigned char *to, const unsigned char *from, size_t length) { memcpy(to, from, length); }

} // namespace

// Compares the mask first, so keys with different flags are never equivalent even when their
// fields match. After that it compares only the fields the mask selects, in the order path, size,
// mtime, device, file id.
bool kzinv_key_less(const LRUCacheKeyView &a, const LRUCacheKeyView &b)
{
    if (a.flags != b.flags)
        return a.flags < b.flags;
    if (a.flags & METAINV_KEY_PATH) {
        // Paths compare bytewise over the shorter length, then by length: "ab" against "abc" has
        // two equal bytes, so "ab" sorts first.
        size_t common = a.pathLength < b.pathLength ? a.pathLength : b.pathLength;
        int cmp = common ? memcmp(a.path, b.path, common) : 0;
        if (cmp != 0)
            return cmp < 0;
        if (a.pathLength != b.pathLength)
            return a.pathLength < b.pathLength;
    }
    if ((a.flags & METAINV_KEY_SIZE) && a.size != b.size)
        return a.size < b.size;
    if ((a.flags & METAINV_KEY_MTIME) && a.mtime != b.mtime)
        return a.mtime < b.mtime;
    if ((a.flags & METAINV_KEY_DEVICE_ID) && a.deviceID != b.deviceID)
        return a.deviceID < b.deviceID;
    if (a.flags & METAINV_KEY_FILE_ID)
        return a.fileID < b.fileID;
    // The keys are equivalent when all selected fields are equal, or when the mask selects none of
    // them.
    return false;
}

void LRUCacheKey::Dump() const
{
    KZINV_LOG_DBG("Key: flags=0x%08x, path=%s, size=%llu, mtime=%llu, deviceID=%llu, fileID=%llu", flags, path.c_str(),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtime),
                  static_cast<unsigned long long>(deviceID), static_cast<unsigned long long>(fileID));
}

// recordTime starts at construction, and no result bits are set.
LRUCacheNode::LRUCacheNode()
    : queryFlags(0), fileOperation(0), invOperation(0), recordTime(KZINVTimeGetTimeStampNS()), mapPosition(), size(0),
      mtime(0), signerCount(0), signerNames(nullptr), md5(), sha1(), sha256(), pathSha1(), deviceID(0), fileID(0),
      feedback(0)
{}

LRUCacheNode::LRUCacheNode(const metadata_input_s &in, const metadata_output_s &out) : LRUCacheNode()
{
    SetDataToCacheNode(in, out);
}

// The node owns signerNames; copying is deleted so that no two nodes free the same array.
LRUCacheNode::~LRUCacheNode() { delete[] signerNames; }

// Path, operations and ids are always replaced; size and mtime only when non-zero. Digest bits
// only accumulate, so a later call that brings fewer digests keeps the earlier ones and their
// bits.
void LRUCacheNode::SetDataToCacheNode(const metadata_input_s &in, const metadata_output_s &out)
{
    path = in.path ? in.path : "";
    fileOperation = in.fileOperation;
    invOperation = in.invOperation;
    deviceID = in.deviceID;
    fileID = in.fileID;
    if (in.fileSize != 0) {
        size = in.fileSize;
        queryFlags |= METAINV_RESULT_SIZE;
    }
    if (in.modificationTime != 0) {
        mtime = in.modificationTime;
        queryFlags |= METAINV_RESULT_MTIME;
    }

    const uint32_t have = out.resultFlags;
    if (have & METAINV_RESULT_MD5)
        copy_digest(md5, out.md5, sizeof(md5));
    if (have & METAINV_RESULT_SHA1)
        copy_digest(sha1, out.sha1, sizeof(sha1));
    if (have & METAINV_RESULT_SHA256)
        copy_digest(sha256, out.sha256, sizeof(sha256));
    if (have & METAINV_RESULT_PATH_SHA1)
        copy_digest(pathSha1, out.pathSha1, sizeof(pathSha1));
    queryFlags |= have & (METAINV_RESULT_MD5 | METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_PATH_SHA1);

    // Signers are replaced, never merged.
    delete[] signerNames;
    signerNames = nullptr;
    signerCount = 0;
    queryFlags &= ~METAINV_RESULT_SIGNERS;
    // A signer bit with a null array or a zero count stores an empty list and sets the bit. If the
    // copy cannot be allocated, the bit stays clear and the count stays 0.
    if (have & METAINV_RESULT_SIGNERS) {
        uint32_t count = out.signerNames ? out.signerCount : 0;
        bool stored = true;
        if (count > 0) {
            size_t bytes = static_cast<size_t>(count) * METAINV_SIGNER_NAME_LEN;
            signerNames = new (std::nothrow) char[bytes];
            if (signerNames)
                memcpy(signerNames, out.signerNames, bytes);
            else
                stored = false;
        }
        if (stored) {
            signerCount = count;
            queryFlags |= METAINV_RESULT_SIGNERS;
        }
    }

    if (have & METAINV_RESULT_FEEDBACK) {
        // Normalised to 0 or 1.
        feedback = out.feedback != 0 ? 1 : 0;
        queryFlags |= METAINV_RESULT_FEEDBACK;
    }
    recordTime = KZINVTimeGetTimeStampNS();
}

// Writes each field whose bit is set and ORs that bit into out.resultFlags, keeping any bits the
// caller already had.
int LRUCacheNode::GetDataFromCacheNode(metadata_output_s &out) const
{
    if (queryFlags & METAINV_RESULT_SIZE) {
        out.fileSize = size;
        out.resultFlags |= METAINV_RESULT_SIZE;
    }
    if (queryFlags & METAINV_RESULT_MD5) {
        copy_digest(out.md5, md5, sizeof(md5));
        out.resultFlags |= METAINV_RESULT_MD5;
    }
    if (queryFlags & METAINV_RESULT_SHA1) {
        copy_digest(out.sha1, sha1, sizeof(sha1));
        out.resultFlags |= METAINV_RESULT_SHA1;
    }
    if (queryFlags & METAINV_RESULT_SHA256) {
        copy_digest(out.sha256, sha256, sizeof(sha256));
        out.resultFlags |= METAINV_RESULT_SHA256;
    }
    if (queryFlags & METAINV_RESULT_PATH_SHA1) {
        copy_digest(out.pathSha1, pathSha1, sizeof(pathSha1));
        out.resultFlags |= METAINV_RESULT_PATH_SHA1;
    }
    if (queryFlags & METAINV_RESULT_MTIME) {
        out.modificationTime = mtime;
        out.resultFlags |= METAINV_RESULT_MTIME;
        KZINV_LOG_DBG("metaOut.modificationTime=%lu", static_cast<unsigned long>(mtime));
    }
    if (queryFlags & METAINV_RESULT_SIGNERS) {
        // out.signerNames is released with delete[] before it is replaced, so it must be null or
        // come from new[].
        delete[] out.signerNames;
        out.signerNames = nullptr;
        out.signerCount = 0;
        out.resultFlags &= ~METAINV_RESULT_SIGNERS;
        if (signerCount > 0 && signerNames) {
            size_t bytes = static_cast<size_t>(signerCount) * METAINV_SIGNER_NAME_LEN;
            out.signerNames = new (std::nothrow) char[bytes];
            // On this failure the old array is already freed and the signer bit is clear, and
            // feedback is left unwritten.
            if (!out.signerNames)
                return KZINV_STATUS_NO_MEMORY;
            memcpy(out.signerNames, signerNames, bytes);
            out.signerCount = signerCount;
        }
        out.resultFlags |= METAINV_RESULT_SIGNERS;
    }
    // Always written, as 0 when the node never received feedback.
    out.resultFlags |= METAINV_RESULT_FEEDBACK;
    out.feedback = feedback;
    return KZINV_STATUS_OK;
}

void LRUCacheNode::Dump() const
{
    KZINV_LOG_DBG("Node: queryFlags=0x%08x, fileOperation=0x%08x, invOperation=0x%08x, path=%s, size=%llu, "
                  "mtime=%llu, signerCount=%u, feedback=%d, recordTime=%llu",
                  queryFlags, fileOperation, invOperation, path.c_str(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtime), signerCount, feedback,
                  static_cast<unsigned long long>(recordTime));
}

FileTypeCacheNode::FileTypeCacheNode(const metadata_input_s &in, const metadata_output_s &out)
    : mapPosition(), queryFlag(0), major(0), minor(0), mtime(0)
{
    SetDataToCacheNode(in, out);
}

// Bits only get set here: mtime when it is non-zero, and type and subtype only when the helper
// reported a file type.
void FileTypeCacheNode::SetDataToCacheNode(const metadata_input_s &in, const metadata_output_s &out)
{
    path = in.path ? in.path : "";
    if (in.modificationTime != 0) {
        mtime = in.modificationTime;
        queryFlag |= METAINV_RESULT_MTIME;
    }
    if (out.resultFlags & METAINV_RESULT_FILE_TYPE) {
        major = out.fileType;
        minor = out.fileSubType;
        queryFlag |= METAINV_RESULT_FILE_TYPE;
    }
}

int FileTypeCacheNode::GetDataFromCacheNode(metadata_output_s &out) const
{
    if (queryFlag & METAINV_RESULT_MTIME) {
        out.modificationTime = mtime;
        out.resultFlags |= METAINV_RESULT_MTIME;
    }
    if (queryFlag & METAINV_RESULT_FILE_TYPE) {
        // Stored as 64-bit values and narrowed back to the output's 32-bit fields.
        out.fileType = static_cast<int32_t>(major);
        out.fileSubType = static_cast<int32_t>(minor);
        out.resultFlags |= METAINV_RESULT_FILE_TYPE;
    }
    return KZINV_STATUS_OK;
}

void FileTypeCacheNode::Dump() const
{
    KZINV_LOG_INFO_MSG("Node: path=%s major=%d, minor=%d, mtime=%llu, queryFlag=%llu", path.c_str(),
                       static_cast<int>(major), static_cast<int>(minor), static_cast<unsigned long long>(mtime),
                       static_cast<unsigned long long>(queryFlag));
}
