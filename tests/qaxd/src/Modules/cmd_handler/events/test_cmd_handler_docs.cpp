// Anti-malware and behaviour-monitoring documents: every attribute the conversion writes
// (value and present mark), the ones it leaves absent, the path, scan-type, action and
// archive rules, and the detections a result turns into.
#include <gtest/gtest.h>

#include <clocale>
#include <stdlib.h>
#include <string.h>

#include "cmd_handler_event.h"
#include "fake_senders.h"
#include "kzam_records.h"
#include "qaxd_object.h"
#include "qaxd_scan_result.h"

namespace {

using KzaPluginAm::CSqlAmEvent;
using KzaPluginAm::CSqlVexilEvent;

// A result with one detection and every optional text present.
struct Result {
    // Owned by the fixture, whose destructor passes it to qaxd_event_free_scan_result. Tests that
    // replace a string therefore free the old one and store a strdup'd copy or null.
    qaxd_scan_result *r;
    // Each field gets a distinct value so its attribute can be told apart. act_1st 3 and act_2nd 5
    // come back as scanAction1 4 and scanAction2 6, act_2nd_error_code 9 as scanResultAction2 9,
    // and error_code 4 as errorCode 4.
    Result()
    {
        r = qaxd_event_new_scan_result();
        qaxd_vmid_copy(r->uuid, "vm-1");
        r->profile_type = 2;
        r->request_kind = 1;
        r->target = strdup("/data/dir/file.exe");
        r->config_id = 7;
        r->engine_type = 3;
        strcpy(r->engine_version, "12.0.0.1001");
        strcpy(r->pattern_version, "18.123.00");
        r->act_1st = 3;
        r->act_2nd = 5;
        r->act_1st_error_code = 0;
        r->act_2nd_error_code = 9;
        r->error_code = 4;
        r->virus_found = 2;
        r->quarantine_info = strdup("QTN-7");
        r->quarantine_size = 1234;
        r->quarantine_type = 1;
        r->md5_string = strdup("md5");
        r->sha1_string = strdup("sha1");
        r->sha256_string = strdup("sha256");
        r->container_id = strdup("ctr-1");
        r->process_pid = 4321;
        r->process_image_path = strdup("/usr/bin/cp");
        r->novk_detection_level = 2;
        Add("Eicar_test_file");
    }
    ~Result() { qaxd_event_free_scan_result(r); }
    // Appends a zeroed detection, setting head only when the list is empty. Its times of
    // 5000000000 and 6000000000 ns are expected as 5000 and 6000 ms, and each detection carries
    // its own detected_sha1.
    qaxd_scan_virus_info *Add(const char *name)
    {
        qaxd_scan_virus_info *v = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(*v)));
        strncpy(v->virus_name, name, sizeof(v->virus_name) - 1);
        v->major_type = 1;
        v->create_time_ns = 5000000000ull;
        v->modify_time_ns = 6000000000ull;
        v->detected_sha1 = strdup("DSHA1");
        if (r->virus_info.tail)
            r->virus_info.tail->next = v;
        else
            r->virus_info.head = v;
        r->virus_info.tail = v;
        r->virus_info.count++;
        return v;
    }
    // The first detection, which the constructor added with Add.
    qaxd_scan_virus_info *V() { return r->virus_info.head; }
};

// Converts a wxString to a UTF-8 std::string so gtest can compare and print the record's texts.
std::string S(const wxString &w) { return std::string(w.utf8_str()); }

TEST(CmdHandlerDocs, EveryAttributeOfADetection)
{
    Result res;
    CSqlAmEvent rec;
    KzAm_VmId vm;
    // Returns 0 on success and writes the result's vm id into vm.
    ASSERT_EQ(0, convert_am_event(res.r, res.V(), vm, rec));
    EXPECT_STREQ("vm-1", vm);
    EXPECT_EQ(7, rec.amConfigId);
    // recordTime is in milliseconds, within 5 seconds of now, and a whole number of seconds.
    EXPECT_NEAR((double)time(nullptr) * 1000, (double)rec.recordTime, 5000);
    EXPECT_EQ(0, rec.recordTime % 1000);
    EXPECT_EQ("Eicar_test_file", S(rec.malwareName));
    EXPECT_EQ("/data/dir/file.exe", S(rec.infectedFilePath));
    EXPECT_EQ("ctr-1", S(rec.containerId));
    EXPECT_EQ(1, rec.scanType);
    EXPECT_EQ(0, rec.scanResultAction1);
    EXPECT_EQ(9, rec.scanResultAction2);
    EXPECT_EQ(4, rec.scanAction1);
    EXPECT_EQ(6, rec.scanAction2);
    EXPECT_EQ(4, rec.errorCode);
    EXPECT_EQ("QTN-7", S(rec.quarantineFileId));
    EXPECT_EQ(1234, rec.quarantineFileSizeBytes);
    EXPECT_EQ(1, rec.quarantineType);
    EXPECT_EQ(1, rec.virusMajorType);
    EXPECT_EQ(3, rec.engineType);
    EXPECT_EQ("12.0.0.1001", S(rec.engineVersion));
    EXPECT_EQ("18.123.00", S(rec.patternVersion));
    EXPECT_EQ(5000, rec.creationTime);
    EXPECT_EQ(6000, rec.modificationTime);
    EXPECT_EQ("DSHA1", S(rec.detectedSHA1));
    EXPECT_EQ("md5", S(rec.fileMD5));
    EXPECT_EQ("sha1", S(rec.fileSHA1));
    EXPECT_EQ("sha256", S(rec.fileSHA256));
    EXPECT_EQ(2, rec.novkDetectionLevel);
    EXPECT_EQ(4321, rec.processPid);
    EXPECT_EQ("/usr/bin/cp", S(rec.processImagePath));

    // Every member the conversion sets must carry its present mark. On failure, the streamed
    // number is the member's byte offset in rec, which tells which member it is.
    const void *present[] = {&rec.amConfigId,
                             &rec.recordTime,
                             &rec.malwareName,
                             &rec.infectedFilePath,
                             &rec.containerId,
                             &rec.scanType,
                             &rec.scanResultAction1,
                             &rec.scanResultAction2,
                             &rec.scanAction1,
                             &rec.scanAction2,
                             &rec.errorCode,
                             &rec.quarantineFileId,
                             &rec.quarantineFileSizeBytes,
                             &rec.quarantineType,
                             &rec.virusMajorType,
                             &rec.engineType,
                             &rec.engineVersion,
                             &rec.patternVersion,
                             &rec.creationTime,
                             &rec.modificationTime,
                             &rec.detectedSHA1,
                             &rec.fileMD5,
                             &rec.fileSHA1,
                             &rec.fileSHA256,
                             &rec.novkDetectionLevel,
                             &rec.processPid,
                             &rec.processImagePath};
    for (const void *m : present)
        EXPECT_FALSE(rec.IsAttributeNull(m)) << (const char *)m - (const char *)&rec;
    // Members the conversion never sets must stay marked null, so the document leaves them out.
    const void *absent[] = {&rec.eventId,
                            &rec.uuid,
                            &rec.infectedFileInCompressedFile,
                            &rec.userSid,
                            &rec.filterCRC,
                            &rec.detectionConfidence,
                            &rec.relevantDetectionNames,
                            &rec.processChainInfo,
                            &rec.infectedFileBaseName,
                            &rec.infectedFileSize,
                            &rec.infectedFileTrueType,
                            &rec.infectedFileSubTrueType,
                            &rec.infectedFileSignerInfoList,
                            &rec.objProcessPid,
                            &rec.objCommandLine,
                            &rec.objProcessIntegrityLevel,
                            &rec.objProcessUserName,
                            &rec.objProcessUserDomain,
                            &rec.objProcessLaunchTime,
                            &rec.operation,
                            &rec.remoteAccess,
                            &rec.detectionTime};
    for (const void *m : absent)
        EXPECT_TRUE(rec.IsAttributeNull(m)) << (const char *)m - (const char *)&rec;
}

TEST(CmdHandlerDocs, AbsentTextsLeaveTheirAttributesAbsent)
{
    Result res;
    // With target null, the path attribute becomes absent, and so does containerId, although
    // container_id still holds ctr-1.
    free(res.r->target);
    res.r->target = nullptr;
    for (char **p : {&res.r->md5_string, &res.r->sha1_string, &res.r->sha256_string, &res.r->process_image_path,
                     &res.r->quarantine_info}) {
        free(*p);
        *p = nullptr;
    }
    // detected_sha1 belongs to the detection rather than the result, so it is freed through V().
    free(res.V()->detected_sha1);
    res.V()->detected_sha1 = nullptr;
    CSqlAmEvent rec;
    KzAm_VmId vm;
    convert_am_event(res.r, res.V(), vm, rec);
    // A null quarantine_info also leaves quarantineFileSizeBytes and quarantineType absent, though
    // the size and type fields still hold 1234 and 1.
    for (const void *m :
         {(const void *)&rec.infectedFilePath, (const void *)&rec.containerId, (const void *)&rec.fileMD5,
          (const void *)&rec.fileSHA1, (const void *)&rec.fileSHA256, (const void *)&rec.processImagePath,
          (const void *)&rec.quarantineFileId, (const void *)&rec.quarantineFileSizeBytes,
          (const void *)&rec.quarantineType, (const void *)&rec.detectedSHA1})
        EXPECT_TRUE(rec.IsAttributeNull(m)) << (const char *)m - (const char *)&rec;
    // A null result is refused with -1.
    EXPECT_EQ(-1, convert_am_event(nullptr, res.V(), vm, rec));
}

TEST(CmdHandlerDocs, PathRule)
{
    // The cases run under a UTF-8 LC_CTYPE, which is put back to C afterwards. Bytes that are not
    // valid UTF-8 come out as '?', and valid sequences are unchanged.
    ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
    // Under mode 0x100, with an offset from 0 to the target's length, the shown path is
    // path_prefix, then the target from that offset, then the detection's inner path. So
    // /mnt/vol1/data/x at 10 gives data/x, and /a at 2 leaves nothing of the target, giving D:(m).
    // Any other mode, a negative offset or one past the end shows the whole target.
    struct Case {
        const char *name;
        const char *target;
        uint16_t mode;
        int32_t offset;
        const char *prefix;
        const char *inner;
        const char *shown;
    } cases[] = {
        {"offset 10", "/mnt/vol1/data/x", 0x100, 10, "", nullptr, "data/x"},
        {"offset with prefix and member", "/mnt/vol1/data/x", 0x100, 10, "C:", "(a.txt)", "C:data/x(a.txt)"},
        {"other mode", "/mnt/vol1/data/x", 0x0ff, 10, "", nullptr, "/mnt/vol1/data/x"},
        {"negative offset", "/mnt/vol1/data/x", 0x100, -3, "", nullptr, "/mnt/vol1/data/x"},
        {"offset past the end", "/a", 0x100, 10, "", nullptr, "/a"},
        {"offset at the end", "/a", 0x100, 2, "D:", "(m)", "D:(m)"},
        {"invalid byte",
         "/data/a\xff"
         "b",
         0, 0, "", nullptr, "/data/a?b"},
        {"truncated sequence", "/data/\xc3", 0, 0, "", nullptr, "/data/?"},
        {"valid multibyte", "/data/\xc3\xa9t\xc3\xa9", 0, 0, "", nullptr, "/data/\xc3\xa9t\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result res;
        free(res.r->target);
        res.r->target = strdup(c.target);
        res.r->path_mode = c.mode;
        res.r->path_offset = c.offset;
        // Copies at most size-1 bytes, so the buffer's last byte is never written.
        strncpy(res.r->path_prefix, c.prefix, sizeof(res.r->path_prefix) - 1);
        // Only two cases set an inner path; the others leave it null.
        if (c.inner)
            res.V()->inner_path = strdup(c.inner);
        CSqlAmEvent rec;
        KzAm_VmId vm;
        convert_am_event(res.r, res.V(), vm, rec);
        EXPECT_EQ(c.shown, S(rec.infectedFilePath));
    }
    setlocale(LC_CTYPE, "C");
}

TEST(CmdHandlerDocs, ScanTypesAndActionMaps)
{
    // Scan type follows profile and request kind. With kind 1, profile 2 gives 1, profile 3 gives
    // 2, and profiles 1 and 9 give 0. With kind 3, profile 5 gives 1 and profile 2 gives 0.
    // Actions depend on a config id: with -1, acts 5 and 0 give 0 and 5, but with config 7 on
    // profile 1 they give 6 and 5. Config id 0 counts as a config, and act 200 maps to 0.
    struct Case {
        const char *name;
        int config_id;
        uint16_t profile, kind;
        uint8_t act_1st, act_2nd;
        int scan_type, action1, action2;
    } cases[] = {
        {"no config: 5 and 0", -1, 2, 1, 5, 0, 1, 0, 5},    {"no config: 25 and 26", -1, 3, 1, 25, 26, 2, 1, 0},
        {"no config: 1 and 4", -1, 9, 1, 1, 4, 0, 0, 2},    {"config: 5 and 0 of profile 1", 7, 1, 1, 5, 0, 0, 6, 5},
        {"config: 0 of profile 2", 7, 2, 1, 0, 2, 1, 1, 3}, {"config: 25 and 200", 0, 2, 1, 25, 200, 1, 1, 0},
        {"integrity incremental", 7, 5, 3, 1, 1, 1, 0, 0},  {"integrity baseline", 7, 2, 3, 1, 1, 0, 0, 0},
    };
    // Only the fields under test change; the rest of the result stays as the constructor set it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result res;
        res.r->config_id = c.config_id;
        res.r->profile_type = c.profile;
        res.r->request_kind = c.kind;
        res.r->act_1st = c.act_1st;
        res.r->act_2nd = c.act_2nd;
        CSqlAmEvent rec;
        KzAm_VmId vm;
        convert_am_event(res.r, res.V(), vm, rec);
        EXPECT_EQ(c.scan_type, rec.scanType);
        EXPECT_EQ(c.action1, rec.scanAction1);
        EXPECT_EQ(c.action2, rec.scanAction2);
    }
}

TEST(CmdHandlerDocs, ArchiveRule)
{
    // The cases fit one rule. It applies to a detection result (virus_found 2) inside an archive
    // (non-zero max_compress_layer) whose outer file is not itself detected (top_layer_status 0).
    // There, the detection's first action if it succeeded, else its second if that succeeded, must
    // be 3 or 4. So "first action 2" does not apply even though action 3 succeeded second.
    struct Case {
        const char *name;
        int32_t virus_found;
        uint32_t layer;
        int32_t top;
        uint8_t v1, v2;
        int32_t e1, e2;
        bool applies;
    } cases[] = {
        {"second action 3 succeeded", 2, 1, 0, 2, 3, -5, 0, true},
        {"first action 4 succeeded", 2, 1, 0, 4, 1, 0, 7, true},
        {"first action 2", 2, 1, 0, 2, 3, 0, 0, false},
        {"both failed", 2, 1, 0, 3, 3, -1, -1, false},
        {"outer file detected", 2, 1, 5, 3, 3, 0, 0, false},
        {"no archive", 2, 0, 0, 3, 3, 0, 0, false},
        {"not a detection", 3, 1, 0, 3, 3, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result res;
        res.r->virus_found = c.virus_found;
        res.r->max_compress_layer = c.layer;
        res.r->top_layer_status = c.top;
        // The detection's own actions and error codes are set, separately from the result's fields
        // of the same names.
        res.V()->act_1st = c.v1;
        res.V()->act_2nd = c.v2;
        res.V()->act_1st_error_code = c.e1;
        res.V()->act_2nd_error_code = c.e2;
        CSqlAmEvent rec;
        KzAm_VmId vm;
        convert_am_event(res.r, res.V(), vm, rec);
        // When the rule applies, the result codes come straight from the detection's error codes,
        // its actions pass through map, and the quarantine attributes stay absent.
        if (c.applies) {
            EXPECT_EQ(c.e1, rec.scanResultAction1);
            EXPECT_EQ(c.e2, rec.scanResultAction2);
            // Indexed by the detection's action: 2 becomes 3, 3 becomes 4, and 4 becomes 2.
            const int map[] = {1, 0, 3, 4, 2};
            EXPECT_EQ(map[c.v1], rec.scanAction1);
            EXPECT_EQ(map[c.v2], rec.scanAction2);
            EXPECT_TRUE(rec.IsAttributeNull(&rec.quarantineFileId));
            EXPECT_TRUE(rec.IsAttributeNull(&rec.quarantineFileSizeBytes));
            EXPECT_TRUE(rec.IsAttributeNull(&rec.quarantineType));
        } else {
            // Otherwise the values are the result's own, as in EveryAttributeOfADetection.
            EXPECT_EQ(0, rec.scanResultAction1);
            EXPECT_EQ(9, rec.scanResultAction2);
            EXPECT_EQ(4, rec.scanAction1);
            EXPECT_EQ(6, rec.scanAction2);
            EXPECT_EQ("QTN-7", S(rec.quarantineFileId));
        }
    }
}

TEST(CmdHandlerDocs, DetectionsInOrderWithoutTheSkippedOnes)
{
    Result res;
    // Four more detections follow the constructor's Eicar_test_file. Only QLMP_hidden is expected
    // to be skipped: the cases show the skip matching the prefix QLMP_ by case, while a bare QLMP
    // and lowercase qlmp_shown still go out.
    res.Add("QLMP_hidden");
    res.Add("QLMP");
    res.Add("qlmp_shown");
    res.Add("Third");
    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = 0x132006;
    ev->payload = res.r;
    ev->payload_size = sizeof(*res.r);
    // Clears records left by earlier tests, so the count below covers only this handler's sends.
    FakeSenders::Take();
    // Each remaining detection goes out as its own code 2 document for vm-1, in list order.
    EXPECT_EQ(0, handle_am_event(ev));
    ev->payload = nullptr; // the fixture frees the result
    qaxd_event_release(ev);
    auto sent = FakeSenders::Take();
    ASSERT_EQ(4u, sent.size());
    const char *names[] = {"Eicar_test_file", "QLMP", "qlmp_shown", "Third"};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(2u, sent[i].code);
        EXPECT_EQ("vm-1", sent[i].vm);
        EXPECT_NE(std::string::npos, sent[i].body.find(std::string("malwareName=\"") + names[i] + "\""))
            << sent[i].body;
    }

    // An 8-byte payload is not a scan result: the handler returns -1 and sends nothing.
    qaxd_event_t *bad = qaxd_event_alloc(0);
    bad->payload = calloc(1, 8);
    bad->payload_size = 8;
    EXPECT_EQ(-1, handle_am_event(bad));
    qaxd_event_release(bad);
    EXPECT_TRUE(FakeSenders::Take().empty());
}

TEST(CmdHandlerDocs, BehaviourReport)
{
    // One report carrying every text of the behaviour document is converted in full, then
    // converted again with varied actions, and finally sent through the handler.
    qaxd_bm_report_event_t *r = qaxd_event_bm_report_new();
    qaxd_vmid_copy(r->uuid, "vm-b");
    r->policy_id = strdup("pol-1");
    strcpy(r->engine_version, "2.1");
    strcpy(r->pattern_version, "3.4");
    r->section_id = strdup("sec-9");
    strcpy(r->process_name, "bash");
    r->file_path = strdup("/tmp/evil.sh");
    r->command_line = strdup("bash /tmp/evil.sh");
    r->target = strdup("/etc/passwd");
    r->target_type = 1;
    r->action = 5;
    r->action_result = -2;
    r->error_code = 11;
    r->uid = 0;
    r->gid = 3;
    r->user_name = strdup("root");
    r->group_name = strdup("sys");
    CSqlVexilEvent rec;
    KzAm_VmId vm;
    // The malware name is fixed to QV_MALWARE_BEHAVIOR. uid 0 and gid 3 become the texts "0" and
    // "3", and action 5 maps to scanAction 6.
    EXPECT_EQ(0, convert_bm_event(r, vm, rec));
    EXPECT_STREQ("vm-b", vm);
    EXPECT_EQ("QV_MALWARE_BEHAVIOR", S(rec.malwareName));
    EXPECT_EQ("pol-1", S(rec.policyId));
    EXPECT_EQ("sec-9", S(rec.sectionId));
    EXPECT_EQ("2.1", S(rec.engineVersion));
    EXPECT_EQ("3.4", S(rec.patternVersion));
    EXPECT_EQ("bash", S(rec.processName));
    EXPECT_EQ("/tmp/evil.sh", S(rec.infectedFilePath));
    EXPECT_EQ("bash /tmp/evil.sh", S(rec.commandLine));
    EXPECT_EQ("/etc/passwd", S(rec.target));
    EXPECT_EQ(1, rec.targetType);
    EXPECT_EQ(6, rec.scanAction);
    EXPECT_EQ(-2, rec.scanResultAction);
    EXPECT_EQ(11, rec.errorCode);
    EXPECT_EQ("0", S(rec.userSid));
    EXPECT_EQ("3", S(rec.groupId));
    EXPECT_EQ("root", S(rec.userName));
    EXPECT_EQ("sys", S(rec.groupName));
    // amConfigId, scanType and recordTime are set although the report has no such fields. The
    // hash, cve, mitre, engine type, event id and target hash attributes stay absent.
    for (const void *m : {(const void *)&rec.amConfigId, (const void *)&rec.scanType, (const void *)&rec.recordTime})
        EXPECT_FALSE(rec.IsAttributeNull(m));
    for (const void *m : {(const void *)&rec.fileMD5, (const void *)&rec.fileSHA1, (const void *)&rec.fileSHA256,
                          (const void *)&rec.cve, (const void *)&rec.mitre, (const void *)&rec.engineType,
                          (const void *)&rec.eventId, (const void *)&rec.targetSHA1})
        EXPECT_TRUE(rec.IsAttributeNull(m));

    // More action mappings: 0 gives 5, 25 gives 1, and 6, 26 and 255 give 0. A fresh record on
    // each pass keeps earlier values out.
    for (auto [action, mapped] : {std::pair<uint32_t, int> {26, 0}, {255, 0}, {0, 5}, {25, 1}, {6, 0}}) {
        r->action = action;
        CSqlVexilEvent again;
        convert_bm_event(r, vm, again);
        EXPECT_EQ(mapped, again.scanAction) << action;
    }

    qaxd_event_t *ev = qaxd_event_alloc(0);
    ev->type = 0x132012;
    ev->payload = r;
    ev->payload_size = sizeof(*r);
    // The event owns r from here: qaxd_event_bm_report_free runs at the release below, so r is not
    // touched after it.
    ev->payload_destructor = qaxd_event_bm_report_free;
    FakeSenders::Take();
    // handle_bm_report returns whatever the sender returned, here 5. The document goes out as code
    // 17 for vm-b.
    FakeSenders::SetResult(5);
    EXPECT_EQ(5, handle_bm_report(ev));
    qaxd_event_release(ev);
    auto sent = FakeSenders::Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(17u, sent[0].code);
    EXPECT_EQ("vm-b", sent[0].vm);

    ev = qaxd_event_alloc(0);
    EXPECT_EQ(-1, handle_bm_report(ev)); // no payload
    qaxd_event_release(ev);
    // Puts back the default of 1 that other tests expect from the senders.
    FakeSenders::SetResult(1);
}

} // namespace
