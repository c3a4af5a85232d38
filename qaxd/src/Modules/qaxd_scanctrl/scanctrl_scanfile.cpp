// Scanning one file with the engine of its configuration: a child instance per scan, the
// content checks, the engine's per-layer verdicts and the actions on the file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "metainvUtil.h"
#include "qaxd_hex.h"
#include "qaxd_io.h"
#include "qaxd_log.h"
#include "sapscan.h"
#include "scan_frame.h"
#include "scanctrl_dt.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_scanfile.h"

namespace {

// Serialises ZECleanVirus for the walked-file cleaning path only; am_engine_clean_virus calls the
// engine without it.
pthread_mutex_t sctrl_clean_mutex = PTHREAD_MUTEX_INITIALIZER;

// The folder is relative to the working directory; both cleaning paths put their temporary copies
// here.
const char kCleanDir[] = "./zeapi/tmp";

// When the active-content option is set, detections with these names (compared without case) are
// recorded as active content instead of viruses.
const char *const kOfficeMacros[] = {"GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",
                                     "GenericMac7_XM",   "GenericMac8_P97M", "GenericMac8_W97M",
                                     "GenericMac8_X97M", "GenericMac_W97M",  "GenericMac_XM"};

// Log names for the detection slots; the order must match the QAXD_DETECTION_* indices used in
// detection_events.
const char *const kDetectionSources[QAXD_DETECTION_SOURCES] = {"UDF", "CDF", "GLOBAL"};

// Statuses that count as unscannable rather than as scan errors. -66 counts as unscannable only in
// the scan callback, which passes true; the error callback counts it as an error.
bool unscannable_code(int32_t status, bool with_cloud)
{
    switch (status) {
    case -92:
    case -91:
    case -82:
    case -74:
    case -73:
    case -65: return true;
    case -66: return with_cloud;
    default: return false;
    }
}

// The layer, bounded by the engine's 20-entry arrays.
int32_t layer_of(const ZEPFCB *pfcb)
{
    // For example, a layer of -3 gives 0, and a layer of 25 gives ZE_MAX_LAYER - 1.
    int32_t l = pfcb->pfcb_CompressLayer;
    if (l < 0)
        return 0;
    return l >= ZE_MAX_LAYER ? ZE_MAX_LAYER - 1 : l;
}

// "(a(b(c)))" for c inside b inside a; none at layer 0.
std::string layered_name(const ZEPFCB *pfcb, const qaxd_scan_result *r)
{
    // Entry 0 of the name table, the outer file itself, is left out. For example, at layer 3 with
    // entries 1 and 2 "a.zip" and "b.tar" and the file "c.exe", the loop builds "(a.zip(b.tar",
    // then "(c.exe)" is added, then two ")" give "(a.zip(b.tar(c.exe)))". With the innermost-name
    // option it is just "(c.exe)".
    int32_t l = layer_of(pfcb);
    if (l == 0)
        return std::string();
    const char *file = pfcb->pfcb_FileName ? pfcb->pfcb_FileName : "";
    std::string out;
    if (r->scan_flags & QAXD_SCAN_OPT_INNERMOST_NAME) {
        out = std::string("(") + file + ")";
    } else {
        for (int32_t i = 1; i < l; ++i) {
            out += "(";
            out += pfcb->pfcb_NameInArchive[i] ? pfcb->pfcb_NameInArchive[i] : "";
        }
        out += std::string("(") + file + ")";
        out.append((size_t)(l - 1), ')');
    }
    // Names longer than 4095 characters are cut, which can drop closing parentheses.
    if (out.size() > 4095)
        out.resize(4095);
    return out;
}

// An empty layered name becomes null, so records of the top layer get no inner path.
const char *opt(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// Frees the slot's four strings and zeroes it, so a null name marks the slot as empty. Freeing
// null pointers here is allowed because g_free ignores them.
void clear_slot(qaxd_scan_detection_event &e)
{
    g_free(e.name);
    g_free(e.long_name);
    g_free(e.malware);
    g_free(e.sha1);
    memset(&e, 0, sizeof(e));
}

// Clears the slot first, so filling a used slot does not leak. name and malware are never null
// (they fall back to empty text), while long_name may stay null. A 20-byte SHA-1 becomes 40 hex
// characters plus a NUL, which fits in 41 bytes.
void set_slot(qaxd_scan_detection_event &e, const char *name, const char *long_name, const char *malware, uint16_t a1,
              uint16_t a2, int32_t type, int32_t level, const uint8_t *sha1)
{
    clear_slot(e);
    e.name = g_strdup(name ? name : "");
    e.long_name = long_name ? g_strdup(long_name) : nullptr;
    e.malware = g_strdup(malware ? malware : "");
    e.act_1st = a1;
    e.act_2nd = a2;
    e.malware_type = type;
    e.level = level;
    if (sha1) {
        e.sha1 = static_cast<char *>(g_malloc0(41));
        hash_binary_to_string(sha1, e.sha1, 20, 0);
    }
}

// Returns the first table index whose entry is a prefix of major. A null or empty major, or no
// match at all, gives SCTRL_MALWARE_TYPES, which callers treat as out of range.
int32_t malware_type_of(const char *major)
{
    for (int t = 0; t < SCTRL_MALWARE_TYPES; ++t)
        if (major && major[0] &&
            strncmp(major, qaxd_scan_malware_type_table[t], strlen(qaxd_scan_malware_type_table[t])) == 0)
            return t;
    return SCTRL_MALWARE_TYPES;
}

// Handles one scanned layer that has no pending action. A negative status is an error, and it
// returns 14 unless the status is unscannable. Zero counts the layer as clean. A positive status
// fills the per-source detection slots, picks the deciding slot, records one virus record, and for
// an archive member chooses what the engine should do to it.
int sctrl_scan_callback(ZEHANDLE handle, ZEPFCB *pfcb, int32_t *action, qaxd_scan_result *r)
{
    int32_t l = layer_of(pfcb);
    QAXD_LOG_DEBUG("[SCAN/%X] -->%s", r->scan_id, "sctrl_scan_callback");
    QAXD_LOG_DEBUG("[SCAN/%X] status=%d action=%d", r->scan_id, pfcb->pfcb_Status, *action);
    // The deepest layer seen is kept; scanfile_local applies the archive rule only when it is
    // above 0.
    if ((uint32_t)l > r->max_compress_layer)
        r->max_compress_layer = (uint32_t)l;
    const char *file = pfcb->pfcb_FileName ? pfcb->pfcb_FileName : "";
    std::string layered = layered_name(pfcb, r);
    const char *target = r->target ? r->target : "";
    int32_t status = pfcb->pfcb_Status;
    if (status < 0) {
        // Errors inside members are recorded only with the member-errors option; error_code keeps
        // the most recent status either way.
        if (l > 0 && (r->scan_flags & QAXD_SCAN_OPT_MEMBER_ERRORS))
            sctrl_scan_add_error_info(r, opt(layered), (uint32_t)status);
        r->error_code = status;
        if (unscannable_code(status, true)) {
            r->nr_unscanable++;
            QAXD_LOG_NOTICE("[SCAN/%X] sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)", r->scan_id,
                            target, file, status);
            return 0;
        }
        r->nr_error++;
        QAXD_LOG_ERR("[SCAN/%X] sctrl_scan_callback(%s(%s)) scan error = %d", r->scan_id, target, file, status);
        QAXD_LOG_ERR("[SCAN] %s", "sctrl_scan_callback");
        return 14;
    }
    if (status == 0) {
        // A clean layer is clean: events held from an earlier layer are not applied again.
        r->nr_clean++;
        QAXD_LOG_DEBUG("[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: layer(%d)", r->scan_id, target, file, l);
        return 0;
    }
    ZE_VIRUS_INFO *vi = pfcb->pfcb_VirusInfo;
    if (vi) {
        char vname[sizeof(vi->vi_VirusName) + 1];
        memcpy(vname, vi->vi_VirusName, sizeof(vi->vi_VirusName));
        vname[sizeof(vi->vi_VirusName)] = '\0';
        // Matching macro names return here, before the slots are filled, so they are not counted
        // in nr_virus.
        if (r->scan_flags & QAXD_SCAN_OPT_ACTIVE_CONTENT) {
            QAXD_LOG_NOTICE("FIXME-1000 >> target:%s vi_VirusName:%s", target, vname);
            for (const char *macro : kOfficeMacros) {
                if (strcasecmp(vname, macro) == 0) {
                    sctrl_scan_add_virus_info(r, opt(layered), vname, QAXD_SCAN_STATUS_ACTIVE_CONTENT,
                                              QAXD_MALWARE_TYPE_ACTIVE_CONTENT);
                    r->virus_found = QAXD_SCAN_STATUS_ACTIVE_CONTENT;
                    QAXD_LOG_NOTICE("[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: found office_macros", r->scan_id,
                                    target, file);
                    return 0;
                }
            }
        }
        // The slots are reset for each detected layer, so one layer's detection cannot decide the
        // next layer's action.
        for (auto &slot : r->detection_events)
            clear_slot(slot);
        // The detection list is read only when vi_Size is at least 28; otherwise all slots stay
        // empty and the layer falls to the no-detection branch below.
        if (vi->vi_Size >= 28) {
            for (ZE_DETECTION_NODE *node = vi->vi_DetectionList; node; node = node->dn_Next) {
                if (!node->dn_Valid)
                    continue;
                // UDF and CDF detections take the configured overwrite action unless it is
                // NOT_SET, and the engine's node action otherwise. Their second action is bypass,
                // their malware type is 13 or 12, their level is 0, and they keep the node's
                // SHA-1.
                if (node->dn_Source == ZE_SOURCE_UDF || node->dn_Source == ZE_SOURCE_CDF) {
                    bool udf = node->dn_Source == ZE_SOURCE_UDF;
                    uint8_t overwrite = udf ? r->overwrite_udf_act : r->overwrite_cdf_act;
                    uint16_t a1 = overwrite != QAXD_ACTION_NOT_SET ? overwrite : node->dn_Action;
                    set_slot(r->detection_events[udf ? QAXD_DETECTION_UDF : QAXD_DETECTION_CDF], vname,
                             node->dn_LongName, udf ? "UDF_DETECTION" : "CDF_DETECTION", a1, QAXD_ACTION_BYPASS,
                             udf ? 13 : 12, 0, node->dn_SHA1);
                } else if (node->dn_Source == ZE_SOURCE_GLOBAL) {
                    ZE_VIRUS_PROPERTY prop;
                    memset(&prop, 0, sizeof(prop));
                    bool have_prop = true;
                    // If the property lookup fails, prop is zeroed, so major becomes empty and
                    // have_prop keeps the engine actions out of use.
                    if (ZEGetVirusPropertyByName(handle, vname, ZEVPN_QUERY_MAJOR, 0, &prop) < 0) {
                        QAXD_LOG_ERR("[SCAN/%X] ZEGetVirusPropertyByName(ZEVPN_QUERY_MAJOR) failed.", r->scan_id);
                        memset(&prop, 0, sizeof(prop));
                        have_prop = false;
                    }
                    char major[sizeof(prop.vp_MajorType) + 1];
                    memcpy(major, prop.vp_MajorType, sizeof(prop.vp_MajorType));
                    major[sizeof(prop.vp_MajorType)] = '\0';
                    int32_t d = vi->vi_DetectionLevel;
                    int32_t type;
                    uint16_t a1, a2;
                    // Levels 1 to 4 take the level's pair of actions at index d - 1; for example,
                    // d = 3 reads novk_action_1st[2]. Level 1 has type 10 and levels 2 to 4 have
                    // type 11.
                    if (d >= 1 && d <= 4) {
                        type = d == 1 ? 10 : 11;
                        a1 = r->novk_action_1st[d - 1];
                        a2 = r->novk_action_2nd[d - 1];
                    } else {
                        // Above 4 there is no level pair: such detections are "Other".
                        type = d == 0 ? malware_type_of(major) : 7;
                        // An unknown malware type uses the action pair at index 7. For example, a
                        // level-0 major that matches no entry gives type SCTRL_MALWARE_TYPES and
                        // pair 7.
                        int32_t pair = type >= SCTRL_MALWARE_TYPES ? 7 : type;
                        // Without active actions the configured pair for the type is used. With
                        // them, the engine's property actions are used (bypass when there is no
                        // property), except that a configured generic pair overrides them for
                        // generic detections.
                        if (!r->active_action_enable) {
                            if (type >= SCTRL_MALWARE_TYPES)
                                QAXD_LOG_ERR("[SCAN/%X] Global pattern: error malware type = %d", r->scan_id, type);
                            a1 = r->type_action_1st[pair];
                            a2 = r->type_action_2nd[pair];
                        } else {
                            QAXD_LOG_INFO("[SCAN/%X] Global pattern: set active action!", r->scan_id);
                            a1 = have_prop ? prop.vp_Action1 : QAXD_ACTION_BYPASS;
                            a2 = have_prop ? prop.vp_Action2 : QAXD_ACTION_BYPASS;
                            if (type == QAXD_MALWARE_TYPE_GENERIC &&
                                r->type_action_1st[QAXD_MALWARE_TYPE_GENERIC] != QAXD_ACTION_NOT_SET) {
                                a1 = r->type_action_1st[QAXD_MALWARE_TYPE_GENERIC];
                                a2 = r->type_action_2nd[QAXD_MALWARE_TYPE_GENERIC];
                            }
                        }
                    }
                    // The global slot records the detection level but no SHA-1.
                    set_slot(r->detection_events[QAXD_DETECTION_GLOBAL], vname, node->dn_LongName, major, a1, a2, type,
                             d, nullptr);
                }
            }
        }
    }
    // Final determination.
    qaxd_scan_detection_event *udf = &r->detection_events[QAXD_DETECTION_UDF];
    qaxd_scan_detection_event *cdf = &r->detection_events[QAXD_DETECTION_CDF];
    qaxd_scan_detection_event *global = &r->detection_events[QAXD_DETECTION_GLOBAL];
    if (qaxd_log_enabled(QAXD_LOG_DEBUG)) {
        for (int i = 0; i < QAXD_DETECTION_SOURCES; ++i) {
            const auto &e = r->detection_events[i];
            if (e.name)
                QAXD_LOG_DEBUG("[SCAN/%X] %s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d "
                               "detectedSHA1=%s target=%s",
                               r->scan_id, kDetectionSources[i], e.name, e.long_name ? e.long_name : "",
                               e.malware ? e.malware : "", e.malware_type, e.act_1st, e.act_2nd, e.level,
                               e.sha1 ? e.sha1 : "", target);
            else
                QAXD_LOG_DEBUG("[SCAN/%X] %s detection event: no matched, target=%s", r->scan_id, kDetectionSources[i],
                               target);
        }
    }
    qaxd_scan_detection_event *decide = nullptr;
    int source = -1;
    // UDF decides first. GLOBAL decides next, unless its first action is bypass and CDF also
    // matched, in which case CDF decides. For example, a global BYPASS together with a CDF
    // detection lets CDF's action stand.
    if (udf->name) {
        decide = udf;
        source = QAXD_DETECTION_UDF;
    } else if (global->name && !(global->act_1st == QAXD_ACTION_BYPASS && cdf->name)) {
        decide = global;
        source = QAXD_DETECTION_GLOBAL;
    } else if (cdf->name) {
        decide = cdf;
        source = QAXD_DETECTION_CDF;
    }
    // A detected layer with no filled slot, for example without VirusInfo or without valid nodes,
    // is counted as clean.
    if (!decide) {
        QAXD_LOG_ERR("[SCAN/%X] No virus detection event found for judging final action! Target=%s", r->scan_id,
                     target);
        r->nr_clean++;
        return 0;
    }
    r->act_1st = (uint8_t)decide->act_1st;
    r->act_2nd = (uint8_t)decide->act_2nd;
    r->novk_detection_level = decide->level;
    // The slot's SHA-1 is lent to the result only for the record added below, which copies it; it
    // is cleared right after because the slot owns the string.
    if (source != QAXD_DETECTION_GLOBAL)
        r->detected_sha1 = decide->sha1;
    QAXD_LOG_NOTICE("[SCAN/%X] Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d "
                    "target=%s",
                    r->scan_id, kDetectionSources[source], decide->name, decide->long_name ? decide->long_name : "",
                    decide->malware ? decide->malware : "", decide->malware_type, decide->act_1st, decide->act_2nd,
                    decide->level, target);
    const char *detection = decide->long_name ? decide->long_name : decide->name;
    // Detections with this prefix are counted separately; when every detection of the file has it,
    // scanfile_local turns the result into skipped with a bypass action.
    if (strncmp(detection, "QLMP_", 5) == 0) {
        r->nr_virus_qlmp++;
        if (strncmp(detection, "QLMP_CORRUPTPE.STD", 18) == 0) {
            r->corrupted_file = 1;
            QAXD_LOG_DEBUG("[SCAN/%X] Found corrupted file %s", r->scan_id, target);
        }
    }
    sctrl_scan_add_virus_info(r, opt(layered), detection, QAXD_SCAN_STATUS_VIRUS, (uint32_t)decide->malware_type);
    r->detected_sha1 = nullptr;
    QAXD_LOG_INFO("[SCAN/%X] detection %s (%s)", r->scan_id, decide->name, decide->long_name ? decide->long_name : "");
    r->nr_virus++;
    // This mode tells scanfile_local that the archive rule may override the actions.
    r->archive_action_mode = 1;
    // For a member, the engine is told what to do unless an action has already failed, in which
    // case it passes. For example, quarantine followed by clean cleans the member. Quarantine with
    // any other second action is counted, so the whole file is quarantined later, and deny is
    // counted as well.
    if (l > 0) {
        r->nr_virus_in_compressed_file++;
        if (r->nr_action_error == 0) {
            if (r->act_1st == QAXD_ACTION_QUARANTINE) {
                if (r->act_2nd == QAXD_ACTION_CLEAN)
                    *action = ZE_DO_CLEAN;
                else if (r->act_2nd == QAXD_ACTION_DELETE)
                    *action = ZE_DO_DELETE;
                else
                    r->nr_action_quarantine++;
            } else if (r->act_1st == QAXD_ACTION_CLEAN) {
                *action = ZE_DO_CLEAN;
            } else if (r->act_1st == QAXD_ACTION_DELETE || r->act_2nd == QAXD_ACTION_DELETE) {
                *action = ZE_DO_DELETE;
            } else if (r->act_1st == QAXD_ACTION_DENY) {
                r->nr_action_deny++;
            }
        } else {
            *action = ZE_DO_PASS;
        }
        QAXD_LOG_NOTICE("[SCAN/%X] compressed layer= %d, nr_action_error(%d) action=%d", r->scan_id, l,
                        r->nr_action_error, *action);
    }
    QAXD_LOG_NOTICE("[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (novk_detection_level=%d) (action: %d, %d)", r->scan_id,
                    decide->malware ? decide->malware : "", detection, target, file, decide->level, r->act_1st,
                    r->act_2nd);
    return 0;
}

// Handles a scanned layer that arrives with an action already set. Errors in members are recorded
// with the member-errors option, and the status is counted as unscannable or as a scan error. It
// returns 0 in every case.
int sctrl_scan_error_callback(ZEPFCB *pfcb, qaxd_scan_result *r)
{
    int32_t l = layer_of(pfcb);
    int32_t status = pfcb->pfcb_Status;
    QAXD_LOG_DEBUG("[SCAN/%X] %s() status=%d", r->scan_id, "sctrl_scan_error_callback", status);
    std::string layered = layered_name(pfcb, r);
    if (l > 0 && (r->scan_flags & QAXD_SCAN_OPT_MEMBER_ERRORS))
        sctrl_scan_add_error_info(r, opt(layered), (uint32_t)status);
    r->error_code = status;
    const char *target = r->target ? r->target : "";
    const char *file = pfcb->pfcb_FileName ? pfcb->pfcb_FileName : "";
    if (unscannable_code(status, false)) {
        r->nr_unscanable++;
        QAXD_LOG_NOTICE("[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)", (int)r->scan_id, target, file, status);
    } else {
        r->nr_scan_error++;
        QAXD_LOG_NOTICE("[SCAN] %ssctrl_scan_error_callback(): scan error. file: %s (%s) (%d)", "", target, file,
                        status);
    }
    return 0;
}

// The engine's action on an archive member is stored as it comes; the bridge reads it as one
// of the record's action codes.
static_assert(ZE_DO_CLEAN == QAXD_ACTION_CLEAN && ZE_DO_DELETE == QAXD_ACTION_DELETE &&
                  ZE_DO_PASS == QAXD_ACTION_BYPASS,
              "engine member actions are the record's action codes");

// Writes an action outcome onto the newest virus record, which is the member's own detection:
// phase 2 fills the first action and any other phase the second. It returns -1 when there is no
// record.
int set_action_result(qaxd_scan_result *r, int phase, uint8_t action, int32_t outcome)
{
    qaxd_scan_virus_info *last = r->virus_info.tail;
    if (!last)
        return -1;
    if (phase == 2) {
        last->act_1st = action;
        last->act_1st_error_code = outcome;
    } else {
        last->act_2nd = action;
        last->act_2nd_error_code = outcome;
    }
    QAXD_LOG_INFO("[SCAN/%X] sctrl_scan_set_action_result(%d(%d),%d(%d)) done", r->scan_id, last->act_1st,
                  last->act_1st_error_code, last->act_2nd, last->act_2nd_error_code);
    return 0;
}

// First-action results. At the top layer it stores the engine status and, on failure, counts an
// error and passes. For a member, a failure picks a fallback: deny is counted, bypass passes,
// clean-then-quarantine stops the scan with ZE_ERR_STOP_SCAN so the whole file is quarantined, a
// failed delete is an error, and a configured delete is retried by returning 1. A successful clean
// or delete counts as cleaned.
int sctrl_action_callback(ZEPFCB *pfcb, int32_t *action, qaxd_scan_result *r)
{
    QAXD_LOG_DEBUG("[SCAN/%X] -->%s status=%d action=%d", r->scan_id, "sctrl_action_callback", pfcb->pfcb_Status,
                   *action);
    int32_t l = layer_of(pfcb);
    int32_t s = pfcb->pfcb_Status;
    int answer = 0;
    if (l == 0) {
        r->engine_action_status = s;
        if (s != 0) {
            r->nr_action_error++;
            *action = ZE_DO_PASS;
        }
    } else {
        set_action_result(r, 2, (uint8_t)*action, s);
        if (r->nr_action_error > 0) {
            *action = ZE_DO_PASS;
        } else if (s != 0) {
            if (r->act_2nd == QAXD_ACTION_DENY) {
                r->nr_action_deny++;
                *action = ZE_DO_PASS;
            } else if (r->act_2nd == QAXD_ACTION_BYPASS) {
                *action = ZE_DO_PASS;
            } else if (r->act_1st == QAXD_ACTION_CLEAN && r->act_2nd == QAXD_ACTION_QUARANTINE) {
                QAXD_LOG_DEBUG("[SCAN/%X] Clean compressed file failed (%d) and break ZEAPI scanning to take 2nd "
                               "action to quarantine master file!",
                               r->scan_id, s);
                r->nr_action_error++;
                *action = ZE_DO_PASS;
                answer = ZE_ERR_STOP_SCAN;
                // NOLINTNEXTLINE(bugprone-branch-clone): same as the last branch, but must come before the one between
            } else if (*action == ZE_DO_DELETE) {
                // The error count is set to 1 rather than increased; any nonzero value makes later
                // members pass.
                r->nr_action_error = 1;
                *action = ZE_DO_PASS;
            } else if (r->act_1st == QAXD_ACTION_DELETE || r->act_2nd == QAXD_ACTION_DELETE) {
                *action = ZE_DO_DELETE;
                answer = 1;
            } else {
                r->nr_action_error = 1;
                *action = ZE_DO_PASS;
            }
        } else if (*action == ZE_DO_CLEAN || *action == ZE_DO_DELETE) {
            r->nr_virus_cleaned++;
        }
        QAXD_LOG_NOTICE("[SCAN/%X] compressed layer=%d, nr_action_error(%d) action=%d", r->scan_id, l,
                        r->nr_action_error, *action);
    }
    QAXD_LOG_DEBUG("[SCAN/%X] <--%s", r->scan_id, "sctrl_action_callback");
    return answer;
}

// Second-action results: failures increase the action error count and successful cleans or deletes
// increase the cleaned count. It returns 0.
int sctrl_action2_callback(ZEPFCB *pfcb, int32_t *action, qaxd_scan_result *r)
{
    QAXD_LOG_DEBUG("[SCAN] %s%s", "-->", "sctrl_action2_callback");
    QAXD_LOG_DEBUG("[SCAN] %s status=%d action=%d", "sctrl_action2_callback", pfcb->pfcb_Status, *action);
    int32_t l = layer_of(pfcb);
    int32_t s = pfcb->pfcb_Status;
    if (l == 0) {
        if (s != 0) {
            r->nr_action_error++;
            *action = ZE_DO_PASS;
        }
    } else {
        set_action_result(r, 3, (uint8_t)*action, s);
        if (s != 0)
            r->nr_action_error++;
        else if (*action == ZE_DO_CLEAN || *action == ZE_DO_DELETE)
            r->nr_virus_cleaned++;
        QAXD_LOG_NOTICE("[SCAN] %s%d, nr_error(%d) action=%d", "compressed layer=", l, r->nr_action_error, *action);
    }
    QAXD_LOG_DEBUG("[SCAN] %s%s", "<--", "sctrl_action2_callback");
    return 0;
}

// ---- Cleaning ----

} // namespace

// Returns true when the cleaning folder exists as a directory or was just created, or already
// existed; the parent folder is created first and the result of that step is ignored.
bool sctrl_ensure_tmp_dir(void)
{
    struct stat st;
    if (stat(kCleanDir, &st) == 0)
        return S_ISDIR(st.st_mode);
    mkdir("./zeapi", 0700);
    return mkdir(kCleanDir, 0700) == 0 || errno == EEXIST;
}

namespace {

// mkstemp replaces the six X characters in path in place, so path ends up naming the created file.
// A missing folder shows up as a failed mkstemp.
int make_temp(std::string &path)
{
    sctrl_ensure_tmp_dir();
    path = std::string(kCleanDir) + "/clean_virus.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        QAXD_LOG_ERR("open() failed: %d\n", errno);
    return fd;
}

// Copies the scanned file through its plug-in into each given descriptor.
int copy_out(ZEIOPlugIn *io, const int *fds, int nfds, uint64_t *copied)
{
    int pos = -1;
    int rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET);
    if (rc != 0 || pos != 0) {
        QAXD_LOG_ERR("ioplugin->cf_Seek() = %d failed: %d\n", rc, pos);
        return rc != 0 ? rc : -1;
    }
    char buf[1024];
    *copied = 0;
    for (;;) {
        unsigned int count = 0;
        rc = io->cf_Read(io->context, buf, sizeof(buf), &count);
        if (rc != 0) {
            QAXD_LOG_ERR("ioplugin->cf_Read() = %d failed: %d\n", rc, errno);
            return rc;
        }
        if (count == 0)
            break;
        for (int i = 0; i < nfds; ++i) {
            if (!qaxd_write_all(fds[i], buf, count)) {
                QAXD_LOG_ERR("write() = %d failed: %d\n", (int)count, errno);
                return -97;
            }
        }
        *copied += count;
    }
    for (int i = 0; i < nfds; ++i) {
        if (ftruncate(fds[i], (off_t)*copied) != 0) {
            int err = errno;
            QAXD_LOG_ERR("[SCAN] ftruncate(%d, %ul) = %d failed: %d\n", fds[i], (unsigned)*copied, -1, err);
            return -err;
        }
        QAXD_LOG_NOTICE("[SCAN] ftruncate(%d, %ul) ok\n", fds[i], (unsigned)*copied);
    }
    return 0;
}

// Only -1 is turned into the engine's clean-failed code; every other code passes through.
int clean_result(int rc) { return rc == -1 ? ZE_ERR_CLEAN_FAILED : rc; }

// Executor requests: the cleaned copy replaces the file through the plug-in.
int am_engine_clean_virus_local(ZEIOPlugIn *io, ZEHANDLE child)
{
    std::string copy;
    int fd = make_temp(copy);
    if (fd < 0)
        return -95;
    uint64_t copied = 0;
    int rc = copy_out(io, &fd, 1, &copied);
    close(fd);
    if (rc == 0) {
        pthread_mutex_lock(&sctrl_clean_mutex);
        rc = ZECleanVirus(child, copy.c_str(), nullptr, 0, nullptr);
        pthread_mutex_unlock(&sctrl_clean_mutex);
        if (rc != 0) {
            QAXD_LOG_ERR("[SCAN] ZECleanVirus (%s) = %d failed: %s(%d)", copy.c_str(), rc, qaxd_strerror(errno), errno);
            rc = clean_result(rc);
        }
    }
    if (rc == 0) {
        ZE_RESOURCE_HANDLE *res = nullptr;
        rc = ZEOpenResource(const_cast<char *>(copy.c_str()), ZE_RESOURCE_FILE, 0, 0, 0, &res);
        if (rc != 0) {
            QAXD_LOG_ERR("[SCAN] ZEOpenResource(%s) failed.", copy.c_str());
        } else {
            rc = io->cf_Replace ? io->cf_Replace(io->context, res) : -1;
            if (rc != 0)
                QAXD_LOG_ERR("[SCAN] ioplugin->replace() failed.");
            ZECloseResource(res);
        }
    }
    unlink(copy.c_str());
    return rc;
}

// Writes a local file back over the scanned file through the plug-in.
int write_back(ZEIOPlugIn *io, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        QAXD_LOG_ERR("[SCAN] %sstat(%s) failed: %d", "", path.c_str(), errno);
        return -72;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QAXD_LOG_ERR("[SCAN] open(%s) failed: %d", path.c_str(), errno);
        return -94;
    }
    int rc = io->cf_SetSize(io->context, (int)st.st_size);
    if (rc != 0) {
        QAXD_LOG_ERR("[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", "", (int)st.st_size, rc);
        close(fd);
        return rc;
    }
    int pos = -1;
    rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET);
    if (rc != 0 || pos != 0) {
        QAXD_LOG_ERR("[SCAN] %s %d failed: %d", "ioplugin->cf_Seek() =", rc, pos);
        close(fd);
        return rc != 0 ? rc : -1;
    }
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            QAXD_LOG_ERR("[SCAN] read(%s) failed: %d", path.c_str(), errno);
            rc = -96;
            break;
        }
        if (n == 0)
            break;
        unsigned int written = 0;
        rc = io->cf_Write(io->context, buf, (unsigned)n, &written);
        if (rc != 0 || written != (unsigned)n) {
            QAXD_LOG_ERR("[SCAN] %s%d/%d failed: %d", "write() ", (int)written, (int)n, rc);
            rc = rc != 0 ? rc : -97;
            break;
        }
    }
    close(fd);
    return rc;
}

// Other requests: the cleaned copy is written back through the plug-in. A second copy of
// the original puts the file back when the write-back fails part-way.
int am_engine_clean_virus(ZEIOPlugIn *io, ZEHANDLE child)
{
    // All four plug-in operations are needed to copy out and write back; without them it returns
    // -1 before touching any file.
    if (!io->cf_SetSize || !io->cf_Write || !io->cf_Seek || !io->cf_Read)
        return -1;
    std::string copy, original;
    int fds[2] = {make_temp(copy), -1};
    if (fds[0] < 0)
        return -95;
    // If the second copy cannot be created, the first is closed and removed before returning.
    fds[1] = make_temp(original);
    if (fds[1] < 0) {
        close(fds[0]);
        unlink(copy.c_str());
        return -95;
    }
    uint64_t copied = 0;
    int rc = copy_out(io, fds, 2, &copied);
    close(fds[0]);
    close(fds[1]);
    if (rc == 0) {
        rc = ZECleanVirus(child, copy.c_str(), nullptr, 0, nullptr);
        if (rc != 0) {
            QAXD_LOG_ERR("[SCAN] %s(%s) failed: %d", "ZECleanVirus", copy.c_str(), rc);
            rc = clean_result(rc);
        }
    }
    if (rc == 0) {
        rc = write_back(io, copy);
        if (rc != 0) {
            // Undoing with the original copy is best effort: its failure is only logged, and the
            // write-back error remains the result.
            int undo = write_back(io, original);
            if (undo != 0)
                QAXD_LOG_ERR("[SCAN] restoring the original after a failed write-back failed: %d", undo);
        }
    }
    if (unlink(copy.c_str()) != 0)
        QAXD_LOG_ERR("unlink(%s) failed: %s(%d)", copy.c_str(), qaxd_strerror(errno), errno);
    unlink(original.c_str());
    return rc;
}

// Carries out one action on the scanned file and returns its outcome. Deny changes nothing and
// returns 0. Quarantine uses mode 0. Clean picks the walked-file or write-back path by request
// kind. Delete calls cf_Replace with no resource. Bypass backs up suspicious files with mode 1.
int take_one(ZEIOPlugIn *io, ZEHANDLE child, qaxd_scan_result *r, uint8_t action)
{
    const char *target = r->target ? r->target : "";
    switch (action) {
    case QAXD_ACTION_DENY:
        QAXD_LOG_INFO("[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d", r->scan_id, target, 0);
        return 0;
    case QAXD_ACTION_QUARANTINE: {
        if (!io) {
            QAXD_LOG_ERR("[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
            return -1; // the file stays: not a success
        }
        char id[1024] = {0};
        uint64_t size = 0;
        int rc = quarantine_file(io, r, id, &size, 0);
        // The quarantine id, type and size are recorded only when a nonzero size comes back; any
        // earlier id is freed before it is replaced.
        if (size != 0) {
            free(r->quarantine_info);
            r->quarantine_info = strdup(id);
            r->quarantine_type = 0;
            r->quarantine_size = (int64_t)size;
        }
        QAXD_LOG_INFO("[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d", r->scan_id,
                      target, rc);
        return rc;
    }
    case QAXD_ACTION_CLEAN: {
        int rc = !io                                                ? -1
                 : r->request_kind == QAXD_SCAN_REQUEST_KIND_WALKED ? am_engine_clean_virus_local(io, child)
                                                                    : am_engine_clean_virus(io, child);
        QAXD_LOG_INFO("[SCAN/%X] sctrl_engine_take_action_local() - ZECleanVirus():%s ret=%d", r->scan_id, target, rc);
        return rc;
    }
    case QAXD_ACTION_DELETE: {
        int rc = io && io->cf_Replace ? io->cf_Replace(io->context, nullptr) : -1;
        QAXD_LOG_INFO("[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d", r->scan_id, target,
                      rc);
        return rc;
    }
    case QAXD_ACTION_BYPASS: {
        QAXD_LOG_DEBUG("[SCAN/%X] bypass file: soSubmissionEnabled=%d, novk_detection_level=%d, target=%s", r->scan_id,
                       r->soSubmissionEnabled, r->novk_detection_level, target);
        // Backup happens only with submission enabled and level 2 or above; for example, level 1
        // returns 0 and nothing is copied.
        if (!r->soSubmissionEnabled || r->novk_detection_level < 2)
            return 0;
        if (!io) {
            QAXD_LOG_ERR("[SCAN/%X] Backup suspicious file failed - ioplugin == NULL (novk_detection_level=%d, "
                         "target=%s)",
                         r->scan_id, r->novk_detection_level, target);
            return 0;
        }
        char id[1024] = {0};
        uint64_t size = 0;
        int rc = quarantine_file(io, r, id, &size, 1);
        if (size != 0) {
            free(r->quarantine_info);
            r->quarantine_info = strdup(id);
            r->quarantine_type = 1;
            r->quarantine_size = (int64_t)size;
        }
        QAXD_LOG_INFO("[SCAN/%X] Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, "
                      "quarantine_type=%d, novk_detection_level=%d, target=%s",
                      r->scan_id, rc, r->quarantine_info ? r->quarantine_info : "", (intmax_t)r->quarantine_size,
                      r->quarantine_type, r->novk_detection_level, target);
        return rc;
    }
    default: return 0;
    }
}

// Runs only when hash calculation is enabled; a failure is logged and does not change the verdict
// or the actions.
void compute_hashes(ZEIOPlugIn *io, qaxd_scan_result *r)
{
    if (!r->hash_config.hashValueCalEnabled)
        return;
    int rc = SctrlCalculateFileHashes(io, r);
    if (rc != 0)
        QAXD_LOG_ERR("[SCAN/%X] calculate file hash failed: rc=%d, file=%s", r->scan_id, rc,
                     r->target ? r->target : "");
}

} // namespace

// Runs the first action and runs the second only when the first returned nonzero. When the first
// succeeds, the second outcome is set to 0. It returns 0 in every case; the outcomes live in the
// two error codes.
int sctrl_engine_take_action_local(ZEIOPlugIn *io, ZEHANDLE child, qaxd_scan_result *r)
{
    QAXD_LOG_DEBUG("[SCAN/%X] sctrl_engine_take_action_local(): taking 1st action: %d", r->scan_id, r->act_1st);
    // Outcomes keep their whole code: a code whose low byte is 0 is still a failure.
    r->act_1st_error_code = take_one(io, child, r, r->act_1st);
    QAXD_LOG_DEBUG("[SCAN/%X] sctrl_engine_take_action_local(): 1st action result: %d", r->scan_id,
                   r->act_1st_error_code);
    if (r->act_1st_error_code == 0) {
        r->act_2nd_error_code = 0;
        return 0;
    }
    QAXD_LOG_DEBUG("[SCAN/%X] sctrl_engine_take_action_local(): taking 2nd action: %d", r->scan_id, r->act_2nd);
    r->act_2nd_error_code = take_one(io, child, r, r->act_2nd);
    QAXD_LOG_DEBUG("[SCAN/%X] sctrl_engine_take_action_local(): 2nd action result: %d", r->scan_id,
                   r->act_2nd_error_code);
    return 0;
}

// The engine's per-file callback. The user data must carry the scan user with its result, or the
// call is ignored with 0. A null action is replaced by a local variable, so the callbacks can
// always write through it. It routes the scanned phase and both action phases.
extern "C" int sctrl_process_file(ZEHANDLE handle, ZEPFCB *pfcb, uint32_t phase, int32_t *action)
{
    if (!pfcb) {
        QAXD_LOG_ERR("%s: pfcb NULL", "sctrl_process_file");
        return 0;
    }
    auto *user = static_cast<sctrl_scan_user *>(pfcb->pfcb_UserData);
    if (!user || !user->result) {
        QAXD_LOG_ERR("%s: sresult NULL", "sctrl_process_file");
        return 0;
    }
    qaxd_scan_result *r = user->result;
    int32_t none = ZE_DO_NOTHING;
    if (!action)
        action = &none;
    if (qaxd_log_enabled(QAXD_LOG_DEBUG)) {
        QAXD_LOG_DEBUG("[SCAN/%X] time=%d, action=%d,status[%d],Filename=[%s],CompressLayer=[%d],NewName=[%s]",
                       r->scan_id, (int)phase, *action, pfcb->pfcb_Status,
                       pfcb->pfcb_FileName ? pfcb->pfcb_FileName : "", pfcb->pfcb_CompressLayer, pfcb->pfcb_NewName);
        QAXD_LOG_DEBUG("[SCAN/%X] %s time=%d,action=%d,status[%d],FilePath[%s],Filename=[%s],CompressLayer=[%d],"
                       "NewName=[%s]",
                       r->scan_id, __func__, (int)phase, *action, pfcb->pfcb_Status, pfcb->pfcb_FilePath,
                       pfcb->pfcb_FileName ? pfcb->pfcb_FileName : "", pfcb->pfcb_CompressLayer, pfcb->pfcb_NewName);
        for (int32_t i = 0; i <= layer_of(pfcb); ++i)
            QAXD_LOG_DEBUG("[SCAN/%X] =>pfcb_NameInArchive[%d]=%s,pfcb_Type[%d]=%d,pfcb_SubType[%d]=%d\n", r->scan_id,
                           i, pfcb->pfcb_NameInArchive[i] ? pfcb->pfcb_NameInArchive[i] : "", i, pfcb->pfcb_Type[i], i,
                           pfcb->pfcb_SubType[i]);
    }
    switch (phase) {
    case ZE_PHASE_SCANNED:
        // What the engine said of the file itself; the bridge's archive rule reads it.
        if (pfcb->pfcb_CompressLayer == 0)
            r->top_layer_status = pfcb->pfcb_Status;
        // With no action pending the layer goes to the scan callback; otherwise it goes to the
        // error callback.
        return *action == ZE_DO_NOTHING ? sctrl_scan_callback(handle, pfcb, action, r)
                                        : sctrl_scan_error_callback(pfcb, r);
    case ZE_PHASE_ACTION1: return sctrl_action_callback(pfcb, action, r);
    case ZE_PHASE_ACTION2: return sctrl_action2_callback(pfcb, action, r);
    default: QAXD_LOG_ERR("[SCAN] %s time:%d", "sctrl_process_file", (int)phase); return 0;
    }
}

extern "C" int sctrl_pre_exact_arch(ZEHANDLE, char *path, char *archive_name, void *user)
{
    auto *u = static_cast<sctrl_scan_user *>(user);
    QAXD_LOG_DEBUG("[SCAN/%d] path=[%s] archivename=[%s]", u && u->result ? (int)u->result->scan_id : 0,
                   path ? path : "", archive_name ? archive_name : "");
    return 0;
}

// Records the type of each extracted archive member as an object record, and only with the
// MIME_TYPE option. The type comes from the handle when it is below 65535 (a subtype of 65535
// means -1), and is then refined by the cache query or ZEDataTypeFD. It returns 0 in every case.
extern "C" int sctrl_post_exact_arch(ZEHANDLE handle, RESOURCE *member, void *user)
{
    auto *u = static_cast<sctrl_scan_user *>(user);
    if (!member) {
        QAXD_LOG_ERR("%s: NULL Res", "sctrl_post_exact_arch");
        return 0;
    }
    if (!u || !u->result) {
        QAXD_LOG_ERR("%s: NULL sresult", "sctrl_post_exact_arch");
        return 0;
    }
    qaxd_scan_result *r = u->result;
    if (!(r->scan_flags & QAXD_SCAN_OPT_MIME_TYPE))
        return 0;
    const char *name = member->r_Name ? member->r_Name : "";
    int32_t type = -1, sub = -1;
    if (member->r_Handle && member->r_Handle->rh_DataType < 65535) {
        type = member->r_Handle->rh_DataType;
        sub = member->r_Handle->rh_DataSubType == 65535 ? -1 : member->r_Handle->rh_DataSubType;
    }
    if (sctrl_filetype_cache_enable) {
        am_engine_metainv_filetype_query(handle, u->io, r, name, 0, &type, &sub);
    } else if (member->r_Handle) {
        int rc = ZEDataTypeFD(handle, member->r_Handle, user);
        if (rc == 0) {
            type = member->r_Handle->rh_DataType;
            sub = member->r_Handle->rh_DataSubType == 65535 ? -1 : member->r_Handle->rh_DataSubType;
        } else {
            QAXD_LOG_DEBUG("[SCAN/%d] ZEDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", (int)r->scan_id, rc,
                           name, member->r_Type, type, sub);
        }
    } else {
        QAXD_LOG_DEBUG("[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", (int)r->scan_id, name, member->r_Type);
    }
    int32_t ext_at = -1;
    // A negative offset means the name has no extension, so ext stays empty; extensions longer
    // than 31 characters are cut.
    scanctrl_get_fname_offset(name, nullptr, &ext_at, nullptr);
    char ext[32] = {0};
    if (ext_at >= 0)
        (void)snprintf(ext, sizeof(ext), "%s", name + ext_at);
    // Type 5 is kept only for a "com" extension (any case); otherwise it becomes type -1, subtype
    // 11.
    if (type == 5 && strcasecmp(ext, "com") != 0) {
        type = -1;
        sub = 11;
    }
    sctrl_scan_add_object_info(r, name, ext, type, sub, nullptr);
    QAXD_LOG_DEBUG("[SCAN/%d] RESOURCE[%s][%d]: dt(%d,%d)", (int)r->scan_id, name, member->r_Type, type, sub);
    return 0;
}

// Logs embedded OLE objects. With the OLE-JavaScript option, an object whose file name ends in
// ".js" (any case) marks the file as active content. It returns 0 in every case.
extern "C" int sctrl_process_ole_embed(ZEHANDLE, ZE_OLE_EMBED_INFO *info, void *user)
{
    auto *u = static_cast<sctrl_scan_user *>(user);
    if (!u || !u->result)
        return 0;
    qaxd_scan_result *r = u->result;
    if (!info) {
        QAXD_LOG_DEBUG("[SCAN/%X] sctrl_process_ole_embed(%d) oei=NULL", r->scan_id, 0);
        return 0;
    }
    if (info->oei_Object)
        QAXD_LOG_DEBUG("[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]", r->scan_id, 0,
                       info->oei_Layer, info->oei_Object->r_Type, info->oei_DataType, info->oei_SubType);
    else
        QAXD_LOG_DEBUG("[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[none] DType[%d,%d]", r->scan_id, 0,
                       info->oei_Layer, info->oei_DataType, info->oei_SubType);
    if ((r->scan_flags & QAXD_SCAN_OPT_OLE_JAVASCRIPT) && info->oei_Object && info->oei_Object->r_File) {
        const char *dot = strrchr(info->oei_Object->r_File, '.');
        if (dot && strcasecmp(dot, ".js") == 0) {
            r->virus_found = QAXD_SCAN_STATUS_ACTIVE_CONTENT;
            sctrl_scan_add_virus_info(r, nullptr, "QV_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED",
                                      QAXD_SCAN_STATUS_ACTIVE_CONTENT, QAXD_MALWARE_TYPE_ACTIVE_CONTENT);
        }
    }
    return 0;
}

// Appends a virus record at the tail of the result's list, up to sctrl_virus_info_count records.
// It returns -1 when the list is full or allocation fails. Names longer than the buffer are cut,
// and the result's detected SHA-1 is copied when set.
int sctrl_scan_add_virus_info(qaxd_scan_result *r, const char *layered, const char *name, uint32_t kind,
                              uint32_t category)
{
    if (r->virus_info.count >= (uint32_t)sctrl_virus_info_count)
        return -1;
    auto *vi = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(qaxd_scan_virus_info)));
    if (!vi)
        return -1;
    if (name)
        (void)snprintf(vi->virus_name, sizeof(vi->virus_name), "%s", name);
    if (layered && !(vi->inner_path = strdup(layered))) {
        free(vi);
        return -1;
    }
    vi->status = kind;
    vi->major_type = (int32_t)category;
    vi->create_time_ns = r->create_time_ns;
    vi->modify_time_ns = r->modify_time_ns;
    if (r->detected_sha1)
        vi->detected_sha1 = g_strdup(r->detected_sha1);
    if (r->virus_info.tail)
        r->virus_info.tail->next = vi;
    else
        r->virus_info.head = vi;
    r->virus_info.tail = vi;
    r->virus_info.count++;
    return 0;
}

// Appends an error record with the same cap and returns it, or nullptr when the list is full or
// allocation fails.
qaxd_scan_error_info *sctrl_scan_add_error_info(qaxd_scan_result *r, const char *layered, uint32_t code)
{
    if (r->error_info.count >= (uint32_t)sctrl_error_info_count)
        return nullptr;
    auto *e = static_cast<qaxd_scan_error_info *>(calloc(1, sizeof(qaxd_scan_error_info)));
    if (!e)
        return nullptr;
    if (layered && !(e->name = strdup(layered))) {
        free(e);
        return nullptr;
    }
    e->error_code = code;
    if (r->error_info.tail)
        r->error_info.tail->next = e;
    else
        r->error_info.head = e;
    r->error_info.tail = e;
    r->error_info.count++;
    return e;
}

// Appends an object record for a type and subtype, with the name wrapped in parentheses and the
// MIME type of the matching table row (row 0's when none matches). With a mismatch pointer, a
// known row and an extension, it works out whether the extension suits the type.
qaxd_scan_object_info *sctrl_scan_add_object_info(qaxd_scan_result *r, const char *name, const char *ext, int32_t type,
                                                  int32_t sub, uint32_t *mismatch)
{
    if (r->object_info.count >= (uint32_t)sctrl_object_info_count)
        return nullptr;
    const DataTypeRow *row = DataTypeLookup(type, sub);
    const char *mime = row ? row->mime : DataTypeTable()[0].mime;
    if (row && ext && ext[0] && mismatch) {
        // A row with its own extension list is a mismatch when the extension is not on it. A row
        // with "*" scans every row that claims the extension: one with the same type and subtype
        // (or subtype -1) clears the mismatch and stops; any other claiming row sets it. When no
        // row claims the extension, *mismatch is left as it was.
        if (strcmp(row->exts, "*") != 0) {
            if (!DataTypeExtIn(row->exts, ext))
                *mismatch = 1;
        } else {
            const DataTypeRow *rows = DataTypeTable();
            for (unsigned long i = 0; i < DataTypeTableCount(); ++i) {
                if (!DataTypeExtIn(rows[i].claimed, ext))
                    continue;
                if (rows[i].type == type && (rows[i].subtype == sub || rows[i].subtype == -1)) {
                    *mismatch = 0;
                    break;
                }
                *mismatch = 1;
            }
        }
    }
    auto *o = static_cast<qaxd_scan_object_info *>(calloc(1, sizeof(qaxd_scan_object_info)));
    if (!o)
        return nullptr;
    if (name) {
        size_t n = strlen(name) + 3;
        o->name = static_cast<char *>(malloc(n));
        if (o->name)
            (void)snprintf(o->name, n, "(%s)", name);
    }
    o->dt_type = type;
    o->dt_subtype = sub;
    o->mime_type = strdup(mime);
    o->file_ext = strdup(ext ? ext : "");
    if (r->object_info.tail)
        r->object_info.tail->next = o;
    else
        r->object_info.head = o;
    r->object_info.tail = o;
    r->object_info.count++;
    return o;
}

// Asks the metadata utility for the file type, passing the plug-in and engine handle as its user
// data. *type and *sub are written only on success; otherwise they keep the caller's values. The
// archive callback passes operation 0 and the MIME check passes 1.
int am_engine_metainv_filetype_query(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *r, const char *path,
                                     uint32_t operation, int32_t *type, int32_t *sub)
{
    MetaInvUtil util;
    MetaUtilQueryOption_t option = {};
    option.queryFlags = METAINV_RESULT_FILE_TYPE;
    option.invOperation = operation;
    option.callerData = r;
    option.path = path;
    option.fileSize = r->target_size;
    option.modificationTime = r->modify_time_ns;
    util.SetQueryOption(option);
    MetaUtilUserData_t user = {io, &handle};
    util.SetPrivateUserData(user);
    int rc = util.QueryMeta();
    if (rc != 0) {
        QAXD_LOG_ERR("QueryMeta failed: %d path=%s", rc, path ? path : "");
        return rc;
    }
    int t = 0, s = 0;
    rc = util.GetFileType(t, s);
    if (rc != 0) {
        QAXD_LOG_ERR("GetFileType failed: %d path=%s", rc, path ? path : "");
        return rc;
    }
    *type = t;
    *sub = s;
    return 0;
}

void am_engine_sap_init(void)
{
    sapscan_scan_init();
    // The module setting bounds every read of the scanner (0 or less: no bound).
    sapscan_set_debug_read_unit(sctrl_debug_read_unit);
}

void am_engine_sap_fini(void) { sapscan_scan_fini(); }

// Sets the file's data type to -2/-2 first, so a failed lookup leaves -2. With the reclassify
// option, sapscan may adjust the type from the file extension, and its code is returned; otherwise
// the result is 0.
int am_engine_check_mime_type(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *r)
{
    r->dt_type = -2;
    r->dt_subtype = -2;
    if (!sctrl_filetype_cache_enable) {
        ZE_DATA_TYPE dt;
        memset(&dt, 0, sizeof(dt));
        int rc = ZEResourceDataType(handle, io, ZE_RESOURCE_IOPLUGIN, 0, 0, &dt);
        if (rc < 0) {
            QAXD_LOG_NOTICE("ZEResourceDataType() failed: %d", rc);
        } else {
            r->dt_type = dt.dt_Type;
            r->dt_subtype = dt.dt_SubType;
        }
    } else {
        am_engine_metainv_filetype_query(handle, io, r, r->target, 1, &r->dt_type, &r->dt_subtype);
    }
    QAXD_LOG_NOTICE("am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]", r->dt_type, r->dt_subtype,
                    r->target ? r->target : "");
    if (r->scan_flags & QAXD_SCAN_OPT_RECLASSIFY)
        return sapscan_check_dtype(io, r->file_ext, &r->dt_type, &r->dt_subtype);
    return 0;
}

static void found_active(qaxd_scan_result *r, const char *name)
{
    sctrl_scan_add_virus_info(r, nullptr, name, QAXD_SCAN_STATUS_ACTIVE_CONTENT, QAXD_MALWARE_TYPE_ACTIVE_CONTENT);
    r->virus_found = QAXD_SCAN_STATUS_ACTIVE_CONTENT;
}

// Picks a content scan by data type and records at most one active-content finding in virus_found.
// Text types are scanned with the detected encoding and then, if nothing is found, with the
// alternative encoding when it differs. Types not listed get a binary scan with 1024 as its
// argument. It returns 0 in every case.
int am_engine_scan_active_content(ZEIOPlugIn *io, qaxd_scan_result *r)
{
    int32_t t = r->dt_type, s = r->dt_subtype;
    const char *name = r->target ? r->target : "";
    int found;
    bool text = t == 28 || t == 18 || (t == -1 && (s == 10 || s == 12 || s == 13 || s == 15 || s == 16 || s == 17));
    if (text) {
        int alternative = 0;
        int enc = sapscan_get_encoding(io, &alternative);
        found = sapscan_scan_text(io, name, 0, enc);
        // When the first pass finds nothing and the alternative encoding is the same one, the
        // second pass is skipped.
        if (found <= 0) {
            if (alternative == enc) {
                QAXD_LOG_NOTICE("am_engine_scanfile_local(): no active content in HTML");
                return 0;
            }
            found = sapscan_scan_text(io, name, 0, alternative);
        }
        if (found == SAPSCAN_FOUND_EXTERNAL_XSL)
            found_active(r, "QV_ACTIVE_CONTENT_EXTERNAL_XSL");
        else if (found > 0)
            found_active(r, "QV_ACTIVE_CONTENT_JAVASCRIPT_HTML");
        else
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): no active content in HTML");
        if (found > 0)
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content in HTML = %d", found);
    } else if (t == 4002) {
        if ((found = sapscan_scan_bin(io, name, 0, 0)) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_SCRIPT_JPEG");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content in JPEG = %d", found);
        }
    } else if (t == 6005) {
        if ((found = sapscan_scan_gifar(io, name, 0, 0)) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_GIFAR");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content gifar in GIF = %d", found);
        } else if ((found = sapscan_scan_bin(io, name, 0, 0)) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_SCRIPT_GIF");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content in GIF = %d", found);
        }
    } else if (t == 4049) {
        if ((found = sapscan_scan_gifar_jar(io, name, 0)) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_GIFAR");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content gifar in JAR = %d", found);
        } else if ((found = sapscan_scan_bin(io, name, 0, 0)) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_SCRIPT_GIF");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content in JAR = %d", found);
        }
    } else if (t == 6015) {
        if (sapscan_scan_pdf(io, name, 0, 0) > 0) {
            found_active(r, "QV_ACTIVE_CONTENT_SCRIPT_PDF");
            QAXD_LOG_NOTICE("am_engine_scanfile_local(): found active content in PDF");
        }
    } else if (t == -1 && s == 1) {
        found_active(r, "QV_ACTIVE_CONTENT_JAVASCRIPT_FILE");
        QAXD_LOG_NOTICE("am_engine_scanfile_local(): found javascript(.js))");
    } else if ((found = sapscan_scan_bin(io, name, 1024, 0)) > 0) {
        found_active(r, "QV_ACTIVE_CONTENT_SCRIPT");
        QAXD_LOG_NOTICE("am_engine_scan_active_content(): found active content = %d", found);
    }
    return 0;
}

// Runs the checks before the engine scan. With MIME lists it records the type and blocks an
// unsuitable extension when so configured; otherwise it checks the process, exclude and block
// lists in that order, so a later match overrides an earlier one. With the plain MIME option the
// type is only recorded. The active-content scan runs only while the status is still UNKNOWN.
int am_engine_scan_content(ZEHANDLE handle, ZEIOPlugIn *io, qaxd_scan_result *r)
{
    auto *info = static_cast<_scanctrl_am_config_info *>(r->config_info);
    qaxd_scan_object_info *object = nullptr;
    if (r->scan_flags & QAXD_SCAN_OPT_MIME_LISTS) {
        uint32_t mismatch = 0;
        am_engine_check_mime_type(handle, io, r);
        object = sctrl_scan_add_object_info(r, nullptr, r->file_ext, r->dt_type, r->dt_subtype, &mismatch);
        if (mismatch == 1 && (r->scan_flags & QAXD_SCAN_OPT_BLOCK_UNSUITABLE)) {
            sctrl_scan_add_virus_info(r, nullptr, "QV_BLOCK_UNSUITABLE_EXTENSION", QAXD_SCAN_STATUS_EXT_UNSUITABLE,
                                      QAXD_MALWARE_TYPE_BLOCKED_FILE_TYPE);
            r->virus_found = QAXD_SCAN_STATUS_EXT_UNSUITABLE;
        } else if (object && object->mime_type && info) {
            // A configured process list that does not contain the type excludes it; with no
            // process list this check is skipped.
            if (info->mime_typelist_Process_array &&
                !scanctrl_mime_type_matching(object->mime_type, info->mime_typelist_Process_array))
                r->virus_found = QAXD_SCAN_STATUS_MIME_EXCLUDED;
            if (scanctrl_mime_type_matching(object->mime_type, info->mime_typelist_ProcessExclude_array))
                r->virus_found = QAXD_SCAN_STATUS_MIME_EXCLUDED;
            if (scanctrl_mime_type_matching(object->mime_type, info->mime_typelist_ProcessBlock_array))
                r->virus_found = QAXD_SCAN_STATUS_MIME_BLOCKED;
        }
        if (object && object->mime_type)
            QAXD_LOG_NOTICE("am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n", r->dt_type,
                            r->dt_subtype, object->mime_type, mismatch);
        else
            QAXD_LOG_NOTICE("am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)\n", r->dt_type, r->dt_subtype,
                            mismatch);
    } else if (r->scan_flags & QAXD_SCAN_OPT_MIME_TYPE) {
        // The mismatch is only logged here: it is worked out only when that line is.
        uint32_t mismatch = 0;
        am_engine_check_mime_type(handle, io, r);
        object = sctrl_scan_add_object_info(r, nullptr, r->file_ext, r->dt_type, r->dt_subtype,
                                            qaxd_log_enabled(QAXD_LOG_NOTICE) ? &mismatch : nullptr);
        QAXD_LOG_NOTICE("am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n", r->dt_type, r->dt_subtype,
                        mismatch);
    }
    // The result keeps its own copy of the MIME type, and any earlier value is freed first.
    if (object && object->mime_type) {
        if (r->mime_type)
            QAXD_LOG_NOTICE("am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously\n",
                            r->mime_type);
        free(r->mime_type);
        r->mime_type = strdup(object->mime_type);
    }
    if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN && (r->scan_flags & QAXD_SCAN_OPT_ACTIVE_CONTENT))
        am_engine_scan_active_content(io, r);
    return 0;
}

static double elapsed(const qaxd_scan_result *r)
{
    auto *t = static_cast<am_time_info *>(r->time_info);
    return t && t->timer ? g_timer_elapsed(t->timer, nullptr) : 0.0;
}

// Scans one file on a child instance of the engine. The instance is created and its pattern loaded
// under am_engine_mutex, and it is released under the same mutex at the end. The status is then
// derived from the callbacks' counters, the actions are taken, and the result is returned: 0 for
// clean, virus and unscannable files, the scan code for failures and skipped archives, and 14
// otherwise.
int am_engine_scanfile_local(ZEIOPlugIn *io, scanctrl_am_engine_t *engine, const char *, qaxd_scan_result *r)
{
    if (!engine) {
        QAXD_LOG_ERR("sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return 14;
    }
    ZEHANDLE child = nullptr;
    pthread_mutex_lock(&am_engine_mutex);
    int rc = ZEInit(0, "QAX", engine->handle, &child);
    if (rc < 0) {
        pthread_mutex_unlock(&am_engine_mutex);
        QAXD_LOG_ERR("sctrl_engine_scanfile_local(): ZEIinit() failed. error code: %d", rc);
        return 14;
    }
    rc = ZEReadVirusPattern(child, engine->handle, nullptr, nullptr);
    if (rc != 0) {
        ZEQuit(child);
        pthread_mutex_unlock(&am_engine_mutex);
        QAXD_LOG_ERR("sctrl_engine_scanfile_local(): ZEReadVirusPattern() failed. error code: %d", rc);
        return 14;
    }
    pthread_mutex_unlock(&am_engine_mutex);

    auto *timing = static_cast<am_time_info *>(r->time_info);
    double mark = 0;
    if (timing) {
        timing->scan = timing->action = 0;
        mark = elapsed(r);
    }
    // This user block reaches the callbacks as pfcb_UserData and as the archive callbacks' user
    // argument, linking them to this result and plug-in.
    sctrl_scan_user user = {r, io};
    RESOURCE res;
    memset(&res, 0, sizeof(res));
    res.r_File = r->target;
    res.r_Name = r->target;
    int scan_rc = 0;
    if (io) {
        res.r_Type = ZE_RESOURCE_IOPLUGIN;
        int open_rc = ZEOpenResource(io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &res.r_Handle);
        if (open_rc != 0) {
            QAXD_LOG_ERR("[SCAN/%X] ZEOpenResource() failed: %d", r->scan_id, open_rc);
            scan_rc = open_rc;
        } else {
            am_engine_scan_content(child, io, r);
            // The engine scan runs only when the content checks left the status UNKNOWN; a failed
            // open skips both the checks and the scan.
            if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN)
                scan_rc = ZEScanResource(child, &res, &user);
            ZECloseResource(res.r_Handle);
            res.r_Handle = nullptr;
        }
    } else {
        scan_rc = ZEScanResource(child, &res, &user);
    }
    r->scanned = 1;
    // A failing scan with no virus is marked failed with a record, and its error code is kept when
    // a callback already set one.
    if (scan_rc != 0 && r->nr_virus == 0) {
        r->virus_found = QAXD_SCAN_STATUS_FAILED;
        if (r->error_code == 0)
            r->error_code = scan_rc;
        sctrl_scan_add_virus_info(r, nullptr, nullptr, QAXD_SCAN_STATUS_FAILED, QAXD_MALWARE_TYPE_OTHER);
    } else if (r->nr_virus == 0) {
        if (r->nr_unscanable > 0) {
            r->virus_found = QAXD_SCAN_STATUS_UNSCANNABLE;
            sctrl_scan_add_virus_info(r, nullptr, nullptr, QAXD_SCAN_STATUS_UNSCANNABLE, QAXD_MALWARE_TYPE_OTHER);
        } else if (r->virus_found == QAXD_SCAN_STATUS_UNKNOWN) {
            r->virus_found = QAXD_SCAN_STATUS_CLEAN;
        }
    } else if (r->nr_virus == r->nr_virus_qlmp) {
        r->virus_found = QAXD_SCAN_STATUS_SKIPPED;
        r->act_1st = QAXD_ACTION_BYPASS;
        r->act_2nd = QAXD_ACTION_NOT_SET;
        qaxd_event_free_virus_info(r);
        QAXD_LOG_DEBUG("Overwrite QLMP file virus_found to %d, actions to (%d/%d), target=%s", r->virus_found,
                       r->act_1st, r->act_2nd, r->target ? r->target : "");
    } else {
        r->virus_found = QAXD_SCAN_STATUS_VIRUS;
    }
    if (timing) {
        double now = elapsed(r);
        timing->scan = now - mark;
        mark = now;
    }
    int result;
    switch (r->virus_found) {
    case QAXD_SCAN_STATUS_CLEAN: result = 0; break;
    case QAXD_SCAN_STATUS_VIRUS: {
        compute_hashes(io, r);
        const char *skip = nullptr;
        // The archive rule applies when a member was detected. Errors or counted quarantines
        // quarantine the whole file, with deny second. Otherwise a counted deny, all detections
        // cleaned (for example nr_virus_cleaned = nr_virus = 3), or members handled by the engine
        // mark the action as already done, and no action is taken.
        if (r->max_compress_layer > 0 && r->archive_action_mode == 1) {
            if (r->nr_error || r->nr_action_error || r->nr_action_quarantine) {
                r->act_1st = QAXD_ACTION_QUARANTINE;
                r->act_2nd = QAXD_ACTION_DENY;
            } else if (r->nr_action_deny) {
                r->act_1st = QAXD_ACTION_DENY;
                r->act_1st_error_code = 0;
                skip = "SKIP ";
            } else if (r->nr_virus_cleaned == r->nr_virus) {
                r->act_1st = QAXD_ACTION_CLEAN;
                r->act_1st_error_code = 0;
                skip = "SKIP ";
            } else if (r->nr_virus_in_compressed_file) {
                r->act_1st = QAXD_ACTION_BYPASS;
                r->act_1st_error_code = 0;
                skip = "SKIP ";
            }
            QAXD_LOG_INFO("[SCAN/%X] %ssctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), "
                          "nr_action_error(%d), nr_virus(%d/%d), nr_virus_in_compressed_file(%d), nr_action_deny(%d) "
                          "nr_action_quarantine(%d)",
                          r->scan_id, skip ? skip : "", r->act_1st, r->act_2nd, r->nr_error, r->nr_action_error,
                          r->nr_virus_cleaned, r->nr_virus, r->nr_virus_in_compressed_file, r->nr_action_deny,
                          r->nr_action_quarantine);
        }
        if (skip) {
            result = scan_rc;
            break;
        }
        sctrl_engine_take_action_local(io, child, r);
        QAXD_LOG_WARN("[SCAN] %ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)", "", r->act_1st,
                      r->act_1st_error_code, r->act_2nd, r->act_2nd_error_code, 0, r->error_code);
        result = 0;
        break;
    }
    case QAXD_SCAN_STATUS_FAILED:
        r->act_1st = QAXD_ACTION_BYPASS;
        r->act_2nd = QAXD_ACTION_BYPASS;
        QAXD_LOG_WARN("[SCAN] %sscan error - ret=%d(%d)", "", scan_rc, r->error_code);
        result = scan_rc;
        break;
    // Unscannable files take the configured other action first, with bypass second.
    case QAXD_SCAN_STATUS_UNSCANNABLE:
        compute_hashes(io, r);
        r->act_1st = r->other_action;
        r->act_2nd = QAXD_ACTION_BYPASS;
        sctrl_engine_take_action_local(io, child, r);
        if (r->act_1st == QAXD_ACTION_BYPASS)
            QAXD_LOG_NOTICE("[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "", r->act_1st,
                            r->act_1st_error_code, 0, r->error_code);
        else
            QAXD_LOG_WARN("[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "", r->act_1st,
                          r->act_1st_error_code, 0, r->error_code);
        result = 0;
        break;
    // Any other status, including skipped and the content-check statuses, returns 14 without
    // taking actions.
    default: result = 14; break;
    }
    if (timing)
        timing->action = elapsed(r) - mark;
    pthread_mutex_lock(&am_engine_mutex);
    ZEQuit(child);
    pthread_mutex_unlock(&am_engine_mutex);
    QAXD_LOG_INFO("am_engine_scanfile_local() << ret:%d\n", result);
    return result;
}
