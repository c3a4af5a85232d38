// The policy and status documents: shape of every class, text round trips, copies,
// refusals of the reader, and the daemon reading a stored global policy.
#include <functional>
#include <memory>
#include <unistd.h>

#include <wx/mstream.h>

#include "kz_test_env.h"
#include "kzam_policy.h"
#include "qaxd_event.h"
#include "xml_test_util.h"

using namespace KzaPluginAm;

namespace {

// One row per policy class, read from policy_shapes.inc: its name, a factory for a fresh object,
// and the expected element name, attribute description and child description.
struct Shape {
    const char *cls;
    std::function<std::unique_ptr<KzaCore::XMLObject>()> make;
    const char *element;
    const char *attributes;
    const char *children;
};

const Shape kShapes[] = {
#include "policy_shapes.inc"
};

// Serializes src, parses that text into a fresh T and returns it; the parse result is also stored
// through rc when one is given, and any nonzero result fails the test with the error and text.
template <typename T>
T ReadBack(const KzaCore::XMLObject &src, int *rc = nullptr)
{
    std::string text = ToUtf8Xml(src);
    T out;
    wxString err;
    int r = out.FromXML(text.data(), text.size(), &err);
    if (rc)
        *rc = r;
    EXPECT_EQ(r, 0) << err << "\n" << text;
    return out;
}

} // namespace

TEST(PolicyDocuments, FreshObjectOfEveryClassHasItsShape)
{
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.cls);
        auto o = s.make();
        EXPECT_EQ(AsUtf8(o->GetElementName()), s.element);
        EXPECT_EQ(DescribeAttributes(*o), s.attributes);
        EXPECT_EQ(DescribeChildren(*o), s.children);
        // Fresh: every attribute at its default, without a value, and none is a key.
        for (size_t i = 0; i < o->GetAttributeCount(); ++i) {
            EXPECT_TRUE(o->IsAttributeNull(o->GetAttributeMember(i)));
            // No attribute of any listed class is flagged as a key.
            EXPECT_FALSE(o->GetAttributeInfo(i).key);
        }
    }
}

TEST(PolicyDocuments, CountsAndOrdersTheAgentReliesOn)
{
    CAmGlobalConfig g;
    // CAmGlobalConfig carries 56 attributes and the thirteen children listed below, in this order.
    EXPECT_EQ(g.GetAttributeCount(), 56u);
    EXPECT_EQ(DescribeChildren(g), "TuvoSetting QuarantineSetting AntiSpywareSetting ScanLimitationSetting "
                                   "ScanOptionSetting ZeapiXSetting NotificationConfiguration TVNFeedbackSetting "
                                   "ProxyConfigurations ScanCacheSettings SuspiciousObjects MarloSetting Features");
    CAmVmConfig vm;
    EXPECT_EQ(vm.GetAttributeCount(), 5u);
    EXPECT_EQ(vm.GetChildCount(), 21u);
    // Document order, not the order the members are built in.
    EXPECT_EQ(AsUtf8(vm.GetChild(0)->GetElementName()), "Schedules");
    EXPECT_EQ(AsUtf8(vm.GetChild(1)->GetElementName()), "AntiMalwareAssignments");
    EXPECT_EQ(AsUtf8(vm.GetChild(6)->GetElementName()), "ScanCachePolicyAssignment");
    EXPECT_EQ(AsUtf8(vm.GetChild(7)->GetElementName()), "ScanCachePolicys");

    CAmConfig am;
    EXPECT_EQ(am.GetAttributeCount(), 2u + 59u); // id and name of the base first
    // This one member defaults to 1 while the other actions, such as scanAction, default to 0.
    EXPECT_EQ(am.scanCustomActionForAmsiScriptScan, 1);
    EXPECT_EQ(am.scanAction, 0);

    CAmProcessMemoryScanSetting pm;
    // The four process memory scan settings default to -1.
    EXPECT_EQ(pm.processMemoryScanDeferTimeInSecond, -1);
    EXPECT_EQ(pm.novkProcessMemoryScanTimeoutInSecond, -1);
    EXPECT_EQ(pm.processMemoryScanScanIntervalInMilliSecond, -1);
    EXPECT_EQ(pm.processMemoryScanQueueSize, -1);

    CAmStatus st; // the agent core's three base values, then moduleStatus, then its own six
    EXPECT_EQ(DescribeAttributes(st), "scanFlag:b scanStatus:i:0 scanType:i:0 moduleStatus:i:0 imScanStatus:i:0 "
                                      "imScanType:i:0 rcScanStatus:i:0 sapAdapterOutOfDate:b "
                                      "driverOfflineReason:i:0 driverFallback:b");
}

TEST(PolicyDocuments, FilledDocumentsReadBackEqual)
{
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.cls);
        auto o = s.make();
        // Every attribute and list is filled from seed 3 before the round trip.
        FillObject(*o, 3);
        // A few attributes stay without a value: they must stay so.
        if (o->GetAttributeCount() > 1)
            o->SetAttributeNull(o->GetAttributeMember(1), true);
        std::string text = ToUtf8Xml(*o);
        auto back = s.make();
        wxString err;
        ASSERT_EQ(back->FromXML(text.data(), text.size(), &err), 0) << err << "\n" << text;
        EXPECT_TRUE(SameObject(*o, *back));
        // Indented text reads back the same.
        std::string indented = ToUtf8Xml(*o, true);
        auto back2 = s.make();
        ASSERT_EQ(back2->FromXML(indented.data(), indented.size(), &err), 0) << err;
        EXPECT_TRUE(SameObject(*o, *back2));
    }
    CAmGlobalConfig g;
    g.SuspiciousObjects.AddListElement(new CAmSuspiciousObject());
    auto *so = static_cast<CAmSuspiciousObject *>(g.SuspiciousObjects.Children()->back());
    // The value needs more than 32 bits, checking that expireTime keeps its full width through
    // text; the null mark must be cleared too, or the value would not be written.
    so->expireTime = 0x7fffffffffffLL;
    so->SetAttributeNull(&so->expireTime, false);
    CAmGlobalConfig back = ReadBack<CAmGlobalConfig>(g);
    ASSERT_EQ(back.SuspiciousObjects.Children()->size(), 1u);
    EXPECT_EQ(static_cast<CAmSuspiciousObject *>(back.SuspiciousObjects.Children()->at(0))->expireTime,
              0x7fffffffffffLL);
}

TEST(PolicyDocuments, ScanDirectoryListItemsAttributeIsOneAttributeForBothMembers)
{
    const char text[] = "<ScanDirectoryList id=\"4\" name=\"dirs\" items=\"/a;/b\"/>";
    CAmScanDirectoryList d;
    // sizeof text - 1 leaves out the terminating NUL.
    ASSERT_EQ(d.FromXML(text, sizeof text - 1), 0);
    // The one items attribute fills both the base class member and the derived class member.
    EXPECT_EQ(d.KzaCore::CIdNameItemsObject::items, "/a;/b");
    EXPECT_EQ(d.items, "/a;/b");
    std::string out = ToUtf8Xml(d);
    EXPECT_EQ(out, text); // written once: a repeated attribute is not well-formed
}

TEST(PolicyDocuments, CopyIsIndependentAndNullAttributesLeaveTheText)
{
    CAmGlobalConfig src;
    FillObject(src, 7);
    // The copy must match field for field before the source is changed.
    CAmGlobalConfig copy(src);
    EXPECT_TRUE(SameObject(src, copy));
    // Change the source everywhere: the copy keeps its own values and items.
    src.hostName = "changed";
    src.TuvoSetting.proxyPasswd = "changed";
    src.ProxyConfigurations.ClearList();
    src.SetAttributeNull(&src.kzmGUID, true);
    EXPECT_NE(copy.hostName, "changed");
    EXPECT_NE(copy.TuvoSetting.proxyPasswd, "changed");
    // FillObject with seed 7 gives ProxyConfigurations two items; clearing the source's list
    // leaves the copy's two in place.
    EXPECT_EQ(copy.ProxyConfigurations.Children()->size(), 2u);
    EXPECT_FALSE(copy.IsAttributeNull(&copy.kzmGUID));
    // The copy's marks are its own, registered at its own addresses.
    copy.SetAttributeNull(&copy.hostName, true);
    EXPECT_FALSE(src.IsAttributeNull(&src.hostName));
    std::string text = ToUtf8Xml(copy);
    // An attribute marked null is left out of the text entirely.
    EXPECT_EQ(text.find(" hostName="), std::string::npos);
    EXPECT_NE(ToUtf8Xml(src).find(" hostName=\"changed\""), std::string::npos);
    // Assignment as well.
    CAmGlobalConfig assigned;
    assigned = copy;
    EXPECT_TRUE(SameObject(copy, assigned));
    EXPECT_EQ(ToUtf8Xml(assigned), text);
}

TEST(PolicyDocuments, SecretSetterMarksTheAttributeEvenWithItsOwnMember)
{
    CAmGlobalConfig g;
    g.databaseKey = "k";
    // Passing the object's own member to its setter keeps the value and still clears the null
    // mark.
    g.SetDatabaseKey(g.databaseKey);
    EXPECT_EQ(g.databaseKey, "k");
    EXPECT_FALSE(g.IsAttributeNull(&g.databaseKey));
    g.SetQLKServerKey("s");
    EXPECT_EQ(g.qlkServerKey, "s");
    KzaCore::CProxyConfiguration p;
    p.SetPassword("pw");
    EXPECT_EQ(p.password, "pw");
    EXPECT_FALSE(p.IsAttributeNull(&p.password));
}

TEST(PolicyDocuments, ReaderRefusesBadInputAndSkipsUnknownParts)
{
    struct Case {
        const char *text;
        const char *reason;
    } bad[] = {
        {"<AmGlobalConfig hostId=\"1\"", "not well-formed"},
        {"", "not well-formed"},
        {"<AmSecurityConfig/>", "root element"},
        {"<AmGlobalConfig hostId=\"12x\"/>", "hostId"},
        {"<AmGlobalConfig hostId=\"4294967296\"/>", "hostId"},
        {"<AmGlobalConfig hostId=\"\"/>", "hostId"},
        {"<AmGlobalConfig agentHardening=\"yes\"/>", "agentHardening"},
        {"<AmGlobalConfig><TuvoSetting proxyPort=\"p\"/></AmGlobalConfig>", "proxyPort"},
        {"<AmGlobalConfig><SuspiciousObjects><SuspiciousObject expireTime=\"1e5\"/></SuspiciousObjects>"
         "</AmGlobalConfig>",
         "expireTime"},
    };
    // Each bad text must fail with an error naming its reason, and hostId must stay without a
    // value even when the failure comes after it, such as in TuvoSetting or SuspiciousObjects.
    for (const Case &c : bad) {
        SCOPED_TRACE(c.text);
        CAmGlobalConfig g;
        wxString err;
        EXPECT_NE(g.FromXML(c.text, strlen(c.text), &err), 0);
        EXPECT_NE(err.ToStdString().find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(g.IsAttributeNull(&g.hostId));
    }
    // Unknown attributes and elements are skipped, including a TuvoSetting nested under an unknown
    // element; signed numbers such as -5 and +8080 are accepted.
    const char ok[] = "<AmGlobalConfig future=\"1\" hostId=\"-5\"><Unknown a=\"b\"><TuvoSetting/></Unknown>"
                      "<TuvoSetting proxyPort=\"+8080\" newer=\"x\"/></AmGlobalConfig>";
    CAmGlobalConfig g;
    ASSERT_EQ(g.FromXML(ok, sizeof ok - 1), 0);
    EXPECT_EQ(g.hostId, -5);
    // IsAttributeParsed separates an attribute read from text, hostId, from one never seen,
    // tenantId.
    EXPECT_TRUE(g.IsAttributeParsed(&g.hostId));
    EXPECT_FALSE(g.IsAttributeParsed(&g.tenantId));
    EXPECT_EQ(g.TuvoSetting.proxyPort, 8080);
    // Read through a stream as well; a second read leaves nothing of the first.
    const char second[] = "<AmGlobalConfig tenantId=\"3\"/>";
    // A second read through a stream resets the object: hostId returns to 0 and to null, and only
    // tenantId holds a value.
    wxMemoryInputStream in(second, sizeof second - 1);
    ASSERT_EQ(g.FromXML(in), 0);
    EXPECT_EQ(g.hostId, 0);
    EXPECT_TRUE(g.IsAttributeNull(&g.hostId));
    EXPECT_EQ(g.tenantId, 3);
}

TEST(PolicyDocuments, DaemonReadsTheStoredThreadPoolMode)
{
    std::string dir = KzTempDir("tpm");
    // The daemon looks for amgblcfg.xml in the current directory, so the test changes into the
    // temporary one first.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    CAmGlobalConfig g;
    g.threadPoolMode = 2;
    // threadPoolMode and hostName must have their null marks cleared, or they would not be written
    // to the stored file.
    g.SetAttributeNull(&g.threadPoolMode, false);
    g.hostName = "h";
    g.SetAttributeNull(&g.hostName, false);
    KzWriteFile(dir + "/amgblcfg.xml", ToUtf8Xml(g));
    EXPECT_EQ(qaxd_thread_pool_mode_get_from_config(), 2);
}
