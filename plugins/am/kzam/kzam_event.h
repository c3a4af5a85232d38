// The event channel to the agent: the 68-byte event header, the event codes and the
// senders the command bridge calls. Each sender returns a positive number when the event
// went out, 0 or a negative number when it did not.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

#include "qaxd_vmid.h"

namespace KzaPluginAm {
class CSqlAmEvent;
class CSqlVexilEvent;
} // namespace KzaPluginAm
namespace KzaPluginIm {
class CSqlEntity;
}

struct KzAmEvtHdr {
    enum EvtType : uint32_t {
        EVT_AGENT_TEXT = 1,
        EVT_AM_DETECTION = 2,
        EVT_IM_ENTITY = 3,
        EVT_IM_SCAN_COMPLETE = 4,
        EVT_AC = 7,
        EVT_AC_SCAN_COMPLETE = 8,
        EVT_RTIM = 15,
        EVT_BM_DETECTION = 17
    };

    uint32_t version; // always 1
    uint32_t seq;     // process-wide event sequence number
    uint32_t code;    // EvtType or the caller's code
    KzAm_VmId vm_id;  // all zero for a global event
    uint32_t data_len;
    uint32_t is_global : 1;
    uint32_t flags_reserved : 31;
};

static_assert(sizeof(KzAmEvtHdr) == 68, "event header is 68 bytes");
static_assert(offsetof(KzAmEvtHdr, seq) == 4, "seq at 4");
static_assert(offsetof(KzAmEvtHdr, code) == 8, "code at 8");
static_assert(offsetof(KzAmEvtHdr, vm_id) == 12, "vm_id at 12");
static_assert(offsetof(KzAmEvtHdr, data_len) == 60, "data_len at 60");

#define KZAM_EVENT_SOCKET_PREFIX "event_socket_"

int kzam_agentSysEvent(const std::string &text);
int kzam_agentEvent(const KzAm_VmId &vm, const std::string &text, const char *channel);
int kzam_ac_scan_complete(const KzAm_VmId &vm);
int kzam_im_scan_complete(const KzAm_VmId &vm);
int kzam_rtimEvent(const KzAm_VmId &vm, char *data, int length);
int kzam_ac_inv_report(const KzAm_VmId *vm, unsigned code, char *data, int length);
int kzam_imEvent2(const KzAm_VmId &vm, int code, char *data, int length);
int kzam_acEvent(const KzAm_VmId &vm, char *data, int length);
int kzam_bmEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlVexilEvent &record);
int kzam_imEvents(const KzAm_VmId &vm, KzaPluginIm::CSqlEntity &record);
int kzam_amEvent(const KzAm_VmId &vm, KzaPluginAm::CSqlAmEvent &record);
