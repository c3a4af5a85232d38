/*
 * Computes the MD5 (outside FIPS mode), SHA-1 and SHA-256 of a file's content, and the SHA-1 of
 * its path, into a metadata result. The file is read in 4096-byte blocks through an engine I/O
 * plug-in. HashHelper picks the plug-in and the list of digests. compute runs every digest over a
 * single pass of the file and sets one result bit per finished digest. When compute fails,
 * HashHelper puts the result flags back as they were on entry. The digest methods are fetched once
 * per process and shared by every call.
 */
#include "metainv_helpers.h"
#include "metainv_ioplugin.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include <cerrno>
#include <cstring>
#include <openssl/evp.h>

namespace {

// The hashes this helper produces.
const uint32_t kHashBits = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5 | METAINV_RESULT_PATH_SHA1;
// Size of each plug-in read. The same buffer feeds every digest, so the file is read once however
// many digests run.
const unsigned kBufferSize = 4096;

// Digest methods fetched once: an implicit fetch at every init would take the crypto
// library's method-store lock once per file and digest. Released when the module is
// unloaded.
struct FetchedDigests {
    // MD5 is never fetched in FIPS mode, where it does not exist.
    EVP_MD *md5 = qaxd_fips_mode_on ? nullptr : EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Runs at static destruction. EVP_MD_free accepts NULL, so a method that was never fetched
    // (MD5 in FIPS mode, or a failed fetch) needs no check.
    ~FetchedDigests()
    {
        EVP_MD_free(md5);
        EVP_MD_free(sha1);
        EVP_MD_free(sha256);
    }
};

const FetchedDigests &fetched()
{
    // A function-local static is built on first use, and C++11 makes that thread-safe, so
    // concurrent first queries fetch the methods only once.
    static const FetchedDigests digests;
    return digests;
}
// These accessors can return NULL. compute treats NULL like a failed init and logs the digest's
// name.
const EVP_MD *md_md5() { return fetched().md5; }
const EVP_MD *md_sha1() { return fetched().sha1; }
const EVP_MD *md_sha256() { return fetched().sha256; }

// Writes 2 * length uppercase hex digits and a terminator, so text must hold 2 * length + 1 bytes.
// For example, the byte 0x3A becomes "3A".
void to_hex(const unsigned char *data, size_t length, char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; i++) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0f];
    }
    text[2 * length] = '\0';
}

// One digest in flight: its name for log lines, the accessor for its method, the result bit it
// sets, the accessor for the output field it fills, and its context. HashHelper frees the context
// after compute whatever the outcome.
struct Digest {
    const char *name;
    const EVP_MD *(*method)();
    uint32_t bit;
    unsigned char *(*target)(metadata_output_s &);
    EVP_MD_CTX *ctx;
};

unsigned char *md5_of(metadata_output_s &out) { return out.md5; }
unsigned char *sha1_of(metadata_output_s &out) { return out.sha1; }
unsigned char *sha256_of(metadata_output_s &out) { return out.sha256; }

void log_digests(const metadata_output_s &out, const char *path)
{
    if (!qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // Sized for a SHA-256 digest in hex plus the terminator, and reused for every digest logged
    // below.
    char text[2 * METAINV_SHA256_LEN + 1];
    if (out.resultFlags & METAINV_RESULT_MD5) {
        to_hex(out.md5, sizeof(out.md5), text);
        QAXD_LOG_DEBUG("MD5: %s, target=%s", text, path);
    }
    if (out.resultFlags & METAINV_RESULT_SHA1) {
        to_hex(out.sha1, sizeof(out.sha1), text);
        QAXD_LOG_DEBUG("SHA1: %s, target=%s", text, path);
    }
    if (out.resultFlags & METAINV_RESULT_SHA256) {
        to_hex(out.sha256, sizeof(out.sha256), text);
        QAXD_LOG_DEBUG("SHA256: %s, target=%s", text, path);
    }
    if (out.resultFlags & METAINV_RESULT_PATH_SHA1) {
        to_hex(out.pathSha1, sizeof(out.pathSha1), text);
        QAXD_LOG_DEBUG("SHA1 PATH: %s, target=%s", text, path);
    }
}

// Steps 5 to 10 of a hash computation, over an open plug-in; false leaves the result
// flags to be restored by the caller.
bool compute(ZEIOPlugIn *plugin, metadata_input_s *in, metadata_output_s *out, uint32_t needed, Digest *digests,
             size_t count, int *result)
{
    const char *path = in->path ? in->path : "";
    *result = 0;
    for (size_t i = 0; i < count; i++) {
        // Every context is created and initialised before any byte is read, so a failure here
        // costs no I/O. In that case *result stays 0 and the helper reports success with fewer
        // bits. Contexts made before the failure stay in digests for HashHelper to free.
        digests[i].ctx = EVP_MD_CTX_new();
        if (!digests[i].ctx) {
            QAXD_LOG_ERR("[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", digests[i].name);
            return false;
        }
        const EVP_MD *md = digests[i].method();
        if (!md || EVP_DigestInit_ex(digests[i].ctx, md, nullptr) != 1) {
            QAXD_LOG_ERR("[HashValues] EVP_DigestInit_ex(%s) failed, file=%s", digests[i].name, path);
            return false;
        }
    }

    int pos = 0;
    // Rewinds first, because the plug-in may be the caller's and may sit at any position.
    int rc = plugin->cf_Seek(plugin->context, 0, &pos, SEEK_SET);
    if (rc != 0) {
        QAXD_LOG_ERR("[HASH] File seek failed: rc=%d, file=%s", rc, path);
        *result = 1;
        return false;
    }
    unsigned char buffer[kBufferSize];
    for (;;) {
        unsigned int n = 0;
        // A return of 0 with n == 0 is end of file. A short count is just a smaller block and
        // reading goes on.
        rc = plugin->cf_Read(plugin->context, buffer, kBufferSize, &n);
        if (rc != 0) {
            QAXD_LOG_ERR("[HashValues] Read file content failed: rc=%d, file=%s", rc, path);
            *result = 1;
            return false;
        }
        if (n == 0)
            break;
        for (size_t i = 0; i < count; i++) {
            int ok = EVP_DigestUpdate(digests[i].ctx, buffer, n);
            if (ok != 1) {
                QAXD_LOG_ERR("[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s", digests[i].name, ok,
                             qaxd_strerror(errno), path);
                return false;
            }
        }
    }
    for (size_t i = 0; i < count; i++) {
        // The final bytes go straight into the result field chosen by the entry's target accessor,
        // and only then does the entry's bit get set.
        int ok = EVP_DigestFinal_ex(digests[i].ctx, digests[i].target(*out), nullptr);
        if (ok != 1) {
            QAXD_LOG_ERR("[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s", digests[i].name, ok,
                         qaxd_strerror(errno), path);
            return false;
        }
        out->resultFlags |= digests[i].bit;
    }

    // The path digest is made only when asked for. It covers the path string as given (empty when
    // NULL), not the file content. If it fails, the bit stays clear and the call still succeeds.
    if (needed & METAINV_RESULT_PATH_SHA1) {
        size_t length = strlen(path);
        if (EVP_Digest(path, length, out->pathSha1, nullptr, md_sha1(), nullptr) == 1)
            out->resultFlags |= METAINV_RESULT_PATH_SHA1;
        QAXD_LOG_NOTICE("[HASH] Calculate file path SHA1: %s (%lu)", path, static_cast<unsigned long>(length));
    }

    // Rewinds again so the plug-in is back at the start for whoever reads it next.
    rc = plugin->cf_Seek(plugin->context, 0, &pos, SEEK_SET);
    if (rc != 0) {
        QAXD_LOG_ERR("[HASH] File seek failed: rc=%d, file=%s", rc, path);
        *result = 1;
        return false;
    }
    log_digests(*out, path);
    return true;
}

} // namespace

int HashHelper(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    if (!in || !out)
        return 3;
    // Only bits that are asked for and not yet present count. For example, a query for SHA1|MD5
    // with SHA1 already in the result leaves MD5 needed. Once any hash bit is needed, compute runs
    // every digest in the list below.
    const uint32_t needed = in->queryFlags & ~out->resultFlags;
    if (!(needed & kHashBits))
        return 0;
    MetaUtilUserData_t *user = static_cast<MetaUtilUserData_t *>(userData);
    if (!user)
        return 3;
    ZEIOPlugIn *opened;
    ZEIOPlugIn *plugin = metainv_helper_plugin(*user, in->path, "Hash calculation", &opened);
    if (!plugin)
        return 3;
    const char *path = in->path ? in->path : "";
    QAXD_LOG_DEBUG("[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
                   in->queryFlags, out->resultFlags, needed);
    // Saved so a failed compute can restore the flags; bits set by earlier helpers survive the
    // restore.
    const uint32_t entryFlags = out->resultFlags;

    // At most three entries. MD5 is left out in FIPS mode, so count is 2 or 3.
    Digest digests[3];
    size_t count = 0;
    if (!__atomic_load_n(&qaxd_fips_mode_on, __ATOMIC_RELAXED))
        digests[count++] = {"md5", md_md5, METAINV_RESULT_MD5, md5_of, nullptr};
    digests[count++] = {"sha1", md_sha1, METAINV_RESULT_SHA1, sha1_of, nullptr};
    digests[count++] = {"sha256", md_sha256, METAINV_RESULT_SHA256, sha256_of, nullptr};

    int result = 0;
    if (!compute(plugin, in, out, needed, digests, count, &result))
        out->resultFlags = entryFlags; // digest bytes written stay, their bits do not

    // This last rewind runs on success and on failure alike, before the plug-in is freed or left
    // to the caller.
    int pos = 0;
    int rc = plugin->cf_Seek(plugin->context, 0, &pos, SEEK_SET);
    if (rc != 0)
        QAXD_LOG_ERR("[HashValues] File seek failed: rc=%d, file=%s", rc, path);
    FreeMetaInvIOPlugin(opened);
    // Entries whose context was never created still hold the nullptr from their initializer, and
    // EVP_MD_CTX_free accepts NULL, so every entry up to count can be freed.
    for (size_t i = 0; i < count; i++)
        EVP_MD_CTX_free(digests[i].ctx);
    return result;
}
