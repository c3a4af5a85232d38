// File event record: allocation with its scan request, release and debug dump.
#include <cstdlib>

#include "qaxd_event_records.h"
#include "qaxd_event_records_impl.h"
#include "qaxd_log.h"

using qaxd_event_records::alloc_event;
using qaxd_event_records::uuid_text;

extern "C" {

// The event is released through QAXDFileCommonFree when the scan request cannot be made. That
// function accepts a null request, so a half-built event can be freed the same way as a whole one.
qaxd_file_common_t *QAXDFileCommonAlloc(void)
{
    qaxd_file_common_t *event = alloc_event<qaxd_file_common_t>();
    if (!event)
        return nullptr;
    event->scan_request = qaxd_event_new_scan_request();
    if (!event->scan_request) {
        QAXDFileCommonFree(event);
        return nullptr;
    }
    return event;
}

// Null is ignored. The header's common part, the subject process and the scan request are released
// in that order, and then the record itself.
void QAXDFileCommonFree(void *data)
{
    qaxd_file_common_t *event = static_cast<qaxd_file_common_t *>(data);
    if (!event)
        return;
    // The request carries the event's own plug-in: it is released once, with the header.
    if (event->scan_request && event->scan_request->ioplugin == event->common.ioplugin)
        event->scan_request->ioplugin = nullptr;
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectProcessFree(event->subject);
    qaxd_event_free_scan_request(event->scan_request);
    free(event);
}

// Returns at once unless debug logging is enabled, so the uuid text and the fields are formatted
// only when they will be written.
void QAXDFileCommonDump(const qaxd_file_common_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // Holds the uuid text plus its terminating NUL.
    char uuid[QAXD_VMID_SIZE + 1];
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD file common event start");
    QAXD_LOG(QAXD_LOG_DEBUG, "[FileCommonEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu, flags=0x%.08x",
             (int)event->common.version, uuid_text(event->common, uuid), event->common.opType,
             (unsigned long long)event->common.opTime, event->common.flags);
    if (event->scan_request)
        QAXD_LOG(QAXD_LOG_DEBUG, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 (uintmax_t)event->scan_request->target_size, event->scan_request->option,
                 event->scan_request->target ? event->scan_request->target : "");
    QAXD_LOG(QAXD_LOG_DEBUG, "dump file common event subject:");
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD file common event end");
}

} // extern "C"
