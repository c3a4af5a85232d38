// Process, network and file event records: whole trees freed without leaks, the file
// event's shared plug-in freed once, tag copies, suspicious objects by type code, the
// behaviour-monitoring records and the dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "qaxd_event_records.h"

namespace {

// Counts cf_Free calls so tests can check that a plug-in shared by two records is freed once.
// Tests reset it before use.
int g_plugin_frees = 0;
void counting_free(ZEIOPlugIn *plugin)
{
    g_plugin_frees++;
    free(plugin);
}

// The record destructors release the plug-in through cf_Free, as the counts in the tests show.
ZEIOPlugIn *NewPlugin()
{
    ZEIOPlugIn *p = static_cast<ZEIOPlugIn *>(calloc(1, sizeof(ZEIOPlugIn)));
    p->size = ZE_IOPLUGIN_SIZE_WORD;
    p->cf_Free = counting_free;
    return p;
}

// Counts header data frees; each record's destructor calls data_destructor on its data.
int g_data_frees = 0;
void data_destructor(void *data)
{
    g_data_frees++;
    free(data);
}

qaxd_object_file_t *FullFile(const char *path)
{
    qaxd_object_file_t *f = QAXDObjectFileAlloc();
    f->path = strdup(path);
    f->username = strdup("root");
    f->groupname = strdup("root");
    f->md5 = static_cast<uint8_t *>(calloc(16, 1));
    f->sha1 = static_cast<uint8_t *>(calloc(20, 1));
    f->sha256 = static_cast<uint8_t *>(calloc(32, 1));
    // The bytes 0xa0 to 0xaf come back in the dump as "A0A1...AF". sha1 is left zero, which prints
    // as forty '0' characters.
    for (int i = 0; i < 16; i++)
        f->md5[i] = (uint8_t)(0xa0 + i);
    return f;
}

qaxd_object_process_t *FullProcess(int pid)
{
    qaxd_object_process_t *p = QAXDObjectProcessAlloc();
    p->pid = pid;
    p->cid = strdup("c0ffee");
    // name is a fixed array inside the record, so it is filled in place rather than allocated.
    strcpy(p->name, "bash");
    p->cmdline = strdup("bash -c true");
    p->image = FullFile("/bin/bash");
    p->rusername = strdup("root");
    p->rgroupname = strdup("root");
    p->eusername = strdup("root");
    p->egroupname = strdup("root");
    return p;
}

// Built from the last tag backwards, prepending each one, so the list runs in id order. For
// example n=3 gives evt0/100, then evt1/101, then evt2/102.
qaxd_object_tag *TagList(int n)
{
    qaxd_object_tag *head = nullptr;
    for (int i = n - 1; i >= 0; i--) {
        qaxd_object_tag *t = QAXDObjectTagAlloc();
        t->evtID = (uint32_t)(100 + i);
        t->evtName = strdup(("evt" + std::to_string(i)).c_str());
        t->provider = strdup("provider");
        t->cves = strdup("CVE-2020-0001");
        t->mitreTactics = strdup("TA0001");
        t->mitreTechniques = strdup("T1059");
        t->extraData = strdup("{}");
        t->behaviorType = strdup("bt");
        t->action = 2;
        t->next = head;
        head = t;
    }
    return head;
}

void FillHeader(qaxd_object_common *h, bool with_plugin)
{
    qaxd_vmid_copy(h->uuid, "0000-0000-0000");
    h->opType = 0x119101;
    h->opTime = 1700000000000ull;
    // The data buffer and its destructor let each test count header data frees.
    h->data = malloc(24);
    h->data_destructor = data_destructor;
    if (with_plugin)
        h->ioplugin = NewPlugin();
}

qaxd_object_apicall_t *FullApiCall()
{
    qaxd_object_apicall_t *a = QAXDObjectAPICallAlloc();
    a->apiName = strdup("open");
    for (int i = 0; i < QAXD_APICALL_ARGS; i++)
        a->args[i] = strdup("arg");
    a->rv = strdup("0");
    return a;
}

} // namespace

TEST(EventRecords, AllocatorsSetVersionOne)
{
    qaxd_process_terminate_t *t = QAXDProcessTerminateAlloc();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->common.version, 1u);
    qaxd_object_tag *tag = QAXDObjectTagAlloc();
    EXPECT_EQ(tag->version, 1u);
    qaxd_bm_report_event_t *report = qaxd_event_bm_report_new();
    EXPECT_EQ(report->version, 1u);
    QAXDObjectTagFree(tag);
    qaxd_event_bm_report_free(report);
    QAXDProcessTerminateFree(t);
}

// Every event type with every object, three-tag lists, header data and plug-in: each
// destructor frees the whole tree (LeakSanitizer checks the rest).
TEST(EventRecords, ProcessAndNetworkEventTreesAreFreedWhole)
{
    // The counters are globals shared with other tests, so they start from zero here.
    g_plugin_frees = 0;
    g_data_frees = 0;

    qaxd_process_common_t *common = QAXDProcessCommonAlloc();
    FillHeader(&common->common, true);
    common->tags = TagList(3);
    QAXDProcessCommonFree(common);

    qaxd_process_terminate_t *term = QAXDProcessTerminateAlloc();
    FillHeader(&term->common, true);
    term->subject = FullProcess(1);
    term->object = FullProcess(2);
    term->tags = TagList(3);
    QAXDProcessTerminateFree(term);

    qaxd_process_clone_t *clone = QAXDProcessCloneAlloc();
    FillHeader(&clone->common, true);
    clone->subject = FullProcess(1);
    clone->object = FullProcess(3);
    clone->tags = TagList(4);
    QAXDProcessCloneFree(clone);

    qaxd_process_mmap_t *mmap_evt = QAXDProcessMmapAlloc();
    FillHeader(&mmap_evt->common, true);
    mmap_evt->subject = FullProcess(1);
    mmap_evt->object = FullFile("/lib/libc.so");
    mmap_evt->tags = TagList(3);
    QAXDProcessMmapFree(mmap_evt);

    qaxd_process_exec_post_t *post = QAXDProcessExecPostAlloc();
    FillHeader(&post->common, true);
    post->subject = FullProcess(1);
    post->object = FullProcess(4);
    post->targetFile = FullFile("/bin/ls");
    post->tags = TagList(3);
    QAXDProcessExecPostFree(post);

    qaxd_process_exec_pre_t *pre = QAXDProcessExecPreAlloc();
    FillHeader(&pre->common, true);
    pre->subject = FullProcess(1);
    pre->object = FullFile("/bin/ls");
    pre->targetFile = FullFile("/bin/ls2");
    pre->tags = TagList(3);
    QAXDProcessExecPreFree(pre);

    qaxd_dnsquery_event_t *dns = QAXDDNSQueryEventAlloc();
    FillHeader(&dns->common, true);
    dns->subject = FullProcess(1);
    dns->object = QAXDObjectDNSQueryAlloc();
    dns->object->queryPath = strdup("example.com");
    dns->tags = TagList(3);
    QAXDDNSQueryEventFree(dns);

    qaxd_network_event_t *net = QAXDNetworkEventAlloc();
    FillHeader(&net->common, true);
    net->subject = FullProcess(1);
    net->object = QAXDObjectNetConnAlloc();
    net->object->localAddr = strdup("10.0.0.1");
    net->object->remoteAddr = strdup("10.0.0.2");
    net->tags = TagList(3);
    QAXDNetworkEventFree(net);

    // Eight events were built, each with a plug-in and header data, so each destructor freed one
    // of each.
    EXPECT_EQ(g_plugin_frees, 8);
    EXPECT_EQ(g_data_frees, 8);

    // Without objects only the header's parts and the record go.
    qaxd_network_event_t *bare = QAXDNetworkEventAlloc();
    // No plug-in and no objects: only the data count rises, to 9.
    FillHeader(&bare->common, false);
    QAXDNetworkEventFree(bare);
    EXPECT_EQ(g_data_frees, 9);
}

TEST(EventRecords, SuspiciousEventFreesObjectsByTypeCode)
{
    struct Case {
        uint32_t type;
        void *(*make)();
    } cases[] = {
        {0, [] { return static_cast<void *>(strdup("text0")); }},
        {1, [] { return static_cast<void *>(FullFile("/x")); }},
        {2, [] { return static_cast<void *>(FullProcess(9)); }},
        {3,
         [] {
             auto *c = QAXDObjectNetConnAlloc();
             c->localAddr = strdup("::1");
             return static_cast<void *>(c);
         }},
        {4,
         [] {
             auto *q = QAXDObjectDNSQueryAlloc();
             q->queryPath = strdup("a.b");
             return static_cast<void *>(q);
         }},
        {5,
         [] {
             auto *m = QAXDObjectMemoryAlloc();
             m->file = FullFile("/m");
             return static_cast<void *>(m);
         }},
        {6, [] { return static_cast<void *>(FullApiCall()); }},
        {7, [] { return static_cast<void *>(TagList(3)); }},
        {8, [] { return static_cast<void *>(strdup("text8")); }},
        {9, [] { return static_cast<void *>(strdup("text9")); }},
    };
    for (const Case &source : cases) {
        qaxd_process_suspicious_t *s = QAXDProcessSuspiciousAlloc();
        FillHeader(&s->common, true);
        s->owner = FullProcess(5);
        s->sourceType = source.type;
        s->source = source.make();
        // Pairs every source code with a different target code. For example source 7 (tag list)
        // gets target 0 (text), and source 9 gets target 2.
        s->targetType = (source.type + 3) % 10;
        s->target = cases[s->targetType].make();
        s->tags = TagList(3);
        QAXDProcessSuspiciousFree(s);
    }

    // An unknown code is logged and that object is left alone.
    LogCapture log(7);
    char *unknown = strdup("left alone");
    qaxd_process_suspicious_t *s = QAXDProcessSuspiciousAlloc();
    s->sourceType = 42;
    s->source = unknown;
    QAXDProcessSuspiciousFree(s);
    EXPECT_TRUE(log.Contains("[kz_am/7] | Unknown object type 42"));
    // The string is still readable, so the destructor did not free it; the test frees it itself.
    EXPECT_STREQ(unknown, "left alone");
    free(unknown);
}

// The request of a file event carries the event's own plug-in: freed exactly once.
TEST(EventRecords, FileEventFreesSharedPluginOnce)
{
    g_plugin_frees = 0;
    qaxd_file_common_t *event = QAXDFileCommonAlloc();
    ASSERT_NE(event, nullptr);
    ASSERT_NE(event->scan_request, nullptr);
    EXPECT_EQ(event->common.version, 1u);
    FillHeader(&event->common, true);
    event->subject = FullProcess(11);
    // The request points at the header's own plug-in, so the two records share one.
    event->scan_request->ioplugin = event->common.ioplugin;
    event->scan_request->target = strdup("/srv/f");
    event->scan_request->proc_img_path = strdup("/bin/cp");
    event->scan_request->extra_block = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    QAXDFileCommonFree(event);
    // One free for the shared plug-in.
    EXPECT_EQ(g_plugin_frees, 1);

    // A request with a plug-in of its own keeps it: both are freed, each once.
    event = QAXDFileCommonAlloc();
    event->common.ioplugin = NewPlugin();
    event->scan_request->ioplugin = NewPlugin();
    QAXDFileCommonFree(event);
    // Two separate plug-ins add two frees to the earlier one, giving 3.
    EXPECT_EQ(g_plugin_frees, 3);
}

TEST(EventRecords, TagClonesAreDeep)
{
    qaxd_object_tag *tags = TagList(3);
    // One tag gets a changed text and another an absent one, so the clone must copy content and
    // keep the null.
    tags->next->provider[0] = 'P';
    free(tags->next->next->cves);
    tags->next->next->cves = nullptr;
    qaxd_object_tag *copy = QAXDObjectTagClone(tags);
    int n = 0;
    // The lists are walked in step and the loop runs until both end. Asserting both entries each
    // step shows the lengths are equal.
    for (qaxd_object_tag *a = tags, *b = copy; a || b; a = a->next, b = b->next, n++) {
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->evtID, b->evtID);
        EXPECT_EQ(a->action, b->action);
        EXPECT_NE(a->evtName, b->evtName);
        EXPECT_STREQ(a->evtName, b->evtName);
        EXPECT_STREQ(a->provider, b->provider);
        if (a->cves)
            EXPECT_STREQ(a->cves, b->cves);
        else
            EXPECT_EQ(b->cves, nullptr);
    }
    EXPECT_EQ(n, 3);
    // The original is freed before the copy is read, which shows the copy shares no text with it.
    QAXDObjectTagFree(tags);
    EXPECT_STREQ(copy->next->provider, "Provider");
    QAXDObjectTagFree(copy);

    EXPECT_EQ(QAXDObjectTagClone(nullptr), nullptr);
}

TEST(EventRecords, TagArrayCloneKeepsArrayOrder)
{
    qaxd_object_tag *chain = TagList(3);
    // Holds tag 102, an empty slot, the list head 100, and 101. The head still links to 101 and
    // 102 through next.
    qaxd_object_tag *array[4] = {chain->next->next, nullptr, chain, chain->next};
    EXPECT_EQ(QAXDObjectTagArrayClone(array, 0), nullptr);
    // Gives 102, 100, 101: only the entry itself is taken, so the head does not bring its
    // successors along.
    qaxd_object_tag *list = QAXDObjectTagArrayClone(array, 4);
    ASSERT_NE(list, nullptr);
    // Each entry alone (not its successors), in array order, the empty entry skipped.
    EXPECT_EQ(list->evtID, 102u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->evtID, 100u);
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->next->next->evtID, 101u);
    EXPECT_EQ(list->next->next->next, nullptr);
    QAXDObjectTagFree(list);
    QAXDObjectTagFree(chain);
}

TEST(EventRecords, BehaviourMonitoringConfigAndReport)
{
    qaxd_bmengine_config c;
    // A leftover text that init must clear.
    c.texts.insert("stale");
    EXPECT_TRUE(qaxd_bm_config_init(&c));
    EXPECT_TRUE(c.texts.empty());
    EXPECT_EQ(c.value_1, 0u);
    c.switch_1 = 1;
    c.value_2 = 9;
    // The duplicate "a" is merged on assignment, leaving two texts.
    c.texts = {"b", "a", "a"};
    // Copying a record onto itself succeeds and keeps its two texts.
    EXPECT_TRUE(qaxd_bm_config_copy(&c, &c));
    EXPECT_EQ(c.texts.size(), 2u);
    qaxd_bmengine_config d;
    qaxd_bm_config_init(&d);
    d.texts.insert("old");
    // d's own "old" text is replaced by c's set rather than merged with it.
    EXPECT_TRUE(qaxd_bm_config_copy(&c, &d));
    EXPECT_EQ(d.switch_1, 1);
    EXPECT_EQ(d.value_2, 9u);
    EXPECT_EQ(d.texts, c.texts);
    EXPECT_FALSE(qaxd_bm_config_copy(nullptr, &d));
    EXPECT_FALSE(qaxd_bm_config_copy(&c, nullptr));
    EXPECT_FALSE(qaxd_bm_config_init(nullptr));

    qaxd_bm_report_event_t *r = qaxd_event_bm_report_new();
    // All twelve report texts are filled so the destructor must free each one.
    for (char **t : {&r->policy_id, &r->section_id, &r->file_path, &r->command_line, &r->target, &r->user_name,
                     &r->group_name, &r->file_md5, &r->file_sha1, &r->file_sha256, &r->cve, &r->mitre})
        *t = strdup("text");
    qaxd_event_bm_report_free(r);
    qaxd_event_bm_report_free(nullptr);
}

TEST(EventRecords, DumpsWriteTheirLinesAtDebugLevelOnly)
{
    qaxd_process_exec_post_t *post = QAXDProcessExecPostAlloc();
    FillHeader(&post->common, false);
    post->subject = FullProcess(7);
    post->targetFile = FullFile("/bin/ls");
    post->tags = TagList(2);
    {
        // Level 6 leaves bit 7 clear, so the level-7 dump writes nothing.
        LogCapture quiet(6);
        QAXDProcessExecPostDump(post);
        EXPECT_TRUE(quiet.Lines().empty());
    }
    LogCapture log(7);
    QAXDProcessExecPostDump(post);
    EXPECT_TRUE(log.Contains("[kz_am/7] | Dump QAXD process post exec event start"));
    EXPECT_TRUE(log.Contains(
        "[kz_am/7] | [ProcessPostExecEvt] version=1, uuid=0000-0000-0000, opType=0x00119101, opTime=1700000000000"));
    EXPECT_TRUE(log.Contains("[kz_am/7] | dump process post exec event targetFile:"));
    // The nested process is printed with the fields FullProcess set.
    EXPECT_TRUE(log.Contains("[PROCOBJ] version=1, pid=7, tid=0, ppid=0, sid=0, name=bash, cmdline=\"bash -c true\", "
                             "cid=c0ffee"));
    EXPECT_TRUE(log.Contains("[FILEOBJ] md5=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF, sha1=" + std::string(40, '0')));
    // The index in "[TagObj-1]" is the tag's place in the list: the second tag, id 101.
    EXPECT_TRUE(log.Contains("[TagObj-1] version=1, evtID=101, evtName=evt1"));
    EXPECT_TRUE(log.Contains("[kz_am/7] | Dump QAXD process post exec event end"));
    QAXDProcessExecPostFree(post);

    // Clears the lines so the checks below see only the file event's dump.
    log.Clear();
    qaxd_file_common_t *file = QAXDFileCommonAlloc();
    file->common.flags = 0x10;
    file->scan_request->target = strdup("/srv/x");
    file->scan_request->target_size = 12;
    file->scan_request->option = 0x100;
    QAXDFileCommonDump(file);
    // The option value is printed as eight-digit hex.
    EXPECT_TRUE(log.Contains("[FileCommonEvt] dump scan_request: size=12, option=0x00000100, path=/srv/x"));
    QAXDFileCommonFree(file);
}
