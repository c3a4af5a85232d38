// Shared payload records: every constructor and destructor with every owned field filled
// (lists of three or more nodes), run under LeakSanitizer in the sanitizer build, plus the
// edge cases of the constructors and copies.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qaxd_event_payload.h"

namespace {

// A plug-in whose free entry counts its calls.
int g_plugin_frees = 0;
// Counts each call in g_plugin_frees so a test can tell whether a destructor went through the
// plug-in's own free entry, then frees the plug-in with free() because NewPlugin allocates it with
// calloc.
void counting_free(ZEIOPlugIn *plugin)
{
    g_plugin_frees++;
    free(plugin);
}

// Builds a zeroed plug-in with its size word set. With with_free false, cf_Free stays null from
// calloc, which is the case where the destructor has to fall back to free() itself.
ZEIOPlugIn *NewPlugin(bool with_free)
{
    // calloc leaves every entry null, so only the fields set below are non-null.
    ZEIOPlugIn *p = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    p->size = ZE_IOPLUGIN_SIZE_WORD;
    if (with_free)
        p->cf_Free = counting_free;
    return p;
}

// Returns n heap strings named by stem plus index, each from strdup, in a calloc'd array. For
// example, TextList(3, "ie") gives "ie0", "ie1" and "ie2", so a record's destructor can free both
// the strings and the array.
char **TextList(int n, const char *stem)
{
    char **list = static_cast<char **>(calloc((size_t)n, sizeof(char *)));
    for (int i = 0; i < n; i++)
        list[i] = strdup((std::string(stem) + std::to_string(i)).c_str());
    return list;
}

// Fills every text the request owns, plus the extra block and the plug-in, so LeakSanitizer
// reports any field the destructor skips. The plug-in may be nullptr, which covers a request
// without one.
qaxd_scan_request *FullRequest(ZEIOPlugIn *plugin)
{
    qaxd_scan_request *r = qaxd_event_new_scan_request();
    qaxd_vmid_copy(r->uuid, QAXD_HOST_VMID);
    r->ioplugin = plugin;
    r->target = strdup("/srv/a.exe");
    r->old_target = strdup("/srv/old.exe");
    r->open_path = strdup("/proc/self/fd/3");
    r->proc_text = strdup("proc");
    r->proc_img_path = strdup("/usr/bin/cp");
    r->last_text = strdup("last");
    // Four zeroed 64-bit words; only ownership matters here, not the contents.
    r->extra_block = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    return r;
}

// Gives each of the five lists n entries with matching counts and sets the switch to 1. A copy can
// then be checked field by field, and a leak shows up in any list the destructor misses.
qaxd_rtscan_filter *FullFilter(int n)
{
    qaxd_rtscan_filter *f = static_cast<qaxd_rtscan_filter *>(calloc(1, sizeof(qaxd_rtscan_filter)));
    f->nr_include_ext = n;
    f->include_exts = TextList(n, "ie");
    f->nr_include_dir = n;
    f->include_dirs = TextList(n, "/id");
    f->nr_exclude_ext = n;
    f->exclude_exts = TextList(n, "ee");
    f->nr_exclude_dir = n;
    f->exclude_dirs = TextList(n, "/ed");
    f->nr_exclude_proc = n;
    f->exclude_procs = TextList(n, "/ep");
    f->cfg_not_scan_network_directory = 1;
    return f;
}

// Checks that a list was copied deeply. The counts must match, and each string must be equal in
// content but stored at a different address. The ASSERT only leaves this helper, so a count
// mismatch skips the element checks, not the rest of the test.
void ExpectSameList(char **a, uint32_t na, char **b, uint32_t nb)
{
    ASSERT_EQ(na, nb);
    for (uint32_t i = 0; i < na; i++) {
        // Distinct pointers show that the copy duplicated each string instead of sharing the
        // original.
        EXPECT_NE(a[i], b[i]);
        EXPECT_STREQ(a[i], b[i]);
    }
}

// Makes one detection node. The name is truncated to one byte short of the field, so the calloc'd
// last byte always keeps it terminated. The SHA-1 text comes from g_strdup, while inner_path comes
// from strdup.
qaxd_scan_virus_info *VirusNode(const char *name)
{
    qaxd_scan_virus_info *v = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(qaxd_scan_virus_info)));
    strncpy(v->virus_name, name, sizeof(v->virus_name) - 1);
    v->inner_path = strdup("(a.zip(b.exe))");
    v->detected_sha1 = g_strdup("0123456789ABCDEF0123456789ABCDEF01234567");
    return v;
}

// Appends at the tail and keeps head, tail and count consistent, which the tests check after
// partial frees. The first node also becomes the head. For example, appending A, B and C gives
// head A, tail C and count 3.
void AppendVirus(qaxd_scan_result *r, qaxd_scan_virus_info *v)
{
    if (r->virus_info.tail)
        r->virus_info.tail->next = v;
    else
        r->virus_info.head = v;
    r->virus_info.tail = v;
    r->virus_info.count++;
}

// Counts calls of release_config_info, which frees the block just as free() would, so only the
// counter shows which path the result destructor took.
int g_config_info_releases = 0;
void release_config_info(void *info)
{
    g_config_info_releases++;
    free(info);
}

} // namespace

// Each destructor must return without touching memory when given null. The array variant is called
// with a null array and a count of 3, so it must not index the array.
TEST(PayloadRecords, DestructorsIgnoreNull)
{
    qaxd_event_free_scan_request(nullptr);
    qaxd_event_free_scan_result(nullptr);
    qaxd_event_free_virus_info(nullptr);
    qaxd_event_free_top_virus_info(nullptr);
    qaxd_event_free_global_config(nullptr);
    qaxd_event_free_proxy_config(nullptr);
    qaxd_event_free_am_config(nullptr);
    qaxd_event_free_vm_config(nullptr);
    qaxd_event_free_sensor_config(nullptr);
    qaxd_event_free_rtscan_filter(nullptr);
    qaxd_event_free_rtscan_filters(nullptr, 3);
    qaxd_event_free_rtscan_config(nullptr);
    qaxd_event_free_ods_cmd(nullptr);
    qaxd_event_free_ods_cmd_result(nullptr);
    qaxd_event_free_ods_sync_request(nullptr);
    qaxd_event_free_ods_sync_response(nullptr);
    qaxd_event_free_ods_sync_infected_files(nullptr);
    qaxd_event_free_convert_ods_sync_result(nullptr);
    qaxd_event_free_patterns_version(nullptr);
    qaxd_event_free_tuvo_connection(nullptr);
    qaxd_event_free_hc_cat_common(nullptr);
    qaxd_event_free_get_notifications(nullptr);
    qaxd_ioplugin_release(nullptr);
}

// The request owns six texts, the extra block and its plug-in, which goes through the
// plug-in's own free entry exactly once (or free() when it has none).
TEST(PayloadRecords, ScanRequestFreesEverythingItOwns)
{
    // The counter is global, so it is reset before the calls it is meant to count.
    g_plugin_frees = 0;
    qaxd_event_free_scan_request(FullRequest(NewPlugin(true)));
    // One request with a freeing plug-in gives exactly one call through cf_Free.
    EXPECT_EQ(g_plugin_frees, 1);
    qaxd_event_free_scan_request(FullRequest(NewPlugin(false)));
    // Still 1, because a plug-in without cf_Free is never passed to counting_free. LeakSanitizer
    // shows whether it was freed by other means.
    EXPECT_EQ(g_plugin_frees, 1);
    // The request's AM configuration is the producer's.
    qaxd_am_config *config = qaxd_event_new_am_config();
    // A request without a plug-in must also be destroyed cleanly.
    qaxd_scan_request *r = FullRequest(nullptr);
    r->am_config = config;
    qaxd_event_free_scan_request(r);
    // Reading the config after the request is gone shows that the request destructor left it
    // alone. The value 3 is what the constructor puts in scan_mode.
    EXPECT_EQ(config->scan_mode, 3u); // still alive
    // The test, as the owner, frees the config itself.
    qaxd_event_free_am_config(config);
}

// Fills every owned field of a result: four detection nodes, three object nodes, three error
// nodes, every detection slot and every hash buffer. LeakSanitizer then flags any field the
// destructor misses.
TEST(PayloadRecords, ScanResultFreesListsSlotsAndHashes)
{
    g_config_info_releases = 0;
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    ASSERT_NE(r, nullptr);
    r->target = strdup("/srv/a.zip");
    r->open_path = strdup("/proc/self/fd/4");
    r->process_image_path = strdup("/usr/bin/unzip");
    r->extra_block = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    // Four nodes, more than the three-node minimum, so the walk along next runs past the second
    // node.
    for (const char *name : {"EICAR", "TROJ_A", "QLMP_X", "VIRUS_B"})
        AppendVirus(r, VirusNode(name));
    for (int i = 0; i < 3; i++) {
        qaxd_scan_object_info *o = static_cast<qaxd_scan_object_info *>(calloc(1, sizeof(*o)));
        o->name = strdup("(member)");
        o->mime_type = strdup("application/zip");
        o->file_ext = strdup("zip");
        // Nodes are pushed at the head and only next is set, so these lists have no tail to keep.
        o->next = r->object_info.head;
        r->object_info.head = o;
        qaxd_scan_error_info *e = static_cast<qaxd_scan_error_info *>(calloc(1, sizeof(*e)));
        e->name = strdup("(broken)");
        e->next = r->error_info.head;
        r->error_info.head = e;
    }
    r->mime_type = strdup("application/zip");
    r->file_ext = strdup("zip");
    r->config_info = malloc(16);
    r->config_info_release = release_config_info;
    r->quarantine_info = strdup("qtn-0001");
    // Every slot gets all four texts from g_strdup, so each slot must be freed completely, not
    // just the first.
    for (qaxd_scan_detection_event &slot : r->detection_events) {
        slot.name = g_strdup("name");
        slot.long_name = g_strdup("long");
        slot.malware = g_strdup("UDF_DETECTION");
        slot.sha1 = g_strdup("00");
    }
    // This points at slot 0's text, so the result must free it only once, through the slot. A
    // second free would be reported in the sanitizer build.
    r->detected_sha1 = r->detection_events[0].sha1; // borrowed
    // Sizes allow for a terminator: 33 for 32 MD5 digits, 41 for 40 SHA-1 digits, 65 for 64
    // SHA-256 digits. The binary buffers below are 20 bytes each.
    r->md5_string = static_cast<char *>(calloc(33, 1));
    r->sha1_string = static_cast<char *>(calloc(41, 1));
    r->sha256_string = static_cast<char *>(calloc(65, 1));
    r->path_sha1_string = static_cast<char *>(calloc(41, 1));
    r->sha1_binary = static_cast<unsigned char *>(calloc(20, 1));
    r->path_sha1_binary = static_cast<unsigned char *>(calloc(20, 1));
    r->container_id = strdup("container");
    qaxd_event_free_scan_result(r);
    // Exactly one call means the destructor used the release function and did not also free the
    // block.
    EXPECT_EQ(g_config_info_releases, 1);

    // Without a release function the configuration info is freed with free().
    r = qaxd_event_new_scan_result();
    // No release function is set here; the counter staying at 1 shows it was not called.
    r->config_info = malloc(8);
    qaxd_event_free_scan_result(r);
    EXPECT_EQ(g_config_info_releases, 1);
}

TEST(PayloadRecords, VirusInfoIsFreedNodeByNode)
{
    // The same result is reused for both parts, so the first destructor must leave the list empty
    // and usable, not just freed.
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    AppendVirus(r, VirusNode("ONE"));
    // Frees every node and resets head, tail and count, so the appends below start from an empty
    // list.
    qaxd_event_free_virus_info(r);
    EXPECT_EQ(r->virus_info.head, nullptr);
    EXPECT_EQ(r->virus_info.tail, nullptr);
    EXPECT_EQ(r->virus_info.count, 0u);

    for (const char *name : {"A", "B", "C"})
        AppendVirus(r, VirusNode(name));
    // Only the first node, A, is removed. Head moves to B, tail stays at C, and the count drops
    // from 3 to 2.
    qaxd_event_free_top_virus_info(r);
    ASSERT_NE(r->virus_info.head, nullptr);
    EXPECT_STREQ(r->virus_info.head->virus_name, "B");
    EXPECT_STREQ(r->virus_info.tail->virus_name, "C");
    EXPECT_EQ(r->virus_info.count, 2u);
    // Frees the two remaining nodes along with the result.
    qaxd_event_free_scan_result(r);
}

TEST(PayloadRecords, GlobalConfigWithServersTextsAndProxies)
{
    // Asking for three servers gives an array of three slots, all null until the test fills them.
    qaxd_global_config *c = qaxd_event_new_global_config(3);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->n_tuvo_server, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c->tuvo_servers[i], nullptr);
        c->tuvo_servers[i] = strdup("https://tuvo.example");
    }
    // Pointers to every text field let one loop fill them all, so the destructor must free each
    // one.
    char **texts[] = {&c->tuvo_global_server,
                      &c->proxy_addr,
                      &c->proxy_auth_user,
                      &c->proxy_auth_pass,
                      &c->manager_guid,
                      &c->agent_guid,
                      &c->host_guid,
                      &c->host_name,
                      &c->tenant_guid,
                      &c->tenant_name,
                      &c->company_id,
                      &c->pluvex_server,
                      &c->database_key,
                      &c->agent_version,
                      &c->agent_harden_password,
                      &c->qlk_host_guid,
                      &c->qlk_tenant_guid,
                      &c->qlk_inv_url,
                      &c->qlk_hardcode_device_key,
                      &c->qlk_device_key,
                      &c->qlk_backend_url,
                      &c->qlk_device_id,
                      &c->qlk_server_key,
                      &c->rt_skip_fs_types,
                      &c->cpu_usage};
    for (char **t : texts)
        *t = strdup("value");
    // Both proxy records are embedded in the config, so their texts are freed with it but the
    // records themselves are not.
    for (qaxd_proxy_config *p : {&c->pluvex_proxy, &c->kzm_proxy}) {
        p->addr = strdup("proxy.example");
        p->user = strdup("user");
        p->pass = strdup("secret");
    }
    qaxd_event_free_proxy_config(&c->kzm_proxy); // the record stays, its texts go
    // The pointer is nulled, not left dangling, which lets the config destructor run over this
    // record again without a double free.
    EXPECT_EQ(c->kzm_proxy.addr, nullptr);
    // The cleared record is filled again so the config destructor still has a text to free there.
    c->kzm_proxy.user = strdup("again");
    qaxd_event_free_global_config(c);

    // Zero servers gives no array at all, and the destructor must accept that.
    c = qaxd_event_new_global_config(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->n_tuvo_server, 0);
    EXPECT_EQ(c->tuvo_servers, nullptr);
    c->agent_version = strdup("1.2.3.4");
    qaxd_event_free_global_config(c);
}

TEST(PayloadRecords, VmConfigConstructorAndFullRelease)
{
    // A 60-character ID is longer than the field. The constructor keeps 47 characters and a NUL,
    // so 60 'v' become 47 'v'.
    const std::string long_id(60, 'v');
    qaxd_vm_config *c = qaxd_event_new_vm_config(long_id.c_str(), 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->uuid), std::string(47, 'v'));
    EXPECT_EQ(c->uuid[47], '\0');
    EXPECT_EQ(c->n_am_config, 3);
    // These are the constructor's defaults for the indexes; each hour of the week gets -1.
    EXPECT_EQ(c->ss_idx, 255);
    EXPECT_EQ(c->ms_idx, 255);
    for (int h = 0; h < QAXD_HOURS_PER_WEEK; h++)
        EXPECT_EQ(c->rts_idx[h], -1);
    // Each of the three slots gets a config with texts at two levels, including the nested
    // bmConfig, which the VM destructor must reach.
    for (int i = 0; i < 3; i++) {
        c->am_configs[i] = qaxd_event_new_am_config();
        c->am_configs[i]->scan_dir_list = strdup("/srv");
        c->am_configs[i]->bmConfig.path_exclusion = strdup("/opt");
    }
    c->sensor.filtering_rules_override = strdup("rules");
    // All six kernel exclusion texts are set, so a skipped one shows up as a leak.
    for (char **t : {&c->kernel_exclude_folder, &c->kernel_exclude_file, &c->kernel_exclude_process,
                     &c->kernel_exclude_folder_all, &c->kernel_exclude_file_all, &c->kernel_exclude_process_all})
        *t = strdup("/k");
    qaxd_event_free_vm_config(c);

    c = qaxd_event_new_vm_config("0000-0000-0000", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->uuid, "0000-0000-0000");
    EXPECT_EQ(c->n_am_config, 0);
    EXPECT_EQ(c->am_configs, nullptr);
    c->sensor.filtering_rules_override = strdup("x");
    // The sensor destructor frees the embedded record's text and nulls the pointer, so the VM
    // destructor that follows does not free it again.
    qaxd_event_free_sensor_config(&c->sensor);
    EXPECT_EQ(c->sensor.filtering_rules_override, nullptr);
    qaxd_event_free_vm_config(c);

    // A slot emptied by compaction is skipped.
    c = qaxd_event_new_vm_config("vm", 2);
    // Slot 0 stays null while slot 1 is filled.
    c->am_configs[1] = qaxd_event_new_am_config();
    qaxd_event_free_vm_config(c);
}

TEST(PayloadRecords, FilterCopiesAreDeepAndComplete)
{
    qaxd_rtscan_filter *f = FullFilter(3);
    // The copy must duplicate all five lists and the switch; each comparison below checks counts,
    // contents and distinct pointers.
    qaxd_rtscan_filter *copy = qaxd_event_copy_rtscan_filter(f);
    ASSERT_NE(copy, nullptr);
    ExpectSameList(f->include_exts, f->nr_include_ext, copy->include_exts, copy->nr_include_ext);
    ExpectSameList(f->include_dirs, f->nr_include_dir, copy->include_dirs, copy->nr_include_dir);
    ExpectSameList(f->exclude_exts, f->nr_exclude_ext, copy->exclude_exts, copy->nr_exclude_ext);
    ExpectSameList(f->exclude_dirs, f->nr_exclude_dir, copy->exclude_dirs, copy->nr_exclude_dir);
    ExpectSameList(f->exclude_procs, f->nr_exclude_proc, copy->exclude_procs, copy->nr_exclude_proc);
    EXPECT_EQ(copy->cfg_not_scan_network_directory, 1u);
    qaxd_event_free_rtscan_filter(f);
    qaxd_event_free_rtscan_filter(copy);

    // All lists empty: empty lists and the same switch.
    qaxd_rtscan_filter empty = {};
    empty.cfg_not_scan_network_directory = 1;
    empty.nr_include_dir = 4; // a count without an array stays empty
    // A stray count without an array must come out as zero in the copy, as the checks below
    // expect, not as a count over a null array.
    copy = qaxd_event_copy_rtscan_filter(&empty);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nr_include_ext, 0u);
    EXPECT_EQ(copy->include_exts, nullptr);
    EXPECT_EQ(copy->nr_include_dir, 0u);
    EXPECT_EQ(copy->include_dirs, nullptr);
    EXPECT_EQ(copy->cfg_not_scan_network_directory, 1u);
    qaxd_event_free_rtscan_filter(copy);
}

TEST(PayloadRecords, FilterArraysAndRealTimeConfig)
{
    // A null entry between two filters must be copied as null, and the filters on either side
    // still copied.
    qaxd_rtscan_filter *filters[3] = {FullFilter(3), nullptr, FullFilter(4)};
    qaxd_rtscan_filter **copy = qaxd_event_copy_rtscan_filters(filters, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy[0], nullptr);
    EXPECT_EQ(copy[1], nullptr);
    ASSERT_NE(copy[2], nullptr);
    EXPECT_EQ(copy[2]->nr_exclude_proc, 4u);
    // A count of zero gives no array.
    EXPECT_EQ(qaxd_event_copy_rtscan_filters(filters, 0), nullptr);

    // The real-time config takes the copied array with nr_config 3, null slot included, and its
    // destructor frees the whole array.
    qaxd_rtscan_config *rt = static_cast<qaxd_rtscan_config *>(calloc(1, sizeof(qaxd_rtscan_config)));
    rt->nr_config = 3;
    rt->filters = copy;
    qaxd_event_free_rtscan_config(rt);

    // The originals are handed over in a heap array; the filters array must not be used after this
    // destructor call.
    qaxd_rtscan_filter **array = static_cast<qaxd_rtscan_filter **>(calloc(3, sizeof(qaxd_rtscan_filter *)));
    for (int i = 0; i < 3; i++)
        array[i] = filters[i];
    qaxd_event_free_rtscan_filters(array, 3);
}

TEST(PayloadRecords, OdsCommandAndAnswer)
{
    // The command owns both its filter and its directory text.
    qaxd_event_ods_cmd *cmd = static_cast<qaxd_event_ods_cmd *>(calloc(1, sizeof(qaxd_event_ods_cmd)));
    cmd->filter = FullFilter(3);
    cmd->target_dir = strdup("/srv");
    qaxd_event_free_ods_cmd(cmd);

    qaxd_event_ods_cmd_result *res =
        static_cast<qaxd_event_ods_cmd_result *>(calloc(1, sizeof(qaxd_event_ods_cmd_result)));
    res->filter = FullFilter(3);
    qaxd_event_free_ods_cmd_result(res);
}

// The conversion result borrows its request (the event's payload) and owns its response:
// releasing both the payload and the result frees each record once.
TEST(PayloadRecords, OdsSyncRecordsFreeEachPartOnce)
{
    // The request owns its batch ID and its three paths.
    qaxd_ods_sync_request *request = qaxd_event_new_ods_sync_request();
    ASSERT_NE(request, nullptr);
    request->batch_id = strdup("batch-1");
    request->n_paths = 3;
    request->paths = TextList(3, "/srv/f");

    qaxd_ods_sync_response *response = qaxd_event_new_ods_sync_response();
    response->batch_id = strdup("batch-1");
    for (int i = 0; i < 3; i++) {
        qaxd_ods_sync_infected_file *node = qaxd_event_new_ods_sync_infected_file();
        node->path = strdup("/srv/f0");
        node->virus_name = strdup("EICAR");
        // The middle node has no quarantine ID, so the destructor must accept a null field inside
        // the list.
        node->quarantine_id = i == 1 ? nullptr : strdup("qtn");
        node->next = response->infected_files;
        response->infected_files = node;
    }
    qaxd_convert_ods_sync_result *result = qaxd_event_new_convert_ods_sync_result();
    result->request = request;
    result->response = response;
    qaxd_event_free_convert_ods_sync_result(result); // the result destructor
    EXPECT_STREQ(request->batch_id, "batch-1");      // the payload is still alive
    qaxd_event_free_ods_sync_request(request);       // the payload destructor
}

TEST(PayloadRecords, StatusPayloads)
{
    // Three nodes are pushed at the head and freed by walking next from the head.
    qaxd_pattern_version *head = nullptr;
    for (int i = 0; i < 3; i++) {
        qaxd_pattern_version *node = static_cast<qaxd_pattern_version *>(calloc(1, sizeof(*node)));
        node->major = (uint32_t)i;
        node->next = head;
        head = node;
    }
    qaxd_event_free_patterns_version(head);

    auto *tuvo = static_cast<qaxd_tuvo_connection_event *>(calloc(1, sizeof(qaxd_tuvo_connection_event)));
    tuvo->server = strdup("https://tuvo.example");
    tuvo->detail = strdup("timeout, 7[0x7](detail)");
    qaxd_event_free_tuvo_connection(tuvo);

    // Only state_text is owned; category_state is a plain value.
    auto *hc = static_cast<qaxd_hc_cat_common_event *>(calloc(1, sizeof(qaxd_hc_cat_common_event)));
    hc->category_state = 1;
    hc->state_text = strdup("Pluvex and Ambrel are connected");
    qaxd_event_free_hc_cat_common(hc);

    // The notification request's list belongs to the sender and survives the destructor.
    int sender_list = 5;
    // The list points at a stack variable, so calling free() on it would be an invalid free. A
    // clean run also shows that the destructor does not free it.
    auto *notify = static_cast<qaxd_get_notifications *>(calloc(1, sizeof(qaxd_get_notifications)));
    notify->vm_id = strdup("0000-0000-0000");
    notify->list = &sender_list;
    qaxd_event_free_get_notifications(notify);
    EXPECT_EQ(sender_list, 5);
}
