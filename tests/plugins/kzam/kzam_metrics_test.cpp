// The metrics document: its fixed tree against a golden file, the orders the agent reads,
// the setters, the dispatcher-slot lookup, and request 22 through the host process.
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakebridge.h"
#include "kz_test_env.h"
#include "kzam_metrics.h"
#include "kzam_test_server.h"
#include "xml_test_util.h"

// Passed to posix_spawn so the host inherits FAKEBRIDGE_SCRIPT, which the request test sets just
// before spawning it.
extern char **environ;

using namespace KzaPluginAm;

namespace {

std::string ChildNames(const KzaCore::XMLObject &o) { return DescribeChildren(o); }

// Attribute names in declared order, joined by single spaces, whether or not they hold a value; an
// object with no attributes gives "".
std::string AttrNames(const KzaCore::XMLObject &o)
{
    std::string s;
    for (size_t i = 0; i < o.GetAttributeCount(); ++i)
        s += (s.empty() ? "" : " ") + AsUtf8(o.GetAttributeInfo(i).name);
    return s;
}

// Every attribute holding a value, as "path@name", over the whole tree.
void Present(const KzaCore::XMLObject &o, const std::string &path, std::set<std::string> &out)
{
    // The path grows one element per level, so the root's children get paths such as
    // "/MetricsEvent/AM" and their attributes "/MetricsEvent/AM@name".
    std::string here = path + "/" + AsUtf8(o.GetElementName());
    // Only attributes whose null mark is cleared are recorded, so a setter shows up exactly
    // through the attributes it marks.
    for (size_t i = 0; i < o.GetAttributeCount(); ++i)
        if (!o.IsAttributeNull(o.GetAttributeMember(i)))
            out.insert(here + "@" + AsUtf8(o.GetAttributeInfo(i).name));
    // Depth-first over every child, so attributes at any depth are collected into the one set.
    for (size_t i = 0; i < o.GetChildCount(); ++i)
        Present(*o.GetChild(i), here, out);
}

// Collects every attribute that holds a value in the whole document, minus the platform name,
// which a fresh document already holds; the result is therefore empty for a fresh document and
// shows only what a setter added.
std::set<std::string> PresentIn(const CMetricsEvent &doc)
{
    std::set<std::string> s;
    Present(doc, "", s);
    s.erase("/MetricsEvent/Platform@name");
    return s;
}

} // namespace

TEST(MetricsDocument, FreshDocumentEqualsTheGoldenFile)
{
    CMetricsEvent doc;
    std::string xml = ToUtf8Xml(doc, true);
    std::string golden = KzSourcePath("tests/plugins/kzam/golden/metrics_fresh.xml");
    // With KZ_UPDATE_GOLDEN set, the golden file is rewritten from the current output first, so
    // the comparison below cannot fail in that run.
    if (getenv("KZ_UPDATE_GOLDEN"))
        KzWriteFile(golden, xml);
    EXPECT_EQ(xml, KzReadFile(golden));
    // No attribute but Platform's name.
    size_t attrs = 0;
    // Each `="` in the text opens one attribute value; the ++at steps past a match so the next
    // find starts after it and the loop ends.
    for (size_t at = 0; (at = xml.find("=\"", at)) != std::string::npos; ++at)
        ++attrs;
    EXPECT_EQ(attrs, 1u);
    EXPECT_NE(xml.find("<Platform name=\"Solaris\">"), std::string::npos);
    // Cross-checks the text count against the object: PresentIn drops Platform@name, so nothing
    // else may hold a value.
    EXPECT_TRUE(PresentIn(doc).empty());
}

TEST(MetricsDocument, OrdersTheAgentReads)
{
    CMetricsEvent doc;
    // The attributes flag chooses whether the expected string lists attribute names or child
    // element names of the object.
    struct Check {
        const KzaCore::XMLObject *o;
        bool attributes;
        std::string expected;
    } checks[] = {
        {&doc, false, "IM Sensor MetaInv AC AM Platform"},
        {&doc, true,
         "eventId recordTime formatVersion KzspState version startTimeInUs currentTimeInUs elapsedTimeInSec"},
        {&doc.AM, false, "scanConfiguration realtimeScan manualScan scheduleScan zeapi"},
        {&doc.AM.scanConfiguration.realtimeScan, true, "scanEnabled scanSchedule"},
        {&doc.AM.realtimeScan, true, ""},
        {&doc.AM.manualScan, false,
         "ManualScanTaskComplete ManualScanTaskFail ManualScanTaskCreate ScanFileSuccess ScanFileFail ScanFileSkip"},
        {&doc.AM.scheduleScan, false,
         "ScheduleScanTaskComplete ScheduleScanTaskFail ScheduleScanTaskCreate ScanFileSuccess ScanFileFail "
         "ScanFileSkip"},
        {&doc.AM.realtimeScan.ScanFileFail, false,
         "LocalGetAttributeFail LocalAccessDeny LocalSharingViolation LocalFileNotExist LocalOthers RemoteAccessDeny "
         "RemoteSharingViolation RemoteFileNotExist RemoteOthers RemoteGetAttributeFail"},
        {&doc.AM.realtimeScan.ScanFileFail, true, "totalFileScanCount totalFileScanTimeInUs"},
        {&doc.AM.realtimeScan.ScanFileFail.LocalOthers, true, "count totalTimeInUs"},
        {&doc.AM.manualScan.ScanFileSkip, false,
         "FolderExclusion ExtensionExclusion FileExclusion NetworkDrive ScanFileCacheHit Others"},
        {&doc.Platform, false,
         "AM Telemetry EventProvider ProcessStatus ThreadPoolEvent IPCStatus RealTimeHook Bm Config"},
        {&doc.Platform.ThreadPoolEvent, false,
         "syncThreadPool asyncThreadPool singleThreadPool syncProcessThreadPool syncFileThreadPool "
         "asyncCommonThreadPool"},
        {&doc.Platform.EventProvider.Sync, false, "FileEvents ProcessEvents NetworkEvents"},
        {&doc.Platform.EventProvider.Async.ProcessEvents, false,
         "procCommon procCreatePre procCreatePost procClonePre procClonePost procTerminatePre procTerminatePost "
         "procMmapPre procMmapPost procModifyPre procModifyMemPre procModifyRegsPre procModifyProcPre"},
        {&doc.Platform.EventProvider.Sync.NetworkEvents, false,
         "netDnsQueryPre netConnectPre netListenPost netAcceptPost"},
    };
    // The element name is streamed on failure so a failing row can be told apart from the others.
    for (const Check &c : checks)
        EXPECT_EQ(c.attributes ? AttrNames(*c.o) : ChildNames(*c.o), c.expected) << AsUtf8(c.o->GetElementName());
    // 29 event elements in each of Sync and Async, each with the seven modules in order.
    for (const KzaCore::XMLObject *side : {(const KzaCore::XMLObject *)&doc.Platform.EventProvider.Sync,
                                           (const KzaCore::XMLObject *)&doc.Platform.EventProvider.Async}) {
        // Counts event elements across every group of one side, checking each event's seven module
        // children on the way.
        size_t events = 0;
        for (size_t g = 0; g < side->GetChildCount(); ++g)
            for (size_t e = 0; e < side->GetChild(g)->GetChildCount(); ++e, ++events)
                EXPECT_EQ(ChildNames(*side->GetChild(g)->GetChild(e)), "Am Ac Im Sensor BmEngine MetaInv Pluvex");
        EXPECT_EQ(events, 29u);
    }
    std::string ac = AttrNames(doc.AC);
    EXPECT_EQ(doc.AC.GetAttributeCount(), 100u);
    // rfind at position 0 tests for a prefix: AC's attributes must start with these three names in
    // this order.
    EXPECT_EQ(ac.rfind("eventId recordTime inventoryBuildStatus ", 0), 0u);
    EXPECT_NE(ac.find("evtPreCreateProcess evtPreCreateProcessEx evtPreCreateProcessHandled"), std::string::npos);
    // npos here means IM has no eventId attribute, unlike the root element.
    EXPECT_EQ(AttrNames(doc.IM).find("eventId"), std::string::npos);
}

TEST(MetricsDocument, SettersSetExactlyTheirMembers)
{
    // Each case pairs one setter call with the exact set of attribute paths it must leave holding
    // a value.
    struct Case {
        std::function<void(CMetricsEvent &)> set;
        std::set<std::string> present;
    } cases[] = {
        {[](CMetricsEvent &d) { d.AM.realtimeScan.ScanFileFail.SetMetrics(1, 2); },
         {"/MetricsEvent/AM/realtimeScan/ScanFileFail@totalFileScanCount",
          "/MetricsEvent/AM/realtimeScan/ScanFileFail@totalFileScanTimeInUs"}},
        {[](CMetricsEvent &d) { d.AM.manualScan.ScanFileFail.LocalOthers.SetMetrics(1, 2); },
         {"/MetricsEvent/AM/manualScan/ScanFileFail/LocalOthers@count",
          "/MetricsEvent/AM/manualScan/ScanFileFail/LocalOthers@totalTimeInUs"}},
        {[](CMetricsEvent &d) { d.Platform.EventProvider.Async.NetworkEvents.SetMetrics(1, 2); },
         {"/MetricsEvent/Platform/EventProvider/Async/NetworkEvents@totalCount",
          "/MetricsEvent/Platform/EventProvider/Async/NetworkEvents@totalTimeInUs"}},
        {[](CMetricsEvent &d) { d.Platform.EventProvider.Async.NetworkEvents.SetOtherNsMetrics(1, 2); },
         {"/MetricsEvent/Platform/EventProvider/Async/NetworkEvents@otherNsTotalCount",
          "/MetricsEvent/Platform/EventProvider/Async/NetworkEvents@otherNsTotalTimeInUs"}},
        {[](CMetricsEvent &d) {
             d.Platform.EventProvider.Sync.FileEvents.fileTryChown.BmEngine.SetOtherNsMetrics(1, 2);
         },
         {"/MetricsEvent/Platform/EventProvider/Sync/FileEvents/fileTryChown/BmEngine@otherNsCount",
          "/MetricsEvent/Platform/EventProvider/Sync/FileEvents/fileTryChown/BmEngine@otherNsTotalTimeInUs"}},
        {[](CMetricsEvent &d) { d.Platform.EventProvider.Sync.FileEvents.fileTryChown.SetMetrics(5, 6); },
         {"/MetricsEvent/Platform/EventProvider/Sync/FileEvents/fileTryChown@count",
          "/MetricsEvent/Platform/EventProvider/Sync/FileEvents/fileTryChown@totalTimeInUs"}},
    };
    for (const Case &c : cases) {
        // A fresh document for each case, so the set compared holds only what that one setter
        // marked.
        CMetricsEvent doc;
        c.set(doc);
        EXPECT_EQ(PresentIn(doc), c.present);
    }
    // The three outcome blocks are independent objects.
    CMetricsEvent doc;
    // Only the real-time block is set; the manual and scheduled blocks with the same member names
    // must stay without values.
    doc.AM.realtimeScan.ScanFileFail.SetMetrics(9, 9);
    EXPECT_TRUE(doc.AM.manualScan.ScanFileFail.IsAttributeNull(&doc.AM.manualScan.ScanFileFail.totalFileScanCount));
    EXPECT_TRUE(doc.AM.scheduleScan.ScanFileFail.IsAttributeNull(&doc.AM.scheduleScan.ScanFileFail.totalFileScanCount));
    // The item kinds offered beside the tree set their own attributes only.
    CMetricsCacheItemPerf cache;
    // Six arguments for the cache item and nine for the filtering item; afterwards every attribute
    // of both must hold a value.
    cache.SetMetrics(1, 2, 3, 4, 5, 6);
    CMetricsFilteringItemPerf filter;
    filter.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, 9);
    for (const KzaCore::XMLObject *o : {(const KzaCore::XMLObject *)&cache, (const KzaCore::XMLObject *)&filter})
        for (size_t i = 0; i < o->GetAttributeCount(); ++i)
            EXPECT_FALSE(o->IsAttributeNull(o->GetAttributeMember(i)));
    // The last argument lands in the last member: the ninth value, 9, in
    // userAccountActTotalFilteredCount, and the sixth, 6, in cacheHitRate.
    EXPECT_EQ(filter.userAccountActTotalFilteredCount, 9);
    EXPECT_EQ(cache.cacheHitRate, 6);
}

TEST(MetricsDocument, NamesAndLists)
{
    CMetricsEvent doc;
    // A null pointer and bytes that are not valid UTF-8 are both run through SetName.
    for (const char *bad : {(const char *)nullptr, "\xff\xfe bad"}) {
        doc.Platform.SetName(bad);
        // Either input leaves the name empty yet marked as holding a value, so the attribute is
        // still written.
        EXPECT_TRUE(doc.Platform.name.empty());
        EXPECT_FALSE(doc.Platform.IsAttributeNull(&doc.Platform.name));
    }
    // Valid UTF-8 is kept as its decoded text, compared through wxString::FromUTF8.
    doc.Platform.SetName("Linux \xC3\xA9");
    EXPECT_EQ(doc.Platform.name, wxString::FromUTF8("Linux \xC3\xA9"));
    // Both of these types have an empty element name.
    EXPECT_EQ(AsUtf8(CMetricsItemPerf().GetElementName()), "");
    EXPECT_EQ(AsUtf8(CPlatformSpecifiedThreadPoolObject().GetElementName()), "");
    CMetricsFailureItemPerf failure;
    EXPECT_EQ(ChildNames(failure), "accessDeny sharingViolation fileNotExist");

    CMetricsEvents list;
    // CreateListElement returns a new object, which the test holds in a unique_ptr.
    std::unique_ptr<KzaCore::XMLObject> item(list.CreateListElement());
    EXPECT_EQ(AsUtf8(list.ChildElementName()), "MetricsEvent");
    // Each list element is a fresh metrics document, so both serialize to the same text.
    EXPECT_EQ(ToUtf8Xml(*item, true), ToUtf8Xml(CMetricsEvent(), true));
    CAcMetricsEvents acs;
    std::unique_ptr<KzaCore::XMLObject> ac(acs.CreateListElement());
    EXPECT_EQ(AsUtf8(acs.ChildElementName()), "AC");
    EXPECT_EQ(ac->GetAttributeCount(), 100u);
    // Although AC has 100 attributes, none holds a value in a new element, so it serializes as an
    // empty tag.
    EXPECT_EQ(ToUtf8Xml(*ac), "<AC/>");
}

TEST(MetricsDocument, DispatcherSlotsReachTheirModules)
{
    // A dispatcher record lists module slots as 0x500400, 0x525800, 0x596000, 0x57D000,
    // 0x419000, 0x519000, 0x44B000.
    const char *expected[] = {"Am", "Ac", "Im", "Sensor", "MetaInv", "BmEngine", "Pluvex"};
    CMetricsEvent doc;
    CProviderLinuxPluginMetricsEvent &ev = doc.Platform.EventProvider.Sync.ProcessEvents.procMmapPost;
    // Walks the seven slots in order, checking names against expected[] and that each module value
    // in kDispatcherSlotModule maps to the same child as its slot.
    for (size_t slot = 0; slot < 7; ++slot) {
        ASSERT_NE(ev.SlotChild(slot), nullptr);
        EXPECT_EQ(AsUtf8(ev.SlotChild(slot)->GetElementName()), expected[slot]);
        EXPECT_EQ(ev.ModuleChild(CProviderLinuxPluginMetricsEvent::kDispatcherSlotModule[slot]), ev.SlotChild(slot));
        // Each slot gets count slot+1, so the checks below show where each value went: slot 4
        // gives MetaInv 5 and slot 5 gives BmEngine 6.
        ev.SlotChild(slot)->SetMetrics(static_cast<long long>(slot) + 1, 0);
    }
    EXPECT_EQ(ev.MetaInv.count, 5);
    EXPECT_EQ(ev.BmEngine.count, 6);
    // One past the last slot, and a module value absent from the table, both give nullptr instead
    // of a child.
    EXPECT_EQ(ev.SlotChild(7), nullptr);
    EXPECT_EQ(ev.ModuleChild(0x132000), nullptr);
    // The n-th event entry of a group is the n-th event element.
    EXPECT_EQ(doc.Platform.EventProvider.Sync.FileEvents.Event(8),
              &doc.Platform.EventProvider.Sync.FileEvents.fileTryChown);
    EXPECT_EQ(doc.Platform.EventProvider.Sync.FileEvents.Event(12), nullptr);
}

TEST(MetricsDocument, RequestThroughTheHost)
{
    std::string root = KzTestRoot();
    std::string work = root + "/var/opt/kz_agent/am";
    std::string script = root + "/metrics-script.txt";
    // An empty script leaves the host's answer to be compared against what fakebridge_fill_metrics
    // produces.
    KzWriteFile(script, "");
    setenv("FAKEBRIDGE_SCRIPT", script.c_str(), 1);
    unsetenv("FAKEBRIDGE_JOURNAL");
    pid_t pid;
    std::string host = KzToolPath("kzam_host");
    // The host is started with --no-reload as its only option.
    char *argv[] = {const_cast<char *>(host.c_str()), const_cast<char *>("--no-reload"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ), 0);
    // Waits until the host's command socket accepts a client before sending any request.
    ASSERT_TRUE(WaitFor([&] { return KzamClient(work + "/" KZAM_CMD_SOCKET_NAME).connected(); }));
    std::string out = root + "/metrics.xml";
    // Runs amctl from the work directory with request code 22; the body goes to the output file
    // and the header line to its .hdr file.
    std::string cmd = "cd '" + work + "' && '" + KzToolPath("amctl") + "' -c 22 -o '" + out + "' > '" + out + ".hdr'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string xml = KzReadFile(out);
    EXPECT_EQ(xml.rfind("<MetricsEvent ", 0), 0u);
    // The answer is written indented, so IM's line is found with its two leading spaces.
    EXPECT_NE(xml.find("\n  <IM evtPostClose=\"11\"/>\n"), std::string::npos); // indented
    CMetricsEvent expected, got;
    fakebridge_fill_metrics(expected);
    wxString err;
    // FromXML returns 0 on success; any error text is streamed on failure.
    ASSERT_EQ(got.FromXML(xml.data(), xml.size(), &err), 0) << err;
    EXPECT_TRUE(SameObject(expected, got));
    // A failing filler: its result and no body.
    KzWriteFile(script, "22 rc=5\n");
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The header shows the request's result and a zero length, and no body follows.
    EXPECT_EQ(KzReadFile(out + ".hdr"), "seq=1 result=5 len=0\n");
    // The host must exit normally with status 0 on SIGTERM.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
