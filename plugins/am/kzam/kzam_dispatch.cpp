// The request dispatcher: request code to bridge function, body to the function's
// arguments, answer to response text or a handed-over binary buffer.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_metrics.h"
#include "kzam_policy.h"

namespace {

// Writes the answer as UTF-8 bytes without a terminating NUL. An empty answer writes nothing, so
// the caller sees a zero-length text reply.
void WriteText(wxOutputStream &out, const wxString &text)
{
    if (text.empty())
        return;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    out.Write(utf8.data(), utf8.length());
}

// Decodes exactly length bytes, so the body need not be NUL-terminated. A zero length gives an
// empty string, and wxString::FromUTF8 also gives an empty string for bytes that are not valid
// UTF-8.
wxString BodyText(const char *body, int length)
{
    return length > 0 ? wxString::FromUTF8(body, static_cast<size_t>(length)) : wxString();
}

// Every code that names a VM gets a checked identifier before the bridge sees it: the
// modules build paths from it.
bool VmOk(const KzAmRqHdr *hdr)
{
    if (qaxd_vmid_valid(hdr->vm_id))
        return true;
    kzam_log_error("[KZAM] request %u refused: invalid VM identifier", hdr->code);
    return false;
}

// Reads the first sizeof(int) bytes of the body in host byte order, and any bytes after them are
// ignored. memcpy avoids a misaligned read. A missing body, or one shorter than 4 bytes, is
// refused without touching *value.
bool IntArg(const char *body, int length, int *value)
{
    if (!body || length < 4)
        return false;
    memcpy(value, body, sizeof *value);
    return true;
}

// A binary record whose u32 total length sits at offset: handed over only when that length
// stays inside the block the producer allocated.
int HandRecord(void *rec, size_t offset, const char *what, void **bin, int *binLen)
{
    if (!rec)
        return 0;
    // malloc_usable_size gives the real capacity of the block, which can exceed what the producer
    // asked for. Every check below is bounded by it.
    size_t cap = malloc_usable_size(rec);
    uint32_t len = 0;
    // The length field is read only when all four of its bytes lie inside the block. Otherwise len
    // stays 0 and the first test below rejects the record.
    if (cap >= offset + sizeof len)
        memcpy(&len, static_cast<char *>(rec) + offset, sizeof len);
    // Example: with cap 64 and offset 8, a record announcing 100 bytes fails len > cap and is
    // freed, while one announcing 48 hands over 48 bytes. On rejection the block is freed here, so
    // the caller must not use it again.
    if (cap < offset + sizeof len || len > cap || len > INT32_MAX) {
        kzam_log_error("[KZAM] %s record announces %u bytes in a block of %zu; not sent", what, len, cap);
        free(rec);
        return -1;
    }
    // With nowhere to hand the block, it is freed and the call still counts as a success. A null
    // record returns 0 and leaves bin and binLen untouched.
    if (bin && binLen) {
        *bin = rec;
        *binLen = static_cast<int>(len);
    } else {
        free(rec);
    }
    return 0;
}

// A NUL-terminated text handed over with its NUL.
int HandText(void *text, const char *what, void **bin, int *binLen)
{
    if (!text)
        return 0;
    size_t cap = malloc_usable_size(text);
    // strnlen stops at cap, so n == cap means there is no NUL inside the block. Example: "abc" in
    // a 24-byte block gives n 3 and a handed-over length of 4, the NUL included.
    size_t n = strnlen(static_cast<char *>(text), cap);
    if (n == cap || n + 1 > INT32_MAX) {
        kzam_log_error("[KZAM] %s text is not terminated inside its block; not sent", what);
        free(text);
        return -1;
    }
    if (bin && binLen) {
        *bin = text;
        *binLen = static_cast<int>(n + 1);
    } else {
        free(text);
    }
    return 0;
}

// Top-N reports are written by the daemon: the agent names a plain file, which lands in
// the diagnostic folder.
bool DiagPath(const KzAmRqHdr *hdr, const char *body, int length, std::string &path)
{
    // The body is taken byte for byte. The checks then reject an empty name, one over 255 bytes,
    // "." and "..", any '/' and any embedded NUL, so the name cannot climb out of the diagnostic
    // folder.
    std::string name = length > 0 ? std::string(body, static_cast<size_t>(length)) : std::string();
    bool ok = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
              name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
    if (!ok) {
        kzam_log_error("[KZAM] request %u refused: the report name must be a plain file name", hdr->code);
        return false;
    }
    // Example: "topn.xml" becomes "../diag/topn.xml", resolved against the daemon's working
    // directory.
    path = "../diag/" + name;
    return true;
}

} // namespace

// Works in two passes. The first switch serves codes that name no VM or check the VM themselves,
// and every code it does not return for reaches the shared VM check and the second switch. A -1
// produced here is a refusal; otherwise the bridge function's own result is passed back.
int do_rq(KzAmRqHdr *hdr, char *body, int length, wxOutputStream &text, void **bin, int *binLen)
{
    // wxLogNull silences wx logging until this call returns, so wx messages from decoding or from
    // the bridge stay out of the log. kzam_log_error is meant to keep writing its lines in this
    // state.
    wxLogNull noLog;
    // A negative length, or a positive length with no body, is refused before any bridge function
    // sees it.
    if (length < 0 || (length > 0 && !body))
        return -1;
    KzAm_VmId &vm = hdr->vm_id;
    const unsigned code = hdr->code;
    // Code 0 and codes beyond RQ_LAST are refused here. Codes inside the range that no case
    // handles pass through both switches to the final -1.
    if (code == 0 || code > KzAmRqHdr::RQ_LAST)
        return -1;

    switch (code) {
    case 1: return kzam_push_global_policy(body, length, text);
    case 5:
    case 18: {
        if (!VmOk(hdr))
            return -1;
        // The request text is decoded from UTF-8 first. The answer is written whatever rc says.
        wxString request = BodyText(body, length), answer;
        int rc;
        if (code == 5) {
            rc = am_scan_sync_manual(vm, request, answer);
        } else {
            // The time-out is read on every request, so a changed setting applies to the next
            // recommendation scan.
            int timeout = kzam_epsec_timeout_get();
            rc = am_recommendation_scan(vm, timeout, request, answer);
        }
        WriteText(text, answer);
        return rc;
    }
    case 31:
    case 32:
    case 40: {
        wxString answer;
        // The sensor functions take the raw body and length and fill answer themselves. Their
        // answer is written even on failure.
        int rc = code == 31   ? am_get_sensor_indicator(answer, body, length)
                 : code == 32 ? am_get_sensor_activity(answer, body, length)
                              : sensor_handle_command(answer, body, length);
        WriteText(text, answer);
        return rc;
    }
    case 48: {
        std::string answer;
        int rc = sap_get_status(answer);
        // Unlike the sensor answers, the status text is written only on success.
        if (rc == 0 && !answer.empty())
            text.Write(answer.data(), answer.size());
        return rc;
    }
    case 7: {
        if (!VmOk(hdr))
            return -1;
        KzaPluginAm::CAmStatus status;
        int rc = am_scan_get_status(vm, status);
        if (rc == 0)
            status.ToXML(text, 0, false);
        return rc;
    }
    case 10: {
        KzaPluginAm::CKzvaStatus status;
        int rc = am_get_kzva_status(status);
        if (rc == 0)
            status.ToXML(text, 0, false);
        return rc;
    }
    case 22: {
        // One whole document per request, on this thread's stack.
        KzaPluginAm::CMetricsEvent doc;
        int rc = am_get_metrics(doc);
        if (rc == 0)
            doc.ToXML(text, 0, true);
        return rc;
    }
    // These codes take no body; any body sent with them is ignored.
    case 8: return am_update_engine();
    case 9: return am_update_pattern();
    case 23: return am_rts_schedule_check();
    case 33: return am_stop_process();
    case 39: return am_ipc_hang_test();
    case 20:
    case 41: {
        int v;
        if (!IntArg(body, length, &v))
            return -1;
        // Codes 20 and 41 share the same 4-byte integer argument and differ only in the setter
        // called.
        return code == 20 ? am_set_sapscan_ability(v) : am_set_self_protection(v);
    }
    case 36:
    case 37:
    case 38: {
        std::string path;
        if (!DiagPath(hdr, body, length, path))
            return -1;
        // The length passed excludes the NUL that std::string keeps after its data, so &path[0] is
        // also a terminated C string.
        int n = static_cast<int>(path.size());
        return code == 36   ? am_get_rts_topn_scanned_files(&path[0], n)
               : code == 37 ? am_get_rts_topn_busy_process(&path[0], n)
                            : am_get_rts_topn_dir_path(&path[0], n);
    }
    // Codes not returned above come out here, and each of them needs a valid VM.
    default: break;
    }

    // Every remaining code names a VM.
    if (!VmOk(hdr))
        return -1;
    switch (code) {
    case 2: return kzam_push_vm_policy(vm, body, length);
    case 3: return am_scan_enqueue_scheduled(vm);
    case 4: return am_scan_enqueue_manual(vm);
    case 6: return am_scan_cancel(vm);
    case 11: return am_delete_vm(vm);
    case 12: return am_stop_vm(vm);
    case 13: return am_vmotion_save(vm);
    case 14: return am_vmotion_restore(vm);
    case 15: return im_scan_enqueue_baseline(vm);
    case 16: return im_scan_enqueue_incremental(vm);
    case 17: {
        // The extra zeroed byte guarantees a terminating NUL, and only bytes up to the first NUL
        // in the body are copied. Example: a 5-byte body "ab\0cd" gives the identifier "ab".
        char *id = static_cast<char *>(calloc(static_cast<size_t>(length) + 1, 1));
        if (!id)
            return -1;
        if (length > 0)
            memcpy(id, body, strnlen(body, static_cast<size_t>(length)));
        int rc = -1;
        if (qaxd_qtn_id_valid(id))
            rc = am_quarantine_file_restore(vm, id);
        else
            kzam_log_error("[KZAM] request 17 refused: invalid quarantine identifier");
        free(id);
        return rc;
    }
    case 19: return am_notify(vm, body, length);
    case 21: {
        int v;
        if (!IntArg(body, length, &v))
            return -1;
        return am_set_agent_activation(vm, v);
    }
    case 24: return ac_build_inventory(vm, body, length);
    case 26: return ac_set_rulesets(vm, body, length);
    case 27: return ac_set_config(vm, body, length);
    case 34: return rtim_set_config(vm, body, length);
    case 35: return sensor_set_xdr_config(vm, body, length);
    case 42: return im_build_baseline(vm, body, length);
    case 43: return im_scan_for_changes(vm, body, length);
    case 44: return im_set_ruleset(vm, body, length);
    case 46: return im_migrate_baseline(vm, body, length);
    case 25:
    case 47: {
        void *out = nullptr;
        // A failed handover turns the answer into -1 even when the bridge call succeeded.
        // Otherwise the bridge's rc is returned, whether or not a buffer was handed over.
        int rc = code == 25 ? ac_get_inventory(vm, body, length, &out) : im_get_baseline(vm, body, length, &out);
        return HandText(out, code == 25 ? "inventory" : "baseline", bin, binLen) < 0 ? -1 : rc;
    }
    case 28: {
        ac_status *out = nullptr;
        int rc = ac_get_status(vm, body, length, &out);
        // The record's own u32 length, at the offset named by the constant, decides how many bytes
        // go out.
        return HandRecord(out, KZAM_AC_STATUS_LEN_OFFSET, "ac_status", bin, binLen) < 0 ? -1 : rc;
    }
    case 30: {
        ac_running_process_status *out = nullptr;
        int rc = ac_check_running_process_status(vm, body, length, &out);
        return HandRecord(out, KZAM_AC_RUNNING_PROCESS_STATUS_LEN_OFFSET, "ac_running_process_status", bin, binLen) < 0
                   ? -1
                   : rc;
    }
    case 45: {
        im_status *out = nullptr;
        int rc = im_get_status(vm, body, length, &out);
        return HandRecord(out, KZAM_IM_STATUS_LEN_OFFSET, "im_status", bin, binLen) < 0 ? -1 : rc;
    }
    // ac_get_metrics reports its length separately, so that length is checked against the block's
    // usable size instead of being read from the record.
    case 29: {
        void *out = nullptr;
        int outLen = 0;
        int rc = ac_get_metrics(vm, &out, &outLen);
        if (out && outLen != 0) {
            size_t cap = malloc_usable_size(out);
            // A negative length, or one past the end of the block, is refused and the block freed.
            if (outLen < 0 || static_cast<size_t>(outLen) > cap) {
                kzam_log_error("[KZAM] ac metrics of %d bytes in a block of %zu; not sent", outLen, cap);
                free(out);
                return -1;
            }
            if (bin && binLen) {
                *bin = out;
                *binLen = outLen;
                return rc;
            }
        }
        // Reached for a null block, a zero length, or when there is no place to hand the block
        // over. free(nullptr) does nothing.
        free(out);
        return rc;
    }
    default: return -1;
    }
}
