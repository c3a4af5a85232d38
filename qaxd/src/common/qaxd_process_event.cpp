// Process event records: allocation, release and debug dumps.
#include <cstdlib>

#include "qaxd_event_records.h"
#include "qaxd_event_records_impl.h"
#include "qaxd_log.h"

using qaxd_event_records::alloc_event;
using qaxd_event_records::uuid_text;

namespace {

// Header line "[<tag>] version=..., uuid=..., opType=..., opTime=..." of a process event.
#define EVT_HEADER_LINE(tag, common)                                                                                   \
    do {                                                                                                               \
        char uuid_[QAXD_VMID_SIZE + 1];                                                                                \
        QAXD_LOG(QAXD_LOG_DEBUG, "[" tag "] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu", (int)(common).version,  \
                 uuid_text((common), uuid_), (common).opType, (unsigned long long)(common).opTime);                    \
    } while (0)

} // namespace

extern "C" {

// Each allocator returns the record built by alloc_event for its type; each is released by the
// matching Free function below, which accepts null.
qaxd_process_common_t *QAXDProcessCommonAlloc(void) { return alloc_event<qaxd_process_common_t>(); }
qaxd_process_terminate_t *QAXDProcessTerminateAlloc(void) { return alloc_event<qaxd_process_terminate_t>(); }
qaxd_process_clone_t *QAXDProcessCloneAlloc(void) { return alloc_event<qaxd_process_clone_t>(); }
qaxd_process_mmap_t *QAXDProcessMmapAlloc(void) { return alloc_event<qaxd_process_mmap_t>(); }
qaxd_process_exec_post_t *QAXDProcessExecPostAlloc(void) { return alloc_event<qaxd_process_exec_post_t>(); }
qaxd_process_exec_pre_t *QAXDProcessExecPreAlloc(void) { return alloc_event<qaxd_process_exec_pre_t>(); }
qaxd_process_suspicious_t *QAXDProcessSuspiciousAlloc(void) { return alloc_event<qaxd_process_suspicious_t>(); }

// A common event owns only its common fields and its tags, so nothing else is released here.
void QAXDProcessCommonFree(void *data)
{
    qaxd_process_common_t *event = static_cast<qaxd_process_common_t *>(data);
    if (!event)
        return;
    // The common fields are uninitialised and the owned objects freed before the record itself,
    // because they are reached through it.
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectTagFree(event->tags);
    free(event);
}

void QAXDProcessTerminateFree(void *data)
{
    qaxd_process_terminate_t *event = static_cast<qaxd_process_terminate_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    // In a terminate event, subject and object are both process objects.
    QAXDObjectProcessFree(event->subject);
    QAXDObjectProcessFree(event->object);
    QAXDObjectTagFree(event->tags);
    free(event);
}

// Clone release delegates to terminate's, so both events must keep the same owned members;
// anything owned only by a clone would not be released here.
void QAXDProcessCloneFree(void *data) { QAXDProcessTerminateFree(data); }

void QAXDProcessMmapFree(void *data)
{
    qaxd_process_mmap_t *event = static_cast<qaxd_process_mmap_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectProcessFree(event->subject);
    // Unlike in terminate, the mmap object is a file, so it goes to the file destructor.
    QAXDObjectFileFree(event->object);
    QAXDObjectTagFree(event->tags);
    free(event);
}

void QAXDProcessExecPostFree(void *data)
{
    qaxd_process_exec_post_t *event = static_cast<qaxd_process_exec_post_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    // In post-exec the object is a process, and targetFile is a file.
    QAXDObjectProcessFree(event->subject);
    QAXDObjectProcessFree(event->object);
    QAXDObjectFileFree(event->targetFile);
    QAXDObjectTagFree(event->tags);
    free(event);
}

void QAXDProcessExecPreFree(void *data)
{
    qaxd_process_exec_pre_t *event = static_cast<qaxd_process_exec_pre_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectProcessFree(event->subject);
    // In pre-exec both the object and the target file are file objects.
    QAXDObjectFileFree(event->object);
    QAXDObjectFileFree(event->targetFile);
    QAXDObjectTagFree(event->tags);
    free(event);
}

// Frees an untyped object by its type code and returns true. The three text codes are plain
// allocations released with free, and each other known code goes to its own destructor; for
// example, QAXD_OBJECT_TYPE_FILE sends the object to QAXDObjectFileFree. An unknown code is logged
// at debug level and false is returned, with the object left unfreed.
bool QAXDObjectFreeByType(uint32_t type, void *object)
{
    switch (type) {
    case QAXD_OBJECT_TYPE_TEXT:
    case QAXD_OBJECT_TYPE_TEXT_8:
    case QAXD_OBJECT_TYPE_TEXT_9: free(object); return true;
    case QAXD_OBJECT_TYPE_FILE: QAXDObjectFileFree(static_cast<qaxd_object_file_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_PROCESS: QAXDObjectProcessFree(static_cast<qaxd_object_process_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_NETCONN: QAXDObjectNetConnFree(static_cast<qaxd_object_netconn_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_DNSQUERY: QAXDObjectDNSQueryFree(static_cast<qaxd_object_dnsquery_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_MEMORY: QAXDObjectMemoryFree(static_cast<qaxd_object_memory_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_APICALL: QAXDObjectAPICallFree(static_cast<qaxd_object_apicall_t *>(object)); return true;
    case QAXD_OBJECT_TYPE_TAGS: QAXDObjectTagFree(static_cast<qaxd_object_tag *>(object)); return true;
    default: QAXD_LOG(QAXD_LOG_DEBUG, "Unknown object type %d", (int)type); return false;
    }
}

void QAXDProcessSuspiciousFree(void *data)
{
    qaxd_process_suspicious_t *event = static_cast<qaxd_process_suspicious_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    // The owner is always released as a process object, unlike source and target, whose kinds vary
    // per event.
    QAXDObjectProcessFree(event->owner);
    // Source and target are freed only when set, each by the type code stored beside it; a code
    // that QAXDObjectFreeByType does not know leaves that object unfreed.
    if (event->source)
        QAXDObjectFreeByType(event->sourceType, event->source);
    if (event->target)
        QAXDObjectFreeByType(event->targetType, event->target);
    QAXDObjectTagFree(event->tags);
    free(event);
}

void QAXDProcessCommonDump(const qaxd_process_common_t *event)
{
    // Each dump returns before any formatting when debug logging is off, and a null event prints
    // nothing.
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process common event start");
    // The header macro declares its own uuid buffer inside its block, so each use stands on its
    // own.
    EVT_HEADER_LINE("ProcessCommonEvt", event->common);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process common event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process common event end");
}

// Terminate and clone share one layout; only their texts differ.
static void dump_terminate_like(const qaxd_process_terminate_t *event, const char *what, bool clone)
{
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process %s event start", what);
    // The header tag is pasted into the format string as a literal, so it cannot come from what.
    // The clone flag picks one of two fixed literals, while what fills only the section texts.
    if (clone)
        EVT_HEADER_LINE("ProcessCloneEvt", event->common);
    else
        EVT_HEADER_LINE("ProcessTerminateEvt", event->common);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process %s event subject:", what);
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process %s event object:", what);
    QAXDObjectProcessDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process %s event tag:", what);
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process %s event end", what);
}

void QAXDProcessTerminateDump(const qaxd_process_terminate_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // The null and log-level checks are done here, so dump_terminate_like assumes a non-null
    // event.
    dump_terminate_like(event, "terminate", false);
}

void QAXDProcessCloneDump(const qaxd_process_clone_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    dump_terminate_like(event, "clone", true);
}

void QAXDProcessMmapDump(const qaxd_process_mmap_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // The mmap object is printed with the file dumper, which matches how QAXDProcessMmapFree
    // releases it.
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process mmap event start");
    EVT_HEADER_LINE("ProcessMmapEvt", event->common);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process mmap event subject:");
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process mmap event object:");
    QAXDObjectFileDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process mmap event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process mmap event end");
}

void QAXDProcessExecPostDump(const qaxd_process_exec_post_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process post exec event start");
    EVT_HEADER_LINE("ProcessPostExecEvt", event->common);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process post exec event subject:");
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process post exec event object:");
    QAXDObjectProcessDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process post exec event targetFile:");
    QAXDObjectFileDump(event->targetFile);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process post exec event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process post exec event end");
}

void QAXDProcessExecPreDump(const qaxd_process_exec_pre_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process pre exec event start");
    EVT_HEADER_LINE("ProcessPreExecEvt", event->common);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process pre exec event subject:");
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process pre exec event object:");
    // As in the pre-exec release, object and targetFile are both dumped as files.
    QAXDObjectFileDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process pre exec event targetFile:");
    QAXDObjectFileDump(event->targetFile);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process pre exec event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process pre exec event end");
}

// Mirrors the cases of QAXDObjectFreeByType, so a new object type needs a case in both switches. A
// text object is printed as it is, and a null text prints an empty line; other null objects are
// passed on to their dumpers unchanged.
static void dump_object_by_type(uint32_t type, const void *object)
{
    switch (type) {
    case QAXD_OBJECT_TYPE_TEXT:
    case QAXD_OBJECT_TYPE_TEXT_8:
    case QAXD_OBJECT_TYPE_TEXT_9:
        QAXD_LOG(QAXD_LOG_DEBUG, "%s", object ? static_cast<const char *>(object) : "");
        break;
    case QAXD_OBJECT_TYPE_FILE: QAXDObjectFileDump(static_cast<const qaxd_object_file_t *>(object)); break;
    case QAXD_OBJECT_TYPE_PROCESS: QAXDObjectProcessDump(static_cast<const qaxd_object_process_t *>(object)); break;
    case QAXD_OBJECT_TYPE_NETCONN: QAXDObjectNetConnDump(static_cast<const qaxd_object_netconn_t *>(object)); break;
    case QAXD_OBJECT_TYPE_DNSQUERY: QAXDObjectDNSQueryDump(static_cast<const qaxd_object_dnsquery_t *>(object)); break;
    case QAXD_OBJECT_TYPE_MEMORY: QAXDObjectMemoryDump(static_cast<const qaxd_object_memory_t *>(object)); break;
    case QAXD_OBJECT_TYPE_APICALL: QAXDObjectAPICallDump(static_cast<const qaxd_object_apicall_t *>(object)); break;
    case QAXD_OBJECT_TYPE_TAGS: QAXDObjectTagDump(static_cast<const qaxd_object_tag *>(object)); break;
    default: QAXD_LOG(QAXD_LOG_DEBUG, "Unknown object type %d", (int)type); break;
    }
}

void QAXDProcessSuspiciousDump(const qaxd_process_suspicious_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // The buffer is sized one past QAXD_VMID_SIZE, as in the header macro.
    char uuid[QAXD_VMID_SIZE + 1];
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process suspicious event start");
    // The header is written here instead of through the macro because it also carries the event,
    // access, source and target type codes.
    QAXD_LOG(QAXD_LOG_DEBUG,
             "[ProcessSuspiciousEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu, evtType=%d, accessType=%d, "
             "srcType=%d, targetType=%d",
             (int)event->common.version, uuid_text(event->common, uuid), event->common.opType,
             (unsigned long long)event->common.opTime, (int)event->evtType, (int)event->accessType,
             (int)event->sourceType, (int)event->targetType);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process suspicious event owner:");
    QAXDObjectProcessDump(event->owner);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process suspicious event sourceObject:");
    // Source and target are dumped by their stored type codes even when null. The switch decides
    // what is printed, and an unknown code prints only a debug notice.
    dump_object_by_type(event->sourceType, event->source);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process suspicious event targetObject:");
    dump_object_by_type(event->targetType, event->target);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump process suspicious event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD process suspicious event end");
}

} // extern "C"
