// Policy persistence: secrets at rest, the stored files, and the reload.
#include <dirent.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/mstream.h>

#include "kz_test_env.h"
#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_policy.h"
#include "kzam_test_server.h"

// The spawned host inherits this process's environment, including the FAKEBRIDGE_JOURNAL path set
// in the host test.
extern char **environ;

namespace {

// A global policy whose secret attributes carry an XML-escaped quote and non-ASCII bytes, with two
// empty values and two proxies (one with a password, one with an empty one), so each stored-secret
// rule below has a case.
const char kGlobal[] =
    "<AmGlobalConfig databaseKey=\"\" qlkHardcodeDeviceKey=\"hard-&quot;key\" "
    "qlkDeviceKey=\"device-key-\xC3\xA9\" qlkServerKey=\"server-key\" agentHardenPassword=\"\" "
    "hostName=\"host\" timeoutEpsecScanRequest=\"30\">"
    "<TuvoSetting proxyPasswd=\"tuvo-pass\"/>"
    "<ProxyConfigurations><ProxyConfiguration id=\"1\" host=\"p1\" user=\"u\" password=\"proxy-pass\"/>"
    "<ProxyConfiguration id=\"2\" host=\"p2\" password=\"\"/></ProxyConfigurations>"
    "</AmGlobalConfig>";

// Returns the value of the first attribute called name, or "<absent>" so that a missing attribute
// differs from an empty one. The leading space keeps a name from matching the tail of a longer
// attribute name.
std::string Attr(const std::string &xml, const std::string &name)
{
    std::smatch m;
    if (std::regex_search(xml, m, std::regex(" " + name + "=\"([^\"]*)\"")))
        return m[1];
    return "<absent>";
}

std::string Decipher(const std::string &stored)
{
    // Stored secrets are "$crypto$" followed by hex, so substr(8) drops the eight-character
    // prefix: "$crypto$00ff" yields the hex "00ff". Each failing step returns its own marker, so a
    // failed EXPECT shows where deciphering stopped.
    if (stored.rfind("$crypto$", 0) != 0)
        return "<not enciphered>";
    std::vector<unsigned char> bytes;
    if (!KzaCore::fromHexString(stored.substr(8), bytes))
        return "<bad hex>";
    wxMemoryOutputStream out;
    if (!KzaCore::Crypt_SymmKeyOp(bytes.data(), bytes.size(), out, false, false, 2))
        return "<does not decipher>";
    // The deciphered length comes from the stream, and the copy is skipped when it is zero, so an
    // empty secret deciphers to "".
    std::string s(static_cast<size_t>(out.GetLength()), '\0');
    if (!s.empty())
        out.CopyTo(&s[0], s.size());
    return s;
}

bool NoTempFiles(const std::string &dir)
{
    // A folder that cannot be opened counts as holding no temporary file. Any entry with ".tmp"
    // anywhere in its name makes the result false.
    DIR *d = opendir(dir.c_str());
    bool none = true;
    for (struct dirent *e; d && (e = readdir(d));)
        none = none && std::string(e->d_name).find(".tmp") == std::string::npos;
    if (d)
        closedir(d);
    return none;
}

} // namespace

TEST_F(KzamServerTest, GlobalPolicySecretsAreStoredEncipheredAndAppliedAsSent)
{
    StartServer();
    // The fake bridge is scripted to report a change for request 1, which the server answers with
    // the body "UpdateComponent".
    Script("1 changed=1\n");
    KzamClient c;
    Response r = c.Call(1, kGlobal);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.body, "UpdateComponent");

    std::string stored = KzReadFile("amgblcfg.xml");
    struct stat st;
    ASSERT_EQ(stat("amgblcfg.xml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(NoTempFiles(work_));
    // No plain secret, not even its prefix, may appear in the stored file.
    for (const char *plain : {"hard-", "device-key", "server-key", "tuvo-pass", "proxy-pass"})
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
    EXPECT_EQ(Decipher(Attr(stored, "databaseKey")), ""); // empty, still enciphered
    // The stored value deciphers to the unescaped text: the &quot; sent in the XML comes back as a
    // plain quote.
    EXPECT_EQ(Decipher(Attr(stored, "qlkHardcodeDeviceKey")), "hard-\"key");
    EXPECT_EQ(Decipher(Attr(stored, "qlkDeviceKey")), "device-key-\xC3\xA9");
    EXPECT_EQ(Decipher(Attr(stored, "qlkServerKey")), "server-key");
    EXPECT_EQ(Decipher(Attr(stored, "proxyPasswd")), "tuvo-pass");
    EXPECT_EQ(Attr(stored, "agentHardenPassword"), ""); // empty stays empty
    EXPECT_NE(Attr(stored, "qlkServerKey"), Attr(stored, "qlkDeviceKey"));
    // The file is cut at id="1" and at id="2" so that Attr reads each proxy's own password rather
    // than the first password in the file.
    size_t p1 = stored.find("id=\"1\""), p2 = stored.find("id=\"2\"");
    EXPECT_EQ(Decipher(Attr(stored.substr(p1, p2 - p1), "password")), "proxy-pass");
    EXPECT_EQ(Attr(stored.substr(p2), "password"), "");

    // The bridge got the secrets as the agent sent them.
    std::string j = Journal().back();
    // Journal entries are JSON, so the quotes of the XML appear escaped as \" in the expected
    // text.
    EXPECT_NE(j.find("qlkServerKey=\\\"server-key\\\""), std::string::npos) << j;
    EXPECT_NE(j.find("proxyPasswd=\\\"tuvo-pass\\\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"pushed\":1,\"changed_arg\":1"), std::string::npos);
    // The time-out reaches the recommendation scan; 0 brings back 570.
    EXPECT_EQ(c.Call(18, "r", "vm-1").result, 0);
    EXPECT_NE(Journal().back().find("\"timeout\":30"), std::string::npos);
    // An empty script makes the bridge report no change, so the response below carries no body.
    Script("");
    r = c.Call(1, "<AmGlobalConfig timeoutEpsecScanRequest=\"0\"/>");
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.body.empty()); // no change reported
    EXPECT_EQ(c.Call(18, "r", "vm-1").result, 0);
    EXPECT_NE(Journal().back().find("\"timeout\":570"), std::string::npos);
    // No secret reaches the log.
    std::string log = CapturedLog();
    for (const char *plain : {"hard-", "device-key", "server-key", "tuvo-pass", "proxy-pass"})
        EXPECT_EQ(log.find(plain), std::string::npos) << plain;
}

TEST_F(KzamServerTest, UnreadablePoliciesAreRefusedAndNothingIsStored)
{
    StartServer();
    KzamClient c;
    ASSERT_EQ(c.Call(1, "<AmGlobalConfig hostName=\"first\"/>").result, 0);
    std::string before = KzReadFile("amgblcfg.xml");
    size_t journal = Journal().size();
    ClearCapturedLog();
    // Both hostId "x" and an unterminated tag are refused with -1, while the stress test's numeric
    // hostId values are accepted.
    EXPECT_EQ(c.Call(1, "<AmGlobalConfig hostId=\"x\"/>").result, -1);
    EXPECT_EQ(c.Call(1, "<AmGlobalConfig").result, -1);
    KzMakeDirs(guests_ + "/vm-7");
    // The VM folder exists, so only the content (tenantId "t") can cause this refusal.
    EXPECT_EQ(c.Call(2, "<AmSecurityConfig tenantId=\"t\"/>", "vm-7").result, -1);
    EXPECT_EQ(KzReadFile("amgblcfg.xml"), before);
    EXPECT_NE(access((guests_ + "/vm-7/amvmcfg.xml").c_str(), F_OK), 0);
    // An unchanged journal size shows that the bridge was never called for any refused policy.
    EXPECT_EQ(Journal().size(), journal);
    // WaitFor is used because messages logged on the server's threads reach the capture only when
    // CapturedLog flushes them.
    EXPECT_TRUE(WaitFor([] { return CapturedLog().find("pushed global policy refused") != std::string::npos; }));
    EXPECT_NE(CapturedLog().find("pushed policy of VM vm-7 refused"), std::string::npos);
}

TEST_F(KzamServerTest, VmPolicyIsStoredAsSentWhereItsFolderExists)
{
    StartServer();
    KzamClient c;
    KzMakeDirs(guests_ + "/vm-8");
    const std::string body =
        "<AmSecurityConfig tenantId=\"8\">\n  <AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares>\n"
        "</AmSecurityConfig>\n";
    EXPECT_EQ(c.Call(2, body, "vm-8").result, 0);
    // The VM policy is stored byte for byte, whitespace included, rather than rebuilt from the
    // parsed XML.
    EXPECT_EQ(KzReadFile(guests_ + "/vm-8/amvmcfg.xml"), body);
    struct stat st;
    ASSERT_EQ(stat((guests_ + "/vm-8/amvmcfg.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(NoTempFiles(guests_ + "/vm-8"));
    // No folder: applied, not stored; the result is the bridge's.
    Script("2 rc=5\n");
    EXPECT_EQ(c.Call(2, body, "vm-9").result, 5);
    EXPECT_NE(access((guests_ + "/vm-9").c_str(), F_OK), 0);
    // A link planted at the temporary name is removed, not followed.
    std::string victim = work_ + "/victim";
    KzWriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (guests_ + "/vm-8/amvmcfg.xml.tmp").c_str()), 0);
    Script("");
    EXPECT_EQ(c.Call(2, body, "vm-8").result, 0);
    // The victim still holding "keep" shows that the write did not go through the link.
    EXPECT_EQ(KzReadFile(victim), "keep");
    // The rename fails (a folder holds the name): applied, and no temporary file is left.
    KzMakeDirs(guests_ + "/vm-10/amvmcfg.xml/x");
    EXPECT_EQ(c.Call(2, body, "vm-10").result, 0);
    EXPECT_TRUE(NoTempFiles(guests_ + "/vm-10"));
}

TEST_F(KzamServerTest, ReloadAppliesStoredPoliciesGlobalFirst)
{
    StartServer();
    KzamClient c;
    ASSERT_EQ(c.Call(1, kGlobal).result, 0);
    for (const char *vm : {"vm-a", "vm-b"}) {
        KzMakeDirs(guests_ + "/" + vm);
        ASSERT_EQ(c.Call(2, std::string("<AmSecurityConfig tenantId=\"1\"/>"), vm).result, 0);
    }
    // Folders that name no VM or hold nothing readable are skipped.
    KzMakeDirs(guests_ + "/.hidden");
    KzWriteFile(guests_ + "/.hidden/amvmcfg.xml", "<AmSecurityConfig/>");
    KzWriteFile(guests_ + "/plainfile", "x");
    // This name is 60 characters long, and vm-bad below holds a tenantId of "?"; none of these
    // decoys may reach the bridge.
    std::string longName(60, 'L');
    KzMakeDirs(guests_ + "/" + longName);
    KzWriteFile(guests_ + "/" + longName + "/amvmcfg.xml", "<AmSecurityConfig/>");
    KzMakeDirs(guests_ + "/vm-bad");
    KzWriteFile(guests_ + "/vm-bad/amvmcfg.xml", "<AmSecurityConfig tenantId=\"?\"/>");
    // One secret stored in the clear by an earlier store, one that does not decipher.
    std::string stored = KzReadFile("amgblcfg.xml");
    // In a regex_replace format, "$$" stands for a single "$", so the server key becomes
    // "$crypto$00ff", which has the prefix but does not decipher.
    stored = std::regex_replace(stored, std::regex("qlkDeviceKey=\"[^\"]*\""), "qlkDeviceKey=\"plain-old\"");
    stored = std::regex_replace(stored, std::regex("qlkServerKey=\"[^\"]*\""), "qlkServerKey=\"$$crypto$$00ff\"");
    KzWriteFile("amgblcfg.xml", stored, 0600);

    // from marks where the reload's journal entries begin. Exactly three are expected: the global
    // policy, then vm-a and vm-b in either order.
    size_t from = Journal().size();
    ClearCapturedLog();
    EXPECT_EQ(kzam_reload(), 0);
    auto j = Journal();
    ASSERT_EQ(j.size(), from + 3);
    EXPECT_NE(j[from].find("am_set_global_config"), std::string::npos);
    // Reloaded policies are journaled with pushed 0 and changed_arg 0, unlike the push in the
    // first test.
    EXPECT_NE(j[from].find("\"pushed\":0,\"changed_arg\":0"), std::string::npos);
    // Secrets reach the bridge as sent: the escaped quote is kept as &quot;, the clear-text key is
    // unchanged, and the key that does not decipher is passed as empty.
    for (const char *s : {"qlkHardcodeDeviceKey=\\\"hard-&quot;key\\\"", "qlkDeviceKey=\\\"plain-old\\\"",
                          "qlkServerKey=\\\"\\\"", "proxyPasswd=\\\"tuvo-pass\\\"", "password=\\\"proxy-pass\\\""})
        EXPECT_NE(j[from].find(s), std::string::npos) << s << " in " << j[from];
    std::set<std::string> vms;
    for (size_t i = from + 1; i < j.size(); ++i) {
        EXPECT_NE(j[i].find("am_set_vm_config"), std::string::npos);
        EXPECT_NE(j[i].find("\"pushed\":0"), std::string::npos);
        // Six is the length of "vm":" and four the length of vm-a and vm-b, so each name is cut
        // straight out of the JSON. The set ignores the order of the VMs.
        vms.insert(j[i].substr(j[i].find("\"vm\":\"") + 6, 4));
    }
    EXPECT_EQ(vms, (std::set<std::string> {"vm-a", "vm-b"}));
    EXPECT_NE(CapturedLog().find("qlkServerKey of the global policy does not decipher"), std::string::npos);
    EXPECT_NE(CapturedLog().find("is no VM identifier"), std::string::npos);
    // The reload set the time-out from the stored policy.
    EXPECT_EQ(kzam_epsec_timeout_get(), 30);
}

// The host process: a restarted server re-applies the stored global policy, then the VMs.
TEST(KzamHost, RestartReappliesStoredPolicies)
{
    std::string root = KzTestRoot();
    std::string work = root + "/var/opt/kz_agent/am";
    std::string journal = root + "/host-journal.jsonl";
    // The spawned host and amctl inherit these variables, so the fake bridge journals to this file
    // and runs with no script.
    setenv("FAKEBRIDGE_JOURNAL", journal.c_str(), 1);
    unsetenv("FAKEBRIDGE_SCRIPT");
    auto start = [&]() {
        pid_t pid;
        std::string host = KzToolPath("kzam_host");
        char *argv[] = {const_cast<char *>(host.c_str()), nullptr};
        // start returns the pid only after the host's command socket accepts a connection, or
        // after WaitFor gives up.
        EXPECT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ), 0);
        EXPECT_TRUE(WaitFor([&] { return KzamClient(work + "/" KZAM_CMD_SOCKET_NAME).connected(); }));
        return pid;
    };
    auto stop = [](pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // SIGTERM must end the host with a normal exit and status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    auto amctl = [&](const std::string &args) {
        // amctl runs in the work folder; its output is discarded, and system's raw status is
        // compared with 0.
        std::string cmd = "cd '" + work + "' && '" + KzToolPath("amctl") + "' " + args + " > /dev/null";
        return system(cmd.c_str());
    };
    KzMakeDirs(root + "/var/opt/kz_agent/guests/vm-h");
    pid_t pid = start();
    EXPECT_EQ(amctl("-c 1 -b '<AmGlobalConfig hostName=\"h\" qlkServerKey=\"k\"/>'"), 0);
    EXPECT_EQ(amctl("-c 2 -v vm-h -b '<AmSecurityConfig tenantId=\"3\"/>'"), 0);
    stop(pid);
    std::string before = KzReadFile(journal);
    pid = start();
    stop(pid);
    // The journal is appended across runs, so only the text after the first run's entries belongs
    // to the restart, which receives no new pushes.
    std::string after = KzReadFile(journal).substr(before.size());
    size_t g = after.find("am_set_global_config"), v = after.find("am_set_vm_config");
    ASSERT_NE(g, std::string::npos);
    ASSERT_NE(v, std::string::npos);
    // The restart applies the global policy before the VM's policy, and the stored server key
    // reaches the bridge deciphered as "k".
    EXPECT_LT(g, v);
    EXPECT_NE(after.find("qlkServerKey=\\\"k\\\""), std::string::npos);
    EXPECT_NE(after.find("\"vm\":\"vm-h\""), std::string::npos);
}
