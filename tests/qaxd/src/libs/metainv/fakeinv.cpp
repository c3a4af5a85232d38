// A small inventory module for the metadata client's tests: it answers the metadata
// query with real digests of the file (OpenSSL), and the other questions from simple
// rules (fakeinv_script.h). It journals nothing; the client's tests read its answers.
#include "fakeinv_script.h"
#include "metainv_query.h"
#include "qaxd_event.h"
#include "qaxd_event_id.h"
#include "qaxd_module_mgr.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Streams the file at path through the digest md in 4096-byte blocks and writes the result into
// out, which must hold the digest's full length: 20 bytes for SHA-1, 32 for SHA-256, 16 for MD5.
// It returns false if the file will not open, the context cannot be made, any OpenSSL step fails
// or a read error occurs; out is then not usable.
bool digest_file(const char *path, const EVP_MD *md, unsigned char *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // ok carries each step's success, so after a failure the loop and the final step are skipped,
    // but the context and the file are still freed below.
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    unsigned char buf[4096];
    size_t n;
    // fread returns 0 both at end of file and on error, so ferror below tells them apart. An empty
    // file yields the digest of no input.
    while (ok && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        ok = EVP_DigestUpdate(ctx, buf, n) == 1;
    ok = ok && !ferror(f) && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    fclose(f);
    return ok;
}

// Answers in place in the caller's record. It checks the pointers, picks the script, optionally
// appends a journal line, and copies the script's rc. If the script answers, it computes each
// wanted result and ORs its bit into resultFlags.
void answer_query(MetaUtilQueryData_t *q)
{
    // Any missing pointer gives rc 3 and leaves the output untouched. userData and queryOption are
    // only checked for null here, never read.
    if (!q->input || !q->output || !q->userData || !q->queryOption) {
        q->rc = 3;
        return;
    }
    // Callers whose caller pointer is their own record (scan control) set
    // FAKEINV_CALLER_IS_RECORD: every query then gets the default answer.
    const FakeInvScript *script =
        getenv("FAKEINV_CALLER_IS_RECORD") ? nullptr : static_cast<const FakeInvScript *>(q->input->callerData);
    // With the default script the answer is rc 0, every asked result, no signers, cache 0 and file
    // type 0/0.
    FakeInvScript defaults;
    if (!script)
        script = &defaults;
    // FAKEINV_JOURNAL: one line per metadata query, "flags=<query flags> path=<path>".
    if (const char *journal = getenv("FAKEINV_JOURNAL")) {
        if (FILE *f = fopen(journal, "a")) {
            fprintf(f, "flags=%u path=%s\n", q->input->queryFlags, q->input->path ? q->input->path : "");
            fclose(f);
        }
    }
    // rc is written even when answer is false, so a script can fail a query with or without
    // filling the output.
    q->rc = script->rc;
    if (!script->answer)
        return;
    const metadata_input_s *in = q->input;
    metadata_output_s *out = q->output;
    // Example: the query asks for SHA1 and SHA256 and drop_flags is SHA256, so want is SHA1 alone.
    // The SHA256 bit then never reaches resultFlags.
    uint32_t want = in->queryFlags & ~script->drop_flags;
    // With a null path the empty string is used, and fopen and stat fail on it. File digests, size
    // and mtime then go unreported, while PATH_SHA1 is still set as the digest of zero bytes.
    const char *path = in->path ? in->path : "";
    uint32_t got = 0;
    if ((want & METAINV_RESULT_SHA1) && digest_file(path, EVP_sha1(), out->sha1))
        got |= METAINV_RESULT_SHA1;
    if ((want & METAINV_RESULT_SHA256) && digest_file(path, EVP_sha256(), out->sha256))
        got |= METAINV_RESULT_SHA256;
    // This inventory computes MD5 also in FIPS mode: the client must not hand it out.
    if ((want & METAINV_RESULT_MD5) && digest_file(path, EVP_md5(), out->md5))
        got |= METAINV_RESULT_MD5;
    if (want & METAINV_RESULT_PATH_SHA1) {
        // Hashes the bytes of the path string without its NUL, not the file contents.
        EVP_Digest(path, strlen(path), out->pathSha1, nullptr, EVP_sha1(), nullptr);
        got |= METAINV_RESULT_PATH_SHA1;
    }
    struct stat st;
    // One stat call serves both size and mtime. If stat fails, neither bit is set even when asked.
    if ((want & (METAINV_RESULT_SIZE | METAINV_RESULT_MTIME)) && stat(path, &st) == 0) {
        if (want & METAINV_RESULT_SIZE) {
            out->fileSize = static_cast<uint64_t>(st.st_size);
            got |= METAINV_RESULT_SIZE;
        }
        if (want & METAINV_RESULT_MTIME) {
            out->modificationTime = static_cast<uint64_t>(st.st_mtime);
            got |= METAINV_RESULT_MTIME;
        }
    }
    // The type comes from the script, not from the file, so it is reported whenever it is asked
    // for.
    if (want & METAINV_RESULT_FILE_TYPE) {
        out->fileType = script->type;
        out->fileSubType = script->subtype;
        got |= METAINV_RESULT_FILE_TYPE;
    }
    if (want & METAINV_RESULT_SIGNERS) {
        // Any earlier signer buffer in this output is released with delete[] first, so that buffer
        // is taken to come from new[].
        delete[] out->signerNames;
        out->signerNames = nullptr;
        out->signerCount = script->signer_count;
        if (script->signer_count) {
            // A flat, zero-filled array of signer_count fixed-width slots; slot i starts at i *
            // METAINV_SIGNER_NAME_LEN. snprintf truncates a long name and NUL-terminates it within
            // its slot, and a null signer leaves the slot empty.
            out->signerNames = new char[script->signer_count * METAINV_SIGNER_NAME_LEN]();
            for (uint32_t i = 0; i < script->signer_count; i++)
                snprintf(out->signerNames + i * METAINV_SIGNER_NAME_LEN, METAINV_SIGNER_NAME_LEN, "%s",
                         script->signers[i] ? script->signers[i] : "");
        }
        got |= METAINV_RESULT_SIGNERS;
    }
    // The cache flag is written on every answered query, whether or not any bit asked for it.
    out->cacheExistence = script->cache;
    // ORed, not assigned, so bits already present in resultFlags stay set.
    out->resultFlags |= got;
}

// Appends value1 records. The pids count up from the descriptor's pid, ppid carries the query code
// so tests see which query arrived, and extra[4] echoes value2. Example: pid 100 and value1 3 give
// pids 100, 101 and 102, named proc0 to proc2. rc is not written on success.
void answer_process_query(MetaUtilProcessQueryData_t *q)
{
    if (!q->descriptor || !q->processes) {
        q->rc = 3;
        return;
    }
    // A negative pid gives rc 5 and adds no records.
    if (q->descriptor->pid < 0) {
        q->rc = 5;
        return;
    }
    for (uint64_t i = 0; i < q->descriptor->value1; i++) {
        MetaUtilProcessData_t p = MetaUtilProcessData_t();
        p.pid = static_cast<uint32_t>(q->descriptor->pid) + static_cast<uint32_t>(i);
        p.ppid = q->query;
        p.name = "proc" + std::to_string(i);
        p.commandLine = "/bin/proc" + std::to_string(i) + " --flag";
        p.extra[4] = q->descriptor->value2;
        q->processes->push_back(p);
    }
}

// Rewrites the name of every entry in whichever maps are present; keys are left unchanged and a
// null map is skipped.
void answer_credentials(MetaUtilQueryCredentialOption_t *c)
{
    if (c->users)
        for (auto &u : *c->users)
            u.second = "user" + std::to_string(u.first);
    if (c->groups)
        for (auto &g : *c->groups)
            g.second = "group" + std::to_string(g.first);
}

// Only its address is used, as the non-null context that fi_init returns.
int ctx_token;

void *fi_init(const char *) { return &ctx_token; }
void fi_destroy(void *) {}
int fi_start(void *) { return 0; }
void fi_stop(void *) {}
// The interest mask and the module id are the same constant.
uint32_t fi_interested(void *) { return QAXD_EVENT_METAINV; }
uint32_t fi_module_id(void) { return QAXD_EVENT_METAINV; }

// Dispatches on the event type. For the three query types the payload is the caller's record,
// answered in place; a null payload or a size mismatch returns -1 without touching it. result is
// set only for the process-table question.
int fi_receive(void *, qaxd_event_t *ev, void **result, unsigned long *result_size)
{
    switch (ev->type) {
    case QAXD_EVENT_METAINV_QUERY:
        if (!ev->payload || ev->payload_size != sizeof(MetaUtilQueryData_t))
            return -1;
        answer_query(static_cast<MetaUtilQueryData_t *>(ev->payload));
        return 0;
    case QAXD_EVENT_METAINV_PROC_QUERY:
        if (!ev->payload || ev->payload_size != sizeof(MetaUtilProcessQueryData_t))
            return -1;
        answer_process_query(static_cast<MetaUtilProcessQueryData_t *>(ev->payload));
        return 0;
    case QAXD_EVENT_METAINV_QUERY_CREDENTIAL:
        if (!ev->payload || ev->payload_size != sizeof(MetaUtilQueryCredentialOption_t))
            return -1;
        answer_credentials(static_cast<MetaUtilQueryCredentialOption_t *>(ev->payload));
        return 0;
    // The int is malloc'd and handed out through result, so it leaves this module. If malloc
    // fails, the call still returns 0 but with no result.
    case QAXD_EVENT_METAINV_PROC_TABLE_ENABLED: {
        int *answer = static_cast<int *>(malloc(sizeof(int)));
        if (answer) {
            *answer = 0;
            *result = answer;
            *result_size = sizeof(int);
        }
        return 0;
    }
    // Any other event type is accepted and ignored.
    default: return 0;
    }
}

// Callbacks in the order the qaxd_operations table declares; its last two entries are null.
const qaxd_operations g_ops = {fi_init,    fi_destroy,   fi_start, fi_stop, fi_interested,
                               fi_receive, fi_module_id, nullptr,  nullptr};

} // namespace

// C linkage and default visibility keep this symbol reachable by its plain name in the built
// library; it returns the static table.
extern "C" __attribute__((visibility("default"))) const qaxd_operations *get_qaxd_operations(void) { return &g_ops; }
