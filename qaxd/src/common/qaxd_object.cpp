// Object records of the process, network and file events: allocation, release, tag copies,
// the behaviour-monitoring records and the debug dumps of the objects.
#include "qaxd_object.h"

#include <cstdlib>
#include <cstring>

#include "qaxd_hex.h"
#include "qaxd_ioplugin.h"
#include "qaxd_log.h"

namespace {

// calloc zeroes the whole record, so every pointer starts NULL and the destructors can free fields
// that were never set. Only version is filled in, to 1. The result is NULL when allocation fails.
template <typename T>
T *alloc_versioned()
{
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record)
        record->version = QAXD_OBJECT_VERSION;
    return record;
}

// Dumps print "" for an absent text, because passing NULL to %s is undefined.
const char *text_or_empty(const char *text) { return text ? text : ""; }

// A failed strdup also yields NULL, so a copy can lack a text the source had.
char *dup_or_null(const char *text) { return text ? strdup(text) : nullptr; }

// Frees only the seven owned texts; the record itself and its next link are left to the caller.
void free_tag_texts(qaxd_object_tag *tag)
{
    free(tag->evtName);
    free(tag->provider);
    free(tag->cves);
    free(tag->mitreTactics);
    free(tag->mitreTechniques);
    free(tag->extraData);
    free(tag->behaviorType);
}

// Copy of one tag without its successors; NULL when the record cannot be had.
qaxd_object_tag *clone_one_tag(const qaxd_object_tag *tag)
{
    // calloc leaves next NULL, so the copy stands alone until the caller links it into a list.
    qaxd_object_tag *copy = static_cast<qaxd_object_tag *>(calloc(1, sizeof(qaxd_object_tag)));
    if (!copy)
        return nullptr;
    copy->version = tag->version;
    copy->evtID = tag->evtID;
    copy->action = tag->action;
    copy->evtName = dup_or_null(tag->evtName);
    copy->provider = dup_or_null(tag->provider);
    copy->cves = dup_or_null(tag->cves);
    copy->mitreTactics = dup_or_null(tag->mitreTactics);
    copy->mitreTechniques = dup_or_null(tag->mitreTechniques);
    copy->extraData = dup_or_null(tag->extraData);
    copy->behaviorType = dup_or_null(tag->behaviorType);
    return copy;
}

// Writes an empty string when the digest is absent, so the dump's %s always gets valid text.
// Callers size out at 2*n+1 characters.
void digest_text(const uint8_t *digest, int n, char *out)
{
    out[0] = '\0';
    if (digest)
        hash_binary_to_string(digest, out, n, 0);
}

} // namespace

// Clears the switches, the values and the text set. Returns false only for a NULL config.
bool qaxd_bm_config_init(qaxd_bmengine_config *config)
{
    if (!config)
        return false;
    config->switch_1 = config->switch_2 = config->switch_3 = 0;
    config->value_1 = config->value_2 = 0;
    config->texts.clear();
    return true;
}

// Copying a config onto itself is allowed; the set is assigned only when src and dst differ.
bool qaxd_bm_config_copy(const qaxd_bmengine_config *src, qaxd_bmengine_config *dst)
{
    if (!src || !dst)
        return false;
    dst->switch_1 = src->switch_1;
    dst->switch_2 = src->switch_2;
    dst->switch_3 = src->switch_3;
    dst->value_1 = src->value_1;
    dst->value_2 = src->value_2;
    if (src != dst)
        dst->texts = src->texts;
    return true;
}

extern "C" {

// Sets only the version and leaves the other header fields as they are.
bool QAXDObjectCommonInit(qaxd_object_common *common, uint32_t version)
{
    if (!common)
        return false;
    common->version = version;
    return true;
}

// Owned data goes to its registered destructor when there is one, else to free(). Both pointers
// are cleared afterwards, so the header no longer refers to released memory.
void QAXDObjectCommonUninit(qaxd_object_common *common)
{
    if (!common)
        return;
    if (common->data) {
        if (common->data_destructor)
            common->data_destructor(common->data);
        else
            free(common->data);
    }
    common->data = nullptr;
    qaxd_ioplugin_release(common->ioplugin);
    common->ioplugin = nullptr;
}

// Each allocator returns a zeroed record with version 1, or NULL when calloc fails.
qaxd_object_tag *QAXDObjectTagAlloc(void) { return alloc_versioned<qaxd_object_tag>(); }
qaxd_object_apicall_t *QAXDObjectAPICallAlloc(void) { return alloc_versioned<qaxd_object_apicall_t>(); }
qaxd_object_memory_t *QAXDObjectMemoryAlloc(void) { return alloc_versioned<qaxd_object_memory_t>(); }
qaxd_object_dnsquery_t *QAXDObjectDNSQueryAlloc(void) { return alloc_versioned<qaxd_object_dnsquery_t>(); }
qaxd_object_netconn_t *QAXDObjectNetConnAlloc(void) { return alloc_versioned<qaxd_object_netconn_t>(); }
qaxd_object_process_t *QAXDObjectProcessAlloc(void) { return alloc_versioned<qaxd_object_process_t>(); }
qaxd_object_file_t *QAXDObjectFileAlloc(void) { return alloc_versioned<qaxd_object_file_t>(); }

void QAXDObjectTagFree(qaxd_object_tag *tag)
{
    // Iterative, so a long tag list cannot exhaust the stack.
    while (tag) {
        // next is read before the tag is freed, because the record is gone afterwards.
        qaxd_object_tag *next = tag->next;
        free_tag_texts(tag);
        free(tag);
        tag = next;
    }
}

void QAXDObjectAPICallFree(qaxd_object_apicall_t *call)
{
    if (!call)
        return;
    free(call->apiName);
    // All six slots are freed. Unused slots are still NULL from calloc, and free(NULL) does
    // nothing.
    for (char *arg : call->args)
        free(arg);
    free(call->rv);
    free(call);
}

void QAXDObjectDNSQueryFree(qaxd_object_dnsquery_t *query)
{
    if (!query)
        return;
    free(query->queryPath);
    free(query);
}

void QAXDObjectNetConnFree(qaxd_object_netconn_t *conn)
{
    if (!conn)
        return;
    free(conn->localAddr);
    free(conn->remoteAddr);
    free(conn);
}

void QAXDObjectFileFree(qaxd_object_file_t *file)
{
    if (!file)
        return;
    free(file->path);
    free(file->username);
    free(file->groupname);
    free(file->md5);
    free(file->sha1);
    free(file->sha256);
    free(file);
}

void QAXDObjectMemoryFree(qaxd_object_memory_t *memory)
{
    if (!memory)
        return;
    // A memory record owns its mapped file record, so it is released with the file destructor.
    QAXDObjectFileFree(memory->file);
    free(memory);
}

// name is an inline array and is not freed; the image record goes through the file destructor.
void QAXDObjectProcessFree(qaxd_object_process_t *process)
{
    if (!process)
        return;
    free(process->cid);
    free(process->cmdline);
    QAXDObjectFileFree(process->image);
    free(process->rusername);
    free(process->rgroupname);
    free(process->eusername);
    free(process->egroupname);
    free(process);
}

// link always points at the next field of the last copy, so each copy is appended in source order
// without walking the list. For A→B→C: A' is stored in head, link moves to A'.next, B' is stored
// there, and so on. A failed record frees everything built so far and returns NULL. A NULL input
// returns NULL.
qaxd_object_tag *QAXDObjectTagClone(const qaxd_object_tag *tag)
{
    qaxd_object_tag *head = nullptr;
    qaxd_object_tag **link = &head;
    for (; tag; tag = tag->next) {
        qaxd_object_tag *copy = clone_one_tag(tag);
        if (!copy) {
            QAXDObjectTagFree(head);
            return nullptr;
        }
        *link = copy;
        link = &copy->next;
    }
    return head;
}

// Uses the same tail-link append, but each entry's own next is ignored. For {A, NULL, B} with n=3
// the result is A'→B'. An array with only NULL entries returns NULL.
qaxd_object_tag *QAXDObjectTagArrayClone(qaxd_object_tag *const *tags, int n)
{
    if (!tags || n <= 0)
        return nullptr;
    qaxd_object_tag *head = nullptr;
    qaxd_object_tag **link = &head;
    for (int i = 0; i < n; i++) {
        if (!tags[i])
            continue;
        qaxd_object_tag *copy = clone_one_tag(tags[i]);
        if (!copy) {
            QAXDObjectTagFree(head);
            return nullptr;
        }
        *link = copy;
        link = &copy->next;
    }
    return head;
}

qaxd_bm_report_event_t *qaxd_event_bm_report_new(void) { return alloc_versioned<qaxd_bm_report_event_t>(); }

// Takes void * to match the generic data-destructor signature. The inline arrays engine_version,
// pattern_version and process_name belong to the record; only the twelve pointer texts are freed
// here.
void qaxd_event_bm_report_free(void *data)
{
    qaxd_bm_report_event_t *report = static_cast<qaxd_bm_report_event_t *>(data);
    if (!report)
        return;
    char *texts[] = {report->policy_id, report->section_id,  report->file_path,  report->command_line,
                     report->target,    report->user_name,   report->group_name, report->file_md5,
                     report->file_sha1, report->file_sha256, report->cve,        report->mitre};
    for (char *t : texts)
        free(t);
    free(report);
}

void QAXDObjectFileDump(const qaxd_object_file_t *file)
{
    if (!file || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // uid and gid are unsigned in the record but printed as int, so values above INT_MAX appear
    // negative.
    QAXD_LOG(QAXD_LOG_DEBUG,
             "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
             "ctime=%llu, mtime=%llu, path=%s",
             (int)file->version, (unsigned long long)file->size, file->flags, (int)file->uid, (int)file->gid,
             text_or_empty(file->username), text_or_empty(file->groupname), (unsigned long long)file->ctime,
             (unsigned long long)file->mtime, text_or_empty(file->path));
    // Two hex characters per digest byte plus a terminator: 33, 41 and 65 characters.
    char md5[2 * QAXD_OBJECT_MD5_SIZE + 1];
    char sha1[2 * QAXD_OBJECT_SHA1_SIZE + 1];
    char sha256[2 * QAXD_OBJECT_SHA256_SIZE + 1];
    digest_text(file->md5, QAXD_OBJECT_MD5_SIZE, md5);
    digest_text(file->sha1, QAXD_OBJECT_SHA1_SIZE, sha1);
    digest_text(file->sha256, QAXD_OBJECT_SHA256_SIZE, sha256);
    QAXD_LOG(QAXD_LOG_DEBUG, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", md5, sha1, sha256);
}

void QAXDObjectProcessDump(const qaxd_object_process_t *p)
{
    if (!p || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // The process name is a fixed 16-byte field that may have no terminator. It is copied and
    // terminated here before being printed with %s.
    char name[QAXD_PROCESS_NAME_SIZE + 1];
    memcpy(name, p->name, QAXD_PROCESS_NAME_SIZE);
    name[QAXD_PROCESS_NAME_SIZE] = '\0';
    QAXD_LOG(QAXD_LOG_DEBUG, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%s, cmdline=\"%s\", cid=%s",
             (int)p->version, p->pid, p->tid, p->ppid, p->sid, name, text_or_empty(p->cmdline), text_or_empty(p->cid));
    QAXD_LOG(QAXD_LOG_DEBUG,
             "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, euid=%d, egid=%d, "
             "eusername=%s, egroupname=%s",
             (unsigned long long)p->ctime, (unsigned long long)p->mtime, (int)p->ruid, (int)p->rgid,
             text_or_empty(p->rusername), text_or_empty(p->rgroupname), (int)p->euid, (int)p->egid,
             text_or_empty(p->eusername), text_or_empty(p->egroupname));
    QAXD_LOG(QAXD_LOG_DEBUG, "[PROCOBJ] Dump process image file start");
    // The image may be NULL; the file dump skips it, but both markers are still logged.
    QAXDObjectFileDump(p->image);
    QAXD_LOG(QAXD_LOG_DEBUG, "[PROCOBJ] Dump process image file end");
}

void QAXDObjectMemoryDump(const qaxd_object_memory_t *m)
{
    if (!m || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // Addresses and flags are widened to unsigned long long so the %llx conversions match on every
    // platform.
    QAXD_LOG(QAXD_LOG_DEBUG, "[MemObject] version=%d, start=0x%08llx, end=0x%08llx, flags=0x%08llx, type=%u, mode=%u",
             (int)m->version, (unsigned long long)m->start, (unsigned long long)m->end, (unsigned long long)m->flags,
             m->type, m->mode);
    QAXD_LOG(QAXD_LOG_DEBUG, "[MemObject] dump memory file object start");
    QAXDObjectFileDump(m->file);
    QAXD_LOG(QAXD_LOG_DEBUG, "[MemObject] dump memory file object end");
}

void QAXDObjectNetConnDump(const qaxd_object_netconn_t *c)
{
    if (!c || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG,
             "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
             "remoteAddr=%s",
             (int)c->version, c->family, c->protocol, c->localPort, c->remotePort, text_or_empty(c->localAddr),
             text_or_empty(c->remoteAddr));
}

void QAXDObjectDNSQueryDump(const qaxd_object_dnsquery_t *q)
{
    if (!q || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "[DNSQueryObj] version=%d, queryPath=%s", (int)q->version, text_or_empty(q->queryPath));
}

void QAXDObjectAPICallDump(const qaxd_object_apicall_t *a)
{
    if (!a || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s",
             (int)a->version, a->apiType, (int)a->apiId, (int)a->hookNum, text_or_empty(a->apiName),
             text_or_empty(a->rv));
    // Printing stops at the first NULL argument, so any arguments after a gap are not shown, and
    // at most six are printed.
    for (int i = 0; i < QAXD_APICALL_ARGS && a->args[i]; i++)
        QAXD_LOG(QAXD_LOG_DEBUG, "[APICallObject] args[%d]=%s", i, a->args[i]);
}

// A NULL list still logs the start and end markers. i is each tag's position in the list, counted
// from 0.
void QAXDObjectTagDump(const qaxd_object_tag *tags)
{
    if (!qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "[TagObject] Dump tag object start");
    int i = 0;
    for (const qaxd_object_tag *t = tags; t; t = t->next, i++)
        QAXD_LOG(QAXD_LOG_DEBUG,
                 "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
                 "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u",
                 i, (int)t->version, t->evtID, text_or_empty(t->evtName), text_or_empty(t->provider),
                 text_or_empty(t->cves), text_or_empty(t->mitreTactics), text_or_empty(t->mitreTechniques),
                 text_or_empty(t->extraData), text_or_empty(t->behaviorType), t->action);
    QAXD_LOG(QAXD_LOG_DEBUG, "[TagObject] Dump tag object end");
}

} // extern "C"
