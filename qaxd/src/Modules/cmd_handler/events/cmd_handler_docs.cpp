// Anti-malware and behaviour-monitoring detection documents: one record per detection,
// serialised and written by the command server's senders.
#include <string.h>
#include <time.h>

#include <wx/log.h>

#include "cmd_handler_event.h"
#include "cmd_handler_text.h"
#include "kzam_records.h"
#include "qaxd_log.h"
#include "qaxd_object.h"
#include "qaxd_time.h"

// Writes an attribute and marks it present.
#define SET_ATTR(rec, member, value)                                                                                   \
    do {                                                                                                               \
        (rec).member = (value);                                                                                        \
        (rec).SetAttributeNull(&(rec).member, false);                                                                  \
    } while (0)

namespace {

// Seconds since the epoch times 1000, computed in long long, so the millisecond field only ever
// has whole-second resolution.
long long RecordTimeMs() { return (long long)time(nullptr) * 1000; }

// Engine action code to the agent's, for results without a configuration.
int ActionNoConfig(unsigned a)
{
    // Direct lookup by engine action code; any code of 26 or above falls outside the table and
    // yields 0.
    static const int map[26] = {5, 0, 3, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a < 26 ? map[a] : 0;
}

// A config_id of -1 marks a result without a configuration, which goes through the fixed table;
// any other id maps through cmd_handler_agent_action, where the profile type matters.
int ActionOf(const qaxd_scan_result *r, unsigned a)
{
    return r->config_id == -1 ? ActionNoConfig(a) : cmd_handler_agent_action(a, r->profile_type);
}

// The member was scanned as part of an archive and the outer file itself is clean: the
// member's own actions describe what happened.
bool ArchiveRuleApplies(const qaxd_scan_result *r, const qaxd_scan_virus_info *v)
{
    // Every condition must hold: a member record exists, the result reports a virus, at least one
    // archive layer was opened, and the top layer's status is 0.
    if (!v || r->virus_found != QAXD_SCAN_STATUS_VIRUS || r->max_compress_layer == 0 || r->top_layer_status != 0)
        return false;
    auto removed = [](uint8_t a) { return a == QAXD_ACTION_CLEAN || a == QAXD_ACTION_DELETE; };
    // If the first action succeeded, its kind alone decides. Otherwise the second action must both
    // have succeeded and be a clean or delete.
    if (v->act_1st_error_code == 0)
        return removed(v->act_1st);
    return v->act_2nd_error_code == 0 && removed(v->act_2nd);
}

// The shown path: from path_offset bytes into target when path_mode asks for it and the
// offset lies within the text, else the whole target.
const char *ShownPath(const qaxd_scan_result *r)
{
    // The caller must pass a non-null target, because strlen reads it. An offset equal to the text
    // length is accepted and gives an empty shown path; a negative or larger offset falls back to
    // the whole target.
    if (r->path_mode == QAXD_SCAN_PATH_MODE_OFFSET && r->path_offset >= 0 &&
        (size_t)r->path_offset <= strlen(r->target))
        return r->target + r->path_offset;
    return r->target;
}

} // namespace

// Maps a named engine action to the agent's number. A deny counts differently for real-time scans
// (5) than for other profiles (1); unknown codes give 0.
int cmd_handler_agent_action(unsigned a, unsigned profile_type)
{
    switch (a) {
    case QAXD_ACTION_DENY: return profile_type == QAXD_SCAN_PROFILE_REALTIME ? 5 : 1;
    case QAXD_ACTION_NONE: return 0;
    case QAXD_ACTION_QUARANTINE: return 3;
    case QAXD_ACTION_CLEAN: return 4;
    case QAXD_ACTION_DELETE: return 2;
    case 5: return 6; // a code outside the named set, passed on as the agent numbers it
    case QAXD_ACTION_BYPASS: return 1;
    default: return 0;
    }
}

// Fills one anti-malware record from a scan result and an optional member entry. Attributes left
// unset stay null in the record. Returns -1 only for a null result, otherwise 0.
int convert_am_event(const qaxd_scan_result *r, const qaxd_scan_virus_info *v, KzAm_VmId &vm_id,
                     KzaPluginAm::CSqlAmEvent &rec)
{
    if (!r)
        return -1;
    // The uuid is copied at full width, then its last byte is forced to NUL, so vm_id is always
    // terminated even when the uuid fills the field.
    memcpy(vm_id, r->uuid, sizeof(KzAm_VmId));
    vm_id[sizeof(KzAm_VmId) - 1] = '\0';
    SET_ATTR(rec, amConfigId, r->config_id);
    SET_ATTR(rec, recordTime, RecordTimeMs());
    if (v)
        SET_ATTR(rec, malwareName, cmd_handler_utf8(v->virus_name, sizeof(v->virus_name)));
    if (r->target) {
        // path_prefix need not be terminated, so strnlen bounds it to the array. For example,
        // prefix "/host", target "/vm/a.zip" with offset 3, and inner path "/x" give
        // "/host/a.zip/x".
        std::string path(r->path_prefix, strnlen(r->path_prefix, sizeof(r->path_prefix)));
        path += ShownPath(r);
        if (v && v->inner_path)
            path += v->inner_path;
        SET_ATTR(rec, infectedFilePath, cmd_handler_from_locale(path.c_str(), path.size()));
        // The container id is only reported together with a file path, that is, when target is
        // set.
        if (r->container_id)
            SET_ATTR(rec, containerId, cmd_handler_utf8(r->container_id));
    }
    SET_ATTR(rec, scanType, cmd_handler_agent_scan_type(r->request_kind, r->profile_type));
    // Under the archive rule, the member's own action codes and results replace the outer
    // result's. Member actions always map through cmd_handler_agent_action, even when config_id is
    // -1.
    const bool archive = ArchiveRuleApplies(r, v);
    if (archive) {
        SET_ATTR(rec, scanResultAction1, v->act_1st_error_code);
        SET_ATTR(rec, scanResultAction2, v->act_2nd_error_code);
        SET_ATTR(rec, scanAction1, cmd_handler_agent_action(v->act_1st, r->profile_type));
        SET_ATTR(rec, scanAction2, cmd_handler_agent_action(v->act_2nd, r->profile_type));
    } else {
        SET_ATTR(rec, scanResultAction1, r->act_1st_error_code);
        SET_ATTR(rec, scanResultAction2, r->act_2nd_error_code);
        SET_ATTR(rec, scanAction1, ActionOf(r, r->act_1st));
        SET_ATTR(rec, scanAction2, ActionOf(r, r->act_2nd));
    }
    SET_ATTR(rec, errorCode, r->error_code);
    // Quarantine details belong to the outer file, so they are left null when the member's actions
    // are reported.
    if (!archive && r->quarantine_info) {
        SET_ATTR(rec, quarantineFileId, cmd_handler_utf8(r->quarantine_info));
        SET_ATTR(rec, quarantineFileSizeBytes, (long long)r->quarantine_size);
        SET_ATTR(rec, quarantineType, r->quarantine_type);
    }
    if (v)
        SET_ATTR(rec, virusMajorType, v->major_type);
    SET_ATTR(rec, engineType, (long long)r->engine_type);
    SET_ATTR(rec, engineVersion, cmd_handler_utf8(r->engine_version, sizeof(r->engine_version)));
    SET_ATTR(rec, patternVersion, cmd_handler_utf8(r->pattern_version, sizeof(r->pattern_version)));
    if (v) {
        // The member's nanosecond timestamps are converted to milliseconds.
        SET_ATTR(rec, creationTime, (long long)QAXDTimeNsToMs(v->create_time_ns));
        SET_ATTR(rec, modificationTime, (long long)QAXDTimeNsToMs(v->modify_time_ns));
        if (v->detected_sha1)
            SET_ATTR(rec, detectedSHA1, cmd_handler_from_locale(v->detected_sha1, strlen(v->detected_sha1)));
    }
    if (r->md5_string)
        SET_ATTR(rec, fileMD5, cmd_handler_utf8(r->md5_string));
    if (r->sha1_string)
        SET_ATTR(rec, fileSHA1, cmd_handler_utf8(r->sha1_string));
    if (r->sha256_string)
        SET_ATTR(rec, fileSHA256, cmd_handler_utf8(r->sha256_string));
    SET_ATTR(rec, novkDetectionLevel, r->novk_detection_level);
    SET_ATTR(rec, processPid, r->process_pid);
    if (r->process_image_path)
        SET_ATTR(rec, processImagePath, cmd_handler_utf8(r->process_image_path));
    return 0;
}

int handle_am_event(qaxd_event_t *event)
{
    // Sends one record per entry in the linked virus list. A result with an empty list sends
    // nothing and still returns 0.
    const auto *r = qaxd::payload_exact<const qaxd_scan_result>(event);
    if (!r)
        return -1;
    for (const qaxd_scan_virus_info *v = r->virus_info.head; v; v = v->next) {
        // Entries whose name starts with this prefix are never reported. The 5-byte compare is
        // valid because virus_name is a fixed array.
        if (memcmp(v->virus_name, "QLMP_", 5) == 0)
            continue;
        KzaPluginAm::CSqlAmEvent record;
        KzAm_VmId vm_id;
        // The return value can be ignored here, because r is non-null and that is the only failure
        // case.
        convert_am_event(r, v, vm_id, record);
        // The name is copied and terminated only for logging, since virus_name may fill its array
        // without a NUL.
        char name[sizeof(v->virus_name)];
        memcpy(name, v->virus_name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        QAXD_LOG_NOTICE("kzam_amEvent(%s,'%s',%d, %d, %s)", vm_id, name, v->major_type, r->process_pid,
                        cmd_handler_str(r->process_image_path));
        wxLogVerbose("calling kzam_amEvent");
        int rc = kzam_amEvent(vm_id, record);
        // A failed send is logged and the loop moves on to the next entry; the handler's result
        // stays 0.
        if (rc < 0)
            QAXD_LOG_NOTICE("kzam_amEvent(%s,'%s',%d) failed: %d", vm_id, name, v->major_type, rc);
    }
    return 0;
}

// --- behaviour monitoring --------------------------------------------------------------

namespace {
int BmAction(uint32_t a)
{
    // Same table as ActionNoConfig except that code 5 maps to 6 here instead of 0.
    static const int map[26] = {5, 0, 3, 4, 2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a < 26 ? map[a] : 0;
}
} // namespace

// Optional text members: a null pointer leaves the attribute null instead of setting an empty
// string.
#define SET_TEXT(rec, member, text)                                                                                    \
    do {                                                                                                               \
        if (text)                                                                                                      \
            SET_ATTR(rec, member, cmd_handler_utf8(text));                                                             \
    } while (0)

// r must be non-null; it is dereferenced without a check. Always returns 0.
int convert_bm_event(qaxd_bm_report_event_t *r, KzAm_VmId &vm_id, KzaPluginAm::CSqlVexilEvent &rec)
{
    memcpy(vm_id, r->uuid, sizeof(KzAm_VmId));
    vm_id[sizeof(KzAm_VmId) - 1] = '\0';
    // amConfigId and scanType are marked present without being assigned, so they carry whatever
    // value the record already holds.
    rec.SetAttributeNull(&rec.amConfigId, false);
    SET_ATTR(rec, recordTime, RecordTimeMs());
    SET_ATTR(rec, malwareName, wxString("QV_MALWARE_BEHAVIOR"));
    rec.SetAttributeNull(&rec.scanType, false);
    SET_TEXT(rec, sectionId, r->section_id);
    SET_TEXT(rec, policyId, r->policy_id);
    SET_ATTR(rec, patternVersion, cmd_handler_utf8(r->pattern_version, sizeof(r->pattern_version)));
    SET_ATTR(rec, engineVersion, cmd_handler_utf8(r->engine_version, sizeof(r->engine_version)));
    SET_ATTR(rec, scanAction, BmAction(r->action));
    SET_ATTR(rec, scanResultAction, r->action_result);
    SET_ATTR(rec, errorCode, r->error_code);
    SET_TEXT(rec, fileMD5, r->file_md5);
    SET_TEXT(rec, fileSHA1, r->file_sha1);
    SET_TEXT(rec, fileSHA256, r->file_sha256);
    SET_ATTR(rec, processName, cmd_handler_utf8(r->process_name, sizeof(r->process_name)));
    SET_TEXT(rec, infectedFilePath, r->file_path);
    SET_TEXT(rec, commandLine, r->command_line);
    SET_TEXT(rec, target, r->target);
    SET_ATTR(rec, targetType, r->target_type);
    SET_TEXT(rec, cve, r->cve);
    SET_TEXT(rec, mitre, r->mitre);
    // uid and gid are sent as decimal text.
    SET_ATTR(rec, userSid, wxString::Format("%d", r->uid));
    SET_ATTR(rec, groupId, wxString::Format("%d", r->gid));
    SET_TEXT(rec, userName, r->user_name);
    SET_TEXT(rec, groupName, r->group_name);
    return 0;
}

int handle_bm_report(qaxd_event_t *event)
{
    // Unlike the other handlers, a missing event or payload is logged before returning -1. A size
    // mismatch reported by payload_exact still returns -1 silently.
    if (!event || !event->payload) {
        QAXD_LOG_ERR("Receive BM report error: invalid event format");
        return -1;
    }
    auto *r = qaxd::payload_exact<qaxd_bm_report_event_t>(event);
    if (!r)
        return -1;
    KzaPluginAm::CSqlVexilEvent record;
    KzAm_VmId vm_id;
    // A terminated copy of the uuid is made only for the log line, because the conversion fills
    // vm_id after this point.
    char uuid[sizeof(r->uuid)];
    memcpy(uuid, r->uuid, sizeof(uuid));
    uuid[sizeof(uuid) - 1] = '\0';
    QAXD_LOG_NOTICE("Receive BM report: (%s, '%s', '%s', %s, %d)", uuid, cmd_handler_str(r->file_path),
                    cmd_handler_str(r->target), cmd_handler_str(r->section_id), r->target_type);
    convert_bm_event(r, vm_id, record);
    int rc = kzam_bmEvent(vm_id, record);
    if (rc < 0)
        QAXD_LOG_ERR("kzam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm_id, cmd_handler_str(r->file_path),
                     cmd_handler_str(r->target), cmd_handler_str(r->section_id), r->target_type, rc);
    // The send's own result is returned, so callers see a negative value on failure, unlike the
    // anti-malware handler.
    return rc;
}
