// DNS query and network connection event records: allocation, release and debug dumps.
#include <cstdlib>

#include "qaxd_event_records.h"
#include "qaxd_event_records_impl.h"
#include "qaxd_log.h"

using qaxd_event_records::alloc_event;
using qaxd_event_records::uuid_text;

extern "C" {

qaxd_dnsquery_event_t *QAXDDNSQueryEventAlloc(void) { return alloc_event<qaxd_dnsquery_event_t>(); }
qaxd_network_event_t *QAXDNetworkEventAlloc(void) { return alloc_event<qaxd_network_event_t>(); }

// Takes void * so it fits the qaxd_object_data_destructor signature. NULL is ignored. It releases
// the common header's owned data, then the subject, the object and the whole tag list, and finally
// the record itself.
void QAXDDNSQueryEventFree(void *data)
{
    qaxd_dnsquery_event_t *event = static_cast<qaxd_dnsquery_event_t *>(data);
    if (!event)
        return;
    // The common header is embedded in the event rather than pointed to, so it is uninitialised in
    // place and freed along with the record by the final free().
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectProcessFree(event->subject);
    QAXDObjectDNSQueryFree(event->object);
    QAXDObjectTagFree(event->tags);
    free(event);
}

// Same order as the DNS query destructor; only the object differs, here a network connection
// released with its own destructor.
void QAXDNetworkEventFree(void *data)
{
    qaxd_network_event_t *event = static_cast<qaxd_network_event_t *>(data);
    if (!event)
        return;
    QAXDObjectCommonUninit(&event->common);
    QAXDObjectProcessFree(event->subject);
    QAXDObjectNetConnFree(event->object);
    QAXDObjectTagFree(event->tags);
    free(event);
}

// Returns before any work when debug logging is off, so no UUID text is formatted and no child
// dump is called.
void QAXDDNSQueryEventDump(const qaxd_dnsquery_event_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    // Stack buffer handed to uuid_text, whose return value is what the %s prints.
    char uuid[QAXD_VMID_SIZE + 1];
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD DNS query event start");
    QAXD_LOG(QAXD_LOG_DEBUG, "[DNSQueryEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu",
             (int)event->common.version, uuid_text(event->common, uuid), event->common.opType,
             (unsigned long long)event->common.opTime);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump DNS query event subject:");
    // The subject, object and tag dumps each check for NULL themselves, so an event with an unset
    // part still dumps the rest.
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump DNS query event object:");
    QAXDObjectDNSQueryDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump DNS query event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD DNS query event end");
}

// Same shape as the DNS query dump. Nothing is logged for a NULL event or when debug level is off.
void QAXDNetworkEventDump(const qaxd_network_event_t *event)
{
    if (!event || !qaxd_log_enabled(QAXD_LOG_DEBUG))
        return;
    char uuid[QAXD_VMID_SIZE + 1];
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD network event start");
    QAXD_LOG(QAXD_LOG_DEBUG, "[NetworkEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu",
             (int)event->common.version, uuid_text(event->common, uuid), event->common.opType,
             (unsigned long long)event->common.opTime);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump network event subject:");
    QAXDObjectProcessDump(event->subject);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump network event object:");
    QAXDObjectNetConnDump(event->object);
    QAXD_LOG(QAXD_LOG_DEBUG, "dump network event tag:");
    QAXDObjectTagDump(event->tags);
    QAXD_LOG(QAXD_LOG_DEBUG, "Dump QAXD network event end");
}

} // extern "C"
